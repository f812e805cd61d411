// The filtered-event store: what is kept, how paths match, and that a failing script leaves
// nothing behind.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_lines.h"
#include "logger.h"
#include "store_fixture.h"

namespace {

using eventdbtest::Plain;
using eventdbtest::Rows;
using eventdbtest::StoreTest;

typedef FileEventDB DB;

// The name is taken from the path, as the store's own rows have it, and a folder gets size 0 and
// no hash. sync_id 9 marks rows that came from a record and not from an expansion, which shows 1.
FilteredEvent Record(const std::string& path, bool server, int type = 0,
                     FilteredEvent::FilterType why = FilteredEvent::FILTERED_SELECTIVE_SYNC) {
  FilteredEvent f;
  f.is_server = server;
  f.is_exist = true;
  f.filter_type = why;
  f.path = path.c_str();
  f.name = DB::BaseName(f.path);
  f.file_type = type;
  f.sync_id = 9;
  f.max_sync_id = 9;
  f.file_size = type ? 0 : 5;
  f.file_hash = type ? "" : "hash";
  f.m_time = 1234;
  return f;
}

// Sorts because the reads promise no order. Duplicates are kept on purpose, so a row returned
// twice is noticed.
std::vector<std::string> PathsOf(const std::vector<FilteredEvent>& v) {
  std::vector<std::string> out;
  for (const FilteredEvent& f : v) out.push_back(f.path.c_str_utf8());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FilteredEventTest, OnlyRulesThatDependOnTheRulesInForceAreKept) {
  // Each code is tried as it stands and lowered by 65536, so -259 is also tested as -65795, and
  // both forms must get the same verdict.
  const int kept[] = {-259, -515, -771, -260, -261, -1029, -518, -519, -264, -523, -516, -772, -517, -773};
  const int dropped[] = {0, -1, -258, -514, -770, -265, -266, -256, -512, -522};
  for (int code : kept) {
    EXPECT_TRUE(DB::IsValidFilterType(code)) << code;
    EXPECT_TRUE(DB::IsValidFilterType(code - 65536)) << "system " << code;
  }
  for (int code : dropped) {
    EXPECT_FALSE(DB::IsValidFilterType(code)) << code;
    EXPECT_FALSE(DB::IsValidFilterType(code - 65536)) << "system " << code;
  }
  // Only test results (0 or below) are codes; the extremes do not overflow.
  EXPECT_FALSE(DB::IsValidFilterType(253));
  // INT_MIN has no positive counterpart in an int, so code that simply negates its argument would
  // overflow here.
  EXPECT_FALSE(DB::IsValidFilterType(INT_MIN));
  EXPECT_FALSE(DB::IsValidFilterType(INT_MAX));
}

// Some of these values are meant not to survive the round trip: the create type, F_MERGE, m_opt,
// the attribute size 17 and session 3. The others must come back unchanged, and the uid 4294967294
// does so only if it stays unsigned.
Event ServerChange() {
  Event e;
  e.m_type = Event::EV_CREATE;
  e.m_mode = Event::F_SERVER | Event::F_MERGE;
  e.m_path = "/docs/it's [1].txt";
  e.m_sync_id = 41;
  e.m_max_id = 42;
  e.m_data_size = 4096;
  e.m_data_hash = "abcd";
  e.m_time = 1700000000;
  e.m_opt = "dropped";
  e.m_mac_attr_hash = "mh";
  e.m_mac_attr_size = 17;
  e.m_exec_bit = 1;
  e.m_sess_id = 3;
  e.m_privilege.unix_mode.uid = 4294967294u;
  e.m_privilege.unix_mode.gid = 100;
  e.m_privilege.unix_mode.mode = 0755;
  e.m_privilege.kvel_acl.kvel_acl = "acl text";
  e.m_privilege.kvel_acl.kvel_acl_hash = "acl hash";
  e.m_privilege.share_priv.share_priv_disabled = 1;
  e.m_privilege.share_priv.share_priv_deny_list = "deny";
  e.m_privilege.share_priv.share_priv_ro_list = "ro";
  e.m_privilege.share_priv.share_priv_rw_list = "rw";
  e.m_privilege.share_priv.share_priv_hash = "sph";
  return e;
}

TEST(FilteredEventTest, RoundTripRecreatesTheHeldBackChange) {
  Event e = ServerChange();
  // Both conversions are static and need no open database. The name is derived from the path,
  // brackets and quote included.
  FilteredEvent f = DB::ToFilteredEvent(e, FilteredEvent::FILTERED_ACL);
  EXPECT_TRUE(f.is_server);
  EXPECT_TRUE(f.is_exist);
  EXPECT_EQ(FilteredEvent::FILTERED_ACL, f.filter_type);
  EXPECT_EQ(ustring("it's [1].txt"), f.name);
  EXPECT_EQ(0, f.file_type);
  EXPECT_EQ(0u, f.inode);

  // The session comes from the second argument, since the stored record has none: 8 replaces the
  // original 3.
  Event back = DB::ToEvent(f, 8);
  // A filtered record remembers only whether the path exists, so a create and a modify look the
  // same afterwards and both come back as a modify.
  EXPECT_EQ(Event::EV_MODIFY, back.m_type);
  EXPECT_EQ(static_cast<uint32_t>(Event::F_SERVER), back.m_mode);
  EXPECT_EQ(e.m_path, back.m_path);
  EXPECT_EQ(8u, back.m_sess_id);
  EXPECT_EQ(41u, back.m_sync_id);
  EXPECT_EQ(42u, back.m_max_id);
  EXPECT_EQ(4096u, back.m_data_size);
  EXPECT_EQ(ustring("abcd"), back.m_data_hash);
  EXPECT_EQ(1700000000u, back.m_time);
  EXPECT_EQ(ustring("mh"), back.m_mac_attr_hash);
  EXPECT_EQ(0u, back.m_mac_attr_size);
  EXPECT_TRUE(back.m_opt.empty());
  EXPECT_EQ(1u, back.m_exec_bit);
  EXPECT_EQ(4294967294u, back.m_privilege.unix_mode.uid);
  EXPECT_EQ(100u, back.m_privilege.unix_mode.gid);
  EXPECT_EQ(0755u, back.m_privilege.unix_mode.mode);
  EXPECT_EQ(ustring("acl text"), back.m_privilege.kvel_acl.kvel_acl);
  EXPECT_EQ(ustring("acl hash"), back.m_privilege.kvel_acl.kvel_acl_hash);
  EXPECT_EQ(1, back.m_privilege.share_priv.share_priv_disabled);
  EXPECT_EQ(ustring("deny"), back.m_privilege.share_priv.share_priv_deny_list);
  EXPECT_EQ(ustring("ro"), back.m_privilege.share_priv.share_priv_ro_list);
  EXPECT_EQ(ustring("rw"), back.m_privilege.share_priv.share_priv_rw_list);
  EXPECT_EQ(ustring("sph"), back.m_privilege.share_priv.share_priv_hash);

  Event removal = ServerChange();
  removal.m_type = Event::EV_REMOVE;
  FilteredEvent fr = DB::ToFilteredEvent(removal, FilteredEvent::FILTERED_SELECTIVE_SYNC);
  // is_exist set to false is what carries a removal through the store; it turns back into
  // EV_REMOVE on the next line.
  EXPECT_FALSE(fr.is_exist);
  EXPECT_EQ(Event::EV_REMOVE, DB::ToEvent(fr, 8).m_type);

  Event folder = ServerChange();
  // The size and hash set by ServerChange are left in place, so the zero and the empty hash
  // checked below are the conversion's doing.
  folder.m_mode = Event::F_SERVER | Event::F_DIR;
  folder.m_path = "/docs";
  Event fback = DB::ToEvent(DB::ToFilteredEvent(folder, FilteredEvent::FILTERED_ACL), 8);
  EXPECT_EQ(Event::EV_MODIFY, fback.m_type);
  EXPECT_EQ(static_cast<uint32_t>(Event::F_SERVER | Event::F_DIR), fback.m_mode);
  // A folder carries no content.
  EXPECT_EQ(0u, fback.m_data_size);
  EXPECT_TRUE(fback.m_data_hash.empty());

  Event local = ServerChange();
  // Without F_SERVER the record belongs to the local side, and the recreated event has no mode
  // flags.
  local.m_mode = 0;
  FilteredEvent fl = DB::ToFilteredEvent(local, FilteredEvent::FILTERED_SELECTIVE_SYNC);
  EXPECT_FALSE(fl.is_server);
  EXPECT_EQ(0u, DB::ToEvent(fl, 8).m_mode);
}

TEST(FilteredEventTest, DefaultAndClearedRecordsAreAlike) {
  FilteredEvent f = Record("/a", true, 1);
  EXPECT_TRUE(f.IsDir());
  f.Clear();
  EXPECT_FALSE(f.is_server);
  EXPECT_FALSE(f.is_exist);
  // A cleared record does not have a neutral filter type: it says FILTERED_ACL and counts as a
  // file. Whoever reuses one has to set both again.
  EXPECT_EQ(FilteredEvent::FILTERED_ACL, f.filter_type);
  EXPECT_TRUE(f.path.empty());
  EXPECT_EQ(0u, f.sync_id);
  EXPECT_TRUE(f.IsFile());
}

// --- storing -----------------------------------------------------------------------------

TEST_F(StoreTest, AServerFolderKeepsItsRowsBelowLocalOnlyItsOwn) {
  // /dx/c.txt and /d.txt start with the same letters as /d but are not below it, so they must not
  // be drawn into the expansion.
  EventRow("/d", 1);
  EventRow("/d/a.txt");
  EventRow("/d/sub", 1, 0);
  EventRow("/d/sub/b.txt");
  EventRow("/dx/c.txt");
  EventRow("/d.txt");
  // Already held below the folder: left as it is.
  FilteredEvent held = Record("/d/a.txt", true, 0, FilteredEvent::FILTERED_ACL);
  // 77 sets this row apart from the 9 of a fresh record and the 1 of an expanded row.
  held.sync_id = 77;
  ASSERT_EQ(0, db_.setServerFilteredEvent(held));

  // Storing a server folder also adds a row for each event row below it. The new rows take the
  // folder's filter type but keep the event row's own isExist and syncID, while /d/a.txt, already
  // held, keeps type 1 and 77.
  ASSERT_EQ(0, db_.setServerFilteredEvent(Record("/d", true, 1)));
  EXPECT_EQ((Rows{"/d|2|1|9|d", "/d/a.txt|1|1|77|a.txt", "/d/sub|2|0|1|sub", "/d/sub/b.txt|2|1|1|b.txt"}),
            Query("SELECT path, filterType, isExist, syncID, name FROM server_filter_table ORDER BY path;"));
  // The expanded rows carry the server side of the synced rows, and inode 0.
  EXPECT_EQ((Rows{"1|11|21|493|sacl|sah|1|sd|sro|srw|ssh|0|sum|3|100|mac"}),
            Query("SELECT execBit, unixUid, unixGid, unixMode, aclAttribute, aclHash, sharePrivDisabled, "
                  "sharePrivDenyList, sharePrivRoList, sharePrivRwList, sharePrivHash, inode, fileCheckSum, "
                  "fileSize, fileModTime, macHash FROM server_filter_table WHERE path = '/d/sub/b.txt';"));

  // The same folder on the local side is not expanded: one row, although the synced rows below it
  // are still there.
  ASSERT_EQ(0, db_.setLocalFilteredEvent(Record("/d", false, 1)));
  EXPECT_EQ((Rows{"/d"}), Paths("local_filter_table"));
}

TEST_F(StoreTest, AStoredPathKeepsOneRowWithTheLatestRecord) {
  FilteredEvent first = Record("/it's.txt", false);
  ASSERT_EQ(0, db_.setLocalFilteredEvent(first));
  // Same path, different record. The second store replaces the first row and does not add another,
  // and reading gives the later values.
  FilteredEvent second = first;
  second.is_exist = false;
  second.sync_id = 30;
  second.filter_type = FilteredEvent::FILTERED_ACL;
  second.unix_uid = 4294967294u;
  second.inode = 99;  // never stored
  ASSERT_EQ(0, db_.setLocalFilteredEvent(second));
  EXPECT_EQ((Rows{"/it's.txt|0|1|30|0"}),
            Query("SELECT path, isExist, filterType, syncID, inode FROM local_filter_table;"));

  std::vector<FilteredEvent> out;
  ASSERT_EQ(0, db_.getLocalFilteredEvent(FilteredEvent::FILTERED_ALL, "/it's.txt", 0, out));
  ASSERT_EQ(1u, out.size());
  EXPECT_FALSE(out[0].is_server);
  EXPECT_FALSE(out[0].is_exist);
  EXPECT_EQ(30u, out[0].sync_id);
  // The value is above the signed 32-bit range, so it would come back wrong if it were bound or
  // read as an int.
  EXPECT_EQ(4294967294u, out[0].unix_uid);
  EXPECT_EQ(ustring("it's.txt"), out[0].name);
  EXPECT_EQ(ustring("hash"), out[0].file_hash);
  EXPECT_EQ(1234u, out[0].m_time);
}

TEST_F(StoreTest, ARecordOnTheWrongSideIsRefused) {
  // The side is part of the record and must agree with the method called. A mismatch is refused
  // before anything is written, so both tables stay empty.
  EXPECT_EQ(-1, db_.setServerFilteredEvent(Record("/a", false)));
  EXPECT_EQ(-1, db_.setLocalFilteredEvent(Record("/a", true)));
  EXPECT_EQ((Rows{}), Paths("server_filter_table"));
  EXPECT_EQ((Rows{}), Paths("local_filter_table"));
}

TEST(FilteredStoreClosed, EveryOperationFailsOnAnUnopenedDatabase) {
  FileEventDB db;
  std::vector<FilteredEvent> out;
  EXPECT_EQ(-1, db.setServerFilteredEvent(Record("/a", true)));
  EXPECT_EQ(-1, db.setLocalFilteredEvent(Record("/a", false)));
  EXPECT_EQ(-1, db.getServerFilteredEvent(FilteredEvent::FILTERED_ALL, "/", 1, out));
  // The vector type is spelled out to choose the overload that takes SQL conditions and not the
  // one with a path and flags.
  EXPECT_EQ(-1, db.getLocalFilteredEvent(FilteredEvent::FILTERED_ALL, std::vector<std::string>{}, out));
  EXPECT_EQ(-1, db.rmServerFilteredEvent(FilteredEvent::FILTERED_ALL, "/", 1));
  EXPECT_EQ(-1, db.rmLocalFilteredEvent(FilteredEvent::FILTERED_ALL, "/", 1));
  EXPECT_EQ(-1, db.expandLocalFilteredEvent("/a"));
  EXPECT_TRUE(out.empty());
}

// --- matching ----------------------------------------------------------------------------

struct MatchCase {
  const char* path;
  // The flags add up: 1 includes everything below the path, 2 keeps only removals, and 4 ignores
  // case. 5 is therefore the whole subtree in any case, and 0 is the exact path alone.
  int flags;
  std::vector<std::string> stored;
  std::vector<std::string> matched;  // sorted
};

// Stored rows are files that exist; names ending in "~" are stored as removals.
const std::vector<MatchCase>& MatchCases() {
  // Below /a means starting with "/a/", so /a/b/c matches with flag 1, while /ab, /a.b and /a0 do
  // not. Brackets, star and question mark are special to GLOB, percent and underscore to LIKE, so
  // each name using them is stored beside one that it would match as a pattern, such as /x1 for
  // /x[1].
  static const std::vector<MatchCase> cases = {
      {"/", 1, {"/", "/a", "/a/b", "/z~"}, {"/", "/a", "/a/b", "/z~"}},
      {"/", 0, {"/", "/a", "/a/b"}, {"/"}},
      {"/", 3, {"/", "/a", "/z~", "/y/x~"}, {"/y/x~", "/z~"}},
      {"/Docs", 0, {"/docs", "/Docs/x"}, {}},
      {"/Docs", 4, {"/docs", "/Docs/x", "/DOCS"}, {"/DOCS", "/docs"}},
      {"/Docs", 5, {"/docs", "/Docs/x", "/DOCS/y/z", "/docsx", "/doc"}, {"/DOCS/y/z", "/Docs/x", "/docs"}},
      {"/a", 1, {"/a", "/a/b", "/a/b/c", "/ab", "/a.b", "/a0", "/A/b"}, {"/a", "/a/b", "/a/b/c"}},
      {"/a", 3, {"/a~", "/a/b", "/a/c~"}, {"/a/c~", "/a~"}},
      // Pattern characters in names are literal.
      {"/x[1]", 1, {"/x[1]", "/x[1]/y", "/x1", "/x1/y", "/x[1]z"}, {"/x[1]", "/x[1]/y"}},
      {"/x*", 1, {"/x*", "/x*/y", "/xa", "/xa/y"}, {"/x*", "/x*/y"}},
      {"/x?", 5, {"/x?", "/X?/y", "/xa", "/xa/y"}, {"/X?/y", "/x?"}},
      {"/a_b", 5, {"/a_b", "/a_b/c", "/aXb", "/aXb/c"}, {"/a_b", "/a_b/c"}},
      {"/50%", 5, {"/50%", "/50%/x", "/50abc", "/50abc/x", "/500/x"}, {"/50%", "/50%/x"}},
      {"/b\\", 5, {"/b\\", "/b\\/x", "/bc/x"}, {"/b\\", "/b\\/x"}},
      {"/it's", 1, {"/it's", "/it's/x", "/its/x"}, {"/it's", "/it's/x"}},
      {"/it's", 5, {"/IT'S/x", "/its/x"}, {"/IT'S/x"}},
      {"/' OR 1=1 --", 1, {"/a", "/b"}, {}},
  };
  return cases;
}

TEST_F(StoreTest, ConditionsSelectThePathAsTheFlagsSay) {
  for (bool server : {true, false}) {
    for (const MatchCase& c : MatchCases()) {
      SCOPED_TRACE(std::string(server ? "server " : "local ") + c.path + " flags " + std::to_string(c.flags));
      Exec("DELETE FROM server_filter_table; DELETE FROM local_filter_table;");
      for (const std::string& s : c.stored) {
        bool removal = !s.empty() && s.back() == '~';
        // The marker is cut off before storing: "/z~" becomes the path /z with is_exist false.
        FilteredEvent f = Record(removal ? s.substr(0, s.size() - 1) : s, server);
        f.is_exist = !removal;
        // Local folders: no expansion either way; server records are files here.
        ASSERT_EQ(0, server ? db_.setServerFilteredEvent(f) : db_.setLocalFilteredEvent(f));
      }
      std::vector<std::string> expected;
      for (const std::string& m : c.matched) expected.push_back(m.back() == '~' ? m.substr(0, m.size() - 1) : m);
      // The list has to be sorted again once the markers are gone. "/a/c~" sorts before "/a~", but
      // without the tilde /a comes before /a/c.
      std::sort(expected.begin(), expected.end());

      std::vector<FilteredEvent> out;
      int rc = server ? db_.getServerFilteredEvent(FilteredEvent::FILTERED_ALL, c.path, c.flags, out)
                      : db_.getLocalFilteredEvent(FilteredEvent::FILTERED_ALL, c.path, c.flags, out);
      ASSERT_EQ(0, rc);
      EXPECT_EQ(expected, PathsOf(out));
      for (const FilteredEvent& f : out) EXPECT_EQ(server, f.is_server);

      // Removal takes exactly the rows that the read returned.
      size_t before = c.stored.size();
      // Removal gets the same path and flags as the read, so the two must agree on what matches.
      rc = server ? db_.rmServerFilteredEvent(FilteredEvent::FILTERED_ALL, c.path, c.flags)
                  : db_.rmLocalFilteredEvent(FilteredEvent::FILTERED_ALL, c.path, c.flags);
      ASSERT_EQ(0, rc);
      Rows left = Paths(server ? "server_filter_table" : "local_filter_table");
      // Each stored path has one row, so the sizes can simply be subtracted. With the check below,
      // this rules out both a missed row and one deleted too many.
      EXPECT_EQ(before - expected.size(), left.size());
      for (const std::string& e : expected) EXPECT_EQ(0, std::count(left.begin(), left.end(), e)) << e;
    }
  }
}

TEST_F(StoreTest, ReadsAndRemovalsSelectTheFilterType) {
  ASSERT_EQ(0, db_.setServerFilteredEvent(Record("/acl", true, 0, FilteredEvent::FILTERED_ACL)));
  ASSERT_EQ(0, db_.setServerFilteredEvent(Record("/sel", true, 0, FilteredEvent::FILTERED_SELECTIVE_SYNC)));
  std::vector<FilteredEvent> out;
  // "/" with flag 1 covers the whole table, which leaves the filter type as the only thing that
  // selects.
  ASSERT_EQ(0, db_.getServerFilteredEvent(FilteredEvent::FILTERED_ACL, "/", 1, out));
  EXPECT_EQ((std::vector<std::string>{"/acl"}), PathsOf(out));
  // Reads append.
  ASSERT_EQ(0, db_.getServerFilteredEvent(FilteredEvent::FILTERED_ALL, "/", 1, out));
  EXPECT_EQ((std::vector<std::string>{"/acl", "/acl", "/sel"}), PathsOf(out));

  out.clear();
  // This overload takes conditions as SQL text on the table's columns. /sel meets both: its name
  // begins with s, and Record gives files a size of 5.
  ASSERT_EQ(0, db_.getServerFilteredEvent(FilteredEvent::FILTERED_SELECTIVE_SYNC,
                                          std::vector<std::string>{"name LIKE 's%'", "fileSize = 5"}, out));
  EXPECT_EQ((std::vector<std::string>{"/sel"}), PathsOf(out));

  ASSERT_EQ(0, db_.rmServerFilteredEvent(FilteredEvent::FILTERED_SELECTIVE_SYNC, "/", 1));
  EXPECT_EQ((Rows{"/acl"}), Paths("server_filter_table"));

  // A malformed caller condition is a failure, not an empty answer.
  out.clear();
  // The text goes into the statement as written, so "path =" is a syntax error. An empty result
  // with 0 would look like a store that holds nothing.
  EXPECT_EQ(-1, db_.getServerFilteredEvent(FilteredEvent::FILTERED_ALL, std::vector<std::string>{"path ="}, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(StoreTest, ARefusedFolderRemovalKeepsItsContentAsRemovalsAndAccessHolds) {
  // Read as a GLOB pattern, /d[1] would match /d1 and miss its own content. The rows under /d1 and
  // the neighbour /d[1]x reveal either mistake.
  EventRow("/d[1]", 1);
  EventRow("/d[1]/a.txt");
  EventRow("/d[1]/sub", 1);
  EventRow("/d[1]/sub/b.txt", 0, 0);
  EventRow("/d1/c.txt");
  EventRow("/d[1]x");
  ASSERT_EQ(0, db_.setLocalFilteredEvent(Record("/d[1]", false, 1)));
  ASSERT_EQ(0, db_.setLocalFilteredEvent(Record("/d[1]/a.txt", false)));
  ASSERT_EQ(0, db_.setLocalFilteredEvent(Record("/d1/held.txt", false)));

  // A row already held below the folder turns into a removal and keeps its type, so a.txt goes
  // from 1 to 0 and stays 2. Event rows not yet held are added with type 1 and their own isExist,
  // as sub and b.txt show. The folder's own row stays as it was.
  ASSERT_EQ(0, db_.expandLocalFilteredEvent("/d[1]"));
  EXPECT_EQ((Rows{"/d1/held.txt|1|2", "/d[1]|1|2", "/d[1]/a.txt|0|2", "/d[1]/sub|1|1", "/d[1]/sub/b.txt|0|1"}),
            Query("SELECT path, isExist, filterType FROM local_filter_table ORDER BY path;"));
  // The added row takes its attributes from the server side of the event row, as in the expansion
  // of a server folder.
  EXPECT_EQ((Rows{"sub|11|sacl"}),
            Query("SELECT name, unixUid, aclAttribute FROM local_filter_table WHERE path = '/d[1]/sub';"));
}

// --- failures ----------------------------------------------------------------------------

TEST_F(StoreTest, AFailingStoreLeavesNothingAndTheConnectionUsable) {
  EventRow("/d", 1);
  EventRow("/d/a.txt");
  EventRow("/d/b.txt");
  // The expansion lands first, then the folder's own insert is refused.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON server_filter_table WHEN NEW.path = '/d' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // By now the rows for a.txt and b.txt have been inserted in the same transaction, so the empty
  // table below shows that the rollback covered them too.
  EXPECT_EQ(-1, db_.setServerFilteredEvent(Record("/d", true, 1)));
  EXPECT_EQ((Rows{}), Paths("server_filter_table"));

  // The next store is not swallowed by a transaction left open.
  ASSERT_EQ(0, db_.setServerFilteredEvent(Record("/later", true)));
  // Closing would discard a transaction still open, so /later is found afterwards only if its
  // store was really committed.
  db_.destroy();
  EXPECT_EQ((Rows{"/later"}), Paths("server_filter_table"));
}

TEST_F(StoreTest, AFailingExpansionKeepsTheHeldRowsAsTheyWere) {
  EventRow("/d", 1);
  EventRow("/d/a.txt");
  EventRow("/d/new.txt");
  ASSERT_EQ(0, db_.setLocalFilteredEvent(Record("/d/a.txt", false)));
  // Only the new row is refused, so the change to the held a.txt can be carried out before the
  // script fails.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON local_filter_table WHEN NEW.path = '/d/new.txt' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(-1, db_.expandLocalFilteredEvent("/d"));
  // isExist is still 1: turning the held row into a removal and adding new rows succeed or fail
  // together.
  EXPECT_EQ((Rows{"/d/a.txt|1"}), Query("SELECT path, isExist FROM local_filter_table;"));
  ASSERT_EQ(0, db_.setLocalFilteredEvent(Record("/later", false)));
  db_.destroy();
  EXPECT_EQ((Rows{"/d/a.txt", "/later"}), Paths("local_filter_table"));
}

TEST_F(StoreTest, FailuresLeaveTheirLines) {
  MakeFile("levels.conf", "event_db_debug=6\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/event.log", "C:/levels.conf", 50));
  EventRow("/d", 1);
  // Without an event row that is not held yet, the expansion would insert nothing, the second
  // trigger would not fire, and expandLocalFilteredEvent would succeed.
  EventRow("/d/x");
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON server_filter_table WHEN NEW.path = '/d' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
       "CREATE TRIGGER refuse_local BEFORE INSERT ON local_filter_table "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(-1, db_.setServerFilteredEvent(Record("/it's", false)));
  EXPECT_EQ(-1, db_.setLocalFilteredEvent(Record("/it's", true)));
  EXPECT_EQ(-1, db_.setServerFilteredEvent(Record("/d", true, 1)));
  EXPECT_EQ(-1, db_.expandLocalFilteredEvent("/d"));
  std::vector<FilteredEvent> out;
  EXPECT_EQ(-1, db_.getLocalFilteredEvent(FilteredEvent::FILTERED_ALL, std::vector<std::string>{"nope("}, out));
  // Dropping the table is the way to make a removal fail, as its path conditions are built by the
  // code itself. It comes last because no local call can work after it.
  Exec("DROP TRIGGER refuse_local; DROP TABLE local_filter_table;");
  EXPECT_EQ(-1, db_.rmLocalFilteredEvent(FilteredEvent::FILTERED_ALL, "/d", 0));
  Logger::Destroy();
  const std::string log = ReadHost("event.log");
  const char* src = "client/core/eventdb-filtered.cpp";
  using testsupport::HasLogLine;
  EXPECT_TRUE(HasLogLine(log, {src, "[ERROR]", "'/it's' is not a server filtered event\r\n", "is not a server"}, true));
  EXPECT_TRUE(HasLogLine(log, {src, "[ERROR]", "'/it's' is not a local filtered event\r\n", "is not a local"}, true));
  // The trigger refuses only /d itself, so the expansion passes and the error, 19 for
  // SQLITE_CONSTRAINT, is logged under the folder's path.
  EXPECT_TRUE(HasLogLine(
      log, {src, "[ERROR]", "setFilteredEvent: Failed to set filtered entry '/d': [19]\r\n", "execScript(script"},
      true));
  EXPECT_TRUE(HasLogLine(log, {src, "[ERROR]", "expandLocalFilteredEvent: sqlite3_exec: [19]\r\n",
                               "expandLocalFilteredEvent: sqlite3_exec: [%d]\\n\", rc"},
                         true));
  // The unfinished condition runs into the end of the statement, which is why the message
  // complains about the semicolon.
  EXPECT_TRUE(HasLogLine(
      log, {src, "[ERROR]", "getFilteredEvent failed : near \";\": syntax error (1).\r\n", "getFilteredEvent failed"},
      true));
  EXPECT_TRUE(HasLogLine(
      log, {src, "[ERROR]", "rmFilteredEvent: sqlite3_exec failed: 1 [no such table: local_filter_table]\r\n",
            "rmFilteredEvent: sqlite3_exec failed"},
      true));
}

TEST_F(StoreTest, TwoThreadsStoreAndReadTogether) {
  // Three workers share one connection, two on the server table and one on the local table, each
  // below a top folder of its own.
  auto worker = [this](const std::string& top, bool server) {
    for (int i = 0; i < 60; ++i) {
      FilteredEvent f = Record(top + "/f" + std::to_string(i), server);
      EXPECT_EQ(0, server ? db_.setServerFilteredEvent(f) : db_.setLocalFilteredEvent(f));
      std::vector<FilteredEvent> out;
      EXPECT_EQ(0, server ? db_.getServerFilteredEvent(FilteredEvent::FILTERED_ALL, top, 1, out)
                          : db_.getLocalFilteredEvent(FilteredEvent::FILTERED_ALL, top, 1, out));
      // Nobody else writes below this folder, so the count is exact even while the others are
      // running: after storing f0 to f4 the read must return 5.
      EXPECT_EQ(static_cast<size_t>(i + 1), out.size());
    }
  };
  std::thread a(worker, "/a", true), b(worker, "/b", false), c(worker, "/c", true);
  a.join();
  b.join();
  c.join();
  // Two server workers with 60 records each, and 60 from the local one below.
  EXPECT_EQ((Rows{"120"}), Query("SELECT count(*) FROM server_filter_table;"));
  EXPECT_EQ((Rows{"60"}), Query("SELECT count(*) FROM local_filter_table;"));
}

}  // namespace

// A full volume: a store either lands whole or says it failed; an expansion never lands in part.
TEST_F(StoreTest, AFullVolumeFailsStoresAndKeepsWhatLanded) {
  std::string dir = Host("s/small");
  MakeDir("s/small");
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tessary-test", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  // The fixture's database is already open, and initialize() on an open object changes nothing.
  // Without this call the test would keep writing to the large volume.
  db_.destroy();
  ASSERT_EQ(0, db_.initialize("C:/s/small/event-db.sqlite"));
  const std::string name(200, 'x');
  {
    // The synced folder, written in one go while there is room.
    Plain p(dir + "/event-db.sqlite");
    ASSERT_TRUE(p.ok());
    // One statement makes 300 rows, numbered 0 to 299, in a single transaction. hex(zeroblob(100))
    // yields 200 characters, so the paths alone come to over 60,000 bytes, and so does a later
    // expansion of /big.
    ASSERT_EQ(SQLITE_OK,
              p.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 299) "
                     "INSERT INTO event_table (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
                     "localFileModTime, fileCheckSum, path) SELECT 0, 1, 1, 1, 3, 0, 0, 'sum', "
                     "'/big/' || substr(hex(zeroblob(100)), 1, 200) || i FROM n;"));
  }
  std::vector<std::string> landed;
  int failures = 0;
  // Local records are stored one by one until three stores have failed, which leaves no room for
  // the large expansion that follows. The limit of 8000 only stops a loop that never fills the
  // volume.
  for (int i = 0; i < 8000 && failures < 3; ++i) {
    std::string path = "/held/" + name + std::to_string(i);
    if (db_.setLocalFilteredEvent(Record(path, false)) == 0)
      landed.push_back(path);
    else
      ++failures;
  }
  EXPECT_EQ(3, failures) << "the volume never filled";
  // This store needs about 300 further rows at once. It has to fail as a whole, and the count of 0
  // below shows that not even a few of them were kept.
  EXPECT_EQ(-1, db_.setServerFilteredEvent(Record("/big", true, 1)));
  db_.destroy();

  Plain p(dir + "/event-db.sqlite");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((Rows{"0"}), p.Rows("SELECT count(*) FROM server_filter_table;"));
  std::set<std::string> on_disk;
  for (const std::string& r : p.Rows("SELECT path FROM local_filter_table;")) on_disk.insert(r);
  // Each store that returned 0 must be found after reopening, including those made just before the
  // space ran out.
  for (const std::string& l : landed) EXPECT_EQ(1u, on_disk.count(l)) << l;
  // p still holds the file open, so the volume is detached now and released when the last user is
  // gone.
  umount2(dir.c_str(), MNT_DETACH);
}
