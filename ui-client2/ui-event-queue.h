// What the daemon reports for the tray to show: one queue of file events per notice kind,
// each a process-wide object with its own mutex, and (ui-global-status.h, worker-info-mgr.h)
// the shared status and the table of running transfers.
#pragma once
#include <QtGlobal>
#include <deque>
#include <mutex>

#include "ustring.h"

struct UIFileEvent {
  int action;  // 1 create, modify or rename; 2 remove
  quint64 session_id;
  ustring path;
  ustring reason;  // locked files only
  int code;        // locked files only
  bool is_dir;

  UIFileEvent() : action(0), session_id(0), code(0), is_dir(false) {}
  // Same session, and the probe's path empty or equal to this event's.
  bool matches(const UIFileEvent& probe) const;
};

// First in, first out; every operation holds the queue's mutex for its whole length.
class UIEventQueue {
 public:
  bool isEmpty();
  int size();
  void clear();
  void push(const UIFileEvent& event);
  bool contains(const UIFileEvent& probe);
  // False when empty (out untouched); else the oldest event, left queued.
  bool front(UIFileEvent& out);
  // -1 when empty (out untouched); else the oldest event, taken off, and 0.
  int pop(UIFileEvent& out);
  // True when empty. An empty path takes every event of the session (true); otherwise the
  // first event of the session with that path, and whether there was one.
  bool remove(quint64 session_id, const ustring& path);
  // True when empty; otherwise takes the first event matching the probe, and whether one did.
  bool removeOne(const UIFileEvent& probe);

 private:
  std::mutex mutex;
  std::deque<UIFileEvent> events;
};

// The five queues, each made on first use (once, also under concurrent first calls).
UIEventQueue* getRecentFileQueue();
UIEventQueue* getReadOnlyFileQueue();
UIEventQueue* getLockedFileQueue();
UIEventQueue* getNoPermFileQueue();
UIEventQueue* getSyncingFileQueue();
