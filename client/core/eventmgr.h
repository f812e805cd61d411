// Where every producer of events meets the workers: one pool of pending events per session,
// a ready queue that serves the sessions in turn, and per worker the event it holds, so that
// a newer change of a held path goes back to the same worker.
//
// Threads: every public operation may be called from any thread at any time.
//  - PushLocalEvent, PushServerEvent, PullEvent, DoneEvent, RedoEvent, ClearSessionEventPool
//    and Clear run under `m_lock` for their whole work, pushes and pulls serialised. A push
//    writes its file-status row before it takes `m_lock` and queues its notice to the tray
//    after releasing it: no disk write or socket waits under the lock.
//  - GetPendingServerEvent and GetAllPendingEventCount take only `m_pool_index_lock` and the
//    tree's counter lock: a status query never waits for a push or pull in progress.
//  - Lock order, outermost first: a caller's own lock, `m_lock`, `m_pool_index_lock`, the
//    registry of sessions, the tree's `mutex`, the tree's `mutex_count`. Nothing here calls
//    back into a producer; a task's SetAbort runs under `m_lock` and must not push.
//  - `event_pool` is not thread-safe on its own: only the manager touches it, under `m_lock`.
//
// Every event path is checked once, here (IsValidEventPath): a path that could leave its
// sync folder is logged and dropped before any pool, row or notice sees it.
//
// Waking: a task whose pull found nothing is kept as idle, and a push, a redo or a finished
// hold wakes one idle task (its WaitForWork ends); a pull that got an event wakes the next
// one while events are ready, so a burst reaches every worker. A task that watches a session
// is woken when the session's last pending server event is finished or dropped. Wakes are
// given under `m_lock`; a task's Wake takes only its own state lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include "event.h"
#include "eventlist2.h"
#include "ustring.h"

class Task;

class EventManager {
 public:
  struct registry_entry_t {
    Event processing;  // the event the worker holds
    Event waiting;     // the last push for the same session and path during the hold
    bool is_dirty() const { return waiting.m_type != Event::EV_EMPTY; }
  };

  // A session's pending events: the tree of ordinary events and, apart from it, the expand
  // and rescan requests in arrival order.
  class event_pool {
   public:
    explicit event_pool(const ustring& watch_path);
    event_pool(const event_pool&) = delete;
    event_pool& operator=(const event_pool&) = delete;

    void push(const Event& e);
    // 1 with an event in `e`, 0 when nothing may be handed out.
    int pop(Event& e);
    // Tree events (held ones included) plus expand requests.
    size_t size();
    size_t get_server_event_count();
    size_t get_local_event_count();
    bool is_empty();
    // Drops every pending event, with the file-status rows of the tree's ones.
    void clear();

    EventList2 event_tree;
    std::list<Event> expand_events;
    bool is_in_ready_queue = false;
  };

  typedef std::map<Task*, registry_entry_t> registry_t;
  typedef std::map<uint64_t, event_pool*> pool_index_t;
  typedef std::deque<event_pool*> ready_queue_t;

  static EventManager& getInstance();

  void PushLocalEvent(const Event& e);
  // F_SERVER is set on the queued copy.
  void PushServerEvent(const Event& e);
  // Records a local path (any "/" becomes "\") as syncing: 0, or -1 when refused.
  int SyncingEvent2FStatDB(const ustring& path, bool is_dir);

  // 0 with the next event of the next session in turn; -1 when nothing was handed out. An
  // event whose path another task holds in another case (B.txt and b.txt: one local file)
  // is not handed out until that hold ends.
  int PullEvent(Task* task, Event& e);
  // 0 when the hold ended; -1 when `task` must carry on with the newer event now in `e`.
  int DoneEvent(Task* task, Event& e);
  // 0 when `e` will be handed out again; -1 when its pool is gone or the tree refuses.
  int RedoEvent(Task* task, const Event& e);

  // Pending tree events of the session (held ones included; expand requests never); 0
  // without a pool.
  size_t GetPendingServerEvent(uint64_t sess_id);
  // A server removal of exactly `path` waits in the session's tree (a NAS rename that only
  // changes case brings the new name's creation and the old name's removal).
  bool HasPendingServerRemove(uint64_t sess_id, const ustring& path);
  size_t GetAllPendingEventCount(uint64_t sess_id);

  // Drops the session's pool and its pending events (and their file-status rows). Workers
  // that still hold one of its events keep their entry until DoneEvent or RedoEvent.
  void ClearSessionEventPool(uint64_t sess_id);
  // Drops every pool and every worker's entry.
  void Clear();

  // `task` is woken (Task::Wake) when no server event of the session is pending any more;
  // until Unwatch. A task watches one session at a time.
  void Watch(Task* task, uint64_t sess_id);
  void Unwatch(Task* task);
  // Forgets the task as idle or watching: before it goes.
  void Forget(Task* task);

 private:
  EventManager();
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  void Push(const Event& e, bool server);
  // The part of a push under m_lock; false when the session is not registered.
  bool PushLocked(const Event& e, bool server);
  // Another task than `task` holds an event of e's session whose path differs from e's in
  // case only. Called with m_lock held.
  bool HeldInOtherCase(Task* task, const Event& e) const;
  // PullEvent's work. Called with m_lock held.
  int PullLocked(Task* task, Event& e);
  // One idle task woken, when there is one. Called with m_lock held.
  void WakeIdle();
  // The watchers of the session woken when nothing of it is pending. Called with m_lock held.
  void WakeWatchers(uint64_t sess_id, event_pool* pool);

  registry_t registry;
  std::deque<Task*> idle;
  std::map<Task*, uint64_t> watchers;
  pool_index_t pool_index;
  ready_queue_t ready_queue;
  std::mutex m_lock;
  pool_index_t pool_counter_index;
  std::mutex m_pool_index_lock;
};
