// kintrel.exe with its relays against the simulators of the lookup service, the echo servers
// and the NAS's relay end.
#include <gtest/gtest.h>

#include <string>

#include "kintrel_fixture.h"
#include "relay_sims.h"

namespace {

using kintrel_test::Ask;
using kintrel_test::Daemon;
using kintrel_test::PortFile;
using kintrel_test::Request;
using kintrel_test::Root;
using kintrel_test::StatusOf;
using kintrel_test::WaitFor;

const char kCheckConstant[] = "0x5a3c";

class KintrelRelay : public ::testing::Test {
 protected:
  void StartDaemon() {
    root.WriteServices("lookup_host=" + lookup.Host() + "\nrelay_check_constant=" +
                       kCheckConstant + "\n");
    d.reset(new Daemon(root));
    ASSERT_TRUE(d->WaitReady()) << root.LogText();
    file = d->port_file();
  }
  int Ret(const char* action, const char* id) {
    PObject reply;
    if (Ask(file, Request(action, id), reply) != 0) return -100;
    const PObject& r = reply;
    return static_cast<int>(r["ret"].asInt64());
  }
  // "stop": no reply, and the process ends with 0.
  void StopDaemon() {
    fake_ui::Value stop = fake_ui::Value::Map();
    stop["action"] = "stop";
    stop["ipc_token"] = file.token;
    std::string raw;
    ASSERT_TRUE(kintrel_test::Exchange(file.port, stop, raw));
    EXPECT_EQ("", raw);
    EXPECT_EQ(0, d->process().wait());
    EXPECT_FALSE(root.dir.exists("data/config/kintrel.port"));
    EXPECT_FALSE(root.dir.exists("kintrel.pid"));
  }

  Root root;
  LookupSim lookup;
  std::unique_ptr<Daemon> d;
  PortFile file;
};

// A punch that the relay reports as failed: status 4, and the ID stays taken until
// "Disconnect".
TEST_F(KintrelRelay, AFailedPunchKeepsItsIdUntilDisconnect) {
  ASSERT_TRUE(lookup.Start()) << lookup.error();
  ASSERT_TRUE(lookup.ReplyText("get_echo_list", "not json"));
  StartDaemon();
  EXPECT_EQ(0, Ret("Connect", "nas-1"));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(file, "nas-1") == 4; })) << root.LogText();
  EXPECT_NE(std::string::npos,
            root.LogText().find("Punch to id [nas-1] with result [code: 10] [port: -1]"))
      << root.LogText();
  EXPECT_EQ(1u, lookup.Requests(1).size());
  EXPECT_EQ(-2, Ret("Connect", "nas-1"));
  EXPECT_EQ(0, Ret("Disconnect", "nas-1"));
  EXPECT_EQ(0, StatusOf(file, "nas-1"));
  EXPECT_EQ(0, Ret("Connect", "nas-1"));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(file, "nas-1") == 4; }));
  StopDaemon();
}

// "stop" does not wait for a relay that is still in its start-up (here held by a lookup
// service that does not answer; its start-up would take 30 s).
TEST_F(KintrelRelay, StopsWhileARelayIsStillPunching) {
  ASSERT_TRUE(lookup.Start()) << lookup.error();
  ASSERT_TRUE(lookup.Silent("get_echo_list"));
  StartDaemon();
  EXPECT_EQ(0, Ret("Connect", "nas-1"));
  ASSERT_EQ(1u, lookup.Requests(1, 20000).size());
  EXPECT_EQ(2, StatusOf(file, "nas-1"));
  const int64_t start = testsupport::NowMs();
  StopDaemon();
  EXPECT_LT(testsupport::NowMs() - start, 15000);
}

}  // namespace
