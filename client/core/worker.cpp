#include "worker.h"

#include "connection.h"
#include "daemon-clock.h"
#include "eventdb.h"
#include "eventmgr.h"
#include "log.h"
#include "proto-error.h"
#include "registry.h"
#include "ui-ipc.h"

namespace {

const char* const kLog = "worker_debug";

// The seconds of the worker's waits, and the pause between two looks while paused.
const unsigned kIdleWait = 1;
const unsigned kReturnWait = 2;
const unsigned kRetryWait = 3;
const uint32_t kPauseSleepMs = 1000;

// Results of one event that are counted; the fourth one ends the event's stay.
const int kMaxErrorCount = 3;

const int kNoAction = -1;

struct ErrorRow {
  int action;  // an ErrorAction, or kNoAction
  int kind;    // a Worker::ErrorType
  // Counted for the current event: a code that a retry cannot be expected to cure holds
  // the worker no longer than the fourth time.
  bool counted;
};

// Indexed by -code, 0 to -33.
const ErrorRow kErrorTable[] = {
    {ACTION_DONE, Worker::ERR_NONE, false},                // 0 ERR_OK
    {ACTION_RETURN_EVENT, Worker::ERR_NONE, false},        // -1 ERR_INT
    {ACTION_RETRY, Worker::ERR_NONE, false},               // -2 ERR_IO
    {ACTION_RETRY, Worker::ERR_NONE, true},                // -3 ERR_SYS
    {kNoAction, Worker::ERR_NONE, true},                   // -4 ERR_INVAL
    {kNoAction, Worker::ERR_NONE, true},                   // -5 ERR_PROTO
    {ACTION_RETURN_EVENT, Worker::ERR_CONNECTION, false},  // -6 ERR_AUTH
    {ACTION_RETRY, Worker::ERR_NONE, true},                // -7 ERR_SERVER
    {kNoAction, Worker::ERR_NONE, true},                   // -8 ERR_CONFLICT
    {ACTION_RETRY, Worker::ERR_NONE, false},               // -9 ERR_TIMEOUT
    {ACTION_RETURN_EVENT, Worker::ERR_CONNECTION, false},  // -10 ERR_VERSION
    {kNoAction, Worker::ERR_NONE, true},                   // -11 ERR_NOENT
    {kNoAction, Worker::ERR_NONE, true},                   // -12 ERR_USER
    {kNoAction, Worker::ERR_NONE, true},                   // -13 ERR_PASSWORD
    {kNoAction, Worker::ERR_NONE, true},                   // -14 ERR_JXMDISABLE
    {ACTION_RETURN_EVENT, Worker::ERR_SESSION, false},     // -15 ERR_QUOTA
    {ACTION_RETURN_EVENT, Worker::ERR_SESSION, false},     // -16 ERR_DISKFULL
    // The session is held until its folder is back; the tray heard of it once already.
    {ACTION_RETURN_EVENT, Worker::ERR_NONE, false},        // -17 ERR_SYNCFOLDER_MISS
    {ACTION_RETURN_EVENT, Worker::ERR_SESSION, false},     // -18 ERR_VIEW
    {ACTION_RETURN_EVENT, Worker::ERR_SESSION, false},     // -19 ERR_PERMISS
    {ACTION_RETURN_EVENT, Worker::ERR_SESSION, false},     // -20 ERR_VIEW_PATH
    {ACTION_RETRY, Worker::ERR_NONE, false},               // -21 ERR_CH_CONNECTION_ABORT
    {ACTION_RETURN_EVENT, Worker::ERR_SESSION, false},     // -22 ERR_LOCAL_DISKFULL
    {ACTION_RETURN_EVENT, Worker::ERR_FILE, false},        // -23 ERR_LOCKED_FILE
    // A refused certificate is the user's to accept: it goes to the tray as a connection
    // error, and the event waits in its pool meanwhile.
    {ACTION_RETURN_EVENT, Worker::ERR_CONNECTION, false},  // -24 ERR_SSL_VERIFY_FAIL
    {ACTION_DONE, Worker::ERR_SESSION, false},             // -25 ERR_PERMISS_READ_ONLY
    {ACTION_DONE, Worker::ERR_NONE, false},                // -26 ERR_NO_UPLOAD_PERM
    {ACTION_RETRY, Worker::ERR_NONE, false},               // -27 ERR_CONFLICT_DOWNLOAD
    {ACTION_RETURN_EVENT, Worker::ERR_SESSION, false},     // -28 ERR_NOT_MOUNTED
    {kNoAction, Worker::ERR_NONE, true},                   // -29 ERR_WATCH_VOL_UMOUNT
    {kNoAction, Worker::ERR_NONE, true},                   // -30 ERR_SESSION_INITIAL
    {ACTION_DONE, Worker::ERR_NONE, false},                // -31 ERR_NO_ACCESS_PERM
    {ACTION_RETRY, Worker::ERR_CONNECTION, false},         // -32 ERR_BUILD_NUM_CHANGED
    {ACTION_DONE, Worker::ERR_NONE, false},                // -33 ERR_FILE_TOO_BIG
};
static_assert(sizeof(kErrorTable) / sizeof(kErrorTable[0]) == -ERR_MAX, "one row per code");

FSTAT_SYNC_TYPE FileStatusOf(UINotificationType kind) {
  switch (kind) {
    case UI_NOTIFY_FILTERED:
      return FSTAT_UNSUPPORT;
    case UI_NOTIFY_SERVER_REMOVE:
    case UI_NOTIFY_CLIENT_REMOVE:
      return FSTAT_UNKNOWN;
    case UI_NOTIFY_READ_ONLY:
      return FSTAT_READ_ONLY;
    case UI_NOTIFY_NO_ACCESS_PERM:
      return FSTAT_NO_PERM;
    case UI_NOTIFY_NONE:
    case UI_NOTIFY_SERVER_MODIFY:
    case UI_NOTIFY_CLIENT_MODIFY:
    default:
      return FSTAT_SYNCED;
  }
}

Event::Type NoticeTypeOf(UINotificationType kind) {
  switch (kind) {
    case UI_NOTIFY_SERVER_MODIFY:
    case UI_NOTIFY_CLIENT_MODIFY:
      return Event::EV_MODIFY;
    case UI_NOTIFY_SERVER_REMOVE:
    case UI_NOTIFY_CLIENT_REMOVE:
      return Event::EV_REMOVE;
    default:
      return Event::EV_EMPTY;
  }
}

// The file-status database keeps local paths with "\" only.
ustring StatusPath(const ustring& path) {
  ustring p = path;
  p.replace('/', '\\');
  return p;
}

}  // namespace

Worker::Worker(TaskManager* owner, TaskContext* ctx) : Worker(owner, ctx, EventDispatcher::Builder()) {}

Worker::Worker(TaskManager* owner, TaskContext* ctx, const EventDispatcher::Builder& build)
    : Task(owner, ctx),
      abort_done_barrier(nullptr),
      dispatcher(build),
      controller(this, &obj_lock, &worker_status, &abort_flag),
      abort_flag(0) {}

Worker::~Worker() = default;

int Worker::Stop() {
  __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
  return Task::Stop();
}

int Worker::SetAbort(bool abort) {
  __atomic_store_n(&abort_flag, abort ? 1 : 0, __ATOMIC_RELEASE);
  return 0;
}

void Worker::SetAbort(const AbortFilter& filter, Barrier* barrier) {
  // The id first: it takes the state lock, which must not nest in `obj_lock`.
  const int id = GetId();
  obj_lock.Lock();
  const bool selected = filter.MatchConnection(worker_status.GetConnectionId()) ||
                        filter.MatchSession(worker_status.GetSessionId());
  // A job that took its event but has not said yet whether it may be interrupted is waited
  // for too: its handler finds the flag raised the moment it says it may be.
  const bool starting = worker_status.GetSessionId() != 0 && !worker_status.IsAbortableKnown();
  // A barrier still held here is that of an earlier interrupt whose waiter gave up: the
  // answer owed to it is given now, as the new one takes its place.
  Barrier* superseded = nullptr;
  if (selected && worker_status.IsAbortable()) {
    __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
    if (barrier != nullptr) {
      barrier->Increase(id);
      superseded = abort_done_barrier;
      abort_done_barrier = barrier;
    }
  } else if (selected && starting) {
    worker_status.SetAbortRequested(true);
    if (barrier != nullptr) {
      barrier->Increase(id);
      superseded = worker_status.TakeEarlyBarrier();
      worker_status.SetEarlyBarrier(barrier);
    }
  }
  obj_lock.Unlock();
  if (superseded != nullptr && superseded != barrier) superseded->Signal(id);
}

void Worker::GetWorkingStatus(uint64_t& sess_id, ustring& path, WorkingType& type, uint64_t& sent,
                              uint64_t& total) {
  sess_id = 0;
  path.clear();
  type = W_TYPE_NONE;
  sent = 0;
  total = 0;
  const State state = GetState();
  if (state == PAUSE || state == STOP) return;
  const TransferStatus transfer = context.GetTransferStatus();
  const WorkerStatus status = GetWorkerStatus();
  sess_id = status.GetSessionId();
  path = status.GetPath();
  type = status.GetWorkingType();
  sent = transfer.GetSentSize();
  total = transfer.GetTotalSize();
}

WorkerStatus Worker::GetWorkerStatus() {
  obj_lock.Lock();
  WorkerStatus copy = worker_status;
  obj_lock.Unlock();
  return copy;
}

void Worker::DoTask() {
  const int id = GetId();
  TLOG(DEBUG, kLog, "Worker (%d) is up.\n", id);
  for (;;) {
    NotifyAbortDone();
    const State state = GetState();
    if (state == STOP) break;
    if (state == PAUSE) {
      SleepWhilePaused(kPauseSleepMs);
      continue;
    }
    if (GetEvent() < 0) {
      // The manager wakes an idle worker with the next push.
      WaitForWork(kIdleWait);
      continue;
    }
    if (UpdateContext() < 0) continue;

    const int code = ProcessEvent();
    int action = controller.GetErrorAction();
    if (action == ACTION_DEFAULT) action = HandleError(code);

    switch (action) {
      case ACTION_RETRY:
        // The context keeps the event: the next cycle handles it again.
        HandleErrorCallback();
        Wait(kRetryWait);
        break;
      case ACTION_RETURN_EVENT:
        RedoEvent();
        HandleErrorCallback();
        Wait(kReturnWait);
        Release();
        break;
      case ACTION_DONE:
        // A newer event of the path is in the context now: on with it at once.
        if (DoneEvent() < 0) break;
        HandleErrorCallback();
        Release();
        break;
      default:
        Release();
        break;
    }
  }
  TLOG(DEBUG, kLog, "Worker (%d) is down.\n", id);
}

int Worker::GetEvent() {
  if (context.GetEvent().m_type != Event::EV_EMPTY) {
    if (TLOG_ENABLED(INFO, kLog))
      TLOG(INFO, kLog, "Worker (%d): Current event is still valid '%s', do it again.\n", GetId(),
           context.GetEvent().toString().c_str_utf8());
    return 0;
  }
  Event event;
  if (EventManager::getInstance().PullEvent(this, event) < 0) {
    Release();
    return -1;
  }
  context.SetEvent(event);
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Worker (%d): Pull next event: '%s'.\n", GetId(),
         event.toString().c_str_utf8());
  return 0;
}

void Worker::DropEvent() {
  Event event = context.GetEvent();
  // A newer event that the manager hands over for the same path belongs to the same gone
  // session or connection: it ends too, so that no hold is left behind.
  while (EventManager::getInstance().DoneEvent(this, event) < 0) {
  }
  Release();
}

int Worker::UpdateContext() {
  const Event& event = context.GetEvent();
  Registry::Entry entry;
  if (Registry::getInstance().Find(event.m_sess_id, entry) != 1) {
    TLOG(NOTICE, kLog, "Registry Entry (session id: %llu) is removed.\n",
         static_cast<unsigned long long>(event.m_sess_id));
    DropEvent();
    return -1;
  }
  Connection connection;
  if (ConnectionManager::getInstance().get(entry.conn_id, connection) < 0) {
    TLOG(NOTICE, kLog, "Connection (connection id: %llu) is removed.\n",
         static_cast<unsigned long long>(entry.conn_id));
    DropEvent();
    return -1;
  }
  context.SetEntry(entry);
  context.SetConnection(connection);
  context.Update();
  SetWorkerStatus(entry.conn_id, event.m_sess_id, event.m_path, W_TYPE_NONE);
  // Paused after the top of the cycle (an action pauses the workers before it interrupts
  // those of its session): the event goes back untouched instead of starting now.
  if (GetState() != RUN) {
    TLOG(DEBUG, kLog, "Worker (%d): paused before '%s' began, given back.\n", GetId(),
         event.m_path.c_str_utf8());
    RedoEvent();
    Release();
    return -1;
  }
  return 0;
}

int Worker::ProcessEvent() {
  TLOG(DEBUG, kLog, "Worker (%d): Start process event '%s'.\n", GetId(),
       context.GetPath().c_str_utf8());
  controller.Reset();
  const int code = dispatcher.Dispatch(context, controller);
  // Lowered once the attempt is over, not as it begins: a request raised after the event was
  // taken (a stop, a newer removal of the path) is this attempt's and must reach it.
  SetAbort(false);
  return code;
}

int Worker::HandleError(int code) {
  const int id = GetId();
  if (code > 0 || code <= ERR_MAX) {
    TLOG(CRIT, kLog, "Worker (%d): Unknown error code (%d).\n", id, code);
    return ACTION_RETRY;
  }
  TLOG(INFO, kLog, "Worker (%d): Handle error: %s.\n", id, GetErrorString(code));
  const ErrorRow& row = kErrorTable[-code];
  int action = row.action;
  int kind = row.kind;

  if (code == ERR_PERMISS_READ_ONLY || code == ERR_NO_UPLOAD_PERM)
    controller.SetUINotification(UI_NOTIFY_READ_ONLY);
  else if (code == ERR_NO_ACCESS_PERM)
    controller.SetUINotification(UI_NOTIFY_NO_ACCESS_PERM);

  int count = 0;
  if (row.counted) {
    obj_lock.Lock();
    worker_status.IncreaseErrorCount();
    count = worker_status.GetErrorCount();
    obj_lock.Unlock();
  }
  if (action == kNoAction) {
    TLOG(CRIT, kLog, "Worker (%d): Unexpected action (%d).\n", id, action);
    action = ACTION_RETRY;
  }
  if (count > kMaxErrorCount) {
    if (code == ERR_SYS) {
      TLOG(WARNING, kLog, "Worker (%d): Hit maximum error count, return this event.\n", id);
      action = ACTION_RETURN_EVENT;
    } else {
      // Giving it back would bring it straight back to some worker: the event ends here,
      // its path's row stays as it was, and the next change of the path tries again.
      TLOG(WARNING, kLog, "Worker (%d): Hit maximum error count, finish this event (%s).\n", id,
           GetErrorString(code));
      action = ACTION_DONE;
      kind = ERR_SESSION;
    }
  }
  ReportErorrToUI(code, kind);
  return action;
}

void Worker::ReportErorrToUI(int code, int kind) {
  Registry::Entry& entry = context.GetEntry();
  switch (kind) {
    case ERR_SESSION:
      UI_IPC::ReportSessionErrorToUI(entry.conn_id, entry.sess_id, code);
      break;
    case ERR_CONNECTION:
      UI_IPC::ReportConnectionErrorToUI(entry.conn_id, entry.sess_id, code);
      break;
    case ERR_FILE: {
      Event locked;
      locked.m_type = Event::EV_EMPTY;
      locked.m_path = context.GetPath();
      locked.m_sess_id = context.GetEvent().m_sess_id;
      locked.m_mode = context.GetEvent().m_mode;
      UI_IPC::ReportFileLockedEventToUI(locked, code);
      break;
    }
    default:
      break;
  }
}

int Worker::DoneEvent() {
  ProcessUINotification();
  Event event = context.GetEvent();
  if (EventManager::getInstance().DoneEvent(this, event) < 0) {
    TLOG(DEBUG, kLog, "Worker (%d): Processing event '%s' is not yet done.\n", GetId(),
         event.m_path.c_str_utf8());
    context.SetEvent(event);
    // An abort raised for the finished attempt is not the newer event's.
    SetAbort(false);
    // The count is the finished event's, not the newer one's.
    obj_lock.Lock();
    worker_status.ClearErrorCount();
    obj_lock.Unlock();
    return -1;
  }
  UpdateFileStatus();
  TLOG(DEBUG, kLog, "Worker (%d): Processing event '%s' is done.\n", GetId(),
       event.m_path.c_str_utf8());
  return 0;
}

void Worker::RedoEvent() {
  if (EventManager::getInstance().RedoEvent(this, context.GetEvent()) != 0)
    TLOG(ERR, kLog, "Worker (%d): Failed to redo event '%s'.\n", GetId(),
         context.GetPath().c_str_utf8());
}

void Worker::HandleErrorCallback() {
  ErrorCallback* callback = controller.GetErrorCallback();
  if (callback != nullptr) callback->Exec(context);
}

void Worker::ProcessUINotification() {
  const UINotificationType kind = controller.GetUINotification();
  if (kind > UI_NOTIFY_FILTERED) NotifyUI(kind);
}

int Worker::NotifyUI(UINotificationType kind) {
  Event notice;
  notice.m_type = NoticeTypeOf(kind);
  notice.m_path = context.GetPath();
  notice.m_sess_id = context.GetEvent().m_sess_id;
  notice.m_mode = context.GetEvent().m_mode;
  TLOG(DEBUG, kLog, "Worker (%d): NotifyUI with event type = %d, path = %s.\n", GetId(),
       static_cast<int>(notice.m_type), notice.m_path.c_str_utf8());
  if (kind == UI_NOTIFY_READ_ONLY)
    UI_IPC::ReportFileROToUI(notice);
  else if (kind == UI_NOTIFY_NO_ACCESS_PERM)
    UI_IPC::ReportFileNoPermToUI(notice);
  else if (notice.m_type != Event::EV_EMPTY)
    UI_IPC::ReportFileEventToUI(notice);
  return 0;
}

void Worker::UpdateFileStatus() {
  const FSTAT_SYNC_TYPE status = FileStatusOf(controller.GetUINotification());
  std::vector<FileStatusInfo> list;
  PrepareFileStatusList(status, list);
  UpdateFileStatus(status, list);
}

void Worker::PrepareFileStatusList(FSTAT_SYNC_TYPE status, std::vector<FileStatusInfo>& list) {
  if (status != FSTAT_READ_ONLY && status != FSTAT_NO_PERM) return;
  FileStatusInfo own;
  own.path = StatusPath(context.GetFullPath());
  own.fileType = context.GetEvent().isDir() ? 1 : 0;
  own.syncStatus = status;
  list.push_back(own);
  if (status != FSTAT_NO_PERM) return;

  std::vector<FilteredEvent> events;
  if (context.GetEventDatabaseSafe().getServerFilteredEvent(
          FilteredEvent::FILTERED_ACL, context.GetPath(), FileEventDB::FILTER_FLAG_INCLUDE_CHILD,
          events) < 0) {
    TLOG(WARNING, kLog, "failed to dump server event for session '%llu'. path [%s]... \n",
         static_cast<unsigned long long>(context.GetEvent().m_sess_id),
         context.GetPath().c_str_utf8());
    return;
  }
  ServerFilteredEventToFileStatusInfo(status, events, list);
}

void Worker::ServerFilteredEventToFileStatusInfo(FSTAT_SYNC_TYPE status,
                                                 const std::vector<FilteredEvent>& events,
                                                 std::vector<FileStatusInfo>& list) {
  for (const FilteredEvent& e : events) {
    FileStatusInfo info;
    info.path = StatusPath(context.GetLocalWatch() + e.path);
    info.fileType = e.file_type != 0 ? 1 : 0;
    info.syncStatus = status;
    list.push_back(info);
  }
}

void Worker::UpdateFileStatus(FSTAT_SYNC_TYPE status, const std::vector<FileStatusInfo>& list) {
  if (status == FSTAT_READ_ONLY || status == FSTAT_NO_PERM) {
    for (const FileStatusInfo& info : list)
      if (FileStatusDB::setFileSyncStatSoon(info) != 0)
        TLOG(ERR, kLog, "Failed to set event into FStatDB at path [%s], status %d\n",
             info.path.c_str_utf8(), info.syncStatus);
    return;
  }
  const Event& event = context.GetEvent();
  if (event.isExpand() || event.isRescan()) return;
  FileStatusDB::rmFileStatByPathSoon(StatusPath(context.GetFullPath()));
}

void Worker::SetWorkerStatus(uint64_t conn_id, uint64_t sess_id, const ustring& path,
                             WorkingType type) {
  const int64_t now = DaemonNow();
  obj_lock.Lock();
  worker_status.SetConnectionId(conn_id);
  worker_status.SetSessionId(sess_id);
  worker_status.SetPath(path);
  worker_status.SetWorkingType(type);
  worker_status.SetStartTime(now);
  obj_lock.Unlock();
}

void Worker::ClearWorkerStatus() {
  obj_lock.Lock();
  Barrier* early = worker_status.TakeEarlyBarrier();
  worker_status.Clear();
  worker_status.SetEarlyBarrier(early);
  obj_lock.Unlock();
}

void Worker::Release() {
  context.Clear();
  ClearWorkerStatus();
}

void Worker::NotifyAbortDone() {
  obj_lock.Lock();
  Barrier* barrier = abort_done_barrier;
  abort_done_barrier = nullptr;
  Barrier* early = worker_status.TakeEarlyBarrier();
  obj_lock.Unlock();
  if (barrier == nullptr && early == nullptr) return;
  if (context.GetEvent().m_type != Event::EV_EMPTY) {
    RedoEvent();
    Release();
  }
  // The interrupt is answered: it must not abort whatever this worker takes next.
  SetAbort(false);
  if (barrier != nullptr) barrier->Signal(GetId());
  if (early != nullptr) early->Signal(GetId());
}
