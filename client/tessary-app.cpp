/*
 * Runs the control side of the client daemon: one message thread takes requests from a queue,
 * finds the handler for each action in a table, calls it and wakes the sender if one is waiting.
 * Linking prepares databases, filters and profiles, builds the task array and starts its threads;
 * unlinking stops and joins those threads before it tears down what they use. Reloading or
 * removing a connection pauses the workers, makes them let go of its events, changes the pool and
 * resumes them. The operations share the task array and its count, where null and zero mean
 * nothing is linked. The object needs run() first and kill() before its destruction.
 */
#include "tessary-app.h"

#include <cstring>
#include <string>
#include <vector>

#include "blackwhitelist.h"
#include "channel.h"
#include "connection.h"
#include "control-queue.h"
#include "detector-vol.h"
#include "detector.h"
#include "event-builder.h"
#include "event-path.h"
#include "eventmgr.h"
#include "file-status-db.h"
#include "filterdb.h"
#include "log.h"
#include "long-poll-manager.h"
#include "profile-manager.h"
#include "proto-client.h"
#include "proto-error.h"
#include "recycle-cleaner.h"
#include "registry.h"
#include "settings.h"
#include "sync-root.h"
#include "syncer.h"
#include "task.h"
#include "ui-ipc.h"
#include "worker.h"

namespace {

const char kLog[] = "client_debug";
// uint64_t is unsigned long on some platforms and unsigned long long on others, so ids are cast to
// this one type to match %llu.
typedef unsigned long long ull;

// The result is used within the same full expression, while even a temporary argument is still
// alive; don't keep the pointer longer than that.
const char* Utf8(const ustring& s) { return s.c_str_utf8(); }

// The four keys without which a connection cannot be reached.
bool HasConnectionKeys(const PObject& request) {
  // Tests presence only, not values. The other keys that prepare_connection_info reads are not
  // required here.
  return request.hasMember("connection_id") && request.hasMember("server_ip") &&
         request.hasMember("server_port") && request.hasMember("session");
}

// proxy and tunnel may be null, meaning that route is not used. Proxy user names and passwords are
// deliberately absent from these lines.
void LogRoutes(const ConnectionInfo& conn, const ProxyInfo* proxy, const TunnelInfo* tunnel) {
  TLOG(INFO, kLog, "server = %s:%u\n", Utf8(conn.server_ip),
       static_cast<unsigned>(conn.server_port));
  TLOG(INFO, kLog, "ssl = %u:%u\n", static_cast<unsigned>(conn.use_ssl),
       static_cast<unsigned>(conn.ssl_allow_untrust));
  if (proxy) {
    TLOG(INFO, kLog, "proxy: %s:%u\n", proxy->proxy_ip.c_str(),
         static_cast<unsigned>(proxy->proxy_port));
  }
  if (tunnel) {
    TLOG(INFO, kLog, "tunnel: %s:%u\n", tunnel->tunnel_ip.c_str(),
         static_cast<unsigned>(tunnel->tunnel_port));
  }
}

// A connection reached by name or address, through a proxy only when one is named: a
// proxy switched on without an address would fail every channel.
void PickRoutes(const ProxyInfo& proxy_info, const TunnelInfo& tunnel_info, const ProxyInfo*& proxy,
                const TunnelInfo*& tunnel) {
  // The results point into the caller's own objects, so proxy_info and tunnel_info have to outlive
  // every use of the two pointers. Null stands for a direct route.
  proxy = proxy_info.InUse() ? &proxy_info : nullptr;
  tunnel = tunnel_info.InUse() ? &tunnel_info : nullptr;
}

// A path from outside as one log line: control characters would start lines of their own.
std::string Printable(const ustring& s) {
  std::string out(s.c_str_utf8(), s.size());
  // Works on bytes: "a", newline, "b" becomes "a?b". The cast to unsigned keeps bytes from 0x80
  // up, which would be negative where char is signed, so multi-byte UTF-8 characters come through
  // whole.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

}  // namespace

// The action table. An action of the UI is one row here: its "action" text and a handler
// that calls the TessaryApp operation carrying it out. A request whose action has no row is
// logged as unknown and gets only the "ack".
const TessaryApp::Action* TessaryApp::actions(size_t& count) {
  static const Action table[] = {
      {"stop",
       [](TessaryApp& app, const PObject&, PObject&) {
         // Cleared before the unlink so that handle_control returns early afterwards and
         // do_main_loop ends on its next pass, once the sender has had its "ack".
         app.app_running = 0;
         return app.do_unlink();
       }},
      {"link", [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.do_link(rq, rp); }},
      {"unlink", [](TessaryApp& app, const PObject&, PObject&) { return app.do_unlink(); }},
      {"link_connection",
       [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.add_connection(rq, rp); }},
      {"reload_connection",
       [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.reload_connection(rq, rp); }},
      {"unlink_connection",
       [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.remove_connection(rq, rp); }},
      {"get_status",
       [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.get_status(rq, rp); }},
      {"add_event",
       [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.add_event(rq, rp); }},
      {"add_session",
       [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.add_session(rq, rp); }},
      {"pause",
       [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.pause_session(rq, rp); }},
      {"resume",
       [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.resume_session(rq, rp); }},
      {"reload_session",
       [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.reload_session(rq, rp); }},
      {"remove_session",
       [](TessaryApp& app, const PObject& rq, PObject& rp) { return app.remove_session(rq, rp); }},
  };
  // Derived from the table itself, 13 for the rows above, so a new row needs no other change here.
  count = sizeof table / sizeof table[0];
  return table;
}

// A null task with a count of 0 is the unlinked state: do_link tests the pointer, and the loops
// over tasks run zero times.
TessaryApp::TessaryApp()
    : app_running(0), task(nullptr), task_count(0), msg_thread(), msg_thread_started(false) {
  pthread_cond_init(&msg_cond, nullptr);
  pthread_mutex_init(&msg_lock, nullptr);
}

// Does not stop the message thread. kill() has to have joined it by now, because destroying a
// mutex or condition that a thread still uses is undefined.
TessaryApp::~TessaryApp() {
  pthread_mutex_destroy(&msg_lock);
  pthread_cond_destroy(&msg_cond);
}

int TessaryApp::run() {
  if (app_running != 0) return -1;
  // Set before the thread exists: do_main_loop tests the flag first and would leave at once if it
  // still read 0.
  app_running = 1;
  // pthread functions return the error number instead of setting errno, hence strerror(err) below.
  int err = pthread_create(&msg_thread, nullptr, &TessaryApp::run_thread, this);
  if (err != 0) {
    TLOG(ERR, kLog, "pthread_create: %s (%d)\n", strerror(err), err);
    return -1;
  }
  // Tells kill() that msg_thread holds a real thread; joining a handle that was never created is
  // undefined.
  msg_thread_started = true;
  return 0;
}

void* TessaryApp::run_thread(void* arg) {
  static_cast<TessaryApp*>(arg)->do_main_loop();
  return nullptr;
}

// Handles queued messages one at a time in queue order, so a slow action, such as a reload that
// waits for workers, holds up those behind it.
int TessaryApp::do_main_loop() {
  TLOG(INFO, kLog, "main thread starts receiving messages\n");
  for (;;) {
    // The flag is read only between messages. A thread asleep in the wait below would not notice a
    // change, which is why kill() queues a message instead of just clearing the flag.
    if (app_running == 0) {
      TLOG(INFO, kLog, "main thread down\n");
      return 0;
    }
    pthread_mutex_lock(&msg_lock);
    // A loop, not an if: pthread_cond_wait may return without a signal, and front() on an empty
    // queue is undefined.
    while (msg_queue.empty()) {
      TLOG(DEBUG, kLog, "waiting for instructions\n");
      pthread_cond_wait(&msg_cond, &msg_lock);
    }
    // The message is copied and removed under the lock, then the lock is dropped, so that others
    // can queue messages while the handler runs. The copy still points at the sender's request and
    // response.
    msg_t msg = msg_queue.front();
    msg_queue.pop_front();
    pthread_mutex_unlock(&msg_lock);

    // A message nobody waits for is handled into a reply that is thrown away.
    PObject unused;
    handle_control(*msg.request, msg.response ? *msg.response : unused);
    if (msg.response && msg.mutex && msg.cond) {
      (*msg.response)["ack"] = "ok";
      // done is set and signalled under the sender's own mutex, so the sender cannot miss the
      // wake-up between testing done and going to sleep. Signalling before the unlock matters too:
      // once the sender can go on, its condition and response may cease to exist, so nothing of
      // msg is touched after the unlock.
      pthread_mutex_lock(msg.mutex);
      if (msg.done) *msg.done = true;
      pthread_cond_signal(msg.cond);
      pthread_mutex_unlock(msg.mutex);
    }
  }
}

int TessaryApp::send_message(const PObject& request, PObject& response) {
  return QueueAndWait(msg_queue, msg_lock, msg_cond, request, response);
}

// Ends the message thread with the same "stop" action that a request can carry, so the engine is
// unlinked on that thread and not on the caller's.
void TessaryApp::kill() {
  PObject request;
  request["action"] = "stop";
  pthread_mutex_lock(&msg_lock);
  // The request lives on this stack frame. The join below keeps it alive until the thread has
  // ended, and the final clear drops the pointer if it was not read. The four nulls mean that
  // nobody waits for a reply.
  msg_queue.push_back(msg_t{&request, nullptr, nullptr, nullptr, nullptr});
  pthread_mutex_unlock(&msg_lock);
  pthread_cond_signal(&msg_cond);
  if (msg_thread_started) {
    pthread_join(msg_thread, nullptr);
    // Keeps a second kill() from joining the same thread twice, which is undefined.
    msg_thread_started = false;
  }
  // Whatever is left was never read; it points at objects of callers that are gone.
  pthread_mutex_lock(&msg_lock);
  msg_queue.clear();
  pthread_mutex_unlock(&msg_lock);
}

// The handler's return value is not used here; a failure reaches the sender only through what the
// handler writes into the response, such as "error".
void TessaryApp::handle_control(const PObject& request, PObject& response) {
  // The level is tested first so that the request is not turned into text when debug logging is
  // off.
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, ">>> %s\n", request.toString().c_str_utf8());
  // A request without an action gets no error entry; a waiting sender still receives the "ack"
  // from do_main_loop.
  if (!request.hasMember("action")) return;
  ustring action = request["action"].asString();
  size_t count = 0;
  const Action* table = actions(count);
  const Action* match = nullptr;
  // Stops at the first match, so of two rows with the same name the later one would never run.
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
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "<<< %s\n", response.toString().c_str_utf8());
}

// ---------------------------------------------------------------- link and unlink

int TessaryApp::do_link(const PObject&, PObject& reply) {
  TLOG(INFO, kLog, "Link tessary daemon, version:%d\n", static_cast<int>(PROTO_AGENT_BUILD));
  // A second task set over the first would leave the first one's threads running with
  // nobody to stop them: the engine that runs is kept.
  if (task != nullptr) {
    TLOG(NOTICE, kLog, "daemon is linked already, link ignored\n");
    return 0;
  }
  // The environment comes before the tasks, and the threads start last, so that no task runs
  // before the filters, the status database and the profiles have been set up.
  if (init_env() != 0) {
    TLOG(ERR, kLog, "failed to initialize environment\n");
    reply["error"] = "Failed to initialize environment";
    return -1;
  }
  if (init_tasks() != 0) {
    TLOG(ERR, kLog, "failed to initialize members\n");
    reply["error"] = "Failed to initialize members";
    return -1;
  }
  // Notices leave through one sender thread from here on: no engine thread waits on the
  // tray.
  UI_IPC::StartNotices();
  start_all();
  return 0;
}

void TessaryApp::print_settings() {
  Settings& s = Settings::getInstance();
  TLOG(DEBUG, kLog, "======= Settings =======\n");
  TLOG(DEBUG, kLog, "pid_file_path: %s\n", Utf8(s.getPidFilePath()));
  TLOG(DEBUG, kLog, "log_file_path: %s\n", Utf8(s.getLogFilePath()));
  TLOG(DEBUG, kLog, "log_level_file_path: %s\n", Utf8(s.getLogLevelFilePath()));
  TLOG(DEBUG, kLog, "worker_count: %u\n", static_cast<unsigned>(s.getWorkerCount()));
  TLOG(DEBUG, kLog, "socket_path: %s\n", Utf8(s.getSocketPath()));
  TLOG(DEBUG, kLog, "is_foreground: %s\n", s.isForeground() ? "true" : "false");
  TLOG(DEBUG, kLog, "fstat_db_path: %s\n", Utf8(s.getFStatDbPath()));
  TLOG(DEBUG, kLog, "filter_db_path: %s\n", Utf8(s.getFilterDbPath()));
  TLOG(DEBUG, kLog, "cert_path: %s\n", Utf8(s.getCertPath()));
}

int TessaryApp::init_env() {
  Settings& s = Settings::getInstance();
  print_settings();
  // Set before the task threads start, so that it is in place when they come to use channels.
  Channel::SetVerifyCAPath(s.getCertPath());

  const ustring filter_db = s.getFilterDbPath();
  if (FilterDB::getInstance().initialize(filter_db) != 0) {
    TLOG(ERR, kLog, "Failed to init filter DB at [%s]\n", Utf8(filter_db));
    return -1;
  }
  // Every link starts with an empty file-status database; one that does not open shows in
  // its later writes.
  FileStatusDB::initialize(s.getFStatDbPath());
  FileStatusDB::removeAllEntry();

  const ustring system_filter = s.getSystemFilterPath();
  if (BlackList2::getInstance().Load(system_filter) != 0) {
    TLOG(ERR, kLog, "Failed to load system filter from %s.\n", Utf8(system_filter));
    return -1;
  }
  if (ProfileManager::GetInstance().Initialize(std::string(), false) != 0) {
    TLOG(ERR, kLog, "Fail to initialize Profile managers.\n");
    return -1;
  }
  return 0;
}

// Only builds the tasks; their threads start in start_all. The single tasks have fixed slots below
// TASK_FIRST_WORKER and the workers follow: with 3 workers the count is TASK_FIRST_WORKER + 3.
int TessaryApp::init_tasks() {
  const size_t workers = Settings::getInstance().getWorkerCount();
  task_count = workers + TASK_FIRST_WORKER;
  // The slots hold indeterminate pointers until assigned. Each slot below TASK_FIRST_WORKER needs
  // its own line here, since start_all, stop_all and destroy_tasks go through the whole array.
  task = new Task*[task_count];
  task[TASK_DETECTOR] = new Detector(nullptr);
  task[TASK_DETECTOR_VOL] = new DetectorVol(nullptr);
  task[TASK_RECYCLE_CLEANER] = new RecycleCleaner(nullptr);
  task[TASK_SYNCER] = new Syncer(nullptr);
  for (size_t i = TASK_FIRST_WORKER; i < task_count; ++i) {
    task[i] = worker_builder ? new Worker(nullptr, nullptr, worker_builder)
                             : new Worker(nullptr, nullptr);
  }
  TLOG(DEBUG, kLog, "totally %lu tasks\n", static_cast<unsigned long>(task_count));
  return 0;
}

int TessaryApp::start_all() {
  for (size_t i = 0; i < task_count; ++i) task[i]->Run();
  return 0;
}

// The order matters: threads are joined first, then the notices drained, then the tasks deleted,
// and last the shared databases and lists emptied. In any other order a running thread could use
// something already gone. With nothing linked, the task loops do nothing.
int TessaryApp::do_unlink() {
  TLOG(INFO, kLog, "unlink daemon\n");
  stop_all();
  // The engine's last notices still go out, within the sender's bound.
  UI_IPC::StopNotices();
  destroy_tasks();
  destroy_env();
  return 0;
}

int TessaryApp::stop_all() {
  // All tasks are told to stop before any is joined, so they wind down side by side: three that
  // need 2 seconds each take about 2 in all, not 6.
  for (size_t i = 0; i < task_count; ++i) task[i]->Stop();
  for (size_t i = 0; i < task_count; ++i) task[i]->Join();
  return LongPollManager::GetInstance().RemoveAll();
}

// Needs stop_all() first, as a thread still running would be using a deleted task. Resetting both
// fields lets do_link build a new set.
void TessaryApp::destroy_tasks() {
  for (size_t i = 0; i < task_count; ++i) delete task[i];
  delete[] task;
  task = nullptr;
  task_count = 0;
}

void TessaryApp::destroy_env() {
  // The dropped events take their file-status rows with them: the database is still open.
  EventManager::getInstance().Clear();
  FilterDB::getInstance().destroy();
  FileStatusDB::destroy();
  BlackList2::getInstance().Destroy();
  Registry::GetInstance().Clear();
  // The registry and the connection pool are emptied too, and do_link does not refill them: after
  // an unlink, connections and sessions have to be added again.
  ConnectionManager::getInstance().clear();
}

// ---------------------------------------------------------------- worker controls

void TessaryApp::pause_worker() {
  // Pauses workers only; the detectors, the recycle cleaner and the Syncer go on. Every pause
  // needs a matching resume_worker() on each path out of the caller.
  for (size_t i = TASK_FIRST_WORKER; i < task_count; ++i) task[i]->Pause();
}

void TessaryApp::resume_worker() {
  for (size_t i = TASK_FIRST_WORKER; i < task_count; ++i) task[i]->Resume();
}

// Called after pause_worker(), so that a worker which lets go of its event does not simply pick up
// the next one.
void TessaryApp::interrupt_worker(const AbortFilter& filter) {
  // A worker that does not answer in time keeps its raised abort flag: it gives its event
  // back when its handler next looks at the flag, and answers the barrier then, which lives
  // until it has. The action goes on meanwhile, as it would once every worker had answered.
  Barrier* barrier = Barrier::Shared();
  // The cast holds because init_tasks puts nothing but Worker objects in the slots from
  // TASK_FIRST_WORKER on.
  for (size_t i = TASK_FIRST_WORKER; i < task_count; ++i)
    static_cast<Worker*>(task[i])->SetAbort(filter, barrier);
  if (!barrier->WaitFor(kInterruptWaitMs))
    TLOG(WARNING, kLog, "%u workers did not let go of their events within %d ms; going on\n",
         barrier->Pending(), kInterruptWaitMs);
  // Gives up this function's share only and must be its last use of the barrier; workers that are
  // late still have to answer it.
  barrier->Release();
}

// ---------------------------------------------------------------- connections

void TessaryApp::prepare_connection_info(const PObject& request, ConnectionInfo& conn,
                                         ProxyInfo& proxy, TunnelInfo& tunnel) {
  // Callers check HasConnectionKeys first. The remaining settings are read without a check of
  // their presence.
  conn.session = request["session"].asString();
  conn.server_ip = request["server_ip"].asString();
  conn.server_port = request["server_port"].asInt32();
  conn.conn_id = request["connection_id"].asUInt64();
  conn.c_mode = request["connection_mode"].asInt32();
  conn.username = request["username"].asString();
  conn.computer_name = request["computer_name"].asString();
  conn.use_ssl = request["use_ssl"].asBool();
  conn.version_info.build_number = request["package_version"].asInt32();
  conn.version_info.major = request["package_major"].asInt32();
  conn.version_info.minor = request["package_minor"].asInt32();
  conn.ssl_allow_untrust = request["ssl_allow_untrust"].asBool();
  conn.server_name = request["ssl_server_hostname"].asString();
  conn.ssl_cert_fingerprint = Utf8(request["ssl_cert_fingerprint"].asString());

  // Proxy and tunnel fields are filled in whether or not they are used; PickRoutes decides that
  // afterwards.
  proxy.use_proxy = request["use_proxy"].asBool();
  proxy.use_sys_proxy = request["use_sys_proxy"].asBool();
  proxy.proxy_ip = Utf8(request["proxy_ip"].asString());
  proxy.proxy_port = request["proxy_port"].asUInt16();
  proxy.user_name = Utf8(request["proxy_username"].asString());
  proxy.password = Utf8(request["proxy_password"].asString());
  proxy.domain = Utf8(request["proxy_domain"].asString());
  proxy.host = Utf8(request["proxy_host"].asString());

  tunnel.use_tunnel = request["use_tunnel"].asBool();
  tunnel.tunnel_ip = Utf8(request["tunnel_ip"].asString());
  tunnel.tunnel_port = request["tunnel_port"].asUInt16();
}

// Missing keys put an "error" in the reply, whereas a connection the manager does not accept is
// only logged.
int TessaryApp::add_connection(const PObject& request, PObject& reply) {
  if (!HasConnectionKeys(request)) {
    TLOG(ERR, kLog, "invalid parameters.\n");
    reply["error"] = "Invalid parameters";
    return -1;
  }
  ConnectionInfo conn;
  ProxyInfo proxy_info;
  TunnelInfo tunnel_info;
  prepare_connection_info(request, conn, proxy_info, tunnel_info);
  // Both will point at the locals above, so they are good only until this function returns.
  const ProxyInfo* proxy = nullptr;
  const TunnelInfo* tunnel = nullptr;
  PickRoutes(proxy_info, tunnel_info, proxy, tunnel);

  TLOG(INFO, kLog, "connection #%llu is added:\n", static_cast<ull>(conn.conn_id));
  LogRoutes(conn, proxy, tunnel);
  if (ConnectionManager::getInstance().add(conn, proxy, tunnel) != 0) {
    TLOG(WARNING, kLog, "connection #%llu (%s:%p) is not added\n", static_cast<ull>(conn.conn_id),
         Utf8(conn.server_ip), reinterpret_cast<void*>(static_cast<intptr_t>(conn.server_port)));
  }
  return 0;
}

int TessaryApp::reload_connection(const PObject& request, PObject& reply) {
  AbortFilter filter;
  // Checked before the workers are paused, so this early return has nothing to resume.
  if (!HasConnectionKeys(request)) {
    TLOG(ERR, kLog, "invalid parameters.\n");
    reply["error"] = "Invalid parameters";
    return -1;
  }
  ConnectionInfo conn;
  ProxyInfo proxy_info;
  TunnelInfo tunnel_info;
  prepare_connection_info(request, conn, proxy_info, tunnel_info);
  const ProxyInfo* proxy = nullptr;
  const TunnelInfo* tunnel = nullptr;
  PickRoutes(proxy_info, tunnel_info, proxy, tunnel);

  // Narrows the interruption to workers busy with this connection; the pause below still holds all
  // of them.
  filter.SetConnection(conn.conn_id);
  pause_worker();
  interrupt_worker(filter);

  TLOG(INFO, kLog, "connection #%llu is reloaded:\n", static_cast<ull>(conn.conn_id));
  LogRoutes(conn, proxy, tunnel);
  const uint64_t id = conn.conn_id;
  // With nothing linked the count is 0 and syncer stays null, so the null task array is not
  // indexed; the callback then ends only the long poll.
  Syncer* syncer = task_count > TASK_SYNCER ? static_cast<Syncer*>(task[TASK_SYNCER]) : nullptr;
  // The reset waits for every channel of the pool; the long poll and the Syncer's request
  // are not paused and could hold theirs for minutes. Once the pool hands out nothing, both
  // are ended; they fail and try again on the new channels.
  const int r = ConnectionManager::getInstance().reload(conn, proxy, tunnel, [id, syncer] {
    LongPollManager::GetInstance().Abort(id);
    if (syncer) syncer->AbortConnection(id);
  });
  // A failed reload is logged and falls through to resume_worker(); returning here would leave
  // every worker paused.
  if (r != 0) {
    TLOG(WARNING, kLog, "connection #%llu (%s:%p) is not reloaded\n", static_cast<ull>(id),
         Utf8(conn.server_ip), reinterpret_cast<void*>(static_cast<intptr_t>(conn.server_port)));
  }
  resume_worker();
  return 0;
}

int TessaryApp::remove_connection(const PObject& request, PObject&) {
  const uint64_t id = request["connection_id"].asUInt64();
  AbortFilter filter;
  filter.SetConnection(id);
  pause_worker();
  interrupt_worker(filter);
  TLOG(INFO, kLog, "connection #%llu is removed\n", static_cast<ull>(id));
  // An id of 0 stands for all connections: the pool and the long polls are emptied. Any other id
  // removes just that one.
  if (id != 0) {
    ConnectionManager::getInstance().remove(id);
    LongPollManager::GetInstance().Remove(id, 0);
  } else {
    ConnectionManager::getInstance().clear();
    LongPollManager::GetInstance().RemoveAll();
  }
  resume_worker();
  return 0;
}

// ---------------------------------------------------------------- status

int TessaryApp::get_status(const PObject&, PObject& reply) {
  // Each helper gets its place in the reply by reference and appends its items there.
  get_session_status(reply["session_list"]);
  get_connection_status(reply["connection_list"]);
  get_worker_status(reply["worker_list"]);
  return 0;
}

void TessaryApp::get_session_status(PObject& list) {
  std::vector<Registry::Entry> entries;
  Registry::GetInstance().GetAll(entries);
  for (const Registry::Entry& e : entries) {
    const size_t pending = EventManager::getInstance().GetAllPendingEventCount(e.sess_id);
    PObject item;
    item["connection_id"] = static_cast<PObject::integer_type>(e.conn_id);
    item["session_id"] = static_cast<PObject::integer_type>(e.sess_id);
    item["unfinished_files"] = static_cast<PObject::integer_type>(pending);
    // A missing sync folder is no state of being in sync, whatever is pending.
    const bool missing = SyncRoots::Get().IsMissing(e.sess_id);
    // The first condition that holds wins: pause, then a missing folder, then pending events. A
    // running session with its folder present shows "syncing" with 3 pending events and "uptodate"
    // with 0.
    item["status"] = e.pause ? "pause" : missing ? "error" : (pending != 0 ? "syncing" : "uptodate");
    // Depends on the folder alone, so a paused session whose folder is missing has status "pause"
    // and still carries the error type.
    if (missing) item["error_type"] = static_cast<PObject::integer_type>(ERR_SYNCFOLDER_MISS);
    list.asArray().push_back(item);
  }
}

void TessaryApp::get_connection_status(PObject& list) {
  std::vector<Connection> connections;
  ConnectionManager::getInstance().get(connections);
  for (Connection& c : connections) {
    PObject item;
    item["connection_id"] = static_cast<PObject::integer_type>(c.getConnectionInfo().conn_id);
    item["status"] = c.isConnected2() ? "connected" : "disconnected";
    list.asArray().push_back(item);
  }
}

void TessaryApp::get_worker_status(PObject& list) {
  for (size_t i = TASK_FIRST_WORKER; i < task_count; ++i) {
    uint64_t sess_id = 0, sent = 0, total = 0;
    ustring path;
    WorkingType type = W_TYPE_NONE;
    static_cast<Worker*>(task[i])->GetWorkingStatus(sess_id, path, type, sent, total);
    // Idle workers are left out, so the list can be shorter than the number of workers, and is
    // empty when none is transferring.
    if (type == W_TYPE_NONE) continue;
    PObject item;
    item["session_id"] = static_cast<PObject::integer_type>(sess_id);
    item["path"] = path;
    // Only W_TYPE_UPLOAD is told apart; every other type that reaches this line is shown as
    // "downloading".
    item["status"] = type == W_TYPE_UPLOAD ? "uploading" : "downloading";
    // The amount done so far, not a percentage: 300 of 1200 is reported as progress 300 and
    // total_size 1200, and the reader works out the 25%.
    item["progress"] = static_cast<PObject::integer_type>(sent);
    item["total_size"] = static_cast<PObject::integer_type>(total);
    list.asArray().push_back(item);
  }
}

// ---------------------------------------------------------------- injected events

int TessaryApp::add_event(const PObject& request, PObject&) {
  const uint64_t sess_id = request["session_id"].asUInt64();
  const ustring type = request["type"].asString();
  const ustring path = request["path"].asString();
  const bool is_dir = request["is_dir"].asBool();

  Registry::Entry entry;
  // The entry found here also supplies the session that the pushed event belongs to, so an unknown
  // id ends the request. It is logged, and the reply gets no error.
  if (Registry::GetInstance().Find(sess_id, entry) != 1) {
    TLOG(ERR, kLog, "invalid session id %llu\n", static_cast<ull>(sess_id));
    return 0;
  }
  const bool upload = type == ustring("upload");
  // Two types are accepted, "upload" and "remove"; anything else is ignored without a log line,
  // before the path is looked at.
  if (!upload && type != ustring("remove")) return 0;
  // The path comes from outside the daemon: one that could leave the sync folder goes
  // no further.
  if (!IsValidEventPath(path)) {
    // The rejected text is logged through Printable, so a line break inside it cannot pass for a
    // log entry of its own.
    TLOG(ERR, kLog, "invalid event path '%s' is dropped\n", Printable(path).c_str());
    return 0;
  }
  if (upload) {
    TLOG(INFO, kLog, "add upload event '%s'\n", Utf8(path));
    PushUploadEvent(entry, path, is_dir);
  } else {
    TLOG(INFO, kLog, "add remove event '%s'\n", Utf8(path));
    PushLocalRemoveEvent(entry, path, is_dir);
  }
  return 0;
}
