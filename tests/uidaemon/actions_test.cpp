// The daemon manager's actions on connections and sessions: the requests dravik gets, in
// order, and what the registry, sys.sqlite, the tray's queues and the signals show after.
#include <filesystem>

#include "actions_fixture.h"

namespace uidaemontest {
namespace {

typedef std::vector<std::string> Texts;

// The result is compared with a whole rendered request, so the keys and their order have to match
// the rendering exactly.
std::string PauseOf(quint64 c, quint64 s) {
  return "pause{connection_id=" + std::to_string(c) + ",session_id=" + std::to_string(s) + "}";
}

TEST_F(DaemonActionsTest, UnlinkRemovesEachSessionAfterItsRequestThenTheConnection) {
  // a gets two sessions and b stays empty, so the first unlink leaves a connection behind and the
  // second one removes the last.
  ConnectionInfo a = Connection("jx-a"), b = Connection("jx-b");
  SessionInfo s1 = AddSession(a.conn_id), s2 = AddSession(a.conn_id);
  // The folders are made beforehand, with a subfolder inside, so that their absence afterwards
  // shows a removal of the whole tree.
  for (const SessionInfo& s : {s1, s2}) MakeDir("Tessary/data/session/" + Id(s.session_id) + "/db");
  ServerView view;
  view.view_id = 3;
  view.conn_id = a.conn_id;
  view.name = "share";
  ASSERT_EQ(0, SystemDB::setServerViewList(a.conn_id, {view}));
  ClearRecords();

  Call("slotUnlinkConnection_StartFromClientManager", Q_ARG(qulonglong, a.conn_id));

  const std::string c = Id(a.conn_id);
  EXPECT_EQ((Texts{"remove_session{connection_id=" + c + ",session_id=" + Id(s1.session_id) + "}",
                   "remove_session{connection_id=" + c + ",session_id=" + Id(s2.session_id) + "}",
                   "unlink_connection{connection_id=" + c + "}"}),
            Sent());
  // Each folder goes right after its own request: its line comes before the next session's.
  const std::string log = LogText();
  const size_t r1 = log.find("remove session " + Id(s1.session_id) + " from session_table");
  const size_t p1 = log.find("session path to remove:[C:/Tessary/data/session/" + Id(s1.session_id) + "]");
  const size_t r2 = log.find("remove session " + Id(s2.session_id) + " from session_table");
  // Only r2 needs its own check. npos is the largest size_t, so a missing r1 fails r1 < p1 and a
  // missing p1 fails p1 < r2, but a missing r2 would make p1 < r2 pass.
  ASSERT_NE(std::string::npos, r2);
  EXPECT_LT(r1, p1);
  EXPECT_LT(p1, r2);
  for (const SessionInfo& s : {s1, s2}) {
    EXPECT_FALSE(std::filesystem::exists(Host("Tessary/data/session/" + Id(s.session_id))));
    EXPECT_EQ("rows: 0", One("SELECT id FROM session_table WHERE id = " + Id(s.session_id) + ";"));
    EXPECT_EQ("none", RegSession(s.session_id));
  }
  EXPECT_EQ("rows: 0", One("SELECT id FROM connection_table WHERE id = " + c + ";"));
  std::list<ServerView> views;
  SystemDB::getServerViewList(a.conn_id, views);
  EXPECT_TRUE(views.empty());
  EXPECT_EQ("none", RegConn(a.conn_id));
  EXPECT_TRUE(HasEvent("delete conn " + c));
  EXPECT_TRUE(HasEvent("menu"));
  // The finish signal is the last event, after the deletion and the menu refresh, so its receiver
  // finds the work done. "some" is the false argument, since b is still linked.
  EXPECT_EQ("unlinked some", Events().back());
  EXPECT_NE(-100, UIGlobalStatus::getInstance()->getStatus());  // updated while one is left

  // The marker is put back because the first unlink changed the status; without this the check at
  // the end could not tell whether the second unlink updated it.
  UIGlobalStatus::getInstance()->setStatus(-100);
  ClearRecords();
  Call("slotUnlinkConnection_StartFromErrorHandler", Q_ARG(qulonglong, b.conn_id));
  // b has no sessions, so no remove_session precedes the unlink, and being the last connection it
  // turns the signal's argument to true.
  EXPECT_EQ(Texts{"unlink_connection{connection_id=" + Id(b.conn_id) + "}"}, Sent());
  EXPECT_EQ("unlinked all", Events().back());
  EXPECT_EQ(-100, UIGlobalStatus::getInstance()->getStatus());  // the hub resets all anyway
}

TEST_F(DaemonActionsTest, PauseConnection) {
  // Without sessions: nothing sent, still paused and refreshed.
  ConnectionInfo bare = Connection("jx-bare");
  ClearRecords();
  Call("slotPauseConnection_StartFromClientManager", Q_ARG(qulonglong, bare.conn_id));
  EXPECT_TRUE(Sent().empty());
  // The registry and sys.sqlite have to agree: status 2 with error 0 in both, even though no
  // request was sent.
  EXPECT_EQ("2|0", RegConn(bare.conn_id));
  EXPECT_EQ("2|0", ConnRow(bare.conn_id));
  EXPECT_NE(-100, UIGlobalStatus::getInstance()->getStatus());
  // An exact count works here because SetUp() reset the shell calls and this is the first action
  // of the test.
  EXPECT_EQ(1, shellCallsForTest().refresh_explorer);
  EXPECT_EQ("paused conn " + Id(bare.conn_id), Events().back());

  // With two sessions: one "pause" each; their transfers and locked files are dropped, another
  // connection's kept.
  ConnectionInfo c = Connection("jx-c"), other = Connection("jx-o");
  SessionInfo s1 = AddSession(c.conn_id), s2 = AddSession(c.conn_id), o = AddSession(other.conn_id);
  // All three sessions get the same locked file and worker, so the session of the other connection
  // works as the control: a cleanup that ignored the session id would empty its entries too.
  for (const SessionInfo& s : {s1, s2, o}) {
    getLockedFileQueue()->push(Locked(s.session_id, "a.txt"));
    AddWorker(s.session_id, "b.bin");
  }
  ClearRecords();
  Call("slotPauseConnection_StartFromClientManager", Q_ARG(qulonglong, c.conn_id));
  EXPECT_EQ((Texts{PauseOf(c.conn_id, s1.session_id), PauseOf(c.conn_id, s2.session_id)}), Sent());
  for (const SessionInfo& s : {s1, s2}) {
    // Pausing a connection gives its sessions status 3, while the connection itself gets status 2.
    EXPECT_EQ("3|0", RegSession(s.session_id));
    EXPECT_EQ(0, WorkersOf(s.session_id));
    EXPECT_FALSE(getLockedFileQueue()->contains(Locked(s.session_id, "")));
    EXPECT_TRUE(HasEvent("status " + Id(s.session_id)));
  }
  EXPECT_EQ(1, WorkersOf(o.session_id));
  EXPECT_TRUE(getLockedFileQueue()->contains(Locked(o.session_id, "a.txt")));
  EXPECT_EQ("2|0", RegConn(c.conn_id));
}

TEST_F(DaemonActionsTest, ResumingAConnectionAddsItsDisabledSessionAgain) {
  ConnectionInfo c = Connection("jx-c");
  SessionInfo on = AddSession(c.conn_id), off = AddSession(c.conn_id, /*enabled=*/false);
  // Pauses through the registry's own call to set the starting state; ClearRecords() then moves
  // the baseline, so the four requests below come from the slot.
  Mgr()->pauseConnection(c.conn_id);
  ClearRecords();
  Call("slotResumeConnection_StartFromClientManager", Q_ARG(qulonglong, c.conn_id));
  const Texts sent = Sent();
  // This has to be an ASSERT since the lines below index the vector. The four are a resume for
  // each of the two sessions with the connection id, then add_session for the disabled one and a
  // second resume that carries its session id alone.
  ASSERT_EQ(4u, sent.size()) << ::testing::PrintToString(sent);
  EXPECT_EQ("resume{connection_id=" + Id(c.conn_id) + ",session_id=" + Id(on.session_id) + "}", sent[0]);
  EXPECT_EQ("resume{connection_id=" + Id(c.conn_id) + ",session_id=" + Id(off.session_id) + "}", sent[1]);
  EXPECT_EQ(0u, sent[2].find("add_session{"));
  // The commas on both sides make the match exact: without the closing one, an id of 1 would also
  // be found in 12.
  EXPECT_NE(std::string::npos, sent[2].find(",session_id=" + Id(off.session_id) + ","));
  EXPECT_NE(std::string::npos, sent[2].find("config_path=\"C:\\Tessary\\data\\session\\" + Id(off.session_id)));
  EXPECT_EQ("resume{session_id=" + Id(off.session_id) + "}", sent[3]);
  // A refused add_session leaves these flags at 0|0, as the last test shows, so the 1 is what a
  // successful add stores.
  EXPECT_EQ("0|1", SessionFlags(off.session_id));
  EXPECT_EQ("1|0", RegSession(on.session_id));
  EXPECT_EQ("1|0", RegSession(off.session_id));
  EXPECT_EQ("0|0", RegConn(c.conn_id));
  EXPECT_EQ("resumed conn " + Id(c.conn_id), Events().back());
}

TEST_F(DaemonActionsTest, ConnectionErrors) {
  ConnectionInfo c = Connection("jx-c"), bare = Connection("jx-bare");
  SessionInfo s1 = AddSession(c.conn_id), s2 = AddSession(c.conn_id);
  getLockedFileQueue()->push(Locked(s1.session_id, "x"));

  // -3: one "pause" per session and the last one again.
  ClearRecords();
  peer_->handleConnectionError(c.conn_id, -3);
  EXPECT_EQ((Texts{PauseOf(c.conn_id, s1.session_id), PauseOf(c.conn_id, s2.session_id),
                   PauseOf(c.conn_id, s2.session_id)}),
            Sent());
  // The transport error drops the locked file of the session as a pause does, but the connection
  // keeps the error code itself, -3, in the registry.
  EXPECT_FALSE(getLockedFileQueue()->contains(Locked(s1.session_id, "")));
  int error = 0;
  ASSERT_EQ(0, Mgr()->getConnectionErr(c.conn_id, &error));
  EXPECT_EQ(-3, error);
  EXPECT_TRUE(HasEvent("status " + Id(s1.session_id)));
  EXPECT_TRUE(HasEvent("status " + Id(s2.session_id)));

  // Without sessions: the connection id alone, once.
  ClearRecords();
  peer_->handleConnectionError(bare.conn_id, -2);
  // PauseOf() does not fit here: with no session to name, the request has no session_id key at
  // all.
  EXPECT_EQ(Texts{"pause{connection_id=" + Id(bare.conn_id) + "}"}, Sent());

  // 0: no request, still the registry and the refresh.
  ClearRecords();
  UIGlobalStatus::getInstance()->setStatus(-100);
  // The counter also holds the refreshes of the earlier cases, so this case is measured as a
  // difference of one.
  const int refreshes = shellCallsForTest().refresh_explorer;
  peer_->handleConnectionError(c.conn_id, 0);
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(0, Mgr()->getConnectionErr(c.conn_id, &error));
  EXPECT_EQ(0, error);
  EXPECT_NE(-100, UIGlobalStatus::getInstance()->getStatus());
  EXPECT_EQ(refreshes + 1, shellCallsForTest().refresh_explorer);

  // -8: the critical line only.
  ClearRecords();
  // A value other than 0 and -8 is stored first, so that reading -4 afterwards proves that the
  // handler left the registry alone.
  Mgr()->setConnectionErr(c.conn_id, -4);
  UIGlobalStatus::getInstance()->setStatus(-100);
  peer_->handleConnectionError(c.conn_id, -8);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Logged("[CRIT]", "Unknown Connection Error occurs"));
  ASSERT_EQ(0, Mgr()->getConnectionErr(c.conn_id, &error));
  EXPECT_EQ(-4, error);
  EXPECT_EQ(-100, UIGlobalStatus::getInstance()->getStatus());
  EXPECT_TRUE(Events().empty());

  // A connection the registry does not hold: its line, nothing else.
  peer_->handleConnectionError(999, -1);
  // No ClearRecords() is needed before this case, because the one for -8 left the list of requests
  // empty.
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Logged("[ERROR]", "Failed to get session list by connection id 999"));
}

TEST_F(DaemonActionsTest, AutoConnectResults) {
  ConnectionEntry e = Entry("127.0.0.1", refused_.port(), "jx-c");
  // The fingerprint is a recognisable value, so the reload request can be checked for carrying
  // what the registry holds.
  e.connection_info.ssl_cert_fingerprint = std::string(64, 'a');
  ConnectionInfo c = AddConnection(e);
  SessionInfo s = AddSession(c.conn_id);
  const std::string resume = "resume{connection_id=" + Id(c.conn_id) + ",session_id=" + Id(s.session_id) + "}";
  // One row is one result of the automatic connection. error_before is the connection error stored
  // before the call, and expect names the branch of checks to run.
  struct Row {
    int result;
    int error_before;
    const char* expect;  // "resume", "reload", "error", "none"
  };
  const Row rows[] = {
      {AC_NO_CHANGE, -1, "resume"},    // action 3
      {AC_CONNECTION_CHANGE, 0, "reload"},  // action 4
      {AC_AUTH_FAIL, 0, "error"},      // action 5
      {AC_ABORTED, 0, "none"},         // action 0
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.result);
    // The connection is shared by the rows, so its error is set anew for each; otherwise the
    // failure stored by one row would be the starting point of the next.
    Mgr()->setConnectionErr(c.conn_id, r.error_before);
    // A nonzero note is planted so that the 0 read at the end of the loop shows that the slot
    // cleared it. This is expected for the four results alike, including AC_ABORTED, which sends
    // nothing.
    Mgr()->setAutoConnError(c.conn_id, 7);
    ClearRecords();
    Call("slotHandleAutoConnResult_StartFromJXManager", Q_ARG(qulonglong, c.conn_id), Q_ARG(int, r.result));
    const Texts sent = Sent();
    const std::string what = r.expect;
    if (what == "resume") {
      EXPECT_EQ(Texts{resume}, sent);
    } else if (what == "reload") {
      // The reload must come first and the resume second, so that the session continues with the
      // new connection data. The keys are searched one by one, which leaves the rest of the
      // request free.
      ASSERT_EQ(2u, sent.size());
      EXPECT_EQ(0u, sent[0].find("reload_connection{"));
      for (const std::string& key : Texts{"connection_id=" + Id(c.conn_id), "ssl_cert_fingerprint=\"" + std::string(64, 'a') + "\"",
            "server_port=" + std::to_string(refused_.port()), "server_ip=\"127.0.0.1\"", "session=\"sid\"",
            "ssl_server_hostname=", "proxy_password=", "use_tunnel=0"})
        EXPECT_NE(std::string::npos, sent[0].find(key)) << key;
      EXPECT_EQ(resume, sent[1]);
    } else if (what == "error") {
      // The same pause appears twice because the error path sends one per session and then repeats
      // the last: with a single session that gives 1 + 1 requests for the same ids.
      EXPECT_EQ((Texts{PauseOf(c.conn_id, s.session_id), PauseOf(c.conn_id, s.session_id)}), sent);
      int error = 0;
      Mgr()->getConnectionErr(c.conn_id, &error);
      EXPECT_NE(0, error);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    // Starting from -1 makes the check fail if the getter succeeds without writing a value.
    int note = -1;
    ASSERT_EQ(0, Mgr()->getAutoConnError(c.conn_id, &note));
    EXPECT_EQ(0, note);
  }
  // A connection the registry does not hold: nothing at all.
  ClearRecords();
  Call("slotHandleAutoConnResult_StartFromJXManager", Q_ARG(qulonglong, 999), Q_ARG(int, AC_AUTH_FAIL));
  // AC_AUTH_FAIL would give two pauses for a known connection, so the empty list shows that the
  // unknown id ends the slot early.
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(DaemonActionsTest, ChangingTheSessionsOfAConnection) {
  // The last session disabled: removed without a connection id, then the connection switched off.
  {
    ConnectionInfo c = Connection("jx-last");
    SessionInfo s = AddSession(c.conn_id);
    getLockedFileQueue()->push(Locked(s.session_id, "x"));
    AddWorker(s.session_id, "y");
    ClearRecords();
    // The first list holds the sessions to add and the second the ones to remove.
    Call("slotSetSessions_StartFromControlCenter", Q_ARG(QVector<SessionInfo>, QVector<SessionInfo>()),
         Q_ARG(QVector<SessionInfo>, QVector<SessionInfo>{s}));
    const std::string cid = Id(c.conn_id);
    EXPECT_EQ((Texts{"remove_session{session_id=" + Id(s.session_id) + "}", "pause{connection_id=" + cid + "}",
                     "unlink_connection{connection_id=" + cid + "}"}),
              Sent());
    EXPECT_EQ("rows: 0", One("SELECT id FROM session_table WHERE id = " + Id(s.session_id) + ";"));
    // Unlike a full unlink, which deletes the connection's row, this keeps the row and sets linked
    // to 0, so the connection can be linked again when a session is added.
    EXPECT_EQ("0", One("SELECT linked FROM connection_table WHERE id = " + cid + ";"));
    // Status 3 marks the connection as switched off, different from the 2 of a paused one.
    EXPECT_EQ("3|0", RegConn(c.conn_id));
    EXPECT_EQ("none", RegSession(s.session_id));
    EXPECT_EQ(0, WorkersOf(s.session_id));
    EXPECT_FALSE(getLockedFileQueue()->contains(Locked(s.session_id, "")));
    const Texts ev = Events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ("menu", ev[ev.size() - 2]);
    EXPECT_EQ("unblock", ev.back());
  }
  // A session added to a paused connection: status 3, no "resume".
  {
    ConnectionInfo c = Connection("jx-paused");
    // The existing session matters: without it the connection would count as empty, and the slot
    // would send link_connection first.
    AddSession(c.conn_id);
    Mgr()->pauseConnection(c.conn_id);
    SessionInfo fresh;
    fresh.conn_id = c.conn_id;
    fresh.view_id = 77;
    fresh.share_name = "new";
    fresh.sync_folder = "C:\\sync\\new";
    // The new session is stored in sys.sqlite before the slot is called, and the test does not put
    // it into the registry; the entry checked below is the slot's work.
    ASSERT_EQ(0, SystemDB::addNewSessionInfo(fresh));
    ClearRecords();
    Call("slotSetSessions_StartFromControlCenter", Q_ARG(QVector<SessionInfo>, QVector<SessionInfo>{fresh}),
         Q_ARG(QVector<SessionInfo>, QVector<SessionInfo>()));
    const Texts sent = Sent();
    ASSERT_EQ(1u, sent.size()) << ::testing::PrintToString(sent);
    EXPECT_EQ(0u, sent[0].find("add_session{"));
    EXPECT_EQ("3|0", RegSession(fresh.session_id));
  }
  // Both lists empty.
  {
    ClearRecords();
    Call("slotSetSessions_StartFromControlCenter", Q_ARG(QVector<SessionInfo>, QVector<SessionInfo>()),
         Q_ARG(QVector<SessionInfo>, QVector<SessionInfo>()));
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Logged("[ERROR]", "Cannot get conn_id from session"));
    // The connection id is taken from the sessions, so two empty lists give none. The unblock
    // signal must still come, or the window that waits for it would stay blocked.
    EXPECT_EQ(Texts{"unblock"}, Events());
  }
  // A session added to a connection without sessions links the connection first.
  {
    ConnectionInfo c = Connection("jx-empty");
    // The flag is cleared in sys.sqlite first, so that the 1 read at the end comes from the slot.
    SystemDB::setLinkByConnection(c.conn_id, 0);
    SessionInfo fresh;
    fresh.conn_id = c.conn_id;
    fresh.view_id = 78;
    fresh.share_name = "first";
    fresh.sync_folder = "C:\\sync\\first";
    ASSERT_EQ(0, SystemDB::addNewSessionInfo(fresh));
    ClearRecords();
    Call("slotSetSessions_StartFromControlCenter", Q_ARG(QVector<SessionInfo>, QVector<SessionInfo>{fresh}),
         Q_ARG(QVector<SessionInfo>, QVector<SessionInfo>()));
    const Texts sent = Sent();
    // The order is link, add, resume: the connection has to be known to the daemon before a
    // session is added to it, and the session before it is resumed.
    ASSERT_EQ(3u, sent.size()) << ::testing::PrintToString(sent);
    EXPECT_EQ(0u, sent[0].find("link_connection{"));
    EXPECT_NE(std::string::npos, sent[0].find(",connection_id=" + Id(c.conn_id) + ","));
    EXPECT_EQ(0u, sent[1].find("add_session{"));
    EXPECT_EQ("resume{session_id=" + Id(fresh.session_id) + "}", sent[2]);
    EXPECT_EQ("1", One("SELECT linked FROM connection_table WHERE id = " + Id(c.conn_id) + ";"));
    EXPECT_TRUE(Logged("[INFO]", "Link connection: Add session on unlinked connection"));
  }
}

TEST_F(DaemonActionsTest, SessionRequests) {
  ConnectionInfo a = Connection("jx-a"), b = Connection("jx-b");
  SessionInfo sa = AddSession(a.conn_id), sb = AddSession(b.conn_id);

  // A permission change to read-only; a session the registry lacks is passed over.
  SessionInfo ro = sa, unknown = sa;
  // unknown was copied before this line and stands first in the list, so the request for ro also
  // shows that the loop goes on after an id it cannot find.
  ro.is_read_only = true;
  unknown.session_id = 999;
  ClearRecords();
  // The extra parentheses keep the preprocessor from splitting the macro's argument at the comma
  // inside the braces.
  Call("slotSessionPermChanged_StartFromJXManager", Q_ARG(QVector<SessionInfo>, (QVector<SessionInfo>{unknown, ro})));
  EXPECT_EQ(Texts{"reload_session{do_reload_filter=0,read_only=1,session_id=" + Id(sa.session_id) + "}"}, Sent());
  SessionInfo held;
  ASSERT_EQ(0, Mgr()->getSessionInfo(sa.session_id, &held));
  EXPECT_TRUE(held.is_read_only);
  EXPECT_TRUE(Logged("[DEBUG]", "permission_change: session id 999 is invalid"));
  EXPECT_TRUE(Logged("[INFO]", "permission_change : [" + Id(sa.session_id) + "] to [read-only]"));

  // Reloading the filters: an unknown session sends nothing.
  ClearRecords();
  Call("slotReloadSession_StartFromControlCenter", Q_ARG(qulonglong, 999));
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Logged("[INFO]", "reloadSession: session id 999 is invalid"));
  Call("slotReloadSession_StartFromControlCenter", Q_ARG(qulonglong, sb.session_id));
  // The records are not cleared between the two calls, so a single request also confirms that the
  // unknown session sent nothing. do_reload_filter is 1 here and 0 for a permission change, and
  // read_only is left out.
  EXPECT_EQ(Texts{"reload_session{do_reload_filter=1,session_id=" + Id(sb.session_id) + "}"}, Sent());

  // The tray's pause and resume go over every connection, then sleep and unblock.
  ClearRecords();
  Call("slotPause_StartFromTray");
  EXPECT_EQ((Texts{PauseOf(a.conn_id, sa.session_id), PauseOf(b.conn_id, sb.session_id)}), Sent());
  Texts ev = Events();
  // Guards the index ev.size() - 2, which would wrap around if fewer than two events had been
  // recorded.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ("sleep 1000", ev[ev.size() - 2]);
  EXPECT_EQ("unblock", ev.back());
  ClearRecords();
  Call("slotResume_StartFromTray");
  EXPECT_EQ((Texts{"resume{connection_id=" + Id(a.conn_id) + ",session_id=" + Id(sa.session_id) + "}",
                   "resume{connection_id=" + Id(b.conn_id) + ",session_id=" + Id(sb.session_id) + "}"}),
            Sent());
  EXPECT_EQ("unblock", Events().back());

  // One session paused and resumed.
  ClearRecords();
  Call("slotPauseSession_StartFromClientManager", Q_ARG(qulonglong, sa.session_id));
  // Pausing one session names the session alone, while pausing through its connection also sends
  // the connection id.
  EXPECT_EQ(Texts{"pause{session_id=" + Id(sa.session_id) + "}"}, Sent());
  EXPECT_EQ("3|0", RegSession(sa.session_id));
  ev = Events();
  EXPECT_EQ("sleep 1000", ev[ev.size() - 2]);
  EXPECT_EQ("paused session " + Id(sa.session_id), ev.back());
  ClearRecords();
  Call("slotResumeSession_StartFromClientManager", Q_ARG(qulonglong, sa.session_id));
  EXPECT_EQ(Texts{"resume{session_id=" + Id(sa.session_id) + "}"}, Sent());
  EXPECT_EQ("1|0", RegSession(sa.session_id));
  EXPECT_EQ("resumed session " + Id(sa.session_id), Events().back());

  // Resuming for a mounted share acts only on the error -9 that the error handler stores.
  for (int error : {-5, -9}) {
    // Both values are set in each round because a resume changes them. With -5 the session stays
    // at 3|-5 and nothing is sent; with -9 it goes from 3|-9 to 1|0.
    Mgr()->setSessionStatus(sb.session_id, 3);
    Mgr()->setSessionErr(sb.session_id, error);
    ClearRecords();
    Call("slotResumeSessionForMounted_StartFromJXManager", Q_ARG(qulonglong, sb.session_id));
    if (error == -9) {
      EXPECT_EQ(Texts{"resume{session_id=" + Id(sb.session_id) + "}"}, Sent());
      EXPECT_EQ("1|0", RegSession(sb.session_id));
    } else {
      EXPECT_TRUE(Sent().empty());
      EXPECT_EQ("3|-5", RegSession(sb.session_id));
      EXPECT_TRUE(Logged("[DEBUG]", "This session (" + Id(sb.session_id) + ") is already mounted!"));
    }
  }
}

TEST_F(DaemonActionsTest, RelinkStoresTheNewEntryAndReloadsWithoutLoggingTheLoginSession) {
  ConnectionInfo c = Connection("jx-c");
  ConnectionEntry fresh;
  // Starts from the entry the registry holds, so the ids stay the same and the two fields set
  // below are the only differences.
  ASSERT_EQ(0, Mgr()->getConnectionEntry(c.conn_id, &fresh));
  fresh.connection_info.session = "secret-login";
  fresh.connection_info.ssl_cert_fingerprint = std::string(64, 'b');
  ClearRecords();
  Call("slotRelinkJX_StartFromClientManager", Q_ARG(ConnectionEntry, fresh));
  const Texts sent = Sent();
  // The connection has no sessions, so the reload is the whole traffic and no resume follows it.
  ASSERT_EQ(1u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].find("session=\"secret-login\""));
  EXPECT_NE(std::string::npos, sent[0].find("ssl_cert_fingerprint=\"" + std::string(64, 'b') + "\""));
  EXPECT_TRUE(Logged("[DEBUG]", "Relink: jx_id 'jx-c'"));
  // The same value was just found in the request, so the search is for text that was really in
  // use. The check covers the whole log, and the Relink line above shows that the action did write
  // to it.
  EXPECT_EQ(std::string::npos, LogText().find("secret-login"));
  EXPECT_EQ("relinked " + Id(c.conn_id), Events().back());
}


TEST_F(DaemonActionsTest, AnEncryptedShareMountedAgainResumesItsSession) {
  ConnectionInfo c = Connection("jx-c");
  SessionInfo s = AddSession(c.conn_id);
  PObject notice;
  notice["notify"] = "error";
  notice["session_id"] = static_cast<PObject::integer_type>(s.session_id);
  notice["error_type"] = static_cast<int32_t>(-28);  // the share is not mounted: type 12
  Call("slotHandleDaemonNotify_StartFromMessageHandler", Q_ARG(PObject, notice));
  int error = 0;
  ASSERT_EQ(0, Mgr()->getSessionErr(s.session_id, &error));
  // This ties the two halves together: the notice's -28 is stored as -9, the one value in these
  // tests for which the mounted slot resumes. If another code were stored, the slot would send
  // nothing, so the test stops here.
  ASSERT_EQ(-9, error);
  ClearRecords();
  Call("slotResumeSessionForMounted_StartFromJXManager", Q_ARG(qulonglong, s.session_id));
  EXPECT_EQ(Texts{"resume{session_id=" + Id(s.session_id) + "}"}, Sent());
  EXPECT_EQ("1|0", RegSession(s.session_id));
  EXPECT_EQ("1|0", SessionRow(s.session_id));
}

TEST_F(DaemonActionsTest, ARefusedAddSessionReachesTheErrorHandlingAsAnUnmountedFolder) {
  ConnectionInfo c = Connection("jx-c");
  SessionInfo off = AddSession(c.conn_id, /*enabled=*/false);
  ClearRecords();
  // The answers are used in the order of the requests: the first accepts the resume for the
  // connection, the second refuses the add_session that follows.
  dravik_->Script({uierrortest::FakeDravik::Answer(uierrortest::FakeDravik::Ok()),
                   uierrortest::FakeDravik::Answer(uierrortest::Value::Of({{"error", "refused"}}))});
  Call("slotResumeConnection_StartFromClientManager", Q_ARG(qulonglong, c.conn_id));
  const Texts sent = Sent();
  // A lower bound, because the error handling may send requests of its own after the refusal; the
  // loop below checks that none of them resumes the session that was not added.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ("resume{connection_id=" + Id(c.conn_id) + ",session_id=" + Id(off.session_id) + "}", sent[0]);
  EXPECT_EQ(0u, sent[1].find("add_session{"));
  for (size_t i = 2; i < sent.size(); ++i) EXPECT_NE("resume{session_id=" + Id(off.session_id) + "}", sent[i]);
  EXPECT_EQ(1u, CountText("Failed to add_session [" + Id(off.session_id) + "]"));
  // The refusal enters the error handling as error -30 for the session, with 0 in place of the
  // connection id, and is then handled as code 15.
  EXPECT_TRUE(Logged("[INFO]", "handle error -30 in connection 0, session " + Id(off.session_id) + "."));
  EXPECT_TRUE(HasLine("[INFO]", "handling error code 15", false));
  // The session stays disabled: the second flag is still 0, where a successful add gives 0|1.
  EXPECT_EQ("0|0", SessionFlags(off.session_id));
}

}  // namespace
}  // namespace uidaemontest
