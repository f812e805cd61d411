// Local events pushed for two sessions through the event manager, with the real file-status
// database and a loopback listener taking the notices, against the same rows written into a
// file-status table by one connection in one transaction. Also whether the cost of a push
// grows with the number of pending events (first and last 10 000), and what clearing the
// pools costs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "eventmgr.h"
#include "file-status-db.h"
#include "registry.h"
#include "settings.h"
#include "ui-ipc.h"

namespace {

// Pushes per timing sample. Only full chunks are recorded, so 100 000 events give ten samples, and
// a run of fewer than 10 000 events gives none and is reported as failed.
const int kChunk = 10000;

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The number in the file name keeps paths distinct; the two folder levels only spread them over 50
// x 20 = 1000 folders. For i = 1234 the result is /d34/e04/f001234.txt.
std::string EventPath(int i) {
  char buf[64];
  snprintf(buf, sizeof buf, "/d%02d/e%02d/f%06d.txt", i % 50, (i / 50) % 20, i);
  return buf;
}

// The Windows path of event i under its session's folder. Odd numbers go to B:\s2 and even ones to
// B:\s1, which must agree with the session ids and registry entries set in
// BM_PushAgainstOneTransaction. For i = 1 it gives B:\s2\d01\e00\f000001.txt.
std::string Local(int i) {
  std::string p = (i % 2 ? "B:\\s2" : "B:\\s1") + EventPath(i);
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// The tray's side: accepts every connection and reads it to its end.
class Drain {
 public:
  // The port is left at zero in the address, so the system picks a free one and getsockname reads
  // it back. If any step fails, port_ stays 0 and no thread starts; callers test for that before
  // sending anything.
  Drain() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 128) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // The thread is joined before the socket is closed, so Run never polls a descriptor that has
  // been closed or reused.
  ~Drain() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  long notices() const { return count_; }

 private:
  // Connections are served one at a time, and each that delivered at least one byte counts as one
  // notice. The 50 ms poll lets the loop see stop_ when nobody connects.
  void Run() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      bool any = false;
      for (;;) {
        pollfd q{c, POLLIN, 0};
        // A sender that stays silent for five seconds is given up, so it cannot hold the thread
        // for good.
        if (poll(&q, 1, 5000) <= 0) break;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        any = true;
      }
      close(c);
      if (any) ++count_;
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long> count_{0};
  std::thread thread_;
};

// Opens without the create flag, so FileStatusDB::initialize must have made the file and its table
// first. Returns 0 only when every row and the commit succeeded.
int PlainInsert(const std::string& host_db, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(host_db.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it still has to be released.
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* stmt = nullptr;
  bool ok = sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "insert or replace into fstatinfo (id, path, fileType, syncStatus) "
                               "values (NULL, ?, 0, 2);",
                               -1, &stmt, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < rows; ++i) {
    const std::string p = Local(i);
    // The binding outlives p, because sqlite3_reset keeps bound values; SQLITE_TRANSIENT makes
    // SQLite take its own copy.
    sqlite3_bind_text(stmt, 1, p.c_str(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  // After a failed row the commit is skipped, and closing the connection rolls the open
  // transaction back.
  ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok ? 0 : -1;
}

// Returns -1 when the table can't be read, so a failed count is never mistaken for an empty table.
long CountRows(const std::string& host_db) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(host_db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "select count(*) from fstatinfo;", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

// A fresh temporary folder, mapped as drive B:; false, with the benchmark skipped, when none
// could be made.
bool MapFreshDriveB(benchmark::State& state, std::string& root) {
  char tmpl[] = "/tmp/tessary-eventmgr-bench-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    state.SkipWithError("no temporary folder");
    return false;
  }
  root = made;
  setenv("WIN32_DRIVE_B", root.c_str(), 1);
  return true;
}

void BM_PushAgainstOneTransaction(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  std::string root;
  if (!MapFreshDriveB(state, root)) return;
  Drain ui;
  EventManager& mgr = EventManager::getInstance();
  double push_total = 0, plain_total = 0, clear_total = 0;
  std::vector<double> chunks;
  long rows_pushed = 0, rows_plain = 0, rows_left = 0, notices = 0;
  bool failed = ui.port() == 0;
  for (auto _ : state) {
    if (failed) break;
    std::ofstream(root + "/client.conf")
        << "ui_port=" << ui.port() << "\nnotice_token=ffeeddccbbaa99887766554433221100\n";
    // The settings must be loaded before the first push, since they carry the port on which this
    // run's listener waits.
    if (Settings::getInstance().loadConfigSettings(ustring("B:\\client.conf")) != 0 ||
        FileStatusDB::initialize(ustring("B:\\push.sqlite")) != 0) {
      failed = true;
      break;
    }
    for (uint64_t sess : {1, 2}) {
      Registry::Entry e;
      e.sess_id = sess;
      e.conn_id = 1;
      e.view_id = sess;
      e.local_path = ustring(sess == 1 ? "B:\\s1" : "B:\\s2");
      Registry::GetInstance().Set(e);
    }
    // Events are built before the clock starts, so formatting paths is not charged to the pushes.
    // Session 1 + i % 2 matches the folder that Local picks for the same i.
    std::vector<Event> evs(events);
    for (int i = 0; i < events; ++i) {
      evs[i].m_type = Event::EV_MODIFY;
      evs[i].m_path = ustring(EventPath(i));
      evs[i].m_sess_id = 1 + i % 2;
      evs[i].m_data_size = 1024;
    }
    // The listener's count runs on for its whole life, so each iteration compares against its
    // starting value.
    const long before = ui.notices();
    chunks.clear();
    auto begin = std::chrono::steady_clock::now(), start = begin;
    for (int i = 0; i < events; ++i) {
      mgr.PushLocalEvent(evs[i]);
      if ((i + 1) % kChunk == 0) {
        auto now = std::chrono::steady_clock::now();
        chunks.push_back(Seconds(start, now));
        start = now;
      }
    }
    push_total = Seconds(begin, std::chrono::steady_clock::now());
    rows_pushed = CountRows(root + "/push.sqlite");
    // Every notice was sent before its push returned; the listener may still be reading.
    for (int wait = 0; wait < 200 && ui.notices() - before < events; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    notices = ui.notices() - before;

    auto clear_begin = std::chrono::steady_clock::now();
    mgr.Clear();
    clear_total = Seconds(clear_begin, std::chrono::steady_clock::now());
    // Clear is expected to empty the table too; any row left, or a failed count, fails the check
    // at the end.
    rows_left = CountRows(root + "/push.sqlite");

    // The same rows by one connection in one transaction, into a fresh table.
    if (FileStatusDB::initialize(ustring("B:\\plain.sqlite")) != 0) {
      failed = true;
      break;
    }
    auto plain_begin = std::chrono::steady_clock::now();
    // The measured time covers opening the database, preparing the statement and the commit, as
    // well as the inserts.
    if (PlainInsert(root + "/plain.sqlite", events) != 0) failed = true;
    plain_total = Seconds(plain_begin, std::chrono::steady_clock::now());
    rows_plain = CountRows(root + "/plain.sqlite");
    FileStatusDB::destroy();
    Registry::GetInstance().Clear();
    std::error_code ec;
    // The WAL and shared-memory files go with the databases, so the next iteration starts from
    // empty tables. Files that don't exist are ignored through the error code.
    for (const char* f : {"/push.sqlite", "/push.sqlite-wal", "/push.sqlite-shm", "/plain.sqlite",
                          "/plain.sqlite-wal", "/plain.sqlite-shm"})
      std::filesystem::remove(root + f, ec);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  unsetenv("WIN32_DRIVE_B");
  // Must come before the counters: chunks.front() and chunks.back() are undefined on an empty
  // vector.
  if (failed || chunks.empty()) {
    state.SkipWithError("a step failed");
    return;
  }
  if (rows_pushed != events || rows_plain != events || notices != events || rows_left != 0) {
    state.SkipWithError("rows or notices missing");
    return;
  }
  // Seconds for the whole run become microseconds per event: 5 s for 100 000 events gives 50.
  state.counters["push_us_per_event"] = push_total / events * 1e6;
  state.counters["plain_us_per_row"] = plain_total / events * 1e6;
  state.counters["ratio"] = push_total / plain_total;
  state.counters["push_first10k_us"] = chunks.front() / kChunk * 1e6;
  state.counters["push_last10k_us"] = chunks.back() / kChunk * 1e6;
  // A value near 1 means the last 10 000 pushes cost the same as the first, so pending events
  // don't slow a push.
  state.counters["push_growth"] = chunks.back() / chunks.front();
  state.counters["clear_us_per_event"] = clear_total / events * 1e6;
}

// The two parts of a push's cost on their own: one file-status write, one notice.
void BM_FileStatusWrite(benchmark::State& state) {
  std::string root;
  if (!MapFreshDriveB(state, root)) return;
  bool failed = FileStatusDB::initialize(ustring("B:\\part.sqlite")) != 0;
  int i = 0;
  for (auto _ : state) {
    if (failed) break;
    FileStatusInfo info;
    // Each write takes a new path, so the table grows by a row per iteration; building the path is
    // part of the measured time.
    info.path = ustring(Local(i++));
    info.syncStatus = FSTAT_SYNCING;
    if (FileStatusDB::setFileSyncStat(info) != 0) failed = true;
  }
  FileStatusDB::destroy();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  unsetenv("WIN32_DRIVE_B");
  if (failed) state.SkipWithError("a write failed");
}

void BM_SyncingNotice(benchmark::State& state) {
  std::string root;
  if (!MapFreshDriveB(state, root)) return;
  Drain ui;
  std::ofstream(root + "/client.conf")
      << "ui_port=" << ui.port() << "\nnotice_token=ffeeddccbbaa99887766554433221100\n";
  bool failed = ui.port() == 0 ||
                Settings::getInstance().loadConfigSettings(ustring("B:\\client.conf")) != 0;
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_path = ustring("/d/f.txt");
  e.m_sess_id = 1;
  for (auto _ : state) {
    if (failed) break;
    // The same event is sent each time, without the event manager or the database, which leaves
    // the cost of the notice alone.
    if (UI_IPC::ReportFileSyncingEventToUI(e) != 0) failed = true;
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  unsetenv("WIN32_DRIVE_B");
  if (failed) state.SkipWithError("a notice failed");
}

BENCHMARK(BM_FileStatusWrite)->Iterations(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SyncingNotice)->Iterations(10000)->Unit(benchmark::kMicrosecond);
// One iteration is enough here, because the per-event figures are averages over its 100 000
// pushes.
BENCHMARK(BM_PushAgainstOneTransaction)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
