// An X server of the test's own (Xvfb on a free display, found with -displayfd) with a
// system-tray host on it (tests/sim/tray_host), so that a QSystemTrayIcon has a tray to dock
// into. Start() sets nothing in the environment; the test puts display() into DISPLAY and
// "xcb" into QT_QPA_PLATFORM before it makes its QApplication, and deletes that application
// before this object goes (the server's end would otherwise end the process). Both programs
// are ended by the destructor, and by the kernel should the test process die first.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_files.h"

namespace testsupport {

class XvfbTray {
 public:
  XvfbTray(const std::string& host_exe, const std::string& record, const std::string& screen = "320x240x24")
      : host_exe_(host_exe), record_(record), screen_(screen) {}
  ~XvfbTray() {
    End(host_);
    End(server_);
  }
  XvfbTray(const XvfbTray&) = delete;
  XvfbTray& operator=(const XvfbTray&) = delete;

  // False (with the reason) when Xvfb is missing, finds no display or the host cannot own the
  // tray selection within 20 s.
  bool Start(std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail(error, "pipe");
    server_ = Spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-noreset", "-screen", "0", screen_},
                    fds[1]);
    close(fds[1]);
    if (server_ <= 0) {
      close(fds[0]);
      return Fail(error, "Xvfb cannot be started");
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      struct pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) return Fail(error, "Xvfb reported no display");
    display_ = ":" + number.substr(0, number.find('\n'));
    if (host_exe_.empty()) return true;
    host_ = Spawn({host_exe_, record_}, -1, display_);
    if (host_ <= 0) return Fail(error, "the tray host cannot be started");
    if (!WaitLine("ready", 1)) return Fail(error, "the tray host owns no tray");
    return true;
  }

  const std::string& display() const { return display_; }

  // The host's record, one line each.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(ReadHostFile(record_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The lines that begin with `prefix`.
  size_t Count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& l : Lines()) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  // Waits (20 s at most) until `n` lines begin with `prefix`; the caller's events do not run.
  bool WaitLine(const std::string& prefix, size_t n) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count(prefix) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  static bool Fail(std::string* error, const char* why) {
    if (error) *error = why;
    return false;
  }

  // fork and exec with the parent's death as a stop signal; `keep_fd` stays open in the child.
  static pid_t Spawn(const std::vector<std::string>& args, int keep_fd, const std::string& display = "") {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }

  static void End(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
  }

  std::string host_exe_, record_, screen_, display_;
  pid_t server_ = -1, host_ = -1;
};

}  // namespace testsupport
