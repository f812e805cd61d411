/*
 * Maps Winsock socket calls and Win32 event calls onto Linux sockets, poll and sendfile. Errors
 * travel in the thread's errno, and one table turns them into WSA codes when WSAGetLastError asks,
 * or back when WSASetLastError stores one. The readiness calls share PollRetry and Classify, which
 * give poll results their Windows meaning. TransmitFile finishes its work before it returns:
 * BoundedSend moves the data under the thread's TransmitLimits, then the outcome goes into the
 * OVERLAPPED, where WSAGetOverlappedResult reads it. Events are shared objects found by handle,
 * and code that needs both locks takes the event's before the waiter's.
 */
#include "w32_winsock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "w32_error.h"
#include "w32_event.h"
#include "w32_handle_table.h"
#include "w32_handles.h"
#include "w32_host.h"

namespace {

// Several errno values can share one WSA code, so table order decides what WSASetLastError stores:
// WSAECONNRESET becomes ECONNRESET, not EPIPE, because that pair comes first.
struct CodePair {
  int err;
  int wsa;
};

// First match wins in each direction.
const CodePair kCodes[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EAGAIN, WSAEWOULDBLOCK},
    // A non-blocking connect in progress: Windows says "would block".
    {EINPROGRESS, WSAEWOULDBLOCK},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    // Writing to a connection the peer has reset.
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ECANCELED, WSA_OPERATION_ABORTED},
};

// Zero lets WSAStartup go on; any other value is returned by each call until SetWsaStartupFailure
// stores zero again.
std::atomic<int> g_startup_failure{0};

// Innermost TransmitLimits object alive on this thread, or null, in which case BoundedSend uses
// its own default. The pointer doesn't own the object.
thread_local w32::TransmitLimits* t_limits = nullptr;

using w32::EventObject;
using w32::LookupEvent;

// A steady clock keeps time-outs right when the system time is changed.
typedef std::chrono::steady_clock Clock;

// Waits up to `ms` for `fd` to accept more data. 1 ready, 0 time-out, -1 error.
int WaitWritable(int fd, int ms) {
  struct pollfd p;
  p.fd = fd;
  p.events = POLLOUT;
  p.revents = 0;
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    // Reading SO_ERROR clears it, so the cause is kept in errno for the caller; EPIPE serves when
    // no error is pending. POLLHUP alone counts as ready, and the next send then reports the state
    // of the connection.
    if (p.revents & (POLLERR | POLLNVAL)) {
      int err = 0;
      socklen_t len = sizeof(err);
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) errno = err;
      else errno = EPIPE;
      return -1;
    }
    return 1;
  }
}

// Sends `n` bytes (memory, or the file region when `mem` is null) with bounded waits.
// Returns the count sent; *err is 0 or the errno value that ended the transfer early.
uint64_t BoundedSend(int sock, const char* mem, int file_fd, off_t* file_off, uint64_t n,
                     uint32_t per_send, int* err) {
  const w32::TransmitLimits* lim = t_limits;
  const uint32_t limit_ms = lim ? lim->timeout_ms : 60000;
  const int slice_ms = 250;
  uint64_t sent = 0;
  *err = 0;
  // The limit is on idle time, not on the whole transfer: each send that moves data restarts it,
  // so a slow peer that keeps reading isn't cut off.
  Clock::time_point last_progress = Clock::now();
  while (sent < n) {
    uint64_t want = n - sent;
    if (per_send != 0 && want > per_send) want = per_send;
    // Linux moves at most this many bytes in one call; the loop sends the rest.
    if (want > 0x7ffff000u) want = 0x7ffff000u;
    ssize_t r;
    // send can suppress SIGPIPE for one call but sendfile can't, so TransmitFile relies on
    // IgnoreSigpipe. sendfile advances *file_off and leaves the descriptor's own position alone.
    if (mem != nullptr) r = ::send(sock, mem + sent, want, MSG_NOSIGNAL);
    else r = ::sendfile(sock, file_fd, file_off, want);
    if (r > 0) {
      sent += static_cast<uint64_t>(r);
      last_progress = Clock::now();
      continue;
    }
    if (r == 0) break;  // the file is shorter than asked
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = errno;
      break;
    }
    // The socket buffer is full. Waiting in short slices lets an abort or time-out be noticed
    // while the peer is stalled. With a limit of 600 ms the tests run at about 0, 250, 500 and 750
    // ms, and the last one gives ETIMEDOUT. A limit of 0 turns the time test off.
    for (;;) {
      if (lim && lim->aborted && lim->aborted()) {
        *err = ECANCELED;
        return sent;
      }
      if (limit_ms != 0) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                           last_progress);
        if (waited.count() >= limit_ms) {
          *err = ETIMEDOUT;
          return sent;
        }
      }
      int w = WaitWritable(sock, slice_ms);
      if (w > 0) break;
      if (w < 0) {
        *err = errno;
        return sent;
      }
    }
  }
  return sent;
}

}  // namespace

namespace w32 {

// Replaces only the default action, which would end the process on a write to a closed connection;
// a handler the program installed stays. SA_SIGINFO is tested first because sa_handler isn't the
// valid member when it is set.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old;
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_DFL) {
      struct sigaction sa = {};
      sa.sa_handler = SIG_IGN;
      sigemptyset(&sa.sa_mask);
      sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

// Close-on-exec is set in the same call, so a child started by another thread at that moment can't
// inherit the socket.
SOCKET Socket(int family, int type, int protocol) {
  IgnoreSigpipe();
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

// Linux doesn't pass the listening socket's non-blocking mode on to the accepted one, so the
// caller has to state it.
SOCKET Accept(SOCKET listening, bool nonblocking, struct sockaddr* address, socklen_t* length) {
  IgnoreSigpipe();
  return ::accept4(listening, address, length, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
}

// An errno value without a pair becomes WSAEINVAL, so an error can't turn into 0 and look like
// success.
int ErrnoToWsa(int err) {
  if (err == 0) return 0;
  for (const CodePair& c : kCodes)
    if (c.err == err) return c.wsa;
  return WSAEINVAL;
}

void SetWsaStartupFailure(int code) { g_startup_failure.store(code); }

// Applies to transfers on the current thread until destruction. Objects nest: the newest one wins
// and previous_ keeps the one it hides.
TransmitLimits::TransmitLimits(uint32_t timeout, std::function<bool()> abort_test)
    : timeout_ms(timeout), aborted(std::move(abort_test)), previous_(t_limits) {
  t_limits = this;
}

// Objects must end in reverse order of creation, on the thread that made them, or t_limits would
// be left pointing at the wrong object.
TransmitLimits::~TransmitLimits() { t_limits = previous_; }

namespace {

// Windows' view of what poll reported for one socket.
int Classify(const struct pollfd& p) {
  int bits = 0;
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) bits |= kSocketReadable;
  if (p.revents & (POLLOUT | POLLERR | POLLHUP)) bits |= kSocketWritable;
  if (p.revents & POLLPRI) bits |= kSocketException;
  // A refused connect reports an error or hang-up and has no peer, so its readable and writable
  // bits are replaced by the exception bit. A listening socket has no peer either, hence the
  // SO_ACCEPTCONN test. A connection that broke later normally still has its peer and keeps both
  // bits.
  if (p.revents & (POLLERR | POLLHUP)) {
    // Never connected (a failed connect): Windows shows this in the exception set only.
    struct sockaddr_storage peer;
    socklen_t len = sizeof(peer);
    if (getpeername(p.fd, reinterpret_cast<struct sockaddr*>(&peer), &len) != 0 &&
        errno == ENOTCONN) {
      int listening = 0;
      socklen_t llen = sizeof(listening);
      if (getsockopt(p.fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &llen) != 0 || !listening)
        bits = kSocketException;
    }
  }
  return bits;
}

// poll that goes on after a signal with the time that is left.
int PollRetry(struct pollfd* fds, size_t n, int ms) {
  // Unused when ms is negative, which means wait without end. Otherwise a signal 300 ms into a
  // 1000 ms wait leaves about 700 ms for the next poll; once the time is spent, one last poll with
  // 0 still picks up what is ready.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    int r = ::poll(fds, n, ms);
    if (r >= 0 || errno != EINTR) return r;
    if (ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
  }
}

}  // namespace

// Returns the ready bits, 0 on time-out or SOCKET_ERROR with errno set. The exception bit can come
// back even if not asked for, so that a caller waiting for a connect sees it fail.
int WaitSocket(SOCKET s, int want, int timeout_ms) {
  IgnoreSigpipe();
  struct pollfd p;
  p.fd = s;
  p.events = POLLPRI;
  if (want & kSocketReadable) p.events |= POLLIN;
  if (want & kSocketWritable) p.events |= POLLOUT;
  p.revents = 0;
  int r = PollRetry(&p, 1, timeout_ms);
  if (r < 0) return SOCKET_ERROR;
  if (r == 0) return 0;
  if (p.revents & POLLNVAL) {
    errno = ENOTSOCK;
    return SOCKET_ERROR;
  }
  return Classify(p) & (want | kSocketException);
}

// The first argument is ignored: each descriptor below FD_SETSIZE is looked up in the sets. The
// result counts set entries, so a socket ready for both reading and writing adds 2.
int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           const struct timeval* timeout) {
  IgnoreSigpipe();
  std::vector<struct pollfd> fds;
  for (int fd = 0; fd < FD_SETSIZE; ++fd) {
    short ev = 0;
    if (readfds && FD_ISSET(fd, readfds)) ev |= POLLIN;
    if (writefds && FD_ISSET(fd, writefds)) ev |= POLLOUT;
    if (exceptfds && FD_ISSET(fd, exceptfds)) ev |= POLLPRI;
    if (ev == 0) continue;
    struct pollfd p;
    p.fd = fd;
    p.events = ev;
    p.revents = 0;
    fds.push_back(p);
  }
  int ms = -1;
  if (timeout != nullptr) {
    // Microseconds are rounded up, so 1 us waits 1 ms instead of turning into a busy poll with 0,
    // and 1500 us waits 2 ms. A null timeout keeps ms at -1, without end.
    long long total = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    if (total < 0) total = 0;
    if (total > 0x7fffffff) total = 0x7fffffff;
    ms = static_cast<int>(total);
  }
  int r = PollRetry(fds.data(), fds.size(), ms);
  if (r < 0) return SOCKET_ERROR;
  // The sets are cleared only after poll has succeeded, so a failed poll leaves the caller's input
  // as it was. A time-out returns them empty.
  if (readfds) FD_ZERO(readfds);
  if (writefds) FD_ZERO(writefds);
  if (exceptfds) FD_ZERO(exceptfds);
  int count = 0;
  for (const struct pollfd& p : fds) {
    if (p.revents == 0) continue;
    if (p.revents & POLLNVAL) {
      errno = ENOTSOCK;
      return SOCKET_ERROR;
    }
    int bits = Classify(p);
    // An event bit was requested only if its set exists, so testing p.events also guards against a
    // null set.
    if ((p.events & POLLIN) && (bits & kSocketReadable)) {
      FD_SET(p.fd, readfds);
      ++count;
    }
    if ((p.events & POLLOUT) && (bits & kSocketWritable)) {
      FD_SET(p.fd, writefds);
      ++count;
    }
    if ((p.events & POLLPRI) && (bits & kSocketException)) {
      FD_SET(p.fd, exceptfds);
      ++count;
    }
  }
  return count;
}

}  // namespace w32

int WSAStartup(WORD version, LPWSADATA data) {
  w32::IgnoreSigpipe();
  int fail = g_startup_failure.load();
  if (fail != 0) return fail;
  if (data == nullptr) return WSAEFAULT;
  *data = WSADATA();
  // The major version is in the low byte. Version 3.0 is 0x0003, numerically below 0x0202, so the
  // major byte needs its own test to get 2.2; a request for 1.1 is granted as it is.
  data->wVersion = (version >= MAKEWORD(2, 2) || (version & 0xff) > 2) ? MAKEWORD(2, 2) : version;
  data->wHighVersion = MAKEWORD(2, 2);
  data->iMaxSockets = 0;
  data->iMaxUdpDg = 0;
  return 0;
}

int WSACleanup(void) { return 0; }

// Translates errno at the time of the call, so a library call made after the failure can change
// the answer.
int WSAGetLastError(void) { return w32::ErrnoToWsa(errno); }

void WSASetLastError(int code) {
  if (code == 0) {
    errno = 0;
    return;
  }
  for (const CodePair& c : kCodes) {
    if (c.wsa == code) {
      errno = c.err;
      return;
    }
  }
  errno = EINVAL;
}

int closesocket(SOCKET s) {
  w32::IgnoreSigpipe();
  if (::close(s) != 0) return SOCKET_ERROR;
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  w32::IgnoreSigpipe();
  if (argp == nullptr) {
    errno = EFAULT;
    return SOCKET_ERROR;
  }
  if (cmd == static_cast<long>(FIONBIO)) {
    int fl = fcntl(s, F_GETFL);
    if (fl < 0) return SOCKET_ERROR;
    int nfl = *argp ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (nfl != fl && fcntl(s, F_SETFL, nfl) != 0) return SOCKET_ERROR;
    return 0;
  }
  if (cmd == static_cast<long>(FIONREAD)) {
    // The kernel writes an int, so the count passes through a local of that type.
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) != 0) return SOCKET_ERROR;
    *argp = static_cast<u_long>(n);
    return 0;
  }
  errno = EINVAL;
  return SOCKET_ERROR;
}

int WSAAddressToStringW(LPSOCKADDR address, DWORD address_length,
                        LPWSAPROTOCOL_INFOW protocol_info, LPWSTR text, LPDWORD length) {
  if (address == nullptr || length == nullptr || address_length < sizeof(sa_family_t)) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  if (protocol_info != nullptr) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  char addr[INET6_ADDRSTRLEN] = {0};
  std::string out;
  if (address->sa_family == AF_INET) {
    if (address_length < sizeof(sockaddr_in)) {
      WSASetLastError(WSAEFAULT);
      return SOCKET_ERROR;
    }
    // Copying avoids reading the caller's bytes through a type or alignment they may not have.
    sockaddr_in a;
    std::memcpy(&a, address, sizeof(a));
    if (inet_ntop(AF_INET, &a.sin_addr, addr, sizeof(addr)) == nullptr) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    out = addr;
    if (a.sin_port != 0) out += ":" + std::to_string(ntohs(a.sin_port));
  } else if (address->sa_family == AF_INET6) {
    if (address_length < sizeof(sockaddr_in6)) {
      WSASetLastError(WSAEFAULT);
      return SOCKET_ERROR;
    }
    sockaddr_in6 a;
    std::memcpy(&a, address, sizeof(a));
    if (inet_ntop(AF_INET6, &a.sin6_addr, addr, sizeof(addr)) == nullptr) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    out = addr;
    // The scope goes on before the brackets: fe80::1 with scope 2 and port 80 gives
    // "[fe80::1%2]:80". Without a port there are no brackets.
    if (a.sin6_scope_id != 0) out += "%" + std::to_string(a.sin6_scope_id);
    if (a.sin6_port != 0) out = "[" + out + "]:" + std::to_string(ntohs(a.sin6_port));
  } else {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  // ASCII only, one WCHAR per byte.
  const DWORD need = static_cast<DWORD>(out.size() + 1);
  if (text == nullptr || *length < need) {
    *length = need;
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  for (size_t i = 0; i < out.size(); ++i) text[i] = static_cast<WCHAR>(out[i]);
  text[out.size()] = 0;
  *length = need;
  return 0;
}

// The security and name arguments are ignored, so two calls with the same name create two separate
// events.
HANDLE CreateEventW(void*, BOOL manual_reset, BOOL initial_state, LPCWSTR) {
  auto ev = std::make_shared<EventObject>();
  ev->manual = manual_reset != FALSE;
  ev->signalled = initial_state != FALSE;
  return w32::RegisterHandle(ev);
}

BOOL SetEvent(HANDLE h) {
  auto ev = LookupEvent(h);
  if (!ev) return FALSE;
  {
    std::lock_guard<std::mutex> g(ev->lock);
    ev->signalled = true;
    // Holding the event's lock keeps each waiter alive: it lives on the stack of
    // WaitForMultipleObjects, which must take this lock to remove it before returning.
    for (w32::EventWaiter* w : ev->waiters) {
      std::lock_guard<std::mutex> wg(w->lock);
      w->woken = true;
      w->cv.notify_all();
    }
  }
  ev->cv.notify_all();
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  auto ev = LookupEvent(h);
  if (!ev) return FALSE;
  std::lock_guard<std::mutex> g(ev->lock);
  ev->signalled = false;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  auto ev = LookupEvent(h);
  if (!ev) return WAIT_FAILED;
  std::unique_lock<std::mutex> g(ev->lock);
  if (ms == INFINITE) {
    ev->cv.wait(g, [&] { return ev->signalled; });
  } else if (!ev->cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return ev->signalled; })) {
    return WAIT_TIMEOUT;
  }
  // Clearing an auto-reset event under the lock lets one waiter through; the others woken with it
  // find it unsignalled and wait on.
  if (!ev->manual) ev->signalled = false;
  return WAIT_OBJECT_0;
}

// Only waiting for any one event is supported. Handles must be distinct, and all are looked up
// before the waiter joins a list, so these early returns have nothing to undo.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
  if (count == 0 || handles == nullptr || wait_all) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<EventObject>> evs;
  evs.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    for (DWORD j = 0; j < i; ++j) {
      if (handles[j] == handles[i]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
      }
    }
    auto ev = LookupEvent(handles[i]);
    if (!ev) return WAIT_FAILED;
    evs.push_back(std::move(ev));
  }
  // The waiter joins every event first, so that a set between the test and the wait wakes it.
  w32::EventWaiter waiter;
  for (auto& ev : evs) {
    std::lock_guard<std::mutex> g(ev->lock);
    ev->waiters.push_back(&waiter);
  }
  const bool forever = ms == INFINITE;
  // Fixed once, so a wake-up whose event another thread took first doesn't lengthen the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    // The lowest signalled index wins, and the scan stops there so that no second auto-reset event
    // is used up.
    for (DWORD i = 0; i < count && result == WAIT_TIMEOUT; ++i) {
      std::lock_guard<std::mutex> g(evs[i]->lock);
      if (evs[i]->signalled) {
        if (!evs[i]->manual) evs[i]->signalled = false;
        result = WAIT_OBJECT_0 + i;
      }
    }
    if (result != WAIT_TIMEOUT) break;
    std::unique_lock<std::mutex> wg(waiter.lock);
    // woken remembers a set that came after the scan, so the wait is skipped and the events are
    // scanned again.
    if (!waiter.woken) {
      if (forever) {
        waiter.cv.wait(wg, [&] { return waiter.woken; });
      } else if (!waiter.cv.wait_until(wg, deadline, [&] { return waiter.woken; })) {
        break;
      }
    }
    waiter.woken = false;
  }
  // The waiter must leave every list before this frame ends, on time-out as well, or SetEvent
  // would touch a dead object.
  for (auto& ev : evs) {
    std::lock_guard<std::mutex> g(ev->lock);
    auto& ws = ev->waiters;
    for (auto it = ws.begin(); it != ws.end(); ++it) {
      if (*it == &waiter) {
        ws.erase(it);
        break;
      }
    }
  }
  return result;
}

// Sends head, file region and tail in that order, each only if no error came before. With an
// OVERLAPPED the offset comes from it and the file position stays put; without one, the position
// is both start and result.
BOOL TransmitFile(SOCKET s, HANDLE file, DWORD count, DWORD bytes_per_send,
                  LPOVERLAPPED overlapped, LPTRANSMIT_FILE_BUFFERS buffers, DWORD flags) {
  w32::IgnoreSigpipe();
  auto obj = w32::LookupHandle(file);
  if (!obj || obj->fd < 0) {
    WSASetLastError(WSAEINVAL);
    return FALSE;
  }
  const int ffd = obj->fd;
  off_t off;
  if (overlapped != nullptr) {
    // Widening before the shift keeps the high half: OffsetHigh 1 and Offset 0x10 give
    // 0x100000010.
    off = static_cast<off_t>((static_cast<uint64_t>(overlapped->u.s.OffsetHigh) << 32) |
                             overlapped->u.s.Offset);
  } else {
    off = ::lseek(ffd, 0, SEEK_CUR);
    if (off < 0) {
      WSASetLastError(WSAEINVAL);
      return FALSE;
    }
  }
  uint64_t n = count;
  // A count of 0 means up to the end of the file; an offset at or past the end sends no file data.
  if (n == 0) {
    struct stat st;
    if (w32::HostFstat(ffd, &st) != 0) {
      WSASetLastError(WSAEINVAL);
      return FALSE;
    }
    n = st.st_size > off ? static_cast<uint64_t>(st.st_size - off) : 0;
  }

  // The transfer never blocks in the kernel, so that the limits hold on a blocking socket.
  int fl = fcntl(s, F_GETFL);
  if (fl < 0) {
    WSASetLastError(WSAENOTSOCK);
    return FALSE;
  }
  if (!(fl & O_NONBLOCK)) fcntl(s, F_SETFL, fl | O_NONBLOCK);

  int err = 0;
  uint64_t total = 0;
  if (buffers && buffers->Head && buffers->HeadLength) {
    uint64_t k = BoundedSend(s, static_cast<const char*>(buffers->Head), -1, nullptr,
                             buffers->HeadLength, 0, &err);
    total += k;
  }
  if (err == 0 && n > 0) {
    off_t pos = off;
    total += BoundedSend(s, nullptr, ffd, &pos, n, bytes_per_send, &err);
    // sendfile moved only pos, so the descriptor is brought up to date here, also after a partial
    // transfer.
    if (overlapped == nullptr) ::lseek(ffd, pos, SEEK_SET);
  }
  if (err == 0 && buffers && buffers->Tail && buffers->TailLength) {
    total += BoundedSend(s, static_cast<const char*>(buffers->Tail), -1, nullptr,
                         buffers->TailLength, 0, &err);
  }
  if (err == 0 && (flags & TF_DISCONNECT)) ::shutdown(s, SHUT_WR);

  // No path returns between the switch to non-blocking and this line, so a failed transfer
  // restores the mode too.
  if (!(fl & O_NONBLOCK)) fcntl(s, F_SETFL, fl);

  // Bytes that went out count as a (short) success; the caller's next call sees the cause.
  bool ok = err == 0 || total > 0;
  int code = ok ? 0 : w32::ErrnoToWsa(err);
  // The event is set last, so a thread it wakes finds both results stored. If 4096 of 10000 bytes
  // went out before a time-out, they read 0 and 4096.
  if (overlapped != nullptr) {
    overlapped->Internal = static_cast<ULONG_PTR>(code);
    overlapped->InternalHigh = static_cast<ULONG_PTR>(total);
    if (overlapped->hEvent != nullptr) SetEvent(overlapped->hEvent);
  }
  if (!ok) {
    WSASetLastError(code);
    return FALSE;
  }
  return TRUE;
}

BOOL WSAGetOverlappedResult(SOCKET, LPOVERLAPPED overlapped, LPDWORD transferred, BOOL wait,
                            LPDWORD flags) {
  if (overlapped == nullptr || transferred == nullptr) {
    WSASetLastError(WSAEFAULT);
    return FALSE;
  }
  // The wait uses up the signal of an auto-reset event. Without wait, the fields are read as they
  // stand, which suffices after TransmitFile has returned.
  if (wait && overlapped->hEvent != nullptr) WaitForSingleObject(overlapped->hEvent, INFINITE);
  if (flags) *flags = 0;
  *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (overlapped->Internal != 0) {
    WSASetLastError(static_cast<int>(overlapped->Internal));
    return FALSE;
  }
  return TRUE;
}
