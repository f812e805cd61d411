// Shared set-up of the channel tests: the Logger writes to a file of the test's own
// folder (so tests can read what was logged), the tunnel settings hold the values the
// tests share with the tunnel simulator, and one CA file holds the test CAs of the tunnel
// and NAS simulators.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel.h"
#include "logger.h"
#include "route_sims.h"
#include "tunnel_client.h"

class RouteEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = MakeTempDir("routes_");
    std::string levels = dir_ + "/levels.conf";
    WriteFile(levels, "channel_debug=7\nproto_client_debug=7\nproto_common_debug=7\nproxy_debug=7\n");
    Logger::Initialize(Logger::FILE_LOGGER, ustring(log_path().c_str()), ustring(levels.c_str()), 50);
    ConfigureTunnel();
  }
  void TearDown() override {
    Logger::Destroy();
    RemoveTree(dir_);
  }

  static void ConfigureTunnel() {
    ASSERT_EQ(0, KVELTunnelConfigure(ROUTE_TEST_TUNNEL_HOST, ROUTE_TEST_MULTIPLIER, ROUTE_TEST_ADDEND,
                                     ROUTE_TEST_IV));
  }
  static std::string log_path() { return dir_ + "/routes.log"; }
  static std::string Log() { return ReadFile(log_path()); }
  static bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  // Makes the CA file of all channels from these PEM files.
  static void SetCAFiles(const std::vector<std::string>& pems) {
    std::string all;
    for (const std::string& p : pems) all += ReadFile(p);
    std::string path = dir_ + "/cas.pem";
    WriteFile(path, all);
    Channel::SetVerifyCAPath(ustring(path.c_str()));
  }
  static const std::string& dir() { return dir_; }

 private:
  static std::string dir_;
};

// The arguments that start the tunnel simulator with the tests' constants.
inline std::vector<std::string> TunnelSimArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"--host", ROUTE_TEST_TUNNEL_HOST, "--multiplier", ROUTE_TEST_MULTIPLIER,
                                "--addend", ROUTE_TEST_ADDEND, "--iv", ROUTE_TEST_IV};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}
