/*
 * Reads the folder's direct rows up to the removal's sync id and pushes one server removal for
 * each, carrying that same id as both sync id and max id. The callback for the folder's own event
 * is set only after the loop has run to its end.
 */
#include "expand-server-delete-handler.h"

#include "error-callbacks.h"
#include "event-builder.h"
#include "flist.h"
#include "log.h"

namespace {
const char kLog[] = "worker_debug";
}

bool ExpandServerDeleteHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.isServerSubDirRescan() || e.isServerSubDirRescanWithStat();
}

int ExpandServerDeleteHandler::Handle() {
  EventContext& context = GetContext();
  SetAbortable(true);
  const Event& event = context.GetEvent();
  const ustring path = event.m_path;
  const uint64_t sync_id = event.m_sync_id;
  StringBuffer pool;
  FileList rows(pool);
  context.GetEventDatabaseSafe().getFileListWithoutRecursive(&rows, path, sync_id);
  // For "/" the prefix is empty, so a row "/a" stays "/a" and does not become "//a".
  const ustring prefix = path == "/" ? ustring() : path;
  const Registry::Entry& entry = context.GetEntry();
  const int* abort_flag = GetAbortFlag();
  for (FileList::reverse_iterator it = rows.rbegin(); it != rows.rend(); ++it) {
    if (abort_flag && *abort_flag) {
      TLOG(NOTICE, kLog, "Worker (%d): Interrupted while expanding server delete event (%s).\n", GetWorkerId(),
           path.c_str_utf8());
      return -1;
    }
    PushServerRemoveEvent(entry, prefix + it->path, it->is_dir(), sync_id, sync_id);
  }
  SetErrorAction(ACTION_DEFAULT, new CreateDirSelfEventCallback);
  return 0;
}
