// Carries a removal made on the NAS over to the sync folder. Nothing is deleted outright: the
// item moves into the session's recycle folder with a record, for the recycle cleaner to
// delete later; a local item that changed since it was synchronised, or a folder holding
// anything that is not, is kept under a conflict name instead.
#pragma once

#include "event-handler.h"
#include "file.h"
#include "ustring.h"

class RemoveLocalHandler : public EventHandler {
 public:
  bool FilterEvent() override;
  int Handle() override;

 private:
  // 1 when the event passes, 0 when a filter holds it (its code in `filter_type`).
  int TestRemoveLocalFilter(int& filter_type);
  int HandleFilteredEvent(int filter_type);
  // True when there is nothing to remove: the item is gone already (its rows are dropped),
  // or the removal is older than the state synchronised last.
  bool IsFakeRemoveLocalEvent(const File& local);
  // What a folder holds: 1 when every item below it is recorded and unchanged, 0 when not,
  // ERR_SYS when it cannot be read, ERR_INT when the worker was told to stop.
  int CheckFolderContent(const ustring& full_path, const ustring& path);
  int RemoveToRecycleBin(File& local);
  int Remove(File& local);
};
