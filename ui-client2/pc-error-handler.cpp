/*
 * Turns errors and notices about sessions and connections into changes in the registry
 * (JXManager), the SystemDB records and the daemon, which is reached through sendDaemonRequest.
 * Two mapping functions translate the daemon's error types into the codes the registry keeps.
 * Handlers return 0, or -1 when a database step they depend on or the re-adding of a session
 * fails; steps already done are not rolled back. Reloading or unlinking a connection is only
 * announced, by a signal with its id. The longest path is handleServerVersionChange, which can
 * remove sessions, reset their databases and add them again.
 */
#include "pc-error-handler.h"

#include <QDir>
#include <QThread>
#include <QVector>

#include <mutex>

#include "conn-finder.h"
#include "connection-updater.h"
#include "daemon-request.h"
#include "filter-db-util.h"
#include "jx-manager.h"
#include "log.h"
#include "pobject.h"
#include "shell-functions.h"
#include "ui-event-queue.h"
#include "user-root.h"
#include "worker-info-mgr.h"

namespace {

const ustring& Log() {
  static const ustring* c = new ustring("error_handler");
  return *c;
}

std::mutex& WaitMutex() {
  static std::mutex m;
  return m;
}

std::function<void(int)>& WaitForTest() {
  static std::function<void(int)> wait;
  return wait;
}

// Copies the function under the lock and calls it outside, so a long wait does not block
// setWaitForTest and the function may itself replace the wait.
void Wait(int ms) {
  std::function<void(int)> wait;
  {
    std::lock_guard<std::mutex> lock(WaitMutex());
    wait = WaitForTest();
  }
  if (wait) {
    wait(ms);
  } else {
    QThread::msleep(static_cast<unsigned long>(ms));
  }
}

// Gives ids the exact type that %llu expects, since uint64_t is a different type on some
// platforms.
unsigned long long Id(uint64_t id) { return static_cast<unsigned long long>(id); }

// Sends one request; the reply is the caller's to look at, or thrown away.
int Send(const PObject& request, PObject* reply = nullptr) {
  // Takes the reply when the caller passes none. Only the add_session request passes one and looks
  // into it.
  PObject unused;
  return sendDaemonRequest(request, reply ? *reply : unused);
}

// Holds the two fields that session requests share; callers add further fields before sending.
PObject SessionRequest(const char* action, uint64_t session_id) {
  PObject request;
  request["action"] = action;
  request["session_id"] = static_cast<PObject::integer_type>(session_id);
  return request;
}

// <root>/data, as the tray's other paths under the root are made.
QString DataFolder() { return QDir::cleanPath(QDir::cleanPath(perUserRoot()) + "/data"); }

void LogSessionWriteFailure(const SessionInfo& session) {
  TLOG(ERR, Log(), "failed to update session (%s, %llu, %u)\n", session.share_name.c_str_utf8(),
       Id(session.session_id), session.is_read_only ? 1u : 0u);
}

}  // namespace

PCClientErrorHandler::PCClientErrorHandler() : QObject(nullptr) {}

PCClientErrorHandler::~PCClientErrorHandler() {}

void PCClientErrorHandler::setWaitForTest(std::function<void(int ms)> wait) {
  std::lock_guard<std::mutex> lock(WaitMutex());
  WaitForTest() = std::move(wait);
}

// Known types map to negative codes, which keeps them apart from the 0 that
// handleServerVersionChange sets for no error. An unknown type is logged and becomes -8.
int PCClientErrorHandler::daemonErrToSessionErr(int type) {
  switch (type) {
    case UI_ERR_TYPE_VIEW: return -1;
    case UI_ERR_TYPE_PERMISS: return -2;
    case UI_ERR_TYPE_PERMISS_READ_ONLY: return -7;
    case UI_ERR_TYPE_QUOTA: return -3;
    case UI_ERR_TYPE_DISKFULL: return -4;
    case UI_ERR_TYPE_LOCAL_DISKFULL: return -5;
    case UI_ERR_TYPE_SYNCFOLDER_MISS: return -6;
    case UI_ERR_TYPE_NOT_MOUNTED: return -9;
    case UI_ERR_TYPE_WATCH_VOL_UMOUNT: return -10;
    case UI_ERR_TYPE_SESSION_INITIAL: return -11;
    default:
      TLOG(INFO, Log(), "daemonErrToSessionErr: umapped daemon error:[%d]\n", type);
      return -8;
  }
}

// The counterpart for connections; an unknown type is logged and becomes CONN_ERR_UNCLASSIFIED.
int PCClientErrorHandler::daemonErrToConnectionErr(int type) {
  switch (type) {
    case UI_ERR_TYPE_PROTO_OLDER: return CONN_ERR_OLD_SERVER;
    case UI_ERR_TYPE_PROTO_NEWER: return CONN_ERR_OLD_CLIENT;
    case UI_ERR_TYPE_VERSION_CHECKED: return CONN_ERR_VERSION;
    case UI_ERR_TYPE_SERVER_CHANGED: return CONN_ERR_JX_ID_CHANGE;
    case UI_ERR_TYPE_CONNECTION: return CONN_ERR_LOST;
    case UI_ERR_TYPE_AUTH_CHECKED: return CONN_ERR_AUTH;
    // The registry shows -7 as the certificate failure; the user accepts a new certificate
    // through "proceed anyway".
    case UI_ERR_TYPE_CERTIFICATE: return CONN_ERR_SSL_VERIFY;
    default:
      TLOG(INFO, Log(), "daemonErrToConnectionErr: umapped daemon error:[%d]\n", type);
      return CONN_ERR_UNCLASSIFIED;
  }
}

// Changes the registry, then the database, then the daemon. If the database write fails, the
// daemon is not told and the registry already shows the session as read-only. The caller's record
// is not changed, so a second call with the same object runs all the steps again.
int PCClientErrorHandler::handleSessionReadOnly(SessionInfo& session) {
  // 1
  if (session.is_read_only) {
    TLOG(DEBUG, Log(), "session %llu is now read-only, skip reload\n", Id(session.session_id));
    return 0;
  }
  JXManager* registry = JXManager::getInstance();
  // 2, 3
  registry->restartShareMonitor(session.conn_id);
  registry->setSessionReadOnly(session.session_id, true);
  // 4
  if (SystemDB::setReadOnlyBySession(session.session_id) != 0) {
    LogSessionWriteFailure(session);
    return -1;
  }
  // 5
  PObject request = SessionRequest("reload_session", session.session_id);
  request["read_only"] = true;
  request["do_reload_filter"] = false;
  Send(request);
  return 0;
}

// Changes only the registry and the daemon; the stored session record keeps its daemon flag,
// unlike in removeSession.
int PCClientErrorHandler::pauseSession(SessionInfo& session, int type) {
  JXManager* registry = JXManager::getInstance();
  registry->setSessionErr(session.session_id, daemonErrToSessionErr(type));
  registry->setSessionStatus(session.session_id, SESSION_STATUS_PAUSED);
  Send(SessionRequest("pause", session.session_id));
  return 0;
}

int PCClientErrorHandler::removeSession(SessionInfo& session, int type) {
  // 1
  JXManager* registry = JXManager::getInstance();
  registry->setSessionErr(session.session_id, daemonErrToSessionErr(type));
  registry->setSessionStatus(session.session_id, SESSION_STATUS_NOT_REPORTED);
  // 2
  Send(SessionRequest("remove_session", session.session_id));
  // 3
  if (session.is_daemon_enable) {
    SessionInfo disabled = session;
    disabled.is_daemon_enable = false;
    if (SystemDB::updateSessionInfo(disabled) != 0) {
      LogSessionWriteFailure(session);
      return -1;
    }
  }
  return 0;
}

int PCClientErrorHandler::pauseConnection(ConnectionInfo& conn, int type) {
  JXManager* registry = JXManager::getInstance();
  // 1
  registry->setConnectionErr(conn.conn_id, daemonErrToConnectionErr(type));
  registry->setConnectionStatus(conn.conn_id, CONN_STATUS_PAUSED);
  // 2: a connection the registry does not hold counts as one without sessions.
  QVector<SessionInfo> sessions;
  // The list simply stays empty for an unknown connection; the loop below then sends nothing and
  // the result is 0.
  registry->getSessionListByConnection(conn.conn_id, &sessions);
  // 3
  PObject request;
  request["action"] = "pause";
  request["connection_id"] = static_cast<PObject::integer_type>(conn.conn_id);
  for (const SessionInfo& s : sessions) {
    // The same request object is used again, and each pass overwrites the previous session's id.
    request["session_id"] = static_cast<PObject::integer_type>(s.session_id);
    Send(request);
  }
  return 0;
}

// Changes no state itself and ignores the error type; the work is left to the receiver of the
// signal.
int PCClientErrorHandler::unlinkConnection(ConnectionInfo& conn, int) {
  emit sigUnlinkConnection_StartToDaemonManager(conn.conn_id);
  return 0;
}

int PCClientErrorHandler::handleConnectionChange(ConnectionInfo& conn, ConnFinder& finder,
                                                 ConnFinderResult& found) {
  // 1
  ConnectionEntry stored;
  if (SystemDB::getConnectionEntryByConnID(conn.conn_id, stored) != 0) {
    TLOG(ERR, Log(), "failed to get connection entry #%llu\n", Id(conn.conn_id));
    return -1;
  }
  // 2
  JXManager* registry = JXManager::getInstance();
  // Cleared before the routes are compared, because the connection works again even when its route
  // is the same as before.
  registry->setConnectionErr(conn.conn_id, CONN_ERR_NONE);
  registry->setConnectionStatus(conn.conn_id, CONN_STATUS_CONNECTED);
  // 3
  if (isConnectionChanged(stored, finder, found) == 0) return 0;
  // 4: the stored record on the found route; ssl_allow_untrust and the pin stay the stored ones.
  ConnectionEntry updated;
  updated.connection_info = stored.connection_info;
  updated.connection_info.server_ip = ustring(found.ip);
  updated.connection_info.server_port = found.port;
  updated.connection_info.c_mode = found.method;
  const unsigned method = static_cast<unsigned>(found.method);
  // The proxy and tunnel records start out empty and are filled only if the found route uses them.
  // A change from a proxy to a direct route therefore clears the stored proxy.
  if (isProxyConnect(method)) updated.proxy_info = finder.getProxyInfo();
  if (isTunnelConnect(method)) updated.tunnel_info = finder.getTunnelInfo();
  // 5
  registry->updateConnection(updated);
  // 6
  if (SystemDB::updateConnectionEntry(updated.connection_info, updated.proxy_info,
                                      updated.tunnel_info) != 0) {
    TLOG(ERR, Log(), "failed to update connection entry %llu (%s:%u)\n", Id(conn.conn_id),
         updated.connection_info.server_ip.c_str_utf8(),
         static_cast<unsigned>(updated.connection_info.server_port));
    return -1;
  }
  // 7
  emit sigReloadConnection_StartToDaemonManager(conn.conn_id);
  return 0;
}

// For session 12 this is <root>/data/session/12, the folder under which resetSessionDatabases
// looks for the event database.
QString PCClientErrorHandler::sessionConfigPath(quint64 session_id) {
  return DataFolder() + "/session/" + QString::number(session_id);
}

int PCClientErrorHandler::handleServerVersionChange(ConnectionEntry& old_entry,
                                                    ConnectionEntry& new_entry) {
  const uint64_t conn_id = old_entry.connection_info.conn_id;
  const int32_t old_build = old_entry.connection_info.version_info.build_number;
  const int32_t new_build = new_entry.connection_info.version_info.build_number;
  // True only when the update crosses the boundary: from kResetBuild to kResetBuild + 1 resets,
  // while a change between two builds on the same side does not. Without a reset, the session
  // steps are skipped and only the connection is updated.
  const bool reset = old_build <= kResetBuild && new_build > kResetBuild;
  JXManager* registry = JXManager::getInstance();

  // 1
  std::list<SessionInfo> sessions;
  if (reset) {
    // a
    if (SystemDB::getSessionListByConnectionID(sessions, conn_id) != 0) {
      TLOG(ERR, Log(), "failed to list sessions of connection (%llu)\n", Id(conn_id));
      return -1;
    }
    // b: the list keeps the flags the sessions had.
    for (const SessionInfo& s : sessions) {
      // Sessions that were already disabled are neither removed here nor added again in step 5.
      if (!s.is_daemon_enable) continue;
      Send(SessionRequest("remove_session", s.session_id));
      getLockedFileQueue()->remove(s.session_id, ustring());
      WorkerInfoMgr::getInstance()->removeSession(s.session_id);
      SessionInfo disabled = s;
      disabled.is_daemon_enable = false;
      SystemDB::updateSessionInfo(disabled);
    }
    // c
    Wait(kReleaseWaitMs);
    // d
    resetSessionDatabases(sessions);
  }

  // 2
  registry->setConnectionErr(conn_id, CONN_ERR_NONE);
  registry->setConnectionStatus(conn_id, CONN_STATUS_CONNECTED);
  registry->updateConnection(new_entry);
  // 3
  ConnectionInfo stored_info = new_entry.connection_info;
  if (SystemDB::updateConnectionEntry(stored_info, new_entry.proxy_info, new_entry.tunnel_info) !=
      0) {
    TLOG(ERR, Log(), "failed to update connection entry %llu (%s:%u)\n", Id(conn_id),
         new_entry.connection_info.server_ip.c_str_utf8(),
         static_cast<unsigned>(new_entry.connection_info.server_port));
    return -1;
  }
  // 4
  emit sigReloadConnection_StartToDaemonManager(new_entry.connection_info.conn_id);

  // 5
  if (reset) {
    for (const SessionInfo& listed : sessions) {
      if (!listed.is_daemon_enable) continue;
      SessionInfo s = listed;
      // a
      registry->setSessionStatus(s.session_id, SESSION_STATUS_UP_TO_DATE);
      registry->setSessionErr(s.session_id, 0);
      // b: the daemon takes only absolute Windows paths.
      ustring config_path(sessionConfigPath(s.session_id).toUtf8().constData());
      toRealWindowsPath(config_path);
      // c
      PObject request = SessionRequest("add_session", s.session_id);
      // The mode is fixed here and does not come from the general options or the session record.
      request["sync_mode"] = "merge";
      request["connection_id"] = static_cast<PObject::integer_type>(s.conn_id);
      request["share_name"] = s.share_name;
      request["view_id"] = static_cast<PObject::integer_type>(s.view_id);
      request["sync_folder"] = s.sync_folder;
      request["config_path"] = config_path;
      request["read_only"] = s.is_read_only;
      PObject reply;
      Send(request, &reply);
      // d: the later sessions stay out and the version is not stored, so that the next
      // build notice tries again.
      if (reply.hasMember("error")) {
        TLOG(ERR, Log(), "Failed to add_session [%llu]\n", Id(s.session_id));
        handle(new_entry.connection_info, s, UI_ERR_TYPE_SESSION_INITIAL);
        return -1;
      }
      // e
      Send(SessionRequest("resume", s.session_id));
      s.is_daemon_enable = true;
      SystemDB::updateSessionInfo(s);
    }
  }

  // 6
  const VersionInfo& version = new_entry.connection_info.version_info;
  TLOG(DEBUG, Log(), "Set package version:[%d],major:[%d],minor:[%d] to connection %llu\n",
       version.build_number, version.major, version.minor, Id(conn_id));
  // 7
  if (SystemDB::setPackageVersion(conn_id, version) != 0) {
    TLOG(ERR, Log(), "Failed to setPackageVersion for conn_id '%llu'.\n", Id(conn_id));
    return -1;
  }
  // 8
  emit sigPackageVersionCheck_StartToDaemonManager();
  return 0;
}

// Handles each session on its own: a failure is logged and the loop goes on to the next, and the
// caller gets no result. The filter database is one file shared by all the sessions, while each
// session has its own event database.
void PCClientErrorHandler::resetSessionDatabases(const std::list<SessionInfo>& sessions) {
  // 1
  const QString data = DataFolder();
  const ustring filter_db((data + "/db/filter.sqlite").toUtf8().constData());
  for (const SessionInfo& s : sessions) {
    const std::string event_db =
        (data + "/session/" + QString::number(s.session_id) + "/db/event-db.sqlite")
            .toUtf8()
            .toStdString();
    // 2
    if (CleanUpFilterDBBySession(filter_db, s.session_id) != 0) {
      TLOG(ERR, Log(), "Failed to clean up filter db for session %llu\n", Id(s.session_id));
      // Leaves this session's event database untouched when its filter entries could not be
      // removed.
      continue;
    }
    // 3: closed when the updater goes, before the next session.
    ConnectionUpdater updater;
    // Each step runs only if the one before it succeeded: open, drop the table, create it empty,
    // set the sync id to 0. If creating the table fails, for instance, the old sync id stays.
    if (updater.open(ustring(event_db)) != 0) {
      TLOG(ERR, Log(), "Failed to open event database from db path '%s'\n", event_db.c_str());
    } else if (updater.dropEventTable() != 0) {
      TLOG(CRIT, Log(), "Failed to drop event table from db path '%s'\n", event_db.c_str());
    } else if (updater.createEventTable() != 0) {
      TLOG(CRIT, Log(), "Failed to initiailize event table from db path '%s'\n", event_db.c_str());
    } else if (updater.updateSyncId(0) != 0) {
      TLOG(CRIT, Log(), "Failed to reset sync_id from db path '%s'\n", event_db.c_str());
    }
  }
}
