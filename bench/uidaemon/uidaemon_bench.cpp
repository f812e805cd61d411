// The check that runs before every "add_session" of a session whose db folder exists: the
// full "PRAGMA integrity_check" against "PRAGMA quick_check" on the same ten event databases
// of 200 000 rows each (the link sequence of ten sessions checks each once), and the whole
// link sequence over ten such sessions against the fake daemon: from its port report to the
// manager's unblock signal, which is how long the tray waits after every start of the daemon.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "session-env.h"

#ifdef UIDAEMON_BENCH_LINK
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "connection-obj.h"
#include "daemon-manager.h"
#include "fake_dravik_sim.h"
#include "jx-manager.h"
#include "logger.h"
#include "message-handler.h"
#include "monitor-thread.h"
#include "system-db.h"
#include "ui-metatypes.h"
#include "user-root.h"
#endif

namespace {

// Also the number of databases, so session i can use event-db-i.
const int kSessions = 10;
const int kRows = 200000;

// Owns the temporary folder that serves as drive C: for these benchmarks. The databases are made
// in the constructor, and the destructor deletes the folder with whatever is left in it.
struct Databases {
  Databases() {
    char tmpl[] = "/tmp/uidaemon_bench_XXXXXX";
    dir = mkdtemp(tmpl);
    // Makes "C:/event-db-3.sqlite" in the checks below refer to the file event-db-3.sqlite in this
    // folder.
    setenv("WIN32_DRIVE_C", dir.c_str(), 1);
    for (int i = 0; i < kSessions; ++i) Make(dir + "/event-db-" + std::to_string(i) + ".sqlite");
  }
  ~Databases() { std::filesystem::remove_all(dir); }

  // The shape of the daemon's event table: a row per file with its path and checksum, and
  // the indexes that the check walks too.
  static void Make(const std::string& host) {
    sqlite3* db = nullptr;
    sqlite3_open(host.c_str(), &db);
    // The journal mode is set before BEGIN because SQLite cannot switch to WAL inside a
    // transaction. The transaction stays open for all the inserts, which would otherwise each
    // commit on their own.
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
    // ?1 appears twice, so one bind fills both syncID and maxSyncID. The NULL id lets SQLite
    // number the rows.
    sqlite3_prepare_v2(db, "INSERT INTO event_table VALUES (NULL, 0, 1, ?1, ?1, 1000, 1700000000, 1700000000, ?2, ?3);",
                       -1, &st, nullptr);
    for (int r = 0; r < kRows; ++r) {
      // The unsigned product wraps at 2^32: row 1 gives 2654435761 and row 2 gives 1013904226. The
      // multiplier is odd, so no two rows share a checksum, and the values reach the checksum
      // index out of order.
      const std::string sum = std::to_string(r * 2654435761u) + "0123456789abcdef";
      // Spreads the rows over 500 folders of 400 files each; row 1234 becomes
      // /folder-234/file-1234.txt. The full row number in the name keeps the unique path
      // constraint satisfied.
      const std::string path = "/folder-" + std::to_string(r % 500) + "/file-" + std::to_string(r) + ".txt";
      sqlite3_bind_int64(st, 1, r);
      // SQLITE_TRANSIENT makes SQLite copy the text, since both strings die at the end of this
      // pass.
      sqlite3_bind_text(st, 2, sum.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, path.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(st);
      // A stepped statement must be reset before its parameters can be bound again.
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // The truncating checkpoint moves the rows from the WAL into the main file. The link benchmark
    // hard-links the main file alone, so rows left in the WAL would be missing there.
    sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  std::string dir;
};

// Built on the first call and kept until the process exits, so the benchmarks share one set of
// files and the slow filling happens once.
Databases& Dbs() {
  static Databases d;
  return d;
}

void CheckAll(benchmark::State& state, const char* sql) {
  // Builds the databases before the timed loop starts, so their creation is not measured.
  Dbs();
  for (auto _ : state) {
    int bad = 0;
    // The loop goes through every database even after a bad one, so a pass always does the same
    // number of checks.
    for (int i = 0; i < kSessions; ++i)
      bad += sessionenv::DBCheckWith(ustring(("C:/event-db-" + std::to_string(i) + ".sqlite").c_str()), sql) != 0;
    if (bad != 0) state.SkipWithError("a sound database failed its check");
  }
}

void BM_IntegrityCheck10x200k(benchmark::State& state) { CheckAll(state, "PRAGMA integrity_check"); }
void BM_QuickCheck10x200k(benchmark::State& state) { CheckAll(state, "PRAGMA quick_check"); }

// The reported time is for all ten databases together, not for one.
BENCHMARK(BM_IntegrityCheck10x200k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_QuickCheck10x200k)->Unit(benchmark::kMillisecond)->Iterations(3);

#ifdef UIDAEMON_BENCH_LINK

// Relative to the drive, so that it can be joined to the host folder for direct file work and to
// "C:/" for the code under test.
const char kRoot[] = "Users/u/AppData/Local/Tessary";

// A loopback port bound but never listened on: the registry's connections to it are refused
// at once, so no NAS wait enters the measure.
struct RefusedPort {
  // Binding to port 0 lets the system choose a free port, and getsockname reads it back. On
  // failure port stays 0, which callers take as an error. The descriptor stays open so that no
  // other program gets the port meanwhile.
  RefusedPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t n = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
      port = ntohs(a.sin_port);
    }
  }
  ~RefusedPort() {
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  int port = 0;
};

// The number is copied out before p's destructor closes the socket, which leaves the port free for
// the listener to bind. Returns 0 when no port could be had.
int FreeLoopbackPort() {
  RefusedPort p;
  return p.port;
}

QCoreApplication& App() {
  // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these must be
  // static.
  static int argc = 1;
  static char name[] = "uidaemon_bench";
  static char* argv[] = {name, nullptr};
  // Never destroyed: the registry's singleton outlives every benchmark.
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  // The comma expression runs the registration once, on the first call, as part of initialising
  // the static.
  static const bool registered = (registerUiMetaTypes(), true);
  (void)registered;
  return *app;
}

// Runs this thread's event loop while waiting, so events queued to its objects are delivered. The
// condition is tested before the clock, so one that already holds succeeds even with a limit of 0.
bool PollUntil(const std::function<bool()>& done, int ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return true;
}

// One linked connection with ten sessions in R/data/db/sys.sqlite, each session's
// db/event-db.sqlite a hard link to one of the made databases (no copy of 10 x 200 000 rows).
void BM_LinkSequence10x200k(benchmark::State& state) {
  const std::string drive_c = Dbs().dir;
  App();
  const std::string root = drive_c + "/" + kRoot;
  const std::string win_root = std::string("C:/") + kRoot;
  namespace fs = std::filesystem;
  fs::create_directories(root + "/data/db");
  fs::create_directories(root + "/app/conf");
  fs::create_directories(drive_c + "/sync");
  for (const char* f : {"blacklist.filter", "whitelist.filter", "force-hash-check-list.filter"}) {
    FILE* fp = fopen((root + "/app/conf/" + f).c_str(), "w");
    if (fp) fclose(fp);
  }
  Logger::Destroy();
  Logger::Initialize(Logger::FILE_LOGGER, ustring((drive_c + "/bench-log.txt").c_str()), ustring(), 5);
  setPerUserRootForTest(QString::fromStdString(win_root));
  {
    // Declared outside the branches so that the refused port and the fake daemon last until
    // SystemDB is closed, whether the set-up worked or not.
    RefusedPort refused;
    FakeDravik fake;
    if (SystemDB::initialize(ustring((win_root + "/data/db/sys.sqlite").c_str())) != 0 || refused.port == 0 ||
        !fake.Install(root) || !fake.SetScript(Json::Value(Json::objectValue))) {
      state.SkipWithError(("set-up failed: " + fake.error()).c_str());
    } else {
      // Each connection test answers -1 at once, without using the network.
      SetAutoConnTestForTest([](ConnectionInfo&, ProxyInfo&, TunnelInfo&) { return -1; });
      JXManager::SetNewConnectionHookForTest([](ConnectionObj* obj) {
        // Ignores the requested time and sleeps 1 ms, so the monitors' pauses hardly count in the
        // measured sequence.
        auto short_second = [](unsigned long) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        obj->shareMonitor()->setSleepForTest(short_second);
        obj->autoConnMonitor()->setSleepForTest(short_second);
      });
      ConnectionEntry e;
      ConnectionInfo& c = e.connection_info;
      c.server_name = ("127.0.0.1:" + std::to_string(refused.port)).c_str();
      c.server_ip = "127.0.0.1";
      c.server_port = refused.port;
      c.jx_id = "nas-bench";
      c.username = "user";
      c.session = "sid";
      c.computer_name = "pc";
      c.c_mode = 0x2;
      c.linked = 1;
      c.use_ssl = true;
      c.protocol_version = 70;
      c.version_info.major = 4;
      c.version_info.minor = 2;
      c.version_info.build_number = 3120;
      // conn_id is not assigned in this function, so the entry has to be stored before its link
      // can be set. The sessions below use the same id.
      bool ok = SystemDB::setConnectionEntry(c, e.proxy_info, e.tunnel_info) == 0 &&
                SystemDB::setLinkByConnection(c.conn_id, 1) == 0;
      std::vector<std::string> dbs;
      for (int i = 0; ok && i < kSessions; ++i) {
        SessionInfo s;
        s.conn_id = c.conn_id;
        s.view_id = 100 + i;
        s.share_name = ("share" + std::to_string(i)).c_str();
        s.sync_folder = ("C:\\sync\\s" + std::to_string(i)).c_str();
        s.perm_mode = PERM_DOMAIN;
        ok = SystemDB::addNewSessionInfo(s) == 0;
        const std::string db_dir = root + "/data/session/" + std::to_string(s.session_id) + "/db";
        std::error_code ec;
        fs::create_directories(db_dir, ec);
        // A hard link needs both names on one file system, which holds because both lie under
        // drive_c. It also fails when the folder above could not be made, so the single test of ec
        // covers both steps.
        fs::create_hard_link(drive_c + "/event-db-" + std::to_string(i) + ".sqlite", db_dir + "/event-db.sqlite", ec);
        ok = ok && !ec;
        dbs.push_back(db_dir + "/event-db.sqlite");
      }
      if (!ok) state.SkipWithError("sys.sqlite or the session folders could not be written");

      const int base = FreeLoopbackPort();
      // One listener serves all passes. Each pass connects a new manager to it, and those
      // connections end when the manager is destroyed.
      std::unique_ptr<MessageHandler> listener(new MessageHandler(base));
      if (ok && listener->listen() != 0) {
        ok = false;
        state.SkipWithError("no UI port");
      }
      using Clock = std::chrono::steady_clock;
      for (auto _ : state) {
        if (!ok) break;
        // Atomic because the slots set them on the emitting threads while this thread polls. Each
        // slot writes its time stamp before its flag, so a flag seen as true means the stamp is
        // ready.
        std::atomic<bool> reported{false}, unblocked{false};
        Clock::time_point t_report, t_unblock;
        std::unique_ptr<DaemonManager> dm(new DaemonManager(nullptr));
        DaemonWaits w;
        w.start_ms = 30000;
        w.stop_ms = 30000;
        w.pause_ms = 1;
        dm->setWaitsForTest(w);
        // Both stamps are taken on the emitting thread: the listener's for the report, the
        // manager's for the unblock; the slot that runs the link is queued behind the first.
        QObject::connect(
            listener.get(), &MessageHandler::sigSetDaemonPort_StartToDaemonManager, dm.get(),
            [&](int) {
              t_report = Clock::now();
              reported = true;
            },
            Qt::DirectConnection);
        QObject::connect(listener.get(), SIGNAL(sigSetDaemonPort_StartToDaemonManager(int)), dm.get(),
                         SLOT(slotInitialize_StartFromMessageHandler(int)));
        QObject::connect(
            dm.get(), &DaemonManager::sigUnblockUI_StartToControlCenterAndTray, dm.get(),
            [&] {
              // The first unblock ends the measure; a later one, such as during shutdown, must not
              // move the stamp.
              if (!unblocked) t_unblock = Clock::now();
              unblocked = true;
            },
            Qt::DirectConnection);
        dm->start();
        // Queued, so this call returns at once and the slot runs in the event loop of the thread
        // the manager belongs to.
        QMetaObject::invokeMethod(dm.get(), "slotStartService_StartFromClientManager", Qt::QueuedConnection,
                                  Q_ARG(bool, false), Q_ARG(int, listener->port()));
        const bool done = PollUntil([&] { return unblocked.load(); }, 600000);
        // The order matters: ask the daemon to quit, wait for the thread to end, then destroy the
        // manager. The slots capture locals of this pass, so nothing may still emit after it.
        QMetaObject::invokeMethod(dm.get(), "quitDaemon", Qt::QueuedConnection);
        dm->wait();
        dm.reset();
        if (!done || !reported) {
          state.SkipWithError("the link sequence did not end in an unblock");
          break;
        }
        // With UseManualTime this span is the reported result, so starting and stopping the daemon
        // and the checks below are left out.
        state.SetIterationTime(std::chrono::duration<double>(t_unblock - t_report).count());
        // The records are read into a value of our own: a loop over a member of the returned
        // temporary would read freed memory.
        const Json::Value last = fake.LastRun();
        // Counts the add_session requests that were not refused. The total must be exactly ten, or
        // the time would belong to a different amount of work.
        int adds = 0;
        for (const auto& r : last["requests"])
          adds += !r["refused"].asBool() && r["request"]["action"].asString() == "add_session";
        if (adds != kSessions) {
          state.SkipWithError("the daemon did not get every session");
          ok = false;
        }
        for (const std::string& db : dbs)
          if (!fs::exists(db)) {
            state.SkipWithError("a sound event database was removed as broken");
            ok = false;
          }
        // The singleton outlives each pass, so its state is dropped before the next manager
        // starts.
        JXManager::getInstance()->resetAll();
        JXManager::getInstance()->clear();
      }
      listener->stop();
      listener.reset();
      JXManager::getInstance()->resetAll();
      JXManager::getInstance()->clear();
      // Both hooks are process-wide and are taken out once the connections made with them have
      // been cleared.
      JXManager::SetNewConnectionHookForTest(nullptr);
      SetAutoConnTestForTest(nullptr);
    }
    SystemDB::destroy();
  }
  setPerUserRootForTest(QString());
  Logger::Destroy();
  // Removes just what this benchmark added. Deleting the hard links leaves the original databases
  // in place, and the folder itself belongs to Databases.
  fs::remove_all(drive_c + "/Users");
  fs::remove_all(drive_c + "/sync");
  fs::remove(drive_c + "/bench-log.txt");
}

BENCHMARK(BM_LinkSequence10x200k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

#endif

}  // namespace

BENCHMARK_MAIN();
