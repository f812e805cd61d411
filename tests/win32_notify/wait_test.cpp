// Waiting on several events at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "win32.h"

namespace {

struct Events {
  // Makes n events that start unset. With manual TRUE an event stays set until it is reset; with
  // FALSE a wait that succeeds clears it.
  explicit Events(size_t n, BOOL manual = TRUE) {
    for (size_t i = 0; i < n; ++i) h.push_back(CreateEventW(nullptr, manual, FALSE, nullptr));
  }
  ~Events() {
    for (HANDLE e : h) CloseHandle(e);
  }
  std::vector<HANDLE> h;
};

TEST(WaitForMultipleObjects, GivesTheLowestSignalledIndexOrTimesOut) {
  Events ev(3);
  EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), FALSE, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), FALSE, 20), WAIT_TIMEOUT);
  SetEvent(ev.h[2]);
  // The higher index is set first, so the answer 1 shows that position decides and not the order
  // of setting.
  SetEvent(ev.h[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), FALSE, 0), WAIT_OBJECT_0 + 1);
  // Manual-reset events stay set.
  EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), FALSE, 1000), WAIT_OBJECT_0 + 1);
  ResetEvent(ev.h[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, ev.h.data(), FALSE, INFINITE), WAIT_OBJECT_0 + 2);
}

TEST(WaitForMultipleObjects, AnAutomaticEventIsTakenByTheWait) {
  Events ev(2, FALSE);
  SetEvent(ev.h[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, ev.h.data(), FALSE, 0), WAIT_OBJECT_0);
  // The first wait used up the signal, so the same call now times out.
  EXPECT_EQ(WaitForMultipleObjects(2, ev.h.data(), FALSE, 0), WAIT_TIMEOUT);
}

// Windows itself stops at 64 handles in one wait. Index 77 lies beyond that limit.
TEST(WaitForMultipleObjects, WakesWhenAnotherThreadSetsOneOfMoreThan64) {
  Events ev(100);
  std::thread t([&] { SetEvent(ev.h[77]); });
  EXPECT_EQ(WaitForMultipleObjects(100, ev.h.data(), FALSE, 10000), WAIT_OBJECT_0 + 77);
  t.join();
}

TEST(WaitForMultipleObjects, ManyWaitersOnSharedEvents) {
  Events ev(2);
  std::vector<std::thread> waiters;
  // Each thread writes only its own element. WAIT_FAILED as the start value shows up any thread
  // that stored no result.
  std::vector<DWORD> got(8, WAIT_FAILED);
  for (size_t i = 0; i < got.size(); ++i)
    waiters.emplace_back([&, i] { got[i] = WaitForMultipleObjects(2, ev.h.data(), FALSE, 10000); });
  // One call must release all eight waiters, including those that begin to wait only after it,
  // because the event is manual-reset.
  SetEvent(ev.h[1]);
  for (auto& t : waiters) t.join();
  for (DWORD r : got) EXPECT_EQ(r, WAIT_OBJECT_0 + 1);
}

TEST(WaitForMultipleObjects, RefusesWhatItDoesNotProvide) {
  Events ev(2);
  // The same handle twice is refused, and so is waiting for all events at once.
  HANDLE twice[2] = {ev.h[0], ev.h[0]};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(2, ev.h.data(), TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(WaitForMultipleObjects(0, ev.h.data(), FALSE, 0), WAIT_FAILED);
  // A made-up handle fails the whole wait, even though the other one is good.
  HANDLE bad[2] = {ev.h[0], reinterpret_cast<HANDLE>(0x7fff0001)};
  EXPECT_EQ(WaitForMultipleObjects(2, bad, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
