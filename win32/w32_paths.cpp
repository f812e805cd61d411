/*
 * Translates paths between Windows drive form and host form in both directions. An environment
 * variable, a default or the detached mask decides which host folder a drive letter stands for,
 * and the other functions ask for that folder again on each call, so a changed variable takes
 * effect at once. Going to the host, the work is handed to Resolve; going back, the drive whose
 * folder is the longest prefix of the path is chosen and the remaining names are converted one by
 * one. The stat wrappers at the end share one process-wide call counter.
 */
#include "w32_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <atomic>
#include <mutex>
#include <pwd.h>

#include "w32_error.h"
#include "w32_files.h"
#include "w32_host.h"
#include "w32_lookup.h"
#include "w32_text.h"

namespace w32 {

namespace {

// A lone "/" is kept, so the root folder never turns into an empty string, which elsewhere means
// "not mapped".
std::string StripTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The user's own home folder: HOME, else the user's entry in the password database.
std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // pw_dir points into buf, so it must be copied into the returned string before buf goes away. A
  // relative folder from the password entry is refused, while HOME is taken as it stands.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && res->pw_dir[0] == '/')
    return res->pw_dir;
  return std::string();
}

// Drive C:'s default folder, $HOME/.win32/c, made on first use and checked once per home
// folder: it must be a folder of the process's user (another user's folder would let that
// user read and change everything the programs keep on C:).
std::string DefaultDriveC() {
  static std::mutex lock;
  static std::string last_home, last_folder;
  static bool known = false;
  std::string home = HomeFolder();
  std::lock_guard<std::mutex> g(lock);
  // A failed result is remembered too, as an empty folder, so its message is printed once and not
  // on every path lookup. A different home folder starts the check again.
  if (known && home == last_home) return last_folder;
  std::string folder;
  if (home.empty()) {
    fprintf(stderr, "win32: drive C: is not mapped: no home folder (HOME unset, no password entry)\n");
  } else {
    std::string c = StripTrailingSlash(home) + "/.win32/c";
    // With "/" as the home folder the join gives "//.win32/c"; this makes it "/.win32/c".
    if (c.compare(0, 2, "//") == 0) c = c.substr(1);
    struct stat st;
    if (w32::HostLstat(c.c_str(), &st) != 0) {
      MakeFolders(StripTrailingSlash(home), 0755);
      mkdir((StripTrailingSlash(home) + "/.win32").c_str(), 0700);
      mkdir(c.c_str(), 0700);
    }
    // The mkdir results above are ignored, so this second look decides. It does not follow links:
    // a symbolic link in this place is refused even if it leads to a folder.
    if (w32::HostLstat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      fprintf(stderr, "win32: drive C: is not mapped: %s is not a folder\n", c.c_str());
    } else if (st.st_uid != getuid()) {
      fprintf(stderr, "win32: drive C: is not mapped: %s belongs to user %u, not to this user (%u)\n", c.c_str(),
              static_cast<unsigned>(st.st_uid), static_cast<unsigned>(getuid()));
    } else {
      folder = c;
    }
  }
  known = true;
  last_home = home;
  last_folder = folder;
  return folder;
}

}  // namespace

// Gives the letter in upper case, or 0 for anything outside A to Z.
char DriveLetter(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char>(c - u'a' + 'A');
  if (c >= u'A' && c <= u'Z') return static_cast<char>(c);
  return 0;
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". Searching from pos + 1 steps over
// the leading slash. Errors, including "already exists", are ignored, so a caller that needs the
// folder has to check for it afterwards.
void MakeFolders(const std::string& path, mode_t mode) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (!cur.empty()) mkdir(cur.c_str(), mode);
  }
}

namespace {
// Bit 0 stands for A:, bit 25 for Z:.
std::atomic<uint32_t> g_detached{0};
}  // namespace

void SetDrivesDetached(uint32_t unit_mask, bool detached) {
  if (detached)
    g_detached.fetch_or(unit_mask);
  else
    g_detached.fetch_and(~unit_mask);
}

// The letter must already be upper case A to Z, since it sets the shift count directly.
bool DriveDetached(char letter) { return (g_detached.load() >> (letter - 'A')) & 1u; }

// An empty result means the drive is not mapped. Detaching wins over everything, then the
// variable, then the defaults for Z: and C:, so both of those can be moved by a variable.
std::string DriveHostFolder(char letter_in) {
  char letter = DriveLetter(static_cast<unsigned char>(letter_in));
  if (!letter || DriveDetached(letter)) return std::string();
  char var[] = "WIN32_DRIVE_?";
  // sizeof counts the terminating null, so this index is the question mark.
  var[sizeof var - 2] = letter;
  const char* v = getenv(var);
  if (v && *v) return StripTrailingSlash(v);
  if (letter == 'Z') return "/";
  if (letter == 'C') return DefaultDriveC();
  return std::string();
}

std::vector<char> MappedDrives() {
  std::vector<char> out;
  for (char l = 'A'; l <= 'Z'; ++l) {
    if (DriveDetached(l)) continue;
    // These two are listed without looking up their folder, so C: can appear here and still have
    // an empty host folder.
    if (l == 'C' || l == 'Z') {
      out.push_back(l);
      continue;
    }
    std::string var = "WIN32_DRIVE_";
    var += l;
    const char* v = getenv(var.c_str());
    if (v && *v) out.push_back(l);
  }
  return out;
}

char CurrentDrive() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return 'Z';
  std::string cwd = buf;
  char best = 'Z';
  size_t best_len = 0;
  for (char l : MappedDrives()) {
    std::string root = DriveHostFolder(l);
    if (root == "/") continue;
    if (cwd == root || (cwd.compare(0, root.size(), root) == 0 && cwd[root.size()] == '/')) {
      // An empty root, from a C: that could not be set up, passes the prefix test but has length 0
      // and cannot win here. On equal lengths the earlier letter stays.
      if (root.size() > best_len) {
        best = l;
        best_len = root.size();
      }
    }
  }
  return best;
}

bool HasLongPrefix(const std::u16string& win) {
  return win.size() >= 4 && IsPathSep(win[0]) && IsPathSep(win[1]) && win[2] == u'?' && IsPathSep(win[3]);
}

// Every file call looks paths up the same way: NTFS name rules and case-insensitive lookup
// (w32_names.cpp).
bool ResolvePath(const WCHAR* win, std::string& host) {
  Resolved r;
  if (!Resolve(win, r)) return false;
  host = r.host;
  return true;
}

bool WindowsToHost(const std::u16string& win, std::string& host) { return ResolvePath(win.c_str(), host); }

// Null and unresolvable paths both give an empty string.
std::string ToHostPath(const WCHAR* win) {
  std::string host;
  if (!win || !WindowsToHost(std::u16string(win), host)) return std::string();
  return host;
}

// The deepest drive folder wins. With Z: at "/" and D: at "/srv/data", "/srv/data/x" belongs to
// D:, but "/srv/database" to Z:, because a prefix must end at a slash. A root of "/" counts as
// length 0, so any deeper match beats it.
char HostDrive(const std::string& host, std::string& root) {
  char best = 0;
  size_t best_len = 0;
  for (char l : MappedDrives()) {
    std::string top = DriveHostFolder(l);
    if (top.empty()) continue;
    bool inside = top == "/" || host == top ||
                  (host.compare(0, top.size(), top) == 0 && host.size() > top.size() && host[top.size()] == '/');
    if (!inside) continue;
    size_t len = top == "/" ? 0 : top.size();
    if (best == 0 || len > best_len) {
      best = l;
      best_len = len;
      root = top;
    }
  }
  if (best == 0) {
    root = "/";
    best = 'Z';
  }
  return best;
}

// With D: at "/srv/data", "/srv/data/a/../b" is reduced to the names srv, data, b; the root
// accounts for the first two, which leaves "D:\b". A relative path is taken from the current
// folder, and an empty one means that folder itself.
std::u16string HostToWindows(const std::string& host_in) {
  std::string host = host_in;
  if (host.empty() || host[0] != '/') {
    char buf[PATH_MAX];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    host = host.empty() ? cwd : JoinHostPath(cwd, host);
  }
  // "." and ".." go as Windows takes them (by the text), so the long form can name the rest.
  std::vector<std::string> names;
  for (size_t s = 0; s <= host.size();) {
    size_t e = host.find('/', s);
    if (e == std::string::npos) e = host.size();
    std::string n = host.substr(s, e - s);
    if (n == "..") {
      if (!names.empty()) names.pop_back();
    } else if (!n.empty() && n != ".") {
      names.push_back(n);
    }
    s = e + 1;
  }
  std::string norm;
  for (const auto& n : names) norm += "/" + n;
  if (norm.empty()) norm = "/";
  std::string root;
  char letter = HostDrive(norm, root);
  size_t skip = 0;
  // Counts the names in the root, one per slash: "/srv/data" gives 2. This relies on the root
  // having no trailing slash.
  if (root != "/")
    for (size_t s = 0; s < root.size(); s = root.find('/', s + 1)) ++skip;
  std::u16string out(1, static_cast<char16_t>(letter));
  out += u':';
  // Each name as the layer reports it, so that the lookup finds it again; a name that the
  // Win32 rules would change, or a path over their limit, needs the long form.
  bool needs_long = false;
  for (size_t i = skip; i < names.size(); ++i) {
    std::u16string w = HostNameToWide(names[i]);
    if (w.back() == u'.' || w.back() == u' ' || IsDeviceName(w)) needs_long = true;
    out += u'\\';
    out += w;
  }
  // "D:" alone would mean the current folder on that drive, so the drive's root needs its
  // backslash.
  if (out.size() == 2) out += u'\\';
  // MAX_PATH includes the terminating null, so a path of exactly that many characters is already
  // too long.
  if (needs_long || out.size() >= MAX_PATH) out = u"\\\\?\\" + out;
  return out;
}

std::string HostToWindowsUtf8(const std::string& host) { return Utf16ToUtf8(HostToWindows(host)); }

namespace {
// Relaxed order is enough, as the counter guards no other data. The wrappers raise it before the
// system call, so failed calls count as well and errno is left as the call set it.
std::atomic<uint64_t> g_status_calls{0};
}  // namespace

int HostStat(const char* path, struct stat* st) {
  g_status_calls.fetch_add(1, std::memory_order_relaxed);
  return ::stat(path, st);
}

int HostLstat(const char* path, struct stat* st) {
  g_status_calls.fetch_add(1, std::memory_order_relaxed);
  return ::lstat(path, st);
}

int HostFstat(int fd, struct stat* st) {
  g_status_calls.fetch_add(1, std::memory_order_relaxed);
  return ::fstat(fd, st);
}

int HostFstatat(int dir_fd, const char* name, struct stat* st, int flags) {
  g_status_calls.fetch_add(1, std::memory_order_relaxed);
  return ::fstatat(dir_fd, name, st, flags);
}

uint64_t HostStatusCalls() { return g_status_calls.load(std::memory_order_relaxed); }

}  // namespace w32
