// The finder's hole-punching stage through the real kintrel.exe, whose relay goes through the
// simulators of the lookup service, the echo servers and the NAS's relay end to the NAS
// simulator. The one lookup simulator answers both kintrel's get_echo_list and the finder's
// get_server_info.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "conn-finder.h"
#include "kintrel_fixture.h"
#include "lookup-service-client.h"
#include "nas_sim.h"
#include "relay_sims.h"
#include "uiroute_env.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new UiRouteEnv);

const char kCheckConstant[] = "0x5a3c";
const uint16_t kCheckValue = 0x5a3c;
const char kRelayId[] = "relay-7";
const char kServerId[] = "srv-7";

class FinderThroughKintrel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nas.Start()) << nas.error();
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "DB-0077"}, {"server_id", kServerId}})));
    // kintrel punches to the server id of the lookup reply.
    ASSERT_TRUE(relay.Start(kCheckValue, kServerId, nas.port())) << relay.error();
    ASSERT_TRUE(echo.Start(1)) << echo.error();
    ASSERT_TRUE(echo.Nas(kServerId, "127.0.0.1", relay.udt_port(), relay.notify_port()));
    ASSERT_TRUE(lookup.Start(echo.Sites(), echo.port())) << lookup.error();
    SetLookupHosts(lookup.Host(), lookup.Host());
    root.WriteServices("lookup_host=" + lookup.Host() + "\nrelay_check_constant=" + kCheckConstant + "\n");
    daemon.reset(new kintrel_test::Daemon(root));
    ASSERT_TRUE(daemon->WaitReady()) << root.LogText();
    finder.setTestTimeout(5);
    finder.setPunchdPort(daemon->port(), daemon->port_file().token);
  }
  void TearDown() override {
    daemon.reset();
    SetLookupHosts("", "");
  }
  // What the lookup service knows of the NAS: no address, maybe a relay.
  void Know(const Json::Value& service) {
    Json::Value entry;
    entry["info"]["server"]["serverID"] = kServerId;
    entry["info"]["service"] = service;
    entry["info"]["env"]["control_host"] = lookup.Host();
    ASSERT_TRUE(lookup.AddServer(kRelayId, entry));
  }
  // The local port of kintrel's tunnel to the NAS, -1 when there is none.
  int TunnelPort() {
    PObject reply;
    if (kintrel_test::StatusOf(daemon->port_file(), kServerId, &reply) != 3) return -1;
    const PObject& r = reply;
    return static_cast<int>(r["port"].asInt64());
  }

  NasSim nas;
  RelaySim relay;
  EchoSim echo;
  LookupSim lookup;
  kintrel_test::Root root;
  std::unique_ptr<kintrel_test::Daemon> daemon;
  ConnFinder finder;
  ConnFinderResult result;
};

// A reply without addresses goes straight to hole punching, which comes before the relay that
// the reply also names.
TEST_F(FinderThroughKintrel, HolePunchingGivesTheTunnelsLocalEnd) {
  Know(NasSim::Obj({{"relay_ip", "127.0.0.1"}, {"relay_port", nas.port()}}));
  ASSERT_EQ(0, finder.FindConnection(kRelayId, result)) << finder.getErrorMessage() << UiRouteEnv::Log()
                                                         << root.LogText();
  EXPECT_EQ(0x104, result.method);
  EXPECT_EQ("127.0.0.1", result.ip);
  const int port = TunnelPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(port, result.port);
  EXPECT_NE(nas.port(), result.port);
  EXPECT_EQ("DB-0077", result.database_id);
  EXPECT_EQ(kServerId, result.server_id);
  EXPECT_EQ(kServerId, finder.getServerId());
  EXPECT_EQ(TunnelInfo(), finder.getTunnelInfo());
  EXPECT_EQ(0, finder.getErrorCode());
  EXPECT_TRUE(UiRouteEnv::Logged("connect to 127.0.0.1:" + std::to_string(port) + ", method = 104"));
  EXPECT_FALSE(UiRouteEnv::Logged("tunnel info already fetched")) << "the relay stage was not reached";

  // A second search finds kintrel's tunnel in place and uses it.
  ConnFinder again;
  again.setTestTimeout(5);
  again.setPunchdPort(daemon->port(), daemon->port_file().token);
  ConnFinderResult second;
  ASSERT_EQ(0, again.FindConnection(kRelayId, second)) << again.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ(0x104, second.method);
  EXPECT_EQ(port, second.port);
  EXPECT_TRUE(UiRouteEnv::Logged("Connection exists in punch daemon, checking if it is good to use..."));
}

// Without kintrel's token the daemon serves nothing: the stage fails and the relay is taken.
TEST_F(FinderThroughKintrel, WithoutTheTokenTheRelayIsTaken) {
  Know(NasSim::Obj({{"relay_ip", "127.0.0.1"}, {"relay_port", nas.port()}}));
  finder.setPunchdPort(daemon->port(), "");
  ASSERT_EQ(0, finder.FindConnection(kRelayId, result)) << finder.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ(0x105, result.method);
  EXPECT_EQ(nas.port(), result.port);
  EXPECT_EQ(-1, TunnelPort()) << "no tunnel was made";
}

}  // namespace
