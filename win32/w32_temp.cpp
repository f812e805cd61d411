// The user's temporary folder as Windows has it: under the per-user profile, never the host's
// shared /tmp (which the host's TMPDIR and QDir::tempPath() name), so that what one user
// downloads there another cannot plant or swap.
#include <string>

#include "w32_host.h"
#include "win32.h"

DWORD GetTempPathW(DWORD buffer_len, LPWSTR buffer) {
  if (w32::DriveHostFolder('C').empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return 0;
  }
  const std::u16string path =
      u"C:\\Users\\" + w32::Utf8ToUtf16(w32::UserName()) + u"\\AppData\\Local\\Temp\\";
  const DWORD needed = static_cast<DWORD>(path.size() + 1);
  if (!buffer || buffer_len < needed) return needed;
  w32::CopyWide(path, buffer);
  return needed - 1;
}
