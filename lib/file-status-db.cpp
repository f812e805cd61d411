#include "file-status-db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "log.h"
#include "sqlite-open.h"
#include "win32.h"

namespace {

const char kLog[] = "fstat_db_debug";
const int kBusyTimeoutMs = 300000;
const char kWalPragmas[] = "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;";

// initialize and destroy change the path on the control thread while every other thread
// reads it: each operation takes a copy under this lock.
std::mutex g_path_lock;

std::string RecordedPath(const std::string& path) {
  std::lock_guard<std::mutex> g(g_path_lock);
  return path;
}

// A connection to the database file: the recorded path is a Windows path, opened through
// the drive mapping. An empty path opens SQLite's private temporary database, which holds no
// table, so that every statement after destroy fails.
class DbConnection {
 public:
  explicit DbConnection(const std::string& path) {
    std::string host;
    if (path.empty()) {
      rc_ = sqlite3_open("", &db_);
    } else {
      rc_ = OpenSqliteAtWindowsPath(ustring(path), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                    &host);
      if (rc_ == SQLITE_CANTOPEN && !db_) {
        message_ = "the path names no mapped drive";
        return;
      }
    }
    if (rc_ != SQLITE_OK) message_ = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc_);
    host_ = host;
  }
  ~DbConnection() {
    if (db_) sqlite3_close(db_);
  }
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  int code() const { return rc_; }
  const char* message() const { return message_.c_str(); }
  sqlite3* db() const { return db_; }
  const std::string& host() const { return host_; }

  // WAL and no syncing for the connection; a failure here is of no consequence.
  void Pragmas() { sqlite3_exec(db_, kWalPragmas, nullptr, nullptr, nullptr); }
  void BusyTimeout() { sqlite3_busy_timeout(db_, kBusyTimeoutMs); }

 private:
  sqlite3* db_ = nullptr;
  int rc_ = SQLITE_OK;
  std::string message_;
  std::string host_;
};

// The writers' connection, kept open between calls: opening, switching the journal and the
// checkpoint of the last close cost far more than the write. Every statement still commits
// on its own, so readers of the file see each row exactly when they did before. The
// connection is dropped after any failure, when the recorded path changes, and when the file
// under the path is no longer the one it opened (removed or replaced), so a writer never
// lands in a file nobody else can see.
class WriterConnection {
 public:
  // The open connection for the recorded path; null after the open failed (with `rc` and
  // `message` set). Called with the lock held.
  DbConnection* Get(const std::string& path, int& rc, std::string& message) {
    if (conn_ && (path != path_ || !SameFile())) conn_.reset();
    if (!conn_) {
      std::unique_ptr<DbConnection> c(new DbConnection(path));
      if (!c->ok()) {
        rc = c->code();
        message = c->message();
        return nullptr;
      }
      c->Pragmas();
      c->BusyTimeout();
      if (!Identify(c->host(), dev_, ino_)) dev_ = ino_ = 0;
      conn_ = std::move(c);
      path_ = path;
    }
    return conn_.get();
  }
  void Drop() { conn_.reset(); }
  std::mutex& lock() { return lock_; }

 private:
  static bool Identify(const std::string& host, dev_t& dev, ino_t& ino) {
    struct stat st;
    if (host.empty() || stat(host.c_str(), &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
  }
  bool SameFile() const {
    dev_t dev;
    ino_t ino;
    return Identify(conn_->host(), dev, ino) && dev == dev_ && ino == ino_;
  }

  std::mutex lock_;
  std::unique_ptr<DbConnection> conn_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

WriterConnection g_writer;

// SQLite's text for a failed exec or get-table, freed on the way.
struct SqlError {
  char* text = nullptr;
  ~SqlError() { sqlite3_free(text); }
  const char* c_str() const { return text ? text : ""; }
};

// A result of sqlite3_get_table.
struct Table {
  char** cells = nullptr;
  int rows = 0;
  int cols = 0;
  ~Table() {
    if (cells) sqlite3_free_table(cells);
  }
  const char* at(int row, int col) const { return cells[(row + 1) * cols + col]; }
};

int ToInt(const char* s) { return s ? atoi(s) : 0; }

// Columns 1 to 3 of a row (column 0 is the id).
void FillFromRow(const Table& t, int row, FileStatusInfo* info) {
  for (int col = 1; col < t.cols; ++col) {
    const char* v = t.at(row, col);
    switch (col) {
      case 1: info->path = ustring(v ? v : ""); break;
      case 2: info->fileType = ToInt(v); break;
      case 3: info->syncStatus = ToInt(v); break;
      default:
        TLOG(ERR, kLog, "mismatched db output index. row-idx:[%d] col-idx:[%d]\n", row, col);
        break;
    }
  }
}

// One writing statement, formatted after the connection opened (null: formatting failed).
// 0, or SQLite's non-zero code, which the callers log.
template <typename Format>
int WriteNow(const std::string& db_path, const char* open_failed, const ustring& path,
             Format format) {
  std::lock_guard<std::mutex> g(g_writer.lock());
  int code = 0;
  std::string message;
  DbConnection* c = g_writer.Get(db_path, code, message);
  if (!c) {
    TLOG(ERR, kLog, "%s db failed. db-path:[%s] errCode:[%d] errmsg:[%s]\n", open_failed,
         db_path.c_str(), code, message.c_str());
    return code;
  }
  char* sql = format();
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf error. filename:(%s)\n", path.c_str_utf8());
    return SQLITE_NOMEM;
  }
  SqlError err;
  int rc = sqlite3_exec(c->db(), sql, nullptr, nullptr, &err.text);
  sqlite3_free(sql);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "sqlite3_exec error. errCode:(%d) error:[%s]\n", rc, err.c_str());
    g_writer.Drop();
    return rc;
  }
  return 0;
}

// After what waits: the row writes handed in earlier come first.
template <typename Format>
int RunWriter(const std::string& db_path, const char* open_failed, const ustring& path,
              Format format) {
  FileStatusDB::FlushPending();
  return WriteNow(db_path, open_failed, path, format);
}

// A table-wide statement: 0 or -1.
int RunTableWide(const std::string& db_path, const char* sql, bool pragmas) {
  FileStatusDB::FlushPending();
  DbConnection c(db_path);
  if (!c.ok()) {
    TLOG(ERR, kLog, "FileStatusDB: failed to open database (%s)\n", db_path.c_str());
    return -1;
  }
  if (pragmas) c.Pragmas();
  c.BusyTimeout();
  SqlError err;
  int rc = sqlite3_exec(c.db(), sql, nullptr, nullptr, &err.text);
  if (rc != SQLITE_OK) {
    TLOG(ERR, kLog, "FileStatusDB: sqlite3_exec: %s  (%d)\n", err.c_str(), rc);
    return -1;
  }
  return 0;
}

// A select read whole; false after the error line. `pragmas`: the page and single-row reads
// set WAL first.
bool ReadTable(const std::string& db_path, const char* sql, bool pragmas, bool query_in_error,
               Table& t) {
  FileStatusDB::FlushPending();
  DbConnection c(db_path);
  if (!c.ok()) {
    TLOG(ERR, kLog, "open db failed. db-path:[%s] errCode:[%d] errmsg:[%s]\n", db_path.c_str(),
         c.code(), c.message());
    return false;
  }
  if (pragmas) c.Pragmas();
  c.BusyTimeout();
  SqlError err;
  int rc = sqlite3_get_table(c.db(), sql, &t.cells, &t.rows, &t.cols, &err.text);
  if (rc != SQLITE_OK) {
    if (query_in_error)
      TLOG(ERR, kLog, "get_table error. sql:[%s] errCode:[%d] errmsg:[%s]\n", sql, rc,
           err.c_str());
    else
      TLOG(ERR, kLog, "get fstat info failed. file-path:[%s] errCode:[%d] errmsg:[%s]\n",
           db_path.c_str(), rc, err.c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The escaping formatter's output: grown to twice what it must hold whenever it is full.

class Text {
 public:
  Text() : buf_(static_cast<char*>(malloc(4096))), cap_(buf_ ? 4096 : 0) {}
  ~Text() { free(buf_); }
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;

  bool ok() const { return buf_ != nullptr; }
  bool Put(const char* s, size_t n) {
    if (!buf_) return false;
    if (len_ + n + 1 > cap_) {
      size_t need = len_ + n + 1;
      char* bigger = static_cast<char*>(realloc(buf_, need * 2));
      if (!bigger) {
        free(buf_);
        buf_ = nullptr;
        return false;
      }
      buf_ = bigger;
      cap_ = need * 2;
    }
    memcpy(buf_ + len_, s, n);
    len_ += n;
    return true;
  }
  bool Put(const char* s) { return Put(s, strlen(s)); }
  bool Put(char c) { return Put(&c, 1); }
  // Hands the text to the caller (free()).
  char* Release() {
    if (!buf_) return nullptr;
    buf_[len_] = '\0';
    char* out = buf_;
    buf_ = nullptr;
    return out;
  }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

// A value escaped into a work buffer sized for the worst case (every character doubled).
bool PutEscaped(Text& out, const char* value, bool like) {
  if (!value) return true;
  size_t n = strlen(value);
  char* work = static_cast<char*>(malloc(n * 2 + 1));
  if (!work) return false;
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    char ch = value[i];
    if (ch == '\'') {
      work[w++] = '\'';
    } else if (like && (ch == '%' || ch == '_' || ch == '\\')) {
      work[w++] = '\\';
    }
    work[w++] = ch;
  }
  bool put = out.Put(work, w);
  free(work);
  return put;
}

bool StartsWith(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// The statement of a row write, formatted by SQLite: null when formatting fails.
char* SetRowSQL(const FileStatusInfo& info) {
  return sqlite3_mprintf(
      "insert or replace into fstatinfo  (id, path, fileType, syncStatus)  "
      "values(NULL, '%q', %d, %d);",
      info.path.c_str_utf8(), info.fileType, info.syncStatus);
}

char* RemoveRowSQL(const ustring& path) {
  return sqlite3_mprintf("delete from fstatinfo where path = %Q;", path.c_str_utf8());
}

// Row writes that wait to be written together, and the thread that writes them. Made once
// and never destroyed: a write may be handed in by a thread that outlives the statics.
struct Pending {
  struct Op {
    bool remove;
    FileStatusInfo info;
  };
  std::mutex lock;  // guards ops, since, started
  std::condition_variable wake;
  std::vector<Op> ops;
  std::chrono::steady_clock::time_point since;
  bool started = false;
  // Held from taking the waiting writes until they are written: whoever writes after a
  // flush writes after them.
  std::mutex flushing;
};

Pending& Waiting() {
  static Pending* pending = new Pending();
  return *pending;
}

// Past this many waiting rows the batch goes at once.
const size_t kBatchRows = 2000;

void Apply(const std::vector<Pending::Op>& ops, const std::string& db_path);
void Flusher();

int Hand(Pending::Op op) {
  Pending& p = Waiting();
  bool start = false;
  bool notify = false;
  {
    std::lock_guard<std::mutex> g(p.lock);
    if (p.ops.empty()) {
      p.since = std::chrono::steady_clock::now();
      notify = true;
    }
    p.ops.push_back(std::move(op));
    if (p.ops.size() >= kBatchRows) notify = true;
    if (!p.started) p.started = start = true;
  }
  if (start) {
    try {
      std::thread(Flusher).detach();
    } catch (const std::exception&) {
      {
        std::lock_guard<std::mutex> g(p.lock);
        p.started = false;
      }
      FileStatusDB::FlushPending();
      return 0;
    }
  }
  if (notify) p.wake.notify_one();
  return 0;
}

void Flusher() {
  Pending& p = Waiting();
  for (;;) {
    {
      std::unique_lock<std::mutex> g(p.lock);
      p.wake.wait(g, [&p] { return !p.ops.empty(); });
      const auto due = p.since + std::chrono::milliseconds(FileStatusDB::kBatchDelayMs);
      p.wake.wait_until(g, due, [&p] { return p.ops.empty() || p.ops.size() >= kBatchRows; });
      if (p.ops.empty()) continue;
    }
    FileStatusDB::FlushPending();
  }
}

}  // namespace

std::string FileStatusDB::m_fstatDBPath;

FileStatusDB::FileStatusDB(const ustring& path) { initialize(path); }

int FileStatusDB::initialize(const ustring& path) {
  if (path.empty()) {
    TLOG(ERR, kLog, "fstat-db path is empty.\n");
    return -1;
  }
  // What waits belongs to the file recorded so far.
  FlushPending();
  {
    std::lock_guard<std::mutex> g(g_path_lock);
    m_fstatDBPath = path.c_str_utf8();
  }
  {
    std::lock_guard<std::mutex> w(g_writer.lock());
    g_writer.Drop();
  }
  DbConnection c(path.c_str_utf8());
  if (!c.ok()) {
    TLOG(ERR, kLog, "open db failed. db-path:[%s] errmsg:[%s]\n", path.c_str_utf8(), c.message());
    return -1;
  }
  c.BusyTimeout();
  static const char kSchema[] =
      "PRAGMA journal_mode = WAL;"
      "PRAGMA synchronous = OFF;"
      "CREATE TABLE IF NOT EXISTS fstatinfo ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "path text unique NOT NULL, "
      "fileType integer NOT NULL, "
      "syncStatus integer NOT NULL);";
  static const char kIndex[] = "CREATE INDEX IF NOT EXISTS fstatinfo_path_idx on fstatinfo(path);";
  for (const char* sql : {kSchema, kIndex}) {
    SqlError err;
    if (sqlite3_exec(c.db(), sql, nullptr, nullptr, &err.text) != SQLITE_OK) {
      TLOG(ERR, kLog, "sqlite3_exec error. cmd:(%s)  error:(%s)\n", sql, err.c_str());
      return -1;
    }
  }
  return 0;
}

void FileStatusDB::destroy() {
  FlushPending();
  {
    std::lock_guard<std::mutex> g(g_path_lock);
    m_fstatDBPath.clear();
  }
  std::lock_guard<std::mutex> w(g_writer.lock());
  g_writer.Drop();
}

int FileStatusDB::setFileSyncStat(const FileStatusInfo& info) {
  // Replaced whole: a path keeps one row, with a new id.
  return RunWriter(RecordedPath(m_fstatDBPath), "open", info.path, [&info] { return SetRowSQL(info); });
}

int FileStatusDB::setFileSyncStatSoon(const FileStatusInfo& info) {
  return Hand(Pending::Op{false, info});
}

int FileStatusDB::rmFileStatByPathSoon(const ustring& path) {
  FileStatusInfo info;
  info.path = path;
  return Hand(Pending::Op{true, info});
}

void FileStatusDB::FlushPending() {
  Pending& p = Waiting();
  std::lock_guard<std::mutex> order(p.flushing);
  std::vector<Pending::Op> ops;
  {
    std::lock_guard<std::mutex> g(p.lock);
    ops.swap(p.ops);
  }
  if (!ops.empty()) Apply(ops, RecordedPath(m_fstatDBPath));
}

namespace {

// One transaction for the batch; when any of it fails, it is rolled back and each row is
// written on its own, as the direct writers do (each failure logged).
void Apply(const std::vector<Pending::Op>& ops, const std::string& db_path) {
  {
    std::lock_guard<std::mutex> g(g_writer.lock());
    int code = 0;
    std::string message;
    DbConnection* c = g_writer.Get(db_path, code, message);
    if (c) {
      // The batch's two statements are prepared once and rebound for each row: the same
      // text as the direct writers', the values bound instead of quoted in.
      sqlite3* db = c->db();
      sqlite3_stmt* set = nullptr;
      sqlite3_stmt* remove = nullptr;
      int rc = sqlite3_prepare_v2(db,
                                  "insert or replace into fstatinfo  (id, path, fileType, syncStatus)  "
                                  "values(NULL, ?1, ?2, ?3);",
                                  -1, &set, nullptr);
      if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, "delete from fstatinfo where path = ?1;", -1, &remove, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
      for (size_t i = 0; rc == SQLITE_OK && i < ops.size(); ++i) {
        const Pending::Op& op = ops[i];
        sqlite3_stmt* stmt = op.remove ? remove : set;
        sqlite3_reset(stmt);
        rc = sqlite3_bind_text(stmt, 1, op.info.path.c_str_utf8(), -1, SQLITE_TRANSIENT);
        if (rc == SQLITE_OK && !op.remove) rc = sqlite3_bind_int(stmt, 2, op.info.fileType);
        if (rc == SQLITE_OK && !op.remove) rc = sqlite3_bind_int(stmt, 3, op.info.syncStatus);
        if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db);
      }
      sqlite3_finalize(set);
      sqlite3_finalize(remove);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) return;
      if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
  }
  for (const Pending::Op& op : ops) {
    if (op.remove)
      WriteNow(db_path, "Open", op.info.path, [&op] { return RemoveRowSQL(op.info.path); });
    else
      WriteNow(db_path, "open", op.info.path, [&op] { return SetRowSQL(op.info); });
  }
}

}  // namespace

// A literal prefix comparison: no character of the path acts as a wildcard.
int FileStatusDB::rmFileSyncStat(const FileStatusInfo& info) {
  return RunWriter(RecordedPath(m_fstatDBPath), "open", info.path, [&info] {
    const char* p = info.path.c_str_utf8();
    return sqlite3_mprintf(
        "delete from fstatinfo where (path = %Q OR "
        "substr(path, 1, length(%Q) + 1) IN (%Q || '/', %Q || '\\'));",
        p, p, p, p);
  });
}

int FileStatusDB::rmFileStatByPath(const ustring& path) {
  return RunWriter(RecordedPath(m_fstatDBPath), "Open", path, [&path] { return RemoveRowSQL(path); });
}

int FileStatusDB::getFileSyncStat(const ustring& strFileName, FileStatusInfo* pfileStatusInfo) {
  if (strFileName.empty()) {
    TLOG(ERR, kLog, "filepath is empty.\n");
    return -1;
  }
  if (!pfileStatusInfo) {
    TLOG(ERR, kLog, "FileStatusInfo  is NULL.\n");
    return -1;
  }
  char* sql = KVELDBEscapeStringEX3("select * from fstatinfo where path like '@KVEL:LVAR'",
                                    strFileName.c_str_utf8());
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf error. path:[%s]\n", strFileName.c_str_utf8());
    return -1;
  }
  Table t;
  bool read = ReadTable(RecordedPath(m_fstatDBPath), sql, true, false, t);
  free(sql);
  if (!read) return -1;
  pfileStatusInfo->fileType = 0;
  pfileStatusInfo->syncStatus = 0;
  pfileStatusInfo->path.clear();
  for (int row = 0; row < t.rows; ++row) FillFromRow(t, row, pfileStatusInfo);
  return t.rows > 0 ? 1 : 0;
}

FileStatusInfo* FileStatusDB::getFileSyncStats(const ustring& strDirName, int start, int limit,
                                               int& size) {
  if (strDirName.empty()) {
    TLOG(ERR, kLog, "dirpath is empty.\n");
    return nullptr;
  }
  size = 0;
  // "\\" in the pattern is one backslash under the escape clause: the separator every
  // writer stores.
  const char* dir = strDirName.c_str_utf8();
  char* sql = KVELDBEscapeStringEX3(
      "select * from fstatinfo where path like '@KVEL:LVAR\\\\%%' and "
      "path not like '@KVEL:LVAR\\\\%%\\\\%%' limit @KVEL:INT, @KVEL:INT ",
      dir, dir, start, limit);
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf error. path:[%s]\n", dir);
    return nullptr;
  }
  Table t;
  bool read = ReadTable(RecordedPath(m_fstatDBPath), sql, true, false, t);
  free(sql);
  if (!read || t.rows == 0) return nullptr;
  FileStatusInfo* out = new (std::nothrow) FileStatusInfo[t.rows];
  if (!out) return nullptr;
  for (int row = 0; row < t.rows; ++row) FillFromRow(t, row, &out[row]);
  size = t.rows;
  return out;
}

bool FileStatusDB::isAnyFileSyncing() {
  char* sql = sqlite3_mprintf("select * from fstatinfo where syncStatus = %d limit 2",
                              static_cast<int>(FSTAT_SYNCING));
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf error.\n");
    return false;
  }
  Table t;
  bool read = ReadTable(RecordedPath(m_fstatDBPath), sql, false, true, t);
  sqlite3_free(sql);
  return read && t.rows > 0;
}

bool FileStatusDB::isAnySubFileDirSyncing(const ustring& strPrefixDir) {
  if (strPrefixDir.empty()) {
    TLOG(ERR, kLog, "prefix dirpath is empty.\n");
    return false;
  }
  ustring prefix = strPrefixDir + "\\";
  char* sql = KVELDBEscapeStringEX3(
      "select * from fstatinfo where path like '@KVEL:LVAR%' and syncStatus=@KVEL:INT limit 2",
      prefix.c_str_utf8(), static_cast<int>(FSTAT_SYNCING));
  if (!sql) {
    TLOG(ERR, kLog, "sqlite3_mprintf error. path:[%s]\n", prefix.c_str_utf8());
    return false;
  }
  Table t;
  bool read = ReadTable(RecordedPath(m_fstatDBPath), sql, false, true, t);
  free(sql);
  return read && t.rows > 0;
}

int FileStatusDB::updateAllSyncingEntry() {
  return RunTableWide(RecordedPath(m_fstatDBPath),
                      "UPDATE fstatinfo SET syncStatus = 1 WHERE syncStatus = 2", true);
}

int FileStatusDB::removeAllEntry() {
  return RunTableWide(RecordedPath(m_fstatDBPath), "DELETE FROM fstatinfo;ANALYZE;VACUUM;", false);
}

// ---------------------------------------------------------------------------------------

char* KVELDBEscapeStringEX3(const char* format, ...) {
  if (!format) return nullptr;
  Text out;
  if (!out.ok()) return nullptr;
  va_list args;
  va_start(args, format);
  bool quote_seen = false;
  bool pattern_open = false;  // a LIKE value went in since the last pattern was closed
  bool ok = true;
  const char* p = format;
  while (ok && *p) {
    if (*p == '@') {
      if (StartsWith(p, "@KVEL:VAR")) {
        ok = PutEscaped(out, va_arg(args, const char*), false);
        p += strlen("@KVEL:VAR");
      } else if (StartsWith(p, "@KVEL:LVAR")) {
        ok = PutEscaped(out, va_arg(args, const char*), true);
        pattern_open = true;
        p += strlen("@KVEL:LVAR");
      } else if (StartsWith(p, "@KVEL:INT")) {
        char num[16];
        snprintf(num, sizeof num, "%d", va_arg(args, int));
        ok = out.Put(num);
        p += strlen("@KVEL:INT");
      } else if (StartsWith(p, "@KVEL:LLINT")) {
        char num[32];
        snprintf(num, sizeof num, "%lld", static_cast<long long>(va_arg(args, int64_t)));
        ok = out.Put(num);
        p += strlen("@KVEL:LLINT");
      } else if (StartsWith(p, "@KVEL:NEVAR")) {
        const char* v = va_arg(args, const char*);
        ok = out.Put(v ? v : "");
        p += strlen("@KVEL:NEVAR");
      } else {
        ok = out.Put('@');
        ++p;
      }
    } else if (*p == '\'') {
      ok = out.Put('\'');
      if (!quote_seen) {
        quote_seen = true;
      } else if (pattern_open) {
        ok = ok && out.Put(" escape '\\'");
        pattern_open = false;
      }
      ++p;
    } else {
      ok = out.Put(*p);
      ++p;
    }
  }
  va_end(args);
  return ok ? out.Release() : nullptr;
}
