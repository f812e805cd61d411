// The launcher's objects in this process (the progress dialog through an upgrade, and its
// pictures), and launcher.exe as a child on the fixture installation: first run, the same
// version again, a second instance while the first waits for pellora to close, and the close
// request before the app folder moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <thread>

#include "fake_window_process.h"
#include "handler-thread.h"
#include "launcher.h"
#include "launcher_fixture.h"
#include "notify-adapter.h"
#include "service.h"
#include "ui-string-table.h"

// Two groups of tests share the fixture installation: one builds a Launcher in this process and
// runs Qt's event loop, the other runs launcher.exe as a child process. In both, a test lays out
// the shipped INFO, the archive and any installed copy first, makes a pass, and then judges it by
// the fake pellora's record, the files in the app folder and the log. The in-process tests also
// attach a DialogTrace before the pass, because the dialog's states in between are gone once it
// ends. Pellora runs as a process of its own, so its record is waited for and not read at once.
extern char** environ;

namespace {

using namespace launchertest;
using testsupport::FakeWindowProcess;

// Class and title given to the fake pellora window. service_test.cpp spells the same two strings
// out again, so a change has to reach both files.
const char* const kClass = "QTrayIconMessageWindowClassKestrovaTessary";
const char* const kTitle = "QTrayIconMessageWindowKestrovaTessary";

class ProgramFixture : public LauncherFixture {
 protected:
  void SetUp() override {
    LauncherFixture::SetUp();
    // Qt reads this variable when the QApplication is constructed, so it has to be set before
    // that. With it the dialog can be shown and grabbed on a machine without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
};

// What the dialog went through, seen from the main thread right after the launcher's own
// slots ran.
struct DialogTrace : public QObject {
  // Make the trace after the Launcher and before the pass. Qt calls the slots of one signal in the
  // order they were connected, so these lambdas see the dialog as the earlier slots left it.
  explicit DialogTrace(Launcher& l) : launcher(l) {
    l.dialog()->installEventFilter(this);
    auto value = [this] {
      const int v = launcher.dialog()->value();
      // Only changes are kept: 0, 0, 1, 1, 2 is stored as 0, 1, 2. A step backwards is stored too,
      // so the sorted check in the test can catch it.
      if (values.empty() || values.back() != v) values.push_back(v);
      // The value may jump past 50, so the first one at or above it is taken. The picture must be
      // grabbed now, since the next signal repaints the dialog.
      if (v >= 50 && halfway.isNull()) halfway = launcher.dialog()->grab();
    };
    auto label = [this] {
      const QString text = launcher.dialog()->labelText();
      if (labels.isEmpty() || labels.back() != text) labels << text;
      // String 80 stands for success here: the first-run test expects it as the last label, and
      // the failed-upgrade test expects it not to come.
      if (text == uiString(80) && ready.isNull()) ready = launcher.dialog()->grab();
    };
    // Passing this as the context object makes Qt run the lambda in the trace's thread, even for a
    // signal emitted in another one. Widgets may be touched only from the GUI thread. The
    // connections also end with the trace.
    connect(&Notify_Adapter::instance(), &Notify_Adapter::sigUpdateProgress, this, value);
    connect(l.worker(), &ServiceWorker::sigUpdateProgress, this, value);
    connect(&Notify_Adapter::instance(), &Notify_Adapter::sigUpdateDialogText, this, label);
    connect(l.worker(), &ServiceWorker::sigSetLabelText, this, label);
  }
  // Label and value are read at the moment of the Show event, before later signals change them.
  // Returning false lets the dialog handle its events as usual.
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show) {
      ++shows;
      shown_label = launcher.dialog()->labelText();
      shown_value = launcher.dialog()->value();
      if (start.isNull()) start = launcher.dialog()->grab();
    } else if (e->type() == QEvent::Hide) {
      ++hides;
    }
    return false;
  }

  // The trace must not outlive the launcher. The tests declare it after the Launcher, so it is
  // destroyed first.
  Launcher& launcher;
  int shows = 0, hides = 0;
  QString shown_label;
  // The dialog's range is 0 to 100, so -1 means that no Show event came, and the test's check for
  // 0 cannot pass by accident.
  int shown_value = -1;
  std::vector<int> values;
  QStringList labels;
  QPixmap start, halfway, ready;
};

// Each test gets its own QApplication. It is a member of the fixture, so it is destroyed only
// after the Launcher and the trace, which are locals of the test body.
class LauncherObjects : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    // QApplication keeps a reference to argc and uses argv for its whole life, so both are static
    // and not locals of SetUp.
    static int argc = 1;
    static char name[] = "launcher_program_tests";
    static char* argv[] = {name, nullptr};
    app_object_ = std::make_unique<QApplication>(argc, argv);
    initUiStringTable();
  }

  // One pass of the launcher: sigStart, the worker's sequence, LaunchDone's quit.
  int RunPass(Launcher& l) {
    // The arguments are stored before the worker's thread is started, so the write cannot race
    // with the worker reading them.
    l.worker()->service()->SetLaunchArguments({"a b", "x"});
    l.worker()->handlerThread()->start(QThread::InheritPriority);
    // A pass that never quits would block the test run. After 60 s the loop ends with 99, which
    // fails the callers' check for 0.
    QTimer::singleShot(60000, [] { QCoreApplication::exit(99); });
    emit l.sigStart();
    return QApplication::exec();
  }

  std::unique_ptr<QApplication> app_object_;
};

// A null pixmap yields no file and the result of the save is not looked at, so the test checks the
// halfway and ready pictures for null itself.
void SavePicture(const QPixmap& p, const char* name) {
  const QString dir = QStringLiteral(TEST_OUTPUT_DIR "/pictures");
  QDir().mkpath(dir);
  p.save(dir + "/" + name, "PNG");
}

TEST_F(LauncherObjects, FirstRunShowsTheDialogThroughTheUpgrade) {
  // The 120 pages, INFO, pellora.exe and update.conf make 123 files on a scale of 0 to 100. A
  // handful of entries could not give the more than 50 different values expected below.
  MakePackage(3320, "tar.gz", 120);
  WriteShippedInfo(3320);
  {
    Launcher l(installation_, app_);
    ProcessingProgressDialog* d = l.dialog();
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(uiString(13), d->windowTitle());
    // The bits for the window's type are masked out, so only the hints are compared. An added
    // hint, such as a close button, would fail here.
    EXPECT_EQ(Qt::WindowTitleHint | Qt::WindowSystemMenuHint,
              d->windowFlags() & ~(Qt::Window | Qt::Dialog) & ~Qt::WindowType_Mask);
    EXPECT_EQ(400, d->minimumWidth());
    EXPECT_EQ(400, d->maximumWidth());
    EXPECT_EQ(Qt::WindowModal, d->windowModality());
    EXPECT_EQ(QStringLiteral(" QProgressDialog { background-color: WhiteSmoke; \n  vertical-align: middle } "),
              d->styleSheet());
    EXPECT_EQ(QStringLiteral("Arial"), d->font().family());
    // By default QProgressDialog resets itself on reaching its maximum. With that off it can stay
    // at 100 while the last label is shown.
    EXPECT_FALSE(d->autoReset());
    EXPECT_EQ(0, d->minimum());
    EXPECT_EQ(100, d->maximum());
    // QProgressDialog creates a cancel button by default, so its absence shows that it was taken
    // away on purpose.
    EXPECT_EQ(nullptr, d->findChild<QPushButton*>()) << "no cancel button";
    DialogTrace trace(l);
    EXPECT_EQ(0, RunPass(l));
    EXPECT_EQ(1, trace.shows);
    EXPECT_EQ(uiString(278), trace.shown_label);
    EXPECT_EQ(0, trace.shown_value);
    ASSERT_FALSE(trace.values.empty());
    EXPECT_EQ(100, trace.values.back());
    EXPECT_GT(trace.values.size(), 50u) << "progress per entry";
    EXPECT_TRUE(std::is_sorted(trace.values.begin(), trace.values.end()));
    EXPECT_EQ((QStringList{uiString(278), uiString(80)}), trace.labels);
    EXPECT_FALSE(d->isVisible());
    EXPECT_GE(trace.hides, 1);
    SavePicture(trace.start, "launcher-progress-start.png");
    SavePicture(trace.halfway, "launcher-progress-halfway.png");
    SavePicture(trace.ready, "launcher-progress-ready.png");
    EXPECT_FALSE(trace.halfway.isNull());
    EXPECT_FALSE(trace.ready.isNull());
  }
  EXPECT_EQ("cwd " + app_host_ + "/bin\nargc 2\narg a b\narg x\n", WaitRecord());
  EXPECT_EQ(Info(3320), ReadHostFile(app_host_ + "/INFO"));
}

TEST_F(LauncherObjects, SameVersionNeverShowsTheDialog) {
  // Equal builds with pellora present call for no upgrade. No archive is made, and the surviving
  // marker shows that the app folder was not replaced.
  MakeInstalled(3320);
  WriteShippedInfo(3320);
  Launcher l(installation_, app_);
  DialogTrace trace(l);
  EXPECT_EQ(0, RunPass(l));
  EXPECT_EQ(0, trace.shows);
  EXPECT_FALSE(l.dialog()->isVisible());
  EXPECT_TRUE(trace.values.empty());
  EXPECT_TRUE(fs::exists(app_host_ + "/old-marker"));
  EXPECT_EQ("cwd " + app_host_ + "/bin\nargc 2\narg a b\narg x\n", WaitRecord());
  EXPECT_NE(std::string::npos, Log().find("no need to upgrade\n"));
}

TEST_F(LauncherObjects, FailedUpgradeKeepsTheDialogTextAndStillStartsPellora) {
  MakeInstalled(3320);
  // Build 3320 against 3400 asks for an upgrade, and the archive made next cannot be extracted.
  // The marker then shows that the old copy came back, and the record that its pellora was
  // started.
  WriteShippedInfo(3400);
  MakeArchive("hostile", PackageHost(), {"fifo"});
  Launcher l(installation_, app_);
  DialogTrace trace(l);
  EXPECT_EQ(0, RunPass(l));
  EXPECT_EQ(1, trace.shows);
  EXPECT_FALSE(trace.labels.contains(uiString(80)));
  EXPECT_TRUE(fs::exists(app_host_ + "/old-marker"));
  EXPECT_EQ("cwd " + app_host_ + "/bin\nargc 2\narg a b\narg x\n", WaitRecord());
  EXPECT_NE(std::string::npos, Log().find("Failed to upgrade packge\n"));
}

// launcher.exe as the installation has it: a copy in I\bin.
class LauncherProgram : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    // The launcher finds images, log and package relative to its own bin folder, so it has to run
    // from a copy inside the installation.
    exe_ = install_host_ + "/bin/launcher.exe";
    fs::copy_file(LAUNCHER_EXE, exe_);
    WriteHostFile(install_host_ + "/images/ico_72_tessary.png", "");
  }

  testsupport::ChildResult Run(const std::vector<std::string>& args) {
    std::vector<std::string> all{exe_};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunChild(exe_, all);
  }

  // A launcher left running; its exit code once it ends (-1 on a signal).
  pid_t Start(const std::vector<std::string>& args) {
    // argv points into these strings, so they must stay alive and unchanged until posix_spawn
    // returns. The closing null pointer ends the list.
    std::vector<std::string> all{exe_};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 goes to /dev/null, so that what the launcher prints does not mix with the
    // test's own output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe_.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  static int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

  // The child logs below the per-user root, while Log() reads the file of the Logger in this
  // process. The CRs are dropped so that searches ending in "\n" match.
  std::string UserLog() const {
    std::string text = ReadHostFile(HostOf(user_root_) + "/log/launcher.log");
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  }

  std::string exe_;
};

TEST_F(LauncherProgram, FirstRunInstallsAndStartsPelloraWithTheArguments) {
  MakePackage(3320);
  WriteShippedInfo(3320);
  // The blank and the trailing backslash test the quoting: an undoubled backslash before the
  // closing quote would escape it and draw "next" into the same argument.
  auto r = Run({"a b", "C:\\dir\\", "next"});
  ASSERT_TRUE(r.ran);
  EXPECT_EQ(0, r.exit_code);
  EXPECT_EQ("lib path = '" + install_host_ + "/bin/plugins'\n", r.out);
  EXPECT_EQ("cwd " + app_host_ + "/bin\nargc 3\narg a b\narg C:\\dir\\\narg next\n", WaitRecord());
  EXPECT_EQ(Info(3320), ReadHostFile(app_host_ + "/INFO"));
  const std::string log = UserLog();
  EXPECT_NE(std::string::npos, log.find("[DEBUG] launcher(")) << "the level file's debug level holds";
  EXPECT_NE(std::string::npos, log.find("extract package: 'C:/Program Files (x86)/Kestrova/Tessary/package/tessary.qab'"));
  EXPECT_NE(std::string::npos, log.find("done\n"));

  // The same version again: pellora is started, the copy left as it is.
  fs::remove(record_);
  WriteHostFile(app_host_ + "/old-marker", "kept");
  r = Run({});
  EXPECT_EQ(0, r.exit_code);
  // The first run's record was removed above. Otherwise WaitRecord would find it at once and
  // return the old arguments.
  EXPECT_EQ("cwd " + app_host_ + "/bin\nargc 0\n", WaitRecord());
  EXPECT_TRUE(fs::exists(app_host_ + "/old-marker"));
  EXPECT_NE(std::string::npos, UserLog().find("no need to upgrade\n"));
}

TEST_F(LauncherProgram, PelloraIsAskedToCloseBeforeTheAppFolderMoves) {
  MakePackage(3400);
  WriteShippedInfo(3400);
  MakeInstalled(3320);
  FakeWindowProcess window(FAKE_WINDOW_EXE, kClass, kTitle, dir_ / "window", "close:1", app_host_ + "/old-marker");
  // The window has to exist before the launcher looks for one, or nothing would be asked to close.
  ASSERT_NE(nullptr, window.WaitFound());
  auto r = Run({});
  EXPECT_EQ(0, r.exit_code);
  // The last word tells whether old-marker existed when the message arrived, so "present" proves
  // that the request came before the folder moved.
  EXPECT_EQ((std::vector<std::string>{"22 1 1 present"}), window.Lines());
  EXPECT_EQ(Info(3400), ReadHostFile(app_host_ + "/INFO"));
  EXPECT_FALSE(fs::exists(app_host_ + "/old-marker"));
  EXPECT_FALSE(fs::exists(app_host_ + "_tmp"));
  EXPECT_EQ("cwd " + app_host_ + "/bin\nargc 0\n", WaitRecord());
}

TEST_F(LauncherProgram, SecondInstanceEndsAtOnceAndStartsNothing) {
  MakePackage(3400);
  WriteShippedInfo(3400);
  MakeInstalled(3320);
  // A window in "take" mode records the messages but stays open, which holds the first launcher in
  // its close loop. It is held by pointer so that the test can end it midway.
  auto window = std::make_unique<FakeWindowProcess>(FAKE_WINDOW_EXE, kClass, kTitle, dir_ / "window", "take");
  ASSERT_NE(nullptr, window->WaitFound());
  pid_t first = Start({"first"});
  ASSERT_GT(first, 0);
  ASSERT_GE(window->WaitLines(1).size(), 1u) << "the first waits for pellora to close";

  auto r = Run({"second"});
  EXPECT_EQ(0, r.exit_code);
  EXPECT_FALSE(fs::exists(record_)) << "the second started nothing";
  EXPECT_NE(std::string::npos, UserLog().find("app has already launched, return\n"));

  window.reset();  // pellora goes: the first carries on
  EXPECT_EQ(0, Wait(first));
  EXPECT_EQ("cwd " + app_host_ + "/bin\nargc 1\narg first\n", WaitRecord());
  EXPECT_EQ(Info(3400), ReadHostFile(app_host_ + "/INFO"));
}

TEST_F(LauncherProgram, MissingPelloraAfterAFailedUpgradeStillEndsWithZero) {
  // The builds are equal, but the missing pellora.exe still calls for an upgrade. That fails on
  // the broken archive, the old copy returns without a pellora.exe, and the start fails with 2,
  // file not found.
  WriteShippedInfo(3320);
  MakeInstalled(3320, false);
  WriteHostFile(PackageHost(), "not an archive");
  auto r = Run({});
  EXPECT_EQ(0, r.exit_code);
  const std::string log = UserLog();
  EXPECT_NE(std::string::npos, log.find("Failed to upgrade packge\n"));
  EXPECT_NE(std::string::npos, log.find("Failed to launch UI binary(err: 2)\n"));
  EXPECT_TRUE(fs::exists(app_host_ + "/old-marker")) << "the old copy is back";
}

}  // namespace

namespace {

// The installation as install/make-package.cmake lays it out (the script the `package` target
// runs), with the fake in place of pellora: launcher.exe from its bin installs that archive.
TEST_F(LauncherProgram, PackageOfTheBuildScriptInstalls) {
  const std::string gen = dir_ / "generated";
  fs::create_directories(gen + "/help");
  fs::create_directories(gen + "/images");
  WriteHostFile(gen + "/help/help_enu.html", "<html></html>");
  WriteHostFile(gen + "/images/ico_72_tessary.png", "");
  WriteHostFile(gen + "/INFO", Info(3320));
  const std::string programs = dir_ / "programs";
  fs::create_directories(programs);
  fs::copy_file(FAKE_PELLORA_EXE, programs + "/pellora.exe");
  const std::string stage = dir_ / "app-stage";
  // In script mode CMake sees only the -D definitions given before -P, so their place in this list
  // matters.
  auto made = testsupport::RunChild(
      CMAKE_EXE, {CMAKE_EXE, "-DSOURCE=" INSTALL_SOURCE_DIR, "-DGENERATED=" + gen, "-DSTAGE=" + stage,
                  "-DINSTALLATION=" + install_host_, "-DPROGRAMS=" + programs + "/pellora.exe",
                  std::string("-DLAUNCHER=") + LAUNCHER_EXE, "-P", INSTALL_SOURCE_DIR "/make-package.cmake"});
  ASSERT_TRUE(made.ran);
  ASSERT_EQ(0, made.exit_code) << made.out;
  ASSERT_TRUE(fs::exists(PackageHost()));
  ASSERT_TRUE(fs::exists(install_host_ + "/log/launcher.debug"));
  exe_ = install_host_ + "/bin/launcher.exe";
  ASSERT_TRUE(fs::exists(exe_));

  auto r = Run({"--open-folder"});
  EXPECT_EQ(0, r.exit_code);
  EXPECT_EQ("cwd " + app_host_ + "/bin\nargc 1\narg --open-folder\n", WaitRecord());
  // Every file of the staged folder arrived, with its content.
  std::vector<std::string> staged, installed;
  // TreeOf returns sorted relative names, so equal lists mean that no file is missing and none was
  // added. Folders are left out of the comparison.
  for (const std::string& e : TreeOf(stage))
    if (fs::is_regular_file(stage + "/" + e)) staged.push_back(e);
  for (const std::string& e : TreeOf(app_host_))
    if (fs::is_regular_file(app_host_ + "/" + e)) installed.push_back(e);
  EXPECT_EQ(staged, installed);
  // Two empty lists would be equal as well; this known file shows that the stage was really
  // filled.
  EXPECT_NE(staged.end(), std::find(staged.begin(), staged.end(), "conf/update.conf"));
  for (const std::string& e : staged) EXPECT_EQ(ReadHostFile(stage + "/" + e), ReadHostFile(app_host_ + "/" + e)) << e;
}

}  // namespace
