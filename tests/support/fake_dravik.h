// A stand-in for the daemon on 127.0.0.1, for the tray's tests: it answers requests with
// scripted replies, records every request it is sent (refusing, unanswered, one without
// the request token, as the daemon does), and sends objects to the tray's listener with or
// without the notice token. Its object-stream codec is the tests' own (ipc_value.h), written
// apart from the programs' one, so that a fault shared by both sides cannot hide.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc_value.h"
#include "loopback.h"

namespace fakedravik {

// A value of the local IPC: null, unsigned integer, string, array or map.
struct ValueTag;
using Value = testipc::BasicValue<ValueTag>;

using testipc::PutBE;
inline void EncodeTo(std::string& out, const Value& v) { testipc::EncodeTo(out, v); }
inline std::string Encode(const Value& v) { return testipc::Encode(v); }

// 1: decoded; 0: the bytes end too early; -1: malformed.
inline int DecodeTag(const std::string& b, size_t& pos, int tag, Value& out) {
  return testipc::DecodeTag(b, pos, tag, out);
}

// Decodes one whole value from the front of `bytes`: 1, 0 (too short) or -1 (malformed).
inline int Decode(const std::string& bytes, Value& out) { return testipc::Decode(bytes, out); }

using testsupport::NowMs;

inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A blocking connection to 127.0.0.1:port, or -1.
inline int Connect(int port) { return testsupport::ConnectLoopback(port); }

// Sends `bytes` on a fresh connection to the listener at `port` and closes it. False when
// the connection could not be made or the bytes not all written.
inline bool SendRaw(int port, const std::string& bytes) {
  int s = Connect(port);
  if (s < 0) return false;
  bool ok = WriteAll(s, bytes);
  ::close(s);
  return ok;
}

// Sends `message` to the tray's listener as the daemon does, with the member
// "notice_token" set to `notice_token` (none when it is empty).
inline bool SendToListener(int port, Value message, const std::string& notice_token) {
  if (!notice_token.empty()) message["notice_token"] = notice_token;
  return SendRaw(port, Encode(message));
}

class FakeDravik {
 public:
  // One request as it arrived, token and all.
  struct Request {
    Value body;
    bool whole = false;    // decoded whole before the caller closed or stalled
    bool refused = false;  // no, or not the right, "ipc_token": closed unanswered
  };
  // What to answer: a value, or closing the connection without a byte.
  struct Reply {
    Value body;
    bool close = false;
  };
  static Reply Answer(const Value& v) { return Reply{v, false}; }
  static Reply CloseWithoutReply() { return Reply{Value(), true}; }
  static Value Ok() { return Value::Of({{"ack", "ok"}}); }

  // Listens on 127.0.0.1 at a port the kernel picks.
  explicit FakeDravik(const std::string& ipc_token) : token_(ipc_token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(fd_, 64) == 0) {
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeDravik() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  FakeDravik(const FakeDravik&) = delete;
  FakeDravik& operator=(const FakeDravik&) = delete;

  int port() const { return port_; }

  // Replies are taken in order, one per accepted request; once they are used up every
  // request gets the fallback ({"ack":"ok"} unless set).
  void Script(const std::vector<Reply>& replies) {
    std::lock_guard<std::mutex> g(m_);
    script_.insert(script_.end(), replies.begin(), replies.end());
  }
  void SetFallback(const Reply& r) {
    std::lock_guard<std::mutex> g(m_);
    fallback_ = r;
  }
  // Off: requests are counted but not kept (for long runs).
  void SetRecording(bool on) {
    std::lock_guard<std::mutex> g(m_);
    recording_ = on;
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_);
    return count_;
  }
  // Waits (bounded) until at least n requests have arrived.
  bool WaitFor(size_t n, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return count_ >= n; });
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    Request req;
    std::string bytes;
    const int64_t end = NowMs() + 10000;
    int state = 0;
    while (state == 0 && !stop_) {
      int left = static_cast<int>(end - NowMs());
      if (left <= 0) break;
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, left < 20 ? left : 20);
      if (r <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      state = Decode(bytes, req.body);
    }
    req.whole = state == 1;
    const Value& t = req.body.at("ipc_token");
    req.refused = !req.whole || t.kind != Value::STR || token_.empty() || t.s != token_;
    Reply reply;
    {
      std::lock_guard<std::mutex> g(m_);
      if (!req.refused) {
        if (script_.empty()) {
          reply = fallback_;
        } else {
          reply = script_.front();
          script_.pop_front();
        }
      }
      ++count_;
      if (recording_) got_.push_back(req);
    }
    cv_.notify_all();
    if (!req.refused && !reply.close) WriteAll(c, Encode(reply.body));
  }

  std::string token_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Reply> script_;
  Reply fallback_{Ok(), false};
  std::vector<Request> got_;
  size_t count_ = 0;
  bool recording_ = true;
  std::thread thread_;
};

}  // namespace fakedravik
