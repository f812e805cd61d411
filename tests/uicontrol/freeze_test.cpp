// The window never waits on a NAS: while the daemon manager's thread pauses a connection whose
// auto-connect test is held by the NAS simulator, the GUI thread's reads of the registry (a row
// clicked, a status update) go through at once.
#include <QElapsedTimer>
#include <QTableWidget>
#include <QTest>

#include <atomic>
#include <string>
#include <thread>

#include "control_fixture.h"
#include "daemon-manager.h"
#include "monitor-thread.h"
#include "nas_sim.h"
#include "proto-common.h"
#include "proto-ui.h"

namespace controltest {
namespace {

std::atomic<int> g_nas_port{0};

// The auto-connect cycle's test: one test-connection exchange with the simulator.
int TestAtTheSimulator(ConnectionInfo&, ProxyInfo&, TunnelInfo&) {
  Tessary t;
  t.SetServer("127.0.0.1", g_nas_port.load());
  int version = 0;
  std::string database_id, server_id;
  return t.TestConnection(version, database_id, server_id) == 0 ? 0 : -1;
}

class FreezeTest : public ControlTest {
 protected:
  void TearDown() override {
    if (dm_) {
      QMetaObject::invokeMethod(dm_.get(), "quitDaemon", Qt::QueuedConnection);
      dm_->wait();
      dm_.reset();
    }
    ControlTest::TearDown();
  }
  std::unique_ptr<DaemonManager> dm_;
};

TEST_F(FreezeTest, APauseThatWaitsOnTheNasLeavesTheWindowResponsive) {
  NasSim nas;
  ASSERT_TRUE(nas.Start()) << nas.error();
  g_nas_port = nas.port();
  Json::Value hang(Json::objectValue);
  hang["hang"] = true;
  ASSERT_TRUE(nas.Script(SCMD_TEST_CONN, hang));
  SetAutoConnTestForTest(TestAtTheSimulator);

  ControlCenterDialog cc;
  const ConnectionEntry e = AddConnection("nas-a", /*linked=*/1);
  const quint64 conn = e.connection_info.conn_id;
  const SessionInfo s = AddSession(conn, "docs", "C:\\sync\\docs", 2);
  Show(cc, e, {s});
  cc.show();
  SessionWidget* row = Row(cc, conn, s.session_id);
  ASSERT_NE(nullptr, row);
  EXPECT_EQ(46, row->iconId());
  ASSERT_TRUE(nas.WaitHangs(1)) << "the auto-connect test never reached the simulator";

  dm_.reset(new DaemonManager(nullptr));
  QObject::connect(dm_.get(), &DaemonManager::sigUpdateSessionStatus_StartToControlCenter, &cc,
                   &ControlCenterDialog::slotUpdateSessionStatus_StartFromDaemonManager);
  std::atomic<bool> paused{false};
  QObject::connect(dm_.get(), &DaemonManager::sigPauseConnection_FinishToClientManager, &cc,
                   [&paused](quint64) { paused = true; });
  dm_->start();
  ASSERT_TRUE(QMetaObject::invokeMethod(dm_.get(), "slotPauseConnection_StartFromClientManager",
                                        Qt::QueuedConnection, Q_ARG(qulonglong, conn)));

  // The pause has stored its state and now waits for the held cycle.
  ASSERT_TRUE(testsupport::PollEventsUntil([&] {
    int status = -1;
    return Mgr()->getConnectionStatus(conn, &status) == 0 && status == 2;
  }));
  ASSERT_FALSE(paused.load());

  // A 100 ms timer on the GUI thread, a click on the row and a status update meanwhile.
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0, worst_late = 0;
  int ticks = 0;
  QTimer timer;
  timer.setInterval(100);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    worst_late = std::max(worst_late, now - last - 100);
    last = now;
    ++ticks;
  });
  timer.start();
  QList<bool> buttons;
  QObject::connect(&cc, &ControlCenterDialog::sigUpdateButtonStatus_StartToSyncTaskPage,
                   [&buttons](bool can_pause) { buttons << can_pause; });
  QTableWidget* table = cc.syncTaskPage()->block(0)->sessionTable();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, table->visualItemRect(table->item(0, 0)).center());
  std::thread update([&cc, id = s.session_id] {
    QMetaObject::invokeMethod(&cc, "slotUpdateSessionStatus_StartFromDaemonManager", Qt::QueuedConnection,
                              Q_ARG(qulonglong, id));
  });
  update.join();
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return ticks >= 10; }));
  EXPECT_FALSE(paused.load()) << "the NAS let the cycle go before the test was done";
  EXPECT_LT(worst_late, 1000);
  // The click and the update each read the session, paused by now.
  EXPECT_EQ((QList<bool>{false, false}), buttons);
  EXPECT_EQ(row->sessionInfo(), cc.selectedSession());
  EXPECT_EQ(47, row->iconId());
  EXPECT_EQ(uiString(155), row->iconLabel()->toolTip());

  // The NAS answers: the pause ends, and its update reaches the row.
  QSignalSpy updates(&cc, &ControlCenterDialog::sigUpdateSessionStatus_StartToSessionWidget);
  ASSERT_TRUE(nas.Release(SCMD_TEST_CONN));
  ASSERT_TRUE(testsupport::PollEventsUntil([&] { return paused.load() && updates.count() >= 1; }));
  EXPECT_EQ(s.session_id, updates[0][0].toULongLong());
  EXPECT_EQ(47, row->iconId());
  EXPECT_EQ(uiString(155), row->iconLabel()->toolTip());
  int status = -1;
  EXPECT_EQ(0, Mgr()->getSessionStatus(s.session_id, &status));
  EXPECT_EQ(3, status);
  SetAutoConnTestForTest(nullptr);
}

}  // namespace
}  // namespace controltest
