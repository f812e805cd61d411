// Drives and volumes. Every mapped drive is a fixed NTFS disk unless WIN32_DRIVE_<L>_TYPE
// (fixed, remote, cdrom, ramdisk, removable) or WIN32_DRIVE_<L>_FS (a file-system name such as
// FAT32) says otherwise; WIN32_DRIVE_<L>_LABEL gives the volume label.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <string>

#include "w32_error.h"
#include "w32_files.h"
#include "w32_host.h"
#include "w32_lookup.h"
#include "w32_paths.h"
#include "w32_text.h"

namespace {

// An unset variable and one set to nothing both come back empty, which callers take as "use the
// default".
std::string DriveSetting(char letter, const char* what) {
  std::string var = std::string("WIN32_DRIVE_") + letter + "_" + what;
  const char* v = getenv(var.c_str());
  return v ? std::string(v) : std::string();
}

// The drive letter of a root path ("C:", "C:\", "\\?\C:\"), upper case; 0 for anything else.
// `need_sep` asks for the separator after the colon.
char RootLetter(const WCHAR* root, bool need_sep) {
  std::u16string s(root);
  // Cutting four characters turns "\\?\C:\" into "C:\", which then passes the three-character test
  // below. A longer path such as "C:\Temp" matches neither length and gives 0.
  if (w32::HasLongPrefix(s)) s = s.substr(4);
  if (s.size() < 2 || s[1] != u':') return 0;
  char l = w32::DriveLetter(s[0]);
  if (!l) return 0;
  if (s.size() == 2) return need_sep ? 0 : l;
  if (s.size() == 3 && w32::IsPathSep(s[2])) return l;
  return 0;
}

}  // namespace

UINT GetDriveTypeW(LPCWSTR root) {
  char letter;
  if (!root) {
    letter = w32::CurrentDrive();
  } else {
    letter = RootLetter(root, false);
    if (!letter) return DRIVE_NO_ROOT_DIR;
  }
  if (w32::DriveHostFolder(letter).empty()) return DRIVE_NO_ROOT_DIR;
  std::string t = DriveSetting(letter, "TYPE");
  // Lower-cased so that the setting's value matches in any case; the cast to unsigned char keeps
  // tolower defined for bytes above 0x7F.
  for (auto& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (t.empty() || t == "fixed") return DRIVE_FIXED;
  if (t == "remote" || t == "network") return DRIVE_REMOTE;
  if (t == "cdrom") return DRIVE_CDROM;
  if (t == "ramdisk") return DRIVE_RAMDISK;
  if (t == "removable") return DRIVE_REMOVABLE;
  if (t == "unknown") return DRIVE_UNKNOWN;
  // A value that is not recognised counts as a fixed disk, just like a missing one.
  return DRIVE_FIXED;
}

BOOL GetVolumeInformationW(LPCWSTR root, LPWSTR volume_name, DWORD volume_name_len, LPDWORD serial,
                           LPDWORD max_component_len, LPDWORD fs_flags, LPWSTR fs_name, DWORD fs_name_len) {
  // Stricter than GetDriveTypeW: "C:" without its separator is refused here with
  // ERROR_INVALID_NAME.
  char letter = root ? RootLetter(root, true) : w32::CurrentDrive();
  if (!letter) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::string host = w32::DriveHostFolder(letter);
  if (host.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct stat st;
  if (w32::HostStat(host.c_str(), &st) != 0) {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  std::string fs = DriveSetting(letter, "FS");
  if (fs.empty()) fs = "NTFS";
  std::u16string wfs = w32::Utf8ToUtf16(fs);
  std::u16string label = w32::Utf8ToUtf16(DriveSetting(letter, "LABEL"));
  // Both buffers are checked before either is written, so a failure leaves them untouched. The
  // comparison is <= because the terminator needs room: a label of 4 characters needs a length of
  // 5.
  if ((volume_name && volume_name_len <= label.size()) || (fs_name && fs_name_len <= wfs.size())) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (volume_name) w32::CopyWide(label, volume_name);
  if (fs_name) w32::CopyWide(wfs, fs_name);
  // Derived from the host's device number and cut to 32 bits: device 1 gives 2654435761, device 2
  // gives 1013904226. Drives whose folders lie on one host device report the same serial.
  if (serial) *serial = static_cast<DWORD>(st.st_dev * 2654435761u);
  if (max_component_len) *max_component_len = 255;
  if (fs_flags) {
    DWORD f = FILE_CASE_PRESERVED_NAMES | FILE_UNICODE_ON_DISK;
    if (fs == "NTFS") f |= FILE_PERSISTENT_ACLS | FILE_SUPPORTS_REPARSE_POINTS | FILE_NAMED_STREAMS;
    *fs_flags = f;
  }
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR dir, PULARGE_INTEGER free_to_caller, PULARGE_INTEGER total,
                         PULARGE_INTEGER total_free) {
  w32::Resolved r;
  if (!w32::Resolve(dir ? dir : u"\\", r)) return FALSE;
  if (!r.exists) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  struct statvfs vs;
  if (statvfs(r.host.c_str(), &vs) != 0) {
    w32::SetLastErrorFromErrno();
    return FALSE;
  }
  // Block counts are in units of f_frsize, and the cast makes the product 64-bit. f_bavail leaves
  // out blocks reserved for privileged users, while f_bfree below includes them.
  if (free_to_caller) free_to_caller->QuadPart = static_cast<ULONGLONG>(vs.f_bavail) * vs.f_frsize;
  if (total) total->QuadPart = static_cast<ULONGLONG>(vs.f_blocks) * vs.f_frsize;
  if (total_free) total_free->QuadPart = static_cast<ULONGLONG>(vs.f_bfree) * vs.f_frsize;
  return TRUE;
}

DWORD GetLogicalDrives(void) {
  DWORD mask = 0;
  // Bit 0 is A, so drives A and C give 1 | 4 = 5. The shift relies on upper-case letters.
  for (char l : w32::MappedDrives()) mask |= 1u << (l - 'A');
  return mask;
}
