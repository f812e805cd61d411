// File and folder calls.
#include "w32_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "w32_change_notify.h"
#include "w32_error.h"
#include "w32_handle_table.h"
#include "w32_handles.h"
#include "w32_host.h"
#include "w32_lookup.h"
#include "w32_paths.h"
#include "w32_share.h"
#include "w32_text.h"
#include "w32_winsock.h"

namespace w32 {

namespace {

const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// An open file, folder or link. The rights are fixed when it is opened and checked by the calls
// themselves, since the descriptor may allow more or be absent. The device and inode pair
// identifies the item independently of its name.
struct FileObject : HandleObject {
  std::string host;   // host path at open time
  bool is_dir = false;
  bool is_link = false;  // the link itself was opened
  bool can_read = false;
  bool can_write = false;
  bool can_set_attrs = false;
  bool delete_on_close = false;
  // The claim that ShareAcquire registered for this handle, to be given back in Close. A handle
  // that needs no descriptor makes no claim and keeps 0.
  uint64_t share_token = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  struct stat st {};  // at open time; what a handle without a descriptor reports

  void Close() override {
    EndChangeNotify(this);
    ShareRelease(share_token);
    share_token = 0;
    if (delete_on_close) {
      struct stat st;
      // The path may name another item by now. Delete-on-close removes it only if device and inode
      // still match, and does so while the descriptor is open, so the inode number cannot have
      // been reused.
      if (w32::HostLstat(host.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) {
        if (is_dir && !is_link)
          rmdir(host.c_str());
        else
          unlink(host.c_str());
      }
    }
    HandleObject::Close();
  }

  // A path that reaches the open item even after it was renamed.
  std::string ItemPath() const {
    // A link, or a handle without a descriptor, has just its path from open time, which does not
    // follow a rename.
    if (is_link || fd < 0) return host;
    return "/proc/self/fd/" + std::to_string(fd);
  }
};

// State of one search between calls. A search for a plain name leaves dir null: its one result was
// delivered by FindFirstFileW and NextMatch then reports the end.
struct FindObject : HandleObject {
  DIR* dir = nullptr;
  std::string folder;
  std::u16string pattern;  // upper-cased
  int dots = 0;            // "." and ".." still to report: 2, 1, 0

  void Close() override {
    if (dir) closedir(dir);
    dir = nullptr;
  }
};

std::shared_ptr<FileObject> AsFile(HANDLE h) { return LookupHandleAs<FileObject>(h); }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// TRUE for a host call that gave 0, else FALSE with the last error from errno.
BOOL HostResult(int rc) {
  if (rc == 0) return TRUE;
  SetLastErrorFromErrno();
  return FALSE;
}

// A handle without data access that refuses no sharing needs no descriptor: it stands for
// the item at its path (and for the item seen at open time once the path names another).
bool StatOf(const FileObject& f, struct stat& st) {
  if (f.fd >= 0) {
    if (w32::HostFstat(f.fd, &st) == 0) return true;
    SetLastErrorFromErrno();
    return false;
  }
  int rc = f.is_link ? w32::HostLstat(f.host.c_str(), &st) : w32::HostStat(f.host.c_str(), &st);
  if (rc != 0 || st.st_dev != f.dev || st.st_ino != f.ino) st = f.st;
  return true;
}

// The status of a resolved item's folder that its look-up took, if any.
const struct stat* KnownFolder(const Resolved& r) { return r.parent_st_known ? &r.parent_st : nullptr; }

void SetNotFound(const Resolved& r) {
  SetLastError(r.parent_exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
}

// Looks up an item that must exist; false with the last error set otherwise.
bool ResolveExisting(LPCWSTR path, Resolved& r) {
  if (!Resolve(path, r)) return false;
  if (r.exists) return true;
  SetNotFound(r);
  return false;
}

// Win32 records hold 64-bit values as two words: 0x100000005 becomes high 1 and low 5.
void SplitSize(uint64_t size, DWORD& high, DWORD& low) {
  high = static_cast<DWORD>(size >> 32);
  low = static_cast<DWORD>(size & 0xFFFFFFFFu);
}

// The times and size that the find, attribute and handle records share. No creation time is
// kept on the host: the last write stands for it.
template <class Record>
void FillTimesAndSize(const struct stat& st, Record* d) {
  d->ftCreationTime = TimespecToFileTime(st.st_mtim);
  d->ftLastAccessTime = TimespecToFileTime(st.st_atim);
  d->ftLastWriteTime = TimespecToFileTime(st.st_mtim);
  SplitSize(S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0, d->nFileSizeHigh, d->nFileSizeLow);
}

void FillFindData(const std::string& host, const std::string& name, const struct stat& st,
                  WIN32_FIND_DATAW* d) {
  memset(d, 0, sizeof *d);
  d->dwFileAttributes = HostAttributes(host, st);
  FillTimesAndSize(st, d);
  if (S_ISLNK(st.st_mode)) d->dwReserved0 = IO_REPARSE_TAG_SYMLINK;
  // The "." and ".." entries are left out of the mount test, so listing inside a mounted folder
  // does not mark those two as mount points.
  if (!IsDotName(name.c_str()) && IsMountPoint(host, st)) {
    d->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    d->dwReserved0 = IO_REPARSE_TAG_MOUNT_POINT;
  }
  std::u16string w = HostNameToWide(name);
  // Leaves room for the closing zero, which the memset above has already put there. With MAX_PATH
  // at 260, a longer name is cut to 259 units.
  if (w.size() >= MAX_PATH) w.resize(MAX_PATH - 1);
  memcpy(d->cFileName, w.data(), w.size() * sizeof(WCHAR));
}

// Windows wildcard match on upper-cased text: '*' any run, '?' one unit.
bool WildMatch(const char16_t* p, const char16_t* pe, const char16_t* s, const char16_t* se) {
  const char16_t* star = nullptr;
  const char16_t* back = nullptr;
  while (s < se) {
    if (p < pe && (*p == u'?' || *p == *s)) {
      ++p;
      ++s;
    } else if (p < pe && *p == u'*') {
      star = p++;
      back = s;
    } else if (star) {
      p = star + 1;
      s = ++back;
    } else {
      return false;
    }
  }
  while (p < pe && *p == u'*') ++p;
  return p == pe;
}

// The pattern must already be folded; the host name is folded here, which makes the match ignore
// case. A lone "*" skips the conversion.
bool PatternMatches(const std::u16string& folded_pattern, const std::string& host_name) {
  if (folded_pattern == u"*") return true;
  std::u16string w = FoldName(HostNameToWide(host_name));
  return WildMatch(folded_pattern.data(), folded_pattern.data() + folded_pattern.size(), w.data(),
                   w.data() + w.size());
}

// Delivers the next entry: first "." and ".." while dots counts down from 2, then the folder's
// matching names. False means the end or a read error, told apart by the last error.
bool NextMatch(FindObject& f, WIN32_FIND_DATAW* data) {
  if (f.dots > 0) {
    std::string name = f.dots == 2 ? "." : "..";
    std::string path = f.dots == 2 ? f.folder : f.folder + "/..";
    --f.dots;
    struct stat st;
    if (w32::HostStat(path.c_str(), &st) == 0) {
      FillFindData(path, name, st, data);
      return true;
    }
  }
  if (!f.dir) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  while (true) {
    // readdir returns null both at the end and on failure. Clearing errno first is what lets the
    // two be told apart.
    errno = 0;
    struct dirent* e = readdir(f.dir);
    if (!e) {
      SetLastError(errno ? ErrnoToWin32(errno) : ERROR_NO_MORE_FILES);
      return false;
    }
    const char* n = e->d_name;
    // The host's own "." and ".." are skipped because the dots counter has already dealt with
    // them.
    if (IsDotName(n)) continue;
    if (!PatternMatches(f.pattern, n)) continue;
    struct stat st;
    if (w32::HostFstatat(dirfd(f.dir), n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    FillFindData(JoinHostPath(f.folder, n), n, st, data);
    return true;
  }
}

bool HasWildcards(const std::u16string& s) {
  return s.find(u'*') != std::u16string::npos || s.find(u'?') != std::u16string::npos;
}

// A link itself does not count as read-only, so a link to a read-only file can still be deleted or
// replaced.
bool IsReadOnly(const Resolved& r) {
  return r.exists && !S_ISLNK(r.st.st_mode) && (HostAttributes(r.host, r.st) & FILE_ATTRIBUTE_READONLY);
}

// A folder, or a link to one (which Windows also treats as a folder).
bool IsFolder(const Resolved& r) { return S_ISDIR(r.st.st_mode) || (S_ISLNK(r.st.st_mode) && IsHostFolder(r.host)); }

// True, with ERROR_SHARING_VIOLATION, when an open handle refuses the item's deletion.
bool DeleteRefused(const struct stat& st) {
  // Asks on behalf of an opener that wants DELETE and itself shares everything, so a conflict can
  // come only from what the existing handles refuse to share.
  if (!ShareWouldConflict(FileKey(st), DELETE, kShareAll)) return false;
  SetLastError(ERROR_SHARING_VIOLATION);
  return true;
}

// Removes an existing item (unlink or rmdir) unless it is read-only or an open handle refuses.
BOOL RemoveUnlessRefused(const Resolved& r, int (*remove_fn)(const char*)) {
  if (IsReadOnly(r)) return Fail(ERROR_ACCESS_DENIED);
  if (DeleteRefused(r.st)) return FALSE;
  return HostResult(remove_fn(r.host.c_str()));
}

// Where an OVERLAPPED call reads or writes; it then reports the count there too.
off_t OffsetOf(const OVERLAPPED* ov) {
  return ov ? static_cast<off_t>((static_cast<uint64_t>(ov->u.s.OffsetHigh) << 32) | ov->u.s.Offset) : 0;
}

// Both offset words at 0xFFFFFFFF ask for a write at the current end of the file.
bool AppendsAtEnd(const OVERLAPPED* ov) {
  return ov && ov->u.s.Offset == 0xFFFFFFFFu && ov->u.s.OffsetHigh == 0xFFFFFFFFu;
}

// Appends are made whole under a lock of the file (one of a fixed set, chosen by the file's
// identity), so that writes started one after another, also on several handles of one file,
// land in that order and never interleave.
std::mutex& AppendLock(dev_t dev, ino_t ino) {
  static std::mutex locks[64];
  return locks[(static_cast<uint64_t>(dev) * 31u + static_cast<uint64_t>(ino)) % 64];
}

// The event is set last, so a thread woken by it finds the status and count already written.
// GetOverlappedResult reads these two fields back.
void Complete(OVERLAPPED* ov, DWORD done, DWORD status = ERROR_SUCCESS) {
  if (!ov) return;
  ov->Internal = status;
  ov->InternalHigh = done;
  if (ov->hEvent != nullptr) SetEvent(ov->hEvent);
}

// A rename changes the folder, not the file, so the folder has to be flushed for the new name to
// survive a crash. This is best effort: a failure is not reported.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// Copies from the current positions to the end of the input. An interrupted read is repeated;
// other failures return false with the reason in errno, which callers must save before they close
// the descriptors.
bool CopyData(int in, int out) {
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(out, buf.data(), static_cast<size_t>(n))) return false;
  }
}

}  // namespace

// Returns 0, or -1 with errno set, and EEXIST means that the target name is taken. The kernel call
// tests and renames in one step.
int RenameNoReplace(const std::string& a, const std::string& b) {
#ifdef SYS_renameat2
  long r = syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 1 /* RENAME_NOREPLACE */);
  if (r == 0) return 0;
  // These two errors mean that the kernel or the file system lacks the call, so the check by hand
  // below takes over. Other errors are the real result of the rename.
  if (errno != EINVAL && errno != ENOSYS) return -1;
#endif
  struct stat st;
  // lstat looks at the name itself, so a link whose target is missing also counts as taken.
  if (w32::HostLstat(b.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(a.c_str(), b.c_str());
}

ULONGLONG FileTimeToUInt64(const FILETIME& ft) {
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME UInt64ToFileTime(ULONGLONG v) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// FILETIME counts steps of 100 ns from an earlier epoch, so seconds are multiplied by 10000000 and
// nanoseconds divided by 100: 1 s and 250 ns lie 10000002 steps after the Unix epoch. Times before
// the FILETIME epoch become 0.
FILETIME TimespecToFileTime(const struct timespec& ts) {
  int64_t v = static_cast<int64_t>(ts.tv_sec) * 10000000LL + ts.tv_nsec / 100 +
              static_cast<int64_t>(kUnixEpochAsFileTime);
  return UInt64ToFileTime(v < 0 ? 0 : static_cast<ULONGLONG>(v));
}

struct timespec FileTimeToTimespec(const FILETIME& ft) {
  int64_t v = static_cast<int64_t>(FileTimeToUInt64(ft)) - static_cast<int64_t>(kUnixEpochAsFileTime);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(v / 10000000LL);
  int64_t rem = v % 10000000LL;
  // Division rounds towards zero, but tv_nsec must not be negative. One step before the Unix epoch
  // has v = -1, giving 0 s and remainder -1; this turns it into -1 s and 9999999 steps, or
  // 999999900 ns.
  if (rem < 0) {
    rem += 10000000LL;
    --ts.tv_sec;
  }
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

// The closing zero is copied too, so out must hold size() + 1 units.
void CopyWide(const std::u16string& s, WCHAR* out) { memcpy(out, s.c_str(), (s.size() + 1) * sizeof(WCHAR)); }

// Gives the item's present path where a descriptor can tell it, else the one from open time. False
// means the handle is not a file, folder or link.
bool HandleHostPath(HANDLE h, std::string& host) {
  auto f = std::dynamic_pointer_cast<FileObject>(LookupHandle(h));
  if (!f) return false;
  host = f->host;
  if (!f->is_link && f->fd >= 0) {
    char buf[4096];
    ssize_t n = readlink(f->ItemPath().c_str(), buf, sizeof buf - 1);
    // readlink writes no closing zero, so its count sets the length.
    if (n > 0) host.assign(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace w32

using namespace w32;

// Opens in a fixed order: look up the path, settle existing or missing against the disposition,
// open the descriptor, claim sharing, and only then truncate. The handle is registered last, so a
// failure on the way leaves none behind.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags, HANDLE) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return FailHandle(ERROR_INVALID_PARAMETER);
  Resolved r;
  if (!Resolve(path, r)) return INVALID_HANDLE_VALUE;
  if (!r.exists && !r.parent_exists) return FailHandle(ERROR_PATH_NOT_FOUND);
  unsigned cls = ShareClassOf(access);
  bool want_read = cls & FILE_SHARE_READ;
  bool want_write = cls & FILE_SHARE_WRITE;
  bool follow = !(flags & FILE_FLAG_OPEN_REPARSE_POINT);
  bool existed = r.exists;
  struct stat st = r.st;
  // The look-up describes a link itself. Unless the caller asked for the link, the checks below
  // must judge its target, and a link whose target is missing fails here.
  if (existed && S_ISLNK(st.st_mode) && follow) {
    if (w32::HostStat(r.host.c_str(), &st) != 0) {
      SetLastErrorFromErrno();
      return INVALID_HANDLE_VALUE;
    }
  }
  bool is_link = existed && S_ISLNK(st.st_mode);
  bool is_dir = existed && (S_ISDIR(st.st_mode) || (is_link && IsHostFolder(r.host)));
  bool truncate = false;
  if (existed) {
    if (disposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
    // A folder opens only with FILE_FLAG_BACKUP_SEMANTICS and cannot be emptied or replaced by an
    // open.
    if (is_dir && (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || disposition == CREATE_ALWAYS ||
                   disposition == TRUNCATE_EXISTING))
      return FailHandle(ERROR_ACCESS_DENIED);
    truncate = !is_dir && S_ISREG(st.st_mode) && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
    if (!is_dir && !is_link && (want_write || truncate || (flags & FILE_FLAG_DELETE_ON_CLOSE)) &&
        (HostAttributes(r.host, st) & FILE_ATTRIBUTE_READONLY))
      return FailHandle(ERROR_ACCESS_DENIED);
    if (disposition == TRUNCATE_EXISTING && !want_write) return FailHandle(ERROR_INVALID_PARAMETER);
  } else if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
    return FailHandle(ERROR_FILE_NOT_FOUND);
  }

  auto obj = std::make_shared<FileObject>();
  obj->host = r.host;
  obj->is_dir = is_dir;
  obj->is_link = is_link;
  obj->can_set_attrs = (access & (FILE_WRITE_ATTRIBUTES | GENERIC_WRITE | GENERIC_ALL)) != 0;
  // No data access, nothing refused to others and nothing to change: such a handle gets no
  // descriptor and no sharing claim. The item's identity and status are kept, so that StatOf can
  // notice when the path later names something else.
  if (existed && cls == 0 && (share & 7u) == 7u && !truncate && !(flags & FILE_FLAG_DELETE_ON_CLOSE)) {
    obj->dev = st.st_dev;
    obj->ino = st.st_ino;
    obj->st = st;
    SetLastError(disposition == OPEN_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return RegisterHandle(obj);
  }
  int oflags = O_CLOEXEC;
  if (is_link) {
    oflags |= O_PATH | O_NOFOLLOW;
  } else if (is_dir) {
    oflags |= O_RDONLY | O_DIRECTORY;
  } else if (!want_read && !want_write && !truncate && existed) {
    // O_PATH gives a descriptor that identifies the file without needing permission to read it,
    // which suits a handle that has no data access.
    oflags |= O_PATH;
  } else {
    oflags |= want_read && want_write ? O_RDWR : (want_write || truncate ? O_WRONLY : O_RDONLY);
    if (!want_read && !want_write && truncate) oflags = (oflags & ~O_ACCMODE) | O_WRONLY;
    // The right to append without the right to write elsewhere becomes O_APPEND, so the host puts
    // each write at the end whatever the position is.
    if ((access & FILE_APPEND_DATA) && !(access & (FILE_WRITE_DATA | GENERIC_WRITE | GENERIC_ALL)))
      oflags |= O_APPEND;
    if (flags & FILE_FLAG_WRITE_THROUGH) oflags |= O_DSYNC;
    // Opening a FIFO can wait for its other end. O_NONBLOCK prevents that wait and is taken off
    // again after the open, so later reads and writes block as usual.
    if (existed && !S_ISREG(st.st_mode)) oflags |= O_NONBLOCK;
  }
  bool created = false;
  int fd;
  FolderStamp folder_before;
  if (!existed) {
    // The folder's state has to be taken before the open adds a name to it. NoteFolderChange gets
    // it once the file is really in place.
    folder_before = StampFolder(r.parent, KnownFolder(r));
    // O_EXCL makes the open fail if the name has appeared since the look-up, instead of quietly
    // opening an item that went through none of the checks above.
    fd = open(r.host.c_str(), (oflags & ~O_PATH) | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
      // Made by someone else since the lookup: decide again on the existing item.
      if (disposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
      return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
    }
    created = fd >= 0;
  } else {
    fd = open(r.host.c_str(), oflags);
  }
  if (fd < 0) {
    SetLastErrorFromErrno();
    return INVALID_HANDLE_VALUE;
  }
  if (oflags & O_NONBLOCK) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct stat fst;
  if (w32::HostFstat(fd, &fst) != 0) {
    SetLastErrorFromErrno();
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  obj->fd = fd;
  obj->can_read = want_read;
  obj->can_write = want_write;
  obj->delete_on_close = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  obj->dev = fst.st_dev;
  obj->ino = fst.st_ino;
  // Delete-on-close counts as asking for DELETE, so handles that do not share deletion refuse it
  // here.
  if (!ShareAcquire(FileKey(fst), access | (obj->delete_on_close ? DELETE : 0), share, obj->share_token)) {
    // The handle was refused, so closing it must not delete the file that others have open.
    obj->delete_on_close = false;
    close(fd);
    obj->fd = -1;
    return INVALID_HANDLE_VALUE;
  }
  // Truncation waits until sharing is granted. O_TRUNC in the open above would have emptied a file
  // that another handle protects.
  if (truncate && ftruncate(fd, 0) != 0) {
    SetLastErrorFromErrno();
    obj->Close();
    return INVALID_HANDLE_VALUE;
  }
  if (created) NoteFolderChange(r.parent, r.name, folder_before, kNameAdded);
  DWORD attrs = flags & kKeptAttributes;
  // Attributes from the flags apply to new or emptied contents. An existing file that is merely
  // opened keeps its own.
  if ((created || truncate) && attrs) SetHostAttributes(obj->ItemPath(), fst, attrs | FILE_ATTRIBUTE_ARCHIVE);
  // The call succeeds either way; ERROR_ALREADY_EXISTS is how the caller learns that the item was
  // there before.
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
  return RegisterHandle(obj);
}

// Without a record it reads at the descriptor's position and moves it; with one it uses pread,
// which leaves the position alone. A handle without a descriptor has can_read false and is turned
// away first.
BOOL ReadFile(HANDLE h, LPVOID buf, DWORD to_read, LPDWORD read_out, LPOVERLAPPED ov) {
  auto f = AsFile(h);
  if (read_out) *read_out = 0;
  if (!f) return FALSE;
  if (!f->can_read || f->is_dir) return Fail(f->is_dir ? ERROR_INVALID_FUNCTION : ERROR_ACCESS_DENIED);
  off_t off = OffsetOf(ov);
  DWORD done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < to_read) {
    ssize_t n = ov ? pread(f->fd, p + done, to_read - done, off + done) : read(f->fd, p + done, to_read - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      if (read_out) *read_out = done;
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read_out) *read_out = done;
  // The end of the file is an error only with a record. In a 10-byte file, 4 bytes asked at offset
  // 8 give 2 and success, at offset 10 they give ERROR_HANDLE_EOF. Without a record the latter is
  // success with a count of 0.
  const bool at_end = ov && done == 0 && to_read > 0;
  Complete(ov, done, at_end ? ERROR_HANDLE_EOF : ERROR_SUCCESS);
  if (at_end) return Fail(ERROR_HANDLE_EOF);
  return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD to_write, LPDWORD written, LPOVERLAPPED ov) {
  auto f = AsFile(h);
  if (written) *written = 0;
  if (!f) return FALSE;
  if (!f->can_write || f->is_dir) return Fail(ERROR_ACCESS_DENIED);
  // Declared out here so that an append keeps its lock until the write is finished, not just while
  // the size is read.
  std::unique_lock<std::mutex> append_guard;
  off_t off = OffsetOf(ov);
  if (AppendsAtEnd(ov)) {
    // The descriptor's file is the one it was opened on.
    append_guard = std::unique_lock<std::mutex>(AppendLock(f->dev, f->ino));
    struct stat st{};
    if (w32::HostFstat(f->fd, &st) != 0) {
      SetLastErrorFromErrno();
      Complete(ov, 0, GetLastError());
      return FALSE;
    }
    // Replaces the -1 that OffsetOf makes of the two all-ones words. In a 100-byte file, two such
    // appends of 10 bytes go to 100 and 110, because the second reads the size after the first has
    // written.
    off = st.st_size;
  }
  if (to_write > 0 && FullDiskRefuses(f->fd)) {
    SetLastError(ERROR_DISK_FULL);
    Complete(ov, 0, ERROR_DISK_FULL);
    return FALSE;
  }
  DWORD done = 0;
  const auto* p = static_cast<const char*>(buf);
  // The host may take fewer bytes than offered, so the loop goes on with the rest. On failure the
  // count tells how much was written before it.
  while (done < to_write) {
    ssize_t n = ov ? pwrite(f->fd, p + done, to_write - done, off + done) : write(f->fd, p + done, to_write - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      if (written) *written = done;
      Complete(ov, done, GetLastError());
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  Complete(ov, done);
  return TRUE;
}

BOOL GetOverlappedResult(HANDLE h, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait) {
  if (transferred) *transferred = 0;
  if (!ov) return Fail(ERROR_INVALID_PARAMETER);
  auto f = AsFile(h);
  if (!f) return FALSE;
  BOOL result = FALSE;
  // Change notifications can still be pending, so they are asked first. A false return means that
  // the record belongs to file IO.
  if (ChangeNotifyResult(f.get(), ov, transferred, wait, result)) return result;
  // File IO here completes inside the call that started it, so the record is final by now
  // and waiting or not gives the same answer.
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  // Internal holds the Win32 code that Complete stored, so it can be handed on as the last error.
  if (ov->Internal != ERROR_SUCCESS) return Fail(static_cast<DWORD>(ov->Internal));
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
  auto f = AsFile(h);
  if (!f) return FALSE;
  if (!f->can_write) return Fail(ERROR_ACCESS_DENIED);
  return HostResult(fsync(f->fd));
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER new_pos, DWORD method) {
  auto f = AsFile(h);
  if (!f) return FALSE;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0 || f->is_link || f->is_dir) return Fail(ERROR_INVALID_PARAMETER);
  off_t r = lseek(f->fd, static_cast<off_t>(distance.QuadPart), whence);
  // With whence already checked, EINVAL from lseek means that the resulting position is out of
  // range, such as before the start of the file.
  if (r < 0) return Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrnoToWin32(errno));
  if (new_pos) new_pos->QuadPart = r;
  return TRUE;
}

// Without a high word the distance is signed, so -1 is one byte back. With a high word of 0 the
// same bits are an unsigned low half, 4294967295 bytes forward.
DWORD SetFilePointer(HANDLE h, LONG distance, LONG* distance_high, DWORD method) {
  LARGE_INTEGER d, out;
  d.QuadPart = distance_high ? ((static_cast<LONGLONG>(*distance_high) << 32) | static_cast<DWORD>(distance))
                             : static_cast<LONGLONG>(distance);
  if (!SetFilePointerEx(h, d, &out, method)) return INVALID_SET_FILE_POINTER;
  if (distance_high) *distance_high = out.u.HighPart;
  // A valid position can have a low word equal to INVALID_SET_FILE_POINTER. The cleared last error
  // lets the caller tell that from a failure.
  SetLastError(ERROR_SUCCESS);
  return out.u.LowPart;
}

BOOL GetFileSizeEx(HANDLE h, PLARGE_INTEGER size) {
  auto f = AsFile(h);
  if (!f || !size) return FALSE;
  struct stat st;
  if (!StatOf(*f, st)) return FALSE;
  size->QuadPart = S_ISREG(st.st_mode) ? st.st_size : 0;
  return TRUE;
}

// The current position becomes the size. At position 100 a 250-byte file is cut to 100 bytes, and
// a 40-byte file grows to 100 with zero bytes.
BOOL SetEndOfFile(HANDLE h) {
  auto f = AsFile(h);
  if (!f) return FALSE;
  if (!f->can_write) return Fail(ERROR_ACCESS_DENIED);
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  return HostResult(pos < 0 ? -1 : ftruncate(f->fd, pos));
}

DWORD GetFileType(HANDLE h) {
  auto obj = LookupHandle(h);
  // A file handle opened without data access may have no descriptor to examine, yet it still
  // stands for an item on disk.
  if (obj && obj->fd < 0 && std::dynamic_pointer_cast<FileObject>(obj)) return FILE_TYPE_DISK;
  if (!obj || obj->fd < 0) return FILE_TYPE_UNKNOWN;
  struct stat st;
  if (w32::HostFstat(obj->fd, &st) != 0) return FILE_TYPE_UNKNOWN;
  if (S_ISCHR(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  SetLastError(ERROR_SUCCESS);
  return FILE_TYPE_DISK;
}

namespace {

void FillHandleInformation(const FileObject* f, const struct stat& st, LPBY_HANDLE_FILE_INFORMATION info) {
  memset(info, 0, sizeof *info);
  info->dwFileAttributes = HostAttributes(f->is_link ? f->host : f->ItemPath(), st);
  // The link's own status does not say what it leads to, so the folder attribute is added by
  // looking at its target.
  if (f->is_link && IsHostFolder(f->host)) info->dwFileAttributes |= FILE_ATTRIBUTE_DIRECTORY;
  // The host folder of a drive may be a mount point too, but a drive root is not reported as one.
  if (!f->is_link && IsMountPoint(f->ItemPath(), st) && !IsDriveFolder(f->host))
    info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  FillTimesAndSize(st, info);
  info->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  // Volume number and file index come from device and inode, so two handles on one file give equal
  // values, which callers can compare to recognise it.
  SplitSize(static_cast<uint64_t>(st.st_ino), info->nFileIndexHigh, info->nFileIndexLow);
}

}  // namespace

BOOL GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  auto f = AsFile(h);
  if (!f || !info) return FALSE;
  struct stat st;
  if (!StatOf(*f, st)) return FALSE;
  FillHandleInformation(f.get(), st, info);
  return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info, DWORD size) {
  // Only the basic record is supported. The size is checked before anything is written to the
  // caller's buffer.
  if (info_class != FileBasicInfo || info == nullptr || size < sizeof(FILE_BASIC_INFO))
    return Fail(ERROR_INVALID_PARAMETER);
  auto f = AsFile(h);
  if (!f) return FALSE;
  // One status for every field: a change between two looks would mix two states.
  struct stat st;
  if (!StatOf(*f, st)) return FALSE;
  BY_HANDLE_FILE_INFORMATION bi;
  FillHandleInformation(f.get(), st, &bi);
  auto* out = static_cast<FILE_BASIC_INFO*>(info);
  memset(out, 0, sizeof *out);
  out->CreationTime.QuadPart = static_cast<LONGLONG>(FileTimeToUInt64(bi.ftCreationTime));
  out->LastAccessTime.QuadPart = static_cast<LONGLONG>(FileTimeToUInt64(bi.ftLastAccessTime));
  out->LastWriteTime.QuadPart = static_cast<LONGLONG>(FileTimeToUInt64(bi.ftLastWriteTime));
  out->ChangeTime.QuadPart = static_cast<LONGLONG>(FileTimeToUInt64(TimespecToFileTime(st.st_ctim)));
  out->FileAttributes = bi.dwFileAttributes;
  return TRUE;
}

BOOL GetFileTime(HANDLE h, LPFILETIME creation, LPFILETIME access, LPFILETIME write) {
  auto f = AsFile(h);
  if (!f) return FALSE;
  struct stat st;
  if (!StatOf(*f, st)) return FALSE;
  if (creation) *creation = TimespecToFileTime(st.st_mtim);
  if (access) *access = TimespecToFileTime(st.st_atim);
  if (write) *write = TimespecToFileTime(st.st_mtim);
  return TRUE;
}

// The creation time passed in is not used, as the host keeps none. UTIME_OMIT leaves a time as it
// is, and both a null pointer and a zero FILETIME ask for that.
BOOL SetFileTime(HANDLE h, const FILETIME*, const FILETIME* access, const FILETIME* write) {
  auto f = AsFile(h);
  if (!f) return FALSE;
  if (!f->can_set_attrs) return Fail(ERROR_ACCESS_DENIED);
  struct timespec ts[2];
  ts[0].tv_nsec = UTIME_OMIT;
  ts[1].tv_nsec = UTIME_OMIT;
  ts[0].tv_sec = ts[1].tv_sec = 0;
  if (access && FileTimeToUInt64(*access) != 0) ts[0] = FileTimeToTimespec(*access);
  if (write && FileTimeToUInt64(*write) != 0) ts[1] = FileTimeToTimespec(*write);
  // Goes by path because a descriptor opened with O_PATH cannot be used to set times. The path
  // through /proc still reaches the open item after a rename.
  return HostResult(utimensat(AT_FDCWD, f->ItemPath().c_str(), ts, f->is_link ? AT_SYMLINK_NOFOLLOW : 0));
}

BOOL DeleteFileW(LPCWSTR path) {
  Resolved r;
  if (!ResolveExisting(path, r)) return FALSE;
  // A link to a folder counts as a folder here; RemoveDirectoryW is the call that removes it.
  if (r.is_root || IsFolder(r)) return Fail(ERROR_ACCESS_DENIED);
  FolderStamp before = StampFolder(r.parent);
  if (!RemoveUnlessRefused(r, unlink)) return FALSE;
  NoteFolderChange(r.parent, r.name, before, kNameGone);
  return TRUE;
}

namespace {

// The drive letter of a resolved Windows path (upper case), 0 when it names none.
char16_t DriveOf(const std::u16string& win) {
  if (win.size() < 2 || win[1] != u':') return 0;
  char16_t c = win[0];
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// A rename refused as the host refuses one across devices.
int CrossDevice() {
  errno = EXDEV;
  return -1;
}

}  // namespace

// Renames where it can and copies a regular file across volumes where it may. There are three
// cases: the target is the source itself, another existing item, or a free name. Both folders are
// stamped before anything changes, so the notes at the end can be given their earlier state.
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  Resolved rf, rt;
  if (!ResolveExisting(from, rf)) return FALSE;
  if (!Resolve(to, rt)) return FALSE;
  if (!rt.exists && !rt.parent_exists) return Fail(ERROR_PATH_NOT_FOUND);
  if (rf.is_root || rt.is_root) return Fail(ERROR_ACCESS_DENIED);
  // A move takes the source's name away, so it needs the same consent from open handles as a
  // deletion.
  if (DeleteRefused(rf.st)) return FALSE;
  // The name as the caller gave it (a case-only rename keeps the new case).
  std::string given_name;
  {
    Resolved raw;
    if (!Resolve(to, raw, kResolveNoLookup)) return FALSE;
    given_name = raw.name;
  }
  std::string dest_given = JoinHostPath(rt.parent, given_name);
  FolderStamp from_before = StampFolder(rf.parent);
  FolderStamp to_before = rt.parent == rf.parent ? from_before : StampFolder(rt.parent, KnownFolder(rt));
  // Two drive letters are two volumes, wherever their host folders lie.
  const bool other_drive = DriveOf(rf.win) != DriveOf(rt.win);
  int rc;
  // What a rename left of the two names, where it is certain: the source's name goes with any
  // rename between two items (not with one of an item onto itself, a hard link of it, nor
  // with a copy whose removal of the source may fail), and a name that was free is taken.
  NameAfter from_after = kNameUnknown, to_after = kNameUnknown;
  if (rt.exists && rt.st.st_dev == rf.st.st_dev && rt.st.st_ino == rf.st.st_ino && !other_drive) {
    // The same item: nothing to do, or a change of case.
    if (rf.host == dest_given) return TRUE;
    rc = rename(rf.host.c_str(), dest_given.c_str());
  } else if (rt.exists) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) return Fail(ERROR_ALREADY_EXISTS);
    // Replacing works for files only: neither a folder as target nor a folder as source is
    // accepted, whatever the flags.
    if (IsFolder(rt) || S_ISDIR(rf.st.st_mode) || IsReadOnly(rt)) return Fail(ERROR_ACCESS_DENIED);
    if (DeleteRefused(rt.st)) return FALSE;
    rc = other_drive ? CrossDevice() : rename(rf.host.c_str(), rt.host.c_str());
    if (rc == 0) from_after = kNameGone;
    // The old item was replaced under its stored name, to avoid two names that differ only in
    // case. This second step gives the name the case asked for; the move stands even if it fails.
    if (rc == 0 && rt.host != dest_given) RenameNoReplace(rt.host, dest_given);
  } else {
    rc = other_drive ? CrossDevice() : RenameNoReplace(rf.host, dest_given);
    // The name was free at look-up but has been taken since. It is left alone, even with
    // MOVEFILE_REPLACE_EXISTING.
    if (rc != 0 && errno == EEXIST) return Fail(ERROR_ALREADY_EXISTS);
    if (rc == 0) {
      from_after = kNameGone;
      if (rt.name == given_name) to_after = kNameAdded;
    }
  }
  if (rc != 0 && errno == EXDEV) {
    if (!(flags & MOVEFILE_COPY_ALLOWED) || !S_ISREG(rf.st.st_mode)) return Fail(ERROR_NOT_SAME_DEVICE);
    int in = open(rf.host.c_str(), O_RDONLY | O_CLOEXEC);
    int out = in < 0 ? -1 : open(dest_given.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, rf.st.st_mode & 0777);
    bool ok = in >= 0 && out >= 0 && CopyData(in, out);
    // Closing may change errno, so the reason for a failed copy is saved first.
    int e = errno;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (!ok) {
      errno = e;
      SetLastErrorFromErrno();
      return FALSE;
    }
    // Writing gave the copy new times, so it gets those the source had at look-up.
    struct timespec ts[2] = {rf.st.st_atim, rf.st.st_mtim};
    utimensat(AT_FDCWD, dest_given.c_str(), ts, 0);
    unlink(rf.host.c_str());
    rc = 0;
  }
  if (!HostResult(rc)) return FALSE;
  NoteFolderChange(rf.parent, rf.name, from_before, from_after);
  if (rt.parent == rf.parent) to_before = from_before;
  NoteFolderChange(rt.parent, rt.name, to_before, to_after);
  // The target may have been found under another case, so the name as given is noted as well.
  if (given_name != rt.name) NoteFolderChange(rt.parent, given_name, to_before);
  if (flags & MOVEFILE_WRITE_THROUGH) SyncFolder(rt.parent);
  return TRUE;
}

// May copy across volumes but does not replace: an existing target other than the source itself
// fails with ERROR_ALREADY_EXISTS.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to) { return MoveFileExW(from, to, MOVEFILE_COPY_ALLOWED); }

// Uses CreateFileW for both ends, so its checks for sharing, read-only files and existing targets
// apply here too. The target is shared with nobody while it is being filled.
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL fail_if_exists) {
  HANDLE in = CreateFileW(from, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return FALSE;
  HANDLE out = CreateFileW(to, GENERIC_WRITE, 0, nullptr, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    // Closing the source may overwrite the last error, so the reason the target failed to open is
    // put back afterwards.
    DWORD e = GetLastError();
    CloseHandle(in);
    SetLastError(e);
    return FALSE;
  }
  auto fi = AsFile(in);
  auto fo = AsFile(out);
  bool ok = CopyData(fi->fd, fo->fd);
  DWORD e = ok ? 0 : SetLastErrorFromErrno();
  if (ok) {
    struct stat st;
    if (w32::HostFstat(fi->fd, &st) == 0) {
      // Set after the data, because writing would change the modification time again.
      struct timespec ts[2] = {st.st_atim, st.st_mtim};
      futimens(fo->fd, ts);
    }
  }
  CloseHandle(in);
  CloseHandle(out);
  SetLastError(e);
  return ok ? TRUE : FALSE;
}

// With MAX_PATH at 260 the limit is 248: an unprefixed path of 247 units passes and one of 248 is
// refused.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
  // Without the long prefix, a folder path must leave room for an 8.3 name.
  if (path && !HasLongPrefix(path) && WideLength(path) >= MAX_PATH - 12)
    return Fail(ERROR_FILENAME_EXCED_RANGE);
  Resolved r;
  if (!Resolve(path, r)) return FALSE;
  if (r.exists) return Fail(ERROR_ALREADY_EXISTS);
  if (!r.parent_exists) return Fail(ERROR_PATH_NOT_FOUND);
  FolderStamp before = StampFolder(r.parent, KnownFolder(r));
  if (mkdir(r.host.c_str(), 0777) != 0) {
    // The parent existed at look-up, so ENOENT now means that it has gone since. The flag makes
    // that ERROR_PATH_NOT_FOUND.
    SetLastErrorFromErrno(true);
    return FALSE;
  }
  NoteFolderChange(r.parent, r.name, before, kNameAdded);
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  Resolved r;
  if (!ResolveExisting(path, r)) return FALSE;
  if (r.is_root) return Fail(ERROR_ACCESS_DENIED);
  if (!IsFolder(r)) return Fail(ERROR_DIRECTORY);
  // A folder link goes, its target stays.
  FolderStamp before = StampFolder(r.parent);
  BOOL ok = S_ISLNK(r.st.st_mode) ? HostResult(unlink(r.host.c_str())) : RemoveUnlessRefused(r, rmdir);
  if (ok) NoteFolderChange(r.parent, r.name, before, kNameGone);
  return ok;
}

DWORD GetFileAttributesW(LPCWSTR path) {
  Resolved r;
  if (!ResolveExisting(path, r)) return INVALID_FILE_ATTRIBUTES;
  return HostAttributes(r.host, r.st) | (!r.is_root && IsMountPoint(r.host, r.st) ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (level != GetFileExInfoStandard || !info) return Fail(ERROR_INVALID_PARAMETER);
  Resolved r;
  if (!ResolveExisting(path, r)) return FALSE;
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  d->dwFileAttributes =
      HostAttributes(r.host, r.st) | (!r.is_root && IsMountPoint(r.host, r.st) ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
  FillTimesAndSize(r.st, d);
  return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
  Resolved r;
  if (!ResolveExisting(path, r)) return FALSE;
  // FILE_ATTRIBUTE_NORMAL on its own means that no attributes are set, so it becomes an empty set.
  if (attributes == FILE_ATTRIBUTE_NORMAL) attributes = 0;
  return SetHostAttributes(r.host, r.st, attributes) ? TRUE : FALSE;
}

// A last part with wildcards opens the folder and scans it; a plain name is answered from the
// look-up alone. The pattern is taken from a second resolve without look-up, so it is the text the
// caller gave.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (!data) return FailHandle(ERROR_INVALID_PARAMETER);
  Resolved r;
  if (!Resolve(pattern, r, kResolveWildcards)) return INVALID_HANDLE_VALUE;
  Resolved raw;
  Resolve(pattern, raw, kResolveNoLookup | kResolveWildcards);
  std::u16string last = raw.wname;
  auto f = std::make_shared<FindObject>();
  if (!r.is_root && HasWildcards(last)) {
    if (!r.parent_exists) return FailHandle(ERROR_PATH_NOT_FOUND);
    f->folder = r.parent;
    f->pattern = FoldName(last);
    // "*.*" also has to match names without a dot, such as "Makefile", so it is treated as "*".
    if (f->pattern == u"*.*") f->pattern.assign(1, u'*');
    f->dir = opendir(f->folder.c_str());
    if (!f->dir) {
      SetLastErrorFromErrno(true);
      return INVALID_HANDLE_VALUE;
    }
    // A drive root lists no "." and "..".
    bool root = false;
    for (char l : MappedDrives()) {
      std::string top = DriveHostFolder(l);
      if (top == f->folder) root = true;
    }
    // The dot entries are reported when the pattern matches "..": "*" brings both, "*.TXT"
    // neither.
    if (!root && WildMatch(f->pattern.data(), f->pattern.data() + f->pattern.size(), u"..", u".." + 2)) f->dots = 2;
    if (!NextMatch(*f, data)) {
      DWORD e = GetLastError();
      f->Close();
      // For the first call an empty result means that nothing matched, so the end-of-list code is
      // turned into ERROR_FILE_NOT_FOUND. Other errors pass through.
      SetLastError(e == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : e);
      return INVALID_HANDLE_VALUE;
    }
  } else {
    if (!r.exists || r.is_root || r.trailing_sep) {
      if (r.exists)
        SetLastError(ERROR_FILE_NOT_FOUND);
      else
        SetNotFound(r);
      return INVALID_HANDLE_VALUE;
    }
    FillFindData(r.host, r.name, r.st, data);
  }
  SetLastError(ERROR_SUCCESS);
  return RegisterHandle(f);
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
  auto f = LookupHandleAs<FindObject>(find);
  if (!f) return FALSE;
  if (!data) return Fail(ERROR_INVALID_HANDLE);
  return NextMatch(*f, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find) {
  // The type is checked first, so a file handle passed here by mistake is not closed.
  if (!LookupHandleAs<FindObject>(find)) return FALSE;
  return CloseHandle(find);
}

namespace {

// Returns the length without the closing zero when the text fits, else the size needed with it,
// and writes nothing. For the 4 units of "C:\A", a buffer of 4 gives 5 and a buffer of 5 gives 4.
DWORD CopyOut(const std::u16string& s, LPWSTR out, DWORD out_len) {
  if (!out || out_len <= s.size()) return static_cast<DWORD>(s.size() + 1);
  CopyWide(s, out);
  return static_cast<DWORD>(s.size());
}

// Serves the short and the long form alike: both are the full path as resolved. The item must
// exist, else the result is 0 with the last error set.
DWORD StoredForm(LPCWSTR path, LPWSTR out, DWORD out_len) {
  Resolved r;
  if (!ResolveExisting(path, r)) return 0;
  std::u16string s = (r.prefixed ? u"\\\\?\\" : u"") + r.win;
  if (r.trailing_sep && !r.is_root) s += u'\\';
  SetLastError(ERROR_SUCCESS);
  return CopyOut(s, out, out_len);
}

}  // namespace

DWORD GetShortPathNameW(LPCWSTR path, LPWSTR out, DWORD out_len) { return StoredForm(path, out, out_len); }
DWORD GetLongPathNameW(LPCWSTR path, LPWSTR out, DWORD out_len) { return StoredForm(path, out, out_len); }

// Works on the text without looking at the disk, so the item need not exist.
DWORD GetFullPathNameW(LPCWSTR path, DWORD out_len, LPWSTR out, LPWSTR* file_part) {
  Resolved r;
  if (!Resolve(path, r, kResolveNoLookup | kResolveWildcards)) return 0;
  std::u16string s = (r.prefixed ? u"\\\\?\\" : u"") + r.win;
  DWORD n = CopyOut(s, out, out_len);
  // n < out_len holds only when the text was copied, so file_part does not point into an unwritten
  // buffer. For "C:\A\B.TXT" the last backslash is at 4 and the part starts at out + 5; a path
  // ending in a backslash gives null.
  if (file_part && out && n < out_len) {
    size_t cut = s.find_last_of(u'\\');
    *file_part = (cut == std::u16string::npos || cut + 1 >= s.size()) ? nullptr : out + cut + 1;
  }
  return n;
}
