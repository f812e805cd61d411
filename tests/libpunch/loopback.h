// Loopback helpers of the relay library's tests: Winsock and UDT started per test, a
// connected UDT rendezvous pair, TCP connections through a listener of the library, and
// bounded waits for a condition (no test sleeps).
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <udt/udt.h>

#include <chrono>
#include <set>
#include <string>

#include "punch-socket.h"
#include "relay-frame.h"

namespace looptest {

constexpr uint16_t kCheckConstant = 0x6C21;
constexpr int kWaitMs = 10000;  // the bound of every wait; a passing test never reaches it

using Clock = std::chrono::steady_clock;

inline bool Expired(Clock::time_point start, int ms = kWaitMs) {
  return Clock::now() - start > std::chrono::milliseconds(ms);
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    ASSERT_EQ(0, UDT::startup());
    LibPunch::SetRelayCheckConstant(kCheckConstant);
  }
  void TearDown() override { UDT::cleanup(); }
};

inline bool Connected(int u) { return UDT::getsockstate(u) == CONNECTED; }
inline bool Gone(int u) {
  UDTSTATUS s = UDT::getsockstate(u);
  return s == BROKEN || s == CLOSING || s == CLOSED || s == NONEXIST;
}

// Two tunnel sockets of the library at two loopback ports, each connecting to the other in
// rendezvous mode; true once both are connected.
inline bool MakeUdtPair(int& a, int& b) {
  a = LibPunch::Socket::create_udt_channel_socket(0);
  b = LibPunch::Socket::create_udt_channel_socket(0);
  if (a < 0 || b < 0) return false;
  sockaddr_in to;
  LibPunch::Socket::initial_sockaddr(&to, AF_INET, LibPunch::Socket::get_udt_channel_port(b),
                                     "127.0.0.1");
  if (UDT::connect(a, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == UDT::ERROR) return false;
  LibPunch::Socket::initial_sockaddr(&to, AF_INET, LibPunch::Socket::get_udt_channel_port(a),
                                     "127.0.0.1");
  if (UDT::connect(b, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == UDT::ERROR) return false;
  // A connected socket becomes writable: wait for that, not for a time.
  int eid = UDT::epoll_create();
  int out = UDT_EPOLL_OUT;
  UDT::epoll_add_usock(eid, a, &out);
  UDT::epoll_add_usock(eid, b, &out);
  auto start = Clock::now();
  while (!(Connected(a) && Connected(b)) && !Expired(start)) {
    std::set<UDTSOCKET> w;
    UDT::epoll_wait(eid, nullptr, &w, 100);
  }
  UDT::epoll_release(eid);
  return Connected(a) && Connected(b);
}

// Receives on a UDT socket until `want` bytes came, or, with want < 0, until the
// connection has gone and nothing more is left to read. Bounded by kWaitMs.
inline std::string RecvUdt(int u, int want) {
  std::string got;
  int eid = UDT::epoll_create();
  int in = UDT_EPOLL_IN | UDT_EPOLL_ERR;
  UDT::epoll_add_usock(eid, u, &in);
  auto start = Clock::now();
  while (!Expired(start) && (want < 0 || static_cast<int>(got.size()) < want)) {
    char buf[4096];
    int n = UDT::recv(u, buf, sizeof(buf), 0);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == UDT::ERROR && UDT::getlasterror_code() != LibPunch::RELAY_RECV_NO_DATA) break;
    // The library's epoll does not report a broken connection, so the state is read too.
    if (want < 0 && Gone(u)) {
      n = UDT::recv(u, buf, sizeof(buf), 0);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
        continue;
      }
      break;
    }
    std::set<UDTSOCKET> r;
    UDT::epoll_wait(eid, &r, nullptr, 100);
  }
  UDT::epoll_release(eid);
  return got;
}

// A TCP connection to a listener of the library: the connecting end (blocking) and the
// accepted one.
struct TcpConnection {
  int client = -1;
  int accepted = -1;
};

inline int ListenerPort(int listener) { return LibPunch::Socket::get_socket_port(listener); }

inline bool WaitFd(int fd, short events, int ms = kWaitMs) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) == 1;
}

inline TcpConnection Connect(int listener) {
  TcpConnection c;
  c.client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to;
  LibPunch::Socket::initial_sockaddr(&to, AF_INET, ListenerPort(listener), "127.0.0.1");
  if (::connect(c.client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return c;
  if (WaitFd(listener, POLLIN)) c.accepted = ::accept(listener, nullptr, nullptr);
  if (c.accepted >= 0) LibPunch::Socket::set_blocking(c.accepted, false);
  return c;
}

// True when the far end of `fd` closed: a read gives 0 (or the connection was reset).
inline bool PeerClosed(int fd) {
  auto start = Clock::now();
  while (!Expired(start)) {
    if (!WaitFd(fd, POLLIN, 200)) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return true;
  }
  return false;
}

// The test's own reading of a header, apart from the library's parser.
struct Header {
  int session, service, type, check, length;
};
inline Header ReadHeader(const std::string& b, size_t at = 0) {
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(b[at + i]); };
  return {u8(0) << 8 | u8(1), u8(2), u8(3), u8(4) << 8 | u8(5), u8(6) << 8 | u8(7)};
}

}  // namespace looptest
