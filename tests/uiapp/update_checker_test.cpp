// The auto-update checker against a fake ruvane.exe in the per-user root (it records its
// argv and standard input and ends with a chosen code), with the schedule's waits shortened;
// and end to end, the real ruvane.exe under Xvfb with the tray host against the update-server
// simulator, which hands out the fake updater.
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QMetaObject>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auto-update-checker.h"
#include "uiapp_support.h"
#include "update_sim.h"
#include "ruvane_xvfb.h"

namespace {

// Each test prepares the stored settings and the files next to the fake ruvane.exe, builds a
// checker with Make(), and launches through Trigger() or start(). The fake appends one JSON line
// per run to runs.jsonl, and Runs() reads that back for comparison with Expected(), which begins
// with the arguments listed here. Small control files in the same folder steer the fake:
// exit_code, exit_code_N, hold and release. Launches, exits and timers are handled by the main
// thread's event loop, so a test has to poll for a result, and must see the checker idle before it
// triggers the next run.
const std::vector<std::string> kFixed = {
    "--root-path",  "C:/Program Files (x86)/Kestrova/Tessary", "--portable-path", "C:/Users/u/AppData/Local/Tessary",
    "--os",         "windows",
    "--arch",       "i686",
    "--osversion",  "unknown"};

// One parsed line of runs.jsonl. argv holds the arguments alone, without the program name, which
// is why it can be compared directly with a list that starts at --root-path.
struct FakeRun {
  std::vector<std::string> argv;
  std::string stdin_text;
};

// The checker is not built in SetUp(): tests first install the fake, choose exit codes or change
// the waits, then call Make(). The fixture keeps no record of launches in memory; what ran is read
// from disk each time.
class CheckerTest : public uiapp::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // "ruvane" at debug level.
    Logger::Destroy();
    // Replaces the levels that HubTest::SetUp() wrote. The logger comes up again on the same log
    // path, so Log() and LogCount() keep reading the right file.
    testsupport::WriteHostFile(temp / "levels.conf", "ruvane=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                    ustring((temp / "levels.conf").c_str()), 50));
    // root_host is filled in by HubTest::SetUp(), so this must come after it. The folder has to
    // match the one AutoUpdateChecker::programPath() names, or the fake is never found.
    bin = QString::fromStdString(root_host) + "/app/bin";
    ASSERT_TRUE(QDir().mkpath(bin));
    AutoUpdateChecker::Waits w;
    // Only the start delay is shortened. The retry delay and the periodic interval keep the
    // defaults of Waits, and ScheduleAfterStartAndAfterEachExit checks the default interval of
    // 86400000 ms.
    w.first_run_ms = 20;
    AutoUpdateChecker::setWaitsForTest(w);
  }
  void TearDown() override {
    // The checker goes first, while the databases, the log and the per-user root it works with are
    // still in place.
    checker.reset();
    // The waits are static and would otherwise carry over to the next test in the same process.
    AutoUpdateChecker::setWaitsForTest(AutoUpdateChecker::Waits());
    HubTest::TearDown();
  }

  // Builds the fake from a shebang line naming the test's Python plus the text of fake_ruvane.py,
  // and stores it under the name the checker launches. exit_code applies to each run that has no
  // exit_code_N file of its own.
  void InstallFake(int exit_code = 0) {
    const QString exe = bin + "/ruvane.exe";
    QFile::remove(exe);
    const QByteArray script = QByteArray("#!" RUVANE_TEST_PYTHON "\n") +
                              [] {
                                QFile f(QStringLiteral(UIAPP_TEST_DIR "/fake_ruvane.py"));
                                // If the script can't be read, only the shebang line is left. Such
                                // a program records nothing, so the test fails later, when
                                // WaitRuns() runs out of time.
                                return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                              }();
    testsupport::WriteHostFile((bin + "/ruvane.exe").toStdString(), script.toStdString());
    // A newly written file has no execute bit, and without it the system would refuse to start the
    // script through its shebang line.
    chmod(QFile::encodeName(exe).constData(), 0755);
    SetExit(exit_code);
  }
  void SetExit(int code) { testsupport::WriteHostFile((bin + "/exit_code").toStdString(), std::to_string(code)); }
  // Runs count from 1: with exit_code at 1 and SetExitOfRun(1, 32), the first run ends with 32 and
  // the second with 1.
  void SetExitOfRun(int run, int code) {
    testsupport::WriteHostFile((bin + "/exit_code_" + QString::number(run)).toStdString(), std::to_string(code));
  }
  void Hold(bool on) {
    // A release file left from an earlier hold would let the next held run through at once, so it
    // is removed whether holding is switched on or off.
    QFile::remove(bin + "/release");
    if (on)
      testsupport::WriteHostFile((bin + "/hold").toStdString(), "");
    else
      QFile::remove(bin + "/hold");
  }
  // Lets a held run finish. The file stays until the next Hold() call removes it.
  void Release() { testsupport::WriteHostFile((bin + "/release").toStdString(), ""); }

  // Reads the whole record again on each call, so the result is a snapshot in launch order.
  std::vector<FakeRun> Runs() const {
    std::vector<FakeRun> runs;
    QFile f(bin + "/runs.jsonl");
    // The fake creates the file on its first run, so a missing file means that nothing has been
    // launched yet, not an error.
    if (!f.open(QIODevice::ReadOnly)) return runs;
    // Whole lines only: the fake may be writing its line right now.
    QByteArray text = f.readAll();
    // Cuts after the last newline: "{a}\n{b" has its newline at index 3 and is cut to 4
    // characters, leaving "{a}\n". With no newline at all the index is -1, the text is cut to 0
    // and no run is reported.
    text.truncate(text.lastIndexOf('\n') + 1);
    for (const QByteArray& line : text.split('\n')) {
      // Splitting text that ends in a newline yields one empty piece at the end, which is not a
      // run.
      if (line.trimmed().isEmpty()) continue;
      const QJsonObject o = QJsonDocument::fromJson(line).object();
      FakeRun r;
      for (const QJsonValue& a : o.value("argv").toArray()) r.argv.push_back(a.toString().toStdString());
      r.stdin_text = o.value("stdin").toString().toStdString();
      runs.push_back(r);
    }
    return runs;
  }
  // The outcome of the wait is dropped on purpose: after a timeout the caller gets the runs there
  // are, and its own size check fails with the real count. The list may also hold more than n
  // runs.
  std::vector<FakeRun> WaitRuns(size_t n, int ms = 20000) {
    uiapp::PollUntil([&] { return Runs().size() >= n; }, ms);
    return Runs();
  }
  // The checker's process has ended (its finished signal handled).
  bool WaitIdle(int ms = 20000) {
    // Also true for a process that has not been started, so wait for the run to be recorded first;
    // otherwise this can return before there was anything to wait for. The checker must exist.
    return uiapp::PollUntil([&] { return checker->process()->state() == QProcess::NotRunning; }, ms);
  }
  void Make() { checker.reset(new AutoUpdateChecker); }
  // The slot is private, so it is called by name through the meta-object. Checker and caller share
  // a thread, so the slot has run by the time this returns. The assertion shows only that the slot
  // was found, not that a process started.
  void Trigger() { ASSERT_TRUE(QMetaObject::invokeMethod(checker.get(), "slotPackageUpdate_StartFromClientManager")); }

 public:
  // Public because the setup lambdas of the command-line table call it from outside the class. The
  // build number becomes the --server-version value; a non-zero status or error, such as 2 or 5 in
  // that table, keeps the entry off the command line.
  uint64_t AddNas(const std::string& name, int32_t build, int status = 0, int err = 0) {
    const uint64_t id = AddConnection(name);
    VersionInfo v;
    v.major = 3;
    v.minor = 1;
    v.build_number = build;
    EXPECT_EQ(0, SystemDB::setLinkByConnection(id, 1));
    EXPECT_EQ(0, SystemDB::setPackageVersion(id, v));
    EXPECT_EQ(0, SystemDB::setConnectionStatus(id, status));
    EXPECT_EQ(0, SystemDB::setConnectionErr(id, err));
    return id;
  }

  // The vectors are compared element by element, so the order counts: fixed arguments, installer
  // kind, client version, then whatever the settings add.
  std::vector<std::string> Expected(const std::string& installer, const std::vector<std::string>& more) const {
    std::vector<std::string> a = kFixed;
    a.insert(a.end(), {"--installer", installer, "--client-version", "3320"});
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  QString bin;
  // Null until Make() is called, so Trigger() and WaitIdle() must not be used earlier.
  std::unique_ptr<AutoUpdateChecker> checker;
};

// --- The command line and standard input. ----------------------------------------------------

struct ArgRow {
  const char* name;
  // Changes the stored settings before the launch. Nothing undoes it, so each row starts from what
  // the rows above it left behind.
  std::function<void(CheckerTest&)> setup;
  std::vector<std::string> more;  // after the client version
  // The exact text expected on standard input. The proxy password travels this way, while the
  // command line carries only "-" in its place.
  const char* stdin_text;
};

// One checker serves all six rows, which also shows that the settings are read afresh for each
// launch and not kept from construction.
TEST_F(CheckerTest, CommandLineOfEachSetting) {
  InstallFake();
  const ArgRow rows[] = {
      {"no NAS, no proxy", [](CheckerTest&) {}, {}, ""},
      {"two NAS, the highest first",
       [](CheckerTest& t) {
         // The lower build is stored first, so the expected order 3400, 3300 can't come from
         // insertion order.
         t.AddNas("nas1", 3300);
         t.AddNas("nas2", 3400);
       },
       {"--server-version", "3400", "--server-version", "3300"},
       ""},
      {"a paused NAS and one in error are left out",
       [](CheckerTest& t) {
         // These two have the highest builds of all, 3500 and 3600, so if either were let in it
         // would stand at the front of the list.
         t.AddNas("nas3", 3500, 2);
         t.AddNas("nas4", 3600, 0, 5);
       },
       {"--server-version", "3400", "--server-version", "3300"},
       ""},
      {"proxy in use with empty user and password",
       [](CheckerTest&) {
         // Empty credentials are still passed: the user name as an empty argument and the password
         // as "-", with nothing on standard input.
         ProxyInfo p;
         p.use_proxy = true;
         p.proxy_ip = "10.0.0.1";
         p.proxy_port = 3128;
         setProxySetting(p);
       },
       {"--server-version", "3400", "--server-version", "3300", "--proxy-server", "10.0.0.1", "--proxy-port", "3128",
        "--proxy-username", "", "--proxy-password", "-"},
       ""},
      {"proxy with a password",
       [](CheckerTest&) {
         ProxyInfo p;
         p.use_proxy = true;
         p.proxy_ip = "proxy.lan";
         p.proxy_port = 8080;
         p.user_name = "bob";
         // Holds a space and a two-byte UTF-8 letter, so the row also shows that the bytes reach
         // standard input unchanged and unquoted.
         p.password = "p\xc3\xa4ss word";
         setProxySetting(p);
       },
       {"--server-version", "3400", "--server-version", "3300", "--proxy-server", "proxy.lan", "--proxy-port", "8080",
        "--proxy-username", "bob", "--proxy-password", "-"},
       "p\xc3\xa4ss word"},
      {"proxy switched off",
       [](CheckerTest&) {
         // Flips only the switch and leaves server, user and password stored, so their absence
         // from the command line is due to the switch alone.
         ProxyInfo p = getProxySetting();
         p.use_proxy = false;
         setProxySetting(p);
       },
       {"--server-version", "3400", "--server-version", "3300"},
       ""},
  };
  Make();
  size_t n = 0;
  for (const ArgRow& row : rows) {
    SCOPED_TRACE(row.name);
    row.setup(*this);
    Trigger();
    // n grows by one per row. The exact size check below catches a second launch from one trigger
    // as well as a missing one.
    const std::vector<FakeRun> runs = WaitRuns(++n);
    ASSERT_EQ(n, runs.size());
    EXPECT_EQ(Expected("portable", row.more), runs.back().argv);
    EXPECT_EQ(row.stdin_text, runs.back().stdin_text);
    // A trigger is ignored while a run is still going, so the next row would get no launch without
    // this wait.
    ASSERT_TRUE(WaitIdle());
  }
  // The password stood on no command line and in no log line.
  for (const FakeRun& r : Runs())
    for (const std::string& a : r.argv) EXPECT_EQ(std::string::npos, a.find("ss word"));
  // The search uses only the plain ASCII tail of the password, so a match does not depend on how
  // the accented letter might be written in the log.
  EXPECT_EQ(std::string::npos, Log().find("ss word"));
  EXPECT_EQ(n, LogCount("Start ruvane.\n"));
}

TEST_F(CheckerTest, FailedVersionListGivesNoServerVersion) {
  InstallFake();
  AddNas("nas1", 3400);
  // The NAS is stored before the database is closed. The missing --server-version therefore comes
  // from the failed read and not from an empty table, and the launch still takes place.
  SystemDB::destroy();
  Make();
  Trigger();
  ASSERT_EQ(1u, WaitRuns(1).size());
  EXPECT_EQ(Expected("portable", {}), Runs()[0].argv);
  EXPECT_NE(std::string::npos, Log().find("Failed to get package version list.")) << Log();
}

// The installer kind is read once per process: one case each.
void WriteInfo(const std::string& drive_c, const std::string& text) {
  // The same folder as --root-path, seen through the drive mapping. Creating it again does no
  // harm, so a test may call this twice to replace INFO.
  std::filesystem::create_directories(drive_c + "/Program Files (x86)/Kestrova/Tessary");
  testsupport::WriteHostFile(drive_c + "/Program Files (x86)/Kestrova/Tessary/INFO", text);
}

TEST_F(CheckerTest, InstallerWithoutInfoIsPortable) { EXPECT_EQ("portable", AutoUpdateChecker::getInstallerType()); }

// INFO exists here but has no installer entry. That gives "unknown", while a missing file gives
// "portable".
TEST_F(CheckerTest, InstallerWithoutTheKeyIsUnknown) {
  WriteInfo(drive_c, "[Version]\nmajor_version=3\n");
  EXPECT_EQ("unknown", AutoUpdateChecker::getInstallerType());
}

TEST_F(CheckerTest, InstallerFromInfoAndKeptForTheProcess) {
  WriteInfo(drive_c, "[Version]\nmajor_version=3\n[Package]\ninstaller=msi\n");
  EXPECT_EQ("msi", AutoUpdateChecker::getInstallerType());
  // The file now says exe, yet both the next call and the command line further down must still say
  // msi, because the first answer is kept.
  WriteInfo(drive_c, "[Package]\ninstaller=exe\n");
  EXPECT_EQ("msi", AutoUpdateChecker::getInstallerType());
  InstallFake();
  Make();
  Trigger();
  ASSERT_EQ(1u, WaitRuns(1).size());
  EXPECT_EQ(Expected("msi", {}), Runs()[0].argv);
}

// --- The schedule. ---------------------------------------------------------------------------

TEST_F(CheckerTest, ScheduleAfterStartAndAfterEachExit) {
  InstallFake(1);
  // The first run asks for a retry with 32; the general code 1 then holds for the second run,
  // which must not lead to a quick third one.
  SetExitOfRun(1, 32);
  Make();
  EXPECT_FALSE(checker->isStarted());
  checker->start();
  EXPECT_TRUE(checker->isStarted());
  EXPECT_TRUE(Runs().empty());  // the first launch waits for the start delay
  ASSERT_EQ(1u, WaitRuns(1).size());
  // 32: another launch after the retry delay.
  ASSERT_EQ(2u, WaitRuns(2).size());
  ASSERT_TRUE(WaitIdle());
  // The condition never holds, so this simply runs events for 300 ms and gives an unwanted third
  // launch time to show itself.
  uiapp::PollUntil([] { return false; }, 300);
  // 1: nothing before the periodic launch, which comes a whole interval after the exit.
  EXPECT_EQ(2u, Runs().size());
  EXPECT_TRUE(checker->isStarted());
  // The remaining time must exceed 86340000 ms, that is, the timer was set running less than a
  // minute ago.
  EXPECT_GT(checker->updateTimer()->remainingTime(), 86400000 - 60000);
  // Shows that neither the 20 ms start delay nor the retry delay has been left behind as the
  // timer's interval.
  EXPECT_EQ(86400000, checker->updateTimer()->interval());
}

TEST_F(CheckerTest, PeriodicLaunchRepeats) {
  InstallFake(0);
  AutoUpdateChecker::Waits w;
  w.first_run_ms = 20;
  // With the default interval the repeat could not be seen within a test. More than four runs may
  // turn up because the timer keeps going, hence the comparison with at least four.
  w.interval_ms = 50;
  AutoUpdateChecker::setWaitsForTest(w);
  Make();
  checker->start();
  // The start's launch, then the timer's, each once the last run ended.
  ASSERT_GE(WaitRuns(4).size(), 4u);
}

TEST_F(CheckerTest, TriggerWhileRuvaneRunsStartsNothing) {
  InstallFake(0);
  // Keeps the first run alive. The fake records its run before it waits, so WaitRuns(1) can
  // succeed while the process is still held.
  Hold(true);
  Make();
  Trigger();
  ASSERT_EQ(1u, WaitRuns(1).size());
  Trigger();
  QMetaObject::invokeMethod(checker.get(), "slotLaunchRuvane_StartFromTimer");
  uiapp::PollUntil([] { return false; }, 300);
  EXPECT_EQ(1u, Runs().size());
  // Two triggers and one timer call were made. Both triggers count, even the one that launched
  // nothing, and the timer's call does not.
  EXPECT_EQ(2, checker->checkCount());
  Release();
  ASSERT_TRUE(WaitIdle());
  // Also clears the release file, so the last run is neither held nor influenced by the earlier
  // hold.
  Hold(false);
  Trigger();
  EXPECT_EQ(2u, WaitRuns(2).size());
}

TEST_F(CheckerTest, StopKillsARunningRuvane) {
  // 32 is the code that normally brings another launch, so it would expose a stop that still acted
  // on the exit code.
  InstallFake(32);
  Hold(true);
  Make();
  checker->start();
  ASSERT_EQ(1u, WaitRuns(1).size());
  ASSERT_TRUE(uiapp::PollUntil([&] { return checker->process()->state() == QProcess::Running; }, 5000));
  checker->stop();
  // No events are run between stop() and this check, so stop() itself has to wait until the
  // process is gone.
  EXPECT_EQ(QProcess::NotRunning, checker->process()->state());
  // CrashExit is how QProcess reports a process ended by a signal, which tells the kill apart from
  // a normal exit.
  EXPECT_EQ(QProcess::CrashExit, checker->process()->exitStatus());
  EXPECT_FALSE(checker->isStarted());
  EXPECT_EQ(1, checker->stopCount());
  // Its end starts nothing and restarts no timer.
  uiapp::PollUntil([] { return false; }, 200);
  EXPECT_EQ(1u, Runs().size());
  EXPECT_FALSE(checker->isStarted());
}

TEST_F(CheckerTest, MissingRuvaneIsLoggedAndNothingElseHappens) {
  Make();
  Trigger();
  // The log is read straight after the trigger without polling, so the failed start must be
  // noticed and logged within the slot call itself.
  EXPECT_NE(std::string::npos, Log().find("Failed to start ruvane.")) << Log();
  EXPECT_EQ(QProcess::NotRunning, checker->process()->state());
  EXPECT_FALSE(checker->isStarted());
}

TEST_F(CheckerTest, PrivateSlotsInOrderAndChildren) {
  const QMetaObject& mo = AutoUpdateChecker::staticMetaObject;
  const char* const names[] = {"slotPackageUpdate_StartFromClientManager()", "slotLaunchRuvane_StartFromTimer()",
                               "slotRuvaneFinished_StartFromQProcess(int,QProcess::ExitStatus)"};
  // The difference leaves out what QObject brings along, so the class declares exactly these three
  // slots and no signals.
  ASSERT_EQ(3, mo.methodCount() - mo.methodOffset());
  for (int i = 0; i < 3; ++i) {
    const QMetaMethod m = mo.method(mo.methodOffset() + i);
    EXPECT_EQ(QByteArray(names[i]), m.methodSignature());
    EXPECT_EQ(QMetaMethod::Private, m.access());
  }
  Make();
  EXPECT_EQ(nullptr, checker->parent());
  // As children of the checker, the timer and the process are deleted with it and would follow it
  // to another thread.
  EXPECT_EQ(checker.get(), checker->updateTimer()->parent());
  EXPECT_EQ(checker.get(), checker->process()->parent());
  EXPECT_FALSE(checker->updateTimer()->isSingleShot());
}

TEST_F(CheckerTest, ProgramPathIsTheAppFolderOfThePerUserRoot) {
  // The per-user root is given to the program as a C: path, but the result must be the host path
  // behind the mapped drive, since that is what gets executed.
  EXPECT_EQ(QString::fromStdString(root_host) + "/app/bin/ruvane.exe", AutoUpdateChecker::programPath());
}

// --- End to end. ------------------------------------------------------------------------------

TEST_F(CheckerTest, RealRuvaneRunsTheUpdaterWithBothPaths) {
  ruvanetest::XvfbTray x;
  std::string why;
  ASSERT_TRUE(x.Start(true, why)) << why;
  UpdateServerSim sim;
  ASSERT_TRUE(sim.Start()) << sim.error();
  QFile py(QStringLiteral(RUVANE_TEST_DIR "/fake_updater.py"));
  ASSERT_TRUE(py.open(QIODevice::ReadOnly));
  // The same shebang method as for the fake ruvane: the downloaded bytes must be a program that
  // can be started as they are.
  const QByteArray updater = QByteArray("#!" RUVANE_TEST_PYTHON "\n") + py.readAll();
  ASSERT_TRUE(sim.ServeFile("updater.exe", updater.toStdString()));
  // The checksum is taken over the very bytes handed to ServeFile(), shebang line included.
  // Hashing fake_updater.py itself would give another value.
  const QJsonObject answer{{"updater", QJsonObject{{"name", "updater.exe"},
                                                  {"url", QString::fromStdString(sim.Url("/files/updater.exe"))},
                                                  {"checksum", QString::fromLatin1(QCryptographicHash::hash(
                                                                   updater, QCryptographicHash::Md5).toHex())}}}};
  ASSERT_TRUE(sim.Answer(QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString()));

  ASSERT_TRUE(QFile::copy(RUVANE_EXE, bin + "/ruvane.exe"));
  const QString app = QString::fromStdString(root_host) + "/app";
  ASSERT_TRUE(QDir().mkpath(app + "/conf"));
  ASSERT_TRUE(QDir().mkpath(app + "/log_template"));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(root_host) + "/log"));
  // Points the real ruvane at the simulator's port, which is known only once the simulator has
  // started.
  testsupport::WriteHostFile((app + "/conf/update.conf").toStdString(),
                             "[server]\nhost=127.0.0.1:" + std::to_string(sim.port()) + "\npath=/update\n");
  testsupport::WriteHostFile((app + "/log_template/syncfolder_c.debug").toStdString(), "ruvane=7\n");
  const std::string record = (temp / "updater-runs.jsonl");
  // Environment variables set here pass down through ruvane to the updater, which is how the
  // updater learns where to write its record.
  setenv("FAKE_UPDATER_RECORD", record.c_str(), 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);  // the child's; this process keeps its platform
  setenv("WIN32_RUNTIME_DIR", (temp / "run").c_str(), 1);
  // Its build number is what the query check at the end looks for as server=3400.
  AddNas("nas1", 3400);

  Make();
  Trigger();
  // Waits for a complete line, not just for the file to exist, so that the JSON parsed below is
  // not cut short. On a timeout ruvane's own log is printed.
  ASSERT_TRUE(uiapp::PollUntil(
      [&] { return testsupport::ReadHostFile(record).find('\n') != std::string::npos; }, 60000))
      << testsupport::ReadHostFile(root_host + "/log/ruvane.log");
  // The updater's record can appear while ruvane is still running, and the exit status is only
  // meaningful after ruvane has ended.
  ASSERT_TRUE(WaitIdle(30000));
  EXPECT_EQ(QProcess::NormalExit, checker->process()->exitStatus());
  EXPECT_EQ(0, checker->process()->exitCode());
  // The environment belongs to the whole process, so the platform goes back to the tests' own
  // value.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  unsetenv("FAKE_UPDATER_RECORD");

  const QJsonObject run = QJsonDocument::fromJson(QByteArray::fromStdString(
                                                      testsupport::ReadHostFile(record)).split('\n')[0])
                              .object();
  QStringList argv;
  for (const QJsonValue& a : run.value("argv").toArray()) argv << a.toString();
  EXPECT_EQ((QStringList{"--root-path", "C:/Program Files (x86)/Kestrova/Tessary", "--portable-path",
                         "C:/Users/u/AppData/Local/Tessary"}),
            argv);
  // The query carried what the checker knows.
  const std::vector<Json::Value> requests = sim.Requests(1);
  // Must stop the test here, because the next check indexes the first request.
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(std::string::npos, requests[0]["raw_query"].asString().find("client=3320&server=3400&os=windows"))
      << requests[0]["raw_query"].asString();
  // The updater ran in the user's own temporary folder.
  EXPECT_NE(std::string::npos, run.value("cwd").toString().toStdString().find("/AppData/Local/Temp"));
}

}  // namespace
