// What the version tests share: a QCoreApplication, drives C: and D: in temporary folders,
// the per-user root on C: with data\tmp and sys.sqlite made by SystemDB, the log of the
// manager's component, the NAS simulator with one user, one session and view 7, and a Qt
// message handler under which "Cannot queue arguments" fails the test.
#pragma once
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMutex>
#include <QString>

#include <filesystem>
#include <functional>
#include <string>

#include "drive_fixture.h"
#include "logger.h"
#include "nas_sim.h"
#include "nas_user.h"
#include "protocol-runner.h"
#include "protocol-task.h"
#include "qt_poll.h"
#include "sim_path_info.h"
#include "system-db.h"
#include "ui-metatypes.h"
#include "user-root.h"
#include "version-download-manager.h"

namespace uiversions {

// Each test gets fresh drives, log, database and simulator, while the application object and the
// buffer for queue faults are static and live on through the process. SetUp creates the folders
// first, because the per-user root, the logger and SystemDB use paths inside them, and starts the
// simulator last. Messages of Qt pass through RecordQtMessage into the shared buffer, which SetUp
// clears and TearDown judges. Info then gives a test the connection to the simulator's current
// port.
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Alice-Secret-Pass-91";
constexpr const char* kSession = "Granted-Session-7c1f";
constexpr const char* kRoot = "Users/u/AppData/Local/Tessary";

// Created at the first call and never deleted. QCoreApplication keeps referring to argc and argv,
// so they are static too.
inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "uiversions_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

inline QMutex& QueueFaultLock() {
  static QMutex m;
  return m;
}
inline QString& QueueFaults() {
  static QString s;
  return s;
}
// Qt calls the handler on the thread that raised the message, hence the lock around the buffer.
// Other messages are dropped while it is installed.
inline void RecordQtMessage(QtMsgType, const QMessageLogContext&, const QString& text) {
  if (text.contains(QLatin1String("Cannot queue arguments"))) {
    QMutexLocker lock(&QueueFaultLock());
    QueueFaults() += text + QLatin1Char('\n');
  }
}

// Qt can copy an argument into a queued call only if its type is registered under the name used in
// the signal; otherwise the call is lost with the warning that RecordQtMessage looks for.
inline void RegisterTypes() {
  registerUiMetaTypes();
  qRegisterMetaType<PathInfo>("PathInfo");
  qRegisterMetaType<VersionData>("VersionData");
  qRegisterMetaType<QList<DownloadTaskData>>("QList<DownloadTaskData>");
}

class VersionsTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    d_ = root_ + "/d";
    std::filesystem::create_directories(d_);
    setenv("WIN32_DRIVE_D", d_.c_str(), 1);
    App();
    RegisterTypes();
    {
      QMutexLocker lock(&QueueFaultLock());
      QueueFaults().clear();
    }
    old_handler_ = qInstallMessageHandler(RecordQtMessage);
    std::filesystem::create_directories(Host(std::string(kRoot) + "/data/tmp"));
    std::filesystem::create_directories(Host(std::string(kRoot) + "/data/db"));
    setPerUserRootForTest(QString::fromStdString(std::string("C:/") + kRoot));
    MakeFile("levels.conf", "ui_mgr_debug=7\nproto_debug=3\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/ui.log", "C:/levels.conf", 50));
    // Set only after the logger has opened. GoogleTest runs TearDown even when an ASSERT ends
    // SetUp early, and TearDown must then not destroy a logger that never started.
    logging_ = true;
    ASSERT_EQ(0, SystemDB::initialize(ustring((std::string("C:/") + kRoot + "/data/db/sys.sqlite").c_str())));
    ASSERT_TRUE(testsupport::StartNasForUser(nas, kUser, kPassword, kSession));
  }
  void TearDown() override {
    qInstallMessageHandler(old_handler_);
    {
      QMutexLocker lock(&QueueFaultLock());
      EXPECT_TRUE(QueueFaults().isEmpty()) << QueueFaults().toStdString();
    }
    nas.Stop();
    SystemDB::destroy();
    if (logging_) Logger::Destroy();
    setPerUserRootForTest(QString());
    unsetenv("WIN32_DRIVE_D");
    DriveTest::TearDown();
  }

  // A plain LAN connection to the simulator with the granted session.
  PathInfo Info(const char* relative = "/a.txt") { return testsupport::SimPathInfo(nas.port(), kSession, relative); }
  std::string TmpHost() const { return Host(std::string(kRoot) + "/data/tmp"); }
  // Folders are not counted, so 0 means that no download left a file behind.
  size_t TmpFiles() const {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(TmpHost())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
  std::string LogText() const { return ReadHost("ui.log"); }
  static bool Poll(const std::function<bool()>& done, int ms = 30000) {
    return testsupport::PollEventsUntil(done, ms);
  }

  std::string d_;
  NasSim nas;
  bool logging_ = false;
  QtMessageHandler old_handler_ = nullptr;
};

}  // namespace uiversions
