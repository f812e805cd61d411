// A control server that answers kintrel's three actions ("Connect", "GetStatus",
// "Disconnect") from a script, for tests of the hole-punching worker and of the search
// that uses it. It checks the control token as kintrel does: a request without it gets no
// reply and its connection is closed.
//
//   punchd_script::ControlServer control;
//   control.Script("Connect", {ControlServer::Reply(0)});
//   control.Script("GetStatus", {ControlServer::Reply(0, 1), ControlServer::Reply(0, 3, nas_port)});
//   HolePunchingWorker w("NAS-ID", control.port(), 0x104, punchd_script::kToken);
#pragma once
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "ipc.h"
#include "pobject.h"
#include "stream.h"

namespace punchd_script {

const char* const kToken = "0123456789abcdef0123456789abcdef";

// The replies of each action in order, the last one repeated; with none scripted "GetStatus"
// answers status 1 and the others ret 0.
class ControlServer {
 public:
  ControlServer() {
    port_ = listener_.prepare(20000);
    listener_.setToken(kToken);
    struct timeval tv = {0, 50000};
    listener_.setTimeout(tv);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ControlServer() {
    stop_ = true;
    thread_.join();
    listener_.close();
  }
  int port() const { return port_; }

  // Replies for `action`, as {"ret": ..., "status_code": ..., "port": ...}; a negative
  // value leaves the key out.
  void Script(const std::string& action, std::vector<PObject> replies) {
    std::lock_guard<std::mutex> g(m_);
    scripts_[action] = std::deque<PObject>(replies.begin(), replies.end());
  }
  static PObject Reply(int64_t ret, int64_t status = -1, int64_t port = -1, bool with_ret = true) {
    PObject r;
    r["ack"] = "ok";
    if (with_ret) r["ret"] = static_cast<uint64_t>(ret);
    if (status >= 0) {
      r["status_code"] = static_cast<uint64_t>(status);
      r["status_msg"] = "x";
    }
    if (port != -1) r["port"] = static_cast<uint64_t>(port);
    return r;
  }
  std::vector<std::string> actions() {
    std::lock_guard<std::mutex> g(m_);
    return actions_;
  }
  std::vector<std::string> server_ids() {
    std::lock_guard<std::mutex> g(m_);
    return ids_;
  }
  int refused() { return refused_.load(); }

 private:
  void Serve() {
    while (!stop_) {
      if (!listener_.isReady()) continue;
      int s = listener_.accept();
      if (s < 0) continue;
      Channel c(IPCSender::kChannelBuffer);
      PObject request;
      if (listener_.receive(s, c, request) != 0) {
        ++refused_;
        continue;
      }
      std::string action = request["action"].asString().c_str_utf8();
      PObject reply;
      {
        std::lock_guard<std::mutex> g(m_);
        actions_.push_back(action);
        ids_.push_back(request["server_id"].asString().c_str_utf8());
        std::deque<PObject>& q = scripts_[action];
        if (q.empty()) {
          reply = Reply(0, action == "GetStatus" ? 1 : -1);
        } else {
          reply = q.front();
          if (q.size() > 1) q.pop_front();
        }
      }
      PStream stream;
      stream.Send(c, reply);
      c.Close();
    }
  }

  IPCListener listener_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::mutex m_;
  std::map<std::string, std::deque<PObject>> scripts_;
  std::vector<std::string> actions_;
  std::vector<std::string> ids_;
};

}  // namespace punchd_script
