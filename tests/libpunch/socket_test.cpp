/*
 * Exercises the Socket helpers against the real kernel and the UDT library, mostly over loopback.
 * A test makes a socket through a helper, then reads its flags, options, address or port back with
 * system or UDT calls, so a helper's own return value is not the only evidence. The checksum tests
 * open no socket: they turn hex text into bytes and compare results as they lie in memory. Kernel
 * descriptors and UDT handles are separate kinds, so each has to be closed through its own call.
 */
#include <fcntl.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "loopback.h"

namespace {

using LibPunch::Socket;
using looptest::LoopbackTest;

// Needs an open descriptor: a failed fcntl gives -1, which has the O_NONBLOCK bit set and would
// read as non-blocking.
bool NonBlocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// Gives -1 when the option cannot be read, which no caller expects, so a failed read cannot pass
// for a flag of 0 or 1.
int IntOption(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  if (getsockopt(fd, level, name, &v, &len) != 0) return -1;
  return v;
}

uint32_t BoundAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohl(a.sin_addr.s_addr);
}

// Takes two hex digits per byte, so "220d" gives the bytes 0x22 and 0x0d. Zero bytes are kept in
// the string, a lone last digit is dropped, and text that is not hex makes std::stoi throw.
std::string Bytes(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The two bytes in memory order, ready to compare with packet bytes. On a little-endian host the
// value 0x0d22 gives 22 0d.
std::string Stored(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

using SocketTest = LoopbackTest;

// The address query's UDP socket and then the tunnel's UDT socket use one local port.
TEST_F(SocketTest, UnusedUdpPortIsBoundByUdpThenByUdt) {
  int port = Socket::get_unused_udp_port();
  ASSERT_GT(port, 0);
  int udp = Socket::create_udp_socket(port, false);
  ASSERT_GE(udp, 0);
  EXPECT_EQ(port, Socket::get_socket_port(udp));
  EXPECT_EQ(1, IntOption(udp, SOL_SOCKET, SO_REUSEADDR));
  EXPECT_EQ(SOCK_DGRAM, IntOption(udp, SOL_SOCKET, SO_TYPE));
  EXPECT_TRUE(NonBlocking(udp));
  EXPECT_EQ(0u, BoundAddress(udp));  // all interfaces

  // While the UDP socket holds the port the UDT socket cannot have it.
  int clash = Socket::create_udt_channel_socket(port);
  EXPECT_EQ(-1, clash);
  // The expectation above does not end the test, so a handle made by mistake is closed here;
  // otherwise it would hold the port and upset the bind below.
  if (clash >= 0) UDT::close(clash);

  ASSERT_EQ(0, Socket::close_socket(udp));
  int udt = Socket::create_udt_channel_socket(port);
  ASSERT_GE(udt, 0);
  EXPECT_EQ(port, Socket::get_udt_channel_port(udt));
  UDT::close(udt);
}

TEST_F(SocketTest, UdpSocketIsBlockingWhenAsked) {
  // Port 0 lets the kernel choose, so a port above 0 further down shows that the helper has
  // already bound the socket.
  int udp = Socket::create_udp_socket(0, true);
  ASSERT_GE(udp, 0);
  EXPECT_FALSE(NonBlocking(udp));
  EXPECT_GT(Socket::get_socket_port(udp), 0);
  Socket::close_socket(udp);
}

TEST_F(SocketTest, PortsOutOfRangeAreRefused) {
  // The valid range ends at 65535. Cut to 16 bits, 65536 would become 0 (any free port) and 70000
  // would become 4464, so a helper that only cast the number would succeed here.
  for (int port : {-1, 65536, 70000}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(-1, Socket::create_udp_socket(port, false));
    EXPECT_EQ(-1, Socket::create_udt_channel_socket(port));
    EXPECT_EQ(-1, Socket::create_tcp_listen_socket(port, "127.0.0.1"));
  }
}

TEST_F(SocketTest, LoopbackListenerAcceptsAtTheReportedPort) {
  int listener = Socket::create_tcp_listen_socket(0, "127.0.0.1");
  ASSERT_GE(listener, 0);
  int port = Socket::get_socket_port(listener);
  ASSERT_GT(port, 0);
  EXPECT_EQ(0x7F000001u, BoundAddress(listener));  // reachable from this machine only
  // SO_ACCEPTCONN reads 1 only once listen() has been called on the socket.
  EXPECT_EQ(1, IntOption(listener, SOL_SOCKET, SO_ACCEPTCONN));
  EXPECT_EQ(1, IntOption(listener, SOL_SOCKET, SO_REUSEADDR));
  EXPECT_TRUE(NonBlocking(listener));

  // Non-blocking: nothing pending is "would block", not a wait.
  EXPECT_EQ(-1, ::accept(listener, nullptr, nullptr));
  EXPECT_EQ(WSAEWOULDBLOCK, WSAGetLastError());

  looptest::TcpConnection c = looptest::Connect(listener);
  ASSERT_GE(c.accepted, 0);
  ASSERT_EQ(5, Socket::my_send(c.client, "hello", 5, 0));
  ASSERT_TRUE(looptest::WaitFd(c.accepted, POLLIN));
  // Larger than the message, so a count of 5 comes from what was sent and not from the buffer's
  // size.
  char buf[8];
  EXPECT_EQ(5, Socket::my_recv(c.accepted, buf, sizeof(buf), 0));
  EXPECT_EQ("hello", std::string(buf, 5));
  Socket::close_socket(c.client);
  Socket::close_socket(c.accepted);
  Socket::close_socket(listener);
}

TEST_F(SocketTest, ListenerOnAnAddressThatIsNotIpv4Fails) {
  // A name that would need resolving, an octet above 255, an IPv6 address, and a three-part form
  // that inet_aton takes but inet_pton does not.
  for (const char* ip : {"localhost", "127.0.0.256", "::1", "1.2.3"}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(-1, Socket::create_tcp_listen_socket(0, ip));
  }
}

TEST_F(SocketTest, InitialSockaddr) {
  sockaddr_in a;
  // Filled with a pattern so that a field the helper leaves alone, sin_zero included, shows up as
  // 0x5A instead of passing as zero.
  memset(&a, 0x5A, sizeof(a));
  Socket::initial_sockaddr(&a, AF_INET, 4321, nullptr);
  EXPECT_EQ(AF_INET, a.sin_family);
  EXPECT_EQ(4321, ntohs(a.sin_port));
  EXPECT_EQ(INADDR_ANY, ntohl(a.sin_addr.s_addr));
  for (unsigned char z : a.sin_zero) EXPECT_EQ(0, z);

  Socket::initial_sockaddr(&a, AF_INET, 1, "127.0.0.1");
  EXPECT_EQ(0x7F000001u, ntohl(a.sin_addr.s_addr));
  // A bad address never becomes "any".
  Socket::initial_sockaddr(&a, AF_INET, 1, "nonsense");
  EXPECT_EQ(INADDR_NONE, ntohl(a.sin_addr.s_addr));
}

TEST_F(SocketTest, TcpSocketIsNonBlocking) {
  int s = Socket::create_tcp_socket();
  ASSERT_GE(s, 0);
  EXPECT_TRUE(NonBlocking(s));
  EXPECT_EQ(SOCK_STREAM, IntOption(s, SOL_SOCKET, SO_TYPE));
  EXPECT_EQ(0, Socket::set_blocking(s, true));
  EXPECT_FALSE(NonBlocking(s));
  EXPECT_EQ(0, Socket::set_blocking(s, false));
  EXPECT_TRUE(NonBlocking(s));
  Socket::close_socket(s);
  // These calls use the old descriptor number, so no socket may be opened between the close and
  // the checks: the kernel could hand out the same number again.
  EXPECT_EQ(-1, Socket::set_blocking(s, true));  // closed
  EXPECT_EQ(-1, Socket::set_reuseaddr(s));
  EXPECT_EQ(-1, Socket::get_socket_port(s));
}

// T has to be the type UDT stores for the option, bool for the two SYN flags and int for sizes. It
// starts as false or 0, so a failed read returns no garbage, and the failure names the option.
template <typename T>
T UdtOption(int u, UDTOpt o) {
  T v{};
  int len = sizeof(v);
  EXPECT_NE(UDT::ERROR, UDT::getsockopt(u, 0, o, &v, &len)) << o;
  return v;
}

TEST_F(SocketTest, UdtChannelOptionsReadBackAsSet) {
  int u = Socket::create_udt_channel_socket(0);
  ASSERT_GE(u, 0);
  EXPECT_FALSE(UdtOption<bool>(u, UDT_SNDSYN));
  EXPECT_FALSE(UdtOption<bool>(u, UDT_RCVSYN));
  EXPECT_TRUE(UdtOption<bool>(u, UDT_RENDEZVOUS));
  EXPECT_EQ(1500, UdtOption<int>(u, UDT_MSS));
  EXPECT_EQ(96000, UdtOption<int>(u, UDP_SNDBUF));
  EXPECT_EQ(96000, UdtOption<int>(u, UDP_RCVBUF));
  // UDT keeps its buffers as whole segments of payload (the segment less its 28 header
  // bytes), so 192000 bytes read back rounded down to those.
  const int payload = 1500 - 28;
  // 192000 / 1472 is 130 whole segments, so both buffers read back as 130 * 1472 = 191360.
  EXPECT_EQ(192000 / payload * payload, UdtOption<int>(u, UDT_SNDBUF));
  EXPECT_EQ(192000 / payload * payload, UdtOption<int>(u, UDT_RCVBUF));
  EXPECT_EQ(OPENED, UDT::getsockstate(u));  // bound
  EXPECT_GT(Socket::get_udt_channel_port(u), 0);
  UDT::close(u);
}

TEST_F(SocketTest, RemoteAddressOfTheUdtPeer) {
  int a = -1, b = -1;
  ASSERT_TRUE(looptest::MakeUdtPair(a, b));
  EXPECT_EQ(0x7F000001u, Socket::get_remote_udt_ip(a));
  EXPECT_EQ(0x7F000001u, Socket::get_remote_udt_ip(b));
  // Checked crosswise: the remote port seen from one end must be the local port of the other.
  EXPECT_EQ(Socket::get_udt_channel_port(b), Socket::get_remote_udt_port(a));
  EXPECT_EQ(Socket::get_udt_channel_port(a), Socket::get_remote_udt_port(b));
  UDT::close(a);
  UDT::close(b);

  int lone = Socket::create_udt_channel_socket(0);
  ASSERT_GE(lone, 0);
  // Without a peer the address and the port are 0, whereas asking a closed handle for its own port
  // gives -1.
  EXPECT_EQ(0u, Socket::get_remote_udt_ip(lone));
  EXPECT_EQ(0, Socket::get_remote_udt_port(lone));
  UDT::close(lone);
  EXPECT_EQ(-1, Socket::get_udt_channel_port(lone));
}

TEST_F(SocketTest, RecvTimeoutIsMillisecondsAsATimeval) {
  struct Case {
    int ms;
    long sec, usec;
  };
  // The kernel keeps the time in its ticks, so the values are whole ticks of any rate.
  // -1 is what a DWORD of -1 is: 4294967295 ms.
  const Case cases[] = {
      {0, 0, 0}, {500, 0, 500000}, {1500, 1, 500000}, {60000, 60, 0}, {-1, 4294967, 295000}};
  int s = Socket::create_udp_socket(0, true);
  ASSERT_GE(s, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    ASSERT_EQ(0, Socket::set_recv_timeout(s, c.ms));
    timeval tv{};
    socklen_t len = sizeof(tv);
    ASSERT_EQ(0, getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, &len));
    EXPECT_EQ(c.sec, static_cast<long>(tv.tv_sec));
    // Only the microseconds get slack, one tick at 100 Hz. At that rate 295000 is rounded up to
    // 300000, which is within 10000.
    EXPECT_NEAR(c.usec, static_cast<long>(tv.tv_usec), 10000);
  }
  Socket::close_socket(s);
  EXPECT_EQ(-1, Socket::set_recv_timeout(s, 10));
}

TEST_F(SocketTest, NoSignalIsLeftToTheLayer) {
  int s = Socket::create_tcp_socket();
  ASSERT_GE(s, 0);
  // The socket is open and the answer is still -1, so a caller must not take it for a bad
  // descriptor.
  EXPECT_EQ(-1, Socket::set_nosignal(s));
  Socket::close_socket(s);
}

// A send to a connection its peer has closed fails; it never kills the process, even with
// SIGPIPE back at its default after the layer's start-up.
TEST_F(SocketTest, SendToAClosedPeerFailsWithoutSignal) {
  signal(SIGPIPE, SIG_DFL);
  int listener = Socket::create_tcp_listen_socket(0, "127.0.0.1");
  ASSERT_GE(listener, 0);
  looptest::TcpConnection c = looptest::Connect(listener);
  ASSERT_GE(c.accepted, 0);
  Socket::close_socket(c.client);
  int rc = 0;
  // The first sends after the peer's close can succeed, since the kernel takes the byte before the
  // peer's reset arrives. The loop goes on until one fails, with a bound so that it ends in any
  // case.
  for (int i = 0; i < 1000 && rc >= 0; ++i) {
    looptest::WaitFd(c.accepted, POLLOUT | POLLERR, 200);
    rc = Socket::my_send(c.accepted, "x", 1, 0);
  }
  EXPECT_EQ(-1, rc);
  Socket::close_socket(c.accepted);
  Socket::close_socket(listener);
}

TEST_F(SocketTest, IpChecksum) {
  // The example of RFC 1071.
  const std::string rfc = Bytes("0001f203f4f5f6f7");
  // The words 0001, f203, f4f5 and f6f7 add up to 2ddf0; folding the carry gives ddf2, and its
  // complement is 220d.
  EXPECT_EQ(Bytes("220d"), Stored(Socket::ip_checksum(rfc.data(), 8)));
  // An odd length counts the last byte as the high byte of a word: 0001 + f200.
  EXPECT_EQ(Bytes("0dfe"), Stored(Socket::ip_checksum(rfc.data(), 3)));
  // No data sums to 0, whose complement is ffff.
  EXPECT_EQ(Bytes("ffff"), Stored(Socket::ip_checksum(rfc.data(), 0)));

  // An IPv4 header: its checksum field computed over the header with the field zero, and
  // the header holding it sums to zero.
  std::string ip = Bytes("450000730000400040110000c0a80001c0a800c7");
  uint16_t c = Socket::ip_checksum(ip.data(), static_cast<unsigned>(ip.size()));
  EXPECT_EQ(Bytes("b861"), Stored(c));
  // Copied without a byte swap, as the result is already in the order of the packet. Bytes 10 and
  // 11 are the header's checksum field.
  memcpy(&ip[10], &c, 2);
  EXPECT_EQ(0, Socket::ip_checksum(ip.data(), static_cast<unsigned>(ip.size())));
}

TEST_F(SocketTest, UdpChecksumMatchesOneComputedApart) {
  // fixture/make_udp_datagrams.py computes these in Python.
  std::ifstream in(std::string(LIBPUNCH_FIXTURE_DIR) + "/udp_datagrams.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int cases = 0;
  // One case per line: name, source, destination, datagram in hex and expected checksum in hex.
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string name, src, dst, dgram_hex, sum_hex;
    ASSERT_TRUE(static_cast<bool>(f >> name >> src >> dst >> dgram_hex >> sum_hex)) << line;
    SCOPED_TRACE(name);
    in_addr s{}, d{};
    ASSERT_EQ(1, inet_pton(AF_INET, src.c_str(), &s));
    ASSERT_EQ(1, inet_pton(AF_INET, dst.c_str(), &d));
    std::string dgram = Bytes(dgram_hex);
    // The addresses go in as inet_pton wrote them, in network byte order.
    uint16_t c = Socket::udp_checksum(dgram.data(), static_cast<unsigned>(dgram.size()),
                                      s.s_addr, d.s_addr);
    EXPECT_EQ(Bytes(sum_hex), Stored(c));
    ++cases;
  }
  EXPECT_GE(cases, 4);  // the fixture was read
}

// Raw sockets need a right the test process may not have; without it each gives -1.
TEST_F(SocketTest, RawSockets) {
  struct Case {
    const char* name;
    int (*make)();
    // Whether IP_HDRINCL is expected, which means that the sender writes the IP header itself; the
    // listening socket leaves it off.
    bool own_headers;
  };
  const Case cases[] = {{"icmp raw", Socket::create_icmp_raw_socket, true},
                        {"udp raw", Socket::create_udp_raw_socket, true},
                        {"icmp listen", Socket::create_icmp_listen_socket, false}};
  // A plain system call finds out whether the right is there, so a helper's own failure is not
  // mistaken for a missing right.
  int probe = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (probe < 0) {
    for (const Case& c : cases) EXPECT_EQ(-1, c.make()) << c.name;
    GTEST_SKIP() << "this process may not make raw sockets";
  }
  ::close(probe);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int s = c.make();
    ASSERT_GE(s, 0);
    EXPECT_TRUE(NonBlocking(s));
    EXPECT_EQ(SOCK_RAW, IntOption(s, SOL_SOCKET, SO_TYPE));
    EXPECT_EQ(c.own_headers ? 1 : 0, IntOption(s, IPPROTO_IP, IP_HDRINCL));
    Socket::close_socket(s);
  }
}

}  // namespace
