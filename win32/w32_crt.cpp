#include "w32_crt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "w32_error.h"
#include "w32_files.h"
#include "w32_handle_table.h"
#include "w32_handles.h"
#include "w32_host.h"
#include "w32_lookup.h"
#include "w32_paths.h"
#include "w32_text.h"

namespace w32 {

bool WriteAll(int fd, const char* p, size_t n, size_t* done) {
  if (done) *done = 0;
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (done) *done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace w32

namespace {

using w32::WriteAll;

struct ParsedMode {
  int flags = 0;
  bool text = true;
  bool ok = false;
};

ParsedMode ParseMode(const char* m) {
  ParsedMode p;
  if (!m || !*m) return p;
  switch (m[0]) {
    case 'r': p.flags = O_RDONLY; break;
    case 'w': p.flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': p.flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: return p;
  }
  for (const char* c = m + 1; *c && *c != ','; ++c) {
    switch (*c) {
      case '+': p.flags = (p.flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR; break;
      case 'b': p.text = false; break;
      case 't': p.text = true; break;
      case 'x': p.flags |= O_EXCL; break;
      case 'N': p.flags |= O_CLOEXEC; break;
      case 'c': case 'n': case 'S': case 'R': case 'T': case 'D': break;
      default: return p;
    }
  }
  p.ok = true;
  return p;
}

// Every stream goes through a cookie, so that closing it closes its descriptor the layer's
// way (releasing the share record of a descriptor that owns one). Text streams translate line
// ends there. The registry lets _fileno find a stream's descriptor.
struct TextCookie {
  int fd;
  bool text = true;
  bool pending_cr = false;
  FILE* fp = nullptr;
};

std::mutex g_text_lock;
// Holding the cookie here also keeps it reachable for a stream that stays open until exit.
std::unordered_map<FILE*, TextCookie*>& TextStreams() {
  static auto* m = new std::unordered_map<FILE*, TextCookie*>;
  return *m;
}

// Descriptors that own a handle's object (from _open_osfhandle): closing the descriptor
// closes the object, its share record included.
std::mutex g_owner_lock;
std::unordered_map<int, std::shared_ptr<w32::HandleObject>>& FdOwners() {
  static auto* m = new std::unordered_map<int, std::shared_ptr<w32::HandleObject>>;
  return *m;
}

void AdoptFd(int fd, std::shared_ptr<w32::HandleObject> obj) {
  std::shared_ptr<w32::HandleObject> stale;
  {
    std::lock_guard<std::mutex> g(g_owner_lock);
    auto& slot = FdOwners()[fd];
    // An owner still recorded for this number lost its descriptor to a plain close(): it
    // must not close the new one when it goes.
    stale = std::move(slot);
    if (stale) stale->fd = -1;
    slot = std::move(obj);
  }
}

int CloseFd(int fd) {
  std::shared_ptr<w32::HandleObject> owner;
  {
    std::lock_guard<std::mutex> g(g_owner_lock);
    auto it = FdOwners().find(fd);
    if (it != FdOwners().end()) {
      owner = std::move(it->second);
      FdOwners().erase(it);
    }
  }
  if (!owner) return ::close(fd);
  owner.reset();  // the last user closes the descriptor and releases the share record
  return 0;
}

ssize_t TextRead(void* c, char* buf, size_t size) {
  auto* tc = static_cast<TextCookie*>(c);
  if (size == 0) return 0;
  if (!tc->text) {
    ssize_t n;
    do {
      n = ::read(tc->fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  char raw[8192];
  size_t produced = 0;
  while (produced == 0) {
    size_t room = size - produced;
    size_t want = room - (tc->pending_cr ? 1 : 0);
    if (want == 0) want = 1;
    if (want > sizeof raw) want = sizeof raw;
    ssize_t n;
    do {
      n = ::read(tc->fd, raw, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    if (n == 0) {
      if (tc->pending_cr) {
        buf[produced++] = '\r';
        tc->pending_cr = false;
      }
      return static_cast<ssize_t>(produced);
    }
    for (ssize_t i = 0; i < n; ++i) {
      char b = raw[i];
      if (tc->pending_cr) {
        tc->pending_cr = false;
        if (b == '\n') {
          buf[produced++] = '\n';
          continue;
        }
        buf[produced++] = '\r';
      }
      if (b == '\r') {
        tc->pending_cr = true;
        continue;
      }
      buf[produced++] = b;
    }
  }
  return static_cast<ssize_t>(produced);
}

ssize_t TextWrite(void* c, const char* buf, size_t size) {
  auto* tc = static_cast<TextCookie*>(c);
  // A failed write reports what got out, not -1: the C library takes -1 from a cookie for an
  // unbuffered stream as a complete write.
  if (size > 0 && w32::FullDiskRefuses(tc->fd)) {
    errno = ENOSPC;
    return 0;
  }
  if (!tc->text) {
    size_t done = 0;
    WriteAll(tc->fd, buf, size, &done);
    return static_cast<ssize_t>(done);
  }
  char out[16384];
  size_t o = 0;
  for (size_t i = 0; i < size; ++i) {
    if (o + 2 > sizeof out) {
      if (!WriteAll(tc->fd, out, o)) return 0;
      o = 0;
    }
    if (buf[i] == '\n') out[o++] = '\r';
    out[o++] = buf[i];
  }
  if (o && !WriteAll(tc->fd, out, o)) return 0;
  return static_cast<ssize_t>(size);
}

int TextSeek(void* c, off64_t* off, int whence) {
  auto* tc = static_cast<TextCookie*>(c);
  off64_t r = ::lseek64(tc->fd, *off, whence);
  if (r < 0) return -1;
  tc->pending_cr = false;
  *off = r;
  return 0;
}

int TextClose(void* c) {
  auto* tc = static_cast<TextCookie*>(c);
  {
    std::lock_guard<std::mutex> g(g_text_lock);
    TextStreams().erase(tc->fp);
  }
  int r = CloseFd(tc->fd);
  delete tc;
  return r;
}

FILE* OpenStream(int fd, const ParsedMode& p, const char* mode) {
  auto* tc = new TextCookie{fd};
  tc->text = p.text;
  cookie_io_functions_t io{TextRead, TextWrite, TextSeek, TextClose};
  std::string m;
  m += mode[0];
  if (p.flags & O_RDWR) m += '+';
  // As fdopen does: a stream for appending appends whatever the descriptor was opened with.
  if (mode[0] == 'a') fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
  std::lock_guard<std::mutex> g(g_text_lock);
  FILE* fp = fopencookie(tc, m.c_str(), io);
  if (!fp) {
    delete tc;
    return nullptr;
  }
  tc->fp = fp;
  TextStreams()[fp] = tc;
  return fp;
}

// errno for the last error of a failed layer call, as the C runtime maps them.
int ErrnoOfLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
      return ENOMEM;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    default:
      return EINVAL;
  }
}

std::string Narrow(const WCHAR* s) { return w32::Utf16ToUtf8(s); }

bool GivenPath(const WCHAR* path) {
  if (path && *path) return true;
  errno = ENOENT;
  return false;
}

}  // namespace

FILE* _fdopen_mode(int fd, const char* mode) {
  ParsedMode p = ParseMode(mode);
  if (!p.ok) {
    errno = EINVAL;
    return nullptr;
  }
  return OpenStream(fd, p, mode);
}

FILE* _wfopen(const WCHAR* path, const WCHAR* wmode) {
  std::string mode = Narrow(wmode);
  ParsedMode p = ParseMode(mode.c_str());
  if (!p.ok) {
    errno = EINVAL;
    return nullptr;
  }
  if (!GivenPath(path)) return nullptr;
  // As the C runtime does: read and write shared, delete not, so the file can be neither
  // renamed nor removed while the stream is open; a read-only file refuses writing.
  bool rw = (p.flags & O_ACCMODE) == O_RDWR;
  DWORD access, disposition;
  switch (mode[0]) {
    case 'r':
      access = GENERIC_READ | (rw ? GENERIC_WRITE : 0);
      disposition = OPEN_EXISTING;
      break;
    case 'w':
      access = GENERIC_WRITE | (rw ? GENERIC_READ : 0);
      disposition = (p.flags & O_EXCL) ? CREATE_NEW : CREATE_ALWAYS;
      break;
    default:  // 'a': appending only, wherever the stream was moved to
      access = FILE_APPEND_DATA | (rw ? GENERIC_READ : 0);
      disposition = (p.flags & O_EXCL) ? CREATE_NEW : OPEN_ALWAYS;
      break;
  }
  HANDLE h = CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = ErrnoOfLastError();
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    CloseHandle(h);
    errno = EBADF;
    return nullptr;
  }
  // Kept close-on-exec like every descriptor of the layer ("N" or not): the programs started
  // through QProcess would get every one otherwise. SetHandleInformation makes one
  // inheritable on purpose.
  FILE* fp = OpenStream(fd, p, mode.c_str());
  if (!fp) {
    int e = errno;
    CloseFd(fd);
    errno = e;
  }
  return fp;
}

FILE* _wfdopen(int fd, const WCHAR* mode) { return _fdopen_mode(fd, Narrow(mode).c_str()); }

int _fileno(FILE* fp) {
  {
    // Entries go when their stream closes, so a reused address finds no stale one.
    std::lock_guard<std::mutex> g(g_text_lock);
    auto& m = TextStreams();
    auto it = m.find(fp);
    if (it != m.end()) return it->second->fd;
  }
  return fileno(fp);
}

intptr_t _get_osfhandle(int fd) {
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
    errno = EBADF;
    return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
  }
  static std::mutex lock;
  static auto* borrowed = new std::unordered_map<int, HANDLE>;
  std::lock_guard<std::mutex> g(lock);
  auto it = borrowed->find(fd);
  if (it != borrowed->end()) {
    auto obj = w32::LookupHandle(it->second);
    if (obj && obj->fd == fd) return reinterpret_cast<intptr_t>(it->second);
  }
  auto obj = std::make_shared<w32::HandleObject>();
  obj->fd = fd;
  obj->owns_fd = false;
  HANDLE h = w32::RegisterHandle(obj);
  (*borrowed)[fd] = h;
  return reinterpret_cast<intptr_t>(h);
}

int _open_osfhandle(intptr_t handle, int flags) {
  auto obj = w32::LookupHandle(reinterpret_cast<HANDLE>(handle));
  if (!obj || obj->fd < 0 || !obj->owns_fd) {
    errno = EBADF;
    return -1;
  }
  if ((flags & _O_APPEND) && fcntl(obj->fd, F_SETFL, fcntl(obj->fd, F_GETFL) | O_APPEND) != 0) return -1;
  // The descriptor takes the handle's object, its share record and the duty to close it:
  // closing the descriptor (or the stream made on it) closes the file.
  obj = w32::DetachHandle(reinterpret_cast<HANDLE>(handle));
  if (!obj) {
    errno = EBADF;
    return -1;
  }
  int fd = obj->fd;
  AdoptFd(fd, std::move(obj));
  return fd;
}

int _close(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  return CloseFd(fd);
}

int _wrename(const WCHAR* from, const WCHAR* to) {
  if (!GivenPath(from) || !GivenPath(to)) return -1;
  // The checks of a move: an open handle that refuses deletion keeps its file in place.
  if (MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED)) return 0;
  errno = ErrnoOfLastError();
  return -1;
}

int _wremove(const WCHAR* path) {
  if (!GivenPath(path)) return -1;
  if (DeleteFileW(path)) return 0;
  errno = ErrnoOfLastError();
  return -1;
}

int _wunlink(const WCHAR* path) { return _wremove(path); }

namespace {

mode_t OwnerOnly(mode_t mode) { return (mode & S_IRWXU) | S_IRUSR; }

}  // namespace

namespace w32 {

BOOL RestrictToOwner(FILE* fp) {
  int fd = fp ? _fileno(fp) : -1;
  struct stat st;
  if (fd < 0 || w32::HostFstat(fd, &st) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (fchmod(fd, OwnerOnly(st.st_mode)) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL RestrictToOwner(const WCHAR* path) {
  std::string host;
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (!ResolvePath(path, host)) return FALSE;
  struct stat st;
  if (w32::HostStat(host.c_str(), &st) != 0 || chmod(host.c_str(), OwnerOnly(st.st_mode)) != 0) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  return TRUE;
}

}  // namespace w32
