// Host-side helpers that several groups of calls share: errno mapping, text pieces, host
// folders and files, time conversions. Only win32/ and the layer's own tests include this
// header.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "w32_types.h"

namespace w32 {

// The Win32 code for an errno value; `is_dir_context` picks ERROR_PATH_NOT_FOUND for a
// missing parent folder instead of ERROR_FILE_NOT_FOUND.
DWORD ErrnoToWin32(int err, bool is_dir_context = false);
// Sets the last error from errno and returns it.
DWORD SetLastErrorFromErrno(bool is_dir_context = false);
// WSA code for an errno value.
int ErrnoToWsa(int err);

// Length in 16-bit units up to the terminating 0 unit.
size_t WideLength(const WCHAR* s);
// Decodes one UTF-8 code point; the bytes used, or 0 for an invalid sequence.
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t& cp);
void AppendUtf8(std::string& out, char32_t cp);
// Writes `s` and its terminating 0 unit; the caller has checked the room.
void CopyWide(const std::u16string& s, WCHAR* out);

// The drive letter a unit names, upper case; 0 when it is no ASCII letter.
char DriveLetter(char16_t c);

// Makes every missing folder of an absolute host path with `mode` (errors are left to the
// caller's next step).
void MakeFolders(const std::string& path, mode_t mode);
// Writes all of p; false on an error (errno set), with `done` the bytes that got out.
bool WriteAll(int fd, const char* p, size_t n, size_t* done = nullptr);
// Renames a host item; fails with EEXIST when the target exists (the source stays).
int RenameNoReplace(const std::string& from, const std::string& to);

// FILETIME and the host's times.
FILETIME TimespecToFileTime(const struct timespec& ts);
struct timespec FileTimeToTimespec(const FILETIME& ft);

// Drives taken out of the mapping by the test hooks (w32::DetachDrives): bit 0 = A:.
void SetDrivesDetached(uint32_t unit_mask, bool detached);
bool DriveDetached(char letter);

// The full-disk setting (WIN32_FULL_DISK, a control file naming drive letters): true when a
// write to the file open on `fd` is to fail as on a full drive.
bool FullDiskRefuses(int fd);

// The host status calls of the layer, each counted for the test hook w32::HostStatusCalls().
int HostStat(const char* path, struct stat* st);
int HostLstat(const char* path, struct stat* st);
int HostFstat(int fd, struct stat* st);
int HostFstatat(int dir_fd, const char* name, struct stat* st, int flags);

// The Windows user name: the login name of the process's user.
const char* UserName();

// The runtime folder of the layer (share.lock, window endpoints): WIN32_RUNTIME_DIR, else
// $XDG_RUNTIME_DIR/win32, else /tmp/.win32-<uid>. Callers check that it is the user's own.
std::string RuntimeFolderPath();

}  // namespace w32

// Opens a stream on a descriptor with a Windows mode string (text or binary).
FILE* _fdopen_mode(int fd, const char* mode);
