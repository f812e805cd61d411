// The hub's construction: its signals and slots, the registered types, and every connection
// of its table, each observed at its receiver (the stand-ins' records, the hub's own answers
// or a spy); the connections that end at the daemon manager's private slots are found by
// their signatures, since those slots are being filled elsewhere.
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTimer>

#include <vector>

#include "auto-update-checker.h"
#include "control-center-dialog.h"
#include "daemon-manager.h"
#include "gui_script.h"
#include "icon-updater.h"
#include "jx-manager.h"
#include "message-handler.h"
#include "sys-tray.h"
#include "ui-string-table.h"
#include "ui-tray-notify.h"
#include "uiapp_support.h"
#include "version-browse.h"
#include "version-download-manager.h"
#include "wizard.h"

namespace {

using uiapp::HubTest;
using uiapp::PollUntil;
using uiapp::Spin;
using uiapp::U;

// Each test builds a real ClientManager and checks how it is wired to the objects it owns.
// Connections are tested in one of two ways: either a signal is emitted and its effect is read
// from the receiver's counters, records or a QSignalSpy, or the connection is looked up by
// signature through disconnect(). The numbers in the comments and in the tables are rows of the
// hub's connection table. Receivers on the GUI thread answer within the emit, while those on a
// worker thread need that thread started, and then a wait.
class WiringTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // Built after the base setup, so that the hub finds the databases, the settings and the
    // per-user root ready.
    hub.reset(new ClientManager);
  }
  void TearDown() override {
    // The hub must be gone before HubTest::TearDown() closes the databases and the logger.
    hub.reset();
    HubTest::TearDown();
  }
  std::unique_ptr<ClientManager> hub;
};

// Gives the fields recognisable values, mostly unlike a default, so that one lost on the way
// between threads shows up in the comparison.
ConnectionEntry FullEntry() {
  ConnectionEntry e;
  ConnectionInfo& c = e.connection_info;
  c.c_mode = 2;
  c.server_name = U("nas \xc3\xa9");
  c.server_ip = U("127.0.0.1");
  c.server_port = 8443;
  c.zephrel_mode = U("relay");
  c.username = U("alice");
  c.password = U("pw");
  c.jx_id = U("jx-7");
  c.session = U("sid");
  c.protocol_version = 70;
  // Needs more than 32 bits: 0x123456789 cut to 32 bits would become 0x23456789, so a narrowing
  // copy is noticed.
  c.conn_id = 0x123456789ULL;
  c.computer_name = U("pc");
  c.linked = 1;
  c.use_ssl = true;
  c.ssl_allow_untrust = true;
  c.ssl_cert_fingerprint = std::string(64, 'a');
  c.version_info.major = 5;
  c.version_info.minor = 2;
  c.version_info.build_number = 1234;
  c.status = 3;
  c.error = -7;
  c.user_uid = 1001;
  c.user_gid = 100;
  c.user_is_admin = true;
  e.proxy_info.use_proxy = true;
  e.proxy_info.use_sys_proxy = false;
  e.proxy_info.proxy_ip = "127.0.0.1";
  e.proxy_info.proxy_port = 3128;
  e.proxy_info.user_name = "pu";
  e.tunnel_info.use_tunnel = true;
  e.tunnel_info.tunnel_ip = "127.0.0.1";
  e.tunnel_info.tunnel_port = 9000;
  return e;
}

// Derives a record from its id so that two sessions differ: id 11 gets view 111, id 12 gets view
// 112.
SessionInfo Session(uint64_t id, const char* share) {
  SessionInfo s;
  s.session_id = id;
  s.share_name = U(share);
  s.view_id = id + 100;
  s.enabled = 1;
  s.share_version = 4;
  s.sync_folder = U(std::string("C:\\sync\\") + share);
  // The same connection id as in FullEntry(), so the entry and its sessions belong together.
  s.conn_id = 0x123456789ULL;
  s.perm_mode = PERM_DOMAIN;
  // The two flags have opposite values, so a mix-up between them can't go unseen.
  s.is_read_only = true;
  s.is_daemon_enable = false;
  return s;
}

TEST_F(WiringTest, SignalsSlotsAndRegisteredTypes) {
  const QMetaObject* mo = hub->metaObject();
  int signals_count = 0, slots_count = 0;
  // Starts at methodOffset() to leave out the signals and slots inherited from QObject.
  for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
    QMetaMethod m = mo->method(i);
    if (m.methodType() == QMetaMethod::Signal) ++signals_count;
    if (m.methodType() == QMetaMethod::Slot) ++slots_count;
  }
  EXPECT_EQ(21, signals_count);
  EXPECT_EQ(33, slots_count);
  // Qt's meta-object lists signals before slots, each in order of declaration. With 21 signals,
  // offsets 0 to 20 are signals and the first slot stands at 21.
  EXPECT_EQ(QByteArray("sigStartService_StartToDaemonManager(bool,int)"), mo->method(mo->methodOffset()).methodSignature());
  EXPECT_EQ(QByteArray("sigPackageUpdate_StartToAutoUpdateChecker()"), mo->method(mo->methodOffset() + 20).methodSignature());
  EXPECT_EQ(QByteArray("slotHandleMessage_StartFromMainApp(QString)"), mo->method(mo->methodOffset() + 21).methodSignature());
  EXPECT_EQ(QByteArray("slotShareLinkNoHost_StartFromDownloadManager(QString)"),
            mo->method(mo->methodCount() - 1).methodSignature());

  // A queued connection copies its arguments by registered type name. With an unregistered type
  // the call would not be delivered, and Qt would only print a warning.
  for (const char* name : {"ConnectionInfo", "ConnectionEntry", "ProxyInfo", "TunnelInfo", "PObject", "SessionInfo",
                           "VersionInfo", "QVector<SessionInfo>", "std::list<ustring>", "ustring",
                           "QList<SysTray::process_file_t>", "std::list<uint64_t>", "uint64_t", "PathInfo",
                           "VersionData", "QList<DownloadTaskData>"})
    EXPECT_NE(QMetaType::UnknownType, QMetaType::type(name)) << name;
  // The name has to resolve to Qt's own type for qulonglong, which the signals use for ids. Where
  // uint64_t is unsigned long, C++ treats the two as different types.
  EXPECT_EQ(QMetaType::ULongLong, QMetaType::type("uint64_t"));
}

TEST_F(WiringTest, OwnedObjectsAndTheirThreads) {
  EXPECT_EQ(nullptr, hub->parent());
  EXPECT_EQ(hub.get(), hub->iconRefreshTimer()->parent());
  EXPECT_FALSE(hub->iconRefreshTimer()->isActive());
  // The flag is already true although the daemon manager's thread is not running yet, so it can't
  // be used to tell whether that thread is up.
  EXPECT_TRUE(hub->isServiceStarted());
  // The wizard and the settings, help and about windows are created on demand, so these accessors
  // return null until then and callers have to check.
  EXPECT_EQ(nullptr, hub->wizard());
  EXPECT_EQ(nullptr, hub->generalSetting());
  EXPECT_EQ(nullptr, hub->helpWindow());
  EXPECT_EQ(nullptr, hub->aboutWindow());
  ASSERT_NE(nullptr, hub->controlCenter());
  EXPECT_TRUE(hub->controlCenter()->isHidden());
  EXPECT_EQ(nullptr, hub->versionBrowse()->parent());
  QThread* gui = QThread::currentThread();
  // An object's thread decides how a signal reaches it: these three receive the GUI thread's
  // signals through their own event queues, while the tray and the update checker below are called
  // directly.
  EXPECT_NE(gui, hub->daemonManager()->thread());
  EXPECT_NE(gui, hub->iconUpdater()->thread());
  EXPECT_NE(gui, hub->versionDownloadManager()->thread());
  EXPECT_EQ(gui, hub->tray()->thread());
  EXPECT_EQ(gui, hub->autoUpdateChecker()->thread());
  // Nothing is started by the construction.
  EXPECT_FALSE(hub->daemonManager()->thread()->isRunning());
  EXPECT_FALSE(hub->iconUpdater()->isThreadRunning());
  EXPECT_FALSE(hub->versionDownloadManager()->isThreadRunning());
  EXPECT_FALSE(hub->trayUpdater()->isRunning());
  EXPECT_FALSE(hub->autoUpdateChecker()->isStarted());
}

// The rows whose receiver is one of the daemon manager's private slots (or whose sender is
// the registry): the exact sender-signal-receiver-slot connection exists once.
TEST_F(WiringTest, ConnectionsToTheDaemonManagerBySignature) {
  // Plain QObject pointers are enough here, since the connections are looked up by text and the
  // private slots can't be named in C++.
  QObject* dm = hub->daemonManager();
  QObject* mh = hub->messageHandler();
  QObject* cc = hub->controlCenter();
  QObject* tray = hub->tray();
  QObject* jxm = JXManager::getInstance();
  QObject* h = hub.get();
  struct Row {
    // Used only in the failure message, to point at the row of the table.
    int row;
    QObject* sender;
    const char* signal;
    const char* slot;
  };
  // The signatures must be in Qt's normalized form, without spaces, const or references. Rows 68
  // and 69 end at the same slot but come from different senders, so each is looked up by itself.
  const std::vector<Row> rows = {
      {3, mh, "sigHandleDaemonNotify_StartToDaemonManager(PObject)", "slotHandleDaemonNotify_StartFromMessageHandler(PObject)"},
      {4, mh, "sigSetDaemonPort_StartToDaemonManager(int)", "slotInitialize_StartFromMessageHandler(int)"},
      {25, h, "sigStartService_StartToDaemonManager(bool,int)", "slotStartService_StartFromClientManager(bool,int)"},
      {27, h, "sigLinkJX_StartToDaemonManager(ConnectionEntry,QVector<SessionInfo>)",
       "slotLinkJX_StartFromClientManager(ConnectionEntry,QVector<SessionInfo>)"},
      {28, h, "sigRelinkJX_StartToDaemonManager(ConnectionEntry)", "slotRelinkJX_StartFromClientManager(ConnectionEntry)"},
      {30, h, "sigCancelShareMonitor_StartToDaemonManager(qulonglong)", "slotCancelShareMonitor_StartFromClientManager(qulonglong)"},
      {33, tray, "sigPause()", "slotPause_StartFromTray()"},
      {34, tray, "sigResume()", "slotResume_StartFromTray()"},
      {59, h, "sigPauseConnection_StartToDaemonManager(qulonglong)", "slotPauseConnection_StartFromClientManager(qulonglong)"},
      {61, h, "sigPauseSession_StartToDaemonManager(qulonglong)", "slotPauseSession_StartFromClientManager(qulonglong)"},
      {63, h, "sigResumeConnection_StartToDaemonManager(qulonglong)", "slotResumeConnection_StartFromClientManager(qulonglong)"},
      {65, h, "sigResumeSession_StartToDaemonManager(qulonglong)", "slotResumeSession_StartFromClientManager(qulonglong)"},
      {67, h, "sigUnlinkConnection_StartToDaemonManager(qulonglong)", "slotUnlinkConnection_StartFromClientManager(qulonglong)"},
      {68, h, "sigSetSession_StartToDaemonManager(QVector<SessionInfo>,QVector<SessionInfo>)",
       "slotSetSessions_StartFromControlCenter(QVector<SessionInfo>,QVector<SessionInfo>)"},
      {69, cc, "sigSetSession_StartToDaemonManager(QVector<SessionInfo>,QVector<SessionInfo>)",
       "slotSetSessions_StartFromControlCenter(QVector<SessionInfo>,QVector<SessionInfo>)"},
      {70, cc, "sigRemoveSessionEnv_StartToDaemonManager(qulonglong)", "slotRemoveSessionEnv_StartFromControlCenter(qulonglong)"},
      {71, cc, "sigIssueConnectionSettingChange_StartToDaemonManager()", "slotWakeupAllAutoConnMonitor_StartFromGeneralSetting()"},
      {72, cc, "sigGetSvrFolderList(qulonglong,ustring)", "slotGetServerFolderList_StartFromControlCenter(qulonglong,ustring)"},
      {75, cc, "sigReloadSession_StartToDaemonManager(qulonglong)", "slotReloadSession_StartFromControlCenter(qulonglong)"},
      {76, jxm, "sigListShareDone_StartToDaemonManager()", "slotListShareDone_StartFromJXManager()"},
      {77, jxm, "sigReportAutoConnResult_StartToDaemonManager(qulonglong,int)",
       "slotHandleAutoConnResult_StartFromJXManager(qulonglong,int)"},
      {78, jxm, "sigRemoveSessions_StartToDaemonManager(std::list<uint64_t>)",
       "slotRemoveSessionEnv_StartFromJXManager(std::list<uint64_t>)"},
      {79, jxm, "sigPermChangeSessions_StartToDaemonManager(QVector<SessionInfo>)",
       "slotSessionPermChanged_StartFromJXManager(QVector<SessionInfo>)"},
      {80, jxm, "sigResumeSessionForMounted_StartToDaemonManager(qulonglong)",
       "slotResumeSessionForMounted_StartFromJXManager(qulonglong)"},
  };
  for (const Row& r : rows) {
    // "2" and "1" are the prefixes that Qt's SIGNAL() and SLOT() macros put before a signature.
    // disconnect() returns false when nothing matches, so a misspelt signature fails as well.
    const QByteArray sig = QByteArray("2") + r.signal;
    const QByteArray slot = QByteArray("1") + r.slot;
    // Removing it succeeds once: it was there, and only once.
    EXPECT_TRUE(QObject::disconnect(r.sender, sig.constData(), dm, slot.constData())) << "row " << r.row;
    EXPECT_FALSE(QObject::disconnect(r.sender, sig.constData(), dm, slot.constData())) << "row " << r.row;
  }
}

// A record emitted by the hub on the GUI thread reaches the daemon manager's thread intact.
TEST_F(WiringTest, RecordsArriveIntactOnTheDaemonManagersThread) {
  DaemonManager* dm = hub->daemonManager();
  // A bare receiver living on the daemon manager's thread. Using it as the connection's context
  // makes the lambda run on that thread, with the arguments copied through the event queue.
  QObject on_dm_thread;
  on_dm_thread.moveToThread(dm->thread());
  // Set last in the lambda, after the records are stored. Once the main thread reads true, it can
  // read the other variables without a race.
  std::atomic<bool> got{false};
  ConnectionEntry got_entry;
  QVector<SessionInfo> got_list;
  QThread* got_thread = nullptr;
  QObject::connect(hub.get(), &ClientManager::sigLinkJX_StartToDaemonManager, &on_dm_thread,
                   [&](ConnectionEntry e, QVector<SessionInfo> l) {
                     got_entry = e;
                     got_list = l;
                     got_thread = QThread::currentThread();
                     got = true;
                   });
  // Construction does not start the thread, and until its event loop runs the queued call would
  // just wait.
  dm->start();
  const ConnectionEntry sent = FullEntry();
  QVector<SessionInfo> list{Session(11, "docs"), Session(12, "\xe7\x85\xa7\xe7\x89\x87")};
  emit hub->sigLinkJX_StartToDaemonManager(sent, list);
  ASSERT_TRUE(PollUntil([&] { return got.load(); }));
  EXPECT_EQ(dm->thread(), got_thread);
  EXPECT_TRUE(sent.connection_info == got_entry.connection_info);
  // Compared separately, as is the password, so the check does not depend on which fields the
  // equality operator takes into account.
  EXPECT_EQ(sent.connection_info.ssl_cert_fingerprint, got_entry.connection_info.ssl_cert_fingerprint);
  EXPECT_EQ(sent.connection_info.password.c_str_utf8(), std::string(got_entry.connection_info.password.c_str_utf8()));
  EXPECT_TRUE(sent.proxy_info == got_entry.proxy_info);
  EXPECT_TRUE(sent.tunnel_info == got_entry.tunnel_info);
  ASSERT_EQ(2, got_list.size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(list[i].session_id, got_list[i].session_id);
    EXPECT_EQ(std::string(list[i].share_name.c_str_utf8()), got_list[i].share_name.c_str_utf8());
    EXPECT_EQ(list[i].view_id, got_list[i].view_id);
    EXPECT_EQ(list[i].enabled, got_list[i].enabled);
    EXPECT_EQ(list[i].share_version, got_list[i].share_version);
    EXPECT_EQ(std::string(list[i].sync_folder.c_str_utf8()), got_list[i].sync_folder.c_str_utf8());
    EXPECT_EQ(list[i].conn_id, got_list[i].conn_id);
    EXPECT_EQ(list[i].perm_mode, got_list[i].perm_mode);
    EXPECT_EQ(list[i].is_read_only, got_list[i].is_read_only);
    EXPECT_EQ(list[i].is_daemon_enable, got_list[i].is_daemon_enable);
  }
  emit hub->sigQuitDaemon_StartToDaemonManager();  // row 26: the thread ends
  // Returns once the thread has ended, so nothing can be writing to the local variables any more.
  dm->wait();
  EXPECT_FALSE(dm->thread()->isRunning());
  QObject::disconnect(hub.get(), nullptr, &on_dm_thread, nullptr);
  on_dm_thread.moveToThread(QThread::currentThread());
}

// Every other row, observed at its receiver.
TEST_F(WiringTest, EveryOtherRowReachesItsReceiver) {
  ClientManager* h = hub.get();
  DaemonManager* dm = h->daemonManager();
  MessageHandler* mh = h->messageHandler();
  VersionDownloadManager* vdm = h->versionDownloadManager();
  VersionBrowse* vb = h->versionBrowse();
  ControlCenterDialog* cc = h->controlCenter();
  SysTray* tray = h->tray();
  UITrayNotify* tn = h->trayUpdater();
  AutoUpdateChecker* checker = h->autoUpdateChecker();
  CIconUpdater* icons = h->iconUpdater();

  // 1, 9, 12-14 and then 2: the download manager on its own thread.
  vdm->start();
  PObject cmd;
  // This and the five emits below are queued to the download manager's thread, and events posted
  // from one thread to one receiver arrive in the order they were sent.
  emit mh->sigCommandDownloadManager_StartToDownloadManager(cmd);
  emit vb->sigDownloadVersion(VersionData(), PathInfo(), QStringLiteral("C:/save/a.txt"));
  emit cc->sigAbortDownload_StartToClientManager(7);
  emit cc->sigDeleteDownloadHistory_StartToClientManager(8);
  emit cc->sigUpdateDownloadProgress_StartToClientManager();
  // Has to be the last request: it also ends the thread, and without it the wait below would not
  // return.
  emit h->sigAbortAllDownload_StartToDownloadManager();
  vdm->wait();
  // Read only after the thread has ended, so the list is complete and no longer being changed.
  EXPECT_EQ((QStringList{"command", "download", "abort 7", "delete 8", "progress", "abort_all"}), vdm->requests());
  EXPECT_FALSE(vdm->isThreadRunning());

  // 5-7: the share-link balloons.
  emit vdm->sigShareLinkDone(QStringLiteral("a.txt"), QStringLiteral("https://127.0.0.1/s/1"));
  emit vdm->sigShareLinkFail(QStringLiteral("b.txt"));
  emit vdm->sigShareLinkNoHost(QStringLiteral("c.txt"));
  // No waiting is needed: Qt compares the emitting thread with the receiver's, and both are the
  // GUI thread here, even though the download manager itself lives on another one.
  ASSERT_EQ(3, tray->balloons().size());
  EXPECT_EQ(QStringLiteral("Sharing a.txt"), tray->balloons()[0].title);
  EXPECT_EQ(QStringLiteral("Sharing b.txt"), tray->balloons()[1].title);
  EXPECT_EQ(QStringLiteral("Sharing c.txt"), tray->balloons()[2].title);

  // 8, 10, 11. The dialog lists (through the test's listing, which fails) and answers with
  // its boxes.
  PathInfo pi;
  pi.view_id = 42;
  pi.relative_path = U("/docs/report.txt");
  QList<uint64_t> listed;
  // Replaces the listing so that no server is needed. Returning -1 makes it fail, which leads the
  // dialog to its error box.
  VersionBrowse::setListVersionsForTest(
      [&listed](QList<VersionData>*, const ConnectionEntry&, const ustring&, uint64_t view_id) {
        listed << view_id;
        return -1;
      });
  {
    // Must exist before the emit, since the message box blocks the emit until somebody answers it.
    testsupport::BoxAnswer failed(testsupport::ClickRole(QMessageBox::AcceptRole));
    emit vdm->sigLaunchVersionBrowse(pi);
    // The listing captures a local variable by reference, so it is taken out again as soon as it
    // has been used.
    VersionBrowse::setListVersionsForTest(nullptr);
    // Exactly one listing with view 42 shows that the path record reached the dialog and was not
    // asked for twice.
    EXPECT_EQ(QList<uint64_t>{42u}, listed);
    // The title is the last part of the path: "/docs/report.txt" gives "report.txt".
    EXPECT_EQ(QStringLiteral("report.txt"), vb->windowTitle());
    EXPECT_EQ(std::vector<std::string>{uiString(125).toStdString()}, failed.texts);
  }
  {
    // A second answerer in its own block, so that its recorded texts hold only the box raised by
    // the busy signal.
    testsupport::BoxAnswer busy(testsupport::ClickRole(QMessageBox::AcceptRole));
    emit vdm->sigAllDownloadTaskBusy();
    EXPECT_EQ(std::vector<std::string>{uiString(202).toStdString()}, busy.texts);
  }
  vb->hide();
  QSignalSpy table(cc, &ControlCenterDialog::sigRefreshDownloadTable_StartToDownloadPage);
  DownloadTaskData task;
  task.task_id = 5;
  emit vdm->sigRefreshDownloadTable({task});
  ASSERT_EQ(1, table.count());
  // The first index picks the emission, the second the argument. The list inside the QVariant can
  // be read back only because its type is registered.
  EXPECT_EQ(5, table[0][0].value<QList<DownloadTaskData>>().at(0).task_id);

  // 15, 16.
  emit tn->sigSetNewShareActionVisible_StartToTray(true);
  emit tn->sigUpdateTrayIcon_StartToTray(true);
  // The whole list is compared, so a connection made twice, which would record two entries, fails
  // here.
  EXPECT_EQ(QList<bool>{true}, tray->newShareVisible());
  EXPECT_EQ(QList<bool>{true}, tray->redraws());

  // 17: the timer drives the icon updater on its thread.
  icons->start();
  // The timer lives on the GUI thread and fires only while events are being run, which PollUntil()
  // takes care of.
  h->iconRefreshTimer()->start(1);
  EXPECT_TRUE(PollUntil([&] { return icons->passCount() > 0; }));
  // The timer stops before the updater so that no further passes are requested while its thread is
  // shutting down.
  h->iconRefreshTimer()->stop();
  icons->stop();

  // 19-24.
  emit h->sigBlockUI_StartToControlCenterAndTray();
  EXPECT_TRUE(cc->uiBlocked());
  EXPECT_TRUE(tray->menuBlocked());
  emit h->sigUnblockUI_StartToControlCenterAndTray();
  EXPECT_FALSE(cc->uiBlocked());
  EXPECT_FALSE(tray->menuBlocked());
  emit h->sigBlockSystemTrayMenu_StartToTray();
  EXPECT_TRUE(tray->menuBlocked());
  // The tray-only signal must leave the control centre alone; this separates it from sigBlockUI,
  // which blocks both.
  EXPECT_FALSE(cc->uiBlocked());
  emit h->sigUnblockSystemTrayMenu_StartToTray();
  EXPECT_FALSE(tray->menuBlocked());
  // The control centre was blocked once, by sigBlockUI. The tray was blocked twice, by that signal
  // and by its own.
  EXPECT_EQ(1, cc->blockCount());
  EXPECT_EQ(2, tray->blockCount());

  // 29, 31, 32.
  ConnectionEntry e = FullEntry();
  // Stays connected to the end of the test: the relink answer of rows 48-53 adds a second emission
  // to the one counted here.
  QSignalSpy relinked(cc, &ControlCenterDialog::sigUpdateConnectionInfo_StartToSyncTaskPage);
  emit h->sigRelinkJX_FinishToControlCenter(e);
  ASSERT_EQ(1, relinked.count());
  EXPECT_EQ(e.connection_info.conn_id, relinked[0][0].value<ConnectionEntry>().connection_info.conn_id);
  // A starting value, since earlier steps may already have refreshed the menu. The later checks
  // count on from it, up to refreshes + 4, so a new refresh put in between shifts them all.
  const int refreshes = tray->folderMenuRefreshes();
  emit h->sigRefreshSystrayFolderMenu_StartToTray();
  EXPECT_EQ(refreshes + 1, tray->folderMenuRefreshes());
  emit h->sigPackageUpdate_StartToAutoUpdateChecker();
  // The request is counted even though the temporary root holds no ruvane.exe to launch.
  EXPECT_EQ(1, checker->checkCount());

  // 36-39: the tray's block, the daemon manager's refresh and unblock.
  emit tray->sigBlockUI();
  EXPECT_TRUE(cc->uiBlocked());
  emit dm->sigRefreshSyncFolderMenu_StartToTray();
  EXPECT_EQ(refreshes + 2, tray->folderMenuRefreshes());
  // Blocked by hand, so that the unblocking checked below is a visible change for the tray as well
  // as for the control centre.
  tray->blockSystemTrayMenu();
  emit dm->sigUnblockUI_StartToControlCenterAndTray();
  EXPECT_FALSE(cc->uiBlocked());
  EXPECT_FALSE(tray->menuBlocked());

  // 40, 41 (not the last connection).
  emit dm->sigDaemonCrash_StartToClientManager();
  // Comparing the complete list also proves that none of the steps before this one raised an error
  // box.
  EXPECT_EQ(QStringList{"Kestrova Tessary|An unknown issue has occurred, please restart Tessary."}, error_boxes);
  QSignalSpy reload(h, &ClientManager::sigReloadJXList_StartToControlCenter);
  // Blocked first, because otherwise the check that unlinking unblocks the control centre would
  // pass without anything happening.
  cc->slotBlockControlCenterUI();
  emit dm->sigUnlinkConnection_FinishToClientManager(false);
  EXPECT_EQ(1, reload.count());
  EXPECT_EQ(refreshes + 3, tray->folderMenuRefreshes());
  EXPECT_FALSE(cc->uiBlocked());

  // 42-47: relayed by the control centre, and its session status slot.
  QSignalSpy folders(cc, &ControlCenterDialog::sigReturnSvrFolderList);
  QSignalSpy add_jx(cc, &ControlCenterDialog::sigAddJX_StartToSyncTaskPage);
  QSignalSpy del_jx(cc, &ControlCenterDialog::sigDeleteJX_StartToSyncTaskPage);
  QSignalSpy add_sess(cc, &ControlCenterDialog::sigAddSession_StartToJXWidget);
  QSignalSpy del_sess(cc, &ControlCenterDialog::sigDeleteSession_StartToJXWidget);
  QSignalSpy sess_status(cc, &ControlCenterDialog::sigUpdateSessionStatus_StartToSessionWidget);
  // The ids 3 to 7 differ from signal to signal, so two crossed connections would deliver the
  // wrong number.
  emit dm->sigReturnSvrFolderList_StartToControlCenter(3, U("/a"), 0, std::list<ustring>{U("x"), U("y")});
  emit dm->sigAddJX_StartToControlCenter(e);
  emit dm->sigDeleteJX_StartToControlCenter(4);
  emit dm->sigAddSession_StartToControlCenter(Session(5, "s"));
  emit dm->sigDeleteSession_StartToControlCenter(6);
  emit dm->sigUpdateSessionStatus_StartToControlCenter(7);
  ASSERT_EQ(1, folders.count());
  // Argument 3 is the folder list; its two entries must survive the relay.
  EXPECT_EQ(2u, folders[0][3].value<std::list<ustring>>().size());
  ASSERT_EQ(1, add_jx.count());
  EXPECT_EQ(e.connection_info.conn_id, add_jx[0][0].value<ConnectionEntry>().connection_info.conn_id);
  ASSERT_EQ(1, del_jx.count());
  EXPECT_EQ(4u, del_jx[0][0].toULongLong());
  ASSERT_EQ(1, add_sess.count());
  EXPECT_EQ(5u, add_sess[0][0].value<SessionInfo>().session_id);
  ASSERT_EQ(1, del_sess.count());
  EXPECT_EQ(6u, del_sess[0][0].toULongLong());
  ASSERT_EQ(1, sess_status.count());
  EXPECT_EQ(7u, sess_status[0][0].toULongLong());

  // 48-53: each answer unblocks.
  const int unblocks = cc->unblockCount();
  emit dm->sigPauseConnection_FinishToClientManager(1);
  emit dm->sigResumeConnection_FinishToClientManager(1);
  emit dm->sigPauseSession_FinishToClientManager(1);
  emit dm->sigResumeSession_FinishToClientManager(1);
  // Four answers, one unblock each. The counter is used because the blocked flag alone could not
  // show that every answer did its part.
  EXPECT_EQ(unblocks + 4, cc->unblockCount());
  QSignalSpy link_done(h, &ClientManager::sigLinkJXDone_StartToControlCenter);
  emit dm->sigLinkJX_FinishToClientManager(e);
  ASSERT_EQ(1, link_done.count());
  // Linking a connection refreshes the tray's folder menu, the fourth refresh since the starting
  // value was taken.
  EXPECT_EQ(refreshes + 4, tray->folderMenuRefreshes());
  emit dm->sigRelinkJX_FinishToClientManager(e);
  EXPECT_EQ(2, relinked.count());
  // The four answers above plus the link and the relink make six.
  EXPECT_EQ(unblocks + 6, cc->unblockCount());

  // 54.
  emit dm->sigPackageVersionCheck_StartToClientManager();
  EXPECT_EQ(2, checker->checkCount());

  // 58, 60, 62, 64, 66: blocked, then handed on.
  struct Forward {
    // Pointers to the incoming and the outgoing signal, so that one loop body serves all five
    // pairs.
    void (ControlCenterDialog::*from)(qulonglong);
    void (ClientManager::*to)(qulonglong);
  };
  for (const Forward& f : {Forward{&ControlCenterDialog::sigPauseConnection_StartToClientManager,
                                   &ClientManager::sigPauseConnection_StartToDaemonManager},
                           Forward{&ControlCenterDialog::sigPauseSession_StartToClientManager,
                                   &ClientManager::sigPauseSession_StartToDaemonManager},
                           Forward{&ControlCenterDialog::sigResumeConnection_StartToClientManager,
                                   &ClientManager::sigResumeConnection_StartToDaemonManager},
                           Forward{&ControlCenterDialog::sigResumeSession_StartToClientManager,
                                   &ClientManager::sigResumeSession_StartToDaemonManager},
                           Forward{&ControlCenterDialog::sigUnlinkConnection_StartToClientManager,
                                   &ClientManager::sigUnlinkConnection_StartToDaemonManager}}) {
    QSignalSpy block(h, &ClientManager::sigBlockUI_StartToControlCenterAndTray);
    QSignalSpy out(h, f.to);
    // The context object for both lambdas. It is destroyed at the end of each round, which
    // disconnects them before the vector they write to becomes invalid.
    QObject order;
    std::vector<std::string> seen;
    QObject::connect(h, &ClientManager::sigBlockUI_StartToControlCenterAndTray, &order, [&] { seen.push_back("block"); });
    QObject::connect(h, f.to, &order, [&](qulonglong) { seen.push_back("request"); });
    // The inner parentheses are required, since a call binds more tightly than the
    // pointer-to-member operator.
    emit(cc->*f.from)(99);
    // The block must come first, so that the user can't start another action between the request
    // and its answer.
    EXPECT_EQ((std::vector<std::string>{"block", "request"}), seen);
    ASSERT_EQ(1, out.count());
    EXPECT_EQ(99u, out[0][0].toULongLong());
  }

  // 73, 74.
  emit cc->sigBlockSystemTrayMenu_StartToTray();
  EXPECT_TRUE(tray->menuBlocked());
  emit cc->sigUnblockSystemTrayMenu_StartToTray();
  EXPECT_FALSE(tray->menuBlocked());

  // 55-57: the wizards (2 and 3 for a stored connection).
  const uint64_t id = AddConnection();
  emit cc->sigLaunchLinkNewJXWizard();
  ASSERT_NE(nullptr, h->wizard());
  EXPECT_EQ(1, h->wizard()->mode());
  ConnectionEntry stored;
  // Only the id is filled in, and it is the id of the connection just stored in sys.sqlite.
  stored.connection_info.conn_id = id;
  emit cc->sigLaunchLinkNewSessionWizard(stored);
  EXPECT_EQ(2, h->wizard()->mode());
  // The wizard must work on the connection that was passed in, which the id shows; the mode alone
  // would not reveal a mix-up.
  EXPECT_EQ(id, h->wizard()->connectionInfo().conn_id);
  emit cc->sigLaunchRelinkConnection_StartToClientManager(stored);
  EXPECT_EQ(3, h->wizard()->mode());
  EXPECT_TRUE(h->wizard()->isVisible());
  // Leaves no wizard window open when the hub is torn down.
  h->wizard()->hide();
}

}  // namespace
