#include "connection-updater.h"

#include "daemon-db-schema.h"
#include "file-op-win.h"
#include "log.h"
#include "sqlite-open.h"
#include "sqlite-util.h"
#include "win32.h"

namespace {

const char kLog[] = "connection_updater";

// The daemon's event_table with its indexes and delete trigger, word for word: the daemon
// makes missing tables with this same text when it opens the file, and reads the rows by
// these columns. remove_signature exists only on the daemon's connections; this connection
// deletes no rows, so the trigger never runs here.
const char kEventTableScript[] =
    "BEGIN TRANSACTION;"
    TESSARY_EVENT_TABLE_CREATE
    TESSARY_EVENT_TABLE_INDEXES
    TESSARY_EVENT_TABLE_DELETE_TRIGGER
    "END TRANSACTION";

}  // namespace

ConnectionUpdater::ConnectionUpdater() = default;

ConnectionUpdater::~ConnectionUpdater() {
  m_path.clear();
  if (m_db) sqlite3_close(m_db);
  m_db = nullptr;
}

int ConnectionUpdater::open(const ustring& path) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_db) {
    TLOG(INFO, kLog, "database is already opened\n");
    return 0;
  }
  // The event database is the daemon's to create; without the create flag a file removed
  // after this test fails to open rather than coming back empty.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    TLOG(ERR, kLog, "sess db path '%s' does not exist\n", path.c_str_utf8());
    return -1;
  }
  sqlite3* db = nullptr;
  int rc = OpenSqliteAtWindowsPath(path, &db, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "ConnectionUpdater: Failed to open database at '%s'. [%d] %s\n", path.c_str_utf8(), rc,
         db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    if (db) sqlite3_close(db);
    return -1;
  }
  m_db = db;
  m_path = path;
  return 0;
}

int ConnectionUpdater::Exec(const char* sql) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_db) {
    TLOG(ERR, kLog, "database is not opened\n");
    return -1;
  }
  sqlutil::ExecError err;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec: [%d] %s\n", rc, err.text ? err.text : sqlite3_errstr(rc));
    // A script stopped part-way keeps its transaction open; the next step would run inside it.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return -1;
  }
  return 0;
}

// The signature files of the dropped rows go first. Row ids start again at 1 in the new table,
// and a row written without a signature of its own (a file found equal on both sides) would
// take a dropped row's file for its own, so that the next upload of it is a delta against
// another file. Removed before the drop: if the drop then fails, the old rows only miss their
// signatures, and their files are sent whole.
int ConnectionUpdater::dropEventTable() {
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (!m_db) {
      TLOG(ERR, kLog, "database is not opened\n");
      return -1;
    }
    const ustring::size_type slash = m_path.find_last_of("/\\");
    const ustring sign = (slash == ustring::npos ? ustring() : m_path.substr(0, slash + 1)) + "sign";
    if (GetFileAttributesW(sign.c_str()) != INVALID_FILE_ATTRIBUTES && RemoveDirectoryRecursive(sign) != 0) {
      TLOG(ERR, kLog, "Failed to remove the signature folder '%s'\n", sign.c_str_utf8());
      return -1;
    }
  }
  return Exec("DROP TABLE IF EXISTS event_table;");
}

int ConnectionUpdater::createEventTable() { return Exec(kEventTableScript); }

int ConnectionUpdater::updateSyncId(uint64_t sync_id) {
  char sql[1024];
  sqlite3_snprintf(sizeof sql, sql, "UPDATE config_table SET value = '%llu' WHERE key = 'sync_id';",
                   static_cast<unsigned long long>(sync_id));
  return Exec(sql);
}
