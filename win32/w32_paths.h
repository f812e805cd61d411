// Drive letters map to host folders: WIN32_DRIVE_<LETTER> names the folder; by default
// Z: is the host root and C: is $HOME/.win32/c (made on first use).
#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

#include "w32_types.h"

namespace w32 {

// Host folder of a drive letter (either case), without a trailing '/' except for "/";
// empty when the letter is not mapped.
std::string DriveHostFolder(char letter);

// Mapped drive letters, upper case, in order (stands for the list of the machine's drives).
std::vector<char> MappedDrives();

// The drive of the process's current folder: the mapped drive whose folder holds it most
// closely (Z: for a process started anywhere else).
char CurrentDrive();

// Turns a Windows path ("C:\a", "\\?\C:\a", "\a" on the current drive, relative, '/' or
// '\' separators) into a host path. False, with ERROR_PATH_NOT_FOUND or ERROR_INVALID_DRIVE,
// when the path names no mapped drive (a UNC path, an unmapped letter).
bool WindowsToHost(const std::u16string& win, std::string& host);
// The same; an empty string on failure.
std::string ToHostPath(const WCHAR* win);

// Turns a host path (absolute or relative to the current folder) into its Windows form,
// /home/u becoming Z:\home\u.
std::u16string HostToWindows(const std::string& host);
std::string HostToWindowsUtf8(const std::string& host);

// The drive whose folder holds an absolute host path most closely (Z: when none does), and
// that folder.
char HostDrive(const std::string& host, std::string& root);

// True when the path has the "\\?\" (or "//?/") long-path prefix.
bool HasLongPrefix(const std::u16string& win);

}  // namespace w32

namespace w32 {
// Maps a Windows path for a file call and resolves it on the host (the one place where
// file calls turn a Windows path into the host path they touch).
bool ResolvePath(const WCHAR* win, std::string& host);

// A name that Win32 takes for a device (CON, NUL, COM1, ..., also with an extension).
bool IsDeviceName(const std::u16string& name);

// A host folder on another device than its parent (a mount point), which the layer reports as
// a reparse point with IO_REPARSE_TAG_MOUNT_POINT, except where it is a drive's root.
bool IsMountPoint(const std::string& host, const struct stat& st);
// The host folder of some mapped drive.
bool IsDriveFolder(const std::string& host);

// Tells the case-insensitive lookup that the layer itself added, removed or renamed `name` in
// a host folder, so that its listing of that folder stays valid.
void NoteFolderChange(const std::string& folder, const std::string& name);
}  // namespace w32
