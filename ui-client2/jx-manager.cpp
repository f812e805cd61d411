/*
 * Holds the table of NAS connections and the table of their sync sessions, and derives from both
 * the status of one connection and of the whole tray. Public methods lock and then call the
 * Unlocked forms, which expect the locks to be held already. Where both are needed, m_conn_mutex
 * is taken before m_session_mutex; another order could deadlock. Status and error changes go to
 * memory and to SystemDB together. Each connection object runs an auto-connect and a share
 * monitor, whose signals are relayed onwards from here, and whose threads are waited for only
 * after the locks are released.
 */
#include "jx-manager.h"

#include <QCoreApplication>
#include <QMetaType>

#include <utility>

#include "conn-finder-result.h"
#include "log.h"
#include "monotonic-clock.h"
#include "nas-request.h"

namespace {

const ustring& Component() {
  // Allocated and never freed, so the name can still be used while static objects are destroyed at
  // exit, the manager's own instance among them. The hook and its mutex below are kept in the same
  // way.
  static const ustring* c = new ustring("daemon_mgr_debug");
  return *c;
}

using Lock = std::lock_guard<std::mutex>;

// A disconnected connection counts as lost once it was last connected this long ago.
const int64_t kReconnectAfterMs = 30 * 1000;
// The auto-connect probe of a lost connection.
const int kLostProbeInterval = 5;

std::mutex& HookMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::function<void(ConnectionObj*)>& NewConnectionHook() {
  static std::function<void(ConnectionObj*)>* hook = new std::function<void(ConnectionObj*)>;
  return *hook;
}

// NAS status of a connection error, or -1 when the error decides nothing (0, -8 and
// anything unknown).
int StatusOfConnectionError(int error) {
  // A result of -1 makes getJXStatusUnlocked go on to the paused and disabled states and then to
  // the sessions.
  switch (error) {
    case CONN_ERR_LOST: return JX_STATUS_LOST;
    case CONN_ERR_SSL_VERIFY: return JX_STATUS_SSL_VERIFY_FAIL;
    case CONN_ERR_AUTH: return JX_STATUS_AUTH_FAIL;
    case CONN_ERR_JX_ID_CHANGE: return JX_STATUS_JX_ID_CHANGE;
    case CONN_ERR_VERSION: return JX_STATUS_VERSION;
    case CONN_ERR_OLD_CLIENT: return JX_STATUS_OLD_CLIENT;
    case CONN_ERR_OLD_SERVER: return JX_STATUS_OLD_SERVER;
    default: return -1;
  }
}

// NAS status when every session in error has this one code.
int StatusOfSessionError(int error) {
  switch (error) {
    case SESSION_ERR_VIEW: return JX_STATUS_SESSION_ERROR;
    case SESSION_ERR_PERMISSION: return JX_STATUS_NO_PERMISSION;
    case SESSION_ERR_QUOTA: return JX_STATUS_QUOTA;
    case SESSION_ERR_NAS_DISK_FULL: return JX_STATUS_NAS_DISK_FULL;
    case SESSION_ERR_LOCAL_DISK_FULL: return JX_STATUS_LOCAL_DISK_FULL;
    case SESSION_ERR_NOT_MOUNTED: return JX_STATUS_NOT_MOUNTED;
    case SESSION_ERR_VOLUME_UNMOUNTED:
    case SESSION_ERR_SESSION_INITIAL: return JX_STATUS_SESSION_ERROR;
    default: return JX_STATUS_UP_TO_DATE;  // -6, -7, -8 and unknown codes
  }
}

}  // namespace

JXManager* JXManager::getInstance() {
  static JXManager instance;
  return &instance;
}

JXManager::JXManager() : QObject(nullptr) {
  // The relays are queued to this object's thread; whichever thread asks first, that is the
  // application's thread, whose loop runs as long as the tray does.
  if (QCoreApplication* app = QCoreApplication::instance()) moveToThread(app->thread());
  // The relayed signals cross threads queued.
  qRegisterMetaType<SessionInfo>("SessionInfo");
  qRegisterMetaType<QVector<SessionInfo>>("QVector<SessionInfo>");
  qRegisterMetaType<std::list<uint64_t>>("std::list<uint64_t>");
}

JXManager::~JXManager() { clear(); }

void JXManager::SetNewConnectionHookForTest(std::function<void(ConnectionObj*)> hook) {
  // The hook has its own mutex, which addConnection takes while holding m_conn_mutex. This method
  // takes only the hook mutex, so the two cannot block each other.
  Lock lock(HookMutex());
  NewConnectionHook() = std::move(hook);
}

bool JXManager::inspectConnectionForTest(quint64 conn_id,
                                         const std::function<void(ConnectionObj&)>& look) {
  Lock lock(m_conn_mutex);
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) return false;
  // Runs with m_conn_mutex held, which keeps the object alive during the call. The mutex is not
  // recursive, so the callback must not call a method that locks it.
  look(*obj);
  return true;
}

// --- unlocked forms ------------------------------------------------------------------------------

ConnectionObj* JXManager::findConnectionUnlocked(quint64 conn_id) {
  auto it = m_conn_map.constFind(conn_id);
  return it == m_conn_map.constEnd() ? nullptr : it.value();
}

void JXManager::setConnectionStatusUnlocked(ConnectionObj* obj, quint64 conn_id, int status) {
  obj->m_status = status;
  // Only a connected status moves the time stamp, from which updateConnectionStatus measures how
  // long a connection has been gone.
  if (status == CONN_STATUS_CONNECTED) obj->m_last_connected_time = UiMonotonicMs();
  SystemDB::setConnectionStatus(conn_id, status);  // a failure is SystemDB's to log
}

void JXManager::setConnectionErrUnlocked(ConnectionObj* obj, quint64 conn_id, int error) {
  obj->m_error = error;
  SystemDB::setConnectionErr(conn_id, error);
}

void JXManager::stopMonitorsUnlocked(ConnectionObj* obj, MonitorStops* later) {
  obj->stopAutoConnMonitor(later);
  obj->stopShareMonitor(later);
}

namespace {

// The object leaves the table under the lock; its monitors are waited for, and it is deleted,
// once the lock is released.
void DeleteAfterStops(ConnectionObj* obj, MonitorStops& stops) {
  obj->stopAutoConnMonitor(&stops);
  obj->stopShareMonitor(&stops);
  // The object must already be out of m_conn_map, or leave it before the lock is released: after
  // that, nobody may find a pointer that this step is about to delete.
  stops.then([obj] {
    obj->autoConnMonitor()->waitForEnd();
    obj->shareMonitor()->waitForEnd();
    delete obj;
  });
}

}  // namespace

void JXManager::startMonitorsUnlocked(ConnectionObj* obj) {
  obj->startAutoConnMonitor();
  obj->startShareMonitor();
}

void JXManager::resumeConnectionObjectUnlocked(ConnectionObj* obj, quint64 conn_id) {
  // Set before the monitors start, so that an old time stamp cannot make a freshly resumed
  // connection look long lost.
  obj->m_last_connected_time = UiMonotonicMs();
  startMonitorsUnlocked(obj);
  setConnectionStatusUnlocked(obj, conn_id, CONN_STATUS_CONNECTED);
  setConnectionErrUnlocked(obj, conn_id, CONN_ERR_NONE);
}

void JXManager::setSessionStatusUnlocked(SessionEntry* entry, int status) {
  entry->status = status;
  SystemDB::setSessionStatus(entry->session_id, status);
}

void JXManager::setSessionErrUnlocked(SessionEntry* entry, int error) {
  entry->error = error;
  SystemDB::setSessionErr(entry->session_id, error);
}

// --- connections ---------------------------------------------------------------------------------

void JXManager::addConnection(const ConnectionEntry& entry) {
  // Declared before the lock and therefore destroyed after it: the waiting for monitor threads
  // happens once m_conn_mutex is free, so a monitor that needs the mutex to finish cannot deadlock
  // with this thread. The other methods with a MonitorStops depend on the same order of
  // declarations.
  MonitorStops stops;
  Lock lock(m_conn_mutex);
  const quint64 conn_id = entry.connection_info.conn_id;
  auto held = m_conn_map.find(conn_id);
  // An id that is already held gets a new object; the former one is stopped and deleted, and its
  // remembered auto-connect error goes with it.
  if (held != m_conn_map.end()) {
    ConnectionObj* previous = held.value();
    m_conn_map.erase(held);
    DeleteAfterStops(previous, stops);
    m_autoconn_error.remove(conn_id);
  }
  auto* obj = new ConnectionObj(entry);
  m_conn_map.insert(conn_id, obj);
  // Signals are connected, and the hook is run, before either monitor starts, so that no early
  // result is lost. Each connection links a signal to a signal of this object and needs no slot in
  // between.
  connect(obj, &ConnectionObj::sigListShareDone_StartToJXManager, this,
          &JXManager::sigListShareDone_StartToDaemonManager);
  connect(obj, &ConnectionObj::sigReportAutoConnResult_StartToJXManager, this,
          &JXManager::sigReportAutoConnResult_StartToDaemonManager);
  connect(obj, &ConnectionObj::sigRemoveSessions_StartToJXManager, this,
          &JXManager::sigRemoveSessions_StartToDaemonManager);
  connect(obj, &ConnectionObj::sigPermChangeSessions_StartToJXManager, this,
          &JXManager::sigPermChangeSessions_StartToDaemonManager);
  connect(obj, &ConnectionObj::sigResumeSessionForMounted_StartToJXManager, this,
          &JXManager::sigResumeSessionForMounted_StartToDaemonManager);
  connect(obj, &ConnectionObj::sigPackageVersionCheck_StartToJXManager, this,
          &JXManager::sigPackageVersionCheck_StartToClientManager);
  {
    Lock hook_lock(HookMutex());
    if (NewConnectionHook()) NewConnectionHook()(obj);
  }
  // A connection that is not linked gets no auto-connect probing, but its shares are monitored all
  // the same.
  if (entry.connection_info.linked != 0) obj->startAutoConnMonitor();
  obj->startShareMonitor();
}

void JXManager::updateConnection(const ConnectionEntry& entry) {
  MonitorStops stops;
  Lock lock(m_conn_mutex);
  ConnectionObj* obj = findConnectionUnlocked(entry.connection_info.conn_id);
  if (!obj) return;
  // The starts below take the threads back: their next cycle reads the new records.
  obj->stopShareMonitor(&stops);
  obj->stopAutoConnMonitor(&stops);
  obj->setConnEntry(entry);
  obj->startShareMonitor();
  obj->startAutoConnMonitor();
}

// Needs both locks, so that no other thread can see the sessions of a connection that has already
// gone. Sessions with this id are removed even when the connection itself is not in the table;
// their ids are appended to removed_sessions if it is given.
void JXManager::removeConnection(quint64 conn_id, QVector<quint64>* removed_sessions) {
  MonitorStops stops;
  Lock conn_lock(m_conn_mutex);
  Lock session_lock(m_session_mutex);
  auto held = m_conn_map.find(conn_id);
  if (held != m_conn_map.end()) {
    ConnectionObj* obj = held.value();
    m_conn_map.erase(held);
    DeleteAfterStops(obj, stops);
    m_autoconn_error.remove(conn_id);
  }
  // erase returns the next element, so the iterator is advanced by hand only for sessions that
  // stay.
  for (auto it = m_session_map.begin(); it != m_session_map.end();) {
    if (it.value()->conn_id != conn_id) {
      ++it;
      continue;
    }
    if (removed_sessions) removed_sessions->append(it.key());
    delete it.value();
    it = m_session_map.erase(it);
  }
}

int JXManager::getConnectionEntry(quint64 conn_id, ConnectionEntry* out) {
  Lock lock(m_conn_mutex);
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) return -1;
  if (out) *out = obj->connEntry();
  return 0;
}

int JXManager::getConnectionByJXId(const ustring& jx_id, ConnectionEntry* out) {
  Lock lock(m_conn_mutex);
  for (ConnectionObj* obj : m_conn_map) {
    // Works on a copy of the entry, which is moved to the caller on a match. A null out turns the
    // call into a mere test for existence.
    ConnectionEntry entry = obj->connEntry();
    if (entry.connection_info.jx_id == jx_id) {
      if (out) *out = std::move(entry);
      return 0;
    }
  }
  return -1;
}

void JXManager::getConnectionList(QList<ConnectionEntry>* out) {
  Lock conn_lock(m_conn_mutex);
  Lock session_lock(m_session_mutex);
  if (!out) return;
  // Appends to the caller's list without clearing it first.
  for (ConnectionObj* obj : m_conn_map) out->append(obj->connEntry());
}

bool JXManager::isConnectionListEmpty() {
  Lock lock(m_conn_mutex);
  return m_conn_map.isEmpty();
}

void JXManager::setConnectionStatus(quint64 conn_id, int status) {
  Lock lock(m_conn_mutex);
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) {
    TLOG(INFO, Component(), "Connection id %llu is not found\n", conn_id);
    return;
  }
  setConnectionStatusUnlocked(obj, conn_id, status);
}

int JXManager::getConnectionStatus(quint64 conn_id, int* out) {
  Lock lock(m_conn_mutex);
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) {
    TLOG(INFO, Component(), "Connection id %llu is not found\n", conn_id);
    return -1;
  }
  if (out) *out = obj->m_status;
  return 0;
}

void JXManager::setConnectionErr(quint64 conn_id, int error) {
  Lock lock(m_conn_mutex);
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) {
    TLOG(INFO, Component(), "connection id %llu not found\n", conn_id);
    return;
  }
  setConnectionErrUnlocked(obj, conn_id, error);
}

int JXManager::getConnectionErr(quint64 conn_id, int* out) {
  Lock lock(m_conn_mutex);
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) {
    TLOG(INFO, Component(), "Connection id %llu is not found\n", conn_id);
    return -1;
  }
  if (out) *out = obj->m_error;
  return 0;
}

void JXManager::setAutoConnError(quint64 conn_id, int value) {
  Lock lock(m_conn_mutex);
  if (!findConnectionUnlocked(conn_id)) return;
  m_autoconn_error.insert(conn_id, value);
}

int JXManager::getAutoConnError(quint64 conn_id, int* out) {
  Lock lock(m_conn_mutex);
  if (!findConnectionUnlocked(conn_id)) return -1;
  // A known connection without a stored value reports 0; -1 is returned only for an unknown
  // connection.
  if (out) *out = m_autoconn_error.value(conn_id, 0);
  return 0;
}

void JXManager::wakeupAutoConnMonitor(quint64 conn_id) {
  Lock lock(m_conn_mutex);
  if (ConnectionObj* obj = findConnectionUnlocked(conn_id)) obj->wakeupAutoConnMonitor();
}

void JXManager::wakeupAllAutoConnMonitors() {
  Lock lock(m_conn_mutex);
  for (ConnectionObj* obj : m_conn_map) obj->wakeupAutoConnMonitor();
}

// The thread is only asked to stop while the lock is held; stops deals with the waiting after the
// lock is released.
void JXManager::stopAutoConnMonitor(quint64 conn_id) {
  MonitorStops stops;
  Lock lock(m_conn_mutex);
  if (ConnectionObj* obj = findConnectionUnlocked(conn_id)) obj->stopAutoConnMonitor(&stops);
}

void JXManager::restartShareMonitor(quint64 conn_id) {
  MonitorStops stops;
  Lock lock(m_conn_mutex);
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) return;
  obj->stopShareMonitor(&stops);
  obj->startShareMonitor();
}

void JXManager::cancelShareMonitor(quint64 conn_id) {
  Lock lock(m_conn_mutex);
  if (ConnectionObj* obj = findConnectionUnlocked(conn_id)) obj->cancelShareMonitor();
}

int JXManager::handleGetServerFolderList(quint64 conn_id, quint64 view_id, const ustring& path,
                                         std::list<ustring>* out) {
  // The entry is copied under the lock and the request is made without it, so a slow or
  // unreachable NAS does not hold up every other user of the connection table.
  ConnectionEntry entry;
  {
    Lock lock(m_conn_mutex);
    ConnectionObj* obj = findConnectionUnlocked(conn_id);
    if (!obj) return -1;
    entry = obj->connEntry();
  }
  TLOG(DEBUG, Component(), "handleGetServerFolderList view_id = [%llu], path = [%s]\n", view_id,
          path.c_str_utf8());
  std::list<ustring> unused;
  // A negative code from the request goes to the caller unchanged; any other result becomes 0.
  // Without an out list the folders land in a local list and are dropped.
  const int ret = ProJXGetSubFolderList(out ? *out : unused, entry, view_id, path);
  if (ret < 0) {
    TLOG(ERR, Component(), "Failed to ProJXGetSubFolderListBySession '%d'.\n", ret);
    return ret;
  }
  return 0;
}

void JXManager::pauseConnection(quint64 conn_id) {
  MonitorStops stops;
  Lock conn_lock(m_conn_mutex);
  Lock session_lock(m_session_mutex);
  // Id 0 stands for all connections, here and in resumeConnection.
  if (conn_id == 0) {
    pauseAllUnlocked(&stops);
    return;
  }
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) {
    TLOG(ERR, Component(), "connection id %llu not found\n", conn_id);
    return;
  }
  // The monitors are stopped first, then status and error are set for the connection and each of
  // its sessions. Clearing the error matters: getJXStatusUnlocked looks at it before the status,
  // so a remaining error would hide the pause.
  stopMonitorsUnlocked(obj, &stops);
  setConnectionStatusUnlocked(obj, conn_id, CONN_STATUS_PAUSED);
  setConnectionErrUnlocked(obj, conn_id, CONN_ERR_NONE);
  for (SessionEntry* entry : m_session_map) {
    if (entry->conn_id != conn_id) continue;
    setSessionStatusUnlocked(entry, SESSION_STATUS_PAUSED);
    setSessionErrUnlocked(entry, SESSION_ERR_NONE);
  }
}

void JXManager::resumeConnection(quint64 conn_id) {
  Lock conn_lock(m_conn_mutex);
  Lock session_lock(m_session_mutex);
  if (conn_id == 0) {
    resumeAllUnlocked();
    return;
  }
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) return;
  resumeConnectionObjectUnlocked(obj, conn_id);
  for (SessionEntry* entry : m_session_map) {
    if (entry->conn_id != conn_id) continue;
    setSessionStatusUnlocked(entry, SESSION_STATUS_UP_TO_DATE);
    setSessionErrUnlocked(entry, SESSION_ERR_NONE);
  }
}

// Pauses every connection except those that are disabled or have an error listed in
// isJXErrorStatus, so such an error stays visible. A lost connection is not on that list: it is
// paused as well and its error is cleared. The session loop has no such filter and covers the
// whole table. Expects both locks to be held.
void JXManager::pauseAllUnlocked(MonitorStops* later) {
  for (auto it = m_conn_map.constBegin(); it != m_conn_map.constEnd(); ++it) {
    int nas_status = 0;
    bool all_error = false;
    if (getJXStatusUnlocked(it.key(), &nas_status, &all_error) != 0) {
      TLOG(ERR, Component(), "pauseAll Cannot get session status\n");
      continue;
    }
    // When the session table is empty, a connection without an error that is neither paused nor
    // disabled also reports JX_STATUS_DISABLED and is skipped here.
    if (isJXErrorStatus(nas_status) || nas_status == JX_STATUS_DISABLED) continue;
    stopMonitorsUnlocked(it.value(), later);
    setConnectionStatusUnlocked(it.value(), it.key(), CONN_STATUS_PAUSED);
    setConnectionErrUnlocked(it.value(), it.key(), CONN_ERR_NONE);
  }
  for (SessionEntry* entry : m_session_map) {
    setSessionStatusUnlocked(entry, SESSION_STATUS_PAUSED);
    setSessionErrUnlocked(entry, SESSION_ERR_NONE);
  }
}

// The counterpart of pauseAllUnlocked with the same exceptions: a connection with an
// authentication error, for example, keeps its error and its monitors are not started. A paused
// connection is resumed even when there are no sessions, because its paused state is found before
// the sessions are looked at.
void JXManager::resumeAllUnlocked() {
  for (auto it = m_conn_map.constBegin(); it != m_conn_map.constEnd(); ++it) {
    int nas_status = 0;
    bool all_error = false;
    if (getJXStatusUnlocked(it.key(), &nas_status, &all_error) != 0) {
      TLOG(ERR, Component(), "resumeAll Cannot get session status\n");
      continue;
    }
    if (isJXErrorStatus(nas_status) || nas_status == JX_STATUS_DISABLED) continue;
    resumeConnectionObjectUnlocked(it.value(), it.key());
  }
  for (SessionEntry* entry : m_session_map) {
    setSessionStatusUnlocked(entry, SESSION_STATUS_UP_TO_DATE);
    setSessionErrUnlocked(entry, SESSION_ERR_NONE);
  }
}

// Keeps both tables but puts their entries back to a starting state: connections count as
// connected without an error, sessions as not yet reported. The monitors are stopped and not
// started again here.
void JXManager::resetAll() {
  MonitorStops stops;
  Lock conn_lock(m_conn_mutex);
  Lock session_lock(m_session_mutex);
  for (auto it = m_conn_map.constBegin(); it != m_conn_map.constEnd(); ++it) {
    stopMonitorsUnlocked(it.value(), &stops);
    setConnectionStatusUnlocked(it.value(), it.key(), CONN_STATUS_CONNECTED);
    setConnectionErrUnlocked(it.value(), it.key(), CONN_ERR_NONE);
  }
  for (SessionEntry* entry : m_session_map) {
    setSessionStatusUnlocked(entry, SESSION_STATUS_NOT_REPORTED);
    setSessionErrUnlocked(entry, SESSION_ERR_NONE);
  }
}

void JXManager::clear() {
  MonitorStops stops;
  Lock conn_lock(m_conn_mutex);
  Lock session_lock(m_session_mutex);
  // Deleting a monitor whose thread still runs would abort the process; the callers stop them
  // first, so this stops only what a caller left running.
  for (ConnectionObj* obj : m_conn_map) DeleteAfterStops(obj, stops);
  m_conn_map.clear();
  m_autoconn_error.clear();
  // Sessions own no threads and can be deleted at once, under the lock.
  qDeleteAll(m_session_map);
  m_session_map.clear();
}

// --- sessions ------------------------------------------------------------------------------------

void JXManager::addSession(const SessionInfo& info) {
  Lock lock(m_session_mutex);
  auto held = m_session_map.find(info.session_id);
  // A session that is already held is replaced by a new entry built from info. The former entry is
  // deleted, so a SessionEntry pointer must not be kept beyond the lock.
  if (held != m_session_map.end()) {
    delete held.value();
    held.value() = new SessionEntry(info);
    return;
  }
  m_session_map.insert(info.session_id, new SessionEntry(info));
}

void JXManager::removeSession(quint64 session_id) {
  Lock lock(m_session_mutex);
  // take returns a null pointer for an unknown id, and deleting that does nothing.
  delete m_session_map.take(session_id);
}

int JXManager::getSessionInfo(quint64 session_id, SessionInfo* out) {
  Lock lock(m_session_mutex);
  SessionEntry* entry = m_session_map.value(session_id, nullptr);
  if (!entry) return -1;
  // Copies only the SessionInfo part of the entry, so the caller holds no pointer into the table.
  if (out) *out = static_cast<const SessionInfo&>(*entry);
  return 0;
}

int JXManager::getSessionCount() {
  Lock lock(m_session_mutex);
  return m_session_map.size();
}

int JXManager::getSessionListByConnection(quint64 conn_id, QVector<SessionInfo>* out) {
  Lock conn_lock(m_conn_mutex);
  Lock session_lock(m_session_mutex);
  // An unknown connection gives -1, while a known one without sessions gives 0 and leaves the list
  // as it was.
  if (!findConnectionUnlocked(conn_id)) return -1;
  for (SessionEntry* entry : m_session_map) {
    if (entry->conn_id == conn_id && out) out->append(static_cast<const SessionInfo&>(*entry));
  }
  return 0;
}

void JXManager::setSessionStatus(quint64 session_id, int status) {
  Lock lock(m_session_mutex);
  SessionEntry* entry = m_session_map.value(session_id, nullptr);
  if (!entry) {
    TLOG(INFO, Component(), "session id %llu not found\n", session_id);
    return;
  }
  setSessionStatusUnlocked(entry, status);
}

int JXManager::updateSessionStatus(quint64 session_id, int status, bool* changed) {
  Lock lock(m_session_mutex);
  SessionEntry* entry = m_session_map.value(session_id, nullptr);
  if (!entry) {
    TLOG(INFO, Component(), "sess_id = %llu not found\n", session_id);
    return -1;
  }
  const bool differs = entry->status != status;
  if (changed) *changed = differs;
  // Repeated reports of the same status cause no SystemDB write. The caller learns through changed
  // whether there is anything to pass on; for an unknown session changed is not written.
  if (differs) setSessionStatusUnlocked(entry, status);
  return 0;
}

int JXManager::getSessionStatus(quint64 session_id, int* out) {
  Lock lock(m_session_mutex);
  SessionEntry* entry = m_session_map.value(session_id, nullptr);
  if (!entry) {
    TLOG(INFO, Component(), "session id %llu not found\n", session_id);
    return -1;
  }
  if (out) *out = entry->status;
  return 0;
}

void JXManager::setSessionErr(quint64 session_id, int error) {
  Lock lock(m_session_mutex);
  SessionEntry* entry = m_session_map.value(session_id, nullptr);
  if (!entry) {
    TLOG(INFO, Component(), "session id %llu not found\n", session_id);
    return;
  }
  setSessionErrUnlocked(entry, error);
}

int JXManager::getSessionErr(quint64 session_id, int* out) {
  Lock lock(m_session_mutex);
  SessionEntry* entry = m_session_map.value(session_id, nullptr);
  if (!entry) {
    TLOG(INFO, Component(), "session id %llu not found\n", session_id);
    return -1;
  }
  if (out) *out = entry->error;
  return 0;
}

void JXManager::setSessionPaused(quint64 session_id) {
  Lock lock(m_session_mutex);
  SessionEntry* entry = m_session_map.value(session_id, nullptr);
  if (!entry) return;
  setSessionStatusUnlocked(entry, SESSION_STATUS_PAUSED);
  setSessionErrUnlocked(entry, SESSION_ERR_NONE);
}

void JXManager::setSessionResumed(quint64 session_id, bool resume_connection) {
  // Taken even when the connection is not to be resumed, because it could no longer be added after
  // the session lock without breaking the lock order.
  Lock conn_lock(m_conn_mutex);
  Lock session_lock(m_session_mutex);
  SessionEntry* entry = m_session_map.value(session_id, nullptr);
  if (!entry) return;
  setSessionStatusUnlocked(entry, SESSION_STATUS_UP_TO_DATE);
  setSessionErrUnlocked(entry, SESSION_ERR_NONE);
  if (!resume_connection) return;
  if (ConnectionObj* obj = findConnectionUnlocked(entry->conn_id))
    resumeConnectionObjectUnlocked(obj, entry->conn_id);
}

void JXManager::setSessionReadOnly(quint64 session_id, bool read_only) {
  Lock lock(m_session_mutex);
  SessionEntry* entry = m_session_map.value(session_id, nullptr);
  if (!entry) {
    TLOG(INFO, Component(), "session id %llu not found\n", session_id);
    return;
  }
  // Changes the entry in memory only; unlike status and error, nothing is written to SystemDB
  // here. The same holds for setSessionUnfinishedFiles.
  entry->is_read_only = read_only;
}

void JXManager::setSessionUnfinishedFiles(quint64 session_id, int count) {
  Lock lock(m_session_mutex);
  SessionEntry* entry = m_session_map.value(session_id, nullptr);
  if (!entry) {
    TLOG(INFO, Component(), "session id %llu not found\n", session_id);
    return;
  }
  entry->unfinished_files = count;
}

// --- status codes and reports --------------------------------------------------------------------

bool JXManager::isJXErrorStatus(int nas_status) {
  switch (nas_status) {
    case JX_STATUS_SSL_VERIFY_FAIL:
    case JX_STATUS_AUTH_FAIL:
    case JX_STATUS_VERSION:
    case JX_STATUS_OLD_SERVER:
    case JX_STATUS_OLD_CLIENT:
    case JX_STATUS_JX_ID_CHANGE: return true;
    default: return false;
  }
}

int JXManager::getJXStatus(quint64 conn_id, int* status, bool* all_error) {
  Lock conn_lock(m_conn_mutex);
  Lock session_lock(m_session_mutex);
  const int ret = getJXStatusUnlocked(conn_id, status, all_error);
  if (ret != 0) TLOG(INFO, Component(), "get JX status failed for conn id %llu\n", conn_id);
  return ret;
}

// The first rule that applies decides: connection error, then paused, then disabled, then the
// sessions. The error has to come first because handleConnectionError also sets the status to
// paused, so a failed login would otherwise show as a plain pause. all_error is written only when
// the sessions are consulted, so callers set it beforehand.
int JXManager::getJXStatusUnlocked(quint64 conn_id, int* status, bool* all_error) {
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) {
    TLOG(ERR, Component(), "connection id %llu is not found\n", conn_id);
    return -1;
  }
  TLOG(DEBUG, Component(), "conn id %llu, err %d, status %d\n", conn_id, obj->m_error,
          obj->m_status);
  int code = StatusOfConnectionError(obj->m_error);
  if (code < 0) {
    if (obj->m_status == CONN_STATUS_PAUSED) {
      code = JX_STATUS_PAUSED;
    } else if (obj->m_status == CONN_STATUS_DISABLED) {
      code = JX_STATUS_DISABLED;
    } else {
      code = sessionsRuleUnlocked(conn_id, all_error);
    }
  }
  TLOG(DEBUG, Component(), "get status %d\n", code);
  if (status) *status = code;
  return 0;
}

int JXManager::sessionsRuleUnlocked(quint64 conn_id, bool* all_error) {
  // This tests the whole table, not just this connection's sessions. If other connections have
  // sessions and this one has none, the loop below finds nothing and the result is
  // JX_STATUS_PAUSED instead.
  if (m_session_map.isEmpty()) {
    TLOG(INFO, Component(), "no session existed in this connection id %llu\n", conn_id);
    if (all_error) *all_error = true;
    return JX_STATUS_DISABLED;
  }
  int sessions = 0, in_error = 0, first_error = 0;
  bool mixed_errors = false, all_paused = true, any_busy = false;
  for (const SessionEntry* entry : m_session_map) {
    if (entry->conn_id != conn_id) continue;
    ++sessions;
    // Two sessions that both have the quota error give JX_STATUS_QUOTA; one with quota and one
    // with permission set mixed_errors and give the general JX_STATUS_SESSION_ERROR.
    if (entry->error != 0) {
      if (in_error == 0) {
        first_error = entry->error;
      } else if (entry->error != first_error) {
        mixed_errors = true;
      }
      ++in_error;
    }
    if (entry->status != SESSION_STATUS_PAUSED) all_paused = false;
    if (entry->status != SESSION_STATUS_PAUSED && entry->status != SESSION_STATUS_UP_TO_DATE)
      any_busy = true;
  }
  // Without any session of this connection both counts are 0, so all_error becomes true.
  if (all_error) *all_error = in_error == sessions;
  // A single session in error outweighs healthy, paused and busy ones. An error code that
  // StatusOfSessionError does not know gives up to date, even while another session is syncing.
  if (in_error > 0) return mixed_errors ? JX_STATUS_SESSION_ERROR : StatusOfSessionError(first_error);
  if (all_paused) return JX_STATUS_PAUSED;  // also a connection without sessions
  return any_busy ? JX_STATUS_SYNCING : JX_STATUS_UP_TO_DATE;
}

int JXManager::getOverallStatus() {
  Lock conn_lock(m_conn_mutex);
  Lock session_lock(m_session_mutex);
  int errors = 0, paused = 0, others = 0, highest = 0;
  for (auto it = m_conn_map.constBegin(); it != m_conn_map.constEnd(); ++it) {
    int nas_status = 0;
    bool all_error = false;
    // Disabled connections, and those whose status cannot be read, count in none of the three
    // groups.
    if (getJXStatusUnlocked(it.key(), &nas_status, &all_error) != 0) continue;
    if (nas_status == JX_STATUS_DISABLED) continue;
    // A range test, so it depends on the numeric order of the JX_STATUS_ constants; a new error
    // code has to lie between these two to be counted as an error.
    if (nas_status >= JX_STATUS_SSL_VERIFY_FAIL && nas_status <= JX_STATUS_NOT_MOUNTED) {
      ++errors;
    } else if (nas_status == JX_STATUS_PAUSED) {
      ++paused;
    } else {
      ++others;
      // Keeps the numerically largest of the remaining codes, so the order of the constants also
      // decides which of several states the tray shows.
      if (nas_status > highest) highest = nas_status;
    }
  }
  // The order of these tests sets the priority. One paused and one failed connection give paused,
  // since others is 0; add an up-to-date connection and the error wins. With no connection counted
  // at all, the result is TRAY_STATUS_UNSTABLE.
  if (paused > 0 && others == 0) return TRAY_STATUS_PAUSED;
  if (errors > 0) return TRAY_STATUS_ERROR;
  if (others == 0) return TRAY_STATUS_UNSTABLE;
  if (highest == JX_STATUS_SYNCING) return TRAY_STATUS_SYNCING;
  if (highest == JX_STATUS_LOST) return TRAY_STATUS_IO_ERROR;
  return TRAY_STATUS_UP_TO_DATE;
}

// Takes a reported status. A connected report renews the time stamp even if nothing else changed,
// whereas a disconnected one is never stored and always reports changed as false: it can only ask
// for a reconnect.
int JXManager::updateConnectionStatus(quint64 conn_id, int status, bool* changed,
                                      bool* need_reconnect) {
  Lock lock(m_conn_mutex);
  if (need_reconnect) *need_reconnect = false;
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) return -1;
  bool differs = status != obj->m_status;
  if (status == CONN_STATUS_CONNECTED) {
    obj->m_last_connected_time = UiMonotonicMs();
    if (differs) setConnectionStatusUnlocked(obj, conn_id, status);
  } else if (status == CONN_STATUS_DISCONNECTED) {
    // Monotonic times: the rule neither fires at midnight nor jumps with a changed clock.
    if (UiMonotonicMs() > obj->m_last_connected_time + kReconnectAfterMs &&
        obj->m_error != CONN_ERR_LOST && need_reconnect)
      *need_reconnect = true;
    differs = false;
  } else if (differs) {
    setConnectionStatusUnlocked(obj, conn_id, status);
  }
  if (changed) *changed = differs;
  return 0;
}

// Turns an error into monitor actions and then stores status and error. Every error sets the
// status to paused; the stored error code is what tells it apart from a pause without one.
// CONN_ERR_NONE marks the connection as connected but does not start any monitor.
void JXManager::handleConnectionError(quint64 conn_id, int error) {
  MonitorStops stops;
  Lock lock(m_conn_mutex);
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) return;
  if (error == CONN_ERR_LOST) {
    // The interval is set before the wake-up, so the woken thread finds the short one. The
    // auto-connect monitor goes on running to notice when the NAS is back, while the share monitor
    // is stopped.
    obj->autoConnMonitor()->interval = kLostProbeInterval;
    obj->wakeupAutoConnMonitor();
    obj->stopShareMonitor(&stops);
  } else if (error <= CONN_ERR_OLD_SERVER && error >= CONN_ERR_SSL_VERIFY) {
    obj->stopAutoConnMonitor(&stops);
    obj->stopShareMonitor(&stops);
  }
  setConnectionStatusUnlocked(obj, conn_id,
                              error == CONN_ERR_NONE ? CONN_STATUS_CONNECTED : CONN_STATUS_PAUSED);
  setConnectionErrUnlocked(obj, conn_id, error);
}

// Translates a probe result into an action for the caller and adjusts the probe interval; the
// connection's status and error are left alone. answer[0] holds the action, and answer[1] is
// written only together with AC_ACTION_CONN_ERROR.
int JXManager::handleAutoConnResult(quint64 conn_id, int result, int answer[2]) {
  Lock lock(m_conn_mutex);
  if (answer) answer[0] = AC_ACTION_NONE;
  ConnectionObj* obj = findConnectionUnlocked(conn_id);
  if (!obj) {
    TLOG(ERR, Component(), "handleAutoConnResult can't finde connection %llu\n", conn_id);
    return -1;
  }
  const int c_mode = obj->connEntry().connection_info.c_mode;
  AutoConnMonitorThread* monitor = obj->autoConnMonitor();
  // Undoes both the short interval set for a lost connection and any lengthening since, by going
  // back to the normal value for this connection mode.
  auto reset_interval = [&] { monitor->interval = ConnectionObj::autoConnInterval(c_mode); };
  int action = AC_ACTION_NONE, error = 0;
  switch (result) {
    case AC_CONNECT_FAIL: {
      const unsigned method = static_cast<unsigned>(c_mode);
      if (obj->m_error == CONN_ERR_LOST && isZephrel(method) && !isLANConnect(method) &&
          !isWANConnect(method) && !isDNConnect(method)) {
        // A relay or hole-punched route is probed less and less often.
        const int seconds = monitor->interval;
        // Starting at 5, repeated failures give 30, 60, 120, 180, 240 and 300 seconds, where the
        // interval stays.
        if (seconds <= 5) {
          monitor->interval = 30;
        } else if (seconds <= 30) {
          monitor->interval = 60;
        } else if (seconds < 300) {
          monitor->interval = seconds + 60;
        }
      }
      break;
    }
    case AC_NO_CHANGE:
      // An unchanged route matters only for a lost connection: it is reachable again, so the
      // caller is told to resume it. Otherwise the result asks for nothing.
      if (obj->m_error == CONN_ERR_LOST) {
        reset_interval();
        action = AC_ACTION_RESUME;
      }
      break;
    case AC_JX_ID_CHANGE: action = AC_ACTION_CONN_ERROR; error = CONN_ERR_JX_ID_CHANGE; break;
    case AC_CONNECTION_CHANGE:
      reset_interval();
      action = AC_ACTION_RELOAD;
      break;
    case AC_UNSUPPORT_OLD_SERVER: action = AC_ACTION_CONN_ERROR; error = CONN_ERR_OLD_SERVER; break;
    case AC_UNSUPPORT_OLD_CLIENT: action = AC_ACTION_CONN_ERROR; error = CONN_ERR_OLD_CLIENT; break;
    case AC_AUTH_FAIL: action = AC_ACTION_CONN_ERROR; error = CONN_ERR_AUTH; break;
    case AC_ABORTED: TLOG(DEBUG, Component(), "AutoConn interrupt \n"); break;
    case AC_SSL_VERIFY_FAIL: action = AC_ACTION_CONN_ERROR; error = CONN_ERR_SSL_VERIFY; break;
    default: TLOG(ERR, Component(), "unexpected AutoConn result %d\n", result); break;
  }
  if (answer) {
    answer[0] = action;
    if (action == AC_ACTION_CONN_ERROR) answer[1] = error;
  }
  return 0;
}
