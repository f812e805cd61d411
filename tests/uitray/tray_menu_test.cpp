// The tray icon and its menu, driven as the hub drives it: modes, icons, recent files,
// transfers, blocking, clicks and the folder entries; pictures under <build>/tests/uitray.
#include <QDesktopServices>
#include <QDir>
#include <QSignalSpy>
#include <QUrl>

#include <filesystem>

#include "about-window.h"
#include "control-center-dialog.h"
#include "help-window.h"
#include "uitray_support.h"

namespace {

using uitray::IconColour;
using uitray::TrayTest;

// Calls the tray's methods directly and reads the result twice, from the tray's own getters and
// from the Qt actions it built, so stored state and displayed state are compared. The fixture
// makes a new hub for each test and borrows the hub's tray. UrlRecorder replaces the desktop's
// handler for file URLs, which turns "opens a folder" into a list that can be compared. That
// handler is global to the process, so a test sets it, triggers its entries and unsets it before
// its recorder goes out of scope.
class UrlRecorder : public QObject {
  Q_OBJECT

 public slots:
  // QDesktopServices calls the handler by its name through the meta-object, so this has to stay a
  // slot of a Q_OBJECT class with one QUrl parameter. Renaming it also means changing the "open"
  // string in the setUrlHandler calls.
  void open(const QUrl& url) { urls << url; }

 public:
  QList<QUrl> urls;
};

class TrayMenuTest : public TrayTest {
 protected:
  // The base SetUp comes first because MakeHub builds on what the fixture prepares. The tray
  // pointer is taken last, since there is no tray before the hub exists.
  void SetUp() override {
    TrayTest::SetUp();
    MakeHub();
    tray = hub->tray();
  }
  // Borrowed from the hub and valid only as long as that hub lives.
  SysTray* tray = nullptr;
};

// The state of the nine entries the modes change, in the table's column order.
std::vector<bool> Visibility(SysTray* t) {
  // A submenu's row in its parent menu is its menuAction(); QMenu::isVisible() would tell whether
  // the submenu is popped up instead. The order here must match the columns of the table in
  // ModesAsAVisibilityTable, which compares by index.
  return {t->syncFolderMenu()->menuAction()->isVisible(), t->recentMenu()->menuAction()->isVisible(),
          t->pauseAction()->isVisible(), t->resumeAction()->isVisible(), t->statusAction()->isVisible(),
          t->newShareAction()->isVisible(), t->settingsAction()->isVisible(), t->exitAction()->isVisible(),
          t->helpAction()->isVisible()};
}

TEST_F(TrayMenuTest, CreatedWithItsThirteenRows) {
  const QList<QAction*> rows = tray->menu()->actions();
  ASSERT_EQ(13, rows.size());
  // Four texts are empty but only rows 1, 5 and 10 are separators. Row 3 is the status line, which
  // has no statement yet.
  const QStringList texts{"Open Tessary folder", "", "New shared folder available for syncing", "",
                          "Recently modified files", "", "Settings", "Pause", "Resume", "Exit", "", "Help", "About"};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(texts[i], rows[i]->text()) << i;
  for (int i : {1, 5, 10}) EXPECT_TRUE(rows[i]->isSeparator()) << i;
  EXPECT_EQ(tray->syncFolderMenu(), rows[0]->menu());
  EXPECT_EQ(tray->recentMenu(), rows[4]->menu());
  EXPECT_FALSE(tray->newShareAction()->isVisible());
  EXPECT_FALSE(tray->statusAction()->isEnabled());
  EXPECT_TRUE(tray->statement().isEmpty());
  // The recent submenu: five "(none)", a separator, ten hidden progress entries.
  const QList<QAction*> recent = tray->recentMenu()->actions();
  ASSERT_EQ(16, recent.size());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(QStringLiteral("(none)"), recent[i]->iconText());
    EXPECT_FALSE(recent[i]->isEnabled());
  }
  EXPECT_TRUE(recent[5]->isSeparator());
  // Entries 6 to 15 are the ten progress slots. They exist from the start and are shown or hidden
  // later, so the submenu's count of 16 does not depend on running transfers.
  for (int i = 6; i < 16; ++i) EXPECT_FALSE(recent[i]->isVisible());
  EXPECT_TRUE(tray->recentFiles().isEmpty());
  EXPECT_EQ(6, tray->iconCode());
  EXPECT_EQ(QStringLiteral("tray_ico_normal_2.png"), tray->iconFile());
  EXPECT_EQ(IconColour(6, false), ShownColour(tray));
  EXPECT_EQ(QStringLiteral("Kestrova Tessary"), tray->toolTip());
  EXPECT_TRUE(tray->isVisible());
  EXPECT_EQ(tray->menu(), tray->contextMenu());
}

TEST_F(TrayMenuTest, ModesAsAVisibilityTable) {
  // Columns: sync folders, recent, Pause, Resume, status line, new share, Settings, Exit, Help.
  // -1: as before the mode.
  const std::vector<std::vector<int>> table = {
      {0, 0, 0, 0, 0, 0, 0, 1, 1},   {1, 1, 1, 0, 1, -1, 1, 1, 1}, {-1, -1, 0, 1, -1, -1, -1, 1, 1},
      {-1, -1, 0, 0, -1, -1, 0, 1, 1}, {0, 0, 0, 0, 1, 0, 0, 0, 0},  {0, 0, 0, 0, 1, 0, 1, 1, 1},
  };
  // Modes 1 and 4 leave opposite states behind: 1 shows the folders, the recent files and
  // Settings, 4 hides them. A -1 cell is therefore tried from both sides. Mode 2, for example,
  // must keep Settings shown after 1 and hidden after 4.
  for (int before : {1, 4}) {
    for (int mode = 0; mode < 6; ++mode) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " after " + std::to_string(before));
      tray->setTrayMode(before);
      // Mode 1 does not touch this entry and mode 4 hides it, so it is shown by hand before the
      // snapshot. Modes 1, 2 and 3 must then leave it shown, and 0, 4 and 5 must hide it.
      tray->setNewShareActionVisible(true);
      const std::vector<bool> was = Visibility(tray);
      tray->setTrayMode(mode);
      EXPECT_EQ(mode, tray->trayMode());
      std::vector<bool> want;
      // A negative cell takes the value from the snapshot, others are used as they are. Mode 3
      // after 4 starts from a menu with just the status line and the new share, and ends with
      // these two plus Exit and Help.
      for (size_t i = 0; i < 9; ++i) want.push_back(table[mode][i] < 0 ? was[i] : table[mode][i] == 1);
      EXPECT_EQ(want, Visibility(tray));
      EXPECT_TRUE(tray->aboutAction()->isVisible()) << "About never changes";
    }
  }
  tray->setTrayMode(2);
  const std::vector<bool> was = Visibility(tray);
  // The values just outside 0 to 5, and one far away, change neither the entries nor the stored
  // mode. Icon codes differ: an unknown one is stored.
  for (int other : {-1, 6, 99}) {
    tray->setTrayMode(other);
    EXPECT_EQ(was, Visibility(tray)) << other;
    EXPECT_EQ(2, tray->trayMode()) << other;
  }
}

TEST_F(TrayMenuTest, IconsShowTheirFilesAndOtherCodesChangeNothing) {
  for (bool bw : {false, true}) {
    for (int code = 0; code < 8; ++code) {
      SCOPED_TRACE(std::to_string(code) + (bw ? " bw" : ""));
      tray->setIcon(code, bw);
      EXPECT_EQ(code, tray->iconCode());
      EXPECT_EQ(IconColour(code, bw), ShownColour(tray));
    }
  }
  tray->setIcon(3, false);
  // Code 8 has no picture. The code is stored all the same, but the picture of code 3 stays, in
  // colour, although black and white was asked for.
  tray->setIcon(8, true);
  EXPECT_EQ(8, tray->iconCode()) << "remembered";
  EXPECT_EQ(IconColour(3, false), ShownColour(tray)) << "no image changed";
  tray->redrawIcon(true);
  EXPECT_EQ(IconColour(3, false), ShownColour(tray)) << "a redraw of code 8 shows nothing new";
  tray->setIcon(2, false);
  // A redraw takes just the style and uses the stored code, here 2, to find the file again.
  tray->redrawIcon(true);
  EXPECT_EQ(2, tray->iconCode());
  EXPECT_EQ(IconColour(2, true), ShownColour(tray)) << "a redraw swaps only the style";
  EXPECT_EQ(QStringLiteral("syncing_bw.png"), tray->iconFile());
  // The two redrawIcon() calls are recorded, while the many setIcon() calls before them are not.
  EXPECT_EQ((QList<bool>{true, true}), tray->redraws());
}

TEST_F(TrayMenuTest, RecentFilesCarryDown) {
  auto texts = [&] {
    QStringList out;
    for (TrayFileAction* a : tray->recentActions()) out << a->iconText();
    return out;
  };
  // Six files for five slots: an add moves the entries above the insertion's end down by one,
  // label and path together, and writes the new one into slot 0.
  for (int i = 1; i <= 6; ++i) tray->addRecentFile(QStringLiteral("s: f%1").arg(i), QStringLiteral("C:\\s\\f%1").arg(i), true);
  EXPECT_EQ((QStringList{"s: f6", "s: f5", "s: f4", "s: f3", "s: f2"}), texts()) << "the sixth pushes out the oldest";
  // An already listed file moves to the top; the entries below its old place stay.
  tray->addRecentFile(QStringLiteral("s: f4"), QStringLiteral("C:\\s\\f4"), true);
  EXPECT_EQ((QStringList{"s: f4", "s: f6", "s: f5", "s: f3", "s: f2"}), texts());
  EXPECT_EQ(QStringLiteral("C:\\s\\f3"), tray->recentActions()[3]->path());
  // A removed file is prefixed and disabled; existing again it is enabled without the prefix.
  tray->addRecentFile(QStringLiteral("s: f5"), QStringLiteral("C:\\s\\f5"), false);
  // f5 was in slot 2, so f4 and f6 move down and f3 and f2 keep their slots. The prefix belongs to
  // the label; the next add of the same file finds this entry and takes the prefix off again.
  EXPECT_EQ((QStringList{"File deleted:s: f5", "s: f4", "s: f6", "s: f3", "s: f2"}), texts());
  EXPECT_FALSE(tray->recentActions()[0]->isEnabled());
  EXPECT_TRUE(tray->recentActions()[1]->isEnabled());
  tray->addRecentFile(QStringLiteral("s: f5"), QStringLiteral("C:\\s\\f5"), true);
  EXPECT_EQ(QStringLiteral("s: f5"), texts()[0]);
  EXPECT_TRUE(tray->recentActions()[0]->isEnabled());
  ASSERT_EQ(5, tray->recentFiles().size());
  EXPECT_EQ(QStringLiteral("C:\\s\\f5"), tray->recentFiles()[0].full_path);

  tray->clearRecentFiles();
  EXPECT_EQ((QStringList{"(none)", "(none)", "(none)", "(none)", "(none)"}), texts());
  for (TrayFileAction* a : tray->recentActions()) EXPECT_FALSE(a->isEnabled());
  // Clearing resets the labels and disables the entries but leaves the old paths in the actions.
  // Whether a file is listed has to be read from recentFiles(), not from a path that is not empty.
  EXPECT_EQ(QStringLiteral("C:\\s\\f5"), tray->recentActions()[0]->path()) << "the paths stay";
  EXPECT_TRUE(tray->recentFiles().isEmpty());
  EXPECT_EQ(1, tray->recentClears());
  // An ampersand is the character itself.
  tray->addRecentFile(QStringLiteral("s: a&b"), QStringLiteral("C:\\s\\a&b"), true);
  // Qt reads a single ampersand in menu text as a shortcut marker and does not draw it. The label
  // is read through iconText(), where the character has to appear once.
  EXPECT_EQ(QStringLiteral("s: a&b"), tray->recentActions()[0]->iconText());
}

TEST_F(TrayMenuTest, TransfersShowTheFirstTen) {
  auto visible = [&] {
    QStringList out;
    for (TrayFileAction* a : tray->progressActions())
      if (a->isVisible()) out << a->iconText();
    return out;
  };
  QList<SysTray::process_file_t> twelve;
  // The values are path, unused, state, rate and percentage, all as text. The tray adds just the
  // units, so "1.5" and "42" become "1.5MB/s, 42%". With ten slots, f10 and f11 are not shown.
  for (int i = 0; i < 12; ++i) twelve << SysTray::process_file_t{QStringLiteral("/d/f%1").arg(i), "", "uploading", "1.5", "42"};
  tray->updateFileProgress(twelve);
  ASSERT_EQ(10, visible().size());
  EXPECT_EQ(QStringLiteral("f0 (Uploading, 1.5MB/s, 42%)"), visible()[0]);
  EXPECT_EQ(QStringLiteral("f9 (Uploading, 1.5MB/s, 42%)"), visible()[9]);
  const QList<SysTray::process_file_t> three = {
      {"/d/a.iso", "", "Preparing", "0", "0"},
      {"/d/1234567890abcdefghijklmnopq.bin", "", "downloading", "0.25", "99.5"},
      {"plain.txt", "", "something", "3", "7"},
  };
  tray->updateFileProgress(three);
  // "Preparing" drops the rate and the percentage, and an unknown state reads as Downloading. The
  // second name has 31 characters, so it is cut to its first 20, " ... " and its last 7. A path
  // without a slash is used whole.
  EXPECT_EQ((QStringList{"a.iso (Processing...)", "1234567890abcdefghij ... opq.bin (Downloading, 0.25MB/s, 99.5%)",
                         "plain.txt (Downloading, 3MB/s, 7%)"}),
            visible())
      << "seven entries hidden";
  tray->updateFileProgress({});
  EXPECT_TRUE(visible().isEmpty());
  tray->updateFileProgress(three);
  tray->clearFileProgress();
  EXPECT_TRUE(visible().isEmpty());
  // Counts the clearFileProgress() call; the update with an empty list hid the entries too but
  // does not count as a clear.
  EXPECT_EQ(1, tray->progressClears());
  // A progress entry has no path: triggering it opens nothing.
  UrlRecorder rec;
  QDesktopServices::setUrlHandler("file", &rec, "open");
  tray->progressActions()[0]->trigger();
  // Must happen before rec is destroyed, because the handler would otherwise keep pointing at it.
  QDesktopServices::unsetUrlHandler("file");
  EXPECT_TRUE(rec.urls.isEmpty());
}

TEST_F(TrayMenuTest, BlockingIsNotCounted) {
  tray->setStatement(QStringLiteral("Up to date"));
  tray->setNewShareActionVisible(true);  // a hidden action reads as disabled
  tray->blockSystemTrayMenu();
  tray->blockSystemTrayMenu();
  EXPECT_TRUE(tray->menuBlocked());
  // The status line is left out of both lists because it is disabled whether the menu is blocked
  // or not.
  for (QAction* a : {tray->newShareAction(), tray->pauseAction(), tray->resumeAction(), tray->aboutAction(),
                     tray->helpAction(), tray->exitAction(), tray->settingsAction()})
    EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
  EXPECT_FALSE(tray->syncFolderMenu()->isEnabled());
  EXPECT_FALSE(tray->recentMenu()->isEnabled());
  tray->unblockSystemTrayMenu();
  EXPECT_FALSE(tray->menuBlocked()) << "two blocks, one unblock: enabled";
  for (QAction* a : {tray->newShareAction(), tray->pauseAction(), tray->resumeAction(), tray->aboutAction(),
                     tray->helpAction(), tray->exitAction(), tray->settingsAction()})
    EXPECT_TRUE(a->isEnabled()) << a->text().toStdString();
  EXPECT_TRUE(tray->recentMenu()->isEnabled());
  EXPECT_FALSE(tray->statusAction()->isEnabled()) << "the status line is never enabled";
  EXPECT_EQ(QStringLiteral("Up to date"), tray->statement());
  // The two counters record calls, not depth. Blocking itself is a flag, so after two blocks and
  // one unblock the menu is usable.
  EXPECT_EQ(2, tray->blockCount());
  EXPECT_EQ(1, tray->unblockCount());
}

TEST_F(TrayMenuTest, CommandsReachTheHub) {
  QSignalSpy pause(tray, &SysTray::sigPause), resume(tray, &SysTray::sigResume), quit(tray, &SysTray::sigQuit),
      block(tray, &SysTray::sigBlockUI);
  tray->pauseAction()->trigger();
  EXPECT_EQ(1, pause.count());
  EXPECT_EQ(1, block.count());
  EXPECT_TRUE(tray->menuBlocked()) << "Pause blocks the menu until the daemon manager is done";
  // The block from Pause also covers Resume, so the test lifts it by hand before going on, and
  // again after Resume.
  tray->unblockSystemTrayMenu();
  tray->resumeAction()->trigger();
  EXPECT_EQ(1, resume.count());
  EXPECT_EQ(2, block.count());
  tray->unblockSystemTrayMenu();
  tray->helpAction()->trigger();
  ASSERT_NE(nullptr, hub->helpWindow());
  EXPECT_TRUE(hub->helpWindow()->isVisible());
  tray->aboutAction()->trigger();
  ASSERT_NE(nullptr, hub->aboutWindow());
  EXPECT_TRUE(hub->aboutWindow()->isVisible());
  EXPECT_FALSE(hub->controlCenter()->isVisible());
  tray->settingsAction()->trigger();
  EXPECT_TRUE(hub->controlCenter()->isVisible());
  hub->controlCenter()->hide();
  // Exit is not triggered in this test; the count shows that none of the other commands asks the
  // application to quit.
  EXPECT_EQ(0, quit.count());
  tray->newShareAction()->trigger();  // nothing is connected
  EXPECT_EQ(0, quit.count());
}

TEST_F(TrayMenuTest, ClicksOnTheIcon) {
  QSignalSpy launch(tray, &SysTray::sigLaunchPreference);
  hub->setServiceStarted(false);  // the first-run wizard is shown
  // The signal is emitted by hand in place of a real click. While the service is not started, a
  // double click neither asks for the preferences nor opens the control center.
  emit tray->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(0, launch.count());
  EXPECT_FALSE(hub->controlCenter()->isVisible());
  hub->setServiceStarted(true);
  emit tray->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(1, launch.count());
  EXPECT_TRUE(hub->controlCenter()->isVisible());
  hub->controlCenter()->hide();
  emit tray->activated(QSystemTrayIcon::Context);
  emit tray->activated(QSystemTrayIcon::MiddleClick);
  // Neither a right click nor a middle click makes the tray pop the menu up itself. The menu is
  // also set as the context menu, which Qt and the desktop show on a right click.
  EXPECT_FALSE(tray->menu()->isVisible());
  emit tray->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(tray->menu()->isVisible()) << "a single click always opens the menu";
  EXPECT_EQ(1.0, tray->menu()->windowOpacity());
  tray->menu()->hide();
  EXPECT_EQ(1, launch.count());
}

TEST_F(TrayMenuTest, FileEntriesOpenTheirFolder) {
  const std::string docs = drive_c + "/sync/docs";
  std::filesystem::create_directories(docs);
  testsupport::WriteHostFile(docs + "/a.txt", "a");
  UrlRecorder rec;
  QDesktopServices::setUrlHandler("file", &rec, "open");
  // This file is not created on disk but is reported as existing, so its entry is enabled. The
  // next add moves it to slot 1.
  tray->addRecentFile(QStringLiteral("docs: gone.txt"), QStringLiteral("C:\\sync\\docs\\gone.txt"), true);
  tray->addRecentFile(QStringLiteral("docs: a.txt"), QStringLiteral("C:\\sync\\docs\\a.txt"), true);
  tray->recentActions()[0]->trigger();  // a file: its folder
  tray->recentActions()[1]->trigger();  // deleted meanwhile, entry still enabled: nothing
  TrayFileAction folder(QStringLiteral("C:\\sync\\docs"), QStringLiteral("docs"), nullptr);
  folder.trigger();
  TrayFileAction empty(QString(), QStringLiteral("x"), nullptr);
  empty.trigger();
  QDesktopServices::unsetUrlHandler("file");
  const QString host = QString::fromStdString(docs);
  EXPECT_EQ((QList<QUrl>{QUrl::fromLocalFile(host + "/"), QUrl::fromLocalFile(host + "/")}), rec.urls);
}

TEST_F(TrayMenuTest, SyncFolderEntriesFromTheSessions) {
  const uint64_t conn = AddConnection();
  AddSession(conn, "C:\\sync\\docs", "docs");
  AddSession(conn, "D:\\", "root");
  tray->refreshSyncFolderMenu();
  QStringList texts, paths;
  for (TrayFileAction* a : tray->syncFolderActions()) {
    texts << a->iconText();
    paths << a->path();
  }
  ASSERT_EQ(2, texts.size());
  EXPECT_EQ(QStringLiteral("docs"), texts[0]);
  EXPECT_EQ(QStringLiteral("C:\\sync\\docs"), paths[0]);
  // Just the start is compared, so the exact spelling of a drive root is left open. An ordinary
  // folder is labelled by its last part, "docs".
  EXPECT_TRUE(texts[1].startsWith(QStringLiteral("D:"))) << "a drive root is shown whole: " << texts[1].toStdString();
  EXPECT_EQ(tray->syncFolderMenu()->actions().size(), 2);
  tray->refreshSyncFolderMenu();
  EXPECT_EQ(2, tray->syncFolderActions().size()) << "the old entries are deleted, not added to";
  EXPECT_EQ(2, tray->folderMenuRefreshes());
}

// Pictures (not compared): the menu in modes 1, 2, 3 and 5, blocked and unblocked, and the
// eight icons in both styles.
TEST_F(TrayMenuTest, Pictures) {
  const QString dir = QStringLiteral(UITRAY_PICTURES);
  QDir().mkpath(dir);
  const uint64_t conn = AddConnection();
  AddSession(conn, "C:\\sync\\docs", "docs");
  AddSession(conn, "C:\\sync\\photos", "photos");
  tray->refreshSyncFolderMenu();
  tray->addRecentFile(QStringLiteral("docs: report.docx"), QStringLiteral("C:\\sync\\docs\\report.docx"), true);
  tray->addRecentFile(QStringLiteral("docs: old.txt"), QStringLiteral("C:\\sync\\docs\\old.txt"), false);
  tray->addRecentFile(QStringLiteral("photos: beach.jpg"), QStringLiteral("C:\\sync\\photos\\beach.jpg"), true);
  tray->updateFileProgress({{"/docs/big.iso", "", "uploading", "2.5", "40"},
                            {"/photos/new.jpg", "", "downloading", "0.8", "12"},
                            {"/docs/wait.bin", "", "Preparing", "0", "0"}});
  tray->setStatement(QStringLiteral("Up to date"));
  for (int mode : {1, 2, 3, 5}) {
    tray->setTrayMode(mode);
    // The menu is not shown on screen here, and a mode changes which rows are visible, so its size
    // is worked out again before each grab.
    tray->menu()->adjustSize();
    EXPECT_TRUE(tray->menu()->grab().save(dir + QStringLiteral("/tray-menu-mode%1.png").arg(mode)));
  }
  tray->setTrayMode(1);
  tray->recentMenu()->adjustSize();
  EXPECT_TRUE(tray->recentMenu()->grab().save(dir + "/tray-recent.png"));
  tray->syncFolderMenu()->adjustSize();
  EXPECT_TRUE(tray->syncFolderMenu()->grab().save(dir + "/tray-folders.png"));
  tray->blockSystemTrayMenu();
  // The last size was taken in mode 5, which shows fewer rows than mode 1.
  tray->menu()->adjustSize();
  EXPECT_TRUE(tray->menu()->grab().save(dir + "/tray-menu-blocked.png"));
  tray->unblockSystemTrayMenu();
  EXPECT_TRUE(tray->menu()->grab().save(dir + "/tray-menu-unblocked.png"));
  for (bool bw : {false, true})
    for (int code = 0; code < 8; ++code) {
      tray->setIcon(code, bw);
      EXPECT_TRUE(tray->icon().pixmap(32, 32).save(dir + QStringLiteral("/tray-icon%1%2.png").arg(code).arg(bw ? "-bw" : "")));
    }
}

}  // namespace

#include "tray_menu_test.moc"
