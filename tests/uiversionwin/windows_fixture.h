// What the tests of the version windows share: one QApplication per process (offscreen, local
// time UTC), drives C: and D: and HOME in temporary folders, the per-user root on C: with
// data\tmp and placeholder images of one colour each, and the display scale that ctest gives
// the process (QT_FONT_DPI 96 or 144). Pictures go to <build>/tests/uiversionwin/pictures/
// scale-<scale>/.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "host_files.h"
#include "qt_poll.h"
#include "ui-metatypes.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"
#include "version-download-manager.h"
#include "win32.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace versionwin {

inline QApplication& App() {
  static QApplication* app = [] {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("TZ", "UTC", 1);
    tzset();
    static int argc = 1;
    static char name[] = "uiversionwin_tests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: Qt's thread storage is gone before a static's destructor would run.
    auto* a = new QApplication(argc, argv);
    initUiStringTable();
    registerUiMetaTypes();
    qRegisterMetaType<PathInfo>("PathInfo");
    qRegisterMetaType<VersionData>("VersionData");
    qRegisterMetaType<QList<DownloadTaskData>>("QList<DownloadTaskData>");
    return a;
  }();
  return *app;
}

constexpr const char* kRoot = "Users/u/AppData/Local/Tessary";

// The placeholder of each image the windows use, by theme id.
struct Image {
  int id;
  const char* file;
  QColor colour;
};
inline const std::map<int, Image>& Images() {
  static const std::map<int, Image> images = {
      {9, {9, "status_s_done.png", QColor(0x10, 0xA0, 0x10)}},
      {10, {10, "status_s_download.png", QColor(0x10, 0x60, 0xE0)}},
      {11, {11, "status_s_error.png", QColor(0xE0, 0x20, 0x20)}},
      {21, {21, "bt_del.png", QColor(0x80, 0x20, 0x80)}},
      {26, {26, "bt_download.png", QColor(0x20, 0x90, 0x90)}},
      {30, {30, "bt_pause.png", QColor(0xC0, 0x90, 0x10)}},
  };
  return images;
}

// The colour in the middle of an icon: which placeholder it shows.
inline QColor IconColour(const QIcon& icon) {
  const QImage image = icon.pixmap(QSize(20, 20)).toImage();
  if (image.isNull()) return QColor();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

class WindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    c_ = temp_ / "c";
    d_ = temp_ / "d";
    home_ = temp_ / "home";
    for (const std::string& dir : {c_, d_, home_}) std::filesystem::create_directories(dir);
    setenv("WIN32_DRIVE_C", c_.c_str(), 1);
    setenv("WIN32_DRIVE_D", d_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (temp_ / "run").c_str(), 1);
    root_ = c_ + "/" + kRoot;
    std::filesystem::create_directories(root_ + "/data/tmp");
    std::filesystem::create_directories(root_ + "/data/db");
    std::filesystem::create_directories(root_ + "/app/images");
    for (const auto& entry : Images()) {
      QImage image(20, 20, QImage::Format_ARGB32);
      image.fill(entry.second.colour);
      ASSERT_TRUE(image.save(QString::fromStdString(root_ + "/app/images/" + entry.second.file), "PNG"));
    }
    QImage icon(36, 36, QImage::Format_ARGB32);
    icon.fill(QColor(80, 90, 100));
    ASSERT_TRUE(icon.save(QString::fromStdString(root_ + "/app/images/loading.png"), "PNG"));
    setPerUserRootForTest(QString::fromStdString(std::string("C:/") + kRoot));
    App();
    const double want = qEnvironmentVariableIntValue("QT_FONT_DPI") == 144 ? 1.5 : 1.0;
    ASSERT_DOUBLE_EQ(want, Theme().getScale()) << "QT_FONT_DPI of this process";
  }
  void TearDown() override {
    for (QWidget* w : QApplication::topLevelWidgets()) w->hide();
    setPerUserRootForTest(QString());
    for (const char* v : {"WIN32_DRIVE_C", "WIN32_DRIVE_D", "WIN32_RUNTIME_DIR"}) unsetenv(v);
  }

  const UiTheme& Theme() const { return UiTheme::getInstance(); }
  int S(int n) const { return static_cast<int>(n * Theme().getScale()); }
  QString Sheet(int id) const { return Theme().scaleStyleSheet(Theme().getStyleSheet(id)); }
  static QString Q(const std::string& s) { return QString::fromStdString(s); }

  // Saves a picture for a person to look at (not compared).
  void SavePicture(QWidget& w, const QString& name) const {
    const QString dir = QStringLiteral(UIVERSIONWIN_PICTURE_DIR "/scale-") + QString::number(Theme().getScale(), 'f', 1);
    QDir().mkpath(dir);
    const QString path = dir + "/" + name + ".png";
    EXPECT_TRUE(w.grab().save(path, "PNG")) << path.toStdString();
  }

  static bool Poll(const std::function<bool()>& done, int ms = 30000) {
    return testsupport::PollEventsUntil(done, ms);
  }

  testsupport::TempDir temp_{"verwin"};
  std::string c_, d_, home_, root_;
};

}  // namespace versionwin
