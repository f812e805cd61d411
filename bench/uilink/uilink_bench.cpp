// The tray's link to the daemon on loopback, each against a plain socket loop in the same run:
//   Notice/Handler     connect, one notice with the notice token, close, up to the queued
//                      signal in the receiver's thread (the listener reads within the IPC
//                      limits and checks the token)
//   Notice/Plain       a thread that accepts, reads the same bytes to their end and closes
//   Request/Call       sendDaemonRequest round trips to the stand-in daemon (1 and 3 callers)
//   Request/Plain      connect, send the same request bytes, read the reply, close
// Ratios: Handler / Plain and Call / Plain, items per second.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "daemon-request.h"
#include "fake_dravik.h"
#include "message-handler.h"

namespace {

using fakedravik::Encode;
using fakedravik::Value;

Value Notice() {
  return Value::Of({{"notify", "recent_file"},
                    {"session_id", 7},
                    {"path", "/projects/report/chapter-03.docx"},
                    {"is_dir", 0},
                    {"event_type", 3}});
}

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Runs the event loop until `n` signals have arrived.
void PumpUntil(const std::atomic<long>& got, long n) {
  while (got.load() < n) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

void BM_Notice_Handler(benchmark::State& state) {
  MessageHandler handler(FreePort());
  QObject receiver;
  std::atomic<long> got{0};
  QObject::connect(&handler, &MessageHandler::sigHandleDaemonNotify_StartToDaemonManager,
                   &receiver, [&](PObject) { ++got; });
  if (handler.listen() != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  Value v = Notice();
  v["notice_token"] = uiNoticeToken();
  const std::string bytes = Encode(v);
  QTimer tick;  // wakes the loop should a wake-up be missed
  tick.start(10);
  long sent = 0;
  for (auto _ : state) {
    if (!fakedravik::SendRaw(handler.port(), bytes)) {
      state.SkipWithError("send failed");
      break;
    }
    PumpUntil(got, ++sent);
  }
  state.SetItemsProcessed(state.iterations());
  handler.stop();
}

void BM_Notice_Plain(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 32);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  Value v = Notice();
  v["notice_token"] = uiNoticeToken();
  const std::string bytes = Encode(v);
  std::mutex m;
  std::condition_variable cv;
  long served = 0;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      size_t total = 0;
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
      ::close(c);
      std::lock_guard<std::mutex> g(m);
      if (total == bytes.size()) ++served;
      cv.notify_all();
    }
  });
  long sent = 0;
  for (auto _ : state) {
    if (!fakedravik::SendRaw(port, bytes)) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return served >= sent; });
  }
  state.SetItemsProcessed(state.iterations());
  stop = true;
  server.join();
  ::close(fd);
}

std::unique_ptr<fakedravik::FakeDravik>& Daemon() {
  static std::unique_ptr<fakedravik::FakeDravik> d;
  return d;
}

void BM_Request_Call(benchmark::State& state) {
  PObject request;
  request[ustring("action")] = "get_status";
  for (auto _ : state) {
    PObject reply;
    if (sendDaemonRequest(request, reply) != 0) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Request_Plain(benchmark::State& state) {
  Value v = Value::Of({{"action", "get_status"}});
  v["ipc_token"] = uiIpcToken();
  const std::string bytes = Encode(v);
  const int port = Daemon()->port();
  for (auto _ : state) {
    int s = fakedravik::Connect(port);
    bool ok = s >= 0 && fakedravik::WriteAll(s, bytes);
    std::string in;
    Value reply;
    char buf[4096];
    while (ok) {
      ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
      int r = fakedravik::Decode(in, reply);
      if (r != 0) {
        ok = r == 1;
        break;
      }
    }
    if (s >= 0) ::close(s);
    if (!ok) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Notice_Handler)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Notice_Plain)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Request_Call)->Threads(1)->Threads(3)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Request_Plain)->Threads(1)->Threads(3)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qRegisterMetaType<PObject>("PObject");
  Daemon().reset(new fakedravik::FakeDravik(uiIpcToken()));
  Daemon()->SetRecording(false);
  setDaemonPort(Daemon()->port());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Daemon().reset();
  return 0;
}
