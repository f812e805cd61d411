#include "client-updater-util.h"

#include <string>

#include "log.h"
#include "sqlite-open.h"

namespace {
const char kLog[] = "client_updater_util";

// The release as a whole decimal number; -1 for anything else (SQLite's own conversion would
// read "abc" as 0, the oldest release).
int ReleaseOf(sqlite3_stmt* stmt) {
  const unsigned char* text = sqlite3_column_text(stmt, 0);
  const std::string value = text ? reinterpret_cast<const char*>(text) : "";
  bool digits = !value.empty() && value.size() <= 9;
  for (char c : value) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    TLOG(ERR, kLog, "GetSystemDBVersion: release_version '%.64s' is not a number\n", value.c_str());
    return -1;
  }
  return std::stoi(value);
}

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
      result = ReleaseOf(stmt);
    else if (rc != SQLITE_DONE)
      TLOG(ERR, kLog, "GetSystemDBVersion: sqlite3_step: %s (%d)\n", sqlite3_errmsg(db), rc);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}
