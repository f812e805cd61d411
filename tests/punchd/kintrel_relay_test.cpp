// kintrel.exe with its relays against the simulators of the lookup service, the echo servers
// and the NAS's relay end.
#include <gtest/gtest.h>

#include <string>

#include "channel.h"
#include "kintrel_fixture.h"
#include "nas_sim.h"
#include "proto-client.h"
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
const uint16_t kCheckValue = 0x5a3c;
const char kId[] = "relay-7";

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


// A whole tunnel: punched through the echo and relay-end simulators to the NAS simulator,
// used by a test connection, closed by the NAS's end, then disconnected.
class KintrelTunnel : public KintrelRelay {
 protected:
  void StartPeers() {
    ASSERT_TRUE(nas.Start()) << nas.error();
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "DB-0077"}, {"server_id", "srv-7"}})));
    ASSERT_TRUE(relay.Start(kCheckValue, kId, nas.port())) << relay.error();
    ASSERT_TRUE(echo.Start(1)) << echo.error();
    ASSERT_TRUE(echo.Nas(kId, "127.0.0.1", relay.udt_port(), relay.notify_port()));
    ASSERT_TRUE(lookup.Start(echo.Sites(), echo.port())) << lookup.error();
    StartDaemon();
  }
  // Waits for "Punched": the tunnel's local port, or -1.
  int WaitPunched() {
    PObject reply;
    if (!WaitFor([&] { return StatusOf(file, kId, &reply) == 3; })) return -1;
    const PObject& r = reply;
    EXPECT_EQ(ustring("Punched"), r["status_msg"].asString());
    return static_cast<int>(r["port"].asInt64());
  }
  // The shared library's test connection through the tunnel: 0 and the NAS's serial.
  int TestConnection(int port, std::string& serial) {
    Channel ch(81920);
    ch.SetTimeout(10);
    if (ch.Open("127.0.0.1", port) != 0) return -100;
    int version = 0;
    ustring db, id;
    int rc = ProtoTestConnection(ch, version, db, id);
    serial = db.c_str_utf8();
    return rc;
  }

  NasSim nas;
  RelaySim relay;
  EchoSim echo;
};

TEST_F(KintrelTunnel, ConnectsRelaysAndReportsTheTunnelsEnd) {
  StartPeers();
  EXPECT_EQ(0, Ret("Connect", kId));
  EXPECT_EQ(-2, Ret("Connect", kId));
  const int first = StatusOf(file, kId);
  EXPECT_TRUE(first >= 1 && first <= 3) << first;
  const int port = WaitPunched();
  ASSERT_GT(port, 0) << root.LogText();
  ASSERT_TRUE(relay.WaitTunnel());
  std::string serial;
  EXPECT_EQ(0, TestConnection(port, serial));
  EXPECT_EQ("DB-0077", serial);
  EXPECT_NE(std::string::npos,
            root.LogText().find("Punch to id [relay-7] with result [code: 0] [port: " +
                                std::to_string(port) + "]"));

  // The NAS's end closes the tunnel: "Disconnected" with the old port, the ID still taken.
  ASSERT_TRUE(relay.SendClose());
  PObject reply;
  ASSERT_TRUE(WaitFor([&] { return StatusOf(file, kId, &reply) == 0; })) << root.LogText();
  const PObject& r = reply;
  EXPECT_EQ(port, r["port"].asInt64());
  EXPECT_EQ(ustring("Disconnected (or not connected ever)"), r["status_msg"].asString());
  EXPECT_EQ(-2, Ret("Connect", kId));
  EXPECT_EQ(0, Ret("Disconnect", kId));
  PObject gone;
  EXPECT_EQ(0, StatusOf(file, kId, &gone));
  EXPECT_FALSE(gone.hasMember("port"));
  EXPECT_EQ(0, Ret("Connect", kId));
  StopDaemon();
}

TEST_F(KintrelTunnel, DisconnectEndsAnOpenTunnel) {
  StartPeers();
  EXPECT_EQ(0, Ret("Connect", kId));
  const int port = WaitPunched();
  ASSERT_GT(port, 0) << root.LogText();
  EXPECT_EQ(0, Ret("Disconnect", kId));
  EXPECT_EQ(0, StatusOf(file, kId));
  // The tunnel's listener is gone with it.
  EXPECT_LT(testsupport::ConnectLoopback(port), 0);
  StopDaemon();
}

// "stop" does not wait for a tunnel that is open, nor for a connection that uses it.
TEST_F(KintrelTunnel, StopsWhileATunnelIsOpen) {
  StartPeers();
  EXPECT_EQ(0, Ret("Connect", kId));
  const int port = WaitPunched();
  ASSERT_GT(port, 0) << root.LogText();
  int user = testsupport::ConnectLoopback(port);
  ASSERT_GE(user, 0);
  StopDaemon();
  EXPECT_TRUE(testsupport::ClosedByPeer(user, 5000));
  ::close(user);
  EXPECT_LT(testsupport::ConnectLoopback(port), 0);
}

}  // namespace
