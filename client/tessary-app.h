// The daemon's application object: the control thread that carries out every request of
// the UI, one at a time, and the engine's task set that those requests start and stop.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <deque>

#include "pobject.h"

class Task;

class TessaryApp {
 public:
  // One queued request; the queue owns none of the objects pointed to. Only a message with
  // a response, a mutex and a condition is acknowledged and signalled. `done` is set under
  // the sender's mutex before the signal, so a spurious wake-up of the sender is told apart
  // from the end of the request.
  struct msg_t {
    const PObject* request;
    PObject* response;
    pthread_mutex_t* mutex;
    pthread_cond_t* cond;
    bool* done;
  };

  // An action of the UI, carried out on the control thread. The reply starts null; a
  // failure sets "error" in it; "ack" is added after the handler returns.
  typedef int (*ActionHandler)(TessaryApp& app, const PObject& request, PObject& response);
  struct Action {
    const char* name;
    ActionHandler handler;
  };

  TessaryApp();
  // Does not stop the control thread: kill() first.
  ~TessaryApp();

  // Starts the control thread: 0, or -1 when it already runs or cannot be created.
  int run();
  // Hands a request to the control thread and waits until it has been carried out.
  int send_message(const PObject& request, PObject& response);
  // Ends the engine and the control thread, and waits for the thread to end.
  void kill();

  // The action dispatcher; control thread only.
  void handle_control(const PObject& request, PObject& response);
  int do_main_loop();
  static void* run_thread(void* arg);

  // Engine stop: every task stopped, joined and deleted. Always 0.
  int do_unlink();

  // The actions the control thread knows, in the order they are matched.
  static const Action* actions(size_t& count);

 private:
  TessaryApp(const TessaryApp&) = delete;
  TessaryApp& operator=(const TessaryApp&) = delete;

  int stop_all();
  void destroy_tasks();
  void destroy_env();

  std::atomic<int> app_running;
  Task** task;
  size_t task_count;
  std::deque<msg_t> msg_queue;
  pthread_mutex_t msg_lock;
  pthread_cond_t msg_cond;
  pthread_t msg_thread;
  // Whether msg_thread was created, so kill() never joins a thread that does not exist.
  bool msg_thread_started;
};
