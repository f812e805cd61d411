#include "client-updater-v2-v13.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "client-updater-util.h"
#include "file-op-win.h"
#include "log.h"
#include "sqlite-open.h"
#include "win32.h"

namespace {

const char kLog[] = "ui_mgr_debug";

ustring KnownFolder(int csidl) {
  WCHAR buf[1024] = {0};
  SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buf);
  return ustring(buf);
}

// An existing file only, for reading and writing.
int OpenExisting(const ustring& path, sqlite3** db) {
  return OpenSqliteAtWindowsPath(path, db, SQLITE_OPEN_READWRITE);
}

const char* OpenError(sqlite3* db, int rc) { return db ? sqlite3_errmsg(db) : sqlite3_errstr(rc); }

// A script that failed half-way leaves no transaction open on the handle.
void RollbackIfOpen(sqlite3* db) {
  if (db && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

// Frees an sqlite3_mprintf text when it goes.
struct Sql {
  explicit Sql(char* t) : text(t) {}
  ~Sql() { sqlite3_free(text); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  char* text;
};

enum class VersionRow { kSystem, kEvent, kFilter };

// The shape the three release writers share: one insert-or-replace of the release row.
int WriteVersionRow(const ustring& path, VersionRow which, int value) {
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

  if (has_db && DBIntegrityCheck(sys_db) != 0) {
    TLOG(ERR, kLog, "Failed to DBIntegrityCheck at [%s]\n", sys_db.c_str_utf8());
    return -1;
  }

  bool has_legacy = IsFileExist(legacy_root, false);
  if (has_sessions && has_db) {
    // The old layout is newer than the legacy one: the legacy data is not migrated.
    if (has_legacy) {
      TLOG(INFO, kLog, "Remove AppData\\Roaming\\Tessary folder.\n");
      if (FSRemove(legacy_root, false) != 0) TLOG(ERR, kLog, "Failed to remove [%s]\n", legacy_root.c_str_utf8());
    }
    has_legacy = false;
  }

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
      if (FSRename(sys_db, set_aside, false) != 0) {
        TLOG(ERR, kLog, "rename from '%s' to '%s' failed\n", sys_db.c_str_utf8(), set_aside.c_str_utf8());
        return -1;
      }
      return 0;
    }
    TLOG(INFO, kLog, "ClientUpdater: System DB and Session folder does not exist, terminating upgrade progress.\n");
    return 0;
  }

  const int release = GetSystemDBVersion(sys_db);
  if (release < 0) {
    TLOG(ERR, kLog, "Failed to get release_version from system DB.\n");
    return -1;
  }
  has_sessions = IsFileExist(sessions, false);

  // Entered at the step of the release read, then every later step in turn. The first five
  // steps need the session folder; without it they count as failed.
  switch (release <= 4 ? 4 : release) {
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
      TLOG(INFO, kLog, "Need to run updaterv13\n");
      if (UpdaterV13(*this) < 0) {
        TLOG(ERR, kLog, "====== Failed to Exec Client Updater UpdaterV13. =====\n");
        return -1;
      }
      break;
    default:
      break;  // 14 or more: the old layout is at its last release already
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

int UpdateServerNameForCustomizedPort(const ustring& path) {
  sqlite3* db = nullptr;
  int rc = OpenExisting(path, &db);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "Tessary: Open database: %s (%d)\n", OpenError(db, rc), rc);
    sqlite3_close(db);
    return -1;
  }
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

// --- steps still to be built ---------------------------------------------------------------------
// Each stands in for its step until that step exists: it says so and fails, so a chain that
// reaches it stops before anything is removed.

namespace {
int NotBuilt(const char* step) {
  TLOG(ERR, kLog, "%s is not built yet; the data stays at its release.\n", step);
  return -1;
}
}  // namespace

int UpdaterV2AndV3(const ClientUpdaterV2V13&) { return NotBuilt("UpdaterV2AndV3"); }
int UpdaterV4(const ClientUpdaterV2V13&, const ustring&) { return NotBuilt("UpdaterV4"); }
int UpdaterV5(const ClientUpdaterV2V13&, const ustring&) { return NotBuilt("UpdaterV5"); }
int UpdaterV6(const ClientUpdaterV2V13&, const ustring&) { return NotBuilt("UpdaterV6"); }
int UpdaterV7(const ClientUpdaterV2V13&) { return NotBuilt("UpdaterV7"); }
int UpdaterV8(const ClientUpdaterV2V13&, const ustring&) { return NotBuilt("UpdaterV8"); }
int UpdaterV9(const ClientUpdaterV2V13&) { return NotBuilt("UpdaterV9"); }
int UpdaterV10(const ClientUpdaterV2V13&) { return NotBuilt("UpdaterV10"); }
int UpdaterV11(const ClientUpdaterV2V13&, const ustring&, const ustring&) { return NotBuilt("UpdaterV11"); }
int UpdaterV12(const ClientUpdaterV2V13&) { return NotBuilt("UpdaterV12"); }
int UpdaterV13(const ClientUpdaterV2V13&) { return NotBuilt("UpdaterV13"); }
