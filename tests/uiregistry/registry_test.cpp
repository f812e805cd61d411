// The registry's two tables: what each operation does, what it stores in sys.sqlite, what it
// does for an id it does not hold; the relayed signals; the lock discipline under threads.
#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "registry_fixture.h"

namespace registrytest {
namespace {

// Adds nothing to RegistryTest; it gives these tests their own suite and SilentNas a base. A test
// changes the registry through Mgr() and then compares up to four views of the result: the
// getters, the stored rows as (status, error) pairs from ConnRow and SessionRow, the running flags
// and interval from MonitorsOf, and the text in Log(). The views are checked separately because
// one call can change the held record and leave the row alone, or the other way round. Ids that
// are not held are made by adding 50 to a real one.
class RegistryOps : public RegistryTest {};

TEST_F(RegistryOps, OneInstanceAlsoUnderConcurrentFirstCalls) {
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own element and the vector never
  // reallocates under them; no lock is needed.
  std::vector<JXManager*> seen(8, nullptr);
  std::atomic<bool> go{false};
  for (size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop variable moves on while the threads still
    // spin. The spin on `go` holds the early threads back until all eight exist, so that their
    // calls fall close together.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      seen[i] = JXManager::getInstance();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (JXManager* p : seen) EXPECT_EQ(seen[0], p);
  EXPECT_NE(nullptr, seen[0]);
}

TEST_F(RegistryOps, PauseAndResumeAllLeaveErrorAndDisabledConnectionsButNotTheirSessions) {
  const quint64 plain = AddConnection("jx-a", 0x2, 1);
  const quint64 failed = AddConnection("jx-b", 0x2, 1);
  const quint64 disabled = AddConnection("jx-c", 0x2, 1);
  const quint64 s_plain = AddSession(plain, 1, 0);
  const quint64 s_failed = AddSession(failed, 2, -3);
  const quint64 s_disabled = AddSession(disabled, 1, 0);
  Mgr()->setConnectionErr(failed, -2);       // NAS status 11, an error status
  Mgr()->setConnectionStatus(disabled, 3);   // NAS status 15

  // Id 0 means every connection. The plain one gets status 2 and loses both monitors, while the
  // failed and the disabled one keep their rows and monitors. The sessions of all three still go
  // to (3, 0), which also wipes the -3 of s_failed.
  Mgr()->pauseConnection(0);
  Monitors m = MonitorsOf(plain);
  EXPECT_FALSE(m.share || m.autoconn);
  EXPECT_EQ(std::make_pair(2, 0), ConnRow(plain));
  for (quint64 kept : {failed, disabled}) {
    m = MonitorsOf(kept);
    EXPECT_TRUE(m.share && m.autoconn) << kept;
  }
  EXPECT_EQ(std::make_pair(0, -2), ConnRow(failed));
  EXPECT_EQ(std::make_pair(3, 0), ConnRow(disabled));
  for (quint64 s : {s_plain, s_failed, s_disabled}) {
    EXPECT_EQ(std::make_pair(3, 0), SessionRow(s)) << s;
    // Both start at -1, which is neither expected value, so a getter that wrote nothing would fail
    // here. The row was checked just above; this checks that the held record agrees with it.
    int status = -1, error = -1;
    Mgr()->getSessionStatus(s, &status);
    Mgr()->getSessionErr(s, &error);
    EXPECT_EQ(3, status);
    EXPECT_EQ(0, error);
  }

  // Stopped kept ones stay stopped, running kept ones keep running.
  Mgr()->stopAutoConnMonitor(failed);
  // The failed connection's auto-connect monitor was stopped by hand just before. If the resume
  // touched kept connections it would run again, so finding it stopped afterwards proves the
  // connection was skipped. Sessions are not skipped: all three go from 3 to 1.
  Mgr()->resumeConnection(0);
  m = MonitorsOf(plain);
  EXPECT_TRUE(m.share && m.autoconn);
  EXPECT_EQ(std::make_pair(0, 0), ConnRow(plain));
  m = MonitorsOf(failed);
  EXPECT_TRUE(m.share);
  EXPECT_FALSE(m.autoconn);
  EXPECT_EQ(std::make_pair(0, -2), ConnRow(failed));
  EXPECT_EQ(std::make_pair(3, 0), ConnRow(disabled));
  for (quint64 s : {s_plain, s_failed, s_disabled}) EXPECT_EQ(std::make_pair(1, 0), SessionRow(s));
}

TEST_F(RegistryOps, PauseAndResumeOneConnectionAndItsSessions) {
  const quint64 a = AddConnection("jx-a", 0x2, 1);
  const quint64 b = AddConnection("jx-b", 0x2, 1);
  const quint64 sa = AddSession(a, 2, -4);
  const quint64 sb = AddSession(b, 2, 0);
  // Gives the connection an error, so that the (2, 0) after the pause shows the pause clearing it
  // and not merely finding 0.
  Mgr()->setConnectionErr(a, -8);

  Mgr()->pauseConnection(a);
  EXPECT_FALSE(MonitorsOf(a).share || MonitorsOf(a).autoconn);
  EXPECT_TRUE(MonitorsOf(b).share && MonitorsOf(b).autoconn);
  EXPECT_EQ(std::make_pair(2, 0), ConnRow(a));
  EXPECT_EQ(std::make_pair(3, 0), SessionRow(sa));
  EXPECT_EQ(std::make_pair(2, 0), SessionRow(sb));

  // Moves the clock 100 s on before the resume. If the resume did not restart the connection's
  // time, the 20 s added later would make 120 s, well past the 30 s limit, and the disconnected
  // report below would ask for a reconnect.
  now_ms_ += 100000;
  Mgr()->resumeConnection(a);
  EXPECT_TRUE(MonitorsOf(a).share && MonitorsOf(a).autoconn);
  EXPECT_EQ(std::make_pair(0, 0), ConnRow(a));
  EXPECT_EQ(std::make_pair(1, 0), SessionRow(sa));
  EXPECT_EQ(std::make_pair(2, 0), SessionRow(sb));
  // The resume restarted the 30 s.
  now_ms_ += 20000;
  // `reconnect` starts as true, so the false expected below must have been written by the call.
  bool changed = false, reconnect = true;
  Mgr()->updateConnectionStatus(a, 1, &changed, &reconnect);
  EXPECT_FALSE(reconnect);
}

TEST_F(RegistryOps, UnknownIdsOfPauseAndResume) {
  const quint64 a = AddConnection("jx-a", 0x2, 0);
  // The whole log is compared: resuming an id that is not held must not add a single line, while
  // pausing one logs an error.
  const std::string before = Log();
  Mgr()->resumeConnection(a + 50);
  EXPECT_EQ(before, Log());
  Mgr()->pauseConnection(a + 50);
  EXPECT_TRUE(HasLine(Log(), "[ERROR]", "connection id " + std::to_string(a + 50) + " not found"));
  // An id that is not held must not be treated like 0, which would have paused this connection
  // too.
  EXPECT_TRUE(MonitorsOf(a).share);
}

TEST_F(RegistryOps, RemovingAConnectionRemovesItsSessionsAlsoWhenItIsNotHeld) {
  const quint64 a = AddConnection("jx-a", 0x2, 1);
  const quint64 b = AddConnection("jx-b", 0x2, 1);
  const quint64 sa1 = AddSession(a), sb = AddSession(b), sa2 = AddSession(a);
  // A session may name a connection the registry does not hold. These two must still be found and
  // removed by that connection id.
  const quint64 orphan1 = AddSession(b + 50), orphan2 = AddSession(b + 50);

  // Starts with a 7 to show that the removed ids are appended after what the caller already has,
  // and not put in its place. Five sessions less the two orphans leave three.
  QVector<quint64> removed{7};
  Mgr()->removeConnection(b + 50, &removed);
  EXPECT_EQ((QVector<quint64>{7, orphan1, orphan2}), removed);
  EXPECT_EQ(3, Mgr()->getSessionCount());

  removed.clear();
  // Only the two sessions of `a` go, in the order they were added, although the session of `b` was
  // added between them. Three sessions less two leave one.
  Mgr()->removeConnection(a, &removed);
  EXPECT_EQ((QVector<quint64>{sa1, sa2}), removed);
  ConnectionEntry e;
  EXPECT_EQ(-1, Mgr()->getConnectionEntry(a, &e));
  SessionInfo s;
  EXPECT_EQ(-1, Mgr()->getSessionInfo(sa1, &s));
  EXPECT_EQ(0, Mgr()->getSessionInfo(sb, &s));
  EXPECT_EQ(b, s.conn_id);
  EXPECT_EQ(1, Mgr()->getSessionCount());
  // Nothing is written: the rows stay.
  EXPECT_EQ(std::make_pair(0, 0), ConnRow(a));
  EXPECT_EQ(std::make_pair(0, 0), SessionRow(sa1));
  QList<ConnectionEntry> list;
  Mgr()->getConnectionList(&list);
  ASSERT_EQ(1, list.size());
  EXPECT_EQ(b, list[0].connection_info.conn_id);
}

TEST_F(RegistryOps, SessionListsByConnection) {
  const quint64 a = AddConnection("jx-a", 0x2, 0);
  const quint64 b = AddConnection("jx-b", 0x2, 0);
  const quint64 s1 = AddSession(b), s2 = AddSession(b);
  // One made-up element shows that results are appended: a caller that reuses a vector has to
  // clear it first. For the connection with two sessions the size goes from 1 to 3.
  QVector<SessionInfo> out(1);
  out[0].session_id = 999;
  // A held connection without sessions answers 0 and adds nothing; -1 is kept for a connection
  // that is not held.
  EXPECT_EQ(0, Mgr()->getSessionListByConnection(a, &out));
  ASSERT_EQ(1, out.size());
  EXPECT_EQ(999u, out[0].session_id);
  EXPECT_EQ(0, Mgr()->getSessionListByConnection(b, &out));
  ASSERT_EQ(3, out.size());
  EXPECT_EQ(s1, out[1].session_id);
  EXPECT_EQ(s2, out[2].session_id);
  EXPECT_EQ(-1, Mgr()->getSessionListByConnection(b + 50, &out));
  EXPECT_EQ(3, out.size());
}

TEST_F(RegistryOps, SessionStatusIsStoredOnlyWhenItChanges) {
  const quint64 a = AddConnection("jx-a", 0x2, 0);
  const quint64 s = AddSession(a, 2, 0);
  // Writes 9 straight into the row, behind the registry's back. As long as the 9 is there, the
  // registry has not written the status: it survives the update to 2, the value already held, and
  // is replaced by the update to 1.
  SetRowStatus("session_table", s, 9);
  bool changed = true;
  EXPECT_EQ(0, Mgr()->updateSessionStatus(s, 2, &changed));
  EXPECT_FALSE(changed);
  EXPECT_EQ(9, SessionRow(s).first);
  EXPECT_EQ(0, Mgr()->updateSessionStatus(s, 1, &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(1, SessionRow(s).first);

  // For an id that is not held the flag keeps the caller's value, so the return value has to be
  // looked at before `changed` is used.
  changed = true;
  EXPECT_EQ(-1, Mgr()->updateSessionStatus(s + 50, 1, &changed));
  EXPECT_TRUE(changed);
  EXPECT_TRUE(HasLine(Log(), "[INFO]", "sess_id = " + std::to_string(s + 50) + " not found"));
}

TEST_F(RegistryOps, SessionOperationsAndTheirIdsNotHeld) {
  const quint64 a = AddConnection("jx-a", 0x2, 0);
  const quint64 s = AddSession(a, 2, -3);
  EXPECT_EQ(std::make_pair(2, -3), SessionRow(s));
  Mgr()->setSessionReadOnly(s, true);
  Mgr()->setSessionUnfinishedFiles(s, 12);
  SessionInfo info;
  ASSERT_EQ(0, Mgr()->getSessionInfo(s, &info));
  EXPECT_TRUE(info.is_read_only);
  EXPECT_EQ(a, info.conn_id);
  Mgr()->setSessionPaused(s);
  EXPECT_EQ(std::make_pair(3, 0), SessionRow(s));

  // A session added again is replaced: its record anew, status and error back to 0.
  SessionInfo again = info;
  // Differs from the held record in two fields, as `info` was read after the read-only flag was
  // set to true. If the second add merged the records or ignored the new one, the checks below
  // would see the old flag or name. The status was 3 from the pause, so 0 shows that it was reset.
  again.is_read_only = false;
  again.share_name = "renamed";
  Mgr()->addSession(again);
  ASSERT_EQ(0, Mgr()->getSessionInfo(s, &info));
  EXPECT_FALSE(info.is_read_only);
  EXPECT_EQ(ustring("renamed"), info.share_name);
  int status = -1;
  Mgr()->getSessionStatus(s, &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ(1, Mgr()->getSessionCount());

  const quint64 missing = s + 50;
  int out = 42;
  // The calls without a return value can only be judged by what they leave behind. The checks
  // after them make sure that none created a record for the missing id, with the session count
  // still 1, and that the getters left `out` at 42.
  Mgr()->setSessionStatus(missing, 1);
  Mgr()->setSessionErr(missing, -1);
  EXPECT_EQ(-1, Mgr()->getSessionStatus(missing, &out));
  EXPECT_EQ(-1, Mgr()->getSessionErr(missing, &out));
  EXPECT_EQ(42, out);
  Mgr()->setSessionReadOnly(missing, true);
  Mgr()->setSessionUnfinishedFiles(missing, 1);
  Mgr()->setSessionPaused(missing);
  Mgr()->setSessionResumed(missing, true);
  Mgr()->removeSession(missing);
  EXPECT_EQ(-1, Mgr()->getSessionInfo(missing, &info));
  EXPECT_EQ(1, Mgr()->getSessionCount());
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, "[INFO]", "session id " + std::to_string(missing) + " not found"));

  Mgr()->removeSession(s);
  EXPECT_EQ(0, Mgr()->getSessionCount());
}

TEST_F(RegistryOps, ResumingASessionWithItsConnection) {
  const quint64 a = AddConnection("jx-a", 0x2, 1);
  const quint64 s = AddSession(a, 3, -2);
  const quint64 orphan = AddSession(a + 50, 3, -2);
  // Puts the connection at status 2 with its monitors stopped, so the resumes below can show
  // whether they reach the connection or only the session.
  Mgr()->pauseConnection(a);

  // Its connection not held: the session alone, and the locks are free again.
  Mgr()->setSessionResumed(orphan, true);
  EXPECT_EQ(std::make_pair(1, 0), SessionRow(orphan));
  // The list call and the second resume need the registry's locks again. Had the path for a
  // connection not held kept one, the test would hang here instead of failing a check.
  QList<ConnectionEntry> list;
  Mgr()->getConnectionList(&list);
  EXPECT_EQ(1, list.size());
  Mgr()->setSessionResumed(orphan, true);
  EXPECT_EQ(2, Mgr()->getSessionCount());

  // With false only the session is resumed; the connection stays at (2, 0) without its share
  // monitor.
  Mgr()->setSessionResumed(s, false);
  EXPECT_EQ(std::make_pair(1, 0), SessionRow(s));
  EXPECT_EQ(std::make_pair(2, 0), ConnRow(a));
  EXPECT_FALSE(MonitorsOf(a).share);

  // The session is already at 1 from the call before, yet with true the connection is still
  // resumed and both monitors start.
  Mgr()->setSessionResumed(s, true);
  EXPECT_EQ(std::make_pair(0, 0), ConnRow(a));
  EXPECT_TRUE(MonitorsOf(a).share && MonitorsOf(a).autoconn);
}

TEST_F(RegistryOps, ConnectionLookupsAndTheirIdsNotHeld) {
  const quint64 low = AddConnection("jx-same", 0x2, 0);
  const quint64 other = AddConnection("jx-other", 0x2, 0);
  // The higher id of the same NAS joins the registry first.
  ConnectionEntry high_entry = Entry("jx-same", 0x2, 0);
  // Set by hand so that two held connections share one jx_id; the + 10 keeps this id above both
  // given out so far.
  high_entry.connection_info.conn_id = other + 10;
  high_entry.connection_info.server_name = "second";
  Mgr()->addConnection(high_entry);
  // Takes the low id out and puts it back last, so order of adding and order of id differ. The
  // lookup by jx_id must then return the lowest id, and the list must come out ascending by id.
  // The null pointer is for a caller that does not want the removed session ids.
  Mgr()->removeConnection(low, nullptr);
  Mgr()->addConnection([&] {
    ConnectionEntry e = Entry("jx-same", 0x2, 0);
    e.connection_info.conn_id = low;
    return e;
  }());

  ConnectionEntry e;
  ASSERT_EQ(0, Mgr()->getConnectionByJXId("jx-same", &e));
  EXPECT_EQ(low, e.connection_info.conn_id);
  // The lookup is case-sensitive.
  EXPECT_EQ(-1, Mgr()->getConnectionByJXId("jx-SAME", &e));
  EXPECT_EQ(-1, Mgr()->getConnectionByJXId("jx-none", &e));

  QList<ConnectionEntry> list;
  Mgr()->getConnectionList(&list);
  ASSERT_EQ(3, list.size());
  EXPECT_EQ(low, list[0].connection_info.conn_id);
  EXPECT_EQ(other, list[1].connection_info.conn_id);
  EXPECT_EQ(other + 10, list[2].connection_info.conn_id);
  EXPECT_FALSE(Mgr()->isConnectionListEmpty());

  const quint64 missing = other + 50;
  int out = 42;
  e.connection_info.server_name = "untouched";
  EXPECT_EQ(-1, Mgr()->getConnectionEntry(missing, &e));
  EXPECT_EQ(ustring("untouched"), e.connection_info.server_name);
  EXPECT_EQ(-1, Mgr()->getConnectionStatus(missing, &out));
  EXPECT_EQ(-1, Mgr()->getConnectionErr(missing, &out));
  EXPECT_EQ(42, out);
  // From here to updateConnection, the calls that return nothing must simply come back for a
  // connection that is not held. Their only trace is the log, checked further down.
  Mgr()->setConnectionStatus(missing, 2);
  Mgr()->setConnectionErr(missing, -2);
  Mgr()->setAutoConnError(missing, 3);
  EXPECT_EQ(-1, Mgr()->getAutoConnError(missing, &out));
  Mgr()->wakeupAutoConnMonitor(missing);
  Mgr()->stopAutoConnMonitor(missing);
  Mgr()->restartShareMonitor(missing);
  Mgr()->cancelShareMonitor(missing);
  Mgr()->updateConnection(Entry("jx-none", 0x2, 0));
  std::list<ustring> folders;
  EXPECT_EQ(-1, Mgr()->handleGetServerFolderList(missing, 1, "/", &folders));
  const std::string log = Log();
  const std::string id = std::to_string(missing);
  EXPECT_TRUE(HasLine(log, "[INFO]", "Connection id " + id + " is not found"));
  EXPECT_TRUE(HasLine(log, "[INFO]", "connection id " + id + " not found"));
  // The folder request leaves before its own debug line when the connection is not held;
  // FolderListsAreAskedWithoutTheLock expects that line for a held one.
  EXPECT_EQ(std::string::npos, log.find("handleGetServerFolderList"));

  Mgr()->setAutoConnError(low, 4);
  EXPECT_EQ(0, Mgr()->getAutoConnError(low, &out));
  EXPECT_EQ(4, out);
}

TEST_F(RegistryOps, AddingStartsTheShareMonitorAndTheAutoConnectOneOnlyWhenLinked) {
  const quint64 unlinked = AddConnection("jx-a", 0x105, 0);
  const quint64 linked = AddConnection("jx-b", 0x105, 1);
  Monitors m = MonitorsOf(unlinked);
  EXPECT_TRUE(m.share);
  EXPECT_FALSE(m.autoconn);
  m = MonitorsOf(linked);
  EXPECT_TRUE(m.share);
  EXPECT_TRUE(m.autoconn);
  // The interval follows from the connection's mode: 300 for 0x105 here, and 1800 once the update
  // below changes the other connection to 0x2.
  EXPECT_EQ(300, m.interval);
  EXPECT_EQ(std::make_pair(0, 0), ConnRow(linked));

  // An update restarts both, whatever the entry's linked flag says.
  ConnectionEntry e = Entry("jx-a", 0x2, 0);
  e.connection_info.conn_id = unlinked;
  e.connection_info.server_name = "updated";
  Mgr()->updateConnection(e);
  m = MonitorsOf(unlinked);
  EXPECT_TRUE(m.share && m.autoconn);
  EXPECT_EQ(1800, m.interval);
  ConnectionEntry got;
  ASSERT_EQ(0, Mgr()->getConnectionEntry(unlinked, &got));
  EXPECT_EQ(ustring("updated"), got.connection_info.server_name);

  Mgr()->restartShareMonitor(unlinked);
  EXPECT_TRUE(MonitorsOf(unlinked).share);
  Mgr()->stopAutoConnMonitor(unlinked);
  EXPECT_FALSE(MonitorsOf(unlinked).autoconn);
  // Waking all also starts an auto-connect monitor that was stopped, and does so for a connection
  // that was added unlinked.
  Mgr()->wakeupAllAutoConnMonitors();
  EXPECT_TRUE(MonitorsOf(unlinked).autoconn);
}

TEST_F(RegistryOps, ASecondAddOfOneIdStopsAndDeletesTheFirstObject) {
  // A QPointer turns null when its object is destroyed, so the test can ask whether the first
  // object is gone without touching freed memory.
  std::vector<QPointer<ConnectionObj>> made;
  JXManager::SetNewConnectionHookForTest([&](ConnectionObj* obj) {
    // One-millisecond sleeps keep the monitors looping quickly, so they are really at work when
    // their object is replaced.
    obj->shareMonitor()->setSleepForTest([](unsigned long) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    obj->autoConnMonitor()->setSleepForTest([](unsigned long) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    made.push_back(obj);
  });
  const quint64 id = AddConnection("jx-a", 0x2, 1);
  // A mark on the first object. After the second add the value must be 0 again, which shows that a
  // new object answers for the id and that nothing was carried over.
  Mgr()->setAutoConnError(id, 3);
  ASSERT_EQ(1u, made.size());
  ASSERT_TRUE(made[0]);
  // Deleting a monitor that still runs would abort the process.
  Mgr()->addConnection(Entry("jx-a", 0x2, 1));  // conn_id 0
  ConnectionEntry again = Entry("jx-new", 0x2, 1);
  again.connection_info.conn_id = id;
  Mgr()->addConnection(again);
  // One object for the first add, one for the entry with id 0 and one for the replacement. The one
  // at index 2 must be the survivor.
  ASSERT_EQ(3u, made.size());
  EXPECT_FALSE(made[0]);
  ASSERT_TRUE(made[2]);
  EXPECT_TRUE(MonitorsOf(id).share && MonitorsOf(id).autoconn);
  ConnectionEntry got;
  ASSERT_EQ(0, Mgr()->getConnectionEntry(id, &got));
  EXPECT_EQ(ustring("jx-new"), got.connection_info.jx_id);
  int value = -1;
  ASSERT_EQ(0, Mgr()->getAutoConnError(id, &value));
  EXPECT_EQ(0, value);
  Mgr()->removeConnection(0, nullptr);
}

TEST_F(RegistryOps, ClearStopsWhatACallerLeftRunning) {
  const quint64 a = AddConnection("jx-a", 0x2, 1);
  AddSession(a);
  // The clear only proves something if a monitor is running when it is called, so this is asserted
  // first.
  ASSERT_TRUE(MonitorsOf(a).share);
  Mgr()->clear();
  EXPECT_TRUE(Mgr()->isConnectionListEmpty());
  EXPECT_EQ(0, Mgr()->getSessionCount());
}

TEST_F(RegistryOps, ResetSetsEverythingBackToZeroAndStopsTheMonitors) {
  const quint64 a = AddConnection("jx-a", 0x2, 1);
  const quint64 s = AddSession(a, 2, -4);
  Mgr()->setConnectionStatus(a, 2);
  Mgr()->setConnectionErr(a, -6);
  // Makes sure that both values are stored and not 0, otherwise the (0, 0) after the reset would
  // prove nothing.
  EXPECT_EQ(std::make_pair(2, -6), ConnRow(a));
  // Unlike clear(), this keeps the records: the getters and rows still answer afterwards, with 0.
  // Sessions go to 0 here, whereas a resume sets them to 1.
  Mgr()->resetAll();
  EXPECT_FALSE(MonitorsOf(a).share || MonitorsOf(a).autoconn);
  EXPECT_EQ(std::make_pair(0, 0), ConnRow(a));
  EXPECT_EQ(std::make_pair(0, 0), SessionRow(s));
  int status = -1;
  Mgr()->getSessionStatus(s, &status);
  EXPECT_EQ(0, status);
}

TEST_F(RegistryOps, FolderListsAreAskedWithoutTheLock) {
  const quint64 a = AddConnection("jx-a", 0x2, 0);
  std::list<ustring> folders{"left"};
  // The request is expected to fail with a negative code. The code is kept because the error line
  // must carry the same number.
  const int ret = Mgr()->handleGetServerFolderList(a, 3, "/docs", &folders);
  EXPECT_LT(ret, 0);
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, "[DEBUG]", "handleGetServerFolderList view_id = [3], path = [/docs]"));
  EXPECT_TRUE(HasLine(log, "[ERROR]",
                      "Failed to ProJXGetSubFolderListBySession '" + std::to_string(ret) + "'."));
}

TEST_F(RegistryOps, TheObjectsSignalsAreRelayed) {
  // Made on a thread that ends at once: the relays still reach the application's loop.
  JXManager* mgr = nullptr;
  // A QObject belongs to the thread that creates it, and signals queued to an object whose thread
  // has ended are never delivered. The instance must therefore belong to the application's thread
  // whichever thread asks for it first. The join guarantees that the helper thread is gone before
  // the relays are tried.
  std::thread([&] { mgr = JXManager::getInstance(); }).join();
  EXPECT_EQ(QCoreApplication::instance()->thread(), mgr->thread());
  const quint64 a = AddConnection("jx-a", 0x2, 1);
  QSignalSpy share_done(mgr, &JXManager::sigListShareDone_StartToDaemonManager);
  QSignalSpy result(mgr, &JXManager::sigReportAutoConnResult_StartToDaemonManager);
  QSignalSpy removed(mgr, &JXManager::sigRemoveSessions_StartToDaemonManager);
  QSignalSpy perm(mgr, &JXManager::sigPermChangeSessions_StartToDaemonManager);
  QSignalSpy mounted(mgr, &JXManager::sigResumeSessionForMounted_StartToDaemonManager);
  QSignalSpy package(mgr, &JXManager::sigPackageVersionCheck_StartToClientManager);

  // The auto-connect monitor's failed test, reported on its own thread.
  ASSERT_TRUE(PollUntil([&] { return result.count() > 0; }));
  EXPECT_EQ(a, result[0][0].value<qulonglong>());
  EXPECT_EQ(AC_CONNECT_FAIL, result[0][1].toInt());

  Mgr()->cancelShareMonitor(a);
  QVector<SessionInfo> changed(1);
  changed[0].session_id = 5;
  // Four of the five signals awaited below are emitted by hand on the connection object. The
  // share-done one is not, so its single report has to come from the share monitor itself.
  Mgr()->inspectConnectionForTest(a, [&](ConnectionObj& obj) {
    emit obj.sigRemoveSessions_StartToJXManager(std::list<uint64_t>{4, 6});
    emit obj.sigPermChangeSessions_StartToJXManager(changed);
    emit obj.sigResumeSessionForMounted_StartToJXManager(8);
    emit obj.sigPackageVersionCheck_StartToJXManager();
  });
  // The relays may arrive later, so the counts are polled. They are compared for exactly 1: a
  // signal relayed twice would keep the condition false and fail the assertion.
  ASSERT_TRUE(PollUntil([&] {
    return share_done.count() == 1 && removed.count() == 1 && perm.count() == 1 &&
           mounted.count() == 1 && package.count() == 1;
  }));
  EXPECT_EQ((std::list<uint64_t>{4, 6}), removed[0][0].value<std::list<uint64_t>>());
  EXPECT_EQ(5u, perm[0][0].value<QVector<SessionInfo>>()[0].session_id);
  EXPECT_EQ(8u, mounted[0][0].value<qulonglong>());
}

// Status, pause, resume and list calls from four threads while the monitors report results
// and the daemon-manager side feeds states, errors and auto-connect results back. Run under
// ThreadSanitizer too.
TEST_F(RegistryOps, FourThreadsAndTheMonitorsRunClean) {
  // The test finds the stored route, so every cycle also checks the session (refused port).
  SetAutoConnTestForTest([](ConnectionInfo&, ProxyInfo&, TunnelInfo&) { return 0; });
  std::vector<quint64> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(AddConnection("jx-" + std::to_string(i), i == 0 ? 0x105 : 0x2, 1));
    AddSession(ids.back(), 1, 0);
    AddSession(ids.back(), 2, 0);
  }
  // With interval 0 the auto-connect cycles do not wait out the usual 300 or 1800 between them, so
  // the monitors keep competing with the four threads.
  for (quint64 id : ids) SetInterval(id, 0);
  std::atomic<int> reports{0};
  QObject receiver;  // the daemon manager's part, on the main thread
  // `receiver` is the context object: the handler runs on its thread, the main one, and is
  // disconnected when `receiver` is destroyed. That happens before the locals declared ahead of
  // it, such as `reports`, go away.
  QObject::connect(Mgr(), &JXManager::sigReportAutoConnResult_StartToDaemonManager, &receiver,
                   [&](qulonglong conn_id, int result) {
                     ++reports;
                     int answer[2] = {0, 0};
                     Mgr()->handleAutoConnResult(conn_id, result, answer);
                   });
  const int rounds = 60;
  std::atomic<bool> failed{false};
  // The threads only raise an atomic flag; the one assertion on it is made after all of them have
  // been joined.
  auto check = [&](bool ok) {
    if (!ok) failed = true;
  };
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // status
    for (int i = 0; i < rounds; ++i) {
      for (quint64 id : ids) {
        int status = -1;
        bool all_error = false;
        // No thread adds or removes a connection, so every call on these ids must return 0
        // whatever the others are doing.
        check(Mgr()->getJXStatus(id, &status, &all_error) == 0);
        bool changed = false, reconnect = false;
        // Alternates between 0, connected, and 1, disconnected.
        check(Mgr()->updateConnectionStatus(id, i % 2, &changed, &reconnect) == 0);
      }
      const int tray = Mgr()->getOverallStatus();
      check(tray >= -7 && tray <= 5);
    }
    ++finished;
  });
  threads.emplace_back([&] {  // pause and resume
    for (int i = 0; i < rounds / 3; ++i) {
      Mgr()->pauseConnection(ids[i % ids.size()]);
      Mgr()->resumeConnection(ids[i % ids.size()]);
      // True for i = 0, 5, 10 and 15 of the 20 rounds, so pausing everything is mixed in with
      // pausing single connections. Each pause is followed by its resume on the same thread.
      if (i % 5 == 0) {
        Mgr()->pauseConnection(0);
        Mgr()->resumeConnection(0);
      }
    }
    ++finished;
  });
  threads.emplace_back([&] {  // lists
    for (int i = 0; i < rounds * 3; ++i) {
      QList<ConnectionEntry> list;
      Mgr()->getConnectionList(&list);
      // Status and monitors change all the time but the tables' sizes do not: three connections
      // with two sessions each, so 3, 2 and 6 must hold at every moment.
      check(list.size() == 3);
      QVector<SessionInfo> sessions;
      check(Mgr()->getSessionListByConnection(ids[i % ids.size()], &sessions) == 0);
      check(sessions.size() == 2);
      ConnectionEntry e;
      check(Mgr()->getConnectionByJXId("jx-1", &e) == 0);
      check(Mgr()->getSessionCount() == 6);
    }
    ++finished;
  });
  threads.emplace_back([&] {  // the daemon manager's side
    for (int i = 0; i < rounds; ++i) {
      const quint64 id = ids[i % ids.size()];
      // The id is also chosen by i modulo 3, so -1 always goes to the first connection and 0 to
      // the other two.
      Mgr()->handleConnectionError(id, i % 3 == 0 ? -1 : 0);
      int answer[2] = {0, 0};
      // Runs through the results 1 to 9.
      Mgr()->handleAutoConnResult(id, 1 + i % 9, answer);
      Mgr()->setAutoConnError(id, 0);
      QVector<SessionInfo> sessions;
      Mgr()->getSessionListByConnection(id, &sessions);
      for (const SessionInfo& s : sessions) {
        bool changed = false;
        Mgr()->updateSessionStatus(s.session_id, 1 + i % 3, &changed);
        Mgr()->setSessionUnfinishedFiles(s.session_id, i);
        // In even rounds the connection is resumed along with the session, which collides with the
        // pauses of the second thread.
        Mgr()->setSessionResumed(s.session_id, i % 2 == 0);
      }
      Mgr()->wakeupAllAutoConnMonitors();
    }
    ++finished;
  });
  // The relayed reports reach the main thread's loop meanwhile.
  EXPECT_TRUE(PollUntil([&] { return finished.load() == 4; }, 240));
  for (auto& t : threads) t.join();
  EXPECT_TRUE(PollUntil([&] { return reports.load() > 0; }));
  EXPECT_FALSE(failed);
}

// An auto-connect test that waits on a NAS that never answers, until the test lets it go (the
// stand-in for the client's own time limit).
class SilentNas : public RegistryOps {
 protected:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool answer = false;
  };
  void SetUp() override {
    RegistryOps::SetUp();
    // The lambda runs on a monitor's thread and takes its own share of the state, not `this`, so
    // the mutex and the flags live as long as the lambda does.
    auto state = state_;
    SetAutoConnTestForTest([state](ConnectionInfo&, ProxyInfo&, TunnelInfo&) {
      std::unique_lock<std::mutex> lock(state->m);
      state->entered = true;
      state->cv.notify_all();
      // The limit of 10 s keeps a test that stops early from hanging. The predicate covers
      // spurious wakeups and an answer given before the wait began.
      state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state->answer; });
      return -1;
    });
  }
  void TearDown() override {
    // Comes before the base class tears down, because a cycle still stuck in the wait could hold
    // that up for as long as 10 s. Answering a second time does no harm.
    Answer();
    RegistryOps::TearDown();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(state_->m);
    return state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->entered; });
  }
  void Answer() {
    {
      // The flag is set under the mutex, so it cannot change between a waiter's look at it and its
      // going to sleep, which would lose the wakeup.
      std::lock_guard<std::mutex> lock(state_->m);
      state_->answer = true;
    }
    state_->cv.notify_all();
  }
  // Polls the connection's status until it is `want`; the milliseconds it took.
  static int64_t MsUntilStatus(quint64 id, int want) {
    const auto start = std::chrono::steady_clock::now();
    int status = -1;
    // Gives up after 10 s and then returns about 10000, so the callers' check for less than 2000
    // fails instead of the test hanging.
    while (status != want && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      Mgr()->getConnectionStatus(id, &status);
      std::this_thread::yield();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A pause waits for the auto-connect cycle under way, and a NAS that never answers keeps the
// cycle there. Meanwhile the registry answers every other thread: the pause waits without its
// locks. (How long the pause itself takes is measured by bench/uiregistry.) The bounds below
// only tell "at once" from "after the cycle"; in practice the reads take microseconds.
TEST_F(SilentNas, ReadsAnswerWhileAPauseWaitsOnIt) {
  const quint64 id = AddConnection("jx-silent");
  const quint64 session = AddSession(id, 1, 0);
  // Without this the pause could arrive before the cycle has entered the test and would have
  // nothing to wait for.
  ASSERT_TRUE(WaitEntered());
  std::atomic<bool> paused{false};
  std::thread pauser([&] {
    Mgr()->pauseConnection(id);
    paused = true;
  });
  // The pause stores its status before it waits for the monitor: these reads come while it waits.
  const int64_t read_ms = MsUntilStatus(id, 2);
  int session_status = -1;
  Mgr()->getSessionStatus(session, &session_status);
  QList<ConnectionEntry> list;
  Mgr()->getConnectionList(&list);
  // Read before Answer(): after it the cycle ends and the pause may finish at any moment.
  const bool pause_was_waiting = !paused;
  Answer();
  pauser.join();
  // The session's status was read while the pause still waited, so the sessions too are set before
  // the wait and not after it.
  EXPECT_EQ(3, session_status);
  EXPECT_EQ(1, list.size());
  EXPECT_TRUE(pause_was_waiting);
  EXPECT_LT(read_ms, 2000);
  const Monitors m = MonitorsOf(id);
  EXPECT_FALSE(m.share || m.autoconn);
}

// A resume that comes while a pause still waits for the cycle takes the monitors back: it is not
// held up, the pause's wait ends with it, and the monitors run on.
TEST_F(SilentNas, AResumeDuringThePausesWaitKeepsTheMonitors) {
  const quint64 id = AddConnection("jx-silent");
  ASSERT_TRUE(WaitEntered());
  std::atomic<bool> paused{false};
  std::thread pauser([&] {
    Mgr()->pauseConnection(id);
    paused = true;
  });
  EXPECT_LT(MsUntilStatus(id, 2), 2000);
  const auto start = std::chrono::steady_clock::now();
  Mgr()->resumeConnection(id);
  while (!paused && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) std::this_thread::yield();
  const auto both_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // Taken before Answer(), while the cycle is still stuck. Only the resume can have ended the
  // pause's wait by then.
  const bool pause_ended = paused;
  Answer();
  pauser.join();
  EXPECT_TRUE(pause_ended);
  EXPECT_LT(both_ms, 2000);
  const Monitors m = MonitorsOf(id);
  EXPECT_TRUE(m.share && m.autoconn);
  EXPECT_EQ(std::make_pair(0, 0), ConnRow(id));
}

}  // namespace
}  // namespace registrytest
