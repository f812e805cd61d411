// Workers on the real event manager, registry, connection manager, event databases and
// file-status database, with two sessions on a temporary drive T:, a loopback listener as
// the tray, and a virtual clock: every sleep of a worker only advances its own clock, so the
// 1, 2 and 3 s waits pass at once and can still be measured.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../handlers/testsupport_wait.h"
#include "connection.h"
#include "daemon-clock.h"
#include "event-dispatcher.h"
#include "eventdb.h"
#include "eventmgr.h"
#include "fake_ui.h"
#include "file-status-db.h"
#include "log_lines.h"
#include "proto-error.h"
#include "logger.h"
#include "registry.h"
#include "settings.h"
#include "ui-ipc.h"
#include "worker.h"

namespace wtest {

using fake_ui::Value;

const int kWaitMs = 20000;

inline std::string U(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }

// Every notice the daemon sends, in arrival order.
class Tray {
 public:
  int port() const { return ui_.port(); }

  // Every notice sent before this call, but the "syncing_file" ones, in a short text form.
  // A marker notice sent last shows that all before it have arrived.
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (const Value& v : AllUpToAMark()) {
      const std::string text = Text(v);
      if (text != "mark" && text != "syncing_file") out.push_back(text);
    }
    return out;
  }
  // How many "syncing_file" notices came before this call.
  size_t SyncingCount() {
    size_t n = 0;
    for (const Value& v : AllUpToAMark())
      if (Text(v) == "syncing_file") ++n;
    return n;
  }

  static int64_t Signed(const Value& v) { return static_cast<int64_t>(v.i); }

  // "error session -25", "error connection -24", "locked_file -23", "readonly_file 0",
  // "no_perm_file 0 dir", "recent_file 3".
  static std::string Text(const Value& v) {
    if (!v.has("notify")) return "malformed";
    const std::string kind = v.at("notify").s;
    std::ostringstream s;
    if (kind == "error") {
      if (v.has("session_id") && v.at("session_id").i > kMarkSession) return "mark";
      s << "error " << (v.has("connection_id") ? "connection " : "session ")
        << Signed(v.at("error_type"));
    } else if (kind == "locked_file") {
      s << kind << " " << Signed(v.at("error").at("code"));
    } else if (kind == "syncing_file") {
      s << kind;
    } else {
      s << kind << " " << Signed(v.at("event_type"));
      if (v.has("is_dir") && v.at("is_dir").i != 0) s << " dir";
    }
    return s.str();
  }

 private:
  static const uint64_t kMarkSession = 1000000;

  std::vector<Value> AllUpToAMark() {
    const uint64_t mark = kMarkSession + ++marks_;
    UI_IPC::ReportSessionErrorToUI(0, mark, 0);
    return ui_.WaitUntil([mark](const std::vector<Value>& got) {
      for (const Value& v : got)
        if (v.has("notify") && v.at("notify").s == "error" && v.has("session_id") &&
            v.at("session_id").i == mark)
          return true;
      return false;
    });
  }

  fake_ui::Collector ui_;
  std::atomic<uint64_t> marks_{0};
};

// Opened once by one thread, waited for (bounded) by another.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(int ms = kWaitMs) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return open_; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> l(m_);
    return open_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One result of a scripted handler.
struct Step {
  int result = 0;
  ErrorAction action = ACTION_DEFAULT;  // chosen through SetErrorAction when not the default
  UINotificationType notify = UI_NOTIFY_NONE;
  bool callback = false;
};

struct Call {
  uint64_t sess = 0;
  std::string path;
  int worker = -1;
  uint64_t at_ms = 0;  // the calling worker's virtual clock
};

class Script;

// The follow-up a step may leave: notes whether the event was finished when it ran.
class NoteCallback : public ErrorCallback {
 public:
  explicit NoteCallback(Script* s) : script_(s) {}
  void Exec(EventContext& context) override;

 private:
  Script* script_;
};

// What the test's handlers do, per path: the steps in order, then 0 for ever. Shared by
// every worker of a test.
class Script {
 public:
  void Set(const std::string& path, const std::vector<Step>& steps) {
    std::lock_guard<std::mutex> l(m_);
    steps_[path] = std::deque<Step>(steps.begin(), steps.end());
  }
  // Runs inside Handle after the step is taken, on the worker's thread; its result
  // replaces the step's unless it is 1.
  typedef std::function<int(EventHandler&, const Step&)> Around;
  void SetAround(const Around& fn) {
    std::lock_guard<std::mutex> l(m_);
    around_ = fn;
  }
  Around GetAround() {
    std::lock_guard<std::mutex> l(m_);
    return around_;
  }

  Step Next(const std::string& path) {
    std::lock_guard<std::mutex> l(m_);
    std::deque<Step>& q = steps_[path];
    if (q.empty()) return Step();
    Step s = q.front();
    q.pop_front();
    return s;
  }
  void Record(const Call& c) {
    std::lock_guard<std::mutex> l(m_);
    calls_.push_back(c);
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> l(m_);
    return calls_;
  }
  std::vector<Call> CallsOf(const std::string& path) {
    std::vector<Call> out;
    for (const Call& c : Calls())
      if (c.path == path) out.push_back(c);
    return out;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> l(m_);
    calls_.clear();
  }
  size_t CallCount() {
    std::lock_guard<std::mutex> l(m_);
    return calls_.size();
  }
  // A callback ran; `row_gone`: its path had no file-status row any more; `pending`: the
  // session's events the manager still had.
  void NoteCallbackRun(bool row_gone, size_t pending) {
    std::lock_guard<std::mutex> l(m_);
    ++callbacks_;
    callback_row_gone_ = row_gone;
    callback_pending_ = pending;
  }
  int callbacks() {
    std::lock_guard<std::mutex> l(m_);
    return callbacks_;
  }
  bool callback_row_gone() {
    std::lock_guard<std::mutex> l(m_);
    return callback_row_gone_;
  }
  size_t callback_pending() {
    std::lock_guard<std::mutex> l(m_);
    return callback_pending_;
  }

  // The virtual clock of each worker, by task id.
  std::map<int, std::atomic<uint64_t>*> clocks;

 private:
  std::mutex m_;
  std::map<std::string, std::deque<Step> > steps_;
  std::vector<Call> calls_;
  Around around_;
  int callbacks_ = 0;
  bool callback_row_gone_ = false;
  size_t callback_pending_ = 0;
};

// Takes every event and plays the script for its path.
class ScriptHandler : public EventHandler {
 public:
  ScriptHandler(Script* s, std::atomic<uint64_t>* clock) : script_(s), clock_(clock) {}
  bool FilterEvent() override { return true; }
  int Handle() override {
    const Event& e = GetContext().GetEvent();
    Call c;
    c.sess = e.m_sess_id;
    c.path = U(e.m_path);
    c.worker = GetWorkerId();
    c.at_ms = clock_->load();
    const Step step = script_->Next(c.path);
    script_->Record(c);
    int result = step.result;
    const Script::Around around = script_->GetAround();
    if (around) {
      const int r = around(*this, step);
      if (r != 1) result = r;  // 1: keep the step's result
    }
    if (step.notify != UI_NOTIFY_NONE) SetUINotification(step.notify);
    ErrorCallback* cb = step.callback ? new NoteCallback(script_) : nullptr;
    if (step.action != ACTION_DEFAULT)
      SetErrorAction(step.action, cb);
    else if (cb != nullptr)
      SetCallback(cb);
    return result;
  }

 private:
  Script* script_;
  std::atomic<uint64_t>* clock_;
};

inline void NoteCallback::Exec(EventContext& context) {
  FileStatusInfo info;
  ustring local = context.GetFullPath();
  local.replace('/', '\\');
  script_->NoteCallbackRun(FileStatusDB::getFileSyncStat(local, &info) != 1,
                           EventManager::getInstance().GetAllPendingEventCount(context.GetEvent().m_sess_id));
}

inline Event Ev(Event::Type type, uint32_t mode, const std::string& path, uint64_t sess) {
  Event e;
  e.m_type = type;
  e.m_mode = mode;
  e.m_path = ustring(path);
  e.m_sess_id = sess;
  return e;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("client.conf", "ui_port=" + std::to_string(tray.port()) +
                                 "\nipc_token=00112233445566778899aabbccddeeff\n"
                                 "notice_token=ffeeddccbbaa99887766554433221100\n");
    ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(ustring(dir.win("client.conf").c_str())));
    dir.write("levels.conf", "worker_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win("worker.log").c_str()),
                                    ustring(dir.win("levels.conf").c_str()), 50));
    ASSERT_EQ(0, FileStatusDB::initialize(ustring(dir.win("fstat.sqlite").c_str())));
    ConnectionInfo info;
    info.conn_id = 1;
    info.version_info.build_number = 3400;
    ASSERT_EQ(0, ConnectionManager::getInstance().add(info, nullptr, nullptr));
    Register(1);
    Register(2);
  }
  void TearDown() override {
    StopWorkers();
    EventManager::getInstance().Clear();
    Registry::GetInstance().Clear();
    ConnectionManager::getInstance().clear();
    FileStatusDB::destroy();
    SetDaemonClock(DaemonClockFunction());
    Logger::Destroy();
  }

  void Register(uint64_t sess) {
    const std::string n = std::to_string(sess);
    std::filesystem::create_directories(dir.file("s" + n));
    std::filesystem::create_directories(dir.file("c" + n + "/db"));
    Registry::Entry e;
    e.sess_id = sess;
    e.conn_id = 1;
    e.view_id = sess;
    e.recursive = true;
    e.local_path = ustring(("T:\\s" + n).c_str());
    e.config_path = ustring(("T:\\c" + n).c_str());
    FileEventDB* db = new FileEventDB;
    e.event_db = db;
    ASSERT_EQ(0, db->initialize(ustring(("T:\\c" + n + "\\db\\event-db.sqlite").c_str())));
    Registry::GetInstance().Set(e);
  }
  static FileEventDB& Db(uint64_t sess) {
    Registry::Entry e;
    EXPECT_EQ(1, Registry::GetInstance().Find(sess, e));
    return *e.event_db;
  }

  // A worker whose every chain is one script handler; sleeping only moves its clock.
  Worker* StartWorker() {
    auto clock = std::make_unique<std::atomic<uint64_t> >(0);
    std::atomic<uint64_t>* c = clock.get();
    Script* s = &script;
    Worker* w = new Worker(nullptr, nullptr, [s, c](EventDispatcher& d) {
      d.Add(Event::EV_CREATE, new ScriptHandler(s, c));
      d.Add(Event::EV_MODIFY, new ScriptHandler(s, c));
      d.Add(Event::EV_REMOVE, new ScriptHandler(s, c));
    });
    return Launch(w, std::move(clock));
  }
  Worker* Launch(Worker* w, std::unique_ptr<std::atomic<uint64_t> > clock) {
    std::atomic<uint64_t>* c = clock.get();
    w->SetSleepFunction([c](uint32_t ms) {
      c->fetch_add(ms);
      std::this_thread::yield();
    });
    workers.emplace_back(w);
    clocks.push_back(std::move(clock));
    EXPECT_EQ(0, w->Run());
    script.clocks[w->GetId()] = c;
    return w;
  }
  void StopWorkers() {
    for (auto& w : workers) w->Stop();
    for (auto& w : workers) w->Join();
  }

  static size_t Pending(uint64_t sess) { return EventManager::getInstance().GetAllPendingEventCount(sess); }
  // The path's file-status row: its status, or -1 without one; `type` gets its file type.
  static int StatusRow(const std::string& local, int* type = nullptr) {
    FileStatusInfo info;
    if (FileStatusDB::getFileSyncStat(ustring(local.c_str()), &info) != 1) return -1;
    if (type) *type = info.fileType;
    return info.syncStatus;
  }
  static void SetStatusRow(const std::string& local, int status, int type) {
    FileStatusInfo info;
    info.path = ustring(local.c_str());
    info.syncStatus = status;
    info.fileType = type;
    ASSERT_EQ(0, FileStatusDB::setFileSyncStat(info));
  }
  std::string Log() {
    std::ifstream in(dir.file("worker.log"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ::testing::AssertionResult Logged(const char* tag, const std::string& text, const char* near) {
    return testsupport::HasLogLine(Log(), {"client/core/worker.cpp", tag, text + "\r\n", near}, true);
  }
  static bool WaitFor(const std::function<bool()>& cond) { return testsupport::WaitFor(cond, kWaitMs); }

  Tray tray;
  fake_ui::TempDir dir{'T'};
  Script script;
  std::vector<std::unique_ptr<Worker> > workers;
  std::vector<std::unique_ptr<std::atomic<uint64_t> > > clocks;
  EventManager& mgr = EventManager::getInstance();
};

}  // namespace wtest
