// A test environment with a folder of its own: the Logger writes the components named in
// `Self::kLevels` ("name=level" lines) into `Self::kLogName` there, so that tests read what
// was logged, and the tunnel settings hold the values shared with the tunnel simulator.
// `Self::kPrefix` starts the folder's name. Each environment class keeps its own folder.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel.h"
#include "logger.h"
#include "loopback.h"
#include "route_sims.h"
#include "tunnel_client.h"

template <class Self>
class LoggedRouteEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    Dir() = MakeTempDir(Self::kPrefix);
    std::string levels = Dir() + "/levels.conf";
    WriteFile(levels, Self::kLevels);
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
  static std::string LogPath() { return Dir() + "/" + Self::kLogName; }
  static std::string Log() { return ReadFile(LogPath()); }
  static bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  // How often `text` stands in the log.
  static size_t Count(const std::string& text) { return testsupport::Count(Log(), text); }
  // The CA file of all channels (and of https lookups), made of these PEM files.
  static void SetCAFiles(const std::vector<std::string>& pems) {
    std::string all;
    for (const std::string& p : pems) all += ReadFile(p);
    std::string path = Dir() + "/cas.pem";
    WriteFile(path, all);
    Channel::SetVerifyCAPath(ustring(path.c_str()));
  }
};
