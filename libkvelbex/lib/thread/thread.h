// A thread object over POSIX threads: derive and override Run, or hand it a Runnable.
#pragma once
#include <pthread.h>

#include <atomic>

namespace DedarApplication {

class Runnable {
 public:
  virtual ~Runnable() {}
  virtual void Run() = 0;
};

enum ThreadState {
  STATE_NEW = 0,
  STATE_RUNNING = 1,
  STATE_STOPING = 2,
  STATE_FINISHED = 3,
  STATE_JOINED = 4,
};

class Thread : public Runnable {
 public:
  Thread();
  // Takes ownership of `runnable`.
  explicit Thread(Runnable* runnable);
  // Joins a thread that was started and is neither joined nor detached (a running one is
  // marked stopping first), so a Run that does not end by itself must be stopped before.
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Runs the runnable, if there is one.
  void Run() override;

  // 0, or the creation error (the thread is then back in STATE_NEW and may be started
  // again). EBUSY while an earlier start is neither joined nor failed.
  int Start();
  // The wait's result; ESRCH when the thread was never started or is joined already.
  int Join();
  // Detaches the calling thread: meant to be called from within Run.
  int Detach();
  bool Joinable() const;
  // Marks a running thread STATE_STOPING, a flag Run may poll; nothing is interrupted.
  void Terminate();
  static void Yield();
  // For the next Start.
  int SetStackSize(unsigned bytes);

  unsigned long GetId() const { return id.load(); }
  bool IsDetached() const { return is_detached.load(); }
  bool IsRunning() const { return state.load() == STATE_RUNNING; }
  bool IsFinished() const { return state.load() == STATE_FINISHED; }
  bool IsJoined() const { return state.load() == STATE_JOINED; }
  ThreadState GetState() const { return static_cast<ThreadState>(state.load()); }

 private:
  static void* Execute(void* self);

  pthread_t handle;
  pthread_attr_t attr;
  // The starting thread, the new thread and the owner write and read these at once.
  std::atomic<unsigned long> id;
  Runnable* runnable;
  std::atomic<int> state;
  std::atomic<bool> is_detached;
};

}  // namespace DedarApplication
