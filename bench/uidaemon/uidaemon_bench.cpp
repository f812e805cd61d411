// The check that runs before every "add_session" of a session whose db folder exists: the
// full "PRAGMA integrity_check" against "PRAGMA quick_check" on the same ten event databases
// of 200 000 rows each (the link sequence of ten sessions checks each once).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "session-env.h"

namespace {

const int kSessions = 10;
const int kRows = 200000;

struct Databases {
  Databases() {
    char tmpl[] = "/tmp/uidaemon_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("WIN32_DRIVE_C", dir.c_str(), 1);
    for (int i = 0; i < kSessions; ++i) Make(dir + "/event-db-" + std::to_string(i) + ".sqlite");
  }
  ~Databases() { std::filesystem::remove_all(dir); }

  // The shape of the daemon's event table: a row per file with its path and checksum, and
  // the indexes that the check walks too.
  static void Make(const std::string& host) {
    sqlite3* db = nullptr;
    sqlite3_open(host.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE event_table (id integer primary key, fileType integer NOT "
                 "NULL, isExist integer NOT NULL, syncID NUMERIC NOT NULL, maxSyncID NUMERIC NOT NULL, fileSize "
                 "NUMERIC NOT NULL, fileModTime NUMERIC NOT NULL, localFileModTime NUMERIC NOT NULL, fileCheckSum "
                 "text NOT NULL, path text unique NOT NULL);"
                 "CREATE INDEX event_table_syncID_idx ON event_table(syncID);"
                 "CREATE INDEX event_table_path_idx ON event_table(path);"
                 "CREATE INDEX event_table_fileCheckSum_idx ON event_table(fileCheckSum);"
                 "BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO event_table VALUES (NULL, 0, 1, ?1, ?1, 1000, 1700000000, 1700000000, ?2, ?3);",
                       -1, &st, nullptr);
    for (int r = 0; r < kRows; ++r) {
      const std::string sum = std::to_string(r * 2654435761u) + "0123456789abcdef";
      const std::string path = "/folder-" + std::to_string(r % 500) + "/file-" + std::to_string(r) + ".txt";
      sqlite3_bind_int64(st, 1, r);
      sqlite3_bind_text(st, 2, sum.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  std::string dir;
};

Databases& Dbs() {
  static Databases d;
  return d;
}

void CheckAll(benchmark::State& state, const char* sql) {
  Dbs();
  for (auto _ : state) {
    int bad = 0;
    for (int i = 0; i < kSessions; ++i)
      bad += sessionenv::DBCheckWith(ustring(("C:/event-db-" + std::to_string(i) + ".sqlite").c_str()), sql) != 0;
    if (bad != 0) state.SkipWithError("a sound database failed its check");
  }
}

void BM_IntegrityCheck10x200k(benchmark::State& state) { CheckAll(state, "PRAGMA integrity_check"); }
void BM_QuickCheck10x200k(benchmark::State& state) { CheckAll(state, "PRAGMA quick_check"); }

BENCHMARK(BM_IntegrityCheck10x200k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QuickCheck10x200k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
