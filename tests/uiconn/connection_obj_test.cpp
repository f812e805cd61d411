// The connection object: the auto-connect interval by route, what each auto-connect result
// does to the records in memory and in sys.sqlite, the cancel signal, the monotonic time of the
// last connection, and the records copied and replaced from several threads at once.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <atomic>
#include <list>
#include <string>
#include <thread>

#include "connection-obj.h"
#include "monitor-thread.h"
#include "monitor_fixture.h"
#include "monotonic-clock.h"
#include "nas_sim.h"
#include "nas_user.h"
#include "proto-common.h"
#include "uiconn_fixture.h"

namespace {

using uiconntest::App;
using uiconntest::PollUntil;
using uiconntest::Reports;
using uiconntest::SteppedSleep;
using uiconntest::StopHeld;
using uiconntest::UiConnTest;

class ConnObj : public UiConnTest {
 protected:
  void SetUp() override {
    UiConnTest::SetUp();
    App();
    OpenDb();
  }
  void TearDown() override {
    SetAutoConnTestForTest(nullptr);
    SetMonitorSleepForTest(nullptr);
    SetUiMonotonicClock(nullptr);
    UiConnTest::TearDown();
  }

  ConnectionEntry Stored(int c_mode, const char* jx_id = "db-0001") {
    ConnectionEntry e;
    ConnectionInfo& c = e.connection_info;
    c.c_mode = c_mode;
    c.server_name = "nas.test";
    c.server_ip = "10.1.2.3";
    c.server_port = 6690;
    c.zephrel_mode = "WAN";
    c.username = "alice";
    c.password = "pw";
    c.session = "S1";
    c.jx_id = jx_id;
    c.protocol_version = 70;
    c.linked = 1;
    e.proxy_info.use_proxy = true;
    e.proxy_info.proxy_ip = "10.9.9.9";
    e.proxy_info.proxy_port = 3128;
    EXPECT_EQ(0, SystemDB::setConnectionEntry(c, e.proxy_info, e.tunnel_info));
    return e;
  }
  static ConnectionEntry Row(uint64_t conn_id) {
    ConnectionEntry row;
    EXPECT_EQ(0, SystemDB::getConnectionEntryByConnID(conn_id, row));
    return row;
  }
  static bool SameRoute(const ConnectionEntry& a, const ConnectionEntry& b) {
    return a.connection_info == b.connection_info && a.proxy_info == b.proxy_info &&
           a.tunnel_info == b.tunnel_info;
  }
};

TEST_F(ConnObj, TheAutoConnectIntervalFollowsTheRouteAtEveryStart) {
  const struct {
    int c_mode, interval;
  } table[] = {{0x105, 300}, {0x102, 300}, {0x103, 300}, {0x104, 300}, {0x125, 300},
               {0x115, 300}, {0x101, 1800}, {0x111, 1800}, {0x1, 1800}, {0x2, 1800},
               {0x3, 1800}};
  for (const auto& r : table) EXPECT_EQ(r.interval, ConnectionObj::autoConnInterval(r.c_mode)) << r.c_mode;

  SetAutoConnTestForTest([](ConnectionInfo&, ProxyInfo&, TunnelInfo&) { return -256; });
  for (const auto& r : {std::make_pair(0x105, 300), std::make_pair(0x101, 1800),
                        std::make_pair(0x2, 1800)}) {
    ConnectionObj obj(Stored(r.first, ("db-" + std::to_string(r.first)).c_str()));
    Reports reports;
    reports.Attach(obj);
    AutoConnMonitorThread& m = *obj.autoConnMonitor();
    EXPECT_EQ(300, m.interval.load()) << "as constructed";
    for (int start = 1; start <= 2; ++start) {
      SteppedSleep sleep;
      m.setSleepForTest(sleep.Function());
      m.interval = 5;  // as the registry sets it between starts
      obj.startAutoConnMonitor();
      EXPECT_EQ(r.second, m.interval.load()) << r.first << " start " << start;
      ASSERT_TRUE(reports.WaitCount(static_cast<size_t>(start)));
      ASSERT_TRUE(StopHeld(m, sleep, [&] { obj.stopAutoConnMonitor(); }));
      EXPECT_EQ(AC_CONNECT_FAIL, reports.Got().back().second);
    }
  }
}

TEST_F(ConnObj, AResultOtherThanARouteChangeChangesNothingAndIsReported) {
  const ConnectionEntry stored = Stored(0x2);
  const uint64_t id = stored.connection_info.conn_id;
  ConnectionObj obj(stored);
  Reports reports;
  reports.Attach(obj);
  ConnectionInfo other = stored.connection_info;
  other.server_ip = "10.7.7.7";
  other.server_port = 7000;
  other.c_mode = 0x3;
  other.jx_id = "db-0002";
  ProxyInfo no_proxy;
  TunnelInfo tunnel;
  tunnel.use_tunnel = true;
  tunnel.tunnel_ip = "10.8.8.8";
  tunnel.tunnel_port = 443;
  const ConnectionEntry row_before = Row(id);
  const int results[] = {AC_CONNECT_FAIL, AC_NO_CHANGE,  AC_JX_ID_CHANGE,   AC_UNSUPPORT_OLD_SERVER,
                         AC_UNSUPPORT_OLD_CLIENT, AC_AUTH_FAIL, AC_ABORTED, AC_SSL_VERIFY_FAIL};
  for (int r : results) obj.handleAutoConnResult(r, other, no_proxy, tunnel);
  EXPECT_TRUE(SameRoute(stored, obj.connEntry()));
  EXPECT_TRUE(SameRoute(row_before, Row(id)));
  const auto got = reports.Got();
  ASSERT_EQ(sizeof results / sizeof results[0], got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(id, got[i].first);
    EXPECT_EQ(results[i], got[i].second);
  }
}

// The cycle's records are a copy from its start; what the registry changed since (here the
// session) stays, and the route found replaces the stored one in memory and in the row whose
// jx_id matches.
TEST_F(ConnObj, ARouteChangeReplacesTheRouteInMemoryAndInTheMatchingRow) {
  const ConnectionEntry other_nas = Stored(0x2, "db-0009");
  const ConnectionEntry stored = Stored(0x105, "db-0001");
  const uint64_t id = stored.connection_info.conn_id;
  const ConnectionEntry other_row = Row(other_nas.connection_info.conn_id);
  ConnectionObj obj(stored);
  Reports reports;
  reports.Attach(obj);

  const ConnectionEntry cycle = obj.connEntry();
  ConnectionEntry changed = obj.connEntry();
  changed.connection_info.session = "S2";
  obj.setConnEntry(changed);

  ConnectionInfo found = cycle.connection_info;
  found.server_ip = "127.0.0.1";
  found.server_port = 7001;
  found.c_mode = 0x125;
  found.zephrel_mode = "Zephrel";
  found.protocol_version = 75;
  ProxyInfo no_proxy;
  TunnelInfo tunnel;
  tunnel.use_tunnel = true;
  tunnel.tunnel_ip = "10.8.8.8";
  tunnel.tunnel_port = 443;
  obj.handleAutoConnResult(AC_CONNECTION_CHANGE, found, no_proxy, tunnel);

  for (const ConnectionEntry& e : {obj.connEntry(), Row(id)}) {
    EXPECT_EQ(id, e.connection_info.conn_id);
    EXPECT_EQ("127.0.0.1", std::string(e.connection_info.server_ip.c_str_utf8()));
    EXPECT_EQ(7001, e.connection_info.server_port);
    EXPECT_EQ(0x125, e.connection_info.c_mode);
    EXPECT_EQ("Zephrel", std::string(e.connection_info.zephrel_mode.c_str_utf8()));
    EXPECT_EQ(75, e.connection_info.protocol_version);
    EXPECT_EQ("S2", std::string(e.connection_info.session.c_str_utf8()));
    EXPECT_EQ(no_proxy.proxy_ip, e.proxy_info.proxy_ip);
    EXPECT_FALSE(e.proxy_info.use_proxy);
    EXPECT_TRUE(e.tunnel_info.use_tunnel);
    EXPECT_EQ("10.8.8.8", e.tunnel_info.tunnel_ip);
    EXPECT_EQ(443, e.tunnel_info.tunnel_port);
  }
  EXPECT_TRUE(SameRoute(other_row, Row(other_nas.connection_info.conn_id)));
  const auto got = reports.Got();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(id, got[0].first);
  EXPECT_EQ(AC_CONNECTION_CHANGE, got[0].second);
}

TEST_F(ConnObj, CancelRaisesItsSignalWhetherOrNotTheShareMonitorRuns) {
  NasSim nas;
  ASSERT_TRUE(nas.Start()) << nas.error();
  ConnectionEntry e = Stored(0x2);
  e.connection_info.server_ip = "127.0.0.1";
  e.connection_info.server_port = nas.port();
  e.connection_info.use_ssl = false;
  ConnectionObj obj(e);
  QSignalSpy done(&obj, &ConnectionObj::sigListShareDone_StartToJXManager);
  obj.cancelShareMonitor();
  EXPECT_EQ(1, done.count());

  SteppedSleep sleep;
  SetMonitorSleepForTest(sleep.Function());  // as for monitors that the registry makes
  obj.startShareMonitor();
  ASSERT_TRUE(sleep.WaitSlept(1));
  obj.cancelShareMonitor();
  EXPECT_EQ(2, done.count());
  EXPECT_TRUE(obj.shareMonitor()->isRunning()) << "the monitor itself is not touched";
  ASSERT_TRUE(StopHeld(*obj.shareMonitor(), sleep, [&] { obj.stopShareMonitor(); }));
  obj.stopShareMonitor();  // a stopped monitor: only the line
  const std::string log = LogText();
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "connection-obj", "shareMonitor cancel")) << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "connection-obj", "shareMonitor start")) << log;
}

TEST_F(ConnObj, TheLastConnectedTimeIsTheMonotonicClocks) {
  SetUiMonotonicClock([] { return int64_t{86399000}; });  // a second before a day's end
  ConnectionObj obj(Stored(0x2));
  EXPECT_EQ(86399000, obj.m_last_connected_time);
  EXPECT_EQ(0, obj.m_status);
  EXPECT_EQ(0, obj.m_error);
  EXPECT_FALSE(obj.shareMonitor()->isRunning());
  EXPECT_FALSE(obj.autoConnMonitor()->isRunning());
  EXPECT_EQ(60, obj.shareMonitor()->interval.load());
  EXPECT_EQ(AC_NONE, obj.autoConnMonitor()->result.load());
  SetUiMonotonicClock(nullptr);
  const int64_t a = UiMonotonicMs();
  const int64_t b = UiMonotonicMs();
  EXPECT_LE(a, b);
}

// Both monitors back to back: share cycles copy the records while auto-connect cycles replace
// them and a reader copies them too. Run under ThreadSanitizer, this shows the records' lock.
TEST_F(ConnObj, RecordsCopiedAndReplacedFromThreeThreads) {
  NasSim nas;
  ASSERT_TRUE(testsupport::StartNasForUser(nas, "alice", "pw", "S1"));
  ConnectionEntry stored = Stored(0x2);
  stored.connection_info.server_ip = "127.0.0.1";
  stored.connection_info.server_port = nas.port();
  stored.connection_info.use_ssl = false;
  stored.proxy_info = ProxyInfo();
  ConnectionObj obj(stored);

  // Every search finds a route with a longer address text than the last.
  std::atomic<int> searches{0};
  const int nas_port = nas.port();
  SetAutoConnTestForTest([&](ConnectionInfo& info, ProxyInfo&, TunnelInfo& tunnel) {
    const int n = ++searches;
    info.server_ip = "127.0.0.1";
    info.server_port = nas_port;
    info.c_mode = n % 2 ? 0x2 : 0x3;
    tunnel.use_tunnel = false;
    tunnel.tunnel_ip = std::string(static_cast<size_t>(16 + n % 64), 't');
    return 0;
  });
  Reports reports;
  reports.Attach(obj);
  std::atomic<int> lists{0};
  QObject receiver;
  QObject::connect(obj.shareMonitor(), &ShareMonitorThread::sigListViewDone_StartToConnectionObj,
                   &receiver, [&] { ++lists; });
  SteppedSleep share_sleep, auto_sleep;
  share_sleep.Free();
  auto_sleep.Free();
  obj.shareMonitor()->setSleepForTest(share_sleep.Function());
  obj.autoConnMonitor()->setSleepForTest(auto_sleep.Function());
  obj.shareMonitor()->interval = 0;
  obj.startShareMonitor();
  obj.startAutoConnMonitor();
  obj.autoConnMonitor()->interval = 0;

  size_t reads = 0;
  ASSERT_TRUE(PollUntil([&] {
    const ConnectionEntry e = obj.connEntry();
    reads += e.tunnel_info.tunnel_ip.size() > 0 ? 1 : 0;
    return lists >= 300 && searches >= 300;
  }, 240));
  obj.stopShareMonitor();
  obj.stopAutoConnMonitor();
  EXPECT_GT(reads, 0u);
  const auto got = reports.Got();
  ASSERT_FALSE(got.empty());
  for (const auto& r : got) {
    EXPECT_EQ(AC_CONNECTION_CHANGE, r.second);
  }
  EXPECT_EQ(stored.connection_info.conn_id, obj.connId());
}

}  // namespace
