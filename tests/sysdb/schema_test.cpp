// The file format and the life of the store: schema, seed, re-open, closed store.
#include <functional>

#include "sys_schema_golden.h"
#include "sysdb_fixture.h"

namespace {

using sysdbtest::Plain;
using sysdbtest::Rows;
using sysdbtest::SysDbTest;

const Rows kConnectionTable = sysschema::ConnectionTable("1");
using sysschema::kServerViewTable;
using sysschema::kSessionTable;
using sysschema::kSystemTable;

// Unlike the other fixtures, this one does not open the store in SetUp. Several tests must first
// put a file in place, check a failing path or work with the store closed, so each test decides
// when to open.
class Schema : public SysDbTest {
 protected:
  // Gives one string per column, in table order, as name|type|notnull|default|pk, so a moved
  // column is a difference too. A column without a default shows NULL, while an empty-string
  // default shows as two quotes, as in "server_name|TEXT|0|''|0". The name notnull is quoted
  // because it is also an SQL keyword.
  Rows Columns(const std::string& table) {
    return Query("SELECT name, type, \"notnull\", coalesce(dflt_value, 'NULL'), pk FROM pragma_table_info('" +
                 table + "');");
  }
};

TEST_F(Schema, NewFileHoldsTheFourTablesAndTwoIndexesOnly) {
  Open();
  EXPECT_EQ(kConnectionTable, Columns("connection_table"));
  EXPECT_EQ(kSessionTable, Columns("session_table"));
  EXPECT_EQ(kServerViewTable, Columns("server_view_table"));
  EXPECT_EQ(kSystemTable, Columns("system_table"));
  // The full list of objects, so an extra table or index fails the test as surely as a missing
  // one. Names beginning with sqlite_ are left out because SQLite makes those itself, for example
  // for AUTOINCREMENT and for keys. Sorting by type puts the indexes before the tables.
  EXPECT_EQ((Rows{"index|session_table_name_idx|session_table", "index|session_table_view_idx|session_table",
                  "table|connection_table|connection_table", "table|server_view_table|server_view_table",
                  "table|session_table|session_table", "table|system_table|system_table"}),
            Query("SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, "
                  "name;"));
  // One column per index: sessions are indexed by share_name and by view_id separately, not by a
  // combined key.
  EXPECT_EQ((Rows{"share_name"}), Query("SELECT name FROM pragma_index_info('session_table_name_idx');"));
  EXPECT_EQ((Rows{"view_id"}), Query("SELECT name FROM pragma_index_info('session_table_view_idx');"));
  // The seed is a single row. Its value is text, not an integer, which matters to code that
  // compares it inside SQL.
  EXPECT_EQ((Rows{"release_version|15|text"}), Query("SELECT key, value, typeof(value) FROM system_table;"));
  // No PRAGMA: SQLite's own journal mode, and UTF-8 text.
  EXPECT_EQ("delete", One("PRAGMA journal_mode;"));
  EXPECT_EQ("UTF-8", One("PRAGMA encoding;"));
}

// What table_info does not show, seen at work: the NOCASE columns, the conflict clauses of
// the two keys, the numeric affinity of ctime.
TEST_F(Schema, ColumnConstraintsWork) {
  Open();
  // Names just two columns, so the insert also shows that the rest can be left to their defaults.
  Exec("INSERT INTO connection_table (username, jx_id) VALUES ('Ann', 'J');");
  EXPECT_EQ("1", One("SELECT count(*) FROM connection_table WHERE username = 'ANN';"));
  // jx_id has no NOCASE, in contrast to username. The lookups by jx_id rely on this to tell "abc"
  // from "AbC".
  EXPECT_EQ("0", One("SELECT count(*) FROM connection_table WHERE jx_id = 'j';"));
  Exec("INSERT INTO session_table (share_name) VALUES ('Home');");
  EXPECT_EQ("1", One("SELECT count(*) FROM session_table WHERE share_name = 'HOME';"));
  // The insert gave no ctime, so the value comes from the column's default and must end up stored
  // as a number.
  EXPECT_EQ("integer", One("SELECT typeof(ctime) FROM session_table;"));
  // A second row with an existing key is dropped without an error, so 15 stays and 99 is lost.
  // Code that wants to change a stored setting therefore needs more than a plain INSERT.
  Exec("INSERT INTO system_table VALUES ('release_version', 99);");
  EXPECT_EQ("15", One("SELECT value FROM system_table;"));
  Exec("INSERT INTO server_view_table (view_id, conn_id, name) VALUES (1, 1, 'a');");
  // Here the conflict rule is the opposite: the new row with the same view_id and conn_id replaces
  // the old one. That leaves one row, named 'b', with is_mount at its default 1.
  Exec("INSERT INTO server_view_table (view_id, conn_id, name) VALUES (1, 1, 'b');");
  EXPECT_EQ((Rows{"b|1"}), Query("SELECT name, is_mount FROM server_view_table;"));
  EXPECT_EQ("1", One("SELECT count(*) FROM server_view_table WHERE name = 'B';"));
}

TEST_F(Schema, OlderFileKeepsItsReleaseAndGainsNoColumn) {
  // Builds a reduced file before the store opens it: two of the four tables, a connection_table
  // with two columns, and release 14.
  Exec("CREATE TABLE connection_table (id INTEGER PRIMARY KEY AUTOINCREMENT, server_name TEXT DEFAULT '');"
       "CREATE TABLE system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
       "INSERT INTO system_table VALUES ('release_version', 14);"
       "INSERT INTO connection_table (server_name) VALUES ('old');");
  Open();
  // The table still has its two columns after opening. Existing tables are taken as they are, so a
  // change to the schema text reaches new files but not this table.
  EXPECT_EQ((Rows{"id|INTEGER|0|NULL|1", "server_name|TEXT|0|''|0"}), Columns("connection_table"));
  // The seed of 15 meets the existing key and is ignored, so the file goes on reporting the
  // release it was made with.
  EXPECT_EQ("14", One("SELECT value FROM system_table WHERE key = 'release_version';"));
  EXPECT_EQ("old", One("SELECT server_name FROM connection_table;"));
  // What it lacked is made: the other tables and the indexes.
  EXPECT_EQ(kSessionTable, Columns("session_table"));
  // Both session indexes were added to the older file. They could not exist before, since the
  // session table itself was missing.
  EXPECT_EQ("2", One("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'session_table_%';"));
}

// While the store is open, a second initialize returns 0 but ignores its path, so the return value
// alone does not tell a caller which file is in use. A repeated destroy is harmless in the same
// way.
TEST_F(Schema, SecondInitializeIsANoOpAndKeepsTheFirstFile) {
  CaptureLog();
  Open();
  // The directory has to exist, or the missing file below could be explained by a path that cannot
  // be opened.
  MakeDir("other");
  EXPECT_EQ(0, SystemDB::initialize("C:\\other\\sys.sqlite"));
  EXPECT_FALSE(HostExists("other/sys.sqlite"));
  EXPECT_EQ(0, SystemDB::setLanguageOptions("de"));
  // The write made after the second initialize landed in the first file.
  EXPECT_EQ("de", One("SELECT value FROM system_table WHERE key = 'language';"));
  SystemDB::destroy();
  SystemDB::destroy();
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, "[INFO]", "SystemDB has been initialized with location 'C:\\db\\sys.sqlite'",
                      "SystemDB has been initialized with location"));
  EXPECT_TRUE(HasLine(log, "[INFO]", "SystemDB has been initialized (no-op)", "initialized (no-op)"));
  // The last argument holds the closing \n and quote because the "(no-op)" message begins with the
  // same words. A shorter fragment would fit both.
  EXPECT_TRUE(HasLine(log, "[INFO]", "SystemDB has been deinitialzed", "\"SystemDB has been deinitialzed\\n\""));
  EXPECT_TRUE(HasLine(log, "[INFO]", "SystemDB has been deinitialzed (no-op)", "deinitialzed (no-op)"));
}

// destroy returns the store to a state in which initialize works again, and the new path takes
// effect.
TEST_F(Schema, StoreOpensAgainAfterDestroyAtAnotherPath) {
  Open();
  SystemDB::destroy();
  // initialize creates the file but not its directory, as the missing-directory case further down
  // shows.
  MakeDir("other");
  ASSERT_EQ(0, SystemDB::initialize("C:\\other\\sys.sqlite"));
  EXPECT_EQ(0, SystemDB::setLanguageOptions("fr"));
  // Query and One read the default file, so the other path needs a connection of its own. It reads
  // while the store still has the file open.
  Plain p(Host("other/sys.sqlite"));
  EXPECT_EQ((Rows{"fr"}), p.Query("SELECT value FROM system_table WHERE key = 'language';"));
}

TEST_F(Schema, FileThatIsNoDatabaseLeavesTheStoreClosed) {
  // Has a plausible size but no SQLite header.
  MakeFile("db/sys.sqlite", std::string(4096, 'x'));
  CaptureLog();
  // SQLite does not look at the content when it opens a file, so the failure comes with the first
  // statement, as error 26. That is why the message speaks of initializing and not of opening.
  EXPECT_EQ(-1, SystemDB::initialize(Location()));
  // A failed initialize must not leave a half-open store behind: the next operation fails as if
  // initialize had not been called.
  EXPECT_EQ(-1, SystemDB::setLanguageOptions("de"));
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, "[ERROR]",
                      "SystemDB: Failed to initialize database at 'C:\\db\\sys.sqlite'. [26] file is not a database",
                      "Failed to initialize database at"));
  EXPECT_TRUE(HasLine(log, "[ERROR]", "initialize fail file is not a database", "initialize fail %s"));
  // The foreign file is neither overwritten nor removed.
  EXPECT_EQ(std::string(4096, 'x'), ReadHost("db/sys.sqlite"));
}

TEST_F(Schema, UnreachablePathFailsToOpen) {
  CaptureLog();
  // SQLite can create a missing file but not a missing directory, so opening itself fails with
  // error 14. This gives the "Failed to open" message, not the "Failed to initialize" one.
  EXPECT_EQ(-1, SystemDB::initialize("C:\\missing\\sys.sqlite"));
  EXPECT_EQ(-1, SystemDB::initialize("Q:\\sys.sqlite"));
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, "[ERROR]",
                      "SystemDB: Failed to open database at 'C:\\missing\\sys.sqlite'. [14] unable to open database file",
                      "Failed to open database at"));
}

// A failed script leaves nothing behind: it runs under BEGIN IMMEDIATE.
TEST_F(Schema, FailedScriptLeavesNothingInTheFile) {
  // A view named like an index makes the index statement fail after the tables were made.
  Exec("CREATE VIEW session_table_view_idx AS SELECT 1;");
  // The index name is taken, because SQLite keeps tables, indexes and views in one namespace. By
  // then the tables have already been created in the same transaction.
  EXPECT_EQ(-1, SystemDB::initialize(Location()));
  // The view made by the test is the sole object left, so the tables were rolled back with the
  // failed index. A later initialize would not meet a partly built file.
  EXPECT_EQ((Rows{"view|session_table_view_idx"}),
            Query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%';"));
}

// Puts at least one row in each of the four tables, then checks which survive. Connections,
// sessions and settings go; server views and the release stay.
TEST_F(Schema, ClearKeepsServerViewsAndTheRelease) {
  Open();
  AddConnection(SampleEntry("J1"));
  AddSession(Session("C:\\Sync"));
  // Adds a second row to system_table, so the check can tell clearing the settings from leaving
  // the table alone.
  ASSERT_EQ(0, SystemDB::setLanguageOptions("de"));
  ServerView v;
  v.view_id = 4;
  v.name = "share";
  ASSERT_EQ(0, SystemDB::setServerViewList(1, {v}));
  CaptureLog();
  EXPECT_EQ(0, SystemDB::clearSystemDB());
  EXPECT_EQ("0", One("SELECT count(*) FROM connection_table;"));
  EXPECT_EQ("0", One("SELECT count(*) FROM session_table;"));
  EXPECT_EQ((Rows{"release_version|15"}), Query("SELECT key, value FROM system_table;"));
  // The view still carries conn_id 1, although that connection has just been deleted.
  EXPECT_EQ((Rows{"4|1|share"}), Query("SELECT view_id, conn_id, name FROM server_view_table;"));
  EXPECT_TRUE(HasLine(Log(), "[DEBUG]", "clear System DB ", "clear System DB"));
}

// Every operation on a closed store fails and touches no file.
TEST_F(Schema, EveryOperationFailsWhileClosed) {
  // These serve as arguments and outputs for the lambdas below, which capture them by reference,
  // so they must be declared before ops and live as long as it does.
  ConnectionInfo ci;
  ProxyInfo pi;
  TunnelInfo ti;
  VersionInfo vi;
  ConnectionEntry ce;
  SessionInfo si;
  PathInfo path_info;
  GeneralOptions go;
  ustring u1, u2;
  int a = 0, b = 0, c = 0, d = 0;
  int32_t v32 = 0;
  bool flag = false;
  PERM_MODE mode = PERM_ALL;
  std::list<ConnectionEntry> entries;
  std::list<SessionInfo> sessions;
  std::list<int32_t> versions;
  std::list<ServerView> views;
  ServerView one_view;
  // Pairs a name for the failure message with a call, so one loop can demand -1 from each. A new
  // operation that returns an int status belongs in this table.
  const std::vector<std::pair<const char*, std::function<int()>>> ops = {
      {"clearSystemDB", [&] { return SystemDB::clearSystemDB(); }},
      {"setConnectionEntry", [&] { return SystemDB::setConnectionEntry(ci, pi, ti); }},
      {"updateConnectionEntry", [&] { return SystemDB::updateConnectionEntry(ci, pi, ti); }},
      {"setConnectionStatus", [&] { return SystemDB::setConnectionStatus(1, 1); }},
      {"setConnectionErr", [&] { return SystemDB::setConnectionErr(1, 1); }},
      {"setLinkByConnection", [&] { return SystemDB::setLinkByConnection(1, 1); }},
      {"setSSLEnableByConnID", [&] { return SystemDB::setSSLEnableByConnID(1, true); }},
      {"setSSLCertFingerprint", [&] { return SystemDB::setSSLCertFingerprint(1, ""); }},
      {"setPackageVersion", [&] { return SystemDB::setPackageVersion(1, vi); }},
      {"updateUserInfo", [&] { return SystemDB::updateUserInfo(1, 1, 1, true); }},
      {"deleteConnection", [&] { return SystemDB::deleteConnection(1); }},
      {"getConnectionEntryByConnID", [&] { return SystemDB::getConnectionEntryByConnID(1, ce); }},
      {"getConnectionInfoById", [&] { return SystemDB::getConnectionInfoById(1, ci); }},
      {"getConnectionInfoByJXID", [&] { return SystemDB::getConnectionInfoByJXID("J", ci); }},
      {"getConnectionEntryList", [&] { return SystemDB::getConnectionEntryList(entries); }},
      {"getLinkedConnectionEntryList", [&] { return SystemDB::getLinkedConnectionEntryList(entries); }},
      {"getPackageVersion", [&] { return SystemDB::getPackageVersion(1, vi); }},
      {"getPackageVersionList", [&] { return SystemDB::getPackageVersionList({}, versions); }},
      {"addNewSessionInfo", [&] { return SystemDB::addNewSessionInfo(si); }},
      {"updateSessionInfo", [&] { return SystemDB::updateSessionInfo(si); }},
      {"setSessionStatus", [&] { return SystemDB::setSessionStatus(1, 1); }},
      {"setSessionErr", [&] { return SystemDB::setSessionErr(1, 1); }},
      {"setReadOnlyBySession", [&] { return SystemDB::setReadOnlyBySession(1); }},
      {"setReadWriteBySession", [&] { return SystemDB::setReadWriteBySession(1); }},
      {"setPermSyncModeBySession", [&] { return SystemDB::setPermSyncModeBySession(1, PERM_ALL); }},
      {"setDisableBySession", [&] { return SystemDB::setDisableBySession(1); }},
      {"disableAllSession", [&] { return SystemDB::disableAllSession(); }},
      {"resetSession", [&] { return SystemDB::resetSession(1); }},
      {"deleteSession", [&] { return SystemDB::deleteSession(1); }},
      {"getSessionInfoBySessionID", [&] { return SystemDB::getSessionInfoBySessionID(1, si); }},
      {"getSessionInfoByLocalFolder", [&] { return SystemDB::getSessionInfoByLocalFolder("C:\\S", si); }},
      {"getSyncFolder", [&] { return SystemDB::getSyncFolder("home", u1); }},
      {"getFolderInfoByRowID", [&] { return SystemDB::getFolderInfoByRowID(1, u1, u2); }},
      {"getSessionStatusAndErr", [&] { return SystemDB::getSessionStatusAndErr(1, a, b, c, d); }},
      {"getPermSyncModeBySession", [&] { return SystemDB::getPermSyncModeBySession(1, mode); }},
      {"getSessionListByConnectionID", [&] { return SystemDB::getSessionListByConnectionID(sessions, 1); }},
      {"getValidSessionListByConnectionID",
       [&] { return SystemDB::getValidSessionListByConnectionID(sessions, 1); }},
      {"getEnabledSession", [&] { return SystemDB::getEnabledSession(sessions); }},
      {"getUsedSession", [&] { return SystemDB::getUsedSession(sessions); }},
      {"isSyncFolderConflict", [&] { return SystemDB::isSyncFolderConflict("C:\\S", flag, {}); }},
      {"getPathInfoByPath", [&] { return SystemDB::getPathInfoByPath("C:\\S\\a", path_info); }},
      {"setGeneralOptions", [&] { return SystemDB::setGeneralOptions(go); }},
      {"getGeneralOptions", [&] { return SystemDB::getGeneralOptions(go); }},
      {"setLanguageOptions", [&] { return SystemDB::setLanguageOptions("de"); }},
      {"setUserProxyInfo", [&] { return SystemDB::setUserProxyInfo(pi); }},
      {"getUserProxyInfo", [&] { return SystemDB::getUserProxyInfo(pi); }},
      {"setComputername", [&] { return SystemDB::setComputername("pc"); }},
      {"setTargetClientVersion", [&] { return SystemDB::setTargetClientVersion(1); }},
      {"getTargetClientVersion", [&] { return SystemDB::getTargetClientVersion(v32); }},
      {"setLastUpdateQueryTime", [&] { return SystemDB::setLastUpdateQueryTime("t"); }},
      {"getLastUpdateQueryTime", [&] { return SystemDB::getLastUpdateQueryTime(u1); }},
      {"setWinRestartedExplorer", [&] { return SystemDB::setWinRestartedExplorer(true); }},
      {"getWinRestartedExplorer", [&] { return SystemDB::getWinRestartedExplorer(flag, true); }},
      {"checkLinked", [&] { return SystemDB::checkLinked(a); }},
      {"setServerViewList", [&] { return SystemDB::setServerViewList(1, {one_view}); }},
      {"getServerViewList", [&] { return SystemDB::getServerViewList(1, views); }},
      {"removeServerViewList", [&] { return SystemDB::removeServerViewList(1); }},
  };
  // Before the first initialize, then after a destroy of a file with one row in each table.
  for (int round = 0; round < 2; ++round) {
    // Round 0 runs before the first initialize and round 1 after destroy, so both closed states
    // are covered by the same calls.
    for (const auto& op : ops) EXPECT_EQ(-1, op.second()) << op.first << " in round " << round;
    // Returns no status, so it cannot stand in the table. Its check is the read-only flag, which
    // must still be 1 at the end.
    SystemDB::resetSessionPermission();
    // A closed store answers 0, the same as an empty session table, so this function cannot report
    // the failure.
    EXPECT_EQ(0u, SystemDB::getMaxSessionId());
    if (round == 0) {
      // None of the calls in round 0 created the file as a side effect.
      EXPECT_FALSE(HostExists("db/sys.sqlite"));
      Open();
      AddConnection(SampleEntry("J1"));
      SessionInfo s = Session("C:\\Sync");
      // Set to true so that a permission reset that reached the file in round 1 would turn the
      // column to 0.
      s.is_read_only = true;
      AddSession(s);
      ASSERT_EQ(0, SystemDB::setServerViewList(1, {one_view}));
      SystemDB::destroy();
    }
  }
  // Round 1 asked for status 1 on connection 1 and for its deletion. The row still being there
  // with status 0 shows that neither went through.
  EXPECT_EQ((Rows{"1|J1|0"}), Query("SELECT id, jx_id, status FROM connection_table;"));
  EXPECT_EQ((Rows{"1|C:\\Sync\\|1"}), Query("SELECT id, sync_folder, is_read_only FROM session_table;"));
  EXPECT_EQ("1", One("SELECT count(*) FROM server_view_table;"));
  // The single row is the release seed. A language, proxy or version setting that slipped through
  // would have added another.
  EXPECT_EQ("1", One("SELECT count(*) FROM system_table;"));
}

}  // namespace
