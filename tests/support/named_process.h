// A process of the test's own under a name it chooses: a copy of sleep named so (a fake
// "explorer.exe"), started by the test and so one of its descendants; optionally run as
// another user (root only). Killed and reaped when the object goes.
#pragma once
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

inline bool PollFor(const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    sched_yield();
  }
  return true;
}

class NamedProcess {
 public:
  // `dir` must be reachable by `uid` when one is given.
  NamedProcess(const std::string& dir, const std::string& name, uid_t uid = static_cast<uid_t>(-1)) {
    const std::string exe = dir + "/" + name;
    if (access(exe.c_str(), X_OK) != 0) {
      const std::string cmd = "cp \"$(command -v sleep)\" '" + exe + "' && chmod 0755 '" + exe + "'";
      if (system(cmd.c_str()) != 0) return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (uid != static_cast<uid_t>(-1) && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
      execl(exe.c_str(), name.c_str(), "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Listed by its own name once its exec is done.
    const std::string link = "/proc/" + std::to_string(pid_) + "/exe";
    PollFor([&] {
      std::error_code ec;
      return std::filesystem::read_symlink(link, ec).filename() == name;
    });
  }
  ~NamedProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Ended() {
    if (!reaped_ && pid_ > 0) reaped_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return reaped_;
  }
  bool EndsSoon() {
    return PollFor([this] { return Ended(); });
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace testsupport
