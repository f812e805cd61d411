// The tray's link to the daemon: writes client.conf, starts dravik.exe, and (as its parts are
// added) links it, sends it every action and takes in its notices and status. It lives on a
// thread of its own, so no request, wait or pause ever blocks the windows; every slot runs
// there, one at a time, in the order the signals were queued.
#pragma once
#include <QObject>
#include <QVector>

#include <cstdint>
#include <functional>
#include <list>
#include <map>

#include "pobject.h"
#include "system-db.h"
#include "ui-metatypes.h"
#include "ustring.h"

class ClientManager;
class DaemonStatusMonitor;
class HandlerThread;
class QProcess;

// The daemon manager's waits. The program keeps the defaults; a test shortens them.
struct DaemonWaits {
  static constexpr int kStartMs = 30000;
  static constexpr int kStopMs = 60000;
  static constexpr int kPauseMs = 1000;

  int start_ms = kStartMs;  // for dravik's process to start
  int stop_ms = kStopMs;    // for it to end after "stop"
  int pause_ms = kPauseMs;  // the pauses between requests
  // How a pause is slept; empty: QThread::msleep.
  std::function<void(int ms)> sleep;
};

class DaemonManager : public QObject {
  Q_OBJECT

 public:
  // On the GUI thread: the object moves onto its own thread at once; the thread starts with
  // start().
  explicit DaemonManager(ClientManager* hub);
  ~DaemonManager() override;

  void start();
  // Until the thread has ended (after quitDaemon), without a limit.
  void wait();

  // Tests only, before start().
  void setWaitsForTest(const DaemonWaits& waits);
  const DaemonWaits& waits() const { return m_waits; }

 signals:
  void sigDaemonCrash_StartToClientManager();
  void sigUnlinkConnection_FinishToClientManager(bool is_all_unlinked);
  void sigLinkJX_FinishToClientManager(ConnectionEntry conn_entry);
  void sigRelinkJX_FinishToClientManager(ConnectionEntry conn_entry);
  void sigPauseConnection_FinishToClientManager(quint64 connection_id);
  void sigResumeConnection_FinishToClientManager(quint64 connection_id);
  void sigPauseSession_FinishToClientManager(quint64 session_id);
  void sigResumeSession_FinishToClientManager(quint64 session_id);
  void sigReturnSvrFolderList_StartToControlCenter(quint64 session_id, ustring path, int result,
                                                   std::list<ustring> folder_names);
  void sigRefreshSyncFolderMenu_StartToTray();
  void sigUnblockUI_StartToControlCenterAndTray();
  void sigAddJX_StartToControlCenter(ConnectionEntry conn_entry);
  void sigDeleteJX_StartToControlCenter(quint64 connection_id);
  void sigAddSession_StartToControlCenter(SessionInfo sess_info);
  void sigDeleteSession_StartToControlCenter(quint64 session_id);
  void sigUpdateSessionStatus_StartToControlCenter(quint64 session_id);
  void sigPackageVersionCheck_StartToClientManager();

 public slots:
  void quitDaemon();

 private slots:
  void slotProcessDaemonStatusChange_StartFromStatusMonitor(PObject status_response);
  void slotCheckDaemonAlive_StartFromStatusMonitor();
  void slotHandleDaemonNotify_StartFromMessageHandler(PObject notify);
  void slotInitialize_StartFromMessageHandler(int daemon_port);
  void slotStartService_StartFromClientManager(bool by_wizard, int ui_port);
  void slotCancelShareMonitor_StartFromClientManager(qulonglong conn_id);
  void slotUnlinkConnection_StartFromClientManager(qulonglong conn_id);
  void slotPauseConnection_StartFromClientManager(qulonglong conn_id);
  void slotResumeConnection_StartFromClientManager(qulonglong conn_id);
  void slotPauseSession_StartFromClientManager(qulonglong session_id);
  void slotResumeSession_StartFromClientManager(qulonglong session_id);
  void slotLinkJX_StartFromClientManager(ConnectionEntry conn_entry, QVector<SessionInfo> sess_list);
  void slotRelinkJX_StartFromClientManager(ConnectionEntry conn_entry);
  void slotListShareDone_StartFromJXManager();
  void slotHandleAutoConnResult_StartFromJXManager(qulonglong connection_id, int autoconn_result);
  void slotRemoveSessionEnv_StartFromJXManager(std::list<uint64_t> removed_session_list);
  void slotSessionPermChanged_StartFromJXManager(QVector<SessionInfo> perm_change_list);
  void slotResumeSessionForMounted_StartFromJXManager(qulonglong session_id);
  void slotPause_StartFromTray();
  void slotResume_StartFromTray();
  void slotSetSessions_StartFromControlCenter(QVector<SessionInfo> enable_session_list,
                                              QVector<SessionInfo> disable_session_list);
  void slotReloadSession_StartFromControlCenter(qulonglong session_id);
  void slotRemoveSessionEnv_StartFromControlCenter(qulonglong session_id);
  void slotGetServerFolderList_StartFromControlCenter(qulonglong session_id, ustring path);
  void slotWakeupAllAutoConnMonitor_StartFromGeneralSetting();
  void slotReloadConnection_StartFromErrorHandler(qulonglong conn_id);
  void slotUnlinkConnection_StartFromErrorHandler(qulonglong conn_id);

 private:
  // Writes client.conf and starts dravik.exe.
  void startDaemon();
  // A dravik that could not be started or ended before its port report: the user learns of
  // it as of a lost daemon, and the windows are no longer blocked.
  void reportDaemonNotStarted();
  void daemonFinished();
  // One of the pauses between requests.
  void pause();

  ClientManager* m_client_manager;
  DaemonStatusMonitor* m_status_monitor;
  QProcess* m_daemon_process;
  int m_daemon_port;
  int m_ui_port;
  bool m_by_wizard;
  HandlerThread* m_handler_thread;

  DaemonWaits m_waits;
  // The stop sequence is ending dravik on purpose.
  bool m_stopping;
  // This start's failure was told already (a process that fails to start also ends).
  bool m_start_failure_reported;
  // The link sequence's event database checks, run side by side before its first
  // "add_session": a session's result is taken (and dropped) by its prepareSessionEnv.
  std::map<uint64_t, int> m_checked_dbs;

  // --- the link to dravik, its stop and the session environment ------------------------------
  // The connection keys of "link_connection" and "reload_connection", without "action".
  static PObject connectionKeys(const ConnectionEntry& entry);
  // Folders, filter files and filter rows of a session before its "add_session";
  // info.sync_folder becomes its real path.
  void prepareSessionEnv(SessionInfo& info, bool set_folder_icon);
  // 0, or -1 when dravik refused the session.
  int addSession(SessionInfo& info, int status, bool sync_mode, bool set_folder_icon);
  // What a refused "add_session" hands on as dravik's error notice ({"session_id",
  // "error_type" -30}).
  void addSessionRefused(const PObject& notice);
  void disableConnectionById(quint64 conn_id);
  void linkConnectionById(quint64 conn_id);
  void waitForDaemonPort();
  void quitProcess();
  void stopStatusMonitor();
  void stopDaemon();
  void updateOverallStatus();
  void addConnectionEntry(const ConnectionEntry& entry);
  void removeConnectionEntry(quint64 conn_id, QVector<quint64>* removed_sessions);
  void addSessionEntry(const SessionInfo& info);
  void removeSessionEntry(quint64 session_id);
  void updateSessionStatus(quint64 session_id, int status);
  void updateSessionErr(quint64 session_id, int error);
  // Tests reach the steps above through it.
  friend struct DaemonManagerTestAccess;

  // --- actions on connections and sessions, dravik's notices and status ---------------------
  // None answers its caller; each sends its requests, keeps JXManager and sys.sqlite in step
  // and signals the windows.
  void reloadConnection(quint64 conn_id);
  void pauseConnection(quint64 conn_id);
  void resumeConnection(quint64 conn_id);
  void unlinkConnection(quint64 conn_id);
  void removeConnectionFromDaemon(quint64 conn_id, const QVector<quint64>& removed_sessions);
  // error 0 or -1 to -7 (-8 is only logged).
  void handleConnectionError(quint64 conn_id, int error);
  // The tray's progress and locked-file entries of the session are dropped.
  void forgetSessionTransfers(quint64 session_id);
  // The overall status, then the open Explorer windows.
  void refreshStatus();
  // A row that cannot be read counts as enabled.
  bool isSessionRowEnabled(quint64 session_id);
  // 0, or -1 when the connection or session it names is not in sys.sqlite.
  int handleDaemonError(const PObject& notice);
  int applyConnectionStatus(quint64 conn_id, const ustring& status, bool& changed);
  int applySessionStatus(quint64 session_id, const ustring& status, bool& changed);
  static int ConnectionStatusStringToCode(const ustring& status);
  static int SessionStatusStringToCode(const ustring& status);
  // The daemon's error code as the error handler's type; -1 for a code without a reaction.
  static int DaemonErrorToType(int daemon_code);
  friend class DaemonManagerTestPeer;
};
