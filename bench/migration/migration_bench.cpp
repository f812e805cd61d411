// The wait at the first start after an update: an old layout at release 11 with 10 sessions of
// 200 000 event rows each, migrated to release 15 through the driver, against copying the same
// database files once each through the file layer, in the same run and on the same disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client-updater-core.h"
#include "file-op-win.h"
#include "layout_builder.h"
#include "win32.h"

namespace {

namespace fs = std::filesystem;

const int kSessions = 10;
const int kRows = 200000;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Drive C: in a temporary folder with the old layout written once as a template beside the
// root; removed at exit.
struct Site {
  std::string base, root_host, template_host, root_win, template_win, error;
  std::vector<std::string> databases;  // relative to the root

  Site() {
    char tmpl[] = "/tmp/tessary-migration-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      error = "mkdtemp";
      return;
    }
    base = tmpl;
    for (const char* d : {"/c", "/home", "/run"}) fs::create_directories(base + d);
    setenv("WIN32_DRIVE_C", (base + "/c").c_str(), 1);
    setenv("HOME", (base + "/home").c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (base + "/run").c_str(), 1);

    migfix::Builder builder;
    migfix::Layout layout;
    layout.release = 11;
    layout.old_history_db = true;
    layout.connections = {migfix::Conn{}};
    layout.sessions.clear();
    for (int id = 1; id <= kSessions; ++id) {
      migfix::Sess s;
      s.id = id;
      s.sync_folder = "C:\\Sync" + std::to_string(id) + "\\";
      layout.sessions.push_back(s);
    }
    error = builder.Write(layout);
    if (!error.empty()) return;
    root_host = builder.RootHost();
    root_win = builder.RootWin();
    databases = {"db/sys.sqlite", "db/filter.sqlite", "db/history.sqlite"};
    // The builder writes two rows; the rest follow its shape.
    const std::string fill =
        "BEGIN;WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
        ") INSERT INTO eventinfo (id, fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, fileCheckSum, "
        "baseName, path, updateClient, execBit) SELECT i, 0, 1, i, i, i * 7, 1600000000 + i, printf('%032x', i), "
        "'f' || i || '.txt', 'docs/d' || (i / 100) || '/f' || i || '.txt', 'desk', 0 FROM n;COMMIT;";
    for (int id = 1; id <= kSessions; ++id) {
      const std::string rel = "session/" + std::to_string(id) + "/db/event-db.sqlite";
      databases.push_back(rel);
      error = migfix::ExecSql(root_host + "/" + rel, fill);
      if (!error.empty()) return;
    }
    template_host = base + "/c/template";
    template_win = "C:\\template";
    std::error_code ec;
    fs::copy(root_host, template_host, fs::copy_options::recursive, ec);
    if (ec) error = "copy of the template: " + ec.message();
  }
  ~Site() {
    std::error_code ec;
    if (!base.empty()) fs::remove_all(base, ec);
  }
  // The root as the template has it, written outside the layer as the old release left it.
  bool Reset() {
    std::error_code ec;
    fs::remove_all(root_host, ec);
    fs::remove_all(base + "/c/copies", ec);
    fs::copy(template_host, root_host, fs::copy_options::recursive, ec);
    return !ec;
  }
};

Site& TheSite() {
  static Site site;
  return site;
}

void BM_MigrateRelease11AgainstPlainCopies(benchmark::State& state) {
  Site& site = TheSite();
  if (!site.error.empty()) {
    state.SkipWithError(site.error.c_str());
    return;
  }
  double migrate_s = 0, copy_s = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    if (!site.Reset()) {
      state.SkipWithError("reset of the root");
      break;
    }
    auto a = std::chrono::steady_clock::now();
    int rc;
    {
      ClientUpdaterCore core;
      rc = core.Update();
    }
    auto b = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError("the migration failed");
      break;
    }
    // The same files copied once each, from the template, with the layer's plain copy.
    FSMKDir("C:\\copies", true);
    auto c = std::chrono::steady_clock::now();
    int n = 0;
    for (const std::string& rel : site.databases) {
      std::string from = site.template_win + "\\" + rel;
      for (char& ch : from)
        if (ch == '/') ch = '\\';
      if (FSCopy(from.c_str(), ("C:\\copies\\" + std::to_string(n++) + ".sqlite").c_str(), false) != 0) {
        state.SkipWithError("plain copy failed");
        break;
      }
    }
    auto d = std::chrono::steady_clock::now();
    state.SetIterationTime(Seconds(a, b));
    migrate_s += Seconds(a, b);
    copy_s += Seconds(c, d);
    ++rounds;
  }
  if (rounds == 0) return;
  state.counters["migrate_s"] = migrate_s / rounds;
  state.counters["copy_s"] = copy_s / rounds;
  state.counters["ratio"] = copy_s > 0 ? migrate_s / copy_s : 0;
  state.counters["event_rows"] = static_cast<double>(kSessions) * kRows;
}
BENCHMARK(BM_MigrateRelease11AgainstPlainCopies)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
