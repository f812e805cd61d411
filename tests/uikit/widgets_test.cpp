// The widget kit: tabs and the tab panel, buttons, the three kinds of box and the row
// delegate; pictures of each for a person to look at.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <functional>

#include "custom-delegate.h"
#include "gui_script.h"
#include "kit_fixture.h"
#include "kvel-button.h"
#include "kvel-msgbox.h"
#include "tab-widget.h"

namespace {

using kittest::Dpi120Kit;
using kittest::Dpi144Kit;
using kittest::Dpi96Kit;
using kittest::KitFixture;
using kittest::Ratio2Kit;

using testsupport::OnModalBox;

// Compares with the exact weight, so a heavier or lighter font than QFont::Bold does not count as
// bold.
bool Bold(const TabWidget* tab) { return tab->titleLabel()->font().weight() == QFont::Bold; }

// Looks for the colour in the label's style sheet text and not in its palette. The colour's letter
// case, the blank after the colon and the closing semicolon must therefore match what the tab
// writes.
bool Coloured(const TabWidget* tab, const char* colour) {
  return tab->titleLabel()->styleSheet().contains(QStringLiteral("color: %1;").arg(QLatin1String(colour)));
}

// ---- tabs ------------------------------------------------------------------------------------

void CheckTabWidths(KitFixture& f, int scaled_min) {
  // `scaled_min` is the least title width at the fixture's scale, 76 at 1.0 and 76 x 1.25 = 95.
  // One title is shorter than that and one is longer, so both ways to the width are taken.
  KvelTabPanel panel;
  const QString long_title = QStringLiteral("A title much longer than the least width of a tab");
  panel.addTab(QStringLiteral("Ab"), new QWidget);
  panel.addTab(long_title, new QWidget);
  // The 24 is added after scaling and is not scaled itself: 76 + 24 = 100 at scale 1 and 95 + 24 =
  // 119 at 1.25.
  EXPECT_EQ(scaled_min + 24, panel.tab(0)->titleLabel()->width());
  QLabel natural(long_title);
  // If the long title fitted in the least width, the check below would no longer show that a tab
  // grows with its text.
  ASSERT_GT(natural.sizeHint().width(), scaled_min);
  EXPECT_EQ(natural.sizeHint().width() + 24, panel.tab(1)->titleLabel()->width());
  for (int row : {0, 1}) {
    const TabWidget* tab = panel.tab(row);
    EXPECT_EQ(f.S(40), tab->height());
    EXPECT_EQ(f.S(28), tab->titleLabel()->height());
    // The list lays out its row by the items' size hints and not by the widgets placed on them. If
    // the two sizes differ, tabs overlap or leave gaps.
    EXPECT_EQ(tab->size(), panel.tabList()->item(row)->sizeHint());
  }
}

TEST_F(Dpi96Kit, TabTitleWidths) { CheckTabWidths(*this, 76); }
TEST_F(Dpi120Kit, TabTitleWidths) { CheckTabWidths(*this, 95); }

TEST_F(Dpi96Kit, OnlyTheFirstTabKeepsItsLeftBorder) {
  KvelTabPanel panel;
  for (const char* t : {"One", "Two", "Three"}) panel.addTab(QLatin1String(t), new QWidget);
  // Each tab has a right border of its own, so a left border on the second and third would double
  // the line between neighbours. The first has no neighbour to its left.
  EXPECT_FALSE(panel.tab(0)->titleLabel()->styleSheet().contains(QLatin1String("border-left: none")));
  for (int row : {1, 2}) {
    const QString sheet = panel.tab(row)->titleLabel()->styleSheet();
    EXPECT_TRUE(sheet.contains(QLatin1String("border-left: none"))) << row;
    EXPECT_TRUE(sheet.contains(QLatin1String("QLabel:hover { color: #78828C; }"))) << row;
  }
  // The look keeps the rule through colour changes.
  panel.tab(1)->setActive();
  EXPECT_TRUE(panel.tab(1)->titleLabel()->styleSheet().contains(QLatin1String("border-left: none")));
  EXPECT_TRUE(Coloured(panel.tab(1), "#0086E5"));
  EXPECT_TRUE(Bold(panel.tab(1)));
  panel.tab(0)->setActive();
  EXPECT_FALSE(panel.tab(0)->titleLabel()->styleSheet().contains(QLatin1String("border-left: none")));
  // A new tab: unselected colour, default weight.
  TabWidget fresh(QStringLiteral("Fresh"), nullptr, false);
  // Checked on a tab outside any panel, so the look comes from its constructor and not from a
  // selection.
  EXPECT_TRUE(Coloured(&fresh, "#505A64"));
  EXPECT_FALSE(Bold(&fresh));
}

TEST_F(Dpi120Kit, PanelGeometry) {
  KvelTabPanel panel;
  // The panel is neither shown nor resized, so these are the sizes it gets on construction: 600 x
  // 40 and 600 x 360 at scale 1, times 1.25. The pages begin at y 50, where the list ends.
  EXPECT_EQ(QRect(0, 0, 750, 50), panel.tabList()->geometry());
  EXPECT_EQ(QRect(0, 50, 750, 450), panel.pages()->geometry());
  EXPECT_EQ(QListView::IconMode, panel.tabList()->viewMode());
  EXPECT_EQ(QListView::LeftToRight, panel.tabList()->flow());
  // Tabs cannot be dragged out of their row.
  EXPECT_EQ(QListView::Static, panel.tabList()->movement());
  EXPECT_FALSE(panel.tabList()->dragEnabled());
  EXPECT_EQ(Qt::NoFocus, panel.tabList()->focusPolicy());
  EXPECT_EQ(Qt::ApplicationModal, panel.windowModality());
  EXPECT_EQ(QStringLiteral("Kestrova Tessary"), panel.windowTitle());
  EXPECT_FALSE(panel.windowFlags() & Qt::WindowContextHelpButtonHint);
  // Reads the inactive group, so the background is white also while another window has the focus.
  EXPECT_EQ(QColor(Qt::white), panel.palette().color(QPalette::Inactive, panel.backgroundRole()));
  EXPECT_EQ(Theme().scaleStyleSheet(Theme().getStyleSheet(3)), panel.tabList()->styleSheet());
}

TEST_F(Dpi96Kit, ShowingAPanelWithoutTabs) {
  // Showing selects the first tab, and here there is none to select. An empty QStackedWidget
  // reports -1 as its current index.
  KvelTabPanel panel;
  panel.show();
  QApplication::processEvents();
  EXPECT_EQ(0, panel.tabList()->count());
  EXPECT_EQ(0, panel.pages()->count());
  EXPECT_EQ(-1, panel.pages()->currentIndex());
  panel.hide();
}

TEST_F(Dpi96Kit, EveryShowBringsBackTheFirstTab) {
  KvelTabPanel panel;
  // Created without a parent; addTab hands each page over to the panel. The pointers are kept only
  // to compare with the current page.
  QWidget* pages[3] = {new QWidget, new QWidget, new QWidget};
  panel.addTab(QStringLiteral("General"), pages[0]);
  panel.addTab(QStringLiteral("Proxy"), pages[1]);
  panel.addTab(QStringLiteral("Filters"), pages[2]);
  panel.resize(600, 400);
  panel.show();
  // Selection on show and the mouse click below need a window that is really up, so the test waits
  // and stops if it never appears.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  EXPECT_EQ(pages[0], panel.pages()->currentWidget());
  EXPECT_TRUE(Bold(panel.tab(0)));
  EXPECT_TRUE(Coloured(panel.tab(0), "#0086E5"));

  // The user picks the third tab.
  TabWidget* third = panel.tab(2);
  // The click goes to the title label, which is what a user hits, and not to the list behind it.
  // It has to move three things together: the list's row, the visible page and the look of both
  // the old and the new tab.
  QTest::mouseClick(third->titleLabel(), Qt::LeftButton, Qt::NoModifier, third->titleLabel()->rect().center());
  EXPECT_EQ(2, panel.tabList()->currentRow());
  EXPECT_EQ(pages[2], panel.pages()->currentWidget());
  EXPECT_TRUE(Bold(third));
  EXPECT_FALSE(Bold(panel.tab(0)));
  EXPECT_TRUE(Coloured(panel.tab(0), "#505A64"));

  // Hidden while the third tab is selected, so the next show has something to reset.
  panel.hide();
  panel.show();
  QApplication::processEvents();
  EXPECT_EQ(0, panel.tabList()->currentRow());
  EXPECT_EQ(pages[0], panel.pages()->currentWidget());
  EXPECT_TRUE(Bold(panel.tab(0)));
  EXPECT_TRUE(Coloured(panel.tab(0), "#0086E5"));
  // The tab that was selected before must lose its look as well; otherwise two tabs would appear
  // active.
  EXPECT_FALSE(Bold(third));
  EXPECT_TRUE(Coloured(third, "#505A64"));
}

TEST_F(Dpi96Kit, PanelOwnsItsPages) {
  // QPointer turns null when its object is deleted, so it can be asked after the panel is gone,
  // where a plain pointer would dangle.
  QPointer<QWidget> page = new QWidget;
  {
    // The inner block destroys the panel before the check. The page is not deleted anywhere in the
    // test, so the panel has to do it.
    KvelTabPanel panel;
    panel.addTab(QStringLiteral("One"), page);
    panel.show();
    QApplication::processEvents();
  }
  EXPECT_TRUE(page.isNull());
}

// ---- buttons ------------------------------------------------------------------------------

TEST_F(Dpi120Kit, ButtonTypes) {
  struct {
    // Types 0 to 3 have a style. 4 and -1 lie just outside and must give a button without a sheet,
    // yet with the same flat look, focus and size rules.
    int type;
    int style;  // -1: no style sheet
  } cases[] = {{0, 6}, {1, 7}, {2, 5}, {3, 9}, {4, -1}, {-1, -1}};
  for (const auto& c : cases) {
    KvelButton button(QStringLiteral("Apply"), c.type);
    EXPECT_EQ(QStringLiteral("Apply"), button.text());
    EXPECT_TRUE(button.isFlat()) << c.type;
    EXPECT_EQ(Qt::NoFocus, button.focusPolicy()) << c.type;
    EXPECT_EQ(QSizePolicy::Fixed, button.sizePolicy().horizontalPolicy());
    EXPECT_EQ(QSizePolicy::Fixed, button.sizePolicy().verticalPolicy());
    EXPECT_EQ(nullptr, button.parentWidget());
    // The button's sheet uses margin 0. For a type without a style the expected text is a null
    // string, which equals the empty sheet of an unstyled widget.
    const QString want = c.style < 0 ? QString() : Theme().scaleStyleSheet(Theme().getStyleSheet(c.style, 0));
    EXPECT_EQ(want, button.styleSheet()) << c.type;
  }
}

// ---- boxes --------------------------------------------------------------------------------

TEST_F(Dpi96Kit, QuestionBoxAnswers) {
  struct {
    // The cancel button is the standard button Discard with another text, so a caller has to
    // compare the result of exec() with Discard and not with Cancel.
    QMessageBox::StandardButton press;
    int want;
  } cases[] = {{QMessageBox::Ok, QMessageBox::Ok}, {QMessageBox::Discard, QMessageBox::Discard}};
  for (const auto& c : cases) {
    KvelConfirmMsgBox box(QStringLiteral("Remove this folder?"), nullptr);
    QAbstractButton* button = box.button(c.press);
    ASSERT_NE(nullptr, button);
    // exec() blocks until the box is closed, so the click is queued first and runs once the event
    // loop of exec() has started.
    QTimer::singleShot(0, [button] { QTest::mouseClick(button, Qt::LeftButton); });
    EXPECT_EQ(c.want, box.exec());
  }
}

TEST_F(Dpi96Kit, QuestionBoxLooks) {
  // The text can come through setText or through the constructor. Both boxes must end up the same,
  // including the line break added behind the text.
  KvelConfirmMsgBox plain(nullptr);
  plain.setText(QStringLiteral("Continue?"));
  KvelConfirmMsgBox given(QStringLiteral("Continue?"), nullptr);
  for (KvelConfirmMsgBox* box : {&plain, &given}) {
    EXPECT_EQ(QStringLiteral("Continue?\n"), box->text());
    EXPECT_EQ(QMessageBox::Question, box->icon());
    EXPECT_EQ(QStringLiteral("Kestrova Tessary"), box->windowTitle());
    EXPECT_EQ(QMessageBox::Ok | QMessageBox::Discard, box->standardButtons());
    QAbstractButton* ok = box->button(QMessageBox::Ok);
    QAbstractButton* cancel = box->button(QMessageBox::Discard);
    EXPECT_EQ(QStringLiteral("OK"), ok->text());
    EXPECT_EQ(QStringLiteral("Cancel"), cancel->text());
    // Margin 4 keeps the two buttons apart.
    EXPECT_EQ(Theme().scaleStyleSheet(Theme().getStyleSheet(6, 4)), ok->styleSheet());
    EXPECT_EQ(Theme().scaleStyleSheet(Theme().getStyleSheet(7, 4)), cancel->styleSheet());
    EXPECT_EQ(Qt::NoFocus, ok->focusPolicy());
    EXPECT_EQ(Qt::NoFocus, cancel->focusPolicy());
    EXPECT_EQ(QStringLiteral("QMessageBox { background-color: white; }"), box->styleSheet());
  }
}

TEST_F(Dpi144Kit, BoxesAreSixHundredWide) {
  // One text is very short and the other has 300 letters, so neither the text nor the scale may
  // decide the width. At 1.5 the boxes stay 600 wide and not 900.
  KvelConfirmMsgBox question(QStringLiteral("Short?"), nullptr);
  KvelProcessingMsgBox busy(QString(300, QLatin1Char('w')), nullptr);
  for (QMessageBox* box : {static_cast<QMessageBox*>(&question), static_cast<QMessageBox*>(&busy)}) {
    box->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    EXPECT_EQ(600, box->width());
    // Tries to widen the box as a user or a layout could. The pending events are handled before
    // measuring, so a late layout pass is seen too.
    box->resize(900, 300);
    QApplication::processEvents();
    EXPECT_EQ(600, box->width());
    box->hide();
  }
}

TEST_F(Dpi96Kit, BusyBoxStaysUpUntilItsOwnerEndsIt) {
  KvelProcessingMsgBox busy(QStringLiteral("Applying the changes..."), nullptr);
  EXPECT_EQ(QStringLiteral("Applying the changes..."), busy.text());
  EXPECT_EQ(QStringLiteral("Kestrova Tessary"), busy.windowTitle());
  // 72 x 72 is the program icon at scale 1 and ratio 1.
  EXPECT_EQ(QSize(72, 72), busy.iconPixmap().size());
  EXPECT_FALSE(busy.windowIcon().isNull());
  EXPECT_TRUE(busy.isModal());
  EXPECT_EQ(QStringLiteral(" QMessageBox { background-color: White; \n  vertical-align: middle; } "),
            busy.styleSheet());
  busy.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&busy));
  // Checked after show() because QMessageBox adds an OK button by itself when it is shown without
  // one. A box that only waits must not offer a way out.
  EXPECT_TRUE(busy.buttons().isEmpty());
  QTest::keyClick(&busy, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_TRUE(busy.isVisible());
  // close() returns false when the window refuses, so both the answer and the visible state are
  // tested. Escape and close are the user's ways to end a box; accept() below is the owner's.
  EXPECT_FALSE(busy.close());
  EXPECT_TRUE(busy.isVisible());
  busy.accept();
  EXPECT_FALSE(busy.isVisible());

  // The constructor without text follows the same rule: showing the box must not bring in a
  // button.
  KvelProcessingMsgBox empty(nullptr);
  EXPECT_TRUE(empty.text().isEmpty());
  empty.show();
  QApplication::processEvents();
  EXPECT_TRUE(empty.buttons().isEmpty());
  empty.hide();
}

TEST_F(Dpi96Kit, OneCallBoxes) {
  // An owner for the case with a parent. The box must have exactly the parent it was given, also
  // when that is null.
  QWidget owner;
  struct {
    bool warning;
    QWidget* parent;
  } cases[] = {{false, nullptr}, {true, &owner}, {true, nullptr}};
  for (const auto& c : cases) {
    // The checks run inside the callback. Without this flag the test would pass if no box ever
    // came up.
    bool seen = false;
    // Set up before the call below, because showing the box blocks until it is closed and nothing
    // after it would run in time.
    OnModalBox([&](QMessageBox* box) {
      seen = true;
      EXPECT_EQ(QStringLiteral("Title"), box->windowTitle());
      EXPECT_EQ(QStringLiteral("Something to say\nin two lines"), box->text());
      EXPECT_EQ(c.warning ? QMessageBox::Warning : QMessageBox::Information, box->icon());
      EXPECT_EQ(c.parent, box->parentWidget());
      ASSERT_EQ(1, box->buttons().size());
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      ASSERT_NE(nullptr, ok);
      EXPECT_EQ(QStringLiteral("OK"), ok->text());
      // Margin 0, since there is no second button to keep a distance from.
      EXPECT_EQ(Theme().scaleStyleSheet(Theme().getStyleSheet(6, 0)), ok->styleSheet());
      EXPECT_EQ(Qt::NoFocus, ok->focusPolicy());
      // Closes the box so that the blocked call returns.
      QTest::mouseClick(ok, Qt::LeftButton);
    });
    if (c.warning)
      showWarningMsgBox(QStringLiteral("Title"), QStringLiteral("Something to say\nin two lines"), c.parent);
    else
      showInformationMsgBox(QStringLiteral("Title"), QStringLiteral("Something to say\nin two lines"));
    EXPECT_TRUE(seen);
  }
}

// ---- the row delegate -------------------------------------------------------------------

TEST_F(Dpi96Kit, DelegateUnderlinesEachRow) {
  QStandardItemModel model(4, 3);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 3; ++c) model.setItem(r, c, new QStandardItem(QStringLiteral("v%1").arg(r * 3 + c)));
  QTableView view;
  view.setModel(&model);
  // Grid lines would lie at the same cell edges and could pass for the delegate's own line. Focus
  // is switched off below for a like reason: a focus frame would draw over the cells.
  view.setShowGrid(false);
  view.setFocusPolicy(Qt::NoFocus);
  // A view does not take ownership of its delegate; the parent given here is what deletes it.
  view.setItemDelegate(new CustomDelegate(&view));
  view.resize(400, 220);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  // visualRect() counts from the viewport's corner, so the viewport is grabbed and not the whole
  // view with its headers.
  const QImage picture = view.viewport()->grab().toImage();
  const QRgb grey = qRgb(211, 211, 211);
  const int right = view.visualRect(model.index(0, 2)).right();
  // Three of the four rows, because each is compared with the row below it.
  for (int r = 0; r < 3; ++r) {
    const QRect cell = view.visualRect(model.index(r, 0));
    // The line joins across the row, from the first to the last column's last pixel.
    for (int x = 0; x <= right; ++x)
      ASSERT_EQ(grey, picture.pixel(x, cell.bottom())) << "row " << r << " x " << x;
    // The next row's first pixel row is not drawn by it, nor the one above the line.
    const QRect next = view.visualRect(model.index(r + 1, 0));
    // The rows must touch, or the pixel tested as the next row's first one would lie in a gap and
    // prove nothing.
    ASSERT_EQ(cell.bottom() + 1, next.top());
    EXPECT_NE(grey, picture.pixel(1, next.top())) << "row " << r;
    EXPECT_NE(grey, picture.pixel(1, cell.bottom() - 1)) << "row " << r;
  }
  // Nothing beyond the last column.
  if (right + 1 < picture.width()) {
    // The viewport may end at the last column; only when there is room beyond it can the line be
    // seen to stop there.
    EXPECT_NE(grey, picture.pixel(right + 1, view.visualRect(model.index(0, 0)).bottom()));
  }
}

// ---- pictures (not compared) --------------------------------------------------------------

void SavePictures(KitFixture& f, const char* group) {
  // Goes through each widget of the kit in turn: show it, wait until it is exposed, save it, then
  // close it so that no window is left over the next one. An ASSERT that fails ends the helper,
  // and the later pictures are not made.
  KvelTabPanel panel;
  panel.resize(f.S(600), f.S(400));
  for (const char* t : {"General", "Proxy", "Filters"}) {
    QLabel* page = new QLabel(QStringLiteral("The %1 page").arg(QLatin1String(t)));
    page->setAlignment(Qt::AlignCenter);
    panel.addTab(QLatin1String(t), page);
  }
  panel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
  kittest::SavePicture(panel, group, "tab-panel");
  panel.hide();

  QWidget row;
  QHBoxLayout* layout = new QHBoxLayout(&row);
  for (int type : {0, 1, 2, 3}) layout->addWidget(new KvelButton(QStringLiteral("Type %1").arg(type), type));
  row.setStyleSheet(QStringLiteral("QWidget#row { background: white; }"));
  row.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
  kittest::SavePicture(row, group, "buttons");
  row.hide();

  KvelConfirmMsgBox question(QStringLiteral("Do you want to stop syncing this folder?"), nullptr);
  question.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&question));
  kittest::SavePicture(question, group, "question-box");
  question.hide();

  KvelProcessingMsgBox busy(QStringLiteral("Applying the changes, please wait..."), nullptr);
  busy.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&busy));
  kittest::SavePicture(busy, group, "busy-box");
  // Ended with accept(), since this box does not react to close().
  busy.accept();

  // The information box runs its own event loop, so its picture is taken from the callback while
  // the box is up. The click afterwards lets the call below return.
  OnModalBox([group](QMessageBox* box) {
    kittest::SavePicture(*box, group, "information-box");
    box->button(QMessageBox::Ok)->click();
  });
  showInformationMsgBox(QStringLiteral("Kestrova Tessary"), QStringLiteral("The folder is in sync."));

  QStandardItemModel model(5, 3);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 3; ++c) model.setItem(r, c, new QStandardItem(QStringLiteral("cell %1.%2").arg(r).arg(c)));
  QTableView table;
  table.setModel(&model);
  table.setShowGrid(false);
  // The table is the parent, so the delegate is deleted with it at the end of the function.
  table.setItemDelegate(new CustomDelegate(&table));
  table.resize(f.S(360), f.S(200));
  table.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
  kittest::SavePicture(table, group, "table");
}

// The fixture sets the scale and the name sets the folder, so the four runs do not overwrite each
// other's pictures.
TEST_F(Dpi96Kit, Pictures) { SavePictures(*this, "scale-1.00"); }
TEST_F(Dpi120Kit, Pictures) { SavePictures(*this, "scale-1.25"); }
TEST_F(Dpi144Kit, Pictures) { SavePictures(*this, "scale-1.50"); }
TEST_F(Ratio2Kit, Pictures) { SavePictures(*this, "scale-1.00-ratio-2"); }

}  // namespace
