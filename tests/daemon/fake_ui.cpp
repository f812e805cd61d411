/*
 * Gives tests a drive-mapped temporary folder, loopback connections that carry encoded values, and
 * a child process with captured output. A connection carries one value in a direction, so the
 * receiving code reads to the end of the stream and then requires Decode to use up exactly the
 * bytes that came. Time limits become deadlines on one monotonic clock, and WaitReadable serves
 * sockets and process handles alike. Collector moves accepting and reading to its own thread and
 * shares the results under a mutex.
 */
#include "fake_ui.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fake_ui {

namespace {

// The steady clock keeps a change of the system time from stretching or cutting a wait.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for fd to become readable; false on time-out.
bool WaitReadable(int fd, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - NowMs();
    // A deadline already reached gives false without a poll, even if data is waiting, so a limit
    // of 0 ms reads nothing. Working out the rest again on each turn also keeps interruptions by
    // signals from restarting the full wait.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    // A hang-up or an error also counts as readable here; the read or accept that follows reports
    // it.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string Encode(const Value& v) { return testipc::Encode(v); }

bool Decode(const std::string& bytes, size_t& pos, Value& out) {
  return testipc::Decode(bytes, pos, out);
}

TempDir::TempDir(char letter) : letter_(letter) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tessary-daemon-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer with a
  // terminating zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  // This changes the environment of the test process, which Process copies when it starts a child.
  // The folder must therefore exist before the child that uses it, and one letter can serve one
  // live folder at a time.
  setenv((std::string("WIN32_DRIVE_") + letter_).c_str(), path_.c_str(), 1);
}

TempDir::~TempDir() {
  unsetenv((std::string("WIN32_DRIVE_") + letter_).c_str());
  // With the error code overload, a file that cannot be removed does not throw out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::win(const std::string& name) const {
  return std::string(1, letter_) + ":\\" + name;
}

void TempDir::write(const std::string& name, const std::string& content) const {
  std::ofstream f(file(name), std::ios::binary | std::ios::trunc);
  f << content;
}

bool TempDir::exists(const std::string& name) const {
  return access(file(name).c_str(), F_OK) == 0;
}

// A missing file reads as an empty string; use exists() to tell the two apart.
std::string TempDir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Listener::Listener(int backlog) {
  // Close-on-exec keeps the socket out of child programs, which could otherwise hold the port open
  // after close().
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(fd_, backlog) != 0)
    throw std::runtime_error("listener failed");
  // The bind to port 0 let the kernel choose, so the real number has to be asked for.
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { close(); }

// Resetting both members makes a second call do nothing, so the destructor may follow an explicit
// close.
void Listener::close() {
  for (int f : fillers_) ::close(f);
  fillers_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Listener::stall() {
  // Whatever the backlog, a few more handshakes than it holds: the rest wait unanswered.
  for (int i = 0; i < 20; ++i) {
    // Non-blocking, so a connect that gets no answer returns at once. The sockets stay open in
    // fillers_ to keep their places until close(). On Linux a backlog of 16 leaves room for 17
    // connections, so 20 attempts overfill it by three.
    const int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers_.push_back(f);
  }
}


// The thread uses the other members as soon as it starts, so thread_ must remain the last one
// declared in the class.
Collector::Collector() : thread_([this] { Run(); }) {}

// The loop sees the flag within about 50 ms when idle, but a connection already taken is read
// first, so the join can last as long as the limit of ReadAll. Joining here keeps the thread from
// touching destroyed members.
Collector::~Collector() {
  stop_ = true;
  thread_.join();
}

std::vector<Value> Collector::WaitUntil(const std::function<bool(const std::vector<Value>&)>& done,
                                        int timeout_ms) {
  std::unique_lock<std::mutex> l(m_);
  // The predicate runs with m_ held, so it must not call Got() or WaitUntil() on the same
  // collector. The outcome of the wait is dropped: after a time-out the caller gets what has
  // arrived and must check it.
  cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return done(got_); });
  return got_;
}

std::vector<Value> Collector::Got() {
  std::lock_guard<std::mutex> l(m_);
  return got_;
}

void Collector::Run() {
  while (!stop_) {
    // Short waits for the next connection, so that the end is seen.
    const int c = ui_.accept(50);
    if (c < 0) continue;
    std::string bytes;
    const bool read = ReadAll(c, bytes);
    ::close(c);
    Value v;
    size_t pos = 0;
    // A time-out, bytes that do not decode and bytes left after the value all end as the same
    // marker, so a bad message still counts as one arrival.
    if (!read || !Decode(bytes, pos, v) || pos != bytes.size()) v = Value("malformed");
    // Locked only after the reading is done, so a slow sender does not hold up Got() or
    // WaitUntil().
    std::lock_guard<std::mutex> l(m_);
    got_.push_back(v);
    cv_.notify_all();
  }
}

// The caller owns the returned socket and must close it. A listener already closed gives -1 at
// once.
int Listener::accept(int timeout_ms) {
  if (fd_ < 0 || !WaitReadable(fd_, NowMs() + timeout_ms)) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool Listener::receive(Value& out, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  int c = accept(timeout_ms);
  if (c < 0) return false;
  std::string bytes;
  // Accepting and reading share one limit: if the connection took 5000 of 20000 ms, 15000 remain
  // for the value.
  bool ok = ReadAll(c, bytes, static_cast<int>(deadline - NowMs()));
  ::close(c);
  size_t pos = 0;
  return ok && Decode(bytes, pos, out) && pos == bytes.size();
}

// Appends to what `out` already holds, and keeps the bytes read so far on failure. The limit
// covers the whole stream, so a peer that trickles bytes cannot extend it.
bool ReadAll(int fd, std::string& out, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  char buf[4096];
  for (;;) {
    if (!WaitReadable(fd, deadline)) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset after the peer closed still ends the stream.
      return errno == ECONNRESET;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a closed
    // peer into an error return; a SIGPIPE would by default end the test process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Exchange(int port, const Value& v, std::string& reply, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  // The sending side is not shut down after the value, so the peer has to recognise its end from
  // the bytes and close the connection itself; a peer that waits for end of stream runs this into
  // the time limit.
  bool ok = WriteAll(fd, Encode(v)) && ReadAll(fd, reply, timeout_ms);
  ::close(fd);
  return ok;
}

Value Ask(int port, const Value& request, int timeout_ms) {
  std::string raw;
  if (!Exchange(port, request, raw, timeout_ms)) return Value("no exchange");
  // Tested before decoding, so that silence and a damaged reply give different answers.
  if (raw.empty()) return Value("no reply");
  Value reply;
  size_t pos = 0;
  if (!Decode(raw, pos, reply) || pos != raw.size()) return Value("malformed");
  return reply;
}

// The socket is bound but does not listen, and its number must be read before the close.
int DeadPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, uint64_t stack_kb) {
  // Output goes to files and not pipes, so a child that writes a lot cannot block on a full pipe
  // while the test waits for it.
  char tmpl[] = "/tmp/tessary-daemon-out-XXXXXX";
  int out_fd = mkstemp(tmpl);
  out_path_ = tmpl;
  char tmpl2[] = "/tmp/tessary-daemon-err-XXXXXX";
  int err_fd = mkstemp(tmpl2);
  err_path_ = tmpl2;
  // Everything the child needs is built before the fork, which then only calls exec.
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splits at the first equals sign, so "A=b=c" keeps "b=c" as its value.
    size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied after the inherited variables, so an entry given by the test wins.
  for (const auto& kv : env) all[kv.first] = kv.second;
  std::vector<std::string> env_text;
  for (const auto& kv : all) env_text.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp;
  // The pointers lead into the strings of env_text, so that vector must be complete by now;
  // growing it later could move them. The same holds for arg_text and argv.
  for (std::string& e : env_text) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> arg_text;
  arg_text.push_back(program);
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : arg_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_ = fork();
  // Another thread, such as that of a Collector, may hold the heap lock at the moment of the fork,
  // and the child would wait for it forever. Nothing on this branch may allocate.
  if (pid_ == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if (stack_kb) {
      rlimit rl;
      getrlimit(RLIMIT_STACK, &rl);
      // Lowers or raises the soft limit and leaves the hard one: 256 KB becomes 262144 bytes. It
      // must be set before the exec to govern the new program's stacks.
      rl.rlim_cur = stack_kb * 1024;
      setrlimit(RLIMIT_STACK, &rl);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached when the exec fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and wait() then gives 127.
    _exit(127);
  }
  ::close(out_fd);
  ::close(err_fd);
}

// A child still running is killed and reaped, so none outlives its object. The output files go
// too, so out() and err() must be read before this.
Process::~Process() {
  if (!done_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

int Process::wait(int timeout_ms) {
  if (done_) return code_;
  // A process handle becomes readable when the process ends, which gives the wait a time limit
  // that waitpid lacks. If no handle can be had, the call takes the time-out path.
  int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  bool ended = false;
  if (pfd >= 0) {
    int64_t deadline = NowMs() + timeout_ms;
    ended = WaitReadable(pfd, deadline);
    ::close(pfd);
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    done_ = true;
    code_ = -1000;
    return code_;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  done_ = true;
  // Exit status 255 reads as -1 and a death by signal 9 as 1009. Exit codes stay within -128 to
  // 127, so they cannot be mistaken for a signal or for the time-out value.
  if (WIFEXITED(status))
    code_ = static_cast<signed char>(WEXITSTATUS(status));
  else
    code_ = 1000 + WTERMSIG(status);
  return code_;
}

bool Process::running() {
  if (done_) return false;
  int status = 0;
  // Returns 0 while the child runs. Once it has ended this call reaps it, so the code is stored
  // here for a later wait(), which then returns it without waiting.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  done_ = true;
  code_ = WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status))
                            : 1000 + WTERMSIG(status);
  return false;
}

namespace {
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
}  // namespace

std::string Process::out() const { return ReadFile(out_path_); }
std::string Process::err() const { return ReadFile(err_path_); }

// The paths need a live TempDir with letter T. The text ends with a line break, so callers can
// append further settings directly.
std::string ClientConf(int ui_port) {
  return "db_path=T:\\db\n"
         "log_path=T:\\log\n"
         "config_path=T:\\config\n"
         "pid_file_path=T:\\daemon.pid\n"
         "log_file_path=T:\\daemon.log\n"
         "log_level_file_path=T:\\levels\n"
         "cert_path=T:\\certs.pem\n"
         "fstat_db_path=T:\\file-status.sqlite\n"
         "filter_db_path=T:\\filter.sqlite\n"
         "system_filter_path=T:\\filter\n"
         "ui_port=" + std::to_string(ui_port) + "\n";
}

}  // namespace fake_ui
