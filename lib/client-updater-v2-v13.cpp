/*
 * Carries per-user data of the older layouts forward until it sits in the data folder at release
 * 14. Run looks at what is on disk, converts the roaming folder if that holds the data to use,
 * reads release_version and enters a switch whose cases fall through to the last step. The steps
 * hand data on through files: the system database one step leaves is the input of the next.
 * Changes to the system tables are made on a copy that then replaces the file, and the release is
 * written with or after the change it describes, so a failed step can run again.
 */
#include "client-updater-v2-v13.h"

#include <sqlite3.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "client-updater-util.h"
#include "file-op-win.h"
#include "log.h"
#include "sqlite-open.h"
#include "updater-v2.h"
#include "updater-v3.h"
#include "win32.h"

namespace {

const char kLog[] = "ui_mgr_debug";

// SHGFP_TYPE_CURRENT asks for the place the folder has now, so a folder that the user or a policy
// has moved is found there and not at its default place.
ustring KnownFolder(int csidl) {
  WCHAR buf[1024] = {0};
  SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf);
  return ustring(buf);
}

// An existing file only, for reading and writing.
int OpenExisting(const ustring& path, sqlite3** db) {
  // Without SQLITE_OPEN_CREATE SQLite refuses a missing file, so a wrong or vanished path ends in
  // an error and not in a new, empty database that later steps would find.
  return OpenSqliteAtWindowsPath(path, db, SQLITE_OPEN_READWRITE);
}

const char* OpenError(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

// A script that failed half-way leaves no transaction open on the handle.
void RollbackIfOpen(sqlite3* db) {
  // Autocommit is off while a transaction is open, so this does nothing after a failed script that
  // had no BEGIN or whose failure has already rolled back.
  if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

// Frees an sqlite3_mprintf text when it goes.
struct Sql {
  // The text is null when sqlite3_mprintf runs out of memory; the functions using this type test
  // for that before they run it, and sqlite3_free accepts null.
  explicit Sql(char* t) : text(t) {}
  ~Sql() { sqlite3_free(text); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  char* text;
};

// kSystem selects the release_version row of system_table; kEvent and kFilter share the version
// row of config_table and differ only in their log lines.
enum class VersionRow { kSystem, kEvent, kFilter };

// The shape the three release writers share: one insert-or-replace of the release row.
int WriteVersionRow(const ustring& path, VersionRow which, int value) {
  // One statement in autocommit mode, so the row is either replaced or left as it was. The handle
  // is closed on the failed open too, because SQLite may return one that holds resources even
  // then.
  sqlite3* db = nullptr;
  int rc = OpenExisting(path, &db);
  if (rc != SQLITE_OK) {
    if (which == VersionRow::kFilter)
      TLOG(ERR, kLog, "ClientUpdater: Open database: %s (%d)\n", OpenError(db, rc), rc);
    else
      TLOG(ERR, kLog, "Tessary: Open database: %s (%d)\n", OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
  int result = 0;
  // OR REPLACE is needed: system_table, as UpdaterV8_UpdateSysDB declares it, has ON CONFLICT
  // IGNORE on its key, under which a plain insert for an existing key would be dropped without an
  // error. The conflict word in the statement takes precedence over the one in the table.
  Sql sql(which == VersionRow::kSystem
              ? sqlite3_mprintf("insert or replace into system_table values ('release_version', %d)", value)
              : sqlite3_mprintf("insert or replace into config_table values ('version', %d)", value));
  if (!sql.text) {
    TLOG(ERR, kLog, "insert/replace sqlite3_mprintf failed.\n");
    result = -1;
  } else {
    char* err = nullptr;
    rc = sqlite3_exec(db, sql.text, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      const char* why = err ? err : sqlite3_errmsg(db);
      if (which == VersionRow::kSystem)
        TLOG(ERR, kLog, "update system db version failed: %s (%d)", why, rc);
      else if (which == VersionRow::kEvent)
        TLOG(ERR, kLog, "update file event db version failed: %s (%d)", why, rc);
      else
        TLOG(ERR, kLog, "update filter db version failed: %s (%d)", why, rc);
      result = -1;
    }
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return result;
}

}  // namespace

// --- the record and the chain ------------------------------------------------------------------

ClientUpdaterV2V13::ClientUpdaterV2V13() {
  // The legacy layout lies in the roaming folder, the later ones in the local folder. new_root
  // equals current_root, so the last step carries data from db and session to data\db and
  // data\session within one root; both working folders lie there as well.
  legacy_root = KnownFolder(CSIDL_APPDATA) + "\\Tessary";
  current_root = KnownFolder(CSIDL_LOCAL_APPDATA) + "\\Tessary";
  current_root_copy = current_root;
  v2v3_working_path = current_root + "\\UpdaterV2V3WorkingDirectory";
  v4_working_path = current_root + "\\UpdaterV4WorkingDirectory";
  new_root = current_root;
}

int ClientUpdaterV2V13::Run() {
  TLOG(INFO, kLog, "====== ClientUpdater v2-v13 Starting ======\n");
  const ustring sys_db = current_root + "\\db\\sys.sqlite";
  const ustring filter_db = current_root + "\\db\\filter.sqlite";
  const ustring set_aside = current_root + "\\db\\sys.sqlite." + std::to_string(GetCurrentProcessId());
  const ustring sessions = current_root + "\\session";
  const ustring legacy_conf = legacy_root + "\\conf";

  TLOG(DEBUG, kLog, "2218VQPath = [%s]\n", legacy_root.c_str_utf8());
  TLOG(DEBUG, kLog, "CurrentVQPath = [%s]\n", current_root.c_str_utf8());
  TLOG(INFO, kLog, "NewVQRootPath = [%s]\n", new_root.c_str_utf8());
  TLOG(DEBUG, kLog, "UpdaterV2V3WorkingPath = [%s]\n", v2v3_working_path.c_str_utf8());
  TLOG(DEBUG, kLog, "UpdaterV4WorkingPath = [%s]\n", v4_working_path.c_str_utf8());
  TLOG(DEBUG, kLog, "SysDBPath = [%s]\n", sys_db.c_str_utf8());
  TLOG(DEBUG, kLog, "SessionFolderPath = [%s]\n", sessions.c_str_utf8());

  const bool has_db = IsFileExist(sys_db, false);
  bool has_sessions = IsFileExist(sessions, false);

  // Checked before the legacy folder is deleted below: a damaged system database then ends the run
  // while the roaming data is still there.
  if (has_db && DBIntegrityCheck(sys_db) != 0) {
    TLOG(ERR, kLog, "Failed to DBIntegrityCheck at [%s]\n", sys_db.c_str_utf8());
    return -1;
  }

  // From here on has_legacy means that the data is to be migrated: it is cleared when the local
  // layout has both its system database and its session folder.
  bool has_legacy = IsFileExist(legacy_root, false);
  if (has_sessions && has_db) {
    // The old layout is newer than the legacy one: the legacy data is not migrated.
    if (has_legacy) {
      TLOG(INFO, kLog, "Remove AppData\\Roaming\\Tessary folder.\n");
      if (FSRemove(legacy_root, false) != 0) TLOG(ERR, kLog, "Failed to remove [%s]\n", legacy_root.c_str_utf8());
    }
    has_legacy = false;
  }

  // The conversion needs both legacy databases and one of the two conf files; a legacy folder that
  // lacks them is treated like none. After a success the system database and session\1 exist in
  // the local layout, and the release check below applies to them.
  if (has_legacy && IsFileExist(legacy_root + "\\db\\event-db.sqlite", false) &&
      IsFileExist(legacy_root + "\\db\\file-status.sqlite", false) &&
      (IsFileExist(legacy_conf + "\\client.conf", false) || IsFileExist(legacy_conf + "\\client.conf.old", false))) {
    if (UpdaterV2AndV3(*this) < 0) {
      TLOG(ERR, kLog, "====== Failed to Exec Client Updater V2 and V3. ======\n");
      return -1;
    }
  } else if (!has_sessions) {
    if (has_db) {
      // A system database without sessions holds nothing to carry over: set it aside, and the
      // removal of the old entries takes it with the db folder.
      TLOG(INFO, kLog, "Rename System DB from '%s' to '%s'\n", sys_db.c_str_utf8(), set_aside.c_str_utf8());
      // A rename that fails ends the run with -1, so the caller does not go on to delete the db
      // folder that still holds the file.
      if (FSRename(sys_db, set_aside, false) != 0) {
        TLOG(ERR, kLog, "rename from '%s' to '%s' failed\n", sys_db.c_str_utf8(), set_aside.c_str_utf8());
        return -1;
      }
      return 0;
    }
    TLOG(INFO, kLog, "ClientUpdater: System DB and Session folder does not exist, terminating upgrade progress.\n");
    return 0;
  }

  // Reads the file as it is now, which may be the one the legacy conversion has just written. A
  // missing file, a missing row and a value that is not a whole number come back as -1.
  const int release = GetSystemDBVersion(sys_db);
  if (release < 0) {
    TLOG(ERR, kLog, "Failed to get release_version from system DB.\n");
    return -1;
  }
  // A release past the one the chain ends at is data of a later program: nothing here
  // knows it, so none of it may be converted or removed.
  if (release > 14) {
    TLOG(ERR, kLog, "release_version %d of the system DB is newer than the chain's last.\n", release);
    return -1;
  }
  // Asked again, because the legacy conversion makes session\1 after the first look.
  has_sessions = IsFileExist(sessions, false);

  // Entered at the step of the release read, then every later step in turn. The first five
  // steps need the session folder; without it they count as failed.
  switch (release <= 4 ? 4 : release) {
    // Releases 0 to 4 enter here, while a file at release 9 enters at case 9 and runs V9, V10,
    // V11, V12 and V13. The missing breaks are intended: a step leaves the file in the form the
    // next one expects.
    case 4:
      if (!has_sessions || UpdaterV4(*this, sessions) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV4. ======\n");
        return -1;
      }
      // fall through
    case 5:
      TLOG(INFO, kLog, "Need to run updaterv5\n");
      if (!has_sessions || UpdaterV5(*this, sessions) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV5. ======\n");
        return -1;
      }
      // fall through
    case 6:
      TLOG(INFO, kLog, "Need to run updaterv6\n");
      if (!has_sessions || UpdaterV6(*this, sessions) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV6. ======\n");
        return -1;
      }
      // fall through
    case 7:
      TLOG(INFO, kLog, "Need to run updaterv7\n");
      if (!has_sessions || UpdaterV7(*this) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV7. ======\n");
        return -1;
      }
      // fall through
    case 8:
      TLOG(INFO, kLog, "Need to run updaterv8\n");
      if (!has_sessions || UpdaterV8(*this, sessions) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV8. ======\n");
        return -1;
      }
      // fall through
    case 9:
      // From here on the session folder may be missing: V9, V10 and V12 work on the system
      // database alone, and V11 and V13 return early in the parts that need sessions.
      TLOG(INFO, kLog, "Need to run updaterv9\n");
      if (UpdaterV9(*this) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV9. ======\n");
        return -1;
      }
      // fall through
    case 10:
      TLOG(INFO, kLog, "Need to run updaterv10\n");
      if (UpdaterV10(*this) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV10. =====\n");
        return -1;
      }
      // fall through
    case 11:
      TLOG(INFO, kLog, "Need to run updaterv11\n");
      if (UpdaterV11(*this, filter_db, sessions) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV11. =====\n");
        return -1;
      }
      // fall through
    case 12:
      TLOG(INFO, kLog, "Need to run updaterv12\n");
      if (UpdaterV12(*this) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV12. =====\n");
        return -1;
      }
      // fall through
    case 13:
      // V13 leaves the old files at their release and stamps the copy in the data folder, so a
      // failure here leads back to this case at the next start.
      TLOG(INFO, kLog, "Need to run updaterv13\n");
      if (UpdaterV13(*this) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV13. =====\n");
        return -1;
      }
      break;
    default:
      break;  // 14: the old layout is at its last release already
  }
  TLOG(INFO, kLog, "====== Finished Client Update Progress ======\n");
  return 0;
}

// --- the database functions the steps share -----------------------------------------------------

int DBIntegrityCheck(const ustring& path) {
  FILE_INFO info;
  if (FSStat(path, info, false) != 0) {
    TLOG(ERR, kLog, "Failed to FSStat [%s] \n", path.c_str_utf8());
    return -1;
  }
  // SQLite takes a file of zero bytes for a valid empty database and would report it as ok, so the
  // size has to be tested separately.
  if (info.size == 0) {
    TLOG(ERR, kLog, "DB size = 0.\n");
    return -1;
  }
  sqlite3* db = nullptr;
  int rc = OpenExisting(path, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to open system database : %s (%d)\n", OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
  // Starts as failure, so a prepare error, a step error and a report without a row end in -1
  // without a branch of their own.
  int result = -1;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
  } else {
    // Only the first row of the report is read.
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      if (text && std::string(reinterpret_cast<const char*>(text)) == "ok")
        result = 0;
      else
        TLOG(ERR, kLog, "Found prombles on integrity_check in db [%s].\n", path.c_str_utf8());
    } else if (rc != SQLITE_DONE) {
      TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

int UpdateSysDBReleaseVer(const ustring& path, int release) {
  return WriteVersionRow(path, VersionRow::kSystem, release);
}

int UpdateEventDBReleaseVer(const ustring& path, int version) {
  return WriteVersionRow(path, VersionRow::kEvent, version);
}

int UpdateFilterDBReleaseVer(const ustring& path, int version) {
  return WriteVersionRow(path, VersionRow::kFilter, version);
}

// Signature paths are emptied because UpdaterV4Body empties the session's sign folder. The update,
// the new trigger and version 3 share one transaction, so a failure leaves none of them. The
// trigger calls remove_signature with the deleted id, so from here on a DELETE on eventinfo needs
// a handle on which that function is registered.
int ResetEventDBSignPath(const ustring& path) {
  sqlite3* db = nullptr;
  int rc = OpenExisting(path, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: Open database: %s (%d)\n", OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
  // remove_signature is registered by the daemon on its own handles; SQLite accepts the
  // trigger without it here.
  static const char kScript[] =
      "BEGIN TRANSACTION;"
      "UPDATE eventinfo SET signPath = '';"
      "DROP TRIGGER IF EXISTS eventinfo_delete_trigger;"
      "CREATE TRIGGER IF NOT EXISTS eventinfo_delete_trigger AFTER DELETE ON eventinfo BEGIN        "
      "UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.id); END;"
      "INSERT OR REPLACE INTO config_table VALUES ('version', 3);"
      "COMMIT;";
  char* err = nullptr;
  rc = sqlite3_exec(db, kScript, nullptr, nullptr, &err);
  int result = 0;
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "reset event db signPath column failed: %s (%d)\n", err ? err : sqlite3_errmsg(db), rc);
    RollbackIfOpen(db);
    result = -1;
  }
  sqlite3_free(err);
  sqlite3_close(db);
  return result;
}

// A pair is target key and source key: for the first one, user_use_proxy receives the value stored
// under use_proxy. The statements run without a common transaction; UpdaterV4Body calls this on
// its working copy, so a half-finished run is thrown away, and a repeated run writes the same
// values again.
int AddProxySettingToSysDB(const ustring& path) {
  sqlite3* db = nullptr;
  int rc = OpenExisting(path, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: Open database: %s (%d)\n", OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
  static const char* const kPairs[][2] = {
      {"user_use_proxy", "use_proxy"},       {"user_use_sys_proxy", "use_sys_proxy"},
      {"user_proxy_ip", "proxy_ip"},         {"user_proxy_port", "proxy_port"},
      {"user_proxy_domain", "proxy_domain"}, {"user_proxy_host", "proxy_host"},
      {"user_proxy_user", "proxy_user"},     {"user_proxy_pass", "proxy_pass"},
  };
  // A key an older file never had gives the empty text: the value column is NOT NULL, and a
  // missing key would otherwise fail this step at every start.
  std::string script;
  for (const auto& pair : kPairs) {
    Sql one(sqlite3_mprintf("insert or replace into system_table values ('%q', "
                            "COALESCE((SELECT value FROM system_table WHERE key = '%q'), ''));",
                            pair[0], pair[1]));
    if (!one.text) {
      TLOG(ERR, kLog, "insert/replace sqlite3_mprintf failed.\n");
      sqlite3_close(db);
      return -1;
    }
    script += one.text;
  }
  char* err = nullptr;
  rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
  int result = 0;
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "update system db proxy settings failed: %s (%d)\n", err ? err : sqlite3_errmsg(db), rc);
    result = -1;
  }
  sqlite3_free(err);
  sqlite3_close(db);
  return result;
}

// Works in three phases: read the rows, build one script in memory, run it in one transaction. The
// reading statement is finalized before the update starts, so no cursor is open on
// connection_table while it changes. Example: server_name box with server_port 7000 becomes
// box:7000.
int UpdateServerNameForCustomizedPort(const ustring& path) {
  sqlite3* db = nullptr;
  int rc = OpenExisting(path, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: Open database: %s (%d)\n", OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
  // A lock held through another handle is waited for up to 300000 ms, that is five minutes, before
  // SQLite gives up with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 300000);
  struct Row {
    sqlite3_int64 id;
    int conn_mode;
    std::string server_name;
    int server_port;
  };
  std::vector<Row> rows;
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT id,conn_mode,server_name,server_port FROM connection_table;", -1, &stmt,
                          nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
    sqlite3_close(db);
    return -1;
  }
  // The loop ends on the first code that is not a row; rc keeps that code, and the check after the
  // finalize uses it to tell the regular end from an error that would leave the list incomplete.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(stmt, 2);
    rows.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_int(stmt, 1),
                    name ? reinterpret_cast<const char*>(name) : "", sqlite3_column_int(stmt, 3)});
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "Tessary: sqlite3_step: %s (%d)\n", sqlite3_errmsg(db), rc);
    sqlite3_close(db);
    return -1;
  }
  // Each connection reached by name gets its own port; a name that carries its port already
  // (a run after a partial failure) is left alone. No connection at all is nothing to do.
  std::string script;
  for (const Row& row : rows) {
    TLOG(INFO, kLog, "conn_mode = [%d].\n", row.conn_mode);
    if (row.conn_mode == 0 || row.conn_mode == 3) {
      TLOG(INFO, kLog, "No need to update server_name column.\n");
      continue;
    }
    // A stored box:7000 with port 7000 ends in the suffix :7000 and is skipped, which keeps a
    // second run from making box:7000:7000. The length test comes first because the subtraction
    // inside compare would wrap around for a name shorter than the suffix.
    const std::string suffix = ":" + std::to_string(row.server_port);
    if (row.server_name.size() >= suffix.size() &&
        row.server_name.compare(row.server_name.size() - suffix.size(), suffix.size(), suffix) == 0)
      continue;
    Sql one(sqlite3_mprintf("UPDATE connection_table SET server_name='%q:%d' WHERE id=%lld;", row.server_name.c_str(),
                            row.server_port, static_cast<long long>(row.id)));
    if (!one.text) {
      TLOG(ERR, kLog, "UPDATE sqlite3_mprintf failed.\n");
      sqlite3_close(db);
      return -1;
    }
    script += one.text;
  }
  int result = 0;
  if (!script.empty()) {
    script = "BEGIN TRANSACTION;" + script + "COMMIT;";
    char* err = nullptr;
    rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
      TLOG(ERR, kLog, "update system db connection_table server_name failed: %s (%d)",
           err ? err : sqlite3_errmsg(db), rc);
      RollbackIfOpen(db);
      result = -1;
    }
    sqlite3_free(err);
  }
  sqlite3_close(db);
  return result;
}

// Rebuilds the table under its own name: rename, create, copy, drop. maxSyncID starts equal to
// syncID, for example 42 for a row with syncID 42. The SELECT names columns that the new form has
// too, so the script also runs on a file it has already converted, which happens when UpdaterV8
// fails later and is repeated.
int UpdateEventDBMaxSyncID(const ustring& path) {
  sqlite3* db = nullptr;
  int rc = OpenExisting(path, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: Open database: %s (%d)\n", OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
  // The indexes of the old table move with it when it is renamed and would go when it is
  // dropped; dropping them first lets the new table have all eight under their names.
  static const char kScript[] =
      "BEGIN TRANSACTION;"
      "ALTER TABLE eventinfo RENAME TO eventinfo_old;"
      "DROP INDEX IF EXISTS eventinfo_syncID_idx;"
      "DROP INDEX IF EXISTS eventinfo_maxSyncID_idx;"
      "DROP INDEX IF EXISTS eventinfo_baseName_idx;"
      "DROP INDEX IF EXISTS eventinfo_path_idx;"
      "DROP INDEX IF EXISTS eventinfo_updateClient_idx;"
      "DROP INDEX IF EXISTS eventinfo_fileCheckSum_idx;"
      "DROP INDEX IF EXISTS eventinfo_macHash_idx;"
      "DROP INDEX IF EXISTS eventinfo_isExist_idx;"
      "CREATE TABLE IF NOT EXISTS eventinfo (id integer primary key, fileType integer NOT NULL, "
      "isExist integer NOT NULL, syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, pDirID NUMERIC default NULL, "
      "fileSize NUMERIC NOT NULL, fileModTime NUMERIC NOT NULL, fileCheckSum text NOT NULL, baseName text NOT NULL, "
      "path text unique NOT NULL, filePrivilege text default NULL, updateClient text NOT NULL, "
      "signPath text default NULL, macHash text default NULL, windowsHash text default NULL, "
      "linuxHash text default NULL, kvelHash text default NULL, inode INTEGER, execBit INTEGER DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS eventinfo_syncID_idx ON eventinfo (syncID);"
      "CREATE INDEX IF NOT EXISTS eventinfo_maxSyncID_idx ON eventinfo (maxSyncID);"
      "CREATE INDEX IF NOT EXISTS eventinfo_baseName_idx ON eventinfo (baseName);"
      "CREATE INDEX IF NOT EXISTS eventinfo_path_idx ON eventinfo (path);"
      "CREATE INDEX IF NOT EXISTS eventinfo_updateClient_idx ON eventinfo (updateClient);"
      "CREATE INDEX IF NOT EXISTS eventinfo_fileCheckSum_idx ON eventinfo (fileCheckSum);"
      "CREATE INDEX IF NOT EXISTS eventinfo_macHash_idx ON eventinfo (macHash);"
      "CREATE INDEX IF NOT EXISTS eventinfo_isExist_idx ON eventinfo (isExist);"
      "INSERT INTO eventinfo (id, fileType, isExist, syncID, maxSyncID, pDirID, fileSize, fileModTime, "
      "fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, macHash, windowsHash, linuxHash, "
      "kvelHash, inode, execBit) SELECT id, fileType, isExist, syncID, syncID, pDirID, fileSize, fileModTime, "
      "fileCheckSum, baseName, path, filePrivilege, updateClient, signPath, macHash, windowsHash, linuxHash, "
      "kvelHash, inode, fileType FROM eventinfo_old;"
      "INSERT OR REPLACE INTO config_table VALUES ('version', 7);"
      "DROP TABLE eventinfo_old;"
      "COMMIT;";
  char* err = nullptr;
  rc = sqlite3_exec(db, kScript, nullptr, nullptr, &err);
  int result = 0;
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "update event db maxSyncID failed: %s (%d)\n", err ? err : sqlite3_errmsg(db), rc);
    RollbackIfOpen(db);
    result = -1;
  }
  sqlite3_free(err);
  sqlite3_close(db);
  return result;
}

// A result of 1 does not promise a usable folder: a NULL sync_folder comes back as an empty text,
// which UpdateV11_UpdateEventInfo treats like a missing session. The text is copied into out
// before the statement is finalized, because SQLite's pointer is valid no longer than that.
int GetSessionSyncFolder(sqlite3* db, uint64_t session_id, ustring& out) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT sync_folder FROM session_table WHERE id = ?;", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  int result = -1;
  rc = sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(session_id));
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_bind_int64: %s (%d)\n", sqlite3_errmsg(db), rc);
  } else {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      out = text ? reinterpret_cast<const char*>(text) : "";
      result = 1;
    } else if (rc == SQLITE_DONE) {
      result = 0;
    } else {
      TLOG(ERR, kLog, "sqlite3_step: %s (%d)", sqlite3_errmsg(db), rc);
    }
  }
  sqlite3_finalize(stmt);
  return result;
}

// --- V2 and V3: the legacy layout -----------------------------------------------------------------

namespace {

// The conversion in the working folder W and the copies into the old layout; the legacy root
// goes only when everything is in place.
int UpdaterV2AndV3Body(const ClientUpdaterV2V13& record, ClientUpdaterV2& v2, ClientUpdaterV3& v3) {
  // Works on copies: the legacy databases and conf are taken into the working folder, converted
  // there and then copied into db and session\1 of the local root. A failure returns at once
  // without tidying up, because UpdaterV2AndV3 removes the working folder and the partly made
  // results.
  const ustring& work = record.v2v3_working_path;
  const ustring& legacy = record.legacy_root;
  const ustring& current = record.current_root;
  if (FSRemove(work, false) != 0)
    TLOG(ERR, kLog, "Failed to Remove UpdaterV2V3WorkingDirectory at [%s].\n", work.c_str_utf8());
  if (FSMKDir(work, true) != 0) {
    TLOG(ERR, kLog, "Failed to Create UpdaterV2V3WorkingDirectory at [%s].\n", work.c_str_utf8());
    return -1;
  }
  const ustring conf = legacy + "\\conf\\client.conf";
  const ustring conf_old = legacy + "\\conf\\client.conf.old";
  // client.conf is preferred, and client.conf.old is taken when the first is missing. Run has
  // checked that one of them exists; either keeps its own name in the working folder.
  const std::vector<std::pair<ustring, ustring>> inputs = {
      {legacy + "\\db\\event-db.sqlite", work + "\\event-db.sqlite"},
      {legacy + "\\db\\file-status.sqlite", work + "\\file-status.sqlite"},
      IsFileExist(conf, false) ? std::make_pair(conf, work + "\\client.conf")
                               : std::make_pair(conf_old, work + "\\client.conf.old"),
  };
  for (const auto& copy : inputs) {
    if (FSCopy(copy.first, copy.second, false) != 0) {
      TLOG(ERR, kLog, "Failed to COPY [%s]\n", copy.first.c_str_utf8());
      return -1;
    }
  }
  // V2 comes before V3: V2 gets the event database alone, V3 the whole working folder. sys.sqlite
  // and client.conf.new are not among the inputs copied above, so they must have appeared there by
  // the time the list below copies them out.
  if (v2.Run(work + "\\event-db.sqlite") != 0) {
    TLOG(ERR, kLog, "ClientUpdaterV2 Failed.\n");
    return -1;
  }
  if (v3.Run(work) != 0) {
    TLOG(ERR, kLog, "ClientUpdaterV3 Failed.\n");
    return -1;
  }
  // The converted data becomes session number 1, so its folder is session\1; SessionIdOf later
  // reads the id 1 back from that name.
  const ustring session = current + "\\session\\1";
  const ustring session_conf = session + "\\conf\\client.conf";
  // In this order: folders made with their parents, copies replacing what is there.
  struct Op {
    ustring from;  // empty: make the folder `to`
    ustring to;
  };
  // A folder entry stands before the file entries that go into it, so the list cannot be reordered
  // freely. For example session\1\conf is made before client.conf.new is copied to
  // session\1\conf\client.conf.
  const Op ops[] = {
      {"", current + "\\db"},
      {work + "\\sys.sqlite", current + "\\db\\sys.sqlite"},
      {"", session + "\\conf"},
      {work + "\\client.conf.new", session_conf},
      {"", session + "\\db"},
      {work + "\\event-db.sqlite", session + "\\db\\event-db.sqlite"},
      {work + "\\file-status.sqlite", session + "\\db\\file-status.sqlite"},
      {"", session + "\\db\\sign"},
      {"", session + "\\log"},
  };
  for (const Op& op : ops) {
    if (op.from.empty()) {
      if (FSMKDir(op.to, true) != 0) {
        TLOG(ERR, kLog, "Failed to Create folder at [%s].\n", op.to.c_str_utf8());
        return -1;
      }
    } else if (FSCopy(op.from, op.to, false) != 0) {
      TLOG(ERR, kLog, "Failed to copy from [%s] to [%s].\n", op.from.c_str_utf8(), op.to.c_str_utf8());
      return -1;
    }
    // The session's conf carries the NAS login session: owner-only, as client.conf.new was
    // written (a copy does not carry the mode over).
    if (op.to == session_conf && !w32::RestrictToOwner(op.to.c_str())) {
      TLOG(ERR, kLog, "Failed to restrict [%s] to its owner (%d).\n", op.to.c_str_utf8(),
           static_cast<int>(GetLastError()));
      return -1;
    }
  }
  return 0;
}

}  // namespace

// Wraps the body so that the clean-up runs whichever way the body returns. On success the legacy
// folder goes, and a failure to delete it does not change the result. On failure the local system
// database and session folder go; Run calls this only when at least one of the two was missing, so
// a complete local layout is not affected.
int UpdaterV2AndV3(const ClientUpdaterV2V13& record) {
  TLOG(INFO, kLog, "====== ClientUpdater UpdaterV2AndV3 Starting. ======\n");
  ClientUpdaterV2 v2;
  ClientUpdaterV3 v3;
  const ustring& work = record.v2v3_working_path;
  int result = UpdaterV2AndV3Body(record, v2, v3);
  if (result == 0) {
    TLOG(INFO, kLog,
         "====== Execute ClientUpdater v2 and v3 Success and Removing 2218 Tessary useless data======\n");
    if (FSRemove(record.legacy_root, false) != 0)
      TLOG(ERR, kLog, "Failed to Remove [%s].\n", record.legacy_root.c_str_utf8());
  } else {
    // Whatever was there before the step: the next start finds the legacy files and tries again.
    const ustring sys_db = record.current_root + "\\db\\sys.sqlite";
    const ustring sessions = record.current_root + "\\session";
    if (FSRemove(sys_db, false) != 0) TLOG(ERR, kLog, "Failed to Remove system db at [%s].\n", sys_db.c_str_utf8());
    if (FSRemove(sessions, false) != 0)
      TLOG(ERR, kLog, "Failed to Remove session folder at [%s].\n", sessions.c_str_utf8());
    result = -1;
  }
  if (FSRemove(work, false) != 0)
    TLOG(ERR, kLog, "Failed to Remove UpdaterV2V3WorkingDirectory at [%s].\n", work.c_str_utf8());
  return result;
}

// --- what the steps V4 to V13 share ---------------------------------------------------------------

namespace {

// The release-9 connection columns: the table's declaration, and the names in that order.
#define CONN_COLUMNS_9_DDL                                                                                  \
  "id INTEGER primary key autoincrement, conn_mode INTEGER DEFAULT 0, server_name TEXT DEFAULT '', "       \
  "server_ip TEXT DEFAULT '', server_port INTEGER DEFAULT 0, zephrel_mode TEXT DEFAULT '', "                \
  "username TEXT COLLATE NOCASE DEFAULT '', jx_id TEXT DEFAULT '', session TEXT NOT NULL DEFAULT '', "      \
  "protocol_version INTEGER DEFAULT 0, computer_name TEXT DEFAULT '', use_ssl INTEGER DEFAULT 0, "         \
  "use_proxy INTEGER DEFAULT 0, use_system_proxy INTEGER DEFAULT 0, proxy_ip TEXT DEFAULT '', "             \
  "proxy_port INTEGER DEFAULT 0, proxy_username TEXT DEFAULT '', proxy_password TEXT DEFAULT '', "          \
  "proxy_domain TEXT DEFAULT '', proxy_host TEXT DEFAULT '', use_tunnel INTEGER DEFAULT 0, "                \
  "tunnel_ip TEXT DEFAULT '', tunnel_port INTEGER DEFAULT 0, linked INTEGER DEFAULT 0, status INTEGER DEFAULT 0, " \
  "error INTEGER DEFAULT 0"
// The same list serves INSERT and SELECT, so a value goes to the column of its name whatever the
// order in the old table. Columns that a newer declaration adds are not in the list and take their
// defaults.
#define CONN_COLUMNS_9                                                                                      \
  "id, conn_mode, server_name, server_ip, server_port, zephrel_mode, username, jx_id, session, "           \
  "protocol_version, computer_name, use_ssl, use_proxy, use_system_proxy, proxy_ip, proxy_port, "          \
  "proxy_username, proxy_password, proxy_domain, proxy_host, use_tunnel, tunnel_ip, tunnel_port, linked, "  \
  "status, error"
// Release 11 adds package_version, release 12 the three columns after it. Each declaration extends
// the one before, so an edit to the release-9 text changes the tables that V8, V10, V11 and V12
// create.
#define CONN_COLUMNS_11_DDL CONN_COLUMNS_9_DDL ", package_version INTEGER DEFAULT 0"
#define CONN_COLUMNS_12_DDL \
  CONN_COLUMNS_11_DDL ", major INTEGER DEFAULT 0, minor INTEGER DEFAULT 0, ssl_allow_untrust INTEGER DEFAULT 0"
// Used by V12, whose source table already has the four later columns, so that their values are
// carried over and not reset to the defaults.
#define CONN_COLUMNS_12 CONN_COLUMNS_9 ", package_version, major, minor, ssl_allow_untrust"

// One exec of a script on an open handle; a script that stops half-way is rolled back, so the
// handle never stays inside a transaction. The error text goes to `why`.
int ExecScript(sqlite3* db, const char* sql, std::string& why) {
  // The error text is copied into why before the rollback, because a further statement on the
  // handle replaces what sqlite3_errmsg returns, and before sqlite3_free releases err.
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    why = err ? err : sqlite3_errmsg(db);
    RollbackIfOpen(db);
  }
  sqlite3_free(err);
  return rc;
}

// A statement on a step's open handle: "Starting ..." before, "<name> fail: ..." on failure.
int RunOnHandle(sqlite3* db, const char* name, const char* sql) {
  std::string why;
  int rc = ExecScript(db, sql, why);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "%s fail: %s (%d).\n", name, why.c_str(), rc);
    return -1;
  }
  return 0;
}

// The messages of the four sub-steps that update a file through a working copy.
enum class CopyMessages { kNamed, kScanMode };

// Copies `path` beside itself, runs `statements` (and, for the rebuilt files, ANALYZE and
// VACUUM) on the copy and renames it over the file. The copy goes in every case, so a failure
// leaves the file as it was.
int UpdateThroughCopy(const ustring& path, const char* suffix, const char* name, const char* statements,
                      bool vacuum, CopyMessages messages) {
  // With the suffix .v5_backup the copy of sys.sqlite is sys.sqlite.v5_backup in the same folder.
  // The chain of else branches stops at the first failure and leaves result at -1. ANALYZE and
  // VACUUM run as a script of their own after the statements, because SQLite refuses VACUUM inside
  // a transaction.
  const ustring copy = path + suffix;
  int result = -1;
  sqlite3* db = nullptr;
  int rc;
  std::string why;
  if (FSCopy(path, copy, false) != 0) {
    TLOG(ERR, kLog, "%s: Fail to copy %s to %s\n", name, path.c_str_utf8(), copy.c_str_utf8());
  } else if ((rc = OpenExisting(copy, &db)) != SQLITE_OK) {
    if (messages == CopyMessages::kScanMode)
      TLOG(ERR, kLog, "UpdaterV9 open db fail: %s (%d).\n", OpenError(db, rc), rc);
    else
      TLOG(ERR, kLog, "%s: Open database: %s (%d)\n", name, OpenError(db, rc), rc);
  } else if ((rc = ExecScript(db, statements, why)) != SQLITE_OK) {
    if (messages == CopyMessages::kScanMode)
      TLOG(ERR, kLog, "UpdaterV9_UUpdateScanModeKey fail: %s (%d).\n", why.c_str(), rc);
    else
      TLOG(ERR, kLog, "%s: failed: %s (%d)\n", name, why.c_str(), rc);
  } else if (vacuum && (rc = ExecScript(db, "ANALYZE; VACUUM;", why)) != SQLITE_OK) {
    TLOG(ERR, kLog, "%s: sqlite3_exec: %s (%d)\n", name, why.c_str(), rc);
  } else {
    result = 0;
  }
  // Closed before the rename, since Windows refuses to rename a file that is still open in SQLite;
  // after a failed copy db is null and the call does nothing.
  sqlite3_close(db);
  if (result == 0 && FSRename(copy, path, false) != 0) {
    TLOG(ERR, kLog, "%s: Fail to rename %s to %s\n", name, copy.c_str_utf8(), path.c_str_utf8());
    result = -1;
  }
  FSRemove(copy, false);
  return result;
}

// For session 3 and event-db.sqlite this gives 3\db\event-db.sqlite below the session folder.
ustring SessionDb(const ustring& sessions, const ustring& name, const char* file) {
  return sessions + "\\" + name + "\\db\\" + file;
}

// The session id at the start of a session folder's name; 0 when it begins with no digit.
uint64_t SessionIdOf(const ustring& name) {
  // Reads digits up to the first other character: 12 gives 1 and then 1 * 10 + 2 = 12, 12_old
  // gives 12 as well, and x7 gives 0. session_table numbers its rows by autoincrement, which
  // starts at 1, so 0 normally matches no session.
  uint64_t id = 0;
  for (const char* p = name.c_str_utf8(); *p >= '0' && *p <= '9'; ++p) id = id * 10 + static_cast<uint64_t>(*p - '0');
  return id;
}

// A link in the old layout is never followed: what it points at may lie outside the per-user
// root. The test looks at the entry itself, not at its target.
bool SkippedLink(const ustring& path) {
  // A path that does not exist is not a link: the answer is false, and the caller's own handling
  // of a missing file applies.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  TLOG(WARNING, kLog, "Skipped [%s]: a link of the old layout is not followed.\n", path.c_str_utf8());
  return true;
}

}  // namespace

// Appends to names and does not clear it. A folder that is missing, is no directory or is a link
// gives 0 with nothing appended; -1 is kept for an empty path and for a listing that cannot be
// started. Links among the entries are left out as well, so a caller gets the real folders of the
// first level.
int GetSubDirList(const ustring& folder, std::vector<ustring>& names) {
  if (folder.empty()) return -1;
  if (SkippedLink(folder)) return 0;
  FILE_INFO info;
  if (FSStat(folder, info, false) != 0 || !info.isExist || info.type != FT_DIR) {
    TLOG(DEBUG, kLog, "TraverseDir: '%s' is not directory, stop here\n", folder.c_str_utf8());
    return 0;
  }
  const ustring pattern = folder + "\\*";
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  // A continue in a do loop goes on to the FindNextFileW condition, so a skipped entry still moves
  // the search forward. The pattern also returns the entries . and .. which have to be left out.
  do {
    ustring name(fd.cFileName);
    if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name.compare(".") == 0 || name.compare("..") == 0)
      continue;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      TLOG(WARNING, kLog, "Skipped [%s]: a link of the old layout is not followed.\n", (folder + "\\" + name).c_str_utf8());
      continue;
    }
    TLOG(DEBUG, kLog, "Got a dir named = [%s]\n", name.c_str_utf8());
    names.push_back(name);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return 0;
}

// --- V4 to V9 ----------------------------------------------------------------------------------

namespace {

// What a step reads and writes below a session folder: a session where one of them is a link
// is passed over.
const std::initializer_list<const char*> kEventDbParts = {"db", "db\\event-db.sqlite"};
// UpdateV11_AddForceHashCheckFilterList writes this file, and a link at either place would send
// the write somewhere else.
const std::initializer_list<const char*> kForceHashParts = {"conf", "conf\\force-hash-check-list.filter"};

// The folder's sub-folders, the failure logged; without those whose `parts` hold a link.
int ListSubDirs(const ustring& folder, std::vector<ustring>& names,
                std::initializer_list<const char*> parts = {}) {
  // With kEventDbParts, session 3 is dropped from the list when 3\db or 3\db\event-db.sqlite is a
  // link; both are tested because a link at either level may lead out of the session folder. Once
  // one is found the || skips the other test, so a session is logged once. With no parts given the
  // whole list is kept.
  const int r = GetSubDirList(folder, names);
  if (r != 0) {
    TLOG(ERR, kLog, "Failed to GetSubDirList at [%s].\n", folder.c_str_utf8());
    return r;
  }
  std::vector<ustring> kept;
  for (const ustring& n : names) {
    bool linked = false;
    for (const char* part : parts) linked = linked || SkippedLink(folder + "\\" + n + "\\" + part);
    if (!linked) kept.push_back(n);
  }
  names.swap(kept);
  return 0;
}

// Changes copies in the working folder first and replaces the real files last: the system
// database, then the event databases, then the stamp of release 5. An interruption before the
// stamp leaves the old release, so the whole step runs again. Its changes can be repeated: proxy
// keys are overwritten with the same values, and a server name that carries its port is skipped.
int UpdaterV4Body(const ClientUpdaterV2V13& record, const ustring& sessions) {
  const ustring& work = record.v4_working_path;
  const ustring sys_db = record.current_root + "\\db\\sys.sqlite";
  const ustring work_db = work + "\\sys.sqlite";
  if (FSMKDir(work, true) != 0) {
    TLOG(ERR, kLog, "Failed to Create UpdaterV4WorkingDirectory at [%s].\n", work.c_str_utf8());
    return -1;
  }
  std::vector<ustring> names;
  if (ListSubDirs(sessions, names, kEventDbParts) != 0) return -1;
  for (const ustring& n : names) {
    const ustring event_db = SessionDb(sessions, n, "event-db.sqlite");
    // The working folder repeats the session and db folders, so the event databases of several
    // sessions, which share one file name, do not overwrite each other.
    const ustring work_event_dir = work + "\\session\\" + n + "\\db";
    const ustring work_event_db = work_event_dir + "\\event-db.sqlite";
    const ustring sign = sessions + "\\" + n + "\\db\\sign";
    const ustring status_db = SessionDb(sessions, n, "file-status.sqlite");
    TLOG(INFO, kLog, "removing sign folder [%s].\n", sign.c_str_utf8());
    // The sign folder and file-status.sqlite are deleted in the real session folder, not in the
    // working one, and sign is made again empty. A failure with them is only logged, while a
    // failure with the event database ends the step.
    if (FSRemove(sign, false) != 0) TLOG(ERR, kLog, "Failed to Remove sign folder at [%s].\n", sign.c_str_utf8());
    TLOG(INFO, kLog, "removing file status DB [%s].\n", status_db.c_str_utf8());
    if (FSRemove(status_db, false) != 0)
      TLOG(ERR, kLog, "Failed to Remove filestatus DB at [%s].\n", status_db.c_str_utf8());
    if (FSMKDir(sign, true) != 0) TLOG(ERR, kLog, "Failed to Create Folder at [%s].\n", sign.c_str_utf8());
    TLOG(DEBUG, kLog, "Copy from [%s] to [%s].\n", event_db.c_str_utf8(), work_event_db.c_str_utf8());
    if (FSMKDir(work_event_dir, true) != 0) {
      TLOG(ERR, kLog, "Failed to Create folder at [%s].\n", work_event_dir.c_str_utf8());
      return -1;
    }
    if (FSCopy(event_db, work_event_db, false) != 0) {
      TLOG(ERR, kLog, "Failed to copy from [%s] to [%s].\n", event_db.c_str_utf8(), work_event_db.c_str_utf8());
      return -1;
    }
    TLOG(INFO, kLog, "updating event db [%s].\n", work_event_db.c_str_utf8());
    if (ResetEventDBSignPath(work_event_db) != 0) {
      TLOG(ERR, kLog, "Failed to remove signPath from [%s].\n", work_event_db.c_str_utf8());
      return -1;
    }
  }
  TLOG(INFO, kLog, "Starting update system DB proxy settings.\n");
  // Both system changes are applied to the same copy one after the other, so the real file
  // receives them together when the copy goes back.
  if (FSCopy(sys_db, work_db, false) != 0) {
    TLOG(ERR, kLog, "Failed to copy from [%s] to [%s].\n", sys_db.c_str_utf8(), work_db.c_str_utf8());
    return -1;
  }
  if (AddProxySettingToSysDB(work_db) != 0) {
    TLOG(ERR, kLog, "Failed to AddProxySettingToSysDB at [%s].\n", work_db.c_str_utf8());
    return -1;
  }
  TLOG(INFO, kLog, "Starting UpdateServerNameForCustomizedPort\n.\n");
  if (UpdateServerNameForCustomizedPort(work_db) != 0) {
    TLOG(ERR, kLog, "Failed to UpdateServerNameForCustomizedPort at [%s].\n", work_db.c_str_utf8());
    return -1;
  }
  TLOG(INFO, kLog, "Copy system db from [%s] to [%s].\n", work_db.c_str_utf8(), sys_db.c_str_utf8());
  if (FSCopy(work_db, sys_db, false) != 0) {
    TLOG(ERR, kLog, "Failed to copy from [%s] to [%s].\n", work_db.c_str_utf8(), sys_db.c_str_utf8());
    return -1;
  }
  for (const ustring& n : names) {
    const ustring event_db = SessionDb(sessions, n, "event-db.sqlite");
    const ustring work_event_db = work + "\\session\\" + n + "\\db\\event-db.sqlite";
    TLOG(DEBUG, kLog, "Copy event db from [%s] to [%s].\n", work_event_db.c_str_utf8(), event_db.c_str_utf8());
    if (FSCopy(work_event_db, event_db, false) != 0) {
      TLOG(ERR, kLog, "Failed to copy from [%s] to [%s].\n", work_event_db.c_str_utf8(), event_db.c_str_utf8());
      return -1;
    }
  }
  TLOG(INFO, kLog, "Update system db release_version to 5.\n");
  // A failed stamp does not fail the step: V5 runs next in the same chain, and its script writes
  // release 6 itself.
  if (UpdateSysDBReleaseVer(sys_db, 5) != 0) TLOG(ERR, kLog, "Failed to UpdateSysDBReleaseVer to 5.\n");
  TLOG(INFO, kLog, "====== Execute ClientUpdater v4 Success ======\n");
  return 0;
}

}  // namespace

int UpdaterV4(const ClientUpdaterV2V13& record, const ustring& session_folder) {
  TLOG(INFO, kLog, "====== ClientUpdater UpdaterV4 Starting. ======\n");
  const ustring& work = record.v4_working_path;
  // What an interrupted run left goes first.
  if (FSRemove(work, false) != 0)
    TLOG(ERR, kLog, "Failed to Remove UpdaterV4WorkingDirectory at [%s].\n", work.c_str_utf8());
  const int result = UpdaterV4Body(record, session_folder);
  if (FSRemove(work, false) != 0)
    TLOG(ERR, kLog, "Failed to Remove UpdaterV4WorkingDirectory at [%s].\n", work.c_str_utf8());
  return result;
}

// Makes connection_table and session_table anew, copies the rows by column name, sets
// protocol_version to 60 for every connection and writes release 6. Tables and release change in
// one transaction, so the file does not come to carry release 6 with the old tables.
int UpdaterV5_UpdateSysDB(const ustring& sys_db) {
  // Renaming a table takes its indexes along under their names, so they are dropped after the
  // rename: otherwise "IF NOT EXISTS" would skip them and the final drop would take them away.
  static const char kStatements[] =
      "BEGIN TRANSACTION;"
      "ALTER TABLE connection_table RENAME TO connection_table_old;"
      "ALTER TABLE session_table RENAME TO session_table_old;"
      "DROP INDEX IF EXISTS session_table_session_idx;"
      "DROP INDEX IF EXISTS session_table_name_idx;"
      "DROP INDEX IF EXISTS session_table_view_idx;"
      "DROP INDEX IF EXISTS session_table_attr_idx;"
      "CREATE TABLE IF NOT EXISTS connection_table (id INTEGER primary key autoincrement, conn_mode INTEGER, "
      "server_name TEXT, server_ip TEXT, server_port INTEGER, zephrel_mode TEXT, username TEXT COLLATE NOCASE, "
      "jx_id TEXT, session TEXT NOT NULL DEFAULT '', protocol_version INTEGER, linked INTEGER, use_tunnel INTEGER, "
      "tunnel_ip TEXT, tunnel_port INTEGER);"
      "CREATE TABLE IF NOT EXISTS session_table (id INTEGER primary key autoincrement, conn_id INTEGER, "
      "share_name TEXT COLLATE NOCASE, session TEXT, attribute INTEGER, "
      "ctime DATATIME DEFAULT (strftime('%s','now')), view_id INTEGER, status INTEGER, error INTEGER, "
      "sync_folder TEXT, computer_name TEXT);"
      "CREATE INDEX IF NOT EXISTS session_table_session_idx ON session_table (session);"
      "CREATE INDEX IF NOT EXISTS session_table_name_idx ON session_table (share_name);"
      "CREATE INDEX IF NOT EXISTS session_table_view_idx ON session_table (view_id);"
      "CREATE INDEX IF NOT EXISTS session_table_attr_idx ON session_table (attribute);"
      "INSERT INTO connection_table (id, conn_mode, server_name, server_ip, server_port, zephrel_mode, username, "
      "jx_id, session, protocol_version, linked, use_tunnel, tunnel_ip, tunnel_port) SELECT id, conn_mode, "
      "server_name, server_ip, server_port, zephrel_mode, username, jx_id, session, protocol_version, linked, "
      "use_tunnel, tunnel_ip, tunnel_port FROM connection_table_old;"
      "INSERT INTO session_table (id, conn_id, share_name, session, attribute, ctime, view_id, status, error, "
      "sync_folder, computer_name) SELECT id, conn_id, share_name, session, attribute, ctime, view_id, status, "
      "error, sync_folder, computer_name FROM session_table_old;"
      "UPDATE connection_table SET protocol_version = 60;"
      "DROP TABLE connection_table_old;"
      "DROP TABLE session_table_old;"
      "INSERT OR REPLACE INTO system_table VALUES ('release_version', 6);"
      "END TRANSACTION;";
  // With vacuum true, the pages that the dropped tables leave free are given back to the file
  // system, and ANALYZE renews the statistics for the query planner.
  return UpdateThroughCopy(sys_db, ".v5_backup", "UpdaterV5_UpdateSysDB", kStatements, true, CopyMessages::kNamed);
}

// The event databases are stamped in place and the status databases removed before the system
// database changes. A repeated run does no more to the event databases than write version 6 again.
int UpdaterV5(const ClientUpdaterV2V13& record, const ustring& session_folder) {
  TLOG(INFO, kLog, "====== ClientUpdater UpdaterV5 Starting. ======\n");
  std::vector<ustring> names;
  if (ListSubDirs(session_folder, names, kEventDbParts) != 0) return -1;
  for (const ustring& n : names) {
    const ustring event_db = SessionDb(session_folder, n, "event-db.sqlite");
    const ustring status_db = SessionDb(session_folder, n, "file-status.sqlite");
    TLOG(INFO, kLog, "UpdateEventDBReleaseVer to 6 at [%s].\n", event_db.c_str_utf8());
    if (UpdateEventDBReleaseVer(event_db, 6) != 0) {
      TLOG(ERR, kLog, "Failed to UpdateEventDBReleaseVer at [%s].\n", event_db.c_str_utf8());
      return -1;
    }
    TLOG(INFO, kLog, "removing file status DB [%s].\n", status_db.c_str_utf8());
    if (FSRemove(status_db, false) != 0)
      TLOG(ERR, kLog, "Failed to Remove filestatus DB at [%s].\n", status_db.c_str_utf8());
  }
  TLOG(INFO, kLog, "Update system db release_version to 6.\n");
  // The tables must reach release 6 before anything stamps a later release on the file; the
  // part above can run again at the next start.
  if (UpdaterV5_UpdateSysDB(record.current_root + "\\db\\sys.sqlite") != 0) {
    TLOG(ERR, kLog, "Failed to UpdateSysDBReleaseVer to 6.\n");
    return -1;
  }
  TLOG(INFO, kLog, "====== Execute ClientUpdater v5 Success ======\n");
  return 0;
}

// Release 7 brings no change to the tables here, so only the number moves on. A failed write is
// logged and the chain goes on with V7, which stamps release 8. The session folder is not used,
// hence the unnamed parameter.
int UpdaterV6(const ClientUpdaterV2V13& record, const ustring&) {
  TLOG(INFO, kLog, "====== ClientUpdater UpdaterV6 Starting. ======\n");
  TLOG(INFO, kLog, "Update system db release_version to 7.\n");
  if (UpdateSysDBReleaseVer(record.current_root + "\\db\\sys.sqlite", 7) != 0)
    TLOG(ERR, kLog, "Failed to UpdateSysDBReleaseVer to 7.\n");
  TLOG(INFO, kLog, "====== Execute ClientUpdater v6 Success ======\n");
  return 0;
}

// OR IGNORE leaves a value that is already stored: an enable_brisel of 0 stays 0, and a missing
// key becomes 1.
int UpdaterV7_UpdateEnableBriselKey(const ustring& sys_db) {
  return UpdateThroughCopy(sys_db, ".v6_backup", "UpdaterV7_UpdateEnableBriselKey",
                           "INSERT or IGNORE INTO system_table VALUES ('enable_brisel', 1);", false,
                           CopyMessages::kNamed);
}

int UpdaterV7(const ClientUpdaterV2V13& record) {
  TLOG(INFO, kLog, "====== ClientUpdater UpdaterV7 Starting. ======\n");
  TLOG(INFO, kLog, "Update system db EnableBriselKey.\n");
  const ustring sys_db = record.current_root + "\\db\\sys.sqlite";
  if (UpdaterV7_UpdateEnableBriselKey(sys_db) != 0) {
    TLOG(ERR, kLog, "Failed to UpdateEnableBrisel to 7.\n");
    return -1;
  }
  TLOG(INFO, kLog, "Update system db release_version to 8.\n");
  if (UpdateSysDBReleaseVer(sys_db, 8) != 0) TLOG(ERR, kLog, "Failed to UpdateSysDBReleaseVer to 8.\n");
  TLOG(INFO, kLog, "====== Execute ClientUpdater v7 Success ======\n");
  return 0;
}

// Moves global settings onto the connections: after the rows are copied, every connection gets the
// proxy values, use_ssl and computer_name from system_table_old. enable_ssl is inserted there
// first when missing, so use_ssl then reads 1. The new session_table has no session column; a
// session with a non-empty one gets bit 2 in attribute instead, for example 16 becomes 18, and
// ClientUpdaterV14 later selects sessions by that bit.
int UpdaterV8_UpdateSysDB(const ustring& sys_db) {
  // As in V5, the renamed table's indexes are dropped so that the new table gets its own.
  static const char kStatements[] =
      "BEGIN TRANSACTION;"
      "ALTER TABLE connection_table RENAME TO connection_table_old;"
      "ALTER TABLE session_table RENAME TO session_table_old;"
      "ALTER TABLE system_table RENAME TO system_table_old;"
      "DROP INDEX IF EXISTS session_table_session_idx;"
      "DROP INDEX IF EXISTS session_table_name_idx;"
      "DROP INDEX IF EXISTS session_table_view_idx;"
      "DROP INDEX IF EXISTS session_table_attr_idx;"
      "CREATE TABLE IF NOT EXISTS connection_table (" CONN_COLUMNS_9_DDL ");"
      "CREATE TABLE IF NOT EXISTS session_table (id INTEGER primary key autoincrement, conn_id INTEGER DEFAULT 0, "
      "share_name TEXT COLLATE NOCASE DEFAULT '', attribute INTEGER DEFAULT 0, "
      "ctime DATATIME DEFAULT (strftime('%s','now')), view_id INTEGER DEFAULT 0, status INTEGER DEFAULT 0, "
      "error INTEGER DEFAULT 0, sync_folder TEXT DEFAULT '');"
      "CREATE TABLE IF NOT EXISTS system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
      "CREATE INDEX IF NOT EXISTS session_table_name_idx ON session_table (share_name);"
      "CREATE INDEX IF NOT EXISTS session_table_view_idx ON session_table (view_id);"
      "CREATE INDEX IF NOT EXISTS session_table_attr_idx ON session_table (attribute);"
      "INSERT OR IGNORE INTO system_table_old VALUES ('enable_brisel', 1);"
      "INSERT OR IGNORE INTO system_table_old VALUES ('enable_ssl', 1);"
      "INSERT OR IGNORE INTO system_table_old VALUES ('enable_startup', 1);"
      "INSERT OR IGNORE INTO system_table_old VALUES ('enable_desktop_notification', 1);"
      "INSERT OR IGNORE INTO system_table_old VALUES ('use_black_white_icon', 0);"
      "INSERT OR IGNORE INTO system_table_old VALUES ('language', 'def');"
      "INSERT INTO connection_table (id, conn_mode, server_name, server_ip, server_port, zephrel_mode, username, "
      "jx_id, session, protocol_version, linked, use_tunnel, tunnel_ip, tunnel_port) SELECT id, conn_mode, "
      "server_name, server_ip, server_port, zephrel_mode, username, jx_id, session, protocol_version, linked, "
      "use_tunnel, IFNULL(tunnel_ip, ''), IFNULL(tunnel_port, 0) FROM connection_table_old;"
      "UPDATE connection_table SET "
      "use_proxy = IFNULL((SELECT value FROM system_table_old WHERE key = 'use_proxy'), 0), "
      "use_system_proxy = IFNULL((SELECT value FROM system_table_old WHERE key = 'use_sys_proxy'), 0), "
      "proxy_ip = IFNULL((SELECT value FROM system_table_old WHERE key = 'proxy_ip'), ''), "
      "proxy_port = IFNULL((SELECT value FROM system_table_old WHERE key = 'proxy_port'), 0), "
      "proxy_username = IFNULL((SELECT value FROM system_table_old WHERE key = 'proxy_user'), ''), "
      "proxy_password = IFNULL((SELECT value FROM system_table_old WHERE key = 'proxy_pass'), ''), "
      "proxy_domain = IFNULL((SELECT value FROM system_table_old WHERE key = 'proxy_domain'), ''), "
      "proxy_host = IFNULL((SELECT value FROM system_table_old WHERE key = 'proxy_host'), ''), "
      "use_ssl = IFNULL((SELECT value FROM system_table_old WHERE key = 'enable_ssl'), 1), "
      "computer_name = IFNULL((SELECT value FROM system_table_old WHERE key = 'computer_name'), '');"
      "UPDATE session_table_old SET attribute = attribute | 2 WHERE session IS NOT NULL AND session <> '';"
      "UPDATE session_table_old SET status = 0, error = 0;"
      "INSERT INTO session_table (id, conn_id, share_name, attribute, ctime, view_id, status, error, sync_folder) "
      "SELECT id, conn_id, share_name, attribute, ctime, view_id, status, error, sync_folder FROM session_table_old;"
      "INSERT INTO system_table SELECT key, value FROM system_table_old WHERE key NOT LIKE 'proxy_%' AND "
      "key NOT IN ('use_proxy', 'use_sys_proxy');"
      "DROP TABLE connection_table_old;"
      "DROP TABLE session_table_old;"
      "DROP TABLE system_table_old;"
      "INSERT OR REPLACE INTO system_table VALUES ('release_version', 9);"
      "END TRANSACTION;";
  // The LIKE pattern is anchored at the start, so proxy_ip and its kind are left behind while the
  // user_proxy_ keys made in V4 are kept. The old release row is copied with the other keys, and
  // the closing INSERT OR REPLACE turns it into 9; a plain insert would be dropped by the key's ON
  // CONFLICT IGNORE.
  return UpdateThroughCopy(sys_db, ".v8_backup", "UpdaterV8_UpdateSysDB", kStatements, true, CopyMessages::kNamed);
}

// The event databases are rebuilt in place, each in its own transaction, and the system database
// follows last. If one of them fails, the release is still the old one and the next run rebuilds
// the earlier event databases again, which their script allows.
int UpdaterV8(const ClientUpdaterV2V13& record, const ustring& session_folder) {
  TLOG(INFO, kLog, "====== ClientUpdater UpdaterV8 Starting. ======\n");
  std::vector<ustring> names;
  if (ListSubDirs(session_folder, names, kEventDbParts) != 0) return -1;
  for (const ustring& n : names) {
    const ustring event_db = SessionDb(session_folder, n, "event-db.sqlite");
    TLOG(INFO, kLog, "UpdateEventDBMaxSyncID at [%s].\n", event_db.c_str_utf8());
    if (UpdateEventDBMaxSyncID(event_db) != 0) {
      TLOG(ERR, kLog, "Failed to UpdateEventDBReleaseVer at [%s].\n", event_db.c_str_utf8());
      return -1;
    }
  }
  TLOG(INFO, kLog, "Update system db to version 9.\n");
  if (UpdaterV8_UpdateSysDB(record.current_root + "\\db\\sys.sqlite") != 0) {
    TLOG(ERR, kLog, "Failed to UpdaterV8_UpdateSysDB.\n");
    return -1;
  }
  TLOG(INFO, kLog, "====== Execute ClientUpdater v8 Success ======\n");
  return 0;
}

int UpdaterV9_UpdateScanModeKey(const ustring& sys_db) {
  if (!IsFileExist(sys_db, false)) {
    TLOG(ERR, kLog, "UpdaterV9_UpdateScanModeKey: system db is not exist at '%s'.\n", sys_db.c_str_utf8());
    return -1;
  }
  // sync_mode is set to 0 only when the key is missing. The object has to live until
  // UpdateThroughCopy returns, because only its pointer is passed on.
  Sql sql(sqlite3_mprintf("INSERT or IGNORE INTO system_table VALUES ('sync_mode', %d); ", 0));
  if (!sql.text) {
    TLOG(ERR, kLog, "UpdaterV9: Failed to sqlite3_mprintf.\n");
    return -1;
  }
  return UpdateThroughCopy(sys_db, ".v9_backup", "UpdaterV9_UpdateScanModeKey", sql.text, false,
                           CopyMessages::kScanMode);
}

int UpdaterV9(const ClientUpdaterV2V13& record) {
  TLOG(INFO, kLog, "====== ClientUpdater UpdaterV9 Starting. ======\n");
  TLOG(INFO, kLog, "Update system db update initial folder scan mode.\n");
  const ustring sys_db = record.current_root + "\\db\\sys.sqlite";
  if (UpdaterV9_UpdateScanModeKey(sys_db) != 0) {
    TLOG(ERR, kLog, "Failed to UpdaterV9_UpdateScanModeKey.\n");
    return -1;
  }
  TLOG(INFO, kLog, "Update system db release_version to 10.\n");
  if (UpdateSysDBReleaseVer(sys_db, 10) != 0) TLOG(ERR, kLog, "Failed to UpdateSysDBReleaseVer to 10.\n");
  TLOG(INFO, kLog, "====== Execute ClientUpdater v9 Success ======\n");
  return 0;
}

// --- V10 and V11 -------------------------------------------------------------------------------

int UpdaterV10_ResolveRealStep(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT id, sync_folder FROM session_table", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  // Read whole before the rows change under the statement.
  std::vector<std::pair<sqlite3_int64, std::string>> rows;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 1);
    rows.emplace_back(sqlite3_column_int64(stmt, 0), text ? reinterpret_cast<const char*>(text) : "");
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
    return -1;
  }
  for (const auto& row : rows) {
    std::string stored = row.second;
    // Only a trailing separator goes: a folder stored without one keeps its last letter.
    if (!stored.empty() && (stored.back() == '\\' || stored.back() == '/')) stored.pop_back();
    ustring path(stored);
    TLOG(INFO, kLog, "Update sync folder path ..%s\n", path.c_str_utf8());
    FSGetRealPath(path);  // a folder that is gone keeps its stored form
    path += "\\";
    TLOG(INFO, kLog, "Update to %s\n", path.c_str_utf8());
    // %Q adds the surrounding quotes itself and doubles the ones inside, so the format has none
    // around it.
    Sql sql(sqlite3_mprintf("UPDATE session_table SET sync_folder = %Q WHERE id = %lld", path.c_str_utf8(),
                            static_cast<long long>(row.first)));
    if (!sql.text) {
      TLOG(ERR, kLog, "UpdaterV10_ResolveRealStep sqlite3_mprintf fail.\n");
      TLOG(ERR, kLog, "UpdaterV10 Resolve path step fail.\n");
      return -1;
    }
    std::string why;
    // Each row is updated by its own autocommitted statement. A failure in the middle leaves
    // earlier rows changed, but in the working copy, which RunHandleStep then deletes.
    rc = ExecScript(db, sql.text, why);
    if (rc != SQLITE_OK) {
      TLOG(ERR, kLog, "UpdaterV10_ResolveRealStep fail: %s (%d).\n", why.c_str(), rc);
      TLOG(ERR, kLog, "UpdaterV10 Resolve path step fail.\n");
      return -1;
    }
  }
  return 0;
}

int UpdateV10_UpdateConnectionTable(sqlite3* db) {
  TLOG(INFO, kLog, "Starting update connection table for package_version column.\n");
  // The rows are copied with the release-9 column list; package_version is not in it and starts at
  // 0. Rename, copy and drop share a transaction, so a failure gives the table its own name and
  // rows back.
  return RunOnHandle(db, "UpdateV10_UpdateConnectionTable",
                     "BEGIN TRANSACTION;"
                     "ALTER TABLE connection_table RENAME TO connection_table_old;"
                     "CREATE TABLE connection_table (" CONN_COLUMNS_11_DDL ");"
                     "INSERT INTO connection_table (" CONN_COLUMNS_9 ") SELECT " CONN_COLUMNS_9
                     " FROM connection_table_old;"
                     "DROP TABLE connection_table_old;"
                     "END TRANSACTION;");
}

int UpdateV10_AddTargetClientVersionKey(sqlite3* db) {
  TLOG(INFO, kLog, "Starting update for target_client_version key.\n");
  return RunOnHandle(db, "UpdateV10_AddTargetClientVersionKey",
                     "INSERT or IGNORE INTO system_table VALUES ('target_client_version', 0); ");
}

namespace {

// One part of a step that works on the open working copy, with the line its failure adds.
struct HandlePart {
  // Called with the handle that RunHandleStep holds open; 0 means success. The lambdas that V11
  // stores here capture by reference, which works because the parts have run before the call that
  // built them returns.
  std::function<int(sqlite3*)> run;
  const char* failure;
};

// What V10, V11 and V12 share: the system database copied beside itself and opened, the
// step's parts run on that handle, the release written into the copy, the copy renamed over
// the file at the end and removed in every case. `name` begins the copy and rename messages,
// `missing` and `open` the others.
struct HandleStep {
  // The release the step starts from; it writes number + 1, so 11 stands for the step that ends in
  // release 12.
  int number;
  const char* suffix;
  const char* name;
  const char* missing;
  const char* open;
  // When true, a failed stamp makes the whole step fail and the copy is thrown away; when false it
  // is logged, and the copy still replaces the file with the earlier number in it. V11 sets it,
  // V10 and V12 do not.
  bool release_must_succeed;
};

// Until the rename the real system database is not touched, so a failed part leaves it at its old
// release and the step is entered again at the next start. That holds for this one file: parts
// that change others, as in V11, have to cope with being repeated themselves.
int RunHandleStep(const ClientUpdaterV2V13& record, const HandleStep& step, const std::vector<HandlePart>& parts) {
  TLOG(INFO, kLog, "====== ClientUpdater UpdaterV%d Starting. ======\n", step.number);
  const ustring path = record.current_root + "\\db\\sys.sqlite";
  if (!IsFileExist(path, false)) {
    TLOG(ERR, kLog, "%ssystem db is not exist at %s\n", step.missing, path.c_str_utf8());
    return -1;
  }
  const ustring copy = path + step.suffix;
  if (FSCopy(path, copy, false) != 0) {
    TLOG(ERR, kLog, "%s: FSCopy from %s to %s fail\n", step.name, path.c_str_utf8(), copy.c_str_utf8());
    FSRemove(copy, false);
    return -1;
  }
  sqlite3* db = nullptr;
  int result = 0;
  int rc = OpenExisting(copy, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "%sopen db fail: %s (%d).\n", step.open, OpenError(db, rc), rc);
    result = -1;
  }
  // The parts run in the order of the list and the first failure stops the rest, so a later part
  // can rely on the tables of an earlier one. After a failed open result is already -1, and no
  // part gets the unusable handle.
  for (const HandlePart& part : parts) {
    if (result != 0) break;
    if (part.run(db) != 0) {
      TLOG(ERR, kLog, "%s\n", part.failure);
      result = -1;
    }
  }
  if (result == 0) {
    const int release = step.number + 1;
    TLOG(INFO, kLog, "Update system db release_version to %d.\n", release);
    // The step's own handle stays open meanwhile; it holds no transaction.
    if (UpdateSysDBReleaseVer(copy, release) != 0) {
      TLOG(ERR, kLog, "Failed to UpdateSysDBReleaseVer to %d.\n", release);
      if (step.release_must_succeed) result = -1;
    }
  }
  if (result == 0) TLOG(INFO, kLog, "====== Execute ClientUpdater v%d Success ======\n", step.number);
  // This handle has to be gone before the rename, because Windows does not rename a file that
  // SQLite holds open. The close also covers the failure paths, a failed open among them.
  sqlite3_close(db);
  if (result == 0 && FSRename(copy, path, false) != 0) {
    TLOG(ERR, kLog, "%s: Fail to rename %s to %s\n", step.name, copy.c_str_utf8(), path.c_str_utf8());
    result = -1;
  }
  FSRemove(copy, false);
  return result;
}

}  // namespace

int UpdaterV10(const ClientUpdaterV2V13& record) {
  return RunHandleStep(record,
                       {10, ".v10_backup", "UpdaterV10_ResolveSyncFolderPath", "UpdaterV10_ResolveSyncFolderPaththe ",
                        "UpdaterV10 ", false},
                       {{UpdaterV10_ResolveRealStep, "Failed to Resolve Syncfolder path to canonical path."},
                        {UpdateV10_UpdateConnectionTable, "Failed to UpdateV10_UpdateConnectionTable."},
                        {UpdateV10_AddTargetClientVersionKey, "Failed to UpdateV10_AddTargetClientVersionKey."}});
}

int UpdateV11_UpdateConnectionTable(sqlite3* db) {
  TLOG(INFO, kLog, "Starting update connection table for major/minor column.\n");
  // Copies with the release-9 list, so package_version, major and minor start at 0. Connections
  // that are carried over get ssl_allow_untrust 1, whereas a row inserted later without that
  // column takes the default 0.
  return RunOnHandle(db, "UpdateV11_UpdateConnectionTable",
                     "BEGIN TRANSACTION;"
                     "ALTER TABLE connection_table RENAME TO connection_table_old;"
                     "CREATE TABLE connection_table (" CONN_COLUMNS_12_DDL ");"
                     "INSERT INTO connection_table (" CONN_COLUMNS_9 ") SELECT " CONN_COLUMNS_9
                     " FROM connection_table_old;"
                     "UPDATE connection_table SET ssl_allow_untrust = 1;"
                     "DROP TABLE connection_table_old;"
                     "END TRANSACTION;");
}

int UpdateV11_UpdateSessionTable(sqlite3* db) {
  TLOG(INFO, kLog, "Starting update session table for perm_mode column.\n");
  // The indexes are created after the old table is dropped: index names are unique in the whole
  // database and the renamed table keeps its indexes until it goes, so an earlier CREATE INDEX IF
  // NOT EXISTS would do nothing. V5 and V8 reach the same end by dropping the indexes by name.
  return RunOnHandle(db, "UpdateV11_UpdateSessionTable",
                     "BEGIN TRANSACTION;"
                     "ALTER TABLE session_table RENAME TO session_table_old;"
                     "CREATE TABLE session_table (id INTEGER primary key autoincrement, conn_id INTEGER DEFAULT 0, "
                     "share_name TEXT COLLATE NOCASE DEFAULT '', attribute INTEGER DEFAULT 0, "
                     "ctime DATATIME DEFAULT (strftime('%s','now')), view_id INTEGER DEFAULT 0, "
                     "status INTEGER DEFAULT 0, error INTEGER DEFAULT 0, share_version INTEGER DEFAULT 0, "
                     "sync_folder TEXT DEFAULT '', perm_mode INTEGER DEFAULT 0);"
                     "INSERT INTO session_table (id, conn_id, share_name, attribute, ctime, view_id, status, error, "
                     "sync_folder) SELECT id, conn_id, share_name, attribute, ctime, view_id, status, error, "
                     "sync_folder FROM session_table_old;"
                     "DROP TABLE session_table_old;"
                     "CREATE INDEX IF NOT EXISTS session_table_name_idx ON session_table (share_name);"
                     "CREATE INDEX IF NOT EXISTS session_table_view_idx ON session_table (view_id);"
                     "CREATE INDEX IF NOT EXISTS session_table_attr_idx ON session_table (attribute);"
                     "END TRANSACTION;");
}

int UpdateV11_AddLastQueryPackageVersionKey(sqlite3* db) {
  TLOG(INFO, kLog, "Starting update for last_query_package_version key.\n");
  return RunOnHandle(db, "UpdateV11_AddLastQueryPackageVersionKey",
                     "INSERT or IGNORE INTO system_table VALUES ('last_query_package_version', 0); ");
}

int UpdateV11_UpdateEventDBSchema(const ustring& event_db) {
  sqlite3* db = nullptr;
  int rc = OpenExisting(event_db, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to open event db '%s': %s (%d)\n", event_db.c_str_utf8(), OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
  static const char kScript[] =
      "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;"
      "BEGIN TRANSACTION;"
      "CREATE TABLE IF NOT EXISTS event_table (id integer primary key, fileType integer NOT NULL, "
      "isExist integer NOT NULL, syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, fileSize NUMERIC NOT NULL, "
      "fileModTime NUMERIC NOT NULL, fileCheckSum text NOT NULL, path text unique NOT NULL, "
      "macHash text NOT NULL DEFAULT '', inode INTEGER NOT NULL DEFAULT 0, execBit INTEGER NOT NULL DEFAULT 0, "
      "unixUid INTEGER NOT NULL DEFAULT 0, unixGid INTEGER NOT NULL DEFAULT 0, unixMode INTEGER NOT NULL DEFAULT 0, "
      "unixHash TEXT NOT NULL DEFAULT '', aclAttribute TEXT NOT NULL DEFAULT '', aclHash TEXT NOT NULL DEFAULT '', "
      "sharePrivDisabled INTERGER NOT NULL DEFAULT 0, sharePrivDenyList TEXT NOT NULL DEFAULT '', "
      "sharePrivRoList TEXT NOT NULL DEFAULT '', sharePrivRwList TEXT NOT NULL DEFAULT '', "
      "sharePrivHash TEXT NOT NULL DEFAULT '');"
      "CREATE INDEX IF NOT EXISTS event_table_syncID_idx ON event_table (syncID);"
      "CREATE INDEX IF NOT EXISTS event_table_maxSyncID_idx ON event_table (maxSyncID);"
      "CREATE INDEX IF NOT EXISTS event_table_path_idx ON event_table (path);"
      "CREATE INDEX IF NOT EXISTS event_table_fileCheckSum_idx ON event_table (fileCheckSum);"
      "CREATE INDEX IF NOT EXISTS event_table_macHash_idx ON event_table (macHash);"
      "CREATE INDEX IF NOT EXISTS event_table_isExist_idx ON event_table (isExist);"
      "INSERT INTO event_table (id, fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, fileCheckSum, "
      "path, macHash, inode, execBit) SELECT id, IFNULL(fileType, 0), IFNULL(isExist, 0), IFNULL(syncID, 0), "
      "IFNULL(maxSyncID, 0), IFNULL(fileSize, 0), IFNULL(fileModTime, 0), IFNULL(fileCheckSum, ''), "
      "'/' || IFNULL(path, ''), IFNULL(macHash, ''), IFNULL(inode, 0), IFNULL(execBit, 0) FROM eventinfo;"
      "CREATE TRIGGER IF NOT EXISTS event_table_delete_trigger AFTER DELETE ON event_table BEGIN "
      "UPDATE config_table SET value = '' WHERE rowid = remove_signature(OLD.id); END;"
      "INSERT OR REPLACE INTO config_table VALUES ('version', 8);"
      "DROP TABLE eventinfo;"
      "END TRANSACTION;";
  std::string why;
  rc = ExecScript(db, kScript, why);
  // Closing the last handle lets SQLite move the write-ahead log into the main file.
  // UpdateV11_UpdateEventInfo later copies that file alone, so no change may be left in the log
  // beside it.
  sqlite3_close(db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to update event db '%s' schema: %s (%d)\n", event_db.c_str_utf8(), why.c_str(), rc);
    return -1;
  }
  return 0;
}

// Clears the lowest bit, so 1001 becomes 1000 and 1000 stays. FAT keeps write times in steps of
// two seconds, and this brings the stored times to even values as well.
int UpdateV11_UpdateMtime(const ustring& event_db) {
  sqlite3* db = nullptr;
  int rc = OpenExisting(event_db, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to open event db '%s': %s (%d)\n", event_db.c_str_utf8(), OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
  std::string why;
  rc = ExecScript(db,
                  "BEGIN TRANSACTION;UPDATE event_table SET fileModTime = fileModTime & (~1);END TRANSACTION;", why);
  sqlite3_close(db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to update mtime of event db '%s': %s (%d)\n", event_db.c_str_utf8(), why.c_str(), rc);
    return -1;
  }
  return 0;
}

namespace {

// Whether an event database was converted already: event_table there, eventinfo gone.
bool IsConvertedEventDb(const ustring& event_db) {
  // A file that cannot be opened or read counts as not converted; the conversion that follows then
  // reports the error.
  sqlite3* db = nullptr;
  if (OpenExisting(event_db, &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  sqlite3_stmt* stmt = nullptr;
  bool converted = false;
  if (sqlite3_prepare_v2(db,
                         "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'event_table'), "
                         "(SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'eventinfo');",
                         -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    converted = sqlite3_column_int(stmt, 0) == 1 && sqlite3_column_int(stmt, 1) == 0;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return converted;
}

}  // namespace

// Two passes over the sessions: the first converts a copy of each event database, the second
// copies the results back. A conversion that fails for one session therefore leaves the real files
// as they were. db is the open copy of the system database, used here to find a session's sync
// folder.
int UpdateV11_UpdateEventInfo(const ClientUpdaterV2V13&, sqlite3* db, const ustring& session_folder) {
  if (!IsFileExist(session_folder, false)) {
    TLOG(INFO, kLog, "session folder path '%s' does not exist, no need to upgrade eventinfo\n",
         session_folder.c_str_utf8());
    return 0;
  }
  std::vector<ustring> names;
  std::vector<bool> copied;
  auto clean_up = [&]() {
    for (const ustring& n : names) FSRemove(SessionDb(session_folder, n, "event-db.sqlite") + ".v11_backup", false);
    return -1;
  };
  if (ListSubDirs(session_folder, names, kEventDbParts) != 0) return clean_up();
  // Index i belongs to the same session in names and in copied. A session skipped in the first
  // pass keeps false and is passed over in the second.
  copied.assign(names.size(), false);
  for (size_t i = 0; i < names.size(); ++i) {
    const ustring& n = names[i];
    const ustring event_db = SessionDb(session_folder, n, "event-db.sqlite");
    const ustring copy = event_db + ".v11_backup";
    if (!IsFileExist(event_db, false)) {
      TLOG(INFO, kLog, "event db '%s' does not exist, no need to upgrade eventinfo\n", event_db.c_str_utf8());
      continue;
    }
    // An earlier run that failed later on copied this one back converted already.
    if (IsConvertedEventDb(event_db)) {
      TLOG(INFO, kLog, "event db '%s' has event_table already, no need to upgrade eventinfo\n",
           event_db.c_str_utf8());
      continue;
    }
    if (FSCopy(event_db, copy, false) != 0) {
      TLOG(ERR, kLog, "UpdateV11_UpdateEventInfo: FSCopy from %s to %s fail\n", event_db.c_str_utf8(),
           copy.c_str_utf8());
      return clean_up();
    }
    copied[i] = true;
    TLOG(INFO, kLog, "UpdateV11_UpdateEventDBSchema at [%s].\n", copy.c_str_utf8());
    if (UpdateV11_UpdateEventDBSchema(copy) != 0) {
      TLOG(ERR, kLog, "Failed to UpdateV11_UpdateEventDBSchema at [%s].\n", copy.c_str_utf8());
      return clean_up();
    }
    ustring sync_folder;
    // This skips only the time adjustment. copied[i] is already true, so the converted schema is
    // still copied back for a folder without a session row. The id comes from the folder name:
    // folder 12 looks up id 12.
    if (GetSessionSyncFolder(db, SessionIdOf(n), sync_folder) != 1 || sync_folder.empty()) {
      TLOG(WARNING, kLog, "session #%s is missing, will not be updated\n", n.c_str_utf8());
      continue;
    }
    // Done on the copy and before the second pass, so a database that IsConvertedEventDb
    // recognises in a later run has had its times adjusted too.
    if (IsMSDOS(sync_folder)) {
      TLOG(INFO, kLog, "'%s' is FAT32 file system, update modify time\n", sync_folder.c_str_utf8());
      if (UpdateV11_UpdateMtime(copy) != 0) {
        TLOG(ERR, kLog, "Failed to update mtime for session #%s (%s).\n", n.c_str_utf8(), sync_folder.c_str_utf8());
        return clean_up();
      }
    }
  }
  for (size_t i = 0; i < names.size(); ++i) {
    const ustring event_db = SessionDb(session_folder, names[i], "event-db.sqlite");
    const ustring copy = event_db + ".v11_backup";
    if (!IsFileExist(event_db, false)) {
      TLOG(INFO, kLog, "event db '%s' does not exist, no need to replace eventinfo\n", event_db.c_str_utf8());
      continue;
    }
    if (!copied[i]) continue;
    // A failure here can leave some sessions converted and others not. The next run recognises the
    // converted ones by their tables, and it does come back to this step, because the system
    // database keeps its old release when a part fails.
    if (FSCopy(copy, event_db, true) != 0) {
      TLOG(ERR, kLog, "UpdateV11_UpdateEventInfo: FSCopy back from %s to %s fail\n", copy.c_str_utf8(),
           event_db.c_str_utf8());
      return clean_up();
    }
  }
  return 0;
}

int UpdateV11_UpdateFilterDBSchema(const ustring& filter_db) {
  // IF NOT EXISTS keeps the tables that are already there, so the script fills gaps and can be
  // repeated. OR IGNORE also leaves an older version number in place; UpdateV11_UpdateFilterDB
  // therefore writes 2 with UpdateFilterDBReleaseVer at the end.
  sqlite3* db = nullptr;
  int rc = OpenExisting(filter_db, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to open filter db '%s': %s (%d)\n", filter_db.c_str_utf8(), OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
// Adjacent string literals join, so for white_list_table the first index is named
// white_list_table_sess_id_idx. The primary key ignores conflicts: a second row with the same
// sess_id, filter_type and filter_desc is dropped without an error.
#define FILTER_LIST_TABLE(name)                                                                            \
  "CREATE TABLE IF NOT EXISTS " name " (sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, "              \
  "filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL, primary key (sess_id, filter_type, filter_desc) " \
  "ON CONFLICT IGNORE);"                                                                                    \
  "CREATE INDEX IF NOT EXISTS " name "_sess_id_idx ON " name " (sess_id);"                                  \
  "CREATE INDEX IF NOT EXISTS " name "_type_idx ON " name " (filter_type);"                                 \
  "CREATE INDEX IF NOT EXISTS " name "_desc_idx ON " name " (filter_desc);"
  static const char kScript[] =
      "PRAGMA journal_mode = WAL;PRAGMA synchronous = NORMAL;"
      "BEGIN TRANSACTION;"
      "CREATE TABLE IF NOT EXISTS config_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR NOT NULL);"
      FILTER_LIST_TABLE("white_list_table") FILTER_LIST_TABLE("filter_table") FILTER_LIST_TABLE("filter_range_table")
      "CREATE TABLE IF NOT EXISTS filter_resume_table (id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "sess_id INTEGER NOT NULL, sync_id INTEGER NOT NULL, filter_type INTEGER NOT NULL, filter_desc TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS filter_resume_table_sess_id_idx ON filter_resume_table (sess_id);"
      "CREATE TABLE IF NOT EXISTS filtered_local_event_table (sess_id INTEGER NOT NULL, file_type INTEGER NOT NULL, "
      "is_exist INTEGER NOT NULL, path TEXT NOT NULL, sync_id NUMERIC NOT NULL, file_size NUMERIC NOT NULL, "
      "file_mod_time NUMERIC NOT NULL, file_checksum TEXT NOT NULL, base_name TEXT NOT NULL, "
      "win_hash TEXT DEFAULT NULL, mac_hash TEXT DEFAULT NULL, linux_hash TEXT DEFAULT NULL, "
      "kvel_hash TEXT DEFAULT NULL, inode INTEGER, filtered_type NUMERIC NOT NULL, primary key (sess_id, path));"
      "CREATE INDEX IF NOT EXISTS filtered_local_event_table_sess_id_idx ON filtered_local_event_table (sess_id);"
      "CREATE INDEX IF NOT EXISTS filtered_local_event_table_path_idx ON filtered_local_event_table (path);"
      "CREATE INDEX IF NOT EXISTS filtered_local_event_table_filtered_type_idx ON filtered_local_event_table "
      "(filtered_type);"
      "CREATE INDEX IF NOT EXISTS filtered_local_event_table_file_size_idx ON filtered_local_event_table "
      "(file_size);"
      "CREATE INDEX IF NOT EXISTS filtered_local_event_table_base_name_idx ON filtered_local_event_table "
      "(base_name);"
      "INSERT OR IGNORE INTO config_table VALUES ('version', 2);"
      "END TRANSACTION;";
#undef FILTER_LIST_TABLE
  std::string why;
  rc = ExecScript(db, kScript, why);
  sqlite3_close(db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Failed to update filter db '%s' schema: %s (%d)\n", filter_db.c_str_utf8(), why.c_str(), rc);
    return -1;
  }
  return 0;
}

int UpdateV11_UpdateWhiteListTable(const ustring& filter_db, uint64_t session_id) {
  // Adds one row for the session, with filter_type -12 and * as filter_desc. The table drops a
  // repeated key without an error, so running this again for the same session succeeds and adds
  // nothing.
  Sql sql(sqlite3_mprintf("INSERT INTO white_list_table (sess_id, sync_id, filter_type, filter_desc) "
                          "VALUES (%llu, 0, %d, %Q)",
                          static_cast<unsigned long long>(session_id), -12, "*"));
  if (!sql.text) {
    TLOG(ERR, kLog, "UpdateV11_UpdateWhiteListTable: Failed to sqlite3_mprintf.\n");
    return -1;
  }
  sqlite3* db = nullptr;
  int rc = OpenExisting(filter_db, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "UpdateV11_UpdateWhiteListTable open db fail: %s (%d).\n", OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
  std::string why;
  rc = ExecScript(db, sql.text, why);
  sqlite3_close(db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "UpdateV11_UpdateWhiteListTable insert fail: %s (%d).\n", why.c_str(), rc);
    return -1;
  }
  return 0;
}

// Without a session folder or a filter database there is nothing to do and the result is 0.
// Otherwise the schema, one row per session and version 2 are written to a copy, and the real file
// is replaced after all of them have succeeded.
int UpdateV11_UpdateFilterDB(const ClientUpdaterV2V13&, const ustring& filter_db, const ustring& session_folder) {
  if (!IsFileExist(session_folder, false)) {
    TLOG(INFO, kLog, "session folder path '%s' does not exist, no need to upgrade filter db\n",
         session_folder.c_str_utf8());
    return 0;
  }
  if (!IsFileExist(filter_db, false)) {
    TLOG(INFO, kLog, "filter db  '%s' does not exist, no need to upgrade filter db\n", filter_db.c_str_utf8());
    return 0;
  }
  const ustring copy = filter_db + ".v11_backup";
  if (FSCopy(filter_db, copy, false) != 0) {
    TLOG(ERR, kLog, "UpdateV11_UpdateFilterDB: FSCopy from %s to %s fail\n", filter_db.c_str_utf8(),
         copy.c_str_utf8());
    FSRemove(copy, false);
    return -1;
  }
  int result = -1;
  // Only the session names are needed here and nothing below their folders is opened, so
  // ListSubDirs gets no parts to test. If the listing fails, result keeps its -1.
  std::vector<ustring> names;
  if (UpdateV11_UpdateFilterDBSchema(copy) != 0) {
    TLOG(ERR, kLog, "Failed to UpdateV11_UpdateFilterDBSchema at [%s].\n", copy.c_str_utf8());
  } else if (ListSubDirs(session_folder, names) == 0) {
    result = 0;
    for (const ustring& n : names) {
      const uint64_t id = SessionIdOf(n);
      TLOG(INFO, kLog, "UpdateV11_UpdateFilterDB for session '%s'.\n", n.c_str_utf8());
      if (UpdateV11_UpdateWhiteListTable(copy, id) != 0) {
        TLOG(ERR, kLog, "Failed to update white list table for session '%llu'\n", static_cast<unsigned long long>(id));
        result = -1;
        break;
      }
    }
    if (result == 0 && UpdateFilterDBReleaseVer(copy, 2) != 0) {
      TLOG(ERR, kLog, "Failed to UpdateFilterDBReleaseVer to 2\n");
      result = -1;
    }
    if (result == 0 && FSCopy(copy, filter_db, true) != 0) {
      TLOG(ERR, kLog, "UpdateV11_UpdateFilterDB: FSCopy back from %s to %s fail\n", copy.c_str_utf8(),
           filter_db.c_str_utf8());
      result = -1;
    }
  }
  FSRemove(copy, false);
  return result;
}

int UpdateV11_AddForceHashCheckFilterList(const ClientUpdaterV2V13& record, const ustring& session_folder) {
  if (!IsFileExist(session_folder, false)) {
    TLOG(INFO, kLog, "session folder path '%s' does not exist, no need to add force hash check list.\n",
         session_folder.c_str_utf8());
    return 0;
  }
  std::vector<ustring> names;
  if (ListSubDirs(session_folder, names, kForceHashParts) != 0) return -1;
  // The source comes from the app folder of the new root and not from the old per-user data; if it
  // cannot be copied, the V11 step fails as soon as there is one session.
  const ustring source = record.new_root + "\\app\\conf\\force-hash-check-list.filter";
  for (const ustring& n : names) {
    const ustring conf = session_folder + "\\" + n + "\\conf";
    const ustring target = conf + "\\force-hash-check-list.filter";
    // A session without its conf folder gets one; the copy alone would fail at every start.
    if (FSMKDir(conf, true) != 0 || FSCopy(source, target, false) != 0) {
      TLOG(ERR, kLog, "UpdateV11_AddForceHashCheckFilterList: FSCopy from %s to %s fail\n", source.c_str_utf8(),
           target.c_str_utf8());
      return -1;
    }
  }
  return 0;
}

// The first three parts change the working copy alone. The other three change event databases, the
// filter database and conf folders directly, before the rename that completes release 12, so they
// must bear being repeated after a failure: converted event databases are recognised, repeated
// filter rows are ignored and the conf file is copied again.
int UpdaterV11(const ClientUpdaterV2V13& record, const ustring& filter_db_path, const ustring& session_folder) {
  return RunHandleStep(
      record, {11, ".v11_backup", "UpdaterV11", "UpdaterV11: ", "UpdaterV11 ", true},
      {{UpdateV11_UpdateConnectionTable, "Failed to UpdateV11_UpdateConnectionTable."},
       {UpdateV11_UpdateSessionTable, "Failed to UpdateV11_UpdateSessionTable."},
       {UpdateV11_AddLastQueryPackageVersionKey, "Failed to UpdateV11_AddLastQueryPackageVersionKey."},
       {[&](sqlite3* db) { return UpdateV11_UpdateEventInfo(record, db, session_folder); },
        "Failed to UpdateV11_UpdateEventInfo"},
       {[&](sqlite3*) { return UpdateV11_UpdateFilterDB(record, filter_db_path, session_folder); },
        "Failed to UpdateV11_UpdateFilterWhiteListDB"},
       {[&](sqlite3*) { return UpdateV11_AddForceHashCheckFilterList(record, session_folder); },
        "Failed to UpdateV11_AddForceHashCheckFilterList."}});
}

// --- V12 and V13 -------------------------------------------------------------------------------

int UpdaterV12_UpdateConnectionTable(sqlite3* db) {
  // Carries the four columns added since release 9 along by using CONN_COLUMNS_12; user_uid,
  // user_gid and user_is_admin start at 0.
  return RunOnHandle(db, "UpdaterV12_UpdateConnectionTable",
                     "BEGIN TRANSACTION;"
                     "ALTER TABLE connection_table RENAME TO connection_table_old;"
                     "CREATE TABLE connection_table (" CONN_COLUMNS_12_DDL
                     ", user_uid INTEGER DEFAULT 0, user_gid INTEGER DEFAULT 0, user_is_admin INTEGER DEFAULT 0);"
                     "INSERT INTO connection_table (" CONN_COLUMNS_12 ") SELECT " CONN_COLUMNS_12
                     " FROM connection_table_old;"
                     "DROP TABLE connection_table_old;"
                     "END TRANSACTION;");
}

int UpdaterV12_UpdateOpenSyncFolder(sqlite3* db) {
  // Picks one folder among the sessions with bit 4 set in attribute: a share named home first,
  // then the lowest conn_id, then the lowest id. With docs on connection 1 and home on connection
  // 2, home wins; without home it would be docs.
  Sql query(sqlite3_mprintf("SELECT sync_folder from session_table WHERE attribute & %d ORDER BY (CASE WHEN "
                            "share_name = 'home' THEN 0 ELSE 1 END) ASC, conn_id ASC,id ASC LIMIT 1;",
                            4));
  if (!query.text) {
    TLOG(ERR, kLog, "UpdaterV12_UpdateOpenSyncFolder: sqlite3_mprintf failed.\n");
    return -1;
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, query.text, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "UpdaterV12_UpdateOpenSyncFolder: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(db), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  // Stays empty when no session matches, and open_folder is then stored as an empty text. That
  // counts as success, unlike a step that returns neither a row nor the regular end.
  std::string folder;
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    folder = text ? reinterpret_cast<const char*>(text) : "";
  } else if (rc == SQLITE_DONE) {
    TLOG(DEBUG, kLog, "cannnot get value.\n");
  } else {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return -1;
  }
  sqlite3_finalize(stmt);
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  TLOG(DEBUG, kLog, "get open folder '%s'\n", folder.c_str());
  Sql insert(sqlite3_mprintf("INSERT OR REPLACE into system_table values ('open_folder', '%q');", folder.c_str()));
  std::string why;
  // The null test stands first, so ExecScript is not run without a statement; the log line then
  // names the lack of memory itself, as why is empty in that case.
  if (!insert.text || (rc = ExecScript(db, insert.text, why)) != SQLITE_OK) {
    TLOG(ERR, kLog, "UpdaterV12_UpdateOpenSyncFolder: update open syncfolder fail: %s (%d).\n",
         insert.text ? why.c_str() : "out of memory", insert.text ? rc : SQLITE_NOMEM);
    return -1;
  }
  return 0;
}

int UpdaterV12(const ClientUpdaterV2V13& record) {
  return RunHandleStep(record, {12, ".v12_backup", "UpdaterV12", "UpdaterV12: ", "UpdaterV12: ", false},
                       {{UpdaterV12_UpdateConnectionTable, "UpdaterV12: Failed to connection table."},
                        {UpdaterV12_UpdateOpenSyncFolder, "UpdaterV12: Failed to add 'open_folder' to system table."}});
}

namespace {

// Deletes the new folders whole. The chain runs only while data\db\sys.sqlite is missing, so at
// this point they hold what this run has made or an interrupted one has left.
void RemoveNewFolders(const ClientUpdaterV2V13& record) {
  FSRemove(record.new_root + "/data/db", false);
  FSRemove(record.new_root + "/data/session", false);
}

}  // namespace

// Copies and does not move: the old db folder stays complete until the chain has succeeded, so a
// failed run can be repeated from the same source. Files that do not exist in the old folder are
// passed over without an error.
int UpdaterV13_ChangeDBLocation(const ClientUpdaterV2V13& record) {
  const ustring data = record.new_root + "/data";
  const ustring db = data + "/db";
  bool ok = true;
  for (const ustring* folder : {&data, &db}) {
    if (FSMKDir(*folder, true) != 0) {
      TLOG(ERR, kLog, "UpdaterV13_ChangeDBLocation: Failed to Create folder at [%s].\n", folder->c_str_utf8());
      ok = false;
      break;
    }
  }
  for (const char* file : {"sys.sqlite", "filter.sqlite", "history.sqlite"}) {
    if (!ok) break;
    const ustring from = record.current_root + "/db/" + file;
    const ustring to = db + "/" + file;
    if (!IsFileExist(from, false)) continue;
    if (FSCopy(from, to, false) != 0) {
      TLOG(ERR, kLog, "UpdaterV13_ChangeDBLocation: Failed to copy [%s] -> [%s]\n", from.c_str_utf8(),
           to.c_str_utf8());
      ok = false;
    }
  }
  if (ok) return 0;
  FSRemove(db, false);
  return -1;
}

// Takes just three filter files from a session's conf into data\session, under the same folder
// name, so that the name still leads to the session's id. The event databases stay behind. A
// session without blacklist.filter gets no folder at all, even if it has one of the other two
// files.
int UpdaterV13_ChangeSessionLocation(const ClientUpdaterV2V13& record) {
  const ustring old_sessions = record.current_root + "/session";
  if (!IsFileExist(old_sessions, false)) {
    TLOG(INFO, kLog,
         "UpdaterV13_ChangeSessionLocation: session folder path '%s' does not exist, no need to upgrade Event db\n",
         old_sessions.c_str_utf8());
    return 0;
  }
  const ustring data = record.new_root + "/data";
  const ustring new_sessions = data + "/session";
  auto fail = [&new_sessions]() {
    FSRemove(new_sessions, false);
    return -1;
  };
  std::vector<ustring> names;
  // GetSubDirList is called directly because the link tests here concern conf and its files, not
  // db; the loop below does them itself.
  if (GetSubDirList(old_sessions, names) != 0) {
    TLOG(ERR, kLog, "UpdaterV13_ChangeSessionLocation: Failed to GetSubDirList at [%s].\n", old_sessions.c_str_utf8());
    return fail();
  }
  for (const ustring* folder : {&data, &new_sessions}) {
    if (FSMKDir(*folder, true) != 0) {
      TLOG(ERR, kLog, "UpdaterV13_ChangeSessionLocation: Failed to Create folder at [%s].\n", folder->c_str_utf8());
      return fail();
    }
  }
  for (const ustring& n : names) {
    const ustring old_conf = old_sessions + "/" + n + "/conf";
    if (SkippedLink(old_conf) || SkippedLink(old_conf + "/blacklist.filter")) continue;
    if (!IsFileExist(old_conf + "/blacklist.filter", false)) {
      TLOG(INFO, kLog, "black list '%s' does not exist\n", (old_conf + "/blacklist.filter").c_str_utf8());
      continue;
    }
    const ustring session = new_sessions + "/" + n;
    const ustring conf = session + "/conf";
    for (const ustring* folder : {&session, &conf}) {
      if (FSMKDir(*folder, true) != 0) {
        TLOG(ERR, kLog, "Failed to Create folder at [%s].\n", folder->c_str_utf8());
        return fail();
      }
    }
    for (const char* file : {"blacklist.filter", "whitelist.filter", "force-hash-check-list.filter"}) {
      const ustring from = old_conf + "/" + file;
      const ustring to = conf + "/" + file;
      // whitelist.filter and force-hash-check-list.filter may be missing or be links and are then
      // left out; blacklist.filter has passed both tests above.
      if (!IsFileExist(from, false) || SkippedLink(from)) continue;
      if (FSCopy(from, to, false) != 0) {
        TLOG(ERR, kLog, "Failed to copy [%s] -> [%s]\n", from.c_str_utf8(), to.c_str_utf8());
        return fail();
      }
    }
  }
  return 0;
}

int UpdaterV13_UpdateWinMacData(const ClientUpdaterV2V13& record) {
  if (UpdaterV13_ChangeDBLocation(record) != 0) {
    TLOG(ERR, kLog, "Failed to UpdaterV13_ChangeDBLocation\n");
    RemoveNewFolders(record);
    return -1;
  }
  if (UpdaterV13_ChangeSessionLocation(record) != 0) {
    TLOG(ERR, kLog, "Failed to UpdaterV13_ChangeSessionLocation\n");
    RemoveNewFolders(record);
    return -1;
  }
  return 0;
}

// Works on history.sqlite.bkp and renames it over the file in the data folder. OR IGNORE starts
// update_cnt at 0 and leaves a count that is already there, while release_version is set to 14 in
// either case. A missing history database is no error, as UpdaterV13_ChangeDBLocation copies it
// only when the old layout has one.
int UpdaterV13_UpdateHistoryDB(const ClientUpdaterV2V13& record) {
  const ustring history = record.new_root + "/data/db/history.sqlite";
  if (!IsFileExist(history, false)) {
    TLOG(INFO, kLog, "UpdaterV13_UpdateHistoryDB: history  db is not exist at %s, finish update\n",
         history.c_str_utf8());
    return 0;
  }
  const ustring copy = history + ".bkp";
  int result = -1;
  sqlite3* db = nullptr;
  int rc;
  std::string why;
  if (FSCopy(history, copy, false) != 0) {
    TLOG(ERR, kLog, "UpdaterV13_UpdateHistoryDB: FSCopy from %s to %s fail\n", history.c_str_utf8(),
         copy.c_str_utf8());
  } else if ((rc = OpenExisting(copy, &db)) != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: Open database: %s (%d)\n", OpenError(db, rc), rc);
  } else if ((rc = ExecScript(db,
                              "BEGIN TRANSACTION;INSERT OR IGNORE INTO config_table (key, value) VALUES "
                              "('update_cnt', '0');INSERT OR REPLACE INTO config_table VALUES ('release_version', "
                              "14);END TRANSACTION;",
                              why)) != SQLITE_OK) {
    TLOG(ERR, kLog, "update history db update_cnt failed: %s (%d)\n", why.c_str(), rc);
  } else {
    result = 0;
  }
  sqlite3_close(db);
  if (result == 0 && FSRename(copy, history, false) != 0) {
    TLOG(ERR, kLog, "UpdaterV13_UpdateHistoryDB: Fail to rename %s to %s\n", copy.c_str_utf8(), history.c_str_utf8());
    result = -1;
  }
  FSRemove(copy, false);
  return result;
}

// The stamp of 14 on data\db\sys.sqlite comes last. ClientUpdaterV14 runs on exactly this release,
// and from then on the file's presence keeps the chain from running. Example: if the history step
// fails, data\db and data\session are removed, the old system database is unchanged, and the next
// start enters the chain again.
int UpdaterV13(const ClientUpdaterV2V13& record) {
  if (UpdaterV13_UpdateWinMacData(record) != 0) {
    TLOG(ERR, kLog, "Failed to UpdaterV13_UpdateWinMacData\n");
    return -1;
  }
  // From here on a failure takes the new folders away again: a data\db left at release 13
  // would keep the chain from running and the next step from accepting it, at every start.
  if (UpdaterV13_UpdateHistoryDB(record) != 0) {
    TLOG(ERR, kLog, "Failed to UpdaterV13_UpdateHistoryDB\n");
    RemoveNewFolders(record);
    return -1;
  }
  TLOG(INFO, kLog, "Update system db release_version to 14.\n");
  if (UpdateSysDBReleaseVer(record.new_root + "/data/db/sys.sqlite", 14) != 0) {
    TLOG(ERR, kLog, "Failed to UpdateSysDBReleaseVer to 14.\n");
    RemoveNewFolders(record);
    return -1;
  }
  return 0;
}
