/*
 * Checks the event record: its empty state, copying and swapping, its text form for the log, and
 * its mode bits. The first four tests compare records mainly through Text(), since one string
 * covers many fields at once, and Full() supplies a record with every field set for them to copy,
 * clear or print. Fields that the text of a modify event leaves out, such as m_max_id, m_time and
 * m_sess_id, need assertions of their own. The tests share no mutable state, so their order does
 * not matter.
 */
#include "event.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The end of the text when no privilege is set. An empty string still prints its name and " = ",
// which gives the doubled blanks and the blank at the end; the comparison is exact, so these must
// stay.
const char* kNoPriv =
    " exec_bit = 0 uid = 0 gid = 0 mode = 0 acl =  acl_hash =  share_priv_disabled = 0"
    " share_priv_deny_list =  share_priv_ro_list =  share_priv_rw_list =  share_priv_hash = ";

std::string Text(const Event& e) { return e.toString().c_str_utf8(); }

// Sets each field to something other than its empty value, so a copy that drops one or a clear
// that misses one can be seen. The sync id is the largest 64-bit number and the size is above
// 4294967295, so a cut to 32 bits or a signed print would change the text. Bit 4096 has no name in
// these tests and must simply be carried along.
Event Full() {
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_mode = Event::F_SERVER | 4096;
  e.m_sync_id = 18446744073709551615ull;
  e.m_max_id = 7;
  e.m_data_size = 5000000000ull;
  e.m_time = 1700000000;
  e.m_data_hash = "h";
  e.m_path = "/d/f.txt";
  e.m_opt = "/o";
  e.m_mac_attr_hash = "m";
  e.m_mac_attr_size = 9;
  e.m_sess_id = 42;
  e.m_exec_bit = 1;
  e.m_privilege.unix_mode.uid = 1000;
  e.m_privilege.unix_mode.gid = 100;
  e.m_privilege.unix_mode.mode = 0755;
  e.m_privilege.kvel_acl.kvel_acl = "acl-text";
  e.m_privilege.kvel_acl.kvel_acl_hash = "acl-hash";
  e.m_privilege.share_priv.share_priv_disabled = -1;
  e.m_privilege.share_priv.share_priv_deny_list = "deny";
  e.m_privilege.share_priv.share_priv_ro_list = "ro";
  e.m_privilege.share_priv.share_priv_rw_list = "rw";
  e.m_privilege.share_priv.share_priv_hash = "sh";
  return e;
}

TEST(EventRecord, NewAndClearedEventsAreEmpty) {
  Event fresh;
  // Starts from a full record because clearing a fresh one would prove nothing.
  Event cleared = Full();
  cleared.clear();
  for (const Event* e : {&fresh, &cleared}) {
    EXPECT_EQ(Event::EV_EMPTY, e->m_type);
    EXPECT_EQ(0u, e->m_mode);
    EXPECT_EQ(0u, e->m_sync_id);
    EXPECT_EQ(0u, e->m_max_id);
    EXPECT_EQ(0u, e->m_data_size);
    EXPECT_EQ(0u, e->m_time);
    EXPECT_TRUE(e->m_data_hash.empty());
    EXPECT_TRUE(e->m_path.empty());
    EXPECT_TRUE(e->m_opt.empty());
    EXPECT_TRUE(e->m_mac_attr_hash.empty());
    EXPECT_EQ(0u, e->m_mac_attr_size);
    EXPECT_EQ(0u, e->m_sess_id);
    EXPECT_EQ(0u, e->m_exec_bit);
    EXPECT_EQ(0u, e->m_privilege.unix_mode.uid + e->m_privilege.unix_mode.gid +
                      e->m_privilege.unix_mode.mode);
    EXPECT_TRUE(e->m_privilege.kvel_acl.kvel_acl.empty());
    EXPECT_TRUE(e->m_privilege.kvel_acl.kvel_acl_hash.empty());
    EXPECT_EQ(0, e->m_privilege.share_priv.share_priv_disabled);
    EXPECT_TRUE(e->m_privilege.share_priv.share_priv_deny_list.empty());
    EXPECT_TRUE(e->m_privilege.share_priv.share_priv_ro_list.empty());
    EXPECT_TRUE(e->m_privilege.share_priv.share_priv_rw_list.empty());
    EXPECT_TRUE(e->m_privilege.share_priv.share_priv_hash.empty());
    // With no mode bit set the words are "local" and "file", and the empty path leaves two blanks
    // after "[0]".
    EXPECT_EQ(std::string("Event<EV_EMPTY>: [0]  (local,file) size = 0, hash = ") + kNoPriv,
              Text(*e));
  }
}

TEST(EventRecord, CopySwapAndAssignKeepEveryField) {
  Event a = Full();
  Event b(a);
  EXPECT_EQ(Text(a), Text(b));
  // These fields do not appear in the text of a modify event, so the equal texts above say nothing
  // about them.
  EXPECT_EQ("/o", std::string(b.m_opt.c_str_utf8()));
  EXPECT_EQ(7u, b.m_max_id);
  EXPECT_EQ(9u, b.m_mac_attr_size);
  EXPECT_EQ(1700000000u, b.m_time);
  EXPECT_EQ("m", std::string(b.m_mac_attr_hash.c_str_utf8()));

  Event c;
  c.m_path = "/other";
  // Both sides of the swap matter: c takes the full record, while b must end with what c held,
  // which is the path "/other" and otherwise empty fields.
  c.swap(b);
  EXPECT_EQ(Text(a), Text(c));
  EXPECT_EQ("/other", std::string(b.m_path.c_str_utf8()));
  EXPECT_EQ(Event::EV_EMPTY, b.m_type);
  EXPECT_EQ(0u, b.m_max_id);

  Event d;
  d = c;
  c.m_path = "/changed";  // the copy owns its own strings
  EXPECT_EQ("/d/f.txt", std::string(d.m_path.c_str_utf8()));
  EXPECT_EQ(42u, d.m_sess_id);

  // The privilege part is also copied on its own. Clearing that copy must not reach the strings of
  // a, which still holds "sh" afterwards.
  Event::PrivilegeAttr p = a.m_privilege;
  p.clear();
  EXPECT_TRUE(p.share_priv.share_priv_hash.empty());
  EXPECT_EQ(0u, p.unix_mode.mode);
  EXPECT_EQ("sh", std::string(a.m_privilege.share_priv.share_priv_hash.c_str_utf8()));
}

TEST(EventRecord, LogForm) {
  struct Case {
    const char* name;
    Event::Type type;
    uint32_t mode;
    const char* path;
    const char* opt;
    uint64_t sync_id;
    const char* expect;  // up to the privilege part
  };
  // The rows fix the choices made in the text. F_MERGE and F_CONFLICT add no word, a sub-dir
  // rescan bit and its STAT form together give one word, and the server word comes before the
  // local one. A rename shows both paths but neither the sync id nor the list of mode words, even
  // with F_SERVER set.
  const Case cases[] = {
      {"create prints as add", Event::EV_CREATE, 0, "/a.txt", "", 0,
       "Event<EV_ADD>: [0] /a.txt (local,file) size = 12, hash = abc"},
      {"folder has no size", Event::EV_REMOVE, Event::F_DIR | Event::F_SERVER, "/d", "", 5,
       "Event<EV_REMOVE>: [5] /d (server,dir)"},
      {"expand and rescan words", Event::EV_CREATE,
       Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN | Event::F_MERGE | Event::F_CONFLICT, "/",
       "", 0, "Event<EV_ADD>: [0] / (local,dir,expand,rescan)"},
      {"server sub-dir rescan once", Event::EV_MODIFY,
       Event::F_DIR | Event::F_SERVER_SUBDIR_RESCAN | Event::F_SERVER_SUBDIR_RESCAN_STAT, "/x", "",
       9223372036854775807ull, "Event<EV_MODIFY>: [9223372036854775807] /x (local,dir,server_sub_dir_rescan)"},
      {"local sub-dir rescan", Event::EV_REMOVE, Event::F_DIR | Event::F_LOCAL_SUBDIR_RESCAN_STAT,
       "/y", "", 1, "Event<EV_REMOVE>: [1] /y (local,dir,local_sub_dir_rescan)"},
      {"both sub-dir words in order", Event::EV_REMOVE,
       Event::F_DIR | Event::F_LOCAL_SUBDIR_RESCAN | Event::F_SERVER_SUBDIR_RESCAN, "/z", "", 1,
       "Event<EV_REMOVE>: [1] /z (local,dir,server_sub_dir_rescan,local_sub_dir_rescan)"},
      {"rename of a file", Event::EV_RENAME, Event::F_SERVER, "/old", "/new", 3,
       "Event<EV_RENAME>: from '/old', to '/new' size = 12, hash = abc"},
      {"rename of a folder", Event::EV_RENAME, Event::F_DIR, "/old", "/new", 3,
       "Event<EV_RENAME>: from '/old', to '/new'"},
  };
  for (const Case& c : cases) {
    // The rows share the assertion below, so the name tells which one failed.
    SCOPED_TRACE(c.name);
    Event e;
    e.m_type = c.type;
    e.m_mode = c.mode;
    e.m_path = c.path;
    e.m_opt = c.opt;
    e.m_sync_id = c.sync_id;
    // Folder rows get a size and a hash too; their expected texts lack both, which shows that
    // F_DIR suppresses them.
    e.m_data_size = 12;
    e.m_data_hash = "abc";
    EXPECT_EQ(std::string(c.expect) + kNoPriv, Text(e));
  }
}

// The mode is printed in decimal: octal 0755 is 7 * 64 + 5 * 8 + 5 = 493. The share_priv_disabled
// value keeps its sign, so -1 must not turn into a large unsigned number.
TEST(EventRecord, LogFormOfPrivilegesAndLargeNumbers) {
  EXPECT_EQ(
      "Event<EV_MODIFY>: [18446744073709551615] /d/f.txt (server,file) size = 5000000000, "
      "hash = h exec_bit = 1 uid = 1000 gid = 100 mode = 493 acl = acl-text acl_hash = acl-hash "
      "share_priv_disabled = -1 share_priv_deny_list = deny share_priv_ro_list = ro "
      "share_priv_rw_list = rw share_priv_hash = sh",
      Text(Full()));
}

TEST(EventRecord, FlagQueriesAndSetters) {
  Event e;
  EXPECT_TRUE(e.isLocalEvent());
  EXPECT_TRUE(e.isFile());
  EXPECT_FALSE(e.isSubDirRescan());

  struct Bit {
    void (Event::*set)();
    bool (Event::*is)() const;
    uint32_t bit;
  };
  // The last four rows give their bits as plain numbers, so renumbering one of those flags fails
  // here even if its setter and query still agree.
  const Bit bits[] = {
      {&Event::setServerEvent, &Event::isServerEvent, Event::F_SERVER},
      {&Event::setDir, &Event::isDir, Event::F_DIR},
      {&Event::setExpand, &Event::isExpand, Event::F_EXPAND},
      {&Event::setRescan, &Event::isRescan, Event::F_RESCAN},
      {&Event::setMerge, &Event::isMerge, Event::F_MERGE},
      {&Event::setConflict, &Event::isConflict, Event::F_CONFLICT},
      {&Event::setLocalSubDirRescan, &Event::isLocalSubDirRescan, 64},
      {&Event::setServerSubDirRescan, &Event::isServerSubDirRescan, 128},
      {&Event::setLocalSubDirRescanWithStat, &Event::isLocalSubDirRescanWithStat, 256},
      {&Event::setServerSubDirRescanWithStat, &Event::isServerSubDirRescanWithStat, 512},
  };
  for (const Bit& b : bits) {
    Event x;
    // A bit set beforehand shows that the setter adds to the mode instead of replacing it: 4096
    // with 64 gives 4160.
    x.m_mode = 4096;
    (x.*b.set)();
    EXPECT_EQ(4096u | b.bit, x.m_mode);
    EXPECT_TRUE((x.*b.is)());
    // isSubDirRescan() must answer for the four bits from 64 to 512 and for no other row, F_RESCAN
    // included.
    EXPECT_EQ(b.bit >= 64 && b.bit <= 512, x.isSubDirRescan());
  }

  // Clearing one bit leaves every other one, the unnamed 4096 included.
  Event s;
  s.m_mode = 0xFFFFu;
  s.setLocalEvent();
  // 0xFFFF becomes 0xFFFD here and 0xFFFC after setFile(), because the second clear works on the
  // result of the first.
  EXPECT_EQ(0xFFFFu & ~2u, s.m_mode);
  EXPECT_TRUE(s.isLocalEvent());
  s.setFile();
  EXPECT_EQ(0xFFFFu & ~3u, s.m_mode);
  EXPECT_TRUE(s.isFile());
}

}  // namespace
