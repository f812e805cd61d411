// The file tree: adding by folder number and by path, the name pool, and the reverse walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flist.h"

namespace {

// The walk in its order: "d path" for folders, "f path" for files.
std::vector<std::string> Walk(const FileList& list) {
  std::vector<std::string> out;
  // The loop stops at rend, which stands on the root, so the root itself is left out of the
  // result.
  for (FileList::reverse_iterator it = list.rbegin(); it != list.rend(); ++it)
    out.push_back(std::string(it->is_dir() ? "d " : "f ") + it->path.c_str_utf8());
  return out;
}

// The size and hash have defaults so that a case about the order alone can pass just a time.
// Folder cases pass a size on purpose, to show that it is dropped.
FileList::Attribute Attr(uint32_t mtime, uint64_t size = 0, const char* hash = "") {
  FileList::Attribute a;
  a.mtime = mtime;
  a.size = size;
  a.acl_hash = hash;
  return a;
}

TEST(FileListTest, AnOnlyRootTreeWalksNothing) {
  StringBuffer pool;
  FileList list(pool);
  EXPECT_TRUE(list.rbegin() == list.rend());
  EXPECT_TRUE(Walk(list).empty());
  // The root is node 0 and is there from the start, so the node count is one more than the number
  // of folders added.
  EXPECT_EQ(1u, list.node.size());
  EXPECT_STREQ("/", list.root.name.ptr);
}

// The entries of add are applied in turn, so a later one may find its folder made already: in the
// first case "d /b" comes before "f /b/x".
struct WalkCase {
  const char* what;
  std::vector<std::string> add;  // "f path" or "d path", added by path
  std::vector<std::string> walk;
};

TEST(FileListTest, TheWalkYieldsEveryEntryAfterItsContentByDescendingName) {
  // Files and folders of one level are sorted together, and a folder follows its whole content. In
  // "mixed levels" the root level gives d, c, b, a; before "/c" itself come its entries z and e.
  // In "bytes order" 'a' (0x61) is above 'B' (0x42), which is above 'A' (0x41), so case is not
  // folded.
  const std::vector<WalkCase> cases = {
      {"files and a folder", {"f /a", "f /c", "d /b", "f /b/x"}, {"f /c", "f /b/x", "d /b", "f /a"}},
      {"bytes order", {"f /A", "f /a", "f /B"}, {"f /a", "f /B", "f /A"}},
      {"mixed levels",
       {"f /b", "f /d", "d /a", "f /c/z", "d /c/e"},
       {"f /d", "f /c/z", "d /c/e", "d /c", "f /b", "d /a"}},
      {"deep chain", {"f /p/q/r/s.txt"}, {"f /p/q/r/s.txt", "d /p/q/r", "d /p/q", "d /p"}},
      {"folders only", {"d /x/y", "d /x/z", "d /w"}, {"d /x/z", "d /x/y", "d /x", "d /w"}},
      {"files after a deep folder",
       {"f /m/n/o", "f /m/a", "f /z", "f /b"},
       {"f /z", "f /m/n/o", "d /m/n", "f /m/a", "d /m", "f /b"}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    StringBuffer pool;
    FileList list(pool);
    for (const std::string& a : c.add) {
      // The first letter picks the call and +2 skips that letter and the blank. A file gives 0 and
      // a folder gives the number of folders made, so success is tested as not negative.
      int rc = a[0] == 'f' ? list.AddFile(a.c_str() + 2, Attr(1)) : list.AddDirectory(a.c_str() + 2, Attr(1));
      ASSERT_GE(rc, 0) << a;
    }
    EXPECT_EQ(c.walk, Walk(list));
  }
}

TEST(FileListTest, EntriesCarryTheirAttributesAndTheEndIsTheRoot) {
  StringBuffer pool;
  FileList list(pool);
  ASSERT_EQ(1, list.AddDirectory("/d", Attr(7, 99, "dh")));
  ASSERT_EQ(0, list.AddFile("/d/f", Attr(8, 5, "fh")));
  FileList::reverse_iterator it = list.rbegin();
  EXPECT_TRUE(it->is_file());
  EXPECT_EQ(Attr(8, 5, "fh"), it->attr);
  ++it;
  EXPECT_TRUE(it->is_dir());
  EXPECT_EQ(ustring("/d"), it->path);
  // The size 99 given for the folder is stored as 0, while the time and the hash are kept.
  EXPECT_EQ(Attr(7, 0, "dh"), it->attr);
  ++it;
  EXPECT_TRUE(it == list.rend());
  EXPECT_TRUE(it->is_dir());
  // The root's path is empty although its name is "/", so code that prints the end must not expect
  // a slash.
  EXPECT_TRUE(it->path.empty());
  EXPECT_EQ(FileList::Attribute(), it->attr);
  // Past the end nothing moves.
  ++it;
  EXPECT_TRUE(it == list.rend());
}

TEST(FileListTest, AddingByPathMakesTheParentsAndRefusesClashes) {
  StringBuffer pool;
  FileList list(pool);
  // The result stays 0 although the folder "/a" was made on the way: for a file the made parents
  // are not counted.
  EXPECT_EQ(0, list.AddFile("/a/b.txt", Attr(3, 4, "h")));
  ASSERT_EQ(2u, list.node.size());
  EXPECT_STREQ("a", list.node[1]->name.ptr);
  // The given attributes go to the last component; a parent made on the way starts with default
  // ones until it is added by itself.
  EXPECT_EQ(FileList::Attribute(), list.node[1]->attr);
  EXPECT_EQ(&list.root, list.node[1]->parent);
  // The same file again, a file over a folder, a folder over a file, a path ending in "/".
  EXPECT_EQ(-1, list.AddFile("/a/b.txt", Attr(9)));
  // The refused second add left the first entry as it was: the time is still 3, not 9.
  EXPECT_EQ(Attr(3, 4, "h"), list.node[1]->file.begin()->attr);
  EXPECT_EQ(-1, list.AddFile("/a", Attr(1)));
  EXPECT_EQ(-1, list.AddDirectory("/a/b.txt", Attr(1)));
  EXPECT_EQ(-1, list.AddDirectory("/a/b.txt/c", Attr(1)));
  EXPECT_EQ(-1, list.AddFile("/a/b.txt/c", Attr(1)));
  EXPECT_EQ(-1, list.AddFile("/a/", Attr(1)));
  EXPECT_EQ(-1, list.AddFile("", Attr(1)));
  // Empty components are skipped; a path without "/" lands in the root.
  EXPECT_EQ(0, list.AddFile("//a///c.txt", Attr(1)));
  EXPECT_EQ(0, list.AddFile("top", Attr(1)));
  // There is a single "/a", so the path with doubled slashes landed in the folder made before.
  EXPECT_EQ((std::vector<std::string>{"f /top", "f /a/c.txt", "f /a/b.txt", "d /a"}), Walk(list));
}

TEST(FileListTest, AddDirectoryCountsWhatItMadeAndReplacesTheAttributes) {
  StringBuffer pool;
  FileList list(pool);
  EXPECT_EQ(2, list.AddDirectory("/a/b", Attr(5, 1234, "x")));
  ASSERT_EQ(3u, list.node.size());
  EXPECT_EQ(FileList::Attribute(), list.node[1]->attr);
  EXPECT_EQ(Attr(5, 0, "x"), list.node[2]->attr);
  // Adding a folder that exists is no error by path: nothing is made, so the count is 0, but the
  // attributes are replaced.
  EXPECT_EQ(0, list.AddDirectory("/a/b", Attr(6, 77, "y")));
  EXPECT_EQ(Attr(6, 0, "y"), list.node[2]->attr);
  EXPECT_EQ(3u, list.node.size());
  // The root itself.
  EXPECT_EQ(0, list.AddDirectory("/", Attr(9, 9, "r")));
  EXPECT_EQ(Attr(9, 0, "r"), list.root.attr);
  EXPECT_EQ(0, list.AddDirectory("", Attr(10)));
  EXPECT_EQ(10u, list.root.attr.mtime);
}

TEST(FileListTest, AddingByNumberUsesTheFolderNumbers) {
  StringBuffer pool;
  FileList list(pool);
  // By number the result is the number of the new folder, not a count: 1 for "a", then 2 for "b",
  // which serves as the parent below.
  EXPECT_EQ(1, list.AddDirectory(0, "a", 4, ustring("h")));
  EXPECT_EQ(2, list.AddDirectory(1, "b", Attr(1, 50)));
  EXPECT_EQ(0u, list.node[2]->attr.size);
  EXPECT_EQ(0, list.AddFile(2, "f", 1, 2, ustring("")));
  EXPECT_EQ(-1, list.AddFile(2, "f", Attr(1)));
  // Unlike the call by path, the call by number refuses a folder that is there already. Files and
  // folders of one parent also share their names, as the next two lines show.
  EXPECT_EQ(-1, list.AddDirectory(1, "b", Attr(1)));
  EXPECT_EQ(-1, list.AddDirectory(2, "f", Attr(1)));
  EXPECT_EQ(-1, list.AddFile(1, "b", Attr(1)));
  EXPECT_EQ(-1, list.AddFile(-1, "x", Attr(1)));
  EXPECT_EQ(-1, list.AddDirectory(-3, "x", Attr(1)));
  EXPECT_EQ((std::vector<std::string>{"f /a/b/f", "d /a/b", "d /a"}), Walk(list));
}

TEST(FileListTest, TreesOverOnePoolShareTheirNames) {
  StringBuffer pool;
  FileList disk(pool), rows(pool);
  ASSERT_EQ(0, disk.AddFile("/common/name.txt", Attr(1)));
  ASSERT_EQ(0, rows.AddFile("/common/name.txt", Attr(2)));
  // Equal pointers, not just equal text: the second tree got the name that the first had put in
  // the pool.
  EXPECT_EQ(disk.node[1]->name.ptr, rows.node[1]->name.ptr);
  EXPECT_EQ(disk.node[1]->file.begin()->name.ptr, rows.node[1]->file.begin()->name.ptr);
  EXPECT_EQ(3u, pool.dic.size());  // "/", "common", "name.txt"
  EXPECT_EQ(1, pool.used);
}

TEST(FileListTest, ThePoolGrowsByChunksAndNeverMovesAName) {
  StringBuffer pool;
  EXPECT_EQ(512u, pool.chunk[0].capacity);
  StringBuffer::String small = pool.Intern("small");
  ASSERT_NE(nullptr, small.ptr);
  // Longer than the room left in every chunk: a new chunk of twice its size.
  std::string big(700, 'b');
  StringBuffer::String b = pool.Intern(big.c_str());
  ASSERT_NE(nullptr, b.ptr);
  EXPECT_EQ(2, pool.used);
  // The name needs 701 bytes with its ending zero, and twice that is 1402.
  EXPECT_EQ(1402u, pool.chunk[1].capacity);
  // A short name still fits the first chunk; the next new chunk doubles the last.
  StringBuffer::String s2 = pool.Intern("again");
  EXPECT_GE(s2.ptr, pool.chunk[0].data);
  EXPECT_LT(s2.ptr, pool.chunk[0].data + 512);
  std::string mid(1000, 'm');
  ASSERT_NE(nullptr, pool.Intern(mid.c_str()).ptr);
  EXPECT_EQ(3, pool.used);
  // The name needs 1001 bytes. The second chunk has at most 1402 - 701 = 701 left, so a third is
  // made: twice the last one, 2804, which is more than the 2002 that the name alone would ask for.
  EXPECT_EQ(2804u, pool.chunk[2].capacity);
  EXPECT_STREQ("small", small.ptr);
  EXPECT_EQ(big, b.ptr);
  EXPECT_EQ(small.ptr, pool.Intern("small").ptr);
}

// Long paths are kept whole: two paths that differ only after 4095 bytes stay two entries,
// and a name longer than 1023 bytes stays one name.
TEST(FileListTest, LongPathsAndNamesAreKeptWhole) {
  StringBuffer pool;
  FileList list(pool);
  std::string folder;
  while (folder.size() < 4990) folder += "/" + std::string(200, 'd');
  // Each round adds 201 bytes, so the loop ends after 25 rounds at 5025 and both paths have 5027,
  // equal up to their last byte.
  std::string a = folder + "/a", b = folder + "/b";
  ASSERT_GT(a.size(), 4095u);
  EXPECT_EQ(0, list.AddFile(a.c_str(), Attr(1)));
  EXPECT_EQ(0, list.AddFile(b.c_str(), Attr(2)));
  std::vector<std::string> walk = Walk(list);
  // This guards the two index accesses below; the folders of the chain follow those two entries in
  // the walk.
  ASSERT_GE(walk.size(), 2u);
  EXPECT_EQ("f " + b, walk[0]);
  EXPECT_EQ("f " + a, walk[1]);

  StringBuffer pool2;
  FileList names(pool2);
  std::string name(2000, 'n');
  // The whole path has 3505 bytes, below the 4095 of the first half, so here it is the length of
  // the names that is put to the test.
  EXPECT_EQ(0, names.AddFile(("/dir" + std::string(1500, 'x') + "/" + name).c_str(), Attr(1)));
  EXPECT_EQ((std::vector<std::string>{"f /dir" + std::string(1500, 'x') + "/" + name,
                                      "d /dir" + std::string(1500, 'x')}),
            Walk(names));
}

}  // namespace
