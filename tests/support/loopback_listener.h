// A listener on 127.0.0.1 (a port of its own) whose thread hands each accepted connection to
// `on_accept`, which owns it from then on. Stop (or the end) shuts the port and joins.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <utility>

#include "loopback.h"

namespace testsupport {

class LoopbackListener {
 public:
  explicit LoopbackListener(std::function<void(int)> on_accept, int backlog = 8)
      : on_accept_(std::move(on_accept)) {
    fd_ = BindLoopback(0);
    if (fd_ < 0) return;
    listen(fd_, backlog);
    port_ = PortOf(fd_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        on_accept_(c);
      }
    });
  }
  ~LoopbackListener() { Stop(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // After it, `on_accept` is called no more.
  void Stop() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> on_accept_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
