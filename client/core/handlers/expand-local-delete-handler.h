// A folder whose local removal could not go to the NAS as a whole: its direct entries on the
// disk against its rows, so that only what is gone is removed on the NAS and what is new or
// changed is uploaded. The folder's own event follows through a callback.
#pragma once

#include "event-handler.h"
#include "flist.h"
#include "ustring.h"

class ExpandLocalDeleteHandler : public EventHandler {
 public:
  bool FilterEvent() override;
  int Handle() override;
  // The direct entries of the full local path `path` (the working directory's name aside):
  // 0 (a folder that is gone lists empty), -1 aborted, -3 the folder is there but cannot be
  // read, or the sync folder is gone.
  int BuildLocalFileListWithoutResursive(const ustring& path, FileList& flist);
};
