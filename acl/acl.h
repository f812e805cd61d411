// The NAS's access-control lists: one list's text form parsed into entries (ACLRule), and the
// chain of an entry and its parent folders on which a user's read, write and access rights
// are decided (ACL). Objects are built per check on the calling thread; nothing is shared.
#pragma once
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "ustring.h"

namespace ACL_API {

// Principal types of an entry.
enum {
  KVELSDK_ACL_UNKNOWN = 0,
  KVELSDK_ACL_USER = 1,
  KVELSDK_ACL_OWNER = 2,
  KVELSDK_ACL_GROUP = 4,
  KVELSDK_ACL_GROUP_EVERYONE = 8,
  KVELSDK_ACL_ID_BUILT_IN = 10,
};

// Permission bits and the named sets of them.
enum : uint32_t {
  KVELSDK_ACL_PERM_EXEC = 0x1,
  KVELSDK_ACL_PERM_WRITE = 0x2,
  KVELSDK_ACL_PERM_READ = 0x4,
  KVELSDK_ACL_PERM_APPEND = 0x8,
  KVELSDK_ACL_PERM_READ_EXT_ATTR = 0x10,
  KVELSDK_ACL_PERM_READ_PERMISSION = 0x20,
  KVELSDK_ACL_PERM_READ_ATTR = 0x40,
  KVELSDK_ACL_PERM_WRITE_ATTR = 0x80,
  KVELSDK_ACL_PERM_WRITE_EXT_ATTR = 0x100,
  KVELSDK_ACL_PERM_DEL = 0x200,
  KVELSDK_ACL_PERM_DEL_CHILD = 0x400,
  KVELSDK_ACL_PERM_WRITE_PERMISSION = 0x800,
  KVELSDK_ACL_PERM_GET_OWNER_SHIP = 0x1000,

  KVELSDK_ACL_PERM_FULL_CONTROL = 0x1FFF,
  KVELSDK_ACL_PERM_MODIFY = 0x3FF,
  KVELSDK_MODE_READ = 0x74,
  KVELSDK_MODE_WRITE = 0x58A,
  KVELSDK_MODE_OWNER = 0x1820,
  KVELSDK_SHARE_RW = 0x7FF,
  KVELSDK_SHARE_RO = 0x75,
};

// Inheritance flags of an entry.
enum : uint32_t {
  KVELSDK_ACL_INHERIT_ONLY = 1,
  KVELSDK_ACL_INHERIT_FILE = 2,
  KVELSDK_ACL_INHERIT_DIR = 4,
  KVELSDK_ACL_INHERIT_NO_PROPOGATE = 8,
  KVELSDK_ACL_INHERIT_ALL = 15,
};

class ACLRule {
 public:
  struct Entry {
    int type = KVELSDK_ACL_UNKNOWN;
    uint32_t id = 0;
    int perm = 0;
    uint32_t inherit = 0;
    bool is_allow = true;
    uint32_t level = 0;

    // Deny entries first, then type, id, perm, inherit and level ascending.
    bool operator<(const Entry& o) const;
    bool operator==(const Entry& o) const;
  };

  // arch_bit flags.
  static constexpr uint32_t kInheritedACL = 0x40;
  static constexpr uint32_t kGroupOwner = 0x80;

  int version = -1;
  uint32_t arch_bit = 0;
  std::vector<Entry> entry;  // always sorted

  // Reads as much of the text as is well formed: the header fields read so far and every
  // complete entry stay. Always 0.
  int set(const ustring& text);
  // Only the object's own entries (level 0) are written; "" while version is negative.
  ustring get() const;
  size_t getEntryNum() const { return entry.size(); }
  // 0, or -1 for an index past the end.
  int getEntry(size_t index, Entry& out) const;
  int addACE(const Entry& e);
  void clear();
  bool hasInheritedACL() const { return (arch_bit & kInheritedACL) != 0; }
  bool isGroupOwner() const { return (arch_bit & kGroupOwner) != 0; }
  ustring toString() const;
};

class ACL {
 public:
  struct Privilege {
    struct UnixPermission {
      uint32_t uid = 0;
      uint32_t gid = 0;
      uint32_t unix_mode = 0;
    };
    ustring acl;  // empty: the level is governed by its Unix mode
    ustring path;
    UnixPermission unix_perm;
    int level = 0;
    bool is_dir = false;
  };

  typedef std::set<uint32_t> GroupSetT;
  typedef std::vector<Privilege> PrivListT;

  struct UserInfo {
    uint32_t uid = 0;
    GroupSetT group_set;
  };

  // What a user may do with an item.
  enum PRIVILEGE_SET { PRIV_NA = 0, PRIV_RO = 1, PRIV_RW = 2 };

  // The permissions a Unix mode grants to a role ("owner", "group", anything else for
  // others). The bit positions of the mode live here and nowhere else.
  static uint32_t mode_to_perm(uint32_t mode, const std::string& role);

  ustring root;
  PrivListT priv_list;  // sorted by level: 0 the entry, 1 its folder, ...

  void AddPrivilege(const Privilege& privilege);
  void UpdateLevelInfo(int level, const Privilege& privilege);
  void AddACE(const ustring& path, const ACLRule::Entry& entry);
  bool IsUnixMode(int level) const;
  bool CheckPermission(const UserInfo& user, uint32_t perm, int level_from) const;
  bool IsReadable(const UserInfo& user) const;
  bool IsWritable(const UserInfo& user) const;
  bool IsAccessible(const UserInfo& user, int level) const;
  ustring ToString() const;

 private:
  bool CheckInheritedPermission(const UserInfo& user, uint32_t perm, int level_from,
                                uint32_t allow, uint32_t deny, bool is_owner) const;
  bool InChain(int level) const { return level >= 0 && static_cast<size_t>(level) < priv_list.size(); }
};

}  // namespace ACL_API
