#include "absence-helper.h"

#include "file-op-win.h"
#include "log.h"
#include "policy.h"
#include "win32.h"

namespace {

ustring ParentOf(const ustring& path) {
  const size_t slash = path.rfind('/');
  if (slash == ustring::npos || slash == 0) return ustring("/");
  return path.substr(0, slash);
}

ustring NameOf(const ustring& path) {
  const size_t slash = path.rfind('/');
  return slash == ustring::npos ? path : path.substr(slash + 1);
}

ustring Join(const ustring& local_watch, const ustring& path) {
  return path == "/" ? local_watch : local_watch + path;
}

// The folder can be listed. A drive root without entries answers "not found": it is empty.
bool Listable(const ustring& folder) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(get_extened_path(folder + "/*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  FindClose(h);
  return true;
}

// The name under which the system holds the item, which a lookup finds in any letter case.
bool StoredName(const ustring& full_path, ustring& name) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(get_extened_path(full_path).c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  name = ustring(fd.cFileName);
  FindClose(h);
  return true;
}

}  // namespace

AbsenceHelper::Result AbsenceHelper::Check(const ustring& local_watch, const ustring& path) {
  if (!IsValidSyncFolder(local_watch)) return kCannotTell;
  ustring at = path;
  // Past the first round `at` is a folder above the item, which must be absent too.
  for (bool is_item = true;; is_item = false) {
    if (at.empty() || at == "/") return is_item ? kPresent : kCannotTell;
    const ustring full = Join(local_watch, at);
    const DWORD attributes = GetFileAttributesW(get_extened_path(full).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!is_item) {
        // A file where a folder above the item was: the item cannot be there. A folder that is
        // there contradicts the lookup below it.
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kCannotTell : kGone;
      }
      // Found without regard to letter case: only the same name is this item.
      ustring stored;
      if (!StoredName(full, stored)) return kCannotTell;
      return stored == NameOf(at) ? kPresent : kGone;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND)
      return Listable(Join(local_watch, ParentOf(at))) ? kGone : kCannotTell;
    if (error != ERROR_PATH_NOT_FOUND) return kCannotTell;
    at = ParentOf(at);
  }
}

bool AbsenceHelper::IsMissingUnconfirmed(bool exists, const ustring& local_watch, const ustring& path,
                                         int worker_id) {
  if (exists || Check(local_watch, path) == kGone) return false;
  TLOG(WARNING, "worker_debug", "Worker (%d): Cannot tell whether '%s' is gone, try again later.\n", worker_id,
       path.c_str_utf8());
  return true;
}
