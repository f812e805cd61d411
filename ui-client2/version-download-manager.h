// The version downloads and share links of synced files. For now a stand-in: its thread is
// real (started, told to quit by slotAbortAll, waited for); every request is only recorded,
// nothing is downloaded and no link is made.
#pragma once
#include <QList>
#include <QMetaType>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdint>

#include "pobject.h"
#include "system-db.h"
#include "ui-metatypes.h"
#include "version-data.h"

// One row of the table of version downloads.
struct DownloadTaskData {
  VersionData version;
  PathInfo path_info;
  QString save_path;
  uint64_t progress = 0;
  uint64_t total = 0;
  int64_t task_id = 0;
  int finished = 0;
};

Q_DECLARE_METATYPE(DownloadTaskData)

class VersionDownloadManager : public QObject {
  Q_OBJECT

 public:
  // Moves itself onto its own thread at once; the thread starts with start().
  VersionDownloadManager();
  ~VersionDownloadManager() override;

  void start();
  // Until the thread has ended, without a limit.
  void wait();

  bool isThreadRunning() const { return m_thread->isRunning(); }
  // What it was asked, in order: "command", "abort_all", "download", "abort <id>",
  // "delete <id>", "progress".
  QStringList requests() const;
  QList<PObject> commands() const;

 public slots:
  void slotHandleCommand(PObject command);
  // Aborts every task and tells the thread to quit.
  void slotAbortAll();
  void slotHandlVersionDownload(VersionData version, PathInfo path_info, QString save_path);
  void slotAbortDownload_StartFromControlCenter(int task_id);
  void slotDeleteDownloadHistory_StartFromControlCenter(int task_id);
  void slotUpdateDownloadProgress_StartFromControlCenter();

 signals:
  void sigShareLinkDone(QString path, QString share_link);
  void sigShareLinkFail(QString base_name);
  void sigShareLinkNoHost(QString base_name);
  void sigLaunchVersionBrowse(PathInfo path_info);
  void sigAllDownloadTaskBusy();
  void sigRefreshDownloadTable(QList<DownloadTaskData> tasks);

 private:
  void record(const QString& request);

  QThread* m_thread;
  mutable QMutex m_lock;
  QStringList m_requests;
  QList<PObject> m_commands;
};
