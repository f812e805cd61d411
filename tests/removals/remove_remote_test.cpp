// A removal in the sync folder carried over to the NAS simulator: what is sent, what the
// NAS's answers make of the rows, and when nothing may be sent at all.
#include "error-callbacks.h"
#include "nas_sim.h"
#include "proto-common.h"
#include "remove-remote-handler.h"
#include "removal_fixture.h"
#include "sync-root.h"

namespace removaltest {
namespace {

class RemoveRemoteTest : public RemovalTest {
 public:
  void SetUp() override {
    RemovalTest::SetUp();
    StartNas("[File]\nblack_ext = \"tmp\"\nmax_size = 100\n");
  }
  // A file on the NAS and in the sync folder, synchronised at the NAS's sync id; then gone
  // from the sync folder. Returns its sync id.
  uint64_t SyncedThenDeleted(const std::string& path, const std::string& content = "abc") {
    const uint64_t id = sim.CreateFile(7, path, content);
    EXPECT_NE(0u, id) << sim.error();
    MakeFile(path, content);
    Synced(path, id);
    std::filesystem::remove(Local(path));
    return id;
  }
  uint64_t SyncedFolder(const std::string& path) {
    const uint64_t id = sim.CreateFolder(7, path);
    EXPECT_NE(0u, id) << sim.error();
    MakeFolder(path);
    Synced(path, id);
    return id;
  }
  bool OnNas(const std::string& path) { return sim.View(7)["items"].isMember(path); }
  Json::Value Removes() { return sim.Requests(SCMD_EVT_REMOVE); }
  void SetCode(const std::string& path, int code) {
    Json::Value codes(Json::objectValue);
    if (code != 0) codes[path] = code;
    ASSERT_TRUE(sim.Set(NasSim::Obj({{"remove_codes", codes}})));
  }

  RemoveRemoteHandler handler;
};

TEST_F(RemoveRemoteTest, RemovalReachesTheNasAndDropsTheRows) {
  const uint64_t id = SyncedThenDeleted("/a.txt");
  ASSERT_EQ(0, Run(handler, Removal("/a.txt", false, false)));
  EXPECT_EQ(UI_NOTIFY_CLIENT_REMOVE, Notice());
  EXPECT_FALSE(OnNas("/a.txt"));
  EXPECT_FALSE(HasRow("/a.txt"));
  const Json::Value reqs = Removes();
  ASSERT_EQ(1u, reqs.size());
  const Json::Value& r = reqs[0]["object"];
  EXPECT_EQ("remove", r["action"].asString());
  EXPECT_EQ(kSessionToken, r["session"].asString());
  EXPECT_EQ(7u, r["view_id"].asUInt64());
  EXPECT_EQ(3u, r["node_id"].asUInt64());
  EXPECT_EQ(id, r["sync_id"].asUInt64());
  EXPECT_EQ(id, r["max_id"].asUInt64());
  EXPECT_EQ("/Sync/a.txt", r["path"].asString());
  // The session token never reaches the log.
  EXPECT_FALSE(LogHas(kSessionToken));
}

// The request's path is the NAS's folder of the session followed by the event path, or the
// event path alone for a session on "/".
TEST_F(RemoveRemoteTest, RequestPathFollowsTheSessionsFolder) {
  struct Case {
    uint64_t view;
    const char* remote;
    const char* sent;
  } cases[] = {{9, "/", "/a.txt"}, {10, "/docs", "/docs/a.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    ASSERT_NE("", sim.AddView(c.view, 3, c.remote)) << sim.error();
    Register(c.view, c.remote, "", sim.port());
    const uint64_t id = sim.CreateFile(c.view, "/a.txt", "abc");
    Row("/a.txt", id, id, false);
    ASSERT_TRUE(sim.Requests(-1, true).isArray());
    ASSERT_EQ(0, Run(handler, Removal("/a.txt", false, false)));
    const Json::Value reqs = Removes();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ(c.sent, reqs[0]["object"]["path"].asString());
    EXPECT_TRUE(sim.View(c.view)["items"].isObject());
    EXPECT_EQ(0u, sim.View(c.view)["items"].size());
  }
}

TEST_F(RemoveRemoteTest, NothingIsSentWithoutCause) {
  // A read-only session keeps the row.
  SyncedThenDeleted("/ro.txt");
  EXPECT_EQ(0, Run(handler, Removal("/ro.txt", false, false), [](EventContext& c) { c.GetEntry().read_only = true; }));
  EXPECT_TRUE(HasRow("/ro.txt"));
  EXPECT_TRUE(LogHas("is read-only, ignore event."));

  // A path the database does not know: its held-back local rows go.
  FilteredEvent held;
  held.is_server = false;
  held.filter_type = FilteredEvent::FILTERED_ACL;
  held.path = W("/x/y.txt");
  held.name = W("y.txt");
  ASSERT_EQ(0, Db().setLocalFilteredEvent(held));
  EXPECT_EQ(0, Run(handler, Removal("/x", false, true)));
  std::vector<FilteredEvent> left;
  ASSERT_EQ(0, Db().getLocalFilteredEvent(FilteredEvent::FILTERED_ALL, W("/x"), FileEventDB::FILTER_FLAG_INCLUDE_CHILD,
                                          left));
  EXPECT_TRUE(left.empty());

  // A file that is there again.
  MakeFile("/back.txt", "abc");
  Synced("/back.txt", 4);
  EXPECT_EQ(0, Run(handler, Removal("/back.txt", false, false)));
  EXPECT_EQ(ACTION_DEFAULT, Action());
  EXPECT_TRUE(HasRow("/back.txt"));

  // A file above the session's size limit is held back, not removed.
  const uint64_t big = sim.CreateFile(7, "/big.bin", std::string(200, 'b'));
  Row("/big.bin", big, big, false, 200);
  EXPECT_EQ(0, Run(handler, Removal("/big.bin", false, false)));
  EXPECT_EQ(UI_NOTIFY_FILTERED, Notice());
  left.clear();
  ASSERT_EQ(0, Db().getLocalFilteredEvent(FilteredEvent::FILTERED_SELECTIVE_SYNC, W("/big.bin"), 0, left));
  ASSERT_EQ(1u, left.size());
  EXPECT_FALSE(left[0].is_exist);
  EXPECT_TRUE(OnNas("/big.bin"));

  EXPECT_EQ(0u, Removes().size());
}

// A session filter keeps the removal for when its rules change; a system code, even one the
// NAS removal would keep, drops it. Nothing reaches the NAS either way.
TEST_F(RemoveRemoteTest, FilteredRemovalIsStoredOrDroppedByItsCode) {
  MakeFolder("/sys");
  ASSERT_TRUE(SetFileAttributesW(LocalWin("/sys").c_str(), FILE_ATTRIBUTE_SYSTEM));
  struct Case {
    const char* path;
    bool stored;
  } cases[] = {{"/c.tmp", true}, {"/sys/a.txt", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Row(c.path, 5, 5, false);
    EXPECT_EQ(0, Run(handler, Removal(c.path, false, false)));
    EXPECT_EQ(UI_NOTIFY_FILTERED, Notice());
    std::vector<FilteredEvent> held;
    ASSERT_EQ(0, Db().getLocalFilteredEvent(FilteredEvent::FILTERED_ALL, W(c.path), 0, held));
    EXPECT_EQ(c.stored ? 1u : 0u, held.size());
    EXPECT_TRUE(HasRow(c.path));
  }
  EXPECT_EQ(0u, Removes().size());
}

TEST_F(RemoveRemoteTest, FolderThatIsThereAgainIsExpandedOnceDone) {
  SyncedFolder("/d");
  ASSERT_EQ(0, Run(handler, Removal("/d", false, true, 0, 0)));
  EXPECT_EQ(ACTION_DONE, Action());
  auto* callback = dynamic_cast<CreateEventCallback*>(Callback());
  ASSERT_NE(nullptr, callback);
  EXPECT_EQ(CreateEventCallback::EV_EXPAND_LOCAL_DELETE, callback->GetType());
  callback->Exec(context);
  const std::vector<Event> queued = Drain();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ("/d", U(queued[0].m_path));
  EXPECT_TRUE(queued[0].isLocalSubDirRescan() || queued[0].isLocalSubDirRescanWithStat());
  EXPECT_EQ(0u, Removes().size());
}

// The NAS's refusals: what the removal ends with and what becomes of the rows.
TEST_F(RemoveRemoteTest, RefusalCodes) {
  struct Case {
    const char* name;
    int code;       // set for the path; 0: the NAS's own answer
    bool is_dir;
    bool stale;     // the row's ids are older than the NAS's
    bool on_nas;    // the NAS has the item at all
    int result;
    ErrorAction action;
    bool rows_left;
    bool acl_held;  // stored as an access-right filtered local event
  } cases[] = {
      {"no permission 36869", 36869, false, false, true, ERR_INT, ACTION_DONE, true, true},
      {"no access 40963", 40963, false, false, true, ERR_INT, ACTION_DONE, true, true},
      {"no permission 40964", 40964, false, false, true, ERR_INT, ACTION_DONE, true, true},
      {"no permission on a folder", 40964, true, false, true, ERR_INT, ACTION_DONE, true, true},
      {"no such item", 0, false, false, false, 0, ACTION_DEFAULT, false, false},
      {"file changed on the NAS", 0, false, true, true, 0, ACTION_DEFAULT, false, false},
      {"folder changed on the NAS", 0, true, true, true, ERR_INT, ACTION_DONE, true, false},
      {"remove class", 0xA005, false, false, true, ERR_INT, ACTION_DEFAULT, true, false},
      {"access denied", 0x3002, false, false, true, ERR_PERMISS, ACTION_DEFAULT, true, false},
      // Codes without a client code of their own still refuse: counted as server errors.
      {"system class 0x4003", 0x4003, false, false, true, ERR_SERVER, ACTION_DEFAULT, true, false},
      {"internal class 0x7001", 0x7001, false, false, true, ERR_SERVER, ACTION_DEFAULT, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/item" + std::to_string(++n) + (c.is_dir ? "" : ".txt");
    const std::string remote_path = "/Sync" + path;
    uint64_t id = 0;
    if (c.is_dir) {
      id = c.on_nas ? sim.CreateFolder(7, path) : 90;
      ASSERT_NE(0u, sim.CreateFile(7, path + "/in.txt", "in"));
      Row(path, id, id, true);
      Row(path + "/in.txt", id, id, false);
    } else {
      id = c.on_nas ? sim.CreateFile(7, path, "abc") : 90;
      Row(path, id, id, false);
    }
    if (c.stale) {
      ASSERT_NE(0u, c.is_dir ? sim.Touch(7, path + "/in.txt") : sim.ModifyFile(7, path, "newer"));
    }
    SetCode(remote_path, c.code);
    EXPECT_EQ(c.result, Run(handler, Removal(path, false, c.is_dir)));
    EXPECT_EQ(c.action, Action());
    EXPECT_EQ(c.rows_left, HasRow(path));
    if (c.is_dir) {
      EXPECT_EQ(c.rows_left, HasRow(path + "/in.txt"));
    }
    std::vector<FilteredEvent> held;
    ASSERT_EQ(0, Db().getLocalFilteredEvent(FilteredEvent::FILTERED_ACL, W(path), FileEventDB::FILTER_FLAG_INCLUDE_CHILD,
                                            held));
    EXPECT_EQ(c.acl_held, !held.empty());
    if (c.acl_held && c.is_dir) {
      // The folder's rows below it are held back as removed too.
      std::vector<std::string> paths;
      for (const FilteredEvent& f : held) paths.push_back(U(f.path));
      EXPECT_NE(paths.end(), std::find(paths.begin(), paths.end(), path + "/in.txt"));
    }
    if (c.on_nas && c.result != 0) {
      EXPECT_TRUE(OnNas(path));
    }
  }
  SetCode("", 0);
}

TEST_F(RemoveRemoteTest, ChangedFolderOnTheNasIsRescanned) {
  const uint64_t id = SyncedFolder("/d");
  ASSERT_NE(0u, sim.CreateFile(7, "/d/new.txt", "new"));
  std::filesystem::remove_all(Local("/d"));
  ASSERT_EQ(ERR_INT, Run(handler, Removal("/d", false, true)));
  EXPECT_EQ(ACTION_DONE, Action());
  EXPECT_EQ(nullptr, Callback());
  const std::vector<Event> queued = Drain();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ("/d", U(queued[0].m_path));
  EXPECT_TRUE(queued[0].isRescan());
  EXPECT_TRUE(HasRow("/d"));
  EXPECT_TRUE(OnNas("/d/new.txt"));
  (void)id;
}

// A removal goes to the NAS only for an item that is really gone: absent from a folder that
// can be listed (a folder absent too is judged the same way, up to the sync folder).
TEST_F(RemoveRemoteTest, OnlyAnItemThatIsReallyGoneIsRemovedOnTheNas) {
  struct Case {
    const char* name;
    std::function<void(RemoveRemoteTest&)> before;
    std::function<void(RemoveRemoteTest&)> after;
    const char* path;
    bool sent;
  } cases[] = {
      {"parent lists without it", nullptr, nullptr, "/d/a.txt", true},
      {"parent gone too",
       [](RemoveRemoteTest& t) { std::filesystem::remove_all(t.Local("/d")); }, nullptr, "/d/a.txt", true},
      {"another letter case",
       [](RemoveRemoteTest& t) { t.MakeFile("/d/A.txt", "abc"); }, nullptr, "/d/a.txt", true},
      {"parent cannot be listed",
       [](RemoveRemoteTest& t) { w32::SetPathFailure(t.LocalWin("/d").c_str(), ERROR_ACCESS_DENIED); },
       [](RemoveRemoteTest& t) { w32::SetPathFailure(t.LocalWin("/d").c_str(), 0); }, "/d/a.txt", false},
      {"item there but its lookup fails",
       [](RemoveRemoteTest& t) {
         t.MakeFile("/d/a.txt", "abc");
         w32::SetPathFailure(t.LocalWin("/d/a.txt").c_str(), ERROR_ACCESS_DENIED);
       },
       [](RemoveRemoteTest& t) { w32::SetPathFailure(t.LocalWin("/d/a.txt").c_str(), 0); }, "/d/a.txt", false},
      {"drive detached", [](RemoveRemoteTest&) { w32::DetachDrive('T'); },
       [](RemoveRemoteTest&) { w32::AttachDrives(1u << ('T' - 'A')); }, "/d/a.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Local("/d"));
    ASSERT_EQ(0, Db().clear());
    sim.Remove(7, "/d");
    SyncedFolder("/d");
    SyncedThenDeleted(c.path);
    ASSERT_TRUE(sim.Requests(-1, true).isArray());
    if (c.before) c.before(*this);
    const int result = Run(handler, Removal(c.path, false, false));
    if (c.after) c.after(*this);
    EXPECT_EQ(c.sent ? 0 : ERR_SYS, result);
    EXPECT_EQ(c.sent ? 1u : 0u, Removes().size());
    EXPECT_EQ(!c.sent, OnNas(c.path));
    EXPECT_EQ(!c.sent, HasRow(c.path));
  }
}

// The sync folder kept as a backup and a new empty one made at its path: the item is missing
// from the new folder only, so nothing is sent and the session is held; in the folder that
// was watched, back at its path, the same removal goes through.
TEST_F(RemoveRemoteTest, ARemovalIsConfirmedAgainstTheWatchedFolderNotItsPath) {
  FolderId watched;
  ASSERT_EQ(SyncRoots::kThere, SyncRoots::ReadId(W(dir.win("s1")), watched));
  SyncRoots::Get().Arm(1, watched);
  SyncedThenDeleted("/a.txt");
  MakeFile("/kept.txt", "abc");
  Synced("/kept.txt", 9);
  std::filesystem::rename(Local(""), dir.file("s1.backup"));
  std::filesystem::create_directories(Local(""));
  for (const char* path : {"/a.txt", "/kept.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ERR_SYNCFOLDER_MISS, Run(handler, Removal(path, false, false)));
    EXPECT_TRUE(HasRow(path));
  }
  EXPECT_EQ(0u, Removes().size());
  EXPECT_TRUE(OnNas("/a.txt"));
  EXPECT_EQ(SyncRoots::kGone, SyncRoots::Get().State(1));

  std::filesystem::remove_all(Local(""));
  std::filesystem::rename(dir.file("s1.backup"), Local(""));
  EXPECT_EQ(0, Run(handler, Removal("/a.txt", false, false)));
  EXPECT_FALSE(OnNas("/a.txt"));
  EXPECT_EQ(1u, Removes().size());
}

}  // namespace
}  // namespace removaltest
