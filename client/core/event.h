// One pending change of one file or folder of one sync session, local or from the server.
// A plain value: every holder keeps its own copy.
#pragma once
#include <cstdint>

#include "ustring.h"

// A new field has to be added to clear() and swap() in step, and needs a starting value from the
// constructor or its own initializer. Otherwise a cleared event keeps old data, or a swap leaves
// part of an event behind.
class Event {
 public:
  enum Type : int32_t {
    EV_EMPTY = 0,
    EV_CREATE = 1,
    EV_REMOVE = 2,
    EV_MODIFY = 3,
    EV_RENAME = 4,
  };

  // Bits of m_mode.
  enum {
    // Each value is a separate bit, so flags combine freely. A clear bit has a meaning too:
    // without F_DIR the event is for a file, without F_SERVER it is local, so mode 0 is a local
    // file and mode 3 a server folder.
    F_DIR = 1,
    F_SERVER = 2,
    F_EXPAND = 4,
    F_RESCAN = 8,
    F_MERGE = 16,
    F_EXCEP = 32,
    F_LOCAL_SUBDIR_RESCAN = 64,
    F_SERVER_SUBDIR_RESCAN = 128,
    F_LOCAL_SUBDIR_RESCAN_STAT = 256,
    F_SERVER_SUBDIR_RESCAN_STAT = 512,
    F_CONFLICT = 1024,
  };

  // The numbers start at 0 through their initializers and the strings start empty, which is why
  // Event's constructor does not list m_privilege.
  struct PrivilegeAttr {
    struct UnixMode {
      uint32_t uid = 0;
      uint32_t gid = 0;
      uint32_t mode = 0;
      void clear() { uid = gid = mode = 0; }
    };
    struct KvelACL {
      ustring kvel_acl;
      ustring kvel_acl_hash;
      void clear() {
        kvel_acl.clear();
        kvel_acl_hash.clear();
      }
    };
    struct SharePrivilege {
      int32_t share_priv_disabled = 0;
      ustring share_priv_deny_list;
      ustring share_priv_ro_list;
      ustring share_priv_rw_list;
      ustring share_priv_hash;
      void clear() {
        share_priv_disabled = 0;
        share_priv_deny_list.clear();
        share_priv_ro_list.clear();
        share_priv_rw_list.clear();
        share_priv_hash.clear();
      }
    };

    UnixMode unix_mode;
    KvelACL kvel_acl;
    SharePrivilege share_priv;

    void clear() {
      unix_mode.clear();
      kvel_acl.clear();
      share_priv.clear();
    }
  };

  Event();
  Event(const Event& other);
  Event& operator=(const Event& other);
  ~Event();

  void clear();
  void swap(Event& other);

  bool isServerEvent() const { return (m_mode & F_SERVER) != 0; }
  bool isLocalEvent() const { return (m_mode & F_SERVER) == 0; }
  bool isDir() const { return (m_mode & F_DIR) != 0; }
  bool isFile() const { return (m_mode & F_DIR) == 0; }
  bool isExpand() const { return (m_mode & F_EXPAND) != 0; }
  bool isRescan() const { return (m_mode & F_RESCAN) != 0; }
  bool isMerge() const { return (m_mode & F_MERGE) != 0; }
  bool isConflict() const { return (m_mode & F_CONFLICT) != 0; }
  // Tests only the plain bit: an event marked just with F_LOCAL_SUBDIR_RESCAN_STAT answers false
  // here. The server pair works the same way.
  bool isLocalSubDirRescan() const { return (m_mode & F_LOCAL_SUBDIR_RESCAN) != 0; }
  bool isServerSubDirRescan() const { return (m_mode & F_SERVER_SUBDIR_RESCAN) != 0; }
  bool isLocalSubDirRescanWithStat() const { return (m_mode & F_LOCAL_SUBDIR_RESCAN_STAT) != 0; }
  bool isServerSubDirRescanWithStat() const {
    return (m_mode & F_SERVER_SUBDIR_RESCAN_STAT) != 0;
  }
  // True for any of the four subfolder bits, local or server, with or without stat; F_RESCAN alone
  // does not count.
  bool isSubDirRescan() const {
    return (m_mode & (F_LOCAL_SUBDIR_RESCAN | F_SERVER_SUBDIR_RESCAN | F_LOCAL_SUBDIR_RESCAN_STAT |
                      F_SERVER_SUBDIR_RESCAN_STAT)) != 0;
  }

  void setServerEvent() { m_mode |= F_SERVER; }
  // Clears one bit and keeps the rest: mode 3 becomes 1, a local folder. The cast makes the
  // complement an unsigned 32-bit mask like m_mode.
  void setLocalEvent() { m_mode &= ~static_cast<uint32_t>(F_SERVER); }
  void setDir() { m_mode |= F_DIR; }
  void setFile() { m_mode &= ~static_cast<uint32_t>(F_DIR); }
  // This and the setters below only add their bit; it goes away through clear() or by writing
  // m_mode.
  void setExpand() { m_mode |= F_EXPAND; }
  void setRescan() { m_mode |= F_RESCAN; }
  void setMerge() { m_mode |= F_MERGE; }
  void setConflict() { m_mode |= F_CONFLICT; }
  void setLocalSubDirRescan() { m_mode |= F_LOCAL_SUBDIR_RESCAN; }
  void setServerSubDirRescan() { m_mode |= F_SERVER_SUBDIR_RESCAN; }
  void setLocalSubDirRescanWithStat() { m_mode |= F_LOCAL_SUBDIR_RESCAN_STAT; }
  void setServerSubDirRescanWithStat() { m_mode |= F_SERVER_SUBDIR_RESCAN_STAT; }

  // The one form in which events are logged.
  ustring toString() const;

  // The text of a type in that form ("EV_ADD" for EV_CREATE).
  static const char* TypeName(Type type);

  Type m_type;
  uint32_t m_mode;
  uint64_t m_sync_id;
  uint64_t m_max_id;
  uint64_t m_data_size;
  uint32_t m_time;
  ustring m_data_hash;
  // Relative to the session's sync folder and starting with "/". EventContext::Update appends it
  // to the local path, except for "/", which stands for the sync folder itself.
  ustring m_path;
  // For EV_RENAME, toString() prints this as the new path, with m_path as the old one.
  ustring m_opt;
  ustring m_mac_attr_hash;
  uint64_t m_mac_attr_size;
  uint64_t m_sess_id;
  uint32_t m_exec_bit;
  PrivilegeAttr m_privilege;
};
