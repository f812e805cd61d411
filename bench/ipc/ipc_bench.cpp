// One request over local IPC, as the tray and the daemon send them: a small message with its
// token, read whole by the listener within the request deadline; and the same with the reply
// read back within the reply deadline. The time is that of the guarded reads alone, so the
// cost of arming and ending a deadline shows in every message. The concurrent case has four
// threads, each with its own listener, at once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "ipc.h"
#include "pobject.h"

namespace {

const char* const kToken = "0123456789abcdef0123456789abcdef";

struct Pair {
  IPCListener listener;
  int port = -1;
  Pair() {
    listener.setToken(kToken);
    port = listener.prepare(0);
    timeval wait{5, 0};
    listener.setTimeout(wait);
  }
};

PObject Request() {
  PObject m;
  m["action"] = "get_status";
  m["session_id"] = static_cast<PObject::integer_type>(42);
  return m;
}

// One request; with `reply`, the listener answers and the caller reads the answer. False
// when anything failed. `took` gets the seconds of the guarded reads alone (the connection's
// set-up and lingering close are the same either way and would hide them).
bool OneMessage(Pair& p, bool reply, double& took) {
  IPCSender sender;
  sender.setToken(kToken);
  if (sender.connect(p.port) != 0 || sender.send(Request()) != 0) return false;
  if (!p.listener.isReady()) return false;
  const int s = p.listener.accept();
  if (s < 0) return false;
  Channel c(IPCSender::kChannelBuffer);
  PObject got;
  auto start = std::chrono::steady_clock::now();
  if (p.listener.receive(s, c, got) != 0) return false;
  bool ok = true;
  if (reply) {
    PObject answer;
    answer["status"] = "uptodate";
    PStream stream;
    PObject back;
    ok = stream.Send(c, answer) == PStream::ERR_OK && sender.recv(back) == 0;
  }
  took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ok;
}

void Run(benchmark::State& state, bool reply) {
  Pair p;
  if (p.port <= 0) {
    state.SkipWithError("no port");
    return;
  }
  for (auto _ : state) {
    double took = 0;
    if (!OneMessage(p, reply, took)) {
      state.SkipWithError("a message failed");
      return;
    }
    state.SetIterationTime(took);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_IpcRequest(benchmark::State& state) { Run(state, false); }
void BM_IpcRequestAndReply(benchmark::State& state) { Run(state, true); }

}  // namespace

BENCHMARK(BM_IpcRequest)->Threads(1)->Threads(4)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IpcRequestAndReply)->Threads(1)->Threads(4)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
