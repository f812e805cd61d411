/*
 * Builds the tray icon and its context menu once, in the constructor, and afterwards mostly
 * changes the text, path, visibility and enabled state of entries that already exist; the
 * sync-folder entries alone are deleted and made anew. User actions leave as signals or go
 * straight to slots of the owner, which may be null. Two independent states decide what the user
 * can do: the tray mode shows or hides entries through a table, while blocking greys them out.
 * Pause and Resume block the menu themselves, and it stays blocked until unblockSystemTrayMenu is
 * called from outside this class.
 */
#include "sys-tray.h"

#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>
#include <QUrl>

#include <algorithm>
#include <list>

#include "client-manager.h"
#include "log.h"
#include "system-db.h"
#include "tray-message-window.h"
#include "ui-string-table.h"
#include "user-root.h"
#include "win32.h"

namespace {

const char kLog[] = "systray_debug";

// Keys of the UI string table.
constexpr int kTextFailDeleted = 307;
constexpr int kTextAppName = 13;
constexpr int kTextOpenFolder = 21;
constexpr int kTextNewShare = 166;
constexpr int kTextRecent = 245;
constexpr int kTextSettings = 157;
constexpr int kTextPause = 103;
constexpr int kTextResume = 229;
constexpr int kTextExit = 146;
constexpr int kTextHelp = 100;
constexpr int kTextAbout = 86;
constexpr int kTextProcessing = 338;
constexpr int kTextUploading = 220;
constexpr int kTextDownloading = 349;

constexpr int kIconCount = 8;
// Row of kIconFiles shown from construction until the first setIcon. m_iconCode starts with the
// same number in the class, so the two must change together.
constexpr int kNormalIcon = 6;
constexpr int kShortNameLimit = 30;

const char kNoneText[] = "(none)";

// Colour and black-and-white images of the eight icon codes.
const char* const kIconFiles[kIconCount][2] = {
    {"pause.png", "pause_bw.png"},
    {"tray_ico_connection_error2.png", "tray_ico_connection_error2_bw.png"},
    {"syncing.png", "syncing_bw.png"},
    {"uptodate.png", "uptodate_bw.png"},
    {"abnormal.png", "abnormal_bw.png"},
    {"new_share.png", "new_share_bw.png"},
    {"tray_ico_normal_2.png", "tray_ico_normal_2_bw.png"},
    {"tray_ico_disable.png", "icon_sys_disable.png"},
};

// Visibility per tray mode: 1 shown, 0 hidden, -1 left as it is. Columns: sync-folder menu,
// recent menu, Pause, Resume, status line, new-share entry, Settings, Exit, Help.
constexpr int kModes = 6;
constexpr int kModeColumns = 9;
// The column order must match the array in setTrayMode. Because -1 keeps the earlier state, a
// row's result depends on the mode before it: going from 1 to 2 swaps Pause for Resume and keeps
// the folder menu visible, while going from 0 to 2 leaves that menu hidden. The About entry has no
// column and so is untouched by modes.
const int kModeTable[kModes][kModeColumns] = {
    {0, 0, 0, 0, 0, 0, 0, 1, 1},      // 0 no connection, or ending
    {1, 1, 1, 0, 1, -1, 1, 1, 1},     // 1 running
    {-1, -1, 0, 1, -1, -1, -1, 1, 1},  // 2 paused
    {-1, -1, 0, 0, -1, -1, 0, 1, 1},   // 3 stopped by an error that needs the user
    {0, 0, 0, 0, 1, 0, 0, 0, 0},      // 4 data migration
    {0, 0, 0, 0, 1, 0, 1, 1, 1},      // 5 standby
};

QString FromUstring(const ustring& s) { return QString::fromUtf8(s.c_str_utf8(), static_cast<int>(s.size())); }

// Turns a Windows path into one that Qt can open on the host. An empty or unconvertible path gives
// an empty string, which callers must expect.
QString HostPath(const QString& windows_path) {
  std::string host;
  if (windows_path.isEmpty() || !w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

// The last component of a Windows path; empty for a drive root.
QString LastComponent(const QString& path) {
  // "C:\Work\Docs\" loses its trailing separator, the last cut is at index 7, and "Docs" remains.
  // "D:\" shrinks to "D:", which has no separator left and is caught by the drive test at the end.
  // Taking the larger of the two indexes copes with paths that mix both separators.
  QString p = path;
  while (!p.isEmpty() && (p.endsWith('\\') || p.endsWith('/'))) p.chop(1);
  const int cut = std::max(p.lastIndexOf('\\'), p.lastIndexOf('/'));
  QString name = cut < 0 ? p : p.mid(cut + 1);
  if (name.size() == 2 && name[1] == ':') return QString();
  return name;
}

// Whether an entry shows a file, kept with the entry through the carry walk.
bool ShowsFile(const QAction* a) { return a->data().toBool(); }

}  // namespace

// --- TrayFileAction -------------------------------------------------------------------------

TrayFileAction::TrayFileAction(const QString& path, const QString& icon_text, QObject* parent)
    : QAction(parent), m_path(path) {
  // The action's text is left unset, so the menu shows the icon text instead. Qt doubles an
  // ampersand when it does so, and a file name with "&" appears as it is rather than turning into
  // a shortcut key.
  setIconText(icon_text);
  connect(this, &QAction::triggered, this, &TrayFileAction::openFileFolder);
}

void TrayFileAction::openFileFolder() {
  // The disk is asked at the click, not when the entry was filled, so a file deleted in between
  // ends in the last branch. Entries without a path, such as the progress ones, stop at the empty
  // check.
  const QString host = HostPath(m_path);
  if (host.isEmpty()) return;
  const QFileInfo info(host);
  if (info.isDir()) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(host + "/"));
  } else if (info.exists()) {
    QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath() + "/"));
  } else {
    TLOG(DEBUG, kLog, "nothing to open at %s\n", m_path.toUtf8().constData());
  }
}

// --- TrayMenu -------------------------------------------------------------------------------

void TrayMenu::showEvent(QShowEvent*) { setWindowOpacity(1.0); }

void TrayMenu::hideEvent(QHideEvent*) { setWindowOpacity(1.0); }

// --- SysTray --------------------------------------------------------------------------------

SysTray::SysTray(ClientManager* owner) : QSystemTrayIcon(nullptr), m_owner(owner) {
  // 1. The entries.
  m_statusAction = new QAction(QString(), this);
  // Plain text, not a command. setMenuEnabled leaves this entry out, so that unblocking the menu
  // does not make it clickable.
  m_statusAction->setEnabled(false);
  // A fixed pool: the entries stay in place and addRecentFile moves contents through them. They
  // start without data, which ShowsFile reads as false.
  for (int i = 0; i < kRecentEntries; ++i) {
    auto* a = new TrayFileAction(QString(), tr("(none)"), this);
    a->setEnabled(false);
    m_recentActions << a;
  }
  for (int i = 0; i < kProgressEntries; ++i) {
    auto* a = new TrayFileAction(QString(), QString(), this);
    a->setVisible(false);
    m_progressActions << a;
  }
  m_aboutAction = new QAction(uiString(kTextAbout), this);
  m_settingsAction = new QAction(uiString(kTextSettings), this);
  m_helpAction = new QAction(uiString(kTextHelp), this);
  m_pauseAction = new QAction(uiString(kTextPause), this);
  m_resumeAction = new QAction(uiString(kTextResume), this);
  m_newShareAction = new QAction(uiString(kTextNewShare), this);
  m_newShareAction->setVisible(false);
  m_exitAction = new QAction(uiString(kTextExit), this);
  // Without an owner these three entries do nothing when chosen; the others still emit their
  // signals.
  if (m_owner != nullptr) {
    connect(m_settingsAction, &QAction::triggered, m_owner, &ClientManager::slotShowPreference_StartFromTray);
    connect(m_helpAction, &QAction::triggered, m_owner, &ClientManager::slotShowHelpPage_StartFromTray);
    connect(m_aboutAction, &QAction::triggered, m_owner, &ClientManager::slotShowAbout_StartFromTray);
  }
  // sigBlockUI reaches blockSystemTrayMenu through the connection made in step 5, so a second
  // click cannot follow while the request is being handled.
  connect(m_pauseAction, &QAction::triggered, this, [this] {
    emit sigPause();
    emit sigBlockUI();
  });
  connect(m_resumeAction, &QAction::triggered, this, [this] {
    emit sigResume();
    emit sigBlockUI();
  });
  connect(m_exitAction, &QAction::triggered, this, &SysTray::sigQuit);

  // 2. The submenus.
  m_recentMenu = new QMenu(uiString(kTextRecent));
  m_folderMenu = new QMenu(uiString(kTextOpenFolder));
  for (TrayFileAction* a : m_recentActions) m_recentMenu->addAction(a);
  m_recentMenu->addSeparator();
  for (TrayFileAction* a : m_progressActions) m_recentMenu->addAction(a);

  // 3. The context menu, top to bottom.
  m_menu = new TrayMenu;
  m_menu->addMenu(m_folderMenu);
  m_menu->addSeparator();
  m_menu->addAction(m_newShareAction);
  m_menu->addAction(m_statusAction);
  m_menu->addMenu(m_recentMenu);
  m_menu->addSeparator();
  m_menu->addAction(m_settingsAction);
  m_menu->addAction(m_pauseAction);
  m_menu->addAction(m_resumeAction);
  m_menu->addAction(m_exitAction);
  m_menu->addSeparator();
  m_menu->addAction(m_helpAction);
  m_menu->addAction(m_aboutAction);
  setContextMenu(m_menu);

  // 4. The icon, the click, the tooltip.
  const QString file = iconFileName(kNormalIcon, false);
  // The qualified name is needed, since SysTray::setIcon(int, bool) hides the base's function that
  // takes a QIcon.
  QSystemTrayIcon::setIcon(QIcon(HostPath(file)));
  m_iconFile = file.mid(file.lastIndexOf('/') + 1);
  connect(this, &QSystemTrayIcon::activated, this, &SysTray::iconActivated);
  if (m_owner != nullptr)
    connect(this, &SysTray::sigLaunchPreference, m_owner, &ClientManager::slotShowPreference_StartFromTray);
  setToolTip(uiString(kTextAppName));
  // Comes after the icon is set, because QSystemTrayIcon complains when it is shown without one.
  show();

  // 5.
  connect(this, &SysTray::sigBlockUI, this, &SysTray::blockSystemTrayMenu);

  // Made last, when the menu and its connections are complete, and destroyed first.
  m_messageWindow.reset(new TrayMessageWindow);
}

// The order matters. The message window goes before anything it could still reach, and the menu is
// detached from the icon before it is deleted. The folder entries and the three menus have no
// parent and setContextMenu takes no ownership, so they are deleted by hand; the remaining entries
// are children of this object and go with it.
SysTray::~SysTray() {
  m_messageWindow.reset();
  setContextMenu(nullptr);
  qDeleteAll(m_folderActions);
  m_folderActions.clear();
  delete m_menu;
  delete m_recentMenu;
  delete m_folderMenu;
}

void* SysTray::messageWindow() const { return m_messageWindow ? m_messageWindow->handle() : nullptr; }

// Code 2 in black and white gives "<root>/app/images/syncing_bw.png". The "/" before the file name
// is where setIcon cuts to get the bare name. The result is still a Windows path and needs
// HostPath before it is opened.
QString SysTray::iconFileName(int code, bool use_bw_style) {
  if (code < 0 || code >= kIconCount) return QString();
  const QString root = QDir::cleanPath(perUserRoot());
  return QDir::cleanPath(root + "/app") + "/images/" + QLatin1String(kIconFiles[code][use_bw_style ? 1 : 0]);
}

// A name of 30 characters stays whole; one of 40 becomes 20 + 5 + 7 = 32 characters. The kept tail
// usually leaves the extension readable.
QString SysTray::shortName(const QString& name) {
  if (name.size() <= kShortNameLimit) return name;
  return name.left(20) + " ... " + name.right(7);
}

QString SysTray::folderLabel(const QString& sync_folder) {
  const QString name = LastComponent(sync_folder);
  return name.isEmpty() ? sync_folder : name;
}

void SysTray::setStatement(const QString& text) { m_statusAction->setText(text); }

QString SysTray::statement() const { return m_statusAction->text(); }

void SysTray::setTrayMode(int mode) {
  if (mode < 0 || mode >= kModes) return;
  // The submenus take part through their menuAction, the entry in the parent menu. Calling
  // setVisible on a QMenu itself would open it as a popup.
  QAction* const column[kModeColumns] = {m_folderMenu->menuAction(), m_recentMenu->menuAction(), m_pauseAction,
                                         m_resumeAction, m_statusAction, m_newShareAction, m_settingsAction,
                                         m_exitAction, m_helpAction};
  for (int i = 0; i < kModeColumns; ++i)
    if (kModeTable[mode][i] >= 0) column[i]->setVisible(kModeTable[mode][i] == 1);
  m_mode = mode;
}

void SysTray::setIcon(int code, bool use_bw_style) {
  // Stored before the check, so an unknown code changes iconCode() while the picture and
  // iconFile() stay as they were.
  m_iconCode = code;
  m_bw = use_bw_style;
  const QString file = iconFileName(code, use_bw_style);
  if (file.isEmpty()) return;
  const QString host = HostPath(file);
  QPixmap image(host);
  if (image.isNull()) TLOG(WARNING, kLog, "tray icon %s could not be read\n", file.toUtf8().constData());
  QSystemTrayIcon::setIcon(QIcon(image));
  m_iconFile = file.mid(file.lastIndexOf('/') + 1);
}

// Repeats the last code in the requested style: after setIcon(2, false), redrawIcon(true) loads
// "syncing_bw.png".
void SysTray::redrawIcon(bool use_bw_style) {
  m_redraws.append(use_bw_style);
  setIcon(m_iconCode, use_bw_style);
}

// Puts the file on top and pushes the others down by one, carrying each slot's old content to the
// next. With A, B, C shown, adding C writes C, A, B and stops at the slot that held C, so the file
// is not listed twice. When the path is new and all five slots are full, the content carried out
// of the last one is dropped. A file that is gone gets a prefix and a disabled entry.
void SysTray::addRecentFile(const QString& text, const QString& path, bool exists) {
  QString carry_text = exists ? text : uiString(kTextFailDeleted) + text;
  QString carry_path = path;
  bool carry_enabled = exists;
  bool carry_file = true;
  for (TrayFileAction* a : m_recentActions) {
    // All four old values must be read before the slot is overwritten, as they become the next
    // slot's content.
    const QString old_text = a->iconText();
    const QString old_path = a->path();
    const bool old_enabled = a->isEnabled();
    const bool old_file = ShowsFile(a);
    a->setIconText(carry_text);
    a->setPath(carry_path);
    a->setEnabled(carry_enabled);
    a->setData(carry_file);
    // The file's older entry is overwritten; the entries below it stay.
    if (old_path == path) break;
    carry_text = old_text;
    carry_path = old_path;
    carry_enabled = old_enabled;
    carry_file = old_file;
  }
}

// The paths stay in the entries. That has no effect on the user, as a disabled entry cannot be
// triggered; a later addRecentFile with a kept path merely ends its walk at that slot.
void SysTray::clearRecentFiles() {
  for (TrayFileAction* a : m_recentActions) {
    a->setIconText(QString::fromLatin1(kNoneText));
    a->setEnabled(false);
    a->setData(false);
  }
  ++m_recentClears;
}

// Goes by the data flag and not by the enabled state, because a deleted file is disabled too and
// still belongs in the list.
QList<SysTray::RecentFile> SysTray::recentFiles() const {
  QList<RecentFile> out;
  for (const TrayFileAction* a : m_recentActions)
    if (ShowsFile(a)) out << RecentFile{a->iconText(), a->path(), a->isEnabled()};
  return out;
}

void SysTray::clearFileProgress() {
  for (TrayFileAction* a : m_progressActions) a->setVisible(false);
  m_progress.clear();
  ++m_progressClears;
}

// Entry i shows transfer i. A list longer than ten is kept whole in m_progress, but only its first
// ten are shown. The entries get no path, so choosing one opens nothing.
void SysTray::updateFileProgress(const QList<process_file_t>& list) {
  m_progress = list;
  for (int i = 0; i < kProgressEntries; ++i) {
    TrayFileAction* a = m_progressActions[i];
    // The loop runs over all ten entries so that leftovers vanish: when four transfers shrink to
    // two, entries 2 and 3 are hidden here.
    if (i >= list.size()) {
      a->setVisible(false);
      continue;
    }
    const process_file_t& p = list[i];
    // Without a "/" lastIndexOf gives -1, and mid(0) takes the whole path.
    const QString name = shortName(p.path.mid(p.path.lastIndexOf('/') + 1));
    QString text;
    // The states are compared exactly, case included. A file being prepared has no rate or
    // percentage to show; any state other than "Preparing" and "uploading" gets the download text.
    if (p.state == QLatin1String("Preparing"))
      text = name + " (" + uiString(kTextProcessing) + ")";
    else
      text = name + " (" + uiString(p.state == QLatin1String("uploading") ? kTextUploading : kTextDownloading) +
             ", " + p.bit_rate + "MB/s" + ", " + p.progress + "%)";
    a->setIconText(text);
    a->setVisible(true);
  }
}

void SysTray::refreshSyncFolderMenu() {
  ++m_folderRefreshes;
  std::list<SessionInfo> sessions;
  if (SystemDB::getUsedSession(sessions) != 0) TLOG(ERR, kLog, "refreshSyncFolderMenu: the sessions cannot be read\n");
  // The entries have no parent, so clearing the menu would not free them. The list must be emptied
  // as well, or the next refresh or the destructor would delete them again.
  qDeleteAll(m_folderActions);
  m_folderActions.clear();
  m_folderMenu->clear();
  for (const SessionInfo& s : sessions) {
    const QString folder = FromUstring(s.sync_folder);
    auto* a = new TrayFileAction(folder, folderLabel(folder), nullptr);
    m_folderActions << a;
    m_folderMenu->addAction(a);
  }
}

// A double click opens the settings only once the service has started; a single click opens the
// menu at the cursor. The right click needs no branch, as setContextMenu already covers it.
void SysTray::iconActivated(QSystemTrayIcon::ActivationReason reason) {
  if (reason == QSystemTrayIcon::DoubleClick) {
    if (m_owner != nullptr && m_owner->isServiceStarted()) emit sigLaunchPreference();
  } else if (reason == QSystemTrayIcon::Trigger) {
    m_menu->popup(QCursor::pos());
    // On Windows a popup opened from the tray may stay open when the user clicks elsewhere unless
    // its window is active.
    m_menu->activateWindow();
  }
}

void SysTray::setMenuEnabled(bool enabled) {
  // menuBlocked() reads the enabled state of this menu alone, so it has to follow every block and
  // unblock.
  m_menu->setEnabled(enabled);
  m_newShareAction->setEnabled(enabled);
  m_folderMenu->setEnabled(enabled);
  m_recentMenu->setEnabled(enabled);
  m_pauseAction->setEnabled(enabled);
  m_resumeAction->setEnabled(enabled);
  m_aboutAction->setEnabled(enabled);
  m_helpAction->setEnabled(enabled);
  m_exitAction->setEnabled(enabled);
  m_settingsAction->setEnabled(enabled);
}

void SysTray::blockSystemTrayMenu() {
  ++m_blockCount;
  setMenuEnabled(false);
}

// Blocks do not nest: after two blocks, one unblock enables the menu. The counters only record the
// calls.
void SysTray::unblockSystemTrayMenu() {
  ++m_unblockCount;
  setMenuEnabled(true);
}

bool SysTray::menuBlocked() const { return !m_menu->isEnabled(); }

// Modes 0, 4 and 5 hide the entry again, while modes 1 to 3 keep what was set here.
void SysTray::setNewShareActionVisible(bool visible) {
  m_newShare.append(visible);
  m_newShareAction->setVisible(visible);
}

void SysTray::showMessage(const QString& title, const QString& message, QSystemTrayIcon::MessageIcon icon, int ms) {
  m_balloons.append(Balloon{title, message, icon, ms});
  // Unqualified, this call would find SysTray::showMessage again and recurse without end.
  QSystemTrayIcon::showMessage(title, message, icon, ms);
}
