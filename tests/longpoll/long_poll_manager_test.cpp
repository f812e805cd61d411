// The table of long pollers: one poller per connection, made with its first session,
// subscriptions passed on, and removals that stop and join pollers.
#include "longpoll_fixture.h"

namespace syncertest {
namespace {

class LongPollManagerTest : public LongPollTest {
 protected:
  void SetUp() override {
    LongPollTest::SetUp();
    // The manager's pollers wait on the test's clock; no connection is known to the
    // connection table, so each cycle fails at once and waits.
    Task::SetDefaultSleepFunction(clock.Function());
  }
  LongPollManager& manager() { return LongPollManager::GetInstance(); }
};

TEST_F(LongPollManagerTest, SessionsOfOneConnectionShareAPollerAndAnotherConnectionGetsItsOwn) {
  EXPECT_EQ(0, manager().Register(1, 11, syncer.get()));
  EXPECT_EQ(0, manager().Register(1, 12, syncer.get()));
  EXPECT_EQ(1u, manager().PollerCount());
  LongPoller* first = manager().GetPoller(1);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(2u, first->SessionCount());
  EXPECT_EQ(0, manager().Register(2, 21, syncer.get()));
  EXPECT_EQ(2u, manager().PollerCount());
  LongPoller* second = manager().GetPoller(2);
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(1u, second->SessionCount());
  EXPECT_EQ(2u, second->GetConnectionId());
  // Their threads run.
  ASSERT_TRUE(WaitLog("Long poller for connection 1 is up.\n"));
  ASSERT_TRUE(WaitLog("Long poller for connection 2 is up.\n"));
  EXPECT_TRUE(LogHas("Register session 12 (connection 1).\n"));
}

TEST_F(LongPollManagerTest, SubscribeNeedsAPollerAndPassesUnknownSessionsOn) {
  EXPECT_EQ(-1, manager().Subscribe(1, 11)) << "no poller";
  ASSERT_EQ(0, manager().Register(1, 11, syncer.get()));
  EXPECT_EQ(0, manager().Subscribe(1, 77));
  EXPECT_TRUE(LogHas("Can't find registered session 77.\n"));
  EXPECT_EQ(0, manager().Subscribe(1, 11));
  LongPoller::Session::Status st = LongPoller::Session::UNSUBSCRIBED;
  ASSERT_EQ(1, manager().GetPoller(1)->GetStatus(11, st));
  EXPECT_EQ(LongPoller::Session::SUBSCRIBED, st);
  EXPECT_TRUE(LogHas("Subscribe session 11 (connection 1).\n"));
}

TEST_F(LongPollManagerTest, RemovalOfASessionKeepsThePollerAndOfTheConnectionEndsIt) {
  EXPECT_EQ(0, manager().Remove(5, 0)) << "no poller: nothing happens";
  EXPECT_EQ(0u, manager().PollerCount());
  ASSERT_EQ(0, manager().Register(1, 11, syncer.get()));
  ASSERT_EQ(0, manager().Register(1, 12, syncer.get()));
  EXPECT_EQ(0, manager().Remove(5, 0));
  EXPECT_EQ(0, manager().Remove(5, 11)) << "a session of a connection without poller";
  EXPECT_EQ(1u, manager().PollerCount());
  EXPECT_EQ(2u, manager().GetPoller(1)->SessionCount());

  EXPECT_EQ(0, manager().Remove(1, 11));
  EXPECT_EQ(1u, manager().PollerCount()) << "the poller stays, also without sessions";
  EXPECT_EQ(1u, manager().GetPoller(1)->SessionCount());
  EXPECT_EQ(0, manager().Remove(1, 12));
  ASSERT_NE(nullptr, manager().GetPoller(1));
  EXPECT_EQ(0u, manager().GetPoller(1)->SessionCount());

  ASSERT_TRUE(WaitLog("Long poller for connection 1 is up.\n"));
  clock.Open();  // the clock's sleeps do not look at the task's state
  EXPECT_EQ(0, manager().Remove(1, 0));
  EXPECT_EQ(0u, manager().PollerCount());
  EXPECT_EQ(nullptr, manager().GetPoller(1));
  EXPECT_TRUE(LogHas("Long poller for connection 1 is down.\n"));
  EXPECT_TRUE(LogHas("Remove session 0 (connection 1).\n"));
}

TEST_F(LongPollManagerTest, RemoveAllStopsEveryPollerBeforeTheFirstJoin) {
  // Each poller's wait ends only once the last poller has been told to stop: a manager that
  // joined the first poller before stopping the others would wait out the bound here.
  std::atomic<LongPoller*> last{nullptr};
  std::atomic<bool> gate_timed_out{false};
  Task::SetDefaultSleepFunction([&](uint32_t) {
    if (!SpinUntil([&] {
          LongPoller* p = last.load();
          return p != nullptr && p->GetState() == Task::STOP;
        }, 10))
      gate_timed_out = true;
  });
  for (uint64_t conn = 1; conn <= 3; ++conn)
    ASSERT_EQ(0, manager().Register(conn, conn * 10, syncer.get()));
  ASSERT_EQ(3u, manager().PollerCount());
  for (uint64_t conn = 1; conn <= 3; ++conn)
    ASSERT_TRUE(WaitLog("Long poller for connection " + std::to_string(conn) + " is up.\n"));
  last = manager().GetPoller(3);

  EXPECT_EQ(0, manager().RemoveAll());
  EXPECT_FALSE(gate_timed_out.load()) << "a poller was joined before all were stopped";
  EXPECT_EQ(0u, manager().PollerCount());
  for (uint64_t conn = 1; conn <= 3; ++conn)
    EXPECT_TRUE(LogHas("Long poller for connection " + std::to_string(conn) + " is down.\n"));
  EXPECT_TRUE(LogHas("Remove all long pollers.\n"));
}

}  // namespace
}  // namespace syncertest
