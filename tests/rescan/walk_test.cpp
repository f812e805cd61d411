// The walks of local folders: the expansion of a new folder, the rescan against the rows, and
// the expansions of folder removals that could not be applied as a whole.
#include <unistd.h>

#include <algorithm>

#include "error-callbacks.h"
#include "rescan_fixture.h"

namespace rescantest {
namespace {

TEST_F(WalkTest, ExpansionQueuesAnUploadPerEntryBelowTheFolder) {
  dir.write("black.filter", "[Version]\nmajor = 1\nminor = 0\n[Directory]\nblack_name = \"cache\"\n");
  ASSERT_EQ(0, entry.black_list->Load(ustring(dir.win("black.filter").c_str())));
  MkDir("/empty");
  File("/n/sub/f.txt");
  File("/n/cache/hidden.txt");
  File("/n/#recycle/r.txt");
  File("/n/sub/#recycle/r2.txt");
  File("/n/target.txt");
  ASSERT_EQ(0, symlink(Host("/n/sub").c_str(), Host("/n/link").c_str()));
  ASSERT_EQ(0, symlink(Host("/n/target.txt").c_str(), Host("/n/flink").c_str()));
  File("/top.txt");
  struct Case {
    const char* name;
    const char* path;
    Texts queued;
  } cases[] = {
      {"an empty folder", "/empty", {}},
      {"a folder gone from the disk", "/never", {}},
      // A folder the black list blocks gets its own upload and nothing below it; "#recycle"
      // and reparse points are left out at every level.
      {"a folder with contents", "/n",
       {"up dir /n/cache", "up dir /n/sub", "up /n/target.txt", "up /n/sub/f.txt"}},
      {"the sync folder", "/",
       {"up dir /empty", "up dir /n", "up /top.txt", "up dir /n/cache", "up dir /n/sub", "up /n/target.txt",
        "up /n/sub/f.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, Run(Expand(c.path)));
    // Entries come in the order the folder lists them; every folder before its contents.
    Texts got = Queued();
    for (size_t i = 0; i < got.size(); ++i)
      for (size_t j = 0; j < i; ++j) {
        const std::string later = got[i].substr(got[i].rfind(' ') + 1);
        const std::string folder = got[j].substr(got[j].rfind(' ') + 1);
        EXPECT_NE(0u, folder.rfind(later + "/", 0)) << got[j] << " before " << got[i];
      }
    Texts want = c.queued;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, got);
  }
}

TEST_F(WalkTest, RescanComparesTheWholeTreeWithItsRows) {
  File("/r/same.txt", 3, 1000);
  File("/r/changed.txt", 4, 1000);
  File("/r/new.txt");
  File("/r/deep/kept.txt", 2, 1000);
  File("/r/#recycle/junk.txt");
  Rows({DirRow("/r"), FileRow("/r/same.txt", 3), FileRow("/r/changed.txt", 3), FileRow("/r/gone.txt"),
        DirRow("/r/deep"), FileRow("/r/deep/kept.txt", 2), FileRow("/r/deep/lost.txt"), FileRow("/other.txt")});
  EXPECT_EQ(0, Run(Rescan("/r")));
  EXPECT_EQ((Texts{"up /r/changed.txt", "rm /r/gone.txt", "up /r/new.txt", "rm /r/deep/lost.txt"}), Queued());
  // Merging fetches what is gone from the disk instead of removing it on the NAS.
  EXPECT_EQ(0, Run(Rescan("/r", true)));
  EXPECT_EQ((Texts{"up /r/changed.txt", "dl /r/gone.txt", "up /r/new.txt", "dl /r/deep/lost.txt"}), Queued());
}

TEST_F(WalkTest, RescanOfTheSyncFolderJoinsNoSecondSeparator) {
  File("/a.txt", 1, 1000);
  File("/d/b.txt", 1, 1000);
  Rows({FileRow("/a.txt"), FileRow("/gone.txt")});
  EXPECT_EQ(0, Run(Rescan("/")));
  EXPECT_EQ((Texts{"rm /gone.txt", "up dir /d", "up /d/b.txt"}), Queued());
}

// What the daemon keeps in its working directory (transfers under way, files removed by
// synchronisation in the recycle folder) must not travel back to the NAS.
TEST_F(WalkTest, WalksOfTheSyncFolderLeaveTheWorkingDirectoryOut) {
  File("/.KestrovaWorkingDirectory/#KvelRecycle/removed.txt");
  File("/.KestrovaWorkingDirectory/part.tmp");
  File("/kept.txt", 1, 1000);
  Rows({FileRow("/kept.txt")});
  EXPECT_EQ(0, Run(Rescan("/")));
  EXPECT_EQ(Texts{}, Queued());
  EXPECT_EQ(0, Run(Expand("/")));
  EXPECT_EQ(Texts{"up /kept.txt"}, Queued());
  // Below the top a folder of that name is the user's.
  File("/d/.KestrovaWorkingDirectory/mine.txt", 1, 1000);
  EXPECT_EQ(0, Run(Expand("/d")));
  Texts got = Queued();
  std::sort(got.begin(), got.end());
  EXPECT_EQ((Texts{"up /d/.KestrovaWorkingDirectory/mine.txt", "up dir /d/.KestrovaWorkingDirectory"}), got);
}

TEST_F(WalkTest, RescanMatchesAFolderBesideANameThatItPrefixes) {
  for (const char* other : {"/a.txt", "/a b", "/a-1"}) {
    SCOPED_TRACE(other);
    std::filesystem::remove_all(Host("/"));
    Sql("s1", "UPDATE event_table SET isExist = 0;");
    File("/a/x", 1, 1000);
    Rows({DirRow("/a"), FileRow("/a/x")});
    File(other, 1, 1000);
    EXPECT_EQ(0, Run(Rescan("/")));
    EXPECT_EQ(Texts{std::string("up ") + other}, Queued());
    Rows({FileRow(other)});
    ASSERT_TRUE(std::filesystem::remove(Host(other)));
    EXPECT_EQ(0, Run(Rescan("/")));
    EXPECT_EQ(Texts{std::string("rm ") + other}, Queued());
  }
}

TEST_F(WalkTest, RescanOnAFatVolumeCutsTimesToTwoSeconds) {
  File("/f/odd.txt", 1, 1001);
  Rows({DirRow("/f"), FileRow("/f/odd.txt", 1, 1000)});
  EXPECT_EQ(0, Run(Rescan("/f")));
  EXPECT_EQ(Texts{"up /f/odd.txt"}, Queued());
  entry.isMSDOS = true;
  Registry::GetInstance().Set(entry);
  EXPECT_EQ(0, Run(Rescan("/f")));
  EXPECT_EQ(Texts{}, Queued());
}

TEST_F(WalkTest, LocalDeleteExpansionRemovesOnlyWhatIsGoneAndEndsWithTheFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // on the disk, below /f
    Texts queued;
  } cases[] = {
      {"the same files as recorded", {"/f/a.txt", "/f/b.txt"}, {}},
      {"one deleted and one added", {"/f/a.txt", "/f/new.txt"}, {"rm /f/b.txt", "up /f/new.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Host("/"));
    Sql("s1", "UPDATE event_table SET isExist = 0;");
    MkDir("/f/sub");
    for (const std::string& f : c.files) File(f, 1, 1000);
    Rows({DirRow("/f"), FileRow("/f/a.txt"), FileRow("/f/b.txt"), DirRow("/f/sub"), FileRow("/f/sub/deep")});
    EXPECT_EQ(0, Run(LocalDeleteExpansion("/f")));
    // A sub-folder on both sides is not looked into.
    EXPECT_EQ(c.queued, Queued());
    ErrorCallback* callback = worker.controller.GetErrorCallback();
    ASSERT_NE(nullptr, dynamic_cast<CreateDirSelfEventCallback*>(callback));
    EXPECT_EQ(ACTION_DEFAULT, worker.controller.GetErrorAction());
    callback->Exec(context);
    const Texts own = Queued();
    ASSERT_EQ(1u, own.size());
    EXPECT_NE(std::string::npos, own[0].find(" dir /f")) << own[0];
  }
}

TEST_F(WalkTest, LocalDeleteExpansionOfTheSyncFolderLeavesTheWorkingDirectoryOut) {
  File("/.KestrovaWorkingDirectory/part.tmp");
  File("/kept.txt", 1, 1000);
  File("/new.txt");
  Rows({FileRow("/kept.txt"), FileRow("/gone.txt")});
  EXPECT_EQ(0, Run(LocalDeleteExpansion("/")));
  EXPECT_EQ((Texts{"rm /gone.txt", "up /new.txt"}), Queued());
}

TEST_F(WalkTest, ServerDeleteExpansionRemovesEachEntryAtOrBelowTheRemovalsSyncId) {
  Rows({DirRow("/s", 1), FileRow("/s/a", 1, 1000, "", 5), FileRow("/s/b", 1, 1000, "", 7),
        FileRow("/s/newer", 1, 1000, "", 9), DirRow("/s/sub", 3), FileRow("/s/sub/deep", 1, 1000, "", 1),
        FileRow("/top", 1, 1000, "", 1)});
  EXPECT_EQ(0, Run(ServerDeleteExpansion("/s", 7)));
  // Queued from the greatest name down; the manager hands out a folder's files first.
  EXPECT_EQ((Texts{"srm 7 /s/b", "srm 7 /s/a", "srm 7 dir /s/sub"}), Queued());
  EXPECT_NE(nullptr, dynamic_cast<CreateDirSelfEventCallback*>(worker.controller.GetErrorCallback()));
  EXPECT_EQ(ACTION_DEFAULT, worker.controller.GetErrorAction());
  EXPECT_EQ(0, Run(ServerDeleteExpansion("/", 1)));
  EXPECT_EQ((Texts{"srm 1 /top", "srm 1 dir /s"}), Queued());
}

TEST_F(WalkTest, AnAbortStopsEveryWalk) {
  File("/n/a.txt");
  Rows({DirRow("/n"), FileRow("/n/gone")});
  worker.abort_flag = 1;
  for (const Event& e : {Expand("/n"), Rescan("/n"), LocalDeleteExpansion("/n"), ServerDeleteExpansion("/n", 5)}) {
    SCOPED_TRACE(enginetest::U(e.toString()));
    EXPECT_EQ(-1, Run(e));
    EXPECT_EQ(Texts{}, Queued());
  }
}

}  // namespace
}  // namespace rescantest
