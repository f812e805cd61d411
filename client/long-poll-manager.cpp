#include "long-poll-manager.h"

#include "log.h"
#include "ustring.h"

namespace {

const ustring& Component() {
  static const ustring* c = new ustring("long_poll_manager_debug");
  return *c;
}

}  // namespace

LongPollManager& LongPollManager::GetInstance() {
  static LongPollManager* instance = new LongPollManager();
  return *instance;
}

int LongPollManager::Register(uint64_t conn_id, uint64_t sess_id, Syncer*) {
  std::lock_guard<std::mutex> guard(mutex);
  TLOG(DEBUG, Component(), "Register session %llu (connection %llu).\n",
       static_cast<unsigned long long>(sess_id), static_cast<unsigned long long>(conn_id));
  // No poller is made yet: the connection stays without one.
  return 0;
}

int LongPollManager::Remove(uint64_t conn_id, uint64_t sess_id) {
  std::lock_guard<std::mutex> guard(mutex);
  TLOG(DEBUG, Component(), "Remove session %llu (connection %llu).\n",
       static_cast<unsigned long long>(sess_id), static_cast<unsigned long long>(conn_id));
  return 0;
}

int LongPollManager::Subscribe(uint64_t conn_id, uint64_t sess_id) {
  std::lock_guard<std::mutex> guard(mutex);
  TLOG(DEBUG, Component(), "Subscribe session %llu (connection %llu).\n",
       static_cast<unsigned long long>(sess_id), static_cast<unsigned long long>(conn_id));
  if (pollers.find(conn_id) == pollers.end()) return -1;
  return 0;
}

int LongPollManager::RemoveAll() {
  std::lock_guard<std::mutex> guard(mutex);
  TLOG(DEBUG, Component(), "Remove all long pollers.\n");
  pollers.clear();
  return 0;
}
