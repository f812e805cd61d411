#include "acl.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host_files.h"
#include "log_lines.h"
#include "logger.h"

using namespace ACL_API;

namespace {

constexpr uint32_t kRead = KVELSDK_MODE_READ;         // 116, a file's read set
constexpr uint32_t kReadDir = KVELSDK_SHARE_RO;       // 117, a folder's read set
constexpr uint32_t kWrite = 394;                      // the write set of the checks
constexpr uint32_t kOwnerSet = KVELSDK_MODE_OWNER;    // 0x1820
constexpr uint32_t kInherited = ACLRule::kInheritedACL;
constexpr uint32_t kGroupOwner = ACLRule::kGroupOwner;

struct E {
  int type;
  uint32_t id;
  uint32_t perm;
  uint32_t inherit;
  bool allow;
  uint32_t level;
};

// The NAS's text form of a rule.
std::string Text(int version, uint32_t arch, const std::vector<E>& entries) {
  std::string s = std::to_string(version) + " " + std::to_string(arch) + " " +
                  std::to_string(entries.size()) + " ";
  for (const E& e : entries)
    s += std::to_string(e.type) + " " + std::to_string(e.id) + " " + std::to_string(e.perm) + " " +
         std::to_string(e.inherit) + " " + (e.allow ? "1" : "0") + " " + std::to_string(e.level) +
         " ";
  return s;
}

ACL::Privilege Level(int level, bool is_dir, const std::string& acl, uint32_t uid = 0,
                     uint32_t gid = 0, uint32_t mode = 0, const std::string& path = "") {
  ACL::Privilege p;
  p.level = level;
  p.is_dir = is_dir;
  p.acl = ustring(acl.c_str());
  p.unix_perm.uid = uid;
  p.unix_perm.gid = gid;
  p.unix_perm.unix_mode = mode;
  p.path = ustring((path.empty() ? "/l" + std::to_string(level) : path).c_str());
  return p;
}

ACL::UserInfo User(uint32_t uid, std::set<uint32_t> groups = {}) {
  ACL::UserInfo u;
  u.uid = uid;
  u.group_set = std::move(groups);
  return u;
}

const uint32_t kFD = KVELSDK_ACL_INHERIT_FILE | KVELSDK_ACL_INHERIT_DIR;

}  // namespace

TEST(ACLRuleText, ReadsSortsAndWritesOnlyTheObjectsOwnEntries) {
  ACLRule r;
  const std::string text = Text(1, kInherited,
                                {{KVELSDK_ACL_USER, 1026, kRead, kFD, true, 0},
                                 {KVELSDK_ACL_GROUP, 100, kWrite, kFD, true, 1},
                                 {KVELSDK_ACL_GROUP_EVERYONE, 0, kWrite, 0, false, 0},
                                 {KVELSDK_ACL_USER, 7, kRead, 0, true, 2}});
  EXPECT_EQ(r.set(ustring(text.c_str())), 0);
  EXPECT_EQ(r.version, 1);
  EXPECT_TRUE(r.hasInheritedACL());
  EXPECT_FALSE(r.isGroupOwner());
  ASSERT_EQ(r.getEntryNum(), 4u);
  // Deny first, then by type, id, perm, inherit and level.
  ACLRule::Entry e;
  ASSERT_EQ(r.getEntry(0, e), 0);
  EXPECT_FALSE(e.is_allow);
  EXPECT_EQ(e.type, KVELSDK_ACL_GROUP_EVERYONE);
  ASSERT_EQ(r.getEntry(1, e), 0);
  EXPECT_EQ(e.id, 7u);
  ASSERT_EQ(r.getEntry(2, e), 0);
  EXPECT_EQ(e.id, 1026u);
  ASSERT_EQ(r.getEntry(3, e), 0);
  EXPECT_EQ(e.type, KVELSDK_ACL_GROUP);
  EXPECT_EQ(r.getEntry(4, e), -1);

  // The inherited entries (levels 1 and 2) are not written, and the count says so.
  EXPECT_EQ(std::string(r.get().c_str_utf8()), "1 64 2 8 0 394 0 0 0 1 1026 116 6 1 0 ");

  r.clear();
  EXPECT_EQ(r.version, -1);
  EXPECT_EQ(r.getEntryNum(), 0u);
  EXPECT_EQ(std::string(r.get().c_str_utf8()), "");
}

TEST(ACLRuleText, CutOrMalformedTextKeepsWhatWasReadWhole) {
  struct Case {
    const char* text;
    int version;
    uint32_t arch;
    size_t entries;
  } cases[] = {
      {"", -1, 0, 0},
      {"3", 3, 0, 0},
      {"3 128", 3, 128, 0},
      {"1 64 2 1 1026 116 6 1 0 4 100 39", 1, 64, 1},  // cut in the second entry
      {"1 64 2 1 1026 116 6 1 0 4 100 394 6 1 0", 1, 64, 2},
      {"1 64 5 1 1026 116 6 1 0 ", 1, 64, 1},  // fewer entries than counted
      {"1 0 1 1 x 116 6 1 0 ", 1, 0, 0},     // not a number
      {"1 0 1 1 -1 116 6 1 0 ", 1, 0, 1},    // a signed id
      {"-1 0 0 ", -1, 0, 0},
      {"1 0 1 -1 5 116 6 1 0 ", 1, 0, 0},        // a type is unsigned
      {"1 0 1 1 5 99999999999999999999 6 1 0 ", 1, 0, 0},  // past 64 bits
      {"1 0 4000000000 1 5 116 6 1 0 ", 1, 0, 1},  // a count the text cannot hold
      {"- 1 0 0", -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ACLRule r;
    EXPECT_EQ(r.set(ustring(c.text)), 0);
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.arch_bit, c.arch);
    EXPECT_EQ(r.getEntryNum(), c.entries);
  }
  ACLRule r;
  r.set(ustring("1 0 1 1 -1 116 6 1 0 "));
  ACLRule::Entry e;
  ASSERT_EQ(r.getEntry(0, e), 0);
  EXPECT_EQ(e.id, 4294967295u);
  // And it reads back as written.
  ACLRule again;
  again.set(r.get());
  ASSERT_EQ(again.getEntry(0, e), 0);
  EXPECT_EQ(e.id, 4294967295u);
  EXPECT_EQ(std::string(again.get().c_str_utf8()), std::string(r.get().c_str_utf8()));
}

TEST(ACLRuleText, AddKeepsOrderAndDebugTextNamesEveryField) {
  ACLRule r;
  r.set(ustring("1 0 1 1 1026 116 6 1 0 "));
  ACLRule::Entry deny;
  deny.type = KVELSDK_ACL_GROUP;
  deny.id = 100;
  deny.perm = 0x2;
  deny.inherit = 0;
  deny.is_allow = false;
  deny.level = 0;
  r.addACE(deny);
  ACLRule::Entry first;
  ASSERT_EQ(r.getEntry(0, first), 0);
  EXPECT_EQ(first, deny);
  EXPECT_EQ(std::string(r.toString().c_str_utf8()),
            "{{\"Type\": 4, \"ID\": 100, \"Level\": 0, \"Permission\": 0x2, \"Inherit\": 0x0, "
            "\"Allow\": False},{\"Type\": 1, \"ID\": 1026, \"Level\": 0, \"Permission\": 0x74, "
            "\"Inherit\": 0x6, \"Allow\": True},}");
}

// The mode's bits are read at 0x400/0x200/0x100, 0x40/0x20/0x10 and 0x4/0x2/0x1.
TEST(ACLUnixMode, BitPositions) {
  struct Case {
    uint32_t mode;
    const char* role;
    uint32_t perm;
  } cases[] = {
      {0x700, "owner", kRead | KVELSDK_MODE_WRITE | 1},
      {0x700, "group", 0},
      {0x700, "other", 0},
      {0x070, "group", kRead | KVELSDK_MODE_WRITE | 1},
      {0x007, "others", kRead | KVELSDK_MODE_WRITE | 1},
      {0x007, "anyone", kRead | KVELSDK_MODE_WRITE | 1},
      {33188, "owner", 1},                   // 0x81A4
      {33188, "group", KVELSDK_MODE_WRITE},
      {33188, "other", kRead},
      {0400, "owner", 1},                    // octal 0400 is 0x100: execute
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.role);
    EXPECT_EQ(ACL::mode_to_perm(c.mode, c.role), c.perm);
  }
}

TEST(ACLUnixMode, LevelGovernedByItsMode) {
  struct Case {
    const char* what;
    uint32_t mode;
    ACL::UserInfo user;
    bool readable;
    bool writable;
  } cases[] = {
      {"0x700 owner", 0x700, User(1026), true, true},
      {"0x700 group member", 0x700, User(7, {100}), false, false},
      {"0x700 other", 0x700, User(7), false, false},
      {"33188 owner", 33188, User(1026), false, false},
      {"33188 group member", 33188, User(7, {100}), false, true},
      {"33188 other", 33188, User(7), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ACL acl;
    acl.AddPrivilege(Level(0, false, "", 1026, 100, c.mode));
    EXPECT_TRUE(acl.IsUnixMode(0));
    EXPECT_EQ(acl.IsReadable(c.user), c.readable);
    EXPECT_EQ(acl.IsWritable(c.user), c.writable);
  }
  ACL acl;
  acl.AddPrivilege(Level(0, false, "", 1026, 100, 0x700));
  EXPECT_TRUE(acl.CheckPermission(User(1026), kRead | KVELSDK_MODE_WRITE | 1, 0));
}

TEST(ACLCheck, EmptyChainAndLevelsOutsideIt) {
  ACL acl;
  EXPECT_FALSE(acl.IsReadable(User(0)));
  EXPECT_FALSE(acl.IsWritable(User(0)));
  EXPECT_FALSE(acl.IsAccessible(User(0), 0));
  EXPECT_FALSE(acl.CheckPermission(User(0), kRead, 0));
  acl.AddPrivilege(Level(0, false, Text(1, 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, 0x1FFF, 0, true, 0}})));
  EXPECT_TRUE(acl.CheckPermission(User(0), kRead, 0));
  EXPECT_FALSE(acl.CheckPermission(User(0), kRead, 1));
  EXPECT_FALSE(acl.CheckPermission(User(0), kRead, -1));
  EXPECT_FALSE(acl.IsAccessible(User(0), 1));
  EXPECT_FALSE(acl.IsUnixMode(1));
  EXPECT_FALSE(acl.IsUnixMode(0));
}

TEST(ACLCheck, EntriesOfOneLevel) {
  const uint32_t all = 0x1FFF;
  struct Case {
    const char* what;
    uint32_t arch;
    std::vector<E> entries;
    ACL::UserInfo user;
    uint32_t perm;
    bool granted;
  } cases[] = {
      {"allow by uid", 0, {{KVELSDK_ACL_USER, 7, kRead, 0, true, 0}}, User(7), kRead, true},
      {"another uid", 0, {{KVELSDK_ACL_USER, 8, kRead, 0, true, 0}}, User(7), kRead, false},
      {"allow by group", 0, {{KVELSDK_ACL_GROUP, 100, kRead, 0, true, 0}}, User(7, {5, 100}), kRead, true},
      {"everyone", 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, kRead, 0, true, 0}}, User(7), kRead, true},
      {"part of the set only", 0, {{KVELSDK_ACL_USER, 7, 0x4, 0, true, 0}}, User(7), kRead, false},
      {"inherit-only does not apply here", 0, {{KVELSDK_ACL_USER, 7, kRead, 1 | kFD, true, 0}}, User(7), kRead, false},
      {"deny beats allow",
       0,
       {{KVELSDK_ACL_GROUP_EVERYONE, 0, all, 0, true, 0}, {KVELSDK_ACL_USER, 7, 0x2, 0, false, 0}},
       User(7),
       kWrite,
       false},
      {"deny of another bit", 0,
       {{KVELSDK_ACL_GROUP_EVERYONE, 0, all, 0, true, 0}, {KVELSDK_ACL_USER, 7, 0x2, 0, false, 0}},
       User(7), kRead, true},
      {"owner by uid", 0, {}, User(1026), kOwnerSet, true},
      {"owner by uid is not owner by group", kGroupOwner, {}, User(1026), kOwnerSet, false},
      {"group owner", kGroupOwner, {}, User(7, {100}), kOwnerSet, true},
      {"no owner", 0, {}, User(7, {100}), kOwnerSet, false},
      {"owner denied", 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, 0x800, 0, false, 0}}, User(1026), kOwnerSet, false},
      {"owner entry", 0, {{KVELSDK_ACL_OWNER, 0, kRead, 0, true, 0}}, User(1026), kRead, true},
      {"owner entry, not the owner", 0, {{KVELSDK_ACL_OWNER, 0, kRead, 0, true, 0}}, User(7), kRead, false},
      {"unknown type", 0, {{KVELSDK_ACL_ID_BUILT_IN, 7, kRead, 0, true, 0}}, User(7), kRead, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ACL acl;
    acl.AddPrivilege(Level(0, false, Text(1, c.arch, c.entries), 1026, 100));
    EXPECT_EQ(acl.CheckPermission(c.user, c.perm, 0), c.granted);
  }
}

TEST(ACLCheck, Inheritance) {
  const E everyone_reads{KVELSDK_ACL_GROUP_EVERYONE, 0, kReadDir, kFD, true, 0};
  struct Case {
    const char* what;
    uint32_t own_arch;
    std::vector<E> own;
    std::vector<std::string> parents;  // "" for a level governed by its mode 0x700
    ACL::UserInfo user;
    bool readable;
  } cases[] = {
      {"from the parent", kInherited, {}, {Text(1, 0, {everyone_reads})}, User(7), true},
      {"without the flag the object decides alone", 0, {}, {Text(1, 0, {everyone_reads})}, User(7), false},
      {"a deny of the object beats the parent", kInherited,
       {{KVELSDK_ACL_USER, 7, 0x4, 0, false, 0}}, {Text(1, 0, {everyone_reads})}, User(7), false},
      {"a deny on the parent", kInherited, {},
       {Text(1, 0, {everyone_reads, {KVELSDK_ACL_USER, 7, 0x4, kFD, false, 0}})}, User(7), false},
      {"the object's allow is not undone by a parent's deny", kInherited,
       {{KVELSDK_ACL_USER, 7, kRead, 0, true, 0}},
       {Text(1, 0, {{KVELSDK_ACL_USER, 7, kRead, kFD, false, 0}})}, User(7), true},
      {"an entry for folders only", kInherited, {},
       {Text(1, 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, kRead, KVELSDK_ACL_INHERIT_DIR, true, 0}})}, User(7), false},
      {"inherit-only on the parent counts", kInherited, {},
       {Text(1, 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, kRead, kFD | 1, true, 0}})}, User(7), true},
      {"no-propagate on the parent", kInherited, {},
       {Text(1, 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, kRead, kFD | 8, true, 0}})}, User(7), true},
      {"no-propagate on the grandparent", kInherited, {},
       {Text(1, kInherited, {}), Text(1, 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, kRead, kFD | 8, true, 0}})},
       User(7), false},
      {"the grandparent through an inheriting parent", kInherited, {},
       {Text(1, kInherited, {}), Text(1, 0, {everyone_reads})}, User(7), true},
      {"the parent stops the walk", kInherited, {},
       {Text(1, 0, {}), Text(1, 0, {everyone_reads})}, User(7), false},
      {"a parent's mode, its owner", kInherited, {}, {""}, User(1026), true},
      {"a parent's mode, somebody else", kInherited, {}, {""}, User(7), false},
      {"a mode level stops the walk", kInherited, {}, {"", Text(1, 0, {everyone_reads})}, User(7), false},
      {"an owner entry above counts for the object's owner", kInherited, {},
       {Text(1, 0, {{KVELSDK_ACL_OWNER, 0, kRead, kFD, true, 0}})}, User(1026), true},
      {"split: the object allows part, the parent the rest", kInherited,
       {{KVELSDK_ACL_USER, 7, 0x4, 0, true, 0}},
       {Text(1, 0, {{KVELSDK_ACL_USER, 7, 0x70, kFD, true, 0}})}, User(7), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ACL acl;
    acl.AddPrivilege(Level(0, false, Text(1, c.own_arch, c.own), 1026, 100, 0));
    int level = 1;
    for (const std::string& p : c.parents)
      acl.AddPrivilege(Level(level++, true, p, 1026, 100, p.empty() ? 0x700 : 0));
    EXPECT_EQ(acl.IsReadable(c.user), c.readable);
  }
}

TEST(ACLCheck, FolderAccessNeedsReadOrWriteOnEveryAncestor) {
  const std::string reads = Text(1, 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, kReadDir, 0, true, 0}});
  const std::string reads_no_exec = Text(1, 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, kRead, 0, true, 0}});
  const std::string writes = Text(1, 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, kWrite, 0, true, 0}});
  const std::string none = Text(1, 0, {});
  struct Case {
    const char* what;
    bool is_dir;
    std::vector<std::string> chain;
    bool accessible;
  } cases[] = {
      {"file read, ancestors read", false, {reads_no_exec, reads, reads}, true},
      {"file write only", false, {writes, writes}, true},
      {"nothing on the file", false, {none, reads}, false},
      {"folder needs execute too", true, {reads_no_exec, reads}, false},
      {"folder read", true, {reads, reads}, true},
      {"an ancestor without execute", false, {reads, reads_no_exec, reads}, false},
      {"the root closed", false, {reads, reads, none}, false},
      {"an ancestor that only writes", false, {reads, writes, reads}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ACL acl;
    for (size_t i = 0; i < c.chain.size(); ++i)
      acl.AddPrivilege(Level(static_cast<int>(i), i == 0 ? c.is_dir : true, c.chain[i], 1026, 100));
    EXPECT_EQ(acl.IsAccessible(User(7), 0), c.accessible);
  }
}

TEST(ACLChain, BuiltOutOfOrderUpdatedAndExtended) {
  ACL acl;
  acl.AddPrivilege(Level(2, true, Text(1, 0, {}), 0, 0, 0, "/a"));
  acl.AddPrivilege(Level(0, false, "", 1026, 100, 0x700, "/a/b/c"));
  acl.AddPrivilege(Level(1, true, Text(1, 0, {}), 0, 0, 0, "/a/b"));
  ASSERT_EQ(acl.priv_list.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(acl.priv_list[i].level, i);

  // A privilege whose own level is another one changes nothing.
  acl.UpdateLevelInfo(0, Level(1, false, "1 0 0 ", 5, 5, 5, "/x"));
  EXPECT_EQ(std::string(acl.priv_list[0].path.c_str_utf8()), "/a/b/c");
  acl.UpdateLevelInfo(0, Level(0, true, "1 0 0 ", 5, 6, 7, "/a/b/d"));
  EXPECT_EQ(std::string(acl.priv_list[0].path.c_str_utf8()), "/a/b/d");
  EXPECT_EQ(std::string(acl.priv_list[0].acl.c_str_utf8()), "1 0 0 ");
  EXPECT_EQ(acl.priv_list[0].unix_perm.uid, 5u);
  EXPECT_EQ(acl.priv_list[0].unix_perm.gid, 6u);
  EXPECT_EQ(acl.priv_list[0].unix_perm.unix_mode, 7u);
  EXPECT_TRUE(acl.priv_list[0].is_dir);

  ACLRule::Entry e;
  e.type = KVELSDK_ACL_USER;
  e.id = 9;
  e.perm = static_cast<int>(kReadDir);
  e.inherit = 0;
  acl.AddACE("/a/b", e);
  EXPECT_EQ(std::string(acl.priv_list[1].acl.c_str_utf8()), "1 0 1 1 9 117 0 1 0 ");
  acl.AddACE("/nowhere", e);
  EXPECT_EQ(std::string(acl.priv_list[2].acl.c_str_utf8()), "1 0 0 ");

  const std::string s = acl.ToString().c_str_utf8();
  EXPECT_EQ(s.rfind("{{\"Level\":0, \"Path\":/a/b/d, \"Type\":Dir, \"ACL\":1 0 0 , \"UID\":5, "
                    "\"GID\":6, \"Unix Mode\":0x7}, ",
                    0),
            0u)
      << s;
  EXPECT_NE(s.find("{\"Level\":2, \"Path\":/a, \"Type\":Dir"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 4), "}, }");
}

TEST(ACLChain, AddACEOnAUnixModeLevelDoesNothing) {
  ACL acl;
  acl.AddPrivilege(Level(0, false, "", 1026, 100, 0x700, "/f"));
  ACLRule::Entry e;
  acl.AddACE("/f", e);
  EXPECT_TRUE(acl.IsUnixMode(0));
}

TEST(ACLLog, MessagesOnTheirComponent) {
  testsupport::TempDir dir("acl");
  ASSERT_TRUE(dir.ok());
  testsupport::WriteHostFile(dir.path() + "/levels.conf", "acl_debug=7\n");
  setenv("WIN32_DRIVE_T", dir.path().c_str(), 1);
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "T:/acl.log", "T:/levels.conf", 50));
  ACL acl;
  acl.UpdateLevelInfo(0, Level(0, false, ""));
  acl.UpdateLevelInfo(1, Level(0, false, ""));
  acl.CheckPermission(User(0), kRead, 3);
  acl.AddPrivilege(Level(0, true, Text(1, 0, {})));
  acl.IsAccessible(User(0), 0);
  acl.priv_list[0].acl = Text(1, 0, {{KVELSDK_ACL_GROUP_EVERYONE, 0, kReadDir, 0, true, 0}});
  acl.AddPrivilege(Level(1, true, Text(1, 0, {})));
  acl.IsAccessible(User(0), 0);
  Logger::Destroy();
  const std::string log = testsupport::ReadHostFile(dir.path() + "/acl.log");
  const char* src = "acl/acl.cpp";
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[INFO]", "No acl entry\r\n", "No acl entry"}, true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[ERROR]", "Invalid arg\r\n", "\"Invalid arg\\n\""}, true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[ERROR]", "Invalid argument: level_from = 3, acl chain size = 0\r\n", "level_from = %d"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[INFO]", "Access deny: level = 0, is_dir = 1\r\n", "is_dir = %d"}, true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[INFO]", "Access deny: level = 1\r\n", "level = %d\\n\""}, true));
}
