// Calls on processes: list them, open one by its id, read its image path and its user, end
// it. A child is started through QProcess, which needs no layer call, or ShellExecuteW
// (w32_shell.h).
#pragma once
#include "w32_types.h"

#define PROCESS_TERMINATE 0x0001
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS 0x001FFFFF

#define TH32CS_SNAPPROCESS 0x00000002
#define TOKEN_QUERY 0x0008

typedef void* PSID;
typedef int* PBOOL;

typedef struct tagPROCESSENTRY32W {
  DWORD dwSize;  // sizeof(PROCESSENTRY32W), set by the caller
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];  // the executable's file name
} PROCESSENTRY32W, *LPPROCESSENTRY32W;

typedef enum _TOKEN_INFORMATION_CLASS { TokenUser = 1 } TOKEN_INFORMATION_CLASS;

typedef struct _SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
} SID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
  SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

#define SEM_FAILCRITICALERRORS 0x0001
#define SEM_NOGPFAULTERRORBOX 0x0002
#define SEM_NOOPENFILEERRORBOX 0x8000

// A handle on the live process `pid`; it stays bound to that one process even when the id is
// reused after its end. NULL with ERROR_INVALID_PARAMETER for 0, an id above the host's
// range or one of no process (so no call can reach a process group or every process, as
// kill(0) or kill(-1) would); ERROR_ACCESS_DENIED when the host refuses.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD pid);
// The Windows form of the process's image path ("Z:\usr\bin\sleep"). `size` holds the
// buffer's length in WCHARs and receives the length written without the NUL;
// ERROR_INSUFFICIENT_BUFFER when it is too short, ERROR_ACCESS_DENIED when the host does not
// show the image, ERROR_INVALID_HANDLE for a handle that is not a process.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, LPDWORD size);
// Ends that one process with SIGKILL (the exit code cannot be carried over); FALSE with
// ERROR_ACCESS_DENIED when refused, ERROR_INVALID_PARAMETER when it has ended already.
BOOL TerminateProcess(HANDLE process, UINT exit_code);
// The pseudo handle of the calling process ((HANDLE)-1); it needs no CloseHandle and works
// with every call here that takes a process handle.
HANDLE GetCurrentProcess(void);
// TH32CS_SNAPPROCESS only: the processes as they are now, or with the setting
// WIN32_PROCESS_SCOPE=descendants only the caller's descendants (so that a test can never
// reach a process of the host). Close with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD pid);
// The first or next entry; FALSE with ERROR_NO_MORE_FILES at the end, ERROR_BAD_LENGTH when
// dwSize is not set.
BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry);
BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry);
// The token of the process's effective user; close with CloseHandle.
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
// TokenUser: a TOKEN_USER followed by the SID it points to. A short or null buffer fails
// with ERROR_INSUFFICIENT_BUFFER and the size needed in `needed`.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size,
                         LPDWORD needed);
BOOL EqualSid(PSID a, PSID b);
// TRUE in `wow64` (a 32-bit program on 64-bit Windows) unless the setting WIN32_WOW64=0.
BOOL IsWow64Process(HANDLE process, PBOOL wow64);
// Keeps and returns the previous mode; there are no system error boxes to turn off here.
UINT SetErrorMode(UINT mode);
