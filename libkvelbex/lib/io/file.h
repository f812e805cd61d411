// A Win32 file handle as a raw stream.
#pragma once
#include "io/iobase.h"
#include "win32.h"

namespace DedarApplication {

// select reports ready at once, so a file is never waited for. Destruction leaves the handle open,
// and close resets only this object's copy: a clone made earlier still holds the old value and
// must not be used after it.
class File : public IOBase {
 public:
  File() : m_fd(INVALID_HANDLE_VALUE) {}
  explicit File(HANDLE h) : m_fd(h) {}
  ~File() override {}

  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  int sync() override;
  void close() override;
  int select(Mode, int) override { return 1; }
  IOBase* clone() override { return new File(m_fd); }

  bool isValid() const { return m_fd != INVALID_HANDLE_VALUE; }
  int seek(offset_type offset);
  void assign(HANDLE h) { m_fd = h; }
  HANDLE fd() const { return m_fd; }
  int error() const;

 private:
  HANDLE m_fd;
};

}  // namespace DedarApplication
