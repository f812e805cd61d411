// A connection's long poller against the NAS simulator: what each cycle lists and sends,
// what the NAS's answers turn into, the fall-back of old servers and failed polls, and the
// subscriptions, removals and stops that end a poll early, also while a cycle is prepared.
#include "longpoll_fixture.h"

namespace syncertest {
namespace {

typedef LongPoller::Session S;

TEST_F(LongPollTest, NoSubscribedSessionSendsNothing) {
  AddConnection(Info());
  AddSession(1);
  // The first list holds the sessions to register, the second those to subscribe as well.
  MakePoller({}, {});
  StartPoller();
  ASSERT_TRUE(clock.Settle());
  EXPECT_TRUE(LogHas("Long poller for connection 1 is up.\n"));
  // The text has to match the log letter for letter, its spelling included. The count tells one
  // cycle from the next.
  EXPECT_EQ(1u, LogCount("Conecction 1 has no subscriptions.\n"));

  // Registered but not subscribed: still nothing, once every 5 s.
  ASSERT_EQ(0, poller->Register(1));
  // 4900 ms and then 100 ms more pin the wait from both sides: no second cycle before 5000 ms, and
  // one at 5000 ms.
  ASSERT_TRUE(clock.Advance(4900));
  EXPECT_EQ(1u, LogCount("Conecction 1 has no subscriptions.\n")) << "not before 5 s";
  ASSERT_TRUE(clock.Advance(100));
  EXPECT_EQ(2u, LogCount("Conecction 1 has no subscriptions.\n"));
  EXPECT_TRUE(LogHas("session 1 is unsubscribed.\n"));
  EXPECT_EQ(0u, sim.Requests(SCMD_LONG_POLLING).size());
  EXPECT_EQ(0u, syncer->JobCount());
}

TEST_F(LongPollTest, OldServerIsNeverPolledAndItsSessionsArePulledEveryFiveSeconds) {
  AddConnection(Build(3399));
  AddSession(1);
  AddSession(2);
  AddSession(3, kConn, /*pause=*/true);
  MakePoller({1, 2, 3}, {1, 2, 3});
  StartPoller();
  ASSERT_TRUE(clock.Settle());
  EXPECT_TRUE(LogHas("Connection 1 doesn't support long poll, fallback to pull event.\n"));
  EXPECT_EQ((std::vector<uint64_t>{1, 2}), Jobs()) << "one job each, the paused one none";
  // Handing a session to the syncer ends its subscription, so later cycles do not queue it again
  // until someone subscribes it anew.
  EXPECT_EQ(S::UNSUBSCRIBED, StatusOf(1));
  EXPECT_EQ(S::UNSUBSCRIBED, StatusOf(2));
  // The paused session was not pulled, so it keeps its subscription.
  EXPECT_EQ(S::SUBSCRIBED, StatusOf(3));

  // Nothing subscribed: the next cycle queues nothing.
  ASSERT_TRUE(clock.Advance(5000));
  // The two jobs checked above no longer show up here, so an empty list means that this cycle
  // queued none.
  EXPECT_TRUE(Jobs().empty());
  // Subscribed again: pulled at the next cycle, not before.
  ASSERT_EQ(0, poller->Subscribe(1));
  // Subscribing does not cut the 5 s wait short: once the poller has settled there is still no
  // job.
  ASSERT_TRUE(clock.Settle());
  EXPECT_TRUE(Jobs().empty());
  ASSERT_TRUE(clock.Advance(5000));
  EXPECT_EQ((std::vector<uint64_t>{1}), Jobs());
  EXPECT_EQ(0u, sim.Requests(SCMD_LONG_POLLING).size()) << "\"long_poll\" is never sent";
  EXPECT_EQ(0u, sim.Requests(SCMD_REQUEST_CONNECT).size()) << "not even a channel";
}

TEST_F(LongPollTest, ChangedViewBecomesAPullJobAndUnknownViewsAWarning) {
  AddConnection(Info());
  AddConnection(Info(2));
  AddSession(1);
  AddSession(2);
  AddSession(3, 2);  // view 103, of the other connection
  // The change is there before the first poll, which still reports sync id 0, so the NAS has
  // something to answer with at once.
  ASSERT_NE(0u, sim.CreateFile(View(1), "/a.txt", "a"));
  MakePoller({1, 2}, {1, 2});
  StartPoller();
  ASSERT_TRUE(WaitLog("Long poll for connection 1 successed.\n"));
  EXPECT_EQ((std::vector<uint64_t>{1}), Jobs());
  EXPECT_EQ(S::UNSUBSCRIBED, StatusOf(1));
  // Only the session whose view was in the answer is pulled and unsubscribed; the other one stays
  // for the next poll.
  EXPECT_EQ(S::SUBSCRIBED, StatusOf(2));
  EXPECT_TRUE(LogHas("Session 1 has events, asking syncer to pull them.\n"));

  // The request as the NAS saw it.
  const Json::Value polls = sim.Requests(SCMD_LONG_POLLING);
  ASSERT_EQ(1u, polls.size());
  const Json::Value& req = polls[0]["object"];
  EXPECT_EQ("long_poll", req["action"].asString());
  EXPECT_EQ(kSession, req["session"].asString());
  ASSERT_EQ(2u, req["subscribe"].size());
  const Json::Value& first = req["subscribe"][0];
  EXPECT_EQ(0u, first["sync_id"].asUInt64());
  EXPECT_EQ("/Sync1", first["path"].asString());
  EXPECT_EQ(View(1), first["view_id"].asUInt64());
  EXPECT_EQ(3u, first["node_id"].asUInt64());
  EXPECT_EQ(1, first["recursive"].asInt());
  EXPECT_EQ(View(2), req["subscribe"][1]["view_id"].asUInt64());
  EXPECT_FALSE(LogHas(kSession)) << "the session never reaches the log";

  // A view of no session of this connection changes nothing.
  Json::Value changes(Json::arrayValue);
  // 999 belongs to no session at all. View 103 does have a session, but on connection 2, so the
  // lookup must stay within the poller's own connection.
  changes.append(999);
  changes.append(static_cast<Json::UInt64>(View(3)));
  ASSERT_TRUE(sim.Script(SCMD_LONG_POLLING, NasSim::Obj({{"reply", NasSim::Obj({{"changes", changes}})}})));
  ASSERT_TRUE(clock.Advance(5000));
  // The first poll logged the same line, so the test waits for its second appearance.
  ASSERT_TRUE(WaitLog("Long poll for connection 1 successed.\n", 2));
  EXPECT_TRUE(LogHas("Can't find session id by view id 999.\n"));
  EXPECT_TRUE(LogHas("Can't find session id by view id 103.\n"));
  EXPECT_EQ(S::SUBSCRIBED, StatusOf(2));
  EXPECT_TRUE(Jobs().empty());
  // An entry is a session and its sync id. Session 1 is missing because its pull job ended its
  // subscription.
  EXPECT_EQ((std::vector<std::string>{"2:0"}), Listed(sim.Requests(SCMD_LONG_POLLING)[1]));
}

TEST_F(LongPollTest, SubscriptionWhileAPollWaitsEndsItAndTheNextCycleListsTheSession) {
  AddConnection(Info());
  AddSession(1);
  AddSession(2);
  MakePoller({1, 2}, {1});
  StartPoller();
  // The subscription must arrive while the poll is held at the NAS; made any earlier, it would
  // simply be part of the first list.
  ASSERT_TRUE(sim.WaitHangs(1));
  ASSERT_EQ(0, poller->Subscribe(2));
  ASSERT_TRUE(WaitLog("Long poll for connection 1 successed.\n")) << "an interruption is no failure";
  ASSERT_TRUE(sim.WaitHangsAtMost(0)) << "the client left the poll";
  EXPECT_FALSE(LogHas("Failed to long poll event"));
  EXPECT_FALSE(LogHas("Failed to send/recv long poll request."));
  EXPECT_TRUE(Jobs().empty()) << "no fall-back";

  ASSERT_TRUE(clock.Settle());
  EXPECT_EQ(1u, sim.Requests(SCMD_LONG_POLLING).size()) << "the next poll waits its 5 s";
  clock.Let(5000);
  // This poll is held at the NAS, so the test waits on the simulator to see it and not on the
  // clock.
  ASSERT_TRUE(sim.WaitHangs(1));
  const Json::Value polls = sim.Requests(SCMD_LONG_POLLING);
  ASSERT_EQ(2u, polls.size());
  EXPECT_EQ((std::vector<std::string>{"1:0"}), Listed(polls[0]));
  // The first request went out with session 1 alone. The interrupted poll pulled nobody, so
  // session 1 is still subscribed and is listed beside session 2.
  EXPECT_EQ((std::vector<std::string>{"1:0", "2:0"}), Listed(polls[1]));
}

TEST_F(LongPollTest, PausedSessionIsListedOnceResumedWithItsSyncId) {
  AddConnection(Info());
  AddSession(1, kConn, /*pause=*/true);
  AddSession(2);
  {
    Registry::Entry e;
    ASSERT_EQ(1, Registry::GetInstance().Find(1, e));
    // A value other than the initial 0, so the later "1:42" shows that the request takes the sync
    // id from the session's event database.
    ASSERT_EQ(0, e.event_db->setSyncId(42));
  }
  MakePoller({1, 2}, {1, 2});
  StartPoller();
  ASSERT_TRUE(sim.WaitHangs(1));
  EXPECT_TRUE(LogHas("session 1 is paused.\n"));
  EXPECT_EQ((std::vector<std::string>{"2:0"}), Listed(sim.Requests(SCMD_LONG_POLLING)[0]));

  ASSERT_EQ(1, Registry::GetInstance().SetPause(1, false));
  // An empty list ends the poll as a success and unsubscribes nobody, so session 2 is listed again
  // next to the resumed session.
  ASSERT_TRUE(sim.ReleasePolls());  // {"changes": []}: nothing to do
  ASSERT_TRUE(WaitLog("Long poll for connection 1 successed.\n"));
  EXPECT_TRUE(Jobs().empty());
  clock.Let(5000);
  ASSERT_TRUE(sim.WaitHangs(1));
  EXPECT_EQ((std::vector<std::string>{"1:42", "2:0"}), Listed(sim.Requests(SCMD_LONG_POLLING)[1]));
  EXPECT_EQ(S::SUBSCRIBED, StatusOf(1));
}

// Answers that are no list of changes: every session of the cycle is pulled instead.
struct BadAnswer {
  const char* name;
  Json::Value behaviour;
  // Text to count in the log. For the malformed answers it stops where the response itself begins,
  // so it does not depend on how that is printed.
  const char* logged;
};

TEST_F(LongPollTest, AnswerWithoutChangesFallsBackForEverySessionOfTheCycle) {
  const std::vector<BadAnswer> cases = {
      {"neither changes nor error", NasSim::Obj({{"reply", NasSim::Obj({{"alive", 30}})}}),
       "Invalid long poll response. (response: "},
      {"changes not an array",
       NasSim::Obj({{"reply", NasSim::Obj({{"changes", 101}, {"alive", 30}})}}),
       "Invalid long poll response. (response: "},
      // Server result code 16 is a system error (-3).
      {"error", NasSim::Obj({{"error", 16}}),
       "Failed to long poll event for connection 1, fallback to pull event. (code: -3)\n"},
  };
  AddConnection(Info());
  AddSession(1);
  AddSession(2);
  AddSession(3);
  // Nothing is subscribed yet, so the first cycle sends no poll and cannot use up an answer before
  // the loop has scripted it.
  MakePoller({1, 2, 3}, {});
  StartPoller();
  ASSERT_TRUE(clock.Settle());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_TRUE(sim.Script(SCMD_LONG_POLLING, cases[i].behaviour));
    // Needed in every round, because the fall-back of the round before has unsubscribed both
    // sessions.
    ASSERT_EQ(0, poller->Subscribe(1));
    ASSERT_EQ(0, poller->Subscribe(2));
    // The first two cases log the same text, so the check is for one more line than before; merely
    // finding it would pass on the earlier case's line.
    const size_t before = LogCount(cases[i].logged);
    ASSERT_TRUE(clock.Advance(5000));
    EXPECT_EQ(before + 1, LogCount(cases[i].logged));
    EXPECT_EQ((std::vector<uint64_t>{1, 2}), Jobs()) << "not session 3, which was not listed";
    EXPECT_EQ(S::UNSUBSCRIBED, StatusOf(1));
    EXPECT_EQ(S::UNSUBSCRIBED, StatusOf(2));
  }
  EXPECT_TRUE(LogHas("Get error response: "));
  // One poll per case: a bad answer leads to pull jobs and not to a second poll.
  EXPECT_EQ(3u, sim.Requests(SCMD_LONG_POLLING).size());
}

TEST_F(LongPollTest, StopWhileAPollWaitsEndsThePoller) {
  AddConnection(Info());
  AddSession(1);
  MakePoller({1}, {1});
  StartPoller();
  ASSERT_TRUE(sim.WaitHangs(1));
  // Stop has to reach a poller that is waiting for the NAS's answer, not only one that sleeps
  // between cycles.
  ASSERT_EQ(0, poller->Stop());
  EXPECT_TRUE(JoinWithin(*poller, [this] { sim.ReleasePolls(); }));
  EXPECT_TRUE(LogHas("Long poller for connection 1 is down.\n"));
  EXPECT_TRUE(sim.WaitHangsAtMost(0));
  // A poll ended by a stop does not count as a failed one: no session is pulled in its place and
  // no send or receive error is logged.
  EXPECT_TRUE(Jobs().empty());
  EXPECT_FALSE(LogHas("Failed to send/recv long poll request."));
}

TEST_F(LongPollTest, KeepAlivesBeforeTheAnswerAreSkippedAndLeaveNothingInIt) {
  AddConnection(Info());
  AddSession(1);
  ASSERT_TRUE(sim.SetKeepAliveInterval(0.02));
  MakePoller({1}, {1});
  StartPoller();
  ASSERT_TRUE(sim.WaitHangs(1));
  // First the NAS must have sent three keep-alives, then the client must have logged three. Only
  // after that is the file made, so the answer surely comes behind them on the same channel.
  ASSERT_TRUE(SpinUntil([&] {
    const Json::Value polls = sim.Requests(SCMD_LONG_POLLING);
    return polls.size() == 1 && polls[0]["keepalives_sent"].asInt() >= 3;
  }));
  ASSERT_TRUE(WaitLog("Get channel keepalive message.\n", 3));
  ASSERT_NE(0u, sim.CreateFile(View(1), "/k.txt", "k"));
  ASSERT_TRUE(WaitLog("Long poll for connection 1 successed.\n"));
  EXPECT_EQ((std::vector<uint64_t>{1}), Jobs());
  const std::string answer = LineWith("Long pull response: ");
  EXPECT_NE(std::string::npos, answer.find("changes")) << answer;
  // Had the keep-alives been parsed into the value that later holds the answer, their keys would
  // still be in it.
  EXPECT_EQ(std::string::npos, answer.find("keep_alive")) << answer;
  EXPECT_EQ(std::string::npos, answer.find("type")) << answer;
}

// What another thread does while the poller is between the preparation of its cycle and
// the send of its poll.
enum class Between { kStop, kRemove, kSubscribe };

class BetweenPreparationAndSend : public LongPollTest,
                                  public ::testing::WithParamInterface<Between> {};

// The hook holds the poller's thread after it has prepared a list with session 1. The test's
// thread waits for that, makes its change, and the hook lets go once it can see the change. The
// poll must then not be sent, since its list is out of date or the poller is to end.
TEST_P(BetweenPreparationAndSend, IsNotLost) {
  AddConnection(Info());
  AddSession(1);
  AddSession(2);
  MakePoller({1, 2}, {1});
  std::atomic<bool> prepared{false};
  std::atomic<int> hooks{0};
  poller->SetBeforeSendHook([&] {
    // Only the first cycle is held; later ones pass straight through.
    if (hooks++ != 0) return;
    prepared = true;
    // Until the other thread has done its part.
    SpinUntil([&] {
      LongPoller::Session::Status st;
      switch (GetParam()) {
        case Between::kStop: return poller->GetState() == Task::STOP;
        // GetStatus gives 0 once the session is no longer registered and 1 while it is.
        case Between::kRemove: return poller->GetStatus(1, st) == 0;
        // The status is read only after GetStatus has found the session, as st has no value before
        // that.
        case Between::kSubscribe: return poller->GetStatus(2, st) == 1 && st == S::SUBSCRIBED;
      }
      return true;
    });
  });
  StartPoller();
  ASSERT_TRUE(SpinUntil([&] { return prepared.load(); }));
  switch (GetParam()) {
    case Between::kStop:
      ASSERT_EQ(0, poller->Stop());
      // The poll is never sent, so nothing holds the poller.
      EXPECT_TRUE(JoinWithin(*poller, [this] { sim.ReleasePolls(); }));
      EXPECT_TRUE(LogHas("Long poller for connection 1 is down.\n"));
      break;
    case Between::kRemove:
      ASSERT_EQ(0, poller->Remove(1));
      // Dropping the prepared poll is logged as a success, so it causes no fall-back and no pull
      // jobs.
      ASSERT_TRUE(WaitLog("Long poll for connection 1 successed.\n"));
      // Session 2 was registered but never subscribed, so with session 1 removed the next cycle
      // finds nothing to list.
      ASSERT_TRUE(clock.Advance(5000));
      EXPECT_TRUE(LogHas("Conecction 1 has no subscriptions.\n")) << "session 1 is gone";
      break;
    case Between::kSubscribe:
      ASSERT_EQ(0, poller->Subscribe(2));
      ASSERT_TRUE(WaitLog("Long poll for connection 1 successed.\n"));
      clock.Let(5000);
      ASSERT_TRUE(sim.WaitHangs(1));
      // The single request seen is the second cycle's. Had the prepared one left as well, there
      // would be two, the first listing session 1 alone.
      ASSERT_EQ(1u, sim.Requests(SCMD_LONG_POLLING).size());
      EXPECT_EQ((std::vector<std::string>{"1:0", "2:0"}),
                Listed(sim.Requests(SCMD_LONG_POLLING)[0]));
      // Returns here because in this case a poll does reach the NAS, so the check for none below
      // does not apply.
      return;
  }
  EXPECT_EQ(0u, sim.Requests(SCMD_LONG_POLLING).size()) << "the prepared poll never left";
  EXPECT_TRUE(Jobs().empty());
}

INSTANTIATE_TEST_SUITE_P(LongPollTest, BetweenPreparationAndSend,
                         ::testing::Values(Between::kStop, Between::kRemove, Between::kSubscribe),
                         [](const ::testing::TestParamInfo<Between>& i) {
                           // Gives each case a readable name in place of its index. GoogleTest
                           // wants these names unique and made of letters and digits.
                           switch (i.param) {
                             case Between::kStop: return std::string("Stop");
                             case Between::kRemove: return std::string("Removal");
                             case Between::kSubscribe: return std::string("Subscription");
                           }
                           return std::string("Other");
                         });

TEST_F(LongPollTest, RegisteringTwiceKeepsTheStatusAndUnknownSessionsAreRefused) {
  // The poller is never started and has no connection: these calls work on its table of sessions
  // alone.
  MakePoller({1}, {1});
  // Registering again succeeds but must not put the session back to unsubscribed or add a second
  // entry.
  ASSERT_EQ(0, poller->Register(1));
  EXPECT_EQ(S::SUBSCRIBED, StatusOf(1));
  EXPECT_EQ(1u, poller->SessionCount());
  // Only Subscribe refuses an unknown session. Unsubscribe and Remove give 0 for it, as the state
  // they are asked for already holds.
  EXPECT_EQ(-1, poller->Subscribe(5));
  EXPECT_TRUE(LogHas("Can't find registered session 5.\n"));
  EXPECT_EQ(0, poller->Unsubscribe(5));
  EXPECT_EQ(0, poller->Remove(5));
  EXPECT_EQ(0, poller->Unsubscribe(1));
  EXPECT_EQ(S::UNSUBSCRIBED, StatusOf(1));
  EXPECT_EQ(0, poller->Remove(1));
  EXPECT_EQ(0u, poller->SessionCount());
}

}  // namespace
}  // namespace syncertest
