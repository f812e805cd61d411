// The connection test workers and their manager: the priority rule with scripted workers of
// the test's own, the abort of workers that lost, the test-connection worker against the NAS
// simulator (directly, through tinyproxy, through the tunnel simulator), and the
// hole-punching worker against a control server of the test that answers from a script.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "autoconn-worker.h"
#include "ipc.h"
#include "loopback.h"
#include "nas_sim.h"
#include "stream.h"
#include "punchd_script.h"
#include "uiroute_env.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new UiRouteEnv);

// --- scripted workers

// What one scripted worker does, shared with the test (the manager deletes the worker).
struct Script {
  // Guards the flags below. The worker holds it through run() except while it waits and while it
  // stores a result, so the test's calls can get in between.
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  bool succeed = false;
  bool ran = false;
  bool finished = false;
  // Written by the worker before it sets finished. Tests read it without the lock, which is sound
  // only after the manager's thread has been joined.
  bool saw_abort = false;

  // Both flags change under one lock, so a woken worker can't see released together with an
  // outdated succeed.
  void Release(bool success) {
    std::lock_guard<std::mutex> g(m);
    succeed = success;
    released = true;
    cv.notify_all();
  }
  bool Finished() {
    std::lock_guard<std::mutex> g(m);
    return finished;
  }
  bool Ran() {
    std::lock_guard<std::mutex> g(m);
    return ran;
  }
};

// Ends when the test releases it or the manager aborts it. The script is held by shared_ptr, so
// the test can still read the flags after the manager has deleted the worker.
class ScriptedWorker : public AutoConnectWorker {
 public:
  ScriptedWorker(int priority, std::shared_ptr<Script> s) : script(std::move(s)) { setPriority(priority); }
  void run() override {
    std::unique_lock<std::mutex> l(script->m);
    // Set before the wait, so that a test can tell that this worker's thread is up before it
    // releases anything.
    script->ran = true;
    // Until released or aborted; the abort is polled, as a connection's wait would.
    while (!script->released && !isAborted()) script->cv.wait_for(l, std::chrono::milliseconds(5));
    // Sampled once, when the wait ends. An abort that comes later is not recorded, so a worker
    // released in time keeps false here.
    script->saw_abort = isAborted();
    if (script->released && script->succeed) {
      ConnFinderResult r;
      r.ip = "10.0.0." + std::to_string(getPriority());
      r.port = getPriority();
      r.method = getPriority();
      r.proto_version = 70;
      r.database_id = "db";
      r.server_id = "srv";
      // The script's mutex is dropped for the call into the base class, so no thread that waits
      // for the script is held up by it.
      l.unlock();
      setResult(r);
      l.lock();
    }
    // Set after setResult, so a test that sees Finished() knows that a successful result is
    // already stored.
    script->finished = true;
  }

 private:
  std::shared_ptr<Script> script;
};

// Runs the manager on a thread of its own, so that the test can drive the workers.
struct ManagerRun {
  AutoConnectManager manager;
  // Written by the manager's thread without a lock, so read it only after joining the thread.
  ConnFinderResult result;
  std::atomic<bool> returned{false};
  // Starts at 99, which is neither the 0 nor the -1 the tests expect, so a Run that has not
  // returned can't pass for one that has.
  std::atomic<int> rc{99};
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      rc = manager.Run(result);
      // Set after rc, so whoever sees returned as true also finds the final rc.
      returned = true;
    });
  }
  // A failed ASSERT leaves the test body before its own join. Destroying a joinable std::thread
  // would terminate the process, and the manager must outlive the thread that uses it.
  ~ManagerRun() {
    if (thread.joinable()) thread.join();
  }
};

TEST(Manager, LowerValueWinsEvenWhenItEndsLast) {
  // Two passes: in the first 0x1 fails and the held success of 0x2 is used, in the second 0x1
  // succeeds later than 0x2 and still wins.
  for (bool first_succeeds : {false, true}) {
    auto s1 = std::make_shared<Script>(), s2 = std::make_shared<Script>();
    ManagerRun run;
    // Added in the other order: the manager sorts.
    run.manager.AddWorker(new ScriptedWorker(0x2, s2));
    run.manager.AddWorker(new ScriptedWorker(0x1, s1));
    const char* still = "higher priority thread is still running, not yet complete";
    // Both passes write to the same log, so the test compares with counts taken beforehand. A
    // plain search would be met in the second pass by lines of the first.
    size_t started = UiRouteEnv::Count("all threads are running"), waits = UiRouteEnv::Count(still);
    run.Start();
    // Both run and the manager has made its first decision.
    ASSERT_TRUE(WaitFor([&] {
      return s1->Ran() && s2->Ran() && UiRouteEnv::Count("all threads are running") > started &&
             UiRouteEnv::Count(still) > waits;
    }));
    // A new baseline, so that lines logged during the start-up don't satisfy the next wait.
    waits = UiRouteEnv::Count(still);
    s2->Release(true);
    // The manager has seen the 0x2 success and waits for 0x1.
    ASSERT_TRUE(WaitFor([&] { return s2->Finished() && UiRouteEnv::Count(still) > waits; }));
    EXPECT_FALSE(run.returned.load()) << "a success waits for every lower value";
    s1->Release(first_succeeds);
    // The join comes before the result is read, since the manager's thread fills it.
    run.thread.join();
    EXPECT_EQ(0, run.rc.load());
    EXPECT_EQ(first_succeeds ? "10.0.0.1" : "10.0.0.2", run.result.ip);
    EXPECT_EQ(first_succeeds ? 0x1 : 0x2, run.result.method);
    EXPECT_EQ(70, run.result.proto_version);
    EXPECT_EQ("db", run.result.database_id);
    EXPECT_EQ("srv", run.result.server_id);
    // Both workers ended through their release, so neither was aborted while it waited.
    EXPECT_FALSE(s1->saw_abort);
    EXPECT_FALSE(s2->saw_abort);
  }
}

TEST(Manager, AllFailingOrNoneGiveMinusOne) {
  {
    AutoConnectManager empty;
    ConnFinderResult r;
    // With no workers there is nothing to wait for: Run returns -1 and leaves the result empty.
    EXPECT_EQ(-1, empty.Run(r));
    EXPECT_FALSE(r.found());
  }
  std::vector<std::shared_ptr<Script>> scripts;
  ManagerRun run;
  // Unsorted and with 1 given twice, so workers of equal priority have to be handled side by side.
  for (int p : {3, 1, 2, 1}) {
    scripts.push_back(std::make_shared<Script>());
    run.manager.AddWorker(new ScriptedWorker(p, scripts.back()));
  }
  run.Start();
  // Nothing is released before each of the four workers has started, so the failures arrive while
  // the whole set is running.
  ASSERT_TRUE(WaitFor([&] {
    for (auto& s : scripts)
      if (!s->Ran()) return false;
    return true;
  }));
  for (auto& s : scripts) s->Release(false);
  run.thread.join();
  EXPECT_EQ(-1, run.rc.load());
  EXPECT_FALSE(run.result.found());
  for (auto& s : scripts) EXPECT_TRUE(s->Finished()) << "every thread ended before Run returned";
  EXPECT_TRUE(UiRouteEnv::Logged("all threads are stopped, test complete"));
}

// Since 0x2 and 0x3 are never released, the join below can return only if the abort reaches them.
// They poll the flag every 5 ms at the latest.
TEST(Manager, WinnerAbortsTheRestAndJoinsThem) {
  auto s1 = std::make_shared<Script>(), s2 = std::make_shared<Script>(), s3 = std::make_shared<Script>();
  ManagerRun run;
  run.manager.AddWorker(new ScriptedWorker(0x1, s1));
  run.manager.AddWorker(new ScriptedWorker(0x2, s2));
  run.manager.AddWorker(new ScriptedWorker(0x3, s3));
  run.Start();
  ASSERT_TRUE(WaitFor([&] { return s1->Ran() && s2->Ran() && s3->Ran(); }));
  s1->Release(true);  // 0x2 and 0x3 are never released
  run.thread.join();
  EXPECT_EQ(0, run.rc.load());
  EXPECT_EQ("10.0.0.1", run.result.ip);
  EXPECT_FALSE(s1->saw_abort);
  EXPECT_TRUE(s2->saw_abort);
  EXPECT_TRUE(s3->saw_abort);
  EXPECT_TRUE(s2->Finished());
  EXPECT_TRUE(s3->Finished());
}

TEST(Manager, WorkerWithoutThreadCountsAsEndedWithoutResult) {
  auto s1 = std::make_shared<Script>(), s2 = std::make_shared<Script>();
  ManagerRun run;
  run.manager.AddWorker(new ScriptedWorker(0x1, s1));
  run.manager.AddWorker(new ScriptedWorker(0x2, s2));
  // Changed by the creator while Run is working, and read only after the join.
  int calls = 0;
  // The first thread (the 0x1 worker's) cannot be created.
  run.manager.setThreadCreator([&calls](pthread_t* t, void* (*entry)(void*), void* arg) {
    // A non-zero return is how pthread_create reports failure. The first call sees calls at 0 and
    // gets EAGAIN, the second sees 1 and starts a real thread, which leaves calls at 2.
    if (calls++ == 0) return EAGAIN;
    return pthread_create(t, nullptr, entry, arg);
  });
  run.Start();
  ASSERT_TRUE(WaitFor([&] { return s2->Ran(); }));
  // 0x1 never ran, so its lower value must not hold back this success. If the manager still waited
  // for it, the join would not return.
  s2->Release(true);
  run.thread.join();
  EXPECT_EQ(2, calls);
  EXPECT_EQ(0, run.rc.load());
  EXPECT_EQ("10.0.0.2", run.result.ip);
  EXPECT_FALSE(s1->Ran());
  EXPECT_EQ(1u, UiRouteEnv::Count("join thread ")) << "only the created thread is joined";
}

// A listener that accepts connections and never answers.
class SilentListener {
 public:
  SilentListener() {
    // The descriptor is ready before the thread starts, because the thread reads fd_ without a
    // lock.
    fd_ = testsupport::BindLoopback();
    port_ = testsupport::PortOf(fd_);
    listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // The only way out of the loop: accept fails once the destructor has shut the socket down.
        if (c < 0) return;
        std::lock_guard<std::mutex> g(m_);
        // The connection is kept open. Closing it would give the peer an end of stream at once
        // instead of silence.
        accepted_.push_back(c);
      }
    });
  }
  ~SilentListener() {
    // The shutdown wakes a thread that is blocked in accept; closing the descriptor alone need not
    // do that.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    // After the join nothing appends to the list any more, so it is read here without the lock.
    for (int c : accepted_) close(c);
  }
  int port() const { return port_; }
  size_t accepted() {
    std::lock_guard<std::mutex> g(m_);
    return accepted_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<int> accepted_;
};

TEST(Manager, AbortEndsABlockedTestConnection) {
  SilentListener silent;
  auto s1 = std::make_shared<Script>();
  ManagerRun run;
  run.manager.AddWorker(new ScriptedWorker(0x1, s1));
  AutoConnectWorker* blocked = new TestConnectionWorker("127.0.0.1", silent.port(), "", nullptr, nullptr, 0x2);
  // Set explicitly, so that this worker ranks behind the scripted 0x1 and is the one to be
  // aborted.
  blocked->setPriority(0x2);
  run.manager.AddWorker(blocked);
  run.Start();
  // One accepted connection shows that the worker got past connecting and depends on an answer
  // that never comes.
  ASSERT_TRUE(WaitFor([&] { return s1->Ran() && silent.accepted() == 1; }));
  // Taken just before the release, so the measured time covers the manager's decision, the abort
  // and the join.
  auto released = std::chrono::steady_clock::now();
  s1->Release(true);
  run.thread.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
  EXPECT_EQ(0, run.rc.load());
  EXPECT_EQ("10.0.0.1", run.result.ip);
  // The blocked read would wait 10 s for its time-out; the flag ends it within a poll slice.
  EXPECT_LT(seconds, 5.0);
  EXPECT_TRUE(UiRouteEnv::Logged("abort thread "));
  // An aborted read ends with the same code -20 as a channel that failed by itself.
  EXPECT_TRUE(UiRouteEnv::Logged("TestConnect: error code -20"));
}

// --- the test-connection worker

class TestConnectionWorkerTest : public ::testing::Test {
 protected:
  // The worker reports these values under other names in part: "serial" comes back as database_id,
  // the other two keep their names.
  void SetUp() override {
    ASSERT_TRUE(nas.Start()) << nas.error();
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "DB-0042"}, {"server_id", "srv-9"}, {"proto_version", 75}})));
  }
  // Runs the worker on its own manager.
  static int RunOne(AutoConnectWorker* w, ConnFinderResult& r) {
    // The manager takes over the worker and deletes it, so pass one made with new and don't touch
    // it after the call. Run's value is returned: 0 with r filled, or -1.
    AutoConnectManager m;
    m.AddWorker(w);
    return m.Run(r);
  }
  NasSim nas;
};

TEST_F(TestConnectionWorkerTest, ResultHoldsTheRouteAndTheNasAnswer) {
  ConnFinderResult r;
  // The two null pointers mean no proxy and no tunnel, so this is the direct route.
  ASSERT_EQ(0, RunOne(new TestConnectionWorker("127.0.0.1", nas.port(), "srv-9", nullptr, nullptr, 0x101), r));
  EXPECT_EQ("127.0.0.1", r.ip);
  EXPECT_EQ(nas.port(), r.port);
  EXPECT_EQ(0x101, r.method);
  EXPECT_EQ(75, r.proto_version);
  EXPECT_EQ("DB-0042", r.database_id);
  EXPECT_EQ("srv-9", r.server_id);
  EXPECT_TRUE(UiRouteEnv::Logged("test connection to 127.0.0.1 via port " + std::to_string(nas.port()) +
                                 " is successful"));

  // An empty expected id takes any server.
  ASSERT_EQ(0, RunOne(new TestConnectionWorker("127.0.0.1", nas.port(), "", nullptr, nullptr, 0x1), r));
  EXPECT_EQ("srv-9", r.server_id);

  // Another server than the expected one is no route.
  r.clear();
  EXPECT_EQ(-1, RunOne(new TestConnectionWorker("127.0.0.1", nas.port(), "srv-8", nullptr, nullptr, 0x1), r));
  // The successful runs above had filled r, hence the clear before this run. It stays empty
  // because a refused server stores no route.
  EXPECT_FALSE(r.found());
  EXPECT_TRUE(UiRouteEnv::Logged("TestConnect: connect to a different server: 'srv-8' != 'srv-9'"));
  // The log line's source is the tray's form.
  EXPECT_TRUE(UiRouteEnv::Logged("[ERROR] ../ui-client2/autoconn-worker("));

  // A NAS that is not there.
  nas.Stop();
  // The empty expected id rules out a mismatch of servers, so the failure comes from the
  // connection.
  EXPECT_EQ(-1, RunOne(new TestConnectionWorker("127.0.0.1", nas.port(), "", nullptr, nullptr, 0x1), r));
  EXPECT_TRUE(UiRouteEnv::Logged("TestConnect: error code -20, error message: 'channel error while connecting"));
}

TEST_F(TestConnectionWorkerTest, ShorterTimeOutForAPeerThatNeverAnswers) {
  SilentListener silent;
  TestConnectionWorker* w = new TestConnectionWorker("127.0.0.1", silent.port(), "", nullptr, nullptr, 0x1);
  // Must be set before RunOne, which starts the worker and ends its life.
  w->setTimeout(1);
  ConnFinderResult r;
  EXPECT_EQ(-1, RunOne(w, r));
  // The connection itself was made, and made once, so the failure lies in waiting for the answer.
  EXPECT_EQ(1u, silent.accepted());
  EXPECT_TRUE(UiRouteEnv::Logged("TestConnect: error code -20, error message: 'chennal error while receiving test header'"));
}

TEST_F(TestConnectionWorkerTest, ThroughTinyproxyAndTheTunnel) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  PySim tunnel;
  ASSERT_TRUE(tunnel.Start("tunnel_sim.py", {"--host", ROUTE_TEST_TUNNEL_HOST, "--multiplier", ROUTE_TEST_MULTIPLIER,
                                             "--addend", ROUTE_TEST_ADDEND, "--iv", ROUTE_TEST_IV}))
      << tunnel.error();
  // Both files are handed over in one call, since the routes below meet the tunnel simulator as
  // well as the NAS.
  UiRouteEnv::SetCAFiles({tunnel.info()["ca_file"].asString(), nas.ca_file()});
  ProxyInfo p;
  p.use_proxy = true;
  p.proxy_ip = "127.0.0.1";
  p.proxy_port = static_cast<uint16_t>(proxy.port());
  p.auth_type = ProxyInfo::AUTH_NONE;
  TunnelInfo t;
  t.use_tunnel = true;
  t.tunnel_ip = "127.0.0.1";
  t.tunnel_port = static_cast<uint16_t>(tunnel.port());

  // The flags alone choose which settings are passed. The method is a label that must come back
  // unchanged in the result.
  struct Case {
    const char* name;
    bool proxy, tunnel;
    int method;
  } cases[] = {{"proxy", true, false, 0x111}, {"tunnel", false, true, 0x125}, {"both", true, true, 0x135}};
  // Requests the tunnel simulator should have seen so far: 0 after "proxy", 1 after "tunnel", 2
  // after "both". This shows that the proxy case did not go through the tunnel.
  size_t tunnels = 0;
  for (const Case& c : cases) {
    ConnFinderResult r;
    ASSERT_EQ(0, RunOne(new TestConnectionWorker("127.0.0.1", nas.port(), "srv-9", c.proxy ? &p : nullptr,
                                                 c.tunnel ? &t : nullptr, c.method),
                        r))
        << c.name << "\n"
        << UiRouteEnv::Log();
    EXPECT_EQ(c.method, r.method) << c.name;
    EXPECT_EQ("srv-9", r.server_id) << c.name;
    if (c.tunnel) ++tunnels;
    EXPECT_EQ(tunnels, tunnel.Events("request", tunnels).size()) << c.name;
  }
  EXPECT_TRUE(UiRouteEnv::Logged("through proxy: @127.0.0.1 port:" + std::to_string(proxy.port())));
  EXPECT_TRUE(UiRouteEnv::Logged("through tunnel at 127.0.0.1 port:" + std::to_string(tunnel.port())));
}

// --- the hole-punching worker against a scripted control server

using punchd_script::ControlServer;
using punchd_script::kToken;

// The control server plays the daemon and the NAS simulator sits behind the punched port: a
// scripted status 3 that names nas.port() leads the worker to a server that answers, and another
// port makes its connection test fail.
class HolePunching : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(control.port(), 0);
    ASSERT_TRUE(nas.Start()) << nas.error();
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "DB-7"}, {"server_id", "NAS-ID-1"}, {"proto_version", 72}})));
  }
  // A worker whose waits are counted, not slept.
  std::unique_ptr<HolePunchingWorker> Worker(const std::string& token = kToken) {
    std::unique_ptr<HolePunchingWorker> w(new HolePunchingWorker("NAS-ID-1", control.port(), 0x104, token));
    // Returning true lets the worker go on polling. The function writes to the fixture, so the
    // worker must not outlive it.
    w->setSleep([this](int ms) {
      // The wait has to be one second, because the worker's log counts its polls as seconds.
      EXPECT_EQ(1000, ms);
      ++sleeps;
      return true;
    });
    return w;
  }
  // A port where nothing listens.
  static int DeadPort() {
    // Binding lets the system pick a free port. It is closed without ever listening, so a
    // connection to it fails.
    int fd = testsupport::BindLoopback();
    int port = testsupport::PortOf(fd);
    close(fd);
    return port;
  }
  // Compares the whole history since the control server started, in order, so call it once the
  // worker is done.
  void ExpectActions(const std::vector<std::string>& want) {
    EXPECT_EQ(want, control.actions());
    for (const std::string& id : control.server_ids()) EXPECT_EQ("NAS-ID-1", id);
    EXPECT_EQ(0, control.refused()) << "every request carried the token";
  }

  ControlServer control;
  NasSim nas;
  // A plain int is enough, since workers made by Worker() run on the test's own thread.
  int sleeps = 0;
};

TEST_F(HolePunching, PunchedAfterPolls) {
  // A ret of 0 means that a new punch has begun, so the worker goes on to poll GetStatus.
  control.Script("Connect", {ControlServer::Reply(0)});
  control.Script("GetStatus", {ControlServer::Reply(0, 1, -1), ControlServer::Reply(0, 1, -1),
                               ControlServer::Reply(0, 3, nas.port())});
  auto w = Worker();
  // Called directly, without a manager, so the outcome is read from the worker itself.
  w->run();
  ASSERT_TRUE(w->hasResult()) << UiRouteEnv::Log();
  ConnFinderResult r = w->getResult();
  EXPECT_EQ("127.0.0.1", r.ip);
  EXPECT_EQ(nas.port(), r.port);
  EXPECT_EQ(0x104, r.method);
  EXPECT_EQ(72, r.proto_version);
  EXPECT_EQ("DB-7", r.database_id);
  EXPECT_EQ("NAS-ID-1", r.server_id);
  ExpectActions({"Connect", "GetStatus", "GetStatus", "GetStatus"});
  // Only the two polls with status 1 are followed by a wait. The third brings status 3 and a port,
  // which is tried at once.
  EXPECT_EQ(2, sleeps);
  EXPECT_TRUE(UiRouteEnv::Logged("Wait punched for '0' secs with status [1]"));
  EXPECT_TRUE(UiRouteEnv::Logged("Wait punched for '1' secs with status [1]"));
}

TEST_F(HolePunching, ExistingTunnelThatWorks) {
  // The worker takes -2 to mean that the daemon already has a connection. Reply casts it to
  // unsigned, so 18446744073709551614 is sent and must be read back as -2.
  control.Script("Connect", {ControlServer::Reply(static_cast<int64_t>(-2))});
  control.Script("GetStatus", {ControlServer::Reply(0, 3, nas.port())});
  auto w = Worker();
  w->run();
  ASSERT_TRUE(w->hasResult());
  EXPECT_EQ(nas.port(), w->getResult().port);
  ExpectActions({"Connect", "GetStatus"});
  // An existing tunnel is checked with a single GetStatus. As it works, there is no polling and no
  // Disconnect.
  EXPECT_EQ(0, sleeps);
  EXPECT_TRUE(UiRouteEnv::Logged("Connection exists in punch daemon, checking if it is good to use..."));
}

TEST_F(HolePunching, ExistingTunnelThatIsBroken) {
  control.Script("Connect", {ControlServer::Reply(static_cast<int64_t>(-2)), ControlServer::Reply(0)});
  // The first reply answers the check of the old tunnel, whose port is dead. That leads to
  // Disconnect and a second Connect, and the other two replies serve the polling of the new
  // tunnel: status 2, then the working port.
  control.Script("GetStatus", {ControlServer::Reply(0, 3, DeadPort()), ControlServer::Reply(0, 2, -1),
                               ControlServer::Reply(0, 3, nas.port())});
  control.Script("Disconnect", {ControlServer::Reply(0)});
  auto w = Worker();
  w->run();
  ASSERT_TRUE(w->hasResult()) << UiRouteEnv::Log();
  EXPECT_EQ(nas.port(), w->getResult().port);
  ExpectActions({"Connect", "GetStatus", "Disconnect", "Connect", "GetStatus", "GetStatus"});
  EXPECT_TRUE(UiRouteEnv::Logged("Old hole punch connection seems to be broken, reconnect a new one..."));
  EXPECT_TRUE(UiRouteEnv::Logged("TestConnection: error code -20"));
}

TEST_F(HolePunching, FailuresThatEndTheWork) {
  struct Case {
    const char* name;
    std::vector<PObject> connect, disconnect;
    std::vector<std::string> actions;
  } cases[] = {
      {"first Connect refused", {ControlServer::Reply(static_cast<int64_t>(-1))}, {}, {"Connect"}},
      {"thread start failed", {ControlServer::Reply(static_cast<int64_t>(-4))}, {}, {"Connect"}},
      {"broken tunnel, Disconnect refused",
       {ControlServer::Reply(static_cast<int64_t>(-2))},
       {ControlServer::Reply(static_cast<int64_t>(-3))},
       {"Connect", "GetStatus", "Disconnect"}},
      {"broken tunnel, second Connect refused",
       {ControlServer::Reply(static_cast<int64_t>(-2))},
       {ControlServer::Reply(0)},
       {"Connect", "GetStatus", "Disconnect", "Connect"}},
  };
  for (const Case& c : cases) {
    // A server for each case, because actions() would otherwise still hold the requests of the
    // cases before.
    ControlServer server;
    server.Script("Connect", c.connect);
    if (!c.disconnect.empty()) server.Script("Disconnect", c.disconnect);
    // Status 4 without a port makes an existing tunnel count as broken. The first two cases end
    // before they ask for it.
    server.Script("GetStatus", {ControlServer::Reply(0, 4, -1)});
    HolePunchingWorker w("NAS-ID-1", server.port(), 0x104, kToken);
    int slept = 0;
    w.setSleep([&slept](int) {
      ++slept;
      return true;
    });
    w.run();
    EXPECT_FALSE(w.hasResult()) << c.name;
    EXPECT_EQ(c.actions, server.actions()) << c.name;
    // No case reaches the polling of a new punch, so there is nothing to wait for.
    EXPECT_EQ(0, slept) << c.name;
  }
}

TEST_F(HolePunching, TenPollsThenTimedOut) {
  control.Script("Connect", {ControlServer::Reply(0)});
  // The single reply is repeated for each poll, so the status never gets to 3.
  control.Script("GetStatus", {ControlServer::Reply(0, 2, -1)});
  auto w = Worker();
  w->run();
  EXPECT_FALSE(w->hasResult());
  std::vector<std::string> want = {"Connect"};
  for (int i = 0; i < 10; ++i) want.push_back("GetStatus");
  ExpectActions(want);  // no Disconnect: a later search finds the tunnel
  // A wait follows each poll, the tenth included. The log numbers them from 0, so '9' is the last
  // and '10' must not appear.
  EXPECT_EQ(10, sleeps);
  EXPECT_TRUE(UiRouteEnv::Logged("Wait punched for '9' secs with status [2]"));
  EXPECT_FALSE(UiRouteEnv::Logged("Wait punched for '10' secs"));
  EXPECT_TRUE(UiRouteEnv::Logged("Failed to punch hole (timed out)"));
}

TEST_F(HolePunching, StatusOfTheLastReplyThatHadOne) {
  // A status 3 without a port and GetStatus replies without status or with an error: none
  // is a punched path, and the status logged is the last one given.
  control.Script("Connect", {ControlServer::Reply(0)});
  // Poll 0 gives status 2, poll 1 has no status, poll 2 returns an error and poll 3 brings the
  // port. Polls 1 and 2 keep the 2 from poll 0, and each of the first three is followed by a wait.
  control.Script("GetStatus", {ControlServer::Reply(0, 2, -1), ControlServer::Reply(0),
                               ControlServer::Reply(static_cast<int64_t>(-1)),
                               ControlServer::Reply(0, 3, nas.port())});
  auto w = Worker();
  w->run();
  ASSERT_TRUE(w->hasResult());
  EXPECT_TRUE(UiRouteEnv::Logged("Wait punched for '1' secs with status [2]"));
  EXPECT_TRUE(UiRouteEnv::Logged("Wait punched for '2' secs with status [2]"));
  EXPECT_EQ(3, sleeps);
}

TEST_F(HolePunching, LocalFailuresAreMinusFour) {
  // A reply without "ret".
  control.Script("Connect", {ControlServer::Reply(0, -1, -1, false)});
  auto w = Worker();
  // The request was answered, but without "ret" the outcome is unknown, and the worker reports it
  // like a failed connection.
  EXPECT_EQ(-4, w->Connect());
  EXPECT_TRUE(UiRouteEnv::Logged("Failed to parse received message: missing field 'ret'"));
  // No control port.
  HolePunchingWorker no_port("NAS-ID-1", -1, 0x104, kToken);
  // The 7 is a marker: a GetStatus that fails must leave the caller's status as it was.
  int64_t status = 7;
  int port = 7;
  EXPECT_EQ(-4, no_port.Connect());
  EXPECT_EQ(-4, no_port.GetStatus(status, port));
  EXPECT_EQ(-4, no_port.Disconnect());
  EXPECT_EQ(7, status);
  // The two messages differ only in the quotes around the port, so each needs its own check.
  EXPECT_TRUE(UiRouteEnv::Logged("Failed to connect to punchd via port '-1'"));
  EXPECT_TRUE(UiRouteEnv::Logged("Failed to connect to punchd via port -1"));
  // Connect fails with -4, so run() gives up without a result.
  no_port.run();
  EXPECT_FALSE(no_port.hasResult());
  // Negative "ret" values read back as negative.
  control.Script("Disconnect", {ControlServer::Reply(static_cast<int64_t>(-3))});
  // The -3 travels as 18446744073709551613, so this fails if the worker doesn't turn it back into
  // a signed value.
  EXPECT_EQ(-3, w->Disconnect());
  control.Script("GetStatus", {ControlServer::Reply(0, 3, 4242)});
  EXPECT_EQ(0, w->GetStatus(status, port));
  EXPECT_EQ(3, status);
  EXPECT_EQ(4242, port);
}

TEST_F(HolePunching, WithoutTheTokenNothingIsServed) {
  control.Script("Connect", {ControlServer::Reply(0)});
  auto w = Worker("fedcba9876543210fedcba9876543210");
  // The control server closes the connection without a reply, so the caller sees a local failure
  // and not a "ret" of the daemon.
  EXPECT_EQ(-4, w->Connect());
  EXPECT_TRUE(control.actions().empty());
  // Polled, since the server's own thread does the counting and may be behind the worker.
  EXPECT_TRUE(WaitFor([this] { return control.refused() == 1; }));
  EXPECT_FALSE(UiRouteEnv::Logged("fedcba9876543210fedcba9876543210")) << "no token in any log line";
  // Neither the token that was sent nor the one the server expects may show up in the log.
  EXPECT_FALSE(UiRouteEnv::Logged(kToken));
}

TEST_F(HolePunching, AbortEndsThePolling) {
  control.Script("Connect", {ControlServer::Reply(0)});
  control.Script("GetStatus", {ControlServer::Reply(0, 2, -1)});
  auto s1 = std::make_shared<Script>();
  ManagerRun run;
  run.manager.AddWorker(new ScriptedWorker(0x1, s1));
  // The real one-second wait between polls.
  AutoConnectWorker* punch = new HolePunchingWorker("NAS-ID-1", control.port(), 0x104, kToken);
  // Ranks the worker behind the scripted 0x1, whose success then aborts it.
  punch->setPriority(0x104);
  run.manager.AddWorker(punch);
  run.Start();
  // Two actions are Connect and at least one GetStatus, so the abort meets a worker that is
  // already polling.
  ASSERT_TRUE(WaitFor([&] { return s1->Ran() && control.actions().size() >= 2; }));
  s1->Release(true);
  run.thread.join();
  EXPECT_EQ(0, run.rc.load());
  // Running to the time-out would take eleven requests, one Connect and ten GetStatus.
  EXPECT_LT(control.actions().size(), 5u) << "the wait between polls ended with the abort";
  // An abort is not a time-out, so the worker must leave without this message.
  EXPECT_FALSE(UiRouteEnv::Logged("Failed to punch hole (timed out)"));
}

}  // namespace
