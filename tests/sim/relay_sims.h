// Starters of the relay simulators of tests/sim, each a child process on 127.0.0.1: the
// lookup service (lookup_sim.py), the echo servers (echo_sim.py), and the NAS's relay end
// (relay_sim.py driving udt_pipe). Each object owns its child; the destructor ends it (by
// closing its standard input, then SIGTERM, then SIGKILL).
#pragma once
#include <sys/types.h>

#include <json/json.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Starts argv[0] (looked up in PATH) with its arguments, its standard input and output
// each a pipe to us: the write end of its input in stdin_fd, the read end of its output in
// stdout_fd (both close-on-exec). False, and nothing left open, when it could not.
bool SpawnPiped(const std::vector<std::string>& argv, pid_t& pid, int& stdin_fd, int& stdout_fd);

// Reaps the child `pid`, looking every 5 ms for at least timeout_ms; false when it is still
// running then.
bool ReapWithin(pid_t pid, int timeout_ms);

// A child that prints one JSON start line, then JSON events ({"event": ...}), one a line,
// and takes JSON control lines on its standard input, each answered by
// {"event": "ack", "seq": N, "ok": ...}.
class RelaySimProcess {
 public:
  RelaySimProcess() = default;
  ~RelaySimProcess();
  RelaySimProcess(const RelaySimProcess&) = delete;
  RelaySimProcess& operator=(const RelaySimProcess&) = delete;

  // argv[0] is run as it stands (a Python script goes through RelaySimPython()).
  bool Start(const std::vector<std::string>& argv, int start_timeout_ms = 30000);
  void Stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  const Json::Value& info() const { return info_; }
  int port() const { return info_.get("port", 0).asInt(); }
  const std::string& error() const { return error_; }

  // Sends one control line (a "seq" is added) and waits for its ack; false when none
  // came in time or it says "ok": false (the reason in error()).
  bool Control(Json::Value op, int timeout_ms = 10000);
  // The events of one kind (every event when empty) printed so far, waiting up to
  // timeout_ms for at least `min_count` of them.
  std::vector<Json::Value> Events(const std::string& kind = "", size_t min_count = 0,
                                  int timeout_ms = 5000);
  // Whether the child's output ended (it exited), waiting up to timeout_ms.
  bool WaitExit(int timeout_ms);

 private:
  void ReadLoop();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json::Value> events_;
  bool eof_ = false;
  bool have_start_ = false;
  Json::Value info_;
  int seq_ = 0;
  std::string error_;
};

std::string RelaySimScript(const std::string& name);  // tests/sim/<name>
std::string RelaySimPython();                          // the interpreter's path

// lookup_sim.py: "/Serv.php" on 127.0.0.1. Every command answers from its handler until a
// script is set for it; a script stays until replaced or reset.
class LookupSim {
 public:
  // `echo_sites` and `echo_port`: what "get_echo_list" answers by default.
  bool Start(const std::vector<std::string>& echo_sites = {}, int echo_port = 0);
  int port() const { return proc_.port(); }
  std::string Host() const;  // "127.0.0.1:P", the value of the lookup-host setting
  std::string Url() const;   // "http://127.0.0.1:P/Serv.php"
  const std::string& error() const { return proc_.error(); }

  // Scripts of one command.
  bool ReplyJson(const std::string& command, const Json::Value& reply, int status = 200);
  bool ReplyText(const std::string& command, const std::string& text, int status = 200);
  bool ReplySize(const std::string& command, int bytes);  // well-formed JSON of that size
  bool Silent(const std::string& command);  // hold every request until Release
  bool CloseWithoutReply(const std::string& command);
  bool Release(const std::string& command);  // back to the handler; held requests go on
  // A value of the built-in handlers ("echo_sites": array of text, "echo_port": number).
  bool Config(const std::string& key, const Json::Value& value);

  // --- The tray's commands (get_server_info, request_tunnel, get_site_list).
  // More listeners of the same process: plain ones by name, and with `https` the TLS
  // listeners "https" (a certificate for 127.0.0.1) and "https_other" (one for other.test
  // only), both issued by the test CA of ca_file().
  bool StartWithHosts(const std::vector<std::string>& site_names, bool https = false);
  int PortOf(const std::string& listener) const;
  std::string HostOf(const std::string& listener) const;  // "127.0.0.1:P"
  std::string ca_file() const { return proc_.info().get("ca_file", "").asString(); }
  // A NAS the service knows (README-relay.md, "Scenario"): "info" (the reply's "server",
  // "service", "env"), "hosts" (listeners that know it; all when absent), "errno"
  // (answered instead of the info), "tunnel" (request_tunnel's "service"), "tunnel_errno".
  bool AddServer(const std::string& server_id, const Json::Value& entry);
  // The lookup hosts that replies name in "sites".
  bool SetSites(const std::vector<std::string>& sites);
  // A script for one listener only, ahead of the scripts of all (op as the others).
  bool ReplyJsonAt(const std::string& listener, const std::string& command, const Json::Value& reply,
                   int status = 200);
  bool SilentAt(const std::string& listener, const std::string& command);

  // Every request so far: "n", "host" (the listener), "method", "path", "headers" ([[name, value], ...]),
  // "body" (bytes as Latin-1 text), "body_b64", "command" (null when none).
  std::vector<Json::Value> Requests(size_t min_count = 0, int timeout_ms = 5000) {
    return proc_.Events("request", min_count, timeout_ms);
  }
  RelaySimProcess& process() { return proc_; }

 private:
  bool Script(const char* op, const std::string& command, Json::Value extra);
  RelaySimProcess proc_;
  Json::Value servers_ = Json::Value(Json::objectValue);
};

// echo_sim.py: `servers` echo servers on 127.0.0.1, 127.0.0.2, ... at one port.
class EchoSim {
 public:
  bool Start(int servers = 1, const std::string& mode = "normal");
  int port() const { return proc_.port(); }
  std::vector<std::string> Sites() const;  // the servers' addresses, for the lookup reply
  int decoy_port() const { return proc_.info()["decoy_port"].asInt(); }
  const std::string& error() const { return proc_.error(); }

  // Queries for `id` are answered with ip:port; `notify_port` (0: none) is told the
  // query's source address.
  bool Nas(const std::string& id, const std::string& ip, int port, int notify_port);
  // "normal", "short", "bad_checksum", "other_code", "decoy", "silent"; server -1: all.
  bool Mode(const std::string& mode, int server = -1);
  // Every datagram received: "server", "src_ip", "src_port", "length", "ok", "code",
  // "option", "id".
  std::vector<Json::Value> Queries(size_t min_count = 0, int timeout_ms = 5000) {
    return proc_.Events("query", min_count, timeout_ms);
  }
  RelaySimProcess& process() { return proc_; }

 private:
  RelaySimProcess proc_;
};

// relay_sim.py with its udt_pipe: the NAS's relay end of one relay ID.
class RelaySim {
 public:
  // target_port 0: the simulator's own TCP echo server. `id` empty: any relay ID.
  bool Start(uint16_t check_constant, const std::string& id = "", int target_port = 0);
  int udt_port() const { return proc_.port(); }  // the relay end's address, for EchoSim::Nas
  int notify_port() const { return proc_.info()["notify_port"].asInt(); }
  int echo_port() const { return proc_.info()["echo_port"].asInt(); }
  const std::string& error() const { return proc_.error(); }

  bool Connect(const std::string& ip, int port);  // rendezvous without the echo server
  bool WaitTunnel(int timeout_ms = 10000);        // udt_pipe's TCP side is connected
  bool SendClose() { return Op("send_close"); }
  bool SendBadHeader() { return Op("send_bad_header"); }
  bool SendData(int session, const std::string& bytes);
  bool SendOpen(int session);
  bool SendTeardown(int session);
  bool Pause() { return Op("pause"); }    // stop reading the tunnel
  bool Resume() { return Op("resume"); }
  bool Drop() { return Op("drop"); }      // end udt_pipe: the UDT side goes without a frame
  // {"bytes_in", "bytes_out", "sessions": {"<id>": {"rx", "tx"}}, "open": [ids],
  //  "frames": {"<type>": count}}; null when the simulator did not answer.
  Json::Value Stats();
  std::vector<Json::Value> Events(const std::string& kind, size_t min_count = 0,
                                  int timeout_ms = 5000) {
    return proc_.Events(kind, min_count, timeout_ms);
  }
  RelaySimProcess& process() { return proc_; }

 private:
  bool Op(const char* op, Json::Value extra = Json::Value());
  RelaySimProcess proc_;
};

std::string UdtPipeProgram();  // the path of the built udt_pipe
