// Recording changed files in the history database: updateFileEntry (one formatted statement
// list per call) against the same work through statements prepared once, each row in its own
// transaction with the same 50-row trim, in the same run and on the same disk. Also whether the
// cost per call grows with the number of calls (first and last 1 000).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "history-db.h"

namespace {

// Calls per timing chunk; the first and last chunks are compared to show growth.
const int kChunk = 1000;

// The offset keeps the number at six digits, from IMG_100000 to IMG_109999 for 10 000 calls, so
// every path has the same length. No path repeats within a pass, so after 50 calls each new row
// makes the trim drop one.
std::string FilePath(int i) { return "C:\\Users\\me\\Sync\\photos\\2026\\IMG_" + std::to_string(100000 + i) + ".jpg"; }

HistoryFileEntry Entry(int i) {
  HistoryFileEntry e;
  e.conn_id = 1;
  e.session_id = 1;
  e.action = 1;
  e.path = FilePath(i).c_str();
  e.name = ("IMG_" + std::to_string(100000 + i) + ".jpg").c_str();
  return e;
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Owns the six statements of one recorded row. It must be destroyed before its connection is
// closed.
struct Prepared {
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* count = nullptr;
  sqlite3_stmt* trim = nullptr;
  sqlite3_stmt* commit = nullptr;
  ~Prepared() {
    // Finalizing a null pointer does nothing, so this also works after Make stopped halfway.
    for (sqlite3_stmt* s : {begin, remove, insert, count, trim, commit}) sqlite3_finalize(s);
  }
  bool Make(sqlite3* db) {
    auto prep = [db](const char* sql, sqlite3_stmt** s) {
      return sqlite3_prepare_v2(db, sql, -1, s, nullptr) == SQLITE_OK;
    };
    return prep("BEGIN TRANSACTION;", &begin) && prep("DELETE FROM history_table WHERE path = ?;", &remove) &&
           prep("INSERT INTO history_table (conn_id, session_id, action, name, path) VALUES (?, ?, ?, ?, ?);",
                &insert) &&
           prep("UPDATE config_table SET value = value + 1 WHERE key = 'update_cnt';", &count) &&
           prep("DELETE FROM history_table WHERE id IN (SELECT id FROM history_table ORDER BY id DESC LIMIT -1 "
                "OFFSET 50);",
                &trim) &&
           prep("END TRANSACTION;", &commit);
  }
  static bool Run(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    // Reset after success and failure alike, so the statement can be bound and run again. The
    // step's own result is already held in rc.
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }
  // Binds the values, then runs the whole transaction. The chain stops at the first failure, which
  // can leave the transaction open, so the caller must give up on false.
  bool Record(const HistoryFileEntry& e) {
    const std::string name = e.name.c_str_utf8(), path = e.path.c_str_utf8();
    sqlite3_bind_text(remove, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(e.conn_id));
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(e.session_id));
    sqlite3_bind_int(insert, 3, e.action);
    sqlite3_bind_text(insert, 4, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, path.c_str(), -1, SQLITE_TRANSIENT);
    return Run(begin) && Run(remove) && Run(insert) && Run(count) && Run(trim) && Run(commit);
  }
};

// The two sides take turns call by call, so that both meet the same state of the disk (the
// commits' syncs dominate and vary with the machine's load).
void BM_UpdateFileEntryAgainstPreparedStatements(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/tessary-uidb-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string root = made;
  // Maps W: to the temporary folder, where the plain connection opens the same file by its host
  // path.
  setenv("WIN32_DRIVE_W", root.c_str(), 1);
  std::vector<double> update_chunks, prepared_chunks;
  double update_total = 0, prepared_total = 0;
  bool failed = false;
  for (auto _ : state) {
    std::error_code ec;
    // Each pass starts with new databases. A missing file is no error here.
    std::filesystem::remove(root + "/update.sqlite", ec);
    std::filesystem::remove(root + "/prepared.sqlite", ec);
    // One slot per full chunk, 10 for 10 000 calls, cleared of the previous pass's times.
    update_chunks.assign(calls / kChunk, 0.0);
    prepared_chunks.assign(calls / kChunk, 0.0);
    update_total = prepared_total = 0;
    // The same schema for both, made by the store; the prepared side then has a plain connection.
    if (HistoryDB::initialize("W:\\prepared.sqlite") != 0) failed = true;
    // The store is reached through static calls, so it lets go of this file before the plain
    // connection opens it and before it is initialised again for update.sqlite.
    HistoryDB::destroy();
    sqlite3* db = nullptr;
    // Without the create flag a missing file is an error, not a new database with no tables.
    if (sqlite3_open_v2((root + "/prepared.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      failed = true;
    if (HistoryDB::initialize("W:\\update.sqlite") != 0) failed = true;
    {
      // The inner scope finalizes the statements before sqlite3_close, which refuses to close a
      // connection that still has some.
      Prepared p;
      if (!failed && !p.Make(db)) failed = true;
      for (int i = 0; i < calls && !failed; ++i) {
        // Built before the first stamp, so neither side is charged for it.
        const HistoryFileEntry e = Entry(i);
        auto t0 = std::chrono::steady_clock::now();
        if (HistoryDB::updateFileEntry(e) != 0) failed = true;
        // Serves as the end of one side and the start of the other.
        auto t1 = std::chrono::steady_clock::now();
        if (!p.Record(e)) failed = true;
        auto t2 = std::chrono::steady_clock::now();
        update_total += Seconds(t0, t1);
        prepared_total += Seconds(t1, t2);
        // Calls past the last full chunk count in the totals alone. With 10 500 calls there are 10
        // slots, and call 10 200 would index slot 10, past the end.
        if (i / kChunk < calls / kChunk) {
          update_chunks[i / kChunk] += Seconds(t0, t1);
          prepared_chunks[i / kChunk] += Seconds(t1, t2);
        }
      }
    }
    HistoryDB::destroy();
    sqlite3_close(db);
    if (failed) break;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  unsetenv("WIN32_DRIVE_W");
  // The chunk lists are empty when there are fewer than 1000 calls, and front() and back() below
  // need an element.
  if (failed || update_chunks.empty() || prepared_chunks.empty()) {
    state.SkipWithError("a write failed");
    return;
  }
  state.counters["update_calls_per_s"] = calls / update_total;
  state.counters["prepared_calls_per_s"] = calls / prepared_total;
  // Above 1 means updateFileEntry took longer: 4 s against 2 s gives 2.
  state.counters["ratio"] = update_total / prepared_total;
  // Seconds per chunk become microseconds per call: 0.5 s for 1000 calls is 500.
  state.counters["update_first1k_us"] = update_chunks.front() / kChunk * 1e6;
  state.counters["update_last1k_us"] = update_chunks.back() / kChunk * 1e6;
  // Near 1 when the cost of a call does not depend on how many came before.
  state.counters["update_growth"] = update_chunks.back() / update_chunks.front();
  state.counters["prepared_first1k_us"] = prepared_chunks.front() / kChunk * 1e6;
  state.counters["prepared_last1k_us"] = prepared_chunks.back() / kChunk * 1e6;
  state.counters["prepared_growth"] = prepared_chunks.back() / prepared_chunks.front();
}
// A single iteration, since the totals are cleared on each pass and the counters would describe
// the last one alone.
BENCHMARK(BM_UpdateFileEntryAgainstPreparedStatements)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
