// Telling a folder that is gone from one that cannot be read, once its listing failed: a gone
// folder's recorded contents really are deleted, an unreadable one's must be left alone.
#include "file-helper.h"
#include "log.h"
#include "policy.h"

namespace {

const char kLog[] = "worker_debug";
const int kErrSys = -3;

// Without trailing separators, so "T:\s1\" and "T:\s1" are one folder.
ustring Bare(const ustring& path) {
  size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  return path.substr(0, end);
}

}  // namespace

int FileHelper::JudgeUnlistedFolder(const ustring& sync_folder, const ustring& folder, DWORD error) {
  // A folder with no entries at all (a drive root lists no "." and "..") fails its listing
  // with "file not found" while the folder itself is there.
  if (error == ERROR_FILE_NOT_FOUND) {
    const DWORD attributes = GetFileAttributesW(get_extened_path(folder).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  }
  const ustring root = Bare(sync_folder);
  const ustring bare = Bare(folder);
  if (ustring::compare(root, bare, true) == 0) {
    TLOG(ERR, kLog, "The sync folder '%s' cannot be listed (error %u).\n", folder.c_str_utf8(),
         static_cast<unsigned>(error));
    return kErrSys;
  }
  const size_t cut = bare.find_last_of("/\\");
  if (cut == ustring::npos || cut < root.size() || cut + 1 >= bare.size()) {
    TLOG(ERR, kLog, "'%s' is not below the sync folder '%s'.\n", folder.c_str_utf8(),
         sync_folder.c_str_utf8());
    return kErrSys;
  }
  const ustring parent = bare.substr(0, cut);
  const ustring name = bare.substr(cut + 1);

  DIR_HANDLE dh;
  FSOpenDir(parent, 0, dh);
  DIR_ENTRY entry;
  bool started = false;
  bool found = false;
  int rc;
  // Lookups ignore case where the exact name is missing, so any case counts as there.
  while ((rc = FSReadDir(dh, entry)) == 1) {
    started = true;
    if (ustring::compare(entry.name, name, true) == 0) {
      found = true;
      break;
    }
  }
  const DWORD parent_error = GetLastError();
  FSCloseDir(dh);
  if (found) {
    TLOG(ERR, kLog, "The folder '%s' is there but cannot be listed (error %u).\n", folder.c_str_utf8(),
         static_cast<unsigned>(error));
    return kErrSys;
  }
  if (rc < 0) {
    if (started) {
      TLOG(ERR, kLog, "The listing of '%s' broke off (error %u).\n", parent.c_str_utf8(),
           static_cast<unsigned>(parent_error));
      return kErrSys;
    }
    return JudgeUnlistedFolder(sync_folder, parent, parent_error);
  }
  if (!IsValidSyncFolder(sync_folder)) {
    TLOG(ERR, kLog, "The sync folder '%s' is not usable any more.\n", sync_folder.c_str_utf8());
    return kErrSys;
  }
  TLOG(DEBUG, kLog, "The folder '%s' is gone: its listing is empty.\n", folder.c_str_utf8());
  return 0;
}

int FileHelper::ListingFailed(const ustring& sync_folder, const ustring& folder, bool started,
                              DWORD error, bool strict) {
  if (!strict) {
    TLOG(NOTICE, kLog, "Cannot list '%s' (error %u), taken as empty.\n", folder.c_str_utf8(),
         static_cast<unsigned>(error));
    return 0;
  }
  if (started) {
    TLOG(ERR, kLog, "The listing of '%s' broke off (error %u).\n", folder.c_str_utf8(),
         static_cast<unsigned>(error));
    return kErrSys;
  }
  return JudgeUnlistedFolder(sync_folder, folder, error);
}
