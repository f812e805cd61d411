// kintrel.exe as the tray drives it: its start-up, its files, the reply table, the control
// token, "stop" and a second daemon in the same folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kintrel_fixture.h"

namespace {

using kintrel_test::Ask;
using kintrel_test::Daemon;
using kintrel_test::PortFile;
using kintrel_test::Request;
using kintrel_test::Root;
using kintrel_test::StatusOf;
using kintrel_test::WaitFor;

const char kHelp[] =
    "Usage: PROGRAM --log_folder --info_folder [-h, --help] \n"
    "\n"
    "Required arguments: \n"
    "    --log_folder\tThe path of the log folder\n"
    "    --info_folder\tThe folder to write the pid file and the port file\n"
    "\n"
    "Optional arguments: \n"
    "    -h, --help\tShow this help message\n"
    "\n"
    "\n";

TEST(KintrelStart, ArgumentErrorsEndWithTheReasonAndTheHelp) {
  Root root;
  const std::string log = root.dir.file("log");
  const std::string info = root.dir.host();
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{}, "Argument 'log_folder': Required argument"},
      {{"--log_folder", log}, "Argument 'info_folder': Required argument"},
      // Given without a value: the paths would have nothing to start from.
      {{"--log_folder", "--info_folder", info}, "Argument 'log_folder': Required argument"},
      {{"--log_folder", log, "--info_folder"}, "Argument 'info_folder': Required argument"},
      {{"--log_folder", log, "--info_folder", info, "--port", "1"},
       "Global: Invalid argument '--port'"},
  };
  for (const auto& c : cases) {
    fake_ui::Process p(KINTREL_EXE, c.args, root.Env());
    EXPECT_EQ(-1, p.wait()) << c.reason;
    EXPECT_EQ(std::string("Argument error. (reason: ") + c.reason + ")\n", p.err());
    EXPECT_EQ(kHelp, p.out()) << c.reason;
  }
  EXPECT_FALSE(root.dir.exists("kintrel.pid"));
  EXPECT_FALSE(root.dir.exists("log/kintrel.log"));
}

TEST(KintrelStart, ALogFolderBelowARegularFileEndsTheStart) {
  Root root;
  root.dir.write("plain", "x");
  fake_ui::Process p(KINTREL_EXE,
                     {"--log_folder", root.dir.file("plain/log"), "--info_folder", root.dir.host()},
                     root.Env());
  EXPECT_EQ(-1, p.wait());
  EXPECT_EQ("Punchd: failed in Logger::Initialize\n", p.err());
  EXPECT_FALSE(root.dir.exists("kintrel.pid"));
  EXPECT_FALSE(root.dir.exists("data/config/kintrel.port"));
}

TEST(KintrelStart, WritesThePidFileAndThePortFileWithAFreshToken) {
  Root root;
  std::string first_token;
  for (int run = 0; run < 2; ++run) {
    Daemon d(root);
    ASSERT_TRUE(d.WaitReady()) << root.PortFileText();
    // Text mode: the pid line ends in CR LF.
    EXPECT_EQ(std::to_string(d.process().pid()) + "\r\n", root.dir.read("kintrel.pid"));
    EXPECT_EQ(std::to_string(d.port()) + "\r\n" + d.port_file().token, root.PortFileText());
    EXPECT_GE(d.port(), 1025);
    struct stat st;
    ASSERT_EQ(0, stat(root.PortPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    EXPECT_NE(std::string::npos,
              root.LogText().find("daemon is listening on local port " + std::to_string(d.port())));
    EXPECT_EQ(std::string::npos, root.LogText().find(d.port_file().token));
    if (run == 0)
      first_token = d.port_file().token;
    else
      EXPECT_NE(first_token, d.port_file().token);
    std::string raw;
    fake_ui::Value stop = fake_ui::Value::Map();
    stop["action"] = "stop";
    stop["ipc_token"] = d.port_file().token;
    ASSERT_TRUE(kintrel_test::Exchange(d.port(), stop, raw));
    EXPECT_EQ(0, d.process().wait());
  }
}

// Both options in their Windows form, as the program sees them on the target system.
TEST(KintrelStart, TakesWindowsPaths) {
  Root root;
  fake_ui::Process p(KINTREL_EXE, {"--log_folder", "T:\\log", "--info_folder", "T:\\"},
                     root.Env());
  ASSERT_TRUE(WaitFor([&] { return root.ReadPortFile().port > 0; })) << root.LogText();
  PortFile f = root.ReadPortFile();
  fake_ui::Value stop = fake_ui::Value::Map();
  stop["action"] = "stop";
  stop["ipc_token"] = f.token;
  std::string raw;
  ASSERT_TRUE(kintrel_test::Exchange(f.port, stop, raw));
  EXPECT_EQ("", raw);
  EXPECT_EQ(0, p.wait());
  EXPECT_NE(std::string::npos, root.LogText().find("daemon is listening on local port"));
  EXPECT_FALSE(root.dir.exists("kintrel.pid"));
}

class KintrelControl : public ::testing::Test {
 protected:
  void SetUp() override {
    d.reset(new Daemon(root));
    ASSERT_TRUE(d->WaitReady()) << root.LogText();
    file = d->port_file();
  }
  void TearDown() override {
    if (d && d->process().running()) {
      fake_ui::Value stop = fake_ui::Value::Map();
      stop["action"] = "stop";
      stop["ipc_token"] = file.token;
      std::string raw;
      kintrel_test::Exchange(file.port, stop, raw);
      EXPECT_EQ(0, d->process().wait());
    }
  }
  // The reply as the tests' own codec reads it.
  fake_ui::Value AskRaw(fake_ui::Value request, bool with_token = true) {
    if (with_token) request["ipc_token"] = file.token;
    return fake_ui::Ask(file.port, request);
  }

  Root root;
  std::unique_ptr<Daemon> d;
  PortFile file;
};

fake_ui::Value Map(std::initializer_list<std::pair<const char*, fake_ui::Value>> members) {
  fake_ui::Value v = fake_ui::Value::Map();
  for (const auto& m : members) v[m.first] = m.second;
  return v;
}

TEST_F(KintrelControl, AnswersByTheReplyTable) {
  const struct {
    fake_ui::Value request;
    const char* reply;
  } cases[] = {
      {Map({{"action", "Connect"}}),
       "{\"ack\": \"ok\", \"msg\": \"Missing parameter: server_id\", \"ret\": 18446744073709551615}"},
      {Map({{"action", "GetStatus"}}),
       "{\"ack\": \"ok\", \"msg\": \"Missing parameter: server_id\", \"ret\": 18446744073709551615}"},
      {Map({{"action", "Disconnect"}}),
       "{\"ack\": \"ok\", \"msg\": \"Missing parameter: server_id\", \"ret\": 18446744073709551615}"},
      {Map({{"action", "GetStatus"}, {"server_id", "nas-1"}}),
       "{\"ack\": \"ok\", \"ret\": 0, \"status_code\": 0, "
       "\"status_msg\": \"Disconnected (or not connected ever)\"}"},
      {Map({{"action", "Disconnect"}, {"server_id", "nas-1"}}),
       "{\"ack\": \"ok\", \"msg\": \"Connection not found\", \"ret\": 18446744073709551613}"},
      {Map({}), "{\"ack\": \"ok\"}"},
      {Map({{"server_id", "nas-1"}}), "{\"ack\": \"ok\"}"},
      {Map({{"action", "connect"}, {"server_id", "nas-1"}}), "{\"ack\": \"ok\"}"},
      {Map({{"action", "STOP"}}), "{\"ack\": \"ok\"}"},
      {Map({{"action", "get_status"}}), "{\"ack\": \"ok\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reply, AskRaw(c.request).str()) << c.request.str();
  // The same through the system's own sender and reader: "ret" reads back negative.
  PObject reply;
  ASSERT_EQ(0, Ask(file, Request("Disconnect", "nas-1"), reply));
  const PObject& r = reply;
  EXPECT_EQ(-3, r["ret"].asInt64());
  EXPECT_EQ(ustring("Connection not found"), r["msg"].asString());
  EXPECT_EQ(ustring("ok"), r["ack"].asString());
  EXPECT_TRUE(d->process().running());
}

// Without the settings file every punch fails, and the log says which setting is missing.
TEST_F(KintrelControl, ConnectWithoutTheSettingsFileEndsInAFailedPunch) {
  EXPECT_EQ("{\"ack\": \"ok\", \"ret\": 0}",
            AskRaw(Map({{"action", "Connect"}, {"server_id", "nas-1"}})).str());
  ASSERT_TRUE(WaitFor([&] { return StatusOf(file, "nas-1") == 4; }));
  PObject reply;
  StatusOf(file, "nas-1", &reply);
  const PObject& r = reply;
  EXPECT_EQ(ustring("Punch failed"), r["status_msg"].asString());
  EXPECT_EQ(-1, r["port"].asInt64());
  EXPECT_EQ(0, r["ret"].asInt64());
  const std::string log = root.LogText();
  EXPECT_NE(std::string::npos, log.find("no lookup_host in the settings file")) << log;
  EXPECT_NE(std::string::npos, log.find("Trying punch to id [nas-1]"));
  // A failed task keeps its ID until "Disconnect".
  EXPECT_EQ("{\"ack\": \"ok\", \"msg\": \"Connection exists; please disconnect first.\", "
            "\"ret\": 18446744073709551614}",
            AskRaw(Map({{"action", "Connect"}, {"server_id", "nas-1"}})).str());
  EXPECT_EQ("{\"ack\": \"ok\", \"ret\": 0}",
            AskRaw(Map({{"action", "Disconnect"}, {"server_id", "nas-1"}})).str());
  EXPECT_EQ(0, StatusOf(file, "nas-1"));
  EXPECT_EQ("{\"ack\": \"ok\", \"ret\": 0}",
            AskRaw(Map({{"action", "Connect"}, {"server_id", "nas-1"}})).str());
}

// IDs are compared byte by byte; an integer stands for its decimal text; an empty one is an
// ID like any other.
TEST_F(KintrelControl, TakesIntegerAndEmptyIdsAsText) {
  EXPECT_EQ("{\"ack\": \"ok\", \"ret\": 0}",
            AskRaw(Map({{"action", "Connect"}, {"server_id", 4711}})).str());
  ASSERT_TRUE(WaitFor([&] { return StatusOf(file, "4711") == 4; }));
  EXPECT_EQ("{\"ack\": \"ok\", \"msg\": \"Connection exists; please disconnect first.\", "
            "\"ret\": 18446744073709551614}",
            AskRaw(Map({{"action", "Connect"}, {"server_id", "4711"}})).str());

  EXPECT_EQ("{\"ack\": \"ok\", \"ret\": 0}",
            AskRaw(Map({{"action", "Connect"}, {"server_id", ""}})).str());
  ASSERT_TRUE(WaitFor([&] { return StatusOf(file, "") == 4; }));
  EXPECT_EQ(0, StatusOf(file, "NAS-1"));
  EXPECT_EQ("{\"ack\": \"ok\", \"ret\": 0}",
            AskRaw(Map({{"action", "Disconnect"}, {"server_id", ""}})).str());
  EXPECT_EQ(4, StatusOf(file, "4711"));
}

TEST_F(KintrelControl, RefusesRequestsWithoutTheToken) {
  const std::string wrong = "0123456789abcdef0123456789abcdef";
  const fake_ui::Value requests[] = {
      Map({{"action", "Connect"}, {"server_id", "nas-1"}}),
      Map({{"action", "Connect"}, {"server_id", "nas-1"}, {"ipc_token", wrong}}),
      Map({{"action", "Connect"}, {"server_id", "nas-1"}, {"ipc_token", file.token + "0"}}),
      Map({{"action", "Connect"}, {"server_id", "nas-1"}, {"ipc_token", 1}}),
      Map({{"action", "stop"}}),
  };
  for (const auto& r : requests) EXPECT_EQ("\"no reply\"", AskRaw(r, false).str()) << r.str();
  EXPECT_EQ(0, StatusOf(file, "nas-1"));
  EXPECT_TRUE(d->process().running());
  const std::string log = root.LogText();
  EXPECT_EQ(std::string::npos, log.find("Trying punch")) << log;
  EXPECT_EQ(std::string::npos, log.find(file.token));
  EXPECT_EQ(std::string::npos, log.find(wrong));
  EXPECT_NE(std::string::npos, log.find("message without the right ipc_token refused"));
  // The sender's own token is checked the same way.
  PortFile other = file;
  other.token = wrong;
  PObject reply;
  EXPECT_NE(0, Ask(other, Request("GetStatus", "nas-1"), reply));
}

// What the listener refuses before the token is looked at: bytes that are no value, and a
// value past the size limit. Neither is answered nor ends the daemon.
TEST_F(KintrelControl, RefusesMalformedAndOversizedRequests) {
  int s = testsupport::ConnectLoopback(file.port);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(fake_ui::WriteAll(s, std::string("\xff\xfe garbage", 10)));
  EXPECT_TRUE(testsupport::ClosedByPeer(s, 8000));
  ::close(s);
  fake_ui::Value big = Map({{"action", "GetStatus"}, {"server_id", std::string(2u << 20, 'x')}});
  // Closed while it is still being sent, or after: never answered.
  const std::string answer = AskRaw(big).str();
  EXPECT_TRUE(answer == "\"no reply\"" || answer == "\"no exchange\"") << answer;
  EXPECT_EQ("{\"ack\": \"ok\"}", AskRaw(Map({{"action", "nothing"}})).str());
  EXPECT_TRUE(d->process().running());
}

// Callers that send nothing hold up nobody; each is dropped at its own deadline.
TEST_F(KintrelControl, SilentCallersDelayNoRequest) {
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(testsupport::ConnectLoopback(file.port));
  for (int s : silent) ASSERT_GE(s, 0);
  const int64_t start = testsupport::NowMs();
  EXPECT_EQ("{\"ack\": \"ok\"}", AskRaw(Map({{"action", "nothing"}})).str());
  EXPECT_LT(testsupport::NowMs() - start, 1000);
  for (int s : silent) {
    EXPECT_TRUE(testsupport::ClosedByPeer(s, 8000));
    ::close(s);
  }
  EXPECT_NE(std::string::npos, root.LogText().find("request not complete within 5000 ms"));
}

TEST_F(KintrelControl, StopGetsNoReplyAndRemovesBothFiles) {
  EXPECT_EQ("\"no reply\"", AskRaw(Map({{"action", "stop"}})).str());
  EXPECT_EQ(0, d->process().wait());
  EXPECT_FALSE(root.dir.exists("data/config/kintrel.port"));
  EXPECT_FALSE(root.dir.exists("kintrel.pid"));
  const std::string log = root.LogText();
  EXPECT_NE(std::string::npos, log.find("main thread down"));
}

// The second takes the next free port and both files; the first still answers on its own.
TEST(KintrelSecond, TakesTheNextFreePortAndBothFiles) {
  Root root;
  Daemon first(root);
  ASSERT_TRUE(first.WaitReady());
  Daemon second(root);
  ASSERT_TRUE(second.WaitReady(root.PortFileText()));
  // The search starts at 1025 for both; other daemons on the machine may hold or free
  // ports in between, so only "another one" is certain.
  EXPECT_NE(second.port(), first.port());
  EXPECT_NE(first.port_file().token, second.port_file().token);
  EXPECT_EQ(std::to_string(second.process().pid()) + "\r\n", root.dir.read("kintrel.pid"));
  PObject reply;
  EXPECT_EQ(0, Ask(first.port_file(), Request("GetStatus", "x"), reply));
  PortFile crossed = second.port_file();
  crossed.port = first.port();
  EXPECT_NE(0, Ask(crossed, Request("GetStatus", "x"), reply));
  for (Daemon* dm : {&second, &first}) {
    fake_ui::Value stop = fake_ui::Value::Map();
    stop["action"] = "stop";
    stop["ipc_token"] = dm->port_file().token;
    std::string raw;
    ASSERT_TRUE(kintrel_test::Exchange(dm->port(), stop, raw));
    EXPECT_EQ("", raw);
    EXPECT_EQ(0, dm->process().wait());
  }
}

}  // namespace

// SIGTERM (from the tray's end, a logout or a service manager) ends kintrel as "stop" does,
// and a port file left by a daemon that did not end so is gone before a new one is written.
TEST(KintrelEnd, AStalePortFileGoesAtStartAndSigtermEndsCleanly) {
  Root root;
  const std::string stale = "1025\r\n" + std::string(32, 'a');
  root.dir.write("data/config/kintrel.port", stale);
  Daemon d(root);
  ASSERT_TRUE(d.WaitReady(stale));
  EXPECT_NE(d.port_file().token, std::string(32, 'a'));
  EXPECT_NE(std::string::npos, root.LogText().find("removed the stale port file"));
  ASSERT_EQ(0, kill(d.process().pid(), SIGTERM));
  EXPECT_EQ(0, d.process().wait());
  EXPECT_FALSE(root.dir.exists("data/config/kintrel.port"));
  EXPECT_FALSE(root.dir.exists("kintrel.pid"));
  const std::string log = root.LogText();
  EXPECT_NE(std::string::npos, log.find("stop signal received, stopping"));
  EXPECT_NE(std::string::npos, log.find("main thread down"));
}

