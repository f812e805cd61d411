// Owners of what SQLite hands out, released on every way out of a call.
#pragma once
#include <sqlite3.h>

#include <string>
#include <unordered_map>

namespace sqlutil {

// Statement text made by sqlite3_mprintf; false when it could not be made.
class Sql {
 public:
  explicit Sql(char* text) : text_(text) {}
  ~Sql() { sqlite3_free(text_); }
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;
  explicit operator bool() const { return text_ != nullptr; }
  const char* c_str() const { return text_; }

 private:
  char* text_;
};

// SQLite's error text of an exec ("" when it gave none).
struct ExecError {
  char* text = nullptr;
  ExecError() = default;
  ExecError(const ExecError&) = delete;
  ExecError& operator=(const ExecError&) = delete;
  ~ExecError() { sqlite3_free(text); }
  const char* c_str() const { return text ? text : ""; }
};

// A prepared statement, finalized when it goes.
struct Stmt {
  sqlite3_stmt* stmt = nullptr;
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt); }
};

// A connection's statements, each prepared the first time its text is used and then kept
// until Clear (which must come before the connection closes). Not thread-safe: the owner's
// lock guards it with the connection.
class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement of `sql` on `db`, reset and without bindings; null when it does not
  // prepare (`rc` holds SQLite's code then, SQLITE_OK otherwise).
  sqlite3_stmt* Get(sqlite3* db, const std::string& sql, int& rc) {
    auto found = stmts_.find(sql);
    if (found != stmts_.end()) {
      rc = SQLITE_OK;
      sqlite3_reset(found->second);
      sqlite3_clear_bindings(found->second);
      return found->second;
    }
    sqlite3_stmt* stmt = nullptr;
    rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    stmts_.emplace(sql, stmt);
    return stmt;
  }
  size_t size() const { return stmts_.size(); }
  void Clear() {
    for (auto& s : stmts_) sqlite3_finalize(s.second);
    stmts_.clear();
  }

 private:
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// Resets a kept statement when its use ends, so that no read stays open on the connection
// (an open read holds its snapshot and stops the WAL from being checkpointed).
struct ResetOnExit {
  sqlite3_stmt* stmt;
  explicit ResetOnExit(sqlite3_stmt* s) : stmt(s) {}
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;
  ~ResetOnExit() {
    if (stmt) sqlite3_reset(stmt);
  }
};

inline std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* t = sqlite3_column_text(stmt, col);
  return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

}  // namespace sqlutil
