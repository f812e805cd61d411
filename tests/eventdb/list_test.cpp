// Folder listings into a file tree and the server's side of items.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flist.h"
#include "store_fixture.h"

namespace {

using eventdbtest::Rows;
using eventdbtest::StoreTest;

// The walk of a tree, sorted: "d path" for folders, "f path" for files.
std::vector<std::string> Walk(const FileList& list) {
  std::vector<std::string> out;
  for (FileList::reverse_iterator it = list.rbegin(); it != list.rend(); ++it)
    out.push_back(std::string(it->is_dir() ? "d " : "f ") + it->path.c_str_utf8());
  // Sorting takes the tree's own walk order out of the comparison and puts folders before files,
  // since "d" sorts before "f".
  std::sort(out.begin(), out.end());
  return out;
}

// One listing call with the table content it runs on and the tree it must give. The sync id limit
// applies to one-level listings only: with recursive set, with_sync_id is not looked at.
struct ListCase {
  const char* folder;
  bool recursive;
  bool with_sync_id;
  // The marks are parsed in the order "-", then "@N", so a row using both must start with "-".
  // Without marks a row exists and has sync id 1. "d/" is the row of the root folder itself.
  std::vector<std::string> rows;  // "d" or "f" then the path; "-" first: isExist 0; "@N": syncID N
  // Paths are relative to the listed folder and keep their leading slash: listing "/a" turns the
  // row "f/a/b/c" into "f /b/c". The listed folder itself does not appear. Entries must be written
  // in sorted order to match Walk.
  std::vector<std::string> walk;
};

// The cases pin where the two kinds of listing differ. The recursive one respects letter case, so
// "/A" finds nothing below "/a", while the one-level listing of "/A" does. An empty folder name
// lists the whole tree recursively but gives nothing at one level. The sync id limit is inclusive:
// with 100, a row at 100 is listed and one at 101 is not.
const std::vector<ListCase>& ListCases() {
  static const std::vector<ListCase> cases = {
      {"/a", true, false, {"d/", "d/a", "d/a/b", "f/a/b/c", "f/ab/x", "-f/a/gone"}, {"d /b", "f /b/c"}},
      {"/", true, false, {"d/", "d/a", "f/a/b", "-f/gone"}, {"d /a", "f /a/b"}},
      {"", true, false, {"d/", "d/a", "f/a/b", "f/c"}, {"d /a", "f /a/b", "f /c"}},
      {"/x[1]", true, false, {"d/x[1]", "f/x[1]/y", "f/x1/z", "f/x[1]z/w"}, {"f /y"}},
      {"/x*", true, false, {"f/x*/y", "f/xa/z"}, {"f /y"}},
      {"/it's", true, false, {"f/it's/a", "f/its/b"}, {"f /a"}},
      {"/A", true, false, {"f/a/b"}, {}},
      {"/a", false, false, {"d/a", "d/a/b", "f/a/c.txt", "f/a/b/d", "f/ab/x", "-f/a/gone"}, {"d /b", "f /c.txt"}},
      {"/A", false, false, {"d/a", "d/a/b", "f/a/c.txt", "f/a/b/d"}, {"d /b", "f /c.txt"}},
      {"/", false, false, {"d/", "d/a", "f/b.txt", "f/a/c"}, {"d /a", "f /b.txt"}},
      {"/", false, true, {"d/", "@50d/a", "@100f/b.txt", "@101f/c.txt", "@5f/a/d"}, {"d /a", "f /b.txt"}},
      {"/a", false, true, {"d/a", "@100f/a/b", "@101f/a/c", "@1f/a/b/d"}, {"f /b"}},
      {"/it's", false, false, {"d/it's", "f/it's/x", "f/its/y"}, {"f /x"}},
      // Every letter case of the folder, and nothing that only sorts among them.
      {"/aB", false, false, {"f/Ab/x", "f/ab/y", "f/AB/z", "f/AC/w", "f/aa/v", "f/aB0/u"}, {"f /x", "f /y", "f /z"}},
      {"/a_b", false, false, {"f/a_b/c", "f/aXb/d"}, {"f /c"}},
      {"/50%", false, false, {"f/50%/x", "f/50abc/y", "f/50%/z/w"}, {"f /x"}},
      {"/b\\", false, false, {"f/b\\/x", "f/bc/y"}, {"f /x"}},
      {"", false, false, {"d/", "f/a"}, {}},
  };
  return cases;
}

TEST_F(StoreTest, ListingsFillTheTreeWithTheFolderContent) {
  for (const ListCase& c : ListCases()) {
    SCOPED_TRACE(std::string(c.folder) + (c.recursive ? " recursive" : " one level") +
                 (c.with_sync_id ? " to 100" : ""));
    // All cases share the fixture's database, so rows left from the previous case would show up in
    // this one's tree.
    ASSERT_EQ(0, db_.clear());
    for (std::string r : c.rows) {
      int exist = 1;
      uint64_t sync_id = 1;
      if (r[0] == '-') {
        exist = 0;
        r = r.substr(1);
      }
      if (r[0] == '@') {
        // For "@100f/b.txt" the first non-digit after the "@" is at index 4, so the id is the
        // three characters "100" and "f/b.txt" remains as type and path.
        size_t end = r.find_first_not_of("0123456789", 1);
        sync_id = std::stoull(r.substr(1, end - 1));
        r = r.substr(end);
      }
      EventRow(r.substr(1), r[0] == 'd' ? 1 : 0, exist, sync_id);
    }
    // The list is built on the pool, so the pool is declared first and is destroyed last.
    StringBuffer pool;
    FileList list(pool);
    int rc = c.recursive       ? db_.getFileList(&list, c.folder)
             : c.with_sync_id ? db_.getFileListWithoutRecursive(&list, c.folder, 100)
                              : db_.getFileListWithoutRecursive(&list, c.folder);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(c.walk, Walk(list));
  }
}

TEST_F(StoreTest, ListedItemsCarryTheLocalTimeSizeAndAclHash) {
  EventRow("/a", 1);
  EventRow("/a/f.txt");
  // Emptying the folder's hash checks that an empty column arrives as an empty string; the file
  // keeps its hash and is checked further down.
  Exec("UPDATE event_table SET aclHash = '' WHERE path = '/a';");
  StringBuffer pool;
  FileList list(pool);
  ASSERT_EQ(0, db_.getFileListWithoutRecursive(&list, "/"));
  FileList::reverse_iterator it = list.rbegin();
  ASSERT_NE(list.rend(), it);
  EXPECT_EQ(ustring("/a"), it->path);
  // 200 is the local modification time. The server's side of such a row has 100, as the server
  // view tests show, so a listing that read the wrong columns would fail here.
  EXPECT_EQ(200u, it->attr.mtime);
  EXPECT_EQ(0u, it->attr.size);
  EXPECT_TRUE(it->attr.acl_hash.empty());

  StringBuffer pool2;
  FileList deep(pool2);
  ASSERT_EQ(0, db_.getFileList(&deep, "/a"));
  it = deep.rbegin();
  ASSERT_NE(deep.rend(), it);
  EXPECT_EQ(ustring("/f.txt"), it->path);
  EXPECT_EQ(200u, it->attr.mtime);
  EXPECT_EQ(3u, it->attr.size);
  EXPECT_EQ(ustring("lah"), it->attr.acl_hash);
}

// Folder paths longer than any fixed statement buffer are listed and matched whole.
TEST_F(StoreTest, VeryLongFolderPathsAreListedWhole) {
  // Each round adds 251 characters, a slash and 250 letters, so the loop ends after 36 rounds with
  // a path of 9036 characters.
  std::string folder;
  while (folder.size() < 9000) folder += "/" + std::string(250, 'q');
  EventRow(folder, 1);
  EventRow(folder + "/in.txt");
  EventRow(folder + "/sub", 1);
  EventRow(folder + "/sub/deep.txt");
  // This neighbour shares the whole long prefix but has no slash after it. A path cut short or
  // matched without the separator would let it into the results.
  EventRow(folder + "x/out.txt");

  StringBuffer pool;
  FileList all(pool), one(pool);
  ASSERT_EQ(0, db_.getFileList(&all, folder.c_str()));
  EXPECT_EQ((std::vector<std::string>{"d /sub", "f /in.txt", "f /sub/deep.txt"}), Walk(all));
  ASSERT_EQ(0, db_.getFileListWithoutRecursive(&one, folder.c_str()));
  EXPECT_EQ((std::vector<std::string>{"d /sub", "f /in.txt"}), Walk(one));

  FilteredEvent f;
  f.is_server = true;
  f.is_exist = true;
  f.path = folder.c_str();
  f.name = "q";
  f.file_type = 1;
  ASSERT_EQ(0, db_.setServerFilteredEvent(f));
  std::vector<FilteredEvent> held;
  ASSERT_EQ(0, db_.getServerFilteredEvent(FilteredEvent::FILTERED_ALL, folder.c_str(),
                                          FileEventDB::FILTER_FLAG_INCLUDE_CHILD, held));
  EXPECT_EQ(4u, held.size());
  std::vector<DBFileInfo> records;
  // Four paths lie at or below the folder. The folder is both held and synced, so a count of four
  // also shows that it is reported once.
  ASSERT_EQ(0, db_.getServerEventByPrefix(folder.c_str(), records));
  EXPECT_EQ(4u, records.size());
}

// Uses plain TEST, without the fixture, so that nothing opens the database. The look-up by path
// must give -1 here, which keeps a failure apart from its 0 for not found and 1 for found.
TEST(ListingClosed, ListingsAndViewsFailOnAnUnopenedDatabase) {
  FileEventDB db;
  StringBuffer pool;
  FileList list(pool);
  std::vector<DBFileInfo> records;
  DBFileInfo record;
  EXPECT_EQ(-1, db.getFileList(&list, "/a"));
  EXPECT_EQ(-1, db.getFileListWithoutRecursive(&list, "/a"));
  EXPECT_EQ(-1, db.getFileListWithoutRecursive(&list, "/a", 5));
  EXPECT_EQ(-1, db.getServerEvent({}, records));
  EXPECT_EQ(-1, db.getServerEventByPath("/a", record));
  EXPECT_EQ(-1, db.getServerEventByPrefix("/", records));
}

// --- server-side views -------------------------------------------------------------------

TEST_F(StoreTest, AHeldServerEventHidesTheSyncedRowUntilItGoes) {
  EventRow("/docs", 1);
  EventRow("/docs/f.txt");
  FilteredEvent f;
  f.is_server = true;
  f.is_exist = true;
  f.filter_type = FilteredEvent::FILTERED_ACL;
  f.path = "/docs/f.txt";
  f.name = "f.txt";
  // The held values differ from the synced row's, such as sync id 60 against 1 and size 9 against
  // 3, so each check tells which table answered.
  f.sync_id = 60;
  f.max_sync_id = 61;
  f.file_size = 9;
  f.file_hash = "new";
  f.m_time = 500;
  f.unix_uid = 5;
  f.acl_attribute = "held acl";
  ASSERT_EQ(0, db_.setServerFilteredEvent(f));

  DBFileInfo r;
  ASSERT_EQ(1, db_.getServerEventByPath("/docs/f.txt", r));
  EXPECT_EQ(ustring("/docs/f.txt"), r.path);
  EXPECT_EQ(60u, r.syncID);
  EXPECT_EQ(61u, r.maxSyncID);
  EXPECT_EQ(9u, r.fileSize);
  EXPECT_EQ(ustring("new"), r.fileCheckSum);
  EXPECT_EQ(500u, r.fileModTime);
  EXPECT_EQ(5u, r.unixUid);
  EXPECT_EQ(ustring("held acl"), r.aclAttribute);

  ASSERT_EQ(0, db_.rmServerFilteredEvent(FilteredEvent::FILTERED_ALL, "/docs/f.txt", 0));
  // A fresh record keeps the held values from lingering in fields the second call might not fill.
  r = DBFileInfo();
  ASSERT_EQ(1, db_.getServerEventByPath("/docs/f.txt", r));
  // The synced row's server side, in the local fields.
  EXPECT_EQ(1, r.isExist);
  EXPECT_EQ(1u, r.syncID);
  EXPECT_EQ(3u, r.fileSize);
  EXPECT_EQ(ustring("sum"), r.fileCheckSum);
  EXPECT_EQ(100u, r.fileModTime);
  EXPECT_EQ(ustring("mac"), r.macHash);
  EXPECT_EQ(0u, r.inode);
  EXPECT_EQ(1u, r.execBit);
  EXPECT_EQ(11u, r.unixUid);
  EXPECT_EQ(21u, r.unixGid);
  // 493 is octal 0755: 7*64 + 5*8 + 5.
  EXPECT_EQ(493u, r.unixMode);
  EXPECT_EQ(ustring("sacl"), r.aclAttribute);
  EXPECT_EQ(ustring("sah"), r.aclHash);
  EXPECT_EQ(1u, r.sharePrivDisabled);
  EXPECT_EQ(ustring("sd"), r.sharePrivDenyList);
  EXPECT_EQ(ustring("sro"), r.sharePrivRoList);
  EXPECT_EQ(ustring("srw"), r.sharePrivRwList);
  EXPECT_EQ(ustring("ssh"), r.sharePrivHash);
  EXPECT_EQ(0u, r.serverUnixUid);
  EXPECT_TRUE(r.serverAclAttribute.empty());
  EXPECT_TRUE(r.signaturePath.empty());
}

TEST_F(StoreTest, APathInNeitherTableIsNotFoundAndTheRecordStays) {
  EventRow("/docs");
  // The record is filled beforehand so that a look-up without a match can be seen to leave it
  // alone. "/Docs" differs from the stored path by case only, and the "%" in "/doc%" must not act
  // as a wildcard.
  DBFileInfo r;
  r.path = "kept";
  r.syncID = 7;
  EXPECT_EQ(0, db_.getServerEventByPath("/Docs", r));
  EXPECT_EQ(0, db_.getServerEventByPath("/doc%", r));
  EXPECT_EQ(ustring("kept"), r.path);
  EXPECT_EQ(7u, r.syncID);
}

TEST_F(StoreTest, ByPrefixFindsThePathAndBelowWithoutCase) {
  for (const char* p : {"/docs", "/Docs/x", "/DOCS/y/z", "/docsx", "/doc", "/other"}) EventRow(p);
  FilteredEvent f;
  f.is_server = true;
  f.is_exist = true;
  f.path = "/dOcS/held";
  f.name = "held";
  ASSERT_EQ(0, db_.setServerFilteredEvent(f));
  std::vector<DBFileInfo> records;
  ASSERT_EQ(0, db_.getServerEventByPrefix("/Docs", records));
  std::vector<std::string> paths;
  for (const DBFileInfo& r : records) paths.push_back(r.path.c_str_utf8());
  // Held rows come first; the synced rows follow in no set order.
  ASSERT_EQ(4u, paths.size());
  EXPECT_EQ("/dOcS/held", paths[0]);
  // Sorting starts after the held row to keep its checked first place. Capitals sort before small
  // letters, hence "/DOCS", "/Docs", "/docs".
  std::sort(paths.begin() + 1, paths.end());
  EXPECT_EQ((std::vector<std::string>{"/dOcS/held", "/DOCS/y/z", "/Docs/x", "/docs"}), paths);

  records.clear();
  ASSERT_EQ(0, db_.getServerEventByPrefix("/", records));
  // The root prefix covers everything: six synced rows and the held one.
  EXPECT_EQ(7u, records.size());

  // A name's pattern characters stay literal.
  EventRow("/a_b/c");
  // This row would match too if the underscore in "/A_B" stood for any character.
  EventRow("/aXb/d");
  records.clear();
  ASSERT_EQ(0, db_.getServerEventByPrefix("/A_B", records));
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ(ustring("/a_b/c"), records[0].path);
}

TEST_F(StoreTest, CallerConditionsApplyToBothTables) {
  EventRow("/a.txt");
  EventRow("/b.txt");
  FilteredEvent f;
  f.is_server = true;
  f.is_exist = true;
  f.path = "/c.txt";
  f.name = "c.txt";
  f.file_size = 3;
  ASSERT_EQ(0, db_.setServerFilteredEvent(f));
  std::vector<DBFileInfo> records;
  // Conditions must all hold: "/a.txt" passes the size test but is dropped by the second one. The
  // held row comes first again.
  ASSERT_EQ(0, db_.getServerEvent({"fileSize = 3", "path != '/a.txt'"}, records));
  std::vector<std::string> paths;
  for (const DBFileInfo& r : records) paths.push_back(r.path.c_str_utf8());
  EXPECT_EQ((std::vector<std::string>{"/c.txt", "/b.txt"}), paths);
  // An unknown column makes the statement fail, which is reported as -1 and not as an empty
  // result.
  EXPECT_EQ(-1, db_.getServerEvent({"no_such_column = 1"}, records));
}

}  // namespace
