// A small lock abstraction and its scope guard.
#pragma once
#include <pthread.h>

namespace DedarApplication {

class Mutex {
 public:
  virtual ~Mutex() {}
  virtual int TryLock() = 0;
  virtual int Lock() = 0;
  virtual int Unlock() = 0;
};

// Not recursive: a thread holding it must not lock it again.
class ThreadMutex : public Mutex {
 public:
  ThreadMutex() { pthread_mutex_init(&mutex, nullptr); }
  ~ThreadMutex() override { pthread_mutex_destroy(&mutex); }
  int TryLock() override { return pthread_mutex_trylock(&mutex); }
  int Lock() override { return pthread_mutex_lock(&mutex); }
  int Unlock() override { return pthread_mutex_unlock(&mutex); }

 private:
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;
  pthread_mutex_t mutex;
};

class LockGuard {
 public:
  explicit LockGuard(Mutex& m) : mutex(m) { mutex.Lock(); }
  virtual ~LockGuard() { mutex.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Mutex& mutex;
};

}  // namespace DedarApplication
