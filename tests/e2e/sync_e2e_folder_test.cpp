// dravik.exe against the NAS simulator when the sync folder itself goes: renamed away and
// back (also in the middle of a first sync's download), replaced by an empty folder of the
// same name while the old one lives on as a backup, and emptied while the daemon was down.
// The share keeps every item, the session says "error" with the missing-folder code instead
// of "uptodate", and once the folder (with its items) is back the session catches up.
#include <signal.h>

#include <fstream>

#include "e2e_fixture.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const int kFolderMissing = -17;

class SyncFolderE2ETest : public SyncE2ETest {
 protected:
  // As Link, the session's folder `folder` (below the test's drive) added with the tray's
  // "sync_mode" (1: sync, 0: merge).
  void LinkWith(int sync_mode, const std::string& folder = "sync") {
    Connect();
    Value add = AddSessionRequest();
    add["sync_mode"] = sync_mode;
    add["sync_folder"] = dir.win(folder);
    ASSERT_EQ("{\"ack\": \"ok\"}", Ask(add).str());
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "resume"}, {"session_id", 1}}));
  }

  void StopDaemon() {
    std::string raw;
    fake_ui::Exchange(port, Request({{"action", "stop"}}), raw);
    daemon->wait();
  }
  // A later daemon of the same folders: its port is the report that comes after the others.
  void StartAgain() {
    const size_t before = PortReports();
    daemon.reset(new fake_ui::Process(DRAVIK_EXE, {dir.win("client.conf"), std::to_string(ui.port())},
                                      {{"HOME", dir.host()}, {"WIN32_DRIVE_T", dir.host()}}));
    ui.WaitUntil([&](const std::vector<Value>& got) {
      size_t n = 0;
      for (const Value& v : got) n += v.kind == Value::MAP && v.has("daemon_port");
      return n > before;
    });
    ASSERT_GT(PortReports(), before) << "no port report from the later dravik";
    for (const Value& v : ui.Got())
      if (v.kind == Value::MAP && v.has("daemon_port")) port = static_cast<int>(v.at("daemon_port").i);
  }
  size_t PortReports() {
    size_t n = 0;
    for (const Value& v : ui.Got()) n += v.kind == Value::MAP && v.has("daemon_port");
    return n;
  }

  // The download of `path` ("/Sync/...") stalls in the middle of its body.
  bool BodyHeld(const std::string& path) {
    for (const Json::Value& r : sim.Requests(27))
      if (r["object"]["path"].asString() == path && r.isMember("body_held_at")) return true;
    return false;
  }

  // The session's error notice with the missing-folder code came, and the status says so.
  bool ReportedMissing() {
    bool noticed = false;
    for (const Value& v : ui.Got()) {
      if (v.kind != Value::MAP || !v.has("notify") || v.at("notify").s != "error" || !v.has("error_type")) continue;
      const uint64_t raw = v.at("error_type").i;
      noticed = noticed || static_cast<int32_t>(static_cast<uint32_t>(raw)) == kFolderMissing;
    }
    return noticed && SessionStatus() == "error";
  }

  std::string DaemonLog() { return dir.exists("daemon.log") ? dir.read("daemon.log") : ""; }
  bool Logged(const std::string& text) { return DaemonLog().find(text) != std::string::npos; }
  std::string Held(const std::string& path) {
    return "sync folder of session 1 is missing, process this event (" + path + ") later.";
  }

  void SyncedShare() {
    Write(share + "/a.txt", "alpha");
    Write(share + "/docs/b.txt", "bravo");
    Write(share + "/docs/deep/c.txt", "charlie");
    fs::create_directories(share + "/empty");
  }
};

// Renamed away: "error" instead of "uptodate", and a NAS change waits without the folder
// being made again. Renamed back: what changed on either side meanwhile is synced.
TEST_F(SyncFolderE2ETest, RenamedAwayAndBackWaitsThenCatchesUp) {
  FirstSync();
  const Tree before = Read(share);
  const std::string away = dir.file("sync.away");
  fs::rename(local, away);
  ASSERT_TRUE(Eventually([&] { return ReportedMissing(); })) << SessionStatus() << "\n" << Failures();

  ASSERT_NE(0u, sim.CreateFile(kView, "/nas.txt", "from the nas")) << sim.error();
  Write(away + "/made-away.txt", "made while away");
  ASSERT_TRUE(Eventually([&] { return Logged(Held("/nas.txt")); })) << Failures();
  EXPECT_FALSE(fs::exists(local)) << "the download made the sync folder again";
  EXPECT_EQ("error", SessionStatus());
  Tree nas = Read(share);
  nas.erase("/nas.txt");
  EXPECT_EQ(before, nas) << Failures();

  fs::rename(away, local);
  ASSERT_TRUE(Eventually([&] {
    const Tree l = Read(local);
    return l == Read(share) && l.count("/nas.txt") && l.count("/made-away.txt");
  })) << Failures();
  ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus() << Failures();
  for (const auto& kv : before) EXPECT_EQ(kv.second, Read(share)[kv.first]) << kv.first;
}

// Renamed away while the first sync's download of a big file is half way through its body:
// the download does not make the sync folder (or its parents) again, the session reports the
// missing folder, and after the rename back the first sync completes.
TEST_F(SyncFolderE2ETest, RenamedAwayMidFirstSyncNeverMakesTheFolderAgain) {
  SyncedShare();
  const std::string big = BigContent(4u << 20, 7);
  Write(share + "/big/big.bin", big);
  // The folder sits two levels down, so that a made-again parent shows too.
  local = dir.file("outer/inner/sync");
  fs::create_directories(local);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_hold", 1 << 20}})));
  StartView();
  StartDaemon();
  LinkWith(0, "outer/inner/sync");
  // The body is on its way: the folder goes with the parents the download would make.
  ASSERT_TRUE(Eventually([&] { return BodyHeld("/Sync/big/big.bin"); })) << Failures();
  const std::string away = dir.file("outer.away");
  fs::rename(dir.file("outer"), away);
  Json::Value no_hold(Json::objectValue);
  no_hold["download_hold"] = Json::Value(Json::nullValue);
  ASSERT_TRUE(sim.Set(no_hold));
  ASSERT_TRUE(sim.Release(27));
  ASSERT_TRUE(Eventually([&] { return ReportedMissing(); })) << SessionStatus() << "\n" << Failures();
  ASSERT_TRUE(Eventually([&] { return Logged(Held("/big/big.bin")); })) << Failures();
  EXPECT_FALSE(fs::exists(dir.file("outer"))) << "the download made the sync folder's parents again";
  EXPECT_FALSE(fs::exists(local));

  fs::rename(away, dir.file("outer"));
  ASSERT_TRUE(Eventually([&] { return Read(local) == Read(share) && Read(local)["/big/big.bin"] == "F:" + big; }, 120))
      << Failures();
  ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus() << Failures();
}

// The user keeps the synced folder as a backup and makes a new empty one of the same name;
// then deletes a file and edits another in the backup. None of it reaches the share, nothing
// is downloaded into the new folder, and the session reports the missing folder.
TEST_F(SyncFolderE2ETest, ReplacedByAnEmptyFolderRemovesNothingOnTheNas) {
  FirstSync();
  const Tree before = Read(share);
  const std::string backup = dir.file("sync.backup");
  fs::rename(local, backup);
  fs::create_directories(local);
  fs::remove(backup + "/a.txt");
  {
    std::ofstream f(backup + "/docs/b.txt", std::ios::app);
    f << " and one more line\n";
  }
  ASSERT_TRUE(Eventually([&] { return ReportedMissing(); })) << SessionStatus() << "\n" << Failures();
  ASSERT_TRUE(Eventually([&] { return Logged("is another folder now, the watched folder's records are dropped"); }))
      << Failures();
  // A NAS change meets the hold too.
  ASSERT_NE(0u, sim.CreateFile(kView, "/later.txt", "later")) << sim.error();
  ASSERT_TRUE(Eventually([&] { return Logged(Held("/later.txt")); })) << Failures();
  Tree nas = Read(share);
  nas.erase("/later.txt");
  EXPECT_EQ(before, nas) << Failures();
  EXPECT_TRUE(Read(local).empty()) << Show(Read(local));
  EXPECT_EQ("error", SessionStatus());
}

// A synced share, the daemon stopped, the folder emptied (a drive not mounted yet leaves
// such a folder), the daemon started and linked in sync mode and in merge mode: the NAS
// keeps every item, the session reports the missing folder, and once the items are back in
// the folder they are merged with the share.
TEST_F(SyncFolderE2ETest, EmptiedWhileStoppedKeepsEveryItemOnTheNas) {
  for (const int sync_mode : {1, 0}) {
    SCOPED_TRACE("sync_mode " + std::to_string(sync_mode));
    if (daemon) {
      StopDaemon();
      sim.RemoveView(kView);
      fs::remove_all(share);
      fs::remove_all(local);
      fs::remove_all(dir.file("conf1/db"));
      fs::create_directories(share);
      fs::create_directories(local);
    }
    SyncedShare();
    for (int i = 0; i < 8; ++i) Write(share + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
    StartView();
    if (daemon)
      StartAgain();
    else
      StartDaemon();
    LinkWith(sync_mode);
    ASSERT_TRUE(SidesEqual()) << Failures();
    ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
    const Tree before = Read(share);

    StopDaemon();
    const std::string kept = dir.file("kept");
    fs::remove_all(kept);
    fs::rename(local, kept);
    fs::create_directories(local);
    StartAgain();
    LinkWith(sync_mode);
    ASSERT_TRUE(Eventually([&] { return SessionStatus() == "error"; })) << SessionStatus() << "\n" << Failures();
    ASSERT_TRUE(Eventually([&] { return Logged("synced items is in"); })) << Failures();
    EXPECT_EQ(before, Read(share)) << Failures();
    EXPECT_TRUE(Read(local).empty()) << Show(Read(local));

    // The items come back (the drive is mounted): what is there is merged, nothing removed.
    fs::rename(local, dir.file("bare" + std::to_string(sync_mode)));
    fs::rename(kept, local);
    Write(local + "/new.txt", "made meanwhile");
    ASSERT_TRUE(Eventually([&] { return Read(local) == Read(share) && Read(share).count("/new.txt"); })) << Failures();
    ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus() << Failures();
    for (const auto& kv : before) EXPECT_EQ(kv.second, Read(share)[kv.first]) << kv.first;
  }
}

}  // namespace
