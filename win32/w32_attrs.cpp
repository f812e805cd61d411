// DOS attributes, kept in a user extended attribute of the host item so that they survive a
// restart. Values are cached by inode while the inode's change time shows no later change.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "w32_error.h"
#include "w32_files.h"

namespace w32 {

namespace {

const char kAttrName[] = "user.w32.attrib";
const DWORD kStoredMask = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
const size_t kCacheMax = 1 << 17;

struct Key {
  dev_t dev;
  ino_t ino;
  bool operator==(const Key& o) const { return dev == o.dev && ino == o.ino; }
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(k.ino) * 0x9E3779B97F4A7C15ull ^ k.dev);
  }
};
struct Entry {
  struct timespec ctime;
  int64_t stored;  // -1: none stored
};

std::mutex g_lock;
std::unordered_map<Key, Entry, KeyHash>& Cache() {
  static auto* c = new std::unordered_map<Key, Entry, KeyHash>;
  return *c;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// -1 when no value is stored (or the item cannot hold one).
int64_t ReadStored(const std::string& host, const struct stat& st) {
  Key k{st.st_dev, st.st_ino};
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
    v = static_cast<int64_t>(strtoul(buf, nullptr, 10) & kStoredMask);
  }
  // A change in the same tick of the coarse clock would leave the change time as it is, so
  // only items unchanged for a while are cached.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (st.st_ctim.tv_sec + 2 < now.tv_sec) {
    std::lock_guard<std::mutex> g(g_lock);
    if (Cache().size() >= kCacheMax) Cache().clear();
    Cache()[k] = Entry{st.st_ctim, v};
  }
  return v;
}

void Forget(const struct stat& st) {
  std::lock_guard<std::mutex> g(g_lock);
  Cache().erase(Key{st.st_dev, st.st_ino});
}

}  // namespace

DWORD HostAttributes(const std::string& host, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    DWORD a = FILE_ATTRIBUTE_REPARSE_POINT;
    struct stat target;
    if (stat(host.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    return a;
  }
  if (S_ISDIR(st.st_mode)) {
    int64_t v = ReadStored(host, st);
    return FILE_ATTRIBUTE_DIRECTORY | (v > 0 ? static_cast<DWORD>(v) : 0);
  }
  if (!S_ISREG(st.st_mode)) return FILE_ATTRIBUTE_DEVICE;
  int64_t v = ReadStored(host, st);
  DWORD a = v >= 0 ? static_cast<DWORD>(v) : FILE_ATTRIBUTE_ARCHIVE;
  if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) a |= FILE_ATTRIBUTE_READONLY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

bool SetHostAttributes(const std::string& host, const struct stat& st, DWORD attrs) {
  // A link keeps no attributes of its own here.
  if (S_ISLNK(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  DWORD v = attrs & kStoredMask;
  if (S_ISREG(st.st_mode) && !(v & FILE_ATTRIBUTE_READONLY) &&
      !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) {
    if (chmod(host.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) {
      SetLastErrorFromErrno();
      return false;
    }
  }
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
  if (rc != 0) {
    SetLastErrorFromErrno();
    return false;
  }
  return true;
}

}  // namespace w32
