// What the start-up tests share: one QApplication per process (offscreen), drive C: on a
// temporary folder holding the per-user root R = C:\Users\<user>\AppData\Local\Tessary (where
// the migration looks too), the start-up's log on R/log/ui.log, and the answer to a modal box
// given from the test through a queued call on the GUI thread.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "gui_script.h"
#include "host_files.h"
#include "logger.h"
#include "pellora-start.h"
#include "qt_poll.h"
#include "user-root.h"
#include "win32.h"

namespace uistart {

inline QApplication& App() {
  static int argc = 1;
  static char name[] = "uistart_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: widgets' statics go before it at exit.
  static QApplication* app = nullptr;
  if (!app) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app = new QApplication(argc, argv);
  }
  return *app;
}

inline bool PollUntil(const std::function<bool()>& done, int ms = 30000) {
  return testsupport::PollEventsUntil(done, ms);
}

using testsupport::BoxAnswer;
using testsupport::ClickButton;

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    App();
    ASSERT_TRUE(temp.ok());
    drive_c = temp / "c";
    std::filesystem::create_directories(drive_c);
    setenv("WIN32_DRIVE_C", drive_c.c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (temp / "run").c_str(), 1);
    WCHAR local[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, local), 0);
    QString root = QString::fromUtf16(local) + QStringLiteral("\\Tessary");
    root.replace('\\', '/');
    win_root = root;
    setPerUserRootForTest(root);
    std::string host;
    ASSERT_TRUE(w32::WindowsToHost(root.toStdU16String(), host));
    this->root = host;
    std::filesystem::create_directories(this->root + "/app/log_template");
    testsupport::WriteHostFile(this->root + "/app/log_template/syncfolder_c.debug", "ui_mgr_debug=7\n");
    makeStartFolders();
    startLogger();
  }
  void TearDown() override { Logger::Destroy(); }

  std::string R(const std::string& rel) const { return root + "/" + rel; }
  std::string Log() const {
    return std::filesystem::exists(R("log/ui.log")) ? testsupport::ReadHostFile(R("log/ui.log")) : "";
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  unsigned Mode(const std::string& rel) const {
    struct stat st;
    return stat(R(rel).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  testsupport::TempDir temp{"uistart"};
  std::string drive_c, root;
  QString win_root;
};

}  // namespace uistart
