// How a worker, its handlers and the control thread talk to each other: the worker's
// decisions after an event, the controller a handler reports through, the status the
// control thread reads, and the filter and barrier of an interruption.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "error-callback.h"
#include "ustring.h"

class Task;

// Stored and compared as plain integers: the values are fixed.
enum ErrorAction : int32_t {
  ACTION_DEFAULT = 0,       // the worker's error table decides
  ACTION_DONE = 1,          // the event is finished
  ACTION_RETRY = 2,         // the same event again after 3 s
  ACTION_RETURN_EVENT = 3,  // back to its pool, then a 2 s wait
};

enum UINotificationType : int32_t {
  UI_NOTIFY_NONE = 0,
  UI_NOTIFY_FILTERED = 1,
  UI_NOTIFY_SERVER_MODIFY = 2,
  UI_NOTIFY_SERVER_REMOVE = 3,
  UI_NOTIFY_CLIENT_MODIFY = 4,
  UI_NOTIFY_CLIENT_REMOVE = 5,
  UI_NOTIFY_READ_ONLY = 6,
  UI_NOTIFY_NO_ACCESS_PERM = 7,
};

enum WorkingType : int32_t {
  W_TYPE_NONE = 0,
  W_TYPE_UPLOAD = 1,
  W_TYPE_DOWNLOAD = 2,
};

// One plain mutex (the worker's `obj_lock`).
class SyncLock {
 public:
  SyncLock() { pthread_mutex_init(&mutex, nullptr); }
  ~SyncLock() { pthread_mutex_destroy(&mutex); }
  void Lock() { pthread_mutex_lock(&mutex); }
  void Unlock() { pthread_mutex_unlock(&mutex); }

 private:
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;
  pthread_mutex_t mutex;
};

class Barrier;

// What a worker is doing. No lock of its own: its owner's `obj_lock` guards it.
class WorkerStatus {
 public:
  WorkerStatus() { Clear(); }
  void Clear();

  bool IsAbortable() const { return is_abortable; }
  void SetAbortable(bool v) {
    is_abortable = v;
    abortable_known = true;
  }
  // Whether the job has said yet if it may be interrupted (its handler has not begun).
  bool IsAbortableKnown() const { return abortable_known; }
  // An interrupt that came before the job said: the job's "abortable" raises the flag.
  bool IsAbortRequested() const { return abort_requested; }
  void SetAbortRequested(bool v) { abort_requested = v; }
  // The barrier of such an interrupt (not owned): signalled once the job says it may not be
  // interrupted, else at the top of the worker's next cycle. Clear() keeps it.
  Barrier* TakeEarlyBarrier() {
    Barrier* b = early_barrier;
    early_barrier = nullptr;
    return b;
  }
  void SetEarlyBarrier(Barrier* b) { early_barrier = b; }
  uint64_t GetSessionId() const { return session_id; }
  void SetSessionId(uint64_t v) { session_id = v; }
  uint64_t GetConnectionId() const { return connection_id; }
  void SetConnectionId(uint64_t v) { connection_id = v; }
  ustring GetPath() const { return path; }
  void SetPath(const ustring& v) { path = v; }
  WorkingType GetWorkingType() const { return working_type; }
  void SetWorkingType(WorkingType v) { working_type = v; }
  int64_t GetStartTime() const { return start_time; }
  void SetStartTime(int64_t v) { start_time = v; }
  void IncreaseErrorCount() { ++err_count; }
  int GetErrorCount() const { return err_count; }
  void ClearErrorCount() { err_count = 0; }

 private:
  bool is_abortable;
  bool abortable_known;
  bool abort_requested;
  Barrier* early_barrier = nullptr;
  uint64_t session_id;
  uint64_t connection_id;
  ustring path;
  WorkingType working_type;
  int64_t start_time;
  int err_count;
};

class TransferStatus {
 public:
  enum Status : int32_t { STATUS_NONE = 0, STATUS_TRANSFER = 1 };

  Status GetStatus() const { return status; }
  void SetStatus(Status v) { status = v; }
  uint64_t GetSentSize() const { return sent_size; }
  void SetSentSize(uint64_t v) { sent_size = v; }
  uint64_t GetTotalSize() const { return total_size; }
  void SetTotalSize(uint64_t v) { total_size = v; }

 private:
  uint64_t sent_size = 0;
  uint64_t total_size = 0;
  Status status = STATUS_NONE;
};

// Which workers an interruption is for: a session, a connection or both; id 0 means all.
// A worker is picked when either match is true.
class AbortFilter {
 public:
  void SetSession(uint64_t id);
  void SetConnection(uint64_t id);
  bool MatchSession(uint64_t id) const;
  bool MatchConnection(uint64_t id) const;

 private:
  uint64_t sess_id = 0;
  uint64_t conn_id = 0;
  bool sess_id_set = false;
  bool conn_id_set = false;
};

// The control thread waits here until every worker that registered has let go of its event.
// A barrier made with Shared() may be left before that (WaitFor gave up): it then lives on
// until the last registered worker has signalled, so a late worker never signals freed
// memory. One on the stack must outlive every worker that registered.
class Barrier {
 public:
  Barrier();
  ~Barrier();
  // Owned by the waiter until Release() and by each registered worker until its Signal.
  static Barrier* Shared();
  void Increase(int worker_id);
  void Signal(int worker_id);
  // No time limit.
  void Wait();
  // True when every registered worker signalled within timeout_ms.
  bool WaitFor(int timeout_ms);
  // Workers registered that have not signalled yet.
  uint32_t Pending();
  // The waiter lets go of a Shared() barrier; the last party frees it.
  void Release();

 private:
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  pthread_mutex_t mutex;
  pthread_cond_t cond;
  uint32_t count;
  bool shared;
  bool waiter_gone;
};

// A handler's channel back to its worker. The action, callback and notice live for one
// event; the status fields are the worker's, read by the control thread, so every access
// to them holds the worker's `obj_lock`.
class WorkerController {
 public:
  // `worker` gives the task id and the run state; `obj_lock` guards `status`; handlers
  // pass `abort_flag` on to what they run. All belong to the worker and outlive the
  // controller; none is used during construction, so the worker may hand in members that
  // it constructs after the controller.
  WorkerController(Task* worker, SyncLock* obj_lock, WorkerStatus* status, int* abort_flag);
  ~WorkerController();

  // Before each dispatch: no action, no notice, and the callback left from before deleted.
  void Reset();
  void ResetErrorCallback();
  // Takes ownership of `callback`; the one held so far is deleted unless it is the same.
  void SetErrorAction(ErrorAction action, ErrorCallback* callback);
  ErrorAction GetErrorAction() const { return error_action; }
  ErrorCallback* GetErrorCallback() const { return error_callback; }
  void SetUINotification(UINotificationType type) { notify_type = type; }
  UINotificationType GetUINotification() const { return notify_type; }

  int GetId() const;
  const int* GetAbortFlag() const { return abort_flag; }
  bool IsAbortable() const;
  void SetAbortable(bool abortable);
  WorkingType GetWorkingType() const;
  void SetWorkingType(WorkingType type);
  bool IsPaused() const;

 private:
  WorkerController(const WorkerController&) = delete;
  WorkerController& operator=(const WorkerController&) = delete;

  Task* worker;
  ErrorAction error_action;
  ErrorCallback* error_callback;
  UINotificationType notify_type;
  SyncLock* obj_lock;
  WorkerStatus* status;
  int* abort_flag;
};
