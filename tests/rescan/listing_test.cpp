// Folders whose listing fails: one that is gone lists empty, so its recorded entries are
// removed on the NAS; one that is there but cannot be read, or a sync folder whose drive is
// gone, stops the rescan and the expansion of a local deletion before anything is queued.
#include "proto-error.h"
#include "rescan_fixture.h"
#include "w32_paths.h"
#include "w32_window.h"

namespace rescantest {
namespace {

std::u16string Wide(const std::string& s) {
  std::u16string out;
  for (char c : s) out += static_cast<char16_t>(c);
  return out;
}

class ListingTest : public WalkTest {
 protected:
  void TearDown() override {
    for (const std::u16string& p : failing_) w32::SetPathFailure(reinterpret_cast<const WCHAR*>(p.c_str()), 0);
    WalkTest::TearDown();
  }
  // Every call on the folder fails as on one that cannot be read.
  void Unreadable(const std::string& path) {
    failing_.push_back(Wide(dir.win("s1" + path)));
    w32::SetPathFailure(reinterpret_cast<const WCHAR*>(failing_.back().c_str()), ERROR_ACCESS_DENIED);
  }
  std::vector<std::u16string> failing_;
};

TEST_F(ListingTest, AFolderThatIsGoneListsEmpty) {
  Rows({DirRow("/gone"), FileRow("/gone/a"), FileRow("/gone/b"), DirRow("/p"), DirRow("/p/q"), FileRow("/p/q/c"),
        FileRow("/stays")});
  File("/stays", 1, 1000);
  struct Case {
    const char* name;
    Event event;
    Texts queued;
    bool callback;
  } cases[] = {
      // A pending local removal of the folder was overtaken by a folder create of the NAS.
      {"expansion of a local deletion", LocalDeleteExpansion("/gone"), {"rm /gone/a", "rm /gone/b"}, true},
      {"rescan of a folder the user deleted", Rescan("/gone"), {"rm /gone/a", "rm /gone/b"}, false},
      {"rescan of a folder whose parent is gone too", Rescan("/p/q"), {"rm /p/q/c"}, false},
      {"expansion of a local deletion whose parent is gone too", LocalDeleteExpansion("/p/q"), {"rm /p/q/c"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, Run(c.event));
    EXPECT_EQ(c.queued, Queued());
    EXPECT_EQ(c.callback, worker.controller.GetErrorCallback() != nullptr);
  }
}

TEST_F(ListingTest, AFolderThatCannotBeReadStopsBeforeAnythingIsQueued) {
  File("/locked/a", 1, 1000);
  File("/docs/deep/locked/b", 1, 1000);
  File("/docs/new.txt");
  Rows({DirRow("/locked"), FileRow("/locked/a"), FileRow("/locked/old"), DirRow("/docs"), DirRow("/docs/deep"),
        DirRow("/docs/deep/locked"), FileRow("/docs/deep/locked/b"), FileRow("/docs/gone.txt")});
  Unreadable("/locked");
  Unreadable("/docs/deep/locked");
  struct Case {
    const char* name;
    Event event;
  } cases[] = {
      {"rescan of the folder", Rescan("/locked")},
      {"rescan of the folder, merging", Rescan("/locked", true)},
      {"rescan of a folder above it", Rescan("/docs")},
      {"rescan of the sync folder", Rescan("/")},
      {"expansion of a local deletion", LocalDeleteExpansion("/locked")},
      {"expansion of a local deletion in the folder's own case", LocalDeleteExpansion("/LOCKED")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ERR_SYS, Run(c.event));
    EXPECT_EQ(Texts{}, Queued());
    EXPECT_EQ(nullptr, worker.controller.GetErrorCallback());
  }
  // A new folder's expansion only uploads: it goes on past the folder it cannot read.
  EXPECT_EQ(0, Run(Expand("/docs")));
  Texts got = Queued();
  std::sort(got.begin(), got.end());
  EXPECT_EQ((Texts{"up /docs/new.txt", "up dir /docs/deep", "up dir /docs/deep/locked"}), got);
}

TEST_F(ListingTest, ASyncFolderThatCannotBeReadStops) {
  Rows({FileRow("/a")});
  Unreadable("");
  EXPECT_EQ(ERR_SYS, Run(Rescan("/")));
  EXPECT_EQ(ERR_SYS, Run(Rescan("/gone")));
  EXPECT_EQ(ERR_SYS, Run(LocalDeleteExpansion("/")));
  EXPECT_EQ(Texts{}, Queued());
}

TEST_F(ListingTest, ASyncFolderOnADetachedDriveStops) {
  fake_ui::TempDir removable('R');
  std::filesystem::create_directories(removable.file("s/docs"));
  Registry::Entry e = entry;
  e.sess_id = 2;
  e.view_id = 2;
  e.local_path = ustring(removable.win("s").c_str());
  e.event_db = new FileEventDB();
  std::filesystem::create_directories(dir.file("s2-conf/db"));
  ASSERT_EQ(0, e.event_db->initialize(ustring(dir.win("s2-conf/db/event-db.sqlite").c_str())));
  Registry::GetInstance().Set(e);
  Sql("s2", "INSERT INTO event_table (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
            "localFileModTime, fileCheckSum, path) VALUES (1, 1, 1, 1, 0, 1, 1, '', '/docs'), "
            "(0, 1, 1, 1, 1, 1, 1, 'h', '/docs/a'), (0, 1, 1, 1, 1, 1, 1, 'h', '/b');");
  w32::DetachDrive('R');
  for (const char* path : {"/", "/docs"}) {
    SCOPED_TRACE(path);
    Event rescan = Rescan(path);
    rescan.m_sess_id = 2;
    EXPECT_EQ(ERR_SYS, Run(rescan));
    Event expansion = LocalDeleteExpansion(path);
    expansion.m_sess_id = 2;
    EXPECT_EQ(ERR_SYS, Run(expansion));
  }
  EXPECT_EQ(Texts{}, Queued());
  w32::AttachDrives(1u << ('R' - 'A'));
}

}  // namespace
}  // namespace rescantest
