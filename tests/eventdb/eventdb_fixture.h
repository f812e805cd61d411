// What the event database's tests share: a plain connection to the file.
#pragma once
#include <sqlite3.h>

#include <string>
#include <vector>

#include "sqlite_rows.h"

namespace eventdbtest {

// A plain connection to the file, as any other reader of it sees it: no functions of ours.
class Plain {
 public:
  explicit Plain(const std::string& host, int flags = SQLITE_OPEN_READWRITE) {
    ok_ = sqlite3_open_v2(host.c_str(), &db_, flags, nullptr) == SQLITE_OK;
  }
  ~Plain() { sqlite3_close(db_); }
  bool ok() const { return ok_; }
  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // Each row's columns joined by '|', NULL written as "NULL".
  std::vector<std::string> Rows(const std::string& sql) {
    return testsupport::SqliteRows(db_, sql);
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

typedef std::vector<std::string> Rows;

}  // namespace eventdbtest
