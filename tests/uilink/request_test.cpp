// The daemon request call against a stand-in daemon: what counts as success, what is logged,
// what the caller's reply keeps, and the token every request carries.
#include <atomic>
#include <thread>
#include <vector>

#include "daemon-request.h"
#include "fake_dravik.h"
#include "uilink_support.h"

namespace {

using fakedravik::FakeDravik;
using fakedravik::Value;
using uilink::Obj;

// Drives sendDaemonRequest over loopback and judges it from three sides: its return value and
// reply, the lines it logs, and the request that FakeDravik recorded. A typical test starts a
// FakeDravik that knows uiIpcToken(), passes its port to setDaemonPort, sends, and waits for the
// request to be counted before reading it. The daemon port is process-wide and the fixture does
// not reset it, so the test that needs port 0 has to run before those that set one.
const char kIpc[] = "ui-client2/ipc.cpp";

class RequestCall : public uilink::LinkTest {};

TEST_F(RequestCall, TokensAreTwoDistinctRandomHexWords) {
  const std::string& ipc = uiIpcToken();
  const std::string& notice = uiNoticeToken();
  for (const std::string* t : {&ipc, &notice}) {
    // 32 lower-case hex digits, that is 128 bits; an upper-case digit would fail the next check.
    ASSERT_EQ(t->size(), 32u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
  }
  EXPECT_NE(ipc, notice);
  // Made once: every call gives the same word.
  EXPECT_EQ(&uiIpcToken(), &ipc);
  EXPECT_EQ(uiIpcToken(), ipc);
}

TEST_F(RequestCall, PortZeroFailsWithTheChannelLine) {
  // Stops the test here if an earlier one has already set a port, since the expected log line
  // names port 0.
  ASSERT_EQ(getDaemonPort(), 0);
  PObject reply;
  EXPECT_EQ(sendDaemonRequest(Obj({{"action", "get_status"}}), reply), -1);
  EXPECT_TRUE(Logged(kIpc, "[ERROR]", "Open ui ipc channel failed 0\n", "Open ui ipc channel"));
}

TEST_F(RequestCall, NobodyListeningFails) {
  // Bound and not listening, and kept so: no other test's listener can take it meanwhile.
  int s = testsupport::BindLoopback(0);
  int dead = testsupport::PortOf(s);
  EXPECT_EQ(setDaemonPort(dead), 0);
  EXPECT_EQ(getDaemonPort(), dead);
  PObject reply;
  EXPECT_EQ(sendDaemonRequest(Obj({{"action", "get_status"}}), reply), -1);
  EXPECT_TRUE(Logged(kIpc, "[ERROR]", "Open ui ipc channel failed " + std::to_string(dead) + "\n",
                     "Open ui ipc channel"));
  ::close(s);
}

// One request per case, each against a fresh stand-in that answers as scripted.
TEST_F(RequestCall, RepliesAreJudgedAsTheTableSays) {
  struct Case {
    const char* name;
    PObject request;
    FakeDravik::Reply answer;
    int want;
    const char* line;     // the error line written, or null for none
    const char* keeps;    // a member the caller's reply must hold afterwards, or null
  };
  // Success takes an "ack" that is the string "ok" and no "error" member: ack "ok" with error 7
  // still gives -1. An error is logged as its value is written, so text appears in quotes and 7
  // without them. A wrong or absent ack alone fails without a log line. "stop" gives 0 whatever
  // comes back, even a closed connection. A request without an action is judged like an ordinary
  // one.
  const Case cases[] = {
      {"ok", Obj({{"action", "get_status"}}), FakeDravik::Answer(FakeDravik::Ok()), 0, nullptr,
       "ack"},
      {"ok with error", Obj({{"action", "add_session"}}),
       FakeDravik::Answer(Value::Of({{"ack", "ok"}, {"error", "Invalid parameters"}})), -1,
       "ipc response error: \"Invalid parameters\"\n", "error"},
      {"error alone", Obj({{"action", "link"}}),
       FakeDravik::Answer(Value::Of({{"error", "Failed to initialize environment"}})), -1,
       "ipc response error: \"Failed to initialize environment\"\n", "error"},
      {"numeric error", Obj({{"action", "link"}}),
       FakeDravik::Answer(Value::Of({{"ack", "ok"}, {"error", 7}})), -1,
       "ipc response error: 7\n", "error"},
      {"empty map", Obj({{"action", "pause"}}), FakeDravik::Answer(Value::Map()), -1, nullptr,
       nullptr},
      {"ack no", Obj({{"action", "pause"}}), FakeDravik::Answer(Value::Of({{"ack", "no"}})), -1,
       nullptr, "ack"},
      {"ack numeric", Obj({{"action", "pause"}}), FakeDravik::Answer(Value::Of({{"ack", 1}})),
       -1, nullptr, "ack"},
      {"closed unanswered", Obj({{"action", "resume"}}), FakeDravik::CloseWithoutReply(), -1,
       "recv ipc rsp failed\n", nullptr},
      {"stop, closed unanswered", Obj({{"action", "stop"}}), FakeDravik::CloseWithoutReply(), 0,
       nullptr, nullptr},
      {"stop, answered", Obj({{"action", "stop"}}), FakeDravik::Answer(Value::Of({{"ack", "no"}})),
       0, nullptr, nullptr},
      {"no action, ok", Obj({{"path", "/a"}}), FakeDravik::Answer(FakeDravik::Ok()), 0, nullptr,
       "ack"},
      {"no action, error", Obj({{"path", "/a"}}),
       FakeDravik::Answer(Value::Of({{"ack", "ok"}, {"error", "x"}})), -1,
       "ipc response error: \"x\"\n", "error"},
      {"no action, empty", Obj({{"path", "/a"}}), FakeDravik::Answer(Value::Map()), -1, nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDravik dravik(uiIpcToken());
    dravik.Script({c.answer});
    setDaemonPort(dravik.port());
    // The log grows across the cases, so only the part written after this point belongs to the
    // current one.
    const std::string before = Log();
    PObject reply;
    EXPECT_EQ(sendDaemonRequest(c.request, reply), c.want);
    ASSERT_TRUE(dravik.WaitFor(1));
    const std::string written = Log().substr(before.size());
    if (c.line) {
        // Picks the search text by the first letter of the expected line: 'i' for the error reply,
        // anything else for the failed receive. A case with a third kind of line needs its own
        // branch here.
        const char* near = c.line[0] == 'i' ? "ipc response error" : "recv ipc rsp failed";
      EXPECT_TRUE(testsupport::HasLogLine(written, {kIpc, "[ERROR]", c.line, near, "../ui-client2/"},
                                          true))
          << written;
    } else {
      // Searches for the source prefix instead of a message, so any line from that source file
      // fails a case that expects silence.
      EXPECT_EQ(written.find("../ui-client2/ipc("), std::string::npos) << written;
    }
    if (c.keeps) {
      // Read through a const reference, so the look-up cannot create the member it is looking for.
      const PObject& r = reply;
      EXPECT_TRUE(r.hasMember(ustring(c.keeps))) << reply.toString();
    }
    // The request went as given, plus the request token.
    const auto got = dravik.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].whole);
    EXPECT_FALSE(got[0].refused);
    Value sent = got[0].body;
    EXPECT_EQ(sent.at("ipc_token").s, uiIpcToken());
    sent.m.erase("ipc_token");
    // With the token taken out of the copy, equal sizes plus each given member found with its
    // value mean that nothing else was added or dropped. Values are compared as strings, which
    // suits the table because its requests hold only string members.
    ASSERT_EQ(sent.m.size(), c.request.asMap().size());
    for (const auto& kv : c.request.asMap())
      EXPECT_EQ(sent.at(kv.first.c_str_utf8()).s, kv.second.asString().c_str_utf8());
  }
}

TEST_F(RequestCall, TheNoticeTokenNeverGoesToTheDaemon) {
  FakeDravik dravik(uiIpcToken());
  setDaemonPort(dravik.port());
  PObject request = Obj({{"action", "get_status"}});
  // The caller supplies both token members itself. The call must drop the first and replace the
  // second with the real token, and do so on its own copy of the request.
  request[ustring("notice_token")] = ustring(uiNoticeToken().c_str());
  request[ustring("ipc_token")] = "forged";
  PObject reply;
  EXPECT_EQ(sendDaemonRequest(request, reply), 0);
  ASSERT_TRUE(dravik.WaitFor(1));
  const auto got = dravik.Requests();
  // Not refused shows that the real token arrived, since FakeDravik was given that word and
  // "forged" would not match it.
  EXPECT_FALSE(got[0].refused);
  EXPECT_FALSE(got[0].body.has("notice_token"));
  EXPECT_EQ(got[0].body.at("ipc_token").s, uiIpcToken());
  // The caller's object is left as it was.
  EXPECT_TRUE(request.hasMember(ustring("notice_token")));
  EXPECT_EQ(request[ustring("ipc_token")].asString(), ustring("forged"));
  EXPECT_EQ(Log().find(uiIpcToken()), std::string::npos);
  EXPECT_EQ(Log().find(uiNoticeToken()), std::string::npos);
}

TEST_F(RequestCall, ADaemonWithAnotherTokenAnswersNothing) {
  FakeDravik dravik("00112233445566778899aabbccddeeff");
  setDaemonPort(dravik.port());
  PObject reply;
  EXPECT_EQ(sendDaemonRequest(Obj({{"action", "get_status"}}), reply), -1);
  // Confirms that the request reached FakeDravik, so the -1 comes from the refusal and not from a
  // failed connection.
  ASSERT_TRUE(dravik.WaitFor(1));
  EXPECT_TRUE(dravik.Requests()[0].refused);
}

TEST_F(RequestCall, CallersOnSeveralThreadsEachGetTheirAnswer) {
  FakeDravik dravik(uiIpcToken());
  setDaemonPort(dravik.port());
  const int kThreads = 3, kEach = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        PObject reply;
        // Each call has its own reply object, and a call counts only if it returned 0 and that
        // reply holds the ack; an answer delivered to another caller would leave the total short.
        if (sendDaemonRequest(Obj({{"action", "get_status"}}), reply) == 0 &&
            reply[ustring("ack")].asString() == ustring("ok"))
          ++ok;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // Exactly 3 * 20 = 60 requests arrived, so no call was sent twice or left out.
  EXPECT_EQ(dravik.Count(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
