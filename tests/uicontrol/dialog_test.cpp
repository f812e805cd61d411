// The control centre dialog: its construction, the page list, the selected session and the
// actions on it, the busy box, the relays; and pictures of the window.
#include <QPainter>
#include <QStackedWidget>
#include <QTableWidget>

#include "control_fixture.h"
#include "general-setting.h"
#include "kvel-button.h"
#include "kvel-msgbox.h"
#include "version-download-page.h"

namespace controltest {
namespace {

// The tests drive a real ControlCenterDialog from outside: they fill the database and the
// registry, call the dialog's slots or emit its signals where the managers, the page or the rows
// would, and then check the signals, widgets and log that result. The usual order is Fill, then a
// Trace or a signal spy, then the action, so that what the filling emits stays out of the record.
// The dialog identifies a selection by the address of the record in a row's widget, so selecting
// goes through Record and not through the fixture's own copies. That address is good only while
// the row exists.
class DialogTest : public ControlTest {
 protected:
  // What the dialog tells the page and the blocks about the selection, in order.
  struct Trace {
    // The lambdas hold this, so a Trace must stay where it was built and be alive whenever the
    // dialog emits one of these signals. All of them write to one list, which is what lets a test
    // check the order between different signals.
    explicit Trace(ControlCenterDialog& cc) {
      QObject::connect(&cc, &ControlCenterDialog::sigUpdateButtonStatus_StartToSyncTaskPage,
                       [this](bool can_pause) { seen << (can_pause ? "can pause" : "cannot pause"); });
      QObject::connect(&cc, &ControlCenterDialog::sigUnselectSession_StartToJXWidget,
                       [this](qulonglong id) { seen << QStringLiteral("unselect %1").arg(id); });
      // Written as the number of sessions to enable and the ids to disable: nothing to enable and
      // session 2 to disable gives "set 0 [2]". The ids are joined without a separator, so the
      // text is clear only while a test disables a single session.
      QObject::connect(&cc, &ControlCenterDialog::sigSetSession_StartToDaemonManager,
                       [this](QVector<SessionInfo> enable, QVector<SessionInfo> disable) {
                         QString ids;
                         for (const SessionInfo& s : disable) ids += QString::number(s.session_id);
                         seen << QStringLiteral("set %1 [%2]").arg(enable.size()).arg(ids);
                       });
      QObject::connect(&cc, &ControlCenterDialog::sigRemoveSessionEnv_StartToDaemonManager,
                       [this](qulonglong id) { seen << QStringLiteral("remove env %1").arg(id); });
      // The entry itself is ignored here and below; these two record only that the page is told
      // and when, relative to the blocks.
      QObject::connect(&cc, &ControlCenterDialog::sigUpdateConnectionInfo_StartToSyncTaskPage,
                       [this](ConnectionEntry) { seen << "relink page"; });
      QObject::connect(&cc, &ControlCenterDialog::sigUpdateConnectionInfo_StartToJXWidget,
                       [this](ConnectionEntry) { seen << "relink blocks"; });
    }
    QStringList seen;
  };

  // Two NAS, the first with sessions a (up to date) and b (syncing), the second with c.
  void Fill(ControlCenterDialog& cc) {
    // Connections come first because each session needs its conn_id. Show comes last because it
    // ends with a status update for each row, which takes the state from the registry.
    na_ = AddConnection("nas-a");
    nb_ = AddConnection("nas-b");
    sa_ = AddSession(na_.connection_info.conn_id, "a", "C:\\sync\\a", 1);
    sb_ = AddSession(na_.connection_info.conn_id, "b", "C:\\sync\\b", 2);
    sc_ = AddSession(nb_.connection_info.conn_id, "c", "C:\\sync\\c", 3);
    Show(cc, na_, {sa_, sb_});
    Show(cc, nb_, {sc_});
  }
  // Returns the record owned by the row's widget, or null when the connection or the session has
  // no row. Fetch it again after a removal instead of keeping it.
  SessionInfo* Record(ControlCenterDialog& cc, const SessionInfo& s) {
    SessionWidget* row = Row(cc, s.conn_id, s.session_id);
    return row ? row->sessionInfo() : nullptr;
  }

  // Copies made when the entries were added. Later changes in the registry do not reach them, so
  // the tests use them mainly for their ids.
  ConnectionEntry na_, nb_;
  SessionInfo sa_, sb_, sc_;
};

TEST_F(DialogTest, ConstructionGivesTheWindowItsListAndPages) {
  ControlCenterDialog cc;
  // Sizes go through S(): at scale 1.5 the window is 1350 by 765. Equal minimum and maximum sizes
  // on the next line mean that the user cannot resize it.
  EXPECT_EQ(QSize(S(900), S(510)), cc.size());
  EXPECT_EQ(cc.minimumSize(), cc.maximumSize());
  EXPECT_EQ(uiString(13), cc.windowTitle());
  EXPECT_FALSE(cc.windowFlags() & Qt::WindowContextHelpButtonHint);
  EXPECT_EQ(Theme().scaleStyleSheet(QStringLiteral("QDialog { background-color: White;}")), cc.styleSheet());
  // The box already exists after construction although nothing is blocked, so a non-null busyBox()
  // alone does not mean a blocked window; uiBlocked() tells that.
  ASSERT_NE(nullptr, cc.busyBox());
  EXPECT_FALSE(cc.uiBlocked());
  EXPECT_EQ(uiString(211), cc.busyBox()->text());
  EXPECT_EQ(nullptr, cc.selectedSession());

  ControlListWidget* list = cc.controlList();
  EXPECT_EQ(S(510), list->height());
  // S() cuts off the fraction: at scale 1.5, 241 gives 361.5 and so 361. An expected value that
  // rounds instead would fail at that scale only.
  EXPECT_EQ(S(241), list->width());
  EXPECT_EQ(Qt::NoFocus, list->focusPolicy());
  EXPECT_EQ(Theme().scaleStyleSheet(Theme().getStyleSheet(13)), list->styleSheet());
  ASSERT_EQ(3, list->count());
  const int texts[] = {262, 75, 171};
  // Row 0 starts highlighted and so carries 51, its plain image being 50; rows 1 and 2 start with
  // their plain images.
  const int pixmaps[] = {51, 54, 52};
  for (int r = 0; r < 3; ++r) {
    ControlListItem* item = list->rowWidget(r);
    ASSERT_NE(nullptr, item);
    EXPECT_EQ(uiString(texts[r]), item->textLabel()->text());
    EXPECT_EQ(QSize(S(24), S(24)), item->iconLabel()->size());
    EXPECT_EQ(S(50), item->height());
    EXPECT_EQ(pixmaps[r], list->rowPixmapId(r));
  }
  EXPECT_EQ(Theme().scaleStyleSheet("QWidget { color: #FFFFFF; font: 14px; font-weight: bold; }"),
            list->rowWidget(0)->styleSheet());
  EXPECT_EQ(Theme().scaleStyleSheet("QWidget { color: #505A64; font: 14px; }"), list->rowWidget(1)->styleSheet());

  StackedSettingPage* stack = cc.stackedPage();
  // The pages stand in the order of the list's rows, so a row number is also the page's index.
  // Moving one without the other would open the wrong page.
  ASSERT_EQ(3, stack->count());
  EXPECT_EQ(stack->syncTaskPage(), stack->widget(0));
  EXPECT_EQ(stack->downloadPage(), stack->widget(1));
  EXPECT_EQ(stack->generalSetting(), stack->widget(2));
  EXPECT_TRUE(stack->generalSetting()->runningMode());
  EXPECT_FALSE(stack->generalSetting()->standalone());
}

// Left on "Global settings", the window opens again on "Sync tasks" with row 0 highlighted.
TEST_F(DialogTest, ShownAgainItOpensOnSyncTasks) {
  ControlCenterDialog cc;
  cc.show();
  EXPECT_EQ(0, cc.stackedPage()->currentIndex());
  cc.controlList()->setCurrentRow(2);
  EXPECT_EQ(2, cc.stackedPage()->currentIndex());
  // A change of row has to swap two images: the new row gets its highlighted one (52 becomes 53)
  // and the old row goes back to its plain one (51 becomes 50).
  EXPECT_EQ(53, cc.controlList()->rowPixmapId(2));
  EXPECT_EQ(50, cc.controlList()->rowPixmapId(0));
  cc.hide();
  cc.show();
  // Current row, page, images and text style are separate pieces of state, so each is checked;
  // resetting only the page would leave row 2 highlighted beside the sync tasks.
  EXPECT_EQ(0, cc.controlList()->currentRow());
  EXPECT_EQ(0, cc.stackedPage()->currentIndex());
  EXPECT_EQ(51, cc.controlList()->rowPixmapId(0));
  EXPECT_EQ(52, cc.controlList()->rowPixmapId(2));
  EXPECT_EQ(Theme().scaleStyleSheet("QWidget { color: #505A64; font: 14px; }"), cc.controlList()->rowWidget(2)->styleSheet());
}

// The same row twice gives one button state; B after A unselects A; B's state is its own.
TEST_F(DialogTest, SelectingRowsGivesTheButtonStatesAndUnselectsThePrevious) {
  ControlCenterDialog cc;
  Fill(cc);
  Trace trace(cc);
  cc.slotSessionWidgetClicked_StartFromJXWidget(Record(cc, sa_));
  cc.slotSessionWidgetClicked_StartFromJXWidget(Record(cc, sa_));
  // The second click on the selected row adds neither a button state nor an unselect, so the row
  // does not unselect itself.
  EXPECT_EQ(QStringList{"can pause"}, trace.seen);
  cc.slotSessionWidgetClicked_StartFromJXWidget(Record(cc, sc_));  // paused
  // The new button state is sent before the previous row is told to unselect, and the unselect
  // carries the previous session's id, not the new one.
  EXPECT_EQ((QStringList{"can pause", "cannot pause", QStringLiteral("unselect %1").arg(sa_.session_id)}), trace.seen);
  EXPECT_EQ(Record(cc, sc_), cc.selectedSession());
  SyncTaskPage* page = cc.syncTaskPage();
  // Only pause and resume depend on the session's state; the setting and delete buttons are
  // enabled for a paused session too.
  EXPECT_FALSE(page->pauseButton()->isEnabled());
  EXPECT_TRUE(page->resumeButton()->isEnabled());
  EXPECT_TRUE(page->settingButton()->isEnabled());
  EXPECT_TRUE(page->deleteButton()->isEnabled());

  // A status change of the selected session updates the buttons; of another one, not.
  trace.seen.clear();
  // This changes the registry only; the dialog learns of it through the slot. The update for the
  // other session comes first on purpose: the selected one is already at 2, so a slot that did not
  // compare ids would report "can pause" here.
  Mgr()->setSessionStatus(sc_.session_id, 2);
  cc.slotUpdateSessionStatus_StartFromDaemonManager(sa_.session_id);
  EXPECT_TRUE(trace.seen.isEmpty());
  cc.slotUpdateSessionStatus_StartFromDaemonManager(sc_.session_id);
  EXPECT_EQ(QStringList{"can pause"}, trace.seen);
  EXPECT_TRUE(page->pauseButton()->isEnabled());
  EXPECT_EQ(46, Row(cc, sc_.conn_id, sc_.session_id)->iconId());

  // A selected session the registry no longer knows cannot be paused.
  trace.seen.clear();
  // Only the registry entry goes; the row and the selection stay. The status can then no longer be
  // read, and the buttons fall back to "cannot pause".
  Mgr()->removeSession(sc_.session_id);
  cc.slotUpdateSessionStatus_StartFromDaemonManager(sc_.session_id);
  EXPECT_EQ(QStringList{"cannot pause"}, trace.seen);
}

TEST_F(DialogTest, PauseResumeAndSyncRulesNameTheSelectedSession) {
  ControlCenterDialog cc;
  Fill(cc);
  QSignalSpy pause(&cc, &ControlCenterDialog::sigPauseSession_StartToClientManager);
  QSignalSpy resume(&cc, &ControlCenterDialog::sigResumeSession_StartToClientManager);
  QList<SessionInfo*> rules;
  QObject::connect(&cc, &ControlCenterDialog::sigSettingButtonClicked_StartToSessionWidget,
                   [&rules](SessionInfo* s) { rules << s; });
  // The session in the middle is chosen, so a slot that took the first or the last row would send
  // a wrong id.
  cc.slotSessionWidgetClicked_StartFromJXWidget(Record(cc, sb_));
  // No dialog opens from a row here: the rule slot of every row is taken off first.
  for (quint64 id : {sa_.session_id, sb_.session_id})
    QObject::disconnect(&cc, &ControlCenterDialog::sigSettingButtonClicked_StartToSessionWidget,
                        Row(cc, na_.connection_info.conn_id, id), nullptr);
  // Each disconnect names a row as the receiver, so the lambda that fills rules stays connected
  // and still records the request.
  QObject::disconnect(&cc, &ControlCenterDialog::sigSettingButtonClicked_StartToSessionWidget,
                      Row(cc, nb_.connection_info.conn_id, sc_.session_id), nullptr);
  // This session is syncing, so the pause button is enabled and the click reaches the slot;
  // click() on a disabled button does nothing. The other two slots are called directly and do not
  // depend on their buttons' state.
  cc.syncTaskPage()->pauseButton()->click();
  cc.slotResumeBtnClicked_StartFromSyncTaskPage();
  cc.slotSettingBtnClicked_StartFromSyncTaskPage();
  ASSERT_EQ(1, pause.count());
  ASSERT_EQ(1, resume.count());
  EXPECT_EQ(sb_.session_id, pause[0][0].toULongLong());
  EXPECT_EQ(sb_.session_id, resume[0][0].toULongLong());
  EXPECT_EQ(QList<SessionInfo*>{Record(cc, sb_)}, rules);
}

// Without a selected session each button only logs.
TEST_F(DialogTest, TheButtonsWithoutASelectedSessionLog) {
  ControlCenterDialog cc;
  QSignalSpy pause(&cc, &ControlCenterDialog::sigPauseSession_StartToClientManager);
  QSignalSpy resume(&cc, &ControlCenterDialog::sigResumeSession_StartToClientManager);
  QSignalSpy remove(&cc, &ControlCenterDialog::sigRemoveSessionEnv_StartToDaemonManager);
  // Set up although no question is expected: its list of texts would show one that opened, so an
  // empty list proves that unlink returns before asking.
  testsupport::BoxAnswer none(testsupport::ClickRole(QMessageBox::AcceptRole));
  cc.slotPauseBtnClicked_StartFromSyncTaskPage();
  cc.slotResumeBtnClicked_StartFromSyncTaskPage();
  cc.slotSettingBtnClicked_StartFromSyncTaskPage();
  cc.slotUnlinkBtnClicked_StartFromSyncTaskPage();
  EXPECT_EQ(0, pause.count() + resume.count() + remove.count());
  EXPECT_TRUE(none.texts.empty());
  const std::string log = LogText();
  for (const char* button : {"pause", "resume", "setting", "unlink"})
    EXPECT_TRUE(HasLine(log, "[ERROR]", "control-center-dialog",
                        std::string("No session select but user click the ") + button + " button!"))
        << button << "\n" << log;
}

// Delete: confirmed, the two requests in order, the busy box, no selection; cancelled, nothing.
TEST_F(DialogTest, DeleteAsksThenRemovesTheSessionBehindTheBusyBox) {
  ControlCenterDialog cc;
  Fill(cc);
  Trace trace(cc);
  cc.slotSessionWidgetClicked_StartFromJXWidget(Record(cc, sb_));
  trace.seen.clear();
  {
    // The cancelling button has Qt's destructive role and the confirming one the accept role. Each
    // answer lives in its own block, so the first is gone before the second question opens.
    testsupport::BoxAnswer cancel(testsupport::ClickRole(QMessageBox::DestructiveRole));
    cc.syncTaskPage()->deleteButton()->click();
    EXPECT_EQ(std::vector<std::string>{(uiString(55) + "\n").toStdString()}, cancel.texts);
  }
  EXPECT_TRUE(trace.seen.isEmpty());
  EXPECT_FALSE(cc.uiBlocked());
  EXPECT_EQ(Record(cc, sb_), cc.selectedSession());
  {
    testsupport::BoxAnswer ok(testsupport::ClickRole(QMessageBox::AcceptRole));
    cc.syncTaskPage()->deleteButton()->click();
    EXPECT_EQ(1u, ok.texts.size());
  }
  // The order matters: the session is first handed over as disabled, and only then is the removal
  // of its environment requested.
  EXPECT_EQ((QStringList{QStringLiteral("set 0 [%1]").arg(sb_.session_id), QStringLiteral("remove env %1").arg(sb_.session_id)}),
            trace.seen);
  EXPECT_TRUE(cc.uiBlocked());
  EXPECT_EQ(nullptr, cc.selectedSession());
  // One block after two questions: the cancelled one never blocked the window.
  EXPECT_EQ(1, cc.blockCount());
}

// The row of the selected session goes while the question is open: nothing is deleted.
TEST_F(DialogTest, ADeleteWhoseRowWentDuringTheQuestionDoesNothing) {
  ControlCenterDialog cc;
  Fill(cc);
  Trace trace(cc);
  cc.slotSessionWidgetClicked_StartFromJXWidget(Record(cc, sb_));
  trace.seen.clear();
  // This runs while the question is still open. The row and its record go first and the question
  // is then accepted, so the empty trace below comes from the lost selection and not from a
  // refusal. The dialog has to look at its selection again after the question returns.
  testsupport::BoxAnswer ok([&](QMessageBox* box) {
    emit cc.sigDeleteSession_StartToJXWidget(sb_.session_id);
    box->button(QMessageBox::Ok)->click();
  });
  cc.slotUnlinkBtnClicked_StartFromSyncTaskPage();
  EXPECT_EQ(1u, ok.texts.size());
  EXPECT_TRUE(trace.seen.isEmpty());
  EXPECT_FALSE(cc.uiBlocked());
}

// The removal of the selected session, or of its connection, clears the selection.
TEST_F(DialogTest, ARelayedRemovalClearsTheSelection) {
  ControlCenterDialog cc;
  Fill(cc);
  cc.slotSessionWidgetClicked_StartFromJXWidget(Record(cc, sb_));
  // Removing another session of the same connection must leave the selection alone; only the
  // matching id clears it.
  emit cc.sigDeleteSession_StartToJXWidget(sa_.session_id);
  EXPECT_NE(nullptr, cc.selectedSession());
  emit cc.sigDeleteSession_StartToJXWidget(sb_.session_id);
  EXPECT_EQ(nullptr, cc.selectedSession());
  // Runs the pending deletions, so the row's widget is really gone before pause is pressed.
  // Without this, a pointer kept to the old record could still seem to work.
  Flush();
  QSignalSpy pause(&cc, &ControlCenterDialog::sigPauseSession_StartToClientManager);
  cc.slotPauseBtnClicked_StartFromSyncTaskPage();
  EXPECT_EQ(0, pause.count());
  EXPECT_TRUE(HasLine(LogText(), "[ERROR]", "control-center-dialog", "No session select but user click the pause button!"));

  cc.slotSessionWidgetClicked_StartFromJXWidget(Record(cc, sc_));
  // The same pair of checks for whole connections: the selected session belongs to the second, so
  // removing the first changes nothing.
  emit cc.sigDeleteJX_StartToSyncTaskPage(na_.connection_info.conn_id);
  EXPECT_NE(nullptr, cc.selectedSession());
  emit cc.sigDeleteJX_StartToSyncTaskPage(nb_.connection_info.conn_id);
  EXPECT_EQ(nullptr, cc.selectedSession());
  Flush();
  EXPECT_EQ(0, cc.syncTaskPage()->connectionList()->count());
}

// Block and unblock; a block while shown only raises; closing the window removes the box.
TEST_F(DialogTest, TheBusyBoxComesWithABlockAndGoesWithTheUnblockOrTheClose) {
  ControlCenterDialog cc;
  cc.show();
  cc.slotBlockControlCenterUI();
  KvelProcessingMsgBox* box = cc.busyBox();
  EXPECT_TRUE(cc.uiBlocked());
  cc.slotBlockControlCenterUI();
  EXPECT_EQ(box, cc.busyBox());
  // Blocks do not nest: one unblock ends both blocks above and leaves no box. The further unblock
  // below finds nothing to remove, yet is counted.
  cc.unblockControlCenterUI();
  EXPECT_EQ(nullptr, cc.busyBox());
  EXPECT_FALSE(cc.uiBlocked());
  cc.unblockControlCenterUI();
  // After an unblock the box is gone, so this block has to make a new one with the same text.
  cc.slotBlockControlCenterUI();
  ASSERT_NE(nullptr, cc.busyBox());
  EXPECT_EQ(uiString(211), cc.busyBox()->text());
  EXPECT_TRUE(cc.uiBlocked());
  EXPECT_TRUE(cc.close());
  EXPECT_EQ(nullptr, cc.busyBox());
  EXPECT_FALSE(cc.uiBlocked());
  EXPECT_TRUE(cc.isHidden());
  // Both counters count calls, not changes of state: three blocks, of which the second found the
  // box already up, and three unblocks, namely the two calls above and the one made by closing the
  // window.
  EXPECT_EQ(3, cc.blockCount());
  EXPECT_EQ(3, cc.unblockCount());

  // A block while the window is hidden (the tray's start blocks too) shows nothing on its own;
  // the box comes with the window.
  cc.slotBlockControlCenterUI();
  EXPECT_TRUE(cc.uiBlocked());
  EXPECT_FALSE(cc.busyBox()->isVisible());
  cc.show();
  EXPECT_TRUE(cc.busyBox()->isVisible());
  // Hiding differs from closing: the box disappears with the window but the block stays. Only the
  // unblock below ends it, and the next show must then come without a box.
  cc.hide();
  EXPECT_FALSE(cc.busyBox()->isVisible());
  EXPECT_TRUE(cc.uiBlocked());
  cc.unblockControlCenterUI();
  cc.show();
  EXPECT_EQ(nullptr, cc.busyBox());
  EXPECT_FALSE(cc.uiBlocked());
}

// The requests of the page and the blocks, and the relays to them.
TEST_F(DialogTest, TheRelaysReachTheirEnds) {
  ControlCenterDialog cc;
  Fill(cc);
  Trace trace(cc);
  // Same conn_id with a new server name, so the update has to find the existing block and not add
  // one. It is block 1, since Fill shows this connection second.
  ConnectionEntry relinked = nb_;
  relinked.connection_info.server_name = "nas-b2";
  cc.slotUpdateConnectionInfo_StartFromClientManager(relinked);
  EXPECT_EQ((QStringList{"relink page", "relink blocks"}), trace.seen);
  EXPECT_EQ(QStringLiteral("nas-b2"), cc.syncTaskPage()->block(1)->titleLabel()->text());

  QSignalSpy link(&cc, &ControlCenterDialog::sigLaunchLinkNewJXWizard);
  QSignalSpy session(&cc, &ControlCenterDialog::sigLaunchLinkNewSessionWizard);
  emit cc.syncTaskPage()->sigLinkJX_StartToControlCenter();
  // The page hands over a pointer, while the dialog's own signal carries the entry by value, so
  // its receivers do not depend on how long this local lives.
  ConnectionEntry e = na_;
  emit cc.syncTaskPage()->sigAddNewSession_StartToControlCenter(&e);
  EXPECT_EQ(1, link.count());
  ASSERT_EQ(1, session.count());
  EXPECT_EQ(na_.connection_info.conn_id, session[0][0].value<ConnectionEntry>().connection_info.conn_id);

  QSignalSpy abort(&cc, &ControlCenterDialog::sigAbortDownload_StartToClientManager);
  QSignalSpy del(&cc, &ControlCenterDialog::sigDeleteDownloadHistory_StartToClientManager);
  QSignalSpy progress(&cc, &ControlCenterDialog::sigUpdateDownloadProgress_StartToClientManager);
  QSignalSpy proxy(&cc, &ControlCenterDialog::sigIssueConnectionSettingChange_StartToDaemonManager);
  VersionDownloadPage* downloads = cc.stackedPage()->downloadPage();
  // Different numbers for the two requests, so that relays connected crosswise would be noticed.
  emit downloads->sigAbortDownload(3);
  emit downloads->sigDeleteDownloadHistory(4);
  emit downloads->sigUpdateProgress();
  emit cc.stackedPage()->generalSetting()->sigIssueConnectionSettingChange();
  ASSERT_EQ(1, abort.count());
  EXPECT_EQ(3, abort[0][0].toInt());
  ASSERT_EQ(1, del.count());
  EXPECT_EQ(4, del[0][0].toInt());
  EXPECT_EQ(1, progress.count());
  EXPECT_EQ(1, proxy.count());
  DownloadTaskData task;
  task.task_id = 9;
  // The opposite direction: a signal of the dialog fills the download page's list.
  emit cc.sigRefreshDownloadTable_StartToDownloadPage({task});
  ASSERT_EQ(1, downloads->tasks().size());
  EXPECT_EQ(9, downloads->tasks()[0].task_id);
}

// Pictures of the window: its three pages; the sync tasks with two NAS and rows done, syncing,
// paused, connecting, in error and read-only; the Create menu and a block's menu; the two
// questions; the busy box over the window.
TEST_F(DialogTest, Pictures) {
  ControlCenterDialog cc;
  const ConnectionEntry home = AddConnection("home-nas");
  const ConnectionEntry office = AddConnection("office-nas");
  const quint64 h = home.connection_info.conn_id, o = office.connection_info.conn_id;
  MakeDir("Users/u/Tessary/docs");
  const SessionInfo done = AddSession(h, "home", "C:\\Users\\u\\Tessary\\home", 1);
  const SessionInfo syncing = AddSession(h, "photo", "C:\\Users\\u\\Tessary\\photo", 2);
  const SessionInfo paused = AddSession(h, "music", "C:\\Users\\u\\Tessary\\music", 3);
  const SessionInfo readonly = AddSession(h, "manuals", "C:\\Users\\u\\Tessary\\manuals", 1, 0, true);
  const SessionInfo connecting = AddSession(o, "projects", "C:\\Users\\u\\Tessary\\projects", 1);
  const SessionInfo error = AddSession(o, "archive", "D:\\archive\\a very long folder name that goes on and on\\2026", 1, -5);
  Show(cc, home, {done, syncing, paused, readonly});
  Show(cc, office);
  // With the connection in error, both rows added below take the connecting icon. The error is
  // then cleared and only the archive row updated, so that one moves on to its own error (49)
  // while the projects row keeps 48. A row changes its icon only on an update, which is why this
  // order gives both pictures at once.
  Mgr()->setConnectionErr(o, -1);
  for (const SessionInfo& s : {connecting, error}) {
    emit cc.sigAddSession_StartToJXWidget(s);
    cc.slotUpdateSessionStatus_StartFromDaemonManager(s.session_id);
  }
  Mgr()->setConnectionErr(o, 0);
  cc.slotUpdateSessionStatus_StartFromDaemonManager(error.session_id);
  EXPECT_EQ(49, Row(cc, o, error.session_id)->iconId());
  EXPECT_EQ(48, Row(cc, o, connecting.session_id)->iconId());
  EXPECT_EQ(47, Row(cc, h, paused.session_id)->iconId());
  EXPECT_EQ(46, Row(cc, h, syncing.session_id)->iconId());
  EXPECT_EQ(45, Row(cc, h, done.session_id)->iconId());
  cc.show();
  cc.slotSessionWidgetClicked_StartFromJXWidget(Record(cc, syncing));
  JXWidget* block = cc.syncTaskPage()->block(0);
  // The table's current row is set to match the session selected above: photo was added second, so
  // it is row 1.
  block->sessionTable()->setCurrentCell(1, 0);
  QCoreApplication::processEvents();
  SavePicture(cc, "sync-tasks");

  QMenu* create = cc.syncTaskPage()->createMenu();
  // popup() returns at once, unlike exec(), so the test polls until the menu is visible before
  // taking its picture.
  create->popup(cc.syncTaskPage()->createButton()->mapToGlobal(QPoint(0, cc.syncTaskPage()->createButton()->height())));
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return create->isVisible(); }));
  SavePicture(*create, "create-menu");
  create->hide();
  block->menu()->popup(block->menuButton()->mapToGlobal(QPoint(0, block->menuButton()->height())));
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return block->menu()->isVisible(); }));
  SavePicture(*block->menu(), "block-menu");
  block->menu()->hide();

  {
    // The picture is taken inside the question's own loop, before the click that closes it.
    // Discard leaves the session in place for the pictures that follow.
    testsupport::BoxAnswer cancel([](QMessageBox* box) {
      SavePicture(*box, "delete-question");
      box->button(QMessageBox::Discard)->click();
    });
    cc.slotUnlinkBtnClicked_StartFromSyncTaskPage();
    EXPECT_EQ(1u, cancel.texts.size());
  }
  {
    testsupport::BoxAnswer cancel([](QMessageBox* box) {
      SavePicture(*box, "unlink-question");
      box->button(QMessageBox::Discard)->click();
    });
    block->slotUnlinkJX();
    EXPECT_EQ(1u, cancel.texts.size());
  }

  cc.slotBlockControlCenterUI();
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return cc.busyBox()->isVisible(); }));
  // The busy box is a window of its own and not part of the dialog's grab, so the picture is put
  // together: the window, a black veil with alpha 60 of 255, and the box in the middle. A box 300
  // wide over a window 900 wide starts at 300.
  QPixmap over = cc.grab();
  {
    const QPixmap box = cc.busyBox()->grab();
    QPainter painter(&over);
    painter.fillRect(over.rect(), QColor(0, 0, 0, 60));
    painter.drawPixmap((over.width() - box.width()) / 2, (over.height() - box.height()) / 2, box);
  }
  const QString dir = QStringLiteral(UICONTROL_PICTURE_DIR "/scale-") + QString::number(Theme().getScale(), 'f', 1);
  // save() does not create folders; this one exists because the SavePicture calls above made it.
  EXPECT_TRUE(over.save(dir + "/busy-box.png", "PNG"));
  cc.unblockControlCenterUI();

  DownloadTaskData task;
  task.task_id = 1;
  task.finished = 1;
  task.save_path = QStringLiteral("C:\\Users\\u\\Desktop\\report.docx");
  task.version.size = 123456;
  emit cc.sigRefreshDownloadTable_StartToDownloadPage({task});
  cc.controlList()->setCurrentRow(1);
  QCoreApplication::processEvents();
  SavePicture(cc, "download-history");
  cc.controlList()->setCurrentRow(2);
  QCoreApplication::processEvents();
  SavePicture(cc, "global-settings");
}

}  // namespace
}  // namespace controltest
