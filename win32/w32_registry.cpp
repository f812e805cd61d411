// The registry as one text file per hive. Readers take the file as it stands; a writer holds
// the hive's lock file across read, change and replace, and replaces the file by renaming a
// complete new one over it, so another process never reads half a hive.
#include "w32_registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "w32_error.h"
#include "w32_host.h"
#include "w32_paths.h"
#include "w32_text.h"

// What an open key handle points to. It is filled once by NewHandle, not changed afterwards, and
// freed by RegCloseKey. The path is relative to the hive or view, so a handle under
// HKEY_CLASSES_ROOT doesn't contain Software\Classes.
struct HKEY__ {
  int hive;
  std::u16string path;  // components joined by '\', as the caller spelled them
  // Set from the access rights asked for at opening; RegSetValueExW refuses a handle without it.
  bool writable;
};

namespace {

// kClassesRoot must not reach Load or Store, since HiveFileName would take it for the machine's
// hive. PlacesOf turns it into the two real hives first.
enum Hive { kNoHive = -1, kCurrentUser = 0, kLocalMachine = 1, kClassesRoot = 2 };

// HKEY_CLASSES_ROOT is a view, not a file: the user's classes over the machine's.
const char16_t* const kClassesPath = u"Software\\Classes";

// Has to be the first line of a hive, exactly; Parse refuses a file with any other.
const char* const kHeader = "W32 REGISTRY 1";
const size_t kMaxValueBytes = 1 << 20;

// The data holds raw bytes as the caller passed them: exactly four for REG_DWORD, and an even
// number for REG_SZ, being UTF-16 units with whatever terminator the caller included. Format
// depends on both.
struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  std::u16string path;
  std::vector<Value> values;
};

// A flat list in file order, not a tree. Parents and children are worked out by comparing path
// components.
struct HiveData {
  std::vector<Key> keys;
};

std::mutex g_handles_lock;
// The handles now open. A key pointer from a caller is looked up here before it is followed, so a
// closed or made-up handle is refused without touching its memory.
std::set<HKEY> g_handles;

const char* HiveFileName(int hive) {
  return hive == kCurrentUser ? "HKEY_CURRENT_USER.reg" : "HKEY_LOCAL_MACHINE.reg";
}

std::string RegistryFolder() {
  std::string c = w32::DriveHostFolder('C');
  if (c.empty()) return std::string();
  // With C: mapped to "/" the folder is dropped, which gives "/.win32/registry" and not a path
  // with a doubled slash.
  return (c == "/" ? std::string() : c) + "/.win32/registry";
}

std::string HivePath(int hive) {
  std::string folder = RegistryFolder();
  return folder.empty() ? folder : folder + "/" + HiveFileName(hive);
}

// Folds one UTF-16 unit to one unit, so folding never changes a length; this is why SameName may
// compare sizes first. Halves of surrogate pairs fold to themselves, so characters beyond U+FFFF
// match only exactly.
char16_t Fold(char16_t c) { return static_cast<char16_t>(u_foldCase(c, U_FOLD_CASE_DEFAULT)); }

bool SameName(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

// A key path's components: empty ones (doubled or outer separators) dropped.
std::vector<std::u16string> Components(const std::u16string& path) {
  std::vector<std::u16string> out;
  std::u16string cur;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Joins the first `count` components: two of A, B, C give "A\B". RegCreateKeyExW uses this to name
// each ancestor of a key.
std::u16string Join(const std::vector<std::u16string>& parts, size_t count) {
  std::u16string out;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    if (i) out += u'\\';
    out += parts[i];
  }
  return out;
}

// A key's name goes into its hive's file as it stands: no line ends, no other control
// characters, valid UTF-16.
bool ValidKeyPath(const std::u16string& path) {
  for (char16_t c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  std::string utf8;
  return w32::Utf16ToUtf8Strict(path.data(), path.size(), utf8);
}

// Also brings a path to its normal form, which FindKey needs because it compares whole strings:
// "A" with "\B\\C\" becomes "A\B\C". A null or empty `sub` gives the parent itself.
std::u16string Child(const std::u16string& parent, const WCHAR* sub) {
  std::vector<std::u16string> parts = Components(parent);
  if (sub) {
    for (const std::u16string& p : Components(sub)) parts.push_back(p);
  }
  return Join(parts, parts.size());
}

// --- the text form

void AppendEscaped(std::string& out, const std::u16string& s) {
  for (char16_t c : s) {
    if (c == u'\\') {
      out += "\\\\";
    } else if (c == u'"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7f || (c >= 0xD800 && c <= 0xDFFF)) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      // A single unit can be converted alone because surrogates were dealt with above.
      out += w32::Utf16ToUtf8(std::u16string(1, c));
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads escaped text from s[pos] up to the unescaped `end`; pos is left after `end`.
bool ReadEscaped(const std::string& s, size_t& pos, char end, std::u16string& out) {
  out.clear();
  std::string plain;
  auto flush = [&]() -> bool {
    if (plain.empty()) return true;
    std::u16string u;
    if (!w32::Utf8ToUtf16Strict(plain.data(), plain.size(), u)) return false;
    out += u;
    plain.clear();
    return true;
  };
  while (pos < s.size()) {
    char c = s[pos++];
    // An escaped quote never gets here as `end`, because the backslash branch below consumes both
    // characters.
    if (c == end) return flush();
    if (c != '\\') {
      plain += c;
      continue;
    }
    if (pos >= s.size()) return false;
    char e = s[pos++];
    if (e == '\\' || e == '"') {
      plain += e;
    } else if (e == 'u') {
      if (pos + 4 > s.size()) return false;
      unsigned v = 0;
      for (int i = 0; i < 4; ++i) {
        int d = HexDigit(s[pos + i]);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
      }
      pos += 4;
      if (!flush()) return false;
      out += static_cast<char16_t>(v);
    } else {
      return false;
    }
  }
  // The text ran out before `end` was seen.
  return false;
}

// Copies the bytes into a string and so avoids reading UTF-16 units from a byte buffer in place.
std::u16string TextOf(const std::vector<BYTE>& data) {
  std::u16string s(data.size() / 2, u'\0');
  if (!s.empty()) memcpy(&s[0], data.data(), s.size() * 2);
  return s;
}

// Writes the form that Parse reads: the header, then for each key a blank line, its path in
// brackets and one line per value, such as "Count"=dword:0000000a. Paths are not escaped, which is
// why ValidKeyPath has to keep line ends out of them.
std::string Format(const HiveData& hive) {
  std::string out = std::string(kHeader) + "\n";
  for (const Key& k : hive.keys) {
    out += "\n[" + w32::Utf16ToUtf8(k.path) + "]\n";
    for (const Value& v : k.values) {
      out += "\"";
      AppendEscaped(out, v.name);
      out += "\"=";
      if (v.type == REG_DWORD) {
        DWORD d = 0;
        // Reads four bytes without a check; RegSetValueExW and ParseValue let no REG_DWORD of
        // another size in.
        memcpy(&d, v.data.data(), sizeof d);
        char buf[16];
        snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(d));
        out += buf;
      } else {
        out += "sz:\"";
        AppendEscaped(out, TextOf(v.data));
        out += "\"";
      }
      out += "\n";
    }
  }
  return out;
}

bool ParseValue(const std::string& line, Value& v) {
  // Parse has already seen the opening quote at index 0.
  size_t pos = 1;
  if (!ReadEscaped(line, pos, '"', v.name)) return false;
  // Even with the line used up, `pos` is at most its length, so compare finds a mismatch and
  // doesn't throw.
  if (line.compare(pos, 1, "=") != 0) return false;
  ++pos;
  if (line.compare(pos, 6, "dword:") == 0) {
    std::string hex = line.substr(pos + 6);
    // Exactly eight digits fill the 32 bits, so the loop can't overflow and trailing text is
    // refused.
    if (hex.size() != 8) return false;
    DWORD d = 0;
    for (char c : hex) {
      int x = HexDigit(c);
      if (x < 0) return false;
      d = d * 16 + static_cast<DWORD>(x);
    }
    v.type = REG_DWORD;
    v.data.resize(sizeof d);
    memcpy(v.data.data(), &d, sizeof d);
    return true;
  }
  if (line.compare(pos, 4, "sz:\"") == 0) {
    pos += 4;
    std::u16string text;
    // The closing quote must end the line.
    if (!ReadEscaped(line, pos, '"', text) || pos != line.size()) return false;
    v.type = REG_SZ;
    v.data.resize(text.size() * 2);
    if (!text.empty()) memcpy(v.data.data(), text.data(), v.data.size());
    return true;
  }
  return false;
}

bool Parse(const std::string& text, HiveData& hive) {
  hive.keys.clear();
  size_t start = 0;
  bool first = true;
  // The last line counts even without a line break: `start` then jumps to one past the size and
  // ends the loop. An empty text still makes one pass, whose empty line isn't the header, so an
  // empty file is refused while a missing one is fine to Load.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (first) {
      if (line != kHeader) return false;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if (line[0] == '[') {
      // A key's path stands as it is between the outer brackets.
      if (line.size() < 2 || line.back() != ']') return false;
      std::u16string path;
      if (!w32::Utf8ToUtf16Strict(line.data() + 1, line.size() - 2, path)) return false;
      Key k;
      // Child drops doubled or outer separators that stand in the file, so later lookups find the
      // key.
      k.path = Child(std::u16string(), path.c_str());
      hive.keys.push_back(k);
    } else if (line[0] == '"' && !hive.keys.empty()) {
      Value v;
      if (!ParseValue(line, v)) return false;
      hive.keys.back().values.push_back(v);
    } else {
      return false;
    }
  }
  return !first;
}

// ERROR_SUCCESS with the hive (empty when it has no file yet), or ERROR_BADDB for a file that
// is not a hive, or the error of reading it.
LONG Load(int hive, HiveData& out) {
  // On an error `out` may hold the part parsed so far, so callers must return without using it.
  out.keys.clear();
  std::string path = HivePath(hive);
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return errno == ENOENT ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // Has to be asked before fclose, after which the stream is gone.
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return ERROR_REGISTRY_IO_FAILED;
  return Parse(text, out) ? ERROR_SUCCESS : ERROR_BADDB;
}

// The pointer leads into hive.keys and is no longer valid once a key is added. If a path occurs
// twice, the first section wins.
Key* FindKey(HiveData& hive, const std::u16string& path) {
  for (Key& k : hive.keys) {
    if (SameName(k.path, path)) return &k;
  }
  return nullptr;
}

// A key exists when it was written, or when it lies on the way to one; the hive's root always.
bool KeyExists(HiveData& hive, const std::u16string& path) {
  if (path.empty() || FindKey(hive, path)) return true;
  std::vector<std::u16string> want = Components(path);
  for (const Key& k : hive.keys) {
    std::vector<std::u16string> have = Components(k.path);
    // A shorter path can't lie below the wanted one, and skipping it keeps have[i] in range. With
    // only "A\B\C" written, "A" and "A\B" exist too, but "A\X" does not.
    if (have.size() < want.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < want.size() && prefix; ++i) prefix = SameName(have[i], want[i]);
    if (prefix) return true;
  }
  return false;
}

bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = write(fd, s.data() + done, s.size() - done);
    // A signal before any byte was written is no failure; a partial write continues from `done`.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

LONG ErrorOfErrno(int e) {
  if (e == ENOSPC || e == EDQUOT) return ERROR_DISK_FULL;
  if (e == EACCES || e == EPERM || e == EROFS) return ERROR_ACCESS_DENIED;
  return ERROR_REGISTRY_IO_FAILED;
}

// Holds the hive's lock file while a change is read, made and written.
class WriteLock {
 public:
  explicit WriteLock(const std::string& folder) {
    // The folder must exist already, so MakeFolder comes first. The lock sits on a file of its own
    // because Store replaces the hive by rename: a lock on the old hive file would not hold back a
    // writer that opens the new one. Both hives share this lock.
    fd_ = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // Waits for the other writer, starting again if a signal interrupts the wait.
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~WriteLock() {
    // Closing the descriptor releases the lock. The lock file stays, since removing it could leave
    // two writers holding locks on different files.
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The caller must hold a WriteLock from before its Load until this returns; otherwise a change
// another process stored in between would be overwritten.
LONG Store(int hive, const HiveData& data) {
  std::string folder = RegistryFolder();
  std::string path = HivePath(hive);
  std::string tmp = path + "." + std::to_string(getpid()) + ".new";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ErrorOfErrno(errno);
  // The data is forced to disk before the rename, so that a crash can't leave the hive's name on a
  // file whose content never arrived.
  bool ok = WriteAll(fd, Format(data)) && fsync(fd) == 0;
  // Saved at once, because close and unlink may change errno.
  int e = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    // The old hive is still in place at this point; only the unfinished copy goes.
    unlink(tmp.c_str());
    return ErrorOfErrno(e);
  }
  return ERROR_SUCCESS;
}

// The folder of the hives, made private to the user when missing.
bool MakeFolder() {
  std::string folder = RegistryFolder();
  if (folder.empty()) return false;
  std::string parent = folder.substr(0, folder.rfind('/'));
  // mkdir makes one level at a time, so the parent comes first. The results are ignored because
  // the folders usually exist; the check below decides.
  mkdir(parent.c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  struct stat st;
  return w32::HostLstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
}

// The hive and path a handle stands for; false for a handle that is none.
bool Resolve(HKEY key, int& hive, std::u16string& path, bool& writable) {
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT) {
    hive = key == HKEY_CURRENT_USER ? kCurrentUser
           : key == HKEY_LOCAL_MACHINE ? kLocalMachine : kClassesRoot;
    path.clear();
    // The predefined handles carry no access rights, so the hive decides: the machine's is
    // read-only, the other two can be written.
    writable = hive != kLocalMachine;
    return true;
  }
  // Held while the fields are copied. RegCloseKey must take the same lock to remove a handle
  // before it deletes it, so the object can't vanish during the copy.
  std::lock_guard<std::mutex> g(g_handles_lock);
  if (g_handles.count(key) == 0) return false;
  hive = key->hive;
  path = key->path;
  writable = key->writable;
  return true;
}

bool WantsWrite(REGSAM sam) { return (sam & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0; }

HKEY NewHandle(int hive, const std::u16string& path, bool writable) {
  HKEY h = new HKEY__{hive, path, writable};
  std::lock_guard<std::mutex> g(g_handles_lock);
  g_handles.insert(h);
  return h;
}

// A null name means the key's default value, stored under the empty name.
std::u16string NameOf(LPCWSTR name) { return name ? std::u16string(name) : std::u16string(); }

// A key of a handle's view in a hive file.
struct Place {
  int hive;
  std::u16string path;
};

// Where a key of the view lies, in reading order; the first place is also where it is written.
std::vector<Place> PlacesOf(int hive, const std::u16string& path) {
  if (hive != kClassesRoot) return {Place{hive, path}};
  // In the classes view ".txt" becomes Software\Classes\.txt, first in the user's hive, then in
  // the machine's. Readers that stop at the first match therefore let the user's entry win, and
  // writers take only the first place.
  const std::u16string full = Child(kClassesPath, path.c_str());
  return {Place{kCurrentUser, full}, Place{kLocalMachine, full}};
}

// The direct sub-keys of `path`, each once under its first written spelling.
void AddSubKeys(const HiveData& hive, const std::u16string& path, std::vector<std::u16string>& out) {
  // For "A" with the keys "A\B\C", "a\b" and "A\D" this adds B and D. `out` is not cleared, so a
  // second hive's names merge into the first's.
  const std::vector<std::u16string> want = Components(path);
  for (const Key& k : hive.keys) {
    std::vector<std::u16string> have = Components(k.path);
    if (have.size() <= want.size()) continue;
    bool prefix = true;
    for (size_t i = 0; i < want.size() && prefix; ++i) prefix = SameName(have[i], want[i]);
    if (!prefix) continue;
    const std::u16string& name = have[want.size()];
    bool known = false;
    for (const std::u16string& o : out) known = known || SameName(o, name);
    if (!known) out.push_back(name);
  }
}

std::u16string Folded(const std::u16string& s) {
  std::u16string f(s);
  for (char16_t& c : f) c = Fold(c);
  return f;
}

// The sub-keys of a view's key in name order without regard to case; ERROR_FILE_NOT_FOUND
// when the key exists in none of its places.
LONG SubKeysOf(int hive, const std::u16string& path, std::vector<std::u16string>& names,
               DWORD* values = nullptr, DWORD* max_value_name = nullptr,
               DWORD* max_value = nullptr) {
  names.clear();
  bool found = false;
  // Value names met so far. A name in both hives counts once, with the size from the user's hive,
  // which is the one RegQueryValueExW returns.
  std::vector<std::u16string> seen_values;
  DWORD longest_name = 0, longest_value = 0;
  for (const Place& p : PlacesOf(hive, path)) {
    HiveData data;
    LONG r = Load(p.hive, data);
    if (r != ERROR_SUCCESS) return r;
    if (!KeyExists(data, p.path)) continue;
    found = true;
    AddSubKeys(data, p.path, names);
    if (Key* k = FindKey(data, p.path)) {
      for (const Value& v : k->values) {
        bool known = false;
        for (const std::u16string& o : seen_values) known = known || SameName(o, v.name);
        if (known) continue;
        seen_values.push_back(v.name);
        // Name lengths are in UTF-16 units without a terminator, value lengths in bytes.
        longest_name = std::max<DWORD>(longest_name, static_cast<DWORD>(v.name.size()));
        longest_value = std::max<DWORD>(longest_value, static_cast<DWORD>(v.data.size()));
      }
    }
  }
  // The root of a view exists even when neither hive has it. The counts are then left untouched,
  // so the caller must have set them beforehand.
  if (!found) return path.empty() ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  // A fixed order gives each index of RegEnumKeyExW the same meaning from one call to the next
  // while the keys don't change.
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    return Folded(a) < Folded(b);
  });
  if (values) *values = static_cast<DWORD>(seen_values.size());
  if (max_value_name) *max_value_name = longest_name;
  if (max_value) *max_value = longest_value;
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM sam, PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int hive;
  std::u16string base;
  bool writable;
  if (!Resolve(key, hive, base, writable)) return ERROR_INVALID_HANDLE;
  if (WantsWrite(sam) && hive == kLocalMachine) return ERROR_ACCESS_DENIED;
  std::u16string path = Child(base, sub_key);
  bool found = false;
  for (const Place& p : PlacesOf(hive, path)) {
    HiveData data;
    LONG r = Load(p.hive, data);
    if (r != ERROR_SUCCESS) return r;
    // All places are loaded even after a match, so a damaged second hive makes the opening fail.
    found = found || KeyExists(data, p.path);
  }
  if (!found) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(hive, path, WantsWrite(sam));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD, LPWSTR, DWORD, REGSAM sam,
                     LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  int hive;
  std::u16string base;
  bool writable;
  if (!Resolve(key, hive, base, writable)) return ERROR_INVALID_HANDLE;
  if (hive == kLocalMachine) return ERROR_ACCESS_DENIED;
  // Two paths are in play from here: the handle keeps the path within the view, while the file is
  // changed at `target`, which has the Software\Classes prefix for the classes view.
  const std::u16string view_path = Child(base, sub_key);
  const Place target = PlacesOf(hive, view_path).front();
  const std::u16string& path = target.path;
  if (!ValidKeyPath(path)) return ERROR_INVALID_PARAMETER;
  if (!MakeFolder()) return ERROR_ACCESS_DENIED;
  // Taken before Load and held until the function returns, so the test for the key and the storing
  // act on the same state.
  WriteLock lock(RegistryFolder());
  if (!lock.ok()) return ERROR_ACCESS_DENIED;
  HiveData data;
  LONG r = Load(target.hive, data);
  if (r != ERROR_SUCCESS) return r;
  bool existed = KeyExists(data, path);
  if (!existed) {
    // Every key on the way gets its own section, as Windows creates each one.
    std::vector<std::u16string> parts = Components(path);
    for (size_t n = 1; n <= parts.size(); ++n) {
      std::u16string p = Join(parts, n);
      if (!FindKey(data, p)) data.keys.push_back(Key{p, {}});
    }
    r = Store(target.hive, data);
    if (r != ERROR_SUCCESS) return r;
  }
  if (disposition) *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
  *result = NewHandle(hive, view_path, WantsWrite(sam));
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  int hive;
  std::u16string view_path;
  bool writable;
  if (!Resolve(key, hive, view_path, writable)) return ERROR_INVALID_HANDLE;
  std::u16string name = NameOf(value_name);
  bool any_key = false;
  for (const Place& p : PlacesOf(hive, view_path)) {
    HiveData hd;
    LONG r = Load(p.hive, hd);
    if (r != ERROR_SUCCESS) return r;
    Key* k = FindKey(hd, p.path);
    if (!k) {
      // No section of its own, but it may exist as the parent of another key, or be the root. It
      // then has no values, and the search goes on in the next place.
      any_key = any_key || KeyExists(hd, p.path) || p.path.empty();
      continue;
    }
    any_key = true;
    for (const Value& v : k->values) {
      if (!SameName(v.name, name)) continue;
      if (type) *type = v.type;
      DWORD need = static_cast<DWORD>(v.data.size());
      if (!size) return ERROR_SUCCESS;
      if (!data) {
        *size = need;
        return ERROR_SUCCESS;
      }
      // Nothing is copied when the buffer is too small: with 2 bytes offered and 4 needed, the
      // size becomes 4 and the caller can try again. Data comes back as stored, with no terminator
      // added.
      if (*size < need) {
        *size = need;
        return ERROR_MORE_DATA;
      }
      if (need) memcpy(data, v.data.data(), need);
      *size = need;
      return ERROR_SUCCESS;
    }
  }
  // Tells a missing value from a key that none of the hives has.
  return any_key ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
}

LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD, DWORD type, const BYTE* data,
                    DWORD size) {
  int view;
  std::u16string view_path;
  bool writable;
  if (!Resolve(key, view, view_path, writable)) return ERROR_INVALID_HANDLE;
  if (view == kLocalMachine || !writable) return ERROR_ACCESS_DENIED;
  const Place target = PlacesOf(view, view_path).front();
  const int hive = target.hive;
  const std::u16string& path = target.path;
  if (size && !data) return ERROR_INVALID_PARAMETER;
  if (type == REG_DWORD) {
    if (size != sizeof(DWORD)) return ERROR_INVALID_PARAMETER;
  } else if (type == REG_SZ) {
    // The size is in bytes, so an odd one would cut a UTF-16 unit in half.
    if (size % 2 != 0 || size > kMaxValueBytes) return ERROR_INVALID_PARAMETER;
  } else {
    return ERROR_NOT_SUPPORTED;
  }
  if (!MakeFolder()) return ERROR_ACCESS_DENIED;
  WriteLock lock(RegistryFolder());
  if (!lock.ok()) return ERROR_ACCESS_DENIED;
  HiveData hd;
  LONG r = Load(hive, hd);
  if (r != ERROR_SUCCESS) return r;
  Key* k = FindKey(hd, path);
  if (!k) {
    if (!KeyExists(hd, path)) return ERROR_KEY_DELETED;
    // The key existed only as the parent of others and now needs a section to hold the value. The
    // pointer is taken after the insertion, which may move the whole list.
    hd.keys.push_back(Key{path, {}});
    k = &hd.keys.back();
  }
  Value nv;
  nv.name = NameOf(value_name);
  nv.type = type;
  nv.data.assign(data, data + size);
  bool replaced = false;
  for (Value& v : k->values) {
    // Replacing keeps the name's old spelling and its position in the file.
    if (SameName(v.name, nv.name)) {
      v.type = nv.type;
      v.data = nv.data;
      replaced = true;
    }
  }
  if (!replaced) k->values.push_back(nv);
  return Store(hive, hd);
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR class_name, LPDWORD class_size, LPDWORD,
                      LPDWORD sub_keys, LPDWORD max_sub_key, LPDWORD max_class, LPDWORD values,
                      LPDWORD max_value_name, LPDWORD max_value, LPDWORD security,
                      PFILETIME last_write) {
  int hive;
  std::u16string path;
  bool writable;
  if (!Resolve(key, hive, path, writable)) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> names;
  // Zeros are the answer for an empty root, where SubKeysOf doesn't set them.
  DWORD n_values = 0, longest_name = 0, longest_value = 0;
  LONG r = SubKeysOf(hive, path, names, &n_values, &longest_name, &longest_value);
  if (r != ERROR_SUCCESS) return r;
  // Keys carry no class here.
  if (class_size) {
    if (class_name && *class_size) class_name[0] = 0;
    *class_size = 0;
  }
  if (sub_keys) *sub_keys = static_cast<DWORD>(names.size());
  if (max_sub_key) {
    DWORD longest = 0;
    // Without the terminator, so a buffer for RegEnumKeyExW needs one unit more.
    for (const std::u16string& n : names) longest = std::max<DWORD>(longest, static_cast<DWORD>(n.size()));
    *max_sub_key = longest;
  }
  if (max_class) *max_class = 0;
  if (values) *values = n_values;
  if (max_value_name) *max_value_name = longest_name;
  if (max_value) *max_value = longest_value;
  if (security) *security = 0;
  if (last_write) *last_write = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD,
                   LPWSTR class_name, LPDWORD class_size, PFILETIME last_write) {
  if (!name || !name_size) return ERROR_INVALID_PARAMETER;
  int hive;
  std::u16string path;
  bool writable;
  if (!Resolve(key, hive, path, writable)) return ERROR_INVALID_HANDLE;
  // The list is built anew from the files on each call, so a key added between two calls can shift
  // the indexes that follow it.
  std::vector<std::u16string> names;
  LONG r = SubKeysOf(hive, path, names);
  if (r != ERROR_SUCCESS) return r;
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  const std::u16string& n = names[index];
  // The size includes the terminator going in and leaves it out coming back: "Run" needs 4 and
  // reports 3. When it is too small, it is left unchanged.
  if (*name_size < n.size() + 1) return ERROR_MORE_DATA;
  n.copy(name, n.size());
  name[n.size()] = 0;
  *name_size = static_cast<DWORD>(n.size());
  if (class_size) {
    if (class_name && *class_size) class_name[0] = 0;
    *class_size = 0;
  }
  if (last_write) *last_write = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT)
    return ERROR_SUCCESS;
  {
    std::lock_guard<std::mutex> g(g_handles_lock);
    // Removing the handle first makes a second close fail here and not free the object twice.
    if (g_handles.erase(key) == 0) return ERROR_INVALID_HANDLE;
  }
  // Needs no lock, as a handle outside the set can no longer be reached through Resolve.
  delete key;
  return ERROR_SUCCESS;
}
