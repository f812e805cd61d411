// A helper process (HOLD_OPEN_EXE) that holds a folder or file open without sharing.
#pragma once
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace folderstest {

// A process of its own that holds `path` open without sharing until the object goes.
class HeldOpen {
 public:
  explicit HeldOpen(const std::string& path) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string exe = HOLD_OPEN_EXE;
    char* argv[] = {&exe[0], const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    char c = 0;
    held_ = pid_ > 0 && read(out[0], &c, 1) == 1 && c == 'y';
    close(out[0]);
  }
  ~HeldOpen() {
    if (to_child_ >= 0) close(to_child_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool held_ = false;
};

}  // namespace folderstest
