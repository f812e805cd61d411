// dravik.exe keeping a folder in sync with the NAS simulator, driven as the tray drives it:
// the link sequence, then the actions of each scenario, each row waiting for its state on
// both sides with a deadline.
#include "e2e_fixture.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const int kPull = 6;     // "pull_event"
const int kRemove = 15;  // "remove"

TEST_F(SyncE2ETest, FirstSync) {
  FirstSync();
  EXPECT_EQ("connected", ConnectionStatus());
  EXPECT_EQ("F:charlie", Read(local)["/docs/deep/c.txt"]);
}

TEST_F(SyncE2ETest, LocalChangesReachTheShare) {
  FirstSync();
  Write(local + "/new.txt", "created here");
  fs::create_directories(local + "/made/inner");
  Write(local + "/made/inner/x.txt", "inner file");
  Write(local + "/a.txt", "alpha changed locally");
  EXPECT_TRUE(SidesEqual()) << Failures();
}

// A local removal (a rename's old path too) waits for the forced download of the removal's
// check, which the workers do not carry out yet.
TEST_F(SyncE2ETest, LocalRenamesAndRemovalsReachTheShare) {
  FirstSync();
  fs::rename(local + "/docs/b.txt", local + "/docs/renamed.txt");
  fs::remove_all(local + "/docs/deep");
  EXPECT_TRUE(SidesEqual()) << Failures();
}

// The unlucky order: the file's removal reaches the NAS, and its folder is removed before the
// NAS's event list has brought that removal back (the pull is held), so the NAS refuses the
// folder's removal as changed after what the client knew. Once the pull is let go the
// folder's removal is sent again and goes through.
TEST_F(SyncE2ETest, AFolderRemovedBeforeTheEchoOfItsFileIsRemovedOnTheNas) {
  FirstSync();
  ASSERT_TRUE(sim.Script(kPull, NasSim::Obj({{"hang", true}})));
  fs::remove(local + "/docs/deep/c.txt");
  ASSERT_TRUE(Eventually([&] { return Read(share).count("/docs/deep/c.txt") == 0; })) << Failures();
  auto pull_held = [&] {
    for (const Json::Value& r : sim.Requests(kPull))
      if (r["outcome"].asString() == "hung") return true;
    return false;
  };
  ASSERT_TRUE(Eventually(pull_held)) << Failures();
  fs::remove(local + "/docs/deep");
  auto refused = [&] {
    for (const Json::Value& r : sim.Requests(kRemove))
      if (r["object"]["path"].asString() == "/Sync/docs/deep" && r["refused"].asUInt() == 0xA002u) return true;
    return false;
  };
  ASSERT_TRUE(Eventually(refused)) << Failures();
  ASSERT_TRUE(sim.Release(kPull));
  EXPECT_TRUE(SidesEqual()) << Failures();
}

TEST_F(SyncE2ETest, NasChangesReachTheFolder) {
  FirstSync();
  ASSERT_NE(0u, sim.CreateFile(kView, "/fromnas.txt", "made on the NAS")) << sim.error();
  ASSERT_NE(0u, sim.CreateFolder(kView, "/nasdir/sub")) << sim.error();
  ASSERT_NE(0u, sim.ModifyFile(kView, "/a.txt", "alpha changed on the NAS")) << sim.error();
  ASSERT_NE(0u, sim.Rename(kView, "/docs/b.txt", "/docs/b2.txt")) << sim.error();
  ASSERT_NE(0u, sim.Remove(kView, "/docs/deep")) << sim.error();
  EXPECT_TRUE(SidesEqual()) << Failures();
  EXPECT_EQ("F:alpha changed on the NAS", Read(local)["/a.txt"]);
}

TEST_F(SyncE2ETest, NothingMovesWhilePausedAndResumeCatchesUp) {
  FirstSync();
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "pause"}, {"session_id", 1}}));
  EXPECT_EQ("pause", SessionStatus());
  ASSERT_NE(0u, sim.CreateFile(kView, "/while-paused.txt", "nas side")) << sim.error();
  Write(local + "/local-paused.txt", "local side");
  // Neither change is carried over while the session is paused (a bounded look).
  const Tree before_share = Read(share);
  EXPECT_FALSE(Eventually([&] { return Read(local).count("/while-paused.txt") != 0; }, 3));
  EXPECT_EQ(0u, Read(share).count("/local-paused.txt"));
  EXPECT_EQ(before_share, Read(share));

  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "resume"}, {"session_id", 1}}));
  EXPECT_TRUE(SidesEqual()) << Failures();
  EXPECT_EQ("F:nas side", Read(local)["/while-paused.txt"]);
  EXPECT_EQ("F:local side", Read(share)["/local-paused.txt"]);
}

// A read-only session keeps local changes local; made read-write again, it uploads them.
TEST_F(SyncE2ETest, ReadOnlyKeepsLocalChangesUntilReadWrite) {
  FirstSync();
  ASSERT_EQ("{\"ack\": \"ok\"}",
            AskText({{"action", "reload_session"}, {"session_id", 1}, {"read_only", 1}}));
  Write(local + "/kept-local.txt", "not yet");
  EXPECT_FALSE(Eventually([&] { return Read(share).count("/kept-local.txt") != 0; }, 3));
  ASSERT_EQ("{\"ack\": \"ok\"}",
            AskText({{"action", "reload_session"}, {"session_id", 1}, {"read_only", 0}}));
  EXPECT_TRUE(Eventually([&] { return Read(share)["/kept-local.txt"] == "F:not yet"; })) << Failures();
}

// Records that would leave the sync folder are refused; the rest of the reply is applied.
TEST_F(SyncE2ETest, PathsFromTheNasStayInsideTheFolder) {
  FirstSync();
  Json::Value records(Json::arrayValue);
  for (const char* p : {"/../outside.txt", "/a/../../x"}) {
    Json::Value r(Json::objectValue);
    r["path"] = p;
    r["is_dir"] = 0;
    r["is_removed"] = 0;
    r["sync_id"] = 900;
    r["max_id"] = 900;
    Json::Value file(Json::objectValue);
    file["hash"] = "00000000000000000000000000000000";
    file["size"] = 3;
    r["file"] = file;
    records.append(r);
  }
  ASSERT_TRUE(sim.Script(6, NasSim::Obj({{"records", records}})));  // the next "pull_event"
  ASSERT_NE(0u, sim.CreateFile(kView, "/good.txt", "applied")) << sim.error();
  EXPECT_TRUE(Eventually([&] { return Read(local)["/good.txt"] == "F:applied"; })) << Failures();
  EXPECT_FALSE(fs::exists(dir.file("outside.txt")));
  EXPECT_FALSE(fs::exists(dir.file("x")));
  EXPECT_FALSE(fs::exists(fs::path(dir.host()).parent_path() / "outside.txt"));
}

TEST_F(SyncE2ETest, RemovalEndsSyncingAndStopExitsCleanly) {
  FirstSync();
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "pause"}, {"connection_id", 0}}));
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "remove_session"}, {"session_id", 1}}));
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "unlink_connection"}, {"connection_id", 0}}));
  EXPECT_EQ("none", SessionStatus());
  Write(local + "/after-removal.txt", "stays here");
  ASSERT_NE(0u, sim.CreateFile(kView, "/nas-after.txt", "stays there")) << sim.error();
  EXPECT_FALSE(Eventually([&] { return Read(share).count("/after-removal.txt") != 0 ||
                                       Read(local).count("/nas-after.txt") != 0; },
                          3));
  std::string raw;
  ASSERT_TRUE(fake_ui::Exchange(port, Request({{"action", "stop"}}), raw));
  EXPECT_EQ(0, daemon->wait());
  EXPECT_FALSE(dir.exists("daemon.pid"));
}

}  // namespace
