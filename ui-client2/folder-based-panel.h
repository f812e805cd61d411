// The "Folder" tab of the selective-sync dialog: the session's folders as a tree with check
// boxes, listed level by level as folders are expanded (the NAS's sub-folders merged with the
// local ones), and the choice whether names beginning with "." are synced. Unchecked folders
// become folder rules.
//
// Each folder of the tree that has received children holds one hidden fake child: it stands
// for the folder's own files and its sub-folders not listed yet, so unchecking every listed
// sub-folder leaves the folder itself partly checked.
#pragma once
#include <QHash>
#include <QString>
#include <QWidget>

#include <list>
#include <set>

#include "ustring.h"

class BlackList2;
class KvelTreeWidgetItem;
class QCheckBox;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class SelectiveSyncDialog;

// The overlay shown while a listing is outstanding.
class LoadingBar : public QWidget {
  Q_OBJECT

 public:
  explicit LoadingBar(QWidget* parent);
  QLabel* textLabel() const { return text_; }

 private:
  QWidget* container_;
  QLabel* icon_;
  QLabel* text_;
};

class FolderChooser : public QWidget {
  Q_OBJECT

 public:
  FolderChooser();

  QTreeWidget* tree() const { return tree_; }
  LoadingBar* loadingBar() const { return loading_bar_; }
  KvelTreeWidgetItem* rootItem() const;

  // The tree's only top-level item.
  void setRootItem(KvelTreeWidgetItem* root);
  void addFakeNode(KvelTreeWidgetItem* item);
  // Merges `items` (made for `parent`, each with a name of its own) into its children; the
  // chooser takes them, deleting those it merges into an existing child.
  void addChildren(KvelTreeWidgetItem* parent, const std::list<KvelTreeWidgetItem*>& items);
  void hideAbsentChildren(KvelTreeWidgetItem* parent);
  // The item of a relative path ("/" is the root), or null.
  KvelTreeWidgetItem* findItemByPath(const ustring& path) const;
  // Shows an existing folder rule before any listing: its folders, the last one unchecked.
  KvelTreeWidgetItem* initBlockPrefixNode(const ustring& path);
  // The paths of the unchecked folders below `item` (their own descendants are not visited).
  void collectUncheckedPaths(KvelTreeWidgetItem* item, std::set<ustring>& paths) const;
  void setListingDone(bool done);
  bool isListingDone() const { return listing_done_; }
  void centreLoadingBar();

 signals:
  void itemExpanded(QTreeWidgetItem* item);
  void itemSelectionChanged();

 public slots:
  void updateFakeNode(QTreeWidgetItem* item, int column);

 protected:
  // Keeps the loading bar in the middle.
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The child of `parent` named `name`; the index finds it without a walk of the children.
  KvelTreeWidgetItem* childByName(KvelTreeWidgetItem* parent, const ustring& name) const;
  void addToIndex(KvelTreeWidgetItem* item);

  QVBoxLayout* layout_;
  QTreeWidget* tree_;
  LoadingBar* loading_bar_;
  bool listing_done_ = true;
  // Every folder item by its path. A child's path is its parent's path and its name, so the
  // same index answers "the child of this folder with this name".
  QHash<QByteArray, KvelTreeWidgetItem*> by_path_;
};

class FolderBasedPanel : public QWidget {
  Q_OBJECT

 public:
  // With `check_default_filter`, the default rules are built into `session_filter` first,
  // behind a busy box. Both filters stay the caller's.
  FolderBasedPanel(SelectiveSyncDialog* dialog, bool check_default_filter, ustring local_folder,
                   BlackList2* session_filter, BlackList2* global_filter);

  // Merges one listing answer of the NAS into the folder at `path`.
  void renderSubFolders(ustring path, std::list<ustring> nas_names);
  bool isDotPrefixSynced() const;
  void collectUncheckedPaths(std::set<ustring>& paths) const;
  FolderChooser* chooser() const { return chooser_; }
  QCheckBox* dotCheckBox() const { return dot_box_; }
  KvelTreeWidgetItem* rootItem() const;
  void setListingDone(bool done);

  // The local sync folder without a trailing separator ("D:" for "D:\"), and the label of
  // the root item: the folder's last component, a drive root as a whole ("D:\").
  static QString localBase(const ustring& local_folder);
  static QString rootLabel(const ustring& local_folder);

 public slots:
  void slotFolderItemExpanded(QTreeWidgetItem* item);
  void slotSelectionChanged();

 private:
  std::list<ustring> getLocalSubFolderList(const ustring& path) const;

  SelectiveSyncDialog* dialog_;
  ustring local_folder_;
  QString local_base_;
  BlackList2* session_filter_;
  BlackList2* global_filter_;
  QVBoxLayout* layout_;
  QLabel* title_;
  FolderChooser* chooser_;
  QCheckBox* dot_box_;
};
