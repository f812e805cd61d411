// Draws the images that ship with the installation: simple shapes in the system's colours,
// one PNG per line of the image list, so every image a window or the tray asks for by name
// exists.
//
//   make-images <image list> <output folder>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

// These colours are opaque, so transparency in a finished image comes from pixels left unpainted
// or from the gradient in Small, the one place that sets an alpha.
const QColor kBlue(0x00, 0x86, 0xE5);
const QColor kDarkBlue(0x00, 0x5A, 0x9E);
const QColor kGreen(0x2E, 0xB8, 0x5C);
const QColor kRed(0xD9, 0x3A, 0x3A);
const QColor kAmber(0xF2, 0xA5, 0x1A);
const QColor kGrey(0x96, 0xA0, 0xAA);
const QColor kLight(0xE8, 0xF1, 0xFA);

// The state a name stands for decides the colour of its badge.
QColor StateColour(const QString& n) {
  // The first match wins, so the order matters. "abnormal_2.png" also contains "normal_2" and
  // would turn green if the last test ran before the error test; a disabled name is grey whatever
  // else it says.
  if (n.contains("disable")) return kGrey;
  if (n.contains("error") || n.contains("abnormal")) return kRed;
  if (n.contains("pause")) return kAmber;
  if (n.contains("connection") || n.contains("connecting")) return kAmber.darker(115);
  if (n.contains("done") || n.contains("uptodate") || n.contains("normal_2")) return kGreen;
  return kBlue;
}

// Draws the symbol the name calls for as plain strokes around the centre of r. All sizes follow
// from the width: for w = 18 the pen is 2 wide and k is 4.5, so most symbols span about half the
// box. The painter keeps the pen and the empty brush set here, so a caller that draws on must set
// its own. A name that matches no branch draws nothing.
void Glyph(QPainter& p, const QString& n, const QRectF& r, const QColor& ink) {
  const double w = r.width();
  QPen pen(ink, qMax(1.0, w / 9.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const QPointF c = r.center();
  const double k = w * 0.25;
  // As in StateColour, the first match wins and the error test must stay ahead of the "normal_2"
  // one, or "abnormal_2.png" would get a tick on its red badge.
  if (n.contains("del")) {
    p.drawLine(c + QPointF(-k, -k), c + QPointF(k, k));
    p.drawLine(c + QPointF(-k, k), c + QPointF(k, -k));
  } else if (n.contains("pause")) {
    p.drawLine(c + QPointF(-k / 2, -k), c + QPointF(-k / 2, k));
    p.drawLine(c + QPointF(k / 2, -k), c + QPointF(k / 2, k));
  } else if (n.contains("download")) {
    p.drawLine(c + QPointF(0, -k), c + QPointF(0, k));
    p.drawPolyline(QPolygonF({c + QPointF(-k * 0.7, k * 0.3), c + QPointF(0, k), c + QPointF(k * 0.7, k * 0.3)}));
  } else if (n.contains("error") || n.contains("abnormal")) {
    p.drawLine(c + QPointF(0, -k), c + QPointF(0, k * 0.3));
    // A single point becomes a visible dot because the pen is thick and has round caps.
    p.drawPoint(c + QPointF(0, k * 0.85));
  } else if (n.contains("done") || n.contains("uptodate") || n.contains("normal_2")) {
    p.drawPolyline(QPolygonF({c + QPointF(-k, 0), c + QPointF(-k * 0.2, k * 0.8), c + QPointF(k, -k * 0.7)}));
  } else if (n.contains("sync") || n.contains("connect")) {
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock. The
    // arc runs from 30 to 270 degrees and leaves the lower right open; the polyline puts an arrow
    // head near its upper end.
    p.drawArc(QRectF(c.x() - k, c.y() - k, 2 * k, 2 * k), 30 * 16, 240 * 16);
    p.drawPolyline(QPolygonF({c + QPointF(k * 0.9, -k * 1.1), c + QPointF(k * 0.95, -k * 0.35), c + QPointF(k * 0.25, -k * 0.45)}));
  } else if (n.contains("create") || n.contains("new_share") || n.contains("more")) {
    p.drawLine(c + QPointF(-k, 0), c + QPointF(k, 0));
    p.drawLine(c + QPointF(0, -k), c + QPointF(0, k));
  } else if (n.contains("setting")) {
    p.drawEllipse(c, k * 0.9, k * 0.9);
    p.drawPoint(c);
  } else if (n.contains("log") || n.contains("task")) {
    for (int i = -1; i <= 1; ++i) p.drawLine(c + QPointF(-k, i * k * 0.7), c + QPointF(k, i * k * 0.7));
  } else if (n.contains("upgrade")) {
    // y grows downwards, so -k is the top: this is the download arrow turned upside down.
    p.drawLine(c + QPointF(0, k), c + QPointF(0, -k));
    p.drawPolyline(QPolygonF({c + QPointF(-k * 0.7, -k * 0.3), c + QPointF(0, -k), c + QPointF(k * 0.7, -k * 0.3)}));
  }
}

// The disc keeps a margin of 6% on each side (0.06 + 0.88 + 0.06 = 1), so its antialiased edge is
// not cut off. Disc colour and symbol are both chosen from the same name.
void Badge(QPainter& p, const QString& n, int w, int h) {
  const QRectF r(w * 0.06, h * 0.06, w * 0.88, h * 0.88);
  p.setPen(Qt::NoPen);
  p.setBrush(StateColour(n));
  p.drawEllipse(r);
  Glyph(p, n, r, Qt::white);
}

// Draws the folder outline in fractions of the size, so one path serves every resolution, then
// adds at most one mark on top of it.
void Folder(QPainter& p, const QString& n, int w, int h) {
  QPainterPath path;
  path.moveTo(w * 0.08, h * 0.25);
  path.lineTo(w * 0.40, h * 0.25);
  path.lineTo(w * 0.48, h * 0.35);
  path.lineTo(w * 0.92, h * 0.35);
  path.lineTo(w * 0.92, h * 0.85);
  path.lineTo(w * 0.08, h * 0.85);
  path.closeSubpath();
  p.setPen(QPen(kDarkBlue, 1));
  p.setBrush(n.contains("disable") ? kGrey.lighter(130) : kAmber);
  p.drawPath(path);
  // The state badge fills the lower right, from 50% to 96% of each side, and is painted after the
  // folder so that it covers it. Other folder names get no badge, even when they name a state.
  if (n.startsWith("g_icon_folder")) {
    const QRectF badge(w * 0.50, h * 0.50, w * 0.46, h * 0.46);
    p.setPen(Qt::NoPen);
    p.setBrush(StateColour(n));
    p.drawEllipse(badge);
    Glyph(p, n, badge, Qt::white);
  } else if (n.contains("read_only")) {
    p.setPen(QPen(kDarkBlue, 1.5));
    p.drawLine(QPointF(w * 0.3, h * 0.6), QPointF(w * 0.7, h * 0.6));
  }
}

// The product's mark: two arrows chasing each other in a blue square.
void Mark(QPainter& p, int w, int h, bool grey) {
  const QRectF r(w * 0.04, h * 0.04, w * 0.92, h * 0.92);
  p.setPen(Qt::NoPen);
  p.setBrush(grey ? kGrey : kBlue);
  p.drawRoundedRect(r, w * 0.2, h * 0.2);
  // The literal "sync" is passed instead of the image's name, so every mark carries the same
  // symbol and only the square's colour varies.
  Glyph(p, "sync", r.adjusted(w * 0.05, h * 0.05, -w * 0.05, -h * 0.05), Qt::white);
}

void Background(QPainter& p, const QString& n, int w, int h) {
  QLinearGradient g(0, 0, 0, h);
  g.setColorAt(0, Qt::white);
  g.setColorAt(1, kLight);
  p.fillRect(QRect(0, 0, w, h), g);
  p.setPen(Qt::NoPen);
  p.setBrush(kBlue.lighter(170));
  if (n.startsWith("thumbnail")) {
    // In "thumbnail_3.png" the digit is at index 10, which gives i = 3 and a circle centred at 45%
    // of the width. A character that is no digit gives 0 and a circle on the left edge.
    const int i = n.mid(10, 1).toInt();
    p.drawEllipse(QPointF(w * (0.15 * i), h * 0.5), h * 0.3, h * 0.3);
  } else {
    // Both circles may reach past the border; the image clips them.
    p.drawEllipse(QPointF(w * 0.85, h * 0.2), h * 0.35, h * 0.35);
    p.setBrush(kBlue.lighter(150));
    p.drawEllipse(QPointF(w * 0.92, h * 0.05), h * 0.15, h * 0.15);
  }
}

// The last resort of Draw. A name that no branch knows leaves the image fully transparent, and it
// is still written as a valid PNG.
void Small(QPainter& p, const QString& n, int w, int h) {
  if (n.startsWith("tab")) {
    p.setPen(Qt::NoPen);
    p.setBrush(n == "tab2.png" ? kLight : Qt::white);
    p.drawPolygon(QPolygonF({QPointF(w * 0.2, h), QPointF(w * 0.5, h * 0.3), QPointF(w * 0.8, h)}));
  } else if (n.startsWith("shadow")) {
    QLinearGradient g(0, 0, w, 0);
    // Fades from a faint black at the left (alpha 40 of 255) to nothing at the right, so whatever
    // lies behind the image shows through.
    g.setColorAt(0, QColor(0, 0, 0, 40));
    g.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRect(0, 0, w, h), g);
  } else if (n.startsWith("tree_arrow")) {
    // The two parts of the name are independent: "tree_arrow2" points down instead of right, and
    // the ending "-2.png" picks the dark blue. "tree_arrow-2.png" is therefore a right-pointing
    // arrow in dark blue.
    const bool open = n.startsWith("tree_arrow2");
    const bool selected = n.endsWith("-2.png");
    p.setPen(Qt::NoPen);
    p.setBrush(selected ? kDarkBlue : kGrey);
    if (open)
      p.drawPolygon(QPolygonF({QPointF(w * 0.3, h * 0.4), QPointF(w * 0.7, h * 0.4), QPointF(w * 0.5, h * 0.65)}));
    else
      p.drawPolygon(QPolygonF({QPointF(w * 0.4, h * 0.3), QPointF(w * 0.65, h * 0.5), QPointF(w * 0.4, h * 0.7)}));
  } else if (n.startsWith("bg_title")) {
    QLinearGradient g(0, 0, 0, h);
    g.setColorAt(0, Qt::white);
    g.setColorAt(1, kLight);
    p.fillRect(QRect(0, 0, w, h), g);
  } else if (n.startsWith("bg_dashed")) {
    // Only the left half is painted, so the image gives dashes when it is repeated sideways. The
    // division drops the remainder: a width of 5 paints 2 columns, a width of 1 none.
    p.fillRect(QRect(0, 0, w / 2, h), kGrey);
  } else if (n.startsWith("loading")) {
    p.setPen(QPen(kBlue, qMax(1.5, w / 8.0), Qt::SolidLine, Qt::RoundCap));
    // Starts at the top and sweeps three quarters counter-clockwise, which leaves the upper right
    // quarter open.
    p.drawArc(QRectF(w * 0.15, h * 0.15, w * 0.7, h * 0.7), 90 * 16, 270 * 16);
  } else if (n.startsWith("link")) {
    p.setPen(QPen(kBlue, w / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(w * 0.15, h * 0.4), QPointF(w * 0.85, h * 0.4));
    p.drawPolyline(QPolygonF({QPointF(w * 0.7, h * 0.28), QPointF(w * 0.85, h * 0.4), QPointF(w * 0.7, h * 0.52)}));
    p.drawLine(QPointF(w * 0.85, h * 0.65), QPointF(w * 0.15, h * 0.65));
    p.drawPolyline(QPolygonF({QPointF(w * 0.3, h * 0.53), QPointF(w * 0.15, h * 0.65), QPointF(w * 0.3, h * 0.77)}));
  }
}

void Button(QPainter& p, const QString& n, int w, int h) {
  const bool disabled = n.contains("disable");
  const bool pressed = n.contains("click") || n.contains("hover");
  // The half-pixel inset puts the one-pixel outline on pixel centres; on whole coordinates
  // antialiasing would smear it over two rows.
  const QRectF r(0.5, 0.5, w - 1.0, h - 1.0);
  p.setPen(QPen(disabled ? kGrey.lighter(130) : kBlue, 1));
  p.setBrush(pressed ? kBlue : (disabled ? QColor(0xF0, 0xF0, 0xF0) : Qt::white));
  p.drawRoundedRect(r, 3, 3);
  // The symbol gets a square as high as the button, centred sideways: on a 100 by 20 button it
  // spans x from 40 to 60. Passing the full width would size the strokes for 100 pixels and
  // overrun the height.
  Glyph(p, n, QRectF(w / 2.0 - h / 2.0, 0, h, h), pressed ? QColor(Qt::white) : (disabled ? kGrey : kBlue));
}

QImage Draw(const QString& n, int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  // A new QImage has undefined pixels, so it must be cleared before shapes that do not cover it
  // are drawn.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Exact and narrow names must be tested before the wide prefixes. "tray_ico_disable.png" would
  // otherwise become a badge through "tray_ico", and "icon_upgrade.png" or a folder icon would
  // become a button through "icon_".
  if (n.startsWith("ico_") || n == "icon_jx.png" || n.startsWith("icon_jx_") || n == "tray_ico_disable.png" ||
      n == "icon_sys_disable.png")
    Mark(p, w, h, n.contains("disable"));
  else if (n.startsWith("wiz") || n.startsWith("thumbnail"))
    Background(p, n, w, h);
  else if (n.contains("folder") || n == "icon_local.png")
    Folder(p, n, w, h);
  else if (n.startsWith("status_") || n.startsWith("tray_ico") || n.startsWith("uptodate") ||
           n.startsWith("syncing") || n.startsWith("pause") || n.startsWith("abnormal") ||
           n.startsWith("new_share") || n == "icon_upgrade.png")
    Badge(p, n, w, h);
  else if (n.startsWith("bt_") || n.startsWith("icon_") || n.startsWith("fieldset"))
    Button(p, n, w, h);
  else
    Small(p, n, w, h);
  // The painter has to let go of the image before the image is converted and replaced below.
  p.end();
  if (n.endsWith("_bw.png")) image = image.convertToFormat(QImage::Format_Grayscale8).convertToFormat(QImage::Format_ARGB32);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: make-images <image list> <output folder>\n");
    return 2;
  }
  QFile list(QString::fromLocal8Bit(argv[1]));
  if (!list.open(QIODevice::ReadOnly | QIODevice::Text)) {
    std::fprintf(stderr, "make-images: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString out = QString::fromLocal8Bit(argv[2]);
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "make-images: cannot make %s\n", argv[2]);
    return 1;
  }
  QTextStream in(&list);
  int line_no = 0;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    ++line_no;
    // Blank lines and lines starting with # are skipped after the counter has moved on, so a
    // reported number matches the line in the list.
    if (line.isEmpty() || line.startsWith('#')) continue;
    const QStringList f = line.split(' ', Qt::SkipEmptyParts);
    bool ok_w = false, ok_h = false;
    // The size check comes first so that f[1] and f[2] are read only when they exist. A wrong
    // number of fields leaves both flags false and ends in the same message as a bad number.
    const int w = f.size() == 3 ? f[1].toInt(&ok_w) : 0;
    const int h = f.size() == 3 ? f[2].toInt(&ok_h) : 0;
    // The limit of 4096 per side bounds one image to 64 MiB at four bytes a pixel. The first bad
    // line ends the run with 1, and images already written stay in the folder.
    if (!ok_w || !ok_h || w <= 0 || h <= 0 || w > 4096 || h > 4096 || f[0].contains('/')) {
      std::fprintf(stderr, "make-images: line %d is not \"name width height\"\n", line_no);
      return 1;
    }
    if (!Draw(f[0], w, h).save(out + "/" + f[0], "PNG")) {
      std::fprintf(stderr, "make-images: cannot write %s\n", qPrintable(f[0]));
      return 1;
    }
  }
  return 0;
}
