// A TCP socket handle, and connecting with a time limit and an abort flag.
#pragma once
#include <string>

#include "io/iobase.h"
#include "win32.h"

namespace DedarApplication {

class Socket : public IOBase {
 public:
  Socket() : _fd(INVALID_SOCKET) {}
  explicit Socket(SOCKET fd) : _fd(fd) {}
  ~Socket() override {}

  ssize_t read(void* buf, size_t n) override;
  ssize_t write(const void* buf, size_t n) override;
  int sync() override { return 0; }
  void close() override;
  int select(Mode mode, int seconds) override;
  IOBase* clone() override { return new Socket(_fd); }

  bool isValid() const { return _fd != INVALID_SOCKET; }
  int shutdown();
  void assign(SOCKET fd) { _fd = fd; }
  int setBlocking(bool blocking);
  int setLinger(int seconds);
  // Small requests leave at once instead of waiting for the peer's delayed ACK. 0 or -1
  // (a socket that is not TCP keeps its kind of sending).
  int setNoDelay();
  static int setNoDelay(SOCKET fd);
  int error() const;
  SOCKET fd() const { return _fd; }

  // A connected socket handle, or -1.
  static SOCKET connectIPv4(const std::string& addr, int port, int timeout, int* abort);
  static SOCKET connectIPv6(const std::string& addr, int port, int timeout, int* abort);
  // 0 when connected; non-zero otherwise.
  static int connect(SOCKET fd, const std::string& addr, int port, int timeout, int* abort);
  // 0 when the connection is up, -1 otherwise.
  static int waitConnect(SOCKET fd, int timeout, int* abort);
  static int _setBlocking(SOCKET fd, bool blocking);
  static int _close(SOCKET fd);

  // Length of one wait slice of waitConnect in milliseconds (800); tests shorten it.
  static void setConnectSliceForTest(int ms);
  // Send calls (write and the kernel's file send) made by the calling thread so far: how
  // many pieces a request left in.
  static unsigned long sendCallsOnThisThread();
  static void countSendCall();

 private:
  SOCKET _fd;
};

// A new socket on a fresh IPv4 TCP socket, or null.
Socket* CreateSocket(bool blocking, int linger_seconds);

// Reads an abort flag that another thread may set.
inline bool AbortFlagSet(const int* flag) {
  return flag != nullptr && __atomic_load_n(flag, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace DedarApplication
