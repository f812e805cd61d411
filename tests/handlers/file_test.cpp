/*
 * Runs File against real files on the host directory behind drive C:. Each test prepares the host
 * first, then makes a File from the Windows form of the path and compares what the object reports
 * with what the host holds. A File keeps a record of what its last query or operation found, so
 * several tests change the host behind its back or let an operation fail, to pin down when that
 * record moves. Rows of one case table share one drive, so each uses file names of its own.
 */
#include <gtest/gtest.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "../win32_files/drive_fixture.h"
#include "file.h"

namespace {

// The helpers are re-exported as public because the table lambdas reach them through a FileTest&;
// a derived test class cannot use protected members through a reference to its base.
class FileTest : public DriveTest {
 public:
  // For the preparations of the case tables.
  using DriveTest::MakeDir;
  using DriveTest::MakeFile;

 protected:
  // The Windows form of a place on drive C:.
  static ustring C(const std::string& rel) { return ustring(("C:\\" + rel).c_str()); }
  // Works on the host directly, so a File that already exists gets no notice of the new time. A
  // failed assertion here returns from this helper only, and the calling test goes on.
  void SetHostTime(const std::string& rel, time_t t) {
    // The first entry is the access time and the second the modification time, both in whole
    // seconds so that they compare exactly with the 32-bit value File returns.
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(0, utimes(Host(rel).c_str(), tv));
  }
};

TEST_F(FileTest, StatusOfWhatIsAtThePath) {
  MakeFile("f.txt", "hello");
  SetHostTime("f.txt", 1600000000);
  MakeDir("d");
  struct Case {
    const char* path;
    bool exists, is_file, is_dir;
    uint64_t size;
    uint32_t mtime;
  } cases[] = {
      {"nothing", false, false, false, 0, 0},
      {"d\\missing\\deeper", false, false, false, 0, 0},
      {"f.txt", true, true, false, 5, 1600000000},
      {"d", true, false, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    File f(C(c.path), true);
    // A query that finds nothing still succeeds: Stat() tells whether the question could be
    // answered, Exists() what the answer was.
    EXPECT_TRUE(f.Stat());
    EXPECT_EQ(c.exists, f.Exists());
    EXPECT_EQ(c.is_file, f.IsFile());
    EXPECT_EQ(c.is_dir, f.IsDirectory());
    // Size and time of a folder depend on the host's file system, so the table's zeros for "d" are
    // not compared.
    if (!c.is_dir) {
      EXPECT_EQ(c.size, f.GetSize());
      EXPECT_EQ(c.mtime, f.GetLastModifiedTime());
    }
    EXPECT_EQ(C(c.path), f.GetPath());
  }
  // An empty path queries nothing.
  File none(ustring(), true);
  // Unlike a path with nothing at it, an empty path makes the query itself fail.
  EXPECT_FALSE(none.Stat());
  EXPECT_FALSE(none.Exists());
}

// Each row checks one operation from four sides: its result, the path the object holds, the record
// it keeps and the host. Deleting nothing counts as success, while setting the time of nothing
// fails. MakeDir() creates the parents it lacks, but Rename() does not, which is why "nowhere"
// must still be absent after the failed row.
TEST_F(FileTest, ChangingOperations) {
  struct Case {
    const char* name;
    std::function<void(FileTest&)> prepare;
    const char* path;
    std::function<bool(File&)> op;
    bool result;
    const char* path_after;  // GetPath() afterwards
    bool exists_after, is_file_after, is_dir_after;
    // These two names are relative to the host directory and use "/", unlike the Windows paths
    // above.
    const char* host_gone;   // must not exist on the host afterwards ("" for none)
    const char* host_there;  // must exist on the host afterwards ("" for none)
  } cases[] = {
      {"delete a file", [](FileTest& t) { t.MakeFile("a.txt", "abc"); }, "a.txt",
       [](File& f) { return f.Delete(); }, true, "a.txt", false, false, false, "a.txt", ""},
      {"delete a folder with content",
       [](FileTest& t) {
         t.MakeDir("tree/sub");
         t.MakeFile("tree/sub/x", "1");
       },
       "tree", [](File& f) { return f.Delete(); }, true, "tree", false, false, false, "tree", ""},
      {"delete nothing", [](FileTest&) {}, "none", [](File& f) { return f.Delete(); }, true, "none", false,
       false, false, "", ""},
      {"rename", [](FileTest& t) { t.MakeFile("old.txt", "abc"); }, "old.txt",
       [](File& f) { return f.Rename(C("new.txt")); }, true, "new.txt", true, true, false, "old.txt",
       "new.txt"},
      {"rename over a file", [](FileTest& t) { t.MakeFile("o2.txt", "abc"); t.MakeFile("n2.txt", "zz"); },
       "o2.txt", [](File& f) { return f.Rename(C("n2.txt")); }, true, "n2.txt", true, true, false, "o2.txt",
       "n2.txt"},
      {"rename into a missing folder", [](FileTest& t) { t.MakeFile("stay.txt", "abc"); }, "stay.txt",
       [](File& f) { return f.Rename(C("nowhere\\x.txt")); }, false, "stay.txt", true, true, false,
       "nowhere", "stay.txt"},
      {"make a folder with missing parents", [](FileTest&) {}, "p\\q\\r",
       [](File& f) { return f.MakeDir(); }, true, "p\\q\\r", true, false, true, "", "p/q/r"},
      {"make a folder where a file is", [](FileTest& t) { t.MakeFile("plain", "x"); }, "plain",
       [](File& f) { return f.MakeDir(); }, false, "plain", true, true, false, "", "plain"},
      {"set the time", [](FileTest& t) { t.MakeFile("t.txt", "x"); }, "t.txt",
       [](File& f) { return f.SetLastModifiedTime(1500000000) && f.GetLastModifiedTime() == 1500000000; },
       true, "t.txt", true, true, false, "", "t.txt"},
      {"set the time of nothing", [](FileTest&) {}, "ghost",
       [](File& f) { return f.SetLastModifiedTime(1500000000); }, false, "ghost", false, false, false, "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(*this);
    File f(C(c.path), true);
    // The operation has to run before the checks below, since they read the path and record it
    // leaves behind.
    EXPECT_EQ(c.result, c.op(f));
    EXPECT_EQ(C(c.path_after), f.GetPath());
    // The record is the one of the last operation, without another query.
    EXPECT_EQ(c.exists_after, f.Exists());
    EXPECT_EQ(c.is_file_after, f.IsFile());
    EXPECT_EQ(c.is_dir_after, f.IsDirectory());
    if (!c.exists_after) {
      // The size goes with the item: "a.txt" held 3 bytes before its deletion and must report 0
      // now, not the old 3.
      EXPECT_EQ(0u, f.GetSize());
    }
    if (*c.host_gone) {
      EXPECT_FALSE(HostExists(c.host_gone));
    }
    if (*c.host_there) {
      EXPECT_TRUE(HostExists(c.host_there));
    }
  }
}

TEST_F(FileTest, AFailedRenameKeepsTheRecordOfTheLastQuery) {
  MakeFile("keep.txt", "12345");
  File f(C("keep.txt"), true);
  // Makes sure a record of the existing file is held before the rename fails.
  ASSERT_TRUE(f.Exists());
  EXPECT_FALSE(f.Rename(C("no\\such\\place.txt")));
  EXPECT_EQ(C("keep.txt"), f.GetPath());
  // The 5 is the length of "12345"; a failed rename that cleared the record would give 0.
  EXPECT_EQ(5u, f.GetSize());
  EXPECT_EQ("12345", ReadHost("keep.txt"));
}

TEST_F(FileTest, CanWriteIsFalseWhileAnotherProcessHoldsTheFile) {
  MakeFile("held.txt", "data");
  File f(C("held.txt"), true);
  ASSERT_TRUE(f.CanWrite());
  ASSERT_TRUE(f.CanRead());
  ASSERT_TRUE(f.CanReadAndWrite());

  // Two pipes put the processes in step: "up" carries the child's answer that the file is open,
  // "down" tells the child to let go.
  int up[2], down[2];
  ASSERT_EQ(0, pipe(up));
  ASSERT_EQ(0, pipe(down));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Another program reading the file, sharing reads only: no writer, no delete.
    std::u16string p = W("C:\\held.txt");
    // The handle is never closed by hand; it stays open until the child exits, which is what ends
    // the lock.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    char c = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
    if (write(up[1], &c, 1) != 1) _exit(2);
    if (read(down[0], &c, 1) != 1) _exit(3);
    // _exit() leaves without running the test framework's or the parent's exit handlers a second
    // time in the child.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried to open the file; without this the checks below could run
  // before the lock exists.
  ASSERT_EQ(1, read(up[0], &c, 1));
  ASSERT_EQ('y', c);
  EXPECT_FALSE(f.CanWrite());
  EXPECT_FALSE(f.CanReadAndWrite());
  // The child shares reads, so reading stays possible while both forms of writing are refused.
  EXPECT_TRUE(f.CanRead());
  ASSERT_EQ(1, write(down[1], "x", 1));
  int status = 0;
  // The child must be gone before CanWrite() is asked again, or its handle might still be open.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(f.CanWrite());
  for (int fd : {up[0], up[1], down[0], down[1]}) close(fd);

  // Nothing at the path is nothing locked.
  File none(C("absent.txt"), true);
  EXPECT_TRUE(none.CanWrite());
  EXPECT_TRUE(none.CanRead());
}

TEST_F(FileTest, TemporaryFilesAndPaths) {
  MakeDir("tmp");
  MakeFile("regular", "x");
  struct Case {
    const char* prefix;
    bool made;
  } cases[] = {
      {"tmp", true},
      {"missing\\folder", false},
      {"regular", false},  // a file where the folder should be
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    File t = File::CreateTempFile(C(c.prefix));
    if (!c.made) {
      // Failure shows as a File with an empty path, so callers have to test the path or Exists().
      EXPECT_TRUE(t.GetPath().empty());
      EXPECT_FALSE(t.Exists());
      continue;
    }
    const std::string path = t.GetPath().c_str_utf8();
    // The name is joined with "/" even though the prefix uses a backslash, giving a path that
    // starts "C:\tmp/". A result of 0 from find() means the path begins with it.
    EXPECT_EQ(0u, path.find(std::string("C:\\") + c.prefix + "/")) << path;
    EXPECT_TRUE(t.Exists());
    EXPECT_TRUE(t.IsFile());
    EXPECT_EQ(0u, t.GetSize());
  }
  // A path only: nothing is made.
  const ustring p = File::CreateTempFilePath(C("tmp"));
  ASSERT_FALSE(p.empty());
  EXPECT_FALSE(File(p, true).Exists());
  // Two calls must differ although the first name was never taken by a file.
  EXPECT_NE(p, File::CreateTempFilePath(C("tmp")));
}

TEST_F(FileTest, TwoFilesOfOneFileCompareByTheirLastQuery) {
  MakeFile("same.txt", "abc");
  SetHostTime("same.txt", 1600000000);
  File a(C("same.txt"), true);
  File b(C("same.txt"), true);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  SetHostTime("same.txt", 1600000100);
  // Both records still say 1600000000, so the objects are equal while the host already says
  // 1600000100.
  EXPECT_TRUE(a == b) << "neither was queried again";
  ASSERT_TRUE(b.Stat());
  // Only b has seen the new time; a catches up with its own Stat() below and the two are equal
  // again.
  EXPECT_TRUE(a != b);
  EXPECT_FALSE(a == b);
  ASSERT_TRUE(a.Stat());
  EXPECT_TRUE(a == b);
}

TEST_F(FileTest, CaseSensitiveLookupMissesAnotherCase) {
  MakeFile("Mixed.txt", "x");
  EXPECT_FALSE(File(C("mixed.txt"), true).Exists());
  // With false as the second argument the lookup ignores case and finds "Mixed.txt".
  EXPECT_TRUE(File(C("mixed.txt"), false).Exists());
  EXPECT_TRUE(File(C("Mixed.txt"), true).Exists());
}

}  // namespace
