// One of the daemon's task threads that carry out events. Each cycle pulls the next event
// of some session, fills the context from the registry and the connection manager, lets
// the dispatcher run the filter and the handler chain, turns the result into an action
// (the handler's own choice or the error table) and finishes, retries or gives back the
// event, telling the tray and the file-status database.
//
// Threads: the worker's own thread runs DoTask and all it calls. The control thread calls
// Stop, Pause, Resume, both SetAbort, GetWorkingStatus and GetWorkerStatus. `obj_lock`
// guards `worker_status` and `abort_done_barrier`; the only lock taken inside it is the
// barrier's. `abort_flag` is read and written atomically.
#pragma once
#include <cstdint>
#include <vector>

#include "event-context.h"
#include "event-dispatcher.h"
#include "file-status-db.h"
#include "filtered-event.h"
#include "task.h"
#include "worker-controller.h"

class Worker : public Task {
 public:
  // The kind of tray report that goes with an error code.
  enum ErrorType : int32_t {
    ERR_NONE = 0,
    ERR_SESSION = 1,
    ERR_CONNECTION = 2,
    ERR_FILE = 3,
  };

  // With the daemon's filters and handler chains.
  Worker(TaskManager* owner, TaskContext* ctx);
  // With what `build` puts into an empty dispatcher instead.
  Worker(TaskManager* owner, TaskContext* ctx, const EventDispatcher::Builder& build);
  ~Worker() override;

  // Raises the abort flag, then stops.
  int Stop() override;
  // The abort flag up (true) or down; returns 0.
  int SetAbort(bool abort) override;
  // When the current job may be interrupted and belongs to a session or connection of
  // `filter`: raises the abort flag and registers at `barrier` (when given), which this
  // worker signals at the top of its next cycle, after giving back what it still holds.
  void SetAbort(const AbortFilter& filter, Barrier* barrier);
  // What the worker moves now; all zero or empty while paused or stopped.
  void GetWorkingStatus(uint64_t& sess_id, ustring& path, WorkingType& type, uint64_t& sent,
                        uint64_t& total);
  WorkerStatus GetWorkerStatus();

  void DoTask() override;

 private:
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  int GetEvent();
  int UpdateContext();
  int ProcessEvent();
  int HandleError(int code);
  void ReportErorrToUI(int code, int kind);
  int DoneEvent();
  void RedoEvent();
  void HandleErrorCallback();
  void ProcessUINotification();
  int NotifyUI(UINotificationType kind);
  void UpdateFileStatus();
  void UpdateFileStatus(FSTAT_SYNC_TYPE status, const std::vector<FileStatusInfo>& list);
  void PrepareFileStatusList(FSTAT_SYNC_TYPE status, std::vector<FileStatusInfo>& list);
  void ServerFilteredEventToFileStatusInfo(FSTAT_SYNC_TYPE status,
                                           const std::vector<FilteredEvent>& events,
                                           std::vector<FileStatusInfo>& list);
  void SetWorkerStatus(uint64_t conn_id, uint64_t sess_id, const ustring& path, WorkingType type);
  void ClearWorkerStatus();
  void NotifyAbortDone();
  // The event has left the worker: context and status empty.
  void Release();
  // The session or the connection of the event is gone: the event ends without handler,
  // notice or file-status change.
  void DropEvent();

  SyncLock obj_lock;
  Barrier* abort_done_barrier;
  EventContext context;
  EventDispatcher dispatcher;
  WorkerController controller;
  WorkerStatus worker_status;
  int abort_flag;
};
