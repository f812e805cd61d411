/*
 * Builds the Qt style sheets and pixmaps of the UI and fits them to the screen's resolution. The
 * constructor reads the scale and the device pixel ratio once and writes scaled copies of some
 * images to disk, because the sheets name those copies by path. getStyleSheet returns text with
 * lengths meant for 96 dpi, and scaleStyleSheet then multiplies them. getPixmap takes a separate
 * path: it loads an image by its id and scales it in memory on each call.
 */
#include "ui-theme.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegExp>
#include <QStringList>

#include <cmath>
#include <string>

#include "user-root.h"
#include "win32.h"

// The compiled-in images of styles 0, 2 and 4 live in a static library; naming their
// registration here keeps the linker from dropping them.
static void RegisterCompiledInImages() { Q_INIT_RESOURCE(ui_kit_images); }

namespace {

// Width and height are the size at 96 dpi, before any scaling, whatever size the file itself has.
// A null file marks an id without an image.
struct ImageEntry {
  const char* file;
  int width;
  int height;
};

// Ids 0 to 56; id 20 has no image.
const ImageEntry kImages[] = {
    {"icon_jx_click.png", 24, 24},          // 0
    {"icon_jx_disable.png", 24, 24},        // 1
    {"icon_jx_hover.png", 24, 24},          // 2
    {"icon_jx_normal.png", 24, 24},         // 3
    {"bt_icon_create.png", 22, 22},         // 4
    {"bt_icon_setting.png", 22, 22},        // 5
    {"bt_icon_log.png", 22, 22},            // 6
    {"status_s_connection.png", 20, 20},    // 7
    {"status_s_disable.png", 20, 20},       // 8
    {"status_s_done.png", 20, 20},          // 9
    {"status_s_download.png", 20, 20},      // 10
    {"status_s_error.png", 20, 20},         // 11
    {"status_s_pause.png", 20, 20},         // 12
    {"status_s_syncing.png", 20, 20},       // 13
    {"status_l_connection.png", 128, 128},  // 14
    {"status_l_disable.png", 128, 128},     // 15
    {"status_l_done.png", 128, 128},        // 16
    {"status_l_error.png", 128, 128},       // 17
    {"status_l_pause.png", 128, 128},       // 18
    {"status_l_syncing.png", 128, 128},     // 19
    {nullptr, 0, 0},                        // 20
    {"bt_del.png", 20, 20},                 // 21
    {"bt_del_disable.png", 20, 20},         // 22
    {"bt_folder.png", 20, 20},              // 23
    {"bt_folder_disable.png", 20, 20},      // 24
    {"bt_setting.png", 20, 20},             // 25
    {"bt_download.png", 20, 20},            // 26
    {"folder_read_only.png", 16, 16},       // 27
    {"loading.png", 18, 18},                // 28
    {"bt_icon_create2.png", 18, 18},        // 29
    {"bt_pause.png", 20, 20},               // 30
    {"wizard_bkg_h.png", 620, 420},         // 31
    {"wizard.png", 580, 280},               // 32
    {"wizerd_bg.png", 620, 420},            // 33
    {"thumbnail_1.png", 210, 130},          // 34
    {"thumbnail_2.png", 210, 130},          // 35
    {"thumbnail_3.png", 210, 130},          // 36
    {"thumbnail_4.png", 210, 130},          // 37
    {"thumbnail_5.png", 210, 130},          // 38
    {"thumbnail_6.png", 210, 130},          // 39
    {"icon_local.png", 16, 16},             // 40
    {"icon_jx.png", 16, 16},                // 41
    {"bt_create.png", 41, 28},              // 42
    {"link.png", 60, 60},                   // 43
    {"fieldset_more.png", 24, 24},          // 44
    {"g_icon_folder_done.png", 36, 36},     // 45
    {"g_icon_folder_sync.png", 36, 36},     // 46
    {"g_icon_folder_pause.png", 36, 36},    // 47
    {"g_icon_folder_connecting.png", 36, 36},  // 48
    {"g_icon_folder_error.png", 36, 36},    // 49
    {"icon_task_normal.png", 24, 24},       // 50
    {"icon_task_click.png", 24, 24},        // 51
    {"icon_setting_normal.png", 24, 24},    // 52
    {"icon_setting_click.png", 24, 24},     // 53
    {"icon_download_normal.png", 24, 24},   // 54
    {"icon_download_click.png", 24, 24},    // 55
    {"ico_288_tessary.png", 72, 72},        // 56
};
constexpr int kImageCount = sizeof kImages / sizeof kImages[0];
// An image's id is its position in the table, so a row put in or taken out in the middle shifts
// every later id. The assertion notices a changed count, not a changed order.
static_assert(kImageCount == 57, "image ids run from 0 to 56");

// The copies that style sheets 3, 13, 16 and 17 (and a control-centre page) use, in the order
// they are written.
const ImageEntry kCopies[] = {
    {"tab.png", 16, 10},          {"tab2.png", 16, 10},         {"shadow_category.png", 4, 8},
    {"tree_arrow1-1.png", 16, 16}, {"tree_arrow1-2.png", 16, 16}, {"tree_arrow2-1.png", 16, 16},
    {"tree_arrow2-2.png", 16, 16}, {"bg_title.png", 10, 30},     {"bg_dashed.png", 6, 1},
};

// A Windows path of R as a path Qt's file classes open here; empty when no drive maps it.
QString HostPath(const QString& windows_path) {
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host)) return QString();
  return QFile::decodeName(QByteArray::fromStdString(host));
}

// Halves go up: 22 * 1.25 = 27.5 becomes 28, where a plain cast would give 27.
int RoundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// A vertical blend: x stays 0 while y runs from 0 at the top edge to 1 at the bottom.
QString Gradient(const char* top, const char* bottom) {
  return QStringLiteral("qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 %1, stop: 1 %2)")
      .arg(QLatin1String(top), QLatin1String(bottom));
}

// Takes the name of the written copy, prefix included: tab.png is saved as tmp_tab.png, and that
// is the name to pass.
QString Url(const QString& file_name) { return "url(" + UiTheme::copyUrl(file_name) + ")"; }

// The images are paired with kStates by index, so images[2] is the one for ":unchecked". They are
// border images stretched over the 22px box, so once that box is scaled they follow it and need no
// scaled copy on disk.
QString IndicatorSheet(const char* cls, const char* const images[6]) {
  static const char* const kStates[6] = {":checked",          ":checked:hover",   ":unchecked",
                                         ":unchecked:hover",  ":checked:disabled", ":unchecked:disabled"};
  QString s = QStringLiteral("%1 { font-size: 12px; spacing: 8px; color: #505A64; }\n"
                             "%1::indicator { width: 22px; height: 22px; }\n")
                  .arg(QLatin1String(cls));
  // The two disabled rules are written last. They are as specific as the hover rules, and between
  // equals the later rule wins.
  for (int i = 0; i < 6; ++i)
    s += QStringLiteral("%1::indicator%2 { border-image: url(:/images/%3) 0 0 0 0 stretch stretch; }\n")
             .arg(QLatin1String(cls), QLatin1String(kStates[i]), QLatin1String(images[i]));
  return s;
}

// The margin is written at its 96 dpi value like the other lengths, so the caller must not scale
// it beforehand.
QString MarginRight(double margin_right) {
  return QStringLiteral("margin-right: %1px; \n").arg(margin_right);
}

// Styles 6, 7 and 10: the state rules first, the plain rule last.
QString PrimaryButtonSheet(const QString& plain_extra, const char* padding) {
  // A selector with a state is more specific than the bare one, so the hover, pressed and disabled
  // colours win although the bare rule follows them. plain_extra is pasted into that bare rule and
  // must consist of whole declarations, each ended by a semicolon. The padding text fills both the
  // left and the right side.
  return "QAbstractButton:hover { color: #FFFFFF; border: 1px solid #0077CC; background: " +
         Gradient("#25A4FF", "#028AEB") + "; }\n" +
         "QAbstractButton:pressed { color: #FFFFFF; border: 1px solid #0077CC; background: " +
         Gradient("#1897F2", "#0182DF") + "; }\n" +
         "QAbstractButton:disabled { color: #99D4FF; border: 1px solid #1687D9; background: " +
         Gradient("#32AAFF", "#1994EB") + "; }\n" +
         "QAbstractButton { color: #FFFFFF; font-size: 12px; " + plain_extra +
         QStringLiteral("padding-left: %1; padding-right: %1; min-width: 52px; height: 28px; background: ")
             .arg(QLatin1String(padding)) +
         Gradient("#32AAFF", "#1994EB") + "; }\n";
}

// With fixed_size the sheet also sets width and height; otherwise the button's size is left to its
// content and padding. The disabled rule changes the text colour alone, so border and background
// still come from the plain rule.
QString PlainButtonSheet(bool fixed_size) {
  return QStringLiteral("QPushButton { font: 12px; border-radius: 3px; padding-left: 14px; padding-right: 14px; ") +
         (fixed_size ? "width: 52px; height: 28px; " : "") +
         "color: #505A64; border: 1px solid #C8D2DC; background: " + Gradient("#F5FAFF", "#F0F5FA") + "; }\n" +
         "QPushButton:hover { border: 1px solid #B4BEC8; background: " + Gradient("#F5FAFF", "#EBF0F5") + "; }\n" +
         "QPushButton:pressed { border: 1px solid #B4BEC8; background: " + Gradient("#EBF0F5", "#E6EBF0") + "; }\n" +
         "QPushButton:disabled { color: #96A0AA; }\n";
}

}  // namespace

// The first call runs the constructor, which asks QApplication for the desktop, so the application
// object must exist by then.
UiTheme& UiTheme::getInstance() {
  static UiTheme theme;
  return theme;
}

UiTheme::UiTheme() {
  RegisterCompiledInImages();
  QDesktopWidget* desktop = QApplication::desktop();
  // 96 dpi gives 1.0, 120 dpi 1.25 and 144 dpi 1.5. Both values are read once, so a later change
  // of the screen does not reach the sheets or the pixmaps.
  scale_ = desktop->logicalDpiX() / 96.0;
  device_pixel_ratio_ = desktop->devicePixelRatioF();

  const QString copies = HostPath(copyFolder());
  // mkdir makes one level only, so the data folder must already be there. If the folder cannot be
  // made, the constructor still goes on and each copy gives up when its file does not open.
  if (!copies.isEmpty() && !QDir(copies).exists()) QDir().mkdir(copies);
  // The copies are written anew whenever the theme is constructed, since the scale may differ from
  // that of the previous run.
  for (const ImageEntry& c : kCopies) saveScaledCopy(QLatin1String(c.file), c.width, c.height);
}

// cleanPath drops a trailing slash, so the one in "/images/" is added after it and a file name can
// be appended directly.
QString UiTheme::imageFolder() { return QDir::cleanPath(perUserRoot() + "/app") + "/images/"; }

QString UiTheme::copyFolder() { return QDir::cleanPath(perUserRoot() + "/data") + "/tmp_images/"; }

QString UiTheme::copyUrl(const QString& file_name) {
  // Qt reads an unquoted url() up to the first blank, quote or parenthesis; a backslash
  // before such a character keeps it in the path (a user folder "John Smith").
  const QString path = HostPath(copyFolder() + file_name);
  QString out;
  out.reserve(path.size());
  for (const QChar ch : path) {
    const ushort u = ch.unicode();
    // The backslash is in the list because a bare one would be read as the escape of the character
    // after it. A folder "a(1)" comes out as "a\(1\)"; other characters, letters beyond ASCII
    // included, pass unchanged.
    if (u <= 0x20 || u == '"' || u == '\'' || u == '(' || u == ')' || u == '\\') out += QLatin1Char('\\');
    out += ch;
  }
  return out;
}

// Sizes are cut to whole pixels here, not rounded as in getPixmap: the 16 by 10 tab.png becomes 20
// by 12 at scale 1.25, from 20 and 12.5.
void UiTheme::saveScaledCopy(const QString& name, int width, int height) const {
  const QImage source(HostPath(imageFolder() + name));
  // The fast transformation picks existing pixels instead of blending them, and the copy gets
  // exactly the asked size even if that distorts the picture.
  const QImage scaled = source.scaled(static_cast<int>(width * scale_), static_cast<int>(height * scale_),
                                      Qt::IgnoreAspectRatio, Qt::FastTransformation);
  QFile file(HostPath(copyFolder() + "tmp_" + name));
  // An unmapped path is empty and fails to open as well, so that case ends here too.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
  // The format is named because a device, unlike a file name, has no extension for Qt to derive it
  // from.
  scaled.save(&file, "PNG");
  file.close();
}

// marginRight has an effect in styles 6 and 7 alone. The lengths are for 96 dpi, so the text has
// to go through scaleStyleSheet to suit another resolution.
QString UiTheme::getStyleSheet(int id, double marginRight) const {
  switch (id) {
    case 0: {
      // The order is that of kStates in IndicatorSheet: the checkbox2 files show the checked box
      // and the checkbox1 files the unchecked one.
      static const char* const kImagesOf0[6] = {"checkbox2_normal.png",  "checkbox2_hover.png",
                                                "checkbox1_normal.png",  "checkbox1_hover.png",
                                                "checkbox2_disable.png", "checkbox1_disable.png"};
      return IndicatorSheet("QCheckBox", kImagesOf0);
    }
    case 2: {
      static const char* const kImagesOf2[6] = {"radio_button2_normal.png",  "radio_button2_hover.png",
                                                "radio_button1_normal.png",  "radio_button1_hover.png",
                                                "radio_button2_disable.png", "radio_button1_disable.png"};
      return IndicatorSheet("QRadioButton", kImagesOf2);
    }
    // A background image is drawn at its own pixel size, which scaleStyleSheet cannot change, so
    // this style uses the copies already scaled on disk. One is repeated along the list's bottom
    // edge, the other marks the selected item once, centred.
    case 3:
      return "QListWidget { background-image: " + Url("tmp_tab2.png") +
             "; background-repeat: repeat-x; background-position: bottom; background-origin: content; "
             "border: none; font-size: 12px; }\n"
             "QListWidget::item { border: 1px solid #D7E1EB; border-top: none; border-bottom: none; "
             "border-style: none; }\n"
             "QListWidget::item:selected { background-image: " +
             Url("tmp_tab.png") + "; background-repeat: no-repeat; background-position: bottom center; }\n";
    case 4:
      return "QComboBox { color: #505A64; border: 1px solid #C8D2DC; background: white; }\n"
             "QComboBox::drop-down { border-image: url(:/images/trigger_normal.png) 0 0 0 0 stretch stretch; "
             "color: #0086E5; width: 26px; height: 28px; }\n"
             "QComboBox::drop-down:hover { border-image: url(:/images/trigger_hover.png) 0 0 0 0 stretch stretch; }\n"
             "QComboBox::drop-down:on { border-image: url(:/images/trigger_click.png) 0 0 0 0 stretch stretch; }\n";
    case 5:
      return "QAbstractButton { color: #0086E5; min-height: 20px; font-size: 16px; font-weight: bold; "
             "border: none; background: none; }\n";
    case 6:
      return PrimaryButtonSheet("outline: 0px; border: 1px solid #1687D9; border-radius: 3px; " +
                                    MarginRight(marginRight),
                                "14px");
    // Has the same padding, minimum width, height and corner radius as style 6, so the two kinds
    // of button line up side by side.
    case 7:
      return "QAbstractButton:hover { color: #505A64; border: 1px solid #B4BEC8; background: " +
             Gradient("#F5FAFF", "#E7ECF1") + "; }\n" +
             "QAbstractButton:pressed { color: #505A64; border: 1px solid #B4BEC8; background: " +
             Gradient("#EBF0F5", "#E1E6EB") + "; }\n" +
             "QAbstractButton:disabled { color: #96A0AA; border: 1px solid #C8D2DC; background: " +
             Gradient("#F5FAFF", "#EBF0F5") + "; }\n" +
             "QAbstractButton { color: #505A64; font-size: 12px; border: 1px solid #C8D2DC; border-radius: 3px; " +
             MarginRight(marginRight) +
             "padding-left: 14px; padding-right: 14px; min-width: 52px; height: 28px; background: " +
             Gradient("#F5FAFF", "#EBF0F5") + "; }\n";
    case 8:
      return PlainButtonSheet(true);
    case 9:
      return PlainButtonSheet(false);
    case 10:
      return PrimaryButtonSheet(QStringLiteral("border: 1px solid #1687D9; border-radius: 3px; "), "20px");
    // The shadow strip is repeated down the right edge, and the items' right margin of 15px keeps
    // the selection's colour off it.
    case 13:
      return "QListWidget { background-image: " + Url("tmp_shadow_category.png") +
             "; background-position: right; background-repeat: repeat-y; "
             "border-bottom: none; border-left: none; border-top: none; padding-top: 8px; }\n"
             "QListWidget::item { border-radius: 3px; margin-right: 15px; margin-left: 8px; }\n"
             "QListWidget::item:selected { background: #0086E5; }\n";
    // The open state is that of a button whose menu is showing. The indicator is moved inwards by
    // a negative left; scaling replaces the digits and leaves the sign, so -14px becomes -21px at
    // 1.5.
    case 14:
      return "QPushButton { font: 12px; padding-right: 14px; padding-left: 14px; min-width: 52px; height: 28px; "
             "color: #505A64; border: 1px solid #C8D2DC; border-radius: 3px; background: " +
             Gradient("#F5FAFF", "#F0F5FA") + "; }\n" +
             "QPushButton:hover { border: 1px solid #B4BEC8; background: " + Gradient("#F5FAFF", "#EBF0F5") +
             "; }\n" + "QPushButton:open { color: #505A64; border: 1px solid #B4BEC8; background: " +
             Gradient("#EBF0F5", "#E6EBF0") + "; }\n" +
             "QPushButton:disabled { color: #96A0AA; border: 1px solid #C8D2DC; background: " +
             Gradient("#F5FAFF", "#EBF0F5") + "; }\n" +
             "QPushButton::menu-indicator, QPushButton::menu-indicator:pressed, QPushButton::menu-indicator:open "
             "{ subcontrol-origin: border; subcontrol-position: right center; left: -14px; top: 0px; }\n";
    case 15:
      return "QMenu { border: 1px solid #C8D2DC; background: #FFFFFF; margin: 0; padding: 4px; }\n"
             "QMenu::separator { border-color: #EBF0F5; }\n"
             "QMenu::item:selected { background: #0086E6; color: #FFFFFF; height: 28px; }\n";
    // An open branch with children matches both a has-children rule and an open rule, and these
    // are equally specific. The open rules must therefore stay below, or an expanded node would
    // show the arrow of a collapsed one.
    case 16:
      return "QTreeWidget { outline: 0px; border: none; font-size: 12px; color: #505A64; "
             "selection-background-color: transparent; selection-color: white; }\n"
             "QTreeWidget::branch:has-children:selected { image: " + Url("tmp_tree_arrow2-2.png") + "; }\n" +
             "QTreeWidget::branch:has-children:!selected { image: " + Url("tmp_tree_arrow2-1.png") + "; }\n" +
             "QTreeWidget::branch:open:selected { image: " + Url("tmp_tree_arrow1-2.png") + "; }\n" +
             "QTreeWidget::branch:open:!selected { image: " + Url("tmp_tree_arrow1-1.png") + "; }\n";
    case 17:
      return "QWidget { background-image: " + Url("tmp_bg_title.png") + "; }\n";
    case 18:
      return "QHeaderView::section { color: #0086E5; background: white; border: 1px solid #E1EBF5; "
             "border-left: none; padding-left: 8px; height: 28px; font-size: 12px; font-weight: normal; }\n"
             "QHeaderView::section:last { border-right: none; }\n"
             "QHeaderView::section:hover { color: #0095FF; }\n"
             "QHeaderView::section:pressed { color: #0077CC; }\n"
             "QHeaderView::section:disabled { color: #9DCFF2; }\n";
    case 19:
      return "QTableWidget { color: #505A64; border: none; }\n"
             "QTableWidget::item { border: none; border-bottom: 1px solid #C8D2DC; }\n"
             "QTableWidget::item:hover { background: #F5FAFF; }\n"
             "QTableWidget::item:selected { color: #505A64; background: #E6F5FF; }\n";
    case 20:
      return "QPushButton:pressed { border-style: inset; border-width: 2px; border-color: #A9A9A9; "
             "padding-top: 2px; padding-left: 2px; }\n";
    // Line buttons and arrows are shrunk to nothing, which leaves just the handle on a transparent
    // track. Its minimum of 20px keeps it large enough to grab when the content is long.
    case 21:
      return "QScrollBar:vertical { border: none; background: transparent; width: 12px; margin-right: 3px; }\n"
             "QScrollBar:horizontal { border: none; background: transparent; height: 12px; margin-bottom: 3px; }\n"
             "QScrollBar::handle:vertical { background: #E0E0E0; min-height: 20px; }\n"
             "QScrollBar::handle:horizontal { background: #E0E0E0; min-width: 20px; }\n"
             "QScrollBar::handle:hover { background: #C0C0C0; }\n"
             "QScrollBar::handle:pressed { background: #A0A0A0; }\n"
             "QScrollBar::up-arrow:vertical, QScrollBar::down-arrow:vertical, QScrollBar::add-line, "
             "QScrollBar::sub-line { border: none; width: 0px; height: 0px; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }\n";
    // An id without a style, such as 1 or 11, gives a null string, which as a style sheet sets
    // nothing.
    default:
      return QString();
  }
}

// Rewrites each number that stands directly before "px" and copies the rest, so colours, gradient
// stops and bare zeros keep their values. Fractions are cut off: at 1.25, 14px turns into 17px
// (17.5) and 3px into 3px (3.75). The result must not be passed in again, or its lengths would be
// scaled twice.
QString UiTheme::scaleStyleSheet(const QString& sheet) const {
  static const QRegExp kLength(QStringLiteral("(\\d+\\.?\\d*)(px)"), Qt::CaseSensitive);
  // A QRegExp stores its last match in itself, so each call searches with a copy and leaves the
  // shared pattern untouched.
  QRegExp rx(kLength);
  QString out;
  int from = 0;
  for (int at = rx.indexIn(sheet, 0); at >= 0; at = rx.indexIn(sheet, from)) {
    // Carries over the text between the previous match and this one.
    out += sheet.midRef(from, at - from);
    bool ok = false;
    const double length = rx.cap(1).toDouble(&ok);
    const double scaled = std::trunc(length * scale_);
    if (ok && std::isfinite(scaled))
      out += QString::number(scaled, 'f', 0) + QLatin1String("px");
    else
      out += rx.cap(0);  // a number too long to be a length stays as it was
    // A match has at least three characters, a digit and "px", so the search moves forward each
    // time and the loop ends.
    from = at + rx.matchedLength();
  }
  // The rest after the last length, or the entire sheet when it has none.
  out += sheet.midRef(from);
  return out;
}

QPixmap UiTheme::getPixmap(int id) const {
  // The range is tested before the table is indexed; id 20 is in range but has no file.
  if (id < 0 || id >= kImageCount || !kImages[id].file) return QPixmap();
  const ImageEntry& e = kImages[id];
  const QPixmap source(HostPath(imageFolder() + QLatin1String(e.file)));
  if (source.isNull()) return QPixmap();
  // The size is rounded in logical pixels first and in device pixels second. For a width of 22 at
  // scale 1.25 and ratio 1.5 that is 28 and then 42, exactly 28 logical pixels again; rounding
  // once would give 41 (41.25).
  const int w = RoundHalfUp(RoundHalfUp(e.width * scale_) * device_pixel_ratio_);
  const int h = RoundHalfUp(RoundHalfUp(e.height * scale_) * device_pixel_ratio_);
  // With the aspect ratio kept, w and h are limits: a source of other proportions comes out
  // smaller in one direction.
  QPixmap pixmap = source.scaled(w, h, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // Tells Qt that the pixels are device pixels. Without it the 42 pixel image of the example would
  // be laid out 42 logical pixels wide instead of 28.
  pixmap.setDevicePixelRatio(device_pixel_ratio_);
  return pixmap;
}
