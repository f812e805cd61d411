#include "updater-v3.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "config.h"
#include "file-op-win.h"
#include "log.h"
#include "sqlite-open.h"
#include "win32.h"

namespace {

const char kLog[] = "ui_mgr_debug";

// The system database being written, shared by the whole conversion.
sqlite3* g_db = nullptr;

void Close() {
  sqlite3_close(g_db);
  g_db = nullptr;
}

// Frees an sqlite3_mprintf text when it goes.
struct Sql {
  explicit Sql(char* t) : text(t) {}
  ~Sql() { sqlite3_free(text); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  char* text;
};

// The leading decimal number of a text (after blanks, with its sign); 0 when there is none.
int LeadingNumber(const ustring& text) {
  const char* s = text.c_str_utf8();
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  if (end == s) return 0;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Runs one formatted statement; the message on failure is the caller's.
int ExecFormatted(char* formatted, const char* what) {
  Sql sql(formatted);
  if (!sql.text) {
    TLOG(ERR, kLog, "sqlite3_mprintf failed.\n");
    return -1;
  }
  char* err = nullptr;
  int rc = sqlite3_exec(g_db, sql.text, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) TLOG(ERR, kLog, "%s: %s (%d)\n", what, err ? err : sqlite3_errmsg(g_db), rc);
  sqlite3_free(err);
  return rc;
}

ustring KnownFolder(int csidl) {
  WCHAR buf[1024] = {0};
  SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf);
  return ustring(buf);
}

const char kRelease4[] =
    "BEGIN TRANSACTION;"
    "CREATE TABLE IF NOT EXISTS connection_table (id INTEGER primary key autoincrement, conn_mode INTEGER, "
    "server_name TEXT, server_ip TEXT, server_port INTEGER, zephrel_mode TEXT, username TEXT COLLATE NOCASE, "
    "jx_id TEXT, session TEXT NOT NULL DEFAULT '', protocol_version INTEGER, linked INTEGER, use_tunnel INTEGER, "
    "tunnel_ip TEXT, tunnel_port INTEGER);"
    "CREATE TABLE IF NOT EXISTS session_table (id INTEGER primary key autoincrement, conn_id INTEGER, "
    "share_name TEXT COLLATE NOCASE, session TEXT, attribute INTEGER, ctime DATATIME DEFAULT (strftime('%s','now')), "
    "view_id INTEGER, status INTEGER, error INTEGER, sync_folder TEXT, computer_name TEXT);"
    "CREATE TABLE IF NOT EXISTS system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
    "CREATE INDEX IF NOT EXISTS session_table_session_idx ON session_table (session);"
    "CREATE INDEX IF NOT EXISTS session_table_name_idx ON session_table (share_name);"
    "CREATE INDEX IF NOT EXISTS session_table_view_idx ON session_table (view_id);"
    "CREATE INDEX IF NOT EXISTS session_table_attr_idx ON session_table (attribute);"
    "insert or replace into system_table values ('release_version', 4);"
    "COMMIT;";

int RunSteps(ClientUpdaterV3& self, const ustring& work) {
  ustring conf_path = work + "\\client.conf";
  OldConf conf;
  // The name must match in case: a differently cased copy is not the file the step made.
  if (IsFileExist(conf_path, true)) {
    conf.linked = 1;
  } else {
    conf_path = work + "\\client.conf.old";
    if (!IsFileExist(conf_path, true)) {
      TLOG(ERR, kLog, "Missing client.conf file.\n");
      return -1;
    }
    conf.linked = 0;
  }
  TLOG(INFO, kLog, "start to getting olf conf info from client.conf...\n");
  if (self.GetOldConf(conf_path, conf) != 0) {
    TLOG(ERR, kLog, "Failed to GetOldConf.\n");
    return -1;
  }
  TLOG(INFO, kLog, "start to gerenting system database from client.conf...\n");
  if (self.InitSystemDB(work + "\\sys.sqlite") != 0) {
    TLOG(ERR, kLog, "Failed to InitSystemDB.\n");
    return -1;
  }
  if (self.UpdateConnectionTable(conf) != 0) {
    TLOG(ERR, kLog, "Failed to UpdateConnectionTable.\n");
    return -1;
  }
  if (self.UpdateSessionTable(conf) != 0) {
    TLOG(ERR, kLog, "Failed to UpdateSessionTable.\n");
    return -1;
  }
  if (self.UpdateSystemTable(conf) != 0) {
    TLOG(ERR, kLog, "Failed to UpdateSystemTable.\n");
    return -1;
  }
  TLOG(INFO, kLog, "start to generating new conf...\n");
  // A file that cannot be written shows when the step copies it.
  self.WriteNewConf(conf, work + "\\client.conf.new");
  TLOG(INFO, kLog, "SystemDB Upgrade from version 0 to version 4.\n");
  TLOG(INFO, kLog, "Updater v3 upgrade Success!!\n");
  return 0;
}

}  // namespace

ClientUpdaterV3::ClientUpdaterV3() : local_appdata(KnownFolder(CSIDL_LOCAL_APPDATA)) {}

int ClientUpdaterV3::Run(const ustring& work) {
  TLOG(INFO, kLog, "====== ClientUpdaterV3 Starting ======\n");
  TLOG(DEBUG, kLog, "ClientUpdaterV3 UpdaterWorkingPath = [%s]\n", work.c_str_utf8());
  int result = RunSteps(*this, work);
  if (result != 0) TLOG(INFO, kLog, "Updater v3 upgrade Failed!!\n");
  Close();
  return result;
}

int ClientUpdaterV3::GetOldConf(const ustring& path, OldConf& conf) {
  Config old;
  if (old.read(path) != 0) {
    TLOG(ERR, kLog, "Failed to read old conf file.\n");
    return -1;
  }
  conf.connection_mode = old["ConnectionMode"];
  conf.jx_id = old["JXID"];
  conf.client = old["client"];
  conf.db_loc = old["db_loc"];
  conf.port = LeadingNumber(old["port"]);
  conf.proto_version = old["proto_version"];
  conf.server = old["server"];
  conf.server_id = old["serverID"];
  conf.server_name = old["serverName"];
  conf.session = old["session"];
  conf.user = old["user"];
  std::string watch = old["watch"].c_str_utf8();
  for (char& c : watch)
    if (c == '/') c = '\\';
  conf.watch = watch.c_str();
  return 0;
}

int ClientUpdaterV3::InitSystemDB(const ustring& path) {
  Close();
  int rc = OpenSqliteAtWindowsPath(path, &g_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Open system database failed: %s (%d)\n", g_db ? sqlite3_errmsg(g_db) : sqlite3_errstr(rc), rc);
    return rc;
  }
  char* err = nullptr;
  rc = sqlite3_exec(g_db, kRelease4, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to create system db table: %s. (%d)\n", err ? err : sqlite3_errmsg(g_db), rc);
    if (!sqlite3_get_autocommit(g_db)) sqlite3_exec(g_db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  sqlite3_free(err);
  return rc;
}

int ClientUpdaterV3::UpdateConnectionTable(const OldConf& conf) {
  const bool by_id = !conf.server_id.empty();
  const int conn_mode = by_id ? 3 : conf.server_name == conf.server ? 1 : 2;
  const ustring& server_name = by_id ? conf.server_id : conf.server_name;
  return ExecFormatted(
      sqlite3_mprintf("insert into connection_table ( conn_mode, server_name, server_ip, server_port, zephrel_mode, "
                      "username, jx_id, session, protocol_version,use_tunnel,linked)values (%d, '%q', '%q', %d, "
                      "'%q', '%q', '%q', '%q', %d, %d, %d);",
                      conn_mode, server_name.c_str_utf8(), conf.server.c_str_utf8(), conf.port,
                      conf.connection_mode.c_str_utf8(), conf.user.c_str_utf8(), conf.jx_id.c_str_utf8(),
                      conf.session.c_str_utf8(), 40, 0, conf.linked),
      "Failed to insert connection table schema");
}

int ClientUpdaterV3::UpdateSessionTable(const OldConf& conf) {
  const ustring folder = conf.watch + "\\";
  return ExecFormatted(
      sqlite3_mprintf("insert into session_table ( conn_id, share_name, session, attribute, view_id, status, error, "
                      "sync_folder, computer_name)values (%d, '%q', '%q', %d, %d, %d, %d,'%q', '%q');",
                      1, "home", conf.session.c_str_utf8(), 7, 0, 0, 0, folder.c_str_utf8(),
                      conf.client.c_str_utf8()),
      "Failed to insert session table schema");
}

int ClientUpdaterV3::UpdateSystemTable(const OldConf& conf) {
  int rc = ExecFormatted(sqlite3_mprintf("insert into system_table values ('use_proxy', 0);"),
                         "Failed to update system table");
  if (rc != 0) return rc;
  static const char* const kZeros[] = {"use_sys_proxy", "proxy_port"};
  static const char* const kEmpty[] = {"proxy_ip", "proxy_domain", "proxy_host", "proxy_user", "proxy_pass"};
  rc = ExecFormatted(sqlite3_mprintf("insert or replace into system_table values ('%q', 0);", kZeros[0]),
                     "Failed to update system table");
  if (rc == 0)
    rc = ExecFormatted(sqlite3_mprintf("insert or replace into system_table values ('%q', '');", kEmpty[0]),
                       "Failed to update system table");
  if (rc == 0)
    rc = ExecFormatted(sqlite3_mprintf("insert or replace into system_table values ('%q', 0);", kZeros[1]),
                       "Failed to update system table");
  for (size_t i = 1; rc == 0 && i < sizeof kEmpty / sizeof kEmpty[0]; ++i)
    rc = ExecFormatted(sqlite3_mprintf("insert or replace into system_table values ('%q', '');", kEmpty[i]),
                       "Failed to update system table");
  if (rc == 0)
    rc = ExecFormatted(sqlite3_mprintf("insert or replace into system_table values ('linked', '%d');", conf.linked),
                       "Failed to update system table");
  if (rc == 0)
    rc = ExecFormatted(
        sqlite3_mprintf("insert or replace into system_table values ('computer_name', '%q');", conf.client.c_str_utf8()),
        "Failed to update system table");
  return rc;
}

int ClientUpdaterV3::WriteNewConf(const OldConf& conf, const ustring& path) {
  TLOG(DEBUG, kLog, "LocalAppdataPath = [%s]\n", local_appdata.c_str_utf8());
  std::string base = local_appdata.c_str_utf8();
  for (char& c : base)
    if (c == '\\') c = '/';
  Config out;
  out["ProxyPassword"] = "";
  out["ProxySrvIP"] = "";
  out["ProxySrvPort"] = "0";
  out["ProxyUsrName"] = "";
  out["TunnelSrvIP"] = "";
  out["TunnelSrvPort"] = "0";
  out["UseProxy"] = "false";
  out["UseSSL"] = "false";
  out["UseSysProxy"] = "false";
  out["UseTunnel"] = "false";
  out["client"] = conf.client;
  out["conf_loc"] = (base + "/Tessary/bin/../session/1/conf").c_str();
  out["db_loc"] = (base + "/Tessary/bin/../session/1/db").c_str();
  out["log_loc"] = (base + "/Tessary/bin/../session/1/log").c_str();
  out["port"] = std::to_string(conf.port).c_str();
  out["proto_version"] = "40";
  out["server"] = conf.server;
  out["serverName"] = conf.server_name;
  out["session"] = conf.session;
  out["session_loc"] = (base + "/Tessary/session/1").c_str();
  out["user"] = conf.user;
  out["watch"] = conf.watch;
  return out.write(path);
}
