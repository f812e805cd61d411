// Shell deletion to the freedesktop trash, known folders and the computer name.
#include "w32_shell.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "w32_cmdline.h"
#include "w32_error.h"
#include "w32_files.h"
#include "w32_handles.h"
#include "w32_host.h"
#include "w32_lookup.h"
#include "w32_paths.h"
#include "w32_text.h"

namespace {

using w32::MakeFolders;

// Bytes outside the kept set become % and two hex digits, so a space turns into %20 and a newline
// into %0A, which keeps the Path entry on one line. Slashes stay, since the result is still read
// as a path.
std::string Encode(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte above 0x7F held in a signed char would be negative, which
  // isalnum does not accept and which would index outside the hex table.
  for (unsigned char c : path) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "a" gives "." and "/" gives itself.
// TopDir climbs with it until it meets "/".
std::string Dirname(const std::string& p) {
  size_t cut = p.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : p.substr(0, cut);
}

std::string Basename(const std::string& p) {
  size_t cut = p.find_last_of('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// The folder on whose file system a host item lies, as high up as the same device goes.
std::string TopDir(const std::string& host, dev_t dev) {
  // Expects an absolute path, since the climb ends at "/". With a volume mounted on /mnt/usb, the
  // item /mnt/usb/docs/x starts at /mnt/usb/docs, climbs to /mnt/usb and stops there because /mnt
  // reports another device.
  std::string cur = Dirname(host);
  while (cur != "/") {
    std::string up = Dirname(cur);
    struct stat st;
    if (w32::HostStat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    cur = up;
  }
  return cur;
}

// A trash folder that only its user can reach: a real folder (no link), owned by the user,
// mode 0700.
bool IsPrivateFolder(const std::string& path) {
  // The mode must match exactly, special bits included: a folder with mode 02700 or 01700 is
  // refused as well as one open to the group.
  struct stat st;
  return w32::HostLstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() &&
         (st.st_mode & 07777) == 0700;
}

// The trash of another volume, `$topdir/.Trash-<uid>`: taken only when it is private to the
// user (made so when missing); anything else there could be another user's trap.
bool PrepareVolumeTrash(const std::string& trash) {
  struct stat st;
  // Only a missing folder is created. If another process makes it between the two calls, mkdir
  // fails and the trash is refused. A folder made here still goes through the same test as one
  // that was found.
  if (w32::HostLstat(trash.c_str(), &st) != 0) {
    if (errno != ENOENT || mkdir(trash.c_str(), 0700) != 0) return false;
  }
  if (!IsPrivateFolder(trash)) return false;
  for (const char* sub : {"/files", "/info"}) {
    std::string p = trash + sub;
    if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // An existing subfolder is accepted, but it must be a real folder of this user. Its mode is
    // not tested because the 0700 parent already keeps other users out.
    if (w32::HostLstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  }
  return true;
}

// What MakeFolders returns is not used; the lstat calls decide. They refuse a link in place of
// either subfolder.
bool PrepareTrash(const std::string& trash) {
  MakeFolders(trash + "/files", 0700);
  MakeFolders(trash + "/info", 0700);
  struct stat st;
  return w32::HostLstat((trash + "/files").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         w32::HostLstat((trash + "/info").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves one host item into a trash folder, as the freedesktop trash describes it.
bool MoveToTrash(const std::string& host, const struct stat& item) {
  // A rename cannot cross file systems, so the item goes to the home trash when both share a
  // device, and otherwise to a trash at the top of the item's own volume. The info file is written
  // first and the item is renamed after it. On a false return the item is still at its old place.
  std::string home_trash;
  const char* data = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  if (data && *data)
    home_trash = std::string(data) + "/Trash";
  else if (home && *home)
    home_trash = std::string(home) + "/.local/share/Trash";
  std::string trash;
  bool relative = false;
  struct stat st;
  // PrepareTrash runs before the device comparison because the trash must exist to be compared.
  // The home trash can therefore be created even when the item ends up in a volume trash.
  if (!home_trash.empty() && PrepareTrash(home_trash) && w32::HostStat(home_trash.c_str(), &st) == 0 &&
      st.st_dev == item.st_dev) {
    trash = home_trash;
  } else {
    std::string top = TopDir(host, item.st_dev);
    // A top of "/" is replaced by an empty text so that the result is "/.Trash-<uid>" and not one
    // with two leading slashes.
    trash = (top == "/" ? std::string() : top) + "/.Trash-" + std::to_string(getuid());
    if (!PrepareVolumeTrash(trash)) return false;
    relative = true;
  }
  std::string original = host;
  if (relative) {
    // A volume trash records paths relative to the volume, so they still fit when it is mounted
    // elsewhere: /mnt/usb/docs/x becomes docs/x. Below "/" the full path stays.
    std::string top = Dirname(trash);
    if (top != "/" && original.compare(0, top.size() + 1, top + "/") == 0) original = original.substr(top.size() + 1);
  }
  char date[32];
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tmv);
  std::string info = "[Trash Info]\nPath=" + Encode(original) + "\nDeletionDate=" + date + "\n";
  std::string base = Basename(host);
  // The first try uses the plain name, later ones add a number: a.txt, a.txt.2, a.txt.3. Creating
  // the info file with O_EXCL reserves the name, so two deletions at once cannot both take it.
  for (int n = 1; n < 10000; ++n) {
    std::string name = n == 1 ? base : base + "." + std::to_string(n);
    std::string info_path = trash + "/info/" + name + ".trashinfo";
    int fd = open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST || errno == ENAMETOOLONG) {
        // The info name is ten bytes longer than the item name. On a limit of 255, a 255-byte name
        // fails, is halved to 127, and the next try with ".2" and ".trashinfo" takes 139. The Path
        // entry keeps the full name.
        if (errno == ENAMETOOLONG) base = base.substr(0, base.size() / 2);
        continue;
      }
      return false;
    }
    // A short write counts as a failure, so the item is not moved beside an incomplete info file.
    bool ok = write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
    close(fd);
    if (ok && w32::RenameNoReplace(host, trash + "/files/" + name) == 0) return true;
    // unlink may change errno, so the rename's error is saved first and put back for the caller.
    int e = errno;
    unlink(info_path.c_str());
    // The files folder can hold a name that has no info file. The reservation just made is dropped
    // and the next number tried.
    if (ok && e == EEXIST) continue;
    errno = e;
    return false;
  }
  return false;
}

// Removes depth first, because rmdir takes only empty folders. The type comes from lstat, so a
// link to a folder is unlinked itself and its target is left alone.
bool RemoveTree(const std::string& host) {
  struct stat st;
  if (w32::HostLstat(host.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return unlink(host.c_str()) == 0;
  DIR* d = opendir(host.c_str());
  if (!d) return false;
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    if (w32::IsDotName(e->d_name)) continue;
    std::string child = host + "/" + e->d_name;
    struct stat cst;
    // Another volume mounted below is never emptied; its mount point stays, and so does this.
    if (w32::HostLstat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode) && cst.st_dev != st.st_dev) {
      ok = false;
      continue;
    }
    // The recursive call stands left of && so that it runs even after an earlier failure; swapped,
    // the remaining siblings would be skipped.
    ok = RemoveTree(child) && ok;
  }
  closedir(d);
  return rmdir(host.c_str()) == 0 && ok;
}

// A classic path whose name the Win32 rules would change names another item than the caller
// meant; the shell does not take such paths.
bool ShellCanTake(const std::u16string& p) {
  // Checks each part between separators, not just the last: both "C:\dir \x" and "C:\dir\x." are
  // refused. Empty parts, "." and ".." pass, while "..." does not. The length test leaves room for
  // the terminator within MAX_PATH.
  if (p.size() >= MAX_PATH || w32::HasLongPrefix(p)) return false;
  size_t s = 0;
  while (s < p.size()) {
    size_t e = p.find_first_of(u"\\/", s);
    if (e == std::u16string::npos) e = p.size();
    std::u16string c = p.substr(s, e - s);
    if (!c.empty() && c != u"." && c != u".." && (c.back() == u'.' || c.back() == u' ')) return false;
    s = e + 1;
  }
  return true;
}

}  // namespace

// Returns its result as a code. Items are handled in order and the first failure ends the call, so
// items before it stay deleted and those after it are untouched.
int SHFileOperationW(LPSHFILEOPSTRUCTW op) {
  if (!op || !op->pFrom) return ERROR_INVALID_PARAMETER;
  op->fAnyOperationsAborted = FALSE;
  if (op->wFunc != FO_DELETE) return ERROR_CALL_NOT_IMPLEMENTED;
  std::vector<std::u16string> items;
  // The list is a run of terminated strings closed by an empty one: "a\0b\0\0" gives two items. A
  // caller that leaves out the second terminator makes this loop read past its text.
  for (const WCHAR* p = op->pFrom; *p; p += w32::WideLength(p) + 1) items.emplace_back(p);
  if (items.empty()) return ERROR_INVALID_PARAMETER;
  for (const auto& item : items) {
    if (!ShellCanTake(item)) return DE_UNKNOWN_ERROR;
    w32::Resolved r;
    if (!w32::Resolve(item.c_str(), r)) return DE_UNKNOWN_ERROR;
    if (!r.exists) return ERROR_FILE_NOT_FOUND;
    if (r.is_root) return ERROR_ACCESS_DENIED;
    if (w32::IsMountPoint(r.host, r.st)) return DE_UNKNOWN_ERROR;  // another volume: not ours to empty
    if (op->fFlags & FOF_ALLOWUNDO) {
      if (!MoveToTrash(r.host, r.st)) return DE_UNKNOWN_ERROR;
    } else if (!RemoveTree(r.host)) {
      // errno must be read directly after RemoveTree, before another call can change it.
      return static_cast<int>(w32::ErrnoToWin32(errno));
    }
  }
  return 0;
}

namespace w32 {
// The name is worked out once, on the first call, and later changes of USER are not seen. The
// static string keeps the returned pointer valid, so callers must not free it.
const char* UserName() {
  static std::string name = [] {
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[4096];
    // The passwd fields point into buf, which ends with the lambda, so the name is copied into a
    // string before returning.
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name[0])
      return std::string(res->pw_name);
    const char* u = getenv("USER");
    return std::string(u && *u ? u : "user");
  }();
  return name.c_str();
}
}  // namespace w32

// One relative path serves twice: behind "C:\" it is the caller's answer, and below the host
// folder of drive C it names the folder that is created if missing. The caller's buffer must hold
// MAX_PATH characters; it is left empty on failure.
HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  path[0] = 0;
  std::string user = std::string("Users\\") + w32::UserName();
  std::string rel;
  // The flag bits are stripped before the choice, so they do not affect whether a missing folder
  // is created.
  switch (csidl & ~CSIDL_FLAG_MASK) {
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY: rel = user + "\\Desktop"; break;
    case CSIDL_PERSONAL: rel = user + "\\Documents"; break;
    case CSIDL_MYMUSIC: rel = user + "\\Music"; break;
    case CSIDL_MYVIDEO: rel = user + "\\Videos"; break;
    case CSIDL_MYPICTURES: rel = user + "\\Pictures"; break;
    case CSIDL_APPDATA: rel = user + "\\AppData\\Roaming"; break;
    case CSIDL_LOCAL_APPDATA: rel = user + "\\AppData\\Local"; break;
    case CSIDL_PROGRAMS: rel = user + "\\AppData\\Roaming\\Start Menu\\Programs"; break;
    case CSIDL_STARTUP: rel = user + "\\AppData\\Roaming\\Start Menu\\Programs\\Startup"; break;
    case CSIDL_PROFILE: rel = user; break;
    case CSIDL_COMMON_APPDATA: rel = "ProgramData"; break;
    case CSIDL_COMMON_DOCUMENTS: rel = "Users\\Public\\Documents"; break;
    case CSIDL_WINDOWS: rel = "Windows"; break;
    case CSIDL_SYSTEM: rel = "Windows\\System32"; break;
    case CSIDL_PROGRAM_FILES: rel = "Program Files"; break;
    case CSIDL_PROGRAM_FILESX86: rel = "Program Files (x86)"; break;
    default: return E_INVALIDARG;
  }
  std::u16string win = u"C:\\" + w32::Utf8ToUtf16(rel);
  if (win.size() >= MAX_PATH) return E_FAIL;
  std::string host = w32::DriveHostFolder('C');
  if (host.empty()) return E_FAIL;
  std::string h = host;
  for (char c : rel) h += c == '\\' ? '/' : c;
  // The separator is put in after joining: "/srv/c" and "Windows\System32" first give
  // "/srv/cWindows/System32", then "/srv/c/Windows/System32".
  if (h.compare(0, host.size(), host) == 0) h.insert(host.size(), "/");
  struct stat st;
  if (w32::HostStat(h.c_str(), &st) != 0) MakeFolders(h, 0755);
  w32::CopyWide(win, path);
  return S_OK;
}

namespace {
// The environment value is used unchanged. A host name is cut at its first dot, put in capitals
// and limited to 15 characters: build-server-node-01.lan becomes BUILD-SERVER-NO.
std::u16string ComputerName() {
  const char* env = getenv("WIN32_COMPUTERNAME");
  std::string name;
  if (env && *env) {
    name = env;
  } else {
    char buf[256] = {0};
    // The last byte of the zeroed buffer is withheld from gethostname, so the text is terminated
    // even if a long name is cut.
    if (gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) strcpy(buf, "localhost");
    name = buf;
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    for (auto& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (name.size() > 15) name.resize(15);
  }
  return w32::Utf8ToUtf16(name);
}
}  // namespace

NET_API_STATUS NetWkstaGetInfo(LMSTR server, DWORD level, BYTE** buf) {
  if (!buf) return ERROR_INVALID_PARAMETER;
  *buf = nullptr;
  if (server && *server) return ERROR_BAD_NETPATH;
  if (level != 100) return ERROR_INVALID_LEVEL;
  std::u16string name = ComputerName();
  std::u16string group = u"WORKGROUP";
  // The structure and both strings share one block, so a single NetApiBufferFree releases
  // everything. Each string gets room for its terminator: a five-letter name and WORKGROUP need 6
  // + 10 characters after the structure.
  size_t size = sizeof(WKSTA_INFO_100) + (name.size() + 1 + group.size() + 1) * sizeof(WCHAR);
  auto* block = static_cast<BYTE*>(calloc(1, size));
  if (!block) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<WKSTA_INFO_100*>(block);
  auto* text = reinterpret_cast<WCHAR*>(block + sizeof(WKSTA_INFO_100));
  w32::CopyWide(name, text);
  info->wki100_computername = text;
  text += name.size() + 1;
  w32::CopyWide(group, text);
  info->wki100_langroup = text;
  info->wki100_platform_id = PLATFORM_ID_NT;
  info->wki100_ver_major = 10;
  info->wki100_ver_minor = 0;
  *buf = block;
  return NERR_Success;
}

// Must stay paired with the calloc in NetWkstaGetInfo. A null pointer is accepted, as free ignores
// it.
NET_API_STATUS NetApiBufferFree(LPVOID buf) {
  free(buf);
  return NERR_Success;
}

// The size counts characters and has two meanings on return. For a five-letter name, a size of 5
// fails and becomes 6, terminator included; a size of 6 succeeds and becomes 5, without it.
BOOL GetComputerNameW(LPWSTR buf, LPDWORD size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string name = ComputerName();
  if (!buf || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  w32::CopyWide(name, buf);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

void SHChangeNotify(LONG event, UINT flags, LPCVOID item1, LPCVOID) {
  const char* log = getenv("WIN32_SHELL_NOTIFY_LOG");
  if (!log || !*log) return;
  std::string path;
  if (item1) {
    // The low byte of the flags tells what item1 points to. For kinds other than the two path
    // forms the line is still written, with an empty path.
    if ((flags & 0xFF) == SHCNF_PATHW)
      path = w32::Utf16ToUtf8(static_cast<const WCHAR*>(item1));
    else if ((flags & 0xFF) == SHCNF_PATHA)
      path = static_cast<const char*>(item1);
  }
  char head[64];
  snprintf(head, sizeof head, "%08X %04X ", static_cast<unsigned>(event), flags);
  std::string line = head + path + "\n";
  // One write on an O_APPEND descriptor, so lines of several threads never interleave.
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  w32::WriteAll(fd, line.data(), line.size());
  close(fd);
}

BOOL PathMakeSystemFolderW(LPCWSTR path) {
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD a = GetFileAttributesW(path);
  if (a == INVALID_FILE_ATTRIBUTES) return FALSE;
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  // Adds the system bit and keeps the other attributes. The directory bit is taken out because it
  // describes the item and is not an attribute that can be set.
  return SetFileAttributesW(path, (a & ~FILE_ATTRIBUTE_DIRECTORY) | FILE_ATTRIBUTE_SYSTEM);
}

// Packs the major version into the lowest byte, the minor into the next and the build into the
// high word: 10.0.19045 gives 0x4A65000A, and an override of "6.1" gives 0x1DB10106.
DWORD GetVersion(void) {
  unsigned major = 10, minor = 0, build = 19045;
  const char* env = getenv("WIN32_WINVER");
  if (env && *env) {
    unsigned a = 0, b = 0;
    // Both numbers must fit their byte. A lone major such as "6" is enough and leaves the minor at
    // 0; text that does not fit keeps the defaults.
    if (sscanf(env, "%u.%u", &a, &b) >= 1 && a > 0 && a < 256 && b < 256) {
      major = a;
      minor = b;
      build = a < 6 ? 2600 : 7601;
    }
  }
  return static_cast<DWORD>(major | (minor << 8) | (build << 16));
}

namespace {

HINSTANCE ShellResult(INT_PTR code) { return reinterpret_cast<HINSTANCE>(code); }

bool EndsWithExe(const std::string& host) {
  if (host.size() < 4) return false;
  std::string tail = host.substr(host.size() - 4);
  for (char& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

// Why a path is missing: its folder is there (the file is not) or it is not.
INT_PTR MissingCode(const std::string& host) {
  // A parent that exists but is not a folder counts as a missing path too.
  struct stat st;
  std::string folder = Dirname(host);
  return w32::HostStat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? SE_ERR_FNF : SE_ERR_PNF;
}

// The arguments of a parameter text, split as the started program's CommandLineToArgvW would
// split its whole command line.
bool SplitParameters(LPCWSTR params, std::vector<std::string>& out) {
  if (!params || !*params) return true;
  // CommandLineToArgvW parses the first word by the special rules for a program name. The quoted
  // "p" takes that place, so the real parameters get the ordinary rules, and the loop below starts
  // at 1 to leave it out.
  std::u16string line = u"\"p\" ";
  line += params;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
  if (!argv) return false;
  for (int i = 1; i < argc; ++i) out.push_back(w32::Utf16ToUtf8(argv[i]));
  LocalFree(argv);
  return true;
}

}  // namespace

// The result is a number in the form of a handle: values above 32 mean success, the SE_ERR codes
// mean failure. The checks before the start give a missing file, a missing folder and a refused
// file their own codes.
HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR params, LPCWSTR dir, int) {
  if (verb && *verb && std::u16string(verb) != u"open") return ShellResult(SE_ERR_NOASSOC);
  if (!file || !*file) return ShellResult(SE_ERR_FNF);
  std::string host;
  if (!w32::WindowsToHost(file, host)) return ShellResult(SE_ERR_PNF);
  struct stat st;
  if (w32::HostStat(host.c_str(), &st) != 0) {
    if (errno == ENOENT) return ShellResult(MissingCode(host));
    return ShellResult(errno == ENOTDIR ? SE_ERR_PNF : SE_ERR_ACCESSDENIED);
  }
  if (!S_ISREG(st.st_mode)) return ShellResult(SE_ERR_ACCESSDENIED);
  // Windows programs are not marked by an execute bit, so a .exe lacking the owner's bit is given
  // it, with its other mode bits kept. Other files must already be executable.
  if (EndsWithExe(host) && !(st.st_mode & S_IXUSR) && chmod(host.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0)
    return ShellResult(SE_ERR_ACCESSDENIED);
  if (access(host.c_str(), X_OK) != 0) return ShellResult(SE_ERR_ACCESSDENIED);

  std::string folder;
  if (dir && *dir) {
    struct stat ds;
    if (!w32::WindowsToHost(dir, folder) || w32::HostStat(folder.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode))
      return ShellResult(SE_ERR_PNF);
  }
  std::vector<std::string> args{host};
  if (!SplitParameters(params, args)) return ShellResult(SE_ERR_OOM);
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not grow or change from here until
  // posix_spawn returns.
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return ShellResult(SE_ERR_OOM);
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return ShellResult(SE_ERR_OOM);
  }
  // The child starts as a fresh program would: no signal of ours blocked or ignored (the
  // layer ignores SIGPIPE for its sockets).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only with these flags; without them posix_spawn
  // ignores both.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The folder change happens in the child alone, so this process keeps its current folder.
  // Without a dir the child inherits that one.
  int rc = folder.empty() ? 0 : posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = -1;
  // posix_spawn, not posix_spawnp: the resolved path only, and a file the kernel cannot run
  // fails instead of being handed to a shell.
  if (rc == 0) rc = posix_spawn(&pid, host.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (rc == ENOENT) return ShellResult(SE_ERR_FNF);
    if (rc == ENOTDIR) return ShellResult(SE_ERR_PNF);
    return ShellResult(rc == ENOMEM ? SE_ERR_OOM : SE_ERR_ACCESSDENIED);
  }
  // Nobody waits for the program; a thread takes its exit status so that no zombie stays.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ShellResult(42);
}

namespace w32 {

namespace {
// CreateShellLink and ReadShellLink share these texts, so a change here makes link files already
// written unreadable. A whole file is the head line followed by a line such as Target=C:\app.exe.
const char kLinkHead[] = "[W32ShellLink]\n";
const char kLinkTarget[] = "Target=";
}  // namespace

BOOL CreateShellLink(const WCHAR* link, const WCHAR* target) {
  if (!link || !target || !*link) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string text = std::string(kLinkHead) + kLinkTarget + Utf16ToUtf8(target) + "\n";
  // A share mode of 0 keeps other opens away while the text is written, and an existing link is
  // replaced.
  HANDLE h = CreateFileW(link, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  DWORD done = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr) && done == text.size();
  // The write's error is saved before CloseHandle can overwrite it. A failed close after a good
  // write also fails the call, with the error CloseHandle left; a short write without an error
  // reports ERROR_WRITE_FAULT.
  DWORD err = ok ? 0 : GetLastError();
  if (!CloseHandle(h) && ok) return FALSE;
  if (!ok) SetLastError(err ? err : ERROR_WRITE_FAULT);
  return ok;
}

// The target is the text between the fixed head and the next newline; anything after that is
// ignored. The caller's string changes only on success.
BOOL ReadShellLink(const WCHAR* link, std::u16string& target) {
  if (!link) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HANDLE h = CreateFileW(link, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  std::string text;
  char buf[1024];
  DWORD got = 0;
  while (text.size() < 65536 && ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  CloseHandle(h);
  const std::string head = std::string(kLinkHead) + kLinkTarget;
  // The search starts behind the head, because the head contains a newline itself. For a text
  // shorter than the head it finds nothing, which the check below reports as a bad format.
  size_t end = text.find('\n', head.size());
  if (text.compare(0, head.size(), head) != 0 || end == std::string::npos) {
    SetLastError(ERROR_BAD_FORMAT);
    return FALSE;
  }
  target = Utf8ToUtf16(text.substr(head.size(), end - head.size()));
  return TRUE;
}

}  // namespace w32
