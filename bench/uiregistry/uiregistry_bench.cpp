// How long the registry blocks while a connection's auto-connect test is under way, each in
// the same run against a NAS that answers:
//   Pause/Silent     pauseConnection while the test waits on a loopback port that accepts and
//                    never answers (the client's own 10 s limit ends the wait); read_ms is a
//                    getConnectionStatus from another thread started just after the pause
//   Pause/Answering  the same with the NAS simulator answering the test
// The pause asks the monitors to stop under the connection lock and waits for the current cycle
// after releasing it, so read_ms stays small while the pause waits. Iteration time: the pause,
// in milliseconds.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jx-manager.h"
#include "logger.h"
#include "monitor-thread.h"
#include "nas_sim.h"
#include "proto-ui.h"
#include "system-db.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Accepts connections and keeps them open without a byte of answer.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> lock(m_);
        held_.push_back(c);
        ++accepted_;
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<int> held_;
  std::thread thread_;
};

NasSim* g_nas = nullptr;
SilentServer* g_silent = nullptr;
std::atomic<int> g_test_port{0};
std::atomic<int> g_reports{0};
quint64 g_next_id = 1000;

// The auto-connect cycle's test: one test-connection exchange with the port chosen by the
// benchmark; the route found is the stored one.
int TestExchange(ConnectionInfo&, ProxyInfo&, TunnelInfo&) {
  Tessary t;
  t.SetServer("127.0.0.1", g_test_port.load());
  int version = 0;
  std::string database_id, server_id;
  return t.TestConnection(version, database_id, server_id) == 0 ? 0 : -1;
}

ConnectionEntry EntryAtTheSimulator(quint64 id) {
  ConnectionEntry e;
  e.connection_info.conn_id = id;
  e.connection_info.server_name = ("127.0.0.1:" + std::to_string(g_nas->port())).c_str();
  e.connection_info.server_ip = "127.0.0.1";
  e.connection_info.server_port = g_nas->port();
  e.connection_info.jx_id = "bench-nas";
  e.connection_info.c_mode = 0x2;
  e.connection_info.linked = 1;
  e.connection_info.protocol_version = 70;
  return e;
}

void RunPause(benchmark::State& state, bool silent) {
  g_test_port = silent ? g_silent->port() : g_nas->port();
  JXManager* mgr = JXManager::getInstance();
  double read_total = 0, pause_total = 0;
  for (auto _ : state) {
    const quint64 id = g_next_id++;
    const int accepted = g_silent->accepted();
    const int reports = g_reports.load();
    mgr->addConnection(EntryAtTheSimulator(id));
    // Inside the test (silent), or one whole cycle done and the next under way (answering).
    const auto wait_end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < wait_end &&
           (silent ? g_silent->accepted() == accepted : g_reports.load() == reports))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::atomic<bool> started{false};
    Clock::duration pause{};
    std::thread pauser([&] {
      started = true;
      const auto t0 = Clock::now();
      mgr->pauseConnection(id);
      pause = Clock::now() - t0;
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto r0 = Clock::now();
    int status = -1;
    mgr->getConnectionStatus(id, &status);
    const double read = Ms(Clock::now() - r0);
    pauser.join();
    state.SetIterationTime(Ms(pause) / 1000.0);
    pause_total += Ms(pause);
    read_total += read;
    mgr->removeConnection(id, nullptr);
  }
  state.counters["pause_ms"] = pause_total / static_cast<double>(state.iterations());
  state.counters["read_ms"] = read_total / static_cast<double>(state.iterations());
}

void BM_Pause_Silent(benchmark::State& state) { RunPause(state, true); }
void BM_Pause_Answering(benchmark::State& state) { RunPause(state, false); }

BENCHMARK(BM_Pause_Silent)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pause_Answering)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  char pattern[] = "/tmp/uiregistry_bench.XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  setenv("WIN32_DRIVE_C", dir.c_str(), 1);
  int ret = 0;
  {
    NasSim nas;
    SilentServer silent;
    if (!nas.Start() || SystemDB::initialize("C:\\sys.sqlite") != 0) {
      ret = 1;
    } else {
      g_nas = &nas;
      g_silent = &silent;
      SetAutoConnTestForTest(TestExchange);
      JXManager::SetNewConnectionHookForTest([](ConnectionObj* obj) {
        // A paused second lasts 1 ms, so cycles follow each other quickly.
        auto short_second = [](unsigned long) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
        obj->shareMonitor()->setSleepForTest(short_second);
        obj->autoConnMonitor()->setSleepForTest(short_second);
        QObject::connect(obj, &ConnectionObj::sigReportAutoConnResult_StartToJXManager,
                         [](qulonglong, int) { ++g_reports; });
      });
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
      JXManager::getInstance()->resetAll();
      JXManager::getInstance()->clear();
      JXManager::SetNewConnectionHookForTest(nullptr);
      SetAutoConnTestForTest(nullptr);
      SystemDB::destroy();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ret;
}
