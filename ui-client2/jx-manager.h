// The tray's one table of the NAS connections and sync sessions it works with: a live
// ConnectionObj per connection, a cached record per session, their statuses and errors
// written through to sys.sqlite, and the status codes derived from them.
//
// Locks: m_conn_mutex guards the connection table and what the registry reads or writes of
// each object; m_session_mutex guards the session table. Both are non-recursive. An operation
// that needs both takes the connection lock first and releases in reverse. A public operation
// never calls another one: what it needs of another's effect it takes from that one's
// "Unlocked" form, which expects the lock already held. An object's own record lock is taken
// after the connection lock; the objects and their monitors never take the registry's locks.
//
// Stopping a monitor (pause, removal, reset, connection errors) is asked for under the
// connection lock and waited for once the locks are released (MonitorStops), so no other
// registry call, the GUI thread's reads among them, waits for a monitor's cycle.
#pragma once
#include <QList>
#include <QMap>
#include <QObject>
#include <QVector>

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

#include "connection-obj.h"
#include "jx-status.h"
#include "system-db.h"
#include "ui-metatypes.h"
#include "ustring.h"

// The registry's record of one session: the session's settings and what the daemon last
// reported of it.
struct SessionEntry : SessionInfo {
  explicit SessionEntry(const SessionInfo& info) : SessionInfo(info) {}
  int status = SESSION_STATUS_NOT_REPORTED;
  int error = 0;
  int unfinished_files = 0;
};

class JXManager : public QObject {
  Q_OBJECT

 public:
  static JXManager* getInstance();
  ~JXManager() override;
  JXManager(const JXManager&) = delete;
  JXManager& operator=(const JXManager&) = delete;

  // --- connections ---------------------------------------------------------------------------
  // An id already held: the previous object has both monitors stopped and is deleted first.
  void addConnection(const ConnectionEntry& entry);
  void updateConnection(const ConnectionEntry& entry);
  void removeConnection(quint64 conn_id, QVector<quint64>* removed_sessions);
  int getConnectionEntry(quint64 conn_id, ConnectionEntry* out);
  int getConnectionByJXId(const ustring& jx_id, ConnectionEntry* out);
  void getConnectionList(QList<ConnectionEntry>* out);
  bool isConnectionListEmpty();
  void setConnectionStatus(quint64 conn_id, int status);
  // The getters answer 0, or -1 (out untouched) for an id not held.
  int getConnectionStatus(quint64 conn_id, int* out);
  void setConnectionErr(quint64 conn_id, int error);
  int getConnectionErr(quint64 conn_id, int* out);
  // The daemon manager's note after an auto-connect result, kept per connection in memory
  // only; an id not held is ignored.
  void setAutoConnError(quint64 conn_id, int value);
  int getAutoConnError(quint64 conn_id, int* out);
  void wakeupAutoConnMonitor(quint64 conn_id);
  void wakeupAllAutoConnMonitors();
  void stopAutoConnMonitor(quint64 conn_id);
  void restartShareMonitor(quint64 conn_id);
  void cancelShareMonitor(quint64 conn_id);
  // The one network request; made without a lock.
  int handleGetServerFolderList(quint64 conn_id, quint64 view_id, const ustring& path,
                                std::list<ustring>* out);
  // conn_id 0: every connection.
  void pauseConnection(quint64 conn_id);
  void resumeConnection(quint64 conn_id);
  void resetAll();
  // Empties both tables. Called when no monitor runs; one still running is stopped first.
  void clear();

  // --- sessions ------------------------------------------------------------------------------
  // An id already held: the entry is replaced.
  void addSession(const SessionInfo& info);
  void removeSession(quint64 session_id);
  int getSessionInfo(quint64 session_id, SessionInfo* out);
  int getSessionCount();
  int getSessionListByConnection(quint64 conn_id, QVector<SessionInfo>* out);
  void setSessionStatus(quint64 session_id, int status);
  int updateSessionStatus(quint64 session_id, int status, bool* changed);
  int getSessionStatus(quint64 session_id, int* out);
  void setSessionErr(quint64 session_id, int error);
  int getSessionErr(quint64 session_id, int* out);
  void setSessionPaused(quint64 session_id);
  void setSessionResumed(quint64 session_id, bool resume_connection);
  void setSessionReadOnly(quint64 session_id, bool read_only);
  void setSessionUnfinishedFiles(quint64 session_id, int count);

  // --- status codes and reports --------------------------------------------------------------
  static bool isJXErrorStatus(int nas_status);
  int getJXStatus(quint64 conn_id, int* status, bool* all_error);
  int getOverallStatus();
  // status: 0 connected, 1 disconnected, as the daemon reports them.
  int updateConnectionStatus(quint64 conn_id, int status, bool* changed, bool* need_reconnect);
  // error: 0 or -1 to -7.
  void handleConnectionError(quint64 conn_id, int error);
  // answer[0] an AutoConnAction, answer[1] the connection error of action 5.
  int handleAutoConnResult(quint64 conn_id, int result, int answer[2]);

  // --- for tests -----------------------------------------------------------------------------
  // Runs for every new connection object before its monitors start (to set their sleeps).
  static void SetNewConnectionHookForTest(std::function<void(ConnectionObj*)> hook);
  // Runs `look` on the connection's object under the connection lock; false when not held.
  bool inspectConnectionForTest(quint64 conn_id, const std::function<void(ConnectionObj&)>& look);

 signals:
  void sigListShareDone_StartToDaemonManager();
  void sigReportAutoConnResult_StartToDaemonManager(qulonglong conn_id, int result);
  void sigRemoveSessions_StartToDaemonManager(std::list<uint64_t> session_ids);
  void sigPermChangeSessions_StartToDaemonManager(QVector<SessionInfo> sessions);
  void sigResumeSessionForMounted_StartToDaemonManager(qulonglong session_id);
  void sigPackageVersionCheck_StartToClientManager();

 private:
  JXManager();

  // Callers hold m_conn_mutex.
  ConnectionObj* findConnectionUnlocked(quint64 conn_id);
  void setConnectionStatusUnlocked(ConnectionObj* obj, quint64 conn_id, int status);
  void setConnectionErrUnlocked(ConnectionObj* obj, quint64 conn_id, int error);
  // The stops are asked for here and waited for by `later` once the locks are released.
  void stopMonitorsUnlocked(ConnectionObj* obj, MonitorStops* later);
  void startMonitorsUnlocked(ConnectionObj* obj);
  void resumeConnectionObjectUnlocked(ConnectionObj* obj, quint64 conn_id);
  // Callers hold m_session_mutex.
  void setSessionStatusUnlocked(SessionEntry* entry, int status);
  void setSessionErrUnlocked(SessionEntry* entry, int error);
  // Callers hold both locks.
  int getJXStatusUnlocked(quint64 conn_id, int* status, bool* all_error);
  void pauseAllUnlocked(MonitorStops* later);
  void resumeAllUnlocked();
  int sessionsRuleUnlocked(quint64 conn_id, bool* all_error);

  QMap<quint64, SessionEntry*> m_session_map;
  QMap<quint64, ConnectionObj*> m_conn_map;
  QMap<quint64, int> m_autoconn_error;  // under m_conn_mutex
  std::mutex m_conn_mutex;
  std::mutex m_session_mutex;
};
