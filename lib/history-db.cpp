/*
 * Keeps the list of recently changed files in an SQLite file through a single shared handle.
 * initialize opens the file, runs the schema script and only then publishes the handle; before
 * that, and after destroy, the operations on the data log and return -1. updateFileEntry replaces
 * a path's row, counts the change and trims old rows in one transaction, and dumpFileEntry reads
 * the rows back. The change counter lives in config_table, apart from the rows, so clearing the
 * list leaves it as it is.
 */
#include "history-db.h"

#include "log.h"
#include "sqlite-open.h"
#include "sqlite-util.h"

namespace {

using sqlutil::ExecError;
using sqlutil::Sql;
using sqlutil::Stmt;

const char kLog[] = "history_db_debug";
// Five minutes. SQLite retries a locked file for that long before a statement fails, and since the
// caller holds the mutex meanwhile, one blocked write keeps the other threads' history calls
// waiting as well.
const int kBusyTimeoutMs = 300000;

// Every statement is conditional, so an existing file keeps its rows and its counters.
const char kSchema[] =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS config_table ("
    "key VARCHAR PRIMARY KEY ON CONFLICT REPLACE, "
    "value VARCHAR DEFAULT '');"
    "INSERT OR IGNORE INTO config_table (key, value) VALUES ('release_version', '14');"
    "INSERT OR IGNORE INTO config_table (key, value) VALUES ('rotate_cnt', '50');"
    "INSERT OR IGNORE INTO config_table (key, value) VALUES ('update_cnt', '0');"
    "CREATE TABLE IF NOT EXISTS history_table ("
    "id INTEGER primary key autoincrement, "
    "conn_id INTEGER DEFAULT 0, "
    "session_id INTEGER DEFAULT 0, "
    "action INTEGER DEFAULT 0, "
    "name TEXT NOT NULL COLLATE NOCASE, "
    "path TEXT NOT NULL COLLATE NOCASE);"
    "CREATE INDEX IF NOT EXISTS history_table_path_idx ON history_table (path);"
    "COMMIT;";

int NotOpen() {
  TLOG(INFO, kLog, "HistoryDB has not been initialized\n");
  return -1;
}

}  // namespace

sqlite3* HistoryDB::m_db = nullptr;
std::string HistoryDB::m_location;
std::mutex HistoryDB::m_mutex;

HistoryDB::HistoryDB() { TLOG(DEBUG, kLog, "HistoryDB constructed\n"); }

HistoryDB::~HistoryDB() { TLOG(DEBUG, kLog, "HistoryDB deconstructed\n"); }

// The handle is set and cleared under the mutex, so that an operation of another thread never
// meets it half-made or half-closed.
int HistoryDB::initialize(const ustring& path) {
  std::lock_guard<std::mutex> hold(m_mutex);
  // A second call keeps the open file even when its path differs; destroy has to come first to
  // switch files.
  if (m_db) {
    TLOG(INFO, kLog, "HistoryDB has been initialized (no-op)\n");
    return 0;
  }
  int result = -1;
  // A local handle until the schema has run, so m_db never refers to a file whose tables may be
  // missing.
  sqlite3* db = nullptr;
  int rc = OpenSqliteAtWindowsPath(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "HistoryDB: Failed to open database at '%s'. [%d] %s\n", path.c_str_utf8(), rc,
         db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // SQLite usually returns a handle even when opening fails, to carry the error text, and that
    // handle still has to be closed.
    if (db) sqlite3_close(db);
  } else {
    // Set before the script runs, because its BEGIN IMMEDIATE asks for the write lock at once and
    // would fail straight away while another process holds it.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    ExecError err;
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err.text);
    if (rc != SQLITE_OK) {
      TLOG(ERR, kLog, "HistoryDB: Failed to initialize database at '%s'. [%d] %s\n", path.c_str_utf8(), rc,
           sqlite3_errmsg(db));
      TLOG(ERR, kLog, "initialize fail %s\n", err.c_str());
      // Closing drops the transaction the script opened: nothing of it stays in the file.
      sqlite3_close(db);
    } else {
      m_db = db;
      m_location = path.c_str_utf8();
      TLOG(INFO, kLog, "HistoryDB has been initialized with location '%s'\n", m_location.c_str());
      sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
      result = 0;
    }
  }
  TLOG(INFO, kLog, "Initialize history db done");
  return result;
}

void HistoryDB::destroy() {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_db) {
    TLOG(INFO, kLog, "HistoryDB has been deinitialzed (no-op)\n");
    return;
  }
  sqlite3_close(m_db);
  m_db = nullptr;
  m_location.clear();
  TLOG(INFO, kLog, "HistoryDB has been deinitialzed\n");
}

// The insert takes the highest id, so a file that changes again moves to the top of the list. The
// trim skips the newest rotate_cnt ids and deletes the rest: with rotate_cnt 50 and 51 rows after
// the insert, OFFSET 50 leaves the oldest one to go, and LIMIT -1 sets no upper bound. Recording a
// path already listed removes one row and adds one, so a full list stays at 50. update_cnt is
// stored as text, which SQLite turns into a number for the addition: '7' becomes '8'.
int HistoryDB::updateFileEntry(const HistoryFileEntry& entry) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_db) return NotOpen();
  // Both texts go through %q, which doubles single quotes: it's.txt is written as it''s.txt, so a
  // quote in a file name does not end the SQL literal.
  const std::string name = entry.name.c_str_utf8();
  const std::string path = entry.path.c_str_utf8();
  // The path column's collation makes the delete find the path in any letter case.
  Sql sql(sqlite3_mprintf(
      "BEGIN TRANSACTION;"
      "DELETE FROM history_table WHERE path = '%q';"
      "INSERT INTO history_table (conn_id, session_id, action, name, path) "
      "VALUES (%llu, %llu, %d, '%q', '%q');"
      "UPDATE config_table SET value = value + 1 WHERE key = 'update_cnt';"
      "DELETE FROM history_table WHERE id IN (SELECT id FROM history_table ORDER BY id DESC "
      "LIMIT -1 OFFSET (SELECT CAST(value AS INTEGER) FROM config_table WHERE key = 'rotate_cnt'));"
      "END TRANSACTION;",
      path.c_str(), static_cast<unsigned long long>(entry.conn_id),
      static_cast<unsigned long long>(entry.session_id), entry.action, name.c_str(), path.c_str()));
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf failed\n");
    return -1;
  }
  ExecError err;
  int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "updateFileEntry fail ret = %d %s\n", rc, err.c_str());
    // The list stops at the failing statement with its transaction still open; left so, every
    // later write of the shared handle would join it and be lost at close.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return -1;
  }
  return 0;
}

// The single DELETE commits by itself. AUTOINCREMENT keeps its sequence, so ids go on rising
// afterwards and the order by id still means newest first.
int HistoryDB::clearHistoryDB() {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_db) return NotOpen();
  TLOG(DEBUG, kLog, "clear HistoryDB\n");
  ExecError err;
  int rc = sqlite3_exec(m_db, "DELETE FROM history_table;", nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "clearHistoryDB fail ret = %d %s\n", rc, err.c_str());
    return -1;
  }
  return 0;
}

int HistoryDB::clearHistoryDB(uint64_t session_id) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_db) return NotOpen();
  TLOG(DEBUG, kLog, "clear session '%llu' HistoryDB\n", static_cast<unsigned long long>(session_id));
  Sql sql(sqlite3_mprintf("DELETE FROM history_table WHERE session_id=%llu;",
                          static_cast<unsigned long long>(session_id)));
  if (!sql) {
    TLOG(ERR, kLog, "insert sqlite3_mprintf failed.\n");
    return -1;
  }
  ExecError err;
  int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "clearHistoryDB fail ret = %d %s\n", rc, err.c_str());
    return -1;
  }
  return 0;
}

// Rows are appended as they are stepped, so a failure part-way returns -1 with the earlier rows
// already in `list`. SQLite takes a negative limit as no limit.
int HistoryDB::dumpFileEntry(std::list<HistoryFileEntry>& list, int limit, bool only_renamed) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_db) return NotOpen();
  Sql sql(sqlite3_mprintf("SELECT conn_id,session_id,action,name,path FROM history_table%s ORDER BY id DESC "
                          "LIMIT %d",
                          only_renamed ? " WHERE name != path" : "", limit));
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf failed\n");
    return -1;
  }
  Stmt q;
  int rc = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &q.stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "dumpFileEntry: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(m_db), rc);
    return -1;
  }
  int rows = 0;
  // The loop also ends on an error, so the code it stops with is checked below: SQLITE_DONE alone
  // means that the result was read to its end.
  while ((rc = sqlite3_step(q.stmt)) == SQLITE_ROW) {
    HistoryFileEntry e;
    e.conn_id = static_cast<uint64_t>(sqlite3_column_int64(q.stmt, 0));
    e.session_id = static_cast<uint64_t>(sqlite3_column_int64(q.stmt, 1));
    e.action = sqlite3_column_int(q.stmt, 2);
    const std::string name = sqlutil::ColumnText(q.stmt, 3);
    const std::string path = sqlutil::ColumnText(q.stmt, 4);
    e.name = name;
    e.path = path;
    TLOG(DEBUG, kLog, "connection_id=%llu, session_id=%llu, action=%d, name='%s', path='%s'\n",
         static_cast<unsigned long long>(e.conn_id), static_cast<unsigned long long>(e.session_id), e.action,
         name.c_str(), path.c_str());
    list.push_back(e);
    ++rows;
  }
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
  }
  if (rows == 0) TLOG(INFO, kLog, "No recently changed filed\n");
  return 0;
}

// `count` is written on success alone. A missing update_cnt row ends the step with SQLITE_DONE and
// is reported as a failure, not as zero.
int HistoryDB::getUpdateCount(uint64_t& count) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_db) return NotOpen();
  Stmt q;
  int rc = sqlite3_prepare_v2(m_db, "SELECT value FROM config_table WHERE key = 'update_cnt';", -1, &q.stmt,
                              nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "getUpdateCount: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(m_db), rc);
    return -1;
  }
  rc = sqlite3_step(q.stmt);
  if (rc != SQLITE_ROW) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
  }
  count = static_cast<uint64_t>(sqlite3_column_int64(q.stmt, 0));
  return 0;
}

int HistoryDB::resetUpdateCount() {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_db) return NotOpen();
  ExecError err;
  int rc = sqlite3_exec(m_db, "UPDATE config_table SET value = 0 WHERE key = 'update_cnt';", nullptr, nullptr,
                        &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "resetUpdateCount: sqlite3_exec: %s (%d)\n", err.c_str(), rc);
    return -1;
  }
  return 0;
}
