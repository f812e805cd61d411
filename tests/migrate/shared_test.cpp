// The database functions the steps share, on files the builder writes at each release.
#include <sqlite3.h>

#include "client-updater-util.h"
#include "migrate_fixture.h"

namespace {

using migfix::Layout;
using migtest::MigrateTest;
using migtest::Rows;

// HasLine puts "lib/" before this name. The functions under test are declared in
// client-updater-util.h, yet their log lines are expected under this source file.
const char kChain[] = "client-updater-v2-v13.cpp";

// Sys() and Event() give Windows paths, which the functions under test take. Query, One and
// B().Host() take the same files as paths below the root with forward slashes, so a test changes a
// file through one form and checks it through the other.
class Shared : public MigrateTest {
 protected:
  // An old layout at `release` with the given connections and one session.
  void OldLayout(int release, std::vector<migfix::Conn> conns = {migfix::Conn{}}) {
    Layout l;
    l.release = release;
    l.connections = conns;
    Build(l);
  }
  // Win() expects backslashes below the root; in the C++ literal each one is doubled.
  std::string Sys() { return B().Win("db\\sys.sqlite"); }
  std::string Event() { return B().Win("session\\1\\db\\event-db.sqlite"); }
  static migfix::Conn C(int64_t id, int mode, const std::string& name, int port) {
    migfix::Conn c;
    c.id = id;
    c.conn_mode = mode;
    c.server_name = name;
    c.server_port = port;
    return c;
  }
};

// The connections of mode 1 get their port appended, so "alpha" with port 1001 becomes
// "alpha:1001". Those of mode 3 and mode 0 keep their names.
TEST_F(Shared, ServerNamesTakeTheirOwnPortOnce) {
  // Two connections of mode 1 with different ports show that each row takes its own port: with one
  // port for both, beta would not end in 1002.
  OldLayout(4, {C(1, 1, "alpha", 1001), C(2, 1, "beta", 1002), C(3, 3, "QID-7", 1003), C(4, 0, "plain", 1004)});
  CaptureLog();
  EXPECT_EQ(0, UpdateServerNameForCustomizedPort(Sys()));
  const Rows want = {"1|alpha:1001", "2|beta:1002", "3|QID-7", "4|plain"};
  EXPECT_EQ(want, Query("db/sys.sqlite", "SELECT id, server_name FROM connection_table ORDER BY id;"));
  // A run after a partial failure adds no second port.
  EXPECT_EQ(0, UpdateServerNameForCustomizedPort(Sys()));
  // A second pass that did not notice the port would give "alpha:1001:1001" here.
  EXPECT_EQ(want, Query("db/sys.sqlite", "SELECT id, server_name FROM connection_table ORDER BY id;"));
  // Log() closes the logger before it reads the file, so it has to come after both runs. The lines
  // below may stem from either of them.
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, kChain, "[INFO]", "conn_mode = [3].", "conn_mode = ["));
  EXPECT_TRUE(HasLine(log, kChain, "[INFO]", "No need to update server_name column.", "No need to update"));
}

// An empty connection_table is a result of zero rows and not an error, so the function has to
// return 0 and add no row.
TEST_F(Shared, ServerNamesOfNoConnectionIsSuccess) {
  OldLayout(4, {});
  EXPECT_EQ(0, UpdateServerNameForCustomizedPort(Sys()));
  EXPECT_EQ("0", One("db/sys.sqlite", "SELECT count(*) FROM connection_table;"));
}

TEST_F(Shared, ProxyKeysCopiedAndAMissingOneGivesEmptyText) {
  OldLayout(4);
  ASSERT_EQ("", migfix::ExecSql(B().Host("db/sys.sqlite"),
                                "DELETE FROM system_table WHERE key = 'proxy_host';"
                                "UPDATE system_table SET value = '10.0.0.1' WHERE key = 'proxy_ip';"
                                "UPDATE system_table SET value = '1' WHERE key = 'use_proxy';"));
  EXPECT_EQ(0, AddProxySettingToSysDB(Sys()));
  // Each row is the key and the value joined by "|". "user_proxy_host|" therefore means that the
  // new key exists with empty text, although proxy_host was deleted above; without the new key the
  // row would be absent.
  EXPECT_EQ((Rows{"user_proxy_domain|", "user_proxy_host|", "user_proxy_ip|10.0.0.1", "user_proxy_pass|",
                  "user_proxy_port|0", "user_proxy_user|", "user_use_proxy|1", "user_use_sys_proxy|0"}),
            Query("db/sys.sqlite", "SELECT key, value FROM system_table WHERE key LIKE 'user%' ORDER BY key;"));
  // The old keys stay where they were.
  EXPECT_EQ("10.0.0.1", One("db/sys.sqlite", "SELECT value FROM system_table WHERE key = 'proxy_ip';"));
}

TEST_F(Shared, MaxSyncIdRebuildKeepsRowsAndHasEveryIndex) {
  OldLayout(8);
  // The old table carries three of the eight indexes under their names.
  ASSERT_EQ("3", One("session/1/db/event-db.sqlite",
                     "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'eventinfo' "
                     "AND sql IS NOT NULL;"));
  // SQLite keeps index names unique in a database, and an index follows its table through a
  // rename. A rebuild that keeps the old table for a while thus finds three names taken, which is
  // why all eight indexes are checked below.
  EXPECT_EQ(0, UpdateEventDBMaxSyncID(Event()));
  // maxSyncID is expected to equal syncID in both rows, 10 and 11.
  EXPECT_EQ((Rows{"1|1|10|10|1|docs", "2|0|11|11|0|docs/a.txt"}),
            Query("session/1/db/event-db.sqlite",
                  "SELECT id, fileType, syncID, maxSyncID, execBit, path FROM eventinfo ORDER BY id;"));
  EXPECT_EQ("7", One("session/1/db/event-db.sqlite", "SELECT value FROM config_table WHERE key = 'version';"));
  // The join gives one row for each column of an index, so an index over two columns would show up
  // as an extra row. "sql IS NOT NULL" leaves out the indexes SQLite makes by itself.
  EXPECT_EQ((Rows{"eventinfo_baseName_idx|baseName", "eventinfo_fileCheckSum_idx|fileCheckSum",
                  "eventinfo_isExist_idx|isExist", "eventinfo_macHash_idx|macHash", "eventinfo_maxSyncID_idx|maxSyncID",
                  "eventinfo_path_idx|path", "eventinfo_syncID_idx|syncID", "eventinfo_updateClient_idx|updateClient"}),
            Query("session/1/db/event-db.sqlite",
                  "SELECT m.name, i.name FROM sqlite_master m, pragma_index_info(m.name) i WHERE m.type = 'index' "
                  "AND m.tbl_name = 'eventinfo' AND m.sql IS NOT NULL ORDER BY m.name;"));
  EXPECT_EQ("0", One("session/1/db/event-db.sqlite",
                     "SELECT count(*) FROM sqlite_master WHERE name = 'eventinfo_old';"));
  EXPECT_EQ("20", One("session/1/db/event-db.sqlite", "SELECT count(*) FROM pragma_table_info('eventinfo');"));
}

TEST_F(Shared, SignPathResetWithTheTriggerAndVersion3) {
  OldLayout(4);
  EXPECT_EQ(0, ResetEventDBSignPath(Event()));
  EXPECT_EQ((Rows{"1|", "2|"}), Query("session/1/db/event-db.sqlite", "SELECT id, signPath FROM eventinfo ORDER BY id;"));
  // The event database counts its own version, apart from the release of the layout: release 4
  // goes with version 3 here.
  EXPECT_EQ("3", One("session/1/db/event-db.sqlite", "SELECT value FROM config_table WHERE key = 'version';"));
  EXPECT_EQ("trigger|eventinfo",
            One("session/1/db/event-db.sqlite",
                "SELECT type, tbl_name FROM sqlite_master WHERE name = 'eventinfo_delete_trigger';"));
  // Again: one trigger, the same rows.
  EXPECT_EQ(0, ResetEventDBSignPath(Event()));
  // SQLite refuses a second trigger of the same name, so a repeatable reset has to deal with the
  // one from the first run.
  EXPECT_EQ("1", One("session/1/db/event-db.sqlite", "SELECT count(*) FROM sqlite_master WHERE type = 'trigger';"));
}

TEST_F(Shared, FailedScriptLeavesTheEventDatabaseAsItWas) {
  OldLayout(4);
  // Both functions write a version into config_table. Without that table their scripts must fail,
  // whatever they did to eventinfo before.
  ASSERT_EQ("", migfix::ExecSql(B().Host("session/1/db/event-db.sqlite"), "DROP TABLE config_table;"));
  // The bytes are read after the drop, so the comparison below covers just what the two calls do.
  const std::string before = ReadAll(B().Host("session/1/db/event-db.sqlite"));
  CaptureLog();
  EXPECT_EQ(-1, ResetEventDBSignPath(Event()));
  EXPECT_EQ(-1, UpdateEventDBMaxSyncID(Event()));
  // Comparing bytes and not rows also catches a new column, index or trigger that a half-run
  // script would leave.
  EXPECT_EQ(before, ReadAll(B().Host("session/1/db/event-db.sqlite")));
  EXPECT_NE(std::string::npos, Log().find("reset event db signPath column failed: "));
}

// The result tells three cases apart: 1 for a row found, 0 for no such session, -1 for a failing
// query. With 0 the caller's string keeps its text, which the word "unchanged" makes visible.
TEST_F(Shared, SessionSyncFolderFoundMissingOrFailed) {
  Layout l;
  l.release = 12;
  l.sessions[0].sync_folder = "C:\\Users\\ann\\Sync\\";
  Build(l);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(B().Host("db/sys.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
  ustring out("unchanged");
  EXPECT_EQ(1, GetSessionSyncFolder(db, 1, out));
  EXPECT_EQ("C:\\Users\\ann\\Sync\\", std::string(out.c_str_utf8()));
  out = "unchanged";
  EXPECT_EQ(0, GetSessionSyncFolder(db, 99, out));
  EXPECT_EQ("unchanged", std::string(out.c_str_utf8()));
  // Without the table the query cannot even be prepared, which is the -1 case and not the 0 of an
  // absent row.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "DROP TABLE session_table;", nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, GetSessionSyncFolder(db, 1, out));
  // The handle stays the caller's.
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "SELECT 1;", nullptr, nullptr, nullptr));
  sqlite3_close(db);
}

TEST_F(Shared, IntegrityCheckPassesOnlyOk) {
  OldLayout(9);
  EXPECT_EQ(0, DBIntegrityCheck(Sys()));
  struct Bad {
    const char* what;
    std::string content;
  };
  // SQLite takes a file of zero bytes for a valid empty database and reports "ok" on it, so the
  // empty case needs a check of its own. The 8192 letters fail because they do not start with the
  // SQLite header.
  for (const Bad& b : {Bad{"empty", ""}, Bad{"text", std::string(8192, 't')}}) {
    testsupport::WriteHostFile(B().Host("db/other.sqlite"), b.content);
    EXPECT_EQ(-1, DBIntegrityCheck(B().Win("db\\other.sqlite"))) << b.what;
  }
  EXPECT_EQ(-1, DBIntegrityCheck(B().Win("db\\missing.sqlite")));
  // An open that may create files would leave an empty database here and hide the loss from the
  // next start.
  EXPECT_FALSE(RootHas("db/missing.sqlite"));
  // A table whose index lacks a row: the report is not "ok".
  ASSERT_EQ("", migfix::ExecSql(B().Host("db/sys.sqlite"),
                                "PRAGMA writable_schema = ON;"
                                "UPDATE sqlite_master SET sql = replace(sql, 'share_name', 'view_id') "
                                "WHERE name = 'session_table_name_idx';"));
  // The log starts just before the last check, so the line found below cannot come from the bad
  // files above.
  CaptureLog();
  EXPECT_EQ(-1, DBIntegrityCheck(Sys()));
  // The spelling "prombles" is that of the logged message, so the expected text has to repeat it.
  EXPECT_TRUE(HasLine(Log(), kChain, "[ERROR]", "Found prombles on integrity_check in db [" + Sys() + "].",
                      "Found prombles"));
}

TEST_F(Shared, ReleaseWritersAndReaderOpenExistingFilesOnly) {
  OldLayout(12);
  EXPECT_EQ(12, GetSystemDBVersion(Sys()));
  EXPECT_EQ(0, UpdateSysDBReleaseVer(Sys(), 13));
  EXPECT_EQ(13, GetSystemDBVersion(Sys()));
  EXPECT_EQ(0, UpdateEventDBReleaseVer(Event(), 9));
  EXPECT_EQ("9", One("session/1/db/event-db.sqlite", "SELECT value FROM config_table WHERE key = 'version';"));
  EXPECT_EQ(0, UpdateFilterDBReleaseVer(B().Win("db\\filter.sqlite"), 2));
  EXPECT_EQ("2", One("db/filter.sqlite", "SELECT value FROM config_table WHERE key = 'version';"));
  // This file is never created. The eight calls below all get the same path, and the check after
  // them shows that none of them made the file.
  const std::string gone = B().Win("db\\gone.sqlite");
  CaptureLog();
  EXPECT_EQ(-1, GetSystemDBVersion(gone));
  EXPECT_EQ(-1, UpdateSysDBReleaseVer(gone, 1));
  EXPECT_EQ(-1, UpdateEventDBReleaseVer(gone, 1));
  EXPECT_EQ(-1, UpdateFilterDBReleaseVer(gone, 1));
  EXPECT_EQ(-1, ResetEventDBSignPath(gone));
  EXPECT_EQ(-1, AddProxySettingToSysDB(gone));
  EXPECT_EQ(-1, UpdateServerNameForCustomizedPort(gone));
  EXPECT_EQ(-1, UpdateEventDBMaxSyncID(gone));
  EXPECT_FALSE(RootHas("db/gone.sqlite"));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("GetSystemDBVersion: Open database: "));
  EXPECT_NE(std::string::npos, log.find("ClientUpdater: Open database: "));
  // A file without the key gives -1 without a message.
  ASSERT_EQ("", migfix::ExecSql(B().Host("db/sys.sqlite"), "DELETE FROM system_table WHERE key = 'release_version';"));
  // The result is the same -1 as for a file that cannot be opened, so a caller cannot tell the two
  // cases apart by the value.
  EXPECT_EQ(-1, GetSystemDBVersion(Sys()));
}

}  // namespace
