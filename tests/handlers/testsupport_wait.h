// A bounded poll for a condition, without sleeping.
#pragma once
#include <functional>
#include <thread>

#include "loopback.h"

namespace testsupport {

// True as soon as `cond` holds, false when `ms` passed without it.
inline bool WaitFor(const std::function<bool()>& cond, int ms) {
  const int64_t end = NowMs() + ms;
  while (NowMs() < end) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return cond();
}

}  // namespace testsupport
