// A reusable carrier of one ProtocolRunner at a time: the runner works on the task's own
// thread, a timer samples its transfer every 2000 ms, and the task reports to its manager.
// The task object, its flags and its timer live on the manager's thread.
#pragma once
#include <QObject>
#include <QThread>
#include <QTimer>

#include <cstdint>

class ProtocolRunner;

class ProtocolTask : public QObject {
  Q_OBJECT

 public:
  explicit ProtocolTask(QObject* parent = nullptr);
  // Ends a job still running (the manager's thread may have quit before its report came):
  // the channel is told to give up, and the thread is waited for before it is destroyed.
  ~ProtocolTask() override;

  void setRunner(ProtocolRunner* runner);
  void start();
  void abort();
  // Stops sampling the runner's transfer; for the manager's last round before its thread
  // ends, since the timer can only be stopped on that thread.
  void stopSampling();
  void setTaskId(int task_id) { m_task_id = task_id; }

  bool isRunning() const { return m_running; }
  bool isFailed() const { return m_failed; }
  bool isAborted() const { return m_aborted; }
  uint64_t getProgress() const { return m_progress; }
  uint64_t getTotal() const { return m_total; }
  // Whether a runner is still set: after an abort, running is already cleared while the old
  // runner works on until its job-done report.
  bool hasRunner() const { return m_runner != nullptr; }

 signals:
  void sigStartTask_StartToProtocolRunner();
  void sigAbortTask_StartToProtocolRunner();
  void sigUpdateProgress_StartToDownloadManager(int task_id);

 private slots:
  void slotTaskDone_StartFromProtocolRunner(int rc);
  void slotUpdateProgress_StartFromRunner(uint64_t progress, uint64_t total);

 private:
  void releaseRunner();

  QThread* m_thread;
  QTimer* m_timer;
  ProtocolRunner* m_runner;
  int m_task_id;
  uint64_t m_progress;
  uint64_t m_total;
  bool m_running;
  bool m_failed;
  bool m_aborted;
};
