// Keeps four kinds of events away from the handlers: a plain local event on the sync folder
// itself, any event of a paused session but its walks, any event of a session whose folder
// is missing but the rescan that looks for it, and what lies below the first level of a
// session that does not sync sub-folders. The rules are asked in this order; the
// first that drops the event sets the worker's action.
#pragma once

#include "event-filter.h"

class PreliminaryFilter : public EventFilter {
 public:
  PreliminaryFilter() = default;
  ~PreliminaryFilter() override;

  bool FilterEvent() override;

  // Done: the folder itself is there already.
  bool FilterLocalRootEvent(const Event& event, const Registry::Entry& entry);
  // Given back: it waits in its pool until the session is resumed.
  bool FilterPauseSession(const Event& event, const Registry::Entry& entry);
  // Given back: it waits in its pool until the folder is back.
  bool FilterMissingFolder(const Event& event, const Registry::Entry& entry);
  // Done: only the root folder and the files directly in it are synced.
  bool FilterEventForNoRecursive(const Event& event, const Registry::Entry& entry);
};
