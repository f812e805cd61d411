// The base of every long-running thread of the daemon: a run state that the control thread
// sets and the task's own loop polls, one thread per started task, and process-wide ids.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <functional>

class TaskManager;
class TaskContext;

class Task {
 public:
  enum State : int32_t { RUN = 0, PAUSE = 1, STOP = 2 };

  // How a task sleeps between two looks at its state; tests hand in one that does not
  // really sleep.
  typedef std::function<void(uint32_t ms)> SleepFunction;

  Task(TaskManager* owner, TaskContext* ctx);
  // Neither joins nor stops the thread: the owner stops and joins a task before deleting it.
  virtual ~Task();

  virtual int Init();
  virtual int Pause();
  virtual int Resume();
  virtual int Stop();
  virtual int SetAbort(bool abort);
  virtual void DoTask();

  // 0, or -1 when the task already runs or its thread cannot be created.
  int Run();
  // 0 after the thread ended; -1 when the task was never started, was joined already, or
  // the join fails.
  int Join();

  State GetState();
  void SetState(State state);
  void LockState();
  void UnlockState();
  int GetId();

  // Sleeps `seconds`, looking at the state every 100 ms: 0 when the full time passed, -1 as
  // soon as the state is not RUN.
  int Wait(unsigned seconds);

  static int CreateTaskId();
  static void* Exec(void* arg);

  // The sleep of this task's waits (the platform's Sleep unless replaced).
  void SetSleepFunction(SleepFunction fn);
  // The sleep that tasks constructed from now on start with; an empty function restores
  // the platform's Sleep.
  static void SetDefaultSleepFunction(SleepFunction fn);

 protected:
  // Sleeps through this task's sleep function; subclasses use it for their own pauses.
  void SleepMs(uint32_t ms);

  TaskManager* m_owner;
  TaskContext* m_ctx;
  State m_state;
  pthread_mutex_t m_state_mutex;
  pthread_t m_tid;
  int32_t m_task_id;

 private:
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  SleepFunction m_sleep;

  static int32_t task_count;
};
