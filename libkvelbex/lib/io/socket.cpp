/*
 * Opens TCP sockets, connects them within a time limit and wraps the handles as raw streams.
 * connectIPv4 and connectIPv6 make a socket, and connect resolves the address and tries the
 * results in turn. With a non-zero timeout the socket is non-blocking, and waitConnect waits in
 * short slices so that the abort flag is noticed. These two calls hand the socket to the caller on
 * success and close it on failure. A connected socket keeps the blocking mode that connect chose,
 * so a caller that wants the other one must set it.
 */
#include "io/socket.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <cstdio>

namespace DedarApplication {

namespace {
std::atomic<int> g_connect_slice_ms{800};
thread_local unsigned long t_send_calls = 0;

SOCKET makeSocket(int family) {
  w32::IgnoreSigpipe();
  SOCKET fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? INVALID_SOCKET : fd;
}
}  // namespace

void Socket::setConnectSliceForTest(int ms) { g_connect_slice_ms.store(ms > 0 ? ms : 800); }

ssize_t Socket::read(void* buf, size_t n) { return ::recv(_fd, buf, n, 0); }

ssize_t Socket::write(const void* buf, size_t n) {
  // Counted before the call, so a failed send counts too.
  countSendCall();
  return ::send(_fd, buf, n, MSG_NOSIGNAL);
}

unsigned long Socket::sendCallsOnThisThread() { return t_send_calls; }
void Socket::countSendCall() { ++t_send_calls; }

int Socket::setNoDelay() { return setNoDelay(_fd); }

int Socket::setNoDelay(SOCKET fd) {
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : -1;
}

void Socket::close() {
  if (_fd != INVALID_SOCKET) closesocket(_fd);
  _fd = INVALID_SOCKET;
}

int Socket::select(Mode mode, int seconds) {
  if (_fd == INVALID_SOCKET) {
    WSASetLastError(WSAENOTSOCK);
    return -1;
  }
  int want = 0;
  if (mode & MODE_READ) want |= w32::kSocketReadable;
  if (mode & MODE_WRITE) want |= w32::kSocketWritable;
  // The layer's single-socket wait: select's rules without its descriptor limit.
  int r = w32::WaitSocket(_fd, want, seconds < 0 ? 0 : seconds * 1000);
  if (r <= 0) return r;
  // An exception wins over readiness, so a failed socket is not reported as writable.
  if (r & w32::kSocketException) return -1;
  return (r & want) ? 1 : -1;
}

int Socket::shutdown() { return ::shutdown(_fd, SD_BOTH); }

int Socket::setBlocking(bool blocking) { return _setBlocking(_fd, blocking); }

int Socket::setLinger(int seconds) {
  struct linger l;
  l.l_onoff = 1;
  l.l_linger = seconds;
  return setsockopt(_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) == 0 ? 0 : -1;
}

int Socket::error() const { return WSAGetLastError(); }

int Socket::_setBlocking(SOCKET fd, bool blocking) {
  u_long mode = blocking ? 0 : 1;
  return ioctlsocket(fd, FIONBIO, &mode) == 0 ? 0 : -1;
}

int Socket::_close(SOCKET fd) { return closesocket(fd); }

namespace {
// Connects `fd`, or closes it keeping the failure's cause; the handle or -1.
SOCKET connectOrClose(SOCKET fd, const std::string& addr, int port, int timeout, int* abort) {
  if (fd == INVALID_SOCKET) return INVALID_SOCKET;
  if (Socket::connect(fd, addr, port, timeout, abort) != 0) {
    // Closing may change errno, so the cause of the failed connect is saved across it.
    int e = errno;
    Socket::_close(fd);
    errno = e;
    return INVALID_SOCKET;
  }
  return fd;
}
}  // namespace

SOCKET Socket::connectIPv4(const std::string& addr, int port, int timeout, int* abort) {
  return connectOrClose(makeSocket(AF_INET), addr, port, timeout, abort);
}

SOCKET Socket::connectIPv6(const std::string& addr, int port, int timeout, int* abort) {
  SOCKET fd = makeSocket(AF_INET6);
  if (fd != INVALID_SOCKET) {
    // With IPV6_V6ONLY off the socket can also reach IPv4-mapped addresses. The result is ignored,
    // since plain IPv6 works either way.
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  return connectOrClose(fd, addr, port, timeout, abort);
}

int Socket::connect(SOCKET fd, const std::string& addr, int port, int timeout, int* abort) {
  // A timeout of 0 means a blocking connect under the system's own limit; any other value makes
  // the socket non-blocking.
  if (_setBlocking(fd, timeout == 0) != 0) return -1;
  char service[16];
  snprintf(service, sizeof(service), "%d", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int rc = getaddrinfo(addr.c_str(), service, &hints, &list);
  // A resolver error is returned as it is, so callers must test for non-zero, not for -1.
  if (rc != 0) return rc;
  int result = -1;
  for (struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (AbortFlagSet(abort)) {
      result = -1;
      break;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      result = 0;
      break;
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
      if (waitConnect(fd, timeout, abort) == 0) {
        result = 0;
        break;
      }
      result = -1;
    } else {
      result = -1;
    }
  }
  freeaddrinfo(list);
  return result;
}

int Socket::waitConnect(SOCKET fd, int timeout, int* abort) {
  if (timeout == 0) return -1;
  const int slice = g_connect_slice_ms.load();
  long long elapsed = 0;
  for (;;) {
    // Checked before each slice, so a wait goes on for one slice at most after the flag is set.
    if (AbortFlagSet(abort)) return -1;
    int r = w32::WaitSocket(fd, w32::kSocketWritable, slice);
    if (r < 0 || (r & w32::kSocketException)) {
      // The wait tells only that the connect failed; the cause is the socket's pending error,
      // which is passed on in errno.
      int err = 0;
      socklen_t len = sizeof(err);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) errno = err;
      return -1;
    }
    if (r & w32::kSocketWritable) return 0;
    // Whole slices are counted, so the limit is rounded up: with 800 ms slices and a timeout of 2
    // seconds, 800 and 1600 go on and 2400 ends the wait.
    elapsed += slice;
    if (elapsed >= static_cast<long long>(timeout) * 1000) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

Socket* CreateSocket(bool blocking, int linger_seconds) {
  SOCKET fd = makeSocket(AF_INET);
  if (fd == INVALID_SOCKET) return nullptr;
  Socket* s = new Socket(fd);
  if (s->setBlocking(blocking) != 0 || s->setLinger(linger_seconds) != 0) {
    // The destructor does not close the handle, so close must come before delete.
    s->close();
    delete s;
    return nullptr;
  }
  return s;
}

}  // namespace DedarApplication
