#include "client-updater-util.h"

#include "log.h"
#include "sqlite-open.h"

namespace {
const char kLog[] = "client_updater_util";
}  // namespace

int GetSystemDBVersion(const ustring& path) {
  sqlite3* db = nullptr;
  // An existing file only: reading the release of a missing file leaves nothing behind.
  int rc = OpenSqliteAtWindowsPath(path, &db, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "GetSystemDBVersion: Open database: %s (%d)\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc),
         rc);
    sqlite3_close(db);
    return -1;
  }
  int result = -1;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT value FROM system_table WHERE key = 'release_version';", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "GetSystemDBVersion: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
  } else {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW)
      result = sqlite3_column_int(stmt, 0);
    else if (rc != SQLITE_DONE)
      TLOG(ERR, kLog, "GetSystemDBVersion: sqlite3_step: %s (%d)\n", sqlite3_errmsg(db), rc);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}
