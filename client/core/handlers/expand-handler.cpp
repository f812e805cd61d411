#include "expand-handler.h"

#include "event-builder.h"
#include "file-helper.h"
#include "log.h"

namespace {
const char kLog[] = "worker_debug";
}

bool ExpandWalker::operator()(const DIR_ENTRY& entry, const ustring& full_path) {
  TLOG(DEBUG, kLog, "Worker (%d): ExpandWalker push upload event for '%s'.\n", worker_id,
       full_path.c_str_utf8());
  PushUploadEvent(reg, full_path.substr(root_len), entry.type == FT_DIR);
  return true;
}

bool ExpandHandler::FilterEvent() { return GetContext().GetEvent().isExpand(); }

int ExpandHandler::Handle() {
  EventContext& context = GetContext();
  const ustring full_path = context.GetFullPath();
  const ustring path = context.GetPath();
  TLOG(INFO, kLog, "Worker (%d): Expand directory '%s'.\n", GetWorkerId(), full_path.c_str_utf8());
  SetAbortable(false);
  // The sync folder's entries join "/" without a second separator.
  const size_t root_len = path == "/" ? full_path.size() : full_path.size() - path.size();
  ExpandWalker walker(context.GetEntry(), root_len, GetWorkerId());
  // Only uploads come of it, so a folder that cannot be listed is passed over as empty.
  if (FileHelper::Walk<ExpandWalker&>(full_path, context, walker, 0, GetAbortFlag()) == -1) {
    TLOG(NOTICE, kLog, "Worker (%d): Interrupted while expanding directory '%s'.\n", GetWorkerId(),
         full_path.c_str_utf8());
    return -1;
  }
  return 0;
}
