/*
 * Compares one folder's direct entries on the disk with the database rows for the same folder and
 * turns the differences into events. Handle lists the disk first and reads the rows only when that
 * listing is complete, because an entry missing from a broken listing would look like a deletion.
 * Both lists then go to EventHelper::GenerateEventByDiff. The callback for the folder's own event
 * is set last, so an aborted or failed run does not set it.
 */
#include "expand-local-delete-handler.h"

#include <cstring>

#include "error-callbacks.h"
#include "event-helper.h"
#include "file-helper.h"
#include "log.h"
#include "proto-error.h"

namespace {
const char kLog[] = "worker_debug";
}

bool ExpandLocalDeleteHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.isLocalSubDirRescan() || e.isLocalSubDirRescanWithStat();
}

// Entries added before a failure or an abort stay in `flist`, so a caller may use the list only
// when the result is 0.
int ExpandLocalDeleteHandler::BuildLocalFileListWithoutResursive(const ustring& path, FileList& flist) {
  TLOG(DEBUG, kLog, "BuildLocalFileListWithoutResursive: Start for path '%s'.\n", path.c_str_utf8());
  DIR_HANDLE dh;
  if (FSOpenDir(path, 1, dh) != 0) {
    TLOG(DEBUG, kLog, "BuildLocalFileListWithoutResursive: Failed to open directory '%s'.\n", path.c_str_utf8());
    return FileHelper::JudgeUnlistedFolder(GetContext().GetLocalWatch(), path, GetLastError());
  }
  const char* working = EventContext::WORKING_DIRECTORY.c_str_utf8();
  const int* abort_flag = GetAbortFlag();
  DIR_ENTRY entry;
  bool started = false;
  int rc;
  while ((rc = FSReadDir(dh, entry)) == 1) {
    // Set even for ".", so a later error counts as a listing that broke off, while an error on the
    // very first read is judged like a folder that could not be opened.
    started = true;
    const char* n = entry.name.c_str_utf8();
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || std::strcmp(n, working) == 0) continue;
    if (abort_flag && *abort_flag) {
      TLOG(NOTICE, kLog, "BuildLocalFileListWithoutResursive: User stopped.\n");
      FSCloseDir(dh);
      return -1;
    }
    ustring name;
    FileList::Attribute attr;
    FileHelper::GetNameAndAttribute(entry, path, name, attr);
    if (entry.type == FT_FILE) {
      flist.AddFile(0, name.c_str_utf8(), attr);
      TLOG(DEBUG, kLog, "BuildLocalFileListWithoutResursive: Add file '%s'. (%u, %llu, %s)\n", name.c_str_utf8(),
           static_cast<unsigned>(attr.mtime), static_cast<unsigned long long>(attr.size),
           attr.acl_hash.c_str_utf8());
    } else if (entry.type == FT_DIR) {
      flist.AddDirectory(0, name.c_str_utf8(), attr);
      TLOG(DEBUG, kLog, "BuildLocalFileListWithoutResursive: Add dir '%s'. (%u, %s)\n", name.c_str_utf8(),
           static_cast<unsigned>(attr.mtime), attr.acl_hash.c_str_utf8());
    }
  }
  // Read before the handle is closed, since closing may overwrite the thread's last error.
  const DWORD error = GetLastError();
  FSCloseDir(dh);
  if (rc == 0) return 0;
  // If two of five entries were read before the error, the other three would pass for deleted, so
  // the partial list is refused.
  if (started) {
    TLOG(ERR, kLog, "BuildLocalFileListWithoutResursive: The listing of '%s' broke off (error %u).\n",
         path.c_str_utf8(), static_cast<unsigned>(error));
    return ERR_SYS;
  }
  TLOG(DEBUG, kLog, "BuildLocalFileListWithoutResursive: Failed to open directory '%s'.\n", path.c_str_utf8());
  // A folder that is gone lists empty; one that cannot be read must not.
  return FileHelper::JudgeUnlistedFolder(GetContext().GetLocalWatch(), path, error);
}

int ExpandLocalDeleteHandler::Handle() {
  EventContext& context = GetContext();
  const ustring path = context.GetPath();
  const ustring local = context.GetEntry().local_path;
  // With the sync folder at "C:/Sync", "/a" gives "C:/Sync/a" and "/" gives "C:/Sync" without a
  // trailing slash.
  const ustring full_path = path == "/" ? local : local + path;
  const int id = GetWorkerId();
  TLOG(INFO, kLog, "Worker (%d): Expand local delete event for '%s'.\n", id, full_path.c_str_utf8());
  SetAbortable(true);

  // Both lists are built on this pool, so it is declared first and destroyed last.
  StringBuffer pool;
  FileList disk(pool);
  FileList rows(pool);
  const int listed = BuildLocalFileListWithoutResursive(full_path, disk);
  if (listed == -1) {
    TLOG(NOTICE, kLog, "Worker (%d): Interrupted while expanding local delete event for '%s'.\n", id,
         path.c_str_utf8());
    return -1;
  }
  if (listed != 0) {
    TLOG(ERR, kLog, "Worker (%d): Cannot list '%s', nothing queued.\n", id, full_path.c_str_utf8());
    return ERR_SYS;
  }
  context.GetEventDatabaseSafe().getFileListWithoutRecursive(&rows, path);
  if (EventHelper::GenerateEventByDiff(context, path, disk, rows, false, GetAbortFlag()) == -1) {
    TLOG(NOTICE, kLog, "Worker (%d): Interrupted while expanding local delete event for '%s'.\n", id,
         path.c_str_utf8());
    return -1;
  }
  SetCallback(new CreateDirSelfEventCallback);
  return 0;
}
