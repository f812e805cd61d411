// The real tray icon under Xvfb: with a tray host owning the system-tray selection the tray
// is available, SysTray docks once, and a balloon call returns. The test makes (and deletes)
// its own QApplication on the xcb platform, so it does not use the hub's fixture.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSystemTrayIcon>

#include <filesystem>
#include <memory>

#include "client-manager.h"
#include "history-db.h"
#include "host_files.h"
#include "logger.h"
#include "qt_poll.h"
#include "sys-tray.h"
#include "system-db.h"
#include "system-setting.h"
#include "ui-string-table.h"
#include "user-root.h"
#include "xvfb_tray.h"

namespace {

TEST(XvfbTray, TheTrayDocksOnceAndShowsABalloon) {
  testsupport::TempDir temp("uitray-xvfb");
  ASSERT_TRUE(temp.ok());
  testsupport::XvfbTray x(TRAY_HOST_EXE, temp / "host.log");
  std::string error;
  ASSERT_TRUE(x.Start(&error)) << error;

  const std::string drive_c = temp / "c";
  const std::string root = "Users/u/AppData/Local/Tessary";
  std::filesystem::create_directories(drive_c + "/" + root + "/data/db");
  setenv("WIN32_DRIVE_C", drive_c.c_str(), 1);
  setenv("WIN32_RUNTIME_DIR", (temp / "run").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (temp / "xdg").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("DISPLAY", x.display().c_str(), 1);
  // The tray goes to the X tray, not to a desktop bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  unsetenv("QT_QPA_PLATFORMTHEME");

  int argc = 1;
  char name[] = "uitray_xvfb";
  char* argv[] = {name, nullptr};
  std::unique_ptr<QApplication> app(new QApplication(argc, argv));
  ASSERT_EQ(QStringLiteral("xcb"), QGuiApplication::platformName());
  initUiStringTable();
  setPerUserRootForTest(QString::fromStdString("C:/" + root));
  testsupport::WriteHostFile(temp / "levels.conf", "systray_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                  ustring((temp / "levels.conf").c_str()), 50));
  ASSERT_EQ(0, SystemDB::initialize(ustring(("C:/" + root + "/data/db/sys.sqlite").c_str())));
  ASSERT_EQ(0, HistoryDB::initialize(ustring(("C:/" + root + "/data/db/history.sqlite").c_str())));
  loadSystemSettings();

  EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  {
    std::unique_ptr<ClientManager> hub(new ClientManager);
    SysTray* tray = hub->tray();
    EXPECT_TRUE(tray->isVisible());
    ASSERT_TRUE(testsupport::PollEventsUntil([&] { return x.Count("dock ") >= 1; }, 20000)) << "no dock request";
    EXPECT_TRUE(tray->supportsMessages());
    tray->showMessage(QStringLiteral("Kestrova Tessary"), QStringLiteral("Updated 3 files."),
                      QSystemTrayIcon::Information, 1000);
    ASSERT_EQ(1, tray->balloons().size());
    tray->setIcon(3, false);
    for (int i = 0; i < 50; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(1u, x.Count("dock ")) << "docked once";
    hub.reset();
  }
  SystemDB::destroy();
  HistoryDB::destroy();
  setPerUserRootForTest(QString());
  Logger::Destroy();
  app.reset();  // before the server goes
}

}  // namespace
