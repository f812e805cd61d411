// The connection daemon's steps, control thread and settings in process, where a test can
// replace how threads start.
#include <gtest/gtest.h>
#include <errno.h>

#include <string>
#include <thread>
#include <vector>

#include "kintrel_fixture.h"
#include "logger.h"
#include "main.h"
#include "punch-task.h"
#include "punchd.h"
#include "relay-daemon.h"
#include "relay-frame.h"
#include "services.h"

namespace {

using kintrel_test::Root;
using kintrel_test::WaitFor;

// Stands in for pthread_create and, like it, hands the error back as the return value rather than
// through errno. It never runs the start routine or fills in the thread handle, so nothing exists
// to join afterwards.
int FailingThreadCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  return EAGAIN;
}

TEST(PunchdSettings, ReadsTheRelayCheckConstantInDecimalOrHex) {
  // The cases sit on both sides of the 16-bit limit: 65535 and 0xffff pass, 65536 and 0x10000 do
  // not. Leading zeros do not mean octal, so "00017" is 17 and not 15. Signs, blanks and trailing
  // characters make the whole text invalid.
  const struct {
    const char* text;
    bool ok;
    uint16_t value;
  } cases[] = {
      {"0", true, 0},          {"4660", true, 4660},  {"65535", true, 65535},
      {"0x1234", true, 0x1234}, {"0XbEeF", true, 0xbeef}, {"0xffff", true, 0xffff},
      {"00017", true, 17},     {"65536", false, 0},   {"0x10000", false, 0},
      {"", false, 0},          {"0x", false, 0},      {"-1", false, 0},
      {" 12", false, 0},       {"12 ", false, 0},     {"0x12g", false, 0},
      {"1e3", false, 0},       {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value that no valid case expects, so a parser that returns true without storing
    // a result fails the comparison below. After a refusal the value is not checked.
    uint16_t v = 7;
    EXPECT_EQ(c.ok, ParseRelayCheckConstant(c.text, v)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.text;
    }
  }
}

TEST(PunchdSettings, HandsTheFileToTheRelayLibrary) {
  Root root;
  root.WriteServices("lookup_host=127.0.0.1:8080\nrelay_check_constant=0x1234\n");
  LoadServices(ustring(root.dir.win("app\\conf\\services.conf")));
  EXPECT_EQ("127.0.0.1:8080", LibPunch::RelayLookupHost());
  EXPECT_EQ("http://127.0.0.1:8080/Serv.php", LibPunch::RelayLookupUrl());
  ASSERT_TRUE(LibPunch::HasRelayCheckConstant());
  EXPECT_EQ(0x1234, LibPunch::RelayCheckConstant());

  // A constant that is not a 16-bit number counts as none; so does a missing file.
  root.WriteServices("lookup_host=lookup.example\nrelay_check_constant=70000\n");
  // The settings are shared by the whole process, so this second load must also drop the 0x1234
  // that the first one stored; 70000 is above 65535.
  LoadServices(ustring(root.dir.win("app\\conf\\services.conf")));
  EXPECT_EQ("lookup.example", LibPunch::RelayLookupHost());
  EXPECT_FALSE(LibPunch::HasRelayCheckConstant());
  LoadServices(ustring(root.dir.win("app\\conf\\none.conf")));
  EXPECT_FALSE(LibPunch::HasRelayLookupHost());
  EXPECT_FALSE(LibPunch::HasRelayCheckConstant());
  // The path of the last load is kept even though no such file exists.
  EXPECT_EQ(root.dir.win("app\\conf\\none.conf"), ServicesFilePath());
}

TEST(PunchdStatus, NamesEveryStatus) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Disconnected (or not connected ever)"},
      {1, "Waiting to be punched"},
      {2, "Punching"},
      {3, "Punched"},
      {4, "Punch failed"},
      {5, "Unknown status"},
      {-1, "Unknown status"},
  };
  // The codes 5 and -1 lie outside the named statuses and must reach the fallback text.
  for (const auto& c : cases)
    EXPECT_EQ(c.text, PunchDaemon::GetStatusMessage(static_cast<PunchDaemon::StatusCode>(c.code)));
}

// Calls the daemon directly, so no port or token is involved. A null id leaves server_id out of
// the request. A failed send is recorded as a test failure, but the reply is still returned.
PObject Ask(PunchDaemon& daemon, const char* action, const char* id) {
  PObject request;
  request["action"] = action;
  if (id) request["server_id"] = id;
  PObject reply;
  EXPECT_EQ(0, daemon.send_message(request, reply));
  return reply;
}

int StatusOf(PunchDaemon& daemon, const char* id) {
  const PObject reply = Ask(daemon, "GetStatus", id);
  return static_cast<int>(reply["status_code"].asInt64());
}

TEST(PunchdControl, ATaskThatCannotStartIsNotKept) {
  // Only the start of a task is replaced; the control thread starts through the default creator.
  PunchDaemon daemon(PunchDaemon::ThreadCreator(), [](PunchTask&) { return EAGAIN; });
  ASSERT_EQ(0, daemon.run());
  // A second run on a daemon that is already running is refused.
  EXPECT_EQ(-2, daemon.run());
  const PObject reply = Ask(daemon, "Connect", "nas-1");
  EXPECT_EQ(-4, reply["ret"].asInt64());
  EXPECT_EQ(ustring("punch_task.Start() failed"), reply["msg"].asString());
  EXPECT_EQ(ustring("ok"), reply["ack"].asString());
  const PObject status = Ask(daemon, "GetStatus", "nas-1");
  // The failed start must leave the ID looking as if it had never been connected: status 0, no
  // port, and -3 from "Disconnect".
  EXPECT_EQ(0, status["status_code"].asInt64());
  EXPECT_FALSE(status.hasMember("port"));
  EXPECT_EQ(-3, Ask(daemon, "Disconnect", "nas-1")["ret"].asInt64());
  daemon.kill();
  // Repeating the call must do no harm.
  daemon.kill();
}

// Requests from many threads at once are served one at a time: of eight "Connect"s for one
// ID exactly one creates the task.
TEST(PunchdControl, ServesConcurrentRequestsOneAtATime) {
  // The host may be left over from another test in this process. Without one the punch fails by
  // itself, which the wait for the failed status below relies on.
  LibPunch::ClearRelayLookupHost();
  PunchDaemon daemon;
  ASSERT_EQ(0, daemon.run());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element without a lock. 99 is neither 0
  // nor -2, so an answer that never arrived is counted in neither group.
  std::vector<int64_t> rets(8, 99);
  for (size_t i = 0; i < rets.size(); ++i)
    threads.emplace_back([&, i] { rets[i] = Ask(daemon, "Connect", "nas-1")["ret"].asInt64(); });
  for (auto& t : threads) t.join();
  int created = 0, refused = 0;
  for (int64_t r : rets) {
    if (r == 0) ++created;
    if (r == -2) ++refused;
  }
  EXPECT_EQ(1, created);
  // This holds even if the task fails before the last request is served, because a failed task
  // keeps its ID until "Disconnect".
  EXPECT_EQ(7, refused);
  ASSERT_TRUE(WaitFor([&] { return StatusOf(daemon, "nas-1") == PunchDaemon::SC_PunchFailed; }));
  EXPECT_EQ(0, Ask(daemon, "Disconnect", "nas-1")["ret"].asInt64());
  EXPECT_EQ(0, StatusOf(daemon, "nas-1"));
}

// The mend: a control thread that cannot start ends the program before a port is published.
TEST(PunchdMainSteps, EndsWhenTheControlThreadCannotStart) {
  Root root;
  const std::string log = root.dir.file("log");
  const std::string info = root.dir.host();
  // The array holds bare pointers into log and info, so both strings must outlive the call. The
  // closing null is not part of the count of 5.
  const char* argv[] = {"kintrel.exe", "--log_folder", log.c_str(), "--info_folder", info.c_str(),
                        nullptr};
  PunchdHooks hooks;
  hooks.create_control_thread = FailingThreadCreate;
  EXPECT_EQ(-1, PunchdMain(5, argv, hooks));
  EXPECT_FALSE(root.dir.exists("data/config/kintrel.port"));
  EXPECT_FALSE(root.dir.exists("kintrel.pid"));
  const std::string text = root.LogText();
  // The 11 is EAGAIN, as returned by the replaced thread function.
  EXPECT_NE(std::string::npos, text.find("pthread_create: Resource temporarily unavailable (11)"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("listening on local port"));
}

}  // namespace
