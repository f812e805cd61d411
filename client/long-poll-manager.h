// The table of long pollers, one per NAS connection that has sync sessions. The Syncer
// hands a session to its connection's poller once it has pulled everything; the poller
// then waits on the NAS and turns a reported change back into a pull job.
//
// The pollers themselves come later: until then no connection has one, so Register and
// Remove only log and Subscribe answers -1 (the answer for a connection without poller).
//
// Threads: the control thread registers and removes, the Syncer's thread subscribes; each
// operation runs under `mutex` as a whole. Lock order: this mutex, then a poller's own.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>

class LongPoller;
class Syncer;

class LongPollManager {
 public:
  static LongPollManager& GetInstance();

  int Register(uint64_t conn_id, uint64_t sess_id, Syncer* syncer);
  int Remove(uint64_t conn_id, uint64_t sess_id);
  // 0, or -1 when the connection has no poller.
  int Subscribe(uint64_t conn_id, uint64_t sess_id);
  int RemoveAll();

 private:
  LongPollManager() = default;
  ~LongPollManager() = default;
  LongPollManager(const LongPollManager&) = delete;
  LongPollManager& operator=(const LongPollManager&) = delete;

  std::map<uint64_t, LongPoller*> pollers;
  std::mutex mutex;
};
