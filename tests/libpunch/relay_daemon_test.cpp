// The relay daemon against the three simulated outside peers on loopback: the lookup
// service, the echo servers and the NAS's relay end (relay_sim.py over udt_pipe). Hole
// punching is a UDT rendezvous between the daemon's query port and udt_pipe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "logger.h"
#include "loopback.h"
#include "relay-daemon.h"
#include "relay_sims.h"

using namespace LibPunch;
using looptest::Clock;
using looptest::Expired;
using looptest::kCheckConstant;

namespace {

const char kId[] = "relay-id-0001";
const char kEchoBody[] = "{\n\"version\":\"1\",\n\"command\":\"get_echo_list\"\n}\n";

// Real time plus an offset that tests move forward; sleeps pass at once.
class TestClock : public RelayDaemonClock {
 public:
  RelayTime Now() override {
    RelayTime t = SystemRelayDaemonClock()->Now();
    int64_t us = t.sec * 1000000 + t.usec + offset_ms.load() * 1000;
    t.sec = us / 1000000;
    t.usec = us % 1000000;
    return t;
  }
  void SleepMs(int ms) override {
    slept_ms += ms;
    offset_ms += ms;
  }
  void Advance(int ms) { offset_ms += ms; }
  std::atomic<int64_t> offset_ms{0};
  std::atomic<int64_t> slept_ms{0};
};

// Every callback, in order.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RELAYDAEMON_INFO> infos;

  static void Callback(RELAYDAEMON_INFO info, void* user) {
    Calls* c = static_cast<Calls*>(user);
    std::lock_guard<std::mutex> g(c->mu);
    c->infos.push_back(info);
    c->cv.notify_all();
  }
  bool WaitOne(int ms = looptest::kWaitMs) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return !infos.empty(); });
  }
  std::vector<RELAYDAEMON_INFO> All() {
    std::lock_guard<std::mutex> g(mu);
    return infos;
  }
};

// Records the most frames any session had waiting after a pass.
class WatchedDaemon : public UdtRelayDaemon {
 public:
  using UdtRelayDaemon::UdtRelayDaemon;
  std::atomic<int> max_pending{0};

 protected:
  void OnRelayPass() override {
    const UdtRelayClient* relay = RelayClient();
    if (relay == nullptr) return;
    for (const auto& e : relay->GetPeers().GetMap()) {
      int n = relay->GetPendingFrames(e.second->GetSessionId());
      if (n > max_pending) max_pending = n;
    }
  }
};

// A daemon running `Start` on a thread of its own.
struct Runner {
  std::unique_ptr<WatchedDaemon> daemon;
  Calls calls;
  std::thread thread;
  std::atomic<bool> returned{false};
  int result = 0;

  Runner(RELAYDAEMON_CONFIG config, std::shared_ptr<RelayDaemonClock> clock = nullptr)
      : daemon(new WatchedDaemon(config, clock)) {}
  ~Runner() {
    if (thread.joinable()) {
      if (!returned) daemon->Stop();
      thread.join();
    }
  }
  void Run(const std::string& id, const std::string& url, bool builtin_url = false) {
    thread = std::thread([this, id, url, builtin_url] {
      result = builtin_url ? daemon->Start(id, ID_TESSARY, &Calls::Callback, &calls)
                           : daemon->Start(id, ID_TESSARY, url, &Calls::Callback, &calls);
      returned = true;
    });
  }
  bool WaitReturn(int ms = looptest::kWaitMs) {
    auto start = Clock::now();
    while (!returned && !Expired(start, ms)) {
      poll(nullptr, 0, 10);
    }
    if (returned && thread.joinable()) thread.join();
    return returned;
  }
  int port() {
    auto all = calls.All();
    return all.empty() ? -1 : all[0].tcpListenPort;
  }
};

int ConnectLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to;
  Socket::initial_sockaddr(&to, AF_INET, port, "127.0.0.1");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The daemon's end of a local connection `client` made to `port`: the descriptor of this
// process bound to that port whose peer is the client's own address; -1 if none.
int AcceptedEnd(int client, int port) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fd == client) continue;
    sockaddr_in local{}, peer{};
    socklen_t l1 = sizeof local, l2 = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0) continue;
    if (ntohs(local.sin_port) == port && peer.sin_port == mine.sin_port) return fd;
  }
  return -1;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string RecvN(int fd, size_t want) {
  std::string got;
  auto start = Clock::now();
  while (got.size() < want && !Expired(start)) {
    if (!looptest::WaitFd(fd, POLLIN, 200)) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), want - got.size()), MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n > 0) start = Clock::now();  // the bound is on a stall, not on the whole transfer
  }
  return got;
}

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
  return s;
}

// Everything `fd` receives until its far end closes; bounded by `ms`.
std::string RecvToEnd(int fd, int ms) {
  std::string got;
  auto start = Clock::now();
  while (!Expired(start, ms)) {
    if (!looptest::WaitFd(fd, POLLIN, 200)) continue;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
  }
  return got;
}

// The relay end's target: every connection it takes is sent `payload` and closed at once.
class StreamTarget {
 public:
  explicit StreamTarget(std::string payload) : payload_(std::move(payload)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at;
    Socket::initial_sockaddr(&at, AF_INET, 0, "127.0.0.1");
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
        ::listen(listener_, 64) != 0)
      return;
    port_ = looptest::ListenerPort(listener_);
    acceptor_ = std::thread([this] {
      while (!stop_) {
        if (!looptest::WaitFd(listener_, POLLIN, 100)) continue;
        const int c = ::accept(listener_, nullptr, nullptr);
        if (c < 0) continue;
        senders_.emplace_back([this, c] {
          SendAll(c, payload_);
          ::close(c);
        });
      }
    });
  }
  ~StreamTarget() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : senders_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  std::string payload_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> senders_;  // only the acceptor's thread adds to it
};

// Waits until pred() holds, checking every 20 ms; bounded.
bool Eventually(const std::function<bool()>& pred, int ms = looptest::kWaitMs) {
  auto start = Clock::now();
  while (!pred()) {
    if (Expired(start, ms)) return false;
    poll(nullptr, 0, 20);
  }
  return true;
}

std::vector<int> Sessions(const std::vector<Json::Value>& events) {
  std::vector<int> out;
  for (const Json::Value& e : events) out.push_back(e["session"].asInt());
  return out;
}

class RelayDaemonTest : public looptest::LoopbackTest {
 protected:
  void SetUp() override {
    looptest::LoopbackTest::SetUp();
    char tmpl[] = "/tmp/relaydaemon_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string levels = dir_ + "/levels.conf";
    FILE* f = fopen(levels.c_str(), "w");
    fputs("punchd=7\n", f);
    fclose(f);
    Logger::Initialize(Logger::FILE_LOGGER, ustring((dir_ + "/punchd.log").c_str()),
                       ustring(levels.c_str()), 5);
    ClearRelayLookupHost();
  }
  void TearDown() override {
    Logger::Destroy();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
    looptest::LoopbackTest::TearDown();
  }

  std::string Log() {
    std::string out;
    FILE* f = fopen((dir_ + "/punchd.log").c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }

  // The three peers, wired for kId: the echo server answers with the relay end's address
  // and tells it the query's source.
  void StartPeers(const std::string& id = kId, int echo_servers = 1, int target_port = 0) {
    ASSERT_TRUE(relay_.Start(kCheckConstant, id, target_port)) << relay_.error();
    ASSERT_TRUE(echo_.Start(echo_servers)) << echo_.error();
    ASSERT_TRUE(echo_.Nas(id, "127.0.0.1", relay_.udt_port(), relay_.notify_port()));
    ASSERT_TRUE(lookup_.Start(echo_.Sites(), echo_.port())) << lookup_.error();
  }

  static RELAYDAEMON_CONFIG Config(int prestart_ms, int idle = -1) {
    RELAYDAEMON_CONFIG c;
    c.prestartMsTimeout = prestart_ms;
    c.idleTimeout = idle;
    return c;
  }

  // A running tunnel: the callback came with success.
  void Punch(Runner& r, const std::string& id = kId) {
    r.Run(id, lookup_.Url());
    ASSERT_TRUE(r.calls.WaitOne());
    ASSERT_EQ(ERR_SUCCESS, r.calls.All()[0].errCode);
    ASSERT_TRUE(relay_.WaitTunnel());
  }

  // Bytes through the tunnel to the relay end's echo target and back.
  void RoundTrip(int fd, size_t n, int seed) {
    std::string data = Pattern(n, seed);
    ASSERT_TRUE(SendAll(fd, data));
    ASSERT_EQ(data, RecvN(fd, n));
  }

  std::string dir_;
  LookupSim lookup_;
  EchoSim echo_;
  RelaySim relay_;
};

// ------------------------------------------------------------------ start-up

TEST_F(RelayDaemonTest, PunchesAHoleReportsOnceAndRelaysToTheTarget) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  auto calls = r.calls.All();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(RD_HP_SUCCESS, calls[0].status);
  EXPECT_GT(calls[0].tcpListenPort, 0);
  auto queries = echo_.Queries(1);
  ASSERT_EQ(1u, queries.size());
  EXPECT_TRUE(queries[0]["ok"].asBool());
  EXPECT_EQ(1, queries[0]["code"].asInt());
  EXPECT_EQ(1, queries[0]["option"].asInt());
  EXPECT_EQ(kId, queries[0]["id"].asString());
  // The tunnel's UDT socket uses the query's very port.
  EXPECT_EQ(queries[0]["src_port"].asInt(), calls[0].udtListenPort);
  EXPECT_EQ(RD_HP_SUCCESS, r.daemon->GetRelayInfo().status);

  int fd = ConnectLocal(calls[0].tcpListenPort);
  ASSERT_GE(fd, 0);
  RoundTrip(fd, 100000, 1);
  ::close(fd);

  auto requests = lookup_.Requests(1);
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0]["method"].asString());
  EXPECT_EQ("/Serv.php", requests[0]["path"].asString());
  EXPECT_EQ(kEchoBody, requests[0]["body"].asString());

  EXPECT_EQ(0, r.daemon->Stop());
  ASSERT_TRUE(r.WaitReturn());
  EXPECT_EQ(0, r.result);
  EXPECT_EQ(1u, r.calls.All().size());
}

TEST_F(RelayDaemonTest, BuiltInUrlComesFromTheLookupHostSetting) {
  StartPeers();
  SetRelayLookupHost(lookup_.Host());
  EXPECT_EQ(lookup_.Url(), RelayLookupUrl());
  Runner r(Config(8000));
  r.Run(kId, "", true);
  ASSERT_TRUE(r.calls.WaitOne());
  EXPECT_EQ(ERR_SUCCESS, r.calls.All()[0].errCode);
  EXPECT_EQ(1u, lookup_.Requests(1).size());
}

// How one pre-start case sets up its peers, and what it ends with.
struct PreStartCase {
  const char* name;
  RELAYDAEMON_CODE code;
  std::function<void(LookupSim&, EchoSim&)> script;
  int queries;  // datagrams the echo server must have seen; -1: not checked
};

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::istringstream in(text);
  Json::parseFromStream(b, in, &v, &errs);
  return v;
}

void ReplyWith(LookupSim& l, const EchoSim& e, const std::string& json_template) {
  std::string text = json_template;
  size_t at = text.find("PORT");
  if (at != std::string::npos) text.replace(at, 4, std::to_string(e.port()));
  ASSERT_TRUE(l.ReplyJson("get_echo_list", Parse(text)));
}

void PrintTo(const PreStartCase& c, std::ostream* os) { *os << c.name; }

class PreStartTable : public RelayDaemonTest,
                      public ::testing::WithParamInterface<PreStartCase> {};

TEST_P(PreStartTable, EndsWithItsCodeAndOneCallback) {
  const PreStartCase& c = GetParam();
  StartPeers();
  c.script(lookup_, echo_);
  Runner r(Config(2500));
  r.Run(kId, lookup_.Url());
  ASSERT_TRUE(r.WaitReturn(20000));
  auto calls = r.calls.All();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(c.code, calls[0].errCode);
  EXPECT_EQ(RD_HP_FAILED, calls[0].status);
  EXPECT_EQ(-1, r.result);
  RELAYDAEMON_INFO after = r.daemon->GetRelayInfo();
  EXPECT_EQ(RD_HP_FAILED, after.status);
  EXPECT_EQ(c.code, after.errCode);
  EXPECT_EQ(-1, after.tcpListenPort);
  if (c.queries >= 0) {
    EXPECT_EQ(static_cast<size_t>(c.queries), echo_.Queries(c.queries, 2000).size());
  }
}

const PreStartCase kPreStartCases[] = {
    {"LookupSilent", ERR_GETPUNCHLIST_FAILED,
     [](LookupSim& l, EchoSim&) { ASSERT_TRUE(l.Silent("get_echo_list")); }, 0},
    {"LookupReplyOverOneMiB", ERR_GETPUNCHLIST_FAILED,
     [](LookupSim& l, EchoSim&) { ASSERT_TRUE(l.ReplySize("get_echo_list", 2 << 20)); }, 0},
    {"LookupClosesWithoutReply", ERR_GETPUNCHLIST_FAILED,
     [](LookupSim& l, EchoSim&) { ASSERT_TRUE(l.CloseWithoutReply("get_echo_list")); }, 0},
    {"ReplyNotJson", ERR_GETPUNCHLIST_RESPONSE,
     [](LookupSim& l, EchoSim&) { ASSERT_TRUE(l.ReplyText("get_echo_list", "<html>busy")); }, 0},
    {"NoErrno", ERR_GETPUNCHLIST_RESPONSE,
     [](LookupSim& l, EchoSim& e) { ReplyWith(l, e, R"({"sites":["127.0.0.1"],"port":PORT})"); },
     0},
    {"StringErrno", ERR_GETPUNCHLIST_RESPONSE,
     [](LookupSim& l, EchoSim& e) {
       ReplyWith(l, e, R"({"errno":"0","sites":["127.0.0.1"],"port":PORT})");
     },
     0},
    {"ErrnoOne", ERR_GETPUNCHLIST_RESPONSE,
     [](LookupSim& l, EchoSim& e) {
       ReplyWith(l, e, R"({"errno":1,"sites":["127.0.0.1"],"port":PORT})");
     },
     0},
    {"SitesNotArray", ERR_GETPUNCHLIST_RESPONSE,
     [](LookupSim& l, EchoSim& e) {
       ReplyWith(l, e, R"({"errno":0,"sites":"127.0.0.1","port":PORT})");
     },
     0},
    {"NoPort", ERR_GETPUNCHLIST_RESPONSE,
     [](LookupSim& l, EchoSim& e) { ReplyWith(l, e, R"({"errno":0,"sites":["127.0.0.1"]})"); },
     0},
    {"PortOutOfRange", ERR_GETPUNCHLIST_RESPONSE,
     [](LookupSim& l, EchoSim& e) {
       ReplyWith(l, e, R"({"errno":0,"sites":["127.0.0.1"],"port":70000})");
     },
     0},
    {"NoSitesNothingSent", ERR_GETPUNCH_TIMEOUT,
     [](LookupSim& l, EchoSim& e) { ReplyWith(l, e, R"({"errno":0,"sites":[],"port":PORT})"); },
     0},
    {"NameSiteSkipped", ERR_GETPUNCH_TIMEOUT,
     [](LookupSim& l, EchoSim& e) {
       ReplyWith(l, e, R"({"errno":0,"sites":["nas.example","255.255.255.255x"],"port":PORT})");
     },
     0},
    {"AnswerOf147Bytes", ERR_GETPUNCH_TIMEOUT,
     [](LookupSim&, EchoSim& e) { ASSERT_TRUE(e.Mode("short")); }, 1},
    {"BadChecksum", ERR_GETPUNCH_RESPONSE,
     [](LookupSim&, EchoSim& e) { ASSERT_TRUE(e.Mode("bad_checksum")); }, 1},
    {"OtherCode", ERR_GETPUNCH_RESPONSE,
     [](LookupSim&, EchoSim& e) { ASSERT_TRUE(e.Mode("other_code")); }, 1},
    {"NoAnswer", ERR_GETPUNCH_TIMEOUT,
     [](LookupSim&, EchoSim& e) { ASSERT_TRUE(e.Mode("silent")); }, 1},
    {"RelayEndNeverConnects", ERR_HOLE_PUNCH_FAILED,
     [](LookupSim&, EchoSim& e) {
       // The relay end is never told where the query came from.
       ASSERT_TRUE(e.Nas(kId, "127.0.0.1", 9, 0));
     },
     1},
};

INSTANTIATE_TEST_SUITE_P(Cases, PreStartTable, ::testing::ValuesIn(kPreStartCases),
                         [](const ::testing::TestParamInfo<PreStartCase>& i) {
                           return std::string(i.param.name);
                         });

// Cases that punch through although the reply or the answers are odd.
TEST_F(RelayDaemonTest, NonStringSitesAreSkippedAndTheStringOneUsed) {
  StartPeers();
  ReplyWith(lookup_, echo_, R"({"errno":0,"sites":[5,"127.0.0.1"],"port":PORT})");
  Runner r(Config(8000));
  Punch(r);
}

TEST_F(RelayDaemonTest, SiteThatIsNoAddressIsSkippedWithALogLine) {
  StartPeers();
  ReplyWith(lookup_, echo_, R"({"errno":0,"sites":["nas.example","127.0.0.1"],"port":PORT})");
  Runner r(Config(8000));
  Punch(r);
  EXPECT_EQ(1u, echo_.Queries(1).size());
  EXPECT_NE(std::string::npos, Log().find("not an IPv4 address"));
}

TEST_F(RelayDaemonTest, DecoyFromAForeignPortIsIgnored) {
  StartPeers();
  ASSERT_TRUE(echo_.Mode("decoy"));
  Runner r(Config(8000));
  Punch(r);
  int fd = ConnectLocal(r.port());
  RoundTrip(fd, 5000, 2);
  ::close(fd);
}

TEST_F(RelayDaemonTest, EveryEchoServerIsAskedAndTheFirstAnswerCounts) {
  StartPeers(kId, 2);
  ASSERT_TRUE(echo_.Mode("silent", 0));
  Runner r(Config(8000));
  Punch(r);
  auto queries = echo_.Queries(2);
  ASSERT_EQ(2u, queries.size());
  EXPECT_EQ(queries[0]["src_port"], queries[1]["src_port"]);
}

// The ID cannot travel in the packet: refused before the UDP socket exists.
TEST_F(RelayDaemonTest, IdOver128BytesFailsBeforeAnythingReachesTheEchoServer) {
  const std::string id(129, 'a');
  StartPeers(id);
  Runner r(Config(2500));
  r.Run(id, lookup_.Url());
  ASSERT_TRUE(r.WaitReturn());
  auto calls = r.calls.All();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(ERR_GETPUNCHLIST_INIT, calls[0].errCode);
  EXPECT_EQ(RD_HP_FAILED, calls[0].status);
  EXPECT_EQ(-1, r.result);
  EXPECT_TRUE(echo_.Queries(0, 300).empty());
}

TEST_F(RelayDaemonTest, MissingSettingsFailTheStartNamingTheSetting) {
  StartPeers();
  {
    Runner r(Config(2500));
    r.Run(kId, "", true);  // no lookup host set
    ASSERT_TRUE(r.WaitReturn());
    ASSERT_EQ(1u, r.calls.All().size());
    EXPECT_EQ(ERR_GETPUNCHLIST_INIT, r.calls.All()[0].errCode);
    EXPECT_EQ(-1, r.result);
    EXPECT_NE(std::string::npos, Log().find("lookup_host"));
  }
  SetRelayLookupHost(lookup_.Host());
  ClearRelayCheckConstant();
  {
    Runner r(Config(2500));
    r.Run(kId, "", true);
    ASSERT_TRUE(r.WaitReturn());
    ASSERT_EQ(1u, r.calls.All().size());
    EXPECT_EQ(ERR_GETPUNCHLIST_INIT, r.calls.All()[0].errCode);
    EXPECT_NE(std::string::npos, Log().find("relay_check_constant"));
  }
  EXPECT_TRUE(lookup_.Requests(0, 200).empty());
  EXPECT_TRUE(echo_.Queries(0, 200).empty());
}

// ------------------------------------------------------------------ stop

TEST_F(RelayDaemonTest, StopBeforeStartTriesTheLatchThenStartEndsAtOnce) {
  auto clock = std::make_shared<TestClock>();
  WatchedDaemon d(Config(2500), clock);
  EXPECT_EQ(-1, d.Stop());
  EXPECT_EQ(3000, clock->slept_ms.load());
  EXPECT_EQ(RD_STOPPING, d.GetRelayInfo().status);
  Calls calls;
  auto start = Clock::now();
  EXPECT_EQ(-1, d.Start(kId, ID_TESSARY, "http://127.0.0.1:9/Serv.php", &Calls::Callback,
                        &calls));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_TRUE(calls.All().empty());
  EXPECT_EQ(RD_STOPPED, d.GetRelayInfo().status);
  EXPECT_FALSE(d.GetRelayInfo().isStopping);
}

TEST_F(RelayDaemonTest, StopDuringASilentLookupEndsStartWithoutCallback) {
  StartPeers();
  ASSERT_TRUE(lookup_.Silent("get_echo_list"));
  Runner r(Config(20000));
  r.Run(kId, lookup_.Url());
  ASSERT_EQ(1u, lookup_.Requests(1).size());
  int stopped = 1;
  std::thread stopper([&] { stopped = r.daemon->Stop(); });
  ASSERT_TRUE(Eventually([&] { return r.daemon->GetRelayInfo().isStopping; }));
  ASSERT_TRUE(lookup_.Release("get_echo_list"));  // the blocking step ends
  stopper.join();
  ASSERT_TRUE(r.WaitReturn());
  EXPECT_EQ(0, stopped);
  EXPECT_EQ(-1, r.result);
  EXPECT_TRUE(r.calls.All().empty());
  EXPECT_EQ(RD_STOPPED, r.daemon->GetRelayInfo().status);
  EXPECT_TRUE(echo_.Queries(0, 200).empty());
}

TEST_F(RelayDaemonTest, StopDuringTheRelaySendsTheCloseFrame) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int fd = ConnectLocal(r.port());
  RoundTrip(fd, 2000, 3);
  auto start = Clock::now();
  EXPECT_EQ(0, r.daemon->Stop());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  ASSERT_TRUE(r.WaitReturn());
  EXPECT_EQ(0, r.result);
  EXPECT_EQ(1u, relay_.Events("close", 1).size());
  EXPECT_TRUE(looptest::PeerClosed(fd));
  ::close(fd);
  RELAYDAEMON_INFO info = r.daemon->GetRelayInfo();
  EXPECT_EQ(RD_STOPPED, info.status);
  EXPECT_EQ(ERR_UNKNOWN, info.errCode);
  // Once `Start` has returned, a stop finds nothing to stop.
  EXPECT_EQ(-1, r.daemon->Stop());
  EXPECT_EQ(RD_STOPPING, r.daemon->GetRelayInfo().status);
}

// ------------------------------------------------------------------ the relay loop

TEST_F(RelayDaemonTest, EachLocalConnectionOpensASessionBeforeItsData) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = ConnectLocal(r.port());
    ASSERT_GE(fds[i], 0);
    ASSERT_EQ(static_cast<size_t>(i + 1), relay_.Events("open", i + 1).size());
  }
  for (int i = 0; i < 3; ++i) RoundTrip(fds[i], 3000 + i, i);
  EXPECT_EQ((std::vector<int>{1, 2, 3}), Sessions(relay_.Events("open", 3)));
  // Each session's first data came after its open frame. The relay writes its "first_data"
  // line before it passes the data on, but the line may be read after the echo is back.
  ASSERT_EQ(3u, relay_.Events("first_data", 3).size());
  std::vector<Json::Value> all = relay_.process().Events();
  for (int s = 1; s <= 3; ++s) {
    int open_at = -1, data_at = -1;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i]["session"].asInt() != s) continue;
      if (all[i]["event"] == "open" && open_at < 0) open_at = static_cast<int>(i);
      if (all[i]["event"] == "first_data" && data_at < 0) data_at = static_cast<int>(i);
    }
    EXPECT_GE(open_at, 0);
    EXPECT_GT(data_at, open_at) << "session " << s;
  }
  for (int fd : fds) ::close(fd);
}

// A relayed request leaves the local leg at once rather than after a delayed ACK.
TEST_F(RelayDaemonTest, TheLocalLegSendsWithoutWaitingForAcks) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int fd = ConnectLocal(r.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(1u, relay_.Events("open", 1).size());
  int accepted = AcceptedEnd(fd, r.port());
  ASSERT_GE(accepted, 0);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(0, getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, &len));
  EXPECT_NE(0, on);
  RoundTrip(fd, 3000, 0);
  ::close(fd);
}

TEST_F(RelayDaemonTest, LocalCloseMakesExactlyOneTeardown) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int a = ConnectLocal(r.port());
  int b = ConnectLocal(r.port());
  RoundTrip(a, 100, 1);
  RoundTrip(b, 100, 2);
  ::close(a);
  ASSERT_EQ(1u, relay_.Events("teardown", 1).size());
  RoundTrip(b, 5000, 3);  // later traffic flushes anything else the close made
  EXPECT_EQ((std::vector<int>{1}), Sessions(relay_.Events("teardown")));
  ::close(b);
}

TEST_F(RelayDaemonTest, CloseFrameFromTheRelayEndEndsTheTunnel) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  const int port = r.port();
  int a = ConnectLocal(port);
  int b = ConnectLocal(port);
  RoundTrip(a, 100, 1);
  RoundTrip(b, 100, 2);
  ASSERT_TRUE(relay_.SendClose());
  ASSERT_TRUE(r.WaitReturn());
  EXPECT_EQ(0, r.result);
  EXPECT_TRUE(looptest::PeerClosed(a));
  EXPECT_TRUE(looptest::PeerClosed(b));
  EXPECT_EQ(-1, ConnectLocal(port));  // the listener is gone
  RELAYDAEMON_INFO info = r.daemon->GetRelayInfo();
  EXPECT_EQ(RD_STOPPED, info.status);
  EXPECT_EQ(ERR_UNKNOWN, info.errCode);
  EXPECT_EQ(1u, r.calls.All().size());
  EXPECT_TRUE(relay_.Events("teardown", 0, 200).empty());  // no teardowns at the end
  ::close(a);
  ::close(b);
}

TEST_F(RelayDaemonTest, DataForAGoneSessionIsDroppedWithoutAnswer) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int a = ConnectLocal(r.port());
  RoundTrip(a, 100, 1);
  ASSERT_TRUE(relay_.SendData(77, "stray"));
  RoundTrip(a, 3000, 2);  // still relaying, and the stray frame came before this
  Json::Value stats = relay_.Stats();
  EXPECT_EQ(0, stats["frames"].get("3", 0).asInt());
  EXPECT_TRUE(relay_.Events("teardown", 0, 200).empty());
  ::close(a);
}

TEST_F(RelayDaemonTest, OpenOrTeardownForALiveSessionClosesItsConnection) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int a = ConnectLocal(r.port());
  int b = ConnectLocal(r.port());
  int c = ConnectLocal(r.port());
  RoundTrip(a, 100, 1);
  RoundTrip(b, 100, 2);
  RoundTrip(c, 100, 3);
  ASSERT_TRUE(relay_.SendTeardown(1));
  EXPECT_TRUE(looptest::PeerClosed(a));
  ASSERT_TRUE(relay_.SendOpen(2));
  EXPECT_TRUE(looptest::PeerClosed(b));
  RoundTrip(c, 2000, 4);  // the others go on
  ::close(a);
  ::close(b);
  ::close(c);
}

TEST_F(RelayDaemonTest, DamagedHeaderEndsTheTunnel) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int a = ConnectLocal(r.port());
  RoundTrip(a, 100, 1);
  ASSERT_TRUE(relay_.SendBadHeader());
  ASSERT_TRUE(r.WaitReturn());
  EXPECT_EQ(0, r.result);
  EXPECT_EQ(RD_STOPPED, r.daemon->GetRelayInfo().status);
  EXPECT_TRUE(looptest::PeerClosed(a));
  ::close(a);
}

TEST_F(RelayDaemonTest, RelayEndThatStopsReadingHoldsTheSenderBack) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int a = ConnectLocal(r.port());
  int small = 64 * 1024;
  setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  RoundTrip(a, 100, 1);
  ASSERT_TRUE(relay_.Pause());
  const size_t total = 10 * 1000 * 1000;
  const std::string data = Pattern(total, 5);
  fcntl(a, F_SETFL, fcntl(a, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  // Write until the tunnel takes nothing for half a second.
  while (sent < total && looptest::WaitFd(a, POLLOUT, 500)) {
    ssize_t n = ::send(a, data.data() + sent, total - sent, MSG_NOSIGNAL);
    if (n > 0) sent += static_cast<size_t>(n);
  }
  EXPECT_LT(sent, total);
  EXPECT_LE(r.daemon->max_pending.load(), RELAY_SESSION_PENDING_LIMIT + 1);
  ASSERT_TRUE(relay_.Resume());
  fcntl(a, F_SETFL, fcntl(a, F_GETFL) & ~O_NONBLOCK);
  // Once the relay end reads again, everything arrives (echoed back).
  std::thread writer([&] { SendAll(a, data.substr(sent)); });
  std::string back = RecvN(a, total);
  writer.join();
  EXPECT_EQ(total, back.size());
  EXPECT_TRUE(back == data);
  EXPECT_LE(r.daemon->max_pending.load(), RELAY_SESSION_PENDING_LIMIT + 1);
  ::close(a);
}

TEST_F(RelayDaemonTest, IdleTimeGrowsWithoutTunnelTrafficAndEndsTheTunnel) {
  StartPeers();
  auto clock = std::make_shared<TestClock>();
  Runner r(Config(8000, 1), clock);
  Punch(r);
  int a = ConnectLocal(r.port());  // a local connection alone keeps nothing alive
  ASSERT_EQ(1u, relay_.Events("open", 1).size());
  clock->Advance(1000);
  ASSERT_TRUE(Eventually([&] { return r.daemon->GetRelayInfo().idleTime >= 1; }));
  clock->Advance(5000);
  ASSERT_TRUE(r.WaitReturn());
  EXPECT_EQ(0, r.result);
  RELAYDAEMON_INFO info = r.daemon->GetRelayInfo();
  EXPECT_EQ(RD_STOPPED, info.status);
  EXPECT_EQ(ERR_IDLE_TIMEOUT, info.errCode);
  EXPECT_EQ(1u, relay_.Events("close", 1).size());
  ::close(a);
}

TEST_F(RelayDaemonTest, TunnelTrafficSetsIdleTimeBack) {
  StartPeers();
  auto clock = std::make_shared<TestClock>();
  Runner r(Config(8000), clock);
  Punch(r);
  clock->Advance(3000);
  ASSERT_TRUE(Eventually([&] { return r.daemon->GetRelayInfo().idleTime >= 3; }));
  int a = ConnectLocal(r.port());
  RoundTrip(a, 1000, 1);
  EXPECT_TRUE(Eventually([&] { return r.daemon->GetRelayInfo().idleTime == 0; }));
  ::close(a);
}

TEST_F(RelayDaemonTest, ByteCountersMatchWhatCrossedTheTunnel) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int a = ConnectLocal(r.port());
  RoundTrip(a, 250000, 1);
  RoundTrip(a, 17, 2);
  Json::Value stats;
  ASSERT_TRUE(Eventually([&] {
    stats = relay_.Stats();
    RELAYDAEMON_INFO info = r.daemon->GetRelayInfo();
    return stats["bytes_in"].asUInt64() == info.totalBytesWrite &&
           stats["bytes_out"].asUInt64() == info.totalBytesRead;
  }));
  RELAYDAEMON_INFO info = r.daemon->GetRelayInfo();
  // One open frame plus the data frames' headers and payload.
  EXPECT_GE(info.totalBytesWrite, 250017u + 8);
  EXPECT_EQ(250017u, stats["sessions"]["1"]["rx"].asUInt64());
  EXPECT_EQ(250017u, stats["sessions"]["1"]["tx"].asUInt64());
  ::close(a);
}

// UDT's epoll never reports the NAS end going away; the socket's state ends the tunnel.
TEST_F(RelayDaemonTest, RelayEndDroppedWithoutCloseFrameEndsTheTunnel) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int a = ConnectLocal(r.port());
  RoundTrip(a, 100, 1);
  ASSERT_TRUE(relay_.Drop());
  ASSERT_TRUE(r.WaitReturn(20000));
  EXPECT_EQ(0, r.result);
  EXPECT_EQ(RD_STOPPED, r.daemon->GetRelayInfo().status);
  EXPECT_TRUE(looptest::PeerClosed(a));
  ::close(a);
}

TEST_F(RelayDaemonTest, SessionIdsWrapPastZeroAndSkipLiveOnes) {
  StartPeers();
  Runner r(Config(8000));
  Punch(r);
  int a = ConnectLocal(r.port());
  RoundTrip(a, 100, 1);  // session 1, still open
  r.daemon->SetNextSessionId(65535);
  int b = ConnectLocal(r.port());
  RoundTrip(b, 100, 2);
  int c = ConnectLocal(r.port());
  RoundTrip(c, 100, 3);
  EXPECT_EQ((std::vector<int>{1, 65535, 2}), Sessions(relay_.Events("open", 3)));
  // Each connection still gets its own bytes.
  RoundTrip(a, 3000, 4);
  RoundTrip(c, 3000, 5);
  ::close(a);
  ::close(b);
  ::close(c);
}

TEST_F(RelayDaemonTest, TwoDaemonsRelaySideBySide) {
  const std::string id2 = "relay-id-0002";
  RelaySim relay2;
  ASSERT_TRUE(relay_.Start(kCheckConstant, kId)) << relay_.error();
  ASSERT_TRUE(relay2.Start(kCheckConstant, id2)) << relay2.error();
  ASSERT_TRUE(echo_.Start(1)) << echo_.error();
  ASSERT_TRUE(echo_.Nas(kId, "127.0.0.1", relay_.udt_port(), relay_.notify_port()));
  ASSERT_TRUE(echo_.Nas(id2, "127.0.0.1", relay2.udt_port(), relay2.notify_port()));
  ASSERT_TRUE(lookup_.Start(echo_.Sites(), echo_.port())) << lookup_.error();
  Runner r1(Config(8000)), r2(Config(8000));
  r1.Run(kId, lookup_.Url());
  r2.Run(id2, lookup_.Url());
  ASSERT_TRUE(r1.calls.WaitOne());
  ASSERT_TRUE(r2.calls.WaitOne());
  ASSERT_EQ(ERR_SUCCESS, r1.calls.All()[0].errCode);
  ASSERT_EQ(ERR_SUCCESS, r2.calls.All()[0].errCode);
  int a = ConnectLocal(r1.port());
  int b = ConnectLocal(r2.port());
  std::string da = Pattern(200000, 1), db = Pattern(200000, 2);
  std::thread wa([&] { SendAll(a, da); });
  std::thread wb([&] { SendAll(b, db); });
  EXPECT_TRUE(RecvN(a, da.size()) == da);
  EXPECT_TRUE(RecvN(b, db.size()) == db);
  wa.join();
  wb.join();
  EXPECT_EQ(1u, relay_.Events("open", 1).size());
  EXPECT_EQ(1u, relay2.Events("open", 1).size());
  ::close(a);
  ::close(b);
}

// The NAS end's target sends a stream and closes at once: the teardown frame comes right
// behind the stream's last data frames, often in the same read, and every byte already
// relayed must still reach the local client before its connection ends. Eight sessions
// side by side move eight times the bytes through one tunnel, so they run fewer rounds.
struct TailCase {
  int sessions;
  int rounds;
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.sessions << " sessions, " << c.rounds << " rounds"; }

class StreamTail : public RelayDaemonTest, public ::testing::WithParamInterface<TailCase> {};

TEST_P(StreamTail, AStreamTheNasEndClosesAtOnceArrivesWhole) {
  const TailCase c = GetParam();
  const std::string stream = Pattern(4 * 1024 * 1024, 9);
  StreamTarget target(stream);
  ASSERT_GT(target.port(), 0);
  StartPeers(kId, 1, target.port());
  Runner r(Config(8000));
  Punch(r);
  for (int round = 0; round < c.rounds; ++round) {
    SCOPED_TRACE(testing::Message() << c.sessions << " sessions, round " << round);
    std::vector<int> fds;
    for (int i = 0; i < c.sessions; ++i) fds.push_back(ConnectLocal(r.port()));
    std::vector<std::string> got(fds.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < fds.size(); ++i)
      readers.emplace_back([&, i] { got[i] = RecvToEnd(fds[i], 120000); });
    for (std::thread& t : readers) t.join();
    for (size_t i = 0; i < fds.size(); ++i) {
      EXPECT_EQ(stream.size(), got[i].size()) << "session " << i;
      EXPECT_TRUE(got[i] == stream) << "session " << i;
      ::close(fds[i]);
    }
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Sessions, StreamTail, ::testing::Values(TailCase{1, 20}, TailCase{8, 4}),
                         [](const ::testing::TestParamInfo<TailCase>& info) {
                           return std::to_string(info.param.sessions) + "Sessions";
                         });

}  // namespace
