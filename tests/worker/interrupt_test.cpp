// Interruptions from the control thread: who raises its flag, gives its event back and
// signals the barrier, and who is not waited for.
#include "worker_fixture.h"

namespace wtest {
namespace {

// Waits on the barrier on a thread of its own, so that a barrier that never opens fails the
// test instead of hanging it (the barrier is then released by hand).
bool BarrierOpens(Barrier& b, int worker_id) {
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    b.Wait();
    done = true;
  });
  const bool opened = testsupport::WaitFor([&] { return done.load(); }, kWaitMs);
  if (!opened) b.Signal(worker_id);
  waiter.join();
  return opened;
}

struct InterruptCase {
  const char* name;
  std::function<void(AbortFilter&)> select;
  int result;            // what the handler returns once it saw its flag
  uint64_t again_after;  // ms until the event comes back to the handler
};

TEST_F(WorkerTest, AbortableWorkerOfTheNamedSessionGivesItsEventBack) {
  const InterruptCase cases[] = {
      // The transfer ends as interrupted: given back by the error table, then the barrier.
      {"session, transfer interrupted", [](AbortFilter& f) { f.SetSession(1); }, ERR_INT, 2000},
      {"connection", [](AbortFilter& f) { f.SetConnection(1); }, ERR_INT, 2000},
      {"every session", [](AbortFilter& f) { f.SetSession(0); }, ERR_INT, 2000},
      // A result that keeps the event: the worker gives it back before it signals.
      {"session, event kept for a retry", [](AbortFilter& f) { f.SetSession(1); }, ERR_SYS, 3000},
  };
  for (const InterruptCase& c : cases) {
    SCOPED_TRACE(c.name);
    Gate entered;
    std::atomic<int> seen_flag{0};
    script.SetAround([&](EventHandler& h, const Step&) {
      if (script.CallsOf("/a.txt").size() > 1) return 1;
      h.SetAbortable(true);
      entered.Open();
      testsupport::WaitFor([&] { return __atomic_load_n(h.GetAbortFlag(), __ATOMIC_ACQUIRE) != 0; },
                           kWaitMs);
      seen_flag = __atomic_load_n(h.GetAbortFlag(), __ATOMIC_ACQUIRE);
      return c.result;
    });
    mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
    Worker* w = StartWorker();
    const int id = w->GetId();
    ASSERT_TRUE(entered.Wait());

    AbortFilter filter;
    c.select(filter);
    Barrier barrier;
    w->SetAbort(filter, &barrier);
    EXPECT_TRUE(BarrierOpens(barrier, id));
    EXPECT_EQ(1, seen_flag.load());
    // Given back: the event comes again, and the next attempt finishes it.
    ASSERT_TRUE(WaitFor([&] { return script.CallsOf("/a.txt").size() == 2 && Pending(1) == 0; }));
    StopWorkers();
    const std::vector<Call> calls = script.CallsOf("/a.txt");
    EXPECT_EQ(c.again_after, calls[1].at_ms - calls[0].at_ms);
    EXPECT_TRUE(testsupport::HasLogLine(
        Log(), {"client/core/worker-controller.cpp", "[INFO]", "Worker (" + std::to_string(id) + "): Register barrier.\r\n", "Register barrier"}, true));
    EXPECT_TRUE(testsupport::HasLogLine(
        Log(), {"client/core/worker-controller.cpp", "[INFO]", "Worker (" + std::to_string(id) + "): Reach barrier.\r\n", "Reach barrier"}, true));
    EXPECT_EQ(-1, StatusRow("T:\\s1\\a.txt"));
    workers.clear();
    clocks.clear();
    script.Set("/a.txt", {});
    script.SetAround(nullptr);
    script.ClearCalls();
  }
}

// An idle worker, a busy one that may not be interrupted and an interruptible one of another
// session: none is waited for, and none has its flag raised.
TEST_F(WorkerTest, IdleOrNonAbortableWorkersAreNotWaitedFor) {
  Gate entered_fixed, entered_other, release;
  std::atomic<int> fixed_flag{-1}, other_flag{-1};
  script.SetAround([&](EventHandler& h, const Step&) {
    const bool other = h.GetContext().GetEvent().m_sess_id == 2;
    // As the daemon's handlers do: each says whether it may be interrupted.
    h.SetAbortable(other);
    (other ? entered_other : entered_fixed).Open();
    release.Wait();
    (other ? other_flag : fixed_flag) = __atomic_load_n(h.GetAbortFlag(), __ATOMIC_ACQUIRE);
    return 1;
  });
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/fixed.txt", 1));
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/other.txt", 2));
  StartWorker();
  StartWorker();
  StartWorker();
  ASSERT_TRUE(entered_fixed.Wait());
  ASSERT_TRUE(entered_other.Wait());

  AbortFilter filter;
  filter.SetSession(1);
  Barrier barrier;
  for (auto& w : workers) w->SetAbort(filter, &barrier);
  // Nobody registered: the wait returns at once, while both handlers still run.
  EXPECT_TRUE(BarrierOpens(barrier, -1));
  EXPECT_FALSE(release.IsOpen());

  release.Open();
  ASSERT_TRUE(WaitFor([&] { return Pending(1) == 0 && Pending(2) == 0; }));
  StopWorkers();
  EXPECT_EQ(0, fixed_flag.load());
  EXPECT_EQ(0, other_flag.load());
  EXPECT_EQ(2u, script.CallCount());
  EXPECT_EQ(std::string::npos, Log().find("Register barrier"));
}

// An interrupt that comes after the worker took its event but before the handler said whether
// it may be interrupted: the handler finds the flag raised as it says so, and the barrier
// waits for the worker.
TEST_F(WorkerTest, InterruptBeforeTheHandlerSaysIsWaitedForAndReachesIt) {
  Gate entered, go_on;
  std::atomic<int> seen_flag{-1};
  script.SetAround([&](EventHandler& h, const Step&) {
    if (script.CallsOf("/a.txt").size() > 1) return 1;
    entered.Open();
    go_on.Wait();
    h.SetAbortable(true);
    seen_flag = __atomic_load_n(h.GetAbortFlag(), __ATOMIC_ACQUIRE);
    return static_cast<int>(ERR_INT);
  });
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
  Worker* w = StartWorker();
  const int id = w->GetId();
  ASSERT_TRUE(entered.Wait());
  AbortFilter filter;
  filter.SetSession(1);
  Barrier barrier;
  w->SetAbort(filter, &barrier);
  std::atomic<bool> opened{false};
  std::thread waiter([&] {
    barrier.Wait();
    opened = true;
  });
  // Not before the handler let go.
  EXPECT_FALSE(opened.load());
  go_on.Open();
  EXPECT_TRUE(WaitFor([&] { return opened.load(); }));
  if (!opened) barrier.Signal(id);
  waiter.join();
  EXPECT_EQ(1, seen_flag.load());
  ASSERT_TRUE(WaitFor([&] { return script.CallsOf("/a.txt").size() == 2 && Pending(1) == 0; }));
  StopWorkers();
}

// The same interrupt, and the handler then says it may not be interrupted: the barrier opens
// at once while the job goes on, its flag down.
TEST_F(WorkerTest, InterruptBeforeANonAbortableHandlerIsNotWaitedFor) {
  Gate entered, go_on, declared, finish;
  std::atomic<int> seen_flag{-1};
  script.SetAround([&](EventHandler& h, const Step&) {
    entered.Open();
    go_on.Wait();
    h.SetAbortable(false);
    declared.Open();
    finish.Wait();
    seen_flag = __atomic_load_n(h.GetAbortFlag(), __ATOMIC_ACQUIRE);
    return 1;
  });
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
  Worker* w = StartWorker();
  ASSERT_TRUE(entered.Wait());
  AbortFilter filter;
  filter.SetSession(1);
  Barrier barrier;
  w->SetAbort(filter, &barrier);
  go_on.Open();
  ASSERT_TRUE(declared.Wait());
  EXPECT_TRUE(BarrierOpens(barrier, w->GetId()));
  EXPECT_FALSE(finish.IsOpen());
  finish.Open();
  ASSERT_TRUE(WaitFor([&] { return Pending(1) == 0; }));
  StopWorkers();
  EXPECT_EQ(0, seen_flag.load());
  EXPECT_EQ(1u, script.CallCount());
}

// Paused between the top of its cycle and the start of the job (an action pauses the workers
// first, then interrupts those of its session): the event goes back untouched.
TEST_F(WorkerTest, PausedAsTheJobIsSetUpGivesTheEventBack) {
  std::atomic<Worker*> target{nullptr};
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<bool> armed{true};
  SetDaemonClock([&] {
    Worker* w = target.load();
    if (w != nullptr && std::this_thread::get_id() != test_thread && armed.exchange(false)) w->Pause();
    return 1234567u;
  });
  Worker* w = StartWorker();
  target = w;
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
  ASSERT_TRUE(WaitFor([&] { return Log().find("paused before '/a.txt' began, given back.") != std::string::npos; }));
  EXPECT_EQ(0u, script.CallCount());
  EXPECT_EQ(1u, Pending(1));
  w->Resume();
  ASSERT_TRUE(WaitFor([&] { return Pending(1) == 0; }));
  StopWorkers();
  EXPECT_EQ(1u, script.CallsOf("/a.txt").size());
}

// Pausing and stopping leave the barrier to be signalled: a paused worker still answers.
TEST_F(WorkerTest, PausedWorkerStillSignalsTheBarrier) {
  Gate entered, go_on;
  script.SetAround([&](EventHandler& h, const Step&) {
    if (script.CallsOf("/a.txt").size() > 1) return 1;
    h.SetAbortable(true);
    entered.Open();
    go_on.Wait();
    return static_cast<int>(ERR_INT);
  });
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a.txt", 1));
  Worker* w = StartWorker();
  const int id = w->GetId();
  ASSERT_TRUE(entered.Wait());
  // As the control thread pauses a session: workers paused first, then interrupted.
  w->Pause();
  AbortFilter filter;
  filter.SetSession(1);
  Barrier barrier;
  w->SetAbort(filter, &barrier);
  go_on.Open();
  EXPECT_TRUE(BarrierOpens(barrier, id));
  EXPECT_EQ(1u, script.CallsOf("/a.txt").size());
  EXPECT_EQ(1u, Pending(1));  // still pending, for the next attempt
  w->Resume();
  ASSERT_TRUE(WaitFor([&] { return Pending(1) == 0; }));
  StopWorkers();
  EXPECT_EQ(2u, script.CallsOf("/a.txt").size());
}

}  // namespace
}  // namespace wtest
