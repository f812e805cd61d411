// One QApplication per test process and a per-user root of the test's own, with placeholder
// images of known sizes in R/app/images. The display scale comes from the environment that
// ctest gives each group of cases (QT_FONT_DPI, QT_SCALE_FACTOR); a fixture checks it.
#pragma once
#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>
#include <QWidget>

#include <ostream>
#include <string>

#include "host_files.h"
#include "ui-string-table.h"
#include "ui-theme.h"
#include "user-root.h"
#include "win32.h"

// Readable QStrings in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace kittest {

inline QApplication& App() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "uikit_tests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: at exit Qt's thread storage is gone before a static's destructor runs.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The Windows form ("Z:/tmp/...") of a host folder.
inline QString WindowsForm(const std::string& host) {
  return QString::fromStdU16String(w32::HostToWindows(host)).replace(QLatin1Char('\\'), QLatin1Char('/'));
}

inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// A PNG of one colour.
inline bool WritePng(const QString& path, int w, int h, const QColor& colour) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(colour);
  return image.save(path, "PNG");
}

// The colour of the placeholder bg_title.png (the title area of style 17).
inline QColor TitleColour() { return QColor(0x12, 0x34, 0x56); }

// Makes R/app/images with placeholders and R/data under `host_root`. Missing on purpose:
// link.png (image 43).
inline void MakeRoot(const std::string& host_root) {
  const QString images = Q(host_root) + "/app/images/";
  ASSERT_TRUE(QDir().mkpath(images));
  ASSERT_TRUE(QDir().mkpath(Q(host_root) + "/data"));
  struct Source {
    const char* name;
    int w, h;
    QColor colour;
  };
  const Source sources[] = {
      {"tab.png", 8, 5, QColor(0, 134, 229)},          {"tab2.png", 8, 5, QColor(215, 225, 235)},
      {"shadow_category.png", 4, 8, QColor(200, 200, 200)}, {"tree_arrow1-1.png", 8, 8, Qt::gray},
      {"tree_arrow1-2.png", 8, 8, Qt::white},          {"tree_arrow2-1.png", 8, 8, Qt::gray},
      {"tree_arrow2-2.png", 8, 8, Qt::white},          {"bg_title.png", 10, 30, TitleColour()},
      {"bg_dashed.png", 6, 1, QColor(200, 210, 220)},  {"ico_288_tessary.png", 288, 288, QColor(0, 134, 229)},
      {"wizard.png", 100, 50, QColor(50, 170, 255)},   {"loading.png", 36, 36, QColor(80, 90, 100)},
  };
  for (const Source& s : sources) ASSERT_TRUE(WritePng(images + s.name, s.w, s.h, s.colour)) << s.name;
}

inline QString PictureFolder(const char* group) {
  const QString dir = QStringLiteral(UIKIT_PICTURE_DIR "/") + QLatin1String(group);
  QDir().mkpath(dir);
  return dir;
}

// Saves a picture of `w` for a person to look at (not compared).
inline void SavePicture(QWidget& w, const char* group, const char* name) {
  const QString path = PictureFolder(group) + "/" + QLatin1String(name) + ".png";
  EXPECT_TRUE(w.grab().save(path, "PNG")) << path.toStdString();
}

// Each group of cases runs in processes with its own display settings.
class KitFixture : public ::testing::Test {
 protected:
  KitFixture(double scale, double ratio) : want_scale_(scale), want_ratio_(ratio) {}
  void SetUp() override {
    App();
    initUiStringTable();
    ASSERT_TRUE(temp_.ok());
    host_root_ = temp_.path() + "/Tessary";
    MakeRoot(host_root_);
    setPerUserRootForTest(WindowsForm(host_root_));
    const UiTheme& theme = UiTheme::getInstance();
    ASSERT_DOUBLE_EQ(want_scale_, theme.getScale()) << "QT_FONT_DPI of this group";
    ASSERT_DOUBLE_EQ(want_ratio_, theme.getDevicePixelRatio()) << "QT_SCALE_FACTOR of this group";
  }
  void TearDown() override { setPerUserRootForTest(QString()); }

 public:
  const UiTheme& Theme() const { return UiTheme::getInstance(); }
  int S(int n) const { return static_cast<int>(n * Theme().getScale()); }
  QString HostRoot() const { return Q(host_root_); }
  QString CopyHost(const QString& name) const { return HostRoot() + "/data/tmp_images/" + name; }
  QString ImageHost(const QString& name) const { return HostRoot() + "/app/images/" + name; }

 protected:

  testsupport::TempDir temp_{"uikit"};
  std::string host_root_;
  double want_scale_, want_ratio_;
};

class Dpi96Kit : public KitFixture {
 protected:
  Dpi96Kit() : KitFixture(1.0, 1.0) {}
};
class Dpi120Kit : public KitFixture {
 protected:
  Dpi120Kit() : KitFixture(1.25, 1.0) {}
};
class Dpi144Kit : public KitFixture {
 protected:
  Dpi144Kit() : KitFixture(1.5, 1.0) {}
};
class Ratio2Kit : public KitFixture {
 protected:
  Ratio2Kit() : KitFixture(1.0, 2.0) {}
};

}  // namespace kittest
