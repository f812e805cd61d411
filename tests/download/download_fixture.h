// One session on a temporary drive T: against the NAS simulator, driven as a worker drives
// its handler: the context filled for the event, the controller reset, FilterEvent, Handle,
// then the callback the handler left. The real registry, event manager, event database and
// file-status database stand behind it; a loopback listener takes the tray's notices.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conflict-rename.h"
#include "download-patch-errors.h"
#include "download-remote-handler.h"
#include "event-context.h"
#include "eventdb.h"
#include "eventmgr.h"
#include "fake_ui.h"
#include "file-status-db.h"
#include "logger.h"
#include "nas_sim.h"
#include "proto-common.h"
#include "proto-error.h"
#include "registry.h"
#include "resume-mgr.h"
#include "rsapi.h"
#include "settings.h"
#include "task.h"
#include "utility.h"
#include "worker-controller.h"

namespace dltest {

const char kSession[] = "sess-download-31";
const uint64_t kView = 7;
const uint64_t kNode = 3;
const uint64_t kSess = 1;
// Handle was not called: FilterEvent refused the event.
const int kNotTaken = 1000;

inline std::string U(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }

// Bytes that differ from block to block.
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

class FakeTask : public Task {
 public:
  FakeTask() : Task(nullptr, nullptr) {}
  int SetAbort(bool) override { return 0; }
};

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

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("client.conf", "ui_port=" + std::to_string(sink.port()) +
                                 "\nipc_token=00112233445566778899aabbccddeeff"
                                 "\nnotice_token=ffeeddccbbaa99887766554433221100\n");
    ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(ustring(dir.win("client.conf").c_str())));
    ASSERT_EQ(0, FileStatusDB::initialize(ustring(dir.win("fstat.sqlite").c_str())));
    ASSERT_TRUE(sim.Start()) << sim.error();
    Json::Value sessions(Json::arrayValue);
    sessions.append(kSession);
    ASSERT_TRUE(sim.Model(NasSim::Obj({{"sessions", sessions}})));
    nas = sim.AddView(kView, kNode, "/Sync");
    ASSERT_FALSE(nas.empty()) << sim.error();
    Session(LocalRoot(), "/Sync");
    ResumeTransMgr::GetInstance().Clear();
    DownloadPatchErrors::GetInstance().Clear();
  }

  void TearDown() override {
    ResumeTransMgr::GetInstance().Clear();
    ResumeTransMgr::SetClock(nullptr);
    DownloadPatchErrors::GetInstance().Clear();
    SetConflictClock(nullptr);
    mgr.Clear();
    Registry::GetInstance().Clear();
    FileStatusDB::destroy();
    Logger::Destroy();
  }

  // The host folder of the sync folder; a test may put the session elsewhere first.
  virtual std::string LocalRoot() { return dir.file("s1"); }

  // The session on the host folder `root` (seen as a T: path when it lies below T:).
  void Session(const std::string& root, const std::string& remote) {
    local_root = root;
    std::filesystem::create_directories(root + "/.KestrovaWorkingDirectory/#KvelRecycle");
    std::filesystem::create_directories(dir.file("s1-conf/db/sign"));
    entry.sess_id = kSess;
    entry.conn_id = 1;
    entry.view_id = kView;
    entry.node_id = kNode;
    entry.local_path = ustring(local_win.empty() ? dir.win("s1").c_str() : local_win.c_str());
    entry.remote_path = ustring(remote.c_str());
    entry.config_path = ustring(dir.win("s1-conf").c_str());
    // The entry shares the database it was given first; only the first call opens one.
    if (db == nullptr) {
      db = new FileEventDB();
      ASSERT_EQ(0, db->initialize(entry.config_path + "/db/event-db.sqlite"));
      entry.event_db = db;
    }
    entry.black_list = new BlackList2();
    entry.white_list = new WhiteListCpp();
    dir.write("white.filter", "[File]\nwhite_ext = \"*\"\n");
    ASSERT_EQ(0, entry.white_list->Load(ustring(dir.win("white.filter").c_str())));
    entry.force_hash_check_list = new ForceHashCheckListCpp();
    entry.server_black_lists = new ProfileSet();
    Registry::GetInstance().Set(entry);

    ConnectionInfo info;
    info.conn_id = 1;
    info.server_ip = "127.0.0.1";
    info.server_port = sim.port();
    info.session = kSession;
    info.version_info.build_number = 3400;
    info.use_ssl = false;
    info.computer_name = "desk";
    connection = Connection(info, nullptr, nullptr);
  }
  void SetFat(bool fat) {
    entry.isMSDOS = fat;
    Registry::GetInstance().Set(entry);
  }

  // Writes worker_debug lines of every level to T:\<name>.
  void LogTo(const std::string& name) {
    dir.write("levels.conf", "worker_debug=7\nresume_mgr=7\nproto_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win(name).c_str()),
                                    ustring(dir.win("levels.conf").c_str()), 50));
  }
  std::string Log(const std::string& name) {
    Logger::Destroy();
    return dir.read(name);
  }

  // --- the local side
  std::string Local(const std::string& path) const { return local_root + path; }
  std::string WorkDir() const { return local_root + "/.KestrovaWorkingDirectory"; }
  void Write(const std::string& path, const std::string& content, time_t mtime) {
    std::filesystem::create_directories(std::filesystem::path(Local(path)).parent_path());
    {
      std::ofstream out(Local(path), std::ios::binary | std::ios::trunc);
      out << content;
    }
    struct utimbuf t = {mtime, mtime};
    ASSERT_EQ(0, utime(Local(path).c_str(), &t));
  }
  static std::string Read(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The files of the working directory, the recycle folder's left out.
  std::vector<std::string> WorkFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(WorkDir()))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }
  std::string Md4(const std::string& content) { return sim.Digest(content)["md4"].asString(); }

  // A synced row of `path` as the event database keeps it.
  void Row(const std::string& path, uint64_t sync_id, uint64_t size, const std::string& hash, uint32_t mtime,
           bool is_dir = false) {
    DBFileInfo row;
    row.isExist = 1;
    row.syncID = sync_id;
    row.maxSyncID = sync_id;
    row.fileType = is_dir ? 1 : 0;
    row.fileSize = size;
    row.fileCheckSum = ustring(hash.c_str());
    row.fileModTime = mtime;
    row.localFileModTime = mtime;
    row.path = ustring(path.c_str());
    ASSERT_EQ(0, db->setEventInfo(row));
  }
  int GetRow(const std::string& path, DBFileInfo& out) { return db->getEventInfo(ustring(path.c_str()), out); }

  // --- the NAS side
  Json::Value Item(const std::string& path) { return sim.View(kView)["items"][path]; }
  // The server event of the item as the Syncer pushes it.
  Event FromNas(const std::string& path, Event::Type type = Event::EV_MODIFY) {
    const Json::Value item = Item(path);
    Event e;
    e.m_type = type;
    e.m_mode = Event::F_SERVER | (item["is_dir"].asBool() ? Event::F_DIR : 0);
    e.m_path = ustring(path.c_str());
    e.m_sess_id = kSess;
    e.m_sync_id = item["sync_id"].asUInt64();
    e.m_max_id = e.m_sync_id;
    e.m_data_size = item["size"].asUInt64();
    e.m_data_hash = ustring(item["hash"].asString().c_str());
    e.m_time = item["mtime"].asUInt();
    e.m_privilege.unix_mode.uid = 1000;
    e.m_privilege.unix_mode.gid = 100;
    e.m_privilege.unix_mode.mode = item["is_dir"].asBool() ? 493 : 420;
    return e;
  }
  // A server event that no NAS item stands behind.
  static Event Made(const std::string& path, bool is_dir, uint64_t sync_id, uint64_t size = 0,
                    const std::string& hash = "", uint32_t mtime = 1000000) {
    Event e;
    e.m_type = Event::EV_MODIFY;
    e.m_mode = Event::F_SERVER | (is_dir ? Event::F_DIR : 0);
    e.m_path = ustring(path.c_str());
    e.m_sess_id = kSess;
    e.m_sync_id = sync_id;
    e.m_max_id = sync_id;
    e.m_data_size = size;
    e.m_data_hash = ustring(hash.c_str());
    e.m_time = mtime;
    return e;
  }

  // The request objects of command 27 the NAS received, and their actions.
  std::vector<Json::Value> Sent27() {
    std::vector<Json::Value> out;
    for (const Json::Value& r : sim.Requests(SCMD_RESUME_TRANSFER)) out.push_back(r["object"]);
    return out;
  }
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const Json::Value& r : sim.Requests()) {
      if (r["cmd"].asInt() == SCMD_REQUEST_CONNECT) continue;
      out.push_back(std::to_string(r["cmd"].asInt()) + " " + r["object"]["action"].asString());
    }
    return out;
  }
  // --- what a download left
  bool Exists(const std::string& path) const { return std::filesystem::exists(Local(path)); }
  std::string Content(const std::string& path) const { return Read(Local(path)); }
  uint32_t MtimeOf(const std::string& path) const {
    struct stat st;
    return ::stat(Local(path).c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_mtime) : 0;
  }
  // The row of `path`; a default one (syncID 0) when there is none.
  DBFileInfo RowOf(const std::string& path) {
    DBFileInfo row;
    if (db->getEventInfo(ustring(path.c_str()), row) != 1) row = DBFileInfo();
    return row;
  }
  // The server's side of the row of `path`, in the record's local fields.
  DBFileInfo ServerSide(const std::string& path) {
    DBFileInfo row;
    if (db->getServerEventByPath(ustring(path.c_str()), row) != 1) row = DBFileInfo();
    return row;
  }
  // The names in the folder of `path` that are conflict copies of it.
  std::vector<std::string> ConflictCopies(const std::string& path) const {
    const std::filesystem::path p(Local(path));
    const std::string stem = p.stem().string() + "_desk_";
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(stem, 0) == 0 && name.find("_Conflict") != std::string::npos) out.push_back(name);
    }
    return out;
  }
  // A row and the local file of one synced version of `path`.
  void Synced(const std::string& path, const std::string& content, uint64_t sync_id, uint32_t mtime) {
    Write(path, content, mtime);
    Row(path, sync_id, content.size(), Md4(content), mtime);
  }
  // The path starts again from nothing: no row, no local file.
  void Forget(const std::string& path) {
    db->rmLocalEventInfo(ustring(path.c_str()));
    std::filesystem::remove_all(Local(path));
  }

  // --- the worker's part
  int RunEvent(const Event& e) { return RunEventWith(handler, e); }
  // The same, by another worker's handler.
  int RunEventWith(DownloadRemoteHandler& h, const Event& e) {
    context.Clear();
    context.SetEvent(e);
    context.SetEntry(entry);
    context.SetConnection(connection);
    context.Update();
    controller.Reset();
    h.SetContext(context);
    h.SetWorkerController(controller);
    if (!h.FilterEvent()) return kNotTaken;
    const int r = h.Handle();
    if (controller.GetErrorCallback()) controller.GetErrorCallback()->Exec(context);
    return r;
  }

  // Every event queued for the session meanwhile, each finished at once.
  std::vector<Event> Drain() {
    std::vector<Event> out;
    FakeTask t;
    Event e;
    for (int misses = 0; misses < 4;) {
      if (mgr.PullEvent(&t, e) != 0) {
        ++misses;
        continue;
      }
      misses = 0;
      out.push_back(e);
      Event next = e;
      while (mgr.DoneEvent(&t, next) == -1) out.push_back(next);
    }
    return out;
  }

  NoticeSink sink;
  fake_ui::TempDir dir{'T'};
  NasSim sim;
  std::string nas;
  std::string local_root;
  std::string local_win;  // the sync folder's Windows path when not T:\s1
  Registry::Entry entry;
  FileEventDB* db = nullptr;
  Connection connection;
  EventContext context;

  Task task{nullptr, nullptr};
  SyncLock obj_lock;
  WorkerStatus status;
  int abort_flag = 0;
  WorkerController controller{&task, &obj_lock, &status, &abort_flag};
  DownloadRemoteHandler handler;
  EventManager& mgr = EventManager::getInstance();
};

}  // namespace dltest
