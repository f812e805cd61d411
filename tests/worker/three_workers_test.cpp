// Three workers over two sessions: every scripted event is finished, in an order the event
// tree allows, and the manager ends empty.
#include <algorithm>
#include <set>

#include "worker_fixture.h"

namespace wtest {
namespace {

struct Span {
  uint64_t sess;
  std::string path;
  int begin;
  int end;
  int result;
};

TEST_F(WorkerTest, ThreeWorkersOverTwoSessions) {
  const uint32_t D = Event::F_DIR;
  struct Scripted {
    uint64_t sess;
    bool server;
    Event::Type type;
    uint32_t mode;
    const char* path;
    std::vector<int> results;  // then 0
  } events[] = {
      {1, false, Event::EV_CREATE, D, "/d", {}},
      {1, false, Event::EV_CREATE, 0, "/d/a.txt", {ERR_SYS}},
      {1, false, Event::EV_CREATE, 0, "/d/b.txt", {ERR_INT}},
      {1, false, Event::EV_CREATE, D, "/d/e", {ERR_LOCKED_FILE}},
      {1, false, Event::EV_CREATE, 0, "/d/e/f.txt", {}},
      {1, false, Event::EV_MODIFY, 0, "/top.txt", {ERR_IO, ERR_IO}},
      {2, true, Event::EV_CREATE, D, "/x", {ERR_INT}},
      {2, true, Event::EV_CREATE, 0, "/x/y.txt", {}},
      {2, true, Event::EV_MODIFY, 0, "/z.txt", {ERR_SYS}},
      {2, true, Event::EV_CREATE, D, "/x/w", {}},
      {2, true, Event::EV_CREATE, 0, "/x/w/v.txt", {ERR_SERVER}},
  };
  size_t expected_calls = 0;
  for (const Scripted& e : events) {
    std::vector<Step> steps;
    for (int r : e.results) {
      Step s;
      s.result = r;
      steps.push_back(s);
    }
    // One script per path: the two sessions use different paths.
    script.Set(e.path, steps);
    expected_calls += e.results.size() + 1;
  }

  std::mutex m;
  std::vector<Span> spans;
  std::atomic<int> seq{0};
  script.SetAround([&](EventHandler& h, const Step& step) {
    const Event& e = h.GetContext().GetEvent();
    Span s{e.m_sess_id, U(e.m_path), seq++, 0, step.result};
    // Room for another worker to step in.
    for (int i = 0; i < 50; ++i) std::this_thread::yield();
    s.end = seq++;
    std::lock_guard<std::mutex> l(m);
    spans.push_back(s);
    return 1;
  });

  // Half before the workers start, half while they run.
  const size_t half = sizeof(events) / sizeof(events[0]) / 2;
  auto push = [&](const Scripted& e) {
    Event ev = Ev(e.type, e.mode, e.path, e.sess);
    if (e.server)
      mgr.PushServerEvent(ev);
    else
      mgr.PushLocalEvent(ev);
  };
  for (size_t i = 0; i < half; ++i) push(events[i]);
  StartWorker();
  StartWorker();
  StartWorker();
  for (size_t i = half; i < sizeof(events) / sizeof(events[0]); ++i) push(events[i]);

  ASSERT_TRUE(WaitFor([&] { return script.CallCount() == expected_calls && Pending(1) == 0 && Pending(2) == 0; }));
  StopWorkers();
  EXPECT_EQ(expected_calls, script.CallCount());
  EXPECT_EQ(0u, Pending(1));
  EXPECT_EQ(0u, Pending(2));

  std::lock_guard<std::mutex> l(m);
  std::set<int> workers_used;
  for (const Call& c : script.Calls()) workers_used.insert(c.worker);
  for (const Scripted& e : events) {
    SCOPED_TRACE(e.path);
    std::vector<Span> own;
    for (const Span& s : spans)
      if (s.sess == e.sess && s.path == e.path) own.push_back(s);
    ASSERT_EQ(e.results.size() + 1, own.size());
    // One worker at a time on a path.
    for (size_t i = 0; i < own.size(); ++i)
      for (size_t j = i + 1; j < own.size(); ++j)
        EXPECT_TRUE(own[i].end < own[j].begin || own[j].end < own[i].begin);
    // Below a folder: only once the folder's own event is finished.
    const std::string path = e.path;
    const std::string parent = path.substr(0, path.rfind('/'));
    if (parent.empty()) continue;
    int parent_done = -1;
    for (const Span& s : spans)
      if (s.sess == e.sess && s.path == parent && s.result == 0) parent_done = s.end;
    ASSERT_NE(-1, parent_done) << parent;
    for (const Span& s : own) EXPECT_GT(s.begin, parent_done);
  }
  // Every syncing row went with its event; the two folders of session 2 also.
  for (const Scripted& e : events) {
    std::string local = std::string("T:\\s") + std::to_string(e.sess) + e.path;
    std::replace(local.begin(), local.end(), '/', '\\');
    EXPECT_EQ(-1, StatusRow(local)) << local;
  }
  const std::vector<std::string> reports = tray.Reports();
  EXPECT_EQ(1, std::count(reports.begin(), reports.end(), std::string("locked_file -23")));
  EXPECT_EQ(0, std::count(reports.begin(), reports.end(), std::string("error session -7")));
}

}  // namespace
}  // namespace wtest
