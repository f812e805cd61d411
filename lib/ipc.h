// Local IPC between the programs: one bare PStream value per TCP connection on 127.0.0.1.
// One token per direction: messages to a program's port carry "ipc_token", messages to the
// UI's port "notice_token"; replies carry neither. A listener only serves messages with the
// right one.
// Before the token is looked at, a request must arrive whole within kRequestDeadlineMs and
// within kRequestLimits (1 MiB, 65 536 values, no binary value); anything beyond is logged
// and its connection closed unanswered, so a caller without the token can neither fill
// memory nor hold the listener.
// nextRequest() reads every open connection at once (non-blocking, one poll set, one deadline
// per connection), so a caller that is slow or silent delays nobody; at most
// kMaxPendingConnections wait for their request, the oldest being closed for a new one.
// Requests that pass the token come out one at a time, in the order they arrived whole.
#pragma once
#include <sys/time.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "channel.h"
#include "pobject.h"
#include "stream.h"
#include "win32.h"

typedef SOCKET socket_type;

// The pause after a failed accept (no descriptor left, mostly): 100 ms, doubling up to 2 s
// while the failures go on, with at most one log line a second.
class AcceptBackoff {
 public:
  static constexpr int kFirstMs = 100;
  static constexpr int kLongestMs = 2000;
  static constexpr int64_t kLogEveryMs = 1000;

  // The clock (milliseconds, any origin) and the wait; tests give their own.
  AcceptBackoff();
  AcceptBackoff(std::function<int64_t()> now_ms, std::function<void(int)> wait_ms);
  // Logs (when a second has gone by since the last line) and waits.
  void failed(int error);
  void succeeded() { delay = kFirstMs; }
  int nextDelayMs() const { return delay; }

 private:
  std::function<int64_t()> now;
  std::function<void(int)> wait;
  int delay;
  bool logged;
  int64_t last_log;
  uint64_t unlogged;  // failures since the last line
};

class IPCListener {
 public:
  static constexpr int kBacklog = 8;
  // Limits of one request, applied before its token is checked.
  static constexpr int kRequestDeadlineMs = 5000;
  static constexpr uint64_t kMaxRequestBytes = 1u << 20;
  static constexpr uint64_t kMaxRequestValues = 65536;
  static constexpr uint64_t kMaxRequestBinaries = 0;
  static constexpr PStream::Limits kRequestLimits = {kMaxRequestBytes, kMaxRequestValues,
                                                     kMaxRequestBinaries};
  // Connections accepted whose request has not arrived whole yet.
  static constexpr size_t kMaxPendingConnections = 64;

  IPCListener();
  ~IPCListener();

  void setTimeout(struct timeval tv);
  // Listens on 127.0.0.1 at the first port from `port` upward that can be bound; the port,
  // or -1. An open listener is closed first.
  int prepare(int port);
  // Local-domain sockets are not offered on this platform: -1.
  int prepare(const std::string& path);
  // True when a connection waits; waits up to the time-out. False at once when closed.
  // Any descriptor number works (no fd_set).
  bool isReady();
  // The socket of the next connection, or -1 after the back-off pause of a failure.
  int accept();
  // Takes over a socket that is bound and listening already (closed by close()).
  void adopt(socket_type listening);
  // Waits up to the time-out for the next request that arrived whole, within the limits and
  // with the token, while accepting and reading every other connection. 0 with the request
  // in `message` and its connection adopted by `c` (to answer on); -1 when none came in time
  // or the listener is closed. Refused connections are logged and closed unanswered.
  int nextRequest(Channel& c, PObject& message);
  bool isOpen() const { return fd != INVALID_SOCKET; }
  // Called with the socket of each connection nextRequest() refuses or gives up on, before it
  // is closed (for a listener's own log line).
  void setRefusalHook(std::function<void(socket_type)> hook) { on_refused = std::move(hook); }
  // Connections accepted and still waiting for their whole request.
  size_t pendingCount() const { return pending.size(); }
  // Closes the listening socket and every connection not handed out yet.
  void close();

  static int CloseSocket(socket_type s);
  // Binds exactly `port` on 127.0.0.1 and listens; the socket or -1.
  socket_type OpenSocket(int port);
  socket_type OpenDomainSocket(const std::string& path);
  int CloseDomainSocket(socket_type s);
  // The port search of prepare(): the port bound, or -1.
  int do_bind(socket_type s, int port);

  static constexpr const char* kRequestTokenKey = "ipc_token";
  static constexpr const char* kNoticeTokenKey = "notice_token";

  // The token every message to this listener must carry, in the member `key`. Without one,
  // every message is refused.
  void setToken(const std::string& expected, const char* key = kRequestTokenKey) {
    token = expected;
    token_key = key;
  }
  // True when the message carries the token; the member is then removed, so nothing later
  // can log or echo it. Otherwise logs a warning (without any token) and returns false.
  bool checkToken(PObject& message);
  // Adopts the accepted socket `s` into `c` (which owns it from then on), reads one message
  // within the deadline and kRequestLimits, and checks its token. 0; -1 when the message
  // was late, too large, malformed or without the right token: the channel is then closed
  // unanswered.
  int receive(socket_type s, Channel& c, PObject& message);
  // The same for a channel already open, whose socket the caller keeps: kRequestLimits,
  // but no total deadline (each read waits up to the channel's time-out).
  int receive(Channel& c, PObject& message);
  // The total deadline of receive(); tests shorten it.
  void setRequestDeadlineMs(int ms) { deadline_ms = ms; }
  // The pause after failed accepts; tests give one with their own clock.
  void setAcceptBackoff(const AcceptBackoff& b) { backoff = b; }
  // The check alone, for listeners that read messages by other means.
  static bool TokenMatches(const PObject& message, const std::string& expected,
                           const char* key = kRequestTokenKey);

 protected:
  struct timeval timeout;
  socket_type fd;
  std::string socket_path;

 private:
  IPCListener(const IPCListener&) = delete;
  IPCListener& operator=(const IPCListener&) = delete;
  std::string token;
  std::string token_key = kRequestTokenKey;
  struct Pending;
  struct Ready {
    socket_type s;
    PObject message;
  };
  void acceptPending();
  // Reads what `p` has sent; true when it is done with (a whole request queued, or closed).
  bool readPending(Pending& p);
  void dropPending(size_t index);

  int deadline_ms;
  AcceptBackoff backoff;
  std::deque<std::unique_ptr<Pending>> pending;  // in the order accepted
  std::deque<Ready> ready;                        // in the order they arrived whole
  std::function<void(socket_type)> on_refused;
  int64_t last_drop_log = 0;
  uint64_t unlogged_drops = 0;
};

// A channel that tells its socket, for a deadline that shuts it down.
class IPCChannel : public Channel {
 public:
  explicit IPCChannel(size_t capacity) : Channel(capacity) {}
  socket_type socket() const;
};

class IPCSender {
 public:
  static constexpr size_t kChannelBuffer = 81920;
  // A reply must arrive whole within this time and within the request limits: the port
  // may be held by a process that is not the one meant.
  static constexpr int kReplyDeadlineMs = 30000;

  IPCSender();
  virtual ~IPCSender();
  // send(message), then, when asked for, recv(response). 0 or -1.
  virtual int send(const PObject& message, bool need_response, PObject& response);
  virtual int send(const PObject& message);
  // One reply within kReplyDeadlineMs (setReplyDeadlineMs) and IPCListener::kRequestLimits.
  virtual int recv(PObject& response);
  void setReplyDeadlineMs(int ms) { reply_deadline_ms = ms; }

  int connect(int port);
  int connect(const std::string& path);
  // Adopts an already connected socket (a listener's accepted connection).
  int assign(int socket);
  void close();
  // When set, every message sent gets the member `key`: "ipc_token" for requests,
  // "notice_token" for what goes to the UI's port. A sender that answers on an accepted
  // connection leaves it unset.
  void setToken(const std::string& t, const char* key = IPCListener::kRequestTokenKey) {
    token = t;
    token_key = key;
  }

 protected:
  IPCChannel c;

 private:
  IPCSender(const IPCSender&) = delete;
  IPCSender& operator=(const IPCSender&) = delete;
  std::string token;
  std::string token_key = IPCListener::kRequestTokenKey;
  int reply_deadline_ms = kReplyDeadlineMs;
};

// SIGTERM and SIGINT for a program whose main thread serves an accept loop: BlockStopSignals()
// before any other thread is made keeps them to the main thread, CatchStopSignals() there
// then lets them interrupt the listener's wait, and StopSignalled() tells the loop to end
// as on a "stop" request.
void BlockStopSignals();
void CatchStopSignals();
bool StopSignalled();
