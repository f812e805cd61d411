/*
 * Checks what the daemon's notices to the tray contain, over a real local connection to a fake
 * listener. The fixture writes a client.conf with the listener's port and both tokens and loads it
 * into the Settings singleton; a test then calls a UI_IPC function and reads what arrived.
 * Expected and received notices are compared as text, so an extra or absent member fails as surely
 * as a wrong one. No test here starts the sender thread, so a report's return value tells whether
 * the delivery itself worked.
 */
#include "ui-ipc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_ui.h"
#include "log_lines.h"
#include "logger.h"
#include "settings.h"

namespace {

using fake_ui::Value;

// The two tokens differ, so a notice or log line that carries the wrong one shows up.
const char kToken[] = "00112233445566778899aabbccddeeff";
const char kNoticeToken[] = "ffeeddccbbaa99887766554433221100";

// The tray's side: a listener on port 0 whose port and token the daemon's settings name.
class NoticeTest : public ::testing::Test {
 protected:
  // The listener is a member and so already has its port when SetUp runs; the settings must name
  // it before the first report.
  void SetUp() override { Configure(ui.port()); }
  // May be called again within a test to point the daemon elsewhere. A failed ASSERT leaves only
  // this function, so a test that calls it directly would carry on with the earlier settings.
  void Configure(int port) {
    dir.write("client.conf",
              "ui_port=" + std::to_string(port) + "\nipc_token=" + kToken +
                  "\nnotice_token=" + kNoticeToken + "\n");
    ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(ustring(dir.win("client.conf").c_str())));
  }
  fake_ui::TempDir dir;
  fake_ui::Listener ui;
};

Event MakeEvent(Event::Type type, uint32_t mode, const char* path, uint64_t sess) {
  Event e;
  e.m_type = type;
  e.m_mode = mode;
  e.m_path = path;
  e.m_sess_id = sess;
  return e;
}

Value Expect(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::Map();
  for (const auto& m : members) v[m.first] = m.second;
  // The notice token goes with every notice, and the request token never.
  v["notice_token"] = kNoticeToken;
  return v;
}

// Widens with the sign, then converts to unsigned: -20 becomes 18446744073709551596.
uint64_t Wire(int code) { return static_cast<uint64_t>(static_cast<int64_t>(code)); }

TEST_F(NoticeTest, EachKindArrivesWithItsMembers) {
  // The is_dir member follows F_DIR alone: this F_SERVER event must arrive with 0, the next one
  // with 1.
  Event file = MakeEvent(Event::EV_CREATE, Event::F_SERVER, "/docs/a b.txt", 12);
  Event dir_ev = MakeEvent(Event::EV_MODIFY, Event::F_DIR, "/docs", 13);
  // A worker's read-only and no-permission reports carry an event of type 0.
  Event ro = MakeEvent(Event::EV_EMPTY, 0, "/ro.txt", 14);
  // The locked-file notice nests its reason and code in a map of their own, built here because
  // Expect takes flat pairs.
  Value error_locked = Value::Map();
  error_locked["reason"] = "file locked";
  error_locked["code"] = Value(Wire(-20));

  struct Case {
    const char* name;
    std::function<int()> send;
    Value expect;
  };
  // The lambdas hold the events above by reference and run only in the loop below. Session errors
  // carry the session id twice, as session_id and sess_id, while connection errors double the
  // connection id instead. The large ids are 2^40 and 2^33, whose low 32 bits are zero, so an id
  // cut to 32 bits would arrive as 0.
  const Case cases[] = {
      {"syncing file", [&] { return UI_IPC::ReportFileSyncingEventToUI(file); },
       Expect({{"notify", "syncing_file"}, {"session_id", 12}, {"path", "/docs/a b.txt"},
               {"is_dir", 0}, {"event_type", 1}})},
      {"recent folder", [&] { return UI_IPC::ReportFileEventToUI(dir_ev); },
       Expect({{"notify", "recent_file"}, {"session_id", 13}, {"path", "/docs"}, {"is_dir", 1},
               {"event_type", 3}})},
      {"read-only", [&] { return UI_IPC::ReportFileROToUI(ro); },
       Expect({{"notify", "readonly_file"}, {"session_id", 14}, {"path", "/ro.txt"}, {"is_dir", 0},
               {"event_type", 0}})},
      {"no permission", [&] { return UI_IPC::ReportFileNoPermToUI(ro); },
       Expect({{"notify", "no_perm_file"}, {"session_id", 14}, {"path", "/ro.txt"}, {"is_dir", 0},
               {"event_type", 0}})},
      // No event_type in a locked-file notice; the code travels sign-extended.
      {"locked", [&] { return UI_IPC::ReportFileLockedEventToUI(dir_ev, -20); },
       Expect({{"notify", "locked_file"}, {"session_id", 13}, {"path", "/docs"}, {"is_dir", 1},
               {"error", error_locked}})},
      // An unmounted drive: connection id 0, -29 as 18446744073709551587.
      {"session error", [&] { return UI_IPC::ReportSessionErrorToUI(0, 5, -29); },
       Expect({{"notify", "error"}, {"session_id", 5}, {"error_type", Value(18446744073709551587ull)},
               {"sess_id", 5}, {"conn_id", 0}})},
      {"connection error", [&] { return UI_IPC::ReportConnectionErrorToUI(7, 5, -6); },
       Expect({{"notify", "error"}, {"connection_id", 7}, {"error_type", Value(18446744073709551610ull)},
               {"sess_id", 5}, {"conn_id", 7}})},
      {"large ids", [&] { return UI_IPC::ReportConnectionErrorToUI(1ull << 40, 1ull << 33, 0); },
       Expect({{"notify", "error"}, {"connection_id", Value(1ull << 40)}, {"error_type", 0},
               {"sess_id", Value(1ull << 33)}, {"conn_id", Value(1ull << 40)}})},
      {"last breath", [] { return UI_IPC::LastBreath(); },
       Expect({{"action", "connection_terminate"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, c.send());
    Value got;
    // Each notice is taken before the next is sent; stopping at the first one that fails to arrive
    // keeps later cases from being compared with the wrong notice.
    ASSERT_TRUE(ui.receive(got));
    EXPECT_EQ(c.expect.str(), got.str());
  }
}

TEST_F(NoticeTest, SettingsAreReadAnewForEveryNotice) {
  fake_ui::Listener other;
  // SetUp has already loaded the port of the fixture's own listener, so arrival at the second one
  // proves that the port is not kept from the earlier load.
  Configure(other.port());
  EXPECT_EQ(0, UI_IPC::ReportSessionErrorToUI(1, 2, -3));
  Value got;
  ASSERT_TRUE(other.receive(got));
  EXPECT_EQ(2u, got.at("sess_id").i);
}

TEST_F(NoticeTest, UndeliverableNoticeIsLoggedWithoutTheTokenAndDropped) {
  const int dead = fake_ui::DeadPort();
  Configure(dead);
  dir.write("levels", "channel_ui_debug=3\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win("notice.log").c_str()),
                                  ustring(dir.win("levels").c_str()), 50));
  Event e = MakeEvent(Event::EV_MODIFY, 0, "/x.txt", 1);
  // With nobody listening the failure reaches the caller as -1, and the second report still makes
  // its own attempt.
  EXPECT_EQ(-1, UI_IPC::ReportFileEventToUI(e));
  EXPECT_EQ(-1, UI_IPC::ReportConnectionErrorToUI(1, 1, -2));
  // The logger is shut down before its file is read, so no further line can be added while the
  // checks run.
  Logger::Destroy();

  std::string log = dir.read("notice.log");
  EXPECT_NE(std::string::npos, log.find("[ERROR] ui-ipc("));
  EXPECT_NE(std::string::npos, log.find("): failed to connect to local port "));
  EXPECT_NE(std::string::npos, log.find("\"notify\": \"recent_file\""));
  EXPECT_NE(std::string::npos, log.find("is not sent"));
  // The log quotes the notice's members, so it has to leave out the notice token that would travel
  // with them.
  EXPECT_EQ(std::string::npos, log.find(kToken));
  EXPECT_EQ(std::string::npos, log.find(kNoticeToken));
  // Lines end in a carriage return and a newline; counting newlines alone counts each line once.
  size_t lines = 0;
  for (char ch : log) lines += ch == '\n';
  EXPECT_EQ(4u, lines);  // two lines per notice
  EXPECT_TRUE(testsupport::HasLogLine(
      log,
      {"client/ui-ipc.cpp", "[ERROR]",
       "failed to connect to local port " + std::to_string(dead) + "\r\n",
       "failed to connect to local port"},
      true));
}

}  // namespace
