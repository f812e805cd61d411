// Starts the NAS simulator (nas_sim.py) as a child process and talks to its control
// port. One object per test; the simulator ends with it.
//
//   NasSim sim;
//   ASSERT_TRUE(sim.Start()) << sim.error();
//   sim.Script(SCMD_REQUEST_CONNECT, Obj({{"keepalives", 2}}));
//   ... connect a Channel to 127.0.0.1:sim.port() ...
//   Json::Value reqs = sim.Requests(SCMD_REQUEST_CONNECT);
#pragma once
#include <sys/types.h>

#include <json/json.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class NasSim {
 public:
  NasSim();
  ~NasSim();
  NasSim(const NasSim&) = delete;
  NasSim& operator=(const NasSim&) = delete;

  // Extra command-line arguments of nas_sim.py (e.g. "--pass-key", "--verbose").
  bool Start(const std::vector<std::string>& args = {});
  void Stop();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& foreign_cert_file() const { return foreign_cert_file_; }
  const std::string& dir() const { return dir_; }
  // What went wrong in the last failed call.
  const std::string& error() const { return error_; }

  // One control exchange. The answer holds "ok"; a broken control link gives
  // {"ok": false, "error": ...}.
  Json::Value Call(const Json::Value& request);

  // The next request of `cmd` is served by `behaviour` (keys of README.md: "reply",
  // "merge", "keepalives", "alive", "error", "hang", "drop", "truncate", "raw_hex",
  // "sections", "header_cmd", "no_tls", "persist", ...).
  bool Script(int cmd, const Json::Value& behaviour = Json::Value(Json::objectValue));
  bool ClearScripts();
  // Server settings: "build", "alive", "proto_version", "serial", "server_id", ...
  bool Set(const Json::Value& settings);
  // The in-memory NAS: "users", "sessions", "add_shares", "put_files".
  bool Model(const Json::Value& model);
  // Every request received so far (of one command when cmd >= 0), decoded.
  Json::Value Requests(int cmd = -1, bool clear = false);
  // Blocks (on the simulator's side) until at least `count` requests have been
  // received; returns them all, or null when the time ran out.
  Json::Value WaitRequests(size_t count, double timeout_seconds = 30);
  bool WaitHangs(size_t count, double timeout_seconds = 30);
  bool Release(int cmd = -1);
  Json::Value Status();

  // The simulator's own encoding of {"header": {...}, "sections": [[id, value], ...],
  // "object": ...}, as bytes.
  std::vector<uint8_t> Encode(const Json::Value& what);
  // The simulator's decoding of bytes: a header when `header`, then `sections`
  // sections, then one object when `object`; "rest_hex" holds what was left.
  Json::Value Decode(const std::vector<uint8_t>& bytes, bool header, int sections, bool object);

  static std::string Hex(const std::vector<uint8_t>& bytes);
  static std::vector<uint8_t> Unhex(const std::string& hex);
  // Builds a JSON object from pairs: Obj({{"keepalives", 2}, {"alive", 0}}).
  static Json::Value Obj(std::initializer_list<std::pair<const char*, Json::Value>> members);
  static Json::Value Parse(const std::string& text);

 private:
  bool ReadLine(int fd, std::string& buf, std::string& line, int timeout_ms);
  bool Fail(const std::string& what);

  pid_t pid_;
  int stdin_fd_;
  int stdout_fd_;
  int ctl_fd_;
  std::string stdout_buf_;
  std::string ctl_buf_;
  int port_;
  int control_port_;
  std::string ca_file_, cert_file_, foreign_cert_file_, dir_;
  std::string error_;
};
