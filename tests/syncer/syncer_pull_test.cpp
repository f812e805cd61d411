// The Syncer's conversation with the NAS simulator: its channels ("encrypt_channel", TLS,
// "connect" naming the view), "pull_event", and what it does with the reply: events to the
// pipeline, the wait for the workers, the sync position, rescans and the rest when every
// session is up to date.
#include <sqlite3.h>

#include "long-poll-manager.h"
#include "syncer_fixture.h"

namespace syncertest {
namespace {

// PullEvent on a thread of its own, since it waits for the workers.
class Pull {
 public:
  // PullEvent starts as soon as the object is built. result_ is written before done_ is set, so a
  // true done() means the result is already in place.
  explicit Pull(Syncer& s) : thread_([this, &s] { result_ = s.PullEvent(); done_ = true; }) {}
  ~Pull() {
    // A failed ASSERT leaves the test early with the thread still running, and destroying a
    // joinable std::thread would terminate the whole test program.
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the pull to end, and the join is what makes result_ readable here. Call it once per
  // object: a second join on the same thread throws.
  int Result() {
    thread_.join();
    return result_;
  }
  bool done() const { return done_; }

 private:
  // The order of the members matters. They are initialised as declared, so thread_ comes last;
  // started earlier, the thread could set done_ and result_ and then have both overwritten by
  // their initial values.
  std::atomic<bool> done_{false};
  int result_ = 99;
  std::thread thread_;
};

TEST_F(SyncerTest, UpToDateReplyQueuesNothingAndSubscribes) {
  AddConnection(Info());
  AddSession(1);
  AddSession(2);  // not pulled: no rest
  WatchPipeline();
  Take(1);
  // With no new event there are no workers to wait for, so the pull can run on the test's own
  // thread instead of in a Pull.
  ASSERT_EQ(0, syncer->PullEvent());
  EXPECT_TRUE(Pushed().empty());
  EXPECT_EQ(0u, syncer->JobCount()) << "the long poller asks from now on";
  EXPECT_TRUE(LogHas("session '1' is uptodate.\n"));
  EXPECT_TRUE(LogHas("Subscribe session 1 (connection 1).\n"));
  // No session of the connection was registered, so it has no poller to subscribe with.
  EXPECT_EQ(-1, LongPollManager::GetInstance().Subscribe(kConn, 1));
  // The rest needs each session up to date. Session 2 is known but was not pulled, so session 1
  // alone does not bring it on.
  EXPECT_FALSE(LogHas("all session is uptodate"));

  // The request as the NAS saw it.
  const Json::Value pulls = sim.Requests(SCMD_EVT_PULL);
  ASSERT_EQ(1u, pulls.size());
  const Json::Value& req = pulls[0]["object"];
  EXPECT_EQ("pull_event", req["action"].asString());
  EXPECT_EQ(0u, req["sync_id"].asUInt64());
  EXPECT_EQ(kSession, req["session"].asString());
  EXPECT_EQ("/Sync1", req["path"].asString());
  EXPECT_EQ(View(1), req["view_id"].asUInt64());
  EXPECT_EQ(3u, req["node_id"].asUInt64());
  EXPECT_EQ(1, req["recursive"].asInt());
  EXPECT_EQ(0, req["file"]["offset"].asInt());
  EXPECT_EQ(0, req["mtime"]["offset"].asInt());
  const Json::Value connects = sim.Requests(SCMD_REQUEST_CONNECT);
  ASSERT_EQ(1u, connects.size());
  EXPECT_EQ(kSession, connects[0]["object"]["session"].asString());
  EXPECT_EQ(View(1), connects[0]["object"]["view_id"].asUInt64());
  EXPECT_FALSE(connects[0]["object"].isMember("do_ssl"));
  // Equal "conn" values show that "connect" and "pull_event" travelled over the same channel.
  EXPECT_EQ(connects[0]["conn"], pulls[0]["conn"]) << "one channel";
  EXPECT_FALSE(LogHas(kSession)) << "the session never reaches the log";
  EXPECT_TRUE(LogHas("Syncer >>>: "));
}

TEST_F(SyncerTest, EventsArePushedInOrderAndThePositionStoredOnceTheyAreApplied) {
  AddConnection(Info());
  AddSession(1);
  WatchPipeline();
  ASSERT_NE(0u, sim.CreateFile(View(1), "/c.txt", "ccc"));
  ASSERT_NE(0u, sim.CreateFile(View(1), "/a.txt", "a"));
  // Three creations in a fresh view give the sync ids 1, 2 and 3, so the last id is also the
  // position that the pull has to store.
  const uint64_t last = sim.CreateFile(View(1), "/b.txt", "bb");
  ASSERT_EQ(3u, last);
  Take(1);
  Pull pull(*syncer);
  // The pull runs on another thread, so the order of the pushed paths is compared only after all
  // three events are pending. The names are out of alphabetical order so that a sorted queue would
  // fail the test.
  ASSERT_TRUE(SpinUntil([&] { return Pending(1) == 3; }));
  EXPECT_EQ((std::vector<std::string>{"/c.txt", "/a.txt", "/b.txt"}), Pushed());

  // Two of the three events are finished. One stays pending, which keeps the pull waiting, with
  // neither the position stored nor a new job queued.
  EXPECT_EQ(2u, FinishEvents(2).size());
  EXPECT_FALSE(pull.done());
  EXPECT_EQ(0u, StoredSyncId(1)) << "not before every event is applied";
  EXPECT_FALSE(syncer->HasJob(1));
  EXPECT_EQ(1u, FinishEvents(1).size());
  EXPECT_EQ(0, pull.Result());
  EXPECT_EQ(last, StoredSyncId(1));
  EXPECT_TRUE(syncer->HasJob(1)) << "pulled again until nothing is new";
  EXPECT_TRUE(LogHas("syncer set sync_id to 3\n"));

  // The next pull starts from there and finds the session up to date.
  ASSERT_EQ(0, syncer->UpdateContext());
  ASSERT_EQ(0, syncer->PullEvent());
  // Index 1 is the second pull. It asks from 3, the position stored by the first, so the three
  // events are not sent again and the count of pushed records stays at three.
  EXPECT_EQ(3u, sim.Requests(SCMD_EVT_PULL)[1]["object"]["sync_id"].asUInt64());
  EXPECT_EQ(3u, Pushed().size());
  EXPECT_FALSE(syncer->HasJob(1));
  EXPECT_EQ(1u, sim.Requests(SCMD_REQUEST_CONNECT).size()) << "the open channel is reused";
}

TEST_F(SyncerTest, ReplyWithoutEventListStoresTheNewPosition) {
  AddConnection(Info());
  AddSession(1);
  // The scripted reply moves the position from 0 to 9 but has no "event_list". Nothing becomes
  // pending, so the pull stores 9 without a wait and queues the session again.
  ASSERT_TRUE(sim.Script(SCMD_EVT_PULL,
                         NasSim::Obj({{"reply", NasSim::Obj({{"next_sync_id", 9}, {"alive", 30}})}})));
  Take(1);
  ASSERT_EQ(0, syncer->PullEvent());
  EXPECT_EQ(9u, StoredSyncId(1));
  EXPECT_TRUE(syncer->HasJob(1));
}

TEST_F(SyncerTest, PositionThatCannotBeStoredFailsThePull) {
  AddConnection(Info());
  AddSession(1);
  ASSERT_NE(0u, sim.CreateFile(View(1), "/a.txt", "a"));
  Take(1);
  Pull pull(*syncer);
  ASSERT_TRUE(SpinUntil([&] { return Pending(1) == 1; }));
  // Another writer holds the database while the events are applied.
  sqlite3* other = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.file("s1db/event-db.sqlite").c_str(), &other));
  // BEGIN IMMEDIATE takes SQLite's write lock at once, not at the first write. It has to be held
  // before FinishEvents lets the pull go on, or the pull could store its position first.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr));
  FinishEvents(1);
  EXPECT_EQ(ERR_SYS, pull.Result()) << "not reported as a success";
  EXPECT_FALSE(syncer->HasJob(1)) << "retried after the loop's wait, not at once";
  EXPECT_EQ(1, syncer->HandleError(ERR_SYS));
  EXPECT_TRUE(LogHas("Syncer: failed to store sync id 1\n"));
  // Gives the write lock back. The second pull below needs it to store position 1.
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(0u, StoredSyncId(1));

  // The next pull asks from the old position again and stores the new one.
  Take(1);
  Pull again(*syncer);
  FinishEvents(1);
  EXPECT_EQ(0, again.Result());
  EXPECT_EQ(1u, StoredSyncId(1));
}

TEST_F(SyncerTest, PauseWhileEventsArePendingKeepsTheOldPosition) {
  AddConnection(Info());
  AddSession(1);
  ASSERT_NE(0u, sim.CreateFile(View(1), "/a.txt", "a"));
  ASSERT_NE(0u, sim.CreateFile(View(1), "/b.txt", "b"));
  Take(1);
  Pull pull(*syncer);
  ASSERT_TRUE(SpinUntil([&] { return Pending(1) == 2; }));
  // One of the two events stays pending, so the pull is still waiting when the pause arrives. With
  // both finished it could end as a success before SetPause.
  EXPECT_EQ(1u, FinishEvents(1).size());
  ASSERT_EQ(1, Registry::GetInstance().SetPause(1, true));
  EXPECT_EQ(ERR_INT, pull.Result());
  // Although one event was applied, the position stays at 0, so a later pull asks for both events
  // again and skips neither.
  EXPECT_EQ(0u, StoredSyncId(1));
  EXPECT_FALSE(syncer->HasJob(1));
  EXPECT_TRUE(LogHas("ProcessEvents: interrupted while waiting events being done ...\n"));
  EXPECT_EQ(1, syncer->HandleError(ERR_INT)) << "queued again, dropped while paused";
}

TEST_F(SyncerTest, RestsWhenEverySessionIsUpToDate) {
  struct Case {
    const char* name;
    bool third;  // a third session, paused, that is never pulled
    bool rests;
  } cases[] = {
      {"two sessions, both up to date", false, true},
      {"a third never pulled", true, false},
  };
  // The sessions are added once and kept for both cases. The second case only adds session 3 to
  // them.
  AddConnection(Info());
  AddSession(1);
  AddSession(2);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.third) AddSession(3, kConn, /*pause=*/true);
    // The log and the sleep total grow over the whole test, so each case is measured against the
    // values it starts with.
    const size_t rests = LogCount("all session is uptodate, wait for 5 seconds.\n");
    const uint64_t slept = sleeps.total();
    // Each round should give one rest, after the second session's pull, so two rounds give two
    // rests and 2 * 5000 = 10000 ms. If a rest did not start the count of up-to-date sessions
    // afresh, the second round would rest after both pulls, three times in all.
    for (int round = 0; round < 2; ++round) {
      for (uint64_t s : {1, 2}) {
        Take(s);
        ASSERT_EQ(0, syncer->PullEvent());
      }
    }
    EXPECT_EQ(k.rests ? rests + 2 : rests,
              LogCount("all session is uptodate, wait for 5 seconds.\n"));
    EXPECT_EQ(k.rests ? slept + 2 * 5000 : slept, sleeps.total());
  }
}

TEST_F(SyncerTest, RescanRequestIsIssuedOnceWhenFirstUpToDate) {
  AddConnection(Info());
  AddSession(1);
  AddSession(2);
  WatchPipeline();
  ASSERT_NE(0u, sim.CreateFile(View(1), "/a.txt", "a"));
  syncer->AddRescanEvent(1, false);
  // There is one request per session, and the flag of the last call counts: the rescan below is
  // issued once, with true.
  syncer->AddRescanEvent(1, true);  // the later request replaces the first
  EXPECT_TRUE(syncer->HasRescanEvent(1));

  // A pull that brings events does not rescan yet.
  Take(1);
  // The new file makes this pull bring an event, so the session is not up to date yet and the
  // request has to outlive the pull.
  Pull first(*syncer);
  FinishEvents(1);
  ASSERT_EQ(0, first.Result());
  EXPECT_TRUE(rescans.empty());

  Take(1);
  ASSERT_EQ(0, syncer->PullEvent());
  EXPECT_EQ((std::vector<std::pair<uint64_t, bool> >{{1, true}}), replaced);
  EXPECT_EQ(std::vector<int>{0}, replace_results);
  EXPECT_EQ(std::vector<std::string>{"1:/:merge"}, rescans);
  EXPECT_FALSE(syncer->HasRescanEvent(1));
  EXPECT_TRUE(LogHas("session #1 is up-to-date, issue rescan\n"));
  EXPECT_LT(0u, EventManager::getInstance().GetAllPendingEventCount(1)) << "the rescan is queued";

  // Up to date again: nothing more.
  EventManager::getInstance().ClearSessionEventPool(1);
  Take(1);
  ASSERT_EQ(0, syncer->PullEvent());
  EXPECT_EQ(1u, replaced.size());
  EXPECT_EQ(1u, rescans.size());
}

TEST_F(SyncerTest, RecordWithAnEscapingPathIsNotQueuedAndTheRestIsApplied) {
  AddConnection(Info());
  AddSession(1);
  WatchPipeline();
  ASSERT_NE(0u, sim.CreateFile(View(1), "/a.txt", "a"));
  // Both paths climb out of the sync folder, the second only after going into /x: "/x/../../y"
  // goes down one level and up two. One is a change and the other a removal, so both kinds of
  // record are covered.
  Json::Value records(Json::arrayValue);
  records.append(NasSim::Obj({{"path", "/../x"}, {"is_dir", 0}, {"is_removed", 0}, {"sync_id", 1}}));
  records.append(NasSim::Obj({{"path", "/x/../../y"}, {"is_dir", 0}, {"is_removed", 1}, {"sync_id", 1}}));
  ASSERT_TRUE(sim.Script(SCMD_EVT_PULL, NasSim::Obj({{"records", records}})));
  Take(1);
  Pull pull(*syncer);
  // Only /a.txt becomes pending. The pull ends after this one event, so the refused records are
  // not waited for.
  EXPECT_EQ(std::vector<std::string>{"/a.txt"}, FinishEvents(1));
  EXPECT_EQ(0, pull.Result());
  // Pushed() lists what was handed to the pipeline, refused records included, which is why it
  // holds three paths while one event was queued.
  EXPECT_EQ((std::vector<std::string>{"/a.txt", "/../x", "/x/../../y"}), Pushed());
  EXPECT_EQ(0u, Pending(1));
  EXPECT_EQ(1u, StoredSyncId(1));
  // The removal record is turned down for its path and is not taken for the echo of a local
  // delete.
  EXPECT_FALSE(LogHas("Fake server delete event [/x/../../y]"));
}

TEST_F(SyncerTest, EchoesAreNotQueuedAndTheirFilteredRecordsGo) {
  AddConnection(Info());
  AddSession(1);
  WatchPipeline();
  // The removal of a path the database does not know.
  ASSERT_NE(0u, sim.CreateFile(View(1), "/gone.txt", "g"));
  // Creation and removal take the sync ids 1 and 2, yet one record arrives for the path. The
  // position still moves to 2, although no event was queued.
  ASSERT_NE(0u, sim.Remove(View(1), "/gone.txt"));
  Take(1);
  ASSERT_EQ(0, syncer->PullEvent()) << "nothing to wait for";
  EXPECT_EQ(std::vector<std::string>{"/gone.txt"}, Pushed());
  EXPECT_TRUE(LogHas("Fake server delete event [/gone.txt]\n"));
  EXPECT_EQ(2u, StoredSyncId(1));
}

TEST_F(SyncerTest, ChannelAndConnect) {
  struct Case {
    const char* name;
    bool ssl;
    std::function<void(NasSim&)> script;
    int expect;
    // The list also shows where an exchange stopped: a case that fails at "connect" must not have
    // a pull in it.
    std::vector<int> cmds;  // what the NAS received, in order
  } cases[] = {
      {"plain", false, [](NasSim&) {}, 0, {SCMD_REQUEST_CONNECT, SCMD_EVT_PULL}},
      {"ssl", true, [](NasSim&) {}, 0,
       {SCMD_REQUEST_SSL_2, SCMD_REQUEST_CONNECT, SCMD_EVT_PULL}},
      {"build changed", false, [](NasSim& s) { s.Set(NasSim::Obj({{"build", kBuild + 1}})); },
       ERR_BUILD_NUM_CHANGED, {SCMD_REQUEST_CONNECT}},
      {"connect refused by alive 0", false,
       [](NasSim& s) { s.Script(SCMD_REQUEST_CONNECT, NasSim::Obj({{"alive", 0}})); }, ERR_IO,
       {SCMD_REQUEST_CONNECT}},
      {"connect refused by a server code", false,
       [](NasSim& s) { s.Script(SCMD_REQUEST_CONNECT, NasSim::Obj({{"error", 0x3001}})); },
       ERR_VIEW, {SCMD_REQUEST_CONNECT}},
      {"encrypt_channel refused", true,
       [](NasSim& s) { s.Script(SCMD_REQUEST_SSL_2, NasSim::Obj({{"error", 5}})); }, ERR_IO,
       {SCMD_REQUEST_SSL_2}},
      {"pull refused", false,
       [](NasSim& s) { s.Script(SCMD_EVT_PULL, NasSim::Obj({{"error", 0x3003}})); },
       ERR_VIEW_PATH, {SCMD_REQUEST_CONNECT, SCMD_EVT_PULL}},
      {"connection dropped", false,
       [](NasSim& s) { s.Script(SCMD_EVT_PULL, NasSim::Obj({{"drop", true}})); }, ERR_IO,
       {SCMD_REQUEST_CONNECT, SCMD_EVT_PULL}},
  };
  uint64_t conn = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets a connection and a session of its own, starting at 11, so it cannot reuse a
    // channel opened by the case before it.
    ++conn;
    // Drops the recorded requests, the scripts and the changed build number of the previous case.
    // Without this the exact list of commands below would hold older ones, and the cases after
    // "build changed" would fail too.
    sim.Requests(-1, true);
    sim.ClearScripts();
    sim.Set(NasSim::Obj({{"build", kBuild}}));
    AddConnection(Info(conn, k.ssl));
    AddSession(conn, conn);
    k.script(sim);
    Take(conn);
    EXPECT_EQ(k.expect, syncer->PullEvent());
    std::vector<int> cmds;
    for (const Json::Value& r : sim.Requests()) cmds.push_back(r["cmd"].asInt());
    EXPECT_EQ(k.cmds, cmds);
    // Only a successful TLS case has all three requests to look at. The first is plain because it
    // asks for the encryption; "connect" and the pull, which carry the session, must follow inside
    // TLS.
    if (k.ssl && k.expect == 0) {
      const Json::Value reqs = sim.Requests();
      EXPECT_FALSE(reqs[0]["tls"].asBool());
      EXPECT_EQ("encrypt_channel", reqs[0]["variant"].asString());
      EXPECT_TRUE(reqs[1]["tls"].asBool()) << "the session goes only over TLS";
      EXPECT_TRUE(reqs[2]["tls"].asBool());
    }
    // A failed exchange leaves the slot closed; a reply, refusing or not, keeps it for the
    // reply's time.
    Connection c;
    ASSERT_EQ(0, ConnectionManager::getInstance().get(conn, c));
    // ERR_VIEW_PATH is here a refusal of the pull itself, on a channel that "connect" had already
    // opened, so the slot stays open. A refusal of "connect" with ERR_VIEW leaves it closed.
    EXPECT_EQ(k.expect == 0 || k.expect == ERR_VIEW_PATH, c.isConnected2());
    EXPECT_EQ(0u, StoredSyncId(conn));
  }
  EXPECT_TRUE(LogHas("Syncer: detect server build number changed from 3400 to 3401\n"));
  EXPECT_TRUE(LogHas("Syncer: connection refused by server.\n"));
  EXPECT_TRUE(LogHas("ProtoPullEvent: fail to establish communication channel\n"));
  EXPECT_TRUE(LogHas("Connect with Tessary server build 3400\n"));
  // 12291 is 0x3003, the code scripted for the refused pull, in decimal.
  EXPECT_TRUE(LogHas("Server error(invalid path in view): 12291\n"));
}

TEST_F(SyncerTest, SlotDeadlineComesFromThePullReply) {
  AddConnection(Info());
  AddSession(1);
  // The two replies carry different times, so the check can tell them apart: the slot must expire
  // 45 seconds from now, by the pull's reply, and not 300.
  ASSERT_TRUE(sim.Script(SCMD_REQUEST_CONNECT, NasSim::Obj({{"alive", 300}})));
  ASSERT_TRUE(sim.Script(SCMD_EVT_PULL, NasSim::Obj({{"alive", 45}})));
  Take(1);
  ASSERT_EQ(0, syncer->PullEvent());
  Connection c;
  ASSERT_EQ(0, ConnectionManager::getInstance().get(kConn, c));
  Connection::ChannelStat slot = c.pop();
  EXPECT_EQ(FakeClock::Read() + 45, slot.expire);
  // pop() took the slot out of the pool to read its deadline. It goes back so that the next pull
  // finds the open channel.
  c.push(slot);

  // "alive" 0 on the pull closes the channel: the next pull connects again.
  ASSERT_TRUE(sim.Script(SCMD_EVT_PULL, NasSim::Obj({{"alive", 0}})));
  Take(1);
  ASSERT_EQ(0, syncer->PullEvent());
  // c was fetched before this pull and still sees the channel closed, so it shares its pool with
  // the connection the Syncer uses.
  EXPECT_FALSE(c.isConnected2());
  Take(1);
  ASSERT_EQ(0, syncer->PullEvent());
  // Of the three pulls the first connects, the second reuses that channel and closes it, and the
  // third has to connect again.
  EXPECT_EQ(2u, sim.Requests(SCMD_REQUEST_CONNECT).size());
}

TEST_F(SyncerTest, KeepAlivesBeforeTheReplyAreSkippedAndLeaveNothingInIt) {
  AddConnection(Info());
  AddSession(1);
  ASSERT_TRUE(sim.Script(SCMD_EVT_PULL, NasSim::Obj({{"keepalives", 2}})));
  Take(1);
  PObject response;
  // Calls the request step directly, since PullEvent does not hand the reply out. A "type" in the
  // response would be left over from a keep-alive.
  ASSERT_EQ(0, syncer->PullEventFromServer(response));
  EXPECT_FALSE(response.hasMember("type")) << response.toString().c_str_utf8();
  EXPECT_TRUE(response.hasMember("next_sync_id"));
  EXPECT_TRUE(response.hasMember("alive"));
}

TEST_F(SyncerTest, RefusedCertificateFailsThePullWithACertificateErrorForTheTray) {
  const std::string main_fp = Fingerprint(sim.cert_file());
  const std::string foreign_fp = Fingerprint(sim.foreign_cert_file());
  ASSERT_FALSE(main_fp.empty());
  // The mismatch case means something only if the two certificates have different fingerprints.
  ASSERT_NE(main_fp, foreign_fp);
  struct Case {
    const char* name;
    // True accepts a certificate by its stored fingerprint, even one whose chain does not verify;
    // false relies on the chain alone.
    bool allow_untrust;
    std::string stored;  // "ssl_cert_fingerprint" of the record
    const char* cert;    // what the NAS shows
    int expect;
  } cases[] = {
      {"pinned fingerprint differs", true, main_fp, "foreign", ERR_SSL_VERIFY_FAIL},
      {"chain fails verification", false, "", "foreign", ERR_SSL_VERIFY_FAIL},
      {"pinned fingerprint matches", true, foreign_fp, "foreign", 0},
      {"verified chain", false, "", "main", 0},
  };
  uint64_t conn = 20;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ++conn;
    sim.Requests(-1, true);
    ASSERT_TRUE(sim.Set(NasSim::Obj({{"tls_cert", k.cert}})));
    ConnectionInfo info = Info(conn, true);
    info.ssl_allow_untrust = k.allow_untrust;
    info.ssl_cert_fingerprint = k.stored;
    AddConnection(info);
    AddSession(conn, conn);
    Take(conn);
    // Notices of earlier cases stay in the list, so the new one is found by counting from here.
    const size_t errors = notices.Errors().size();
    const int r = syncer->PullEvent();
    EXPECT_EQ(k.expect, r);
    EXPECT_EQ(k.expect == 0 ? 0 : 1, syncer->HandleError(r));
    if (k.expect == 0) {
      EXPECT_EQ(1u, sim.Requests(SCMD_EVT_PULL).size());
      continue;
    }
    EXPECT_EQ(0u, sim.Requests(SCMD_REQUEST_CONNECT).size()) << "the session never goes out";
    // The notice may arrive after HandleError has returned. The count checked next also catches a
    // second notice for the same failure.
    notices.WaitFor(errors + 1);
    const std::vector<Value> got = notices.Errors();
    ASSERT_EQ(errors + 1, got.size());
    const Value& n = got.back();
    ASSERT_TRUE(n.has("connection_id")) << n.str();
    EXPECT_EQ(conn, n.at("connection_id").i);
    // The notice is compared as an unsigned 64-bit number. Widening to int64_t first keeps the
    // sign of the code: -1 would read as 18446744073709551615.
    EXPECT_EQ(static_cast<uint64_t>(static_cast<int64_t>(ERR_SSL_VERIFY_FAIL)),
              n.at("error_type").i);
    EXPECT_EQ(conn, n.at("sess_id").i);
  }
}

TEST_F(SyncerTest, MalformedReplies) {
  struct Case {
    const char* name;
    Json::Value reply;
    int expect;
    // The cases share one session and build on each other: the error reply leaves the 6 that the
    // case before it stored.
    uint64_t stored;
  } cases[] = {
      {"event list not an array", NasSim::Obj({{"event_list", "x"}, {"next_sync_id", 5}}), 0, 5},
      {"records not maps", NasSim::Obj({{"event_list", Json::Value(Json::arrayValue)}, {"next_sync_id", 6}}), 0, 6},
      {"error without a code", NasSim::Obj({{"error", "busy"}}), ERR_SYS, 6},
      // A missing "next_sync_id" reads as 0: the position goes back to the start.
      {"not a map", Json::Value(7), 0, 0},
  };
  // Fills the list with a number and a string, neither of which is a map that could describe a
  // file.
  cases[1].reply["event_list"].append(1);
  cases[1].reply["event_list"].append("/a.txt");
  AddConnection(Info());
  AddSession(1);
  // Never pulled, so the sessions are never all up to date and no reply here leads to the rest.
  AddSession(2);
  WatchPipeline();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(sim.Script(SCMD_EVT_PULL, NasSim::Obj({{"reply", k.reply}})));
    Take(1);
    EXPECT_EQ(k.expect, syncer->PullEvent());
    EXPECT_EQ(k.stored, StoredSyncId(1));
    EXPECT_EQ(0u, Pending(1));
  }
  // Both come from the second case. An "event_list" that is not an array hands nothing to the
  // pipeline.
  EXPECT_EQ(2u, Pushed().size()) << "each element goes to the builder, which refuses it";
}

TEST_F(SyncerTest, PullOfASessionWithoutDatabaseSendsNothing) {
  AddConnection(Info());
  AddSession(1);
  Registry::Entry e;
  ASSERT_EQ(1, Registry::GetInstance().Find(1, e));
  e.event_db = shared_pointer<FileEventDB>(new FileEventDB());  // never opened
  // The entry has to be replaced before Take, so that the context gets the unopened database.
  Registry::GetInstance().Set(e);
  Take(1);
  EXPECT_EQ(ERR_SYS, syncer->PullEvent());
  // Not even "connect" went out: the base position is read before a channel is opened.
  EXPECT_EQ(0u, sim.Requests().size());
  EXPECT_TRUE(LogHas("Syncer: failed to get base sync id ... starts from 0\n"));
}

}  // namespace
}  // namespace syncertest
