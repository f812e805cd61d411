#include "task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A task whose body records the state it starts in and then blocks until released.
class GateTask : public Task {
 public:
  GateTask() : Task(nullptr, nullptr) {}
  void DoTask() override {
    std::unique_lock<std::mutex> l(m);
    first_state = GetState();
    started = true;
    cv.notify_all();
    cv.wait(l, [this] { return released; });
  }
  void WaitStarted() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [this] { return started; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(m);
    released = true;
    cv.notify_all();
  }

  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool released = false;
  State first_state = STOP;
};

// Sleeps nothing; counts the calls and runs a hook at a given call.
struct FakeSleep {
  std::vector<uint32_t> calls;
  size_t hook_at = 0;
  std::function<void()> hook;
  Task::SleepFunction fn() {
    return [this](uint32_t ms) {
      calls.push_back(ms);
      if (hook && calls.size() == hook_at) hook();
    };
  }
};

// Spins (without sleeping) until the task reports STOP, for at most 10 s.
bool SpinUntilStopped(Task& t) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (t.GetState() != Task::STOP) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(TaskLifecycle, ConstructedStoppedWithoutId) {
  Task t(nullptr, nullptr);
  EXPECT_EQ(Task::STOP, t.GetState());
  EXPECT_EQ(-1, t.GetId());
  EXPECT_EQ(0, t.Init());
  EXPECT_EQ(0, t.SetAbort(true));
}

TEST(TaskLifecycle, BodyStartsInRunAndStatesFollowTheCalls) {
  GateTask t;
  ASSERT_EQ(0, t.Run());
  t.WaitStarted();
  EXPECT_EQ(Task::RUN, t.first_state);
  EXPECT_EQ(0, t.Pause());
  EXPECT_EQ(Task::PAUSE, t.GetState());
  EXPECT_EQ(0, t.Resume());
  EXPECT_EQ(Task::RUN, t.GetState());
  EXPECT_EQ(0, t.Stop());
  EXPECT_EQ(Task::STOP, t.GetState());
  t.Release();
  EXPECT_EQ(0, t.Join());
  EXPECT_EQ(-1, t.GetId());
}

TEST(TaskLifecycle, BodyThatReturnsByItselfLeavesStopBeforeJoin) {
  GateTask t;
  ASSERT_EQ(0, t.Run());
  t.Release();
  EXPECT_TRUE(SpinUntilStopped(t));
  EXPECT_GE(t.GetId(), 0);  // still holds its id until joined
  EXPECT_EQ(0, t.Join());
}

TEST(TaskIds, RunOnRunningTaskFailsAndKeepsId) {
  GateTask t;
  ASSERT_EQ(0, t.Run());
  int id = t.GetId();
  EXPECT_GE(id, 0);
  EXPECT_EQ(-1, t.Run());
  EXPECT_EQ(id, t.GetId());
  t.Release();
  EXPECT_EQ(0, t.Join());
}

TEST(TaskIds, IdsGrowInOrderOfRunAndAreNeverReused) {
  GateTask a, b, c;
  ASSERT_EQ(0, a.Run());
  ASSERT_EQ(0, b.Run());
  ASSERT_EQ(0, c.Run());
  EXPECT_EQ(a.GetId() + 1, b.GetId());
  EXPECT_EQ(b.GetId() + 1, c.GetId());
  int last = c.GetId();
  a.Release();
  b.Release();
  c.Release();
  ASSERT_EQ(0, a.Join());
  ASSERT_EQ(0, b.Join());
  ASSERT_EQ(0, c.Join());

  // A joined task that is started again and a fresh one both get ids never used before.
  a.released = false;
  ASSERT_EQ(0, a.Run());
  EXPECT_EQ(last + 1, a.GetId());
  GateTask d;
  ASSERT_EQ(0, d.Run());
  EXPECT_EQ(last + 2, d.GetId());
  a.Release();
  d.Release();
  EXPECT_EQ(0, a.Join());
  EXPECT_EQ(0, d.Join());
}

TEST(TaskIds, FirstTaskOfAProcessGetsIdZero) {
  // A fresh process: the child re-runs only this test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GateTask t;
        t.Release();
        int rc = t.Run();
        int id = t.GetId();
        t.Join();
        std::exit(rc == 0 && id == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TaskJoin, NeverStartedOrJoinedTwice) {
  Task never(nullptr, nullptr);
  EXPECT_EQ(-1, never.Join());

  GateTask t;
  ASSERT_EQ(0, t.Run());
  t.Release();
  EXPECT_EQ(0, t.Join());
  EXPECT_EQ(-1, t.Join());
}

// Wait is polled on a task put in its state by hand; no thread is needed for that.
TEST(TaskWait, ZeroReturnsAtOnceWithoutPolling) {
  FakeSleep s;
  Task t(nullptr, nullptr);
  t.SetSleepFunction(s.fn());
  EXPECT_EQ(0, t.Wait(0));  // state is STOP, yet Wait(0) does not look at it
  EXPECT_TRUE(s.calls.empty());
}

TEST(TaskWait, FullTimeIsTenPollsOfHundredMsPerSecond) {
  FakeSleep s;
  Task t(nullptr, nullptr);
  t.SetSleepFunction(s.fn());
  t.SetState(Task::RUN);
  EXPECT_EQ(0, t.Wait(2));
  EXPECT_EQ(std::vector<uint32_t>(20, 100), s.calls);
}

TEST(TaskWait, EndsEarlyWhenTheStateLeavesRun) {
  struct Case {
    const char* name;
    Task::State before;   // state when Wait starts
    Task::State after;    // state set during the wait (RUN: none)
    size_t at_call;       // sleep call after which it is set
    size_t expect_calls;  // sleeps done before Wait returns
  };
  const Case cases[] = {
      {"paused before", Task::PAUSE, Task::RUN, 0, 0},
      {"stopped before", Task::STOP, Task::RUN, 0, 0},
      // Paused 250 ms into Wait(3): the poll after the third sleep sees it.
      {"paused at 250 ms", Task::RUN, Task::PAUSE, 3, 3},
      {"stopped at 1 s", Task::RUN, Task::STOP, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSleep s;
    Task t(nullptr, nullptr);
    t.SetSleepFunction(s.fn());
    t.SetState(c.before);
    if (c.after != Task::RUN) {
      s.hook_at = c.at_call;
      s.hook = [&t, &c] { t.SetState(c.after); };
    }
    EXPECT_EQ(-1, t.Wait(3));
    EXPECT_EQ(c.expect_calls, s.calls.size());
  }
}

TEST(TaskWait, PauseFromAnotherThreadEndsTheBodysWait) {
  // The body waits on its own thread; the control side pauses it from the fake sleep.
  struct WaitingTask : Task {
    WaitingTask() : Task(nullptr, nullptr) {}
    void DoTask() override { result = Wait(3); }
    int result = 99;
  };
  FakeSleep s;
  WaitingTask t;
  t.SetSleepFunction(s.fn());
  s.hook_at = 3;
  s.hook = [&t] { t.Pause(); };
  ASSERT_EQ(0, t.Run());
  ASSERT_EQ(0, t.Join());
  EXPECT_EQ(-1, t.result);
  EXPECT_EQ(3u, s.calls.size());
  EXPECT_EQ(Task::STOP, t.GetState());  // Exec leaves STOP behind the body
}

TEST(TaskWait, DefaultSleepReachesTasksBuiltAfterIt) {
  FakeSleep s;
  Task::SetDefaultSleepFunction(s.fn());
  Task t(nullptr, nullptr);
  Task::SetDefaultSleepFunction(Task::SleepFunction());
  t.SetState(Task::RUN);
  EXPECT_EQ(0, t.Wait(1));
  EXPECT_EQ(10u, s.calls.size());
}

// The waits on the platform's clock: each case would last an hour if its end did not come
// at once, so a hang here is the fault.
TEST(TaskWaitAwake, WakeStateAndPauseEndLongWaitsAtOnce) {
  struct WaitingTask : Task {
    enum Kind { kWait, kWork, kPaused };
    explicit WaitingTask(Kind k) : Task(nullptr, nullptr), kind(k) {}
    void DoTask() override {
      // The pause's sleep is looked at once the pause is there.
      while (kind == kPaused && GetState() != PAUSE) std::this_thread::yield();
      {
        std::lock_guard<std::mutex> l(m);
        waiting = true;
      }
      cv.notify_all();
      if (kind == kPaused) {
        SleepWhilePaused(3600 * 1000);
        result = 2;
      } else {
        result = kind == kWork ? WaitForWork(3600) : Wait(3600);
      }
      // Keeps the thread from ending (and Exec from setting STOP) until the test has looked.
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [this] { return released; });
    }
    void WaitWaiting() {
      std::unique_lock<std::mutex> l(m);
      cv.wait(l, [this] { return waiting; });
    }
    void Release() {
      std::lock_guard<std::mutex> l(m);
      released = true;
      cv.notify_all();
    }
    Kind kind;
    std::mutex m;
    std::condition_variable cv;
    bool waiting = false;
    bool released = false;
    std::atomic<int> result{99};
  };
  struct Case {
    const char* name;
    WaitingTask::Kind kind;
    bool wake_first;  // woken before the body even starts
    std::function<void(WaitingTask&)> end;
    int expect;
  };
  const Case cases[] = {
      {"a wake ends the wait for work", WaitingTask::kWork, false, [](WaitingTask& t) { t.Wake(); }, 1},
      {"a wake given before the wait is not lost", WaitingTask::kWork, true, [](WaitingTask&) {}, 1},
      {"a pause ends the wait for work", WaitingTask::kWork, false, [](WaitingTask& t) { t.Pause(); }, -1},
      {"a stop ends a plain wait", WaitingTask::kWait, false, [](WaitingTask& t) { t.Stop(); }, -1},
      {"a resume ends a pause's sleep", WaitingTask::kPaused, false, [](WaitingTask& t) { t.Resume(); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingTask t(c.kind);
    if (c.wake_first) t.Wake();
    ASSERT_EQ(0, t.Run());
    if (c.kind == WaitingTask::kPaused) t.Pause();
    t.WaitWaiting();
    c.end(t);
    while (t.result == 99) std::this_thread::yield();
    EXPECT_EQ(c.expect, t.result.load());
    t.Release();
    ASSERT_EQ(0, t.Join());
  }
}

// A wake ends only a wait for work: a retry's back-off still lasts its full time.
TEST(TaskWaitAwake, PlainWaitIgnoresWakes) {
  FakeSleep s;
  Task t(nullptr, nullptr);
  t.SetSleepFunction(s.fn());
  t.SetState(Task::RUN);
  t.Wake();
  EXPECT_EQ(0, t.Wait(1));
  EXPECT_EQ(10u, s.calls.size());
  // The wake is still owed to the next wait for work, which ends before it sleeps.
  EXPECT_EQ(1, t.WaitForWork(1));
  EXPECT_EQ(10u, s.calls.size());
  EXPECT_EQ(0, t.WaitForWork(1));
  EXPECT_EQ(20u, s.calls.size());
}

}  // namespace
