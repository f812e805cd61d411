// What the selective-sync windows share: the folder tree's item, the function that makes a
// folder name a ready item, and the default filter builder, which walks a new session's local
// folder once and keeps out what the user cannot read and write (and, for the home folder,
// everything but the four standard folders), plus names beginning with ".".
#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <QTreeWidgetItem>

#include <cstdint>

#include "local-fs.h"
#include "ustring.h"

class BlackList2;
struct CommonSection;

// The path of a folder's hidden fake child.
extern const char kKvelFakeNodePath[];

class KvelTreeWidgetItem : public QTreeWidgetItem {
 public:
  // Where a folder is known from; combined, and only ever added.
  enum Presence { PRESENT_NAS = 1, PRESENT_LOCAL = 2, PRESENT_RULE = 4 };

  KvelTreeWidgetItem() : QTreeWidgetItem(0) {}
  ~KvelTreeWidgetItem() override;

  void setPath(const ustring& path) { path_ = path; }
  const ustring& getPath() const { return path_; }
  void addPresence(int flags) { presence_ |= flags; }
  int getPresence() const { return presence_; }
  // The child stays owned by the tree like any other.
  void setFakeChild(QTreeWidgetItem* child) { fake_child_ = child; }
  QTreeWidgetItem* getFakeChild() const { return fake_child_; }
  bool hasFakeChild() const { return fake_child_ != nullptr; }

 private:
  ustring path_;
  int presence_ = 0;
  QTreeWidgetItem* fake_child_ = nullptr;
};

// Makes `item` the folder `name` below `parent_path` ("/" for the sync folder's root).
void fillTreeItem(KvelTreeWidgetItem* item, const ustring& parent_path, const ustring& name, bool checked,
                  int presence);

// Adds the default rules for `local_folder` to `filter` (nothing is removed); returns after the
// walk. Meant for a pool thread: the filter must not be used by another thread meanwhile.
void buildDefaultFilter(ustring local_folder, BlackList2* filter);

class DefaultFilterBuilder {
 public:
  DefaultFilterBuilder(QString root, BlackList2* filter);

  void walk(QString folder);
  // Whether the folder is kept out of the session (and not entered).
  bool shouldExclude(const localfs::Entry& entry);
  void finish();

  // The access tests made so far (one open per folder examined).
  uint64_t opens() const { return opens_; }
  // The folder the walk starts at, '/' separators and no trailing one ("D:" for "D:\").
  const QString& root() const { return root_; }

 private:
  // `path` below the root, beginning with "/".
  QString relativePath(const QString& path) const;

  QString root_;
  BlackList2* filter_;
  CommonSection* common_ = nullptr;
  QStringList special_folders_;
  QString home_;
  uint64_t opens_ = 0;
};
