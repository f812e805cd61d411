// Two registered sessions on a temporary drive T:, the real file-status database there, and
// a loopback listener standing in for the tray that keeps every notice it is sent.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventmgr.h"
#include "fake_ui.h"
#include "file-status-db.h"
#include "registry.h"
#include "settings.h"
#include "task.h"

namespace emtest {

using fake_ui::Value;

const char kNoticeToken[] = "ffeeddccbbaa99887766554433221100";

// A worker as the manager sees it: a key, and a SetAbort that only counts.
class FakeTask : public Task {
 public:
  FakeTask() : Task(nullptr, nullptr) {}
  int SetAbort(bool abort) override {
    if (abort) ++aborts;
    return 0;
  }
  std::atomic<int> aborts{0};
};

// Accepts every notice on its own thread, in arrival order.
class Notices {
 public:
  Notices() : thread_([this] { Run(); }) {}
  ~Notices() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return ui_.port(); }
  // Waits (bounded) until `n` notices arrived, then returns all of them.
  std::vector<Value> WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::milliseconds(fake_ui::kWaitMs), [&] { return got_.size() >= n; });
    return got_;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(m_);
    return got_.size();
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
      Value v;
      size_t pos = 0;
      if (!read || !fake_ui::Decode(bytes, pos, v) || pos != bytes.size()) v = Value("malformed");
      std::lock_guard<std::mutex> l(m_);
      got_.push_back(v);
      cv_.notify_all();
    }
  }
  fake_ui::Listener ui_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Value> got_;
  std::thread thread_;
};

inline Event Ev(Event::Type type, uint32_t mode, const std::string& path, uint64_t sess) {
  Event e;
  e.m_type = type;
  e.m_mode = mode;
  e.m_path = ustring(path);
  e.m_sess_id = sess;
  return e;
}

inline std::string U(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }

inline Value SyncingNotice(uint64_t sess, const std::string& path, bool dir, int type) {
  Value v = Value::Map();
  v["notify"] = "syncing_file";
  v["session_id"] = Value(static_cast<unsigned long long>(sess));
  v["path"] = path;
  v["is_dir"] = dir ? 1 : 0;
  v["event_type"] = type;
  v["notice_token"] = kNoticeToken;
  return v;
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("client.conf", "ui_port=" + std::to_string(notices.port()) +
                                 "\nipc_token=00112233445566778899aabbccddeeff\nnotice_token=" +
                                 kNoticeToken + "\n");
    ASSERT_EQ(0,
              Settings::getInstance().loadConfigSettings(ustring(dir.win("client.conf").c_str())));
    ASSERT_EQ(0, FileStatusDB::initialize(ustring(dir.win("fstat.sqlite").c_str())));
    Register(1, "T:\\s1");
    Register(2, "T:\\s2");
  }
  void TearDown() override {
    mgr.Clear();
    Registry::GetInstance().Clear();
    FileStatusDB::destroy();
  }
  static void Register(uint64_t sess, const char* local) {
    Registry::Entry e;
    e.sess_id = sess;
    e.conn_id = 1;
    e.view_id = sess;
    e.local_path = ustring(local);
    Registry::GetInstance().Set(e);
  }
  // The file-status row of a local path: its type, or -1 without a row.
  static int Row(const std::string& local) {
    FileStatusInfo info;
    int r = FileStatusDB::getFileSyncStat(ustring(local), &info);
    if (r != 1) return -1;
    EXPECT_EQ(FSTAT_SYNCING, info.syncStatus) << local;
    EXPECT_EQ(local, U(info.path));
    return info.fileType;
  }

  Notices notices;
  fake_ui::TempDir dir{'T'};
  EventManager& mgr = EventManager::getInstance();
};

}  // namespace emtest
