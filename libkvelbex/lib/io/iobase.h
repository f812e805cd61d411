// Raw streams: non-owning views of an OS handle. The object that opened a handle closes
// it once with close(); clones share the handle and are deleted without closing it.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace DedarApplication {

class IOBase {
 public:
  enum Mode {
    MODE_WRITE = 1,
    MODE_READ = 2,
    MODE_READ_WRITE = 3,
  };
  typedef uint64_t offset_type;

  virtual ~IOBase() {}
  virtual ssize_t read(void* buf, size_t n) = 0;
  virtual ssize_t write(const void* buf, size_t n) = 0;
  virtual int sync() = 0;
  virtual void close() = 0;
  // 1 ready, 0 time-out, -1 error or exception.
  virtual int select(Mode mode, int seconds) = 0;
  virtual IOBase* clone() = 0;
};

}  // namespace DedarApplication
