// Recycle-folder records and the lookups by hash of the event database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <thread>
#include <string>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "daemon-clock.h"
#include "eventdb.h"
#include "eventdb_fixture.h"
#include "log_lines.h"
#include "logger.h"

namespace {

using eventdbtest::Plain;
using eventdbtest::Rows;

// Runs the recycle-table operations and the hash lookups against a real SQLite file on a temporary
// drive. The tests seed event rows through setEventInfo and filter or recycle rows by plain SQL,
// call the database object, then read the tables back. Those reads go through a separate
// connection, so they see what was committed and not the object's own state. The daemon clock is
// replaced by now_, which makes the recorded times exact.
class RecycleDbTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("s/db");
    MakeDir("work");
    // The lambda reads now_ at each call, so a test can move the time after SetUp. It captures
    // this, so TearDown has to unhook it before the fixture is destroyed.
    SetDaemonClock([this] { return now_; });
    ASSERT_EQ(0, db_.initialize("C:/s/db/event-db.sqlite"));
  }
  void TearDown() override {
    SetDaemonClock(nullptr);
    DriveTest::TearDown();
  }
  // A failed open comes back as one text row, so it cannot pass for an empty table in a
  // comparison.
  Rows Query(const std::string& sql) {
    Plain db(Host("s/db/event-db.sqlite"));
    if (!db.ok()) return {"open failed"};
    return db.Rows(sql);
  }
  // The ASSERT leaves only this helper, not the calling test. Without the create flag, a missing
  // file is an error instead of a new empty database.
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(Host("s/db/event-db.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(db);
  }
  // A synced row through the database's own write, with a signature file for a file.
  void Row(const std::string& path, bool dir, const std::string& sum = "", int exist = 1) {
    DBFileInfo r;
    r.path = path.c_str();
    r.fileType = dir ? 1 : 0;
    r.isExist = 1;
    r.syncID = r.maxSyncID = 3;
    // The sizes tell the records apart later: 7 for a dumped file, 0 for a folder.
    r.fileSize = dir ? 0 : 7;
    r.fileCheckSum = sum.c_str();
    r.macHash = dir ? "" : "mh";
    if (!dir) {
      MakeFile("work/next.sig", "sig");
      r.signaturePath = "C:/work/next.sig";
    }
    ASSERT_EQ(0, db_.setEventInfo(r));
    // The row goes in as existing and is changed afterwards by SQL. The path is pasted into the
    // statement, so it must not contain a quote.
    if (exist != 1) Exec("UPDATE event_table SET isExist = " + std::to_string(exist) + " WHERE path = '" + path + "';");
  }
  void Filtered(const std::string& path) {
    Exec("INSERT INTO local_filter_table (fileType, isExist, filterType, syncID, maxSyncID, name, fileSize, "
         "fileCheckSum, fileModTime, path) VALUES (0, 1, 0, 1, 1, 'n', 0, '', 0, '" + path + "');");
  }
  // Sets the time directly, independent of now_. The fixed size of 1 shows up in the rows that
  // Recycle returns.
  void Record(const std::string& path, uint32_t time, const std::string& sum = "") {
    Exec("INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) VALUES ('" + path +
         "', 1, '" + sum + "', '', " + std::to_string(time) + ");");
  }
  Rows Recycle() { return Query("SELECT path, fileSize, time FROM recycle_bin_table ORDER BY path;"); }
  // The signature file is named after the row's id, so this works only while the row exists.
  // Without exactly one matching row the answer is an empty string.
  std::string SignOf(const std::string& path) {
    Rows id = Query("SELECT id FROM event_table WHERE path = '" + path + "';");
    if (id.size() != 1) return "";
    return std::string("s/db/sign/") + FileEventDB::path_convert(std::stoull(id[0])).c_str_utf8();
  }

  uint32_t now_ = 5000;
  FileEventDB db_;
};

TEST_F(RecycleDbTest, DumpingAFolderRecordsItsFilesAndDropsItsRows) {
  Row("/docs", true);
  Row("/docs/a.txt", false, "ha");
  Row("/docs/sub", true);
  Row("/docs/sub/b.txt", false, "hb");
  Row("/other.txt", false, "ho");
  // Both names are taken before the dump, because it deletes the rows holding the ids.
  std::string sign_a = SignOf("/docs/a.txt"), sign_b = SignOf("/docs/sub/b.txt");
  ASSERT_TRUE(HostExists(sign_a));
  ASSERT_TRUE(HostExists(sign_b));
  now_ = 7777;
  ASSERT_EQ(0, db_.dumpDirToRecycleBin("/Xy12Ab34", "/docs"));
  // The folder's prefix is swapped for the new name: /docs/sub/b.txt becomes /Xy12Ab34/sub/b.txt.
  // The top folder gets a record of its own, the subfolder /docs/sub gets none.
  EXPECT_EQ((Rows{"/Xy12Ab34|0|7777", "/Xy12Ab34/a.txt|7|7777", "/Xy12Ab34/sub/b.txt|7|7777"}), Recycle());
  EXPECT_EQ((Rows{"/", "/other.txt"}), Query("SELECT path FROM event_table ORDER BY path;"));
  EXPECT_FALSE(HostExists(sign_a));
  EXPECT_FALSE(HostExists(sign_b));
  EXPECT_EQ((Rows{"ha", "hb"}), Query("SELECT fileCheckSum FROM recycle_bin_table WHERE fileSize = 7 ORDER BY 1;"));
}

// Names that are patterns elsewhere match only themselves here.
TEST_F(RecycleDbTest, BracketNamesMoveOnlyTheirOwnRows) {
  // Read as a GLOB pattern, /d[1] would match /d1 and miss itself. The /d1 rows are there to catch
  // that.
  Row("/d[1]", true);
  Row("/d[1]/x", false, "hx");
  Row("/d1", true);
  Row("/d1/y", false, "hy");
  Filtered("/d[1]/f");
  Filtered("/d1/f");
  ASSERT_EQ(0, db_.dumpDirToRecycleBin("/R1", "/d[1]"));
  EXPECT_EQ((Rows{"/R1|0|5000", "/R1/x|7|5000"}), Recycle());
  EXPECT_EQ((Rows{"/", "/d1", "/d1/y"}), Query("SELECT path FROM event_table ORDER BY path;"));
  EXPECT_EQ((Rows{"/d1/f"}), Query("SELECT path FROM local_filter_table;"));

  // The same name returns as a file, which takes the file dump through the same check.
  Row("/d[1]", false, "hf");
  ASSERT_EQ(0, db_.dumpFileToRecycleBin("/R2", "/d[1]"));
  EXPECT_EQ((Rows{"/d1/f"}), Query("SELECT path FROM local_filter_table;"));
  EXPECT_EQ((Rows{"/", "/d1", "/d1/y"}), Query("SELECT path FROM event_table ORDER BY path;"));
}

TEST_F(RecycleDbTest, DumpingAFileRecordsItAtTheDaemonClock) {
  Row("/f.txt", false, "hf");
  // One filter row lies below the path, the other merely shares its first characters. Only the
  // first may go, so the match has to end at a slash.
  Filtered("/f.txt/below");
  Filtered("/f.txt2");
  now_ = 123456;
  ASSERT_EQ(0, db_.dumpFileToRecycleBin("/Ab", "/f.txt"));
  EXPECT_EQ((Rows{"/Ab|7|123456"}), Recycle());
  EXPECT_EQ((Rows{"/"}), Query("SELECT path FROM event_table;"));
  EXPECT_EQ((Rows{"/f.txt2"}), Query("SELECT path FROM local_filter_table;"));
}

TEST_F(RecycleDbTest, DumpOfAFileWithoutRowRecordsNothing) {
  // A missing row is no error: the call answers 0 and writes no record.
  EXPECT_EQ(0, db_.dumpFileToRecycleBin("/Ab", "/nothing"));
  EXPECT_TRUE(Recycle().empty());
}

// A failure in the middle of the script leaves no half: the rows stay and the connection
// takes later writes.
TEST_F(RecycleDbTest, SecondDumpToTheSameNameFailsAndRollsBack) {
  Row("/a", false, "h1");
  Row("/b", true);
  Row("/b/c", false, "h2");
  ASSERT_EQ(0, db_.dumpFileToRecycleBin("/Same", "/a"));
  // The path is unique in the recycle table and /Same is taken by /a, so the folder's own record
  // already collides.
  EXPECT_EQ(-1, db_.dumpDirToRecycleBin("/Same", "/b"));
  EXPECT_EQ(-1, db_.dumpFileToRecycleBin("/Same", "/b/c"));
  EXPECT_EQ((Rows{"/", "/b", "/b/c"}), Query("SELECT path FROM event_table ORDER BY path;"));
  EXPECT_EQ(-1, db_.addFileToRecycleBin("/Same", 1, "", ""));
  ASSERT_EQ(0, db_.addFileToRecycleBin("/Other", 9, "c", "m"));
  // This read uses another connection, so seeing /Other means the write was committed and not left
  // inside an open transaction.
  EXPECT_EQ((Rows{"/Other|9|5000", "/Same|7|5000"}), Recycle());
}

TEST_F(RecycleDbTest, RotationListsDeletesAndReadsTheOldest) {
  // Starts at a nonzero value to show that an empty table really sets it to 0.
  uint32_t oldest = 99;
  EXPECT_EQ(0, db_.getOldestRecyleTime(oldest));
  EXPECT_EQ(0u, oldest);
  Record("/A", 1000);
  Record("/A/f", 1000);
  Record("/B", 2000);
  std::set<ustring> list;
  ASSERT_EQ(0, db_.getRotateList(1500, list));
  // Both /A and /A/f are older than 1500, but only the top-level name is listed. The delete that
  // follows removes both records.
  EXPECT_EQ((std::set<ustring>{"/A"}), list);
  ASSERT_EQ(0, db_.rmRotateRecords(1500));
  EXPECT_EQ((Rows{"/B|1|2000"}), Recycle());
  ASSERT_EQ(0, db_.getOldestRecyleTime(oldest));
  EXPECT_EQ(2000u, oldest);
  ASSERT_EQ(0, db_.rmRecycleByPath("/B"));
  EXPECT_TRUE(Recycle().empty());
  Record("/C", 1);
  ASSERT_EQ(0, db_.resetRecycleBin());
  EXPECT_TRUE(Recycle().empty());
}

TEST_F(RecycleDbTest, HashLookupsBindTheHash) {
  // Shares its hash with /here but is marked as not existing, so the lookup has to pass over it.
  Row("/gone", false, "h'q", 0);
  Row("/here", false, "h'q");
  Row("/plain", false, "h");
  ASSERT_EQ(0, db_.addFileToRecycleBin("/R", 1, "h'q", ""));
  ustring out = "unchanged";
  EXPECT_EQ(1, db_.getFilePathByHash("h'q", out));
  EXPECT_EQ(ustring("/here"), out);
  EXPECT_EQ(1, db_.getFilePathByHash("h", out));
  EXPECT_EQ(ustring("/plain"), out);
  out = "unchanged";
  // Pasted into the SQL text, this value would make the condition true for every row. Bound as a
  // value it equals no stored hash, and out keeps its old content.
  EXPECT_EQ(0, db_.getFilePathByHash("h' OR '1'='1", out));
  EXPECT_EQ(0, db_.getFilePathByHash("'", out));
  EXPECT_EQ(ustring("unchanged"), out);
  EXPECT_EQ(1, db_.getFilePathByHashFromRecycle("h'q", out));
  EXPECT_EQ(ustring("/R"), out);
  // The hash h exists only in event_table, so the recycle lookup finds nothing.
  EXPECT_EQ(0, db_.getFilePathByHashFromRecycle("h", out));

  // The doubled quotes are SQL escaping; the stored hashes are a'1 and s'1.
  Exec("UPDATE event_table SET aclHash = 'a''1', aclAttribute = 'acl', sharePrivHash = 's''1', "
       "sharePrivDenyList = 'deny', sharePrivDisabled = 1 WHERE path = '/plain';");
  EXPECT_EQ(1, db_.getMacAttributeByHash("mh", out));
  ustring acl;
  EXPECT_EQ(1, db_.getKvelACLByHash("a'1", acl));
  EXPECT_EQ(ustring("acl"), acl);
  EXPECT_EQ(0, db_.getKvelACLByHash("a", acl));
  DBFileInfo rec;
  // Preset to show that the lookup fills in the share fields and leaves the path alone.
  rec.path = "keep";
  EXPECT_EQ(1, db_.getSharePrivilegeByHash("s'1", rec));
  EXPECT_EQ(ustring("deny"), rec.sharePrivDenyList);
  EXPECT_EQ(1u, rec.sharePrivDisabled);
  EXPECT_EQ(ustring("keep"), rec.path);
}

TEST_F(RecycleDbTest, UnopenedDatabaseFailsEveryOperation) {
  // Never initialized, so each call must answer -1, which stays distinct from the 0 of an empty
  // result.
  FileEventDB closed;
  std::set<ustring> list;
  uint32_t t = 0;
  ustring out;
  EXPECT_EQ(-1, closed.dumpDirToRecycleBin("/R", "/p"));
  EXPECT_EQ(-1, closed.dumpFileToRecycleBin("/R", "/p"));
  EXPECT_EQ(-1, closed.getRotateList(1, list));
  EXPECT_EQ(-1, closed.rmRotateRecords(1));
  EXPECT_EQ(-1, closed.getOldestRecyleTime(t));
  EXPECT_EQ(-1, closed.getFilePathByHash("h", out));
  EXPECT_EQ(-1, closed.resetRecycleBin());
}

}  // namespace

namespace {

TEST_F(RecycleDbTest, FailedDumpIsLogged) {
  MakeFile("levels.conf", "event_db_debug=4\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/event.log", "C:/levels.conf", 50));
  Row("/a", false, "h");
  Row("/b", false, "h");
  ASSERT_EQ(0, db_.dumpFileToRecycleBin("/R", "/a"));
  EXPECT_EQ(-1, db_.dumpFileToRecycleBin("/R", "/b"));
  // /b is a file row, but the folder dump fails on the taken name /R all the same.
  EXPECT_EQ(-1, db_.dumpDirToRecycleBin("/R", "/b"));
  // The log is read only after the logger is shut down, so no line is still to come.
  Logger::Destroy();
  const std::string log = ReadHost("event.log");
  const char* src = "client/core/eventdb.cpp";
  // 19 is SQLite's result code for a constraint violation.
  const std::string why = "UNIQUE constraint failed: recycle_bin_table.path (19).\r\n";
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[ERROR]", "FileEventDB dumpFileToRecycleBin fail: " + why, "dumpFileToRecycleBin fail"}, true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[ERROR]", "FileEventDB dumpDirToRecycleBin fail: " + why, "dumpDirToRecycleBin fail"}, true));
}

}  // namespace

namespace {

// The remove handler dumps while the cleaner reads and deletes older records: every dump
// lands whole, and only the records at or before the cut-off go.
TEST_F(RecycleDbTest, DumpsAndRotationFromTwoThreads) {
  for (int i = 0; i < 100; ++i) Row("/f" + std::to_string(i), false, "h");
  // Set before the thread starts, so neither thread changes it while both run. Dumps are stamped
  // 9000 and the cut-off is 8000, so rotation may not remove any of the 100 records.
  now_ = 9000;
  std::thread cleaner([this] {
    for (int i = 0; i < 200; ++i) {
      std::set<ustring> list;
      uint32_t oldest = 0;
      EXPECT_EQ(0, db_.getRotateList(8000, list));
      EXPECT_EQ(0, db_.rmRotateRecords(8000));
      EXPECT_EQ(0, db_.getOldestRecyleTime(oldest));
    }
  });
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(0, db_.dumpFileToRecycleBin(("/R" + std::to_string(i)).c_str(), ("/f" + std::to_string(i)).c_str()));
  cleaner.join();
  EXPECT_EQ(100u, Recycle().size());
  EXPECT_EQ((Rows{"/"}), Query("SELECT path FROM event_table;"));
}

}  // namespace
