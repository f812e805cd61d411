// File-system operations: every program touches local files through these. Paths are handed
// to the system in their long form ("\\?\" prefix, '\' separators) unless noted.
#pragma once
#include <cstdint>

#include "ustring.h"
#include "win32.h"

typedef enum _FILE_TYPE_tag {
  FT_ERR = 0,
  FT_FILE = 1,
  FT_DIR = 2,
  FT_SLINK = 3,
  FT_HLINK = 4,
  FT_DEV = 5,
  FT_FIFO = 6,
  FT_SOCK = 7,
} FILE_TYPE;

typedef struct _FILE_INFO_tag {
  ustring path;
  ustring name;
  FILE_TYPE type = FT_ERR;
  uint32_t mtime = 0;  // last write, seconds since 1970-01-01 UTC
  uint64_t size = 0;
  bool isExist = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;
} FILE_INFO;

// isExist, size, mtime, type, path and name; uid, gid and mode take no part.
bool operator==(const FILE_INFO& a, const FILE_INFO& b);
bool operator!=(const FILE_INFO& a, const FILE_INFO& b);

typedef struct _DIR_HANDLE_tag {
  ustring path;
  int flag = 0;  // bit 0: fill mtime and size of each entry
  HANDLE handle = INVALID_HANDLE_VALUE;  // the invalid value: the listing has not started
} DIR_HANDLE;

typedef struct _DIR_ENTRY_tag {
  ustring name;
  FILE_TYPE type = FT_ERR;
  uint32_t mtime = 0;
  uint64_t size = 0;
} DIR_ENTRY;

ustring get_extened_path(const ustring& path);

int FSStat(const ustring& path, FILE_INFO& info, bool do_case_check);
bool IsFileExist(const ustring& path, bool do_case_check);
bool isFileLocked(const ustring& path, int flag);
bool isMountPoint(const ustring& path);
bool IsMSDOS(const ustring& path);
int FSInit(const ustring& path);
void FSInitialize(int, int);
void FSChown(const ustring& path);
// 0, -1, or -2 when the disk is full.
int FSCopy(const ustring& from, const ustring& to, bool isDelOrigin);
// Replaces an existing file. 0, -1, or -100 for a name too long for the system.
int FSRename(const ustring& from, const ustring& to, bool do_case_check);
// As FSRename, but the move is not made durable before the call returns: only for files
// whose loss with the system is found out and made again.
int FSRenameUnflushed(const ustring& from, const ustring& to);
// As FSRename, but an existing destination is never replaced (-1).
int FSRenameNoReplace(const ustring& from, const ustring& to);
int FSMKDir(const ustring& path, bool with_parents);
int FSMKDirP(const ustring& path, char** endptr, bool blForceCreate, int uid, int gid, uint16_t mode);
// 0, -1, or -3 when the shell deletion failed.
int FSRemove(const ustring& path, bool to_recycle_bin);
int RemoveDirectoryRecursive(const ustring& path);
int FSMktemp(const ustring& prefix, ustring& path);
int FSCreateTempPath(const ustring& prefix, ustring& path);
int FSUTime(const ustring& path, int64_t atime, int64_t mtime);
bool FSTimeEqual(int64_t a, int64_t b);
int FSOpenDir(const ustring& path, int flag, DIR_HANDLE& dh);
// 1 with the next entry, 0 at the end, -1 on an error.
int FSReadDir(DIR_HANDLE& dh, DIR_ENTRY& entry);
void FSCloseDir(DIR_HANDLE& dh);
int FSGetRealPath(ustring& path);
// 0, -1 when the folder cannot be listed, -2 when `fn` stopped the walk at `dir` itself.
int TraverseDir(const ustring& dir, int (*fn)(const ustring&, void*), void* pPriv);
