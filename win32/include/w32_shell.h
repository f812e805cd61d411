// Shell and network-workstation calls: deletion to the user's trash, known folders under
// C:\Users\<user>, the computer name.
#pragma once
#include <string>

#include "w32_types.h"

// Shell file operations.
#define FO_MOVE 0x0001
#define FO_COPY 0x0002
#define FO_DELETE 0x0003
#define FO_RENAME 0x0004
#define FOF_MULTIDESTFILES 0x0001
#define FOF_CONFIRMMOUSE 0x0002
#define FOF_SILENT 0x0004
#define FOF_RENAMEONCOLLISION 0x0008
#define FOF_NOCONFIRMATION 0x0010
#define FOF_WANTMAPPINGHANDLE 0x0020
#define FOF_ALLOWUNDO 0x0040
#define FOF_FILESONLY 0x0080
#define FOF_SIMPLEPROGRESS 0x0100
#define FOF_NOCONFIRMMKDIR 0x0200
#define FOF_NOERRORUI 0x0400
// The shell's catch-all result, also given for paths it cannot handle.
#define DE_UNKNOWN_ERROR 0x402

typedef WORD FILEOP_FLAGS;
typedef struct _SHFILEOPSTRUCTW {
  HWND hwnd;
  UINT wFunc;
  LPCWSTR pFrom;  // a list of paths, each ended by a 0 unit, the list by a second one
  LPCWSTR pTo;
  FILEOP_FLAGS fFlags;
  BOOL fAnyOperationsAborted;
  LPVOID hNameMappings;
  LPCWSTR lpszProgressTitle;
} SHFILEOPSTRUCTW, *LPSHFILEOPSTRUCTW;

// FO_DELETE only: with FOF_ALLOWUNDO the items go to the freedesktop trash of the user, else
// they are deleted. 0 on success, DE_UNKNOWN_ERROR for a path the shell cannot take (long
// prefix, beyond the classic limit, a name the Win32 rules would change) or an item no trash
// can take, ERROR_FILE_NOT_FOUND for a missing item, another code for other failures.
int SHFileOperationW(LPSHFILEOPSTRUCTW op);

// Known folders.
#define CSIDL_DESKTOP 0x0000
#define CSIDL_PROGRAMS 0x0002
#define CSIDL_PERSONAL 0x0005
#define CSIDL_STARTUP 0x0007
#define CSIDL_MYMUSIC 0x000d
#define CSIDL_MYVIDEO 0x000e
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_MYPICTURES 0x0027
#define CSIDL_PROFILE 0x0028
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00
#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// Writes the folder (at most MAX_PATH units with the terminator) and makes it on the host
// when it is missing. S_OK, or E_INVALIDARG for an unknown folder.
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE token, DWORD flags, LPWSTR path);

// Workstation information.
typedef DWORD NET_API_STATUS;
typedef WCHAR* LMSTR;
typedef const WCHAR* LMCSTR;
#define NERR_Success 0
#define ERROR_INVALID_LEVEL 124
#define PLATFORM_ID_NT 500
typedef struct _WKSTA_INFO_100 {
  DWORD wki100_platform_id;
  LMSTR wki100_computername;
  LMSTR wki100_langroup;
  DWORD wki100_ver_major;
  DWORD wki100_ver_minor;
} WKSTA_INFO_100, *PWKSTA_INFO_100, *LPWKSTA_INFO_100;

// Level 100 only. The computer name is WIN32_COMPUTERNAME when set, else the host name's
// first label in upper case, at most 15 characters.
NET_API_STATUS NetWkstaGetInfo(LMSTR server, DWORD level, BYTE** buf);
NET_API_STATUS NetApiBufferFree(LPVOID buf);
BOOL GetComputerNameW(LPWSTR buf, LPDWORD size);

// Change notification. Nothing on the host watches it; each call is appended as a line
// "<event hex> <flags hex> <path>" (UTF-8) to the file WIN32_SHELL_NOTIFY_LOG names, and
// nothing is recorded when that setting is unset.
#define SHCNE_UPDATEDIR 0x00001000L
#define SHCNE_UPDATEITEM 0x00002000L
#define SHCNE_ASSOCCHANGED 0x08000000L
#define SHCNF_IDLIST 0x0000
#define SHCNF_PATHA 0x0001
#define SHCNF_PATHW 0x0005
#define SHCNF_FLUSH 0x1000
#define SHCNF_FLUSHNOWAIT 0x3000
void SHChangeNotify(LONG event, UINT flags, LPCVOID item1, LPCVOID item2);

// Sets FILE_ATTRIBUTE_SYSTEM on a folder (the folder stays writable and removable).
BOOL PathMakeSystemFolderW(LPCWSTR path);

// Major version in the low byte, minor in the next, build in the high word: 10.0 unless the
// layer setting WIN32_WINVER ("5.1", "6.1", ...) says otherwise.
DWORD GetVersion(void);

// Starting a program. `verb` null or "open"; the file's host path must be a regular file:
// one named "*.exe" (any case) gets its owner's execute bit first, as Windows runs any .exe,
// any other needs its execute bit. The parameter text is split by CommandLineToArgvW's rules
// and the program is spawned by its resolved path in the host form of `dir` (null: the current
// folder), without waiting and without a search of PATH or a shell: a file that is no program
// fails. `show` means nothing here. Above 32 on success; SE_ERR_FNF, SE_ERR_PNF,
// SE_ERR_ACCESSDENIED (also for a file that is no program) or SE_ERR_NOASSOC (another verb).
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_NOASSOC 31
HINSTANCE ShellExecuteW(HWND hwnd, LPCWSTR verb, LPCWSTR file, LPCWSTR params, LPCWSTR dir, int show);

namespace w32 {

// Shell links in the layer's own format: a small text file whose first line is
// "[W32ShellLink]" and second "Target=" + the target's Windows path (UTF-8), each ended by
// LF. False with the last error when the link file cannot be written or read.
BOOL CreateShellLink(const WCHAR* link, const WCHAR* target);
BOOL ReadShellLink(const WCHAR* link, std::u16string& target);

}  // namespace w32
