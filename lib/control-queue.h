// The sender's side of a control thread's request queue, shared by the programs whose
// control thread takes requests from a std::deque under a mutex and wakes on a condition.
#pragma once
#include <pthread.h>

#include <deque>

// Queues {&request, &reply, mutex, cond, &done} (a Msg made of those five, in that order)
// and waits until the control thread has set `done` under the mutex and signalled. The
// sender's mutex is held from before the message is queued until the wait starts, so the
// control thread (which takes it to signal) cannot signal before anyone waits. Returns 0.
template <class Msg, class Request, class Reply>
int QueueAndWait(std::deque<Msg>& queue, pthread_mutex_t& queue_lock, pthread_cond_t& queue_cond,
                 const Request& request, Reply& reply) {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool done = false;
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&cond, nullptr);
  pthread_mutex_lock(&mutex);
  pthread_mutex_lock(&queue_lock);
  if (queue.empty()) pthread_cond_signal(&queue_cond);
  queue.push_back(Msg{&request, &reply, &mutex, &cond, &done});
  pthread_mutex_unlock(&queue_lock);
  while (!done) pthread_cond_wait(&cond, &mutex);
  pthread_mutex_unlock(&mutex);
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
  return 0;
}
