// The tray's status loop and icon updater.
// - One tray cycle with 10 000 recent-file events queued (history rows, queued signals, icon
//   refresh requests), on a thread of its own as UITrayThread runs it, against the same
//   10 000 history writes alone, in the same run; also how long a GUI-thread call waits for
//   the cycle's mutex, and how long the GUI thread then takes to apply the queued signals.
// - pushPath of 10 000 files in 1 000 folders and one refresh run, against notifying the
//   de-duplicated folder list directly; the notifications per run.
// Run by hand: build/bench/uitray/uitray_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QSet>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "client-manager.h"
#include "history-db.h"
#include "icon-updater.h"
#include "shell-functions.h"
#include "system-db.h"
#include "system-setting.h"
#include "ui-event-queue.h"
#include "ui-string-table.h"
#include "ui-tray-notify.h"
#include "user-root.h"

namespace {

const int kFiles = 10000;
const int kFolders = 1000;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

QApplication& App() {
  static int argc = 1;
  static char name[] = "uitray_bench";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication* a = new QApplication(argc, argv);
    initUiStringTable();
    return a;
  }();
  return *app;
}

// A per-user root on a drive C: of its own, with the two databases and one session.
class Root {
 public:
  Root() {
    char tmpl[] = "/tmp/tessary-uitray-bench-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    std::filesystem::create_directories(dir_ + "/c/T/data/db");
    setenv("WIN32_DRIVE_C", (dir_ + "/c").c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
    App();
    setPerUserRootForTest(QStringLiteral("C:/T"));
    ok_ = SystemDB::initialize(ustring("C:/T/data/db/sys.sqlite")) == 0 &&
          HistoryDB::initialize(ustring("C:/T/data/db/history.sqlite")) == 0;
    loadSystemSettings();
    SessionInfo s;
    s.share_name = ustring("share");
    s.sync_folder = ustring("C:\\sync\\docs");
    s.conn_id = 1;
    ok_ = ok_ && SystemDB::addNewSessionInfo(s) == 0;
    session_ = s.session_id;
  }
  ~Root() {
    SystemDB::destroy();
    HistoryDB::destroy();
    setPerUserRootForTest(QString());
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  uint64_t session() const { return session_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool ok_ = false;
  uint64_t session_ = 0;
};

std::string RelPath(int i) { return "/d" + std::to_string(i % kFolders) + "/f" + std::to_string(i) + ".txt"; }

void BM_TrayCycleAgainstHistoryWrites(benchmark::State& state) {
  Root root;
  if (!root.ok()) {
    state.SkipWithError("no databases");
    return;
  }
  std::unique_ptr<ClientManager> hub(new ClientManager);
  UITrayNotify* tn = hub->trayUpdater();
  double cycle_s = 0, alone_s = 0, gui_wait_s = 0, gui_apply_s = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      UIFileEvent e;
      e.action = 1;
      e.session_id = root.session();
      e.path = ustring(RelPath(i).c_str());
      getRecentFileQueue()->push(e);
    }
    std::atomic<bool> begun{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread cycle([&] {
      begun = true;
      tn->runCycleForBench();
    });
    while (!begun) std::this_thread::yield();
    QElapsedTimer waited;
    waited.start();
    tn->resetLastStatus();  // a GUI-thread call during the cycle
    const double gui_wait = waited.nsecsElapsed() / 1e9;
    cycle.join();
    const auto t1 = std::chrono::steady_clock::now();
    QElapsedTimer applied;
    applied.start();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double gui_apply = applied.nsecsElapsed() / 1e9;

    const auto t2 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFiles; ++i) {
      HistoryFileEntry e;
      e.conn_id = 1;
      e.session_id = root.session();
      e.action = 1;
      e.name = ustring(("docs: f" + std::to_string(i) + ".txt").c_str());
      e.path = ustring(("C:\\sync\\docs\\d" + std::to_string(i % kFolders) + "\\f" + std::to_string(i) + ".txt").c_str());
      HistoryDB::updateFileEntry(e);
    }
    const auto t3 = std::chrono::steady_clock::now();
    cycle_s += Seconds(t0, t1);
    alone_s += Seconds(t2, t3);
    gui_wait_s += gui_wait;
    gui_apply_s += gui_apply;
    state.SetIterationTime(Seconds(t0, t1));
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cycle_s"] = cycle_s / n;
  state.counters["history_alone_s"] = alone_s / n;
  state.counters["ratio"] = alone_s > 0 ? cycle_s / alone_s : 0;
  state.counters["gui_wait_s"] = gui_wait_s / n;
  state.counters["gui_apply_s"] = gui_apply_s / n;
  hub.reset();
}
BENCHMARK(BM_TrayCycleAgainstHistoryWrites)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_IconRefreshRunAgainstDirectNotify(benchmark::State& state) {
  Root root;
  std::atomic<long> notified{0};
  // Both sides notify through the shell call, with the layer's record on (one line a call).
  setenv("WIN32_SHELL_NOTIFY_LOG", root.file("shell-notify.log").c_str(), 1);
  CIconUpdater updater([&](const QString& folder) {
    ++notified;
    notifyPathChanged(folder);
  });
  updater.start();
  std::vector<QString> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back(QStringLiteral("C:\\sync\\docs\\p%1\\d%2\\f%3.txt").arg(i % 100).arg(i % kFolders).arg(i));
  // What a run must notify: every folder, its parent and the sync folder, once each.
  QStringList direct;
  {
    QSet<QString> seen;
    for (int i = 0; i < kFolders; ++i) {
      for (const QString& f : {QStringLiteral("C:\\sync\\docs\\p%1\\d%2").arg(i % 100).arg(i),
                               QStringLiteral("C:\\sync\\docs\\p%1").arg(i % 100), QStringLiteral("C:\\sync\\docs")})
        if (!seen.contains(f)) {
          seen.insert(f);
          direct << f;
        }
    }
  }
  double run_s = 0, direct_s = 0;
  long per_run = 0;
  for (auto _ : state) {
    notified = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (const QString& f : files) updater.pushPath(f, QStringLiteral("C:\\sync\\docs"));
    QMetaObject::invokeMethod(&updater, "slotUpdateAllPath_StartFromTimer", Qt::BlockingQueuedConnection);
    const auto t1 = std::chrono::steady_clock::now();
    per_run = notified;
    long direct_count = 0;
    const auto t2 = std::chrono::steady_clock::now();
    for (const QString& f : direct) {
      notifyPathChanged(f);
      ++direct_count;
    }
    const auto t3 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(direct_count);
    run_s += Seconds(t0, t1);
    direct_s += Seconds(t2, t3);
    state.SetIterationTime(Seconds(t0, t1));
  }
  updater.stop();
  unsetenv("WIN32_SHELL_NOTIFY_LOG");
  const double n = static_cast<double>(state.iterations());
  state.counters["run_s"] = run_s / n;
  state.counters["direct_s"] = direct_s / n;
  state.counters["ratio"] = direct_s > 0 ? run_s / direct_s : 0;
  state.counters["notified_per_run"] = static_cast<double>(per_run);
  state.counters["folders_expected"] = static_cast<double>(direct.size());
}
BENCHMARK(BM_IconRefreshRunAgainstDirectNotify)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
