// Shared set-up of the UI protocol client's tests against the NAS simulator: the Logger
// writes every component the client touches at level 7 into a file of the test's own
// folder (so tests read what was logged), the tunnel settings hold the values shared with
// the tunnel simulator, and a started simulator with one account.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logged_env.h"
#include "nas_sim.h"
#include "proto-ui.h"

class ProtoUiEnv : public LoggedRouteEnv<ProtoUiEnv> {
 public:
  static constexpr const char* kPrefix = "protoui_";
  static constexpr const char* kLevels =
      "proto_ui_debug=7\nstream=7\nchannel_debug=7\nproto_common_debug=7\n"
      "proto_client_debug=7\nproxy_debug=7\n";
  static constexpr const char* kLogName = "protoui.log";
};

inline std::vector<std::string> TunnelArgs() {
  return {"--host", ROUTE_TEST_TUNNEL_HOST, "--multiplier", ROUTE_TEST_MULTIPLIER,
          "--addend", ROUTE_TEST_ADDEND, "--iv", ROUTE_TEST_IV};
}

static const char* const kUser = "alice";
static const char* const kPassword = "Alice-Secret-Pass-91";
static const char* const kSession = "Granted-Session-7c1f";

// A NAS simulator with one account and one granted session.
class NasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nas.Start()) << nas.error();
    Json::Value model;
    model["users"][kUser] = kPassword;
    model["sessions"].append(kSession);
    ASSERT_TRUE(nas.Model(model)) << nas.error();
    ProtoUiEnv::SetCAFiles({nas.ca_file()});
  }

  // Plain, the test account, a short time-out so that a fault shows as a quick failure.
  void Configure(Tessary& t, bool ssl = false) {
    t.SetServer("127.0.0.1", nas.port());
    t.SetSSL(ssl, true, "127.0.0.1");
    t.SetUser(kUser, kPassword);
    t.SetTimeout(5);
  }
  // The decoded request objects of one command.
  std::vector<Json::Value> Objects(int cmd) {
    std::vector<Json::Value> out;
    for (const Json::Value& r : nas.Requests(cmd)) out.push_back(r["object"]);
    return out;
  }

  NasSim nas;
};
