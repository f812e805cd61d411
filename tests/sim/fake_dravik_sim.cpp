/*
 * Installs a fake dravik.exe under a given root and steers its runs from a test. News comes back
 * through files: each run keeps a JSON record in a temporary folder, which the methods here read
 * and poll. Commands go the other way, as one line of JSON to the control port named in that
 * record. Install() has to come before the fake is started, because it writes the program and its
 * first script and sets the environment variables that lead to them. Methods that return false
 * leave the reason in error_.
 */
#include "fake_dravik_sim.h"
#include "nas_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Without indentation the text is a single line, which Exchange() needs, as a line end closes the
// request there.
std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes beside the target and renames over it, so a reader finds either the old text or the new
// one, never half of it. The inner block closes the stream before the rename, so that the buffered
// bytes are in the file by then.
bool WriteFileAtomically(const fs::path& p, const std::string& data) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  return !ec;
}

// One line out, one line back, on a fresh connection, within `timeout_ms`.
bool Exchange(int port, const std::string& line, std::string& answer, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  size_t done = 0;
  while (ok && done < line.size()) {
    // send() may take only part of the line, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  answer.clear();
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (ok && answer.find('\n') == std::string::npos) {
    // Each wait gets only what is left of the whole time: after 4 s of 10 s, poll() may take 6 s.
    // Otherwise an answer that trickles in could stretch the wait without end.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      ok = false;
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    char chunk[65536];
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    answer.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

// The process still runs this helper's fake (a reaped or reused pid does not).
bool Alive(int pid, const std::string& program) {
  // An empty name would be found in any command line, and kill() takes 0 and negative pids for
  // groups of processes, so both are refused here.
  if (pid <= 0 || program.empty()) return false;
  return ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(program) != std::string::npos;
}

}  // namespace

FakeDravik::FakeDravik() {
  char tmpl[] = "/tmp/fake-dravik-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  script_path_ = dir_ + "/script.json";
}

// Asks each run that has not ended to exit, and kills it only if that fails and the pid still
// belongs to this fake. The folder goes last, since Runs() and Exit() read the records in it.
FakeDravik::~FakeDravik() {
  for (const Json::Value& run : Runs()) {
    if (run["state"].asString() == "exited") continue;
    int pid = run["pid"].asInt();
    if (!Exit(run, 0) && Alive(pid, program_)) kill(static_cast<pid_t>(pid), SIGKILL);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool FakeDravik::Fail(const std::string& what) {
  error_ = what;
  return false;
}

// The simulators' one JSON reader and object builder.
Json::Value FakeDravik::Parse(const std::string& text) { return NasSim::Parse(text); }

Json::Value FakeDravik::Obj(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  return NasSim::Obj(members);
}

bool FakeDravik::Install(const std::string& root_host) {
  if (dir_.empty()) return Fail("no records folder");
  std::error_code ec;
  fs::path bin = fs::path(root_host) / "app" / "bin";
  fs::create_directories(bin, ec);
  if (ec) return Fail("cannot make " + bin.string() + ": " + ec.message());
  program_ = (bin / "dravik.exe").string();
  std::ostringstream text;
  // The launcher hands over to the real script through runpy. Its own path stays in the process's
  // command line, where Alive() looks for it. The script's path is written as a JSON string, whose
  // quoting Python reads as well.
  text << "#!" << FAKE_DRAVIK_PYTHON << "\n"
       << "import runpy, sys\n"
       << "sys.argv[0] = " << Compact(Json::Value(FAKE_DRAVIK_SCRIPT_PATH)) << "\n"
       << "runpy.run_path(sys.argv[0], run_name='__main__')\n";
  {
    std::ofstream out(program_, std::ios::binary | std::ios::trunc);
    out << text.str();
    if (!out) return Fail("cannot write " + program_);
  }
  if (chmod(program_.c_str(), 0755) != 0) return Fail("cannot make " + program_ + " executable");
  if (!SetScript(Json::Value(Json::objectValue))) return false;
  // Set in the test's own process, so only programs started from now on inherit them. A later
  // Install() of another object redirects new runs to its folder.
  setenv("FAKE_DRAVIK_DIR", dir_.c_str(), 1);
  setenv("FAKE_DRAVIK_SCRIPT", script_path_.c_str(), 1);
  return true;
}

bool FakeDravik::SetScript(const Json::Value& script) {
  if (!WriteFileAtomically(script_path_, Compact(script))) return Fail("cannot write the script");
  return true;
}

std::vector<Json::Value> FakeDravik::Runs() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string n = e.path().filename().string();
    // The ending has to be ".json" itself, which leaves out temporary names such as
    // "run-1-2.json.tmp".
    if (n.rfind("run-", 0) == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0)
      names.push_back(n);
  }
  // "run-<start ns>-<pid>.json": the start times have the same number of digits.
  std::sort(names.begin(), names.end());
  std::vector<Json::Value> runs;
  for (const auto& n : names) {
    Json::Value r = Parse(ReadFile(fs::path(dir_) / n));
    // A record that does not parse is left out of this list; a polling caller reads it again on
    // its next turn.
    if (!r.isNull()) runs.push_back(r);
  }
  return runs;
}

Json::Value FakeDravik::LastRun() {
  std::vector<Json::Value> runs = Runs();
  return runs.empty() ? Json::Value() : runs.back();
}

// Looks at the newest run only, so an older one that fits does not count. The condition is tested
// before the deadline, so even a time-out of 0 gets one look.
Json::Value FakeDravik::WaitRun(const std::function<bool(const Json::Value&)>& ok, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    Json::Value r = LastRun();
    if (!r.isNull() && ok(r)) return r;
    if (std::chrono::steady_clock::now() >= end) {
      error_ = "no run as asked; last: " + Compact(r);
      return Json::Value();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Counts within the newest run and takes more than `count` as well; a new run starts from its own
// number.
Json::Value FakeDravik::WaitRequests(size_t count, int timeout_ms) {
  return WaitRun([count](const Json::Value& r) { return r["requests"].size() >= count; }, timeout_ms);
}

// Failures come back in the form of the fake's own answers, with "ok" false and an "error" text,
// so callers check one thing. A record without a control port reads as 0 and is refused before
// connecting.
Json::Value FakeDravik::Call(const Json::Value& run, Json::Value request) {
  Json::Value fail(Json::objectValue);
  fail["ok"] = false;
  int port = run["control_port"].asInt();
  if (port <= 0) {
    fail["error"] = "the run has no control port";
    return fail;
  }
  std::string answer;
  if (!Exchange(port, Compact(request) + "\n", answer, 10000)) {
    fail["error"] = "no answer from the control port";
    return fail;
  }
  Json::Value out = Parse(answer);
  if (!out.isObject()) {
    fail["error"] = "bad answer: " + answer;
    return fail;
  }
  return out;
}

bool FakeDravik::UpdateScript(const Json::Value& run, const Json::Value& script) {
  Json::Value out = Call(run, Obj({{"op", "script"}, {"script", script}}));
  if (!out["ok"].asBool()) return Fail(out["error"].asString());
  return true;
}

bool FakeDravik::Notify(const Json::Value& run, const Json::Value& notice, const Json::Value& token) {
  Json::Value req = Obj({{"op", "notify"}, {"notice", notice}});
  // A null token leaves the key out of the request, which is not the same as sending an empty one.
  if (!token.isNull()) req["token"] = token;
  Json::Value out = Call(run, req);
  if (!out["ok"].asBool()) return Fail(out["error"].asString());
  return true;
}

// A run that is already gone counts as success. The result of Call() is ignored because the
// connection may end without an answer; what decides is a record with this pid and the state
// "exited", awaited for up to 10 s.
bool FakeDravik::Exit(const Json::Value& run, int code) {
  int pid = run["pid"].asInt();
  if (!Alive(pid, program_)) return true;
  // The run ends before it answers: its records say so.
  Call(run, Obj({{"op", "exit"}, {"code", code}}));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    for (const Json::Value& r : Runs())
      if (r["pid"].asInt() == pid && r["state"].asString() == "exited") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Fail("the run did not end");
}
