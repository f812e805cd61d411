// The module's further operations, which the upgrade sequence does not call.
#include <vector>

#include "file-op-win.h"
#include "launcher-text.h"
#include "log.h"
#include "service.h"

namespace {

using launcher_text::Wide;

const char* const kServiceLog = "service_debug";
const char* const kLauncherLog = "launcher_debug";

// Recurses once per subfolder, making each folder before the entries in it. The first entry that
// fails ends the loop and its -1 passes up through the callers; what has been copied by then
// stays.
int CopyTree(const ustring& source, const ustring& destination) {
  FILE_INFO info;
  if (FSStat(source, info, false) != 0) {
    TLOG(ERR, kServiceLog, "FSCopyPath: failed to stat source '%s'\n", source.c_str_utf8());
    return -1;
  }
  if (!info.isExist) {
    TLOG(ERR, kServiceLog, "FSCopyPath: source path '%s' does not exist\n", source.c_str_utf8());
    return -1;
  }
  if (info.type != FT_DIR) {
    FSCopy(source, destination, false);
    return 0;
  }
  if (FSMKDir(destination, true) != 0) {
    TLOG(ERR, kServiceLog, "FSCopyPath: failed to create dest folder '%s'\n", destination.c_str_utf8());
    return -1;
  }
  DIR_HANDLE dh;
  if (FSOpenDir(source, 0, dh) != 0) {
    TLOG(WARNING, kServiceLog, "FSCopyPath: failed to create handle  for src '%s' failed\n", source.c_str_utf8());
    return 0;
  }
  int result = 0;
  DIR_ENTRY entry;
  while (result == 0 && FSReadDir(dh, entry) == 1) {
    // Following these two would copy the folder into itself without end, or climb to its parent.
    if (entry.name == "." || entry.name == "..") continue;
    const ustring from = source + "\\" + entry.name;
    const ustring to = destination + "\\" + entry.name;
    if (entry.type == FT_DIR) {
      result = CopyTree(from, to);
    } else if (FSCopy(from, to, false) != 0) {
      TLOG(ERR, kServiceLog, "FSCopyPath: failed to copy from '%s' to '%s'\n", from.c_str_utf8(), to.c_str_utf8());
      result = -1;
    }
  }
  // Reached after a failure too, since errors in the loop end it through result instead of
  // returning.
  FSCloseDir(dh);
  return result;
}

}  // namespace

// Logs the request once, outside the recursion.
int FSCopyPath(const ustring& source, const ustring& destination) {
  TLOG(DEBUG, kServiceLog, "copy from '%s' to '%s'\n", source.c_str_utf8(), destination.c_str_utf8());
  return CopyTree(source, destination);
}

HkcuRegistryKey::~HkcuRegistryKey() {
  if (key_) RegCloseKey(key_);
}

// One object can serve several keys in turn: the former handle is closed first, so after a failed
// call no key is open.
int HkcuRegistryKey::Open(const ustring& sub_key) {
  if (key_) {
    RegCloseKey(key_);
    key_ = nullptr;
  }
  LONG res = RegOpenKeyExW(HKEY_CURRENT_USER, Wide(sub_key), 0, KEY_WOW64_64KEY | KEY_QUERY_VALUE, &key_);
  if (res == ERROR_SUCCESS) return 0;
  // Makes GetValue answer 2 and keeps the destructor from closing a handle that was never opened.
  key_ = nullptr;
  if (res == ERROR_FILE_NOT_FOUND) {
    TLOG(DEBUG, kLauncherLog, "shell ext key '%s' is not found, it could be fresh new install\n", sub_key.c_str_utf8());
    return 1;
  }
  TLOG(ERR, kLauncherLog, "Failed to open shell ext version information key '%s', res: %d\n", sub_key.c_str_utf8(),
       static_cast<int>(res));
  return 3;
}

int HkcuRegistryKey::GetValue(const ustring& name, ustring& out) {
  if (!key_) {
    TLOG(ERR, kLauncherLog, "Invalid handle\n");
    return 2;
  }
  // The buffer starts at 32 units and grows by 32 while the registry reports more data: a value of
  // 100 bytes fails at 64 bytes and fits at 128.
  const size_t kStep = 32;
  std::vector<WCHAR> buf(kStep);
  for (;;) {
    DWORD type = 0;
    // Set anew on each pass, because the query overwrites it with the size of the data.
    DWORD size = static_cast<DWORD>(buf.size() * sizeof(WCHAR));
    LONG res = RegQueryValueExW(key_, Wide(name), nullptr, &type, reinterpret_cast<LPBYTE>(buf.data()), &size);
    if (res == ERROR_MORE_DATA) {
      buf.resize(buf.size() + kStep);
      continue;
    }
    if (res != ERROR_SUCCESS) {
      TLOG(ERR, kLauncherLog, "Failed to get value for sub key '%s', res: %d\n", name.c_str_utf8(),
           static_cast<int>(res));
      return 3;
    }
    // The stored text need not end in a NUL.
    size_t units = size / sizeof(WCHAR);
    while (units > 0 && buf[units - 1] == 0) --units;
    // Leaves out trailing NULs: 6 bytes holding a, b and NUL are 3 units, cut to 2. The u16string
    // then supplies the terminator for the pointer constructor.
    std::u16string text(buf.data(), units);
    out = ustring(reinterpret_cast<const uchar16_t*>(text.c_str()));
    return 0;
  }
}

// The .. parts are kept as written: C:/T/bin gives C:/T/bin/../images.
LauncherPaths::LauncherPaths(const ustring& launcher_folder)
    : images(launcher_folder + "/../images"),
      level_file(launcher_folder + "/../log/launcher.debug"),
      package(launcher_folder + "/../package/tessary.qab"),
      conf(launcher_folder + "/../conf") {
  // If the profile folder cannot be found, home_log stays empty.
  WCHAR home[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, home) == S_OK)
    home_log = launcher_text::FromWide(home) + "/AppData/Local/Tessary/log";
}
