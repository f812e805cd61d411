/*
 * Judges local paths by their text and by their Windows file attributes, to decide what may be
 * synchronised. The node test and the name test work on normalised copies of the root and the
 * path, so callers may pass either separator. The node test then walks the components below the
 * root and queries each one, while the name test looks at spelling and length. IsValidDownloadNode
 * joins the two, and no state is kept between calls.
 */
#include "policy.h"

#include <cstring>
#include <string>

#include "log.h"
#include "win32.h"

namespace {

const char* const kLog = "default_component";

// Attributes that keep an item (and what lies below it) out of synchronisation.
const struct {
  DWORD attr;
  const char* what;
} kRefused[] = {
    {FILE_ATTRIBUTE_OFFLINE, "OFFLINE"},
    {FILE_ATTRIBUTE_REPARSE_POINT, "REPARSE"},
    {FILE_ATTRIBUTE_SYSTEM, "SYSTEM"},
    {FILE_ATTRIBUTE_TEMPORARY, "TEMPORARY"},
};

}  // namespace

void Normalize_Win_Path(ustring& path) {
  // The separators are changed first, as a trailing '\' would otherwise survive the trim: "C:\a\"
  // becomes "C:/a".
  path.replace('\\', '/');
  path.rtrim("/");
}

bool isMatchPrefix(const ustring& prefix, const ustring& path) {
  // The size test must come first, or memcmp could read past the end of a shorter path.
  return path.size() >= prefix.size() && memcmp(path.c_str_utf8(), prefix.c_str_utf8(), prefix.size()) == 0;
}

bool IsValidNode_Win(const ustring& watch_root_in, const ustring& folder_path_in) {
  WCHAR buf[512];
  memset(buf, 0, sizeof buf);
  SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
  ustring app_data(buf);
  ustring watch_root = watch_root_in;
  ustring folder_path = folder_path_in;
  Normalize_Win_Path(watch_root);
  Normalize_Win_Path(folder_path);
  Normalize_Win_Path(app_data);
  if (isMatchPrefix(app_data + "/Tessary", folder_path) || isMatchPrefix(app_data + "/Temp", folder_path))
    return false;
  // A path that does not reach as far as its watch root is not below it.
  if (folder_path.size() < watch_root.size()) return false;
  // For root "C:/s" and path "C:/s/a/b" this is "/a/b". For the root itself it is empty and holds
  // no '/', so the root is accepted without a look at its attributes.
  ustring rest = folder_path.substr(watch_root.size());
  if (rest.find('/') == ustring::npos) return true;
  // watch_root + the first component, then the first two, up to the whole rest.
  for (ustring::size_type pos = 0;;) {
    // Starting at pos + 1 steps over the '/' where the last pass stopped: "/a/b" gives "/a" and
    // then "/a/b".
    ustring::size_type next = rest.find('/', pos + 1);
    ustring part = next == ustring::npos ? rest : rest.substr(0, next);
    pos = next;
    ustring item = watch_root + part;
    DWORD a = GetFileAttributesW(item.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) {
      // Read before the log call, which could change the thread's last error.
      DWORD err = GetLastError();
      TLOG(DEBUG, kLog, "get file attributes fail, error code [%d]\n", static_cast<int>(err));
      // A component that does not exist has no attributes to refuse, so the walk goes on; another
      // error refuses the path. The end test is repeated because continue skips the one at the
      // bottom of the loop.
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        if (pos == ustring::npos) break;
        continue;
      }
      return false;
    }
    for (const auto& refused : kRefused) {
      if (a & refused.attr) {
        TLOG(DEBUG, kLog, "cannot accept DEVICE %s.\n", refused.what);
        return false;
      }
    }
    if (pos == ustring::npos) break;
  }
  return true;
}

bool IsValidNode(const ustring& watch_root, const ustring& folder_path) {
  return IsValidNode_Win(watch_root, folder_path);
}

namespace {

size_t Utf16Length(const ustring& s) { return std::char_traits<uchar16_t>::length(s.c_str()); }

// A component that ends in '.' or ' ' is stored by Windows without them (outside the long
// form), so the item would be made, and later uploaded, under another name.
bool HasChangedName(const ustring& rest) {
  const char* p = rest.c_str_utf8();
  const size_t n = rest.length();
  for (size_t i = 0; i < n; ++i) {
    // In "/a./b" the '.' is followed by '/', so it ends its component and the name is refused. The
    // components "." and ".." are refused in the same way.
    const bool end = i + 1 == n || p[i + 1] == '/';
    if (end && p[i] != '/' && (p[i] == '.' || p[i] == ' ')) return true;
  }
  return false;
}

}  // namespace

bool IsValidDownloadName(const ustring& watch_root_in, const ustring& folder_path_in, bool is_dir) {
  ustring watch_root = watch_root_in;
  ustring folder_path = folder_path_in;
  Normalize_Win_Path(watch_root);
  Normalize_Win_Path(folder_path);
  // Only the part below the root is tested, so the root's own name may end in '.' or ' '.
  if (folder_path.size() > watch_root.size() && HasChangedName(folder_path.substr(watch_root.size()))) {
    TLOG(DEBUG, kLog, "cannot accept a name Windows changes.\n");
    return false;
  }
  if (is_dir && Utf16Length(folder_path) >= kMaxFolderPath) {
    TLOG(DEBUG, kLog, "cannot accept a folder path of %zu units.\n", Utf16Length(folder_path));
    return false;
  }
  if (!is_dir) {
    // A file is measured by its folder part alone; its own name does not count towards the limit.
    const ustring::size_type slash = folder_path.rfind('/');
    const ustring folder = slash == ustring::npos ? ustring() : folder_path.substr(0, slash);
    if (Utf16Length(folder) >= kMaxFolderPath &&
        GetFileAttributesW((ustring("\\\\?\\") + folder).c_str()) == INVALID_FILE_ATTRIBUTES) {
      TLOG(DEBUG, kLog, "cannot accept a file in a folder path of %zu units.\n", Utf16Length(folder));
      return false;
    }
  }
  return true;
}

bool IsValidDownloadNode(const ustring& watch_root, const ustring& folder_path, bool is_dir) {
  return IsValidDownloadName(watch_root, folder_path, is_dir) && IsValidNode(watch_root, folder_path);
}

bool IsValidSyncFolder(const ustring& folder_path) {
  UINT type = GetDriveTypeW(folder_path.c_str());
  // Other drive types, network and removable ones included, go on to the attribute query, which
  // asks no more than that the folder can be found.
  if (type == DRIVE_CDROM || type == DRIVE_RAMDISK) return false;
  if (GetFileAttributesW(folder_path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  TLOG(DEBUG, kLog, "get file attributes fail, error code [%d]\n",
       static_cast<int>(GetLastError()));
  return false;
}
