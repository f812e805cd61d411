// The tray's list of recently changed files, history.sqlite: one row per changed file, rows of
// the same path replacing each other, the newest rotate_cnt rows kept. One process-wide handle,
// every statement serialised by one mutex; the class has static members only.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "ustring.h"

// One row of history_table as the callers see it.
struct HistoryFileEntry {
  uint64_t conn_id = 0;
  uint64_t session_id = 0;
  int action = 0;  // the caller's: the tray stores 1 (the file exists) or 0 (removed)
  ustring name;    // the text shown
  ustring path;    // the file's full local path
};

// Results are 0 or -1. Every operation but initialize and destroy fails while the store is
// closed.
class HistoryDB {
 public:
  HistoryDB();
  ~HistoryDB();

  // Opens (creating) the file at a Windows path and runs the schema script; 0 also when the
  // store is open already.
  static int initialize(const ustring& path);
  static void destroy();

  // Records one changed file: all of it or nothing.
  static int updateFileEntry(const HistoryFileEntry& entry);
  static int clearHistoryDB();
  static int clearHistoryDB(uint64_t session_id);
  // Appends up to `limit` rows to `list`, newest first; with `only_renamed` only rows whose
  // name differs from their path (compared without case).
  static int dumpFileEntry(std::list<HistoryFileEntry>& list, int limit, bool only_renamed);
  static int getUpdateCount(uint64_t& count);
  static int resetUpdateCount();

 private:
  static sqlite3* m_db;
  static std::string m_location;
  static std::mutex m_mutex;
};
