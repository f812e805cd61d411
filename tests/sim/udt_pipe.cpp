// udt_pipe: the UDT half of the NAS relay-end simulator. It knows nothing of frames: it
// binds a UDT rendezvous socket on 127.0.0.1, reports its port, and once told whom to meet,
// rendezvous-connects there and carries raw bytes both ways between the UDT stream and one
// TCP connection to 127.0.0.1 (relay_sim.py's codec).
//
//   udt_pipe [--port P]
// stdout: {"port": P}, then {"event": "connected"} / {"event": "connect_failed"} /
//         {"event": "ended", "why": ...}
// stdin:  "connect IP PORT TCPPORT" (one line); end of input ends the program.
//
// When the TCP side closes, the UDT socket is closed (a shutdown, no frame of any kind) and
// the program ends; when the UDT side breaks, the TCP connection is closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <udt/udt.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex g_out;

void Say(const std::string& json) {
  std::lock_guard<std::mutex> g(g_out);
  std::cout << json << std::endl;
}

template <typename T>
void Opt(UDTSOCKET u, UDTOpt o, T v) {
  UDT::setsockopt(u, 0, o, &v, sizeof(v));
}

[[noreturn]] void End(UDTSOCKET u, int tcp, const char* why) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();  // the first one ends the process
  }
  Say(std::string("{\"event\": \"ended\", \"why\": \"") + why + "\"}");
  if (tcp >= 0) shutdown(tcp, SHUT_RDWR);
  UDT::close(u);  // lingers up to 2 s for unsent bytes, then tells the peer
  // No close(tcp): the other thread may still be inside a recv on it; the shutdown above
  // has woken it and told the peer, and _exit closes the descriptor.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "--port") == 0) port = atoi(argv[i + 1]);
  }
  UDT::startup();
  UDTSOCKET u = UDT::socket(AF_INET, SOCK_STREAM, 0);
  Opt(u, UDT_RENDEZVOUS, true);
  Opt(u, UDT_MSS, 1500);
  Opt(u, UDP_SNDBUF, 96000);
  Opt(u, UDP_RCVBUF, 96000);
  Opt(u, UDT_SNDBUF, 192000);
  Opt(u, UDT_RCVBUF, 192000);
  linger lg;
  lg.l_onoff = 1;
  lg.l_linger = 2;
  Opt(u, UDT_LINGER, lg);
  sockaddr_in me;
  memset(&me, 0, sizeof(me));
  me.sin_family = AF_INET;
  me.sin_port = htons(static_cast<uint16_t>(port));
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (UDT::bind(u, reinterpret_cast<sockaddr*>(&me), sizeof(me)) == UDT::ERROR) {
    Say("{\"error\": \"bind\"}");
    return 1;
  }
  int len = sizeof(me);
  UDT::getsockname(u, reinterpret_cast<sockaddr*>(&me), &len);
  Say("{\"port\": " + std::to_string(ntohs(me.sin_port)) + "}");

  std::string line;
  if (!std::getline(std::cin, line)) return 0;
  char ip[64] = {0};
  int peer_port = 0, tcp_port = 0;
  if (sscanf(line.c_str(), "connect %63s %d %d", ip, &peer_port, &tcp_port) != 3) {
    Say("{\"event\": \"connect_failed\", \"why\": \"bad line\"}");
    return 1;
  }
  // The rest of standard input only tells when to end.
  std::thread([u] {
    std::string rest;
    while (std::getline(std::cin, rest)) {
    }
    End(u, -1, "stdin");
  }).detach();

  sockaddr_in peer;
  memset(&peer, 0, sizeof(peer));
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(peer_port));
  inet_pton(AF_INET, ip, &peer.sin_addr);
  if (UDT::connect(u, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == UDT::ERROR) {
    Say("{\"event\": \"connect_failed\", \"why\": \"" +
        std::string(UDT::getlasterror().getErrorMessage()) + "\"}");
    UDT::close(u);
    return 1;
  }
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(tcp_port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    Say("{\"event\": \"connect_failed\", \"why\": \"tcp\"}");
    End(u, tcp, "tcp connect");
  }
  int one = 1;
  setsockopt(tcp, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  Say("{\"event\": \"connected\"}");

  std::thread up([u, tcp] {
    static char buf[65536];
    for (;;) {
      int n = UDT::recv(u, buf, sizeof(buf), 0);
      if (n <= 0) End(u, tcp, "udt");
      int off = 0;
      while (off < n) {
        ssize_t w = send(tcp, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) End(u, tcp, "tcp send");
        off += static_cast<int>(w);
      }
    }
  });
  static char buf[65536];
  for (;;) {
    ssize_t n = recv(tcp, buf, sizeof(buf), 0);
    if (n <= 0) End(u, tcp, "tcp");
    int off = 0;
    while (off < n) {
      int w = UDT::send(u, buf + off, static_cast<int>(n - off), 0);
      if (w == UDT::ERROR) End(u, tcp, "udt send");
      off += w;
    }
  }
}
