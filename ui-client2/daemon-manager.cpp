#include "daemon-manager.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include "config.h"
#include "daemon-request.h"
#include "daemon-status-monitor.h"
#include "handler-thread.h"
#include "jx-manager.h"
#include "log.h"
#include "shell-functions.h"
#include "ui-global-status.h"
#include "user-root.h"
#include "win32.h"

namespace {

const char kLog[] = "daemon_mgr_debug";

ustring ToUstring(const QString& s) { return ustring(reinterpret_cast<const uchar16_t*>(s.utf16())); }

// A Windows path ("C:/..." or "C:\...") as the host path Qt's file classes and QProcess take.
QString HostPath(const QString& windows_path) {
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

QString Clean(const QString& path) { return QDir::cleanPath(path); }

// A slot whose work comes with a later part of the daemon link.
#define DAEMON_MGR_NOT_BUILT() TLOG(ERR, kLog, "%s: not built yet\n", __func__)

}  // namespace

DaemonManager::DaemonManager(ClientManager* hub)
    : QObject(nullptr),
      m_client_manager(hub),
      m_status_monitor(new DaemonStatusMonitor()),
      m_daemon_process(nullptr),
      m_daemon_port(0),
      m_ui_port(0),
      m_by_wizard(false),
      m_handler_thread(nullptr),
      m_stopping(false),
      m_start_failure_reported(false) {
  connect(m_status_monitor, &DaemonStatusMonitor::sigProcessDeamonStatusChange_StartToDaemonManager, this,
          &DaemonManager::slotProcessDaemonStatusChange_StartFromStatusMonitor);
  connect(m_status_monitor, &DaemonStatusMonitor::sigCheckDaemonAlive_StartToDaemonManager, this,
          &DaemonManager::slotCheckDaemonAlive_StartFromStatusMonitor);
  m_handler_thread = new HandlerThread();
  moveToThread(m_handler_thread);
}

DaemonManager::~DaemonManager() {
  delete m_status_monitor;
  // Destroying a running QThread aborts the process: a hub that never quit us still ends here.
  if (m_handler_thread->isRunning()) {
    m_handler_thread->quit();
    m_handler_thread->wait();
  }
  delete m_daemon_process;  // kills and reaps a dravik still running
  delete m_handler_thread;
}

void DaemonManager::start() { m_handler_thread->start(QThread::InheritPriority); }

void DaemonManager::wait() { m_handler_thread->wait(); }

void DaemonManager::setWaitsForTest(const DaemonWaits& waits) { m_waits = waits; }

void DaemonManager::pause() {
  if (m_waits.sleep)
    m_waits.sleep(m_waits.pause_ms);
  else
    QThread::msleep(static_cast<unsigned long>(m_waits.pause_ms));
}

// --- start of dravik -----------------------------------------------------------------------

void DaemonManager::slotStartService_StartFromClientManager(bool by_wizard, int ui_port) {
  m_by_wizard = by_wizard;
  m_ui_port = ui_port;
  startDaemon();
}

void DaemonManager::startDaemon() {
  const QString root = perUserRoot();
  const QString data = Clean(root + "/data");
  const QString config_dir = Clean(data + "/config");
  const QString config_path = Clean(config_dir + "/client.conf");
  const QString db = Clean(data + "/db");
  const QString log_dir = Clean(root + "/log");
  const QString app = Clean(root + "/app");
  // The first argument is the path as first built; dravik takes Windows paths.
  const QString first_argument = config_path;
  const QString program = Clean(Clean(app + "/bin") + "/dravik.exe");

  struct Pair {
    const char* key;
    ustring value;
  } paths[] = {
      {"cert_path", ToUstring(Clean(data + "/certs.pem"))},
      {"config_path", ToUstring(config_path)},
      {"db_path", ToUstring(db)},
      {"filter_db_path", ToUstring(Clean(db + "/filter.sqlite"))},
      {"fstat_db_path", ToUstring(Clean(db + "/file-status.sqlite"))},
      {"log_file_path", ToUstring(Clean(log_dir + "/daemon.log"))},
      {"log_level_file_path", ToUstring(Clean(Clean(app + "/log_template") + "/syncfolder_c.debug"))},
      {"log_path", ToUstring(log_dir)},
      {"pid_file_path", ToUstring(Clean(root + "/daemon.pid"))},
      {"system_filter_path", ToUstring(Clean(Clean(app + "/conf") + "/filter"))},
  };
  // Converted before the folder is made: on a first start config_path keeps its computed form.
  for (Pair& p : paths) toRealWindowsPath(p.value);

  const QString config_dir_host = HostPath(config_dir);
  if (!config_dir_host.isEmpty()) QDir().mkdir(config_dir_host);

  Config cfg;
  ustring written_config_path;
  for (const Pair& p : paths) {
    cfg[p.key] = p.value;
    if (std::string(p.key) == "config_path") written_config_path = p.value;
  }
  cfg["ui_port"] = ustring(std::to_string(m_ui_port));
  // This run's tokens: the one every request carries, and the one of the port report and the
  // notices. Without them dravik ends at once.
  cfg["ipc_token"] = ustring(uiIpcToken());
  cfg["notice_token"] = ustring(uiNoticeToken());
  if (cfg.write(written_config_path) != 0) {
    // A dravik reading an older file would hold other tokens and never reach this tray.
    TLOG(ERR, kLog, "fail to run daemon \n");
    TLOG(ERR, kLog, "client.conf '%s' could not be written; dravik is not started\n",
         written_config_path.c_str_utf8());
    m_start_failure_reported = false;
    reportDaemonNotStarted();
    return;
  }

  if (m_daemon_process == nullptr) {
    m_daemon_process = new QProcess();
    // Nothing reads dravik's output: discarded, so that no pipe can fill and stop it.
    m_daemon_process->setStandardOutputFile(QProcess::nullDevice());
    m_daemon_process->setStandardErrorFile(QProcess::nullDevice());
    connect(m_daemon_process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
            [this](int, QProcess::ExitStatus) { daemonFinished(); });
  }
  // A dravik of an earlier start that still runs keeps running with the rewritten file.
  if (m_daemon_process->state() == QProcess::NotRunning) {
    m_start_failure_reported = false;
    m_daemon_port = 0;
    m_daemon_process->start(HostPath(program), QStringList() << first_argument << QString::number(m_ui_port),
                            QIODevice::ReadWrite);
    m_daemon_process->waitForStarted(m_waits.start_ms);
  }
  if (m_daemon_process->state() != QProcess::Running) {
    TLOG(ERR, kLog, "fail to run daemon \n");
    reportDaemonNotStarted();
  }
}

void DaemonManager::reportDaemonNotStarted() {
  if (m_start_failure_reported) return;
  m_start_failure_reported = true;
  emit sigDaemonCrash_StartToClientManager();
  emit sigUnblockUI_StartToControlCenterAndTray();
}

void DaemonManager::daemonFinished() {
  // Ended on purpose, or after its report (then the status poll finds it gone).
  if (m_stopping || m_daemon_port != 0 || m_start_failure_reported) return;
  TLOG(ERR, kLog, "fail to run daemon \n");
  TLOG(ERR, kLog, "dravik ended (exit code %d) before it reported its port\n", m_daemon_process->exitCode());
  reportDaemonNotStarted();
}

// --- slots that do not talk to dravik -------------------------------------------------------

void DaemonManager::slotListShareDone_StartFromJXManager() { UIGlobalStatus::getInstance()->setNewShare(false); }

void DaemonManager::slotGetServerFolderList_StartFromControlCenter(qulonglong session_id, ustring path) {
  TLOG(DEBUG, kLog, "Recieve List Folder request for session '%llu', path '%s'.\n", session_id, path.c_str_utf8());
  std::list<ustring> folders;
  int result = -1;
  SessionInfo info;
  // The lookup answers 0 also when no row matches, leaving the record as it was.
  if (SystemDB::getSessionInfoBySessionID(session_id, info) != 0 || info.session_id != session_id) {
    TLOG(ERR, kLog, "slotGetServerFolderList_StartFromControlCenter can't find session %llu\n", session_id);
  } else {
    const int r = JXManager::getInstance()->handleGetServerFolderList(info.conn_id, info.view_id, path, &folders);
    result = r < 0 ? r : 0;
  }
  emit sigReturnSvrFolderList_StartToControlCenter(session_id, path, result, folders);
}

void DaemonManager::slotCancelShareMonitor_StartFromClientManager(qulonglong conn_id) {
  JXManager::getInstance()->cancelShareMonitor(conn_id);
}

void DaemonManager::slotWakeupAllAutoConnMonitor_StartFromGeneralSetting() {
  JXManager::getInstance()->wakeupAllAutoConnMonitors();
}

// --- link, actions and stop ----------------------------------------------------------------

void DaemonManager::quitDaemon() {
  // Until the stop sequence exists: dravik is ended, not asked to stop, and the thread quits,
  // so that the hub's wait returns.
  TLOG(ERR, kLog, "%s: the stop sequence is not built yet; dravik is ended\n", __func__);
  m_stopping = true;
  m_status_monitor->stop();
  m_status_monitor->wait();
  if (m_daemon_process != nullptr) {
    if (m_daemon_process->state() != QProcess::NotRunning) {
      m_daemon_process->kill();
      m_daemon_process->waitForFinished(m_waits.stop_ms);
    }
    delete m_daemon_process;
    m_daemon_process = nullptr;
  }
  m_daemon_port = 0;
  m_stopping = false;
  m_handler_thread->quit();
}

void DaemonManager::slotInitialize_StartFromMessageHandler(int daemon_port) {
  // The port is kept, so a dravik that ends from now on is no failed start.
  if (daemon_port > 0 && daemon_port <= 65535) m_daemon_port = daemon_port;
  TLOG(ERR, kLog, "%s: the link sequence is not built yet (daemon port %d)\n", __func__, daemon_port);
}

void DaemonManager::slotUnlinkConnection_StartFromClientManager(qulonglong) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotPauseConnection_StartFromClientManager(qulonglong) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotResumeConnection_StartFromClientManager(qulonglong) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotPauseSession_StartFromClientManager(qulonglong) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotResumeSession_StartFromClientManager(qulonglong) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotLinkJX_StartFromClientManager(ConnectionEntry, QVector<SessionInfo>) {
  DAEMON_MGR_NOT_BUILT();
}
void DaemonManager::slotRelinkJX_StartFromClientManager(ConnectionEntry) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotHandleAutoConnResult_StartFromJXManager(qulonglong, int) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotSessionPermChanged_StartFromJXManager(QVector<SessionInfo>) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotResumeSessionForMounted_StartFromJXManager(qulonglong) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotPause_StartFromTray() { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotResume_StartFromTray() { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotSetSessions_StartFromControlCenter(QVector<SessionInfo>, QVector<SessionInfo>) {
  DAEMON_MGR_NOT_BUILT();
}
void DaemonManager::slotReloadSession_StartFromControlCenter(qulonglong) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotReloadConnection_StartFromErrorHandler(qulonglong) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotUnlinkConnection_StartFromErrorHandler(qulonglong) { DAEMON_MGR_NOT_BUILT(); }

// --- notices and status ----------------------------------------------------------------------

void DaemonManager::slotProcessDaemonStatusChange_StartFromStatusMonitor(PObject) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotCheckDaemonAlive_StartFromStatusMonitor() { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotHandleDaemonNotify_StartFromMessageHandler(PObject) { DAEMON_MGR_NOT_BUILT(); }

// --- session environment -----------------------------------------------------------------------

void DaemonManager::slotRemoveSessionEnv_StartFromJXManager(std::list<uint64_t>) { DAEMON_MGR_NOT_BUILT(); }
void DaemonManager::slotRemoveSessionEnv_StartFromControlCenter(qulonglong) { DAEMON_MGR_NOT_BUILT(); }
