// PelloraMain in the test's own process (one per case): the first-run state, the migration's
// failure, the database error, Winsock's failure and ui.pid. The test acts on the program
// from a thread of its own through queued calls on the GUI thread, once the application
// exists: it answers boxes and closes windows as a user would.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "autoconn-worker.h"
#include "conn-finder.h"
#include "conn-finder-result.h"
#include "connection-info.h"
#include "connection-test.h"
#include "fake_dravik_sim.h"
#include "gui_script.h"
#include "host_files.h"
#include "named_process.h"
#include "loopback.h"
#include "system-db.h"
#include "pellora-main.h"
#include "pellora-start.h"
#include "qt-single-application.h"
#include "user-root.h"
#include "win32.h"

extern char** environ;

namespace {

using testsupport::GuiScript;
using testsupport::VisibleBox;
using testsupport::VisibleWizard;

class PelloraMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    std::filesystem::create_directories(temp / "c");
    setenv("WIN32_DRIVE_C", (temp / "c").c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (temp / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The start ends Explorer processes by name: only the test's own may be seen.
    setenv("WIN32_PROCESS_SCOPE", "descendants", 1);
    WCHAR local[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, local), 0);
    win_root = QString::fromUtf16(local) + QStringLiteral("\\Tessary");
    win_root.replace('\\', '/');
    setPerUserRootForTest(win_root);
    std::string host;
    ASSERT_TRUE(w32::WindowsToHost(win_root.toStdU16String(), host));
    root = host;
    std::filesystem::create_directories(R("app/log_template"));
    testsupport::WriteHostFile(R("app/log_template/syncfolder_c.debug"), "ui_mgr_debug=7\n");
  }
  std::string R(const std::string& rel) const { return root + "/" + rel; }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(R(rel)); }
  std::string Log() const { return Exists("log/ui.log") ? testsupport::ReadHostFile(R("log/ui.log")) : ""; }
  bool LogHas(const std::string& t) const { return Log().find(t) != std::string::npos; }

  int Run() {
    static char name[] = "pellora.exe";
    static char* argv[] = {name, nullptr};
    script.Start();
    const int code = PelloraMain(1, argv);
    script.Finish();
    return code;
  }

  // Clicks the button `text` of the box that shows.
  void ClickWhenShown(const QString& text, std::string* box_text = nullptr) {
    script.Add([text, box_text] {
      QMessageBox* box = VisibleBox();
      if (!box) return false;
      if (box_text) *box_text = box->text().toStdString();
      for (QAbstractButton* b : box->buttons())
        if (b->text() == text) {
          b->click();
          return true;
        }
      box->done(0);
      return true;
    });
  }
  void CloseBoxWhenShown(std::string* box_text = nullptr) {
    script.Add([box_text] {
      QMessageBox* box = VisibleBox();
      if (!box) return false;
      if (box_text) *box_text = box->text().toStdString();
      box->close();
      return true;
    });
  }
  void CloseWizardWhenShown(std::function<void()> check = nullptr) {
    script.Add([check] {
      QDialog* wizard = VisibleWizard();
      if (!wizard || !QCoreApplication::instance()->property("looping").isValid()) {
        // The loop runs once a posted event from it arrives; mark it.
        QCoreApplication::instance()->setProperty("looping", true);
        return false;
      }
      if (check) check();
      wizard->close();
      return true;
    });
  }

  // A linked connection in a system database of the current release: the tray starts
  // dravik and links it.
  void AddLinkedConnection() {
    std::filesystem::create_directories(R("data/db"));
    const QString db = win_root + "/data/db/sys.sqlite";
    ASSERT_EQ(SystemDB::initialize(ustring(reinterpret_cast<const uchar16_t*>(db.utf16()))), 0);
    ConnectionInfo info;
    info.server_name = ustring("nas1");
    info.server_ip = ustring("127.0.0.1");
    info.server_port = 8080;
    info.username = ustring("alice");
    info.jx_id = ustring("jx-nas1");
    info.linked = 1;
    ProxyInfo proxy;
    TunnelInfo tunnel;
    ASSERT_EQ(SystemDB::setConnectionEntry(info, proxy, tunnel), 0);
    // The row is written unlinked; the linked flag has a store of its own.
    ASSERT_EQ(SystemDB::setLinkByConnection(info.conn_id, 1), 0);
    SystemDB::destroy();
  }
  // A kintrel that writes its pid into kintrel.pid, removes it on SIGTERM (not on SIGKILL)
  // and otherwise waits.
  void InstallKintrelScript() {
    testsupport::WriteHostFile(R("app/bin/kintrel.exe"),
                               "#!/bin/sh\ntrap 'rm -f kintrel.pid; kill $w; exit 0' TERM\n"
                               "echo $$ > kintrel.pid.tmp\nmv kintrel.pid.tmp kintrel.pid\n"
                               "sleep 300 & w=$!\nwait $w\n");
    chmod(R("app/bin/kintrel.exe").c_str(), 0755);
  }
  // The pid in R/<name>, 0 while there is none.
  pid_t PidIn(const std::string& name) const {
    if (!Exists(name)) return 0;
    const std::string text = testsupport::ReadHostFile(R(name));
    return text.empty() ? 0 : static_cast<pid_t>(std::atol(text.c_str()));
  }

  testsupport::TempDir temp{"pellora-main"};
  std::string root;
  QString win_root;
  GuiScript script;
};

// The sockets and files (not terminals, pipes or device nodes) that process `pid` holds.
std::set<std::string> HeldSocketsAndFiles(pid_t pid) {
  std::set<std::string> held;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    char target[4096];
    ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    const std::string t(target);
    if (t.rfind("socket:", 0) == 0 || (t[0] == '/' && t.rfind("/dev/", 0) != 0 && t.rfind("/proc/", 0) != 0))
      held.insert(t);
  }
  return held;
}

}  // namespace

TEST_F(PelloraMainTest, FirstRunShowsTheWizardAndClosingItEnds) {
  std::string pid_file;
  unsigned pid_mode = 0;
  CloseWizardWhenShown([&] {
    pid_file = testsupport::ReadHostFile(R("ui.pid"));
    struct stat st;
    if (stat(R("ui.pid").c_str(), &st) == 0) pid_mode = st.st_mode & 07777;
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(script.completed(), 1);
  EXPECT_EQ(pid_file, "pid=\"" + std::to_string(GetCurrentProcessId()) + "\"\r\n");
  EXPECT_EQ(pid_mode, 0600u);
  EXPECT_FALSE(Exists("ui.pid"));  // gone after a normal end
  EXPECT_TRUE(Exists("data/db/sys.sqlite"));
  EXPECT_TRUE(Exists("data/db/history.sqlite"));
  EXPECT_TRUE(Exists("data/certs.pem"));
  EXPECT_TRUE(LogHas("): punch-daemon does not exist\r\n"));
  struct stat st;
  ASSERT_EQ(stat(R("data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// With the installer's keys in HKLM the first start registers the shell extensions for the
// user and ends the user's Explorer once.
TEST_F(PelloraMainTest, TheFirstStartRegistersTheShellExtensionsAndEndsExplorer) {
  std::filesystem::create_directories(temp / "c/.win32/registry");
  std::string hklm = "W32 REGISTRY 1\n\n[SOFTWARE\\Kestrova\\Tessary\\IconOverlay]\n\"major_version\"=dword:00000001\n";
  for (const char* id : {"{472CE1AD-5D53-4BCF-A1FB-3982A5F55138}", "{48AB5ADA-36B1-4137-99C9-2BD97F8788AB}",
                         "{AEB16659-2125-4ADA-A4AB-45EE21E86469}", "{A433C3E0-8B24-40EB-93C3-4B10D9959F58}",
                         "{C701AD67-3DF0-47C9-89CB-DFA6207BE229}"})
    hklm += std::string("[SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\") +
            id + "]\n\"\"=sz:\"" + id + "\\u0000\"\n";
  testsupport::WriteHostFile(temp / "c/.win32/registry/HKEY_LOCAL_MACHINE.reg", hklm);
  std::filesystem::create_directories(temp / "bin");
  chmod((temp / "bin").c_str(), 0755);
  testsupport::NamedProcess explorer(temp / "bin", "explorer.exe");
  ASSERT_GT(explorer.pid(), 0);
  CloseWizardWhenShown();
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(explorer.EndsSoon());
  HKEY k;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{2C4A5D61-009C-4561-9A33-6AFD542FD237}\\InprocServer32",
                                         0, KEY_READ, &k));
  WCHAR lib[MAX_PATH];
  DWORD size = sizeof lib;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, u"", nullptr, nullptr, reinterpret_cast<BYTE*>(lib), &size));
  RegCloseKey(k);
  const QString want = win_root + QStringLiteral("/app/icon-overlay/10/x64/tarvon.dll");
  EXPECT_EQ(QString::fromUtf16(lib).replace('\\', '/').toStdString(), want.toStdString());
  const QString db = win_root + "/data/db/sys.sqlite";
  ASSERT_EQ(SystemDB::initialize(ustring(reinterpret_cast<const uchar16_t*>(db.utf16()))), 0);
  bool restarted = false;
  EXPECT_EQ(0, SystemDB::getWinRestartedExplorer(restarted, false));
  EXPECT_TRUE(restarted);
  SystemDB::destroy();
}

TEST_F(PelloraMainTest, WinsockFailureEndsAtOnceWithNothingUndone) {
  w32::SetWsaStartupFailure(WSASYSNOTREADY);
  EXPECT_EQ(Run(), -1);
  EXPECT_TRUE(Exists("ui.pid"));  // written before, left as it is
  EXPECT_FALSE(Exists("data/certs.pem"));
  EXPECT_FALSE(Exists("data/db/sys.sqlite"));
}

TEST_F(PelloraMainTest, ABrokenSystemDatabaseGivesTheUpdateBoxThenTheDatabaseError) {
  std::filesystem::create_directories(R("data/db"));
  testsupport::WriteHostFile(R("data/db/sys.sqlite"), std::string(4096, 'x'));
  std::string first, second;
  CloseBoxWhenShown(&first);  // no button: goes on without setting anything aside
  script.Add([&second] {
    QMessageBox* box = VisibleBox();
    if (!box || box->text().startsWith("Failed to update")) return false;
    second = box->text().toStdString();
    box->accept();
    return true;
  });
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(first.rfind("Failed to update Tessary database.", 0), 0u) << first;
  EXPECT_EQ(second, "Database error occurs, please try again.");
  EXPECT_TRUE(LogHas("): Failed to get all connection entry\r\n"));
  EXPECT_FALSE(Exists("data/db/sys.sqlite.broken"));
  EXPECT_FALSE(Exists("ui.pid"));
}

TEST_F(PelloraMainTest, MigrationFailureExitEnds) {
  std::filesystem::create_directories(R("data/db"));
  testsupport::WriteHostFile(R("data/db/sys.sqlite"), std::string(4096, 'x'));
  ClickWhenShown("Exit");
  EXPECT_EQ(Run(), -1);
  EXPECT_TRUE(LogHas("): ###### User click exit btn, terminate tessary process. ######\r\n"));
  EXPECT_TRUE(Exists("data/db/sys.sqlite"));
  EXPECT_FALSE(Exists("ui.pid"));
}

TEST_F(PelloraMainTest, MigrationFailureContinueSetsDataAsideAndGoesToTheFirstRun) {
  std::filesystem::create_directories(R("data/db"));
  std::filesystem::create_directories(R("data/session/1"));
  testsupport::WriteHostFile(R("data/db/sys.sqlite"), std::string(4096, 'x'));
  testsupport::WriteHostFile(R("data/db/sys.sqlite.broken"), "older");
  ClickWhenShown("Continue");
  CloseWizardWhenShown();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(testsupport::ReadHostFile(R("data/db/sys.sqlite.broken")), std::string(4096, 'x'));
  EXPECT_TRUE(std::filesystem::is_directory(R("data/session.broken/1")));
  EXPECT_TRUE(Exists("data/db/sys.sqlite"));  // the new, empty one of the first run
}

namespace {

std::vector<std::string> Actions(const Json::Value& run) {
  std::vector<std::string> out;
  for (const Json::Value& r : run["requests"]) out.push_back(r["request"]["action"].asString());
  return out;
}

}  // namespace

TEST_F(PelloraMainTest, WithAConnectionTheDaemonRunsWithNoneOfTheTraysDescriptorsAndAQuitStopsItBeforeKintrel) {
  FakeDravik fake;
  ASSERT_TRUE(fake.Install(root)) << fake.error();
  AddLinkedConnection();
  // kintrel: records its pid, then waits to be killed.
  const std::string kintrel_pid = temp / "kintrel.pid.txt";
  testsupport::WriteHostFile(R("app/bin/kintrel.exe"),
                             "#!/bin/sh\necho $$ > '" + kintrel_pid + ".tmp'\nmv '" + kintrel_pid + ".tmp' '" +
                                 kintrel_pid + "'\nexec sleep 300\n");
  chmod(R("app/bin/kintrel.exe").c_str(), 0755);

  std::vector<std::string> inherited;
  // What the test process got from its own parent is not the tray's to close.
  const std::set<std::string> before_start = HeldSocketsAndFiles(getpid());
  bool window_shown = true, kintrel_at_quit = false;
  std::vector<std::string> at_quit;
  pid_t kintrel = 0;
  script.Add([&] {
    // Started and linked: the daemon reported its port and got the stored connection.
    const Json::Value run = fake.LastRun();
    if (run.isNull() || run["reports"].size() < 1) return false;
    const std::vector<std::string> sent = Actions(run);
    if (std::find(sent.begin(), sent.end(), "link_connection") == sent.end()) return false;
    if (!std::filesystem::exists(kintrel_pid)) return false;
    kintrel = static_cast<pid_t>(std::stol(testsupport::ReadHostFile(kintrel_pid)));
    // The daemon got none of the tray's sockets (its notice port above all) or files.
    const std::set<std::string> tray = HeldSocketsAndFiles(getpid());
    for (const std::string& d : HeldSocketsAndFiles(static_cast<pid_t>(run["pid"].asInt())))
      if (tray.count(d) && !before_start.count(d)) inherited.push_back(d);
    window_shown = false;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) window_shown = true;
    // After the hub's own handler, which stops dravik and closes the databases.
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [&] {
      at_quit = Actions(fake.LastRun());
      kintrel_at_quit = kill(kintrel, 0) == 0;
    });
    QCoreApplication::quit();
    return true;
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(script.completed(), 1) << fake.LastRun().toStyledString();
  EXPECT_TRUE(inherited.empty()) << inherited.front();
  EXPECT_FALSE(window_shown);
  ASSERT_FALSE(at_quit.empty());
  EXPECT_EQ(at_quit.back(), "stop");
  EXPECT_TRUE(kintrel_at_quit);  // still running when dravik got its stop
  EXPECT_NE(kill(kintrel, 0), 0);  // killed when PelloraMain returned
  EXPECT_FALSE(Exists("ui.pid"));
  std::list<ConnectionEntry> entries;
  EXPECT_NE(SystemDB::getConnectionEntryList(entries), 0);  // closed
}

// launcher's request before an upgrade: WM_ENDSESSION (wParam 1, ENDSESSION_CLOSEAPP) posted
// from another process to the tray's hidden window ends pellora as its quit does, dravik
// stopped first.
TEST_F(PelloraMainTest, TheCloseMessageToTheHiddenWindowEndsItAsItsQuit) {
  FakeDravik fake;
  ASSERT_TRUE(fake.Install(root)) << fake.error();
  AddLinkedConnection();
  InstallKintrelScript();
  int posted = -1;
  std::vector<std::string> at_quit;
  script.Add([&] {
    const Json::Value run = fake.LastRun();
    if (run.isNull() || run["reports"].size() < 1) return false;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                     [&] { at_quit = Actions(fake.LastRun()); });
    // A session that goes on (lParam 0) changes nothing; then the close request.
    std::vector<std::string> args{TRAY_POST_EXE, "QTrayIconMessageWindowClassKestrovaTessary",
                                  "QTrayIconMessageWindowKestrovaTessary", "22", "1", "0", "22", "1", "1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, TRAY_POST_EXE, nullptr, nullptr, argv.data(), environ) == 0 &&
        waitpid(pid, &status, 0) == pid && WIFEXITED(status))
      posted = WEXITSTATUS(status);
    return true;
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(0, posted) << "tray_post found the window and posted";
  ASSERT_FALSE(at_quit.empty());
  EXPECT_EQ("stop", at_quit.back());
  EXPECT_FALSE(Exists("ui.pid"));
}

// A logout, a service manager or `timeout` ends the tray with a signal: the same end as its
// quit, taken once however many come.
class PelloraSignalTest : public PelloraMainTest, public ::testing::WithParamInterface<int> {};

TEST_P(PelloraSignalTest, ASignalEndsTheSessionOnceAndLeavesNoProcessOrPidFile) {
  const int signo = GetParam();
  FakeDravik fake;
  ASSERT_TRUE(fake.Install(root)) << fake.error();
  AddLinkedConnection();
  InstallKintrelScript();
  pid_t kintrel = 0, dravik = 0;
  script.Add([&] {
    const Json::Value run = fake.LastRun();
    if (run.isNull() || run["reports"].size() < 1) return false;
    const std::vector<std::string> sent = Actions(run);
    if (std::find(sent.begin(), sent.end(), "link_connection") == sent.end()) return false;
    kintrel = PidIn("kintrel.pid");
    if (kintrel == 0) return false;
    dravik = static_cast<pid_t>(run["pid"].asInt());
    kill(getpid(), signo);
    kill(getpid(), signo);
    return true;
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(script.completed(), 1) << fake.LastRun().toStyledString();
  const std::vector<std::string> sent = Actions(fake.LastRun());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "stop"), 1);
  ASSERT_GT(kintrel, 0);
  EXPECT_NE(kill(kintrel, 0), 0);
  EXPECT_NE(kill(dravik, 0), 0);
  for (const char* f : {"ui.pid", "kintrel.pid", "daemon.pid"}) EXPECT_FALSE(Exists(f)) << f;
  EXPECT_EQ(testsupport::Count(Log(), "): signal " + std::to_string(signo) + ": ending the session"), 1u);
}

INSTANTIATE_TEST_SUITE_P(EachSignal, PelloraSignalTest, ::testing::Values(SIGTERM, SIGHUP, SIGINT));

// kintrel killed while the tray runs: a new one, with a new token, is started and used; the
// port the dead one had gets nothing, whoever listens there now.
TEST_F(PelloraMainTest, ADeadKintrelIsStartedAgainAndItsOldPortGetsNothing) {
  FakeDravik fake;
  ASSERT_TRUE(fake.Install(root)) << fake.error();
  AddLinkedConnection();
  std::filesystem::copy_file(KINTREL_EXE, R("app/bin/kintrel.exe"));
  struct PortFile {
    int port = -1;
    std::string token;
  };
  auto read_port_file = [this]() {
    PortFile f;
    if (!Exists("data/config/kintrel.port")) return f;
    const std::string text = testsupport::ReadHostFile(R("data/config/kintrel.port"));
    const size_t nl = text.find('\n');
    if (nl == std::string::npos || text.size() - nl - 1 != 32) return f;
    f.port = std::atoi(text.c_str());
    f.token = text.substr(nl + 1);
    return f;
  };
  PortFile before, after;
  int squatter = -1;
  int64_t killed_at = 0, used_at = 0;
  int status_ret = -99;
  int asked_port = -1;
  script.Add([&] {
    before = read_port_file();
    const pid_t pid = PidIn("kintrel.pid");
    if (before.port < 0 || pid == 0) return false;
    kill(pid, SIGKILL);
    killed_at = testsupport::NowMs();
    // Whoever takes the old port now.
    squatter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(before.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 2000; ++i) {
      if (bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      poll(nullptr, 0, 1);
    }
    return ::listen(squatter, 8) == 0;
  });
  script.Add([&] {
    after = read_port_file();
    if (after.port < 0 || after.token == before.token) return false;
    // A connection test of the tray: its search asks kintrel through the port file.
    SetConnectionSearchForTest([&](ConnFinder& finder, const std::string&, ConnFinderResult&) {
      asked_port = finder.punchdPort();
      HolePunchingWorker worker("relay-1", finder.punchdPort(), 0, finder.punchdToken());
      int64_t status = -1;
      int port = 0;
      status_ret = worker.GetStatus(status, port);
      return -1;
    });
    ConnectionInfo info;
    info.server_name = ustring("relay-1");
    ProxyInfo proxy;
    TunnelInfo tunnel;
    ProCommonTestConnect(info, proxy, tunnel);
    SetConnectionSearchForTest(nullptr);
    used_at = testsupport::NowMs();
    QCoreApplication::quit();
    return true;
  });
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(script.completed(), 2);
  EXPECT_NE(after.port, before.port);
  EXPECT_EQ(asked_port, after.port);
  EXPECT_EQ(status_ret, 0);  // kintrel's answer for an ID it has no tunnel for
  EXPECT_LT(used_at - killed_at, 10000);
  ASSERT_GE(squatter, 0);
  pollfd p{squatter, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the old port was asked";
  ::close(squatter);
  EXPECT_TRUE(LogHas("punch daemon ended, starting it again in 1000 ms"));
  EXPECT_FALSE(Exists("kintrel.pid"));  // ended with SIGTERM at the end, its files removed
  EXPECT_FALSE(Exists("data/config/kintrel.port"));
}

TEST_F(PelloraMainTest, ContinueAfterAnOldLayoutFailedGoesToTheFirstRunAndTheNextStartSkipsIt) {
  // An old layout (db and session in the root itself) whose database is no database.
  std::filesystem::create_directories(R("db"));
  std::filesystem::create_directories(R("session/1"));
  testsupport::WriteHostFile(R("db/sys.sqlite"), std::string(4096, 'x'));
  ClickWhenShown("Continue");
  CloseWizardWhenShown();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(script.completed(), 2);
  // Nothing of the new layout existed to set aside; the first run made a new database.
  EXPECT_FALSE(Exists("data/db/sys.sqlite.broken"));
  EXPECT_FALSE(Exists("data/session.broken"));
  EXPECT_TRUE(Exists("data/db/sys.sqlite"));
  // The next start's migration sees the new layout and leaves the old one alone.
  EXPECT_EQ(runClientUpdate(), 0);
}
