// The tray updater: once a second, on its own thread UITrayThread, it turns what the daemon
// reported (the five file-event queues, the shared status, the running transfers) into what
// the tray shows: recent-file entries and history rows, progress entries, the icon, status
// line and balloons, and refresh requests for the overlay icons. It never touches a widget:
// everything leaves it as a queued signal to the hub or the tray.
#pragma once
#include <QList>
#include <QObject>
#include <QString>

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "sys-tray.h"
#include "ui-metatypes.h"
#include "ustring.h"

class ClientManager;
struct HistoryFileEntry;
struct UIFileEvent;
class UIEventQueue;

class UITrayNotify : public QObject {
  Q_OBJECT

 public:
  static constexpr int kNoStatus = -13;

  struct ReportedFile {
    QString fileName;  // the base name, never shortened
    bool updated;      // the file exists after the change
  };

  explicit UITrayNotify(ClientManager* owner);
  ~UITrayNotify() override;

  // 0 when the thread runs (also when it ran already), -3 when it cannot be created.
  int start();
  // Ends and joins the thread, then resets the last status and clears the pending files. A
  // cycle under way ends after the event it is handling; the rest stays queued.
  void stop();
  void resetLastStatus();
  void clearRecentFileList();

  // The pause between two cycles (1000 ms); tests step the cycles through it. Set it before
  // start().
  void setSleep(std::function<void(int ms)> sleep);
  // How a recent file's history row is written (HistoryDB::updateFileEntry); tests hold a
  // cycle in the middle of its writes through it. Set it before start().
  void setHistoryWriter(std::function<int(const HistoryFileEntry&)> write);
  // Tests only: how the thread is made (empty: pthread_create).
  static void setCreateThreadForTest(std::function<int(pthread_t*, void* (*)(void*), void*)> create);

  bool isRunning() const { return m_running; }
  // stop() has asked the thread to end (until the next start()).
  bool stopRequested() const;
  int lastStatus() const;
  int pendingCount() const;
  int startCount() const { return m_starts; }
  int stopCount() const { return m_stops; }
  int resetCount() const { return m_resets; }
  int clearCount() const { return m_clears; }
  // How long (ms, summed) the GUI thread's calls waited for the cycle's mutex.
  int64_t guiWaitMs() const { return m_guiWaitMs; }

  // One cycle of the loop, as the thread runs it (for the benchmark).
  void runCycleForBench();

 signals:
  void sigReadyToSetTray_StartToClientManager(int TrayMode, int icon, QString statement, QString title,
                                              bool showMsg);
  void addTrayRecentFile_StartToClientManager(ustring short_path, QString full_path, bool exist);
  void sigUpdateFileProcess_StartToClientManager(QList<SysTray::process_file_t> list);
  void sigUpdateTrayIcon_StartToTray(bool use_bw_icon);
  void sigSetNewShareActionVisible_StartToTray(bool visible);
  void sigReadyshowMessage_StartToClientManager(QString title, QString message, int ms);

 private:
  static void* threadMain(void* self);
  void run();
  void cycle();
  void lockFromGui();
  void processRecentFiles();
  void reportFileProgress();
  void refreshOverlays(UIEventQueue* queue);
  void refreshSyncingOverlays();
  void refreshReadOnlyOverlays();
  void refreshNoPermOverlays();
  void RptFiles2TrayBouble();
  void StatusEventMonitor();
  void handleStatus(int status, bool new_share);
  void HandleSyncingEvent();
  void HandleUpToDateEvent(bool new_share);

  QList<ReportedFile> m_pendingFiles;
  ClientManager* m_owner;
  // Guards the fields around it and the pending list, never a history write, a session read
  // or an emit: a cycle with thousands of recent files must not keep the GUI thread waiting.
  mutable pthread_mutex_t m_mutex;
  pthread_t m_thread;
  int64_t m_lastReportTime;
  int m_lastStatus = kNoStatus;
  int m_threadState = 0;  // 0 never started, 1 running, 2 stop requested
  bool m_lastNewShare = false;
  bool m_lastBwIcon = false;
  int m_cycleCount = 0;

  std::function<void(int)> m_sleep;
  std::function<int(const HistoryFileEntry&)> m_writeHistory;
  std::atomic<bool> m_running{false};
  std::atomic<int> m_starts{0};
  std::atomic<int> m_stops{0};
  std::atomic<int> m_resets{0};
  std::atomic<int> m_clears{0};
  std::atomic<int64_t> m_guiWaitMs{0};
};
