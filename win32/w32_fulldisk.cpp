// The full-disk setting: WIN32_FULL_DISK names a control file (a host path). While that file
// exists, every drive letter in it stands for a full drive, and writes to files below the
// drive's host folder through handles and C runtime streams fail as a full volume's do. A
// test switches it on and off by writing and removing the file, which reaches its child
// processes too (they read the same variable).
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "w32_host.h"
#include "w32_paths.h"

namespace w32 {

bool FullDiskRefuses(int fd) {
  const char* control = getenv("WIN32_FULL_DISK");
  if (!control || !*control || fd < 0) return false;
  int cfd = open(control, O_RDONLY | O_CLOEXEC);
  if (cfd < 0) return false;
  char letters[64];
  const ssize_t n = read(cfd, letters, sizeof letters);
  close(cfd);
  if (n <= 0) return false;
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t t = readlink(link, target, sizeof target - 1);
  if (t <= 0) return false;
  target[t] = '\0';
  const std::string file(target);
  for (ssize_t i = 0; i < n; ++i) {
    const char letter = DriveLetter(static_cast<unsigned char>(letters[i]));
    if (!letter) continue;
    const std::string folder = DriveHostFolder(letter);
    if (folder.empty()) continue;
    char real[PATH_MAX];
    const std::string root = realpath(folder.c_str(), real) ? std::string(real) : folder;
    if (root == "/" || file.compare(0, root.size() + 1, root + "/") == 0) return true;
  }
  return false;
}

}  // namespace w32
