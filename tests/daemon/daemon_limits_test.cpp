// dravik.exe against callers that do not play by the rules: a stalled caller, a huge
// request under a 2 GiB address space, a descriptor table that is full, and start-up
// without the legacy provider. The faults are the daemon's, so the real program runs.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "fake_ui.h"
#include "loopback.h"

namespace {

using fake_ui::Value;

const char kToken[] = "5e1f0c3a9b7d2e4f6a8c0b1d3e5f7a9c";
const char kNoticeToken[] = "c9a7f5e3d1b0c8a6f4e2d9b7a3c0f1e5";

using testsupport::ClosedByPeer;
using testsupport::ConnectLoopback;
using testsupport::Count;
using testsupport::NowMs;

class DaemonLimits : public ::testing::Test {
 protected:
  std::string Conf() {
    return fake_ui::ClientConf(ui.port()) +
           "ipc_token=" + kToken + "\n" + "notice_token=" + kNoticeToken + "\n";
  }

  // `wrapper` runs the daemon under another program (prlimit); `env` adds variables.
  std::unique_ptr<fake_ui::Process> Start(std::vector<std::string> wrapper = {},
                                         std::map<std::string, std::string> env = {}) {
    dir.write("client.conf", Conf());
    dir.write("levels", "client_debug=7\nipc=7\n");
    env["HOME"] = dir.host();
    env["WIN32_DRIVE_T"] = dir.host();
    std::vector<std::string> args = {dir.win("client.conf"), std::to_string(ui.port())};
    if (wrapper.empty()) return std::make_unique<fake_ui::Process>(DRAVIK_EXE, args, env);
    std::string program = wrapper[0];
    std::vector<std::string> all(wrapper.begin() + 1, wrapper.end());
    all.push_back(DRAVIK_EXE);
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<fake_ui::Process>(program, all, env);
  }

  int PortReport() {
    Value report;
    if (!ui.receive(report)) return -1;
    return static_cast<int>(report.at("daemon_port").i);
  }

  Value Request(const char* action) {
    Value v = Value::Map();
    v["action"] = action;
    v["ipc_token"] = kToken;
    return v;
  }

  // A request with the token answered with a map.
  bool Answered(int port, int timeout_ms = fake_ui::kWaitMs) {
    std::string raw;
    if (!fake_ui::Exchange(port, Request("get_status"), raw, timeout_ms)) return false;
    Value reply;
    size_t pos = 0;
    return fake_ui::Decode(raw, pos, reply) && reply.kind == Value::MAP;
  }

  void Stop(int port, fake_ui::Process& p) {
    std::string raw;
    ASSERT_TRUE(fake_ui::Exchange(port, Request("stop"), raw));
    EXPECT_EQ(0, p.wait());
    EXPECT_FALSE(dir.exists("daemon.pid"));
  }

  std::string Log() { return dir.read("daemon.log"); }

  // Polls the log until `what` appears `n` times; false after the time limit.
  bool LogShows(const std::string& what, size_t n, int timeout_ms = fake_ui::kWaitMs) {
    int64_t end = NowMs() + timeout_ms;
    while (NowMs() < end) {
      if (Count(Log(), what) >= n) return true;
      pollfd none{-1, 0, 0};
      poll(&none, 0, 20);
    }
    return false;
  }

  fake_ui::TempDir dir{'T'};
  fake_ui::Listener ui;
};

TEST_F(DaemonLimits, SilentAndStalledCallersWithoutTheTokenHoldNobody) {
  auto p = Start();
  int port = PortReport();
  ASSERT_GT(port, 0);
  // Eight callers that send nothing and one with a map begun and never finished, all
  // without the token; their connections stay open.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(ConnectLoopback(port));
  held.push_back(ConnectLoopback(port));
  for (int s : held) ASSERT_GE(s, 0);
  std::string part = fake_ui::Encode(Request("get_status")).substr(0, 5);
  ASSERT_TRUE(fake_ui::WriteAll(held.back(), part));
  // Sent right behind them: answered at once, not after their deadlines.
  EXPECT_TRUE(Answered(port, 1000));
  for (int s : held) {
    EXPECT_TRUE(ClosedByPeer(s, 8000));
    ::close(s);
  }
  EXPECT_TRUE(LogShows("request not complete within 5000 ms", held.size()));
  Stop(port, *p);
}

// SIGTERM (a logout, a service manager, the tray's own end) ends the daemon as "stop" does:
// its control thread stopped, the pid file removed, exit code 0.
TEST_F(DaemonLimits, SigtermEndsTheDaemonCleanly) {
  auto p = Start();
  int port = PortReport();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(Answered(port));
  ASSERT_TRUE(dir.exists("daemon.pid"));
  ASSERT_EQ(0, kill(p->pid(), SIGTERM));
  EXPECT_EQ(0, p->wait());
  EXPECT_FALSE(dir.exists("daemon.pid"));
  EXPECT_NE(std::string::npos, Log().find("stop signal received, stopping"));
}

TEST_F(DaemonLimits, HugeRequestUnderATwoGibAddressSpaceIsRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit a 2 GiB address space";
#endif
  auto p = Start({"/usr/bin/prlimit", "--as=2147483648", "--"});
  int port = PortReport();
  ASSERT_GT(port, 0) << p->err();
  // 256 MB without the token: an array of 128 Mi nulls (which once grew the daemon by
  // 2 GB), and an array of 4 096 strings of 64 KiB. The daemon stops reading at the first
  // bound passed; the rest is not even sent.
  std::string nulls(1 << 20, '\0');
  std::string strings;
  while (strings.size() < (1u << 20)) strings += std::string("\x10\xff\xff", 3) + std::string(65535, 'x');
  struct Case {
    const char* name;
    const std::string& chunk;
    const char* log_line;
  };
  const Case cases[] = {
      {"values", nulls, "message refused: more than 65536 values"},
      {"bytes", strings, "message refused: more than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int big = ConnectLoopback(port);
    ASSERT_GE(big, 0);
    bool all_sent = fake_ui::WriteAll(big, std::string(1, static_cast<char>(0x41)));
    for (size_t sent = 0; all_sent && sent < (256u << 20); sent += c.chunk.size())
      all_sent = fake_ui::WriteAll(big, c.chunk);
    EXPECT_FALSE(all_sent) << "the daemon took the whole request";
    ::close(big);
    EXPECT_TRUE(Answered(port));
    EXPECT_TRUE(p->running());
    EXPECT_NE(std::string::npos, Log().find(c.log_line));
  }
  Stop(port, *p);
}

// The lowest descriptor number the process does not use.
int LowestFreeDescriptor(int pid) {
  std::set<int> used;
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(path.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') used.insert(atoi(e->d_name));
  closedir(d);
  int fd = 0;
  while (used.count(fd)) ++fd;
  return fd;
}

// What the process's descriptors are ("3 -> /tmp/x/daemon.log", ...), and how many are sockets.
std::string Descriptors(int pid, int* sockets) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd", out;
  *sockets = 0;
  DIR* d = opendir(path.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[512];
    ssize_t n = readlink((path + "/" + e->d_name).c_str(), target, sizeof target - 1);
    target[n < 0 ? 0 : n] = '\0';
    if (strncmp(target, "socket:", 7) == 0) ++*sockets;
    out += std::string(e->d_name) + " -> " + target + "\n";
  }
  closedir(d);
  return out;
}

TEST_F(DaemonLimits, AcceptFailuresBackOffAndLogOnceASecond) {
  auto p = Start();
  int port = PortReport();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(Answered(port));
  // The caller sees the end of an answer at the daemon's shutdown(), a moment before its
  // close(): counted as used, that descriptor would free a slot under the limit. Wait until
  // the listener is the only socket left.
  int sockets = 0;
  for (int64_t end = NowMs() + fake_ui::kWaitMs; NowMs() < end;) {
    Descriptors(p->pid(), &sockets);
    if (sockets == 1) break;
    pollfd none{-1, 0, 0};
    poll(&none, 0, 5);
  }
  ASSERT_EQ(1, sockets) << Descriptors(p->pid(), &sockets);
  rlimit old{};
  ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit full = old;
  full.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor(p->pid()));
  ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, &full, nullptr), 0);
  const size_t before = Count(Log(), "accept: Error Code");
  // A caller waits in the backlog while every accept fails for want of a descriptor.
  const int64_t start = NowMs();
  int caller = ConnectLoopback(port);
  ASSERT_GE(caller, 0);
  ASSERT_TRUE(fake_ui::WriteAll(caller, fake_ui::Encode(Request("get_status"))));
  ASSERT_TRUE(LogShows("accept: Error Code: 10024", before + 3))
      << Log() << "\nlimit " << full.rlim_cur << ", descriptors:\n"
      << Descriptors(p->pid(), &sockets);
  const int64_t elapsed = NowMs() - start;
  const size_t lines = Count(Log(), "accept: Error Code") - before;
  EXPECT_LE(lines, static_cast<size_t>(elapsed / 1000 + 1)) << elapsed << " ms";
  EXPECT_NE(std::string::npos, Log().find("failures since the last line"));
  // Descriptors again: the waiting caller is served, and so is the next one.
  ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  std::string raw;
  EXPECT_TRUE(fake_ui::ReadAll(caller, raw));
  EXPECT_FALSE(raw.empty());
  ::close(caller);
  EXPECT_TRUE(Answered(port));
  Stop(port, *p);
}

TEST_F(DaemonLimits, StartLogsWhetherTheLegacyProviderIsLoaded) {
  {
    auto p = Start();
    int port = PortReport();
    ASSERT_GT(port, 0);
    Stop(port, *p);
    EXPECT_NE(std::string::npos, Log().find("OpenSSL legacy provider loaded"));
  }
  std::filesystem::create_directory(dir.file("no-modules"));
  auto p = Start({}, {{"OPENSSL_MODULES", dir.file("no-modules")}});
  int port = PortReport();
  ASSERT_GT(port, 0);
  Stop(port, *p);
  EXPECT_NE(std::string::npos, Log().find("OpenSSL legacy provider not loaded"));
}

}  // namespace
