// The connection actions against the NAS simulator: routes and pinned certificates after a
// link or reload, and a reload while a long poll and a Syncer pull wait on the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "bio/bufferedio.h"
#include "cert_fingerprint.h"
#include "link_fixture.h"
#include "long-poll-manager.h"
#include "long-poller.h"
#include "nas_sim.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "protocol-client.h"
#include "stream.h"
#include "syncer.h"

namespace linktest {
namespace {

using testcert::Fingerprint;

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class NasLinkTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    // A raised abort flag is seen at once, not after a 3 s slice.
    DedarApplication::BufferedIOBase::setWaitSliceForTest(0);
    ASSERT_TRUE(sim.Start()) << sim.error();
    Json::Value sessions(Json::arrayValue);
    sessions.append("sess-secret");
    ASSERT_TRUE(sim.Model(NasSim::Obj({{"sessions", sessions}})));
    Configure(1);
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText("link"));
  }
  void TearDown() override {
    sim.Release();
    LinkTest::TearDown();
    DedarApplication::BufferedIOBase::setWaitSliceForTest(-1);
  }

  // One request over a pooled channel of the connection: 0 or the error code.
  int RequestOn(uint64_t conn_id) {
    Connection conn;
    if (ConnectionManager::getInstance().get(conn_id, conn) != 0) return 1;
    PStream stream;
    ProtocolClient client(&stream, conn);
    PObject req;
    InitRequest(req, "get_link");
    req["session"] = "sess-secret";
    req["path"] = "/a.txt";
    PObject rsp;
    return client.Request(SCMD_SHARE_LINK, req, rsp, 30);
  }
  std::string StatusOf(uint64_t conn_id) {
    const PObject status = Ask(Req("get_status"));
    for (const PObject& c : status["connection_list"].asArray())
      if (c["connection_id"].asUInt64() == conn_id) return U(c["status"].asString());
    return "absent";
  }
  Syncer* TheSyncer() { return static_cast<Syncer*>(app.GetTask(3)); }
  // A session on view 100 + sess of the NAS, with its connection's long poller.
  void NasSession(uint64_t sess, uint64_t conn_id) {
    ASSERT_NE("", sim.AddView(100 + sess, 3, "/Sync" + std::to_string(sess))) << sim.error();
    AddSession(sess, conn_id, false, 100 + sess);
  }
  size_t PullsOf(uint64_t view_id) {
    size_t n = 0;
    for (const Json::Value& r : sim.Requests(SCMD_EVT_PULL))
      if (r["object"]["view_id"].asUInt64() == view_id) ++n;
    return n;
  }

  NasSim sim;
};

TEST_F(NasLinkTest, ReloadWithProxyOnAndNoAddressReachesTheNasDirectly) {
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("link_connection", 1, sim.port()))));
  PObject r = ConnReq("reload_connection", 1, sim.port());
  r["use_proxy"] = static_cast<PObject::integer_type>(1);
  r["proxy_ip"] = "";
  r["proxy_port"] = static_cast<PObject::integer_type>(3128);
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(r)));
  EXPECT_EQ("disconnected", StatusOf(1));
  EXPECT_EQ(0, RequestOn(1));
  EXPECT_EQ("connected", StatusOf(1));
  EXPECT_FALSE(LogHas("proxy: "));
}

TEST_F(NasLinkTest, PinnedFingerprintOfTheRequestDecidesTheCertificate) {
  const std::string served = Fingerprint(sim.cert_file());
  const std::string other = Fingerprint(sim.foreign_cert_file());
  ASSERT_EQ(64u, served.size());
  ASSERT_NE(served, other);
  PObject r = ConnReq("link_connection", 1, sim.port());
  r["use_ssl"] = static_cast<PObject::integer_type>(1);
  r["ssl_allow_untrust"] = static_cast<PObject::integer_type>(1);
  r["ssl_cert_fingerprint"] = other.c_str();
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(r)));
  EXPECT_EQ(ERR_SSL_VERIFY_FAIL, RequestOn(1));
  EXPECT_EQ(ERR_SSL_VERIFY_FAIL, RequestOn(1));
  EXPECT_EQ("disconnected", StatusOf(1));
  EXPECT_EQ(0u, sim.Requests(SCMD_REQUEST_CONNECT).size()) << "no session for a refused certificate";

  r["action"] = "reload_connection";
  r["ssl_cert_fingerprint"] = served.c_str();
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(r)));
  EXPECT_EQ(0, RequestOn(1));
  EXPECT_EQ("connected", StatusOf(1));
}

// A reload ends the long poll and the Syncer pull that wait on the connection, so neither
// the reload nor a status request behind it waits for them; both go on on the new channels.
TEST_F(NasLinkTest, ReloadEndsWhatWaitsOnTheConnection) {
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("link_connection", 1, sim.port()))));
  NasSession(1, 1);
  ASSERT_EQ(0, LongPollManager::GetInstance().Register(1, 1, TheSyncer()));
  ASSERT_EQ(0, LongPollManager::GetInstance().Subscribe(1, 1));
  ASSERT_TRUE(sim.WaitHangs(1)) << "the long poll is held";
  ASSERT_TRUE(sim.Script(SCMD_EVT_PULL, NasSim::Obj({{"hang", true}})));
  TheSyncer()->AddPullEventJob(1);
  ASSERT_TRUE(sim.WaitHangs(2)) << "the pull is held too";
  const size_t polls_before = sim.Requests(SCMD_LONG_POLLING).size();

  const auto start = std::chrono::steady_clock::now();
  double reload_s = -1;
  std::thread reload([&] {
    Ask(ConnReq("reload_connection", 1, sim.port()));
    reload_s = SecondsSince(start);
  });
  ASSERT_TRUE(SpinUntil([&] { return LogHas("connection #1 is reloaded:\n"); }));
  const PObject status = Ask(Req("get_status"));
  const double status_s = SecondsSince(start);
  reload.join();
  EXPECT_LT(reload_s, 1.0);
  EXPECT_LT(status_s, 1.0);
  EXPECT_EQ("ok", U(status["ack"].asString()));
  EXPECT_TRUE(LogHas("Syncer: request on connection 1 is aborted\n"));

  // The pull is tried again and gets through; the poller's next cycle polls again.
  ASSERT_TRUE(SpinUntil([&] { return PullsOf(101) >= 2; }));
  ASSERT_TRUE(SpinUntil([&] {
    LongPoller* p = LongPollManager::GetInstance().GetPoller(1);
    LongPoller::Session::Status st = LongPoller::Session::UNSUBSCRIBED;
    return p != nullptr && p->GetStatus(1, st) == 1 && st == LongPoller::Session::SUBSCRIBED &&
           sim.Requests(SCMD_LONG_POLLING).size() > polls_before;
  }));
  EXPECT_TRUE(sim.WaitHangs(1)) << "a new long poll waits on the new channels";
}

// The Syncer's request on another connection goes on through the reload.
TEST_F(NasLinkTest, ReloadLeavesTheSyncerRequestOfAnotherConnection) {
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("link_connection", 1, sim.port()))));
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("link_connection", 2, sim.port()))));
  NasSession(1, 1);
  NasSession(2, 2);
  ASSERT_EQ(0, LongPollManager::GetInstance().Register(1, 1, TheSyncer()));
  ASSERT_EQ(0, LongPollManager::GetInstance().Subscribe(1, 1));
  ASSERT_TRUE(sim.WaitHangs(1));
  ASSERT_TRUE(sim.Script(SCMD_EVT_PULL, NasSim::Obj({{"hang", true}})));
  TheSyncer()->AddPullEventJob(2);
  ASSERT_TRUE(sim.WaitHangs(2));

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ("{\"ack\": \"ok\"}", Text(Ask(ConnReq("reload_connection", 1, sim.port()))));
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_FALSE(LogHas("is aborted\n"));
  EXPECT_EQ(1u, PullsOf(102));
  // Still held: the pull of connection 2 (the long poll may be waiting anew).
  const Json::Value st = sim.Status();
  EXPECT_EQ(1, st["hangs"].asInt() - st["polls"].asInt());
  EXPECT_TRUE(sim.Release(SCMD_EVT_PULL));
  EXPECT_TRUE(SpinUntil([&] { return LogHas("Syncer <<<"); }));
  EXPECT_EQ(1u, PullsOf(102));
}

}  // namespace
}  // namespace linktest
