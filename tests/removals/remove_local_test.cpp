// A removal on the NAS carried over to the sync folder: what happens to the local item, its
// rows and the recycle folder, by the item's state, its record and the removal's max id.
#include "error-callbacks.h"
#include "remove-local-handler.h"
#include "removal_fixture.h"

namespace removaltest {
namespace {

class RemoveLocalTest : public RemovalTest {
 protected:
  void SetUp() override {
    RemovalTest::SetUp();
    Register(7, "/Sync", "[File]\nblack_ext = \"tmp\"\n");
  }
  // The conflict copies of `name` in a folder of the sync folder.
  std::vector<std::string> ConflictCopies(const std::string& folder, const std::string& stem) {
    std::vector<std::string> out;
    for (const std::string& n : Names(folder))
      if (n.rfind(stem + "_" + kComputer + "_", 0) == 0 && n.find("Conflict") != std::string::npos) out.push_back(n);
    return out;
  }
  RemoveLocalHandler handler;
};

TEST_F(RemoveLocalTest, ItemStatesAndRecords) {
  struct Case {
    const char* name;
    std::function<void(RemoveLocalTest&)> setup;
    Event event;
    int result;
    bool kept_in_place;        // /a.txt or /d still at its path
    int conflict_copies;       // copies of it under a conflict name
    size_t recycled;           // items in the recycle folder
    bool rows_left;            // its row still in the database
    ErrorAction action;
  };
  const Case cases[] = {
      {"already gone", [](RemoveLocalTest& t) { t.Row("/a.txt", 5, 5, false); },
       Removal("/a.txt", true, false, 6, 6), 0, false, 0, 0, false, ACTION_DEFAULT},
      {"no record", [](RemoveLocalTest& t) { t.MakeFile("/a.txt", "mine"); },
       Removal("/a.txt", true, false, 6, 6), 0, false, 1, 0, false, ACTION_DEFAULT},
      {"changed since synchronised",
       [](RemoveLocalTest& t) {
         t.MakeFile("/a.txt", "abc");
         t.Synced("/a.txt", 5);
         t.MakeFile("/a.txt", "changed");
       },
       Removal("/a.txt", true, false, 6, 6), 0, false, 1, 0, true, ACTION_DEFAULT},
      {"file removal older than the record",
       [](RemoveLocalTest& t) {
         t.MakeFile("/a.txt", "abc");
         t.Synced("/a.txt", 10);
       },
       Removal("/a.txt", true, false, 5, 5), 0, true, 0, 0, true, ACTION_DEFAULT},
      {"folder removal older than the record",
       [](RemoveLocalTest& t) {
         t.MakeFolder("/d");
         t.Synced("/d", 10);
       },
       Removal("/d", true, true, 5, 5), 0, true, 0, 0, true, ACTION_DONE},
      {"equal max ids",
       [](RemoveLocalTest& t) {
         t.MakeFile("/a.txt", "abc");
         t.Synced("/a.txt", 5);
       },
       Removal("/a.txt", true, false, 5, 5), 0, false, 0, 1, false, ACTION_DEFAULT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& n : Names("/")) {
      if (n != ".KestrovaWorkingDirectory") std::filesystem::remove_all(Local("/" + n));
    }
    std::filesystem::remove_all(Local("/.KestrovaWorkingDirectory/#KvelRecycle"));
    MakeFolder("/.KestrovaWorkingDirectory/#KvelRecycle");
    ASSERT_EQ(0, Db().clear());
    Sql("DELETE FROM recycle_bin_table;");
    c.setup(*this);
    const std::string path = U(c.event.m_path);
    std::string stem = path.substr(1);
    stem = stem.substr(0, stem.find('.'));
    EXPECT_EQ(c.result, Run(handler, c.event));
    EXPECT_EQ(c.kept_in_place, Exists(path));
    EXPECT_EQ(c.conflict_copies, static_cast<int>(ConflictCopies("/", stem).size()));
    EXPECT_EQ(c.recycled, Recycled().size());
    EXPECT_EQ(c.rows_left, HasRow(path));
    EXPECT_EQ(c.action, Action());
  }
}

TEST_F(RemoveLocalTest, OlderFolderRemovalQueuesItsExpansionOnceDone) {
  MakeFolder("/d");
  Synced("/d", 10);
  ASSERT_EQ(0, Run(handler, Removal("/d", true, true, 5, 6)));
  EXPECT_EQ(ACTION_DONE, Action());
  auto* callback = dynamic_cast<CreateEventCallback*>(Callback());
  ASSERT_NE(nullptr, callback);
  EXPECT_EQ(CreateEventCallback::EV_EXPAND_SERVER_DELETE, callback->GetType());
  EXPECT_EQ("/d", U(callback->GetPath()));
  EXPECT_EQ(5u, callback->GetSyncId());
  EXPECT_EQ(6u, callback->GetMaxId());
  EXPECT_TRUE(Drain().empty());
  callback->Exec(context);
  const std::vector<Event> queued = Drain();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ("/d", U(queued[0].m_path));
  EXPECT_TRUE(queued[0].isServerSubDirRescan() || queued[0].isServerSubDirRescanWithStat());
  EXPECT_TRUE(Exists("/d"));
}

TEST_F(RemoveLocalTest, RemovedFileGoesToTheRecycleFolderWithItsRecord) {
  MakeFile("/docs/a.txt", "abc");
  Synced("/docs", 4);
  Synced("/docs/a.txt", 5);
  now = kNow + 42;
  ASSERT_EQ(0, Run(handler, Removal("/docs/a.txt", true, false, 5, 5)));
  EXPECT_EQ(UI_NOTIFY_SERVER_REMOVE, Notice());
  EXPECT_FALSE(Exists("/docs/a.txt"));
  const std::vector<std::string> recycled = Recycled();
  ASSERT_EQ(1u, recycled.size());
  EXPECT_EQ(8u, recycled[0].size());
  EXPECT_EQ("abc", dir.read("s1/.KestrovaWorkingDirectory/#KvelRecycle/" + recycled[0]));
  EXPECT_EQ(std::vector<std::string>({"/" + recycled[0] + "|3|" + std::to_string(kNow + 42)}), RecycleRows());
  EXPECT_FALSE(HasRow("/docs/a.txt"));
  EXPECT_TRUE(HasRow("/docs"));
  EXPECT_EQ(kNow + 42, Entry().recycle_time);
}

TEST_F(RemoveLocalTest, SynchronisedFolderMovesWhole) {
  MakeFile("/d/x.txt", "x");
  MakeFile("/d/e/y.txt", "yy");
  Synced("/d", 3, 6);
  Synced("/d/x.txt", 4);
  Synced("/d/e", 5, 6);
  Synced("/d/e/y.txt", 6);
  ASSERT_EQ(0, Run(handler, Removal("/d", true, true, 7, 7)));
  EXPECT_FALSE(Exists("/d"));
  const std::vector<std::string> recycled = Recycled();
  ASSERT_EQ(1u, recycled.size());
  const std::string r = recycled[0];
  EXPECT_EQ(8u, r.size());
  EXPECT_EQ("yy", dir.read("s1/.KestrovaWorkingDirectory/#KvelRecycle/" + r + "/e/y.txt"));
  const std::string t = std::to_string(kNow);
  EXPECT_EQ(std::vector<std::string>({"/" + r + "/e/y.txt|2|" + t, "/" + r + "/x.txt|1|" + t, "/" + r + "|0|" + t}),
            RecycleRows());
  EXPECT_EQ(std::vector<std::string>(), Column("SELECT path FROM event_table WHERE path LIKE '/d%';"));
}

// A folder goes to the recycle folder, and is deleted later, only when nothing in it would be
// lost: a file without a row (filtered, or never uploaded) or a changed file keeps the whole
// folder under its conflict name.
TEST_F(RemoveLocalTest, FolderWithUnsynchronisedContentIsKeptUnderItsConflictName) {
  struct Case {
    const char* name;
    std::function<void(RemoveLocalTest&)> extra;
  } cases[] = {
      {"filtered file", [](RemoveLocalTest& t) { t.MakeFile("/d/e/skip.tmp", "held back"); }},
      {"file never uploaded", [](RemoveLocalTest& t) { t.MakeFile("/d/new.txt", "new"); }},
      {"folder without a row", [](RemoveLocalTest& t) { t.MakeFolder("/d/empty"); }},
      {"changed file", [](RemoveLocalTest& t) { t.MakeFile("/d/e/y.txt", "changed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& n : Names("/"))
      if (n != ".KestrovaWorkingDirectory") std::filesystem::remove_all(Local("/" + n));
    ASSERT_EQ(0, Db().clear());
    MakeFile("/d/x.txt", "x");
    MakeFile("/d/e/y.txt", "yy");
    Synced("/d", 3, 6);
    Synced("/d/x.txt", 4);
    Synced("/d/e", 5, 6);
    Synced("/d/e/y.txt", 6);
    c.extra(*this);
    ASSERT_EQ(0, Run(handler, Removal("/d", true, true, 7, 7)));
    EXPECT_FALSE(Exists("/d"));
    const std::vector<std::string> copies = ConflictCopies("/", "d");
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ("x", dir.read("s1/" + copies[0] + "/x.txt"));
    EXPECT_TRUE(std::filesystem::exists(Local("/" + copies[0] + "/e")));
    EXPECT_TRUE(Recycled().empty());
    EXPECT_TRUE(RecycleRows().empty());
  }
}

// What cannot be read cannot be judged: the folder stays as it is and the removal is tried
// again.
TEST_F(RemoveLocalTest, FolderThatCannotBeReadThroughStaysForAnotherTry) {
  MakeFile("/d/x.txt", "x");
  MakeFile("/d/e/y.txt", "yy");
  Synced("/d", 3, 6);
  Synced("/d/x.txt", 4);
  Synced("/d/e", 5, 6);
  Synced("/d/e/y.txt", 6);
  for (const char* unreadable : {"/d/e", "/d/x.txt"}) {
    SCOPED_TRACE(unreadable);
    w32::SetPathFailure(LocalWin(unreadable).c_str(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ERR_SYS, Run(handler, Removal("/d", true, true, 7, 7)));
    w32::SetPathFailure(LocalWin(unreadable).c_str(), 0);
    EXPECT_EQ(std::vector<std::string>({".KestrovaWorkingDirectory", "d"}), Names("/"));
    EXPECT_TRUE(Recycled().empty());
    EXPECT_TRUE(HasRow("/d/e/y.txt"));
  }
  EXPECT_EQ(0, Run(handler, Removal("/d", true, true, 7, 7)));
  EXPECT_EQ(1u, Recycled().size());
}

TEST_F(RemoveLocalTest, LockedFileGivesLockedAndStays) {
  MakeFile("/a.txt", "abc");
  Synced("/a.txt", 5);
  int up[2], down[2];
  ASSERT_EQ(0, pipe(up));
  ASSERT_EQ(0, pipe(down));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another program reading the file, sharing reads only: no writer, no deletion.
    HANDLE h = CreateFileW(LocalWin("/a.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    char c = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    if (write(up[1], &c, 1) != 1) _exit(2);
    if (read(down[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(1, read(up[0], &c, 1));
  ASSERT_EQ('y', c);
  EXPECT_EQ(ERR_LOCKED_FILE, Run(handler, Removal("/a.txt", true, false, 5, 5)));
  ASSERT_EQ(1, write(down[1], "x", 1));
  int status = 0;
  waitpid(pid, &status, 0);
  for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);
  EXPECT_TRUE(Exists("/a.txt"));
  EXPECT_TRUE(HasRow("/a.txt"));
  EXPECT_TRUE(Recycled().empty());
  EXPECT_TRUE(LogHas("Unable to handle locked/no permission file '/a.txt'."));
}

TEST_F(RemoveLocalTest, FilteredRemovalIsStoredOrDroppedByItsCode) {
  // A folder whose attributes keep it out of synchronisation: the system's node rule holds
  // what lies below it with a code that the local removal keeps.
  MakeFile("/sys/a.txt", "abc");
  ASSERT_TRUE(SetFileAttributesW(LocalWin("/sys").c_str(), FILE_ATTRIBUTE_SYSTEM));
  dir.write("system.filter", "[File]\nblack_ext = \"lnk\"\n");
  ASSERT_EQ(0, BlackList2::getInstance().Load(W(dir.win("system.filter"))));
  MakeFile("/b.lnk", "link");
  MakeFile("/c.tmp", "tmp");
  struct Case {
    const char* path;
    bool stored;
  } cases[] = {
      {"/c.tmp", true},       // the session's black list
      {"/sys/a.txt", true},   // the node rule, a preserved system code
      {"/b.lnk", false},      // the system filter list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(0, Run(handler, Removal(c.path, true, false, 9, 9)));
    EXPECT_EQ(UI_NOTIFY_FILTERED, Notice());
    std::vector<FilteredEvent> held;
    ASSERT_EQ(0, Db().getServerFilteredEvent(FilteredEvent::FILTERED_SELECTIVE_SYNC, W(c.path), 0, held));
    EXPECT_EQ(c.stored ? 1u : 0u, held.size());
    if (!held.empty()) {
      EXPECT_FALSE(held[0].is_exist);
    }
    EXPECT_TRUE(Exists(c.path));
  }
  BlackList2::getInstance().Clear();
}

// The recycle rows must exist before anything moves, and the item must stay where a later
// try finds it.
TEST_F(RemoveLocalTest, NoDatabaseOrAFailedRecordMovesNothing) {
  MakeFile("/a.txt", "abc");
  Synced("/a.txt", 5);
  MakeFile("/d/x.txt", "x");
  Synced("/d", 6);
  Synced("/d/x.txt", 6);
  const DBFileInfo file_record = [&] {
    DBFileInfo r;
    Db().getEventInfo(W("/a.txt"), r);
    return r;
  }();
  // The session lost its database after the record was read.
  EXPECT_EQ(ERR_SYS, Run(handler, Removal("/a.txt", true, false, 5, 5), [&](EventContext& c) {
              c.GetEntry().event_db = shared_pointer<FileEventDB>();
              c.SetDatabaseInfo(file_record);
            }));
  EXPECT_TRUE(LogHas("Missing event db handle."));
  EXPECT_EQ("abc", dir.read("s1/a.txt"));
  EXPECT_TRUE(Recycled().empty());

  // The recycle rows cannot be written.
  Sql("CREATE TRIGGER no_recycle BEFORE INSERT ON recycle_bin_table BEGIN SELECT RAISE(ABORT, 'full'); END;");
  EXPECT_EQ(ERR_SYS, Run(handler, Removal("/a.txt", true, false, 5, 5)));
  EXPECT_TRUE(LogHas("Failed to dumpFileToRecycleBin '/a.txt'."));
  EXPECT_EQ(ERR_SYS, Run(handler, Removal("/d", true, true, 6, 6)));
  EXPECT_TRUE(LogHas("Failed to dumpDirToRecycleBin '/d'."));
  EXPECT_EQ("abc", dir.read("s1/a.txt"));
  EXPECT_EQ("x", dir.read("s1/d/x.txt"));
  EXPECT_TRUE(Recycled().empty());
  EXPECT_TRUE(HasRow("/a.txt"));
  EXPECT_TRUE(HasRow("/d/x.txt"));
  EXPECT_EQ(0u, Entry().recycle_time);

  // Once the rows can be written, the next try carries the removal out.
  Sql("DROP TRIGGER no_recycle;");
  EXPECT_EQ(0, Run(handler, Removal("/a.txt", true, false, 5, 5)));
  EXPECT_EQ(1u, Recycled().size());
  EXPECT_EQ(1u, RecycleRows().size());
}

// A lookup that fails reads as "missing"; the rows go only for an item that is really gone.
TEST_F(RemoveLocalTest, ItemThatCannotBeLookedUpKeepsItsRows) {
  MakeFile("/d/a.txt", "abc");
  Synced("/d", 4);
  Synced("/d/a.txt", 5);
  w32::SetPathFailure(LocalWin("/d/a.txt").c_str(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ERR_SYS, Run(handler, Removal("/d/a.txt", true, false, 5, 5)));
  w32::SetPathFailure(LocalWin("/d/a.txt").c_str(), 0);
  EXPECT_TRUE(HasRow("/d/a.txt"));
  EXPECT_EQ("abc", dir.read("s1/d/a.txt"));
  EXPECT_TRUE(LogHas("Cannot tell whether '/d/a.txt' is gone, try again later."));
}

}  // namespace
}  // namespace removaltest
