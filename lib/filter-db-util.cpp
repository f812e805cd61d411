#include "filter-db-util.h"

#include <mutex>

#include "daemon-db-schema.h"
#include "log.h"
#include "sqlite-open.h"
#include "sqlite-util.h"
#include "win32.h"

namespace {

using sqlutil::ExecError;
using sqlutil::Sql;

const char kLog[] = "filter_db_util_debug";

// Serialises the clean-ups of this process, from the table test to the end of the delete.
std::mutex g_util_mutex;

// The daemon's filter schema, with the UI's version row and the session's default row.
const char kWhiteListScript[] =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "BEGIN;"
    TESSARY_FILTER_TABLES
    "INSERT or IGNORE into config_table values ('version', 2);"
    "INSERT INTO white_list_table (sess_id, sync_id, filter_type, filter_desc) VALUES (%llu, 0, %d, %Q);"
    "COMMIT;";

// Closes the connection on every way out.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close(db); }
};

// 1 when the table exists, 0 when not, -1 when the test itself failed (a locked or damaged
// file), which must not pass for "nothing to clean".
int TableExists(sqlite3* db, const std::string& table) {
  Sql sql(sqlite3_mprintf("SELECT count(*) FROM sqlite_master WHERE type='table' AND name='%q';", table.c_str()));
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf failed\n");
    return -1;
  }
  sqlutil::Stmt q;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &q.stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "IsTableExist: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
    return -1;
  }
  rc = sqlite3_step(q.stmt);
  if (rc != SQLITE_ROW) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
    return -1;
  }
  return sqlite3_column_int64(q.stmt, 0) > 0 ? 1 : 0;
}

bool FileExists(const ustring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

bool IsTableExist(sqlite3* db, const std::string& table) { return TableExists(db, table) == 1; }

int InsertWhiteListDBDefaultValue(const ustring& path, uint64_t session_id) {
  Sql sql(sqlite3_mprintf(kWhiteListScript, static_cast<unsigned long long>(session_id), kFilterTypeExt, "*"));
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf failed\n");
    return -1;
  }
  Connection c;
  int rc = OpenSqliteAtWindowsPath(path, &c.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "InsertWhiteListDBDefaultValue: Failed to open database at '%s'. [%d] %s\n",
         path.c_str_utf8(), rc, c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc));
    return -1;
  }
  ExecError err;
  rc = sqlite3_exec(c.db, sql.c_str(), nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    // Closing the connection rolls back what the script began.
    TLOG(ERR, kLog, "InsertWhiteListDBDefaultValue fail %s\n", err.c_str());
    return -1;
  }
  TLOG(DEBUG, kLog, "InsertWhiteListDBDefaultValue SUCCESS '%s' %llu\n", path.c_str_utf8(),
       static_cast<unsigned long long>(session_id));
  return 0;
}

int CleanUpFilterDBBySession(const ustring& path, uint64_t session_id) {
  const std::string id = std::to_string(session_id);
  const std::string sql = "BEGIN TRANSACTION;DELETE FROM filter_table WHERE sess_id = " + id +
                          ";DELETE FROM filter_range_table WHERE sess_id = " + id + ";END TRANSACTION;";
  if (!FileExists(path)) {
    TLOG(INFO, kLog, "filter db is not exist\n");
    return 0;
  }
  // Without the create flag: a file removed since the test fails to open rather than coming
  // back empty.
  Connection c;
  int rc = OpenSqliteAtWindowsPath(path, &c.db, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "CleanUpFilterDBBySession: Failed to open database at '%s'. [%d] %s\n", path.c_str_utf8(),
         rc, c.db ? sqlite3_errmsg(c.db) : sqlite3_errstr(rc));
    return -1;
  }
  std::lock_guard<std::mutex> hold(g_util_mutex);
  const int filter = TableExists(c.db, "filter_table");
  const int range = filter == 1 ? TableExists(c.db, "filter_range_table") : filter;
  if (filter < 0 || range < 0) return -1;
  if (filter == 0 || range == 0) {
    TLOG(INFO, kLog, "Filter event table does not exist, bail out\n");
    return 0;
  }
  ExecError err;
  rc = sqlite3_exec(c.db, sql.c_str(), nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "CleanUpFilterDBBySession '%s' %llu fail: %s\n", path.c_str_utf8(),
         static_cast<unsigned long long>(session_id), err.c_str());
    return -1;
  }
  TLOG(DEBUG, kLog, "CleanUpFilterDBBySession Done '%s' %llu\n", path.c_str_utf8(),
       static_cast<unsigned long long>(session_id));
  return 0;
}
