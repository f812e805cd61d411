/*
 * Swaps a session's stored selective-sync rules for the set built from its current black and white
 * lists. ReplaceFilter holds the session's guard throughout: it builds the new rules, lets
 * ResumeEvent queue the events held back by selective sync and rescan what dropped rules covered,
 * and stores the new rules last. That order matters, because ResumeEvent finds the dropped rules
 * by comparing the new set with the one still in the filter database. The guards of one session
 * share a lock kept in a process-wide map, so different sessions do not block each other here.
 */
#include "filter-replace.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "event-builder.h"
#include "eventdb.h"
#include "eventmgr.h"
#include "filter-utils.h"
#include "log.h"

namespace {

const char* const kLog = "filter_utils_debug";

typedef unsigned long long ull;

}  // namespace

// ---------------------------------------------------------------------------------------
// One replacement at a time per session

struct FilterReplaceGuard::SessionLock {
  // Recursive, so a thread that already holds the session's guard can take another without
  // deadlocking on itself.
  std::recursive_mutex mutex;
  // Atomic because Waiting reads it without taking the session's mutex.
  std::atomic<int> waiting{0};
};

namespace {

// Sessions are few and their ids are not reused while the daemon runs, so a session's lock
// is kept for the life of the process.
std::mutex g_locks_mutex;

std::map<uint64_t, std::shared_ptr<FilterReplaceGuard::SessionLock>>& Locks() {
  // Allocated once and never deleted, so the map stays usable while other statics are destroyed at
  // exit.
  static auto* locks = new std::map<uint64_t, std::shared_ptr<FilterReplaceGuard::SessionLock>>();
  return *locks;
}

std::shared_ptr<FilterReplaceGuard::SessionLock> LockOf(uint64_t sess_id, bool create) {
  std::lock_guard<std::mutex> g(g_locks_mutex);
  auto& locks = Locks();
  auto found = locks.find(sess_id);
  if (found != locks.end()) return found->second;
  // A mere query about an unknown session leaves no entry behind.
  if (!create) return nullptr;
  auto lock = std::make_shared<FilterReplaceGuard::SessionLock>();
  locks[sess_id] = lock;
  return lock;
}

}  // namespace

FilterReplaceGuard::FilterReplaceGuard(uint64_t sess_id) : lock_(LockOf(sess_id, true)) {
  // Raised before blocking and lowered once the mutex is held, so the holder is not counted: with
  // one thread inside and two blocked, Waiting returns 2.
  ++lock_->waiting;
  lock_->mutex.lock();
  --lock_->waiting;
}

FilterReplaceGuard::~FilterReplaceGuard() { lock_->mutex.unlock(); }

int FilterReplaceGuard::Waiting(uint64_t sess_id) {
  std::shared_ptr<SessionLock> lock = LockOf(sess_id, false);
  return lock ? lock->waiting.load() : 0;
}

// ---------------------------------------------------------------------------------------
// Release and rescans

namespace {

// The rescans of dropped rules: true when a dropped common-prefix rule asked for "/", which
// covers every folder rule.
bool RescanDroppedCommonPrefixes(uint64_t sess, const FilterInfoSet& old_set, const FilterInfoSet& new_set,
                                 bool merge_mode) {
  auto o = old_set.begin();
  auto n = new_set.begin();
  while (o != old_set.end()) {
    // The end test comes first, since *n may not be read there. The walk depends on both sets
    // being in ascending order: an old rule smaller than the current new one cannot appear later
    // in the new set, so it was dropped.
    if (n == new_set.end() || *o < *n) {
      TLOG(INFO, kLog, "path filter: '%s' (rescan watch root)\n", o->filter_desc.c_str_utf8());
      IssueRescan(sess, "/", merge_mode);
      return true;
    }
    if (*n < *o) {
      TLOG(INFO, kLog, "path filter '%s' (new)\n", n->filter_desc.c_str_utf8());
      ++n;
      continue;
    }
    TLOG(INFO, kLog, "path filter '%s' (not changed)\n", o->filter_desc.c_str_utf8());
    ++o;
    ++n;
  }
  return false;
}

void RescanDroppedFolders(uint64_t sess, const FilterInfoSet& old_set, const FilterInfoSet& new_set,
                          bool merge_mode) {
  auto o = old_set.begin();
  auto n = new_set.begin();
  // With old rules /a, /c and new rules /b, /c, in that order, /a is rescanned, /b is skipped as
  // new and /c matches. New rules left after the last old one need no step.
  while (o != old_set.end()) {
    if (n == new_set.end() || *o < *n) {
      TLOG(INFO, kLog, "path filter: '%s' (rescan old)\n", o->filter_desc.c_str_utf8());
      IssueRescan(sess, o->filter_desc, merge_mode);
      ++o;
      continue;
    }
    if (*n < *o) {
      TLOG(INFO, kLog, "path filter '%s' (new)\n", n->filter_desc.c_str_utf8());
      ++n;
      continue;
    }
    TLOG(INFO, kLog, "path filter '%s' (not changed)\n", o->filter_desc.c_str_utf8());
    ++o;
    ++n;
  }
}

}  // namespace

int ResumeEvent(const Registry::Entry& reg, const SelectiveSyncInfo& new_info, bool merge_mode) {
  const uint64_t sess = reg.sess_id;
  TLOG(INFO, kLog, "resuming events of session id #%llu\n", static_cast<ull>(sess));
  if (!reg.event_db) {
    TLOG(ERR, kLog, "failed to resume local events for session #%llu\n", static_cast<ull>(sess));
    return -1;
  }
  const ResumeConditions made = MakeResumeCondition(new_info);
  const std::vector<std::string> conditions(made.begin(), made.end());

  // Both lists are read before anything is pushed, so a failed query returns with no event queued.
  std::vector<FilteredEvent> local_list;
  if (reg.event_db->getLocalFilteredEvent(FilteredEvent::FILTERED_SELECTIVE_SYNC, conditions, local_list) != 0) {
    TLOG(ERR, kLog, "failed to resume local events for session #%llu\n", static_cast<ull>(sess));
    return -1;
  }
  std::vector<FilteredEvent> server_list;
  if (reg.event_db->getServerFilteredEvent(FilteredEvent::FILTERED_SELECTIVE_SYNC, conditions, server_list) != 0) {
    TLOG(ERR, kLog, "failed to resume server events for session #%llu\n", static_cast<ull>(sess));
    return -1;
  }

  for (const FilteredEvent& fe : local_list) {
    const bool is_dir = fe.file_type != 0;
    if (fe.is_exist)
      PushUploadEvent(reg, fe.path, is_dir);
    else if (merge_mode)
      // A held-back deletion is undone from the NAS...
      PushDownloadEvent(reg, fe.path, is_dir);
    else
      // ...or carried out there.
      PushLocalRemoveEvent(reg, fe.path, is_dir);
  }
  EventManager& manager = EventManager::getInstance();
  for (const FilteredEvent& fe : server_list) manager.PushServerEvent(FileEventDB::ToEvent(fe, sess));

  SelectiveSyncInfo old_info;
  // The pushes above are already made, so -1 from here on does not mean that nothing was queued.
  if (FilterDB::getInstance().getSelectiveSyncInfo(sess, old_info) != 0) {
    TLOG(ERR, kLog, "failed to get selective sync info from filter database\n");
    return -1;
  }
  // New rules issue no rescan: what they exclude is held back as its events arrive.
  if (RescanDroppedCommonPrefixes(sess, old_info.black_common_prefix, new_info.black_common_prefix, merge_mode))
    return 0;
  RescanDroppedFolders(sess, old_info.black_path, new_info.black_path, merge_mode);
  return 0;
}

int ReplaceFilter(const Registry::Entry& reg, bool merge_mode) {
  const uint64_t sess = reg.sess_id;
  // Taken before the lists are read and held until every return, so a second replacement for the
  // session starts from the rules this one stored.
  FilterReplaceGuard guard(sess);
  // An entry whose session was removed meanwhile has let its lists and database go.
  if (!reg.black_list || !reg.white_list || !reg.event_db) {
    TLOG(ERR, kLog, "session '%llu' has no filter lists or event database: filter not replaced.\n",
         static_cast<ull>(sess));
    return -1;
  }
  SelectiveSyncInfo info;
  GetSelectiveSyncInfo(*reg.black_list, *reg.white_list, reg.event_db->getProfilePath(), info);
  if (ResumeEvent(reg, info, merge_mode) != 0) {
    TLOG(ERR, kLog, "Failed to resume_events for session '%llu'.\n", static_cast<ull>(sess));
    return -1;
  }
  FilterDB& db = FilterDB::getInstance();
  // The old rules are removed first, and the new ones are written only if that succeeded.
  if (db.removeSelectiveSyncInfo(sess) != 0 || db.setSelectiveSyncInfo(sess, info) != 0) {
    TLOG(ERR, kLog, "Failed to remove selective sync info for session '%llu'.\n", static_cast<ull>(sess));
    return -1;
  }
  return 0;
}
