/*
 * Runs one POSIX thread at a time per object and tracks it in an atomic state that goes from new
 * through running, perhaps stopping, to finished and joined. Start launches Execute, which calls
 * Run and then writes the finished state, so the object must outlive Run even when the thread is
 * detached. After a join the object may be started again.
 */
#include "thread/thread.h"

#include <errno.h>
#include <sched.h>

namespace DedarApplication {

Thread::Thread() : Thread(nullptr) {}

Thread::Thread(Runnable* r) : handle(), id(0), runnable(r), state(STATE_NEW), is_detached(false) {
  pthread_attr_init(&attr);
}

Thread::~Thread() {
  int s = state.load();
  if ((s == STATE_RUNNING || s == STATE_STOPING || s == STATE_FINISHED) && !is_detached.load()) {
    int running = STATE_RUNNING;
    // The exchange changes only a running state, so a thread that has already finished keeps
    // STATE_FINISHED.
    state.compare_exchange_strong(running, STATE_STOPING);
    pthread_join(handle, nullptr);
    state.store(STATE_JOINED);
  }
  delete runnable;
  pthread_attr_destroy(&attr);
}

void Thread::Run() {
  if (runnable != nullptr) runnable->Run();
}

int Thread::Start() {
  int s = state.load();
  // A second thread would take the handle of the first, which then could never be joined.
  if (s != STATE_NEW && s != STATE_JOINED) return EBUSY;
  // Set before the thread exists: a short Run could store STATE_FINISHED first, and a store after
  // pthread_create would overwrite it.
  state.store(STATE_RUNNING);
  int rc = pthread_create(&handle, &attr, &Thread::Execute, this);
  if (rc != 0) {
    state.store(STATE_NEW);
    return rc;
  }
  return 0;
}

void* Thread::Execute(void* arg) {
  Thread* self = static_cast<Thread*>(arg);
  self->id.store(static_cast<unsigned long>(pthread_self()));
  self->Run();
  self->state.store(STATE_FINISHED);
  return nullptr;
}

int Thread::Join() {
  int s = state.load();
  if (s == STATE_NEW || s == STATE_JOINED) return ESRCH;
  int rc = pthread_join(handle, nullptr);
  state.store(STATE_JOINED);
  return rc;
}

int Thread::Detach() {
  int rc = pthread_detach(pthread_self());
  if (rc != 0) return rc;
  is_detached.store(true);
  return 0;
}

bool Thread::Joinable() const {
  if (state.load() == STATE_JOINED) return false;
  return !is_detached.load();
}

void Thread::Terminate() {
  int running = STATE_RUNNING;
  state.compare_exchange_strong(running, STATE_STOPING);
}

void Thread::Yield() { sched_yield(); }

int Thread::SetStackSize(unsigned bytes) { return pthread_attr_setstacksize(&attr, bytes); }

}  // namespace DedarApplication
