/*
 * Takes the system database in the data folder from release 14 to 15. The table changes and the
 * new release number are made on sys.sqlite.bak, while the session folders and filter.sqlite are
 * changed in place. The rename of the copy over sys.sqlite comes last, so a failure before it
 * leaves release 14 on the file and the step is due again at the next start; the removals
 * therefore test first whether their target is still there.
 */
#include "client-updater-v14.h"

#include <sqlite3.h>

#include "blackwhitelist.h"
#include "client-updater-util.h"
#include "file-op-win.h"
#include "log.h"
#include "sqlite-open.h"

namespace {

const char kLog[] = "client_updater_core";

// Opens the existing file at `path`, runs `script` and closes it again.
bool ExecOnFile(const ustring& path, const char* script) {
  // sqlite3_exec stops at the first failing statement and leaves an open BEGIN as it is, hence the
  // rollback when autocommit is off. The one-statement script of updateReleaseVersion opens no
  // such transaction.
  sqlite3* db = nullptr;
  int rc = OpenSqliteAtWindowsPath(path, &db, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite open Failed (%s)\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return false;
  }
  char* err = nullptr;
  rc = sqlite3_exec(db, script, nullptr, nullptr, &err);
  bool ok = rc == SQLITE_OK;
  if (!ok) {
    TLOG(ERR, kLog, "sqlite exec Failed (%s)\n", err ? err : sqlite3_errmsg(db));
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  sqlite3_free(err);
  sqlite3_close(db);
  return ok;
}

}  // namespace

ClientUpdaterV14::ClientUpdaterV14(const ustring& root)
    : m_root(root),
      m_sys_db_path(root + "/db/sys.sqlite"),
      m_sys_db_copy_path(root + "/db/sys.sqlite.bak"),
      m_filter_db_path(root + "/db/filter.sqlite") {}

ClientUpdaterV14::~ClientUpdaterV14() {}

// Releases below 14 and the -1 of an unreadable release both give 2, which ends the sequence with
// an error: 13 gives 2, 14 gives 0 and 15 gives 1.
int ClientUpdaterV14::CheckStatus() {
  const int release = GetSystemDBVersion(m_sys_db_path);
  if (release == 14) return 0;
  if (release >= 15) return 1;
  return 2;
}

// The number 15 goes into the copy after the other parts have succeeded, so the rename publishes
// tables and release together.
bool ClientUpdaterV14::Update() {
  if (FSCopy(m_sys_db_path, m_sys_db_copy_path, false) != 0) {
    TLOG(ERR, kLog, "backup from %s to %s failed.\n", m_sys_db_path.c_str_utf8(), m_sys_db_copy_path.c_str_utf8());
    return false;
  }
  if (!updateSessionTable()) return false;
  if (!removeAllDaemonSessionEnv()) {
    TLOG(ERR, kLog, "removeAllDaemonSessionEnv failed.\n");
    return false;
  }
  if (!removeFilterDB()) return false;
  if (!updateReleaseVersion()) return false;
  if (FSRename(m_sys_db_copy_path, m_sys_db_path, false) != 0) {
    TLOG(ERR, kLog, "rename from %s to %s failed.\n", m_sys_db_copy_path.c_str_utf8(), m_sys_db_path.c_str_utf8());
    return false;
  }
  return true;
}

// The EXISTS test also keeps a null conn_id out of the new table; one null there would make the
// later NOT IN true for no row, and no connection would be deleted. Example: attribute 18 (16 + 2)
// is kept with is_read_only 1, attribute 2 is kept with 0, and attribute 16 is dropped.
bool ClientUpdaterV14::updateSessionTable() {
  // Only the sessions the daemon runs stay (attribute bit 2, with their connection); bit 16
  // was the read-only flag.
  static const char kScript[] =
      "BEGIN TRANSACTION;"
      "ALTER TABLE session_table RENAME TO session_table_old;"
      "CREATE TABLE IF NOT EXISTS session_table (id INTEGER primary key autoincrement, conn_id INTEGER DEFAULT 0, "
      "share_name TEXT COLLATE NOCASE DEFAULT '', ctime DATATIME DEFAULT (strftime('%s','now')), "
      "view_id INTEGER DEFAULT 0, status INTEGER DEFAULT 0, error INTEGER DEFAULT 0, "
      "share_version INTEGER DEFAULT 0, sync_folder TEXT DEFAULT '', perm_mode INTEGER DEFAULT 0, "
      "is_read_only INTEGER DEFAULT 0, is_daemon_enable INTEGER DEFAULT 0);"
      "INSERT INTO session_table (id, conn_id, share_name, ctime, view_id, status, error, share_version, "
      "sync_folder, perm_mode, is_read_only, is_daemon_enable) "
      "SELECT s.id, s.conn_id, s.share_name, s.ctime, s.view_id, s.status, s.error, s.share_version, "
      "s.sync_folder, s.perm_mode, CASE WHEN s.attribute & 16 THEN 1 ELSE 0 END, 1 "
      "FROM session_table_old s WHERE (s.attribute & 2) AND EXISTS "
      "(SELECT 1 FROM connection_table c WHERE c.id = s.conn_id);"
      "DELETE FROM connection_table WHERE id NOT IN (SELECT conn_id FROM session_table);"
      "UPDATE connection_table SET linked = 1, conn_mode = 0;"
      "CREATE TABLE IF NOT EXISTS server_view_table (view_id INTEGER DEFAULT 0, conn_id INTEGER DEFAULT 0, "
      "privilege INTEGER DEFAULT 0, name TEXT COLLATE NOCASE DEFAULT '', share_version INTEGER DEFAULT 0, "
      "share_priv_disabled INTEGER DEFAULT 0, is_encryption INTEGER DEFAULT 0, is_mount INTEGER DEFAULT 1, "
      "PRIMARY KEY (view_id, conn_id) ON CONFLICT REPLACE);"
      "INSERT OR REPLACE INTO system_table VALUES ('enable_filtered_brisel', 1);"
      "DROP TABLE session_table_old;"
      "END TRANSACTION;";
  return ExecOnFile(m_sys_db_copy_path, kScript);
}

bool ClientUpdaterV14::updateReleaseVersion() {
  return ExecOnFile(m_sys_db_copy_path, "insert or replace into system_table values ('release_version', '15');");
}

// Deletes db and sign of the session folders in place and adds the prefix to their blacklists. A
// failure leaves the loop with break instead of return, so that FSCloseDir still runs; what was
// removed until then stays removed.
bool ClientUpdaterV14::removeAllDaemonSessionEnv() {
  const ustring sessions = m_root + "/session";
  if (!IsFileExist(sessions, true)) return true;
  DIR_HANDLE dh;
  DIR_ENTRY entry;
  FSOpenDir(sessions, 0, dh);
  bool ok = true;
  // The walk ends at the first result that is not an entry: the end and an error alike.
  while (FSReadDir(dh, entry) > 0) {
    if (entry.name == "." || entry.name == "..") continue;
    const ustring session = sessions + "/" + entry.name;
    const ustring db = session + "/db";
    if (IsFileExist(db, true) && FSRemove(db, false) != 0) {
      TLOG(ERR, kLog, "Cannot remove session db, path = %s\n", db.c_str_utf8());
      ok = false;
      break;
    }
    const ustring sign = session + "/sign";
    if (IsFileExist(sign, true) && FSRemove(sign, false) != 0) {
      TLOG(ERR, kLog, "Cannot remove sign folder, path = %s\n", sign.c_str_utf8());
      ok = false;
      break;
    }
    if (updateSessionBlackFilter(session + "/conf") < 0) {
      ok = false;
      break;
    }
  }
  FSCloseDir(dh);
  return ok;
}

bool ClientUpdaterV14::removeFilterDB() {
  if (IsFileExist(m_filter_db_path, true) && FSRemove(m_filter_db_path, false) != 0) return false;
  return true;
}

// A conf folder without blacklist.filter counts as success. The prefix is added to the loaded list
// in memory, and the file changes at Write, after the filter has been handed back.
int updateSessionBlackFilter(const ustring& conf_folder) {
  const ustring path = conf_folder + "/blacklist.filter";
  if (!IsFileExist(path, true)) return 0;
  BlackList2 list;
  if (list.Load(path) < 0) {
    TLOG(ERR, kLog, "Fail to load session black filter (%s).\n", path.c_str_utf8());
    return -1;
  }
  // The daemon's working folder and every other name beginning with "." stay out of sync.
  ustring dot(".");
  // The list is this call's own: the rule set is changed while it is held.
  Filter* filter = const_cast<Filter*>(list.GetFilter());
  BlackList2::InsertFilter(&filter->Common, BlackList2::FILTER_KEY_PREFIX, dot);
  list.ReturnFilter();
  if (list.Write(path) < 0) {
    TLOG(ERR, kLog, "Fail to write session black filter (%s).\n", path.c_str_utf8());
    return -1;
  }
  return 0;
}
