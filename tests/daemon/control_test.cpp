// The control thread in-process: requests handed over by send_message, acknowledged, and
// ended by "stop" or kill().
#include "tessary-app.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// A null action leaves the key out altogether, which gives a request without an action.
PObject Request(const char* action) {
  PObject r;
  if (action) r["action"] = action;
  r["session_id"] = static_cast<PObject::integer_type>(3);
  return r;
}

TEST(DaemonControl, EveryRequestIsAcknowledged) {
  TessaryApp app;
  ASSERT_EQ(0, app.run());
  EXPECT_EQ(-1, app.run());  // already running
  // The cast gives the list one element type; a bare nullptr beside string literals would not
  // compile here.
  for (const char* action : {static_cast<const char*>(nullptr), "no_such_action", "reload_setting",
                             "LINK"}) {
    SCOPED_TRACE(action ? action : "(none)");
    PObject reply;
    EXPECT_EQ(0, app.send_message(Request(action), reply));
    // The reply is the same for a missing, unknown or known action, so an acknowledgement does not
    // tell the sender that anything was done.
    EXPECT_EQ("{\"ack\": \"ok\"}", std::string(reply.toString().c_str_utf8()));
  }
  app.kill();
}

TEST(DaemonControl, RequestsFromSeveralThreadsAreServedOneByOne) {
  TessaryApp app;
  ASSERT_EQ(0, app.run());
  std::vector<std::thread> senders;
  // Sized before the threads start, so no element moves, and each thread writes only its own.
  std::vector<PObject> replies(8);
  for (size_t i = 0; i < replies.size(); ++i)
    senders.emplace_back([&app, &replies, i] { app.send_message(Request("x"), replies[i]); });
  for (std::thread& t : senders) t.join();
  for (const PObject& r : replies) EXPECT_EQ("ok", std::string(r["ack"].asString().c_str_utf8()));
  app.kill();
}

TEST(DaemonControl, StopEndsTheThreadAndKillThenReturns) {
  TessaryApp app;
  ASSERT_EQ(0, app.run());
  PObject reply;
  // The sender gets its acknowledgement even though this request ends the thread.
  EXPECT_EQ(0, app.send_message(Request("stop"), reply));
  EXPECT_EQ("{\"ack\": \"ok\"}", std::string(reply.toString().c_str_utf8()));
  app.kill();  // the thread has ended already; the join returns at once
  // A repeated kill must find nothing left to join.
  app.kill();
}

TEST(DaemonControl, KillWithoutAControlThreadIsHarmless) {
  TessaryApp app;
  app.kill();
}

TEST(DaemonControl, ActionTableKnowsStop) {
  size_t n = 0;
  const TessaryApp::Action* table = TessaryApp::actions(n);
  ASSERT_GE(n, 1u);
  // The test fixes "stop" as the first entry, so new actions belong after it.
  EXPECT_STREQ("stop", table[0].name);
}

}  // namespace
