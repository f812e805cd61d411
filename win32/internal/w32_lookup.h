// How the layer looks a Windows path up on the host (README.md, "How a path is looked up"):
// the drive mapping's inner side, NTFS name rules, case-insensitive lookup with its cache,
// host-name conversion, and the DOS attributes kept for host items. Only win32/ and the
// layer's own tests include this header.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "w32_files.h"
#include "w32_types.h"

namespace w32 {

// The drive of the process's current folder: the mapped drive whose folder holds it most
// closely (Z: for a process started anywhere else).
char CurrentDrive();
// The drive whose folder holds an absolute host path most closely (Z: when none does), and
// that folder.
char HostDrive(const std::string& host, std::string& root);
// True when the path has the "\\?\" (or "//?/") long-path prefix.
bool HasLongPrefix(const std::u16string& win);

// A Windows path looked up on the host: the existing part in its stored case, the rest as
// given.
struct Resolved {
  std::string host;            // host path of the item
  std::string parent;          // host path of its folder (empty for a drive root)
  std::string name;            // host name of the last component
  std::u16string wname;        // the last component as the layer reports it
  std::u16string win;          // normalised Windows path, stored case where it exists
  bool prefixed = false;       // had the "\\?\" prefix
  bool is_root = false;        // names a drive root (or the host root)
  bool exists = false;         // the item exists (lstat succeeded)
  bool parent_exists = false;  // its folder exists
  bool trailing_sep = false;   // the given path ended with a separator
  struct stat st {};           // lstat of the item when it exists
  // The status of its folder when the look-up took one to settle a missing name (a change of
  // the folder right after may stamp with it: StampFolder).
  bool parent_st_known = false;
  struct stat parent_st {};
};
enum ResolveFlags {
  kResolveWildcards = 1,  // the last component may hold '*' and '?' (FindFirstFileW)
  kResolveNoLookup = 2,   // map and check the path only
};
// False, with the last error set, for a path that names nothing on a mapped drive or breaks
// the name rules; a missing item is not a failure (see `exists`).
bool Resolve(const WCHAR* win, Resolved& out, int flags = 0);
// The host path only: the one place where file calls turn a Windows path into the host path
// they touch (w32::WindowsToHost is the same lookup for programs).
bool ResolvePath(const WCHAR* win, std::string& host);

// A name that Win32 takes for a device (CON, NUL, COM1, ..., also with an extension).
bool IsDeviceName(const std::u16string& name);

// A host folder on another device than its parent (a mount point), which the layer reports as
// a reparse point with IO_REPARSE_TAG_MOUNT_POINT, except where it is a drive's root.
bool IsMountPoint(const std::string& host, const struct stat& st);
// The host folder of some mapped drive.
bool IsDriveFolder(const std::string& host);

// Whether the case-insensitive lookup's listing of a host folder still told every name just
// before the layer changed that folder: taken with StampFolder right before the change, from
// the folder's status then (`known`: the one the look-up of the change's path just took, else
// a new one).
struct FolderStamp {
  bool held = false;
  uint64_t version = 0;  // of the listing then
};
FolderStamp StampFolder(const std::string& folder, const struct stat* known = nullptr);
// Tells the case-insensitive lookup that the layer itself added, removed or renamed `name` in
// a host folder, so that its listing of that folder stays valid. A listing that no longer
// held before the change (another process changed the folder) is dropped instead: taking
// the folder's new change time would make it look current without those changes. `after`
// is what the change left of the name when the caller knows it for certain (a create that
// made it, a rename that took it away); else the name is looked at. A known `after` counts
// only while the listing took no other update since the stamp (another thread may have
// changed the same name meanwhile): else the listing is dropped. The stamp takes the
// listing's new state, so that a second name of the same change can be told with it.
enum NameAfter { kNameUnknown, kNameAdded, kNameGone };
void NoteFolderChange(const std::string& folder, const std::string& name, FolderStamp& before,
                      NameAfter after = kNameUnknown);

// Host file names are bytes; the names the layer reports are UTF-16. Bytes that are not
// UTF-8 come out as the lone surrogates U+DC80..U+DCFF and characters that Windows names
// cannot hold (\ : * ? " < > | and controls) as U+F000 + the character, so that every host
// name can be reported and named again.
std::u16string HostNameToWide(const std::string& host_name);
// False when the name holds a unit that no host name stands for.
bool WideNameToHost(const std::u16string& name, std::string& host_name);

// A name upper-cased as NTFS compares names (simple upper-case mapping, per UTF-16 unit).
std::u16string FoldName(const std::u16string& s);

// Lookup helpers: '\' and '/' both separate Windows components; a host folder of "" or "/"
// is the host root; "." and ".." are true for IsDotName.
bool IsPathSep(char16_t c);
std::string JoinHostPath(const std::string& folder, const std::string& name);
bool IsDotName(const char* name);
// The host path names a folder, or a link to one.
bool IsHostFolder(const std::string& host);

// Caches of folder listings and stored attributes hold while the item's change time is the
// same. A change within one tick of the kernel's coarse clock leaves that time as it is,
// so only what was read more than a tick after that time may be cached (a second on file
// systems that keep whole seconds).
struct InodeKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const InodeKey& o) const { return dev == o.dev && ino == o.ino; }
};
struct InodeKeyHash {
  size_t operator()(const InodeKey& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^ k.dev);
  }
};
bool SameTime(const struct timespec& a, const struct timespec& b);
bool SettledForCache(const struct timespec& ctime);

// The DOS attributes the layer keeps for an item (the rest it derives from the host).
const DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
// DOS attributes of a host item, kept in the user extended attribute "user.w32.attrib".
DWORD HostAttributes(const std::string& host, const struct stat& st);
bool SetHostAttributes(const std::string& host, const struct stat& st, DWORD attrs);

}  // namespace w32
