// What the daemon tests need to stand in for the tray program: a temporary folder mapped
// as a drive, a loopback listener, and the tests' own object-stream codec (ipc_value.h,
// written apart from the daemon's, so a fault shared by both sides cannot hide).
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc_value.h"

namespace fake_ui {

// A value of the local IPC: null, unsigned integer, string, array or map; `at` gives null
// for a member that is not there, `str` a short text form for failure messages.
struct ValueTag;
using Value = testipc::BasicValue<ValueTag>;

std::string Encode(const Value& v);
// Decodes one value from the front of `bytes`; false when the bytes are malformed or short.
bool Decode(const std::string& bytes, size_t& pos, Value& out);

// A folder under the system's temporary folder, removed with everything in it at the end,
// mapped as drive `letter` (WIN32_DRIVE_<letter>) while it lives.
class TempDir {
 public:
  explicit TempDir(char letter = 'T');
  ~TempDir();
  const std::string& host() const { return path_; }
  // The Windows form of a name inside the folder ("T:\name").
  std::string win(const std::string& name) const;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  bool exists(const std::string& name) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
  char letter_;
};

// Bounded waits: every call gives up after `timeout_ms` so a broken daemon fails a test
// instead of hanging it.
const int kWaitMs = 20000;

class Listener {
 public:
  // 127.0.0.1, port 0. With a backlog of 0 the accept queue holds one connection.
  explicit Listener(int backlog = 16);
  ~Listener();
  int port() const { return port_; }
  // A tray that keeps its port but stops accepting: the accept queue is filled, so every
  // later connect hangs in the handshake while nobody accepts.
  void stall();
  // The socket of the next connection, or -1 after the time limit.
  int accept(int timeout_ms = kWaitMs);
  // Accepts one connection and reads one value from it until the peer closes it.
  bool receive(Value& out, int timeout_ms = kWaitMs);
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A listener on its own thread that keeps every value it is sent, one per connection, in
// arrival order; a connection once taken is read to its end however slow the machine is.
// A value that cannot be decoded is kept as the string "malformed".
class Collector {
 public:
  Collector();
  ~Collector();
  int port() const { return ui_.port(); }
  // Waits (bounded) until `done` holds for what arrived, then returns all of it.
  std::vector<Value> WaitUntil(const std::function<bool(const std::vector<Value>&)>& done,
                               int timeout_ms = kWaitMs);
  std::vector<Value> Got();

 private:
  void Run();
  Listener ui_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Value> got_;
  std::thread thread_;
};

// Sends `v` on a fresh connection to 127.0.0.1:port and reads until the peer closes the
// connection; `reply` gets what came back (empty when nothing did). False when the
// connection could not be made or the time ran out.
bool Exchange(int port, const Value& v, std::string& reply, int timeout_ms = kWaitMs);
// Exchange, then the reply decoded; else the string "no exchange", "no reply" (the peer
// closed without a byte) or "malformed" (not exactly one value).
Value Ask(int port, const Value& request, int timeout_ms = kWaitMs);

// Reads everything from fd until end of stream; false on time-out.
bool ReadAll(int fd, std::string& out, int timeout_ms = kWaitMs);
bool WriteAll(int fd, const std::string& bytes);

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int DeadPort();

// The client.conf lines the tray program writes for a daemon on drive T: (the paths, and
// the port of its listener), without the tokens.
std::string ClientConf(int ui_port);

// A child process running a program with arguments and extra environment.
class Process {
 public:
  // stack_kb, when not 0, is the child's RLIMIT_STACK, which is also the size of every
  // thread stack it creates.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, uint64_t stack_kb = 0);
  ~Process();
  // The exit code (as a signed byte: -1 reads as -1), or 1000 + signal, or -1000 when the
  // process did not end in time (it is then killed).
  int wait(int timeout_ms = kWaitMs);
  bool running();
  int pid() const { return pid_; }
  // Everything the child wrote to its standard output and error (after wait).
  std::string out() const;
  std::string err() const;

 private:
  int pid_ = -1;
  std::string out_path_;
  std::string err_path_;
  bool done_ = false;
  int code_ = 0;
};

}  // namespace fake_ui
