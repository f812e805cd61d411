// Draws the stand-in images that the build compiles in under ":/images/" (the check boxes,
// radio buttons and combo-box triggers of styles 0, 2 and 4) and the resource list naming
// them. The installation's artwork is not part of the build; these simple shapes only keep
// the styled widgets readable where it is missing.
//
//   make-placeholders <output folder>   writes the PNG files and ui-kit-images.qrc there
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace {

// The colours of a check box or radio button in one state; `mark` paints the tick or the dot and
// goes unused when unchecked.
struct Look {
  QColor border;
  QColor fill;
  QColor mark;
};

// The braces fill border, fill and mark in that order. "normal", like a state not named here, gets
// the last line's colours.
Look LookOf(const QString& state) {
  if (state == QLatin1String("hover")) return {QColor(0x00, 0x86, 0xE5), Qt::white, QColor(0x00, 0x86, 0xE5)};
  if (state == QLatin1String("disable")) return {QColor(0xC8, 0xD2, 0xDC), QColor(0xF0, 0xF0, 0xF0), QColor(0xB4, 0xBE, 0xC8)};
  return {QColor(0x96, 0xA0, 0xAA), Qt::white, QColor(0x32, 0xAA, 0xFF)};
}

QImage Blank(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  // A new QImage has undefined pixels. Clearing them also lets the widget's background show around
  // the shape.
  image.fill(Qt::transparent);
  return image;
}

QImage CheckBox(bool checked, const Look& look) {
  QImage image = Blank(22, 22);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(look.border, 1));
  p.setBrush(look.fill);
  // The half-pixel offset keeps the straight edges sharp: a 1-pixel pen centred on 2.5 covers
  // exactly 2 to 3. The far edge, 2.5 + 17 = 19.5, covers 19 to 20, which leaves 2 pixels free on
  // each side of the 22.
  p.drawRoundedRect(QRectF(2.5, 2.5, 17, 17), 2, 2);
  if (checked) {
    p.setPen(QPen(look.mark, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    const QPointF tick[] = {{6.5, 11.5}, {9.5, 14.5}, {15.5, 7.5}};
    p.drawPolyline(tick, 3);
  }
  return image;
}

QImage Radio(bool checked, const Look& look) {
  QImage image = Blank(22, 22);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(look.border, 1));
  p.setBrush(look.fill);
  p.drawEllipse(QRectF(2.5, 2.5, 17, 17));
  if (checked) {
    p.setPen(Qt::NoPen);
    p.setBrush(look.mark);
    // The dot shares the ring's centre: 7 + 8/2 = 11 and 2.5 + 17/2 = 11.
    p.drawEllipse(QRectF(7, 7, 8, 8));
  }
  return image;
}

// The background is opaque, unlike the other shapes, because it is what tells the three trigger
// states apart. The arrow is centred in 26 by 28: x from 8 to 18 around 13, y from 11 down to 17
// around 14.
QImage Trigger(const QColor& background) {
  QImage image = Blank(26, 28);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillRect(QRect(0, 0, 26, 28), background);
  p.setPen(QPen(QColor(0xC8, 0xD2, 0xDC), 1));
  p.drawLine(QPointF(0.5, 0), QPointF(0.5, 28));
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x00, 0x86, 0xE5));
  const QPointF arrow[] = {{8, 11}, {18, 11}, {13, 17}};
  p.drawPolygon(arrow, 3);
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong call ends with 2, a folder or file that cannot be written with 1, so a build step
  // stops on either.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  const QString out = QFile::decodeName(argv[1]);
  // mkpath also succeeds when the folder is already there, so the tool can be run again over its
  // old output.
  if (!QDir().mkpath(out)) {
    std::fprintf(stderr, "cannot make %s\n", argv[1]);
    return 1;
  }
  struct Item {
    QString name;
    QImage image;
  };
  QList<Item> items;
  // In the names, 1 is unchecked and 2 is checked. Three states times four images, plus the three
  // triggers, give 15 files.
  for (const char* state : {"normal", "hover", "disable"}) {
    const QString s = QLatin1String(state);
    items.append({"checkbox1_" + s + ".png", CheckBox(false, LookOf(s))});
    items.append({"checkbox2_" + s + ".png", CheckBox(true, LookOf(s))});
    items.append({"radio_button1_" + s + ".png", Radio(false, LookOf(s))});
    items.append({"radio_button2_" + s + ".png", Radio(true, LookOf(s))});
  }
  items.append({QStringLiteral("trigger_normal.png"), Trigger(Qt::white)});
  items.append({QStringLiteral("trigger_hover.png"), Trigger(QColor(0xF5, 0xFA, 0xFF))});
  items.append({QStringLiteral("trigger_click.png"), Trigger(QColor(0xE6, 0xF5, 0xFF))});

  QString qrc = QStringLiteral("<RCC>\n  <qresource prefix=\"/images\">\n");
  // The list is written after all images, so a failed save returns before a new list could name a
  // missing file.
  for (const Item& item : items) {
    if (!item.image.save(out + "/" + item.name, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(item.name));
      return 1;
    }
    // A bare name is looked up beside the .qrc file, and with the prefix it becomes
    // ":/images/<name>".
    qrc += "    <file>" + item.name + "</file>\n";
  }
  qrc += QLatin1String("  </qresource>\n</RCC>\n");
  QFile file(out + "/ui-kit-images.qrc");
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(qrc.toUtf8()) < 0) {
    std::fprintf(stderr, "cannot write ui-kit-images.qrc\n");
    return 1;
  }
  return 0;
}
