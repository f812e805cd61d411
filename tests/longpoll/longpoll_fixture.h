// The Syncer tests' world with long pollers in it: a poller's waits run on a clock the test
// moves by hand, so a 5 s cycle passes only when the test lets it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "long-poll-manager.h"
#include "long-poller.h"
#include "syncer_fixture.h"

namespace syncertest {

// Sleeps block until the test has let that much time pass; Open lets every sleep through.
// Each wait is bounded, so a fault fails a test instead of hanging it.
class StepClock {
 public:
  void Sleep(uint32_t ms) {
    std::unique_lock<std::mutex> l(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(30), [&] { return open_ || slept_ + ms <= budget_; });
    --waiting_;
    slept_ += ms;
    cv_.notify_all();
  }
  Task::SleepFunction Function() {
    return [this](uint32_t ms) { Sleep(ms); };
  }
  // Lets `ms` more pass, then waits until a sleeper has used it all and waits again.
  bool Advance(uint64_t ms) {
    std::unique_lock<std::mutex> l(m_);
    budget_ += ms;
    cv_.notify_all();
    return cv_.wait_for(l, std::chrono::seconds(30),
                        [&] { return slept_ >= budget_ && waiting_ > 0; });
  }
  // Lets `ms` more pass without waiting for anyone to use it.
  void Let(uint64_t ms) {
    std::lock_guard<std::mutex> l(m_);
    budget_ += ms;
    cv_.notify_all();
  }
  // Until a sleeper waits with nothing left to use.
  bool Settle() { return Advance(0); }
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  uint64_t slept() {
    std::lock_guard<std::mutex> l(m_);
    return slept_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t budget_ = 0;
  uint64_t slept_ = 0;
  int waiting_ = 0;
  bool open_ = false;
};

// Joins a task on a thread of its own, so that a join that never ends fails the test; the
// fallback (for instance releasing the NAS's held polls) lets the thread end after all.
inline bool JoinWithin(Task& task, const std::function<void()>& fallback, int seconds = 20) {
  std::atomic<bool> joined{false};
  std::thread t([&] {
    task.Join();
    joined = true;
  });
  const bool in_time = SpinUntil([&] { return joined.load(); }, seconds);
  if (!in_time && fallback) fallback();
  t.join();
  return in_time;
}

class LongPollTest : public SyncerTest {
 protected:
  void TearDown() override {
    clock.Open();
    if (poller) {
      poller->Stop();
      JoinWithin(*poller, [this] { sim.ReleasePolls(); });
      poller.reset();
    }
    LongPollManager::GetInstance().RemoveAll();
    Task::SetDefaultSleepFunction(nullptr);
    SyncerTest::TearDown();
  }

  ConnectionInfo Build(int build, uint64_t conn_id = kConn) {
    ConnectionInfo info = Info(conn_id);
    info.version_info.build_number = build;
    return info;
  }

  // A poller of the connection, with its sessions registered (and subscribed when asked).
  void MakePoller(std::initializer_list<uint64_t> registered,
                  std::initializer_list<uint64_t> subscribed, uint64_t conn_id = kConn) {
    poller.reset(new LongPoller(conn_id, syncer.get()));
    poller->SetSleepFunction(clock.Function());
    for (uint64_t s : registered) ASSERT_EQ(0, poller->Register(s));
    for (uint64_t s : subscribed) ASSERT_EQ(0, poller->Subscribe(s));
  }
  void StartPoller() { ASSERT_EQ(0, poller->Run()); }

  LongPoller::Session::Status StatusOf(uint64_t sess) {
    LongPoller::Session::Status st = LongPoller::Session::UNSUBSCRIBED;
    EXPECT_EQ(1, poller->GetStatus(sess, st)) << "session " << sess << " is registered";
    return st;
  }
  // The sessions a long poll listed, as "session:sync id" in their order.
  static std::vector<std::string> Listed(const Json::Value& poll) {
    std::vector<std::string> out;
    for (const Json::Value& s : poll["object"]["subscribe"])
      out.push_back(std::to_string(s["view_id"].asUInt64() - 100) + ":" +
                    std::to_string(s["sync_id"].asUInt64()));
    return out;
  }
  // The first log line that holds `text` ("" when none).
  std::string LineWith(const std::string& text) const {
    const std::string log = Log();
    const size_t at = log.find(text);
    if (at == std::string::npos) return "";
    const size_t begin = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1,
                      end == std::string::npos ? std::string::npos
                                               : end - (begin == std::string::npos ? 0 : begin + 1));
  }
  std::vector<uint64_t> Jobs() {
    std::vector<uint64_t> out;
    uint64_t s = 0;
    while (syncer->PopPullEventJob(s)) out.push_back(s);
    return out;
  }

  StepClock clock;
  std::unique_ptr<LongPoller> poller;
};

}  // namespace syncertest
