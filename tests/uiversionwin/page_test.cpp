// The download history page fed with copies of the manager's table: construction, the status
// column of every state, sizes and paths, lists that shrink or empty, the buttons' task ids
// and the double click that opens the destination folder.
#include <QDesktopServices>
#include <QHeaderView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QUrl>

#include <vector>

#include "custom-delegate.h"
#include "version-download-page.h"
#include "windows_fixture.h"

namespace {

using versionwin::IconColour;
using versionwin::Images;
using versionwin::WindowsTest;

// Total and size are separate on purpose: progress and total feed the percentage, while
// version.size feeds the size column. A test can therefore set a total of 200 next to a size of
// 1.5 GiB.
DownloadTaskData Task(int64_t id, int finished, int result, uint64_t progress, uint64_t total, uint64_t size,
                      const char* save_path = "D:\\out\\v1.txt") {
  DownloadTaskData t;
  t.task_id = id;
  t.finished = finished;
  t.result = result;
  t.progress = progress;
  t.total = total;
  t.version.size = size;
  t.save_path = QString::fromUtf8(save_path);
  return t;
}

// Records the URLs the page asks the desktop to open.
class Opened : public QObject {
  Q_OBJECT
 public:
  // The handler applies to the whole process and finds its method by name, so open must remain a
  // slot that takes a QUrl.
  Opened() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "open"); }
  // Without this, a later file URL would be sent to a destroyed object.
  ~Opened() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls << url; }
};

class PageTest : public WindowsTest {
 protected:
  QPushButton* Button(VersionDownloadPage& page, int row) {
    return qobject_cast<QPushButton*>(page.table()->cellWidget(row, 4));
  }
  QString Text(VersionDownloadPage& page, int row, int column) {
    QTableWidgetItem* item = page.table()->item(row, column);
    return item ? item->text() : QStringLiteral("<none>");
  }
};

TEST_F(PageTest, ConstructionGivesTheTableOfFiveColumns) {
  VersionDownloadPage page;
  EXPECT_EQ(nullptr, page.parent());
  EXPECT_EQ(Theme().scaleStyleSheet("QWidget { border: none; }"), page.styleSheet());
  QTableWidget* t = page.table();
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(&page, t->parent());
  ASSERT_EQ(5, t->columnCount());
  EXPECT_EQ(0, t->rowCount());
  // The header texts are compared through uiString on both sides, which would not notice a wrong
  // text behind an id. The literal "Destination" below pins one of them down.
  const int ids[] = {259, 255, 244, 223, 96};
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(uiString(ids[c]), t->horizontalHeaderItem(c)->text()) << c;
    EXPECT_EQ(int(Qt::AlignLeft | Qt::AlignVCenter), t->horizontalHeaderItem(c)->textAlignment()) << c;
  }
  EXPECT_EQ(QStringLiteral("Destination"), uiString(244));
  // The page is never shown here, so isVisible() would be false in any case. isVisibleTo asks
  // whether the header would appear if the page did.
  EXPECT_FALSE(t->verticalHeader()->isVisibleTo(&page));
  EXPECT_EQ(QAbstractItemView::SelectRows, t->selectionBehavior());
  EXPECT_EQ(QAbstractItemView::NoEditTriggers, t->editTriggers());
  QHeaderView* h = t->horizontalHeader();
  EXPECT_EQ(S(30), h->height());
  EXPECT_EQ(Sheet(18), h->styleSheet());
  EXPECT_EQ(Sheet(19), t->styleSheet());
  EXPECT_EQ(Qt::NoFocus, t->focusPolicy());
  EXPECT_EQ(Qt::NoFocus, h->focusPolicy());
  EXPECT_FALSE(h->highlightSections());
  EXPECT_EQ(S(30), t->verticalHeader()->defaultSectionSize());
  // The four fixed columns take 563 of the table's 632 units before scaling; the fifth stretches
  // over what is left.
  const int widths[] = {108, 147, 215, 93};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(QHeaderView::Interactive, h->sectionResizeMode(c)) << c;
    EXPECT_EQ(S(widths[c]), t->columnWidth(c)) << c;
  }
  EXPECT_EQ(QHeaderView::Stretch, h->sectionResizeMode(4));
  EXPECT_EQ(QRect(S(16), S(8), S(632), S(494)), t->geometry());
  // The maximum equals the size set above, so the table cannot grow beyond it.
  EXPECT_EQ(QSize(S(632), S(494)), t->maximumSize());
  EXPECT_FALSE(t->showGrid());
  EXPECT_NE(nullptr, qobject_cast<CustomDelegate*>(t->itemDelegate()));
}

// Each state as the status column, the size column and the button show it.
TEST_F(PageTest, TheStatusColumnOfEveryState) {
  // One row of expectations: the task fed in, then the text, icon number and text colour of the
  // status cell, the size text, and the icon number of the button.
  struct Case {
    DownloadTaskData task;
    const char* status;
    int icon;
    const char* colour;
    const char* size;
    int button;
  };
  const uint64_t gib = 1ull << 30;
  // A total of 0 gives no percentage, even with progress 5. Percentages are cut, not rounded: 199
  // of 200 is 99.5 and shows 99%. With 3 GiB, progress times 100 no longer fits 32 bits. A task at
  // 100% still counts as downloading until finished is set; after that, result 0, 1 or 2 selects
  // Completed, Canceled or Failed. Sizes divide by 1048576, so 1310720 bytes give 1.25MB.
  const std::vector<Case> cases = {
      {Task(1, 0, 0, 0, 0, 200), "Downloading", 10, "#0086E5", "0.00MB", 30},
      {Task(2, 0, 0, 5, 0, 200), "Downloading", 10, "#0086E5", "0.00MB", 30},
      {Task(3, 0, 0, 1, 200, 200), "Downloading(0%)", 10, "#0086E5", "0.00MB", 30},
      {Task(4, 0, 0, 199, 200, 200), "Downloading(99%)", 10, "#0086E5", "0.00MB", 30},
      {Task(5, 0, 0, 200, 200, 200), "Downloading(100%)", 10, "#0086E5", "0.00MB", 30},
      {Task(6, 0, 0, 3 * gib - 1, 3 * gib, 3 * gib), "Downloading(99%)", 10, "#0086E5", "3072.00MB", 30},
      {Task(7, 1, 0, 200, 200, 3 * gib / 2), "Completed", 9, "#1CA600", "1536.00MB", 21},
      {Task(8, 1, 1, 0, 200, 1048576), "Canceled", 11, "#FA4B4B", "1.00MB", 21},
      {Task(9, 1, 2, 0, 200, 5 * 1048576 / 4), "Failed", 11, "#FA4B4B", "1.25MB", 21},
  };
  QList<DownloadTaskData> list;
  for (const Case& c : cases) list << c.task;
  VersionDownloadPage page;
  page.slotRefreshTable(list);
  ASSERT_EQ(int(cases.size()), page.table()->rowCount());
  for (int r = 0; r < int(cases.size()); ++r) {
    const Case& c = cases[r];
    QTableWidgetItem* status = page.table()->item(r, 0);
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(QString::fromUtf8(c.status), status->text()) << r;
    // Icons are recognised by colour, by comparing the drawn icon with the entry of the expected
    // number in Images().
    EXPECT_EQ(Images().at(c.icon).colour, IconColour(status->icon())) << r;
    EXPECT_EQ(QColor(c.colour), status->foreground().color()) << r;
    EXPECT_EQ(QString::fromUtf8(c.size), Text(page, r, 3)) << r;
    QPushButton* b = Button(page, r);
    // Stops the test before the lines below use a null button.
    ASSERT_NE(nullptr, b) << r;
    EXPECT_EQ(Images().at(c.button).colour, IconColour(b->icon())) << r;
    EXPECT_TRUE(b->isFlat());
    EXPECT_EQ(Qt::NoFocus, b->focusPolicy());
    EXPECT_EQ(Sheet(20), b->styleSheet());
    const QSize pixmap = Theme().getPixmap(c.button).size();
    const double ratio = Theme().getDevicePixelRatio();
    // The pixmap's size is in device pixels and iconSize is in logical ones, hence the division:
    // 60 pixels at a ratio of 2 would give 30.
    EXPECT_EQ(QSize(qRound(pixmap.width() / ratio), qRound(pixmap.height() / ratio)), b->iconSize()) << r;
  }
}

TEST_F(PageTest, TheSavePathGivesNameAndWindowsFolder) {
  // Forward slashes come out as backslashes, and the folder has no trailing separator except at a
  // drive root, where "D:\" must keep it. The escaped bytes are UTF-8 for an accented name, which
  // has to survive unchanged.
  struct Case {
    const char* save_path;
    const char* name;
    const char* folder;
  } cases[] = {
      {"D:\\out\\v1.txt", "v1.txt", "D:\\out"},
      {"D:/out/deep/v2.txt", "v2.txt", "D:\\out\\deep"},
      {"C:\\Users\\u\\r\xc3\xa9sum\xc3\xa9.doc", "r\xc3\xa9sum\xc3\xa9.doc", "C:\\Users\\u"},
      {"D:\\v3.txt", "v3.txt", "D:\\"},
  };
  QList<DownloadTaskData> list;
  int64_t id = 1;
  for (const Case& c : cases) list << Task(id++, 1, 0, 1, 1, 1, c.save_path);
  VersionDownloadPage page;
  page.slotRefreshTable(list);
  for (int r = 0; r < int(list.size()); ++r) {
    EXPECT_EQ(QString::fromUtf8(cases[r].name), Text(page, r, 1)) << r;
    EXPECT_EQ(QString::fromUtf8(cases[r].folder), Text(page, r, 2)) << r;
  }
}

TEST_F(PageTest, ListsThatShrinkOrEmptyAndButtonsThatKeepTheirTask) {
  VersionDownloadPage page;
  // Both spies are attached before any click and count across the whole test, so the later checks
  // compare running totals.
  QSignalSpy aborts(&page, &VersionDownloadPage::sigAbortDownload);
  QSignalSpy deletes(&page, &VersionDownloadPage::sigDeleteDownloadHistory);
  page.slotRefreshTable({Task(11, 1, 0, 1, 1, 1, "D:\\a\\one.txt"), Task(12, 0, 0, 0, 0, 1, "D:\\a\\two.txt"),
                         Task(13, 0, 0, 0, 0, 1, "D:\\a\\three.txt")});
  ASSERT_EQ(3, page.table()->rowCount());

  // The second download was removed: the third moves up and keeps its own id.
  page.slotRefreshTable({Task(11, 1, 0, 1, 1, 1, "D:\\a\\one.txt"), Task(13, 0, 0, 0, 0, 1, "D:\\a\\three.txt")});
  ASSERT_EQ(2, page.table()->rowCount());
  EXPECT_EQ(QStringLiteral("three.txt"), Text(page, 1, 1));
  // The button of the dropped third row must go with it, or it would remain clickable for a row
  // that no longer exists.
  EXPECT_EQ(nullptr, page.table()->cellWidget(2, 4));
  // The same button means two things: on the unfinished task 13 it aborts, on the finished task 11
  // it deletes. Row 1 belonged to task 12 before the refresh, so receiving 13 shows that the id
  // was not left over from the old row.
  Button(page, 1)->click();
  Button(page, 0)->click();
  ASSERT_EQ(1, aborts.count());
  EXPECT_EQ(13, aborts[0][0].toInt());
  ASSERT_EQ(1, deletes.count());
  EXPECT_EQ(11, deletes[0][0].toInt());

  // A press for a download that is no longer in the copy does nothing.
  page.slotHandleButtonPush(12);
  EXPECT_EQ(1, aborts.count());
  EXPECT_EQ(1, deletes.count());

  // The abort shows with the next copy: "Canceled" and a delete button.
  page.slotRefreshTable({Task(11, 1, 0, 1, 1, 1, "D:\\a\\one.txt"), Task(13, 1, 1, 0, 0, 1, "D:\\a\\three.txt")});
  EXPECT_EQ(QStringLiteral("Canceled"), Text(page, 1, 0));
  EXPECT_EQ(Images().at(21).colour, IconColour(Button(page, 1)->icon()));
  // Task 13 is now finished, so its button raises the delete signal and the abort count stays at
  // 1.
  Button(page, 1)->click();
  ASSERT_EQ(2, deletes.count());
  EXPECT_EQ(13, deletes[1][0].toInt());
  EXPECT_EQ(1, aborts.count());

  page.slotRefreshTable({});
  EXPECT_EQ(0, page.table()->rowCount());
  EXPECT_TRUE(page.tasks().isEmpty());
  // Task 11 was deletable a moment ago, but the list is now empty, so the press finds no task and
  // the delete count stays at 2.
  page.slotHandleButtonPush(11);
  EXPECT_EQ(2, deletes.count());
}

TEST_F(PageTest, ADoubleClickOpensTheDestinationThatExists) {
  std::filesystem::create_directories(d_ + "/out");
  // Makes out/file.txt a real file, so the second task has a save path whose parent exists but is
  // not a folder.
  testsupport::WriteHostFile(d_ + "/out/file.txt", "a file, not a folder");
  VersionDownloadPage page;
  page.slotRefreshTable({
      Task(1, 1, 0, 1, 1, 1, "D:\\out\\v1.txt"),            // the folder exists
      Task(2, 1, 0, 1, 1, 1, "D:\\out\\file.txt\\v2.txt"),  // the "folder" is a file
      Task(3, 1, 0, 1, 1, 1, "D:\\gone\\v3.txt"),           // the folder is gone
      Task(4, 1, 0, 1, 1, 1, "Q:\\out\\v4.txt"),            // no such drive
      Task(5, 1, 0, 1, 1, 1, "D:\\v5.txt"),                 // the root of D:
  });
  // Has to be in place before the double clicks, so that the URLs land in its list and no real
  // file manager opens.
  Opened opened;
  // Row and column advance together, from (0, 0) to (4, 4), so each column is clicked once and
  // none may change the result.
  for (int r = 0; r < 5; ++r) emit page.table()->cellDoubleClicked(r, r % 5);
  const QList<QUrl> want = {QUrl::fromLocalFile(Q(d_ + "/out/")), QUrl::fromLocalFile(Q(d_ + "/out/")),
                            QUrl::fromLocalFile(Q(d_ + "/"))};
  EXPECT_EQ(want, opened.urls);
  ASSERT_EQ(3, opened.urls.size());
  // Compares the plain text as well, which fixes the file scheme and the trailing slash.
  EXPECT_EQ(Q("file://" + d_ + "/out/"), opened.urls[0].toString());
  page.slotRowDoubleClicked(9, 0);  // no such row
  EXPECT_EQ(3, opened.urls.size());
}

TEST_F(PageTest, PicturesEmptyAndWithEachState) {
  VersionDownloadPage page;
  // Leaves the table its margins: 16 + 632 + 16 is 664 across, and 8 + 494 + 8 is 510 down.
  page.resize(S(664), S(510));
  page.show();
  SavePicture(page, "page-empty");
  // One task for each state: downloading at 1 of 4 MiB, which is 25 percent, then completed,
  // canceled and failed. The page is already on show, so the second picture also covers a refresh
  // of a visible table.
  page.slotRefreshTable({Task(1, 0, 0, 1 << 20, 4 << 20, 4 << 20, "D:\\out\\report-v3.docx"),
                         Task(2, 1, 0, 1, 1, 3ull << 29, "D:\\out\\film.mkv"),
                         Task(3, 1, 1, 0, 1, 52428, "C:\\Users\\u\\notes.txt"),
                         Task(4, 1, 2, 0, 1, 7 << 20, "D:\\v4.pdf")});
  SavePicture(page, "page-four-states");
  EXPECT_EQ(4, page.table()->rowCount());
}

}  // namespace

#include "page_test.moc"
