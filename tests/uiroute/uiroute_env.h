// Shared set-up of the route-search tests: the Logger writes the search's component and the
// UI protocol client's at level 7 into a file of the test's own folder, so that tests read
// what was logged; the tunnel settings hold the values shared with the tunnel simulator.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "logged_env.h"

class UiRouteEnv : public LoggedRouteEnv<UiRouteEnv> {
 public:
  static constexpr const char* kPrefix = "uiroute_";
  static constexpr const char* kLevels =
      "autoconn_debug=7\nproto_ui_debug=7\nchannel_debug=7\nproxy_debug=7\n";
  static constexpr const char* kLogName = "uiroute.log";
};

// Polls `cond` every 10 ms for up to `ms` milliseconds.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
