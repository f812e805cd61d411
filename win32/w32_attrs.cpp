// DOS attributes, kept in a user extended attribute of the host item so that they survive a
// restart. Values are cached by inode while the inode's change time shows no later change.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "w32_error.h"
#include "w32_files.h"
#include "w32_host.h"
#include "w32_lookup.h"

namespace w32 {

namespace {

const char kAttrName[] = "user.w32.attrib";
const size_t kCacheMax = 1 << 17;

struct Entry {
  struct timespec ctime;
  int64_t stored;  // -1: none stored
};

std::mutex g_lock;
std::unordered_map<InodeKey, Entry, InodeKeyHash>& Cache() {
  static auto* c = new std::unordered_map<InodeKey, Entry, InodeKeyHash>;
  return *c;
}

// -1 when no value is stored (or the item cannot hold one).
int64_t ReadStored(const std::string& host, const struct stat& st) {
  InodeKey k{st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = Cache().find(k);
    if (it != Cache().end() && SameTime(it->second.ctime, st.st_ctim)) return it->second.stored;
  }
  char buf[32];
  ssize_t n = getxattr(host.c_str(), kAttrName, buf, sizeof buf - 1);
  int64_t v = -1;
  if (n > 0) {
    buf[n] = 0;
    v = static_cast<int64_t>(strtoul(buf, nullptr, 10) & kKeptAttributes);
  }
  if (SettledForCache(st.st_ctim)) {
    std::lock_guard<std::mutex> g(g_lock);
    if (Cache().size() >= kCacheMax) Cache().clear();
    Cache()[k] = Entry{st.st_ctim, v};
  }
  return v;
}

// A regular file without any write bit is read-only whatever is stored.
bool NoWriteBit(const struct stat& st) { return !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)); }

void Forget(const struct stat& st) {
  std::lock_guard<std::mutex> g(g_lock);
  Cache().erase(InodeKey{st.st_dev, st.st_ino});
}

}  // namespace

DWORD HostAttributes(const std::string& host, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT | (IsHostFolder(host) ? FILE_ATTRIBUTE_DIRECTORY : 0);
  if (S_ISDIR(st.st_mode)) {
    int64_t v = ReadStored(host, st);
    return FILE_ATTRIBUTE_DIRECTORY | (v > 0 ? static_cast<DWORD>(v) : 0);
  }
  if (!S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_DEVICE;
  int64_t v = ReadStored(host, st);
  DWORD a = v >= 0 ? static_cast<DWORD>(v) : FILE_ATTRIBUTE_ARCHIVE;
  if (NoWriteBit(st)) a |= FILE_ATTRIBUTE_READONLY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

bool SetHostAttributes(const std::string& host, const struct stat& st, DWORD attrs) {
  // A link keeps no attributes of its own here.
  if (S_ISLNK(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  DWORD v = attrs & kKeptAttributes;
  DWORD deflt = S_ISREG(st.st_mode) ? FILE_ATTRIBUTE_ARCHIVE : 0;
  int rc;
  if (v == deflt) {
    rc = removexattr(host.c_str(), kAttrName);
    if (rc != 0 && errno == ENODATA) rc = 0;
  } else {
    char buf[16];
    int n = snprintf(buf, sizeof buf, "%u", v);
    rc = setxattr(host.c_str(), kAttrName, buf, static_cast<size_t>(n), 0);
  }
  Forget(st);
  bool no_xattrs = rc != 0 && (errno == ENOTSUP || errno == EOPNOTSUPP);
  if (rc != 0 && !no_xattrs) {
    SetLastErrorFromErrno();
    return false;
  }
  if (no_xattrs) {
    // Nothing can be stored here: a file's READONLY lives in its write bits, the rest is lost,
    // so asking for more fails before anything changes.
    DWORD lost = v & ~deflt & (S_ISREG(st.st_mode) ? ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY) : ~0u);
    if (lost) {
      SetLastError(ERROR_NOT_SUPPORTED);
      return false;
    }
    if ((v & FILE_ATTRIBUTE_READONLY) && !NoWriteBit(st)) {
      if (chmod(host.c_str(), (st.st_mode & 07777) & ~(S_IWUSR | S_IWGRP | S_IWOTH)) != 0) {
        SetLastErrorFromErrno();
        return false;
      }
      return true;
    }
  }
  // The stored value is right by now; clearing READONLY of a file without write permission
  // gives the owner write permission back. A failure here leaves the file read-only, so it
  // is a failure of the whole call.
  if (S_ISREG(st.st_mode) && !(v & FILE_ATTRIBUTE_READONLY) && NoWriteBit(st)) {
    if (chmod(host.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
  }
  return true;
}

}  // namespace w32
