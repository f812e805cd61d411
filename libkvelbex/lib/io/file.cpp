/*
 * Moves bytes at a Win32 handle's own file position, which seek sets and clones share, and reports
 * a failed transfer as -1 with the cause left in the thread's last error.
 */
#include "io/file.h"

#include <climits>

namespace DedarApplication {

ssize_t File::read(void* buf, size_t n) {
  DWORD got = 0;
  // Win32 takes a 32-bit count, so a larger request comes back short and the caller must go on
  // with the rest.
  DWORD want = n > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(n);
  if (!ReadFile(m_fd, buf, want, &got, nullptr)) return -1;
  return static_cast<ssize_t>(got);
}

ssize_t File::write(const void* buf, size_t n) {
  DWORD put = 0;
  DWORD want = n > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(n);
  if (!WriteFile(m_fd, buf, want, &put, nullptr)) return -1;
  return static_cast<ssize_t>(put);
}

int File::sync() { return FlushFileBuffers(m_fd) ? 0 : -1; }

void File::close() {
  if (m_fd != INVALID_HANDLE_VALUE) CloseHandle(m_fd);
  m_fd = INVALID_HANDLE_VALUE;
}

int File::seek(offset_type offset) {
  LARGE_INTEGER pos;
  pos.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(m_fd, pos, nullptr, FILE_BEGIN) ? 0 : -1;
}

int File::error() const { return static_cast<int>(GetLastError()); }

}  // namespace DedarApplication
