// A loopback port that refuses connections: bound, never listening, held while the object
// lives (so no other test takes it meanwhile).
#pragma once
#include <unistd.h>

#include "loopback.h"

namespace testsupport {

class RefusedPort {
 public:
  RefusedPort() : fd_(BindLoopback(0)) {
    if (fd_ >= 0) port_ = PortOf(fd_);
  }
  ~RefusedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  // 0 when no port could be bound.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
