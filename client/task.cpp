#include "task.h"

#include "win32.h"

int32_t Task::task_count = 0;

namespace {

pthread_mutex_t task_id_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t default_sleep_mutex = PTHREAD_MUTEX_INITIALIZER;
Task::SleepFunction default_sleep;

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
      m_sleep(CurrentDefaultSleep()) {
  pthread_mutex_init(&m_state_mutex, nullptr);
}

Task::~Task() { SetState(STOP); }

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
  // Counted in 64 bits so that a huge wait cannot wrap into a short one.
  uint64_t polls = static_cast<uint64_t>(seconds) * 10;
  for (uint64_t i = 0; i < polls; ++i) {
    if (GetState() != RUN) return -1;
    SleepMs(100);
  }
  return 0;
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
  pthread_mutex_unlock(&m_state_mutex);
}

void Task::SetDefaultSleepFunction(SleepFunction fn) {
  pthread_mutex_lock(&default_sleep_mutex);
  default_sleep = fn;
  pthread_mutex_unlock(&default_sleep_mutex);
}

void Task::SleepMs(uint32_t ms) {
  pthread_mutex_lock(&m_state_mutex);
  SleepFunction fn = m_sleep;
  pthread_mutex_unlock(&m_state_mutex);
  fn(ms);
}
