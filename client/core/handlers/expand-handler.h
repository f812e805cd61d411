// The expansion of a folder that is new on the disk: every folder and file below it is
// queued for upload while the walk goes.
#pragma once
#include <cstddef>

#include "event-handler.h"
#include "file-op-win.h"
#include "registry.h"
#include "ustring.h"

// The walk's visitor: one upload per entry. Shared by reference across the walk's levels.
class ExpandWalker {
 public:
  ExpandWalker(const Registry::Entry& entry, size_t root_len, int worker_id)
      : reg(entry), root_len(root_len), worker_id(worker_id) {}
  bool operator()(const DIR_ENTRY& entry, const ustring& full_path);
  ExpandWalker& ForChild() { return *this; }

  Registry::Entry reg;
  size_t root_len;  // cut this many bytes off a full path to get the path inside the sync folder
  int worker_id;
};

class ExpandHandler : public EventHandler {
 public:
  bool FilterEvent() override;
  int Handle() override;
};
