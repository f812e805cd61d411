// One session on a temporary drive T: against the NAS simulator, driven as a worker drives
// its handler: the context filled for the event, the controller reset, FilterEvent, Handle,
// then the callback the handler left. The real registry, event manager, event database and
// file-status database stand behind it; a loopback listener takes the tray's notices.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fcntl.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../builders/engine_fixture.h"
#include "daemon-clock.h"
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
#include "upload-local-handler.h"
#include "utility.h"
#include "worker-controller.h"

namespace uploadtest {

const char kSession[] = "sess-upload-30";
const uint64_t kView = 7;
const uint64_t kNode = 3;
const uint64_t kSess = 1;
// Handle was not called: FilterEvent refused the event.
const int kNotTaken = 1000;

using enginetest::U;

using enginetest::Pattern;

using enginetest::FakeTask;
using enginetest::LoadDaemonSettings;
using enginetest::NoticeSink;

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LoadDaemonSettings(dir, sink.port()));
    ASSERT_TRUE(sim.Start()) << sim.error();
    Json::Value sessions(Json::arrayValue);
    sessions.append(kSession);
    ASSERT_TRUE(sim.Model(NasSim::Obj({{"sessions", sessions}})));
    nas = sim.AddView(kView, kNode, "/Sync");
    ASSERT_FALSE(nas.empty()) << sim.error();

    std::filesystem::create_directories(dir.file("s1/.KestrovaWorkingDirectory"));
    std::filesystem::create_directories(dir.file("s1-conf/db/sign"));
    entry.sess_id = kSess;
    entry.conn_id = 1;
    entry.view_id = kView;
    entry.node_id = kNode;
    entry.local_path = ustring(dir.win("s1").c_str());
    entry.remote_path = "/Sync";
    entry.config_path = ustring(dir.win("s1-conf").c_str());
    db = new FileEventDB();
    entry.event_db = db;
    ASSERT_EQ(0, db->initialize(entry.config_path + "/db/event-db.sqlite"));
    entry.black_list = new BlackList2();
    entry.white_list = new WhiteListCpp();
    dir.write("white.filter", "[File]\nwhite_ext = \"*\"\n");
    ASSERT_EQ(0, entry.white_list->Load(ustring(dir.win("white.filter").c_str())));
    entry.force_hash_check_list = new ForceHashCheckListCpp();
    entry.server_black_lists = new ProfileSet();
    Registry::GetInstance().Set(entry);

    connection = Connection(enginetest::SimConnectionInfo(sim.port(), kSession), nullptr, nullptr);
    ResumeTransMgr::GetInstance().Clear();
    UploadLocalHandler::ForgetUnsettled();
    clock_now = static_cast<uint32_t>(time(nullptr));
    SetDaemonClock([this] { return clock_now.load(); });
  }

  void TearDown() override {
    SetDaemonClock(nullptr);
    UploadLocalHandler::ForgetUnsettled();
    ResumeTransMgr::GetInstance().Clear();
    ResumeTransMgr::SetClock(nullptr);
    mgr.Clear();
    Registry::GetInstance().Clear();
    FileStatusDB::destroy();
    Logger::Destroy();
  }

  // Writes worker_debug lines of every level to T:\<name>.
  void LogTo(const std::string& name) {
    dir.write("levels.conf", "worker_debug=7\nresume_mgr=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win(name).c_str()),
                                    ustring(dir.win("levels.conf").c_str()), 50));
  }
  std::string Log(const std::string& name) {
    Logger::Destroy();
    return dir.read(name);
  }

  // The daemon's clock moves on by `seconds`.
  void Later(uint32_t seconds) { clock_now += seconds; }

  // --- the local side
  std::string Local(const std::string& path) const { return dir.file("s1" + path); }
  // A write time at full resolution: `nsec` within second `sec`.
  void SetTimeNs(const std::string& path, time_t sec, long nsec) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = sec;
    t[0].tv_nsec = t[1].tv_nsec = nsec;
    ASSERT_EQ(0, utimensat(AT_FDCWD, Local(path).c_str(), t, 0));
  }
  void Write(const std::string& path, const std::string& content, time_t mtime) {
    std::filesystem::create_directories(std::filesystem::path(Local(path)).parent_path());
    {
      std::ofstream out(Local(path), std::ios::binary | std::ios::trunc);
      out << content;
    }
    SetTime(path, mtime);
  }
  void SetTime(const std::string& path, time_t mtime) {
    struct utimbuf t = {mtime, mtime};
    ASSERT_EQ(0, utime(Local(path).c_str(), &t));
  }
  std::string Read(const std::string& host) const {
    std::ifstream in(host, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The path's row: 1 with it, 0 without.
  int Row(const std::string& path, DBFileInfo& out) { return db->getEventInfo(ustring(path.c_str()), out); }
  // The server's side of the row, in the record's local fields.
  DBFileInfo ServerSide(const std::string& path) {
    DBFileInfo out;
    EXPECT_EQ(1, db->getServerEventByPath(ustring(path.c_str()), out)) << path;
    return out;
  }

  // --- the NAS side
  Json::Value Item(const std::string& path) { return sim.View(kView)["items"][path]; }
  std::string Nas(const std::string& path) const { return Read(nas + path); }

  // The MD4 and the signature (as the engine makes them) of the local file at `path`.
  bool Sign(const std::string& path, const ustring& signature, ustring& hash) {
    SimpleFileReader reader;
    reader.setFile(ustring(dir.win("s1" + path).c_str()));
    reader.setHashString(hash);
    reader.setSignature(signature, 2048, 8);
    return reader.readFile() == 0;
  }

  // The path synchronised already: the same bytes on both sides with time `mtime`, the
  // NAS's version in the row, and the signature of those bytes as the row's signature.
  void Seed(const std::string& path, const std::string& content, time_t mtime) {
    Write(path, content, mtime);
    Json::Value create = NasSim::Obj({{"op", "create"}, {"view_id", static_cast<Json::UInt64>(kView)},
                                      {"path", path}, {"from_file", Local(path)},
                                      {"mtime", static_cast<Json::Int64>(mtime)}});
    Json::Value answer = sim.Call(create);
    ASSERT_TRUE(answer["ok"].asBool()) << answer.toStyledString();
    const uint64_t sync_id = answer["sync_id"].asUInt64();

    const std::string sign = dir.file("seed.sig");
    ustring hash;
    ASSERT_TRUE(Sign(path, ustring(dir.win("seed.sig").c_str()), hash));
    ASSERT_EQ(Item(path)["hash"].asString(), U(hash));

    DBFileInfo row;
    row.isExist = 1;
    row.syncID = sync_id;
    row.maxSyncID = sync_id;
    row.fileType = 0;
    row.fileSize = content.size();
    row.fileCheckSum = hash;
    row.fileModTime = static_cast<uint32_t>(mtime);
    row.localFileModTime = static_cast<uint32_t>(mtime);
    row.path = ustring(path.c_str());
    row.signaturePath = ustring(dir.win("seed.sig").c_str());
    ASSERT_EQ(0, db->setEventInfo(row));
    ASSERT_FALSE(std::filesystem::exists(sign));
  }

  // The request objects of a command the NAS received.
  std::vector<Json::Value> Sent(int cmd) {
    std::vector<Json::Value> out;
    for (const Json::Value& r : sim.Requests(cmd)) out.push_back(r["object"]);
    return out;
  }
  static uint64_t DataLength(const Json::Value& request) {
    const Json::Value& data = request["file"]["data"];
    if (data.isMember("$binary_len")) return data["$binary_len"].asUInt64();
    if (data.isMember("$binary")) return data["$binary"].asString().size() / 2;
    return 0;
  }

  // --- the worker's part
  Event EventOf(const std::string& path, bool is_dir) const {
    Event e;
    e.m_type = Event::EV_MODIFY;
    e.m_mode = is_dir ? Event::F_DIR : 0;
    e.m_path = ustring(path.c_str());
    e.m_sess_id = kSess;
    return e;
  }
  // One dispatch of the event to the handler, and the callback it left run afterwards.
  int Run(const std::string& path, bool is_dir = false) { return RunEvent(EventOf(path, is_dir)); }
  int RunEvent(const Event& e) {
    context.Clear();
    context.SetEvent(e);
    context.SetEntry(entry);
    context.SetConnection(connection);
    context.Update();
    controller.Reset();
    handler.SetContext(context);
    handler.SetWorkerController(controller);
    if (!handler.FilterEvent()) return kNotTaken;
    const int r = handler.Handle();
    if (controller.GetErrorCallback()) controller.GetErrorCallback()->Exec(context);
    return r;
  }

  // Every event queued for the session meanwhile, each finished at once.
  std::vector<Event> Drain() { return enginetest::DrainEvents(mgr); }

  NoticeSink sink;
  fake_ui::TempDir dir{'T'};
  NasSim sim;
  std::string nas;
  Registry::Entry entry;
  FileEventDB* db = nullptr;
  Connection connection;
  EventContext context;

  Task task{nullptr, nullptr};
  SyncLock obj_lock;
  WorkerStatus status;
  int abort_flag = 0;
  WorkerController controller{&task, &obj_lock, &status, &abort_flag};
  UploadLocalHandler handler;
  EventManager& mgr = EventManager::getInstance();
  std::atomic<uint32_t> clock_now{0};
};

// The upload held by the NAS until `meanwhile` has run, then released.
inline int RunHeld(UploadTest* t, NasSim& sim, const std::string& path, const std::function<void()>& meanwhile,
                   const std::function<int(const std::string&)>& run, int cmd = SCMD_EVT_RECV_4) {
  (void)t;
  EXPECT_TRUE(sim.Script(cmd, NasSim::Obj({{"hang", true}})));
  int result = -100;
  std::thread worker([&] { result = run(path); });
  EXPECT_TRUE(sim.WaitHangs(1));
  meanwhile();
  EXPECT_TRUE(sim.Release(cmd));
  worker.join();
  return result;
}

}  // namespace uploadtest
