// The task that tells the daemon when files change on one NAS connection. Each cycle sends
// one "long_poll" listing every subscribed session with the sync id its event database is
// current to, and waits up to 600 s; every view the NAS names becomes a pull job for the
// Syncer, and its session is not listed again until the Syncer subscribes it anew. A NAS
// below build 3400, and a failed long poll, get a pull job for every listed session
// instead, so those sessions are pulled about every 5 s.
//
// Threads: the poller's own thread runs DoTask and all it calls; the control thread
// registers, removes and stops (through the long-poll manager), the Syncer's thread
// subscribes. `mutex` guards `sessions` only and is never held while the registry, an event
// database, the connection table or the Syncer is called. `abort_flag` is written by the
// other threads and read by the channel while a long poll waits. It is cleared only when a
// cycle starts, and tested again just before the request leaves, so a subscription, removal
// or stop that comes while a cycle is prepared always ends that cycle's poll.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "connection.h"
#include "pobject.h"
#include "registry.h"
#include "task.h"
#include "thread/mutex.h"

class Syncer;

class LongPoller : public Task {
 public:
  static const int MIN_LONG_POLL_SUPPORT_VERSION = 3400;

  struct Session {
    enum Status : int32_t { SUBSCRIBED = 0, UNSUBSCRIBED = 1 };
    explicit Session(uint64_t id = 0) : sess_id(id) {}
    uint64_t sess_id = 0;
    uint64_t sync_id = 0;
    Status status = UNSUBSCRIBED;
    Registry::Entry entry;
  };

  struct Context {
    Connection connection;
    // The sessions of this cycle in ascending session id order.
    std::vector<Session> subscription_list;
    void Clear();
  };

  LongPoller(uint64_t conn_id, Syncer* syncer);
  ~LongPoller() override;

  int Init() override;
  int Pause() override;
  // Resumes the task; the flag raised by the pause stays until the next cycle starts.
  int Resume() override;
  int Stop() override;
  // Raising interrupts a pending long poll. A raised flag is lowered only by the start of
  // the next cycle, so SetAbort(false) changes nothing. The flag's value afterwards.
  int SetAbort(bool abort) override;
  void DoTask() override;

  int Register(uint64_t sess_id);
  // 0, or -1 (with a warning) for a session that is not registered.
  int Subscribe(uint64_t sess_id);
  int Unsubscribe(uint64_t sess_id);
  int Remove(uint64_t sess_id);

  bool UpdateContext();
  bool IsSupportLongPoll();
  int LongPollEvent();
  int LongPoll(PObject& response);
  int ProcessResponse(PObject& response);
  void FallBackPullEvent();

  // --- For the tests and diagnostics.
  uint64_t GetConnectionId() const { return conn_id; }
  // 1 with the session's status, 0 when it is not registered.
  int GetStatus(uint64_t sess_id, Session::Status& status);
  size_t SessionCount();
  // Called on the poller's thread once a long poll is built, just before it would leave.
  void SetBeforeSendHook(const std::function<void()>& hook) { before_send = hook; }

 private:
  bool AbortRaised() const;
  bool Running() const;

  Context context;
  DedarApplication::ThreadMutex mutex;
  std::map<uint64_t, Session> sessions;
  const uint64_t conn_id;
  Syncer* const syncer;
  int abort_flag;
  int run;
  std::function<void()> before_send;
};
