// system_table's settings and server_view_table's shares.
#include "sysdb_fixture.h"
#include "utility.h"

namespace {

using sysdbtest::Plain;
using sysdbtest::Rows;
using sysdbtest::SysDbTest;

// Opens the store on a new file before each test. The tests call SystemDB's setters and getters,
// and check or prepare rows through Query, One and Exec, which use connections of their own; a
// value found there has been committed.
class Settings : public SysDbTest {
 protected:
  void SetUp() override {
    SysDbTest::SetUp();
    Open();
  }
};

TEST_F(Settings, GeneralOptionsRoundTrip) {
  GeneralOptions set;
  set.enable_desktop_notification = true;
  set.enable_brisel = false;
  set.enable_filtered_brisel = true;
  set.enable_startup = true;
  set.use_bw_icon = false;
  set.sync_mode = 1;
  set.open_folder = "C:\\O'Brien\\Docs";
  ASSERT_EQ(0, SystemDB::setGeneralOptions(set));
  // Booleans are stored as '0' and '1', and use_bw_icon goes under the key use_black_white_icon.
  // The query reads the whole table, so release_version, which is no part of the options, shows up
  // as well.
  EXPECT_EQ((Rows{"enable_brisel|0", "enable_desktop_notification|1", "enable_filtered_brisel|1",
                  "enable_startup|1", "open_folder|C:\\O'Brien\\Docs", "release_version|15", "sync_mode|1",
                  "use_black_white_icon|0"}),
            Query("SELECT key, value FROM system_table ORDER BY key;"));
  // Each field starts out different from the stored value, so a key the getter skipped would fail
  // its check below.
  GeneralOptions got;
  got.enable_desktop_notification = false;
  got.enable_brisel = true;
  got.enable_filtered_brisel = false;
  got.enable_startup = false;
  got.use_bw_icon = true;
  got.sync_mode = 7;
  got.open_folder = "other";
  ASSERT_EQ(0, SystemDB::getGeneralOptions(got));
  EXPECT_TRUE(got.enable_desktop_notification);
  EXPECT_FALSE(got.enable_brisel);
  EXPECT_TRUE(got.enable_filtered_brisel);
  EXPECT_TRUE(got.enable_startup);
  EXPECT_FALSE(got.use_bw_icon);
  EXPECT_EQ(1, got.sync_mode);
  EXPECT_EQ(ustring("C:\\O'Brien\\Docs"), got.open_folder);
}

TEST_F(Settings, OnlyOneReadsAsTrue) {
  Exec("INSERT INTO system_table VALUES ('enable_brisel', '2'), ('enable_startup', '1'), "
       "('win_restarted_explorer', '2');");
  GeneralOptions got;
  // Starts as true so that the false below can only come from the stored '2'; a missing key would
  // have left it alone.
  got.enable_brisel = true;
  ASSERT_EQ(0, SystemDB::getGeneralOptions(got));
  EXPECT_FALSE(got.enable_brisel);
  EXPECT_TRUE(got.enable_startup);
  bool restarted = true;
  ASSERT_EQ(0, SystemDB::getWinRestartedExplorer(restarted, true));
  EXPECT_FALSE(restarted);
}

TEST_F(Settings, MissingKeysLeaveTheRecords) {
  // Empties the table, including what opening wrote. A missing key is then no error: both getters
  // return 0 and leave the caller's values, so callers must fill in their defaults first.
  Exec("DELETE FROM system_table;");
  GeneralOptions g;
  g.enable_brisel = true;
  g.sync_mode = 4;
  g.open_folder = "x";
  ASSERT_EQ(0, SystemDB::getGeneralOptions(g));
  EXPECT_TRUE(g.enable_brisel);
  EXPECT_EQ(4, g.sync_mode);
  EXPECT_EQ(ustring("x"), g.open_folder);
  ProxyInfo p;
  p.use_proxy = true;
  p.proxy_ip = "keep";
  p.password = "keep";
  p.auth_type = ProxyInfo::AUTH_BASIC;
  ASSERT_EQ(0, SystemDB::getUserProxyInfo(p));
  EXPECT_TRUE(p.use_proxy);
  EXPECT_EQ("keep", p.proxy_ip);
  EXPECT_EQ("keep", p.password);
  EXPECT_EQ(ProxyInfo::AUTH_BASIC, p.auth_type);
}

TEST_F(Settings, UserProxyIsStoredScrambledAndNeverLogged) {
  CaptureLog();
  ProxyInfo set;
  set.use_proxy = true;
  set.use_sys_proxy = true;
  set.proxy_ip = "10.1.2.3";
  set.proxy_port = 8080;
  set.user_name = "proxy-user";
  set.password = "p'ss w0rd";
  set.domain = "CORP";
  set.host = "ws1";
  set.auth_type = ProxyInfo::AUTH_NTLMv2;
  ASSERT_EQ(0, SystemDB::setUserProxyInfo(set));
  const std::string stored = One("SELECT value FROM system_table WHERE key = 'user_proxy_pass';");
  EXPECT_NE("p'ss w0rd", stored);
  std::string plain;
  SyncPassDec(stored, plain);
  EXPECT_EQ("p'ss w0rd", plain);
  ProxyInfo got;
  got.auth_type = ProxyInfo::AUTH_BASIC;  // no key: kept
  ASSERT_EQ(0, SystemDB::getUserProxyInfo(got));
  // The setter stores no auth type, so the expected record takes the one the reader started with;
  // the rest is compared with what was set.
  ProxyInfo want = set;
  want.auth_type = ProxyInfo::AUTH_BASIC;
  EXPECT_EQ(want, got);
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, "[DEBUG]", "ip 10.1.2.3", "\"ip %s\\n\""));
  EXPECT_TRUE(HasLine(log, "[DEBUG]", "proxy_port 8080", "proxy_port %d"));
  EXPECT_TRUE(HasLine(log, "[DEBUG]", "user_name proxy-user", "user_name %s"));
  EXPECT_EQ(std::string::npos, log.find("p'ss w0rd"));
  // The same password as it looks inside an SQL literal, with its quote doubled: a logged
  // statement would show this form and slip past the check for the plain one.
  EXPECT_EQ(std::string::npos, log.find("p''ss w0rd"));
  EXPECT_EQ(std::string::npos, log.find(stored));
}

TEST_F(Settings, UserProxyPasswordThatCannotBeScrambledFailsTheWrite) {
  ProxyInfo set;
  set.use_proxy = true;
  set.password = std::string(3000, 'p');
  EXPECT_EQ(-1, SystemDB::setUserProxyInfo(set));
  EXPECT_EQ("0", One("SELECT count(*) FROM system_table WHERE key LIKE 'user_%';"));
}

TEST_F(Settings, FreshFileAnswers) {
  // A target version that was never set is the one failure here: -1, an error line, and the 5
  // untouched. The three other getters return 0 and supply a value: an empty time, the default
  // passed in, and 0 for linked.
  int32_t version = 5;
  CaptureLog();
  EXPECT_EQ(-1, SystemDB::getTargetClientVersion(version));
  EXPECT_EQ(5, version);
  EXPECT_TRUE(HasLine(Log(), "[ERROR]", "cannnot get getTargetClientVersion", "cannnot get getTargetClientVersion"));
  ustring time = "x";
  EXPECT_EQ(0, SystemDB::getLastUpdateQueryTime(time));
  EXPECT_EQ(ustring(""), time);
  bool restarted = false;
  EXPECT_EQ(0, SystemDB::getWinRestartedExplorer(restarted, true));
  EXPECT_TRUE(restarted);
  int linked = 9;
  EXPECT_EQ(0, SystemDB::checkLinked(linked));
  EXPECT_EQ(0, linked);
}

TEST_F(Settings, SmallSettingsRoundTrip) {
  ASSERT_EQ(0, SystemDB::setTargetClientVersion(3412));
  int32_t version = 0;
  ASSERT_EQ(0, SystemDB::getTargetClientVersion(version));
  EXPECT_EQ(3412, version);
  ASSERT_EQ(0, SystemDB::setLastUpdateQueryTime("2026-12-19 08:00:00 'utc'"));
  ustring time;
  ASSERT_EQ(0, SystemDB::getLastUpdateQueryTime(time));
  EXPECT_EQ(ustring("2026-12-19 08:00:00 'utc'"), time);
  ASSERT_EQ(0, SystemDB::setWinRestartedExplorer(true));
  bool restarted = false;
  // The default is the opposite of the stored value in both reads, so a getter that fell back to
  // it would be caught.
  ASSERT_EQ(0, SystemDB::getWinRestartedExplorer(restarted, false));
  EXPECT_TRUE(restarted);
  ASSERT_EQ(0, SystemDB::setWinRestartedExplorer(false));
  ASSERT_EQ(0, SystemDB::getWinRestartedExplorer(restarted, true));
  EXPECT_FALSE(restarted);
  ASSERT_EQ(0, SystemDB::setLanguageOptions("zh_TW"));
  ASSERT_EQ(0, SystemDB::setLanguageOptions("de"));
  // One gives the value only when exactly one row matches, so this also shows that the second
  // write replaced 'zh_TW' and added no second row.
  EXPECT_EQ("de", One("SELECT value FROM system_table WHERE key = 'language';"));
  Exec("INSERT INTO system_table VALUES ('linked', '1');");
  int linked = 0;
  ASSERT_EQ(0, SystemDB::checkLinked(linked));
  EXPECT_EQ(1, linked);
  EXPECT_EQ("text", One("SELECT typeof(value) FROM system_table WHERE key = 'target_client_version';"));
}

class ServerViews : public Settings {
 protected:
  // PRIV_RW appears as 2 in the stored rows and PRIV_RO as 1. Version, the two flags and the
  // mounted state keep ServerView's defaults, which show as 0, 0, 0 and 1.
  static ServerView View(uint64_t id, const std::string& name, ServerView::Privilege p = ServerView::PRIV_RW) {
    ServerView v;
    v.view_id = id;
    v.conn_id = 999;  // not used: the argument names the connection
    v.name = name;
    v.privilege = p;
    return v;
  }
  Rows Stored() {
    return Query("SELECT conn_id, view_id, privilege, name, share_version, share_priv_disabled, is_encryption, "
                 "is_mount FROM server_view_table ORDER BY conn_id, view_id;");
  }
};

TEST_F(ServerViews, ListReplacesTheConnectionsRowsOnly) {
  ASSERT_EQ(0, SystemDB::setServerViewList(2, {View(9, "other")}));
  ASSERT_EQ(0, SystemDB::setServerViewList(1, {View(1, "old"), View(2, "old2"), View(3, "old3")}));
  ServerView a = View(5, "docs", ServerView::PRIV_RO);
  a.version = 4;
  a.share_priv_disabled = true;
  a.is_encryption = true;
  a.is_mounted = false;
  ASSERT_EQ(0, SystemDB::setServerViewList(1, {a, View(6, "photos")}));
  // Views 1 to 3 are gone and 5 and 6 took their place, while connection 2 keeps its row.
  EXPECT_EQ((Rows{"1|5|1|docs|4|1|1|0", "1|6|2|photos|0|0|0|1", "2|9|2|other|0|0|0|1"}), Stored());

  // The stale entry must vanish: the getter replaces the list's contents instead of adding to
  // them, also for connection 3, which has no rows.
  std::list<ServerView> got = {View(77, "stale")};
  ASSERT_EQ(0, SystemDB::getServerViewList(1, got));
  ASSERT_EQ(2u, got.size());
  const ServerView& g = got.front();
  EXPECT_EQ(5u, g.view_id);
  EXPECT_EQ(1u, g.conn_id);
  EXPECT_EQ(ServerView::PRIV_RO, g.privilege);
  EXPECT_EQ("docs", g.name);
  EXPECT_EQ(4, g.version);
  EXPECT_TRUE(g.share_priv_disabled);
  EXPECT_TRUE(g.is_encryption);
  EXPECT_FALSE(g.is_mounted);
  ASSERT_EQ(0, SystemDB::getServerViewList(3, got));
  EXPECT_TRUE(got.empty());

  ASSERT_EQ(0, SystemDB::removeServerViewList(1));
  EXPECT_EQ((Rows{"2|9|2|other|0|0|0|1"}), Stored());
}

TEST_F(ServerViews, EmptyListChangesNothing) {
  ASSERT_EQ(0, SystemDB::setServerViewList(1, {View(1, "kept")}));
  // An empty list is an error and does not clear the connection; removeServerViewList does that.
  EXPECT_EQ(-1, SystemDB::setServerViewList(1, {}));
  EXPECT_EQ((Rows{"1|1|2|kept|0|0|0|1"}), Stored());
}

TEST_F(ServerViews, RepeatedViewKeepsTheLast) {
  // View 1 comes twice in one list. The later entry wins and the call still succeeds, leaving two
  // rows for three entries.
  ASSERT_EQ(0, SystemDB::setServerViewList(1, {View(1, "first"), View(2, "two"), View(1, "last")}));
  EXPECT_EQ((Rows{"1|1|2|last|0|0|0|1", "1|2|2|two|0|0|0|1"}), Stored());
}

TEST_F(ServerViews, NamesRoundTripAsTheyAre) {
  const std::vector<std::string> names = {"O'Brien", "x", "", "'); DROP TABLE server_view_table; --",
                                          "Ünïcødé 共享", "%_"};
  std::list<ServerView> list;
  uint64_t id = 0;
  for (const std::string& n : names) list.push_back(View(++id, n));
  ASSERT_EQ(0, SystemDB::setServerViewList(1, list));
  std::list<ServerView> got;
  ASSERT_EQ(0, SystemDB::getServerViewList(1, got));
  std::vector<std::string> back;
  for (const ServerView& v : got) back.push_back(v.name);
  EXPECT_EQ(names, back);
}

// A statement that fails inside the script: the old rows stay and no transaction stays open on
// the shared handle, so the next write reaches the file at once.
TEST_F(ServerViews, FailedScriptRollsBack) {
  ASSERT_EQ(0, SystemDB::setServerViewList(1, {View(1, "old")}));
  Plain other(DbHost());
  // The trigger lets view 2 in and stops at view 3. ABORT undoes just the failing statement and
  // leaves the transaction open, so the store has to roll back itself to restore the 'old' row.
  ASSERT_EQ(SQLITE_OK, other.Exec("CREATE TRIGGER refuse BEFORE INSERT ON server_view_table WHEN NEW.name = 'bad' "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  CaptureLog();
  EXPECT_EQ(-1, SystemDB::setServerViewList(1, {View(2, "good"), View(3, "bad")}));
  EXPECT_EQ((Rows{"1|1|2|old|0|0|0|1"}), other.Query("SELECT conn_id, view_id, privilege, name, share_version, "
                                                     "share_priv_disabled, is_encryption, is_mount FROM "
                                                     "server_view_table;"));
  // With the transaction still open this call could return 0 while its row stayed invisible to
  // other connections; that is why the value is read through other.
  ASSERT_EQ(0, SystemDB::setLanguageOptions("de"));
  EXPECT_EQ((Rows{"de"}), other.Query("SELECT value FROM system_table WHERE key = 'language';"));
  // The next list goes through as one transaction of its own.
  ASSERT_EQ(0, SystemDB::setServerViewList(1, {View(4, "new")}));
  EXPECT_EQ((Rows{"4|new"}), other.Query("SELECT view_id, name FROM server_view_table;"));
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("sqlite3_exec: Failed (19) refused, sql = BEGIN TRANSACTION;"));
}

}  // namespace
