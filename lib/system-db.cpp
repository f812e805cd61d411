/*
 * Keeps connections, sync sessions, server views and settings in one SQLite file that the whole
 * process shares through a static handle. initialize must come first: until it succeeds, the data
 * operations log the fact and fail. A data operation takes the mutex through Hold, checks the
 * handle, runs its SQL and copies columns into records by position. runInTransaction holds the
 * mutex over a whole body of such operations, and a flag of the thread tells Hold not to lock
 * again. Sync folders are stored with one backslash at the end and proxy passwords in scrambled
 * form; the readers undo both.
 */
#include "system-db.h"

#include <cinttypes>
#include <cstring>

#include "log.h"
#include "sqlite-open.h"
#include "sqlite-util.h"
#include "utility.h"

namespace {

using sqlutil::ColumnText;
using sqlutil::ExecError;
using sqlutil::Sql;
using sqlutil::Stmt;

const char kLog[] = "system_db_debug";
// Five minutes: how long SQLite keeps retrying when another connection holds a lock on the file,
// before a call gives SQLITE_BUSY.
const int kBusyTimeoutMs = 300000;

// The file format. Every statement is conditional, so on an existing file the script only adds
// what is missing and changes no table or row. ssl_cert_fingerprint comes after the 33 columns
// that are read by position, so those keep their places.
const char kSchema[] =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS connection_table ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "conn_mode INTEGER DEFAULT 0, "
    "server_name TEXT DEFAULT '', "
    "server_ip TEXT DEFAULT '', "
    "server_port INTEGER DEFAULT 0, "
    "zephrel_mode TEXT DEFAULT '', "
    "username TEXT COLLATE NOCASE DEFAULT '', "
    "jx_id TEXT DEFAULT '', "
    "session TEXT NOT NULL DEFAULT '', "
    "protocol_version INTEGER DEFAULT 0, "
    "computer_name TEXT DEFAULT '', "
    "use_ssl INTEGER DEFAULT 0, "
    "use_proxy INTEGER DEFAULT 0, "
    "use_system_proxy INTEGER DEFAULT 0, "
    "proxy_ip TEXT DEFAULT '', "
    "proxy_port INTEGER DEFAULT 0, "
    "proxy_username TEXT DEFAULT '', "
    "proxy_password TEXT DEFAULT '', "
    "proxy_domain TEXT DEFAULT '', "
    "proxy_host TEXT DEFAULT '', "
    "use_tunnel INTEGER DEFAULT 0, "
    "tunnel_ip TEXT DEFAULT '', "
    "tunnel_port INTEGER DEFAULT 0, "
    "linked INTEGER DEFAULT 0, "
    "status INTEGER DEFAULT 0, "
    "error INTEGER DEFAULT 0, "
    "package_version INTEGER DEFAULT 0, "
    "major INTEGER DEFAULT 0, "
    "minor INTEGER DEFAULT 0, "
    "ssl_allow_untrust INTEGER DEFAULT 0, "
    "user_uid INTEGER DEFAULT 0, "
    "user_gid INTEGER DEFAULT 0, "
    "user_is_admin INTEGER DEFAULT 1, "
    "ssl_cert_fingerprint TEXT DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS session_table ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "conn_id INTEGER DEFAULT 0, "
    "share_name TEXT COLLATE NOCASE DEFAULT '', "
    "ctime DATATIME DEFAULT (strftime('%s','now')), "
    "view_id INTEGER DEFAULT 0, "
    "status INTEGER DEFAULT 0, "
    "error INTEGER DEFAULT 0, "
    "share_version INTEGER DEFAULT 0, "
    "sync_folder TEXT DEFAULT '', "
    "perm_mode INTEGER DEFAULT 0, "
    "is_read_only INTEGER DEFAULT 0, "
    "is_daemon_enable INTEGER DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS server_view_table ("
    "view_id INTEGER DEFAULT 0, "
    "conn_id INTEGER DEFAULT 0, "
    "privilege INTEGER DEFAULT 0, "
    "name TEXT COLLATE NOCASE DEFAULT '', "
    "share_version INTEGER DEFAULT 0, "
    "share_priv_disabled INTEGER DEFAULT 0, "
    "is_encryption INTEGER DEFAULT 0, "
    "is_mount INTEGER DEFAULT 1, "
    "PRIMARY KEY (view_id, conn_id) ON CONFLICT REPLACE);"
    "CREATE TABLE IF NOT EXISTS system_table ("
    "key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, "
    "value VARCHAR NOT NULL);"
    "CREATE INDEX IF NOT EXISTS session_table_name_idx ON session_table (share_name);"
    "CREATE INDEX IF NOT EXISTS session_table_view_idx ON session_table (view_id);"
    "INSERT or IGNORE into system_table values ('release_version', 15);"
    "COMMIT;";

// Every connection query selects these, in this order; GetConnectionEntry reads them by
// position.
#define CONNECTION_COLUMNS                                                                     \
  "id, conn_mode, server_name, server_ip, server_port, zephrel_mode, username, jx_id, "       \
  "session, protocol_version, computer_name, use_ssl, use_proxy, use_system_proxy, proxy_ip, " \
  "proxy_port, proxy_username, proxy_password, proxy_domain, proxy_host, use_tunnel, "         \
  "tunnel_ip, tunnel_port, linked, status, error, package_version, major, minor, "             \
  "ssl_allow_untrust, user_uid, user_gid, user_is_admin, ssl_cert_fingerprint"

// Every session query selects these, in this order; GetSessionInfo reads them by position.
#define SESSION_COLUMNS                                                                    \
  "id, conn_id, share_name, ctime, view_id, status, error, share_version, sync_folder, " \
  "perm_mode, is_read_only, is_daemon_enable"

// Position of ssl_cert_fingerprint, after the 33 columns of the format.
const int kFingerprintColumn = 33;

// Both forms count, so a folder given as C:/Sync/ loses its last separator too. Separators inside
// a path are not converted.
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A folder as stored: without the separators it ends with, then one backslash, so that the
// prefix tests of the lookups hold for C:\Sync\ and D:\ too.
std::string StoredFolder(const ustring& folder) {
  std::string s(folder.c_str_utf8());
  while (!s.empty() && IsSeparator(s.back())) s.pop_back();
  s += '\\';
  return s;
}

std::string WithoutSeparatorsAtEnd(std::string s) {
  while (!s.empty() && IsSeparator(s.back())) s.pop_back();
  return s;
}

// Takes off exactly one byte, which for a folder written by StoredFolder is its closing backslash.
// An empty text stays empty, since pop_back on an empty string is undefined.
std::string WithoutLastCharacter(std::string s) {
  if (!s.empty()) s.pop_back();
  return s;
}

// Accepts what setSSLCertFingerprint may store: 64 lower-case hex digits, or an empty text, which
// stands for no pin. Upper-case digits are refused because the fingerprints of the protocol client
// are lower-case.
bool IsFingerprint(const std::string& text) {
  if (text.empty()) return true;
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The scrambled form of a proxy password; false when a password could not be scrambled, so
// that it is never replaced by an empty one without the caller hearing of it.
bool Scramble(const std::string& password, std::string& out) {
  out.clear();
  // No password is stored as an empty text, not as a scrambled empty one, so that Unscramble can
  // tell it by its length.
  if (password.empty()) return true;
  // An empty output counts as a failure even when SyncPassEnc reports success: once stored, it
  // would read back as "no password".
  return SyncPassEnc(password, out) && !out.empty();
}

// The counterpart of Scramble. An empty column means that there is no password, so it is returned
// as it is and never reaches SyncPassDec.
std::string Unscramble(const std::string& stored) {
  std::string out;
  if (!stored.empty()) SyncPassDec(stored, out);
  return out;
}

// Gives -1 so that an operation can log and leave in one return statement. Functions that do not
// return an int status call it for the log line alone.
int NotOpen(const char* operation) {
  TLOG(ERR, kLog, "%s: SystemDB is not initialized\n", operation);
  return -1;
}

// Runs a statement that sqlite3_mprintf made: `unmade` is the line logged when it could not be
// made, `operation` names the call in the line of a failed run.
int ExecMade(sqlite3* db, const Sql& sql, const char* unmade, const char* operation) {
  // sqlite3_mprintf gives null when memory runs out. The test stands here so that callers can pass
  // their Sql object on unchecked.
  if (!sql) {
    TLOG(ERR, kLog, "%s\n", unmade);
    return -1;
  }
  ExecError err;
  // The text may hold several statements. sqlite3_exec runs them in order and stops at the first
  // failure; outside a transaction the statements before it are already committed, so a caller
  // with a script of several can get -1 with part of it applied.
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "%s fail ret = %d %s\n", operation, rc, err.c_str());
    return -1;
  }
  return 0;
}

// Prepares `text` into `st`; on failure logs it under `operation` and returns SQLite's code.
int Prepare(sqlite3* db, const char* text, Stmt& st, const char* operation) {
  // To be called under the hold: sqlite3_errmsg reports the connection's latest error, which a
  // call from another thread on the shared handle could replace. The caller's Stmt finalizes the
  // statement, also after a failure, when it is null.
  int rc = sqlite3_prepare_v2(db, text, -1, &st.stmt, nullptr);
  if (rc != SQLITE_OK) TLOG(ERR, kLog, "%s: sqlite3_prepare_v2: %s (%d)\n", operation, sqlite3_errmsg(db), rc);
  return rc;
}

}  // namespace

// One handle for the process, whatever the number of SystemDB objects. Null means not open, and
// the operations test for that before they touch SQLite.
sqlite3* SystemDB::m_db = nullptr;
// The Windows path given to initialize, not the host path SQLite opened; empty while the database
// is closed.
std::string SystemDB::m_system_db_path;
// Serializes use of m_db. It is not recursive, so a method that holds it must not call another
// that locks it, except inside runInTransaction, where Hold skips the lock.
std::mutex SystemDB::m_dbMutex;

// Holds m_dbMutex for one operation.
namespace {
// Set while this thread runs runInTransaction's body, which holds the mutex already.
thread_local bool t_in_transaction = false;
}  // namespace

// Lets the same operations run alone or inside runInTransaction's body. Alone, the constructor
// locks and the destructor unlocks; inside the body the thread already owns the mutex, and a
// second lock would block it for good. Only the flag of runInTransaction is looked at, so a thread
// that called lock() itself must not start an operation that uses Hold.
class SystemDB::Hold {
 public:
  Hold() : held_(t_in_transaction) {
    if (!held_) SystemDB::lock();
  }
  ~Hold() {
    if (!held_) SystemDB::unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  // Fixed at construction, so the destructor unlocks exactly when the constructor locked, whatever
  // the flag says by then.
  const bool held_;
};

SystemDB::SystemDB() { TLOG(DEBUG, kLog, "SystemDB constructed\n"); }

// Closes nothing: the handle is static and outlives the object, until destroy is called.
SystemDB::~SystemDB() { TLOG(DEBUG, kLog, "SystemDB deconstructed\n"); }

void SystemDB::lock() { m_dbMutex.lock(); }

void SystemDB::unlock() { m_dbMutex.unlock(); }

// Runs body as one transaction: a result of 0 commits, any other is rolled back and returned as it
// is, so a body that gives 5 makes this return 5. Operations called in body report failure only
// through their own results, and a failed statement does not by itself undo the earlier ones. The
// body therefore has to pass failures on, or the rest is committed.
int SystemDB::runInTransaction(const std::function<int()>& body) {
  // SQLite does not nest BEGIN, and the lock below would block on a mutex this thread already
  // owns, so a nested call is refused before either happens. The outer transaction goes on.
  if (t_in_transaction) {
    TLOG(ERR, kLog, "runInTransaction: already inside a transaction\n");
    return -1;
  }
  // Held until the function returns, so other threads wait for the whole transaction. For the same
  // reason body must not wait for another thread that uses SystemDB: that thread's flag is false,
  // and it would wait here for the mutex.
  std::lock_guard<std::mutex> g(m_dbMutex);
  if (!m_db) return NotOpen("runInTransaction");
  ExecError err;
  // IMMEDIATE takes the write lock at the start. A competing writer on the file is then met here,
  // under the busy timeout, and not halfway through the body.
  int rc = sqlite3_exec(m_db, "BEGIN IMMEDIATE;", nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "runInTransaction: BEGIN: ret = %d [%s]\n", rc, err.c_str());
    return -1;
  }
  // Set only after BEGIN has succeeded, so the early returns above need not clear it.
  t_in_transaction = true;
  int result;
  try {
    result = body();
  } catch (...) {
    // The flag must be cleared on this way out too. Left set, it would make later operations of
    // this thread use the handle without the mutex. The exception goes on to the caller after the
    // rollback.
    t_in_transaction = false;
    sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
  t_in_transaction = false;
  if (result == 0) {
    ExecError cerr;
    rc = sqlite3_exec(m_db, "COMMIT;", nullptr, nullptr, &cerr.text);
    if (rc == SQLITE_OK) return 0;
    TLOG(ERR, kLog, "runInTransaction: COMMIT: ret = %d [%s]\n", rc, cerr.c_str());
    // A failed COMMIT can leave the transaction open, for example when the file is busy, so
    // control goes on to the rollback below and the caller gets -1 although the body succeeded.
    result = -1;
  }
  ExecError rerr;
  // SQLite ends a transaction by itself on some errors, such as a full disk. Autocommit is then on
  // again and a ROLLBACK would only fail, so it is sent just when a transaction is still open.
  if (sqlite3_get_autocommit(m_db) == 0 && sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, &rerr.text) != SQLITE_OK)
    TLOG(ERR, kLog, "runInTransaction: ROLLBACK: [%s]\n", rerr.c_str());
  return result;
}

// --- lifecycle --------------------------------------------------------------------------------

int SystemDB::initialize(const ustring& system_db_path) {
  // The handle is tested and set without the mutex, so this has to run before other threads use
  // the class. A second call succeeds without opening anything, even when it names another path.
  if (m_db) {
    TLOG(INFO, kLog, "SystemDB has been initialized (no-op)\n");
    return 0;
  }
  sqlite3* db = nullptr;
  int rc = OpenSqliteAtWindowsPath(system_db_path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (rc != SQLITE_OK) {
    // db is null when the path could not be mapped to a host file; the text then comes from the
    // result code, as there is no connection to ask.
    TLOG(ERR, kLog, "SystemDB: Failed to open database at '%s'. [%d] %s\n", system_db_path.c_str_utf8(),
         rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // sqlite3_open_v2 can give a handle even when it fails, and that handle has to be closed as
    // well.
    if (db) sqlite3_close(db);
    return -1;
  }
  // Set before the script runs, because its BEGIN IMMEDIATE may already have to wait for another
  // user of the file.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  ExecError err;
  // The script goes to SQLite as it stands and not through sqlite3_mprintf, so the '%s' in the
  // default of ctime reaches strftime, where it means seconds since 1970.
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "SystemDB: Failed to initialize database at '%s'. [%d] %s\n",
         system_db_path.c_str_utf8(), rc, sqlite3_errmsg(db));
    TLOG(ERR, kLog, "initialize fail %s\n", err.c_str());
    // Closing drops the transaction the script opened: nothing of it stays in the file.
    sqlite3_close(db);
    return -1;
  }
  // Published only after the script has succeeded. A failed initialize leaves m_db null, so the
  // operations keep refusing and initialize can be tried again.
  m_db = db;
  m_system_db_path = system_db_path.c_str_utf8();
  TLOG(INFO, kLog, "SystemDB has been initialized with location '%s'\n", m_system_db_path.c_str());
  sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
  return 0;
}

// Takes no lock, like initialize: no other thread may be inside an operation when the handle is
// closed. Later operations find a null handle and fail until initialize is called again.
void SystemDB::destroy() {
  if (!m_db) {
    TLOG(INFO, kLog, "SystemDB has been deinitialzed (no-op)\n");
    return;
  }
  int rc = sqlite3_close(m_db);
  // Only a statement left open can make it fail; none is, so this line marks a fault.
  if (rc != SQLITE_OK) TLOG(ERR, kLog, "SystemDB: closing left the file open [%d]\n", rc);
  m_db = nullptr;
  m_system_db_path.clear();
  TLOG(INFO, kLog, "SystemDB has been deinitialzed\n");
}

// Empties the connections, the sessions and the settings but keeps release_version, which belongs
// to the file format. server_view_table is not touched. The id counters of AUTOINCREMENT stay too,
// so connections added later get ids that were not used before.
int SystemDB::clearSystemDB() {
  TLOG(DEBUG, kLog, "clear System DB \n");
  Hold hold;
  if (!m_db) return NotOpen("clearSystemDB");
  ExecError err;
  int rc = sqlite3_exec(m_db,
                        "delete from connection_table;delete from session_table;delete from "
                        "system_table Where key <> 'release_version' ;",
                        nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "clearSystemDB fail ret = %d %s\n", rc, err.c_str());
    return -1;
  }
  return 0;
}

// --- row readers and condition builders (under the caller's hold) ---------------------------

int SystemDB::GetConnectionEntry(sqlite3_stmt* stmt, ConnectionEntry& entry) {
  // The numbers are positions in CONNECTION_COLUMNS. A column added or moved there has to be moved
  // here too, and getPathInfoByPath, which reads the table's own column order, has to be checked
  // with it.
  ConnectionInfo& c = entry.connection_info;
  ProxyInfo& p = entry.proxy_info;
  TunnelInfo& t = entry.tunnel_info;
  c.conn_id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
  c.c_mode = sqlite3_column_int(stmt, 1);
  c.server_name = ColumnText(stmt, 2);
  c.server_ip = ColumnText(stmt, 3);
  c.server_port = sqlite3_column_int(stmt, 4);
  c.zephrel_mode = ColumnText(stmt, 5);
  c.username = ColumnText(stmt, 6);
  c.jx_id = ColumnText(stmt, 7);
  c.session = ColumnText(stmt, 8);
  c.protocol_version = sqlite3_column_int(stmt, 9);
  c.computer_name = ColumnText(stmt, 10);
  c.use_ssl = sqlite3_column_int(stmt, 11) != 0;
  p.use_proxy = sqlite3_column_int(stmt, 12) != 0;
  p.use_sys_proxy = sqlite3_column_int(stmt, 13) != 0;
  p.proxy_ip = ColumnText(stmt, 14);
  p.proxy_port = static_cast<uint16_t>(sqlite3_column_int(stmt, 15));
  p.user_name = ColumnText(stmt, 16);
  // The record carries the password in clear; only the file holds the scrambled form.
  p.password = Unscramble(ColumnText(stmt, 17));
  p.domain = ColumnText(stmt, 18);
  p.host = ColumnText(stmt, 19);
  t.use_tunnel = sqlite3_column_int(stmt, 20) != 0;
  t.tunnel_ip = ColumnText(stmt, 21);
  t.tunnel_port = static_cast<uint16_t>(sqlite3_column_int(stmt, 22));
  c.linked = sqlite3_column_int(stmt, 23);
  c.status = sqlite3_column_int(stmt, 24);
  c.error = sqlite3_column_int(stmt, 25);
  c.version_info.build_number = sqlite3_column_int(stmt, 26);
  c.version_info.major = sqlite3_column_int(stmt, 27);
  c.version_info.minor = sqlite3_column_int(stmt, 28);
  c.ssl_allow_untrust = sqlite3_column_int(stmt, 29) != 0;
  // Read as 64 bits because an unsigned 32-bit id above 2147483647 does not fit the int that
  // sqlite3_column_int returns.
  c.user_uid = static_cast<uint32_t>(sqlite3_column_int64(stmt, 30));
  c.user_gid = static_cast<uint32_t>(sqlite3_column_int64(stmt, 31));
  c.user_is_admin = sqlite3_column_int(stmt, 32) != 0;
  c.ssl_cert_fingerprint = ColumnText(stmt, kFingerprintColumn);
  // The table has no column for the account password, only for the session. It is cleared so that
  // a record used again does not keep an earlier one.
  c.password = "";
  return 0;
}

// Reads a row of SESSION_COLUMNS by position. Positions 3, 5 and 6 (ctime, status, error) are
// selected but not copied; status and error are read through getSessionStatusAndErr.
int SystemDB::GetSessionInfo(sqlite3_stmt* stmt, SessionInfo& info) {
  info.session_id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
  info.conn_id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 1));
  info.share_name = ColumnText(stmt, 2);
  info.view_id = static_cast<uint64_t>(sqlite3_column_int64(stmt, 4));
  info.share_version = sqlite3_column_int(stmt, 7);
  // The folder leaves the database without its closing backslash. addNewSessionInfo and
  // updateSessionInfo add it again, so a record can be read, changed and written back.
  info.sync_folder = WithoutSeparatorsAtEnd(ColumnText(stmt, 8));
  info.perm_mode = static_cast<PERM_MODE>(sqlite3_column_int(stmt, 9));
  info.is_read_only = sqlite3_column_int(stmt, 10) != 0;
  info.is_daemon_enable = sqlite3_column_int(stmt, 11) != 0;
  return 0;
}

// Builds a condition that leaves out the listed error codes: 1 and 5 give (error <> 1 AND error <>
// 5 AND 1). The closing 1 takes up the last AND and makes an empty list give (1), which holds for
// every row.
std::string SystemDB::connectionErrConditiontoSQL(const std::list<int>& status_cond_list) {
  std::string cond = "(";
  for (int code : status_cond_list) cond += "error <> " + std::to_string(code) + " AND ";
  cond += "1)";
  return cond;
}

// The same pattern over session ids: 3 and 7 give (id <> 3 AND id <> 7 AND 1), and an empty list
// leaves nothing out.
std::string SystemDB::sessionFiltertoSQL(const std::list<uint64_t>& filter_list) {
  std::string cond = "(";
  for (uint64_t id : filter_list) cond += "id <> " + std::to_string(id) + " AND ";
  cond += "1)";
  return cond;
}

// --- connections -------------------------------------------------------------------------------

int SystemDB::setConnectionEntry(ConnectionInfo& conn_info, const ProxyInfo& proxy_info,
                                 const TunnelInfo& tunnel_info) {
  Hold hold;
  if (!m_db) return NotOpen("setConnectionEntry");
  // Scrambled before any SQL is built, so a failure returns with the table unchanged.
  std::string password;
  if (!Scramble(proxy_info.password, password)) {
    TLOG(ERR, kLog, "setConnectionEntry: cannot scramble the proxy password\n");
    return -1;
  }
  // Neither the column list nor the schema has a key other than id, and id is not given, so each
  // call adds a row, even for a jx_id that exists; updateConnectionEntry is the one that changes a
  // row. The 27 arguments must keep the order of the column list. %q doubles single quotes, so a
  // name such as team's stays inside its literal. linked, status, error and the user columns start
  // at their schema defaults.
  Sql sql(sqlite3_mprintf(
      "INSERT OR REPLACE INTO connection_table (conn_mode, server_name, server_ip, server_port, "
      "zephrel_mode, username, jx_id, session, protocol_version, computer_name, use_ssl, "
      "package_version, major, minor, ssl_allow_untrust, use_proxy, use_system_proxy, proxy_ip, "
      "proxy_port, proxy_username, proxy_password, proxy_domain, proxy_host, use_tunnel, tunnel_ip, "
      "tunnel_port, ssl_cert_fingerprint) VALUES (%d, '%q', '%q', %d, '%q', '%q', '%q', '%q', %d, "
      "'%q', %d, %d, %d, %d, %d, %d, %d, '%q', %d, '%q', '%q', '%q', '%q', %d, '%q', %d, '%q');",
      conn_info.c_mode, conn_info.server_name.c_str_utf8(), conn_info.server_ip.c_str_utf8(),
      conn_info.server_port, conn_info.zephrel_mode.c_str_utf8(), conn_info.username.c_str_utf8(),
      conn_info.jx_id.c_str_utf8(), conn_info.session.c_str_utf8(), conn_info.protocol_version,
      conn_info.computer_name.c_str_utf8(), conn_info.use_ssl ? 1 : 0,
      static_cast<int>(conn_info.version_info.build_number), conn_info.version_info.major,
      conn_info.version_info.minor, conn_info.ssl_allow_untrust ? 1 : 0, proxy_info.use_proxy ? 1 : 0,
      proxy_info.use_sys_proxy ? 1 : 0, proxy_info.proxy_ip.c_str(), static_cast<int>(proxy_info.proxy_port),
      proxy_info.user_name.c_str(), password.c_str(), proxy_info.domain.c_str(), proxy_info.host.c_str(),
      tunnel_info.use_tunnel ? 1 : 0, tunnel_info.tunnel_ip.c_str(), static_cast<int>(tunnel_info.tunnel_port),
      conn_info.ssl_cert_fingerprint.c_str()));
  if (ExecMade(m_db, sql, "insert/replace sqlite3_mprintf failed.", "setConnectionEntry") != 0) return -1;
  // The id is that of the latest insert on the shared handle. It is right only because the hold
  // has lasted since the INSERT, so no other thread's insert can come between.
  conn_info.conn_id = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_db));
  return 0;
}

// Rewrites the connection that has conn_info's jx_id and gives its id back in conn_id. username,
// linked, status, error and the user columns keep their values. session and ssl_cert_fingerprint
// are overwritten, so conn_info has to carry the current ones, or an empty fingerprint here
// removes the stored pin.
int SystemDB::updateConnectionEntry(ConnectionInfo& conn_info, const ProxyInfo& proxy_info,
                                    const TunnelInfo& tunnel_info) {
  Hold hold;
  if (!m_db) return NotOpen("updateConnectionEntry");
  std::string password;
  if (!Scramble(proxy_info.password, password)) {
    TLOG(ERR, kLog, "updateConnectionEntry: cannot scramble the proxy password\n");
    return -1;
  }
  Sql sql(sqlite3_mprintf(
      "UPDATE connection_table SET conn_mode = %d, server_name = '%q', server_ip = '%q', "
      "server_port = %d, zephrel_mode = '%q', session = '%q', protocol_version = %d, "
      "computer_name = '%q', use_ssl = %d, package_version = %d, major = %d, minor = %d, "
      "ssl_allow_untrust = %d, use_proxy = %d, use_system_proxy = %d, proxy_ip = '%q', "
      "proxy_port = %d, proxy_username = '%q', proxy_password = '%q', proxy_domain = '%q', "
      "proxy_host = '%q', use_tunnel = %d, tunnel_ip = '%q', tunnel_port = %d, "
      "ssl_cert_fingerprint = '%q' WHERE jx_id = '%q';",
      conn_info.c_mode, conn_info.server_name.c_str_utf8(), conn_info.server_ip.c_str_utf8(),
      conn_info.server_port, conn_info.zephrel_mode.c_str_utf8(), conn_info.session.c_str_utf8(),
      conn_info.protocol_version, conn_info.computer_name.c_str_utf8(), conn_info.use_ssl ? 1 : 0,
      static_cast<int>(conn_info.version_info.build_number), conn_info.version_info.major,
      conn_info.version_info.minor, conn_info.ssl_allow_untrust ? 1 : 0, proxy_info.use_proxy ? 1 : 0,
      proxy_info.use_sys_proxy ? 1 : 0, proxy_info.proxy_ip.c_str(), static_cast<int>(proxy_info.proxy_port),
      proxy_info.user_name.c_str(), password.c_str(), proxy_info.domain.c_str(), proxy_info.host.c_str(),
      tunnel_info.use_tunnel ? 1 : 0, tunnel_info.tunnel_ip.c_str(), static_cast<int>(tunnel_info.tunnel_port),
      conn_info.ssl_cert_fingerprint.c_str(), conn_info.jx_id.c_str_utf8()));
  if (ExecMade(m_db, sql, "insert/replace sqlite3_mprintf failed.", "updateConnectionEntry") != 0) return -1;
  // An UPDATE that matches no row is a success for SQLite. This lookup finds the id and at the
  // same time shows whether there was a row at all: without one the step gives SQLITE_DONE and the
  // call fails.
  Sql query(sqlite3_mprintf("SELECT id FROM connection_table WHERE jx_id = '%q';", conn_info.jx_id.c_str_utf8()));
  if (!query) {
    TLOG(ERR, kLog, "insert/replace sqlite3_mprintf failed.\n");
    return -1;
  }
  Stmt st;
  int rc = Prepare(m_db, query.c_str(), st, "updateConnectionEntry");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    conn_info.conn_id = static_cast<uint64_t>(sqlite3_column_int64(st.stmt, 0));
    TLOG(DEBUG, kLog, "update conn id %" PRIu64 "\n", conn_info.conn_id);
    return 0;
  }
  if (rc == SQLITE_DONE) {
    TLOG(ERR, kLog, "cannnot get id for last update connection\n");
    return -1;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// As with the other setters by id, an unknown id changes no row and still gives 0; only a failure
// of SQLite or a closed database gives -1.
int SystemDB::setConnectionStatus(uint64_t connection_id, int status) {
  Hold hold;
  if (!m_db) return NotOpen("setConnectionStatus");
  Sql sql(sqlite3_mprintf("update connection_table SET status = %d WHERE id = %llu;", status,
                          static_cast<unsigned long long>(connection_id)));
  return ExecMade(m_db, sql, "setConnectionStatus: sqlite3_mprintf failed.", "setConnectionStatus");
}

// Kept apart from status: setting one leaves the other as it is. getPackageVersionList filters on
// this column through connectionErrConditiontoSQL.
int SystemDB::setConnectionErr(uint64_t connection_id, int err_code) {
  Hold hold;
  if (!m_db) return NotOpen("setConnectionErr");
  Sql sql(sqlite3_mprintf("update connection_table SET error = %d WHERE id = %llu;", err_code,
                          static_cast<unsigned long long>(connection_id)));
  return ExecMade(m_db, sql, "setConnectionErr: sqlite3_mprintf failed.", "setConnectionErr");
}

// The value is stored as given, but getLinkedConnectionEntryList and getPackageVersionList look
// for exactly 1.
int SystemDB::setLinkByConnection(uint64_t conn_id, int linked) {
  Hold hold;
  if (!m_db) return NotOpen("setLinkByConnection");
  Sql sql(sqlite3_mprintf("update connection_table SET linked = %d WHERE id = %llu;", linked,
                          static_cast<unsigned long long>(conn_id)));
  return ExecMade(m_db, sql, "setLinkByConnection: sqlite3_mprintf failed.", "setLinkByConnection");
}

// Changes the flag alone; the stored fingerprint and ssl_allow_untrust keep their values.
int SystemDB::setSSLEnableByConnID(uint64_t conn_id, bool enable) {
  Hold hold;
  if (!m_db) return NotOpen("setSSLEnableByConnID");
  Sql sql(sqlite3_mprintf("update connection_table SET use_ssl = %d WHERE id = %llu;", enable ? 1 : 0,
                          static_cast<unsigned long long>(conn_id)));
  if (!sql) {
    TLOG(ERR, kLog, "setSSLEnableByConnID: sqlite3_mprintf failed.\n");
    return -1;
  }
  ExecError err;
  int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec failed: ret = %d [%s]\n", rc, err.c_str());
    return -1;
  }
  return 0;
}

int SystemDB::setSSLCertFingerprint(uint64_t conn_id, const std::string& fingerprint) {
  // The format is tested before the mutex is taken, so a malformed value never reaches the table.
  // An empty one passes and clears the pin.
  if (!IsFingerprint(fingerprint)) {
    TLOG(ERR, kLog, "setSSLCertFingerprint: not a certificate fingerprint (connection %" PRIu64 ")\n",
         conn_id);
    return -1;
  }
  Hold hold;
  if (!m_db) return NotOpen("setSSLCertFingerprint");
  Sql sql(sqlite3_mprintf("update connection_table SET ssl_cert_fingerprint = '%q' WHERE id = %llu;",
                          fingerprint.c_str(), static_cast<unsigned long long>(conn_id)));
  return ExecMade(m_db, sql, "setSSLCertFingerprint: sqlite3_mprintf failed.", "setSSLCertFingerprint");
}

// Replaces the three version numbers together in one statement, so a reader never finds a build
// number of one version beside the major and minor of another.
int SystemDB::setPackageVersion(uint64_t conn_id, const VersionInfo& version_info) {
  Hold hold;
  if (!m_db) return NotOpen("setPackageVersion");
  Sql sql(sqlite3_mprintf(
      "update connection_table SET package_version = %d, major = %d, minor = %d WHERE id = %llu;",
      static_cast<int>(version_info.build_number), version_info.major, version_info.minor,
      static_cast<unsigned long long>(conn_id)));
  return ExecMade(m_db, sql, "setPackageVersion: sqlite3_mprintf failed.", "setPackageVersion");
}

// The only writer of the three user columns. Until it has run for a connection they hold the
// schema's defaults: uid 0, gid 0 and user_is_admin 1.
int SystemDB::updateUserInfo(uint64_t conn_id, uint32_t uid, uint32_t gid, bool is_admin_group) {
  Hold hold;
  if (!m_db) return NotOpen("updateUserInfo");
  Sql sql(sqlite3_mprintf(
      "update connection_table SET user_uid = %u, user_gid = %u, user_is_admin = %d WHERE id = %llu;",
      uid, gid, is_admin_group ? 1 : 0, static_cast<unsigned long long>(conn_id)));
  if (!sql) return -1;
  int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "update user info of #%" PRIu64 " failed (%d)\n", conn_id, rc);
    return -1;
  }
  return 0;
}

// Deletes only the connection's own row; its sessions and server views are separate rows that
// stay. AUTOINCREMENT never gives a deleted id out again, so such rows cannot come to belong to a
// later connection.
int SystemDB::deleteConnection(uint64_t connection_id) {
  TLOG(DEBUG, kLog, "deleteConnection. id:[%" PRIu64 "]\n", connection_id);
  Hold hold;
  if (!m_db) return NotOpen("deleteConnection");
  Sql sql(sqlite3_mprintf("DELETE FROM connection_table WHERE id = %llu;",
                          static_cast<unsigned long long>(connection_id)));
  return ExecMade(m_db, sql, "delete sqlite3_mprintf failed.", "deleteConnection");
}

// Gives -1 both for an unknown id and for a failure of SQLite; only the log tells them apart.
// conn_entry is written only when a row was found.
int SystemDB::getConnectionEntryByConnID(uint64_t conn_id, ConnectionEntry& conn_entry) {
  // Making the text needs no database handle, so it is done before the mutex is taken. %llu needs
  // the cast, because uint64_t is not unsigned long long on every platform.
  Sql sql(sqlite3_mprintf("SELECT " CONNECTION_COLUMNS " FROM connection_table WHERE id = %llu;",
                          static_cast<unsigned long long>(conn_id)));
  if (!sql) {
    TLOG(ERR, kLog, "getConnectionEntryByConnID: sqlite3_mprintf failed.\n");
    return -1;
  }
  Hold hold;
  if (!m_db) return NotOpen("getConnectionEntryByConnID");
  // Declared after the hold and therefore destroyed before it: the statement is finalized while
  // the mutex is still held. The other readers keep the same order.
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "getConnectionEntryByConnID");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) return GetConnectionEntry(st.stmt, conn_entry);
  if (rc == SQLITE_DONE) {
    TLOG(INFO, kLog, "connection %" PRIu64 " does not exit\n", conn_id);
    return -1;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// Takes no hold of its own, because the call below does and the mutex cannot be locked twice.
// c_info is copied only after a successful read, so it stays as it was on failure.
int SystemDB::getConnectionInfoById(uint64_t conn_id, ConnectionInfo& c_info) {
  ConnectionEntry entry;
  if (getConnectionEntryByConnID(conn_id, entry) != 0) return -1;
  c_info = entry.connection_info;
  return 0;
}

// Compares jx_id exactly, with case. The schema does not make it unique; if several rows carry it,
// the first one SQLite returns is used.
int SystemDB::getConnectionInfoByJXID(const ustring& jx_id, ConnectionInfo& info) {
  Sql sql(sqlite3_mprintf("SELECT " CONNECTION_COLUMNS " FROM connection_table WHERE jx_id = '%q';",
                          jx_id.c_str_utf8()));
  if (!sql) {
    TLOG(ERR, kLog, "getConnectionInfoByJXID: sqlite3_mprintf failed.\n");
    return -1;
  }
  Hold hold;
  if (!m_db) return NotOpen("getConnectionInfoByJXID");
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "getConnectionInfoByJXID");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    ConnectionEntry entry;
    GetConnectionEntry(st.stmt, entry);
    info = entry.connection_info;
    return 0;
  }
  if (rc == SQLITE_DONE) {
    TLOG(INFO, kLog, "jx_id %s is not found\n", jx_id.c_str_utf8());
    return -1;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// The common loop of the connection lists; `name` appears in the log lines for the calling method.
// The list is emptied first, even when the database is not open. If a step fails partway, the rows
// read so far stay in it, so the result has to be checked before the list is used.
int SystemDB::ReadConnectionList(const char* sql, const char* name, std::list<ConnectionEntry>& list) {
  list.clear();
  Hold hold;
  if (!m_db) return NotOpen(name);
  Stmt st;
  int rc = Prepare(m_db, sql, st, name);
  if (rc != SQLITE_OK) return -1;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    ConnectionEntry entry;
    GetConnectionEntry(st.stmt, entry);
    list.push_back(entry);
  }
  // The loop ends on any code but SQLITE_ROW; only SQLITE_DONE means that all rows were read.
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
  }
  return 0;
}

int SystemDB::getConnectionEntryList(std::list<ConnectionEntry>& entry_list) {
  return ReadConnectionList("SELECT " CONNECTION_COLUMNS " FROM connection_table;",
                            "getConnectionEntryList", entry_list);
}

int SystemDB::getLinkedConnectionEntryList(std::list<ConnectionEntry>& entry_list) {
  TLOG(DEBUG, kLog, "getLinkedConnectionEntryList\n");
  return ReadConnectionList("SELECT " CONNECTION_COLUMNS " FROM connection_table WHERE linked = 1;",
                            "getLinkedConnectionEntryList", entry_list);
}

// Reads three columns only, so the proxy password need not be unscrambled for a version check. A
// missing connection is an error here, and version_info then keeps its values.
int SystemDB::getPackageVersion(uint64_t conn_id, VersionInfo& version_info) {
  Sql sql(sqlite3_mprintf("SELECT package_version, major, minor FROM connection_table WHERE id = %llu;",
                          static_cast<unsigned long long>(conn_id)));
  if (!sql) {
    TLOG(ERR, kLog, "getPackageVersion: sqlite3_mprintf failed.\n");
    return -1;
  }
  Hold hold;
  if (!m_db) return NotOpen("getPackageVersion");
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "getPackageVersion");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    version_info.build_number = sqlite3_column_int(st.stmt, 0);
    version_info.major = sqlite3_column_int(st.stmt, 1);
    version_info.minor = sqlite3_column_int(st.stmt, 2);
    TLOG(DEBUG, kLog, "package build number: [%" PRId32 "]\n", version_info.build_number);
    TLOG(DEBUG, kLog, "package major: [%d]\n", version_info.major);
    TLOG(DEBUG, kLog, "package minor: [%d]\n", version_info.minor);
    return 0;
  }
  if (rc == SQLITE_DONE) {
    TLOG(ERR, kLog, "cannnot get package_version for conn_id [%" PRIu64 "].\n", conn_id);
    return -1;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// Gives the build numbers of linked connections whose status is not 2 and whose error is not in
// the given list, highest first. Equal numbers are not merged: two connections on the same build
// give two entries.
int SystemDB::getPackageVersionList(const std::list<int>& status_cond_list,
                                    std::list<int32_t>& pacakge_version_list) {
  Hold hold;
  if (!m_db) return NotOpen("getPackageVersionList");
  const std::string cond = connectionErrConditiontoSQL(status_cond_list);
  // The condition goes in with %s and not %q because it is SQL text itself; it is built from
  // integers, so there are no quotes in it to double.
  Sql sql(sqlite3_mprintf(
      "SELECT package_version FROM connection_table WHERE linked=1 AND status != 2 AND %s  ORDER BY "
      "package_version ASC;",
      cond.c_str()));
  if (!sql) {
    TLOG(ERR, kLog, "getPackageVersionList: sqlite3_mprintf failed.\n");
    return -1;
  }
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "getPackageVersionList");
  if (rc != SQLITE_OK) return -1;
  std::list<int32_t> versions;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    int32_t v = sqlite3_column_int(st.stmt, 0);
    // Rows come in ascending order and each goes to the front, which turns the order round: 100,
    // 200, 300 are handed out as 300, 200, 100.
    versions.push_front(v);
    TLOG(DEBUG, kLog, "version add %" PRId32 "\n", v);
  }
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
  }
  // Swapped in only after the last row, so the caller's list is unchanged on failure and loses its
  // old content on success.
  pacakge_version_list.swap(versions);
  return 0;
}

// --- sessions ----------------------------------------------------------------------------------

int SystemDB::addNewSessionInfo(SessionInfo& session_info) {
  Hold hold;
  if (!m_db) return NotOpen("addNewSessionInfo");
  // Stored with the closing backslash that the prefix tests need; session_info.sync_folder itself
  // stays as the caller gave it.
  const std::string folder = StoredFolder(session_info.sync_folder);
  Sql sql(sqlite3_mprintf(
      "INSERT OR REPLACE INTO session_table (conn_id, share_name, view_id, sync_folder, perm_mode, "
      "share_version, is_read_only, is_daemon_enable) VALUES (%llu, '%q', %llu, '%q', %d, %d, %d, %d);",
      static_cast<unsigned long long>(session_info.conn_id), session_info.share_name.c_str_utf8(),
      static_cast<unsigned long long>(session_info.view_id), folder.c_str(),
      static_cast<int>(session_info.perm_mode), session_info.share_version, session_info.is_read_only ? 1 : 0,
      session_info.is_daemon_enable ? 1 : 0));
  if (ExecMade(m_db, sql, "insert/replace sqlite3_mprintf failed.", "addNewSessionInfo") != 0) return -1;
  session_info.session_id = static_cast<uint64_t>(sqlite3_last_insert_rowid(m_db));
  return 0;
}

// Finds the session by share name, view and connection, not by session_id, which is an output
// here. Those three columns cannot be changed through this call. share_name is compared without
// regard to ASCII case, as its column is declared NOCASE.
int SystemDB::updateSessionInfo(SessionInfo& session_info) {
  Hold hold;
  if (!m_db) return NotOpen("updateSessionInfo");
  const std::string folder = StoredFolder(session_info.sync_folder);
  Sql sql(sqlite3_mprintf(
      "UPDATE session_table SET sync_folder = '%q', perm_mode = %d, share_version = %d, "
      "is_read_only = %d, is_daemon_enable = %d WHERE share_name = '%q' AND view_id = %llu AND "
      "conn_id = %llu;",
      folder.c_str(), static_cast<int>(session_info.perm_mode), session_info.share_version,
      session_info.is_read_only ? 1 : 0, session_info.is_daemon_enable ? 1 : 0,
      session_info.share_name.c_str_utf8(), static_cast<unsigned long long>(session_info.view_id),
      static_cast<unsigned long long>(session_info.conn_id)));
  if (ExecMade(m_db, sql, "insert/replace sqlite3_mprintf failed.", "updateSessionInfo") != 0) return -1;
  // Must use the same condition as the UPDATE above. It finds the row's id, and its absence is how
  // an update that matched nothing is noticed.
  Sql query(sqlite3_mprintf(
      "SELECT id FROM session_table WHERE share_name = '%q' AND view_id = %llu AND conn_id = %llu;",
      session_info.share_name.c_str_utf8(), static_cast<unsigned long long>(session_info.view_id),
      static_cast<unsigned long long>(session_info.conn_id)));
  if (!query) {
    TLOG(ERR, kLog, "insert/replace sqlite3_mprintf failed.\n");
    return -1;
  }
  Stmt st;
  int rc = Prepare(m_db, query.c_str(), st, "updateSessionInfo");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    session_info.session_id = static_cast<uint64_t>(sqlite3_column_int64(st.stmt, 0));
    TLOG(DEBUG, kLog, "update row id %" PRIu64 "\n", session_info.session_id);
    return 0;
  }
  if (rc == SQLITE_DONE) {
    TLOG(ERR, kLog, "cannnot get id for last update session\n");
    return -1;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// Writes status only. Together with error it is read back through getSessionStatusAndErr, not
// through the SessionInfo record.
int SystemDB::setSessionStatus(uint64_t session_id, int status) {
  Hold hold;
  if (!m_db) return NotOpen("setSessionStatus");
  Sql sql(sqlite3_mprintf("update session_table SET status = %d WHERE id = %llu;", status,
                          static_cast<unsigned long long>(session_id)));
  return ExecMade(m_db, sql, "setSessionStatus: sqlite3_mprintf failed.", "setSessionStatus");
}

// The error code is stored beside the status and does not change it; resetSession sets both back
// to 0.
int SystemDB::setSessionErr(uint64_t session_id, int err_code) {
  Hold hold;
  if (!m_db) return NotOpen("setSessionErr");
  Sql sql(sqlite3_mprintf("update session_table SET error = %d WHERE id = %llu;", err_code,
                          static_cast<unsigned long long>(session_id)));
  return ExecMade(m_db, sql, "setSessionErr: sqlite3_mprintf failed.", "setSessionErr");
}

namespace {

// The writes of one session column whose failures all read "sqlite3_exec failed".
int ExecSessionFlag(sqlite3* db, const char* sql) {
  // Callers hold the mutex already and have tested their statement for null; this runs it and
  // turns SQLite's code into 0 or -1.
  ExecError err;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec failed: ret = %d [%s]\n", rc, err.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

// Sets the flag in the database only. setReadWriteBySession clears it for one session,
// resetSessionPermission for all.
int SystemDB::setReadOnlyBySession(uint64_t session_id) {
  Hold hold;
  if (!m_db) return NotOpen("setReadOnlyBySession");
  Sql sql(sqlite3_mprintf("update session_table SET is_read_only = 1 WHERE id = %llu;",
                          static_cast<unsigned long long>(session_id)));
  if (!sql) {
    TLOG(ERR, kLog, "setReadOnlyBySession: sqlite3_mprintf failed.\n");
    return -1;
  }
  return ExecSessionFlag(m_db, sql.c_str());
}

int SystemDB::setReadWriteBySession(uint64_t session_id) {
  Hold hold;
  if (!m_db) return NotOpen("setReadWriteBySession");
  Sql sql(sqlite3_mprintf("update session_table SET is_read_only = 0 WHERE id = %llu;",
                          static_cast<unsigned long long>(session_id)));
  if (!sql) {
    TLOG(ERR, kLog, "setReadWriteBySession: sqlite3_mprintf failed.\n");
    return -1;
  }
  return ExecSessionFlag(m_db, sql.c_str());
}

// Clears is_read_only in all sessions at once. There is no result: a closed database or a failed
// statement appears only in the log.
void SystemDB::resetSessionPermission() {
  Hold hold;
  if (!m_db) {
    NotOpen("resetSessionPermission");
    return;
  }
  ExecSessionFlag(m_db, "update session_table SET is_read_only = 0;");
}

// Only the mode's number is stored, so the values of PERM_MODE are part of the file format:
// renumbering them would change the meaning of existing rows.
int SystemDB::setPermSyncModeBySession(uint64_t session_id, PERM_MODE mode) {
  Hold hold;
  if (!m_db) return NotOpen("setPermSyncModeBySession");
  Sql sql(sqlite3_mprintf("update session_table SET perm_mode = %d WHERE id = %llu;", static_cast<int>(mode),
                          static_cast<unsigned long long>(session_id)));
  if (!sql) {
    TLOG(ERR, kLog, "setPermSyncModeBySession: sqlite3_mprintf failed.\n");
    return -1;
  }
  return ExecSessionFlag(m_db, sql.c_str());
}

// Keeps the row and its folder but takes the session out of getEnabledSession and
// getPathInfoByPath, which ask for is_daemon_enable = 1.
int SystemDB::setDisableBySession(uint64_t session_id) {
  Hold hold;
  if (!m_db) return NotOpen("setDisableBySession");
  Sql sql(sqlite3_mprintf("update session_table SET is_daemon_enable = 0 WHERE id = %llu;",
                          static_cast<unsigned long long>(session_id)));
  if (!sql) {
    TLOG(ERR, kLog, "setDisableBySession: sqlite3_mprintf failed.\n");
    return -1;
  }
  return ExecSessionFlag(m_db, sql.c_str());
}

// Deletes the rows of all sessions, where setDisableBySession keeps the row and clears its flag.
// Their folders and modes cannot be read back afterwards.
int SystemDB::disableAllSession() {
  TLOG(DEBUG, kLog, "disableAllSession \n");
  Hold hold;
  if (!m_db) return NotOpen("disableAllSession");
  ExecError err;
  int rc = sqlite3_exec(m_db, "DELETE FROM session_table", nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "disableAllSession fail ret = %d %s\n", rc, err.c_str());
    return -1;
  }
  return 0;
}

int SystemDB::resetSession(uint64_t session_id) {
  TLOG(DEBUG, kLog, "resetSession. id:[%" PRIu64 "]\n", session_id);
  Hold hold;
  if (!m_db) return NotOpen("resetSession");
  Sql sql(sqlite3_mprintf(
      "UPDATE session_table SET status = 0, error = 0, is_daemon_enable = 0, sync_folder = '/', "
      "perm_mode = %d WHERE id = %llu;",
      static_cast<int>(PERM_EXEC_BIT), static_cast<unsigned long long>(session_id)));
  return ExecMade(m_db, sql, "reset sqlite3_mprintf failed.", "resetSession");
}

// Removes the single row; an id that does not exist counts as success.
int SystemDB::deleteSession(uint64_t session_id) {
  TLOG(DEBUG, kLog, "deleteSession. id:[%" PRIu64 "]\n", session_id);
  Hold hold;
  if (!m_db) return NotOpen("deleteSession");
  Sql sql(sqlite3_mprintf("DELETE FROM session_table WHERE id = %llu;",
                          static_cast<unsigned long long>(session_id)));
  return ExecMade(m_db, sql, "delete sqlite3_mprintf failed.", "deleteSession");
}

int SystemDB::getSessionInfoBySessionID(uint64_t session_id, SessionInfo& session_info) {
  Sql sql(sqlite3_mprintf("SELECT " SESSION_COLUMNS " FROM session_table WHERE id = %llu;",
                          static_cast<unsigned long long>(session_id)));
  if (!sql) {
    TLOG(ERR, kLog, "getSessionInfoBySessionID: sqlite3_mprintf failed.\n");
    return -1;
  }
  Hold hold;
  if (!m_db) return NotOpen("getSessionInfoBySessionID");
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "getSessionInfoBySessionID");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) return GetSessionInfo(st.stmt, session_info);
  // An unknown id is no error here: the call gives 0 and leaves session_info as it was passed in.
  // A caller has to start with a fresh record and look at its session_id to learn whether a row
  // was found.
  if (rc == SQLITE_DONE) return 0;
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// Finds a session by its exact folder, case included, unlike isSyncFolderConflict and
// getPathInfoByPath, which fold ASCII case.
int SystemDB::getSessionInfoByLocalFolder(const ustring& local_folder, SessionInfo& session_info) {
  const std::string folder = std::string(local_folder.c_str_utf8()) + "\\";
  Sql sql(sqlite3_mprintf("SELECT " SESSION_COLUMNS " FROM session_table WHERE sync_folder = '%q';",
                          folder.c_str()));
  if (!sql) {
    TLOG(ERR, kLog, "getSessionInfoByLocalFolder: sqlite3_mprintf failed.\n");
    return -1;
  }
  Hold hold;
  if (!m_db) return NotOpen("getSessionInfoByLocalFolder");
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "getSessionInfoByLocalFolder");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) return GetSessionInfo(st.stmt, session_info);
  // As in getSessionInfoBySessionID, no match gives 0 with session_info unchanged.
  if (rc == SQLITE_DONE) return 0;
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// Looks the share up by name alone, without regard to ASCII case. If several connections have a
// share of that name, the first row SQLite returns decides. No match is an error here and leaves
// sync_folder unchanged.
int SystemDB::getSyncFolder(const ustring& share_name, ustring& sync_folder) {
  TLOG(DEBUG, kLog, "getSyncFolder\n");
  Sql sql(sqlite3_mprintf("SELECT sync_folder FROM session_table WHERE share_name = '%q';",
                          share_name.c_str_utf8()));
  if (!sql) {
    TLOG(ERR, kLog, "getSyncFolder: sqlite3_mprintf failed.\n");
    return -1;
  }
  Hold hold;
  if (!m_db) return NotOpen("getSyncFolder");
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "getSyncFolder");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    sync_folder = WithoutLastCharacter(ColumnText(st.stmt, 0));
    return 0;
  }
  if (rc == SQLITE_DONE) {
    TLOG(ERR, kLog, "cannnot get home share sync folder QQ\n");
    return -1;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

int SystemDB::getFolderInfoByRowID(uint64_t session_id, ustring& share_name, ustring& sync_folder) {
  TLOG(DEBUG, kLog, "getSystemInfo\n");
  Sql sql(sqlite3_mprintf("SELECT share_name, sync_folder FROM session_table WHERE id = %llu;",
                          static_cast<unsigned long long>(session_id)));
  if (!sql) {
    TLOG(ERR, kLog, "getFolderInfoByRowID: sqlite3_mprintf failed.\n");
    return -1;
  }
  Hold hold;
  if (!m_db) return NotOpen("getFolderInfoByRowID");
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "getFolderInfoByRowID");
  if (rc != SQLITE_OK) return -1;
  // id is the primary key, so the loop sees one row at most. Without one the result is 0 and both
  // outputs keep their values; a NULL column leaves its output alone too.
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    if (sqlite3_column_type(st.stmt, 0) != SQLITE_NULL) share_name = ColumnText(st.stmt, 0);
    if (sqlite3_column_type(st.stmt, 1) != SQLITE_NULL) sync_folder = WithoutLastCharacter(ColumnText(st.stmt, 1));
  }
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
  }
  return 0;
}

int SystemDB::getSessionStatusAndErr(uint64_t session_id, int& session_status, int& session_err,
                                     int& connection_status, int& connection_err) {
  TLOG(DEBUG, kLog, "getSessionStatusAndErr\n");
  // Both pairs come from one statement, so they belong to the same moment. The join needs both
  // rows: a session whose connection has been deleted gives no row and so -1, with the four
  // outputs unchanged.
  Sql sql(sqlite3_mprintf(
      "SELECT s.status, s.error, c.status, c.error FROM session_table AS s, connection_table AS c "
      "WHERE s.id = %llu AND c.id = s.conn_id;",
      static_cast<unsigned long long>(session_id)));
  if (!sql) {
    TLOG(ERR, kLog, "getSessionStatusAndErr: sqlite3_mprintf failed.\n");
    return -1;
  }
  Hold hold;
  if (!m_db) return NotOpen("getSessionStatusAndErr");
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "getSessionStatusAndErr");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    session_status = sqlite3_column_int(st.stmt, 0);
    session_err = sqlite3_column_int(st.stmt, 1);
    connection_status = sqlite3_column_int(st.stmt, 2);
    connection_err = sqlite3_column_int(st.stmt, 3);
    return 0;
  }
  if (rc == SQLITE_DONE) {
    TLOG(DEBUG, kLog, "cannnot get getSessionStatusAndErr %" PRIu64 "\n", session_id);
    return -1;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// Reads the one column without the rest of the session. Here an unknown session gives -1, not the
// 0 of getSessionInfoBySessionID.
int SystemDB::getPermSyncModeBySession(uint64_t session_id, PERM_MODE& mode) {
  Sql sql(sqlite3_mprintf("SELECT perm_mode FROM session_table WHERE id = %llu;",
                          static_cast<unsigned long long>(session_id)));
  if (!sql) {
    TLOG(ERR, kLog, "getPermSyncModeBySession: sqlite3_mprintf failed.\n");
    return -1;
  }
  Hold hold;
  if (!m_db) return NotOpen("getPermSyncModeBySession");
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "getPermSyncModeBySession");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    mode = static_cast<PERM_MODE>(sqlite3_column_int(st.stmt, 0));
    return 0;
  }
  if (rc == SQLITE_DONE) {
    TLOG(ERR, kLog, "cannnot get perm mode for session %" PRIu64 "\n", session_id);
    return -1;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// Gives 0 for a failure as well as for an empty table. Ids made by AUTOINCREMENT start at 1, so 0
// never names a session.
uint64_t SystemDB::getMaxSessionId() {
  Sql sql(sqlite3_mprintf("SELECT MAX(id) from session_table;"));
  if (!sql) {
    TLOG(ERR, kLog, "getMaxSessionId: sqlite3_mprintf failed.\n");
    return 0;
  }
  Hold hold;
  if (!m_db) {
    NotOpen("getMaxSessionId");
    return 0;
  }
  Stmt st;
  int rc = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st.stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "getMaxSessionId: sqlite3_prepare_v2: %s (%d)\n", sqlite3_errmsg(m_db), rc);
    return 0;
  }
  rc = sqlite3_step(st.stmt);
  // MAX without GROUP BY gives a row even for an empty table; its value is then NULL, which SQLite
  // reads out as 0.
  if (rc == SQLITE_ROW) {
    uint64_t id = static_cast<uint64_t>(sqlite3_column_int64(st.stmt, 0));
    TLOG(DEBUG, kLog, "getMaxSessionId: get max id = [%" PRIu64 "]\n", id);
    return id;
  }
  if (rc == SQLITE_DONE) {
    TLOG(INFO, kLog, "getMaxSessionId: Cannnot get max session id, empty table maybe ?\n");
    return 0;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return 0;
}

// The session counterpart of ReadConnectionList, with the same rules: the list is emptied first
// and may hold part of the rows when the result is -1. It takes the hold itself, so its callers
// must not.
int SystemDB::ReadSessionList(const char* sql, const char* name, std::list<SessionInfo>& list) {
  list.clear();
  Hold hold;
  if (!m_db) return NotOpen(name);
  Stmt st;
  int rc = Prepare(m_db, sql, st, name);
  if (rc != SQLITE_OK) return -1;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    SessionInfo info;
    GetSessionInfo(st.stmt, info);
    list.push_back(info);
  }
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
  }
  return 0;
}

int SystemDB::getSessionListByConnectionID(std::list<SessionInfo>& sinfo_list, uint64_t conn_id) {
  TLOG(DEBUG, kLog, "getSessionListByConnectionID\n");
  Sql sql(sqlite3_mprintf("SELECT " SESSION_COLUMNS " FROM session_table WHERE conn_id = %llu;",
                          static_cast<unsigned long long>(conn_id)));
  if (!sql) {
    TLOG(ERR, kLog, "getSessionListByConnectionID: sqlite3_mprintf failed.\n");
    return -1;
  }
  return ReadSessionList(sql.c_str(), "getSessionListByConnectionID", sinfo_list);
}

// Applies no further condition: sessions that are disabled or have an error are in the list too.
int SystemDB::getValidSessionListByConnectionID(std::list<SessionInfo>& sinfo_list, uint64_t conn_id) {
  return getSessionListByConnectionID(sinfo_list, conn_id);
}

// Picks sessions by is_daemon_enable alone; the state of their connection, linked or not, plays no
// part.
int SystemDB::getEnabledSession(std::list<SessionInfo>& sinfo_list) {
  TLOG(DEBUG, kLog, "getEnabledSession\n");
  return ReadSessionList("SELECT " SESSION_COLUMNS " FROM session_table WHERE is_daemon_enable = 1;",
                         "getEnabledSession", sinfo_list);
}

// All rows of session_table, enabled or not, including those that resetSession has cleared.
int SystemDB::getUsedSession(std::list<SessionInfo>& sinfo_list) {
  TLOG(DEBUG, kLog, "getUsedSession\n");
  return ReadSessionList("SELECT " SESSION_COLUMNS " FROM session_table;", "getUsedSession", sinfo_list);
}

// "F lies in the stored folder" is a literal prefix test with ASCII case folding, so that '%'
// and '_' in a folder name are ordinary characters (LIKE would take them as wildcards).
int SystemDB::isSyncFolderConflict(const ustring& syncfolder, bool& is_conflict,
                                   const std::list<uint64_t>& filter_list) {
  const std::string folder = StoredFolder(syncfolder);
  Hold hold;
  if (!m_db) return NotOpen("isSyncFolderConflict");
  const std::string exclusion = sessionFiltertoSQL(filter_list);
  Sql sql(sqlite3_mprintf(
      "SELECT id FROM session_table WHERE ((lower(substr('%q', 1, length(sync_folder))) = "
      "lower(sync_folder)) OR (lower(substr(sync_folder, 1, length('%q'))) = lower('%q'))) AND %s;",
      folder.c_str(), folder.c_str(), folder.c_str(), exclusion.c_str()));
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf failed.\n");
    return -1;
  }
  Stmt st;
  int rc = Prepare(m_db, sql.c_str(), st, "isSyncFolderConflict");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
    // One row is enough for a conflict, so the step is not repeated. is_conflict is written only
    // when the query ran, so its value means nothing after -1.
    is_conflict = rc == SQLITE_ROW;
    return 0;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

int SystemDB::getPathInfoByPath(const ustring& path, PathInfo& path_info) {
  TLOG(DEBUG, kLog, "Getting ConnectionEntry and view id by [%s].\n", path.c_str_utf8());
  Hold hold;
  if (!m_db) return NotOpen("getPathInfoByPath");
  // One match at most is expected, since isSyncFolderConflict tests for folders inside each other;
  // only the first row is read. c.* depends on the column order of the table, so new columns of
  // connection_table may only be added at its end.
  Sql sql(sqlite3_mprintf(
      "SELECT s.view_id, s.sync_folder, c.* FROM connection_table AS c, session_table AS s  WHERE "
      "(c.id = s.conn_id) AND s.is_daemon_enable = 1 AND (lower(substr('%q', 1, "
      "length(s.sync_folder))) = lower(s.sync_folder));",
      path.c_str_utf8()));
  if (!sql) {
    TLOG(ERR, kLog, "getConnectionEntryAndViewIdByPath failed on sqlite3_mprintf\n");
    return -1;
  }
  TLOG(DEBUG, kLog, "Getting ConnectionEntry and view id. [%s]\n", sql.c_str());
  Stmt st;
  int rc = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st.stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "getConnectionEntryAndViewIdByPath: [%s]\n", sqlite3_errmsg(m_db));
    return -1;
  }
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_DONE) return -1;
  if (rc != SQLITE_ROW) {
    TLOG(ERR, kLog, "getConnectionEntryAndViewIdByPath: [%s]\n", sqlite3_errmsg(m_db));
    return -1;
  }
  sqlite3_stmt* s = st.stmt;
  path_info.view_id = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  // The stored folder ends with its backslash: the path below it begins at that backslash.
  const std::string folder = ColumnText(s, 1);
  const std::string full(path.c_str_utf8());
  const size_t start = folder.empty() ? 0 : folder.size() - 1;
  path_info.relative_path = start <= full.size() ? full.substr(start) : std::string();
  // c.* by position: column 2 + n is column n of connection_table.
  auto col = [](int n) { return 2 + n; };
  // Fills what is needed to reach the server. linked, status, error, the version numbers, the user
  // columns and the account password are not set and keep what path_info held before.
  ConnectionInfo& c = path_info.connection_entry.connection_info;
  ProxyInfo& p = path_info.connection_entry.proxy_info;
  TunnelInfo& t = path_info.connection_entry.tunnel_info;
  // The two session columns come first: id is result column 2, server_ip is column 5, and the
  // fingerprint, number 33 of the table, is column 35.
  c.conn_id = static_cast<uint64_t>(sqlite3_column_int64(s, col(0)));
  c.c_mode = sqlite3_column_int(s, col(1));
  c.server_name = ColumnText(s, col(2));
  c.server_ip = ColumnText(s, col(3));
  c.server_port = sqlite3_column_int(s, col(4));
  c.zephrel_mode = ColumnText(s, col(5));
  c.username = ColumnText(s, col(6));
  c.jx_id = ColumnText(s, col(7));
  c.session = ColumnText(s, col(8));
  c.protocol_version = sqlite3_column_int(s, col(9));
  c.computer_name = ColumnText(s, col(10));
  c.use_ssl = sqlite3_column_int(s, col(11)) == 1;
  p.use_proxy = sqlite3_column_int(s, col(12)) == 1;
  p.use_sys_proxy = sqlite3_column_int(s, col(13)) == 1;
  p.proxy_ip = ColumnText(s, col(14));
  p.proxy_port = static_cast<uint16_t>(sqlite3_column_int(s, col(15)));
  p.user_name = ColumnText(s, col(16));
  p.password = Unscramble(ColumnText(s, col(17)));
  p.domain = ColumnText(s, col(18));
  p.host = ColumnText(s, col(19));
  t.use_tunnel = sqlite3_column_int(s, col(20)) == 1;
  t.tunnel_ip = ColumnText(s, col(21));
  t.tunnel_port = static_cast<uint16_t>(sqlite3_column_int(s, col(22)));
  c.ssl_allow_untrust = sqlite3_column_int(s, col(29)) == 1;
  c.ssl_cert_fingerprint = ColumnText(s, col(kFingerprintColumn));
  return 0;
}

// --- settings ----------------------------------------------------------------------------------

int SystemDB::setGeneralOptions(const GeneralOptions& g_options) {
  TLOG(DEBUG, kLog, "%d, %d, %d, %d, %d, '%s'\n", g_options.enable_desktop_notification ? 1 : 0,
       g_options.enable_brisel ? 1 : 0, g_options.enable_startup ? 1 : 0, g_options.use_bw_icon ? 1 : 0,
       g_options.sync_mode, g_options.open_folder.c_str_utf8());
  Hold hold;
  if (!m_db) return NotOpen("setGeneralOptions");
  // The table declares its key ON CONFLICT IGNORE, which would keep an old value. The "or replace"
  // of the statement overrides that, so the new value wins. The value column has text affinity:
  // numbers are stored as text with or without quotes, and sqlite3_column_int turns them back.
  Sql sql(sqlite3_mprintf(
      "insert or replace into system_table values ('enable_desktop_notification', %d);"
      "insert or replace into system_table values ('enable_brisel', %d);"
      "insert or replace into system_table values ('enable_filtered_brisel', %d);"
      "insert or replace into system_table values ('enable_startup', '%d');"
      "insert or replace into system_table values ('use_black_white_icon', %d);"
      "insert or replace into system_table values ('sync_mode', %d);"
      "insert or replace into system_table values ('open_folder', '%q');",
      g_options.enable_desktop_notification ? 1 : 0, g_options.enable_brisel ? 1 : 0,
      g_options.enable_filtered_brisel ? 1 : 0, g_options.enable_startup ? 1 : 0,
      g_options.use_bw_icon ? 1 : 0, g_options.sync_mode, g_options.open_folder.c_str_utf8()));
  return ExecMade(m_db, sql, "insert sqlite3_mprintf failed.", "setGeneralOptions");
}

// Goes through all settings and picks out its own keys. An option without a row keeps the value
// the caller put in g_options, so the record should come in with the defaults.
int SystemDB::getGeneralOptions(GeneralOptions& g_options) {
  TLOG(DEBUG, kLog, "getGeneralOptions\n");
  Hold hold;
  if (!m_db) return NotOpen("getGeneralOptions");
  Stmt st;
  int rc = Prepare(m_db, "SELECT * FROM system_table", st, "getGeneralOptions");
  if (rc != SQLITE_OK) return -1;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    // SQLite allows NULL in a primary key that is not an INTEGER one, so such a row can exist; it
    // is passed over.
    if (sqlite3_column_type(st.stmt, 0) == SQLITE_NULL) continue;
    const std::string key = ColumnText(st.stmt, 0);
    // Worked out for every row before the key is known. A value that is not a number reads as 0,
    // so for text settings this is merely unused.
    const bool on = sqlite3_column_int(st.stmt, 1) == 1;
    if (key == "enable_desktop_notification")
      g_options.enable_desktop_notification = on;
    else if (key == "enable_brisel")
      g_options.enable_brisel = on;
    else if (key == "enable_filtered_brisel")
      g_options.enable_filtered_brisel = on;
    else if (key == "enable_startup")
      g_options.enable_startup = on;
    else if (key == "use_black_white_icon")
      g_options.use_bw_icon = on;
    else if (key == "sync_mode")
      g_options.sync_mode = sqlite3_column_int(st.stmt, 1);
    else if (key == "open_folder")
      g_options.open_folder = ColumnText(st.stmt, 1);
  }
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
  }
  return 0;
}

// A plain key of system_table; clearSystemDB removes it with the other settings.
int SystemDB::setLanguageOptions(const ustring& language) {
  TLOG(DEBUG, kLog, "set setLanguageOptions\n");
  Hold hold;
  if (!m_db) return NotOpen("setLanguageOptions");
  Sql sql(sqlite3_mprintf("insert or replace into system_table values ('language', '%q');",
                          language.c_str_utf8()));
  return ExecMade(m_db, sql, "insert sqlite3_mprintf failed.", "setLanguageOptions");
}

// Stores the user's general proxy settings in system_table, apart from the proxy columns that each
// connection has of its own.
int SystemDB::setUserProxyInfo(const ProxyInfo& user_proxy_info) {
  TLOG(DEBUG, kLog, "set setUserProxyInfo\n");
  TLOG(DEBUG, kLog, "ip %s\n", user_proxy_info.proxy_ip.c_str());
  TLOG(DEBUG, kLog, "proxy_port %d\n", static_cast<int>(user_proxy_info.proxy_port));
  TLOG(DEBUG, kLog, "user_name %s\n", user_proxy_info.user_name.c_str());
  Hold hold;
  if (!m_db) return NotOpen("setUserProxyInfo");
  // A password that cannot be scrambled stops the call before the first statement, so none of the
  // eight settings changes.
  std::string password;
  if (!Scramble(user_proxy_info.password, password)) {
    TLOG(ERR, kLog, "setUserProxyInfo: cannot scramble the proxy password\n");
    return -1;
  }
  Sql sql(sqlite3_mprintf(
      "insert or replace into system_table values ('user_use_proxy', %d);"
      "insert or replace into system_table values ('user_use_sys_proxy', %d);"
      "insert or replace into system_table values ('user_proxy_ip', '%q');"
      "insert or replace into system_table values ('user_proxy_port', %d);"
      "insert or replace into system_table values ('user_proxy_domain', '%q');"
      "insert or replace into system_table values ('user_proxy_host', '%q');"
      "insert or replace into system_table values ('user_proxy_user', '%q');"
      "insert or replace into system_table values ('user_proxy_pass', '%q');",
      user_proxy_info.use_proxy ? 1 : 0, user_proxy_info.use_sys_proxy ? 1 : 0,
      user_proxy_info.proxy_ip.c_str(), static_cast<int>(user_proxy_info.proxy_port),
      user_proxy_info.domain.c_str(), user_proxy_info.host.c_str(), user_proxy_info.user_name.c_str(),
      password.c_str()));
  return ExecMade(m_db, sql, "insert sqlite3_mprintf failed.", "setProxyInfo");
}

// The result depends on where a failure happens. A closed database or a failed prepare gives the
// defaults and -1. A failed step gives -1 and leaves the fields read so far. Keys without a row
// leave the caller's values, also when the result is 0.
int SystemDB::getUserProxyInfo(ProxyInfo& p_info) {
  TLOG(DEBUG, kLog, "getUserProxyInfo\n");
  ProxyInfo defaults;
  Hold hold;
  if (!m_db) {
    p_info = defaults;
    return NotOpen("getUserProxyInfo");
  }
  Stmt st;
  int rc = Prepare(m_db, "SELECT * FROM system_table", st, "getUserProxyInfo");
  if (rc != SQLITE_OK) {
    p_info = defaults;
    return -1;
  }
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    // A row without a key throws away what was read so far; the rows after it are still applied on
    // top of the defaults.
    if (sqlite3_column_type(st.stmt, 0) == SQLITE_NULL) {
      TLOG(ERR, kLog, "get proxy info failed, use default setting\n");
      p_info = defaults;
      continue;
    }
    const std::string key = ColumnText(st.stmt, 0);
    if (key == "user_use_proxy")
      p_info.use_proxy = sqlite3_column_int(st.stmt, 1) == 1;
    else if (key == "user_use_sys_proxy")
      p_info.use_sys_proxy = sqlite3_column_int(st.stmt, 1) == 1;
    else if (key == "user_proxy_ip")
      p_info.proxy_ip = ColumnText(st.stmt, 1);
    else if (key == "user_proxy_domain")
      p_info.domain = ColumnText(st.stmt, 1);
    else if (key == "user_proxy_host")
      p_info.host = ColumnText(st.stmt, 1);
    else if (key == "user_proxy_port")
      p_info.proxy_port = static_cast<uint16_t>(sqlite3_column_int(st.stmt, 1));
    else if (key == "user_proxy_user")
      p_info.user_name = ColumnText(st.stmt, 1);
    else if (key == "user_proxy_pass")
      p_info.password = Unscramble(ColumnText(st.stmt, 1));
  }
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
    return -1;
  }
  return 0;
}

// Writes the name twice: as a setting and into all connection rows, each of which has its own
// computer_name. The two statements commit separately unless a transaction surrounds them.
int SystemDB::setComputername(const ustring& computer_name) {
  TLOG(DEBUG, kLog, "set computer name %s\n", computer_name.c_str_utf8());
  Hold hold;
  if (!m_db) return NotOpen("setComputername");
  Sql sql(sqlite3_mprintf(
      "insert or replace into system_table values ('computer_name', '%q'); update connection_table set "
      "computer_name = '%q'; ",
      computer_name.c_str_utf8(), computer_name.c_str_utf8()));
  return ExecMade(m_db, sql, "insert sqlite3_mprintf failed.", "setComputername");
}

int SystemDB::setTargetClientVersion(int32_t version) {
  TLOG(DEBUG, kLog, "set setTargetClientVersion\n");
  Hold hold;
  if (!m_db) return NotOpen("setTargetClientVersion");
  Sql sql(sqlite3_mprintf("insert or replace into system_table values ('target_client_version', %d);",
                          static_cast<int>(version)));
  return ExecMade(m_db, sql, "INSERT sqlite3_mprintf failed.", "setTargetClientVersion");
}

// A version that was never set is an error here and leaves `version` unchanged, whereas
// getLastUpdateQueryTime and checkLinked answer a missing key with an empty value and 0.
int SystemDB::getTargetClientVersion(int32_t& version) {
  TLOG(DEBUG, kLog, "getTargetClientVersion\n");
  Hold hold;
  if (!m_db) return NotOpen("getTargetClientVersion");
  Stmt st;
  int rc = Prepare(m_db, "SELECT value FROM system_table WHERE key = 'target_client_version';",
                   st, "getTargetClientVersion");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    version = sqlite3_column_int(st.stmt, 0);
    return 0;
  }
  if (rc == SQLITE_DONE) {
    TLOG(ERR, kLog, "cannnot get getTargetClientVersion\n");
    return -1;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// The time is kept as the text the caller passes; nothing here reads or checks its form, so
// getLastUpdateQueryTime returns the same characters.
int SystemDB::setLastUpdateQueryTime(const ustring& last_query_time) {
  Hold hold;
  if (!m_db) return NotOpen("setLastUpdateQueryTime");
  Sql sql(sqlite3_mprintf("insert or replace into system_table values ('last_query_time', '%q');",
                          last_query_time.c_str_utf8()));
  if (!sql) return -1;
  ExecError err;
  int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec failed: ret = %d [%s]\n", rc, err.c_str());
    return -1;
  }
  return 0;
}

int SystemDB::getLastUpdateQueryTime(ustring& last_query_time) {
  Hold hold;
  if (!m_db) return NotOpen("getLastUpdateQueryTime");
  Stmt st;
  int rc = Prepare(m_db, "SELECT value FROM system_table WHERE key = 'last_query_time';",
                   st, "getLastUpdateQueryTime");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    last_query_time = ColumnText(st.stmt, 0);
    return 0;
  }
  // Before the first setLastUpdateQueryTime there is no row. That is a normal state: the output is
  // emptied and the call succeeds.
  if (rc == SQLITE_DONE) {
    last_query_time = "";
    return 0;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

int SystemDB::setWinRestartedExplorer(bool winRestartedExplorer) {
  Hold hold;
  if (!m_db) return NotOpen("setWinRestartedExplorer");
  Sql sql(sqlite3_mprintf("insert or replace into system_table values ('win_restarted_explorer', %d);",
                          winRestartedExplorer ? 1 : 0));
  if (!sql) {
    TLOG(ERR, kLog, "INSERT sqlite3_mprintf failed.\n");
    return -1;
  }
  ExecError err;
  int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "setWinRestartExplorer fail ret = %d [%s]\n", rc, err.c_str());
    return -1;
  }
  return 0;
}

// default_result is used only when the setting has no row. After a failure `result` keeps its
// earlier value, so the caller has to look at the return value first.
int SystemDB::getWinRestartedExplorer(bool& result, bool default_result) {
  Hold hold;
  if (!m_db) return NotOpen("getWinRestartedExplorer");
  Stmt st;
  int rc = Prepare(m_db, "SELECT value FROM system_table WHERE key = 'win_restarted_explorer';",
                   st, "getWinRestartExplorer");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    // Only a stored 1 counts as true; setWinRestartedExplorer writes 1 or 0.
    result = sqlite3_column_int(st.stmt, 0) == 1;
    return 0;
  }
  if (rc == SQLITE_DONE) {
    result = default_result;
    return 0;
  }
  TLOG(ERR, kLog, "sqlite3_step: [%d] %s\n", rc, sqlite3_errmsg(m_db));
  return -1;
}

// Reads the 'linked' row of system_table, which is separate from the linked column that
// setLinkByConnection writes. A missing row is reported as 0 with success.
int SystemDB::checkLinked(int& lnk) {
  Hold hold;
  if (!m_db) return NotOpen("checkLinked");
  Stmt st;
  int rc = Prepare(m_db, "SELECT value FROM system_table WHERE key = 'linked';", st, "checkLinked");
  if (rc != SQLITE_OK) return -1;
  rc = sqlite3_step(st.stmt);
  if (rc == SQLITE_ROW) {
    lnk = sqlite3_column_int(st.stmt, 0);
    return 0;
  }
  if (rc == SQLITE_DONE) {
    lnk = 0;
    return 0;
  }
  TLOG(ERR, kLog, "checkLinked: sqlite3_step: %s (%d)\n", sqlite3_errmsg(m_db), rc);
  return -1;
}

// --- server views ------------------------------------------------------------------------------

int SystemDB::setServerViewList(uint64_t conn_id, const std::list<ServerView>& server_view_list) {
  // An empty list is refused and the stored views stay; removeServerViewList is the call that
  // clears them.
  if (server_view_list.empty()) return -1;
  std::string script = "BEGIN TRANSACTION;";
  // Deleting first makes views that are no longer in the list disappear. Because the INSERT is in
  // the same transaction, a failure brings the old rows back, and other connections to the file
  // never see the list empty.
  script += "DELETE FROM server_view_table WHERE conn_id = " + std::to_string(conn_id) + ";";
  script +=
      "INSERT OR REPLACE INTO server_view_table (view_id, conn_id, privilege, name, share_version, "
      "share_priv_disabled, is_encryption, is_mount) ";
  script += " VALUES ";
  bool first = true;
  for (const ServerView& v : server_view_list) {
    // %Q adds the quotes itself and doubles those inside, so team's becomes 'team''s'. It is the
    // only text in the script; the other values are numbers.
    Sql name(sqlite3_mprintf("%Q", v.name.c_str()));
    if (!name) {
      TLOG(ERR, kLog, "setServerViewList: sqlite3_mprintf failed.\n");
      return -1;
    }
    if (!first) script += ", ";
    first = false;
    // View 10 of connection 4, with privilege 1, the name team's, version 2 and mounted, becomes
    // (10, 4, 1, 'team''s', 2, 0, 0, 1). The order must match the column list above. If a view id
    // appears twice in the list, the later entry replaces the earlier one, since view and
    // connection form the key.
    script += "(" + std::to_string(v.view_id) + ", " + std::to_string(conn_id) + ", " +
              std::to_string(static_cast<int>(v.privilege)) + ", " + name.c_str() + ", " +
              std::to_string(v.version) + ", " + (v.share_priv_disabled ? "1" : "0") + ", " +
              (v.is_encryption ? "1" : "0") + ", " + (v.is_mounted ? "1" : "0") + ")";
  }
  script += ";";
  script += "END TRANSACTION;";

  // Taken only now: the script is complete, and other threads wait just for its execution.
  Hold hold;
  if (!m_db) return NotOpen("setServerViewList");
  ExecError err;
  int rc = sqlite3_exec(m_db, script.c_str(), nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec: Failed (%d) %s, sql = %s\n", rc, err.c_str(), script.c_str());
    // The script stops at the failed statement with its transaction open; end it here, so the
    // shared handle does not keep later writes in a transaction that is never committed.
    if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return -1;
  }
  return 0;
}

// Without ORDER BY the order of the views is up to SQLite. A connection that has none gives an
// empty list and 0.
int SystemDB::getServerViewList(uint64_t conn_id, std::list<ServerView>& server_view_list) {
  const std::string sql =
      "SELECT view_id, conn_id, privilege, name, share_version, share_priv_disabled, is_encryption, "
      "is_mount FROM server_view_table WHERE conn_id = " +
      std::to_string(conn_id) + ";";
  Hold hold;
  if (!m_db) return NotOpen("getServerViewList");
  Stmt st;
  int rc = sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st.stmt, nullptr);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_prepare_v2: (%d) %s, sql = '%s' \n", rc, sqlite3_errmsg(m_db), sql.c_str());
    return -1;
  }
  std::list<ServerView> views;
  while ((rc = sqlite3_step(st.stmt)) == SQLITE_ROW) {
    ServerView v;
    v.view_id = static_cast<uint64_t>(sqlite3_column_int64(st.stmt, 0));
    v.conn_id = static_cast<uint64_t>(sqlite3_column_int64(st.stmt, 1));
    v.privilege = static_cast<ServerView::Privilege>(sqlite3_column_int(st.stmt, 2));
    v.name = ColumnText(st.stmt, 3);
    v.version = sqlite3_column_int(st.stmt, 4);
    v.share_priv_disabled = sqlite3_column_int(st.stmt, 5) != 0;
    v.is_encryption = sqlite3_column_int(st.stmt, 6) != 0;
    v.is_mounted = sqlite3_column_int(st.stmt, 7) != 0;
    views.push_back(v);
  }
  if (rc != SQLITE_DONE) {
    TLOG(ERR, kLog, "sqlite3_step: (%d) %s, sql = '%s' \n", rc, sqlite3_errmsg(m_db), sql.c_str());
    return -1;
  }
  // Rows are collected apart and swapped in at the end, so a failed read leaves the caller's list
  // untouched.
  server_view_list.swap(views);
  return 0;
}

// To be called in addition to deleteConnection when a connection goes, as that one leaves these
// rows. It succeeds also when there are none.
int SystemDB::removeServerViewList(uint64_t conn_id) {
  const std::string sql = "DELETE FROM server_view_table where conn_id = " + std::to_string(conn_id) + ";";
  Hold hold;
  if (!m_db) return NotOpen("removeServerViewList");
  ExecError err;
  int rc = sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec: Failed (%d) %s, sql = %s\n", rc, err.c_str(), sql.c_str());
    return -1;
  }
  return 0;
}
