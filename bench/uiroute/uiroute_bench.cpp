// Time to a route: a whole search of the connection finder against one plain test connection
// to the address it finally finds, for a direct address, a relay ID with a WAN address, hole
// punching through kintrel.exe (a fresh tunnel and one kintrel holds already) and the relay
// through the tunnel service; each also with one more candidate that never answers and that
// the priority rule makes the search wait for. Each test connection may take 1 s here (10 s
// in the program), so the silent candidate costs about 1 s.
//
// The peers are the simulators of tests/sim and the real kintrel.exe, all on 127.0.0.1. The
// run ends with the ratio of each search to its plain test connection.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "conn-finder.h"
#include "kintrel_fixture.h"
#include "logger.h"
#include "loopback_listener.h"
#include "lookup-service-client.h"
#include "nas_sim.h"
#include "proto-ui.h"
#include "relay_sims.h"
#include "route_sims.h"
#include "tunnel_client.h"

namespace {

const int kTestTimeout = 1;
const char kServerId[] = "srv-b";
const char kCheckConstant[] = "0x5a3c";
const uint16_t kCheckValue = 0x5a3c;

// Accepts connections and never answers; they are closed when it ends.
class SilentListener {
 public:
  ~SilentListener() {
    listener_.Stop();
    for (int c : held_) close(c);
  }
  int port() const { return listener_.port(); }

 private:
  std::mutex mu_;
  std::vector<int> held_;
  testsupport::LoopbackListener listener_{[this](int c) {
                                            std::lock_guard<std::mutex> g(mu_);
                                            held_.push_back(c);
                                          },
                                          64};
};

struct Peers {
  NasSim nas;
  // The NAS's relay end takes one rendezvous: a fresh punch needs a fresh one.
  std::unique_ptr<RelaySim> relay;
  EchoSim echo;
  LookupSim lookup;
  PySim tunnel;
  SilentListener silent;
  std::unique_ptr<kintrel_test::Root> root;
  std::unique_ptr<kintrel_test::Daemon> daemon;
  std::string error;

  bool Start() {
    if (!nas.Start()) return Fail("NAS simulator: " + nas.error());
    if (!nas.Set(NasSim::Obj({{"server_id", kServerId}, {"serial", "DB-B"}}))) return Fail("NAS settings");
    if (!echo.Start(1)) return Fail("echo servers: " + echo.error());
    if (!NewRelayEnd()) return false;
    if (!lookup.Start(echo.Sites(), echo.port())) return Fail("lookup: " + lookup.error());
    SetLookupHosts(lookup.Host(), lookup.Host());
    if (!tunnel.Start("tunnel_sim.py", {"--host", ROUTE_TEST_TUNNEL_HOST, "--multiplier", ROUTE_TEST_MULTIPLIER,
                                        "--addend", ROUTE_TEST_ADDEND, "--iv", ROUTE_TEST_IV}))
      return Fail("tunnel: " + tunnel.error());
    if (KVELTunnelConfigure(ROUTE_TEST_TUNNEL_HOST, ROUTE_TEST_MULTIPLIER, ROUTE_TEST_ADDEND, ROUTE_TEST_IV) != 0)
      return Fail("tunnel settings");
    Channel::SetVerifyCAPath(ustring(tunnel.info()["ca_file"].asString().c_str()));
    root.reset(new kintrel_test::Root);
    root->WriteServices("lookup_host=" + lookup.Host() + "\nrelay_check_constant=" + kCheckConstant + "\n");
    daemon.reset(new kintrel_test::Daemon(*root));
    if (!daemon->WaitReady()) return Fail("kintrel: " + root->LogText());

    const Json::Value external = NasSim::Obj({{"ip", "127.0.0.1"}});
    const Json::Value relay_service = NasSim::Obj({{"relay_ip", "127.0.0.1"}, {"relay_port", nas.port()},
                                                   {"https_ip", "127.0.0.1"}, {"https_port", tunnel.port()}});
    Json::Value silent_wan = NasSim::Obj({{"ip", "127.0.0.1"}});
    Json::Value lan_silent(Json::arrayValue);
    lan_silent.append(NasSim::Obj({{"name", "eth0"}, {"ip", "127.0.0.1"}}));
    // A WAN address; with the silent one listed first at the LAN port (the same method
    // word, earlier in the list, so the priority rule waits for it as for a lower word).
    Know("nas-wan", NasSim::Obj({{"external", external}}), NasSim::Obj({{"ext_port", nas.port()}}));
    Know("nas-wan-silent", NasSim::Obj({{"interface", lan_silent}, {"external", external}}),
         NasSim::Obj({{"port", silent.port()}, {"ext_port", nas.port()}}));
    // No address: hole punching; with a silent WAN address (0x102) tested first.
    Know("nas-punch", Json::Value(Json::objectValue), Json::Value(Json::objectValue));
    Know("nas-punch-silent", NasSim::Obj({{"external", silent_wan}}), NasSim::Obj({{"ext_port", silent.port()}}));
    // The relay, refused directly, through the tunnel.
    Know("nas-tunnel", Json::Value(Json::objectValue), relay_service);
    Json::Value tunnel_silent = relay_service;
    tunnel_silent["ext_port"] = silent.port();
    Know("nas-tunnel-silent", NasSim::Obj({{"external", silent_wan}}), tunnel_silent);
    return error.empty();
  }
  void Know(const std::string& id, Json::Value server, const Json::Value& service) {
    server["serverID"] = kServerId;
    Json::Value entry;
    entry["info"]["server"] = server;
    entry["info"]["service"] = service;
    entry["info"]["env"]["control_host"] = lookup.Host();
    if (!lookup.AddServer(id, entry)) error = "lookup scenario " + id;
  }
  bool NewRelayEnd() {
    relay.reset();
    relay.reset(new RelaySim);
    if (!relay->Start(kCheckValue, kServerId, nas.port())) return Fail("relay end: " + relay->error());
    if (!echo.Nas(kServerId, "127.0.0.1", relay->udt_port(), relay->notify_port())) return Fail("echo NAS");
    return true;
  }
  bool Fail(const std::string& what) {
    error = what;
    return false;
  }
  // kintrel's tunnel: its local port (waiting for it), or -1.
  int TunnelPort() {
    PObject reply;
    if (!kintrel_test::WaitFor([&] { return kintrel_test::StatusOf(daemon->port_file(), kServerId, &reply) == 3; }))
      return -1;
    const PObject& r = reply;
    return static_cast<int>(r["port"].asInt64());
  }
  void Disconnect() {
    PObject reply;
    kintrel_test::Ask(daemon->port_file(), kintrel_test::Request("Disconnect", kServerId), reply);
  }
};

Peers* g_peers = nullptr;

// Times each iteration by hand (the peers' set-up between iterations is not counted) and
// gives the median and the largest time as counters. A relay ID is first resolved as a host
// name, and the resolver here loses a query now and then (its 5 s retry): the mean takes
// that in, the median does not.
class Samples {
 public:
  explicit Samples(benchmark::State& state) : state_(state) {}
  ~Samples() {
    if (ms_.empty()) return;
    std::sort(ms_.begin(), ms_.end());
    state_.counters["median_ms"] = ms_[ms_.size() / 2];
    state_.counters["max_ms"] = ms_.back();
  }
  template <typename F>
  bool Time(F work) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = work();
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    state_.SetIterationTime(d.count());
    ms_.push_back(d.count() * 1000);
    return ok;
  }

 private:
  benchmark::State& state_;
  std::vector<double> ms_;
};

void Search(benchmark::State& state, const std::string& address, int want_method, bool punch, bool fresh_tunnel,
            bool drop_first) {
  Samples samples(state);
  for (auto _ : state) {
    if (fresh_tunnel) {
      g_peers->Disconnect();
      if (!g_peers->NewRelayEnd()) {
        state.SkipWithError(g_peers->error.c_str());
        break;
      }
    }
    if (drop_first) g_peers->nas.Script(11, NasSim::Obj({{"drop", true}}));
    ConnFinder finder;
    finder.setTestTimeout(kTestTimeout);
    if (punch) finder.setPunchdPort(g_peers->daemon->port(), g_peers->daemon->port_file().token);
    ConnFinderResult result;
    if (!samples.Time([&] { return finder.FindConnection(address, result) == 0; }) || result.method != want_method) {
      state.SkipWithError(("search failed: " + finder.getErrorMessage() + " method " +
                           std::to_string(result.method)).c_str());
      break;
    }
    g_peers->nas.Requests(-1, true);  // keep the simulator's record small
  }
}

// One test connection as the workers make it: the address found, the tunnel if any.
bool TestConnection(int port, const TunnelInfo* tunnel) {
  Tessary client;
  client.SetServer("127.0.0.1", port);
  client.SetTimeout(kTestTimeout);
  if (tunnel != nullptr) client.SetTunnel(*tunnel);
  int version = 0;
  std::string db, id;
  return client.TestConnection(version, db, id) == 0;
}

void Plain(benchmark::State& state, int port, const TunnelInfo* tunnel) {
  Samples samples(state);
  for (auto _ : state) {
    if (!samples.Time([&] { return TestConnection(port, tunnel); })) {
      state.SkipWithError("test connection failed");
      break;
    }
  }
}

// What the silent candidate costs on its own, and one lookup request.
void BM_Silent_Plain(benchmark::State& state) {
  Samples samples(state);
  for (auto _ : state) {
    if (samples.Time([&] { return TestConnection(g_peers->silent.port(), nullptr); })) {
      state.SkipWithError("the silent listener answered");
      break;
    }
  }
}
void BM_Lookup_GetServerInfo(benchmark::State& state) {
  Samples samples(state);
  for (auto _ : state) {
    LookupServiceClient client;
    client.UseGlobalHost();
    client.SetServerId("nas-wan");
    Json::Value reply;
    if (!samples.Time([&] { return client.GetServerInfo(reply) == 0; })) {
      state.SkipWithError("lookup failed");
      break;
    }
  }
}

std::string Direct() { return "127.0.0.1:" + std::to_string(g_peers->nas.port()); }

void BM_Direct_Find(benchmark::State& s) { Search(s, Direct(), 0x2, false, false, false); }
void BM_Direct_Plain(benchmark::State& s) { Plain(s, g_peers->nas.port(), nullptr); }
// The direct stage with a private address that never answers ahead of the two candidates.
void BM_Direct_FindSilentLan(benchmark::State& s) {
  Samples samples(s);
  for (auto _ : s) {
    ConnFinder finder;
    finder.setTestTimeout(kTestTimeout);
    ConnCandidateList list;
    list.push_back({"127.0.0.1", g_peers->silent.port(), 0x1});
    ConnFinderResult result;
    if (!samples.Time([&] {
          finder.GetDirectCandidates(Direct(), list);
          return finder.TestCandidates(list, std::string(), nullptr, result) == 0;
        }) ||
        result.method != 0x2) {
      s.SkipWithError("stage failed");
      break;
    }
  }
}
void BM_Wan_Find(benchmark::State& s) { Search(s, "nas-wan", 0x102, false, false, false); }
void BM_Wan_FindSilent(benchmark::State& s) { Search(s, "nas-wan-silent", 0x102, false, false, false); }
void BM_Wan_Plain(benchmark::State& s) { Plain(s, g_peers->nas.port(), nullptr); }
void BM_Punch_FindFresh(benchmark::State& s) { Search(s, "nas-punch", 0x104, true, true, false); }
void BM_Punch_FindHeld(benchmark::State& s) { Search(s, "nas-punch", 0x104, true, false, false); }
void BM_Punch_FindFreshSilent(benchmark::State& s) { Search(s, "nas-punch-silent", 0x104, true, true, false); }
void BM_Punch_Plain(benchmark::State& s) {
  int port = g_peers->TunnelPort();
  if (port < 0) {
    s.SkipWithError("no tunnel");
    for (auto _ : s) {
    }
    return;
  }
  Plain(s, port, nullptr);
}
void BM_Tunnel_Find(benchmark::State& s) { Search(s, "nas-tunnel", 0x125, false, false, true); }
void BM_Tunnel_FindSilent(benchmark::State& s) { Search(s, "nas-tunnel-silent", 0x125, false, false, true); }
void BM_Tunnel_Plain(benchmark::State& s) {
  TunnelInfo t;
  t.use_tunnel = true;
  t.tunnel_ip = "127.0.0.1";
  t.tunnel_port = static_cast<uint16_t>(g_peers->tunnel.port());
  Plain(s, g_peers->nas.port(), &t);
}

BENCHMARK(BM_Silent_Plain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Lookup_GetServerInfo)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);
BENCHMARK(BM_Direct_Plain)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);
BENCHMARK(BM_Direct_Find)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);
BENCHMARK(BM_Direct_FindSilentLan)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Wan_Plain)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);
BENCHMARK(BM_Wan_Find)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);
BENCHMARK(BM_Wan_FindSilent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Punch_FindFresh)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Punch_FindFreshSilent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_Punch_FindHeld)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);
BENCHMARK(BM_Punch_Plain)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);
BENCHMARK(BM_Tunnel_Plain)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);
BENCHMARK(BM_Tunnel_Find)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(1);
BENCHMARK(BM_Tunnel_FindSilent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.iterations == 0 || r.error_occurred) continue;
      auto it = r.counters.find("median_ms");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      ms[name.substr(0, name.find('/'))] = it->second.value;
    }
  }
  std::map<std::string, double> ms;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Error lines only, into a folder of the run's own.
  const std::string log_dir = MakeTempDir("uiroute_bench_");
  WriteFile(log_dir + "/levels.conf", "autoconn_debug=3\nproto_ui_debug=3\nchannel_debug=3\nproxy_debug=3\n");
  Logger::Initialize(Logger::FILE_LOGGER, ustring((log_dir + "/ui.log").c_str()),
                     ustring((log_dir + "/levels.conf").c_str()), 50);
  std::unique_ptr<Peers> peers(new Peers);
  if (!peers->Start()) {
    fprintf(stderr, "cannot start the peers: %s\n", peers->error.c_str());
    peers.reset();
    Logger::Destroy();
    RemoveTree(log_dir);
    return 1;
  }
  g_peers = peers.get();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const struct {
    const char* find;
    const char* plain;
  } pairs[] = {
      {"BM_Silent_Plain", "BM_Direct_Plain"},         {"BM_Direct_Find", "BM_Direct_Plain"},          {"BM_Direct_FindSilentLan", "BM_Direct_Plain"},
      {"BM_Wan_Find", "BM_Wan_Plain"},                {"BM_Wan_FindSilent", "BM_Wan_Plain"},
      {"BM_Punch_FindFresh", "BM_Punch_Plain"},       {"BM_Punch_FindFreshSilent", "BM_Punch_Plain"},
      {"BM_Punch_FindHeld", "BM_Punch_Plain"},        {"BM_Tunnel_Find", "BM_Tunnel_Plain"},
      {"BM_Tunnel_FindSilent", "BM_Tunnel_Plain"},
  };
  for (const auto& p : pairs) {
    const double f = reporter.ms[p.find], b = reporter.ms[p.plain];
    if (f > 0 && b > 0)
      printf("median ratio %-26s / %-16s %8.3f ms / %7.3f ms = %8.1f\n", p.find, p.plain, f, b, f / b);
  }
  g_peers = nullptr;
  peers.reset();
  SetLookupHosts("", "");
  Logger::Destroy();
  RemoveTree(log_dir);
  benchmark::Shutdown();
  return 0;
}
