// A window of another process (tests/win32_window/fake_window) that records the messages it
// runs, or never takes them. The test sets WIN32_RUNTIME_DIR to a folder of its own first.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_files.h"
#include "win32.h"

extern char** environ;

namespace testsupport {

class FakeWindowProcess {
 public:
  // `take` false: the window never takes a message.
  FakeWindowProcess(const std::string& exe, const std::string& cls, const std::string& title,
                    const std::string& record, bool take)
      : FakeWindowProcess(exe, cls, title, record, take ? "take" : "never") {}
  // `mode` "take", "never" or "close:N" (the window goes after N recorded messages); with
  // `watch`, each line says whether that host path was "present" or "absent".
  FakeWindowProcess(const std::string& exe, const std::string& cls, const std::string& title,
                    const std::string& record, const char* mode, const std::string& watch = "")
      : cls_(w32::Utf8ToUtf16(cls)), title_(w32::Utf8ToUtf16(title)), record_(record) {
    std::vector<std::string> args{exe, cls, title, record, mode};
    if (!watch.empty()) args.push_back(watch);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~FakeWindowProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  FakeWindowProcess(const FakeWindowProcess&) = delete;
  FakeWindowProcess& operator=(const FakeWindowProcess&) = delete;

  // The window as this process finds it, once it is registered (null after 10 s).
  HWND WaitFound() const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (HWND h = FindWindowW(cls_.c_str(), title_.c_str())) return h;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }

  // The recorded lines "<msg> <wparam> <lparam>".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(ReadHostFile(record_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Waits (10 s at most) until `n` lines are recorded.
  std::vector<std::string> WaitLines(size_t n) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto lines = Lines();
    while (lines.size() < n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lines = Lines();
    }
    return lines;
  }

  // Waits (10 s at most) until the window can no longer be found; true when it is gone.
  bool WaitGone() const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (!FindWindowW(cls_.c_str(), title_.c_str())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::u16string cls_, title_;
  std::string record_;
};

}  // namespace testsupport
