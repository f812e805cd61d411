/*
 * Rules go into and come out of SQLite through one connection shared by the whole process. Public
 * operations take m_db_mutex, return -1 while the connection is null, and build their SQL with
 * sqlite3_mprintf; the private helpers rely on that lock being held. Storing only adds rows, so a
 * caller that replaces a session's rules has to remove the old ones first. Reading maps the type
 * codes back to the sets of the record, and must stay in step with the table of codes used for
 * storing.
 */
#include "filterdb.h"

#include <sqlite3.h>

#include <functional>
#include <string>

#include "daemon-db-schema.h"
#include "log.h"
#include "sqlite-open.h"

namespace {

const char* const kLog = "filter_db_debug";

// Only the inserts use these names. The SELECT and DELETE statements spell the tables out, so a
// renamed table has to be changed there as well.
const char kFilterTable[] = "filter_table";
const char kWhiteListTable[] = "white_list_table";

// Every statement creates only what is missing, so opening an existing file changes nothing.
const char kSchema[] =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "BEGIN;"
    TESSARY_FILTER_TABLES
    "INSERT or IGNORE into config_table values ('version', 15);"
    "COMMIT;";

// A statement made by sqlite3_mprintf, freed when it goes.
struct Sql {
  // Null when formatting failed, so users test it before running it; sqlite3_free accepts null.
  // Copying is disabled because two owners would free the same text twice.
  char* text;
  explicit Sql(char* t) : text(t) {}
  ~Sql() { sqlite3_free(text); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
};

// SQLite returns null for a NULL column, which becomes an empty text here. The returned pointer is
// good only until the next step or finalize, so the text is handed to a ustring at once.
ustring ColumnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* t = sqlite3_column_text(stmt, col);
  return ustring(t ? reinterpret_cast<const char*>(t) : "");
}

// A script that stops part-way leaves its transaction open, and every later statement of
// the connection would run inside it and be lost: roll it back.
void EndOpenTransaction(sqlite3* db) {
  // Autocommit is off exactly while a transaction is open. Without the test, a script that failed
  // before its BEGIN took effect would draw a second error from ROLLBACK.
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
}

// Hands each rule row of one session (type, sync id, text), from `query` with the session's id
// in it, to `each`; `caller` names the call in the log lines.
int ForEachRule(sqlite3* db, const char* query, uint64_t sess_id, const char* caller,
                const std::function<void(int64_t, FilterInfo)>& each) {
  // `query` serves as the format string, so it needs exactly one %llu, and any literal percent
  // sign in it would have to be doubled.
  Sql sql(sqlite3_mprintf(query, static_cast<unsigned long long>(sess_id)));
  if (!sql.text) {
    TLOG(ERR, kLog, "FilterDB: Failed to sqlite3_mprintf.\n");
    return -1;
  }
  TLOG(DEBUG, kLog, "%s sql : %s\n", caller, sql.text);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.text, -1, &stmt, nullptr);
  // A failed prepare leaves `stmt` null, so there is nothing to finalize on this way out.
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "%s failed1 : %s (%d).\n", caller, sqlite3_errmsg(db), rc);
    return -1;
  }
  int result = 0;
  // Rows are handed over as they are read. If a later step fails, `each` has already run for the
  // earlier ones, and the caller's record stays partly filled although the result is -1.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    each(sqlite3_column_int64(stmt, 0),
         FilterInfo(static_cast<uint64_t>(sqlite3_column_int64(stmt, 1)), ColumnText(stmt, 2)));
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: %s (%d)\n", sqlite3_errmsg(db), rc);
    result = -1;
  }
  // Reached after a failed step too, since an unfinalized statement would keep the connection from
  // closing. The error text is read before this call, which could change it.
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace

// --- FilterInfo ------------------------------------------------------------------------

void FilterInfo::clear() {
  sync_id = 0;
  filter_desc.clear();
}

void FilterInfo::set(uint64_t id, const ustring& desc) {
  sync_id = id;
  filter_desc = desc;
}

// The decimal form lets a size limit share the text column with the other rules: 1024 is stored as
// "1024".
void FilterInfo::set(uint64_t id, uint64_t number) {
  sync_id = id;
  filter_desc = ustring(std::to_string(number));
}

// --- FilterDB --------------------------------------------------------------------------

FilterDB::FilterDB() { TLOG(DEBUG, kLog, "FilterDB constructed\n"); }

FilterDB::~FilterDB() { TLOG(DEBUG, kLog, "FilterDB deconstructed\n"); }

FilterDB& FilterDB::getInstance() {
  // Constructed on the first call; the language makes that safe when several threads arrive
  // together.
  static FilterDB instance;
  return instance;
}

// The connection is set and cleared under the lock, so that an operation of another thread
// never sees it half-closed.
int FilterDB::initialize(const ustring& path) {
  std::lock_guard<std::mutex> lock(m_db_mutex);
  // The path is not compared, so a call with another path also returns 0 and the first file stays
  // in use until destroy().
  if (m_db) {
    TLOG(INFO, kLog, "FilterDB has been initialized (no-op)\n");
    return 0;
  }
  sqlite3* db = nullptr;
  int rc = OpenSqliteAtWindowsPath(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FilterDB: Failed to open database at '%s'. [%d] %s\n", path.c_str_utf8(), rc,
         db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // SQLite usually hands out a connection even when opening fails, for its error message, and
    // that connection still has to be closed.
    if (db) sqlite3_close(db);
    return -1;
  }
  // Before the schema: the UI may hold the file's lock while the daemon starts.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  char* err = nullptr;
  // sqlite3_exec stops at the first statement that fails, possibly between BEGIN and COMMIT.
  // Closing the connection below then rolls back what was left open.
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    const char* text = err ? err : sqlite3_errstr(rc);
    TLOG(ERR, kLog, "FilterDB: Failed to initialize database at '%s'. [%d] %s\n", path.c_str_utf8(), rc,
         text);
    TLOG(ERR, kLog, "FilterDB init fail %s\n", text);
    // `text` may point into `err`, so this comes after both log lines.
    sqlite3_free(err);
    sqlite3_close(db);
    return -1;
  }
  // Published only once the schema is in place, so other operations find either no connection or
  // one that is ready.
  m_db = db;
  m_filter_db_path = path;
  TLOG(INFO, kLog, "FilterDB has been initialized with location '%s'\n", path.c_str_utf8());
  return 0;
}

// May be called repeatedly, and initialize() can open a file again afterwards. Statements are
// finalized before the lock is released, so none is pending when the connection closes.
void FilterDB::destroy() {
  std::lock_guard<std::mutex> lock(m_db_mutex);
  if (m_db) {
    sqlite3_close(m_db);
    m_db = nullptr;
    m_filter_db_path.clear();
    TLOG(INFO, kLog, "FilterDB has been deinitialzed\n");
  } else {
    TLOG(INFO, kLog, "FilterDB has been deinitialzed (no-op)\n");
  }
}

int FilterDB::setFilterInfo(const char* table, uint64_t sess_id, int filter_type,
                            const FilterInfo& info) {
  // The table name goes in unquoted through %s and must be one of the constants above. The rule
  // text uses %Q, which adds the quotes and doubles inner ones: it's becomes 'it''s'.
  Sql sql(sqlite3_mprintf("INSERT INTO %s  (sess_id, sync_id, filter_type, filter_desc) VALUES (%llu, %llu, %d, %Q)",
                          table, static_cast<unsigned long long>(sess_id),
                          static_cast<unsigned long long>(info.sync_id), filter_type,
                          info.filter_desc.c_str_utf8()));
  if (!sql.text) {
    TLOG(ERR, kLog, "FilterDB: Failed to sqlite3_mprintf.\n");
    return -1;
  }
  TLOG(DEBUG, kLog, "setFilter sql : %s\n", sql.text);
  // No transaction is opened here, so each insert commits by itself.
  int rc = sqlite3_exec(m_db, sql.text, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FilterDB setFilter fail: %d.\n", rc);
    return -1;
  }
  return 0;
}

int FilterDB::setSelectiveSyncInfo(uint64_t sess_id, const SelectiveSyncInfo& info) {
  std::lock_guard<std::mutex> lock(m_db_mutex);
  if (!m_db) return -1;
  // Pairs each set with its table and type code. Allowed extensions alone go to the white list
  // table; the size limit is a single rule, not a set, and is written separately at the end.
  const struct {
    const FilterInfoSet* set;
    const char* table;
    int type;
  } kSets[] = {
      {&info.black_path, kFilterTable, FILTER_TYPE_BLACK_PATH},
      {&info.black_name, kFilterTable, FILTER_TYPE_BLACK_NAME},
      {&info.black_prefix, kFilterTable, FILTER_TYPE_BLACK_PREFIX},
      {&info.black_suffix, kFilterTable, FILTER_TYPE_BLACK_SUFFIX},
      {&info.black_glob, kFilterTable, FILTER_TYPE_BLACK_GLOB},
      {&info.black_common_prefix, kFilterTable, FILTER_TYPE_BLACK_COMMON_PREFIX},
      {&info.white_ext, kWhiteListTable, FILTER_TYPE_WHITE_EXT},
  };
  for (const auto& s : kSets)
    for (const FilterInfo& rule : *s.set)
      if (setFilterInfo(s.table, sess_id, s.type, rule) != 0) return -1;
  // Written even when empty: the row says that no limit was known.
  return setFilterInfo(kFilterTable, sess_id, FILTER_TYPE_BLACK_SIZE, info.black_size);
}

int FilterDB::ConvertFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& info) {
  return ForEachRule(
      m_db, "SELECT filter_type, sync_id, filter_desc FROM filter_table WHERE sess_id = %llu; ", sess_id,
      "ConvertFilterDBToSelectiveSyncInfo", [&info](int64_t type, FilterInfo rule) {
        // The reverse of the table in setSelectiveSyncInfo: a kind added there needs a case here,
        // or its rows are only logged when read.
        switch (type) {
          case FILTER_TYPE_BLACK_PATH: info.black_path.insert(rule); break;
          case FILTER_TYPE_BLACK_NAME: info.black_name.insert(rule); break;
          case FILTER_TYPE_BLACK_PREFIX: info.black_prefix.insert(rule); break;
          case FILTER_TYPE_BLACK_SUFFIX: info.black_suffix.insert(rule); break;
          // setSelectiveSyncInfo does not put this code in this table. A row that has it with the
          // text "tmp" joins the suffixes as ".tmp".
          case FILTER_TYPE_WHITE_EXT:
            // An extension kept in the black list's table: the suffix with its dot.
            rule.filter_desc = ustring(".") + rule.filter_desc;
            info.black_suffix.insert(rule);
            break;
          case FILTER_TYPE_BLACK_GLOB: info.black_glob.insert(rule); break;
          case FILTER_TYPE_BLACK_COMMON_PREFIX: info.black_common_prefix.insert(rule); break;
          // Assigned, not inserted, so with several size rows the last one read counts.
          case FILTER_TYPE_BLACK_SIZE: info.black_size = rule; break;
          // An unknown code does not fail the read; the row is skipped and the rest still load.
          default:
            TLOG(ERR, kLog, "Unknow filter_type: %llu\n", static_cast<unsigned long long>(type));
            break;
        }
      });
}

int FilterDB::ConvertWhiteFilterDBToSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& info) {
  return ForEachRule(
      m_db, "SELECT filter_type, sync_id, filter_desc FROM white_list_table WHERE sess_id = %llu;", sess_id,
      "ConvertWhiteFilterDBToSelectiveSyncInfo", [&info](int64_t type, FilterInfo rule) {
        // This table holds a single kind of rule, so other codes are logged and passed over.
        if (type != FILTER_TYPE_WHITE_EXT) {
          TLOG(ERR, kLog, "Unknow filter_type: %llu\n", static_cast<unsigned long long>(type));
          return;
        }
        info.white_ext.insert(rule);
      });
}

int FilterDB::getSelectiveSyncInfo(uint64_t sess_id, SelectiveSyncInfo& info) {
  std::lock_guard<std::mutex> lock(m_db_mutex);
  if (!m_db) return -1;
  // If this first read fails, the white list is not read, and the record may already hold some
  // rules.
  if (ConvertFilterDBToSelectiveSyncInfo(sess_id, info) != 0) return -1;
  return ConvertWhiteFilterDBToSelectiveSyncInfo(sess_id, info);
}

int FilterDB::removeSelectiveSyncInfo(uint64_t sess_id) {
  std::lock_guard<std::mutex> lock(m_db_mutex);
  if (!m_db) return -1;
  const unsigned long long id = static_cast<unsigned long long>(sess_id);
  // Both deletes share one transaction, which END commits, so a failure in the second also undoes
  // the first.
  Sql sql(sqlite3_mprintf(
      "BEGIN; DELETE FROM filter_table WHERE sess_id = %llu; DELETE FROM white_list_table WHERE sess_id = %llu; END; ",
      id, id));
  if (!sql.text) {
    TLOG(ERR, kLog, "FilterDB: Failed to sqlite3_mprintf.\n");
    return -1;
  }
  TLOG(DEBUG, kLog, "removeSelectiveSyncInfo: SQL = %s\n", sql.text);
  int rc = sqlite3_exec(m_db, sql.text, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FiltetDB::removeSelectiveSyncInfo(%d): sess_id = %llu\n", rc, id);
    // Comes after the failed script and still under the lock, so no other operation can run inside
    // the leftover transaction.
    EndOpenTransaction(m_db);
    return -1;
  }
  return 0;
}

int FilterDB::setConfigItem(const ustring& key, const ustring& value) {
  std::lock_guard<std::mutex> lock(m_db_mutex);
  if (!m_db) return -1;
  // %Q quotes and escapes both texts, so they may contain apostrophes.
  Sql sql(sqlite3_mprintf("INSERT OR REPLACE INTO config_table  (key, value) VALUES(%Q, %Q);", key.c_str_utf8(),
                          value.c_str_utf8()));
  if (!sql.text) {
    TLOG(ERR, kLog, "FilterDB: sqlite3_mprintf failed.\n");
    return -1;
  }
  int rc = sqlite3_exec(m_db, sql.text, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "setConfigItem fail: %s (%d).\n", sqlite3_errmsg(m_db), rc);
    return -1;
  }
  return 0;
}
