/*
 * Buffers reads and writes over a raw stream and gives each wait a time limit and an abort check.
 * Written bytes collect in one buffer until it is full or flushed, then go out through writeRaw();
 * reads drain the other buffer first and refill it through readRaw(). Both raw loops wait in
 * waitFor(), which sleeps in short slices. Results are counts, so a short count means the cause is
 * in m_error (failure) or m_flag (end of stream). A stream must be loaded before any transfer.
 */
#include "bio/bufferedio.h"

#include <errno.h>

#include <atomic>
#include <new>

#include "io/sendfile.h"
#include "io/socket.h"

namespace DedarApplication {

namespace {
std::atomic<BufferedIOBase::ClockFn> g_clock{nullptr};
std::atomic<int> g_slice{3};

const size_t kCopyPiece = 81920;

// A raw call that found nothing to do although the wait said it could go on.
bool transient(ssize_t r) { return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR); }
}  // namespace

void BufferedIOBase::setClockForTest(ClockFn clock) { g_clock.store(clock); }
// A negative value restores 3; zero is kept as given.
void BufferedIOBase::setWaitSliceForTest(int seconds) { g_slice.store(seconds < 0 ? 3 : seconds); }

time_t BufferedIOBase::now() {
  ClockFn c = g_clock.load();
  return c ? c() : ::time(nullptr);
}

int BufferedIOBase::waitSlice() { return g_slice.load(); }

BufferedIOBase::BufferedIOBase()
    : m_io(nullptr), m_controller(nullptr), m_timeout(60), m_flag(0), m_error(error_none) {}

BufferedIOBase::~BufferedIOBase() { delete m_io; }

// A limit of 0 means no limit. The comparison is strict: with a limit of 60 and a start at 100,
// time 160 still passes and 161 is too late.
bool BufferedIOBase::functionTimeout(time_t start) const {
  return m_timeout != 0 && now() - start > static_cast<time_t>(m_timeout);
}

bool BufferedIOBase::functionAbort() const { return m_controller != nullptr && m_controller->abort(); }

// The caller passes `start`, so one limit can span many waits. Readiness is tested before the
// limit, so a ready stream is served even when late. If every 3 s slice runs in full, a limit of
// 60 is noticed at 63, because 60 is not yet over it.
int BufferedIOBase::waitFor(IOBase::Mode mode, time_t start) {
  for (;;) {
    if (functionAbort()) {
      m_error = error_abort;
      return -1;
    }
    int r = m_io->select(mode, waitSlice());
    if (r > 0) return 0;
    if (r < 0) {
      m_error = error_syscall;
      return -1;
    }
    if (functionTimeout(start)) {
      m_error = error_timeout;
      return -1;
    }
  }
}

int BufferedIOBase::handoverTo(BufferedIOBase& other) {
  if (m_io == nullptr) return -1;
  // Set before load(), because a load that waits, such as a TLS handshake, must already obey the
  // limit and the controller.
  other.m_timeout = m_timeout;
  other.m_controller = m_controller;
  if (other.load(*m_io) != 0) return -1;
  unload();
  return 0;
}

// Copies through the virtual write(), so it suits streams the kernel cannot send to directly. The
// last bytes may still be in the write buffer on return; a flush sends them.
int64_t BufferedIOBase::sendfile(File& file, offset_type offset, uint64_t length) {
  char* buf = new (std::nothrow) char[kCopyPiece];
  if (buf == nullptr) {
    m_error = error_syscall;
    return -1;
  }
  if (file.seek(offset) != 0) {
    delete[] buf;
    m_error = error_syscall;
    return -1;
  }
  uint64_t done = 0;
  while (done < length) {
    // For a length of 100000 the pieces are 81920 and 18080 bytes.
    size_t piece = length - done < kCopyPiece ? static_cast<size_t>(length - done) : kCopyPiece;
    ssize_t k = file.read(buf, piece);
    // A file that ends before `length` counts as a failure, not as a short transfer.
    if (k != static_cast<ssize_t>(piece)) {
      m_error = error_syscall;
      delete[] buf;
      return -1;
    }
    ssize_t w = write(buf, piece);
    if (w != static_cast<ssize_t>(piece)) {
      // An abort or time-out keeps its own code.
      if (m_error == error_none) m_error = error_syscall;
      delete[] buf;
      return -1;
    }
    if (m_controller) m_controller->updateWrite(piece);
    done += piece;
  }
  delete[] buf;
  return static_cast<int64_t>(length);
}

BufferedIO::BufferedIO() : m_rbuf(nullptr), m_wbuf(nullptr) {}

BufferedIO::~BufferedIO() { unload(); }

int BufferedIO::load(IOBase& io) {
  // Cloning comes before the delete, so `io` may be the very object held here. The caller keeps
  // its own object.
  IOBase* c = io.clone();
  delete m_io;
  m_io = c;
  if (m_rbuf == nullptr) m_rbuf = new LineBuffer<char>(kBufferSize);
  if (m_wbuf == nullptr) m_wbuf = new LineBuffer<char>(kBufferSize);
  clear();
  return 0;
}

// Does not flush: bytes still in the write buffer are lost, so flush first if they matter.
void BufferedIO::unload() {
  delete m_rbuf;
  m_rbuf = nullptr;
  delete m_wbuf;
  m_wbuf = nullptr;
  delete m_io;
  m_io = nullptr;
  clear();
}

// `need` must not exceed `room`. Anything beyond `need` that arrives with it is kept as
// read-ahead: with need 100 and room 8192, chunks of 40 and 3000 bytes give 3040.
size_t BufferedIO::readRaw(char* buf, size_t room, size_t need, time_t start) {
  size_t count = 0;
  while (count < need) {
    if (m_flag & flag_no_read) break;
    if (waitFor(IOBase::MODE_READ, start) != 0) break;
    ssize_t r = m_io->read(buf + count, room - count);
    if (r < 0) {
      if (transient(r)) continue;
      m_error = error_syscall;
      break;
    }
    // Zero bytes is the end of the stream. It sets the flag but no error, which lets callers tell
    // it from a failure.
    if (r == 0) {
      setNoRead();
      break;
    }
    count += static_cast<size_t>(r);
    if (m_controller) m_controller->updateRead(static_cast<size_t>(r));
  }
  return count;
}

ssize_t BufferedIO::read(void* out, size_t n) {
  if (m_io == nullptr || m_rbuf == nullptr) {
    m_error = error_invalid;
    return 0;
  }
  char* buf = static_cast<char*>(out);
  size_t got = m_rbuf->take(buf, n);
  if (got == n) return static_cast<ssize_t>(n);
  const time_t start = now();
  size_t missing = n - got;
  // Large remainders skip the buffer: for n = 10000 with 500 buffered, 9500 is at least 8192 and
  // goes straight to the caller. Nothing is read ahead then.
  if (missing >= m_rbuf->capacity()) {
    got += readRaw(buf + got, missing, missing, start);
    return static_cast<ssize_t>(got);
  }
  // take() came up short, so the buffer is empty and its whole capacity is free.
  size_t k = readRaw(m_rbuf->tail(), m_rbuf->capacity(), missing, start);
  m_rbuf->produced(k);
  got += m_rbuf->take(buf + got, missing);
  return static_cast<ssize_t>(got);
}

size_t BufferedIO::writeRaw(const char* buf, size_t n, time_t start) {
  size_t count = 0;
  while (count < n) {
    if (m_flag & flag_no_write) break;
    if (waitFor(IOBase::MODE_WRITE, start) != 0) break;
    ssize_t r = m_io->write(buf + count, n - count);
    if (r < 0) {
      if (transient(r)) continue;
      m_error = error_syscall;
      break;
    }
    if (r == 0) {
      setNoWrite();
      break;
    }
    count += static_cast<size_t>(r);
    if (m_controller) m_controller->updateWrite(static_cast<size_t>(r));
  }
  return count;
}

// A return of n means accepted, not sent. With 8000 bytes held, 300 more exceed the room of 192,
// so the held bytes are flushed first, which keeps the order. After a failed flush nothing of `in`
// is taken and 0 is returned.
ssize_t BufferedIO::write(const void* in, size_t n) {
  if (m_io == nullptr || m_wbuf == nullptr) {
    m_error = error_invalid;
    return 0;
  }
  const char* buf = static_cast<const char*>(in);
  if (m_wbuf->room() >= n) {
    m_wbuf->append(buf, n);
    return static_cast<ssize_t>(n);
  }
  if (flush() != 0) return 0;
  if (m_wbuf->room() < n) return static_cast<ssize_t>(writeRaw(buf, n, now()));
  m_wbuf->append(buf, n);
  return static_cast<ssize_t>(n);
}

int BufferedIO::flush() {
  if (m_wbuf == nullptr || m_wbuf->empty()) return 0;
  if (m_io == nullptr) return -1;
  size_t size = m_wbuf->size();
  size_t k = writeRaw(m_wbuf->head(), size, now());
  if (k == size) {
    m_wbuf->clear();
    m_io->sync();
    return 0;
  }
  // Drops only what was sent, so a later flush resumes at the first unsent byte.
  m_wbuf->consume(k);
  return -1;
}

int64_t BufferedIO::sendfile(File& file, offset_type offset, uint64_t length) {
  if (m_io == nullptr) {
    m_error = error_invalid;
    return -1;
  }
  if (dynamic_cast<File*>(m_io) != nullptr) return BufferedIOBase::sendfile(file, offset, length);
  Socket* sock = dynamic_cast<Socket*>(m_io);
  if (sock == nullptr) {
    m_error = error_invalid;
    return -1;
  }
  flush();
  if (length == 0) return 0;
  const time_t start = now();
  // The kernel's transfer gets the same limits as our own waits.
  w32::TransmitLimits limits(m_timeout * 1000u, [this] { return functionAbort(); });
  uint64_t sent = 0;
  while (sent < length) {
    if (waitFor(IOBase::MODE_WRITE, start) != 0) return -1;
    uint64_t left = length - sent;
    // At most 512 KiB per call, with an abort check in waitFor() between calls: 1300000 bytes go
    // as 524288, 524288 and 251424 if each is sent whole.
    uint32_t piece = left < kSendfilePiece ? static_cast<uint32_t>(left) : kSendfilePiece;
    int64_t r = sys_sendfile(sock->fd(), file.fd(), offset + sent, piece);
    if (r < 0) {
      // The transfer can also end through the abort callback in `limits`, so the controller is
      // asked again before blaming the system call.
      m_error = functionAbort() ? error_abort : error_syscall;
      return -1;
    }
    // Without this exit a call that sends nothing would repeat forever; the caller sees a count
    // below `length`.
    if (r == 0) {
      setNoWrite();
      return static_cast<int64_t>(sent);
    }
    if (m_controller) m_controller->updateWrite(static_cast<size_t>(r));
    sent += static_cast<uint64_t>(r);
  }
  return static_cast<int64_t>(sent);
}

}  // namespace DedarApplication
