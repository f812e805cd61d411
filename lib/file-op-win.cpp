/*
 * Does file and folder work through Win32 for callers that hold ustring paths, logging most
 * failures and returning small negative codes. Paths mostly pass through get_extened_path just
 * before the system call. Status look-ups, recursive walks and direct removals treat a link as an
 * item of its own, so they do not wander into its target. FSInit comes before the time functions:
 * it sets the process-wide flag that makes FSUTime and FSTimeEqual allow for coarser file times.
 * Two mutexes let one rename and one shell operation run at a time.
 */
#include "file-op-win.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "log.h"
#include "tmp-name-gen.h"

namespace {

const char* const kLog = "file_op_debug";
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 32 MiB, allocated on the heap by each FSCopy call, so parallel copies each cost this much
// memory.
const size_t kCopyBuffer = 33554432;
// Counted in UTF-16 units, with the two closing zeros included: the longest path that fits has
// 1022.
const size_t kShellList = 1024;

// Set by FSInit and not cleared again. One non-NTFS volume switches the time handling for every
// path in the process.
std::atomic<bool> g_non_ntfs(false);
std::mutex g_rename_lock;
std::mutex g_shell_lock;

uint32_t ToUnixSeconds(const FILETIME& ft) {
  // FILETIME counts 100 ns ticks, so ten million make a second and any fraction is dropped:
  // 15,000,000 ticks after the Unix epoch give 1.
  return static_cast<uint32_t>((w32::FileTimeToUInt64(ft) - w32::kUnixEpochAsFileTime) / 10000000ULL);
}

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// High 1 and low 0 give 4294967296.
uint64_t JoinSize(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

// A link carries the reparse flag (and the folder flag too when it points to a folder).
FILE_TYPE TypeOf(DWORD attrs) {
  // The link test has to come first: a link to a folder has both flags and would otherwise be
  // reported as FT_DIR.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return FT_SLINK;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FT_DIR;
  return FT_FILE;
}

// A real folder: one that a recursive walk enters (a link to a folder is not).
bool IsRealFolder(DWORD attrs) {
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Opens the item itself (a link is not followed, a folder may be opened) for the given access.
HANDLE OpenItem(const ustring& path, DWORD access) {
  // CreateFileW opens a folder only with the backup flag. Sharing everything keeps this handle
  // from blocking others' reads, writes or deletes while it is open.
  return CreateFileW(get_extened_path(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

HANDLE FindAll(const ustring& dir, WIN32_FIND_DATAW* fd) {
  // The pattern lists what is inside the folder; without it the search would return the folder's
  // own entry.
  return FindFirstFileW(get_extened_path(dir + "/*").c_str(), fd);
}

bool IsDots(const ustring& name) { return name == ustring(".") || name == ustring(".."); }

// A name that does not convert to UTF-8 comes back empty; joining it would name the folder
// itself, so such entries are left out.
bool NameUnusable(const ustring& name, const WIN32_FIND_DATAW& fd, const char* where, const ustring& dir) {
  if (!name.empty() || fd.cFileName[0] == 0) return false;
  TLOG(WARNING, kLog, "%s: skipped an entry whose name cannot be converted in '%s'\n", where,
       dir.c_str_utf8());
  return true;
}

// Calls `fn(child_path, attributes)` for each entry of `dir` but "." and ".." until it gives
// false; false when the folder cannot be listed (the last error tells why).
template <class Fn>
bool ForEachEntry(const ustring& dir, const char* where, Fn fn) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindAll(dir, &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  do {
    ustring name(fd.cFileName);
    // In a do-while loop `continue` jumps to the condition, so FindNextFileW still moves on to the
    // next entry.
    if (IsDots(name) || NameUnusable(name, fd, where, dir)) continue;
    // Stopping early still ends in true. A caller that needs to know about the stop must record it
    // inside `fn`.
    if (!fn(dir + "/" + name, fd.dwFileAttributes)) break;
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return true;
}

int RenameWith(const ustring& from, const ustring& to, DWORD flags) {
  std::lock_guard<std::mutex> g(g_rename_lock);
  // No copy flag is given, so moving a file to another volume fails. `to` goes in as it stands,
  // without the long-path prefix, so Windows' usual path rules apply to it; a name refused as too
  // long or malformed comes back as -100, other failures as -1.
  if (MoveFileExW(get_extened_path(from).c_str(), to.c_str(), flags)) return 0;
  // Read before logging, since any later system call may overwrite the last error.
  DWORD err = GetLastError();
  TLOG(ERR, kLog, "FSRename: error code %d\n", static_cast<int>(err));
  if (err == ERROR_BUFFER_OVERFLOW || err == ERROR_BAD_PATHNAME || err == ERROR_FILENAME_EXCED_RANGE)
    return -100;
  return -1;
}

}  // namespace

bool operator==(const FILE_INFO& a, const FILE_INFO& b) {
  // Two missing items are equal only if their other fields match as well, and FSStat leaves those
  // fields as they were when it finds nothing.
  return a.isExist == b.isExist && a.size == b.size && a.mtime == b.mtime && a.type == b.type &&
         a.path == b.path && a.name == b.name;
}

bool operator!=(const FILE_INFO& a, const FILE_INFO& b) { return !(a == b); }

// Turns "C:/a/b" into "\\?\C:\a\b", which lifts the ordinary path length limit. A path that
// already has the prefix keeps it, so applying this twice does no harm. With the prefix Windows
// stops normalising: a forward slash would be part of a name, hence the replacement, and "." or
// ".." are not resolved, so the path must be absolute.
ustring get_extened_path(const ustring& path) {
  ustring out;
  if (path.size() >= 4 && memcmp(path.c_str_utf8(), "\\\\?\\", 4) == 0)
    out = path;
  else
    out = ustring("\\\\?\\") + path;
  out.replace('/', '\\');
  return out;
}

namespace {

// The item at `path` as its folder lists it (one look-up), with the name checked as given
// when `do_case_check`; false when there is none.
bool FindItem(const ustring& path, bool do_case_check, WIN32_FIND_DATAW& fd) {
  if (path.empty()) return false;
  ustring ext = get_extened_path(path);
  // The search returns the name as stored on disk, which the case check needs. It finds nothing
  // for a path that ends in a separator, a drive root included.
  HANDLE h = FindFirstFileW(ext.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
      TLOG(ERR, kLog, "FindFirstFile: %d [%s, %s]\n", static_cast<int>(err), path.c_str_utf8(),
           ext.c_str_utf8());
    return false;
  }
  FindClose(h);
  if (!do_case_check) return true;
  ustring::size_type cut = path.find_last_of("\\/");
  ustring last = cut == ustring::npos ? path : path.substr(cut + 1);
  // Windows matches names without regard to case, so asking for "Readme" also finds "README"; this
  // comparison then rejects it. Only the last component is checked, not the folders above it.
  return last == ustring(fd.cFileName);
}

}  // namespace

bool IsFileExist(const ustring& path, bool do_case_check) {
  WIN32_FIND_DATAW fd;
  return FindItem(path, do_case_check, fd);
}

int FSStat(const ustring& path, FILE_INFO& info, bool do_case_check) {
  // The handle's information, not the folder entry's: on a real volume the entry of a file
  // being written may lag behind its size and time.
  WIN32_FIND_DATAW fd;
  // A missing item is a successful answer: the result is 0 with isExist false, so callers must
  // test both.
  if (!FindItem(path, do_case_check, fd)) {
    info.isExist = false;
    return 0;
  }
  // Access 0 is enough to read the metadata and works even while another program holds the file
  // without sharing it.
  HANDLE h = OpenItem(path, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // The item may vanish between the look-up and the open; that counts as missing, not as an
    // error.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      info.isExist = false;
      return 0;
    }
    TLOG(ERR, kLog, "FSStat: Failed on %s. Error code %d\n", path.c_str_utf8(),
         static_cast<int>(err));
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION bi;
  if (!GetFileInformationByHandle(h, &bi)) {
    TLOG(ERR, kLog, "FSStat: error code %d\n", static_cast<int>(GetLastError()));
    CloseHandle(h);
    return -1;
  }
  info.isExist = true;
  info.path = path;
  info.size = JoinSize(bi.nFileSizeHigh, bi.nFileSizeLow);
  info.mtime = ToUnixSeconds(bi.ftLastWriteTime);
  info.type = (bi.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) ? FT_ERR : TypeOf(bi.dwFileAttributes);
  CloseHandle(h);
  return 0;
}

// `flag` is the access mask to try, such as GENERIC_WRITE. The file counts as locked when the open
// is refused for sharing, locking or permissions, so a read-only file probed for writing is
// reported as locked too. A missing file is not locked. The answer holds only for the moment of
// the call.
bool isFileLocked(const ustring& path, int flag) {
  HANDLE h = OpenItem(path, static_cast<DWORD>(flag));
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION || err == ERROR_ACCESS_DENIED;
  }
  CloseHandle(h);
  return false;
}

// True for a network drive; a volume mounted from a local disk gives false.
bool isMountPoint(const ustring& path) { return GetDriveTypeW(path.c_str()) == DRIVE_REMOTE; }

namespace {

// 1: NTFS, 0: another file system (its name in `fs`), -1: the volume cannot be queried.
int VolumeIsNtfs(const ustring& path, ustring& fs) {
  const char* p = path.c_str_utf8();
  // Only the first character of the path is used, giving a root such as "D:\". Callers must check
  // HasDriveLetter first, as an empty or server path has no usable letter there.
  WCHAR root[4] = {static_cast<WCHAR>(p[0]), u':', u'\\', 0};
  WCHAR vol[261];
  WCHAR name[261];
  DWORD serial = 0, maxlen = 0, flags = 0;
  if (!GetVolumeInformationW(root, vol, 261, &serial, &maxlen, &flags, name, 261)) {
    TLOG(ERR, kLog, "GetVolumeInformation: Error code %d\n", static_cast<int>(GetLastError()));
    return -1;
  }
  fs = ustring(name);
  return ustring::compare(fs, ustring("NTFS"), true) == 0 ? 1 : 0;
}

bool HasDriveLetter(const ustring& path) {
  if (path.size() < 2) return false;
  char c = path[0];
  return ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) && path[1] == ':';
}

}  // namespace

bool IsMSDOS(const ustring& path) {
  if (!HasDriveLetter(path)) {
    TLOG(ERR, kLog, "IsSupportLargeFile: Invalid path (%s)\n", path.c_str_utf8());
    return false;
  }
  ustring fs;
  int r = VolumeIsNtfs(path, fs);
  // False covers both NTFS and a volume that could not be queried, so it is no proof of NTFS.
  if (r != 0) return false;
  TLOG(WARNING, kLog, "Detect a non-NTFS platform (%s) for path '%s'.\n", fs.c_str_utf8(),
       path.c_str_utf8());
  return true;
}

int FSInit(const ustring& path) {
  if (!HasDriveLetter(path)) {
    TLOG(ERR, kLog, "FSInit: Invalid path (%s)\n", path.c_str_utf8());
    return -1;
  }
  ustring fs;
  int r = VolumeIsNtfs(path, fs);
  if (r < 0) return -1;
  if (r == 1) return 0;
  TLOG(WARNING, kLog, "Detect a non-NTFS platform (%s)\n", fs.c_str_utf8());
  // Another file system is not a failure: FSInit still returns 0 and only the time handling
  // changes.
  g_non_ntfs = true;
  return 0;
}

// Does nothing, and in particular does not stand in for FSInit's volume check.
void FSInitialize(int, int) {}
void FSChown(const ustring&) {}

// Returns 0, -2 when the disk is full, or -1 for other failures. After a failure part-way, `to`
// keeps what was written so far and `from` is left in place.
int FSCopy(const ustring& from, const ustring& to, bool isDelOrigin) {
  const DWORD hints = FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL;
  HANDLE in = CreateFileW(get_extened_path(from).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, hints,
                          nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    TLOG(ERR, kLog, "FSCopy: Invalid source (%s). Error code %d\n", from.c_str_utf8(),
         static_cast<int>(GetLastError()));
    return -1;
  }
  // CREATE_ALWAYS empties an existing target at once. Share mode 0 keeps others from opening the
  // half-written file.
  HANDLE out = CreateFileW(get_extened_path(to).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, hints, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    TLOG(ERR, kLog, "FSCopy: Invalid destination. Error code %d\n",
         static_cast<int>(GetLastError()));
    CloseHandle(in);
    return -1;
  }
  // The non-throwing form gives null instead of an exception, which would skip the two CloseHandle
  // calls.
  char* buf = new (std::nothrow) char[kCopyBuffer];
  if (!buf) {
    TLOG(ERR, kLog, "FSCopy: Buffer allocated failed\n");
    CloseHandle(in);
    CloseHandle(out);
    return -1;
  }
  int result = 0;
  while (true) {
    DWORD got = 0;
    if (!ReadFile(in, buf, static_cast<DWORD>(kCopyBuffer), &got, nullptr)) {
      TLOG(ERR, kLog, "FSCopy: ReadFile failed with error code %d\n",
           static_cast<int>(GetLastError()));
      result = -1;
      break;
    }
    // A successful read of zero bytes is the end of the file. A 40 MiB file is read as 33554432
    // bytes, then 8388608, then 0; an empty source gives an empty copy.
    if (got == 0) break;
    DWORD put = 0;
    // A short write is a failure as well, since the next read would carry on past the bytes that
    // were lost.
    if (!WriteFile(out, buf, got, &put, nullptr) || put != got) {
      DWORD err = GetLastError();
      TLOG(ERR, kLog, "FSCopy: WriteFile failed with error code %d\n", static_cast<int>(err));
      result = (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) ? -2 : -1;
      break;
    }
  }
  CloseHandle(in);
  CloseHandle(out);
  delete[] buf;
  // The source goes only after a complete copy and with both handles closed. If the deletion fails
  // the result is -1 although the copy is whole.
  if (isDelOrigin && result == 0 && !DeleteFileW(get_extened_path(from).c_str())) {
    TLOG(ERR, kLog, "FSCopy: DeleteFile failed with error code %d\n",
         static_cast<int>(GetLastError()));
    result = -1;
  }
  return result;
}

int FSRename(const ustring& from, const ustring& to, bool) {
  // Write-through makes the call return only once the move has reached the disk. The third
  // parameter is ignored.
  return RenameWith(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

int FSRenameUnflushed(const ustring& from, const ustring& to) {
  // Without write-through the call returns sooner, but a power loss shortly afterwards may undo
  // the rename.
  return RenameWith(from, to, MOVEFILE_REPLACE_EXISTING);
}

int FSRenameNoReplace(const ustring& from, const ustring& to) {
  // Without the replace flag an existing target makes the rename fail with -1 and stays as it was.
  return RenameWith(from, to, MOVEFILE_WRITE_THROUGH);
}

int FSMKDir(const ustring& path, bool with_parents) {
  // Of the extra arguments only `false` matters: a file in the way is not deleted. FSMKDirP
  // ignores the others.
  if (with_parents) return FSMKDirP(path, nullptr, false, -1, -1, 0xFFFF);
  ustring ext = get_extened_path(path);
  // Mostly the folder is there already: one look settles it.
  DWORD have = GetFileAttributesW(ext.c_str());
  if (have != INVALID_FILE_ATTRIBUTES && (have & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  if (CreateDirectoryW(ext.c_str(), nullptr)) return 0;
  DWORD err = GetLastError();
  // Another thread or process may have made the folder since the look above, which is as good as
  // having made it here.
  if (err == ERROR_ALREADY_EXISTS) {
    // Only a folder of that name will do; a file in the way is a failure.
    DWORD a = GetFileAttributesW(ext.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  }
  TLOG(ERR, kLog, "FSMKDirP: error code %d\n", static_cast<int>(err));
  return -1;
}

int FSMKDirP(const ustring& path, char**, bool blForceCreate, int, int, uint16_t) {
  if (path.empty()) return -1;
  std::u16string w(path.c_str());
  if (w.empty()) return -1;
  auto is_sep = [](char16_t c) { return c == u'/' || c == u'\\'; };
  // Mostly the whole path is there already: one look settles it.
  DWORD whole = GetFileAttributesW(w.c_str());
  if (whole != INVALID_FILE_ATTRIBUTES && (whole & FILE_ATTRIBUTE_DIRECTORY)) return 0;
  // The part before the first separator is not created, being normally the drive. For "C:/a/b"
  // `first` is 2, and the loop then tries "C:/a" and "C:/a/b".
  size_t first = 0;
  while (first < w.size() && !is_sep(w[first])) ++first;
  if (first >= w.size() || first + 1 == w.size()) return 0;
  int result = 0;
  size_t pos = first;
  while (pos < w.size()) {
    size_t end = pos + 1;
    while (end < w.size() && !is_sep(w[end])) ++end;
    if (end == pos + 1) {  // an empty component (doubled separator)
      pos = end;
      continue;
    }
    // One trailing separator still counts as the end, so "C:/a/" finishes at "C:/a".
    bool last = end >= w.size() || end + 1 == w.size();
    std::u16string part = w.substr(0, end);
    ustring part_u(part.c_str());
    DWORD a = GetFileAttributesW(part.c_str());
    bool create = false;
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
      // Already there.
    } else if (a != INVALID_FILE_ATTRIBUTES) {
      // Without force, errno tells the caller whether the file sits at the final name (EEXIST) or
      // at a parent (ENOTDIR). With force, the file is deleted and a folder takes its place.
      if (!blForceCreate) {
        errno = last ? EEXIST : ENOTDIR;
        return -1;
      }
      DeleteFileW(part.c_str());
      create = true;
    } else {
      create = true;
    }
    if (create) {
      // A failure does not end the walk, and the last creation attempted decides the result. In
      // "//server/share/x" the server name cannot be created as a folder, yet making "x" below it
      // still gives 0.
      if (!CreateDirectoryW(part.c_str(), nullptr)) {
        TLOG(DEBUG, kLog, "FSMKDirP fail: %s\n", part_u.c_str_utf8());
        result = -1;
      } else {
        TLOG(DEBUG, kLog, "FSMKDirP: %s\n", part_u.c_str_utf8());
        result = 0;
      }
    }
    if (last) break;
    pos = end;
  }
  return result;
}

// A file, an empty folder or a link, never followed: a link goes as itself (one to a folder
// still carries the folder flag), and what it points to stays.
static bool RemoveItemItself(const ustring& path, DWORD attrs) {
  ustring ext = get_extened_path(path);
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(ext.c_str()) : DeleteFileW(ext.c_str());
}

int RemoveDirectoryRecursive(const ustring& path) {
  // An empty path would name the current drive's root.
  if (path.empty()) return -1;
  int result = 0;
  bool listed = ForEachEntry(path, "RemoveDirectoryRecursive", [&result](const ustring& child, DWORD attrs) {
    if (IsRealFolder(attrs)) {
      // The nested result can be dropped: a subfolder that could not be removed keeps this folder
      // from being empty, so the final RemoveDirectoryW fails and reports it.
      RemoveDirectoryRecursive(child);
      return true;
    }
    if (!RemoveItemItself(child, attrs)) {
      TLOG(ERR, kLog, "DeleteFile: error code %d\n", static_cast<int>(GetLastError()));
      // The failure is remembered but the walk goes on, so that as much as possible is removed.
      result = -1;
    }
    return true;
  });
  if (!listed) {
    TLOG(ERR, kLog, "RemoveDirectoryRecursive: error code %d\n", static_cast<int>(GetLastError()));
    return -1;
  }
  // Works only on an empty folder, so it comes after the children. An entry skipped for its
  // unusable name makes it fail too.
  if (!RemoveDirectoryW(get_extened_path(path).c_str())) {
    TLOG(ERR, kLog, "RemoveDirectory: error code %d\n", static_cast<int>(GetLastError()));
    return -1;
  }
  return result;
}

int FSRemove(const ustring& path, bool to_recycle_bin) {
  if (path.empty()) return -1;
  FILE_INFO info;
  // The name is checked with its case: asked to remove "a.txt" where "A.txt" is stored, this finds
  // nothing, removes nothing and returns 0.
  if (FSStat(path, info, true) != 0) return -1;
  if (!info.isExist) return 0;
  if (to_recycle_bin) {
    std::lock_guard<std::mutex> g(g_shell_lock);
    std::u16string w(path.c_str());
    // The list must end with two zero units; a longer path goes straight to the direct removal.
    if (w.size() + 2 <= kShellList) {
      WCHAR list[kShellList];
      // Clearing the whole array supplies both closing zeros, whatever the length of the path.
      memset(list, 0, sizeof list);
      memcpy(list, w.data(), w.size() * sizeof(WCHAR));
      SHFILEOPSTRUCTW op;
      memset(&op, 0, sizeof op);
      op.hwnd = nullptr;
      op.wFunc = FO_DELETE;
      op.pFrom = list;
      op.pTo = nullptr;
      // FOF_ALLOWUNDO is what sends the item to the recycle bin; the other flags suppress the
      // dialogs.
      op.fFlags = FOF_ALLOWUNDO | FOF_NOCONFIRMATION | FOF_SILENT;
      int r = SHFileOperationW(&op);
      if (r == 0) return 0;
      // Only DE_UNKNOWN_ERROR falls through to the direct removal. Any other code returns -3
      // without trying to delete the item for good.
      if (r != DE_UNKNOWN_ERROR) {
        TLOG(ERR, kLog, "SHFileOperation fail: %s %s  GetLastError:%d   return code: %d=%x\n",
             path.c_str_utf8(), path.c_str_utf8(), static_cast<int>(GetLastError()), r,
             static_cast<unsigned>(r));
        return -3;
      }
    }
    // No trash takes it: say so, since the item will not be found there afterwards.
    TLOG(WARNING, kLog, "FSRemove: %s cannot go to the recycle bin; removing it directly\n",
         path.c_str_utf8());
  }
  if (info.type == FT_DIR) return RemoveDirectoryRecursive(path);
  if (info.type == FT_SLINK) {
    // The type says only that this is a link. The attributes tell whether it carries the folder
    // flag, which decides between RemoveDirectoryW and DeleteFileW.
    DWORD attrs = GetFileAttributesW(get_extened_path(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !RemoveItemItself(path, attrs)) {
      TLOG(ERR, kLog, "FSRemove: failed on link %s. error code %d\n", path.c_str_utf8(),
           static_cast<int>(GetLastError()));
      return -1;
    }
    return 0;
  }
  if (info.type == FT_FILE) {
    if (!DeleteFileW(get_extened_path(path).c_str())) {
      TLOG(ERR, kLog, "FSRemove: failed on %s. error code %d\n", path.c_str_utf8(),
           static_cast<int>(GetLastError()));
      return -1;
    }
    return 0;
  }
  return -1;
}

int FSMktemp(const ustring& prefix, ustring& path) {
  TLOG(DEBUG, kLog, "FSMktemp: prefix [%s], path[%s]\n", prefix.c_str_utf8(), path.c_str_utf8());
  // The file is made exclusively: a name that exists already is drawn again, never emptied.
  for (int attempt = 0; attempt < 64; ++attempt) {
    ustring name = TmpNameGen::getInstance().getTmpPath(ustring(prefix.c_str_utf8()));
    if (name.empty()) {
      TLOG(ERR, kLog, "FSMktemp failed.\n");
      return -1;
    }
    // Cleared first, or an EEXIST left from earlier could pass for a name collision and cause a
    // needless retry.
    errno = 0;
    FILE* fp = _wfopen(name.c_str(), u"wx");
    if (!fp) {
      if (errno == EEXIST) continue;
      return -1;
    }
    // `path` is set only on success. The file stays behind, empty and closed, for the caller to
    // fill or delete.
    path = name;
    fclose(fp);
    return 0;
  }
  return -1;
}

int FSCreateTempPath(const ustring& prefix, ustring& path) {
  // Only a name is drawn and no file is made, so nothing reserves it; FSMktemp does create the
  // file. On failure `path` is left empty.
  path = TmpNameGen::getInstance().getTmpPath(prefix);
  return path.empty() ? -1 : 0;
}

int FSUTime(const ustring& path, int64_t, int64_t mtime) {
  uint32_t t = static_cast<uint32_t>(mtime);
  // FAT keeps write times in two-second steps, so an odd second is rounded down beforehand: 1001
  // becomes 1000.
  if (g_non_ntfs) t &= ~1u;
  FILETIME ft = w32::UInt64ToFileTime(static_cast<ULONGLONG>(t) * 10000000ULL + w32::kUnixEpochAsFileTime);
  HANDLE h = OpenItem(path, FILE_WRITE_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) {
    TLOG(ERR, kLog, "FSUTime: error code %d\n", static_cast<int>(GetLastError()));
    return -1;
  }
  // The two null pointers leave the creation and access times alone; the access time parameter of
  // FSUTime is not used.
  BOOL ok = SetFileTime(h, nullptr, nullptr, &ft);
  // Saved before CloseHandle, which may change the last error.
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) {
    TLOG(ERR, kLog, "FSUTime: error code %d\n", static_cast<int>(err));
    return -1;
  }
  return 0;
}

bool FSTimeEqual(int64_t a, int64_t b) {
  if (!g_non_ntfs) return a == b;
  int64_t d = a - b;
  // Allows for the rounding in FSUTime: 1001 equals the stored 1000, while 1000 and 1002 differ.
  // Equality is therefore not transitive, so it does not suit sorting or grouping.
  return d >= -1 && d <= 1;
}

int FSOpenDir(const ustring& path, int flag, DIR_HANDLE& dh) {
  dh.path = path;
  dh.flag = flag;
  // The disk is not touched yet: a missing folder shows up as -1 from the first FSReadDir, not
  // here.
  dh.handle = INVALID_HANDLE_VALUE;
  return 0;
}

// Returns 1 with an entry, 0 at the end and -1 on failure. Unlike ForEachEntry it also hands out
// "." and "..", which a recursive caller must skip.
int FSReadDir(DIR_HANDLE& dh, DIR_ENTRY& entry) {
  WIN32_FIND_DATAW fd;
  while (true) {
    // An invalid handle means the listing has not begun; the call that begins it already yields
    // the first entry. FSCloseDir leaves null instead, so a closed handle does not start over.
    if (dh.handle == INVALID_HANDLE_VALUE) {
      if (dh.path.empty()) return -1;
      HANDLE h = FindAll(dh.path, &fd);
      if (h == INVALID_HANDLE_VALUE) return -1;
      dh.handle = h;
    } else if (!FindNextFileW(dh.handle, &fd)) {
      return GetLastError() == ERROR_NO_MORE_FILES ? 0 : -1;
    }
    ustring name(fd.cFileName);
    if (NameUnusable(name, fd, "FSReadDir", dh.path)) continue;
    entry.type = TypeOf(fd.dwFileAttributes);
    // Without bit 0 of the flag, time and size are zero because they were not asked for, not
    // because the file is empty.
    if (dh.flag & 1) {
      entry.mtime = ToUnixSeconds(fd.ftLastWriteTime);
      entry.size = entry.type == FT_FILE ? JoinSize(fd.nFileSizeHigh, fd.nFileSizeLow) : 0;
    } else {
      entry.mtime = 0;
      entry.size = 0;
    }
    entry.name = name;
    return 1;
  }
}

void FSCloseDir(DIR_HANDLE& dh) {
  // Both values are tested, so a folder that was opened but not read, or already closed, can be
  // passed in.
  if (dh.handle != INVALID_HANDLE_VALUE && dh.handle != nullptr) FindClose(dh.handle);
  dh.handle = nullptr;
  dh.path.clear();
}

int FSGetRealPath(ustring& path) {
  TLOG(DEBUG, kLog, " org path [%s]\n", path.c_str_utf8());
  const DWORD kLen = 8192;
  std::u16string shortp(kLen, 0), longp(kLen, 0);
  ustring ext = get_extened_path(path);
  // Going to the short form and back to the long one makes Windows look up the components, which
  // brings back their stored names and case. The path must exist for this.
  DWORD n = GetShortPathNameW(ext.c_str(), &shortp[0], kLen);
  if (n == 0 || n >= kLen) {
    // A path not made yet is no fault: the callers fall back to its own form.
    const DWORD error = n == 0 ? GetLastError() : 0;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
      TLOG(DEBUG, kLog, "Cannot Get Short Path name for [%s].\n", path.c_str_utf8());
    else
      TLOG(ERR, kLog, "Cannot Get Short Path name for [%s].\n", path.c_str_utf8());
    return -1;
  }
  DWORD m = GetLongPathNameW(shortp.c_str(), &longp[0], kLen);
  // When the buffer is too small Windows returns the length it needs, so a value of kLen or more
  // means nothing usable was written.
  if (m == 0 || m >= kLen) return -1;
  longp.resize(m);
  size_t last = longp.find_last_not_of(u"\\/");
  // Indexes 0 to 3 hold the "\\?\" prefix, so a last character before 4 means that no path follows
  // it.
  if (last == std::u16string::npos || last < 4) {
    TLOG(ERR, kLog, "Unexpected error, Null path is resolved. path = [%s]\n", path.c_str_utf8());
    return -1;
  }
  // Cuts off the prefix and any trailing separators. For "\\?\C:\Dir\" `last` is 9, and 6 units
  // from index 4 give "C:\Dir".
  path = ustring(longp.substr(4, last - 3).c_str());
  TLOG(DEBUG, kLog, " get full path QQ [%s].\n", path.c_str_utf8());
  return 0;
}

int TraverseDir(const ustring& dir, int (*fn)(const ustring&, void*), void* pPriv) {
  if (dir.empty()) return -1;
  // The folder is handed to `fn` before its contents, and before it is known to be a folder: a
  // plain file or missing path gets this one call and then 0.
  if (fn(dir, pPriv) != 0) return -2;
  FILE_INFO info;
  if (FSStat(dir, info, true) != 0 || !info.isExist || info.type != FT_DIR) {
    TLOG(DEBUG, kLog, "TraverseDir: '%s' is not directory, stop here\n", dir.c_str_utf8());
    return 0;
  }
  bool listed = ForEachEntry(dir, "TraverseDir", [fn, pPriv](const ustring& child, DWORD attrs) {
    // A subfolder is passed to `fn` by the nested call, not here, so it is not visited twice. A
    // subfolder that cannot be listed stops this level as well.
    bool stop = IsRealFolder(attrs) ? TraverseDir(child, fn, pPriv) < 0 : fn(child, pPriv) != 0;
    if (stop) TLOG(NOTICE, kLog, "TraverseDir: stopped at '%s'\n", child.c_str_utf8());
    return !stop;
  });
  return listed ? 0 : -1;
}
