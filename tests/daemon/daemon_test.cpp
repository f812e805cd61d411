// dravik.exe run as the tray program runs it: a client.conf with this run's token, a
// listener for the port report and the notices, one request per connection.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_ui.h"
#include "log_lines.h"

namespace {

using fake_ui::Value;

// Both are 32 lower-case hex digits, the form the daemon takes, and they differ so that a test can
// tell which of the two turned up in a report, a request or the log.
const char kToken[] = "7f3a9c0e5b2d4f6a8c1e3b5d7f9a0c2e";
const char kNoticeToken[] = "0d1c2b3a495867f6e5d4c3b2a1908f7e";

// Runs the real program against a listener that stands in for the tray program. The usual order is
// Start, PortReport, requests, Stop: requests need the port from the report, and the log is read
// once the process has ended and writes no more.
class DaemonTest : public ::testing::Test {
 protected:
  // The client.conf the tray program writes, with the paths inside the test's drive T:.
  std::string Conf(int ui_port, const std::string& extra = "", bool token = true,
                   bool notice_token = true) {
    std::string c = fake_ui::ClientConf(ui_port);
    if (token) c += std::string("ipc_token=") + kToken + "\n";
    if (notice_token) c += std::string("notice_token=") + kNoticeToken + "\n";
    return c + extra;
  }

  std::unique_ptr<fake_ui::Process> Start(const std::string& conf,
                                         std::vector<std::string> args = {},
                                         uint64_t stack_kb = 0, mode_t mode = 0600) {
    dir.write("client.conf", conf);
    // chmod sets the mode outright, so the umask of the test run has no say in it. The default
    // 0600 keeps the daemon's warning about other readers out of the log.
    chmod(dir.file("client.conf").c_str(), mode);
    dir.write("levels", "client_debug=7\nipc=7\n");
    // An empty list stands for the usual command line, so a test that wants an empty path has to
    // pass {""}, a list of one empty string.
    if (args.empty()) args = {dir.win("client.conf"), std::to_string(ui.port())};
    return std::make_unique<fake_ui::Process>(
        DRAVIK_EXE, args,
        std::map<std::string, std::string>{{"HOME", dir.host()}, {"WIN32_DRIVE_T", dir.host()}},
        stack_kb);
  }

  // The port report: {"daemon_port": N, "notice_token": token}; N, or -1. The request
  // token is never in it.
  int PortReport() {
    Value report;
    if (!ui.receive(report)) return -1;
    // A failed EXPECT does not stop the function, so a port is returned even from a faulty report.
    // The size check catches members beyond the two.
    EXPECT_EQ(2u, report.m.size()) << report.str();
    EXPECT_EQ(kNoticeToken, report.at("notice_token").s);
    EXPECT_FALSE(report.has("ipc_token"));
    EXPECT_EQ(Value::INT, report.at("daemon_port").kind);
    return static_cast<int>(report.at("daemon_port").i);
  }

  Value Request(std::initializer_list<std::pair<const char*, Value>> members,
                bool token = true) {
    Value v = Value::Map();
    for (const auto& m : members) v[m.first] = m.second;
    // Written after `members`, so it replaces an "ipc_token" among them. To send another token,
    // pass false and set the key on the result.
    if (token) v["ipc_token"] = kToken;
    return v;
  }

  // Sends one request and decodes the reply; `raw` gets the bytes as they came.
  bool Ask(int port, const Value& request, Value& reply, std::string& raw) {
    raw.clear();
    if (!fake_ui::Exchange(port, request, raw)) return false;
    size_t pos = 0;
    // Silence counts as success and leaves `reply` as it was, so a caller has to look at `raw` to
    // tell a closed connection from an answer. False is left for a failed exchange or a reply that
    // does not decode.
    if (raw.empty()) return true;
    return fake_ui::Decode(raw, pos, reply) && pos == raw.size();
  }

  // A refused request: the daemon closes the connection without a word.
  void ExpectUnanswered(int port, const Value& request) {
    SCOPED_TRACE(request.str());
    Value reply;
    std::string raw;
    ASSERT_TRUE(Ask(port, request, reply, raw));
    EXPECT_EQ("", raw);
  }

  void Stop(int port, fake_ui::Process& p) {
    Value reply;
    std::string raw;
    ASSERT_TRUE(Ask(port, Request({{"action", "stop"}}), reply, raw));
    EXPECT_EQ("", raw);  // "stop" is not answered
    // wait() comes before the look at daemon.pid, since the file exists as long as the daemon
    // runs. An orderly stop exits with 0, where a failed start gives -1.
    EXPECT_EQ(0, p.wait());
    EXPECT_FALSE(dir.exists("daemon.pid"));
  }

  std::string Log() { return dir.read("daemon.log"); }

  fake_ui::TempDir dir{'T'};
  fake_ui::Listener ui;
};

TEST_F(DaemonTest, ServesRequestsUntilStop) {
  auto p = Start(Conf(ui.port()));
  int port = PortReport();
  // The daemon searches for a free port upwards from the UI's, so a good report is above
  // ui.port(). The comparison also rejects the -1 of a report that did not come.
  ASSERT_GT(port, ui.port());

  // The pid file holds the process id while the daemon runs.
  EXPECT_EQ(static_cast<unsigned long>(p->pid()),
            strtoul(dir.read("daemon.pid").c_str(), nullptr, 10));

  struct Case {
    const char* name;
    Value request;
  };
  // All four carry the right token and get the plain ack. That an action is unknown is told to the
  // log and not to the sender.
  const Case cases[] = {
      {"no action", Request({{"session_id", 1}})},
      {"unknown action", Request({{"action", "no_such_action"}})},
      {"listed by usage, not an action", Request({{"action", "reload_setting"}})},
      {"action that is not a string", Request({{"action", 5}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value reply;
    std::string raw;
    ASSERT_TRUE(Ask(port, c.request, reply, raw));
    EXPECT_EQ("{\"ack\": \"ok\"}", reply.str());
  }
  Stop(port, *p);

  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("daemon is now running in the background"));
  EXPECT_TRUE(testsupport::HasLogLine(
      log,
      {"client/daemon.cpp", "[NOTE]", "daemon is now running in the background\r\n",
       "daemon is now running in the background"},
      true));
  EXPECT_NE(std::string::npos, log.find("<<< Unknown IPC action: no_such_action"));
  EXPECT_NE(std::string::npos, log.find("<<< Unknown IPC action: reload_setting"));
  EXPECT_NE(std::string::npos, log.find("main thread down"));
  // Neither token reaches the log.
  EXPECT_EQ(std::string::npos, log.find(kToken));
  EXPECT_EQ(std::string::npos, log.find(kNoticeToken));
  EXPECT_EQ(std::string::npos, log.find("can be read by other users"));
  // A request without "action" leaves no error line: two unknown ones plus "5".
  size_t errors = 0;
  // Starting again one character past the last hit finds the next one; after the final one find()
  // gives npos and the loop ends.
  for (size_t at = log.find("Unknown IPC action"); at != std::string::npos;
       at = log.find("Unknown IPC action", at + 1))
    ++errors;
  EXPECT_EQ(3u, errors);

  std::string out = p->out();
  EXPECT_EQ(0u, out.find("* Controling application: \n    Control <action>\n\n"
                         "* Controling session: \n    ControlSession <action> <session_id> \n\n"
                         "* Supported actions: \n    stop\n    link\n    unlink\n    pause\n"
                         "    resume\n    reload_setting\n    reload_session\n    add_session\n"
                         "    remove_session\n\n"));
}

TEST_F(DaemonTest, RequestWithoutTheRightTokenGetsNothing) {
  auto p = Start(Conf(ui.port()));
  int port = PortReport();
  ASSERT_GT(port, 0);

  Value wrong = Request({{"action", "stop"}}, false);
  wrong["ipc_token"] = "00000000000000000000000000000000";
  Value number = Request({{"action", "get_status"}}, false);
  number["ipc_token"] = 12345;
  // The first 16 of the 32 digits. A comparison that stopped at the end of the shorter string
  // would take this for a match.
  Value prefix = Request({{"action", "stop"}}, false);
  prefix["ipc_token"] = std::string(kToken).substr(0, 16);
  const Value refused[] = {
      Request({{"action", "stop"}}, false),  // missing
      wrong, number, prefix,
      Value("not even a map"),
  };
  for (const Value& r : refused) ASSERT_NO_FATAL_FAILURE(ExpectUnanswered(port, r));
  // Still serving, and none of the refused "stop"s ended it.
  EXPECT_TRUE(p->running());
  Value reply;
  std::string raw;
  ASSERT_TRUE(Ask(port, Request({{"action", "nothing"}}), reply, raw));
  EXPECT_EQ("{\"ack\": \"ok\"}", reply.str());
  Stop(port, *p);
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("ipc_token"));
  EXPECT_EQ(std::string::npos, log.find(kToken));
  EXPECT_EQ(std::string::npos, log.find("00000000000000000000000000000000"));
}

TEST_F(DaemonTest, PortSearchSkipsATakenPort) {
  // Holds ui_port + 1, so the first free port is further up.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The search begins at ui_port + 1, so that is the port to occupy: with the UI on 5000, 5001 is
  // taken and the report must be 5002 or higher.
  a.sin_port = htons(static_cast<uint16_t>(ui.port() + 1));
  bool held = bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(holder, 1) == 0;
  // Not bound by us: then someone else holds it, which serves as well.
  auto p = Start(Conf(ui.port()));
  int port = PortReport();
  EXPECT_GT(port, ui.port() + 1) << "held by the test: " << held;
  Stop(port, *p);
  close(holder);
  EXPECT_NE(std::string::npos, Log().find("daemon is listening on local port " + std::to_string(port)));
}

TEST_F(DaemonTest, HostPathOfTheConfigurationAndForegroundLog) {
  // A path from a shell is taken in its Windows form; the log then goes to standard output.
  auto p = Start(Conf(ui.port(), "is_foreground=true\n"), {dir.file("client.conf")});
  // The command line holds just the path here, so the report arrives only if the daemon takes the
  // UI port from client.conf.
  int port = PortReport();
  ASSERT_GT(port, ui.port());
  Stop(port, *p);
  std::string out = p->out();
  EXPECT_NE(std::string::npos, out.find("* Supported actions: "));
  EXPECT_NE(std::string::npos, out.find("main thread starts receiving messages"));
  EXPECT_EQ(std::string::npos, out.find("daemon is now running in the background"));
  EXPECT_FALSE(dir.exists("daemon.log"));
}

TEST_F(DaemonTest, UnusableCommandLineEndsAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // "T:\" is 3 characters and 8189 more make 8192; the terminator brings that to 8193, one over
  // the limit.
  const Case cases[] = {
      {"three arguments", {dir.win("client.conf"), "1", "2"}},
      // 8192 UTF-16 units with the terminator: one more does not fit.
      {"path too long", {"T:\\" + std::string(8189, 'a')}},
      {"empty path", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start(Conf(ui.port()), c.args);
    // Once the process has ended, a connection it made would already be waiting at the listener,
    // so the accept() below gives a final answer.
    EXPECT_EQ(-1, p->wait());
    EXPECT_EQ("", p->out());
    EXPECT_FALSE(dir.exists("daemon.pid"));
    EXPECT_EQ(-1, ui.accept(0));  // no port report
  }
}

TEST_F(DaemonTest, DeadUiPortEndsWithZero) {
  int dead = fake_ui::DeadPort();
  // client.conf names the dead port while the default second argument still names the live
  // listener. The log line below shows that the port from the file is the one used.
  auto p = Start(Conf(dead));
  // Unlike the failed starts this ends with 0: the daemon was up and shuts itself down through the
  // "stop" path, which also removes the pid file.
  EXPECT_EQ(0, p->wait());
  EXPECT_FALSE(dir.exists("daemon.pid"));
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Failed to connect to port : " + std::to_string(dead)));
  EXPECT_NE(std::string::npos, log.find("failed to send daemon port back to ui"));
  EXPECT_NE(std::string::npos, log.find("unlink daemon"));  // stopped through "stop"
}

TEST_F(DaemonTest, MissingOrMalformedTokenEndsBeforeThePortReport) {
  const std::string good_ipc = std::string("ipc_token=") + kToken + "\n";
  const std::string good_notice = std::string("notice_token=") + kNoticeToken + "\n";
  struct Case {
    const char* name;
    std::string tokens;
    const char* line;
  };
  // A token needs exactly 32 digits: substr(1) leaves 31, the added "0" makes 33, and both are
  // refused. The upper-case one has the right digits in the wrong case, and the one ending in "g"
  // has the right length, so nothing but a test of its characters can catch it.
  const Case cases[] = {
      {"no request token", good_notice, "no ipc_token in the configuration file"},
      {"no notice token", good_ipc, "no notice_token in the configuration file"},
      {"one-character request token", "ipc_token=a\n" + good_notice,
       "malformed ipc_token in the configuration file"},
      {"31 digits", "ipc_token=" + std::string(kToken).substr(1) + "\n" + good_notice,
       "malformed ipc_token in the configuration file"},
      {"33 digits", "ipc_token=" + std::string(kToken) + "0\n" + good_notice,
       "malformed ipc_token in the configuration file"},
      {"upper-case hex", "ipc_token=7F3A9C0E5B2D4F6A8C1E3B5D7F9A0C2E\n" + good_notice,
       "malformed ipc_token in the configuration file"},
      {"notice token not hex", good_ipc + "notice_token=0d1c2b3a495867f6e5d4c3b2a1908f7g\n",
       "malformed notice_token in the configuration file"},
      {"notice token of one character", good_ipc + "notice_token=x\n",
       "malformed notice_token in the configuration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start(Conf(ui.port(), c.tokens, false, false));
    EXPECT_EQ(-1, p->wait());
    EXPECT_EQ(-1, ui.accept(0));
    EXPECT_FALSE(dir.exists("daemon.pid"));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(c.line)) << log;
    EXPECT_EQ(std::string::npos, log.find(kToken));
    EXPECT_EQ(std::string::npos, log.find(kNoticeToken));
    // Several cases expect the same line. Emptying the log keeps one case from passing on what an
    // earlier one wrote.
    dir.write("daemon.log", "");
  }
}

TEST_F(DaemonTest, ConfigurationReadableByOthersIsWarnedAbout) {
  // Either read bit is enough: 0640 lets the group read, 0604 everybody else. A failure trace
  // prints them in decimal, as 416 and 388.
  for (mode_t mode : {mode_t(0640), mode_t(0604)}) {
    SCOPED_TRACE(mode);
    dir.write("daemon.log", "");
    auto p = Start(Conf(ui.port()), {}, 0, mode);
    int port = PortReport();
    ASSERT_GT(port, 0);
    Stop(port, *p);
    EXPECT_NE(std::string::npos,
              Log().find("configuration file 'T:\\client.conf' can be read by other users"));
  }
}

TEST_F(DaemonTest, TheNoticeTokenDrivesNothing) {
  // What a process that took over the UI port could have learnt opens nothing here.
  auto p = Start(Conf(ui.port()));
  int port = PortReport();
  ASSERT_GT(port, 0);
  Value forged = Request({{"action", "stop"}}, false);
  forged["ipc_token"] = kNoticeToken;
  Value as_notice = Request({{"action", "stop"}}, false);
  as_notice["notice_token"] = kNoticeToken;
  for (const Value& r : {forged, as_notice}) ASSERT_NO_FATAL_FAILURE(ExpectUnanswered(port, r));
  EXPECT_TRUE(p->running());
  Stop(port, *p);
}

TEST_F(DaemonTest, LoggingThatCannotStartEndsWithMinusOne) {
  auto p = Start(Conf(ui.port(), "log_file_path=T:\\no-such-folder\\daemon.log\n"));
  EXPECT_EQ(-1, p->wait());
  EXPECT_EQ("Tessary: client is not enabled T:\\no-such-folder\\daemon.log T:\\levels\n", p->err());
  EXPECT_EQ(-1, ui.accept(0));
}

TEST_F(DaemonTest, ControlThreadThatCannotStartEndsWithMinusOne) {
  // Thread stacks take the size of the stack limit; one of 1 TiB cannot be mapped.
  rlimit rl;
  getrlimit(RLIMIT_STACK, &rl);
  // 2^30 KiB times 1024 is 2^40 bytes, or 1 TiB.
  const uint64_t huge_kb = 1ull << 30;
  // A soft limit cannot go above the hard one, so where the hard limit is lower the case cannot be
  // set up and is skipped.
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < huge_kb * 1024)
    GTEST_SKIP() << "stack limit cannot be raised";
  auto p = Start(Conf(ui.port()), {}, huge_kb);
  int code = p->wait();
  std::string log = Log();
  if (log.find("pthread_create") == std::string::npos)
    GTEST_SKIP() << "this machine maps a 1 TiB thread stack";
  EXPECT_EQ(-1, code);
  EXPECT_NE(std::string::npos, log.find("control thread cannot be started"));
  EXPECT_FALSE(dir.exists("daemon.pid"));
  EXPECT_EQ(-1, ui.accept(0));
}

TEST_F(DaemonTest, UnusableCaFileIsLoggedAtStart) {
  const std::string pem = dir.file("certs.pem");
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-subj /CN=ca -days 2 -keyout " + dir.file("ca.key") + " -out " + pem +
                           " 2>/dev/null";
  const struct {
    const char* what;
    bool logged;
  } cases[] = {{"missing", true}, {"no certificate", true}, {"certificate", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each pass starts without the file; the "missing" case needs no more, and the other two write
    // their own.
    std::remove(pem.c_str());
    dir.write("daemon.log", "");
    if (std::string(c.what) == "no certificate") dir.write("certs.pem", "not a certificate\n");
    if (std::string(c.what) == "certificate") {
      ASSERT_EQ(0, std::system(make.c_str()));
    }
    auto p = Start(Conf(ui.port()));
    int port = PortReport();
    ASSERT_GT(port, ui.port());
    Stop(port, *p);
    // Compared as a bool, so the case with a real certificate requires the line to be absent.
    const bool found = Log().find("CA file [T:\\certs.pem] cannot be used") != std::string::npos;
    EXPECT_EQ(c.logged, found) << Log();
  }
}

}  // namespace
