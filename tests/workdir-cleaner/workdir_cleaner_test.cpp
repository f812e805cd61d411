/*
 * Runs the cleaner executable as a child process and judges it by exit code, output and what is
 * left on disk. A typical test builds folders below a fresh temporary directory, stores their
 * paths as session rows in a database, and only then starts the child with that database as its
 * argument. Rows hold Windows paths while the disk checks use host paths, so
 * w32::HostToWindowsUtf8 links the two. The exit code expected is 0 even for a missing database or
 * argument, so the output and the files have to tell the outcomes apart.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_run.h"
#include "system-db.h"
#include "win32.h"

namespace {

const char* kWorkDir = ".KestrovaWorkingDirectory";

// lstat does not follow links, so a link counts as existing even when its target is gone. The link
// test needs this to see that the link itself was removed.
bool Exists(const std::string& host) {
  struct stat st;
  return lstat(host.c_str(), &st) == 0;
}

// The double quotes around the command substitution keep a folder such as "b b" in one piece. The
// path itself must not hold a single quote, which would end the shell quoting early.
void MakeFile(const std::string& host) {
  system(("mkdir -p \"$(dirname '" + host + "')\"").c_str());
  std::ofstream(host) << "x";
}

class WorkdirCleaner : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/workdir_cleaner_XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
  }
  void TearDown() override { system(("rm -rf '" + dir_ + "'").c_str()); }

  // A sys.sqlite at `db` (host path) holding the folders (Windows paths) as sessions.
  void MakeDb(const std::string& db, const std::vector<std::pair<std::string, bool>>& folders) {
    // A failed ASSERT in a helper leaves only the helper, and the calling test goes on.
    ASSERT_EQ(SystemDB::initialize(ustring(w32::HostToWindowsUtf8(db))), 0);
    uint64_t id = 1;
    for (const auto& f : folders) {
      SessionInfo s;
      s.session_id = id;
      s.share_name = ustring("share" + std::to_string(id));
      s.view_id = id;
      ++id;
      s.sync_folder = ustring(f.first);
      s.is_daemon_enable = f.second;
      // EXPECT lets the remaining rows go in after one fails, and the folder printed tells which
      // it was.
      EXPECT_EQ(SystemDB::addNewSessionInfo(s), 0) << f.first;
    }
    SystemDB::destroy();
  }
  // A sync folder with its working directory and a file in each; its Windows path.
  std::string MakeSyncFolder(const std::string& name) {
    // state.db has to go together with its directory, while kept.txt beside it shows that the sync
    // folder itself was spared.
    MakeFile(dir_ + "/" + name + "/" + kWorkDir + "/state.db");
    MakeFile(dir_ + "/" + name + "/kept.txt");
    return w32::HostToWindowsUtf8(dir_ + "/" + name);
  }
  testsupport::ChildResult Run(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env = {},
                               const std::string& cwd = "") {
    // The program's own path goes first as argv[0], so the caller's args start at argv[1].
    std::vector<std::string> all = {CLEANER_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunChild(CLEANER_EXE, all, env, cwd);
  }

  std::string dir_;
};

TEST_F(WorkdirCleaner, RemovesTheWorkingDirectoriesOfEnabledSessionsOnly) {
  std::string a = MakeSyncFolder("a"), off = MakeSyncFolder("off"), b = MakeSyncFolder("b b");
  std::string gone = w32::HostToWindowsUtf8(dir_ + "/vanished");
  std::string db = dir_ + "/sys.sqlite";
  // The vanished folder comes first: the run goes on after it.
  MakeDb(db, {{gone, true}, {a, true}, {off, false}, {b, true}});
  // Both spellings of the database path have to work. Only "a" is built again between the rounds,
  // so the second round also meets "b b" with no working directory left.
  for (const std::string& given : {db, w32::HostToWindowsUtf8(db)}) {
    SCOPED_TRACE(given);
    testsupport::ChildResult r = Run({given});
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(Exists(dir_ + "/a/" + kWorkDir));
    EXPECT_FALSE(Exists(dir_ + "/b b/" + kWorkDir));
    EXPECT_TRUE(Exists(dir_ + "/off/" + kWorkDir + "/state.db"));
    for (const char* f : {"/a/kept.txt", "/b b/kept.txt", "/off/kept.txt", "/sys.sqlite"})
      EXPECT_TRUE(Exists(dir_ + f)) << f;
    EXPECT_FALSE(Exists(dir_ + "/vanished"));
    MakeSyncFolder("a");
  }
}

TEST_F(WorkdirCleaner, DatabasePathsFoundOrReportedAsGiven) {
  // A hex escape takes in every hex digit that follows it. The letters after these escapes are not
  // hex digits, so the bytes end where intended.
  std::string intl = dir_ + "/\xc3\xa9l\xc3\xa8ve \xe6\x97\xa5\xe6\x9c\xac";
  std::string a = MakeSyncFolder("a");
  ASSERT_EQ(system(("mkdir -p '" + intl + "'").c_str()), 0);
  MakeDb(intl + "/sys.sqlite", {{a, true}});
  testsupport::ChildResult r = Run({intl + "/sys.sqlite"});
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(Exists(dir_ + "/a/" + kWorkDir));

  struct Missing {
    std::string given;
  } const missing[] = {{intl + "/none.sqlite"}, {"C:\\no such\\sys \"q\".sqlite"}, {""}};
  // The message must repeat the argument unchanged, including the spaces, backslashes and double
  // quotes of the second path.
  for (const auto& m : missing) {
    SCOPED_TRACE(m.given);
    r = Run({m.given});
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "System DB '" + m.given + "' not existed !!\n");
    // SQLite by default creates a missing file on opening, so this checks that looking for the
    // database left none behind.
    EXPECT_FALSE(Exists(m.given));
  }
}

TEST_F(WorkdirCleaner, WithoutArgumentPrintsUsageAndRemovesNothing) {
  testsupport::ChildResult r = Run({}, {}, dir_);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string("usage: ") + CLEANER_EXE + " <system database path>\n");
}

// A row whose folder is empty or relative names a place beside the sync folders: the root of
// the current drive, or below the current folder.
TEST_F(WorkdirCleaner, SkipsSyncFoldersThatAreNoAbsolutePath) {
  MakeFile(dir_ + "/" + kWorkDir + "/state.db");
  MakeFile(dir_ + "/rel/" + kWorkDir + "/state.db");
  MakeFile(dir_ + "/rel2/" + kWorkDir + "/state.db");
  std::string a = MakeSyncFolder("a");
  std::string db = dir_ + "/sys.sqlite";
  // With the child's settings below, "\\" and "D:" would lead to dir_ itself, "rel" to dir_/rel
  // and ".\\rel2" to dir_/rel2, where the three state.db files wait. The valid row comes last, so
  // its removal shows that the run got past the skipped ones.
  MakeDb(db, {{"", true}, {"rel", true}, {".\\rel2", true}, {"\\", true}, {"D:", true}, {a, true}});
  // The child's current folder is the root of its current drive D:.
  testsupport::ChildResult r = Run({db}, {{"WIN32_DRIVE_D", dir_}}, dir_);
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Exists(dir_ + "/" + kWorkDir + "/state.db"));
  EXPECT_TRUE(Exists(dir_ + "/rel/" + kWorkDir + "/state.db"));
  EXPECT_TRUE(Exists(dir_ + "/rel2/" + kWorkDir + "/state.db"));
  EXPECT_FALSE(Exists(dir_ + "/a/" + kWorkDir));
}

TEST_F(WorkdirCleaner, WorkingDirectoryThatIsALinkGoesAsALink) {
  // A removal that followed the link would empty this folder, and the nested file shows whether it
  // went down into sub-folders.
  MakeFile(dir_ + "/outside/precious.txt");
  MakeFile(dir_ + "/outside/sub/deep.txt");
  MakeFile(dir_ + "/s/kept.txt");
  ASSERT_EQ(symlink((dir_ + "/outside").c_str(), (dir_ + "/s/" + kWorkDir).c_str()), 0);
  // A link to a file outside as well.
  MakeFile(dir_ + "/outside2.txt");
  MakeFile(dir_ + "/t/kept.txt");
  ASSERT_EQ(symlink((dir_ + "/outside2.txt").c_str(), (dir_ + "/t/" + kWorkDir).c_str()), 0);
  std::string db = dir_ + "/sys.sqlite";
  MakeDb(db, {{w32::HostToWindowsUtf8(dir_ + "/s"), true}, {w32::HostToWindowsUtf8(dir_ + "/t"), true}});
  testsupport::ChildResult r = Run({db});
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(Exists(dir_ + "/s/" + kWorkDir));
  EXPECT_FALSE(Exists(dir_ + "/t/" + kWorkDir));
  for (const char* f : {"/outside/precious.txt", "/outside/sub/deep.txt", "/outside2.txt", "/s/kept.txt", "/t/kept.txt"})
    EXPECT_TRUE(Exists(dir_ + f)) << f;
}

}  // namespace
