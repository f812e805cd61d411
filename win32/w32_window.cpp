// Windows and messages within the process, and the device-change broadcast.
#include "w32_window.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "w32_host.h"
#include "w32_lookup.h"
#include "w32_misc.h"
#include "w32_paths.h"
#include "w32_text.h"

namespace w32 {

namespace {

const HMODULE kModule = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x00400000));
// How long a broadcast waits for one window's thread to run it.
const std::chrono::milliseconds kSendWait(5000);

// A message sent to a window of another thread: it runs inside that thread's GetMessageW.
struct Sent {
  HWND hwnd;
  UINT msg;
  WPARAM wparam;
  LPARAM lparam;
  std::shared_ptr<void> data;  // what lparam points to, alive as long as the message
  // Set together with `result` under the queue's lock, result first, so a waiter that sees done
  // may read result.
  bool done = false;
  LRESULT result = 0;
};

// Messages waiting for one thread. Posted messages are taken by that thread's GetMessageW or
// PeekMessageW, while sent ones are run during those calls. Senders waiting for an answer sleep on
// the same `cv` as the owner, hence notify_all everywhere: waking just one might wake the wrong
// party.
struct Queue {
  std::mutex lock;
  std::condition_variable cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<Sent>> sent;
  bool quit = false;
  int quit_code = 0;
  bool dead = false;  // its thread has ended
  int ready_fd = -1;  // an eventfd, readable while messages wait (made on request)

  // Under `lock`: a message arrived.
  void Signal() {
    if (ready_fd >= 0) {
      uint64_t one = 1;
      ssize_t n = write(ready_fd, &one, sizeof one);
      (void)n;  // a full counter is still readable
    }
  }
  // Under `lock`: once nothing waits, the descriptor goes quiet.
  void QuietIfEmpty() {
    // One read sets the eventfd's counter back to zero however many signals were added. The
    // pending quit counts as a waiting message, so it keeps the descriptor readable.
    if (ready_fd >= 0 && posted.empty() && sent.empty() && !quit) {
      uint64_t count;
      ssize_t n = read(ready_fd, &count, sizeof count);
      (void)n;  // EAGAIN: it was quiet already
    }
  }
};

// FindWindowRecord hands out copies of this record. The shared `queue` pointer lets a copy reach
// the queue even after the owning thread has ended; `dead` in the queue tells that it has.
struct Window {
  WNDPROC proc = nullptr;
  std::u16string class_key;
  std::u16string class_name;  // as registered
  std::u16string title;
  HWND parent = nullptr;
  bool top_level = true;
  // Set at the start of DestroyWindow. From then on the window gets no new posts or sends and is
  // left out of searches and broadcasts, yet its record stays so that its procedure can still run.
  bool destroying = false;
  DWORD thread = 0;
  std::shared_ptr<Queue> queue;
};

struct Class {
  WNDCLASSEXW wc;
  std::u16string name;
  ATOM atom = 0;
  // Number of live windows of this class. UnregisterClassW refuses while it is above zero, so each
  // removal from State::windows must lower it.
  int windows = 0;
};

// Windows and classes of the whole process. `lock` is not recursive and window procedures call
// back into functions that take it, so release it before calling one. It is not held together with
// a queue's lock; the registry's lock may be taken inside it, so do not take them the other way
// round.
struct State {
  std::mutex lock;
  std::map<uintptr_t, Window> windows;
  std::map<std::u16string, Class> classes;  // by folded name
  uintptr_t next_window = 0x10010;
  ATOM next_atom = 0xC000;
};

State& state() {
  static State* s = new State;  // never destroyed: threads may end during exit
  return *s;
}

std::shared_ptr<Queue> QueueOfThread();
void Unpublish(uintptr_t h);

// The calling thread's queue, made on first use; when the thread ends its windows go (without
// messages) and senders waiting on it are let go.
struct ThreadQueue {
  std::shared_ptr<Queue> q = std::make_shared<Queue>();
  ~ThreadQueue() {
    {
      // Marks the queue dead and empties it under its own lock, then lets go before taking the
      // state lock. A sender that arrives later sees `dead` and gives up instead of waiting for a
      // thread that is gone.
      std::lock_guard<std::mutex> g(q->lock);
      q->dead = true;
      for (auto& s : q->sent) s->done = true;
      q->sent.clear();
      if (q->ready_fd >= 0) close(q->ready_fd);
      q->ready_fd = -1;
    }
    q->cv.notify_all();
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    for (auto it = st.windows.begin(); it != st.windows.end();) {
      if (it->second.queue == q) {
        // Only the records, published files and class counts are cleaned up here; no WM_DESTROY is
        // sent, since the thread no longer runs its windows' code.
        if (it->second.top_level) Unpublish(it->first);
        auto c = st.classes.find(it->second.class_key);
        if (c != st.classes.end()) --c->second.windows;
        it = st.windows.erase(it);
      } else {
        ++it;
      }
    }
  }
};

std::shared_ptr<Queue> QueueOfThread() {
  // The thread_local object is destroyed when its thread ends, which triggers the clean-up above.
  // Callers receive their own shared reference.
  thread_local ThreadQueue tq;
  return tq.q;
}

uintptr_t Key(HWND h) { return reinterpret_cast<uintptr_t>(h); }

// Copies the record so that callers can work without the lock. The copy can be out of date at
// once, so flags such as `destroying` are a snapshot.
bool FindWindowRecord(HWND h, Window& out) {
  State& st = state();
  std::lock_guard<std::mutex> g(st.lock);
  auto it = st.windows.find(Key(h));
  if (it == st.windows.end()) return false;
  out = it->second;
  return true;
}

// Looks the window up afresh for each message and calls its procedure with no lock held. A window
// that has gone in the meantime simply yields 0, as a queued message may outlive its window.
LRESULT CallProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  Window win;
  if (!FindWindowRecord(h, win) || !win.proc) return 0;
  return win.proc(h, msg, w, l);
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The caller must hold the state lock, because the atom branch walks the classes without taking
// it. An unknown atom gives an empty key, which finds nothing, since RegisterClassExW refuses
// empty names.
std::u16string ClassKey(LPCWSTR name) {
  if (IS_INTRESOURCE(name)) {
    ATOM atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    State& st = state();
    for (auto& c : st.classes)
      if (c.second.atom == atom) return c.first;
    return std::u16string();
  }
  return FoldName(std::u16string(name));
}

// Sends a message to a window and waits (within kSendWait) for its thread to run it; the
// window's own thread runs it at once.
void SendAndWait(HWND h, const Window& win, UINT msg, WPARAM w, LPARAM l, std::shared_ptr<void> data) {
  // A window of the calling thread must be run directly: queueing the message would leave the
  // thread waiting for itself.
  if (win.thread == GetCurrentThreadId()) {
    CallProc(h, msg, w, l);
    return;
  }
  auto s = std::make_shared<Sent>();
  s->hwnd = h;
  s->msg = msg;
  s->wparam = w;
  s->lparam = l;
  s->data = std::move(data);
  std::unique_lock<std::mutex> g(win.queue->lock);
  if (win.queue->dead) return;
  win.queue->sent.push_back(s);
  win.queue->Signal();
  win.queue->cv.notify_all();
  // On time-out the message stays in the queue and may still run later. It holds `data` itself, so
  // what lparam points to remains valid then.
  win.queue->cv.wait_for(g, kSendWait, [&] { return s->done || win.queue->dead; });
}

// Watches the host folders of the mapped drives; a folder that goes (removed, renamed away or
// unmounted) is broadcast as a removed volume.
class DriveWatcher {
 public:
  static DriveWatcher& Get() {
    static DriveWatcher* w = new DriveWatcher;  // never destroyed: its thread runs to the end
    return *w;
  }

  // Adds the drives mapped now.
  void Refresh() {
    // Without inotify the class does nothing, and no removals are reported by it.
    if (ino_ < 0) return;
    std::lock_guard<std::mutex> g(lock_);
    for (char l : MappedDrives()) {
      std::string host = DriveHostFolder(l);
      if (host.empty() || host == "/") continue;
      int wd = inotify_add_watch(ino_, host.c_str(), IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_ONLYDIR);
      // Two letters mapped to one folder get the same watch descriptor, so their bits are
      // collected: C and D give 4 | 8 = 12. Adding a folder that is already watched returns its
      // existing descriptor, which makes repeated calls harmless.
      if (wd >= 0) letters_[wd] |= 1u << (l - 'A');
    }
  }

 private:
  DriveWatcher() {
    ino_ = inotify_init1(IN_CLOEXEC);
    // The thread starts in the constructor's body, after all members have been initialised, so Run
    // may use lock_ and letters_ straight away.
    if (ino_ >= 0) std::thread([this] { Run(); }).detach();
  }

  void Run() {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(ino_, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      DWORD mask = 0;
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        // Each event is followed by `len` bytes of name, so records differ in size and the next
        // one must be found from the current header.
        p += sizeof(struct inotify_event) + ev->len;
        // Held for one event at a time and released before the broadcast. A window procedure that
        // creates a top-level window during the broadcast calls Refresh, which needs this lock.
        std::lock_guard<std::mutex> g(lock_);
        auto it = letters_.find(ev->wd);
        if (it == letters_.end()) continue;
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) mask |= it->second;
        // Reported once; a folder that comes back is watched again by the next Refresh.
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)) {
          // IN_IGNORED means the kernel has already dropped the watch. Otherwise it is removed
          // here, and the IN_IGNORED event that this causes finds no entry and is skipped.
          if (!(ev->mask & IN_IGNORED)) inotify_rm_watch(ino_, ev->wd);
          letters_.erase(it);
        }
      }
      // Letters from all events of one read go out in a single mask, after the lock is released.
      if (mask) BroadcastDeviceChange(DBT_DEVICEREMOVECOMPLETE, mask);
    }
  }

  int ino_ = -1;
  std::mutex lock_;
  std::map<int, DWORD> letters_;
};

// ---- Windows between processes ----
// Each process that has a top-level window listens on one local socket, w32p.<pid>, in the
// runtime folder; each such window is a small file w32w.<pid>.<handle> holding its class and
// title. The folder is the user's own and 0700, so only the user's processes can find, post
// to or send to a window; a folder of another user is not used (windows then stay local).

struct WireRequest {
  uint32_t kind;  // 1 post, 2 send
  uint32_t msg;
  uint64_t hwnd;
  uint64_t wparam;
  int64_t lparam;
};
// Request and reply cross the socket as raw memory, so both processes must agree on their layout.
// The fixed-width fields fill 32 and 16 bytes without padding; a changed field changes the
// protocol.
struct WireReply {
  int32_t ok;
  uint32_t error;
  int64_t result;
};

// Names a window across processes, since handles alone repeat from one process to the next. The
// order, pid first and then handle, is the order in which FindWindowExW walks the windows.
struct Remote {
  pid_t pid;
  uint64_t hwnd;
  bool operator<(const Remote& o) const { return pid != o.pid ? pid < o.pid : hwnd < o.hwnd; }
};

// Holds what this process knows of the shared folder and of other processes' windows. `local_of`
// and `remote_of` mirror each other: HandleOf fills both under the lock, and RemoteOf reads the
// second to tell a foreign handle from a local one.
struct Registry {
  std::mutex lock;
  bool tried = false;
  std::string dir;  // empty when the runtime folder is not usable
  bool listening = false;
  std::map<Remote, uintptr_t> local_of;
  std::map<uintptr_t, Remote> remote_of;
  uintptr_t next_remote = 0x7F000000;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: its listener runs to the end
  return *r;
}

// A failing mkdir is ignored because the folder may exist already; the checks that follow decide.
// HostLstat is meant to judge the entry itself, and anything but a folder owned by this user is
// turned down. Group or other permission bits are cleared, or the folder is not used.
std::string UsableRuntimeFolder() {
  std::string dir = RuntimeFolderPath();
  mkdir(dir.c_str(), 0700);
  struct stat st;
  if (w32::HostLstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return std::string();
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return std::string();
  return dir;
}

// The runtime folder in use; fixed at first use.
std::string RegistryFolder() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  // The outcome is kept even when it is a failure, so the folder does not change while windows are
  // already published in it.
  if (!r.tried) {
    r.tried = true;
    r.dir = UsableRuntimeFolder();
  }
  return r.dir;
}

std::string SocketPath(const std::string& dir, pid_t pid) { return dir + "/w32p." + std::to_string(pid); }

std::string WindowFile(const std::string& dir, pid_t pid, uint64_t h) {
  char name[64];
  snprintf(name, sizeof name, "/w32w.%d.%llx", static_cast<int>(pid), static_cast<unsigned long long>(h));
  return dir + name;
}

bool SocketAddress(const std::string& path, struct sockaddr_un& addr) {
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the memset above supplies.
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t k = read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    // End of stream before n bytes counts as failure, so a caller never works on half a record.
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool SendFull(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL turns a peer that has hung up into an error return; without it SIGPIPE could
    // end the process.
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Queues a sent message for a window of another thread and waits for its result; a negative
// wait is unlimited. False on time-out, or when the window or its thread goes first.
bool SendToThread(HWND h, const Window& win, UINT msg, WPARAM w, LPARAM l, long wait_ms, LRESULT* result) {
  auto s = std::make_shared<Sent>();
  s->hwnd = h;
  s->msg = msg;
  s->wparam = w;
  s->lparam = l;
  std::unique_lock<std::mutex> g(win.queue->lock);
  if (win.queue->dead) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  win.queue->sent.push_back(s);
  win.queue->Signal();
  win.queue->cv.notify_all();
  // Needs the queue's lock, which the wait functions hold whenever they call it. They test it
  // before sleeping too, so an answer that came early is not missed.
  auto ready = [&] { return s->done || win.queue->dead; };
  if (wait_ms < 0) {
    win.queue->cv.wait(g, ready);
  } else if (!win.queue->cv.wait_for(g, std::chrono::milliseconds(wait_ms), ready)) {
    SetLastError(ERROR_TIMEOUT);
    return false;
  }
  // The ending thread sets `done` on its waiting messages as well, so `dead` has to be tested too
  // to tell this from a real result.
  if (!s->done || win.queue->dead) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (result) *result = s->result;
  return true;
}

// Handles one request on its own thread and closes the descriptor on each path. A peer running
// under another user id, or one that sends too little, is dropped without a reply, which
// CallRemote reports as an invalid window.
void ServeConnection(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  WireRequest req;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid() ||
      !ReadFull(fd, &req, sizeof req)) {
    close(fd);
    return;
  }
  // Starts out as a failure; an unknown handle, a child window, one being destroyed or an unknown
  // kind all leave it as it is.
  WireReply rep{0, ERROR_INVALID_WINDOW_HANDLE, 0};
  HWND h = reinterpret_cast<HWND>(static_cast<uintptr_t>(req.hwnd));
  Window win;
  if (FindWindowRecord(h, win) && win.top_level && !win.destroying) {
    if (req.kind == 1) {
      rep.ok = PostMessageW(h, req.msg, static_cast<WPARAM>(req.wparam), static_cast<LPARAM>(req.lparam));
      rep.error = rep.ok ? 0 : GetLastError();
    } else if (req.kind == 2) {
      LRESULT r = 0;
      // Waits without limit here because the caller keeps the time: CallRemote stops polling at
      // its own deadline. This thread then stays until the window answers or goes, and its reply
      // fails harmlessly.
      rep.ok = SendToThread(h, win, req.msg, static_cast<WPARAM>(req.wparam), static_cast<LPARAM>(req.lparam), -1, &r);
      rep.error = rep.ok ? 0 : GetLastError();
      rep.result = r;
    }
  }
  SendFull(fd, &rep, sizeof rep);
  close(fd);
}

void Listen(const std::string& dir) {
  std::string path = SocketPath(dir, getpid());
  struct sockaddr_un addr;
  if (!SocketAddress(path, addr)) return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A socket file left by an earlier process with the same pid would make bind fail, so it is
  // removed first.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return;
  }
  std::thread([fd] {
    for (;;) {
      int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
        return;
      }
      // One thread per request, so a window that never takes its messages holds up no other.
      std::thread(ServeConnection, c).detach();
    }
  }).detach();
}

// Makes a top-level window findable from other processes. The listener is started before the
// window's file appears, so that whoever reads the file has a socket to connect to. It is set up
// once per process, under the registry's lock.
void Publish(HWND h, const std::u16string& class_name, const std::u16string& title) {
  std::string dir = RegistryFolder();
  if (dir.empty()) return;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.listening) {
      r.listening = true;
      Listen(dir);
    }
  }
  std::string file = WindowFile(dir, getpid(), Key(h));
  // Written under a second name and then renamed, so readers see a complete file or none.
  // ListTopLevel skips the temporary name because of its ending.
  std::string tmp = file + ".new";
  std::string text = Utf16ToUtf8(class_name) + "\n" + Utf16ToUtf8(title) + "\n";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  bool ok = WriteAll(fd, text.data(), text.size());
  close(fd);
  if (!ok || rename(tmp.c_str(), file.c_str()) != 0) unlink(tmp.c_str());
}

// Returns early when nothing was ever published. Called with the state lock held, so it must not
// take that lock itself.
void Unpublish(uintptr_t h) {
  Registry& r = registry();
  std::string dir;
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (!r.listening) return;
    dir = r.dir;
  }
  unlink(WindowFile(dir, getpid(), h).c_str());
}

struct Listed {
  Remote key;
  std::u16string class_key;
  std::u16string title;
};

// The top-level windows of this process and of the user's other processes, in a fixed order.
std::vector<Listed> ListTopLevel() {
  std::vector<Listed> out;
  const pid_t self = getpid();
  {
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    for (auto& w : st.windows)
      if (w.second.top_level && !w.second.destroying)
        out.push_back(Listed{Remote{self, w.first}, w.second.class_key, w.second.title});
  }
  std::string dir = RegistryFolder();
  DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
  if (d) {
    while (struct dirent* e = readdir(d)) {
      int pid = 0;
      unsigned long long h = 0;
      int used = 0;
      // The name must end where the handle does: "w32w.1234.10010" passes, while
      // "w32w.1234.10010.new" has ".new" left over and is skipped. %n is not counted in the
      // result, hence 2.
      if (sscanf(e->d_name, "w32w.%d.%llx%n", &pid, &h, &used) != 2 || e->d_name[used] != 0) continue;
      // This process's own windows were taken from the state above, so their files would only list
      // them twice.
      if (pid == self || pid <= 0) continue;
      std::string file = dir + "/" + e->d_name;
      // Signal 0 merely tests whether the process exists. Only ESRCH proves that it has gone;
      // other errors must not cost a live process its file.
      if (kill(pid, 0) != 0 && errno == ESRCH) {
        unlink(file.c_str());  // left by a process that ended without its clean-up
        continue;
      }
      int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      close(fd);
      if (n <= 0) continue;
      std::string text(buf, static_cast<size_t>(n));
      size_t a = text.find('\n');
      size_t b = a == std::string::npos ? a : text.find('\n', a + 1);
      // Both newlines must be present, which also skips a file whose two lines do not fit the
      // buffer.
      if (b == std::string::npos) continue;
      out.push_back(Listed{Remote{pid, h}, FoldName(Utf8ToUtf16(text.substr(0, a))),
                           Utf8ToUtf16(text.substr(a + 1, b - a - 1))});
    }
    closedir(d);
  }
  // Folder order is arbitrary. Sorting by pid and handle lets FindWindowExW resume after a given
  // window from one call to the next.
  std::sort(out.begin(), out.end(), [](const Listed& x, const Listed& y) { return x.key < y.key; });
  return out;
}

// Gives a foreign window a handle valid in this process: the first is 0x7F000000, the next
// 0x7F000004. A window seen before gets its earlier handle back, so callers can compare handles.
// Windows of this process keep their own.
HWND HandleOf(const Remote& k) {
  if (k.pid == getpid()) return reinterpret_cast<HWND>(static_cast<uintptr_t>(k.hwnd));
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.local_of.find(k);
  if (it != r.local_of.end()) return reinterpret_cast<HWND>(it->second);
  uintptr_t h = r.next_remote;
  r.next_remote += 4;
  r.local_of[k] = h;
  r.remote_of[h] = k;
  return reinterpret_cast<HWND>(h);
}

bool RemoteOf(HWND h, Remote& out) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.remote_of.find(Key(h));
  if (it == r.remote_of.end()) return false;
  out = it->second;
  return true;
}

// One request to a window of another process; a negative wait is unlimited.
bool CallRemote(const Remote& k, uint32_t kind, UINT msg, WPARAM w, LPARAM l, long wait_ms, LRESULT* result) {
  std::string dir = RegistryFolder();
  struct sockaddr_un addr;
  if (dir.empty() || !SocketAddress(SocketPath(dir, k.pid), addr)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  // wparam and lparam travel as plain numbers. A pointer in either refers to the sender's memory
  // and means nothing to the receiving process.
  WireRequest req{kind, msg, k.hwnd, static_cast<uint64_t>(w), static_cast<int64_t>(l)};
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 || !SendFull(fd, &req, sizeof req)) {
    close(fd);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  // Fixed once, so that a poll interrupted by a signal continues with the time left and not with
  // the full wait. With 5000 ms allowed and 2000 gone, the next poll gets 3000.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
  for (;;) {
    int left = -1;
    if (wait_ms >= 0) {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      left = rest.count() < 0 ? 0 : static_cast<int>(rest.count());
    }
    struct pollfd p{fd, POLLIN, 0};
    int n = poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      close(fd);
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    // Any other poll outcome, a hang-up included, goes on to ReadFull, which fails if no complete
    // reply comes.
    break;
  }
  WireReply rep;
  bool got = ReadFull(fd, &rep, sizeof rep);
  close(fd);
  if (!got) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  if (!rep.ok) {
    // Passes on the error raised in the other process, as if the call had failed here.
    SetLastError(rep.error);
    return false;
  }
  if (result) *result = static_cast<LRESULT>(rep.result);
  return true;
}

std::atomic<uintptr_t> g_next_brush{0x30000};

}  // namespace

void BroadcastDeviceChange(WPARAM event, DWORD unit_mask) {
  // The targets are copied under the lock and messaged after it is released, because their
  // procedures may create or destroy windows. A window that goes in between is dealt with by the
  // lookup in CallProc.
  std::vector<std::pair<HWND, Window>> targets;
  {
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    for (auto& w : st.windows)
      if (w.second.top_level && !w.second.destroying)
        targets.emplace_back(reinterpret_cast<HWND>(w.first), w.second);
  }
  const bool volume = event == DBT_DEVICEARRIVAL || event == DBT_DEVICEQUERYREMOVE ||
                      event == DBT_DEVICEQUERYREMOVEFAILED || event == DBT_DEVICEREMOVEPENDING ||
                      event == DBT_DEVICEREMOVECOMPLETE;
  for (auto& t : targets) {
    std::shared_ptr<DEV_BROADCAST_VOLUME> rec;
    if (volume) {
      // Each window gets its own record, owned by its message. One that answers after the time-out
      // still finds it intact, whatever the other windows did with theirs.
      rec = std::make_shared<DEV_BROADCAST_VOLUME>();
      rec->dbcv_size = sizeof(DEV_BROADCAST_VOLUME);
      rec->dbcv_devicetype = DBT_DEVTYP_VOLUME;
      rec->dbcv_reserved = 0;
      rec->dbcv_unitmask = unit_mask;
      rec->dbcv_flags = 0;
    }
    LPARAM l = rec ? reinterpret_cast<LPARAM>(rec.get()) : 0;
    SendAndWait(t.first, t.second, WM_DEVICECHANGE, event, l, rec);
  }
}

void DetachDrives(DWORD unit_mask) {
  // Keeps the 26 letter bits, A to Z. The drives are marked detached before the broadcast, so a
  // window that looks at them while handling the message meets the new state.
  unit_mask &= (1u << 26) - 1;
  SetDrivesDetached(unit_mask, true);
  BroadcastDeviceChange(DBT_DEVICEREMOVECOMPLETE, unit_mask);
}

void DetachDrive(char letter) {
  char l = DriveLetter(static_cast<unsigned char>(letter));
  // DetachDrive('C') becomes the mask 1 << 2 = 4; a character that is no drive letter does
  // nothing.
  if (l) DetachDrives(1u << (l - 'A'));
}

void AttachDrives(DWORD unit_mask) {
  unit_mask &= (1u << 26) - 1;
  // As in DetachDrives, the state changes first, so that windows told of the arrival can already
  // use the drive.
  SetDrivesDetached(unit_mask, false);
  BroadcastDeviceChange(DBT_DEVICEARRIVAL, unit_mask);
}

}  // namespace w32

using namespace w32;

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
  if (!module) return Fail(ERROR_INVALID_PARAMETER);
  *module = nullptr;
  // A lookup by name fails unless the name is null. With the from-address flag the address is not
  // examined: the one module handle is returned for it.
  if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) && name != nullptr) return Fail(ERROR_MOD_NOT_FOUND);
  *module = kModule;
  return TRUE;
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
  auto id = reinterpret_cast<uintptr_t>(name);
  if (instance != nullptr || !IS_INTRESOURCE(name) || id < 32512 || id > 32518) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  // The handle is computed and nothing is loaded: 32512 (0x7F00) becomes 0x17F00. LoadCursorW adds
  // 0x20000 instead, so icon and cursor values do not overlap.
  return reinterpret_cast<HICON>(0x10000 + id);
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
  auto id = reinterpret_cast<uintptr_t>(name);
  if (instance != nullptr || !IS_INTRESOURCE(name) || id < 32512 || id > 32651) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<HCURSOR>(0x20000 + id);
}

// Each call gets a distinct non-null value, the first 0x30000 and the next 0x30004; the colour is
// not kept. The counter is atomic, so threads need no lock.
HBRUSH CreateSolidBrush(COLORREF) { return reinterpret_cast<HBRUSH>(g_next_brush.fetch_add(4)); }

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXW) || !wc->lpfnWndProc || !wc->lpszClassName ||
      IS_INTRESOURCE(wc->lpszClassName) || !wc->lpszClassName[0]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Two forms are kept: the folded name is the lookup key, and the name as registered is what
  // Publish writes out.
  std::u16string name(wc->lpszClassName);
  std::u16string key = FoldName(name);
  State& st = state();
  std::lock_guard<std::mutex> g(st.lock);
  if (st.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  Class c;
  c.wc = *wc;
  c.name = name;
  c.wc.lpszClassName = nullptr;  // the caller's text need not outlive the call
  c.wc.lpszMenuName = nullptr;
  c.atom = st.next_atom++;
  // ATOM has 16 bits, so the number after 0xFFFF is 0, which is also this function's failure
  // value. Counting then starts again at 0xC000.
  if (st.next_atom == 0) st.next_atom = 0xC000;
  ATOM atom = c.atom;
  st.classes.emplace(key, std::move(c));
  return atom;
}

BOOL UnregisterClassW(LPCWSTR class_name, HINSTANCE instance) {
  if (!class_name) return Fail(ERROR_INVALID_PARAMETER);
  State& st = state();
  std::lock_guard<std::mutex> g(st.lock);
  auto it = st.classes.find(ClassKey(class_name));
  // The instance must be the one given at registration; any other is answered as if the class did
  // not exist.
  if (it == st.classes.end() || it->second.wc.hInstance != instance) return Fail(ERROR_CLASS_DOES_NOT_EXIST);
  if (it->second.windows > 0) return Fail(ERROR_CLASS_HAS_WINDOWS);
  st.classes.erase(it);
  return TRUE;
}

// Creates the record first, then lets the window's procedure accept or refuse it, and publishes a
// top-level window only after that. Other processes therefore find no window that is still being
// set up.
HWND CreateWindowExW(DWORD ex_style, LPCWSTR class_name, LPCWSTR title, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (!class_name) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  auto queue = QueueOfThread();
  HWND h;
  bool top_level;
  {
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    auto c = st.classes.find(ClassKey(class_name));
    if (c == st.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    // The parent must be a window of this process. A handle that HandleOf made for a foreign
    // window is not in this map and is refused.
    if (parent != nullptr && parent != HWND_MESSAGE && !st.windows.count(Key(parent))) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    Window w;
    w.proc = c->second.wc.lpfnWndProc;
    w.class_key = c->first;
    w.class_name = c->second.name;
    if (title && !IS_INTRESOURCE(title)) w.title = title;
    w.parent = parent == HWND_MESSAGE ? nullptr : parent;
    // A message-only window has no stored parent but is not top-level either, so it gets no
    // broadcasts and is not listed. The flag is needed because the null parent alone would not
    // tell them apart.
    w.top_level = parent == nullptr;
    w.thread = GetCurrentThreadId();
    w.queue = queue;
    top_level = w.top_level;
    h = reinterpret_cast<HWND>(st.next_window);
    st.next_window += 4;
    st.windows.emplace(Key(h), std::move(w));
    ++c->second.windows;
  }
  if (top_level) {
    // The first top-level window starts the watcher. Later ones pick up drives mapped since, as
    // well as folders that have come back.
    DriveWatcher::Get().Refresh();
  }
  CREATESTRUCTW cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  cs.hwndParent = parent;
  cs.cy = height;
  cs.cx = width;
  cs.y = y;
  cs.x = x;
  cs.style = static_cast<LONG>(style);
  cs.lpszName = title;
  cs.lpszClass = class_name;
  cs.dwExStyle = ex_style;
  auto lp = reinterpret_cast<LPARAM>(&cs);
  // The lock is free by now, since the procedure may call back into this code. A zero from
  // WM_NCCREATE or -1 from WM_CREATE refuses the window, and `cs` is valid only during these two
  // calls.
  if (!CallProc(h, WM_NCCREATE, 0, lp) || CallProc(h, WM_CREATE, 0, lp) == -1) {
    DestroyWindow(h);
    return nullptr;
  }
  if (top_level) {
    Window w;
    // Looked up again because the procedure may have destroyed the window while it was being
    // created.
    if (FindWindowRecord(h, w)) Publish(h, w.class_name, w.title);
  }
  return h;
}

// Takes a window down in stages: mark it, WM_DESTROY, the children, WM_NCDESTROY, then the record
// and its queued messages. The lock is dropped between stages so that procedures can run, and the
// record must last until WM_NCDESTROY because CallProc looks it up.
BOOL DestroyWindow(HWND hwnd) {
  std::shared_ptr<Queue> queue;
  {
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    auto it = st.windows.find(Key(hwnd));
    if (it == st.windows.end()) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    if (it->second.thread != GetCurrentThreadId()) return Fail(ERROR_ACCESS_DENIED);
    // A procedure that calls DestroyWindow again while handling WM_DESTROY ends here, which stops
    // the recursion.
    if (it->second.destroying) return TRUE;
    it->second.destroying = true;
    queue = it->second.queue;
    if (it->second.top_level) Unpublish(it->first);
  }
  CallProc(hwnd, WM_DESTROY, 0, 0);
  std::vector<HWND> children;
  {
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    for (auto& w : st.windows)
      if (w.second.parent == hwnd) children.push_back(reinterpret_cast<HWND>(w.first));
  }
  // Works from a list made under the lock, because each call takes that lock again and changes the
  // map.
  for (HWND c : children) DestroyWindow(c);
  CallProc(hwnd, WM_NCDESTROY, 0, 0);
  {
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    auto it = st.windows.find(Key(hwnd));
    // Checked again, since the lock was free while the procedures ran.
    if (it != st.windows.end()) {
      auto c = st.classes.find(it->second.class_key);
      if (c != st.classes.end()) --c->second.windows;
      st.windows.erase(it);
    }
  }
  {
    // The queue is cleared after the record has gone. Posts and sends look the record up first, so
    // new ones are refused by then. Waiting senders are released by `done` and the notify below.
    std::lock_guard<std::mutex> g(queue->lock);
    for (auto it = queue->posted.begin(); it != queue->posted.end();)
      it = it->hwnd == hwnd ? queue->posted.erase(it) : it + 1;
    for (auto it = queue->sent.begin(); it != queue->sent.end();) {
      if ((*it)->hwnd == hwnd) {
        (*it)->done = true;
        it = queue->sent.erase(it);
      } else {
        ++it;
      }
    }
    queue->QuietIfEmpty();
  }
  queue->cv.notify_all();
  return TRUE;
}

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM, LPARAM) {
  switch (msg) {
    case WM_NCCREATE:
      // WM_NCCREATE needs a non-zero answer, or CreateWindowExW gives the window up. A procedure
      // that passes the message on therefore depends on this case.
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    default:
      return 0;
  }
}

namespace {

// One turn of the thread's queue: runs the messages sent to it, then takes (or, with
// `remove` false, copies) the next posted message that the filter wants. 1 a message, 0
// WM_QUIT, -1 nothing waiting (only when `wait` is false).
int NextMessage(const std::shared_ptr<Queue>& q, LPMSG msg, HWND hwnd, UINT min, UINT max, bool remove, bool wait) {
  // A minimum and maximum of 0 together mean no range at all, not just message 0.
  const bool all = min == 0 && max == 0;
  auto wanted = [&](const MSG& m) {
    return (hwnd == nullptr || m.hwnd == hwnd) && (all || (m.message >= min && m.message <= max));
  };
  std::unique_lock<std::mutex> g(q->lock);
  for (;;) {
    // Sent messages come first and ignore the filter, so even a narrow PeekMessageW call lets
    // waiting senders proceed.
    if (!q->sent.empty()) {
      std::shared_ptr<Sent> s = q->sent.front();
      q->sent.pop_front();
      // The lock is released while the procedure runs, as it may post to this same queue. The
      // queue may have changed afterwards, so the loop starts over.
      g.unlock();
      LRESULT r = CallProc(s->hwnd, s->msg, s->wparam, s->lparam);
      g.lock();
      s->result = r;
      s->done = true;
      q->cv.notify_all();
      continue;
    }
    for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
      if (!wanted(*it)) continue;
      *msg = *it;
      if (remove) {
        q->posted.erase(it);
        q->QuietIfEmpty();
      }
      return msg->message == WM_QUIT ? 0 : 1;
    }
    // The quit flag is looked at only once no posted message remains, even one the filter does not
    // want. After two posts and PostQuitMessage(3), the two messages come out first and then
    // WM_QUIT with wParam 3.
    if (q->quit && q->posted.empty() && hwnd == nullptr && (all || (WM_QUIT >= min && WM_QUIT <= max))) {
      // When only peeking, the flag stays set and the next call reports WM_QUIT again.
      if (remove) q->quit = false;
      *msg = MSG{};
      msg->message = WM_QUIT;
      msg->wParam = static_cast<WPARAM>(q->quit_code);
      msg->time = GetTickCount();
      q->QuietIfEmpty();
      return 0;
    }
    if (!wait) {
      q->QuietIfEmpty();
      return -1;
    }
    q->cv.wait(g);
  }
}

// The calling thread's queue when `hwnd` is null or one of its windows; else null with
// ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<Queue> QueueForFilter(HWND hwnd) {
  auto q = QueueOfThread();
  if (hwnd != nullptr) {
    Window w;
    if (!FindWindowRecord(hwnd, w) || w.queue != q) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
  }
  return q;
}

}  // namespace

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max) {
  if (!msg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  auto q = QueueForFilter(hwnd);
  if (!q) return -1;
  // Waits until there is something to return, so NextMessage does not give -1 here. A -1 from this
  // function means a null msg or a window that is not this thread's, and a plain truth test would
  // take it for a message.
  return NextMessage(q, msg, hwnd, min, max, true, true);
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove) {
  if (!msg) return Fail(ERROR_INVALID_PARAMETER);
  auto q = QueueForFilter(hwnd);
  if (!q) return FALSE;
  // A WM_QUIT (0) counts as a message here, so only -1 becomes FALSE.
  return NextMessage(q, msg, hwnd, min, max, (remove & PM_REMOVE) != 0, false) >= 0 ? TRUE : FALSE;
}

namespace w32 {

// Lets an outside event loop poll for messages. The descriptor belongs to the queue, which closes
// it when the thread ends, so the caller must not close it. Later calls on the same thread return
// the same one.
int MessageQueueDescriptor() {
  auto q = QueueOfThread();
  std::lock_guard<std::mutex> g(q->lock);
  if (q->ready_fd < 0) {
    // Must not block: QuietIfEmpty reads it under the queue's lock even when the counter is
    // already zero.
    q->ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (q->ready_fd < 0) {
      SetLastErrorFromErrno();
      return -1;
    }
    // Messages that came before the descriptor existed signalled nothing, so it is made readable
    // for them now.
    if (!q->posted.empty() || !q->sent.empty() || q->quit) q->Signal();
  }
  return q->ready_fd;
}

}  // namespace w32

BOOL TranslateMessage(const MSG*) { return FALSE; }  // no keyboard: nothing to translate

LRESULT DispatchMessageW(const MSG* msg) {
  // A message posted without a window belongs to the thread itself. No procedure receives it, so
  // the caller's loop must handle it before dispatching.
  if (!msg || msg->hwnd == nullptr) return 0;
  Window w;
  if (!FindWindowRecord(msg->hwnd, w) || w.thread != GetCurrentThreadId()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<Queue> q;
  Remote remote;
  // Foreign handles are tried first, as they have no record in this process. Even a post then
  // waits, up to kSendWait, for the other process to confirm that it was queued.
  if (hwnd != nullptr && RemoteOf(hwnd, remote))
    return CallRemote(remote, 1, message, wparam, lparam, static_cast<long>(kSendWait.count()), nullptr);
  if (hwnd == nullptr) {
    q = QueueOfThread();
  } else {
    Window w;
    if (!FindWindowRecord(hwnd, w) || w.destroying) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    q = w.queue;
  }
  MSG m{};
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = wparam;
  m.lParam = lparam;
  m.time = GetTickCount();
  {
    std::lock_guard<std::mutex> g(q->lock);
    // The thread may have ended after the lookup above; a message queued now would not be read.
    if (q->dead) return Fail(ERROR_INVALID_WINDOW_HANDLE);
    q->posted.push_back(m);
    q->Signal();
  }
  q->cv.notify_all();
  return TRUE;
}

void PostQuitMessage(int exit_code) {
  auto q = QueueOfThread();
  {
    std::lock_guard<std::mutex> g(q->lock);
    // Only a flag, not a posted message, so several calls give one WM_QUIT with the last exit
    // code.
    q->quit = true;
    q->quit_code = exit_code;
    q->Signal();
  }
  q->cv.notify_all();
}

HWND FindWindowExW(HWND parent, HWND after, LPCWSTR class_name, LPCWSTR title) {
  std::u16string cls = class_name && !IS_INTRESOURCE(class_name) ? FoldName(std::u16string(class_name))
                                                                  : std::u16string();
  auto matches = [&](const std::u16string& key, const std::u16string& t) {
    return (!class_name || key == cls) && (!title || t == title);
  };
  if (parent != nullptr) {
    // Children of a window of this process.
    State& st = state();
    std::lock_guard<std::mutex> g(st.lock);
    // upper_bound starts strictly after the given handle, so it works even when that window has
    // gone since. Children come in order of their handles.
    auto it = after ? st.windows.upper_bound(Key(after)) : st.windows.begin();
    for (; it != st.windows.end(); ++it)
      if (it->second.parent == parent && !it->second.destroying && matches(it->second.class_key, it->second.title))
        return reinterpret_cast<HWND>(it->first);
    SetLastError(ERROR_SUCCESS);
    return nullptr;
  }
  Remote from{0, 0};
  bool have_from = false;
  if (after != nullptr) {
    have_from = true;
    // A handle with no foreign entry is taken as one of this process, giving the same kind of key
    // as the list uses.
    if (!RemoteOf(after, from)) from = Remote{getpid(), Key(after)};
  }
  for (const Listed& w : ListTopLevel()) {
    // Skips up to and including `after`. With (100, 0x10010) given, a list of (100, 0x10010),
    // (100, 0x10014), (200, 0x10010) continues at the second. Passing each result back in walks
    // all matches.
    if (have_from && !(from < w.key)) continue;
    if (matches(w.class_key, w.title)) return HandleOf(w.key);
  }
  // Finding nothing is no error, so an older code is cleared and callers can tell this from a
  // failure.
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

HWND FindWindowW(LPCWSTR class_name, LPCWSTR title) { return FindWindowExW(nullptr, nullptr, class_name, title); }

namespace {
// A negative wait is unlimited.
BOOL SendWithin(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, long wait_ms, LRESULT* result) {
  Remote remote;
  if (hwnd != nullptr && RemoteOf(hwnd, remote)) return CallRemote(remote, 2, msg, wparam, lparam, wait_ms, result);
  Window w;
  if (hwnd == nullptr || !FindWindowRecord(hwnd, w) || w.destroying) return Fail(ERROR_INVALID_WINDOW_HANDLE);
  if (w.thread == GetCurrentThreadId()) {
    LRESULT r = CallProc(hwnd, msg, wparam, lparam);
    if (result) *result = r;
    return TRUE;
  }
  return SendToThread(hwnd, w, msg, wparam, lparam, wait_ms, result);
}
}  // namespace

LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  LRESULT r = 0;
  // Returns 0 on failure too, so a caller that must tell the two apart needs SendMessageTimeoutW.
  return SendWithin(hwnd, msg, wparam, lparam, -1, &r) ? r : 0;
}

LRESULT SendMessageTimeoutW(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam, UINT, UINT timeout_ms,
                            PDWORD_PTR result) {
  LRESULT r = 0;
  // The return value tells only whether the message was answered in time; the procedure's own
  // result goes through `result`, which is left alone on failure. The flags argument is ignored.
  if (!SendWithin(hwnd, msg, wparam, lparam, static_cast<long>(timeout_ms), &r)) return 0;
  if (result) *result = static_cast<DWORD_PTR>(r);
  return 1;
}
