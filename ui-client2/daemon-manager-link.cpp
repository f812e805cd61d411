// The daemon manager's link to dravik: the link sequence after its port report, the adding of
// a session, switching a connection on and off, the bookkeeping every action shares, and the
// stop sequence. Apart from "add_session", dravik's answers are not looked at: the tray's own
// state follows each request whatever dravik said.
#include <QProcess>
#include <QThread>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "daemon-manager.h"
#include "daemon-request.h"
#include "daemon-status-monitor.h"
#include "handler-thread.h"
#include "jx-manager.h"
#include "log.h"
#include "nas-request.h"
#include "shell-functions.h"
#include "session-env.h"
#include "system-setting.h"
#include "ui-event-queue.h"
#include "ui-global-status.h"
#include "worker-info-mgr.h"

namespace {

// Log channel name passed to the TLOG calls of this file.
const char kLog[] = "daemon_mgr_debug";

ustring Key(const char* k) { return ustring(k); }

void SetId(PObject& m, const char* key, uint64_t v) { m[Key(key)] = static_cast<PObject::integer_type>(v); }
// Ints go sign-extended to 64 bits, flags as 0 and 1.
void SetInt(PObject& m, const char* key, int v) { m[Key(key)] = static_cast<int32_t>(v); }
void SetFlag(PObject& m, const char* key, bool v) { m[Key(key)] = static_cast<int32_t>(v ? 1 : 0); }
void SetText(PObject& m, const char* key, const ustring& v) { m[Key(key)] = v; }
// The text passes through c_str(), so anything after an embedded NUL byte is cut off.
void SetText(PObject& m, const char* key, const std::string& v) { m[Key(key)] = ustring(v.c_str()); }

PObject Action(const char* action) {
  PObject m;
  m[Key("action")] = action;
  return m;
}

// For requests whose answer has no use: the reply lands in a local and is dropped. addSession
// needs the answer and therefore calls sendDaemonRequest itself.
int Send(const PObject& request) {
  PObject reply;
  return sendDaemonRequest(request, reply);
}

}  // namespace

// Builds the fields of a "link_connection" request but leaves out "action", which both the link
// sequence and linkConnectionById set before sending. The map holds the session and the proxy
// password as they are, so take care before writing it to a log.
PObject DaemonManager::connectionKeys(const ConnectionEntry& entry) {
  const ConnectionInfo& c = entry.connection_info;
  PObject m;
  SetId(m, "connection_id", c.conn_id);
  SetInt(m, "connection_mode", c.c_mode);
  SetText(m, "server_ip", c.server_ip);
  SetInt(m, "server_port", c.server_port);
  SetText(m, "username", c.username);
  SetText(m, "session", c.session);
  SetText(m, "computer_name", c.computer_name);
  SetFlag(m, "use_ssl", c.use_ssl);
  SetInt(m, "package_version", c.version_info.build_number);
  SetInt(m, "package_major", c.version_info.major);
  SetInt(m, "package_minor", c.version_info.minor);
  // Goes out as 1 on either of two grounds: the connection's own flag, or a zephrel_mode of
  // exactly "Zephrel". With the flag false and that mode set, it is still 1.
  SetFlag(m, "ssl_allow_untrust", c.ssl_allow_untrust || c.zephrel_mode == ustring("Zephrel"));
  SetText(m, "ssl_server_hostname", GetSSLHostname(c));
  // With a stored fingerprint dravik accepts that certificate only, also where an unverified
  // one is allowed.
  if (!c.ssl_cert_fingerprint.empty()) SetText(m, "ssl_cert_fingerprint", c.ssl_cert_fingerprint);
  SetFlag(m, "use_tunnel", entry.tunnel_info.use_tunnel);
  SetText(m, "tunnel_ip", entry.tunnel_info.tunnel_ip);
  SetInt(m, "tunnel_port", entry.tunnel_info.tunnel_port);
  SetFlag(m, "use_proxy", entry.proxy_info.use_proxy);
  SetFlag(m, "use_sys_proxy", entry.proxy_info.use_sys_proxy);
  SetText(m, "proxy_ip", entry.proxy_info.proxy_ip);
  SetInt(m, "proxy_port", entry.proxy_info.proxy_port);
  SetText(m, "proxy_username", entry.proxy_info.user_name);
  SetText(m, "proxy_password", entry.proxy_info.password);
  SetText(m, "proxy_domain", entry.proxy_info.domain);
  SetText(m, "proxy_host", entry.proxy_info.host);
  return m;
}

// --- the link sequence ---------------------------------------------------------------------------

void DaemonManager::slotInitialize_StartFromMessageHandler(int daemon_port) {
  // A port no socket can have would leave the wait below turning for ever on this thread.
  if (daemon_port <= 0 || daemon_port > 65535) {
    TLOG(ERR, kLog, "daemon port %d is no port, ignored\n", daemon_port);
    return;
  }
  m_daemon_port = daemon_port;
  SystemDB::resetSessionPermission();
  // Read once, before any request. The loops below walk this copy, so what addSession and
  // disableConnectionById write to the database does not change which connections are visited.
  std::list<ConnectionEntry> connections;
  SystemDB::getConnectionEntryList(connections);
  waitForDaemonPort();
  JXManager* jx = JXManager::getInstance();
  // Entries of an earlier run must go before the loop below adds connections and sessions again.
  jx->clear();
  Send(Action("link"));

  // Every session's event database is checked before the first "add_session", side by side.
  std::map<uint64_t, std::list<SessionInfo>> sessions_of;
  std::vector<uint64_t> session_ids;
  for (const ConnectionEntry& entry : connections) {
    const uint64_t id = entry.connection_info.conn_id;
    // A connection id that is listed twice has its sessions loaded once; otherwise each of its
    // session ids would be queued twice for the check.
    if (sessions_of.count(id)) continue;
    SystemDB::getSessionListByConnectionID(sessions_of[id], id);
    for (const SessionInfo& s : sessions_of[id]) session_ids.push_back(s.session_id);
  }
  // Held in a member only while the loop below adds the sessions, and cleared right after it.
  m_checked_dbs = sessionenv::CheckEventDatabases(session_ids);

  for (const ConnectionEntry& entry : connections) {
    const ConnectionInfo& c = entry.connection_info;
    // Only a linked connection is announced to dravik. An unlinked one is still entered in the
    // manager with its sessions, but starts with status 3, the same one disableConnectionById
    // sets, instead of 0.
    if (c.linked) {
      PObject req = connectionKeys(entry);
      req[Key("action")] = "link_connection";
      Send(req);
    }
    addConnectionEntry(entry);
    jx->setConnectionStatus(c.conn_id, c.linked ? 0 : 3);
    jx->setConnectionErr(c.conn_id, 0);
    std::list<SessionInfo> sessions;
    // Takes the list out of the map without copying it. A repeated connection id finds an empty
    // list here the second time, so its sessions are not added twice.
    sessions.swap(sessions_of[c.conn_id]);
    for (SessionInfo& s : sessions) {
      // In a run started by the wizard sync mode is off whatever the general option says;
      // otherwise any non-zero option turns it on.
      const bool sync_mode = m_by_wizard ? false : getGeneralOptionsSetting().sync_mode != 0;
      // Status 1 makes addSession send a "resume" once dravik has accepted the session. A refusal
      // is logged and the loop goes on with the next session.
      if (addSession(s, 1, sync_mode, false) < 0)
        TLOG(ERR, kLog, "Failed to addSession [%llu]\n", static_cast<unsigned long long>(s.session_id));
    }
  }
  m_checked_dbs.clear();

  // A separate pass, because status 15, logged below as no available session, can be judged only
  // after the loop above has added or refused every session.
  for (const ConnectionEntry& entry : connections) {
    const uint64_t id = entry.connection_info.conn_id;
    int status = 0;
    bool all_error = false;
    if (jx->getJXStatus(id, &status, &all_error) == 0 && status == 15) {
      TLOG(INFO, kLog, "No available session, disableConnectionById %llu\n", static_cast<unsigned long long>(id));
      disableConnectionById(id);
    }
  }

  // Comes after the disabling above, so the overall status includes it. The monitor starts last,
  // so its first reply meets a filled manager.
  updateOverallStatus();
  m_status_monitor->start();
  emit sigUnblockUI_StartToControlCenterAndTray();
}

// Blocks the calling thread while the port is 0, then passes it to setDaemonPort. The link
// sequence stores a checked port before calling, so there the loop body is not entered.
void DaemonManager::waitForDaemonPort() {
  while (m_daemon_port == 0) {
    TLOG(ERR, kLog, "m_daemon_port %d\n", m_daemon_port);
    pause();
  }
  setDaemonPort(m_daemon_port);
}

// Adds one session to dravik and to the tray, and returns 0, or -1 when the reply carries an
// "error" member. The session enters the manager either way, but only an accepted one is marked
// enabled and written to the database here.
int DaemonManager::addSession(SessionInfo& info, int status, bool sync_mode, bool set_folder_icon) {
  prepareSessionEnv(info, set_folder_icon);
  ustring config_path = sessionenv::sessionFolder(info.session_id);
  toRealWindowsPath(config_path);

  PObject req = Action("add_session");
  SetFlag(req, "sync_mode", sync_mode);
  SetId(req, "session_id", info.session_id);
  SetId(req, "connection_id", info.conn_id);
  SetText(req, "share_name", info.share_name);
  SetId(req, "view_id", info.view_id);
  SetText(req, "sync_folder", info.sync_folder);
  SetText(req, "config_path", config_path);
  SetFlag(req, "read_only", info.is_read_only);
  PObject reply;
  sendDaemonRequest(req, reply);
  if (reply.hasMember(Key("error"))) {
    TLOG(ERR, kLog, "Failed to add_session [%llu]\n", static_cast<unsigned long long>(info.session_id));
    // Entered although refused, and before the notice, because the error handling emits a status
    // signal for this session id.
    addSessionEntry(info);
    PObject notice;
    SetId(notice, "session_id", info.session_id);
    // DaemonErrorToType turns -30 into UI_ERR_TYPE_SESSION_INITIAL, so a refusal seen here takes
    // the same path as an error notice from dravik. That path reads the session from the database
    // and stops with a log line if it has no row there.
    SetInt(notice, "error_type", -30);
    addSessionRefused(notice);
    return -1;
  }
  // 3 is the paused status, as SessionStatusStringToCode shows; a session added with it gets no
  // "resume".
  if (status != 3) {
    PObject resume = Action("resume");
    SetId(resume, "session_id", info.session_id);
    Send(resume);
  }
  // Set before the database write and the manager entry, so that both carry it.
  info.is_daemon_enable = true;
  SystemDB::updateSessionInfo(info);
  addSessionEntry(info);
  // Status and error are set on the entry just made, so these two calls have to follow
  // addSessionEntry.
  updateSessionStatus(info.session_id, status);
  updateSessionErr(info.session_id, 0);
  return 0;
}

void DaemonManager::addSessionRefused(const PObject& notice) { handleDaemonError(notice); }

// Clears the link flag in the database, then has dravik pause and unlink the connection, and last
// brings the manager in line: monitor stopped, error 0, status 3. The overall status is not
// refreshed here; the link sequence does that itself afterwards.
void DaemonManager::disableConnectionById(quint64 conn_id) {
  SystemDB::setLinkByConnection(conn_id, 0);
  PObject pause_req = Action("pause");
  SetId(pause_req, "connection_id", conn_id);
  Send(pause_req);
  PObject unlink = Action("unlink_connection");
  SetId(unlink, "connection_id", conn_id);
  Send(unlink);
  JXManager* jx = JXManager::getInstance();
  jx->stopAutoConnMonitor(conn_id);
  jx->setConnectionErr(conn_id, 0);
  jx->setConnectionStatus(conn_id, 3);
}

// Reverses disableConnectionById: link flag 1, status 0, error 0, monitor woken. The entry comes
// from the manager, not the database, so for an id the manager lacks nothing is sent or written.
// The overall status is left to the caller here too.
void DaemonManager::linkConnectionById(quint64 conn_id) {
  JXManager* jx = JXManager::getInstance();
  ConnectionEntry entry;
  if (jx->getConnectionEntry(conn_id, &entry) != 0) {
    TLOG(ERR, kLog, "linkConnectionById: no connection %llu\n", static_cast<unsigned long long>(conn_id));
    return;
  }
  PObject req = connectionKeys(entry);
  req[Key("action")] = "link_connection";
  Send(req);
  SystemDB::setLinkByConnection(conn_id, 1);
  jx->setConnectionStatus(conn_id, 0);
  jx->setConnectionErr(conn_id, 0);
  jx->wakeupAutoConnMonitor(conn_id);
}

// --- bookkeeping -----------------------------------------------------------------------------

void DaemonManager::updateOverallStatus() {
  UIGlobalStatus::getInstance()->setStatus(JXManager::getInstance()->getOverallStatus());
}

// As in the other bookkeeping methods below, the manager is changed before the signal goes out, so
// a receiver that asks the manager finds the new state.
void DaemonManager::addConnectionEntry(const ConnectionEntry& entry) {
  JXManager::getInstance()->addConnection(entry);
  emit sigAddJX_StartToControlCenter(entry);
}

// This method emits one signal for the connection and none for its sessions.
void DaemonManager::removeConnectionEntry(quint64 conn_id, QVector<quint64>* removed_sessions) {
  JXManager::getInstance()->removeConnection(conn_id, removed_sessions);
  emit sigDeleteJX_StartToControlCenter(conn_id);
}

void DaemonManager::addSessionEntry(const SessionInfo& info) {
  JXManager::getInstance()->addSession(info);
  emit sigAddSession_StartToControlCenter(info);
}

void DaemonManager::removeSessionEntry(quint64 session_id) {
  JXManager::getInstance()->removeSession(session_id);
  emit sigDeleteSession_StartToControlCenter(session_id);
}

void DaemonManager::updateSessionStatus(quint64 session_id, int status) {
  JXManager::getInstance()->setSessionStatus(session_id, status);
  emit sigUpdateSessionStatus_StartToControlCenter(session_id);
}

// Shares its signal with updateSessionStatus. The signal carries only the session id, so a
// receiver has to look up status and error itself.
void DaemonManager::updateSessionErr(quint64 session_id, int error) {
  JXManager::getInstance()->setSessionErr(session_id, error);
  emit sigUpdateSessionStatus_StartToControlCenter(session_id);
}

// --- the stop sequence ---------------------------------------------------------------------------

void DaemonManager::quitDaemon() {
  TLOG(INFO, kLog, "quit daemon\n");
  quitProcess();
  m_handler_thread->quit();
}

// Takes the tray back to where it was before the link sequence; the handler thread stays alive,
// and quitDaemon ends it afterwards. The monitor stops before dravik does, so that its polls do
// not fail against a process being shut down on purpose. Port 0 is the value waitForDaemonPort
// waits on.
void DaemonManager::quitProcess() {
  stopStatusMonitor();
  stopDaemon();
  TLOG(INFO, kLog, "quit process done..\n");
  JXManager* jx = JXManager::getInstance();
  jx->resetAll();
  WorkerInfoMgr::getInstance()->clear();
  getLockedFileQueue()->clear();
  jx->clear();
  UIGlobalStatus::getInstance()->setStatus(0);
  UIGlobalStatus::getInstance()->setNewShare(false);
  m_daemon_port = 0;
}

void DaemonManager::stopStatusMonitor() {
  m_status_monitor->stop();
  // Blocks until the monitor's thread has ended, so no new poll can start once this returns.
  m_status_monitor->wait();
}

// Asks dravik to stop and kills it if it does not. Without a process object there is nothing to
// do. m_stopping stays true from here until that object is gone.
void DaemonManager::stopDaemon() {
  if (m_daemon_process == nullptr) return;
  m_stopping = true;
  if (m_daemon_process->state() != QProcess::NotRunning) {
    // One map for the four: each request changes only its action.
    PObject req = Action("pause");
    SetId(req, "connection_id", 0);
    Send(req);
    for (const char* action : {"remove_session", "unlink_connection", "stop"}) {
      req[Key("action")] = action;
      Send(req);
    }
    TLOG(INFO, kLog, "stop daemon process\n");
    // waitForFinished returns false on a timeout, but also when the process had already ended, so
    // the state is checked as well before the kill. With a stop_ms of 3000 the two waits together
    // take at most 6000 ms.
    if (!m_daemon_process->waitForFinished(m_waits.stop_ms) && m_daemon_process->state() != QProcess::NotRunning) {
      TLOG(ERR, kLog, "daemon still running, force kill%d\n", static_cast<int>(m_daemon_process->error()));
      m_daemon_process->kill();
      m_daemon_process->waitForFinished(m_waits.stop_ms);
    }
  }
  delete m_daemon_process;
  // Reset so that a second call returns at the top and slotCheckDaemonAlive does not touch a
  // deleted object.
  m_daemon_process = nullptr;
  m_stopping = false;
}
