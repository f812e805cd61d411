#include "handler-helper.h"

#include "proto-error.h"

int HandlerHelper::ConvertResponseErrorToHandlerError(uint32_t error) {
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
  if (rest.size() > 4 && rest.compare(ustring("\\\\?\\"), 4) == 0) rest = rest.substr(4);
  if (rest.size() != 2 && rest.size() != 3) return false;
  const char letter = rest[0];
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
  if (rest[1] != ':') return false;
  return rest.size() == 2 || rest[2] == '\\' || rest[2] == '/';
}
