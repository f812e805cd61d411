/*
 * Returns steady-clock milliseconds, or the result of a replacement function kept with its mutex
 * in heap objects that are not destroyed, so calls during static destruction still work.
 */
#include "monotonic-clock.h"

#include <chrono>
#include <mutex>

namespace {

std::mutex& ClockMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

std::function<int64_t()>& Clock() {
  static std::function<int64_t()>* c = new std::function<int64_t()>;
  return *c;
}

}  // namespace

int64_t UiMonotonicMs() {
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    // The replacement runs under the lock, so it must not call either function of this file.
    if (Clock()) return Clock()();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SetUiMonotonicClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  Clock() = std::move(clock);
}
