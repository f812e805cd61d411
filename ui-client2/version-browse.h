// The window that lists the stored versions of a file. For now a stand-in: a hidden dialog
// that records the requests it gets.
#pragma once
#include <QDialog>
#include <QList>
#include <QString>

#include "system-db.h"
#include "ui-metatypes.h"
#include "version-data.h"

class VersionBrowse : public QDialog {
  Q_OBJECT

 public:
  explicit VersionBrowse(QWidget* parent = nullptr);
  ~VersionBrowse() override;

  QList<PathInfo> shownPaths() const { return m_shown; }
  int busyCount() const { return m_busy; }

 public slots:
  void slotShowVersion(PathInfo path_info);
  void slotHandleAllDownloadTaskBusy();

 signals:
  void sigDownloadVersion(VersionData version, PathInfo path_info, QString save_path);

 private:
  QList<PathInfo> m_shown;
  int m_busy = 0;
};
