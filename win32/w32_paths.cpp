#include "w32_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "w32_error.h"
#include "w32_files.h"
#include "w32_text.h"

namespace w32 {

namespace {

std::string StripTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

void MakeFolders(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (!cur.empty()) mkdir(cur.c_str(), 0755);
  }
}

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

std::string JoinHost(const std::string& root, const std::string& rest) {
  if (rest.empty()) return root;
  if (root == "/") return "/" + rest;
  return root + "/" + rest;
}

// Folds a run of Windows separators into single '/' and drops leading ones.
std::string RestToHost(const std::u16string& win, size_t from) {
  std::string utf8 = Utf16ToUtf8(win.substr(from));
  std::string out;
  out.reserve(utf8.size());
  for (char c : utf8) {
    char d = c == '\\' ? '/' : c;
    if (d == '/' && (out.empty() || out.back() == '/')) continue;
    out += d;
  }
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string DriveHostFolder(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::string();
  std::string var = "WIN32_DRIVE_";
  var += letter;
  const char* v = getenv(var.c_str());
  if (v && *v) return StripTrailingSlash(v);
  if (letter == 'Z') return "/";
  if (letter == 'C') {
    const char* home = getenv("HOME");
    std::string c = std::string(home && *home ? home : "/tmp") + "/.win32/c";
    struct stat st;
    if (stat(c.c_str(), &st) != 0) MakeFolders(c);
    return c;
  }
  return std::string();
}

std::vector<char> MappedDrives() {
  std::vector<char> out;
  for (char l = 'A'; l <= 'Z'; ++l) {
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
      if (root.size() > best_len) {
        best = l;
        best_len = root.size();
      }
    }
  }
  return best;
}

bool HasLongPrefix(const std::u16string& win) {
  return win.size() >= 4 && IsSep(win[0]) && IsSep(win[1]) && win[2] == u'?' && IsSep(win[3]);
}

bool WindowsToHost(const std::u16string& win_in, std::string& host) {
  std::u16string win = win_in;
  if (HasLongPrefix(win)) {
    win = win.substr(4);
    // "\\?\UNC\server\share" names a network share; nothing is mapped for it.
    if (win.size() >= 3 && (win.compare(0, 3, u"UNC") == 0) && (win.size() == 3 || IsSep(win[3]))) {
      SetLastError(ERROR_BAD_NETPATH);
      return false;
    }
  }
  if (win.size() >= 2 && IsLetter(win[0]) && win[1] == u':') {
    std::string root = DriveHostFolder(static_cast<char>(win[0]));
    if (root.empty()) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return false;
    }
    host = JoinHost(root, RestToHost(win, 2));
    return true;
  }
  if (win.size() >= 2 && IsSep(win[0]) && IsSep(win[1])) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }
  if (!win.empty() && IsSep(win[0])) {
    host = JoinHost(DriveHostFolder(CurrentDrive()), RestToHost(win, 0));
    return true;
  }
  // Relative to the current folder.
  std::string utf8 = Utf16ToUtf8(win);
  for (char& c : utf8)
    if (c == '\\') c = '/';
  host = utf8;
  return true;
}

std::string ToHostPath(const WCHAR* win) {
  std::string host;
  if (!win || !WindowsToHost(std::u16string(win), host)) return std::string();
  return host;
}

std::u16string HostToWindows(const std::string& host_in) {
  std::string host = host_in;
  if (host.empty() || host[0] != '/') {
    char buf[PATH_MAX];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    host = host.empty() ? cwd : JoinHost(cwd, host);
  }
  host = StripTrailingSlash(host);
  char best = 0;
  size_t best_len = 0;
  std::string best_root;
  for (char l : MappedDrives()) {
    std::string root = DriveHostFolder(l);
    bool inside = root == "/" ||
                  host == root ||
                  (host.compare(0, root.size(), root) == 0 && host.size() > root.size() &&
                   host[root.size()] == '/');
    if (!inside) continue;
    size_t len = root == "/" ? 0 : root.size();
    if (best == 0 || len > best_len) {
      best = l;
      best_len = len;
      best_root = root;
    }
  }
  std::string rest;
  if (best == 0) {
    best = 'Z';
    rest = host;
  } else {
    rest = best_root == "/" ? host : host.substr(best_root.size());
  }
  std::string out;
  out += best;
  out += ':';
  for (char c : rest) out += c == '/' ? '\\' : c;
  if (out.size() == 2) out += '\\';
  return Utf8ToUtf16(out);
}

std::string HostToWindowsUtf8(const std::string& host) { return Utf16ToUtf8(HostToWindows(host)); }

}  // namespace w32

namespace w32 {
// Every file call looks paths up the same way: NTFS name rules and case-insensitive lookup
// (w32_names.cpp).
bool ResolvePath(const WCHAR* win, std::string& host) {
  Resolved r;
  if (!Resolve(win, r)) return false;
  host = r.host;
  return true;
}
}  // namespace w32
