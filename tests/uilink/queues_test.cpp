// The shared state between the daemon's handler and the tray: the file-event queues with
// their match rule, the shared status, and the transfer table's progress and rate.
#include <atomic>
#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "ui-event-queue.h"
#include "ui-global-status.h"
#include "uilink_support.h"
#include "worker-info-mgr.h"

namespace {

// Checks the per-session file-event queues, the global status and the transfer table by calling
// them directly, with no daemon involved. Event, Key and Worker build the inputs, while Paths and
// At turn results back into values that compare easily. The queues behind the getters, the status
// object and the transfer manager are process-wide, so what one test leaves in them is seen by the
// next. The threaded test therefore drains the queue it borrows, the Transfers fixture clears the
// table before each test, and the other queue tests work on local queues.
UIFileEvent Event(quint64 session, const char* path, int action = 1) {
  UIFileEvent e;
  e.session_id = session;
  e.path = path;
  e.action = action;
  return e;
}

// Empties the queue as it reads: pop returns 0 for each event taken and something else once
// nothing is left. Each event becomes "session:path", such as "2:/b", in pop order. Call it after
// any check that still needs the queue's contents.
std::vector<std::string> Paths(UIEventQueue& q) {
  std::vector<std::string> out;
  UIFileEvent e;
  while (q.pop(e) == 0) out.push_back(std::to_string(e.session_id) + ":" + e.path.c_str_utf8());
  return out;
}

TEST(FileEvent, DefaultsAndTheMatchRule) {
  UIFileEvent e;
  EXPECT_EQ(e.action, 0);
  EXPECT_EQ(e.session_id, 0u);
  EXPECT_TRUE(e.path.empty());
  EXPECT_TRUE(e.reason.empty());
  EXPECT_EQ(e.code, 0);
  EXPECT_FALSE(e.is_dir);
  // The match has a direction. An empty path in the probe stands for any path of that session, but
  // an empty path in the queued event is just a path, so queued "" does not match probe "/a" while
  // queued "/a" matches probe "". Sessions must be equal in either case.
  struct Case {
    UIFileEvent queued, probe;
    bool match;
  };
  const Case cases[] = {
      {Event(1, "/a"), Event(1, "/a"), true},
      {Event(1, "/a"), Event(1, ""), true},
      {Event(1, ""), Event(1, ""), true},
      {Event(1, "/a"), Event(2, "/a"), false},
      {Event(1, "/a"), Event(2, ""), false},
      {Event(1, "/a"), Event(1, "/A"), false},
      {Event(1, "/a"), Event(1, "/a/"), false},
      {Event(1, "/caf\xc3\xa9"), Event(1, "/cafe\xcc\x81"), false},  // bytes, not meaning
      {Event(1, ""), Event(1, "/a"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.queued.matches(c.probe), c.match)
        << c.queued.path.c_str_utf8() << " / " << c.probe.path.c_str_utf8();
}

TEST(EventQueue, EmptyQueueAnswers) {
  UIEventQueue q;
  EXPECT_TRUE(q.isEmpty());
  EXPECT_EQ(q.size(), 0);
  // Filled with non-default values so that a failed pop or front that wrote to its output, even a
  // reset to defaults, would show in the checks below.
  UIFileEvent out = Event(9, "/untouched", 2);
  EXPECT_EQ(q.pop(out), -1);
  EXPECT_FALSE(q.front(out));
  EXPECT_EQ(out.session_id, 9u);
  EXPECT_EQ(std::string(out.path.c_str_utf8()), "/untouched");
  EXPECT_EQ(out.action, 2);
  // On an empty queue both removals report true although nothing was there to take. With events
  // queued, a path that is not found gives false instead, as the remove table and the locked-list
  // test show.
  EXPECT_TRUE(q.remove(1, ustring("/a")));
  EXPECT_TRUE(q.remove(1, ustring("")));
  EXPECT_TRUE(q.removeOne(Event(1, "/a")));
  EXPECT_FALSE(q.contains(Event(1, "")));
}

TEST(EventQueue, FirstInFirstOutWithCopies) {
  UIEventQueue q;
  q.push(Event(1, "/a"));
  q.push(Event(2, "/b"));
  EXPECT_EQ(q.size(), 2);
  UIFileEvent f;
  ASSERT_TRUE(q.front(f));
  EXPECT_EQ(std::string(f.path.c_str_utf8()), "/a");
  f.path = "/changed";  // a copy: the queued event stays
  EXPECT_EQ(q.size(), 2);
  // Popping yields push order, and the first event is still "/a" because front neither removed it
  // nor handed out a reference to it. Paths also leaves the queue empty, which the next check
  // relies on.
  EXPECT_EQ(Paths(q), (std::vector<std::string>{"1:/a", "2:/b"}));
  EXPECT_TRUE(q.isEmpty());
  q.push(Event(3, "/c"));
  q.clear();
  EXPECT_TRUE(q.isEmpty());
}

TEST(EventQueue, RemoveTakesTheSessionOrOneEvent) {
  struct Case {
    const char* name;
    quint64 session;
    const char* path;
    bool result;
    std::vector<std::string> left;
  };
  // An empty path takes each event of the session, here three of the six. A given path takes only
  // the first match: of the two "1:/a" events the later one stays at the end. The result is false
  // only for a path that is not found; an unknown session with an empty path still gives true.
  // Survivors keep their order.
  const Case cases[] = {
      {"whole session", 1, "", true, {"2:/a", "3:/c", "2:/b"}},
      {"one path", 1, "/a", true, {"2:/a", "1:/b", "3:/c", "2:/b", "1:/a"}},
      {"path of another session", 3, "/a", false, {"1:/a", "2:/a", "1:/b", "3:/c", "2:/b", "1:/a"}},
      {"unknown session", 7, "", true, {"1:/a", "2:/a", "1:/b", "3:/c", "2:/b", "1:/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UIEventQueue q;
    // Sessions are interleaved and "1:/a" is pushed twice on purpose: the queue accepts
    // duplicates, and only a repeated event can tell removing the first match from removing all
    // matches.
    for (auto e : {Event(1, "/a"), Event(2, "/a"), Event(1, "/b"), Event(3, "/c"), Event(2, "/b"),
                   Event(1, "/a")})
      q.push(e);
    EXPECT_EQ(q.remove(c.session, ustring(c.path)), c.result);
    EXPECT_EQ(Paths(q), c.left);
  }
}

// The locked-file list as the daemon's notices keep it: a second notice for a listed file
// adds nothing and keeps the first reason; a recent-file notice takes the entry away.
TEST(EventQueue, TheLockedListRules) {
  // A local queue rather than the one from getLockedFileQueue, so the process-wide queue stays
  // empty for the getter test.
  UIEventQueue locked;
  UIFileEvent first = Event(4, "/doc.txt", 0);
  first.reason = "in use";
  first.code = 32;
  ASSERT_FALSE(locked.contains(first));
  locked.push(first);
  UIFileEvent again = Event(4, "/doc.txt", 0);
  again.reason = "other";
  again.code = 5;
  // push does not reject duplicates, so this check by the caller is what keeps one entry per file.
  // The match ignores reason and code, so the second notice counts as listed although both differ,
  // and the first entry keeps "in use" and 32.
  if (!locked.contains(again)) locked.push(again);
  EXPECT_EQ(locked.size(), 1);
  UIFileEvent f;
  ASSERT_TRUE(locked.front(f));
  EXPECT_EQ(std::string(f.reason.c_str_utf8()), "in use");
  EXPECT_EQ(f.code, 32);
  // Any event of the session matches an empty probe path.
  EXPECT_TRUE(locked.contains(Event(4, "")));
  EXPECT_FALSE(locked.contains(Event(5, "")));
  EXPECT_FALSE(locked.contains(Event(4, "/other")));
  // Another file of that session, then the recent-file notice of the first.
  locked.push(Event(4, "/b.txt", 0));
  EXPECT_FALSE(locked.removeOne(Event(4, "/none")));
  // The probe has action 1 while the queued event has action 0; action is not part of the match,
  // so a notice of another kind can still take the entry away.
  EXPECT_TRUE(locked.removeOne(Event(4, "/doc.txt", 1)));
  EXPECT_EQ(Paths(locked), (std::vector<std::string>{"4:/b.txt"}));
}

TEST(EventQueue, EachGetterMakesOneQueueUnderConcurrentFirstCalls) {
  using Getter = UIEventQueue* (*)();
  const Getter getters[] = {getRecentFileQueue, getReadOnlyFileQueue, getLockedFileQueue,
                            getNoPermFileQueue, getSyncingFileQueue};
  // One slot per getter and thread, allocated before the threads start. No two threads write the
  // same element, so the results need no lock, and they are read only after the joins.
  std::vector<std::vector<UIEventQueue*>> got(5, std::vector<UIEventQueue*>(8));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      ++ready;
      // Holds each thread until all eight are running, so that their first getter calls overlap as
      // closely as possible. Without it an early thread could finish creating the queues before
      // the others begin.
      while (ready.load() < 8) {
      }
      for (int g = 0; g < 5; ++g) got[g][t] = getters[g]();
    });
  for (auto& th : threads) th.join();
  std::set<UIEventQueue*> all;
  for (int g = 0; g < 5; ++g) {
    for (int t = 0; t < 8; ++t) EXPECT_EQ(got[g][t], got[g][0]);
    EXPECT_EQ(got[g][0], getters[g]());
    // Holds only while no earlier test in the process has left events in these queues.
    EXPECT_TRUE(got[g][0]->isEmpty());
    all.insert(got[g][0]);
  }
  // The set drops equal pointers, so a size of 5 proves that no two getters share a queue.
  EXPECT_EQ(all.size(), 5u);
}

TEST(EventQueue, PushersAndAPopperOnThreadsLoseNothing) {
  UIEventQueue* q = getSyncingFileQueue();
  const int kEach = 2000;
  std::vector<std::thread> pushers;
  for (int t = 1; t <= 3; ++t)
    pushers.emplace_back([q, t] {
      for (int i = 0; i < kEach; ++i) q->push(Event(static_cast<quint64>(t), "/p"));
    });
  // Indexed by session id, which is the pusher's number 1 to 3; slot 0 stays unused.
  std::vector<int> per(4, 0);
  int taken = 0;
  // Pops while the pushers still run, so a non-zero result only means the queue is empty at that
  // moment and the loop tries again. It ends after 3 * 2000 = 6000 events; a lost event would show
  // as a loop that does not end, a repeated one in the counts or in the final empty check.
  while (taken < 3 * kEach) {
    UIFileEvent e;
    if (q->pop(e) == 0) {
      ++per[e.session_id];
      ++taken;
    }
  }
  for (auto& p : pushers) p.join();
  EXPECT_EQ(per[1], kEach);
  EXPECT_EQ(per[2], kEach);
  EXPECT_EQ(per[3], kEach);
  EXPECT_TRUE(q->isEmpty());
}

TEST(GlobalStatus, StartsAtZeroAndKeepsEachField) {
  UIGlobalStatus* s = UIGlobalStatus::getInstance();
  EXPECT_EQ(s, UIGlobalStatus::getInstance());
  // The zero checks need an instance that nothing in this process has set before. The values set
  // further down stay in it after the test.
  EXPECT_EQ(s->getStatus(), 0);
  EXPECT_FALSE(s->getNewShare());
  EXPECT_EQ(s->getUnfinishedFiles(), 0);
  s->setStatus(3);
  s->setNewShare(true);
  s->setUnfinishedFiles(17);
  EXPECT_EQ(s->getStatus(), 3);
  EXPECT_TRUE(s->getNewShare());
  EXPECT_EQ(s->getUnfinishedFiles(), 17);
}

// ---- the transfer table ----------------------------------------------------------------

WorkerInfoKey Key(quint64 session, const char* path) {
  WorkerInfoKey k;
  k.session_id = session;
  k.path = path;
  return k;
}

// The default rate of 99 is a marker: updateWorkerInfoMap works out its own rate, so a 99 in its
// result would mean the input leaked through. setWorkerInfoMap, by contrast, keeps the rate it is
// given. Progress is left at its default for the manager to fill in.
WorkerInfo Worker(const char* action, quint64 trans, quint64 total, double rate = 99) {
  WorkerInfo w;
  w.action = action;
  w.trans_bytes = trans;
  w.total_bytes = total;
  w.bit_rate = rate;  // given rates are never kept
  return w;
}

// Starts each test with an empty table, since a rate is worked out against the previous entry for
// the same key and leftovers would change it. Time comes from the now member, so tests move it by
// whole seconds instead of sleeping.
class Transfers : public uilink::LinkTest {
 protected:
  void SetUp() override {
    uilink::LinkTest::SetUp();
    mgr = WorkerInfoMgr::getInstance();
    mgr->clear();
    mgr->setClock([this] { return now.load(); });
  }
  // Looks the entry up in a snapshot. A missing key is recorded as a failure, and a default
  // WorkerInfo is returned so that the caller never reads through the end iterator.
  WorkerInfo At(quint64 session, const char* path) {
    auto map = mgr->getWorkerInfoMap();
    auto it = map.find(Key(session, path));
    EXPECT_NE(it, map.end()) << path;
    return it == map.end() ? WorkerInfo() : it->second;
  }

  WorkerInfoMgr* mgr = nullptr;
  std::atomic<int32_t> now{1700000000};
};

TEST_F(Transfers, ProgressAndTimeOfAFirstRefresh) {
  const double kMiB = 1048576.0;
  mgr->updateWorkerInfoMap({{Key(1, "/zero"), Worker("upload", 0, 100)},
                            {Key(1, "/half"), Worker("upload", 50, 100)},
                            {Key(1, "/no size"), Worker("download", 5 * 1048576ull, 0)},
                            {Key(2, "/big"), Worker("download", 3ull << 40, 4ull << 40)}});
  EXPECT_EQ(mgr->size(), 4);
  EXPECT_EQ(At(1, "/zero").progress, 0.0);
  EXPECT_DOUBLE_EQ(At(1, "/half").progress, 50.0);
  // Bytes but no size yet: 0, not infinity or NaN.
  WorkerInfo nosize = At(1, "/no size");
  EXPECT_TRUE(std::isfinite(nosize.progress));
  EXPECT_EQ(nosize.progress, 0.0);
  // 3 of 4 TiB gives 75 percent; both byte counts are far beyond 32 bits, so narrowing them
  // anywhere on the way would show here.
  EXPECT_DOUBLE_EQ(At(2, "/big").progress, 75.0);
  for (const auto& kv : mgr->getWorkerInfoMap()) {
    EXPECT_EQ(kv.second.update_time, now.load());
    EXPECT_EQ(kv.second.bit_rate, 0.0);  // first seen
  }
  (void)kMiB;
}

TEST_F(Transfers, TheRateFollowsTheGrowthAndTheElapsedSeconds) {
  const double kMiB = 1048576.0;
  // The baseline for the rates that follow. The next report changes one thing per key: "/a" grows,
  // "/b" grows under another action, "/c" stands still and "/gone" is left out.
  mgr->updateWorkerInfoMap({{Key(1, "/a"), Worker("upload", 1 << 20, 64 << 20)},
                            {Key(1, "/b"), Worker("upload", 1 << 20, 64 << 20)},
                            {Key(1, "/c"), Worker("upload", 1 << 20, 64 << 20)},
                            {Key(1, "/gone"), Worker("upload", 1, 2)}});
  // Within the same second: the growth counts as one second's worth.
  mgr->updateWorkerInfoMap({{Key(1, "/a"), Worker("upload", 3 << 20, 64 << 20)},
                            {Key(1, "/b"), Worker("download", 3 << 20, 64 << 20)},
                            {Key(1, "/c"), Worker("upload", 1 << 20, 64 << 20)},
                            {Key(1, "/new"), Worker("upload", 1 << 20, 64 << 20)}});
  // Rates are in MiB per second: 3 MiB after 1 MiB is a growth of 2 MiB, divided by one second
  // because no time has passed.
  EXPECT_DOUBLE_EQ(At(1, "/a").bit_rate, 2.0);
  EXPECT_EQ(At(1, "/b").bit_rate, 0.0);    // another action
  EXPECT_EQ(At(1, "/c").bit_rate, 0.0);    // no growth
  EXPECT_EQ(At(1, "/new").bit_rate, 0.0);  // a new key
  // A report replaces the table, so a key it does not name is dropped.
  EXPECT_EQ(mgr->getWorkerInfoMap().count(Key(1, "/gone")), 0u);
  // Four seconds later: the growth over four.
  now += 4;
  mgr->updateWorkerInfoMap({{Key(1, "/a"), Worker("upload", 11 << 20, 64 << 20)}});
  // From 3 to 11 MiB is 8 MiB over 4 seconds, which gives 2.0.
  EXPECT_DOUBLE_EQ(At(1, "/a").bit_rate, (8 << 20) / (4 * kMiB));
  EXPECT_EQ(At(1, "/a").update_time, now.load());
  EXPECT_EQ(mgr->size(), 1);
  // A clock that went back counts as the same second.
  now -= 10;
  mgr->updateWorkerInfoMap({{Key(1, "/a"), Worker("upload", 12 << 20, 64 << 20)}});
  // The clock now reads 10 seconds less than at the last update, yet the growth from 11 to 12 MiB
  // is divided by one second and the rate does not turn negative.
  EXPECT_DOUBLE_EQ(At(1, "/a").bit_rate, 1.0);
  // Shrinking counts as no growth.
  now += 20;
  mgr->updateWorkerInfoMap({{Key(1, "/a"), Worker("upload", 2 << 20, 64 << 20)}});
  // The counts are unsigned, so 2 MiB minus 12 MiB would wrap to a huge number if the shrinking
  // case were not caught before subtracting.
  EXPECT_EQ(At(1, "/a").bit_rate, 0.0);
  // An empty report empties the table.
  mgr->updateWorkerInfoMap({});
  EXPECT_EQ(mgr->size(), 0);
}

TEST_F(Transfers, SetCopiesRemoveSessionKeepsOthersAndKeysAreOrdered) {
  WorkerInfoMgr::WorkerInfoMap given = {{Key(2, "/b"), Worker("upload", 5, 10, 1.5)},
                                        {Key(1, "/z"), Worker("upload", 5, 10)},
                                        {Key(2, "/a"), Worker("upload", 5, 10)},
                                        {Key(3, "/c"), Worker("upload", 5, 10)}};
  mgr->setWorkerInfoMap(given);
  auto map = mgr->getWorkerInfoMap();
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map[Key(2, "/b")].bit_rate, 1.5);  // a plain copy
  // setWorkerInfoMap derives nothing: 5 of 10 bytes would be 50 percent after updateWorkerInfoMap,
  // but here progress keeps its default.
  EXPECT_EQ(map[Key(2, "/b")].progress, 0.0);
  std::vector<std::string> keys;
  for (const auto& kv : map)
    keys.push_back(std::to_string(kv.first.session_id) + kv.first.path.c_str_utf8());
  // The keys were given out of order and come back sorted by session id first, then by path.
  EXPECT_EQ(keys, (std::vector<std::string>{"1/z", "2/a", "2/b", "3/c"}));
  // The snapshot is a copy.
  map.clear();
  EXPECT_EQ(mgr->size(), 4);
  mgr->removeSession(2);
  EXPECT_EQ(mgr->size(), 2);
  EXPECT_EQ(mgr->getWorkerInfoMap().count(Key(1, "/z")), 1u);
  EXPECT_EQ(mgr->getWorkerInfoMap().count(Key(3, "/c")), 1u);
  mgr->removeSession(9);
  EXPECT_EQ(mgr->size(), 2);
  mgr->clear();
  EXPECT_EQ(mgr->size(), 0);
}

TEST(WorkerKey, BytewiseOrderOfTheUtf8Path) {
  // As UTF-8 bytes U+E000 (EE 80 80) comes before U+10000 (F0 90 80 80); in UTF-16 units
  // (E000 against D800 DC00) it would come after.
  EXPECT_TRUE(Key(1, "\xee\x80\x80") < Key(1, "\xf0\x90\x80\x80"));
  EXPECT_FALSE(Key(1, "\xf0\x90\x80\x80") < Key(1, "\xee\x80\x80"));
  // A path that is a prefix of another sorts first, and the session id outranks the path, so "/z"
  // of session 1 precedes "/a" of session 2. A key is never less than itself, which an ordered map
  // needs in order to recognise equal keys.
  EXPECT_TRUE(Key(1, "/a") < Key(1, "/a/"));
  EXPECT_TRUE(Key(1, "/z") < Key(2, "/a"));
  EXPECT_FALSE(Key(1, "/a") < Key(1, "/a"));
}

TEST_F(Transfers, TheDumpWritesNineLinesPerEntry) {
  // Set before the update, because the update time is stamped when the table is refreshed and not
  // when it is dumped.
  now = 1234;
  mgr->updateWorkerInfoMap({{Key(7, "/a.txt"), Worker("upload", 512, 1024)},
                            {Key(8, "/b.txt"), Worker("download", 0, 0)}});
  mgr->dumpWorkerInfo();
  const std::string log = Log();
  const char* file = "ui-client2/worker-info-mgr.cpp";
  // Two entries of nine log calls each: one star row with the entry's index and eight fields. The
  // star row's message begins with a line break, so the row stands on a line of its own below the
  // log prefix.
  EXPECT_EQ(testsupport::Count(log, "../ui-client2/worker-info-mgr("), 18u) << log;
  EXPECT_TRUE(Logged(file, "[ERROR]", "\n", "******************"));
  EXPECT_EQ(testsupport::Count(log, "\n************* [0] ******************\n"), 1u) << log;
  EXPECT_EQ(testsupport::Count(log, "\n************* [1] ******************\n"), 1u) << log;
  EXPECT_TRUE(Logged(file, "[ERROR]", "Session ID = 7\n", "Session ID"));
  EXPECT_TRUE(Logged(file, "[ERROR]", "File Name = '/a.txt'\n", "File Name"));
  EXPECT_TRUE(Logged(file, "[ERROR]", "Action = 'upload'\n", "Action = "));
  EXPECT_TRUE(Logged(file, "[ERROR]", "Trans Bytes = 512\n", "Trans Bytes"));
  EXPECT_TRUE(Logged(file, "[ERROR]", "Total Bytes = 1024\n", "Total Bytes"));
  EXPECT_TRUE(Logged(file, "[ERROR]", "Update Time = 1234\n", "Update Time"));
  EXPECT_TRUE(Logged(file, "[ERROR]", "Bit Rate = 0.000000\n", "Bit Rate"));
  EXPECT_TRUE(Logged(file, "[ERROR]", "Progress = 50.000000\n", "Progress = "));
  EXPECT_TRUE(Logged(file, "[ERROR]", "Session ID = 8\n", "Session ID"));
  EXPECT_TRUE(Logged(file, "[ERROR]", "Progress = 0.000000\n", "Progress = "));
}

}  // namespace
