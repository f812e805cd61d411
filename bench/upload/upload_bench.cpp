// Upload requests one after another on one channel to a loopback server that keeps the
// system's default sending rules (it never sets TCP_NODELAY) and answers each request as
// soon as its last byte is in: what a request costs in waits, not in work. The server knows
// the request's length from an encoding of the same request in memory.
//
//   build/bench/upload/upload_bench --benchmark_repetitions=3
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "channel.h"
#include "memory_channel.h"
#include "pobject.h"
#include "proto-client.h"
#include "proto-common.h"
#include "stream.h"
#include "win32.h"

namespace {

const unsigned char kUploadCmd = 23;

// A file of `size` bytes on a drive of its own, removed with the object.
struct Source {
  explicit Source(size_t size) {
    char tmpl[] = "/tmp/upload-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("WIN32_DRIVE_U", dir.c_str(), 1);
    std::ofstream(dir + "/f.bin", std::ios::binary) << std::string(size, 'x');
  }
  ~Source() {
    std::remove((dir + "/f.bin").c_str());
    rmdir(dir.c_str());
  }
  std::string dir;
};

PObject Request(size_t size) {
  PObject req;
  InitRequest(req, "upload");
  req["session"] = "s1";
  req["path"] = "/docs/a.txt";
  PObject& block = req["file"];
  block["size"] = static_cast<PObject::integer_type>(size);
  block["hash"] = "0123456789abcdef0123456789abcdef";
  block["refer"] = false;
  block["is_delta"] = false;
  PObject::binary_type data;
  data.path = ustring("U:\\f.bin");
  data.length = size;
  block["data"] = data;
  return req;
}

// The bytes one request takes on the wire, and one reply.
void Encode(const PObject& req, std::string& request, std::string& reply) {
  MemoryChannel m;
  PStream s;
  ProtoWriteHeader(m, 0, kUploadCmd);
  s.Send(m, req);
  request = m.out;
  MemoryChannel r;
  PObject rsp;
  rsp["error"]["code"] = static_cast<PObject::integer_type>(0);
  s.Send(r, rsp);
  reply = r.out;
}

// Reads whole requests of `request_len` bytes and answers each; ends when the client closes.
void Serve(int listener, size_t request_len, std::string reply) {
  int fd = accept(listener, nullptr, nullptr);
  std::string buf(65536, '\0');
  for (bool open = fd >= 0; open;) {
    for (size_t got = 0; got < request_len;) {
      ssize_t n = recv(fd, &buf[0], std::min(buf.size(), request_len - got), 0);
      if (n <= 0) {
        open = false;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (open && send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size()))
      open = false;
  }
  if (fd >= 0) close(fd);
}

void BM_UploadRequests(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Source src(size);
  PObject req = Request(size);
  std::string request, reply;
  Encode(req, request, reply);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread server(Serve, listener, request.size(), reply);

  Channel ch(81920);
  if (ch.Open("127.0.0.1", ntohs(addr.sin_port)) != 0) {
    state.SkipWithError("cannot connect");
  } else {
    PStream stream;
    for (auto _ : state) {
      PObject rsp;
      if (RunProtocol(ch, stream, kUploadCmd, req, rsp) != 0) {
        state.SkipWithError("request failed");
        break;
      }
    }
  }
  ch.Close();
  server.join();
  close(listener);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_UploadRequests)->Arg(4096)->Arg(65536)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
