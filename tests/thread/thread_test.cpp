#include "thread/thread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <new>

namespace {

using DedarApplication::Runnable;
using DedarApplication::Thread;

// Bounded wait for a condition another thread makes true.
template <typename F>
bool Eventually(F done) {
  for (long i = 0; i < 50000000; ++i) {
    if (done()) return true;
    Thread::Yield();
  }
  return done();
}

class Counter : public Runnable {
 public:
  Counter(std::atomic<int>& runs, std::atomic<int>& deleted) : runs(runs), deleted(deleted) {}
  ~Counter() override { ++deleted; }
  void Run() override { ++runs; }

 private:
  std::atomic<int>& runs;
  std::atomic<int>& deleted;
};

TEST(Thread, WithoutRunnableStartsDoesNothingAndFinishes) {
  Thread t;
  EXPECT_EQ(DedarApplication::STATE_NEW, t.GetState());
  EXPECT_EQ(0ul, t.GetId());
  ASSERT_EQ(0, t.Start());
  ASSERT_TRUE(Eventually([&] { return t.IsFinished(); }));
  EXPECT_NE(0ul, t.GetId()) << "the thread wrote its identity";
  EXPECT_TRUE(t.Joinable());
  EXPECT_EQ(0, t.Join());
  EXPECT_TRUE(t.IsJoined());
  EXPECT_FALSE(t.Joinable());
  EXPECT_EQ(ESRCH, t.Join()) << "a second join does not wait on a dead handle";
}

TEST(Thread, RunsItsRunnableAndDeletesIt) {
  std::atomic<int> runs{0}, deleted{0};
  {
    Thread t(new Counter(runs, deleted));
    ASSERT_EQ(0, t.Start());
    EXPECT_EQ(EBUSY, t.Start()) << "one thread per object until it is joined";
    ASSERT_EQ(0, t.Join());
    EXPECT_EQ(1, runs.load());
    ASSERT_EQ(0, t.Start()) << "a joined thread may run again";
    ASSERT_EQ(0, t.Join());
    EXPECT_EQ(2, runs.load());
    EXPECT_EQ(0, deleted.load());
  }
  EXPECT_EQ(1, deleted.load());

  Thread never;
  EXPECT_EQ(ESRCH, never.Join()) << "never started";
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TESSARY_UNDER_SANITIZER 1
#endif

TEST(Thread, FailedStartReturnsToNewAndCanStartAgain) {
#ifdef TESSARY_UNDER_SANITIZER
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit a 1 GiB address space";
#else
  // Without a limit the kernel grants even a 4 GiB stack; this process gets 1 GiB in all.
  struct rlimit lim = {1ul << 30, 1ul << 30};
  ASSERT_EQ(0, setrlimit(RLIMIT_AS, &lim));
  std::atomic<int> runs{0}, deleted{0};
  Thread t(new Counter(runs, deleted));
  ASSERT_EQ(0, t.SetStackSize(1u << 30));
  EXPECT_NE(0, t.Start());
  EXPECT_EQ(DedarApplication::STATE_NEW, t.GetState());
  EXPECT_EQ(0, runs.load());
  ASSERT_EQ(0, t.SetStackSize(1u << 20));
  ASSERT_EQ(0, t.Start());
  ASSERT_EQ(0, t.Join());
  EXPECT_EQ(1, runs.load());
#endif
}

// Marks its thread's end in a thread-local object, whose destructor runs after Run has
// returned and the state says finished; it waits until the owner has begun destroying the
// Thread, so only a join in the destructor can see it done.
std::atomic<bool> g_destroying{false};
std::atomic<bool> g_exited{false};

struct ExitMark {
  ~ExitMark() {
    while (!g_destroying.load()) Thread::Yield();
    for (int i = 0; i < 2000; ++i) Thread::Yield();
    g_exited = true;
  }
};

class MarksExit : public Thread {
 public:
  ~MarksExit() override { g_destroying = true; }
  void Run() override {
    static thread_local ExitMark mark;
    (void)&mark;
  }
};

TEST(Thread, DestroyingAFinishedUnjoinedThreadJoinsIt) {
  auto* t = new MarksExit;
  ASSERT_EQ(0, t->Start());
  ASSERT_TRUE(Eventually([&] { return t->IsFinished(); }));
  delete t;
  EXPECT_TRUE(g_exited.load()) << "the destructor returned before the thread had ended";
}

// Runs until its thread is asked to stop. A runnable, not an override: the destructor of a
// derived class would end before Thread's own destructor asks it to stop.
class UntilStopped : public Runnable {
 public:
  UntilStopped(std::atomic<bool>& started, std::atomic<bool>& returned)
      : started(started), returned(returned) {}
  std::atomic<Thread*> owner{nullptr};
  void Run() override {
    started = true;
    while (owner.load()->IsRunning()) Thread::Yield();
    returned = true;
  }

 private:
  std::atomic<bool>& started;
  std::atomic<bool>& returned;
};

Thread* StartUntilStopped(std::atomic<bool>& started, std::atomic<bool>& returned) {
  auto* r = new UntilStopped(started, returned);
  auto* t = new Thread(r);
  r->owner = t;
  EXPECT_EQ(0, t->Start());
  EXPECT_TRUE(Eventually([&] { return started.load(); }));
  return t;
}

TEST(Thread, DestroyingARunningThreadStopsAndJoinsIt) {
  std::atomic<bool> started{false}, returned{false};
  Thread* t = StartUntilStopped(started, returned);
  t->Terminate();
  EXPECT_EQ(DedarApplication::STATE_STOPING, t->GetState());
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  delete t;

  std::atomic<bool> started2{false}, returned2{false};
  Thread* t2 = StartUntilStopped(started2, returned2);
  delete t2;  // marks it stopping, then waits
  EXPECT_TRUE(returned2.load());
}

TEST(Thread, DestroyingAJoinedThreadDoesNotJoinAgain) {
  std::atomic<int> runs{0}, deleted{0};
  auto* t = new Thread(new Counter(runs, deleted));
  ASSERT_EQ(0, t->Start());
  ASSERT_EQ(0, t->Join());
  delete t;  // a second pthread_join here would be undefined; the sanitizers watch this case
  EXPECT_EQ(1, deleted.load());
}

// Detaches itself and then waits for a release that comes only after the owner destroyed
// the object: a destructor that waited would never return.
std::atomic<bool> g_detached{false};
std::atomic<bool> g_release{false};
std::atomic<bool> g_left{false};

class DetachesItself : public Thread {
 public:
  void Run() override {
    if (Detach() != 0) return;
    g_detached = true;
    while (!g_release.load()) Yield();
    g_left = true;
  }
};

TEST(Thread, DestroyingADetachedThreadDoesNotWait) {
  // The storage outlives the object, so the thread's last write after Run (its state) lands
  // in memory the test still owns.
  alignas(DetachesItself) static unsigned char storage[sizeof(DetachesItself)];
  auto* t = new (storage) DetachesItself;
  ASSERT_EQ(0, t->Start());
  ASSERT_TRUE(Eventually([] { return g_detached.load(); }));
  EXPECT_TRUE(t->IsDetached());
  EXPECT_FALSE(t->Joinable());
  t->~DetachesItself();
  g_release = true;
  EXPECT_TRUE(Eventually([] { return g_left.load(); }));
}

}  // namespace
