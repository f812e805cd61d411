/*
 * Runs a loop on a thread of its own and lets other threads steer it through a run state. Run
 * starts the thread, Exec calls the overridable DoTask and sets STOP when it returns, and Join
 * gives the id back so that Run can start the task again. State, id and wake flag share
 * m_state_mutex; SetState and Wake broadcast m_cond, on which WaitOn, the one loop behind the
 * three waits, sleeps. The id counter and the default sleep function are process-wide and have
 * mutexes of their own.
 */
#include "task.h"

#include <time.h>

#include <atomic>
#include <cerrno>

#include "win32.h"

int32_t Task::task_count = 0;

namespace {

pthread_mutex_t task_id_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t default_sleep_mutex = PTHREAD_MUTEX_INITIALIZER;
Task::SleepFunction default_sleep;
std::atomic<void (*)(Task*)> gone_hook{nullptr};

void PlatformSleep(uint32_t ms) { Sleep(ms); }

Task::SleepFunction CurrentDefaultSleep() {
  pthread_mutex_lock(&default_sleep_mutex);
  Task::SleepFunction fn = default_sleep ? default_sleep : Task::SleepFunction(PlatformSleep);
  pthread_mutex_unlock(&default_sleep_mutex);
  return fn;
}

}  // namespace

Task::Task(TaskManager* owner, TaskContext* ctx)
    : m_owner(owner), m_ctx(ctx), m_state(STOP), m_tid(), m_task_id(-1),
      m_sleep(CurrentDefaultSleep()), m_own_sleep(false), m_woken(false) {
  pthread_mutex_init(&m_state_mutex, nullptr);
  // The waits count on the monotonic clock: a change of the wall clock neither ends nor
  // stretches them.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_cond, &attr);
  pthread_condattr_destroy(&attr);
  pthread_mutex_lock(&default_sleep_mutex);
  // Taken from default_sleep and not from m_sleep, which is never empty here because
  // CurrentDefaultSleep falls back to the platform's Sleep.
  m_own_sleep = static_cast<bool>(default_sleep);
  pthread_mutex_unlock(&default_sleep_mutex);
}

Task::~Task() {
  // Derived destructors have already run by now, so a hook may use the pointer to find and forget
  // the task but must not rely on overridden methods.
  void (*hook)(Task*) = gone_hook.load();
  if (hook != nullptr) hook(this);
  SetState(STOP);
  pthread_cond_destroy(&m_cond);
}

int Task::Init() { return 0; }

int Task::Pause() {
  SetState(PAUSE);
  return 0;
}

int Task::Resume() {
  SetState(RUN);
  return 0;
}

int Task::Stop() {
  SetState(STOP);
  return 0;
}

int Task::SetAbort(bool) { return 0; }

void Task::DoTask() {}

int Task::Run() {
  pthread_mutex_lock(&m_state_mutex);
  // The id stays set after the body has ended, until Join clears it, so a finished task that was
  // not joined is refused here as well.
  if (m_task_id >= 0) {
    pthread_mutex_unlock(&m_state_mutex);
    return -1;
  }
  // The mutex stays held until the id is set, so a body that starts at once sees RUN and
  // its id.
  m_state = RUN;
  if (pthread_create(&m_tid, nullptr, &Task::Exec, this) != 0) {
    m_state = STOP;
    pthread_mutex_unlock(&m_state_mutex);
    return -1;
  }
  m_task_id = CreateTaskId();
  pthread_mutex_unlock(&m_state_mutex);
  return 0;
}

int Task::Join() {
  pthread_mutex_lock(&m_state_mutex);
  int32_t id = m_task_id;
  pthread_t tid = m_tid;
  // The mutex must be free during the join: the ending thread takes it in SetState(STOP), and
  // holding it here would leave both waiting for each other.
  pthread_mutex_unlock(&m_state_mutex);
  if (id < 0) return -1;
  if (pthread_join(tid, nullptr) != 0) return -1;
  pthread_mutex_lock(&m_state_mutex);
  m_task_id = -1;
  pthread_mutex_unlock(&m_state_mutex);
  return 0;
}

Task::State Task::GetState() {
  pthread_mutex_lock(&m_state_mutex);
  State s = m_state;
  pthread_mutex_unlock(&m_state_mutex);
  return s;
}

void Task::SetState(State state) {
  pthread_mutex_lock(&m_state_mutex);
  m_state = state;
  pthread_cond_broadcast(&m_cond);
  pthread_mutex_unlock(&m_state_mutex);
}

void Task::Wake() {
  pthread_mutex_lock(&m_state_mutex);
  m_woken = true;
  pthread_cond_broadcast(&m_cond);
  pthread_mutex_unlock(&m_state_mutex);
}

void Task::LockState() { pthread_mutex_lock(&m_state_mutex); }

void Task::UnlockState() { pthread_mutex_unlock(&m_state_mutex); }

int Task::GetId() {
  pthread_mutex_lock(&m_state_mutex);
  int32_t id = m_task_id;
  pthread_mutex_unlock(&m_state_mutex);
  return id;
}

int Task::Wait(unsigned seconds) {
  if (seconds == 0) return 0;
  // Counted in 64 bits so that a huge wait cannot wrap into a short one.
  return WaitOn(static_cast<uint64_t>(seconds) * 1000, false, false) < 0 ? -1 : 0;
}

int Task::WaitForWork(unsigned seconds) {
  if (seconds == 0) return 0;
  return WaitOn(static_cast<uint64_t>(seconds) * 1000, true, false);
}

void Task::SleepWhilePaused(uint32_t ms) {
  if (ms > 0) WaitOn(ms, false, true);
}

int Task::WaitOn(uint64_t ms, bool for_work, bool while_paused) {
  const State keep = while_paused ? PAUSE : RUN;
  pthread_mutex_lock(&m_state_mutex);
  const bool own = m_own_sleep;
  pthread_mutex_unlock(&m_state_mutex);
  if (own) {
    // A sleep function of the task's own (tests): looked at between its 100 ms sleeps, and a
    // pause sleeps its time in one call, as it always did.
    const uint64_t polls = while_paused ? 1 : ms / 100;
    // A 2-second wait makes 20 polls of 100 ms. State and wake flag are read before each sleep, so
    // a task already stopped returns without sleeping at all.
    for (uint64_t i = 0; i < polls; ++i) {
      pthread_mutex_lock(&m_state_mutex);
      const State s = m_state;
      const bool woken = for_work && m_woken;
      if (woken) m_woken = false;
      pthread_mutex_unlock(&m_state_mutex);
      if (s != keep) return -1;
      if (woken) return 1;
      SleepMs(while_paused ? static_cast<uint32_t>(ms) : 100);
    }
    return 0;
  }
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(ms / 1000);
  until.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
  // Carries the overflow into the seconds: 1500 ms added at 700000000 ns gives 1 s and 1200000000
  // ns, which becomes 2 s and 200000000 ns. A value of a full second or more is invalid for
  // pthread_cond_timedwait, which would return at once with an error that this loop does not end
  // on.
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  int result = 0;
  pthread_mutex_lock(&m_state_mutex);
  for (;;) {
    if (m_state != keep) {
      result = -1;
      break;
    }
    if (for_work && m_woken) {
      // Several Wake calls before this point count as one, so the caller has to look for all its
      // work after a result of 1, not for one item.
      m_woken = false;
      result = 1;
      break;
    }
    if (pthread_cond_timedwait(&m_cond, &m_state_mutex, &until) == ETIMEDOUT) {
      // A change of state or a wake can arrive just as the time runs out; both take precedence
      // over "time up", and the state over the wake.
      result = m_state != keep ? -1 : (for_work && m_woken ? 1 : 0);
      if (result == 1) m_woken = false;
      break;
    }
  }
  pthread_mutex_unlock(&m_state_mutex);
  return result;
}

int Task::CreateTaskId() {
  pthread_mutex_lock(&task_id_mutex);
  int32_t id = task_count++;
  pthread_mutex_unlock(&task_id_mutex);
  return id;
}

void* Task::Exec(void* arg) {
  Task* task = static_cast<Task*>(arg);
  task->DoTask();
  task->SetState(STOP);
  return nullptr;
}

void Task::SetSleepFunction(SleepFunction fn) {
  pthread_mutex_lock(&m_state_mutex);
  m_sleep = fn ? fn : SleepFunction(PlatformSleep);
  m_own_sleep = static_cast<bool>(fn);
  pthread_mutex_unlock(&m_state_mutex);
}

void Task::SetGoneHook(void (*hook)(Task*)) { gone_hook.store(hook); }

void Task::SetDefaultSleepFunction(SleepFunction fn) {
  pthread_mutex_lock(&default_sleep_mutex);
  default_sleep = fn;
  pthread_mutex_unlock(&default_sleep_mutex);
}

void Task::SleepMs(uint32_t ms) {
  pthread_mutex_lock(&m_state_mutex);
  // Copied so that the sleep runs without the mutex; otherwise SetState and Wake would block for
  // its whole length.
  SleepFunction fn = m_sleep;
  pthread_mutex_unlock(&m_state_mutex);
  fn(ms);
}
