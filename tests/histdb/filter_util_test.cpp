/*
 * Checks the helpers that work on the filter database without the daemon's FilterDB class: one
 * removes the rules of a session, one adds the default white-list row "*", and one asks whether a
 * table exists. Files are made by FilterDB, by the helpers or by plain SQL, and the rows are then
 * read back both through SQLite and through FilterDB. Both programs share the file, so the helpers
 * have to make the same schema and leave the daemon's version row alone. FilterDB is one instance
 * for the whole process and is closed after each test.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "filter-db-util.h"
#include "filterdb.h"
#include "uidb_fixture.h"

namespace {

using uidbtest::Plain;
using uidbtest::Rows;

const char* const kSrc = "lib/filter-db-util.cpp";

static_assert(kFilterTypeExt == FilterDB::FILTER_TYPE_WHITE_EXT, "the white-list row must be the daemon's type");

class FilterUtilTest : public uidbtest::UiDbTest {
 protected:
  // Closes the shared instance before the base class tears down, so that the next test can
  // initialize it on its own file.
  void TearDown() override {
    FilterDB::getInstance().destroy();
    UiDbTest::TearDown();
  }
  static const char* kFile;
  static const char* Location() { return "C:\\db\\filter.sqlite"; }
  Rows Query(const std::string& sql) { return UiDbTest::Query(kFile, sql); }
  // The rows of every table: table|session|type|text.
  Rows AllRows() {
    // UNION ALL keeps duplicates, so a row written twice would show up here.
    return Query(
        "SELECT 'white', sess_id, filter_type, filter_desc FROM white_list_table UNION ALL "
        "SELECT 'filter', sess_id, filter_type, filter_desc FROM filter_table UNION ALL "
        "SELECT 'range', sess_id, filter_type, filter_desc FROM filter_range_table ORDER BY 1, 2, 3, 4;");
  }
  Rows Schema(const std::string& rel) {
    return UiDbTest::Query(rel, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;");
  }
  // The daemon makes the file and stores rules for two sessions; range rows are written by hand,
  // since no program of the system writes them any more.
  void DaemonFile() {
    FilterDB& db = FilterDB::getInstance();
    ASSERT_EQ(0, db.initialize("C:/db/filter.sqlite"));
    for (uint64_t sess : {1, 2}) {
      SelectiveSyncInfo info;
      info.black_path.insert(FilterInfo(0, "/photos"));
      info.black_name.insert(FilterInfo(0, "it's.txt"));
      info.white_ext.insert(FilterInfo(0, "doc"));
      // The size rule is stored as text and comes back from AllRows as type -15 with "4096".
      info.black_size.set(0, uint64_t(4096));
      ASSERT_EQ(0, db.setSelectiveSyncInfo(sess, info));
    }
    // One range row for each of the two sessions, so a delete that ignored the session would be
    // noticed.
    Exec(kFile, "INSERT INTO filter_range_table VALUES (1, 0, -13, '/a'), (2, 0, -13, '/b');");
  }
};
const char* FilterUtilTest::kFile = "db/filter.sqlite";

TEST_F(FilterUtilTest, TableTest) {
  Exec(kFile, "CREATE TABLE filter_table (a); CREATE VIEW filter_range_table AS SELECT 1;");
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(Host(kFile).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
  EXPECT_TRUE(IsTableExist(db, "filter_table"));
  EXPECT_FALSE(IsTableExist(db, "filter_range_table"));  // a view is no table
  // The whole string has to be taken as a name. Pasted into the SQL text, its OR '1'='1' would be
  // true for any table and the answer would be wrong.
  EXPECT_FALSE(IsTableExist(db, "FILTER_TABLE' OR '1'='1"));
  EXPECT_FALSE(IsTableExist(db, "white_list_table"));
  sqlite3_close(db);
}

// Nothing to clean counts as success, and asking must not leave an empty database behind.
TEST_F(FilterUtilTest, CleaningAMissingFileSucceedsAndCreatesNothing) {
  CaptureLog();
  EXPECT_EQ(0, CleanUpFilterDBBySession(Location(), 1));
  EXPECT_FALSE(HostExists(kFile));
  EXPECT_TRUE(HasLine(Log(), kSrc, "[INFO]", "filter db is not exist", "filter db is not exist"));
}

// The range table decides whether cleaning starts at all. Without it the call returns 0 and even a
// matching row in filter_table stays.
TEST_F(FilterUtilTest, WithoutTheRangeTableNothingIsDeleted) {
  Exec(kFile,
       "CREATE TABLE filter_table (sess_id, sync_id, filter_type, filter_desc);"
       "INSERT INTO filter_table VALUES (1, 0, -13, '/photos');");
  CaptureLog();
  EXPECT_EQ(0, CleanUpFilterDBBySession(Location(), 1));
  EXPECT_TRUE(HasLine(Log(), kSrc, "[INFO]", "Filter event table does not exist, bail out", "bail out"));
  EXPECT_EQ((Rows{"1"}), Query("SELECT count(*) FROM filter_table;"));
}

TEST_F(FilterUtilTest, CleaningRemovesTheSessionsRuleRowsOfAFileTheDaemonMade) {
  DaemonFile();
  // Gives session 1 a second white-list row, "*", beside the "doc" from DaemonFile.
  ASSERT_EQ(0, InsertWhiteListDBDefaultValue(Location(), 1));
  CaptureLog();
  // The daemon keeps its connection open meanwhile.
  EXPECT_EQ(0, CleanUpFilterDBBySession(Location(), 1));
  EXPECT_TRUE(HasLine(Log(), kSrc, "[DEBUG]", "CleanUpFilterDBBySession Done 'C:\\db\\filter.sqlite' 1",
                      "CleanUpFilterDBBySession Done"));
  // Session 1 loses its filter and range rows but keeps both white-list rows, and session 2 keeps
  // everything. Types sort as numbers, so -15 comes before -13.
  EXPECT_EQ((Rows{"filter|2|-15|4096", "filter|2|-14|it's.txt", "filter|2|-13|/photos", "range|2|-13|/b",
                  "white|1|-12|*", "white|1|-12|doc", "white|2|-12|doc"}),
            AllRows());
  // What the daemon reads of the session now: its white list only.
  SelectiveSyncInfo info;
  // Read through the daemon's connection, which was open during the delete and must see its
  // result.
  ASSERT_EQ(0, FilterDB::getInstance().getSelectiveSyncInfo(1, info));
  EXPECT_TRUE(info.black_path.empty());
  EXPECT_TRUE(info.black_name.empty());
  EXPECT_EQ("", std::string(info.black_size.filter_desc.c_str_utf8()));
  EXPECT_EQ(2u, info.white_ext.size());
}

TEST_F(FilterUtilTest, TheDefaultRowIsWrittenOnceAndMakesTheDaemonsSchema) {
  CaptureLog();
  ASSERT_EQ(0, InsertWhiteListDBDefaultValue(Location(), 7));
  // The second call also succeeds but adds no row.
  ASSERT_EQ(0, InsertWhiteListDBDefaultValue(Location(), 7));
  EXPECT_TRUE(HasLine(Log(), kSrc, "[DEBUG]", "InsertWhiteListDBDefaultValue SUCCESS 'C:\\db\\filter.sqlite' 7",
                      "InsertWhiteListDBDefaultValue SUCCESS"));
  EXPECT_EQ((Rows{"white|7|-12|*"}), AllRows());
  EXPECT_EQ((Rows{"0"}), Query("SELECT sync_id FROM white_list_table;"));
  // A file made by the helper starts at version 2; a version row that is already there stays, as
  // the 15 of a daemon's file shows further down.
  EXPECT_EQ((Rows{"version|2"}), Query("SELECT key, value FROM config_table;"));
  EXPECT_EQ((Rows{"wal"}), Query("PRAGMA journal_mode;"));

  // The same tables and indexes, in the same words, as the daemon makes in a fresh file.
  ASSERT_EQ(0, FilterDB::getInstance().initialize("C:/db/daemon.sqlite"));
  FilterDB::getInstance().destroy();
  Rows daemon = Schema("db/daemon.sqlite");
  // 4 tables, 4 automatic indexes for their primary keys and 9 named indexes make 17.
  EXPECT_EQ(17u, daemon.size());  // four tables, their primary keys and nine indexes
  EXPECT_EQ(daemon, Schema(kFile));

  // The daemon opens the file and reads the row.
  ASSERT_EQ(0, FilterDB::getInstance().initialize("C:/db/filter.sqlite"));
  SelectiveSyncInfo info;
  ASSERT_EQ(0, FilterDB::getInstance().getSelectiveSyncInfo(7, info));
  ASSERT_EQ(1u, info.white_ext.size());
  EXPECT_EQ("*", std::string(info.white_ext.begin()->filter_desc.c_str_utf8()));
  // Opening the file with the daemon's class does not change the version either.
  EXPECT_EQ((Rows{"version|2"}), Query("SELECT key, value FROM config_table;"));
}

// Here the daemon makes the file first, so the helper meets an existing schema and a version of
// 15.
TEST_F(FilterUtilTest, TheDaemonsVersionRowStays) {
  ASSERT_EQ(0, FilterDB::getInstance().initialize("C:/db/filter.sqlite"));
  ASSERT_EQ(0, InsertWhiteListDBDefaultValue(Location(), 3));
  EXPECT_EQ((Rows{"version|15"}), Query("SELECT key, value FROM config_table;"));
  EXPECT_EQ((Rows{"white|3|-12|*"}), AllRows());
}

TEST_F(FilterUtilTest, AFileThatIsNoDatabaseIsAFailureNotNothingToClean) {
  // 8192 bytes without an SQLite header. Opening such a file succeeds, and the error appears with
  // the first statement.
  MakeFile(kFile, std::string(8192, 'x'));
  CaptureLog();
  EXPECT_EQ(-1, CleanUpFilterDBBySession(Location(), 1));
  EXPECT_EQ(-1, InsertWhiteListDBDefaultValue(Location(), 1));
  std::string log = Log();
  // If the failed lookup were read as a missing table, cleaning would bail out and report success.
  EXPECT_EQ(std::string::npos, log.find("bail out")) << log;
  // 26 is SQLITE_NOTADB.
  EXPECT_TRUE(HasLine(log, kSrc, "[ERROR]", "IsTableExist: sqlite3_prepare_v2: file is not a database (26)",
                      "IsTableExist: sqlite3_prepare_v2"));
  // The file must not be replaced by a new database.
  EXPECT_EQ(std::string(8192, 'x'), ReadHost(kFile));
}

TEST_F(FilterUtilTest, AMissingFolderFailsToCreate) {
  CaptureLog();
  // SQLite can create the file but not its folder, so opening fails with 14, SQLITE_CANTOPEN.
  EXPECT_EQ(-1, InsertWhiteListDBDefaultValue("C:\\none\\filter.sqlite", 1));
  EXPECT_NE(std::string::npos, Log().find("InsertWhiteListDBDefaultValue: Failed to open database at "
                                          "'C:\\none\\filter.sqlite'. [14]"));
}

// No busy timeout: while another connection holds the write lock the utilities fail at once,
// and the rows are all still there afterwards.
TEST_F(FilterUtilTest, AWriteLockHeldElsewhereIsAnImmediateFailure) {
  DaemonFile();
  // Closes the daemon's connection, which leaves the one below as the only other user of the file.
  FilterDB::getInstance().destroy();
  Rows before = AllRows();
  Plain other(Host(kFile));
  ASSERT_EQ(SQLITE_OK, other.Exec("BEGIN IMMEDIATE;"));
  CaptureLog();
  EXPECT_EQ(-1, CleanUpFilterDBBySession(Location(), 1));
  EXPECT_EQ(-1, InsertWhiteListDBDefaultValue(Location(), 1));
  std::string log = Log();
  EXPECT_TRUE(HasLine(log, kSrc, "[ERROR]",
                      "CleanUpFilterDBBySession 'C:\\db\\filter.sqlite' 1 fail: database is locked",
                      "CleanUpFilterDBBySession '%s' %llu fail"));
  EXPECT_TRUE(HasLine(log, kSrc, "[ERROR]", "InsertWhiteListDBDefaultValue fail database is locked",
                      "InsertWhiteListDBDefaultValue fail %s"));
  ASSERT_EQ(SQLITE_OK, other.Exec("COMMIT;"));
  // Neither a partial delete nor the default row may remain after the failures.
  EXPECT_EQ(before, AllRows());
  // The same call now succeeds, so the lock alone made it fail.
  EXPECT_EQ(0, CleanUpFilterDBBySession(Location(), 1));
}

}  // namespace
