// The hole-punching worker against the real kintrel.exe, whose relay goes through the
// simulators of the lookup service, the echo servers and the NAS's relay end to the NAS
// simulator: the worker reads nothing but the port and the token of kintrel's port file.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "autoconn-worker.h"
#include "kintrel_fixture.h"
#include "logger.h"
#include "nas_sim.h"
#include "relay_sims.h"
#include "route_sims.h"

namespace {

const char kCheckConstant[] = "0x5a3c";
const uint16_t kCheckValue = 0x5a3c;
const char kId[] = "relay-7";

class WorkerThroughKintrel : public ::testing::Test {
 protected:
  void SetUp() override {
    log_dir = MakeTempDir("uiroute_kintrel_");
    std::string levels = log_dir + "/levels.conf";
    WriteFile(levels, "autoconn_debug=7\nproto_ui_debug=7\n");
    Logger::Initialize(Logger::FILE_LOGGER, ustring((log_dir + "/ui.log").c_str()), ustring(levels.c_str()), 50);

    ASSERT_TRUE(nas.Start()) << nas.error();
    // The relay ID is also the server id the worker expects of the NAS.
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "DB-0077"}, {"server_id", kId}, {"proto_version", 73}})));
    ASSERT_TRUE(relay.Start(kCheckValue, kId, nas.port())) << relay.error();
    ASSERT_TRUE(echo.Start(1)) << echo.error();
    ASSERT_TRUE(echo.Nas(kId, "127.0.0.1", relay.udt_port(), relay.notify_port()));
    ASSERT_TRUE(lookup.Start(echo.Sites(), echo.port())) << lookup.error();
    root.WriteServices("lookup_host=" + lookup.Host() + "\nrelay_check_constant=" + kCheckConstant + "\n");
    daemon.reset(new kintrel_test::Daemon(root));
    ASSERT_TRUE(daemon->WaitReady()) << root.LogText();
  }
  void TearDown() override {
    daemon.reset();
    Logger::Destroy();
    RemoveTree(log_dir);
  }
  std::string Log() { return ReadFile(log_dir + "/ui.log"); }

  std::string log_dir;
  NasSim nas;
  RelaySim relay;
  EchoSim echo;
  LookupSim lookup;
  kintrel_test::Root root;
  std::unique_ptr<kintrel_test::Daemon> daemon;
};

TEST_F(WorkerThroughKintrel, ReachesTheNasThroughThePunchedPath) {
  const kintrel_test::PortFile& file = daemon->port_file();
  ConnFinderResult r;
  {
    AutoConnectManager manager;
    AutoConnectWorker* w = new HolePunchingWorker(kId, file.port, 0x104, file.token);
    w->setPriority(0x104);
    manager.AddWorker(w);
    ASSERT_EQ(0, manager.Run(r)) << Log() << root.LogText();
  }
  EXPECT_EQ("127.0.0.1", r.ip);
  EXPECT_GT(r.port, 0);
  EXPECT_EQ(0x104, r.method);
  EXPECT_EQ(73, r.proto_version);
  EXPECT_EQ("DB-0077", r.database_id);
  EXPECT_EQ(kId, r.server_id);
  EXPECT_NE(std::string::npos, root.LogText().find("[port: " + std::to_string(r.port) + "]"));

  // A second search finds the tunnel in the daemon and uses it as it is.
  HolePunchingWorker again(kId, file.port, 0x104, file.token);
  again.run();
  ASSERT_TRUE(again.hasResult()) << Log();
  EXPECT_EQ(r.port, again.getResult().port);
  EXPECT_NE(std::string::npos, Log().find("Connection exists in punch daemon"));
  EXPECT_EQ(std::string::npos, Log().find(file.token)) << "the token is in no log line";
  EXPECT_EQ(std::string::npos, root.LogText().find(file.token));
}

}  // namespace
