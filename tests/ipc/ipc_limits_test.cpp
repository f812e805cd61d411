// What a listener does with callers that do not play by the rules: late, oversized or
// flooding requests are refused before the token is looked at; failed accepts pause and
// log sparingly; descriptors above 1024 are watched like any other.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../protocol/test_support.h"
#include "channel.h"
#include "ipc.h"
#include "loopback.h"
#include "pobject.h"
#include "stream.h"

namespace {

const char kToken[] = "00112233445566778899aabbccddeeff";

// The stream's trace of every value would rotate the log away: warnings and errors only.
class IpcLimits : public testsupport::TempDrive {
 protected:
  void SetUp() override {
    testsupport::TempDrive::SetUp();
    Logger::Destroy();
    testsupport::WriteHostFile(host + "/levels.conf", "stream=4\nipc=7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring(log_path.c_str()),
                                 ustring((host + "/levels.conf").c_str()), 50),
              0);
  }
};

using testsupport::ClosedByPeer;
using testsupport::ConnectLoopback;
using testsupport::Count;

// Writes what it can; the listener may close the connection before all of it is taken.
void WriteSome(int s, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string Str(const std::string& s) {
  std::string out(1, static_cast<char>(0x10));
  out += static_cast<char>(s.size() >> 8);
  out += static_cast<char>(s.size() & 0xFF);
  return out + s;
}

// A request map whose only member is "action", followed by `rest` members (already encoded).
std::string RequestWith(const std::string& rest, bool with_token) {
  std::string m(1, static_cast<char>(0x42));
  m += Str("action") + Str("get_status");
  m += rest;
  if (with_token) m += Str("ipc_token") + Str(kToken);
  return m + static_cast<char>(0x40);
}

std::string NullArray(size_t n) {
  std::string a(1, static_cast<char>(0x41));
  for (size_t i = 0; i < n; ++i) a += std::string("\x00\x00", 2);
  return a + static_cast<char>(0x40);
}

struct RefusalCase {
  const char* name;
  std::string bytes;  // sent, then the caller waits with the connection open
  const char* log_line;
};

// What both ways of reading a request refuse, with their deadline set to 300 ms.
std::vector<RefusalCase> BeyondTheLimits() {
  std::string big;
  for (int i = 0; i < 20; ++i) big += Str("k" + std::to_string(i)) + Str(std::string(65000, 'v'));
  return {
      {"stalled half-way", RequestWith("", true).substr(0, 12), "not complete within 300 ms"},
      {"nothing sent", "", "not complete within 300 ms"},
      {"more than 1 MiB", RequestWith(big, true), "more than 1048576 bytes"},
      {"more than 65 536 values", RequestWith(Str("list") + NullArray(70000), true),
       "more than 65536 values"},
      {"a binary value", RequestWith(Str("file") + std::string("\x30\0\0\0\0\x10\0\0\0", 9), true),
       "more than 0 binary values"},
  };
}

// The token set, a deadline of 300 ms, listening on a port of the system's choice: the port.
int ListenWithShortDeadline(IPCListener& l) {
  l.setToken(kToken);
  l.setRequestDeadlineMs(300);
  return l.prepare(0);
}

TEST_F(IpcLimits, RequestsBeyondTheLimitsAreRefusedBeforeTheToken) {
  for (const RefusalCase& c : BeyondTheLimits()) {
    SCOPED_TRACE(c.name);
    IPCListener l;
    const int port = ListenWithShortDeadline(l);
    ASSERT_GT(port, 0);
    int caller = ConnectLoopback(port);
    ASSERT_GE(caller, 0);
    std::thread writer([&] { WriteSome(caller, c.bytes); });
    timeval wait{10, 0};
    l.setTimeout(wait);
    ASSERT_TRUE(l.isReady());
    int sock = l.accept();
    ASSERT_GE(sock, 0);
    const size_t mark = Log().size();
    Channel ch(81920);
    PObject got;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(l.receive(sock, ch, got), -1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));  // the per-read time-out is 60 s
    EXPECT_TRUE(got.isNull());
    EXPECT_TRUE(ch.IsClosed());
    writer.join();
    EXPECT_TRUE(ClosedByPeer(caller, 5000));
    ::close(caller);
    const std::string log = Log().substr(mark);
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    EXPECT_EQ(log.find("ipc_token"), std::string::npos) << "refused before the token check";
  }
}

TEST_F(IpcLimits, RequestWithinTheLimitsIsServed) {
  IPCListener l;
  l.setToken(kToken);
  int port = l.prepare(0);
  ASSERT_GT(port, 0);
  // 65 000 values and nearly 1 MiB: still one request.
  std::string fill;
  for (int i = 0; i < 13; ++i) fill += Str("k" + std::to_string(i)) + Str(std::string(65000, 'v'));
  std::string bytes = RequestWith(fill + Str("list") + NullArray(64000), true);
  ASSERT_LT(bytes.size(), IPCListener::kMaxRequestBytes);
  int caller = ConnectLoopback(port);
  ASSERT_GE(caller, 0);
  std::thread writer([&] { WriteSome(caller, bytes); });
  timeval wait{10, 0};
  l.setTimeout(wait);
  ASSERT_TRUE(l.isReady());
  Channel ch(81920);
  PObject got;
  EXPECT_EQ(l.receive(l.accept(), ch, got), 0);
  writer.join();
  ::close(caller);
  EXPECT_EQ(got["action"].asString(), ustring("get_status"));
  EXPECT_EQ(got["list"].asArray().size(), 64000u);
  EXPECT_FALSE(got.hasMember("ipc_token"));
}

// A fake clock that the waits move on.
struct FakeTime {
  int64_t now = 0;
  std::vector<int> waits;
  AcceptBackoff Backoff() {
    return AcceptBackoff([this] { return now; },
                         [this](int ms) {
                           waits.push_back(ms);
                           now += ms;
                         });
  }
};

TEST_F(IpcLimits, AcceptBackoffDoublesToTwoSecondsAndLogsOnceASecond) {
  FakeTime t;
  AcceptBackoff b = t.Backoff();
  const size_t mark = Log().size();
  for (int i = 0; i < 9; ++i) b.failed(10024);
  EXPECT_EQ(t.waits, (std::vector<int>{100, 200, 400, 800, 1600, 2000, 2000, 2000, 2000}));
  // Failures at 0, 100, 300, 700, 1500, 3100, 5100, 7100, 9100 ms: a line at 0, 1500,
  // 3100, 5100, 7100 and 9100.
  std::string log = Log().substr(mark);
  EXPECT_EQ(Count(log, "accept: Error Code: 10024"), 6u) << log;
  EXPECT_NE(log.find("4 failures since the last line"), std::string::npos) << log;
  b.succeeded();
  EXPECT_EQ(b.nextDelayMs(), AcceptBackoff::kFirstMs);

  // A burst of failures within one second: one line.
  FakeTime burst;
  AcceptBackoff quick([&] { return burst.now; }, [&](int ms) { burst.waits.push_back(ms); });
  const size_t mark2 = Log().size();
  for (int i = 0; i < 50; ++i) {
    quick.failed(10024);
    quick.succeeded();
  }
  EXPECT_EQ(Count(Log().substr(mark2), "accept: Error Code"), 1u);
  EXPECT_EQ(burst.waits, std::vector<int>(50, 100));
}

// The highest descriptor number in use, plus one.
int DescriptorsInUse() {
  int top = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (fd != dirfd(d) && fd >= top) top = fd + 1;
  }
  closedir(d);
  return top;
}

TEST_F(IpcLimits, FailedAcceptPausesAndTheListenerRecovers) {
  FakeTime t;
  IPCListener l;
  l.setAcceptBackoff(t.Backoff());
  int port = l.prepare(0);
  ASSERT_GT(port, 0);
  int caller = ConnectLoopback(port);
  ASSERT_GE(caller, 0);
  // Read before the limit: reading the log needs a descriptor too.
  const size_t mark = Log().size();
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit none = old;
  // The lowest free number: the next descriptor would need it.
  int lowest = open("/dev/null", O_RDONLY);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  none.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  EXPECT_EQ(l.accept(), -1);
  EXPECT_EQ(l.accept(), -1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(t.waits, (std::vector<int>{100, 200}));
  EXPECT_EQ(Count(Log().substr(mark), "accept: Error Code: 10024"), 1u) << Log().substr(mark);
  int s = l.accept();
  EXPECT_GE(s, 0);
  IPCListener::CloseSocket(s);
  ::close(caller);
}

TEST_F(IpcLimits, ListenerAboveDescriptor1100SeesItsCallers) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 1300) GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
  rl.rlim_cur = 1300;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  std::vector<int> held;
  while (DescriptorsInUse() <= 1100) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  IPCListener l;
  int port = l.prepare(0);
  ASSERT_GT(port, 0);
  ASSERT_GE(DescriptorsInUse(), 1100);
  timeval none{0, 0};
  l.setTimeout(none);
  EXPECT_FALSE(l.isReady());
  int caller = ConnectLoopback(port);
  ASSERT_GE(caller, 0);
  timeval wait{10, 0};
  l.setTimeout(wait);
  EXPECT_TRUE(l.isReady());
  int s = l.accept();
  EXPECT_GT(s, 1100);
  IPCListener::CloseSocket(s);
  ::close(caller);
  for (int fd : held) ::close(fd);
}

// nextRequest() on a thread of its own, as a program's accept loop: what came out, in order,
// each answered with an acknowledgement.
class Server {
 public:
  explicit Server(IPCListener& l) : listener(l) {
    timeval slice{0, 100000};
    listener.setTimeout(slice);
    thread = std::thread([this] { Run(); });
  }
  ~Server() {
    stop = true;
    thread.join();
  }
  std::vector<std::string> Actions() {
    std::lock_guard<std::mutex> g(lock);
    return actions;
  }
  bool WaitFor(size_t n, int timeout_ms) {
    const int64_t end = testsupport::NowMs() + timeout_ms;
    while (testsupport::NowMs() < end) {
      if (Actions().size() >= n) return true;
      poll(nullptr, 0, 5);
    }
    return false;
  }
  size_t MostPending() const { return most_pending.load(); }

 private:
  void Run() {
    while (!stop) {
      Channel ch(81920);
      PObject request;
      int r = listener.nextRequest(ch, request);
      most_pending = std::max(most_pending.load(), listener.pendingCount());
      if (r != 0) continue;
      {
        std::lock_guard<std::mutex> g(lock);
        const PObject& asked = request;
        actions.push_back(asked["action"].asString().c_str_utf8());
      }
      PObject reply;
      reply["ack"] = "ok";
      PStream stream;
      stream.Send(ch, reply);
    }
  }
  IPCListener& listener;
  std::atomic<bool> stop{false};
  std::atomic<size_t> most_pending{0};
  std::mutex lock;
  std::vector<std::string> actions;
  std::thread thread;
};

// One request with the token through the sender, as the programs send them: its reply.
bool Ask(int port, const char* action) {
  IPCSender sender;
  sender.setToken(kToken);
  if (sender.connect(port) != 0) return false;
  PObject request, reply;
  request["action"] = action;
  if (sender.send(request, true, reply) != 0) return false;
  const PObject& got = reply;
  return got["ack"].asString() == ustring("ok");
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the folder's own
}

TEST_F(IpcLimits, SilentAndHalfSentCallersDelayNoOtherRequest) {
  IPCListener l;
  const int port = ListenWithShortDeadline(l);
  ASSERT_GT(port, 0);
  const size_t mark = Log().size();
  Server server(l);
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(ConnectLoopback(port));
  for (int i = 0; i < 2; ++i) {
    held.push_back(ConnectLoopback(port));
    WriteSome(held.back(), RequestWith("", true).substr(0, 12));
  }
  for (int s : held) ASSERT_GE(s, 0);
  const int64_t start = testsupport::NowMs();
  EXPECT_TRUE(Ask(port, "get_status"));
  EXPECT_LT(testsupport::NowMs() - start, 1000);
  // Each one still gets its own deadline.
  for (int s : held) {
    EXPECT_TRUE(ClosedByPeer(s, 5000));
    ::close(s);
  }
  EXPECT_EQ(server.Actions(), std::vector<std::string>{"get_status"});
  // The lines may reach the file a little after the connections closed.
  const int64_t end = testsupport::NowMs() + 5000;
  while (Count(Log().substr(mark), "not complete within 300 ms") < 10 && testsupport::NowMs() < end)
    poll(nullptr, 0, 10);
  EXPECT_EQ(Count(Log().substr(mark), "not complete within 300 ms"), 10u);
}

// Reads on several threads share the deadlines' one timer: a short deadline that fires cuts
// its own connection only, and a long one lets its caller finish as late as it likes within it.
TEST_F(IpcLimits, DeadlinesOfReadsAtOnceEachEndTheirOwnConnection) {
  IPCListener fast, slow;
  fast.setToken(kToken);
  fast.setRequestDeadlineMs(200);
  slow.setToken(kToken);
  slow.setRequestDeadlineMs(60000);
  const int fast_port = fast.prepare(0), slow_port = slow.prepare(0);
  ASSERT_GT(fast_port, 0);
  ASSERT_GT(slow_port, 0);
  const std::string whole = RequestWith("", true);
  const int stalled = ConnectLoopback(fast_port), late = ConnectLoopback(slow_port);
  ASSERT_GE(stalled, 0);
  ASSERT_GE(late, 0);
  WriteSome(stalled, whole.substr(0, 12));
  WriteSome(late, whole.substr(0, 12));
  timeval wait{10, 0};
  fast.setTimeout(wait);
  slow.setTimeout(wait);
  ASSERT_TRUE(fast.isReady());
  ASSERT_TRUE(slow.isReady());
  std::atomic<int> slow_result(1);
  PObject slow_got;
  Channel slow_ch(81920);
  std::thread slow_reader([&] { slow_result = slow.receive(slow.accept(), slow_ch, slow_got); });
  Channel fast_ch(81920);
  PObject fast_got;
  EXPECT_EQ(fast.receive(fast.accept(), fast_ch, fast_got), -1);
  EXPECT_TRUE(ClosedByPeer(stalled, 5000));
  // The slow read goes on after the fast one's deadline fired; its caller sends the rest now.
  EXPECT_EQ(slow_result.load(), 1);
  WriteSome(late, whole.substr(12));
  slow_reader.join();
  EXPECT_EQ(slow_result.load(), 0);
  EXPECT_EQ(slow_got["action"].asString(), ustring("get_status"));
  ::close(stalled);
  ::close(late);
}

TEST_F(IpcLimits, RequestsComeOutInTheOrderTheyArrivedWhole) {
  IPCListener l;
  l.setToken(kToken);
  int port = l.prepare(0);
  ASSERT_GT(port, 0);
  Server server(l);
  // A request's first half, a whole one, then the rest of the first: both intact, the whole
  // one first.
  const std::string first = RequestWith(Str("note") + Str(std::string(3000, 'n')), true);
  const std::string second = RequestWith("", true);
  int a = ConnectLoopback(port);
  ASSERT_GE(a, 0);
  WriteSome(a, first.substr(0, 1500));
  int b = ConnectLoopback(port);
  ASSERT_GE(b, 0);
  WriteSome(b, second);
  ASSERT_TRUE(server.WaitFor(1, 5000));
  // Byte by byte, so the value is taken up at every point of its encoding.
  for (size_t i = 1500; i < first.size(); ++i) WriteSome(a, first.substr(i, 1));
  ASSERT_TRUE(server.WaitFor(2, 5000));
  EXPECT_EQ(server.Actions(), (std::vector<std::string>{"get_status", "get_status"}));
  ::close(a);
  ::close(b);
}

TEST_F(IpcLimits, ReadingAllCallersAtOnceRefusesTheSameAndServesTheNext) {
  std::vector<RefusalCase> cases = BeyondTheLimits();
  cases.push_back({"a map key that is no string", std::string("\x42\x01\x01\x07\x40", 5),
                   "message refused: a map key with tag 1"});
  cases.push_back({"an unknown tag", std::string("\x42", 1) + Str("a") + "\x77", "an unknown tag 119"});
  cases.push_back({"a value wider than 8 bytes", std::string("\x01\x09", 2), "an integer 9 bytes wide"});
  std::string deep(70, static_cast<char>(0x41));
  cases.push_back({"nested too deep", deep, "values nesting deeper than 64"});
  cases.push_back({"a whole request without the token", RequestWith("", false),
                   "message without the right ipc_token refused"});
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    IPCListener l;
    const int port = ListenWithShortDeadline(l);
    ASSERT_GT(port, 0);
    const size_t mark = Log().size();
    Server server(l);
    int caller = ConnectLoopback(port);
    ASSERT_GE(caller, 0);
    std::thread writer([&] { WriteSome(caller, c.bytes); });
    EXPECT_TRUE(ClosedByPeer(caller, 5000));
    writer.join();
    ::close(caller);
    EXPECT_TRUE(Ask(port, "next"));
    EXPECT_EQ(server.Actions(), std::vector<std::string>{"next"});
    const std::string log = Log().substr(mark);
    EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    EXPECT_EQ(log.find(kToken), std::string::npos);
  }
}

TEST_F(IpcLimits, AThousandSilentCallersHoldNoMoreThanTheCap) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_max < 1400) GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
  const rlimit old = rl;
  rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  IPCListener l;
  l.setToken(kToken);
  // A kernel queue that takes the burst: with 8 places most connects would wait for the
  // second SYN, a second each.
  int listening = testsupport::BindLoopback(0);
  ASSERT_GE(listening, 0);
  ASSERT_EQ(::listen(listening, 1024), 0);
  const int port = testsupport::PortOf(listening);
  l.adopt(listening);
  const size_t before = OpenDescriptors();
  const size_t mark = Log().size();
  {
    Server server(l);
    std::vector<int> callers;
    for (int i = 0; i < 1000; ++i) {
      int s = ConnectLoopback(port);
      ASSERT_GE(s, 0) << i;
      callers.push_back(s);
    }
    // The oldest make room for the newest; what the listener holds stays at the cap.
    EXPECT_TRUE(ClosedByPeer(callers.front(), 5000));
    EXPECT_LE(OpenDescriptors(), before + callers.size() + IPCListener::kMaxPendingConnections + 4);
    const int64_t start = testsupport::NowMs();
    EXPECT_TRUE(Ask(port, "get_status"));
    EXPECT_LT(testsupport::NowMs() - start, 1000);
    EXPECT_LE(server.MostPending(), IPCListener::kMaxPendingConnections);
    for (int s : callers) ::close(s);
  }
  const std::string log = Log().substr(mark);
  EXPECT_GE(Count(log, "64 connections without a whole request"), 1u) << log;
  EXPECT_LE(Count(log, "64 connections without a whole request"), 10u);
  l.close();
  setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
