// What the tests of the daemon manager's actions, notices and status share: the error
// handling's fixture (drive C: with R = C:\Tessary, sys.sqlite, the stand-in daemon that
// records every request, the registry with connections at a port where nothing listens)
// and a DaemonManager running on its own thread, whose slots and operations the test calls
// there and waits for. Its signals are recorded on the thread that emits them.
#pragma once
#include <QMetaObject>
#include <QProcess>

#include <mutex>

#include "../uierror/uierror_fixture.h"
#include "daemon-manager.h"
#include "daemon-status-monitor.h"
#include "shell-functions.h"
#include "ui-event-queue.h"
#include "ui-global-status.h"
#include "ui-metatypes.h"
#include "worker-info-mgr.h"

// Reaches the manager's private operations, always on the manager's own thread.
class DaemonManagerTestPeer {
 public:
  explicit DaemonManagerTestPeer(DaemonManager* dm) : dm_(dm) {}
  // Qt::BlockingQueuedConnection holds the caller until the functor has run in the manager's event
  // loop. That is why capturing what by reference is fine here. The manager's thread has to be
  // running its loop, and a call made from that same thread would deadlock.
  void run(const std::function<void(DaemonManager*)>& what) {
    DaemonManager* dm = dm_;
    QMetaObject::invokeMethod(dm, [dm, &what] { what(dm); }, Qt::BlockingQueuedConnection);
  }
  void handleConnectionError(quint64 id, int error) {
    run([=](DaemonManager* d) { d->handleConnectionError(id, error); });
  }
  void pauseConnection(quint64 id) {
    run([=](DaemonManager* d) { d->pauseConnection(id); });
  }
  void resumeConnection(quint64 id) {
    run([=](DaemonManager* d) { d->resumeConnection(id); });
  }
  void unlinkConnection(quint64 id) {
    run([=](DaemonManager* d) { d->unlinkConnection(id); });
  }
  int handleDaemonError(const PObject& notice) {
    int r = 0;
    // The lambda writes r through a reference, and run() returns only after the lambda has
    // finished, so the value is complete when it is read on the test's thread.
    run([&](DaemonManager* d) { r = d->handleDaemonError(notice); });
    return r;
  }
  static int DaemonErrorToType(int code) { return DaemonManager::DaemonErrorToType(code); }
  static int ConnCode(const char* s) { return DaemonManager::ConnectionStatusStringToCode(s); }
  static int SessionCode(const char* s) { return DaemonManager::SessionStatusStringToCode(s); }
  void startMonitor() {
    run([](DaemonManager* d) { d->m_status_monitor->start(); });
  }
  // Asks the monitor straight from the calling thread, whereas startMonitor() goes through run().
  bool monitorRunning() { return dm_->m_status_monitor->isRunning(); }
  // A process in the running state stands for dravik.
  void startProcess() {
    run([](DaemonManager* d) {
      // A QObject belongs to the thread that creates it, so the process is created and started
      // inside run(), where the manager can use it later. The wait gives the child up to ten
      // seconds to leave the starting state; its result is not checked here.
      d->m_daemon_process = new QProcess();
      d->m_daemon_process->start("sleep", QStringList() << "60");
      d->m_daemon_process->waitForStarted(10000);
    });
  }

 private:
  DaemonManager* dm_;
};

namespace uidaemontest {

using uierrortest::Rows;

// A bounded poll of a condition that another thread brings about.
inline bool uidaemon_poll(const std::function<bool()>& done, int ms = 20000) {
  // The condition is tested before the first sleep, so one that already holds returns at once. The
  // limit counts nominal 5 ms sleeps and not clock time: with ms = 20000 the loop gives up when
  // waited reaches 20005, after 4001 sleeps, and a loaded machine takes longer than that.
  for (int waited = 0; !done(); waited += 5) {
    if (waited > ms) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs one manager thread per test. A test prepares its rows, calls ClearRecords(), triggers a
// slot with Call(), then compares Sent() and Events(). Since Call() blocks, whatever the slot did
// before returning is already recorded.
class DaemonActionsTest : public uierrortest::ErrorTest {
 protected:
  void SetUp() override {
    ErrorTest::SetUp();
    // Qt can carry a custom argument type through a queued call only once the type is registered,
    // so this comes before the manager exists.
    registerUiMetaTypes();
    // The logger is closed and opened again so that it takes its levels from levels2.conf;
    // Logged() depends on the lines this lets through.
    Logger::Destroy();
    MakeFile("levels2.conf",
             "error_handler=7\ndaemon_mgr_debug=7\nproto_ui_debug=3\nsystem_db_debug=3\n"
             "autoconn_debug=3\nchannel_debug=3\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/ui.log", "C:/levels2.conf", 50));
    dm_.reset(new DaemonManager(nullptr));
    DaemonWaits w;
    w.pause_ms = 1000;
    w.stop_ms = 200;  // the stand-in process of a running dravik ignores "stop"
    // Replaces real waiting by an event, so a pause of 1000 ms shows up as "sleep 1000" in its
    // place among the signals and costs no time.
    w.sleep = [this](int ms) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back("sleep " + std::to_string(ms));
    };
    dm_->setWaitsForTest(w);
    // Connecting before start() means that a signal from the new thread finds its recorder in
    // place.
    Record();
    dm_->start();
    peer_.reset(new DaemonManagerTestPeer(dm_.get()));
    resetShellCallsForTest();
    // These queues and the worker map are reached through global accessors and outlive a fixture,
    // so leftovers of an earlier test in the same process are dropped.
    getLockedFileQueue()->clear();
    getRecentFileQueue()->clear();
    getSyncingFileQueue()->clear();
    getReadOnlyFileQueue()->clear();
    getNoPermFileQueue()->clear();
    WorkerInfoMgr::getInstance()->clear();
    // -100 is a marker: a test that later reads another value knows that the status was
    // recomputed, and one that still reads -100 knows that it was not.
    UIGlobalStatus::getInstance()->setStatus(-100);
    UIGlobalStatus::getInstance()->setUnfinishedFiles(-100);
  }
  void TearDown() override {
    // An empty task serves as a barrier: it returns after the calls queued before it have been
    // handled. Then quitDaemon is posted and wait() joins the thread, because a QThread must not
    // be destroyed while it runs. The base fixture is taken down last, after the manager is gone.
    peer_->run([](DaemonManager* d) { (void)d; });
    QMetaObject::invokeMethod(dm_.get(), "quitDaemon", Qt::QueuedConnection);
    dm_->wait();
    dm_.reset();
    ErrorTest::TearDown();
  }

  // A slot by name, on the manager's thread, waited for.
  template <typename... Args>
  void Call(const char* slot, Args... args) {
    // invokeMethod returns false when no slot matches the name and the argument types, so the type
    // names given to Q_ARG must match the slot's signature. A failed ASSERT here leaves Call() but
    // does not stop the test that called it.
    ASSERT_TRUE(QMetaObject::invokeMethod(dm_.get(), slot, Qt::BlockingQueuedConnection, args...)) << slot;
  }

  void Record() {
    DaemonManager* d = dm_.get();
    // Because the connections are direct, this runs inside the emit, and an event is stored before
    // the slot that emitted it returns. Tests can therefore read Events().back() right after
    // Call(). The lock is needed since the manager's thread writes while the test's thread reads.
    auto add = [this](const std::string& e) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(e);
    };
    auto id = [](quint64 v) { return std::to_string(v); };
    QObject::connect(d, &DaemonManager::sigUnblockUI_StartToControlCenterAndTray, d, [=] { add("unblock"); },
                     Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigDaemonCrash_StartToClientManager, d, [=] { add("crash"); },
                     Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigUnlinkConnection_FinishToClientManager, d,
                     [=](bool all) { add(std::string("unlinked ") + (all ? "all" : "some")); },
                     Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigPauseConnection_FinishToClientManager, d,
                     [=](quint64 v) { add("paused conn " + id(v)); }, Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigResumeConnection_FinishToClientManager, d,
                     [=](quint64 v) { add("resumed conn " + id(v)); }, Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigPauseSession_FinishToClientManager, d,
                     [=](quint64 v) { add("paused session " + id(v)); }, Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigResumeSession_FinishToClientManager, d,
                     [=](quint64 v) { add("resumed session " + id(v)); }, Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigUpdateSessionStatus_StartToControlCenter, d,
                     [=](quint64 v) { add("status " + id(v)); }, Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigRefreshSyncFolderMenu_StartToTray, d, [=] { add("menu"); },
                     Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigDeleteJX_StartToControlCenter, d,
                     [=](quint64 v) { add("delete conn " + id(v)); }, Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigDeleteSession_StartToControlCenter, d,
                     [=](quint64 v) { add("delete session " + id(v)); }, Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigLinkJX_FinishToClientManager, d,
                     [=](ConnectionEntry e) { add("linked " + id(e.connection_info.conn_id)); },
                     Qt::DirectConnection);
    QObject::connect(d, &DaemonManager::sigRelinkJX_FinishToClientManager, d,
                     [=](ConnectionEntry e) { add("relinked " + id(e.connection_info.conn_id)); },
                     Qt::DirectConnection);
  }
  std::vector<std::string> Events() {
    // Returns a copy taken under the lock, so callers can index and search it freely while the
    // manager goes on recording.
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  bool HasEvent(const std::string& e) {
    std::vector<std::string> all = Events();
    return std::find(all.begin(), all.end(), e) != all.end();
  }
  void ClearRecords() {
    {
      std::lock_guard<std::mutex> g(mu_);
      events_.clear();
    }
    req_base_ = dravik_->Requests().size();
  }
  // The requests since the last ClearRecords, rendered.
  std::vector<std::string> Sent() const {
    std::vector<std::string> all = Requests();
    // The clamp keeps the start iterator within the vector if the list is shorter than the base;
    // the result is then empty.
    return std::vector<std::string>(all.begin() + std::min(req_base_, all.size()), all.end());
  }

  // A daemon-manager line: "<tag> ../ui-client2/daemon-manager-<file>(N): <text>".
  bool Logged(const std::string& tag, const std::string& text) const {
    const std::string log = LogText();
    for (const char* file : {"daemon-manager-actions(", "daemon-manager-notices(", "daemon-manager-shared("}) {
      const std::string head = tag + " ../ui-client2/" + file;
      // Skips the source line number by looking for "): " and compares what follows as a prefix,
      // so the logged text may go on after the given one. close < eol rejects a match that belongs
      // to a later line; for a last line without a newline eol is npos, which is larger than any
      // position found.
      for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        size_t close = log.find("): ", at);
        size_t eol = log.find('\n', at);
        if (close != std::string::npos && close < eol && log.compare(close + 3, text.size(), text) == 0) return true;
      }
    }
    return false;
  }

  // A connection (linked, at the refused port) and its sessions in sys.sqlite and the registry.
  ConnectionInfo Connection(const std::string& jx_id) {
    ConnectionEntry e = Entry("127.0.0.1", refused_.port(), jx_id);
    ConnectionInfo c = AddConnection(e);
    // Both values are set to 0 so that a later "2|0" or "3|0" comes from the action under test.
    Mgr()->setConnectionStatus(c.conn_id, 0);
    Mgr()->setConnectionErr(c.conn_id, 0);
    return c;
  }
  static std::string Id(quint64 v) { return std::to_string(v); }
  static UIFileEvent Locked(quint64 session, const char* path) {
    UIFileEvent e;
    e.session_id = session;
    e.path = path;
    return e;
  }
  static void AddWorker(quint64 session, const char* path) {
    // m is a local copy, so the enlarged map has to be stored back. Doing this while the manager
    // is changing workers could lose an update; the tests call it between slots.
    WorkerInfoMgr::WorkerInfoMap m = WorkerInfoMgr::getInstance()->getWorkerInfoMap();
    WorkerInfoKey k;
    k.session_id = session;
    k.path = path;
    m[k] = WorkerInfo();
    WorkerInfoMgr::getInstance()->setWorkerInfoMap(m);
  }
  static int WorkersOf(quint64 session) {
    int n = 0;
    for (const auto& kv : WorkerInfoMgr::getInstance()->getWorkerInfoMap()) n += kv.first.session_id == session;
    return n;
  }
  static int JXStatus(quint64 conn) {
    int s = -1;
    bool all = false;
    // -99 marks a failed lookup, which keeps it apart from a status that was read.
    return Mgr()->getJXStatus(conn, &s, &all) == 0 ? s : -99;
  }

  std::unique_ptr<DaemonManager> dm_;
  std::unique_ptr<DaemonManagerTestPeer> peer_;
  std::mutex mu_;
  std::vector<std::string> events_;
  size_t req_base_ = 0;
};

}  // namespace uidaemontest
