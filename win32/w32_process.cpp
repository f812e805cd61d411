#include "w32_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "w32_error.h"
#include "w32_handle_table.h"
#include "w32_paths.h"

namespace {

// A pidfd names one process for good: a signal sent through it never reaches a later
// process that got the same id.
struct ProcessObject : w32::HandleObject {
  pid_t pid = 0;
};

long HostPidMax() {
  long max = 4194304;  // the kernel's own ceiling
  if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "re")) {
    long v = 0;
    if (std::fscanf(f, "%ld", &v) == 1 && v > 0) max = v;
    std::fclose(f);
  }
  return max;
}

std::atomic<UINT> g_error_mode{0};

}  // namespace

HANDLE OpenProcess(DWORD /*access*/, BOOL /*inherit*/, DWORD pid) {
  if (pid == 0 || static_cast<long>(pid) >= HostPidMax() || pid > 0x7FFFFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    SetLastError(errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto obj = std::make_shared<ProcessObject>();
  obj->fd = fd;
  obj->pid = static_cast<pid_t>(pid);
  return w32::RegisterHandle(obj);
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD /*flags*/, LPWSTR name, LPDWORD size) {
  auto obj = w32::LookupHandleAs<ProcessObject>(process);
  if (!obj) return FALSE;
  if (!name || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Still the same process? A signal 0 through the pidfd fails once it has ended.
  if (syscall(SYS_pidfd_send_signal, obj->fd, 0, nullptr, 0) != 0 && errno == ESRCH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const std::string link = "/proc/" + std::to_string(obj->pid) + "/exe";
  std::string host(4096, '\0');
  const ssize_t n = readlink(link.c_str(), &host[0], host.size());
  if (n < 0) {
    SetLastError(errno == ENOENT || errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  host.resize(static_cast<size_t>(n));
  const std::u16string win = w32::HostToWindows(host);
  if (win.size() + 1 > *size) {
    *size = static_cast<DWORD>(win.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  win.copy(name, win.size());
  name[win.size()] = 0;
  *size = static_cast<DWORD>(win.size());
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT /*exit_code*/) {
  auto obj = w32::LookupHandleAs<ProcessObject>(process);
  if (!obj) return FALSE;
  if (syscall(SYS_pidfd_send_signal, obj->fd, SIGKILL, nullptr, 0) != 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

UINT SetErrorMode(UINT mode) { return g_error_mode.exchange(mode); }
