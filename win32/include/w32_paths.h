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

// Turns a Windows path ("C:\a", "\\?\C:\a", "\a" on the current drive, relative, '/' or
// '\' separators) into a host path. False, with ERROR_PATH_NOT_FOUND or ERROR_INVALID_DRIVE,
// when the path names no mapped drive (a UNC path, an unmapped letter). It is the lookup of the
// file calls: their name rules, and the stored case of what exists.
bool WindowsToHost(const std::u16string& win, std::string& host);
// The same; an empty string on failure.
std::string ToHostPath(const WCHAR* win);

// Turns a host path (absolute or relative to the current folder) into its Windows form,
// /home/u becoming Z:\home\u.
std::u16string HostToWindows(const std::string& host);
std::string HostToWindowsUtf8(const std::string& host);

// Test hook: every call of the layer on `path` (its status, its listing, opening it) fails
// with `error` from now on, as a folder that cannot be read; 0 ends that. Items below the
// path are not affected.
void SetPathFailure(const WCHAR* path, DWORD error);

// Test hook: the host status calls (stat, lstat, fstat, fstatat) the layer has made in this
// process so far, on every thread; a test takes the difference across what it measures.
uint64_t HostStatusCalls();

}  // namespace w32
