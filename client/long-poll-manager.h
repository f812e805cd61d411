// The table of long pollers, one per NAS connection that has sync sessions. The control
// thread registers each session when it is added (the connection's poller is made and
// started with its first session) and removes sessions and whole connections; the Syncer
// subscribes a session once it has pulled everything, and the poller then waits on the NAS
// and turns a reported change back into a pull job.
//
// Threads: the control thread registers and removes, the Syncer's thread subscribes; the
// pollers never call in. Each operation runs under `mutex` as a whole, the stop and join of
// a poller included. Lock order: this mutex, then a poller's own.
#pragma once
#include <cstdint>
#include <map>

#include "thread/mutex.h"

class LongPoller;
class Syncer;

class LongPollManager {
 public:
  static LongPollManager& GetInstance();

  // Only the first registration of a connection decides the Syncer its poller feeds.
  int Register(uint64_t conn_id, uint64_t sess_id, Syncer* syncer);
  // `sess_id` 0: the connection's poller is stopped, joined and destroyed.
  int Remove(uint64_t conn_id, uint64_t sess_id);
  // 0, or -1 when the connection has no poller.
  int Subscribe(uint64_t conn_id, uint64_t sess_id);
  // Stops every poller first, so that they wind down side by side, then joins each.
  int RemoveAll();

  // --- For the tests and diagnostics.
  size_t PollerCount();
  // The connection's poller (null when none); valid until it is removed.
  LongPoller* GetPoller(uint64_t conn_id);

 private:
  LongPollManager() = default;
  ~LongPollManager() = default;
  LongPollManager(const LongPollManager&) = delete;
  LongPollManager& operator=(const LongPollManager&) = delete;

  std::map<uint64_t, LongPoller*> pollers;
  DedarApplication::ThreadMutex mutex;
};
