/*
 * Runs the filter rule database against a real SQLite file and checks the rows through a second,
 * plain connection. The fixture prepares a folder on the test drive, and each test reaches the
 * database through the FilterDB singleton, which TearDown closes so that its connection does not
 * last into the next test. Tests store rule sets per session, look at the file with Query or
 * RulesOf, and compare that with what getSelectiveSyncInfo hands back. Later tests make writes
 * fail with triggers, a held lock and a full volume, then store, read and reopen from several
 * threads.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../eventdb/eventdb_fixture.h"
#include "../win32_files/drive_fixture.h"
#include "filterdb.h"
#include "log_lines.h"
#include "logger.h"

namespace {

using eventdbtest::Plain;
using eventdbtest::Rows;

// The first field of each log line these tests look for.
const char* const kSrc = "client/core/filterdb.cpp";

// Keeps the set's own iteration order and drops the sync ids. Expected lists have to follow that
// order: "/music" stands before "/photos" although it is inserted second.
std::vector<std::string> Texts(const FilterInfoSet& set) {
  std::vector<std::string> out;
  for (const FilterInfo& f : set) out.push_back(f.filter_desc.c_str_utf8());
  return out;
}

// One rule of each kind, a quote in one of them.
SelectiveSyncInfo EveryKind() {
  // Stored for one session this makes nine rows: two folders, the size, and one for each of the
  // six other kinds.
  SelectiveSyncInfo info;
  info.black_path.insert(FilterInfo(0, "/photos"));
  info.black_path.insert(FilterInfo(0, "/music"));
  info.black_name.insert(FilterInfo(0, "Thumbs.db"));
  info.black_suffix.insert(FilterInfo(0, ".tmp"));
  info.black_prefix.insert(FilterInfo(0, "~$"));
  // A quote pasted unescaped into an SQL literal would end it early, so this rule only survives if
  // the store escapes or binds its text.
  info.black_common_prefix.insert(FilterInfo(0, "it's"));
  // The only sync id here that is not 0, so a test can tell whether the id is stored and read back
  // at all.
  info.black_glob.insert(FilterInfo(9, "*.bak"));
  info.white_ext.insert(FilterInfo(0, "txt"));
  info.black_size.set(0, uint64_t(1048576));
  return info;
}

class FilterDbTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("db");
  }
  void TearDown() override {
    // The singleton outlives the test object, so it is closed before the base fixture is torn
    // down. Closing is harmless for tests that never opened it.
    FilterDB::getInstance().destroy();
    DriveTest::TearDown();
  }
  // The same file as Location(), named from the host side: this path goes to plain SQLite, the
  // drive path goes to FilterDB.
  std::string DbHost() const { return Host("db/filter.sqlite"); }
  const char* Location() const { return "C:/db/filter.sqlite"; }
  FilterDB& db() { return FilterDB::getInstance(); }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but goes
  // on.
  void Open() { ASSERT_EQ(0, db().initialize(Location())); }
  // Each call opens its own connection, so it sees only what FilterDB has committed. Rows come
  // back as text with the columns joined by "|".
  Rows Query(const std::string& sql) {
    Plain p(DbHost());
    return p.Rows(sql);
  }
  void Exec(const std::string& sql) {
    Plain p(DbHost());
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(SQLITE_OK, p.Exec(sql)) << sql;
  }
  // Every rule row of a session: table|type|text|sync id.
  Rows RulesOf(uint64_t sess) {
    std::string id = std::to_string(sess);
    // Sorting by table, then by the numeric type, then by text gives one fixed order: -15 comes
    // before -14, and filter_table before white_list_table. UNION ALL keeps duplicates, so a rule
    // stored twice would show.
    return Query("SELECT 'filter_table', filter_type, filter_desc, sync_id FROM filter_table WHERE sess_id = " +
                 id + " UNION ALL SELECT 'white_list_table', filter_type, filter_desc, sync_id FROM "
                 "white_list_table WHERE sess_id = " + id + " ORDER BY 1, 2, 3;");
  }
  void StartLog(const std::string& levels = "filter_db_debug=7\n") {
    MakeFile("levels.conf", levels);
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/filter.log", "C:/levels.conf", 50));
  }
  std::string StopLog() {
    // The logger is shut down first, so the file is read only after logging has ended.
    Logger::Destroy();
    return ReadHost("filter.log");
  }
};

// --- file and schema ---------------------------------------------------------------------

TEST_F(FilterDbTest, NewFileHasTheSchemaAndTheVersionRow) {
  Open();
  EXPECT_EQ((Rows{"config_table", "filter_range_table", "filter_table", "white_list_table"}),
            Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;"));
  EXPECT_EQ((Rows{"filter_range_table_desc_idx|filter_range_table|filter_desc",
                  "filter_range_table_sess_id_idx|filter_range_table|sess_id",
                  "filter_range_table_type_idx|filter_range_table|filter_type",
                  "filter_table_desc_idx|filter_table|filter_desc", "filter_table_sess_id_idx|filter_table|sess_id",
                  "filter_table_type_idx|filter_table|filter_type",
                  "white_list_table_desc_idx|white_list_table|filter_desc",
                  "white_list_table_sess_id_idx|white_list_table|sess_id",
                  "white_list_table_type_idx|white_list_table|filter_type"}),
            Query("SELECT m.name, m.tbl_name, i.name FROM sqlite_master m, pragma_index_info(m.name) i "
                  "WHERE m.type='index' AND m.sql IS NOT NULL ORDER BY m.name;"));
  // The last number is the column's place in the primary key, 0 meaning outside it. The key is
  // therefore session, type and text; sync_id is not part of it, so the same rule with another
  // sync id is still the same row.
  for (const char* table : {"filter_table", "white_list_table", "filter_range_table"})
    EXPECT_EQ((Rows{"sess_id|INTEGER|1|1", "sync_id|INTEGER|1|0", "filter_type|INTEGER|1|2",
                    "filter_desc|TEXT|1|3"}),
              Query(std::string("SELECT name, type, \"notnull\", pk FROM pragma_table_info('") + table +
                    "') ORDER BY cid;"))
        << table;
  EXPECT_EQ((Rows{"version|15"}), Query("SELECT key, value FROM config_table;"));
  // WAL mode is kept in the file itself, which is why a fresh connection reports it too.
  EXPECT_EQ((Rows{"wal"}), Query("PRAGMA journal_mode;"));
  // A second initialize while open changes nothing.
  EXPECT_EQ(0, db().initialize("C:/db/other.sqlite"));
  EXPECT_FALSE(HostExists("db/other.sqlite"));
}

TEST_F(FilterDbTest, AnExistingFileKeepsItsRowsAndVersion) {
  Open();
  ASSERT_EQ(0, db().setSelectiveSyncInfo(3, EveryKind()));
  const Rows before = RulesOf(3);
  db().destroy();
  // The UI wrote the file since: its own rows stay as they are.
  Exec("INSERT INTO white_list_table VALUES (4, 0, -12, '*');");
  // Opening a file that already has its tables must neither clear them nor add a second version
  // row.
  Open();
  EXPECT_EQ(before, RulesOf(3));
  EXPECT_EQ((Rows{"white_list_table|-12|*|0"}), RulesOf(4));
  EXPECT_EQ((Rows{"version|15"}), Query("SELECT key, value FROM config_table;"));
  SelectiveSyncInfo back;
  ASSERT_EQ(0, db().getSelectiveSyncInfo(3, back));
  EXPECT_EQ((std::vector<std::string>{"/music", "/photos"}), Texts(back.black_path));
}

TEST_F(FilterDbTest, OpenFailuresLeaveItClosed) {
  StartLog();
  // 4096 bytes of "j" do not begin with the SQLite header, which gives code 26 (SQLITE_NOTADB).
  // The path on Q: cannot be opened at all and gives 14 (SQLITE_CANTOPEN), so the two cases reach
  // different messages.
  MakeFile("db/junk.sqlite", std::string(4096, 'j'));
  EXPECT_EQ(-1, db().initialize("C:/db/junk.sqlite"));
  EXPECT_EQ(-1, db().initialize("Q:/nowhere/filter.sqlite"));
  SelectiveSyncInfo info;
  EXPECT_EQ(-1, db().getSelectiveSyncInfo(1, info));
  // A failed open must not block a later good one: the same read that returned -1 now returns 0,
  // with no rows to find.
  Open();
  EXPECT_EQ(0, db().getSelectiveSyncInfo(1, info));
  const std::string log = StopLog();
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {kSrc, "[ERROR]", "FilterDB: Failed to initialize database at 'C:/db/junk.sqlite'. [26] file is not a database\r\n",
            "Failed to initialize database at"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {kSrc, "[ERROR]", "FilterDB init fail file is not a database\r\n",
                                            "FilterDB init fail"},
                                      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {kSrc, "[ERROR]", "FilterDB: Failed to open database at 'Q:/nowhere/filter.sqlite'. [14] unable to open database file\r\n",
            "Failed to open database at"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {kSrc, "[INFO]", "FilterDB has been initialized with location 'C:/db/filter.sqlite'\r\n",
            "has been initialized with location"},
      true));
}

TEST_F(FilterDbTest, AClosedDatabaseRefusesEveryOperation) {
  SelectiveSyncInfo info = EveryKind();
  // Round 0 meets a database that was never opened, round 1 one that was opened and closed again.
  // Both have to refuse in the same way.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(-1, db().setSelectiveSyncInfo(1, info));
    EXPECT_EQ(-1, db().getSelectiveSyncInfo(1, info));
    EXPECT_EQ(-1, db().removeSelectiveSyncInfo(1));
    EXPECT_EQ(-1, db().setConfigItem("k", "v"));
    Open();
    db().destroy();
  }
  db().destroy();  // closed already: nothing happens
  // The opens above created the tables, so this query works, and the empty result shows that the
  // refused stores wrote nothing.
  EXPECT_EQ(Rows{}, RulesOf(1));
}

// --- rows ----------------------------------------------------------------------------------

TEST_F(FilterDbTest, EveryKindIsStoredUnderItsCodeAndReadBack) {
  Open();
  ASSERT_EQ(0, db().setSelectiveSyncInfo(7, EveryKind()));
  // The type code alone tells the kinds apart within a table: -13 folders, -14 names, -2 suffixes,
  // -1 prefixes, -4 common prefixes, -3 globs, -15 the size. White list extensions use -12 in
  // their own table.
  EXPECT_EQ((Rows{"filter_table|-15|1048576|0", "filter_table|-14|Thumbs.db|0", "filter_table|-13|/music|0",
                  "filter_table|-13|/photos|0", "filter_table|-4|it's|0", "filter_table|-3|*.bak|9",
                  "filter_table|-2|.tmp|0", "filter_table|-1|~$|0", "white_list_table|-12|txt|0"}),
            RulesOf(7));
  SelectiveSyncInfo back;
  ASSERT_EQ(0, db().getSelectiveSyncInfo(7, back));
  const SelectiveSyncInfo want = EveryKind();
  EXPECT_EQ(Texts(want.black_path), Texts(back.black_path));
  EXPECT_EQ(Texts(want.black_name), Texts(back.black_name));
  EXPECT_EQ(Texts(want.black_suffix), Texts(back.black_suffix));
  EXPECT_EQ(Texts(want.black_prefix), Texts(back.black_prefix));
  EXPECT_EQ(Texts(want.black_common_prefix), Texts(back.black_common_prefix));
  EXPECT_EQ(Texts(want.black_glob), Texts(back.black_glob));
  EXPECT_EQ(Texts(want.white_ext), Texts(back.white_ext));
  EXPECT_EQ(ustring("1048576"), back.black_size.filter_desc);
  // Texts() ignores sync ids, so the 9 of the glob is checked on its own.
  EXPECT_EQ(9u, back.black_glob.begin()->sync_id);
}

TEST_F(FilterDbTest, StoringTwiceKeepsOneRowPerRuleAndTheFirstSyncId) {
  Open();
  ASSERT_EQ(0, db().setSelectiveSyncInfo(7, EveryKind()));
  const Rows once = RulesOf(7);
  SelectiveSyncInfo again = EveryKind();
  again.black_glob.clear();
  // Same session, type and text as the stored glob, so it meets the existing key. The store still
  // returns 0, and the row keeps sync id 9 instead of 42.
  again.black_glob.insert(FilterInfo(42, "*.bak"));
  EXPECT_EQ(0, db().setSelectiveSyncInfo(7, again));
  EXPECT_EQ(once, RulesOf(7));
}

TEST_F(FilterDbTest, AnEmptySizeIsAnEmptyRowAndReadsBackEmpty) {
  Open();
  SelectiveSyncInfo info;
  info.black_name.insert(FilterInfo(0, "a"));
  ASSERT_EQ(0, db().setSelectiveSyncInfo(2, info));
  EXPECT_EQ((Rows{"filter_table|-15||0", "filter_table|-14|a|0"}), RulesOf(2));
  SelectiveSyncInfo back;
  // Set beforehand to show that an empty -15 row overwrites the record's limit, unlike a missing
  // row, which leaves it alone.
  back.black_size.set(0, uint64_t(5));
  ASSERT_EQ(0, db().getSelectiveSyncInfo(2, back));
  EXPECT_EQ(ustring(""), back.black_size.filter_desc);
}

// Rows as the UI or an older daemon may have left them.
TEST_F(FilterDbTest, StoredRowsAreReadByTheirCode) {
  StartLog();
  Open();
  // In filter_table, -12 is read as a suffix and gets a dot, so 'tmp' becomes ".tmp". The codes -5
  // here and -13 in white_list_table are not known for their table and are skipped with a log
  // line. The row of session 6 must not show up at all.
  Exec("INSERT INTO filter_table VALUES (5, 0, -12, 'tmp');"
       "INSERT INTO filter_table VALUES (5, 0, -5, 'five');"
       "INSERT INTO filter_table VALUES (5, 0, -2, '.log');"
       "INSERT INTO filter_table VALUES (5, 0, -14, 'desktop.ini');"
       "INSERT INTO white_list_table VALUES (5, 0, -13, '/not-here');"
       "INSERT INTO white_list_table VALUES (5, 0, -12, 'doc');"
       "INSERT INTO filter_table VALUES (6, 0, -14, 'other');");
  SelectiveSyncInfo back;
  back.black_size.set(0, uint64_t(77));  // no -15 row: the limit stays
  // A read adds to the sets it is given and does not clear them, so this name has to stand next to
  // the stored one afterwards.
  back.black_name.insert(FilterInfo(0, "kept"));
  ASSERT_EQ(0, db().getSelectiveSyncInfo(5, back));
  EXPECT_EQ((std::vector<std::string>{".log", ".tmp"}), Texts(back.black_suffix));
  EXPECT_EQ((std::vector<std::string>{"desktop.ini", "kept"}), Texts(back.black_name));
  EXPECT_EQ((std::vector<std::string>{"doc"}), Texts(back.white_ext));
  EXPECT_TRUE(back.black_path.empty());
  EXPECT_TRUE(back.black_prefix.empty());
  EXPECT_EQ(ustring("77"), back.black_size.filter_desc);
  const std::string log = StopLog();
  // The code is logged as an unsigned 64-bit number: -5 becomes 2^64 - 5 = 18446744073709551611,
  // and -13 becomes 18446744073709551603.
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {kSrc, "[ERROR]", "Unknow filter_type: 18446744073709551611\r\n", "Unknow filter_type"}, true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {kSrc, "[ERROR]", "Unknow filter_type: 18446744073709551603\r\n", "Unknow filter_type"}, true));
}

TEST_F(FilterDbTest, ASessionWithoutRowsLeavesTheRecordAsItWas) {
  Open();
  ASSERT_EQ(0, db().setSelectiveSyncInfo(1, EveryKind()));
  SelectiveSyncInfo back = EveryKind();
  back.black_name.insert(FilterInfo(0, "mine"));
  // Finding no rows is a success, not an error, so a caller cannot tell an unknown session from
  // the return value.
  ASSERT_EQ(0, db().getSelectiveSyncInfo(99, back));
  EXPECT_EQ((std::vector<std::string>{"Thumbs.db", "mine"}), Texts(back.black_name));
  EXPECT_EQ(ustring("1048576"), back.black_size.filter_desc);
  EXPECT_EQ(1u, back.white_ext.size());
}

TEST_F(FilterDbTest, OtherSessionsRowsAreNeverTouched) {
  Open();
  SelectiveSyncInfo other = EveryKind();
  // Makes the two sessions differ, so a row that leaked from session 2 into the read of session 1
  // would be seen.
  other.black_path.insert(FilterInfo(0, "/only-two"));
  ASSERT_EQ(0, db().setSelectiveSyncInfo(2, other));
  const Rows two = RulesOf(2);
  ASSERT_EQ(0, db().setSelectiveSyncInfo(1, EveryKind()));
  EXPECT_EQ(two, RulesOf(2));
  SelectiveSyncInfo one;
  ASSERT_EQ(0, db().getSelectiveSyncInfo(1, one));
  EXPECT_EQ((std::vector<std::string>{"/music", "/photos"}), Texts(one.black_path));
  ASSERT_EQ(0, db().removeSelectiveSyncInfo(1));
  EXPECT_EQ(Rows{}, RulesOf(1));
  EXPECT_EQ(two, RulesOf(2));
}

TEST_F(FilterDbTest, ConfigItemsAreWrittenAndReplaced) {
  Open();
  ASSERT_EQ(0, db().setConfigItem("owner's", "a"));
  ASSERT_EQ(0, db().setConfigItem("owner's", "b"));
  // The version row is an ordinary item and is replaced like the others.
  ASSERT_EQ(0, db().setConfigItem("version", "16"));
  EXPECT_EQ((Rows{"owner's|b", "version|16"}), Query("SELECT key, value FROM config_table ORDER BY key;"));
}

// --- failures ------------------------------------------------------------------------------

// The delete script stops at its second statement: the first one's deletions are undone, and
// the connection is not left inside the open transaction (later writes reach the file).
TEST_F(FilterDbTest, AFailingDeleteIsRolledBackWhole) {
  StartLog();
  Open();
  ASSERT_EQ(0, db().setSelectiveSyncInfo(1, EveryKind()));
  const Rows before = RulesOf(1);
  // A BEFORE DELETE trigger runs once per row to be deleted, so it needs the "txt" row of session
  // 1 to fire. RAISE(ABORT) then fails the statement with code 19, SQLITE_CONSTRAINT, the number
  // expected in the log.
  Exec("CREATE TRIGGER test_fail BEFORE DELETE ON white_list_table BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(-1, db().removeSelectiveSyncInfo(1));
  EXPECT_EQ(before, RulesOf(1));
  // Inside a transaction left open this write would also return 0, but the separate connection of
  // the next query would not see it.
  ASSERT_EQ(0, db().setConfigItem("after", "1"));
  EXPECT_EQ((Rows{"1"}), Query("SELECT value FROM config_table WHERE key = 'after';"));
  SelectiveSyncInfo more;
  more.black_name.insert(FilterInfo(0, "new"));
  ASSERT_EQ(0, db().setSelectiveSyncInfo(8, more));
  EXPECT_EQ((Rows{"filter_table|-15||0", "filter_table|-14|new|0"}), RulesOf(8));
  Exec("DROP TRIGGER test_fail;");
  EXPECT_EQ(0, db().removeSelectiveSyncInfo(1));
  EXPECT_EQ(Rows{}, RulesOf(1));
  const std::string log = StopLog();
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {kSrc, "[ERROR]", "FiltetDB::removeSelectiveSyncInfo(19): sess_id = 1\r\n", "FiltetDB::removeSelectiveSyncInfo"},
      true));
}

TEST_F(FilterDbTest, AFailingRowEndsTheStoreWithTheRowsBeforeIt) {
  StartLog();
  Open();
  // Refuses only type -1, so the rules stored before the prefixes go through. They also stay:
  // unlike the delete, a store is not undone as a whole.
  Exec("CREATE TRIGGER test_fail BEFORE INSERT ON filter_table WHEN NEW.filter_type = -1 "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_EQ(-1, db().setSelectiveSyncInfo(1, EveryKind()));
  // Folders and names go first, prefixes stop it, nothing after them is written.
  EXPECT_EQ((Rows{"filter_table|-14|Thumbs.db|0", "filter_table|-13|/music|0", "filter_table|-13|/photos|0"}),
            RulesOf(1));
  const std::string log = StopLog();
  EXPECT_TRUE(testsupport::HasLogLine(log, {kSrc, "[ERROR]", "FilterDB setFilter fail: 19.\r\n", "setFilter fail"},
                                      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {kSrc, "[DEBUG]",
            "setFilter sql : INSERT INTO filter_table  (sess_id, sync_id, filter_type, filter_desc) VALUES (1, 0, -1, '~$')\r\n",
            "setFilter sql"},
      true));
}

// The UI holds the file's write lock: a store waits for it instead of failing.
TEST_F(FilterDbTest, AStoreWaitsForTheUisLock) {
  Open();
  Plain ui(DbHost());
  ASSERT_TRUE(ui.ok());
  // Takes the write lock at once, without having to change anything.
  ASSERT_EQ(SQLITE_OK, ui.Exec("BEGIN IMMEDIATE;"));
  std::atomic<bool> done{false};
  // Neither 0 nor -1, so a result that was never set cannot pass for either outcome. It is read
  // only after the join.
  int result = 1;
  std::thread store([&] {
    result = db().setSelectiveSyncInfo(1, EveryKind());
    done = true;
  });
  // Gives the store time to finish wrongly, up to 20000 yields, and leaves early if it does.
  for (int i = 0; i < 20000 && !done; ++i) std::this_thread::yield();
  EXPECT_FALSE(done) << "the store did not wait for the lock";
  // Must come before the join: the store waits for this lock, and the join waits for the store.
  ASSERT_EQ(SQLITE_OK, ui.Exec("COMMIT;"));
  store.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(9u, RulesOf(1).size());
}

TEST_F(FilterDbTest, AFullVolumeNeverReportsAStoreThatDidNotLand) {
  std::string dir = Host("small");
  MakeDir("small");
  // A small tmpfs in a mount namespace of this test's own process.
  if (unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tessary-test", dir.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  ASSERT_EQ(0, db().initialize("C:/small/filter.sqlite"));
  SelectiveSyncInfo big;
  // With the empty size row each session makes 41 rows, over 12 KB of rule text, so 8 MB fill up
  // well before session 5000.
  for (int i = 0; i < 40; ++i) big.black_path.insert(FilterInfo(0, "/" + std::string(300, 'p') + std::to_string(i)));
  std::vector<uint64_t> landed;
  int failures = 0;
  // Goes on after the first failure, because a smaller remaining space may still take part of a
  // store. Three failures end the loop.
  for (uint64_t sess = 1; sess < 5000 && failures < 3; ++sess) {
    if (db().setSelectiveSyncInfo(sess, big) == 0)
      landed.push_back(sess);
    else
      ++failures;
  }
  EXPECT_EQ(3, failures) << "the volume never filled";
  EXPECT_GT(landed.size(), 3u);
  // Closed first, so that the check below reads the file as it was left and not through the
  // connection that wrote it.
  db().destroy();
  Plain p(dir + "/filter.sqlite");
  ASSERT_TRUE(p.ok());
  // Only stores that returned 0 are held to their 41 rows. A failed one may have left some of its
  // rows behind.
  for (uint64_t sess : landed)
    EXPECT_EQ((Rows{"41"}), p.Rows("SELECT count(*) FROM filter_table WHERE sess_id = " + std::to_string(sess) + ";"))
        << sess;
  // The connection p is still open on the volume. MNT_DETACH takes the mount out of the tree now
  // and lets it go once its last file is closed.
  umount2(dir.c_str(), MNT_DETACH);
}

// --- threads -------------------------------------------------------------------------------

TEST_F(FilterDbTest, SessionsStoredFromTwoThreadsKeepTheirOwnRules) {
  Open();
  auto worker = [this](uint64_t sess) {
    for (int i = 0; i < 50; ++i) {
      SelectiveSyncInfo info;
      info.black_path.insert(FilterInfo(0, "/s" + std::to_string(sess) + "/" + std::to_string(i)));
      EXPECT_EQ(0, db().setSelectiveSyncInfo(sess, info));
      SelectiveSyncInfo back;
      EXPECT_EQ(0, db().getSelectiveSyncInfo(sess, back));
      // Position 0 means the text starts with the session's own folder, so a row of the other
      // thread's session would fail here.
      for (const FilterInfo& f : back.black_path)
        EXPECT_EQ(0u, f.filter_desc.find("/s" + std::to_string(sess) + "/")) << f.filter_desc.c_str_utf8();
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  // 50 folders and one size row. Each store writes the same empty size again, which meets its
  // existing key and adds nothing.
  EXPECT_EQ((Rows{"1|51", "2|51"}), Query("SELECT sess_id, count(*) FROM filter_table GROUP BY sess_id;"));
}

// The control thread closes and reopens the file while another thread reads: every read
// either works or says the database is closed.
TEST_F(FilterDbTest, ReadsDuringCloseAndReopenNeverUseAClosedConnection) {
  Open();
  ASSERT_EQ(0, db().setSelectiveSyncInfo(1, EveryKind()));
  std::atomic<bool> stop{false};
  std::atomic<int> good{0};
  std::thread reader([&] {
    while (!stop) {
      SelectiveSyncInfo back;
      int rc = db().getSelectiveSyncInfo(1, back);
      EXPECT_TRUE(rc == 0 || rc == -1);
      if (rc == 0) {
        // A read that reports success must be complete: both folders, not a part cut off by the
        // close.
        EXPECT_EQ(2u, back.black_path.size());
        ++good;
      }
    }
  });
  // Runs at least 200 rounds, then up to 100000 until one read has succeeded. Otherwise the test
  // could pass with a reader that found the database closed each time.
  for (int i = 0; i < 200 || (good == 0 && i < 100000); ++i) {
    db().destroy();
    ASSERT_EQ(0, db().initialize(Location()));
  }
  stop = true;
  reader.join();
}

}  // namespace
