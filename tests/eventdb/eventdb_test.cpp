/*
 * Exercises FileEventDB through its public calls and then checks the SQLite file it leaves behind.
 * The fixture names one file in two ways: the object under test opens it by its C:/ location,
 * while Query and Exec reach it by host path through a short-lived plain connection. What Query
 * returns has therefore been committed, not merely held by db_. A test normally calls Open()
 * first, writes through db_, and compares sorted rows; Exec plants rows, ids, triggers or locks
 * that the object has to cope with. Tests that need a closed object skip Open().
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "eventdb.h"
#include "eventdb_fixture.h"
#include "log_lines.h"
#include "logger.h"

namespace {

using eventdbtest::Plain;
using eventdbtest::Rows;

// The two modification times differ by 2 and fileSize is 3, so a value stored in the wrong column
// shows up in the comparisons below. signaturePath stays unset, which means storing this record
// moves no signature file.
DBFileInfo FileRecord(const std::string& path, uint64_t sync_id = 5, uint64_t max_id = 5) {
  DBFileInfo r;
  r.path = path.c_str();
  r.fileType = 0;
  r.isExist = 1;
  r.syncID = sync_id;
  r.maxSyncID = max_id;
  r.fileSize = 3;
  r.fileCheckSum = "sum";
  r.fileModTime = 1000;
  r.localFileModTime = 1002;
  return r;
}

// max_id serves as both syncID and maxSyncID: FolderRecord("/p", 70) is a folder with 70 in both.
// Size and checksum are reset because FileRecord filled them in for a file.
DBFileInfo FolderRecord(const std::string& path, uint64_t max_id = 5) {
  DBFileInfo r = FileRecord(path, max_id, max_id);
  r.fileType = 1;
  r.fileSize = 0;
  r.fileCheckSum = "";
  return r;
}

// An event row written straight into the file.
std::string InsertRow(const std::string& path, int type = 0) {
  // %Q adds the surrounding quotes and doubles any quote inside, so /it's becomes '/it''s'. The
  // buffer belongs to SQLite: it is copied into the string first and must be released with
  // sqlite3_free, not free or delete.
  char* sql = sqlite3_mprintf(
      "INSERT INTO event_table (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
      "localFileModTime, fileCheckSum, path) VALUES (%d, 1, 1, 1, 0, 0, 0, '', %Q);",
      type, path.c_str());
  std::string s(sql);
  sqlite3_free(sql);
  return s;
}

// The table name goes in through %s, unquoted, so it has to be a plain identifier; only the path
// is quoted. The other columns are fixed, and the rows differ by path alone.
std::string InsertFiltered(const std::string& table, const std::string& path) {
  char* sql = sqlite3_mprintf(
      "INSERT INTO %s (fileType, isExist, filterType, syncID, maxSyncID, name, fileSize, "
      "fileCheckSum, fileModTime, path) VALUES (0, 1, 0, 1, 1, 'n', 0, '', 0, %Q);",
      table.c_str(), path.c_str());
  std::string s(sql);
  sqlite3_free(sql);
  return s;
}

// GoogleTest builds a new fixture for each test, so db_ starts out unopened every time and no
// state passes from one test to the next through it.
class EventDbTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    // Only the folder is made, not the database. initialize() creates the file but not missing
    // parent folders, so without this step Open() would fail with -1.
    MakeDir("s/db");
  }
  std::string DbHost() const { return Host("s/db/event-db.sqlite"); }
  const char* Location() const { return "C:/s/db/event-db.sqlite"; }
  // A failed ASSERT in a helper returns from the helper only. The test body carries on with a
  // closed db_, and its later calls then report -1.
  void Open() { ASSERT_EQ(0, db_.initialize(Location())); }
  // Each call opens and closes its own connection, so it sees committed data only, and it is gone
  // again before a test checks what closing db_ does. The default flags lack CREATE, so a query on
  // a missing file does not make one.
  Rows Query(const std::string& sql) {
    Plain p(DbHost());
    return p.Rows(sql);
  }
  // CREATE is added here so that a test can lay down a file before db_ has opened it, as the test
  // with the existing config_table does.
  void Exec(const std::string& sql) {
    Plain p(DbHost(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(SQLITE_OK, p.Exec(sql)) << sql;
  }
  Rows Paths(const std::string& table = "event_table") {
    return Query("SELECT path FROM " + table + " ORDER BY path;");
  }

  FileEventDB db_;
};

// --- file and schema ---------------------------------------------------------------------

TEST_F(EventDbTest, NewFileHasTheWholeSchemaAndSeedRows) {
  Open();
  // The names are sorted in the query, so the order in which the tables are created does not
  // matter.
  EXPECT_EQ((Rows{"config_table", "event_table", "local_filter_table", "recycle_bin_table",
                  "server_filter_table"}),
            Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"));
  // Indexes that SQLite makes itself for PRIMARY KEY or UNIQUE have no SQL text. The IS NOT NULL
  // condition leaves them out, and only explicitly created indexes are compared.
  EXPECT_EQ((Rows{"event_table_fileCheckSum_idx|event_table", "event_table_isExist_idx|event_table",
                  "event_table_macHash_idx|event_table", "event_table_maxSyncID_idx|event_table",
                  "event_table_path_idx|event_table", "event_table_syncID_idx|event_table",
                  "local_filter_table_path_idx|local_filter_table",
                  "recycle_bin_table_fileCheckSum_idx|recycle_bin_table",
                  "recycle_bin_table_macHash_idx|recycle_bin_table",
                  "recycle_bin_table_time_idx|recycle_bin_table",
                  "server_filter_table_path_idx|server_filter_table"}),
            Query("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                  "ORDER BY name;"));
  EXPECT_EQ((Rows{"event_table_delete_trigger|event_table"}),
            Query("SELECT name, tbl_name FROM sqlite_master WHERE type='trigger';"));
  // Ordering by rowid shows the order of insertion, so this pins the sequence of the seed rows as
  // well as their values.
  EXPECT_EQ((Rows{"sync_id|0", "version|15", "uid|0", "group|", "is_admin|"}),
            Query("SELECT key, value FROM config_table ORDER BY rowid;"));
  // Numbers are kept as text in this table. A seed stored as an integer would print the same above
  // and be told apart only here.
  EXPECT_EQ((Rows{"text", "text"}), Query("SELECT typeof(value) FROM config_table WHERE key IN "
                                          "('version', 'uid');"));
  // Write-ahead mode is recorded in the file itself, which is why a separate plain connection
  // reports it too.
  EXPECT_EQ((Rows{"wal"}), Query("PRAGMA journal_mode;"));
  EXPECT_EQ((Rows{"35"}), Query("SELECT count(*) FROM pragma_table_info('event_table');"));
  EXPECT_EQ((Rows{"24"}), Query("SELECT count(*) FROM pragma_table_info('server_filter_table');"));
  EXPECT_EQ((Rows{"23"}), Query("SELECT count(*) FROM pragma_table_info('local_filter_table');"));
  EXPECT_EQ((Rows{"6"}), Query("SELECT count(*) FROM pragma_table_info('recycle_bin_table');"));

  ustring version;
  ASSERT_EQ(0, db_.getConfigStrByKey("version", version));
  EXPECT_EQ(ustring("15"), version);
  // Starts at 7 so that reading 0 proves the call wrote the variable.
  uint32_t uid = 7;
  ASSERT_EQ(0, db_.getUid(uid));
  EXPECT_EQ(0u, uid);

  // Opening creates the profiles folder at once. The sign folder appears only when a first
  // signature is stored.
  EXPECT_EQ(ustring("C:/s/db/profiles"), db_.getProfilePath());
  EXPECT_TRUE(HostExists("s/db/profiles"));
  EXPECT_FALSE(HostExists("s/db/sign"));
}

// A location written with backslashes keeps its folders beside the file, not at the drive's
// root.
TEST_F(EventDbTest, FoldersLieBesideAFileNamedWithBackslashes) {
  MakeDir("w/db");
  ASSERT_EQ(0, db_.initialize("C:\\w\\db\\event-db.sqlite"));
  // The folder part keeps its backslashes as given and "/profiles" is appended with a forward
  // slash, so the result mixes both. Code comparing these paths as text has to allow for that.
  EXPECT_EQ(ustring("C:\\w\\db/profiles"), db_.getProfilePath());
  EXPECT_TRUE(HostExists("w/db/profiles"));
  EXPECT_FALSE(HostExists("profiles"));
  EXPECT_TRUE(HostExists("w/db/event-db.sqlite"));
}

TEST_F(EventDbTest, ExistingFileKeepsItsValuesAndRows) {
  // The file starts with a single key. Opening must add the four missing ones without touching
  // 812; sync_id stays first by rowid because it was there before the others.
  Exec("CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
       "INSERT INTO config_table VALUES ('sync_id', '812');");
  Open();
  uint64_t id = 0;
  ASSERT_EQ(0, db_.getSyncId(id));
  EXPECT_EQ(812u, id);
  EXPECT_EQ((Rows{"sync_id|812", "version|15", "uid|0", "group|", "is_admin|"}),
            Query("SELECT key, value FROM config_table ORDER BY rowid;"));

  ASSERT_EQ(0, db_.setEventInfo(FileRecord("/kept.txt")));
  // A second initialize on an open object leaves connection and paths alone.
  ASSERT_EQ(0, db_.initialize("C:/elsewhere/event-db.sqlite"));
  // The second location had no effect: the path still names the first folder, and nothing was
  // created under C:/elsewhere. To switch files, destroy() has to come first.
  EXPECT_EQ(ustring("C:/s/db/profiles"), db_.getProfilePath());
  EXPECT_FALSE(HostExists("elsewhere"));
  db_.destroy();
  EXPECT_TRUE(db_.getProfilePath().empty());

  // A second object on the same file shows that the row and the position were stored in the file
  // and not just remembered by db_.
  FileEventDB again;
  ASSERT_EQ(0, again.initialize(Location()));
  DBFileInfo r;
  EXPECT_EQ(1, again.getEventInfo("/kept.txt", r));
  ASSERT_EQ(0, again.getSyncId(id));
  EXPECT_EQ(812u, id);
}

TEST_F(EventDbTest, UnopenedObjectFailsEveryOperation) {
  // The out parameters exist only to make the calls. Each operation has to notice the closed state
  // by itself and return -1, the getters as well as the setters.
  DBFileInfo r;
  uint32_t uid = 0;
  uint64_t id = 0;
  ustring s;
  EXPECT_EQ(-1, db_.setEventInfo(FileRecord("/a")));
  EXPECT_EQ(-1, db_.getEventInfo("/a", r));
  EXPECT_EQ(-1, db_.updateEventRecordLocalMtime("/a", 1));
  EXPECT_EQ(-1, db_.rmLocalEventInfo("/a"));
  EXPECT_EQ(-1, db_.commitRemove("/a"));
  EXPECT_EQ(-1, db_.rmAllFolders());
  EXPECT_EQ(-1, db_.clear());
  EXPECT_EQ(-1, db_.DumpEventTable());
  EXPECT_EQ(-1, db_.updateUid(1));
  EXPECT_EQ(-1, db_.getUid(uid));
  EXPECT_EQ(-1, db_.setSyncId(1));
  EXPECT_EQ(-1, db_.getSyncId(id));
  EXPECT_EQ(-1, db_.updateConfigStrByKey("group", "1 5 "));
  EXPECT_EQ(-1, db_.getConfigStrByKey("group", s));
  db_.destroy();  // no-op
}

TEST_F(EventDbTest, OpeningFailsWhereNoFileCanBeMade) {
  // SQLite creates a missing file but not a missing folder, so the open itself fails here. The
  // object must then be as it was before: an empty profile path, and writes that return -1.
  EXPECT_EQ(-1, db_.initialize("C:/missing/db/event-db.sqlite"));
  EXPECT_TRUE(db_.getProfilePath().empty());
  EXPECT_EQ(-1, db_.setEventInfo(FileRecord("/a")));
  // A file that is not a database.
  MakeFile("s/db/event-db.sqlite", std::string(4096, 'x'));
  // SQLite does not read the header until a statement first needs the file, so opening these 4096
  // bytes can succeed and the failure comes later. initialize() has to catch it there too and
  // leave no path set.
  EXPECT_EQ(-1, db_.initialize(Location()));
  EXPECT_TRUE(db_.getProfilePath().empty());
}

// --- per-session values ------------------------------------------------------------------

TEST_F(EventDbTest, ConfigValuesOnlyUpdateSeededKeys) {
  Open();
  // The largest 32-bit value, 2^32 - 1. Passed through a signed int it would come back as -1 or be
  // cut short.
  ASSERT_EQ(0, db_.updateUid(4294967295u));
  uint32_t uid = 0;
  ASSERT_EQ(0, db_.getUid(uid));
  EXPECT_EQ(4294967295u, uid);

  // Shifting the largest unsigned 64-bit value right by one gives 2^63 - 1, the top of SQLite's
  // signed integer range.
  ASSERT_EQ(0, db_.setSyncId(18446744073709551615ull >> 1));
  uint64_t id = 0;
  ASSERT_EQ(0, db_.getSyncId(id));
  EXPECT_EQ(9223372036854775807ull, id);

  // Both the inner quotes and the trailing space must come back unchanged, so the value may be
  // neither trimmed nor spliced in unescaped.
  ASSERT_EQ(0, db_.updateConfigStrByKey("group", "2 100 'x' "));
  ustring group;
  ASSERT_EQ(0, db_.getConfigStrByKey("group", group));
  EXPECT_EQ(ustring("2 100 'x' "), group);

  // Updating an unknown key matches no row, which counts as success and adds nothing; the table
  // keeps its five rows. Only the read reports the missing key, with -1, and it leaves the
  // caller's variable alone.
  ASSERT_EQ(0, db_.updateConfigStrByKey("nope", "1"));
  ustring value = "unchanged";
  EXPECT_EQ(-1, db_.getConfigStrByKey("nope", value));
  EXPECT_EQ(ustring("unchanged"), value);
  EXPECT_EQ((Rows{"5"}), Query("SELECT count(*) FROM config_table;"));
  // A key holding a quote is a key, not SQL.
  EXPECT_EQ(0, db_.updateConfigStrByKey("x' OR '1'='1", "boom"));
  // Taken as SQL, the condition would read key = 'x' OR '1'='1' and set all the rows to boom.
  // Taken as a key it matches none, hence the count of 0.
  EXPECT_EQ((Rows{"0"}), Query("SELECT count(*) FROM config_table WHERE value = 'boom';"));
}

// Kept values: what this connection writes is read back at once, and so is what another
// connection commits meanwhile (a tool resetting the session's position); a closed database
// lets go of its kept statements, so the close succeeds and leaves no write-ahead log.
TEST_F(EventDbTest, KeptValuesAndStatementsFollowEveryWriter) {
  Open();
  uint64_t id = 0;
  ASSERT_EQ(0, db_.getSyncId(id));
  EXPECT_EQ(0u, id);
  // The earlier read may have left a 0 in memory. The write has to replace or drop it, or the next
  // line would still see 0.
  ASSERT_EQ(0, db_.setSyncId(41));
  ASSERT_EQ(0, db_.getSyncId(id));
  EXPECT_EQ(41u, id);
  ustring admin;
  ASSERT_EQ(0, db_.getConfigStrByKey("is_admin", admin));
  EXPECT_EQ(ustring(""), admin);
  uint32_t uid = 1;
  ASSERT_EQ(0, db_.getUid(uid));
  EXPECT_EQ(0u, uid);

  // Three keys already read through db_ change behind its back. A value kept in memory may be
  // returned only while no other connection has committed, so each getter must now give the new
  // value.
  Exec("UPDATE config_table SET value = '7' WHERE key = 'sync_id';"
       "UPDATE config_table SET value = '1' WHERE key = 'is_admin';"
       "UPDATE config_table SET value = '99' WHERE key = 'uid';");
  ASSERT_EQ(0, db_.getSyncId(id));
  EXPECT_EQ(7u, id);
  ASSERT_EQ(0, db_.getConfigStrByKey("is_admin", admin));
  EXPECT_EQ(ustring("1"), admin);
  ASSERT_EQ(0, db_.getUid(uid));
  EXPECT_EQ(99u, uid);
  // A key deleted elsewhere is missing here too.
  Exec("DELETE FROM config_table WHERE key = 'is_admin';");
  EXPECT_EQ(-1, db_.getConfigStrByKey("is_admin", admin));

  // These calls use the store and both lookups, by path and by hash, before the close, so that any
  // statement kept for them exists when destroy() runs.
  DBFileInfo row;
  ASSERT_EQ(0, db_.setEventInfo(FileRecord("/a/b")));
  ASSERT_EQ(1, db_.getEventInfo("/a/b", row));
  ustring found;
  ASSERT_EQ(1, db_.getFilePathByHash("sum", found));
  db_.destroy();
  // The last connection to close cleanly removes the log file. sqlite3_close refuses while a
  // prepared statement is still unfinalized, so a leftover -wal file would reveal a statement that
  // was not released.
  EXPECT_FALSE(HostExists("s/db/event-db.sqlite-wal"));
  Open();
  ASSERT_EQ(1, db_.getEventInfo("/a/b", row));
  ASSERT_EQ(0, db_.getSyncId(id));
  EXPECT_EQ(7u, id);
}

// --- signature files ---------------------------------------------------------------------

TEST(EventDbNames, PathConvert) {
  // The id is written in hexadecimal, high byte first, with leading zero bytes dropped. Each byte
  // but the last becomes a folder and the last becomes a dotted file name: 0x10203 gives
  // 01/02/.03. The dot keeps files and folders apart, so the file .12 of id 0x12 can lie beside
  // the folder 12 that id 0x1234 needs.
  struct Case {
    uint64_t id;
    const char* name;
  } cases[] = {
      {1, ".01"},         {0xff, ".ff"},          {0x100, "01/.00"},
      {0x1234, "12/.34"}, {0x10203, "01/02/.03"}, {0x0102030405060708ull, "01/02/03/04/05/06/07/.08"},
      {0xab00, "ab/.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(ustring(c.name), FileEventDB::path_convert(c.id)) << c.id;
}

TEST(EventDbNames, BaseName) {
  // The name is whatever follows the last slash. Without a slash it is the whole text, and after a
  // trailing slash it is empty.
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {{"/a/b.txt", "b.txt"}, {"abc", "abc"}, {"/a/", ""}, {"", ""}, {"/", ""}};
  for (const Case& c : cases) EXPECT_EQ(ustring(c.name), FileEventDB::BaseName(c.path)) << c.path;
}

// Whatever statement deletes the row with id 0x1234 deletes sign/12/.34.
TEST_F(EventDbTest, DeletingARowDeletesItsSignatureFile) {
  // Four ways to delete the same row. The captureless lambdas convert to plain function pointers,
  // so the table can hold them. For rmLocalEventInfo and rmAllFolders the file lies under /d: the
  // first is given the folder, and the second leaves top-level rows alone.
  struct Case {
    const char* what;
    const char* path;
    int (*remove)(FileEventDB&);
  } cases[] = {
      {"rmLocalEventInfo", "/d/f.txt", [](FileEventDB& db) { return db.rmLocalEventInfo("/d"); }},
      {"commitRemove", "/f.txt", [](FileEventDB& db) { return db.commitRemove("/f.txt"); }},
      {"clear", "/f.txt", [](FileEventDB& db) { return db.clear(); }},
      {"rmAllFolders", "/d/f.txt", [](FileEventDB& db) { return db.rmAllFolders(); }},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, db_.setEventInfo(FileRecord(c.path)));
    // 4660 is 0x1234, so the row's signature belongs at sign/12/.34. Fixing the id makes the
    // expected file name independent of the ids SQLite hands out.
    Exec(std::string("UPDATE event_table SET id = 4660 WHERE path = '") + c.path + "';");
    MakeDir("s/db/sign/12");
    MakeFile("s/db/sign/12/.34", "sig");
    // A neighbour in the same folder, which shows that one file is deleted and not the whole
    // folder.
    MakeFile("s/db/sign/12/.35", "other");
    EXPECT_EQ(0, c.remove(db_));
    EXPECT_FALSE(HostExists("s/db/sign/12/.34"));
    EXPECT_TRUE(HostExists("s/db/sign/12/.35"));
    EXPECT_EQ((Rows{}), Query(std::string("SELECT id FROM event_table WHERE path = '") + c.path + "';"));
    // Removes the parent rows that some cases leave behind, such as "/", so the next case starts
    // with an empty table and can use id 4660 again.
    ASSERT_EQ(0, db_.clear());
  }
  // A row whose signature file is missing goes all the same.
  ASSERT_EQ(0, db_.setEventInfo(FileRecord("/nofile")));
  EXPECT_EQ(0, db_.commitRemove("/nofile"));
  // The parent created along with /nofile stays; committing a removal does not tidy up parents
  // that have become empty.
  EXPECT_EQ((Rows{"/"}), Paths());
}

// --- storing rows ------------------------------------------------------------------------

TEST_F(EventDbTest, StoringRows) {
  // The expectations pin how parents are handled. Storing /a/b/c.txt with 40 and 60 creates /, /a
  // and /a/b as folders with syncID 0, maxSyncID 60 and the file's two times. A parent that
  // already exists keeps the larger maxSyncID: 70 against 50 stays 70, 70 against 90 becomes 90.
  // Storing an existing path updates its row in place, so id 77 survives and still names the same
  // signature file.
  struct Case {
    const char* what;
    std::vector<std::string> start;   // statements on the file before
    std::vector<DBFileInfo> records;  // stored in order
    std::string query;
    Rows expected;
  } cases[] = {
      {"parents of a new file",
       {},
       {FileRecord("/a/b/c.txt", 40, 60)},
       "SELECT path, fileType, syncID, maxSyncID, unixMode, serverUnixMode, execBit, fileModTime, "
       "localFileModTime FROM event_table ORDER BY path;",
       {"/|1|0|60|1877|1877|1|1000|1002", "/a|1|0|60|1877|1877|1|1000|1002",
        "/a/b|1|0|60|1877|1877|1|1000|1002", "/a/b/c.txt|0|40|60|0|0|0|1000|1002"}},
      {"a smaller maxSyncID keeps the parent's",
       {},
       {FolderRecord("/p", 70), FileRecord("/p/f", 50, 50)},
       "SELECT path, maxSyncID FROM event_table ORDER BY path;",
       {"/|70", "/p|70", "/p/f|50"}},
      {"a larger maxSyncID raises the parents",
       {},
       {FolderRecord("/p", 70), FileRecord("/p/f", 90, 90)},
       "SELECT path, maxSyncID FROM event_table ORDER BY path;",
       {"/|90", "/p|90", "/p/f|90"}},
      {"an existing path keeps its id",
       {InsertRow("/keep", 0), "UPDATE event_table SET id = 77 WHERE path = '/keep';"},
       {FileRecord("/keep", 8, 9)},
       "SELECT id, syncID, maxSyncID, fileSize FROM event_table WHERE path = '/keep';",
       {"77|8|9|3"}},
      {"isExist 0 is stored as 1",
       {},
       {[] {
         DBFileInfo r = FileRecord("/gone");
         r.isExist = 0;
         return r;
       }()},
       "SELECT isExist FROM event_table WHERE path = '/gone';",
       {"1"}},
      {"both copies of every attribute",
       {},
       {[] {
         // Each local value is paired with a different server value, such as execBit 1 and
         // serverExecBit 2, so a swapped pair of columns cannot pass unnoticed.
         DBFileInfo r = FileRecord("/attrs");
         r.execBit = 1, r.serverExecBit = 2, r.unixUid = 3, r.serverUnixUid = 4, r.unixGid = 5;
         r.serverUnixGid = 6, r.unixMode = 7, r.serverUnixMode = 8, r.aclAttribute = "acl";
         r.serverAclAttribute = "sacl", r.aclHash = "ah", r.serverAclHash = "sah";
         r.sharePrivDisabled = 1, r.serverSharePrivDisabled = 2, r.sharePrivDenyList = "d";
         // The quote in this list checks that attribute text is escaped on its way into the
         // statement, not just the path.
         r.serverSharePrivRwList = "it's", r.macHash = "m", r.unixHash = "u", r.inode = 99;
         return r;
       }()},
       "SELECT execBit, serverExecBit, unixUid, serverUnixUid, unixGid, serverUnixGid, unixMode, "
       "serverUnixMode, aclAttribute, serverAclAttribute, aclHash, serverAclHash, sharePrivDisabled, "
       "serverSharePrivDisabled, sharePrivDenyList, serverSharePrivRwList, macHash, unixHash, inode "
       "FROM event_table WHERE path = '/attrs';",
       {"1|2|3|4|5|6|7|8|acl|sacl|ah|sah|1|2|d|it's|m|u|99"}},
      {"filtered events of exactly the path go",
       {InsertFiltered("local_filter_table", "/f"), InsertFiltered("local_filter_table", "/f/x"),
        InsertFiltered("server_filter_table", "/f"), InsertFiltered("server_filter_table", "/f/x"),
        InsertFiltered("server_filter_table", "/g")},
       {FolderRecord("/f")},
       "SELECT 'l', path FROM local_filter_table UNION ALL SELECT 's', path FROM server_filter_table "
       "ORDER BY 1, 2;",
       {"l|/f/x", "s|/f/x", "s|/g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets an empty folder and a FileEventDB of its own, so row ids and seed rows start
    // over. The fixture's db_ stays closed in this test.
    std::filesystem::remove_all(Host("s/db"));
    MakeDir("s/db");
    FileEventDB db;
    ASSERT_EQ(0, db.initialize(Location()));
    // Runs after initialize() because these statements need its tables, and before the records
    // because they set up what the store will meet.
    for (const std::string& sql : c.start) Exec(sql);
    for (const DBFileInfo& r : c.records) ASSERT_EQ(0, db.setEventInfo(r));
    EXPECT_EQ(c.expected, Query(c.query));
  }
}

TEST_F(EventDbTest, StoringAFileMovesItsSignatureIn) {
  Open();
  MakeDir("work");
  MakeFile("work/new.sig", "first");
  DBFileInfo r = FileRecord("/f.txt");
  r.signaturePath = "C:/work/new.sig";
  ASSERT_EQ(0, db_.setEventInfo(r));  // row ids: "/" after "/f.txt"
  Rows id = Query("SELECT id FROM event_table WHERE path = '/f.txt';");
  // The file's row is inserted before its parent's and gets id 1, which path_convert turns into
  // .01. Were the parents inserted first, the names expected below would change.
  ASSERT_EQ((Rows{"1"}), id);
  EXPECT_EQ("first", ReadHost("s/db/sign/.01"));
  // The source is gone, so the signature was moved and not copied. A caller cannot use its
  // signaturePath after a successful store.
  EXPECT_FALSE(HostExists("work/new.sig"));

  // Again: the newer file replaces the older one under the same name.
  MakeFile("work/new.sig", "second");
  // The path already has a row and keeps its id, so the second signature lands on the same name
  // and must overwrite the first.
  ASSERT_EQ(0, db_.setEventInfo(r));
  EXPECT_EQ("second", ReadHost("s/db/sign/.01"));

  // A row id of two bytes lands one folder down.
  Exec("UPDATE event_table SET id = 4660 WHERE path = '/f.txt';");
  MakeFile("work/new.sig", "third");
  ASSERT_EQ(0, db_.setEventInfo(r));
  // Id 4660 is 0x1234. Nothing here creates sign/12, so the store has to make that folder before
  // it moves the file.
  EXPECT_EQ("third", ReadHost("s/db/sign/12/.34"));

  // A folder's signature path is not touched.
  MakeFile("work/dir.sig", "dir");
  DBFileInfo d = FolderRecord("/dir");
  d.signaturePath = "C:/work/dir.sig";
  ASSERT_EQ(0, db_.setEventInfo(d));
  EXPECT_TRUE(HostExists("work/dir.sig"));

  // A signature that cannot be moved is lost, the row stays stored.
  DBFileInfo lost = FileRecord("/lost.txt");
  lost.signaturePath = "C:/work/missing.sig";
  EXPECT_EQ(0, db_.setEventInfo(lost));
  DBFileInfo back;
  EXPECT_EQ(1, db_.getEventInfo("/lost.txt", back));
}

// --- reading rows ------------------------------------------------------------------------

TEST_F(EventDbTest, ReadingRows) {
  Open();
  DBFileInfo w = FileRecord("/d/f.txt", 11, 12);
  // Stored as the server's mode, while r below is preset to 5. Still finding 5 after the read
  // proves the column was not loaded into the record.
  w.serverUnixMode = 0644;
  w.macHash = "mh";
  w.aclAttribute = "a'cl";
  w.inode = 42;
  ASSERT_EQ(0, db_.setEventInfo(w));
  Rows ids = Query("SELECT id FROM event_table WHERE path = '/d/f.txt';");
  ASSERT_EQ(1u, ids.size());

  DBFileInfo r;
  r.serverUnixMode = 5;  // the server-side copies are not read here
  // Three results are told apart here: 1 when the row is found, 0 when there is none, and -1 for a
  // failed or refused lookup. Testing for nonzero would therefore take an error for a hit.
  ASSERT_EQ(1, db_.getEventInfo("/d/f.txt", r));
  EXPECT_EQ(ustring("/d/f.txt"), r.path);
  EXPECT_EQ(1, r.isExist);
  EXPECT_EQ(11u, r.syncID);
  EXPECT_EQ(12u, r.maxSyncID);
  EXPECT_EQ(3u, r.fileSize);
  EXPECT_EQ(1000u, r.fileModTime);
  EXPECT_EQ(1002u, r.localFileModTime);
  EXPECT_EQ(ustring("sum"), r.fileCheckSum);
  EXPECT_EQ(ustring("mh"), r.macHash);
  EXPECT_EQ(ustring("a'cl"), r.aclAttribute);
  EXPECT_EQ(42u, r.inode);
  EXPECT_EQ(5u, r.serverUnixMode);
  // Named even though no signature file exists.
  EXPECT_EQ(ustring("C:/s/db/sign/") + FileEventDB::path_convert(std::stoull(ids[0])), r.signaturePath);
  EXPECT_FALSE(r.IsDir());

  DBFileInfo folder;
  // A folder has no signature, so the read has to empty whatever a reused record still holds.
  folder.signaturePath = "stale";
  ASSERT_EQ(1, db_.getEventInfo("/d", folder));
  EXPECT_TRUE(folder.IsDir());
  // The row for /d was never stored by this test; it was created as the parent of /d/f.txt and
  // carries the mode given to such parents.
  EXPECT_EQ(1877u, folder.unixMode);
  EXPECT_TRUE(folder.signaturePath.empty());

  // A missing row: 0, and only the path is emptied.
  DBFileInfo kept = w;
  // The other fields keep their old contents, so a caller reusing a record must go by the result
  // or the empty path and not by the rest.
  EXPECT_EQ(0, db_.getEventInfo("/none", kept));
  EXPECT_TRUE(kept.path.empty());
  EXPECT_EQ(11u, kept.syncID);
  EXPECT_EQ(ustring("a'cl"), kept.aclAttribute);
  EXPECT_EQ(0, db_.getEventInfo("/d/f.txt' OR '1'='1", kept));
  // An empty path is refused with -1, unlike an unknown one, which gives 0.
  EXPECT_EQ(-1, db_.getEventInfo("", kept));

  EXPECT_EQ(0, db_.updateEventRecordLocalMtime("/d/f.txt", 2024));
  // Updating a row that is not there still counts as success, so 0 does not prove that a row was
  // changed.
  EXPECT_EQ(0, db_.updateEventRecordLocalMtime("/none", 1));
  ASSERT_EQ(1, db_.getEventInfo("/d/f.txt", r));
  EXPECT_EQ(2024u, r.localFileModTime);

  EXPECT_EQ(0, db_.DumpEventTable());
  ustring p;
  // Both inode calls return -1 even though a row with inode 42 exists, and the query below shows
  // that the attempt to set 43 changed nothing.
  EXPECT_EQ(-1, db_.getPathByInode(42, p));
  EXPECT_EQ(-1, db_.setPathInode("/d/f.txt", 43));
  EXPECT_EQ((Rows{"42"}), Query("SELECT inode FROM event_table WHERE path = '/d/f.txt';"));
}

TEST(EventDbRecord, ClearAndToPObject) {
  DBFileInfo r = FileRecord("/x");
  r.serverUnixUid = 9;
  r.serverAclHash = "sh";
  r.unixMode = 7;
  r.signaturePath = "sig";
  PObject o = r.ToPObject();
  // The list below names 34 different keys, so the count and the list together fix the exact set:
  // a new key fails the count, a renamed one fails the lookup.
  EXPECT_EQ(34u, o.asMap().size());
  EXPECT_FALSE(o.hasMember("localFileModTime"));
  for (const char* k : {"isExist", "syncID", "maxSyncID", "fileType", "fileSize", "fileCheckSum", "macHash",
                        "fileModTime", "execBit", "unixUid", "unixGid", "unixMode", "unixHash",
                        "aclAttribute", "aclHash", "sharePrivDisabled", "sharePrivDenyList",
                        "sharePrivRoList", "sharePrivRwList", "sharePrivHash", "inode", "path",
                        "signaturePath", "serverExecBit", "serverUnixUid", "serverUnixGid",
                        "serverUnixMode", "serverAclAttribute", "serverAclHash",
                        "serverSharePrivDisabled", "serverSharePrivDenyList", "serverSharePrivRoList",
                        "serverSharePrivRwList", "serverSharePrivHash"})
    EXPECT_TRUE(o.hasMember(k)) << k;
  EXPECT_EQ(5u, o["syncID"].asUInt64());
  EXPECT_EQ(ustring("/x"), o["path"].asString());
  EXPECT_EQ(9u, o["serverUnixUid"].asUInt32());
  EXPECT_EQ(ustring("sig"), o["signaturePath"].asString());

  // Clear() is partial. The local modification time and the server-side fields survive it, so a
  // reused record can carry them over from the previous path.
  r.Clear();
  EXPECT_EQ(0u, r.syncID);
  EXPECT_EQ(0u, r.unixMode);
  EXPECT_TRUE(r.path.empty());
  EXPECT_TRUE(r.signaturePath.empty());
  EXPECT_TRUE(r.fileCheckSum.empty());
  EXPECT_EQ(1002u, r.localFileModTime);
  EXPECT_EQ(9u, r.serverUnixUid);
  EXPECT_EQ(ustring("sh"), r.serverAclHash);
}

// --- removals ----------------------------------------------------------------------------

TEST_F(EventDbTest, Removals) {
  // The three removals reach differently. LOCAL clears event_table and local_filter_table at and
  // below the path, COMMIT also clears server_filter_table there, and FOLDERS takes no path and
  // keeps the top level.
  enum Op { LOCAL, COMMIT, FOLDERS };
  struct Case {
    const char* what;
    // Each of these paths is put into both event_table and local_filter_table, so events_left is
    // the expected content of both.
    std::vector<std::string> rows;
    std::vector<std::string> server_rows;
    Op op;
    const char* path;
    // A row belongs to a removal if it is the path itself or starts with the path and a slash. In
    // byte order '.' comes just before '/' and '0' just after it, so /a.b and /a0 border the range
    // of /a and must stay, while /a/ followed by byte 0xff is still inside.
    Rows events_left, server_left;
  } cases[] = {
      {"local removal of /a", {"/", "/a", "/a/x", "/a/x/y", "/ab"}, {"/a/x", "/ab"}, LOCAL, "/a",
       {"/", "/ab"}, {"/a/x", "/ab"}},
      {"committed removal of /a", {"/", "/a", "/a/x", "/a/x/y", "/ab"}, {"/a/x", "/ab"}, COMMIT, "/a",
       {"/", "/ab"}, {"/ab"}},
      {"the root removes nothing", {"/", "/a"}, {"/a"}, COMMIT, "/", {"/", "/a"}, {"/a"}},
      {"an empty path removes nothing", {"/", "/a"}, {"/a"}, COMMIT, "", {"/", "/a"}, {"/a"}},
      {"nor locally", {"/", "/a"}, {"/a"}, LOCAL, "", {"/", "/a"}, {"/a"}},
      {"a single quote", {"/it's", "/it's/x", "/its"}, {}, LOCAL, "/it's", {"/its"}, {}},
      {"brackets are a name", {"/x[1]", "/x[1]/y", "/x1", "/x1/y"}, {"/x[1]/z", "/x1/z"}, COMMIT, "/x[1]",
       {"/x1", "/x1/y"}, {"/x1/z"}},
      {"a star is a name", {"/a*", "/a*/b", "/ab", "/a/b"}, {}, LOCAL, "/a*", {"/a/b", "/ab"}, {}},
      {"percent and underscore", {"/a%_", "/a%_/b", "/ab_", "/a%_b"}, {}, LOCAL, "/a%_", {"/a%_b", "/ab_"}, {}},
      {"neighbours in the sort order stay", {"/a", "/a.b", "/a/x", "/a/\xff", "/a0", "/a0/x"}, {}, LOCAL, "/a",
       {"/a.b", "/a0", "/a0/x"}, {}},
      {"case counts", {"/A", "/A/b", "/a", "/a/b"}, {}, LOCAL, "/a", {"/A", "/A/b"}, {}},
      {"only the top level stays", {"/", "/a", "/a/c", "/a/c/d", "/b.txt"}, {"/a/c"}, FOLDERS, "",
       {"/", "/a", "/b.txt"}, {"/a/c"}},
  };
  Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM server_filter_table; DELETE FROM local_filter_table;");
    // The event rows are cleared through db_ and not by the plain connection above, since deletes
    // on event_table fire its trigger.
    ASSERT_EQ(0, db_.clear());
    for (const std::string& p : c.rows) {
      // InsertRow writes type 0, so even /a and /a/c are files here. That /a/c goes and /a stays
      // in the FOLDERS case shows that rmAllFolders chooses by depth and not by type.
      Exec(InsertRow(p));
      Exec(InsertFiltered("local_filter_table", p));
    }
    for (const std::string& p : c.server_rows) Exec(InsertFiltered("server_filter_table", p));
    int rc = c.op == LOCAL ? db_.rmLocalEventInfo(c.path)
             : c.op == COMMIT ? db_.commitRemove(c.path)
                              : db_.rmAllFolders();
    // Removing nothing is a success as well: the root and the empty path return 0.
    EXPECT_EQ(0, rc);
    EXPECT_EQ(c.events_left, Paths());
    EXPECT_EQ(c.events_left, Paths("local_filter_table"));
    EXPECT_EQ(c.server_left, Paths("server_filter_table"));
  }
}

// --- failures inside a script ------------------------------------------------------------

// A statement that fails part-way through a script must not leave the connection inside
// the transaction: every later write would land in it and never reach the file.
TEST_F(EventDbTest, AFailedScriptLeavesNoOpenTransaction) {
  Open();
  Exec(InsertFiltered("server_filter_table", "/boom"));
  Exec(InsertFiltered("local_filter_table", "/bang"));
  // RAISE(ABORT) undoes only the statement that hit it and leaves the surrounding transaction
  // open. The script's caller has to roll back explicitly, and the steps below check that it did.
  Exec("CREATE TRIGGER test_fail_s BEFORE DELETE ON server_filter_table WHEN OLD.path = '/boom' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
       "CREATE TRIGGER test_fail_l BEFORE DELETE ON local_filter_table WHEN OLD.path = '/bang' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  EXPECT_EQ(-1, db_.setEventInfo(FileRecord("/boom")));
  EXPECT_EQ((Rows{}), Paths());  // the row's insert went back with the rest
  // Paths() reads through another connection. Had the failed script left its transaction open,
  // this store would still return 0, but its rows would be invisible there.
  ASSERT_EQ(0, db_.setEventInfo(FileRecord("/ok")));
  EXPECT_EQ((Rows{"/", "/ok"}), Paths());

  // This works although /bang is held in the local table: a store clears filtered events of
  // exactly its own path, not those of the parents it creates.
  ASSERT_EQ(0, db_.setEventInfo(FileRecord("/bang/x")));
  EXPECT_EQ(-1, db_.rmLocalEventInfo("/bang"));
  EXPECT_EQ((Rows{"/", "/bang", "/bang/x", "/ok"}), Paths());
  ASSERT_EQ(0, db_.setEventInfo(FileRecord("/ok2")));
  EXPECT_EQ((Rows{"/", "/bang", "/bang/x", "/ok", "/ok2"}), Paths());
  // clear() runs into the refused rows too, and the rows seen before must all still be there
  // afterwards.
  EXPECT_EQ(-1, db_.clear());
  ASSERT_EQ(0, db_.setEventInfo(FileRecord("/ok3")));
  EXPECT_EQ((Rows{"/", "/bang", "/bang/x", "/ok", "/ok2", "/ok3"}), Paths());
}

TEST_F(EventDbTest, FailuresAreLoggedWithTheirPath) {
  MakeFile("levels.conf", "event_db_debug=4\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/event.log", "C:/levels.conf", 50));
  Open();
  Exec(InsertFiltered("server_filter_table", "/it's"));
  Exec("CREATE TRIGGER test_fail BEFORE DELETE ON server_filter_table "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(-1, db_.setEventInfo(FileRecord("/it's")));
  DBFileInfo lost = FileRecord("/x.txt");
  lost.signaturePath = "C:/missing.sig";
  Exec("DROP TRIGGER test_fail;");
  EXPECT_EQ(0, db_.setEventInfo(lost));
  // Logging ends before the file is read back, so the lines below are looked for in a finished
  // log.
  Logger::Destroy();
  const std::string log = ReadHost("event.log");
  const char* src = "client/core/eventdb.cpp";
  // 19 is SQLITE_CONSTRAINT, the code that RAISE(ABORT) produces, and the text in brackets is the
  // trigger's own message.
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[ERROR]", "sqlite3_exec(/it's) failed. Error code: 19 [refused].\r\n", "sqlite3_exec(%s) failed"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[ERROR]", "failed to set record of '/it's'\r\n",
                                            "failed to set record of"},
                                      true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[WARNING]", "signature file of '/x.txt' is lost\r\n",
                                            "signature file of"},
                                      true));
}

// No busy time-out: a file locked by another writer fails at once, and the next write
// after the lock is gone goes through.
TEST_F(EventDbTest, ALockedFileFailsAtOnceAndRecovers) {
  Open();
  Plain other(DbHost());
  ASSERT_TRUE(other.ok());
  // BEGIN IMMEDIATE takes the write lock straight away without changing anything, so each write
  // from db_ meets SQLITE_BUSY until the COMMIT.
  ASSERT_EQ(SQLITE_OK, other.Exec("BEGIN IMMEDIATE;"));
  EXPECT_EQ(-1, db_.setEventInfo(FileRecord("/a/locked")));
  EXPECT_EQ(-1, db_.updateUid(3));
  EXPECT_EQ(-1, db_.commitRemove("/a"));
  ASSERT_EQ(SQLITE_OK, other.Exec("COMMIT;"));
  ASSERT_EQ(0, db_.setEventInfo(FileRecord("/a/free")));
  // /a/locked is absent: the failed store left nothing behind that a later transaction could have
  // carried into the file.
  EXPECT_EQ((Rows{"/", "/a", "/a/free"}), Paths());
}

TEST_F(EventDbTest, TwoThreadsShareOneDatabase) {
  Open();
  // Each thread writes below its own top folder but shares the root row and the connection. i is
  // also the maxSyncID, so the parents are raised from both sides at once.
  auto writer = [this](const std::string& top) {
    for (int i = 0; i < 100; ++i) {
      DBFileInfo r = FileRecord(top + "/f" + std::to_string(i), i, i);
      EXPECT_EQ(0, db_.setEventInfo(r));
      DBFileInfo back;
      EXPECT_EQ(1, db_.getEventInfo(r.path, back));
    }
  };
  std::thread a(writer, "/a"), b(writer, "/b");
  a.join();
  b.join();
  // 200 files plus /a, /b and the root. A parent inserted twice or a lost store would change the
  // count.
  EXPECT_EQ((Rows{"203"}), Query("SELECT count(*) FROM event_table;"));
  // The root ends at 99 however the threads interleave, since a parent only ever takes a larger
  // value.
  EXPECT_EQ((Rows{"/|99", "/a|99", "/b|99"}),
            Query("SELECT path, maxSyncID FROM event_table WHERE fileType = 1 ORDER BY path;"));
}

}  // namespace

// A full volume under the database: every write either lands or says it failed.
TEST_F(EventDbTest, AFullVolumeFailsWritesAndKeepsWhatLanded) {
  std::string dir = Host("s/small");
  MakeDir("s/small");
  // Mounting needs privileges, so the test is skipped without them. The private namespace and
  // MS_PRIVATE keep the small volume from showing up in the rest of the system.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tessary-test", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  // Opened only after the mount; earlier, the file would have landed on the large volume
  // underneath.
  ASSERT_EQ(0, db_.initialize("C:/s/small/event-db.sqlite"));
  std::vector<std::string> landed;
  int failures = 0;
  // Going on to a third failure shows that a full volume keeps giving errors and not false
  // successes. The limit of 4000 ends the loop if the volume never fills; the 200-character names
  // make that unlikely within 1 MiB.
  for (int i = 0; i < 4000 && failures < 3; ++i) {
    std::string path = "/d" + std::to_string(i % 7) + "/" + std::string(200, 'x') + std::to_string(i);
    if (db_.setEventInfo(FileRecord(path)) == 0)
      landed.push_back(path);
    else
      ++failures;
  }
  EXPECT_EQ(3, failures) << "the volume never filled";
  EXPECT_GT(landed.size(), 10u);
  db_.destroy();
  Plain p(dir + "/event-db.sqlite");
  ASSERT_TRUE(p.ok());
  std::set<std::string> on_disk;
  for (const std::string& r : p.Rows("SELECT path FROM event_table;")) on_disk.insert(r);
  // Only one direction is checked: each store reported as successful must be on disk. This is why
  // path is recorded only on a 0.
  for (const std::string& l : landed) EXPECT_EQ(1u, on_disk.count(l)) << l;
  // MNT_DETACH is needed because p still has the database open at this point, and a normal unmount
  // would report the volume as busy.
  umount2(dir.c_str(), MNT_DETACH);
}
