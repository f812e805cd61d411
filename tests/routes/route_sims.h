// The peers of the route tests, each a child process on 127.0.0.1: the NTLM proxy
// simulator, the tunnel-service simulator (tests/sim) and a real tinyproxy with its own
// configuration. Each object owns its child; the destructor ends it.
#pragma once
#include <sys/types.h>

#include <json/json.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_sims.h"

// The token constants that the tests and the tunnel simulator share.
#define ROUTE_TEST_MULTIPLIER "0x41C64E6D"
#define ROUTE_TEST_ADDEND "12345"
#define ROUTE_TEST_IV "0f1e2d3c4b5a6978"
#define ROUTE_TEST_TUNNEL_HOST "tunnel.test"

class SimChild {
 public:
  SimChild() = default;
  ~SimChild();
  SimChild(const SimChild&) = delete;
  SimChild& operator=(const SimChild&) = delete;

  // Starts argv[0] with its arguments; stdin stays open (a simulator exits at its end).
  bool Spawn(const std::vector<std::string>& argv);
  // The next line of the child's stdout, waiting at most timeout_ms; false at the end.
  bool ReadLine(std::string& line, int timeout_ms);
  void Stop();
  pid_t pid() const { return pid_; }
  // Reads the rest of the child's output on a thread of its own, so that a chatty child
  // never blocks on a full pipe; Drained() is what it has read so far.
  void DrainInBackground();
  std::string Drained() const;

 private:
  std::thread drain_;
  mutable std::mutex drained_mu_;
  std::string drained_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buf_;
};

// A Python simulator of tests/sim that prints its JSON start line (with its "port") and then
// JSON events; it ends when its standard input closes.
class PySim {
 public:
  bool Start(const std::string& script, const std::vector<std::string>& args);
  int port() const { return port_; }
  const Json::Value& info() const { return proc_.info(); }
  // Every event printed so far; waits up to timeout_ms for at least `min_count`.
  std::vector<Json::Value> Events(size_t min_count = 0, int timeout_ms = 5000);
  // Events of one kind ("request", "auth", "negotiate", "connect"); waits up to timeout_ms
  // for at least `min_count` of them, since the simulator may print after it answered.
  std::vector<Json::Value> Events(const std::string& kind, size_t min_count = 0,
                                  int timeout_ms = 5000);
  const std::string& error() const { return error_; }

 private:
  RelaySimProcess proc_;
  int port_ = 0;
  std::string error_;
};

// tinyproxy in the foreground with a configuration of its own, on a free loopback port.
class Tinyproxy {
 public:
  ~Tinyproxy();
  // With a non-empty user, the proxy asks for Basic credentials.
  bool Start(const std::string& basic_user = "", const std::string& basic_password = "");
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  // Its log so far (one line per event; with LogLevel Info each request line is there).
  std::string Log() const { return child_.Drained(); }

 private:
  SimChild child_;
  std::string dir_;
  int port_ = 0;
  std::string error_;
};

// A loopback echo server: every byte it gets goes back. For relaying tests.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  pid_t pid_ = -1;
};

std::string SimScript(const std::string& name);
std::string MakeTempDir(const std::string& prefix);
void RemoveTree(const std::string& dir);
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);
