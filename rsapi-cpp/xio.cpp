/*
 * Moves bytes between Windows file handles and memory in three layers: direct handle calls, a ring
 * buffer, and a reader/writer that pairs two such rings over one handle. Reads block and follow
 * the file pointer, while writes are overlapped appends that fd_write starts and then waits for.
 * The buffered layer borrows its handle, so the caller closes it, and must flush first because
 * unloading discards unwritten bytes.
 */
#include "xio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

void rs_diagnostic(const char* unit, int line, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Longer messages are cut to 1023 characters plus the terminator.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // One call per line, so that lines of several threads do not mix.
  fprintf(stderr, "%s (%d): %s\n", unit, line, text);
}

fd_aio_t::fd_aio_t() {
  memset(&overlap, 0, sizeof overlap);
  event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr || event == INVALID_HANDLE_VALUE) {
    XIO_DIAG("CreateEvent: Error Code %d", static_cast<int>(GetLastError()));
    // Throwing here means the destructor never runs for this object, so it only ever closes a real
    // event.
    throw std::bad_alloc();
  }
}

fd_aio_t::~fd_aio_t() { CloseHandle(event); }

buffer_t::buffer_t(uint32_t cap) : capacity(cap ? cap : kDefaultCapacity) {
  data = static_cast<uint8_t*>(malloc(capacity));
  if (!data) {
    XIO_DIAG("malloc: Error Code %d", ENOMEM);
    throw std::bad_alloc();
  }
}

buffer_t::~buffer_t() { free(data); }

fd_bio_t::~fd_bio_t() { fd_bio_unload(*this); }

bool fd_is_open(const fd_t& fd) { return fd.handle != INVALID_HANDLE_VALUE; }

// Stores the handle only on success; on failure fd is left as it was. An earlier handle in fd is
// not closed here, so pass one that is not open.
static int OpenFile(const ustring& path, fd_t& fd, DWORD access, DWORD disposition, DWORD flags) {
  HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    XIO_DIAG("CreateFile: Error Code %d", static_cast<int>(GetLastError()));
    return -1;
  }
  fd.handle = h;
  return 0;
}

int fd_open_read(const ustring& path, fd_t& fd) {
  // Without the overlapped flag, ReadFile blocks and advances the file pointer, which fd_read and
  // fd_seek rely on.
  return OpenFile(path, fd, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
}

int fd_open_write(const ustring& path, fd_t& fd) {
  // CREATE_ALWAYS empties an existing file. The handle is overlapped, so writes to it need an
  // OVERLAPPED record, as fd_aio_write supplies.
  return OpenFile(path, fd, GENERIC_WRITE, CREATE_ALWAYS,
                  FILE_FLAG_OVERLAPPED | FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL);
}

// Can be called twice on the same fd_t, but copies of it, such as the one in fd_bio_t, keep the
// stale handle value.
void fd_close(fd_t& fd) {
  if (!fd_is_open(fd)) return;
  CloseHandle(fd.handle);
  fd.handle = INVALID_HANDLE_VALUE;
}

int64_t fd_read(const fd_t& fd, void* buffer, uint32_t length) {
  DWORD n = 0;
  if (!ReadFile(fd.handle, buffer, length, &n, nullptr)) {
    XIO_DIAG("ReadFile: Error Code %d", static_cast<int>(GetLastError()));
    return -1;
  }
  return n;
}

// Moves only the handle's position. Bytes already read ahead into an fd_bio_t stay there and would
// be returned first.
int fd_seek(const fd_t& fd, uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(fd.handle, to, nullptr, FILE_BEGIN)) {
    XIO_DIAG("SetFilePointer: Error Code %d", static_cast<int>(GetLastError()));
    return -1;
  }
  return 0;
}

int fd_sync(const fd_t& fd) {
  if (!fd_is_open(fd)) return -1;
  if (!FlushFileBuffers(fd.handle)) {
    XIO_DIAG("FlushFileBuffers: Error Code %d", static_cast<int>(GetLastError()));
    return -1;
  }
  return 0;
}

int fd_stat(const fd_t& fd, uint64_t& size) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(fd.handle, &info)) {
    XIO_DIAG("GetFileInformationByHandle: Error Code %d", static_cast<int>(GetLastError()));
    return -1;
  }
  size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return 0;
}

// Starts a write and returns before it may be complete: the buffer and aio must stay alive and
// untouched until fd_aio_wait returns. Since the record is wiped here, an aio can carry just one
// write at a time.
int fd_aio_write(fd_aio_t& aio, const fd_t& fd, const void* buffer, uint32_t length) {
  // The event is manual-reset and would still be signaled from the previous write.
  ResetEvent(aio.event);
  memset(&aio.overlap, 0, sizeof aio.overlap);
  aio.overlap.hEvent = aio.event;
  // An offset with both halves all ones tells WriteFile to write at the end of the file.
  aio.overlap.u.s.Offset = 0xFFFFFFFFu;
  aio.overlap.u.s.OffsetHigh = 0xFFFFFFFFu;
  aio.file = fd.handle;
  // ERROR_IO_PENDING means the write was queued, not that it failed. The byte count comes later
  // from fd_aio_wait.
  if (!WriteFile(fd.handle, buffer, length, nullptr, &aio.overlap) && GetLastError() != ERROR_IO_PENDING) {
    XIO_DIAG("WriteFile: Error Code %d", static_cast<int>(GetLastError()));
    return -1;
  }
  return 0;
}

int64_t fd_aio_wait(fd_aio_t& aio) {
  DWORD n = 0;
  if (!GetOverlappedResult(aio.file, &aio.overlap, &n, TRUE)) {
    XIO_DIAG("GetOverlappedResult: Error Code %d", static_cast<int>(GetLastError()));
    return -1;
  }
  return n;
}

// Waits for completion, so the caller may reuse its buffer at once. A short count is returned as
// it is, and callers here compare it with the length. Failure to create the event becomes -1
// instead of an exception.
int64_t fd_write(const fd_t& fd, const void* buffer, uint32_t length) {
  try {
    fd_aio_t aio;
    if (fd_aio_write(aio, fd, buffer, length) != 0) {
      XIO_DIAG("fd_aio_write: Error Code %d", static_cast<int>(GetLastError()));
      return -1;
    }
    int64_t n = fd_aio_wait(aio);
    if (n < 0) XIO_DIAG("fd_aio_wait: Error Code %d", static_cast<int>(GetLastError()));
    return n;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// Takes at most the free room and returns the amount taken. The copy splits where the ring wraps:
// with capacity 8, head 6 and size 1, four bytes go in as one at index 7 and three from index 0.
uint32_t buffer_copy_in(buffer_t& b, const void* src, uint32_t length) {
  uint32_t n = length < buffer_left(b) ? length : buffer_left(b);
  uint32_t tail = (b.head + b.size) % b.capacity;
  uint32_t first = n < b.capacity - tail ? n : b.capacity - tail;
  const auto* s = static_cast<const uint8_t*>(src);
  memcpy(b.data + tail, s, first);
  memcpy(b.data, s + first, n - first);
  b.size += n;
  return n;
}

uint32_t buffer_copy_out(buffer_t& b, void* dst, uint32_t length) {
  uint32_t n = length < b.size ? length : b.size;
  uint32_t first = n < b.capacity - b.head ? n : b.capacity - b.head;
  auto* d = static_cast<uint8_t*>(dst);
  memcpy(d, b.data + b.head, first);
  memcpy(d + first, b.data, n - first);
  b.size -= n;
  // An emptied ring restarts at 0, which keeps later copies in one piece.
  b.head = b.size == 0 ? 0 : (b.head + n) % b.capacity;
  return n;
}

// Makes a single read into the free room. Returning 0 does not tell whether anything arrived: a
// full buffer and the end of the file both leave the size unchanged.
int buffer_read_fd(buffer_t& b, const fd_t& fd) {
  if (buffer_is_full(b)) return 0;
  uint8_t* to;
  if (b.head + b.size < b.capacity) {
    if (b.head != 0) {
      // Sliding the data to the front joins the free room at both ends into one span. With
      // capacity 8, head 3 and size 2, the read can then take 6 bytes at index 2. The ranges may
      // overlap, hence memmove.
      memmove(b.data, b.data + b.head, b.size);
      b.head = 0;
    }
    to = b.data + b.size;
  } else {
    // The data reaches or wraps past the end, so the free room is already one gap ending at head.
    // With capacity 8, head 6 and size 4, it is indices 2 to 5.
    to = b.data + (b.head + b.size - b.capacity);
  }
  int64_t n = fd_read(fd, to, b.capacity - b.size);
  if (n < 0) return -1;
  b.size += static_cast<uint32_t>(n);
  return 0;
}

int buffer_write_fd(buffer_t& b, const fd_t& fd) {
  if (b.size == 0) return 0;
  uint32_t first = b.size < b.capacity - b.head ? b.size : b.capacity - b.head;
  if (fd_write(fd, b.data + b.head, first) != static_cast<int64_t>(first)) return -1;
  uint32_t rest = b.size - first;
  // A short write counts as failure. The ring is cleared only after both pieces succeed, so on
  // failure it keeps its content even if the first piece reached the file.
  if (rest && fd_write(fd, b.data, rest) != static_cast<int64_t>(rest)) return -1;
  buffer_clear(b);
  return 0;
}

int buffer_resize(buffer_t& b, uint32_t capacity) {
  if (b.capacity >= capacity) return 0;
  // Growing frees the old storage without copying it, so the buffer must be empty. It never
  // shrinks.
  if (b.size != 0) return -1;
  auto* fresh = static_cast<uint8_t*>(malloc(capacity));
  if (!fresh) {
    XIO_DIAG("malloc: Error Code %d", ENOMEM);
    return -1;
  }
  free(b.data);
  b.data = fresh;
  b.capacity = capacity;
  b.head = 0;
  return 0;
}

int fd_bio_load(fd_bio_t& bio, const fd_t& fd, uint32_t capacity) {
  fd_bio_unload(bio);
  bio.fd = fd;
  try {
    bio.r_buffer = new buffer_t(capacity);
    bio.w_buffer = new buffer_t(capacity);
  } catch (const std::bad_alloc&) {
    // If the second allocation throws, w_buffer is still null and unloading frees just the first.
    fd_bio_unload(bio);
    return -1;
  }
  return 0;
}

void fd_bio_unload(fd_bio_t& bio) {
  delete bio.r_buffer;
  delete bio.w_buffer;
  bio.r_buffer = bio.w_buffer = nullptr;
}

// Delivers exactly `length` bytes or fails, and the end of the file counts as failure. With
// capacity 8, 3 bytes held and 20 wanted, one refill can bring 5 more, 8 are copied out, and the
// other 12 are read straight into the caller's memory.
int fd_bio_read(fd_bio_t& bio, void* buffer, uint32_t length) {
  if (!bio.r_buffer) return -1;
  buffer_t& r = *bio.r_buffer;
  if (r.size < length && buffer_read_fd(r, bio.fd) != 0) return -1;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = buffer_copy_out(r, out, length);
  while (done < length) {
    int64_t n = fd_read(bio.fd, out + done, length - done);
    if (n <= 0) return -1;
    done += static_cast<uint32_t>(n);
  }
  return 0;
}

int fd_bio_write(fd_bio_t& bio, const void* buffer, uint32_t length) {
  if (!bio.w_buffer) return -1;
  buffer_t& w = *bio.w_buffer;
  if (length <= buffer_left(w)) {
    buffer_copy_in(w, buffer, length);
    return 0;
  }
  // Held bytes must go out before the new ones to keep file order. With capacity 8 and 6 held,
  // writing 3 sends the 6, then the 3 directly, and leaves the ring empty.
  if (buffer_write_fd(w, bio.fd) != 0) return -1;
  return fd_write(bio.fd, buffer, length) == static_cast<int64_t>(length) ? 0 : -1;
}

int fd_bio_flush(fd_bio_t& bio) {
  if (!bio.w_buffer) return -1;
  return buffer_write_fd(*bio.w_buffer, bio.fd);
}
