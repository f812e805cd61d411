// The wide-path C runtime calls. Text mode is Windows' text mode: CR LF reads as LF and
// LF is written as CR LF.
#pragma once
#include <cstdio>

#include "w32_types.h"

FILE* _wfopen(const WCHAR* path, const WCHAR* mode);
FILE* _wfdopen(int fd, const WCHAR* mode);
int _fileno(FILE* fp);
intptr_t _get_osfhandle(int fd);
// The descriptor takes over the handle (which is closed) with its share record: closing the
// descriptor with _close, or the stream made on it with fclose, releases the file.
int _open_osfhandle(intptr_t handle, int flags);
int _close(int fd);
// Through MoveFileExW: fails when the target exists, the source is missing, or an open handle
// refuses the source's deletion.
int _wrename(const WCHAR* from, const WCHAR* to);
// Through DeleteFileW: a read-only file, or one that an open handle keeps, stays.
int _wremove(const WCHAR* path);
int _wunlink(const WCHAR* path);

namespace w32 {
// Makes a file readable and writable by its owner only (host mode 0600, keeping a missing
// write bit, which is the READONLY attribute); on Windows the per-user folder's rights give the
// same. The stream form acts on the open file, so a caller can do it before writing a byte.
// FALSE with the last error set on failure.
BOOL RestrictToOwner(FILE* fp);
BOOL RestrictToOwner(const WCHAR* path);
}  // namespace w32

#define _O_RDONLY 0x0000
#define _O_WRONLY 0x0001
#define _O_RDWR 0x0002
#define _O_APPEND 0x0008
#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
