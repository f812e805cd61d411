#include "updater-v2.h"

#include <sqlite3.h>

#include "log.h"
#include "sqlite-open.h"

namespace {

const char kLog[] = "ui_mgr_debug";

// Shared by the whole conversion, as its functions are.
sqlite3* g_db = nullptr;
int g_version = 0;

void Close() {
  sqlite3_close(g_db);
  g_db = nullptr;
}

// A script that failed half-way leaves no transaction open on the handle.
void RollbackIfOpen() {
  if (g_db && !sqlite3_get_autocommit(g_db)) sqlite3_exec(g_db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

int Exec(const char* sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(g_db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: Update database schema: %s (%d)\n", err ? err : sqlite3_errmsg(g_db), rc);
    RollbackIfOpen();
  }
  sqlite3_free(err);
  return rc;
}

int ReadVersion() {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(g_db, "SELECT value FROM config_table WHERE key = 'version';", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(g_db), rc);
    return -1;
  }
  int result = 0;
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    g_version = sqlite3_column_int(stmt, 0);
  } else if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "Tessary: sqlite3_step: %s (%d)\n", sqlite3_errmsg(g_db), rc);
    result = -1;
  }
  sqlite3_finalize(stmt);
  return result;
}

int RunOpen(const ustring& path) {
  int rc = OpenSqliteAtWindowsPath(path, &g_db, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: Open database: %s (%d)\n", g_db ? sqlite3_errmsg(g_db) : sqlite3_errstr(rc), rc);
    TLOG(ERR, kLog, "Failed to initialize database [%s]\n", path.c_str_utf8());
    return -1;
  }
  // Each conversion reads its own file's version; none read is 0.
  g_version = 0;
  if (ReadVersion() != 0) {
    TLOG(ERR, kLog, "Failed to get database version\n");
    return -1;
  }
  if (g_version >= 2) {
    TLOG(INFO, kLog, "Event DB version = [%d], no need to do updaterv2\n", g_version);
    return 0;
  }
  TLOG(INFO, kLog, "Updating database ...\n");
  if (Exec("BEGIN TRANSACTION;"
           "ALTER TABLE eventinfo ADD COLUMN macHash text default NULL;"
           "ALTER TABLE eventinfo ADD COLUMN windowsHash text default NULL;"
           "ALTER TABLE eventinfo ADD COLUMN linuxHash text default NULL;"
           "ALTER TABLE eventinfo ADD COLUMN kvelHash text default NULL;"
           "ALTER TABLE eventinfo ADD COLUMN inode INTEGER;"
           "INSERT INTO config_table VALUES ('version', 2);"
           "COMMIT;") != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to update database\n");
    return -1;
  }
  TLOG(INFO, kLog, "Finalizing database ...\n");
  if (Exec("ANALYZE; VACUUM;") != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to finalize update result.\n");
    return -1;
  }
  TLOG(INFO, kLog, "Client Updater V2 Success.\n");
  return 0;
}

}  // namespace

int ClientUpdaterV2::Run(const ustring& event_db) {
  TLOG(INFO, kLog, "====== ClientUpdaterV2 Starting ======\n");
  TLOG(DEBUG, kLog, "ClientUpdaterV2 update db path = [%s]\n", event_db.c_str_utf8());
  int result = RunOpen(event_db);
  Close();
  return result;
}
