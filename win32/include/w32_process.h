// Calls on other processes: open one by its id, read its image path, end it. The start of a
// child goes through QProcess, which needs no layer call.
#pragma once
#include "w32_types.h"

#define PROCESS_TERMINATE 0x0001
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS 0x001FFFFF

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
// Keeps and returns the previous mode; there are no system error boxes to turn off here.
UINT SetErrorMode(UINT mode);
