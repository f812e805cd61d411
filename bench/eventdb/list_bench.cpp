// Listing a big folder: getFileList of 100 000 rows below /big (beside 100 000 rows
// elsewhere) into a FileList and the children-first walk of it; and the selection alone, by
// the literal prefix range the listing uses against the GLOB pattern it replaces.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "eventdb.h"
#include "flist.h"

namespace {

// Files stored under each of the two top folders, so about half of the table lies outside the
// listed one.
const int kRows = 100000;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Rows of /big (three levels, 100 files a leaf folder) and as many of /other.
bool Fill(const std::string& host) {
  sqlite3* db = nullptr;
  // Opened without the create flag: the table must already have been set up by FileEventDB, and a
  // missing file is an error.
  if (sqlite3_open_v2(host.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_prepare_v2(db,
                               "INSERT INTO event_table (isExist, syncID, maxSyncID, fileType, fileSize, "
                               "fileCheckSum, fileModTime, localFileModTime, aclHash, path) "
                               "VALUES (1, 1, 1, ?, 1024, '', 0, 1700000000, 'h', ?);",
                               -1, &stmt, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const char* top : {"/big", "/other"}) {
    for (int i = 0; ok && i < kRows; ++i) {
      char path[96];
      // Every hundredth file starts a new leaf folder, which gets its own row first: i = 12300
      // stores /big/d001/e23. That makes 1000 folder rows beside the 100 000 files of each top
      // folder.
      if (i % 100 == 0) {
        snprintf(path, sizeof path, "%s/d%03d/e%02d", top, i / 10000, (i / 100) % 100);
        sqlite3_bind_int(stmt, 1, 1);
        sqlite3_bind_text(stmt, 2, path, -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(stmt) == SQLITE_DONE;
        sqlite3_reset(stmt);
      }
      snprintf(path, sizeof path, "%s/d%03d/e%02d/file%06d.txt", top, i / 10000, (i / 100) % 100, i);
      sqlite3_bind_int(stmt, 1, 0);
      sqlite3_bind_text(stmt, 2, path, -1, SQLITE_TRANSIENT);
      // Keeps an earlier failure of the folder row instead of overwriting it with the result of
      // the file row.
      ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
      sqlite3_reset(stmt);
    }
  }
  ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return ok;
}

// Seconds to step every row of `sql`.
double StepAll(sqlite3* db, const char* sql, int& rows) {
  sqlite3_stmt* stmt = nullptr;
  // Stays -1 if the statement cannot be prepared; the time of 0 returned with it makes the caller
  // report a failure.
  rows = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return 0;
  // Started after the prepare, so only the stepping is measured.
  auto begin = std::chrono::steady_clock::now();
  rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
  double s = Seconds(begin, std::chrono::steady_clock::now());
  sqlite3_finalize(stmt);
  return s;
}

void BM_ListBigFolder(benchmark::State& state) {
  char tmpl[] = "/tmp/tessary-list-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string root = made;
  // Maps W: to the temporary folder, which lets FileEventDB and the plain SQLite connections reach
  // the same file. It must come before initialize.
  setenv("WIN32_DRIVE_W", root.c_str(), 1);
  std::error_code ec;
  std::filesystem::create_directories(root + "/db", ec);
  double list_s = 0, walk_s = 0, range_s = 0, glob_s = 0;
  size_t walked = 0;
  int range_rows = 0, glob_rows = 0;
  bool failed = false;
  {
    // The database object lives only in this block, so it is destroyed before the read-only
    // connection opens and before the files are removed.
    FileEventDB db;
    failed = db.initialize("W:/db/event-db.sqlite") != 0 || !Fill(root + "/db/event-db.sqlite");
    for (auto _ : state) {
      if (failed) break;
      // Declared before the list that is built on it, so that it is destroyed after it.
      StringBuffer pool;
      FileList list(pool);
      auto begin = std::chrono::steady_clock::now();
      failed = db.getFileList(&list, "/big") != 0;
      auto listed = std::chrono::steady_clock::now();
      walked = 0;
      // The count gives the divisor for the per-entry times and makes the walk's result matter, so
      // the loop has an effect that is used.
      for (FileList::reverse_iterator it = list.rbegin(); it != list.rend(); ++it) ++walked;
      auto done = std::chrono::steady_clock::now();
      list_s = Seconds(begin, listed);
      walk_s = Seconds(listed, done);
    }
  }
  if (!failed) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((root + "/db/event-db.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      // Alternating, best of five each: the load of the machine shows in single runs.
      for (int round = 0; round < 5; ++round) {
        // '0' is the character right after '/', so in byte order the range from "/big/" up to
        // "/big0" holds exactly the paths that begin with "/big/". The folder /big itself and a
        // neighbour such as /bigger fall outside.
        double r = StepAll(db,
                           "SELECT fileType, localFileModTime, fileSize, aclHash, path FROM event_table WHERE "
                           "(path >= '/big' || '/' AND path < '/big' || '0') and isExist = 1;",
                           range_rows);
        // The star in GLOB also matches slashes, so this takes the whole tree below /big, as the
        // range does.
        double g = StepAll(db,
                           "SELECT fileType, localFileModTime, fileSize, aclHash, path FROM event_table WHERE "
                           "path GLOB '/big/*' and isExist = 1;",
                           glob_rows);
        // The first round sets the minimum; compared with the initial 0, no measured time would
        // ever be smaller.
        if (round == 0 || r < range_s) range_s = r;
        if (round == 0 || g < glob_s) glob_s = g;
      }
    }
    sqlite3_close(db);
  }
  std::filesystem::remove_all(root, ec);
  unsetenv("WIN32_DRIVE_W");
  // Different row counts would mean that the two queries did not select the same rows, and their
  // times could not be compared. The other tests also keep the divisions below away from zero.
  if (failed || walked == 0 || range_rows != glob_rows || glob_s <= 0) {
    state.SkipWithError("listing failed");
    return;
  }
  state.counters["entries"] = static_cast<double>(walked);
  state.counters["list_us_per_row"] = list_s / walked * 1e6;
  state.counters["walk_us_per_entry"] = walk_s / walked * 1e6;
  state.counters["range_us_per_row"] = range_s / range_rows * 1e6;
  state.counters["glob_us_per_row"] = glob_s / glob_rows * 1e6;
  // Below 1 the range is faster: 40 ms against 100 ms gives 0.4.
  state.counters["range_vs_glob"] = range_s / glob_s;
}
// One iteration is enough, because the counters come from the clocks inside the function and the
// two queries are repeated there.
BENCHMARK(BM_ListBigFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
