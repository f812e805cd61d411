// Carries a removal made in the sync folder over to the NAS: one "remove" request for the
// path with the sync ids its row holds, then the path's rows go. The NAS's refusals become
// held-back events, a rescan of the folder, or an error.
#pragma once
#include <cstdint>

#include "event-handler.h"
#include "eventdb.h"
#include "file.h"

class RemoveRemoteHandler : public EventHandler {
 public:
  bool FilterEvent() override;
  int Handle() override;

 private:
  // 1 when the event passes, 0 when a filter holds it (its code in `filter_type`).
  int TestRemoveRemoteFilter(int& filter_type);
  int HandleFilteredEvent(int filter_type);
  // True when the event database does not know the path: nothing to remove on the NAS.
  bool IsFakeRemoveRemoteEvent(const DBFileInfo& record);
  // True when the item is absent, as a removal needs it.
  bool IsEventTypeMatched(const File& local);
  int SendRemoveRequest(const DBFileInfo& record);
  int HandleRemoveResponseError(uint32_t error_code, const DBFileInfo& record);
};
