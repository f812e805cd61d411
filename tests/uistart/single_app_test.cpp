// The single-instance application, between processes of one program (the probe): the first
// instance gets the later ones' messages, a crashed first instance leaves nothing in the way,
// and messages too long or too slow are dropped.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "host_files.h"

namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "single_app_test";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QCoreApplication> app(new QCoreApplication(argc, argv));
  return *app;
}

class SingleApp : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(temp.ok());
    unsetenv("SINGLE_APP_PROBE_FALLBACK");
    setenv("WIN32_RUNTIME_DIR", (temp / "run").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    record = temp / "record.txt";
  }
  void TearDown() override {
    if (first && first->state() != QProcess::NotRunning) {
      first->kill();
      first->waitForFinished(10000);
    }
  }

  // Starts the first instance and waits until it says so.
  void StartFirst() {
    first.reset(new QProcess());
    first->setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    first->start(QStringLiteral(SINGLE_APP_PROBE), {"first", QString::fromStdString(record)});
    ASSERT_TRUE(first->waitForStarted(10000));
    ASSERT_TRUE(first->waitForReadyRead(10000));
    ASSERT_EQ(first->readLine().trimmed(), QByteArray("first"));
  }

  QStringList Second(const QString& message) {
    QProcess p;
    p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    p.start(QStringLiteral(SINGLE_APP_PROBE), {"second", message});
    p.waitForFinished(20000);
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  }

  std::string Record() {
    return std::filesystem::exists(record) ? testsupport::ReadHostFile(record) : std::string();
  }

  testsupport::TempDir temp{"single-app"};
  std::string record;
  std::unique_ptr<QProcess> first;
};

}  // namespace

TEST_F(SingleApp, LaterInstancesHandTheirMessageToTheFirst) {
  StartFirst();
  EXPECT_EQ(Second("tessary"), QStringList({"running", "sent"}));
  EXPECT_EQ(Second("tessary --open-folder"), QStringList({"running", "sent"}));
  EXPECT_EQ(Record(), "tessary\ntessary --open-folder\n");
  EXPECT_EQ(Second("quit"), QStringList({"running", "sent"}));
  ASSERT_TRUE(first->waitForFinished(10000));
  EXPECT_EQ(first->exitCode(), 0);
  // Nobody runs any more: the next start is the first.
  EXPECT_EQ(Second("tessary"), QStringList({"first", "not sent"}));
}

TEST_F(SingleApp, ACrashedFirstInstanceDoesNotStopTheNextOne) {
  StartFirst();
  kill(static_cast<pid_t>(first->processId()), SIGKILL);
  ASSERT_TRUE(first->waitForFinished(10000));
  // Its lock file and socket are left behind; a new start becomes the first all the same.
  StartFirst();
  EXPECT_EQ(Second("tessary"), QStringList({"running", "sent"}));
  EXPECT_EQ(Record(), "tessary\n");
}

TEST_F(SingleApp, AnotherRuntimeFolderIsAnotherUsersSession) {
  StartFirst();
  setenv("WIN32_RUNTIME_DIR", (temp / "other").c_str(), 1);
  EXPECT_EQ(Second("tessary"), QStringList({"first", "not sent"}));
  EXPECT_EQ(Record(), "");
}

TEST_F(SingleApp, OversizeAndStalledSendersAreDropped) {
  StartFirst();
  const QString big(70 * 1024, QLatin1Char('x'));
  EXPECT_EQ(Second(big), QStringList({"running", "not sent"}));
  // A peer that claims a huge message, and one that sends half of its message and stalls.
  const QString path = QString::fromStdString(temp / "run");
  QStringList sockets;
  for (const QString& n : QDir(path).entryList({"single-*"}, QDir::System))
    if (!n.endsWith(".lock")) sockets << path + "/" + n;
  ASSERT_EQ(sockets.size(), 1);
  QLocalSocket huge, stalled;
  huge.connectToServer(sockets.front());
  stalled.connectToServer(sockets.front());
  ASSERT_TRUE(huge.waitForConnected(5000));
  ASSERT_TRUE(stalled.waitForConnected(5000));
  huge.write(QByteArray("\x7f\xff\xff\xff", 4));
  stalled.write(QByteArray("\x00\x00\x00\x10" "abc", 7));
  huge.flush();
  stalled.flush();
  EXPECT_TRUE(huge.waitForDisconnected(10000));
  // The stalled one does not block the others.
  EXPECT_EQ(Second("tessary"), QStringList({"running", "sent"}));
  EXPECT_TRUE(stalled.state() == QLocalSocket::UnconnectedState || stalled.waitForDisconnected(10000));
  EXPECT_EQ(Record(), "tessary\n");
}

// A runtime folder that the user cannot trust (another user made it first, it is a link, or
// something else holds its name): the lock and the socket go into the fallback folder, so
// two starts still make one instance and a message, and nothing lands in the refused place.
struct RefusedCase {
  const char* name;
  std::function<void(const std::string& run, const std::string& elsewhere)> make;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedRuntimeFolder : public SingleApp, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedRuntimeFolder, TheLockGoesIntoTheFallbackAndTheSecondStartHandsOff) {
  const std::string run = temp / "run";
  const std::string elsewhere = temp / "elsewhere";
  const std::string fallback = temp / "data";
  std::filesystem::create_directories(elsewhere);
  GetParam().make(run, elsewhere);
  setenv("SINGLE_APP_PROBE_FALLBACK", fallback.c_str(), 1);
  StartFirst();
  EXPECT_EQ(Second("tessary"), QStringList({"running", "sent"}));
  EXPECT_EQ(Record(), "tessary\n");
  EXPECT_EQ(QDir(QString::fromStdString(fallback)).entryList({"single-*"}, QDir::System | QDir::Files).size(), 2);
  EXPECT_TRUE(QDir(QString::fromStdString(elsewhere)).entryList({"single-*"}, QDir::System | QDir::Files).isEmpty());
  struct stat st;
  ASSERT_EQ(0, stat(fallback.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  // The folder is made good later: a start then still finds the running instance.
  std::filesystem::remove_all(run);
  EXPECT_EQ(Second("tessary --open-folder"), QStringList({"running", "sent"}));
  EXPECT_EQ(Record(), "tessary\ntessary --open-folder\n");
}

const RefusedCase kRefusedCases[] = {
    {"AnotherUsers", [](const std::string& run, const std::string&) {
       std::filesystem::create_directories(run);
       ASSERT_EQ(0, chmod(run.c_str(), 0777));
       ASSERT_EQ(0, chown(run.c_str(), 65534, 65534));
     }},
    {"ALink", [](const std::string& run, const std::string& elsewhere) {
       std::filesystem::create_directory_symlink(elsewhere, run);
     }},
    {"AFile", [](const std::string& run, const std::string&) { testsupport::WriteHostFile(run, "x"); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRuntimeFolder, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST_F(SingleApp, WithoutAnyFolderToTrustTheFirstStartHoldsNoLockAndSaysSo) {
  testsupport::WriteHostFile(temp / "run", "x");
  testsupport::WriteHostFile(temp / "data", "x");
  setenv("SINGLE_APP_PROBE_FALLBACK", (temp / "data").c_str(), 1);
  QProcess p;
  p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
  p.start(QStringLiteral(SINGLE_APP_PROBE), {"first", QString::fromStdString(record)});
  ASSERT_TRUE(p.waitForFinished(20000));
  EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
            QStringList({"first", "unlocked"}));
  EXPECT_EQ(p.exitCode(), 4);
}
