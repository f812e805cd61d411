/*
 * Answers whether a user holds a set of permission bits on an entry, from a chain of levels that
 * each carry an ACL text or, where that text is empty, a Unix mode. CheckPermission has
 * ACLRule::set parse the level's text, collects the entries that apply to the user in an allow and
 * a deny mask, and lets CheckInheritedPermission walk up the folders for bits still open.
 * IsReadable, IsWritable and IsAccessible put fixed bit sets to it. The checks use the level
 * number as an index into priv_list, so levels must be added from 0 without gaps before anything
 * is asked.
 */
#include "acl.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <tuple>

#include "log.h"

namespace ACL_API {

namespace {

const char kLog[] = "acl_debug";

// The read set of an object: folders also need execute to be walked into.
uint32_t ReadSet(bool is_dir) { return is_dir ? KVELSDK_SHARE_RO : KVELSDK_MODE_READ; }
// 0x18A: the write, append, write-attribute and write-extended-attribute bits. That is
// KVELSDK_MODE_WRITE without KVELSDK_ACL_PERM_DEL_CHILD, so a user can pass as a writer without
// the right to delete children.
constexpr uint32_t kWriteSet = 394;

// One decimal number after optional blanks; `pos` moves past it only when one was read.
bool ReadUnsigned(const char* s, size_t len, size_t& pos, uint64_t& out) {
  size_t p = pos;
  while (p < len && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
  if (p >= len || s[p] < '0' || s[p] > '9') return false;
  uint64_t v = 0;
  for (; p < len && s[p] >= '0' && s[p] <= '9'; ++p) {
    uint64_t d = static_cast<uint64_t>(s[p] - '0');
    // Tested before the multiplication, because unsigned overflow would wrap silently. With v =
    // 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  // A number has to end at a blank or at the end of the text, so "12a" is refused as a whole
  // instead of being read as 12.
  if (p < len && s[p] != ' ' && s[p] != '\t' && s[p] != '\r' && s[p] != '\n') return false;
  out = v;
  pos = p;
  return true;
}

bool ReadSigned(const char* s, size_t len, size_t& pos, int64_t& out) {
  size_t p = pos;
  while (p < len && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
  bool negative = p < len && s[p] == '-';
  // The digit must follow the minus directly. ReadUnsigned skips leading blanks, so without this
  // test "- 5" would be read as -5.
  if (negative) {
    ++p;
    if (p >= len || s[p] < '0' || s[p] > '9') return false;
  }
  uint64_t v = 0;
  if (!ReadUnsigned(s, len, p, v)) return false;
  // The negative side reaches one further: a magnitude of 2^63 is accepted only with a minus and
  // becomes INT64_MIN.
  if (v > (negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX)))
    return false;
  // Negated while still unsigned, since negating INT64_MIN's magnitude as a signed value would
  // overflow.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  pos = p;
  return true;
}

// The id counts only for user and group entries. Owner entries rely on the caller's is_owner, and
// a type not listed here applies to nobody.
bool Applies(const ACLRule::Entry& e, const ACL::UserInfo& user, bool is_owner) {
  switch (e.type) {
    case KVELSDK_ACL_OWNER:
      return is_owner;
    case KVELSDK_ACL_USER:
      return e.id == user.uid;
    case KVELSDK_ACL_GROUP:
      return user.group_set.count(e.id) != 0;
    case KVELSDK_ACL_GROUP_EVERYONE:
      return true;
    default:
      return false;
  }
}

// All requested bits must be allowed and none denied; a bit present in both masks is refused.
bool Granted(uint32_t perm, uint32_t allow, uint32_t deny) {
  return (perm & allow) == perm && (perm & deny) == 0;
}

}  // namespace

bool ACLRule::Entry::operator<(const Entry& o) const {
  // Deny (false) sorts before allow (true).
  return std::make_tuple(is_allow, type, id, perm, inherit, level) <
         std::make_tuple(o.is_allow, o.type, o.id, o.perm, o.inherit, o.level);
}

bool ACLRule::Entry::operator==(const Entry& o) const {
  return type == o.type && id == o.id && perm == o.perm && inherit == o.inherit &&
         is_allow == o.is_allow && level == o.level;
}

int ACLRule::set(const ustring& text) {
  clear();
  const char* s = text.c_str_utf8();
  size_t len = text.size();
  size_t pos = 0;
  int64_t version_read = 0;
  // An early return leaves the fields read so far. Without a readable version it stays at -1 from
  // clear(), and get() then gives an empty text.
  if (!ReadSigned(s, len, pos, version_read)) return 0;
  version = static_cast<int>(version_read);
  uint64_t v = 0;
  if (!ReadUnsigned(s, len, pos, v)) return 0;
  arch_bit = static_cast<uint32_t>(v);
  uint64_t count = 0;
  if (!ReadUnsigned(s, len, pos, count)) return 0;
  // The count is the peer's word: entries are added only as they are read, never reserved.
  for (uint64_t i = 0; i < count; ++i) {
    Entry e;
    uint64_t type = 0, perm = 0, inherit = 0, allow = 0, level = 0;
    int64_t id = 0;
    // The id is read signed so that "-1" is accepted and becomes 4294967295. An entry cut short is
    // dropped whole: "1 64 2 1 1000 117 6 1 0" announces two entries but yields one, for user 1000
    // with permission 0x75.
    if (!ReadUnsigned(s, len, pos, type) || !ReadSigned(s, len, pos, id) ||
        !ReadUnsigned(s, len, pos, perm) || !ReadUnsigned(s, len, pos, inherit) ||
        !ReadUnsigned(s, len, pos, allow) || !ReadUnsigned(s, len, pos, level))
      break;
    e.type = static_cast<int>(type);
    e.id = static_cast<uint32_t>(id);
    e.perm = static_cast<int>(perm);
    e.inherit = static_cast<uint32_t>(inherit);
    e.is_allow = allow != 0;
    e.level = static_cast<uint32_t>(level);
    entry.push_back(e);
  }
  std::sort(entry.begin(), entry.end());
  return 0;
}

ustring ACLRule::get() const {
  if (version < 0) return ustring();
  // The header carries the entry count, so the level 0 entries are counted before any is written;
  // the test must match the one in the loop below.
  size_t own = 0;
  for (const Entry& e : entry)
    if (e.level == 0) ++own;
  std::string out = std::to_string(version) + " " + std::to_string(arch_bit) + " " +
                    std::to_string(own) + " ";
  for (const Entry& e : entry) {
    if (e.level != 0) continue;
    // Written unsigned, as the reader takes them, so that any stored value reads back.
    out += std::to_string(static_cast<uint32_t>(e.type)) + " " + std::to_string(e.id) + " " +
           std::to_string(static_cast<uint32_t>(e.perm)) + " " + std::to_string(e.inherit) + " " +
           (e.is_allow ? "1" : "0") + " " + std::to_string(e.level) + " ";
  }
  return ustring(out);
}

int ACLRule::getEntry(size_t index, Entry& out) const {
  if (index >= entry.size()) return -1;
  out = entry[index];
  return 0;
}

int ACLRule::addACE(const Entry& e) {
  entry.push_back(e);
  std::sort(entry.begin(), entry.end());
  return 0;
}

void ACLRule::clear() {
  version = -1;
  arch_bit = 0;
  entry.clear();
}

// Unlike get(), this prints entries of every level and does not look at the version.
ustring ACLRule::toString() const {
  std::string out = "{";
  char buf[200];
  for (const Entry& e : entry) {
    snprintf(buf, sizeof buf,
             "{\"Type\": %d, \"ID\": %" PRIu32 ", \"Level\": %" PRIu32
             ", \"Permission\": 0x%x, \"Inherit\": 0x%" PRIx32 ", \"Allow\": %s},",
             e.type, e.id, e.level, static_cast<unsigned>(e.perm), e.inherit,
             e.is_allow ? "True" : "False");
    out += buf;
  }
  out += "}";
  return ustring(out);
}

// Each role reads its own hexadecimal digit. Mode 0x750 gives the owner 0x5FF, the group 0x75 and
// others nothing. Roles other than "owner" and "group" use the lowest digit, so "other" and
// "others" are the same here.
uint32_t ACL::mode_to_perm(uint32_t mode, const std::string& role) {
  // The bits are taken at these hexadecimal positions on purpose, not at the octal ones of
  // an ordinary Unix mode: the NAS's form of the value is not known better yet.
  uint32_t read_bit = 0x4, write_bit = 0x2, exec_bit = 0x1;
  if (role == "owner") {
    read_bit = 0x400;
    write_bit = 0x200;
    exec_bit = 0x100;
  } else if (role == "group") {
    read_bit = 0x40;
    write_bit = 0x20;
    exec_bit = 0x10;
  }
  uint32_t perm = 0;
  if (mode & read_bit) perm |= KVELSDK_MODE_READ;
  if (mode & write_bit) perm |= KVELSDK_MODE_WRITE;
  if (mode & exec_bit) perm |= KVELSDK_ACL_PERM_EXEC;
  return perm;
}

void ACL::AddPrivilege(const Privilege& privilege) {
  priv_list.push_back(privilege);
  // Keeps position and level number in step for the methods that index priv_list by level. Levels
  // with equal numbers stay in the order they were added.
  std::stable_sort(priv_list.begin(), priv_list.end(),
                   [](const Privilege& a, const Privilege& b) { return a.level < b.level; });
}

void ACL::UpdateLevelInfo(int level, const Privilege& privilege) {
  // Storing a privilege under a different level number would break the sort order of the chain, so
  // the two must agree.
  if (level != privilege.level) {
    TLOG(ERR, kLog, "Invalid arg\n");
    return;
  }
  if (priv_list.empty()) {
    TLOG(INFO, kLog, "No acl entry\n");
    return;
  }
  for (Privilege& p : priv_list) {
    if (p.level == level) {
      p = privilege;
      return;
    }
  }
}

void ACL::AddACE(const ustring& path, const ACLRule::Entry& entry) {
  for (Privilege& p : priv_list) {
    // A level governed by its Unix mode is left alone: giving it a text would make that text
    // replace the mode. The new entry goes through get(), which writes level 0 entries only.
    if (p.path == path && !p.acl.empty()) {
      ACLRule rule;
      rule.set(p.acl);
      rule.addACE(entry);
      p.acl = rule.get();
      return;
    }
  }
}

// False also stands for a level outside the chain, so it does not prove that the level has an ACL.
bool ACL::IsUnixMode(int level) const {
  if (!InChain(level)) {
    TLOG(ERR, kLog, "Invalid argument: level_from = %d, acl chain size = %d\n", level,
         static_cast<int>(priv_list.size()));
    return false;
  }
  return priv_list[level].acl.empty();
}

bool ACL::CheckPermission(const UserInfo& user, uint32_t perm, int level_from) const {
  if (!InChain(level_from)) {
    TLOG(ERR, kLog, "Invalid argument: level_from = %d, acl chain size = %d\n", level_from,
         static_cast<int>(priv_list.size()));
    return false;
  }
  const Privilege& p = priv_list[level_from];
  if (p.acl.empty()) {
    // Only the first matching role counts. An owner whose digit is 0 is refused even if the group
    // digit would grant the bits.
    const char* role = p.unix_perm.uid == user.uid                  ? "owner"
                       : user.group_set.count(p.unix_perm.gid) != 0 ? "group"
                                                                    : "other";
    return (mode_to_perm(p.unix_perm.unix_mode, role) & perm) == perm;
  }
  ACLRule rule;
  rule.set(p.acl);
  bool is_owner = rule.isGroupOwner() ? user.group_set.count(p.unix_perm.gid) != 0
                                      : user.uid == p.unix_perm.uid;
  uint32_t allow = 0, deny = 0;
  for (const ACLRule::Entry& e : rule.entry) {
    // Such an entry is meant for the items below, so it has no say on the object that carries it.
    if (e.inherit & KVELSDK_ACL_INHERIT_ONLY) continue;
    if (!Applies(e, user, is_owner)) continue;
    (e.is_allow ? allow : deny) |= static_cast<uint32_t>(e.perm);
  }
  // A deny on this level settles the matter, whatever the owner's implicit rights or the folders
  // above would add.
  if (perm & deny) return false;
  if (is_owner) allow |= KVELSDK_MODE_OWNER;
  // Folders are asked only about bits that this level neither allows nor denies.
  if (rule.hasInheritedACL() && (perm & ~(allow | deny)) != 0)
    return CheckInheritedPermission(user, perm, level_from, allow, deny, is_owner);
  return Granted(perm, allow, deny);
}

bool ACL::CheckInheritedPermission(const UserInfo& user, uint32_t perm, int level_from,
                                   uint32_t allow, uint32_t deny, bool is_owner) const {
  // Taken from the object being checked, not from the folders walked, because it selects which of
  // their entries reach it.
  const uint32_t kind =
      priv_list[level_from].is_dir ? KVELSDK_ACL_INHERIT_DIR : KVELSDK_ACL_INHERIT_FILE;
  for (size_t i = static_cast<size_t>(level_from) + 1; i < priv_list.size(); ++i) {
    // The nearer level wins. If perm is 0x75 and 0x74 is already allowed, only 0x1 is open: a
    // folder's deny of 0x75 then counts as 0x1, and so would its allow. The mask is fixed before
    // the level's entries are read, so their order does not matter.
    const uint32_t undecided = perm & ~(allow | deny);
    if (undecided == 0) break;
    const Privilege& p = priv_list[i];
    ACLRule rule;
    if (p.acl.empty()) {
      rule.version = 1;
      // A folder's mode is turned into entries that pass both inheritance filters below. Their
      // bits add up for a user who matches several of them.
      const struct {
        int type;
        uint32_t id;
        const char* role;
      } from_mode[] = {{KVELSDK_ACL_USER, p.unix_perm.uid, "owner"},
                       {KVELSDK_ACL_GROUP, p.unix_perm.gid, "group"},
                       {KVELSDK_ACL_GROUP_EVERYONE, 4294967295u, "others"}};
      for (const auto& m : from_mode) {
        ACLRule::Entry e;
        e.type = m.type;
        e.id = m.id;
        e.perm = static_cast<int>(mode_to_perm(p.unix_perm.unix_mode, m.role));
        e.inherit = KVELSDK_ACL_INHERIT_FILE | KVELSDK_ACL_INHERIT_DIR;
        e.is_allow = true;
        e.level = 0;
        if (e.perm != 0) rule.addACE(e);
      }
    } else {
      rule.set(p.acl);
    }
    const bool parent = i == static_cast<size_t>(level_from) + 1;
    for (const ACLRule::Entry& e : rule.entry) {
      if ((e.inherit & kind) == 0) continue;
      // These entries reach the direct children and go no deeper, so they count only in the folder
      // just above the starting level.
      if ((e.inherit & KVELSDK_ACL_INHERIT_NO_PROPOGATE) && !parent) continue;
      if (!Applies(e, user, is_owner)) continue;
      (e.is_allow ? allow : deny) |= static_cast<uint32_t>(e.perm) & undecided;
    }
    // A folder that does not inherit ends the walk. Rules built from a mode have arch_bit 0 and so
    // end it too; bits still open are then refused.
    if (!rule.hasInheritedACL()) break;
  }
  return Granted(perm, allow, deny);
}

bool ACL::IsReadable(const UserInfo& user) const {
  if (priv_list.empty()) return false;
  return CheckPermission(user, ReadSet(priv_list[0].is_dir), 0);
}

bool ACL::IsWritable(const UserInfo& user) const {
  if (priv_list.empty()) return false;
  return CheckPermission(user, kWriteSet, 0);
}

bool ACL::IsAccessible(const UserInfo& user, int level) const {
  if (!InChain(level)) {
    TLOG(ERR, kLog, "Invalid argument: level_from = %d, acl chain size = %d\n", level,
         static_cast<int>(priv_list.size()));
    return false;
  }
  const bool is_dir = priv_list[level].is_dir;
  // Either right is enough, so a user who may only write still gets through.
  if (!CheckPermission(user, ReadSet(is_dir), level) && !CheckPermission(user, kWriteSet, level)) {
    TLOG(INFO, kLog, "Access deny: level = %d, is_dir = %d\n", level, is_dir ? 1 : 0);
    return false;
  }
  for (int i = level + 1; InChain(i); ++i) {
    // Levels above the item are treated as folders whatever their is_dir says, hence the read set
    // with execute. One folder that fails both tests blocks the item.
    if (!CheckPermission(user, KVELSDK_SHARE_RO, i) && !CheckPermission(user, kWriteSet, i)) {
      TLOG(INFO, kLog, "Access deny: level = %d\n", i);
      return false;
    }
  }
  return true;
}

ustring ACL::ToString() const {
  std::string out = "{";
  char buf[96];
  for (const Privilege& p : priv_list) {
    out += "{";
    snprintf(buf, sizeof buf, "\"Level\":%d, ", p.level);
    out += buf;
    out += "\"Path\":";
    out += p.path.c_str_utf8();
    out += ", \"Type\":";
    out += p.is_dir ? "Dir" : "File";
    out += ", \"ACL\":";
    out += p.acl.c_str_utf8();
    snprintf(buf, sizeof buf, ", \"UID\":%" PRIu32 ", \"GID\":%" PRIu32 ", \"Unix Mode\":0x%" PRIx32,
             p.unix_perm.uid, p.unix_perm.gid, p.unix_perm.unix_mode);
    out += buf;
    out += "}, ";
  }
  out += "}";
  return ustring(out);
}

}  // namespace ACL_API
