// What the monitor and connection-object tests share: one QCoreApplication per process, a
// pause whose seconds the test lets pass one by one, a thread-safe record of the auto-connect
// reports (raised on the monitor's thread), and bounded polls that keep the event loop going.
#pragma once
#include <QCoreApplication>
#include <QObject>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "connection-obj.h"
#include "monitor-thread.h"
#include "qt_poll.h"

namespace uiconntest {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "uiconn_monitor_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Until `done` holds, with queued signals delivered meanwhile; false after `seconds`.
inline bool PollUntil(const std::function<bool()>& done, int seconds = 60) {
  if (!testsupport::PollEventsForSeconds(done, seconds)) return false;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return true;
}

// The pause's one-second sleep under the test's control: each call counts a second and is
// held until the test has released that many (or all of them).
class SteppedSleep {
 public:
  std::function<void(unsigned long)> Function() {
    return [this](unsigned long ms) { Sleep(ms); };
  }
  void Sleep(unsigned long ms) {
    std::unique_lock<std::mutex> lock(m_);
    if (ms != 1000) wrong_length_ = true;
    ++slept_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return free_ || released_ >= slept_; });
  }
  // The monitor is held in its n-th second (or past it).
  bool WaitSlept(int n, int seconds = 60) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return slept_ >= n; });
  }
  void Release(int n) {
    std::lock_guard<std::mutex> lock(m_);
    released_ = n;
    cv_.notify_all();
  }
  void Free() {
    std::lock_guard<std::mutex> lock(m_);
    free_ = true;
    cv_.notify_all();
  }
  int slept() {
    std::lock_guard<std::mutex> lock(m_);
    return slept_;
  }
  bool wrong_length() {
    std::lock_guard<std::mutex> lock(m_);
    return wrong_length_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int slept_ = 0;
  int released_ = 0;
  bool free_ = false;
  bool wrong_length_ = false;
};

// The auto-connect reports of one object, in order.
class Reports {
 public:
  void Attach(ConnectionObj& obj) {
    QObject::connect(&obj, &ConnectionObj::sigReportAutoConnResult_StartToJXManager,
                     [this](qulonglong id, int result) {
                       std::lock_guard<std::mutex> lock(m_);
                       got_.emplace_back(id, result);
                       cv_.notify_all();
                     });
  }
  bool WaitCount(size_t n, int seconds = 60) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return got_.size() >= n; });
  }
  std::vector<std::pair<qulonglong, int>> Got() {
    std::lock_guard<std::mutex> lock(m_);
    return got_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<qulonglong, int>> got_;
};

// Runs `stop` (which waits for the monitor) on a thread of its own; once it has cleared
// `running`, the held seconds pass. False when the stop did not clear the flag in time.
inline bool StopHeld(MonitorThread& monitor, SteppedSleep& sleep, const std::function<void()>& stop) {
  std::thread t(stop);
  const bool cleared = PollUntil([&] { return !monitor.running; });
  sleep.Free();
  t.join();
  return cleared;
}

}  // namespace uiconntest
