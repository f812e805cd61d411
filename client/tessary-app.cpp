#include "tessary-app.h"

#include <cstring>

#include "log.h"
#include "task.h"

namespace {

const char kLog[] = "client_debug";

}  // namespace

// The action table. An action of the UI is one row here: its "action" text and a handler
// that calls the TessaryApp operation carrying it out. A request whose action has no row is
// logged as unknown and gets only the "ack".
const TessaryApp::Action* TessaryApp::actions(size_t& count) {
  static const Action table[] = {
      {"stop",
       [](TessaryApp& app, const PObject&, PObject&) {
         app.app_running = 0;
         return app.do_unlink();
       }},
  };
  count = sizeof table / sizeof table[0];
  return table;
}

TessaryApp::TessaryApp()
    : app_running(0), task(nullptr), task_count(0), msg_thread(), msg_thread_started(false) {
  pthread_cond_init(&msg_cond, nullptr);
  pthread_mutex_init(&msg_lock, nullptr);
}

TessaryApp::~TessaryApp() {
  pthread_mutex_destroy(&msg_lock);
  pthread_cond_destroy(&msg_cond);
}

int TessaryApp::run() {
  if (app_running != 0) return -1;
  app_running = 1;
  int err = pthread_create(&msg_thread, nullptr, &TessaryApp::run_thread, this);
  if (err != 0) {
    TLOG(ERR, kLog, "pthread_create: %s (%d)\n", strerror(err), err);
    return -1;
  }
  msg_thread_started = true;
  return 0;
}

void* TessaryApp::run_thread(void* arg) {
  static_cast<TessaryApp*>(arg)->do_main_loop();
  return nullptr;
}

int TessaryApp::do_main_loop() {
  TLOG(INFO, kLog, "main thread starts receiving messages\n");
  for (;;) {
    if (app_running == 0) {
      TLOG(INFO, kLog, "main thread down\n");
      return 0;
    }
    pthread_mutex_lock(&msg_lock);
    while (msg_queue.empty()) {
      TLOG(DEBUG, kLog, "waiting for instructions\n");
      pthread_cond_wait(&msg_cond, &msg_lock);
    }
    msg_t msg = msg_queue.front();
    msg_queue.pop_front();
    pthread_mutex_unlock(&msg_lock);

    // A message nobody waits for is handled into a reply that is thrown away.
    PObject unused;
    handle_control(*msg.request, msg.response ? *msg.response : unused);
    if (msg.response && msg.mutex && msg.cond) {
      (*msg.response)["ack"] = "ok";
      pthread_mutex_lock(msg.mutex);
      if (msg.done) *msg.done = true;
      pthread_cond_signal(msg.cond);
      pthread_mutex_unlock(msg.mutex);
    }
  }
}

int TessaryApp::send_message(const PObject& request, PObject& response) {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  pthread_mutex_init(&mutex, nullptr);
  pthread_cond_init(&cond, nullptr);
  // Held from before the message is queued until the wait starts, so the control thread
  // (which takes it to signal) cannot signal before anyone waits.
  pthread_mutex_lock(&mutex);
  bool done = false;

  pthread_mutex_lock(&msg_lock);
  if (msg_queue.empty()) pthread_cond_signal(&msg_cond);
  msg_queue.push_back(msg_t{&request, &response, &mutex, &cond, &done});
  pthread_mutex_unlock(&msg_lock);

  while (!done) pthread_cond_wait(&cond, &mutex);
  pthread_mutex_unlock(&mutex);
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
  return 0;
}

void TessaryApp::kill() {
  PObject request;
  request["action"] = "stop";
  pthread_mutex_lock(&msg_lock);
  msg_queue.push_back(msg_t{&request, nullptr, nullptr, nullptr, nullptr});
  pthread_mutex_unlock(&msg_lock);
  pthread_cond_signal(&msg_cond);
  if (msg_thread_started) {
    pthread_join(msg_thread, nullptr);
    msg_thread_started = false;
  }
  // Whatever is left was never read; it points at objects of callers that are gone.
  pthread_mutex_lock(&msg_lock);
  msg_queue.clear();
  pthread_mutex_unlock(&msg_lock);
}

void TessaryApp::handle_control(const PObject& request, PObject& response) {
  TLOG(DEBUG, kLog, ">>> %s\n", request.toString().c_str_utf8());
  if (!request.hasMember("action")) return;
  ustring action = request["action"].asString();
  size_t count = 0;
  const Action* table = actions(count);
  const Action* match = nullptr;
  for (size_t i = 0; i < count && !match; ++i) {
    if (action == ustring(table[i].name)) match = &table[i];
  }
  if (match) {
    match->handler(*this, request, response);
    // "stop" ends here, without the closing line.
    if (app_running == 0) return;
  } else {
    TLOG(ERR, kLog, "<<< Unknown IPC action: %s\n", action.c_str_utf8());
  }
  TLOG(DEBUG, kLog, "<<< %s\n", response.toString().c_str_utf8());
}

int TessaryApp::do_unlink() {
  TLOG(INFO, kLog, "unlink daemon\n");
  stop_all();
  destroy_tasks();
  destroy_env();
  return 0;
}

int TessaryApp::stop_all() {
  for (size_t i = 0; i < task_count; ++i) task[i]->Stop();
  for (size_t i = 0; i < task_count; ++i) task[i]->Join();
  return 0;
}

void TessaryApp::destroy_tasks() {
  for (size_t i = 0; i < task_count; ++i) delete task[i];
  delete[] task;
  task = nullptr;
  task_count = 0;
}

void TessaryApp::destroy_env() {}
