// The notice queue and its sender thread: what a full queue gives up first, notices from
// several threads at once, and a tray that keeps its port but never accepts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_ui.h"
#include "settings.h"
#include "ui-ipc.h"

namespace {

using fake_ui::Value;

const char kToken[] = "00112233445566778899aabbccddeeff";
const char kNoticeToken[] = "ffeeddccbbaa99887766554433221100";

bool PollUntil(const std::function<bool()>& cond, int bound_seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(bound_seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A notice named by its rank letter and a number: "S1", "F2", "E3".
PObject Named(const std::string& name) {
  PObject msg;
  msg["notify"] = name[0] == 'S' ? "syncing_file" : name[0] == 'F' ? "recent_file" : "error";
  msg["path"] = ustring(name.c_str());
  return msg;
}

NoticeQueue::Rank RankOf(const std::string& name) {
  return name[0] == 'S' ? NoticeQueue::SYNCING
         : name[0] == 'F' ? NoticeQueue::FILE_NOTICE
                          : NoticeQueue::ERROR_NOTICE;
}

std::string Drain(NoticeQueue& q) {
  std::string out;
  PObject msg;
  while (q.Pop(msg, 0)) {
    if (!out.empty()) out += " ";
    out += msg["path"].asString().c_str_utf8();
  }
  return out;
}

TEST(NoticeQueueTest, FullQueueGivesUpSyncingNoticesFirstAndKeepsErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // pushed in this order; "-" pops the oldest
    std::string pushed;
    bool queued;
    std::string after;  // what then comes out, oldest first
  };
  const Case cases[] = {
      {"an error displaces the oldest syncing notice", {"S1", "F2", "S3"}, "E4", true, "F2 S3 E4"},
      {"a syncing notice displaces the oldest syncing notice", {"F1", "S2", "S3"}, "S4", true,
       "F1 S3 S4"},
      {"a syncing notice finds nothing below it", {"F1", "E2", "F3"}, "S4", false, "F1 E2 F3"},
      {"a file notice displaces the oldest file notice", {"E1", "F2", "F3"}, "F4", true,
       "E1 F3 F4"},
      {"a file notice never displaces an error", {"E1", "E2", "E3"}, "F4", false, "E1 E2 E3"},
      {"an error gives way only to a newer error", {"E1", "E2", "E3"}, "E4", true, "E2 E3 E4"},
      {"syncing before file notices", {"F1", "S2", "F3"}, "F4", true, "F1 F3 F4"},
      {"after pops the oldest left is the one given up", {"S1", "S2", "-", "S3", "E4"}, "E5",
       true, "S3 E4 E5"},
      {"room left: nothing is given up", {"S1", "E2"}, "S3", true, "S1 E2 S3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoticeQueue q(3);
    PObject popped;
    for (const std::string& n : c.before) {
      if (n == "-")
        ASSERT_TRUE(q.Pop(popped, 0));
      else
        ASSERT_TRUE(q.Push(Named(n), RankOf(n)));
    }
    const bool full = q.size() == 3;
    bool displaced = false;
    EXPECT_EQ(c.queued, q.Push(Named(c.pushed), RankOf(c.pushed), &displaced));
    EXPECT_EQ(full && c.queued, displaced);
    EXPECT_EQ(full ? 1u : 0u, q.dropped());
    EXPECT_EQ(c.after, Drain(q));
  }
}

// A file notice of a path already waiting takes the waiting one's place, with its own
// content; anything that differs in kind, session or path queues as before, errors always.
TEST(NoticeQueueTest, ANoticeOfAWaitingPathTakesItsPlace) {
  auto notice = [](const char* kind, uint64_t sess, const char* path, int type) {
    PObject msg;
    msg["notify"] = kind;
    msg["session_id"] = static_cast<PObject::integer_type>(sess);
    msg["path"] = path;
    msg["event_type"] = static_cast<int32_t>(type);
    return msg;
  };
  NoticeQueue q(3);
  EXPECT_TRUE(q.Push(notice("syncing_file", 1, "/a", 1), NoticeQueue::SYNCING));
  EXPECT_TRUE(q.Push(notice("recent_file", 1, "/a", 1), NoticeQueue::FILE_NOTICE));
  EXPECT_TRUE(q.Push(notice("syncing_file", 2, "/a", 1), NoticeQueue::SYNCING));
  // Full, yet the same kind, session and path finds its place: nothing is displaced.
  bool displaced = true;
  EXPECT_TRUE(q.Push(notice("syncing_file", 1, "/a", 2), NoticeQueue::SYNCING, &displaced));
  EXPECT_FALSE(displaced);
  EXPECT_EQ(3u, q.size());
  EXPECT_EQ(1u, q.coalesced());
  EXPECT_EQ(0u, q.dropped());
  PObject msg;
  ASSERT_TRUE(q.Pop(msg, 0));
  EXPECT_EQ("syncing_file", std::string(msg["notify"].asString().c_str_utf8()));
  EXPECT_EQ(1u, msg["session_id"].asUInt64());
  EXPECT_EQ(2, msg["event_type"].asInt32());  // the newer content, in the older place
  // Once sent, the path queues anew.
  EXPECT_TRUE(q.Push(notice("syncing_file", 1, "/a", 3), NoticeQueue::SYNCING));
  EXPECT_EQ(3u, q.size());
  // Errors name no path to merge on, even when they carry one.
  NoticeQueue errors(4);
  for (int i = 0; i < 2; ++i) {
    PObject e = notice("error", 1, "/a", 1);
    EXPECT_TRUE(errors.Push(e, NoticeQueue::ERROR_NOTICE));
  }
  EXPECT_EQ(2u, errors.size());
  EXPECT_EQ(0u, errors.coalesced());
}

TEST(NoticeQueueTest, WakeEndsAWaitingPop) {
  NoticeQueue q(4);
  std::atomic<bool> returned{false};
  std::atomic<bool> got{true};
  std::thread waiter([&] {
    PObject msg;
    got = q.Pop(msg, 600000);
    returned = true;
  });
  q.Wake();
  EXPECT_TRUE(PollUntil([&] { return returned.load(); }));
  waiter.join();
  EXPECT_FALSE(got.load());
}

// Many producers and the one consumer at once: every notice comes out once, each
// producer's in its order.
TEST(NoticeQueueTest, ProducersOnSeveralThreads) {
  NoticeQueue q(100000);
  const int kThreads = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&q, t] {
      for (int i = 0; i < kEach; ++i) {
        PObject msg;
        msg["t"] = static_cast<uint32_t>(t);
        msg["i"] = static_cast<uint32_t>(i);
        q.Push(msg, i % 3 == 0 ? NoticeQueue::ERROR_NOTICE : NoticeQueue::SYNCING);
      }
    });
  std::vector<int> next(kThreads, 0);
  int total = 0;
  PObject msg;
  while (total < kThreads * kEach && q.Pop(msg, 10000)) {
    const int t = static_cast<int>(msg["t"].asUInt64());
    EXPECT_EQ(next[t], static_cast<int>(msg["i"].asUInt64()));
    next[t] = static_cast<int>(msg["i"].asUInt64()) + 1;
    ++total;
  }
  for (std::thread& p : producers) p.join();
  EXPECT_EQ(kThreads * kEach, total);
  EXPECT_EQ(0u, q.size());
}

class NoticeSenderTest : public ::testing::Test {
 protected:
  void Configure(int port) {
    dir.write("client.conf", "ui_port=" + std::to_string(port) + "\nipc_token=" + kToken +
                                 "\nnotice_token=" + kNoticeToken + "\n");
    ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(ustring(dir.win("client.conf").c_str())));
  }
  void TearDown() override { UI_IPC::StopNotices(0); }
  fake_ui::TempDir dir;
};

Event FileEvent(const std::string& path) {
  Event e;
  e.m_type = Event::EV_CREATE;
  e.m_sess_id = 1;
  e.m_path = ustring(path.c_str());
  return e;
}

// Two engine threads report at once; the one sender delivers all of it, token and all.
TEST_F(NoticeSenderTest, ReportsFromTwoThreadsAllArrive) {
  fake_ui::Collector ui;
  Configure(ui.port());
  ASSERT_EQ(0, UI_IPC::StartNotices());
  ASSERT_EQ(0, UI_IPC::StartNotices());  // a second start changes nothing
  const int kEach = 150;
  std::vector<std::thread> reporters;
  for (int t = 0; t < 2; ++t)
    reporters.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 10 == 0)
          EXPECT_EQ(0, UI_IPC::ReportSessionErrorToUI(t, 1, -i));
        else
          EXPECT_EQ(0, UI_IPC::ReportFileSyncingEventToUI(
                           FileEvent("/t" + std::to_string(t) + "/" + std::to_string(i))));
      }
    });
  for (std::thread& r : reporters) r.join();
  const std::vector<Value> got = ui.WaitUntil(
      [&](const std::vector<Value>& v) { return v.size() >= 2 * kEach; }, 60000);
  ASSERT_EQ(static_cast<size_t>(2 * kEach), got.size());
  size_t errors = 0;
  for (const Value& v : got) {
    EXPECT_EQ(kNoticeToken, v.at("notice_token").s);
    errors += v.at("notify").s == "error";
  }
  EXPECT_EQ(30u, errors);
  UI_IPC::StopNotices();
  EXPECT_FALSE(UI_IPC::NoticesRunning());
}

// The daemon links and unlinks while engine threads report: each report finds the sender
// running or not and returns either way, and the tray keeps hearing from both.
TEST_F(NoticeSenderTest, StartsAndStopsWhileThreadsReport) {
  fake_ui::Collector ui;
  Configure(ui.port());
  std::atomic<bool> done{false};
  std::atomic<int> delivered{0};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 2; ++t)
    reporters.emplace_back([&, t] {
      for (int i = 0; !done; ++i)
        if (UI_IPC::ReportFileSyncingEventToUI(FileEvent("/r" + std::to_string(t) + "/" + std::to_string(i))) == 0)
          ++delivered;
    });
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(0, UI_IPC::StartNotices());
    const int before = delivered.load();
    EXPECT_TRUE(PollUntil([&] { return delivered.load() > before + 20; }));
    UI_IPC::StopNotices(50);
  }
  done = true;
  for (std::thread& r : reporters) r.join();
  EXPECT_FALSE(UI_IPC::NoticesRunning());
  EXPECT_FALSE(ui.Got().empty());
}

// The tray's port is kept but nothing is accepted and the accept queue is full: reports
// queue and return, the oldest "syncing_file" notices give way, and once the tray accepts
// again the errors reported meanwhile are there.
TEST_F(NoticeSenderTest, TrayThatNeverAcceptsHoldsUpNoReportAndErrorsSurvive) {
  fake_ui::Listener tray(0);
  tray.stall();
  Configure(tray.port());
  ASSERT_EQ(0, UI_IPC::StartNotices());

  // More than the queue holds, all from this thread: each report returns at once, or this
  // would take minutes. The errors come once the queue is full; the syncing notices after
  // them push out only older syncing notices, so about 500 of those still stand before the
  // errors when the tray wakes up.
  const int kFirst = static_cast<int>(NoticeQueue::kCapacity), kErrors = 7, kAfter = 500;
  std::atomic<int> reported{0};
  std::thread engine([&] {
    for (int i = 0; i < kFirst; ++i) UI_IPC::ReportFileSyncingEventToUI(FileEvent("/a" + std::to_string(i)));
    for (int i = 0; i < kErrors; ++i) UI_IPC::ReportConnectionErrorToUI(9, 1, -i);
    for (int i = 0; i < kAfter; ++i) UI_IPC::ReportFileSyncingEventToUI(FileEvent("/b" + std::to_string(i)));
    reported = kFirst + kErrors + kAfter;
  });
  EXPECT_TRUE(PollUntil([&] { return reported.load() == kFirst + kErrors + kAfter; }));
  engine.join();

  // The tray wakes up: whatever it is sent from now on it reads (the queue's fillers are
  // taken too, and come to nothing).
  std::atomic<bool> stop{false};
  std::vector<Value> got;
  std::mutex got_lock;
  std::thread reader([&] {
    Value v;
    while (!stop)
      if (tray.receive(v, 100)) {
        std::lock_guard<std::mutex> guard(got_lock);
        got.push_back(v);
      }
  });
  size_t errors = 0, last_b = 0;
  EXPECT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> guard(got_lock);
    errors = 0;
    last_b = 0;
    for (const Value& v : got) {
      errors += v.at("notify").s == "error";
      last_b += v.at("path").s == "/b499";
    }
    return errors == static_cast<size_t>(kErrors) && last_b == 1;
  }, 60)) << errors;
  {
    std::lock_guard<std::mutex> guard(got_lock);
    // The syncing notices given up were the oldest: "/a0" .. at least "/a500".
    for (const Value& v : got) EXPECT_NE("/a100", v.at("path").s);
    EXPECT_LT(got.size(), static_cast<size_t>(kFirst + kErrors + kAfter));
  }
  stop = true;
  reader.join();
}

// A stop with a full queue and a tray that never accepts ends within its drain bound.
TEST_F(NoticeSenderTest, StopEndsWithAStalledTrayAndAFullQueue) {
  fake_ui::Listener tray(0);
  tray.stall();
  Configure(tray.port());
  ASSERT_EQ(0, UI_IPC::StartNotices());
  for (size_t i = 0; i < NoticeQueue::kCapacity; ++i)
    UI_IPC::ReportFileSyncingEventToUI(FileEvent("/f" + std::to_string(i)));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    UI_IPC::StopNotices();
    stopped = true;
  });
  EXPECT_TRUE(PollUntil([&] { return stopped.load(); }, 60));
  stopper.join();
  EXPECT_FALSE(UI_IPC::NoticesRunning());
}

}  // namespace
