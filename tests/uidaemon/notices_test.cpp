// dravik's notices, error notices, status replies and a failed poll, handed to the daemon
// manager's slots: the tray's queues and transfer table, the registry, the error handler's
// reactions and the report of a lost dravik.
#include "actions_fixture.h"
#include "monotonic-clock.h"

namespace uidaemontest {
namespace {

// Feeds the daemon manager the messages it would get from dravik and checks what each one changes.
// Notify and Status pass a PObject to the matching slot; the tests then look at the file queues,
// the transfer table, the registry, the requests sent, the events raised and the log. File notices
// come first, then error notices and status replies for sessions, transfers and connections. The
// last three tests start the status monitor and check when a failure counts as a crash. Queues and
// tables are singletons, so steps within a test build on what earlier ones left.
typedef std::vector<std::string> Texts;

PObject::integer_type U(quint64 v) { return static_cast<PObject::integer_type>(v); }

// The default event type of 1 becomes action 1 in the queues, so tests that don't care about the
// type can leave it out.
PObject FileNotice(const char* kind, quint64 session, const char* path, int event_type = 1, bool is_dir = false) {
  PObject n;
  n["notify"] = kind;
  n["session_id"] = U(session);
  n["path"] = path;
  n["event_type"] = static_cast<int32_t>(event_type);
  n["is_dir"] = is_dir;
  return n;
}

// Hands notices and replies to the manager's slots by name. The tests look at the results on the
// very next line, so they count on Call coming back only when the slot has finished.
class DaemonNoticesTest : public DaemonActionsTest {
 protected:
  void Notify(const PObject& n) { Call("slotHandleDaemonNotify_StartFromMessageHandler", Q_ARG(PObject, n)); }
  void Status(const PObject& s) { Call("slotProcessDaemonStatusChange_StartFromStatusMonitor", Q_ARG(PObject, s)); }
  // Empties the queue while reading it, since pop returns 0 as long as it delivers an entry. Later
  // checks on the same queue therefore see only what arrives afterwards.
  static std::vector<UIFileEvent> Drain(UIEventQueue* q) {
    std::vector<UIFileEvent> out;
    UIFileEvent e;
    while (q->pop(e) == 0) out.push_back(e);
    return out;
  }
};

TEST_F(DaemonNoticesTest, FileNoticesFillTheirQueues) {
  struct Row {
    const char* kind;
    UIEventQueue* (*queue)();
    const char* empty_line;
  };
  const Row rows[] = {
      {"recent_file", getRecentFileQueue, "recently changed file is empty"},
      {"syncing_file", getSyncingFileQueue, "syncing file is empty"},
      {"readonly_file", getReadOnlyFileQueue, "readonly file is empty"},
      {"no_perm_file", getNoPermFileQueue, "no perm file is empty"},
  };
  // The four kinds share one behaviour and differ only in their queue and in the line logged for
  // an empty path.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    // Event types 1, 3 and 4 are action 1; 0 and 2 (and anything else) action 2.
    for (int type : {0, 1, 2, 3, 4, 9}) Notify(FileNotice(r.kind, 4, "d/f.txt", type, type == 3));
    const std::vector<UIFileEvent> got = Drain(r.queue());
    ASSERT_EQ(6u, got.size());
    const int actions[] = {2, 1, 2, 1, 1, 2};
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(actions[i], got[i].action) << i;
      EXPECT_EQ(4u, got[i].session_id);
      EXPECT_EQ("d/f.txt", std::string(got[i].path.c_str_utf8()));
      // Only the notice of type 3, at index 3, was sent as a folder.
      EXPECT_EQ(i == 3, got[i].is_dir);
      EXPECT_EQ(0, got[i].code);
    }
    Notify(FileNotice(r.kind, 4, ""));
    // Drain took the six earlier entries, so an empty queue here means the notice without a path
    // added nothing.
    EXPECT_TRUE(r.queue()->isEmpty());
    EXPECT_TRUE(Logged("[ERROR]", r.empty_line));
  }
}

TEST_F(DaemonNoticesTest, TheLockedFileList) {
  PObject locked = FileNotice("locked_file", 4, "a.doc");
  Notify(locked);
  Notify(locked);  // one entry per session and path
  PObject other = FileNotice("locked_file", 4, "b.doc");
  other["error"]["reason"] = "in use";
  other["error"]["code"] = static_cast<int32_t>(32);
  Notify(other);
  std::vector<UIFileEvent> got = Drain(getLockedFileQueue());
  // Three notices give two entries, because the second a.doc falls on the first one's key.
  ASSERT_EQ(2u, got.size());
  // The notice carried event type 1, which the other queues turn into action 1; a locked file's
  // entry keeps 0.
  EXPECT_EQ(0, got[0].action);
  EXPECT_EQ("", std::string(got[0].reason.c_str_utf8()));
  EXPECT_EQ(0, got[0].code);
  EXPECT_FALSE(got[0].is_dir);
  EXPECT_EQ("in use", std::string(got[1].reason.c_str_utf8()));
  EXPECT_EQ(32, got[1].code);

  // A file in sync keeps its entry; a synchronised one drops it (and only its own).
  Notify(locked);
  // The same path in another session, to show that the session is part of the key when session 4's
  // entry is dropped below.
  Notify(FileNotice("locked_file", 5, "a.doc"));
  Notify(FileNotice("syncing_file", 4, "a.doc"));
  EXPECT_TRUE(getLockedFileQueue()->contains(Locked(4, "a.doc")));
  Notify(FileNotice("recent_file", 4, "a.doc"));
  EXPECT_FALSE(getLockedFileQueue()->contains(Locked(4, "a.doc")));
  EXPECT_TRUE(getLockedFileQueue()->contains(Locked(5, "a.doc")));
  // One recent_file notice does two things: it enters its own queue and releases the lock.
  EXPECT_EQ(1, getRecentFileQueue()->size());

  Notify(FileNotice("locked_file", 4, ""));
  EXPECT_TRUE(Logged("[ERROR]", "locked filed path is empty"));
  // What remains is session 5's a.doc; the notice without a path added nothing.
  EXPECT_EQ(1, getLockedFileQueue()->size());
}

TEST_F(DaemonNoticesTest, MalformedNoticesAreLoggedAndDropped) {
  // A notice with a path but no "notify", so the logged line ends with an empty kind.
  PObject none;
  none["path"] = "x";
  Notify(none);
  EXPECT_TRUE(Logged("[INFO]", "unknown notify "));
  Notify(FileNotice("moved_file", 4, "x"));
  EXPECT_TRUE(Logged("[INFO]", "not implement notify moved_file"));
  for (auto q : {getRecentFileQueue, getSyncingFileQueue, getReadOnlyFileQueue, getNoPermFileQueue, getLockedFileQueue})
    EXPECT_TRUE(q()->isEmpty());
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DaemonNoticesTest, DaemonCodesAndTheirErrorTypes) {
  const std::pair<int, int> mapped[] = {{-6, 5},   {-10, 11}, {-15, 6},  {-16, 7},  {-17, 9},
                                        {-18, 1},  {-19, 3},  {-20, 2},  {-22, 8},  {-25, 4},
                                        {-28, 12}, {-29, 14}, {-30, 15}, {-32, 13}, {-24, 22}};
  // Asks the mapping directly through the peer, so no connection or session is needed and no
  // reaction runs.
  for (const auto& m : mapped) EXPECT_EQ(m.second, DaemonManagerTestPeer::DaemonErrorToType(m.first)) << m.first;
  // No reaction fits one refused file: these stay unmapped (type 0 with the warning line).
  for (int code : {0, -1, -4, -5, -7, -8, -9, -11, -12, -13, -14, -21, -23, -26, -27, -31, -33})
    EXPECT_EQ(-1, DaemonManagerTestPeer::DaemonErrorToType(code)) << code;
}

TEST_F(DaemonNoticesTest, ErrorNoticesReachTheErrorHandler) {
  ConnectionInfo c = Connection("jx-c");
  SessionInfo s1 = AddSession(c.conn_id), s2 = AddSession(c.conn_id);

  // A session's read-only error: type 4, a default connection, the session's record.
  PObject ro;
  ro["notify"] = "error";
  ro["session_id"] = U(s1.session_id);
  ro["error_type"] = static_cast<int32_t>(-25);
  // One lock for each session, so that the checks can tell a reaction on s1 alone from one that
  // sweeps the whole queue.
  getLockedFileQueue()->push(Locked(s1.session_id, "x"));
  getLockedFileQueue()->push(Locked(s2.session_id, "y"));
  ClearRecords();
  Notify(ro);
  // The notice names only a session, so the connection is logged as 0.
  EXPECT_TRUE(Logged("[INFO]", "handle error -25 in connection 0, session " + Id(s1.session_id) + "."));
  EXPECT_TRUE(HasLine("[INFO]", "handling error code 4", false));
  EXPECT_EQ("1|1", SessionFlags(s1.session_id));  // the read-only reaction ran on its record
  EXPECT_FALSE(getLockedFileQueue()->contains(Locked(s1.session_id, "")));
  EXPECT_TRUE(getLockedFileQueue()->contains(Locked(s2.session_id, "y")));
  EXPECT_TRUE(HasEvent("status " + Id(s1.session_id)));

  // An unmapped code: the warning line, then type 0.
  PObject unmapped = ro;
  // The copy keeps s1's id and changes only the code, so the missing reaction is due to the code
  // and not to an unknown session.
  unmapped["error_type"] = static_cast<int32_t>(-9);
  ClearRecords();
  Notify(unmapped);
  EXPECT_TRUE(Logged("[WARNING]", "unhandled daemon error code -9"));
  EXPECT_TRUE(HasLine("[INFO]", "handling error code 0", false));
  EXPECT_TRUE(Sent().empty());

  // A certificate refused or no longer matching its pin: the connection's sessions paused in
  // dravik, the certificate error stored.
  PObject cert;
  cert["notify"] = "error";
  // Names the connection and no session, so the reaction has to find both s1 and s2 by itself.
  cert["connection_id"] = U(c.conn_id);
  cert["error_type"] = static_cast<int32_t>(-24);
  getLockedFileQueue()->push(Locked(s2.session_id, "y"));
  ClearRecords();
  Notify(cert);
  const Texts sent = Sent();
  for (const SessionInfo& s : {s1, s2}) {
    bool paused = false;
    for (const std::string& r : sent)
      paused = paused || (r.find("pause{") == 0 && r.find("session_id=" + Id(s.session_id)) != std::string::npos);
    EXPECT_TRUE(paused) << s.session_id << ::testing::PrintToString(sent);
    EXPECT_TRUE(HasEvent("status " + Id(s.session_id)));
  }
  // Status and error in one string. A paused connection also shows status 2 in
  // StatusRepliesOfConnections, but with error 0 where this one has -7.
  EXPECT_EQ("2|-7", RegConn(c.conn_id));
  EXPECT_EQ(4, JXStatus(c.conn_id));
  EXPECT_FALSE(getLockedFileQueue()->contains(Locked(s2.session_id, "")));
  EXPECT_TRUE(HasLine("[INFO]", "handling error code 22", false));

  // Ids sys.sqlite lacks: logged, nothing sent.
  for (const char* key : {"connection_id", "session_id"}) {
    PObject missing;
    missing["notify"] = "error";
    missing[key] = U(999);
    missing["error_type"] = static_cast<int32_t>(-6);
    ClearRecords();
    // Called through the peer and not by way of the slot, because the return value is part of what
    // is checked.
    EXPECT_EQ(-1, peer_->handleDaemonError(missing));
    EXPECT_TRUE(Sent().empty());
  }
  EXPECT_TRUE(Logged("[ERROR]", "failed to get connection info of connection 999"));
  EXPECT_TRUE(Logged("[ERROR]", "failed to get session info of session 999"));
}

TEST_F(DaemonNoticesTest, StatusRepliesOfSessions) {
  ConnectionInfo c = Connection("jx-c");
  SessionInfo s1 = AddSession(c.conn_id), s2 = AddSession(c.conn_id);
  auto element = [](quint64 id, const char* status) {
    PObject e;
    e["session_id"] = U(id);
    e["status"] = status;
    return e;
  };
  // No "unfinished_files" anywhere: the count is 0.
  PObject reply;
  // Session 999 is unknown; it is logged, while s1 in the same reply is still applied.
  reply["session_list"] = PObject::array_type{element(s1.session_id, "syncing"), element(999, "uptodate")};
  ClearRecords();
  Status(reply);
  EXPECT_EQ(0, UIGlobalStatus::getInstance()->getUnfinishedFiles());
  EXPECT_EQ("2|0", RegSession(s1.session_id));
  // The new status has to reach the row in sys.sqlite as well as the registry, and both hold 2 for
  // "syncing".
  EXPECT_EQ("2", One("SELECT status FROM session_table WHERE id = " + Id(s1.session_id) + ";"));
  EXPECT_TRUE(HasEvent("status " + Id(s1.session_id)));
  EXPECT_TRUE(Logged("[ERROR]", "slotHandleDaemonStatusFromStatusMonitor can't finde session 999"));
  EXPECT_NE(-100, UIGlobalStatus::getInstance()->getStatus());

  // Counts add up over the sessions; an unmapped status is skipped with its line.
  PObject a = element(s1.session_id, "syncing"), b = element(s2.session_id, "pause");
  a["unfinished_files"] = static_cast<uint32_t>(3);
  b["unfinished_files"] = static_cast<uint32_t>(4);
  // A second element for s2 with a status nobody maps. Its 50 files must not be counted: 3 + 4
  // gives 7, where adding it would give 57. The status from "pause" also stays.
  PObject odd = element(s2.session_id, "frozen");
  odd["unfinished_files"] = static_cast<uint32_t>(50);
  reply["session_list"] = PObject::array_type{a, b, odd};
  ClearRecords();
  Status(reply);
  EXPECT_EQ(7, UIGlobalStatus::getInstance()->getUnfinishedFiles());
  EXPECT_EQ("3|0", RegSession(s2.session_id));
  EXPECT_FALSE(HasEvent("status " + Id(s1.session_id)));  // unchanged
  EXPECT_TRUE(Logged("[INFO]", "unmapped session status 'frozen'"));

  // Without "session_list" the count stays.
  Status(PObject());
  // An empty reply has neither list, so each is logged as absent and the 7 from the previous reply
  // is kept.
  EXPECT_EQ(7, UIGlobalStatus::getInstance()->getUnfinishedFiles());
  EXPECT_TRUE(Logged("[DEBUG]", "no session list"));
  EXPECT_TRUE(Logged("[DEBUG]", "no connection list"));
}

TEST_F(DaemonNoticesTest, StatusRepliesOfTransfers) {
  // Two locks in the same session: the transfer of big.iso must release its own and leave the
  // other.
  getLockedFileQueue()->push(Locked(4, "big.iso"));
  getLockedFileQueue()->push(Locked(4, "other"));
  auto worker = [](quint64 id, const char* path, quint64 done, quint64 total) {
    PObject e;
    e["session_id"] = U(id);
    e["path"] = path;
    e["status"] = "upload";
    e["progress"] = U(done);
    e["total_size"] = U(total);
    return e;
  };
  PObject reply;
  reply["worker_list"] =
      PObject::array_type{worker(4, "big.iso", 50, 200), worker(4, "", 1, 2), worker(4, "big.iso", 70, 200),
                          worker(5, "small", 1, 1)};
  Status(reply);
  WorkerInfoMgr::WorkerInfoMap m = WorkerInfoMgr::getInstance()->getWorkerInfoMap();
  // Four elements leave two rows: the one without a path is ignored, and the second big.iso falls
  // on a key already taken.
  ASSERT_EQ(2u, m.size());
  WorkerInfoKey k;
  k.session_id = 4;
  k.path = "big.iso";
  ASSERT_EQ(1u, m.count(k));
  EXPECT_EQ(50u, m[k].trans_bytes);  // the first of two equal keys
  EXPECT_EQ(200u, m[k].total_bytes);
  // The reply holds only byte counts, so the percentage is computed: 50 of 200 bytes is 25.
  EXPECT_DOUBLE_EQ(25.0, m[k].progress);  // worked out by the table's update
  EXPECT_EQ("upload", std::string(m[k].action.c_str_utf8()));
  EXPECT_TRUE(Logged("[ERROR]", "empty path for worker status, ignore this"));
  EXPECT_FALSE(getLockedFileQueue()->contains(Locked(4, "big.iso")));
  EXPECT_TRUE(getLockedFileQueue()->contains(Locked(4, "other")));

  Status(PObject());  // without "worker_list": the table is emptied
  EXPECT_EQ(0, WorkerInfoMgr::getInstance()->size());
}

TEST_F(DaemonNoticesTest, StatusRepliesOfConnections) {
  // Four connections for the four cases a "connected" reply can meet here: paused, with an error
  // of its own, with its sessions in error, and with nothing against it. Only the last may change.
  ConnectionInfo paused = Connection("jx-p"), failed = Connection("jx-f"), erring = Connection("jx-e"),
                 plain = Connection("jx-n");
  for (const ConnectionInfo& c : {paused, failed, erring, plain}) AddSession(c.conn_id);
  QVector<SessionInfo> sessions;
  Mgr()->getSessionListByConnection(erring.conn_id, &sessions);
  for (const SessionInfo& s : sessions) Mgr()->setSessionErr(s.session_id, -3);
  Mgr()->pauseConnection(paused.conn_id);
  Mgr()->setConnectionErr(failed.conn_id, -6);
  // Taken after the errors are set and before the reply, so the later comparison shows that
  // "connected" does not wipe out an error.
  const std::string failed_before = RegConn(failed.conn_id), erring_before = RegConn(erring.conn_id);
  // Moves the plain connection away from 0 first; otherwise the expected "0|0" could simply be its
  // old state.
  Mgr()->setConnectionStatus(plain.conn_id, 1);

  auto element = [](quint64 id, const char* status) {
    PObject e;
    e["connection_id"] = U(id);
    e["status"] = status;
    return e;
  };
  PObject reply;
  // The unknown connection 999 comes first, so the change to the plain one at the end shows that a
  // failed element does not stop the loop.
  reply["connection_list"] =
      PObject::array_type{element(999, "connected"), element(paused.conn_id, "connected"),
                          element(failed.conn_id, "connected"), element(erring.conn_id, "connected"),
                          element(plain.conn_id, "connected")};
  const int refreshes = shellCallsForTest().refresh_explorer;
  Status(reply);
  EXPECT_EQ("2|0", RegConn(paused.conn_id));
  EXPECT_EQ(failed_before, RegConn(failed.conn_id));
  EXPECT_EQ(erring_before, RegConn(erring.conn_id));
  EXPECT_EQ("0|0", RegConn(plain.conn_id));  // the rest of the reply is applied
  // The shell counter may already stand above 0, so the difference is checked: five elements in
  // one reply cause a single refresh.
  EXPECT_EQ(refreshes + 1, shellCallsForTest().refresh_explorer);
  EXPECT_NE(-100, UIGlobalStatus::getInstance()->getStatus());

  reply["connection_list"] = PObject::array_type{element(plain.conn_id, "gone")};
  Status(reply);
  EXPECT_TRUE(Logged("[INFO]", "unmapped connection status 'gone'"));
  EXPECT_TRUE(Logged("[ERROR]", "slotProcessDaemonStatusChange_StartFromStatusMonitor: fail to handle connection changed for " +
                                    Id(plain.conn_id)));

  // Disconnected for longer than the registry waits: the pause requests of connection error -1.
  int64_t now = 1000000;
  // The clock reads the local variable by reference, so the test moves time by changing it.
  // "connected" arrives at 1000000 and "disconnected" at 1031000, without any real waiting.
  SetUiMonotonicClock([&now] { return now; });
  reply["connection_list"] = PObject::array_type{element(plain.conn_id, "connected")};
  Status(reply);
  now += 31000;
  reply["connection_list"] = PObject::array_type{element(plain.conn_id, "disconnected")};
  ClearRecords();
  Status(reply);
  // The hook is removed before now goes out of scope, and before the ASSERT below, which could
  // leave the test early with the clock still pointing at it.
  SetUiMonotonicClock(nullptr);
  // The list still holds the sessions of the erring connection from above.
  sessions.clear();
  Mgr()->getSessionListByConnection(plain.conn_id, &sessions);
  ASSERT_EQ(1, sessions.size());
  const std::string pause = "pause{connection_id=" + Id(plain.conn_id) + ",session_id=" + Id(sessions[0].session_id) + "}";
  // The one session is asked to pause twice, with identical requests, and nothing else is sent.
  EXPECT_EQ((Texts{pause, pause}), Sent());
  int error = 0;
  Mgr()->getConnectionErr(plain.conn_id, &error);
  EXPECT_EQ(-1, error);

}

TEST_F(DaemonNoticesTest, ALostDravikStopsTheMonitorAndIsReportedOnce) {
  AddWorker(4, "f");
  dravik_.reset();  // nothing answers at the daemon's port any more
  peer_->startMonitor();
  // The failed poll's empty status reply, queued after the alive check, empties the table.
  ASSERT_TRUE(uidaemon_poll([&] {
    // All three effects are awaited together, because the crash report, the monitor's stop and the
    // emptied table need not be visible at the same moment.
    return HasEvent("crash") && !peer_->monitorRunning() && WorkerInfoMgr::getInstance()->size() == 0;
  })) << WorkerInfoMgr::getInstance()->size();
  int crashes = 0;
  // Counts only the crash events, so other events are allowed beside the single report.
  for (const std::string& e : Events()) crashes += e == "crash";
  EXPECT_EQ(1, crashes);
}

TEST_F(DaemonNoticesTest, AFailureQueuedBeforeTheMonitorStoppedIsNotToldAgain) {
  peer_->startMonitor();  // polls the stand-in daemon, which answers
  ASSERT_TRUE(uidaemon_poll([&] { return peer_->monitorRunning(); }));
  // Two calls stand for two failures already queued. The first stops the monitor and reports the
  // crash; the second finds the monitor stopped and stays silent, so Events holds one word.
  Call("slotCheckDaemonAlive_StartFromStatusMonitor");
  Call("slotCheckDaemonAlive_StartFromStatusMonitor");
  EXPECT_FALSE(peer_->monitorRunning());
  EXPECT_EQ(Texts{"crash"}, Events());
}

TEST_F(DaemonNoticesTest, AFailedPollWhileDravikRunsOnlyEmptiesTheTransfers) {
  dravik_.reset();
  // The port is silent but a process runs, so the failed poll does not count as a lost dravik: no
  // crash is told and the monitor goes on.
  peer_->startProcess();
  AddWorker(4, "f");
  peer_->startMonitor();
  // The empty reply that clears the table is queued behind the alive check, so once the table is
  // empty that check has already been made.
  ASSERT_TRUE(uidaemon_poll([&] { return WorkerInfoMgr::getInstance()->size() == 0; }));
  peer_->run([](DaemonManager*) {});
  EXPECT_FALSE(HasEvent("crash"));
  EXPECT_TRUE(peer_->monitorRunning());
}

}  // namespace
}  // namespace uidaemontest
