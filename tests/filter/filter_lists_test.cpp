// The locked lists: loading (a broken file keeps the rules in force), changes, copies, and
// tests from several threads during reloads.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "blackwhitelist.h"
#include "filter_fixture.h"
#include "log_lines.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Drives the blacklist, whitelist and force-hash list classes through small rule files written to
// the temporary folder, which each test loads by its T: path. Rules are also changed in place:
// GetFilter() takes hold of the list, InsertFilter or RemoveFilter edits a section, and
// ReturnFilter() lets go before the next Test call, which would otherwise wait. A failed load is
// judged by asking again for answers that the earlier rules gave. Threaded tests share one list
// between workers and the main thread, and use separate atomics or a mutex to pass the answers
// back.
class FilterLists : public FilterFiles {
 protected:
  void SetUp() override {
    FilterFiles::SetUp();
    // One rule each for a file extension, a file size and a folder name, so a test can tell
    // whether the whole set is in force or just a part of it.
    good_ = Write("good.filter", "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"tmp\"\n"
                                  "max_size = 100\n[Directory]\nblack_name = \"cache\"\n");
    // Matches the same .tmp files as good_, but by glob. The code returned, FILTER_FILE_GLOB or
    // FILTER_FILE_EXT, therefore tells which file's rules answered.
    other_ = Write("other.filter", "[File]\nblack_glob = \"*.tmp\"\n");
    broken_ = Write("broken.filter", "[File]\nblack_ext = \"tmp\"\nblack_name = oops\n");
  }
  ustring good_, other_, broken_;
};

TEST_F(FilterLists, LoadAndTest) {
  BlackList2 b;
  // A list that was never loaded filters nothing. For the blacklist 0 means "not filtered", and
  // any other result names the rule that matched.
  EXPECT_EQ(b.TestFilePath("/a/b.tmp"), 0);
  ASSERT_EQ(b.Load(good_), 0);
  EXPECT_EQ(b.GetMajorVersion(), 1u);
  EXPECT_EQ(b.GetMinorVersion(), 0u);
  // The rule says "tmp" and the name ends in "TMP": extensions match without regard to case.
  EXPECT_EQ(b.TestFilePath("/a/b.TMP"), FILTER_FILE_EXT);
  EXPECT_EQ(b.TestFilePath("/a/b.txt"), 0);
  EXPECT_EQ(b.TestDirectoryPath("/x/cache"), FILTER_DIRECTORY_NAME);
  EXPECT_EQ(b.TestFileSize(101), FILTER_FILE_SIZE);
  // The file sets no path length, and a limit that is not set lets even 100000 pass.
  EXPECT_EQ(b.TestFullPathSize(100000), 0);
  // A new file replaces the rules whole.
  ASSERT_EQ(b.Load(other_), 0);
  // The .tmp file is still filtered, but now by the glob of the second file. The folder and size
  // rules of the first are gone, so loading does not merge.
  EXPECT_EQ(b.TestFilePath("/a/b.tmp"), FILTER_FILE_GLOB);
  EXPECT_EQ(b.TestDirectoryPath("/x/cache"), 0);
  EXPECT_EQ(b.TestFileSize(101), 0);
  b.Clear();
  EXPECT_EQ(b.TestFilePath("/a/b.tmp"), 0);
}

// A reload that fails keeps what was in force, so nothing excluded starts to sync.
TEST_F(FilterLists, FailedLoadKeepsTheRulesInForce) {
  BlackList2 b;
  ASSERT_EQ(b.Load(good_), 0);
  // Googletest allows one stderr capture at a time, so each capture has to be read back before the
  // next one starts.
  CaptureStderr();
  EXPECT_EQ(b.Load(broken_), -1);
  std::string err = GetCapturedStderr();
  // rfind with position 0 finds the text at the very start or not at all. The parser's message
  // must come first, and other log lines may follow it.
  EXPECT_EQ(err.rfind("parser: VALUE_STRING_MISSING_LEFT_QUOTE at line 3\n", 0), 0u) << err;
  EXPECT_EQ(b.TestFilePath("/a/b.tmp"), FILTER_FILE_EXT);
  EXPECT_EQ(b.TestFileSize(101), FILTER_FILE_SIZE);
  CaptureStderr();
  EXPECT_EQ(b.Load(Path("missing.filter")), -1);
  EXPECT_TRUE(testsupport::HasLogLine(
      GetCapturedStderr(),
      {"lib/blackwhitelist.cpp", "[ERROR]",
       "cannot load filter T:\\missing.filter, the rules in force are kept\n",
       "cannot load filter %s"},
      true));
  // Two failed loads in a row, one from a bad value and one from a missing file, have still left
  // the folder rule in place.
  EXPECT_EQ(b.TestDirectoryPath("/cache"), FILTER_DIRECTORY_NAME);

  // An empty list stays empty and usable after a failed first load.
  BlackList2 fresh;
  CaptureStderr();
  EXPECT_EQ(fresh.Load(broken_), -1);
  GetCapturedStderr();
  EXPECT_EQ(fresh.TestFilePath("/a/b.tmp"), 0);
  // The rule set behind a list whose sole load failed must still be a valid one that takes new
  // rules. GetFilter() gives a const pointer, hence the cast before the insert.
  const Filter* f = fresh.GetFilter();
  ustring name("x.bin");
  EXPECT_EQ(BlackList2::InsertFilter(const_cast<FileSection*>(&f->File), BlackList2::FILTER_KEY_NAME,
                                     name),
            0);
  fresh.ReturnFilter();
  EXPECT_EQ(fresh.TestFilePath("/x.bin"), FILTER_FILE_NAME);
}

TEST_F(FilterLists, WhiteAndForceHashLists) {
  ustring white = Write("w.filter", "[File]\nwhite_ext = \"doc\", \"xls\"\n");
  ustring star = Write("s.filter", "[File]\nwhite_ext = \"*\"\n");
  ustring hash = Write("h.filter", "[File]\nforce_hash_ext = \"doc\"\n");
  // Both keys have a value without quotes, so this one file fails to load in either list class.
  ustring bad = Write("b.filter", "[File]\nwhite_ext = doc\nforce_hash_ext = doc\n");

  WhiteListCpp w;
  // The whitelist returns 0 for a name that is listed and -1 for one that is not. The force-hash
  // list further down answers 1 and 0 instead, so the two results cannot be read alike.
  EXPECT_EQ(w.Test("a.doc"), -1);
  ASSERT_EQ(w.Load(white), 0);
  EXPECT_EQ(w.Test("a.DOC"), 0);
  EXPECT_EQ(w.Test("a.ppt"), -1);
  EXPECT_EQ(w.GetWhiteList()->File.white_ext.used, 2u);
  CaptureStderr();
  EXPECT_EQ(w.Load(bad), -1);
  GetCapturedStderr();
  // The failed file had no "xls", so this answer can come from nothing but the earlier list.
  EXPECT_EQ(w.Test("a.xls"), 0);
  ASSERT_EQ(w.Load(star), 0);
  // The "*" entry accepts a name without an extension and one that starts with its dot, as well as
  // an ordinary one. An empty name is still turned down.
  for (const char* n : {"README", "x.zip", ".profile"}) EXPECT_EQ(w.Test(n), 0) << n;
  EXPECT_EQ(w.Test(""), -1);
  w.Clear();
  EXPECT_EQ(w.Test("a.doc"), -1);

  ForceHashCheckListCpp h;
  ASSERT_EQ(h.Load(hash), 0);
  EXPECT_EQ(h.Test("report.DOC"), 1);
  EXPECT_EQ(h.Test("README"), 0);
  EXPECT_EQ(h.Test(""), 0);
  CaptureStderr();
  EXPECT_EQ(h.Load(bad), -1);
  EXPECT_TRUE(testsupport::HasLogLine(
      GetCapturedStderr(),
      {"lib/blackwhitelist.cpp", "[ERROR]",
       "cannot load force-hash-check list T:\\b.filter, the list in force is kept\n",
       "cannot load force-hash-check list %s"},
      true));
  // The bad file asked for "doc" too, but its load returned -1, so this answer comes from the list
  // loaded before it.
  EXPECT_EQ(h.Test("report.doc"), 1);
  h.Clear();
  EXPECT_EQ(h.Test("report.doc"), 0);
}

// One row of the insert table: where a value goes, what the insert returns, and what a path then
// tests as. A row with rc -1 expects code 0, since a refused insert must leave no rule behind.
struct InsertCase {
  const char* what;
  int section;  // 1 Common, 2 File, 3 Directory
  BlackList2::FilterKey key;
  const char* value;
  int rc;
  const char* path;  // tested as a file after the insert
  int code;
};

TEST_F(FilterLists, InsertTable) {
  // The section decides which part of the path a rule looks at. For "/.git/a" the file name "a"
  // matches nothing, but the folder ".git" does, so a file below a filtered folder gets the
  // folder's code.
  const std::vector<InsertCase> cases = {
      {"common char", 1, BlackList2::FILTER_KEY_CHAR, "#", 0, "/a#b", FILTER_COMMON_CHAR},
      {"common prefix", 1, BlackList2::FILTER_KEY_PREFIX, "~$", 0, "/~$a", FILTER_COMMON_PREFIX},
      {"common suffix", 1, BlackList2::FILTER_KEY_SUFFIX, "~", 0, "/a~", FILTER_COMMON_SUFFIX},
      {"common name", 1, BlackList2::FILTER_KEY_NAME, "Thumbs.db", 0, "/thumbs.DB", FILTER_COMMON_NAME},
      {"common path", 1, BlackList2::FILTER_KEY_PATH, "/Photos", 0, "/photos/a", FILTER_COMMON_PATH},
      {"common has no ext", 1, BlackList2::FILTER_KEY_EXT, "txt", -1, "/a.txt", 0},
      {"common has no glob", 1, BlackList2::FILTER_KEY_GLOB, "*", -1, "/a", 0},
      {"file char", 2, BlackList2::FILTER_KEY_CHAR, "%", 0, "/a%", FILTER_FILE_CHAR},
      {"file prefix", 2, BlackList2::FILTER_KEY_PREFIX, "x", 0, "/xa", FILTER_FILE_PREFIX},
      {"file suffix", 2, BlackList2::FILTER_KEY_SUFFIX, "y", 0, "/ay", FILTER_FILE_SUFFIX},
      {"file name", 2, BlackList2::FILTER_KEY_NAME, "n", 0, "/n", FILTER_FILE_NAME},
      {"file ext", 2, BlackList2::FILTER_KEY_EXT, "iso", 0, "/a.ISO", FILTER_FILE_EXT},
      {"file glob", 2, BlackList2::FILTER_KEY_GLOB, "*.part", 0, "/a.part", FILTER_FILE_GLOB},
      {"file has no path", 2, BlackList2::FILTER_KEY_PATH, "/a", -1, "/a/b", 0},
      {"directory char", 3, BlackList2::FILTER_KEY_CHAR, "!", 0, "/d!/a", FILTER_DIRECTORY_CHAR},
      {"directory prefix", 3, BlackList2::FILTER_KEY_PREFIX, "_", 0, "/_d/a", FILTER_DIRECTORY_PREFIX},
      {"directory suffix", 3, BlackList2::FILTER_KEY_SUFFIX, ".bak", 0, "/d.bak/a",
       FILTER_DIRECTORY_SUFFIX},
      {"directory name", 3, BlackList2::FILTER_KEY_NAME, ".git", 0, "/.git/a", FILTER_DIRECTORY_NAME},
      {"directory has no ext", 3, BlackList2::FILTER_KEY_EXT, "x", -1, "/d/a.x", 0},
  };
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new list for each row, so a code cannot come from the rule of an earlier row.
    BlackList2 b;
    Filter* f = const_cast<Filter*>(b.GetFilter());
    ustring v(c.value);
    // The sections have their own InsertFilter overloads, chosen by pointer type at compile time,
    // so the number in the row has to be turned into three separate calls.
    int rc = c.section == 1   ? BlackList2::InsertFilter(&f->Common, c.key, v)
             : c.section == 2 ? BlackList2::InsertFilter(&f->File, c.key, v)
                              : BlackList2::InsertFilter(&f->Directory, c.key, v);
    // The hold must end before the path is tested, because a test waits while the list is held.
    b.ReturnFilter();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(b.TestFilePath(c.path), c.code);
  }
}

TEST_F(FilterLists, NumbersAndVersion) {
  BlackList2 b;
  Filter* f = const_cast<Filter*>(b.GetFilter());
  EXPECT_EQ(BlackList2::InsertFilter(&f->Version, 1, 3), 0);
  // The cast to uint64_t selects the overload for numeric limits rather than the one for text
  // values.
  EXPECT_EQ(BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_NAME_LEN, uint64_t(4)), 0);
  EXPECT_EQ(BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_PATH_LEN, uint64_t(20)), 0);
  // The file size limit belongs to the File section, and the name and path lengths to Common. A
  // key given to the wrong section is refused with -1, even though the number itself is fine.
  EXPECT_EQ(BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_FILE_SIZE, uint64_t(10)), -1);
  EXPECT_EQ(BlackList2::InsertFilter(&f->File, BlackList2::FILTER_KEY_FILE_SIZE, uint64_t(10)), 0);
  EXPECT_EQ(BlackList2::InsertFilter(&f->File, BlackList2::FILTER_KEY_NAME_LEN, uint64_t(10)), -1);
  b.ReturnFilter();
  EXPECT_EQ(b.GetMajorVersion(), 1u);
  EXPECT_EQ(b.GetMinorVersion(), 3u);
  // "abcde" has five characters against a name limit of 4, while the whole path is well under the
  // path limit of 20, so the name's code is the one returned.
  EXPECT_EQ(b.TestFilePath("/abcde"), FILTER_COMMON_NAME_LENGTH);
  EXPECT_EQ(b.TestFullPathSize(21), FILTER_COMMON_PATH_LENGTH);
  EXPECT_EQ(b.TestFileSize(11), FILTER_FILE_SIZE);
  // A limit is the largest value still let through: 10 passes where 11 is filtered.
  EXPECT_EQ(b.TestFileSize(10), 0);
}

TEST_F(FilterLists, DuplicatesAndRemoval) {
  BlackList2 b;
  Filter* f = const_cast<Filter*>(b.GetFilter());
  ustring thumbs("Thumbs.db"), lower("thumbs.db"), other("desktop.ini"), absent("x");
  // Inserting a name that is already there returns 0, just like a real insert. Names are compared
  // without case, so "thumbs.db" counts as present and the first spelling stays. Four inserts thus
  // leave two entries, in the order they came.
  EXPECT_EQ(BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_NAME, thumbs), 0);
  EXPECT_EQ(BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_NAME, thumbs), 0);
  EXPECT_EQ(BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_NAME, lower), 0);
  EXPECT_EQ(BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_NAME, other), 0);
  EXPECT_EQ(Entries(f->Common.black_name), (std::vector<std::string>{"Thumbs.db", "desktop.ini"}));
  EXPECT_TRUE(BlackList2::StringSetValueExist(&f->Common.black_name, "THUMBS.DB"));
  // The lookup ignores case but compares whole entries: a leading part of one does not count.
  EXPECT_FALSE(BlackList2::StringSetValueExist(&f->Common.black_name, "Thumbs.d"));

  // Removal compares with case.
  EXPECT_EQ(BlackList2::RemoveFilter(&f->Common, BlackList2::FILTER_KEY_NAME, lower), 0);
  // Removing an entry that is not there also returns 0, so the count is what shows that
  // "thumbs.db" did not take "Thumbs.db" with it.
  EXPECT_EQ(f->Common.black_name.used, 2u);
  EXPECT_EQ(BlackList2::RemoveFilter(&f->Common, BlackList2::FILTER_KEY_NAME, absent), 0);
  EXPECT_EQ(BlackList2::RemoveFilter(&f->Common, BlackList2::FILTER_KEY_NAME, thumbs), 0);
  EXPECT_EQ(Entries(f->Common.black_name), (std::vector<std::string>{"desktop.ini"}));
  // The character key is refused here although InsertFilter takes it for Common. The extension key
  // is refused by both, as Common has no extension list.
  EXPECT_EQ(BlackList2::RemoveFilter(&f->Common, BlackList2::FILTER_KEY_CHAR, absent), -1);
  EXPECT_EQ(BlackList2::RemoveFilter(&f->Common, BlackList2::FILTER_KEY_EXT, absent), -1);

  ustring ext("iso"), glob("*.part");
  BlackList2::InsertFilter(&f->File, BlackList2::FILTER_KEY_EXT, ext);
  BlackList2::InsertFilter(&f->File, BlackList2::FILTER_KEY_GLOB, glob);
  EXPECT_EQ(BlackList2::RemoveFilter(&f->File, BlackList2::FILTER_KEY_EXT, ext), 0);
  EXPECT_EQ(BlackList2::RemoveFilter(&f->File, BlackList2::FILTER_KEY_GLOB, glob), 0);
  EXPECT_EQ(BlackList2::RemoveFilter(&f->File, BlackList2::FILTER_KEY_PATH, glob), -1);
  // The counts are unsigned, so the sum is zero when both lists are empty.
  EXPECT_EQ(f->File.black_ext.used + f->File.black_glob.used, 0u);
  b.ReturnFilter();
  EXPECT_EQ(b.TestFilePath("/desktop.ini"), FILTER_COMMON_NAME);
  EXPECT_EQ(b.TestFilePath("/Thumbs.db"), 0);
}

// An empty prefix, suffix, name, path or glob entry would filter every file and folder; an
// empty extension entry only the names without an extension.
TEST_F(FilterLists, EmptyEntriesAreRefusedButForExtensions) {
  // These rows need no value or path: the value is empty throughout, and the same three paths are
  // tested after each insert.
  struct Case {
    const char* what;
    int section;  // 1 Common, 2 File, 3 Directory
    BlackList2::FilterKey key;
    int rc;
  };
  const Case cases[] = {
      {"common prefix", 1, BlackList2::FILTER_KEY_PREFIX, -1},
      {"common suffix", 1, BlackList2::FILTER_KEY_SUFFIX, -1},
      {"common name", 1, BlackList2::FILTER_KEY_NAME, -1},
      {"common path", 1, BlackList2::FILTER_KEY_PATH, -1},
      {"file prefix", 2, BlackList2::FILTER_KEY_PREFIX, -1},
      {"file suffix", 2, BlackList2::FILTER_KEY_SUFFIX, -1},
      {"file name", 2, BlackList2::FILTER_KEY_NAME, -1},
      {"file glob", 2, BlackList2::FILTER_KEY_GLOB, -1},
      {"directory prefix", 3, BlackList2::FILTER_KEY_PREFIX, -1},
      {"directory suffix", 3, BlackList2::FILTER_KEY_SUFFIX, -1},
      {"directory name", 3, BlackList2::FILTER_KEY_NAME, -1},
      {"file ext", 2, BlackList2::FILTER_KEY_EXT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BlackList2 b;
    Filter* f = const_cast<Filter*>(b.GetFilter());
    ustring empty("");
    int rc = c.section == 1   ? BlackList2::InsertFilter(&f->Common, c.key, empty)
             : c.section == 2 ? BlackList2::InsertFilter(&f->File, c.key, empty)
                              : BlackList2::InsertFilter(&f->Directory, c.key, empty);
    b.ReturnFilter();
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(b.TestDirectoryPath("/Music"), 0);
    EXPECT_EQ(b.TestFilePath("/Music/a.mp3"), 0);
    // With an empty extension entry in force, "README" is filtered because it has no extension,
    // while "a.mp3" above has one and passes. After a refused insert both pass.
    EXPECT_EQ(b.TestFilePath("/README"), c.rc == 0 ? FILTER_FILE_EXT : 0);
  }

  // The same entry written by hand into a file: the file loads and filters nothing.
  ustring empty_path = Write("empty-path.filter",
                             "[Version]\nmajor = 1\nminor = 0\n[Common]\n"
                             "black_dir_prefix = \"\\x00\"\n[File]\nblack_glob = \"\\x00\"\n");
  BlackList2 b;
  CaptureStdout();
  ASSERT_EQ(b.Load(empty_path), 0);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("warning: empty entry of (black_dir_prefix) skipped at line 5"),
            std::string::npos)
      << out;
  // The paths run from the bare root, which has no name at all, to a file two folders deep.
  for (const char* path : {"/", "/a", "/Music/a.mp3", "/x/y/z.txt"}) {
    EXPECT_EQ(b.TestFilePath(path), 0) << path;
    EXPECT_EQ(b.TestDirectoryPath(path), 0) << path;
  }
}

// A file that cannot be read to its end is a failed load: the rules in force stay.
TEST_F(FilterLists, ReadErrorKeepsTheRulesInForce) {
  const ustring unreadable = UnreadableFile();
  BlackList2 b;
  ASSERT_EQ(b.Load(good_), 0);
  CaptureStderr();
  EXPECT_EQ(b.Load(unreadable), -1);
  EXPECT_EQ(GetCapturedStderr().rfind("parser: FILE_IO_ERROR at line 0\n", 0), 0u);
  EXPECT_EQ(b.TestFilePath("/a/b.tmp"), FILTER_FILE_EXT);
  EXPECT_EQ(b.TestDirectoryPath("/x/cache"), FILTER_DIRECTORY_NAME);

  WhiteListCpp w;
  ASSERT_EQ(w.Load(Write("w.filter", "[File]\nwhite_ext = \"doc\"\n")), 0);
  ForceHashCheckListCpp h;
  ASSERT_EQ(h.Load(Write("h.filter", "[File]\nforce_hash_ext = \"doc\"\n")), 0);
  // One capture covers both failing loads. Its text is dropped, as the results and the answers
  // afterwards are what matter here.
  CaptureStderr();
  EXPECT_EQ(w.Load(unreadable), -1);
  EXPECT_EQ(h.Load(unreadable), -1);
  GetCapturedStderr();
  EXPECT_EQ(w.Test("a.doc"), 0);
  EXPECT_EQ(h.Test("a.doc"), 1);
}

// Write goes through filter_write: on a full device it fails and the old file stays whole.
TEST_F(FilterLists, WriteToAFullDeviceKeepsTheOldFile) {
  // The file-size limit needs no root rights, unlike the tmpfs kind, so the test can insist that
  // the device is ready.
  FullDevice dev(FullDevice::FILE_SIZE_LIMIT);
  ASSERT_TRUE(dev.ok());
  BlackList2 b;
  ASSERT_EQ(b.Load(good_), 0);
  // The old file has to be written before Fill() sets the limit, since its exact bytes are what
  // the failed write is compared with.
  ASSERT_EQ(b.Write(ustring("F:\\blacklist.filter")), 0);
  const std::string before = testsupport::ReadHostFile(dev.host() + "/blacklist.filter");
  Filter* f = const_cast<Filter*>(b.GetFilter());
  // Each added rule is at least 16 characters long, so 2000 of them need over 32000 bytes, far
  // beyond the 4096 allowed below. The write can start but cannot finish.
  AddManyRules(f);
  b.ReturnFilter();
  dev.Fill(4096);
  EXPECT_EQ(b.Write(ustring("F:\\blacklist.filter")), -1);
  // The limit applies to the whole process, not just to this folder, so it is lifted as soon as
  // the failing write is over.
  dev.Unlimit();
  EXPECT_EQ(testsupport::ReadHostFile(dev.host() + "/blacklist.filter"), before);
  // The folder holds the old file and nothing else, so a partly written temporary file would show
  // up here.
  EXPECT_EQ(FolderNames(dev.host()), (std::vector<std::string>{"blacklist.filter"}));
  BlackList2 back;
  ASSERT_EQ(back.Load(ustring("F:\\blacklist.filter")), 0);
  EXPECT_EQ(back.TestFilePath("/a/b.tmp"), FILTER_FILE_EXT);
  EXPECT_EQ(back.TestDirectoryPath("/folder/number/7"), 0) << "none of the unwritten rules";
}

// A test copies the rule set's pointer and runs on that copy: a change made while it runs
// is seen by the next test, and never half-made.
TEST_F(FilterLists, ChangesBetweenGetAndReturnAreSeenByTheNextTest) {
  // The rules are loaded first so that the insert adds to a set in force. The .tmp answer further
  // down shows that the loaded rules outlive the change.
  BlackList2 b;
  ASSERT_EQ(b.Load(good_), 0);
  Filter* f = const_cast<Filter*>(b.GetFilter());
  ustring music("/Music");
  ASSERT_EQ(BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_PATH, music), 0);
  b.ReturnFilter();
  EXPECT_EQ(b.TestDirectoryPath("/Music"), FILTER_COMMON_PATH);
  EXPECT_EQ(b.TestFilePath("/a/b.tmp"), FILTER_FILE_EXT);
  // The pointer is fetched again because ReturnFilter() ended the earlier hold. Editing through
  // the old one would bypass the lock.
  f = const_cast<Filter*>(b.GetFilter());
  ASSERT_EQ(BlackList2::RemoveFilter(&f->Common, BlackList2::FILTER_KEY_PATH, music), 0);
  b.ReturnFilter();
  EXPECT_EQ(b.TestDirectoryPath("/Music"), 0);
}

TEST_F(FilterLists, CopiesAndWrite) {
  BlackList2 a;
  ASSERT_EQ(a.Load(good_), 0);
  BlackList2 copy(a);
  EXPECT_EQ(copy.TestFilePath("/b.tmp"), FILTER_FILE_EXT);
  BlackList2 assigned;
  assigned = a;
  EXPECT_EQ(assigned.TestFileSize(101), FILTER_FILE_SIZE);
  // Self-assignment must keep the rules. An assignment that emptied its target before copying
  // would lose them here, and the folder test below would give 0.
  assigned = assigned;
  EXPECT_EQ(assigned.TestDirectoryPath("/cache"), FILTER_DIRECTORY_NAME);
  // Copies are independent.
  a.Clear();
  // The original was cleared after the copy was made, so an answer here shows that the copy owns
  // its rules.
  EXPECT_EQ(copy.TestFilePath("/b.tmp"), FILTER_FILE_EXT);
  EXPECT_EQ(a.TestFilePath("/b.tmp"), 0);

  ASSERT_EQ(copy.Write(Path("written.filter")), 0);
  BlackList2 back;
  ASSERT_EQ(back.Load(Path("written.filter")), 0);
  EXPECT_EQ(back.TestFilePath("/b.tmp"), FILTER_FILE_EXT);
  EXPECT_EQ(back.TestDirectoryPath("/cache"), FILTER_DIRECTORY_NAME);
  // The folder "missing" does not exist, so the file cannot be created there and the write reports
  // -1.
  EXPECT_EQ(copy.Write(Path("missing\\x.filter")), -1);

  EXPECT_EQ(&BlackList2::getInstance(), &BlackList2::getInstance());
}

// Several threads test while the rules are reloaded, now from a broken file, now from one
// of two good ones: every answer comes from a complete rule set, never from an empty one.
TEST_F(FilterLists, BrokenReloadUnderConcurrentTests) {
  BlackList2 b;
  ASSERT_EQ(b.Load(good_), 0);
  std::atomic<bool> stop(false);
  std::atomic<long> wrong(0), tests(0);
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // The workers use the list and the counters by reference, so they have to be joined before
    // these locals go out of scope.
    workers.emplace_back([&] {
      while (!stop.load()) {
        int rc = b.TestFilePath("/dir/file.tmp");
        // The good file answers by extension and the other one by glob. Anything else, 0 above
        // all, means a test saw an empty or half-loaded set.
        if (rc != FILTER_FILE_EXT && rc != FILTER_FILE_GLOB) ++wrong;
        ++tests;
      }
    });
  }
  CaptureStderr();
  int failed = 0;
  // Each round has one load that must fail and one that must succeed, which makes 300 failures in
  // all. Even rounds load other_ and odd ones good_, so round 299 leaves good_ in force and the
  // last check expects the extension code.
  for (int i = 0; i < 300; ++i) {
    if (b.Load(broken_) != 0) ++failed;
    if (b.Load(i % 2 ? good_ : other_) != 0) ++failed;
  }
  // Let the workers see the last rules too before stopping them.
  long seen = tests.load();
  while (tests.load() < seen + 100) std::this_thread::yield();
  // The flag is set after the extra tests have been counted, so the workers have also run against
  // the final rules.
  stop = true;
  for (std::thread& w : workers) w.join();
  GetCapturedStderr();
  EXPECT_EQ(failed, 300);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(b.TestFilePath("/dir/file.tmp"), FILTER_FILE_EXT);
}

// One thread testing more lists than it keeps copies for, and a new list where an old one
// lay in memory: each answer comes from its own list's rules.
TEST_F(FilterLists, ManyListsOnOneThread) {
  // Held by pointer, so the lists keep their addresses while the vector grows.
  std::vector<std::unique_ptr<BlackList2>> lists;
  for (int i = 0; i < 20; ++i) {
    lists.emplace_back(new BlackList2);
    Filter* f = const_cast<Filter*>(lists.back()->GetFilter());
    ustring name(("n" + std::to_string(i)).c_str());
    BlackList2::InsertFilter(&f->Common, BlackList2::FILTER_KEY_NAME, name);
    lists.back()->ReturnFilter();
  }
  // Later rounds come back to a list after the 19 others have been tested, so its rules must still
  // be found once other lists have been used in between.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      ustring own(("/n" + std::to_string(i)).c_str());
      // The next list's name, wrapping from 19 to 0. List i has no rule for it, so a match would
      // mean that another list's rules gave the answer.
      ustring other(("/n" + std::to_string((i + 1) % 20)).c_str());
      ASSERT_EQ(lists[i]->TestFilePath(own), FILTER_COMMON_NAME) << i;
      ASSERT_EQ(lists[i]->TestFilePath(other), 0) << i;
    }
  }
  for (int i = 0; i < 20; ++i) {
    // The new list has no rules, so the name its predecessor filtered must now pass.
    lists[i].reset(new BlackList2);
    EXPECT_EQ(lists[i]->TestFilePath(("/n" + std::to_string(i)).c_str()), 0) << i;
  }
}

// A holder of GetFilter() keeps the list to itself: tests wait until ReturnFilter().
TEST_F(FilterLists, GetFilterIsExclusive) {
  BlackList2 b;
  // Taken before the thread starts, so the tester cannot get its answer ahead of the insert.
  Filter* f = const_cast<Filter*>(b.GetFilter());
  std::atomic<int> result(1);
  std::thread tester([&] { result = b.TestFilePath("/x.iso"); });
  ustring iso("iso");
  BlackList2::InsertFilter(&f->File, BlackList2::FILTER_KEY_EXT, iso);
  b.ReturnFilter();
  tester.join();
  // The rule went in while the list was held, so the tester finds it however late it runs. Had it
  // been let through early, it would have seen an empty list and returned 0.
  EXPECT_EQ(result.load(), FILTER_FILE_EXT);
}

// A thread that tested before keeps its own copy of the rules: a reload from another
// thread reaches its next test, and a holder of GetFilter() still makes it wait.
TEST_F(FilterLists, AThreadWithACopySeesReloadsAndWaitsForTheHolder) {
  BlackList2 b;
  ASSERT_EQ(b.Load(good_), 0);
  // Guards the four variables below, which carry questions and answers between the two threads.
  // The list has its own locking and is not covered by it.
  std::mutex m;
  std::condition_variable cv;
  // Questions are numbered: asked is the latest one put, and answered is the number of the one
  // that answer belongs to. An old answer can thus not be taken for a new one.
  int asked = 0, answered = 0, answer = -1;
  bool quit = false;
  // One thread answers all the questions, because the copy of the rules belongs to the thread. A
  // new thread for each question would have no earlier copy to go stale.
  std::thread tester([&] {
    std::unique_lock<std::mutex> g(m);
    for (int seen = 0;;) {
      // The condition compares numbers, so a question put before the thread starts waiting is not
      // missed.
      cv.wait(g, [&] { return quit || asked > seen; });
      if (quit) return;
      seen = asked;
      // The mutex must be free during the test, which may block while the main thread holds the
      // list. If it were kept, the main thread would stop at its own lock of m and never reach
      // ReturnFilter(), and both would hang.
      g.unlock();
      const int rc = b.TestFilePath("/dir/file.tmp");
      g.lock();
      answer = rc;
      answered = seen;
      cv.notify_all();
    }
  });
  // Runs one test on the tester thread as if it were a plain call: it puts the next number and
  // sleeps until that same number has been answered.
  auto ask = [&] {
    std::unique_lock<std::mutex> g(m);
    const int n = ++asked;
    cv.notify_all();
    cv.wait(g, [&] { return answered == n; });
    return answer;
  };
  EXPECT_EQ(ask(), FILTER_FILE_EXT);
  b.Clear();
  EXPECT_EQ(ask(), 0) << "the copy taken before the reload";
  ASSERT_EQ(b.Load(good_), 0);
  EXPECT_EQ(ask(), FILTER_FILE_EXT);

  // From here until ReturnFilter() the question is put by hand. ask() would wait for an answer
  // that cannot come while this thread holds the list.
  Filter* f = const_cast<Filter*>(b.GetFilter());
  {
    std::lock_guard<std::mutex> g(m);
    ++asked;
    cv.notify_all();
  }
  ustring ext("tmp");
  ASSERT_EQ(BlackList2::RemoveFilter(&f->File, BlackList2::FILTER_KEY_EXT, ext), 0);
  {
    std::lock_guard<std::mutex> g(m);
    // Three questions have been answered and the fourth is open, so answered must still be 3
    // against 4 asked. A tester that used its old copy without waiting could have made them equal.
    EXPECT_NE(answered, asked) << "answered while the rules were held";
  }
  b.ReturnFilter();
  {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return answered == asked; });
    // The holder removed the "tmp" rule, and nothing else in the loaded file matches this path.
    // The thread's earlier copy would still have given the extension code.
    EXPECT_EQ(answer, 0) << "the rules as the holder left them";
    // Set under the mutex and followed by a wake-up, so the tester leaves its loop. Without it the
    // join below would wait forever.
    quit = true;
    cv.notify_all();
  }
  tester.join();
}

}  // namespace
