// dravik.exe driven as the tray drives it: the engine's actions over the daemon's port,
// then "stop".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "fake_ui.h"

namespace {

using fake_ui::Value;

// Goes into client.conf as ipc_token and into each message that Request builds, so both sides of
// the test use the same value. kNoticeToken is only written to the configuration.
const char kToken[] = "5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b";
const char kNoticeToken[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";

class EngineProcessTest : public ::testing::Test {
 protected:
  // The token is set after the caller's members, so a member named ipc_token would be overwritten
  // by it.
  Value Request(std::initializer_list<std::pair<const char*, Value>> members) {
    Value v = Value::Map();
    for (const auto& m : members) v[m.first] = m.second;
    v["ipc_token"] = kToken;
    return v;
  }
  // The decoded reply, or a string that says what went wrong.
  Value Ask(int port, const Value& request) { return fake_ui::Ask(port, request); }

  // The daemon reaches this folder as drive T: through WIN32_DRIVE_T, and also gets it as HOME.
  // The process is a local of the test body, so it is destroyed before the folder and the
  // listener.
  fake_ui::TempDir dir{'T'};
  fake_ui::Listener ui;
};

TEST_F(EngineProcessTest, AnswersTheEngineActionsAndStops) {
  // The configuration names the port of ui, which is already listening, and has to be on disk
  // before the process starts.
  dir.write("client.conf", fake_ui::ClientConf(ui.port()) + "ipc_token=" + kToken +
                               "\nnotice_token=" + kNoticeToken + "\nworker_count=2\n");
  chmod(dir.file("client.conf").c_str(), 0600);
  dir.write("levels", "client_debug=7\n");
  dir.write("filter", "");
  fake_ui::Process p(DRAVIK_EXE, {dir.win("client.conf"), std::to_string(ui.port())},
                     {{"HOME", dir.host()}, {"WIN32_DRIVE_T", dir.host()}});
  // The test doesn't choose the daemon's port. It learns it from the first message the daemon
  // sends to ui, so nothing can be asked before this arrives.
  Value report;
  ASSERT_TRUE(ui.receive(report));
  const int port = static_cast<int>(report.at("daemon_port").i);

  EXPECT_EQ("{\"ack\": \"ok\"}", Ask(port, Request({{"action", "link"}})).str());
  // Linking is acknowledged although nothing answers on the port. The connection is only recorded,
  // and the status below lists it as disconnected.
  EXPECT_EQ("{\"ack\": \"ok\"}",
            Ask(port, Request({{"action", "link_connection"},
                               {"connection_id", 4},
                               {"server_ip", "127.0.0.1"},
                               {"server_port", fake_ui::DeadPort()},
                               {"session", "sess-secret"}}))
                .str());
  const Value status = Ask(port, Request({{"action", "get_status"}}));
  ASSERT_EQ(Value::MAP, status.kind) << status.str();
  EXPECT_EQ("ok", status.at("ack").s);
  // A list without members is reported as null, not as an empty array, so the kind is compared
  // before any element is read.
  EXPECT_EQ(Value::NUL, status.at("session_list").kind);
  EXPECT_EQ(Value::NUL, status.at("worker_list").kind);
  ASSERT_EQ(Value::ARR, status.at("connection_list").kind) << status.str();
  ASSERT_EQ(1u, status.at("connection_list").a.size());
  EXPECT_EQ(4u, status.at("connection_list").a[0].at("connection_id").i);
  EXPECT_EQ("disconnected", status.at("connection_list").a[0].at("status").s);

  // Id 0 stands for every connection here: number 4 was linked, and the next status has no
  // connection left.
  EXPECT_EQ("{\"ack\": \"ok\"}",
            Ask(port, Request({{"action", "unlink_connection"}, {"connection_id", 0}})).str());
  EXPECT_EQ("{\"ack\": \"ok\", \"connection_list\": null, \"session_list\": null, "
            "\"worker_list\": null}",
            Ask(port, Request({{"action", "get_status"}})).str());
  EXPECT_EQ("{\"ack\": \"ok\"}", Ask(port, Request({{"action", "unlink"}})).str());

  std::string raw;
  // Exchange returns the reply undecoded, so the test can compare the raw bytes that "stop" gives
  // back.
  ASSERT_TRUE(fake_ui::Exchange(port, Request({{"action", "stop"}}), raw));
  EXPECT_EQ("", raw);
  // Waiting for the exit first means the log is complete when it is read.
  EXPECT_EQ(0, p.wait());
  const std::string log = dir.read("daemon.log");
  EXPECT_NE(std::string::npos, log.find("totally 6 tasks"));
  EXPECT_NE(std::string::npos, log.find("connection #4 is added:"));
  EXPECT_NE(std::string::npos, log.find("unlink daemon"));
  // The session value sent with link_connection must not reach the log.
  EXPECT_EQ(std::string::npos, log.find("sess-secret"));
}

}  // namespace
