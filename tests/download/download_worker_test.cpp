// Downloads carried out by a real worker with the daemon's handler chains: what the worker
// makes of a refusal that never ends and of a full disk, as the tray sees it.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "../worker/worker_fixture.h"
#include "download-patch-errors.h"
#include "nas_sim.h"
#include "proto-common.h"
#include "resume-mgr.h"

namespace {

// Drives a real Worker against a simulated NAS and judges it from outside: rows in the event
// database, files in the sync folder, requests the simulator recorded and lines the tray received.
// SetUp ties these together through one connection, one view and one registry entry, whose ids
// have to agree. A test changes the simulated view, queues server events with Push and only then
// starts the worker. Results are polled with a timeout because the worker runs beside the test.
// The managers are singletons shared with it, so it is stopped before they are cleared.
const char kSession[] = "sess-download-worker";
const uint64_t kView = 7;
const uint64_t kSess = 1;

std::string U(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }

class DownloadWorkerTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp early and the test body is skipped, but TearDown still runs, so
  // it has to cope with a fixture that is only partly built.
  void SetUp() override {
    dir.write("client.conf", "ui_port=" + std::to_string(tray.port()) +
                                 "\nipc_token=00112233445566778899aabbccddeeff\n"
                                 "notice_token=ffeeddccbbaa99887766554433221100\n");
    ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(ustring(dir.win("client.conf").c_str())));
    ASSERT_EQ(0, FileStatusDB::initialize(ustring(dir.win("fstat.sqlite").c_str())));
    ASSERT_TRUE(sim.Start()) << sim.error();
    Json::Value sessions(Json::arrayValue);
    sessions.append(kSession);
    ASSERT_TRUE(sim.Model(NasSim::Obj({{"sessions", sessions}})));
    ASSERT_FALSE(sim.AddView(kView, 3, "/Sync").empty()) << sim.error();

    ConnectionInfo info;
    info.conn_id = 1;
    info.server_ip = "127.0.0.1";
    info.server_port = sim.port();
    info.session = kSession;
    // The V0 handler declines builds from 3112 up, so 3400 sends these events to the newer
    // download handler.
    info.version_info.build_number = 3400;
    info.use_ssl = false;
    info.computer_name = "desk";
    ASSERT_EQ(0, ConnectionManager::getInstance().add(info, nullptr, nullptr));

    std::filesystem::create_directories(dir.file("s1/.KestrovaWorkingDirectory/#KvelRecycle"));
    std::filesystem::create_directories(dir.file("c1/db/sign"));
    Registry::Entry e;
    e.sess_id = kSess;
    e.conn_id = 1;
    e.view_id = kView;
    e.node_id = 3;
    e.recursive = true;
    e.local_path = ustring(dir.win("s1").c_str());
    e.remote_path = "/Sync";
    e.config_path = ustring(dir.win("c1").c_str());
    // The registry entry and the test hold the same database object: Committed() reads through db
    // the rows the worker writes.
    db = new FileEventDB;
    e.event_db = db;
    ASSERT_EQ(0, db->initialize(e.config_path + "/db/event-db.sqlite"));
    e.black_list = new BlackList2();
    e.white_list = new WhiteListCpp();
    dir.write("white.filter", "[File]\nwhite_ext = \"*\"\n");
    ASSERT_EQ(0, e.white_list->Load(ustring(dir.win("white.filter").c_str())));
    e.force_hash_check_list = new ForceHashCheckListCpp();
    e.server_black_lists = new ProfileSet();
    Registry::GetInstance().Set(e);
    ResumeTransMgr::GetInstance().Clear();
    DownloadPatchErrors::GetInstance().Clear();
  }
  // The worker is joined first because it uses the singletons cleared below. It is null when a
  // test never started it or has already reset it. MNT_DETACH lets the unmount go through even
  // while a file on the small file system is still open.
  void TearDown() override {
    if (worker) {
      worker->Stop();
      worker->Join();
    }
    if (mounted) umount2(dir.file("s1").c_str(), MNT_DETACH);
    EventManager::getInstance().Clear();
    Registry::GetInstance().Clear();
    ConnectionManager::getInstance().clear();
    ResumeTransMgr::GetInstance().Clear();
    DownloadPatchErrors::GetInstance().Clear();
    FileStatusDB::destroy();
  }

  void StartWorker() {
    worker.reset(new Worker(nullptr, nullptr));
    // Any pause the worker asks for becomes a yield, so retries cost no real time against kWaitMs.
    worker->SetSleepFunction([](uint32_t) { std::this_thread::yield(); });
    ASSERT_EQ(0, worker->Run());
  }
  // Takes id, size, hash and time from the view as it stands now, so call it after the CreateFile
  // or ModifyFile it is meant to announce.
  void Push(const std::string& path) {
    const Json::Value item = sim.View(kView)["items"][path];
    Event e;
    e.m_type = Event::EV_MODIFY;
    e.m_mode = Event::F_SERVER;
    e.m_path = ustring(path.c_str());
    e.m_sess_id = kSess;
    e.m_sync_id = item["sync_id"].asUInt64();
    e.m_max_id = e.m_sync_id;
    e.m_data_size = item["size"].asUInt64();
    e.m_data_hash = ustring(item["hash"].asString().c_str());
    e.m_time = item["mtime"].asUInt();
    EventManager::getInstance().PushServerEvent(e);
  }
  // True once `path` has the row of the NAS's current version.
  bool Committed(const std::string& path) {
    // getEventInfo gives 1 for a row found and 0 for none. The id is compared as well, so a row
    // left from an older version, like the one seeded for /w.bin, does not count.
    DBFileInfo row;
    return db->getEventInfo(ustring(path.c_str()), row) == 1 &&
           row.syncID == sim.View(kView)["items"][path]["sync_id"].asUInt64();
  }
  std::string Content(const std::string& path) {
    std::ifstream in(dir.file("s1" + path), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  size_t Downloads(const std::string& path) {
    size_t n = 0;
    for (const Json::Value& r : sim.Requests(SCMD_RESUME_TRANSFER))
      if (r["object"]["action"].asString() == "resume_download" && r["object"]["path"].asString() == "/Sync" + path)
        ++n;
    return n;
  }
  // Looks at one level and at regular files only, so the #KvelRecycle folder and whatever lies in
  // it are not taken for leftovers.
  std::vector<std::string> WorkFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("s1/.KestrovaWorkingDirectory")))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }

  wtest::Tray tray;
  fake_ui::TempDir dir{'T'};
  NasSim sim;
  FileEventDB* db = nullptr;
  std::unique_ptr<Worker> worker;
  bool mounted = false;
};

// The four refusals are spent by whichever requests come first. If the worker asked for /a.txt a
// fifth time, that request would be served and /a.txt would be committed, which the checks below
// rule out.
TEST_F(DownloadWorkerTest, RefusalThatMapsToNothingEndsAfterTheFourthTry) {
  sim.CreateFile(kView, "/a.txt", "refused for ever", 1000000);
  sim.CreateFile(kView, "/b.txt", "next one", 1000000);
  // Every download of /a.txt is refused; the fifth request (/b.txt) is served.
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_error", 0x4003}, {"download_error_times", 4}})));
  Push("/a.txt");
  Push("/b.txt");
  StartWorker();
  // The commit of /b.txt is the sign that the worker has moved past /a.txt; before it, the request
  // count and the missing row would prove nothing.
  ASSERT_TRUE(testsupport::WaitFor([&] { return Committed("/b.txt"); }, wtest::kWaitMs));
  EXPECT_EQ(4u, Downloads("/a.txt"));
  EXPECT_FALSE(Committed("/a.txt"));
  std::vector<std::string> errors;
  for (const std::string& r : tray.Reports())
    if (r.rfind("error", 0) == 0) errors.push_back(r);
  // Comparing the whole list means one report for the event, not one for each of the four tries.
  EXPECT_EQ((std::vector<std::string>{"error session -7"}), errors);
  DBFileInfo row;
  EXPECT_EQ(0, db->getEventInfo(ustring("/a.txt"), row));
  EXPECT_TRUE(testsupport::WaitFor([] { return EventManager::getInstance().GetAllPendingEventCount(kSess) == 0; },
                                   wtest::kWaitMs));
  EXPECT_TRUE(WorkFiles().empty());
}

// The numbers: 1 MiB is 1048576 bytes and the filler takes 819200, so at most 229376 are left, too
// few for the 300000 of /fill.bin. Without the filler the file fits.
TEST_F(DownloadWorkerTest, FullDiskIsReportedAndTheDownloadCompletesOnceThereIsSpace) {
  const std::string root = dir.file("s1");
  if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "no small file system to fill here: mount: " << std::strerror(errno);
  // Set only after mount succeeded, so a skipped test does not make TearDown unmount anything.
  mounted = true;
  // The mount hides the folders SetUp made under s1, so the working directory has to be made again
  // on the new file system.
  std::filesystem::create_directories(root + "/.KestrovaWorkingDirectory/#KvelRecycle");
  {
    std::ofstream filler(root + "/filler", std::ios::binary);
    filler << std::string(800 * 1024, 'f');
  }
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 3);
  sim.CreateFile(kView, "/fill.bin", content, 1000000);
  const std::string hash = sim.View(kView)["items"]["/fill.bin"]["hash"].asString();
  Push("/fill.bin");
  StartWorker();
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        for (const std::string& r : tray.Reports())
          if (r == "error session -22") return true;
        return false;
      },
      wtest::kWaitMs));
  // Space is freed only after the error was seen, and nothing is pushed again: the worker has to
  // finish from the event it already had.
  std::filesystem::remove(root + "/filler");
  ASSERT_TRUE(testsupport::WaitFor([&] { return Committed("/fill.bin"); }, wtest::kWaitMs));
  EXPECT_TRUE(Content("/fill.bin") == content);
  DBFileInfo row;
  ASSERT_EQ(1, db->getEventInfo(ustring("/fill.bin"), row));
  EXPECT_EQ(hash, U(row.fileCheckSum));
  // The row can be visible before the worker is done with its temporary files, so it is joined
  // before the folder is read. The reset keeps TearDown from stopping it twice.
  worker->Stop();
  worker->Join();
  worker.reset();
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(DownloadWorkerTest, IncorrectPatchesEndInTheWholeFileNotInTheOldOne) {
  std::string first(200000, '\0'), tail(150000, '\0');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>((i * 7919) >> 5);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>((i * 104729) >> 3);
  // Eight bytes go in at offset 50000 and 150000 follow at the end, 350008 in all. The old content
  // is all still there, but everything after the insertion has moved by eight.
  const std::string second = first.substr(0, 50000) + "inserted" + first.substr(50000) + tail;
  sim.CreateFile(kView, "/w.bin", first, 1000000);
  {
    std::ofstream out(dir.file("s1/w.bin"), std::ios::binary);
    out << first;
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(dir.file("s1/w.bin").c_str(), &st));
  DBFileInfo row;
  row.isExist = 1;
  // Read before ModifyFile, so the row holds the first version's id; the requests are checked
  // against it at the end.
  row.syncID = row.maxSyncID = sim.View(kView)["items"]["/w.bin"]["sync_id"].asUInt64();
  row.fileSize = first.size();
  row.fileCheckSum = ustring(sim.View(kView)["items"]["/w.bin"]["hash"].asString().c_str());
  row.fileModTime = row.localFileModTime = static_cast<uint32_t>(st.st_mtime);
  row.path = "/w.bin";
  ASSERT_EQ(0, db->setEventInfo(row));
  sim.ModifyFile(kView, "/w.bin", second, 1000900);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_wrong_delta", true}, {"download_wrong_delta_times", 4}})));
  Push("/w.bin");
  StartWorker();
  ASSERT_TRUE(testsupport::WaitFor([&] { return Committed("/w.bin"); }, wtest::kWaitMs));
  EXPECT_TRUE(Content("/w.bin") == second);
  std::vector<uint64_t> bases;
  for (const Json::Value& r : sim.Requests(SCMD_RESUME_TRANSFER))
    if (r["object"]["action"].asString() == "resume_download") bases.push_back(r["object"]["sync_id"].asUInt64());
  // Four requests answered with a wrong delta against the recorded version, then one with base 0.
  ASSERT_EQ(5u, bases.size());
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(row.syncID, bases[i]);
  EXPECT_EQ(0u, bases[4]) << "the whole file";
  EXPECT_TRUE(WorkFiles().empty());
}

}  // namespace
