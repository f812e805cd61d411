// The Syncer's world in one fixture: the NAS simulator with a view per session, the real
// registry, connection table, event manager and event databases on a temporary drive T:,
// a loopback listener standing in for the tray, a log at debug level, a slot clock the test
// moves by hand and a sleep that only counts. The test takes the pushed events itself and
// marks them done, as a worker would.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cert_fingerprint.h"
#include "connection.h"
#include "event-builder.h"
#include "engine_support.h"
#include "eventmgr.h"
#include "fake_ui.h"
#include "file-status-db.h"
#include "filter-replace.h"
#include "filterdb.h"
#include "logger.h"
#include "nas_sim.h"
#include "proto-common.h"
#include "proto-error.h"
#include "protocol-client.h"
#include "registry.h"
#include "settings.h"
#include "syncer.h"

namespace syncertest {

using fake_ui::Value;

const char kSession[] = "sess-4b1e-secret";
const char kNoticeToken[] = "0123456789abcdef0123456789abcdef";
const int kBuild = 3400;
const uint64_t kConn = 1;

using enginetest::U;

// Yields until `cond` holds; false after a generous bound, so a fault fails the test
// instead of hanging it.
inline bool SpinUntil(const std::function<bool()>& cond, int bound_seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(bound_seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The slot deadlines' clock.
class FakeClock {
 public:
  FakeClock() { Connection::SetClock(&FakeClock::Read); }
  ~FakeClock() { Connection::SetClock(nullptr); }
  static uint32_t Read() { return 1700000000u; }
};

using Notices = enginetest::NoticeRecorder;

// The Syncer's sleeps, counted instead of slept.
class Sleeps {
 public:
  void Add(uint32_t ms) {
    std::lock_guard<std::mutex> l(m_);
    total_ += ms;
  }
  uint64_t total() {
    std::lock_guard<std::mutex> l(m_);
    return total_;
  }

 private:
  std::mutex m_;
  uint64_t total_ = 0;
};

// A worker as the event manager sees it.
class FakeWorker : public Task {
 public:
  FakeWorker() : Task(nullptr, nullptr) {}
};

// SHA-256 of a certificate's DER form, as a channel reports it.
using testcert::Fingerprint;

class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enginetest::LoadDaemonSettings(dir, notices.port(), kNoticeToken));
    ASSERT_EQ(0, FilterDB::getInstance().initialize(ustring(dir.win("filter.sqlite").c_str())));
    dir.write("levels.conf",
              "syncer_debug=7\nlong_poll_manager_debug=7\nlong_poller_debug=7\nproto_client=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win("syncer.log").c_str()),
                                    ustring(dir.win("levels.conf").c_str()), 50));

    ASSERT_TRUE(sim.Start()) << sim.error();
    Json::Value sessions(Json::arrayValue);
    sessions.append(kSession);
    ASSERT_TRUE(sim.Model(NasSim::Obj({{"sessions", sessions}})));
    Channel::SetVerifyCAPath(ustring(sim.ca_file().c_str()));

    syncer.reset(new Syncer(nullptr));
    syncer->SetSleepFunction([this](uint32_t ms) {
      sleeps.Add(ms);
      std::this_thread::yield();
    });
  }

  void TearDown() override {
    if (running) {
      syncer->Stop();
      syncer->Join();
    }
    syncer.reset();
    EventManager::getInstance().Clear();
    Registry::GetInstance().Clear();
    ConnectionManager::getInstance().clear();
    FileStatusDB::destroy();
    FilterDB::getInstance().destroy();
    Logger::Destroy();
  }

  ConnectionInfo Info(uint64_t conn_id = kConn, bool ssl = false) {
    ConnectionInfo info;
    info.conn_id = conn_id;
    info.server_ip = ustring("127.0.0.1");
    info.server_port = sim.port();
    info.server_name = ustring("nas.test");
    info.session = ustring(kSession);
    info.use_ssl = ssl;
    info.version_info.build_number = kBuild;
    return info;
  }
  void AddConnection(const ConnectionInfo& info) {
    ASSERT_EQ(0, ConnectionManager::getInstance().add(info, nullptr, nullptr));
  }

  // Session `sess` on view 100 + sess (node 3, "/Sync<sess>") of the NAS, synced into
  // T:\s<sess>, with its own event database.
  void AddSession(uint64_t sess, uint64_t conn_id = kConn, bool pause = false) {
    const std::string view_folder = sim.AddView(View(sess), 3, Remote(sess));
    ASSERT_NE("", view_folder) << sim.error();
    const std::string name = "s" + std::to_string(sess);
    ASSERT_EQ(0, mkdir(dir.file(name).c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir.file(name + "/.KestrovaWorkingDirectory").c_str(), 0755));
    ASSERT_EQ(0, mkdir(dir.file(name + "db").c_str(), 0755));
    Registry::Entry e;
    e.sess_id = sess;
    e.conn_id = conn_id;
    e.view_id = View(sess);
    e.node_id = 3;
    e.recursive = true;
    e.local_path = ustring(dir.win(name).c_str());
    e.remote_path = ustring(Remote(sess).c_str());
    e.pause = pause;
    e.black_list = shared_pointer<BlackList2>(new BlackList2());
    e.white_list = shared_pointer<WhiteListCpp>(new WhiteListCpp());
    e.event_db = shared_pointer<FileEventDB>(new FileEventDB());
    // With '/' before the file name: the database's folders (profiles, signatures) lie
    // beside it.
    ASSERT_EQ(0, e.event_db->initialize(ustring(DbFile(sess).c_str())));
    Registry::GetInstance().Set(e);
  }
  std::string DbFile(uint64_t sess) const {
    return dir.win("s" + std::to_string(sess) + "db") + "/event-db.sqlite";
  }
  // The session's profile folder on the host.
  std::string ProfileFolder(uint64_t sess) const {
    return dir.file("s" + std::to_string(sess) + "db/profiles");
  }
  static uint64_t View(uint64_t sess) { return 100 + sess; }
  static std::string Remote(uint64_t sess) { return "/Sync" + std::to_string(sess); }

  static uint64_t StoredSyncId(uint64_t sess) {
    Registry::Entry e;
    if (Registry::GetInstance().Find(sess, e) != 1 || !e.event_db) return ~0ull;
    uint64_t id = ~0ull;
    if (e.event_db->getSyncId(id) != 0) return ~0ull;
    return id;
  }

  // The Syncer's context set to `sess`, as the loop's first steps do.
  void Take(uint64_t sess) {
    syncer->SetState(Task::RUN);
    syncer->AddPullEventJob(sess);
    ASSERT_EQ(0, syncer->UpdateContext());
  }

  // Watches the pipeline's calls, passing them on to the real builders.
  void WatchPipeline() {
    Syncer::Pipeline p;
    p.push_event = [this](const Registry::Entry& entry, const PObject& record) {
      {
        std::lock_guard<std::mutex> l(calls_m);
        pushed.push_back(U(record["path"].asString()));
      }
      return PushEvent(entry, record);
    };
    p.replace_filter = [this](const Registry::Entry& entry, bool merge) {
      const int r = ReplaceFilter(entry, merge);
      std::lock_guard<std::mutex> l(calls_m);
      replaced.push_back(std::make_pair(entry.sess_id, merge));
      replace_results.push_back(r);
      return r;
    };
    p.issue_rescan = [this](uint64_t sess, const ustring& path, bool merge) {
      {
        std::lock_guard<std::mutex> l(calls_m);
        rescans.push_back(std::to_string(sess) + ":" + U(path) + (merge ? ":merge" : ""));
      }
      IssueRescan(sess, path, merge);
    };
    syncer->SetPipeline(p);
  }
  std::vector<std::string> Pushed() {
    std::lock_guard<std::mutex> l(calls_m);
    return pushed;
  }

  // Takes the next pending event as a worker would (bounded), without finishing it.
  bool TakeEvent(Event& e) {
    return SpinUntil([&] { return EventManager::getInstance().PullEvent(&worker, e) == 0; });
  }
  // Takes and finishes `n` events; their paths in the order taken.
  std::vector<std::string> FinishEvents(size_t n) {
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i) {
      Event e;
      if (!TakeEvent(e)) break;
      paths.push_back(U(e.m_path));
      EventManager::getInstance().DoneEvent(&worker, e);
    }
    return paths;
  }
  static size_t Pending(uint64_t sess) {
    return EventManager::getInstance().GetPendingServerEvent(sess);
  }

  // The log written so far, with its line ends read as "\n".
  std::string Log() const {
    std::string log = dir.read("syncer.log");
    std::string out;
    out.reserve(log.size());
    for (size_t i = 0; i < log.size(); ++i)
      if (!(log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n')) out += log[i];
    return out;
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitLog(const std::string& text, size_t count = 1) {
    return SpinUntil([&] { return LogCount(text) >= count; });
  }

  void Start() {
    ASSERT_EQ(0, syncer->Run());
    running = true;
  }

  Notices notices;
  fake_ui::TempDir dir{'T'};
  FakeClock clock;
  NasSim sim;
  Sleeps sleeps;
  FakeWorker worker;
  std::unique_ptr<Syncer> syncer;
  bool running = false;

  std::mutex calls_m;
  std::vector<std::string> pushed;
  std::vector<std::pair<uint64_t, bool> > replaced;
  std::vector<int> replace_results;
  std::vector<std::string> rescans;
};

}  // namespace syncertest
