// dravik.exe against the NAS simulator, driven as the tray drives it: conflicts, broken and
// resumed transfers, the status of a running transfer, reloads of a session's filters and
// depth, a session added again while it downloads, and injected events.
#include "e2e_fixture.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const size_t kBig = 16u << 20;
const char kAck[] = "{\"ack\": \"ok\"}";

class SyncE2EMoreTest : public SyncE2ETest {
 protected:
  // A big file on the NAS: put in the share's folder and taken into its log.
  void PutOnNas(const std::string& rel, const std::string& content) {
    PutWhole(share, rel, content);
    ASSERT_NE(0u, sim.Scan(kView)) << sim.error();
  }
  bool Holds(const std::string& path, const std::string& content, int seconds = 120) {
    return Eventually([&] { return fs::file_size(path, ec) == content.size() && ReadFile(path) == content; },
                      seconds);
  }
  // The entries of "worker_list" now.
  std::vector<Value> Workers() {
    const Value s = Ask(Request({{"action", "get_status"}}));
    if (s.kind != Value::MAP || !s.has("worker_list") || s.at("worker_list").kind != Value::ARR) return {};
    return s.at("worker_list").a;
  }
  std::string AddSessionAgain() { return Ask(AddSessionRequest()).str(); }
  std::string Reload(std::initializer_list<std::pair<const char*, Value>> flags) {
    Value v = Request({{"action", "reload_session"}, {"session_id", 1}});
    for (const auto& f : flags) v[f.first] = f.second;
    return Ask(v).str();
  }

  std::string DaemonLog() { return dir.exists("daemon.log") ? dir.read("daemon.log") : ""; }

  std::error_code ec;
};

// Both sides change one file while the session is paused: the NAS's version keeps the
// name, the local one lives on as a conflict copy that reaches the NAS too.
TEST_F(SyncE2EMoreTest, ConflictKeepsBothVersions) {
  FirstSync();
  ASSERT_EQ(kAck, AskText({{"action", "pause"}, {"session_id", 1}}));
  Write(local + "/a.txt", "alpha as changed here");
  ASSERT_NE(0u, sim.ModifyFile(kView, "/a.txt", "alpha as changed on the NAS")) << sim.error();
  ASSERT_EQ(kAck, AskText({{"action", "resume"}, {"session_id", 1}}));

  const std::string copy = "/a_DESK_[^/]+_Conflict\\.txt";
  ASSERT_TRUE(Eventually([&] {
    const Tree l = Read(local);
    return l == Read(share) && Matching(l, copy).size() == 1;
  })) << Failures();
  const Tree l = Read(local);
  EXPECT_EQ("F:alpha as changed on the NAS", l.at("/a.txt"));
  EXPECT_EQ("F:alpha as changed here", l.at(Matching(l, copy)[0]));
  EXPECT_EQ(1u, Matching(l, "/a_.*").size()) << Show(l);
  ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
}

// The NAS breaks a 16 MiB download off in the middle; the worker asks again from where the
// data it kept ends, under the same token.
TEST_F(SyncE2EMoreTest, InterruptedDownloadResumes) {
  FirstSync();
  const std::string content = BigContent(kBig, 1);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_cut", static_cast<Json::UInt64>(kBig / 2)},
                                   {"download_cut_times", 1}})));
  PutOnNas("/big.bin", content);
  ASSERT_TRUE(Holds(local + "/big.bin", content)) << Failures();

  const std::vector<Json::Value> downloads = ResumeRequests(sim, "resume_download", "/Sync/big.bin");
  ASSERT_GE(downloads.size(), 2u);
  const Json::Value& cut = downloads.front();
  EXPECT_EQ("cut", cut["outcome"].asString());
  EXPECT_EQ(0u, cut["offset"].asUInt64());
  bool resumed = false;
  for (size_t i = 1; i < downloads.size(); ++i) {
    const Json::Value& r = downloads[i];
    if (r["resume_token"] == cut["resume_token"] && r["offset"].asUInt64() > 0) {
      resumed = true;
      EXPECT_LE(r["offset"].asUInt64(), kBig / 2);
      EXPECT_EQ(kBig - r["offset"].asUInt64(), r["body_length"].asUInt64());
    }
  }
  EXPECT_TRUE(resumed) << Json::FastWriter().write(Json::Value(sim.Requests(27)));
  // Nothing of the transfer is left in the folder.
  EXPECT_EQ(Read(local), Read(share)) << Failures();
}

// The NAS closes a 16 MiB upload's connection in the middle of its data; the worker asks
// how much arrived and sends the rest under the same token.
TEST_F(SyncE2EMoreTest, InterruptedUploadResumes) {
  FirstSync();
  const std::string content = BigContent(kBig, 2);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"upload_cut", static_cast<Json::UInt64>(kBig / 2)},
                                   {"upload_cut_times", 1}})));
  PutWhole(local, "/up.bin", content);
  ASSERT_TRUE(Holds(share + "/up.bin", content)) << Failures();

  // The only resumable upload of the row (a cut request has no "path": it comes after the data).
  const std::vector<Json::Value> uploads = ResumeRequests(sim, "resume_upload");
  ASSERT_GE(uploads.size(), 2u);
  const Json::Value& cut = uploads.front();
  EXPECT_EQ("cut", cut["outcome"].asString());
  EXPECT_EQ(kBig / 2, cut["data_received"].asUInt64());
  bool resumed = false;
  for (size_t i = 1; i < uploads.size(); ++i) {
    const Json::Value& r = uploads[i];
    if (r["resume_token"] == cut["resume_token"] && r["offset"].asUInt64() > 0) {
      resumed = true;
      EXPECT_EQ(kBig / 2, r["offset"].asUInt64());
    }
  }
  EXPECT_TRUE(resumed) << Json::FastWriter().write(Json::Value(sim.Requests(27)));
  EXPECT_EQ(Read(local), Read(share)) << Failures();
}

// While a download stalls in the middle, the status names the worker's transfer with its
// progress and size.
TEST_F(SyncE2EMoreTest, StatusShowsARunningTransfer) {
  FirstSync();
  const std::string content = BigContent(kBig, 3);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_hold", 4 << 20}, {"download_hold_times", 1}})));
  PutOnNas("/big.bin", content);

  Value seen;
  const bool found = Eventually([&] {
    for (const Value& w : Workers())
      if (w.kind == Value::MAP && w.has("status") && w.at("status").s == "downloading" &&
          w.at("progress").i > 0) {
        seen = w;
        return true;
      }
    return false;
  });
  ASSERT_TRUE(found) << Failures();
  EXPECT_EQ("/big.bin", seen.at("path").s) << seen.str();
  EXPECT_EQ(1u, seen.at("session_id").i);
  EXPECT_LE(seen.at("progress").i, static_cast<uint64_t>(kBig));
  EXPECT_EQ(static_cast<uint64_t>(kBig), seen.at("total_size").i) << seen.str();

  // The hold is listed before the release, else the reply would wait for the client's
  // time-out.
  ASSERT_TRUE(Eventually([&] {
    for (const Json::Value& r : ResumeRequests(sim, "resume_download", "/Sync/big.bin"))
      if (r.isMember("body_held_at")) return true;
    return false;
  })) << Failures();
  ASSERT_TRUE(sim.Release(27));
  ASSERT_TRUE(Holds(local + "/big.bin", content)) << Failures();
  // Once done, no worker reports a transfer.
  EXPECT_TRUE(Eventually([&] { return Workers().empty(); })) << Show(Read(local));
}

// Read-only: a new file and an edit of a synced one stay local while the NAS's changes still
// come down; made read-write again, the session uploads both.
TEST_F(SyncE2EMoreTest, ReadOnlyKeepsEditsLocalWhileNasChangesArrive) {
  FirstSync();
  ASSERT_EQ(kAck, Reload({{"read_only", 1}}));
  Write(local + "/ro-new.txt", "made while read-only");
  Write(local + "/docs/b.txt", "bravo edited while read-only");
  ASSERT_NE(0u, sim.CreateFile(kView, "/nas-new.txt", "from the NAS")) << sim.error();
  ASSERT_TRUE(Eventually([&] { return Read(local)["/nas-new.txt"] == "F:from the NAS"; })) << Failures();
  ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
  EXPECT_FALSE(Eventually([&] {
    Tree s = Read(share);
    return s.count("/ro-new.txt") != 0 || s["/docs/b.txt"] != "F:bravo";
  }, 3)) << Failures();
  // Nothing was turned into a conflict copy or taken back from the NAS.
  EXPECT_EQ("F:bravo edited while read-only", Read(local)["/docs/b.txt"]);

  ASSERT_EQ(kAck, Reload({{"read_only", 0}}));
  EXPECT_TRUE(Eventually([&] {
    Tree s = Read(share);
    return s["/ro-new.txt"] == "F:made while read-only" && s["/docs/b.txt"] == "F:bravo edited while read-only";
  })) << Failures();
  EXPECT_TRUE(SidesEqual()) << Failures();
}

// A black list reloaded with "do_reload_filter" holds new matching files back; once the rule
// goes again, they are uploaded.
TEST_F(SyncE2EMoreTest, ReloadedBlackListHoldsFilesBackUntilTheRuleGoes) {
  FirstSync();
  dir.write("conf1/conf/blacklist.filter", "[File]\nblack_ext = \"tmp\"\n");
  ASSERT_EQ(kAck, Reload({{"do_reload_filter", 1}}));
  Write(local + "/scratch.tmp", "held back");
  Write(local + "/docs/inner.tmp", "held back too");
  Write(local + "/kept.txt", "goes up");
  ASSERT_TRUE(Eventually([&] { return Read(share)["/kept.txt"] == "F:goes up"; })) << Failures();
  ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
  EXPECT_FALSE(Eventually([&] {
    const Tree s = Read(share);
    return s.count("/scratch.tmp") != 0 || s.count("/docs/inner.tmp") != 0;
  }, 3)) << Failures();

  dir.write("conf1/conf/blacklist.filter", "");
  ASSERT_EQ(kAck, Reload({{"do_reload_filter", 1}}));
  EXPECT_TRUE(Eventually([&] {
    Tree s = Read(share);
    return s["/scratch.tmp"] == "F:held back" && s["/docs/inner.tmp"] == "F:held back too";
  })) << Failures();
  EXPECT_TRUE(SidesEqual()) << Failures();
}

// Switched to non-recursive, a session stops syncing its sub-folders: below the top level
// only files synced and unchanged are deleted locally, a file never uploaded stays, and the
// NAS keeps everything.
TEST_F(SyncE2EMoreTest, NonRecursiveKeepsUnsyncedFilesAndStopsSubFolders) {
  FirstSync();
  const Tree share_before = Read(share);
  ASSERT_EQ(kAck, AskText({{"action", "pause"}, {"session_id", 1}}));
  Write(local + "/docs/local-only.txt", "never uploaded");
  ASSERT_EQ(kAck, Reload({{"recursive", 0}}));
  ASSERT_EQ(kAck, AskText({{"action", "resume"}, {"session_id", 1}}));

  const Tree l = Read(local);
  EXPECT_EQ("F:never uploaded", l.count("/docs/local-only.txt") ? l.at("/docs/local-only.txt") : "")
      << Show(l);
  EXPECT_EQ(0u, l.count("/docs/b.txt")) << Show(l);
  EXPECT_EQ(0u, l.count("/docs/deep")) << Show(l);
  EXPECT_EQ("F:alpha", l.at("/a.txt"));

  // The top level still syncs both ways; below it nothing moves.
  Write(local + "/top.txt", "top level");
  Write(local + "/docs/later.txt", "stays local");
  ASSERT_NE(0u, sim.CreateFile(kView, "/docs/from-nas.txt", "stays on the NAS")) << sim.error();
  ASSERT_NE(0u, sim.ModifyFile(kView, "/a.txt", "alpha from the NAS")) << sim.error();
  ASSERT_TRUE(Eventually([&] {
    return Read(share)["/top.txt"] == "F:top level" && Read(local)["/a.txt"] == "F:alpha from the NAS";
  })) << Failures();
  ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
  EXPECT_FALSE(Eventually([&] {
    const Tree s = Read(share);
    const Tree t = Read(local);
    return s.count("/docs/local-only.txt") != 0 || s.count("/docs/later.txt") != 0 ||
           t.count("/docs/from-nas.txt") != 0 || s.count("/docs/b.txt") == 0 ||
           s.count("/docs/deep/c.txt") == 0;
  }, 3)) << Failures();
  Tree s = Read(share);
  for (const auto& kv : share_before) {
    if (kv.first != "/a.txt") {
      EXPECT_EQ(kv.second, s[kv.first]) << kv.first << "\n" << Failures();
    }
  }
  EXPECT_EQ("F:never uploaded", Read(local)["/docs/local-only.txt"]);
}

// "add_session" again for the registered session while a 16 MiB download runs: the worker
// lets go before the working directory is made anew, and the file then arrives whole,
// downloaded from its start.
TEST_F(SyncE2EMoreTest, ReAddedSessionDownloadsAfresh) {
  FirstSync();
  const std::string content = BigContent(kBig, 4);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_hold", 4 << 20}, {"download_hold_times", 1}})));
  PutOnNas("/big.bin", content);
  ASSERT_TRUE(Eventually([&] {
    for (const Json::Value& r : ResumeRequests(sim, "resume_download", "/Sync/big.bin"))
      if (r.isMember("body_held_at")) return true;
    return false;
  })) << Failures();
  ASSERT_TRUE(Eventually([&] { return !Workers().empty(); })) << Failures();

  ASSERT_EQ(kAck, AddSessionAgain()) << LogTail();
  ASSERT_EQ(kAck, AskText({{"action", "resume"}, {"session_id", 1}}));
  // The held reply has no reader any more; released, it goes nowhere.
  ASSERT_TRUE(sim.Release(27));
  ASSERT_TRUE(Holds(local + "/big.bin", content)) << Failures();

  const std::vector<Json::Value> downloads = ResumeRequests(sim, "resume_download", "/Sync/big.bin");
  ASSERT_GE(downloads.size(), 2u);
  EXPECT_TRUE(downloads.front().isMember("body_held_at"));
  const Json::Value& last = downloads.back();
  EXPECT_EQ(0u, last["offset"].asUInt64()) << Json::FastWriter().write(last);
  EXPECT_NE(downloads.front()["resume_token"], last["resume_token"]);
  EXPECT_EQ("replied", last["outcome"].asString());
  ASSERT_TRUE(SidesEqual()) << Failures();
  // What the broken transfer had received went with the old working directory.
  EXPECT_TRUE(Eventually([&] {
    size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(local + "/.KestrovaWorkingDirectory", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) ++files;
    return files == 0;
  }, 30));
}

// An upload injected with "add_event" is carried out for a change the detector never saw:
// the file changed through a hard link from outside the sync folder.
TEST_F(SyncE2EMoreTest, InjectedUploadEventUploadsThePath) {
  FirstSync();
  const std::string outside = dir.file("outside-link");
  fs::create_hard_link(local + "/docs/b.txt", outside);
  // The first rescan, which the Syncer asks for once the session is up to date, is over.
  ASSERT_TRUE(Eventually([&] {
    return DaemonLog().find("Rescan directory") != std::string::npos && SessionStatus() == "uptodate";
  })) << SessionStatus();
  {
    std::ofstream f(outside, std::ios::binary | std::ios::trunc);
    f << "bravo changed behind the detector's back";
  }
  ASSERT_EQ("F:bravo changed behind the detector's back", Read(local)["/docs/b.txt"]);
  EXPECT_FALSE(Eventually([&] { return Read(share)["/docs/b.txt"] != "F:bravo"; }, 3))
      << "the detector saw the change: the row shows nothing\n" << Failures();

  // A path that would leave the folder and a session that is not there change nothing.
  ASSERT_EQ(kAck, AskText({{"action", "add_event"}, {"session_id", 1}, {"type", "upload"},
                           {"path", "/../outside-link"}, {"is_dir", 0}}));
  ASSERT_EQ(kAck, AskText({{"action", "add_event"}, {"session_id", 9}, {"type", "upload"},
                           {"path", "/docs/b.txt"}, {"is_dir", 0}}));
  ASSERT_EQ(kAck, AskText({{"action", "add_event"}, {"session_id", 1}, {"type", "upload"},
                           {"path", "/docs/b.txt"}, {"is_dir", 0}}));
  EXPECT_TRUE(Eventually([&] {
    return Read(share)["/docs/b.txt"] == "F:bravo changed behind the detector's back";
  })) << Failures();
  EXPECT_TRUE(SidesEqual()) << Failures();
}

}  // namespace
