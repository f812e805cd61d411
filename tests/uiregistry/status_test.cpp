// The status codes: one NAS's status from its error, status and sessions, the tray's status
// over all connections, the daemon's connection states, connection errors and auto-connect
// results.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "registry_fixture.h"

namespace registrytest {
namespace {

using Sessions = std::vector<std::pair<int, int>>;  // status, error

// What getJXStatus does with its `all_error` output. UNTOUCHED goes with the cases that a
// connection error or a status of 2 or 3 settles before the sessions are looked at; the other two
// are for cases decided by the sessions.
enum AllError { UNTOUCHED, ALL_FALSE, ALL_TRUE };

struct NasCase {
  const char* what;
  int conn_error;
  int conn_status;
  Sessions sessions;
  bool others_have_sessions;  // another connection holds a session
  int expected;
  AllError all_error;
};

// Feeds raw numbers into the registry and compares the codes that come out. Most tests are tables
// whose cases build their own connections and call Reset() at the end, so nothing leaks into the
// next one. Time is the fixture's `now_ms_`, moved by hand, so the 30 s rule is tested without
// waiting.
class StatusTest : public RegistryTest {};

TEST_F(StatusTest, NasStatusFromTheErrorThenTheStatusThenTheSessions) {
  // Rows put the connection's error before its status. The first row has both: error -5 gives 13
  // although status 2 alone would give 2. Error -8 falls through to the sessions. There a single
  // healthy session is enough to keep all_error false: {1, -2} beside {1, 0} gives 7, while {1,
  // -2} beside {1, -3} gives 10 and true. Two sessions with the same -4 give 9. Errors -6 and -7
  // give 0 but still count for all_error.
  const std::vector<NasCase> cases = {
      {"error -5 before status 2", -5, 2, {{1, 0}}, false, 13, UNTOUCHED},
      {"error -1", -1, 0, {{1, 0}}, false, 1, UNTOUCHED},
      {"error -7", -7, 0, {{1, 0}}, false, 4, UNTOUCHED},
      {"error -6", -6, 0, {{1, 0}}, false, 5, UNTOUCHED},
      {"error -4", -4, 0, {{1, 0}}, false, 6, UNTOUCHED},
      {"error -3", -3, 0, {{1, 0}}, false, 12, UNTOUCHED},
      {"error -2", -2, 2, {{1, 0}}, false, 11, UNTOUCHED},
      {"error -8 counts as none", -8, 0, {{1, 0}}, false, 0, ALL_FALSE},
      {"paused", 0, 2, {{1, 0}}, false, 2, UNTOUCHED},
      {"disabled", 0, 3, {{1, 0}}, false, 15, UNTOUCHED},
      {"up to date and paused", 0, 0, {{1, 0}, {3, 0}}, false, 0, ALL_FALSE},
      {"all paused", 0, 0, {{3, 0}, {3, 0}}, false, 2, ALL_FALSE},
      {"one syncing", 0, 0, {{1, 0}, {2, 0}}, false, 3, ALL_FALSE},
      {"one not reported", 0, 0, {{1, 0}, {0, 0}}, false, 3, ALL_FALSE},
      {"no session of its own", 0, 0, {}, true, 2, ALL_TRUE},
      {"no session at all", 0, 0, {}, false, 15, ALL_TRUE},
      {"errors -2 and -3", 0, 0, {{1, -2}, {1, -3}}, false, 10, ALL_TRUE},
      {"two -4", 0, 0, {{1, -4}, {3, -4}}, false, 9, ALL_TRUE},
      {"one -7", 0, 0, {{1, -7}}, false, 0, ALL_TRUE},
      {"one -1", 0, 0, {{1, -1}}, false, 10, ALL_TRUE},
      {"one -2 beside one without", 0, 0, {{1, -2}, {1, 0}}, false, 7, ALL_FALSE},
      {"one -3", 0, 0, {{1, -3}}, false, 8, ALL_TRUE},
      {"one -5", 0, 0, {{1, -5}}, false, 14, ALL_TRUE},
      {"one -9", 0, 0, {{1, -9}}, false, 16, ALL_TRUE},
      {"one -10", 0, 0, {{1, -10}}, false, 10, ALL_TRUE},
      {"one -11", 0, 0, {{1, -11}}, false, 10, ALL_TRUE},
      {"one -6", 0, 0, {{1, -6}}, false, 0, ALL_TRUE},
  };
  for (const NasCase& c : cases) {
    SCOPED_TRACE(c.what);
    const quint64 id = AddConnection("jx-a", 0x2, 0);
    // Separates two cases that look alike from the connection itself: without sessions it gets 2
    // if another connection has one, and 15 if the registry holds none at all.
    if (c.others_have_sessions) AddSession(AddConnection("jx-b", 0x2, 0), 1, 0);
    for (const auto& s : c.sessions) AddSession(id, s.first, s.second);
    Mgr()->setConnectionStatus(id, c.conn_status);
    Mgr()->setConnectionErr(id, c.conn_error);

    int status = -100;
    bool all_error = false;
    ASSERT_EQ(0, Mgr()->getJXStatus(id, &status, &all_error));
    EXPECT_EQ(c.expected, status);
    const bool from_false = all_error;
    // The same question again with the flag preset the other way. Only both runs together can tell
    // a flag that was written from one that was left alone.
    all_error = true;
    ASSERT_EQ(0, Mgr()->getJXStatus(id, &status, &all_error));
    const bool from_true = all_error;
    if (c.all_error == UNTOUCHED) {
      EXPECT_FALSE(from_false);
      EXPECT_TRUE(from_true);
    } else {
      EXPECT_EQ(c.all_error == ALL_TRUE, from_false);
      EXPECT_EQ(c.all_error == ALL_TRUE, from_true);
    }
    // Needed for the expected values too: a session left over from one case would turn the 15 of
    // "no session at all" into a 2.
    Reset();
  }
}

TEST_F(StatusTest, NasStatusLogLinesAndAConnectionNotHeld) {
  const quint64 id = AddConnection("jx-a", 0x2, 0);
  Mgr()->setConnectionErr(id, -6);
  int status = -100;
  bool all_error = false;
  ASSERT_EQ(0, Mgr()->getJXStatus(id, &status, &all_error));
  Mgr()->setConnectionErr(id, 0);
  ASSERT_EQ(0, Mgr()->getJXStatus(id, &status, &all_error));
  EXPECT_EQ(15, status);

  status = -100;
  EXPECT_EQ(-1, Mgr()->getJXStatus(id + 50, &status, &all_error));
  // A connection that is not held leaves the caller's status as it was, so -1 has to be checked
  // before the value is used.
  EXPECT_EQ(-100, status);

  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, "[DEBUG]", "conn id " + std::to_string(id) + ", err -6, status 0"));
  EXPECT_TRUE(HasLine(log, "[DEBUG]", "get status 5"));
  EXPECT_TRUE(HasLine(log, "[INFO]", "no session existed in this connection id " + std::to_string(id)));
  EXPECT_TRUE(HasLine(log, "[DEBUG]", "get status 15"));
  EXPECT_TRUE(HasLine(log, "[ERROR]", "connection id " + std::to_string(id + 50) + " is not found"));
  EXPECT_TRUE(HasLine(log, "[INFO]", "get JX status failed for conn id " + std::to_string(id + 50)));
}

TEST_F(StatusTest, ErrorStatusesAreThoseOfConnectionErrorsTwoToSeven) {
  for (int code = -2; code <= 20; ++code) {
    // These are the codes the table above gives for connection errors -7, -6, -4, -2, -3 and -5,
    // in that order. Error -1 gives 1, which does not count as an error status.
    const bool expected = code == 4 || code == 5 || code == 6 || code == 11 || code == 12 || code == 13;
    EXPECT_EQ(expected, JXManager::isJXErrorStatus(code)) << code;
  }
}

// Status comes before error here, the reverse of NasCase.
struct Nas {
  int status;
  int error;
  Sessions sessions;
};

struct TrayCase {
  const char* what;
  std::vector<Nas> connections;
  int expected;
};

TEST_F(StatusTest, TrayStatusByTheFirstRuleThatApplies) {
  const Nas up_to_date{0, 0, {{1, 0}}};
  const Nas syncing{0, 0, {{2, 0}}};
  const Nas paused{2, 0, {{3, 0}}};
  const Nas old_server{0, -2, {{1, 0}}};
  const Nas lost{0, -1, {{1, 0}}};
  const Nas disabled{3, 0, {{1, 0}}};
  const Nas no_sessions{0, 0, {}};
  // Going by the NAS table, the connections above have statuses 0, 3, 2, 11, 1 and 15, in their
  // order. Paused with an error gives 1, up to date with an error gives -7. A 15 is left out of
  // the reckoning, so a disabled connection alone gives the same 5 as no connection at all.
  const std::vector<TrayCase> cases = {
      {"paused and an error", {paused, old_server}, 1},
      {"up to date and an error", {up_to_date, old_server}, -7},
      {"up to date and syncing", {up_to_date, syncing}, 4},
      {"up to date and lost", {up_to_date, lost}, -1},
      {"only up to date", {up_to_date}, 3},
      {"disabled only: none left", {disabled}, 5},
      {"no session in the registry: every connection 15", {no_sessions, no_sessions}, 5},
      {"no connection", {}, 5},
  };
  for (const TrayCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<quint64> ids;
    for (const Nas& n : c.connections) {
      const quint64 id = AddConnection("jx-" + std::to_string(ids.size()), 0x2, 0);
      for (const auto& s : n.sessions) AddSession(id, s.first, s.second);
      Mgr()->setConnectionStatus(id, n.status);
      Mgr()->setConnectionErr(id, n.error);
      ids.push_back(id);
    }
    // Picks out the case without sessions and confirms that each connection is at 15 there, which
    // is where its 5 comes from.
    if (c.connections.size() == 2 && c.connections[0].sessions.empty()) {
      for (quint64 id : ids) {
        int status = -1;
        bool all_error = false;
        ASSERT_EQ(0, Mgr()->getJXStatus(id, &status, &all_error));
        EXPECT_EQ(15, status);
      }
    }
    EXPECT_EQ(c.expected, Mgr()->getOverallStatus());
    Reset();
  }
}

// The daemon's "disconnected" counts after 30 s of the connection's monotonic time; the
// registry never stores it.
TEST_F(StatusTest, DisconnectedForThirtySecondsAsksForAReconnect) {
  struct Case {
    const char* what;
    int64_t connected_at;
    int64_t seconds_later;
    int error;
    bool reconnect;
  };
  // The limit has to be exceeded: 30 s exactly does not ask for a reconnect, 31 s does. Error -1
  // suppresses the request because the connection already counts as lost; another error such as -6
  // does not.
  const std::vector<Case> cases = {
      {"20 s", 1000000, 20, 0, false},
      {"31 s", 1000000, 31, 0, true},
      {"31 s, already lost", 1000000, 31, -1, false},
      {"31 s with another error", 1000000, 31, -6, true},
      // 23:59:55 and three seconds later, had the times been times of day.
      {"across midnight", 86395000, 3, 0, false},
      {"30 s exactly", 1000000, 30, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set before the connection is added, because its time starts running when its object is made.
    now_ms_ = c.connected_at;
    const quint64 id = AddConnection("jx-a", 0x2, 0);
    Mgr()->setConnectionErr(id, c.error);
    SetRowStatus("connection_table", id, 9);
    now_ms_ = c.connected_at + c.seconds_later * 1000;
    // Both outputs start as the opposite of what is expected, so a call that left one alone would
    // fail.
    bool changed = true, reconnect = !c.reconnect;
    ASSERT_EQ(0, Mgr()->updateConnectionStatus(id, 1, &changed, &reconnect));
    EXPECT_FALSE(changed);
    EXPECT_EQ(c.reconnect, reconnect);
    int status = -1;
    ASSERT_EQ(0, Mgr()->getConnectionStatus(id, &status));
    // The reported 1 shows up neither in the held status, still 0, nor in the row, still the 9
    // written by hand.
    EXPECT_EQ(0, status);
    EXPECT_EQ(9, ConnRow(id).first);
    Reset();
  }
}

TEST_F(StatusTest, ConnectedIsStoredOnlyWhenItChangedAndRestartsTheThirtySeconds) {
  const quint64 id = AddConnection("jx-a", 0x2, 0);
  SetRowStatus("connection_table", id, 9);
  bool changed = true, reconnect = true;
  // 25 s pass twice. Without a restart at the connected report between them the total of 50 s
  // would be over the limit and ask for a reconnect.
  now_ms_ += 25000;
  ASSERT_EQ(0, Mgr()->updateConnectionStatus(id, 0, &changed, &reconnect));
  EXPECT_FALSE(changed);
  EXPECT_FALSE(reconnect);
  EXPECT_EQ(9, ConnRow(id).first);
  // 25 s after the connected state just reported, not 50 s after the object was made.
  now_ms_ += 25000;
  ASSERT_EQ(0, Mgr()->updateConnectionStatus(id, 1, &changed, &reconnect));
  EXPECT_FALSE(reconnect);

  Mgr()->setConnectionStatus(id, 2);
  ASSERT_EQ(0, Mgr()->updateConnectionStatus(id, 0, &changed, &reconnect));
  EXPECT_TRUE(changed);
  EXPECT_EQ(0, ConnRow(id).first);

  // Of the daemon's states only 1 gets the special treatment; a 3 is held and stored like any
  // other change.
  ASSERT_EQ(0, Mgr()->updateConnectionStatus(id, 3, &changed, &reconnect));
  EXPECT_TRUE(changed);
  EXPECT_EQ(3, ConnRow(id).first);

  // For a connection not held, `reconnect` is set to false but `changed` keeps the caller's value.
  reconnect = true;
  changed = true;
  EXPECT_EQ(-1, Mgr()->updateConnectionStatus(id + 50, 1, &changed, &reconnect));
  EXPECT_FALSE(reconnect);
  EXPECT_TRUE(changed);
}

TEST_F(StatusTest, ConnectionErrorsStopOrSpeedUpTheMonitors) {
  const quint64 lost = AddConnection("jx-a", 0x105, 1);
  const quint64 refused = AddConnection("jx-b", 0x2, 1);
  ASSERT_TRUE(MonitorsOf(lost).share && MonitorsOf(lost).autoconn);

  // Error -1 stops the share monitor but keeps the auto-connect one and shortens its interval from
  // 300 to 5, so that the NAS is found again soon. Error -2 below stops both. Either way the
  // connection's status becomes 2.
  Mgr()->handleConnectionError(lost, -1);
  Monitors m = MonitorsOf(lost);
  EXPECT_FALSE(m.share);
  EXPECT_TRUE(m.autoconn);
  EXPECT_EQ(5, m.interval);
  EXPECT_EQ(std::make_pair(2, -1), ConnRow(lost));
  int value = 0;
  Mgr()->getConnectionStatus(lost, &value);
  EXPECT_EQ(2, value);
  Mgr()->getConnectionErr(lost, &value);
  EXPECT_EQ(-1, value);

  Mgr()->handleConnectionError(refused, -2);
  m = MonitorsOf(refused);
  EXPECT_FALSE(m.share);
  EXPECT_FALSE(m.autoconn);
  EXPECT_EQ(std::make_pair(2, -2), ConnRow(refused));

  // Clearing the error sets the row back to (0, 0) but does not start the monitors again.
  Mgr()->handleConnectionError(refused, 0);
  m = MonitorsOf(refused);
  EXPECT_FALSE(m.share);
  EXPECT_FALSE(m.autoconn);
  EXPECT_EQ(std::make_pair(0, 0), ConnRow(refused));

  Mgr()->handleConnectionError(refused + 50, -2);  // not held: nothing
}

struct AutoConnCase {
  int c_mode;
  int error;
  int result;
  int action;
  int code;      // answer[1]; 77 when it is left alone
  int interval;  // after a start at 5
};

TEST_F(StatusTest, AutoConnResultsBecomeActions) {
  std::vector<AutoConnCase> cases;
  for (int c_mode : {0x105, 0x102, 0x101}) {
    // The interval a reset returns to depends on the mode: 1800 for 0x101, 300 for the other two.
    const int reset = c_mode == 0x101 ? 1800 : 300;
    for (int error : {0, -1}) {
      const bool lost = error == -1;
      // Each result is tried with and without error -1. Result 1 lengthens the interval only for a
      // lost 0x105 connection, from 5 to 30. Result 2 gives action 3 and a reset only when lost.
      // Results 3, 5, 6, 7 and 9 give action 5 with an error code, and 4 gives action 4 with a
      // reset; both ignore the error. Results 8 and 11 change nothing.
      cases.push_back({c_mode, error, 1, 0, 77, lost && c_mode == 0x105 ? 30 : 5});
      cases.push_back({c_mode, error, 2, lost ? 3 : 0, 77, lost ? reset : 5});
      cases.push_back({c_mode, error, 3, 5, -5, 5});
      cases.push_back({c_mode, error, 4, 4, 77, reset});
      cases.push_back({c_mode, error, 5, 5, -2, 5});
      cases.push_back({c_mode, error, 6, 5, -3, 5});
      cases.push_back({c_mode, error, 7, 5, -6, 5});
      cases.push_back({c_mode, error, 8, 0, 77, 5});
      cases.push_back({c_mode, error, 9, 5, -7, 5});
      cases.push_back({c_mode, error, 11, 0, 77, 5});
    }
  }
  // Added unlinked, so no auto-connect monitor runs that could report results of its own or change
  // the intervals during the table. The check after each case also shows that handling a result
  // does not start one.
  const quint64 a = AddConnection("jx-a", 0x105, 0);
  const quint64 b = AddConnection("jx-b", 0x102, 0);
  const quint64 c = AddConnection("jx-c", 0x101, 0);
  for (const AutoConnCase& k : cases) {
    SCOPED_TRACE("c_mode " + std::to_string(k.c_mode) + " error " + std::to_string(k.error) +
                 " result " + std::to_string(k.result));
    const quint64 id = k.c_mode == 0x105 ? a : k.c_mode == 0x102 ? b : c;
    // Set directly and not through handleConnectionError, which would change the interval and wake
    // the monitor as well.
    Mgr()->setConnectionErr(id, k.error);
    // The connections are reused from case to case, so the interval the last one left has to be
    // put back to 5.
    SetInterval(id, 5);
    // 99 must be overwritten every time, since an action is always given. 77 must survive unless
    // the action is 5.
    int answer[2] = {99, 77};
    ASSERT_EQ(0, Mgr()->handleAutoConnResult(id, k.result, answer));
    EXPECT_EQ(k.action, answer[0]);
    EXPECT_EQ(k.code, answer[1]);
    EXPECT_EQ(k.interval, MonitorsOf(id).interval);
    EXPECT_FALSE(MonitorsOf(id).autoconn);
  }
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, "[DEBUG]", "AutoConn interrupt "));
  EXPECT_TRUE(HasLine(log, "[ERROR]", "unexpected AutoConn result 11"));

  int answer[2] = {99, 77};
  EXPECT_EQ(-1, Mgr()->handleAutoConnResult(c + 50, 2, answer));
  EXPECT_EQ(0, answer[0]);
  EXPECT_EQ(77, answer[1]);
  EXPECT_TRUE(HasLine(Log(), "[ERROR]",
                      "handleAutoConnResult can't finde connection " + std::to_string(c + 50)));
}

TEST_F(StatusTest, ALostRelayRouteBacksOffToFiveMinutes) {
  const quint64 relay = AddConnection("jx-a", 0x105, 0);
  const quint64 wan = AddConnection("jx-b", 0x102, 0);
  for (quint64 id : {relay, wan}) {
    Mgr()->handleConnectionError(id, -1);
    EXPECT_EQ(5, MonitorsOf(id).interval);
  }
  // The probes handleConnectionError woke would report too; only these calls are looked at.
  for (quint64 id : {relay, wan}) Mgr()->stopAutoConnMonitor(id);
  std::vector<int> relay_steps, wan_steps;
  // Seven rounds, one more than the relay's interval needs to reach 300, to show that it stays
  // there. The 0x102 connection gets the same failures and stays at 5.
  for (int i = 0; i < 7; ++i) {
    int answer[2] = {9, 9};
    ASSERT_EQ(0, Mgr()->handleAutoConnResult(relay, AC_CONNECT_FAIL, answer));
    EXPECT_EQ(0, answer[0]);
    relay_steps.push_back(MonitorsOf(relay).interval);
    ASSERT_EQ(0, Mgr()->handleAutoConnResult(wan, AC_CONNECT_FAIL, answer));
    wan_steps.push_back(MonitorsOf(wan).interval);
  }
  EXPECT_EQ((std::vector<int>{30, 60, 120, 180, 240, 300, 300}), relay_steps);
  EXPECT_EQ((std::vector<int>{5, 5, 5, 5, 5, 5, 5}), wan_steps);

  // The route answers again: the interval back to 300 s and a resume.
  int answer[2] = {9, 9};
  // The error is still -1, as nothing since handleConnectionError has cleared it; that is why this
  // result asks for action 3 and not 0.
  ASSERT_EQ(0, Mgr()->handleAutoConnResult(relay, AC_NO_CHANGE, answer));
  EXPECT_EQ(3, answer[0]);
  EXPECT_EQ(300, MonitorsOf(relay).interval);
}

}  // namespace
}  // namespace registrytest
