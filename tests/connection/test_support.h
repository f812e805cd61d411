// Shared pieces of the connection tests: a clock the tests move by hand, a drive with a
// debug log, and a wait that spins without sleeping.
#pragma once
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "connection.h"
#include "logger.h"
#include "ustring.h"

// The slot deadlines' clock.
class FakeClock {
 public:
  FakeClock() {
    now_.store(1700000000u);
    Connection::SetClock(&FakeClock::Read);
  }
  ~FakeClock() { Connection::SetClock(nullptr); }
  static void Set(uint32_t t) { now_.store(t); }
  static void Advance(uint32_t s) { now_.fetch_add(s); }
  static uint32_t Read() { return now_.load(); }

 private:
  static inline std::atomic<uint32_t> now_{0};
};

// A folder of its own as drive T:, and the log of the connection components at debug level
// in it for the life of the object.
class TestDrive {
 public:
  TestDrive() {
    char tmpl[] = "/tmp/conn-test-XXXXXX";
    host_ = mkdtemp(tmpl);
    setenv("WIN32_DRIVE_T", host_.c_str(), 1);
    Write("levels.conf", "proto_client=7\nconnection_debug=7\nchannel_debug=7\nstream=7\n");
    log_ok_ = Logger::Initialize(Logger::FILE_LOGGER, ustring("T:\\conn.log"),
                                 ustring("T:\\levels.conf"), 50) == 0;
  }
  ~TestDrive() {
    Logger::Destroy();
    Write("reset.conf", "proto_client=4\nconnection_debug=4\nchannel_debug=4\nstream=4\n");
    Logger::Initialize(Logger::STDERR_LOGGER, ustring(), ustring("T:\\reset.conf"), 50);
    std::string cmd = "rm -rf '" + host_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  bool log_ok() const { return log_ok_; }
  const std::string& host() const { return host_; }
  std::string Log() const { return Read("conn.log"); }

  void Write(const std::string& name, const std::string& data) const {
    std::ofstream f(host_ + "/" + name, std::ios::binary);
    f << data;
  }
  std::string Read(const std::string& name) const {
    std::ifstream f(host_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string host_;
  bool log_ok_;
};

// Yields until `cond` holds; false after a generous bound, so a fault fails the test
// instead of hanging it.
inline bool SpinUntil(const std::function<bool()>& cond, int bound_seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(bound_seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}
