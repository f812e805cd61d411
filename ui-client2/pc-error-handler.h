// The tray's reactions to the daemon's errors: requests back to the daemon, status and error
// codes in the registry (which writes them through to sys.sqlite), direct writes to sys.sqlite,
// and signals to the daemon manager, which reloads or unlinks the connection in the daemon or
// starts a check of the client's version. The heaviest one handles a NAS whose build crossed
// 3207: the connection's sessions leave the daemon, their event tables and filter rows are
// reset, and they are added again in "merge" mode.
//
// One handler per error notice, made, used and destroyed on the daemon manager's thread; the
// signals are connected there with the automatic type, so each slot runs inside the emit.
#pragma once
#include <QObject>
#include <QString>

#include <functional>
#include <list>

#include "error-handler.h"

class PCClientErrorHandler : public QObject, public ErrorHandler {
  Q_OBJECT

 public:
  // The build at which the daemon's event databases changed their meaning: crossing it from
  // at most this to above it resets every session of the connection.
  static constexpr int kResetBuild = 3207;
  // How long the daemon gets to let go of the removed sessions before their files are reset.
  static constexpr int kReleaseWaitMs = 3000;

  PCClientErrorHandler();
  ~PCClientErrorHandler() override;

  int handleConnectionChange(ConnectionInfo& conn, ConnFinder& finder,
                             ConnFinderResult& found) override;
  int handleSessionReadOnly(SessionInfo& session) override;
  int pauseConnection(ConnectionInfo& conn, int type) override;
  int unlinkConnection(ConnectionInfo& conn, int type) override;
  int pauseSession(SessionInfo& session, int type) override;
  int removeSession(SessionInfo& session, int type) override;
  int handleServerVersionChange(ConnectionEntry& old_entry, ConnectionEntry& new_entry) override;

  // The codes the reactions store for an error type; unmapped types give -8 (and a line).
  static int daemonErrToSessionErr(int type);
  static int daemonErrToConnectionErr(int type);

  // Resets the filter rows and the event table of every listed session; failures are logged
  // per session and the next session goes on.
  void resetSessionDatabases(const std::list<SessionInfo>& sessions);

  // A session's configuration folder as the daemon is given it: an absolute Windows path.
  static QString sessionConfigPath(quint64 session_id);

  // Tests: the wait before the reset (milliseconds); null restores the thread's sleep.
  static void setWaitForTest(std::function<void(int ms)> wait);

 signals:
  void sigReloadConnection_StartToDaemonManager(quint64 conn_id);
  void sigUnlinkConnection_StartToDaemonManager(quint64 conn_id);
  void sigPackageVersionCheck_StartToDaemonManager();
};
