/*
 * Builds notices about files, sessions and connections and delivers them to a local UI, each over
 * a connection of its own. The report functions fill a PObject and pass it with a rank to Report,
 * which queues it while the sender thread runs and otherwise sends it on the calling thread.
 * RunSender takes notices from the shared NoticeQueue and gives them to SendMessageW, which
 * chooses a domain socket or the loopback port from the settings. The queue's list, key map and
 * rank deques describe the same items and change together under one mutex.
 */
#include "ui-ipc.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "ipc.h"
#include "log.h"
#include "settings.h"
#include "stream.h"
#include "win32.h"

namespace {

const char kLog[] = "channel_ui_debug";

// The members every file notice shares.
PObject FileNotice(const char* kind, const Event& e) {
  PObject msg;
  msg["notify"] = kind;
  msg["session_id"] = static_cast<PObject::integer_type>(e.m_sess_id);
  msg["path"] = e.m_path;
  msg["is_dir"] = static_cast<uint32_t>(e.isDir() ? 1 : 0);
  return msg;
}

PObject FileEventNotice(const char* kind, const Event& e) {
  PObject msg = FileNotice(kind, e);
  msg["event_type"] = static_cast<int32_t>(e.m_type);
  return msg;
}

// Steady clock, so that setting the system time cannot stretch or cut the drain deadline of
// StopNotices.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A connect to 127.0.0.1:port that gives up after timeout_ms: a tray whose accept queue is
// full drops the handshake, and the system's own retries would take a minute or more.
SOCKET ConnectLoopback(int port, int timeout_ms) {
  // Checked before the cast to 16 bits below, which would turn port 65616 into port 80.
  if (port <= 0 || port > 65535) return INVALID_SOCKET;
  w32::IgnoreSigpipe();
  SOCKET fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd == INVALID_SOCKET) return INVALID_SOCKET;
  u_long nonblocking = 1;
  if (ioctlsocket(fd, FIONBIO, &nonblocking) != 0) {
    closesocket(fd);
    return INVALID_SOCKET;
  }
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    // On a non-blocking socket this error only means that the handshake is still under way;
    // anything else is final.
    if (WSAGetLastError() != WSAEWOULDBLOCK) {
      closesocket(fd);
      return INVALID_SOCKET;
    }
    const int ready = w32::WaitSocket(fd, w32::kSocketWritable, timeout_ms);
    int err = 0;
    socklen_t len = sizeof(err);
    // A socket also turns writable when its connect has failed, so only SO_ERROR being 0 proves
    // the connection.
    if (ready <= 0 || (ready & w32::kSocketException) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      closesocket(fd);
      return INVALID_SOCKET;
    }
  }
  return fd;
}

// A sender whose channel waits at most kSendTimeoutSeconds for the tray to take a write.
class NoticeConnection : public IPCSender {
 public:
  int connectLoopback(int port) {
    const SOCKET fd = ConnectLoopback(port, UI_IPC::kConnectTimeoutMs);
    if (fd == INVALID_SOCKET) return -1;
    c.SetTimeout(UI_IPC::kSendTimeoutSeconds);
    return assign(static_cast<int>(fd));
  }
};

// The sender thread and its queue. Made once and never destroyed: a report may come from a
// thread that outlives the daemon's own objects at exit.
struct NoticeSender {
  std::mutex control;  // orders StartNotices and StopNotices
  std::thread thread;
  std::atomic<bool> running{false};   // reports queue while set
  std::atomic<bool> stopping{false};  // the thread drains until drain_until, then ends
  std::atomic<int64_t> drain_until{0};
  NoticeQueue queue;
};

// The local static is initialised once even when several threads make the first call together.
NoticeSender& Sender() {
  static NoticeSender* sender = new NoticeSender();
  return *sender;
}

// One line for the first loss and then at every tenfold, so a stalled tray cannot fill
// the log.
void LogLoss(uint64_t lost) {
  uint64_t mark = 1;
  while (mark < lost && mark < 1000) mark *= 10;
  // Logs at 1, 10, 100 and 1000 losses. The mark stops growing at 1000, so after that the
  // remainder test logs 2000, 3000 and so on.
  if (lost == mark || lost % 1000 == 0)
    TLOG(WARNING, kLog, "notice queue full: %llu notices dropped so far\n",
         static_cast<unsigned long long>(lost));
}

}  // namespace

// ---- NoticeQueue ----------------------------------------------------------------------

NoticeQueue::NoticeQueue(size_t cap) : capacity(cap > 0 ? cap : 1) {}

// An empty key means the notice is never merged: errors, and messages without a textual kind and
// path, keep their own place in the queue.
std::string NoticeQueue::KeyOf(const PObject& msg, Rank rank) {
  if (rank == ERROR_NOTICE || !msg.hasMember("notify") || !msg.hasMember("path")) return std::string();
  const PObject& notify = msg["notify"];
  const PObject& path = msg["path"];
  if (!notify.isString() || !path.isString()) return std::string();
  std::string key = notify.asString().c_str_utf8();
  // The NUL separators keep the parts apart: session 1 with path "2/a" and session 12 with path
  // "/a" would otherwise give the same key.
  key += '\0';
  if (msg.hasMember("session_id")) key += std::to_string(msg["session_id"].asUInt64());
  key += '\0';
  key += path.asString().c_str_utf8();
  return key;
}

bool NoticeQueue::Push(const PObject& msg, Rank rank, bool* displaced) {
  if (displaced != nullptr) *displaced = false;
  std::string key = KeyOf(msg, rank);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!key.empty()) {
      auto same = by_key.find(key);
      if (same != by_key.end()) {
        // The new content takes over the old position, so a file that changes constantly is not
        // pushed back behind later notices. Nothing is added, so neither the capacity nor the
        // waiting thread is involved.
        same->second->msg = msg;
        ++merged;
        return true;
      }
    }
    if (items.size() >= capacity) {
      int victim = -1;
      // Searches from the lowest rank up to the notice's own. In a queue full of errors, a file
      // notice finds no victim and is dropped, while a new error displaces the oldest error.
      for (int r = 0; r <= rank && victim < 0; ++r)
        if (!by_rank[r].empty()) victim = r;
      // Counts one loss in either case, the displaced notice or the new one.
      ++lost;
      if (victim < 0) return false;
      Position gone = by_rank[victim].front();
      // The key has to be read through the position before the item is erased; a map entry left
      // behind would let a later Push write into a freed item.
      if (!gone->key.empty()) by_key.erase(gone->key);
      items.erase(gone);
      by_rank[victim].pop_front();
      if (displaced != nullptr) *displaced = true;
    }
    // Positions can be stored in the map and the deques because a std::list keeps its iterators
    // valid while other items come and go.
    items.push_back(Item{msg, rank, key});
    by_rank[rank].push_back(std::prev(items.end()));
    if (!key.empty()) by_key.emplace(std::move(key), std::prev(items.end()));
  }
  ready.notify_one();
  return true;
}

bool NoticeQueue::Pop(PObject& msg, int wait_ms) {
  std::unique_lock<std::mutex> guard(lock);
  ready.wait_for(guard, std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms),
                 [this] { return !items.empty() || woken; });
  // Items take precedence over the wake-up: a woken queue still hands out what it holds and
  // returns false only once it is empty. The drain in RunSender relies on this.
  if (items.empty()) return false;
  Item& front = items.front();
  // The oldest item overall is the oldest of its rank.
  by_rank[front.rank].pop_front();
  // From here on a notice with the same key queues as a new item, since this one is about to be
  // sent.
  if (!front.key.empty()) by_key.erase(front.key);
  msg = std::move(front.msg);
  items.pop_front();
  return true;
}

void NoticeQueue::Wake() {
  {
    std::lock_guard<std::mutex> guard(lock);
    // Set under the lock, so a Pop that has just tested its condition cannot go to sleep and miss
    // it. It stays set until Clear.
    woken = true;
  }
  ready.notify_all();
}

// Makes the queue usable again after Wake. The loss and merge counters are kept, as they run since
// construction.
void NoticeQueue::Clear() {
  std::lock_guard<std::mutex> guard(lock);
  items.clear();
  by_key.clear();
  for (auto& positions : by_rank) positions.clear();
  woken = false;
}

size_t NoticeQueue::size() {
  std::lock_guard<std::mutex> guard(lock);
  return items.size();
}

uint64_t NoticeQueue::dropped() {
  std::lock_guard<std::mutex> guard(lock);
  return lost;
}

uint64_t NoticeQueue::coalesced() {
  std::lock_guard<std::mutex> guard(lock);
  return merged;
}

// ---- UI_IPC ---------------------------------------------------------------------------

UI_IPC::UI_IPC() : m_channel(81920) {}

UI_IPC::~UI_IPC() { m_channel.Close(); }

int UI_IPC::Open(int fd) { return m_channel.Open(static_cast<CH_SOCK_T>(fd), true); }

int UI_IPC::Recv(PObject& msg) {
  // Whoever holds the UI's port answers here: an answer gets no more room than a request.
  PStream stream;
  return stream.Recv(m_channel, msg, IPCListener::kRequestLimits);
}

void UI_IPC::Destroy() { m_channel.Close(); }

int UI_IPC::ReportFileSyncingEventToUI(const Event& e) {
  return Report(FileEventNotice("syncing_file", e), NoticeQueue::SYNCING);
}

int UI_IPC::ReportFileEventToUI(const Event& e) {
  return Report(FileEventNotice("recent_file", e), NoticeQueue::FILE_NOTICE);
}

int UI_IPC::ReportFileROToUI(const Event& e) {
  return Report(FileEventNotice("readonly_file", e), NoticeQueue::FILE_NOTICE);
}

int UI_IPC::ReportFileNoPermToUI(const Event& e) {
  return Report(FileEventNotice("no_perm_file", e), NoticeQueue::FILE_NOTICE);
}

int UI_IPC::ReportFileLockedEventToUI(const Event& e, int err) {
  PObject msg = FileNotice("locked_file", e);
  PObject& error = msg["error"];
  error["reason"] = "file locked";
  error["code"] = static_cast<int32_t>(err);
  return Report(msg, NoticeQueue::FILE_NOTICE);
}

// Ranked as an error, so repeated failures of one path are queued separately and never merged.
int UI_IPC::ReportFileErrorToUI(const Event& e, int err, const char* reason) {
  PObject msg = FileNotice("error", e);
  msg["error_type"] = static_cast<int32_t>(err);
  PObject& error = msg["error"];
  error["reason"] = reason;
  error["code"] = static_cast<int32_t>(err);
  return Report(msg, NoticeQueue::ERROR_NOTICE);
}

int UI_IPC::ReportSessionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error) {
  PObject msg;
  msg["notify"] = "error";
  msg["session_id"] = static_cast<PObject::integer_type>(sess_id);
  msg["error_type"] = static_cast<int32_t>(error);
  msg["sess_id"] = static_cast<PObject::integer_type>(sess_id);
  msg["conn_id"] = static_cast<PObject::integer_type>(conn_id);
  return Report(msg, NoticeQueue::ERROR_NOTICE);
}

int UI_IPC::ReportConnectionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error) {
  PObject msg;
  msg["notify"] = "error";
  msg["connection_id"] = static_cast<PObject::integer_type>(conn_id);
  msg["error_type"] = static_cast<int32_t>(error);
  msg["sess_id"] = static_cast<PObject::integer_type>(sess_id);
  msg["conn_id"] = static_cast<PObject::integer_type>(conn_id);
  return Report(msg, NoticeQueue::ERROR_NOTICE);
}

// Bypasses the queue and sends on the calling thread, whether or not the sender runs.
int UI_IPC::LastBreath() {
  PObject msg;
  msg["action"] = "connection_terminate";
  return SendMessageW(msg);
}

int UI_IPC::Report(const PObject& msg, NoticeQueue::Rank rank) {
  NoticeSender& sender = Sender();
  // Without the sender thread the caller itself bears the connect and the write.
  if (!sender.running.load()) return SendMessageW(msg);
  bool displaced = false;
  const bool queued = sender.queue.Push(msg, rank, &displaced);
  if (!queued || displaced) LogLoss(sender.queue.dropped());
  // Displacing an older notice still counts as success for this one.
  return queued ? 0 : -1;
}

int UI_IPC::StartNotices() {
  NoticeSender& sender = Sender();
  std::lock_guard<std::mutex> guard(sender.control);
  // A joinable thread means the sender was started and not yet stopped.
  if (sender.thread.joinable()) return 0;
  // Also resets the wake-up left by an earlier stop; with it still set, Pop would return at once
  // on an empty queue and RunSender would spin.
  sender.queue.Clear();
  sender.stopping = false;
  try {
    sender.thread = std::thread(&UI_IPC::RunSender);
  } catch (const std::exception& e) {
    TLOG(ERR, kLog, "notice sender not started: %s\n", e.what());
    return -1;
  }
  // Set only once the thread exists, so a failed start leaves reports on the direct path and not
  // in a queue nobody empties.
  sender.running = true;
  return 0;
}

void UI_IPC::StopNotices(int drain_ms) {
  NoticeSender& sender = Sender();
  std::lock_guard<std::mutex> guard(sender.control);
  if (!sender.thread.joinable()) return;
  // Reports from here on send at once; what is queued still goes out within the bound.
  sender.running = false;
  // Stored before `stopping`, because RunSender reads the deadline as soon as it sees that flag
  // and would otherwise end on an old one.
  sender.drain_until = NowMs() + (drain_ms > 0 ? drain_ms : 0);
  sender.stopping = true;
  // Cuts short a Pop that is waiting on an empty queue.
  sender.queue.Wake();
  sender.thread.join();
  // Counted after the join, when the thread can no longer take anything out.
  const size_t left = sender.queue.size();
  sender.queue.Clear();
  if (left > 0)
    TLOG(INFO, kLog, "notice sender stopped, %lu notices not sent\n",
         static_cast<unsigned long>(left));
}

bool UI_IPC::NoticesRunning() { return Sender().running.load(); }

void UI_IPC::RunSender() {
  NoticeSender& sender = Sender();
  PObject msg;
  for (;;) {
    // Tested between sends only, so a send already begun runs to its own end after the deadline.
    if (sender.stopping && NowMs() >= sender.drain_until) break;
    if (!sender.queue.Pop(msg, 500)) {
      if (sender.stopping) break;  // woken with nothing left
      continue;
    }
    // The result is not used: the notice has left the queue and is not tried again, and
    // SendMessageW logs the failure.
    SendMessageW(msg);
  }
}

int UI_IPC::SendMessageW(const PObject& msg) {
  Settings& settings = Settings::getInstance();
  NoticeConnection sender;
  // The UI takes a message only with the notice token of this run.
  sender.setToken(settings.getNoticeToken().c_str_utf8(), IPCListener::kNoticeTokenKey);
  ustring socket_path = settings.getUISocketPath();
  // A configured socket path takes precedence; the port is used only when the path is empty.
  if (socket_path.empty()) {
    int port = settings.getUIPort();
    if (sender.connectLoopback(port) != 0) {
      TLOG(ERR, kLog, "failed to connect to local port %d\n", port);
      TLOG(ERR, kLog, "message (%s) is not sent\n", msg.toString().c_str_utf8());
      return -1;
    }
  } else if (sender.connect(std::string(socket_path.c_str_utf8())) != 0) {
    TLOG(ERR, kLog, "failed to connect to domain socket %s\n", socket_path.c_str_utf8());
    TLOG(ERR, kLog, "message (%s) is not sent\n", msg.toString().c_str_utf8());
    return -1;
  }
  if (sender.send(msg) != 0) {
    TLOG(ERR, kLog, "failed to send message to IPC\n");
    TLOG(ERR, kLog, "message (%s) is not sent\n", msg.toString().c_str_utf8());
    return -1;
  }
  return 0;
}
