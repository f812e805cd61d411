/*
 * Answers Windows process queries on a Linux host from /proc and pidfds. A process handle wraps a
 * ProcessObject, which pairs a pidfd with the numeric id; ProcessOf turns a handle, or the
 * caller's pseudo handle, into one. Facts are read from /proc by id, which could have passed to
 * another process, so the image and token calls also probe the pidfd with signal 0. A snapshot is
 * filled completely when it is created, and the First and Next calls only move a cursor through
 * that copy. A token keeps just a user id, from which a SID is built on request.
 */
#include "w32_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <memory>
#include <string>

#include "w32_error.h"
#include "w32_handle_table.h"
#include "w32_paths.h"
#include "w32_text.h"

namespace {

// A pidfd names one process for good: a signal sent through it never reaches a later
// process that got the same id.
struct ProcessObject : w32::HandleObject {
  // Used to build /proc paths; signals go through the pidfd instead, as this number alone may come
  // to mean another process.
  pid_t pid = 0;
};

// The exclusive upper limit for ids, used by OpenProcess. If the kernel's setting can't be read or
// isn't positive, the ceiling stands in, so a failed read never refuses an id that could exist.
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

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// Returns null with the last error set on failure. An id that no process has ends as
// ERROR_INVALID_PARAMETER; only a permission error from the kernel becomes ERROR_ACCESS_DENIED.
std::shared_ptr<ProcessObject> OpenProcessObject(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    SetLastError(errno == EPERM || errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  auto obj = std::make_shared<ProcessObject>();
  obj->fd = fd;
  obj->pid = pid;
  return obj;
}

// A handle's process; the pseudo handle is the caller.
std::shared_ptr<ProcessObject> ProcessOf(HANDLE h) {
  // A fresh pidfd is opened for each such call, so callers treat their own process like any other
  // and need no special case.
  if (h == kCurrentProcess) return OpenProcessObject(getpid());
  return w32::LookupHandleAs<ProcessObject>(h);
}

struct SnapshotEntry {
  DWORD pid, ppid;
  std::u16string exe;
};

struct SnapshotObject : w32::HandleObject {
  std::vector<SnapshotEntry> entries;
  // Index of the entry the next read returns. It belongs to the snapshot, so everyone using the
  // same handle shares one position.
  size_t next = 0;
};

struct TokenObject : w32::HandleObject {
  uid_t uid = 0;
};

// Reads until the stream ends or 65536 bytes are held, without asking for the size first, because
// /proc files report a size of zero. A file that can't be opened gives an empty string, which the
// callers' parsing then rejects or passes on as an empty name.
std::string ReadSmallFile(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < 65536) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The parent's id from /proc/<pid>/stat, whose second field (the name) may hold anything.
bool ParentOf(pid_t pid, DWORD& ppid) {
  const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the name even when the name has brackets itself: in "42 (a) b) S 7" the scan
  // starts after "b)" and reads state S and parent 7.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return false;
  ppid = static_cast<DWORD>(parent);
  return true;
}

// The file name of the process's executable, as Windows lists it; a process whose image the
// host hides is listed by its command name.
std::u16string ExeNameOf(pid_t pid) {
  std::string host(4096, '\0');
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), &host[0], host.size());
  std::string name;
  if (n > 0) {
    host.resize(static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    // Linux adds this suffix to the link once the file has been unlinked. It must go before the
    // name is cut out, or a running program replaced on disk would be listed as "app (deleted)".
    if (host.size() > deleted.size() && host.compare(host.size() - deleted.size(), deleted.size(), deleted) == 0)
      host.resize(host.size() - deleted.size());
    name = host.substr(host.rfind('/') + 1);
  } else {
    name = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
  }
  // Leaves room for the terminator that SnapshotEntryAt writes after the name, so its copy needs
  // no length check.
  return w32::Utf8ToUtf16(name).substr(0, MAX_PATH - 1);
}

bool DescendantsOnly() {
  const char* v = std::getenv("WIN32_PROCESS_SCOPE");
  return v && std::strcmp(v, "descendants") == 0;
}

bool UidOf(pid_t pid, uid_t& uid) {
  const std::string status = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
  // The leading line break ties the match to the start of a line. The 5 added below skips
  // "\nUid:", and the second number is the effective id: "Uid: 1000 0" yields 0.
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  unsigned long real = 0, effective = 0;
  if (std::sscanf(status.c_str() + at + 5, " %lu %lu", &real, &effective) != 2) return false;
  uid = static_cast<uid_t>(effective);
  return true;
}

// The SID of a host user: S-1-22-1-<uid>, the form Unix users have in Windows networks.
const BYTE kSidRevision = 1;
// Eight fixed bytes and two sub-authorities of four bytes each, 16 in all.
const DWORD kSidSize = 8 + 2 * 4;

// The buffer must hold kSidSize bytes. For uid 1000 the result reads S-1-22-1-1000: revision 1,
// authority 22, then the sub-authorities 1 and 1000.
void MakeSid(uid_t uid, BYTE* sid) {
  std::memset(sid, 0, kSidSize);
  sid[0] = kSidRevision;
  sid[1] = 2;   // sub-authorities
  sid[7] = 22;  // identifier authority, big-endian in six bytes
  const DWORD subs[2] = {1, static_cast<DWORD>(uid)};
  std::memcpy(sid + 8, subs, sizeof subs);
}

// Byte 1 counts the sub-authorities, so a count of 2 gives 8 + 4 * 2 = 16.
DWORD SidLength(const BYTE* sid) { return 8 + 4u * sid[1]; }

}  // namespace

HANDLE GetCurrentProcess(void) { return kCurrentProcess; }

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*pid*/) {
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  DIR* d = opendir("/proc");
  if (!d) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  auto snap = std::make_shared<SnapshotObject>();
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Keeps only the names that are a positive number from end to end; "self", "." and "sys" parse
    // as 0 and drop out.
    if (pid <= 0 || !end || *end) continue;
    SnapshotEntry entry{static_cast<DWORD>(pid), 0, std::u16string()};
    if (!ParentOf(static_cast<pid_t>(pid), entry.ppid)) continue;  // ended meanwhile
    entry.exe = ExeNameOf(static_cast<pid_t>(pid));
    snap->entries.push_back(entry);
  }
  closedir(d);
  if (DescendantsOnly()) {
    std::map<DWORD, DWORD> parent;
    for (const SnapshotEntry& e : snap->entries) parent[e.pid] = e.ppid;
    const DWORD self = static_cast<DWORD>(getpid());
    std::vector<SnapshotEntry> kept;
    // Walks from each process towards the root and keeps it if the walk meets the caller. With
    // caller 100, process 300 whose parent is 200, itself a child of 100, goes 200, 100 and is
    // kept; a walk that reaches 0 or an unlisted id is dropped. The caller itself is left out.
    for (const SnapshotEntry& e : snap->entries) {
      DWORD p = e.ppid;
      // Each step goes to a lower level of the tree; the bound guards against a cycle in a
      // list read while processes come and go.
      for (size_t steps = 0; p != 0 && p != self && steps < parent.size(); ++steps) {
        auto it = parent.find(p);
        p = it == parent.end() ? 0 : it->second;
      }
      if (p == self && e.pid != self) kept.push_back(e);
    }
    snap->entries.swap(kept);
  }
  return w32::RegisterHandle(snap);
}

namespace {

BOOL SnapshotEntryAt(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
  auto snap = w32::LookupHandleAs<SnapshotObject>(snapshot);
  if (!snap) return FALSE;
  // The caller must set dwSize beforehand; it proves there is room for the whole structure that is
  // cleared and filled below.
  if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (first) snap->next = 0;
  if (snap->next >= snap->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  // The cursor moves only after all checks, so a call with a bad structure doesn't lose an entry.
  const SnapshotEntry& e = snap->entries[snap->next++];
  const DWORD size = entry->dwSize;
  std::memset(entry, 0, sizeof(PROCESSENTRY32W));
  entry->dwSize = size;
  entry->th32ProcessID = e.pid;
  entry->th32ParentProcessID = e.ppid;
  entry->cntThreads = 1;
  e.exe.copy(entry->szExeFile, e.exe.size());
  entry->szExeFile[e.exe.size()] = 0;
  return TRUE;
}

}  // namespace

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return SnapshotEntryAt(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return SnapshotEntryAt(snapshot, entry, false);
}

BOOL OpenProcessToken(HANDLE process, DWORD /*access*/, PHANDLE token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto obj = ProcessOf(process);
  if (!obj) return FALSE;
  auto tok = std::make_shared<TokenObject>();
  // The order matters: the uid is read by id first and the pidfd probed afterwards. If the process
  // is still there after the read, the id couldn't have been reused before it. Other probe errors,
  // such as EPERM, still mean that it exists.
  if (!UidOf(obj->pid, tok->uid) ||
      (syscall(SYS_pidfd_send_signal, obj->fd, 0, nullptr, 0) != 0 && errno == ESRCH)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *token = w32::RegisterHandle(tok);
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size,
                         LPDWORD needed) {
  auto tok = w32::LookupHandleAs<TokenObject>(token);
  if (!tok) return FALSE;
  if (cls != TokenUser || !needed) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The SID is stored in the same buffer right behind TOKEN_USER, and User.Sid points at it, so
  // the pointer is good only as long as the caller's buffer stays in place.
  const DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER)) + kSidSize;
  *needed = need;
  if (!info || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(info);
  BYTE* sid = static_cast<BYTE*>(info) + sizeof(TOKEN_USER);
  MakeSid(tok->uid, sid);
  user->User.Sid = sid;
  user->User.Attributes = 0;
  return TRUE;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!a || !b) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BYTE* x = static_cast<const BYTE*>(a);
  const BYTE* y = static_cast<const BYTE*>(b);
  if (x[0] != kSidRevision || y[0] != kSidRevision) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Clears the last error so that a caller can tell "different" from "failed", both of which
  // return FALSE.
  SetLastError(ERROR_SUCCESS);
  // Lengths are compared first, so memcmp never runs past the shorter SID.
  return SidLength(x) == SidLength(y) && std::memcmp(x, y, SidLength(x)) == 0;
}

BOOL IsWow64Process(HANDLE process, PBOOL wow64) {
  if (!wow64 || !ProcessOf(process)) {
    if (!wow64) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Unset or anything but "0" answers TRUE.
  const char* v = std::getenv("WIN32_WOW64");
  *wow64 = v && std::strcmp(v, "0") == 0 ? FALSE : TRUE;
  return TRUE;
}

HANDLE OpenProcess(DWORD /*access*/, BOOL /*inherit*/, DWORD pid) {
  // The last test matters where long has 32 bits: there 0xFFFFFFFF turns into -1 and passes the
  // limit check.
  if (pid == 0 || static_cast<long>(pid) >= HostPidMax() || pid > 0x7FFFFFFFu) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = OpenProcessObject(static_cast<pid_t>(pid));
  return obj ? w32::RegisterHandle(obj) : nullptr;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD /*flags*/, LPWSTR name, LPDWORD size) {
  auto obj = ProcessOf(process);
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
  // The size counts the terminator on input and on this failure, but not on success: "Z:\bin\sh"
  // needs 10 and reports 9.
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
  auto obj = ProcessOf(process);
  if (!obj) return FALSE;
  // SIGKILL can't be caught, and the requested exit code has no way to the process.
  if (syscall(SYS_pidfd_send_signal, obj->fd, SIGKILL, nullptr, 0) != 0) {
    SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

// One atomic step, so two threads setting the mode can't both get the same previous one. The mode
// is only stored here.
UINT SetErrorMode(UINT mode) { return g_error_mode.exchange(mode); }
