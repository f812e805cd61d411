/*
 * Keeps file events in deques, each behind its own mutex, and hands out five process-wide queues
 * of them. New events go in at the back and are read or taken at the front, while lookups and
 * removals walk from the oldest event on and leave the comparison to UIFileEvent::matches. A
 * locking method must not call another one of the same queue: std::mutex is not recursive.
 */
#include "ui-event-queue.h"

#include <cstring>

namespace {

// Byte for byte on the UTF-8 text.
bool SamePath(const ustring& a, const ustring& b) {
  return a.size() == b.size() && std::memcmp(a.c_str_utf8(), b.c_str_utf8(), a.size()) == 0;
}

}  // namespace

bool UIFileEvent::matches(const UIFileEvent& probe) const {
  // The test is one-sided: an empty path is a wildcard in the probe, not in the queued event.
  // Action, reason, code and is_dir are not compared.
  return session_id == probe.session_id && (probe.path.empty() || SamePath(path, probe.path));
}

bool UIEventQueue::isEmpty() {
  std::lock_guard<std::mutex> g(mutex);
  return events.empty();
}

int UIEventQueue::size() {
  std::lock_guard<std::mutex> g(mutex);
  return static_cast<int>(events.size());
}

void UIEventQueue::clear() {
  std::lock_guard<std::mutex> g(mutex);
  events.clear();
}

void UIEventQueue::push(const UIFileEvent& event) {
  std::lock_guard<std::mutex> g(mutex);
  events.push_back(event);
}

bool UIEventQueue::contains(const UIFileEvent& probe) {
  std::lock_guard<std::mutex> g(mutex);
  for (const UIFileEvent& e : events)
    if (e.matches(probe)) return true;
  return false;
}

bool UIEventQueue::front(UIFileEvent& out) {
  std::lock_guard<std::mutex> g(mutex);
  if (events.empty()) return false;
  out = events.front();
  return true;
}

int UIEventQueue::pop(UIFileEvent& out) {
  std::lock_guard<std::mutex> g(mutex);
  if (events.empty()) return -1;
  out = events.front();
  events.pop_front();
  return 0;
}

bool UIEventQueue::remove(quint64 session_id, const ustring& path) {
  UIFileEvent probe;
  probe.session_id = session_id;
  probe.path = path;
  std::lock_guard<std::mutex> g(mutex);
  if (events.empty()) return true;
  if (path.empty()) {
    // Erasing invalidates deque iterators, so the loop goes on from the one erase returns. With
    // sessions 7, 7, 9 queued, removing 7 leaves 9.
    for (auto it = events.begin(); it != events.end();)
      it = it->matches(probe) ? events.erase(it) : it + 1;
    return true;
  }
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (it->matches(probe)) {
      events.erase(it);
      return true;
    }
  }
  return false;
}

// Unlike remove, a probe with an empty path takes a single event, the session's oldest.
bool UIEventQueue::removeOne(const UIFileEvent& probe) {
  std::lock_guard<std::mutex> g(mutex);
  if (events.empty()) return true;
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (it->matches(probe)) {
      events.erase(it);
      return true;
    }
  }
  return false;
}

UIEventQueue* getRecentFileQueue() {
  static UIEventQueue queue;
  return &queue;
}

UIEventQueue* getReadOnlyFileQueue() {
  static UIEventQueue queue;
  return &queue;
}

UIEventQueue* getLockedFileQueue() {
  static UIEventQueue queue;
  return &queue;
}

UIEventQueue* getNoPermFileQueue() {
  static UIEventQueue queue;
  return &queue;
}

UIEventQueue* getSyncingFileQueue() {
  static UIEventQueue queue;
  return &queue;
}
