// Four threads send requests through one connection's pool of four channels to the NAS
// simulator: once with the channels kept open between requests (the server grants 30 s),
// once with a fresh channel for every request (the server grants none, so each request
// opens, secures and introduces its channel again). Plain and SSL connections. The run
// ends with the ratio of the two rates.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "connection.h"
#include "nas_sim.h"
#include "pobject.h"
#include "proto-client.h"
#include "proto-common.h"
#include "protocol-client.h"
#include "stream.h"

namespace {

const char kSession[] = "bench-session";

NasSim* g_sim = nullptr;
Connection* g_conn[2] = {nullptr, nullptr};  // [use_ssl]

void Requests(benchmark::State& state, bool ssl, bool reuse) {
  if (state.thread_index() == 0) {
    g_sim->ClearScripts();
    g_sim->Requests(-1, true);  // keep the simulator's record small
    if (!reuse) g_sim->Script(SCMD_SHARE_LINK, NasSim::Obj({{"alive", 0}, {"persist", true}}));
  }
  Connection conn(*g_conn[ssl ? 1 : 0]);
  PStream stream;
  ProtocolClient client(&stream, conn);
  PObject request, response;
  InitRequest(request, "get_link");
  request["session"] = kSession;
  request["path"] = "/bench/file.txt";
  for (auto _ : state) {
    if (client.Request(SCMD_SHARE_LINK, request, response, 90) != 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Plain_Reuse(benchmark::State& s) { Requests(s, false, true); }
void BM_Plain_FreshChannel(benchmark::State& s) { Requests(s, false, false); }
void BM_SSL_Reuse(benchmark::State& s) { Requests(s, true, true); }
void BM_SSL_FreshChannel(benchmark::State& s) { Requests(s, true, false); }

BENCHMARK(BM_Plain_Reuse)->Threads(4)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Plain_FreshChannel)->Threads(4)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SSL_Reuse)->Threads(4)->UseRealTime()->MinTime(3);
BENCHMARK(BM_SSL_FreshChannel)->Threads(4)->UseRealTime()->MinTime(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      std::map<std::string, benchmark::Counter>::const_iterator it =
          r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.benchmark_name();
      rates[name.substr(0, name.find('/'))] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::unique_ptr<NasSim> sim(new NasSim);
  if (!sim->Start()) {
    fprintf(stderr, "cannot start the NAS simulator: %s\n", sim->error().c_str());
    return 1;
  }
  g_sim = sim.get();
  Channel::SetVerifyCAPath(ustring(sim->ca_file().c_str()));
  for (int ssl = 0; ssl < 2; ++ssl) {
    ConnectionInfo info;
    info.conn_id = 1 + ssl;
    info.server_ip = ustring("127.0.0.1");
    info.server_port = sim->port();
    info.server_name = ustring("nas.test");
    info.session = ustring(kSession);
    info.use_ssl = ssl != 0;
    info.version_info.build_number = 3400;
    g_conn[ssl] = new Connection(info, nullptr, nullptr);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* kind : {"Plain", "SSL"}) {
    const double reuse = reporter.rates[std::string("BM_") + kind + "_Reuse"];
    const double fresh = reporter.rates[std::string("BM_") + kind + "_FreshChannel"];
    if (reuse > 0 && fresh > 0) {
      printf("%s: %.0f requests/s with reuse, %.0f with a fresh channel each; ratio %.2f\n",
             kind, reuse, fresh, reuse / fresh);
    }
  }
  for (Connection*& c : g_conn) {
    delete c;
    c = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
