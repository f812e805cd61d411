// The version downloads and share links of synced files, on a thread of their own: the shell
// commands from the listener, ten download tasks and one share-link task, and the in-memory
// table of this run's downloads.
#pragma once
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <cstdint>
#include <map>

#include "pobject.h"
#include "system-db.h"
#include "ui-metatypes.h"
#include "version-data.h"

class ProtocolTask;
class QTimer;

// One row of the table of version downloads.
struct DownloadTaskData {
  VersionData version;
  PathInfo path_info;
  QString save_path;
  uint64_t progress = 0;
  uint64_t total = 0;
  int64_t task_id = 0;
  int finished = 0;
  int result = 0;  // once finished: 0 completed, 1 canceled, 2 failed
};

Q_DECLARE_METATYPE(DownloadTaskData)

class VersionDownloadManager : public QObject {
  Q_OBJECT

 public:
  static constexpr int kDownloadTasks = 10;

  // Moves itself onto its own thread at once; the thread starts with start().
  VersionDownloadManager();
  ~VersionDownloadManager() override;

  void start();
  // Until the thread has ended, without a limit.
  void wait();

  bool isThreadRunning() const { return m_thread->isRunning(); }
  // The slots reached from outside, in order: "command", "abort_all", "download",
  // "abort <id>", "delete <id>", "progress"; and the commands as they came.
  QStringList requests() const;
  QList<PObject> commands() const;

  // Resolves a command's local path to its session; false (`out` untouched) for a path that
  // is no absolute Windows path, has a "." or ".." component, lies in no enabled sync folder
  // or gives a path inside the share that could leave it.
  static bool resolvePath(const PObject& command, PathInfo& out);

 public slots:
  void slotHandleCommand(PObject command);
  void slotHandleVersionList(PObject command);
  void slotHandlVersionDownload(VersionData version, PathInfo path_info, QString save_path);
  void slotAbortDownload_StartFromControlCenter(int task_id);
  void slotDeleteDownloadHistory_StartFromControlCenter(int task_id);
  void slotUpdateDownloadProgress_StartFromControlCenter();
  void slotUpdateProgress();
  void slotUpdateProgress(int task_id);
  // Aborts every task and tells the thread to quit.
  void slotAbortAll();

 signals:
  void sigRefreshDownloadTable(QList<DownloadTaskData> tasks);
  void sigLaunchVersionBrowse(PathInfo download_info);
  void sigAllDownloadTaskBusy();
  void sigShareLinkDone(QString base_name, QString share_link);
  void sigShareLinkFail(QString base_name);
  void sigShareLinkNoHost(QString base_name);

 private:
  void handleShareLink(const PObject& command);
  void runShareLink(const PathInfo& path_info);
  void record(const QString& request);
  int rowOf(int task_id) const;
  // A task told to abort waits here until its runner has reported done.
  void holdBack(ProtocolTask* task);

  QThread* m_thread;
  QList<ProtocolTask*> m_free_pool;
  std::map<int, ProtocolTask*> m_running;
  QList<ProtocolTask*> m_held;
  ProtocolTask* m_share_task;
  QList<DownloadTaskData> m_table;
  int m_next_task_id;
  QTimer* m_refresh_timer;

  mutable QMutex m_lock;
  QStringList m_requests;
  QList<PObject> m_commands;
};
