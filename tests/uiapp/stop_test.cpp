// The three ways of stopping: the terminate at application quit, the early end during
// start-up and the return to the first run after the last connection is unlinked.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>

#include "auto-update-checker.h"
#include "control-center-dialog.h"
#include "daemon-manager.h"
#include "fake_dravik_sim.h"
#include "general-setting.h"
#include "icon-updater.h"
#include "loopback.h"
#include "message-handler.h"
#include "shell-functions.h"
#include "sys-tray.h"
#include "ui-tray-notify.h"
#include "uiapp_support.h"
#include "version-browse.h"
#include "version-download-manager.h"
#include "wizard.h"

namespace {

using uiapp::HubTest;
using uiapp::PollUntil;
using uiapp::Spin;
using uiapp::U;

// Tells whether something accepts connections on the port, not who it is. The socket is closed at
// once, so a listener sees a client that connects and sends nothing.
bool CanConnect(int port) {
  int s = testsupport::ConnectLoopback(port);
  if (s < 0) return false;
  close(s);
  return true;
}

// The fallback is what comes back when the key is missing. Asking with true and getting false
// therefore proves that a false was stored, while a missing key would answer true.
bool AutoUpgradeErrOccur(bool fallback) {
  QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kestrova"), QStringLiteral("Tessary"));
  return s.value(QStringLiteral("AutoUpgradeErrOccur"), fallback).toBool();
}

// Sets the flag to true beforehand, so that a later false must come from the hub. The sync writes
// it out before the hub gets to read or change it.
void SetAutoUpgradeErrOccur() {
  QSettings s(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Kestrova"), QStringLiteral("Tessary"));
  s.setValue(QStringLiteral("AutoUpgradeErrOccur"), true);
  s.sync();
}

// True only if both reads fail. An open database without rows answers 0 and so counts as open,
// which keeps "emptied" and "closed" apart.
bool DatabasesClosed() {
  std::list<ConnectionEntry> entries;
  std::list<HistoryFileEntry> files;
  return SystemDB::getConnectionEntryList(entries) != 0 && HistoryDB::dumpFileEntry(files, 5, false) != 0;
}

// Runs the application's event loop until it quits, at most 30 s.
bool RunLoopUntilQuit(const std::function<void()>& first) {
  bool timed_out = false;
  // The action is posted rather than called, so it runs once exec is under way; a quit asked for
  // before that would have no loop to end. The result comes from the flag and not from the exit
  // code, as only the watchdog sets the flag.
  QTimer::singleShot(0, first);
  QTimer watchdog;
  watchdog.setSingleShot(true);
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    timed_out = true;
    QCoreApplication::exit(1);
  });
  watchdog.start(30000);
  QCoreApplication::exec();
  return !timed_out;
}

using StopTest = HubTest;

TEST_F(StopTest, ASecondTerminateOnlyLogs) {
  // The hub is a local object, so it is destroyed at the end of the test body, before the
  // fixture's TearDown. The tests here call the stop themselves.
  ClientManager hub;
  hub.launchWizard(0);
  hub.slotTerminate_StartFromMainApp();
  EXPECT_TRUE(ClientManager::isTerminating());
  resetShellCallsForTest();
  // The counts are taken after the first terminate. If the second call repeated any step, they
  // would move; it may only add its log line, and "quit tessary" stays at one.
  const int blocks = hub.tray()->blockCount();
  const int stops = hub.trayUpdater()->stopCount();
  hub.slotTerminate_StartFromMainApp();
  EXPECT_EQ(1u, LogCount("Another terminate process on going\n"));
  EXPECT_TRUE(Logged("[INFO]", "Another terminate process on going\n", "Another terminate process on going"));
  EXPECT_EQ(blocks, hub.tray()->blockCount());
  EXPECT_EQ(stops, hub.trayUpdater()->stopCount());
  EXPECT_EQ(0, shellCallsForTest().refresh_explorer);
  EXPECT_EQ(1u, LogCount("quit tessary\n"));
}

TEST_F(StopTest, QuitDuringTheFirstRunWizardLeavesTheDaemonManagerAlone) {
  ClientManager hub;
  hub.launchWizard(0);
  QSignalSpy quit(&hub, &ClientManager::sigQuitDaemon_StartToDaemonManager);
  QElapsedTimer t;
  t.start();
  hub.slotTerminate_StartFromMainApp();
  // The first-run wizard starts no service, so the daemon manager's thread never ran. A quit
  // request would have nobody to answer it, and the terminate has to get by without one while
  // still closing the databases.
  EXPECT_EQ(0, quit.count());
  EXPECT_FALSE(hub.daemonManager()->thread()->isRunning());
  EXPECT_TRUE(DatabasesClosed());
  EXPECT_TRUE(Logged("[INFO]", "quit tessary\n", "quit tessary"));
}

TEST_F(StopTest, TerminateInService) {
  FakeDravik fake;
  ASSERT_TRUE(fake.Install(root_host)) << fake.error();
  SetOptions(true);
  SetAutoUpgradeErrOccur();
  ClientManager hub;
  hub.startService(false);
  // The terminate is to meet a daemon that is up, so the test waits for its first report. The same
  // run supplies the process id checked after the stop.
  Json::Value run = fake.WaitRun([](const Json::Value& r) { return r["reports"].size() == 1; });
  ASSERT_FALSE(run.isNull());
  const int port = hub.messageHandler()->port();
  // The windows and the tray icon are shown first; otherwise finding them hidden after the
  // terminate would say nothing.
  hub.slotShowGeneralPreference_StartFromWizard(true);
  hub.slotShowPreference_StartFromTray();
  hub.versionBrowse()->show();
  hub.tray()->show();

  // The order of stopAll, seen from its first and its fifth step.
  struct Seen {
    bool tray_updater_running = false, timer_active = false, listener_open = false;
    bool icon_updater_running = false, checker_started = false, dm_running = false;
  } at_abort, at_quit;
  // Called from inside the two signals, so it records the state between two steps of the stop,
  // which can no longer be seen once the terminate has returned.
  auto snapshot = [&](Seen& s) {
    s.tray_updater_running = hub.trayUpdater()->isRunning();
    s.timer_active = hub.iconRefreshTimer()->isActive();
    // Another test's listener may take the port once it is free: the listener's own log.
    s.listener_open = CanConnect(port) && LogCount("Close main socket\n") == 0;
    s.icon_updater_running = hub.iconUpdater()->isThreadRunning();
    s.checker_started = hub.autoUpdateChecker()->isStarted();
    s.dm_running = hub.daemonManager()->thread()->isRunning();
  };
  int aborts = 0, quits = 0;
  // Serves as the context of both connections. It is declared after the hub and the records the
  // lambdas write to, so it goes first and takes the connections with it.
  QObject probe;
  QObject::connect(&hub, &ClientManager::sigAbortAllDownload_StartToDownloadManager, &probe, [&] {
    ++aborts;
    snapshot(at_abort);
  });
  QObject::connect(&hub, &ClientManager::sigQuitDaemon_StartToDaemonManager, &probe, [&] {
    ++quits;
    snapshot(at_quit);
  });
  resetShellCallsForTest();

  hub.slotTerminate_StartFromMainApp();

  EXPECT_FALSE(hub.controlCenter()->isVisible());
  EXPECT_FALSE(hub.versionBrowse()->isVisible());
  EXPECT_FALSE(hub.generalSetting()->isVisible());
  EXPECT_EQ(1, aborts);
  EXPECT_TRUE(at_abort.tray_updater_running);
  EXPECT_TRUE(at_abort.timer_active);
  EXPECT_TRUE(at_abort.listener_open);
  EXPECT_EQ(1, quits);
  // Between the two signals the tray updater, the refresh timer and the listener have stopped,
  // while the icon updater, the update checker and the daemon manager still run. The daemon
  // manager's thread in particular must be alive here, since it has to carry out the quit request.
  EXPECT_FALSE(at_quit.tray_updater_running);
  EXPECT_FALSE(at_quit.timer_active);
  EXPECT_FALSE(at_quit.listener_open);
  EXPECT_TRUE(at_quit.icon_updater_running);
  EXPECT_TRUE(at_quit.checker_started);
  EXPECT_TRUE(at_quit.dm_running);
  EXPECT_TRUE(hub.versionDownloadManager()->requests().contains(QStringLiteral("abort_all")));
  EXPECT_FALSE(hub.versionDownloadManager()->isThreadRunning());
  EXPECT_TRUE(hub.iconUpdater()->stopped());
  EXPECT_FALSE(hub.iconUpdater()->isThreadRunning());
  EXPECT_FALSE(hub.autoUpdateChecker()->isStarted());
  EXPECT_FALSE(hub.daemonManager()->thread()->isRunning());
  EXPECT_EQ(-13, hub.trayUpdater()->lastStatus());
  // dravik is gone, asked to stop by the daemon manager's stop sequence.
  const int pid = run["pid"].asInt();
  // Signal 0 is not delivered; it only asks whether the process exists. An ended child that has
  // not been waited for still counts as existing, so this also requires that dravik was reaped,
  // which may take a moment.
  EXPECT_TRUE(PollUntil([&] { return kill(pid, 0) != 0; }, 10000));
  std::vector<std::string> tail;
  const Json::Value last = fake.LastRun();
  for (const auto& r : last["requests"]) {
    const std::string a = r["request"]["action"].asString();
    // Refused requests and status queries are left out, because they can fall between the commands
    // of the stop sequence at any point and would break the comparison of the last four.
    if (!r["refused"].asBool() && a != "get_status") tail.push_back(a);
  }
  // With fewer than four entries, end() - 4 would point before the start of the vector.
  ASSERT_GE(tail.size(), 4u) << last.toStyledString();
  EXPECT_EQ((std::vector<std::string>{"pause", "remove_session", "unlink_connection", "stop"}),
            std::vector<std::string>(tail.end() - 4, tail.end()));
  EXPECT_EQ(1, shellCallsForTest().refresh_explorer);
  EXPECT_TRUE(DatabasesClosed());
  EXPECT_FALSE(AutoUpgradeErrOccur(true));
  // The settings file lies below the test's own directory, so the flag was changed there and not
  // in the settings of the user who runs the tests.
  EXPECT_TRUE(std::filesystem::exists(temp / "xdg/Kestrova/Tessary.conf"));
  EXPECT_FALSE(hub.tray()->isVisible());
  EXPECT_TRUE(hub.tray()->menuBlocked());
  EXPECT_EQ(0, hub.tray()->trayMode());
  EXPECT_EQ(6, hub.tray()->iconCode());
  EXPECT_TRUE(Logged("[INFO]", "quit tessary\n", "quit tessary"));
}

TEST_F(StopTest, TheTraysQuitEndsTheLoopThroughAboutToQuit) {
  ClientManager hub;
  hub.launchWizard(0);
  // The signal is emitted from within the running loop. The hub answers it by ending the loop, and
  // the terminate then follows from the application's quit without being called here.
  EXPECT_TRUE(RunLoopUntilQuit([&] { emit hub.tray()->sigQuit(); }));
  EXPECT_TRUE(ClientManager::isTerminating());
  EXPECT_TRUE(DatabasesClosed());
  EXPECT_TRUE(Logged("[INFO]", "quit tessary\n", "quit tessary"));
}

// The installer's WM_ENDSESSION reaches the filter the hub installed: pellora quits as from
// its own quit command.
TEST_F(StopTest, SessionEndQuitsThroughTheHubsFilter) {
  ClientManager hub;
  hub.launchWizard(0);
  MSG msg{};
  msg.message = WM_ENDSESSION;
  // A nonzero wParam says that the session really ends; with 0 the message would only report that
  // the ending was called off.
  msg.wParam = 1;
  msg.lParam = ENDSESSION_CLOSEAPP;
  long result = 0;
  bool filtered = false;
  EXPECT_TRUE(RunLoopUntilQuit([&] {
    // Hands the message to the installed native filters as Qt does on Windows, under the event
    // type name Qt uses there. The result is true only if a filter took the message, so it is kept
    // and checked after the loop has ended.
    filtered = QAbstractEventDispatcher::instance()->filterNativeEvent("windows_generic_MSG", &msg, &result);
  }));
  EXPECT_TRUE(filtered);
  EXPECT_TRUE(ClientManager::isTerminating());
  EXPECT_TRUE(Logged("[INFO]", "quit tessary\n", "quit tessary"));
}

TEST_F(StopTest, ResetToFirstRunAfterTheLastUnlink) {
  const uint64_t conn = AddConnection();
  SessionInfo s;
  s.share_name = U("docs");
  s.sync_folder = U("C:\\sync\\docs");
  s.conn_id = conn;
  ASSERT_EQ(0, SystemDB::addNewSessionInfo(s));
  HistoryFileEntry f;
  f.name = U("a");
  f.path = U("C:\\sync\\docs\\a");
  f.action = 1;
  ASSERT_EQ(0, HistoryDB::updateFileEntry(f));
  SetAutoUpgradeErrOccur();
  // Switched off beforehand, so that the true expected below must have been set by the return to
  // the first run. Closing the wizard at the end depends on it to end the loop.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  ClientManager hub;
  hub.tray()->addRecentFile("a", "C:\\sync\\docs\\a", true);
  resetShellCallsForTest();

  // Emitted in place of the daemon manager's own report. No event loop runs before the checks, so
  // the whole return to the first run happens within this line.
  emit hub.daemonManager()->sigUnlinkConnection_FinishToClientManager(true);

  std::list<SessionInfo> sessions;
  // The 0 matters as much as the empty list: the database is still open and its rows are gone.
  // After a terminate the same kind of read would fail.
  EXPECT_EQ(0, SystemDB::getSessionListByConnectionID(sessions, conn));
  EXPECT_TRUE(sessions.empty());
  std::list<HistoryFileEntry> files;
  EXPECT_EQ(0, HistoryDB::dumpFileEntry(files, 50, false));
  EXPECT_TRUE(files.empty());
  EXPECT_EQ(1, shellCallsForTest().remove_startup_shortcut);
  EXPECT_EQ(1, shellCallsForTest().refresh_explorer);
  EXPECT_TRUE(hub.tray()->recentFiles().isEmpty());
  EXPECT_EQ(1, hub.tray()->recentClears());
  EXPECT_EQ(1, hub.tray()->progressClears());
  EXPECT_FALSE(AutoUpgradeErrOccur(true));
  // The flag has to be down again after the reset. If it stayed up, the terminate at the end of
  // this test would take itself for a second one and only log.
  EXPECT_FALSE(ClientManager::isTerminating());
  ASSERT_NE(nullptr, hub.wizard());
  EXPECT_EQ(0, hub.wizard()->mode());
  EXPECT_TRUE(hub.wizard()->isVisible());
  EXPECT_FALSE(hub.isServiceStarted());
  EXPECT_FALSE(hub.tray()->menuBlocked());
  EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());

  // Closing that wizard ends the program (and the terminate runs once more, from the start).
  EXPECT_TRUE(RunLoopUntilQuit([&] { hub.wizard()->close(); }));
  EXPECT_TRUE(Logged("[INFO]", "quit tessary\n", "quit tessary"));
}

TEST_F(StopTest, PostTerminateBeforeTheEventLoop) {
  SetAutoUpgradeErrOccur();
  ClientManager hub;
  hub.tray()->show();
  // No thread has been started and no loop is running at this point, so each step of the stop has
  // to cope with parts that never ran.
  hub.postTerminate();
  EXPECT_TRUE(Logged("[INFO]", "post terminate\n", "post terminate"));
  EXPECT_FALSE(hub.trayUpdater()->isRunning());
  EXPECT_EQ(-13, hub.trayUpdater()->lastStatus());
  EXPECT_FALSE(hub.iconRefreshTimer()->isActive());
  EXPECT_TRUE(hub.iconUpdater()->stopped());
  EXPECT_EQ(1, hub.autoUpdateChecker()->stopCount());
  EXPECT_TRUE(DatabasesClosed());
  EXPECT_FALSE(hub.tray()->isVisible());
  EXPECT_FALSE(AutoUpgradeErrOccur(true));
  // The quit it asked for did not end a loop that was not running: one runs now.
  bool ran = false;
  // The exit code alone proves nothing, as a loop ended at once by a remembered quit would also
  // return 0. Only the flag shows that the new loop really ran its events.
  QTimer::singleShot(0, [&] {
    ran = true;
    QCoreApplication::exit(0);
  });
  EXPECT_EQ(0, QCoreApplication::exec());
  EXPECT_TRUE(ran);
}

}  // namespace
