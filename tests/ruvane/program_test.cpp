// The program ruvane.exe as a child process under Xvfb with the tray host, against the
// update-server simulator (and tinyproxy): its exit codes, the single-instance rule, the
// options as the query and the updater see them, the proxy record and the temp folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <string>
#include <utility>
#include <vector>

#include "route_sims.h"
#include "ruvane_fixture.h"
#include "ruvane_xvfb.h"

// Runs a copy of ruvane.exe end to end and judges it from outside: exit code, standard output, log
// file, the requests that reached the simulator and the runs the updater recorded. The fixture
// builds a private root folder whose update.conf points at the simulator; Run() then spawns the
// copy through Program with the display in its environment and waits for it. A test has to call
// StartDisplay() before it launches anything, because Env() takes DISPLAY from the running server.
// Requests and updater runs add up within one test, so loops over rows compare running totals
// rather than counts per row.
extern char** environ;

using ruvanetest::UpdaterRun;

namespace {

// A started ruvane.exe: its pid, its standard input and output.
class Program {
 public:
  // Kills and reaps a child that is still running, so a failed assertion in the middle of a test
  // leaves no process behind. Wait() sets pid_ to -1 once it has reaped the child, which keeps
  // this from signalling a pid the system may have given to another process.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }
  // Spawns exe with the inherited environment plus the overrides in env, hands it input on
  // standard input and closes that pipe. Standard error isn't redirected, so it goes where the
  // test's own goes.
  bool Start(const std::string& exe, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env, const std::string& input) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv(*e);
      bool replaced = false;
      // The comparison includes the equals sign: for DISPLAY it covers the 8 characters of
      // "DISPLAY=", so a longer name such as DISPLAY_X is not taken for it. Inherited entries that
      // match are dropped, which leaves a single value per name for the child to find.
      for (const auto& p : env) replaced = replaced || kv.compare(0, p.first.size() + 1, p.first + "=") == 0;
      if (!replaced) envs.push_back(kv);
    }
    for (const auto& p : env) envs.push_back(p.first + "=" + p.second);
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    // These arrays point into the strings of all and envs, so both vectors must be complete before
    // this point; a later push_back could move the strings and leave the pointers dangling. Both
    // arrays end in a null pointer, as posix_spawn requires.
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 below
    // don't inherit the flag and stay open. Otherwise the child would hold a write end of its own
    // standard input and would never see its end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies now. While the parent held out[1], reading the output could
    // never reach end of file.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // Drain() is called while the child may be silent; on a blocking pipe its read would hang
    // there and the time limit in Wait() would never be checked.
    fcntl(out_, F_SETFL, O_NONBLOCK);
    if (rc != 0) return false;
    // Written in one piece before anything reads the output, so input has to stay small enough for
    // the pipe's buffer; the tests pass one password line at most.
    if (!input.empty() && write(in_, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return false;
    // Closing gives the child end of file after the input, or at once when input is empty, so a
    // read from standard input can't wait forever.
    close(in_);
    in_ = -1;
    return true;
  }
  // The exit code, or -1000 when it has not ended within `ms`.
  int Wait(int ms = 60000) {
    // Polls rather than blocking in waitpid, so that output is collected while the child runs; a
    // child that filled the pipe would otherwise stall in its write and never exit. On a timeout
    // pid_ is kept, and the destructor kills the child.
    QElapsedTimer t;
    t.start();
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      Drain();
      if (t.elapsed() > ms) return -1000;
      QThread::msleep(5);
    }
    // Picks up what the child wrote between the last poll and its exit.
    Drain();
    pid_ = -1;
    // A child ended by a signal gives -1001. Like -1000 here and -2000 in ProgramTest::Run, it
    // lies outside 0 to 255 and can't be confused with a real exit code.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1001;
  }
  bool Running() {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }
  const std::string& out() const { return output_; }

 private:
  // Appends whatever the pipe holds at the moment. The loop ends on 0, when the write ends are
  // closed, and on -1, which the non-blocking pipe gives when it is merely empty.
  void Drain() {
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<size_t>(n));
  }
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string output_;
};

// Gives each test its own root folder and its own copy of the program, so logs, configuration and
// downloads don't carry over from one test to the next. The display is not started in SetUp
// because tests differ in whether they want a tray host.
class ProgramTest : public ruvanetest::RuvaneGuiTest {
 protected:
  void SetUp() override {
    // Must come first: the lines below use the folder and the simulator's port that the base
    // fixture provides.
    RuvaneGuiTest::SetUp();
    // The per-user root R with app\bin\ruvane.exe (a copy: the program finds R from its own
    // real path), its level file, update.conf and the log folder.
    root = dir.filePath("R");
    ASSERT_TRUE(QDir().mkpath(root + "/app/bin"));
    ASSERT_TRUE(QDir().mkpath(root + "/app/conf"));
    ASSERT_TRUE(QDir().mkpath(root + "/app/log_template"));
    ASSERT_TRUE(QDir().mkpath(root + "/log"));
    exe = root + "/app/bin/ruvane.exe";
    ASSERT_TRUE(QFile::copy(RUVANE_EXE, exe));
    ASSERT_TRUE(ruvanetest::WriteBytes(root + "/app/log_template/syncfolder_c.debug", "ruvane=7\n"));
    WriteConf("127.0.0.1:" + QString::number(sim.port()), "/update");
  }
  void WriteConf(const QString& host, const QString& path) {
    ASSERT_TRUE(ruvanetest::WriteBytes(root + "/app/conf/update.conf",
                                       ("[server]\nhost=" + host + "\npath=" + path + "\n").toUtf8()));
  }
  void StartDisplay(bool tray_host = true) {
    std::string why;
    ASSERT_TRUE(x.Start(tray_host, why)) << why;
  }
  std::vector<std::pair<std::string, std::string>> Env() const {
    return {{"DISPLAY", x.display()}, {"QT_QPA_PLATFORM", "xcb"}};
  }
  // Starts the program without waiting, for tests that need it alive while something else happens.
  // The caller's Program owns the process.
  bool Launch(Program& p, const std::vector<std::string>& args, const std::string& input = "") {
    return p.Start(exe.toStdString(), args, Env(), input);
  }
  // Runs the program to its end.
  int Run(const std::vector<std::string>& args, const std::string& input = "") {
    Program p;
    if (!Launch(p, args, input)) return -2000;
    const int code = p.Wait();
    last_out = p.out();
    return code;
  }
  // Line ends are reduced to a plain newline, so expected texts need no carriage return.
  std::string ProgramLog() const {
    return ruvanetest::ReadBytes(root + "/log/ruvane.log").replace("\r\n", "\n").toStdString();
  }
  bool InProgramLog(const std::string& text) const { return ProgramLog().find(text) != std::string::npos; }
  // The decoded query of the one query request.
  std::vector<std::pair<std::string, std::string>> Query() {
    std::vector<std::pair<std::string, std::string>> q;
    for (const Json::Value& r : AllRequests()) {
      if (r["path"].asString() != "/update") continue;
      for (const Json::Value& kv : r["query"]) q.emplace_back(kv[0].asString(), kv[1].asString());
      break;
    }
    return q;
  }
  std::string QueryValue(const std::string& key) {
    for (const auto& kv : Query())
      if (kv.first == key) return kv.second;
    return "<absent>";
  }
  bool AnswerUpdater() {
    return sim.Answer(QJsonDocument(QJsonObject{{"updater", Updater()}}).toJson(QJsonDocument::Compact).toStdString());
  }
  // The default temp folder's host path: C:\Users\<user>\AppData\Local\Temp.
  QString DefaultTempHost() const {
    // The user's folder name isn't known in advance, so the first folder under Users is taken.
    // Until one exists the result is empty, and callers must expect that.
    QDir users(c + "/Users");
    const QStringList names = users.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    return names.isEmpty() ? QString() : users.filePath(names.first()) + "/AppData/Local/Temp";
  }

  ruvanetest::XvfbTray x;
  QString root;
  QString exe;
  std::string last_out;
};

// The second start ends itself with 32 and also stops the first, which ends with 0 without running
// the updater. The download stalls after 100 bytes, so the first is certain to be busy when the
// second arrives.
TEST_F(ProgramTest, TwoStartsInQuickSuccession) {
  StartDisplay();
  ASSERT_TRUE(sim.ServeFile("updater.exe", updater.toStdString(), "stall", 100));
  ASSERT_TRUE(AnswerUpdater());
  Program first;
  ASSERT_TRUE(Launch(first, {"--client-version", "3320"}));
  // The first is mid-download: its partial file holds the bytes sent so far.
  QString partial;
  ASSERT_TRUE(testsupport::PollEventsUntil(
      [&] {
        // Worked out anew on each poll, because the program creates the user's folder only after
        // it has started. Before that the path is just "/updater.exe.download", whose size reads
        // as 0, and the polling goes on.
        partial = DefaultTempHost() + "/updater.exe.download";
        return QFileInfo(partial).size() == 100;
      },
      30000))
      << ProgramLog();
  EXPECT_EQ(32, Run({"--client-version", "3320"}));
  EXPECT_EQ(0, first.Wait(20000)) << ProgramLog();
  EXPECT_TRUE(InProgramLog("[WARNING] ruvane-program(")) << ProgramLog();
  EXPECT_TRUE(InProgramLog("ruvane is already running, stop both.")) << ProgramLog();
  EXPECT_TRUE(InProgramLog("Updater finished.")) << ProgramLog();
  // Abandoned, kept for the next run to resume.
  EXPECT_EQ(100, QFileInfo(partial).size());
  // The first program's exit code of 0 alone would not tell an abandoned update from a completed
  // one; the empty run record does.
  EXPECT_TRUE(ruvanetest::ReadRuns(record).empty());
  sim.Release();
}

// The display works but has no tray host, so the exit code 1 comes from the tray check and not
// from a failure to connect to the display.
TEST_F(ProgramTest, NoTrayEndsWithOneBeforeAnyRequest) {
  StartDisplay(false);
  EXPECT_EQ(1, Run({}));
  EXPECT_TRUE(InProgramLog("Does not detect any system tray on this system.")) << ProgramLog();
  EXPECT_TRUE(AllRequests().empty());
}

struct ParseRow {
  const char* name;
  std::vector<std::string> args;
  int exit;
  const char* out;  // on standard output, "" for none
};

TEST_F(ProgramTest, HelpAndParseErrors) {
  StartDisplay();
  const ParseRow rows[] = {
      {"help", {"--help"}, 0, "--proxy-password <password>  Password to connect proxy server."},
      {"unknown option", {"--bogus"}, 1, ""},
      {"option without its value", {"--client-version"}, 1, ""},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.exit, Run(row.args));
    // An empty out means standard output is not checked, not that it must be empty.
    if (*row.out) {
      EXPECT_NE(std::string::npos, last_out.find(row.out)) << last_out;
    }
  }
  EXPECT_TRUE(AllRequests().empty());
}

TEST_F(ProgramTest, MissingUpdateConfMakesTheQueryFail) {
  StartDisplay();
  ASSERT_TRUE(QFile::remove(root + "/app/conf/update.conf"));
  EXPECT_EQ(1, Run({}));
  EXPECT_TRUE(InProgramLog("Query server to host 'http://' with query")) << ProgramLog();
  EXPECT_TRUE(InProgramLog("Fail to run auto update. (reason: ")) << ProgramLog();
  EXPECT_TRUE(AllRequests().empty());
}

// The pairs in query must be among those sent; only for the row without arguments are they the
// complete list, in order.
struct QueryRow {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> query;
};

TEST_F(ProgramTest, OptionsAsTheQuerySeesThem) {
  StartDisplay();
  // An empty object offers no update, so each run ends with 0 right after its query.
  ASSERT_TRUE(sim.Answer("{}"));
  const QueryRow rows[] = {
      {"no option at all",
       {},
       {{"c", "updates"}, {"m", "updater"}, {"client", "0"}, {"server", ""}, {"os", ""}, {"arch", ""},
        {"osversion", ""}, {"installer", ""}}},
      {"not a number", {"--client-version", "abc", "--server-version", "x"}, {{"client", "0"}, {"server", "0"}}},
      {"repeats kept in order",
       {"--server-version", "3400", "--server-version", "3300", "--server-version", "3400"},
       {{"server", "3400,3300,3400"}}},
      {"every value",
       {"--client-version", "3320", "--os", "windows", "--arch", "i686", "--osversion", "unknown", "--installer",
        "msi"},
       {{"client", "3320"}, {"os", "windows"}, {"arch", "i686"}, {"osversion", "unknown"}, {"installer", "msi"}}},
  };
  size_t seen = 0;
  for (const QueryRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(0, Run(row.args)) << ProgramLog();
    // Earlier rows' requests are still in the list, so row number seen finds its own at index
    // seen: the third row waits for 3 requests and reads index 2.
    const std::vector<Json::Value> requests = sim.Requests(seen + 1);
    ASSERT_EQ(seen + 1, requests.size());
    std::vector<std::pair<std::string, std::string>> got;
    for (const Json::Value& kv : requests[seen]["query"]) got.emplace_back(kv[0].asString(), kv[1].asString());
    ++seen;
    for (const auto& want : row.query) {
      bool found = false;
      for (const auto& g : got) found = found || g == want;
      EXPECT_TRUE(found) << want.first << "=" << want.second;
    }
    if (row.args.empty()) {
      EXPECT_EQ(row.query, got);
    }
  }
}

TEST_F(ProgramTest, ProxyUserWithoutServerGoesDirect) {
  StartDisplay();
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  ASSERT_TRUE(sim.Answer("{}"));
  EXPECT_EQ(0, Run({"--proxy-port", std::to_string(proxy.port()), "--proxy-username", "u", "--proxy-password", "p"}));
  EXPECT_EQ(1u, sim.Requests(1).size());
  EXPECT_EQ(std::string::npos, proxy.Log().find("/update?c=updates")) << proxy.Log();
}

// An empty server name still counts as a proxy being set, unlike leaving the option out. The query
// through it fails, and the retry without a proxy is the one request the simulator gets.
TEST_F(ProgramTest, EmptyProxyServerIsAProxyThatFails) {
  StartDisplay();
  ASSERT_TRUE(sim.Answer("{}"));
  EXPECT_EQ(0, Run({"--proxy-server", ""})) << ProgramLog();
  EXPECT_TRUE(InProgramLog("Query failed, try again. (code: 2,")) << ProgramLog();
  EXPECT_TRUE(InProgramLog("Querier connect proxy failed, fallback to no proxy.")) << ProgramLog();
  EXPECT_EQ(1u, sim.Requests(1).size());
}

TEST_F(ProgramTest, ProxyPasswordFromStandardInput) {
  StartDisplay();
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start("upd", "s3cr3t-pw")) << proxy.error();
  ASSERT_TRUE(sim.Answer("{}"));
  // The "-" stands in for the password and makes the program read it from standard input, which
  // keeps it off the command line.
  const std::vector<std::string> args{"--proxy-server", "127.0.0.1", "--proxy-port", std::to_string(proxy.port()),
                                      "--proxy-username", "upd", "--proxy-password", "-"};
  EXPECT_EQ(0, Run(args, "s3cr3t-pw\n")) << ProgramLog();
  EXPECT_EQ(1u, sim.Requests(1).size());
  EXPECT_NE(std::string::npos, proxy.Log().find("/update?c=updates")) << proxy.Log();
  EXPECT_FALSE(InProgramLog("try again")) << ProgramLog();
  // Searching for the start of the password also catches a log line that holds only part of it.
  EXPECT_FALSE(InProgramLog("s3cr3t")) << ProgramLog();
  // A wrong password on standard input: the proxy refuses (no fallback for an answer that is
  // the host's authentication error).
  EXPECT_EQ(1, Run(args, "wrong\n")) << ProgramLog();
  // Still the one request from the first run: the refused query neither passed the proxy nor went
  // around it.
  EXPECT_EQ(1u, AllRequests().size());
}

TEST_F(ProgramTest, NoOptionRunsTheUpdaterFromTheUsersOwnTempFolder) {
  StartDisplay();
  ASSERT_TRUE(AnswerUpdater());
  EXPECT_EQ(0, Run({})) << ProgramLog();
  // The updater is a process of its own and may record its run after ruvane has exited, so the
  // record is waited for.
  const std::vector<UpdaterRun> runs = WaitRuns(1);
  ASSERT_EQ(1u, runs.size()) << ProgramLog();
  EXPECT_EQ((std::vector<std::string>{"--root-path", "", "--portable-path", ""}), runs[0].argv);
  // The default temp folder: under drive C:, made by ruvane for its owner only.
  const QString temp = DefaultTempHost();
  ASSERT_FALSE(temp.isEmpty());
  // The updater reports its working directory with links resolved, so the expected path is made
  // canonical too.
  EXPECT_EQ(QDir(temp).canonicalPath().toStdString(), runs[0].cwd);
  struct stat st;
  ASSERT_EQ(0, stat(QFile::encodeName(temp).constData(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_TRUE(QFile::exists(temp + "/updater.exe"));
  EXPECT_TRUE(InProgramLog("Start running updater with commmand: C:\\Users\\")) << ProgramLog();
}

struct TempRow {
  const char* name;
  mode_t mode;
  bool host_form;  // given as a host path
  int exit;
};

// A folder that group or others can write to is refused with exit code 1 before any query is sent;
// a private one is accepted in Windows or host form.
TEST_F(ProgramTest, GivenTempPath) {
  StartDisplay();
  ASSERT_TRUE(AnswerUpdater());
  const TempRow rows[] = {
      {"others can write", 0777, false, 1},
      {"the group can write", 0775, false, 1},
      {"private", 0700, false, 0},
      {"private, as a host path", 0700, true, 0},
  };
  int n = 0;
  size_t runs = 0;
  for (const TempRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new folder for each row, Given0 to Given3, so no row finds an earlier row's download or
    // permissions.
    const QString rel = QString("Given%1").arg(n++);
    const QString windows = MakeFolder(rel, row.mode);
    const std::string given = row.host_form ? (c + "/" + rel).toStdString() : windows.toStdString();
    const size_t before = AllRequests().size();
    EXPECT_EQ(row.exit, Run({"--temp-path", given})) << ProgramLog();
    if (row.exit == 1) {
      EXPECT_EQ(before, AllRequests().size());
      EXPECT_TRUE(InProgramLog("(reason: Temp folder is not private.)")) << ProgramLog();
      continue;
    }
    ++runs;
    // Only accepted rows add a run: Given2 brings the total to 1 and Given3 to 2, and the newest
    // run is the last entry.
    const std::vector<UpdaterRun> got = WaitRuns(runs);
    ASSERT_EQ(runs, got.size());
    EXPECT_EQ(QDir(c + "/" + rel).canonicalPath().toStdString(), got.back().cwd);
  }
}

}  // namespace
