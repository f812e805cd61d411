// The "Download history" page of the control centre: the version downloads of this run with
// their state, file, destination and size, each with a button that cancels a running
// download or removes a finished one. A view of the copies the download manager sends; it
// changes nothing itself.
#pragma once
#include <QList>
#include <QWidget>

#include <memory>

#include "version-download-manager.h"

class QSignalMapper;
class QTableWidget;

class VersionDownloadPage : public QWidget {
  Q_OBJECT

 public:
  VersionDownloadPage();
  ~VersionDownloadPage() override;

  QTableWidget* table() const { return m_table; }
  const QList<DownloadTaskData>& tasks() const { return m_tasks; }

 public slots:
  void slotRefreshTable(QList<DownloadTaskData> list);
  void slotHandleButtonPush(int task_id);
  void slotRowDoubleClicked(int row, int column);

 signals:
  void sigAbortDownload(int task_id);
  void sigDeleteDownloadHistory(int task_id);
  // Asks the manager for a fresh copy; the copies it sends every 2000 ms keep the page
  // current, so nothing here emits it.
  void sigUpdateProgress();

 private:
  QList<DownloadTaskData> m_tasks;
  QTableWidget* m_table;
  std::unique_ptr<QSignalMapper> m_mapper;
};
