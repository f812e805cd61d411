// The control side of the connection daemon: a queue of control requests served one at a
// time, in arrival order, by one control thread, and the table of tunnels (one PunchTask per
// relay ID) that the requests start, report and end.
#pragma once
#include <pthread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "pobject.h"
#include "thread/mutex.h"

class PunchTask;

class PunchDaemon {
 public:
  enum StatusCode {
    SC_Disconnected = 0,
    SC_WaitToPunch = 1,
    SC_Punching = 2,
    SC_Punched = 3,
    SC_PunchFailed = 4,
  };

  // One queued request. The requesting thread owns all of it and waits on its own mutex
  // and condition until `done` is set.
  struct msg_t {
    const PObject* msg;
    PObject* result;
    pthread_mutex_t* mutex;
    pthread_cond_t* cond;
    bool* done;
  };

  // How a thread is created: pthread_create unless a test hands in its own.
  typedef std::function<int(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>
      ThreadCreator;
  // How a new task's thread is started: PunchTask::Start unless a test hands in its own.
  typedef std::function<int(PunchTask&)> TaskStarter;

  PunchDaemon();
  explicit PunchDaemon(ThreadCreator create_thread, TaskStarter start_task = TaskStarter());
  // Tasks whose thread still runs are left alone (their relay would block the caller until
  // its tunnel ends); the process ends with them.
  ~PunchDaemon();
  PunchDaemon(const PunchDaemon&) = delete;
  PunchDaemon& operator=(const PunchDaemon&) = delete;

  // Starts the control thread: 0; -1 when it cannot be created; -2 when it runs already.
  int run();
  // Queues the request and blocks until the control thread has handled it; always 0.
  int send_message(const PObject& request, PObject& reply);
  int send_message(const PObject& request);
  // Stops the control thread (a "stop" request when it still runs) and waits for it.
  void kill();

  static std::string GetStatusMessage(StatusCode code);

 private:
  static void* run_thread(void* self);
  void do_main_loop();
  void handle_control(const PObject& request, PObject& reply);
  void do_connect(const PObject& request, PObject& reply);
  void do_get_status(const PObject& request, PObject& reply);
  void do_disconnect(const PObject& request, PObject& reply);

  std::map<std::string, PunchTask*> connections;  // owned
  DedarApplication::ThreadMutex connections_mutex;

  std::deque<msg_t> msg_queue;
  pthread_mutex_t msg_lock;
  pthread_cond_t msg_cond;

  std::atomic<bool> is_running{false};
  pthread_t thread_daemon;
  bool thread_started = false;  // touched by the owner's thread only

  ThreadCreator create_thread;
  TaskStarter start_task;
};
