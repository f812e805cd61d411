/*
 * Runs the peers of the route tests as child processes and gives the tests small file helpers.
 * SimChild owns one child with its pipes: ReadLine takes its output line by line until the child
 * is ready, then DrainInBackground hands the same pipe to a thread, after which ReadLine must not
 * be used. Tinyproxy builds on that with a configuration in its own temporary folder, while PySim
 * passes its work to RelaySimProcess. EchoServer needs no program: it forks the test process
 * itself and serves each connection from a further fork.
 */
#include "route_sims.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Binds to port 0 so that the kernel picks a port, reads it back and releases it. Another process
// can take the port before the caller binds it, so Tinyproxy::Start asks for a new one on each
// attempt. Returns 0 on failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace

std::string SimScript(const std::string& name) { return std::string(ROUTE_SIM_DIR) + "/" + name; }

std::string MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, terminated copy. On failure the
  // result is empty, which RemoveTree ignores.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  char* p = mkdtemp(buf.data());
  return p != nullptr ? std::string(p) : std::string();
}

void RemoveTree(const std::string& dir) {
  if (dir.empty() || dir.rfind("/tmp/", 0) != 0) return;
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// ------------------------------------------------------------------ SimChild

SimChild::~SimChild() { Stop(); }

bool SimChild::Spawn(const std::vector<std::string>& argv) {
  return SpawnPiped(argv, pid_, stdin_fd_, stdout_fd_);
}

// Lines already buffered are served first, without touching the pipe. The deadline covers the
// whole call, so a child that sends a few bytes at a time can't extend it. False means timeout,
// error or end of output; an unfinished line then stays in buf_.
bool SimChild::ReadLine(std::string& line, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return true;
    }
    if (stdout_fd_ < 0) return false;
    int left = static_cast<int>(deadline - NowMs());
    if (left < 0) return false;
    pollfd p = {stdout_fd_, POLLIN, 0};
    int r = poll(&p, 1, left);
    if (r <= 0) return false;
    char chunk[4096];
    ssize_t n = read(stdout_fd_, chunk, sizeof(chunk));
    if (n <= 0) return false;
    // One read may hold several lines or part of one: after "a\nb" this call returns "a", and "b"
    // waits for its newline.
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

void SimChild::DrainInBackground() {
  int fd = stdout_fd_;
  // Output read past the last returned line is still in buf_; copying it keeps it in the log.
  // Lines that ReadLine already returned are not included.
  drained_ = buf_;
  drain_ = std::thread([this, fd] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof(chunk))) > 0) {
      // Locked only for the append, not during the blocking read, so Drained() never waits for the
      // child to write.
      std::lock_guard<std::mutex> g(drained_mu_);
      drained_.append(chunk, static_cast<size_t>(n));
    }
  });
}

std::string SimChild::Drained() const {
  std::lock_guard<std::mutex> g(drained_mu_);
  return drained_;
}

// Asks the child to end by closing its stdin and sending SIGTERM, and kills it after three
// seconds. Each handle is reset, so a second call, such as the one from the destructor, does
// nothing.
void SimChild::Stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    if (!ReapWithin(pid_, 3000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // The thread leaves its loop when the pipe ends, so the child must be gone before the join. The
  // descriptor is closed only afterwards, since the thread still reads from it.
  if (drain_.joinable()) drain_.join();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

// ------------------------------------------------------------------ PySim

bool PySim::Start(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ROUTE_SIM_PYTHON, SimScript(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!proc_.Start(argv)) {
    error_ = script + ": " + proc_.error();
    return false;
  }
  if (!proc_.info().isMember("port")) {
    error_ = "bad start line: " + proc_.info().toStyledString();
    return false;
  }
  port_ = proc_.info()["port"].asInt();
  return true;
}

std::vector<Json::Value> PySim::Events(size_t min_count, int timeout_ms) {
  return proc_.Events("", min_count, timeout_ms);
}

std::vector<Json::Value> PySim::Events(const std::string& kind, size_t min_count,
                                       int timeout_ms) {
  return proc_.Events(kind, min_count, timeout_ms);
}

// ------------------------------------------------------------------ Tinyproxy

Tinyproxy::~Tinyproxy() {
  // Stopped here because child_'s own destructor would run only after the folder with its
  // configuration was removed.
  child_.Stop();
  RemoveTree(dir_);
}

bool Tinyproxy::Start(const std::string& basic_user, const std::string& basic_password) {
  dir_ = MakeTempDir("tinyproxy_");
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListen 127.0.0.1\nTimeout 60\nMaxClients 32\nLogLevel Info\n"
                       "Allow 127.0.0.1\n";
    if (!basic_user.empty()) conf += "BasicAuth " + basic_user + " " + basic_password + "\n";
    std::string path = dir_ + "/tinyproxy.conf";
    if (!WriteFile(path, conf)) {
      error_ = "cannot write the configuration";
      return false;
    }
    if (!child_.Spawn({TINYPROXY_PROGRAM, "-d", "-c", path})) {
      error_ = "cannot start tinyproxy";
      return false;
    }
    std::string line;
    // Each line may take ten seconds. When the child exits or falls silent before the ready line,
    // it is stopped and the next attempt uses a new port.
    while (child_.ReadLine(line, 10000)) {
      if (line.find("Accepting connections") != std::string::npos) {
        child_.DrainInBackground();
        return true;
      }
    }
    child_.Stop();
  }
  error_ = "tinyproxy did not start";
  return false;
}

// ------------------------------------------------------------------ EchoServer

EchoServer::EchoServer() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  // The socket already listens at the fork, so clients can connect as soon as the constructor
  // returns. After a failed set-up, port_ stays 0 and no child exists.
  pid_ = fork();
  if (pid_ == 0) {
    // Never outlive the test, and never hold its output open: a test that dies early must
    // not leave the runner waiting on this process.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      close(null_fd);
    }
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) _exit(0);
      if (fork() == 0) {
        // A forked child doesn't inherit this setting. With it set again, killing the accept loop
        // in the destructor also ends the connection processes.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char buf[4096];
        ssize_t n;
        while ((n = read(c, buf, sizeof(buf))) > 0) {
          if (write(c, buf, static_cast<size_t>(n)) != n) break;
        }
        _exit(0);
      }
      // The child has its own copy; if this one stayed open, the client would never see the
      // connection end.
      close(c);
    }
  }
}

EchoServer::~EchoServer() {
  // The check matters: kill with -1 would signal every process the test is allowed to signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (fd_ >= 0) close(fd_);
}
