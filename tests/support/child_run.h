// Runs a program to its end as a child, with extra environment settings, and gives its
// standard output and exit code.
#pragma once
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

// RunChild merges the environment, spawns the program with its standard output on a pipe, reads
// that pipe to its end and only then reaps the child. Waiting first could deadlock once the child
// filled the pipe. The caller's args form the whole argv, program name included.
extern char** environ;

namespace testsupport {

struct ChildResult {
  // Stays false when the spawn fails or a signal ends the child; in the latter case out still
  // holds what was read.
  bool ran = false;
  int exit_code = -1000;  // the low 8 bits, as the host gives them
  std::string out;
};

inline ChildResult RunChild(const std::string& exe, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& env = {},
                            const std::string& cwd = "") {
  ChildResult r;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    bool replaced = false;
    // Comparing with the "=" included keeps an override of "A" from dropping "AB=1".
    for (const auto& p : env) replaced = replaced || kv.compare(0, p.first.size() + 1, p.first + "=") == 0;
    if (!replaced) envs.push_back(kv);
  }
  for (const auto& p : env) envs.push_back(p.first + "=" + p.second);
  std::vector<std::string> all = args;
  std::vector<char*> argv, envp;
  // These pointers reach into the strings of all and envs, which must stay unchanged until the
  // spawn.
  for (auto& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this write end, the read loop would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    r.ran = true;
    r.exit_code = WEXITSTATUS(status);
  }
  return r;
}

}  // namespace testsupport
