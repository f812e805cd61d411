/*
 * Keeps the sync sessions in two maps under one mutex: index holds the entries by session ID, and
 * cv_index leads from a connection and view ID to the session ID. Lookups copy an entry out, so
 * callers work on it without the lock, and changes reach the registry only through Set() or the
 * single-field setters. An entry's lists and event database are shared pointers, so a copy can
 * keep them alive after the session is removed.
 */
#include "registry.h"

Registry::Entry::Entry() {}

void Registry::Entry::clear() {
  conn_id = 0;
  sess_id = 0;
  view_id = 0;
  node_id = 0;
  recycle_time = 0;
  recursive = false;
  isMSDOS = false;
  pause = false;
  read_only = false;
  local_path.clear();
  remote_path.clear();
  config_path.clear();
  share_name.clear();
  perm_mode = PERM_SYNC_ALL;
  // Assigning an empty pointer drops this entry's reference only; other copies keep theirs.
  if (black_list) black_list = shared_pointer<BlackList2>();
  if (white_list) white_list = shared_pointer<WhiteListCpp>();
  if (force_hash_check_list) force_hash_check_list = shared_pointer<ForceHashCheckListCpp>();
  if (event_db) event_db = shared_pointer<FileEventDB>();
}

namespace {

// Holds the registry's mutex for one scope.
class Hold {
 public:
  // Not recursive: a method that has a Hold must not call another one that takes the mutex.
  explicit Hold(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~Hold() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t& m_;
};

}  // namespace

Registry& Registry::GetInstance() {
  // Allocated and never deleted, so threads still running while the process exits can go on using
  // it.
  static Registry* instance = new Registry;
  return *instance;
}

Registry::Registry() { pthread_mutex_init(&mutex, nullptr); }

Registry::~Registry() { pthread_mutex_destroy(&mutex); }

int Registry::Find(uint64_t sess_id, Entry& out) {
  Hold h(mutex);
  auto it = index.find(sess_id);
  if (it == index.end()) return 0;
  out = it->second;
  return 1;
}

int Registry::Find(uint64_t conn_id, uint64_t view_id, Entry& out) {
  Hold h(mutex);
  // Both lookups run under one lock, so the session cannot be removed between them.
  auto cv = cv_index.find(cv_index_s_{conn_id, view_id});
  if (cv == cv_index.end()) return 0;
  auto it = index.find(cv->second);
  if (it == index.end()) return 0;
  out = it->second;
  return 1;
}

int Registry::FindNext(uint64_t sess_id, Entry& out) {
  Hold h(mutex);
  if (index.empty()) return 0;
  auto it = index.find(sess_id);
  // With sessions 3, 7 and 9, 7 leads to 9 and 9 wraps to 3. An ID that is not registered, such as
  // 5, also starts over at 3. A lone session follows itself.
  if (it == index.end()) {
    it = index.begin();
  } else {
    ++it;
    if (it == index.end()) it = index.begin();
  }
  out = it->second;
  return 1;
}

int Registry::GetSessionId(uint64_t conn_id, uint64_t view_id, uint64_t& sess_id) {
  Hold h(mutex);
  auto cv = cv_index.find(cv_index_s_{conn_id, view_id});
  if (cv == cv_index.end()) return 0;
  sess_id = cv->second;
  return 1;
}

void Registry::GetAll(std::vector<Entry>& out) {
  // The old entries go before the mutex is taken: dropping a last reference deletes an
  // event database, which should not happen under the registry's lock.
  out.clear();
  Hold h(mutex);
  out.reserve(index.size());
  for (const auto& kv : index) out.push_back(kv.second);
}

void Registry::Set(const Entry& e) {
  Hold h(mutex);
  // Replaces the whole stored entry, including any field another thread has changed since e was
  // copied; for one field, use its setter.
  index[e.sess_id] = e;
  cv_index[cv_index_s_{e.conn_id, e.view_id}] = e.sess_id;
}

// The caller holds the mutex.
void Registry::RemoveLocked(uint64_t sess_id) {
  auto it = index.find(sess_id);
  if (it == index.end()) return;
  // Has to come before the erase below, which destroys the entry the key is read from.
  cv_index.erase(cv_index_s_{it->second.conn_id, it->second.view_id});
  index.erase(it);
}

void Registry::Remove(uint64_t sess_id) {
  Hold h(mutex);
  RemoveLocked(sess_id);
}

void Registry::Clear(uint64_t sess_id) {
  Hold h(mutex);
  RemoveLocked(sess_id);
}

void Registry::Clear() {
  Hold h(mutex);
  index.clear();
  cv_index.clear();
}

void Registry::InitRecycleTime(const Entry& e, uint32_t t) {
  Hold h(mutex);
  auto it = index.find(e.sess_id);
  if (it == index.end()) return;
  // Keeps the earliest time, with 0 meaning none yet: a stored 500 stays for t = 800 and becomes
  // 300 for t = 300.
  if (it->second.recycle_time == 0 || it->second.recycle_time > t) it->second.recycle_time = t;
}

void Registry::UpdateRecycleTime(const Entry& e, uint32_t t) {
  Hold h(mutex);
  auto it = index.find(e.sess_id);
  // Overwrites without comparing, so the time can also move forward or return to 0 once old items
  // are gone.
  if (it != index.end()) it->second.recycle_time = t;
}

size_t Registry::Size() {
  Hold h(mutex);
  return index.size();
}

// For callers that need the mutex over several steps. Until unlock(), the same thread must not
// call the other methods, which take the same non-recursive mutex.
void Registry::lock() { pthread_mutex_lock(&mutex); }

void Registry::unlock() { pthread_mutex_unlock(&mutex); }

int Registry::SetPause(uint64_t sess_id, bool pause) {
  Hold h(mutex);
  auto it = index.find(sess_id);
  if (it == index.end()) return 0;
  it->second.pause = pause;
  return 1;
}

int Registry::SetReadOnly(uint64_t sess_id, bool read_only) {
  Hold h(mutex);
  auto it = index.find(sess_id);
  if (it == index.end()) return 0;
  it->second.read_only = read_only;
  return 1;
}

int Registry::SetRecursive(uint64_t sess_id, bool recursive) {
  Hold h(mutex);
  auto it = index.find(sess_id);
  if (it == index.end()) return 0;
  it->second.recursive = recursive;
  return 1;
}

int Registry::SetProfileSet(uint64_t sess_id, const shared_pointer<ProfileSet>& set) {
  Hold h(mutex);
  auto it = index.find(sess_id);
  if (it == index.end()) return 0;
  // Copies handed out earlier keep the old set; a thread sees the new one after its next lookup.
  it->second.server_black_lists = set;
  return 1;
}
