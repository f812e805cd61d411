// The C++ side of the simulator: start and stop, holding and releasing a request, and the
// recorded outcome of each behaviour.
#include <signal.h>

#include <thread>

#include "nas_sim.h"
#include "pobject.h"
#include "proto-client.h"
#include "proto_test_util.h"
#include "stream.h"

TEST(NasSimHelper, StartsAndEndsWithItsObject) {
  Json::Value status;
  // Kept outside the block, since the folder is looked for after the simulator object has been
  // destroyed.
  std::string dir;
  {
    NasSim sim;
    ASSERT_TRUE(sim.Start()) << sim.error();
    EXPECT_GT(sim.port(), 0);
    status = sim.Status();
    dir = sim.dir();
    EXPECT_TRUE(status["ok"].asBool());
    EXPECT_EQ(0, status["connections"].asInt());
    EXPECT_EQ(0, access(sim.ca_file().c_str(), R_OK));
  }
  EXPECT_NE(0, access(dir.c_str(), F_OK)) << "the simulator removes its folder";
}

// RunProtocol doesn't return until the held request is answered, so it runs in a second thread
// while this one watches the simulator and releases it.
TEST(NasSimHelper, HangUntilReleased) {
  NasSim sim;
  ASSERT_TRUE(sim.Start()) << sim.error();
  ASSERT_TRUE(sim.Script(SCMD_SHARE_LINK, NasSim::Obj({{"hang", true}})));
  TestChannel ch;
  ASSERT_EQ(0, ch.Open("127.0.0.1", sim.port()));
  // Starts as a failure, so 0 can only come from the client thread.
  int result = 1;
  PObject rsp;
  std::thread client([&] {
    PStream stream;
    PObject req;
    InitRequest(req, "get_link");
    result = RunProtocol(ch, stream, SCMD_SHARE_LINK, req, rsp);
  });
  // Without this wait the request might not have arrived yet, and the record read next could be
  // missing.
  ASSERT_TRUE(sim.WaitHangs(1));
  EXPECT_EQ("hung", sim.Requests(SCMD_SHARE_LINK)[0]["outcome"].asString());
  ASSERT_TRUE(sim.Release(SCMD_SHARE_LINK));
  // The client thread writes result and rsp without a lock, so they may be read only after the
  // join.
  client.join();
  EXPECT_EQ(0, result);
  EXPECT_TRUE(rsp.hasMember("link"));
  EXPECT_EQ("released", sim.Requests(SCMD_SHARE_LINK)[0]["outcome"].asString());
}

TEST(NasSimHelper, PersistentBehaviourAndReset) {
  NasSim sim;
  ASSERT_TRUE(sim.Start()) << sim.error();
  ASSERT_TRUE(sim.Script(SCMD_SHARE_LINK, NasSim::Obj({{"error", 20}, {"persist", true}})));
  TestChannel ch;
  ASSERT_EQ(0, ch.Open("127.0.0.1", sim.port()));
  PStream stream;
  PObject req, rsp;
  InitRequest(req, "get_link");
  for (int i = 0; i < 2; ++i) {
    // An error sent by the simulator is part of the reply: the call itself succeeds.
    ASSERT_EQ(0, RunProtocol(ch, stream, SCMD_SHARE_LINK, req, rsp));
    EXPECT_EQ(20u, rsp["error"]["code"].asUInt64());
  }
  ASSERT_TRUE(sim.ClearScripts());
  ASSERT_EQ(0, RunProtocol(ch, stream, SCMD_SHARE_LINK, req, rsp));
  EXPECT_FALSE(rsp.hasMember("error"));
  // Two failed requests and one normal one. This call also empties the record, as the next line
  // shows.
  EXPECT_EQ(3u, sim.Requests(-1, true).size());
  EXPECT_EQ(0u, sim.Requests().size());
  Json::Value bad = sim.Call(NasSim::Obj({{"op", "no-such-op"}}));
  EXPECT_FALSE(bad["ok"].asBool());
}
