// What the hub's tests share: one QApplication per process (offscreen) with the string
// table, drive C: mapped to a temporary folder that holds the per-user root with sys.sqlite
// and history.sqlite open, Qt's settings under a temporary XDG_CONFIG_HOME, the log captured
// there, and the error box replaced by a recorder.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "client-manager.h"
#include "history-db.h"
#include "host_files.h"
#include "log_lines.h"
#include "logger.h"
#include "qt_poll.h"
#include "system-db.h"
#include "system-setting.h"
#include "ui-string-table.h"
#include "user-root.h"
#include "win32.h"

namespace uiapp {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "uiapp_test";
  static char* argv[] = {name, nullptr};
  // Never deleted: a QApplication destroyed by the exit handlers outlives Qt's thread data.
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication* a = new QApplication(argc, argv);
    initUiStringTable();
    return a;
  }();
  return *app;
}

// Runs the main thread's events until `done` holds, at most `ms`.
inline bool PollUntil(const std::function<bool()>& done, int ms = 30000) {
  return testsupport::PollEventsUntil(done, ms);
}

inline void Spin(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

inline ustring U(const std::string& utf8) { return ustring(utf8.c_str()); }

class HubTest : public ::testing::Test {
 protected:
  static constexpr const char* kRoot = "Users/u/AppData/Local/Tessary";

  void SetUp() override {
    ASSERT_TRUE(temp.ok());
    drive_c = temp / "c";
    root_host = drive_c + "/" + kRoot;
    std::filesystem::create_directories(root_host + "/data/db");
    std::filesystem::create_directories(temp / "xdg");
    setenv("WIN32_DRIVE_C", drive_c.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (temp / "xdg").c_str(), 1);
    // The tray's hidden window has a fixed class and title: each test keeps it to itself.
    setenv("WIN32_RUNTIME_DIR", (temp / "run").c_str(), 1);
    App();
    setPerUserRootForTest(QString::fromStdString(std::string("C:/") + kRoot));
    Logger::Destroy();
    testsupport::WriteHostFile(temp / "levels.conf", "daemon_mgr_debug=7\nui_mgr_debug=7\nmsg_mgr_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                    ustring((temp / "levels.conf").c_str()), 50));
    ASSERT_EQ(0, SystemDB::initialize(U(std::string("C:/") + kRoot + "/data/db/sys.sqlite")));
    ASSERT_EQ(0, HistoryDB::initialize(U(std::string("C:/") + kRoot + "/data/db/history.sqlite")));
    loadSystemSettings();
    ClientManager::setErrorBoxForTest([this](const QString& title, const QString& text) {
      error_boxes << title + "|" + text;
    });
  }
  void TearDown() override {
    ClientManager::setErrorBoxForTest(nullptr);
    ClientManager::setListenForTest(nullptr);
    SystemDB::destroy();
    HistoryDB::destroy();
    setPerUserRootForTest(QString());
    Logger::Destroy();
  }

  void SetOptions(bool notifications, bool startup = false, bool bw = false, const std::string& open_folder = "") {
    GeneralOptions o = getGeneralOptionsSetting();
    o.enable_desktop_notification = notifications;
    o.enable_startup = startup;
    o.use_bw_icon = bw;
    o.open_folder = U(open_folder);
    ASSERT_EQ(0, setGeneralOptionsSetting(o));
  }

  // A linked connection in sys.sqlite; its id.
  uint64_t AddConnection(const std::string& name = "nas1") {
    ConnectionInfo info;
    info.server_name = U(name);
    info.server_ip = U("127.0.0.1");
    info.server_port = 8080;
    info.username = U("alice");
    info.jx_id = U("jx-" + name);
    info.linked = 1;
    ProxyInfo proxy;
    TunnelInfo tunnel;
    EXPECT_EQ(0, SystemDB::setConnectionEntry(info, proxy, tunnel));
    return info.conn_id;
  }

  std::string Log() const {
    std::string text = testsupport::ReadHostFile(temp / "log.txt"), out;
    for (size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
  }
  ::testing::AssertionResult Logged(const char* tag, const std::string& text, const char* near) const {
    return testsupport::HasLogLine(Log(), {"ui-client2/client-manager.cpp", tag, text, near, "../ui-client2/"},
                                   true);
  }
  size_t LogCount(const std::string& text) const {
    std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  testsupport::TempDir temp{"uiapp"};
  std::string drive_c;
  std::string root_host;
  QStringList error_boxes;
};

}  // namespace uiapp
