/*
 * Shows the sync folder as a tree of check boxes and turns unchecked folders back into paths. The
 * panel first makes unchecked nodes for the session filter's folder rules; expanding a folder asks
 * the dialog for its subfolders, and renderSubFolders merges the NAS's names with the local ones
 * into the tree. Items carry presence bits (NAS, local, rule), and by_path_ finds them by path, so
 * each real folder added below the root must also be indexed. A hidden fake child keeps a partly
 * synced folder from counting as unchecked.
 */
#include "folder-based-panel.h"

#include <QCheckBox>
#include <QFile>
#include <QFutureWatcher>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QtConcurrent>

#include <algorithm>
#include <vector>

#include "blackwhitelist.h"
#include "kvel-msgbox.h"
#include "local-fs.h"
#include "log.h"
#include "policy.h"
#include "selective-sync-dialog.h"
#include "selective-sync-utils.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"
#include "win32.h"

namespace {

const char kLog[] = "default_component";

double Scale() { return UiTheme::getInstance().getScale(); }
int Scaled(double n) { return static_cast<int>(n * Scale()); }

QString Text(const ustring& s) { return QString::fromUtf8(s.c_str_utf8()); }
ustring Utf8(const QString& s) { return ustring(s.toUtf8().toStdString()); }
// An exact byte key: "/A" and "/a" are two folders in the index.
QByteArray Key(const ustring& path) { return QByteArray(path.c_str_utf8(), static_cast<int>(path.length())); }

bool IsSeparator(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }

// Gives a null string when the path cannot be converted.
QString HostPath(const QString& windows_path) {
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

// A NAS name that could stand for another folder's path ("a/b", "..") would make a rule for
// that folder: such names are no folder of this level.
bool IsPlainName(const ustring& name) {
  if (name.empty() || name == ustring(".") || name == ustring("..")) return false;
  for (size_t i = 0; i < name.length(); ++i) {
    // Without the cast, bytes of 0x80 and above would be negative where char is signed and fall
    // under the 0x20 test, refusing every name with a non-ASCII letter.
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// Null for a null item as well as for an item of another class, so an empty tree gives a null
// root.
KvelTreeWidgetItem* Kvel(QTreeWidgetItem* item) { return dynamic_cast<KvelTreeWidgetItem*>(item); }

// Exactly 4: known only from a folder rule, neither on the NAS nor here.
void EnableByPresence(KvelTreeWidgetItem* item) {
  item->setDisabled(item->getPresence() == KvelTreeWidgetItem::PRESENT_RULE);
}

}  // namespace

// --- LoadingBar ----------------------------------------------------------------------------------

LoadingBar::LoadingBar(QWidget* parent)
    : QWidget(parent), container_(new QWidget(this)), icon_(new QLabel(container_)), text_(new QLabel(container_)) {
  const UiTheme& theme = UiTheme::getInstance();
  container_->move(0, 0);
  container_->setStyleSheet(theme.scaleStyleSheet(
      "QWidget { background-color : #414141; border-width : 1px; border-color:#2c2c2c; border-style : double;}"));
  icon_->setPixmap(theme.getPixmap(28));
  icon_->setFixedSize(Scaled(18), Scaled(18));
  icon_->move(Scaled(15), Scaled(6));
  icon_->setStyleSheet(theme.scaleStyleSheet("QLabel { border: none; }"));
  text_->setText(uiString(164));
  text_->setFixedHeight(Scaled(18));
  text_->setWordWrap(false);
  text_->move(Scaled(40), Scaled(6));
  text_->setStyleSheet(theme.scaleStyleSheet(
      "QLabel { background-color : #414141; font-size : 12px; color : #ffffff; border: none;}"));
  // The text's width as the unscaled style draws it, then scaled with everything else.
  QFont font = text_->font();
  font.setPixelSize(12);
  const int text_width = QFontMetrics(font).horizontalAdvance(text_->text());
  text_->setFixedWidth(Scaled(text_width + 4));
  // The 60 is the text's left offset of 40 plus 20 for the spare width and the right margin. A
  // text 80 wide at scale 1.5 gets a label of 126 pixels in a box of 210.
  container_->setFixedSize(Scaled(text_width + 60), Scaled(30));
  setFixedSize(container_->size());
}

// --- FolderChooser -------------------------------------------------------------------------------

FolderChooser::FolderChooser() : layout_(new QVBoxLayout(this)), tree_(new QTreeWidget), loading_bar_(nullptr) {
  const UiTheme& theme = UiTheme::getInstance();
  layout_->setContentsMargins(0, 0, 0, 0);
  auto* inner = new QWidget;
  auto* inner_layout = new QVBoxLayout(inner);
  inner_layout->setContentsMargins(0, 0, 0, 0);
  inner_layout->addWidget(tree_);
  layout_->addWidget(inner);

  tree_->setHeaderHidden(true);
  tree_->header()->setStretchLastSection(false);
  tree_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  tree_->setRootIsDecorated(false);
  tree_->setAttribute(Qt::WA_MacShowFocusRect, false);
  tree_->setStyleSheet(theme.scaleStyleSheet(QStringLiteral("QWidget { border: none; }\n ") + theme.getStyleSheet(21)));

  // A child of the chooser but in no layout, so that it floats over the tree; resizeEvent has to
  // keep it centred.
  loading_bar_ = new LoadingBar(this);
  loading_bar_->move(Scaled(80), Scaled(100));
  loading_bar_->hide();

  connect(tree_, &QTreeWidget::itemExpanded, this, &FolderChooser::itemExpanded);
  connect(tree_, &QTreeWidget::itemChanged, this, &FolderChooser::updateFakeNode);
  // Clicks, not itemChanged, report a change: check states set by code while nodes are built or
  // merged must not look like the user's edits.
  connect(tree_, &QTreeWidget::itemClicked, this, [this] { emit itemSelectionChanged(); });
}

KvelTreeWidgetItem* FolderChooser::rootItem() const { return Kvel(tree_->topLevelItem(0)); }

// The root is not entered in by_path_; findItemByPath answers "/" by itself. The tree takes
// ownership of it.
void FolderChooser::setRootItem(KvelTreeWidgetItem* root) { tree_->insertTopLevelItem(0, root); }

void FolderChooser::centreLoadingBar() {
  loading_bar_->move((width() - loading_bar_->width()) / 2, (height() - loading_bar_->height()) / 2);
}

void FolderChooser::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  centreLoadingBar();
}

// The index holds plain pointers to items the tree owns. They stay valid because folders that are
// gone are hidden, not deleted; code that removes an item must take it out of the index too.
void FolderChooser::addToIndex(KvelTreeWidgetItem* item) { by_path_.insert(Key(item->getPath()), item); }

KvelTreeWidgetItem* FolderChooser::childByName(KvelTreeWidgetItem* parent, const ustring& name) const {
  const ustring& base = parent->getPath();
  // The root's path already ends in a slash: "/" and "a" give "/a", while "/a" and "b" give
  // "/a/b". Without the distinction the key would be "//a" and match nothing.
  KvelTreeWidgetItem* child = by_path_.value(Key(base == "/" ? base + name : base + "/" + name));
  return child && child->parent() == parent ? child : nullptr;
}

KvelTreeWidgetItem* FolderChooser::findItemByPath(const ustring& path) const {
  if (path == "/") return rootItem();
  return by_path_.value(Key(path));
}

void FolderChooser::addFakeNode(KvelTreeWidgetItem* item) {
  if (!item || item->hasFakeChild()) return;
  auto* fake = new KvelTreeWidgetItem;
  fake->setText(0, QString::fromLatin1(kKvelFakeNodePath));
  fake->setPath(ustring(kKvelFakeNodePath));
  // Taken from the folder before the child is attached, because a tristate folder works out its
  // state from its children. A partially checked folder gives a checked fake child.
  fake->setCheckState(0, item->checkState(0) != Qt::Unchecked ? Qt::Checked : Qt::Unchecked);
  item->addChild(fake);
  item->setFakeChild(fake);
  // Must follow addChild: setHidden has no effect on an item that is not in a tree widget.
  fake->setHidden(true);
}

// Takes over the items: one whose folder is already below `parent` is merged into the existing
// node and deleted, the others go to the tree. The caller must not use the pointers afterwards.
void FolderChooser::addChildren(KvelTreeWidgetItem* parent, const std::list<KvelTreeWidgetItem*>& items) {
  addFakeNode(parent);
  const bool under_root = parent->getPath() == "/";
  const bool parent_on = parent->checkState(0) != Qt::Unchecked;
  QList<QTreeWidgetItem*> fresh;
  for (KvelTreeWidgetItem* item : items) {
    KvelTreeWidgetItem* existing = by_path_.value(Key(item->getPath()));
    if (existing && existing->parent() == parent) {
      // The existing node keeps its check state and only gains presence. With a rule for "/a", its
      // node stays unchecked when the NAS lists "a", but becomes visible and enabled.
      existing->setHidden(false);
      existing->addPresence(item->getPresence());
      EnableByPresence(existing);
      delete item;
      continue;
    }
    // A new folder directly below the root starts checked whatever the root's box shows; deeper
    // ones follow their parent, where partially checked counts as on.
    item->setCheckState(0, under_root || parent_on ? Qt::Checked : Qt::Unchecked);
    EnableByPresence(item);
    addToIndex(item);
    fresh.append(item);
  }
  // One insertion for the whole answer: the model announces it once.
  parent->addChildren(fresh);
  for (QTreeWidgetItem* item : fresh) item->setHidden(false);
  // When the folder was still collapsed, this emits itemExpanded just as a user's click does, and
  // the panel calls querySubFolder for it.
  if (parent->childCount() > 0) parent->setExpanded(true);
  tree_->sortItems(0, Qt::AscendingOrder);
}

// Hides children that neither the NAS nor the disk has. A folder known only from a rule stays in
// the tree unchecked, so collectUncheckedPaths still returns it and its rule is not lost while the
// folder is out of sight.
void FolderChooser::hideAbsentChildren(KvelTreeWidgetItem* parent) {
  for (int i = 0; i < parent->childCount(); ++i) {
    KvelTreeWidgetItem* child = Kvel(parent->child(i));
    if (child && !(child->getPresence() & (KvelTreeWidgetItem::PRESENT_NAS | KvelTreeWidgetItem::PRESENT_LOCAL)))
      child->setHidden(true);
  }
}

// Walks the rule's path from the root and makes the nodes that are missing: "/a/b" needs "a", then
// "b". Only the last one is unchecked and marked as a rule; a node made on the way starts with
// presence 0. Needs the root to be set.
KvelTreeWidgetItem* FolderChooser::initBlockPrefixNode(const ustring& path) {
  KvelTreeWidgetItem* parent = rootItem();
  if (!parent) return nullptr;
  QString rest = Text(path);
  if (rest.startsWith(QLatin1Char('/'))) rest.remove(0, 1);
  const QStringList parts = rest.split(QLatin1Char('/'), Qt::KeepEmptyParts);
  for (const QString& part : parts) {
    // Done at each level before the real child is added. In a tristate folder whose only real
    // child becomes unchecked, the checked fake child leaves it partially checked, so the folder
    // as a whole is not collected as a rule.
    addFakeNode(parent);
    const ustring name = Utf8(part);
    KvelTreeWidgetItem* child = childByName(parent, name);
    if (!child) {
      child = new (std::nothrow) KvelTreeWidgetItem;
      if (!child) {
        TLOG(ERR, kLog, "Failed to create tree item for '%s'\n", path.c_str_utf8());
        return nullptr;
      }
      fillTreeItem(child, parent->getPath(), name, true, 0);
      parent->addChild(child);
      // Lets a later listing find this node and merge into it instead of adding the folder a
      // second time.
      addToIndex(child);
    }
    parent = child;
  }
  parent->setCheckState(0, Qt::Unchecked);
  parent->addPresence(KvelTreeWidgetItem::PRESENT_RULE);
  EnableByPresence(parent);
  return parent;
}

// Stops at the topmost unchecked folder of a branch, whose path stands for all below it: with "/a"
// partially checked and "/a/b" and "/a/b/c" unchecked, only "/a/b" is returned. The starting item
// itself is not tested.
void FolderChooser::collectUncheckedPaths(KvelTreeWidgetItem* item, std::set<ustring>& paths) const {
  if (!item) return;
  for (int i = 0; i < item->childCount(); ++i) {
    KvelTreeWidgetItem* child = Kvel(item->child(i));
    if (!child) continue;
    // The fake child must not reach the insert, even when unchecked, as its path names no folder.
    // Descending into it adds nothing.
    if (child->checkState(0) != Qt::Unchecked || child == item->getFakeChild()) {
      collectUncheckedPaths(child, paths);
    } else {
      paths.insert(child->getPath());
    }
  }
}

void FolderChooser::setListingDone(bool done) {
  listing_done_ = done;
  tree_->setEnabled(done);
  loading_bar_->setVisible(!done);
  if (!done) loading_bar_->raise();
  tree_->setFocus(Qt::OtherFocusReason);
}

// Runs on every itemChanged, including those its own calls cause. Setting the fake child ends
// there, because that child has no fake child of its own.
void FolderChooser::updateFakeNode(QTreeWidgetItem* changed, int) {
  KvelTreeWidgetItem* item = Kvel(changed);
  if (!item || !item->hasFakeChild()) return;
  QTreeWidgetItem* fake = item->getFakeChild();
  // When a folder is unchecked and one subfolder is then checked again, the folder becomes
  // partially checked; its fake child has to follow, or it would still say that the folder's own
  // files are off.
  if (item->checkState(0) == Qt::PartiallyChecked) fake->setCheckState(0, Qt::Checked);
  if (item->getPath() == "/" && item->checkState(0) == Qt::Unchecked) {
    // The files directly in the sync folder always stay in sync.
    const bool blocked = tree_->blockSignals(true);
    item->setCheckState(0, Qt::PartiallyChecked);
    // The loop also unchecks the fake child, so it must be checked again after it. The tree's
    // signals are blocked meanwhile, as each of these changes would otherwise call this method
    // again.
    for (int i = 0; i < item->childCount(); ++i) item->child(i)->setCheckState(0, Qt::Unchecked);
    fake->setCheckState(0, Qt::Checked);
    tree_->blockSignals(blocked);
  }
}

// --- FolderBasedPanel ----------------------------------------------------------------------------

QString FolderBasedPanel::localBase(const ustring& local_folder) {
  // Trailing separators are removed so that a path starting with "/" can be appended, and cutting
  // the base off a full path leaves that slash: "C:\Sync\" becomes "C:\Sync".
  QString base = Text(local_folder);
  while (!base.isEmpty() && IsSeparator(base.back())) base.chop(1);
  return base;
}

QString FolderBasedPanel::rootLabel(const ustring& local_folder) {
  const QString base = localBase(local_folder);
  // "D:" is the root of drive D:, shown as the drive is everywhere else.
  if (base.size() == 2 && base[1] == QLatin1Char(':')) return base + QLatin1Char('\\');
  int cut = -1;
  // Either kind of separator counts and the last one wins: "C:\Data/Sync" is shown as "Sync". A
  // base without one is shown whole.
  for (int i = 0; i < base.size(); ++i)
    if (IsSeparator(base[i])) cut = i;
  return cut < 0 ? base : base.mid(cut + 1);
}

FolderBasedPanel::FolderBasedPanel(SelectiveSyncDialog* dialog, bool check_default_filter, ustring local_folder,
                                   BlackList2* session_filter, BlackList2* global_filter)
    : dialog_(dialog),
      local_folder_(local_folder),
      local_base_(localBase(local_folder)),
      session_filter_(session_filter),
      global_filter_(global_filter),
      layout_(new QVBoxLayout(this)),
      title_(new QLabel(uiString(50))),
      chooser_(new FolderChooser),
      dot_box_(new QCheckBox(uiString(35).arg(QStringLiteral("\".\"")))) {
  const UiTheme& theme = UiTheme::getInstance();
  layout_->setContentsMargins(Scaled(10), Scaled(10), Scaled(10), 0);
  layout_->setSpacing(Scaled(10));

  // The default filter is built on a worker thread while the box keeps the window responsive. It
  // has to be complete before the rules are read from session_filter further down.
  if (check_default_filter) {
    KvelProcessingMsgBox box(uiString(211) + QStringLiteral("....."), dialog);
    QFutureWatcher<void> watcher;
    // Connected before setFuture, so that the signal of a very short run is not missed.
    connect(&watcher, &QFutureWatcher<void>::finished, &box, &QWidget::hide);
    watcher.setFuture(QtConcurrent::run(buildDefaultFilter, local_folder, session_filter));
    box.exec();
    // Should the box close before the work ends, this wait still keeps the worker from using
    // session_filter while it is read below.
    watcher.waitForFinished();
  }

  connect(chooser_, &FolderChooser::itemExpanded, this, &FolderBasedPanel::slotFolderItemExpanded);
  connect(chooser_, &FolderChooser::itemSelectionChanged, this, &FolderBasedPanel::slotSelectionChanged);
  connect(dot_box_, &QCheckBox::clicked, this, &FolderBasedPanel::slotSelectionChanged);
  chooser_->setStyleSheet(
      theme.scaleStyleSheet("QWidget { border-style:solid; border-width:1px; border-color:#D7E1EB; }"));
  chooser_->centreLoadingBar();

  auto* root = new KvelTreeWidgetItem;
  root->setText(0, rootLabel(local_folder));
  root->setIcon(0, QIcon(HostPath(QDir::cleanPath(perUserRoot() + "/app") + "/images/tray_ico_normal_2.png")));
  root->setPath(ustring("/"));
  root->setCheckState(0, Qt::Checked);
  // 0x71 is selectable (0x01), user-checkable (0x10), enabled (0x20) and auto-tristate (0x40): the
  // root's box follows its children.
  root->setFlags(Qt::ItemFlags(0x71));
  root->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  root->addPresence(KvelTreeWidgetItem::PRESENT_NAS | KvelTreeWidgetItem::PRESENT_LOCAL);
  chooser_->setRootItem(root);

  std::vector<ustring> rules;
  bool dot_rule = false;
  if (session_filter_) {
    const Filter* f = session_filter_->GetFilter();
    // The rules are copied while the filter is held; `f` must not be used after ReturnFilter. The
    // nodes are built only then, from the copies.
    for (size_t i = 0; i < f->Common.black_dir_prefix.used; ++i) rules.emplace_back(f->Common.black_dir_prefix.set[i]);
    for (size_t i = 0; i < f->Common.black_prefix.used; ++i)
      if (std::string(f->Common.black_prefix.set[i]) == ".") dot_rule = true;
    session_filter_->ReturnFilter();
  }
  for (const ustring& rule : rules) chooser_->initBlockPrefixNode(rule);

  // The box says what is synced, the rule what is not, hence the negation. setChecked does not
  // emit clicked, so no change is reported here.
  dot_box_->setChecked(!dot_rule);
  dot_box_->setFocusPolicy(Qt::NoFocus);
  dot_box_->setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(0)));

  layout_->addWidget(title_);
  layout_->addWidget(chooser_);
  layout_->addWidget(dot_box_);
}

KvelTreeWidgetItem* FolderBasedPanel::rootItem() const { return chooser_->rootItem(); }

void FolderBasedPanel::setListingDone(bool done) { chooser_->setListingDone(done); }

bool FolderBasedPanel::isDotPrefixSynced() const { return dot_box_->isChecked(); }

void FolderBasedPanel::collectUncheckedPaths(std::set<ustring>& paths) const {
  chooser_->collectUncheckedPaths(chooser_->rootItem(), paths);
}

void FolderBasedPanel::slotFolderItemExpanded(QTreeWidgetItem* item) {
  KvelTreeWidgetItem* folder = Kvel(item);
  if (!folder) {
    TLOG(ERR, kLog, "Invalid parameter to querySubFolder\n");
    return;
  }
  dialog_->querySubFolder(folder->getPath());
}

void FolderBasedPanel::slotSelectionChanged() { dialog_->handleRulesChanged(); }

std::list<ustring> FolderBasedPanel::getLocalSubFolderList(const ustring& path) const {
  const QString rel = Text(path);
  // With the base "C:\Sync", the path "/a" gives "C:\Sync/a", and its entry "b" has the relative
  // path "/a/b". For "/" the directory already ends in a slash, so none is added below.
  const QString dir = local_base_ + (rel == QLatin1String("/") ? QString("/") : rel);
  TLOG(DEBUG, kLog, "getLocalSubFolderList for path'%s'.\n", dir.toUtf8().constData());
  std::list<ustring> names;
  const QDir::Filters filters =
      QDir::Dirs | QDir::NoSymLinks | QDir::Hidden | QDir::System | QDir::NoDot | QDir::NoDotDot;
  for (const localfs::Entry& entry : localfs::entryList(dir, filters)) {
    const QString full = (dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/')) + entry.name;
    const ustring relative = Utf8(full.mid(local_base_.size()));
    // The global filter is asked with the path relative to the sync folder, IsValidNode with the
    // full one. This leaves out local names only: a folder the NAS lists still appears.
    if (global_filter_ && global_filter_->TestDirectoryPath(relative) != 0) continue;
    if (!IsValidNode(local_folder_, Utf8(full))) continue;
    names.push_back(Utf8(entry.name));
  }
  return names;
}

// Merges one answer into the tree. The folder is looked up anew by its path, and an answer for a
// path without a node is logged and dropped.
void FolderBasedPanel::renderSubFolders(ustring path, std::list<ustring> nas_names) {
  KvelTreeWidgetItem* item = chooser_->findItemByPath(path);
  if (!item) {
    TLOG(WARNING, kLog, "renderFolderList : PATH NOT FOUND '%s'\n", path.c_str_utf8());
    return;
  }
  std::vector<ustring> nas;
  nas.reserve(nas_names.size());
  size_t refused = 0;
  for (const ustring& name : nas_names) {
    if (IsPlainName(name)) {
      nas.push_back(name);
    } else {
      ++refused;
    }
  }
  if (refused)
    TLOG(WARNING, kLog, "renderFolderList : %zu names that are no folder name refused below '%s'\n", refused,
         path.c_str_utf8());
  const std::list<ustring> local_list = getLocalSubFolderList(path);
  std::vector<ustring> local(local_list.begin(), local_list.end());
  std::sort(nas.begin(), nas.end());
  std::sort(local.begin(), local.end());
  // Duplicates must go before the merge. addChildren recognises an existing folder by its parent,
  // and a new item has none until the whole list is inserted, so twins in one answer would both be
  // added.
  nas.erase(std::unique(nas.begin(), nas.end()), nas.end());
  local.erase(std::unique(local.begin(), local.end()), local.end());

  std::list<KvelTreeWidgetItem*> items;
  auto add = [&](const ustring& name, int presence) {
    auto* child = new KvelTreeWidgetItem;
    fillTreeItem(child, item->getPath(), name, true, presence);
    items.push_back(child);
  };
  size_t i = 0, j = 0;
  // Both lists are sorted by the same comparison, so one pass is enough: NAS "a", "c" and local
  // "b", "c" give "a" on the NAS, "b" local and "c" in both. The end tests come first, so neither
  // list is read past its end.
  while (i < nas.size() || j < local.size()) {
    if (j == local.size() || (i < nas.size() && nas[i] < local[j])) {
      add(nas[i++], KvelTreeWidgetItem::PRESENT_NAS);
    } else if (i == nas.size() || local[j] < nas[i]) {
      add(local[j++], KvelTreeWidgetItem::PRESENT_LOCAL);
    } else {
      add(nas[i], KvelTreeWidgetItem::PRESENT_NAS | KvelTreeWidgetItem::PRESENT_LOCAL);
      ++i;
      ++j;
    }
  }
  chooser_->addChildren(item, items);
  // Must follow addChildren, which adds the new presence bits and unhides the folders it merges.
  chooser_->hideAbsentChildren(item);
}
