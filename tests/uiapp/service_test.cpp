// The hub in service: the normal start, the tray updates it serialises, the messages of a
// second instance and the setup wizard in its four modes.
#include <QDesktopServices>
#include <QGuiApplication>
#include <QClipboard>
#include <QSignalSpy>
#include <QTimer>
#include <QPointer>
#include <QUrl>

#include <thread>

#include "auto-update-checker.h"
#include "control-center-dialog.h"
#include "daemon-manager.h"
#include "fake_dravik_sim.h"
#include "general-setting.h"
#include "icon-updater.h"
#include "message-handler.h"
#include "shell-functions.h"
#include "sys-tray.h"
#include "ui-global-status.h"
#include "ui-tray-notify.h"
#include "uiapp_support.h"
#include "version-download-manager.h"
#include "wizard.h"

namespace {

using uiapp::HubTest;
using uiapp::PollUntil;
using uiapp::Spin;
using uiapp::U;

// Records the URLs the hub asks the desktop to open.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

// The hub's requests in the order they left it.
struct Order : QObject {
  // Both connections use this object as their context, so they end when it is destroyed; it must
  // therefore be created after the hub whose requests it watches. Each request adds one string to
  // the same list, which keeps their relative order. The flag is written as a digit:
  // startService(false) with port 5000 would give "start 0 5000".
  explicit Order(ClientManager* h) {
    connect(h, &ClientManager::sigBlockUI_StartToControlCenterAndTray, this, [this] { seen << "block"; });
    connect(h, &ClientManager::sigStartService_StartToDaemonManager, this, [this](bool by_wizard, int port) {
      seen << QStringLiteral("start %1 %2").arg(by_wizard).arg(port);
    });
  }
  QStringList seen;
};

// Holds the hub behind a pointer, so that a test can first install the fake daemon, fill the
// history and set the options, and only then build the hub that reads them.
class ServiceTest : public HubTest {
 protected:
  // Runs even when a failed ASSERT left the test early, so a hub with running threads is still
  // terminated before it is destroyed and before the base fixture takes its environment down. A
  // test that has already reset the hub itself skips the terminate.
  void TearDown() override {
    if (hub) {
      hub->slotTerminate_StartFromMainApp();
      hub.reset();
    }
    HubTest::TearDown();
  }
  // Seven history rows, f1 oldest; f6 removed.
  void FillHistory() {
    // The rows go in from f1 to f7, so f7 is the latest. Action 0 marks f6 as removed and the
    // others carry 1. A failing ASSERT leaves only this helper; the calling test goes on.
    for (int i = 1; i <= 7; ++i) {
      HistoryFileEntry e;
      e.conn_id = 1;
      e.session_id = 2;
      e.action = i == 6 ? 0 : 1;
      e.name = U("f" + std::to_string(i));
      e.path = U("C:\\sync\\f" + std::to_string(i));
      ASSERT_EQ(0, HistoryDB::updateFileEntry(e));
    }
  }
  // Null until a test builds the hub, and null again after a test has reset it; TearDown relies on
  // that to decide whether there is anything to terminate.
  std::unique_ptr<ClientManager> hub;
};

TEST_F(ServiceTest, StartServiceInItsOrder) {
  FakeDravik fake;
  ASSERT_TRUE(fake.Install(root_host)) << fake.error();
  FillHistory();
  SetOptions(/*notifications=*/true, /*startup=*/true);
  // A status other than 0 is put in first, so that the 0 expected after the start must have been
  // written in between and is not just a value nobody touched.
  UIGlobalStatus::getInstance()->setStatus(4);
  // The shell call counters are shared by the whole process. They are cleared right before the hub
  // is built, so the exact counts below belong to this hub alone.
  resetShellCallsForTest();
  hub.reset(new ClientManager);
  Order order(hub.get());

  hub->startService(false);

  SysTray* tray = hub->tray();
  // Seven rows are stored but the tray takes five, newest first: f7, f6, f5, f4, f3. The two
  // oldest, f2 and f1, fall out. The ASSERT also guards the indexing in the loop below.
  ASSERT_EQ(5, tray->recentFiles().size());
  const QStringList want_names{"f7", "f6", "f5", "f4", "f3"};
  for (int i = 0; i < 5; ++i) {
    // A removed file's entry says so before its text.
    EXPECT_EQ((i == 1 ? QStringLiteral("File deleted:") : QString()) + want_names[i], tray->recentFiles()[i].text) << i;
    // Only the text gets the prefix. For i == 1 the text is "File deleted:f6", while the path
    // stays C:\sync\f6 and exist is false.
    EXPECT_EQ("C:\\sync\\" + want_names[i], tray->recentFiles()[i].full_path) << i;
    EXPECT_EQ(i != 1, tray->recentFiles()[i].exist) << i;
  }
  EXPECT_EQ(1, shellCallsForTest().create_startup_shortcut);
  EXPECT_EQ(0, shellCallsForTest().remove_startup_shortcut);
  EXPECT_EQ(0, UIGlobalStatus::getInstance()->getStatus());
  EXPECT_TRUE(hub->trayUpdater()->isRunning());
  EXPECT_TRUE(hub->iconUpdater()->isThreadRunning());
  EXPECT_TRUE(hub->daemonManager()->thread()->isRunning());
  EXPECT_TRUE(hub->autoUpdateChecker()->isStarted());
  EXPECT_TRUE(hub->versionDownloadManager()->isThreadRunning());
  // The port is known only once the listener runs, so it is read from there. The same number must
  // then turn up in the start request and in what dravik was given as its ui_port.
  const int port = hub->messageHandler()->port();
  EXPECT_GE(port, 1024);
  EXPECT_TRUE(hub->iconRefreshTimer()->isActive());
  EXPECT_EQ(10000, hub->iconRefreshTimer()->interval());
  EXPECT_EQ(1, tray->folderMenuRefreshes());
  ASSERT_EQ(1, tray->balloons().size());
  EXPECT_EQ(QStringLiteral("Running"), tray->balloons()[0].title);
  EXPECT_EQ(QStringLiteral("Tessary is running."), tray->balloons()[0].message);
  EXPECT_EQ(5000, tray->balloons()[0].ms);
  EXPECT_EQ(1, shellCallsForTest().refresh_explorer);
  EXPECT_TRUE(tray->menuBlocked());
  EXPECT_TRUE(hub->controlCenter()->uiBlocked());
  // Comparing the whole list checks three things at once: the block comes before the start
  // request, each is sent exactly once, and the request carries the port of the listener that is
  // already open.
  EXPECT_EQ((QStringList{"block", QStringLiteral("start 0 %1").arg(port)}), order.seen);

  // The daemon manager starts dravik with the listener's port; it reports back to it.
  Json::Value run = fake.WaitRun([](const Json::Value& r) { return r["reports"].size() == 1; });
  // Without a run that has reported once, the fields read below would be those of a null value, so
  // the test stops here.
  ASSERT_FALSE(run.isNull());
  EXPECT_EQ("running", run["state"].asString());
  EXPECT_EQ(port, run["ui_port"].asInt());
  EXPECT_TRUE(error_boxes.isEmpty());
}

// Without desktop notifications no "Running" balloon; without enable_startup the shortcut
// is removed.
TEST_F(ServiceTest, StartServiceQuietAndWithoutShortcut) {
  FakeDravik fake;
  ASSERT_TRUE(fake.Install(root_host)) << fake.error();
  SetOptions(/*notifications=*/false, /*startup=*/false);
  resetShellCallsForTest();
  hub.reset(new ClientManager);
  hub->startService(true);
  EXPECT_TRUE(hub->tray()->balloons().isEmpty());
  // No history was filled in this test, so the list is empty for lack of rows and not because of
  // the options.
  EXPECT_TRUE(hub->tray()->recentFiles().isEmpty());
  EXPECT_EQ(0, shellCallsForTest().create_startup_shortcut);
  EXPECT_EQ(1, shellCallsForTest().remove_startup_shortcut);
  // The quiet options must not keep the daemon from starting. The wait also means that dravik has
  // reported before TearDown terminates the hub.
  EXPECT_FALSE(fake.WaitRun([](const Json::Value& r) { return r["reports"].size() == 1; }).isNull());
}

// A listener that gives up: the error box, no block and no start request, so the tray menu
// stays usable for Quit.
TEST_F(ServiceTest, AListenerThatGivesUpStartsNoDaemon) {
  FakeDravik fake;
  ASSERT_TRUE(fake.Install(root_host)) << fake.error();
  SetOptions(true);
  // Takes the place of the real listener start and must be set before startService, which makes
  // that call. The -1 it returns is the value that shows up in the log line checked at the end.
  ClientManager::setListenForTest([](MessageHandler*) { return -1; });
  hub.reset(new ClientManager);
  Order order(hub.get());
  hub->startService(false);
  EXPECT_EQ(QStringList{"Kestrova Tessary|An unknown issue has occurred, please restart Tessary."}, error_boxes);
  EXPECT_TRUE(order.seen.isEmpty());
  EXPECT_FALSE(hub->tray()->menuBlocked());
  EXPECT_FALSE(hub->controlCenter()->uiBlocked());
  // The absence of a run can only be judged after some time: the event loop gets a moment in which
  // a start request, had one been sent, could still be carried out.
  Spin(50);
  EXPECT_TRUE(fake.Runs().empty());
  // The second argument is the finished message, the third a piece of its format string. Here they
  // differ, "(-1)" against "(%d)", because the message holds a value.
  EXPECT_TRUE(Logged("[ERROR]", "the local listener could not be started (-1)\n", "could not be started (%d)"));
}

// --- the tray ------------------------------------------------------------------------------

TEST_F(ServiceTest, SetTrayAsATable) {
  // The first three fields go in and the last two are expected. A null balloon_title means that no
  // balloon may appear. An empty title leaves the status line without a prefix and gives the
  // balloon the product's name; "nas1" yields "nas1: Up to date" and a balloon titled "nas1".
  struct Case {
    const char* title;
    bool bw;
    bool show;
    const char* status_line;
    const char* balloon_title;
  };
  const Case cases[] = {
      {"", false, true, "Up to date", "Kestrova Tessary"},
      {"", true, false, "Up to date", nullptr},
      {"nas1", false, true, "nas1: Up to date", "nas1"},
      {"nas1", true, true, "nas1: Up to date", "nas1"},
  };
  hub.reset(new ClientManager);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title + std::string(c.bw ? " bw" : "") + (c.show ? " show" : ""));
    // The options change while the same hub lives on, so the hub has to take up the
    // black-and-white setting with each update and not just when it is built. Notifications stay
    // off in every row, yet balloons are expected: here the show argument decides.
    SetOptions(/*notifications=*/false, false, c.bw);
    // One hub serves all rows and its balloons pile up, so each row compares with the count it
    // started from.
    const int balloons = hub->tray()->balloons().size();
    // The signal is emitted from outside in place of the updater's thread. The 3 and the 2 have to
    // arrive as the tray mode and the icon code; the tool tip is the same in all rows since it
    // leaves the title out.
    emit hub->trayUpdater()->sigReadyToSetTray_StartToClientManager(3, 2, QStringLiteral("Up to date"),
                                                                     QString::fromUtf8(c.title), c.show);
    SysTray* tray = hub->tray();
    EXPECT_EQ(QString::fromUtf8(c.status_line), tray->statement());
    EXPECT_EQ(3, tray->trayMode());
    EXPECT_EQ(2, tray->iconCode());
    EXPECT_EQ(c.bw, tray->blackAndWhite());
    EXPECT_EQ(QStringLiteral("Kestrova Tessary\nUp to date"), tray->toolTip());
    if (c.balloon_title) {
      ASSERT_EQ(balloons + 1, tray->balloons().size());
      EXPECT_EQ(QString::fromUtf8(c.balloon_title), tray->balloons().last().title);
      EXPECT_EQ(QStringLiteral("Up to date"), tray->balloons().last().message);
      EXPECT_EQ(QSystemTrayIcon::Information, tray->balloons().last().icon);
      EXPECT_EQ(5000, tray->balloons().last().ms);
    } else {
      EXPECT_EQ(balloons, tray->balloons().size());
    }
  }
}

// Desktop notifications off hide the tray messages, never the share-link balloons; the link
// is on the clipboard.
TEST_F(ServiceTest, NotificationsOffHideMessagesButNotShareLinks) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    SetOptions(on);
    hub.reset(new ClientManager);
    SysTray* tray = hub->tray();
    emit hub->trayUpdater()->sigReadyshowMessage_StartToClientManager(QStringLiteral("t"), QStringLiteral("m"), 1234);
    ASSERT_EQ(on ? 1 : 0, tray->balloons().size());
    if (on) {
      EXPECT_EQ(1234, tray->balloons()[0].ms);
    }
    // The message above has left one balloon when notifications are on and none when they are off.
    // The three share-link balloons therefore sit at indexes 1 to 3 or 0 to 2, which is why they
    // are addressed relative to this count.
    const int before = tray->balloons().size();
    // Both rounds use the same link. Without the clearing, the second round would find the text of
    // the first and pass even if nothing had been copied.
    QGuiApplication::clipboard()->clear();
    emit hub->versionDownloadManager()->sigShareLinkDone(QStringLiteral("a b.txt"), QStringLiteral("https://127.0.0.1/s/x"));
    EXPECT_EQ(QStringLiteral("https://127.0.0.1/s/x"), QGuiApplication::clipboard()->text());
    emit hub->versionDownloadManager()->sigShareLinkFail(QStringLiteral("c.txt"));
    emit hub->versionDownloadManager()->sigShareLinkNoHost(QStringLiteral("d.txt"));
    ASSERT_EQ(before + 3, tray->balloons().size());
    const auto& b = tray->balloons();
    EXPECT_EQ(QStringLiteral("Sharing a b.txt"), b[before].title);
    EXPECT_EQ(QStringLiteral("The file sharing link for a b.txt has been copied to your clipboard."), b[before].message);
    EXPECT_EQ(QSystemTrayIcon::Information, b[before].icon);
    EXPECT_EQ(QStringLiteral("Sharing c.txt"), b[before + 1].title);
    EXPECT_EQ(QStringLiteral("Failed to create the file sharing link. Please try again."), b[before + 1].message);
    EXPECT_EQ(QSystemTrayIcon::Warning, b[before + 1].icon);
    EXPECT_EQ(QStringLiteral("Sharing d.txt"), b[before + 2].title);
    EXPECT_EQ(QStringLiteral("Cannot get sharing link, please turn on File Sharing in JXM Zephrel advanced settings."),
              b[before + 2].message);
    EXPECT_EQ(QSystemTrayIcon::Warning, b[before + 2].icon);
    for (int i = before; i < before + 3; ++i) EXPECT_EQ(5000, b[i].ms);
    // Resetting to a new ClientManager builds the new hub before the old one is deleted. Emptying
    // the pointer here keeps two hubs from existing side by side in the second round.
    hub.reset();
  }
}

TEST_F(ServiceTest, RecentFilesProgressAndIconPathsFromTheTrayUpdater) {
  hub.reset(new ClientManager);
  UITrayNotify* tn = hub->trayUpdater();
  emit tn->addTrayRecentFile_StartToClientManager(U("\xe5\xa0\xb1\xe5\x91\x8a.doc"), QStringLiteral("C:\\s\\r.doc"), false);
  ASSERT_EQ(1, hub->tray()->recentFiles().size());
  EXPECT_EQ(QString::fromUtf8("File deleted:\xe5\xa0\xb1\xe5\x91\x8a.doc"), hub->tray()->recentFiles()[0].text);
  EXPECT_FALSE(hub->tray()->recentFiles()[0].exist);
  SysTray::process_file_t p{"C:/s/big.iso", "", "uploading", "1.5", "42"};
  emit tn->sigUpdateFileProcess_StartToClientManager({p});
  ASSERT_EQ(1, hub->tray()->fileProgress().size());
  EXPECT_EQ(QStringLiteral("42"), hub->tray()->fileProgress()[0].progress);
  // Called on the tray updater's own thread.
  std::thread t([&] { hub->pushIconRefreshPath(QStringLiteral("C:\\s\\a"), QStringLiteral("C:\\s")); });
  // The join makes the thread's work visible here before the list is read. No event loop runs in
  // between, so the path must reach the icon updater within the call itself and not through a
  // queued signal.
  t.join();
  ASSERT_EQ(1, hub->iconUpdater()->pushedPaths().size());
  EXPECT_EQ(QStringLiteral("C:\\s\\a"), hub->iconUpdater()->pushedPaths()[0].first);
}

// --- a second instance ---------------------------------------------------------------------

TEST_F(ServiceTest, SecondInstanceWithoutAConnection) {
  hub.reset(new ClientManager);
  for (const char* text : {"tessary", "tessary --open-folder", "other"}) {
    SCOPED_TRACE(text);
    hub->slotHandleMessage_StartFromMainApp(QString::fromUtf8(text));  // no wizard: nothing
    EXPECT_EQ(nullptr, hub->wizard());
    EXPECT_TRUE(hub->controlCenter()->isHidden());
  }
  // From here on there is a wizard but still no connection, and the text no longer matters:
  // "other" brings the wizard up just as "tessary" does. It is hidden before each message, so
  // being visible can only come from the message.
  hub->launchWizard(0);
  Wizard* w = hub->wizard();
  for (const char* text : {"tessary", "other"}) {
    SCOPED_TRACE(text);
    w->hide();
    hub->slotHandleMessage_StartFromMainApp(QString::fromUtf8(text));
    EXPECT_TRUE(w->isVisible());
    EXPECT_FALSE(w->isMinimized());
    EXPECT_TRUE(hub->controlCenter()->isHidden());
  }
}

TEST_F(ServiceTest, SecondInstanceWithConnections) {
  UrlRecorder urls;
  // Qt calls the handler by its method name, so open has to be a slot of a class with Q_OBJECT.
  // From here file URLs go to the recorder instead of the desktop, until the handler is removed at
  // the end of the test.
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "open");
  AddConnection();
  std::filesystem::create_directories(drive_c + "/sync/my docs");
  struct Case {
    const char* text;
    const char* open_folder;
    bool control_centre;
    const char* url;
  };
  // The text is matched exactly: a capital T or a trailing space makes the message do nothing. The
  // plain word shows the control centre, and the folder option opens the configured folder, or
  // nothing if none is set. C:\sync\my docs has to become the directory sync/my docs below
  // drive_c, with a slash at its end.
  const Case cases[] = {
      {"tessary --open-folder", "", false, nullptr},
      {"tessary --open-folder", "C:\\sync\\my docs", false, "/sync/my docs/"},
      {"Tessary", "C:\\sync\\my docs", false, nullptr},
      {"tessary --open-folder ", "C:\\sync\\my docs", false, nullptr},
      {"tessary", "", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.open_folder);
    SetOptions(false, false, false, c.open_folder);
    urls.urls.clear();
    hub.reset(new ClientManager);
    hub->slotHandleMessage_StartFromMainApp(QString::fromUtf8(c.text));
    EXPECT_EQ(c.control_centre, hub->controlCenter()->isVisible());
    if (c.url) {
      ASSERT_EQ(1, urls.urls.size());
      EXPECT_TRUE(urls.urls[0].isLocalFile());
      EXPECT_EQ(QString::fromStdString(drive_c) + QString::fromUtf8(c.url), urls.urls[0].toLocalFile());
    } else {
      EXPECT_TRUE(urls.urls.isEmpty());
    }
    hub->controlCenter()->hide();
    hub.reset();
  }
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

TEST_F(ServiceTest, SecondInstanceWhenTheConnectionListCannotBeRead) {
  hub.reset(new ClientManager);
  hub->launchWizard(0);
  hub->wizard()->hide();
  // With the database gone, reading the connections fails, which is not the same as finding none.
  // An empty list would show the hidden wizard again; a failed read leaves both windows alone and
  // only logs the error.
  SystemDB::destroy();
  hub->slotHandleMessage_StartFromMainApp(QStringLiteral("tessary"));
  EXPECT_FALSE(hub->wizard()->isVisible());
  EXPECT_TRUE(hub->controlCenter()->isHidden());
  EXPECT_TRUE(Logged("[ERROR]", "Failed to get all connection entry\n", "Failed to get all connection entry"));
}

// --- the wizard ----------------------------------------------------------------------------

TEST_F(ServiceTest, FirstRunWizard) {
  hub.reset(new ClientManager);
  hub->launchWizard(0);
  ASSERT_NE(nullptr, hub->wizard());
  EXPECT_EQ(0, hub->wizard()->mode());
  EXPECT_EQ(hub.get(), hub->wizard()->hub());
  // Mode 0 comes before any service, so nothing is started and the window blocks no other. Modes 1
  // to 3 differ in both points, as the test of those modes shows.
  EXPECT_FALSE(hub->isServiceStarted());
  EXPECT_EQ(0, hub->tray()->trayMode());
  EXPECT_EQ(6, hub->tray()->iconCode());
  EXPECT_TRUE(hub->tray()->balloons().isEmpty());
  EXPECT_TRUE(hub->wizard()->isVisible());
  EXPECT_EQ(Qt::NonModal, hub->wizard()->windowModality());
}

TEST_F(ServiceTest, WizardForAnUnknownConnection) {
  hub.reset(new ClientManager);
  for (int mode : {2, 3}) {
    SCOPED_TRACE(mode);
    // The menu is blocked by hand first, so that finding it free afterwards shows that the failed
    // lookup released it. Otherwise a user would be left with a tray menu that does not react. The
    // wizard object exists in this case but stays hidden.
    hub->tray()->blockSystemTrayMenu();
    hub->launchWizard(mode, 4242);
    EXPECT_FALSE(hub->tray()->menuBlocked());
    ASSERT_NE(nullptr, hub->wizard());
    EXPECT_FALSE(hub->wizard()->isVisible());
  }
  EXPECT_EQ(2u, LogCount("Failed to get connection info by id 4242\n"));
  EXPECT_TRUE(Logged("[ERROR]", "Failed to get connection info by id 4242\n", "Failed to get connection info by id"));
}

TEST_F(ServiceTest, WizardModesOneToThree) {
  const uint64_t id = AddConnection();
  hub.reset(new ClientManager);
  ConnectionEntry stored;
  // Only the id is filled in. The name "nas1" expected in the wizard below therefore has to come
  // from the stored connection, looked up by this id.
  stored.connection_info.conn_id = id;
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    if (mode == 1) hub->slotLaunchNewLinkJX_StartFromControlCenter();
    if (mode == 2) hub->slotLaunchNewSession_StartFromControlCenter(stored);
    if (mode == 3) hub->slotLaunchRelinkJX_StartFromControlCenter(stored);
    Wizard* w = hub->wizard();
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(mode, w->mode());
    EXPECT_TRUE(hub->tray()->menuBlocked());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(Qt::ApplicationModal, w->windowModality());
    EXPECT_EQ(mode != 1, w->hasConnectionInfo());
    if (mode != 1) {
      EXPECT_STREQ("nas1", w->connectionInfo().server_name.c_str_utf8());
    }
    EXPECT_TRUE(hub->isServiceStarted());

    // The result of this mode, and only of this mode, reaches the hub.
    QSignalSpy link(hub.get(), &ClientManager::sigLinkJX_StartToDaemonManager);
    QSignalSpy sessions(hub.get(), &ClientManager::sigSetSession_StartToDaemonManager);
    QSignalSpy relink(hub.get(), &ClientManager::sigRelinkJX_StartToDaemonManager);
    QSignalSpy update(hub.get(), &ClientManager::sigPackageUpdate_StartToAutoUpdateChecker);
    SessionInfo s;
    s.session_id = 9;
    emit w->sigLinkJX_StartToClientManager(stored, {s});
    emit w->sigAddNewSessionDone_StartToClientManager({s});
    emit w->sigRelinkJX(stored);
    EXPECT_EQ(mode == 1 ? 1 : 0, link.count());
    EXPECT_EQ(mode == 1 ? 1 : 0, update.count());
    EXPECT_EQ(mode == 2 ? 1 : 0, sessions.count());
    if (mode == 2) {
      EXPECT_EQ(1, sessions[0][0].value<QVector<SessionInfo>>().size());
      EXPECT_TRUE(sessions[0][1].value<QVector<SessionInfo>>().isEmpty());
    }
    EXPECT_EQ(mode == 3 ? 1 : 0, relink.count());

    // Cancelling gives the tray menu back.
    hub->tray()->blockSystemTrayMenu();
    w->reject();
    EXPECT_FALSE(hub->tray()->menuBlocked());
  }
}

TEST_F(ServiceTest, GeneralSettingsAndControlCentreWindows) {
  hub.reset(new ClientManager);
  hub->slotShowGeneralPreference_StartFromWizard(false);
  // A QPointer turns null when its object is deleted, which a plain pointer would not show. No
  // event loop runs before the check below, so the second call has to delete the earlier window at
  // once and not later.
  QPointer<GeneralSetting> first = hub->generalSetting();
  ASSERT_FALSE(first.isNull());
  EXPECT_FALSE(first->runningMode());
  EXPECT_TRUE(first->standalone());
  EXPECT_TRUE(first->isVisible());
  // Minimum and maximum both equal to the current size mean that the user cannot resize the
  // window.
  EXPECT_EQ(first->size(), first->minimumSize());
  EXPECT_EQ(first->size(), first->maximumSize());
  hub->slotShowGeneralPreference_StartFromWizard(true);
  EXPECT_TRUE(first.isNull());  // the earlier one is deleted
  EXPECT_TRUE(hub->generalSetting()->runningMode());

  ControlCenterDialog* cc = hub->controlCenter();
  hub->slotShowPreference_StartFromTray();
  EXPECT_TRUE(cc->isVisible());
  hub->slotShowPreference_StartFromTray();
  // Unlike the general settings, the control centre is not built again: the second request shows
  // the same object.
  EXPECT_EQ(cc, hub->controlCenter());
  EXPECT_TRUE(cc->isVisible());
}

}  // namespace

#include "service_test.moc"
