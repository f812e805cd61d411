// Share modes. Opens of this process are checked against a table; opens of other processes
// against byte-range locks (open-file-description locks) in one lock file of the user's
// runtime folder: every open file owns a slot of bytes there, and an open holds a shared lock
// on the byte of each access it has and of each share it refuses. A guard byte makes the
// test and the taking of the locks one step across processes.
#include "w32_share.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "w32_error.h"
#include "w32_files.h"
#include "w32_host.h"

namespace w32 {

namespace {

struct Open {
  uint64_t token;
  unsigned access;
  unsigned share;
};

struct State {
  std::mutex lock;
  std::unordered_map<uint64_t, std::vector<Open>> opens;  // by file key
  std::unordered_map<uint64_t, uint64_t> token_key;       // token -> file key
  std::unordered_map<off_t, int> held;                    // lock byte -> use count
  uint64_t next_token = 1;
  int fd = -1;
  bool tried = false;
  std::string dir;  // runtime folder of `fd`
};

State& S() {
  static State* s = new State;
  return *s;
}

void AfterFork() {
  // The child shares the parent's lock-file description; it needs one of its own, and the
  // parent's opens are not its own.
  State& s = S();
  new (&s.lock) std::mutex();
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.tried = false;
  s.opens.clear();
  s.token_key.clear();
  s.held.clear();
}

std::string RuntimeFolder() {
  const char* env = getenv("WIN32_RUNTIME_DIR");
  if (env && *env) return env;
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  if (xdg && *xdg) return std::string(xdg) + "/win32";
  return "/tmp/.win32-" + std::to_string(getuid());
}

int LockFd(State& s) {
  std::string dir = RuntimeFolder();
  if (s.tried && dir == s.dir) return s.fd;
  if (s.fd >= 0) close(s.fd);
  s.fd = -1;
  s.held.clear();
  s.tried = true;
  s.dir = dir;
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, AfterFork); });
  mkdir(dir.c_str(), 0700);
  struct stat st;
  // A folder of another user (or a link to one) is not trusted: share modes then hold
  // within this process only.
  if (w32::HostLstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return -1;
  s.fd = open((dir + "/share.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  return s.fd;
}

const off_t kGuard = 0;
const off_t kSlotBase = 64;
const uint64_t kSlots = 1ull << 40;

off_t SlotOf(uint64_t key) {
  uint64_t h = key * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return kSlotBase + static_cast<off_t>((h % kSlots) * 8);
}

struct flock OneByte(short type, off_t at) {
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return fl;
}

bool Lock(int fd, short type, off_t at, bool wait) {
  struct flock fl = OneByte(type, at);
  int rc;
  do {
    rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// True when another process holds a lock on the byte.
bool TakenElsewhere(int fd, off_t at) {
  struct flock fl = OneByte(F_WRLCK, at);
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

bool Conflicts(unsigned acc_a, unsigned share_a, unsigned acc_b, unsigned share_b) {
  return (acc_a & ~share_b & 7u) != 0 || (acc_b & ~share_a & 7u) != 0;
}

// The lock bytes an open holds: 0-2 its accesses, 3-5 the shares it refuses.
std::vector<off_t> BytesOf(off_t slot, unsigned access, unsigned share) {
  std::vector<off_t> out;
  for (unsigned b = 0; b < 3; ++b) {
    if (access & (1u << b)) out.push_back(slot + b);
    if (!(share & (1u << b))) out.push_back(slot + 3 + b);
  }
  return out;
}

}  // namespace

uint64_t FileKey(const struct stat& st) {
  return static_cast<uint64_t>(st.st_ino) * 1000003ull ^ (static_cast<uint64_t>(st.st_dev) << 40) ^
         static_cast<uint64_t>(st.st_dev);
}

unsigned ShareClassOf(DWORD access) {
  unsigned c = 0;
  if (access & (FILE_READ_DATA | FILE_EXECUTE | GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL))
    c |= FILE_SHARE_READ;
  if (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) c |= FILE_SHARE_WRITE;
  if (access & (DELETE | GENERIC_ALL)) c |= FILE_SHARE_DELETE;
  return c;
}

bool ShareAcquire(uint64_t key, DWORD access, DWORD share_mode, uint64_t& token) {
  unsigned acc = ShareClassOf(access);
  unsigned share = share_mode & 7u;
  token = 0;
  // An open without data or delete access takes no part, whatever it would share: it is
  // neither refused nor able to refuse others.
  if (acc == 0) return true;
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  auto& list = s.opens[key];
  for (const Open& o : list) {
    if (Conflicts(acc, share, o.access, o.share)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
  }
  int fd = LockFd(s);
  off_t slot = SlotOf(key);
  bool guarded = fd >= 0 && Lock(fd, F_WRLCK, kGuard, true);
  if (guarded) {
    bool bad = false;
    for (unsigned b = 0; b < 3 && !bad; ++b) {
      if ((acc & (1u << b)) && TakenElsewhere(fd, slot + 3 + b)) bad = true;
      if (!(share & (1u << b)) && TakenElsewhere(fd, slot + b)) bad = true;
    }
    if (bad) {
      Lock(fd, F_UNLCK, kGuard, false);
      SetLastError(ERROR_SHARING_VIOLATION);
      return false;
    }
    for (off_t at : BytesOf(slot, acc, share))
      if (s.held[at]++ == 0) Lock(fd, F_RDLCK, at, false);
    Lock(fd, F_UNLCK, kGuard, false);
  }
  token = s.next_token++;
  list.push_back(Open{token, acc, share});
  s.token_key[token] = key;
  return true;
}

void ShareRelease(uint64_t token) {
  if (token == 0) return;
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  auto tk = s.token_key.find(token);
  if (tk == s.token_key.end()) return;
  uint64_t key = tk->second;
  s.token_key.erase(tk);
  auto it = s.opens.find(key);
  if (it == s.opens.end()) return;
  auto& list = it->second;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].token != token) continue;
    Open o = list[i];
    list.erase(list.begin() + static_cast<long>(i));
    if (s.fd >= 0) {
      for (off_t at : BytesOf(SlotOf(key), o.access, o.share)) {
        auto h = s.held.find(at);
        if (h != s.held.end() && --h->second == 0) {
          s.held.erase(h);
          Lock(s.fd, F_UNLCK, at, false);
        }
      }
    }
    break;
  }
  if (list.empty()) s.opens.erase(it);
}

bool ShareWouldConflict(uint64_t key, DWORD access, DWORD share_mode) {
  uint64_t token;
  if (!ShareAcquire(key, access, share_mode, token)) return true;
  ShareRelease(token);
  return false;
}

std::string RuntimeFolderPath() { return RuntimeFolder(); }

}  // namespace w32
