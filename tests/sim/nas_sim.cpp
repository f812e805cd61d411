/*
 * Runs the simulator script as a child Python process and drives it with JSON requests, one line
 * out and one line back, over a loopback TCP connection. Start spawns the child, reads one line
 * from its standard output to learn the ports and file paths, then connects to the control port;
 * until that has worked, requests are answered with a local failure. The public operations build a
 * JSON object and pass through Call, many of them by way of CallOk or Change, which reduce the
 * answer to a bool or a sync id. Stop, which the destructor also calls, asks for a shutdown,
 * closes the descriptors and reaps the child.
 */
#include "nas_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

extern char** environ;

namespace {

// Limits each wait for output while the start line is read, not the whole start: ReadLine polls
// again with the full time after a partial line.
const int kStartTimeoutMs = 60000;

// The empty indentation keeps the document on one line, and JSON escapes line breaks inside
// strings. Both matter because a newline ends a message on the control link.
std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// send may take part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a closed
// peer into an error return; without it SIGPIPE could kill the test process.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Resetting to -1 makes a second close harmless, so Stop can run after a Start that failed
// halfway.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Sends `req` as operation `op`; true when the simulator says "ok".
bool CallOk(NasSim& sim, const char* op, Json::Value req = Json::Value(Json::objectValue)) {
  // `req` is a copy, so the caller's object stays as it was. "op" is written last and wins over a
  // member of that name.
  req["op"] = op;
  return sim.Call(req)["ok"].asBool();
}

// The cast selects one of Json::Value's integer constructors, as size_t need not match any
// exactly. Call reads the same "timeout" to stretch its own wait.
Json::Value WaitArgs(size_t count, double timeout_seconds) {
  return NasSim::Obj({{"count", static_cast<Json::UInt64>(count)}, {"timeout", timeout_seconds}});
}

}  // namespace

NasSim::NasSim()
    : pid_(-1), stdin_fd_(-1), stdout_fd_(-1), ctl_fd_(-1), port_(0), control_port_(0) {}

NasSim::~NasSim() { Stop(); }

bool NasSim::Fail(const std::string& what) {
  error_ = what;
  return false;
}

// Text that does not parse gives a null value. Members looked up in it are null too and convert to
// 0, "" or false, which Start relies on to reject a bad start line.
Json::Value NasSim::Parse(const std::string& text) {
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  Json::Value out;
  std::string errs;
  if (!reader->parse(text.data(), text.data() + text.size(), &out, &errs)) return Json::Value();
  return out;
}

Json::Value NasSim::Obj(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value out(Json::objectValue);
  for (const auto& m : members) out[m.first] = m.second;
  return out;
}

// Bytes read past the newline stay in `buf` for the next call: with "a\nb" the line is "a" and "b"
// remains. Each stream therefore needs its own buffer, and the buffer is searched before the
// descriptor is polled.
bool NasSim::ReadLine(int fd, std::string& buf, std::string& line, int timeout_ms) {
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Fail("no answer from the simulator");
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("the simulator closed its output");
    buf.append(chunk, static_cast<size_t>(n));
  }
}

bool NasSim::Start(const std::vector<std::string>& args) {
  // With a child already running the call succeeds and `args` has no effect; Stop first to start
  // with other arguments.
  if (running()) return true;
  // The environment variable wins over the path compiled in; an empty one counts as unset. The
  // script is chosen the same way.
  const char* python = getenv("NAS_SIM_PYTHON");
  if (python == nullptr || *python == '\0') python = NAS_SIM_PYTHON;
  const char* script = getenv("NAS_SIM_SCRIPT");
  if (script == nullptr || *script == '\0') script = NAS_SIM_SCRIPT;

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own input, closing stdin_fd_ would never give it an end of file. The dup2 actions
  // below leave descriptors 0 and 1 open across the exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return Fail("pipe");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return Fail("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);

  // `argv` points into these strings, so the vector must not change once the pointers are taken.
  // "-u" turns off Python's output buffering, which could otherwise hold back the start line on a
  // pipe.
  std::vector<std::string> argv_s = {python, "-u", script};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Reports failure through its return value, not errno, hence strerror(rc) below.
  int rc = posix_spawnp(&pid, python, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends. With out_pipe[1] still open here, a child that died early
  // would show up as a timeout instead of an end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return Fail(std::string("cannot start ") + python + ": " + strerror(rc));
  }
  // From here running() is true and Stop owns the cleanup, so the failure paths below call it
  // instead of closing descriptors themselves.
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];

  std::string line;
  if (!ReadLine(stdout_fd_, stdout_buf_, line, kStartTimeoutMs)) {
    std::string why = error_;
    Stop();
    return Fail("simulator did not start: " + why);
  }
  Json::Value info = Parse(line);
  port_ = info["port"].asInt();
  control_port_ = info["control_port"].asInt();
  ca_file_ = info["ca_file"].asString();
  cert_file_ = info["cert_file"].asString();
  foreign_cert_file_ = info["foreign_cert_file"].asString();
  dir_ = info["dir"].asString();
  // Also catches a line that was not JSON, since both ports then read as 0.
  if (port_ <= 0 || control_port_ <= 0) {
    Stop();
    return Fail("bad start line: " + line);
  }

  ctl_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(control_port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ctl_fd_ < 0 || connect(ctl_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Taken before Stop, whose system calls may change errno.
    std::string why = strerror(errno);
    Stop();
    return Fail("cannot reach the control port: " + why);
  }
  return true;
}

void NasSim::Stop() {
  if (pid_ <= 0) return;
  bool asked = false;
  // Must come before the control descriptor is closed. If the link was never connected, the write
  // fails, `asked` stays false and SIGTERM is sent instead.
  if (ctl_fd_ >= 0) asked = CallOk(*this, "shutdown");
  CloseFd(ctl_fd_);
  CloseFd(stdin_fd_);  // end of input also ends the simulator
  CloseFd(stdout_fd_);
  if (!asked) kill(pid_, SIGTERM);
  int status = 0;
  // Blocks without a time limit until the child has exited, retrying when a signal interrupts.
  // Reaping it here leaves no zombie behind.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Bytes left from this child would otherwise be read as the first lines of the next one.
  ctl_buf_.clear();
  stdout_buf_.clear();
}

// Requests and answers carry no id here and are paired by order alone, so one exchange must end
// before another begins on the same object.
Json::Value NasSim::Call(const Json::Value& request) {
  Json::Value fail(Json::objectValue);
  fail["ok"] = false;
  if (ctl_fd_ < 0) {
    fail["error"] = "simulator not running";
    return fail;
  }
  if (!WriteAll(ctl_fd_, Compact(request) + "\n")) {
    fail["error"] = "control write failed";
    return fail;
  }
  std::string line;
  // The wait operations carry their own time limit; give them room beyond it.
  double limit = request.isMember("timeout") ? request["timeout"].asDouble() + 30 : 120;
  // A "timeout" of 5 gives 35 seconds, passed as 35000 ms; a request without one gets 120000 ms.
  if (!ReadLine(ctl_fd_, ctl_buf_, line, static_cast<int>(limit * 1000))) {
    fail["error"] = error_;
    return fail;
  }
  Json::Value answer = Parse(line);
  // Checked before "ok" is looked up, because jsoncpp allows lookup by name on objects and null
  // values but not on arrays or plain values.
  if (!answer.isObject()) {
    fail["error"] = "unreadable answer: " + line;
    return fail;
  }
  // A refusal by the simulator is returned unchanged, with its reason also kept for error().
  if (!answer["ok"].asBool()) error_ = answer["error"].asString();
  return answer;
}

bool NasSim::Script(int cmd, const Json::Value& behaviour) {
  // Null or any other non-object counts as no behaviour. "cmd" is set afterwards, so the argument
  // overrides a member of that name.
  Json::Value req = behaviour.isObject() ? behaviour : Json::Value(Json::objectValue);
  req["cmd"] = cmd;
  return CallOk(*this, "script", req);
}

bool NasSim::ClearScripts() { return CallOk(*this, "clear_scripts"); }

bool NasSim::Set(const Json::Value& settings) { return CallOk(*this, "set", settings); }

bool NasSim::Model(const Json::Value& model) { return CallOk(*this, "model", model); }

Json::Value NasSim::Requests(int cmd, bool clear) {
  Json::Value req = Obj({{"op", "requests"}, {"clear", clear}});
  if (cmd >= 0) req["cmd"] = cmd;
  Json::Value answer = Call(req);
  // A failed call and an empty log both give an empty array; WaitRequests returns null on failure
  // instead.
  return answer["ok"].asBool() ? answer["requests"] : Json::Value(Json::arrayValue);
}

Json::Value NasSim::WaitRequests(size_t count, double timeout_seconds) {
  Json::Value req = WaitArgs(count, timeout_seconds);
  req["op"] = "wait_requests";
  Json::Value answer = Call(req);
  if (!answer["ok"].asBool()) return Json::Value();
  return answer["requests"];
}

bool NasSim::WaitHangs(size_t count, double timeout_seconds) {
  return CallOk(*this, "wait_hangs", WaitArgs(count, timeout_seconds));
}

bool NasSim::WaitHangsAtMost(size_t count, double timeout_seconds) {
  // Same operation as WaitHangs; sending "at_most" in place of "count" turns the lower bound into
  // an upper one.
  return CallOk(*this, "wait_hangs",
                Obj({{"at_most", static_cast<Json::UInt64>(count)}, {"timeout", timeout_seconds}}));
}

bool NasSim::Release(int cmd) {
  Json::Value req(Json::objectValue);
  if (cmd >= 0) req["cmd"] = cmd;
  return CallOk(*this, "release", req);
}

// Returns the whole answer, failures included, so the caller has to check "ok".
Json::Value NasSim::Status() { return Call(Obj({{"op", "status"}})); }

namespace {

Json::Value U64(uint64_t v) { return Json::Value(static_cast<Json::UInt64>(v)); }

// File contents may hold bytes that are not valid UTF-8, which JSON strings cannot carry, so they
// travel as hex: "A\n" becomes "410a".
std::string HexOf(const std::string& bytes) {
  return NasSim::Hex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

}  // namespace

uint64_t NasSim::Change(Json::Value request) {
  Json::Value answer = Call(request);
  if (!answer["ok"].asBool()) return 0;
  return answer["last_sync_id"].asUInt64();
}

std::string NasSim::AddView(uint64_t view_id, uint64_t node_id, const std::string& remote_path,
                            const std::string& folder) {
  Json::Value req = Obj({{"op", "add_view"}, {"view_id", U64(view_id)}, {"node_id", U64(node_id)},
                         {"remote_path", remote_path}});
  // The key is left out when empty, so the simulator picks the folder; the path returned comes
  // from its answer in both cases.
  if (!folder.empty()) req["folder"] = folder;
  Json::Value answer = Call(req);
  return answer["ok"].asBool() ? answer["view"]["folder"].asString() : std::string();
}

bool NasSim::RemoveView(uint64_t view_id) {
  return CallOk(*this, "remove_view", Obj({{"view_id", U64(view_id)}}));
}

uint64_t NasSim::CreateFile(uint64_t view_id, const std::string& path, const std::string& content,
                            int64_t mtime, const Json::Value& attrs) {
  Json::Value req = Obj({{"op", "create"}, {"view_id", U64(view_id)}, {"path", path},
                         {"hex", HexOf(content)}});
  // 0 is sent as a real time; a negative value leaves the key out.
  if (mtime >= 0) req["mtime"] = static_cast<Json::Int64>(mtime);
  if (attrs.isObject()) req["attrs"] = attrs;
  return Change(req);
}

uint64_t NasSim::CreateFolder(uint64_t view_id, const std::string& path, int64_t mtime,
                              const Json::Value& attrs) {
  Json::Value req =
      Obj({{"op", "create"}, {"view_id", U64(view_id)}, {"path", path}, {"is_dir", true}});
  if (mtime >= 0) req["mtime"] = static_cast<Json::Int64>(mtime);
  if (attrs.isObject()) req["attrs"] = attrs;
  return Change(req);
}

// "hex" is sent even for empty content, which makes the file empty. Touch uses the same operation
// without that key, so the content is not part of the change.
uint64_t NasSim::ModifyFile(uint64_t view_id, const std::string& path, const std::string& content,
                            int64_t mtime) {
  Json::Value req = Obj({{"op", "modify"}, {"view_id", U64(view_id)}, {"path", path},
                         {"hex", HexOf(content)}});
  if (mtime >= 0) req["mtime"] = static_cast<Json::Int64>(mtime);
  return Change(req);
}

uint64_t NasSim::Touch(uint64_t view_id, const std::string& path, int64_t mtime,
                       const Json::Value& attrs) {
  Json::Value req = Obj({{"op", "modify"}, {"view_id", U64(view_id)}, {"path", path}});
  if (mtime >= 0) req["mtime"] = static_cast<Json::Int64>(mtime);
  if (attrs.isObject()) req["attrs"] = attrs;
  return Change(req);
}

uint64_t NasSim::Rename(uint64_t view_id, const std::string& path, const std::string& to) {
  return Change(
      Obj({{"op", "rename"}, {"view_id", U64(view_id)}, {"path", path}, {"to", to}}));
}

uint64_t NasSim::Remove(uint64_t view_id, const std::string& path) {
  return Change(Obj({{"op", "remove"}, {"view_id", U64(view_id)}, {"path", path}}));
}

uint64_t NasSim::Scan(uint64_t view_id) {
  return Change(Obj({{"op", "scan"}, {"view_id", U64(view_id)}}));
}

uint64_t NasSim::LastSyncId() {
  Json::Value answer = Status();
  return answer["ok"].asBool() ? answer["last_sync_id"].asUInt64() : 0;
}

Json::Value NasSim::View(uint64_t view_id) {
  Json::Value answer = Call(Obj({{"op", "view"}, {"view_id", U64(view_id)}}));
  return answer["ok"].asBool() ? answer["view"] : Json::Value();
}

Json::Value NasSim::Changes(uint64_t view_id, uint64_t since) {
  Json::Value req = Obj({{"op", "changes"}, {"since", U64(since)}});
  if (view_id != 0) req["view_id"] = U64(view_id);
  Json::Value answer = Call(req);
  return answer["ok"].asBool() ? answer["changes"] : Json::Value(Json::arrayValue);
}

Json::Value NasSim::Versions(uint64_t view_id, const std::string& path) {
  Json::Value answer = Call(Obj({{"op", "versions"}, {"view_id", U64(view_id)}, {"path", path}}));
  return answer["ok"].asBool() ? answer["versions"] : Json::Value(Json::arrayValue);
}

std::vector<std::string> NasSim::VersionContents(uint64_t view_id, const std::string& path) {
  std::vector<std::string> out;
  for (const Json::Value& v : Versions(view_id, path)) {
    // Folders and removals have no stored content and are skipped, so indexes here need not match
    // those of Versions: create, remove, create gives two strings. The copies are opened by path,
    // so the test must see the simulator's disk.
    if (!v.isMember("content_path")) continue;
    std::ifstream in(v["content_path"].asString(), std::ios::binary);
    out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return out;
}

bool NasSim::SetUser(uint32_t uid, const std::vector<uint64_t>& groups, bool is_admin) {
  // Created as an array so that a user without groups is sent as [] and not as null.
  Json::Value g(Json::arrayValue);
  for (uint64_t id : groups) g.append(U64(id));
  return Set(Obj({{"uid", uid}, {"group", g}, {"is_admin", is_admin ? 1 : 0}}));
}

bool NasSim::SetProfiles(const std::vector<std::string>& files) {
  Json::Value list(Json::arrayValue);
  for (const std::string& f : files) list.append(Obj({{"hex", HexOf(f)}}));
  return Set(Obj({{"profiles", list}}));
}

bool NasSim::SetPullBatch(size_t records) {
  return Set(Obj({{"pull_batch", static_cast<Json::UInt64>(records)}}));
}

bool NasSim::SetKeepAliveInterval(double seconds) {
  // Zero or a negative interval is sent as null, not as a number.
  return Set(Obj({{"long_poll_keepalive", seconds > 0 ? Json::Value(seconds) : Json::Value()}}));
}

Json::Value NasSim::Digest(const std::string& content) {
  return Call(Obj({{"op", "digest"}, {"hex", HexOf(content)}}));
}

std::vector<uint8_t> NasSim::Encode(const Json::Value& what) {
  Json::Value req = what;
  req["op"] = "encode";
  Json::Value answer = Call(req);
  // A failed call has no "hex", which reads as "" and gives an empty vector, so check error() when
  // bytes were expected.
  return Unhex(answer["hex"].asString());
}

Json::Value NasSim::Decode(const std::vector<uint8_t>& bytes, bool header, int sections,
                           bool object) {
  Json::Value req = Obj({{"op", "decode"}, {"hex", Hex(bytes)}, {"header", header},
                         {"object", object}});
  if (sections > 0) req["sections"] = sections;
  return Call(req);
}

std::string NasSim::Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Decoding stops at the first character that is neither a hex digit nor a space and keeps the
// bytes so far. A last digit without a partner is dropped: "25 5" gives the single byte 0x25.
std::vector<uint8_t> NasSim::Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Holds the first digit of a pair, or -1 between pairs. Spaces do not reset it, so "2 5" also
  // gives 0x25.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;  // "25 52 18 14" reads like the byte tables
    int v = nibble(c);
    if (v < 0) break;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}
