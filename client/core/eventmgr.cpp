#include "eventmgr.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <string>

#include "event-path.h"
#include "file-status-db.h"
#include "log.h"
#include "registry.h"
#include "task.h"
#include "ui-ipc.h"

namespace {

// At namespace scope: the manager's destructor still logs while statics go at exit.
const ustring kLog("event_mgr_debug");

bool IsRoot(const ustring& path) { return path.length() == 1; }

// A path is taken only as well-formed text that obeys the path rule; a second path (the
// target of a rename) obeys it too.
bool AcceptablePaths(const Event& e) {
  if (!ustring::is_valid(e.m_path) || !IsValidEventPath(e.m_path)) return false;
  if (!e.m_opt.empty() && (!ustring::is_valid(e.m_opt) || !IsValidEventPath(e.m_opt)))
    return false;
  return true;
}

// The path as the local volume compares names: each UTF-16 unit upper-cased by the simple
// Unicode mapping, as the drive layer folds them.
std::u16string Folded(const ustring& path) {
  std::u16string out(path.c_str());
  for (char16_t& c : out) {
    if (c < 0x80) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    } else if (c < 0xD800 || c > 0xDFFF) {
      const UChar32 u = u_toupper(static_cast<UChar32>(c));
      if (u <= 0xFFFF) c = static_cast<char16_t>(u);
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// event_pool

EventManager::event_pool::event_pool(const ustring& watch_path) {
  event_tree.Clear();
  event_tree.SetWatchPath(watch_path);
}

void EventManager::event_pool::push(const Event& e) {
  if (e.m_type == Event::EV_EMPTY) return;
  if (!e.isExpand()) {
    event_tree.Push(e);
    return;
  }
  if (!e.isDir()) return;
  if (e.isRescan() && IsRoot(e.m_path)) {
    // A rescan of the whole session covers every request queued before it.
    TLOG(INFO, kLog, "Merging expand event.\n");
    expand_events.clear();
  }
  expand_events.push_back(e);
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Push expand event [%s].\n", e.toString().c_str_utf8());
}

int EventManager::event_pool::pop(Event& e) {
  if (!event_tree.IsEmpty() && event_tree.Pop(e) == 0) {
    if (TLOG_ENABLED(DEBUG, kLog))
      TLOG(DEBUG, kLog, "event_pool: Pop an event [%s]\n", e.toString().c_str_utf8());
    return 1;
  }
  if (expand_events.empty()) return 0;
  e = expand_events.front();
  expand_events.pop_front();
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "event_pool: Pop an expand event [%s]\n", e.toString().c_str_utf8());
  return 1;
}

size_t EventManager::event_pool::get_server_event_count() {
  return static_cast<size_t>(std::max(0, event_tree.GetServerEventCount()));
}

size_t EventManager::event_pool::get_local_event_count() {
  return static_cast<size_t>(std::max(0, event_tree.GetLocalEventCount()));
}

size_t EventManager::event_pool::size() {
  return get_local_event_count() + get_server_event_count() + expand_events.size();
}

bool EventManager::event_pool::is_empty() { return event_tree.IsEmpty() && expand_events.empty(); }

void EventManager::event_pool::clear() {
  event_tree.Clear();
  expand_events.clear();
}

// ---------------------------------------------------------------------------------------
// The manager

EventManager& EventManager::getInstance() {
  static EventManager instance;
  return instance;
}

EventManager::EventManager() {
  // A task that goes is no longer woken.
  Task::SetGoneHook([](Task* task) { EventManager::getInstance().Forget(task); });
}

EventManager::~EventManager() {
  Task::SetGoneHook(nullptr);
  Clear();
}

void EventManager::PushLocalEvent(const Event& e) { Push(e, false); }

void EventManager::PushServerEvent(const Event& e) { Push(e, true); }

void EventManager::Push(const Event& in, bool server) {
  Event e(in);
  if (server) e.setServerEvent();
  if (!AcceptablePaths(e)) {
    TLOG(WARNING, kLog, "File path is not valid, drop it.\n");
    return;
  }

  // Requests to walk a folder are the daemon's own business: no row, no notice. The row is
  // written before the event can be handed out, so a worker's row of the finished event is
  // always the later one; neither the row nor the notice waits under the lock.
  const bool announced = server || (!e.isExpand() && !e.isRescan());
  if (announced) {
    Registry::Entry target;
    if (Registry::getInstance().Find(e.m_sess_id, target) == 1)
      SyncingEvent2FStatDB(IsRoot(e.m_path) ? target.local_path : target.local_path + e.m_path,
                           e.isDir());
  }
  if (!PushLocked(e, server)) return;
  if (announced) UI_IPC::ReportFileSyncingEventToUI(in);
}

bool EventManager::PushLocked(const Event& e, bool server) {
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& held : registry) {
    const Event& processing = held.second.processing;
    if (processing.m_sess_id != e.m_sess_id || processing.m_path != e.m_path) continue;
    if (!e.isExpand()) held.second.waiting = e;
    if (server) continue;
    const bool uploading = processing.isLocalEvent() && (processing.m_type == Event::EV_CREATE ||
                                                         processing.m_type == Event::EV_MODIFY);
    if (uploading && e.m_type == Event::EV_REMOVE) {
      TLOG(INFO, kLog,
           "old event is UploadLocal but new event is RemoveRemote, abort UploadLocal progress "
           "'%s'.\n",
           processing.m_path.c_str_utf8());
      held.first->SetAbort(true);
    }
    if (e.isExpand() && e.m_mode == processing.m_mode) {
      TLOG(INFO, kLog, "interrupt previous expander\n");
      held.first->SetAbort(true);
    }
  }

  Registry::Entry entry;
  if (Registry::getInstance().Find(e.m_sess_id, entry) != 1) {
    TLOG(ERR, kLog, "Can not find registry by session %llu.\n",
         static_cast<unsigned long long>(e.m_sess_id));
    return false;
  }

  event_pool* pool;
  auto found = pool_index.find(e.m_sess_id);
  if (found != pool_index.end()) {
    pool = found->second;
  } else {
    pool = new event_pool(entry.local_path);
    pool_index[e.m_sess_id] = pool;
    std::lock_guard<std::mutex> counters(m_pool_index_lock);
    pool_counter_index[e.m_sess_id] = pool;
  }

  pool->push(e);
  if (TLOG_ENABLED(DEBUG, kLog)) {
    if (server)
      TLOG(DEBUG, kLog, "EventManager::PushServerEvent = [%s].\n", e.toString().c_str_utf8());
    else
      TLOG(DEBUG, kLog, "EventManager::PushLocalEvent = [%s].\n", e.toString().c_str_utf8());
  }
  if (!pool->is_in_ready_queue) {
    pool->is_in_ready_queue = true;
    ready_queue.push_back(pool);
  }
  WakeIdle();
  return true;
}

void EventManager::WakeIdle() {
  if (idle.empty()) return;
  Task* task = idle.front();
  idle.pop_front();
  task->Wake();
}

void EventManager::WakeWatchers(uint64_t sess_id, event_pool* pool) {
  if (watchers.empty()) return;
  if (pool != nullptr && pool->get_server_event_count() != 0) return;
  for (auto& w : watchers)
    if (w.second == sess_id) w.first->Wake();
}

void EventManager::Watch(Task* task, uint64_t sess_id) {
  std::lock_guard<std::mutex> lock(m_lock);
  watchers[task] = sess_id;
}

void EventManager::Unwatch(Task* task) {
  std::lock_guard<std::mutex> lock(m_lock);
  watchers.erase(task);
}

void EventManager::Forget(Task* task) {
  std::lock_guard<std::mutex> lock(m_lock);
  watchers.erase(task);
  idle.erase(std::remove(idle.begin(), idle.end(), task), idle.end());
}

int EventManager::SyncingEvent2FStatDB(const ustring& path, bool is_dir) {
  FileStatusInfo info;
  info.path = path;
  info.path.replace('/', '\\');
  info.fileType = is_dir ? 1 : 0;
  info.syncStatus = FSTAT_SYNCING;
  TLOG(DEBUG, kLog, "Syncing event to fstatdb at path [%s].\n", info.path.c_str_utf8());
  if (FileStatusDB::setFileSyncStatSoon(info) != 0) {
    TLOG(ERR, kLog, "Failed to set syncing event into FStatDB at path [%s].\n",
         path.c_str_utf8());
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------
// Pull, done, redo

int EventManager::PullEvent(Task* task, Event& e) {
  std::lock_guard<std::mutex> lock(m_lock);
  const int result = PullLocked(task, e);
  if (result == 0) {
    idle.erase(std::remove(idle.begin(), idle.end(), task), idle.end());
    // More may be ready: the next idle task looks too.
    if (!ready_queue.empty()) WakeIdle();
  } else if (std::find(idle.begin(), idle.end(), task) == idle.end()) {
    idle.push_back(task);
  }
  return result;
}

int EventManager::PullLocked(Task* task, Event& e) {
  if (ready_queue.empty()) return -1;
  event_pool* pool = ready_queue.front();
  ready_queue.pop_front();
  pool->is_in_ready_queue = false;

  int result = -1;
  Event got;
  const bool popped = pool->pop(got) == 1;
  if (popped && HeldInOtherCase(task, got)) {
    // The tree tells B.txt and b.txt apart, the local volume does not: one file. The event
    // waits, at the back, until the other one is done.
    TLOG(DEBUG, kLog, "EventManager::PullEvent [%s] waits for its path in another case\n",
         got.m_path.c_str_utf8());
    pool->event_tree.Redo(got);
  } else if (popped) {
    registry_entry_t& held = registry[task];
    held.processing = got;
    held.waiting.clear();
    e = got;
    if (TLOG_ENABLED(DEBUG, kLog))
      TLOG(DEBUG, kLog, "EventManager::PullEvent [%s]\n", e.toString().c_str_utf8());
    result = 0;
  }
  // Held events count too: the pool comes back until every one of them is finished.
  if (pool->size() > 0) {
    pool->is_in_ready_queue = true;
    ready_queue.push_back(pool);
  }
  return result;
}

bool EventManager::HeldInOtherCase(Task* task, const Event& e) const {
  if (e.isExpand()) return false;
  std::u16string folded;
  for (const auto& held : registry) {
    const Event& other = held.second.processing;
    if (held.first == task || other.isExpand() || other.m_sess_id != e.m_sess_id) continue;
    if (other.m_path == e.m_path || other.m_path.length() != e.m_path.length()) continue;
    if (folded.empty()) folded = Folded(e.m_path);
    if (Folded(other.m_path) == folded) return true;
  }
  return false;
}

int EventManager::DoneEvent(Task* task, Event& e) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto held = registry.find(task);
  if (held == registry.end()) return 0;
  registry_entry_t& entry = held->second;
  auto found = pool_index.find(entry.processing.m_sess_id);
  event_pool* pool = found == pool_index.end() ? nullptr : found->second;

  // An expand or rescan request never was in the tree. Its path may still have a tree node
  // that another worker holds: taking over or finishing that node would put two workers on
  // one path.
  if (entry.processing.isExpand()) {
    TLOG(DEBUG, kLog, "EventManager::DoneEvent unregistry for [%s]\n",
         entry.processing.m_path.c_str_utf8());
    registry.erase(held);
    return 0;
  }
  if (entry.is_dirty()) {
    if (TLOG_ENABLED(DEBUG, kLog))
      TLOG(DEBUG, kLog, "EventManager::DoneEvent is dirty, waiting for [%s]\n",
           entry.waiting.toString().c_str_utf8());
    Event newer;
    if (pool && pool->event_tree.Pop(entry.processing.m_path, newer) >= 0) {
      // The newer change of the path stays with this worker: no one else may take it.
      entry.processing = newer;
      entry.waiting.clear();
      e = newer;
      return -1;
    }
    if (pool) pool->event_tree.DoneEvent(entry.processing);
  } else {
    TLOG(DEBUG, kLog, "EventManager::DoneEvent unregistry for [%s]\n",
         entry.processing.m_path.c_str_utf8());
    if (pool) pool->event_tree.DoneEvent(entry.processing);
  }
  const uint64_t sess_id = entry.processing.m_sess_id;
  registry.erase(held);
  // The finished hold may free events below or beside its path.
  if (!ready_queue.empty()) WakeIdle();
  WakeWatchers(sess_id, pool);
  return 0;
}

int EventManager::RedoEvent(Task* task, const Event& e) {
  int result;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = pool_index.find(e.m_sess_id);
    if (found == pool_index.end()) {
      TLOG(ERR, kLog, "Can not find event pool\n");
      result = -1;
    } else if (e.isExpand() || found->second->event_tree.Redo(e) != 0) {
      // A request is not the tree's to put back: a node of its path belongs to another hold.
      TLOG(ERR, kLog, "Failed to Reset event status to watting in event tree '%s'.\n",
           e.m_path.c_str_utf8());
      result = -1;
    } else {
      registry.erase(task);
      WakeIdle();
      result = 0;
    }
  }
  if (TLOG_ENABLED(INFO, kLog))
    TLOG(INFO, kLog, "EventManager::RedoEvent = [%s], ret= [%d]\n", e.toString().c_str_utf8(),
         result);
  return result;
}

// ---------------------------------------------------------------------------------------
// Counts and housekeeping

size_t EventManager::GetPendingServerEvent(uint64_t sess_id) {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> counters(m_pool_index_lock);
    auto found = pool_counter_index.find(sess_id);
    if (found != pool_counter_index.end()) n = found->second->get_server_event_count();
  }
  TLOG(DEBUG, kLog, "EventManager: session %llu has %llu server events.\n",
       static_cast<unsigned long long>(sess_id), static_cast<unsigned long long>(n));
  return n;
}

bool EventManager::HasPendingServerRemove(uint64_t sess_id, const ustring& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto found = pool_index.find(sess_id);
  if (found == pool_index.end()) return false;
  for (const EventList2::NodeView& node : found->second->event_tree.Snapshot()) {
    const EventList2::Attribute& a = node.attr;
    if (a.type == Event::EV_REMOVE && (a.mode & Event::F_SERVER) && a.path == path) return true;
  }
  return false;
}

size_t EventManager::GetAllPendingEventCount(uint64_t sess_id) {
  size_t n = 0;
  {
    std::lock_guard<std::mutex> counters(m_pool_index_lock);
    auto found = pool_counter_index.find(sess_id);
    if (found != pool_counter_index.end())
      n = found->second->get_server_event_count() + found->second->get_local_event_count();
  }
  TLOG(DEBUG, kLog, "EventManager: session %llu has %llu total events.\n",
       static_cast<unsigned long long>(sess_id), static_cast<unsigned long long>(n));
  return n;
}

void EventManager::ClearSessionEventPool(uint64_t sess_id) {
  std::lock_guard<std::mutex> lock(m_lock);
  event_pool* pool;
  {
    std::lock_guard<std::mutex> counters(m_pool_index_lock);
    auto found = pool_index.find(sess_id);
    if (found == pool_index.end()) return;
    pool = found->second;
    pool_index.erase(found);
    pool_counter_index.erase(sess_id);
  }
  // Out of both indexes first, so that a count never waits for the rows to go.
  auto queued = std::find(ready_queue.begin(), ready_queue.end(), pool);
  if (queued != ready_queue.end()) ready_queue.erase(queued);
  pool->clear();
  delete pool;
  WakeWatchers(sess_id, nullptr);
}

void EventManager::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  pool_index_t pools;
  {
    std::lock_guard<std::mutex> counters(m_pool_index_lock);
    pools.swap(pool_index);
    pool_counter_index.clear();
  }
  for (auto& p : pools) {
    p.second->clear();
    delete p.second;
  }
  registry.clear();
  ready_queue.clear();
  for (auto& w : watchers) w.first->Wake();
}
