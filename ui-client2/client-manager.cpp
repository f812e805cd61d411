/*
 * Creates the client's long-lived parts, connects their signals in one numbered table and drives
 * their start and stop. A request from the control center comes in as a signal, blocks the UI and
 * goes on to the daemon manager, whose answer comes back to a slot that lifts the block. The tray
 * is shared, so the methods that set its state or recent files do so under one mutex. startService
 * expects the table to be in place already, and the stop sequence serves both quitting and the
 * return to the first-run wizard.
 */
#include "client-manager.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QMutexLocker>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <list>
#include <utility>

#include "about-window.h"
#include "auto-update-checker.h"
#include "control-center-dialog.h"
#include "daemon-manager.h"
#include "general-setting.h"
#include "help-window.h"
#include "history-db.h"
#include "icon-updater.h"
#include "jx-manager.h"
#include "kvel-msgbox.h"
#include "log.h"
#include "logger.h"
#include "message-handler.h"
#include "nas-request.h"
#include "proxy_log.h"
#include "shell-functions.h"
#include "sys-tray.h"
#include "system-setting.h"
#include "ui-global-status.h"
#include "ui-string-table.h"
#include "ui-tray-notify.h"
#include "version-browse.h"
#include "version-download-manager.h"
#include "win32.h"
#include "windows-event-filter.h"
#include "wizard.h"

namespace {

const char kLog[] = "ui_mgr_debug";

constexpr int kClientProtocolVersion = 70;
// Only what the message handler is built with. The port told to the daemon manager is asked from
// the handler after it has begun to listen, so do not use this constant in its place.
constexpr int kListenerBasePort = 1024;
constexpr int kIconRefreshMs = 10000;
constexpr int kBalloonMs = 5000;
constexpr int kRecentFiles = 5;
constexpr int kTrayModeIdle = 0;
constexpr int kIconNormal = 6;

// Keys of the UI string table.
constexpr int kTextSharing = 22;
constexpr int kTextCannotShareLink = 69;
constexpr int kTextNoRelayHost = 94;
constexpr int kTextAppName = 13;
constexpr int kTextError = 117;
constexpr int kTextShareCopied = 179;
constexpr int kTextStartup = 275;
constexpr int kTextRunning = 283;

// Set by the first slotTerminate and cleared by resetToFirstRun. It is atomic so that
// isTerminating can be read from a thread other than the one that shuts down.
std::atomic<bool> g_terminating{false};
// Empty unless setErrorBoxForTest fills it; when filled, it takes the place of the message box, so
// a test need not close a window.
std::function<void(const QString&, const QString&)> g_error_box;
// Empty unless setListenForTest fills it. Its result is judged like that of the real listen():
// below zero means failure. The port is still read from the handler itself.
std::function<int(MessageHandler*)> g_listen;

QString FromUstring(const ustring& s) {
  return QString::fromUtf8(s.c_str_utf8(), static_cast<int>(s.size()));
}

// Gives an empty string when the Windows path has no host form, so callers must test for that
// before they add anything to the result.
QString HostPath(const QString& windows_path) {
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

// A signal that crosses threads is queued, and Qt copies its arguments by registered type name;
// with an unknown type it drops the call and prints a warning. The names must therefore match the
// spelling in the signatures, and a new argument type of a signal belongs in this list.
void RegisterMetaTypes() {
  qRegisterMetaType<ConnectionInfo>("ConnectionInfo");
  qRegisterMetaType<ConnectionEntry>("ConnectionEntry");
  qRegisterMetaType<ProxyInfo>("ProxyInfo");
  qRegisterMetaType<TunnelInfo>("TunnelInfo");
  qRegisterMetaType<PObject>("PObject");
  qRegisterMetaType<SessionInfo>("SessionInfo");
  qRegisterMetaType<VersionInfo>("VersionInfo");
  qRegisterMetaType<QVector<SessionInfo>>("QVector<SessionInfo>");
  qRegisterMetaType<std::list<ustring>>("std::list<ustring>");
  qRegisterMetaType<ustring>("ustring");
  qRegisterMetaType<QList<SysTray::process_file_t>>("QList<SysTray::process_file_t>");
  qRegisterMetaType<std::list<uint64_t>>("std::list<uint64_t>");
  // Registers the same type under a second name, so a signature spelled with uint64_t resolves as
  // well as one spelled with qulonglong.
  qRegisterMetaType<qulonglong>("uint64_t");
  qRegisterMetaType<PathInfo>("PathInfo");
  qRegisterMetaType<VersionData>("VersionData");
  qRegisterMetaType<QList<DownloadTaskData>>("QList<DownloadTaskData>");
}

// A connection of the table that Qt refused is a wiring fault: it is logged, never silent.
void Wire(bool made, int row) {
  // The row number serves the log alone. Start-up goes on after a failed row, so just the path of
  // that one signal is dead; keep the numbers unique, or the log points to the wrong row.
  if (!made) TLOG(ERR, kLog, "connection %d of the hub could not be made\n", row);
}

}  // namespace

// The application object must exist before this runs, since the native event filter is installed
// through it. The parts are created first and connected afterwards, and no worker is started here:
// that is left to startService.
ClientManager::ClientManager()
    : QObject(nullptr),
      m_wizard(nullptr),
      m_service_started(true),
      m_control_center(nullptr),
      m_icon_refresh_timer(nullptr),
      m_icon_updater(nullptr),
      m_help_window(nullptr),
      m_about_window(nullptr),
      m_daemon_manager(nullptr),
      m_tray_updater(nullptr),
      m_tray(nullptr),
      m_tray_lock(nullptr),
      m_general_setting(nullptr),
      m_version_browse(nullptr),
      m_version_download_manager(nullptr),
      m_message_handler(nullptr),
      m_auto_update_checker(nullptr),
      m_event_filter(nullptr) {
  m_tray_lock = new QMutex;
  KVELProxyInitLogger(LogMSG_c);
  InitProtocolVersion(kClientProtocolVersion);
  RegisterMetaTypes();

  m_icon_refresh_timer = new QTimer(this);
  m_icon_updater = new CIconUpdater;
  m_wizard = nullptr;
  m_control_center = nullptr;
  m_general_setting = nullptr;
  m_help_window = nullptr;
  m_about_window = nullptr;
  m_service_started = true;

  m_daemon_manager = new DaemonManager(this);
  m_message_handler = new MessageHandler(kListenerBasePort);
  m_version_download_manager = new VersionDownloadManager;
  m_auto_update_checker = new AutoUpdateChecker;
  m_tray = new SysTray(this);
  m_tray_updater = new UITrayNotify(this);
  m_control_center = new ControlCenterDialog;

  MessageHandler* mh = m_message_handler;
  VersionDownloadManager* vdm = m_version_download_manager;
  DaemonManager* dm = m_daemon_manager;
  ControlCenterDialog* cc = m_control_center;
  SysTray* tray = m_tray;
  QCoreApplication* app = QCoreApplication::instance();

  // The daemon manager's slots are private: those rows are connected by signature.
  Wire(connect(mh, &MessageHandler::sigCommandDownloadManager_StartToDownloadManager, vdm,
               &VersionDownloadManager::slotHandleCommand), 1);
  Wire(connect(this, &ClientManager::sigAbortAllDownload_StartToDownloadManager, vdm,
               &VersionDownloadManager::slotAbortAll), 2);
  // A connection by signature is matched as text at run time. A renamed slot or a changed
  // parameter type still compiles, and the log line of Wire is then the only sign of it.
  Wire(connect(mh, SIGNAL(sigHandleDaemonNotify_StartToDaemonManager(PObject)), dm,
               SLOT(slotHandleDaemonNotify_StartFromMessageHandler(PObject))), 3);
  Wire(connect(mh, SIGNAL(sigSetDaemonPort_StartToDaemonManager(int)), dm,
               SLOT(slotInitialize_StartFromMessageHandler(int))), 4);

  // Created before rows 8 to 10, which need it as an endpoint: the download manager has it show
  // versions, it sends the chosen one back, and the manager can answer that its tasks are all
  // busy.
  m_version_browse = new VersionBrowse(nullptr);
  VersionBrowse* vb = m_version_browse;

  Wire(connect(vdm, &VersionDownloadManager::sigShareLinkDone, this,
               &ClientManager::slotShareLink_FinishFromDownloadManager), 5);
  Wire(connect(vdm, &VersionDownloadManager::sigShareLinkFail, this,
               &ClientManager::slotShareLinkFail_StartFromDownloadManager), 6);
  Wire(connect(vdm, &VersionDownloadManager::sigShareLinkNoHost, this,
               &ClientManager::slotShareLinkNoHost_StartFromDownloadManager), 7);
  Wire(connect(vdm, &VersionDownloadManager::sigLaunchVersionBrowse, vb, &VersionBrowse::slotShowVersion), 8);
  Wire(connect(vb, &VersionBrowse::sigDownloadVersion, vdm, &VersionDownloadManager::slotHandlVersionDownload), 9);
  Wire(connect(vdm, &VersionDownloadManager::sigAllDownloadTaskBusy, vb,
               &VersionBrowse::slotHandleAllDownloadTaskBusy), 10);
  Wire(connect(vdm, &VersionDownloadManager::sigRefreshDownloadTable, cc,
               &ControlCenterDialog::sigRefreshDownloadTable_StartToDownloadPage), 11);
  Wire(connect(cc, &ControlCenterDialog::sigAbortDownload_StartToClientManager, vdm,
               &VersionDownloadManager::slotAbortDownload_StartFromControlCenter), 12);
  Wire(connect(cc, &ControlCenterDialog::sigDeleteDownloadHistory_StartToClientManager, vdm,
               &VersionDownloadManager::slotDeleteDownloadHistory_StartFromControlCenter), 13);
  Wire(connect(cc, &ControlCenterDialog::sigUpdateDownloadProgress_StartToClientManager, vdm,
               &VersionDownloadManager::slotUpdateDownloadProgress_StartFromControlCenter), 14);
  Wire(connect(m_tray_updater, &UITrayNotify::sigSetNewShareActionVisible_StartToTray, tray,
               &SysTray::setNewShareActionVisible), 15);
  Wire(connect(m_tray_updater, &UITrayNotify::sigUpdateTrayIcon_StartToTray, tray, &SysTray::redrawIcon), 16);
  // Nothing fires until startService starts the timer; from then on the slot runs every 10000 ms,
  // that is every ten seconds.
  Wire(connect(m_icon_refresh_timer, &QTimer::timeout, m_icon_updater,
               &CIconUpdater::slotUpdateAllPath_StartFromTimer), 17);
  // Any ordinary end of the event loop passes here, including the tray's quit of row 35, so the
  // shutdown has to be written just once, in slotTerminate.
  Wire(connect(app, &QCoreApplication::aboutToQuit, this, &ClientManager::slotTerminate_StartFromMainApp), 18);

  // The application does not take ownership of a native event filter, so the destructor has to
  // remove and delete it.
  m_event_filter = new WindowsEventFilter;
  app->installNativeEventFilter(m_event_filter);

  // One emit reaches both the control center and the tray, so the request slots need not know who
  // has to be blocked. Keep the block and unblock rows in pairs: a receiver that is in one set
  // only would stay blocked or never be blocked.
  Wire(connect(this, &ClientManager::sigBlockUI_StartToControlCenterAndTray, cc,
               &ControlCenterDialog::slotBlockControlCenterUI), 19);
  Wire(connect(this, &ClientManager::sigBlockUI_StartToControlCenterAndTray, tray, &SysTray::blockSystemTrayMenu), 20);
  Wire(connect(this, &ClientManager::sigUnblockUI_StartToControlCenterAndTray, cc,
               &ControlCenterDialog::unblockControlCenterUI), 21);
  Wire(connect(this, &ClientManager::sigUnblockUI_StartToControlCenterAndTray, tray,
               &SysTray::unblockSystemTrayMenu), 22);
  // This pair touches the tray menu alone. It is used around the wizard, whose application-modal
  // window already holds back the other windows.
  Wire(connect(this, &ClientManager::sigBlockSystemTrayMenu_StartToTray, tray, &SysTray::blockSystemTrayMenu), 23);
  Wire(connect(this, &ClientManager::sigUnblockSystemTrayMenu_StartToTray, tray, &SysTray::unblockSystemTrayMenu), 24);
  Wire(connect(this, SIGNAL(sigStartService_StartToDaemonManager(bool,int)), dm,
               SLOT(slotStartService_StartFromClientManager(bool,int))), 25);
  Wire(connect(this, &ClientManager::sigQuitDaemon_StartToDaemonManager, dm, &DaemonManager::quitDaemon), 26);
  Wire(connect(this, SIGNAL(sigLinkJX_StartToDaemonManager(ConnectionEntry,QVector<SessionInfo>)), dm,
               SLOT(slotLinkJX_StartFromClientManager(ConnectionEntry,QVector<SessionInfo>))), 27);
  Wire(connect(this, SIGNAL(sigRelinkJX_StartToDaemonManager(ConnectionEntry)), dm,
               SLOT(slotRelinkJX_StartFromClientManager(ConnectionEntry))), 28);
  Wire(connect(this, &ClientManager::sigRelinkJX_FinishToControlCenter, cc,
               &ControlCenterDialog::slotUpdateConnectionInfo_StartFromClientManager), 29);
  Wire(connect(this, SIGNAL(sigCancelShareMonitor_StartToDaemonManager(qulonglong)), dm,
               SLOT(slotCancelShareMonitor_StartFromClientManager(qulonglong))), 30);
  Wire(connect(this, &ClientManager::sigRefreshSystrayFolderMenu_StartToTray, tray, &SysTray::refreshSyncFolderMenu), 31);
  Wire(connect(this, &ClientManager::sigPackageUpdate_StartToAutoUpdateChecker, m_auto_update_checker,
               &AutoUpdateChecker::slotPackageUpdate_StartFromClientManager), 32);
  // Pause and resume from the tray go straight to the daemon manager and pass no slot of this
  // class, so the block and unblock of the request slots below do not take part in them.
  Wire(connect(tray, SIGNAL(sigPause()), dm, SLOT(slotPause_StartFromTray())), 33);
  Wire(connect(tray, SIGNAL(sigResume()), dm, SLOT(slotResume_StartFromTray())), 34);
  Wire(connect(tray, &SysTray::sigQuit, app, &QCoreApplication::quit), 35);
  Wire(connect(tray, &SysTray::sigBlockUI, cc, &ControlCenterDialog::slotBlockControlCenterUI), 36);
  Wire(connect(dm, &DaemonManager::sigRefreshSyncFolderMenu_StartToTray, tray, &SysTray::refreshSyncFolderMenu), 37);
  // With this row and the next the daemon manager can lift a block on its own, also where no
  // Finish slot of this class answers, as after sigStartService.
  Wire(connect(dm, &DaemonManager::sigUnblockUI_StartToControlCenterAndTray, cc,
               &ControlCenterDialog::unblockControlCenterUI), 38);
  Wire(connect(dm, &DaemonManager::sigUnblockUI_StartToControlCenterAndTray, tray,
               &SysTray::unblockSystemTrayMenu), 39);
  Wire(connect(dm, &DaemonManager::sigDaemonCrash_StartToClientManager, this,
               &ClientManager::slotShowErrorDialog_StartFromDaemonManager), 40);
  Wire(connect(dm, &DaemonManager::sigUnlinkConnection_FinishToClientManager, this,
               &ClientManager::slotUnlinkConnection_FinishFromDaemonManager), 41);
  Wire(connect(dm, &DaemonManager::sigReturnSvrFolderList_StartToControlCenter, cc,
               &ControlCenterDialog::sigReturnSvrFolderList), 42);
  Wire(connect(dm, &DaemonManager::sigAddJX_StartToControlCenter, cc, &ControlCenterDialog::sigAddJX_StartToSyncTaskPage), 43);
  Wire(connect(dm, &DaemonManager::sigDeleteJX_StartToControlCenter, cc,
               &ControlCenterDialog::sigDeleteJX_StartToSyncTaskPage), 44);
  Wire(connect(dm, &DaemonManager::sigAddSession_StartToControlCenter, cc,
               &ControlCenterDialog::sigAddSession_StartToJXWidget), 45);
  Wire(connect(dm, &DaemonManager::sigDeleteSession_StartToControlCenter, cc,
               &ControlCenterDialog::sigDeleteSession_StartToJXWidget), 46);
  Wire(connect(dm, &DaemonManager::sigUpdateSessionStatus_StartToControlCenter, cc,
               &ControlCenterDialog::slotUpdateSessionStatus_StartFromDaemonManager), 47);
  // Rows 48 to 53 carry the answers to pause, resume, link and relink. Each of their slots
  // unblocks the UI, so a lost row would leave its request without that answer.
  Wire(connect(dm, &DaemonManager::sigPauseConnection_FinishToClientManager, this,
               &ClientManager::slotPauseConnection_FinishFromDaemonManager), 48);
  Wire(connect(dm, &DaemonManager::sigResumeConnection_FinishToClientManager, this,
               &ClientManager::slotResumeConnection_FinishFromDaemonManager), 49);
  Wire(connect(dm, &DaemonManager::sigPauseSession_FinishToClientManager, this,
               &ClientManager::slotPauseSession_FinishFromDaemonManager), 50);
  Wire(connect(dm, &DaemonManager::sigResumeSession_FinishToClientManager, this,
               &ClientManager::slotResumeSession_FinishFromDaemonManager), 51);
  Wire(connect(dm, &DaemonManager::sigLinkJX_FinishToClientManager, this,
               &ClientManager::slotLinkJX_FinishFromDaemonManager), 52);
  Wire(connect(dm, &DaemonManager::sigRelinkJX_FinishToClientManager, this,
               &ClientManager::slotRelinkJX_FinishFromDaemonManager), 53);
  Wire(connect(dm, &DaemonManager::sigPackageVersionCheck_StartToClientManager, this,
               &ClientManager::slotPackageVersionCheck_StartFromDaemonManager), 54);
  Wire(connect(cc, &ControlCenterDialog::sigLaunchLinkNewJXWizard, this,
               &ClientManager::slotLaunchNewLinkJX_StartFromControlCenter), 55);
  Wire(connect(cc, &ControlCenterDialog::sigLaunchLinkNewSessionWizard, this,
               &ClientManager::slotLaunchNewSession_StartFromControlCenter), 56);
  Wire(connect(cc, &ControlCenterDialog::sigLaunchRelinkConnection_StartToClientManager, this,
               &ClientManager::slotLaunchRelinkJX_StartFromControlCenter), 57);
  // The request takes two steps, control center to hub and hub to daemon manager, so that the slot
  // in between can block the UI first. The same holds for the resume, pause and unlink rows that
  // follow.
  Wire(connect(cc, &ControlCenterDialog::sigPauseConnection_StartToClientManager, this,
               &ClientManager::slotPauseConnection_StartFromControlCenter), 58);
  Wire(connect(this, SIGNAL(sigPauseConnection_StartToDaemonManager(qulonglong)), dm,
               SLOT(slotPauseConnection_StartFromClientManager(qulonglong))), 59);
  Wire(connect(cc, &ControlCenterDialog::sigPauseSession_StartToClientManager, this,
               &ClientManager::slotPauseSession_StartFromControlCenter), 60);
  Wire(connect(this, SIGNAL(sigPauseSession_StartToDaemonManager(qulonglong)), dm,
               SLOT(slotPauseSession_StartFromClientManager(qulonglong))), 61);
  Wire(connect(cc, &ControlCenterDialog::sigResumeConnection_StartToClientManager, this,
               &ClientManager::slotResumeConnection_StartFromControlCenter), 62);
  Wire(connect(this, SIGNAL(sigResumeConnection_StartToDaemonManager(qulonglong)), dm,
               SLOT(slotResumeConnection_StartFromClientManager(qulonglong))), 63);
  Wire(connect(cc, &ControlCenterDialog::sigResumeSession_StartToClientManager, this,
               &ClientManager::slotResumeSession_StartFromControlCenter), 64);
  Wire(connect(this, SIGNAL(sigResumeSession_StartToDaemonManager(qulonglong)), dm,
               SLOT(slotResumeSession_StartFromClientManager(qulonglong))), 65);
  Wire(connect(cc, &ControlCenterDialog::sigUnlinkConnection_StartToClientManager, this,
               &ClientManager::slotUnlinkConnection_StartFromControlCenter), 66);
  Wire(connect(this, SIGNAL(sigUnlinkConnection_StartToDaemonManager(qulonglong)), dm,
               SLOT(slotUnlinkConnection_StartFromClientManager(qulonglong))), 67);
  Wire(connect(this, SIGNAL(sigSetSession_StartToDaemonManager(QVector<SessionInfo>,QVector<SessionInfo>)), dm,
               SLOT(slotSetSessions_StartFromControlCenter(QVector<SessionInfo>,QVector<SessionInfo>))), 68);
  // Changes made in the control center enter the same slot as row 68 but do not pass through this
  // class, so no block or unblock is added on the way.
  Wire(connect(cc, SIGNAL(sigSetSession_StartToDaemonManager(QVector<SessionInfo>,QVector<SessionInfo>)), dm,
               SLOT(slotSetSessions_StartFromControlCenter(QVector<SessionInfo>,QVector<SessionInfo>))), 69);
  Wire(connect(cc, SIGNAL(sigRemoveSessionEnv_StartToDaemonManager(qulonglong)), dm,
               SLOT(slotRemoveSessionEnv_StartFromControlCenter(qulonglong))), 70);
  Wire(connect(cc, SIGNAL(sigIssueConnectionSettingChange_StartToDaemonManager()), dm,
               SLOT(slotWakeupAllAutoConnMonitor_StartFromGeneralSetting())), 71);
  Wire(connect(cc, SIGNAL(sigGetSvrFolderList(qulonglong,ustring)), dm,
               SLOT(slotGetServerFolderList_StartFromControlCenter(qulonglong,ustring))), 72);
  Wire(connect(cc, &ControlCenterDialog::sigBlockSystemTrayMenu_StartToTray, tray, &SysTray::blockSystemTrayMenu), 73);
  Wire(connect(cc, &ControlCenterDialog::sigUnblockSystemTrayMenu_StartToTray, tray,
               &SysTray::unblockSystemTrayMenu), 74);
  Wire(connect(cc, SIGNAL(sigReloadSession_StartToDaemonManager(qulonglong)), dm,
               SLOT(slotReloadSession_StartFromControlCenter(qulonglong))), 75);

  // The singleton is not owned here and the destructor leaves it alone. Qt drops these rows by
  // itself when the daemon manager, their receiver, is deleted.
  JXManager* jxm = JXManager::getInstance();
  Wire(connect(jxm, SIGNAL(sigListShareDone_StartToDaemonManager()), dm,
               SLOT(slotListShareDone_StartFromJXManager())), 76);
  Wire(connect(jxm, SIGNAL(sigReportAutoConnResult_StartToDaemonManager(qulonglong,int)), dm,
               SLOT(slotHandleAutoConnResult_StartFromJXManager(qulonglong,int))), 77);
  Wire(connect(jxm, SIGNAL(sigRemoveSessions_StartToDaemonManager(std::list<uint64_t>)), dm,
               SLOT(slotRemoveSessionEnv_StartFromJXManager(std::list<uint64_t>))), 78);
  Wire(connect(jxm, SIGNAL(sigPermChangeSessions_StartToDaemonManager(QVector<SessionInfo>)), dm,
               SLOT(slotSessionPermChanged_StartFromJXManager(QVector<SessionInfo>))), 79);
  Wire(connect(jxm, SIGNAL(sigResumeSessionForMounted_StartToDaemonManager(qulonglong)), dm,
               SLOT(slotResumeSessionForMounted_StartFromJXManager(qulonglong))), 80);
}

// Frees the parts but calls none of their stop methods; those are called earlier, by the shutdown
// on aboutToQuit. Windows that were never opened are still null, which delete accepts. The tray
// goes before the mutex that guards it.
ClientManager::~ClientManager() {
  delete m_general_setting;
  delete m_wizard;
  delete m_tray_updater;
  delete m_daemon_manager;
  delete m_tray;
  delete m_auto_update_checker;
  delete m_message_handler;
  // The timer is also a child of this object. Deleting it here takes it off the list of children,
  // so QObject's destructor does not free it again.
  delete m_icon_refresh_timer;
  delete m_icon_updater;
  delete m_version_browse;
  delete m_control_center;
  delete m_help_window;
  delete m_about_window;
  delete m_tray_lock;
  if (m_event_filter != nullptr) {
    // The application may be gone by now, and then there is no list to leave. While it lives, the
    // filter has to be taken out before it is freed, or the next native event would be passed to a
    // dead object.
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(m_event_filter);
    delete m_event_filter;
  }
  delete m_version_download_manager;
}

bool ClientManager::isTerminating() { return g_terminating; }

void ClientManager::setErrorBoxForTest(std::function<void(const QString&, const QString&)> box) {
  g_error_box = std::move(box);
}

void ClientManager::setListenForTest(std::function<int(MessageHandler*)> listen) {
  g_listen = std::move(listen);
}

// --- the tray ------------------------------------------------------------------------------

void ClientManager::setTray(int tray_mode, int icon, const QString& statement, const QString& title,
                            bool show_msg) {
  // Held over all the calls below, so two threads that set the tray at once cannot leave the mode
  // of one with the icon of the other.
  QMutexLocker lock(m_tray_lock);
  QString balloon_title = title;
  QString status_line;
  if (!title.isEmpty()) {
    // Title "A" and statement "B" give the status line "A: B". With an empty title the line is
    // just "B", and the balloon takes the application name as its heading.
    status_line = title + ": " + statement;
  } else {
    status_line = statement;
    balloon_title = uiString(kTextAppName);
  }
  m_tray->setStatement(status_line);
  m_tray->setTrayMode(tray_mode);
  m_tray->setIcon(icon, getGeneralOptionsSetting().use_bw_icon);
  // Built from the bare statement, so the title appears in the status line and the balloon but not
  // in the tool tip.
  m_tray->setToolTip(uiString(kTextAppName) + "\n" + statement);
  // Calls the tray directly because showTrayMessage would lock m_tray_lock a second time, and this
  // mutex is not recursive: the thread would wait for itself. The desktop notification option is
  // therefore not asked here; show_msg alone decides.
  if (show_msg) m_tray->showMessage(balloon_title, statement, QSystemTrayIcon::Information, kBalloonMs);
}

void ClientManager::showTrayMessage(const QString& title, const QString& message, int ms) {
  // Asked on each call, so a changed option counts from the next message on. When notifications
  // are off, the call returns without waiting for the lock.
  if (!getGeneralOptionsSetting().enable_desktop_notification) return;
  QMutexLocker lock(m_tray_lock);
  m_tray->showMessage(title, message, QSystemTrayIcon::Information, ms);
}

void ClientManager::addTrayRecentFile(const ustring& short_path, const QString& full_path, bool exist) {
  QMutexLocker lock(m_tray_lock);
  m_tray->addRecentFile(FromUstring(short_path), full_path, exist);
}

void ClientManager::loadRecentFiles() {
  std::list<HistoryFileEntry> entries;
  // A failed read is no reason to stop the start: the tray just keeps the recent files it has.
  if (HistoryDB::dumpFileEntry(entries, kRecentFiles, false) != 0) return;
  // Newest first in the list: added from the back, the newest ends on top.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    addTrayRecentFile(it->name, FromUstring(it->path), it->action == 1);
}

void ClientManager::hideTrayIcon() { m_tray->hide(); }

void ClientManager::pushIconRefreshPath(const QString& path, const QString& sync_folder) {
  m_icon_updater->pushPath(path, sync_folder);
}

void ClientManager::slotAddTrayRecentFile_StartFromTrayUpdater(ustring short_path, QString full_path,
                                                               bool exist) {
  addTrayRecentFile(short_path, full_path, exist);
}

// Takes the lock itself, since unlike its neighbours it has no plain method to forward to.
void ClientManager::slotUpdateFileProgress_StartFromTrayUpdater(QList<SysTray::process_file_t> list) {
  QMutexLocker lock(m_tray_lock);
  m_tray->updateFileProgress(list);
}

void ClientManager::slotSetTray_StartFromTrayUpdater(int TrayMode, int icon, QString statement,
                                                     QString title, bool showMsg) {
  setTray(TrayMode, icon, statement, title, showMsg);
}

void ClientManager::slotShowTrayMessage_StartFromTrayUpdater(QString title, QString message,
                                                             int millisecondsTimeoutHint) {
  showTrayMessage(title, message, millisecondsTimeoutHint);
}

// --- start ---------------------------------------------------------------------------------

void ClientManager::startService(bool by_wizard) {
  // Comes before the tray updater starts, so files reported later are placed above those read from
  // the history.
  loadRecentFiles();
  // The shortcut is brought in line with the option at every start, in both directions, so one
  // left over from an earlier setting is removed.
  if (getGeneralOptionsSetting().enable_startup)
    createStartupShortcut();
  else
    removeStartupShortcut();
  UIGlobalStatus::getInstance()->setStatus(0);

  // Failure here is logged and the start goes on. Only a failed listener, further down, keeps the
  // service from being started.
  if (m_tray_updater->start() != 0) TLOG(ERR, kLog, "the tray updater's thread could not be started\n");
  m_icon_updater->start();
  m_daemon_manager->start();
  m_auto_update_checker->start();
  m_version_download_manager->start();
  // Must come before sigStartService, which hands on the port that the handler has after
  // listening. Zero counts as success; only a negative result is a failure.
  const int listened = g_listen ? g_listen(m_message_handler) : m_message_handler->listen();
  if (listened < 0) TLOG(ERR, kLog, "the local listener could not be started (%d)\n", listened);

  m_icon_refresh_timer->start(kIconRefreshMs);
  m_tray->refreshSyncFolderMenu();
  showTrayMessage(uiString(kTextStartup), uiString(kTextRunning), kBalloonMs);
  refreshExplorerWindows();

  if (listened < 0) {
    // Without a listener dravik could never report its port: it is not started, and the
    // tray menu stays usable so that the user can quit.
    slotShowErrorDialog_StartFromDaemonManager();
    return;
  }
  // Blocks the UI before the start is requested. No Finish slot of this class answers a start, so
  // the block lasts until an unblock signal arrives, such as the daemon manager's own in rows 38
  // and 39.
  emit sigBlockUI_StartToControlCenterAndTray();
  emit sigStartService_StartToDaemonManager(by_wizard, m_message_handler->port());
}

// --- the wizard ----------------------------------------------------------------------------

void ClientManager::launchWizard(int mode, uint64_t conn_id) {
  // At most one wizard exists, and deleting the old one also ends its connections. Mode 0 is the
  // first run, 1 links a new connection, 2 adds sessions to the connection conn_id and 3 relinks
  // it; modes 0 and 1 ignore conn_id.
  delete m_wizard;
  m_wizard = new Wizard(mode, this);

  if (mode == 0) {
    // Tells stopAll that there is no service to end: a quit during the first-run wizard then sends
    // no quit signal to the daemon manager.
    m_service_started = false;
    setTray(kTrayModeIdle, kIconNormal, QString(), QString(), false);
  } else if (mode == 1) {
    connect(m_wizard, &Wizard::sigLinkJX_StartToClientManager, this, &ClientManager::slotLinkJX_StartFromWizard);
  } else if (mode == 2 || mode == 3) {
    ConnectionInfo info;
    if (SystemDB::getConnectionInfoById(conn_id, info) != 0) {
      TLOG(ERR, kLog, "Failed to get connection info by id %llu\n", static_cast<unsigned long long>(conn_id));
      // The launching slot has already blocked the tray menu. The wizard will not be shown, so no
      // cancel can lift that block, and it has to be lifted here.
      emit sigUnblockSystemTrayMenu_StartToTray();
      return;
    }
    m_wizard->setConnectionInfo(info);
    if (mode == 2)
      connect(m_wizard, &Wizard::sigAddNewSessionDone_StartToClientManager, this,
              &ClientManager::slotAddNewSessionDone_StartFromWizard);
    else
      connect(m_wizard, &Wizard::sigRelinkJX, this, &ClientManager::slotRelinkJX_StartFromWizard);
  }
  if (mode >= 1 && mode <= 3) {
    m_wizard->setWindowModality(Qt::ApplicationModal);
    // Covers cancelling only. When the wizard is completed, the unblocking comes from
    // slotAddNewSessionDone or from the Finish slot of the link or relink.
    connect(m_wizard, &QDialog::rejected, this, &ClientManager::sigUnblockSystemTrayMenu_StartToTray);
  }
  m_wizard->show();
  m_wizard->raise();
}

void ClientManager::slotLaunchNewLinkJX_StartFromControlCenter() {
  emit sigBlockSystemTrayMenu_StartToTray();
  launchWizard(1, 0);
}

void ClientManager::slotLaunchNewSession_StartFromControlCenter(ConnectionEntry conn_entry) {
  // The block has to come first, because launchWizard may lift it at once when the connection
  // cannot be read. In the other order the menu would stay blocked with no wizard on screen.
  emit sigBlockSystemTrayMenu_StartToTray();
  launchWizard(2, conn_entry.connection_info.conn_id);
}

void ClientManager::slotLaunchRelinkJX_StartFromControlCenter(ConnectionEntry conn_entry) {
  emit sigBlockSystemTrayMenu_StartToTray();
  launchWizard(3, conn_entry.connection_info.conn_id);
}

void ClientManager::slotRelinkJX_StartFromWizard(ConnectionEntry conn_entry) {
  // Until now only the tray menu was blocked. From here the control center waits as well, until
  // slotRelinkJX_FinishFromDaemonManager.
  emit sigBlockUI_StartToControlCenterAndTray();
  emit sigRelinkJX_StartToDaemonManager(conn_entry);
}

void ClientManager::slotLinkJX_StartFromWizard(ConnectionEntry conn_entry, QVector<SessionInfo> sess_list) {
  emit sigBlockUI_StartToControlCenterAndTray();
  emit sigLinkJX_StartToDaemonManager(conn_entry, sess_list);
  // Linking also sets off a package update check, by the same signal that
  // slotPackageVersionCheck_StartFromDaemonManager sends.
  emit sigPackageUpdate_StartToAutoUpdateChecker();
}

void ClientManager::slotAddNewSessionDone_StartFromWizard(QVector<SessionInfo> sess_info) {
  // Unblocked at once and not on an answer: this class has no Finish slot for sigSetSession, so
  // waiting for one would leave the UI blocked.
  emit sigUnblockUI_StartToControlCenterAndTray();
  emit sigSetSession_StartToDaemonManager(sess_info, QVector<SessionInfo>());
}

// --- a second instance ---------------------------------------------------------------------

void ClientManager::slotHandleMessage_StartFromMainApp(QString qs) {
  std::list<ConnectionEntry> entries;
  // A failed read and an empty list are kept apart: on failure nothing happens, while an empty
  // list means that nothing is linked yet and leads to the wizard.
  if (SystemDB::getConnectionEntryList(entries) != 0) {
    TLOG(ERR, kLog, "Failed to get all connection entry\n");
    return;
  }
  if (entries.empty()) {
    // With no connection the text of the message does not matter. An existing wizard is brought
    // forward, and without one the message is dropped.
    if (m_wizard != nullptr) {
      m_wizard->showMinimized();
      m_wizard->setWindowState(Qt::WindowActive);
      m_wizard->showNormal();
    }
    return;
  }
  // The whole text is compared, so "tessary" opens the preferences, "tessary --open-folder" opens
  // the folder, and anything else, even the same words with two spaces between them, does nothing.
  if (qs == QLatin1String("tessary"))
    slotShowPreference_StartFromTray();
  else if (qs == QLatin1String("tessary --open-folder"))
    openSyncFolder();
}

void ClientManager::openSyncFolder() {
  // Runs before the option is read, so that the lookup works on freshly loaded settings.
  loadSystemSettings();
  const ustring folder = getGeneralOptionsSetting().open_folder;
  if (folder.empty()) return;
  QString host = HostPath(FromUstring(folder));
  if (host.isEmpty()) return;
  // fromLocalFile takes the path literally, so a "#" or "%" in a folder name is not read as URL
  // syntax.
  QDesktopServices::openUrl(QUrl::fromLocalFile(host + "/"));
}

// --- windows -------------------------------------------------------------------------------

void ClientManager::slotShowHelpPage_StartFromTray() {
  // Made on first use and kept for the next call; the destructor frees it. The about window is
  // handled the same way.
  if (m_help_window == nullptr) m_help_window = new HelpWindow;
  m_help_window->show();
  m_help_window->raise();
}

void ClientManager::slotShowAbout_StartFromTray() {
  if (m_about_window == nullptr) m_about_window = new AboutWindow;
  m_about_window->show();
  m_about_window->raise();
}

void ClientManager::slotShowPreference_StartFromTray() {
  if (m_control_center == nullptr) m_control_center = new ControlCenterDialog;
  m_control_center->adjustSize();
  if (m_control_center->isHidden())
    m_control_center->show();
  else
    m_control_center->raise();
}

void ClientManager::slotShowGeneralPreference_StartFromWizard(bool running_mode) {
  // Rebuilt each time because the running mode is given to the constructor, so an old window would
  // keep the old mode.
  delete m_general_setting;
  m_general_setting = new GeneralSetting(running_mode, true);
  m_general_setting->show();
  m_general_setting->raise();
  // Read after show(), when the layout has settled the size; from then on the user cannot resize
  // the window.
  m_general_setting->setFixedSize(m_general_setting->size());
}

// Reached both from the daemon crash signal of row 40 and directly from startService when the
// listener fails; the text is the same for both.
void ClientManager::slotShowErrorDialog_StartFromDaemonManager() {
  if (g_error_box)
    g_error_box(uiString(kTextAppName), uiString(kTextError));
  else
    showWarningMsgBox(uiString(kTextAppName), uiString(kTextError), nullptr);
}

// --- requests to the daemon manager and its answers ----------------------------------------

void ClientManager::slotUnlinkConnection_StartFromControlCenter(qulonglong connection_id) {
  // Block first, then request. If the daemon manager lives in this thread, the second emit runs
  // its slot directly and the answer may arrive before the emit returns; a block sent after that
  // would have nothing left to lift it. The resume and pause slots below keep the same order.
  emit sigBlockUI_StartToControlCenterAndTray();
  emit sigUnlinkConnection_StartToDaemonManager(connection_id);
}

void ClientManager::slotResumeConnection_StartFromControlCenter(qulonglong connection_id) {
  emit sigBlockUI_StartToControlCenterAndTray();
  emit sigResumeConnection_StartToDaemonManager(connection_id);
}

void ClientManager::slotPauseConnection_StartFromControlCenter(qulonglong connection_id) {
  emit sigBlockUI_StartToControlCenterAndTray();
  emit sigPauseConnection_StartToDaemonManager(connection_id);
}

void ClientManager::slotPauseSession_StartFromControlCenter(qulonglong session_id) {
  emit sigBlockUI_StartToControlCenterAndTray();
  emit sigPauseSession_StartToDaemonManager(session_id);
}

void ClientManager::slotResumeSession_StartFromControlCenter(qulonglong session_id) {
  emit sigBlockUI_StartToControlCenterAndTray();
  emit sigResumeSession_StartToDaemonManager(session_id);
}

void ClientManager::slotPackageVersionCheck_StartFromDaemonManager() {
  emit sigPackageUpdate_StartToAutoUpdateChecker();
}

void ClientManager::slotUnlinkConnection_FinishFromDaemonManager(bool is_all_unlink) {
  // With the last connection gone there is nothing to refresh. The client goes back to its
  // first-run state, and resetToFirstRun lifts the block on the tray menu at its end.
  if (is_all_unlink) {
    resetToFirstRun();
    return;
  }
  emit sigReloadJXList_StartToControlCenter();
  emit sigRefreshSystrayFolderMenu_StartToTray();
  // Comes after the refresh signals, so the folder menu has been told to refresh before the user
  // can open it again.
  emit sigUnblockUI_StartToControlCenterAndTray();
  refreshExplorerWindows();
}

void ClientManager::slotLinkJX_FinishFromDaemonManager(ConnectionEntry entry) {
  emit sigLinkJXDone_StartToControlCenter(entry);
  emit sigRefreshSystrayFolderMenu_StartToTray();
  emit sigUnblockUI_StartToControlCenterAndTray();
}

void ClientManager::slotRelinkJX_FinishFromDaemonManager(ConnectionEntry entry) {
  // The control center gets the new entry before it is unblocked, so it does not offer the old one
  // in between.
  emit sigRelinkJX_FinishToControlCenter(entry);
  emit sigUnblockUI_StartToControlCenterAndTray();
}

// The id is not needed, because the block covers the whole UI and not a single connection. The
// three slots below ignore theirs for the same reason.
void ClientManager::slotPauseConnection_FinishFromDaemonManager(qulonglong) {
  emit sigUnblockUI_StartToControlCenterAndTray();
}

void ClientManager::slotResumeConnection_FinishFromDaemonManager(qulonglong) {
  emit sigUnblockUI_StartToControlCenterAndTray();
}

void ClientManager::slotPauseSession_FinishFromDaemonManager(qulonglong) {
  emit sigUnblockUI_StartToControlCenterAndTray();
}

void ClientManager::slotResumeSession_FinishFromDaemonManager(qulonglong) {
  emit sigUnblockUI_StartToControlCenterAndTray();
}

// --- share links ---------------------------------------------------------------------------

void ClientManager::slotShareLink_FinishFromDownloadManager(QString path, QString share_link) {
  // The clipboard is filled before the balloon announces it. This message and the two failure
  // messages go to the tray directly, so the desktop notification option, which showTrayMessage
  // obeys, does not silence them.
  QGuiApplication::clipboard()->setText(share_link);
  m_tray->showMessage(uiString(kTextSharing).arg(path), uiString(kTextShareCopied).arg(path),
                      QSystemTrayIcon::Information, kBalloonMs);
}

void ClientManager::slotShareLinkFail_StartFromDownloadManager(QString base_name) {
  // Only the heading names the file; the body is fixed text. The clipboard keeps what it held,
  // since there is no link to offer.
  m_tray->showMessage(uiString(kTextSharing).arg(base_name), uiString(kTextCannotShareLink),
                      QSystemTrayIcon::Warning, kBalloonMs);
}

void ClientManager::slotShareLinkNoHost_StartFromDownloadManager(QString base_name) {
  m_tray->showMessage(uiString(kTextSharing).arg(base_name), uiString(kTextNoRelayHost),
                      QSystemTrayIcon::Warning, kBalloonMs);
}

// --- stopping ------------------------------------------------------------------------------

void ClientManager::stopAll() {
  // Sent well before the wait() on the download manager below, so that the wait does not have to
  // last until running downloads have finished by themselves.
  emit sigAbortAllDownload_StartToDownloadManager();
  // The updater stops before its remembered status and file list are cleared; still running, it
  // could fill them again.
  m_tray_updater->stop();
  m_tray_updater->resetLastStatus();
  m_tray_updater->clearRecentFileList();
  m_icon_refresh_timer->stop();
  // The listener goes before the daemon manager is told to quit, so that no new command comes in
  // while the rest is being taken down.
  m_message_handler->stop();
  // Skipped while the first-run wizard has marked the service as not started. The wait() below is
  // called in either case.
  if (m_service_started) emit sigQuitDaemon_StartToDaemonManager();
  m_icon_updater->stop();
  m_version_download_manager->wait();
  m_auto_update_checker->stop();
  m_daemon_manager->wait();
  // Slot calls from other threads sit in the queue as posted events. Left there, they would reach
  // the daemon manager after it has stopped, for instance once resetToFirstRun is back in the
  // event loop. They are removed after the wait, so that those posted during it go too.
  QCoreApplication::removePostedEvents(m_daemon_manager);
}

void ClientManager::closeWindows() {
  m_control_center->close();
  m_version_browse->close();
  // The other two windows exist from the constructor on; this one is null until the wizard has
  // asked for it.
  if (m_general_setting != nullptr) m_general_setting->close();
}

void ClientManager::resetAutoUpgradeError() {
  QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kestrova"),
                     QStringLiteral("Tessary"));
  // Cleared on each way out: by slotTerminate, by postTerminate and by the return to the first
  // run.
  settings.setValue(QStringLiteral("AutoUpgradeErrOccur"), false);
  settings.sync();
}

void ClientManager::slotTerminate_StartFromMainApp() {
  // exchange returns the old value, so of several callers exactly one sees false and goes on, even
  // if they come at the same moment. A separate test and set would let two through.
  if (g_terminating.exchange(true)) {
    TLOG(INFO, kLog, "Another terminate process on going\n");
    return;
  }
  setTray(kTrayModeIdle, kIconNormal, QString(), QString(), false);
  // The stops below may take a while to wait for; with the menu blocked the user cannot start
  // anything new from the tray meanwhile.
  m_tray->blockSystemTrayMenu();
  closeWindows();
  stopAll();
  refreshExplorerWindows();
  // The databases close after stopAll, because a worker may use them until it has ended.
  SystemDB::destroy();
  HistoryDB::destroy();
  resetAutoUpgradeError();
  m_tray->hide();
  TLOG(INFO, kLog, "quit tessary\n");
}

// A shorter way out than stopAll: it neither aborts downloads, stops the listener nor asks the
// daemon manager to quit, but only waits for it, so that end must have been set off before. The
// quit() in the last line raises aboutToQuit, and slotTerminate then runs too unless g_terminating
// is already set.
void ClientManager::postTerminate() {
  TLOG(INFO, kLog, "post terminate\n");
  m_tray_updater->stop();
  m_tray_updater->resetLastStatus();
  m_icon_refresh_timer->stop();
  m_icon_updater->stop();
  m_daemon_manager->wait();
  QCoreApplication::removePostedEvents(m_daemon_manager);
  m_auto_update_checker->stop();
  refreshExplorerWindows();
  SystemDB::destroy();
  HistoryDB::destroy();
  m_tray->hide();
  resetAutoUpgradeError();
  QCoreApplication::quit();
}

void ClientManager::resetToFirstRun() {
  // The parts stop as they do at a quit, but the process lives on, so the databases are emptied of
  // their old state below and not destroyed.
  closeWindows();
  stopAll();
  // Removed whatever the option says; the next startService creates it again if start-up is
  // enabled.
  removeStartupShortcut();
  SystemDB::disableAllSession();
  HistoryDB::clearHistoryDB();
  refreshExplorerWindows();
  {
    // The braces end the lock early. It must be free by the time launchWizard calls setTray, which
    // takes the same mutex and would otherwise wait forever.
    QMutexLocker lock(m_tray_lock);
    m_tray->clearRecentFiles();
  }
  resetAutoUpgradeError();
  {
    QMutexLocker lock(m_tray_lock);
    m_tray->clearFileProgress();
  }
  // Lets a later quit run slotTerminate in full; with the flag still set, it would return at once.
  g_terminating = false;
  resetProxySetting();
  // Has to follow stopAll: mode 0 clears m_service_started, and with that done earlier the daemon
  // manager would not be told to quit.
  launchWizard(0, 0);
  // Closing the wizard as the last window now ends the application. It is set only after
  // closeWindows, so closing the old windows does not fall under it.
  QApplication::setQuitOnLastWindowClosed(true);
  // The unlink request blocked the menu, and a wizard in mode 0 has no connection that would
  // unblock it on cancel.
  emit sigUnblockSystemTrayMenu_StartToTray();
}
