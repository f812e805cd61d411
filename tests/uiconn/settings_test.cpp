/*
 * Checks the cached proxy and general options against the rows of system_table behind them.
 * Setters change the cache and write the database, loadSystemSettings brings rows back into the
 * cache, and a proxy record that follows the system takes its address from the registry on both
 * set and get. The helpers open their own SQLite connection, so a test can read or change rows
 * without the cache noticing. Tests that store anything must call OpenDb first.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sqlite_rows.h"
#include "sys-proxy.h"
#include "system-setting.h"
#include "uiconn_fixture.h"

namespace {

using uiconntest::UiConnTest;

class SettingsCache : public UiConnTest {
 protected:
  std::vector<std::string> Rows(const std::string& sql) {
    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so a missing database is an error and not a new empty
    // file. EXPECT is used because ASSERT cannot return from a function with a result.
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(DbHost().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    std::vector<std::string> rows = testsupport::SqliteRows(db, sql);
    sqlite3_close(db);
    return rows;
  }
  void Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(DbHost().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr));
    // sqlite3_exec runs all statements in the string, which lets one call change several rows.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(db);
  }
  std::string Value(const std::string& key) {
    std::vector<std::string> r = Rows("SELECT value FROM system_table WHERE key = '" + key + "';");
    // A key without exactly one row gives a text such as "rows: 0", so a missing row cannot be
    // mistaken for a stored empty value.
    return r.size() == 1 ? r[0] : "rows: " + std::to_string(r.size());
  }
  // What the database holds, read as the cache would read it.
  static ProxyInfo Stored() {
    // Goes to SystemDB directly and past the cache. Members the database does not hold keep their
    // default values, which is why the tests adjust auth_type before comparing.
    ProxyInfo p;
    EXPECT_EQ(0, SystemDB::getUserProxyInfo(p));
    return p;
  }
  // The stale address and port 1 must be replaced whenever the system proxy is consulted, so
  // finding them later shows that it was not.
  static ProxyInfo Following(const char* user = "puser") {
    ProxyInfo p;
    p.use_proxy = true;
    p.use_sys_proxy = true;
    p.proxy_ip = "stale.example";
    p.proxy_port = 1;
    p.user_name = user;
    p.password = "proxy-secret-pw";
    p.domain = "CORP";
    p.host = "ws1";
    p.auth_type = ProxyInfo::AUTH_BASIC;
    return p;
  }
};

// The cache belongs to the process, so this needs one in which nothing has set or loaded the
// settings before. No database is open here either.
TEST_F(SettingsCache, BeforeAnyLoadTheStartingValuesHold) {
  GeneralOptions o = getGeneralOptionsSetting();
  EXPECT_TRUE(o.enable_desktop_notification);
  EXPECT_TRUE(o.enable_brisel);
  EXPECT_TRUE(o.enable_filtered_brisel);
  EXPECT_TRUE(o.enable_startup);
  EXPECT_FALSE(o.use_bw_icon);
  EXPECT_EQ(0, o.sync_mode);
  EXPECT_TRUE(o.open_folder.empty());
  EXPECT_TRUE(getProxySetting() == ProxyInfo());
  EXPECT_EQ(64u, getMaxSessionCount());
}

TEST_F(SettingsCache, FollowingASystemWithoutProxyLogsAndStoresAnEmptyAddress) {
  // No system proxy values are set, so the lookup fails. The record is still stored, with an empty
  // address and port 80 in place of the stale ones.
  OpenDb();
  setProxySetting(Following());
  const std::string log = Log();
  EXPECT_TRUE(HasUiLine(log, "[ERROR]", "system-setting", "No proxy setting found")) << log;
  ProxyInfo want = Following();
  want.proxy_ip = "";
  want.proxy_port = 80;
  EXPECT_TRUE(getProxySetting() == want);
  ProxyInfo stored = Stored();
  want.auth_type = ProxyInfo::AUTH_AUTO;  // the database has no place for it
  EXPECT_TRUE(stored == want) << stored.toString().c_str_utf8();
  // The stored password is the system database's scrambled form, never the clear text.
  EXPECT_EQ(std::string::npos, Value("user_proxy_pass").find("proxy-secret-pw"));
}

TEST_F(SettingsCache, ASystemProxyNotInUseIsNeitherReadNorApplied) {
  OpenDb();
  SetSystemProxy(1, u"sys.example:8080");
  ProxyInfo p = Following();
  // With use_proxy off, use_sys_proxy has no effect: the stale address stays in both the cache and
  // the database although a system proxy is available.
  p.use_proxy = false;
  setProxySetting(p);
  EXPECT_TRUE(getProxySetting() == p);
  p.auth_type = ProxyInfo::AUTH_AUTO;
  EXPECT_TRUE(Stored() == p);
  const std::string log = Log();
  // The lookup logs the enable value it reads, so the absence of this line shows that the registry
  // was not consulted.
  EXPECT_FALSE(HasUiLine(log, "[DEBUG]", "sys-proxy", "enable = 1")) << log;
}

TEST_F(SettingsCache, GetFollowsTheSystemProxyOnEveryCallAndStoresIt) {
  OpenDb();
  SetSystemProxy(1, u"a.example:1");
  setProxySetting(Following());
  ProxyInfo got = getProxySetting();
  EXPECT_EQ("a.example", got.proxy_ip);
  EXPECT_EQ(1, got.proxy_port);
  EXPECT_EQ("puser", got.user_name);
  EXPECT_EQ(ProxyInfo::AUTH_BASIC, got.auth_type);

  // No setter runs after this change; the get alone must pick it up. From the list it takes the
  // http entry, b.example:2, and writes it to the database.
  SetSystemProxy(1, u"https=x:9;http=b.example:2");
  got = getProxySetting();
  EXPECT_EQ("b.example", got.proxy_ip);
  EXPECT_EQ(2, got.proxy_port);
  EXPECT_EQ("b.example", Value("user_proxy_ip"));
  EXPECT_EQ("2", Value("user_proxy_port"));

  // A null server leaves the earlier list in the registry, so only the disabled switch makes the
  // address empty.
  SetSystemProxy(0, nullptr);
  got = getProxySetting();
  EXPECT_EQ("", got.proxy_ip);
  EXPECT_EQ(80, got.proxy_port);
  EXPECT_EQ("", Value("user_proxy_ip"));
}

TEST_F(SettingsCache, LoadReadsTheDatabaseAndKeepsWhatItDoesNotHold) {
  OpenDb();
  ProxyInfo p = Following();
  // A proxy of its own, so that the later get returns the loaded address and does not replace it
  // from the system.
  p.use_sys_proxy = false;
  p.proxy_ip = "10.1.2.3";
  p.proxy_port = 3128;
  p.auth_type = ProxyInfo::AUTH_NTLMv2;
  setProxySetting(p);
  // Changes rows behind the cache. The address and three options get new values and enable_startup
  // loses its row, while the port keeps the 3128 written by the setter.
  Exec("insert or replace into system_table values ('user_proxy_ip', '10.9.9.9');"
       "insert or replace into system_table values ('use_black_white_icon', 1);"
       "insert or replace into system_table values ('sync_mode', 2);"
       "insert or replace into system_table values ('open_folder', 'C:\\Sync');"
       "delete from system_table where key = 'enable_startup';");
  EXPECT_EQ(0, loadSystemSettings());
  ProxyInfo got = getProxySetting();
  EXPECT_EQ("10.9.9.9", got.proxy_ip);
  EXPECT_EQ(3128, got.proxy_port);
  EXPECT_EQ(ProxyInfo::AUTH_NTLMv2, got.auth_type) << "the cache's own member stays";
  GeneralOptions o = getGeneralOptionsSetting();
  EXPECT_TRUE(o.use_bw_icon);
  EXPECT_EQ(2, o.sync_mode);
  EXPECT_EQ(std::string("C:\\Sync"), o.open_folder.c_str_utf8());
  EXPECT_TRUE(o.enable_startup) << "a key the database lacks keeps the cached value";

  // A store that cannot be read: the options stay, the proxy is emptied, -1.
  SystemDB::destroy();
  EXPECT_EQ(-1, loadSystemSettings());
  EXPECT_TRUE(getProxySetting() == ProxyInfo());
  EXPECT_EQ(2, getGeneralOptionsSetting().sync_mode);
}

TEST_F(SettingsCache, AFailedOptionsWriteIsReportedAndTheCacheKeepsTheNewValues) {
  OpenDb();
  GeneralOptions o = getGeneralOptionsSetting();
  o.sync_mode = 5;
  o.open_folder = "C:\\Docs";
  ASSERT_EQ(0, setGeneralOptionsSetting(o));
  EXPECT_EQ("5", Value("sync_mode"));
  // The trigger makes every later insert fail, also one meant to replace an existing row, so the 5
  // written before it must remain.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON system_table "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  o.sync_mode = 7;
  o.use_bw_icon = true;
  EXPECT_EQ(-1, setGeneralOptionsSetting(o));
  // After a failed write the cache and the database differ: 7 in the one, 5 in the other.
  EXPECT_EQ(7, getGeneralOptionsSetting().sync_mode);
  EXPECT_TRUE(getGeneralOptionsSetting().use_bw_icon);
  EXPECT_EQ("5", Value("sync_mode"));
}

TEST_F(SettingsCache, ResetEmptiesTheProxyEverywhereAndReloadsTheOptions) {
  OpenDb();
  ProxyInfo p = Following();
  p.use_sys_proxy = false;
  p.proxy_ip = "10.1.2.3";
  setProxySetting(p);
  // Written past the cache, so reading 3 at the end proves that the reset loaded the options
  // again.
  Exec("insert or replace into system_table values ('sync_mode', 3);");
  resetProxySetting();
  EXPECT_TRUE(getProxySetting() == ProxyInfo());
  EXPECT_TRUE(Stored() == ProxyInfo());
  EXPECT_EQ("", Value("user_proxy_ip"));
  EXPECT_EQ("", Value("user_proxy_user"));
  // The reset keeps the rows and stores empty or zero values; deleted rows would read as "rows:
  // 0".
  EXPECT_EQ("0", Value("user_use_proxy"));
  EXPECT_EQ(3, getGeneralOptionsSetting().sync_mode);
}

// Readers and writers on four threads: each operation is whole (a reader never sees half of
// a record) and the database ends with what the cache holds, since every write reaches it
// under the cache's lock.
TEST_F(SettingsCache, FourThreadsReadAndWriteWholeRecords) {
  OpenDb();
  SetSystemProxy(1, u"sys.example:8080");
  const int kRounds = 60;
  // Atomic because both reader threads add to it.
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      GeneralOptions o;
      o.sync_mode = i;
      // The folder repeats the number in sync_mode, so a reader can tell from one record whether
      // both came from the same write: 17 belongs with C:\f17.
      o.open_folder = ustring(("C:\\f" + std::to_string(i)).c_str());
      setGeneralOptionsSetting(o);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ProxyInfo p = Following(("u" + std::to_string(i)).c_str());
      // Even rounds follow the system and must read back as sys.example:8080; odd rounds keep
      // their own address, so user u17 belongs with h17. The last round, 59, is odd.
      p.use_sys_proxy = i % 2 == 0;
      p.proxy_ip = "h" + std::to_string(i);
      setProxySetting(p);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      GeneralOptions o = getGeneralOptionsSetting();
      // An empty folder is accepted, because the reader may run before the first write.
      if (std::string(o.open_folder.c_str_utf8()) != "" &&
          std::string(o.open_folder.c_str_utf8()) != "C:\\f" + std::to_string(o.sync_mode)) {
        ++torn;
      }
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      ProxyInfo p = getProxySetting();
      // Until the first write the record may be the default one, whose user name has no number to
      // cut out.
      if (!p.use_proxy) continue;
      const std::string n = p.user_name.substr(1);
      const bool follows = p.proxy_ip == "sys.example" && p.proxy_port == 8080;
      if (p.use_sys_proxy ? !follows : p.proxy_ip != "h" + n) ++torn;
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, torn.load());
  GeneralOptions o = getGeneralOptionsSetting();
  EXPECT_EQ(kRounds - 1, o.sync_mode);
  EXPECT_EQ(std::to_string(o.sync_mode), Value("sync_mode"));
  ProxyInfo cached = getProxySetting();
  ProxyInfo stored = Stored();
  // The database does not hold auth_type, so it is made equal before the records are compared.
  cached.auth_type = stored.auth_type;
  EXPECT_TRUE(cached == stored) << cached.toString().c_str_utf8() << " / " << stored.toString().c_str_utf8();
}

}  // namespace
