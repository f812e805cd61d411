#include "rescan-handler.h"

#include "event-helper.h"
#include "file-helper.h"
#include "log.h"
#include "proto-error.h"

namespace {
const char kLog[] = "worker_debug";
}

bool FileListBuilder::operator()(const DIR_ENTRY& entry, const ustring& full_path) {
  ustring name;
  FileList::Attribute attr;
  FileHelper::GetNameAndAttribute(entry, full_path, name, attr);
  const char* shown = full_path.size() > root_len ? full_path.c_str_utf8() + root_len : "";
  if (entry.type != FT_DIR) {
    list->AddFile(dir_id, name.c_str_utf8(), attr);
    TLOG(DEBUG, kLog, "Worker (%d): Local list add file '%s'.\n", worker_id, shown);
    return true;
  }
  child_id = list->AddDirectory(dir_id, name.c_str_utf8(), attr);
  if (child_id < 0) {
    TLOG(DEBUG, kLog, "Worker (%d): Local list fail to add directory '%s'.\n", worker_id, shown);
    return false;
  }
  TLOG(DEBUG, kLog, "Worker (%d): Local list add directory '%s'.\n", worker_id, shown);
  return true;
}

bool RescanHandler::FilterEvent() { return GetContext().GetEvent().isRescan(); }

int RescanHandler::Handle() {
  EventContext& context = GetContext();
  const ustring full_path = context.GetFullPath();
  const ustring path = context.GetPath();
  const int id = GetWorkerId();
  TLOG(INFO, kLog, "Worker (%d): Rescan directory '%s'.\n", id, full_path.c_str_utf8());
  SetAbortable(false);

  StringBuffer pool;
  FileList disk(pool);
  FileList rows(pool);
  // A folder that cannot be listed would read as emptied and turn its rows into removals.
  int flag = FileHelper::WALK_OPT_EXT_INFO | FileHelper::WALK_OPT_STOP_UNREADABLE;
  if (context.GetEntry().isMSDOS) flag |= FileHelper::WALK_OPT_CUT_MTIME;
  const int walked =
      FileHelper::Walk(full_path, context, FileListBuilder(&disk, 0, full_path.size(), id), flag, GetAbortFlag());
  if (walked == -1) {
    TLOG(NOTICE, kLog, "Worker (%d): Interrupted while rescaning '%s'.\n", id, full_path.c_str_utf8());
    return -1;
  }
  if (walked != 0) {
    TLOG(ERR, kLog, "Worker (%d): Cannot list '%s' whole, nothing queued.\n", id, full_path.c_str_utf8());
    return ERR_SYS;
  }
  context.GetEventDatabaseSafe().getFileList(&rows, path);
  const bool merge = (context.GetEvent().m_mode & Event::F_MERGE) != 0;
  if (EventHelper::GenerateEventByDiff(context, path, disk, rows, merge, GetAbortFlag()) == -1) {
    TLOG(NOTICE, kLog, "Worker (%d): Interrupted while rescaning '%s'.\n", id, full_path.c_str_utf8());
    return -1;
  }
  return 0;
}
