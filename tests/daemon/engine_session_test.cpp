// The session actions on the linked engine: set-up with its folders and defaults, the folder
// paths refused, pause and resume, reload and removal, and a re-added session whose busy
// worker lets go before its working directory is recreated.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "event-handler.h"
#include "file-op-win.h"
#include "link_fixture.h"
#include "resume-mgr.h"
#include "worker.h"

namespace linktest {
namespace {

namespace fs = std::filesystem;

// A refused action also carries "ack": "ok" and differs only by its "error" member. The tests
// therefore compare the whole text of a reply and not the ack alone.
const char kAck[] = "{\"ack\": \"ok\"}";

class SessionTest : public LinkTest {
 protected:
  // The folders "add_session" expects: the sync folder s<n> and the configuration folder c<n>
  // with its three filter files.
  void Folders(uint64_t sess) {
    const std::string n = std::to_string(sess);
    fs::create_directories(dir.file("s" + n));
    fs::create_directories(dir.file("c" + n + "/conf"));
    for (const char* f : {"blacklist.filter", "whitelist.filter", "force-hash-check-list.filter"})
      dir.write("c" + n + "/conf/" + f, "");
  }
  // Builds the request without sending it, so that a test can add optional keys or damage a
  // required one. The view id is the session id plus 100: session 1 gets view 101.
  static PObject SessReq(uint64_t sess, const std::string& sync, const std::string& config,
                         uint64_t conn = 1) {
    PObject r = Req("add_session");
    r["connection_id"] = static_cast<PObject::integer_type>(conn);
    r["session_id"] = static_cast<PObject::integer_type>(sess);
    r["view_id"] = static_cast<PObject::integer_type>(sess + 100);
    r["config_path"] = ustring(config.c_str());
    r["sync_folder"] = ustring(sync.c_str());
    return r;
  }
  // Doesn't create the folders. Call Folders(sess) first, unless the missing sync folder is the
  // point of the test.
  PObject Add(uint64_t sess, uint64_t conn = 1) {
    const std::string n = std::to_string(sess);
    return Ask(SessReq(sess, dir.win("s" + n), dir.win("c" + n), conn));
  }
  // Returns a copy taken at this moment, so call it again after each action to see changed flags.
  // If the session is unknown the test is marked as failed but goes on with a default entry.
  static Registry::Entry Entry(uint64_t sess) {
    Registry::Entry e;
    EXPECT_EQ(1, Registry::GetInstance().Find(sess, e)) << sess;
    return e;
  }
  // Serves any action that selects by session id, "add_event" included. The caller adds further
  // keys to the result.
  static PObject SessionAction(const char* action, uint64_t sess) {
    PObject r = Req(action);
    r["session_id"] = static_cast<PObject::integer_type>(sess);
    return r;
  }
};

// The folders exist here, so the refusal comes from the missing "link" and not from the sync
// folder check, which answers with the same error text. Neither the registry nor the disk may
// change.
TEST_F(SessionTest, AddBeforeLinkIsRefused) {
  Folders(1);
  EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Failed to create registry entry.\"}", Text(Add(1)));
  EXPECT_EQ(0u, Registry::GetInstance().Size());
  EXPECT_FALSE(dir.exists("s1/.KestrovaWorkingDirectory"));
}

TEST_F(SessionTest, OnlyTheRequiredKeysGiveTheDefaultsAndAFreshWorkingDirectory) {
  ASSERT_EQ(kAck, AskText("link"));
  Folders(1);
  // What an earlier run left in the working directory goes.
  fs::create_directories(dir.file("s1/.KestrovaWorkingDirectory/#KvelRecycle/old"));
  dir.write("s1/.KestrovaWorkingDirectory/partial.tmp", "half");
  ASSERT_EQ(kAck, Text(Add(1)));

  const Registry::Entry e = Entry(1);
  // None of these keys was in the request. A new session starts paused, and node_id falls back to
  // the view id, 1 + 100 = 101.
  EXPECT_TRUE(e.recursive);
  EXPECT_FALSE(e.read_only);
  EXPECT_TRUE(e.pause);
  EXPECT_EQ("/", U(e.remote_path));
  EXPECT_EQ(101u, e.view_id);
  EXPECT_EQ(101u, e.node_id);
  EXPECT_EQ(1u, e.conn_id);
  EXPECT_EQ(PERM_SYNC_ALL, e.perm_mode);
  EXPECT_EQ(dir.win("s1"), U(e.local_path));
  ASSERT_TRUE(e.event_db && e.black_list && e.white_list && e.force_hash_check_list &&
              e.server_black_lists);

  // The iterator descends into subfolders, so a single entry proves three things: partial.tmp is
  // gone, the recycle folder exists, and its former content "old" is gone.
  std::vector<std::string> left;
  for (const auto& it : fs::recursive_directory_iterator(dir.file("s1/.KestrovaWorkingDirectory")))
    left.push_back(it.path().filename().string());
  EXPECT_EQ((std::vector<std::string>{"#KvelRecycle"}), left);
  EXPECT_TRUE(dir.exists("c1/db/event-db.sqlite"));
  EXPECT_TRUE(fs::is_directory(dir.file("c1/db/sign")));
  EXPECT_TRUE(LogHas("session environment of session 1 is done\n"));
  EXPECT_TRUE(LogHas("Folder '" + dir.win("s1") + "' is ready (setting: "));

  const PObject status = Ask(Req("get_status"));
  EXPECT_EQ("pause", U(status["session_list"].asArray().at(0)["status"].asString())) << Text(status);
}

TEST_F(SessionTest, OptionalKeysAndPermissionModes) {
  ASSERT_EQ(kAck, AskText("link"));
  // These values are for a request that has the key. Without perm_mode the mode is PERM_SYNC_ALL,
  // as the test of the defaults shows.
  const struct {
    const char* perm;
    PermissionMode mode;
  } cases[] = {{"domain-only", PERM_SYNC_DOMAIN_ONLY}, {"sync-all", PERM_SYNC_ALL},
               {"exec-bit", PERM_SYNC_EXEC_BIT_ONLY}, {"", PERM_SYNC_EXEC_BIT_ONLY}};
  // Each case gets its own session and folders, so an entry left by an earlier case can't satisfy
  // the checks of a later one.
  uint64_t sess = 1;
  for (const auto& c : cases) {
    Folders(sess);
    const std::string n = std::to_string(sess);
    PObject r = SessReq(sess, dir.win("s" + n), dir.win("c" + n));
    r["perm_mode"] = c.perm;
    r["read_only"] = static_cast<PObject::integer_type>(1);
    r["recursive"] = static_cast<PObject::integer_type>(0);
    r["remote_path"] = "/Team";
    // An explicit node id wins over the fallback to the view id: session 1 would otherwise get
    // 101.
    r["node_id"] = static_cast<PObject::integer_type>(9);
    r["share_name"] = "Team";
    ASSERT_EQ(kAck, Text(Ask(r))) << c.perm;
    const Registry::Entry e = Entry(sess);
    EXPECT_EQ(c.mode, e.perm_mode) << c.perm;
    EXPECT_TRUE(e.read_only);
    EXPECT_FALSE(e.recursive);
    EXPECT_EQ("/Team", U(e.remote_path));
    EXPECT_EQ("Team", U(e.share_name));
    EXPECT_EQ(9u, e.node_id);
    ++sess;
  }
}

// Every later path is built from these two folders, and the working directory below the sync
// folder is deleted: a folder that is relative or climbs out is refused before anything.
TEST_F(SessionTest, FolderPathsThatAreNotPlainAbsolutePathsAreRefused) {
  ASSERT_EQ(kAck, AskText("link"));
  Folders(1);
  fs::create_directories(dir.file("s1/inner"));
  const std::string s1 = dir.win("s1"), c1 = dir.win("c1");
  // The cases cover paths with no drive, a rooted path with no drive, a drive without a root, "."
  // and ".." parts with either separator, and a control character. Several of them, such as
  // s1\inner\.., would resolve to a folder that exists, so it is the spelling that is refused and
  // not a failed lookup.
  const struct {
    std::string sync, config;
  } cases[] = {
      {"s1", c1},
      {"\\s1", c1},
      {"T:s1", c1},
      {s1 + "\\inner\\..", c1},
      {s1 + "\\.\\inner", c1},
      {s1 + "/../s1", c1},
      {s1, "c1"},
      {s1, c1 + "\\..\\c1"},
      {s1 + "\\in\tner", c1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Invalid parameters.\"}",
              Text(Ask(SessReq(1, c.sync, c.config))))
        << c.sync << " " << c.config;
  }
  // Checked once after all cases: one accepted path would have left a registry entry or a working
  // directory behind.
  EXPECT_EQ(0u, Registry::GetInstance().Size());
  EXPECT_FALSE(dir.exists("s1/.KestrovaWorkingDirectory"));

  // A missing required key is refused the same way.
  PObject r = SessReq(1, s1, c1);
  r.asMap().erase(ustring("sync_folder"));
  EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Invalid parameters.\"}", Text(Ask(r)));

  // A trailing separator is dropped: the folder is found and registered without it.
  ASSERT_EQ(kAck, Text(Ask(SessReq(1, s1 + "\\", c1 + "/"))));
  EXPECT_EQ(s1, U(Entry(1).local_path));
  EXPECT_EQ(c1, U(Entry(1).config_path));
  // A drive root keeps its separator. Without it "T:" would mean the current folder of the drive,
  // which is the drive-relative form refused above.
  ustring root("T:\\");
  EXPECT_TRUE(TessaryApp::NormalizeFolderPath(root));
  EXPECT_EQ("T:\\", U(root));
}

TEST_F(SessionTest, AMissingListFailsAfterTheWorkingDirectoryIsRecreated) {
  ASSERT_EQ(kAck, AskText("link"));
  Folders(1);
  // Folders made all three lists, so this is the only one missing and the log line below can only
  // name the white list.
  fs::remove(dir.file("c1/conf/whitelist.filter"));
  EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Failed to create registry entry.\"}", Text(Add(1)));
  EXPECT_EQ(0u, Registry::GetInstance().Size());
  // The working directory is recreated before the lists are loaded and isn't rolled back when
  // loading fails. Only the registry entry is held back.
  EXPECT_TRUE(fs::is_directory(dir.file("s1/.KestrovaWorkingDirectory/#KvelRecycle")));
  EXPECT_TRUE(LogHas("Failed to load white list filter for session 1 '"));
  EXPECT_TRUE(LogHas("session 1 is not added, failed to create registry entry\n"));

  // A sync folder that does not exist fails before anything is made.
  EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Failed to create registry entry.\"}", Text(Add(2)));
  EXPECT_TRUE(LogHas("local watch folder (" + dir.win("s2") + ") is not a directory\n"));
}

TEST_F(SessionTest, PauseAndResumeSelectByTheirIds) {
  ASSERT_EQ(kAck, AskText("link"));
  // Sessions 5 and 7 belong to connection 1, session 9 to connection 2, so selecting by session
  // and selecting by connection give different results.
  for (uint64_t s : {5, 7, 9}) {
    Folders(s);
    ASSERT_EQ(kAck, Text(Add(s, s == 9 ? 2 : 1)));
  }
  // One character for each of sessions 5, 7 and 9, in that order, with P for paused. "P-P" means
  // that only session 7 runs.
  auto paused = [] {
    std::string out;
    for (uint64_t s : {5, 7, 9}) out += Entry(s).pause ? "P" : "-";
    return out;
  };
  EXPECT_EQ("PPP", paused());
  EXPECT_EQ(kAck, Text(Ask(SessionAction("resume", 7))));
  EXPECT_EQ("P-P", paused());
  PObject r = Req("resume");
  // Connection 2 has only session 9, so "P-P" becomes "P--".
  r["connection_id"] = static_cast<PObject::integer_type>(2);
  EXPECT_EQ(kAck, Text(Ask(r)));
  EXPECT_EQ("P--", paused());
  EXPECT_EQ(kAck, AskText("pause"));  // no ids: selects nothing
  EXPECT_EQ("P--", paused());
  r = Req("pause");
  // Zero in either id selects every session, whereas leaving both ids out selects none.
  r["connection_id"] = static_cast<PObject::integer_type>(0);
  EXPECT_EQ(kAck, Text(Ask(r)));
  EXPECT_EQ("PPP", paused());
  r = Req("resume");
  r["session_id"] = static_cast<PObject::integer_type>(0);
  EXPECT_EQ(kAck, Text(Ask(r)));
  EXPECT_EQ("---", paused());
}

TEST_F(SessionTest, ReloadChangesTheFlagsAndNamesTheListThatFailed) {
  ASSERT_EQ(kAck, AskText("link"));
  Folders(1);
  ASSERT_EQ(kAck, Text(Add(1)));
  // A request without a session id and one with an unknown id get different errors.
  EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Invalid parameter\"}", AskText("reload_session"));
  EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Invalid session.\"}",
            Text(Ask(SessionAction("reload_session", 2))));

  PObject r = SessionAction("reload_session", 1);
  r["read_only"] = static_cast<PObject::integer_type>(1);
  EXPECT_EQ(kAck, Text(Ask(r)));
  EXPECT_TRUE(Entry(1).read_only);
  EXPECT_TRUE(LogHas("chaning permission sync of session 1 to read only\n"));
  r["read_only"] = static_cast<PObject::integer_type>(0);
  EXPECT_EQ(kAck, Text(Ask(r)));
  EXPECT_FALSE(Entry(1).read_only);
  EXPECT_TRUE(LogHas("chaning permission sync of session 1 to read write\n"));
  // The pause set elsewhere is not undone by the reload's copy.
  EXPECT_TRUE(Entry(1).pause);

  r = SessionAction("reload_session", 1);
  r["do_reload_filter"] = static_cast<PObject::integer_type>(1);
  EXPECT_EQ(kAck, Text(Ask(r)));
  EXPECT_TRUE(LogHas("Reload session (1)\n"));
  fs::remove(dir.file("c1/conf/blacklist.filter"));
  EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Failed to load black list.\"}", Text(Ask(r)));
  // The one line comes from the successful reload above. The failed reload must not log it a
  // second time.
  EXPECT_EQ(1u, LogCount("Reload session (1)\n"));
  // The black list is put back so that the reload gets past it and fails on the next list removed.
  dir.write("c1/conf/blacklist.filter", "");
  fs::remove(dir.file("c1/conf/force-hash-check-list.filter"));
  EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Failed to load force hash check list.\"}", Text(Ask(r)));
  // With the flag off the files are not read at all.
  r["do_reload_filter"] = static_cast<PObject::integer_type>(0);
  // The force hash check list is still missing here, so the plain ack shows that the flag alone
  // decides whether the files are read.
  EXPECT_EQ(kAck, Text(Ask(r)));

  r = SessionAction("reload_session", 1);
  r["recursive"] = static_cast<PObject::integer_type>(1);
  EXPECT_EQ(kAck, Text(Ask(r)));
  EXPECT_TRUE(Entry(1).recursive);
}

// Only what the event database holds as synced and unchanged goes; a file never uploaded or
// changed since exists nowhere else and stays.
TEST_F(SessionTest, NonRecursiveKeepsWhatIsNotSyncedBelowTheTopLevel) {
  ASSERT_EQ(kAck, AskText("link"));
  Folders(1);
  ASSERT_EQ(kAck, Text(Add(1)));
  fs::create_directories(dir.file("s1/a/deep"));
  fs::create_directories(dir.file("s1/b"));
  dir.write("s1/top.txt", "top");
  dir.write("s1/a/synced.txt", "synced");
  dir.write("s1/a/deep/synced2.txt", "synced too");
  dir.write("s1/a/changed.txt", "changed locally");
  dir.write("s1/a/new.txt", "never uploaded");
  dir.write("s1/b/synced.txt", "synced");
  const Registry::Entry e = Entry(1);
  // Records a file in the event database as synced, with the size and time it has on disk. A
  // size_delta other than 0 makes the record disagree with the file, which then counts as changed.
  // The assertions leave only this lambda, so a failing row marks the test as failed without
  // ending it.
  auto row = [&](const std::string& path, const std::string& host, uint64_t size_delta) {
    FILE_INFO info;
    ASSERT_EQ(0, FSStat(ustring((dir.win("s1") + host).c_str()), info, false)) << path;
    DBFileInfo rec;
    rec.isExist = 1;
    rec.path = ustring(path.c_str());
    rec.fileType = 0;
    rec.fileSize = info.size + size_delta;
    rec.localFileModTime = info.mtime;
    rec.fileModTime = info.mtime;
    ASSERT_EQ(0, e.event_db->setEventInfo(rec)) << path;
  };
  row("/a/synced.txt", "\\a\\synced.txt", 0);
  row("/a/deep/synced2.txt", "\\a\\deep\\synced2.txt", 0);
  // The file has 15 bytes and its row says 18, so it counts as changed since the last sync.
  // new.txt gets no row at all, which makes it a file that was never uploaded.
  row("/a/changed.txt", "\\a\\changed.txt", 3);
  row("/b/synced.txt", "\\b\\synced.txt", 0);
  // This row matches its file just as the removed ones do, so only its place at the top level
  // keeps top.txt.
  row("/top.txt", "\\top.txt", 0);

  PObject r = SessionAction("reload_session", 1);
  r["recursive"] = static_cast<PObject::integer_type>(0);
  EXPECT_EQ(kAck, Text(Ask(r)));
  EXPECT_FALSE(Entry(1).recursive);
  EXPECT_TRUE(LogHas("switch to non-recursive\n"));

  EXPECT_TRUE(dir.exists("s1/top.txt"));
  EXPECT_FALSE(dir.exists("s1/a/synced.txt"));
  // A folder goes once nothing is left in it: a/deep and b held synced files only, while a stays
  // for changed.txt and new.txt.
  EXPECT_FALSE(dir.exists("s1/a/deep"));
  EXPECT_EQ("changed locally", dir.read("s1/a/changed.txt"));
  EXPECT_EQ("never uploaded", dir.read("s1/a/new.txt"));
  EXPECT_FALSE(dir.exists("s1/b"));
  EXPECT_TRUE(fs::is_directory(dir.file("s1/.KestrovaWorkingDirectory/#KvelRecycle")));
  // The rows below the top level are gone, the top level's stay.
  DBFileInfo rec;
  // getEventInfo gives 0 when there is no row and 1 when it finds one. The row of changed.txt goes
  // although the file itself stays on disk.
  EXPECT_EQ(0, e.event_db->getEventInfo(ustring("/a/changed.txt"), rec));
  EXPECT_EQ(1, e.event_db->getEventInfo(ustring("/top.txt"), rec));
}

TEST_F(SessionTest, RemovalOfOneAndOfEverySession) {
  ASSERT_EQ(kAck, AskText("link"));
  for (uint64_t s : {1, 2, 3}) {
    Folders(s);
    ASSERT_EQ(kAck, Text(Add(s)));
  }
  // An unknown id is an error and removes nothing, as the unchanged size of 3 shows.
  EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Invalid session.\"}",
            Text(Ask(SessionAction("remove_session", 4))));
  EXPECT_EQ(3u, Registry::GetInstance().Size());
  EXPECT_EQ(kAck, Text(Ask(SessionAction("remove_session", 2))));
  EXPECT_EQ(2u, Registry::GetInstance().Size());
  EXPECT_TRUE(LogHas("session '2' is removed.\n"));
  // Nothing on disk goes with it.
  EXPECT_TRUE(fs::is_directory(dir.file("s2/.KestrovaWorkingDirectory")));
  EXPECT_TRUE(dir.exists("c2/db/event-db.sqlite"));
  // Without a session id every remaining session is removed, unlike "reload_session", which
  // refuses such a request.
  EXPECT_EQ(kAck, AskText("remove_session"));
  EXPECT_EQ(0u, Registry::GetInstance().Size());
  EXPECT_EQ("{\"ack\": \"ok\", \"error\": \"Invalid session.\"}",
            Text(Ask(SessionAction("reload_session", 1))));
}

// Holds an event of the session until its worker is interrupted, noting whether the working
// directory's file was still there at that moment.
struct Holding {
  // Set by the test before any worker can run a handler, since the handlers read this string
  // without a lock.
  std::string marker;
  // Handlers inside their wait at this moment, while let_go counts the waits that have ended. Both
  // are atomic because workers write them and the test thread reads them.
  std::atomic<int> holding{0};
  std::atomic<int> let_go{0};
  std::atomic<bool> marker_was_there{false};
  // The way out when no interrupt comes. It stays set, so events taken later are not held either.
  std::atomic<bool> release{false};
};

class HoldingHandler : public EventHandler {
 public:
  explicit HoldingHandler(std::shared_ptr<Holding> h) : h_(std::move(h)) {}
  bool FilterEvent() override { return true; }
  // Waits for the worker's abort flag or for release, whichever comes first. The marker is looked
  // up before the counters change, so a test that sees let_go at 1 also sees the result of that
  // lookup.
  int Handle() override {
    // Both are set before holding is raised. Once the test sees the count, the worker is already
    // an abortable download.
    SetAbortable(true);
    SetWorkingType(W_TYPE_DOWNLOAD);
    ++h_->holding;
    SpinUntil([&] { return __atomic_load_n(GetAbortFlag(), __ATOMIC_ACQUIRE) != 0 || h_->release; });
    h_->marker_was_there = fs::exists(h_->marker);
    --h_->holding;
    ++h_->let_go;
    return -1;
  }

 private:
  // Shared with the test: a worker may take one more event after the test's body is over.
  std::shared_ptr<Holding> h_;
};

TEST_F(SessionTest, ReAddingLetsTheSessionsWorkersGoFirst) {
  auto held = std::make_shared<Holding>();
  Holding& h = *held;
  h.marker = dir.file("s1/.KestrovaWorkingDirectory/partial.download");
  // Installed before "link" so that the workers dispatch to these handlers. The lambda holds its
  // own reference to the shared state, and all three handlers use the same one.
  app.SetWorkerBuilder([held](EventDispatcher& d) {
    d.Add(Event::EV_MODIFY, new HoldingHandler(held));
    d.Add(Event::EV_CREATE, new HoldingHandler(held));
    d.Add(Event::EV_REMOVE, new HoldingHandler(held));
  });
  ASSERT_EQ(kAck, AskText("link"));
  ConnectionInfo conn;
  conn.conn_id = 1;
  // The sessions name connection 1, so it is registered directly with the manager. No server is
  // needed because the handlers never use the network.
  ASSERT_EQ(0, ConnectionManager::getInstance().add(conn, nullptr, nullptr));
  Folders(1);
  Folders(2);
  ASSERT_EQ(kAck, Text(Add(1)));
  ASSERT_EQ(kAck, Text(Add(2)));
  // New sessions start paused. Only session 1 is resumed, so session 2 can't occupy a worker.
  ASSERT_EQ(kAck, Text(Ask(SessionAction("resume", 1))));

  // Cached transfers of both sessions; only the re-added one's go.
  ResumeTransMgr& resume = ResumeTransMgr::GetInstance();
  // The manager is a singleton, so the cache is emptied here and again at the end to keep tokens
  // from passing between tests.
  resume.Clear();
  // A token begins with the session id and a bar. "12|Upload|/x" also begins with the digit 1 and
  // must survive, so the match has to include the bar.
  for (const char* token : {"1|Download|/big.bin", "2|Download|/big.bin", "12|Upload|/x"}) {
    ResumeTransMgr::CachedJob job;
    ResumeTransMgr::InitialCachedJob(ustring(token), ustring(), ustring(), PObject(), PObject(), job);
    ASSERT_EQ(0, resume.Push(job)) << token;
  }

  PObject ev = SessionAction("add_event", 1);
  ev["type"] = "upload";
  ev["path"] = "/big.bin";
  ASSERT_EQ(kAck, Text(Ask(ev)));
  // Re-adding too early would find no busy worker and prove nothing, so the test waits until the
  // event is held.
  ASSERT_TRUE(SpinUntil([&] { return h.holding.load() == 1; }));
  dir.write("s1/.KestrovaWorkingDirectory/partial.download", "half");

  // release is still false during this call, so the re-add itself has to interrupt the worker. It
  // is set before the reply is checked, so a failed re-add doesn't leave the handler waiting.
  const std::string readd = Text(Add(1));
  h.release = true;
  ASSERT_EQ(kAck, readd) << Log().substr(Log().size() > 3000 ? Log().size() - 3000 : 0);
  // Together these checks fix the order: the worker let go while its partial file still existed,
  // and only then was the directory recreated.
  EXPECT_EQ(1, h.let_go.load());
  EXPECT_TRUE(h.marker_was_there.load());
  EXPECT_FALSE(dir.exists("s1/.KestrovaWorkingDirectory/partial.download"));
  EXPECT_FALSE(resume.HasToken(ustring("1|Download|/big.bin")));
  EXPECT_TRUE(resume.HasToken(ustring("2|Download|/big.bin")));
  EXPECT_TRUE(resume.HasToken(ustring("12|Upload|/x")));
  // The workers run again: nothing is left paused.
  for (size_t i = TessaryApp::TASK_FIRST_WORKER; i < app.GetTaskCount(); ++i)
    EXPECT_NE(Task::PAUSE, app.GetTask(i)->GetState()) << i;
  resume.Clear();
  ASSERT_TRUE(SpinUntil([&] { return h.holding.load() == 0; }));
}

}  // namespace
}  // namespace linktest
