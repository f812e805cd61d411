/*
 * Keeps the running pollers by connection id and passes session calls on to them. A poller is
 * created, entered and started under the lock that each lookup takes, so a lookup finds it either
 * absent or running. Its thread is joined before the object is destroyed, and the entry is gone
 * before the lock is released.
 */
#include "long-poll-manager.h"

#include "log.h"
#include "long-poller.h"
#include "ustring.h"

namespace {

// The string is never freed, so a thread that still logs while statics are destroyed finds it
// intact.
const ustring& Component() {
  static const ustring* c = new ustring("long_poll_manager_debug");
  return *c;
}

typedef unsigned long long ull;

}  // namespace

LongPollManager& LongPollManager::GetInstance() {
  static LongPollManager* instance = new LongPollManager();
  return *instance;
}

int LongPollManager::Register(uint64_t conn_id, uint64_t sess_id, Syncer* syncer) {
  DedarApplication::LockGuard guard(mutex);
  TLOG(DEBUG, Component(), "Register session %llu (connection %llu).\n", static_cast<ull>(sess_id),
       static_cast<ull>(conn_id));
  std::map<uint64_t, LongPoller*>::iterator it = pollers.find(conn_id);
  if (it == pollers.end()) {
    LongPoller* poller = new LongPoller(conn_id, syncer);
    it = pollers.emplace(conn_id, poller).first;
    poller->Init();
    poller->Run();
  }
  // The new thread may already have gone through a cycle with no sessions; that sends no request,
  // and the next cycle copies the table again.
  it->second->Register(sess_id);
  return 0;
}

int LongPollManager::Remove(uint64_t conn_id, uint64_t sess_id) {
  DedarApplication::LockGuard guard(mutex);
  TLOG(DEBUG, Component(), "Remove session %llu (connection %llu).\n", static_cast<ull>(sess_id),
       static_cast<ull>(conn_id));
  std::map<uint64_t, LongPoller*>::iterator it = pollers.find(conn_id);
  if (it == pollers.end()) return 0;
  if (sess_id != 0) {
    // Taking out the last session leaves the poller running with an empty table.
    it->second->Remove(sess_id);
    return 0;
  }
  LongPoller* poller = it->second;
  poller->Stop();
  // The thread uses the object's members until DoTask returns, so the delete has to wait for it.
  poller->Join();
  delete poller;
  pollers.erase(it);
  return 0;
}

int LongPollManager::Subscribe(uint64_t conn_id, uint64_t sess_id) {
  DedarApplication::LockGuard guard(mutex);
  TLOG(DEBUG, Component(), "Subscribe session %llu (connection %llu).\n",
       static_cast<ull>(sess_id), static_cast<ull>(conn_id));
  std::map<uint64_t, LongPoller*>::iterator it = pollers.find(conn_id);
  if (it == pollers.end()) return -1;
  it->second->Subscribe(sess_id);
  return 0;
}

int LongPollManager::RemoveAll() {
  DedarApplication::LockGuard guard(mutex);
  TLOG(DEBUG, Component(), "Remove all long pollers.\n");
  for (std::map<uint64_t, LongPoller*>::iterator it = pollers.begin(); it != pollers.end(); ++it)
    it->second->Stop();
  for (std::map<uint64_t, LongPoller*>::iterator it = pollers.begin(); it != pollers.end(); ++it) {
    it->second->Join();
    delete it->second;
  }
  pollers.clear();
  return 0;
}

size_t LongPollManager::PollerCount() {
  DedarApplication::LockGuard guard(mutex);
  return pollers.size();
}

LongPoller* LongPollManager::GetPoller(uint64_t conn_id) {
  DedarApplication::LockGuard guard(mutex);
  std::map<uint64_t, LongPoller*>::iterator it = pollers.find(conn_id);
  return it == pollers.end() ? nullptr : it->second;
}
