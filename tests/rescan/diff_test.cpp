// The comparison of a folder's two lists, the disk's and the database's, and the events that
// its differences queue.
#include <algorithm>

#include "event-helper.h"
#include "rescan_fixture.h"

namespace rescantest {
namespace {

// One entry for either list. Paths start with a slash and are relative to the compared folder,
// which the diff puts in front of them: "/d" under root "/docs" is queued as "/docs/d".
struct Item {
  const char* path;
  bool dir;
  uint32_t mtime;
  uint64_t size;
  const char* acl;
};

// The defaults make two files of the same path equal, so a case spells out just the attribute that
// differs, such as size 6 against 5.
Item F(const char* path, uint32_t mtime = 1000, uint64_t size = 5, const char* acl = "") {
  return Item{path, false, mtime, size, acl};
}
Item Dir(const char* path) { return Item{path, true, 7, 0, ""}; }

// It returns void because gtest's ASSERT macros need that; a failure ends this function and not
// its caller. Items go in as written, which need not be sorted: one case lists "/d/b.txt" before
// "/d/a.txt".
void Fill(FileList& list, const std::vector<Item>& items) {
  for (const Item& i : items) {
    if (i.dir)
      ASSERT_LE(0, list.AddDirectory(i.path, i.mtime, ustring(i.acl))) << i.path;
    else
      ASSERT_EQ(0, list.AddFile(i.path, i.mtime, i.size, ustring(i.acl))) << i.path;
  }
}

// Unlike the walks run through the dispatcher, these tests build both lists in memory and call the
// comparison directly, so neither files on the disk nor rows in the database have to match the
// items.
class DiffTest : public WalkTest {
 protected:
  // The comparison of `disk` against `rows` for the folder `root` of session s1.
  int Diff(const char* root, const std::vector<Item>& disk, const std::vector<Item>& rows, bool merge,
           const int* abort_flag = nullptr) {
    // Tests call this several times, so the context is rebuilt for each comparison, in the same
    // order as the fixture's Run: clear, event, entry, connection, update.
    context.Clear();
    // The merge choice goes in twice, as F_MERGE in the event's mode and as an argument of the
    // comparison; both come from one parameter so that they agree.
    context.SetEvent(Rescan(root, merge));
    context.SetEntry(entry);
    context.SetConnection(connection);
    context.Update();
    // Both lists are built on this one pool. Declared before them, it is destroyed after them.
    StringBuffer pool;
    FileList fs(pool), db(pool);
    Fill(fs, disk);
    Fill(db, rows);
    return EventHelper::GenerateEventByDiff(context, ustring(root), fs, db, merge, abort_flag);
  }
};

TEST_F(DiffTest, DifferencesBecomeUploadsRemovalsOrForcedDownloads) {
  struct Case {
    const char* name;
    const char* root;
    std::vector<Item> disk, rows;
    bool merge;
    // Compared without sorting, so the order in which the manager hands events out is part of the
    // expectation.
    Texts queued;
  } cases[] = {
      {"equal lists", "/", {Dir("/d"), F("/d/x"), F("/a.txt")}, {Dir("/d"), F("/d/x"), F("/a.txt")}, false, {}},
      {"folder only on the disk", "/", {Dir("/d"), F("/d/b.txt"), F("/d/a.txt")}, {}, false,
       {"up dir /d", "up /d/a.txt", "up /d/b.txt"}},
      {"folder only on the disk, below a folder", "/docs", {Dir("/d"), F("/d/a.txt")}, {}, false,
       {"up dir /docs/d", "up /docs/d/a.txt"}},
      {"file only in the database", "/", {}, {F("/gone.txt")}, false, {"rm /gone.txt"}},
      {"file only in the database, merging", "/", {}, {F("/gone.txt")}, true, {"dl /gone.txt"}},
      {"folder only in the database", "/docs", {}, {Dir("/old"), F("/old/x")}, false,
       {"rm dir /docs/old", "rm /docs/old/x"}},
      {"other size", "/", {F("/a", 1000, 6)}, {F("/a", 1000, 5)}, false, {"up /a"}},
      {"other time", "/", {F("/a", 1001)}, {F("/a", 1000)}, false, {"up /a"}},
      {"an ACL hash in the row", "/", {F("/a")}, {F("/a", 1000, 5, "acl")}, false, {"up /a"}},
      {"folders are not compared by their attributes", "/", {Dir("/d")}, {Item{"/d", true, 99, 0, "acl"}}, false,
       {}},
      {"a folder on the disk, a file in the database", "/", {Dir("/a"), F("/a/x")}, {F("/a")}, false,
       {"up dir /a", "up /a/x"}},
      {"a folder on the disk, a file in the database, merging", "/", {Dir("/a")}, {F("/a")}, true,
       {"dl /a", "up dir /a"}},
      {"a file on the disk, a folder in the database", "/", {F("/a")}, {Dir("/a")}, false, {"up /a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, Diff(c.root, c.disk, c.rows, c.merge));
    const Texts got = Queued();
    EXPECT_EQ(c.queued, got);
    // Joining root "/" with "/a" must give "/a"; a plain concatenation would give "//a".
    for (const std::string& t : got) EXPECT_EQ(std::string::npos, t.find("//")) << t;
  }
}

// Names with a byte below "/" ("a.txt", "a b", "a-1") sort between the folder "a" and its
// contents when whole paths are compared bytewise.
TEST_F(DiffTest, ANameBesideAFolderOfItsPrefixIsMatchedToItself) {
  for (const char* other : {"/a.txt", "/a b", "/a-1", "/a!"}) {
    SCOPED_TRACE(other);
    const std::vector<Item> both = {Dir("/a"), F("/a/x"), Dir("/a/y"), F("/a/y/z")};
    std::vector<Item> with = both;
    with.push_back(F(other));
    // The extra name is on the disk only and must be the single upload. With the lists swapped it
    // is the single removal, and with equal lists nothing is queued, even when merging.
    EXPECT_EQ(0, Diff("/", with, both, false));
    EXPECT_EQ(Texts{std::string("up ") + other}, Queued());
    EXPECT_EQ(0, Diff("/", both, with, false));
    EXPECT_EQ(Texts{std::string("rm ") + other}, Queued());
    EXPECT_EQ(0, Diff("/", with, with, true));
    EXPECT_EQ(Texts{}, Queued());
  }
}

// A folder's contents come directly after it: "/a/x" sorts before "/a.txt" although "." (0x2e) is
// below "/" (0x2f). Other bytes compare unsigned, so 0xc3 ranks above the separator. The last case
// needs byte order, 0xef before 0xf0; UTF-16 units would put the surrogate pair first.
TEST_F(DiffTest, PathOrderRanksTheSeparatorBelowEveryByte) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"/a", "/a", 0},         {"/a", "/a/x", -1},     {"/a/x", "/a.txt", -1}, {"/a/x", "/a b", -1},
      {"/a/x", "/a-1", -1},    {"/b", "/a/z", 1},      {"/a\xc3\xa9", "/a/z", 1}, {"/ab", "/a", 1},
      {"/a/\xef\xbc\xa1", "/a/\xf0\x9f\x98\x80", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    const int got = EventHelper::ComparePaths(ustring(c.a), ustring(c.b));
    // Reduces the result to -1, 0 or 1, since just its sign matters. The swapped call must give
    // the opposite sign.
    EXPECT_EQ(c.sign, (got > 0) - (got < 0));
    const int back = EventHelper::ComparePaths(ustring(c.b), ustring(c.a));
    EXPECT_EQ(-c.sign, (back > 0) - (back < 0));
  }
}

TEST_F(DiffTest, ARemovalTheBlackListBlocksIsKeptAsAFilteredEvent) {
  dir.write("black.filter", "[Version]\nmajor = 1\nminor = 0\n[File]\nblack_ext = \"tmp\"\n"
                            "[Directory]\nblack_name = \"cache\"\n");
  ASSERT_EQ(0, entry.black_list->Load(ustring(dir.win("black.filter").c_str())));
  // Of the three rows without a disk entry, "/x.tmp" matches the blocked extension and "/cache"
  // the blocked folder name, which leaves "/gone" as the one removal queued.
  EXPECT_EQ(0, Diff("/", {F("/keep")}, {F("/keep"), F("/x.tmp"), Dir("/cache"), F("/gone")}, false));
  EXPECT_EQ(Texts{"rm /gone"}, Queued());
  std::vector<FilteredEvent> held;
  ASSERT_EQ(0, entry.event_db->getLocalFilteredEvent(FilteredEvent::FILTERED_SELECTIVE_SYNC,
                                                     std::vector<std::string>(), held));
  std::vector<std::string> paths;
  for (const FilteredEvent& f : held) paths.push_back(enginetest::U(f.path) + (f.file_type ? " dir" : ""));
  // Sorted so that the check does not depend on the order in which the database returns the held
  // events.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ((std::vector<std::string>{"/cache dir", "/x.tmp"}), paths);
}

// The flag is set before each call. The three calls cover uploads together with a removal, an
// upload alone and a forced download; the queue is read once at the end, so an event from any of
// them would show.
TEST_F(DiffTest, AnAbortQueuesNothing) {
  const int abort_flag = 1;
  EXPECT_EQ(-1, Diff("/", {Dir("/new"), F("/new/a")}, {F("/gone")}, false, &abort_flag));
  EXPECT_EQ(-1, Diff("/", {Dir("/new")}, {}, false, &abort_flag));
  EXPECT_EQ(-1, Diff("/", {}, {F("/gone")}, true, &abort_flag));
  EXPECT_EQ(Texts{}, Queued());
}

}  // namespace
}  // namespace rescantest
