// What the selective-sync dialog's folder tree is made of: the tree item that remembers a
// folder's relative path, where the folder was seen and its hidden fake child; the function
// that turns a folder name into a ready item; and the default rules of a new session.
#pragma once
#include <QTreeWidgetItem>

#include "ustring.h"

class BlackList2;

class KvelTreeWidgetItem : public QTreeWidgetItem {
 public:
  // Where a folder was seen; flags are only ever added.
  enum Presence { kOnNas = 1, kLocal = 2, kRuleOnly = 4 };

  KvelTreeWidgetItem() : QTreeWidgetItem(0) {}
  virtual ~KvelTreeWidgetItem() override = default;

  void setPath(const ustring& path) { path_ = path; }
  const ustring& getPath() const { return path_; }
  void addPresenceFlags(int flags) { presence_ |= flags; }
  int getPresenceFlags() const { return presence_; }
  void setFakeNode(QTreeWidgetItem* node) { fake_node_ = node; }
  QTreeWidgetItem* getFakeNode() const { return fake_node_; }
  bool hasFakeNode() const { return fake_node_ != nullptr; }

 private:
  ustring path_;
  int presence_ = 0;
  QTreeWidgetItem* fake_node_ = nullptr;
};

// Folder icon, the name, flags 0x71 with the child indicator always shown, the presence
// added, checked or unchecked, and the path below `parent_path` ("/" + name under the root).
void fillTreeItem(KvelTreeWidgetItem* item, const ustring& parent_path, const ustring& name, bool checked,
                  int presence);

// The default rules of a new session, added to `filter` (nothing is removed): names that
// begin with "." are excluded. Runs on a pool thread; nobody else may use `filter` meanwhile.
void buildDefaultFilter(ustring local_folder, BlackList2* filter);
