// Shared pieces of the protocol tests: a Channel on one end of a loopback TCP pair with
// the raw socket on the other, byte helpers, and a private drive for files and logs.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "channel.h"
#include "logger.h"
#include "nas_sim.h"

typedef std::vector<uint8_t> Bytes;

// Hex text as in the byte tables ("25521814 46 0b"), read and written the simulator's way.
inline Bytes FromHex(const std::string& hex) { return NasSim::Unhex(hex); }
inline std::string ToHex(const Bytes& b) { return NasSim::Hex(b); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes TextBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Exposes the channel's time limit.
class TestChannel : public Channel {
 public:
  TestChannel() : Channel(81920) {}
  uint32_t timeout() const { return channel_timeout; }
};

// A Channel connected over 127.0.0.1 to a raw socket the test reads and writes.
class ChannelPair {
 public:
  ChannelPair() : peer_(-1) {
    int lst = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(lst, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(lst, 1);
    getsockname(lst, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    peer_ = accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    close(lst);
    opened_ = ch.Open(client, true);
    ch.SetTimeout(5);
  }
  ~ChannelPair() { ClosePeer(); }

  bool ok() const { return opened_ == 0 && peer_ >= 0; }

  // Flushes the channel and reads exactly n bytes on the raw side (fewer when the
  // channel side closes or nothing comes within the time limit).
  Bytes Take(size_t n, int timeout_ms = 5000) {
    ch.FlushWrite(0);
    Bytes out;
    while (out.size() < n) {
      pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      uint8_t buf[65536];
      ssize_t got = recv(peer_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  // Everything the channel wrote, up to the point where nothing more arrives for a
  // moment. Only for checks that nothing (or nothing more) was written.
  Bytes Pending() {
    ch.FlushWrite(0);
    Bytes out;
    for (;;) {
      pollfd p = {peer_, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      uint8_t buf[65536];
      ssize_t got = recv(peer_, buf, sizeof(buf), MSG_DONTWAIT);
      if (got <= 0) break;
      out.insert(out.end(), buf, buf + got);
    }
    return out;
  }

  void Give(const Bytes& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = send(peer_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

  void ClosePeer() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

  TestChannel ch;

 private:
  int peer_;
  int opened_;
};

// A private drive T: mapped to a fresh host folder, for files and logs of one test.
class TempDrive {
 public:
  TempDrive() {
    char tmpl[] = "/tmp/proto-test-XXXXXX";
    host_ = mkdtemp(tmpl);
    setenv("WIN32_DRIVE_T", host_.c_str(), 1);
  }
  ~TempDrive() {
    std::string cmd = "rm -rf '" + host_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  const std::string& host() const { return host_; }
  // "T:\name" and the host path of the same file.
  static std::string Win(const std::string& name) { return "T:\\" + name; }
  std::string Host(const std::string& name) const { return host_ + "/" + name; }

  void WriteFile(const std::string& name, const std::string& data) const {
    std::ofstream f(Host(name), std::ios::binary);
    f << data;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream f(Host(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string host_;
};

// Sends the log of the protocol components at debug level into a file of the drive
// for the life of the object.
class DebugLog {
 public:
  explicit DebugLog(const TempDrive& drive) : drive_(drive) {
    drive.WriteFile("levels.conf",
                    "proto_common_debug=7\nproto_client_debug=7\nstream=7\nchannel_debug=7\n");
    ok_ = Logger::Initialize(Logger::FILE_LOGGER, ustring(TempDrive::Win("proto.log").c_str()),
                             ustring(TempDrive::Win("levels.conf").c_str()), 50) == 0;
  }
  ~DebugLog() {
    Logger::Destroy();
    drive_.WriteFile("reset.conf",
                     "proto_common_debug=4\nproto_client_debug=4\nstream=4\nchannel_debug=4\n");
    Logger::Initialize(Logger::STDERR_LOGGER, ustring(), ustring(TempDrive::Win("reset.conf").c_str()),
                       50);
  }
  bool ok() const { return ok_; }
  std::string Text() const { return drive_.ReadFile("proto.log"); }

 private:
  const TempDrive& drive_;
  bool ok_;
};
