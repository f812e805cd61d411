// The Syncer's pull jobs and its loop: the queue, the context, which jobs are dropped and
// which come back, and how a pause or stop ends a wait or a request.
#include "syncer_fixture.h"

namespace syncertest {
namespace {

TEST_F(SyncerTest, JobQueue) {
  struct Case {
    const char* name;
    std::vector<uint64_t> added;
    std::vector<uint64_t> served;
  } cases[] = {
      {"the same session three times", {1, 1, 1}, {1}},
      {"A, B, A", {1, 2, 1}, {1, 2}},
      {"three sessions", {3, 1, 2}, {3, 1, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (uint64_t s : k.added) syncer->AddPullEventJob(s);
    EXPECT_EQ(k.served.size(), syncer->JobCount());
    std::vector<uint64_t> served;
    uint64_t s = 0;
    while (syncer->PopPullEventJob(s)) served.push_back(s);
    EXPECT_EQ(k.served, served);
    EXPECT_FALSE(syncer->PopPullEventJob(s));
  }
  // Once taken, a session can be queued again.
  syncer->AddPullEventJob(1);
  uint64_t s = 0;
  ASSERT_TRUE(syncer->PopPullEventJob(s));
  syncer->AddPullEventJob(1);
  EXPECT_TRUE(syncer->HasJob(1));
}

TEST_F(SyncerTest, JobsFromManyThreadsQueueEachSessionOnce) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this] {
      for (uint64_t i = 0; i < 1000; ++i) syncer->AddPullEventJob(i % 50);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(50u, syncer->JobCount());
}

TEST_F(SyncerTest, UpdateContextTakesTheEntryAndConnectionOrDropsTheJob) {
  AddConnection(Info());
  AddSession(1);
  AddSession(2, /*conn_id=*/9);  // a connection that is not in the table

  syncer->AddPullEventJob(1);
  ASSERT_EQ(0, syncer->UpdateContext());
  EXPECT_EQ(1u, syncer->GetContext().entry.sess_id);
  EXPECT_EQ(View(1), syncer->GetContext().entry.view_id);
  EXPECT_EQ(0u, syncer->GetContext().sync_id);
  EXPECT_EQ(sim.port(), syncer->GetConnectionInfo().server_port);
  EXPECT_NE(nullptr, syncer->GetContext().connection.getPool()) << "the connection's own pool";

  struct Case {
    const char* name;
    uint64_t job;  // 0: none queued
    const char* line;
  } cases[] = {
      {"unknown session", 99, "invalid session id 99\n"},
      {"unknown connection", 2, "invalid connection id 9\n"},
      {"empty queue", 0, "empty job queue.\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    syncer->AddPullEventJob(1);
    ASSERT_EQ(0, syncer->UpdateContext());
    if (k.job != 0) syncer->AddPullEventJob(k.job);
    EXPECT_EQ(-1, syncer->UpdateContext());
    EXPECT_TRUE(LogHas(k.line));
    // The context holds nothing of a session.
    EXPECT_EQ(0u, syncer->GetContext().entry.sess_id);
    EXPECT_FALSE(syncer->GetContext().entry.event_db);
    EXPECT_EQ(nullptr, syncer->GetContext().connection.getPool());
    EXPECT_EQ(0u, syncer->JobCount()) << "the job is dropped";
  }
  EXPECT_TRUE(LogHas("[ERROR] syncer("));
  EXPECT_TRUE(LogHas("get next job from queue. session id: 99\n"));
}

TEST_F(SyncerTest, PausedSessionsJobIsDroppedAndItsResumeQueuesOne) {
  AddConnection(Info());
  AddSession(1, kConn, /*pause=*/true);
  Start();
  syncer->AddPullEventJob(1);
  ASSERT_TRUE(WaitLog("get next job from queue. session id: 1\n"));
  // The loop goes on to an empty queue: the job is not queued again.
  ASSERT_TRUE(SpinUntil([&] { return LogCount("empty job queue.\n") >= 3; }));
  EXPECT_FALSE(syncer->HasJob(1));
  EXPECT_EQ(0u, sim.Requests(SCMD_EVT_PULL).size());
  EXPECT_EQ(0u, sim.Requests(SCMD_REQUEST_CONNECT).size()) << "no channel is opened";

  // A resume: the flag goes, and the control thread queues a job.
  ASSERT_EQ(1, Registry::GetInstance().SetPause(1, false));
  syncer->AddPullEventJob(1);
  ASSERT_TRUE(SpinUntil([&] { return sim.Requests(SCMD_EVT_PULL).size() == 1; }));
}

TEST_F(SyncerTest, JobOfASessionWithPendingServerEventsIsPulledOnceTheyAreDone) {
  AddConnection(Info());
  AddSession(1);
  // A server event of the session that the workers have not applied yet (a forced
  // download of its first rescan, say).
  Registry::Entry entry;
  ASSERT_EQ(1, Registry::GetInstance().Find(1, entry));
  PObject record;
  record["path"] = "/held.txt";
  record["sync_id"] = static_cast<PObject::integer_type>(1);
  ASSERT_EQ(1, PushEvent(entry, record));
  ASSERT_EQ(1u, Pending(1));

  Start();
  // The long poller's word of a change.
  syncer->AddPullEventJob(1);
  ASSERT_TRUE(WaitLog("session '1' still has server events in event queue.\n", 3))
      << "the job keeps coming back while the events are pending";
  EXPECT_EQ(0u, sim.Requests(SCMD_EVT_PULL).size());

  EXPECT_EQ(std::vector<std::string>{"/held.txt"}, FinishEvents(1));
  ASSERT_TRUE(SpinUntil([&] { return sim.Requests(SCMD_EVT_PULL).size() == 1; }))
      << "pulled once the events are applied";
}

TEST_F(SyncerTest, StopDuringARequestFailsItQueuesTheJobAgainAndEndsTheTask) {
  AddConnection(Info());
  AddSession(1);
  ASSERT_TRUE(sim.Script(SCMD_EVT_PULL, NasSim::Obj({{"hang", true}})));
  Start();
  syncer->AddPullEventJob(1);
  ASSERT_TRUE(sim.WaitHangs(1));

  syncer->Stop();
  ASSERT_EQ(0, syncer->Join());
  running = false;
  EXPECT_TRUE(syncer->HasJob(1)) << "pulled again after the restart";
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Syncer: RunProtocol(pull_event): failed to recv response"))
      << log;
  EXPECT_NE(std::string::npos, log.find("ProtoPullEvent: fail to pull events. -2.\n"));
  EXPECT_NE(std::string::npos,
            log.find("Syncer: stop working, now on view_id 101, sync_id 0.\n"));
  EXPECT_EQ(0u, StoredSyncId(1));
}

TEST_F(SyncerTest, WaitForWorkers) {
  AddConnection(Info());
  AddSession(1);
  AddSession(2);
  Registry::Entry entry;
  ASSERT_EQ(1, Registry::GetInstance().Find(1, entry));
  PObject record;
  record["path"] = "/a.txt";
  record["sync_id"] = static_cast<PObject::integer_type>(1);

  struct Case {
    const char* name;
    bool pending;
    std::function<void()> change;  // what happens to the session or task first
    int expect;
    const char* line;
  } cases[] = {
      {"nothing pending", false, [] {}, 0, nullptr},
      {"stopped", true, [this] { syncer->SetState(Task::STOP); }, -1,
       "Program stopped while syncing files ...\n"},
      {"paused session", true, [] { Registry::GetInstance().SetPause(1, true); }, -1,
       "session 1 is paused while there are events\n"},
      {"removed session", true, [] { Registry::GetInstance().Remove(1); }, -1,
       "session 1 is removed while there are events\n"},
      {"removed, nothing pending", false, [] { Registry::GetInstance().Remove(1); }, -1,
       "session 1 is removed, events might be dropped\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Registry::GetInstance().Set(entry);
    EventManager::getInstance().ClearSessionEventPool(1);
    Take(1);
    if (k.pending) {
      ASSERT_EQ(1, PushEvent(entry, record));
    }
    k.change();
    const uint64_t slept = sleeps.total();
    EXPECT_EQ(k.expect, syncer->WaitForWorkers());
    EXPECT_EQ(slept, sleeps.total()) << "given up at once";
    if (k.line != nullptr) {
      EXPECT_TRUE(LogHas(k.line)) << k.line;
    }
  }

  // Pending events of a running session: the wait lasts until they are done.
  Registry::GetInstance().Set(entry);
  EventManager::getInstance().ClearSessionEventPool(1);
  Take(1);
  ASSERT_EQ(1, PushEvent(entry, record));
  int result = 99;
  std::thread wait([&] { result = syncer->WaitForWorkers(); });
  ASSERT_TRUE(WaitLog("Wait for workers (still 1 pending server events).\n"));
  EXPECT_EQ(99, result);
  FinishEvents(1);
  wait.join();
  EXPECT_EQ(0, result);
}

TEST_F(SyncerTest, PauseAndResumeOfTheTask) {
  AddConnection(Info());
  AddSession(1);
  Start();
  syncer->Pause();
  syncer->AddPullEventJob(1);
  // Paused, the loop sleeps a second per turn and takes no job.
  ASSERT_TRUE(SpinUntil([&] { return sleeps.total() >= 5000; }));
  EXPECT_TRUE(syncer->HasJob(1));
  syncer->Resume();
  ASSERT_TRUE(SpinUntil([&] { return sim.Requests(SCMD_EVT_PULL).size() == 1; }));
}

}  // namespace
}  // namespace syncertest
