/*
 * Keeps the client's sync state in one SQLite database: a row for each synced path, the filtered
 * events, the recycle-bin records and a few settings. initialize() must succeed before use; until
 * then, and after destroy(), the database methods return -1. Public operations take m_dbMutex and
 * then call helpers that expect it to be held, while execOwned takes it by itself. Paths tie the
 * tables together, and the id of an event row names its signature file below m_signPath.
 * Statements that run often are kept prepared in m_stmts, and settings are remembered in memory
 * until a write or another connection's commit makes them stale.
 */
#include "eventdb.h"

#include <sqlite3.h>

#include <cinttypes>
#include <string>

#include "daemon-clock.h"
#include "daemon-db-schema.h"
#include "file-op-win.h"
#include "log.h"
#include "sqlite-open.h"
#include "sqlite-util.h"
#include "win32.h"

namespace {

const char* const kLog = "event_db_debug";

// Runs at each opening, so each step must be harmless on a file that already has data: tables are
// created only if absent and the settings are inserted only if their key is new. A column added to
// a CREATE here therefore does not reach an existing table. The setters of config_table only
// update, so a key needs its row from here before it can be changed. The journal mode stands
// before BEGIN because SQLite cannot switch to or from WAL inside a transaction.
const char kSchema[] =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "BEGIN;"
    TESSARY_EVENT_TABLE_CREATE
    "CREATE TABLE IF NOT EXISTS config_table ("
    "key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "value VARCHAR NOT NULL);"
    "CREATE TABLE IF NOT EXISTS server_filter_table ("
    "id integer primary key, "
    "isExist integer NOT NULL, "
    "fileType integer NOT NULL, "
    "filterType integer NOT NULL, "
    "syncID NUMERIC NOT NULL, "
    "maxSyncID NUMERIC NOT NULL, "
    "name TEXT NOT NULL, "
    "fileSize NUMERIC NOT NULL, "
    "fileModTime NUMERIC NOT NULL, "
    "fileCheckSum text NOT NULL, "
    "path text unique NOT NULL, "
    "macHash text NOT NULL DEFAULT '', "
    "execBit INTEGER NOT NULL DEFAULT 0, "
    "unixUid INTEGER NOT NULL DEFAULT 0, "
    "unixGid INTEGER NOT NULL DEFAULT 0, "
    "unixMode INTEGER NOT NULL DEFAULT 0, "
    "inode INTEGER NOT NULL DEFAULT 0, "
    "aclAttribute TEXT NOT NULL DEFAULT '', "
    "aclHash TEXT NOT NULL DEFAULT '', "
    "sharePrivDisabled INTEGER NOT NULL DEFAULT 0, "
    "sharePrivDenyList TEXT NOT NULL DEFAULT '', "
    "sharePrivRoList TEXT NOT NULL DEFAULT '', "
    "sharePrivRwList TEXT NOT NULL DEFAULT '', "
    "sharePrivHash TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS local_filter_table ("
    "fileType INTEGER NOT NULL, "
    "isExist INTEGER NOT NULL, "
    "filterType integer NOT NULL, "
    "syncID NUMERIC NOT NULL, "
    "maxSyncID NUMERIC NOT NULL, "
    "name TEXT NOT NULL, "
    "fileSize INTEGER, "
    "fileCheckSum TEXT NOT NULL, "
    "fileModTime NUMERIC NOT NULL, "
    "path TEXT UNIQUE NOT NULL, "
    "macHash text NOT NULL DEFAULT '', "
    "execBit INTEGER, "
    "unixUid INTEGER, "
    "unixGid INTEGER, "
    "unixMode INTEGER, "
    "inode INTEGER NOT NULL DEFAULT 0, "
    "aclAttribute TEXT NOT NULL DEFAULT '', "
    "aclHash TEXT NOT NULL DEFAULT '', "
    "sharePrivDisabled INTEGER NOT NULL DEFAULT 0, "
    "sharePrivDenyList TEXT NOT NULL DEFAULT '', "
    "sharePrivRoList TEXT NOT NULL DEFAULT '', "
    "sharePrivRwList TEXT NOT NULL DEFAULT '', "
    "sharePrivHash TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS recycle_bin_table ("
    "id integer primary key, "
    "path text unique NOT NULL, "
    "fileSize NUMERIC NOT NULL, "
    "fileCheckSum text NOT NULL, "
    "macHash text default NULL, "
    "time NUMERIC NOT NULL);"
    TESSARY_EVENT_TABLE_INDEXES
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_fileCheckSum_idx ON recycle_bin_table (fileCheckSum);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_macHash_idx ON recycle_bin_table (macHash);"
    "CREATE INDEX IF NOT EXISTS recycle_bin_table_time_idx ON recycle_bin_table (time);"
    "CREATE INDEX IF NOT EXISTS server_filter_table_path_idx ON server_filter_table (path);"
    "CREATE INDEX IF NOT EXISTS local_filter_table_path_idx ON local_filter_table (path);"
    "INSERT or IGNORE into config_table VALUES ('sync_id', '0');"
    "INSERT or IGNORE into config_table VALUES ('version', 15);"
    "INSERT or IGNORE into config_table VALUES ('uid', 0);"
    "INSERT or IGNORE into config_table VALUES ('group', '');"
    "INSERT or IGNORE into config_table VALUES ('is_admin', '');"
    TESSARY_EVENT_TABLE_DELETE_TRIGGER
    "COMMIT;";

// The columns of a stored row after isExist, in the order of setSingleRecord's values.
const char kRowColumns[] =
    "syncID, maxSyncID, fileType, fileSize, fileCheckSum, fileModTime, localFileModTime, "
    "execBit, macHash, unixUid, unixGid, unixMode, unixHash, aclAttribute, aclHash, "
    "sharePrivDisabled, sharePrivDenyList, sharePrivRoList, sharePrivRwList, sharePrivHash, "
    "serverExecBit, serverUnixUid, serverUnixGid, serverUnixMode, serverAclAttribute, "
    "serverAclHash, serverSharePrivDisabled, serverSharePrivDenyList, serverSharePrivRoList, "
    "serverSharePrivRwList, serverSharePrivHash, inode, path";

// A NULL column becomes an empty string.
ustring ColumnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* text = sqlite3_column_text(stmt, col);
  return text ? ustring(reinterpret_cast<const char*>(text)) : ustring();
}

// A row's statements with its values bound as ?1 to ?33, in kRowColumns' order: the insert
// adds the row when the path has none; otherwise the update (changes() = 0) rewrites it in
// place, so its id, and with it its signature file's name, stays.
std::string RowInsertSQL() {
  // isExist is the literal 1, so the bound values start with syncID at ?1 and end with path at
  // ?33.
  std::string sql = std::string("INSERT OR IGNORE INTO event_table (isExist, ") + kRowColumns + ") VALUES (1";
  for (int i = 1; i <= 33; ++i) sql += ", ?" + std::to_string(i);
  return sql + ");";
}

// Cuts kRowColumns at its commas and numbers the pieces, giving ", syncID = ?1, maxSyncID = ?2"
// and so on. Both statements thus take the same values from BindRow. After the last column no
// comma is found; start then passes the end of the text and the loop stops.
std::string RowUpdateSQL() {
  std::string sql = "UPDATE event_table SET isExist  = 1";
  std::string columns = kRowColumns;
  size_t start = 0;
  for (int i = 1; start < columns.size(); ++i) {
    size_t comma = columns.find(',', start);
    if (comma == std::string::npos) comma = columns.size();
    sql += ", " + columns.substr(start, comma - start) + " = ?" + std::to_string(i);
    start = comma + 1;
    while (start < columns.size() && columns[start] == ' ') ++start;
  }
  // changes() tells how many rows the last finished insert, update or delete touched. It is 1 when
  // the insert before this added the row, and then nothing matches here. No other writing
  // statement may run between the two. The path is ?33, so it must stay last in kRowColumns.
  return sql + " WHERE changes() = 0 AND path = ?33;";
}

// Built once, at first use, so that the text handed to the statement cache stays at one address
// for the life of the program.
const std::string& RowInsert() {
  static const std::string sql = RowInsertSQL();
  return sql;
}

const std::string& RowUpdate() {
  static const std::string sql = RowUpdateSQL();
  return sql;
}

const char kBegin[] = "BEGIN TRANSACTION;";
const char kEnd[] = "END TRANSACTION;";
// This and the next statement match the exact path: filtered events below a stored folder remain.
const char kDropLocalFiltered[] = "DELETE FROM local_filter_table WHERE path = ?1;";
const char kDropServerFiltered[] = "DELETE FROM server_filter_table WHERE path = ?1;";
// Adds a folder row for a parent that has none, with syncID 0, the given maxSyncID and the two
// times of the record below it. A parent that exists is left alone by OR IGNORE, its times
// included.
const char kParentInsert[] =
    "INSERT OR IGNORE INTO event_table (isExist, syncID, maxSyncID, fileType, fileSize, fileCheckSum, "
    "macHash, unixHash, inode, path, fileModTime, localFileModTime, execBit, serverExecBit, "
    "aclAttribute, aclHash, serverAclAttribute, serverAclHash, unixUid, unixGid, serverUnixUid, "
    "serverUnixGid, unixMode, serverUnixMode, sharePrivDisabled, serverSharePrivDisabled) "
    "VALUES (1, 0, ?1, 1, 0, '', '', '', 0, ?2, ?3, ?4, 1, 1, '', '', '', '', 0, 0, 0, 0, 1877, "
    "1877, 0, 0);";
// Runs right after kParentInsert and acts only if that added nothing. The last test lets maxSyncID
// rise but never fall.
const char kParentUpdate[] =
    "UPDATE event_table SET maxSyncID = ?1 WHERE changes() = 0 AND path = ?2 AND maxSyncID < ?1;";
// Stands alone without an insert before it, so it has no changes() test, and a missing parent
// stays missing.
const char kParentRaise[] = "UPDATE event_table SET maxSyncID = ?1 WHERE path = ?2 AND maxSyncID < ?1;";
// getEventInfo reads these columns by number, 0 for id up to 23 for path, so a change in the order
// must be made there too. The server-side columns are not read.
const char kReadRow[] =
    "SELECT id, isExist, syncID, maxSyncID, fileType, fileSize, fileCheckSum, macHash, localFileModTime, "
    "fileModTime, execBit, unixUid, unixGid, unixMode, unixHash, aclAttribute, aclHash, "
    "sharePrivDisabled, sharePrivDenyList, sharePrivRoList, sharePrivRwList, sharePrivHash, inode, "
    "path  from event_table where path = ?1";

// Binds values in turn, keeping the first failure.
struct Binder {
  sqlite3_stmt* stmt;
  // SQLite numbers parameters from 1, so the counter is raised before each bind. It moves on after
  // a failure too, though nothing more is bound.
  int index = 0;
  int rc = SQLITE_OK;
  explicit Binder(sqlite3_stmt* s) : stmt(s) {}
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the text need not outlive the call.
  Binder& Text(const ustring& v) {
    ++index;
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, index, v.c_str_utf8(), -1, SQLITE_TRANSIENT);
    return *this;
  }
  Binder& Num(int64_t v) {
    ++index;
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, index, v);
    return *this;
  }
};

// The 33 values of a row, in kRowColumns' order.
int BindRow(sqlite3_stmt* stmt, const DBFileInfo& r) {
  Binder b(stmt);
  // The position in this chain is the parameter number: fileModTime is the sixth call and lands in
  // ?6. A new column needs a call at the same place as in kRowColumns, and the count of 33 in the
  // two statement builders has to follow.
  b.Num(static_cast<int64_t>(r.syncID)).Num(static_cast<int64_t>(r.maxSyncID))
      .Num(static_cast<unsigned>(r.fileType)).Num(static_cast<int64_t>(r.fileSize)).Text(r.fileCheckSum)
      .Num(r.fileModTime).Num(r.localFileModTime).Num(r.execBit).Text(r.macHash).Num(r.unixUid)
      .Num(r.unixGid).Num(r.unixMode).Text(r.unixHash).Text(r.aclAttribute).Text(r.aclHash)
      .Num(r.sharePrivDisabled).Text(r.sharePrivDenyList).Text(r.sharePrivRoList).Text(r.sharePrivRwList)
      .Text(r.sharePrivHash).Num(r.serverExecBit).Num(r.serverUnixUid).Num(r.serverUnixGid)
      .Num(r.serverUnixMode).Text(r.serverAclAttribute).Text(r.serverAclHash)
      .Num(r.serverSharePrivDisabled).Text(r.serverSharePrivDenyList).Text(r.serverSharePrivRoList)
      .Text(r.serverSharePrivRwList).Text(r.serverSharePrivHash).Num(static_cast<int64_t>(r.inode))
      .Text(r.path);
  return b.rc;
}

// The SQL function remove_signature(id), which deletes the signature file of a row. It reads the
// folder through the pointer given at registration, so it sees the value m_signPath has at the
// time of the call. The result is 0 whether or not a file was removed, so a failed removal does
// not stop the SQL that called it.
void RemoveSignatureFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc == 1) {
    uint64_t id = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
    const ustring* sign = static_cast<const ustring*>(sqlite3_user_data(ctx));
    // With an empty folder the joined path would begin at "/", outside the signature folder, so
    // nothing is removed then.
    if (id != 0 && sign && !sign->empty())
      FSRemove(*sign + "/" + FileEventDB::path_convert(id), false);
  }
  sqlite3_result_int(ctx, 0);
}

// The SQL function base_name(path), which lets a query that copies rows from event_table fill a
// name column it does not have. NULL gives an empty name.
void BaseNameFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const unsigned char* text = argc == 1 ? sqlite3_value_text(argv[0]) : nullptr;
  ustring name = FileEventDB::BaseName(text ? ustring(reinterpret_cast<const char*>(text)) : ustring());
  sqlite3_result_text(ctx, name.c_str_utf8(), static_cast<int>(name.length()), SQLITE_TRANSIENT);
}

// The path and what lies below it, by a literal prefix test of bound text rather than a
// pattern, so names holding "*", "?", "[" or "%" match only themselves. Under the column's
// binary order the texts beginning with P + "/" are exactly those from P + "/" up to, not
// including, P + "0" ('0' follows '/'), a range the path index serves.
const char kPathOrBelow[] = "(path = ?1 OR (path >= ?1 || '/' AND path < ?1 || '0'))";

}  // namespace

void DBFileInfo::Clear() {
  isExist = 0;
  syncID = 0;
  maxSyncID = 0;
  fileType = 0;
  fileSize = 0;
  fileModTime = 0;
  execBit = 0;
  unixUid = 0;
  unixGid = 0;
  unixMode = 0;
  sharePrivDisabled = 0;
  inode = 0;
  fileCheckSum.clear();
  macHash.clear();
  unixHash.clear();
  aclAttribute.clear();
  aclHash.clear();
  sharePrivDenyList.clear();
  sharePrivRoList.clear();
  sharePrivRwList.clear();
  sharePrivHash.clear();
  path.clear();
  signaturePath.clear();
}

PObject DBFileInfo::ToPObject() const {
  PObject o;
  o["isExist"] = isExist;
  // The 64-bit ids, the size and the inode are converted explicitly to the integer type of
  // PObject.
  o["syncID"] = static_cast<PObject::integer_type>(syncID);
  o["maxSyncID"] = static_cast<PObject::integer_type>(maxSyncID);
  o["fileType"] = fileType;
  o["fileSize"] = static_cast<PObject::integer_type>(fileSize);
  o["fileCheckSum"] = fileCheckSum;
  o["macHash"] = macHash;
  o["fileModTime"] = fileModTime;
  o["execBit"] = execBit;
  o["unixUid"] = unixUid;
  o["unixGid"] = unixGid;
  o["unixMode"] = unixMode;
  o["unixHash"] = unixHash;
  o["aclAttribute"] = aclAttribute;
  o["aclHash"] = aclHash;
  o["sharePrivDisabled"] = sharePrivDisabled;
  o["sharePrivDenyList"] = sharePrivDenyList;
  o["sharePrivRoList"] = sharePrivRoList;
  o["sharePrivRwList"] = sharePrivRwList;
  o["sharePrivHash"] = sharePrivHash;
  o["inode"] = static_cast<PObject::integer_type>(inode);
  o["path"] = path;
  o["signaturePath"] = signaturePath;
  o["serverExecBit"] = serverExecBit;
  o["serverUnixUid"] = serverUnixUid;
  o["serverUnixGid"] = serverUnixGid;
  o["serverUnixMode"] = serverUnixMode;
  o["serverAclAttribute"] = serverAclAttribute;
  o["serverAclHash"] = serverAclHash;
  o["serverSharePrivDisabled"] = serverSharePrivDisabled;
  o["serverSharePrivDenyList"] = serverSharePrivDenyList;
  o["serverSharePrivRoList"] = serverSharePrivRoList;
  o["serverSharePrivRwList"] = serverSharePrivRwList;
  o["serverSharePrivHash"] = serverSharePrivHash;
  return o;
}

// Only the statement cache is made here; the database is opened by initialize().
FileEventDB::FileEventDB() : m_stmts(new sqlutil::StatementCache()) { TLOG(DEBUG, kLog, "event db <%p> is created\n", static_cast<void*>(this)); }

FileEventDB::~FileEventDB() {
  destroy();
  TLOG(DEBUG, kLog, "event db <%p> is deleted\n", static_cast<void*>(this));
}

// Turns a row id into a relative file path, two hex digits per byte, highest byte first, without
// leading zero bytes. 0x1234 gives "12/.34", 5 gives ".05" and 0 gives ".00". The dot keeps files
// apart from folders: id 0x12 is the file ".12", while "12" is the folder that holds 0x1200 to
// 0x12ff.
ustring FileEventDB::path_convert(uint64_t id) {
  static const char kHex[] = "0123456789abcdef";
  // The search starts at the top byte of the 64-bit id and stops at byte 0, so an id of 0 still
  // gets a name.
  int top = 7;
  while (top > 0 && ((id >> (top * 8)) & 0xff) == 0) --top;
  std::string name;
  for (int i = top; i >= 0; --i) {
    unsigned byte = static_cast<unsigned>((id >> (i * 8)) & 0xff);
    if (i == 0) name += '.';
    name += kHex[byte >> 4];
    name += kHex[byte & 0xf];
    if (i != 0) name += '/';
  }
  return ustring(name);
}

// Gives the part after the last slash: "/a/b" gives "b" and a text without a slash comes back
// whole. "/" and "/a/" both give an empty name, since nothing follows their last slash.
ustring FileEventDB::BaseName(const ustring& path) {
  ustring::size_type slash = path.rfind('/');
  // npos is the 32-bit -1, as the log has always shown a missing slash.
  TLOG(DEBUG, kLog, "path = %s, slash = %u\n", path.c_str_utf8(), static_cast<unsigned>(slash));
  ustring name;
  if (slash == ustring::npos)
    name = path;
  else if (slash + 1 < path.length())
    name = path.substr(slash + 1);
  TLOG(DEBUG, kLog, "path(%s) -> base_name(%s)\n", path.c_str_utf8(), name.c_str_utf8());
  return name;
}

// Doubles single quotes, so "it's" becomes "it''s"; the caller still has to put the quotes around
// it. An empty result can also mean that memory ran out.
std::string FileEventDB::EscapeString(const std::string& text) {
  char* escaped = sqlite3_mprintf("%q", text.c_str());
  if (!escaped) return std::string();
  std::string out(escaped);
  sqlite3_free(escaped);
  return out;
}

// Opens or creates the file, brings the schema up and registers the SQL functions, all on a local
// handle. A failure closes that handle and leaves the object unopened, so the call can be
// repeated.
int FileEventDB::initialize(const ustring& location) {
  // A second call does nothing, even with another location; destroy() has to come first.
  if (m_db) {
    TLOG(INFO, kLog, "FileEventDB has been initialized (no-op)\n");
    return 0;
  }
  // SQLite opens host files: the location is a Windows path of a mapped drive.
  sqlite3* db = nullptr;
  int rc = OpenSqliteAtWindowsPath(location, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FileEventDB: Failed to open database at '%s'. [%d] %s\n", location.c_str_utf8(), rc,
         db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // SQLite can hand back a handle even when opening fails. It carries the error text and still
    // has to be closed.
    if (db) sqlite3_close(db);
    return -1;
  }
  char* err = nullptr;
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FileEventDB: Failed to initialize database at '%s'. [%d] %s\n", location.c_str_utf8(),
         rc, err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    sqlite3_close(db);
    return -1;
  }
  // What is registered is the address of m_signPath, not its text, so the field may be filled in
  // further down. The field has to live as long as the connection does.
  rc = sqlite3_create_function(db, "remove_signature", 1, SQLITE_UTF8, &m_signPath, RemoveSignatureFunc,
                               nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function(db, "base_name", 1, SQLITE_UTF8, nullptr, BaseNameFunc, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FileEventDB: Failed to create function. %s (%d)\n", sqlite3_errmsg(db), rc);
    sqlite3_close(db);
    return -1;
  }
  // With this setting on, SQLite also fires delete triggers for the rows that a REPLACE pushes
  // out. It belongs to the connection and is not stored in the file, so it is set at each opening.
  rc = sqlite3_exec(db, "PRAGMA recursive_triggers = true;", nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FileEventDB: Failed to enable recursive triggers. %s (%d)\n",
         err ? err : sqlite3_errstr(rc), rc);
    sqlite3_free(err);
    sqlite3_close(db);
    return -1;
  }
  // The handle becomes visible to the other methods only now, after all SQL steps have succeeded.
  m_db = db;
  m_eventDBPath = location;
  // The folders lie beside the file, whichever separator the location was written with (a
  // location of backslashes only would otherwise put them at the drive's root).
  ustring::size_type slash = location.find_last_of(std::string("/\\"));
  // "C:/data/event.db" gives "C:/data". A bare file name has no folder part and gets ".".
  ustring dir = slash == ustring::npos ? ustring(".") : location.substr(0, slash);
  // Only the name is set here. setSignature creates the folders below it when the first signature
  // needs them.
  m_signPath = dir + "/sign";
  m_profilePath = dir + "/profiles";
  FSMKDir(m_profilePath, true);
  TLOG(INFO, kLog, "FileEventDB has been initialized with location '%s'\n", location.c_str_utf8());
  TLOG(INFO, kLog, "FileEventDB::m_signPath has been initialized with location '%s'\n", m_signPath.c_str_utf8());
  return 0;
}

// Closes the database and forgets all that was read from it; calling it again, or without an open
// database, does no harm. It takes no lock, so other threads must have finished with the object.
void FileEventDB::destroy() {
  m_eventDBPath.clear();
  m_profilePath.clear();
  m_signPath.clear();
  // Kept statements go first: a connection with statements left does not close.
  m_stmts->Clear();
  m_configText.clear();
  m_uidKept = m_syncIdKept = false;
  // Data versions can be compared within one connection only. This start value makes the first
  // check on a new connection reload the settings.
  m_dataVersion = -1;
  if (m_db) {
    sqlite3_close(m_db);
    m_db = nullptr;
    TLOG(INFO, kLog, "FileEventDB has been deinitialzed\n");
  } else {
    TLOG(INFO, kLog, "FileEventDB has been deinitialzed (no-op)\n");
  }
}

// A script that stops part-way leaves its transaction open; every later write on the
// connection would land in it and be lost at close. So it is rolled back here.
int FileEventDB::execScript(const char* sql, std::string& message) {
  char* err = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return SQLITE_OK;
  // SQLite may fail to allocate its message, so the general text for the code stands in.
  message = err ? err : sqlite3_errstr(rc);
  sqlite3_free(err);
  // Autocommit is off only while a transaction is open. Some errors make SQLite roll back by
  // itself, and a second ROLLBACK would then fail.
  if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
  return rc;
}

// Runs one statement and takes over its text, which must come from sqlite3_mprintf: it is freed
// here on success and on failure. A null text means that the caller's formatting failed and gives
// -1. The mutex is taken here and is not recursive, so callers must have let go of it.
int FileEventDB::execOwned(char* sql) {
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf failed\n");
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_dbMutex);
  int result = -1;
  if (m_db) {
    int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
      result = 0;
    else
      TLOG(ERR, kLog, "sqlite3_exec: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  }
  sqlite3_free(sql);
  return result;
}

// Gives the prepared statement for a text out of m_stmts, or null after logging. The cache owns
// it, so callers reset it and never finalize it. The mutex must be held and m_db must be open.
sqlite3_stmt* FileEventDB::kept(const char* sql) {
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = m_stmts->Get(m_db, sql, rc);
  if (!stmt) TLOG(ERR, kLog, "sqlite3_prepare_v2: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return stmt;
}

// Runs a bound statement to its end and throws away any rows. The reset happens after a failure
// too, so the statement can be bound again and holds no lock on the database. SQLITE_DONE is
// turned into SQLITE_OK, which lets callers chain steps with one test.
int FileEventDB::runKept(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// To be called under the mutex before a remembered setting is used. The number read does not
// change for commits made on this connection, which is why the setters call forgetConfig
// themselves.
void FileEventDB::checkConfigKept() {
  // SQLite's count of commits by other connections: the kept values hold while it stands.
  sqlite3_stmt* stmt = kept("PRAGMA data_version;");
  // -2 marks a version that could not be read. The remembered values are then dropped, and dropped
  // again at each check until a read succeeds.
  int64_t version = -2;
  if (stmt && sqlite3_step(stmt) == SQLITE_ROW) version = sqlite3_column_int64(stmt, 0);
  // Without the reset the statement would stay on its row and keep its read open.
  if (stmt) sqlite3_reset(stmt);
  if (version != -2 && version == m_dataVersion) return;
  m_dataVersion = version;
  m_configText.clear();
  m_uidKept = m_syncIdKept = false;
}

// uid and sync_id can be remembered twice, as a number and as text through getConfigStrByKey. Both
// copies go, so whichever setter ran, neither getter returns the old value.
void FileEventDB::forgetConfig(const std::string& key) {
  m_configText.erase(key);
  if (key == "uid") m_uidKept = false;
  if (key == "sync_id") m_syncIdKept = false;
}

// --- per-session values ------------------------------------------------------------------

int FileEventDB::updateUid(uint32_t uid) {
  char* sql = sqlite3_mprintf("UPDATE config_table SET value = '%u' WHERE key = 'uid';", uid);
  {
    // The braces end this lock before execOwned takes the same mutex; holding it across the call
    // would deadlock.
    std::lock_guard<std::mutex> lock(m_dbMutex);
    forgetConfig("uid");
  }
  return execOwned(sql);
}

namespace {

// The first column of the first row of `sql`: 1 read, -1 after an error line (no row too).
int ReadOne(sqlite3* db, const char* sql, sqlite3_stmt** out) {
  // On success the statement is handed over standing on its row, and the caller reads it and must
  // finalize it. On failure nothing is handed over. A missing row counts as a failure.
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_prepare_v2: [%d] %s\n", rc, sqlite3_errmsg(db));
    return -1;
  }
  rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return -1;
  }
  *out = stmt;
  return 1;
}

}  // namespace

int FileEventDB::getUid(uint32_t& uid) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  // Another connection may have changed the file, so this comes before the remembered number is
  // trusted.
  checkConfigKept();
  if (m_uidKept) {
    uid = m_uid;
    return 0;
  }
  sqlite3_stmt* stmt = nullptr;
  if (ReadOne(m_db, "SELECT value FROM config_table WHERE key='uid';", &stmt) != 1) return -1;
  // The value is stored as text and SQLite converts it to a number while reading.
  uid = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  m_uid = uid;
  m_uidKept = true;
  return 0;
}

// Stores the id as decimal text. The buffer is far larger than needed: a 64-bit number has at most
// 20 digits.
int FileEventDB::setSyncId(uint64_t id) {
  char sql[1024];
  sqlite3_snprintf(sizeof sql, sql, "UPDATE config_table SET value = '%llu' WHERE key = 'sync_id';",
                   static_cast<unsigned long long>(id));
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  // Forgotten before the write and under the same lock, so even after a failed write the next
  // reader goes to the file.
  forgetConfig("sync_id");
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
  }
  return 0;
}

// Works as getUid does: the remembered number if it still holds, otherwise the row, which is then
// remembered. The output is left alone on failure.
int FileEventDB::getSyncId(uint64_t& id) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  checkConfigKept();
  if (m_syncIdKept) {
    id = m_syncId;
    return 0;
  }
  sqlite3_stmt* stmt = nullptr;
  if (ReadOne(m_db, "SELECT value FROM config_table WHERE key = 'sync_id';", &stmt) != 1) return -1;
  id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  m_syncId = id;
  m_syncIdKept = true;
  return 0;
}

// Changes a setting that already has a row. For an unknown key no row matches, nothing is stored
// and the result is still 0.
int FileEventDB::updateConfigStrByKey(const ustring& key, const ustring& value) {
  char* sql = sqlite3_mprintf("UPDATE config_table SET value = %Q WHERE key = %Q;", value.c_str_utf8(),
                              key.c_str_utf8());
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf failed: key = '%s', value = '%s'\n", key.c_str_utf8(),
         value.c_str_utf8());
    return -1;
  }
  {
    std::lock_guard<std::mutex> lock(m_dbMutex);
    // The lock covers only this step and is released before execOwned takes it again.
    forgetConfig(key.c_str_utf8());
  }
  return execOwned(sql);
}

// Returns 0 with the value, or -1 if the database is closed, the read fails or the key has no row;
// value is unchanged then.
int FileEventDB::getConfigStrByKey(const ustring& key, ustring& value) {
  char* sql = sqlite3_mprintf("SELECT ifnull(value, '') FROM config_table WHERE key=%Q", key.c_str_utf8());
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf failed: key '%s'\n", key.c_str_utf8());
    return -1;
  }
  std::lock_guard<std::mutex> lock(m_dbMutex);
  int result = -1;
  if (m_db) checkConfigKept();
  // The map is searched even when the database is closed, but a hit counts only together with an
  // open one.
  auto known = m_configText.find(key.c_str_utf8());
  if (m_db && known != m_configText.end()) {
    value = ustring(known->second.c_str());
    result = 0;
  } else {
    sqlite3_stmt* stmt = nullptr;
    if (m_db && ReadOne(m_db, sql, &stmt) == 1) {
      value = ColumnText(stmt, 0);
      // Only values that were really read are remembered, so an absent key is looked up again each
      // time.
      m_configText[key.c_str_utf8()] = value.c_str_utf8();
      sqlite3_finalize(stmt);
      result = 0;
    }
  }
  sqlite3_free(sql);
  return result;
}

// --- event rows --------------------------------------------------------------------------

int FileEventDB::setSingleRecord(const DBFileInfo& r) {
  // One transaction: the row, and the filtered events of exactly this path.
  int rc = SQLITE_OK;
  // The mutex must be held and no transaction may be open, as BEGIN cannot be nested. All six
  // statements are fetched before the first one runs, so a text that does not prepare is noticed
  // while there is still nothing to roll back.
  sqlite3_stmt* steps[] = {kept(kBegin), kept(RowInsert().c_str()), kept(RowUpdate().c_str()),
                           kept(kDropLocalFiltered), kept(kDropServerFiltered), kept(kEnd)};
  for (sqlite3_stmt* stmt : steps)
    if (!stmt) return -1;
  rc = runKept(steps[0]);
  // Step 1 is the insert and step 2 the update, both with the same 33 values. They must run
  // directly after each other, because the update looks at what the insert changed.
  for (int i = 1; rc == SQLITE_OK && i <= 2; ++i) {
    rc = BindRow(steps[i], r);
    if (rc == SQLITE_OK) rc = runKept(steps[i]);
  }
  // The path now has a stored state, so an event held back for it on either side is obsolete.
  for (int i = 3; rc == SQLITE_OK && i <= 4; ++i) {
    rc = sqlite3_bind_text(steps[i], 1, r.path.c_str_utf8(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = runKept(steps[i]);
  }
  if (rc == SQLITE_OK) rc = runKept(steps[5]);
  if (rc != SQLITE_OK) {
    // The text is copied first because the ROLLBACK below would replace the connection's last
    // error.
    std::string message = sqlite3_errmsg(m_db);
    // A transaction left open would take every later write on the connection with it.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    TLOG(ERR, kLog, "sqlite3_exec(%s) failed. Error code: %d [%s].\n", r.path.c_str_utf8(), rc,
         message.c_str());
    return -1;
  }
  return 0;
}

// Shortens a path by one level: "/a/b" becomes "/a", then "/", and there it returns false. A text
// without a slash is also refused. The path is left unchanged whenever the result is false.
bool FileEventDB::ToParent(ustring& path) {
  if (path == ustring("/")) return false;
  const ustring::size_type slash = path.rfind('/');
  if (slash == ustring::npos) return false;
  path = slash == 0 ? ustring("/") : path.substr(0, slash);
  return true;
}

// Walks from the path's parent up to the root so that each level has a row whose maxSyncID is at
// least m. For "/a/b/c" with m = 9, a missing "/a/b" is created with 9, "/a" at 5 is raised to 9,
// and a root at 12 stays. No transaction surrounds the walk: after an error the levels already
// done keep their change.
int FileEventDB::updateParentRecord(const ustring& path, uint64_t m, uint32_t t, uint32_t lt) {
  ustring p = path;
  sqlite3_stmt* insert = kept(kParentInsert);
  sqlite3_stmt* update = kept(kParentUpdate);
  if (!insert || !update) return -1;
  while (ToParent(p)) {
    // t and lt are used only for a parent that has to be created. An existing one keeps its times,
    // since the update below takes just the first two values.
    int rc = Binder(insert).Num(static_cast<int64_t>(m)).Text(p).Num(t).Num(lt).rc;
    if (rc == SQLITE_OK) rc = runKept(insert);
    if (rc == SQLITE_OK) rc = Binder(update).Num(static_cast<int64_t>(m)).Text(p).rc;
    if (rc == SQLITE_OK) rc = runKept(update);
    if (rc != SQLITE_OK) {
      std::string message = sqlite3_errmsg(m_db);
      if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
      TLOG(ERR, kLog, "sqlite3_exec(%s) failed. Error code: %d [%s].\n", p.c_str_utf8(), rc,
           message.c_str());
      return -1;
    }
  }
  return 0;
}

// Returns 1 and fills info if the path has a row, 0 if it has none and -1 on error. A row marked
// as not existing counts as well, since isExist is not tested. The mutex must be held.
int FileEventDB::contains(const char* path, EventInfo& info) {
  sqlite3_stmt* stmt = kept("SELECT id, syncID FROM event_table WHERE path = ?;");
  if (!stmt) return -1;
  sqlutil::ResetOnExit done(stmt);
  int result = -1;
  int rc = sqlite3_bind_text(stmt, 1, path, -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_bind_text: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  } else {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      info.row_id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
      info.sync_id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
      result = 1;
    } else if (rc == SQLITE_DONE) {
      result = 0;
    } else {
      TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    }
  }
  return result;
}

// Moves a finished signature file to the place that belongs to the path's row. The row must be
// stored first, because its id names the target; file is gone from its old place afterwards.
int FileEventDB::setSignature(const ustring& path, const ustring& file) {
  EventInfo info;
  if (contains(path.c_str_utf8(), info) != 1) {
    TLOG(ERR, kLog, "missing record while updating signature (%s)\n", path.c_str_utf8());
    return -1;
  }
  ustring target = m_signPath + "/" + path_convert(info.row_id);
  // Id 0x1234 goes to "12/.34", so the folder "12" must exist below m_signPath. An id under 256
  // lies directly in m_signPath.
  ustring folder = target.substr(0, target.rfind('/'));
  if (FSMKDir(folder, true) != 0) {
    TLOG(ERR, kLog, "Failed to Create folder at [%s].\n", folder.c_str_utf8());
    return -1;
  }
  // Not written through: a signature the system loses (gone, or an older version's) is
  // found out by the next upload, which then sends the whole file and signs it anew.
  if (FSRenameUnflushed(file, target) != 0) {
    TLOG(ERR, kLog, "Failed to rename from [%s] to [%s]\n.\n", file.c_str_utf8(), target.c_str_utf8());
    return -1;
  }
  return 0;
}

// Stores the synced state of one item. The order is fixed: the row first, since the signature
// needs its id, then the parents, then the signature. The row is written as existing whatever
// record.isExist says.
int FileEventDB::setEventInfo(const DBFileInfo& record) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  if (setSingleRecord(record) != 0) {
    TLOG(ERR, kLog, "failed to set record of '%s'\n", record.path.c_str_utf8());
    return -1;
  }
  // The row is already committed at this point, so -1 from here means that the item is stored but
  // its parents may not all be up to date.
  if (updateParentRecord(record.path, record.maxSyncID, record.fileModTime, record.localFileModTime) != 0) {
    TLOG(ERR, kLog, "failed to update parent folder\n");
    return -1;
  }
  // Only files have signatures, and an empty signaturePath means that there is none to move. A
  // failure is just logged: the row is valid without its signature.
  if (record.fileType == 0 && !record.signaturePath.empty() &&
      setSignature(record.path, record.signaturePath) != 0)
    TLOG(WARNING, kLog, "signature file of '%s' is lost\n", record.path.c_str_utf8());
  return 0;
}

// Lifts maxSyncID on the existing rows above a path. Unlike updateParentRecord it creates nothing,
// so a missing level is passed over and the walk goes on to the next.
int FileEventDB::raiseParentsMaxSyncId(const ustring& path, uint64_t sync_id) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  sqlite3_stmt* raise = kept(kParentRaise);
  if (!raise) return -1;
  ustring p = path;
  while (ToParent(p)) {
    int rc = Binder(raise).Num(static_cast<int64_t>(sync_id)).Text(p).rc;
    if (rc == SQLITE_OK) rc = runKept(raise);
    if (rc != SQLITE_OK) {
      TLOG(ERR, kLog, "sqlite3_exec(%s) failed. Error code: %d [%s].\n", p.c_str_utf8(), rc, sqlite3_errmsg(m_db));
      return -1;
    }
  }
  return 0;
}

// Returns 1 with the record filled, 0 if the path has no row and -1 on error. Callers need to look
// at isExist themselves, as rows marked as not existing are returned too.
int FileEventDB::getEventInfo(const ustring& path, DBFileInfo& record) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  // This comes before path is read, so path must not refer to the path field of the same record.
  // After 0 or -1 only this field has changed; the others still hold what the caller had in them.
  record.path.clear();
  if (path.empty()) {
    TLOG(ERR, kLog, "The strpath is empty.\n");
    return -1;
  }
  if (!m_db) return -1;
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = m_stmts->Get(m_db, kReadRow, rc);
  if (stmt) rc = sqlite3_bind_text(stmt, 1, path.c_str_utf8(), -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_prepare_v2 error. event-path: [%s], errmsg: [%s]\n", path.c_str_utf8(),
         sqlite3_errmsg(m_db));
    return -1;
  }
  // Resets the statement on each way out, so the cached copy does not keep the row open.
  sqlutil::ResetOnExit done(stmt);
  int result = -1;
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    uint64_t id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    record.isExist = sqlite3_column_int(stmt, 1);
    record.syncID = static_cast<uint64_t>(sqlite3_column_int64(stmt, 2));
    record.maxSyncID = static_cast<uint64_t>(sqlite3_column_int64(stmt, 3));
    record.fileType = sqlite3_column_int(stmt, 4);
    record.fileSize = static_cast<uint64_t>(sqlite3_column_int64(stmt, 5));
    record.fileCheckSum = ColumnText(stmt, 6);
    record.macHash = ColumnText(stmt, 7);
    record.localFileModTime = static_cast<uint32_t>(sqlite3_column_int64(stmt, 8));
    record.fileModTime = static_cast<uint32_t>(sqlite3_column_int64(stmt, 9));
    record.execBit = static_cast<uint32_t>(sqlite3_column_int64(stmt, 10));
    record.unixUid = static_cast<uint32_t>(sqlite3_column_int64(stmt, 11));
    record.unixGid = static_cast<uint32_t>(sqlite3_column_int64(stmt, 12));
    record.unixMode = static_cast<uint32_t>(sqlite3_column_int64(stmt, 13));
    record.unixHash = ColumnText(stmt, 14);
    record.aclAttribute = ColumnText(stmt, 15);
    record.aclHash = ColumnText(stmt, 16);
    record.sharePrivDisabled = static_cast<uint32_t>(sqlite3_column_int64(stmt, 17));
    record.sharePrivDenyList = ColumnText(stmt, 18);
    record.sharePrivRoList = ColumnText(stmt, 19);
    record.sharePrivRwList = ColumnText(stmt, 20);
    record.sharePrivHash = ColumnText(stmt, 21);
    record.inode = static_cast<uint64_t>(sqlite3_column_int64(stmt, 22));
    record.path = ColumnText(stmt, 23);
    // For a file this is where its signature belongs, worked out from the id alone; whether the
    // file is there is not checked.
    if (record.fileType != 0)
      record.signaturePath.clear();
    else
      record.signaturePath = m_signPath + "/" + path_convert(id);
    TLOG(DEBUG, kLog, "file type = [%d], signaturePath = [%s]\n", record.fileType,
         record.signaturePath.c_str_utf8());
    result = 1;
  } else if (rc == SQLITE_DONE) {
    TLOG(INFO, kLog, "No record for event-path: [%s]\n", path.c_str_utf8());
    result = 0;
  } else {
    TLOG(ERR, kLog, "sqlite3_step error. event-path: [%s], errmsg: [%s]\n", path.c_str_utf8(),
         sqlite3_errmsg(m_db));
  }
  return result;
}

// Touches only the local time of one row. A path without a row changes nothing and still gives 0,
// and a failed formatting is caught by execOwned.
int FileEventDB::updateEventRecordLocalMtime(const ustring& path, uint32_t time) {
  char* sql =
      sqlite3_mprintf("UPDATE event_table SET localFileModTime = %u WHERE path = %Q;", time, path.c_str_utf8());
  return execOwned(sql);
}

// Removes an item and everything below it from the event table and the local filter table, and
// from the server filter table if server_too is set. It is one transaction, so the tables cannot
// end up disagreeing about the tree. An unknown path is a success.
int FileEventDB::removeTree(const ustring& path, bool server_too) {
  // Neither the root nor an empty path names a tree to remove: the range below would
  // take every row.
  if (path.empty() || path == ustring("/")) return 0;
  // Run for every downloaded file whose local copy is missing: kept, not parsed each time.
  static const std::string kDeletes[3] = {
      std::string("DELETE FROM event_table WHERE ") + kPathOrBelow + ";",
      std::string("DELETE FROM local_filter_table WHERE ") + kPathOrBelow + ";",
      std::string("DELETE FROM server_filter_table WHERE ") + kPathOrBelow + ";"};
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  sqlite3_stmt* begin = kept(kBegin);
  sqlite3_stmt* end = kept(kEnd);
  if (!begin || !end) return -1;
  int rc = runKept(begin);
  // The limit leaves out the last statement, the one for the server's table, unless server_too is
  // set.
  for (int i = 0; rc == SQLITE_OK && i < (server_too ? 3 : 2); ++i) {
    sqlite3_stmt* stmt = kept(kDeletes[i].c_str());
    if (!stmt) {
      // No SQLite code is at hand when a statement could not be fetched. Setting an error skips
      // END and leads to the ROLLBACK below, as the transaction is already open.
      rc = SQLITE_ERROR;
      break;
    }
    rc = sqlite3_bind_text(stmt, 1, path.c_str_utf8(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = runKept(stmt);
  }
  if (rc == SQLITE_OK) rc = runKept(end);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return -1;
  }
  return 0;
}

// Server events held back at or below the path survive this; commitRemove drops them too.
int FileEventDB::rmLocalEventInfo(const ustring& path) { return removeTree(path, false); }

int FileEventDB::commitRemove(const ustring& path) { return removeTree(path, true); }

// In GLOB "*" also matches slashes, so the pattern takes each path with a second slash: "/a/b" and
// "/a/b/c" go, while "/" and "/a" stay. Held-back server events are kept.
int FileEventDB::rmAllFolders() {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  std::string message;
  int rc = execScript(
      "BEGIN TRANSACTION;DELETE FROM event_table WHERE path GLOB '/*/*';"
      "DELETE FROM local_filter_table WHERE path GLOB '/*/*';END TRANSACTION;",
      message);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec: [%d] %s\n", rc, message.c_str());
    return -1;
  }
  return 0;
}

// Empties the synced rows and the local filtered events only. Held-back server events, recycle-bin
// records and settings stay.
int FileEventDB::clear() {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  std::string message;
  int rc = execScript(
      "BEGIN TRANSACTION;DELETE FROM event_table;DELETE FROM local_filter_table;END TRANSACTION;", message);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec: error code %d\n", rc);
    return -1;
  }
  return 0;
}

int FileEventDB::DumpEventTable() {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, "SELECT path FROM event_table;", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "DumpEventTable failed : %s (%d).\n", sqlite3_errmsg(m_db), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  int result = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    TLOG(ERR, kLog, "**** path [%s] ******\n", ColumnText(stmt, 0).c_str_utf8());
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: %s (%d)\n", sqlite3_errmsg(m_db), rc);
    result = -1;
  }
  sqlite3_finalize(stmt);
  return result;
}

int FileEventDB::getPathByInode(uint64_t, ustring&) { return -1; }

int FileEventDB::setPathInode(const ustring&, uint64_t) { return -1; }

// --- recycle-bin records -----------------------------------------------------------------

namespace {

// What lies below :p, by the same literal range as kPathOrBelow: a folder named "d[1]" or
// "50%" matches only its own rows.
#define BELOW_P "(path >= :p || '/' AND path < :p || '0')"

// The folder's own record, with size 0 and empty hashes. In these statements :p is the path being
// removed, :r its path in the recycle bin and :t the time of removal.
const char kDirSelf[] =
    "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
    "VALUES (:r, 0, '', '', :t);";
// Moves each file's path under the recycle path by replacing its first length(:p) characters. With
// :p = "/a" and :r = "/old", "/a/x/y" is cut from character 3, giving "/x/y", and is stored as
// "/old/x/y". Subfolders get no record of their own. A recycle path that is already recorded
// breaks the unique constraint and fails the whole transaction.
const char kDirFiles[] =
    "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
    "SELECT (:r || substr(path, length(:p)+1)), fileSize, fileCheckSum, macHash, :t "
    "FROM event_table WHERE fileType = 0 AND " BELOW_P ";";
const char kEventsAtOrBelow[] = "DELETE FROM event_table WHERE (path = :p OR " BELOW_P ");";
const char kFilteredAtOrBelow[] = "DELETE FROM local_filter_table WHERE (path = :p OR " BELOW_P ");";
// Takes size and hashes from the event row. Without such a row nothing is selected, and no record
// is made, which is not an error.
const char kFileSelf[] =
    "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
    "SELECT (:r), fileSize, fileCheckSum, macHash, :t FROM event_table WHERE path = :p;";
const char kEventAt[] = "DELETE FROM event_table WHERE path = :p;";
// The values come from the caller, so this one works for a file that has no event row.
const char kAddFile[] =
    "INSERT INTO recycle_bin_table (path, fileSize, fileCheckSum, macHash, time) "
    "VALUES (:r, :s, :c, :m, :t);";

#undef BELOW_P

}  // namespace

// Runs the statements in one transaction, all drawing on the same list of values by name. Names
// include the colon, as in ":r". The mutex must be held and no transaction may be open. On failure
// nothing is changed and message holds the reason.
int FileEventDB::execBound(const std::vector<const char*>& statements, const std::vector<Bound>& values,
                           std::string& message) {
  int rc = sqlite3_exec(m_db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
  for (size_t i = 0; rc == SQLITE_OK && i < statements.size(); ++i) {
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v2(m_db, statements[i], -1, &stmt, nullptr);
    for (size_t v = 0; rc == SQLITE_OK && v < values.size(); ++v) {
      int index = sqlite3_bind_parameter_index(stmt, values[v].name);
      // A statement need not use every value: index 0 means that this one has no such parameter.
      if (index == 0) continue;
      rc = values[v].is_text ? sqlite3_bind_text(stmt, index, values[v].text.c_str(), -1, SQLITE_TRANSIENT)
                             : sqlite3_bind_int64(stmt, index, values[v].number);
    }
    if (rc == SQLITE_OK) {
      // One step completes an insert or delete. A statement that returns rows would give
      // SQLITE_ROW here and count as failed, so queries cannot be run this way.
      rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(stmt);
  }
  if (rc == SQLITE_OK) rc = sqlite3_exec(m_db, "END TRANSACTION;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // Copied before the ROLLBACK, which would overwrite it.
    message = sqlite3_errmsg(m_db);
    // A statement that failed part-way leaves the transaction open; later writes would land
    // in it and be lost.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  return rc;
}

// Clears the records only; files in the recycle bin are not touched here.
int FileEventDB::resetRecycleBin() {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  std::string message;
  int rc = execScript("DELETE FROM recycle_bin_table;", message);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FileEventDB resetRecycleBin fail: %s (%d).\n", message.c_str(), rc);
    return -1;
  }
  return 0;
}

// Turns a removed folder into recycle-bin records. The folder and its files get the same time, so
// they later expire together.
int FileEventDB::dumpDirToRecycleBin(const ustring& recycle_path, const ustring& path) {
  std::vector<Bound> values = {{":r", recycle_path.c_str_utf8(), 0, true},
                               {":p", path.c_str_utf8(), 0, true},
                               {":t", std::string(), static_cast<int64_t>(DaemonNow()), false}};
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  std::string message;
  // The order matters: kDirFiles reads the rows that kEventsAtOrBelow then deletes. If any step
  // fails, the event rows are still there.
  int rc = execBound({kDirSelf, kDirFiles, kEventsAtOrBelow, kFilteredAtOrBelow}, values, message);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FileEventDB dumpDirToRecycleBin fail: %s (%d).\n", message.c_str(), rc);
    return -1;
  }
  return 0;
}

int FileEventDB::dumpFileToRecycleBin(const ustring& recycle_path, const ustring& path) {
  // The daemon's clock rather than SQLite's, so that every recycle time has one source.
  std::vector<Bound> values = {{":r", recycle_path.c_str_utf8(), 0, true},
                               {":p", path.c_str_utf8(), 0, true},
                               {":t", std::string(), static_cast<int64_t>(DaemonNow()), false}};
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  std::string message;
  // The file's record is copied from its event row, so that row may be deleted only afterwards.
  int rc = execBound({kFileSelf, kEventAt, kFilteredAtOrBelow}, values, message);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FileEventDB dumpFileToRecycleBin fail: %s (%d).\n", message.c_str(), rc);
    return -1;
  }
  return 0;
}

// Records a recycled file from the given values alone and changes no other table. A recycle path
// that already has a record makes it fail.
int FileEventDB::addFileToRecycleBin(const ustring& recycle_path, uint64_t size, const ustring& checksum,
                                     const ustring& mac_hash) {
  std::vector<Bound> values = {{":r", recycle_path.c_str_utf8(), 0, true},
                               {":s", std::string(), static_cast<int64_t>(size), false},
                               {":c", checksum.c_str_utf8(), 0, true},
                               {":m", mac_hash.c_str_utf8(), 0, true},
                               {":t", std::string(), static_cast<int64_t>(DaemonNow()), false}};
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  std::string message;
  int rc = execBound({kAddFile}, values, message);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FileEventDB addFileToRecycleBin fail: %s (%d).\n", message.c_str(), rc);
    return -1;
  }
  return 0;
}

// Collects the expired entries directly under the root, such as "/a" but not "/a/b", so a recycled
// folder is listed once and not file by file. A time equal to criteria_time counts as expired.
// Paths are added to rotate_list without clearing it. It has to run before rmRotateRecords, which
// deletes the rows it reads.
int FileEventDB::getRotateList(uint32_t criteria_time, std::set<ustring>& rotate_list) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, "SELECT path FROM recycle_bin_table WHERE path NOT LIKE '/%/%' AND time <= ?;",
                              -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(stmt, 1, criteria_time);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "rotateRecycleBin failed : %s (%d).\n", sqlite3_errmsg(m_db), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  int result = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rotate_list.insert(ColumnText(stmt, 0));
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: %s (%d)\n", sqlite3_errmsg(m_db), rc);
    result = -1;
  }
  sqlite3_finalize(stmt);
  return result;
}

// Uses the same time limit as getRotateList but takes records at every depth, so the files of an
// expired folder go along with it.
int FileEventDB::rmRotateRecords(uint32_t criteria_time) {
  std::vector<Bound> values = {{":t", std::string(), static_cast<int64_t>(criteria_time), false}};
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  std::string message;
  int rc = execBound({"DELETE FROM recycle_bin_table WHERE time <= :t;"}, values, message);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FileEventDB : rmRotateRecords fail: %s (%d).\n", message.c_str(), rc);
    return -1;
  }
  return 0;
}

// Gives 0 for an empty recycle bin, so callers have to treat that as "nothing there" and not as a
// time.
int FileEventDB::getOldestRecyleTime(uint32_t& time) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, "SELECT MIN(time) FROM recycle_bin_table;", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "rotateRecycleBin failed : %s (%d).\n", sqlite3_errmsg(m_db), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  int result = 0;
  // MIN without grouping yields one row even for an empty table.
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW)
    time = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));  // NULL of an empty table reads 0
  else if (rc == SQLITE_DONE)
    time = 0;
  else {
    TLOG(ERR, kLog, "sqlite3_step: %s (%d)\n", sqlite3_errmsg(m_db), rc);
    result = -1;
  }
  sqlite3_finalize(stmt);
  return result;
}

// Deletes the record of exactly this path; records below a recycled folder are separate rows and
// stay.
int FileEventDB::rmRecycleByPath(const ustring& recycle_path) {
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(m_db, "DELETE FROM recycle_bin_table WHERE path = ?;", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_text(stmt, 1, recycle_path.c_str_utf8(), -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FilterDB rmRecycleByPath fail: %s (%d).\n", sqlite3_errmsg(m_db), rc);
    sqlite3_finalize(stmt);
    return -1;
  }
  // The text with the bound value filled in is allocated by SQLite and must be freed with
  // sqlite3_free. It can be null when memory is short, and then the text with its "?" is logged.
  char* expanded = sqlite3_expanded_sql(stmt);
  TLOG(DEBUG, kLog, "rmRecycleByPath sql : %s\n", expanded ? expanded : sqlite3_sql(stmt));
  sqlite3_free(expanded);
  rc = sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "FilterDB rmRecycleByPath fail: %s (%d).\n", sqlite3_errmsg(m_db), rc);
    return -1;
  }
  return 0;
}

// --- lookups by hash ---------------------------------------------------------------------

int FileEventDB::lookupByHash(const char* sql, const ustring& hash, bool by_path,
                              const std::function<void(sqlite3_stmt*)>& read) {
  // The lock is held until the function returns, so read runs under it and must not call a method
  // that takes the mutex. It must also take its values at once, because the statement is reset on
  // return.
  std::lock_guard<std::mutex> lock(m_dbMutex);
  if (!m_db) return -1;
  int rc = SQLITE_OK;
  sqlite3_stmt* stmt = m_stmts->Get(m_db, sql, rc);
  if (stmt) rc = sqlite3_bind_text(stmt, 1, hash.c_str_utf8(), -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    // by_path selects only the wording of the log line, not how the search is done.
    if (by_path)
      TLOG(ERR, kLog, "getFilePathByHash failed : %s (%d).\n", sqlite3_errmsg(m_db), rc);
    else
      TLOG(ERR, kLog, "getByKvelACLByHash failed : %s (%d).\n", sqlite3_errmsg(m_db), rc);
    return -1;
  }
  sqlutil::ResetOnExit done(stmt);
  // 1 means that read was called, 0 that no row has this hash and -1 that the search failed. In
  // the last two cases the caller's output is untouched.
  int result = -1;
  rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    read(stmt);
    result = 1;
  } else if (rc == SQLITE_DONE) {
    result = 0;
  } else {
    TLOG(ERR, kLog, "sqlite3_step: %s (%d)\n", sqlite3_errmsg(m_db), rc);
  }
  return result;
}

int FileEventDB::getFilePathByHashFromRecycle(const ustring& checksum, ustring& recycle_path) {
  return lookupByHash("SELECT path FROM recycle_bin_table WHERE fileCheckSum = ? LIMIT 1;", checksum,
                      true, [&](sqlite3_stmt* s) { recycle_path = ColumnText(s, 0); });
}

int FileEventDB::getFilePathByHash(const ustring& checksum, ustring& path) {
  // "+isExist": planned on the isExist index, the look-up walked every existing row.
  return lookupByHash("SELECT path FROM event_table WHERE fileCheckSum = ? AND +isExist = 1 LIMIT 1;",
                      checksum, true, [&](sqlite3_stmt* s) { path = ColumnText(s, 0); });
}

// Gives the path of some row that carries the same attribute hash. With several matches LIMIT 1
// returns any one of them, and rows marked as not existing can match too.
int FileEventDB::getMacAttributeByHash(const ustring& mac_hash, ustring& path) {
  return lookupByHash("SELECT path FROM event_table WHERE macHash = ? LIMIT 1;", mac_hash,
                      false, [&](sqlite3_stmt* s) { path = ColumnText(s, 0); });
}

// Returns the ACL text itself rather than a path: rows with equal hashes are taken to hold equal
// texts, so whichever row is found will do.
int FileEventDB::getKvelACLByHash(const ustring& acl_hash, ustring& acl) {
  return lookupByHash("SELECT aclAttribute FROM event_table WHERE aclHash = ? LIMIT 1;", acl_hash,
                      false, [&](sqlite3_stmt* s) { acl = ColumnText(s, 0); });
}

// Fills just the five share privilege fields; the rest of record, its path included, keeps its
// values.
int FileEventDB::getSharePrivilegeByHash(const ustring& hash, DBFileInfo& record) {
  return lookupByHash(
      "SELECT sharePrivDisabled, sharePrivDenyList, sharePrivRoList, sharePrivRwList, sharePrivHash "
      "FROM event_table WHERE sharePrivHash = ? LIMIT 1;",
      hash, false, [&](sqlite3_stmt* s) {
        // Column numbers follow the SELECT above, with the hash that was searched for read back
        // last.
        record.sharePrivDisabled = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
        record.sharePrivDenyList = ColumnText(s, 1);
        record.sharePrivRoList = ColumnText(s, 2);
        record.sharePrivRwList = ColumnText(s, 3);
        record.sharePrivHash = ColumnText(s, 4);
      });
}
