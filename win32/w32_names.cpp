// Path lookup with NTFS rules: exact name first, else a name that differs only in case.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "w32_error.h"
#include "w32_files.h"
#include "w32_host.h"
#include "w32_lookup.h"
#include "w32_paths.h"
#include "w32_text.h"

namespace w32 {

namespace {

// Characters that a Windows name cannot hold.
bool IsForbiddenNameChar(char32_t c) {
  return c < 0x20 || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
         c == '>' || c == '|';
}

const char32_t kPuaBase = 0xF000;

char16_t FoldUnit(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  if (c >= 0xD800 && c <= 0xDFFF) return c;
  UChar32 u = u_toupper(static_cast<UChar32>(c));
  return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}

// Folders listed for a case-insensitive lookup, by host path. A name found there is checked
// with one lstat. A miss is trusted only while the folder is the same (device, inode) with the
// change time it was listed (or last updated) at: every added, removed or renamed entry moves
// that time, except within the clock tick in which it was taken. So a miss counts only when
// the listing began more than a tick after that time, or while the layer's own changes keep
// the listing up to date (`own_until`); after such a burst the next miss lists the folder
// again, which also catches what another process did within the burst's ticks.
struct FolderNames {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {};
  bool exact = false;            // listed more than a tick after `ctime`
  struct timespec own_until {};  // misses trusted until then after own changes
  bool variants = false;         // some names differ only in case
  uint64_t version = 0;          // a new value at every listing and update
  std::unordered_map<std::u16string, std::string> names;  // upper-cased -> stored
};
const size_t kMaxCachedNames = 1 << 18;
std::mutex g_folders_lock;
size_t g_cached_names = 0;
uint64_t g_versions = 0;  // under g_folders_lock
std::unordered_map<std::string, FolderNames>& Folders() {
  static auto* m = new std::unordered_map<std::string, FolderNames>;
  return *m;
}

// Folders being listed, with the names the layer changed in them meanwhile (a listing may not
// see an entry made while it reads, and no listing is kept yet to take the change).
struct Pending {
  int listers = 0;
  std::vector<std::string> names;
};
std::unordered_map<std::string, Pending>& Listing() {
  static auto* m = new std::unordered_map<std::string, Pending>;
  return *m;
}

// Under g_folders_lock.
void EndListing(const std::string& folder) {
  auto p = Listing().find(folder);
  if (p != Listing().end() && --p->second.listers <= 0) Listing().erase(p);
}

void ForgetFolder(std::unordered_map<std::string, FolderNames>::iterator it) {
  g_cached_names -= it->second.names.size();
  Folders().erase(it);
}

const std::string& HostRoot() {
  static const std::string* root = new std::string("/");
  return *root;
}

bool Before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct timespec Now() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// One tick of the clock that stamps file changes; a time without a fraction comes from a file
// system that keeps whole seconds.
struct timespec Margin(const struct timespec& t) {
  static const long tick = [] {
    struct timespec res;
    if (clock_getres(CLOCK_REALTIME_COARSE, &res) != 0 || res.tv_sec > 0) return 1000000000L;
    return res.tv_nsec + 1000;  // and a little for the coarse clock's lag
  }();
  struct timespec m = t;
  if (t.tv_nsec == 0) {
    m.tv_sec += 1;
    return m;
  }
  m.tv_nsec += tick;
  if (m.tv_nsec >= 1000000000L) {
    m.tv_nsec -= 1000000000L;
    m.tv_sec += 1;
  }
  return m;
}

// Whether a listing still tells every name of the folder `dst` is now.
bool ListingHolds(const FolderNames& f, const struct stat& dst) {
  return f.dev == dst.st_dev && f.ino == dst.st_ino && SameTime(f.ctime, dst.st_ctim) &&
         (f.exact || Before(Now(), f.own_until));
}

// What a folder's listing tells of a name without regard to case: kMissing when the listing
// holds and has no such name, kListed with the stored name when it has one (to be checked), or
// kUnknown.
enum Probe { kUnknown, kMissing, kListed };
// A miss also gives the folder's status it was decided on (`folder_st`).
Probe ProbeListing(const std::string& folder_in, const std::u16string& name, std::string& stored,
                   struct stat& folder_st) {
  const std::string& folder = folder_in.empty() ? HostRoot() : folder_in;
  FolderNames f;
  {
    std::lock_guard<std::mutex> g(g_folders_lock);
    if (Folders().empty()) return kUnknown;
    auto it = Folders().find(folder);
    if (it == Folders().end()) return kUnknown;
    auto n = it->second.names.find(FoldName(name));
    if (n != it->second.names.end()) {
      stored = n->second;
      return kListed;
    }
    f.dev = it->second.dev;
    f.ino = it->second.ino;
    f.ctime = it->second.ctime;
    f.exact = it->second.exact;
    f.own_until = it->second.own_until;
  }
  bool holds = w32::HostStat(folder.c_str(), &folder_st) == 0 && S_ISDIR(folder_st.st_mode) &&
               ListingHolds(f, folder_st);
  if (holds) return kMissing;
  // A listing that no longer holds answers nothing more: gone, so that the next look-up of an
  // existing name does not ask the folder again for it (the next miss lists anew anyway).
  std::lock_guard<std::mutex> g(g_folders_lock);
  auto it = Folders().find(folder);
  if (it != Folders().end() && it->second.dev == f.dev && it->second.ino == f.ino &&
      SameTime(it->second.ctime, f.ctime) && SameTime(it->second.own_until, f.own_until))
    ForgetFolder(it);
  return kUnknown;
}

// Finds a name in a host folder that equals `name` without regard to case: 0 with the stored
// name and its lstat, ENOENT when none, or the errno of reading the folder. `folder_ok` tells
// whether the folder was there as a folder.
int FindNoCase(const std::string& folder_in, const std::u16string& name, std::string& stored, struct stat& st,
               bool& folder_ok) {
  const std::string& folder = folder_in.empty() ? HostRoot() : folder_in;
  folder_ok = false;
  std::u16string folded = FoldName(name);
  std::string cand;
  {
    std::lock_guard<std::mutex> g(g_folders_lock);
    auto it = Folders().find(folder);
    if (it != Folders().end()) {
      auto n = it->second.names.find(folded);
      if (n != it->second.names.end()) cand = n->second;
    }
  }
  if (!cand.empty() && w32::HostLstat(JoinHostPath(folder, cand).c_str(), &st) == 0) {
    folder_ok = true;
    stored = cand;
    return 0;
  }
  struct stat dst;
  if (w32::HostStat(folder.c_str(), &dst) != 0) return errno;
  if (!S_ISDIR(dst.st_mode)) return ENOTDIR;
  folder_ok = true;
  {
    std::lock_guard<std::mutex> g(g_folders_lock);
    auto it = Folders().find(folder);
    if (it != Folders().end()) {
      FolderNames& f = it->second;
      // (The listing may have been replaced or updated since it was asked: the name counts
      // as missing only when it is still not there.)
      if (cand.empty() && ListingHolds(f, dst) && !f.names.count(folded))
        return ENOENT;
      ForgetFolder(it);
    }
    ++Listing()[folder].listers;
  }
  bool exact = SettledForCache(dst.st_ctim);
  DIR* d = opendir(folder.c_str());
  if (!d) {
    int e = errno;
    std::lock_guard<std::mutex> g(g_folders_lock);
    EndListing(folder);
    return e;
  }
  int rc = ENOENT;
  FolderNames listed;
  listed.dev = dst.st_dev;
  listed.ino = dst.st_ino;
  listed.ctime = dst.st_ctim;
  listed.exact = exact;
  while (struct dirent* e = readdir(d)) {
    if (IsDotName(e->d_name)) continue;
    auto ins = listed.names.emplace(FoldName(HostNameToWide(e->d_name)), e->d_name);
    if (!ins.second) listed.variants = true;
    if (rc != 0 && ins.first->first == folded) {
      stored = e->d_name;
      rc = 0;
    }
  }
  closedir(d);
  if (rc == 0 && w32::HostLstat(JoinHostPath(folder, stored).c_str(), &st) != 0) rc = ENOENT;
  std::lock_guard<std::mutex> g(g_folders_lock);
  auto p = Listing().find(folder);
  if (p != Listing().end()) {
    for (const auto& name : p->second.names) {
      struct stat nst;
      std::u16string f = FoldName(HostNameToWide(name));
      if (w32::HostLstat(JoinHostPath(folder, name).c_str(), &nst) == 0)
        listed.names.emplace(f, name);
      else if (listed.names.count(f) && listed.names[f] == name)
        listed.names.erase(f);
    }
    // What changed while listing may lie in the tick of the change time taken before it.
    if (!p->second.names.empty()) listed.exact = false;
  }
  EndListing(folder);
  if (g_cached_names + listed.names.size() > kMaxCachedNames) {
    Folders().clear();
    g_cached_names = 0;
  }
  auto other = Folders().find(folder);
  if (other != Folders().end()) {
    // Another listing was kept meanwhile and took changes that this one may lack: keep
    // neither, the next miss lists again.
    ForgetFolder(other);
  } else if (listed.names.size() <= kMaxCachedNames) {
    g_cached_names += listed.names.size();
    listed.version = ++g_versions;
    Folders()[folder] = std::move(listed);
  }
  return rc;
}

bool IsReservedName(const std::u16string& name) {
  // The part before the first '.', without trailing spaces, names a device.
  size_t dot = name.find(u'.');
  size_t n = dot == std::u16string::npos ? name.size() : dot;
  while (n > 0 && name[n - 1] == u' ') --n;
  if (n != 3 && n != 4) return false;
  std::u16string up = FoldName(name.substr(0, n));
  static const char16_t* kNames[] = {u"CON", u"PRN", u"AUX", u"NUL"};
  for (const char16_t* n : kNames)
    if (up == n) return true;
  if (up.size() == 4 && (up.compare(0, 3, u"COM") == 0 || up.compare(0, 3, u"LPT") == 0) &&
      up[3] >= u'1' && up[3] <= u'9')
    return true;
  return false;
}

struct Component {
  std::u16string win;  // as given (after the name rules)
  std::string host;    // its host name
};

}  // namespace

bool IsPathSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDeviceName(const std::u16string& name) { return IsReservedName(name); }

namespace {

// Whether a folder is a mount point, by host path, for the folder it was asked of. While the
// mount table stays as it is, a folder at the same path with the same identity has the same
// parent device; any mount or unmount in the process's namespace forgets everything (the
// kernel marks an open /proc/self/mountinfo then, and poll consumes the mark).
struct MountAnswer {
  dev_t dev;
  ino_t ino;
  bool mount;
};
const size_t kMaxMountAnswers = 4096;
std::mutex g_mount_lock;
uint64_t g_mount_generation = 0;  // moves each time the answers are forgotten
std::unordered_map<std::string, MountAnswer>& MountAnswers() {
  static auto* m = new std::unordered_map<std::string, MountAnswer>;
  return *m;
}

// Under g_mount_lock: forgets every answer after a mount change; false when changes cannot be
// watched (nothing may be kept then).
bool g_forked = false;  // a child shares the parent's watch: its poll would take the parent's mark

bool MountWatchHolds() {
  static int fd = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forked = true; });
    return open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  }();
  if (fd < 0 || g_forked) return false;
  struct pollfd p = {fd, POLLPRI, 0};
  int n = poll(&p, 1, 0);
  if (n != 0) {
    MountAnswers().clear();
    ++g_mount_generation;
  }
  return n >= 0;
}

}  // namespace

bool IsMountPoint(const std::string& host, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return false;
  // A descriptor's own path names whatever folder the descriptor has: never kept.
  bool keep = host.compare(0, 6, "/proc/") != 0;
  uint64_t generation = 0;
  if (keep) {
    std::lock_guard<std::mutex> g(g_mount_lock);
    keep = MountWatchHolds();
    generation = g_mount_generation;
    auto it = MountAnswers().find(host);
    if (keep && it != MountAnswers().end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino)
      return it->second.mount;
  }
  struct stat up;
  const bool mount =
      w32::HostStat((host == "/" ? std::string("/") : host + "/..").c_str(), &up) == 0 && up.st_dev != st.st_dev;
  if (keep) {
    std::lock_guard<std::mutex> g(g_mount_lock);
    // Kept only when no mount changed since the first look (the answer may predate it).
    if (MountWatchHolds() && generation == g_mount_generation) {
      if (MountAnswers().size() >= kMaxMountAnswers) MountAnswers().clear();
      MountAnswers()[host] = MountAnswer{st.st_dev, st.st_ino, mount};
    }
  }
  return mount;
}

bool IsDriveFolder(const std::string& host) {
  for (char l : MappedDrives())
    if (DriveHostFolder(l) == (host.empty() ? "/" : host)) return true;
  return false;
}

std::string JoinHostPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == "/") return "/" + name;
  return folder + "/" + name;
}

bool IsHostFolder(const std::string& host) {
  struct stat st;
  return w32::HostStat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDotName(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SettledForCache(const struct timespec& ctime) { return Before(Margin(ctime), Now()); }

FolderStamp StampFolder(const std::string& folder_in, const struct stat* known) {
  const std::string& folder = folder_in.empty() ? HostRoot() : folder_in;
  FolderNames f;
  {
    std::lock_guard<std::mutex> g(g_folders_lock);
    auto it = Folders().find(folder);
    if (it == Folders().end()) return FolderStamp{};
    f.dev = it->second.dev;
    f.ino = it->second.ino;
    f.ctime = it->second.ctime;
    f.version = it->second.version;
  }
  // Unchanged since it was listed or last updated. (Whether its misses may be trusted is
  // decided at each lookup, as for any listing.)
  struct stat dst;
  FolderStamp stamp;
  if (known)
    dst = *known;
  else if (w32::HostStat(folder.c_str(), &dst) != 0)
    return stamp;
  stamp.held = S_ISDIR(dst.st_mode) && f.dev == dst.st_dev && f.ino == dst.st_ino && SameTime(f.ctime, dst.st_ctim);
  stamp.version = f.version;
  return stamp;
}

void NoteFolderChange(const std::string& folder_in, const std::string& name, FolderStamp& before,
                      NameAfter after) {
  const std::string& folder = folder_in.empty() ? HostRoot() : folder_in;
  auto record_if_listing = [&folder, &name] {
    auto p = Listing().find(folder);
    if (p != Listing().end()) p->second.names.push_back(name);
  };
  {
    std::lock_guard<std::mutex> g(g_folders_lock);
    if (Folders().find(folder) == Folders().end()) {
      record_if_listing();
      return;
    }
  }
  struct stat dst, st;
  if (w32::HostStat(folder.c_str(), &dst) != 0) return;
  const bool known = after != kNameUnknown;
  bool present = known ? after == kNameAdded : w32::HostLstat(JoinHostPath(folder, name).c_str(), &st) == 0;
  std::u16string folded = FoldName(HostNameToWide(name));
  struct timespec until = Margin(Now());
  std::lock_guard<std::mutex> g(g_folders_lock);
  auto it = Folders().find(folder);
  if (it == Folders().end()) {
    record_if_listing();
    return;
  }
  FolderNames& f = it->second;
  // What the change left is still so only when the listing took no other update meanwhile
  // (another thread may have changed the same name since, and told it first).
  if (!before.held || f.dev != dst.st_dev || f.ino != dst.st_ino || (known && f.version != before.version)) {
    ForgetFolder(it);
    return;
  }
  auto n = f.names.find(folded);
  if (present) {
    if (n == f.names.end()) {
      if (g_cached_names >= kMaxCachedNames) {
        ForgetFolder(it);
        return;
      }
      f.names.emplace(folded, name);
      ++g_cached_names;
    } else if (n->second != name) {
      // Several names that differ only in case: the first one listed stays.
      struct stat other;
      if (w32::HostLstat(JoinHostPath(folder, n->second).c_str(), &other) != 0)
        n->second = name;
      else
        f.variants = true;
    }
  } else if (n != f.names.end() && n->second == name) {
    if (f.variants) {
      // Another name of that case may remain: list again.
      ForgetFolder(it);
      return;
    }
    f.names.erase(n);
    --g_cached_names;
  }
  f.ctime = dst.st_ctim;
  f.exact = false;
  f.own_until = until;
  f.version = ++g_versions;
  before.version = f.version;
}

std::u16string HostNameToWide(const std::string& host_name) {
  std::u16string out;
  out.reserve(host_name.size());
  const auto* s = reinterpret_cast<const unsigned char*>(host_name.data());
  size_t n = host_name.size();
  for (size_t i = 0; i < n;) {
    char32_t cp;
    size_t len = DecodeUtf8(s + i, n - i, cp);
    if (len == 0) {
      out += static_cast<char16_t>(0xDC00 + s[i]);
      ++i;
      continue;
    }
    i += len;
    if (IsForbiddenNameChar(cp)) cp += kPuaBase;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

bool WideNameToHost(const std::u16string& name, std::string& host_name) {
  host_name.clear();
  host_name.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (c < 0x80 && c != 0 && c != '/') {
      host_name += static_cast<char>(c);
      continue;
    }
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC80 && c <= 0xDCFF) {
      host_name += static_cast<char>(c - 0xDC00);
      continue;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    } else if (c >= kPuaBase && c < kPuaBase + 0x80 && IsForbiddenNameChar(c - kPuaBase)) {
      c -= kPuaBase;
    }
    if (c == 0 || c == '/') return false;
    AppendUtf8(host_name, c);
  }
  return true;
}

std::u16string FoldName(const std::u16string& s) {
  std::u16string out(s);
  for (auto& c : out) c = FoldUnit(c);
  return out;
}

namespace {

// Paths whose calls the test hook makes fail, by host path.
std::mutex g_failure_lock;
std::map<std::string, DWORD>& Failures() {
  static auto* m = new std::map<std::string, DWORD>;
  return *m;
}
std::atomic<bool> g_any_failure{false};

bool ResolveNames(const WCHAR* win_c, Resolved& r, int flags);

}  // namespace

void SetPathFailure(const WCHAR* path, DWORD error) {
  Resolved r;
  if (!ResolveNames(path, r, kResolveNoLookup)) return;
  std::string host = r.host;
  Resolved looked;
  if (ResolveNames(path, looked, 0)) host = looked.host;
  std::lock_guard<std::mutex> g(g_failure_lock);
  if (error)
    Failures()[host] = error;
  else
    Failures().erase(host);
  g_any_failure = !Failures().empty();
}

// A path that the test hook makes fail fails as itself and as the folder a listing looks into.
bool Resolve(const WCHAR* win_c, Resolved& r, int flags) {
  if (!ResolveNames(win_c, r, flags)) return false;
  if (!g_any_failure) return true;
  std::lock_guard<std::mutex> g(g_failure_lock);
  auto it = Failures().find(r.host);
  if (it == Failures().end() && (flags & kResolveWildcards)) it = Failures().find(r.parent);
  if (it == Failures().end()) return true;
  SetLastError(it->second);
  return false;
}

namespace {

bool ResolveNames(const WCHAR* win_c, Resolved& r, int flags) {
  r = Resolved();
  if (!win_c) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::u16string win(win_c);
  if (win.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  r.prefixed = HasLongPrefix(win);
  if (!r.prefixed && win.size() >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  size_t pos = r.prefixed ? 4 : 0;
  std::string root;
  std::u16string win_root;
  std::vector<Component> comps;
  comps.reserve(8);
  if (r.prefixed && win.size() >= pos + 3 && FoldName(win.substr(pos, 3)) == u"UNC" &&
      (win.size() == pos + 3 || IsPathSep(win[pos + 3]))) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }
  bool has_drive = win.size() >= pos + 2 && DriveLetter(win[pos]) && win[pos + 1] == u':';
  if (r.prefixed && !has_drive) {
    // After the prefix NTFS wants a drive; nothing else names a place on one.
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  if (has_drive) {
    char letter = DriveLetter(win[pos]);
    root = DriveHostFolder(letter);
    if (root.empty()) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    win_root = std::u16string(1, static_cast<char16_t>(letter)) + u":";
    pos += 2;
  } else if (!r.prefixed && win.size() >= 2 && IsPathSep(win[0]) && IsPathSep(win[1])) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  } else if (IsPathSep(win[pos])) {
    char letter = CurrentDrive();
    root = DriveHostFolder(letter);
    win_root = std::u16string(1, static_cast<char16_t>(letter)) + u":";
  } else {
    // Relative to the current folder: its components come first and ".." may climb them.
    char buf[PATH_MAX];
    if (!getcwd(buf, sizeof buf)) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    std::string host_cwd = buf;
    char letter = HostDrive(host_cwd, root);
    win_root = std::u16string(1, static_cast<char16_t>(letter)) + u":";
    std::string rel = root == "/" ? host_cwd : host_cwd.substr(root.size());
    size_t s = 0;
    while (s < rel.size()) {
      size_t e = rel.find('/', s);
      if (e == std::string::npos) e = rel.size();
      if (e > s) {
        Component c;
        c.host = rel.substr(s, e - s);
        c.win = HostNameToWide(c.host);
        comps.push_back(c);
      }
      s = e + 1;
    }
  }
  if (root == "/") root.clear();

  // The rest, component by component.
  r.trailing_sep = !win.empty() && IsPathSep(win.back());
  size_t end_of_last = win.size();
  while (end_of_last > pos && IsPathSep(win[end_of_last - 1])) --end_of_last;
  for (size_t start = pos; start < end_of_last;) {
    size_t e = start;
    while (e < win.size() && win[e] != u'\\' && win[e] != u'/') ++e;
    if (e == start) {
      ++start;
      continue;
    }
    std::u16string p = win.substr(start, e - start);
    bool last = e >= end_of_last;
    start = e + 1;
    if (p == u"." || p == u"..") {
      if (r.prefixed) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
      }
      if (p == u".." && !comps.empty()) comps.pop_back();
      continue;
    }
    if (!r.prefixed) {
      if (last && !r.trailing_sep) {
        while (!p.empty() && (p.back() == u'.' || p.back() == u' ')) p.pop_back();
        if (p.empty()) continue;
        if (IsReservedName(p)) {
          SetLastError(ERROR_INVALID_NAME);
          return false;
        }
      } else if (p.size() >= 2 && p.back() == u'.' && p[p.size() - 2] != u'.') {
        p.pop_back();
      }
    }
    for (char16_t c : p) {
      if (c >= 0x80 || !IsForbiddenNameChar(c)) continue;
      bool wild = (c == u'*' || c == u'?') && last && (flags & kResolveWildcards);
      if (!wild) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
      }
    }
    Component c;
    c.win = std::move(p);
    if (!WideNameToHost(c.win, c.host)) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    comps.push_back(std::move(c));
  }

  auto build_win = [&](size_t n) {
    std::u16string w = win_root;
    for (size_t i = 0; i < n; ++i) {
      w += u'\\';
      w += comps[i].win;
    }
    if (n == 0) w += u"\\";
    return w;
  };
  auto build_host = [&](size_t n) {
    std::string h = root;
    h.reserve(root.size() + 64);
    for (size_t i = 0; i < n; ++i) {
      h += '/';
      h += comps[i].host;
    }
    return h.empty() ? std::string("/") : h;
  };

  if (comps.empty()) {
    r.is_root = true;
    r.host = root.empty() ? "/" : root;
    r.win = win_root + u"\\";
    r.parent_exists = true;
    if (w32::HostLstat(r.host.c_str(), &r.st) == 0) {
      r.exists = true;
    } else {
      SetLastErrorFromErrno(true);
      return false;
    }
    return true;
  }
  r.parent = build_host(comps.size() - 1);
  r.name = comps.back().host;
  r.wname = comps.back().win;
  if (flags & kResolveNoLookup) {
    r.host = build_host(comps.size());
    r.win = build_win(comps.size());
    return true;
  }

  bool wild_last = false;
  if (flags & kResolveWildcards)
    for (char16_t c : comps.back().win)
      if (c == u'*' || c == u'?') wild_last = true;

  // A folder listed before tells a missing name with one stat (the exact name is not there
  // either while its listing holds), and the stored form of one in another case.
  std::string listed;
  struct stat folder_st;
  Probe probe = wild_last ? kUnknown : ProbeListing(r.parent, comps.back().win, listed, folder_st);
  if (probe == kMissing) {
    r.host = JoinHostPath(r.parent, comps.back().host);
    r.win = build_win(comps.size());
    r.parent_exists = true;
    r.parent_st = folder_st;
    r.parent_st_known = true;
    return true;
  }

  // Exact names first: one lstat settles the common case.
  if (!wild_last) {
    std::string full = JoinHostPath(r.parent, comps.back().host);
    if (w32::HostLstat(full.c_str(), &r.st) == 0) {
      r.host = full;
      r.win = build_win(comps.size());
      r.exists = true;
      r.parent_exists = true;
      return true;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      SetLastErrorFromErrno();
      return false;
    }
    if (probe == kListed && w32::HostLstat(JoinHostPath(r.parent, listed).c_str(), &r.st) == 0) {
      comps.back().host = listed;
      comps.back().win = HostNameToWide(listed);
      r.host = JoinHostPath(r.parent, listed);
      r.win = build_win(comps.size());
      r.name = comps.back().host;
      r.wname = comps.back().win;
      r.exists = true;
      r.parent_exists = true;
      return true;
    }
  }

  // Component by component, taking the stored name of each one that exists in another case;
  // most often the folder is there as given, and only its last name differs or is missing.
  std::string cur = root;
  size_t limit = wild_last ? comps.size() - 1 : comps.size();
  size_t i = 0;
  bool folder_seen = false;  // the folder of the last component is known to be one
  {
    const std::string& folder = r.parent;
    bool folder_ok = false;
    int rc = 0;
    if (wild_last) {
      struct stat dst;
      folder_ok = w32::HostStat(folder.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode);
    } else {
      std::string stored;
      rc = FindNoCase(folder, comps.back().win, stored, r.st, folder_ok);
      if (rc == 0) {
        comps.back().host = stored;
        comps.back().win = HostNameToWide(stored);
      }
    }
    if (folder_ok) {
      if (rc != 0 && rc != ENOENT) {
        errno = rc;
        SetLastErrorFromErrno();
        return false;
      }
      cur = folder;
      folder_seen = true;
      i = comps.size() - 1 + (rc == 0 && !wild_last ? 1 : 0);
      limit = i;
    }
  }
  for (; i < limit; ++i) {
    std::string cand = JoinHostPath(cur, comps[i].host);
    struct stat st;
    if (w32::HostLstat(cand.c_str(), &st) == 0) {
      cur = cand;
      if (i + 1 == limit) r.st = st;
      continue;
    }
    if (errno != ENOENT) {
      if (errno == ENOTDIR) break;
      SetLastErrorFromErrno();
      return false;
    }
    std::string stored;
    bool folder_ok = false;
    int rc = FindNoCase(cur, comps[i].win, stored, st, folder_ok);
    if (rc != 0) {
      if (rc != ENOENT && rc != ENOTDIR) {
        errno = rc;
        SetLastErrorFromErrno();
        return false;
      }
      break;
    }
    comps[i].host = stored;
    comps[i].win = HostNameToWide(stored);
    cur = JoinHostPath(cur, stored);
    if (i + 1 == limit) r.st = st;
  }
  if (!folder_seen) r.parent = build_host(comps.size() - 1);
  r.host = JoinHostPath(r.parent, comps.back().host);
  r.win = build_win(comps.size());
  r.name = comps.back().host;
  r.wname = comps.back().win;
  if (wild_last) {
    r.parent_exists = i == limit && (folder_seen || IsHostFolder(r.parent));
    r.exists = false;
    return true;
  }
  r.exists = i == comps.size();
  if (r.exists) {
    r.parent_exists = true;
  } else if (i + 1 == comps.size()) {
    // Only the last component is missing; its folder must be a folder.
    r.parent_exists = folder_seen || IsHostFolder(r.parent);
  }
  return true;
}

}  // namespace

}  // namespace w32
