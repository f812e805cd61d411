/*
 * Two trees stand side by side, and the user's picks in them end up in local_path and server_path,
 * with a signal to the page after each selection change. A local row starts with a dummy child;
 * its first expansion swaps that for the real listing, where subfolders pass acceptLocalFolder and
 * then validate. Making and renaming folders share one state, editing_item with creating, which is
 * settled when the name editor closes or Escape is pressed. The NAS tree fills later, from a
 * background read whose answer counts only if no newer request was made. initialize must run
 * first, since it creates both trees.
 */
#include "set-sync-folder.h"

#include <QColor>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QRegExp>
#include <QScrollBar>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent>

#include <new>

#include "file-op-win.h"
#include "folder-tree-widgets.h"
#include "jx-manager.h"
#include "kvel-msgbox.h"
#include "local-fs.h"
#include "log.h"
#include "policy.h"
#include "selective-sync-dialog.h"
#include "shell-functions.h"
#include "system-db.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "win32.h"

namespace {

const ustring& Component() {
  // Allocated once and never freed, so no destructor runs on it at exit and late log calls can
  // still use it.
  static const ustring* c = new ustring("set_sync_folder");
  return *c;
}

const QColor& Grey() {
  static const QColor c(200, 200, 200, 255);
  return c;
}

// The label of the "home" share. fillServerViews also finds the row again by this text, so both
// uses must share it.
const QString& HomeText() {
  static const QString t = QStringLiteral("Tessary (home)");
  return t;
}

QByteArray Utf8(const QString& s) { return s.toUtf8(); }

// The path in its stored case with backslashes; a drive root keeps its backslash ("C:\").
QString RealPath(const QString& path) {
  // The conversion works in place on a ustring, hence the way through UTF-8 and back.
  ustring u(Utf8(path).constData());
  toRealWindowsPath(u);
  QString real = QString::fromUtf8(u.c_str_utf8());
  // "C:" alone would mean the current folder of that drive, so it becomes "C:\".
  if (real.size() == 2 && real[1] == QLatin1Char(':')) real += QLatin1Char('\\');
  return real;
}

QString FileName(const QString& path) {
  // "C:\work\docs" gives "docs", a drive root "C:\" gives an empty name, and a text without a
  // backslash comes back whole.
  const int at = path.lastIndexOf(QLatin1Char('\\'));
  return at < 0 ? path : path.mid(at + 1);
}

// A folder path and the value of a folder variable, compared as Windows compares paths: the
// same folder or one inside it, in any case. An unset or empty variable matches nothing.
bool UnderVariable(const QString& native, const char* variable) {
  QString value = localfs::nativePath(qEnvironmentVariable(variable));
  while (value.endsWith(QLatin1Char('\\'))) value.chop(1);
  // Without this test an empty value would turn into the prefix "\" below.
  if (value.isEmpty()) return false;
  // The backslash added to the prefix keeps siblings apart: with "C:\Windows" as the value,
  // "C:\Windows\Temp" matches but "C:\WindowsOld" does not.
  return native.compare(value, Qt::CaseInsensitive) == 0 ||
         native.startsWith(value + QLatin1Char('\\'), Qt::CaseInsensitive);
}

// The cast is unchecked. The dummy children from addPlaceholder are plain QTreeWidgetItem objects
// and must not be passed through here.
FileSystemTreeWidgetItem* Fs(QTreeWidgetItem* item) { return static_cast<FileSystemTreeWidgetItem*>(item); }

}  // namespace

// The parent doubles as the page when it implements SharePagePolicy; for any other parent, or
// none, the cast gives null and the forwarding methods fall back to their defaults.
SetSyncFolder::SetSyncFolder(bool skip_home_, QWidget* parent)
    : QWidget(parent), page_policy(dynamic_cast<SharePagePolicy*>(parent)), skip_home(skip_home_) {}

SetSyncFolder::~SetSyncFolder() {
  // The trees die after this body; an open name editor then loses its focus and would commit
  // into a widget half torn down. A name still being edited is dropped, nothing is made.
  editing_item = nullptr;
  // The delegate is a sender of its own, so cutting off the tree would not silence its closeEditor
  // signal.
  if (local_block) disconnect(local_block->delegate(), nullptr, this, nullptr);
  if (local_tree) disconnect(local_tree, nullptr, this, nullptr);
  if (server_tree) disconnect(server_tree, nullptr, this, nullptr);
}

// --- building ------------------------------------------------------------------------------------

void SetSyncFolder::initialize(const ShareListInfo& shares, const ConnectionEntry& entry) {
  UiTheme& theme = UiTheme::getInstance();
  const double scale = theme.getScale();
  // Everything from an earlier run is dropped first, including a half-finished edit, because the
  // items that editing_item could point to go away with the old tree.
  local_path.clear();
  server_path.clear();
  editing_item = nullptr;
  creating = false;
  delete local_block;
  delete server_block;
  delete arrow_label;
  local_block = server_block = nullptr;
  local_tree = server_tree = nullptr;
  arrow_label = nullptr;
  // A QWidget takes only one layout, so the old one must be gone before the new one is installed.
  delete layout_;
  layout_ = new QHBoxLayout(this);
  layout_->setContentsMargins(int(8 * scale), 0, int(8 * scale), 0);
  layout_->setSpacing(0);

  local_tree = new KvelTreeWidget(nullptr);
  local_tree->setFocusPolicy(Qt::StrongFocus);
  local_tree->setFocus();
  local_block = new KvelFolderChooser(local_tree);
  local_block->setTitle(QString::fromUtf8(entry.connection_info.computer_name.c_str_utf8()));
  local_block->setIcon(theme.getPixmap(40));
  local_block->setActionIcon(theme.getPixmap(42));
  local_block->setShowTitle(true);
  local_block->setHasActionButton(true);
  local_block->buildUi();
  connect(local_tree, &QTreeWidget::itemExpanded, this, &SetSyncFolder::slotLocalItemExpanded);
  connect(local_tree, &QTreeWidget::currentItemChanged, this, &SetSyncFolder::slotLocalItemChanged);
  connect(local_tree, &KvelTreeWidget::sigKeyPressEvent, this, &SetSyncFolder::slotKeyPressed);
  connect(local_block->delegate(), &ItemDelegate::sigKeyPressed, this, &SetSyncFolder::slotKeyPressed);
  // closeEditor comes from the delegate, not the tree, so it still arrives while the tree's
  // signals are blocked. Qt's delegates commit the text before they close the editor, so the item
  // already holds the typed name.
  connect(local_block->delegate(), &QAbstractItemDelegate::closeEditor, this, &SetSyncFolder::slotEditingItemClosed);
  connect(local_block, &KvelFolderChooser::sigActionBtnClicked, this, &SetSyncFolder::slotAddNewFolder);
  local_block->setFixedSize(int(260 * scale), int(230 * scale));
  layout_->addWidget(local_block, 0);

  // The drives must be in the tree before expandToPath, which starts its search at the top-level
  // rows.
  loadDrives();
  if (!skip_home) {
    expandToPath(localfs::homePath(), QAbstractItemView::PositionAtTop);
    // expandToPath opens the ancestors but not the last folder itself, so the home folder is
    // opened here.
    if (QTreeWidgetItem* current = local_tree->currentItem()) current->setExpanded(true);
  }

  arrow_label = new QLabel(this);
  arrow_label->setPixmap(theme.getPixmap(43));
  layout_->addWidget(arrow_label, 0);

  server_tree = new KvelTreeWidget(nullptr);
  server_block = new KvelFolderChooser(server_tree);
  server_block->setTitle(QString::fromUtf8(entry.connection_info.server_name.c_str_utf8()));
  server_block->setIcon(theme.getPixmap(41));
  server_block->setShowTitle(true);
  server_block->buildUi();
  connect(server_tree, &QTreeWidget::itemExpanded, this, &SetSyncFolder::slotServerItemExpanded);
  connect(server_tree, &QTreeWidget::itemClicked, this, &SetSyncFolder::slotServerItemChanged);
  // A click that also changes the current row runs the slot twice. That does no harm to
  // server_path, because the slot reads the selection afresh and takes nothing from the signal.
  connect(server_tree, &QTreeWidget::currentItemChanged, this, &SetSyncFolder::slotServerItemChanged);
  server_block->setFixedSize(int(260 * scale), int(230 * scale));
  layout_->addWidget(server_block, 1, Qt::AlignLeft);

  // Returns before the NAS tree is filled; until then serverListPending is true.
  loadServerViews(shares);
}

void SetSyncFolder::loadDrives() {
  for (const QString& drive : localfs::drives()) {
    const QString path = RealPath(drive);
    // The row's text is the root with its backslash, such as "C:\", which is why expandToPath
    // compares drives by prefix.
    local_tree->addTopLevelItem(newLocalItem(path, path));
  }
}

// A refused folder is greyed but can still be selected and opened, since a folder inside it may be
// acceptable: "C:\" itself is refused, yet its subfolders are listed and checked one by one. The
// check runs for every row made, so listing a large folder costs one validate per subfolder.
FileSystemTreeWidgetItem* SetSyncFolder::newLocalItem(const QString& text, const QString& real_path) {
  auto* item = new FileSystemTreeWidgetItem;
  item->setText(0, text);
  item->path = real_path;
  if (validate(real_path) != 0) {
    item->blocked = true;
    item->setForeground(0, Grey());
  }
  addPlaceholder(item);
  return item;
}

// The dummy child gives the row its expand arrow before the disk has been read. The flag and child
// 0 belong together: slotLocalItemExpanded deletes child 0 whenever the flag is set.
void SetSyncFolder::addPlaceholder(FileSystemTreeWidgetItem* item) {
  item->insertChild(0, new QTreeWidgetItem);
  item->placeholder = true;
}

// --- lazy listing --------------------------------------------------------------------------------

void SetSyncFolder::slotLocalItemExpanded(QTreeWidgetItem* tree_item) {
  if (!tree_item) return;
  // The inner expansion below comes back into this slot through itemExpanded; it skips the listing
  // and only fits the column.
  if (tree_item != relisting_) {
    FileSystemTreeWidgetItem* item = Fs(tree_item);
    if (item->placeholder) {
      delete item->takeChild(0);
      item->placeholder = false;
      // Closed while it is being listed, so a folder without acceptable subfolders stays closed
      // instead of standing open and empty.
      item->setExpanded(false);
      listItem(item);
      if (item->childCount() > 0) {
        // The expansion this causes would list the folder again a moment later.
        relisting_ = item;
        item->setExpanded(true);
        relisting_ = nullptr;
      }
    } else {
      // Opening a folder again picks up subfolders created since the last listing. Rows whose
      // folder has disappeared are not removed.
      listItem(item);
    }
  }
  local_tree->resizeColumnToContents(0);
}

// Adds the subfolders that have no row yet and sorts the result. An item without a path is a new
// folder whose name is still being typed, so there is nothing on disk to list.
void SetSyncFolder::listItem(FileSystemTreeWidgetItem* item) {
  if (item->path.isEmpty()) return;
  const int n = item->childCount();
  QSet<QString> known;
  for (int i = 0; i < n; ++i) known.insert(Fs(item->child(i))->path);
  const QList<localfs::Entry> entries =
      localfs::entryList(item->path, QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot);
  for (const localfs::Entry& e : entries) {
    const QString native = localfs::nativePath(e.file_path);
    if (known.contains(native)) continue;
    // Passing 0 switches off the duplicate scan in acceptLocalFolder, because the set above has
    // already answered that with one lookup per entry.
    if (!acceptLocalFolder(0, item, e.file_path)) continue;
    item->addChild(newLocalItem(e.name, RealPath(e.file_path)));
  }
  item->sortChildren(0, Qt::AscendingOrder);
}

// Folders refused here get no row at all, unlike those validate refuses, which are shown grey.
// That covers the folders named by these system variables with everything below them, and names
// starting with a dot, such as "C:\work\.git".
bool SetSyncFolder::acceptLocalFolder(int n, FileSystemTreeWidgetItem* parent, const QString& file_path) {
  const QString native = localfs::nativePath(file_path);
  for (int i = 0; parent && i < n && i < parent->childCount(); ++i)
    if (Fs(parent->child(i))->path == native) return false;
  for (const char* variable : {"ALLUSERSPROFILE", "windir", "ProgramFiles(x86)", "ProgramW6432"})
    if (UnderVariable(native, variable)) return false;
  return !FileName(native).startsWith(QLatin1Char('.'));
}

// Walks down one path part at a time, making each row found the current one. "C:/Users/docs"
// becomes "C:", "Users" and "docs": the first matches the drive row "C:\" by prefix, the others
// must equal a row's text exactly, including case. If a part is missing, the walk ends and the
// deepest row reached stays current.
void SetSyncFolder::expandToPath(const QString& path, QAbstractItemView::ScrollHint hint) {
  const QStringList parts = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
  if (parts.isEmpty()) return;
  QTreeWidgetItem* current = nullptr;
  for (int i = 0; i < local_tree->topLevelItemCount(); ++i) {
    if (local_tree->topLevelItem(i)->text(0).startsWith(parts[0])) {
      current = local_tree->topLevelItem(i);
      break;
    }
  }
  if (!current) {
    TLOG(ERR, Component(), "Cannot expand item to %s\n", Utf8(parts[0]).constData());
    return;
  }
  local_tree->setCurrentItem(current);
  for (int p = 1; p < parts.size(); ++p) {
    // Expanding runs slotLocalItemExpanded at once, and that is what creates the children searched
    // below. The tree's signals must therefore not be blocked when this method is called.
    current->setExpanded(true);
    if (current->childCount() == 0) {
      current->setExpanded(false);
      break;
    }
    QTreeWidgetItem* next = nullptr;
    for (int i = 0; i < current->childCount(); ++i) {
      if (current->child(i)->text(0) == parts[p]) {
        next = current->child(i);
        break;
      }
    }
    if (!next) {
      TLOG(ERR, Component(), "Cannot expand item to %s\n", Utf8(parts[p]).constData());
      break;
    }
    current = next;
    local_tree->setCurrentItem(current);
  }
  QScrollBar* bar = local_tree->horizontalScrollBar();
  // scrollToItem may also shift the view sideways, so the horizontal position is put back and then
  // changed only if the row would be hard to see.
  const int value = bar->value();
  local_tree->scrollToItem(current, hint);
  bar->setValue(value);
  revealHorizontally(current);
}

// Scrolls sideways only when the row starts left of the view or within 100 scaled pixels of its
// right edge, and then puts its left end in the middle. With a view 260 wide at scale 1, a row at
// 200 moves the bar by 200 - 130 = 70, while a row at 100 moves nothing.
void SetSyncFolder::revealHorizontally(QTreeWidgetItem* item) {
  QScrollBar* bar = local_tree->horizontalScrollBar();
  const int w = local_tree->viewport()->width();
  const int x = local_tree->visualItemRect(item).left();
  if (w < x + 100 * UiTheme::getInstance().getScale() || x < 0) bar->setValue(bar->value() + x - w / 2);
}

// --- the local choice ----------------------------------------------------------------------------

void SetSyncFolder::slotLocalItemChanged(QTreeWidgetItem* current, QTreeWidgetItem*) {
  if (!current) return;
  FileSystemTreeWidgetItem* item = Fs(current);
  if (editing_item && editing_item->text(0).isEmpty() && local_path != item->path) cancelEdit();
  // A grey row can be current, but it leaves local_path empty, so the page sees no chosen folder.
  if (item->blocked) {
    local_path.clear();
  } else {
    local_path = item->path;
    // Put off to the event loop so that no warning box opens in the middle of the tree's selection
    // change. The slot reads local_path when it runs, so after several quick changes it looks at
    // the latest choice.
    QTimer::singleShot(0, this, &SetSyncFolder::slotCheckMountPoint);
  }
  // Sent for a grey row too, since the page has to learn that the path is now empty.
  emit sigLocalItemChanged_StartToWizard();
}

// Only warns; the folder stays chosen.
void SetSyncFolder::slotCheckMountPoint() {
  if (local_path.isEmpty()) return;
  // The drive type belongs to the drive's root: asked of "Y:\docs", the answer would be none.
  const QString root = localfs::driveRoot(local_path);
  if (root.isEmpty() || !isMountPoint(ustring(Utf8(root).constData()))) return;
  showWarningMsgBox(uiString(13), uiString(36), nullptr);
}

// The checks run in a fixed order and the first failure decides the code, so a folder that is both
// in conflict and locked gives 1. The conflict check needs no folder on disk and comes first; the
// others look at the folder itself.
int SetSyncFolder::validate(const QString& path) {
  const QByteArray utf8 = Utf8(path);
  QByteArray stored = utf8;
  // The database is asked without the trailing backslash: "D:\" goes in as "D:".
  if (stored.endsWith('\\')) stored.chop(1);
  bool conflict = false;
  // A database that cannot answer never lets a folder through.
  if (SystemDB::isSyncFolderConflict(ustring(stored.constData()), conflict, std::list<uint64_t>()) != 0 || conflict) {
    TLOG(DEBUG, Component(), "%s is a conflict sync folder\n", utf8.constData());
    return 1;
  }
  // A path that does not exist yet is acceptable once it has no conflict, as there is nothing to
  // lock or inspect.
  if (!localfs::exists(path)) return 0;
  const ustring upath(utf8.constData());
  if (isFileLocked(upath, GENERIC_READ | GENERIC_WRITE)) {
    TLOG(DEBUG, Component(), "%s is blocked by isFileLocked\n", utf8.constData());
    return 2;
  }
  // The drive type is the root's: a folder on a CD-ROM or RAM disk is refused, not only its root.
  const QString root = localfs::driveRoot(path);
  if (!IsValidSyncFolder(upath) || (!root.isEmpty() && !IsValidSyncFolder(ustring(Utf8(root).constData())))) {
    TLOG(DEBUG, Component(), "%s is not valid sync folder\n", utf8.constData());
    return 4;
  }
  // This root is refused whatever SYSTEMDRIVE says, even when it is unset.
  if (utf8 == "C:\\") return 4;
  const QString system_drive = qEnvironmentVariable("SYSTEMDRIVE");
  // SYSTEMDRIVE holds a drive without a backslash, such as "D:", so the root "D:\" is matched by
  // prefix. An empty value must be ruled out first, because every path starts with an empty
  // string.
  if (localfs::isRoot(path) && !system_drive.isEmpty() && path.startsWith(system_drive)) {
    TLOG(DEBUG, Component(), "%s is blocked (system root)\n", utf8.constData());
    return 4;
  }
  return 0;
}

// --- the NAS choice ------------------------------------------------------------------------------

void SetSyncFolder::loadServerViews(const ShareListInfo& shares) {
  server_tree->clear();
  server_tree->setTextElideMode(Qt::ElideNone);
  // Each call takes the next number. If initialize runs twice, the first answer carries 1 while
  // views_request_ is 2; it is dropped, and pending_views_ stays at 2 until the second answer
  // comes.
  const quint64 request = ++views_request_;
  pending_views_ = request;
  // Copied out because the caller's reference may be gone when the work finishes.
  const uint64_t conn_id = shares.conn_id;
  const std::list<View> views = shares.views;
  auto* watcher = new QFutureWatcher<QVector<SessionInfo>>(this);
  // Connected before setFuture, so a read that finishes at once is not missed. The watcher is a
  // child of this widget: if the widget goes first, the handler never runs, and the pool's task
  // holds nothing but the connection id.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, request, views] {
    // The watcher is still sending its signal here, so it may only be deleted later.
    watcher->deleteLater();
    if (request != views_request_) return;
    pending_views_ = 0;
    fillServerViews(views, watcher->result());
  });
  // The registry's lock can be held for seconds by a pause of an unanswering NAS.
  watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [conn_id] {
    QVector<SessionInfo> sessions;
    JXManager::getInstance()->getSessionListByConnection(conn_id, &sessions);
    return sessions;
  }));
}

void SetSyncFolder::fillServerViews(const std::list<View>& views, const QVector<SessionInfo>& sessions) {
  if (!server_tree) return;
  for (const View& view : views) {
    const QString name = QString::fromUtf8(view.name.c_str_utf8());
    auto* item = new FileSystemTreeWidgetItem;
    if (name == QLatin1String("home")) {
      item->setText(0, HomeText());
      item->path = name;
    } else {
      // The path keeps the bare share name while the text may gain a suffix, so server_path is
      // never the decorated label.
      item->path = name;
      if (view.is_ro) {
        item->setText(0, name + QStringLiteral(" (") + uiString(52) + QStringLiteral(")"));
        // Breaks the long hint into lines: a newline follows the first whitespace that has at
        // least 50 characters before it since the last break.
        item->setToolTip(0, uiString(263).replace(QRegExp(QStringLiteral("(.{50}\\s)")), QStringLiteral("\\1\n")));
      } else {
        item->setText(0, name);
      }
    }
    item->read_only = view.is_ro;
    for (const SessionInfo& s : sessions) {
      // Compared with the share's own name, not the row's text, so "home" and read-only shares are
      // recognised too.
      if (QString::fromUtf8(s.share_name.c_str_utf8()) == name) {
        item->synced = true;
        // A share that cannot be selected never shows up in selectedItems, so server_path cannot
        // become one that is already synced.
        item->setFlags(item->flags() & ~Qt::ItemIsSelectable);
        item->setToolTip(0, uiString(292));
        item->setForeground(0, Grey());
        break;
      }
    }
    server_tree->addTopLevelItem(item);
  }
  server_tree->resizeColumnToContents(0);
  for (int i = 0; i < server_tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = server_tree->topLevelItem(i);
    if (item->text(0) != HomeText()) continue;
    // The home share is preselected unless it is already synced. Making it current runs
    // slotServerItemChanged, which fills server_path and informs the page.
    if (item->flags() & Qt::ItemIsSelectable) {
      server_tree->setCurrentItem(item);
      server_tree->scrollToItem(item, QAbstractItemView::PositionAtTop);
    }
    break;
  }
}

void SetSyncFolder::slotServerItemExpanded(QTreeWidgetItem*) {}

void SetSyncFolder::slotServerItemChanged() {
  const QList<QTreeWidgetItem*> selected = server_tree ? server_tree->selectedItems() : QList<QTreeWidgetItem*>();
  // No selection, for instance after a click on a synced share, empties the path.
  server_path = selected.isEmpty() ? QString() : Fs(selected.first())->path;
  emit sigServerItemChanged_StartToWizard();
}

// --- new folders and renames ---------------------------------------------------------------------

QString SetSyncFolder::newFolderName(QTreeWidgetItem* parent) const {
  auto taken = [parent](const QString& name) {
    for (int i = 0; i < parent->childCount(); ++i)
      if (parent->child(i)->text(0).compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
  };
  QString name = QStringLiteral("Tessary");
  for (int counter = 1; taken(name); ++counter) name = QStringLiteral("Tessary%1").arg(counter);
  return name;
}

void SetSyncFolder::slotAddNewFolder() {
  if (!local_tree) return;
  const QList<QTreeWidgetItem*> selected_items = local_tree->selectedItems();
  if (selected_items.isEmpty()) return;
  FileSystemTreeWidgetItem* selected = Fs(selected_items.first());
  QScrollBar* bar = local_tree->horizontalScrollBar();
  const int value = bar->value();
  // With the tree's signals blocked, expanding no longer lists the folder by itself; that is why
  // the slot is called by hand on the next line.
  local_tree->blockSignals(true);
  slotLocalItemExpanded(selected);
  selected->setExpanded(true);
  // Only one name is edited at a time: a second click on the button returns to the open edit
  // instead of adding another row.
  if (editing_item) {
    local_tree->editItem(editing_item, 0);
  } else if (!selected->path.isEmpty()) {
    local_tree->scrollToItem(selected, QAbstractItemView::PositionAtTop);
    auto* item = new FileSystemTreeWidgetItem;
    item->setText(0, newFolderName(selected));
    addPlaceholder(item);
    // The new row goes to the top, right under its parent, and moves to its sorted place once the
    // folder exists. Until then its path stays empty.
    selected->insertChild(0, item);
    // Rows are editable only during an edit; both commits and a cancelled rename take the flag
    // away again.
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    local_tree->resizeColumnToContents(0);
    local_tree->editItem(item, 0);
    bar->setValue(value);
    revealHorizontally(item);
    editing_item = item;
    creating = true;
  }
  local_tree->blockSignals(false);
}

void SetSyncFolder::slotKeyPressed(QKeyEvent* event) {
  if (!event) return;
  if (event->key() == Qt::Key_F2)
    startRename();
  else if (event->key() == Qt::Key_Escape)
    cancelEdit();
}

// Drops the edit without touching the disk. editing_item is cleared first, so a closeEditor that
// arrives while the row is being removed finds nothing to commit. A rename keeps its row; a folder
// not yet made loses it.
void SetSyncFolder::cancelEdit() {
  if (!editing_item) return;
  FileSystemTreeWidgetItem* item = editing_item;
  editing_item = nullptr;
  if (!creating) {
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return;
  }
  creating = false;
  QTreeWidgetItem* parent = item->parent();
  if (parent) parent->removeChild(item);
  // removeChild only detaches the row, so it has to be deleted here.
  delete item;
  if (parent && parent->childCount() == 0) parent->setExpanded(false);
}

void SetSyncFolder::slotEditingItemClosed() {
  // Already empty when Escape cancelled the edit before the editor closed.
  if (!editing_item) return;
  if (creating)
    commitNewFolder();
  else
    commitRename();
}

void SetSyncFolder::startRename() {
  if (editing_item || !local_tree) return;
  const QList<QTreeWidgetItem*> selected = local_tree->selectedItems();
  if (selected.isEmpty()) return;
  FileSystemTreeWidgetItem* item = Fs(selected.first());
  // Drive roots, grey rows and rows without a folder on disk cannot be renamed.
  if (item->path.isEmpty() || item->blocked || localfs::isRoot(item->path)) return;
  local_tree->blockSignals(true);
  item->setFlags(item->flags() | Qt::ItemIsEditable);
  local_tree->editItem(item, 0);
  item->setSelected(false);
  creating = false;
  editing_item = item;
  local_tree->blockSignals(false);
}

namespace {

// The folder `name` inside `parent` ('\' or '/' joined as the Part's callers expect).
QString ChildPath(const QString& parent, const QString& name) {
  // "D:\" and "a" give "D:\a", while "D:\work" and "a" give "D:\work/a". The commits pass the
  // result through RealPath for the item and turn every backslash into a slash for expandToPath.
  return localfs::isRoot(parent) ? parent + name : parent + QLatin1Char('/') + name;
}

}  // namespace

void SetSyncFolder::commitNewFolder() {
  FileSystemTreeWidgetItem* item = editing_item;
  auto* parent = item->parent() ? Fs(item->parent()) : nullptr;
  const QString name = item->text(0);
  if (name.isEmpty() || !parent) {
    cancelEdit();
    return;
  }
  local_tree->blockSignals(true);
  const QString full = ChildPath(parent->path, name);
  if (localfs::mkdir(parent->path, name)) {
    item->path = RealPath(full);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    // Checked only after mkdir, because validate skips its lock and drive checks for a folder that
    // does not exist.
    if (validate(item->path) != 0) {
      item->blocked = true;
      item->setForeground(0, Grey());
    }
    parent->sortChildren(0, Qt::AscendingOrder);
  } else {
    // editing_item and creating are still set at this point, so cancelEdit removes and deletes the
    // row; item must not be used afterwards.
    cancelEdit();
  }
  editing_item = nullptr;
  creating = false;
  // Signals have to be back on before expandToPath, which relies on them to list folders and to
  // update local_path as the current row changes.
  local_tree->blockSignals(false);
  expandToPath(QString(full).replace(QLatin1Char('\\'), QLatin1Char('/')), QAbstractItemView::EnsureVisible);
}

void SetSyncFolder::commitRename() {
  FileSystemTreeWidgetItem* item = editing_item;
  auto* parent = item->parent() ? Fs(item->parent()) : nullptr;
  // Taken from the path, because the editor has already overwritten the row's text.
  const QString old_name = FileName(item->path);
  const QString name = item->text(0);
  local_tree->blockSignals(true);
  if (name.isEmpty() || !parent) {
    item->setText(0, old_name);
    editing_item = nullptr;
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    local_tree->blockSignals(false);
    return;
  }
  const QString full = ChildPath(parent->path, name);
  if (localfs::rename(parent->path, old_name, name)) {
    item->path = RealPath(full);
    const bool blocked = validate(item->path) != 0;
    item->blocked = blocked;
    // An empty brush returns the row to its normal colour.
    item->setForeground(0, blocked ? QBrush(Grey()) : QBrush());
    parent->sortChildren(0, Qt::AscendingOrder);
  } else {
    item->setText(0, old_name);
  }
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  editing_item = nullptr;
  local_tree->blockSignals(false);
  expandToPath(QString(full).replace(QLatin1Char('\\'), QLatin1Char('/')), QAbstractItemView::EnsureVisible);
}

// --- the page's questions and the selective-sync dialog ------------------------------------------

quint64 SetSyncFolder::getSessionId() { return page_policy ? page_policy->getSessionId() : 0; }

// This is the page's folder, not the local_path picked in the tree.
ustring SetSyncFolder::getLocalFolder() { return page_policy ? page_policy->getLocalFolder() : ustring(); }

// Without a page the rules are dropped. getFilter is not forwarded, so the interface's default
// applies and leaves the caller's filter as it was.
void SetSyncFolder::setFilter(BlackList2* filter) {
  if (page_policy) page_policy->setFilter(filter);
}

void SetSyncFolder::slotShowSelectiveSyncDialog_StartFromWizard(bool check_default_filter) {
  auto* dialog = new (std::nothrow) SelectiveSyncDialog(this, true);
  if (!dialog) {
    TLOG(ERR, Component(), "Failed to create SelectiveSyncDialog\n");
    return;
  }
  // The dialog has no direct line to the NAS: its request for a folder list goes out through this
  // widget's signal, and the answer comes back through sigReturnSvrFolderList. All of this is
  // joined before init, so a request made there is already passed on.
  connect(dialog, &SelectiveSyncDialog::sigGetSvrFolderList, this, &SetSyncFolder::sigGetSvrFolderList);
  connect(this, &SetSyncFolder::sigReturnSvrFolderList, dialog, &SelectiveSyncDialog::renderFolderList);
  connect(dialog, &SelectiveSyncDialog::sigFilterChanged_StartToSetSyncFolder, this,
          &SetSyncFolder::sigFilterChanged_StartToWizard);
  if (dialog->init(check_default_filter) < 0) {
    TLOG(ERR, Component(), "Failed to initialize selective sync dialog\n");
    showWarningMsgBox(uiString(89), uiString(57).arg(-1), nullptr);
  } else {
    // exec runs its own event loop, so folder lists can still arrive while this call waits.
    dialog->exec();
  }
  delete dialog;
}
