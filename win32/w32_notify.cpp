// Directory-change notification on inotify. Each handle that asks for changes gets one inotify
// instance with a watch on every folder of its tree; one service thread completes the pending
// reads of all handles.
#include "w32_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "w32_change_notify.h"
#include "w32_error.h"
#include "w32_host.h"
#include "w32_handle_table.h"
#include "w32_lookup.h"
#include "w32_winsock.h"

namespace w32 {

namespace {

typedef std::chrono::steady_clock Clock;

// How long a rename's old name waits for its new name before it counts as a move out of the
// tree. The kernel queues both within one rename call, so this only covers a read that fell
// between the two.
const std::chrono::milliseconds kRenamePairWait(50);

const uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                             IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

const DWORD kNameChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;
const DWORD kWriteChanges = FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// inotify does not say which of an item's attributes or times changed.
const DWORD kAttribChanges = FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_LAST_WRITE |
                             FILE_NOTIFY_CHANGE_LAST_ACCESS | FILE_NOTIFY_CHANGE_CREATION |
                             FILE_NOTIFY_CHANGE_SECURITY;
const DWORD kAllChanges = kNameChanges | FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_LAST_ACCESS |
                          FILE_NOTIFY_CHANGE_CREATION | FILE_NOTIFY_CHANGE_SECURITY;

size_t RecordSize(size_t units) { return (offsetof(FILE_NOTIFY_INFORMATION, FileName) + units * 2 + 3) & ~size_t(3); }

struct Record {
  DWORD action;
  std::u16string name;
};

struct Watch {
  std::mutex lock;
  std::condition_variable done;  // a read ended (for waits on records without an event)
  int ino = -1;                  // the inotify instance
  int root = -1;                 // the folder itself, which stays reachable when renamed
  dev_t root_dev = 0;
  int root_wd = -1;
  bool subtree = true;
  DWORD filter = 0;
  size_t capacity = 0;  // bytes of records kept between reads

  std::unordered_map<int, std::string> folders;  // watch -> host path relative to the root
  std::vector<Record> records;
  size_t bytes = 0;
  bool overflow = false;
  DWORD error = 0;  // the folder is gone: every read fails with this

  // The pending read.
  OVERLAPPED* ov = nullptr;
  char* buffer = nullptr;
  DWORD length = 0;

  // An old name whose new name has not been read yet.
  bool held = false;
  uint32_t held_cookie = 0;
  std::string held_rel;
  bool held_dir = false;
  Clock::time_point held_until;

  ~Watch() {
    if (ino >= 0) close(ino);
    if (root >= 0) close(root);
  }

  std::string HostPath(const std::string& rel) const {
    std::string p = "/proc/self/fd/" + std::to_string(root);
    if (!rel.empty()) p += "/" + rel;
    return p;
  }

  std::u16string WideName(const std::string& rel) const {
    std::u16string out;
    size_t pos = 0;
    while (pos <= rel.size()) {
      size_t end = rel.find('/', pos);
      if (end == std::string::npos) end = rel.size();
      if (!out.empty()) out += u'\\';
      out += HostNameToWide(rel.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }

  void SetOverflow() {
    overflow = true;
    records.clear();
    bytes = 0;
  }

  void Emit(DWORD action, const std::string& rel, bool is_dir, DWORD wanted) {
    if (!(filter & wanted) || overflow) return;
    std::u16string name = WideName(rel);
    // A file written in many pieces gives one record while the caller has not read it.
    if (action == FILE_ACTION_MODIFIED && !records.empty() && records.back().action == action &&
        records.back().name == name)
      return;
    (void)is_dir;
    size_t size = RecordSize(name.size());
    if (bytes + size > capacity) {
      SetOverflow();
      return;
    }
    bytes += size;
    records.push_back(Record{action, std::move(name)});
  }

  DWORD NameFilter(bool is_dir) const {
    return is_dir ? FILE_NOTIFY_CHANGE_DIR_NAME : FILE_NOTIFY_CHANGE_FILE_NAME;
  }

  bool AddFolder(const std::string& rel) {
    uint32_t mask = kFolderMask | (rel.empty() ? 0 : IN_DONT_FOLLOW | IN_ONLYDIR);
    int wd = inotify_add_watch(ino, HostPath(rel).c_str(), mask);
    if (wd < 0) {
      // A folder that could not be watched loses its changes.
      if (errno == ENOSPC || errno == ENOMEM) SetOverflow();
      return false;
    }
    folders[wd] = rel;
    if (rel.empty()) root_wd = wd;
    return true;
  }

  // Watches a folder and every folder below it on the same volume; `report` also reports what
  // is in them already (made in a new folder before its watch was set).
  void AddTree(const std::string& top, bool report) {
    if (!AddFolder(top) || !subtree) return;
    std::vector<std::string> todo{top};
    while (!todo.empty()) {
      std::string rel = todo.back();
      todo.pop_back();
      int dfd = openat(root, rel.empty() ? "." : rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (dfd < 0) continue;
      DIR* d = fdopendir(dfd);
      if (!d) {
        close(dfd);
        continue;
      }
      while (struct dirent* e = readdir(d)) {
        if (IsDotName(e->d_name)) continue;
        struct stat st;
        if (w32::HostFstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::string child = rel.empty() ? std::string(e->d_name) : rel + "/" + e->d_name;
        bool is_dir = S_ISDIR(st.st_mode);
        if (report) Emit(FILE_ACTION_ADDED, child, is_dir, NameFilter(is_dir));
        if (is_dir && st.st_dev == root_dev && AddFolder(child)) todo.push_back(child);
      }
      closedir(d);
    }
  }

  static bool Within(const std::string& path, const std::string& top) {
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
  }

  bool Watched(const std::string& rel) const {
    for (const auto& f : folders)
      if (f.second == rel) return true;
    return false;
  }

  void MoveTree(const std::string& from, const std::string& to) {
    for (auto& f : folders)
      if (Within(f.second, from)) f.second = to + f.second.substr(from.size());
  }

  void DropTree(const std::string& top) {
    for (auto it = folders.begin(); it != folders.end();) {
      if (Within(it->second, top)) {
        inotify_rm_watch(ino, it->first);
        it = folders.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The held old name went out of the tree.
  void FlushHeld() {
    if (!held) return;
    held = false;
    Emit(FILE_ACTION_REMOVED, held_rel, held_dir, NameFilter(held_dir));
    if (held_dir) DropTree(held_rel);
  }

  void RootGone() {
    held = false;
    records.clear();
    bytes = 0;
    error = ERROR_ACCESS_DENIED;
  }

  void Handle(const struct inotify_event* ev) {
    if (ev->mask & IN_Q_OVERFLOW) {
      FlushHeld();
      SetOverflow();
      return;
    }
    if (held && !((ev->mask & IN_MOVED_TO) && ev->cookie == held_cookie)) FlushHeld();
    auto it = folders.find(ev->wd);
    if (ev->mask & IN_IGNORED) {
      if (it != folders.end()) {
        if (ev->wd == root_wd) RootGone();
        folders.erase(it);
      }
      return;
    }
    if (it == folders.end()) return;
    if (ev->len == 0 || ev->name[0] == 0) {
      if (ev->wd == root_wd && (ev->mask & (IN_DELETE_SELF | IN_UNMOUNT))) RootGone();
      return;
    }
    const bool is_dir = (ev->mask & IN_ISDIR) != 0;
    std::string rel = it->second.empty() ? std::string(ev->name) : it->second + "/" + ev->name;
    if (ev->mask & IN_MOVED_FROM) {
      held = true;
      held_cookie = ev->cookie;
      held_rel = rel;
      held_dir = is_dir;
      held_until = Clock::now() + kRenamePairWait;
      return;
    }
    if (ev->mask & IN_MOVED_TO) {
      if (held) {
        held = false;
        Emit(FILE_ACTION_RENAMED_OLD_NAME, held_rel, is_dir, NameFilter(is_dir));
        Emit(FILE_ACTION_RENAMED_NEW_NAME, rel, is_dir, NameFilter(is_dir));
        // Watches follow the folders they are on; only a folder that was not watched yet (made
        // and renamed before its watch was set) needs them now.
        if (is_dir) {
          MoveTree(held_rel, rel);
          if (subtree && !Watched(rel)) AddTree(rel, false);
        }
      } else {
        Emit(FILE_ACTION_ADDED, rel, is_dir, NameFilter(is_dir));
        if (is_dir && subtree) AddTree(rel, false);
      }
      return;
    }
    if (ev->mask & IN_CREATE) {
      Emit(FILE_ACTION_ADDED, rel, is_dir, NameFilter(is_dir));
      if (is_dir && subtree) AddTree(rel, true);
      return;
    }
    if (ev->mask & IN_DELETE) {
      Emit(FILE_ACTION_REMOVED, rel, is_dir, NameFilter(is_dir));
      return;
    }
    if (ev->mask & IN_MODIFY) Emit(FILE_ACTION_MODIFIED, rel, is_dir, kWriteChanges);
    if (ev->mask & IN_ATTRIB) Emit(FILE_ACTION_MODIFIED, rel, is_dir, kAttribChanges);
  }

  // Takes in what the kernel has queued.
  void Drain() {
    alignas(struct inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = read(ino, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        Handle(ev);
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
    if (held && Clock::now() >= held_until) FlushHeld();
  }

  void Finish(DWORD status, DWORD n) {
    OVERLAPPED* o = ov;
    ov = nullptr;
    buffer = nullptr;
    o->InternalHigh = n;
    o->Internal = status;
    if (o->hEvent != nullptr) SetEvent(o->hEvent);
    done.notify_all();
  }

  // Completes the pending read when there is something to say.
  void TryComplete() {
    if (!ov) return;
    if (error) return Finish(error, 0);
    if (overflow) {
      overflow = false;
      return Finish(ERROR_NOTIFY_ENUM_DIR, 0);
    }
    if (records.empty()) return;
    if (bytes > length) {
      records.clear();
      bytes = 0;
      return Finish(ERROR_NOTIFY_ENUM_DIR, 0);
    }
    size_t off = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      size_t size = RecordSize(r.name.size());
      FILE_NOTIFY_INFORMATION head;
      head.NextEntryOffset = i + 1 < records.size() ? static_cast<DWORD>(size) : 0;
      head.Action = r.action;
      head.FileNameLength = static_cast<DWORD>(r.name.size() * 2);
      char* p = buffer + off;
      memset(p, 0, size);
      memcpy(p, &head, offsetof(FILE_NOTIFY_INFORMATION, FileName));
      memcpy(p + offsetof(FILE_NOTIFY_INFORMATION, FileName), r.name.data(), r.name.size() * 2);
      off += size;
    }
    records.clear();
    bytes = 0;
    Finish(ERROR_SUCCESS, static_cast<DWORD>(off));
  }
};

// The service thread: it wakes on the inotify instances of handles with a pending read and
// when a held old name is due.
class Service {
 public:
  static Service& Get() {
    static Service* s = new Service;  // never destroyed: reads may end during exit
    return *s;
  }

  void Add(const std::shared_ptr<Watch>& w) {
    std::lock_guard<std::mutex> g(lock_);
    watches_[w->ino] = w;
    struct epoll_event ev = {};
    ev.events = paused_ ? EPOLLONESHOT : EPOLLIN | EPOLLONESHOT;
    ev.data.fd = w->ino;
    epoll_ctl(ep_, EPOLL_CTL_ADD, w->ino, &ev);
  }

  // Tests: while paused nothing is taken from the kernel's queues but by the reads themselves.
  void Pause(bool paused) {
    std::lock_guard<std::mutex> g(lock_);
    paused_ = paused;
    if (paused) return;
    for (auto& w : watches_) Arm(*w.second);
  }

  void Remove(const std::shared_ptr<Watch>& w) {
    std::lock_guard<std::mutex> g(lock_);
    epoll_ctl(ep_, EPOLL_CTL_DEL, w->ino, nullptr);
    watches_.erase(w->ino);
  }

  void Arm(const Watch& w) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.fd = w.ino;
    epoll_ctl(ep_, EPOLL_CTL_MOD, w.ino, &ev);
  }

  // A held old name needs a wake-up at its time.
  void WakeForHeld(const Watch& w) {
    if (w.held) Wake();
  }

 private:
  Service() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    std::thread([this] { Run(); }).detach();
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t n = write(wake_, &one, sizeof one);
    (void)n;
  }

  std::vector<std::shared_ptr<Watch>> Snapshot() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::shared_ptr<Watch>> out;
    for (auto& w : watches_) out.push_back(w.second);
    return out;
  }

  std::shared_ptr<Watch> Find(int fd) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = watches_.find(fd);
    return it == watches_.end() ? nullptr : it->second;
  }

  bool Paused() {
    std::lock_guard<std::mutex> g(lock_);
    return paused_;
  }

  // The kernel's queue is emptied as it fills, also between reads, so that new folders are
  // watched at once and changes wait in the handle's own buffer.
  void Serve(Watch& w) {
    if (Paused()) return;
    std::lock_guard<std::mutex> g(w.lock);
    w.Drain();
    w.TryComplete();
    Arm(w);
  }

  void Run() {
    for (;;) {
      // Held old names are few; the next one due bounds the wait.
      int timeout = -1;
      const auto now = Clock::now();
      for (auto& w : Snapshot()) {
        std::lock_guard<std::mutex> g(w->lock);
        if (!w->held) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(w->held_until - now).count() + 1;
        if (left < 0) left = 0;
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
      struct epoll_event evs[32];
      int n = epoll_wait(ep_, evs, 32, timeout);
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.fd == wake_) {
          uint64_t v;
          ssize_t r = read(wake_, &v, sizeof v);
          (void)r;
          continue;
        }
        if (auto w = Find(evs[i].data.fd)) Serve(*w);
      }
      if (n == 0) {
        for (auto& w : Snapshot()) {
          std::lock_guard<std::mutex> g(w->lock);
          if (w->held && Clock::now() >= w->held_until) {
            w->Drain();
            w->TryComplete();
          }
        }
      }
    }
  }

  std::mutex lock_;
  std::unordered_map<int, std::shared_ptr<Watch>> watches_;
  int ep_ = -1;
  int wake_ = -1;
  bool paused_ = false;
};

std::mutex g_lock;
std::unordered_map<const HandleObject*, std::shared_ptr<Watch>>& Watches() {
  static auto* m = new std::unordered_map<const HandleObject*, std::shared_ptr<Watch>>;
  return *m;
}

std::shared_ptr<Watch> FindWatch(const HandleObject* obj) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = Watches().find(obj);
  return it == Watches().end() ? nullptr : it->second;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The notification of a folder handle, made by its first read.
std::shared_ptr<Watch> WatchFor(const std::shared_ptr<HandleObject>& obj, BOOL subtree, DWORD filter, DWORD length) {
  if (auto w = FindWatch(obj.get())) return w;
  auto w = std::make_shared<Watch>();
  w->ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->ino < 0) {
    SetLastError(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  w->root = fcntl(obj->fd, F_DUPFD_CLOEXEC, 0);
  struct stat st;
  if (w->root < 0 || w32::HostFstat(w->root, &st) != 0) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  w->root_dev = st.st_dev;
  w->subtree = subtree != FALSE;
  w->filter = filter;
  w->capacity = length;
  {
    std::lock_guard<std::mutex> g(w->lock);
    w->AddTree("", false);
    if (w->root_wd < 0) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  }
  std::lock_guard<std::mutex> g(g_lock);
  auto& m = Watches();
  auto it = m.find(obj.get());
  if (it != m.end()) return it->second;  // another thread was first
  m[obj.get()] = w;
  Service::Get().Add(w);
  return w;
}

}  // namespace

void EndChangeNotify(const HandleObject* obj) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = Watches().find(obj);
    if (it == Watches().end()) return;
    w = it->second;
    Watches().erase(it);
  }
  Service::Get().Remove(w);
  std::lock_guard<std::mutex> g(w->lock);
  if (w->ov) w->Finish(ERROR_NOTIFY_CLEANUP, 0);
}

bool ChangeNotifyResult(const HandleObject* obj, LPOVERLAPPED ov, LPDWORD transferred, BOOL wait, BOOL& result) {
  auto w = FindWatch(obj);
  if (!w) return false;
  std::unique_lock<std::mutex> g(w->lock);
  if (ov->Internal == ERROR_IO_PENDING) {
    if (!wait) {
      result = Fail(ERROR_IO_INCOMPLETE);
      return true;
    }
    if (ov->hEvent != nullptr) {
      g.unlock();
      WaitForSingleObject(ov->hEvent, INFINITE);
      g.lock();
    }
    w->done.wait(g, [&] { return ov->Internal != ERROR_IO_PENDING; });
  }
  const DWORD status = static_cast<DWORD>(ov->Internal);
  if (transferred) *transferred = static_cast<DWORD>(ov->InternalHigh);
  if (status == ERROR_SUCCESS || status == ERROR_NOTIFY_ENUM_DIR || status == ERROR_NOTIFY_CLEANUP) {
    SetLastError(status);
    result = TRUE;
  } else {
    result = Fail(status);
  }
  return true;
}

void PauseChangeNotifyService(bool paused) { Service::Get().Pause(paused); }

size_t ChangeNotifyWatchCount(HANDLE dir) {
  auto obj = LookupHandle(dir);
  auto w = obj ? FindWatch(obj.get()) : nullptr;
  if (!w) return 0;
  std::lock_guard<std::mutex> g(w->lock);
  return w->folders.size();
}

}  // namespace w32

using namespace w32;

BOOL ReadDirectoryChangesW(HANDLE dir, LPVOID buffer, DWORD length, BOOL watch_subtree, DWORD filter, LPDWORD returned,
                           LPOVERLAPPED ov, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (returned) *returned = 0;
  auto obj = LookupHandle(dir);
  if (!obj) return FALSE;
  // Only the overlapped form with an event or a later GetOverlappedResult is provided.
  if (!ov || routine || (filter & ~kAllChanges) || filter == 0 || (!buffer && length))
    return Fail(ERROR_INVALID_PARAMETER);
  if (obj->fd < 0) return Fail(ERROR_ACCESS_DENIED);
  struct stat st;
  if (w32::HostFstat(obj->fd, &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ERROR_INVALID_PARAMETER);
  auto w = WatchFor(obj, watch_subtree, filter, length);
  if (!w) return FALSE;
  std::lock_guard<std::mutex> g(w->lock);
  if (w->error) return Fail(w->error);
  if (w->ov) return Fail(ERROR_INVALID_PARAMETER);  // one read at a time
  w->Drain();
  w->ov = ov;
  w->buffer = static_cast<char*>(buffer);
  w->length = length;
  ov->InternalHigh = 0;
  ov->Internal = ERROR_IO_PENDING;
  w->TryComplete();
  Service::Get().WakeForHeld(*w);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CancelIoEx(HANDLE h, LPOVERLAPPED ov) {
  auto obj = LookupHandle(h);
  if (!obj) return FALSE;
  auto w = FindWatch(obj.get());
  if (!w) return Fail(ERROR_NOT_FOUND);
  std::lock_guard<std::mutex> g(w->lock);
  if (!w->ov || (ov && ov != w->ov)) return Fail(ERROR_NOT_FOUND);
  w->Finish(ERROR_OPERATION_ABORTED, 0);
  return TRUE;
}

BOOL CancelIo(HANDLE h) { return CancelIoEx(h, nullptr); }
