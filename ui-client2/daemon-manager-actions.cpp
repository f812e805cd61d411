// What the user, the tray, the control centre and the NAS monitors ask of dravik between the
// link and the stop: reloading, pausing and resuming connections and sessions, new read-only
// states and filters, and the reactions to connection errors and reconnection results.
// dravik's replies are not looked at: the tray's side follows each request whatever it answers.
#include <QList>
#include <QVector>

#include <array>
#include <string>

#include "daemon-manager.h"
#include "daemon-request.h"
#include "jx-manager.h"
#include "log.h"
#include "session-env.h"
#include "shell-functions.h"
#include "ui-event-queue.h"
#include "worker-info-mgr.h"

namespace {

const char kLog[] = "daemon_mgr_debug";

// dravik's reply is not looked at here.
int Send(const PObject& request) {
  // The callers in this file drop the returned code too, so a request that fails does not stop the
  // steps after it.
  PObject reply;
  return sendDaemonRequest(request, reply);
}

// A failed lookup is not reported: the list then normally stays empty and the callers' loops do
// nothing. handleConnectionError() does its own lookup because it has to stop on a failure.
QVector<SessionInfo> SessionsOf(quint64 conn_id) {
  QVector<SessionInfo> sessions;
  JXManager::getInstance()->getSessionListByConnection(conn_id, &sessions);
  return sessions;
}

// The request for a connection error, indexed by the negated error; made once.
const std::array<std::string, 8>& ConnectionErrorActions() {
  // Index 0 means no error and asks for nothing; an error of -3 gives index 3 and so "pause".
  static const std::array<std::string, 8> actions = {"", "pause", "pause", "pause",
                                                     "pause", "pause", "pause", "pause"};
  return actions;
}

}  // namespace

void DaemonManager::forgetSessionTransfers(quint64 session_id) {
  WorkerInfoMgr::getInstance()->removeSession(session_id);
  getLockedFileQueue()->remove(session_id, ustring());
}

void DaemonManager::refreshStatus() {
  updateOverallStatus();
  refreshExplorerWindows();
}

// Reads the stored row, not JXManager's copy. The default matters to the resume paths: an
// unreadable row goes to setSessionResumed() and is not added again by addSession().
bool DaemonManager::isSessionRowEnabled(quint64 session_id) {
  SessionInfo row;  // a row that cannot be read keeps the default, which is enabled
  SystemDB::getSessionInfoBySessionID(session_id, row);
  return row.is_daemon_enable;
}

// The keys come from the entry JXManager holds, so changed connection data must be stored there
// before this call. The resume at the end means that a reload also ends a pause, for the
// connection and its sessions.
void DaemonManager::reloadConnection(quint64 conn_id) {
  TLOG(INFO, kLog, "Reload connection %llu\n", (unsigned long long)conn_id);
  ConnectionEntry entry;
  JXManager::getInstance()->getConnectionEntry(conn_id, &entry);
  PObject request = connectionKeys(entry);
  request["action"] = "reload_connection";
  Send(request);
  resumeConnection(conn_id);
}

// One request object serves all sessions, with session_id overwritten on each pass. For each
// session dravik is told first and the tray's own state follows. A connection without sessions
// sends no request but is still marked as paused.
void DaemonManager::pauseConnection(quint64 conn_id) {
  JXManager* jx = JXManager::getInstance();
  const QVector<SessionInfo> sessions = SessionsOf(conn_id);
  PObject request;
  request["action"] = "pause";
  request["connection_id"] = static_cast<PObject::integer_type>(conn_id);
  TLOG(DEBUG, kLog, "Pause connection %llu\n", (unsigned long long)conn_id);
  for (const SessionInfo& s : sessions) {
    request["session_id"] = static_cast<PObject::integer_type>(s.session_id);
    Send(request);
    jx->setSessionPaused(s.session_id);
    forgetSessionTransfers(s.session_id);
  }
  jx->pauseConnection(conn_id);
  // Sent in a second loop, after the connection itself is marked, so that a receiver reading the
  // status finds the final state of all sessions.
  for (const SessionInfo& s : sessions) emit sigUpdateSessionStatus_StartToControlCenter(s.session_id);
  refreshStatus();
}

void DaemonManager::resumeConnection(quint64 conn_id) {
  JXManager* jx = JXManager::getInstance();
  const QVector<SessionInfo> sessions = SessionsOf(conn_id);
  PObject request;
  request["action"] = "resume";
  request["connection_id"] = static_cast<PObject::integer_type>(conn_id);
  TLOG(INFO, kLog, "Resume connection %llu\n", (unsigned long long)conn_id);
  jx->resumeConnection(conn_id);
  // Each pass works on its own copy, since the list is const and addSession() is given a session
  // it can change.
  for (SessionInfo s : sessions) {
    TLOG(INFO, kLog, "Resume session %llu\n", (unsigned long long)s.session_id);
    request["session_id"] = static_cast<PObject::integer_type>(s.session_id);
    Send(request);
    // A session whose row is still enabled only needs its state set back. A disabled one is added
    // again with status 1.
    if (isSessionRowEnabled(s.session_id))
      jx->setSessionResumed(s.session_id, false);
    else
      addSession(s, 1, false, true);  // enables it again
    forgetSessionTransfers(s.session_id);
  }
  for (const SessionInfo& s : sessions) emit sigUpdateSessionStatus_StartToControlCenter(s.session_id);
  refreshStatus();
}

// Error -8 ends here with a log line: no request, no stored error and no status signal. The other
// values reach JXManager even when they get no request.
void DaemonManager::handleConnectionError(quint64 conn_id, int error) {
  if (error == -8) {
    TLOG(CRIT, kLog, "Unknown Connection Error occurs\n");
    return;
  }
  // No caller passes anything outside 0 to -8; such an error gets no request.
  const bool in_table = error <= 0 && error >= -7;
  // The range is checked before the index is formed: -7 gives index 7, the last entry, while 5 or
  // -20 gives an empty action instead of a read outside the table.
  const std::string action = in_table ? ConnectionErrorActions()[static_cast<size_t>(-error)] : std::string();
  QVector<SessionInfo> sessions;
  // Without the session list neither dravik nor JXManager hears of the error, so the connection
  // keeps its earlier state.
  if (JXManager::getInstance()->getSessionListByConnection(conn_id, &sessions) != 0) {
    TLOG(ERR, kLog, "Failed to get session list by connection id %llu\n", (unsigned long long)conn_id);
    return;
  }
  if (action == "pause") {
    PObject request;
    request["action"] = "pause";
    request["connection_id"] = static_cast<PObject::integer_type>(conn_id);
    for (const SessionInfo& s : sessions) {
      request["session_id"] = static_cast<PObject::integer_type>(s.session_id);
      Send(request);
      getLockedFileQueue()->remove(s.session_id, ustring());
    }
    Send(request);
  }
  // The error is stored after the pause requests and before the signals, so that the control
  // centre reads the new state when it is told to update.
  JXManager::getInstance()->handleConnectionError(conn_id, error);
  for (const SessionInfo& s : sessions) emit sigUpdateSessionStatus_StartToControlCenter(s.session_id);
  refreshStatus();
}

void DaemonManager::slotReloadConnection_StartFromErrorHandler(qulonglong conn_id) { reloadConnection(conn_id); }

void DaemonManager::slotRelinkJX_StartFromClientManager(ConnectionEntry conn_entry) {
  const ConnectionInfo& c = conn_entry.connection_info;
  // The NAS login session stays out of the log.
  TLOG(DEBUG, kLog, "Relink: jx_id '%s', server '%s', address %s:%d, user '%s', connection %llu, computer '%s'\n",
       c.jx_id.c_str_utf8(), c.server_name.c_str_utf8(), c.server_ip.c_str_utf8(), c.server_port,
       c.username.c_str_utf8(), (unsigned long long)c.conn_id, c.computer_name.c_str_utf8());
  // Must come before reloadConnection(), which gets only the id and reads the entry back from
  // JXManager; the other way round dravik would be sent the old keys.
  JXManager::getInstance()->updateConnection(conn_entry);
  reloadConnection(c.conn_id);
  emit sigRelinkJX_FinishToClientManager(conn_entry);
}

// The finish signal carries no result, as pauseConnection() reports none; it says that the steps
// were run, not that dravik agreed.
void DaemonManager::slotPauseConnection_StartFromClientManager(qulonglong conn_id) {
  pauseConnection(conn_id);
  emit sigPauseConnection_FinishToClientManager(conn_id);
}

void DaemonManager::slotResumeConnection_StartFromClientManager(qulonglong conn_id) {
  resumeConnection(conn_id);
  emit sigResumeConnection_FinishToClientManager(conn_id);
}

void DaemonManager::slotPause_StartFromTray() {
  QList<ConnectionEntry> connections;
  JXManager::getInstance()->getConnectionList(&connections);
  for (const ConnectionEntry& e : connections) pauseConnection(e.connection_info.conn_id);
  // pauseConnection() refreshes too, after each connection; this call also covers an empty
  // connection list.
  refreshStatus();
  // The resume and link slots end with the same call, so it is not the step that pauses the
  // connections; pauseConnection() above did that.
  pause();
  emit sigUnblockUI_StartToControlCenterAndTray();
}

void DaemonManager::slotResume_StartFromTray() {
  QList<ConnectionEntry> connections;
  JXManager::getInstance()->getConnectionList(&connections);
  for (const ConnectionEntry& e : connections) resumeConnection(e.connection_info.conn_id);
  refreshStatus();
  pause();
  emit sigUnblockUI_StartToControlCenterAndTray();
}

// The request names only the session, without a connection_id, and the connection's own state is
// not set here, unlike in pauseConnection().
void DaemonManager::slotPauseSession_StartFromClientManager(qulonglong session_id) {
  PObject request;
  request["action"] = "pause";
  request["session_id"] = static_cast<PObject::integer_type>(session_id);
  TLOG(DEBUG, kLog, "Pause session %llu\n", (unsigned long long)session_id);
  Send(request);
  forgetSessionTransfers(session_id);
  JXManager::getInstance()->setSessionPaused(session_id);
  emit sigUpdateSessionStatus_StartToControlCenter(session_id);
  refreshStatus();
  pause();
  emit sigPauseSession_FinishToClientManager(session_id);
}

void DaemonManager::slotResumeSession_StartFromClientManager(qulonglong session_id) {
  TLOG(INFO, kLog, "Resume session %llu\n", (unsigned long long)session_id);
  PObject request;
  request["action"] = "resume";
  request["session_id"] = static_cast<PObject::integer_type>(session_id);
  Send(request);
  forgetSessionTransfers(session_id);
  SessionInfo info;
  JXManager::getInstance()->getSessionInfo(session_id, &info);
  // The same choice as in resumeConnection(), but the flag is true for a session resumed on its
  // own and false for one resumed with its connection.
  if (isSessionRowEnabled(session_id))
    JXManager::getInstance()->setSessionResumed(session_id, true);
  else
    addSession(info, 1, false, true);
  emit sigUpdateSessionStatus_StartToControlCenter(session_id);
  refreshStatus();
  pause();
  emit sigResumeSession_FinishToClientManager(session_id);
}

void DaemonManager::slotResumeSessionForMounted_StartFromJXManager(qulonglong session_id) {
  // -9 is the code the error handler stores for an encrypted share that is not mounted.
  int error = 0;
  // A failed lookup and an error other than -9 both end here. A session that stands still for
  // another reason, such as a pause by the user, is therefore not started by a mount.
  if (JXManager::getInstance()->getSessionErr(session_id, &error) != 0 || error != -9) {
    TLOG(DEBUG, kLog, "This session (%llu) is already mounted!\n", (unsigned long long)session_id);
    return;
  }
  PObject request;
  request["action"] = "resume";
  request["session_id"] = static_cast<PObject::integer_type>(session_id);
  Send(request);
  // Sets back both values the error left behind: status 1 is one of the two for which the control
  // centre offers a pause, and error 0 makes a repeated call stop at the check above.
  updateSessionStatus(session_id, 1);
  updateSessionErr(session_id, 0);
  emit sigUpdateSessionStatus_StartToControlCenter(session_id);
  refreshStatus();
}

void DaemonManager::slotReloadSession_StartFromControlCenter(qulonglong session_id) {
  SessionInfo info;
  if (JXManager::getInstance()->getSessionInfo(session_id, &info) != 0) {
    TLOG(INFO, kLog, "reloadSession: session id %llu is invalid\n", (unsigned long long)session_id);
    return;
  }
  PObject request;
  request["action"] = "reload_session";
  request["session_id"] = static_cast<PObject::integer_type>(session_id);
  // Asks for the filter to be read again; a change of permission sends 0 here and a read_only
  // value instead. The session's state stays as it is, so no status signal follows.
  request["do_reload_filter"] = 1u;
  TLOG(DEBUG, kLog, "reloadSession : [%llu]\n", (unsigned long long)session_id);
  Send(request);
  refreshExplorerWindows();
}

void DaemonManager::slotSessionPermChanged_StartFromJXManager(QVector<SessionInfo> perm_change_list) {
  JXManager* jx = JXManager::getInstance();
  PObject request;
  request["action"] = "reload_session";
  request["do_reload_filter"] = 0u;
  for (const SessionInfo& s : perm_change_list) {
    SessionInfo held;
    // A session that has gone meanwhile is skipped, and the rest of the list is still handled.
    if (jx->getSessionInfo(s.session_id, &held) != 0) {
      TLOG(DEBUG, kLog, "permission_change: session id %llu is invalid\n", (unsigned long long)s.session_id);
      continue;
    }
    // Both fields are overwritten on each pass, while the action and the filter flag set above the
    // loop stay the same for all sessions.
    request["session_id"] = static_cast<PObject::integer_type>(s.session_id);
    request["read_only"] = s.is_read_only ? 1u : 0u;
    TLOG(INFO, kLog, "permission_change : [%llu] to [%s]\n", (unsigned long long)s.session_id,
         s.is_read_only ? "read-only" : "read-write");
    Send(request);
    // Works on the connection, so two changed sessions of one connection restart its monitor
    // twice.
    jx->restartShareMonitor(s.conn_id);
    jx->setSessionReadOnly(s.session_id, s.is_read_only);
    emit sigUpdateSessionStatus_StartToControlCenter(s.session_id);
  }
  refreshExplorerWindows();
}

// JXManager decides and this slot carries it out: answer[0] picks the step and answer[1] is the
// error for step 5. An answer of {5, -3} runs handleConnectionError() with -3, which pauses the
// sessions; {3, 0} resumes them.
void DaemonManager::slotHandleAutoConnResult_StartFromJXManager(qulonglong connection_id, int autoconn_result) {
  int answer[2] = {0, 0};
  if (JXManager::getInstance()->handleAutoConnResult(connection_id, autoconn_result, answer) != 0) return;
  switch (answer[0]) {
    case 5: handleConnectionError(connection_id, answer[1]); break;
    case 4: reloadConnection(connection_id); break;
    case 3: resumeConnection(connection_id); break;
    default: break;
  }
  // Reached after each answer, also one that asks for no step, but not when handleAutoConnResult()
  // fails, which leaves the stored error alone.
  JXManager::getInstance()->setAutoConnError(connection_id, 0);
}

void DaemonManager::slotLinkJX_StartFromClientManager(ConnectionEntry conn_entry, QVector<SessionInfo> sess_list) {
  const quint64 conn_id = conn_entry.connection_info.conn_id;
  // The connection is entered and dravik is told of it before its sessions are added, so that they
  // have a connection to belong to.
  addConnectionEntry(conn_entry);
  PObject request = connectionKeys(conn_entry);
  request["action"] = "link_connection";
  Send(request);
  for (SessionInfo& s : sess_list) {
    if (addSession(s, 1, false, true) < 0)
      TLOG(ERR, kLog, "Failed to addSession [%llu]\n", (unsigned long long)s.session_id);
  }
  int status = 0;
  bool all_error = false;
  JXManager* jx = JXManager::getInstance();
  // Looked at only after the sessions were added, because a failed addSession() is logged and does
  // not stop the link. Status 15 disables the connection again; other values, and a failed lookup,
  // start it with status 0 and no error.
  if (jx->getJXStatus(conn_id, &status, &all_error) == 0 && status == 15) {
    TLOG(INFO, kLog, "No available session, disableConnectionById %llu\n", (unsigned long long)conn_id);
    disableConnectionById(conn_id);
  } else {
    jx->setConnectionStatus(conn_id, 0);
    jx->setConnectionErr(conn_id, 0);
  }
  refreshStatus();
  pause();
  emit sigLinkJX_FinishToClientManager(conn_entry);
}

// The caller passes the session ids because the entries have already left JXManager by now. dravik
// loses the sessions first and the connection last, and the stored connection is deleted after
// that.
void DaemonManager::removeConnectionFromDaemon(quint64 conn_id, const QVector<quint64>& removed_sessions) {
  PObject remove;
  remove["connection_id"] = static_cast<PObject::integer_type>(conn_id);
  remove["action"] = "remove_session";
  for (quint64 id : removed_sessions) {
    remove["session_id"] = static_cast<PObject::integer_type>(id);
    Send(remove);
    TLOG(INFO, kLog, "remove session %llu from session_table\n", (unsigned long long)id);
    sessionenv::removeSessionEnv(id);
  }
  PObject unlink;
  unlink["connection_id"] = static_cast<PObject::integer_type>(conn_id);
  unlink["action"] = "unlink_connection";
  Send(unlink);
  SystemDB::deleteConnection(conn_id);
  SystemDB::removeServerViewList(conn_id);
  emit sigRefreshSyncFolderMenu_StartToTray();
}

void DaemonManager::unlinkConnection(quint64 conn_id) {
  QVector<quint64> removed;
  // Fills `removed` with the ids the next call needs, so the two calls cannot change places.
  removeConnectionEntry(conn_id, &removed);
  removeConnectionFromDaemon(conn_id, removed);
  // Asked after the removal, so it is true when this was the last connection. The overall status
  // is then not updated here, and the flag tells the client manager.
  const bool is_all_unlinked = JXManager::getInstance()->isConnectionListEmpty();
  if (!is_all_unlinked) updateOverallStatus();
  emit sigUnlinkConnection_FinishToClientManager(is_all_unlinked);
}

void DaemonManager::slotUnlinkConnection_StartFromClientManager(qulonglong conn_id) { unlinkConnection(conn_id); }

void DaemonManager::slotUnlinkConnection_StartFromErrorHandler(qulonglong conn_id) { unlinkConnection(conn_id); }

// Enables some sessions of one connection and removes others. The connection is taken from the
// first session of the first list that is not empty, so both lists must belong to the same
// connection.
void DaemonManager::slotSetSessions_StartFromControlCenter(QVector<SessionInfo> enable_session_list,
                                                           QVector<SessionInfo> disable_session_list) {
  JXManager* jx = JXManager::getInstance();
  quint64 conn_id = 0;
  if (!enable_session_list.isEmpty())
    conn_id = enable_session_list.first().conn_id;
  else if (!disable_session_list.isEmpty())
    conn_id = disable_session_list.first().conn_id;
  else {
    TLOG(ERR, kLog, "Cannot get conn_id from session\n");
    // The control centre blocks its window after asking for this, so the early way out has to lift
    // the block as well.
    emit sigUnblockUI_StartToControlCenterAndTray();
    return;
  }
  // Asks JXManager anew on each call, because the answer before the changes is compared with the
  // one after them. A failed lookup counts as no sessions.
  auto current = [&]() {
    QVector<SessionInfo> sessions;
    if (jx->getSessionListByConnection(conn_id, &sessions) != 0) {
      TLOG(ERR, kLog, "Fail to get enabled session list by connection id %llu\n", (unsigned long long)conn_id);
      sessions.clear();
    }
    return sessions;
  };
  // Has to be taken before the loop below adds sessions, or a connection linked just now could not
  // be told from one that was already running.
  const bool had_sessions = !current().isEmpty();
  if (!had_sessions && !enable_session_list.isEmpty()) {
    TLOG(INFO, kLog, "Link connection: Add session on unlinked connection\n");
    linkConnectionById(conn_id);
  }
  for (SessionInfo& s : enable_session_list) {
    int jx_status = 0;
    bool all_error = false;
    // A connection without sessions reads as paused (2) while other connections have some; it
    // was just linked, so its first session runs.
    const bool paused =
        had_sessions && jx->getJXStatus(s.conn_id, &jx_status, &all_error) == 0 && jx_status == 2;
    // On a paused connection (2) a new session joins with status 3; otherwise, and when the status
    // cannot be read, it starts with 1.
    const int status = paused ? 3 : 1;
    if (addSession(s, status, false, true) < 0)
      TLOG(ERR, kLog, "Failed to addSession [%llu]\n", (unsigned long long)s.session_id);
  }
  for (const SessionInfo& s : disable_session_list) {
    SessionInfo held;
    // An unknown id is skipped before dravik or the database is touched. For a known one the entry
    // in memory goes last, after its request, transfers and stored row.
    if (jx->getSessionInfo(s.session_id, &held) != 0) {
      TLOG(ERR, kLog, "setSessions can't finde session %llu\n", (unsigned long long)s.session_id);
      continue;
    }
    PObject remove;
    remove["action"] = "remove_session";
    remove["session_id"] = static_cast<PObject::integer_type>(s.session_id);
    Send(remove);
    getLockedFileQueue()->remove(s.session_id, ustring());
    WorkerInfoMgr::getInstance()->removeSession(s.session_id);
    SystemDB::deleteSession(s.session_id);
    removeSessionEntry(s.session_id);
  }
  // Also true when a connection was linked above but none of its sessions could be added; it is
  // then disabled again.
  if (current().isEmpty()) {
    TLOG(INFO, kLog, "Unlink connection: Remove the last one session\n");
    disableConnectionById(conn_id);
  }
  updateOverallStatus();
  emit sigRefreshSyncFolderMenu_StartToTray();
  // Sent after all the changes, so the window stays blocked until the lists are settled.
  emit sigUnblockUI_StartToControlCenterAndTray();
  refreshExplorerWindows();
}
