// The sync folder pair widget: the local sync-folder rules, the lazy listing, the choice, the
// edits, the NAS list and the selective-sync dialog it opens.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "folder-tree-widgets.h"
#include "held_open.h"
#include "local-fs.h"
#include "qt_poll.h"
#include "selective-sync-dialog.h"
#include "set-sync-folder.h"
#include "uifolders_fixture.h"

// Runs a real SetSyncFolder widget on the fixture's private drives and checks the tree rows, the
// chosen paths, the disk and the log. A test usually prepares folders, calls Build to create the
// widget and wait for its NAS list, then finds rows by their text and acts on them as a user
// would. Folders are listed when a row is first expanded, so a folder has to exist before that and
// its parent has to be expanded before Child can find it. Row pointers belong to the widget and
// are void once it is replaced or reset. The tests that need a page, or control over the registry
// wait, create the widget themselves.
extern char** environ;

namespace folderstest {
namespace {

class PairWidgetTest : public FoldersTest {
 protected:
  // The widget goes first, because the base class then closes the registry, the database and the
  // log. Left to the member's destructor, it would outlive all three.
  void TearDown() override {
    widget.reset();
    FoldersTest::TearDown();
  }
  // A widget without a page, built with `views` for connection 1 and its NAS list read.
  void Build(const std::list<View>& views = {}, bool skip_home = true) {
    // The new widget is constructed before reset deletes the old one, so in a test that builds
    // twice both exist for a moment. Row pointers taken from the first one dangle afterwards.
    widget.reset(new SetSyncFolder(skip_home, nullptr));
    ShareListInfo shares;
    shares.conn_id = 1;
    shares.views = views;
    widget->initialize(shares, PageEntry());
    widget->resize(600, 260);
    widget->show();
    // initialize returns before the NAS list is filled, so events are pumped until the answer has
    // arrived. A failed ASSERT ends only Build; the calling test goes on.
    ASSERT_TRUE(testsupport::PollEventsUntil([&] { return !widget->serverListPending(); }));
  }
  KvelTreeWidget* Local() { return widget->localTree(); }
  // Compares the whole shown text, case included, so a drive is asked for with its backslash, as
  // in Top("D:\\"). Gives null when no row matches.
  FileSystemTreeWidgetItem* Top(const QString& text) {
    for (int i = 0; i < Local()->topLevelItemCount(); ++i)
      if (Local()->topLevelItem(i)->text(0) == text) return static_cast<FileSystemTreeWidgetItem*>(Local()->topLevelItem(i));
    return nullptr;
  }
  // Accepts a null parent and then answers null, so lookups can be chained. It sees only rows
  // already in the tree: before the first expansion that is the placeholder row, not the folders
  // on disk.
  static FileSystemTreeWidgetItem* Child(QTreeWidgetItem* parent, const QString& text) {
    for (int i = 0; parent && i < parent->childCount(); ++i)
      if (parent->child(i)->text(0) == text) return static_cast<FileSystemTreeWidgetItem*>(parent->child(i));
    return nullptr;
  }
  // Keeps the row order, so comparing with a list checks the sorting as well as the content. The
  // parent must not be null.
  static QStringList Texts(QTreeWidgetItem* parent) {
    QStringList out;
    for (int i = 0; i < parent->childCount(); ++i) out << parent->child(i)->text(0);
    return out;
  }
  // The line edit of the open name editor.
  QLineEdit* Editor() { return VisibleEditor(Local()); }
  bool EditorOpen() {
    QLineEdit* e = Editor();
    return e && e->isVisible();
  }
  // Clicks the real button, which works on the tree's current item. Tests therefore set the
  // current item first and can read editingItem as soon as this returns.
  void AddNewFolder() { widget->localBlock()->actionButton()->click(); }

  std::unique_ptr<SetSyncFolder> widget;
};

// --- the local sync-folder rules -----------------------------------------------------------------

TEST_F(PairWidgetTest, ValidateFollowsTheRulesInTheirOrder) {
  Build();
  // These folders can be made after Build because validate is handed a path and the tree plays no
  // part. The fixture stored Y:\sessions\one for connection 1 and Y:\sessions\two for connection
  // 2, so both connections' sessions count here.
  Mkdir("Y:/sessions/two/inner");
  Mkdir("Y:/my-docs");
  Mkdir("E:/sub");
  Mkdir("D:/docs");
  Mkdir("D:/held");
  // Keeps the folder in use until the end of the test. Without the check on held(), a failed hold
  // would look like a wrong answer from validate.
  HeldOpen hold("D:\\held");
  ASSERT_TRUE(hold.held());

  // In the results 0 accepts the folder, 1 is a conflict with a session, 2 a locked folder and 4 a
  // drive or system root that cannot be used. Conflicts work both ways: Y:\sessions\two\inner lies
  // inside a session folder, and Y:\sessions holds two of them.
  struct Case {
    const char* path;
    const char* system_drive;  // null: unset
    int result;
  } cases[] = {
      {"Y:\\sessions\\two\\inner", nullptr, 1},  // inside a session of the other connection
      {"Y:\\sessions", nullptr, 1},              // holding sessions' folders
      {"Y:\\sessions\\one\\", nullptr, 1},
      {"Y:\\my-docs", nullptr, 0},  // stored "Y:\my_docs": '_' is no wildcard
      {"D:\\does-not-exist", nullptr, 0},
      {"D:\\held", nullptr, 2},
      {"E:\\", nullptr, 4},
      {"E:\\sub", nullptr, 4},  // a folder of a CD-ROM, not only its root
      {"C:\\", nullptr, 4},
      {"D:\\", "D:", 4},
      {"D:\\docs", "D:", 0},
      {"D:\\", nullptr, 0},
      {"D:\\", "", 0},
      {"Y:\\my-docs", "Y:", 0},
  };
  for (const Case& c : cases) {
    if (c.system_drive)
      setenv("SYSTEMDRIVE", c.system_drive, 1);
    else
      unsetenv("SYSTEMDRIVE");
    EXPECT_EQ(c.result, widget->validate(c.path)) << c.path << " SYSTEMDRIVE=" << (c.system_drive ? c.system_drive : "-");
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Y:\\sessions is a conflict sync folder"), std::string::npos);
  EXPECT_NE(log.find("D:\\held is blocked by isFileLocked"), std::string::npos);
  EXPECT_NE(log.find("E:\\sub is not valid sync folder"), std::string::npos);
  EXPECT_NE(log.find("D:\\ is blocked (system root)"), std::string::npos);
}

TEST_F(PairWidgetTest, AFailedConflictQueryGreysTheFolder) {
  Build();
  Mkdir("D:/docs");
  ASSERT_EQ(0, widget->validate("D:\\docs"));
  // Closing the database makes the conflict query fail, and a failed query counts as a conflict:
  // the folder that gave 0 a line earlier now gives 1. A missing folder, otherwise accepted, gets
  // 1 as well.
  SystemDB::destroy();
  EXPECT_EQ(1, widget->validate("D:\\docs"));
  EXPECT_EQ(1, widget->validate("D:\\missing"));
}

// --- which folders enter the tree ----------------------------------------------------------------

TEST_F(PairWidgetTest, AcceptLocalFolderRefusesDotNamesAndTheSystemFolders) {
  Build();
  // Each row sets at most one variable. The match ignores case, slash direction and a trailing
  // slash, and works on whole path parts: C:\WINDOWS covers C:\Windows\System32 but not
  // C:\Windows2. An empty value covers nothing.
  struct Case {
    const char* variable;  // null: none set
    const char* value;
    const char* path;
    bool accepted;
  } cases[] = {
      {nullptr, nullptr, "C:\\work\\.git", false},
      {nullptr, nullptr, "C:/work/.git", false},
      {nullptr, nullptr, "C:\\work\\a.b", true},
      {nullptr, nullptr, "C:\\Windows", true},
      {"ALLUSERSPROFILE", "C:\\ProgramData", "C:\\ProgramData", false},
      {"ALLUSERSPROFILE", "C:\\ProgramData", "C:\\ProgramData\\App", false},
      {"ALLUSERSPROFILE", "c:/programdata/", "C:\\ProgramData\\App", false},
      {"windir", "C:\\WINDOWS", "C:\\Windows", false},
      {"windir", "C:\\WINDOWS", "C:\\Windows\\System32", false},
      {"windir", "C:\\WINDOWS", "C:\\Windows2", true},
      {"windir", "", "C:\\Windows", true},
      {"ProgramFiles(x86)", "C:\\Program Files (x86)", "C:\\program files (x86)\\Tool", false},
      {"ProgramW6432", "C:\\Program Files", "C:\\Program Files\\Tool", false},
      {"ProgramW6432", "C:\\Program Files", "C:\\Program Files (x86)", true},
      {"ProgramW6432", "C:\\Program Files", "D:\\Program Files", true},
  };
  for (const Case& c : cases) {
    // Clears the previous row's variable first; otherwise windir from one row would still refuse
    // paths in the next. The list ends with a null pointer, which stops the loop.
    for (const char* const* v = FolderVariables(); *v; ++v) unsetenv(*v);
    if (c.variable) setenv(c.variable, c.value, 1);
    // The test creates none of these paths, so the expected answers depend on the path text and
    // the environment. A leading dot in the last part is refused, while the dot inside "a.b" is
    // not.
    EXPECT_EQ(c.accepted, widget->acceptLocalFolder(0, nullptr, c.path))
        << c.path << " " << (c.variable ? c.variable : "") << "=" << (c.value ? c.value : "");
  }
}

TEST_F(PairWidgetTest, ListingLeavesOutHiddenFoldersAndLinksAndAddsOnlyNewFolders) {
  // Made in the order b, a, so the expected a, b below shows that the listing sorts and does not
  // just follow creation order.
  Mkdir("D:/top/b");
  Mkdir("D:/top/a");
  Mkdir("D:/top/.config");
  Mkdir("D:/top/hidden");
  Mkdir("D:/top/marked");
  Mkdir("D:/top/target");
  // Two attributes on two folders: the hidden one has to disappear from the listing, while the
  // system attribute alone must not remove "marked".
  ASSERT_TRUE(SetAttributes("D:/top/hidden", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetAttributes("D:/top/marked", FILE_ATTRIBUTE_SYSTEM));
  // The link points to a folder that is itself listed, so its absence can only come from being a
  // link and not from its target.
  ASSERT_EQ(0, symlink(Host("D:/top/target").c_str(), Host("D:/top/link").c_str()));
  WriteHost("D:/top/file.txt", "x");
  Build();
  FileSystemTreeWidgetItem* d = Top("D:\\");
  ASSERT_NE(nullptr, d);
  d->setExpanded(true);
  FileSystemTreeWidgetItem* top = Child(d, "top");
  ASSERT_NE(nullptr, top);
  EXPECT_EQ(QString("D:\\top"), top->path);
  top->setExpanded(true);
  EXPECT_EQ(QStringList({"a", "b", "marked", "target"}), Texts(top));
  EXPECT_EQ(QString("D:\\top\\marked"), Child(top, "marked")->path);
  // The row has been added but its own folder has not been read yet; the flag marks that its
  // single child row only stands in for the listing.
  EXPECT_TRUE(Child(top, "a")->placeholder);

  Mkdir("D:/top/c");
  // Expanding an open row changes nothing, so it is collapsed first to trigger a second listing.
  // That listing adds c at its sorted place and must not repeat the four rows already there.
  top->setExpanded(false);
  top->setExpanded(true);
  EXPECT_EQ(QStringList({"a", "b", "c", "marked", "target"}), Texts(top));
}

// --- the tree ------------------------------------------------------------------------------------

TEST_F(PairWidgetTest, DrivesAreListedWithTheirRootsAndGreyedByTheRules) {
  Build();
  QStringList tops;
  for (int i = 0; i < Local()->topLevelItemCount(); ++i) tops << Local()->topLevelItem(i)->text(0);
  EXPECT_EQ(QStringList({"C:\\", "D:\\", "E:\\", "Y:\\", "Z:\\"}), tops);
  EXPECT_EQ(QString("D:\\"), Top("D:\\")->path);
  // C: is blocked as the system root although the fixture unsets SYSTEMDRIVE, and E: because it is
  // a CD-ROM. D: is an ordinary drive and stays free.
  EXPECT_TRUE(Top("C:\\")->blocked);
  EXPECT_TRUE(Top("E:\\")->blocked);
  EXPECT_FALSE(Top("D:\\")->blocked);
  EXPECT_EQ(QColor(200, 200, 200, 255), Top("C:\\")->foreground(0).color());
  EXPECT_TRUE(Top("D:\\")->placeholder);
  // D: is empty in this test, yet it has one child: the placeholder row, which gives the drive an
  // arrow before anyone has read it.
  EXPECT_EQ(1, Top("D:\\")->childCount());
}

TEST_F(PairWidgetTest, TheFirstExpansionOfAFolderWithoutSubFoldersRemovesTheArrow) {
  Mkdir("D:/empty");
  // A file does not count as content here, so the folder is treated as having no sub-folders
  // although it is not empty on disk.
  WriteHost("D:/empty/only-a-file.txt", "x");
  Build();
  FileSystemTreeWidgetItem* d = Top("D:\\");
  d->setExpanded(true);
  FileSystemTreeWidgetItem* empty = Child(d, "empty");
  ASSERT_NE(nullptr, empty);
  // This one child is the placeholder. The expansion removes it, finds nothing to put in its place
  // and leaves the row collapsed.
  ASSERT_EQ(1, empty->childCount());
  empty->setExpanded(true);
  EXPECT_EQ(0, empty->childCount());
  EXPECT_FALSE(empty->placeholder);
  EXPECT_FALSE(empty->isExpanded());
}

TEST_F(PairWidgetTest, ChoosingABlockedFolderEmptiesTheChoiceAndStillSignals) {
  Mkdir("D:/docs");
  Build();
  // Attached after Build, so selections made during start-up are not counted. The two changes
  // below give exactly two signals, the second with an empty path; a listener must therefore read
  // local_path instead of assuming a valid choice.
  QSignalSpy changed(widget.get(), &SetSyncFolder::sigLocalItemChanged_StartToWizard);
  Local()->setCurrentItem(Top("D:\\"));
  EXPECT_EQ(QString("D:\\"), widget->local_path);
  Local()->setCurrentItem(Top("C:\\"));
  EXPECT_EQ(QString(), widget->local_path);
  EXPECT_EQ(2, changed.count());
}

TEST_F(PairWidgetTest, AFolderOnANetworkDriveIsWarnedAboutOnceAndKept) {
  Mkdir("Y:/docs");
  Build();
  FileSystemTreeWidgetItem* y = Top("Y:\\");
  y->setExpanded(true);
  FileSystemTreeWidgetItem* docs = Child(y, "docs");
  ASSERT_NE(nullptr, docs);
  // A network drive is not a reason to grey a folder; the choice is allowed and only warned about.
  ASSERT_FALSE(docs->blocked);
  // Has to exist before the selection changes, since it is what answers the warning box when that
  // opens.
  testsupport::BoxAnswer answer(testsupport::ClickRole(QMessageBox::AcceptRole));
  Local()->setCurrentItem(docs);
  // Waits for both the recorded text and the box's disappearance. Checking only the text could go
  // on while the box is still closing, and the later check for no visible box would then fail.
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return !answer.texts.empty() && !testsupport::VisibleBox(); }));
  ASSERT_EQ(1u, answer.texts.size());
  EXPECT_EQ(uiString(36).toStdString(), answer.texts[0]);
  EXPECT_EQ(uiString(13).toStdString(), answer.titles[0]);
  EXPECT_EQ(QString("Y:\\docs"), widget->local_path);
  // A folder of a fixed drive gets no box.
  Mkdir("D:/docs");
  // D:\docs was made after Build but before this first expansion, so the lazy listing still finds
  // it.
  Top("D:\\")->setExpanded(true);
  Local()->setCurrentItem(Child(Top("D:\\"), "docs"));
  // Event rounds give a box that opens with a delay the chance to appear before its absence is
  // checked.
  QApplication::processEvents();
  QApplication::processEvents();
  EXPECT_EQ(nullptr, testsupport::VisibleBox());
  EXPECT_EQ(QString("D:\\docs"), widget->local_path);
}

TEST_F(PairWidgetTest, ExpandToPathSelectsTheHomeFolderAndStopsAtAMissingPart) {
  const QString home = Home();
  Mkdir(home + "/Documents/other");
  // With skip_home false the widget opens the tree down to the profile folder by itself, so there
  // is a current row before the test touches anything.
  Build({}, false);
  ASSERT_NE(nullptr, Local()->currentItem());
  EXPECT_EQ(QString(home).replace('/', '\\'), static_cast<FileSystemTreeWidgetItem*>(Local()->currentItem())->path);
  EXPECT_EQ(QString(home).replace('/', '\\'), widget->local_path);
  EXPECT_TRUE(Local()->currentItem()->isExpanded());

  // The walk stops at the first part it cannot find. Documents exists and becomes the choice, and
  // the log names "missing", not "deeper".
  widget->expandToPath(home + "/Documents/missing/deeper", QAbstractItemView::EnsureVisible);
  EXPECT_EQ(QString(home + "/Documents").replace('/', '\\'), widget->local_path);
  EXPECT_NE(Log().find("Cannot expand item to missing"), std::string::npos);
  // Here the very first part, the drive, is unknown. Nothing was reached, so the earlier choice of
  // Documents stays.
  widget->expandToPath("Q:/x", QAbstractItemView::EnsureVisible);
  EXPECT_NE(Log().find("Cannot expand item to Q:"), std::string::npos);
  EXPECT_EQ(QString(home + "/Documents").replace('/', '\\'), widget->local_path);
}

// --- new folders and renames ---------------------------------------------------------------------

TEST_F(PairWidgetTest, ANewFolderTakesTheFirstFreeName) {
  // Names are compared without regard to case, and the lowest free number is taken: with TESSARY
  // and Tessary2 present the proposal is Tessary1, filling the gap and not continuing at 3.
  struct Case {
    std::vector<const char*> present;
    const char* proposed;
  } cases[] = {
      {{}, "Tessary"},
      {{"tessary"}, "Tessary1"},
      {{"Tessary", "Tessary1"}, "Tessary2"},
      {{"TESSARY", "Tessary2"}, "Tessary1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const QString folder = QString("D:/case%1").arg(n++);
    Mkdir(folder);
    for (const char* p : c.present) Mkdir(folder + "/" + p);
  }
  Build();
  FileSystemTreeWidgetItem* d = Top("D:\\");
  d->setExpanded(true);
  // Both loops walk the same table, so restarting the counter pairs each row with the caseN folder
  // made for it above.
  n = 0;
  for (const Case& c : cases) {
    FileSystemTreeWidgetItem* parent = Child(d, QString("case%1").arg(n++));
    ASSERT_NE(nullptr, parent);
    Local()->setCurrentItem(parent);
    AddNewFolder();
    ASSERT_NE(nullptr, widget->editingItem());
    EXPECT_EQ(QString(c.proposed), widget->editingItem()->text(0));
    EXPECT_EQ(parent, widget->editingItem()->parent());
    // The new row sits on top of its parent while being named, whatever its name would sort to.
    EXPECT_EQ(0, parent->indexOfChild(widget->editingItem()));
    ASSERT_TRUE(EditorOpen());
    // The whole proposal is selected, so the first typed character replaces it. Other tests rely
    // on this and type a name without clearing the editor.
    EXPECT_EQ(QString(c.proposed), Editor()->selectedText());
    // Cancels the naming, because a button click during an open edit would return to the same row
    // and not start the next case.
    QTest::keyClick(Editor(), Qt::Key_Escape);
    EXPECT_EQ(nullptr, widget->editingItem());
  }
}

// The steps run on one widget and build on each other: "Fresh One", made in the middle, is the
// taken name that the later rename runs into. Each step has to end with no edit open before the
// next begins.
TEST_F(PairWidgetTest, EditSequences) {
  Mkdir("D:/base/kept");
  Mkdir("D:/lonely");
  Build();
  FileSystemTreeWidgetItem* d = Top("D:\\");
  d->setExpanded(true);
  FileSystemTreeWidgetItem* base = Child(d, "base");
  FileSystemTreeWidgetItem* lonely = Child(d, "lonely");
  ASSERT_TRUE(base && lonely);

  // Escape while naming removes the new item, and collapses a parent it leaves empty.
  Local()->setCurrentItem(lonely);
  AddNewFolder();
  ASSERT_TRUE(EditorOpen());
  QTest::keyClick(Editor(), Qt::Key_Escape);
  EXPECT_EQ(0, lonely->childCount());
  EXPECT_FALSE(lonely->isExpanded());
  // The proposed name exists only as a row until it is confirmed, so cancelling leaves nothing to
  // delete on disk.
  EXPECT_FALSE(localfs::exists("D:\\lonely\\Tessary"));

  // A second click of the button opens the editor on the same item again.
  Local()->setCurrentItem(base);
  AddNewFolder();
  FileSystemTreeWidgetItem* naming = widget->editingItem();
  ASSERT_NE(nullptr, naming);
  AddNewFolder();
  EXPECT_EQ(naming, widget->editingItem());
  // Two children are "kept" and the single row being named. A third would mean that the second
  // click had added another.
  EXPECT_EQ(2, base->childCount());
  ASSERT_TRUE(EditorOpen());

  // An empty name handed in (the editor left with its text cleared) removes it.
  Editor()->clear();
  // The order matters: commitData hands the editor's text to the view, and closeEditor then ends
  // the edit. Emitting them by hand stands for losing the editor with its text cleared, without
  // pressing a key.
  emit widget->localBlock()->delegate()->commitData(Editor());
  emit widget->localBlock()->delegate()->closeEditor(Editor(), QAbstractItemDelegate::SubmitModelCache);
  QApplication::processEvents();
  EXPECT_EQ(nullptr, widget->editingItem());
  EXPECT_EQ(QStringList({"kept"}), Texts(base));

  // A typed name is made on disk and selected.
  Local()->setCurrentItem(base);
  AddNewFolder();
  ASSERT_TRUE(EditorOpen());
  QTest::keyClicks(Editor(), "Fresh One");
  QTest::keyClick(Editor(), Qt::Key_Return);
  // Confirming a name is not finished when the key event returns, so the test waits for
  // editingItem to become null before it looks at the disk.
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return widget->editingItem() == nullptr; }));
  EXPECT_TRUE(localfs::exists("D:\\base\\Fresh One"));
  QStringList stored;
  // Reads the names back from the folder to check the stored spelling, capitals and space
  // included; finding the path by name might not show a difference in case.
  for (const localfs::Entry& e : localfs::entryList("D:\\base", QDir::Dirs | QDir::NoDotAndDotDot)) stored << e.name;
  EXPECT_TRUE(stored.contains("Fresh One")) << stored.join(",").toStdString();
  EXPECT_EQ(QString("D:\\base\\Fresh One"), widget->local_path);
  EXPECT_EQ(QStringList({"Fresh One", "kept"}), Texts(base));

  // F2 does nothing on a drive root, on a greyed folder and while a new folder is named.
  Local()->setCurrentItem(d);
  QTest::keyClick(Local(), Qt::Key_F2);
  EXPECT_EQ(nullptr, widget->editingItem());
  Local()->setCurrentItem(Top("C:\\"));
  QTest::keyClick(Local(), Qt::Key_F2);
  EXPECT_EQ(nullptr, widget->editingItem());
  Local()->setCurrentItem(lonely);
  AddNewFolder();
  FileSystemTreeWidgetItem* pending = widget->editingItem();
  ASSERT_NE(nullptr, pending);
  // Sent to the tree and not to the editor, so it tests the tree's own handling of the key while a
  // name is open.
  QTest::keyClick(Local(), Qt::Key_F2);
  EXPECT_EQ(pending, widget->editingItem());
  EXPECT_TRUE(widget->editingItem() != nullptr);
  QTest::keyClick(Editor(), Qt::Key_Escape);

  // A rename onto an existing name keeps the old name; another name renames on disk.
  FileSystemTreeWidgetItem* kept = Child(base, "kept");
  ASSERT_NE(nullptr, kept);
  Local()->setCurrentItem(kept);
  QTest::keyClick(Local(), Qt::Key_F2);
  ASSERT_EQ(kept, widget->editingItem());
  ASSERT_TRUE(EditorOpen());
  // Selects the old name explicitly so that typing replaces all of it, whatever the editor
  // selected when it opened for a rename.
  Editor()->selectAll();
  QTest::keyClicks(Editor(), "Fresh One");
  QTest::keyClick(Editor(), Qt::Key_Return);
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return widget->editingItem() == nullptr; }));
  EXPECT_EQ(QString("kept"), kept->text(0));
  // A refused rename has to restore three things together: the row's text, its path and the folder
  // on disk. A row with a path that is not on disk would spoil every later choice.
  EXPECT_EQ(QString("D:\\base\\kept"), kept->path);
  EXPECT_TRUE(localfs::exists("D:\\base\\kept"));

  Local()->setCurrentItem(kept);
  QTest::keyClick(Local(), Qt::Key_F2);
  ASSERT_EQ(kept, widget->editingItem());
  Editor()->selectAll();
  QTest::keyClicks(Editor(), "Zeta");
  QTest::keyClick(Editor(), Qt::Key_Return);
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return widget->editingItem() == nullptr; }));
  // The same row object lives on with a new text and path, so the pointer taken before the rename
  // stays usable.
  EXPECT_EQ(QString("Zeta"), kept->text(0));
  EXPECT_EQ(QString("D:\\base\\Zeta"), kept->path);
  EXPECT_TRUE(localfs::exists("D:\\base\\Zeta"));
  EXPECT_FALSE(localfs::exists("D:\\base\\kept"));
  EXPECT_EQ(QStringList({"Fresh One", "Zeta"}), Texts(base));
}

TEST_F(PairWidgetTest, ClosingTheWidgetWhileANameIsEditedMakesNothing) {
  Mkdir("D:/base");
  Build();
  Top("D:\\")->setExpanded(true);
  Local()->setCurrentItem(Child(Top("D:\\"), "base"));
  AddNewFolder();
  ASSERT_TRUE(EditorOpen());
  QTest::keyClicks(Editor(), "Unfinished");
  // Deletes the widget while the editor still holds typed text. Tearing down an editor must not
  // count as confirming the name.
  widget.reset();
  // Runs whatever was queued during the deletion, so that a late commit would show up in the
  // checks below. Both the typed and the proposed name are looked for.
  QApplication::processEvents();
  EXPECT_FALSE(localfs::exists("D:\\base\\Unfinished"));
  EXPECT_FALSE(localfs::exists("D:\\base\\Tessary"));
}

TEST_F(PairWidgetTest, ANewFolderInsideASessionsFolderIsGreyedAndNotChosen) {
  // The fixture only records this session folder in the database; the test has to create it for
  // the tree to show it.
  Mkdir("Y:/sessions/one");
  Build();
  FileSystemTreeWidgetItem* y = Top("Y:\\");
  y->setExpanded(true);
  FileSystemTreeWidgetItem* sessions = Child(y, "sessions");
  ASSERT_NE(nullptr, sessions);
  sessions->setExpanded(true);
  FileSystemTreeWidgetItem* one = Child(sessions, "one");
  ASSERT_NE(nullptr, one);
  EXPECT_TRUE(one->blocked);
  // A greyed row can still be made current and take a new folder; being blocked only keeps it from
  // becoming the choice.
  Local()->setCurrentItem(one);
  AddNewFolder();
  ASSERT_TRUE(EditorOpen());
  // Return without typing accepts the proposed name Tessary.
  QTest::keyClick(Editor(), Qt::Key_Return);
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return widget->editingItem() == nullptr; }));
  FileSystemTreeWidgetItem* made = Child(one, "Tessary");
  ASSERT_NE(nullptr, made);
  EXPECT_EQ(QString("Y:\\sessions\\one\\Tessary"), made->path);
  // The new folder inherits the conflict, as it lies inside Y:\sessions\one. It is made and
  // becomes the current row, but local_path stays empty.
  EXPECT_TRUE(made->blocked);
  EXPECT_EQ(made, Local()->currentItem());
  EXPECT_EQ(QString(), widget->local_path);
}

// --- the NAS list --------------------------------------------------------------------------------

TEST_F(PairWidgetTest, TheNasListShowsHomeReadOnlyAndSyncedShares) {
  // The stored sessions carry view ids from 10 upwards, so share 3 can only be recognised as
  // synced by its name and connection. "other" has a session too, but under connection 2.
  Build({MakeView(1, "home"), MakeView(2, "photos", true), MakeView(3, "synced"), MakeView(4, "other"),
         MakeView(5, "plain")});
  KvelTreeWidget* nas = widget->serverTree();
  ASSERT_EQ(5, nas->topLevelItemCount());
  auto item = [&](int i) { return static_cast<FileSystemTreeWidgetItem*>(nas->topLevelItem(i)); };
  EXPECT_EQ(QString("Tessary (home)"), item(0)->text(0));
  // The shown text is decorated but path keeps the bare share name, which is what server_path
  // takes over. Code that needs the share must not read the text.
  EXPECT_EQ(QString("home"), item(0)->path);
  EXPECT_EQ(item(0), nas->currentItem());
  EXPECT_EQ(QString("home"), widget->server_path);

  EXPECT_EQ(QString("photos (") + uiString(52) + ")", item(1)->text(0));
  EXPECT_EQ(QString("photos"), item(1)->path);
  EXPECT_TRUE(item(1)->read_only);
  const QString tip = item(1)->toolTip(0);
  // Taking the line breaks out gives the original string back, so wrapping adds breaks and changes
  // nothing else.
  EXPECT_EQ(uiString(263), QString(tip).remove('\n'));
  // A break after each 50 characters and the white space that follows them, searched on
  // from where the last one ended.
  const std::string wrapped =
      std::regex_replace(uiString(263).toStdString(), std::regex("(.{50}\\s)"), "$1\n");
  EXPECT_EQ(wrapped, tip.toStdString());
  // At least two breaks are needed to show that the wrapping goes on after the first one.
  EXPECT_GE(tip.count('\n'), 2);

  EXPECT_TRUE(item(2)->synced);
  EXPECT_FALSE(item(2)->flags() & Qt::ItemIsSelectable);
  EXPECT_EQ(uiString(292), item(2)->toolTip(0));
  EXPECT_EQ(QColor(200, 200, 200, 255), item(2)->foreground(0).color());
  // A share of the other connection's session stays selectable.
  EXPECT_FALSE(item(3)->synced);
  EXPECT_TRUE(item(3)->flags() & Qt::ItemIsSelectable);

  QSignalSpy changed(widget.get(), &SetSyncFolder::sigServerItemChanged_StartToWizard);
  nas->setCurrentItem(item(4));
  EXPECT_EQ(QString("plain"), widget->server_path);
  EXPECT_GE(changed.count(), 1);
  nas->clearSelection();
  // The row is not selectable but can still be made current from code. That must empty server_path
  // and not leave "plain" chosen.
  nas->setCurrentItem(item(2));
  EXPECT_EQ(QString(), widget->server_path);
}

TEST_F(PairWidgetTest, AReadOnlyHomeHasNoSuffixAndASyncedHomeIsNotPreselected) {
  Build({MakeView(1, "home", true)});
  auto* home = static_cast<FileSystemTreeWidgetItem*>(widget->serverTree()->topLevelItem(0));
  EXPECT_EQ(QString("Tessary (home)"), home->text(0));
  EXPECT_TRUE(home->toolTip(0).isEmpty());
  // The missing suffix and tool tip affect only the display; the flag is still set for code that
  // asks.
  EXPECT_TRUE(home->read_only);
  EXPECT_EQ(QString("home"), widget->server_path);

  SessionInfo s;
  s.session_id = 99;
  s.conn_id = 1;
  s.share_name = "home";
  // The session has to be registered before Build, because the widget works out the synced shares
  // while it reads the list. With home taken, nothing is preselected, not even the free share
  // "plain".
  JXManager::getInstance()->addSession(s);
  Build({MakeView(1, "home"), MakeView(2, "plain")});
  EXPECT_EQ(QString(), widget->server_path);
  EXPECT_TRUE(static_cast<FileSystemTreeWidgetItem*>(widget->serverTree()->topLevelItem(0))->synced);
}

TEST_F(PairWidgetTest, TheNasListWaitsForTheRegistryWhileTheWindowKeepsItsEvents) {
  std::atomic<int> ticks{0};
  std::atomic<bool> holding{false}, give_up{false};
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  // The timer belongs to the GUI thread and fires only while that thread handles events, so the
  // tick count shows whether the window is still alive.
  timer.start(1);
  // Another thread holds the registry's lock until the GUI thread's timer has fired a few
  // times more (or a generous deadline passes, which fails the test).
  std::thread holder([&] {
    JXManager::getInstance()->inspectConnectionForTest(1, [&](ConnectionObj&) {
      // Releases the GUI thread's wait below only once the lock is held, so the widget is certain
      // to meet a busy registry. The count is read afterwards: starting at 0, the lock is kept
      // until 5.
      holding = true;
      const int start = ticks;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ticks < start + 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      give_up = ticks < start + 5;
    });
  });
  while (!holding) std::this_thread::yield();
  widget.reset(new SetSyncFolder(true, nullptr));
  ShareListInfo shares;
  shares.conn_id = 1;
  shares.views = {MakeView(1, "home"), MakeView(3, "synced")};
  widget->initialize(shares, PageEntry());
  // An EXPECT and not an ASSERT: leaving the test here would destroy a thread that has not been
  // joined, which ends the whole process.
  EXPECT_TRUE(testsupport::PollEventsUntil([&] { return !widget->serverListPending(); }));
  // After the join, give_up has its final value. It is true only if the deadline passed before
  // five ticks.
  holder.join();
  EXPECT_FALSE(give_up) << "the GUI thread stood still while the registry was busy";
  ASSERT_EQ(2, widget->serverTree()->topLevelItemCount());
  EXPECT_TRUE(static_cast<FileSystemTreeWidgetItem*>(widget->serverTree()->topLevelItem(1))->synced);
  EXPECT_EQ(QString("home"), widget->server_path);
}

TEST_F(PairWidgetTest, AnEarlierRegistryAnswerIsDropped) {
  widget.reset(new SetSyncFolder(true, nullptr));
  ShareListInfo first;
  first.conn_id = 1;
  first.views = {MakeView(1, "first")};
  ShareListInfo second;
  second.conn_id = 1;
  second.views = {MakeView(2, "second")};
  // No events run between the two calls, so the first answer cannot reach the widget before the
  // second request replaces it.
  widget->initialize(first, PageEntry());
  widget->initialize(second, PageEntry());
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return !widget->serverListPending(); }));
  // Both jobs are done once the pool is idle; only the second list is shown.
  QThreadPool::globalInstance()->waitForDone();
  QApplication::processEvents();
  ASSERT_EQ(1, widget->serverTree()->topLevelItemCount());
  EXPECT_EQ(QString("second"), widget->serverTree()->topLevelItem(0)->text(0));
}

// --- the page's questions and the selective-sync dialog ------------------------------------------

class FakePage : public QWidget, public SharePagePolicy {
 public:
  quint64 getSessionId() override { return 7; }
  ustring getLocalFolder() override { return ustring("D:\\docs"); }
  int validate(const QString&) override { return 0; }
  // Keeps the pointer without looking into it. Tests can therefore pass any address and check only
  // that the same one arrives.
  void setFilter(BlackList2* filter) override { given = filter; }
  void getFilter(BlackList2*) override { ++asked; }
  BlackList2* given = nullptr;
  int asked = 0;
};

TEST_F(PairWidgetTest, WithoutAPageTheForwardedQuestionsAnswerNothing) {
  SetSyncFolder alone(true, nullptr);
  EXPECT_EQ(0u, alone.getSessionId());
  EXPECT_TRUE(alone.getLocalFolder().empty());
  // The address is no BlackList2 at all; with no page to pass it to, the call has to ignore it and
  // must not read through it.
  alone.setFilter(reinterpret_cast<BlackList2*>(&alone));

  FakePage page;
  auto* held = new SetSyncFolder(true, &page);
  EXPECT_EQ(7u, held->getSessionId());
  EXPECT_STREQ("D:\\docs", held->getLocalFolder().c_str_utf8());
  BlackList2* rules = reinterpret_cast<BlackList2*>(&page);
  held->setFilter(rules);
  EXPECT_EQ(rules, page.given);
  // Called through the interface, as the dialog would. Unlike setFilter, this question is not
  // passed on, so the page's counter stays at 0.
  SharePagePolicy* as_policy = held;
  as_policy->getFilter(rules);
  EXPECT_EQ(0, page.asked);
}

TEST_F(PairWidgetTest, TheDialogThatCannotStartGivesTheErrorBox) {
  // No filter files are written under conf in this test, which is what keeps the dialog from
  // starting.
  Build();
  testsupport::BoxAnswer answer(testsupport::ClickRole(QMessageBox::AcceptRole));
  // Within one thread invokeMethod calls the slot directly and returns when the box is closed. The
  // answer object has to be in place by then, and the results can be read without polling.
  QMetaObject::invokeMethod(widget.get(), "slotShowSelectiveSyncDialog_StartFromWizard", Q_ARG(bool, true));
  ASSERT_EQ(1u, answer.texts.size());
  EXPECT_EQ(uiString(89).toStdString(), answer.titles[0]);
  EXPECT_EQ(uiString(57).arg(-1).toStdString(), answer.texts[0]);
  EXPECT_NE(Log().find("Failed to initialize selective sync dialog"), std::string::npos);
}

TEST_F(PairWidgetTest, TheDialogRunsModallyAndItsSignalsPassThrough) {
  Mkdir("C:/Tessary/app/conf");
  // The least the dialog needs to start: both rule files with only a version section.
  WriteHost("C:/Tessary/app/conf/filter", "[Version]\nmajor = 1\nminor = 1\n\n");
  WriteHost("C:/Tessary/app/conf/blacklist.filter", "[Version]\nmajor = 1\nminor = 1\n\n");
  FakePage page;
  auto* held = new SetSyncFolder(true, &page);
  ShareListInfo shares;
  shares.conn_id = 1;
  held->initialize(shares, PageEntry());
  QSignalSpy listing(held, &SetSyncFolder::sigGetSvrFolderList);
  QSignalSpy filter(held, &SetSyncFolder::sigFilterChanged_StartToWizard);
  bool seen = false;
  QTimer poll;
  // The slot below blocks in the dialog's own event loop, so the test has to act from a timer that
  // fires inside that loop.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<SelectiveSyncDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    seen = true;
    EXPECT_TRUE(dialog->wizardMode());
    // The dialog is given the pair widget as its policy and not the page, so its questions go
    // through the widget's forwarding.
    EXPECT_EQ(static_cast<SharePagePolicy*>(held), dialog->policy());
    // Emitted while the dialog is open, since the signal has to travel through the widget. The
    // reject after it ends the modal loop; without it the slot would never return.
    emit dialog->sigGetSvrFolderList(7, ustring("/a"));
    dialog->reject();
  });
  poll.start(5);
  // Becomes null if the widget is deleted while the dialog runs, which a plain pointer would not
  // show.
  QPointer<SetSyncFolder> alive(held);
  QMetaObject::invokeMethod(held, "slotShowSelectiveSyncDialog_StartFromWizard", Q_ARG(bool, false));
  poll.stop();
  EXPECT_TRUE(seen);
  // The dialog's own request of the root, then the test's; the rules handed over in init.
  ASSERT_EQ(2, listing.count());
  EXPECT_EQ(7u, listing[0][0].value<qulonglong>());
  EXPECT_STREQ("/", listing[0][1].value<ustring>().c_str_utf8());
  EXPECT_STREQ("/a", listing[1][1].value<ustring>().c_str_utf8());
  EXPECT_EQ(1, filter.count());
  // The widget's own getFilter does not reach the page, as the test above shows, so this one call
  // is made by another route while the dialog is set up.
  EXPECT_EQ(1, page.asked);
  EXPECT_NE(nullptr, page.given);
  // The closed dialog must not stay behind as a child, or each opening would add one more.
  EXPECT_TRUE(held->findChildren<SelectiveSyncDialog*>().isEmpty());
  EXPECT_TRUE(alive);
}

}  // namespace
}  // namespace folderstest
