// The monitors' pause, the share cycle against the NAS simulator and sys.sqlite, and the
// auto-connect cycle with the route search's outcome given by the test and the session check
// answered by the simulator.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QHostAddress>
#include <QSignalSpy>
#include <QTcpServer>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "connection-obj.h"
#include "monitor-thread.h"
#include "monitor_fixture.h"
#include "nas-request.h"
#include "nas_sim.h"
#include "nas_user.h"
#include "proto-common.h"
#include "route_sims.h"
#include "system-setting.h"
#include "uiconn_fixture.h"

namespace {

using uiconntest::App;
using uiconntest::PollUntil;
using uiconntest::Reports;
using uiconntest::SteppedSleep;
using uiconntest::StopHeld;
using uiconntest::UiConnTest;

// The simulator is started with these three values and StoredEntry saves the same ones, so the
// stored login and session are known to the NAS unless a test scripts another answer.
const char* const kUser = "alice";
const char* const kPassword = "Alice-Secret-Pass-91";
const char* const kSession = "Granted-Session-7c1f";

// --- the pause ---------------------------------------------------------------------------------

// A monitor whose work is to count its cycles and the seconds slept before each.
class CountingMonitor : public MonitorThread {
 public:
  // The sleep is kept by reference and the function given to the base captures its address, so the
  // SteppedSleep must outlive the monitor.
  explicit CountingMonitor(SteppedSleep& sleep) : MonitorThread(nullptr), sleep_(sleep) {
    setSleepForTest(sleep.Function());
  }
  // The order matters: a thread held in Sleep() must be freed before it can see `running` cleared,
  // and only then can the wait end. The wait is done here because the thread still uses this
  // class's mutex and vector, which are gone once this destructor has finished. It also covers a
  // test that leaves early on a failed ASSERT.
  ~CountingMonitor() override {
    sleep_.Free();
    running = false;
    waitForEnd();
  }
  // doMonitor() appends one entry per cycle, so the size is the count. The lock is needed because
  // the monitor's thread may be appending meanwhile.
  int cycles() {
    std::lock_guard<std::mutex> lock(m_);
    return static_cast<int>(slept_before_.size());
  }
  // A copy taken under the lock. Entry i belongs to cycle i + 1: {0, 3} means that the first cycle
  // ran before any sleep and the second after three seconds.
  std::vector<int> sleptBefore() {
    std::lock_guard<std::mutex> lock(m_);
    return slept_before_;
  }
  // The thread's first step waits for this.
  void HoldStart() { hold_start_ = true; }
  // The flag changes under the mutex that onStart() waits with, so the change cannot slip in
  // between its check and its sleep and leave the notification lost.
  void ReleaseStart() {
    std::lock_guard<std::mutex> lock(m_);
    hold_start_ = false;
    cv_.notify_all();
  }

 protected:
  // Runs on the new thread. The lock is dropped before the base's step so that no base code runs
  // with m_ held. Without HoldStart() the wait returns at once.
  void onStart() override {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return !hold_start_; });
    lock.unlock();
    MonitorThread::onStart();
  }
  // slept() takes the SteppedSleep's own mutex while m_ is held. That nesting cannot deadlock,
  // since SteppedSleep does not call back into the monitor.
  void doMonitor() override {
    std::lock_guard<std::mutex> lock(m_);
    slept_before_.push_back(sleep_.slept());
  }

 private:
  SteppedSleep& sleep_;
  std::mutex m_;
  std::condition_variable cv_;
  // Set by the test before startMonitor(), while no thread reads it yet; from then on it is
  // guarded by m_.
  bool hold_start_ = false;
  std::vector<int> slept_before_;
};

class Pause : public UiConnTest {
 protected:
  // PollUntil processes Qt events, so the application object has to exist before a test body
  // polls.
  void SetUp() override {
    UiConnTest::SetUp();
    App();
  }
  // A fixture member outlives the monitors, which are locals of the test bodies and still use it
  // in their destructor.
  SteppedSleep sleep;
};

TEST_F(Pause, AnIntervalOfZeroRunsTheCyclesBackToBackWithoutAPauseLine) {
  CountingMonitor m(sleep);
  m.interval = 0;
  m.startMonitor();
  // Nothing is released in this test, so a single sleep would hold the monitor for good and the
  // count would stay below five.
  ASSERT_TRUE(PollUntil([&] { return m.cycles() >= 5; }));
  m.stopMonitor();
  EXPECT_FALSE(m.isRunning());
  EXPECT_EQ(0, sleep.slept());
  const std::string log = LogText();
  EXPECT_EQ(std::string::npos, log.find("Monitor 0 sec")) << log;
  EXPECT_EQ(std::string::npos, log.find("wake up!!")) << log;
}

TEST_F(Pause, AWakeUpEndsThePauseAtTheNextSecondAndAStopEndsTheThread) {
  CountingMonitor m(sleep);
  m.interval = 60;
  m.startMonitor();
  // Seconds 1 and 2 pass whenever the monitor reaches them, as released_ (2) is not below slept_.
  // The third call makes slept_ 3 and is held.
  sleep.Release(2);
  ASSERT_TRUE(sleep.WaitSlept(3));  // held in the third second of the first pause
  // The wake-up comes while the third second is held, so it can take effect only when that second
  // ends. Releasing first could let the monitor enter a fourth second before the wake-up.
  m.wakeupMonitor();
  sleep.Release(3);
  ASSERT_TRUE(PollUntil([&] { return m.cycles() >= 2; }));
  EXPECT_EQ(3, m.sleptBefore()[1]) << "the next cycle follows the woken second";

  ASSERT_TRUE(sleep.WaitSlept(4));  // the first second of the second pause
  // The stop waits for the monitor, which is held until this test releases it, so it needs a
  // thread of its own; called here directly it would block the release below.
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    m.stopMonitor();
    stopped = true;
  });
  // The release must wait until the flag is cleared; otherwise the monitor could find itself still
  // running and enter a fifth second.
  ASSERT_TRUE(PollUntil([&] { return !m.running; }));
  EXPECT_FALSE(stopped) << "the stop waits for the held second";
  sleep.Release(4);
  stopper.join();
  EXPECT_FALSE(m.isRunning());
  // Three seconds of the first pause and one of the second. With an interval of 60, the stop alone
  // explains why the second pause ended there.
  EXPECT_EQ(4, sleep.slept()) << "no further second after the stop";
  EXPECT_EQ(2, m.cycles());
  EXPECT_FALSE(sleep.wrong_length());

  const std::string log = LogText();
  // A pause line gives the seconds already slept as a further second begins, so the third second
  // is logged as "2 sec". The stop ends its pause with the same wake-up line as wakeupMonitor(),
  // there after 1 second.
  for (const char* line : {"Monitor 0 sec (freq = 60)", "Monitor 2 sec (freq = 60)",
                           "Monitor wake up!! sleep 3 sec", "Monitor 0 sec (freq = 60)",
                           "Monitor wake up!! sleep 1 sec"}) {
    EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread", line)) << line << "\n" << log;
  }
  // This line would mean that a fourth second had begun in spite of the wake-up.
  EXPECT_FALSE(HasUiLine(log, "[DEBUG]", "monitor-thread", "Monitor 3 sec (freq = 60)")) << log;
}

TEST_F(Pause, AnIntervalShortenedBelowTheSecondsSleptEndsThePauseAtTheNextSecond) {
  CountingMonitor m(sleep);
  m.interval = 60;
  m.startMonitor();
  sleep.Release(4);
  ASSERT_TRUE(sleep.WaitSlept(5));
  // The interval changes while the fifth second is held. When it ends, 5 seconds have been slept
  // against a limit of 3, so the pause is over; a limit read just once at the start of the pause
  // would keep it going to 60.
  m.interval = 3;
  sleep.Release(5);
  ASSERT_TRUE(PollUntil([&] { return m.cycles() >= 2; }));
  EXPECT_EQ(5, m.sleptBefore()[1]);
  ASSERT_TRUE(StopHeld(m, sleep, [&] { m.stopMonitor(); }));
  const std::string log = LogText();
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread", "Monitor 4 sec (freq = 60)")) << log;
  // The pause ran out against the new interval, which is not a wake-up and must not be logged as
  // one. The next pause then shows the new value, 3.
  EXPECT_FALSE(HasUiLine(log, "[DEBUG]", "monitor-thread", "Monitor wake up!! sleep 5 sec")) << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread", "Monitor 0 sec (freq = 3)")) << log;
}

// A stop that comes before the new thread's first step must still end it: were `running` set
// on the new thread, that step would undo the stop and the stop would wait for ever.
TEST_F(Pause, AStopRightAfterTheStartEndsTheThread) {
  CountingMonitor m(sleep);
  m.interval = 60;
  // Must come before startMonitor(), or the new thread could pass onStart() before the stop is
  // made.
  m.HoldStart();
  m.startMonitor();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    m.stopMonitor();
    stopped = true;
  });
  ASSERT_TRUE(PollUntil([&] { return !m.running; }));
  // The thread is let go after the stop has cleared the flag, so it starts its work already
  // stopped and must end without a single cycle.
  m.ReleaseStart();
  // A bound shorter than the usual 60 seconds turns a stop that hangs into a failed expectation,
  // and the branch below lets join() return.
  const bool ended = PollUntil([&] { return stopped.load(); }, 20);
  if (!ended) {
    m.running = false;  // let the thread go so that the test can end
    sleep.Free();
  }
  stopper.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(0, m.cycles());

  // The monitor can be started again afterwards.
  m.startMonitor();
  // An exact count is stable here: after its first cycle the monitor is held in the first second
  // of the pause, which nothing has released.
  ASSERT_TRUE(PollUntil([&] { return m.cycles() == 1; }));
  ASSERT_TRUE(StopHeld(m, sleep, [&] { m.stopMonitor(); }));
}

// --- with the NAS simulator and sys.sqlite -------------------------------------------------------

class NasFixture : public UiConnTest {
 protected:
  void SetUp() override {
    UiConnTest::SetUp();
    App();
    OpenDb();
    ASSERT_TRUE(testsupport::StartNasForUser(nas, kUser, kPassword, kSession, false));
    // The entries use SSL, so the client has to check the simulator's certificate against the
    // simulator's own CA file.
    Channel::SetVerifyCAPath(ustring(nas.ca_file().c_str()));
  }
  void TearDown() override {
    SetAutoConnTestForTest(nullptr);
    UiConnTest::TearDown();
  }

  // A WAN connection by address over SSL with a granted session, stored in sys.sqlite.
  ConnectionEntry StoredEntry(int c_mode = 0x2, const std::string& jx_id = "db-0001",
                              const std::string& server_name = "127.0.0.1") {
    ConnectionEntry e;
    ConnectionInfo& c = e.connection_info;
    c.c_mode = c_mode;
    c.server_name = server_name.c_str();
    c.server_ip = "127.0.0.1";
    c.server_port = nas.port();
    c.zephrel_mode = "WAN";
    c.username = kUser;
    c.password = kPassword;
    c.session = kSession;
    c.jx_id = jx_id.c_str();
    c.protocol_version = 70;
    c.computer_name = "PC-1";
    c.linked = 1;
    c.use_ssl = true;
    // Storing the entry also fills in c.conn_id, which the check below relies on. The returned
    // entry therefore carries the id of its row, by which sessions are attached and the row is
    // read back.
    EXPECT_EQ(0, SystemDB::setConnectionEntry(c, e.proxy_info, e.tunnel_info));
    EXPECT_NE(0u, c.conn_id);
    return e;
  }

  NasSim nas;
  SteppedSleep sleep;
};

// --- the share cycle ---------------------------------------------------------------------------

class ShareCycle : public NasFixture {
 protected:
  // The entry is stored first because the object is built from it with its conn_id, and the sleep
  // is replaced before a test starts the monitor, so that no real second passes.
  void SetUp() override {
    NasFixture::SetUp();
    entry = StoredEntry();
    obj.reset(new ConnectionObj(entry));
    obj->shareMonitor()->setSleepForTest(sleep.Function());
    // `receiver` lives on the test's thread, so the slot runs there while PollUntil processes
    // events, even when the signal is raised on the monitor's thread. That is why `done` needs no
    // lock.
    QObject::connect(obj->shareMonitor(), &ShareMonitorThread::sigListViewDone_StartToConnectionObj,
                     &receiver, [this] { ++done; });
  }
  void TearDown() override {
    // obj is null when SetUp() ended early. Otherwise the held second is freed before the stop,
    // which would wait for it without end, and the object goes before the base fixture is taken
    // down.
    if (obj) {
      sleep.Free();
      obj->stopShareMonitor();
      obj.reset();
    }
    NasFixture::TearDown();
  }

  // The conn_id ties the session to the stored connection, and the view_id is what links it to a
  // share in the listing. The id returned is the one filled in when the row was added.
  uint64_t AddSession(uint64_t view_id, bool read_only, const char* share) {
    SessionInfo s;
    s.share_name = share;
    s.view_id = view_id;
    s.sync_folder = ustring("C:\\sync\\") + ustring(share);
    s.conn_id = entry.connection_info.conn_id;
    s.is_read_only = read_only;
    EXPECT_EQ(0, SystemDB::addNewSessionInfo(s));
    return s.session_id;
  }
  // Reads the row afresh, so the tests check what was written to sys.sqlite and not a copy held by
  // the object.
  bool StoredReadOnly(uint64_t session_id) {
    SessionInfo s;
    EXPECT_EQ(0, SystemDB::getSessionInfoBySessionID(session_id, s));
    return s.is_read_only;
  }
  // The next listing, as the NAS answers it (in the order given).
  void NextListing(const char* view_list_json) {
    // The array is wrapped as {"merge": {"view_list": [...]}}. It has to be in place before the
    // RunCycle() that is to read it.
    ASSERT_TRUE(nas.Script(SCMD_LIST_VIEW,
                           NasSim::Obj({{"merge", NasSim::Parse(std::string("{\"view_list\": ") +
                                                                view_list_json + "}")}})));
  }
  // Runs cycle n (1 the first): starts the monitor, or wakes it in its pause.
  void RunCycle(int n) {
    // Cycles must be run in order from 1, as each pause lasts one second. RunCycle(3) waits until
    // the monitor is held in second 2, wakes it, then releases that second; releasing before the
    // wake-up could start another second of the same pause and upset the count.
    if (n == 1) {
      obj->startShareMonitor();
    } else {
      ASSERT_TRUE(sleep.WaitSlept(n - 1));
      obj->startShareMonitor();
      sleep.Release(n - 1);
    }
    ASSERT_TRUE(PollUntil([&] { return done >= n; }));
  }

  ConnectionEntry entry;
  std::unique_ptr<ConnectionObj> obj;
  QObject receiver;
  int done = 0;
};

TEST_F(ShareCycle, ReadOnlyTurnsAreWrittenAndReportedOnceAndMountedEncryptedSharesResumeEachCycle) {
  // Each session stands for one case of the comparison with the listing. Docs is added before
  // Vault although its view_id is higher and the listings name it later, so that the third cycle
  // can tell the database's order from both others.
  const uint64_t turns_ro = AddSession(8, false, "Docs");
  const uint64_t mounted = AddSession(7, false, "Vault");
  const uint64_t unmounted = AddSession(12, false, "Locked");
  const uint64_t no_access = AddSession(11, false, "Hidden");
  const uint64_t missing = AddSession(10, true, "Gone");
  const uint64_t steady = AddSession(9, true, "Archive");
  const char* const listing = R"([
      {"view_id": 12, "name": "Locked", "privilege": "read-only", "is_encryption": 1, "is_mounted": 0},
      {"view_id": 9, "name": "Archive", "privilege": "read-only"},
      {"view_id": 11, "name": "Hidden", "privilege": "none"},
      {"view_id": 7, "name": "Vault", "privilege": "read-write", "is_encryption": 1, "is_mounted": 1},
      {"view_id": 8, "name": "Docs", "privilege": "read-only"}])";
  QSignalSpy perm(obj.get(), &ConnectionObj::sigPermChangeSessions_StartToJXManager);
  QSignalSpy resume(obj.get(), &ConnectionObj::sigResumeSessionForMounted_StartToJXManager);

  NextListing(listing);
  RunCycle(1);
  // Docs alone counts as changed: Locked is read-only too but not mounted, Hidden has no
  // privilege, Gone is not listed, and Archive was read-only already.
  ASSERT_EQ(1, perm.count());
  const QVector<SessionInfo> changed = perm.at(0).at(0).value<QVector<SessionInfo>>();
  ASSERT_EQ(1, changed.size());
  EXPECT_EQ(turns_ro, changed[0].session_id);
  EXPECT_TRUE(changed[0].is_read_only);
  EXPECT_TRUE(StoredReadOnly(turns_ro));
  ASSERT_EQ(1, resume.count());
  EXPECT_EQ(mounted, resume.at(0).at(0).toULongLong());

  NextListing(listing);
  RunCycle(2);
  // The first cycle wrote the new flag to the database, so the same listing now shows no
  // difference. The resume does not depend on a change and comes again.
  EXPECT_EQ(1, perm.count()) << "nothing changed in the second cycle";
  ASSERT_EQ(2, resume.count());
  EXPECT_EQ(mounted, resume.at(1).at(0).toULongLong());

  // Writable again, and the mounted share turns read-only: both in one report.
  NextListing(R"([
      {"view_id": 7, "name": "Vault", "privilege": "read-only", "is_encryption": 1, "is_mounted": 1},
      {"view_id": 8, "name": "Docs", "privilege": "read-write"},
      {"view_id": 9, "name": "Archive", "privilege": "read-only"}])");
  RunCycle(3);
  ASSERT_EQ(2, perm.count());
  const QVector<SessionInfo> third = perm.at(1).at(0).value<QVector<SessionInfo>>();
  ASSERT_EQ(2, third.size());
  EXPECT_EQ(turns_ro, third[0].session_id);  // the database's order
  EXPECT_FALSE(third[0].is_read_only);
  EXPECT_EQ(mounted, third[1].session_id);
  EXPECT_TRUE(third[1].is_read_only);
  // Vault is still mounted, so it is resumed in the same cycle in which it turns read-only.
  EXPECT_EQ(3, resume.count());

  EXPECT_FALSE(StoredReadOnly(turns_ro));
  EXPECT_TRUE(StoredReadOnly(mounted));
  EXPECT_FALSE(StoredReadOnly(unmounted)) << "an unmounted encrypted share changes nothing";
  EXPECT_FALSE(StoredReadOnly(no_access));
  EXPECT_TRUE(StoredReadOnly(missing));
  EXPECT_TRUE(StoredReadOnly(steady));
  for (const QList<QVariant>& r : resume) {
    EXPECT_NE(unmounted, r.at(0).toULongLong());
  }
  const std::string log = LogText();
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread", "run share monitor")) << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread", "ShareMonitorThread start")) << log;
}

TEST_F(ShareCycle, AFailedListingOrSessionReadStillEndsTheCycle) {
  const uint64_t s = AddSession(8, false, "Docs");
  QSignalSpy perm(obj.get(), &ConnectionObj::sigPermChangeSessions_StartToJXManager);
  ASSERT_TRUE(nas.Script(SCMD_LIST_VIEW, NasSim::Obj({{"error", 0x3001}, {"reason", "no view"}})));
  // The poll inside RunCycle() is the real check: a cycle that gave up without its done signal
  // would fail there.
  RunCycle(1);
  EXPECT_EQ(0, perm.count());

  // The session table is gone: the read fails.
  {
    // The table is dropped through a second connection after the first cycle has reported done, so
    // the next session read is the one that fails.
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(DbHost().c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "DROP TABLE session_table;", nullptr, nullptr, nullptr));
    sqlite3_close(db);
  }
  NextListing(R"([{"view_id": 8, "name": "Docs", "privilege": "read-only"}])");
  RunCycle(2);
  // The listing would turn Docs read-only, so a read that had worked would have raised a report
  // here.
  EXPECT_EQ(0, perm.count());
  (void)s;

  // Stopped here and not left to TearDown(), because the finish and stopped lines must be in the
  // log before it is read.
  ASSERT_TRUE(StopHeld(*obj->shareMonitor(), sleep, [&] { obj->stopShareMonitor(); }));
  const std::string log = LogText();
  EXPECT_TRUE(HasUiLine(log, "[ERROR]", "monitor-thread",
                        "get Session list for conn_id " +
                            std::to_string(entry.connection_info.conn_id) + " failed "))
      << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread", "ShareMonitorThread finish")) << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "connection-obj", "shareMonitor stopped")) << log;
}

// --- the auto-connect cycle --------------------------------------------------------------------
// The route search is the real one: the NAS simulator answers its test connections (database
// id, protocol version) and the session check.

// One auto-connect cycle of a new object: the monitor is held in the first second of its pause
// after the report, then stopped.
struct OneCycle {
  // The recorder and the sleep are attached before Run() starts the monitor, so the first report
  // cannot be missed and the pause after it is held.
  explicit OneCycle(const ConnectionEntry& stored) : obj(stored) {
    reports.Attach(obj);
    obj.autoConnMonitor()->setSleepForTest(sleep.Function());
  }
  // The result reported, or -1.
  int Run() {
    obj.startAutoConnMonitor();
    // This wait blocks without running the event loop. It still works because Reports connects
    // without a receiver object, so its slot runs on the thread that raises the signal.
    if (!reports.WaitCount(1)) return -1;
    if (!StopHeld(*obj.autoConnMonitor(), sleep, [this] { obj.stopAutoConnMonitor(); })) return -1;
    const auto got = reports.Got();
    // The stop falls in the pause, after a completed cycle, so it must not add a second report
    // such as AC_ABORTED.
    if (got.size() != 1) return -1;
    EXPECT_EQ(obj.connId(), got[0].first);
    EXPECT_EQ(got[0].second, obj.autoConnMonitor()->result.load());
    return got[0].second;
  }
  ConnectionObj obj;
  Reports reports;
  SteppedSleep sleep;
};

// A loopback port that nothing listens on.
int ClosedPort() {
  QTcpServer s;
  // Port 0 lets the system choose a free port. Once the socket is closed, connections to that
  // number are refused as long as nobody else takes it; 1 is the fallback when listening fails.
  if (!s.listen(QHostAddress::LocalHost, 0)) return 1;
  const int port = s.serverPort();
  s.close();
  return port;
}

class AutoConnCycle : public NasFixture {
 protected:
  void SetUp() override {
    NasFixture::SetUp();
    // This serial equals the jx_id that Stored() saves, so by default the NAS counts as the same
    // one.
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "DB-0001"}, {"server_id", "srv-1"}})));
  }
  // The stored connection as the search finds it: "127.0.0.1:<port>", method 0x2.
  ConnectionEntry Stored() {
    // The name carries the port because the search's result is compared with the stored route;
    // another form would be reported as AC_CONNECTION_CHANGE where the rows expect no change.
    return StoredEntry(0x2, "DB-0001", "127.0.0.1:" + std::to_string(nas.port()));
  }
  int RunOnce(const ConnectionEntry& stored) { return OneCycle(stored).Run(); }
};

TEST_F(AutoConnCycle, TheOutcomeOfWhatTheNasAnswers) {
  // The variants below keep this entry's conn_id and are not stored themselves. Each differs in
  // one field, which the object under test gets from memory.
  const ConnectionEntry stored = Stored();
  ConnectionEntry old_port = stored;
  old_port.connection_info.server_port = ClosedPort();
  ConnectionEntry old_method = stored;
  old_method.connection_info.c_mode = 0x3;
  ConnectionEntry gone = stored;
  gone.connection_info.server_name = ("127.0.0.1:" + std::to_string(ClosedPort())).c_str();
  struct Row {
    const char* what;
    // A reference, so the entries above must live as long as the rows.
    const ConnectionEntry& entry;
    const char* serial;
    int proto_version;
    Json::Value auth_script;  // the session check's answer; null: granted
    int want;
  };
  const Json::Value none;
  // The order of the checks shows in the second row: version 80 alone is AC_UNSUPPORT_OLD_CLIENT,
  // but another serial wins over it. The versions mark the limits: 69 is too old, 70 and 79 go on,
  // 80 is too new.
  const std::vector<Row> rows = {
      {"another NAS", stored, "DB-0002", 70, none, AC_JX_ID_CHANGE},
      {"another NAS, also too new", stored, "DB-0002", 80, none, AC_JX_ID_CHANGE},
      {"too old a server", stored, "DB-0001", 69, none, AC_UNSUPPORT_OLD_SERVER},
      {"too new a server", stored, "DB-0001", 80, none, AC_UNSUPPORT_OLD_CLIENT},
      {"79 goes on", stored, "DB-0001", 79, none, AC_NO_CHANGE},
      {"another port stored", old_port, "DB-0001", 70, none, AC_CONNECTION_CHANGE},
      {"another method stored", old_method, "DB-0001", 70, none, AC_CONNECTION_CHANGE},
      {"session refused", stored, "DB-0001", 70,
       NasSim::Obj({{"error", 0x2005}, {"reason", "auth"}}), AC_AUTH_FAIL},
      {"version refused", stored, "DB-0001", 70,
       NasSim::Obj({{"error", 0x5003}, {"reason", "old"}}), AC_UNSUPPORT_OLD_CLIENT},
      {"another error", stored, "DB-0001", 70,
       NasSim::Obj({{"error", 0x4001}, {"reason", "busy"}}), AC_NO_CHANGE},
      {"the session holds", stored, "DB-0001", 70, none, AC_NO_CHANGE},
      {"no NAS there", gone, "DB-0001", 70, none, AC_CONNECT_FAIL},
  };
  for (const Row& r : rows) {
    // A refusal scripted for one row must not answer the session check of the next.
    ASSERT_TRUE(nas.ClearScripts());
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", r.serial}, {"proto_version", r.proto_version}})));
    if (!r.auth_script.isNull()) {
      ASSERT_TRUE(nas.Script(SCMD_AUTH_2, r.auth_script));
    }
    const size_t auths = nas.Requests(SCMD_AUTH_2).size();
    EXPECT_EQ(r.want, RunOnce(r.entry)) << r.what;
    // The session check is reached when identity, version and route all pass.
    // AC_UNSUPPORT_OLD_CLIENT can arise on both sides of it: version 80 ends the cycle before the
    // check, while the scripted 0x5003 is the check's own answer, so the script decides which
    // count is expected.
    const bool checked = r.want == AC_NO_CHANGE || r.want == AC_AUTH_FAIL ||
                         (r.want == AC_UNSUPPORT_OLD_CLIENT && !r.auth_script.isNull());
    EXPECT_EQ(checked ? auths + 1 : auths, nas.Requests(SCMD_AUTH_2).size()) << r.what;
  }
  const Json::Value last = nas.Requests(SCMD_AUTH_2);
  ASSERT_FALSE(last.empty());
  // The last row finds no NAS, so the newest request comes from the row before it and must carry
  // the stored session.
  EXPECT_EQ(kSession, last[last.size() - 1]["object"]["session"].asString());

  const std::string log = LogText();
  EXPECT_TRUE(HasUiLine(log, "[ERROR]", "monitor-thread",
                        "AutoConnMonitorThread: Server protocol version not support or degradation"))
      << log;
  EXPECT_TRUE(HasUiLine(log, "[INFO]", "monitor-thread",
                        "AutoConnMonitorThread get AC_JX_ID_CHANGE DB-0001 -> DB-0002"))
      << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread",
                        "AutoConnMonitorThread get protocol version 79"))
      << log;
  const std::string port = std::to_string(nas.port());
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread",
                        "AutoConnMonitorThread get AC_CONNECTION_CHANGE connection 127.0.0.1:" +
                            std::to_string(old_port.connection_info.server_port) + " -> 127.0.0.1:" +
                            port))
      << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread", "AutoConnRptResult 4 ")) << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "connection-obj", "handleAutoConnResult 7")) << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "connection-test", "ProCommonTestConnect: get JXID DB-0002"))
      << log;
}

TEST_F(AutoConnCycle, ACertificateOtherThanThePinnedOneIsAVerifyFailure) {
  ConnectionEntry stored = Stored();
  // As found: the stored route; the pin of another certificate.
  stored.connection_info.ssl_allow_untrust = true;
  stored.connection_info.ssl_cert_fingerprint = std::string(64, 'a');
  // Serial, version and route all match here, so the pin is the one thing that can fail.
  EXPECT_EQ(AC_SSL_VERIFY_FAIL, RunOnce(stored));
}

// The user's proxy works: the route through it is another one than the stored direct route.
// A proxy that refuses falls back to the direct route, which is the stored one.
TEST_F(AutoConnCycle, AWorkingProxyInTheSettingsIsARouteChangeARefusingOneIsNot) {
  Tinyproxy proxy_server;
  ASSERT_TRUE(proxy_server.Start()) << proxy_server.error();
  ProxyInfo user_proxy;
  user_proxy.use_proxy = true;
  user_proxy.proxy_ip = "127.0.0.1";
  user_proxy.proxy_port = static_cast<uint16_t>(proxy_server.port());
  user_proxy.user_name = "proxy-user";
  user_proxy.password = "Proxy-Secret-55";
  // Set before the cycle starts, so that its search finds the proxy in the settings.
  setProxySetting(user_proxy);

  const ConnectionEntry stored = Stored();
  ASSERT_TRUE(stored.proxy_info.proxy_ip.empty());
  {
    OneCycle cycle(stored);
    ASSERT_EQ(AC_CONNECTION_CHANGE, cycle.Run());
    const ConnectionEntry now = cycle.obj.connEntry();
    ConnectionEntry row;
    ASSERT_EQ(0, SystemDB::getConnectionEntryByConnID(stored.connection_info.conn_id, row));
    // The new route must be both in the object's entry and in the row in sys.sqlite; updating one
    // alone would leave them to disagree after a restart.
    for (const ConnectionEntry& e : {now, row}) {
      EXPECT_EQ(0x12, e.connection_info.c_mode);
      EXPECT_TRUE(e.proxy_info.use_proxy);
      EXPECT_EQ("127.0.0.1", e.proxy_info.proxy_ip);
      EXPECT_EQ(proxy_server.port(), e.proxy_info.proxy_port);
      EXPECT_EQ("proxy-user", e.proxy_info.user_name);
    }
  }

  user_proxy.proxy_port = static_cast<uint16_t>(ClosedPort());
  setProxySetting(user_proxy);
  // `stored` is the test's own copy and still holds the direct route, although the row now has the
  // proxy. The search falls back to the direct route, which matches the copy.
  EXPECT_EQ(AC_NO_CHANGE, RunOnce(stored));

  const std::string log = LogText();
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread",
                        "AutoConnMonitorThread get AC_CONNECTION_CHANGE proxy :0 -> 127.0.0.1:" +
                            std::to_string(proxy_server.port())))
      << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "connection-test",
                        "Proxy test connect phase2 OK, do not use proxy"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("Proxy-Secret-55")) << "the proxy password is never logged";
}

// The NAS holds the search's test connections; a stop comes meanwhile. Whether the search then
// succeeds or fails, the cycle reports AC_ABORTED, and the report is in before the stop returns.
TEST_F(AutoConnCycle, AStopWhileTheSearchHangsIsReportedAsAbortedBeforeTheThreadEnds) {
  const Json::Value hangs[] = {NasSim::Obj({{"hang", true}, {"persist", true}}),
                               NasSim::Obj({{"hang", true}, {"persist", true}, {"error", 0}})};
  for (const Json::Value& hang : hangs) {
    // Requests held in the round before must be gone first, or they would count towards the two
    // awaited below.
    ASSERT_TRUE(nas.WaitHangsAtMost(0));
    ASSERT_TRUE(nas.ClearScripts());
    ASSERT_TRUE(nas.Script(SCMD_TEST_CONN, hang));
    const size_t auths = nas.Requests(SCMD_AUTH_2).size();
    ConnectionObj obj(Stored());
    Reports reports;
    reports.Attach(obj);
    // This sleep is not released in the test, so a monitor that paused after its report instead of
    // ending would hang the join below.
    obj.autoConnMonitor()->setSleepForTest(sleep.Function());
    obj.startAutoConnMonitor();
    // The search tests the literal address and the resolved name: both held.
    ASSERT_TRUE(nas.WaitHangs(2)) << nas.error();
    std::atomic<bool> stopped{false};
    std::vector<std::pair<qulonglong, int>> at_return;
    // The reports are copied right after the stop returns, on the same thread, so a report that
    // came later would be missing from at_return. The test reads the copy after join(), so it
    // needs no lock.
    std::thread stopper([&] {
      obj.stopAutoConnMonitor();
      at_return = reports.Got();
      stopped = true;
    });
    ASSERT_TRUE(PollUntil([&] { return !obj.autoConnMonitor()->running; }));
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(reports.Got().empty());
    // Released after the flag is cleared, so the search returns to a monitor already told to stop;
    // earlier, the cycle could still report an ordinary result.
    ASSERT_TRUE(nas.Release(SCMD_TEST_CONN));
    stopper.join();
    ASSERT_EQ(1u, at_return.size()) << hang.toStyledString();
    EXPECT_EQ(AC_ABORTED, at_return[0].second) << hang.toStyledString();
    // Even a search that succeeded must not lead on to the session check once the stop is in.
    EXPECT_EQ(auths, nas.Requests(SCMD_AUTH_2).size()) << "no session check after the stop";
    EXPECT_FALSE(obj.autoConnMonitor()->isRunning());
  }
  const std::string log = LogText();
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread", "abort autoconn monitor")) << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "monitor-thread", "AutoConnMonitorThread end")) << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "connection-obj", "m_autoconn_monitor stopped")) << log;
}

}  // namespace
