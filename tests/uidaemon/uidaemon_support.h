// What the daemon manager's tests share: one QCoreApplication per process with the tray's
// meta-types, drive C: mapped to a temporary folder that holds the per-user root, a log
// captured there, and a receiver on the main thread that records the manager's signals in
// the order they arrive (queued, so the test thread reads what its own thread wrote).
#pragma once
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstdlib>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "daemon-manager.h"
#include "host_files.h"
#include "log_lines.h"
#include "logger.h"
#include "qt_poll.h"
#include "ui-metatypes.h"
#include "user-root.h"

namespace uidaemon {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "uidaemon_test";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QCoreApplication> app(new QCoreApplication(argc, argv));
  static const bool registered = (registerUiMetaTypes(), true);
  (void)registered;
  return *app;
}

// Runs the main thread's events until `done` holds, at most `ms`.
inline bool PollUntil(const std::function<bool()>& done, int ms = 30000) {
  return testsupport::PollEventsUntil(done, ms);
}

// The manager's signals, as words in the order they reached the main thread.
class Recorder : public QObject {
 public:
  explicit Recorder(DaemonManager* dm) {
    connect(dm, &DaemonManager::sigDaemonCrash_StartToClientManager, this, [this] { events.push_back("crash"); });
    connect(dm, &DaemonManager::sigUnblockUI_StartToControlCenterAndTray, this,
            [this] { events.push_back("unblock"); });
    connect(dm, &DaemonManager::sigRefreshSyncFolderMenu_StartToTray, this, [this] { events.push_back("refresh"); });
    connect(dm, &DaemonManager::sigReturnSvrFolderList_StartToControlCenter, this,
            [this](quint64 session_id, ustring path, int result, std::list<ustring> names) {
              events.push_back("folders");
              folder_session = session_id;
              folder_path = path.c_str_utf8();
              folder_result = result;
              folder_names = names;
            });
  }
  std::vector<std::string> events;
  quint64 folder_session = 0;
  std::string folder_path;
  int folder_result = 1;
  std::list<ustring> folder_names;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(temp.ok());
    drive_c = temp / "c";
    std::filesystem::create_directories(drive_c);
    setenv("WIN32_DRIVE_C", drive_c.c_str(), 1);
    Logger::Destroy();
    testsupport::WriteHostFile(temp / "levels.conf", "daemon_mgr_debug=7\nui_mgr_debug=7\n");
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                 ustring((temp / "levels.conf").c_str()), 50),
              0);
  }
  void TearDown() override {
    setPerUserRootForTest(QString());
    Logger::Destroy();
  }

  // Makes the folders of a root below drive C: ("Users/u/AppData/Local/Tessary") as the start-up
  // leaves them (R and R/data) and sets it, as `as_given` when not empty; returns its host folder.
  std::string UseRoot(const std::string& below_c, const std::string& as_given = "") {
    std::string host = drive_c + "/" + below_c;
    std::filesystem::create_directories(host + "/data");
    setPerUserRootForTest(QString::fromStdString("C:/" + (as_given.empty() ? below_c : as_given)));
    return host;
  }

  std::string Log() const {
    std::string text = testsupport::ReadHostFile(temp / "log.txt"), out;
    for (size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
  }
  ::testing::AssertionResult Logged(const char* tag, const std::string& text, const char* near) const {
    return testsupport::HasLogLine(Log(), {"ui-client2/daemon-manager.cpp", tag, text, near, "../ui-client2/"},
                                   true);
  }

  testsupport::TempDir temp{"uidaemon"};
  std::string drive_c;
};

// A manager with its thread running and its waits short; quit and joined at the end.
struct RunningManager {
  explicit RunningManager(int start_ms = 10000, int stop_ms = 10000)
      : dm(new DaemonManager(nullptr)), rec(dm.get()) {
    DaemonWaits w;
    w.start_ms = start_ms;
    w.stop_ms = stop_ms;
    w.pause_ms = 1;
    dm->setWaitsForTest(w);
    dm->start();
  }
  ~RunningManager() {
    QMetaObject::invokeMethod(dm.get(), "quitDaemon", Qt::QueuedConnection);
    dm->wait();
  }
  void StartService(int ui_port, bool by_wizard = false) {
    QMetaObject::invokeMethod(dm.get(), "slotStartService_StartFromClientManager", Qt::QueuedConnection,
                              Q_ARG(bool, by_wizard), Q_ARG(int, ui_port));
  }
  std::unique_ptr<DaemonManager> dm;
  Recorder rec;
};

}  // namespace uidaemon
