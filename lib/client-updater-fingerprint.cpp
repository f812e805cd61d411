/*
 * Adds the column ssl_cert_fingerprint to connection_table of a system database at release 15 or
 * later. CheckStatus combines the release number with a look at the table's columns, since the
 * release stays the same and cannot tell the two forms apart. Update alters a copy beside the file
 * and renames it over the original, so a failed change leaves the file as it was.
 */
#include "client-updater-fingerprint.h"

#include <sqlite3.h>

#include "client-updater-util.h"
#include "file-op-win.h"
#include "log.h"
#include "sqlite-open.h"

namespace {

const char kLog[] = "client_updater_core";

// 1 when connection_table has the column, 0 when it lacks it, 2 without the table, -1 when
// the file cannot be read.
int HasFingerprintColumn(const ustring& path) {
  sqlite3* db = nullptr;
  int rc = OpenSqliteAtWindowsPath(path, &db, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite open Failed (%s)\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA table_info(connection_table);", -1, &stmt, nullptr);
  int result = -1;
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite prepare Failed (%s)\n", sqlite3_errmsg(db));
  } else {
    bool any = false, found = false;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      any = true;
      const unsigned char* name = sqlite3_column_text(stmt, 1);
      if (name && sqlite3_stricmp(reinterpret_cast<const char*>(name), "ssl_cert_fingerprint") == 0) found = true;
    }
    if (rc != SQLITE_DONE)
      TLOG(ERR, kLog, "sqlite step Failed (%s)\n", sqlite3_errmsg(db));
    else
      result = !any ? 2 : found ? 1 : 0;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

}  // namespace

ClientUpdaterCertFingerprint::ClientUpdaterCertFingerprint(const ustring& root)
    : m_sys_db_path(root + "/db/sys.sqlite"), m_sys_db_copy_path(root + "/db/sys.sqlite.fingerprint_bak") {}

ClientUpdaterCertFingerprint::~ClientUpdaterCertFingerprint() {}

int ClientUpdaterCertFingerprint::CheckStatus() {
  const int release = GetSystemDBVersion(m_sys_db_path);
  if (release < 15) return 2;
  // Of these results 0 makes the sequence call Update and 2 stops it; the -1 of an unreadable file
  // becomes 2 through the default branch.
  switch (HasFingerprintColumn(m_sys_db_path)) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      // No connection table: the system database makes it whole, the column included.
      TLOG(INFO, kLog, "connection_table does not exist in %s, no column to add\n", m_sys_db_path.c_str_utf8());
      return 1;
    default:
      return 2;
  }
}

bool ClientUpdaterCertFingerprint::Update() {
  TLOG(INFO, kLog, "adding column ssl_cert_fingerprint to connection_table of %s\n", m_sys_db_path.c_str_utf8());
  if (FSCopy(m_sys_db_path, m_sys_db_copy_path, false) != 0) {
    TLOG(ERR, kLog, "backup from %s to %s failed.\n", m_sys_db_path.c_str_utf8(), m_sys_db_copy_path.c_str_utf8());
    FSRemove(m_sys_db_copy_path, false);
    return false;
  }
  bool ok = false;
  sqlite3* db = nullptr;
  int rc = OpenSqliteAtWindowsPath(m_sys_db_copy_path, &db, SQLITE_OPEN_READWRITE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite open Failed (%s)\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  } else {
    char* err = nullptr;
    rc = sqlite3_exec(db, "ALTER TABLE connection_table ADD COLUMN ssl_cert_fingerprint TEXT DEFAULT '';", nullptr,
                      nullptr, &err);
    if (rc == SQLITE_OK)
      ok = true;
    else
      TLOG(ERR, kLog, "sqlite exec Failed (%s)\n", err ? err : sqlite3_errmsg(db));
    sqlite3_free(err);
  }
  // Closed before the rename, because Windows refuses to rename a file that SQLite still holds
  // open. With a null handle the call does nothing.
  sqlite3_close(db);
  if (ok && FSRename(m_sys_db_copy_path, m_sys_db_path, false) != 0) {
    TLOG(ERR, kLog, "rename from %s to %s failed.\n", m_sys_db_copy_path.c_str_utf8(), m_sys_db_path.c_str_utf8());
    ok = false;
  }
  // The copy never stays: the file itself changes only by the rename.
  FSRemove(m_sys_db_copy_path, false);
  return ok;
}
