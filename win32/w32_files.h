// File, folder and volume calls with NTFS behaviour on a POSIX host. See README.md for how
// names, attributes and share modes are kept.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "w32_types.h"

// Access rights.
#define DELETE 0x00010000
#define READ_CONTROL 0x00020000
#define SYNCHRONIZE 0x00100000
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001
#define FILE_LIST_DIRECTORY 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_ADD_FILE 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_ADD_SUBDIRECTORY 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_TRAVERSE 0x0020
#define FILE_DELETE_CHILD 0x0040
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define FILE_GENERIC_READ (READ_CONTROL | FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | SYNCHRONIZE)
#define FILE_GENERIC_WRITE \
  (READ_CONTROL | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | FILE_APPEND_DATA | SYNCHRONIZE)
#define FILE_ALL_ACCESS 0x001F01FF

// Share modes.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

// Dispositions.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

// Attributes.
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_SPARSE_FILE 0x00000200
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
#define FILE_ATTRIBUTE_COMPRESSED 0x00000800
#define FILE_ATTRIBUTE_OFFLINE 0x00001000
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x00002000
#define FILE_ATTRIBUTE_ENCRYPTED 0x00004000
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

// Flags of CreateFileW.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000
#define FILE_FLAG_POSIX_SEMANTICS 0x01000000
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

#define FILE_TYPE_UNKNOWN 0x0000
#define FILE_TYPE_DISK 0x0001
#define FILE_TYPE_CHAR 0x0002
#define FILE_TYPE_PIPE 0x0003

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

#define IO_REPARSE_TAG_MOUNT_POINT 0xA0000003u
#define IO_REPARSE_TAG_SYMLINK 0xA000000Cu

// Drive types.
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// Volume flags.
#define FILE_CASE_SENSITIVE_SEARCH 0x00000001
#define FILE_CASE_PRESERVED_NAMES 0x00000002
#define FILE_UNICODE_ON_DISK 0x00000004
#define FILE_PERSISTENT_ACLS 0x00000008
#define FILE_SUPPORTS_REPARSE_POINTS 0x00000080
#define FILE_NAMED_STREAMS 0x00040000

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;  // the reparse tag when FILE_ATTRIBUTE_REPARSE_POINT is set
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *PBY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE template_file);
BOOL ReadFile(HANDLE h, LPVOID buf, DWORD to_read, LPDWORD read, LPOVERLAPPED ov);
BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD to_write, LPDWORD written, LPOVERLAPPED ov);
BOOL FlushFileBuffers(HANDLE h);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER new_pos, DWORD method);
DWORD SetFilePointer(HANDLE h, LONG distance, LONG* distance_high, DWORD method);
BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size);
BOOL SetEndOfFile(HANDLE h);
DWORD GetFileType(HANDLE h);
BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info);
BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME access, LPFILETIME write);
// A null time leaves that time as it is.
BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* access, const FILETIME* write);

BOOL DeleteFileW(LPCWSTR path);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists);
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES sa);
BOOL RemoveDirectoryW(LPCWSTR path);

DWORD GetFileAttributesW(LPCWSTR path);
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info);
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

// No 8.3 names are kept: the short form is the long form with every component in its
// stored case. Both return the length without the terminator, or the size needed.
DWORD GetShortPathNameW(LPCWSTR path, LPWSTR out, DWORD out_len);
DWORD GetLongPathNameW(LPCWSTR path, LPWSTR out, DWORD out_len);
DWORD GetFullPathNameW(LPCWSTR path, DWORD out_len, LPWSTR out, LPWSTR* file_part);

UINT GetDriveTypeW(LPCWSTR root);
BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name, DWORD volume_name_len, LPDWORD serial,
                           LPDWORD max_component_len, LPDWORD fs_flags, LPWSTR fs_name, DWORD fs_name_len);
BOOL GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                         PULARGE_INTEGER total_free);
DWORD GetLogicalDrives(void);

namespace w32 {

// Renames a host item; fails with EEXIST when the target exists (the source stays).
int RenameNoReplace(const std::string& from, const std::string& to);

// FILETIME (100 ns since 1601) and Unix time.
const ULONGLONG kUnixEpochAsFileTime = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
ULONGLONG FileTimeToUInt64(const FILETIME& ft);
FILETIME UInt64ToFileTime(ULONGLONG v);
FILETIME TimespecToFileTime(const struct timespec& ts);
struct timespec FileTimeToTimespec(const FILETIME& ft);

// Host file names are bytes; the names the layer reports are UTF-16. Bytes that are not
// UTF-8 come out as the lone surrogates U+DC80..U+DCFF and characters that Windows names
// cannot hold (\ : * ? " < > | and controls) as U+F000 + the character, so that every host
// name can be reported and named again.
std::u16string HostNameToWide(const std::string& host_name);
// False when the name holds a unit that no host name stands for.
bool WideNameToHost(const std::u16string& name, std::string& host_name);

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
};
enum ResolveFlags {
  kResolveWildcards = 1,  // the last component may hold '*' and '?' (FindFirstFileW)
  kResolveNoLookup = 2,   // map and check the path only
};
// False, with the last error set, for a path that names nothing on a mapped drive or breaks
// the name rules; a missing item is not a failure (see `exists`).
bool Resolve(const WCHAR* win, Resolved& out, int flags = 0);

// Case-insensitive comparison of names as NTFS does it (simple upper-case mapping).
bool NamesEqualNoCase(const std::u16string& a, const std::u16string& b);
std::u16string FoldName(const std::u16string& s);

// Lookup helpers: '\' and '/' both separate Windows components; a host folder of "" or "/"
// is the host root; "." and ".." are true for IsDotName.
bool IsPathSep(char16_t c);
std::string JoinHostPath(const std::string& folder, const std::string& name);
bool IsDotName(const char* name);
// The host path names a folder, or a link to one.
bool IsHostFolder(const std::string& host);

// Writes `s` and its terminating 0 unit; the caller has checked the room.
void CopyWide(const std::u16string& s, WCHAR* out);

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

// The host path of an open file or folder handle (for calls of other groups, such as the
// change notification); false for an unknown handle.
bool HandleHostPath(HANDLE h, std::string& host);

}  // namespace w32
