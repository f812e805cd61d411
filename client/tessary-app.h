// The daemon's application object: the control thread that carries out every request of
// the UI, one at a time, and the engine's task set that those requests start and stop.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <deque>

#include "connection-info.h"
#include "event-dispatcher.h"
#include "pobject.h"
#include "registry.h"
#include "worker-controller.h"

class FileEventDB;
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

  // --- The engine: it exists between a "link" and the next "unlink" (or "stop").
  // 0, or -1 with "error" in the reply. A "link" while linked changes nothing.
  int do_link(const PObject& request, PObject& reply);
  // Every task stopped, joined and deleted, the long pollers gone, the environment and
  // every registry emptied. Always 0, also when not linked.
  int do_unlink();
  int init_env();
  void destroy_env();
  int init_tasks();
  int start_all();
  void print_settings();

  // The worker tasks (index 4 on): the connection and session actions quiesce them.
  void pause_worker();
  void resume_worker();
  // Returns once every worker that `filter` interrupted has let go of its job, or after
  // kInterruptWaitMs (a handler deep in a transfer looks at its flag late): the action
  // answers within seconds whatever the workers do.
  void interrupt_worker(const AbortFilter& filter);
  static constexpr int kInterruptWaitMs = 5000;

  // --- Connections.
  int add_connection(const PObject& request, PObject& reply);
  int reload_connection(const PObject& request, PObject& reply);
  int remove_connection(const PObject& request, PObject& reply);
  static void prepare_connection_info(const PObject& request, ConnectionInfo& conn_info,
                                      ProxyInfo& proxy_info, TunnelInfo& tunnel_info);

  // --- Sessions. A set-up needs the engine linked; a session is registered paused.
  int add_session(const PObject& request, PObject& reply);
  // 0, or -1 with nothing registered.
  int create_registry_entry(const PObject& record);
  int create_session_environment(const ustring& local_path, const ustring& config_path,
                                 uint64_t sess_id);
  int convert_server_filtered_to_file_status_db(FileEventDB& event_db, const ustring& local_path);
  static bool is_dir(const ustring& path);
  static PermissionMode GetPermissionMode(const ustring& text);
  // A folder of the UI: true with `path` in the form used from then on (a trailing separator
  // dropped, but a drive root's), false when it is not an absolute drive path or has a "."
  // or ".." component.
  static bool NormalizeFolderPath(ustring& path);
  int pause_session(const PObject& request, PObject& reply);
  int resume_session(const PObject& request, PObject& reply);
  int reload_session(const PObject& request, PObject& reply);
  // These change the registered session field by field and keep `entry` in step.
  void change_permission(Registry::Entry& entry, bool read_only);
  void reload_filter(Registry::Entry& entry, PObject& reply);
  void change_recursive(Registry::Entry& entry, bool recursive);
  // Below the sync folder's top level, only the files synced and unchanged and the folders
  // left empty go; everything else stays, no longer synced.
  void remove_all_dir(const Registry::Entry& entry);
  int remove_session(const PObject& request, PObject& reply);
  int remove_one_session(uint64_t sess_id, PObject& reply);

  // --- The status report and injected events.
  int get_status(const PObject& request, PObject& reply);
  void get_session_status(PObject& list);
  void get_connection_status(PObject& list);
  void get_worker_status(PObject& list);
  int add_event(const PObject& request, PObject& reply);

  // The task array's fixed places.
  static const size_t TASK_DETECTOR = 0;
  static const size_t TASK_DETECTOR_VOL = 1;
  static const size_t TASK_RECYCLE_CLEANER = 2;
  static const size_t TASK_SYNCER = 3;
  static const size_t TASK_FIRST_WORKER = 4;

  // --- For the tests and diagnostics (control thread, or between requests).
  // What the workers of the next link put into their dispatchers (empty: the daemon's).
  void SetWorkerBuilder(const EventDispatcher::Builder& build) { worker_builder = build; }
  size_t GetTaskCount() const { return task_count; }
  Task* GetTask(size_t i) const { return i < task_count ? task[i] : nullptr; }

  // The actions the control thread knows, in the order they are matched.
  static const Action* actions(size_t& count);

 private:
  TessaryApp(const TessaryApp&) = delete;
  TessaryApp& operator=(const TessaryApp&) = delete;

  int stop_all();
  void destroy_tasks();
  int create_registry_entry_locked(const PObject& record);

  std::atomic<int> app_running;
  Task** task;
  size_t task_count;
  std::deque<msg_t> msg_queue;
  pthread_mutex_t msg_lock;
  pthread_cond_t msg_cond;
  pthread_t msg_thread;
  // Whether msg_thread was created, so kill() never joins a thread that does not exist.
  bool msg_thread_started;
  EventDispatcher::Builder worker_builder;
};
