/*
 * Answers with an installed clock function, or with the system time when none is set.
 */
#include "daemon-clock.h"

#include <ctime>
#include <mutex>

namespace {

std::mutex clock_mutex;
DaemonClockFunction clock_fn;

}  // namespace

uint32_t DaemonNow() {
  DaemonClockFunction fn;
  {
    // The mutex covers only the copy, so a clock function may itself call SetDaemonClock without a
    // deadlock.
    std::lock_guard<std::mutex> lock(clock_mutex);
    fn = clock_fn;
  }
  if (fn) return fn();
  return static_cast<uint32_t>(time(nullptr));
}

void SetDaemonClock(DaemonClockFunction fn) {
  std::lock_guard<std::mutex> lock(clock_mutex);
  clock_fn = std::move(fn);
}
