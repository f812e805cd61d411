// dravik.exe against the NAS simulator with names the local volume cannot take as the NAS
// has them: twins that differ in case only, names Windows changes, the working directory's
// own name, a tree deeper than a folder path may be, a body longer than its size and a
// record path holding a NUL. Nothing of the NAS may be removed or replaced on the way, and
// the session still reaches "uptodate".
#include "e2e_fixture.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

const char kAck[] = "{\"ack\": \"ok\"}";

class SyncNamesE2ETest : public SyncE2ETest {
 protected:
  // The first sync of `files` (path -> content) put in the share, with a plain file beside them: returns
  // the share as it was, once that file arrived and the session is "uptodate".
  Tree FirstSyncOfShare(const std::map<std::string, std::string>& files = {}) {
    for (const auto& f : files) Write(share + f.first, f.second);
    Write(share + "/plain.txt", "plain");
    const Tree before = Read(share);
    StartView();
    StartDaemon();
    Link();
    EXPECT_TRUE(Eventually([&] { return Read(local).count("/plain.txt") != 0; })) << Failures();
    EXPECT_TRUE(UpToDate(120)) << SessionStatus() << "\n" << Failures();
    return before;
  }
  bool UpToDate(int seconds = 60) {
    return Eventually([&] { return SessionStatus() == "uptodate"; }, seconds);
  }
  // The "error" notices that name `path`.
  bool ErrorNamed(const std::string& path) {
    for (const Value& v : ui.Got())
      if (v.kind == Value::MAP && v.has("notify") && v.at("notify").s == "error" && v.has("path") &&
          v.at("path").s == path)
        return true;
    return false;
  }
  std::string DaemonLog() { return dir.exists("daemon.log") ? dir.read("daemon.log") : ""; }
  size_t LogCount(const std::string& text) {
    const std::string log = DaemonLog();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // "uptodate" with no event started for `quiet` seconds, within `seconds`: held-back items
  // are not tried again and again.
  bool Settles(int quiet = 7, int seconds = 120) {
    size_t last = LogCount("Start process event");
    auto since = std::chrono::steady_clock::now();
    return Eventually(
        [&] {
          const size_t n = LogCount("Start process event");
          const auto now = std::chrono::steady_clock::now();
          if (n != last || SessionStatus() != "uptodate") {
            last = n;
            since = now;
          }
          return now - since > std::chrono::seconds(quiet);
        },
        seconds);
  }
  // Every item of `before` is in `now` as it was (more may have come).
  static bool Keeps(const Tree& before, const Tree& now) {
    for (const auto& kv : before)
      if (!now.count(kv.first) || now.at(kv.first) != kv.second) return false;
    return true;
  }
  // Every local file holds what the NAS's file of the same name holds.
  bool LocalIsPartOfShare() {
    const Tree l = Read(local), s = Read(share);
    for (const auto& kv : l)
      if (!s.count(kv.first) || s.at(kv.first) != kv.second) return false;
    return true;
  }
  static Json::Value Record(const std::string& path, uint64_t sync_id) {
    Json::Value r(Json::objectValue);
    r["path"] = path;
    r["is_dir"] = 0;
    r["is_removed"] = 0;
    r["sync_id"] = static_cast<Json::UInt64>(sync_id);
    r["max_id"] = static_cast<Json::UInt64>(sync_id);
    Json::Value file(Json::objectValue);
    file["hash"] = "00000000000000000000000000000000";
    file["size"] = 3;
    r["file"] = file;
    return r;
  }
};

// The NAS holds two files and two folders whose names differ in case only. The volume can
// hold one of each: the second is held back and named, and nothing of the NAS goes.
TEST_F(SyncNamesE2ETest, CaseTwinsOnTheNasKeepEveryNasItemAndTheTwinIsHeldBack) {
  const Tree nas_before = FirstSyncOfShare({
      {"/A.txt", "upper A"},
      {"/a.txt", "lower a"},
      {"/Dir/in-upper.txt", "in Dir"},
      {"/dir/in-lower.txt", "in dir"},
  });
  ASSERT_FALSE(HasFailure());
  // No retry every few seconds: the twins are held back and stay so.
  EXPECT_TRUE(Settles()) << LogTail();
  const Tree l = Read(local), s = Read(share);
  EXPECT_TRUE(Keeps(nas_before, s)) << "nothing removed or changed on the NAS\n" << Failures();
  EXPECT_EQ(1u, l.count("/A.txt") + l.count("/a.txt")) << Failures();
  EXPECT_EQ(1u, l.count("/Dir") + l.count("/dir")) << Failures();
  EXPECT_TRUE(LocalIsPartOfShare()) << "each local item holds its own NAS item's content\n" << Failures();
  const std::string held_file = l.count("/A.txt") ? "/a.txt" : "/A.txt";
  const std::string held_dir = l.count("/Dir") ? "/dir" : "/Dir";
  EXPECT_TRUE(ErrorNamed(held_file)) << Failures();
  EXPECT_TRUE(ErrorNamed(held_dir)) << Failures();
  // The held-back file's content is on both sides all the same, under its conflict name,
  // once; the only items the NAS gained.
  const std::vector<std::string> copies = Matching(l, ".*_Conflict\\.txt");
  ASSERT_EQ(1u, copies.size()) << Failures();
  EXPECT_EQ(nas_before.at(held_file), l.at(copies[0]));
  EXPECT_EQ(nas_before.size() + 1, s.size()) << Failures();
}

// A file made locally while paused, never uploaded, meets a NAS file of the same name in
// another case: both contents end up on both sides.
TEST_F(SyncNamesE2ETest, NeverUploadedLocalTwinAndTheNasFileBothSurvive) {
  FirstSync();
  ASSERT_EQ(kAck, AskText({{"action", "pause"}, {"session_id", 1}}));
  PutWhole(local, "/Budget.txt", "local budget");
  ASSERT_NE(0u, sim.CreateFile(kView, "/budget.txt", "nas budget")) << sim.error();
  ASSERT_EQ(kAck, AskText({{"action", "resume"}, {"session_id", 1}}));
  const auto both = [](const Tree& t) {
    bool local_one = false, nas_one = false;
    for (const auto& kv : t) {
      local_one = local_one || kv.second == "F:local budget";
      nas_one = nas_one || kv.second == "F:nas budget";
    }
    return local_one && nas_one;
  };
  EXPECT_TRUE(Eventually([&] { return both(Read(local)) && both(Read(share)); }, 90)) << Failures();
  EXPECT_TRUE(Settles()) << LogTail();
  EXPECT_TRUE(both(Read(local)) && both(Read(share))) << Failures();
  EXPECT_TRUE(LocalIsPartOfShare()) << Failures();
}

// NAS items named like the session's working directory, in any case, stay where they are:
// the working directory is never replaced, renamed, written into or uploaded.
TEST_F(SyncNamesE2ETest, NasItemsNamedLikeTheWorkingDirectoryAreLeftAlone) {
  const Tree nas_before = FirstSyncOfShare({
      {"/.KestrovaWorkingDirectory", "a NAS file of that name"},
      {"/.kestrovaworkingdirectory/x", "below a NAS folder of that name"},
      {"/.KESTROVAWORKINGDIRECTORY/#KvelRecycle/y", "into the recycle folder?"},
  });
  ASSERT_FALSE(HasFailure());
  // Something local afterwards still syncs (the working directory is still the engine's).
  Write(local + "/later.txt", "later");
  ASSERT_TRUE(Eventually([&] { return Read(share)["/later.txt"] == "F:later"; })) << Failures();
  Tree nas_after = Read(share);
  nas_after.erase("/later.txt");
  EXPECT_EQ(nas_before, nas_after) << "nothing of the working directory reached the share\n" << Failures();
  EXPECT_TRUE(fs::is_directory(local + "/.KestrovaWorkingDirectory"));
  EXPECT_FALSE(fs::exists(local + "/.KestrovaWorkingDirectory/x"));
  EXPECT_FALSE(fs::exists(local + "/.KestrovaWorkingDirectory/#KvelRecycle/y"));
  EXPECT_FALSE(fs::exists(local + "/.kestrovaworkingdirectory"));
  EXPECT_FALSE(fs::exists(local + "/.KESTROVAWORKINGDIRECTORY"));
  EXPECT_TRUE(Matching(Read(local), ".*Conflict.*").empty()) << Failures();
  EXPECT_NE(std::string::npos, DaemonLog().find("Server event path is not valid, drop it")) << LogTail();
}

// Names that end in a dot or a space would be made, and uploaded, under another name.
TEST_F(SyncNamesE2ETest, NamesEndingInADotOrSpaceAreNeitherMadeNorUploadedUnderAnotherName) {
  const Tree nas_before = FirstSyncOfShare({
      {"/report", "the real report"},
      {"/report.", "the dotted one"},
      {"/notes ", "with a space"},
      {"/dotdir./x", "inside a dotted folder"},
  });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ("F:the real report", Read(local)["/report"]) << Failures();
  EXPECT_EQ(nas_before, Read(share)) << "nothing uploaded under a changed name\n" << Failures();
  const Tree l = Read(local);
  for (const char* p : {"/report.", "/notes ", "/notes", "/dotdir", "/dotdir.", "/dotdir/x"})
    EXPECT_EQ(0u, l.count(p)) << p << "\n" << Failures();
  EXPECT_TRUE(Matching(l, ".*Conflict.*").empty()) << Failures();
  EXPECT_FALSE(Eventually([&] { return Read(share) != nas_before; }, 4)) << Failures();
}

// A tree of 60 levels: the folders a folder path cannot reach are held back and named, the
// rest syncs, and the session reaches "uptodate" instead of retrying for ever.
TEST_F(SyncNamesE2ETest, SixtyLevelsDeepTreeReachesUpToDateWithTheTooDeepPartHeldBack) {
  std::string rel;
  for (int i = 1; i <= 60; ++i) {
    char name[16];
    snprintf(name, sizeof name, "/level-%02d", i);
    rel += name;
    if (i % 10 == 0) Write(share + rel + "/f.txt", "at " + std::to_string(i));
  }
  const Tree nas_before = FirstSyncOfShare();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(nas_before, Read(share)) << Failures();
  const Tree l = Read(local);
  EXPECT_TRUE(LocalIsPartOfShare()) << Failures();
  const std::string ten = "/level-01/level-02/level-03/level-04/level-05/level-06/level-07/level-08/level-09/level-10";
  EXPECT_EQ("F:at 10", l.count(ten + "/f.txt") ? l.at(ten + "/f.txt") : "") << Failures();
  // The deepest folder that was made, and the first one held back, named in the log.
  size_t deepest = 0;
  for (const auto& kv : l) deepest = std::max<size_t>(deepest, std::count(kv.first.begin(), kv.first.end(), '/'));
  EXPECT_LT(deepest, 60u);
  EXPECT_GT(deepest, 10u);
  std::string first_held;
  for (const auto& kv : nas_before)
    if (kv.second == "D" && !l.count(kv.first) && (first_held.empty() || kv.first.size() < first_held.size()))
      first_held = kv.first;
  ASSERT_FALSE(first_held.empty());
  EXPECT_NE(std::string::npos, DaemonLog().find("'" + first_held + "'")) << first_held;
  // Held, not retried: it stays "uptodate".
  EXPECT_TRUE(Settles()) << LogTail();
}

// A reply whose body is longer than its "size" (with the MD4 of all it holds) is not the
// version meant: it is never written, and the retry brings the file as it is.
TEST_F(SyncNamesE2ETest, ReplyLongerThanItsSizeIsNeverWritten) {
  FirstSync();
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_extra_body", 2100}, {"download_extra_body_times", 1}})));
  const std::string content(980, 'r');
  ASSERT_NE(0u, sim.CreateFile(kView, "/short.txt", content)) << sim.error();
  bool long_seen = false;
  EXPECT_TRUE(Eventually([&] {
    const std::string now = ReadFile(local + "/short.txt");
    long_seen = long_seen || now.size() > content.size();
    return now == content;
  })) << Failures();
  EXPECT_FALSE(long_seen);
  EXPECT_EQ(2u, ResumeRequests(sim, "resume_download", "/Sync/short.txt").size())
      << "the first reply refused, the second taken";
  EXPECT_TRUE(SidesEqual()) << Failures();
}

// A record path holding a NUL names no item: it is dropped, and what lies before the NUL
// is never asked for.
TEST_F(SyncNamesE2ETest, RecordPathWithANulIsDroppedNotCut) {
  FirstSync();
  Json::Value records(Json::arrayValue);
  records.append(Record(std::string("/docs/b.txt\0.exe", 16), 900));
  records.append(Record(std::string("/h/x.txt\0.exe", 13), 901));
  ASSERT_TRUE(sim.Script(6, NasSim::Obj({{"records", records}})));  // the next "pull_event"
  ASSERT_NE(0u, sim.CreateFile(kView, "/good.txt", "applied")) << sim.error();
  EXPECT_TRUE(Eventually([&] { return Read(local)["/good.txt"] == "F:applied"; })) << Failures();
  ASSERT_TRUE(UpToDate()) << Failures();
  EXPECT_TRUE(ResumeRequests(sim, "resume_download", "/Sync/h/x.txt").empty());
  EXPECT_TRUE(ResumeRequests(sim, "resume_download", "/Sync/docs/b.txt").size() <= 1u)
      << "b.txt was asked for once, in the first sync";
  EXPECT_FALSE(fs::exists(local + "/h"));
  EXPECT_EQ("F:bravo", Read(local)["/docs/b.txt"]);
  EXPECT_NE(std::string::npos, DaemonLog().find("Server event path is not valid, drop it")) << LogTail();
  EXPECT_TRUE(SidesEqual()) << Failures();
}

}  // namespace
