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

#include "channel.h"
#include "logger.h"
#include "route_sims.h"
#include "tunnel_client.h"

class UiRouteEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    Dir() = MakeTempDir("uiroute_");
    std::string levels = Dir() + "/levels.conf";
    WriteFile(levels, "autoconn_debug=7\nproto_ui_debug=7\nchannel_debug=7\nproxy_debug=7\n");
    Logger::Initialize(Logger::FILE_LOGGER, ustring(LogPath().c_str()), ustring(levels.c_str()), 50);
    ASSERT_EQ(0, KVELTunnelConfigure(ROUTE_TEST_TUNNEL_HOST, ROUTE_TEST_MULTIPLIER, ROUTE_TEST_ADDEND,
                                     ROUTE_TEST_IV));
  }
  void TearDown() override {
    Logger::Destroy();
    RemoveTree(Dir());
  }

  static std::string& Dir() {
    static std::string d;
    return d;
  }
  static std::string LogPath() { return Dir() + "/uiroute.log"; }
  static std::string Log() { return ReadFile(LogPath()); }
  static bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  static size_t Count(const std::string& text) {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // The CA file of all channels (and of https lookups), made of these PEM files.
  static void SetCAFiles(const std::vector<std::string>& pems) {
    std::string all;
    for (const std::string& p : pems) all += ReadFile(p);
    std::string path = Dir() + "/cas.pem";
    WriteFile(path, all);
    Channel::SetVerifyCAPath(ustring(path.c_str()));
  }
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
