// Bringing a session in line with changed selective-sync rules: the held-back events that the
// new rules let through are queued again, every folder whose rule was dropped is rescanned,
// and the new rules are recorded in the filter database for the next comparison.
//
// Threads: the control thread (filter reload) and the Syncer (profile renewal, sessions found
// up to date) both call ReplaceFilter. Replacements of one session run one at a time, under
// the session's replacement lock; those of different sessions run side by side.
#pragma once
#include <cstdint>
#include <memory>

#include "filterdb.h"
#include "registry.h"

// Queues the session's selective-sync held-back events that `new_info` lets through (a local
// removal comes back as a forced download with `merge_mode`, else as a removal on the NAS),
// then rescans what the recorded rules excluded and `new_info` no longer does: "/" alone when
// a common-prefix rule was dropped, else each dropped folder. Access-right held-back events
// are never touched. 0, or -1 (logged) when the event database or the filter database fails.
int ResumeEvent(const Registry::Entry& reg, const SelectiveSyncInfo& new_info, bool merge_mode);

// Gathers the session's rules from its black list, white list and profile folder, resumes
// with them and records them: 0, or -1 (logged). A failure before the rules are recorded
// keeps the old ones recorded. Takes the session's replacement lock.
int ReplaceFilter(const Registry::Entry& reg, bool merge_mode);

// Holds a session's replacement lock while it lives. The lock is recursive, so a thread may
// hold it across a reload of the session's filter files and the ReplaceFilter that follows,
// which keeps a concurrent replacement from reading the lists while they are reloaded.
class FilterReplaceGuard {
 public:
  explicit FilterReplaceGuard(uint64_t sess_id);
  ~FilterReplaceGuard();
  FilterReplaceGuard(const FilterReplaceGuard&) = delete;
  FilterReplaceGuard& operator=(const FilterReplaceGuard&) = delete;

  // Threads waiting for the session's lock right now (for status and tests).
  static int Waiting(uint64_t sess_id);

  struct SessionLock;

 private:
  std::shared_ptr<SessionLock> lock_;
};
