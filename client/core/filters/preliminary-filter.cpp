/*
 * Turns the worker's current event and session entry into a drop-or-pass answer by asking four
 * rules in turn. A rule that drops an event logs it and calls SetErrorAction before returning
 * true: ACTION_DONE for an event that needs no more work, ACTION_RETURN_EVENT for one to be
 * processed later. A rule that returns false leaves the action untouched.
 */
#include "preliminary-filter.h"

#include <algorithm>

#include "log.h"
#include "sync-root.h"

namespace {
const char* const kLog = "worker_debug";

bool IsRoot(const ustring& path) { return path == ustring("/"); }
}  // namespace

PreliminaryFilter::~PreliminaryFilter() = default;

bool PreliminaryFilter::FilterEvent() {
  const Event& event = GetContext().GetEvent();
  const Registry::Entry& entry = GetContext().GetEntry();
  // The || stops at the first true, so at most one rule sets the action, and the order decides
  // which. In a paused session without recursion, an event on /sub/a.txt is given back by the
  // pause rule before the last rule could finish it.
  return FilterLocalRootEvent(event, entry) || FilterPauseSession(event, entry) ||
         FilterMissingFolder(event, entry) || FilterEventForNoRecursive(event, entry);
}

bool PreliminaryFilter::FilterLocalRootEvent(const Event& event, const Registry::Entry&) {
  if (!event.isDir() || event.isServerEvent() || event.isExpand() || event.isRescan() ||
      event.isSubDirRescan() || !IsRoot(event.m_path))
    return false;
  TLOG(INFO, kLog, "Worker (%d): Ignore local root folder event: sess_id = '%llu'\n", GetWorkerId(),
       static_cast<unsigned long long>(event.m_sess_id));
  SetErrorAction(ACTION_DONE, nullptr);
  return true;
}

bool PreliminaryFilter::FilterPauseSession(const Event& event, const Registry::Entry& entry) {
  if (!entry.pause || event.isExpand() || event.isRescan()) return false;
  TLOG(INFO, kLog, "Worker (%d): session %llu is paused, process this event (%s) later.\n",
       GetWorkerId(), static_cast<unsigned long long>(event.m_sess_id), event.m_path.c_str_utf8());
  SetErrorAction(ACTION_RETURN_EVENT, nullptr);
  return true;
}

bool PreliminaryFilter::FilterMissingFolder(const Event& event, const Registry::Entry& entry) {
  // The rescan of the whole folder is what finds it again.
  if (event.isRescan() && IsRoot(event.m_path)) return false;
  if (!SyncRoots::Get().IsMissing(entry.sess_id)) return false;
  TLOG(DEBUG, kLog, "Worker (%d): sync folder of session %llu is missing, process this event (%s) later.\n",
       GetWorkerId(), static_cast<unsigned long long>(event.m_sess_id), event.m_path.c_str_utf8());
  SetErrorAction(ACTION_RETURN_EVENT, nullptr);
  return true;
}

bool PreliminaryFilter::FilterEventForNoRecursive(const Event& event, const Registry::Entry& entry) {
  if (entry.recursive) return false;
  bool drop;
  if (event.isDir()) {
    // A folder is dropped even at the first level, such as /sub; only the root passes.
    drop = !IsRoot(event.m_path);
  } else {
    const char* utf8 = event.m_path.c_str_utf8();
    // /a.txt holds one slash and passes; /sub/a.txt holds two and is dropped.
    drop = std::count(utf8, utf8 + event.m_path.length(), '/') > 1;
  }
  if (!drop) return false;
  TLOG(INFO, kLog, "Worker (%d): Filter out recursive events. (path: %s, type: %s)\n", GetWorkerId(),
       event.m_path.c_str_utf8(), event.isDir() ? "dir" : "file");
  SetErrorAction(ACTION_DONE, nullptr);
  return true;
}
