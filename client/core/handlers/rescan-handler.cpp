#include "rescan-handler.h"

#include <set>
#include <string>

#include "event-helper.h"
#include "file-helper.h"
#include "log.h"
#include "proto-error.h"
#include "sync-root.h"

namespace {
const char kLog[] = "worker_debug";

// How many of the rows are on the disk (by path, "/" first).
size_t Present(const FileList& disk, const FileList& rows) {
  std::set<std::string> on_disk;
  for (auto it = disk.rbegin(); it != disk.rend(); ++it) on_disk.insert(it->path.c_str_utf8());
  size_t n = 0;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (!it->path.empty()) n += on_disk.count(it->path.c_str_utf8());
  return n;
}

size_t Count(const FileList& list) {
  size_t n = 0;
  for (auto it = list.rbegin(); it != list.rend(); ++it) n += !it->path.empty();
  return n;
}
}  // namespace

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

  const Registry::Entry& entry = context.GetEntry();
  SyncRoots& roots = SyncRoots::Get();
  // Another folder at the path, or none: its listing says nothing of the synced items. The
  // detector holds the session and rescans once the watched folder is back.
  if (!roots.Intact(entry.sess_id, context.GetLocalWatch())) {
    TLOG(WARNING, kLog, "Worker (%d): '%s' is not the watched folder, nothing queued.\n", id,
         full_path.c_str_utf8());
    return ERR_SYS;
  }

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
  bool merge = (context.GetEvent().m_mode & Event::F_MERGE) != 0;
  if (path == "/" && roots.GuardPending(entry.sess_id)) {
    // The first rescan of a folder that holds none of what was synced (a drive not mounted
    // yet, a folder emptied or replaced while the daemon was down) would remove the whole
    // share in sync mode and fill a stray folder in merge mode: the session waits instead.
    const size_t synced = Count(rows);
    if (synced > 0 && Present(disk, rows) == 0) {
      TLOG(WARNING, kLog, "Worker (%d): none of the %llu synced items is in '%s': nothing is removed, the session waits.\n",
           id, static_cast<unsigned long long>(synced), full_path.c_str_utf8());
      roots.MarkMissing(entry.sess_id, entry.conn_id, SyncRoots::kEmpty);
      return 0;
    }
    roots.GuardPassed(entry.sess_id);
    if (roots.IsMissing(entry.sess_id)) {
      // Back with its items after a hold: what is there is merged, nothing removed.
      roots.MarkPresent(entry.sess_id);
      merge = true;
    }
  }
  if (EventHelper::GenerateEventByDiff(context, path, disk, rows, merge, GetAbortFlag()) == -1) {
    TLOG(NOTICE, kLog, "Worker (%d): Interrupted while rescaning '%s'.\n", id, full_path.c_str_utf8());
    return -1;
  }
  return 0;
}
