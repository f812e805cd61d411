/*
 * Carries an interruption from a control thread to a worker and the answer back. An AbortFilter
 * picks the workers, each picked one registers at a Barrier, and the control thread waits there
 * until they have signalled. WorkerController is the handler's side: it keeps the outcome of one
 * event and changes the shared status under `obj_lock`. SetAbortable also settles an interruption
 * that came before the handler had said whether it may be interrupted.
 */
#include "worker-controller.h"

#include <cerrno>
#include <ctime>

#include "log.h"
#include "task.h"

namespace {
const char* const kLog = "worker_debug";
}

void WorkerStatus::Clear() {
  is_abortable = false;
  abortable_known = false;
  abort_requested = false;
  session_id = 0;
  connection_id = 0;
  path.clear();
  working_type = W_TYPE_NONE;
  start_time = 0;
  err_count = 0;
}

void AbortFilter::SetSession(uint64_t id) {
  sess_id = id;
  sess_id_set = true;
}

void AbortFilter::SetConnection(uint64_t id) {
  conn_id = id;
  conn_id_set = true;
}

// A filter whose session was never set matches nothing here, while one set to 0 matches every id.
// Set to 7, it matches 7 only.
bool AbortFilter::MatchSession(uint64_t id) const { return sess_id_set && (sess_id == 0 || sess_id == id); }

bool AbortFilter::MatchConnection(uint64_t id) const {
  return conn_id_set && (conn_id == 0 || conn_id == id);
}

Barrier::Barrier() : count(0), shared(false), waiter_gone(false) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits count on the monotonic clock: a change of the wall clock moves no deadline.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&cond, &attr);
  pthread_condattr_destroy(&attr);
}

Barrier::~Barrier() {
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
}

Barrier* Barrier::Shared() {
  Barrier* b = new Barrier();
  b->shared = true;
  return b;
}

void Barrier::Increase(int worker_id) {
  // Worker::SetAbort registers while holding `obj_lock`, before the worker can pick the barrier
  // up, so the signal cannot overtake its registration.
  pthread_mutex_lock(&mutex);
  ++count;
  pthread_mutex_unlock(&mutex);
  TLOG(INFO, kLog, "Worker (%d): Register barrier.\n", worker_id);
}

void Barrier::Signal(int worker_id) {
  TLOG(INFO, kLog, "Worker (%d): Reach barrier.\n", worker_id);
  pthread_mutex_lock(&mutex);
  // A signal without its registration must not wrap the count and hang the waiter.
  if (count > 0) --count;
  // Decided under the mutex, because once it is released another party may free the barrier.
  // Release makes the same test from its side, so whichever of the two comes later does the
  // freeing.
  const bool last = shared && waiter_gone && count == 0;
  pthread_cond_signal(&cond);
  pthread_mutex_unlock(&mutex);
  if (last) delete this;
}

void Barrier::Wait() {
  // The count is tested in a loop because a wait may wake without cause, and every Signal wakes
  // the waiter even while other workers are still due.
  pthread_mutex_lock(&mutex);
  while (count != 0) pthread_cond_wait(&cond, &mutex);
  pthread_mutex_unlock(&mutex);
}

bool Barrier::WaitFor(int timeout_ms) {
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // A negative timeout counts as 0. The sum is carried into seconds: 900,000,000 ns plus 250 ms is
  // 1,150,000,000, so one second is added and 150,000,000 ns remain. The 64-bit type matters
  // because anything above 2,147 ms would overflow a 32-bit long.
  const long long ns = static_cast<long long>(deadline.tv_nsec) +
                       static_cast<long long>(timeout_ms > 0 ? timeout_ms : 0) * 1000000LL;
  deadline.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(ns % 1000000000LL);
  pthread_mutex_lock(&mutex);
  int r = 0;
  while (count != 0 && r != ETIMEDOUT) r = pthread_cond_timedwait(&cond, &mutex, &deadline);
  // The count decides, not the wait's result: a last signal that arrives just as time runs out
  // still gives true.
  const bool all = count == 0;
  pthread_mutex_unlock(&mutex);
  return all;
}

uint32_t Barrier::Pending() {
  pthread_mutex_lock(&mutex);
  const uint32_t n = count;
  pthread_mutex_unlock(&mutex);
  return n;
}

void Barrier::Release() {
  pthread_mutex_lock(&mutex);
  waiter_gone = true;
  // With workers still due, the last Signal frees the barrier instead. The caller must not touch a
  // shared barrier after this call.
  const bool last = shared && count == 0;
  pthread_mutex_unlock(&mutex);
  if (last) delete this;
}

WorkerController::WorkerController(Task* w, SyncLock* lock, WorkerStatus* s, int* flag)
    : worker(w),
      error_action(ACTION_DEFAULT),
      error_callback(nullptr),
      notify_type(UI_NOTIFY_NONE),
      obj_lock(lock),
      status(s),
      abort_flag(flag) {}

WorkerController::~WorkerController() { Reset(); }

void WorkerController::Reset() {
  error_action = ACTION_DEFAULT;
  notify_type = UI_NOTIFY_NONE;
  ResetErrorCallback();
}

void WorkerController::ResetErrorCallback() {
  delete error_callback;
  error_callback = nullptr;
}

void WorkerController::SetErrorAction(ErrorAction action, ErrorCallback* callback) {
  error_action = action;
  // Passing the callback already held must not delete it, or the pointer kept would dangle. Null
  // drops the current callback.
  if (callback != error_callback) {
    delete error_callback;
    error_callback = callback;
  }
}

int WorkerController::GetId() const { return worker->GetId(); }

bool WorkerController::IsAbortable() const {
  obj_lock->Lock();
  bool v = status->IsAbortable();
  obj_lock->Unlock();
  return v;
}

void WorkerController::SetAbortable(bool abortable) {
  Barrier* answered = nullptr;
  obj_lock->Lock();
  status->SetAbortable(abortable);
  // Worker::SetAbort takes the same lock, so an interruption lands either before this point and is
  // found here as a request, or afterwards, when it sees the job's answer and acts on that
  // directly.
  if (status->IsAbortRequested()) {
    if (abortable) {
      // Interrupted before it began: its barrier waits for the top of the next cycle.
      if (abort_flag != nullptr) __atomic_store_n(abort_flag, 1, __ATOMIC_RELEASE);
    } else {
      // A job that may not be interrupted goes on; the interrupter need not wait for it.
      status->SetAbortRequested(false);
      // Taken out under the lock so that NotifyAbortDone cannot signal the same barrier again. It
      // is null when the interrupter gave none.
      answered = status->TakeEarlyBarrier();
    }
  }
  obj_lock->Unlock();
  // The id takes the state lock, which must not nest in `obj_lock`.
  if (answered != nullptr) answered->Signal(worker->GetId());
}

WorkingType WorkerController::GetWorkingType() const {
  obj_lock->Lock();
  WorkingType v = status->GetWorkingType();
  obj_lock->Unlock();
  return v;
}

void WorkerController::SetWorkingType(WorkingType type) {
  obj_lock->Lock();
  status->SetWorkingType(type);
  obj_lock->Unlock();
}

bool WorkerController::IsPaused() const { return worker->GetState() == Task::PAUSE; }
