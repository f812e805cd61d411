// The thread that follows the daemon: once a second it asks for "get_status" and hands the
// reply on; a failed request also asks the owner to check whether the daemon still runs.
#pragma once
#include <QThread>
#include <atomic>
#include <functional>

#include "pobject.h"
#include "ui-metatypes.h"

class DaemonStatusMonitor : public QThread {
  Q_OBJECT

 public:
  enum { RUN = 0, PAUSE = 1, STOP = 2 };
  static constexpr int kPollPauseMs = 1000;

  DaemonStatusMonitor();
  // Stops the thread and waits for it, should the owner not have done so.
  ~DaemonStatusMonitor() override;

  // Sets RUN, then starts the thread: a stop() that follows at once is never lost, and a
  // monitor stopped before polls again. (QThread::start called through a QThread pointer
  // skips the first step.)
  void start(QThread::Priority priority = QThread::InheritPriority);
  void stop();
  void pause();
  void resume();
  int getState();

  // Tests only: the pause between passes (1 s otherwise). Set before start().
  void setSleep(std::function<void(int ms)> sleep) { sleep_ms = std::move(sleep); }

 signals:
  void sigProcessDeamonStatusChange_StartToDaemonManager(PObject status_response);
  void sigCheckDaemonAlive_StartToDaemonManager();

 protected:
  void run() override;

 private:
  void setState(int s);

  // Read by the thread, set by the owner's thread. An atomic rather than a QMutex: the
  // distribution's Qt locks in code the thread checker cannot see.
  std::atomic<int> state;
  std::function<void(int)> sleep_ms;
};
