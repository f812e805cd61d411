// The theme: scaling of style sheets, the style sheets' rules, the scaled copies and the
// images, at the display of each fixture (kit_fixture.h).
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPixmap>
#include <QRegularExpression>
#include <QStringList>
#include <QWidget>

#include <utility>
#include <vector>

#include "kit_fixture.h"

namespace {

using kittest::Dpi120Kit;
using kittest::Dpi144Kit;
using kittest::Dpi96Kit;
using kittest::Ratio2Kit;

// One text given to scaleStyleSheet and the text it must give back. The comparison is exact, so
// blanks, letter case and semicolons around a length have to come through unchanged.
struct ScaleCase {
  const char* in;
  const char* out;
};

// Takes the theme as an argument because it stands outside the fixtures. It uses EXPECT, so one
// wrong case does not hide the rest, and each failure prints the input that caused it.
void ExpectScaled(const UiTheme& theme, const std::vector<ScaleCase>& cases) {
  for (const ScaleCase& c : cases)
    EXPECT_EQ(QString::fromUtf8(c.out), theme.scaleStyleSheet(QString::fromUtf8(c.in))) << c.in;
}

// A style sheet as rules: the selector and its declarations (property, value) in order, blanks
// collapsed, so that the tests compare properties and order, not layout.
struct Rule {
  // Simplified: no blanks at the ends, single blanks inside. A selector list such as "A, B" stays
  // one selector of one rule.
  QString selector;
  std::vector<std::pair<QString, QString>> decls;
  // Gives the first declaration of the property, or a null string when there is none. A null
  // QString compares equal to an empty one, so use Has() to tell a missing property from an empty
  // value.
  QString Value(const QString& property) const {
    for (const auto& d : decls)
      if (d.first == property) return d.second;
    return QString();
  }
  bool Has(const QString& property) const {
    for (const auto& d : decls)
      if (d.first == property) return true;
    return false;
  }
  // Index of the declaration, -1 when absent.
  int IndexOf(const QString& property) const {
    // Positions matter because a later declaration in a rule overrides an earlier one that sets
    // the same thing, as "border" and "border-top" do.
    for (size_t i = 0; i < decls.size(); ++i)
      if (decls[i].first == property) return static_cast<int>(i);
    return -1;
  }
};

// Cuts the sheet at each closing brace, then at the opening brace, the semicolons and the first
// colon. "QLabel { color: red; }" becomes one rule with selector "QLabel" and the single
// declaration ("color", "red"). Nested braces and comments are not understood.
std::vector<Rule> Parse(const QString& sheet) {
  std::vector<Rule> rules;
  for (const QString& chunk : sheet.split(QLatin1Char('}'), Qt::SkipEmptyParts)) {
    const int brace = chunk.indexOf(QLatin1Char('{'));
    // Blanks or a line break after the last closing brace also arrive as a chunk, because
    // SkipEmptyParts drops only chunks of zero length. They are passed over; real text without a
    // brace is reported.
    if (brace < 0) {
      EXPECT_TRUE(chunk.trimmed().isEmpty()) << "text outside a rule: " << chunk.toStdString();
      continue;
    }
    Rule r;
    r.selector = chunk.left(brace).simplified();
    // Semicolons never stand inside the values of these sheets.
    for (const QString& d : chunk.mid(brace + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
      // The blanks between the last semicolon and the closing brace are no declaration.
      if (d.trimmed().isEmpty()) continue;
      // Only the first colon separates: values such as "url(:/images/trigger_click.png)" and
      // "qlineargradient(x1: 0, ...)" have colons of their own and must stay whole.
      const int colon = d.indexOf(QLatin1Char(':'));
      // Fails for a declaration with no colon (-1) and for one with nothing before the colon (0),
      // but parsing goes on so that the rest is still compared.
      EXPECT_GT(colon, 0) << d.toStdString();
      r.decls.emplace_back(d.left(colon).simplified(), d.mid(colon + 1).simplified());
    }
    rules.push_back(r);
  }
  return rules;
}

// Keeps the order of the sheet, so comparing two lists checks the number of rules, their selectors
// and their order at once.
QStringList Selectors(const std::vector<Rule>& rules) {
  QStringList s;
  for (const Rule& r : rules) s << r.selector;
  return s;
}

// The vertical gradient as the sheets write it, from `top` to `bottom`. Parse() collapses runs of
// blanks but does not remove single ones, so the blanks after the colons and commas here must
// match the sheets.
QString Grad(const char* top, const char* bottom) {
  return QStringLiteral("qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 %1, stop: 1 %2)")
      .arg(QLatin1String(top), QLatin1String(bottom));
}

using Decls = std::vector<std::pair<QString, QString>>;

// ---- scaleStyleSheet ------------------------------------------------------------------------

TEST_F(Dpi96Kit, ScaleOneKeepsWholeLengthsAndCutsFractions) {
  // A length is a number with "px" directly behind it, and its result is cut to a whole number
  // even at scale 1: 12.5px gives 12px. "7.px" still counts as 7. In "px 12 px 3pxpx" only "3px"
  // is a length, and the text around it stays.
  ExpectScaled(Theme(), {
                            {"QLabel { border: 1px solid #D7E1EB; font-size: 12px; }",
                             "QLabel { border: 1px solid #D7E1EB; font-size: 12px; }"},
                            {"width: 1.5px;", "width: 1px;"},
                            {"1000px 12.5px", "1000px 12px"},
                            {"no lengths at all", "no lengths at all"},
                            {"", ""},
                            {"left: -14px", "left: -14px"},
                            {"7.px", "7px"},
                            {"px 12 px 3pxpx", "px 12 px 3pxpx"},
                        });
}

TEST_F(Dpi120Kit, ScaleOneAndAQuarter) {
  // The fraction takes part in the product before the cut: 12.8 x 1.25 is 16, where 12 x 1.25
  // would give 15. For -14px the product 17.5 loses its half and the minus sign stays, giving -17
  // and not -18. Only lower case "px" is a unit, and two lengths may touch, as in "12px28px".
  ExpectScaled(Theme(), {
                            {"1px", "1px"},
                            {"font-size: 12px;", "font-size: 15px;"},
                            {"height: 28px;", "height: 35px;"},
                            {"top: 0px;", "top: 0px;"},
                            {"left: -14px;", "left: -17px;"},
                            {"font-size: 12PX;", "font-size: 12PX;"},
                            {"a 12px b 28px c", "a 15px b 35px c"},
                            {"12px28px", "15px35px"},
                            {"12.8px", "16px"},
                        });
}

TEST_F(Dpi120Kit, ANumberTooLongForALengthStaysAsItWas) {
  // 400 nines are beyond the range of a double, so there is no finite value to scale. The text
  // must be left alone, and the length after it must still be scaled, from 12px to 15px.
  const QString huge = QString(400, QLatin1Char('9')) + "px";
  EXPECT_EQ("a " + huge + " 15px", Theme().scaleStyleSheet("a " + huge + " 12px"));
  // 12500000000 does not fit in 32 bits, so the scaled value must not pass through an int.
  EXPECT_EQ(QStringLiteral("12500000000px"), Theme().scaleStyleSheet(QStringLiteral("10000000000px")));
}

TEST_F(Dpi144Kit, PrimaryButtonMarginScales) {
  // The margin is given unscaled and is written into the sheet as 4px. Scaling the finished text
  // then brings it to 4 x 1.5 = 6, along with the font (12 to 18) and the height (28 to 42). A
  // caller that scaled the margin first would have it scaled twice.
  const QString six = Theme().getStyleSheet(6, 4);
  EXPECT_TRUE(six.contains(QStringLiteral("margin-right: 4px")));
  const QString scaled = Theme().scaleStyleSheet(six);
  EXPECT_TRUE(scaled.contains(QStringLiteral("margin-right: 6px"))) << scaled.toStdString();
  EXPECT_TRUE(scaled.contains(QStringLiteral("font-size: 18px")));
  EXPECT_TRUE(scaled.contains(QStringLiteral("height: 42px")));
}

// ---- style sheets ------------------------------------------------------------------------

TEST_F(Dpi96Kit, IdsOutsideTheTableAreEmpty) {
  // The two lists together cover every id from 0 to 22. The gaps 1, 11 and 12 and the ids beyond
  // either end must give an empty sheet, which leaves a widget without a style.
  for (int id : {1, 11, 12, 22, -1, 100}) EXPECT_TRUE(Theme().getStyleSheet(id, 4).isEmpty()) << id;
  for (int id : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13, 14, 15, 16, 17, 18, 19, 20, 21})
    EXPECT_FALSE(Theme().getStyleSheet(id).isEmpty()) << id;
}

TEST_F(Dpi96Kit, PrimaryButtonStatesFirstThenPlain) {
  const QString text = Theme().getStyleSheet(6, 4);
  const std::vector<Rule> rules = Parse(text);
  // The plain rule may come last because a selector with a state is more specific in Qt and wins
  // wherever it stands. ASSERT is needed here: the checks below index rules 0 to 3.
  ASSERT_EQ(QStringList({"QAbstractButton:hover", "QAbstractButton:pressed", "QAbstractButton:disabled",
                         "QAbstractButton"}),
            Selectors(rules));
  // The whole list of declarations is compared, so a property that is added, missing or moved
  // fails as well as a wrong value. The states set only colour, border and background; size and
  // padding come from the plain rule.
  EXPECT_EQ((Decls{{"color", "#FFFFFF"},
                   {"border", "1px solid #0077CC"},
                   {"background", Grad("#25A4FF", "#028AEB")}}),
            rules[0].decls);
  EXPECT_EQ((Decls{{"color", "#FFFFFF"},
                   {"border", "1px solid #0077CC"},
                   {"background", Grad("#1897F2", "#0182DF")}}),
            rules[1].decls);
  EXPECT_EQ((Decls{{"color", "#99D4FF"},
                   {"border", "1px solid #1687D9"},
                   {"background", Grad("#32AAFF", "#1994EB")}}),
            rules[2].decls);
  // The margin argument 4 appears here as "margin-right", between the radius and the padding. The
  // background is the same gradient as in the disabled rule, which differs from this one in its
  // text colour.
  EXPECT_EQ((Decls{{"color", "#FFFFFF"},
                   {"font-size", "12px"},
                   {"outline", "0px"},
                   {"border", "1px solid #1687D9"},
                   {"border-radius", "3px"},
                   {"margin-right", "4px"},
                   {"padding-left", "14px"},
                   {"padding-right", "14px"},
                   {"min-width", "52px"},
                   {"height", "28px"},
                   {"background", Grad("#32AAFF", "#1994EB")}}),
            rules[3].decls);
  // The margin's own text, as the windows' sheets expect it.
  EXPECT_TRUE(text.contains(QStringLiteral("border-radius: 3px; margin-right: 4px; \n")));
}

TEST_F(Dpi96Kit, MarginRightInQtsGeneralFormat) {
  // The margin is a double printed with up to six significant digits and no trailing zeros: 4.0
  // gives "4" and 1.0 / 3 gives "0.333333". The blank and line break after the semicolon belong to
  // the expected text.
  struct {
    double margin;
    const char* text;
  } cases[] = {{0, "margin-right: 0px; \n"}, {4.0, "margin-right: 4px; \n"}, {2.5, "margin-right: 2.5px; \n"},
               {1.0 / 3, "margin-right: 0.333333px; \n"}};
  // Styles 6 and 7 both put the margin into their text, so both are checked with each value.
  for (const auto& c : cases) {
    EXPECT_TRUE(Theme().getStyleSheet(6, c.margin).contains(QLatin1String(c.text))) << c.text;
    EXPECT_TRUE(Theme().getStyleSheet(7, c.margin).contains(QLatin1String(c.text))) << c.text;
  }
}

TEST_F(Dpi96Kit, SecondaryButtonHasNoOutline) {
  // With margin 0 the declaration is still written, as "margin-right: 0px", so the number of
  // declarations in the plain rule does not depend on the argument.
  const std::vector<Rule> rules = Parse(Theme().getStyleSheet(7, 0));
  ASSERT_EQ(QStringList({"QAbstractButton:hover", "QAbstractButton:pressed", "QAbstractButton:disabled",
                         "QAbstractButton"}),
            Selectors(rules));
  // Style 6 has "outline: 0px" in its plain rule; here no rule may have one.
  for (const Rule& r : rules) EXPECT_FALSE(r.Has("outline")) << r.selector.toStdString();
  EXPECT_EQ((Decls{{"color", "#505A64"}, {"border", "1px solid #B4BEC8"}, {"background", Grad("#F5FAFF", "#E7ECF1")}}),
            rules[0].decls);
  EXPECT_EQ((Decls{{"color", "#505A64"}, {"border", "1px solid #B4BEC8"}, {"background", Grad("#EBF0F5", "#E1E6EB")}}),
            rules[1].decls);
  EXPECT_EQ((Decls{{"color", "#96A0AA"}, {"border", "1px solid #C8D2DC"}, {"background", Grad("#F5FAFF", "#EBF0F5")}}),
            rules[2].decls);
  EXPECT_EQ((Decls{{"color", "#505A64"},
                   {"font-size", "12px"},
                   {"border", "1px solid #C8D2DC"},
                   {"border-radius", "3px"},
                   {"margin-right", "0px"},
                   {"padding-left", "14px"},
                   {"padding-right", "14px"},
                   {"min-width", "52px"},
                   {"height", "28px"},
                   {"background", Grad("#F5FAFF", "#EBF0F5")}}),
            rules[3].decls);
}

TEST_F(Dpi96Kit, WidePrimaryButton) {
  // A margin of 4 is passed although this style has no "margin-right": the argument must have no
  // effect on it.
  const std::vector<Rule> rules = Parse(Theme().getStyleSheet(10, 4));
  ASSERT_EQ(QStringList({"QAbstractButton:hover", "QAbstractButton:pressed", "QAbstractButton:disabled",
                         "QAbstractButton"}),
            Selectors(rules));
  const Rule& plain = rules[3];
  EXPECT_FALSE(plain.Has("margin-right"));
  EXPECT_FALSE(plain.Has("outline"));
  EXPECT_EQ("20px", plain.Value("padding-left"));
  EXPECT_EQ("20px", plain.Value("padding-right"));
  EXPECT_EQ("1px solid #1687D9", plain.Value("border"));
  EXPECT_EQ(Grad("#32AAFF", "#1994EB"), plain.Value("background"));
  // The hover rule is shared with style 6. The margin given there does not matter, since it goes
  // into the plain rule and not into the states.
  EXPECT_EQ(Parse(Theme().getStyleSheet(6, 0))[0].decls, rules[0].decls);
}

// The other styles: the plain rule first, the states after it in the table's order.
TEST_F(Dpi96Kit, RuleOrderOfTheOtherStyles) {
  // Here the order decides. "QPushButton:hover" and "QPushButton:pressed" are equally specific,
  // and a button being pressed is usually under the mouse too, so the rule that comes later wins.
  // Moving hover behind pressed would hide the pressed look.
  struct {
    int id;
    QStringList selectors;
  } cases[] = {
      {0,
       {"QCheckBox", "QCheckBox::indicator", "QCheckBox::indicator:checked", "QCheckBox::indicator:checked:hover",
        "QCheckBox::indicator:unchecked", "QCheckBox::indicator:unchecked:hover",
        "QCheckBox::indicator:checked:disabled", "QCheckBox::indicator:unchecked:disabled"}},
      {3, {"QListWidget", "QListWidget::item", "QListWidget::item:selected"}},
      {4, {"QComboBox", "QComboBox::drop-down", "QComboBox::drop-down:hover", "QComboBox::drop-down:on"}},
      {5, {"QAbstractButton"}},
      {8, {"QPushButton", "QPushButton:hover", "QPushButton:pressed", "QPushButton:disabled"}},
      {9, {"QPushButton", "QPushButton:hover", "QPushButton:pressed", "QPushButton:disabled"}},
      {13, {"QListWidget", "QListWidget::item", "QListWidget::item:selected"}},
      {14,
       {"QPushButton", "QPushButton:hover", "QPushButton:open", "QPushButton:disabled",
        "QPushButton::menu-indicator, QPushButton::menu-indicator:pressed, QPushButton::menu-indicator:open"}},
      {15, {"QMenu", "QMenu::separator", "QMenu::item:selected"}},
      {16,
       {"QTreeWidget", "QTreeWidget::branch:has-children:selected", "QTreeWidget::branch:has-children:!selected",
        "QTreeWidget::branch:open:selected", "QTreeWidget::branch:open:!selected"}},
      {17, {"QWidget"}},
      {18,
       {"QHeaderView::section", "QHeaderView::section:last", "QHeaderView::section:hover",
        "QHeaderView::section:pressed", "QHeaderView::section:disabled"}},
      {19, {"QTableWidget", "QTableWidget::item", "QTableWidget::item:hover", "QTableWidget::item:selected"}},
      {20, {"QPushButton:pressed"}},
  };
  // getStyleSheet is called without a margin, so its default argument applies. The id is printed
  // because all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(c.selectors, Selectors(Parse(Theme().getStyleSheet(c.id)))) << c.id;
}

TEST_F(Dpi96Kit, ValuesOfTheOtherStyles) {
  // `rule` is the position of the rule in its sheet, counted from 0 in the order the test above
  // fixes: {8, 2} is "QPushButton:pressed" and {0, 7} is the disabled unchecked indicator. Adding
  // a rule in the middle of a sheet shifts the numbers behind it.
  struct {
    int id;
    int rule;
    const char* property;
    QString value;
  } cases[] = {
      {0, 0, "color", "#505A64"},
      {0, 0, "spacing", "8px"},
      {0, 1, "width", "22px"},
      {0, 2, "border-image", "url(:/images/checkbox2_normal.png) 0 0 0 0 stretch stretch"},
      {0, 7, "border-image", "url(:/images/checkbox1_disable.png) 0 0 0 0 stretch stretch"},
      {2, 4, "border-image", "url(:/images/radio_button1_normal.png) 0 0 0 0 stretch stretch"},
      {2, 6, "border-image", "url(:/images/radio_button2_disable.png) 0 0 0 0 stretch stretch"},
      {3, 0, "background-repeat", "repeat-x"},
      {3, 0, "background-position", "bottom"},
      {3, 0, "background-origin", "content"},
      {3, 1, "border-style", "none"},
      {3, 2, "background-position", "bottom center"},
      {4, 1, "width", "26px"},
      {4, 3, "border-image", "url(:/images/trigger_click.png) 0 0 0 0 stretch stretch"},
      {5, 0, "font-size", "16px"},
      {5, 0, "font-weight", "bold"},
      {8, 0, "width", "52px"},
      {8, 0, "background", Grad("#F5FAFF", "#F0F5FA")},
      {8, 2, "background", Grad("#EBF0F5", "#E6EBF0")},
      {8, 3, "color", "#96A0AA"},
      {13, 0, "padding-top", "8px"},
      {13, 1, "margin-right", "15px"},
      {13, 2, "background", "#0086E5"},
      {14, 2, "background", Grad("#EBF0F5", "#E6EBF0")},
      {14, 4, "left", "-14px"},
      {14, 4, "subcontrol-position", "right center"},
      {15, 2, "background", "#0086E6"},
      {16, 0, "selection-background-color", "transparent"},
      {18, 0, "border", "1px solid #E1EBF5"},
      {18, 4, "color", "#9DCFF2"},
      {19, 1, "border-bottom", "1px solid #C8D2DC"},
      {19, 3, "background", "#E6F5FF"},
      {20, 0, "border-color", "#A9A9A9"},
      {21, 0, "margin-right", "3px"},
      {21, 3, "min-width", "20px"},
      {21, 5, "background", "#A0A0A0"},
  };
  for (const auto& c : cases) {
    const std::vector<Rule> rules = Parse(Theme().getStyleSheet(c.id));
    // Guards the index on the next line. ASSERT leaves the whole test, so the cases after a sheet
    // that is too short are not run.
    ASSERT_LT(c.rule, static_cast<int>(rules.size())) << c.id;
    EXPECT_EQ(c.value, rules[c.rule].Value(c.property)) << c.id << " rule " << c.rule << " " << c.property;
  }
  // Style 9 is style 8 without its size.
  const std::vector<Rule> nine = Parse(Theme().getStyleSheet(9));
  // Has() and not Value(), because an empty value would look the same as a missing property.
  EXPECT_FALSE(nine[0].Has("width"));
  EXPECT_FALSE(nine[0].Has("height"));
  // "border 1px solid #D7E1EB with no top and no bottom border, then border style none".
  const Rule item = Parse(Theme().getStyleSheet(3))[1];
  // "border" sets all four sides. It has to come before "border-top" and "border-bottom", or it
  // would bring back the sides they switch off. "border-style" comes last for the same reason: it
  // applies to every side.
  EXPECT_LT(item.IndexOf("border"), item.IndexOf("border-top"));
  EXPECT_LT(item.IndexOf("border-bottom"), item.IndexOf("border-style"));
}

TEST_F(Dpi96Kit, SheetsNameTheCopiesByTheirFullPath) {
  // Unlike the ":/images/..." values above, which are resources inside the program, these pictures
  // are files in the per-user root and depend on the display scale.
  struct {
    int id;
    int rule;
    const char* property;
    const char* copy;
  } cases[] = {
      {3, 0, "background-image", "tmp_tab2.png"},          {3, 2, "background-image", "tmp_tab.png"},
      {13, 0, "background-image", "tmp_shadow_category.png"}, {16, 1, "image", "tmp_tree_arrow2-2.png"},
      {16, 2, "image", "tmp_tree_arrow2-1.png"},           {16, 3, "image", "tmp_tree_arrow1-2.png"},
      {16, 4, "image", "tmp_tree_arrow1-1.png"},           {17, 0, "background-image", "tmp_bg_title.png"},
  };
  for (const auto& c : cases) {
    // The root was set in its Windows form, but the sheet must name the file by its host path,
    // without a drive letter, since Qt opens it from there.
    const QString want = "url(" + CopyHost(QLatin1String(c.copy)) + ")";
    EXPECT_EQ(want, Parse(Theme().getStyleSheet(c.id))[c.rule].Value(c.property)) << c.id << " " << c.copy;
  }
  // copyUrl gives the path alone; the sheets put "url(" and ")" around it.
  EXPECT_EQ(CopyHost("tmp_bg_dashed.png"), UiTheme::copyUrl("tmp_bg_dashed.png"));
  // 12 is the length of "/app/images/". The closing slash is part of the folder, so a file name
  // can be added directly.
  EXPECT_EQ(QLatin1String("/app/images/"), UiTheme::imageFolder().right(12));
  // A backslash starts an escape in a style sheet, so the path may have forward slashes only.
  EXPECT_FALSE(UiTheme::copyFolder().contains(QLatin1Char('\\')));
  EXPECT_TRUE(UiTheme::copyFolder().endsWith(QLatin1String("/data/tmp_images/")));
}

// A widget styled with the title area draws the copy; also when the user's folder has a blank
// or parentheses in its name, which an unquoted url() would cut off.
TEST_F(Dpi96Kit, StyledWidgetDrawsTheCopyWhateverTheFolderName) {
  // The plain name runs first as a control: if it fails too, the folder name is not the cause.
  for (const char* folder : {"plain", "John Smith (work)"}) {
    const std::string root = temp_.path() + "/" + folder + "/Tessary";
    kittest::MakeRoot(root);
    // The root must be set before the theme below is constructed, because the constructor writes
    // the copies under the root that holds at that moment.
    setPerUserRootForTest(kittest::WindowsForm(root));
    UiTheme theme;  // writes the copies under this root
    ASSERT_TRUE(QFileInfo(kittest::Q(root) + "/data/tmp_images/tmp_bg_title.png").size() > 0);
    QWidget w;
    w.setStyleSheet(theme.scaleStyleSheet(theme.getStyleSheet(17)));
    // The placeholder is 10 x 30 at scale 1, so the point (5, 15) lies in the middle of the first
    // copy of the picture. At ratio 1 a pixel of the grabbed image is also a pixel of the widget.
    w.resize(20, 30);
    const QImage picture = w.grab().toImage();
    EXPECT_EQ(kittest::TitleColour().rgb(), picture.pixelColor(5, 15).rgb()) << folder;
  }
}

// ---- the scaled copies ---------------------------------------------------------------------

QSize PngSize(const QString& path) {
  QImage image;
  // A missing file and one that is not a PNG both give (-1, -1), a size no picture has, so a
  // failed load cannot be taken for a match.
  if (!image.load(path, "PNG")) return QSize(-1, -1);
  return image.size();
}

TEST_F(Dpi120Kit, CopiesAtOneAndAQuarter) {
  for (const char* name : {"tmp_tab.png", "tmp_tab2.png", "tmp_shadow_category.png", "tmp_tree_arrow1-1.png",
                           "tmp_tree_arrow1-2.png", "tmp_tree_arrow2-1.png", "tmp_tree_arrow2-2.png",
                           "tmp_bg_title.png", "tmp_bg_dashed.png"})
    EXPECT_TRUE(QFileInfo(CopyHost(QLatin1String(name))).size() > 0) << name;
  // The tab comes out at twice its 8 x 5 placeholder times the scale: 16 x 1.25 = 20 and 10 x 1.25
  // = 12.5, cut to 12. The next three are scaled without doubling and cut in the same way, for
  // example 6 x 1.25 = 7.5 to 7.
  EXPECT_EQ(QSize(20, 12), PngSize(CopyHost("tmp_tab.png")));
  EXPECT_EQ(QSize(7, 1), PngSize(CopyHost("tmp_bg_dashed.png")));
  EXPECT_EQ(QSize(5, 10), PngSize(CopyHost("tmp_shadow_category.png")));
  EXPECT_EQ(QSize(12, 37), PngSize(CopyHost("tmp_bg_title.png")));
  EXPECT_EQ(QSize(-1, -1), PngSize(CopyHost("tmp_loading.png")));  // only the nine
}

TEST_F(Dpi144Kit, CopiesAtOneAndAHalf) {
  // The same rules at 1.5: 16 x 10 gives 24 x 15, and the dashed line's height of 1.5 is cut to 1.
  // The tree arrow is doubled like the tab, 16 x 1.5 = 24.
  EXPECT_EQ(QSize(24, 15), PngSize(CopyHost("tmp_tab.png")));
  EXPECT_EQ(QSize(9, 1), PngSize(CopyHost("tmp_bg_dashed.png")));
  EXPECT_EQ(QSize(24, 24), PngSize(CopyHost("tmp_tree_arrow2-2.png")));
}

TEST_F(Dpi120Kit, EveryConstructionRewritesTheCopies) {
  // These bytes are no PNG, so PngSize would give (-1, -1) if the constructor kept a copy that is
  // already there.
  QFile junk(CopyHost("tmp_tab.png"));
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly | QIODevice::Truncate));
  junk.write(QByteArray(5000, 'x'));
  junk.close();
  // A missing source still leaves an empty copy, not the old bytes.
  ASSERT_TRUE(QFile::remove(ImageHost("bg_dashed.png")));
  // Construction is what writes the copies, so a second theme object is enough to see them written
  // again.
  UiTheme again;
  EXPECT_EQ(QSize(20, 12), PngSize(CopyHost("tmp_tab.png")));
  // Existence is checked apart from the size, because QFileInfo::size() is 0 for a missing file
  // too.
  EXPECT_TRUE(QFileInfo::exists(CopyHost("tmp_bg_dashed.png")));
  EXPECT_EQ(0, QFileInfo(CopyHost("tmp_bg_dashed.png")).size());
}

TEST_F(Dpi96Kit, CopyFolderIsMadeOneLevelOnly) {
  // This root has app/images but no data folder. The constructor must get through without the copy
  // folder and must not create its parent either.
  const std::string root = temp_.path() + "/bare/Tessary";
  ASSERT_TRUE(QDir().mkpath(kittest::Q(root) + "/app/images"));
  setPerUserRootForTest(kittest::WindowsForm(root));
  UiTheme theme;
  EXPECT_FALSE(QFileInfo::exists(kittest::Q(root) + "/data"));
  // Once the data folder is there, the copy folder is made.
  ASSERT_TRUE(QDir().mkpath(kittest::Q(root) + "/data"));
  // The folder is made during construction, so a new object is needed after data has appeared.
  // app/images is empty here, so the copies have no content.
  UiTheme second;
  EXPECT_TRUE(QFileInfo(kittest::Q(root) + "/data/tmp_images").isDir());
  EXPECT_EQ(0, QFileInfo(kittest::Q(root) + "/data/tmp_images/tmp_tab.png").size());
}

// ---- images ------------------------------------------------------------------------------

TEST_F(Dpi120Kit, ProgramIconFitsNinetySquare) {
  // The 288 x 288 source is shrunk to 72 x 1.25 = 90 pixels. At ratio 1 device pixels and layout
  // units are the same.
  const QPixmap icon = Theme().getPixmap(56);
  EXPECT_EQ(QSize(90, 90), icon.size());
  EXPECT_DOUBLE_EQ(1.0, icon.devicePixelRatio());
  // 18 x 1.25 is 22.5: halves round up.
  EXPECT_EQ(QSize(23, 23), Theme().getPixmap(28).size());
  // Aspect ratio kept: 580 x 280 at 1.25 is 725 x 350, a 2:1 source fills 700 x 350.
  EXPECT_EQ(QSize(700, 350), Theme().getPixmap(32).size());
}

TEST_F(Ratio2Kit, ProgramIconAtRatioTwo) {
  const QPixmap icon = Theme().getPixmap(56);
  // The pixmap holds 72 x 2 = 144 device pixels and carries the ratio, so a layout still sees 72 x
  // 72. Without the ratio set on it, it would be drawn twice as large. Id 28 follows the same
  // rule, 18 x 2 = 36.
  EXPECT_EQ(QSize(144, 144), icon.size());
  EXPECT_DOUBLE_EQ(2.0, icon.devicePixelRatio());
  EXPECT_EQ(QSize(72, 72), icon.size() / icon.devicePixelRatio());
  EXPECT_EQ(QSize(36, 36), Theme().getPixmap(28).size());
}

TEST_F(Dpi96Kit, ImagesThatDoNotExist) {
  // Ids without an image and ids whose file is absent both give a null pixmap, so callers have one
  // case to test for.
  for (int id : {20, -1, 57, 43 /* link.png is missing */}) EXPECT_TRUE(Theme().getPixmap(id).isNull()) << id;
  // A file that is no image.
  QFile bad(ImageHost("bt_del.png"));
  // The placeholders do not include this file, so opening it for writing creates it with text that
  // cannot be decoded as a picture.
  ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
  bad.write("not a picture");
  bad.close();
  EXPECT_TRUE(Theme().getPixmap(21).isNull());
  // Loaded at each call: an image put there later is found.
  ASSERT_TRUE(kittest::WritePng(ImageHost("link.png"), 30, 30, Qt::red));
  // A source smaller than its box is enlarged, here from 30 x 30 to 60 x 60.
  EXPECT_EQ(QSize(60, 60), Theme().getPixmap(43).size());
  // The box is 580 x 280 at scale 1. The 100 x 50 source keeps its 2:1 shape, so the height is the
  // limit and the width ends at 560.
  EXPECT_EQ(QSize(560, 280), Theme().getPixmap(32).size());
}

}  // namespace
