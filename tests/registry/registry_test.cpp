// The session registry: lookups, the walk over all sessions, recycle times, shared entries
// and field changes from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "registry.h"

namespace {

// Checks the process-wide session registry, where each lookup hands out a copy of an entry and
// changes go back either as a whole entry through Set or as one field through an operation that
// names the session. Session builds the entries: a view of 0 becomes the session id plus 100, so
// session 3 is reachable as connection 1, view 103. The threaded tests use promises to force one
// interleaving, or a common start to mix many. All tests share the one registry, so each fixture
// clears it at the end.
Registry::Entry Session(uint64_t sess, uint64_t conn = 1, uint64_t view = 0) {
  Registry::Entry e;
  e.sess_id = sess;
  e.conn_id = conn;
  e.view_id = view ? view : sess + 100;
  e.local_path = "C:/sync";
  return e;
}

class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override { reg.Clear(); }
  Registry& reg = Registry::GetInstance();
};

// FindNext gives the next higher id after `from` and wraps from the last to the first, so a lone
// session follows itself. An id that isn't registered starts again at the lowest: 6 among 5, 7 and
// 9 gives 5, not 7.
TEST_F(RegistryTest, FindNextCyclesInIdOrder) {
  struct Case {
    std::vector<uint64_t> sessions;
    uint64_t from;
    int result;
    uint64_t got;  // 77: `out` left as it was
  } cases[] = {
      {{5, 7, 9}, 0, 1, 5}, {{5, 7, 9}, 5, 1, 7}, {{5, 7, 9}, 9, 1, 5},
      {{5, 7, 9}, 6, 1, 5}, {{7}, 7, 1, 7},       {{}, 0, 0, 77},
  };
  for (const Case& c : cases) {
    reg.Clear();
    // Stored out of order, so the order of the walk has to come from the ids and not from the
    // insertions.
    for (uint64_t id : {9, 5, 7})
      for (uint64_t want : c.sessions)
        if (want == id) reg.Set(Session(id));
    Registry::Entry out = Session(77);
    EXPECT_EQ(c.result, reg.FindNext(c.from, out)) << "from " << c.from;
    EXPECT_EQ(c.got, out.sess_id) << "from " << c.from << " of " << c.sessions.size();
  }
}

TEST_F(RegistryTest, RemovingAllThroughFindNext) {
  for (uint64_t id : {3, 1, 8, 4}) reg.Set(Session(id));
  Registry::Entry e;
  // Each round removes the lowest id left. The counter grows only when a session was found, so
  // four sessions give 4, and the limit of 10 ends the loop should Clear remove nothing.
  int rounds = 0;
  while (reg.FindNext(0, e) == 1 && rounds++ < 10) reg.Clear(e.sess_id);
  EXPECT_EQ(4, rounds);
  EXPECT_EQ(0u, reg.Size());
  uint64_t id = 0;
  // 1 and 103 are the pair of session 3, so this shows that the pair lookup is emptied along with
  // the sessions.
  EXPECT_EQ(0, reg.GetSessionId(1, 103, id));
}

// InitRecycleTime only lowers a stored time, with 0 counting as none, while UpdateRecycleTime
// stores what it is given. So 50, an update to 0 and then 200 end at 200, because the update made
// room for the later time.
TEST_F(RegistryTest, RecycleTimeKeepsTheOldest) {
  struct Case {
    std::vector<std::pair<bool, uint32_t>> steps;  // true: InitRecycleTime, false: Update
    uint32_t expect;
  } cases[] = {
      {{{true, 100}, {true, 50}}, 50},
      {{{true, 50}, {true, 100}}, 50},
      {{{true, 50}, {false, 0}, {true, 200}}, 200},
      {{{false, 300}, {true, 400}}, 300},
  };
  for (const Case& c : cases) {
    reg.Clear();
    reg.Set(Session(4));
    for (auto s : c.steps) {
      if (s.first)
        reg.InitRecycleTime(Session(4), s.second);
      else
        reg.UpdateRecycleTime(Session(4), s.second);
    }
    Registry::Entry out;
    ASSERT_EQ(1, reg.Find(4, out));
    EXPECT_EQ(c.expect, out.recycle_time);
  }
  // An unregistered session changes nothing and adds nothing.
  reg.InitRecycleTime(Session(5), 10);
  reg.UpdateRecycleTime(Session(5), 10);
  EXPECT_EQ(1u, reg.Size());
}

TEST_F(RegistryTest, LookupsByPairAndId) {
  reg.Set(Session(6, 2, 60));
  uint64_t id = 0;
  ASSERT_EQ(1, reg.GetSessionId(2, 60, id));
  EXPECT_EQ(6u, id);
  Registry::Entry out;
  EXPECT_EQ(1, reg.Find(2, 60, out));
  EXPECT_EQ(6u, out.sess_id);
  EXPECT_EQ(0, reg.Find(2, 61, out));
  reg.Clear(6);
  // A failed lookup must leave the caller's variable alone, and 99 makes a write visible.
  id = 99;
  EXPECT_EQ(0, reg.GetSessionId(2, 60, id));
  EXPECT_EQ(99u, id);
  out = Session(1);
  EXPECT_EQ(0, reg.Find(6, out));
  EXPECT_EQ(1u, out.sess_id);
  reg.Clear(6);  // unregistered: nothing happens
  reg.Remove(6);
}

// Set overwrites a stored session whole and maps the new pair.
TEST_F(RegistryTest, SetOverwritesEveryField) {
  Registry::Entry e = Session(6, 2, 60);
  e.recycle_time = 10;
  reg.Set(e);
  e.recycle_time = 0;
  e.pause = true;
  // The same session under a new pair: it is found by view 61, and the size stays 1 because
  // entries are kept by session id.
  e.view_id = 61;
  reg.Set(e);
  Registry::Entry out;
  ASSERT_EQ(1, reg.Find(2, 61, out));
  // Set doesn't keep the older time as InitRecycleTime would; the 0 replaces the 10.
  EXPECT_EQ(0u, out.recycle_time);
  EXPECT_TRUE(out.pause);
  EXPECT_EQ(1u, reg.Size());
}

TEST_F(RegistryTest, GetAllReplacesTheVector) {
  // Starts with two stale entries, so a GetAll that only appended would show up even on an empty
  // registry.
  std::vector<Registry::Entry> all = {Session(1), Session(2)};
  reg.GetAll(all);
  EXPECT_TRUE(all.empty());
  for (uint64_t id : {8, 2, 5}) reg.Set(Session(id));
  reg.GetAll(all);
  ASSERT_EQ(3u, all.size());
  EXPECT_EQ(2u, all[0].sess_id);
  EXPECT_EQ(5u, all[1].sess_id);
  EXPECT_EQ(8u, all[2].sess_id);
}

TEST_F(RegistryTest, EntryClearKeepsTheProfileSet) {
  Registry::Entry e = Session(3);
  e.server_black_lists = new ProfileSet;
  e.event_db = new FileEventDB;
  e.pause = e.read_only = e.recursive = true;
  e.perm_mode = PERM_SYNC_DOMAIN_ONLY;
  // The raw pointer is taken before clear so that the check can tell the same set from a new one.
  ProfileSet* set = e.server_black_lists.get();
  e.clear();
  EXPECT_EQ(0u, e.sess_id);
  EXPECT_FALSE(e.pause || e.read_only || e.recursive);
  EXPECT_EQ(PERM_SYNC_ALL, e.perm_mode);
  EXPECT_TRUE(e.local_path.empty());
  EXPECT_EQ(nullptr, e.event_db.get());
  EXPECT_EQ(set, e.server_black_lists.get());
}

class RegistryDbTest : public DriveTest {
 protected:
  void TearDown() override {
    // Releases the registry's hold on the database before the base class tears down the drive.
    Registry::GetInstance().Clear();
    DriveTest::TearDown();
  }
};

// The copy shares the database: it outlives the session's removal and closes with the
// last copy (SQLite removes its write-ahead log when the last connection closes).
TEST_F(RegistryDbTest, CopiedEntryKeepsTheDatabaseAfterClear) {
  MakeDir("s");
  Registry& reg = Registry::GetInstance();
  {
    // The block ends this entry's share of the database, which leaves two holders in the count
    // below: the registry and the copy.
    Registry::Entry e = Session(5);
    e.event_db = new FileEventDB;
    ASSERT_EQ(0, e.event_db->initialize("C:/s/event.sqlite"));
    reg.Set(e);
  }
  // On the heap, so that the test chooses the moment when the last share goes.
  Registry::Entry* copy = new Registry::Entry;
  ASSERT_EQ(1, reg.Find(5, *copy));
  EXPECT_EQ(2u, copy->event_db.use_count());
  reg.Clear(5);
  EXPECT_EQ(1u, copy->event_db.use_count());
  ASSERT_EQ(0, copy->event_db->setSyncId(42));
  uint64_t id = 0;
  ASSERT_EQ(0, copy->event_db->getSyncId(id));
  EXPECT_EQ(42u, id);
  EXPECT_TRUE(HostExists("s/event.sqlite-wal"));
  delete copy;
  EXPECT_FALSE(HostExists("s/event.sqlite-wal"));
}

// The lost updates of a whole-entry write-back: one thread takes its copy, another changes
// a field in between, and the first then changes its own field. With field operations both
// changes stay.
TEST_F(RegistryTest, ProfileRenewalKeepsAPauseMadeMeanwhile) {
  Registry::Entry e = Session(7);
  e.server_black_lists = new ProfileSet;
  reg.Set(e);
  // The two promises fix the order: the syncer copies the entry, the control thread sets its
  // flags, and only then does the syncer store its set.
  std::promise<void> copied, paused;
  shared_pointer<ProfileSet> fresh(new ProfileSet);
  std::thread syncer([&] {
    Registry::Entry mine;
    ASSERT_EQ(1, reg.Find(7, mine));  // the renewal reads the session...
    copied.set_value();
    paused.get_future().wait();
    EXPECT_EQ(1, reg.SetProfileSet(7, fresh));  // ...and stores only the new set
  });
  std::thread control([&] {
    copied.get_future().wait();
    EXPECT_EQ(1, reg.SetPause(7, true));
    EXPECT_EQ(1, reg.SetReadOnly(7, true));
    paused.set_value();
  });
  syncer.join();
  control.join();
  Registry::Entry out;
  ASSERT_EQ(1, reg.Find(7, out));
  EXPECT_TRUE(out.pause);
  EXPECT_TRUE(out.read_only);
  EXPECT_EQ(fresh.get(), out.server_black_lists.get());
}

TEST_F(RegistryTest, RecycleTimeRecordedMeanwhileStays) {
  reg.Set(Session(7));
  std::promise<void> copied, recorded;
  std::thread control([&] {
    Registry::Entry mine;
    ASSERT_EQ(1, reg.Find(7, mine));
    copied.set_value();
    // By now this thread's copy still has a recycle time of 0 while the registry holds 1234.
    // Writing the copy back would lose that time.
    recorded.get_future().wait();
    EXPECT_EQ(1, reg.SetRecursive(7, true));
    EXPECT_EQ(1, reg.SetPause(7, false));
  });
  std::thread worker([&] {
    copied.get_future().wait();
    reg.InitRecycleTime(Session(7), 1234);
    recorded.set_value();
  });
  control.join();
  worker.join();
  Registry::Entry out;
  ASSERT_EQ(1, reg.Find(7, out));
  EXPECT_EQ(1234u, out.recycle_time);
  EXPECT_TRUE(out.recursive);
}

// Many changes of different fields at once: none is lost, and the sanitizer build sees the
// fields only under the registry's lock.
TEST_F(RegistryTest, FieldChangesFromManyThreadsAllLand) {
  reg.Set(Session(9));
  // The threads spin on this flag, so that their loops start together and overlap instead of
  // running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  // Each writer ends on a known value, so the outcome is the same however the threads interleave.
  shared_pointer<ProfileSet> last(new ProfileSet);
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) reg.SetProfileSet(9, shared_pointer<ProfileSet>(new ProfileSet));
    reg.SetProfileSet(9, last);
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) reg.SetPause(9, i % 2 == 0);
    // The loop's last turn, i = 499, stores false, so the true checked below comes from this call.
    reg.SetPause(9, true);
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    // Counts down from 1000 to 501, so each call lowers the stored time and 501 is what must
    // remain.
    for (uint32_t t = 1000; t > 500; --t) reg.InitRecycleTime(Session(9), t);
  });
  threads.emplace_back([&] {
    while (!go) std::this_thread::yield();
    Registry::Entry copy;
    // Copies the whole entry while the other threads change its fields.
    for (int i = 0; i < 500; ++i) reg.FindNext(0, copy);
  });
  go = true;
  for (auto& t : threads) t.join();
  Registry::Entry out;
  ASSERT_EQ(1, reg.Find(9, out));
  EXPECT_TRUE(out.pause);
  EXPECT_EQ(501u, out.recycle_time);
  EXPECT_EQ(last.get(), out.server_black_lists.get());
  // A field operation on an unregistered session reports 0.
  EXPECT_EQ(0, reg.SetPause(10, true));
  EXPECT_EQ(0, reg.SetProfileSet(10, last));
}

}  // namespace
