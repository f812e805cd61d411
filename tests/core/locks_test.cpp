/*
 * Checks that ThreadMutex excludes other threads and that LockGuard holds it for exactly one
 * block.
 */
#include "thread/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using DedarApplication::LockGuard;
using DedarApplication::ThreadMutex;

TEST(Locks, TryLockOnAHeldMutex) {
  ThreadMutex m;
  ASSERT_EQ(0, m.Lock());
  int r = -1;
  // The attempt comes from a second thread, since the result of retrying on the owning thread
  // would depend on the kind of mutex.
  std::thread([&] { r = m.TryLock(); }).join();
  EXPECT_NE(0, r);
  EXPECT_EQ(0, m.Unlock());
  std::thread([&] {
    r = m.TryLock();
    // Released by the thread that took it, and only if it did.
    if (r == 0) m.Unlock();
  }).join();
  EXPECT_EQ(0, r);
}

TEST(Locks, GuardBlocksUntilTheOwnerLetsGo) {
  ThreadMutex m;
  std::atomic<bool> entered{false};
  m.Lock();
  std::thread t([&] {
    LockGuard g(m);
    entered = true;
  });
  // The guard cannot have entered while we hold the mutex.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(entered.load());
  m.Unlock();
  t.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(0, m.TryLock()) << "the guard released on leaving its block";
  m.Unlock();
}

}  // namespace
