// How pellora's windows look on this display: the display scale, style sheets and images by
// id, and the display-sized copies of the images that style sheets refer to.
//
// Every hard-coded pixel size N in a window is set as int(N * getScale()), and every style
// sheet, the theme's own or the caller's, is applied as scaleStyleSheet(sheet).
//
// Folders under the per-user root R (perUserRoot(), Windows form with '/'):
//   R/app/images/        the installation's artwork, read by getPixmap and the copies
//   R/data/tmp_images/   the scaled copies "tmp_<name>", rewritten at each construction
// Style sheets 0, 2 and 4 draw images compiled in under ":/images/".
//
// Only the GUI thread uses the theme; it logs nothing and reports nothing: a missing image
// gives a null pixmap or an empty copy.
#pragma once
#include <QPixmap>
#include <QString>

class UiTheme {
 public:
  // The process-wide theme, built on the first call (needs the QApplication; the data
  // folder of R must exist by then).
  static UiTheme& getInstance();

  // Reads the display and rewrites the scaled copies. The program takes getInstance(); a
  // test builds its own to see a construction again.
  UiTheme();

  // Horizontal logical DPI of the desktop / 96.0.
  double getScale() const { return scale_; }
  // The desktop's device pixel ratio (1 on ordinary displays). A pixmap's logical size is
  // its pixel size divided by it.
  double getDevicePixelRatio() const { return device_pixel_ratio_; }

  // Style sheet `id`, not yet scaled: 0 check box, 2 radio button, 3 horizontal tab list,
  // 4 combo box, 5 link-like button, 6 primary button, 7 secondary button, 8 plain button of
  // fixed size, 9 plain button, 10 wide primary button, 13 category list, 14 menu button,
  // 15 drop-down menu, 16 folder tree, 17 title area, 18 table header, 19 table,
  // 20 pressed plain button, 21 scroll bars. Any other id gives the empty text.
  // `marginRight` (px) is the right margin of styles 6 and 7 (0 or 4).
  QString getStyleSheet(int id, double marginRight = 0) const;

  // `sheet` with every "<number>px" replaced by int(number * scale) "px"; the rest kept.
  QString scaleStyleSheet(const QString& sheet) const;

  // Image `id` (0 to 56) loaded from the image folder, fitted into its logical size times
  // the scale and the ratio, keeping its aspect ratio, with the ratio set on it. Null for
  // id 20, ids outside 0..56 and images that cannot be read.
  QPixmap getPixmap(int id) const;

  // R/app/images/ and R/data/tmp_images/ (Windows form, '/' separators).
  static QString imageFolder();
  static QString copyFolder();
  // How a style sheet names the copy `file_name` (e.g. "tmp_bg_dashed.png"): its full path
  // on this machine, ready to stand unquoted inside url(...).
  static QString copyUrl(const QString& file_name);

 private:
  void saveScaledCopy(const QString& name, int width, int height) const;

  double scale_ = 1.0;
  double device_pixel_ratio_ = 1.0;
};
