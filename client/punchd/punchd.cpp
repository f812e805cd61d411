/*
 * Runs one control thread that takes requests off a queue, acts on them and wakes the caller with
 * a filled reply. run() starts the thread; send_message() passes a request to QueueAndWait,
 * do_main_loop() pops it, and handle_control() picks the handler by its "action". The connect,
 * status and disconnect handlers share a table of tasks keyed by relay ID. kill() ends the loop
 * through that same queue and joins the thread, which has to happen before the table, mutex and
 * condition are taken apart.
 */
#include "punchd.h"

#include <cstring>
#include <string>

#include "control-queue.h"
#include "log.h"
#include "punch-task.h"

namespace {

const char kLog[] = "punchd";

const char kMissingServerId[] = "Missing parameter: server_id";

void SetResult(PObject& reply, int32_t ret, const char* msg) {
  reply["ret"] = ret;
  reply["msg"] = msg;
}

// The request's relay ID, as UTF-8 text; an integer stands for its decimal text. False when
// the request has none.
bool GetServerId(const PObject& request, std::string& id) {
  if (!request.hasMember("server_id")) return false;
  // Both forms lead to one key: the integer 12345 and the text "12345" name the same connection.
  const PObject& value = request["server_id"];
  if (value.isInteger())
    id = std::to_string(value.asUInt64());
  else
    id = value.asString().c_str_utf8();
  return true;
}

}  // namespace

// The empty ThreadCreator makes the other constructor fall back to pthread_create.
PunchDaemon::PunchDaemon() : PunchDaemon(ThreadCreator()) {}

PunchDaemon::PunchDaemon(ThreadCreator create, TaskStarter start)
    : create_thread(std::move(create)), start_task(std::move(start)) {
  pthread_mutex_init(&msg_lock, nullptr);
  pthread_cond_init(&msg_cond, nullptr);
  if (!create_thread) create_thread = pthread_create;
  if (!start_task) start_task = [](PunchTask& task) { return task.Start(); };
}

PunchDaemon::~PunchDaemon() {
  // Comes first, so that no control thread is left to use the table, the mutex or the condition
  // released below.
  kill();
  // A running task is blocked in its relay until the tunnel ends: destroying it would wait
  // for that. It is left to end with the process; ended ones are released.
  for (auto& entry : connections) {
    if (entry.second->GetState() != DedarApplication::STATE_RUNNING &&
        entry.second->GetState() != DedarApplication::STATE_STOPING)
      delete entry.second;
  }
  connections.clear();
  pthread_cond_destroy(&msg_cond);
  pthread_mutex_destroy(&msg_lock);
}

int PunchDaemon::run() {
  // Both flags count: after a "stop" request is_running is false, yet the ended thread still has
  // to be joined. Starting again before kill() would overwrite its handle.
  if (is_running.load() || thread_started) return -2;
  // Set before the thread exists, because the loop tests it on entry and would end at once if it
  // still read false.
  is_running.store(true);
  int rc = create_thread(&thread_daemon, nullptr, &PunchDaemon::run_thread, this);
  // pthread_create returns its error number and does not set errno, hence strerror(rc).
  if (rc != 0) {
    is_running.store(false);
    TLOG(ERR, kLog, "pthread_create: %s (%d)\n", strerror(rc), rc);
    return -1;
  }
  thread_started = true;
  return 0;
}

// Must not be called on the control thread: it would wait for an answer that only that same thread
// can give.
int PunchDaemon::send_message(const PObject& request, PObject& reply) {
  return QueueAndWait(msg_queue, msg_lock, msg_cond, request, reply);
}

int PunchDaemon::send_message(const PObject& request) {
  PObject reply;
  return send_message(request, reply);
}

void PunchDaemon::kill() {
  // Makes a repeated call harmless, such as the destructor's after an explicit kill(); a thread
  // may be joined only once.
  if (!thread_started) return;
  // When a "stop" sent through send_message() has already cleared the flag, the loop serves no
  // further request and only the join is left.
  if (is_running.load()) {
    PObject stop;
    stop["action"] = "stop";
    send_message(stop);
  }
  pthread_join(thread_daemon, nullptr);
  thread_started = false;
}

std::string PunchDaemon::GetStatusMessage(StatusCode code) {
  // There is no default case; a value outside the enum falls through to the text after the switch.
  switch (code) {
    case SC_Disconnected:
      return "Disconnected (or not connected ever)";
    case SC_WaitToPunch:
      return "Waiting to be punched";
    case SC_Punching:
      return "Punching";
    case SC_Punched:
      return "Punched";
    case SC_PunchFailed:
      return "Punch failed";
  }
  return "Unknown status";
}

void* PunchDaemon::run_thread(void* self) {
  static_cast<PunchDaemon*>(self)->do_main_loop();
  return nullptr;
}

void PunchDaemon::do_main_loop() {
  TLOG(INFO, kLog, "main thread starts receiving messages\n");
  while (is_running.load()) {
    pthread_mutex_lock(&msg_lock);
    // Tested again after each wake-up, since a condition wait may return without a signal.
    while (msg_queue.empty()) {
      TLOG(DEBUG, kLog, "waiting for instructions\n");
      pthread_cond_wait(&msg_cond, &msg_lock);
    }
    msg_t m = msg_queue.front();
    msg_queue.pop_front();
    TLOG(DEBUG, kLog, "recevied an instruction: %s\n", m.msg->toString().c_str_utf8());
    // Released before the request is handled, so that other threads can queue theirs while a slow
    // handler runs.
    pthread_mutex_unlock(&msg_lock);

    // The loop condition is read again only after this request is answered, so a "stop" still gets
    // its "ack" and the kill() waiting for it can go on to join.
    handle_control(*m.msg, *m.result);
    (*m.result)["ack"] = "ok";
    // Setting the flag under the requester's mutex keeps the wake-up from falling between its test
    // and its wait. The reply has to be complete by now, and nothing behind m may be used after
    // the unlock, because the requester is then free to drop it.
    pthread_mutex_lock(m.mutex);
    *m.done = true;
    pthread_cond_signal(m.cond);
    pthread_mutex_unlock(m.mutex);
  }
  TLOG(INFO, kLog, "main thread down\n");
}

void PunchDaemon::handle_control(const PObject& request, PObject& reply) {
  TLOG(DEBUG, kLog, ">>> %s\n", request.toString().c_str_utf8());
  // Neither a missing nor an unknown action sets "ret": such a reply holds just the "ack" added by
  // the loop.
  if (!request.hasMember("action")) return;
  const std::string action = request["action"].asString().c_str_utf8();
  if (action == "stop")
    is_running.store(false);
  else if (action == "Connect")
    do_connect(request, reply);
  else if (action == "GetStatus")
    do_get_status(request, reply);
  else if (action == "Disconnect")
    do_disconnect(request, reply);
  else
    TLOG(ERR, kLog, "<<< Unknown action: %s\n", action.c_str());
  TLOG(DEBUG, kLog, "<<< %s\n", reply.toString().c_str_utf8());
}

void PunchDaemon::do_connect(const PObject& request, PObject& reply) {
  std::string id;
  if (!GetServerId(request, id)) {
    SetResult(reply, -1, kMissingServerId);
    return;
  }
  TLOG(INFO, kLog, "Trying punch to id [%s]\n", id.c_str());
  {
    DedarApplication::LockGuard guard(connections_mutex);
    // Also a failed or ended task holds its ID until "Disconnect".
    if (connections.count(id) != 0) {
      SetResult(reply, -2, "Connection exists; please disconnect first.");
      return;
    }
  }
  // The table is not locked while the task starts. The ID tested above still cannot be taken in
  // between, as entries are added only here, on the control thread.
  PunchTask* task = new PunchTask(id);
  if (start_task(*task) != 0) {
    TLOG(ERR, kLog, "Failed in punch_task.Start()\n");
    // The task never reached the table, so the ID stays free for another "Connect".
    delete task;
    SetResult(reply, -4, "punch_task.Start() failed");
    return;
  }
  {
    DedarApplication::LockGuard guard(connections_mutex);
    connections[id] = task;
  }
  reply["ret"] = static_cast<int32_t>(0);
}

void PunchDaemon::do_get_status(const PObject& request, PObject& reply) {
  std::string id;
  if (!GetServerId(request, id)) {
    SetResult(reply, -1, kMissingServerId);
    return;
  }
  // Only this thread changes the table, so it is read without the lock.
  auto it = connections.find(id);
  // An unknown ID is not an error: the reply has ret 0 and status_code 0, but no "port".
  if (it == connections.end()) {
    reply["ret"] = static_cast<int32_t>(0);
    reply["status_code"] = static_cast<int32_t>(SC_Disconnected);
    reply["status_msg"] = GetStatusMessage(SC_Disconnected).c_str();
    return;
  }
  StatusCode status;
  int port;
  it->second->GetInfo(status, port);
  reply["ret"] = static_cast<int32_t>(0);
  reply["status_code"] = static_cast<int32_t>(status);
  reply["status_msg"] = GetStatusMessage(status).c_str();
  reply["port"] = static_cast<int32_t>(port);
}

void PunchDaemon::do_disconnect(const PObject& request, PObject& reply) {
  // Held through Stop() and Join() below. Requests queued behind a slow disconnect wait as well,
  // since one thread serves them all.
  DedarApplication::LockGuard guard(connections_mutex);
  std::string id;
  if (!GetServerId(request, id)) {
    SetResult(reply, -1, kMissingServerId);
    return;
  }
  auto it = connections.find(id);
  if (it == connections.end()) {
    SetResult(reply, -3, "Connection not found");
    return;
  }
  PunchTask* task = it->second;
  // Returns once the relay has ended; a start-up step that runs then may take its time. A
  // task that is over has no relay left to stop (asking would wait for a start that never
  // comes).
  if (!task->IsFinished()) task->Stop();
  // The task's thread has to be over before the object it works on is deleted.
  task->Join();
  delete task;
  connections.erase(it);
  reply["ret"] = static_cast<int32_t>(0);
}
