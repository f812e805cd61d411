// Pieces the engine tests share: a worker as the event manager sees it, listeners standing in
// for the tray, the daemon's settings on a temporary drive, and reading a manager's pools back.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection-info.h"
#include "eventmgr.h"
#include "fake_ui.h"
#include "file-status-db.h"
#include "settings.h"
#include "task.h"

namespace enginetest {

inline std::string U(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }

// Bytes that differ from block to block, so that a delta finds each block where it was.
inline std::string Pattern(size_t size, uint64_t seed) {
  std::string out(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// A worker as the event manager sees it.
class FakeTask : public Task {
 public:
  FakeTask() : Task(nullptr, nullptr) {}
  int SetAbort(bool) override { return 0; }
};

// Takes each notice to its end on its own thread.
class NoticeSink {
 public:
  NoticeSink() : thread_([this] { Run(); }) {}
  ~NoticeSink() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return ui_.port(); }

 private:
  void Run() {
    while (!stop_) {
      const int c = ui_.accept(50);
      if (c < 0) continue;
      std::string bytes;
      fake_ui::ReadAll(c, bytes);
      ::close(c);
    }
  }
  fake_ui::Listener ui_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Keeps every notice on its own thread, in arrival order.
class NoticeRecorder {
 public:
  NoticeRecorder() : thread_([this] { Run(); }) {}
  ~NoticeRecorder() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return ui_.port(); }
  // Waits (bounded) until `n` notices arrived, then returns all of them.
  std::vector<fake_ui::Value> WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::milliseconds(fake_ui::kWaitMs), [&] { return got_.size() >= n; });
    return got_;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m_);
    return got_.size();
  }
  // The "error" notices among what came so far.
  std::vector<fake_ui::Value> Errors() {
    std::lock_guard<std::mutex> l(m_);
    std::vector<fake_ui::Value> out;
    for (const fake_ui::Value& v : got_)
      if (v.has("notify") && v.at("notify").s == "error") out.push_back(v);
    return out;
  }

 private:
  void Run() {
    while (!stop_) {
      // Short waits for the next connection, so that the end is seen; a connection once
      // taken is read to its end however slow the machine is.
      const int c = ui_.accept(50);
      if (c < 0) continue;
      std::string bytes;
      const bool read = fake_ui::ReadAll(c, bytes);
      ::close(c);
      fake_ui::Value v;
      size_t pos = 0;
      if (!read || !fake_ui::Decode(bytes, pos, v) || pos != bytes.size()) v = fake_ui::Value("malformed");
      std::lock_guard<std::mutex> l(m_);
      got_.push_back(v);
      cv_.notify_all();
    }
  }
  fake_ui::Listener ui_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<fake_ui::Value> got_;
  std::thread thread_;
};

// The daemon's settings (notices to `ui_port`) and its file-status database, both on `dir`.
// Call through ASSERT_NO_FATAL_FAILURE.
inline void LoadDaemonSettings(fake_ui::TempDir& dir, int ui_port,
                               const std::string& notice_token = "ffeeddccbbaa99887766554433221100") {
  dir.write("client.conf", "ui_port=" + std::to_string(ui_port) +
                               "\nipc_token=00112233445566778899aabbccddeeff\nnotice_token=" + notice_token + "\n");
  ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(ustring(dir.win("client.conf").c_str())));
  ASSERT_EQ(0, FileStatusDB::initialize(ustring(dir.win("fstat.sqlite").c_str())));
}

// Connection 1 to the NAS simulator on `port`, from the computer "desk".
inline ConnectionInfo SimConnectionInfo(int port, const std::string& session) {
  ConnectionInfo info;
  info.conn_id = 1;
  info.server_ip = "127.0.0.1";
  info.server_port = port;
  info.session = session;
  info.version_info.build_number = 3400;
  info.use_ssl = false;
  info.computer_name = "desk";
  return info;
}

// Every event the manager hands out, each finished at once, in the order handed out.
inline std::vector<Event> DrainEvents(EventManager& mgr) {
  std::vector<Event> out;
  FakeTask task;
  Event e;
  // A pool may stand in the ready queue with nothing to hand out: a few empty pulls in a
  // row mean that nothing is left.
  for (int misses = 0; misses < 4;) {
    if (mgr.PullEvent(&task, e) != 0) {
      ++misses;
      continue;
    }
    misses = 0;
    out.push_back(e);
    Event next = e;
    while (mgr.DoneEvent(&task, next) == -1) out.push_back(next);
  }
  return out;
}

}  // namespace enginetest
