// The update notice as the user sees it: Ruvane in-process on an Xvfb display of its own with
// the tray host, its icon docked there and the notice drawn by Qt as its own balloon, saved
// as a picture (not compared).
#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QSystemTrayIcon>
#include <QWidget>

#include <memory>

#include "ruvane.h"
#include "ruvane_fixture.h"
#include "ui-string-table.h"
#include "ruvane_xvfb.h"

using testsupport::PollEventsUntil;

namespace {

class NoticeTest : public ruvanetest::RuvaneGuiTest {
 protected:
  void SetUp() override {
    // The display must exist before the application object does: this case runs in a
    // process of its own (ctest), and is skipped when another case made the application.
    if (QCoreApplication::instance()) GTEST_SKIP() << "needs a process of its own";
    std::string why;
    ASSERT_TRUE(x.Start(true, why)) << why;
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    RuvaneGuiTest::SetUp();
    initUiStringTable();
  }

  ruvanetest::XvfbTray x;
};

QWidget* VisibleBalloon() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->inherits("QBalloonTip") && w->isVisible()) return w;
  return nullptr;
}

TEST_F(NoticeTest, ConsentNoticeIsABalloonAtTheDockedIcon) {
  ASSERT_EQ(QStringLiteral("xcb"), QGuiApplication::platformName());
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
  const QString temp = MakeFolder("Temp");
  Ruvane ruvane;
  ruvane.setExitFunction([](int) {});
  ruvane.setQueryUrl(QString::fromStdString(sim.Url("/update")));
  ruvane.setTempPath(temp);
  ASSERT_TRUE(sim.Answer(QJsonDocument(QJsonObject{{"updater", Updater("updater.exe", true)}})
                             .toJson(QJsonDocument::Compact)
                             .toStdString()));
  ruvane.start();
  QWidget* balloon = nullptr;
  ASSERT_TRUE(PollEventsUntil([&] { return (balloon = VisibleBalloon()) != nullptr; }, 30000)) << Log();
  EXPECT_NE(std::string::npos, x.HostLog().find("dock ")) << x.HostLog();
  EXPECT_EQ(-1, ruvane.exitCode());
  PollEventsUntil([] { return false; }, 200);  // let it paint
  const QString folder = QStringLiteral(RUVANE_PICTURE_DIR);
  ASSERT_TRUE(QDir().mkpath(folder));
  // The balloon is shaped: outside its mask the grab holds whatever the display had.
  const QPixmap grabbed = balloon->grab();
  ASSERT_FALSE(grabbed.isNull());
  QPixmap picture(grabbed.size());
  picture.fill(Qt::white);
  {
    QPainter painter(&picture);
    if (!balloon->mask().isEmpty()) painter.setClipRegion(balloon->mask());
    painter.drawPixmap(0, 0, grabbed);
  }
  EXPECT_TRUE(picture.save(folder + "/ruvane-update-notice.png"));
  // The click on the notice runs the updater.
  ASSERT_TRUE(QMetaObject::invokeMethod(ruvane.trayIcon(), "messageClicked"));
  ASSERT_TRUE(PollEventsUntil([&] { return ruvane.exitCode() == 0; }, 5000));
  EXPECT_EQ(1u, WaitRuns(1).size());
}

}  // namespace
