// The selective-sync dialog: the rules it writes or hands back, the folder tree it merges from
// the NAS's answers and the local folders, and its file-filter tab.
#include <QTableWidget>

#include "selective_sync_fixture.h"
#include "set-sync-folder.h"

namespace folderstest {
namespace {

// --- rules written by Apply ----------------------------------------------------------------------

TEST_F(SelectiveSyncTest, PatternsAreWrittenByTheCountAndPlaceOfTheirStar) {
  // The extension rule is there to show a conversion: it appears as *.iso in the table and is
  // saved as the suffix .iso, leaving black_ext empty.
  WriteSessionFile(
      "[Version]\nmajor = 1\nminor = 1\n\n[File]\nblack_ext = \"iso\"\nblack_glob = \"a*b\"\nmax_size = 0\n\n");
  ASSERT_TRUE(Open(false));
  dialog->show();
  EXPECT_EQ((std::vector<QString>{"*.iso", "a*b"}), TableRows());
  // Six patterns go in but five rows are added to the two loaded ones, since *.iso is already in
  // the table.
  for (const char* p : {"report", "Report", "tmp*", "*tmp*", "*", "*.iso"}) AddPattern(p);
  EXPECT_EQ((std::vector<QString>{"*", "*.iso", "*tmp*", "Report", "a*b", "report", "tmp*"}), TableRows());
  ASSERT_TRUE(dialog->applyButton()->isEnabled());
  dialog->applyButton()->click();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(1, reloads->count());

  BlackList2 written;
  ASSERT_EQ(0, written.Load(ustring(SessionFile().toStdString())));
  const Filter* f = written.GetFilter();
  // Copies the first `used` strings out of the filter's set so that they can be compared as a
  // vector.
  auto set = [](const value_type_string_set& s) {
    std::vector<std::string> v;
    for (size_t i = 0; i < s.used; ++i) v.push_back(s.set[i]);
    return v;
  };
  // The table keeps Report and report apart, but the saved names hold one of them, the one that
  // sorts first. A star at the end makes a prefix (tmp* gives tmp), one at the start a suffix
  // (*.iso gives .iso), and a lone star, a star in the middle or two stars stay globs.
  EXPECT_EQ((std::vector<std::string>{"Report"}), set(f->File.black_name));
  EXPECT_EQ((std::vector<std::string>{"tmp"}), set(f->File.black_prefix));
  EXPECT_EQ((std::vector<std::string>{".iso"}), set(f->File.black_suffix));
  EXPECT_EQ((std::vector<std::string>{"*", "*tmp*", "a*b"}), set(f->File.black_glob));
  EXPECT_TRUE(set(f->File.black_ext).empty());
  // The size of 0 in the loaded file is saved as 10240 MB, which is 10240 * 1048576 = 10737418240
  // bytes.
  EXPECT_EQ(10737418240ull, f->File.max_size);
  // Given back once the last value has been read; `f` is not used after this.
  written.ReturnFilter();
  // The lone star keeps every file out, and the file reads back as the dialog showed it.
  EXPECT_NE(0, written.TestFilePath(ustring("/anything.txt")));
  dialog.reset();
  ASSERT_TRUE(Open(false));
  EXPECT_EQ((std::vector<QString>{"*", "*.iso", "*tmp*", "Report", "a*b", "tmp*"}), TableRows());
}

// Rules the dialog does not show are gone; five values to a line; an emptied size is no limit.
TEST_F(SelectiveSyncTest, ApplyWritesTheCanonicalFile) {
  // The counts are chosen for the line breaks: five folder rules fit on one line, while the sixth
  // file name has to go to a second one. The character rule, the directory name, the EA name and
  // both length limits are there to be dropped or reset to 0.
  WriteSessionFile(
      "[Version]\nmajor = 1\nminor = 1\n\n"
      "[Common]\nblack_char = \"~\"\nblack_prefix = \".\"\n"
      "black_dir_prefix = \"/a\", \"/b\", \"/c\", \"/d\", \"/e\"\nmax_length = 200\nmax_path = 300\n\n"
      "[File]\nblack_name = \"n1\", \"n2\", \"n3\", \"n4\", \"n5\",\n\"n6\"\nmax_size = 1048576\n\n"
      "[Directory]\nblack_name = \"build\"\n\n[EA]\nblack_ea_name = \"com.apple.x\"\n\n");
  ASSERT_TRUE(Open(false));
  dialog->show();
  // 1048576 bytes are 1 MB, the unit of the field.
  EXPECT_EQ(QString("1"), dialog->filePanel()->sizeField()->text());
  // The box stands for letting dotted names through, so a "." prefix rule leaves it unchecked.
  EXPECT_FALSE(dialog->folderPanel()->dotCheckBox()->isChecked());
  QLineEdit* size = dialog->filePanel()->sizeField();
  size->selectAll();
  QTest::keyClick(size, Qt::Key_Backspace);
  ASSERT_TRUE(size->text().isEmpty());
  // Emptying the size counts as a change, although it ends up as the default limit in the file.
  ASSERT_TRUE(dialog->applyButton()->isEnabled());
  dialog->applyButton()->click();
  // Written in Windows' text mode, a line break after every fifth value.
  EXPECT_EQ(std::string("[Version]\r\nmajor = 1\r\nminor = 1\r\n\r\n"
                        "[Common]\r\nblack_prefix = \".\"\r\n"
                        "black_dir_prefix = \"/a\", \"/b\", \"/c\", \"/d\", \"/e\"\r\n"
                        "max_length = 0\r\nmax_path = 0\r\n\r\n"
                        "[File]\r\nblack_name = \"n1\", \"n2\", \"n3\", \"n4\", \"n5\", \r\n\"n6\"\r\n"
                        "max_size = 10737418240\r\n\r\n"
                        "[Directory]\r\n\r\n[EA]\r\n\r\n"),
            Written());
}

// --- check sequences -----------------------------------------------------------------------------

struct CheckCase {
  // Used as the last part of the test's name, so it must be unique and fit into a C++ identifier.
  const char* name;
  // Applied in this order; a later click works on the state the earlier ones left.
  std::vector<std::pair<const char*, Qt::CheckState>> clicks;
  // The complete set expected from Rules(): a folder unchecked as a whole appears as one path,
  // without its sub folders.
  std::set<std::string> rules;
  const char* partly_checked;  // an item that must show partly checked afterwards
};

// The fixture already derives from the test class, so the parameter comes in through the interface
// alone.
class CheckSequences : public SelectiveSyncTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckSequences, GiveTheRules) {
  const CheckCase& c = GetParam();
  // A is found on both sides, D on disk alone, and B and C in the answer alone, so the root has
  // four folders from mixed sources.
  Mkdir("D:/sync/A");
  Mkdir("D:/sync/D");
  ASSERT_TRUE(Open(false));
  Answer("/", Names({"A", "B", "C"}));
  Item("/A")->setExpanded(true);
  Answer("/A", Names({"x", "y"}));
  for (const auto& click : c.clicks) Click(click.first, click.second);
  EXPECT_EQ(c.rules, Rules());
  if (c.partly_checked) {
    EXPECT_EQ(Qt::PartiallyChecked, Item(c.partly_checked)->checkState(0));
    // The hidden fake child stays checked, which is how a folder can be partly checked although
    // all its listed sub folders are off. With /A/x and /A/y unchecked the rules are those two
    // paths and not /A.
    EXPECT_EQ(Qt::Checked, Item(c.partly_checked)->getFakeChild()->checkState(0));
  }
  EXPECT_TRUE(dialog->applyButton()->isEnabled());
}

// Checking /A/x again below an unchecked /A splits the one rule into what is still off, /A/y.
// Unchecking the root gives a rule for each of its four folders, never "/" itself.
INSTANTIATE_TEST_SUITE_P(
    Tree, CheckSequences,
    ::testing::Values(
        CheckCase{"AllSubFoldersOfAFolder", {{"/A/x", Qt::Unchecked}, {"/A/y", Qt::Unchecked}}, {"/A/x", "/A/y"}, "/A"},
        CheckCase{"AFolderThenOneOfItsSubFolders", {{"/A", Qt::Unchecked}, {"/A/x", Qt::Checked}}, {"/A/y"}, "/A"},
        CheckCase{"TheRoot", {{"/", Qt::Unchecked}}, {"/A", "/B", "/C", "/D"}, "/"},
        CheckCase{"AFolderAlone", {{"/B", Qt::Unchecked}}, {"/B"}, "/"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_F(SelectiveSyncTest, ARuleOnFoldersThatExistNowhereIsShownThenHiddenAndKept) {
  WriteSessionFile("[Version]\nmajor = 1\nminor = 1\n\n[Common]\nblack_dir_prefix = \"/gone/deep\"\n\n");
  ASSERT_TRUE(Open(false));
  // No answer has come yet, so both items can stem only from the rule's path, the parent included.
  KvelTreeWidgetItem* gone = Item("/gone");
  KvelTreeWidgetItem* deep = Item("/gone/deep");
  ASSERT_NE(nullptr, gone);
  ASSERT_NE(nullptr, deep);
  EXPECT_FALSE(gone->isHidden());
  EXPECT_FALSE(gone->isDisabled());
  EXPECT_EQ(Qt::PartiallyChecked, gone->checkState(0));
  EXPECT_EQ(Qt::Unchecked, deep->checkState(0));
  // The folder the rule names cannot be clicked, while its parent stays enabled and shows partly
  // checked.
  EXPECT_TRUE(deep->isDisabled());
  EXPECT_EQ(4, deep->getPresence());
  Answer("/", Names({"other"}));
  // The root listing found the folder neither in the answer nor on disk. Its item is hidden rather
  // than deleted, because the rules are collected from the items and deleting it would lose the
  // rule.
  EXPECT_TRUE(gone->isHidden());
  EXPECT_EQ((std::set<std::string>{"/gone/deep"}), Rules());
  // The item was checked already, so this is a user's click that adds no rule of its own.
  Click("/other", Qt::Checked);
  dialog->btnSaveClicked();
  // The line break right after the value makes sure that no other folder rule was written beside
  // it.
  EXPECT_NE(Written().find("black_dir_prefix = \"/gone/deep\"\r\n"), std::string::npos) << Written();
}

// --- merging -------------------------------------------------------------------------------------

TEST_F(SelectiveSyncTest, ListingsMergeTheNasAndTheLocalFolders) {
  for (const char* d : {"both", "here", "Docs", "#KvelRecycle", "hidden", "sys", "offline", "temp", "target"})
    Mkdir(QString("D:/sync/") + d);
  // Attributes decide whether a local folder takes part: hidden ones do, while system, offline and
  // temporary ones and links are passed over.
  ASSERT_TRUE(SetAttributes("D:/sync/hidden", FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetAttributes("D:/sync/sys", FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetAttributes("D:/sync/offline", FILE_ATTRIBUTE_OFFLINE));
  ASSERT_TRUE(SetAttributes("D:/sync/temp", FILE_ATTRIBUTE_TEMPORARY));
  ASSERT_EQ(0, symlink(Host("D:/sync/target").c_str(), (Host("D:/sync") + "/link").c_str()));
  ASSERT_TRUE(Open(false));
  // Opening the dialog asks for the root by itself and leaves the listing pending until the
  // answer.
  EXPECT_EQ(1, requests->count());
  EXPECT_FALSE(Chooser()->isListingDone());
  Answer("/", Names({"both", "nas", "docs", "sys"}));
  struct Want {
    const char* path;
    int presence;
  };
  // Presence comes out as 3 for a folder found on both sides, 1 for the answer alone and 2 for the
  // disk alone. /sys gets 1 although it is on disk, since its system attribute keeps the local one
  // out. Docs and docs differ in case and stay two items.
  for (const Want& w : {Want{"/both", 3}, Want{"/nas", 1}, Want{"/here", 2}, Want{"/Docs", 2}, Want{"/docs", 1},
                        Want{"/hidden", 2}, Want{"/sys", 1}, Want{"/target", 2}}) {
    KvelTreeWidgetItem* item = Item(w.path);
    ASSERT_NE(nullptr, item) << w.path;
    EXPECT_EQ(w.presence, item->getPresence()) << w.path;
    EXPECT_FALSE(item->isDisabled()) << w.path;
    EXPECT_FALSE(item->isHidden()) << w.path;
    EXPECT_EQ(Qt::Checked, item->checkState(0)) << w.path;
  }
  for (const char* absent : {"/#KvelRecycle", "/offline", "/temp", "/link"}) EXPECT_EQ(nullptr, Item(absent)) << absent;
  // Eight folders and the hidden fake child, in name order.
  KvelTreeWidgetItem* root = dialog->folderPanel()->rootItem();
  ASSERT_EQ(9, root->childCount());
  EXPECT_TRUE(root->getFakeChild()->isHidden());
  // The same answer again merges into the items already there.
  Answer("/", Names({"both", "nas"}));
  // docs and sys are missing from the second answer, yet the count holds: an item is not deleted
  // when a later answer leaves it out.
  EXPECT_EQ(9, root->childCount());
  EXPECT_EQ(3, Item("/both")->getPresence());
}

TEST_F(SelectiveSyncTest, AnswersThatMergeNothingOrLocalFoldersOnly) {
  Mkdir("D:/sync/here");
  ASSERT_TRUE(Open(false));
  // The answer carries session 99 while the dialog is on 5. Nothing is merged from it, not even
  // the local folder, but the loading state still ends and the tree can be used again.
  Answer("/", Names({"nas"}), 0, 99);
  EXPECT_TRUE(Chooser()->tree()->isEnabled());
  EXPECT_EQ(nullptr, Item("/nas"));
  EXPECT_EQ(nullptr, Item("/here"));
  EXPECT_NE(Log().find("renderFolderList : session not match, orig '99' but current '5'"), std::string::npos);

  // A failed query brings no names, yet the local folders are merged all the same.
  Answer("/", Names({}), -10);
  EXPECT_NE(Log().find("Error occurs when query serevr folder list [-10]"), std::string::npos);
  ASSERT_NE(nullptr, Item("/here"));
  EXPECT_EQ(2, Item("/here")->getPresence());

  // An answer for a path without an item is logged and creates none.
  Answer("/nowhere", Names({"x"}));
  EXPECT_NE(Log().find("renderFolderList : PATH NOT FOUND '/nowhere'"), std::string::npos);
  EXPECT_EQ(nullptr, Item("/nowhere/x"));
}

// A NAS name that reads as a path would stand for another folder in the rules.
TEST_F(SelectiveSyncTest, NasNamesThatAreNoFolderNameAreRefused) {
  ASSERT_TRUE(Open(false));
  Answer("/", Names({"a", "b"}));
  Item("/a")->setExpanded(true);
  Answer("/a", Names({"x"}));
  // Seven of the eight names are refused: those with a separator, a colon or a line break, the two
  // dot names and the empty one.
  Answer("/", Names({"a/x", "..", ".", "", "c\\d", "e:f", "line\nbreak", "fine"}));
  KvelTreeWidgetItem* root = dialog->folderPanel()->rootItem();
  EXPECT_EQ(4, root->childCount());  // a, b, fine and the fake child
  EXPECT_NE(nullptr, Item("/fine"));
  // Had "a/x" been taken as a child of the root, two items would share the path /a/x and a rule
  // could not tell them apart.
  EXPECT_EQ(Item("/a"), Item("/a/x")->parent());
  EXPECT_NE(Log().find("renderFolderList : 7 names that are no folder name refused below '/'"), std::string::npos);
  Click("/a/x", Qt::Unchecked);
  EXPECT_EQ((std::set<std::string>{"/a/x"}), Rules());
}

// A new session's default rules are built before the tree shows them.
TEST_F(SelectiveSyncTest, TheDefaultRulesAreBuiltFirstWhenAsked) {
  // The default file holds no rules here, so the dotted-name rule seen after the second Open must
  // have been built by the dialog.
  WriteHost("C:/Tessary/app/conf/blacklist.filter", "[Version]\nmajor = 1\nminor = 1\n\n");
  ASSERT_TRUE(Open(true, false));
  EXPECT_TRUE(dialog->folderPanel()->dotCheckBox()->isChecked());
  ASSERT_TRUE(Open(true, true));
  EXPECT_FALSE(dialog->folderPanel()->dotCheckBox()->isChecked());
  // In wizard mode the rules reach the policy while the dialog opens, without Apply being pressed.
  EXPECT_NE(0, policy.given.TestFilePath(ustring("/.hidden")));
}

// Expanding a folder asks for it every time, the request before the loading state.
TEST_F(SelectiveSyncTest, EveryExpansionAsksAgain) {
  ASSERT_TRUE(Open(false));
  ASSERT_EQ(1, requests->count());
  EXPECT_EQ(5u, (*requests)[0][0].value<qulonglong>());
  EXPECT_STREQ("/", (*requests)[0][1].value<ustring>().c_str_utf8());
  Answer("/", Names({"a"}));
  // Collapsing at the end of each round matters, as Qt reports an expansion only when the state
  // changes. The request made on opening and these two make three.
  for (int i = 0; i < 2; ++i) {
    Item("/a")->setExpanded(true);
    EXPECT_FALSE(Chooser()->isListingDone());
    // The tree stays disabled until the answer comes, so nothing can be clicked in a half-loaded
    // folder.
    EXPECT_FALSE(Chooser()->tree()->isEnabled());
    Answer("/a", Names({}));
    Item("/a")->setExpanded(false);
  }
  ASSERT_EQ(3, requests->count());
  EXPECT_STREQ("/a", (*requests)[2][1].value<ustring>().c_str_utf8());
}

// A drive root as sync folder: labelled as the drive, relative paths like any other folder.
TEST_F(SelectiveSyncTest, ADriveRootSyncFolder) {
  // Set before Open, because the dialog takes the folder from the policy.
  policy.folder = "D:\\";
  Mkdir("D:/docs/inner");
  ASSERT_TRUE(Open(false));
  EXPECT_EQ(QString("D:\\"), dialog->folderPanel()->rootItem()->text(0));
  // The answers are empty, so the items below come from the disk.
  Answer("/", Names({}));
  ASSERT_NE(nullptr, Item("/docs"));
  EXPECT_EQ(2, Item("/docs")->getPresence());
  Item("/docs")->setExpanded(true);
  Answer("/docs", Names({}));
  ASSERT_NE(nullptr, Item("/docs/inner"));
  Click("/docs/inner", Qt::Unchecked);
  EXPECT_EQ((std::set<std::string>{"/docs/inner"}), Rules());
  EXPECT_EQ(QString("sync"), FolderBasedPanel::rootLabel(ustring("D:\\sync\\")));
  // The separator is cut off so that a relative path can follow directly: "D:" and "/docs/inner"
  // give "D:/docs/inner".
  EXPECT_EQ(QString("D:"), FolderBasedPanel::localBase(ustring("D:\\")));
}

// --- modes ---------------------------------------------------------------------------------------

TEST_F(SelectiveSyncTest, WithoutASessionFileTheDefaultRulesAreTheStart) {
  // Guards the premise: with a session file present the defaults would not be the start.
  ASSERT_FALSE(SessionFileExists());
  ASSERT_TRUE(Open(false));
  dialog->show();
  // Starting from the defaults is no change by itself, so there is nothing to apply yet.
  EXPECT_FALSE(dialog->applyButton()->isEnabled());
  EXPECT_EQ((std::vector<QString>{"*.tmp"}), TableRows());
  EXPECT_FALSE(dialog->folderPanel()->dotCheckBox()->isChecked());
  QTest::mouseClick(dialog->folderPanel()->dotCheckBox(), Qt::LeftButton);
  EXPECT_TRUE(dialog->applyButton()->isEnabled());
  dialog->applyButton()->click();
  ASSERT_TRUE(SessionFileExists());
  // Checking the box takes the "." prefix rule out, while the default suffix rule is carried over
  // to the session's file.
  EXPECT_EQ(std::string::npos, Written().find("black_prefix = \".\""));
  EXPECT_NE(Written().find("black_suffix = \".tmp\""), std::string::npos);
  ASSERT_EQ(1, reloads->count());
  EXPECT_EQ(5u, (*reloads)[0][0].value<qulonglong>());
  EXPECT_NE(Log().find("filter folder path 'C:/Tessary/data/session/5/conf' does not existed, create it"),
            std::string::npos);
  // Outside the wizard the rules go through the session's file, and the policy is neither asked
  // for them nor given them.
  EXPECT_EQ(0, policy.set_count);
  EXPECT_EQ(0, policy.get_count);
}

TEST_F(SelectiveSyncTest, ASaveThatCannotBeWrittenSaysSoAndAsksForNoReload) {
  Mkdir("C:/Tessary/data/session/5");
  // A file stands where the conf folder should be, so creating the folder must fail.
  WriteHost("C:/Tessary/data/session/5/conf", "in the way");
  ASSERT_TRUE(Open(false));
  dialog->show();
  // The click leaves the root checked but counts as a change. It enables Apply, and click() on a
  // disabled button does nothing.
  Click("/", Qt::Checked);
  // Has to exist before Apply is pressed, because the message box opens during that click.
  testsupport::BoxAnswer answer(testsupport::ClickRole(QMessageBox::AcceptRole));
  dialog->applyButton()->click();
  ASSERT_EQ(1u, answer.texts.size());
  EXPECT_EQ(uiString(89).toStdString(), answer.titles[0]);
  EXPECT_EQ(uiString(57).arg(-1).toStdString(), answer.texts[0]);
  EXPECT_EQ(0, reloads->count());
  // The dialog closes even though the save failed; the box is what tells the user.
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ("in the way", testsupport::ReadHostFile(Host("C:/Tessary/data/session/5/conf")));
  EXPECT_NE(Log().find("create folder path 'C:/Tessary/data/session/5/conf' failed"), std::string::npos);
}

TEST_F(SelectiveSyncTest, ARuleFileThatCannotBeReplacedKeepsTheOldOne) {
  const std::string old_rules = "[Version]\nmajor = 1\nminor = 1\n\n[File]\nblack_name = \"keep\"\nmax_size = 0\n\n";
  WriteSessionFile(old_rules);
  ASSERT_TRUE(Open(false));
  dialog->show();
  AddPattern("more");
  const std::u16string file = u"C:\\Tessary\\data\\session\\5\\conf\\blacklist.filter";
  // Set after Open, so that loading works and the save alone meets the error; it is lifted right
  // after the click.
  w32::SetPathFailure(file.c_str(), ERROR_ACCESS_DENIED);
  testsupport::BoxAnswer answer(testsupport::ClickRole(QMessageBox::AcceptRole));
  dialog->applyButton()->click();
  w32::SetPathFailure(file.c_str(), 0);
  ASSERT_EQ(1u, answer.texts.size());
  EXPECT_EQ(0, reloads->count());
  // The old rules are compared as a whole: a failed save must leave neither a changed nor a
  // cut-off file.
  EXPECT_EQ(old_rules, Written());
  EXPECT_NE(Log().find("Failed to prepareNewFilterFile"), std::string::npos);
}

TEST_F(SelectiveSyncTest, InTheWizardTheRulesGoBackToThePage) {
  BlackList2 page_rules;
  ASSERT_EQ(0, page_rules.Load(ustring("C:/Tessary/app/conf/blacklist.filter")));
  {
    // GetFilter returns a pointer to const, so the cast is needed to add a rule directly, before
    // the filter is given back.
    Filter* f = const_cast<Filter*>(page_rules.GetFilter());
    ustring name("page-only");
    BlackList2::InsertFilter(&f->File, BlackList2::FILTER_KEY_NAME, name);
    page_rules.ReturnFilter();
  }
  policy.page_rules = &page_rules;
  ASSERT_TRUE(Open(true));
  // Opening in wizard mode reads the page's rules once and hands them straight back, which
  // accounts for one call each way and one signal.
  EXPECT_EQ(1, policy.get_count);
  EXPECT_EQ(1, policy.set_count);
  EXPECT_EQ(1, handed->count());
  EXPECT_EQ((std::vector<QString>{"*.tmp", "page-only"}), TableRows());
  EXPECT_EQ(0, policy.given.TestFilePath(ustring("/fine.txt")));
  EXPECT_NE(0, policy.given.TestFilePath(ustring("/page-only")));

  dialog->show();
  dialog->cancelButton()->click();
  EXPECT_FALSE(dialog->isVisible());
  // Cancel hands nothing over, so the page keeps what it got on opening.
  EXPECT_EQ(1, policy.set_count);
  EXPECT_NE(0, policy.given.TestFilePath(ustring("/page-only")));

  ASSERT_TRUE(Open(true));
  dialog->show();
  AddPattern("*.bak");
  dialog->applyButton()->click();
  // The policy outlives both dialogs: one call from the first opening, one from the second and one
  // from Apply. The signal count is 2, because Open makes a new spy for each dialog.
  EXPECT_EQ(3, policy.set_count);
  EXPECT_EQ(2, handed->count());
  EXPECT_NE(0, policy.given.TestFilePath(ustring("/x.bak")));
  EXPECT_FALSE(SessionFileExists());
}

// The pair widget keeps no rules: the dialog reads them from the page that holds it, and
// hands them back through the widget to that page.
class PageWidget : public QWidget, public TestPolicy {};

TEST_F(SelectiveSyncTest, FromThePairWidgetTheRulesComeFromItsPage) {
  PageWidget page;
  // Owned by `page` through its Qt parent. `from_pair` is declared later and so is destroyed
  // before the widget it points to.
  auto* pair = new SetSyncFolder(true, &page);
  SelectiveSyncDialog from_pair(pair, true);
  ASSERT_EQ(0, from_pair.init(false));
  // The dialog was given the pair widget, so these counts show that its calls reached the page
  // behind it.
  EXPECT_EQ(1, page.get_count);
  EXPECT_EQ(1, page.set_count);
  EXPECT_EQ(5u, from_pair.sessionId());
}

TEST_F(SelectiveSyncTest, WithoutItsFiltersTheDialogDoesNotStart) {
  ASSERT_TRUE(std::filesystem::remove(Host("C:/Tessary/app/conf/filter")));
  EXPECT_FALSE(Open(false));
  EXPECT_NE(Log().find("Failed to Load Global Filter."), std::string::npos);
  // Put back so that the second refusal can come only from the session's file, whose value lacks
  // its quotes.
  WriteHost("C:/Tessary/app/conf/filter", GlobalFilterText());
  WriteSessionFile("[Version]\nmajor = 1\nminor = 1\n\n[Common]\nblack_name = broken\n");
  EXPECT_FALSE(Open(false));
  EXPECT_NE(Log().find("Failed to Load Filter."), std::string::npos);
}

TEST_F(SelectiveSyncTest, TheTrayIsBlockedWhileTheDialogShows) {
  ASSERT_TRUE(Open(false));
  QSignalSpy block(dialog.get(), &SelectiveSyncDialog::sigBlockSystemTrayMenu);
  QSignalSpy unblock(dialog.get(), &SelectiveSyncDialog::sigUnblockSystemTrayMenu);
  dialog->show();
  // Blocking and unblocking come in pairs, one signal on showing and one on closing; a missing
  // second one would leave the tray blocked.
  EXPECT_EQ(1, block.count());
  dialog->cancelButton()->click();
  EXPECT_EQ(1, unblock.count());
  EXPECT_EQ(QString("Selective Sync Settings"), dialog->windowTitle());
  EXPECT_FALSE(dialog->windowFlags() & Qt::WindowContextHelpButtonHint);
}

// --- the file filter tab -------------------------------------------------------------------------

TEST_F(SelectiveSyncTest, PatternsThatChangeNothingSendNoChange) {
  WriteSessionFile("[Version]\nmajor = 1\nminor = 1\n\n[File]\nblack_name = \"dup\"\nmax_size = 0\n\n");
  ASSERT_TRUE(Open(false));
  dialog->show();
  AddPattern("dup");
  // A pattern that is already in the table stays in the field, whereas one that comes to nothing,
  // such as "*.", is cleared away.
  EXPECT_EQ(QString("dup"), dialog->filePanel()->patternField()->text());
  AddPattern("");
  AddPattern("*.");
  EXPECT_TRUE(dialog->filePanel()->patternField()->text().isEmpty());
  EXPECT_EQ((std::vector<QString>{"dup"}), TableRows());
  EXPECT_FALSE(dialog->applyButton()->isEnabled());
  // Enter adds nothing; characters Windows refuses in a name cannot be typed.
  QLineEdit* field = dialog->filePanel()->patternField();
  QTest::keyClicks(field, "a?b:c");
  // The validator drops the refused characters one key at a time, so the rest of the typing still
  // arrives.
  EXPECT_EQ(QString("abc"), field->text());
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_EQ((std::vector<QString>{"dup"}), TableRows());
  EXPECT_EQ(255, field->maxLength());
  // Nor does it press Apply once there is a change to apply.
  AddPattern("new");
  ASSERT_TRUE(dialog->applyButton()->isEnabled());
  QTest::keyClicks(field, "typed");
  field->setFocus();
  // Qt dialogs press their default button on these keys, which would save and close while the user
  // is still typing a pattern.
  QTest::keyClick(field, Qt::Key_Return);
  QTest::keyClick(field, Qt::Key_Enter);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(0, reloads->count());
  EXPECT_EQ((std::vector<QString>{"dup", "new"}), TableRows());
}

TEST_F(SelectiveSyncTest, EachRowDeletesItsOwnPattern) {
  ASSERT_TRUE(Open(false));
  dialog->show();
  for (const char* p : {"one", "three", "two"}) AddPattern(p);
  EXPECT_EQ((std::vector<QString>{"*.tmp", "one", "three", "two"}), TableRows());
  // Looks the button up anew for each click, since a deletion moves the later rows up: row 2 is
  // three, then row 1 is one, then row 0 is *.tmp.
  auto button = [&](int row) {
    return static_cast<BlackNameDelBtn*>(dialog->filePanel()->table()->cellWidget(row, 0))->button();
  };
  button(2)->click();
  QApplication::processEvents();
  EXPECT_EQ((std::vector<QString>{"*.tmp", "one", "two"}), TableRows());
  button(1)->click();
  QApplication::processEvents();
  EXPECT_EQ((std::vector<QString>{"*.tmp", "two"}), TableRows());
  button(0)->click();
  EXPECT_EQ((std::vector<QString>{"two"}), TableRows());
}

TEST_F(SelectiveSyncTest, TheSizeFieldReadsAsTheDialogUsesIt) {
  WriteSessionFile("[Version]\nmajor = 1\nminor = 1\n\n[File]\nmax_size = 5242880\n\n");
  ASSERT_TRUE(Open(false));
  FileBasedPanel* panel = dialog->filePanel();
  // 5242880 bytes divided by 1048576 are 5 MB.
  EXPECT_EQ(QString("5"), panel->sizeField()->text());
  struct Case {
    const char* text;
    quint64 mb;
  };
  // An empty field and 0 both read as the default of 10240 MB, while text that is no number reads
  // as 0.
  for (const Case& c : {Case{"", 10240}, Case{"0", 10240}, Case{"7", 7}, Case{"x", 0}}) {
    panel->sizeField()->setText(c.text);
    EXPECT_EQ(c.mb, panel->getMaxSize()) << c.text;
  }
  panel->sizeField()->setText("x");
  // The dialog does not take over that 0: after the change is handled it uses 10240 MB, so
  // unreadable text cannot turn into a limit of nothing.
  dialog->handleRulesChanged();
  EXPECT_EQ(10240u, dialog->maxFileSize());
}

}  // namespace
}  // namespace folderstest
