/*
 * Carries PObject messages over loopback TCP. nextRequest serves many connections from one thread:
 * poll finds the readable ones, readPending collects bytes until ValueScanner sees a whole value,
 * PStream decodes it, checkToken tests and removes the token, and the socket waits in ready until
 * a Channel adopts it. The other way is accept followed by receive, which blocks on one connection
 * while DeadlineTimer's thread watches the time. IPCSender adds the token to what it sends and
 * reads replies under the same timer. BlockStopSignals and CatchStopSignals let SIGTERM or SIGINT
 * end a wait.
 */
#include "ipc.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "io/socket.h"
#include "log.h"
#include "stream.h"

namespace {

const ustring& Component() {
  static const ustring name("ipc");
  return name;
}

const char kLoopback[] = "127.0.0.1";

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One thread for every deadline of the process: it shuts a connection down when its message
// has not arrived whole in time, so that a read that waits then returns at once, however
// slowly the peer trickles its bytes. Made on first use and kept until the process ends.
class DeadlineTimer {
 public:
  // Never destroyed: a read may still end its deadline while the process exits.
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  // The key of the armed deadline (never 0). Throws std::system_error when the timer's
  // thread cannot be made.
  uint64_t Arm(socket_type s, int ms) {
    const Clock::time_point at = Clock::now() + std::chrono::milliseconds(ms);
    std::lock_guard<std::mutex> g(lock);
    // `started` is set after the thread exists: if its construction throws, nothing has been armed
    // and the next call tries again. The new thread first waits for the lock held here, so it
    // meets the entry added below.
    if (!started) {
      std::thread([this] { Run(); }).detach();
      started = true;
    }
    const uint64_t key = ++last_key;
    // Judged before the insert. The timer's thread sleeps until the earliest deadline, so it needs
    // waking just when that moves forward: with 5000 and 8000 armed, 3000 wakes it and 6000 does
    // not.
    const bool earliest = armed.empty() || at < armed.begin()->first.first;
    armed.emplace(When{at, key}, s);
    index.emplace(key, at);
    if (earliest) wake.notify_all();
    return key;
  }

  // Ends the deadline; true when it had fired (the connection was shut down). Once this
  // returns, the socket is never touched for this deadline.
  bool Disarm(uint64_t key) {
    std::lock_guard<std::mutex> g(lock);
    // A fired deadline has already left armed and index, so its key is found here alone. Taking it
    // out keeps the set from growing, and a second call for the same key would return false.
    if (fired.erase(key) != 0) return true;
    auto it = index.find(key);
    if (it != index.end()) {
      armed.erase(When{it->second, key});
      index.erase(it);
    }
    return false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  using When = std::pair<Clock::time_point, uint64_t>;

  DeadlineTimer() = default;

  // Each wait is followed by a fresh look at the map, since waiting releases the lock and Arm or
  // Disarm may have changed which entry comes first; this also covers spurious wake-ups.
  void Run() {
    std::unique_lock<std::mutex> g(lock);
    for (;;) {
      if (armed.empty()) {
        wake.wait(g);
        continue;
      }
      const auto first = armed.begin();
      // A copy: the entry may be ended (erased) while this waits without the lock.
      const Clock::time_point due = first->first.first;
      if (Clock::now() < due) {
        wake.wait_until(g, due);
        continue;
      }
      // Under the lock, so a deadline being ended waits for this and its socket is still open.
      shutdown(first->second, SD_BOTH);
      fired.insert(first->first.second);
      index.erase(first->first.second);
      armed.erase(first);
    }
  }

  std::mutex lock;
  std::condition_variable wake;
  // The time is the first part of the key, so begin() is the next to fire; the number after it
  // tells apart two deadlines of the same instant.
  std::map<When, socket_type> armed;              // by when they fire
  std::map<uint64_t, Clock::time_point> index;    // the armed ones by key
  std::set<uint64_t> fired;                       // fired and not yet ended
  uint64_t last_key = 0;
  bool started = false;
};

// The deadline of one read of a whole message.
class RequestDeadline {
 public:
  RequestDeadline(socket_type s, int ms) : key(DeadlineTimer::Get().Arm(s, ms)) {}
  ~RequestDeadline() { End(); }
  // Ends the deadline; true when it had fired.
  bool expired() {
    End();
    return fired;
  }

 private:
  // Acts once: the zeroed key makes later calls do nothing, so the destructor after expired() does
  // not overwrite `fired` with the false of a second Disarm.
  void End() {
    if (key == 0) return;
    fired = DeadlineTimer::Get().Disarm(key);
    key = 0;
  }
  uint64_t key;
  bool fired = false;
};


// Tells when the bytes of one encoded value are complete, without building it, so a
// connection can be read a piece at a time as its bytes come. It refuses early what the
// decoder would refuse anyway (a binary value, an unknown tag, a map key that is not a
// string, nesting too deep, more values or bytes than the request limits).
class ValueScanner {
 public:
  enum Result { kMore, kWhole, kRefused };

  // Goes on from where the last call stopped; `data` holds every byte received so far.
  Result Feed(const std::string& data) {
    // A string "ab" is five bytes: the tag, the length 00 02 and the text. The tag leads to
    // kLength, the length to kSkip with need 2, and the second letter brings need to 0, which
    // completes the value with pos at 5. If the data stops after the first letter, need is 1 and
    // the next call goes on from there.
    while (state != kDone && pos < data.size()) {
      const uint8_t b = static_cast<uint8_t>(data[pos]);
      switch (state) {
        case kTag:
          ++pos;
          if (!Tag(b)) return kRefused;
          break;
        case kWidth:
          ++pos;
          if (b > 8) return Refuse("an integer %llu bytes wide", b);
          need = b;
          state = kSkip;
          break;
        // pos stays on the first length byte until the second has come, so the next call reads
        // both together; 01 02 then gives 256 + 2 = 258.
        case kLength:
          // Two bytes, big-endian.
          if (data.size() - pos < 2) return kMore;
          need = (static_cast<size_t>(b) << 8) | static_cast<uint8_t>(data[pos + 1]);
          pos += 2;
          state = kSkip;
          break;
        case kSkip: {
          size_t n = std::min(need, data.size() - pos);
          pos += n;
          need -= n;
          break;
        }
        case kDone:
          break;
      }
      if (pos > IPCListener::kMaxRequestBytes)
        return Refuse("more than %llu bytes", IPCListener::kMaxRequestBytes);
      if (state == kSkip && need == 0) ValueEnded();
    }
    return state == kDone ? kWhole : kMore;
  }
  // Why the value was refused (a text of the decoder's kind).
  const std::string& Reason() const { return reason; }
  // The bytes of the value once it is whole (anything after it is ignored).
  size_t Length() const { return pos; }

 private:
  enum State { kTag, kWidth, kLength, kSkip, kDone };

  Result Refuse(const char* format, unsigned long long n) {
    char text[96];
    snprintf(text, sizeof text, format, n);
    reason = text;
    return kRefused;
  }

  bool Tag(uint8_t tag) {
    // Inside a map, keys and values take turns. A key has to be a string and is not counted in
    // `values`; the end tag is accepted where a key could stand, so a map cannot stop between a
    // key and its value.
    const bool key = !open.empty() && open.back().map && open.back().want_key;
    if (tag == PStream::TAG_END) {
      if (open.empty() || (open.back().map && !open.back().want_key)) {
        Refuse("an end tag where a value belongs (%llu)", tag);
        return false;
      }
      // The closed container is itself a value of the one around it, so ValueEnded runs after the
      // pop and acts on the parent.
      open.pop_back();
      ValueEnded();
      return true;
    }
    if (key) {
      if (tag != PStream::TAG_STRING) {
        Refuse("a map key with tag %llu", tag);
        return false;
      }
      state = kLength;
      return true;
    }
    if (++values > IPCListener::kMaxRequestValues) {
      Refuse("more than %llu values", IPCListener::kMaxRequestValues);
      return false;
    }
    switch (tag) {
      case PStream::TAG_NULL:
        need = 1;
        state = kSkip;
        return true;
      case PStream::TAG_INTEGER:
        state = kWidth;
        return true;
      case PStream::TAG_STRING:
        state = kLength;
        return true;
      case PStream::TAG_ARRAY:
      case PStream::TAG_MAP:
        if (open.size() >= PStream::kMaxDepth) {
          Refuse("values nesting deeper than %llu", PStream::kMaxDepth);
          return false;
        }
        open.push_back({tag == PStream::TAG_MAP, true});
        state = kTag;
        return true;
      case PStream::TAG_BINARY:
        Refuse("more than %llu binary values", IPCListener::kMaxRequestBinaries);
        return false;
      default:
        Refuse("an unknown tag %llu", tag);
        return false;
    }
  }

  // A key, a scalar or a container is complete.
  void ValueEnded() {
    // In a map of one pair, the key's end turns want_key false, the value's end turns it true
    // again, and the end tag then pops the map; with no container left, the scan is done.
    if (open.empty()) {
      state = kDone;
      return;
    }
    if (open.back().map) open.back().want_key = !open.back().want_key;
    state = kTag;
  }

  struct Container {
    bool map;
    bool want_key;  // maps: a key comes next (else its value)
  };
  State state = kTag;
  size_t pos = 0;
  size_t need = 0;
  uint64_t values = 0;
  std::vector<Container> open;
  std::string reason;
};

// The bytes of a request already received, for the decoder.
class BufferChannel : public Channel {
 public:
  BufferChannel(const char* bytes, size_t length) : Channel(0), data(bytes), size(length), at(0) {}
  using Channel::Read;
  // All or nothing: when fewer than len bytes are left, nothing is copied and -2 comes back with
  // `got` at 0.
  int Read(char* buf, size_t len, size_t& got) override {
    if (len > size - at) {
      got = 0;
      return -2;
    }
    memcpy(buf, data + at, len);
    at += len;
    got = len;
    return 0;
  }
  bool IsClosed() const override { return false; }

 private:
  const char* data;
  size_t size;
  size_t at;
};

}  // namespace

// One accepted connection whose request is still incomplete. `deadline` is on the scale of
// SteadyMs, `data` keeps all bytes from the start because the scanner indexes into it, and `s`
// becomes INVALID_SOCKET once the socket has moved to ready.
struct IPCListener::Pending {
  socket_type s;
  int64_t deadline;
  std::string data;
  ValueScanner scanner;
};

namespace {
}  // namespace

// ---- AcceptBackoff ---------------------------------------------------------------------

AcceptBackoff::AcceptBackoff()
    : AcceptBackoff(SteadyMs, [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

AcceptBackoff::AcceptBackoff(std::function<int64_t()> now_ms, std::function<void(int)> wait_ms)
    : now(std::move(now_ms)),
      wait(std::move(wait_ms)),
      delay(kFirstMs),
      logged(false),
      last_log(0),
      unlogged(0) {}

void AcceptBackoff::failed(int error) {
  int64_t t = now();
  ++unlogged;
  if (!logged || t - last_log >= kLogEveryMs) {
    TLOG(ERR, Component(),
         "accept: Error Code: %d, %llu failures since the last line, next try in %d ms\n", error,
         static_cast<unsigned long long>(unlogged), delay);
    logged = true;
    last_log = t;
    unlogged = 0;
  }
  wait(delay);
  // Doubles up to kLongestMs; comparing with half of it first keeps the delay from overshooting.
  // If the limit were 1000, then 400 would become 800 and 800 would become 1000.
  delay = delay >= kLongestMs / 2 ? kLongestMs : delay * 2;
}

// ---- IPCListener -----------------------------------------------------------------------

IPCListener::IPCListener() : fd(INVALID_SOCKET), deadline_ms(kRequestDeadlineMs) {
  timeout.tv_sec = 3;
  timeout.tv_usec = 0;
}

IPCListener::~IPCListener() { close(); }

void IPCListener::setTimeout(struct timeval tv) { timeout = tv; }

int IPCListener::CloseSocket(socket_type s) {
  if (s == INVALID_SOCKET) return -1;
  shutdown(s, SD_BOTH);
  closesocket(s);
  return 0;
}

// Requests waiting in ready are dropped too, although they arrived whole. A second call finds
// nothing left to close.
void IPCListener::close() {
  if (fd != INVALID_SOCKET) {
    CloseSocket(fd);
    fd = INVALID_SOCKET;
  }
  for (auto& p : pending) closesocket(p->s);
  pending.clear();
  for (Ready& r : ready) closesocket(r.s);
  ready.clear();
  socket_path.clear();
}

void IPCListener::adopt(socket_type listening) {
  close();
  fd = listening;
}

// on_refused, when set, is called while the descriptor is still open. The entries behind this one
// move down by one index.
void IPCListener::dropPending(size_t index) {
  if (on_refused) on_refused(pending[index]->s);
  closesocket(pending[index]->s);
  pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
}

void IPCListener::acceptPending() {
  // Only what is queued now: the listening socket itself blocks.
  for (int r; (r = w32::WaitSocket(fd, w32::kSocketReadable, 0)) > 0 && (r & w32::kSocketReadable);) {
    socket_type s = w32::Accept(fd, true);
    if (s == INVALID_SOCKET) {
      // An empty queue, a peer that gave up and a signal do not mean that accepting fails, so they
      // return to poll without a pause; other errors go through the growing wait.
      int error = WSAGetLastError();
      if (error != WSAEWOULDBLOCK && error != WSAECONNABORTED && error != WSAEINTR) backoff.failed(error);
      return;
    }
    backoff.succeeded();
    if (pending.size() >= kMaxPendingConnections) {
      // The oldest has had the longest to send its request; one line a second, not one each.
      closesocket(pending.front()->s);
      pending.pop_front();
      ++unlogged_drops;
      int64_t t = SteadyMs();
      if (last_drop_log == 0 || t - last_drop_log >= AcceptBackoff::kLogEveryMs) {
        TLOG(WARNING, Component(),
             "%zu connections without a whole request: %llu oldest closed since the last line\n",
             kMaxPendingConnections, static_cast<unsigned long long>(unlogged_drops));
        last_drop_log = t;
        unlogged_drops = 0;
      }
    }
    std::unique_ptr<Pending> p(new Pending);
    p->s = s;
    // Counted from the accept and never extended, so bytes that trickle in do not prolong it.
    p->deadline = SteadyMs() + deadline_ms;
    pending.push_back(std::move(p));
  }
}

// False means that more bytes are needed. True means that the connection is finished here: with
// `s` invalid its request is in ready, otherwise the caller is to drop it.
bool IPCListener::readPending(Pending& p) {
  char buf[16384];
  for (;;) {
    ssize_t n = recv(p.s, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      TLOG(WARNING, Component(), "request refused (stream code %d), connection closed\n",
           n == 0 ? PStream::ERR_IO : PStream::ERR_SYS);
      return true;
    }
    p.data.append(buf, static_cast<size_t>(n));
    ValueScanner::Result r = p.scanner.Feed(p.data);
    if (r == ValueScanner::kMore) continue;
    PObject message;
    int code = PStream::ERR_STREAM;
    if (r == ValueScanner::kRefused)
      TLOG(WARNING, Component(), "message refused: %s\n", p.scanner.Reason().c_str());
    if (r == ValueScanner::kWhole) {
      BufferChannel bytes(p.data.data(), p.scanner.Length());
      PStream stream;
      code = stream.Recv(bytes, message, kRequestLimits);
    }
    if (code != PStream::ERR_OK) {
      TLOG(WARNING, Component(), "request refused (stream code %d), connection closed\n", code);
      return true;
    }
    if (!checkToken(message)) return true;
    ready.push_back(Ready{p.s, std::move(message)});
    p.s = INVALID_SOCKET;
    return true;
  }
}

// Requests left in ready by an earlier pass are handed out first, one per call, without polling.
// With none, the loop waits until the timeout, and even a zero timeout gets one poll pass. 0 means
// that `c` holds the connection; -1 means that nothing was handed out, be it for the timeout, a
// signal, a poll error or a closed listener.
int IPCListener::nextRequest(Channel& c, PObject& message) {
  message.clear();
  long long wait_total = static_cast<long long>(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
  if (wait_total < 0) wait_total = 0;
  const int64_t until = SteadyMs() + wait_total;
  std::vector<struct pollfd> fds;
  for (;;) {
    while (!ready.empty()) {
      Ready r = std::move(ready.front());
      ready.pop_front();
      if (c.Open(static_cast<CH_SOCK_T>(r.s), true) != 0) {
        TLOG(ERR, Component(), "cannot adopt the connection\n");
        c.Close();
        continue;
      }
      message = std::move(r.message);
      return 0;
    }
    if (fd == INVALID_SOCKET && pending.empty()) return -1;

    int64_t now = SteadyMs();
    // The index moves on only past entries that stay; after a drop the next entry has moved into
    // the same place.
    for (size_t i = 0; i < pending.size();) {
      if (pending[i]->deadline > now) {
        ++i;
        continue;
      }
      TLOG(WARNING, Component(), "request not complete within %d ms, connection closed\n",
           deadline_ms);
      dropPending(i);
    }
    // The sleep ends at the nearest of the timeout and the pending deadlines: with 3000 ms to go
    // and a connection due in 1200, poll gets 1200 and the next turn of the loop drops that
    // connection if it is still incomplete.
    int64_t wake = until;
    for (auto& p : pending) wake = std::min(wake, p->deadline);
    int wait_ms = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(wake - now, INT32_MAX)));

    fds.clear();
    if (fd != INVALID_SOCKET) fds.push_back({fd, POLLIN, 0});
    for (auto& p : pending) fds.push_back({p->s, POLLIN, 0});
    int n = poll(fds.data(), fds.size(), wait_ms);
    if (n < 0) {
      // A signal: the caller looks at why.
      if (errno != EINTR) TLOG(ERR, Component(), "poll: Error Code: %d\n", WSAGetLastError());
      return -1;
    }
    if (n > 0) {
      // fds[i] stands for pending[i - first], so pending must not change until readPending has
      // gone over the readable ones.
      size_t first = fd != INVALID_SOCKET ? 1 : 0;
      // Front to back, so requests that came whole in the same pass keep their order.
      std::vector<size_t> finished;
      for (size_t i = first; i < fds.size(); ++i)
        if (fds[i].revents != 0 && readPending(*pending[i - first])) finished.push_back(i - first);
      // Back to front, so that an erase does not move the indexes still to come: with 0 and 2
      // finished, removing 0 first would shift 2 to 1.
      for (size_t k = finished.size(); k-- > 0;) {
        size_t index = finished[k];
        if (pending[index]->s == INVALID_SOCKET)
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
        else
          dropPending(index);
      }
      // Comes last, because it appends to pending and may remove its front, which would break the
      // pairing with fds.
      if (first == 1 && fds[0].revents != 0) acceptPending();
    }
    if (ready.empty() && SteadyMs() >= until) return -1;
  }
}

// Tries port, port + 1 and so on up to 65535 on the same socket and returns the one it got: with
// 5000 taken and 5001 free, 5001. On failure the socket stays open for the caller to close.
int IPCListener::do_bind(socket_type s, int port) {
  if (port < 0) {
    TLOG(ERR, Component(), "invalid port %d\n", port);
    return -1;
  }
  for (int p = port;; ++p) {
    TLOG(INFO, Component(), "Try to bind port: %d\n", p);
    if (p > 65535) {
      TLOG(ERR, Component(), "Port number exceeds 65536\n");
      return -1;
    }
    sockaddr_in a = LoopbackAddress(p);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      TLOG(INFO, Component(), "Bind port %d success\n", p);
      if (p == 0) {
        // The kernel chose the port: report that one, not 0.
        socklen_t len = sizeof a;
        if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
          TLOG(ERR, Component(), "getsockname: Error Code: %d\n", WSAGetLastError());
          return -1;
        }
        return ntohs(a.sin_port);
      }
      return p;
    }
    TLOG(INFO, Component(), "bind: Error Code: %d\n", WSAGetLastError());
    TLOG(INFO, Component(), "Bind port %d failed, try next one\n", p);
  }
}

// fd is set after listen has succeeded, so a failure leaves the listener closed. The returned port
// can differ from the one asked for and is the one that clients have to use.
int IPCListener::prepare(int port) {
  close();
  socket_type s = w32::Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    TLOG(ERR, Component(), "socket: Error Code: %d\n", WSAGetLastError());
    return -1;
  }
  int p = do_bind(s, port);
  if (p < 0) {
    TLOG(ERR, Component(), "find available port failed.\n");
    CloseSocket(s);
    return -1;
  }
  if (listen(s, kBacklog) != 0) {
    TLOG(ERR, Component(), "listen: Error Code: %d\n", WSAGetLastError());
    CloseSocket(s);
    return -1;
  }
  TLOG(INFO, Component(), "listening on port %d\n", p);
  fd = s;
  return p;
}

int IPCListener::prepare(const std::string&) { return -1; }

// Unlike prepare, this takes the exact port or fails, refuses 0 and leaves fd alone: the
// descriptor belongs to the caller.
socket_type IPCListener::OpenSocket(int port) {
  if (port <= 0 || port > 65535) return INVALID_SOCKET;
  socket_type s = w32::Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    TLOG(ERR, Component(), "socket: Error Code: %d\n", WSAGetLastError());
    return INVALID_SOCKET;
  }
  sockaddr_in a = LoopbackAddress(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    TLOG(ERR, Component(), "bind: Error Code: %d\n", WSAGetLastError());
    CloseSocket(s);
    return INVALID_SOCKET;
  }
  if (listen(s, kBacklog) != 0) {
    TLOG(ERR, Component(), "listen: Error Code: %d\n", WSAGetLastError());
    CloseSocket(s);
    return INVALID_SOCKET;
  }
  TLOG(DEBUG, Component(), "listening on port %d\n", port);
  return s;
}

socket_type IPCListener::OpenDomainSocket(const std::string&) { return INVALID_SOCKET; }

int IPCListener::CloseDomainSocket(socket_type) { return -1; }

bool IPCListener::isReady() {
  if (fd == INVALID_SOCKET) return false;
  long long ms = static_cast<long long>(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
  if (ms > INT32_MAX) ms = INT32_MAX;
  int r = w32::WaitSocket(fd, w32::kSocketReadable, ms < 0 ? 0 : static_cast<int>(ms));
  if (r == SOCKET_ERROR) {
    TLOG(ERR, Component(), "WaitSocket: Error Code: %d\n", WSAGetLastError());
    return false;
  }
  return (r & w32::kSocketReadable) != 0;
}

int IPCListener::accept() {
  if (fd == INVALID_SOCKET) return -1;
  socket_type s = w32::Accept(fd);
  if (s == INVALID_SOCKET) {
    // Without a pause a full descriptor table turns this into a loop that fills the log.
    backoff.failed(WSAGetLastError());
    return -1;
  }
  backoff.succeeded();
  return s;
}

bool IPCListener::TokenMatches(const PObject& message, const std::string& expected,
                               const char* key) {
  // An empty expectation matches nothing, so an unset token does not admit a message that carries
  // an empty one.
  if (expected.empty()) return false;
  const PObject& member = message[ustring(key)];
  if (!member.isString()) return false;
  ustring given = member.asString();
  // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides; its running time does not depend on where they differ.
  return given.size() == expected.size() &&
         CRYPTO_memcmp(given.c_str_utf8(), expected.data(), expected.size()) == 0;
}

bool IPCListener::checkToken(PObject& message) {
  if (token.empty()) {
    TLOG(ERR, Component(), "no %s configured, message refused\n", token_key.c_str());
    return false;
  }
  if (!TokenMatches(message, token, token_key.c_str())) {
    TLOG(WARNING, Component(), "message without the right %s refused\n", token_key.c_str());
    return false;
  }
  message.asMap().erase(ustring(token_key));
  return true;
}

int IPCListener::receive(Channel& c, PObject& message) {
  PStream stream;
  message.clear();
  if (stream.Recv(c, message, kRequestLimits) != PStream::ERR_OK || !checkToken(message)) {
    message.clear();
    c.Close();
    return -1;
  }
  return 0;
}

int IPCListener::receive(socket_type s, Channel& c, PObject& message) {
  message.clear();
  if (c.Open(static_cast<CH_SOCK_T>(s), true) != 0) {
    TLOG(ERR, Component(), "cannot adopt the connection\n");
    c.Close();
    return -1;
  }
  PStream stream;
  int r;
  bool late = false;
  try {
    // Ended by expired() before any c.Close() below, so the timer cannot shut down a descriptor
    // number that has since gone to another connection. If arming throws, Recv is not reached and
    // the handler supplies r.
    RequestDeadline deadline(s, deadline_ms);
    r = stream.Recv(c, message, kRequestLimits);
    late = deadline.expired();
  } catch (const std::system_error&) {
    TLOG(ERR, Component(), "no thread for the request deadline, request refused\n");
    r = PStream::ERR_SYS;
  }
  if (late) {
    TLOG(WARNING, Component(), "request not complete within %d ms, connection closed\n",
         deadline_ms);
  } else if (r != PStream::ERR_OK) {
    TLOG(WARNING, Component(), "request refused (stream code %d), connection closed\n", r);
  }
  // `late` counts even if the message was decoded: the timer has shut the connection down, so no
  // reply could be sent on it.
  if (late || r != PStream::ERR_OK || !checkToken(message)) {
    message.clear();
    c.Close();
    return -1;
  }
  return 0;
}

// ---- IPCSender -------------------------------------------------------------------------

IPCSender::IPCSender() : c(kChannelBuffer) {}

IPCSender::~IPCSender() { c.Close(); }

int IPCSender::connect(int port) { return c.Open(kLoopback, port) == 0 ? 0 : -1; }

// No local-domain sockets on this platform: a caller told 0 would send into nothing.
int IPCSender::connect(const std::string&) { return -1; }

int IPCSender::assign(int socket) { return c.Open(static_cast<CH_SOCK_T>(socket), true) == 0 ? 0 : -1; }

void IPCSender::close() { c.Close(); }

int IPCSender::send(const PObject& message) {
  PStream stream;
  // Without a token the message goes out as given; otherwise a copy receives it, so the caller's
  // object stays unchanged.
  if (token.empty()) return stream.Send(c, message) == PStream::ERR_OK ? 0 : -1;
  PObject with_token(message);
  with_token[ustring(token_key)] = ustring(token);
  return stream.Send(c, with_token) == PStream::ERR_OK ? 0 : -1;
}

int IPCSender::send(const PObject& message, bool need_response, PObject& response) {
  if (send(message) != 0) return -1;
  if (need_response && recv(response) != 0) return -1;
  return 0;
}

int IPCSender::recv(PObject& response) {
  PStream stream;
  int r;
  bool late = false;
  try {
    RequestDeadline deadline(c.socket(), reply_deadline_ms);
    r = stream.Recv(c, response, IPCListener::kRequestLimits);
    late = deadline.expired();
  } catch (const std::system_error&) {
    TLOG(ERR, Component(), "no thread for the reply deadline, reply not read\n");
    r = PStream::ERR_SYS;
  }
  if (late) TLOG(WARNING, Component(), "reply not complete within %d ms\n", reply_deadline_ms);
  if (late || r != PStream::ERR_OK) {
    response.clear();
    // After a partial read, the rest of this reply would be taken for the start of the next one,
    // so the connection is given up and the caller has to connect again.
    c.Close();
    return -1;
  }
  return 0;
}

socket_type IPCChannel::socket() const { return m_socket ? m_socket->fd() : INVALID_SOCKET; }

// ---- stop signals ----------------------------------------------------------------------

namespace {

// Written by the handler, hence the type that the language lets a signal handler store to. Once
// set it stays set, as nothing puts it back to 0.
volatile sig_atomic_t g_stop_signalled = 0;

void OnStopSignal(int) { g_stop_signalled = 1; }

void StopSignalSet(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
}

}  // namespace

// Threads inherit the mask of the thread that makes them, so calling this before they are made
// keeps the stop signals away from them; CatchStopSignals then unblocks the signals in the thread
// that calls it.
void BlockStopSignals() {
  sigset_t set;
  StopSignalSet(set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void CatchStopSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: the listener's wait is to return at once.
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Unblocked after the handlers are in place: a signal that came while blocked is delivered now,
  // and with the default action it would end the process.
  sigset_t set;
  StopSignalSet(set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool StopSignalled() { return g_stop_signalled != 0; }
