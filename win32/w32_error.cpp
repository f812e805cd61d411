/*
 * Keeps one last-error code per thread and translates errno values into Win32 codes for it.
 * SetLastErrorFromErrno reads errno, maps it through ErrnoToWin32, then stores and returns the
 * result. It must run straight after the failed host call, before anything else can change errno.
 */
#include "w32_error.h"

#include <cerrno>

#include "w32_host.h"

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError(void) { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

namespace w32 {

DWORD ErrnoToWin32(int err, bool is_dir_context) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return is_dir_context ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    // An unlisted errno still gives a non-zero code, so a failure is not mistaken for
    // ERROR_SUCCESS.
    default: return ERROR_INVALID_FUNCTION;
  }
}

DWORD SetLastErrorFromErrno(bool is_dir_context) {
  DWORD code = ErrnoToWin32(errno, is_dir_context);
  SetLastError(code);
  return code;
}

}  // namespace w32
