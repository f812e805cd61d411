#include "ipc.h"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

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

// Shuts the connection down when the request has not arrived whole in time: a read that
// waits then returns at once, however slowly the peer trickles its bytes.
class RequestDeadline {
 public:
  RequestDeadline(socket_type s, int ms) : sock(s), done(false), fired(false) {
    waiter = std::thread([this, ms] { Run(ms); });
  }
  ~RequestDeadline() {
    {
      std::lock_guard<std::mutex> g(lock);
      done = true;
    }
    wake.notify_all();
    waiter.join();
  }
  bool expired() const { return fired.load(); }

 private:
  void Run(int ms) {
    std::unique_lock<std::mutex> g(lock);
    if (wake.wait_for(g, std::chrono::milliseconds(ms), [this] { return done; })) return;
    fired = true;
    shutdown(sock, SD_BOTH);
  }

  socket_type sock;
  std::mutex lock;
  std::condition_variable wake;
  bool done;
  std::atomic<bool> fired;
  std::thread waiter;
};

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

void IPCListener::close() {
  if (fd != INVALID_SOCKET) {
    CloseSocket(fd);
    fd = INVALID_SOCKET;
  }
  socket_path.clear();
}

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

int IPCListener::prepare(int port) {
  close();
  socket_type s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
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

socket_type IPCListener::OpenSocket(int port) {
  if (port <= 0 || port > 65535) return INVALID_SOCKET;
  socket_type s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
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
  socket_type s = ::accept(fd, nullptr, nullptr);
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
  if (expected.empty()) return false;
  const PObject& member = message[ustring(key)];
  if (!member.isString()) return false;
  ustring given = member.asString();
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
  return stream.Recv(c, response) == PStream::ERR_OK ? 0 : -1;
}
