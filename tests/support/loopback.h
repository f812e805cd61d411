// Plain sockets to a listener on 127.0.0.1, for tests that play a caller the code under test
// does not control, and a monotonic clock for their deadlines.
#pragma once
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How often `what` stands in `text`, overlapping ones included.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A blocking connection to 127.0.0.1:port; -1 when it is refused.
inline int ConnectLoopback(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a = LoopbackAddress(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A socket bound to 127.0.0.1:port (0: any), not listening; -1 when the port is taken.
inline int BindLoopback(int port = 0) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in a = LoopbackAddress(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The local port of a bound socket, or -1.
inline int PortOf(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// A loopback port nothing listens on at the moment (bound once and let go); -1 when none.
inline int FreeLoopbackPort() {
  int s = BindLoopback(0);
  if (s < 0) return -1;
  int port = PortOf(s);
  ::close(s);
  return port;
}

// True when the peer closed the connection (end of stream or reset) within the time without
// sending anything first: a caller that was refused gets no answer.
inline bool ClosedByPeer(int s, int timeout_ms) {
  const int64_t end = NowMs() + timeout_ms;
  for (;;) {
    const int64_t left = end - NowMs();
    if (left <= 0) return false;
    pollfd p{s, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0) continue;
    char c;
    return recv(s, &c, 1, 0) <= 0;
  }
}

}  // namespace testsupport
