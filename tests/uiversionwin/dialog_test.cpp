// The version browse dialog with its listing answered by the test: construction, rows and
// buttons of one and of several listings, failed and empty listings, the busy box while the
// NAS takes its time, the save dialog (cancel, new name, existing file) and the busy answer of
// the download manager; listings that arrive while a listing or the save dialog is open.
#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "custom-delegate.h"
#include "gui_script.h"
#include "kvel-msgbox.h"
#include "save_dialog.h"
#include "version-browse.h"
#include "windows_fixture.h"

namespace {

using testsupport::BoxAnswer;
using testsupport::ClickRole;
using testsupport::FileDialogAnswer;
using versionwin::IconColour;
using versionwin::Images;
using versionwin::WindowsTest;

// The tests drive a VersionBrowse without a NAS: setListVersionsForTest replaces the listing call,
// and slotShowVersion is called as for a chosen file. The replacement runs off the GUI thread, so
// what it shares with a test is held through shared pointers, with atomics where both sides work
// at once. slotShowVersion keeps the event loop turning and returns only when its listing and a
// possible box are done; whatever has to happen meanwhile is therefore set up beforehand with
// BoxAnswer, FileDialogAnswer or GuiScript. V builds the versions to be listed, and without a
// sync_id it uses 100 + number, so number 1 gets 101.
VersionData V(int number, int ctime, int mtime, const char* client, uint64_t sync_id = 0,
              const char* path = "/docs/a.txt") {
  VersionData v;
  v.number = number;
  v.ctime = ctime;
  v.mtime = mtime;
  v.client_id = QString::fromUtf8(client);
  v.sync_id = sync_id ? sync_id : 100 + number;
  v.size = 10 * number;
  v.path = QString::fromUtf8(path);
  v.view_id = 7;
  return v;
}

// Port and session stay unset, because the listing is answered by the test and nothing connects.
PathInfo File(const char* relative, uint64_t view_id = 7) {
  PathInfo p;
  p.connection_entry.connection_info.server_ip = "127.0.0.1";
  p.view_id = view_id;
  p.relative_path = relative;
  return p;
}

// What the dialog asked the listing, and on which thread.
struct Asked {
  uint64_t view_id = 0;
  std::string path;
  // Starts as true, the value the tests reject, so an entry that was not filled in cannot pass for
  // a listing on a worker thread.
  bool on_gui_thread = true;
};

class DialogTest : public WindowsTest {
 protected:
  void TearDown() override {
    // The hook belongs to the class and not to one dialog, so it would otherwise reach into the
    // next test.
    VersionBrowse::setListVersionsForTest(nullptr);
    WindowsTest::TearDown();
  }
  // Every listing answers `code` with `list`.
  void Answer(int code, QList<VersionData> list) {
    // The function gets copies and not `this`: the shared pointer keeps the record alive on the
    // worker thread. `gui` is taken here, on the test's own thread, for the comparison made later
    // inside the function.
    auto asked = asked_;
    QThread* gui = QThread::currentThread();
    VersionBrowse::setListVersionsForTest(
        [asked, gui, code, list](QList<VersionData>* out, const ConnectionEntry&, const ustring& path, uint64_t view) {
          asked->push_back({view, path.c_str_utf8(), QThread::currentThread() == gui});
          *out += list;
          return code;
        });
  }
  // Lists `info` and answers a box, if one comes, with OK; the box texts.
  std::vector<std::string> Show(VersionBrowse& dlg, const PathInfo& info) {
    // In place before the call, since an open box would hold up slotShowVersion until it is
    // clicked. If no box comes, the returned texts are empty, which tests take as the sign of a
    // quiet listing.
    BoxAnswer box(ClickRole(QMessageBox::AcceptRole));
    dlg.slotShowVersion(info);
    return box.texts;
  }
  // The buttons sit in the fifth column. The result is null if the cell has no widget or one of
  // another kind.
  QPushButton* Button(VersionBrowse& dlg, int row) {
    return qobject_cast<QPushButton*>(dlg.table()->cellWidget(row, 4));
  }
  std::string HostHome(const std::string& name) const { return home_ + "/" + name; }

  std::shared_ptr<std::vector<Asked>> asked_ = std::make_shared<std::vector<Asked>>();
};

TEST_F(DialogTest, ConstructionGivesTheFixedWindowAndItsTable) {
  VersionBrowse dlg;
  EXPECT_EQ(uiString(13), dlg.windowTitle());
  EXPECT_FALSE(dlg.windowFlags() & Qt::WindowContextHelpButtonHint);
  EXPECT_EQ(Qt::ApplicationModal, dlg.windowModality());
  // With the minimum equal to the maximum the user cannot resize the window.
  EXPECT_EQ(QSize(S(600), S(400)), dlg.minimumSize());
  EXPECT_EQ(QSize(S(600), S(400)), dlg.maximumSize());

  QTableWidget* t = dlg.table();
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(&dlg, t->parent());
  EXPECT_EQ(0, t->rowCount());
  ASSERT_EQ(5, t->columnCount());
  const QStringList headers = {"#", uiString(210), uiString(160), uiString(79), ""};
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(headers[c], t->horizontalHeaderItem(c)->text()) << c;
    EXPECT_EQ(int(Qt::AlignCenter), t->horizontalHeaderItem(c)->textAlignment()) << c;
  }
  // Comparing uiString with uiString would not notice an id that yields the wrong text, so one
  // header is also checked against its literal.
  EXPECT_EQ(QStringLiteral("Created date"), headers[1]);
  // The dialog has not been shown, so isVisible would be false for every child. isVisibleTo tells
  // whether the header would appear along with the dialog.
  EXPECT_FALSE(t->verticalHeader()->isVisibleTo(&dlg));
  EXPECT_EQ(QAbstractItemView::NoSelection, t->selectionMode());
  EXPECT_EQ(QAbstractItemView::NoEditTriggers, t->editTriggers());
  QHeaderView* h = t->horizontalHeader();
  EXPECT_EQ(Sheet(18), h->styleSheet());
  EXPECT_EQ(S(30), h->height());
  EXPECT_EQ(S(30), t->verticalHeader()->defaultSectionSize());
  const QHeaderView::ResizeMode modes[] = {QHeaderView::Fixed, QHeaderView::Fixed, QHeaderView::Fixed,
                                           QHeaderView::Stretch, QHeaderView::Fixed};
  // -1 marks the stretching column, whose width follows from the others; the loop below skips it.
  const int widths[] = {50, 150, 150, -1, 70};
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(modes[c], h->sectionResizeMode(c)) << c;
    if (widths[c] > 0) {
      EXPECT_EQ(S(widths[c]), t->columnWidth(c)) << c;
    }
  }
  EXPECT_EQ(QRect(0, 0, S(600), S(400)), t->geometry());
  EXPECT_EQ(QSize(S(600), S(400)), t->maximumSize());
  EXPECT_EQ(Sheet(19), t->styleSheet());
  EXPECT_FALSE(t->showGrid());
  EXPECT_NE(nullptr, qobject_cast<CustomDelegate*>(t->itemDelegate()));
}

TEST_F(DialogTest, OneVersionGivesOneRowWithAWorkingButton) {
  VersionBrowse dlg;
  QSignalSpy requested(&dlg, &VersionBrowse::sigDownloadVersion);
  Answer(0, {V(1, 1600000000, 1700000000, "pc-one")});
  // View 9 differs from the 7 that V writes into each version, so the checks below can tell the
  // view of the PathInfo from that of the version.
  EXPECT_TRUE(Show(dlg, File("/docs/a.txt", 9)).empty());

  ASSERT_EQ(1u, asked_->size());
  EXPECT_EQ(9u, (*asked_)[0].view_id);
  EXPECT_EQ("/docs/a.txt", (*asked_)[0].path);
  // A listing on the GUI thread would freeze the window for as long as the NAS takes.
  EXPECT_FALSE((*asked_)[0].on_gui_thread);
  EXPECT_TRUE(dlg.isVisible());
  EXPECT_EQ(QStringLiteral("a.txt"), dlg.windowTitle());
  EXPECT_FALSE(dlg.windowFlags() & Qt::WindowStaysOnTopHint);
  QTableWidget* t = dlg.table();
  ASSERT_EQ(1, t->rowCount());
  // These are the UTC texts of 1600000000 and 1700000000, so they hold where the local time is
  // UTC.
  const QStringList texts = {"1", "2020-09-13 12:26:40", "2023-11-14 22:13:20", "pc-one"};
  for (int c = 0; c < 4; ++c) {
    ASSERT_NE(nullptr, t->item(0, c)) << c;
    EXPECT_EQ(texts[c], t->item(0, c)->text()) << c;
    EXPECT_EQ(int(Qt::AlignCenter), t->item(0, c)->textAlignment()) << c;
  }
  QPushButton* b = Button(dlg, 0);
  ASSERT_NE(nullptr, b);
  EXPECT_TRUE(b->isFlat());
  EXPECT_EQ(Qt::NoFocus, b->focusPolicy());
  EXPECT_EQ(Sheet(20), b->styleSheet());
  EXPECT_EQ(Images().at(26).colour, IconColour(b->icon()));

  const std::string saved = d_ + "/out/v1.txt";
  std::filesystem::create_directories(d_ + "/out");
  // click() runs the slot, and with it the whole save dialog, before it returns, so the answer has
  // to be waiting already.
  FileDialogAnswer answer(Q(saved));
  b->click();
  EXPECT_EQ(1, answer.seen);
  ASSERT_EQ(1, requested.count());
  EXPECT_EQ(101u, requested[0][0].value<VersionData>().sync_id);
  EXPECT_EQ(9u, requested[0][1].value<PathInfo>().view_id);
  // The save dialog is answered with a host path below d_, and the request carries the Windows
  // form of the same file.
  EXPECT_EQ(QStringLiteral("D:\\out\\v1.txt"), requested[0][2].toString());
}

// The local time of a known Unix time, in both columns, and an empty computer name.
TEST_F(DialogTest, TimesAsLocalTextAndAnEmptyComputerNameStillDownloads) {
  VersionBrowse dlg;
  QSignalSpy requested(&dlg, &VersionBrowse::sigDownloadVersion);
  // The times sit on the edges of a day: 0 and 86399 are the first and last second of 1 January
  // 1970, and 951782400 and 951868799, again 86399 apart, are those of the leap day 29 February
  // 2000.
  Answer(0, {V(1, 0, 86399, ""), V(2, 951782400, 951868799, "")});
  Show(dlg, File("/a.txt"));
  QTableWidget* t = dlg.table();
  ASSERT_EQ(2, t->rowCount());
  EXPECT_EQ(QStringLiteral("1970-01-01 00:00:00"), t->item(0, 1)->text());
  EXPECT_EQ(QStringLiteral("1970-01-01 23:59:59"), t->item(0, 2)->text());
  EXPECT_EQ(QStringLiteral("2000-02-29 00:00:00"), t->item(1, 1)->text());
  EXPECT_EQ(QStringLiteral("2000-02-29 23:59:59"), t->item(1, 2)->text());
  EXPECT_EQ(QString(), t->item(1, 3)->text());
  FileDialogAnswer answer(Q(HostHome("b.txt")));
  // Rows count from 0 and versions from 1 here, so the button in row 1 has to send version number
  // 2.
  Button(dlg, 1)->click();
  ASSERT_EQ(1, requested.count());
  EXPECT_EQ(2, requested[0][0].value<VersionData>().number);
}

TEST_F(DialogTest, ASecondListingReplacesTitleRowsAndButtons) {
  VersionBrowse dlg;
  QSignalSpy requested(&dlg, &VersionBrowse::sigDownloadVersion);
  Answer(0, {V(1, 1, 1, "a"), V(2, 2, 2, "b"), V(3, 3, 3, "c")});
  Show(dlg, File("/docs/three.txt"));
  ASSERT_EQ(3, dlg.table()->rowCount());
  const QRect geometry = dlg.geometry();
  SavePicture(dlg, "dialog-three-versions");
  // A QPointer becomes null when its object is deleted, so it shows later that the old buttons are
  // really gone and not just out of the table.
  QList<QPointer<QPushButton>> old;
  for (int r = 0; r < 3; ++r) old << Button(dlg, r);

  Answer(0, {V(1, 4, 4, "d", 900, "/one.txt")});
  Show(dlg, File("/one.txt", 8));
  // A widget given up with deleteLater dies only when its DeferredDelete event is delivered. No
  // event loop runs at this point, so those events are sent by hand before the pointers are
  // checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(QStringLiteral("one.txt"), dlg.windowTitle());
  EXPECT_EQ(geometry, dlg.geometry());
  ASSERT_EQ(1, dlg.table()->rowCount());
  EXPECT_EQ(QStringLiteral("d"), dlg.table()->item(0, 3)->text());
  for (int r = 0; r < 3; ++r) EXPECT_TRUE(old[r].isNull()) << r;
  ASSERT_NE(nullptr, Button(dlg, 0));
  EXPECT_EQ(nullptr, dlg.table()->cellWidget(1, 4));
  // Row indexes of the first listing reach nothing now.
  dlg.slotDownloadVersion(2);
  // Index 2 was valid with three rows and is out of range with one. The slot has to return before
  // it opens a save dialog, for which no answer is set at this point.
  EXPECT_EQ(0, requested.count());

  FileDialogAnswer answer(Q(HostHome("one.txt")));
  Button(dlg, 0)->click();
  ASSERT_EQ(1, requested.count());
  EXPECT_EQ(900u, requested[0][0].value<VersionData>().sync_id);
  EXPECT_EQ(8u, requested[0][1].value<PathInfo>().view_id);
}

// A failed listing and an empty one each have their own box; both leave the table empty,
// also after a listing that had rows.
TEST_F(DialogTest, AFailedAndAnEmptyListingTellTheirOwnBoxAndEmptyTheTable) {
  // Both negative codes lead to text 125, so the box does not depend on the kind of failure; code
  // 0 without rows leads to text 150.
  struct Case {
    int code;
    int text_id;
  } cases[] = {{-24, 125}, {-2, 125}, {0, 150}};
  for (const Case& c : cases) {
    VersionBrowse dlg;
    Answer(0, {V(1, 1, 1, "a"), V(2, 2, 2, "b")});
    Show(dlg, File("/first.txt"));
    ASSERT_EQ(2, dlg.table()->rowCount());

    Answer(c.code, {});
    // Written out instead of using Show, because the title is checked too and Show returns only
    // the texts.
    BoxAnswer box(ClickRole(QMessageBox::AcceptRole));
    dlg.slotShowVersion(File("/dir/second.txt"));
    ASSERT_EQ(1u, box.texts.size()) << c.code;
    EXPECT_EQ(uiString(c.text_id).toStdString(), box.texts[0]) << c.code;
    EXPECT_EQ(uiString(13).toStdString(), box.titles[0]);
    EXPECT_EQ(0, dlg.table()->rowCount()) << c.code;
    EXPECT_TRUE(dlg.versions().isEmpty());
    // The dialog stays open under the name of the second file, although it has nothing to list.
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(QStringLiteral("second.txt"), dlg.windowTitle());
  }
}

TEST_F(DialogTest, PictureAfterAFailedListingWithItsBox) {
  VersionBrowse dlg;
  Answer(-24, {});
  // The pictures are taken inside the answer, while box and dialog are both on screen. The click
  // comes last, because it closes the box and lets slotShowVersion return.
  BoxAnswer box([this, &dlg](QMessageBox* b) {
    EXPECT_EQ(&dlg, b->parentWidget());
    SavePicture(dlg, "dialog-failed-listing");
    SavePicture(*b, "dialog-failed-listing-box");
    b->button(QMessageBox::Ok)->click();
  });
  dlg.slotShowVersion(File("/a.txt"));
  EXPECT_EQ(std::vector<std::string>{uiString(125).toStdString()}, box.texts);
}

// While the NAS takes its time the busy box covers the dialog, window-modal, and the GUI
// thread goes on running.
TEST_F(DialogTest, TheBusyBoxStaysUpWhileTheListingRunsAndTheGuiGoesOn) {
  VersionBrowse dlg;
  // Set by the script on the GUI thread and read by the listing on its worker, hence atomic. The
  // shared pointer lets the listing function hold it as well.
  auto release = std::make_shared<std::atomic<bool>>(false);
  VersionBrowse::setListVersionsForTest([release](QList<VersionData>* out, const ConnectionEntry&, const ustring&,
                                                  uint64_t) {
    // The time limit makes the listing end by itself if the script never releases it, so a failure
    // shows up as one instead of a test that hangs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*release && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    *out << V(1, 1, 1, "a") << V(2, 2, 2, "b") << V(3, 3, 3, "c");
    return 0;
  });
  // The timer can fire only while the GUI thread runs its event loop, so the ticks measure whether
  // the window stays alive during the listing.
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
  ticker.start(1);
  QString text;
  Qt::WindowModality modality = Qt::NonModal;
  testsupport::GuiScript script;
  // A step that returns false is tried again, so this one waits until the box is up and five ticks
  // have passed. The listing is still held at that time, which proves that the loop was turning.
  // The release comes after the checks and pictures, because the box goes away once the listing
  // ends.
  script.Add([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<KvelProcessingMsgBox*>(w))
        if (box->isVisible() && ticks >= 5) {
          EXPECT_EQ(&dlg, box->parentWidget());
          text = box->text();
          modality = box->windowModality();
          SavePicture(dlg, "dialog-under-busy-box");
          SavePicture(*box, "dialog-busy-box");
          *release = true;
          return true;
        }
    return false;
  });
  script.Start();
  // Blocks until the listing is released from within the script, which is why the script is
  // started before this call.
  dlg.slotShowVersion(File("/a.txt"));
  script.Finish();
  EXPECT_FALSE(script.failed());
  EXPECT_EQ(uiString(164) + ".....", text);
  // The box adds five dots to text 164; the literal pins the whole text as the user sees it.
  EXPECT_EQ(QStringLiteral("Loading........"), text);
  EXPECT_EQ(Qt::WindowModal, modality);
  EXPECT_EQ(3, dlg.table()->rowCount());
}

TEST_F(DialogTest, CancellingTheSaveDialogMakesNoFileAndNoRequest) {
  VersionBrowse dlg;
  QSignalSpy requested(&dlg, &VersionBrowse::sigDownloadVersion);
  Answer(0, {V(1, 1, 1, "a", 0, "/docs/report.txt")});
  Show(dlg, File("/docs/report.txt"));
  // An empty path stands for the user's cancel.
  FileDialogAnswer cancel{QString()};
  Button(dlg, 0)->click();
  EXPECT_EQ(1, cancel.seen);
  EXPECT_EQ(uiString(26), cancel.caption);
  EXPECT_EQ(QStringLiteral("Folder Path"), cancel.caption);
  EXPECT_EQ(Q(HostHome("report.txt")), cancel.proposed);
  EXPECT_EQ(QStringList{"All Files (*)"}, cancel.filters);
  EXPECT_EQ(0, requested.count());
  EXPECT_FALSE(std::filesystem::exists(HostHome("report.txt")));
  // A chosen new name is claimed by creating an empty file, so after a cancel the folder is
  // searched for a file under any name, not just the proposed one.
  for (const auto& e : std::filesystem::directory_iterator(home_))
    EXPECT_FALSE(e.is_regular_file()) << e.path();  // (Qt keeps the dialog's state in a folder here)
}

// A new name is taken at once by an empty file, before the request leaves; an existing file
// stays as it is until the download replaces it.
TEST_F(DialogTest, ANewNameIsTakenAtOnceAndAnExistingFileIsLeftAlone) {
  VersionBrowse dlg;
  std::vector<std::string> at_request;
  // Without a context object the lambda runs directly inside the emit, so it sees the file exactly
  // as it is when the request leaves.
  QObject::connect(&dlg, &VersionBrowse::sigDownloadVersion, [&](VersionData, PathInfo, QString path) {
    std::string host;
    EXPECT_TRUE(w32::WindowsToHost(path.toStdU16String(), host));
    // "<missing>" keeps a file that does not exist apart from one that exists and is empty.
    at_request.push_back(std::filesystem::exists(host) ? testsupport::ReadHostFile(host) : "<missing>");
  });
  Answer(0, {V(1, 1, 1, "a")});
  Show(dlg, File("/docs/a.txt"));

  {
    // The block ends this answer before the next save dialog opens, which needs a different one.
    FileDialogAnswer answer(Q(HostHome("new.txt")));
    Button(dlg, 0)->click();
  }
  testsupport::WriteHostFile(HostHome("kept.txt"), "kept content");
  {
    FileDialogAnswer answer(Q(HostHome("kept.txt")));
    BoxAnswer replace(ClickRole(QMessageBox::YesRole));  // the dialog's own overwrite question
    Button(dlg, 0)->click();
  }
  // The new name gives "", an existing file without content, and the old file still has its text
  // although the user agreed to replace it.
  EXPECT_EQ((std::vector<std::string>{"", "kept content"}), at_request);
  EXPECT_EQ(0u, std::filesystem::file_size(HostHome("new.txt")));
  EXPECT_EQ("kept content", testsupport::ReadHostFile(HostHome("kept.txt")));
}

TEST_F(DialogTest, TheManagersBusyAnswerIsABoxOverTheDialog) {
  VersionBrowse dlg;
  dlg.show();
  QWidget* parent = nullptr;
  BoxAnswer box([&parent](QMessageBox* b) {
    // Noted while the box is open, since it can no longer be asked once the slot has returned.
    parent = b->parentWidget();
    b->button(QMessageBox::Ok)->click();
  });
  dlg.slotHandleAllDownloadTaskBusy();
  EXPECT_EQ(std::vector<std::string>{uiString(202).toStdString()}, box.texts);
  EXPECT_EQ(std::vector<std::string>{"Kestrova Tessary"}, box.titles);
  EXPECT_EQ(&dlg, parent);
}

// A listing that comes (from another shell command) while the save dialog is open: the request
// still names the version and the file that the user chose from.
TEST_F(DialogTest, AListingDuringTheSaveDialogLeavesTheChosenVersion) {
  VersionBrowse dlg;
  QSignalSpy requested(&dlg, &VersionBrowse::sigDownloadVersion);
  // Sync id 333 and view 3 stand against 999 and view 4 of the later listing, so the request shows
  // clearly which of the two it was made from.
  Answer(0, {V(1, 1, 1, "a"), V(2, 2, 2, "b"), V(3, 3, 3, "c", 333)});
  Show(dlg, File("/three.txt", 3));

  testsupport::GuiScript script;
  script.Add([&] {
    if (!testsupport::VisibleFileDialog()) return false;
    Answer(0, {V(1, 9, 9, "z", 999, "/other.txt")});
    // Queued and not called directly: slotShowVersion returns only after its listing, and this
    // step has to return first so that the script can go on.
    QMetaObject::invokeMethod(&dlg, [&dlg] { dlg.slotShowVersion(File("/other.txt", 4)); }, Qt::QueuedConnection);
    return true;
  });
  script.Add([&] {
    // The save dialog is accepted only when the later listing has fully arrived, seen by its title
    // and by one row in place of three. By then row 2, from which the user chose, no longer
    // exists.
    if (dlg.windowTitle() != QLatin1String("other.txt") || dlg.table()->rowCount() != 1) return false;
    QFileDialog* d = testsupport::VisibleFileDialog();
    if (!d) return false;
    testsupport::AcceptFileDialog(d, Q(HostHome("three.txt")));
    return true;
  });
  script.Start();
  // Opens the save dialog for the third version and returns only after the second step has
  // accepted it.
  Button(dlg, 2)->click();
  script.Finish();
  EXPECT_FALSE(script.failed());
  ASSERT_EQ(1, requested.count());
  EXPECT_EQ(333u, requested[0][0].value<VersionData>().sync_id);
  EXPECT_EQ(3u, requested[0][1].value<PathInfo>().view_id);
  EXPECT_EQ(std::string("/three.txt"), requested[0][1].value<PathInfo>().relative_path.c_str_utf8());
}

// A listing that comes while another runs: the later one's rows stay, whichever ends first.
TEST_F(DialogTest, AListingDuringAListingLeavesTheLaterOnesRows) {
  VersionBrowse dlg;
  auto release_first = std::make_shared<std::atomic<bool>>(false);
  auto calls = std::make_shared<std::atomic<int>>(0);
  VersionBrowse::setListVersionsForTest([release_first, calls](QList<VersionData>* out, const ConnectionEntry&,
                                                               const ustring& path, uint64_t) {
    // Two workers can be in here at once, so the counter is atomic and each call takes its number
    // from the increment itself. The first call waits for its release, and the later one answers
    // immediately.
    if (++*calls == 1) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!*release_first && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      *out << V(1, 1, 1, "first-a") << V(2, 2, 2, "first-b");
    } else {
      *out << V(1, 5, 5, "second", 0, path.c_str_utf8());
    }
    return 0;
  });
  testsupport::GuiScript script;
  script.Add([&] {
    // The second listing is requested only once the first is surely inside its worker; otherwise
    // it would be open which of them counts as call 1.
    if (calls->load() != 1) return false;
    QMetaObject::invokeMethod(&dlg, [&dlg] { dlg.slotShowVersion(File("/second.txt")); }, Qt::QueuedConnection);
    return true;
  });
  script.Add([&] {
    // A single row can come only from the second listing, as the first delivers two. Releasing the
    // first one now makes it end last, the harder of the two orders.
    if (dlg.table()->rowCount() != 1) return false;
    *release_first = true;
    return true;
  });
  script.Start();
  // This call ends after the later one, with two rows in hand that must not replace the row
  // already shown.
  dlg.slotShowVersion(File("/first.txt"));
  script.Finish();
  EXPECT_FALSE(script.failed());
  EXPECT_EQ(QStringLiteral("second.txt"), dlg.windowTitle());
  ASSERT_EQ(1, dlg.table()->rowCount());
  EXPECT_EQ(QStringLiteral("second"), dlg.table()->item(0, 3)->text());
  ASSERT_EQ(1, dlg.versions().size());
  // The second listing echoes the path it was asked for, so this ties the stored version to the
  // same file as the title.
  EXPECT_EQ(QStringLiteral("/second.txt"), dlg.versions()[0].path);
}

}  // namespace
