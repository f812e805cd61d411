// The removal handlers on the real registry, connection table, event manager and event
// database, with session 1 synced into T:\s1 (configuration T:\c1), a log at debug level and
// the daemon clock held by the test. Handlers are run as a worker runs them: the context
// filled from the registry and the connection table, a fresh controller, FilterEvent, Handle.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../handlers/handler_test_support.h"
#include "../worker/worker_fixture.h"
#include "connection.h"
#include "daemon-clock.h"
#include "event-context.h"
#include "eventdb.h"
#include "eventmgr.h"
#include "fake_ui.h"
#include "file-op-win.h"
#include "file-status-db.h"
#include "logger.h"
#include "nas_sim.h"
#include "proto-common.h"
#include "registry.h"
#include "settings.h"
#include "win32.h"

namespace removaltest {

inline std::string U(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }
inline ustring W(const std::string& s) { return ustring(s.c_str()); }

const uint64_t kSess = 1;
const uint64_t kConn = 1;
const uint32_t kNow = 1700000000;
const char kComputer[] = "PC1";

// A worker as the event manager sees it.
class PullTask : public Task {
 public:
  PullTask() : Task(nullptr, nullptr) {}
  int SetAbort(bool) override { return 0; }
};

class RemovalTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir.write("client.conf", "ui_port=" + std::to_string(tray.port()) +
                                 "\nipc_token=00112233445566778899aabbccddeeff"
                                 "\nnotice_token=ffeeddccbbaa99887766554433221100\n");
    ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(W(dir.win("client.conf"))));
    dir.write("levels.conf", "worker_debug=7\nrecycle_cleaner_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, W(dir.win("removal.log")), W(dir.win("levels.conf")), 50));
    ASSERT_EQ(0, FileStatusDB::initialize(W(dir.win("fstat.sqlite"))));
    now = kNow;
    SetDaemonClock([] { return now.load(); });
    std::filesystem::create_directories(dir.file("s1/.KestrovaWorkingDirectory/#KvelRecycle"));
    std::filesystem::create_directories(dir.file("c1/db"));
    dir.write("white.filter", "[File]\nwhite_ext = \"*\"\n");
  }
  void TearDown() override {
    for (auto& w : workers) w->Stop();
    for (auto& w : workers) w->Join();
    workers.clear();
    EventManager::getInstance().Clear();
    Registry::GetInstance().Clear();
    ConnectionManager::getInstance().clear();
    FileStatusDB::destroy();
    SetDaemonClock(DaemonClockFunction());
    Logger::Destroy();
  }

  // Session 1 on view `view` (node 3) whose NAS folder is `remote`, with a black list from
  // `black` (filter-file text, may be empty) and the connection to `port`.
  void Register(uint64_t view = 7, const std::string& remote = "/Sync", const std::string& black = "",
                int port = 0) {
    Registry::Entry e;
    e.sess_id = kSess;
    e.conn_id = kConn;
    e.view_id = view;
    e.node_id = 3;
    e.recursive = true;
    e.local_path = W(dir.win("s1"));
    e.remote_path = W(remote);
    e.config_path = W(dir.win("c1"));
    e.black_list = shared_pointer<BlackList2>(new BlackList2());
    if (!black.empty()) {
      dir.write("black.filter", black);
      ASSERT_EQ(0, e.black_list->Load(W(dir.win("black.filter"))));
    }
    e.white_list = shared_pointer<WhiteListCpp>(new WhiteListCpp());
    ASSERT_EQ(0, e.white_list->Load(W(dir.win("white.filter"))));
    e.force_hash_check_list = shared_pointer<ForceHashCheckListCpp>(new ForceHashCheckListCpp());
    e.server_black_lists = shared_pointer<ProfileSet>(new ProfileSet());
    e.event_db = shared_pointer<FileEventDB>(new FileEventDB());
    ASSERT_EQ(0, e.event_db->initialize(W(dir.win("c1\\db\\event-db.sqlite"))));
    Registry::GetInstance().Set(e);
    ConnectionInfo info;
    info.conn_id = kConn;
    info.server_ip = ustring("127.0.0.1");
    info.server_port = port;
    info.server_name = ustring("nas.test");
    info.session = ustring(kSessionToken);
    info.computer_name = ustring(kComputer);
    info.use_ssl = false;
    info.version_info.build_number = 3400;
    ConnectionManager::getInstance().clear();
    ASSERT_EQ(0, ConnectionManager::getInstance().add(info, nullptr, nullptr));
  }
  // The NAS simulator with the session's view 7 (node 3) on "/Sync", and session 1 on it.
  void StartNas(const std::string& black = "") {
    ASSERT_TRUE(sim.Start()) << sim.error();
    Json::Value sessions(Json::arrayValue);
    sessions.append(kSessionToken);
    ASSERT_TRUE(sim.Model(NasSim::Obj({{"sessions", sessions}})));
    ASSERT_NE("", sim.AddView(7, 3, "/Sync")) << sim.error();
    Register(7, "/Sync", black, sim.port());
  }
  static Registry::Entry Entry() {
    Registry::Entry e;
    EXPECT_EQ(1, Registry::GetInstance().Find(kSess, e));
    return e;
  }
  static FileEventDB& Db() { return *Entry().event_db; }

  // --- the sync folder
  std::string Local(const std::string& path) const { return dir.file("s1" + path); }
  ustring LocalWin(const std::string& path) const {
    std::string p = "s1" + path;
    for (char& c : p)
      if (c == '/') c = '\\';
    return W(dir.win(p));
  }
  void MakeFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(Local(path)).parent_path());
    dir.write("s1" + path, content);
  }
  void MakeFolder(const std::string& path) { std::filesystem::create_directories(Local(path)); }
  bool Exists(const std::string& path) const { return std::filesystem::exists(Local(path)); }
  // The names in a folder of the sync folder, sorted.
  std::vector<std::string> Names(const std::string& path) const {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(Local(path)))
      names.insert(item.path().filename().string());
    return std::vector<std::string>(names.begin(), names.end());
  }
  std::vector<std::string> Recycled() const { return Names("/.KestrovaWorkingDirectory/#KvelRecycle"); }

  // --- the event database
  // A row of the item as it is on the disk now, synchronised at `sync_id` (`max_id`: its
  // tree's newest, by default the same).
  void Synced(const std::string& path, uint64_t sync_id, uint64_t max_id = 0) {
    FILE_INFO info;
    ASSERT_EQ(0, FSStat(LocalWin(path), info, true));
    ASSERT_TRUE(info.isExist) << path;
    Row(path, sync_id, max_id ? max_id : sync_id, info.type == FT_DIR, info.size, info.mtime);
  }
  void Row(const std::string& path, uint64_t sync_id, uint64_t max_id, bool is_dir, uint64_t size = 3,
           uint32_t mtime = 1600000000) {
    DBFileInfo r;
    r.isExist = 1;
    r.syncID = sync_id;
    r.maxSyncID = max_id;
    r.fileType = is_dir ? 1 : 0;
    r.fileSize = is_dir ? 0 : size;
    r.fileModTime = mtime;
    r.localFileModTime = mtime;
    r.fileCheckSum = is_dir ? ustring() : ustring("0123456789abcdef0123456789abcdef");
    r.path = W(path);
    ASSERT_EQ(0, Db().setEventInfo(r));
  }
  static bool HasRow(const std::string& path) {
    DBFileInfo r;
    return Db().getEventInfo(W(path), r) == 1;
  }
  // Rows of a table as "path" (or "path|size" for the recycle table), sorted.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open(dir.file("c1/db/event-db.sqlite").c_str(), &db));
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr)) << sqlite3_errmsg(db);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::sort(out.begin(), out.end());
    return out;
  }
  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.file("c1/db/event-db.sqlite").c_str(), &db));
    char* err = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  std::vector<std::string> RecycleRows() {
    return Column("SELECT path || '|' || fileSize || '|' || time FROM recycle_bin_table;");
  }

  // --- running a handler as a worker does
  static Event Removal(const std::string& path, bool server, bool is_dir, uint64_t sync_id = 0,
                       uint64_t max_id = 0) {
    Event e;
    e.m_type = Event::EV_REMOVE;
    e.m_mode = (server ? Event::F_SERVER : 0) | (is_dir ? Event::F_DIR : 0);
    e.m_path = W(path);
    e.m_sess_id = kSess;
    e.m_sync_id = sync_id;
    e.m_max_id = max_id;
    return e;
  }
  // `tweak` runs on the filled context before the handler, as a change of the session would.
  int Run(EventHandler& handler, const Event& e, const std::function<void(EventContext&)>& tweak = nullptr) {
    Registry::Entry entry = Entry();
    Connection connection;
    EXPECT_GE(ConnectionManager::getInstance().get(entry.conn_id, connection), 0);
    context.Clear();
    context.SetEvent(e);
    context.SetEntry(entry);
    context.SetConnection(connection);
    context.Update();
    if (tweak) tweak(context);
    worker.controller.Reset();
    handler.SetContext(context);
    handler.SetWorkerController(worker.controller);
    EXPECT_TRUE(handler.FilterEvent());
    return handler.Handle();
  }
  ErrorAction Action() const { return worker.controller.GetErrorAction(); }
  UINotificationType Notice() const { return worker.controller.GetUINotification(); }
  ErrorCallback* Callback() const { return worker.controller.GetErrorCallback(); }

  // Every event the manager hands out, each finished at once.
  static std::vector<Event> Drain() {
    std::vector<Event> out;
    PullTask task;
    Event e;
    for (int misses = 0; misses < 4;) {
      if (EventManager::getInstance().PullEvent(&task, e) != 0) {
        ++misses;
        continue;
      }
      misses = 0;
      out.push_back(e);
      Event next = e;
      while (EventManager::getInstance().DoneEvent(&task, next) == -1) out.push_back(next);
    }
    return out;
  }

  std::string Log() const { return dir.read("removal.log"); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // A worker with the daemon's own chains, whose sleeps only count.
  Worker* StartWorker() {
    Worker* w = new Worker(nullptr, nullptr);
    w->SetSleepFunction([this](uint32_t ms) {
      slept_ms += ms;
      std::this_thread::yield();
    });
    workers.emplace_back(w);
    EXPECT_EQ(0, w->Run());
    return w;
  }

  static constexpr const char* kSessionToken = "sess-removal-secret";
  static std::atomic<uint32_t> now;

  wtest::Tray tray;
  fake_ui::TempDir dir{'T'};
  NasSim sim;
  EventContext context;
  handlertest::FakeWorker worker;
  std::vector<std::unique_ptr<Worker> > workers;
  std::atomic<uint64_t> slept_ms{0};
};

inline std::atomic<uint32_t> RemovalTest::now{kNow};

}  // namespace removaltest
