// The window that lists the versions the NAS keeps of one synced file and saves any of them
// under a name the user chooses. One dialog serves every listing; each listing replaces the
// file, the versions and every row.
#pragma once
#include <QDialog>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "system-db.h"
#include "ui-metatypes.h"
#include "ustring.h"
#include "version-data.h"

class QSignalMapper;
class QTableWidget;

class VersionBrowse : public QDialog {
  Q_OBJECT

 public:
  explicit VersionBrowse(QWidget* parent = nullptr);
  ~VersionBrowse() override;

  // How a listing reaches the NAS; runs on a pool thread.
  using ListVersions = std::function<int(QList<VersionData>* out, const ConnectionEntry& entry,
                                         const ustring& path, uint64_t view_id)>;
  // Test hook: listings go through `list` from now on; an empty function restores the NAS
  // request.
  static void setListVersionsForTest(ListVersions list);

  QTableWidget* table() const { return m_table; }
  const PathInfo& pathInfo() const { return m_path_info; }
  const QList<VersionData>& versions() const { return m_versions; }

 public slots:
  void slotShowVersion(PathInfo info);
  void slotDownloadVersion(int row_id);
  void slotHandleAllDownloadTaskBusy();

 signals:
  void sigDownloadVersion(VersionData version, PathInfo path_info, QString save_path);

 private:
  PathInfo m_path_info;
  QList<VersionData> m_versions;
  QTableWidget* m_table;
  std::unique_ptr<QSignalMapper> m_mapper;
  // Counts listings, so that one that ran while a later one started leaves the rows alone.
  int m_listing_serial = 0;
};
