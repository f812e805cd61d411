/*
 * Translates server reply errors into client codes and examines local paths as text or against the
 * disk. The error conversion and the drive-root test depend on their argument alone, while
 * FindCaseTwin queries the file system once per path component, from the sync folder downwards,
 * and stops at the first answer.
 */
#include "handler-helper.h"

#include "file-op-win.h"
#include "proto-error.h"
#include "win32.h"

int HandlerHelper::ConvertResponseErrorToHandlerError(uint32_t error) {
  // Single codes go first because the switch below sees only the class: a view error listed here
  // would otherwise come back as the general ERR_VIEW.
  switch (error) {
    case SPROTO_ERR_ACCESS_DENY:
      return ERR_PERMISS;
    case SPROTO_ERR_VIEW_INVALID_PATH:
      return ERR_VIEW_PATH;
    case SPROTO_ERR_READ_ONLY:
      return ERR_PERMISS_READ_ONLY;
    case SPROTO_ERR_NOT_MOUNTED:
      return ERR_NOT_MOUNTED;
    case SPROTO_ERR_QUOTA:
      return ERR_QUOTA;
    case SPROTO_ERR_DISKFULL:
      return ERR_DISKFULL;
    case SPROTO_ERR_UPLOAD_NO_ACCESS:
      return ERR_NO_ACCESS_PERM;
    case SPROTO_ERR_UPLOAD_NO_PERMISSION:
      return ERR_NO_UPLOAD_PERM;
    default:
      break;
  }
  // The top four of the low 16 bits name the class, so 0x3012 is handled as 0x3000.
  switch (error & 0xF000) {
    case 0x1000:  // user
    case 0x2000:  // session
      return ERR_AUTH;
    case 0x3000:  // view
      return ERR_VIEW;
    case 0x5000:  // version
      return ERR_VERSION;
    case 0x8000:  // download
    case 0x9000:  // upload
    case 0xA000:  // remove
      return ERR_INT;
    default:  // none, system, conflict, internal, resume and above
      return ERR_OK;
  }
}

bool HandlerHelper::IsDriveRoot(const ustring& full_path) {
  ustring rest = full_path;
  // The prefix must go before the size test: "\\?\C:\" has 7 characters and leaves "C:\" with 3.
  if (rest.size() > 4 && rest.compare(ustring("\\\\?\\"), 4) == 0) rest = rest.substr(4);
  if (rest.size() != 2 && rest.size() != 3) return false;
  const char letter = rest[0];
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
  if (rest[1] != ':') return false;
  return rest.size() == 2 || rest[2] == '\\' || rest[2] == '/';
}

ustring HandlerHelper::FindCaseTwin(const ustring& root, const ustring& full_path) {
  if (full_path.length() <= root.length()) return ustring();
  const ustring rest = full_path.substr(root.length());
  const char* p = rest.c_str_utf8();
  const ustring::size_type n = rest.length();
  ustring::size_type start = 0;
  while (start < n) {
    while (start < n && (p[start] == '/' || p[start] == '\\')) ++start;
    if (start >= n) break;
    ustring::size_type end = start;
    while (end < n && p[end] != '/' && p[end] != '\\') ++end;
    // Earlier components matched their stored names, so this asked text, up to and including the
    // separator, is also the stored spelling below the root.
    const ustring folder = full_path.substr(0, root.length() + start);
    const ustring asked = rest.substr(start, end - start);
    // The layer finds the exact name first, else one in another case, and reports the
    // name stored on disk.
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(get_extened_path(folder + asked).c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return ustring();  // nothing deeper exists
    FindClose(h);
    const ustring stored(fd.cFileName);
    // For root "C:/w" and path "C:/w/Docs/a.txt", a stored "docs" gives "C:/w/docs", and "a.txt"
    // is not looked up.
    if (stored != asked) return folder + stored;
    start = end;
  }
  return ustring();
}
