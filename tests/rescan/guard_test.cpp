// The first rescan of a session's whole folder removes nothing when the folder holds none of
// the items its database records as synced: the session is held with the missing-folder
// state instead, in sync and in merge mode. Once items are there, what is missing is merged.
#include <filesystem>

#include "rescan_fixture.h"
#include "sync-root.h"

namespace rescantest {
namespace {

class GuardTest : public WalkTest {
 protected:
  // Session s1 as a fresh add_session leaves it: watched, its first rescan still checked.
  void Armed() {
    FolderId id;
    ASSERT_EQ(SyncRoots::kThere, SyncRoots::ReadId(entry.local_path, id));
    SyncRoots::Get().Arm(1, id);
  }
  void Reset(const std::vector<Row>& rows, const std::vector<const char*>& files) {
    Sql("s1", "UPDATE event_table SET isExist = 0;");
    Rows(rows);
    for (const auto& e : std::filesystem::directory_iterator(Host("")))
      if (e.path().filename() != ".KestrovaWorkingDirectory") std::filesystem::remove_all(e.path());
    for (const char* f : files) File(f);
    Queued();
  }
};

TEST_F(GuardTest, TheFirstRescanOfAFolderWithoutAnySyncedItemRemovesNothing) {
  const std::vector<Row> synced = {FileRow("/a"), FileRow("/b"), DirRow("/d"), FileRow("/d/x")};
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::vector<const char*> files;
    bool merge;
    Texts queued;
    SyncRoots::Missing state;
  } cases[] = {
      {"sync mode, the folder empty", synced, {}, false, {}, SyncRoots::kEmpty},
      {"merge mode, the folder empty", synced, {}, true, {}, SyncRoots::kEmpty},
      {"sync mode, only items never synced", synced, {"/other.txt"}, false, {}, SyncRoots::kEmpty},
      // One synced item is enough: what else is missing was removed on purpose.
      {"sync mode, one synced item there", synced, {"/a"}, false, {"rm /b", "rm dir /d", "rm /d/x"},
       SyncRoots::kPresent},
      {"merge mode, one synced item there", synced, {"/d/x"}, true, {"dl /a", "dl /b"}, SyncRoots::kPresent},
      {"nothing synced yet", {}, {"/new.txt"}, false, {"up /new.txt"}, SyncRoots::kPresent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset(c.rows, c.files);
    Armed();
    EXPECT_EQ(0, Run(Rescan("/", c.merge)));
    Texts got = Queued();
    std::sort(got.begin(), got.end());
    Texts want = c.queued;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
    EXPECT_EQ(c.state, SyncRoots::Get().State(1));
    EXPECT_EQ(c.state == SyncRoots::kEmpty, SyncRoots::Get().GuardPending(1));
  }
}

TEST_F(GuardTest, AHeldSessionMergesOnceItsItemsAreBackAndLaterRescansAreNotHeld) {
  Reset({FileRow("/a"), FileRow("/b")}, {});
  Armed();
  EXPECT_EQ(0, Run(Rescan("/")));
  EXPECT_EQ(Texts{}, Queued());
  ASSERT_EQ(SyncRoots::kEmpty, SyncRoots::Get().State(1));
  // Held: the session's other events wait; only the rescan that looks for the folder runs.
  EXPECT_EQ(0, Run(Make(Event::EV_MODIFY, 0, "/a")));
  EXPECT_EQ(ACTION_RETURN_EVENT, worker.controller.GetErrorAction());

  // One item is back: the session's own sync mode does not remove the other one.
  File("/a");
  EXPECT_EQ(0, Run(Rescan("/")));
  EXPECT_EQ(Texts{"dl /b"}, Queued());
  EXPECT_EQ(SyncRoots::kPresent, SyncRoots::Get().State(1));

  // Past the first rescan a removal is the user's.
  std::filesystem::remove(Host("/a"));
  EXPECT_EQ(0, Run(Rescan("/")));
  EXPECT_EQ((Texts{"rm /a", "rm /b"}), Queued());
}

}  // namespace
}  // namespace rescantest
