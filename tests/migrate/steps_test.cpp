// The steps V4 to V13 of the old layout, each on a layout of its own release: what the files
// hold before and after, and what a failing part leaves.
#include <cstdlib>

#include "client-updater-util.h"
#include "client-updater-v2-v13.h"
#include "migrate_fixture.h"
#include "win32.h"

namespace {

using migfix::Conn;
using migfix::Layout;
using migfix::Sess;
using migtest::MigrateTest;
using migtest::Rows;

// Passed to HasLine, which looks for log lines written from lib/ under this name.
const char kSteps[] = "client-updater-v2-v13.cpp";

Sess S(int64_t id, int64_t conn = 1, int attribute = 2, const std::string& folder = "") {
  Sess s;
  s.id = id;
  s.conn_id = conn;
  s.attribute = attribute;
  s.sync_folder = folder.empty() ? "C:\\Sync" + std::to_string(id) + "\\" : folder;
  s.view_id = 10 + id;
  return s;
}

// The jx_id differs for each id, so two connections of one layout do not share it: C(2) gets
// "JX2".
Conn C(int64_t id, int mode = 1) {
  Conn c;
  c.id = id;
  c.conn_mode = mode;
  c.jx_id = "JX" + std::to_string(id);
  return c;
}

// Connection 1 has mode 1 and connection 2 has mode 3, so steps that treat the modes differently
// show both results in one layout. Sessions given by a test replace the default pair, and an empty
// list gives none.
Layout At(int release, std::vector<Sess> sessions = {S(1), S(2)}) {
  Layout l;
  l.release = release;
  l.connections = {C(1), C(2, 3)};
  l.sessions = std::move(sessions);
  return l;
}

// Unlike in the tests of the shared functions, Sys() and Ev() here are paths below the root with
// forward slashes, made for Query, One and Exec. Sessions() is the Windows path that the steps
// take. A test builds a layout, runs one step on it and then reads the files from the host side.
class Steps : public MigrateTest {
 protected:
  // The root comes from ClientUpdaterV2V13 itself, so the session folder given to a step belongs
  // to the same root as the step's own paths.
  std::string Sessions() const { return ClientUpdaterV2V13().current_root.c_str_utf8() + std::string("\\session"); }
  std::string Sys() const { return "db/sys.sqlite"; }
  std::string Ev(int64_t id) const { return "session/" + std::to_string(id) + "/db/event-db.sqlite"; }
  // For an absent key One returns "rows: 0" and not empty text, so a check against "" proves that
  // the key exists with an empty value.
  std::string Key(const std::string& key) {
    return One(Sys(), "SELECT value FROM system_table WHERE key = '" + key + "';");
  }
  std::string Release() { return Key("release_version"); }
  // The function returns void because the fatal assertions of gtest leave it with a plain return.
  void Exec(const std::string& rel, const std::string& sql) { ASSERT_EQ("", migfix::ExecSql(B().Host(rel), sql)); }
  // Joins the names in the order of the table, such as "id,conn_id,share_name", so a check against
  // this text covers the order of the columns as well as their presence.
  std::string Columns(const std::string& rel, const std::string& table) {
    std::string out;
    for (const std::string& c : Query(rel, "SELECT name FROM pragma_table_info('" + table + "');"))
      out += (out.empty() ? "" : ",") + c;
    return out;
  }
  std::string Count(const std::string& rel, const std::string& what) {
    return One(rel, "SELECT count(*) FROM " + what + ";");
  }
  // Drive F: as a FAT32 volume in a folder of its own.
  void MapFat() {
    fat_ = root_ + "/f";
    std::filesystem::create_directories(fat_);
    // The last argument 1 overwrites a value that is already set, so the drive points to the
    // folder of this test and not to that of an earlier one.
    setenv("WIN32_DRIVE_F", fat_.c_str(), 1);
    setenv("WIN32_DRIVE_F_FS", "FAT32", 1);
  }
  // Takes a path below the root with backslashes. The failure stays in force for later calls;
  // passing 0 as the error lifts it, which the tests do before they run a step again.
  void FailAt(const std::string& rel, DWORD error = ERROR_ACCESS_DENIED) {
    w32::SetPathFailure(w32::Utf8ToUtf16(B().Win(rel)).c_str(), error);
  }
  // Names of the entries of a host folder below the root.
  std::vector<std::string> Entries(const std::string& rel) {
    // With the error code a folder that does not exist gives an empty list instead of an
    // exception. Where that difference matters, the test also asks RootHas.
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(B().Host(rel), ec)) out.push_back(e.path().filename());
    // A directory iterator promises no order, and the tests compare with fixed lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string fat_;
};

// --- GetSubDirList ---------------------------------------------------------------------------

TEST_F(Steps, SubFolderListTakesFoldersOnly) {
  MakeDir("top/a");
  // The folder c lies one level deeper and must not be listed: only direct subfolders count.
  MakeDir("top/b/c");
  MakeFile("top/file.txt");
  MakeFile("plain.txt");
  struct Row {
    const char* path;
    int result;
    std::vector<std::string> names;
  };
  // Only the empty path is an error. A missing folder and a plain file both give 0 with no names,
  // so a caller cannot tell them from a folder without subfolders.
  for (const Row& r : {Row{"C:\\top", 0, {"a", "b"}}, Row{"C:\\missing", 0, {}}, Row{"C:\\plain.txt", 0, {}},
                       Row{"", -1, {}}}) {
    SCOPED_TRACE(r.path);
    // A fresh vector for each row keeps the names of the row before out of the comparison.
    std::vector<ustring> names;
    EXPECT_EQ(r.result, GetSubDirList(r.path, names));
    std::vector<std::string> got;
    for (const ustring& n : names) got.push_back(n.c_str_utf8());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(r.names, got);
  }
  // A folder that cannot be examined gives no names either.
  w32::SetPathFailure(u"C:\\top", ERROR_ACCESS_DENIED);
  std::vector<ustring> names;
  EXPECT_EQ(0, GetSubDirList("C:\\top", names));
  EXPECT_TRUE(names.empty());
}

// --- V4 --------------------------------------------------------------------------------------

TEST_F(Steps, V4ResetsSignaturesAndCopiesTheProxyKeys) {
  Layout l = At(4);
  l.settings = {{"proxy_ip", "10.0.0.9"}, {"proxy_port", "8080"}};
  Build(l);
  // What an interrupted run left behind.
  ASSERT_EQ("", migfix::ExecSql(B().Host("UpdaterV4WorkingDirectory/sys.sqlite"), "CREATE TABLE junk (a);"));
  // The leftover file holds only the table junk. A step that went on working with it would find no
  // system_table to update, so success here means that the leftover was replaced by a new copy.
  ASSERT_EQ(0, UpdaterV4(ClientUpdaterV2V13(), Sessions()));

  EXPECT_EQ("5", Release());
  EXPECT_EQ("10.0.0.9", Key("user_proxy_ip"));
  EXPECT_EQ("8080", Key("user_proxy_port"));
  EXPECT_EQ("", Key("user_proxy_pass"));
  EXPECT_EQ("10.0.0.9", Key("proxy_ip"));  // the old keys stay until release 9
  // Connection 1 has mode 1 and gets its port 6690 appended; connection 2 has mode 3 and keeps the
  // bare name.
  EXPECT_EQ((Rows{"1|nas.example:6690", "2|nas.example"}), Query(Sys(), "SELECT id, server_name FROM connection_table;"));
  for (int id : {1, 2}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(RootHas("session/" + std::to_string(id) + "/db/sign"));
    // Entries gives an empty list for a missing folder too, so this check counts only together
    // with the one before it.
    EXPECT_TRUE(Entries("session/" + std::to_string(id) + "/db/sign").empty());
    EXPECT_FALSE(RootHas("session/" + std::to_string(id) + "/db/file-status.sqlite"));
    EXPECT_EQ("3", One(Ev(id), "SELECT value FROM config_table WHERE key = 'version';"));
    // The constant second column puts a separator into each row, so an emptied signPath reads as
    // "|".
    EXPECT_EQ((Rows{"|", "|"}), Query(Ev(id), "SELECT signPath, '' FROM eventinfo;"));
    EXPECT_EQ("1", Count(Ev(id), "sqlite_master WHERE type = 'trigger' AND name = 'eventinfo_delete_trigger'"));
  }
  EXPECT_FALSE(RootHas("UpdaterV4WorkingDirectory"));
}

TEST_F(Steps, V4WithoutSessionsStillPassesTheSystemDatabaseThrough) {
  // With no session there is no event database to copy, and the step still has to bring the system
  // database to release 5.
  Layout l = At(4, {});
  Build(l);
  CaptureLog();
  ASSERT_EQ(0, UpdaterV4(ClientUpdaterV2V13(), Sessions()));
  const std::string log = Log();
  EXPECT_EQ("5", Release());
  EXPECT_EQ("0", Key("user_use_proxy"));
  // The working copy is expected to be copied over the real file. This line shows that the new
  // release got there by that way and not by a write in place.
  EXPECT_TRUE(HasLine(log, kSteps, "[INFO]",
                      "Copy system db from [" + B().Win("UpdaterV4WorkingDirectory\\sys.sqlite") + "] to [" +
                          B().Win("db\\sys.sqlite") + "].",
                      "Copy system db from"));
  EXPECT_FALSE(RootHas("UpdaterV4WorkingDirectory"));
}

TEST_F(Steps, V4FailsAtTheCopyOfAMissingEventDatabase) {
  Build(At(4));
  // The folder has no event database, and session 7 has no row in session_table. That the step
  // fails on it shows that it goes by the folders on disk and not by the rows.
  std::filesystem::create_directories(B().Host("session/7/db"));
  const auto before = Snapshot(B().Host("db"));
  CaptureLog();
  EXPECT_EQ(-1, UpdaterV4(ClientUpdaterV2V13(), Sessions()));
  const std::string log = Log();
  // The last argument is source text and not log text. It reaches to the argument event_db and so
  // ties the line to the call that copies an event database.
  EXPECT_TRUE(HasLine(log, kSteps, "[ERROR]",
                      "Failed to copy from [" + B().Win("session\\7\\db\\event-db.sqlite") + "] to [" +
                          B().Win("UpdaterV4WorkingDirectory\\session\\7\\db\\event-db.sqlite") + "].",
                      "Failed to copy from [%s] to [%s].\\n\", event_db"));
  // The failure comes before anything is copied back, so the system database still has its old
  // content at release 4.
  EXPECT_EQ(before, Snapshot(B().Host("db")));
  EXPECT_FALSE(RootHas("UpdaterV4WorkingDirectory"));
}

// --- V5 --------------------------------------------------------------------------------------

TEST_F(Steps, V5BringsTheTablesToRelease6) {
  Build(At(5));
  // The column stands for anything an older file may carry beyond the known ones. The list checked
  // below does not have it, while the rows themselves survive.
  Exec(Sys(), "ALTER TABLE connection_table ADD COLUMN dropped TEXT DEFAULT 'x';");
  ASSERT_EQ("", migfix::ExecSql(B().Host("session/1/db/file-status.sqlite"), "CREATE TABLE status (path TEXT);"));
  ASSERT_EQ(0, UpdaterV5(ClientUpdaterV2V13(), Sessions()));

  EXPECT_EQ("6", Release());
  EXPECT_EQ("id,conn_mode,server_name,server_ip,server_port,zephrel_mode,username,jx_id,session,protocol_version,"
            "linked,use_tunnel,tunnel_ip,tunnel_port",
            Columns(Sys(), "connection_table"));
  EXPECT_EQ("id,conn_id,share_name,session,attribute,ctime,view_id,status,error,sync_folder,computer_name",
            Columns(Sys(), "session_table"));
  // DATATIME is the type name as the schema spells it, and the check has to keep that spelling.
  EXPECT_EQ("DATATIME", One(Sys(), "SELECT type FROM pragma_table_info('session_table') WHERE name = 'ctime';"));
  EXPECT_EQ((Rows{"session_table_attr_idx", "session_table_name_idx", "session_table_session_idx",
                  "session_table_view_idx"}),
            Query(Sys(), "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'session_table' "
                         "ORDER BY name;"));
  // Both connections end with protocol version 60 and keep their user name.
  EXPECT_EQ((Rows{"1|60|ann", "2|60|ann"}), Query(Sys(), "SELECT id, protocol_version, username FROM connection_table;"));
  EXPECT_EQ("2", Count(Sys(), "session_table"));
  for (int id : {1, 2}) EXPECT_EQ("6", One(Ev(id), "SELECT value FROM config_table WHERE key = 'version';"));
  EXPECT_FALSE(RootHas("session/1/db/file-status.sqlite"));
  EXPECT_FALSE(RootHas("db/sys.sqlite.v5_backup"));
}

// The system update that fails now fails the step, so that no later step stamps its release on
// tables that never reached release 6; the next start runs V5 again.
TEST_F(Steps, V5FailingSystemUpdateFailsTheStepAtRelease5) {
  Build(At(5));
  // The table occupies a name that the update of connection_table needs, which makes that part
  // fail. The V10 test uses the same obstacle.
  Exec(Sys(), "CREATE TABLE connection_table_old (a);");
  // Taken after the obstacle was added, so the comparison expects that table to be still there.
  const auto before = Snapshot(B().Host("db"));
  CaptureLog();
  EXPECT_EQ(-1, UpdaterV5(ClientUpdaterV2V13(), Sessions()));
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, kSteps, "[ERROR]", "Failed to UpdateSysDBReleaseVer to 6.", "Failed to UpdateSysDBReleaseVer to 6."));
  EXPECT_EQ(std::string::npos, log.find("Execute ClientUpdater v5 Success"));
  EXPECT_EQ(before, Snapshot(B().Host("db")));
  EXPECT_EQ("5", Release());
  // The part that ran can run again.
  EXPECT_EQ("6", One(Ev(1), "SELECT value FROM config_table WHERE key = 'version';"));
  // With the obstacle gone the same layout must go through, although the event database of session
  // 1 already has version 6.
  Exec(Sys(), "DROP TABLE connection_table_old;");
  EXPECT_EQ(0, UpdaterV5(ClientUpdaterV2V13(), Sessions()));
  EXPECT_EQ("6", Release());
}

// --- V6 to V9 --------------------------------------------------------------------------------

TEST_F(Steps, V6SetsRelease7InPlace) {
  Build(At(6));
  ASSERT_EQ(0, UpdaterV6(ClientUpdaterV2V13(), Sessions()));
  EXPECT_EQ("7", Release());
  // These are the 14 columns that V5 leaves behind: this step moves the release and not the table.
  EXPECT_EQ("14", Count(Sys(), "pragma_table_info('connection_table')"));
}

TEST_F(Steps, V7AndV9InsertTheirKeyOnlyWhereMissing) {
  // Each key is tried absent and stored. The stored value is the opposite of the default ("0"
  // where the step inserts "1", "1" where it inserts "0"), so an overwrite would show.
  struct Row {
    int release;
    const char* key;
    const char* stored;  // null: the key is missing
    const char* after;
    const char* copy;
  };
  // The name of the file that must be gone is written out in each row because it does not follow
  // the release: it is v6_backup for release 7 but v9_backup for release 9.
  for (const Row& r : {Row{7, "enable_brisel", nullptr, "1", "db/sys.sqlite.v6_backup"},
                       Row{7, "enable_brisel", "0", "0", "db/sys.sqlite.v6_backup"},
                       Row{9, "sync_mode", nullptr, "0", "db/sys.sqlite.v9_backup"},
                       Row{9, "sync_mode", "1", "1", "db/sys.sqlite.v9_backup"}}) {
    SCOPED_TRACE(std::to_string(r.release) + (r.stored ? r.stored : " missing"));
    // All rows run in one test and share one root, so the layout of the row before has to go
    // first.
    std::filesystem::remove_all(B().RootHost());
    Layout l = At(r.release);
    if (r.stored) l.settings = {{r.key, r.stored}};
    Build(l);
    ASSERT_EQ(0, r.release == 7 ? UpdaterV7(ClientUpdaterV2V13()) : UpdaterV9(ClientUpdaterV2V13()));
    EXPECT_EQ(r.after, Key(r.key));
    EXPECT_EQ(std::to_string(r.release + 1), Release());
    EXPECT_FALSE(RootHas(r.copy));
  }
}

TEST_F(Steps, V9WithoutSystemDatabaseFails) {
  Layout l = At(9);
  // The layout is built without a system database. The step must report that and must not create
  // an empty one in its place.
  l.sys_db = false;
  Build(l);
  EXPECT_EQ(-1, UpdaterV9(ClientUpdaterV2V13()));
  EXPECT_FALSE(RootHas("db/sys.sqlite"));
}

TEST_F(Steps, V8MovesTheProxySettingsIntoEveryConnection) {
  // All three sessions start with attribute 4, and the statements below make them differ in their
  // session column: 1 keeps its text, 2 gets empty text and 3 gets NULL.
  Layout l = At(8, {S(1, 1, 4), S(2, 1, 4), S(3, 2, 4)});
  // The key custom is unknown to the step and has to survive, while proxy_ip, proxy_port and
  // use_proxy move into the connections and disappear here.
  l.settings = {{"proxy_ip", "10.0.0.9"}, {"proxy_port", "8080"}, {"use_proxy", "1"}, {"custom", "kept"}};
  Build(l);
  // Keys of older files may be missing: each has its fallback.
  Exec(Sys(), "DELETE FROM system_table WHERE key IN ('proxy_user', 'use_sys_proxy', 'computer_name');"
              "UPDATE connection_table SET tunnel_ip = '198.51.100.1', tunnel_port = 9 WHERE id = 2;"
              "UPDATE session_table SET session = '' WHERE id = 2;"
              "UPDATE session_table SET session = NULL, status = 5, error = -3 WHERE id = 3;");
  ASSERT_EQ(0, UpdaterV8(ClientUpdaterV2V13(), Sessions()));

  EXPECT_EQ("9", Release());
  EXPECT_EQ("26", Count(Sys(), "pragma_table_info('connection_table')"));
  // The columns session and computer_name are gone. What session held lives on in the attribute,
  // checked below, so it has to be read before the table is replaced.
  EXPECT_EQ("id,conn_id,share_name,attribute,ctime,view_id,status,error,sync_folder", Columns(Sys(), "session_table"));
  // Both connections get the same proxy values. The deleted keys show their fallbacks: empty text
  // for proxy_user and computer_name, 0 for use_sys_proxy. Connection 2 also keeps its own tunnel
  // address and port.
  EXPECT_EQ((Rows{"1|60|1|0|10.0.0.9|8080|||||1|||0", "2|60|1|0|10.0.0.9|8080|||||1||198.51.100.1|9"}),
            Query(Sys(), "SELECT id, protocol_version, use_proxy, use_system_proxy, proxy_ip, proxy_port, "
                         "proxy_username, proxy_password, proxy_domain, proxy_host, use_ssl, computer_name, "
                         "tunnel_ip, tunnel_port FROM connection_table;"));
  // A session with text in its old session column gains bit 2: 4 | 2 = 6. Empty text and NULL both
  // leave 4. Status 5 and error -3 of session 3 go back to 0.
  EXPECT_EQ((Rows{"1|6|0|0", "2|4|0|0", "3|4|0|0"}), Query(Sys(), "SELECT id, attribute, status, error FROM session_table;"));
  // Kept: every key but the old proxy ones; the defaults of release 9 where missing.
  EXPECT_EQ((Rows{"custom|kept", "enable_brisel|1", "enable_desktop_notification|1", "enable_ssl|1",
                  "enable_startup|1", "language|def", "linked|1", "release_version|9", "use_black_white_icon|0",
                  "user_proxy_domain|", "user_proxy_host|", "user_proxy_ip|", "user_proxy_pass|", "user_proxy_port|0",
                  "user_proxy_user|", "user_use_proxy|0", "user_use_sys_proxy|0"}),
            Query(Sys(), "SELECT key, value FROM system_table ORDER BY key;"));
  // session_table_session_idx, which V5 still leaves in place, must be gone together with the
  // session column.
  EXPECT_EQ((Rows{"session_table_attr_idx", "session_table_name_idx", "session_table_view_idx"}),
            Query(Sys(), "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'session_table' "
                         "ORDER BY name;"));
  for (int id : {1, 2, 3}) {
    SCOPED_TRACE(id);
    EXPECT_EQ("7", One(Ev(id), "SELECT value FROM config_table WHERE key = 'version';"));
    EXPECT_EQ((Rows{"1|10|1", "2|11|0"}), Query(Ev(id), "SELECT id, maxSyncID, execBit FROM eventinfo ORDER BY id;"));
    EXPECT_EQ("8", Count(Ev(id), "sqlite_master WHERE type = 'index' AND tbl_name = 'eventinfo' AND name LIKE "
                                 "'eventinfo_%_idx'"));
  }
  EXPECT_FALSE(RootHas("db/sys.sqlite.v8_backup"));
}

TEST_F(Steps, V8StopsAtTheFirstEventDatabaseItCannotUpdate) {
  Build(At(8));
  // A session folder without an event database is the part that cannot be updated.
  std::filesystem::create_directories(B().Host("session/0/db"));
  // Only the system database is compared. Whether sessions 1 and 2 were already converted is left
  // open here.
  const auto before = Snapshot(B().Host("db"));
  EXPECT_EQ(-1, UpdaterV8(ClientUpdaterV2V13(), Sessions()));
  EXPECT_EQ(before, Snapshot(B().Host("db")));
}

// --- V10 -------------------------------------------------------------------------------------

TEST_F(Steps, V10ResolvesEachStoredSyncFolder) {
  // Stored form, the folder on disk (none: it is gone), the form afterwards.
  struct Row {
    const char* stored;
    const char* disk;
    const char* after;
  };
  const std::vector<Row> rows = {
      {"C:\\Data\\", "data", "C:\\data\\"},
      {"C:\\Gone\\", nullptr, "C:\\Gone\\"},
      {"C:\\Keep", "Keep", "C:\\Keep\\"},  // stored without its separator: keeps its last letter
      {"C:\\Mixed/", "mixed", "C:\\mixed\\"},
  };
  std::vector<Sess> sessions;
  // Session ids start at 1, so row i is session i + 1; the check below uses the same shift.
  for (size_t i = 0; i < rows.size(); ++i) sessions.push_back(S(static_cast<int64_t>(i) + 1, 1, 2, rows[i].stored));
  Layout l = At(10, sessions);
  Build(l);
  for (const Row& r : rows)
    if (r.disk) MakeDir(r.disk);
  // A value other than the default shows whether the rebuilt table takes the old status over:
  // connection 2 must still have 7 afterwards.
  Exec(Sys(), "UPDATE connection_table SET status = 7 WHERE id = 2;");
  ASSERT_EQ(0, UpdaterV10(ClientUpdaterV2V13()));

  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ(rows[i].after, One(Sys(), "SELECT sync_folder FROM session_table WHERE id = " + std::to_string(i + 1) + ";"))
        << rows[i].stored;
  EXPECT_EQ("11", Release());
  EXPECT_EQ("0", Key("target_client_version"));
  EXPECT_EQ((Rows{"1|0|0", "2|7|0"}), Query(Sys(), "SELECT id, status, package_version FROM connection_table;"));
  // These are the 26 columns V8 leaves plus package_version.
  EXPECT_EQ("27", Count(Sys(), "pragma_table_info('connection_table')"));
  EXPECT_FALSE(RootHas("db/sys.sqlite.v10_backup"));
}

TEST_F(Steps, V10FailingPartLeavesTheFileAsItWas) {
  Build(At(10));
  Exec(Sys(), "CREATE TABLE connection_table_old (a);");
  const auto before = Snapshot(B().Host("db"));
  CaptureLog();
  EXPECT_EQ(-1, UpdaterV10(ClientUpdaterV2V13()));
  const std::string log = Log();
  // The source text looked for is the argument part.failure and not the message, which is passed
  // in as a value.
  EXPECT_TRUE(HasLine(log, kSteps, "[ERROR]", "Failed to UpdateV10_UpdateConnectionTable.", "part.failure);"));
  // The snapshot also lists file names, so a backup copy left in db would make the two differ.
  EXPECT_EQ(before, Snapshot(B().Host("db")));
}

// --- V11 -------------------------------------------------------------------------------------

class V11 : public Steps {
 protected:
  // Session 1 on C:, 2 on the FAT32 drive F:, 3 without a conf folder, 9 without a row in the
  // system database; every folder has an event database at release 11.
  void SetUp() override {
    // This has to come first: root_ and the builder, which the lines below use, are set up there.
    Steps::SetUp();
    MapFat();
    Sess third = S(3);
    third.blacklist = false;
    // Session 2 syncs to drive F:, so it is the one that has to get the FAT32 treatment. The
    // others stay on C: as the counterpart.
    Layout l = At(11, {S(1), S(2, 1, 2, "F:\\Photos\\"), third, S(9, 2)});
    Build(l);
    MakeDir("Sync1");
    // Host side of F:\Photos\, the sync folder of session 2.
    std::filesystem::create_directories(fat_ + "/Photos");
    // Removing the row after the build leaves the folder of session 9 on disk without its entry.
    // The package version 5 is there to be seen going back to 0.
    Exec(Sys(), "DELETE FROM session_table WHERE id = 9; UPDATE connection_table SET package_version = 5;");
    // Session 3's rows hold NULL where the columns allow it.
    Exec(Ev(3), "DROP TABLE eventinfo; CREATE TABLE eventinfo (id integer primary key, fileType integer, "
                "isExist integer, syncID NUMERIC, maxSyncID NUMERIC, fileSize NUMERIC, fileModTime NUMERIC, "
                "fileCheckSum text, path text, macHash text, inode INTEGER, execBit INTEGER);"
                "INSERT INTO eventinfo (id, path) VALUES (1, NULL), (2, 'a/b');");
  }
  // The step takes the filter database and the session folder as Windows paths, both built from
  // the same root.
  int Run() { return UpdaterV11(ClientUpdaterV2V13(), ClientUpdaterV2V13().current_root + "\\db\\filter.sqlite", Sessions()); }
  std::string Filter() const { return "db/filter.sqlite"; }
};

TEST_F(V11, ConvertsEveryPart) {
  CaptureLog();
  ASSERT_EQ(0, Run());
  const std::string log = Log();

  EXPECT_EQ("12", Release());
  EXPECT_EQ("0", Key("last_query_package_version"));
  // The package version 5 from the setup is reset to 0, and ssl_allow_untrust is 1 on the migrated
  // connections.
  EXPECT_EQ((Rows{"1|1|0|0|0", "2|1|0|0|0"}),
            Query(Sys(), "SELECT id, ssl_allow_untrust, package_version, major, minor FROM connection_table;"));
  // V10 leaves 27 columns; ssl_allow_untrust, major and minor make 30.
  EXPECT_EQ("30", Count(Sys(), "pragma_table_info('connection_table')"));
  EXPECT_EQ("id,conn_id,share_name,attribute,ctime,view_id,status,error,share_version,sync_folder,perm_mode",
            Columns(Sys(), "session_table"));
  EXPECT_EQ("3", Count(Sys(), "sqlite_master WHERE type = 'index' AND tbl_name = 'session_table'"));

  // Paths get their leading slash; on FAT32 every modification time is even.
  EXPECT_EQ((Rows{"/docs|1600000001", "/docs/a.txt|1600000003"}),
            Query(Ev(1), "SELECT path, fileModTime FROM event_table ORDER BY id;"));
  // FAT keeps modification times in steps of two seconds, so odd values are rounded down:
  // 1600000001 becomes 1600000000 and 1600000003 becomes 1600000002. An unrounded time would never
  // match the one on disk.
  EXPECT_EQ((Rows{"/docs|1600000000", "/docs/a.txt|1600000002"}),
            Query(Ev(2), "SELECT path, fileModTime FROM event_table ORDER BY id;"));
  // NULL turns into 0 or empty text, and a NULL path becomes "/", the same slash that 'a/b' gets
  // in front.
  EXPECT_EQ((Rows{"/|0|0|0|0||0|0|", "/a/b|0|0|0|0||0|0|"}),
            Query(Ev(3), "SELECT path, fileType, isExist, syncID, fileSize, fileCheckSum, inode, execBit, macHash "
                         "FROM event_table ORDER BY id;"));
  // Session 9 has no row: converted, without the FAT pass.
  EXPECT_EQ((Rows{"/docs|1600000001", "/docs/a.txt|1600000003"}),
            Query(Ev(9), "SELECT path, fileModTime FROM event_table ORDER BY id;"));
  EXPECT_TRUE(HasLine(log, kSteps, "[WARNING]", "session #9 is missing, will not be updated", "is missing, will not"));
  for (int id : {1, 2, 3, 9}) {
    SCOPED_TRACE(id);
    EXPECT_EQ("8", One(Ev(id), "SELECT value FROM config_table WHERE key = 'version';"));
    EXPECT_EQ("0", Count(Ev(id), "sqlite_master WHERE name = 'eventinfo'"));
    EXPECT_EQ("23", Count(Ev(id), "pragma_table_info('event_table')"));
    EXPECT_EQ("1", Count(Ev(id), "sqlite_master WHERE type = 'trigger' AND name = 'event_table_delete_trigger'"));
    EXPECT_FALSE(RootHas(Ev(id) + ".v11_backup"));
    // Also the session that had no conf folder.
    EXPECT_EQ(ReadAll(B().Host("app/conf/force-hash-check-list.filter")),
              ReadAll(B().Host("session/" + std::to_string(id) + "/conf/force-hash-check-list.filter")));
  }
  EXPECT_EQ("2", One(Filter(), "SELECT value FROM config_table WHERE key = 'version';"));
  // Session 9 has a row here although session_table has none, so these rows follow the session
  // folders.
  EXPECT_EQ((Rows{"1|0|-12|*", "2|0|-12|*", "3|0|-12|*", "9|0|-12|*"}),
            Query(Filter(), "SELECT * FROM white_list_table ORDER BY sess_id;"));
  EXPECT_EQ("6", Count(Filter(), "sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"));
  EXPECT_EQ("15", Count(Filter(), "sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"));
  for (const char* copy : {"db/sys.sqlite.v11_backup", "db/filter.sqlite.v11_backup"}) EXPECT_FALSE(RootHas(copy));
}

TEST_F(V11, FilterDatabaseTwiceAddsNoRowTwice) {
  ClientUpdaterV2V13 r;
  const ustring filter = r.current_root + "\\db\\filter.sqlite";
  // Calls one part of the step directly, twice in a row, as happens when a later part fails and
  // the next start repeats the step.
  ASSERT_EQ(0, UpdateV11_UpdateFilterDB(r, filter, Sessions()));
  ASSERT_EQ(0, UpdateV11_UpdateFilterDB(r, filter, Sessions()));
  EXPECT_EQ((Rows{"1|1", "2|1", "3|1", "9|1"}),
            Query(Filter(), "SELECT sess_id, count(*) FROM white_list_table GROUP BY sess_id ORDER BY sess_id;"));
}

// A V11 that failed after its event databases were copied back runs again: the converted ones
// are left as they are.
TEST_F(V11, RunsAgainAfterAFailureBehindTheEventPass) {
  // The event databases are already converted when the step reaches the backup of the filter
  // database, so the failure falls between the two passes.
  FailAt("db\\filter.sqlite.v11_backup");
  EXPECT_EQ(-1, Run());
  // The layout is now mixed: the event databases have version 8 while the system database is still
  // at release 11. The release is what makes the next start run V11 again.
  EXPECT_EQ("11", Release());
  EXPECT_EQ("8", One(Ev(2), "SELECT value FROM config_table WHERE key = 'version';"));
  // Kept as bytes to show that the second run does not write to this file at all.
  const std::string converted = ReadAll(B().Host(Ev(2)));
  // Lifts the failure, or the second run would stop at the same place.
  FailAt("db\\filter.sqlite.v11_backup", 0);

  CaptureLog();
  ASSERT_EQ(0, Run());
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, kSteps, "[INFO]",
                      "event db '" + B().Win("session\\2\\db\\event-db.sqlite") +
                          "' has event_table already, no need to upgrade eventinfo",
                      "has event_table already"));
  EXPECT_EQ(converted, ReadAll(B().Host(Ev(2))));
  EXPECT_EQ("12", Release());
  EXPECT_EQ((Rows{"/docs|1600000000", "/docs/a.txt|1600000002"}),
            Query(Ev(2), "SELECT path, fileModTime FROM event_table ORDER BY id;"));
  // One row for each of the four session folders, the same number as after a single undisturbed
  // run.
  EXPECT_EQ("4", Count(Filter(), "white_list_table"));
}

// A failure inside the first pass leaves every event database and the system database as
// they were and no working copy behind.
TEST_F(V11, FailureInTheFirstPassChangesNoEventDatabase) {
  // Session 9 has nothing to convert and fails the pass, while sessions 1 to 3 could be converted.
  Exec(Ev(9), "DROP TABLE eventinfo;");
  // The snapshot covers names as well as contents, so a backup or working copy left in a session
  // folder would show up too.
  const auto before = Snapshot(B().Host("session"));
  const auto db_before = Snapshot(B().Host("db"));
  EXPECT_EQ(-1, Run());
  EXPECT_EQ(before, Snapshot(B().Host("session")));
  EXPECT_EQ(db_before, Snapshot(B().Host("db")));
}

TEST_F(V11, FailingReleaseWriteFailsTheStep) {
  // A trigger that refuses the release row makes the write on the working copy fail.
  Exec(Sys(), "CREATE TRIGGER no_release BEFORE INSERT ON system_table WHEN NEW.key = 'release_version' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The trigger fires on inserts only, so the test depends on the release being written by an
  // INSERT, with or without REPLACE; a plain UPDATE would get past it.
  CaptureLog();
  EXPECT_EQ(-1, Run());
  const std::string log = Log();
  // The writer's own line ends without a line feed, so this one follows it on the same line.
  EXPECT_NE(std::string::npos, log.find("refused (19)"));
  EXPECT_NE(std::string::npos, log.find("): Failed to UpdateSysDBReleaseVer to 12.\r\n"));
  EXPECT_EQ("11", Release());
  // Still the 27 columns of release 11 and not 30: the conversion took place in the working copy
  // and was not copied back.
  EXPECT_EQ("27", Count(Sys(), "pragma_table_info('connection_table')"));
  EXPECT_FALSE(RootHas("db/sys.sqlite.v11_backup"));
}

// --- V12 -------------------------------------------------------------------------------------

TEST_F(Steps, V12PicksTheOpenFolder) {
  struct Row {
    const char* name;
    std::vector<Sess> sessions;
    const char* open_folder;
  };
  // Sessions 5 and 1 both have bit 4 (2 | 4 = 6, and 4). Session 5 must win although its id is
  // higher and it comes second in the list; it keeps the builder's share name while the other is
  // called "photos".
  Sess on_home = S(5, 2, 2 | 4, "C:\\Sync\\");
  Sess other = S(1, 1, 4, "C:\\Other\\");
  other.share_name = "photos";
  // Attribute 2 lacks bit 4, so this session is no candidate. Alone in a layout it leaves
  // open_folder empty, with the key still present.
  Sess plain = S(2, 1, 2, "C:\\Plain\\");
  // Three separators of both kinds at the end: all of them have to go, not just the last one.
  Sess slashes = S(3, 1, 4, "C:\\Tail\\/\\");
  for (const Row& r : {Row{"HomeFirst", {other, on_home, plain}, "C:\\Sync"}, Row{"NoneWithBit4", {plain}, ""},
                       Row{"TrailingSeparators", {slashes, plain}, "C:\\Tail"}}) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(B().RootHost());
    Layout l = At(12, r.sessions);
    Build(l);
    ASSERT_EQ(0, UpdaterV12(ClientUpdaterV2V13()));
    EXPECT_EQ(r.open_folder, Key("open_folder"));
    EXPECT_EQ("13", Release());
    // The 30 columns of V11 plus user_uid, user_gid and user_is_admin.
    EXPECT_EQ("33", Count(Sys(), "pragma_table_info('connection_table')"));
    EXPECT_FALSE(RootHas("db/sys.sqlite.v12_backup"));
  }
  // The old rows keep their columns; a row inserted later is no administrator.
  EXPECT_EQ((Rows{"1|1|0|0|0", "2|1|0|0|0"}),
            Query(Sys(), "SELECT id, ssl_allow_untrust, user_uid, user_gid, user_is_admin FROM connection_table;"));
  // The statement names just two columns, so user_is_admin comes from the default that the
  // migrated table declares.
  Exec(Sys(), "INSERT INTO connection_table (id, server_name) VALUES (7, 'later');");
  EXPECT_EQ("0", One(Sys(), "SELECT user_is_admin FROM connection_table WHERE id = 7;"));
}

// --- V13 -------------------------------------------------------------------------------------

class V13 : public Steps {
 protected:
  // Session 2 has a whitelist but no blacklist, between two complete sessions. It is the one that
  // V13 is expected to leave out of the new layout.
  void Make(bool filter_db, bool history_db) {
    Sess without = S(2);
    without.blacklist = false;
    without.files = {{"conf/whitelist.filter", "[Version]\n"}};
    Layout l = At(13, {S(1), without, S(3)});
    l.filter_db = filter_db;
    l.old_history_db = history_db;
    Build(l);
  }
};

TEST_F(V13, MovesWhatExistsIntoTheCurrentLayout) {
  struct Row {
    bool filter_db, history_db;
  };
  // Both optional databases are tried present and absent in every combination: a missing one must
  // neither fail the step nor appear in the new folder.
  for (const Row& r : {Row{true, true}, Row{false, true}, Row{true, false}, Row{false, false}}) {
    SCOPED_TRACE(std::to_string(r.filter_db) + std::to_string(r.history_db));
    std::filesystem::remove_all(B().RootHost());
    Make(r.filter_db, r.history_db);
    // Taken before the step, because V13 copies into data and must not touch its sources.
    const auto old_db = Snapshot(B().Host("db"));
    const auto old_sessions = Snapshot(B().Host("session"));
    ASSERT_EQ(0, UpdaterV13(ClientUpdaterV2V13()));
    EXPECT_EQ("14", One("data/db/sys.sqlite", "SELECT value FROM system_table WHERE key = 'release_version';"));
    EXPECT_EQ(r.filter_db, RootHas("data/db/filter.sqlite"));
    EXPECT_EQ(r.history_db, RootHas("data/db/history.sqlite"));
    if (r.history_db) {
      // The copied history database gets the new release and its counters, 50 and 0.
      EXPECT_EQ((Rows{"release_version|14", "rotate_cnt|50", "update_cnt|0"}),
                Query("data/db/history.sqlite", "SELECT key, value FROM config_table ORDER BY key;"));
    }
    EXPECT_FALSE(RootHas("data/db/history.sqlite.bkp"));
    // Session 2, the one without a blacklist, is skipped although its folder and its whitelist
    // exist.
    EXPECT_EQ((std::vector<std::string>{"1", "3"}), Entries("data/session"));
    EXPECT_EQ((std::vector<std::string>{"blacklist.filter", "force-hash-check-list.filter", "whitelist.filter"}),
              Entries("data/session/1/conf"));
    // The old file can still be read here because the step copies and does not move.
    EXPECT_EQ(ReadAll(B().Host("session/1/conf/blacklist.filter")), ReadAll(B().Host("data/session/1/conf/blacklist.filter")));
    // The old files stay as they were.
    EXPECT_EQ(old_db, Snapshot(B().Host("db")));
    EXPECT_EQ(old_sessions, Snapshot(B().Host("session")));
  }
}

// Each failure takes the new folders away and leaves the old layout as it was, so the next
// start runs V13 again; the history update and the release write count as failures too.
TEST_F(V13, FailureLeavesOnlyTheOldLayout) {
  struct Row {
    const char* name;
    const char* fail_at;
  };
  // The rows fail at different depths: while the filter files of session 3 are copied, at the
  // filter database, and at the backup of the history database, which is itself already in the new
  // folder by then.
  for (const Row& r : {Row{"FilterCopy", "data\\session\\3\\conf\\whitelist.filter"},
                       Row{"DatabaseCopy", "data\\db\\filter.sqlite"},
                       Row{"HistoryUpdate", "data\\db\\history.sqlite.bkp"}}) {
    SCOPED_TRACE(r.name);
    std::filesystem::remove_all(B().RootHost());
    Make(true, true);
    const auto before = Snapshot(B().RootHost());
    FailAt(r.fail_at);
    EXPECT_EQ(-1, UpdaterV13(ClientUpdaterV2V13()));
    // The failure has to be lifted before the second run below, which uses the same paths.
    FailAt(r.fail_at, 0);
    EXPECT_FALSE(RootHas("data/db"));
    EXPECT_FALSE(RootHas("data/session"));
    auto after = Snapshot(B().RootHost());
    // The empty folder data itself may stay. Only its own entry is removed, so anything left below
    // it, such as /data/db, would still make the maps differ.
    after.erase("/data");
    EXPECT_EQ(before, after);
    // The same layout goes through once the cause is gone, with no cleaning up by hand in between.
    ASSERT_EQ(0, UpdaterV13(ClientUpdaterV2V13()));
    EXPECT_EQ("14", One("data/db/sys.sqlite", "SELECT value FROM system_table WHERE key = 'release_version';"));
  }
}

TEST_F(V13, FailingReleaseWriteFailsTheStep) {
  Make(true, true);
  // The trigger is part of the old database file and so comes along into the new copy, where it
  // refuses the row for release 14. Like the one in the V11 test it stops inserts only.
  Exec(Sys(), "CREATE TRIGGER no_release BEFORE INSERT ON system_table WHEN NEW.key = 'release_version' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  CaptureLog();
  EXPECT_EQ(-1, UpdaterV13(ClientUpdaterV2V13()));
  const std::string log = Log();
  // The writer's own line ends without a line feed, so this one follows it on the same line.
  EXPECT_NE(std::string::npos, log.find("refused (19)"));
  EXPECT_NE(std::string::npos, log.find("): Failed to UpdateSysDBReleaseVer to 14.\r\n"));
  EXPECT_FALSE(RootHas("data/db"));
  EXPECT_FALSE(RootHas("data/session"));
  // The new folders are gone, so the old system database is the only one left and must still be
  // there for the next start.
  EXPECT_TRUE(RootHas("db/sys.sqlite"));
}

}  // namespace
