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

#include "engine_support.h"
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

using Notices = enginetest::NoticeRecorder;

inline Event Ev(Event::Type type, uint32_t mode, const std::string& path, uint64_t sess) {
  Event e;
  e.m_type = type;
  e.m_mode = mode;
  e.m_path = ustring(path);
  e.m_sess_id = sess;
  return e;
}

using enginetest::U;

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
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadDaemonSettings(dir, notices.port(), kNoticeToken));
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
