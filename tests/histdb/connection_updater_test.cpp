/*
 * Checks ConnectionUpdater, which empties the event table of a session database outside the
 * daemon's own class. The tests build the file with FileEventDB, run open, dropEventTable,
 * createEventTable and updateSyncId in that order, then read the result through separate SQLite
 * connections or a new FileEventDB. The reset has to leave the schema the daemon makes itself,
 * keep the other tables, and leave no old signature file that a new row could pick up. The
 * remaining tests cover steps without open, a second open, a script that fails half-way and a lock
 * held by another connection.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "connection-updater.h"
#include "eventdb.h"
#include "uidb_fixture.h"

namespace {

using uidbtest::Plain;
using uidbtest::Rows;

const char* const kSrc = "lib/connection-updater.cpp";

class ConnectionUpdaterTest : public uidbtest::UiDbTest {
 protected:
  static const char* kFile;
  static const char* Location() { return "C:/session/1/db/event-db.sqlite"; }
  Rows Query(const std::string& sql) { return UiDbTest::Query(kFile, sql); }

  // The session as the daemon left it: synced rows (one file with a signature), a sync id,
  // filtered events and a recycle record.
  void DaemonFile() {
    MakeDir("session/1/db");
    FileEventDB db;
    ASSERT_EQ(0, db.initialize(Location()));
    // Only /a.txt gets a signature. setEventInfo stores its content in the sign folder next to the
    // database, which the last check of this method confirms.
    MakeFile("a.sig", "signature of /a.txt");
    ASSERT_EQ(0, db.setEventInfo(Row("/a.txt", 0, 11, "C:/a.sig")));
    ASSERT_EQ(0, db.setEventInfo(Row("/d", 1, 12)));
    ASSERT_EQ(0, db.setEventInfo(Row("/d/b.txt", 0, 13)));
    ASSERT_EQ(0, db.setSyncId(812));
    // A sync id of 812 and a uid of 5 share config_table; the reset must change the first and
    // leave the second.
    ASSERT_EQ(0, db.updateUid(5));
    ASSERT_EQ(0, db.addFileToRecycleBin("/old.txt", 3, "sum", ""));
    // The daemon's object is closed before other connections write to the file.
    db.destroy();
    // These rows go in by SQL. They lie in the same file as event_table and have to survive its
    // reset.
    Exec(kFile,
         "INSERT INTO local_filter_table (fileType, isExist, filterType, syncID, maxSyncID, name, fileCheckSum, "
         "fileModTime, path) VALUES (0, 1, -3, 0, 0, 'x.tmp', '', 0, '/x.tmp');"
         "INSERT INTO server_filter_table (isExist, fileType, filterType, syncID, maxSyncID, name, fileSize, "
         "fileModTime, fileCheckSum, path) VALUES (1, 0, -3, 4, 4, 'y.tmp', 1, 0, '', '/y.tmp');");
    ASSERT_EQ("signature of /a.txt", ReadHost("session/1/db/sign/" + SignName("/a.txt")));
  }
  // Type 0 is a file with a size and a checksum; the folder type 1 gets size 0 and an empty
  // checksum.
  static DBFileInfo Row(const std::string& path, int type, uint64_t sync, const std::string& signature = "") {
    DBFileInfo r;
    r.path = path.c_str();
    r.isExist = 1;
    r.fileType = type;
    r.syncID = sync;
    r.maxSyncID = sync;
    r.fileSize = type ? 0 : 7;
    r.fileCheckSum = type ? "" : "0123456789abcdef";
    r.fileModTime = 1700000000;
    r.localFileModTime = 1700000000;
    r.signaturePath = signature.c_str();
    return r;
  }
  // The signature file is named after the row's id, so this needs the row to be there still.
  // Without exactly one row it returns "no row", which is not taken for a file name by the daemon.
  std::string SignName(const std::string& path) {
    Rows id = Query("SELECT id FROM event_table WHERE path = '" + path + "';");
    if (id.size() != 1) return "no row";
    return FileEventDB::path_convert(std::stoull(id[0])).c_str_utf8();
  }
  // The steps in the order they are used. Each has its own negative result, so a failed ASSERT
  // shows which one stopped.
  int Reset() {
    ConnectionUpdater updater;
    if (updater.open(Location()) != 0) return -1;
    if (updater.dropEventTable() != 0) return -2;
    if (updater.createEventTable() != 0) return -3;
    if (updater.updateSyncId(0) != 0) return -4;
    return 0;
  }
  // All that makes event_table what it is: its entries in the schema (the table, its indexes
  // and trigger in their words), its columns and the columns of each index.
  Rows Shape(const std::string& rel) {
    Rows all = UiDbTest::Query(rel, "SELECT type, name, sql FROM sqlite_master WHERE tbl_name = 'event_table' "
                                    "ORDER BY type, name;");
    for (const std::string& r : UiDbTest::Query(rel, "PRAGMA table_info(event_table);")) all.push_back("column " + r);
    for (const std::string& index : UiDbTest::Query(
             rel, "SELECT name FROM pragma_index_list('event_table') ORDER BY name;")) {
      for (const std::string& r : UiDbTest::Query(
               rel, "SELECT \"unique\", origin, partial FROM pragma_index_list('event_table') WHERE name = '" +
                        index + "';"))
        all.push_back(index + " " + r);
      for (const std::string& r : UiDbTest::Query(rel, "PRAGMA index_xinfo('" + index + "');"))
        all.push_back(index + " column " + r);
    }
    return all;
  }
};
const char* ConnectionUpdaterTest::kFile = "session/1/db/event-db.sqlite";

// The session folder exists, so the missing file is the one reason to fail. SQLite would create
// the file if it were opened with the create flag.
TEST_F(ConnectionUpdaterTest, OpeningAMissingDatabaseFailsAndCreatesNothing) {
  MakeDir("session/1/db");
  CaptureLog();
  ConnectionUpdater updater;
  EXPECT_EQ(-1, updater.open(Location()));
  EXPECT_TRUE(HasLine(Log(), kSrc, "[ERROR]", "sess db path 'C:/session/1/db/event-db.sqlite' does not exist",
                      "does not exist"));
  EXPECT_FALSE(HostExists(kFile));
}

TEST_F(ConnectionUpdaterTest, TheResetLeavesAnEmptyEventTableOfTheDaemonsShapeAndSyncIdZero) {
  DaemonFile();
  CaptureLog();
  ASSERT_EQ(0, Reset());
  EXPECT_EQ(std::string::npos, Log().find("[ERROR]"));

  EXPECT_EQ((Rows{"0"}), Query("SELECT count(*) FROM event_table;"));
  // A second session, made by the daemon's class alone, gives the schema to compare with.
  MakeDir("session/2/db");
  {
    // In a block of its own, so the object is gone before its file is read.
    FileEventDB fresh;
    ASSERT_EQ(0, fresh.initialize("C:/session/2/db/event-db.sqlite"));
  }
  Rows daemon = Shape("session/2/db/event-db.sqlite");
  // The table, six indexes, the path's automatic index and the trigger.
  EXPECT_EQ((Rows{"9"}), UiDbTest::Query("session/2/db/event-db.sqlite",
                                         "SELECT count(*) FROM sqlite_master WHERE tbl_name = 'event_table';"));
  EXPECT_EQ(daemon, Shape(kFile));

  // The sync id has to be stored as the text '0', not as an integer; typeof tells the two apart.
  EXPECT_EQ((Rows{"0|text"}), Query("SELECT value, typeof(value) FROM config_table WHERE key = 'sync_id';"));
  EXPECT_EQ((Rows{"5"}), Query("SELECT value FROM config_table WHERE key = 'uid';"));
  EXPECT_EQ((Rows{"/x.tmp"}), Query("SELECT path FROM local_filter_table;"));
  EXPECT_EQ((Rows{"/y.tmp"}), Query("SELECT path FROM server_filter_table;"));
  EXPECT_EQ((Rows{"/old.txt"}), Query("SELECT path FROM recycle_bin_table;"));

  // The daemon takes the file on: writes, reads and deletes a row, its signature going with it.
  FileEventDB db;
  ASSERT_EQ(0, db.initialize(Location()));
  // Starts at 1, so that the 0 below must have been written by getSyncId.
  uint64_t sync_id = 1;
  ASSERT_EQ(0, db.getSyncId(sync_id));
  EXPECT_EQ(0u, sync_id);
  MakeFile("c.sig", "signature of /c.txt");
  ASSERT_EQ(0, db.setEventInfo(Row("/c.txt", 0, 21, "C:/c.sig")));
  DBFileInfo read;
  // getEventInfo returns 1 for a row found and 0 for none, as the call after commitRemove shows.
  ASSERT_EQ(1, db.getEventInfo("/c.txt", read));
  EXPECT_EQ(21u, read.syncID);
  const std::string sign = "session/1/db/sign/" + SignName("/c.txt");
  EXPECT_EQ("signature of /c.txt", ReadHost(sign));
  // Removing the row must also remove its signature file, which works only if the recreated
  // trigger is in place.
  ASSERT_EQ(0, db.commitRemove("/c.txt"));
  EXPECT_EQ(0, db.getEventInfo("/c.txt", read));
  EXPECT_FALSE(HostExists(sign)) << "remove_signature did not run";
}

// Row ids start again at 1 after the reset: a row the daemon writes without a signature of its
// own (a file it finds equal on both sides) must not find a dropped row's signature under its id.
TEST_F(ConnectionUpdaterTest, NoDroppedRowsSignatureIsLeftForTheNewRows) {
  DaemonFile();
  // Asked before the reset, because the name comes from a row that the reset drops.
  const std::string old_name = SignName("/a.txt");
  ASSERT_EQ(0, Reset());
  FileEventDB db;
  ASSERT_EQ(0, db.initialize(Location()));
  // Four rows, as many as the old table held with the root, so ids counted from 1 run over the
  // same range again.
  for (const char* path : {"/p.txt", "/q.txt", "/r.txt", "/s.txt"}) ASSERT_EQ(0, db.setEventInfo(Row(path, 0, 30)));
  for (const char* path : {"/p.txt", "/q.txt", "/r.txt", "/s.txt"}) {
    DBFileInfo read;
    ASSERT_EQ(1, db.getEventInfo(path, read));
    std::string host;
    // signaturePath is a Windows path and is first turned into a host path.
    ASSERT_TRUE(w32::WindowsToHost(std::u16string(read.signaturePath.c_str()), host));
    // HostExists wants a path relative to C:. With a host root of /tmp/x, 6 characters, substr(7)
    // cuts the root and the slash and leaves "session/...".
    EXPECT_FALSE(HostExists(host.substr(c_.size() + 1))) << path << " finds " << read.signaturePath.c_str_utf8();
  }
  EXPECT_FALSE(HostExists("session/1/db/sign/" + old_name));
}

TEST_F(ConnectionUpdaterTest, StepsWithoutOpenFail) {
  DaemonFile();
  CaptureLog();
  struct Case {
    const char* name;
    // A plain function pointer is enough, as the lambdas capture nothing.
    int (*call)(ConnectionUpdater&);
  };
  const Case cases[] = {
      {"dropEventTable", [](ConnectionUpdater& u) { return u.dropEventTable(); }},
      {"createEventTable", [](ConnectionUpdater& u) { return u.createEventTable(); }},
      {"updateSyncId", [](ConnectionUpdater& u) { return u.updateSyncId(0); }},
  };
  for (const Case& c : cases) {
    // A new updater for each case, so none of them has been opened.
    ConnectionUpdater updater;
    EXPECT_EQ(-1, c.call(updater)) << c.name;
  }
  std::string log = Log();
  EXPECT_TRUE(HasLine(log, kSrc, "[ERROR]", "database is not opened", "database is not opened"));
  EXPECT_EQ((Rows{"4"}), Query("SELECT count(*) FROM event_table;"));  // with the root
  // A drop that fails for want of open has to leave the signatures alone as well as the rows.
  EXPECT_TRUE(HostExists("session/1/db/sign"));
}

TEST_F(ConnectionUpdaterTest, ASecondOpenChangesNothing) {
  DaemonFile();
  CaptureLog();
  ConnectionUpdater updater;
  ASSERT_EQ(0, updater.open(Location()));
  // Returns 0 although the path is another one, and the first connection stays in use: the 77
  // below arrives in the first file.
  EXPECT_EQ(0, updater.open("C:/elsewhere/event-db.sqlite"));
  EXPECT_TRUE(HasLine(Log(), kSrc, "[INFO]", "database is already opened", "already opened"));
  EXPECT_EQ(0, updater.updateSyncId(77));
  EXPECT_EQ((Rows{"77"}), Query("SELECT value FROM config_table WHERE key = 'sync_id';"));
}

// A script that stops part-way is rolled back, so the next step is not swallowed by a
// transaction left open.
TEST_F(ConnectionUpdaterTest, AFailedCreateLeavesNoTransactionOpen) {
  DaemonFile();
  ConnectionUpdater updater;
  ASSERT_EQ(0, updater.open(Location()));
  ASSERT_EQ(0, updater.dropEventTable());
  // SQLite refuses an index whose name a table already has. This table takes the name of one
  // index, so the create script gets past event_table and then fails.
  Exec(kFile, "CREATE TABLE event_table_isExist_idx (a);");
  CaptureLog();
  EXPECT_EQ(-1, updater.createEventTable());
  EXPECT_TRUE(HasLine(Log(), kSrc, "[ERROR]", "sqlite3_exec: [1] there is already a table named event_table_isExist_idx",
                      "sqlite3_exec: [%d]"));
  // event_table was created before the failing index, so its absence shows that the script was
  // rolled back.
  EXPECT_EQ((Rows{"0"}), Query("SELECT count(*) FROM sqlite_master WHERE name = 'event_table';"));
  ASSERT_EQ(0, updater.updateSyncId(0));
  // Another connection sees committed data only. Had the transaction stayed open, it would still
  // read 812 here.
  Plain other(Host(kFile));
  EXPECT_EQ((Rows{"0"}), other.Rows("SELECT value FROM config_table WHERE key = 'sync_id';"));
}

// No busy timeout: the daemon's write lock makes the step fail at once; the rows stay.
TEST_F(ConnectionUpdaterTest, TheDaemonsWriteLockIsAnImmediateFailure) {
  DaemonFile();
  Plain daemon(Host(kFile));
  // BEGIN IMMEDIATE takes the write lock at once, before anything is written. Opening the updater
  // still works, since that needs no write lock.
  ASSERT_EQ(SQLITE_OK, daemon.Exec("BEGIN IMMEDIATE;"));
  ConnectionUpdater updater;
  ASSERT_EQ(0, updater.open(Location()));
  CaptureLog();
  EXPECT_EQ(-1, updater.dropEventTable());
  EXPECT_EQ(-1, updater.updateSyncId(0));
  // 5 is SQLITE_BUSY.
  EXPECT_TRUE(HasLine(Log(), kSrc, "[ERROR]", "sqlite3_exec: [5] database is locked", "sqlite3_exec: [%d]"));
  // Ends the empty transaction and releases the lock before the rows are counted.
  ASSERT_EQ(SQLITE_OK, daemon.Exec("COMMIT;"));
  EXPECT_EQ((Rows{"4"}), Query("SELECT count(*) FROM event_table;"));  // with the root
  EXPECT_EQ((Rows{"812"}), Query("SELECT value FROM config_table WHERE key = 'sync_id';"));
}

}  // namespace
