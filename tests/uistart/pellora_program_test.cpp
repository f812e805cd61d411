// pellora.exe as a program in a per-user root R (it finds R from its own place, R/app/bin):
// a second start hands its command line to the first instance and touches nothing of the
// first one's. The first instance here is the single-instance probe installed at the same
// path before pellora.exe replaces it there, so that it can record what it gets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <filesystem>
#include <memory>
#include <string>

#include "host_files.h"

namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "pellora_program_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

std::string UserName() {
  const char* u = getenv("USER");
  if (u && *u) return u;
  return "root";
}

class PelloraProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(temp.ok());
    setenv("WIN32_DRIVE_C", (temp / "c").c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (temp / "run").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    root = temp / ("c/Users/" + UserName() + "/AppData/Local/Tessary");
    std::filesystem::create_directories(root + "/app/bin");
    std::filesystem::create_directories(root + "/app/log_template");
    testsupport::WriteHostFile(root + "/app/log_template/syncfolder_c.debug", "ui_mgr_debug=7\n");
  }
  void TearDown() override {
    if (first && first->state() != QProcess::NotRunning) {
      first->kill();
      first->waitForFinished(10000);
    }
    if (sleeper > 0) {
      kill(sleeper, SIGKILL);
      waitpid(sleeper, nullptr, 0);
    }
  }
  std::string R(const std::string& rel) const { return root + "/" + rel; }
  std::string Program() const { return R("app/bin/pellora.exe"); }

  testsupport::TempDir temp{"pellora-prog"};
  std::string root;
  std::unique_ptr<QProcess> first;
  pid_t sleeper = -1;
};

}  // namespace

TEST_F(PelloraProgram, ASecondStartHandsOffAndTouchesNothing) {
  const std::string record = temp / "record.txt";
  std::filesystem::copy_file(SINGLE_APP_PROBE, Program());
  first.reset(new QProcess());
  first->start(QString::fromStdString(Program()), {"first", QString::fromStdString(record)});
  ASSERT_TRUE(first->waitForReadyRead(10000));
  ASSERT_EQ(first->readLine().trimmed(), QByteArray("first"));
  // pellora.exe takes the probe's place; the probe keeps running from its old file.
  std::filesystem::copy_file(PELLORA_EXE, Program() + ".new");
  std::filesystem::rename(Program() + ".new", Program());

  // What a second start must leave alone: a daemon named in daemon.pid, the first one's
  // ui.pid, kintrel.pid, the certificate file; kintrel.exe is not started either.
  std::filesystem::create_directories(R("data"));
  std::filesystem::copy_file("/bin/sleep", R("app/bin/dravik.exe"));
  sleeper = fork();
  if (sleeper == 0) {
    execl(R("app/bin/dravik.exe").c_str(), "dravik.exe", "300", static_cast<char*>(nullptr));
    _exit(127);
  }
  testsupport::WriteHostFile(R("daemon.pid"), std::to_string(sleeper) + "\n");
  testsupport::WriteHostFile(R("kintrel.pid"), std::to_string(sleeper) + "\n");
  testsupport::WriteHostFile(R("ui.pid"), "pid=\"1\"\r\n");
  testsupport::WriteHostFile(R("data/certs.pem"), "old");
  testsupport::WriteHostFile(R("app/bin/kintrel.exe"), "#!/bin/sh\ntouch '" + (temp / "kintrel-ran") + "'\n");
  chmod(R("app/bin/kintrel.exe").c_str(), 0755);

  struct Case {
    QStringList args;
    const char* sent;  // null: nothing
  } cases[] = {{{}, "tessary"},
               {{"--open-folder"}, "tessary --open-folder"},
               {{"--OPEN-FOLDER"}, nullptr},
               {{"other"}, nullptr},
               {{"other", "--open-folder"}, nullptr}};
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    std::filesystem::remove_all(R("data/tmp"));
    std::filesystem::remove_all(R("log"));
    QProcess second;
    second.start(QString::fromStdString(Program()), c.args);
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    if (c.sent) expected += std::string(c.sent) + "\n";
    EXPECT_EQ(std::filesystem::exists(record) ? testsupport::ReadHostFile(record) : "", expected);
    for (const char* f : {"data", "data/db", "log", "data/tmp", "data/config"})
      EXPECT_TRUE(std::filesystem::is_directory(R(f))) << f;
    const std::string log = testsupport::ReadHostFile(R("log/ui.log"));
    EXPECT_NE(log.find("[INFO] ../ui-client2/main("), std::string::npos);
    EXPECT_NE(log.find("): Tessary UI startup, version:3320\r\n"), std::string::npos);
    EXPECT_EQ(log.find("pid file"), std::string::npos) << log;
  }
  EXPECT_EQ(waitpid(sleeper, nullptr, WNOHANG), 0);  // still running
  EXPECT_EQ(testsupport::ReadHostFile(R("ui.pid")), "pid=\"1\"\r\n");
  EXPECT_EQ(testsupport::ReadHostFile(R("daemon.pid")), std::to_string(sleeper) + "\n");
  EXPECT_EQ(testsupport::ReadHostFile(R("kintrel.pid")), std::to_string(sleeper) + "\n");
  EXPECT_EQ(testsupport::ReadHostFile(R("data/certs.pem")), "old");
  EXPECT_FALSE(std::filesystem::exists(temp / "kintrel-ran"));
}

// Another local user made the single-instance runtime folder first: the first pellora.exe
// locks under R/data instead, and a second start still hands its command line over.
TEST_F(PelloraProgram, AnotherUsersRuntimeFolderStillMakesOneInstance) {
  const std::string run = temp / "run";
  std::filesystem::create_directories(run);
  ASSERT_EQ(0, chmod(run.c_str(), 0777));
  ASSERT_EQ(0, chown(run.c_str(), 65534, 65534));
  const std::string record = temp / "record.txt";
  std::filesystem::copy_file(SINGLE_APP_PROBE, Program());
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("SINGLE_APP_PROBE_FALLBACK", QString::fromStdString(R("data")));
  first.reset(new QProcess());
  first->setProcessEnvironment(env);
  first->start(QString::fromStdString(Program()), {"first", QString::fromStdString(record)});
  ASSERT_TRUE(first->waitForReadyRead(10000));
  ASSERT_EQ(first->readLine().trimmed(), QByteArray("first"));
  std::filesystem::copy_file(PELLORA_EXE, Program() + ".new");
  std::filesystem::rename(Program() + ".new", Program());

  QProcess second;
  second.start(QString::fromStdString(Program()), QStringList());
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_EQ(std::filesystem::exists(record) ? testsupport::ReadHostFile(record) : "", "tessary\n");
  const std::string log = testsupport::ReadHostFile(R("log/ui.log"));
  EXPECT_NE(log.find("[WARNING] ../ui-client2/main("), std::string::npos) << log;
  EXPECT_NE(log.find("): single-instance folder [" + run + "] refused"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::is_empty(run));
}
