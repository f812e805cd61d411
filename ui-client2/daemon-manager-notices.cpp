// What comes back from dravik: its notices (files in sync, refused, locked; errors), the
// status reply polled once a second, and a failed poll.
#include <list>
#include <map>
#include <utility>

#include "daemon-manager.h"
#include "daemon-status-monitor.h"
#include "jx-manager.h"
#include "log.h"
#include "pc-error-handler.h"
#include "shell-functions.h"
#include "ui-event-queue.h"
#include "ui-global-status.h"
#include "worker-info-mgr.h"

#include <QProcess>

namespace {

const char kLog[] = "daemon_mgr_debug";

std::string Text(const PObject& o) { return o.toString().c_str_utf8(); }

// 1 for a create, modify or rename, 2 for anything else.
int FileAction(int event_type) { return (event_type == 1 || event_type == 3 || event_type == 4) ? 1 : 2; }

// One row per kind of file notice: its name, the function that returns its queue, and the log line
// for a missing path. Storing the function means the queue is fetched when a notice arrives, and
// its address also tells the "recent_file" row from the others.
struct FileNotice {
  const char* kind;
  UIEventQueue* (*queue)();
  const char* empty_line;
};

// Another notice with the same four fields (event_type, session_id, path, is_dir) needs only a row
// here.
const FileNotice kFileNotices[] = {
    {"recent_file", getRecentFileQueue, "recently changed file is empty\n"},
    {"syncing_file", getSyncingFileQueue, "syncing file is empty\n"},
    {"readonly_file", getReadOnlyFileQueue, "readonly file is empty\n"},
    {"no_perm_file", getNoPermFileQueue, "no perm file is empty\n"},
};

// dravik's error codes that have a reaction in the tray. -24 (a certificate refused or no longer
// matching its pin) is shown as a certificate failure; without it the connection would stop
// syncing without a word.
const std::pair<int, int> kDaemonErrorTypes[] = {
    {-6, UI_ERR_TYPE_AUTH},           {-10, UI_ERR_TYPE_VERSION},
    {-15, UI_ERR_TYPE_QUOTA},         {-16, UI_ERR_TYPE_DISKFULL},
    {-17, UI_ERR_TYPE_SYNCFOLDER_MISS}, {-18, UI_ERR_TYPE_VIEW},
    {-19, UI_ERR_TYPE_PERMISS},       {-20, UI_ERR_TYPE_VIEW_PATH},
    {-22, UI_ERR_TYPE_LOCAL_DISKFULL}, {-24, UI_ERR_TYPE_CERTIFICATE},
    {-25, UI_ERR_TYPE_PERMISS_READ_ONLY}, {-28, UI_ERR_TYPE_NOT_MOUNTED},
    {-29, UI_ERR_TYPE_WATCH_VOL_UMOUNT}, {-30, UI_ERR_TYPE_SESSION_INITIAL},
    {-32, UI_ERR_TYPE_BUILD_NUM_CHANGED},
};

}  // namespace

// Looks the code up in the table and gives -1 when it is not listed: -24 gives
// UI_ERR_TYPE_CERTIFICATE, -21 gives -1.
int DaemonManager::DaemonErrorToType(int daemon_code) {
  for (const auto& e : kDaemonErrorTypes)
    if (e.first == daemon_code) return e.second;
  return -1;
}

// The match is exact, case included: "Connected" gives -1, which applyConnectionStatus reports as
// a failure.
int DaemonManager::ConnectionStatusStringToCode(const ustring& status) {
  const std::string s = status.c_str_utf8();
  if (s == "connected") return 0;
  if (s == "disconnected") return 1;
  return -1;
}

// These numbers are the ones the manager keeps for sessions: the link sequence starts sessions
// with 1, and addSession sends no "resume" for 3.
int DaemonManager::SessionStatusStringToCode(const ustring& status) {
  const std::string s = status.c_str_utf8();
  if (s == "uptodate") return 1;
  if (s == "syncing") return 2;
  if (s == "pause") return 3;
  return -1;
}

// Sorts a notice by its "notify" text: errors first, then the kinds in the table, then locked
// files. Each of these branches returns, so only an unknown kind reaches the last log line.
void DaemonManager::slotHandleDaemonNotify_StartFromMessageHandler(PObject notify) {
  TLOG(DEBUG, kLog, "notify %s\n", Text(notify).c_str());
  if (!notify.hasMember("notify")) {
    TLOG(INFO, kLog, "unknown notify %s\n", Text(notify).c_str());
    return;
  }
  const std::string kind = notify["notify"].asString().c_str_utf8();
  if (kind == "error") {
    handleDaemonError(notify);
    return;
  }
  for (const FileNotice& n : kFileNotices) {
    if (kind != n.kind) continue;
    UIFileEvent event;
    // An event_type of 3 becomes action 1, an event_type of 2 becomes action 2.
    event.action = FileAction(notify["event_type"].asInt32());
    event.session_id = notify["session_id"].asUInt64();
    event.path = notify["path"].asString();
    event.is_dir = notify["is_dir"].asBool();
    if (event.path.empty()) {
      TLOG(ERR, kLog, "%s", n.empty_line);
      return;
    }
    n.queue()->push(event);
    // A recent change to a file takes it off the locked list. The other three kinds leave that
    // list as it is.
    if (n.queue == getRecentFileQueue) getLockedFileQueue()->remove(event.session_id, event.path);
    return;
  }
  if (kind == "locked_file") {
    UIFileEvent event;
    event.action = 0;
    event.session_id = notify["session_id"].asUInt64();
    event.path = notify["path"].asString();
    if (event.path.empty()) {
      TLOG(ERR, kLog, "locked filed path is empty\n");
      return;
    }
    const PObject& error = notify["error"];
    // Both details are optional; without them the event keeps the values it was constructed with.
    if (error.hasMember("reason")) event.reason = error["reason"].asString();
    if (error.hasMember("code")) event.code = error["code"].asInt32();
    // A file can be reported as locked again and again; the test keeps repeated notices from
    // piling up in the queue.
    if (!getLockedFileQueue()->contains(event)) getLockedFileQueue()->push(event);
    return;
  }
  TLOG(INFO, kLog, "not implement notify %s\n", kind.c_str());
}

// Serves both dravik's error notices and the refusals from addSession. It returns -1, before
// anything is changed, when a connection or session named in the notice cannot be found, and 0
// otherwise, even for a code without a reaction. A notice that names neither id is handled with
// empty records.
int DaemonManager::handleDaemonError(const PObject& notice) {
  // Lives only for this call, and its connections end with it. The first two signals run slots of
  // this object; the third is passed on as a signal of this object.
  PCClientErrorHandler handler;
  connect(&handler, &PCClientErrorHandler::sigReloadConnection_StartToDaemonManager, this,
          &DaemonManager::slotReloadConnection_StartFromErrorHandler);
  connect(&handler, &PCClientErrorHandler::sigUnlinkConnection_StartToDaemonManager, this,
          &DaemonManager::slotUnlinkConnection_StartFromErrorHandler);
  connect(&handler, &PCClientErrorHandler::sigPackageVersionCheck_StartToDaemonManager, this,
          &DaemonManager::sigPackageVersionCheck_StartToClientManager);

  ConnectionInfo conn;
  SessionInfo session;
  std::list<SessionInfo> affected;
  quint64 conn_id = 0, session_id = 0;
  if (notice.hasMember("connection_id")) {
    conn_id = notice["connection_id"].asUInt64();
    if (SystemDB::getConnectionInfoById(conn_id, conn) != 0) {
      TLOG(ERR, kLog, "failed to get connection info of connection %llu\n", (unsigned long long)conn_id);
      return -1;
    }
    // An error on a connection concerns all its sessions, so each of them gets the locked-file
    // removal and the status signal below.
    SystemDB::getSessionListByConnectionID(affected, conn_id);
  }
  if (notice.hasMember("session_id")) {
    session_id = notice["session_id"].asUInt64();
    // The lookup answers 0 also when no row matches; a record that keeps the id 0 set here was
    // not found.
    session.session_id = 0;
    // The last test is needed because an id of 0 in the notice would equal the 0 preset above and
    // pass as found.
    if (SystemDB::getSessionInfoBySessionID(session_id, session) != 0 || session.session_id != session_id ||
        session_id == 0) {
      TLOG(ERR, kLog, "failed to get session info of session %llu\n", (unsigned long long)session_id);
      return -1;
    }
    // If the notice names a connection as well, this session may already be in the list; it then
    // just gets the removal and the signal twice.
    affected.push_back(session);
  }
  const int code = notice["error_type"].asInt32();
  for (const SessionInfo& s : affected) getLockedFileQueue()->remove(s.session_id, ustring());
  TLOG(INFO, kLog, "handle error %d in connection %llu, session %llu.\n", code, (unsigned long long)conn_id,
       (unsigned long long)session_id);
  // A code missing from the table does not end the handling: it goes on as UI_ERR_TYPE_NONE, and
  // the signals and the overall status still follow.
  int type = DaemonErrorToType(code);
  if (type < 0) {
    TLOG(WARNING, kLog, "unhandled daemon error code %d\n", code);
    type = UI_ERR_TYPE_NONE;
  }
  // Runs before the signals and the overall status, so that both show what the handler has
  // changed.
  handler.handle(conn, session, type);
  for (const SessionInfo& s : affected) emit sigUpdateSessionStatus_StartToControlCenter(s.session_id);
  updateOverallStatus();
  refreshExplorerWindows();
  return 0;
}

// Applies one status reply in three parts: connections, sessions, workers. A missing connection or
// session list leaves the known values alone, while a missing worker list empties the worker
// information.
void DaemonManager::slotProcessDaemonStatusChange_StartFromStatusMonitor(PObject status_response) {
  JXManager* jx = JXManager::getInstance();
  bool conn_changed = false, session_changed = false;

  if (!status_response.hasMember("connection_list")) {
    TLOG(DEBUG, kLog, "no connection list\n");
  } else {
    for (const PObject& e : status_response["connection_list"].asArray()) {
      const quint64 id = e["connection_id"].asUInt64();
      int code = 0;
      bool all_error = false;
      // A connection the manager does not know is passed over without a log line.
      if (jx->getJXStatus(id, &code, &all_error) != 0) continue;
      // The tray's own failure states win over the reply. If connection 7 stands at 15 and dravik
      // reports "connected", the entry is skipped and 15 stays.
      if (JXManager::isJXErrorStatus(code) || code == 2 || code == 15 || all_error) continue;
      bool changed = false;
      if (applyConnectionStatus(id, e["status"].asString(), changed) < 0)
        TLOG(ERR, kLog, "%s: fail to handle connection changed for %llu\n",
             "slotProcessDaemonStatusChange_StartFromStatusMonitor", (unsigned long long)id);
      else if (changed)
        conn_changed = true;
    }
  }

  if (!status_response.hasMember("session_list")) {
    TLOG(DEBUG, kLog, "no session list\n");
  } else {
    // Summed afresh for each reply and then set, not added to the old figure: sessions with 3 and
    // 4 unfinished files give 7. A session that could not be applied, or that carries no count,
    // adds nothing.
    int total = 0;
    for (const PObject& e : status_response["session_list"].asArray()) {
      const quint64 id = e["session_id"].asUInt64();
      bool changed = false;
      if (applySessionStatus(id, e["status"].asString(), changed) < 0) {
        TLOG(ERR, kLog, "slotHandleDaemonStatusFromStatusMonitor can't finde session %llu\n",
             (unsigned long long)id);
        continue;
      }
      if (changed) session_changed = true;
      if (e.hasMember("unfinished_files")) {
        const int count = static_cast<int>(e["unfinished_files"].asUInt32());
        total += count;
        jx->setSessionUnfinishedFiles(id, count);
      }
    }
    UIGlobalStatus::getInstance()->setUnfinishedFiles(total);
  }

  // Either kind of change can alter the overall status, but Explorer windows are refreshed only
  // when a connection changed.
  if (session_changed || conn_changed) updateOverallStatus();
  if (conn_changed) refreshExplorerWindows();

  if (!status_response.hasMember("worker_list")) {
    WorkerInfoMgr::getInstance()->clear();
    return;
  }
  WorkerInfoMgr::WorkerInfoMap workers;
  for (const PObject& e : status_response["worker_list"].asArray()) {
    WorkerInfoKey key;
    key.session_id = e["session_id"].asUInt64();
    key.path = e["path"].asString();
    // The path is half of the key, so an entry without one cannot be told apart from others of its
    // session.
    if (key.path.empty()) {
      TLOG(ERR, kLog, "empty path for worker status, ignore this\n");
      continue;
    }
    WorkerInfo info;
    info.action = e["status"].asString();
    info.trans_bytes = e["progress"].asUInt64();
    info.total_bytes = e["total_size"].asUInt64();
    workers.insert(std::make_pair(key, info));  // the first of two equal keys stays
    // A file that a worker is busy with is taken off the locked list.
    getLockedFileQueue()->remove(key.session_id, key.path);
  }
  // Progress and rates are worked out against the previous reply.
  WorkerInfoMgr::getInstance()->updateWorkerInfoMap(workers);
}

// Returns -1 for a status text without a code or when the manager rejects the update, and 0
// otherwise. The result in changed comes from the manager, so callers set it to false first.
int DaemonManager::applyConnectionStatus(quint64 conn_id, const ustring& status, bool& changed) {
  const int code = ConnectionStatusStringToCode(status);
  if (code < 0) {
    TLOG(INFO, kLog, "unmapped connection status '%s'\n", status.c_str_utf8());
    return -1;
  }
  bool reconnect = false;
  if (JXManager::getInstance()->updateConnectionStatus(conn_id, code, &changed, &reconnect) != 0) {
    TLOG(INFO, kLog, "check connection status changed failed\n");
    return -1;
  }
  // The manager decides whether the new status calls for a reconnect; this method only starts it.
  if (reconnect) handleConnectionError(conn_id, -1);
  return 0;
}

// Works like applyConnectionStatus, but emits its own signal, and only on a real change; otherwise
// every poll would have the control center redraw each session.
int DaemonManager::applySessionStatus(quint64 session_id, const ustring& status, bool& changed) {
  const int code = SessionStatusStringToCode(status);
  if (code < 0) {
    TLOG(INFO, kLog, "unmapped session status '%s'\n", status.c_str_utf8());
    return -1;
  }
  if (JXManager::getInstance()->updateSessionStatus(session_id, code, &changed) != 0) {
    TLOG(INFO, kLog, "check daemon status changed failed for sess_id %llu\n", (unsigned long long)session_id);
    return -1;
  }
  if (changed) emit sigUpdateSessionStatus_StartToControlCenter(session_id);
  return 0;
}

// A failed poll alone does not count as a loss: while the process is still running, nothing
// happens.
void DaemonManager::slotCheckDaemonAlive_StartFromStatusMonitor() {
  if (m_daemon_process && m_daemon_process->state() == QProcess::Running) return;
  // A failure the monitor queued before it was stopped: the loss is told once.
  if (!m_status_monitor->isRunning()) return;
  // Waits for the monitor's thread to end, so a call that is already queued finds it not running
  // and stops at the test above.
  stopStatusMonitor();
  emit sigDaemonCrash_StartToClientManager();
}
