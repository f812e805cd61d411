// The registry of sync sessions: every thread finds a session here and works on its own
// copy of the entry; copies share the session's lists, profiles and event database.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <map>
#include <vector>

#include "blackwhitelist.h"
#include "eventdb.h"
#include "profile-manager.h"
#include "shared_pointer.h"
#include "ustring.h"

enum PermissionMode : int32_t {
  PERM_SYNC_EXEC_BIT_ONLY = 0,
  PERM_SYNC_DOMAIN_ONLY = 1,
  PERM_SYNC_ALL = 2,
};

class Registry {
 public:
  class Entry {
   public:
    Entry();
    Entry(const Entry& o) = default;
    Entry& operator=(const Entry& o) = default;
    ~Entry() = default;
    // Ids, flags, strings and permissions back to their start; the lists and the event
    // database let go; the profile set stays.
    void clear();

    uint64_t conn_id = 0;
    uint64_t sess_id = 0;
    uint64_t view_id = 0;
    uint64_t node_id = 0;
    uint32_t recycle_time = 0;
    bool recursive = false;
    ustring local_path;
    ustring remote_path;
    ustring config_path;
    ustring share_name;
    bool isMSDOS = false;
    bool pause = false;
    bool read_only = false;
    PermissionMode perm_mode = PERM_SYNC_ALL;
    shared_pointer<ProfileSet> server_black_lists;
    shared_pointer<BlackList2> black_list;
    shared_pointer<WhiteListCpp> white_list;
    shared_pointer<FileEventDB> event_db;
    shared_pointer<ForceHashCheckListCpp> force_hash_check_list;
  };

  struct cv_index_s_ {
    uint64_t conn_id;
    uint64_t view_id;
    bool operator==(const cv_index_s_& o) const { return conn_id == o.conn_id && view_id == o.view_id; }
    bool operator<(const cv_index_s_& o) const {
      return conn_id != o.conn_id ? conn_id < o.conn_id : view_id < o.view_id;
    }
  };

  static Registry& GetInstance();
  static Registry& getInstance() { return GetInstance(); }

  // 1 with a copy of the entry, 0 when not registered (`out` unchanged).
  int Find(uint64_t sess_id, Entry& out);
  int Find(uint64_t conn_id, uint64_t view_id, Entry& out);
  // The session after `sess_id` in ascending id order, cycling; 0 only when empty.
  int FindNext(uint64_t sess_id, Entry& out);
  int GetSessionId(uint64_t conn_id, uint64_t view_id, uint64_t& sess_id);
  void GetAll(std::vector<Entry>& out);
  // Stores a new session, or overwrites every field of a stored one.
  void Set(const Entry& e);
  void Remove(uint64_t sess_id);
  void Clear(uint64_t sess_id);
  void Clear();
  void InitRecycleTime(const Entry& e, uint32_t t);
  void UpdateRecycleTime(const Entry& e, uint32_t t);
  size_t Size();
  void lock();
  void unlock();

  // Field changes of a registered session, made under the mutex on the stored entry, so
  // that another thread's change of other fields is never undone by a stale copy. 1 when
  // the session is registered, 0 otherwise.
  int SetPause(uint64_t sess_id, bool pause);
  int SetReadOnly(uint64_t sess_id, bool read_only);
  int SetRecursive(uint64_t sess_id, bool recursive);
  int SetProfileSet(uint64_t sess_id, const shared_pointer<ProfileSet>& set);

 private:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void RemoveLocked(uint64_t sess_id);

  std::map<uint64_t, Entry> index;
  std::map<cv_index_s_, uint64_t> cv_index;
  pthread_mutex_t mutex;
};
