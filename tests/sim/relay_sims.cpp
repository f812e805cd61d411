/*
 * Runs the Python relay simulators as child processes and steers them with JSON lines over two
 * pipes. RelaySimProcess does the work: a reader thread takes the child's first JSON object as its
 * start information and appends later ones to events_, while Control writes a numbered line and
 * waits there for the ack with that number. mu_ guards events_ and the have_start_ and eof_ flags,
 * and cv_ wakes the waiters. LookupSim, EchoSim and RelaySim turn their calls into command-line
 * arguments for Start and JSON objects for Control, so their Start has to succeed first.
 */
#include "relay_sims.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace {

// False also for valid JSON that is no object, such as a bare number: the readers of events_ look
// members up by name, which jsoncpp allows only on an object or null.
bool ParseLine(const std::string& line, Json::Value& out) {
  Json::CharReaderBuilder b;
  std::string errs;
  std::istringstream in(line);
  return Json::parseFromStream(b, in, &out, &errs) && out.isObject();
}

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder w;
  // No indentation makes the writer put the value on one line, which is needed because a newline
  // ends a control line.
  w["indentation"] = "";
  return Json::writeString(w, v);
}

}  // namespace

std::string RelaySimScript(const std::string& name) {
  return std::string(RELAY_SIM_DIR) + "/" + name;
}
std::string RelaySimPython() { return RELAY_SIM_PYTHON; }

bool SpawnPiped(const std::vector<std::string>& argv, pid_t& pid, int& stdin_fd, int& stdout_fd) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these ends out of other children started later; one that inherited our
  // write end would keep this child's input open after Stop closed it.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
    return false;
  }
  if (child == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp failed. SpawnPiped has then still returned true in the parent;
    // Start notices through the end of output without a start line. _exit leaves the parent's
    // buffered output and exit handlers alone.
    _exit(127);
  }
  // The parent must drop the child's ends: with the write end of the output still open here,
  // ReadLoop would never see its end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  pid = child;
  stdin_fd = in_pipe[1];
  stdout_fd = out_pipe[0];
  return true;
}

bool ReapWithin(pid_t pid, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || r < 0) return true;
    poll(nullptr, 0, 5);
  }
  return false;
}

// ------------------------------------------------------------------ RelaySimProcess

RelaySimProcess::~RelaySimProcess() { Stop(); }

bool RelaySimProcess::Start(const std::vector<std::string>& argv, int start_timeout_ms) {
  if (!SpawnPiped(argv, pid_, stdin_fd_, stdout_fd_)) {
    error_ = "fork failed";
    return false;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  std::unique_lock<std::mutex> lk(mu_);
  // eof_ ends the wait too, so a child that dies at once does not cost the whole timeout;
  // have_start_ is then tested again to tell the two apart.
  if (!cv_.wait_for(lk, std::chrono::milliseconds(start_timeout_ms),
                    [this] { return have_start_ || eof_; }) ||
      !have_start_) {
    error_ = argv.size() > 1 ? argv[1] + " printed no start line" : "no start line";
    // Stop joins the reader, and the reader takes mu_ to set eof_; joining with the lock held
    // would deadlock.
    lk.unlock();
    Stop();
    return false;
  }
  return true;
}

void RelaySimProcess::ReadLoop() {
  std::string buf;
  char chunk[8192];
  for (;;) {
    ssize_t n = read(stdout_fd_, chunk, sizeof(chunk));
    if (n <= 0) break;
    // A read may end inside a line or bring several. Complete lines are taken off the front and
    // the rest waits in buf for the next chunk; an unfinished last line is dropped at the end of
    // output.
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      Json::Value v;
      if (!ParseLine(line, v)) continue;
      std::lock_guard<std::mutex> g(mu_);
      if (!have_start_) {
        // Written once, before have_start_ lets Start return, so info() can read it without the
        // lock.
        info_ = v;
        have_start_ = true;
      } else {
        events_.push_back(v);
      }
      cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  eof_ = true;
  cv_.notify_all();
}

// The order matters: closing the input asks the child to leave, its death ends the output and so
// the read in ReadLoop, and only after the join may stdout_fd_ be closed, as the reader uses it
// until then. Reset fields make a second call do nothing.
void RelaySimProcess::Stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    // Up to 1 s to leave at the end of its input, then 2 s after SIGTERM.
    if (!ReapWithin(pid_, 1000)) {
      kill(pid_, SIGTERM);
      if (!ReapWithin(pid_, 2000)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

bool RelaySimProcess::Control(Json::Value op, int timeout_ms) {
  int seq;
  {
    std::lock_guard<std::mutex> g(mu_);
    seq = ++seq_;
  }
  op["seq"] = seq;
  std::string line = Compact(op) + "\n";
  if (stdin_fd_ < 0) {
    error_ = "not running";
    return false;
  }
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = write(stdin_fd_, line.data() + off, line.size() - off);
    if (n <= 0) {
      error_ = "control line not written";
      return false;
    }
    off += static_cast<size_t>(n);
  }
  std::unique_lock<std::mutex> lk(mu_);
  // Points into events_, which the reader may reallocate; it stays valid because lk is held from
  // the search to the last use.
  const Json::Value* ack = nullptr;
  auto found = [&] {
    for (const Json::Value& e : events_) {
      if (e["event"].asString() == "ack" && e["seq"].isInt() && e["seq"].asInt() == seq) {
        ack = &e;
        return true;
      }
    }
    // At the end of output no ack can come any more, so the wait stops with ack still null and the
    // call fails at once.
    return eof_;
  };
  if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), found) || ack == nullptr) {
    error_ = "no ack for " + line;
    return false;
  }
  if (!(*ack)["ok"].asBool()) {
    error_ = (*ack)["error"].asString();
    return false;
  }
  return true;
}

std::vector<Json::Value> RelaySimProcess::Events(const std::string& kind, size_t min_count,
                                                 int timeout_ms) {
  std::vector<Json::Value> out;
  std::unique_lock<std::mutex> lk(mu_);
  auto collect = [&] {
    out.clear();
    for (const Json::Value& e : events_) {
      if (kind.empty() || e["event"].asString() == kind) out.push_back(e);
    }
    // Fewer than min_count can come back, after the timeout or at the end of output; with 0 the
    // call does not wait.
    return out.size() >= min_count || eof_;
  };
  cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), collect);
  collect();
  return out;
}

bool RelaySimProcess::WaitExit(int timeout_ms) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [this] { return eof_; });
}

// ------------------------------------------------------------------ LookupSim

bool LookupSim::Start(const std::vector<std::string>& echo_sites, int echo_port) {
  std::vector<std::string> argv = {RelaySimPython(), RelaySimScript("lookup_sim.py"),
                                   "--echo-port", std::to_string(echo_port)};
  for (const std::string& s : echo_sites) {
    argv.push_back("--echo-site");
    argv.push_back(s);
  }
  return proc_.Start(argv);
}

std::string LookupSim::Host() const { return "127.0.0.1:" + std::to_string(port()); }
std::string LookupSim::Url() const { return "http://" + Host() + "/Serv.php"; }

bool LookupSim::Script(const char* op, const std::string& command, Json::Value extra) {
  if (!extra.isObject()) extra = Json::Value(Json::objectValue);
  extra["op"] = op;
  extra["command"] = command;
  return proc_.Control(extra);
}

bool LookupSim::ReplyJson(const std::string& command, const Json::Value& reply, int status) {
  Json::Value e;
  e["reply"] = reply;
  e["status"] = status;
  return Script("reply", command, e);
}

bool LookupSim::ReplyText(const std::string& command, const std::string& text, int status) {
  Json::Value e;
  e["text"] = text;
  e["status"] = status;
  return Script("text", command, e);
}

bool LookupSim::ReplySize(const std::string& command, int bytes) {
  Json::Value e;
  e["bytes"] = bytes;
  return Script("size", command, e);
}

bool LookupSim::Silent(const std::string& command) { return Script("silent", command, {}); }
bool LookupSim::CloseWithoutReply(const std::string& command) {
  return Script("close", command, {});
}
bool LookupSim::Release(const std::string& command) { return Script("release", command, {}); }

bool LookupSim::Config(const std::string& key, const Json::Value& value) {
  Json::Value op;
  op["op"] = "config";
  op["key"] = key;
  op["value"] = value;
  return proc_.Control(op);
}

bool LookupSim::StartWithHosts(const std::vector<std::string>& site_names, bool https) {
  std::vector<std::string> argv = {RelaySimPython(), RelaySimScript("lookup_sim.py")};
  for (const std::string& s : site_names) {
    argv.push_back("--site");
    argv.push_back(s);
  }
  if (https) argv.push_back("--https");
  return proc_.Start(argv);
}

int LookupSim::PortOf(const std::string& listener) const {
  return proc_.info()["ports"].get(listener, 0).asInt();
}

std::string LookupSim::HostOf(const std::string& listener) const {
  return "127.0.0.1:" + std::to_string(PortOf(listener));
}

bool LookupSim::AddServer(const std::string& server_id, const Json::Value& entry) {
  // The table is kept here and sent whole every time: after A, adding B sends both, and a repeated
  // id replaces its entry.
  servers_[server_id] = entry;
  return Config("servers", servers_);
}

bool LookupSim::SetSites(const std::vector<std::string>& sites) {
  Json::Value a(Json::arrayValue);
  for (const std::string& s : sites) a.append(s);
  return Config("sites", a);
}

bool LookupSim::ReplyJsonAt(const std::string& listener, const std::string& command,
                            const Json::Value& reply, int status) {
  Json::Value e;
  e["reply"] = reply;
  e["status"] = status;
  e["host"] = listener;
  return Script("reply", command, e);
}

bool LookupSim::SilentAt(const std::string& listener, const std::string& command) {
  Json::Value e;
  e["host"] = listener;
  return Script("silent", command, e);
}

// ------------------------------------------------------------------ EchoSim

bool EchoSim::Start(int servers, const std::string& mode) {
  return proc_.Start({RelaySimPython(), RelaySimScript("echo_sim.py"), "--servers",
                      std::to_string(servers), "--mode", mode});
}

std::vector<std::string> EchoSim::Sites() const {
  std::vector<std::string> out;
  for (const Json::Value& v : proc_.info()["sites"]) out.push_back(v.asString());
  return out;
}

bool EchoSim::Nas(const std::string& id, const std::string& ip, int port, int notify_port) {
  Json::Value op;
  op["op"] = "nas";
  op["id"] = id;
  op["ip"] = ip;
  op["port"] = port;
  op["notify"] = notify_port;
  return proc_.Control(op);
}

bool EchoSim::Mode(const std::string& mode, int server) {
  Json::Value op;
  op["op"] = "mode";
  op["mode"] = mode;
  if (server >= 0) op["server"] = server;
  return proc_.Control(op);
}

// ------------------------------------------------------------------ RelaySim

std::string UdtPipeProgram() { return RELAY_SIM_UDT_PIPE; }

bool RelaySim::Start(uint16_t check_constant, const std::string& id, int target_port) {
  std::vector<std::string> argv = {RelaySimPython(), RelaySimScript("relay_sim.py"),
                                   "--udt-pipe", UdtPipeProgram(), "--check-constant",
                                   std::to_string(check_constant), "--target-port",
                                   std::to_string(target_port)};
  if (!id.empty()) {
    argv.push_back("--id");
    argv.push_back(id);
  }
  return proc_.Start(argv);
}

bool RelaySim::Op(const char* op, Json::Value extra) {
  if (!extra.isObject()) extra = Json::Value(Json::objectValue);
  extra["op"] = op;
  return proc_.Control(extra);
}

bool RelaySim::Connect(const std::string& ip, int port) {
  Json::Value e;
  e["ip"] = ip;
  e["port"] = port;
  return Op("connect", e);
}

bool RelaySim::WaitTunnel(int timeout_ms) {
  Json::Value e;
  e["timeout"] = timeout_ms / 1000.0;
  // The simulator gets the limit in seconds, 10000 becoming 10.0, and Control waits 5000 ms
  // longer, so that its answer that no tunnel came can arrive before our own timeout.
  return proc_.Control([&] {
    Json::Value op = e;
    op["op"] = "wait_tunnel";
    return op;
  }(), timeout_ms + 5000);
}

bool RelaySim::SendData(int session, const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // unsigned, because a byte from 0x80 up would be negative as a signed char and index outside
  // kHex. 0x1f gives '1' (0x1f >> 4) and 'f' (0x1f & 15).
  for (unsigned char c : bytes) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  Json::Value e;
  e["session"] = session;
  e["hex"] = hex;
  return Op("send_data", e);
}

bool RelaySim::SendOpen(int session) {
  Json::Value e;
  e["session"] = session;
  return Op("send_open", e);
}

bool RelaySim::SendTeardown(int session) {
  Json::Value e;
  e["session"] = session;
  return Op("send_teardown", e);
}

Json::Value RelaySim::Stats() {
  Json::Value op;
  op["op"] = "stats";
  if (!proc_.Control(op)) return Json::Value();
  // The ack is the newest "ack" event.
  std::vector<Json::Value> acks = proc_.Events("ack");
  // Control returned only after its own ack was in events_, so the last one is the answer to this
  // "stats", provided no other thread sends commands meanwhile.
  return acks.empty() ? Json::Value() : acks.back();
}
