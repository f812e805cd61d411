// The about box: the product line with the version, and the notice line.
#pragma once
#include <QMessageBox>

#include "tessary-version.h"

class AboutWindow : public QMessageBox {
  Q_OBJECT

 public:
  // The version shown; the build number is the one the start-up logs.
  static constexpr int kMajor = TESSARY_VERSION_MAJOR;
  static constexpr int kMinor = TESSARY_VERSION_MINOR;
  static constexpr int kBuild = TESSARY_VERSION_BUILD;

  AboutWindow();
  ~AboutWindow() override;
};
