// The about box: the product line with the version, and the notice line.
#pragma once
#include <QMessageBox>

class AboutWindow : public QMessageBox {
  Q_OBJECT

 public:
  // The version shown; the build number is the one the start-up logs.
  static constexpr int kMajor = 3;
  static constexpr int kMinor = 1;
  static constexpr int kBuild = 3320;

  AboutWindow();
  ~AboutWindow() override;
};
