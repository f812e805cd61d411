// Buffered streams over a raw stream, with time-limited, abortable waits.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "io/file.h"
#include "io/iobase.h"

namespace DedarApplication {

// Lets the owner of a stream abort its waits and observe the bytes moved.
class BufferedIOController {
 public:
  virtual ~BufferedIOController() {}
  virtual bool abort() const = 0;
  virtual void updateRead(size_t bytes) = 0;
  virtual void updateWrite(size_t bytes) = 0;
};

class BufferedIOBase {
 public:
  typedef IOBase::offset_type offset_type;
  enum Error {
    error_none = 0,
    error_syscall = -1,
    error_abort = -2,
    error_timeout = -3,
    error_invalid = -4,
  };
  enum Flag {
    flag_no_read = 1,
    flag_no_write = 2,
  };

  BufferedIOBase();
  virtual ~BufferedIOBase();
  // Moves the connection to `other`; 0, or -1 with this stream unchanged.
  virtual int handoverTo(BufferedIOBase& other);
  virtual int load(IOBase& io) = 0;
  virtual void unload() = 0;
  virtual ssize_t read(void* buf, size_t n) = 0;
  virtual ssize_t write(const void* buf, size_t n) = 0;
  virtual int64_t sendfile(File& file, offset_type offset, uint64_t length);
  virtual int flush() = 0;
  // Bytes that can still be written before the stream must send what it holds; a file
  // region of at most this size joins the buffered bytes instead of leaving on its own.
  virtual size_t writeRoom() const { return 0; }

  void setController(BufferedIOController* c) { m_controller = c; }
  BufferedIOController* controller() const { return m_controller; }
  void setTimeout(unsigned seconds) { m_timeout = seconds; }
  unsigned timeout() const { return m_timeout; }
  bool isGoodToRead() const { return m_io != nullptr && !(m_flag & flag_no_read); }
  bool isGoodToWrite() const { return m_io != nullptr && !(m_flag & flag_no_write); }
  int error() const { return m_error; }
  void clear() {
    m_error = error_none;
    m_flag = 0;
  }
  void setNoRead() { m_flag |= flag_no_read; }
  void setNoWrite() { m_flag |= flag_no_write; }
  void setError(int e) { m_error = e; }
  bool functionTimeout(time_t start) const;
  bool functionAbort() const;
  IOBase* rawStream() const { return m_io; }

  // The wall clock (whole seconds) and the length of one wait slice (3 s). Tests replace
  // both so that long limits pass at once (null clock, or a negative slice: the defaults).
  typedef time_t (*ClockFn)();
  static void setClockForTest(ClockFn clock);
  static void setWaitSliceForTest(int seconds);
  static time_t now();
  static int waitSlice();

 protected:
  // Waits until the raw stream is ready for `mode`, in slices, with abort and time limit
  // checks. 0 ready; otherwise the error is set and -1 returned.
  int waitFor(IOBase::Mode mode, time_t start);

  IOBase* m_io;
  BufferedIOController* m_controller;
  unsigned m_timeout;
  unsigned m_flag;
  int m_error;
};

// A byte buffer whose live bytes start at _head.
template <typename T>
class LineBuffer {
 public:
  explicit LineBuffer(size_t capacity)
      : _data(new T[capacity]), _head(_data), _capacity(capacity), _size(0) {}
  ~LineBuffer() { delete[] _data; }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  size_t capacity() const { return _capacity; }
  size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  size_t room() const { return _capacity - _size; }
  T* head() { return _head; }
  // Room behind the live bytes, after moving them to the start.
  T* tail() {
    if (_head != _data) compact();
    return _data + _size;
  }
  void produced(size_t n) { _size += n; }
  size_t take(T* out, size_t n) {
    if (n > _size) n = _size;
    for (size_t i = 0; i < n; ++i) out[i] = _head[i];
    consume(n);
    return n;
  }
  void consume(size_t n) {
    if (n >= _size) {
      _size = 0;
      _head = _data;
    } else {
      _head += n;
      _size -= n;
    }
  }
  void append(const T* in, size_t n) {
    if (static_cast<size_t>(_data + _capacity - (_head + _size)) < n) compact();
    T* p = _head + _size;
    for (size_t i = 0; i < n; ++i) p[i] = in[i];
    _size += n;
  }
  void clear() {
    _size = 0;
    _head = _data;
  }

 private:
  void compact() {
    for (size_t i = 0; i < _size; ++i) _data[i] = _head[i];
    _head = _data;
  }
  T* _data;
  T* _head;
  size_t _capacity;
  size_t _size;
};

class BufferedIO : public BufferedIOBase {
 public:
  static const size_t kBufferSize = 8192;
  static const uint32_t kSendfilePiece = 0x80000;

  BufferedIO();
  ~BufferedIO() override;
  int load(IOBase& io) override;
  void unload() override;
  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  int64_t sendfile(File& file, offset_type offset, uint64_t length) override;
  int flush() override;
  size_t writeRoom() const override { return m_wbuf ? m_wbuf->room() : 0; }

  // Bytes read ahead and not yet taken (for tests and diagnostics).
  size_t bufferedReadBytes() const { return m_rbuf ? m_rbuf->size() : 0; }
  size_t bufferedWriteBytes() const { return m_wbuf ? m_wbuf->size() : 0; }

 private:
  // Reads directly into `buf` until at least `need` of at most `room` bytes came.
  size_t readRaw(char* buf, size_t room, size_t need, time_t start);
  // Writes all bytes, waiting as needed; the count written.
  size_t writeRaw(const char* buf, size_t n, time_t start);

  LineBuffer<char>* m_rbuf;
  LineBuffer<char>* m_wbuf;
};

}  // namespace DedarApplication
