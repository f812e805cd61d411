// The status monitor's poll loop against a stand-in daemon (its pause between passes held by
// the test), and the session-end filter's truth table fed through the event dispatcher.
#include <QAbstractEventDispatcher>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "daemon-request.h"
#include "daemon-status-monitor.h"
#include "fake_dravik.h"
#include "uilink_support.h"
#include "win32.h"
#include "windows-event-filter.h"

namespace {

using fakedravik::FakeDravik;
using fakedravik::Value;

// The monitor's pause: each entry waits until the test lets one pass through.
class Gate {
 public:
  // Runs on the monitor's thread in place of its sleep; ms is only recorded. The first entry makes
  // entered 1 and waits while released is 0, and one Release makes it 1 and lets it go. A Release
  // given early is kept as credit for a later entry.
  void Enter(int ms) {
    std::unique_lock<std::mutex> g(m);
    ++entered;
    last_ms = ms;
    cv.notify_all();
    cv.wait(g, [&] { return open || released >= entered; });
  }
  // n counts entries since the gate was made, not since the last call. Returns false when the time
  // is up.
  bool WaitEntered(int n, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return entered >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(m);
    ++released;
    cv.notify_all();
  }
  // Cannot be undone: from here on no entry waits, and the poll loop runs without a pause.
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  int Entered() {
    std::lock_guard<std::mutex> g(m);
    return entered;
  }
  // Public and read without the lock. That holds only after WaitEntered, while the monitor's
  // thread is still parked in Enter and cannot write it.
  int last_ms = 0;

 private:
  std::mutex m;
  // Serves both the parked monitor and the waiting test, which is why the methods use notify_all:
  // waking just one could pick the waiter whose condition has not changed.
  std::condition_variable cv;
  int entered = 0;
  int released = 0;
  bool open = false;
};

class Monitor : public uilink::LinkTest {
 protected:
  void SetUp() override {
    uilink::LinkTest::SetUp();
    // Must be set before start, so that the very first pause already goes through the gate.
    monitor.setSleep([this](int ms) { gate.Enter(ms); });
    QObject::connect(&monitor, &DaemonStatusMonitor::sigCheckDaemonAlive_StartToDaemonManager,
                     &receiver, [this] { order.push_back("alive?"); });
    QObject::connect(&monitor,
                     &DaemonStatusMonitor::sigProcessDeamonStatusChange_StartToDaemonManager,
                     &receiver, [this](PObject reply) {
                       order.push_back("status");
                       replies.push_back(reply);
                     });
  }
  // The order matters: stop comes first so that the thread, once let through the gate, finds the
  // stop and ends. Opening first would let it poll without pause until the stop arrived. Tests
  // that have stopped the monitor themselves can pass through here again.
  void TearDown() override {
    monitor.stop();
    gate.Open();
    EXPECT_TRUE(monitor.wait(10000));
    uilink::LinkTest::TearDown();
  }
  bool PumpUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
    return uilink::PumpUntil(done, timeout_ms);
  }

  // Declared before monitor so that it is destroyed after it, as the sleep hook uses it from the
  // monitor's thread.
  Gate gate;
  DaemonStatusMonitor monitor;
  QObject receiver;
  std::vector<std::string> order;
  std::vector<PObject> replies;
};

TEST_F(Monitor, WithNobodyListeningEachPollAsksForTheAliveCheckThenPassesAnEmptyReply) {
  // Bound and not listening for the whole test: connections to it are refused.
  int s = testsupport::BindLoopback(0);
  setDaemonPort(testsupport::PortOf(s));
  monitor.start();
  // An entry into the gate means the pass before it is complete: its signals are emitted and wait
  // in the queue for PumpUntil to deliver them.
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_EQ(gate.last_ms, 1000);
  gate.Release();
  ASSERT_TRUE(gate.WaitEntered(2));
  // Two passes with two signals each make four.
  ASSERT_TRUE(PumpUntil([&] { return order.size() >= 4; }));
  EXPECT_EQ(order, (std::vector<std::string>{"alive?", "status", "alive?", "status"}));
  for (const PObject& r : replies) EXPECT_TRUE(r.isEmpty()) << r.toString();
  monitor.stop();
  gate.Open();
  EXPECT_TRUE(monitor.wait(10000));
  ::close(s);
}

TEST_F(Monitor, TheReplyDecidesWhichSignalsCome) {
  struct Case {
    const char* name;
    Value reply;
    std::vector<std::string> want;
    const char* member;  // what the status signal's reply must hold
  };
  // A reply with an error member asks for the alive check even though its ack is "ok"; a reply
  // without one brings the status alone.
  const std::vector<Case> cases = {
      {"ok", Value::Of({{"ack", "ok"}, {"worker_list", Value::Map()}}), {"status"},
       "worker_list"},
      {"error", Value::Of({{"ack", "ok"}, {"error", "Invalid parameters"}}),
       {"alive?", "status"}, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDravik dravik(uiIpcToken());
    dravik.SetFallback(FakeDravik::Answer(c.reply));
    // The monitor is either not started or parked in the gate here, so the next pass is sure to
    // use the new port.
    setDaemonPort(dravik.port());
    order.clear();
    replies.clear();
    Gate& g = gate;
    // The first case finds 0, starts the thread and waits for entry 1. The second finds 1,
    // releases the parked thread and waits for entry 2. Each case thus covers exactly one poll.
    const int before = g.Entered();
    if (before == 0) {
      monitor.start();
    } else {
      g.Release();
    }
    ASSERT_TRUE(g.WaitEntered(before + 1));
    ASSERT_TRUE(PumpUntil([&] { return order.size() >= c.want.size() && !replies.empty(); }));
    EXPECT_EQ(order, c.want);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(replies[0].hasMember(ustring(c.member))) << replies[0].toString();
    EXPECT_EQ(dravik.Requests().back().body.at("action").s, "get_status");
  }
}

TEST_F(Monitor, NoRequestWhilePausedAndOneAtTheFirstPassAfterResume) {
  FakeDravik dravik(uiIpcToken());
  setDaemonPort(dravik.port());
  monitor.start();
  ASSERT_TRUE(gate.WaitEntered(1));
  EXPECT_EQ(dravik.Count(), 1u);
  monitor.pause();
  EXPECT_EQ(monitor.getState(), DaemonStatusMonitor::PAUSE);
  // The loop keeps turning while paused: passes 2 to 4 reach the gate, yet the request count stays
  // at the one made before the pause.
  for (int pass = 2; pass <= 4; ++pass) {
    gate.Release();
    ASSERT_TRUE(gate.WaitEntered(pass));
    EXPECT_EQ(dravik.Count(), 1u) << "pass " << pass;
  }
  monitor.resume();
  EXPECT_EQ(monitor.getState(), DaemonStatusMonitor::RUN);
  // The thread is still parked in its fourth entry, so resume alone sends nothing; this release
  // starts the pass that makes the second request.
  gate.Release();
  ASSERT_TRUE(gate.WaitEntered(5));
  EXPECT_EQ(dravik.Count(), 2u);
}

TEST_F(Monitor, AStopRightAfterStartEndsTheThreadAndAStoppedMonitorPollsAgain) {
  FakeDravik dravik(uiIpcToken());
  setDaemonPort(dravik.port());
  gate.Open();
  // Stop may come before the new thread has begun to run. It must still hold then, and the repeats
  // give that timing many chances to occur.
  for (int round = 0; round < 20; ++round) {
    monitor.start();
    monitor.stop();
    ASSERT_TRUE(monitor.wait(10000)) << "round " << round;
    EXPECT_EQ(monitor.getState(), DaemonStatusMonitor::STOP);
  }
  // The rounds above may have sent some requests or none, so the count starts here. Two more prove
  // that the loop goes on after its first poll.
  const size_t before = dravik.Count();
  monitor.start();
  EXPECT_EQ(monitor.getState(), DaemonStatusMonitor::RUN);
  EXPECT_TRUE(dravik.WaitFor(before + 2));
  monitor.stop();
  EXPECT_TRUE(monitor.wait(10000));
}

// ---- the session-end filter ---------------------------------------------------------------

struct Outcome {
  bool returned = false;
  bool quit = false;
  long result = 0;
};

// Feeds one native event through the dispatcher inside the application's event loop, with
// the filter installed on the application; quit is seen as the loop ending before a timer
// started after the event could run.
Outcome Feed(const QByteArray& type, void* message) {
  QCoreApplication& app = uilink::App();
  WindowsEventFilter filter;
  app.installNativeEventFilter(&filter);
  Outcome o;
  // A marker value: finding it unchanged afterwards shows that the filter never wrote a result.
  o.result = 4242;
  bool reached = false;
  QTimer after;
  after.setSingleShot(true);
  QObject::connect(&after, &QTimer::timeout, [&] {
    reached = true;
    QCoreApplication::exit(7);
  });
  // The event is fed from a timer because a quit requested before exec has begun would have no
  // effect on the loop.
  QTimer feed;
  feed.setSingleShot(true);
  QObject::connect(&feed, &QTimer::timeout, [&] {
    o.returned = QAbstractEventDispatcher::instance()->filterNativeEvent(type, message, &o.result);
    after.start(0);
  });
  feed.start(0);
  const int code = app.exec();
  // A quit ends the loop with code 0 before the second timer fires. Without one that timer sets
  // reached and exits with 7, so quit stays false.
  o.quit = !reached && code == 0;
  app.removeNativeEventFilter(&filter);
  return o;
}

MSG Message(UINT message, WPARAM w, LPARAM l) {
  MSG m{};
  m.message = message;
  m.wParam = w;
  m.lParam = l;
  return m;
}

TEST(SessionEndFilter, QuitsOnlyForTheCloseAppEndOfSession) {
  uilink::App();
  struct Case {
    const char* name;
    MSG msg;
    bool quits;
  };
  // wParam must be exactly 1, so 2 does not count as true. The close-app flag is tested as a bit:
  // joined with log-off it still quits, while log-off alone does not.
  const Case cases[] = {
      {"close app", Message(WM_ENDSESSION, 1, ENDSESSION_CLOSEAPP), true},
      {"close app with log-off", Message(WM_ENDSESSION, 1, ENDSESSION_CLOSEAPP | ENDSESSION_LOGOFF),
       true},
      {"log-off alone", Message(WM_ENDSESSION, 1, static_cast<LPARAM>(ENDSESSION_LOGOFF)), false},
      {"session goes on", Message(WM_ENDSESSION, 0, ENDSESSION_CLOSEAPP), false},
      {"wParam 2", Message(WM_ENDSESSION, 2, ENDSESSION_CLOSEAPP), false},
      {"another message", Message(WM_CLOSE, 1, ENDSESSION_CLOSEAPP), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MSG msg = c.msg;
    Outcome o = Feed("windows_generic_MSG", &msg);
    // The filter claims the event only when it quits; other messages go on to normal handling.
    EXPECT_EQ(o.returned, c.quits);
    EXPECT_EQ(o.quit, c.quits);
    EXPECT_EQ(o.result, 4242);
  }
}

TEST(SessionEndFilter, EventsOfAnotherTypeAreNotRead) {
  uilink::App();
  // This message would quit under the type "windows_generic_MSG", so only the type can be the
  // reason it is passed over. Among the types tried, "windows_dispatcher_MSG" also carries a MSG
  // in Qt and is still ignored.
  MSG msg = Message(WM_ENDSESSION, 1, ENDSESSION_CLOSEAPP);
  for (const char* type : {"xcb_generic_event_t", "windows_dispatcher_MSG", ""}) {
    SCOPED_TRACE(type);
    Outcome o = Feed(type, &msg);
    EXPECT_FALSE(o.returned);
    EXPECT_FALSE(o.quit);
    EXPECT_EQ(o.result, 4242);
    // Not even looked at: a null message of another type is harmless.
    o = Feed(type, nullptr);
    EXPECT_FALSE(o.returned);
    EXPECT_FALSE(o.quit);
  }
}

}  // namespace
