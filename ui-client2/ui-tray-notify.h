// The tray's status loop. For now a stand-in: start() runs a thread that only waits to be
// stopped (no status is read, nothing is emitted by itself); the calls are counted. Its
// constructor makes the four connections to the hub that the real loop relies on.
#pragma once
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "sys-tray.h"
#include "ui-metatypes.h"
#include "ustring.h"

class ClientManager;

class UITrayNotify : public QObject {
  Q_OBJECT

 public:
  static constexpr int kNoStatus = -13;

  explicit UITrayNotify(ClientManager* owner);
  ~UITrayNotify() override;

  // 0 when the thread runs (also when it ran already), -3 when it cannot be created.
  int start();
  // Ends and joins the thread, resets the last status and clears the pending recent files.
  void stop();
  void resetLastStatus();
  void clearRecentFileList();

  bool isRunning() const;
  int lastStatus() const { return m_last_status; }
  int startCount() const { return m_starts; }
  int stopCount() const { return m_stops; }
  int resetCount() const { return m_resets; }
  int clearCount() const { return m_clears; }

 signals:
  void sigReadyToSetTray_StartToClientManager(int TrayMode, int icon, QString statement,
                                              QString title, bool showMsg);
  void addTrayRecentFile_StartToClientManager(ustring short_path, QString full_path, bool exist);
  void sigUpdateFileProcess_StartToClientManager(QList<SysTray::process_file_t> list);
  void sigUpdateTrayIcon_StartToTray(bool use_bw_icon);
  void sigSetNewShareActionVisible_StartToTray(bool visible);
  void sigReadyshowMessage_StartToClientManager(QString title, QString message, int ms);

 private:
  ClientManager* m_owner;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop_requested = false;
  std::thread m_thread;
  std::atomic<int> m_last_status{kNoStatus};
  std::atomic<int> m_starts{0};
  std::atomic<int> m_stops{0};
  std::atomic<int> m_resets{0};
  std::atomic<int> m_clears{0};
};
