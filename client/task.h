// The base of every long-running thread of the daemon: a run state that the control thread
// sets and the task's own loop looks at, one thread per started task, and process-wide ids.
//
// The waits sleep on a condition variable: a change of state ends them at once, and Wake
// ends a WaitForWork, so an idle task costs nothing until there is work or its time is up.
// A task given a sleep function of its own (tests) polls it in 100 ms steps instead.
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

  // Sleeps up to `seconds`: 0 when the full time passed, -1 as soon as the state is not RUN.
  int Wait(unsigned seconds);
  // As Wait, and also ends, with 1, when Wake was called since the last WaitForWork ended
  // (before this one began counts too, so a wake between a look for work and the wait is
  // never lost).
  int WaitForWork(unsigned seconds);
  // Ends the task's WaitForWork (or its next one): there is work. Any thread, any lock.
  void Wake();

  static int CreateTaskId();
  static void* Exec(void* arg);

  // The sleep of this task's waits (the platform's Sleep unless replaced).
  void SetSleepFunction(SleepFunction fn);
  // The sleep that tasks constructed from now on start with; an empty function restores
  // the platform's Sleep.
  static void SetDefaultSleepFunction(SleepFunction fn);
  // Called with every task as it is destroyed (who keeps tasks to wake forgets it there).
  static void SetGoneHook(void (*hook)(Task*));

 protected:
  // Sleeps through this task's sleep function; subclasses use it for their own pauses.
  void SleepMs(uint32_t ms);
  // A pause's sleep: up to `ms`, ended at once by a change of state (polled through the sleep
  // function for a task that has one of its own).
  void SleepWhilePaused(uint32_t ms);

  TaskManager* m_owner;
  TaskContext* m_ctx;
  State m_state;
  pthread_mutex_t m_state_mutex;
  pthread_t m_tid;
  int32_t m_task_id;

 private:
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // `ms` 0: no time limit. 1 woken, 0 time up, -1 the state left RUN (or, with
  // `while_paused`, left PAUSE).
  int WaitOn(uint64_t ms, bool for_work, bool while_paused);

  SleepFunction m_sleep;
  bool m_own_sleep;  // m_sleep is not the platform's: poll it
  bool m_woken;
  pthread_cond_t m_cond;

  static int32_t task_count;
};
