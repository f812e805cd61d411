// Sockets, connecting with a time limit and an abort flag, and address text.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "io/net.h"
#include "io/socket.h"
#include "net_support.h"

using DedarApplication::Net;
using DedarApplication::Socket;
using nettest::Listener;

// The listeners here are never asked to accept: the kernel finishes each handshake into the listen
// queue, so a connect succeeds with one thread playing both ends. The IPv6 half needs ::1 to be
// configured on the machine.
TEST(NetSocket, ConnectsOverIPv4AndIPv6) {
  Listener v4;
  SOCKET fd = Socket::connectIPv4("127.0.0.1", v4.port(), 5, nullptr);
  ASSERT_NE(INVALID_SOCKET, fd);
  // A time limit leaves the socket non-blocking for the caller's own waits.
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  Socket::_close(fd);

  Listener v6(true);
  fd = Socket::connectIPv6("::1", v6.port(), 5, nullptr);
  ASSERT_NE(INVALID_SOCKET, fd);
  Socket::_close(fd);

  // No time limit: a blocking connect, and the socket stays blocking.
  fd = Socket::connectIPv4("127.0.0.1", v4.port(), 0, nullptr);
  ASSERT_NE(INVALID_SOCKET, fd);
  // A failed fcntl returns -1, which has the O_NONBLOCK bit set, so a bad descriptor fails this
  // check too.
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  Socket::_close(fd);
}

TEST(NetSocket, RefusedConnectLeavesNoSocket) {
  int port;
  {
    // The inner block ends the listener before the connect, which leaves a port number that was
    // real a moment ago but has nothing listening on it.
    Listener l;
    port = l.port();
  }
  // Counted after the listener is gone, so its own descriptor does not disturb the comparison with
  // the count after the failed connect.
  int before = nettest::CountOpenFds();
  EXPECT_EQ(INVALID_SOCKET, Socket::connectIPv4("127.0.0.1", port, 5, nullptr));
  EXPECT_EQ(before, nettest::CountOpenFds());
}

TEST(NetSocket, ConnectGivesUpAtTheTimeLimit) {
  // A listener whose queue is full drops further handshakes, so a connect hangs.
  Listener l(false, 0);
  // This connection is not accepted, so it keeps the one place that a backlog of 0 leaves in the
  // queue. Without it the connect under test would simply succeed.
  SOCKET filler = Socket::connectIPv4("127.0.0.1", l.port(), 1, nullptr);
  ASSERT_NE(INVALID_SOCKET, filler);
  // The slice is a static setting, not one of a socket, so it outlasts this test and is set again
  // once the timed connect is over.
  Socket::setConnectSliceForTest(50);
  int before = nettest::CountOpenFds();
  EXPECT_EQ(INVALID_SOCKET, Socket::connectIPv4("127.0.0.1", l.port(), 1, nullptr));
  EXPECT_EQ(before, nettest::CountOpenFds());
  Socket::setConnectSliceForTest(800);
  Socket::_close(filler);
}

TEST(NetSocket, PresetAbortFlagMakesNoAttempt) {
  Listener l;
  int flag = 1;
  // Socket::connect works on a descriptor the caller made, and the caller still closes it after a
  // failure. connectIPv4 makes its own, so there is nothing to close when it returns
  // INVALID_SOCKET.
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(0, Socket::connect(fd, "127.0.0.1", l.port(), 5, &flag));
  EXPECT_EQ(-1, l.tryAccept());
  Socket::_close(fd);
  EXPECT_EQ(INVALID_SOCKET, Socket::connectIPv4("127.0.0.1", l.port(), 5, &flag));
  EXPECT_EQ(-1, l.tryAccept());
}

TEST(NetSocket, AbortFromAnotherThreadEndsAHangingConnect) {
  Listener l(false, 0);
  SOCKET filler = Socket::connectIPv4("127.0.0.1", l.port(), 1, nullptr);
  ASSERT_NE(INVALID_SOCKET, filler);
  int flag = 0;
  // The flag may be raised before the connect starts or while it waits; the expected result is the
  // same, so the test needs no sleep to line the threads up. The lambda holds `flag` by reference,
  // hence the join before the test returns.
  std::thread setter([&] { __atomic_store_n(&flag, 1, __ATOMIC_RELEASE); });
  // Without the flag this would wait the whole minute.
  EXPECT_EQ(INVALID_SOCKET, Socket::connectIPv4("127.0.0.1", l.port(), 60, &flag));
  setter.join();
  Socket::_close(filler);
  EXPECT_EQ(-1, Socket::waitConnect(filler, 0, nullptr));  // no time limit: fails at once
}

TEST(NetSocket, UnresolvableNameFails) {
  Listener l;
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  // The listener is alive and its port is right, so the name is the one thing that can make this
  // fail. The .invalid domain is reserved and does not resolve.
  EXPECT_NE(0, Socket::connect(fd, "no such host.invalid", l.port(), 1, nullptr));
  Socket::_close(fd);
}

TEST(NetSocket, ClonesShareTheHandleAndOnlyCloseClosesIt) {
  SOCKET fd = socket(AF_INET, SOCK_STREAM, 0);
  Socket* s = new Socket(fd);
  DedarApplication::IOBase* c = s->clone();
  delete c;
  // F_GETFD returns descriptor flags, which may be nonzero on success, so every non-negative
  // result is folded to 0. Deleting the clone must leave the shared descriptor open.
  EXPECT_EQ(0, fcntl(fd, F_GETFD) < 0 ? -1 : 0);
  EXPECT_TRUE(s->isValid());
  EXPECT_EQ(0, s->setLinger(1));
  EXPECT_EQ(0, s->setBlocking(false));
  s->close();
  EXPECT_FALSE(s->isValid());
  EXPECT_EQ(INVALID_SOCKET, s->fd());
  EXPECT_LT(fcntl(fd, F_GETFD), 0);
  delete s;

  // The caller owns the returned object and must close it before deleting it, because deletion
  // alone leaves the descriptor open.
  Socket* made = DedarApplication::CreateSocket(false, 1);
  ASSERT_NE(nullptr, made);
  EXPECT_TRUE(fcntl(made->fd(), F_GETFL) & O_NONBLOCK);
  made->close();
  delete made;
}

TEST(NetSocket, SelectReportsReadinessAndTimeout) {
  nettest::SocketPair p;
  Socket s(p.a);
  // A limit of 0 polls without waiting: 0 means not ready, 1 ready, and -1 an error such as a
  // Socket without a descriptor.
  EXPECT_EQ(0, s.select(DedarApplication::IOBase::MODE_READ, 0));
  EXPECT_EQ(1, s.select(DedarApplication::IOBase::MODE_WRITE, 0));
  ASSERT_EQ(1, ::send(p.b, "x", 1, 0));
  EXPECT_EQ(1, s.select(DedarApplication::IOBase::MODE_READ, 0));
  Socket bad;
  EXPECT_EQ(-1, bad.select(DedarApplication::IOBase::MODE_READ, 0));
}

// ---- Address text ----

TEST(NetAddress, IPv4Table) {
  // An expected port of -1 means the text had none, which differs from an explicit ":0". In the
  // failing rows `ip` and `port` are not compared.
  const struct {
    const char* text;
    int rc;
    unsigned ip[4];
    int port;
  } cases[] = {
      {"10.0.0.1:8080", 0, {10, 0, 0, 1}, 8080},
      {"192.168.1.254", 0, {192, 168, 1, 254}, -1},
      {"0.0.0.0:0", 0, {0, 0, 0, 0}, 0},
      {"255.255.255.255:65535", 0, {255, 255, 255, 255}, 65535},
      {"10.0.0.256", -1, {}, 0},
      {"10.0.0.1:70000", -1, {}, 0},
      {"10.0.0.1:80x", -1, {}, 0},
      {"10.0.0.1:", -1, {}, 0},
      {"10.0.0", -1, {}, 0},
      {"10.0.0.1.5", -1, {}, 0},
      {"10..0.1", -1, {}, 0},
      {"a.b.c.d", -1, {}, 0},
      {"", -1, {}, 0},
      {" 10.0.0.1", -1, {}, 0},
  };
  for (const auto& c : cases) {
    // Neither filler value is expected by a row, so an output that was left unwritten on success
    // shows up as a mismatch.
    unsigned ip[4] = {99, 99, 99, 99};
    int port = 12345;
    EXPECT_EQ(c.rc, Net::ParseIPv4(c.text, ip, &port)) << c.text;
    if (c.rc == 0) {
      for (int i = 0; i < 4; ++i) EXPECT_EQ(c.ip[i], ip[i]) << c.text;
      EXPECT_EQ(c.port, port) << c.text;
    } else {
      EXPECT_EQ(99u, ip[0]) << c.text;  // outputs untouched
      EXPECT_EQ(12345, port) << c.text;
    }
    EXPECT_EQ(c.rc == 0, Net::IsIPv4(c.text)) << c.text;
  }
}

TEST(NetAddress, IPv6Table) {
  const struct {
    const char* text;
    int rc;
    unsigned ip[8];
    int port;
  } cases[] = {
      {"::1", 0, {0, 0, 0, 0, 0, 0, 0, 1}, -1},
      {"[fe80::1]:443", 0, {0xfe80, 0, 0, 0, 0, 0, 0, 1}, 443},
      {"[fe80::1]", 0, {0xfe80, 0, 0, 0, 0, 0, 0, 1}, -1},
      {"::ffff:192.168.1.2", 0, {0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0102}, -1},
      {"[::ffff:10.0.0.1]:80", 0, {0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}, 80},
      {"1:2:3:4:5:6:7:8", 0, {1, 2, 3, 4, 5, 6, 7, 8}, -1},
      {"FD00::ABcd", 0, {0xfd00, 0, 0, 0, 0, 0, 0, 0xabcd}, -1},
      {"1::", 0, {1, 0, 0, 0, 0, 0, 0, 0}, -1},
      {"1:2:3:4:5:6:7::", 0, {1, 2, 3, 4, 5, 6, 7, 0}, -1},
      {"::", -1, {}, 0},
      {"1:2:3", -1, {}, 0},
      {"12345::1", -1, {}, 0},
      {"1::2::3", -1, {}, 0},
      {"1:2:3:4:5:6:7:8:9", -1, {}, 0},
      {"1:2:3:4::5:6:7:8", -1, {}, 0},
      {":1::2", -1, {}, 0},
      {"1:2:3:4:5:6:7:", -1, {}, 0},
      {"[::1]:70000", -1, {}, 0},
      {"[::1]x", -1, {}, 0},
      {"[::1", -1, {}, 0},
      {"::g", -1, {}, 0},
      {"10.0.0.1", -1, {}, 0},
  };
  for (const auto& c : cases) {
    unsigned ip[8] = {99, 99, 99, 99, 99, 99, 99, 99};
    int port = 12345;
    EXPECT_EQ(c.rc, Net::ParseIPv6(c.text, ip, &port)) << c.text;
    if (c.rc == 0) {
      for (int i = 0; i < 8; ++i) EXPECT_EQ(c.ip[i], ip[i]) << c.text << " group " << i;
      EXPECT_EQ(c.port, port) << c.text;
    } else {
      EXPECT_EQ(99u, ip[0]) << c.text;
      EXPECT_EQ(12345, port) << c.text;
    }
  }
}

TEST(NetAddress, LocalAddresses) {
  const struct {
    unsigned ip[4];
    bool local;
  } v4[] = {
      {{10, 1, 2, 3}, true},      {{172, 16, 0, 0}, true},   {{172, 31, 255, 255}, true},
      {{172, 32, 0, 0}, false},   {{172, 15, 0, 1}, false},  {{192, 168, 0, 1}, true},
      {{192, 169, 0, 1}, false},  {{8, 8, 8, 8}, false},
  };
  for (const auto& c : v4) EXPECT_EQ(c.local, Net::IsLocalAddressv4(c.ip)) << c.ip[0] << "." << c.ip[1];
  // The first two share the top seven bits of fc00::/7, while the link-local fe80 differs in them
  // and does not count as local.
  unsigned fd00[8] = {0xfd00, 0, 0, 0, 0, 0, 0, 0};
  unsigned fc12[8] = {0xfc12, 0, 0, 0, 0, 0, 0, 1};
  unsigned fe80[8] = {0xfe80, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_TRUE(Net::IsLocalAddressv6(fd00));
  EXPECT_TRUE(Net::IsLocalAddressv6(fc12));
  EXPECT_FALSE(Net::IsLocalAddressv6(fe80));
}
