// The sync folder pair widget: the PC's drives as a lazily listed tree beside the NAS's shares.
// Every local folder is checked against the local sync-folder rules as it enters the tree and
// shown grey when it may not be a sync folder; folders can be made and renamed in place. For
// the selective-sync dialog it opens, the widget is the dialog's page and passes the session
// questions on to the page that holds it.
//
// Everything runs on the GUI thread except the registry read that marks the shares already
// in sync: it runs on the global thread pool (a registry read can wait on the lock of a
// connection being paused), and the NAS tree is filled when it returns.
#pragma once
#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QString>
#include <QVector>
#include <QWidget>

#include <cstdint>
#include <list>

#include "proto-common.h"
#include "share-page-policy.h"
#include "system-db.h"
#include "ui-metatypes.h"
#include "ustring.h"

class FileSystemTreeWidgetItem;
class KvelFolderChooser;
class KvelTreeWidget;
class QKeyEvent;
class QLabel;
class QTreeWidgetItem;

// What the page hands over for the NAS block: the connection whose sessions mark shares as
// synced, and the shares.
struct ShareListInfo {
  uint64_t conn_id = 0;
  std::list<View> views;
};

class SetSyncFolder : public QWidget, public SharePagePolicy {
  Q_OBJECT

 public:
  SetSyncFolder(bool skip_home, QWidget* parent);
  ~SetSyncFolder() override;

  // Builds and fills both blocks; again rebuilds everything and empties both paths.
  void initialize(const ShareListInfo& shares, const ConnectionEntry& entry);

  // SharePagePolicy. Without a page the forwarded ones do nothing (and the id is 0).
  quint64 getSessionId() override;
  ustring getLocalFolder() override;
  int validate(const QString& path) override;
  void setFilter(BlackList2* filter) override;
  // The page that holds the widget and keeps the session's rules; null without one.
  SharePagePolicy* pagePolicy() const { return page_policy; }

  // Whether a listed folder may enter the tree below `parent`, whose first `n` children are
  // already there.
  bool acceptLocalFolder(int n, FileSystemTreeWidgetItem* parent, const QString& file_path);
  // Opens the local tree at `path` ('/' separators).
  void expandToPath(const QString& path, QAbstractItemView::ScrollHint hint);

  QString local_path;
  QString server_path;

  // For the page's tests and pictures.
  KvelTreeWidget* localTree() const { return local_tree; }
  KvelTreeWidget* serverTree() const { return server_tree; }
  KvelFolderChooser* localBlock() const { return local_block; }
  KvelFolderChooser* serverBlock() const { return server_block; }
  FileSystemTreeWidgetItem* editingItem() const { return editing_item; }
  // True while the registry read for the NAS tree has not come back.
  bool serverListPending() const { return pending_views_ != 0; }

 signals:
  void sigLocalItemChanged_StartToWizard();
  void sigServerItemChanged_StartToWizard();
  void sigGetSvrFolderList(qulonglong sess_id, ustring path);
  void sigReturnSvrFolderList(qulonglong sess_id, ustring path, int result, std::list<ustring> folders);
  void sigFilterChanged_StartToWizard();

 private slots:
  void slotServerItemExpanded(QTreeWidgetItem* item);
  void slotServerItemChanged();
  void slotLocalItemExpanded(QTreeWidgetItem* item);
  void slotLocalItemChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
 public slots:
  void slotShowSelectiveSyncDialog_StartFromWizard(bool check_default_filter);
 private slots:
  void slotAddNewFolder();
  void slotEditingItemClosed();
  void slotKeyPressed(QKeyEvent* event);
  void slotCheckMountPoint();

 private:
  void loadDrives();
  void addPlaceholder(FileSystemTreeWidgetItem* item);
  void listItem(FileSystemTreeWidgetItem* item);
  FileSystemTreeWidgetItem* newLocalItem(const QString& text, const QString& real_path);
  void loadServerViews(const ShareListInfo& shares);
  void fillServerViews(const std::list<View>& views, const QVector<SessionInfo>& sessions);
  void revealHorizontally(QTreeWidgetItem* item);
  void cancelEdit();
  void startRename();
  void commitNewFolder();
  void commitRename();
  QString newFolderName(QTreeWidgetItem* parent) const;

  SharePagePolicy* page_policy;
  QHBoxLayout* layout_ = nullptr;
  KvelFolderChooser* server_block = nullptr;
  KvelTreeWidget* server_tree = nullptr;
  KvelFolderChooser* local_block = nullptr;
  KvelTreeWidget* local_tree = nullptr;
  QLabel* arrow_label = nullptr;
  FileSystemTreeWidgetItem* editing_item = nullptr;
  bool skip_home;
  bool creating = false;

  // Each initialize's registry read has its number; an answer for an earlier one is dropped.
  quint64 views_request_ = 0;
  quint64 pending_views_ = 0;
  // The item whose first listing is expanding it again (that expansion lists nothing new).
  QTreeWidgetItem* relisting_ = nullptr;
};
