// Path lookup with NTFS rules: exact name first, else a name that differs only in case.
#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "w32_text.h"
#include "w32_error.h"
#include "w32_files.h"
#include "w32_paths.h"

namespace w32 {

namespace {

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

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

// Compares a host entry name with an upper-cased target (the target's ASCII form given when
// it has one, so that plain names need no conversion).
bool EntryMatches(const char* entry, const std::u16string& folded, const std::string& folded_ascii,
                  bool target_ascii) {
  if (target_ascii) {
    size_t i = 0;
    for (; entry[i]; ++i) {
      unsigned char c = static_cast<unsigned char>(entry[i]);
      if (c >= 0x80) break;
      if (i >= folded_ascii.size()) return false;
      char u = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : static_cast<char>(c);
      if (u != folded_ascii[i]) return false;
    }
    if (!entry[i]) return i == folded_ascii.size();
    // A non-ASCII byte: only a full conversion can tell (folding may map to ASCII).
  }
  std::u16string w = HostNameToWide(entry);
  if (w.size() != folded.size()) return false;
  for (size_t i = 0; i < w.size(); ++i)
    if (FoldUnit(w[i]) != folded[i]) return false;
  return true;
}

// Folders listed for a case-insensitive lookup (every added, removed or renamed entry moves
// the folder's change time, and no call can set it back).
struct FolderNames {
  struct timespec ctime;
  std::unordered_map<std::u16string, std::string> names;  // upper-cased -> stored
};
const size_t kMaxCachedNames = 1 << 18;
std::mutex g_folders_lock;
size_t g_cached_names = 0;
std::unordered_map<InodeKey, FolderNames, InodeKeyHash>& Folders() {
  static auto* m = new std::unordered_map<InodeKey, FolderNames, InodeKeyHash>;
  return *m;
}

// Finds a name in a host folder that equals `name` without regard to case. 0 with the stored
// name, ENOENT when none, or the errno of opening the folder.
int FindNoCase(const std::string& folder, const std::u16string& name, std::string& stored) {
  const char* path = folder.empty() ? "/" : folder.c_str();
  struct stat dst;
  if (stat(path, &dst) != 0) return errno;
  if (!S_ISDIR(dst.st_mode)) return ENOTDIR;
  std::u16string folded = FoldName(name);
  InodeKey key{dst.st_dev, dst.st_ino};
  {
    std::lock_guard<std::mutex> g(g_folders_lock);
    auto it = Folders().find(key);
    if (it != Folders().end()) {
      if (SameTime(it->second.ctime, dst.st_ctim)) {
        auto n = it->second.names.find(folded);
        if (n == it->second.names.end()) return ENOENT;
        struct stat st;
        if (lstat(JoinHostPath(folder, n->second).c_str(), &st) == 0) {
          stored = n->second;
          return 0;
        }
      }
      g_cached_names -= it->second.names.size();
      Folders().erase(it);
    }
  }
  bool keep = SettledForCache(dst.st_ctim);
  DIR* d = opendir(path);
  if (!d) return errno;
  std::string folded_ascii;
  bool target_ascii = true;
  for (char16_t c : folded) {
    if (c >= 0x80) {
      target_ascii = false;
      break;
    }
    folded_ascii += static_cast<char>(c);
  }
  int rc = ENOENT;
  FolderNames listed;
  listed.ctime = dst.st_ctim;
  while (struct dirent* e = readdir(d)) {
    if (IsDotName(e->d_name)) continue;
    if (keep) {
      std::u16string f = FoldName(HostNameToWide(e->d_name));
      listed.names.emplace(f, e->d_name);
      if (rc != 0 && f == folded) {
        stored = e->d_name;
        rc = 0;
      }
    } else if (EntryMatches(e->d_name, folded, folded_ascii, target_ascii)) {
      stored = e->d_name;
      rc = 0;
      break;
    }
  }
  closedir(d);
  if (keep) {
    std::lock_guard<std::mutex> g(g_folders_lock);
    if (g_cached_names + listed.names.size() > kMaxCachedNames) {
      Folders().clear();
      g_cached_names = 0;
    }
    if (listed.names.size() <= kMaxCachedNames) {
      g_cached_names += listed.names.size();
      Folders()[key] = std::move(listed);
    }
  }
  return rc;
}

bool IsReservedName(const std::u16string& name) {
  // The part before the first '.', without trailing spaces, names a device.
  std::u16string base = name.substr(0, name.find(u'.'));
  while (!base.empty() && base.back() == u' ') base.pop_back();
  std::u16string up = FoldName(base);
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

std::string JoinHostPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == "/") return "/" + name;
  return folder + "/" + name;
}

bool IsHostFolder(const std::string& host) {
  struct stat st;
  return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDotName(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SettledForCache(const struct timespec& ctime) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return ctime.tv_sec + 2 < now.tv_sec;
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

bool NamesEqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldUnit(a[i]) != FoldUnit(b[i])) return false;
  return true;
}

bool Resolve(const WCHAR* win_c, Resolved& r, int flags) {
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
  comps.reserve(16);
  if (r.prefixed && win.size() >= pos + 3 && FoldName(win.substr(pos, 3)) == u"UNC" &&
      (win.size() == pos + 3 || IsPathSep(win[pos + 3]))) {
    SetLastError(ERROR_BAD_NETPATH);
    return false;
  }
  if (win.size() >= pos + 2 && IsLetter(win[pos]) && win[pos + 1] == u':') {
    char letter = static_cast<char>(win[pos]);
    if (letter >= 'a') letter = static_cast<char>(letter - 32);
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
    std::u16string cwd_win = HostToWindows(buf);
    root = DriveHostFolder(static_cast<char>(cwd_win[0]));
    win_root = cwd_win.substr(0, 2);
    std::string host_cwd = buf;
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

  // Split the rest into components.
  std::vector<std::u16string> parts;
  parts.reserve(16);
  {
    size_t s = pos;
    while (s <= win.size()) {
      size_t e = s;
      while (e < win.size() && !IsPathSep(win[e])) ++e;
      if (e > s) parts.push_back(win.substr(s, e - s));
      s = e + 1;
    }
  }
  r.trailing_sep = !win.empty() && IsPathSep(win.back());
  for (size_t i = 0; i < parts.size(); ++i) {
    std::u16string p = parts[i];
    bool last = i + 1 == parts.size();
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
      bool wild = (c == u'*' || c == u'?') && last && (flags & kResolveWildcards);
      if (IsForbiddenNameChar(c) && !wild) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
      }
    }
    Component c;
    c.win = p;
    if (!WideNameToHost(p, c.host)) {
      SetLastError(ERROR_INVALID_NAME);
      return false;
    }
    comps.push_back(c);
  }

  auto build_win = [&](size_t n) {
    std::u16string w = win_root;
    for (size_t i = 0; i < n; ++i) w += u"\\" + comps[i].win;
    if (n == 0) w += u"\\";
    return w;
  };
  auto build_host = [&](size_t n) {
    std::string h = root;
    for (size_t i = 0; i < n; ++i) h += "/" + comps[i].host;
    return h.empty() ? std::string("/") : h;
  };

  if (comps.empty()) {
    r.is_root = true;
    r.host = root.empty() ? "/" : root;
    r.win = win_root + u"\\";
    r.parent_exists = true;
    if (lstat(r.host.c_str(), &r.st) == 0) {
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

  // Exact names first: one lstat settles the common case.
  if (!wild_last) {
    std::string full = build_host(comps.size());
    if (lstat(full.c_str(), &r.st) == 0) {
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
  }

  // Component by component, taking the stored name of each one that exists in another case.
  std::string cur = root;
  size_t limit = wild_last ? comps.size() - 1 : comps.size();
  size_t i = 0;
  for (; i < limit; ++i) {
    std::string cand = JoinHostPath(cur, comps[i].host);
    struct stat st;
    if (lstat(cand.c_str(), &st) == 0) {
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
    int rc = FindNoCase(cur, comps[i].win, stored);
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
    if (i + 1 == limit && lstat(cur.c_str(), &r.st) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
  }
  r.host = build_host(comps.size());
  r.win = build_win(comps.size());
  r.name = comps.back().host;
  r.wname = comps.back().win;
  r.parent = build_host(comps.size() - 1);
  if (wild_last) {
    r.parent_exists = i == limit && IsHostFolder(r.parent);
    r.exists = false;
    return true;
  }
  r.exists = i == comps.size();
  if (r.exists) {
    r.parent_exists = true;
  } else if (i + 1 == comps.size()) {
    // Only the last component is missing; its folder must be a folder.
    r.parent_exists = IsHostFolder(r.parent);
  }
  return true;
}

}  // namespace w32
