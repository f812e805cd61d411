// Names a download may not take as they are: an item of another letter case in the way (the
// volume ignores case, the NAS does not), names Windows would change, folders too deep to
// be made, items that cannot be made at all, and a reply whose body is not its announced size.
#include <string>

#include "download_fixture.h"

namespace dltest {
namespace {

class NamesTest : public DownloadTest {
 protected:
  // The rows held back for `path` as server changes of the selective-sync kind.
  size_t HeldBack(const std::string& path) {
    std::vector<FilteredEvent> rows;
    if (db->getServerFilteredEvent(FilteredEvent::FILTERED_SELECTIVE_SYNC, ustring(path.c_str()), 0, rows) < 0)
      return static_cast<size_t>(-1);
    return rows.size();
  }
  // The Windows path of the sync folder, as the handler joins event paths to it.
  size_t RootUnits() { return std::string(U(entry.local_path)).size(); }
};

// ------------------------------------------------------------------ case twins

TEST_F(NamesTest, SynchronisedItemOfAnotherCaseIsNeverReplacedTheTwinIsHeldBack) {
  sim.CreateFile(kView, "/A.txt", "upper", 1000000);
  Synced("/A.txt", "upper", Item("/A.txt")["sync_id"].asUInt64(), 1000000);
  sim.CreateFile(kView, "/a.txt", "lower", 1000100);
  sim.CreateFolder(kView, "/Dir", 1000000);
  std::filesystem::create_directories(Local("/Dir"));
  Row("/Dir", Item("/Dir")["sync_id"].asUInt64(), 0, "", 1000000, true);
  sim.CreateFolder(kView, "/dir", 1000100);
  sim.CreateFile(kView, "/dir/x.txt", "inside the twin", 1000100);

  struct Case {
    const char* path;
    int waits;  // given back this many times first: a NAS rename's removal may be on its way
  } cases[] = {{"/a.txt", DownloadPatchErrors::kMaxTwinWaits - 1},
               {"/dir", DownloadPatchErrors::kMaxTwinWaits - 1},
               {"/dir/x.txt", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    for (int i = 0; i < c.waits; ++i) {
      EXPECT_EQ(ERR_INT, RunEvent(FromNas(c.path)));
      EXPECT_EQ(0u, HeldBack(c.path));
    }
    EXPECT_EQ(ERR_SYS, RunEvent(FromNas(c.path)));
    EXPECT_EQ(ACTION_DONE, controller.GetErrorAction()) << "held back, not retried";
    EXPECT_EQ(UI_NOTIFY_FILTERED, controller.GetUINotification());
    EXPECT_EQ(1u, HeldBack(c.path));
    EXPECT_EQ(0u, RowOf(c.path).syncID);
  }
  EXPECT_EQ("upper", Content("/A.txt"));
  EXPECT_TRUE(ConflictCopies("/A.txt").empty());
  // The NAS's file keeps its content beside the twin, under its own conflict name.
  const std::vector<std::string> copies = ConflictCopies("/a.txt");
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ("lower", Content("/" + copies[0]));
  EXPECT_TRUE(std::filesystem::is_empty(Local("/Dir"))) << "nothing of /dir went into /Dir";
  EXPECT_EQ(Item("/A.txt")["sync_id"].asUInt64(), RowOf("/A.txt").syncID);
  for (const Json::Value& r : Sent27())
    EXPECT_NE("/Sync/dir/x.txt", r["path"].asString()) << "nothing is asked for a file of the held-back folder";

  // Once that content is a synced file, the twin is held back without another copy.
  Synced("/" + copies[0], "lower", 99, 1000100);
  for (int i = 0; i < DownloadPatchErrors::kMaxTwinWaits - 1; ++i) EXPECT_EQ(ERR_INT, RunEvent(FromNas("/a.txt")));
  EXPECT_EQ(ERR_SYS, RunEvent(FromNas("/a.txt")));
  EXPECT_EQ(ACTION_DONE, controller.GetErrorAction());
  EXPECT_EQ(1u, ConflictCopies("/a.txt").size());
}

TEST_F(NamesTest, NeverSynchronisedLocalItemOfAnotherCaseKeepsItsContentUnderItsConflictName) {
  SetConflictClock([] { return static_cast<time_t>(1700000000); });
  Write("/Budget.txt", "mine, never uploaded", 1000000);
  sim.CreateFile(kView, "/budget.txt", "the NAS's budget", 1000100);
  EXPECT_EQ(0, RunEvent(FromNas("/budget.txt")));
  EXPECT_EQ("the NAS's budget", Content("/budget.txt"));
  EXPECT_FALSE(Exists("/Budget.txt"));
  const std::vector<std::string> copies = ConflictCopies("/Budget.txt");
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ("mine, never uploaded", Content("/" + copies[0]));
  EXPECT_EQ(Item("/budget.txt")["sync_id"].asUInt64(), RowOf("/budget.txt").syncID);
}

// A rename on the NAS that only changes case brings the new name and the old name's removal:
// the local item takes the new name.
TEST_F(NamesTest, NasRenameThatOnlyChangesCaseTakesTheLocalItem) {
  for (const char* name : {"/C.txt", "/Folder"}) {
    SCOPED_TRACE(name);
    const bool is_dir = std::string(name) == "/Folder";
    if (is_dir) {
      sim.CreateFolder(kView, name, 1000000);
      std::filesystem::create_directories(Local(name));
      Row(name, Item(name)["sync_id"].asUInt64(), 0, "", 1000000, true);
    } else {
      sim.CreateFile(kView, name, "charlie", 1000000);
      Synced(name, "charlie", Item(name)["sync_id"].asUInt64(), 1000000);
    }
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(tolower(c));
    ASSERT_NE(0u, sim.Rename(kView, name, lower));
    Event removal = Made(name, is_dir, Item(lower)["sync_id"].asUInt64());
    removal.m_type = Event::EV_REMOVE;
    mgr.PushServerEvent(removal);
    EXPECT_EQ(0, RunEvent(FromNas(lower)));
    EXPECT_TRUE(Exists(lower));
    EXPECT_FALSE(Exists(name));
    if (!is_dir) {
      EXPECT_EQ("charlie", Content(lower));
    }
    EXPECT_EQ(0u, HeldBack(lower));
    Drain();
  }
}

// ------------------------------------------------------------------ names Windows changes

TEST_F(NamesTest, NamesEndingInDotOrSpaceAreHeldBackAsNotAValidNode) {
  Synced("/report", "the report", 1, 1000000);
  struct Case {
    const char* path;
    bool is_dir;
  } cases[] = {
      {"/report.", false}, {"/report ", false}, {"/dotdir.", true},
      {"/dotdir./x", false}, {"/sp /y.txt", false}, {"/report. .", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(0, RunEvent(Made(c.path, c.is_dir, 5, 3, Md4("new"))));
    EXPECT_EQ(UI_NOTIFY_FILTERED, controller.GetUINotification());
    EXPECT_EQ(1u, HeldBack(c.path)) << "held back as not a valid node, a code that is kept";
  }
  EXPECT_EQ("the report", Content("/report"));
  EXPECT_FALSE(Exists("/dotdir")) << "nothing made under a changed name";
  EXPECT_FALSE(Exists("/dotdir."));
  EXPECT_TRUE(Sent27().empty());
  // A dot or a space inside a name changes nothing.
  sim.CreateFile(kView, "/a. b.txt", "fine", 1000100);
  EXPECT_EQ(0, RunEvent(FromNas("/a. b.txt")));
  EXPECT_EQ("fine", Content("/a. b.txt"));
}

// ------------------------------------------------------------------ folders too deep

TEST_F(NamesTest, FolderAtCreateDirectorysLimitIsHeldBackOneBelowIsMade) {
  // Full paths of 247 and 248 UTF-16 units ("/" and the name after the root).
  const size_t room = 247 - RootUnits() - 1;
  const std::string fits = "/" + std::string(room, 'f');
  const std::string deep = "/" + std::string(room + 1, 'd');
  sim.CreateFolder(kView, fits, 1000100);
  sim.CreateFolder(kView, deep, 1000100);
  EXPECT_EQ(0, RunEvent(FromNas(fits)));
  EXPECT_TRUE(std::filesystem::is_directory(Local(fits)));

  EXPECT_EQ(0, RunEvent(FromNas(deep)));
  EXPECT_EQ(UI_NOTIFY_FILTERED, controller.GetUINotification());
  EXPECT_EQ(1u, HeldBack(deep));
  EXPECT_FALSE(Exists(deep));
  // A file of that folder cannot be placed while the folder is missing.
  EXPECT_EQ(0, RunEvent(Made(deep + "/a", false, 9, 1, Md4("a"))));
  EXPECT_EQ(1u, HeldBack(deep + "/a"));
  EXPECT_TRUE(Sent27().empty());
}

// ------------------------------------------------------------------ bounded retries

TEST_F(NamesTest, ItemThatCannotBeMadeIsGivenUpAfterABoundedNumberOfTries) {
  // A file stands where the folder's parent would be.
  Write("/blocked", "a file in the way", 1000000);
  sim.CreateFolder(kView, "/blocked2", 1000000);
  const Event folder = Made("/blocked/sub", true, 7);
  for (int i = 1; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ERR_SYS, RunEvent(folder));
    EXPECT_EQ(ACTION_DEFAULT, controller.GetErrorAction()) << "retried";
    EXPECT_EQ(0u, HeldBack("/blocked/sub"));
  }
  EXPECT_EQ(ERR_SYS, RunEvent(folder));
  EXPECT_EQ(ACTION_DONE, controller.GetErrorAction()) << "given up";
  EXPECT_EQ(1u, HeldBack("/blocked/sub"));
  EXPECT_EQ("a file in the way", Content("/blocked"));
  // A later change of it starts counting again.
  EXPECT_EQ(ERR_SYS, RunEvent(Made("/blocked/sub", true, 8)));
  EXPECT_EQ(ACTION_DEFAULT, controller.GetErrorAction());

  // The same for a file whose folder cannot be made.
  sim.CreateFile(kView, "/blocked2/f.txt", "content", 1000100);
  std::filesystem::remove_all(Local("/blocked2"));
  Write("/blocked2", "in the way too", 1000000);
  int r = 0;
  for (int i = 1; i <= 5; ++i) r = RunEvent(FromNas("/blocked2/f.txt"));
  EXPECT_EQ(ERR_SYS, r);
  EXPECT_EQ(ACTION_DONE, controller.GetErrorAction());
  EXPECT_EQ(1u, HeldBack("/blocked2/f.txt"));
}

// ------------------------------------------------------------------ announced size

TEST_F(NamesTest, BodyLongerThanItsAnnouncedSizeIsRefusedAsABadChecksumIs) {
  sim.CreateFile(kView, "/short.txt", std::string(980, 's'), 1000100);
  ASSERT_TRUE(sim.Set(NasSim::Obj({{"download_extra_body", 2100}, {"download_extra_body_times", 1}})));
  EXPECT_GT(0, RunEvent(FromNas("/short.txt")));
  EXPECT_FALSE(Exists("/short.txt")) << "the longer body is not written as the file";
  EXPECT_EQ(0u, RowOf("/short.txt").syncID);
  // The next attempt gets the file as it is.
  EXPECT_EQ(0, RunEvent(FromNas("/short.txt")));
  EXPECT_EQ(std::string(980, 's'), Content("/short.txt"));
}

TEST_F(NamesTest, BodyOfTheRecordsContentWithAnotherSizeIsRefused) {
  sim.CreateFile(kView, "/rec.txt", "twelve bytes", 1000100);
  Event e = FromNas("/rec.txt");
  e.m_data_size = 5;  // the record names this content with another size
  EXPECT_GT(0, RunEvent(e));
  EXPECT_FALSE(Exists("/rec.txt"));
}

}  // namespace
}  // namespace dltest
