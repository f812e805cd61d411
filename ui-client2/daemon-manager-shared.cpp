// The small operations of the daemon link that the actions and the notices share with it:
// sending one request, the connection keys, the registry-and-window bookkeeping, the stop of
// the status monitor and the adding of one session. The link's own module supersedes this
// file when it lands (same declarations, same behaviour).
#include <QDir>
#include <QString>

#include "daemon-manager.h"
#include "daemon-request.h"
#include "daemon-status-monitor.h"
#include "file-op-win.h"
#include "filter-db-util.h"
#include "jx-manager.h"
#include "log.h"
#include "nas-request.h"
#include "pc-error-handler.h"
#include "shell-functions.h"
#include "ui-global-status.h"
#include "user-root.h"
#include "win32.h"

namespace {

const char kLog[] = "daemon_mgr_debug";

// Ints go on the wire sign-extended to 64 bits, ids as they are.
PObject::integer_type Int(int64_t v) { return static_cast<PObject::integer_type>(v); }
PObject::integer_type Flag(bool v) { return v ? 1 : 0; }

// QString::utf16() yields zero-terminated 16-bit units, which the cast only relabels as char16_t.
// The pointer belongs to the QString, so the ustring is built while s is still alive.
ustring ToUstring(const QString& s) { return ustring(reinterpret_cast<const uchar16_t*>(s.utf16())); }

}  // namespace

// A null reply means the caller does not want the answer: it lands in a local object and is
// dropped. The result is that of sendDaemonRequest either way, while a refusal by dravik is read
// from the reply, as addSession does with its "error" member.
int DaemonManager::send(const PObject& request, PObject* reply) {
  PObject ignored;
  return sendDaemonRequest(request, reply ? *reply : ignored);
}

// Fills in everything but "action", which the caller sets itself, as linkConnectionById does. Keys
// already in the request under other names stay untouched.
void DaemonManager::setConnectionKeys(PObject& request, const ConnectionEntry& entry) {
  const ConnectionInfo& c = entry.connection_info;
  const ProxyInfo& p = entry.proxy_info;
  const TunnelInfo& t = entry.tunnel_info;
  request["connection_id"] = static_cast<PObject::integer_type>(c.conn_id);
  request["connection_mode"] = Int(c.c_mode);
  request["server_ip"] = c.server_ip;
  request["server_port"] = Int(c.server_port);
  request["username"] = c.username;
  request["session"] = c.session;
  request["computer_name"] = c.computer_name;
  request["use_ssl"] = Flag(c.use_ssl);
  request["package_version"] = Int(c.version_info.build_number);
  request["package_major"] = Int(c.version_info.major);
  request["package_minor"] = Int(c.version_info.minor);
  // Either source is enough: with ssl_allow_untrust false and zephrel_mode "Zephrel" the request
  // still carries 1.
  request["ssl_allow_untrust"] = Flag(c.ssl_allow_untrust || c.zephrel_mode == ustring("Zephrel"));
  request["ssl_server_hostname"] = ustring(GetSSLHostname(c).c_str());
  // The stored pin: dravik then accepts an unverified certificate only when it is this one.
  if (!c.ssl_cert_fingerprint.empty()) request["ssl_cert_fingerprint"] = ustring(c.ssl_cert_fingerprint.c_str());
  request["use_tunnel"] = Flag(t.use_tunnel);
  request["tunnel_ip"] = ustring(t.tunnel_ip.c_str());
  request["tunnel_port"] = Int(t.tunnel_port);
  request["use_proxy"] = Flag(p.use_proxy);
  request["use_sys_proxy"] = Flag(p.use_sys_proxy);
  request["proxy_ip"] = ustring(p.proxy_ip.c_str());
  request["proxy_port"] = Int(p.proxy_port);
  request["proxy_username"] = ustring(p.user_name.c_str());
  request["proxy_password"] = ustring(p.password.c_str());
  request["proxy_domain"] = ustring(p.domain.c_str());
  request["proxy_host"] = ustring(p.host.c_str());
}

void DaemonManager::updateOverallStatus() {
  UIGlobalStatus::getInstance()->setStatus(JXManager::getInstance()->getOverallStatus());
}

void DaemonManager::addSessionEntry(const SessionInfo& info) {
  JXManager::getInstance()->addSession(info);
  emit sigAddSession_StartToControlCenter(info);
}

// The signal carries only the id, so the new status has to be in JXManager before a receiver looks
// it up.
void DaemonManager::updateSessionStatus(quint64 session_id, int status) {
  JXManager::getInstance()->setSessionStatus(session_id, status);
  emit sigUpdateSessionStatus_StartToControlCenter(session_id);
}

// Errors share the status signal. A caller that sets both, as addSession does, therefore signals
// the windows twice.
void DaemonManager::updateSessionErr(quint64 session_id, int error) {
  JXManager::getInstance()->setSessionErr(session_id, error);
  emit sigUpdateSessionStatus_StartToControlCenter(session_id);
}

// The order matters: wait() blocks the calling thread until the monitor has ended, and stop() is
// what makes it end.
void DaemonManager::stopStatusMonitor() {
  m_status_monitor->stop();
  m_status_monitor->wait();
}

// info is changed in place: the caller gets back the real sync folder and, on success,
// is_daemon_enable set. A refused session is still listed in JXManager and the windows, but its
// row is not updated here.
int DaemonManager::addSession(SessionInfo& info, int status, bool sync_mode, bool set_folder_icon) {
  // The session's folders and filter files are the session environment's (the link's module);
  // here only the folder's real path.
  (void)set_folder_icon;
  // Done before anything reads the folder, so that the request, the database row and the registry
  // all hold the same path.
  toRealWindowsPath(info.sync_folder);
  PObject request;
  request["action"] = "add_session";
  request["sync_mode"] = Flag(sync_mode);
  request["session_id"] = static_cast<PObject::integer_type>(info.session_id);
  request["connection_id"] = static_cast<PObject::integer_type>(info.conn_id);
  request["share_name"] = info.share_name;
  request["view_id"] = static_cast<PObject::integer_type>(info.view_id);
  request["sync_folder"] = info.sync_folder;
  ustring config_path = ToUstring(PCClientErrorHandler::sessionConfigPath(info.session_id));
  toRealWindowsPath(config_path);
  request["config_path"] = config_path;
  request["read_only"] = Flag(info.is_read_only);
  PObject reply;
  send(request, &reply);
  if (reply.hasMember("error")) {
    TLOG(ERR, kLog, "Failed to add_session [%llu]\n", (unsigned long long)info.session_id);
    // Listed before the notice is handled, so that the error meets a session JXManager already
    // knows.
    addSessionEntry(info);
    PObject notice;
    notice["session_id"] = static_cast<PObject::integer_type>(info.session_id);
    // Built with the keys of dravik's own error notice, so that a refusal takes the same path as
    // an error reported later.
    notice["error_type"] = Int(-30);
    handleDaemonError(notice);
    return -1;
  }
  // Status 0, for example, sends a "resume" after the add; status 3 sends none, and the session is
  // just recorded with that status.
  if (status != 3) {
    PObject resume;
    resume["action"] = "resume";
    resume["session_id"] = static_cast<PObject::integer_type>(info.session_id);
    send(resume);
  }
  // Set before the two calls below, since both the stored row and the registry entry are made from
  // info.
  info.is_daemon_enable = true;
  SystemDB::updateSessionInfo(info);
  addSessionEntry(info);
  // Status and error are set by id, so they follow addSessionEntry. Error 0 clears what an earlier
  // attempt may have left.
  updateSessionStatus(info.session_id, status);
  updateSessionErr(info.session_id, 0);
  return 0;
}

void DaemonManager::addConnectionEntry(const ConnectionEntry& entry) {
  JXManager::getInstance()->addConnection(entry);
  emit sigAddJX_StartToControlCenter(entry);
}

// removed_sessions goes straight through to JXManager. Only the connection's deletion is signalled
// here, with no signal for single sessions.
void DaemonManager::removeConnectionEntry(quint64 conn_id, QVector<quint64>* removed_sessions) {
  JXManager::getInstance()->removeConnection(conn_id, removed_sessions);
  emit sigDeleteJX_StartToControlCenter(conn_id);
}

void DaemonManager::removeSessionEntry(quint64 session_id) {
  JXManager::getInstance()->removeSession(session_id);
  emit sigDeleteSession_StartToControlCenter(session_id);
}

// The stored link flag is cleared first, then dravik is told to pause and to unlink. Neither reply
// is looked at, so the connection ends with status 3 and error 0 here whatever dravik answers. No
// window is signalled; that is left to the caller.
void DaemonManager::disableConnectionById(quint64 conn_id) {
  SystemDB::setLinkByConnection(conn_id, 0);
  PObject pause;
  pause["action"] = "pause";
  pause["connection_id"] = static_cast<PObject::integer_type>(conn_id);
  send(pause);
  PObject unlink;
  unlink["action"] = "unlink_connection";
  unlink["connection_id"] = static_cast<PObject::integer_type>(conn_id);
  send(unlink);
  JXManager* jx = JXManager::getInstance();
  jx->stopAutoConnMonitor(conn_id);
  jx->setConnectionErr(conn_id, 0);
  jx->setConnectionStatus(conn_id, 3);
}

// The counterpart of disableConnectionById, but here the request goes out before the link flag is
// stored.
void DaemonManager::linkConnectionById(quint64 conn_id) {
  JXManager* jx = JXManager::getInstance();
  ConnectionEntry entry;
  jx->getConnectionEntry(conn_id, &entry);
  PObject request;
  request["action"] = "link_connection";
  setConnectionKeys(request, entry);
  send(request);
  SystemDB::setLinkByConnection(conn_id, 1);
  jx->setConnectionStatus(conn_id, 0);
  jx->setConnectionErr(conn_id, 0);
  // Woken last, so that the monitor finds status 0 and error 0 rather than the values from before
  // the link.
  jx->wakeupAutoConnMonitor(conn_id);
}

// Drops the session's row, its filter rows and its folder, in that order. Only a folder that
// cannot be deleted gives -1, and by then the row is already gone.
int DaemonManager::removeSessionEnv(quint64 session_id) {
  SystemDB::deleteSession(session_id);
  const QString data = QDir::cleanPath(QDir::cleanPath(perUserRoot()) + "/data");
  // With a per-user root of C:/u and session 42 this is C:/u/data/session/42.
  const QString folder = data + "/session/" + QString::number(session_id);
  TLOG(INFO, kLog, "session path to remove:[%s]\n", folder.toUtf8().constData());
  // A failure here is logged and the removal goes on, without affecting the result.
  if (CleanUpFilterDBBySession(ToUstring(data + "/db/filter.sqlite"), session_id) != 0)
    TLOG(ERR, kLog, "Failed to clean filter db for session %llu\n", (unsigned long long)session_id);
  ustring path = ToUstring(folder);
  std::string host;
  // QDir needs the host form of the path, while FSRemove below gets the Windows form. If the
  // conversion fails, existence is not tested and the delete is tried anyway.
  if (w32::WindowsToHost(folder.toStdU16String(), host) && !QDir(QString::fromStdString(host)).exists())
    return 0;  // already gone
  if (FSRemove(path, false) != 0) {
    TLOG(ERR, kLog, "Failed to delete share repositry of session:[%llu]\n", (unsigned long long)session_id);
    return -1;
  }
  return 0;
}
