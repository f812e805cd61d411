// A rescan of a tree of 100 000 files in 10 000 folders that matches its event database (so
// it queues nothing): the walk into a list, the rows into a second list and the comparison,
// against nftw walking the same tree in the same run. The peak memory of the process is
// reported with each (ru_maxrss, MiB).
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "connection.h"
#include "event-context.h"
#include "event-helper.h"
#include "eventdb.h"
#include "file-helper.h"
#include "registry.h"
#include "rescan-handler.h"
#include "task.h"
#include "worker-controller.h"

namespace {

// Builds one folder tree with a matching SQLite event database, then times a complete rescan, its
// separate stages and a bare nftw walk over it. The fixture is created by whichever benchmark runs
// first and is shared by the later ones, so none of them may change it. Disk and rows must agree
// on path, size and modification time, which is why both are written in the same loop. The stage
// benchmarks use the same event context as the complete rescan, so their times can be set against
// its total.
const int kTop = 100, kSub = 100, kFiles = 10;  // 10 100 folders, 100 000 files
const uint32_t kTime = 1500000000;

// Linux reports ru_maxrss in KiB, hence the division. It is a high-water mark for the whole
// process and never falls, so a figure also covers the fixture and the benchmarks that ran
// earlier.
double PeakMiB() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

struct Tree {
  std::string root;  // host folder of drive B:
  Registry::Entry entry;

  Tree() {
    char tmpl[] = "/tmp/tessary-rescan-bench-XXXXXX";
    root = mkdtemp(tmpl);
    // Maps drive B: to the temporary folder; this has to happen before the first B: path is used,
    // which is the database initialization below.
    setenv("WIN32_DRIVE_B", root.c_str(), 1);
    std::filesystem::create_directories(root + "/conf/db");
    entry.sess_id = 1;
    entry.recursive = true;
    entry.local_path = "B:\\sync";
    entry.config_path = "B:\\conf";
    entry.event_db = new FileEventDB();
    // Runs before the direct SQLite connection is opened, since the INSERT below needs event_table
    // to exist.
    if (entry.event_db->initialize(ustring("B:\\conf\\db\\event-db.sqlite")) != 0) std::abort();
    entry.black_list = new BlackList2();
    entry.white_list = new WhiteListCpp();
    entry.force_hash_check_list = new ForceHashCheckListCpp();
    entry.server_black_lists = new ProfileSet();

    sqlite3* db = nullptr;
    if (sqlite3_open((root + "/conf/db/event-db.sqlite").c_str(), &db) != SQLITE_OK) std::abort();
    // One transaction covers the 110 100 rows (100 + 10 000 folders and 100 000 files); committing
    // them one by one would make the set-up far slower.
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO event_table (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
                       "localFileModTime, fileCheckSum, path) VALUES (?1, 1, 1, 1, ?2, 1, ?3, 'h', ?4);",
                       -1, &stmt, nullptr);
    // Type 1 marks a folder and 0 a file. SQLITE_TRANSIENT makes SQLite copy the path, so the
    // caller may reuse its buffer, and the reset readies the statement for the next row.
    auto row = [&](int type, int64_t size, const std::string& path) {
      sqlite3_bind_int(stmt, 1, type);
      sqlite3_bind_int64(stmt, 2, size);
      sqlite3_bind_int64(stmt, 3, kTime);
      sqlite3_bind_text(stmt, 4, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    };
    char name[64];
    struct timeval times[2] = {{kTime, 0}, {kTime, 0}};
    for (int t = 0; t < kTop; ++t) {
      snprintf(name, sizeof name, "/d%03d", t);
      row(1, 0, name);
      for (int s = 0; s < kSub; ++s) {
        snprintf(name, sizeof name, "/d%03d/s%02d", t, s);
        // Also creates the parent /dNNN folder, which is why the outer loop only adds its row. Row
        // paths start below the sync folder, for example /d007/s03/file4.dat.
        std::filesystem::create_directories(root + "/sync" + name);
        row(1, 0, name);
        for (int f = 0; f < kFiles; ++f) {
          const std::string rel = std::string(name) + "/file" + std::to_string(f) + ".dat";
          const std::string host = root + "/sync" + rel;
          FILE* fp = fopen(host.c_str(), "w");
          if (!fp) std::abort();
          fputs("abc", fp);
          fclose(fp);
          // Set after fclose, because writing the contents would move the modification time again.
          // It equals the row's localFileModTime, just as the three bytes of "abc" equal its size
          // of 3.
          utimes(host.c_str(), times);
          row(0, 3, rel);
        }
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    Registry::GetInstance().Set(entry);
  }
  // Drops the registry's and this object's entry before deleting the files below them. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  ~Tree() {
    Registry::GetInstance().Clear();
    entry = Registry::Entry();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    unsetenv("WIN32_DRIVE_B");
  }
};

Tree& TheTree() {
  // The static owner destroys the tree at normal exit, which removes the temporary folder.
  static std::unique_ptr<Tree> tree(new Tree);
  return *tree;
}

// A global because nftw gives its callback no user argument. Returning 0 from the callback lets
// the walk go on.
size_t g_entries = 0;
int CountEntry(const char*, const struct stat*, int, struct FTW*) {
  ++g_entries;
  return 0;
}

void BM_Nftw(benchmark::State& state) {
  Tree& t = TheTree();
  const std::string top = t.root + "/sync";
  for (auto _ : state) {
    g_entries = 0;
    // Up to 64 folders may be held open, and FTW_PHYS keeps symbolic links from being followed. A
    // full walk counts 110 101 entries: the sync folder itself, 10 100 folders and 100 000 files.
    benchmark::DoNotOptimize(nftw(top.c_str(), CountEntry, 64, FTW_PHYS));
  }
  state.counters["entries"] = static_cast<double>(g_entries);
  state.counters["peak_MiB"] = PeakMiB();
}
BENCHMARK(BM_Nftw)->Unit(benchmark::kMillisecond)->MinTime(5);

// The context of a rescan of the sync folder; the rescan's parts on their own: the walk into a
// list, the rows into a list, the comparison.
struct Parts {
  EventContext context;
  // Describes a recursive rescan event on the root path. The event's session id has to match the 1
  // in the tree's entry, and Update() comes after the connection, event and entry are set.
  Parts() {
    ConnectionInfo info;
    info.conn_id = 1;
    context.SetConnection(Connection(info, nullptr, nullptr));
    Event e;
    e.m_type = Event::EV_CREATE;
    e.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
    e.m_path = "/";
    e.m_sess_id = 1;
    context.SetEvent(e);
    context.SetEntry(TheTree().entry);
    context.Update();
  }
  int Walk(FileList& list) {
    return FileHelper::Walk(context.GetFullPath(), context, FileListBuilder(&list, 0, context.GetFullPath().size(), 0),
                            FileHelper::WALK_OPT_EXT_INFO | FileHelper::WALK_OPT_STOP_UNREADABLE, nullptr);
  }
};

void BM_Rescan(benchmark::State& state) {
  Parts p;
  Task task(nullptr, nullptr);
  SyncLock lock;
  WorkerStatus status;
  int abort_flag = 0;
  // The controller is given pointers to these locals, so they are declared ahead of it and of the
  // handler and outlive both.
  WorkerController controller(&task, &lock, &status, &abort_flag);
  RescanHandler handler;
  handler.SetContext(p.context);
  handler.SetWorkerController(controller);
  // Read once the tree and context exist, so the gap to the final peak is growth during the
  // rescans, not set-up.
  const double before = PeakMiB();
  for (auto _ : state) {
    // One handler can be run repeatedly because a matching tree leaves nothing to queue and the
    // next pass finds the same state.
    if (handler.Handle() != 0) state.SkipWithError("rescan failed");
  }
  state.counters["peak_MiB"] = PeakMiB();
  state.counters["peak_before_MiB"] = before;
}
BENCHMARK(BM_Rescan)->Unit(benchmark::kMillisecond)->MinTime(5);

void BM_RescanWalk(benchmark::State& state) {
  Parts p;
  for (auto _ : state) {
    // A fresh pool and list per pass put their allocation and release into the measured time. The
    // pool is declared first so that it outlives the list using it.
    StringBuffer pool;
    FileList list(pool);
    if (p.Walk(list) != 0) state.SkipWithError("walk failed");
  }
}
BENCHMARK(BM_RescanWalk)->Unit(benchmark::kMillisecond);

void BM_RescanRows(benchmark::State& state) {
  Parts p;
  for (auto _ : state) {
    StringBuffer pool;
    FileList list(pool);
    p.context.GetEventDatabase().getFileList(&list, ustring("/"));
  }
}
BENCHMARK(BM_RescanRows)->Unit(benchmark::kMillisecond);

void BM_RescanCompare(benchmark::State& state) {
  Parts p;
  // Both lists share one pool and are filled once before timing, so the loop measures the
  // comparison alone. It relies on the comparison leaving the lists reusable.
  StringBuffer pool;
  FileList disk(pool), rows(pool);
  p.Walk(disk);
  p.context.GetEventDatabase().getFileList(&rows, ustring("/"));
  for (auto _ : state)
    if (EventHelper::GenerateEventByDiff(p.context, ustring("/"), disk, rows, false, nullptr) != 0)
      state.SkipWithError("compare failed");
}
BENCHMARK(BM_RescanCompare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
