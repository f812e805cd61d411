// The rescan of a folder whose state may have drifted from the event database: its whole
// tree on the disk against its rows, every difference becoming an event.
#pragma once
#include <cstddef>

#include "event-handler.h"
#include "file-op-win.h"
#include "flist.h"
#include "ustring.h"

// The walk's visitor: fills a FileList, one builder per folder level.
class FileListBuilder {
 public:
  FileListBuilder(FileList* list, int dir_id, size_t root_len, int worker_id)
      : list(list), dir_id(dir_id), root_len(root_len), worker_id(worker_id) {}
  bool operator()(const DIR_ENTRY& entry, const ustring& full_path);
  // The builder of the folder that the last visit added.
  FileListBuilder ForChild() const { return FileListBuilder(list, child_id, root_len, worker_id); }

  FileList* list;
  int dir_id;       // the walked folder's number in the list (0: the list's root)
  size_t root_len;  // length of the walked root's full path, for the log
  int worker_id;

 private:
  int child_id = -1;
};

class RescanHandler : public EventHandler {
 public:
  bool FilterEvent() override;
  int Handle() override;
};
