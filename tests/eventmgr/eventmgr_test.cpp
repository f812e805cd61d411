#include "eventmgr.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "eventmgr_fixture.h"
#include "log_lines.h"
#include "logger.h"
#include "loopback.h"

namespace emtest {
namespace {

const uint32_t D = Event::F_DIR, S = Event::F_SERVER, X = Event::F_EXPAND, R = Event::F_RESCAN;

// ---------------------------------------------------------------------------------------
// Push side

// A worker holds one event; a second push for a path arrives during the hold.
TEST_F(ManagerTest, PushDuringAHold) {
  struct Case {
    const char* name;
    Event held;
    Event pushed;
    bool server;  // pushed through PushServerEvent
    int aborts;
    int done;  // what the holder's DoneEvent answers
  } cases[] = {
      {"local removal overtakes an upload", Ev(Event::EV_MODIFY, 0, "/f", 1),
       Ev(Event::EV_REMOVE, 0, "/f", 1), false, 1, -1},
      {"local removal overtakes an upload of a new file", Ev(Event::EV_CREATE, 0, "/f", 1),
       Ev(Event::EV_REMOVE, 0, "/f", 1), false, 1, -1},
      {"local change of an uploading file", Ev(Event::EV_MODIFY, 0, "/f", 1),
       Ev(Event::EV_MODIFY, 0, "/f", 1), false, 0, -1},
      {"server removal of an uploading file", Ev(Event::EV_MODIFY, 0, "/f", 1),
       Ev(Event::EV_REMOVE, 0, "/f", 1), true, 0, -1},
      {"local removal of a downloading file", Ev(Event::EV_MODIFY, S, "/f", 1),
       Ev(Event::EV_REMOVE, 0, "/f", 1), false, 0, -1},
      {"same path, other session", Ev(Event::EV_MODIFY, 0, "/f", 1),
       Ev(Event::EV_REMOVE, 0, "/f", 2), false, 0, 0},
      {"other path", Ev(Event::EV_MODIFY, 0, "/f", 1), Ev(Event::EV_REMOVE, 0, "/g", 1), false,
       0, 0},
      // Expand requests are no tree events: the hold is never dirty through them.
      {"equal expansion", Ev(Event::EV_CREATE, D | X, "/d", 1),
       Ev(Event::EV_CREATE, D | X, "/d", 1), false, 1, 0},
      {"expansion differing by the rescan flag", Ev(Event::EV_CREATE, D | X, "/d", 1),
       Ev(Event::EV_CREATE, D | X | R, "/d", 1), false, 0, 0},
      {"expansion differing by the merge flag", Ev(Event::EV_CREATE, D | X | R, "/d", 1),
       Ev(Event::EV_CREATE, D | X | R | Event::F_MERGE, "/d", 1), false, 0, 0},
      {"server expansion equal to a server one", Ev(Event::EV_CREATE, D | X, "/d", 1),
       Ev(Event::EV_CREATE, D | X, "/d", 1), true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTask worker;
    if (c.held.isServerEvent())
      mgr.PushServerEvent(c.held);
    else
      mgr.PushLocalEvent(c.held);
    Event got;
    ASSERT_EQ(0, mgr.PullEvent(&worker, got));
    ASSERT_EQ(U(c.held.m_path), U(got.m_path));
    if (c.server)
      mgr.PushServerEvent(c.pushed);
    else
      mgr.PushLocalEvent(c.pushed);
    EXPECT_EQ(c.aborts, worker.aborts.load());
    Event after = got;
    EXPECT_EQ(c.done, mgr.DoneEvent(&worker, after));
    if (c.done == -1) {
      // The merged event of the same path, still this worker's.
      EXPECT_EQ(U(c.held.m_path), U(after.m_path));
      EXPECT_EQ(0, mgr.DoneEvent(&worker, after));
    }
    mgr.Clear();
  }
}

TEST_F(ManagerTest, RemovalDuringUploadIsMergedAndHandedBack) {
  FakeTask worker;
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/f", 1));
  Event got;
  ASSERT_EQ(0, mgr.PullEvent(&worker, got));
  mgr.PushLocalEvent(Ev(Event::EV_REMOVE, 0, "/f", 1));
  EXPECT_EQ(1, worker.aborts.load());
  // Nobody else may take the path while the holder has not finished.
  FakeTask other;
  Event none;
  EXPECT_EQ(-1, mgr.PullEvent(&other, none));
  EXPECT_EQ(-1, mgr.DoneEvent(&worker, got));
  EXPECT_EQ(Event::EV_REMOVE, got.m_type);
  EXPECT_FALSE(got.isServerEvent());
  EXPECT_EQ(0, mgr.DoneEvent(&worker, got));
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(1));
}

TEST_F(ManagerTest, RescanOfTheRootReplacesQueuedRequests) {
  struct Case {
    const char* name;
    std::vector<Event> pushes;
    std::vector<std::string> pulled;
  } cases[] = {
      {"rescan of the root",
       {Ev(Event::EV_CREATE, D | X, "/a", 1), Ev(Event::EV_CREATE, D | X | R, "/b", 1),
        Ev(Event::EV_CREATE, D | X | R, "/", 1), Ev(Event::EV_CREATE, D | X, "/c", 1)},
       {"/", "/c"}},
      {"rescan of a folder queues behind",
       {Ev(Event::EV_CREATE, D | X, "/a", 1), Ev(Event::EV_CREATE, D | X | R, "/b", 1)},
       {"/a", "/b"}},
      // Without the expand flag it is a tree event, and the expand list stays.
      {"root event without the expand flag",
       {Ev(Event::EV_CREATE, D | X, "/a", 1), Ev(Event::EV_MODIFY, D | R, "/", 1)},
       {"/", "/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Event& e : c.pushes) mgr.PushLocalEvent(e);
    std::vector<std::string> pulled;
    FakeTask worker;
    Event e;
    while (mgr.PullEvent(&worker, e) == 0) {
      pulled.push_back(U(e.m_path));
      Event copy = e;
      ASSERT_EQ(0, mgr.DoneEvent(&worker, copy));
    }
    EXPECT_EQ(c.pulled, pulled);
    mgr.Clear();
  }
}

TEST_F(ManagerTest, ExpandWithoutFolderFlagIsDroppedButQueuesThePool) {
  FakeTask a, b, c;
  Event e;
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/first", 1));
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, X, "/file", 2));
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/second", 1));
  ASSERT_EQ(0, mgr.PullEvent(&a, e));
  EXPECT_EQ("/first", U(e.m_path));
  // Session 2's pool stands in the queue with nothing to hand out.
  EXPECT_EQ(-1, mgr.PullEvent(&b, e));
  ASSERT_EQ(0, mgr.PullEvent(&c, e));
  EXPECT_EQ("/second", U(e.m_path));
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(2));
  // ...and left it: the next pulls serve session 1 only.
  EXPECT_EQ(-1, mgr.PullEvent(&b, e));
}

TEST_F(ManagerTest, RowsAndNoticesOfEachPush) {
  Register(3, "T:/s3");
  struct Case {
    const char* name;
    Event e;
    bool server;
    std::string row;  // the file-status path, or empty when none is written
    int type;         // the row's file type
  } cases[] = {
      {"local file", Ev(Event::EV_CREATE, 0, "/a b.txt", 1), false, "T:\\s1\\a b.txt", 0},
      {"local folder", Ev(Event::EV_MODIFY, D, "/d/e", 1), false, "T:\\s1\\d\\e", 1},
      {"local removal", Ev(Event::EV_REMOVE, 0, "/gone", 2), false, "T:\\s2\\gone", 0},
      {"local expansion", Ev(Event::EV_CREATE, D | X, "/x", 1), false, "", 0},
      {"local rescan", Ev(Event::EV_CREATE, D | X | R, "/r", 1), false, "", 0},
      {"local rescan flag alone", Ev(Event::EV_MODIFY, D | R, "/q", 1), false, "", 0},
      {"server file", Ev(Event::EV_MODIFY, 0, "/srv.txt", 2), true, "T:\\s2\\srv.txt", 0},
      {"server expansion", Ev(Event::EV_CREATE, D | X, "/sx", 1), true, "T:\\s1\\sx", 1},
      {"server rescan", Ev(Event::EV_CREATE, D | X | R, "/sr", 1), true, "T:\\s1\\sr", 1},
      {"server expansion without folder flag", Ev(Event::EV_CREATE, X, "/sf", 1), true,
       "T:\\s1\\sf", 0},
      {"the root", Ev(Event::EV_MODIFY, D, "/", 2), false, "T:\\s2", 1},
      {"a local folder written with slashes", Ev(Event::EV_CREATE, 0, "/k/l", 3), false,
       "T:\\s3\\k\\l", 0},
      {"the root of such a folder", Ev(Event::EV_MODIFY, D, "/", 3), true, "T:\\s3", 1},
      {"unregistered session", Ev(Event::EV_CREATE, 0, "/lost", 9), false, "", 0},
  };
  std::vector<Value> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.server)
      mgr.PushServerEvent(c.e);
    else
      mgr.PushLocalEvent(c.e);
    if (c.row.empty()) continue;
    EXPECT_EQ(c.type, Row(c.row));
    expected.push_back(SyncingNotice(c.e.m_sess_id, U(c.e.m_path), c.e.isDir(), c.e.m_type));
  }
  // The pushes without a notice left no row of their own either.
  for (const char* none : {"T:\\s1\\x", "T:\\s1\\r", "T:\\s1\\q", "T:\\s9\\lost"})
    EXPECT_EQ(-1, Row(none)) << none;
  // One closing push with a notice: everything before it has arrived once it has.
  Event last = Ev(Event::EV_MODIFY, 0, "/last", 1);
  mgr.PushLocalEvent(last);
  expected.push_back(SyncingNotice(1, "/last", false, Event::EV_MODIFY));
  std::vector<Value> got = notices.WaitFor(expected.size());
  ASSERT_EQ(expected.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(expected[i].str(), got[i].str()) << i;
}

TEST_F(ManagerTest, UnregisteredSessionCreatesNoPool) {
  FakeTask worker;
  Event e;
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, 0, "/lost", 9));
  mgr.PushServerEvent(Ev(Event::EV_CREATE, 0, "/lost", 9));
  EXPECT_EQ(-1, mgr.PullEvent(&worker, e));
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(9));
  // A pool made now for session 9 starts empty: nothing of the lost events is in it.
  Register(9, "T:\\s9");
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, 0, "/new", 9));
  EXPECT_EQ(1u, mgr.GetAllPendingEventCount(9));
  ASSERT_EQ(0, mgr.PullEvent(&worker, e));
  EXPECT_EQ("/new", U(e.m_path));
}

// Every path reaches the pool, a row and a notice only when it obeys the path rule.
TEST_F(ManagerTest, PathRuleOnBothSides) {
  // (A NUL cannot get into a path at all: the string type never holds one.)
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/", true},
      {"/a", true},
      {"/a/b c.txt", true},
      {"/.hidden/..x/x..", true},
      {"/\xc3\xa9t\xc3\xa9", true},
      {"", false},
      {"a", false},
      {"/../x", false},
      {"/..", false},
      {"/.", false},
      {"/a/..", false},
      {"/a//b", false},
      {"//", false},
      {"/a/", false},
      {"/a/./b", false},
      {"/a\\..\\b", false},
      {"/C:/x", false},
      {"/a:b", false},
      {"/a\tb", false},
      {"/a\x7f", false},
      {"/\xff\xfe", false},
      {"/\xc3", false},
  };
  size_t accepted[2] = {0, 0};
  for (const Case& c : cases) {
    for (int side = 0; side < 2; ++side) {
      const uint64_t sess = side + 1;
      SCOPED_TRACE(testing::Message() << "path '" << c.path << "' side " << side);
      const size_t before = mgr.GetAllPendingEventCount(sess);
      // A file, so that a refused path would have a row under the session's folder.
      Event e = Ev(Event::EV_MODIFY, 0, c.path, sess);
      if (side == 0)
        mgr.PushLocalEvent(e);
      else
        mgr.PushServerEvent(e);
      std::string local = sess == 1 ? "T:\\s1" : "T:\\s2";
      if (c.path != "/") local += c.path;
      std::replace(local.begin(), local.end(), '/', '\\');
      if (c.ok) {
        ++accepted[side];
        EXPECT_EQ(0, Row(local));
        continue;
      }
      EXPECT_EQ(before, mgr.GetAllPendingEventCount(sess));
      if (!c.path.empty() && ustring::is_valid(ustring(c.path))) {
        EXPECT_EQ(-1, Row(local));
      }
    }
  }
  // A rename's second path obeys the rule as well.
  Event rename = Ev(Event::EV_RENAME, 0, "/from", 1);
  rename.m_opt = ustring("/../to");
  mgr.PushLocalEvent(rename);
  EXPECT_EQ(-1, Row("T:\\s1\\from"));
  // Only the accepted pushes were announced.
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/closing", 1));
  const size_t want = accepted[0] + accepted[1] + 1;
  std::vector<Value> got = notices.WaitFor(want);
  EXPECT_EQ(want, got.size());
  EXPECT_EQ("/closing", got.back().at("path").s);
}

// ---------------------------------------------------------------------------------------
// Pull side

TEST_F(ManagerTest, SessionsAreServedInTurn) {
  for (int i = 1; i <= 3; ++i) mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/a" + std::to_string(i), 1));
  for (int i = 1; i <= 2; ++i) mgr.PushServerEvent(Ev(Event::EV_MODIFY, 0, "/b" + std::to_string(i), 2));
  std::vector<uint64_t> order;
  FakeTask workers[5];
  Event e;
  for (FakeTask& w : workers) {
    ASSERT_EQ(0, mgr.PullEvent(&w, e));
    order.push_back(e.m_sess_id);
  }
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 1, 2, 1}), order);
  EXPECT_EQ(3u, mgr.GetAllPendingEventCount(1));  // held events count until they are done
  EXPECT_EQ(2u, mgr.GetPendingServerEvent(2));
  EXPECT_EQ(0u, mgr.GetPendingServerEvent(1));
}

TEST_F(ManagerTest, HeldOnlyPoolAnswersNothingAndGoesToTheBack) {
  FakeTask a, b, c;
  Event e;
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/only", 1));
  ASSERT_EQ(0, mgr.PullEvent(&a, e));
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/x", 2));
  // Session 1 is at the front, with its only event held: no event, though session 2 has one.
  EXPECT_EQ(-1, mgr.PullEvent(&b, e));
  ASSERT_EQ(0, mgr.PullEvent(&c, e));
  EXPECT_EQ(2u, e.m_sess_id);
  Event done = e;
  EXPECT_EQ(0, mgr.DoneEvent(&c, done));
  // Session 1 stays queued while its event is held, and is gone once it is done.
  EXPECT_EQ(-1, mgr.PullEvent(&b, e));
  Event held = Ev(Event::EV_MODIFY, 0, "/only", 1);
  EXPECT_EQ(0, mgr.DoneEvent(&a, held));
  EXPECT_EQ(-1, mgr.PullEvent(&b, e));
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(1));
}

// The tree tells /B.txt and /b.txt apart, the local volume does not: while one is held the
// other waits (the rest of the session goes on), and other sessions are not held back.
TEST_F(ManagerTest, PathsThatDifferOnlyInCaseAreNeverHeldAtOnce) {
  FakeTask a, b, c;
  Event e;
  mgr.PushServerEvent(Ev(Event::EV_REMOVE, 0, "/B.txt", 1));
  mgr.PushServerEvent(Ev(Event::EV_CREATE, 0, "/b.txt", 1));
  mgr.PushServerEvent(Ev(Event::EV_CREATE, 0, "/other.txt", 1));
  mgr.PushServerEvent(Ev(Event::EV_CREATE, 0, "/b.txt", 2));
  ASSERT_EQ(0, mgr.PullEvent(&a, e));
  ASSERT_EQ(1u, e.m_sess_id);
  const std::string first = U(e.m_path);
  ASSERT_TRUE(first == "/B.txt" || first == "/b.txt") << first;
  const std::string twin = first == "/B.txt" ? "/b.txt" : "/B.txt";
  std::vector<std::string> handed;
  for (int i = 0; i < 6; ++i) {
    if (mgr.PullEvent(&b, e) != 0) continue;
    handed.push_back(std::to_string(e.m_sess_id) + U(e.m_path));
    Event done = e;
    EXPECT_EQ(0, mgr.DoneEvent(&b, done));
  }
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ((std::vector<std::string>{"1/other.txt", "2/b.txt"}), handed);
  Event held = Ev(Event::EV_EMPTY, 0, first, 1);
  EXPECT_EQ(0, mgr.DoneEvent(&a, held));
  ASSERT_EQ(0, mgr.PullEvent(&c, e));
  EXPECT_EQ(twin, U(e.m_path));
  EXPECT_EQ(1u, e.m_sess_id);
}

// Beyond ASCII the volume folds case too (simple upper-case mapping): "/É.txt" and "/é.txt".
TEST_F(ManagerTest, CaseTwinsBeyondAscii) {
  FakeTask a, b;
  Event e;
  mgr.PushServerEvent(Ev(Event::EV_CREATE, 0, "/\xc3\x89.txt", 1));
  mgr.PushServerEvent(Ev(Event::EV_CREATE, 0, "/\xc3\xa9.txt", 1));
  ASSERT_EQ(0, mgr.PullEvent(&a, e));
  Event first = e;
  EXPECT_EQ(-1, mgr.PullEvent(&b, e));
  EXPECT_EQ(-1, mgr.PullEvent(&b, e));
  EXPECT_EQ(0, mgr.DoneEvent(&a, first));
  ASSERT_EQ(0, mgr.PullEvent(&b, e));
  EXPECT_NE(U(first.m_path), U(e.m_path));
}

TEST_F(ManagerTest, CompletionCases) {
  FakeTask w1, w2;
  Event e;
  // A task without an entry: nothing to end.
  EXPECT_EQ(0, mgr.DoneEvent(&w1, e));

  // Dirty, and the tree has the merged node: handed back to the same worker.
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/f", 1));
  ASSERT_EQ(0, mgr.PullEvent(&w1, e));
  Event newer = Ev(Event::EV_MODIFY, 0, "/f", 1);
  newer.m_data_size = 77;
  mgr.PushLocalEvent(newer);
  EXPECT_EQ(-1, mgr.DoneEvent(&w1, e));
  EXPECT_EQ("/f", U(e.m_path));
  EXPECT_EQ(77u, e.m_data_size);
  EXPECT_EQ(-1, mgr.PullEvent(&w2, e)) << "the merged event must not go to another worker";
  Event handed = newer;
  EXPECT_EQ(0, mgr.DoneEvent(&w1, handed));
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(1));

  // Dirty, but the newer push never reached the tree (its session was gone by then): the
  // hold ends and the path is free again.
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/g", 1));
  ASSERT_EQ(0, mgr.PullEvent(&w1, e));
  Registry::GetInstance().Remove(1);
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/g", 1));
  Event g = e;
  EXPECT_EQ(0, mgr.DoneEvent(&w1, g));
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(1));
  Register(1, "T:\\s1");
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/g", 1));
  ASSERT_EQ(0, mgr.PullEvent(&w2, e));
  EXPECT_EQ("/g", U(e.m_path));

  // A redo puts the event back for anyone; the entry goes.
  EXPECT_EQ(0, mgr.RedoEvent(&w2, e));
  ASSERT_EQ(0, mgr.PullEvent(&w1, e));
  EXPECT_EQ("/g", U(e.m_path));
  Event none;
  EXPECT_EQ(0, mgr.DoneEvent(&w2, none));  // w2 holds nothing now
  Event g2 = e;
  EXPECT_EQ(0, mgr.DoneEvent(&w1, g2));
}

TEST_F(ManagerTest, ClearingAPoolDropsItsRowsAndOrphansItsHolders) {
  FakeTask w1, w2;
  Event held1, held2;
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/held", 1));
  mgr.PushServerEvent(Ev(Event::EV_MODIFY, 0, "/other", 2));
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/held2", 1));
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, D, "/dir", 1));
  mgr.PushServerEvent(Ev(Event::EV_MODIFY, 0, "/dir/in.txt", 1));
  mgr.PushServerEvent(Ev(Event::EV_MODIFY, D, "/", 1));
  ASSERT_EQ(0, mgr.PullEvent(&w1, held1));
  ASSERT_EQ(1u, held1.m_sess_id);
  ASSERT_EQ(0, mgr.PullEvent(&w2, held2));
  ASSERT_EQ(2u, held2.m_sess_id);
  ASSERT_EQ(0, Row("T:\\s1\\held2"));
  ASSERT_EQ(1, Row("T:\\s1\\dir"));
  ASSERT_EQ(1, Row("T:\\s1"));

  mgr.ClearSessionEventPool(1);
  for (const char* gone : {"T:\\s1\\held2", "T:\\s1\\dir", "T:\\s1\\dir\\in.txt", "T:\\s1"})
    EXPECT_EQ(-1, Row(gone)) << gone;
  EXPECT_EQ(0, Row("T:\\s2\\other"));  // another session's rows stay
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(1));
  EXPECT_EQ(1u, mgr.GetAllPendingEventCount(2));
  Event again = held1;
  EXPECT_EQ(-1, mgr.RedoEvent(&w1, again));
  EXPECT_EQ(0, mgr.DoneEvent(&w1, again));
  EXPECT_EQ(0, mgr.DoneEvent(&w1, again));  // the entry is gone
  // The cleared session no longer stands in the queue; session 2's held event is all.
  Event e;
  EXPECT_EQ(-1, mgr.PullEvent(&w1, e));
  mgr.ClearSessionEventPool(1);  // no pool: nothing happens

  // A sync folder written with "/" has its rows in the "\\" form, and they go as well.
  Register(3, "T:/s3");
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/k", 3));
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, D, "/", 3));
  ASSERT_EQ(0, Row("T:\\s3\\k"));
  mgr.ClearSessionEventPool(3);
  EXPECT_EQ(-1, Row("T:\\s3\\k"));
  EXPECT_EQ(-1, Row("T:\\s3"));

  mgr.Clear();
  EXPECT_EQ(-1, Row("T:\\s2\\other"));
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(2));
  EXPECT_EQ(0, mgr.DoneEvent(&w2, held2));  // Clear dropped every entry
  EXPECT_EQ(-1, mgr.RedoEvent(&w2, held2));
}

TEST_F(ManagerTest, ExpandRequestsAreHandedOutButNotCounted) {
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, D | X, "/d", 1));
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, D | X | R, "/", 1));
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(1));
  EXPECT_EQ(0u, mgr.GetPendingServerEvent(1));
  FakeTask w;
  Event e;
  ASSERT_EQ(0, mgr.PullEvent(&w, e));
  EXPECT_TRUE(e.isRescan());
  EXPECT_EQ("/", U(e.m_path));
  EXPECT_EQ(0, mgr.DoneEvent(&w, e));
  EXPECT_EQ(-1, mgr.PullEvent(&w, e));
}

// Tree events go out before expand requests; an expand request is handed out even while
// the tree holds its path.
TEST_F(ManagerTest, TreeEventsBeforeRequests) {
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, D | X, "/d", 1));
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, D, "/d", 1));
  FakeTask a, b;
  Event e;
  ASSERT_EQ(0, mgr.PullEvent(&a, e));
  EXPECT_FALSE(e.isExpand());
  ASSERT_EQ(0, mgr.PullEvent(&b, e));
  EXPECT_TRUE(e.isExpand());
  EXPECT_EQ("/d", U(e.m_path));
}

// A worker expanding a folder and another holding the folder's own tree event: a change of
// the folder goes to the tree event's holder, whichever finishes first, and the expander
// never ends or gives back the other's hold.
TEST_F(ManagerTest, AnExpanderNeverTakesOverTheTreeHoldOfItsPath) {
  for (bool expander_first : {true, false}) {
    SCOPED_TRACE(expander_first ? "expander finishes first" : "tree holder finishes first");
    FakeTask tree_holder, expander, third;
    Event held, request, e;
    mgr.PushLocalEvent(Ev(Event::EV_CREATE, D, "/d", 1));
    mgr.PushLocalEvent(Ev(Event::EV_CREATE, D | X, "/d", 1));
    ASSERT_EQ(0, mgr.PullEvent(&tree_holder, held));
    ASSERT_FALSE(held.isExpand());
    ASSERT_EQ(0, mgr.PullEvent(&expander, request));
    ASSERT_TRUE(request.isExpand());
    mgr.PushLocalEvent(Ev(Event::EV_MODIFY, D, "/d", 1));  // both holds are dirty now

    Event r = request, h = held;
    if (expander_first) {
      EXPECT_EQ(0, mgr.DoneEvent(&expander, r));
      EXPECT_TRUE(r.isExpand()) << "the expander was handed the tree event";
    }
    EXPECT_EQ(-1, mgr.DoneEvent(&tree_holder, h));  // the merged change, to its holder
    EXPECT_EQ("/d", U(h.m_path));
    EXPECT_FALSE(h.isExpand());
    if (!expander_first) {
      EXPECT_EQ(0, mgr.DoneEvent(&expander, r));
      // The holder's event still counts: the expander did not finish it.
      EXPECT_EQ(1u, mgr.GetAllPendingEventCount(1));
    }
    // Nobody else gets the path while it is held.
    EXPECT_EQ(-1, mgr.PullEvent(&third, e));
    // Giving back a request leaves the tree hold alone as well.
    mgr.PushLocalEvent(Ev(Event::EV_CREATE, D | X | R, "/d", 1));
    ASSERT_EQ(0, mgr.PullEvent(&expander, request));
    ASSERT_TRUE(request.isRescan());
    EXPECT_EQ(-1, mgr.RedoEvent(&expander, request));
    EXPECT_EQ(-1, mgr.PullEvent(&third, e));
    EXPECT_EQ(0, mgr.DoneEvent(&tree_holder, h));
    EXPECT_EQ(0u, mgr.GetAllPendingEventCount(1));
    mgr.Clear();
  }
}

// The lines of a drop, an abort, a lost session, a dirty completion and a failed redo.
TEST_F(ManagerTest, TheLinesOnTheManagersComponent) {
  dir.write("levels", "event_mgr_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win("mgr.log").c_str()),
                                  ustring(dir.win("levels").c_str()), 50));
  FakeTask w;
  Event e;
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/../x", 1));
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/up.txt", 1));
  ASSERT_EQ(0, mgr.PullEvent(&w, e));
  mgr.PushLocalEvent(Ev(Event::EV_REMOVE, 0, "/up.txt", 1));
  mgr.PushLocalEvent(Ev(Event::EV_MODIFY, 0, "/lost", 9));
  EXPECT_EQ(-1, mgr.DoneEvent(&w, e));
  mgr.ClearSessionEventPool(1);
  EXPECT_EQ(-1, mgr.RedoEvent(&w, e));
  EXPECT_EQ(0u, mgr.GetPendingServerEvent(2));
  Logger::Destroy();
  const std::string log = dir.read("mgr.log");
  const char* src = "client/core/eventmgr.cpp";
  const testsupport::LogLine lines[] = {
      {src, "[WARNING]", "File path is not valid, drop it.\r\n", "File path is not valid"},
      {src, "[INFO]",
       "old event is UploadLocal but new event is RemoveRemote, abort UploadLocal progress "
       "'/up.txt'.\r\n",
       "abort UploadLocal progress"},
      {src, "[ERROR]", "Can not find registry by session 9.\r\n", "Can not find registry"},
      {src, "[DEBUG]", "Syncing event to fstatdb at path [T:\\s1\\up.txt].\r\n",
       "Syncing event to fstatdb"},
      {src, "[ERROR]", "Can not find event pool\r\n", "Can not find event pool"},
      {src, "[DEBUG]", "EventManager: session 2 has 0 server events.\r\n", "server events."},
  };
  for (const auto& line : lines) EXPECT_TRUE(testsupport::HasLogLine(log, line, true)) << line.text;
  EXPECT_NE(std::string::npos,
            log.find("EventManager::DoneEvent is dirty, waiting for [Event<EV_REMOVE>: [0] "
                     "/up.txt (local,file)"));
  EXPECT_NE(std::string::npos, log.find("EventManager::RedoEvent = [Event<"));
}

// ---------------------------------------------------------------------------------------
// Threads

TEST_F(ManagerTest, PushersAndPullersNeverShareAPath) {
  const int kPushers = 4, kPullers = 3, kPushesEach = 300;
  std::atomic<int> pushers_left{kPushers};
  std::mutex held_m;
  std::map<std::pair<uint64_t, std::string>, int> holder;  // path -> worker index
  std::atomic<int> conflicts{0};
  auto take = [&](const Event& e, int who) {
    std::lock_guard<std::mutex> l(held_m);
    auto key = std::make_pair(e.m_sess_id, U(e.m_path));
    auto it = holder.find(key);
    if (it != holder.end() && it->second != who) ++conflicts;
    holder[key] = who;
  };
  auto release = [&](const Event& e) {
    std::lock_guard<std::mutex> l(held_m);
    holder.erase(std::make_pair(e.m_sess_id, U(e.m_path)));
  };

  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      std::mt19937 rng(p);
      for (int i = 0; i < kPushesEach; ++i) {
        const uint64_t sess = 1 + rng() % 2;
        const std::string path = "/d" + std::to_string(rng() % 3) + "/f" + std::to_string(rng() % 8);
        const Event::Type type = (rng() % 4 == 0) ? Event::EV_REMOVE : Event::EV_MODIFY;
        Event e = Ev(type, 0, path, sess);
        e.m_sync_id = i + 1;
        if (rng() % 2)
          mgr.PushServerEvent(e);
        else
          mgr.PushLocalEvent(e);
      }
      --pushers_left;
    });
  }
  std::vector<std::unique_ptr<FakeTask>> tasks;
  for (int w = 0; w < kPullers; ++w) tasks.emplace_back(new FakeTask);
  std::atomic<int> handled{0};
  for (int w = 0; w < kPullers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 rng(100 + w);
      FakeTask* task = tasks[w].get();
      const int64_t deadline = testsupport::NowMs() + 120000;
      while (testsupport::NowMs() < deadline) {
        Event e;
        if (mgr.PullEvent(task, e) != 0) {
          if (pushers_left == 0 && mgr.GetAllPendingEventCount(1) == 0 &&
              mgr.GetAllPendingEventCount(2) == 0)
            return;
          std::this_thread::yield();
          continue;
        }
        take(e, w);
        for (;;) {
          ++handled;
          if (rng() % 5 == 0) {
            release(e);
            EXPECT_EQ(0, mgr.RedoEvent(task, e));
            break;
          }
          Event cur = e;
          release(e);
          if (mgr.DoneEvent(task, cur) == 0) break;
          take(cur, w);  // handed back: still ours
          e = cur;
        }
      }
      ADD_FAILURE() << "the pools did not drain";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, conflicts.load());
  EXPECT_GT(handled.load(), 0);
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(1));
  EXPECT_EQ(0u, mgr.GetAllPendingEventCount(2));
  FakeTask last;
  Event e;
  EXPECT_EQ(-1, mgr.PullEvent(&last, e));
}

// Who is woken: a task whose wait for work ends at once was woken; one that sleeps its ten
// fake polls was not.
class WakeProbe : public FakeTask {
 public:
  WakeProbe() {
    SetState(RUN);
    SetSleepFunction([this](uint32_t) { ++sleeps; });
  }
  bool Woken() {
    sleeps = 0;
    return WaitForWork(1) == 1 && sleeps == 0;
  }
  int sleeps = 0;
};

TEST_F(ManagerTest, IdleTasksAreWokenByWorkAndWatchersByTheLastServerEvent) {
  WakeProbe a, b, syncer;
  Event e;
  ASSERT_EQ(-1, mgr.PullEvent(&a, e));
  ASSERT_EQ(-1, mgr.PullEvent(&b, e));
  EXPECT_FALSE(a.Woken());
  mgr.Watch(&syncer, 1);

  // One push wakes the task idle longest, and only it.
  mgr.PushServerEvent(Ev(Event::EV_CREATE, 0, "/one", 1));
  EXPECT_TRUE(a.Woken());
  EXPECT_FALSE(b.Woken());
  // A second push before anyone pulled wakes the other one.
  mgr.PushServerEvent(Ev(Event::EV_CREATE, 0, "/two", 1));
  EXPECT_TRUE(b.Woken());

  Event first, second;
  ASSERT_EQ(0, mgr.PullEvent(&a, first));
  ASSERT_EQ(0, mgr.PullEvent(&b, second));
  EXPECT_FALSE(syncer.Woken());
  // One of two finished: the session still has a pending server event.
  ASSERT_EQ(0, mgr.DoneEvent(&a, first));
  EXPECT_FALSE(syncer.Woken());
  ASSERT_EQ(0, mgr.DoneEvent(&b, second));
  EXPECT_TRUE(syncer.Woken());

  // A pull that takes an event wakes the next idle task while more is ready.
  WakeProbe c;
  ASSERT_EQ(-1, mgr.PullEvent(&b, e));
  ASSERT_EQ(-1, mgr.PullEvent(&c, e));
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, 0, "/three", 2));
  mgr.PushLocalEvent(Ev(Event::EV_CREATE, 0, "/four", 2));
  EXPECT_TRUE(b.Woken());
  EXPECT_TRUE(c.Woken());
  ASSERT_EQ(0, mgr.PullEvent(&a, e));
  ASSERT_EQ(0, mgr.PullEvent(&c, e));
  // A removed session ends its watcher's wait too.
  mgr.Watch(&syncer, 2);
  mgr.ClearSessionEventPool(2);
  EXPECT_TRUE(syncer.Woken());
  mgr.Unwatch(&syncer);
}

// A task that goes is forgotten: a later push wakes no freed object.
TEST_F(ManagerTest, AGoneTaskIsNoLongerWoken) {
  Event e;
  {
    WakeProbe gone;
    ASSERT_EQ(-1, mgr.PullEvent(&gone, e));
    mgr.Watch(&gone, 1);
  }
  WakeProbe next;
  ASSERT_EQ(-1, mgr.PullEvent(&next, e));
  mgr.PushServerEvent(Ev(Event::EV_CREATE, 0, "/after", 1));
  EXPECT_TRUE(next.Woken());
  ASSERT_EQ(0, mgr.PullEvent(&next, e));
  ASSERT_EQ(0, mgr.DoneEvent(&next, e));
}

}  // namespace
}  // namespace emtest
