// Buffered file I/O of the delta library: plain handles, appending overlapped writes, a ring
// buffer and a buffered reader/writer over one handle. Free functions over plain structures;
// no global state. Functions return 0 on success and -1 on failure unless said otherwise;
// every failure writes one diagnostic line on standard error.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ustring.h"
#include "win32.h"

// One diagnostic line on standard error: "<unit> (<line>): <text>", UTF-8, not the daemon's log.
void rs_diagnostic(const char* unit, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define XIO_DIAG(...) rs_diagnostic("xio", __LINE__, __VA_ARGS__)

struct fd_t {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// One appending write at a time; the event is manual-reset and made with the record.
struct fd_aio_t {
  OVERLAPPED overlap;
  HANDLE event;
  HANDLE file = INVALID_HANDLE_VALUE;
  fd_aio_t();  // throws std::bad_alloc when the event cannot be made
  ~fd_aio_t();
  fd_aio_t(const fd_aio_t&) = delete;
  fd_aio_t& operator=(const fd_aio_t&) = delete;
};

struct buffer_t {
  uint8_t* data = nullptr;
  uint32_t capacity = 0;
  uint32_t size = 0;
  uint32_t head = 0;
  static constexpr uint32_t kDefaultCapacity = 8192;
  explicit buffer_t(uint32_t capacity = 0);  // 0 gives 8192; throws std::bad_alloc
  ~buffer_t();
  buffer_t(const buffer_t&) = delete;
  buffer_t& operator=(const buffer_t&) = delete;
};

struct fd_bio_t {
  fd_t fd;
  buffer_t* w_buffer = nullptr;
  buffer_t* r_buffer = nullptr;
  fd_bio_t() = default;
  ~fd_bio_t();
  fd_bio_t(const fd_bio_t&) = delete;
  fd_bio_t& operator=(const fd_bio_t&) = delete;
};

// The capacity the delta library gives every buffered handle.
constexpr uint32_t kBioCapacity = 1048576;

bool fd_is_open(const fd_t& fd);
int fd_open_read(const ustring& path, fd_t& fd);
int fd_open_write(const ustring& path, fd_t& fd);
void fd_close(fd_t& fd);
int64_t fd_read(const fd_t& fd, void* buffer, uint32_t length);  // bytes read, 0 at the end, or -1
int fd_seek(const fd_t& fd, uint64_t offset);
int fd_sync(const fd_t& fd);
int fd_stat(const fd_t& fd, uint64_t& size);
int fd_aio_write(fd_aio_t& aio, const fd_t& fd, const void* buffer, uint32_t length);
int64_t fd_aio_wait(fd_aio_t& aio);  // bytes written or -1
int64_t fd_write(const fd_t& fd, const void* buffer, uint32_t length);  // bytes written or -1

uint32_t buffer_copy_in(buffer_t& b, const void* src, uint32_t length);
uint32_t buffer_copy_out(buffer_t& b, void* dst, uint32_t length);
int buffer_read_fd(buffer_t& b, const fd_t& fd);
int buffer_write_fd(buffer_t& b, const fd_t& fd);
inline bool buffer_is_full(const buffer_t& b) { return b.size == b.capacity; }
inline uint32_t buffer_left(const buffer_t& b) { return b.capacity - b.size; }
inline uint32_t buffer_size(const buffer_t& b) { return b.size; }
inline void buffer_clear(buffer_t& b) { b.size = b.head = 0; }
int buffer_resize(buffer_t& b, uint32_t capacity);

int fd_bio_load(fd_bio_t& bio, const fd_t& fd, uint32_t capacity);
void fd_bio_unload(fd_bio_t& bio);
int fd_bio_read(fd_bio_t& bio, void* buffer, uint32_t length);
int fd_bio_write(fd_bio_t& bio, const void* buffer, uint32_t length);
int fd_bio_flush(fd_bio_t& bio);
