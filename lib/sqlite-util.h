// Owners of what SQLite hands out, released on every way out of a call.
#pragma once
#include <sqlite3.h>

#include <string>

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

inline std::string ColumnText(sqlite3_stmt* stmt, int col) {
  const unsigned char* t = sqlite3_column_text(stmt, col);
  return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
}

}  // namespace sqlutil
