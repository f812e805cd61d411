// The tray updater's loop, a cycle at a time (the stepper and the injected clock), with the
// hub receiving its signals and the tray showing them; the queues, the shared status and the
// transfer map filled by the test.
#include <QElapsedTimer>
#include <QSet>

#include <list>
#include <set>
#include <thread>

#include "history-db.h"
#include "system-setting.h"
#include "ui-event-queue.h"
#include "ui-global-status.h"
#include "uitray_support.h"
#include "worker-info-mgr.h"

namespace {

using uitray::TrayTest;
using uitray::U;
using uiapp::PollUntil;
using uiapp::Spin;

// What the tray updater emitted, as the GUI thread received it.
struct Emitted {
  QStringList set_tray;  // "mode icon statement|title|balloon"
  QStringList messages;  // "title|message|ms"
  QList<bool> bw;
  QList<bool> new_share;
  // Just the number of emissions; the content of a list is checked through the tray's
  // fileProgress().
  int progress = 0;
};

// A history writer that holds the tray thread in its n-th write until released.
class HeldWrite {
 public:
  // Counted from 1, so HeldWrite(1) holds the first write. An object holds once: the count passes
  // hold_at just one time, and later writes go straight through.
  explicit HeldWrite(int hold_at) : hold_at_(hold_at) {}
  int Write(const HistoryFileEntry& entry) {
    {
      std::unique_lock<std::mutex> l(m_);
      if (++writes_ == hold_at_) {
        held_ = true;
        cv_.notify_all();
        // The wait gives up the mutex, so the GUI thread can still call held(), writes() and
        // Release() while the tray thread stands here. If Release() came first, the predicate is
        // already true and the write is not held.
        cv_.wait(l, [&] { return released_; });
        held_ = false;
      }
    }
    // Outside the inner block, so the mutex is free during the database write and the query
    // methods do not wait for the disk.
    return HistoryDB::updateFileEntry(entry);
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> l(m_);
    // False after 20 seconds without a held write, so a loop that does not get there fails the
    // test instead of hanging it. Call it before Release(), which lets held_ fall back to false.
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_);
    // Stays true for good; nothing in the class sets it back.
    released_ = true;
    cv_.notify_all();
  }
  bool held() {
    std::lock_guard<std::mutex> l(m_);
    return held_;
  }
  int writes() {
    std::lock_guard<std::mutex> l(m_);
    return writes_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  const int hold_at_;
  // Writes begun, including the one being held, because the count goes up before the wait.
  int writes_ = 0;
  bool held_ = false;
  bool released_ = false;
};

class TrayNotifyTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    // Set before the hub is made, so balloons for files and new shares are shown unless a test
    // turns them off.
    SetOptions(/*notifications=*/true);
    MakeHub();
    tray = hub->tray();
    tn = hub->trayUpdater();
    // Connected before any test starts the loop, so the emissions of the first cycle are recorded
    // as well.
    Record();
    conn = AddConnection();
  }
  void TearDown() override {
    // The tray thread may be waiting in the stepper for its next cycle. stop() joins that thread,
    // so the stepper has to let it run first or the join would not return.
    stepper.Open();
    if (tn) tn->stop();
    TrayTest::TearDown();
  }

  // What the tray updater emits, received on the GUI thread.
  void Record() {
    // The context object lives in the test's thread, which is the GUI thread. Signals from the
    // tray thread are therefore queued and the lambdas run when the event loop is spun, so got
    // needs no lock but is filled only after a Spin().
    QObject::connect(tn, &UITrayNotify::sigReadyToSetTray_StartToClientManager, &context,
                     [this](int mode, int icon, QString statement, QString title, bool show) {
                       // The three strings go into one arg() call, which replaces them in a single
                       // pass. A percent sign followed by a digit inside a statement is then not
                       // taken for a placeholder.
                       got.set_tray << QStringLiteral("%1 %2 %3|%4|%5").arg(mode).arg(icon).arg(statement, title, show ? QStringLiteral("true") : QStringLiteral("false"));
                     });
    QObject::connect(tn, &UITrayNotify::sigReadyshowMessage_StartToClientManager, &context,
                     [this](QString title, QString message, int ms) {
                       got.messages << QStringLiteral("%1|%2|%3").arg(title, message).arg(ms);
                     });
    QObject::connect(tn, &UITrayNotify::sigUpdateTrayIcon_StartToTray, &context, [this](bool bw) { got.bw << bw; });
    QObject::connect(tn, &UITrayNotify::sigSetNewShareActionVisible_StartToTray, &context,
                     [this](bool on) { got.new_share << on; });
    QObject::connect(tn, &UITrayNotify::sigUpdateFileProcess_StartToClientManager, &context,
                     [this](QList<SysTray::process_file_t>) { ++got.progress; });
  }

  // A new hub with a tray updater that has not run, and nothing recorded.
  void Fresh() {
    // The order matters: let the thread run, join it, destroy the hub that owns it, and then close
    // the stepper again for the new loop. The tray and tn pointers are dead from hub.reset() until
    // they are read again below, and the new updater needs its own connections.
    stepper.Open();
    tn->stop();
    hub.reset();
    stepper.Reset();
    got = Emitted();
    MakeHub();
    tray = hub->tray();
    tn = hub->trayUpdater();
    Record();
  }

  // Starts the loop and waits for its first cycle; the signals are delivered.
  void Start() {
    // An ASSERT in a helper returns from the helper, not from the test, which is why Start() and
    // Step() return void. The test goes on, already marked as failed.
    ASSERT_EQ(0, tn->start());
    ASSERT_TRUE(stepper.WaitCycles(1));
    // The cycle is over on the tray thread by now, but its signals still wait in the GUI thread's
    // queue.
    Spin(5);
  }
  void Step(int n = 1) {
    // Signals are delivered once after all n cycles, not between them. A test that needs to see
    // the state after a certain cycle has to step up to it separately.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(stepper.Step());
    Spin(5);
  }

  // The path is relative to the session's sync folder and starts with a slash. Action 1 is a file
  // added and 2 a file removed. It touches the shared queue and no fixture state, so the producer
  // thread below can use it as well.
  static void PushRecent(quint64 session, const std::string& path, int action = 1) {
    UIFileEvent e;
    e.action = action;
    e.session_id = session;
    e.path = U(path);
    getRecentFileQueue()->push(e);
  }

  std::list<HistoryFileEntry> History() {
    std::list<HistoryFileEntry> rows;
    // At most 50 rows, newest first. The check is an EXPECT because an ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_EQ(0, HistoryDB::dumpFileEntry(rows, 50, false));
    return rows;
  }

  QObject context;
  SysTray* tray = nullptr;
  UITrayNotify* tn = nullptr;
  uint64_t conn = 0;
  Emitted got;
};

TEST_F(TrayNotifyTest, StatusTable) {
  struct Case {
    int status;
    bool new_share;
    // A tray that was not given a mode reports -1 itself, so the same comparison serves the
    // undefined codes 2 and 99. Their icon 6 is the one a new tray starts with.
    int mode;  // -1: nothing set
    int icon;
    const char* line;
    const char* balloon;  // "title|message", or null
  };
  const Case cases[] = {
      {0, false, 1, 6, "Connecting", nullptr},
      {1, false, 2, 0, "Paused", nullptr},
      {3, false, 1, 3, "Up to date", nullptr},
      {3, true, 1, 5, "Up to date",
       "Kestrova Tessary|New shared folder(s) is/are available for syncing. You can enable the syncing process in the "
       "Settings page."},
      {4, false, 1, 2, "Processing 0 file(s)...", nullptr},
      {5, false, 5, 7, "Standby", nullptr},
      {-1, false, 1, 6, "Connecting", nullptr},
      {-2, false, 3, 1, "Paused: Authentication error", "Paused|Authentication error"},
      {-3, false, 3, 1,
       "Paused: Please make sure Tessary is updated to the latest version both on the Tovrane and your computer, and "
       "then try again.",
       "Paused|Please make sure Tessary is updated to the latest version both on the Tovrane and your computer, and "
       "then try again."},
      {-4, false, 2, 0, "Paused: Authentication error", "Paused|Authentication error"},
      {-5, false, 2, 0, "Paused: Your user quota limit reached.", "Paused|Your user quota limit reached."},
      {-6, false, 2, 0, "Paused: Out of space", "Paused|Out of space"},
      {-7, false, 1, 4, "Status abnormal", "Kestrova Tessary|Status abnormal"},
      {-8, false, 3, 1, "Paused: Your Tessary package version is not up-to-date. Please update your Tessary package.",
       "Paused|Your Tessary package version is not up-to-date. Please update your Tessary package."},
      {-9, false, 3, 1, "Paused: Your Tessary Client version is not up-to-date. Please update your Tessary Client.",
       "Paused|Your Tessary Client version is not up-to-date. Please update your Tessary Client."},
      {-10, false, 3, 1, "Paused: Connected to a different server. Please create a new task.",
       "Paused|Connected to a different server. Please create a new task."},
      {-11, false, 2, 4, "Status abnormal", nullptr},
      {-12, false, 2, 0, "Paused: Out of space", "Paused|Out of space"},
      {2, false, -1, 6, "", nullptr},
      {99, false, -1, 6, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("status " + std::to_string(c.status) + (c.new_share ? " with a new share" : ""));
    // A code is handled when it changes, so each row gets an updater that has seen none. The
    // status object is shared and outlives the hub, which is why both of its values are set again
    // for each row.
    Fresh();
    UIGlobalStatus::getInstance()->setStatus(c.status);
    UIGlobalStatus::getInstance()->setNewShare(c.new_share);
    Start();
    EXPECT_EQ(c.mode, tray->trayMode());
    EXPECT_EQ(c.icon, tray->iconCode());
    EXPECT_EQ(QString::fromUtf8(c.line), tray->statement());
    if (c.mode >= 0) {
      const QString line = QString::fromUtf8(c.line);
      // The tooltip drops the "Paused: " of the menu line, 8 characters, and keeps the reason. The
      // plain "Paused" has no colon and stays as it is.
      const QString statement = line.startsWith("Paused: ") ? line.mid(8) : line;
      EXPECT_EQ("Kestrova Tessary\n" + statement, tray->toolTip());
      EXPECT_EQ(SysTray::iconFileName(c.icon, false).section('/', -1), tray->iconFile());
      EXPECT_EQ(uitray::IconColour(c.icon, false), ShownColour(tray));
    }
    QStringList balloons;
    for (const SysTray::Balloon& b : tray->balloons()) balloons << b.title + "|" + b.message;
    EXPECT_EQ(c.balloon ? QStringList{QString::fromUtf8(c.balloon)} : QStringList(), balloons);
    // A new-share balloon stays for 1000 ms and an error balloon for 5000.
    for (const SysTray::Balloon& b : tray->balloons()) EXPECT_EQ(c.new_share ? 1000 : 5000, b.ms);
    // Held for more cycles: nothing more, except 4 every third cycle.
    const QString before = tray->statement();
    const int balloons_before = tray->balloons().size();
    // Six cycles are enough for two refreshes of status 4; even these must leave the statement
    // alone and add no balloon.
    Step(6);
    EXPECT_EQ(before, tray->statement());
    EXPECT_EQ(balloons_before, tray->balloons().size());
    if (c.status == 2 || c.status == 99) {
      // Seven cycles saw the code, and it was logged once.
      EXPECT_EQ(1u, LogCount("Undefined status/err code: " + std::to_string(c.status) + "\n"));
    }
  }
}

TEST_F(TrayNotifyTest, AHeldCodeEmitsOnceButSyncingRefreshesEveryThirdCycle) {
  UIGlobalStatus::getInstance()->setStatus(1);
  Start();
  Step(5);
  EXPECT_EQ(QStringList{"2 0 Paused||false"}, got.set_tray) << "six cycles, one emission";
  EXPECT_EQ(6, got.progress) << "the progress list goes out every cycle";
  got.set_tray.clear();
  UIGlobalStatus::getInstance()->setUnfinishedFiles(7);
  UIGlobalStatus::getInstance()->setStatus(4);
  Step(7);
  // Seven cycles give three emissions: one for the change and two refreshes.
  EXPECT_EQ((QStringList{"1 2 Processing 7 file(s)...||false", "1 2 Processing 7 file(s)...||false", "1 2 Processing 7 file(s)...||false"}), got.set_tray)
      << "the change, then every third cycle";
  EXPECT_EQ(QStringLiteral("Processing 7 file(s)..."), tray->statement());
  // 2 and 99 log once per change.
  UIGlobalStatus::getInstance()->setStatus(2);
  Step(3);
  UIGlobalStatus::getInstance()->setStatus(99);
  Step(3);
  UIGlobalStatus::getInstance()->setStatus(2);
  Step();
  // Code 2 was set twice with 99 in between, so it counts as two changes. The undefined code is
  // remembered like the others, which is what keeps a held one from being logged in each cycle.
  EXPECT_EQ(2u, LogCount("Undefined status/err code: 2\n"));
  EXPECT_EQ(1u, LogCount("Undefined status/err code: 99\n"));
  EXPECT_EQ(2, tn->lastStatus());
  EXPECT_EQ(1000, stepper.lastMs());
}

TEST_F(TrayNotifyTest, ThreeFilesInOneIntervalMakeOneBalloon) {
  const uint64_t s = AddSession(conn, "C:\\sync\\docs");
  UIGlobalStatus::getInstance()->setStatus(1);
  Start();
  PushRecent(s, "/a.txt");
  PushRecent(s, "/sub/b.txt");
  // A removed file counts towards the same total: two added and one removed give "Updated 3
  // files."
  PushRecent(s, "/c.txt", 2);
  Step();
  EXPECT_TRUE(got.messages.isEmpty());
  EXPECT_EQ(3, tn->pendingCount());
  // The clock is the injected one, so no real time passes. The comparison is strict: 15000 ms is
  // not enough, 15001 is.
  now_ms += 15000;
  Step();
  EXPECT_TRUE(got.messages.isEmpty()) << "15 s exactly: not yet";
  now_ms += 1;
  Step();
  EXPECT_EQ(QStringList{"Kestrova Tessary|Updated 3 files.|1000"}, got.messages);
  ASSERT_EQ(1, tray->balloons().size());
  EXPECT_EQ(QStringLiteral("Kestrova Tessary"), tray->balloons()[0].title);
  EXPECT_EQ(QStringLiteral("Updated 3 files."), tray->balloons()[0].message);
  EXPECT_EQ(1000, tray->balloons()[0].ms);
  EXPECT_EQ(0, tn->pendingCount());
  // One removed file alone.
  PushRecent(s, "/gone.txt", 2);
  now_ms += 15001;
  Step();
  // A single pending file is named by the last part of its path, with a wording that depends on
  // the action. From two files on, just the number is given.
  EXPECT_EQ(QStringLiteral("Kestrova Tessary|File deleted:gone.txt|1000"), got.messages.last());
  PushRecent(s, "/new.txt", 1);
  now_ms += 15001;
  Step();
  EXPECT_EQ(QStringLiteral("Kestrova Tessary|File added: new.txt|1000"), got.messages.last());
  // Nothing pending: the time is taken, no balloon.
  const int n = got.messages.size();
  now_ms += 15001;
  Step();
  EXPECT_EQ(n, got.messages.size());
}

TEST_F(TrayNotifyTest, UpToDateReportsAtOnceSyncingNotBefore15s) {
  const uint64_t s = AddSession(conn, "C:\\sync\\docs");
  UIGlobalStatus::getInstance()->setStatus(4);
  // Queued before the start, so the first cycle already takes it in. The change to syncing does
  // not report it; it starts the 15 seconds.
  PushRecent(s, "/a.txt");
  Start();
  EXPECT_TRUE(got.messages.isEmpty());
  now_ms += 14000;
  Step();
  EXPECT_TRUE(got.messages.isEmpty());
  // 14000 and 1001 make 15001 ms, just over the limit.
  now_ms += 1001;  // 15 s after syncing began, and a little
  Step();
  EXPECT_EQ(QStringList{"Kestrova Tessary|File added: a.txt|1000"}, got.messages);
  // Pending files at the change to up to date go out in that cycle.
  PushRecent(s, "/b.txt");
  PushRecent(s, "/c.txt");
  // The clock is not moved here: the change to up to date reports the pending files without
  // waiting for the interval.
  UIGlobalStatus::getInstance()->setStatus(3);
  Step();
  EXPECT_EQ(QStringLiteral("Kestrova Tessary|Updated 2 files.|1000"), got.messages.last());
  EXPECT_EQ(QStringLiteral("Up to date"), tray->statement());
  EXPECT_EQ(3, tray->iconCode());
}

// Notifications off (the hub's setting) hide the file and new-share balloons, never the
// error balloons.
TEST_F(TrayNotifyTest, NotificationsOffHideTheseNotTheErrors) {
  // The hub already exists at this point, so the test also relies on the setting being read after
  // the hub was made.
  SetOptions(/*notifications=*/false);
  const uint64_t s = AddSession(conn, "C:\\sync\\docs");
  UIGlobalStatus::getInstance()->setStatus(1);
  UIGlobalStatus::getInstance()->setNewShare(true);
  Start();
  PushRecent(s, "/a.txt");
  now_ms += 15001;
  Step();
  // The updater emits regardless of the setting and the hub decides what is shown. That is why
  // got.messages has two entries while the tray has no balloon.
  EXPECT_EQ(2, got.messages.size()) << "emitted: the new share and the file";
  EXPECT_EQ(QList<bool>{true}, got.new_share);
  EXPECT_TRUE(tray->newShareAction()->isVisible());
  EXPECT_TRUE(tray->balloons().isEmpty());
  UIGlobalStatus::getInstance()->setStatus(-5);
  Step();
  // The error arrives with the status signal and its balloon flag, not with the message signal the
  // setting holds back.
  ASSERT_EQ(1, tray->balloons().size());
  EXPECT_EQ(QStringLiteral("Your user quota limit reached."), tray->balloons()[0].message);
  UIGlobalStatus::getInstance()->setNewShare(false);
  Step();
  EXPECT_EQ((QList<bool>{true, false}), got.new_share);
  EXPECT_FALSE(tray->newShareAction()->isVisible());
}

TEST_F(TrayNotifyTest, RecentFilesNamesHistoryAndIconPaths) {
  const uint64_t s = AddSession(conn, "C:\\sync\\docs");
  const uint64_t root = AddSession(conn, "D:\\");
  // The two names lie on either side of the limit. 31 characters become the first 20, " ... " and
  // the last 7, "yz1.txt". The limit is for the file name alone: with "docs: " in front, the
  // 30-character name is still shown whole.
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz.txt";     // 30
  const std::string thirty_one = "abcdefghijklmnopqrstuvwxyz1.txt";  // 31
  ASSERT_EQ(30u, thirty.size());
  ASSERT_EQ(31u, thirty_one.size());
  UIGlobalStatus::getInstance()->setStatus(1);
  Start();
  PushRecent(s, "/sub/" + thirty);
  Step();
  PushRecent(s, "/" + thirty_one, 2);
  Step();
  PushRecent(root, "/top.txt");
  Step();
  ASSERT_EQ(3, tray->recentFiles().size());
  SessionInfo root_row;
  ASSERT_EQ(0, SystemDB::getSessionInfoBySessionID(root, root_row));
  // The label of a drive root is compared with the folder as the session row stores it, so the
  // test does not depend on how the database spells it.
  const QString root_folder = QString::fromUtf8(root_row.sync_folder.c_str_utf8());
  EXPECT_EQ(root_folder + ": top.txt", tray->recentFiles()[0].text) << "a drive root is shown whole";
  EXPECT_TRUE(root_folder.startsWith("D:"));
  EXPECT_EQ(QStringLiteral("D:\\top.txt"), tray->recentFiles()[0].full_path);
  EXPECT_EQ(QStringLiteral("File deleted:docs: abcdefghijklmnopqrst ... yz1.txt"), tray->recentFiles()[1].text);
  EXPECT_FALSE(tray->recentFiles()[1].exist);
  EXPECT_EQ(QString::fromStdString("docs: " + thirty), tray->recentFiles()[2].text) << "30 characters stay";
  EXPECT_EQ(QString::fromStdString("C:\\sync\\docs\\sub\\" + thirty), tray->recentFiles()[2].full_path);

  const std::list<HistoryFileEntry> rows = History();
  ASSERT_EQ(3u, rows.size());
  auto it = rows.begin();  // newest first
  EXPECT_EQ("D:\\top.txt", std::string(it->path.c_str_utf8()));
  ++it;
  EXPECT_EQ(conn, it->conn_id);
  EXPECT_EQ(s, it->session_id);
  // The history has its own values: the event's action 2, removed, is stored as 0, and an added
  // file as 1.
  EXPECT_EQ(0, it->action);
  // The stored name is shortened like the menu entry but has no "File deleted:" prefix, since the
  // action column already tells that.
  EXPECT_EQ("docs: abcdefghijklmnopqrst ... yz1.txt", std::string(it->name.c_str_utf8()));
  EXPECT_EQ("C:\\sync\\docs\\" + thirty_one, std::string(it->path.c_str_utf8()));
  ++it;
  EXPECT_EQ(1, it->action);
  EXPECT_EQ("docs: " + thirty, std::string(it->name.c_str_utf8()));

  // The icon updater gets the full path with its sync folder.
  const auto pushed = hub->iconUpdater()->pushedPaths();
  ASSERT_EQ(3, pushed.size());
  // This list is in the order of the events, oldest first, unlike the history and the recent
  // files. The path is not shortened here.
  EXPECT_EQ(QString::fromStdString("C:\\sync\\docs\\sub\\" + thirty), pushed[0].first);
  EXPECT_EQ(QStringLiteral("C:\\sync\\docs"), pushed[0].second);
  // The balloon keeps the full names.
  now_ms += 15001;
  Step();
  EXPECT_EQ(QStringLiteral("Kestrova Tessary|Updated 3 files.|1000"), got.messages.last());
  PushRecent(s, "/" + thirty_one);
  now_ms += 15001;
  Step();
  EXPECT_EQ(QString::fromStdString("Kestrova Tessary|File added: " + thirty_one + "|1000"), got.messages.last());
}

// An event of a session that has no row (removed just before) makes nothing: no entry, no
// history row, no balloon, no refresh; an event without a path neither.
TEST_F(TrayNotifyTest, UnknownSessionAndEmptyPathAreDropped) {
  const uint64_t s = AddSession(conn, "C:\\sync\\docs");
  UIGlobalStatus::getInstance()->setStatus(1);
  Start();
  PushRecent(999, "/a.txt");
  PushRecent(s, "");
  PushRecent(s, "/");
  UIFileEvent e;
  e.session_id = 999;
  e.path = U("/b.txt");
  getSyncingFileQueue()->push(e);
  Step();
  now_ms += 15001;
  Step();
  EXPECT_TRUE(tray->recentFiles().isEmpty());
  EXPECT_TRUE(History().empty());
  EXPECT_TRUE(got.messages.isEmpty());
  EXPECT_TRUE(hub->iconUpdater()->pushedPaths().isEmpty());
  // One line for the recent queue and one for the syncing queue. The two events with an empty path
  // belong to a known session and add none.
  EXPECT_EQ(2u, LogCount("Get getSessionInfoBySessionID failed for session 999\n"));
  // Dropped events are still removed from their queues, so they do not come back in the next
  // cycle.
  EXPECT_EQ(0, getRecentFileQueue()->size());
  EXPECT_EQ(0, getSyncingFileQueue()->size());
}

TEST_F(TrayNotifyTest, OverlayQueuesAreDrainedByCount) {
  const uint64_t s = AddSession(conn, "C:\\sync\\docs");
  UIGlobalStatus::getInstance()->setStatus(1);
  Start();
  UIFileEvent e;
  e.session_id = s;
  e.path = U("/x/syncing.txt");
  getSyncingFileQueue()->push(e);
  e.path = U("/ro.txt");
  getReadOnlyFileQueue()->push(e);
  e.path = U("/x/y/noperm.txt");
  getNoPermFileQueue()->push(e);
  Step();
  const auto pushed = hub->iconUpdater()->pushedPaths();
  // One cycle empties all three queues, in the order syncing, read-only, no permission. The folder
  // is passed along with each path, even for files several levels down.
  ASSERT_EQ(3, pushed.size());
  EXPECT_EQ(QStringLiteral("C:\\sync\\docs\\x\\syncing.txt"), pushed[0].first);
  EXPECT_EQ(QStringLiteral("C:\\sync\\docs\\ro.txt"), pushed[1].first);
  EXPECT_EQ(QStringLiteral("C:\\sync\\docs\\x\\y\\noperm.txt"), pushed[2].first);
  for (const auto& p : pushed) EXPECT_EQ(QStringLiteral("C:\\sync\\docs"), p.second);
}

TEST_F(TrayNotifyTest, LockedFileNamedWhileSyncing) {
  UIFileEvent locked;
  // No session was added in this test. The statement needs just the last part of the path, so the
  // missing row does not matter.
  locked.session_id = 1;
  locked.path = U("/docs/budget.xlsx");
  getLockedFileQueue()->push(locked);
  UIGlobalStatus::getInstance()->setUnfinishedFiles(4);
  UIGlobalStatus::getInstance()->setStatus(4);
  Start();
  EXPECT_EQ(QStringLiteral("budget.xlsx cannot be synced due to access permission denied, or it is in use."),
            tray->statement());
  // The event stays in the queue, so the statement goes on naming the file until something else
  // clears the queue.
  EXPECT_EQ(1, getLockedFileQueue()->size()) << "looked at, never removed";
  getLockedFileQueue()->clear();
  // While the status is held at 4, the line is renewed every third cycle, so three steps are
  // needed to be sure of one refresh.
  Step(3);
  EXPECT_EQ(QStringLiteral("Processing 4 file(s)..."), tray->statement());
}

TEST_F(TrayNotifyTest, BlackAndWhiteSwitchEmitsOnce) {
  UIGlobalStatus::getInstance()->setStatus(3);
  Start();
  EXPECT_TRUE(got.bw.isEmpty());
  EXPECT_EQ(uitray::IconColour(3, false), ShownColour(tray));
  SetOptions(true, false, /*bw=*/true);
  // The first of these cycles notices the new setting and the other three find it unchanged. The
  // status is still 3, so the tray redraws the same icon in the other style.
  Step(4);
  EXPECT_EQ(QList<bool>{true}, got.bw);
  EXPECT_EQ(QList<bool>{true}, tray->redraws());
  EXPECT_EQ(uitray::IconColour(3, true), ShownColour(tray));
  SetOptions(true, false, false);
  Step();
  EXPECT_EQ((QList<bool>{true, false}), got.bw);
}

TEST_F(TrayNotifyTest, ProgressEntriesFromTheTransferMap) {
  WorkerInfoMgr::WorkerInfoMap map;
  WorkerInfo up;
  up.action = U("uploading");
  up.trans_bytes = 100;
  up.bit_rate = 1.23456;
  up.progress = 12.3456;
  map[WorkerInfoKey{2, U("/b/up.bin")}] = up;
  // Neither bytes nor a rate: the entry is reported as "Preparing", although its action says
  // downloading.
  WorkerInfo waiting;
  waiting.action = U("downloading");
  map[WorkerInfoKey{1, U("/z/wait.bin")}] = waiting;
  WorkerInfo down;
  down.action = U("downloading");
  down.bit_rate = 0.5;
  down.progress = 100;
  map[WorkerInfoKey{2, U("/a/down.bin")}] = down;
  WorkerInfoMgr::getInstance()->setWorkerInfoMap(map);
  UIGlobalStatus::getInstance()->setStatus(1);
  Start();
  const QList<SysTray::process_file_t> list = tray->fileProgress();
  ASSERT_EQ(3, list.size());
  // The map's key order: by session, then path.
  EXPECT_EQ(QStringLiteral("/z/wait.bin"), list[0].path);
  EXPECT_EQ(QStringLiteral("Preparing"), list[0].state);
  EXPECT_EQ(QStringLiteral("/a/down.bin"), list[1].path);
  EXPECT_EQ(QStringLiteral("downloading"), list[1].state) << "a rate without bytes is a transfer";
  EXPECT_EQ(QStringLiteral("0.5"), list[1].bit_rate);
  EXPECT_EQ(QStringLiteral("100"), list[1].progress);
  EXPECT_EQ(QStringLiteral("uploading"), list[2].state);
  // Numbers are written with three significant digits: 1.23456 gives 1.23, 12.3456 gives 12.3 and
  // 100 stays 100.
  EXPECT_EQ(QStringLiteral("1.23"), list[2].bit_rate);
  EXPECT_EQ(QStringLiteral("12.3"), list[2].progress);
  EXPECT_TRUE(list[2].unused.isEmpty());
  QStringList shown;
  for (TrayFileAction* a : tray->progressActions())
    if (a->isVisible()) shown << a->iconText();
  EXPECT_EQ((QStringList{"wait.bin (Processing...)", "down.bin (Downloading, 0.5MB/s, 100%)",
                         "up.bin (Uploading, 1.23MB/s, 12.3%)"}),
            shown);
  WorkerInfoMgr::getInstance()->clear();
  Step();
  EXPECT_TRUE(tray->fileProgress().isEmpty());
  shown.clear();
  for (TrayFileAction* a : tray->progressActions())
    if (a->isVisible()) shown << a->iconText();
  EXPECT_TRUE(shown.isEmpty()) << "an empty list hides all";
}

TEST_F(TrayNotifyTest, StartStopAndStartAgain) {
  int made = 0;
  // The hook is static and holds a reference to the local counter, so it has to be taken out
  // before the test ends. It still makes a real thread; it just counts.
  UITrayNotify::setCreateThreadForTest([&made](pthread_t* t, void* (*fn)(void*), void* arg) {
    ++made;
    return pthread_create(t, nullptr, fn, arg);
  });
  UIGlobalStatus::getInstance()->setStatus(1);
  Start();
  EXPECT_EQ(0, tn->start()) << "a second start";
  EXPECT_EQ(1, made) << "one thread";
  EXPECT_EQ(1u, LogCount("UI thread running\n"));
  EXPECT_TRUE(tn->isRunning());
  stepper.Open();
  tn->stop();
  EXPECT_FALSE(tn->isRunning());
  // -13 is the value after a reset and not one of the codes in the status table. Whatever status
  // the next start finds therefore counts as a change.
  EXPECT_EQ(-13, tn->lastStatus());
  EXPECT_EQ(1u, LogCount("join thread OK\n"));
  EXPECT_EQ(1u, LogCount("Stoping UITrayThread done\n"));
  UITrayNotify::setCreateThreadForTest(nullptr);
  // And again: the first cycle handles the status it finds.
  stepper.Reset();
  Spin(5);  // what the first thread emitted (the second start handled the status again)
  got.set_tray.clear();
  Start();
  EXPECT_EQ(QStringList{"2 0 Paused||false"}, got.set_tray);
}

TEST_F(TrayNotifyTest, StopWithoutStartOnlyResets) {
  const uint64_t s = AddSession(conn, "C:\\sync\\docs");
  (void)s;
  tn->stop();
  EXPECT_EQ(1, tn->stopCount());
  EXPECT_EQ(-13, tn->lastStatus());
  EXPECT_EQ(0, tn->pendingCount());
  EXPECT_EQ(0u, LogCount("join thread"));
  // The newline belongs to the search: without it, the text would also match the line that ends in
  // "done".
  EXPECT_EQ(1u, LogCount("Stoping UITrayThread\n"));
}

TEST_F(TrayNotifyTest, AThreadThatCannotBeMadeIsReportedAndRetried) {
  // Stands in for a failing pthread_create. start() turns the error into -3, and the updater stays
  // stopped, so the stop() below has no thread to join.
  UITrayNotify::setCreateThreadForTest([](pthread_t*, void* (*)(void*), void*) { return EAGAIN; });
  EXPECT_EQ(-3, tn->start());
  EXPECT_FALSE(tn->isRunning());
  EXPECT_EQ(1u, LogCount("create listen thread failed\n"));
  tn->stop();
  EXPECT_EQ(0u, LogCount("join thread"));
  UITrayNotify::setCreateThreadForTest(nullptr);
  Start();
  EXPECT_TRUE(tn->isRunning());
}

// A cycle of 200 events, then a GUI-thread call: the cycle's work is all done and the call
// takes effect.
TEST_F(TrayNotifyTest, TheGuiThreadWaitsForACycleAtMost) {
  const uint64_t s = AddSession(conn, "C:\\sync\\docs");
  UIGlobalStatus::getInstance()->setStatus(1);
  Start();
  for (int i = 0; i < 200; ++i) PushRecent(s, "/f" + std::to_string(i));
  // The stepper is used directly because the fixture's Step() would also spin the event loop. The
  // signals of the 200 events are still undelivered when the GUI thread makes its call.
  ASSERT_TRUE(stepper.Step());
  tn->resetLastStatus();
  EXPECT_EQ(-13, tn->lastStatus());
  EXPECT_EQ(0, getRecentFileQueue()->size());
  Spin(20);
  EXPECT_EQ(5, tray->recentFiles().size());
  EXPECT_EQ(QStringLiteral("docs: f199"), tray->recentFiles()[0].text);
  EXPECT_EQ(50u, History().size()) << "the history keeps its newest 50";
}

// A cycle held in its third history write of forty: the GUI thread's calls that take the
// mutex return while it is held, and stop() waits only for the write under way; what the
// cycle had not popped is handled once after the next start.
TEST_F(TrayNotifyTest, GuiCallsAndStopDoNotWaitForTheHistoryWritesOfACycle) {
  const uint64_t s = AddSession(conn, "C:\\sync\\docs");
  HeldWrite history(3);
  tn->setHistoryWriter([&history](const HistoryFileEntry& e) { return history.Write(e); });
  UIGlobalStatus::getInstance()->setStatus(1);
  Start();
  for (int i = 0; i < 40; ++i) PushRecent(s, "/f" + std::to_string(i));
  // Step() would wait for the end of the cycle, which cannot come while the write is held. Let()
  // just starts it.
  stepper.Let();
  ASSERT_TRUE(history.WaitHeld());

  tn->resetLastStatus();
  EXPECT_EQ(-13, tn->lastStatus());
  tn->clearRecentFileList();
  EXPECT_EQ(0, tn->pendingCount());
  EXPECT_EQ(0, tn->start()) << "already running";
  EXPECT_EQ(1u, LogCount("UI thread running\n"));
  EXPECT_TRUE(history.held()) << "all of these returned while the cycle was held";

  // The write under way ends once stop() has asked for the end; nothing is written after it.
  std::thread writer_end([&] {
    while (!tn->stopRequested()) std::this_thread::yield();
    history.Release();
  });
  tn->stop();
  writer_end.join();
  EXPECT_FALSE(tn->isRunning());
  EXPECT_EQ(1u, LogCount("join thread OK\n"));
  EXPECT_EQ(3, history.writes());
  // The loop checks for the end between two events: three of the forty were popped and written,
  // and 37 remain.
  EXPECT_EQ(37, getRecentFileQueue()->size()) << "not popped: kept for the next start";
  EXPECT_EQ(3u, History().size());

  stepper.Reset();
  Start();
  // 3 writes before the stop and 37 after it. The hold was for the third write, so the second run
  // passes without a pause.
  EXPECT_EQ(40, history.writes());
  EXPECT_EQ(0, getRecentFileQueue()->size());
  std::set<std::string> paths;
  for (const HistoryFileEntry& row : History()) paths.insert(row.path.c_str_utf8());
  EXPECT_EQ(40u, paths.size()) << "each file once";
  // The writer refers to the local history object, which is gone before TearDown runs, so the
  // thread has to end inside the test.
  stepper.Open();
  tn->stop();
}

// Another thread queues recent files while a cycle is held in its first history write and
// while it goes on: that cycle handles the ten it counted, the next the thirty, each once.
TEST_F(TrayNotifyTest, EventsQueuedDuringACycleAreHandledOnceByTheNext) {
  const uint64_t s = AddSession(conn, "C:\\sync\\docs");
  HeldWrite history(1);
  tn->setHistoryWriter([&history](const HistoryFileEntry& e) { return history.Write(e); });
  QStringList added;
  QObject::connect(tn, &UITrayNotify::addTrayRecentFile_StartToClientManager, &context,
                   [&added](ustring, QString full_path, bool) { added << full_path; });
  UIGlobalStatus::getInstance()->setStatus(1);
  Start();
  QSet<QString> expected;
  for (int i = 0; i < 10; ++i) {
    PushRecent(s, "/a" + std::to_string(i));
    expected << QStringLiteral("C:\\sync\\docs\\a%1").arg(i);
  }
  for (int i = 0; i < 15; ++i)
    expected << QStringLiteral("C:\\sync\\docs\\b%1").arg(i) << QStringLiteral("C:\\sync\\docs\\c%1").arg(i);
  stepper.Let();
  ASSERT_TRUE(history.WaitHeld());
  std::thread producer([&] {
    for (int i = 0; i < 15; ++i) PushRecent(s, "/b" + std::to_string(i));
    // Fifteen events arrive while the cycle is certainly held, and fifteen more while it may be
    // running through its other nine files.
    history.Release();
    for (int i = 0; i < 15; ++i) PushRecent(s, "/c" + std::to_string(i));
  });
  producer.join();
  // Cycle 1 was the one in Start() and cycle 2 the held one.
  ASSERT_TRUE(stepper.WaitCycles(2));
  EXPECT_EQ(10, history.writes()) << "drained by the count read at the start of the step";
  EXPECT_EQ(30, getRecentFileQueue()->size());
  Step();
  EXPECT_EQ(40, history.writes());
  EXPECT_EQ(0, getRecentFileQueue()->size());
  ASSERT_TRUE(PollUntil([&] { return added.size() >= 40; }));
  // The poll ends as soon as 40 have arrived. Spinning a little longer gives a duplicate the
  // chance to show up before the exact count is compared.
  Spin(5);
  EXPECT_EQ(40, added.size());
  EXPECT_EQ(expected, QSet<QString>(added.begin(), added.end()));
  // Pending files add up over cycles, 10 and 30, because the clock has not moved. They go out
  // together in one balloon below.
  EXPECT_EQ(40, tn->pendingCount());
  EXPECT_EQ(40u, History().size());
  now_ms += 15001;
  Step();
  EXPECT_EQ(QStringLiteral("Kestrova Tessary|Updated 40 files.|1000"), got.messages.last());
  stepper.Open();
  tn->stop();
}

}  // namespace
