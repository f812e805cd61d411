// Storing synced rows: setEventInfo (one script per row plus a statement pair for each
// parent folder) against the same rows inserted with one prepared statement in one
// transaction. Also whether the cost per row grows with the table (first and last 10 000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "eventdb.h"

namespace {

// Rows per timing sample. A run with fewer rows records no sample and is reported as failed.
const int kChunk = 10000;

// Five levels: four folders of ten entries each, ten files in every leaf folder.
std::string FilePath(int i) {
  char buf[64];
  // File 12345 becomes /a1/b2/c3/d4/f012345.txt. The first folder number has no modulo, so it
  // keeps growing past 9 from row 100 000 on.
  snprintf(buf, sizeof buf, "/a%d/b%d/c%d/d%d/f%06d.txt", i / 10000, (i / 1000) % 10, (i / 100) % 10,
           (i / 10) % 10, i);
  return buf;
}

DBFileInfo Record(int i) {
  DBFileInfo r;
  r.path = FilePath(i).c_str();
  r.isExist = 1;
  // Sync numbers start at 1 and match those PlainInsert binds, so both databases hold comparable
  // file rows.
  r.syncID = static_cast<uint64_t>(i) + 1;
  r.maxSyncID = r.syncID;
  r.fileSize = 1024;
  r.fileCheckSum = "0123456789abcdef0123456789abcdef";
  r.fileModTime = 1700000000;
  r.localFileModTime = 1700000000;
  return r;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The rows setEventInfo makes, folders once each, through one prepared insert.
int PlainInsert(sqlite3* db, int rows, std::vector<double>& chunks) {
  sqlite3_stmt* stmt = nullptr;
  // isExist is a literal and takes no parameter, so the parameters start with syncID at 1 and end
  // with path at 12.
  if (sqlite3_prepare_v2(db,
                         "INSERT INTO event_table (isExist, syncID, maxSyncID, fileType, fileSize, "
                         "fileCheckSum, fileModTime, localFileModTime, execBit, serverExecBit, unixMode, "
                         "serverUnixMode, path) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
                         -1, &stmt, nullptr) != SQLITE_OK)
    return -1;
  auto put = [&](const std::string& path, int type, int64_t sync, int64_t max, int64_t size) {
    sqlite3_bind_int64(stmt, 1, sync);
    sqlite3_bind_int64(stmt, 2, max);
    sqlite3_bind_int(stmt, 3, type);
    sqlite3_bind_int64(stmt, 4, size);
    // Both texts are literals that outlive the statement, so SQLite need not copy them. The path
    // below may be a temporary and is copied.
    sqlite3_bind_text(stmt, 5, type ? "" : "0123456789abcdef0123456789abcdef", -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 6, 1700000000);
    sqlite3_bind_int64(stmt, 7, 1700000000);
    sqlite3_bind_int(stmt, 8, type ? 1 : 0);
    sqlite3_bind_int(stmt, 9, type ? 1 : 0);
    sqlite3_bind_int(stmt, 10, type ? 1877 : 0);
    sqlite3_bind_int(stmt, 11, type ? 1877 : 0);
    sqlite3_bind_text(stmt, 12, path.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(stmt);
    // The statement must be reset before its parameters can be bound again. The result of the step
    // is kept first and decides success.
    sqlite3_reset(stmt);
    return rc == SQLITE_DONE;
  };
  // One transaction around all rows; without it SQLite would commit every insert separately and
  // the commits would dominate the time.
  bool ok = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
  // The root folder is stored once, before the clock of the first sample starts.
  ok = ok && put("/", 1, 0, rows, 0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; ok && i < rows; ++i) {
    std::string path = FilePath(i);
    // A new folder starts at every tenth, hundredth, ... file.
    size_t slash = 0;
    for (int level = 0, step = 10000; level < 4; ++level, step /= 10) {
      slash = path.find('/', slash + 1);
      // Parents are put before their children. File 12340 opens only /a1/b2/c3/d4, file 12300
      // opens c3 and its d0, and file 0 opens all four levels.
      if (i % step == 0) ok = ok && put(path.substr(0, slash), 1, 0, i + 1, 0);
    }
    ok = ok && put(path, 0, i + 1, i + 1, 1024);
    if ((i + 1) % kChunk == 0) {
      auto now = std::chrono::steady_clock::now();
      chunks.push_back(Seconds(start, now));
      start = now;
    }
  }
  // The commit falls outside the samples but inside the caller's total. After a failure the
  // transaction stays open, and closing the connection rolls it back.
  ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_finalize(stmt);
  return ok ? 0 : -1;
}

void BM_SetEventInfoAgainstPreparedInsert(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/tessary-eventdb-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    state.SkipWithError("no temporary folder");
    return;
  }
  std::string root = made;
  // W: stands for the temporary folder, so W:/plain/db/event-db.sqlite and the path under root
  // given to SQLite are the same file. It has to be set before a database is initialized.
  setenv("WIN32_DRIVE_W", root.c_str(), 1);
  std::vector<double> set_chunks, plain_chunks;
  double set_total = 0, plain_total = 0;
  bool failed = false;
  for (auto _ : state) {
    std::error_code ec;
    std::filesystem::create_directories(root + "/set/db", ec);
    std::filesystem::create_directories(root + "/plain/db", ec);
    set_chunks.clear();
    plain_chunks.clear();
    {
      FileEventDB db;
      if (db.initialize("W:/set/db/event-db.sqlite") != 0) {
        failed = true;
        // Leaves the loop without the clean-up at its end; removing root afterwards covers both
        // folders.
        break;
      }
      // begin serves the total, while start moves on with every full sample.
      auto begin = std::chrono::steady_clock::now(), start = begin;
      for (int i = 0; i < rows && !failed; ++i) {
        if (db.setEventInfo(Record(i)) != 0) failed = true;
        if ((i + 1) % kChunk == 0) {
          auto now = std::chrono::steady_clock::now();
          set_chunks.push_back(Seconds(start, now));
          start = now;
        }
      }
      set_total = Seconds(begin, std::chrono::steady_clock::now());
    }
    {
      // The same schema, then a plain connection.
      FileEventDB schema;
      if (schema.initialize("W:/plain/db/event-db.sqlite") != 0) failed = true;
      schema.destroy();
      sqlite3* db = nullptr;
      // The total includes opening, preparing and committing, so the deferred cost of the
      // transaction is counted.
      auto begin = std::chrono::steady_clock::now();
      if (sqlite3_open_v2((root + "/plain/db/event-db.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
              SQLITE_OK ||
          PlainInsert(db, rows, plain_chunks) != 0)
        failed = true;
      plain_total = Seconds(begin, std::chrono::steady_clock::now());
      // Also needed when the open failed, since SQLite usually hands out a handle even then; a
      // null handle is accepted.
      sqlite3_close(db);
    }
    std::filesystem::remove_all(root + "/set", ec);
    std::filesystem::remove_all(root + "/plain", ec);
    if (failed) break;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  unsetenv("WIN32_DRIVE_W");
  // front() and back() below need at least one sample in each list.
  if (failed || set_chunks.empty() || plain_chunks.empty()) {
    state.SkipWithError("a write failed");
    return;
  }
  // Seconds for the whole run turned into microseconds per row: 50 s for 100 000 rows gives 500.
  state.counters["set_us_per_row"] = set_total / rows * 1e6;
  state.counters["prepared_us_per_row"] = plain_total / rows * 1e6;
  state.counters["ratio"] = set_total / plain_total;
  state.counters["set_first10k_us_per_row"] = set_chunks.front() / kChunk * 1e6;
  state.counters["set_last10k_us_per_row"] = set_chunks.back() / kChunk * 1e6;
  // Last sample over first: 1 means a flat cost per row, and 2 s followed by 3 s gives 1.5.
  state.counters["set_growth"] = set_chunks.back() / set_chunks.front();
  state.counters["prepared_first10k_us_per_row"] = plain_chunks.front() / kChunk * 1e6;
  state.counters["prepared_last10k_us_per_row"] = plain_chunks.back() / kChunk * 1e6;
}
// A single iteration stores the 100 000 rows twice, ten samples each way. The framework's own time
// covers both ways together, so the comparison is in the counters.
BENCHMARK(BM_SetEventInfoAgainstPreparedInsert)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
