// A test database's rows as text, so that whole results compare in one expectation.
#pragma once
#include <sqlite3.h>

#include <string>
#include <vector>

namespace testsupport {

// Each row's columns joined by '|', NULL written as "NULL"; a statement that does not compile
// gives the one row "prepare failed: <SQLite's text>".
inline std::vector<std::string> SqliteRows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    rows.push_back(std::string("prepare failed: ") + sqlite3_errmsg(db));
    return rows;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i) row += '|';
      const unsigned char* t = sqlite3_column_text(stmt, i);
      row += t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(stmt);
  return rows;
}

}  // namespace testsupport
