// The sync task page and its connection blocks: the Create menu in step with the blocks, the
// rows in their own blocks, the tool bar's states, and the blocks' menus.
#include <QHeaderView>
#include <QLayout>
#include <QTableWidget>

#include "control_fixture.h"
#include "kvel-button.h"
#include "system-setting.h"

namespace controltest {
namespace {

// Each test builds its own control centre and drives the page mainly through that dialog's signals
// and slots, the route the rest of the program uses. Records come from AddConnection and
// AddSession, and what the page then shows is read back through its accessors. QSignalSpy counts
// are cumulative within a test, so later checks expect the running total.
class SyncTaskPageTest : public ControlTest {
 protected:
  // Gives the entries in menu order, so one comparison checks their number, their order and their
  // text. The text is the raw action text, in which an ampersand from a name still appears
  // doubled.
  static QStringList MenuTexts(SyncTaskPage* page) {
    QStringList texts;
    for (QAction* a : page->createMenu()->actions()) texts << a->text();
    return texts;
  }
};

TEST_F(SyncTaskPageTest, ConstructionGivesTheToolBarAndAnEmptyList) {
  ControlCenterDialog cc;
  SyncTaskPage* page = cc.syncTaskPage();
  const QList<KvelButton*> buttons = {page->createButton(), page->pauseButton(), page->resumeButton(),
                                      page->settingButton(), page->deleteButton()};
  // The ids run parallel to the buttons above: create, pause, resume, setting, delete. Reordering
  // one list means reordering the other.
  const int texts[] = {167, 99, 42, 92, 46};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(uiString(texts[i]), buttons[i]->text());
    // Only index 0, Create, is usable on an empty page; the other four need a session to act on.
    EXPECT_EQ(i == 0, buttons[i]->isEnabled()) << i;
  }
  EXPECT_EQ(page->createMenu(), page->createButton()->menu());
  EXPECT_EQ(QStringList{uiString(91)}, MenuTexts(page));
  // The expected sheets go through the theme's own scaling call, so the comparison does not depend
  // on the scale in force.
  EXPECT_EQ(Theme().scaleStyleSheet(Theme().getStyleSheet(14)), page->createButton()->styleSheet());
  EXPECT_EQ(Theme().scaleStyleSheet(Theme().getStyleSheet(15)), page->createMenu()->styleSheet());
  QListWidget* list = page->connectionList();
  EXPECT_EQ(0, list->count());
  EXPECT_EQ(Qt::NoFocus, list->focusPolicy());
  EXPECT_EQ(Qt::ScrollBarAlwaysOff, list->horizontalScrollBarPolicy());
  // An item here is a whole connection block. Scrolling per item would jump a block at a time,
  // however tall it has grown.
  EXPECT_EQ(QAbstractItemView::ScrollPerPixel, list->verticalScrollMode());
  // An exact string comparison, tabs and blanks included. The list's own rules come before sheet
  // 21, and in a style sheet the later of two equally specific rules wins, so the order counts.
  EXPECT_EQ(Theme().scaleStyleSheet(QStringLiteral("QWidget { \tborder: none; \n} \nQListWidget::item { \n\tborder: none; \n } \n") +
                                    Theme().getStyleSheet(21)),
            list->styleSheet());
  EXPECT_EQ(QMargins(S(16), S(8), S(12), 0), page->layout()->contentsMargins());
  EXPECT_EQ(S(8), page->layout()->spacing());
}

TEST_F(SyncTaskPageTest, TheBlockHasItsTitleMenuAndTable) {
  ControlCenterDialog cc;
  const ConnectionEntry e = AddConnection("nas-a");
  Show(cc, e);
  JXWidget* block = cc.syncTaskPage()->block(0);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(e.connection_info.conn_id, block->connectionId());
  EXPECT_EQ(QStringLiteral("nas-a"), block->titleLabel()->text());
  EXPECT_EQ(QStringLiteral("QLabel { \n \tcolor: #0086E5; \n \tfont-size: 15px; \n }"), block->titleLabel()->styleSheet());
  // The sheet checked below selects QWidget#JXTITLE, which matches by object name alone; with
  // another name the title bar would lose its dashed background.
  EXPECT_EQ(QStringLiteral("JXTITLE"), block->titleBar()->objectName());
  EXPECT_EQ(S(28), block->titleBar()->height());
  // The dashed image by its path on this machine, as the theme names its copies.
  EXPECT_EQ(QStringLiteral("QWidget#JXTITLE { \n\tbackground: url(") + UiTheme::copyUrl("tmp_bg_dashed.png") +
                ") bottom repeat-x; \n}",
            block->titleBar()->styleSheet());
  // The sheet's text could match even with no image behind its url, so the copied file is checked
  // as well.
  EXPECT_TRUE(QFile::exists(Q(Host("Tessary/data/tmp_images/tmp_bg_dashed.png"))));
  QStringList actions;
  for (QAction* a : block->menu()->actions()) actions << a->text();
  // The positions matter as much as the texts: other tests trigger these actions by index, 0 and 1
  // for resuming and pausing, 2 for the relink and 3 for the unlink.
  EXPECT_EQ((QStringList{uiString(312), uiString(272), uiString(133), uiString(140)}), actions);
  EXPECT_EQ(block->menu(), block->menuButton()->menu());
  EXPECT_EQ(QSize(S(32), S(28)), block->menuButton()->size());
  QTableWidget* table = block->sessionTable();
  EXPECT_EQ(1, table->columnCount());
  EXPECT_EQ(0, table->rowCount());
  EXPECT_FALSE(table->showGrid());
  EXPECT_TRUE(table->horizontalHeader()->isHidden());
  EXPECT_TRUE(table->verticalHeader()->isHidden());
  EXPECT_EQ(QAbstractItemView::SingleSelection, table->selectionMode());

  // A block for a connection the registry does not hold keeps the blank entry.
  JXWidget unknown(&cc, 9999);
  // The id comes from the block's entry and not from the constructor's argument: 9999 goes in and
  // 0 is read back.
  EXPECT_EQ(0u, unknown.connectionId());
  EXPECT_EQ(QString(), unknown.titleLabel()->text());
  // A blank entry is not all zeros: use_ssl starts out true.
  EXPECT_TRUE(unknown.connectionEntry()->connection_info.use_ssl);
}

// The menu follows the blocks: A, B, "Add a new NAS"; A removed leaves B; each choice names its
// own row's connection; an add for a known connection changes nothing; an unknown removal or
// rename is logged.
TEST_F(SyncTaskPageTest, TheCreateMenuFollowsTheBlocks) {
  ControlCenterDialog cc;
  SyncTaskPage* page = cc.syncTaskPage();
  const ConnectionEntry a = AddConnection("nas-a");
  const ConnectionEntry b = AddConnection("nas-b");
  Show(cc, a);
  Show(cc, b);
  // Showing the first connection again must neither append a third block nor move the existing one
  // behind nas-b.
  Show(cc, a);
  EXPECT_EQ((QStringList{"nas-a", "nas-b", uiString(91)}), MenuTexts(page));
  ASSERT_EQ(2, page->connectionList()->count());
  // The list item only carries the block; selecting happens in the session table inside it, so the
  // item itself must not be selectable.
  EXPECT_FALSE(page->connectionList()->item(0)->flags() & Qt::ItemIsSelectable);

  QSignalSpy link(&cc, &ControlCenterDialog::sigLaunchLinkNewJXWizard);
  QSignalSpy session(&cc, &ControlCenterDialog::sigLaunchLinkNewSessionWizard);
  page->createMenu()->actions()[1]->trigger();
  page->addNasAction()->trigger();
  ASSERT_EQ(1, session.count());
  EXPECT_EQ(b.connection_info.conn_id, session[0][0].value<ConnectionEntry>().connection_info.conn_id);
  EXPECT_EQ(1, link.count());

  emit cc.sigDeleteJX_StartToSyncTaskPage(a.connection_info.conn_id);
  EXPECT_EQ((QStringList{"nas-b", uiString(91)}), MenuTexts(page));
  ASSERT_EQ(1, page->connectionList()->count());
  EXPECT_EQ(b.connection_info.conn_id, page->block(0)->connectionId());
  // nas-b has moved from index 1 to index 0. The choice must still name its connection, which an
  // action remembering its old position would not.
  page->createMenu()->actions()[0]->trigger();
  ASSERT_EQ(2, session.count());
  EXPECT_EQ(b.connection_info.conn_id, session[1][0].value<ConnectionEntry>().connection_info.conn_id);

  // The block went with the first removal, so this second one finds nothing, and neither does the
  // rename that follows. Both must leave the menu alone and log an error.
  emit cc.sigDeleteJX_StartToSyncTaskPage(a.connection_info.conn_id);
  ConnectionEntry gone = a;
  gone.connection_info.server_name = "renamed";
  cc.slotUpdateConnectionInfo_StartFromClientManager(gone);
  EXPECT_EQ((QStringList{"nas-b", uiString(91)}), MenuTexts(page));
  const std::string log = LogText();
  const std::string id = std::to_string(a.connection_info.conn_id);
  EXPECT_TRUE(HasLine(log, "[ERROR]", "sync-task-page",
                      "ERROR! remove jxwidget with conn_id " + id + " but widget doesn't exist!"))
      << log;
  EXPECT_TRUE(HasLine(log, "[ERROR]", "sync-task-page", "Update jxwidget with conn_id " + id + " but widget doens't exist!"))
      << log;
}

// A relink renames the menu entry and the block's title and replaces the block's entry.
TEST_F(SyncTaskPageTest, ARelinkRenamesTheMenuEntryAndTheTitle) {
  ControlCenterDialog cc;
  SyncTaskPage* page = cc.syncTaskPage();
  const ConnectionEntry a = AddConnection("nas-a");
  const ConnectionEntry b = AddConnection("nas-b");
  Show(cc, a);
  Show(cc, b);
  ConnectionEntry relinked = b;
  // Only the name and the user change. The conn_id stays, and it is what leads the update to the
  // second block and leaves nas-a untouched.
  relinked.connection_info.server_name = "nas-b2";
  relinked.connection_info.username = "other";
  cc.slotUpdateConnectionInfo_StartFromClientManager(relinked);
  EXPECT_EQ((QStringList{"nas-a", "nas-b2", uiString(91)}), MenuTexts(page));
  EXPECT_EQ(QStringLiteral("nas-a"), page->block(0)->titleLabel()->text());
  EXPECT_EQ(QStringLiteral("nas-b2"), page->block(1)->titleLabel()->text());
  EXPECT_EQ(std::string("other"), page->block(1)->connectionEntry()->connection_info.username.c_str_utf8());

  QSignalSpy edit(&cc, &ControlCenterDialog::sigLaunchRelinkConnection_StartToClientManager);
  // The relink request carries the block's entry. Had the update changed only the title label, the
  // old name nas-b would come out here.
  page->block(1)->menu()->actions()[2]->trigger();
  ASSERT_EQ(1, edit.count());
  EXPECT_EQ(std::string("nas-b2"), edit[0][0].value<ConnectionEntry>().connection_info.server_name.c_str_utf8());
}

// Names from the NAS are shown as they are: no markup in the labels, no shortcut in the menu.
TEST_F(SyncTaskPageTest, NamesFromTheNasAreShownAsTheyAre) {
  ControlCenterDialog cc;
  SyncTaskPage* page = cc.syncTaskPage();
  const ConnectionEntry a = AddConnection("<b>R&D</b>");
  const SessionInfo s = AddSession(a.connection_info.conn_id, "<img src=x>&co", "C:\\sync\\x");
  Show(cc, a, {s});
  // A QLabel left on automatic format would take the tags in this name for rich text and show a
  // bold R&D without them.
  EXPECT_EQ(Qt::PlainText, page->block(0)->titleLabel()->textFormat());
  EXPECT_EQ(QStringLiteral("<b>R&D</b>"), page->block(0)->titleLabel()->text());
  // In an action's text a single ampersand marks the shortcut letter and is not drawn. Doubling
  // it, R&D to R&&D, makes the menu show one.
  EXPECT_EQ(QStringLiteral("<b>R&&D</b>"), page->createMenu()->actions()[0]->text());
  // Qt derives the icon text from the action's text by stripping shortcut marks, so the doubled
  // ampersand comes back as one and the name reads as the NAS gave it.
  EXPECT_EQ(QStringLiteral("<b>R&D</b>"), page->createMenu()->actions()[0]->iconText());
  SessionWidget* row = Row(cc, a.connection_info.conn_id, s.session_id);
  EXPECT_EQ(Qt::PlainText, row->nameLabel()->textFormat());
  EXPECT_EQ(QStringLiteral("<img src=x>&co"), row->nameLabel()->text());
  ConnectionEntry renamed = a;
  // The rename path has to double the ampersand too, not just the path that first adds the entry.
  renamed.connection_info.server_name = "A&B";
  cc.slotUpdateConnectionInfo_StartFromClientManager(renamed);
  EXPECT_EQ(QStringLiteral("A&&B"), page->createMenu()->actions()[0]->text());
  EXPECT_EQ(QStringLiteral("A&B"), page->block(0)->titleLabel()->text());
}

// Rows go only into their own connection's block and only once; the block grows with them.
TEST_F(SyncTaskPageTest, ASessionIsShownOnlyInItsConnectionsBlock) {
  ControlCenterDialog cc;
  SyncTaskPage* page = cc.syncTaskPage();
  const ConnectionEntry a = AddConnection("nas-a");
  const ConnectionEntry b = AddConnection("nas-b");
  const SessionInfo sa = AddSession(a.connection_info.conn_id, "a", "C:\\sync\\a");
  const SessionInfo sb = AddSession(b.connection_info.conn_id, "b", "C:\\sync\\b");
  Show(cc, a);
  Show(cc, b);
  QSignalSpy resized(page->block(0), &JXWidget::sigResize);
  emit cc.sigAddSession_StartToJXWidget(sa);
  emit cc.sigAddSession_StartToJXWidget(sa);
  emit cc.sigAddSession_StartToJXWidget(sb);
  // Three signals, one resize: the repeated session adds no row, and the session of nas-b passes
  // this block by although the signal names no block.
  EXPECT_EQ(1, resized.count());
  EXPECT_EQ(1, page->block(0)->sessionRowCount());
  EXPECT_EQ(1, page->block(1)->sessionRowCount());
  EXPECT_EQ(sa.session_id, page->block(0)->sessionWidget(0)->getSessionId());
  EXPECT_EQ(sb.session_id, page->block(1)->sessionWidget(0)->getSessionId());
  QTableWidget* table = page->block(0)->sessionTable();
  // The vertical header's length is the sum of the row heights, so the table is tall enough for
  // all its rows and needs no scrolling of its own.
  EXPECT_EQ(table->verticalHeader()->length() + S(2), table->height());
  EXPECT_EQ(page->block(0)->layout()->sizeHint().height(), page->block(0)->height());
  EXPECT_GE(table->height(), S(50));
  // A list widget places its items by their size hints, not by the widgets in them. A stale hint
  // would cut the grown block off or let the next one overlap it.
  EXPECT_EQ(page->block(0)->size(), page->connectionList()->item(0)->sizeHint());
}

// Create is enabled exactly while fewer sessions than the maximum are held.
TEST_F(SyncTaskPageTest, SixtyFourSessionsDisableCreateAndOneLessEnablesIt) {
  // The loop and its limits below are written for 64, so another maximum stops the test here.
  ASSERT_EQ(64u, getMaxSessionCount());
  ControlCenterDialog cc;
  SyncTaskPage* page = cc.syncTaskPage();
  const ConnectionEntry a = AddConnection("nas-a");
  Show(cc, a);
  QList<SessionInfo> sessions;
  for (int i = 0; i < 64; ++i) {
    sessions << AddSession(a.connection_info.conn_id, "s" + std::to_string(i), "C:\\sync\\" + std::to_string(i));
    emit cc.sigAddSession_StartToJXWidget(sessions.back());
    // After pass i there are i + 1 sessions: i = 62 makes 63 and Create stays enabled, i = 63
    // makes 64 and it goes off.
    EXPECT_EQ(i < 63, page->createButton()->isEnabled()) << i;
  }
  // The registry drops the session before the row is told to go, so 63 are held by the time the
  // page handles the signal and Create can come back.
  Mgr()->removeSession(sessions[10].session_id);
  emit cc.sigDeleteSession_StartToJXWidget(sessions[10].session_id);
  EXPECT_TRUE(page->createButton()->isEnabled());
  EXPECT_EQ(63, page->block(0)->sessionRowCount());
}

// Removing the only row of a block unlinks its connection; one of two does not.
TEST_F(SyncTaskPageTest, RemovingTheLastRowUnlinksTheConnection) {
  ControlCenterDialog cc;
  const ConnectionEntry a = AddConnection("nas-a");
  const ConnectionEntry b = AddConnection("nas-b");
  const SessionInfo a1 = AddSession(a.connection_info.conn_id, "a1", "C:\\sync\\a1");
  const SessionInfo b1 = AddSession(b.connection_info.conn_id, "b1", "C:\\sync\\b1");
  const SessionInfo b2 = AddSession(b.connection_info.conn_id, "b2", "C:\\sync\\b2");
  Show(cc, a, {a1});
  Show(cc, b, {b1, b2});
  QSignalSpy unlink(&cc, &ControlCenterDialog::sigUnlinkConnection_StartToClientManager);
  // The test takes nothing out of the registry here; b2's row is still in the block, so its
  // connection must stay linked.
  emit cc.sigDeleteSession_StartToJXWidget(b1.session_id);
  EXPECT_EQ(0, unlink.count());
  emit cc.sigDeleteSession_StartToJXWidget(a1.session_id);
  ASSERT_EQ(1, unlink.count());
  EXPECT_EQ(a.connection_info.conn_id, unlink[0][0].toULongLong());
  emit cc.sigDeleteSession_StartToJXWidget(a1.session_id);  // no row any more: nothing
  EXPECT_EQ(1, unlink.count());
}

// The block's menu: pause and resume name the connection; unlink asks first.
TEST_F(SyncTaskPageTest, TheBlockMenuPausesResumesAndUnlinksBehindTheQuestion) {
  ControlCenterDialog cc;
  const ConnectionEntry a = AddConnection("nas-a");
  Show(cc, a);
  JXWidget* block = cc.syncTaskPage()->block(0);
  const quint64 id = a.connection_info.conn_id;
  QSignalSpy pause(&cc, &ControlCenterDialog::sigPauseConnection_StartToClientManager);
  QSignalSpy resume(&cc, &ControlCenterDialog::sigResumeConnection_StartToClientManager);
  QSignalSpy unlink(&cc, &ControlCenterDialog::sigUnlinkConnection_StartToClientManager);
  // No box answer is alive at this point: resuming and pausing are expected to go through without
  // a question.
  block->menu()->actions()[0]->trigger();
  block->menu()->actions()[1]->trigger();
  ASSERT_EQ(1, resume.count());
  ASSERT_EQ(1, pause.count());
  EXPECT_EQ(id, resume[0][0].toULongLong());
  EXPECT_EQ(id, pause[0][0].toULongLong());
  {
    // The answer must exist before the trigger, because the question runs its own event loop
    // inside that call. Its scope ends before the second question, so the two answers cannot mix.
    // The refusing button is the one with the destructive role.
    testsupport::BoxAnswer cancel(testsupport::ClickRole(QMessageBox::DestructiveRole));
    block->menu()->actions()[3]->trigger();
    // Comparing the whole vector also proves that exactly one question was asked.
    EXPECT_EQ(std::vector<std::string>{(uiString(189) + "\n").toStdString()}, cancel.texts);
  }
  EXPECT_EQ(0, unlink.count());
  {
    testsupport::BoxAnswer ok(testsupport::ClickRole(QMessageBox::AcceptRole));
    block->menu()->actions()[3]->trigger();
    EXPECT_EQ(1u, ok.texts.size());
  }
  ASSERT_EQ(1, unlink.count());
  EXPECT_EQ(id, unlink[0][0].toULongLong());
}

TEST_F(SyncTaskPageTest, TheButtonStatesFollowCanPause) {
  ControlCenterDialog cc;
  SyncTaskPage* page = cc.syncTaskPage();
  // The second true checks that the states switch back, not just that they can be left once.
  for (bool can_pause : {true, false, true}) {
    emit cc.sigUpdateButtonStatus_StartToSyncTaskPage(can_pause);
    EXPECT_EQ(can_pause, page->pauseButton()->isEnabled());
    EXPECT_EQ(!can_pause, page->resumeButton()->isEnabled());
    // Setting and delete start disabled on a new page. Either value of the signal enables them, so
    // only pause and resume depend on it.
    EXPECT_TRUE(page->settingButton()->isEnabled());
    EXPECT_TRUE(page->deleteButton()->isEnabled());
    EXPECT_TRUE(page->createButton()->isEnabled());
  }
}

// A click on a row hands its record to the control centre; the unselect takes the row's
// highlight away.
TEST_F(SyncTaskPageTest, AClickHandsTheRowsRecordOnAndUnselectClearsIt) {
  ControlCenterDialog cc;
  const ConnectionEntry a = AddConnection("nas-a");
  const SessionInfo s1 = AddSession(a.connection_info.conn_id, "s1", "C:\\sync\\1");
  const SessionInfo s2 = AddSession(a.connection_info.conn_id, "s2", "C:\\sync\\2");
  Show(cc, a, {s1, s2});
  JXWidget* block = cc.syncTaskPage()->block(0);
  QList<SessionInfo*> clicked;
  QObject::connect(block, &JXWidget::sigSessionWidgetClicked_StartToControlCenter,
                   [&clicked](SessionInfo* info) { clicked << info; });
  // Without a current row there is no record to hand on, so the slot must emit nothing rather than
  // pass a null pointer.
  block->slotSessionWidgetClicked();  // no current row yet
  EXPECT_EQ(0, clicked.size());
  // Making the cell current stands in for the mouse click; it selects row 1 and must report it
  // exactly once.
  block->sessionTable()->setCurrentCell(1, 0);
  ASSERT_EQ(1, clicked.size());
  // Pointers are compared, not contents: the block and the control centre both hand around the
  // row's own record, not a copy, so the pointer is good only while that row lives.
  EXPECT_EQ(block->sessionWidget(1)->sessionInfo(), clicked[0]);
  EXPECT_EQ(block->sessionWidget(1)->sessionInfo(), cc.selectedSession());
  EXPECT_TRUE(block->sessionTable()->item(1, 0)->isSelected());
  // The unselect names the session, not a row number, and the block has to find the row for it.
  emit cc.sigUnselectSession_StartToJXWidget(s2.session_id);
  EXPECT_FALSE(block->sessionTable()->item(1, 0)->isSelected());
}

}  // namespace
}  // namespace controltest
