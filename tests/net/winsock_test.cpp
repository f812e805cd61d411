// Winsock behaviour of the layer that the socket classes rely on.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "net_support.h"
#include "win32.h"

using nettest::Listener;
using nettest::SocketPair;

namespace {

// The socket goes non-blocking before connect, so the call returns at once with the handshake
// still pending or already refused. The result of connect is dropped, and since nothing after it
// touches errno, the caller can still read it through WSAGetLastError. The caller owns the
// descriptor.
int ConnectNonBlocking(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  u_long on = 1;
  ioctlsocket(fd, FIONBIO, &on);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

// A connect to this port is refused as long as no other process takes it in the meantime.
int FreePort() {
  Listener l;
  return l.port();  // closed again when l goes
}

}  // namespace

TEST(NetWinsock, StartupAndItsTestHook) {
  WSADATA d;
  ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &d));
  EXPECT_EQ(MAKEWORD(2, 2), d.wVersion);
  w32::SetWsaStartupFailure(WSASYSNOTREADY);
  EXPECT_EQ(WSASYSNOTREADY, WSAStartup(MAKEWORD(2, 2), &d));
  // Setting 0 takes the forced failure back, so the tests that run later in this process do not
  // inherit it.
  w32::SetWsaStartupFailure(0);
  EXPECT_EQ(0, WSAStartup(MAKEWORD(2, 2), &d));
  EXPECT_EQ(0, WSACleanup());
}

TEST(NetWinsock, ErrnoMapsToWsaCodes) {
  const struct {
    int err;
    int wsa;
  } cases[] = {
      {0, 0},
      {EWOULDBLOCK, WSAEWOULDBLOCK},
      {EINPROGRESS, WSAEWOULDBLOCK},  // what Windows reports for a pending connect
      {EALREADY, WSAEALREADY},
      {ECONNREFUSED, WSAECONNREFUSED},
      {ETIMEDOUT, WSAETIMEDOUT},
      {ECONNRESET, WSAECONNRESET},
      {EPIPE, WSAECONNRESET},
      {ENOTCONN, WSAENOTCONN},
      {ENOTSOCK, WSAENOTSOCK},
      {EHOSTUNREACH, WSAEHOSTUNREACH},
      {EADDRINUSE, WSAEADDRINUSE},
      {EINTR, WSAEINTR},
  };
  // The mapping cannot be reversed from the code alone: EWOULDBLOCK and EINPROGRESS share one WSA
  // code, as do ECONNRESET and EPIPE.
  for (const auto& c : cases) {
    errno = c.err;
    EXPECT_EQ(c.wsa, WSAGetLastError()) << "errno " << c.err;
  }
  // The other direction: setting a WSA code stores the matching errno, so both views share one
  // error state.
  WSASetLastError(WSAECONNREFUSED);
  EXPECT_EQ(ECONNREFUSED, errno);
  EXPECT_EQ(WSAECONNREFUSED, WSAGetLastError());
}

TEST(NetWinsock, FailedConnectShowsInExceptionSetOnly) {
  int fd = ConnectNonBlocking(FreePort());
  // Loopback may refuse within the connect call itself or leave it pending, so either code is
  // right.
  EXPECT_TRUE(WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAECONNREFUSED);
  fd_set w, e;
  FD_ZERO(&w);
  FD_ZERO(&e);
  FD_SET(fd, &w);
  FD_SET(fd, &e);
  struct timeval tv = {5, 0};
  // Winsock ignores the first argument, so callers pass 0. A POSIX select would watch no
  // descriptor with that value, hence the wrapper has to work out the range from the sets.
  int r = w32::select(0, nullptr, &w, &e, &tv);
  // POSIX reports a failed connect as writable. Here it must count once, in the exception set, and
  // be taken out of the write set.
  EXPECT_EQ(1, r);
  EXPECT_TRUE(FD_ISSET(fd, &e));
  EXPECT_FALSE(FD_ISSET(fd, &w));
  // The error stays for the caller to fetch, as on Windows.
  int err = 0;
  socklen_t len = sizeof(err);
  // Reading SO_ERROR also clears it. If the wait had used it up while telling failure from
  // success, this would give 0.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  EXPECT_EQ(ECONNREFUSED, err);
  closesocket(fd);
}

TEST(NetWinsock, GoodConnectIsWritableAndTimeoutUnchanged) {
  Listener l;
  int fd = ConnectNonBlocking(l.port());
  fd_set w, e;
  FD_ZERO(&w);
  FD_ZERO(&e);
  FD_SET(fd, &w);
  FD_SET(fd, &e);
  const struct timeval tv = {5, 250000};
  // Linux select writes the time left into its argument, while Winsock leaves it alone. Callers
  // may reuse one timeval in a loop, which would otherwise shrink from 5.25 seconds towards zero.
  struct timeval copy = tv;
  EXPECT_EQ(1, w32::select(0, nullptr, &w, &e, &copy));
  EXPECT_TRUE(FD_ISSET(fd, &w));
  EXPECT_FALSE(FD_ISSET(fd, &e));
  EXPECT_EQ(tv.tv_sec, copy.tv_sec);
  EXPECT_EQ(tv.tv_usec, copy.tv_usec);

  // A wait that times out leaves the sets empty and the time value as it was.
  fd_set r;
  // The listener's side sends nothing, so the socket has nothing to read and the zero timeout
  // makes this a plain poll.
  FD_ZERO(&r);
  FD_SET(fd, &r);
  struct timeval zero = {0, 0};
  EXPECT_EQ(0, w32::select(0, &r, nullptr, nullptr, &zero));
  EXPECT_FALSE(FD_ISSET(fd, &r));
  closesocket(fd);
}

TEST(NetWinsock, PeerCloseIsReadableNotException) {
  SocketPair p;
  ::close(p.b);
  // The number is free for reuse once closed, so the pair must not keep it and close it a second
  // time.
  p.b = -1;
  fd_set r, e;
  FD_ZERO(&r);
  FD_ZERO(&e);
  FD_SET(p.a, &r);
  FD_SET(p.a, &e);
  struct timeval tv = {1, 0};
  // End of stream counts as readable, because a recv would return 0 without blocking.
  EXPECT_EQ(1, w32::select(0, &r, nullptr, &e, &tv));
  EXPECT_TRUE(FD_ISSET(p.a, &r));
  EXPECT_FALSE(FD_ISSET(p.a, &e));
}

TEST(NetWinsock, IoctlNonBlockingAndBytesWaiting) {
  SocketPair p;
  u_long on = 1;
  ASSERT_EQ(0, ioctlsocket(p.a, FIONBIO, &on));
  EXPECT_TRUE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
  u_long off = 0;
  ASSERT_EQ(0, ioctlsocket(p.a, FIONBIO, &off));
  EXPECT_FALSE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
  ASSERT_EQ(5, ::send(p.b, "hello", 5, 0));
  u_long n = 0;
  ASSERT_EQ(0, ioctlsocket(p.a, FIONREAD, &n));
  EXPECT_EQ(5u, n);
  // A bad descriptor must give SOCKET_ERROR and leave an error that WSAGetLastError can translate.
  EXPECT_EQ(SOCKET_ERROR, ioctlsocket(-1, FIONBIO, &on));
  EXPECT_EQ(WSAEBADF, WSAGetLastError());
}

TEST(NetWinsock, WriteToClosedPeerRaisesNoSignal) {
  WSADATA d;
  WSAStartup(MAKEWORD(2, 2), &d);
  SocketPair p;
  ::close(p.b);
  p.b = -1;
  // A plain write (as OpenSSL does) would end the process with SIGPIPE if it were not ignored.
  EXPECT_EQ(-1, ::write(p.a, "x", 1));
  EXPECT_EQ(EPIPE, errno);
  // A null new action only queries the handler. Ignoring has to hold for the whole process, as
  // write takes no per-call flag such as MSG_NOSIGNAL.
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  EXPECT_EQ(SIG_IGN, sa.sa_handler);
}

TEST(NetWinsock, EventsSignalAndReset) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, ev);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 0));
  SetEvent(ev);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 0));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, 0));  // manual reset stays set
  ResetEvent(ev);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ev, 0));
  CloseHandle(ev);

  // Auto reset and initially set: the first wait succeeds and consumes the signal, so the second
  // one times out.
  HANDLE autoev = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(autoev, 0));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(autoev, 0));
  CloseHandle(autoev);
}

class NetTransmitFile : public ::testing::Test {
 protected:
  void SetUp() override {
    data_.resize(3 << 20);
    // The multiplier alone repeats every 256 bytes. The shifted term adds one per 2048-byte block,
    // so byte 0 is 0 and byte 2048 is 1, and data sent from a wrong block shows.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>(i * 7 + (i >> 11));
    drive_.writeFile("data.bin", data_);
    file_ = CreateFileW(drive_.wwin("data.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file_);
  }
  // Runs before drive_ is destroyed, so the file is no longer open when its folder goes.
  void TearDown() override { CloseHandle(file_); }

  nettest::TempDrive drive_;
  std::string data_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

TEST_F(NetTransmitFile, SendsTheRegionFromTheOverlappedOffset) {
  SocketPair p;
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov = {};
  ov.u.s.Offset = 1000;
  ov.hEvent = ev;
  std::string got;
  // The region may exceed what the socket buffers hold, so someone has to read while TransmitFile
  // sends.
  std::thread reader([&] { got = nettest::ReadAll(p.b); });
  ASSERT_TRUE(TransmitFile(p.a, file_, 200000, 0, &ov, nullptr, TF_WRITE_BEHIND));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ev, INFINITE));
  DWORD sent = 0, flags = 0;
  ASSERT_TRUE(WSAGetOverlappedResult(p.a, &ov, &sent, TRUE, &flags));
  EXPECT_EQ(200000u, sent);
  ::shutdown(p.a, SHUT_WR);
  // Joined only after the shutdown, which gives the reader its end of stream. The other way round,
  // the join could wait for ever.
  reader.join();
  EXPECT_TRUE(got == data_.substr(1000, 200000));
  // The socket's own mode is left as it was (blocking).
  EXPECT_FALSE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
  CloseHandle(ev);
}

TEST_F(NetTransmitFile, StalledPeerEndsAtTheAbortTestWithWhatWasSent) {
  SocketPair p;
  nettest::SetSendBuffer(p.a, 65536);
  nettest::SetRecvBuffer(p.b, 65536);
  int asked = 0;
  // Nobody reads p.b, so the small buffers fill long before 3 MiB are sent. The test answers no
  // once and yes from the second call on, which ends the transfer.
  w32::TransmitLimits limits(0, [&] { return ++asked >= 2; });
  OVERLAPPED ov = {};
  ASSERT_TRUE(TransmitFile(p.a, file_, static_cast<DWORD>(data_.size()), 0, &ov, nullptr, 0));
  DWORD sent = 0, flags = 0;
  ASSERT_TRUE(WSAGetOverlappedResult(p.a, &ov, &sent, FALSE, &flags));
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, data_.size());
  EXPECT_EQ(2, asked);

  // Nothing more fits: the next call fails as aborted.
  OVERLAPPED ov2 = {};
  ov2.u.s.Offset = sent;
  // The abort test is still in force and now says yes at once. With no byte sent the call fails,
  // whereas the partial transfer above counted as success.
  EXPECT_FALSE(TransmitFile(p.a, file_, 1 << 20, 0, &ov2, nullptr, 0));
  EXPECT_EQ(WSA_OPERATION_ABORTED, WSAGetLastError());
}

TEST_F(NetTransmitFile, PeerGoneFails) {
  SocketPair p;
  ::close(p.b);
  p.b = -1;
  OVERLAPPED ov = {};
  EXPECT_FALSE(TransmitFile(p.a, file_, 1000, 0, &ov, nullptr, 0));
  // EPIPE and ECONNRESET both map to this code, so it does not matter which one the send met.
  EXPECT_EQ(WSAECONNRESET, WSAGetLastError());
}

TEST(NetWinsock, SingleSocketWaitHasNoDescriptorLimit) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // An fd_set has no bit for a descriptor this high, so FD_SET would write past its end. With the
  // common FD_SETSIZE of 1024 this is 1524.
  const int high = FD_SETSIZE + 500;
  // The limit is one above the highest usable number, so it has to exceed `high`. The soft limit
  // is raised to the hard one first, and the test is skipped if that is still too low.
  if (rl.rlim_cur <= static_cast<rlim_t>(high)) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
  SocketPair p;
  ASSERT_EQ(high, dup2(p.a, high));
  EXPECT_EQ(0, w32::WaitSocket(high, w32::kSocketReadable, 0));
  // The result is the mask of what is ready among the events asked for, and 0 on timeout.
  EXPECT_EQ(w32::kSocketWritable, w32::WaitSocket(high, w32::kSocketWritable, 0));
  ASSERT_EQ(1, ::send(p.b, "x", 1, 0));
  EXPECT_EQ(w32::kSocketReadable | w32::kSocketWritable,
            w32::WaitSocket(high, w32::kSocketReadable | w32::kSocketWritable, 0));
  ::close(high);

  int fd = ConnectNonBlocking(FreePort());
  // The copy refers to the same socket, so closing the low number leaves the pending connect
  // alive.
  ASSERT_EQ(high, dup2(fd, high));
  ::close(fd);
  // Only writability is asked for, yet a refused connect comes back as an exception and not as
  // writable, matching the select wrapper.
  EXPECT_EQ(w32::kSocketException, w32::WaitSocket(high, w32::kSocketWritable, 5000));
  ::close(high);
}
