// The two threads that watch one linked NAS for its connection object: the share monitor
// re-lists the user's shares and reports sessions whose share changed, the auto-connect
// monitor re-checks how the NAS is reached and hands the outcome to its owner.
//
// Each runs work cycles separated by a pause of `interval` seconds, slept one second at a
// time so that a stop or a wake-up takes effect within a second. The flags are polled without
// a lock and written from other threads, so they are atomic; no lock is held across a cycle.
#pragma once
#include <QMetaType>
#include <QString>
#include <QThread>
#include <QVector>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "connection-info.h"
#include "system-db.h"
#include "ui-metatypes.h"

class ConnectionObj;
class MonitorThread;

// Stops asked for under the registry's lock and waited for once it is released (this object
// goes after the lock guards declared below it): a monitor's cycle can wait on a NAS for
// seconds, and no other caller may wait with it for the lock. Work handed to `then` (deleting
// a connection object whose monitors must have ended) runs after the waits.
class MonitorStops {
 public:
  MonitorStops() = default;
  ~MonitorStops();
  MonitorStops(const MonitorStops&) = delete;
  MonitorStops& operator=(const MonitorStops&) = delete;

  void stop(MonitorThread* monitor);
  void then(std::function<void()> work) { after_.push_back(std::move(work)); }

 private:
  std::vector<std::pair<MonitorThread*, unsigned>> waits_;
  std::vector<std::function<void()>> after_;
};

// The outcome of one auto-connect cycle.
enum AutoConnRptResult {
  AC_CONNECT_FAIL = 1,          // no route found while the monitor runs
  AC_NO_CHANGE = 2,             // the stored route, its session checked (or not refused)
  AC_JX_ID_CHANGE = 3,          // another NAS answers
  AC_CONNECTION_CHANGE = 4,     // the route found differs from the stored one
  AC_UNSUPPORT_OLD_SERVER = 5,  // protocol version below 70
  AC_UNSUPPORT_OLD_CLIENT = 6,  // protocol version 80 or above, or the session check gave -10
  AC_AUTH_FAIL = 7,             // the session check gave -6
  AC_ABORTED = 8,               // stopped while the cycle ran
  AC_SSL_VERIFY_FAIL = 9,       // the session check gave -24
  AC_NONE = 10,                 // no cycle yet; never reported
};

class MonitorThread : public QThread {
  Q_OBJECT

 public:
  explicit MonitorThread(ConnectionObj* owner);
  ~MonitorThread() override;

  // The owner's controls. Start (and wake-up, the same) ends a pause within a second, or
  // starts the thread when it is not running; stop lets the current cycle finish and waits
  // for the thread to end, without limit.
  void startMonitor();
  void wakeupMonitor() { startMonitor(); }
  void stopMonitor();
  // The two halves of a stop, for a caller that must not wait where it asks (under a lock):
  // the ask gives a ticket; the wait ends when the thread has ended, or as soon as a start
  // after that ask has taken the thread back.
  unsigned requestStop();
  void waitStopped(unsigned ticket);
  // Waits without limit for the thread to end; what the thread did is then seen by the caller.
  void waitForEnd();

  // One second of the pause, replaceable for tests (milliseconds); without one the
  // process-wide sleep of SetMonitorSleepForTest, else a real sleep.
  void setSleepForTest(std::function<void(unsigned long)> sleep);

  ConnectionObj* owner;
  std::atomic<int> interval;  // seconds
  std::atomic<bool> running;
  std::atomic<bool> sleeping;
  std::atomic<int> result;  // AutoConnRptResult of the last auto-connect cycle
  std::atomic<int> abort;   // only decides the "abort ... monitor" log lines
  QString name;

 protected:
  void run() override;
  virtual void onStart();
  virtual void onFinish();
  virtual void doMonitor() = 0;

 private:
  void sleepInterval();
  void sleepOneSecond();

  std::function<void(unsigned long)> sleep_;
  // Orders a start against the thread's own end: a start that comes while the thread is
  // finishing its last cycle keeps it going instead of being lost.
  std::mutex state_mutex_;
  bool live_ = false;    // the thread has not yet decided to end
  unsigned starts_ = 0;  // every start, for the tickets of requestStop
  // Stored last by the thread and read after the wait: the order of the thread's work before
  // the waiter's next steps (a deletion) is then plain to any checker, not only to Qt.
  std::atomic<unsigned> ends_;
};

class ShareMonitorThread : public MonitorThread {
  Q_OBJECT

 public:
  explicit ShareMonitorThread(ConnectionObj* owner);

 signals:
  void sigPermChangeSessions_StartToConnectionObj(QVector<SessionInfo> sessions);
  void sigListViewDone_StartToConnectionObj();
  void sigResumeSessionForMounted_StartToConnectionObj(qulonglong session_id);

 protected:
  void onStart() override;
  void onFinish() override;
  void doMonitor() override;
};

class AutoConnMonitorThread : public MonitorThread {
  Q_OBJECT

 public:
  explicit AutoConnMonitorThread(ConnectionObj* owner);

 protected:
  void onStart() override;
  void onFinish() override;
  void doMonitor() override;
};

// The connection test the auto-connect cycle runs; tests replace it (an empty function
// restores ProCommonTestConnectWithFallback). Set it while no monitor runs.
using ConnectionTestFunction = std::function<int(ConnectionInfo&, ProxyInfo&, TunnelInfo&)>;
void SetAutoConnTestForTest(ConnectionTestFunction test);
// The pause's one-second sleep of every monitor that has none of its own (an empty function
// restores the real sleep), for tests whose monitors are made by others (the registry).
void SetMonitorSleepForTest(std::function<void(unsigned long)> sleep);
