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
#include "w32_handles.h"
#include "w32_paths.h"
#include "w32_text.h"

namespace {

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

// Streams in text mode go through a cookie that translates line ends; the registry lets
// _fileno find their descriptor.
struct TextCookie {
  int fd;
  bool pending_cr = false;
};

std::mutex g_text_lock;
std::unordered_map<FILE*, int>& TextStreams() {
  static auto* m = new std::unordered_map<FILE*, int>;
  return *m;
}

ssize_t TextRead(void* c, char* buf, size_t size) {
  auto* tc = static_cast<TextCookie*>(c);
  if (size == 0) return 0;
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

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

ssize_t TextWrite(void* c, const char* buf, size_t size) {
  auto* tc = static_cast<TextCookie*>(c);
  char out[16384];
  size_t o = 0;
  for (size_t i = 0; i < size; ++i) {
    if (o + 2 > sizeof out) {
      if (!WriteAll(tc->fd, out, o)) return -1;
      o = 0;
    }
    if (buf[i] == '\n') out[o++] = '\r';
    out[o++] = buf[i];
  }
  if (o && !WriteAll(tc->fd, out, o)) return -1;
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
  int r = ::close(tc->fd);
  delete tc;
  return r;
}

FILE* OpenStream(int fd, const ParsedMode& p, const char* mode) {
  if (!p.text) {
    std::string m;
    m += mode[0];
    if (p.flags & O_RDWR) m += '+';
    return fdopen(fd, m.c_str());
  }
  auto* tc = new TextCookie{fd};
  cookie_io_functions_t io{TextRead, TextWrite, TextSeek, TextClose};
  std::string m;
  m += mode[0];
  if (p.flags & O_RDWR) m += '+';
  FILE* fp = fopencookie(tc, m.c_str(), io);
  if (!fp) {
    delete tc;
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_text_lock);
  TextStreams()[fp] = fd;
  return fp;
}

std::string Narrow(const WCHAR* s) { return w32::Utf16ToUtf8(s); }

bool HostPath(const WCHAR* path, std::string& host) {
  if (!path || !*path) {
    errno = ENOENT;
    return false;
  }
  if (!w32::ResolvePath(path, host)) {
    errno = ENOENT;
    return false;
  }
  return true;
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
  std::string host;
  if (!HostPath(path, host)) return nullptr;
  int fd = ::open(host.c_str(), p.flags, 0666);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    errno = EACCES;
    return nullptr;
  }
  FILE* fp = OpenStream(fd, p, mode.c_str());
  if (!fp) {
    int e = errno;
    ::close(fd);
    errno = e;
  }
  return fp;
}

FILE* _wfdopen(int fd, const WCHAR* mode) { return _fdopen_mode(fd, Narrow(mode).c_str()); }

int _fileno(FILE* fp) {
  {
    std::lock_guard<std::mutex> g(g_text_lock);
    auto& m = TextStreams();
    auto it = m.find(fp);
    if (it != m.end()) {
      // A closed stream's address may be reused by a binary one: trust only a live entry.
      int fd = it->second;
      if (fcntl(fd, F_GETFD) >= 0 && fileno(fp) < 0) return fd;
      m.erase(it);
    }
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

int _open_osfhandle(intptr_t handle, int) {
  auto obj = w32::DetachHandle(reinterpret_cast<HANDLE>(handle));
  if (!obj || obj->fd < 0) {
    errno = EBADF;
    return -1;
  }
  // The descriptor now belongs to the C runtime; closing it there closes the file.
  obj->owns_fd = false;
  return obj->fd;
}

int _wrename(const WCHAR* from, const WCHAR* to) {
  std::string a, b;
  if (!HostPath(from, a) || !HostPath(to, b)) return -1;
  return w32::RenameNoReplace(a, b);
}

int _wremove(const WCHAR* path) {
  std::string host;
  if (!HostPath(path, host)) return -1;
  struct stat st;
  if (lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  return ::unlink(host.c_str());
}

int _wunlink(const WCHAR* path) { return _wremove(path); }
