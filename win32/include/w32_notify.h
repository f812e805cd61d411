// Directory-change notification on inotify, and the overlapped-IO calls that go with it.
// See README.md ("Change notification") for what is emulated and what is not.
#pragma once
#include "w32_error.h"
#include "w32_types.h"

#define FILE_NOTIFY_CHANGE_FILE_NAME 0x00000001
#define FILE_NOTIFY_CHANGE_DIR_NAME 0x00000002
#define FILE_NOTIFY_CHANGE_ATTRIBUTES 0x00000004
#define FILE_NOTIFY_CHANGE_SIZE 0x00000008
#define FILE_NOTIFY_CHANGE_LAST_WRITE 0x00000010
#define FILE_NOTIFY_CHANGE_LAST_ACCESS 0x00000020
#define FILE_NOTIFY_CHANGE_CREATION 0x00000040
#define FILE_NOTIFY_CHANGE_SECURITY 0x00000100

#define FILE_ACTION_ADDED 0x00000001
#define FILE_ACTION_REMOVED 0x00000002
#define FILE_ACTION_MODIFIED 0x00000003
#define FILE_ACTION_RENAMED_OLD_NAME 0x00000004
#define FILE_ACTION_RENAMED_NEW_NAME 0x00000005

typedef struct _FILE_NOTIFY_INFORMATION {
  DWORD NextEntryOffset;
  DWORD Action;
  DWORD FileNameLength;  // bytes, no terminator
  WCHAR FileName[1];
} FILE_NOTIFY_INFORMATION, *PFILE_NOTIFY_INFORMATION;

typedef void (*LPOVERLAPPED_COMPLETION_ROUTINE)(DWORD error, DWORD transferred, LPOVERLAPPED ov);

// A read still in progress has this in OVERLAPPED::Internal.
#define HasOverlappedIoCompleted(ov) ((ov)->Internal != ERROR_IO_PENDING)

// Asks for the changes under the folder `dir` (a handle of CreateFileW with
// FILE_FLAG_BACKUP_SEMANTICS). Overlapped only: the call returns TRUE at once and the read
// completes later, setting the record's event. The subtree flag, the filter and the size of the
// change buffer kept between reads are those of the handle's first call.
BOOL ReadDirectoryChangesW(HANDLE dir, LPVOID buffer, DWORD length, BOOL watch_subtree, DWORD filter,
                           LPDWORD returned, LPOVERLAPPED ov, LPOVERLAPPED_COMPLETION_ROUTINE routine);

// Ends the pending read of `h` started with `ov` (any, for null): it completes at once with
// ERROR_OPERATION_ABORTED, and nothing is written into its buffer afterwards. FALSE with
// ERROR_NOT_FOUND when no read of the handle is pending.
BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov);
BOOL CancelIo(HANDLE h);
