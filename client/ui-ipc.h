// Notices from the daemon to the tray program: one map per fresh local connection to the
// UI port, best effort (a notice that cannot be delivered is logged and dropped).
//
// While the notice sender runs (StartNotices .. StopNotices, the daemon's linked time), a
// report only queues its notice and one thread sends them, so no caller ever waits on the
// tray: a tray that keeps its port but stops accepting costs each notice one short connect
// attempt on the sender's thread, and fills the queue, not the engine's locks. Without the
// sender (tools, tests of single parts) a report sends at once, with the same short connect.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "channel.h"
#include "event.h"
#include "pobject.h"

// The notices waiting for the sender, oldest first, within a fixed capacity. When it is
// full, a new notice displaces the oldest one of the lowest rank present that is not above
// its own: "syncing_file" first (the tray only shows the latest anyway), then the other
// file notices; errors only give way to newer errors. A notice that finds nothing it may
// displace is dropped itself.
//
// A file notice of the same kind, session and path as one still waiting takes that one's
// place instead of queuing behind it: the tray would only overwrite the older with it.
class NoticeQueue {
 public:
  enum Rank { SYNCING = 0, FILE_NOTICE = 1, ERROR_NOTICE = 2, kRanks = 3 };
  static constexpr size_t kCapacity = 1024;

  explicit NoticeQueue(size_t capacity = kCapacity);

  // False when the notice itself was dropped; `displaced` tells whether an older one was.
  bool Push(const PObject& msg, Rank rank, bool* displaced = nullptr);
  // The oldest notice into `msg`; waits up to wait_ms for one. False when none came or the
  // queue was woken by Wake().
  bool Pop(PObject& msg, int wait_ms);
  // Ends the waits of Pop at once (for a stop).
  void Wake();
  void Clear();
  size_t size();
  // Notices lost to the capacity since construction.
  uint64_t dropped();
  // Notices that took the place of an older one of the same path since construction.
  uint64_t coalesced();

 private:
  struct Item {
    PObject msg;
    Rank rank;
    std::string key;  // empty: never coalesced
  };
  typedef std::list<Item>::iterator Position;
  // What makes two notices one: kind, session and path of a file notice.
  static std::string KeyOf(const PObject& msg, Rank rank);

  std::mutex lock;
  std::condition_variable ready;
  const size_t capacity;
  bool woken = false;
  uint64_t lost = 0;
  uint64_t merged = 0;
  std::list<Item> items;
  std::map<std::string, Position> by_key;
  // Per rank, the positions of its items in `items`, oldest first.
  std::deque<Position> by_rank[kRanks];
};

class UI_IPC {
 public:
  // A connect to the tray's loopback port gives up after this long: the tray answers a
  // connect at once or not at all.
  static constexpr int kConnectTimeoutMs = 300;
  // A write of one notice that the tray does not take in within this many seconds fails.
  static constexpr uint32_t kSendTimeoutSeconds = 1;
  // How long StopNotices goes on sending what is queued before it drops the rest.
  static constexpr int kDrainMs = 2000;

  UI_IPC();
  ~UI_IPC();

  // The instance side: a connection taken over from an accepted socket.
  int Open(int fd);
  int Recv(PObject& msg);
  void Destroy();

  // Each returns 0 when the notice was queued for the sender (or, without the sender,
  // handed to the connection), -1 when it was not.
  static int ReportFileSyncingEventToUI(const Event& e);
  static int ReportFileEventToUI(const Event& e);
  static int ReportFileROToUI(const Event& e);
  static int ReportFileNoPermToUI(const Event& e);
  static int ReportFileLockedEventToUI(const Event& e, int err);
  // An item the engine gave up on and holds back: an "error" notice that names it.
  static int ReportFileErrorToUI(const Event& e, int err, const char* reason);
  static int ReportSessionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error);
  static int ReportConnectionErrorToUI(uint64_t conn_id, uint64_t sess_id, int error);

  static int LastBreath();

  // Starts the sender thread; a second start does nothing. 0, or -1 when no thread could
  // be made (reports then send at once).
  static int StartNotices();
  // Stops it: what is queued is still sent for up to drain_ms, the rest is dropped; then
  // the thread is joined. Returns within drain_ms plus one send's bound.
  static void StopNotices(int drain_ms = kDrainMs);
  static bool NoticesRunning();

 private:
  UI_IPC(const UI_IPC&) = delete;
  UI_IPC& operator=(const UI_IPC&) = delete;

  static int Report(const PObject& msg, NoticeQueue::Rank rank);
  static int SendMessageW(const PObject& msg);
  static void RunSender();

  Channel m_channel;
};
