// The session row: the icon and tooltip of the registry's codes, the name, the folder link and
// what a click on it opens, and the selective-sync dialog it runs.
#include <QFontMetrics>
#include <QLabel>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include "control_fixture.h"
#include "selective-sync-dialog.h"
#include "w32_paths.h"

namespace controltest {
namespace {

class SessionRowTest : public ControlTest {};

// The folder as a user reads it in the label.
QString ShownFolder(const QLabel* label) {
  QTextDocument doc;
  doc.setHtml(label->text());
  return doc.toPlainText();
}

// The window up and every layout it asked for done.
void Settle(QWidget& window) {
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// What the label shows of `folder` fits in it: the whole folder, or (`whole` false) the folder
// cut in the middle, its start and end kept, filling the label but for less than two characters.
void ExpectShownIn(const QLabel* label, const QString& folder, bool whole) {
  const QString shown = ShownFolder(label);
  const QFontMetrics fm = label->fontMetrics();
  const int room = label->contentsRect().width();
  SCOPED_TRACE("\"" + shown.toStdString() + "\" in " + std::to_string(room) + " px");
  EXPECT_LE(fm.horizontalAdvance(shown), room);
  if (whole) {
    EXPECT_EQ(folder, shown);
    EXPECT_LE(label->sizeHint().width(), label->width());  // the link as laid out is not clipped
    return;
  }
  const int cut = shown.indexOf(QChar(0x2026));
  ASSERT_GT(cut, 0);
  EXPECT_EQ(-1, shown.indexOf(QChar(0x2026), cut + 1));
  EXPECT_GT(cut, shown.length() / 4);  // the middle is cut, not an end
  EXPECT_LT(cut, shown.length() * 3 / 4);
  EXPECT_TRUE(folder.startsWith(shown.left(cut)));
  EXPECT_TRUE(folder.endsWith(shown.mid(cut + 1)));
  EXPECT_GT(fm.horizontalAdvance(shown), room - 2 * fm.maxWidth());
}

// The codes of the connection and the session, set in the registry, turned into the row's
// icon and tooltip by the status slot.
struct LookCase {
  const char* name;
  int conn_err, conn_status, sess_err, sess_status;
  int pixmap;
  int text;            // UI string id, or 0
  const char* literal;  // the text otherwise
};

void PrintTo(const LookCase& c, std::ostream* os) { *os << c.name; }

const LookCase kLooks[] = {
    // The connection's errors, before anything else.
    {"ConnErrMinus1", -1, 0, 0, 1, 48, 77, ""},
    {"ConnErrMinus2", -2, 0, 0, 1, 49, 61, ""},
    {"ConnErrMinus3", -3, 0, 0, 1, 49, 66, ""},
    {"ConnErrMinus4", -4, 0, 0, 1, 49, 277, ""},
    {"ConnErrMinus5", -5, 0, 0, 1, 49, 296, ""},
    {"ConnErrMinus6", -6, 0, 0, 1, 49, 309, ""},
    {"ConnErrMinus7", -7, 0, 0, 1, 49, 6, ""},
    {"ConnErrUnmapped", -8, 0, 0, 1, 49, 0, "un mappped error code: -8"},
    // The session's errors.
    {"SessErrMinus1", 0, 0, -1, 1, 49, 264, ""},
    {"SessErrMinus2", 0, 0, -2, 1, 49, 257, ""},
    {"SessErrMinus3", 0, 0, -3, 1, 49, 39, ""},
    {"SessErrMinus4", 0, 0, -4, 1, 49, 14, ""},
    {"SessErrMinus5", 0, 0, -5, 1, 49, 8, ""},
    {"SessErrMinus6", 0, 0, -6, 1, 49, 134, ""},
    {"SessErrMinus7", 0, 0, -7, 1, 49, 0, "un mappped error code: -7"},
    {"SessErrMinus8", 0, 0, -8, 1, 49, 0, "un mappped error code: -8"},
    {"SessErrMinus9", 0, 0, -9, 1, 49, 40, ""},
    {"SessErrMinus10", 0, 0, -10, 1, 49, 129, ""},
    {"SessErrMinus11", 0, 0, -11, 1, 49, 261, ""},
    // The connection's state, then the session's.
    {"ConnStopped", 0, 2, 0, 1, 47, 155, ""},
    {"ConnDisconnected", 0, 1, 0, 2, 48, 258, ""},
    {"SessNotReported", 0, 0, 0, 0, 47, 0, ""},
    {"SessUpToDate", 0, 0, 0, 1, 45, 286, ""},
    {"SessSyncing", 0, 0, 0, 2, 46, 37, ""},
    {"SessPaused", 0, 0, 0, 3, 47, 155, ""},
    {"SessUnmapped", 0, 0, 0, 9, 49, 0, "un mappped status code: 9"},
    // Precedence.
    {"ReconnectingWhileSyncing", -1, 0, 0, 2, 48, 77, ""},
    {"ConnErrBeforeSessErr", -6, 2, -3, 3, 49, 309, ""},
    {"SessErrBeforeConnState", 0, 2, -5, 1, 49, 8, ""},
    {"PausedConnWhateverSession", 0, 2, 0, 1, 47, 155, ""},
    {"PausedConnSyncingSession", 0, 2, 0, 2, 47, 155, ""},
};

class LookTest : public ControlTest, public ::testing::WithParamInterface<LookCase> {};

TEST_P(LookTest, TheRegistryCodesGiveIconAndTooltip) {
  const LookCase& c = GetParam();
  ControlCenterDialog cc;
  const ConnectionEntry e = AddConnection("nas-a");
  const quint64 conn = e.connection_info.conn_id;
  const SessionInfo s = AddSession(conn, "docs", "C:\\sync\\docs");
  Show(cc, e, {s});
  SessionWidget* row = Row(cc, conn, s.session_id);
  ASSERT_NE(nullptr, row);

  Mgr()->setConnectionStatus(conn, c.conn_status);
  Mgr()->setConnectionErr(conn, c.conn_err);
  Mgr()->setSessionStatus(s.session_id, c.sess_status);
  Mgr()->setSessionErr(s.session_id, c.sess_err);
  cc.slotUpdateSessionStatus_StartFromDaemonManager(s.session_id);

  EXPECT_EQ(c.pixmap, row->iconId());
  EXPECT_EQ(c.text != 0 ? uiString(c.text) : QString::fromUtf8(c.literal), row->iconLabel()->toolTip());
  EXPECT_FALSE(row->iconLabel()->pixmap(Qt::ReturnByValue).isNull());
}

INSTANTIATE_TEST_SUITE_P(Codes, LookTest, ::testing::ValuesIn(kLooks),
                         [](const ::testing::TestParamInfo<LookCase>& i) { return std::string(i.param.name); });

// A row whose session and connection the registry does not hold reads every value as 0; an
// update for another session changes nothing.
TEST_F(SessionRowTest, UnknownSessionAndOtherIdsLeaveTheRowAsItIs) {
  ControlCenterDialog cc;
  SessionWidget unknown(&cc, 777, 778);
  EXPECT_EQ(0u, unknown.getSessionId());
  EXPECT_EQ(QString(), unknown.nameLabel()->text());
  EXPECT_EQ(45, unknown.iconId());
  cc.slotUpdateSessionStatus_StartFromDaemonManager(0);
  EXPECT_EQ(47, unknown.iconId());
  EXPECT_EQ(QString(), unknown.iconLabel()->toolTip());

  const ConnectionEntry e = AddConnection("nas-a");
  const SessionInfo s = AddSession(e.connection_info.conn_id, "docs", "C:\\sync\\docs", 2);
  Show(cc, e, {s});
  SessionWidget* row = Row(cc, e.connection_info.conn_id, s.session_id);
  ASSERT_NE(nullptr, row);
  EXPECT_EQ(46, row->iconId());
  Mgr()->setSessionErr(s.session_id, -3);
  cc.slotUpdateSessionStatus_StartFromDaemonManager(s.session_id + 1);
  EXPECT_EQ(46, row->iconId());
  EXPECT_EQ(uiString(37), row->iconLabel()->toolTip());
}

// The policy the selective-sync dialog sees.
TEST_F(SessionRowTest, ThePolicyGivesTheRecordAndKeepsNoRules) {
  ControlCenterDialog cc;
  const ConnectionEntry e = AddConnection("nas-a");
  const SessionInfo s = AddSession(e.connection_info.conn_id, "docs", "C:\\sync\\docs");
  SessionWidget row(&cc, e.connection_info.conn_id, s.session_id);
  SharePagePolicy* policy = &row;
  EXPECT_EQ(s.session_id, policy->getSessionId());
  EXPECT_EQ(std::string("C:\\sync\\docs"), policy->getLocalFolder().c_str_utf8());
  EXPECT_EQ(0, policy->validate(QStringLiteral("C:\\anything")));
  policy->setFilter(nullptr);
  policy->getFilter(nullptr);
  EXPECT_EQ(PERM_EXEC_BIT, row.sessionInfo()->perm_mode);
  EXPECT_TRUE(row.sessionInfo()->is_daemon_enable);
  EXPECT_EQ(S(50), row.height());
}

TEST_F(SessionRowTest, TheNameOfHomeAndTheReadOnlyNote) {
  ControlCenterDialog cc;
  const ConnectionEntry e = AddConnection("nas-a");
  const quint64 conn = e.connection_info.conn_id;
  const SessionInfo home = AddSession(conn, "home", "C:\\sync\\home");
  const SessionInfo upper = AddSession(conn, "Home", "C:\\sync\\Home");
  const SessionInfo ro = AddSession(conn, "photo", "C:\\sync\\photo", 1, 0, true);
  Show(cc, e, {home, upper, ro});
  EXPECT_EQ(QStringLiteral("Tessary (home)"), Row(cc, conn, home.session_id)->nameLabel()->text());
  EXPECT_EQ(QStringLiteral("Home"), Row(cc, conn, upper.session_id)->nameLabel()->text());

  SessionWidget* row = Row(cc, conn, ro.session_id);
  EXPECT_EQ(QStringLiteral("photo (Download only)"), row->nameLabel()->text());
  const QString tip = row->nameLabel()->toolTip();
  EXPECT_EQ(uiString(263).length() + tip.count(QLatin1Char('\n')), tip.length());
  EXPECT_EQ(uiString(263), QString(tip).remove(QLatin1Char('\n')));
  const QStringList lines = tip.split(QLatin1Char('\n'));
  ASSERT_GE(lines.size(), 3) << tip.toStdString();
  for (int i = 0; i + 1 < lines.size(); ++i) {  // each broken after a blank, 50 characters on
    EXPECT_GE(lines[i].length(), 51) << lines[i].toStdString();
    EXPECT_TRUE(lines[i].back().isSpace()) << lines[i].toStdString();
  }

  // The registry's copy no longer read-only: the suffix and the tooltip go with the update.
  Mgr()->setSessionReadOnly(ro.session_id, false);
  cc.slotUpdateSessionStatus_StartFromDaemonManager(ro.session_id);
  EXPECT_EQ(QStringLiteral("photo"), row->nameLabel()->text());
  EXPECT_EQ(QString(), row->nameLabel()->toolTip());
}

TEST_F(SessionRowTest, TheFolderLinkShowsTheWindowsPathAndItsUrl) {
  EXPECT_EQ(QStringLiteral("<a style=\"color:#0086E6; text-decoration:none; \" href=\"file:///C:/sync/docs/\">"
                           "C:\\sync\\docs</a>"),
            SessionWidget::folderLink(QStringLiteral("C:\\sync\\docs"), QStringLiteral("C:\\sync\\docs")));
  // A name that rich text would read as markup is shown as it is.
  EXPECT_EQ(QStringLiteral("<a style=\"color:#0086E6; text-decoration:none; \" href=\"file:///C:/a &amp; b/\">"
                           "C:\\a &amp; b</a>"),
            SessionWidget::folderLink(QStringLiteral("C:\\a & b"), QStringLiteral("C:\\a & b")));
}

// A long folder is shortened in the middle to the label's width; the link still names the
// whole folder, and a click opens it.
TEST_F(SessionRowTest, ALongFolderIsElidedInTheMiddleAndOpensWhole) {
  const std::string deep = "sync/" + std::string(60, 'a') + "/" + std::string(60, 'b') + "/end";
  MakeDir(deep);
  std::string windows = "C:\\" + deep;
  for (char& ch : windows)
    if (ch == '/') ch = '\\';
  ControlCenterDialog cc;
  const ConnectionEntry e = AddConnection("nas-a");
  const SessionInfo s = AddSession(e.connection_info.conn_id, "deep", windows);
  Show(cc, e, {s});
  cc.show();
  SessionWidget* row = Row(cc, e.connection_info.conn_id, s.session_id);
  ASSERT_NE(nullptr, row);
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return row->folderLabel()->text().contains(QChar(0x2026)); }))
      << row->folderLabel()->text().toStdString();
  const QString text = row->folderLabel()->text();
  EXPECT_TRUE(text.contains(QStringLiteral("href=\"file:///C:/") + Q(deep) + "/\"")) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral(">C:\\sync\\aaa"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("bbb\\end</a>"))) << text.toStdString();
  EXPECT_LE(row->folderLabel()->width(), row->width());
  SavePicture(cc, "row-long-folder");

  emit row->folderLabel()->linkActivated(QStringLiteral("ignored"));
  ASSERT_EQ(1, urls_.urls.size());
  EXPECT_EQ(QUrl::fromLocalFile(Q(Host(deep)) + "/"), urls_.urls[0]);
}

// The control centre as a user opens it, at its own size: a folder that fits is shown whole in
// its row once the window is up (the label was once elided to the width it had before the
// layout sized it: "C:\Users\root\Tessary Demo" read "C:...mo" in a row 600 px wide), and
// a long one is cut in the middle to the width its label ends with, reaching the row's end.
TEST_F(SessionRowTest, TheFolderShowsWholeWhenItFitsAndIsElidedToTheLabelsFinalWidth) {
  const struct {
    QString folder;
    bool whole;
  } kFolders[] = {
      {QStringLiteral("C:\\Users\\root\\Tessary Demo"), true},
      {QStringLiteral("C:\\Users\\root\\Documents\\Team 2026"), true},
      {QStringLiteral("C:\\Users\\root\\") + QStringLiteral("Project archive ").repeated(12) + QStringLiteral("\\end"), false},
  };
  // The rows made while the window is hidden (the tray's start), while it is up (a share
  // linked meanwhile), and while another page is up (the rows laid out once it is left).
  const char* const kWhen[] = {"row-folders", "row-folders-added-when-shown", "row-folders-added-behind-another-page"};
  for (const int when : {0, 1, 2}) {
    const bool rows_first = when == 0;
    SCOPED_TRACE(kWhen[when]);
    ControlCenterDialog cc;
    const ConnectionEntry e = AddConnection("nas-" + std::to_string(when));
    const quint64 conn = e.connection_info.conn_id;
    QList<SessionInfo> sessions;
    for (const auto& f : kFolders)
      sessions << AddSession(conn, "share" + std::to_string(sessions.size()), f.folder.toStdString());
    if (rows_first) Show(cc, e, sessions);
    cc.adjustSize();  // as the tray's menu opens the window
    cc.show();
    Settle(cc);
    if (when == 2) {
      cc.controlList()->setCurrentRow(2);
      Settle(cc);
    }
    if (!rows_first) {
      Show(cc, e);  // the connection's block is laid out before its rows come
      Settle(cc);
      for (const SessionInfo& session : sessions) {
        emit cc.sigAddSession_StartToJXWidget(session);
        Settle(cc);
        cc.slotUpdateSessionStatus_StartFromDaemonManager(session.session_id);
      }
      Settle(cc);
    }
    if (when == 2) {
      cc.controlList()->setCurrentRow(0);
      Settle(cc);
      ASSERT_EQ(0, cc.stackedPage()->currentIndex());
    }
    SavePicture(cc, QString::fromLatin1(kWhen[when]));

    for (int i = 0; i < sessions.size(); ++i) {
      SessionWidget* row = Row(cc, conn, sessions[i].session_id);
      ASSERT_NE(nullptr, row);
      SCOPED_TRACE(kFolders[i].folder.toStdString());
      EXPECT_GT(row->width(), S(500));
      ExpectShownIn(row->folderLabel(), kFolders[i].folder, kFolders[i].whole);
      if (!kFolders[i].whole) {
        EXPECT_EQ(row->width(), row->folderLabel()->mapTo(row, QPoint(row->folderLabel()->width(), 0)).x());
        EXPECT_TRUE(row->folderLabel()->text().contains(QStringLiteral("href=\"file:///C:/Users/root/Project")));
      }
    }
  }
}

// A row whose window is resized: its folder is elided to each new width and whole again once
// it fits.
TEST_F(SessionRowTest, TheFolderFollowsTheWidthOfAResizedRow) {
  const QString folder = QStringLiteral("C:\\Users\\root\\Documents\\Team 2026\\Quarterly reports");
  ControlCenterDialog cc;
  const ConnectionEntry e = AddConnection("nas-a");
  const SessionInfo s = AddSession(e.connection_info.conn_id, "reports", folder.toStdString());
  // The row goes into a window already up, as a row that comes while the control centre is
  // shown: the window's layout sizes it before it shows it.
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  window.resize(S(700), S(80));
  window.show();
  Settle(window);
  auto* row = new SessionWidget(&cc, e.connection_info.conn_id, s.session_id);
  layout->addWidget(row);
  Settle(window);
  ASSERT_TRUE(row->isVisible());
  const struct {
    int width;
    bool whole;
  } kSteps[] = {{700, true}, {200, false}, {140, false}, {700, true}, {160, false}};
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.width);
    window.resize(S(step.width), S(80));
    Settle(window);
    ExpectShownIn(row->folderLabel(), folder, step.whole);
  }
  SavePicture(window, "row-resized-narrow");
}

// The selective-sync dialog's requests reach the control centre from the row's dialog.
TEST_F(SessionRowTest, TheDialogsRequestsReachTheControlCentre) {
  ControlCenterDialog cc;
  const ConnectionEntry e = AddConnection("nas-a");
  const SessionInfo s = AddSession(e.connection_info.conn_id, "docs", "C:\\sync\\docs");
  Show(cc, e, {s});
  SessionWidget* row = Row(cc, e.connection_info.conn_id, s.session_id);
  ASSERT_NE(nullptr, row);
  QSignalSpy reload(&cc, &ControlCenterDialog::sigReloadSession_StartToDaemonManager);
  QSignalSpy block_tray(&cc, &ControlCenterDialog::sigBlockSystemTrayMenu_StartToTray);
  QSignalSpy unblock_tray(&cc, &ControlCenterDialog::sigUnblockSystemTrayMenu_StartToTray);

  int reloads = -1, blocks = -1, tray_blocks = -1, tray_unblocks = -1;
  OnModal<SelectiveSyncDialog> answer([&](SelectiveSyncDialog* d) {
    const int reload0 = reload.count(), block0 = cc.blockCount(), tray0 = block_tray.count(),
              untray0 = unblock_tray.count();
    emit d->sigReloadSession(s.session_id);
    emit d->sigBlockUI();
    emit d->sigBlockSystemTrayMenu();
    emit d->sigUnblockSystemTrayMenu();
    reloads = reload.count() - reload0;
    blocks = cc.blockCount() - block0;
    tray_blocks = block_tray.count() - tray0;
    tray_unblocks = unblock_tray.count() - untray0;
    d->reject();
  });
  cc.slotSessionWidgetClicked_StartFromJXWidget(row->sessionInfo());
  cc.slotSettingBtnClicked_StartFromSyncTaskPage();
  ASSERT_EQ(1, answer.runs) << LogText();
  EXPECT_EQ(1, reloads);
  ASSERT_GE(reload.count(), 1);
  EXPECT_EQ(s.session_id, reload.back()[0].toULongLong());
  EXPECT_EQ(1, blocks);
  EXPECT_EQ(1, tray_blocks);
  EXPECT_EQ(1, tray_unblocks);
  EXPECT_GE(block_tray.count(), 2);  // the dialog's own, when it was shown
}

// A folder opens itself, a file its folder, a missing path nothing.
TEST_F(SessionRowTest, AClickOpensTheFolderTheParentOfAFileOrNothing) {
  MakeDir("sync/docs");
  MakeFile("sync/note.txt");
  ControlCenterDialog cc;
  const ConnectionEntry e = AddConnection("nas-a");
  const quint64 conn = e.connection_info.conn_id;
  const SessionInfo dir = AddSession(conn, "docs", "C:\\sync\\docs");
  const SessionInfo file = AddSession(conn, "note", "C:\\sync\\note.txt");
  const SessionInfo gone = AddSession(conn, "gone", "C:\\sync\\gone");
  Show(cc, e, {dir, file, gone});

  Row(cc, conn, dir.session_id)->slotLocalSyncFolderActivated_StartFromSessionWidget();
  Row(cc, conn, file.session_id)->slotLocalSyncFolderActivated_StartFromSessionWidget();
  Row(cc, conn, gone.session_id)->slotLocalSyncFolderActivated_StartFromSessionWidget();
  ASSERT_EQ(2, urls_.urls.size());
  EXPECT_EQ(QUrl::fromLocalFile(Q(Host("sync/docs")) + "/"), urls_.urls[0]);
  EXPECT_EQ(QUrl::fromLocalFile(Q(Host("sync")) + "/"), urls_.urls[1]);
}

// The Sync rules button opens the dialog of the selected session's row only, with the row as
// its page; the row's answers reach it.
TEST_F(SessionRowTest, SyncRulesOpensTheDialogOfItsOwnRow) {
  PeekDialog cc;
  const ConnectionEntry e = AddConnection("nas-a");
  const quint64 conn = e.connection_info.conn_id;
  const SessionInfo a = AddSession(conn, "a", "C:\\sync\\a");
  const SessionInfo b = AddSession(conn, "b", "C:\\sync\\b");
  Show(cc, e, {a, b});
  SessionWidget* row_b = Row(cc, conn, b.session_id);
  QSignalSpy asked(&cc, &ControlCenterDialog::sigGetSvrFolderList);
  QSignalSpy unblock_tray(&cc, &ControlCenterDialog::sigUnblockSystemTrayMenu_StartToTray);
  QSignalSpy finished(row_b, &SessionWidget::sigSettingDialogFinished);

  bool answers = false;
  OnModal<SelectiveSyncDialog> answer([&](SelectiveSyncDialog* d) {
    answers = cc.answersConnected();
    emit d->sigGetSvrFolderList(b.session_id, ustring("/"));
    d->reject();
  });
  cc.slotSessionWidgetClicked_StartFromJXWidget(row_b->sessionInfo());
  cc.slotSettingBtnClicked_StartFromSyncTaskPage();
  EXPECT_EQ(1, answer.runs);
  EXPECT_TRUE(answers);
  ASSERT_GE(asked.count(), 1);
  EXPECT_EQ(b.session_id, asked.back()[0].toULongLong());
  EXPECT_GE(unblock_tray.count(), 1);  // a rejected dialog also frees the tray menu
  EXPECT_EQ(1, finished.count());
  EXPECT_EQ(nullptr, row_b->settingDialog());
  EXPECT_FALSE(cc.answersConnected());
}

// A dialog that cannot start (the installation's rules file is gone) is logged and never shown.
TEST_F(SessionRowTest, ADialogThatFailsToStartIsNotShown) {
  ASSERT_TRUE(QFile::remove(Q(Host("Tessary/app/conf/filter"))));
  ControlCenterDialog cc;
  SessionWidget blank(&cc, 5, 6);  // no session: the dialog has nothing to edit
  SessionInfo none;
  OnModal<SelectiveSyncDialog> answer([](SelectiveSyncDialog* d) { d->reject(); });
  emit cc.sigSettingButtonClicked_StartToSessionWidget(&none);
  EXPECT_EQ(0, answer.runs);
  EXPECT_TRUE(HasLine(LogText(), "[ERROR]", "session-widget", "Failed to initialize selective sync dialog"))
      << LogText();
}

// The session goes while its row's dialog runs, its deletions done inside the dialog's loop as
// the worst timing gives them: the row lives on under the running slot, is out of sight and
// gets no more folder lists; it goes once the dialog has returned.
TEST_F(SessionRowTest, ASessionRemovedWhileItsDialogRunsGoesAfterTheDialog) {
  PeekDialog cc;
  const ConnectionEntry e = AddConnection("nas-a");
  const quint64 conn = e.connection_info.conn_id;
  const SessionInfo a = AddSession(conn, "a", "C:\\sync\\a");
  const SessionInfo b = AddSession(conn, "b", "C:\\sync\\b");
  Show(cc, e, {a, b});
  JXWidget* block = cc.syncTaskPage()->block(0);
  QPointer<SessionWidget> row = Row(cc, conn, a.session_id);
  QSignalSpy unlink(&cc, &ControlCenterDialog::sigUnlinkConnection_StartToClientManager);

  bool hidden = false, answers_before = false, answers_after = true;
  int rows_left = -1;
  OnModal<SelectiveSyncDialog> answer([&](SelectiveSyncDialog* d) {
    answers_before = cc.answersConnected();
    Mgr()->removeSession(a.session_id);
    emit cc.sigDeleteSession_StartToJXWidget(a.session_id);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    hidden = !row.isNull() && block->sessionTable()->isRowHidden(0);
    rows_left = block->sessionRowCount();
    answers_after = cc.answersConnected();
    emit cc.sigReturnSvrFolderList(a.session_id, ustring("/"), 0, std::list<ustring>{ustring("x")});
    d->reject();
  });
  cc.slotSessionWidgetClicked_StartFromJXWidget(row->sessionInfo());
  cc.slotSettingBtnClicked_StartFromSyncTaskPage();
  ASSERT_EQ(1, answer.runs);
  EXPECT_TRUE(hidden);
  EXPECT_EQ(1, rows_left);
  EXPECT_TRUE(answers_before);
  EXPECT_FALSE(answers_after);
  EXPECT_EQ(nullptr, cc.selectedSession());
  EXPECT_EQ(0, unlink.count());  // b is still there
  Flush();
  EXPECT_TRUE(row.isNull());
  EXPECT_EQ(1, block->sessionTable()->rowCount());
  EXPECT_EQ(b.session_id, block->sessionWidget(0)->getSessionId());
}

// The same for the last row of a block whose connection goes too: the block stays, out of
// sight, until the dialog has returned; the Create menu keeps its rows in step meanwhile.
TEST_F(SessionRowTest, AConnectionRemovedWhileADialogOfItsRowsRunsGoesAfterTheDialog) {
  ControlCenterDialog cc;
  const ConnectionEntry ea = AddConnection("nas-a");
  const ConnectionEntry eb = AddConnection("nas-b");
  const SessionInfo a = AddSession(ea.connection_info.conn_id, "a", "C:\\sync\\a");
  const SessionInfo b = AddSession(eb.connection_info.conn_id, "b", "C:\\sync\\b");
  Show(cc, ea, {a});
  Show(cc, eb, {b});
  SyncTaskPage* page = cc.syncTaskPage();
  QPointer<JXWidget> block_a = page->block(0);
  QPointer<SessionWidget> row = Row(cc, ea.connection_info.conn_id, a.session_id);
  QSignalSpy new_session(&cc, &ControlCenterDialog::sigLaunchLinkNewSessionWizard);

  int found = 0;
  OnModal<SelectiveSyncDialog> answer([&](SelectiveSyncDialog* d) {
    emit cc.sigDeleteJX_StartToSyncTaskPage(ea.connection_info.conn_id);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    found = page->findConnectionRow(ea.connection_info.conn_id);
    d->reject();
  });
  cc.slotSessionWidgetClicked_StartFromJXWidget(row->sessionInfo());
  cc.slotSettingBtnClicked_StartFromSyncTaskPage();
  ASSERT_EQ(1, answer.runs);
  EXPECT_EQ(-1, found);
  EXPECT_EQ(nullptr, cc.selectedSession());
  Flush();
  EXPECT_TRUE(block_a.isNull());
  EXPECT_TRUE(row.isNull());
  ASSERT_EQ(1, page->connectionList()->count());
  ASSERT_EQ(2, page->createMenu()->actions().size());
  EXPECT_EQ(QStringLiteral("nas-b"), page->createMenu()->actions()[0]->text());
  page->slotMenuTriggered(page->createMenu()->actions()[0]);
  ASSERT_EQ(1, new_session.count());
  EXPECT_EQ(eb.connection_info.conn_id, new_session[0][0].value<ConnectionEntry>().connection_info.conn_id);
}

}  // namespace
}  // namespace controltest
