/*
 * Exercises HistoryDB, a process-wide store of changed files kept in SQLite, through its static
 * calls. A typical test opens the store on the fixture's drive C:, records entries, and then
 * compares the history table, the counters in config_table or the captured log with what it
 * expects. Disk state is read through a separate plain connection, so only committed data counts
 * as recorded. Because the store is shared by the whole process, it is closed after each test,
 * before the fixture's own teardown. The later tests cover refused statements, a full volume,
 * concurrent threads and a lock held by another connection.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "history-db.h"
#include "uidb_fixture.h"

namespace {

using uidbtest::Plain;
using uidbtest::Rows;

const char* const kSrc = "lib/history-db.cpp";

HistoryFileEntry Entry(const std::string& path, uint64_t session = 1, const std::string& name = "", int action = 1) {
  HistoryFileEntry e;
  e.conn_id = 3;
  e.session_id = session;
  e.action = action;
  // Without a name the part after the last backslash is used: "C:\Sync\f1.txt" gives "f1.txt". A
  // path with no backslash is taken whole, because npos + 1 wraps to 0.
  e.name = (name.empty() ? path.substr(path.rfind('\\') + 1) : name).c_str();
  e.path = path.c_str();
  return e;
}

// Looks at the 16 characters from `at`. `at` may equal the log's size, which gives an empty piece,
// but a larger value makes substr throw.
bool IsLogStampAt(const std::string& log, size_t at) { return testsupport::IsLogStamp(log.substr(at, 16)); }

std::string Path(int i) { return "C:\\Sync\\f" + std::to_string(i) + ".txt"; }

class HistoryDbTest : public uidbtest::UiDbTest {
 protected:
  // The store goes first because closing it writes log lines, and the base teardown shuts the
  // logger down. Tests that have already closed the store may still come here: a second destroy is
  // a no-op.
  void TearDown() override {
    HistoryDB::destroy();
    UiDbTest::TearDown();
  }
  static const char* Location() { return "C:\\db\\history.sqlite"; }
  // The same file as Location(), written relative to the fixture's drive folder, which is the form
  // that Query, One, Exec and Host take.
  static const char* kFile;
  // A failed ASSERT leaves only this helper. The test is marked as failed but goes on with its
  // next line; the same holds for Record.
  void Open() { ASSERT_EQ(0, HistoryDB::initialize(Location())); }
  void Record(const HistoryFileEntry& e) { ASSERT_EQ(0, HistoryDB::updateFileEntry(e)); }
  Rows Paths() { return Query(kFile, "SELECT path FROM history_table ORDER BY id;"); }
  // A missing key gives "rows: 0" instead of a value, so a failed comparison shows why. The key is
  // pasted into the SQL and must not contain a quote.
  std::string Config(const std::string& key) {
    return One(kFile, "SELECT value FROM config_table WHERE key = '" + key + "';");
  }
  // Joins the fields with '|' as "conn|session|action|name|path", so that one string comparison
  // covers a whole entry and the order of the list.
  static std::vector<std::string> Dumped(const std::list<HistoryFileEntry>& list) {
    std::vector<std::string> out;
    for (const HistoryFileEntry& e : list)
      out.push_back(std::to_string(e.conn_id) + "|" + std::to_string(e.session_id) + "|" + std::to_string(e.action) +
                    "|" + e.name.c_str_utf8() + "|" + e.path.c_str_utf8());
    return out;
  }
};
const char* HistoryDbTest::kFile = "db/history.sqlite";

TEST_F(HistoryDbTest, ANewFileHasTheSchemaAndTheSeededCounters) {
  // The logger must run before the store opens, or the lines of the start would be lost. Log()
  // stops it again, so nothing after that call is captured.
  CaptureLog();
  Open();
  std::string log = Log();
  EXPECT_EQ("14", Config("release_version"));
  EXPECT_EQ("50", Config("rotate_cnt"));
  EXPECT_EQ("0", Config("update_cnt"));
  // SQLite stores no SQL text for the indexes it makes itself for constraints, so the condition
  // leaves those out. One() also demands a single row, which proves that there is no second
  // explicit index.
  EXPECT_EQ("history_table_path_idx|history_table",
            One(kFile, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL;"));
  // name and path must be given.
  Plain p(Host(kFile));
  EXPECT_NE(SQLITE_OK, p.Exec("INSERT INTO history_table (name) VALUES ('x');"));
  EXPECT_NE(SQLITE_OK, p.Exec("INSERT INTO history_table (path) VALUES ('x');"));
  EXPECT_TRUE(HasLine(log, kSrc, "[INFO]", "HistoryDB has been initialized with location 'C:\\db\\history.sqlite'",
                      "has been initialized with location"));
  // The last line of the start has no line end of its own.
  const std::string done = "Initialize history db done";
  // Guards the subtraction below: with a shorter log it would wrap around and substr would throw.
  ASSERT_GE(log.size(), done.size());
  EXPECT_EQ(done, log.substr(log.size() - done.size())) << log;
}

// The row left must carry the action and the spelling of the second change, not only be the sole
// one.
TEST_F(HistoryDbTest, TheSamePathInOtherLetterCaseReplacesTheOlderRow) {
  Open();
  Record(Entry("C:\\Sync\\Report.txt", 1, "Report.txt", 1));
  Record(Entry("c:\\sync\\REPORT.TXT", 1, "REPORT.TXT", 0));
  EXPECT_EQ((Rows{"3|1|0|REPORT.TXT|c:\\sync\\REPORT.TXT"}),
            Query(kFile, "SELECT conn_id, session_id, action, name, path FROM history_table;"));
}

TEST_F(HistoryDbTest, OnlyTheNewestRotateCountRowsStay) {
  Open();
  for (int i = 0; i < 51; ++i) Record(Entry(Path(i)));
  Rows want;
  // The seeded count is 50, so the 51st row pushes out f0 and leaves f1 to f50.
  for (int i = 1; i < 51; ++i) want.push_back(Path(i));
  EXPECT_EQ(want, Paths());

  // A lower count set by hand trims at the next change.
  Exec(kFile, "UPDATE config_table SET value = '5' WHERE key = 'rotate_cnt';");
  // The store was opened while the count was 50, so this passes only if the count is read again at
  // the change. The new row makes 51, and the newest five are f47 to f50 and f100.
  Record(Entry(Path(100)));
  EXPECT_EQ((Rows{Path(47), Path(48), Path(49), Path(50), Path(100)}), Paths());
}

TEST_F(HistoryDbTest, TheUpdateCountGrowsByOnePerChangeAlsoForAReplacement) {
  Open();
  // Starts at a value the store would not give here, so that a call which leaves `count` untouched
  // cannot pass for 0.
  uint64_t count = 99;
  ASSERT_EQ(0, HistoryDB::getUpdateCount(count));
  EXPECT_EQ(0u, count);
  Record(Entry(Path(1)));
  Record(Entry(Path(2)));
  // Replaces the first row: three changes are counted, yet two rows remain.
  Record(Entry(Path(1)));
  ASSERT_EQ(0, HistoryDB::getUpdateCount(count));
  EXPECT_EQ(3u, count);
  EXPECT_EQ("3", Config("update_cnt"));
  EXPECT_EQ(2u, Paths().size());
  ASSERT_EQ(0, HistoryDB::resetUpdateCount());
  ASSERT_EQ(0, HistoryDB::getUpdateCount(count));
  EXPECT_EQ(0u, count);
}

TEST_F(HistoryDbTest, QuotesAndOtherScriptsRoundTrip) {
  Open();
  // Quotes, a statement end, an SQL comment mark and UTF-8 bytes would break or alter a statement
  // that took them in unescaped. The doubled quote in the name must not shrink to one either.
  const std::string path = "C:\\O'Brien's \xc3\xa9t\xc3\xa9\\it's; DROP TABLE history_table;--.txt";
  Record(Entry(path, 2, "it's '' \xe6\x96\x87.txt"));
  std::list<HistoryFileEntry> list;
  ASSERT_EQ(0, HistoryDB::dumpFileEntry(list, 5, false));
  EXPECT_EQ((std::vector<std::string>{"3|2|1|it's '' \xe6\x96\x87.txt|" + path}), Dumped(list));
}

TEST_F(HistoryDbTest, DumpGivesTheNewestFirstUpToTheLimit) {
  Open();
  for (int i = 0; i < 3; ++i) Record(Entry(Path(i), 1, "", i % 2));
  // Started after the records, so the log holds the lines of the dump alone.
  CaptureLog();
  std::list<HistoryFileEntry> list;
  list.push_back(Entry("C:\\kept.txt"));
  ASSERT_EQ(0, HistoryDB::dumpFileEntry(list, 5, false));
  std::string log = Log();
  // Appended after what the list held.
  EXPECT_EQ((std::vector<std::string>{"3|1|1|kept.txt|C:\\kept.txt", "3|1|0|f2.txt|" + Path(2),
                                      "3|1|1|f1.txt|" + Path(1), "3|1|0|f0.txt|" + Path(0)}),
            Dumped(list));
  EXPECT_EQ(std::string::npos, log.find("No recently changed filed"));
  EXPECT_TRUE(HasLine(log, kSrc, "[DEBUG]",
                      "connection_id=3, session_id=1, action=0, name='f2.txt', path='" + Path(2) + "'",
                      "connection_id=%llu"));

  // A dump appends, so the list must be emptied before its size can show that the limit of 2 held
  // against three rows.
  list.clear();
  ASSERT_EQ(0, HistoryDB::dumpFileEntry(list, 2, false));
  EXPECT_EQ(2u, list.size());
}

TEST_F(HistoryDbTest, DumpOfAnEmptyTableSucceedsWithNoRows) {
  Open();
  CaptureLog();
  std::list<HistoryFileEntry> list;
  ASSERT_EQ(0, HistoryDB::dumpFileEntry(list, 5, false));
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(HasLine(Log(), kSrc, "[INFO]", "No recently changed filed", "No recently changed filed"));
}

TEST_F(HistoryDbTest, OnlyRenamedKeepsRowsWhoseNameIsNotTheirPath) {
  Open();
  Record(Entry("C:\\Sync\\a.txt", 1, "C:\\Sync\\a.txt"));
  Record(Entry("C:\\Sync\\b.txt", 1, "c:\\SYNC\\B.TXT"));  // the same without case
  Record(Entry("C:\\Sync\\c.txt", 1, "c.txt"));
  std::list<HistoryFileEntry> list;
  // With the last argument true, a row is left out when its name equals its full path, ignoring
  // letter case. That drops a and b.
  ASSERT_EQ(0, HistoryDB::dumpFileEntry(list, 5, true));
  EXPECT_EQ((std::vector<std::string>{"3|1|1|c.txt|C:\\Sync\\c.txt"}), Dumped(list));
}

TEST_F(HistoryDbTest, OpeningAnExistingFileKeepsItsRowsAndCounters) {
  Open();
  Record(Entry(Path(1)));
  Record(Entry(Path(2)));
  // A value other than the seeded 50, so that seeding again on the next open would show.
  Exec(kFile, "UPDATE config_table SET value = '7' WHERE key = 'rotate_cnt';");
  HistoryDB::destroy();
  Open();
  EXPECT_EQ((Rows{Path(1), Path(2)}), Paths());
  EXPECT_EQ("7", Config("rotate_cnt"));
  EXPECT_EQ("2", Config("update_cnt"));
  // A second initialize changes nothing.
  CaptureLog();
  // While the store is open, another location is ignored: the call succeeds, the first file stays
  // in use and no second one is created.
  EXPECT_EQ(0, HistoryDB::initialize("C:\\db\\other.sqlite"));
  EXPECT_TRUE(HasLine(Log(), kSrc, "[INFO]", "HistoryDB has been initialized (no-op)", "(no-op)"));
  EXPECT_FALSE(HostExists("db/other.sqlite"));
}

TEST_F(HistoryDbTest, ClearingOneSessionKeepsTheOthers) {
  Open();
  Record(Entry(Path(1), 1));
  Record(Entry(Path(2), 2));
  Record(Entry(Path(3), 1));
  ASSERT_EQ(0, HistoryDB::clearHistoryDB(1));
  EXPECT_EQ((Rows{Path(2)}), Paths());
  ASSERT_EQ(0, HistoryDB::clearHistoryDB());
  EXPECT_TRUE(Paths().empty());
}

TEST_F(HistoryDbTest, EveryOperationFailsWhileClosed) {
  CaptureLog();
  struct Case {
    const char* name;
    // A plain function pointer is enough, because the lambdas below capture nothing.
    int (*call)();
  };
  const Case cases[] = {
      {"updateFileEntry", [] { return HistoryDB::updateFileEntry(Entry(Path(1))); }},
      {"clearHistoryDB", [] { return HistoryDB::clearHistoryDB(); }},
      {"clearHistoryDB(session)", [] { return HistoryDB::clearHistoryDB(1); }},
      {"dumpFileEntry",
       [] {
         std::list<HistoryFileEntry> list;
         return HistoryDB::dumpFileEntry(list, 5, false);
       }},
      {"getUpdateCount",
       [] {
         uint64_t count = 0;
         return HistoryDB::getUpdateCount(count);
       }},
      {"resetUpdateCount", [] { return HistoryDB::resetUpdateCount(); }},
  };
  for (const Case& c : cases) EXPECT_EQ(-1, c.call()) << c.name << " before initialize";
  Open();
  HistoryDB::destroy();
  for (const Case& c : cases) EXPECT_EQ(-1, c.call()) << c.name << " after destroy";
  HistoryDB::destroy();
  std::string log = Log();
  EXPECT_TRUE(HasLine(log, kSrc, "[INFO]", "HistoryDB has not been initialized", "has not been initialized"));
  // Six calls, run once before the open and once after the close, must log one line each: 12.
  EXPECT_EQ(12u, [&] {
    size_t n = 0;
    for (size_t at = log.find("HistoryDB has not been initialized"); at != std::string::npos;
         at = log.find("HistoryDB has not been initialized", at + 1))
      ++n;
    return n;
  }());
  // It follows the start's last line, which has no line end.
  const size_t done = log.find("Initialize history db done");
  ASSERT_NE(std::string::npos, done);
  EXPECT_TRUE(IsLogStampAt(log, done + strlen("Initialize history db done"))) << log;
  // The line end matters: it tells the real close from the "(no-op)" line, which starts with the
  // same words.
  EXPECT_NE(std::string::npos, log.find("HistoryDB has been deinitialzed\r\n"));
  EXPECT_TRUE(HasLine(log, kSrc, "[INFO]", "HistoryDB has been deinitialzed (no-op)", "deinitialzed (no-op)"));
}

TEST_F(HistoryDbTest, AFileThatCannotBeOpenedFailsAndLeavesTheStoreClosed) {
  CaptureLog();
  // These bytes are no SQLite header. SQLite finds that out when it first reads the file, not on
  // opening it, hence the "initialize" message with code 26 (not a database) below.
  MakeFile("db/history.sqlite", std::string(4096, 'x'));
  EXPECT_EQ(-1, HistoryDB::initialize(Location()));
  EXPECT_EQ(-1, HistoryDB::clearHistoryDB());
  // Here the folder is missing, so opening itself fails and another message is logged. The -1 also
  // shows that the earlier failure did not leave the store marked as open, which would have made
  // this a no-op returning 0.
  EXPECT_EQ(-1, HistoryDB::initialize("C:\\missing\\history.sqlite"));
  std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("HistoryDB: Failed to initialize database at 'C:\\db\\history.sqlite'. [26]"))
      << log;
  EXPECT_NE(std::string::npos, log.find("HistoryDB: Failed to open database at 'C:\\missing\\history.sqlite'."));
}

// A statement that fails inside the list leaves the table as it was and no transaction open on
// the shared handle: the next change is at once visible to another connection.
TEST_F(HistoryDbTest, AFailingStatementLeavesTheTableAsItWasAndNoTransactionOpen) {
  Open();
  Record(Entry(Path(1)));
  Record(Entry(Path(2)));
  // ABORT undoes the failing statement but keeps a surrounding transaction open with its earlier
  // changes, so getting the old row and counter back takes a rollback. The trigger lives in the
  // file and therefore also acts on the store's connection.
  Exec(kFile,
       "CREATE TRIGGER refuse BEFORE INSERT ON history_table WHEN NEW.name = 'refused' "
       "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  CaptureLog();
  // It would replace the row of Path(1).
  EXPECT_EQ(-1, HistoryDB::updateFileEntry(Entry(Path(1), 1, "refused")));
  EXPECT_TRUE(HasLine(Log(), kSrc, "[ERROR]", "updateFileEntry fail ret = 19 refused by test", "updateFileEntry fail"));
  EXPECT_EQ((Rows{Path(1), Path(2)}), Paths());
  EXPECT_EQ("2", Config("update_cnt"));

  Record(Entry(Path(3)));
  Plain other(Host(kFile));
  EXPECT_EQ((Rows{Path(1), Path(2), Path(3)}), other.Rows("SELECT path FROM history_table ORDER BY id;"));
  // Two changes before the refused one and one after it: the refused change is not counted.
  EXPECT_EQ((Rows{"3"}), other.Rows("SELECT value FROM config_table WHERE key = 'update_cnt';"));
}

// A full volume is a failure, never a change reported as recorded; the store goes on once
// there is room again.
TEST_F(HistoryDbTest, AFullVolumeIsAFailure) {
  std::string dir = Host("small");
  MakeDir("small");
  // The order matters: a mount namespace of its own first, then private propagation, so that the
  // small tmpfs does not appear on the host. This needs privileges, and without them the test is
  // skipped.
  if (unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tessary-test", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs: " << strerror(errno);
  ASSERT_EQ(0, HistoryDB::initialize("C:\\small\\history.sqlite"));
  ASSERT_EQ(0, HistoryDB::updateFileEntry(Entry(Path(1))));
  {
    std::ofstream filler(dir + "/filler", std::ios::binary);
    std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  // Too long for the space left inside the small database, so recording it has to take new blocks
  // from the full tmpfs.
  const std::string big(200000, 'n');
  EXPECT_EQ(-1, HistoryDB::updateFileEntry(Entry(Path(2), 1, big)));
  std::remove((dir + "/filler").c_str());
  ASSERT_EQ(0, HistoryDB::updateFileEntry(Entry(Path(3))));
  {
    Plain other(dir + "/history.sqlite");
    EXPECT_EQ((Rows{Path(1), Path(3)}), other.Rows("SELECT path FROM history_table ORDER BY id;"));
  }
  // The store lets go of its file before the unmount. TearDown closes it again, which does
  // nothing.
  HistoryDB::destroy();
  umount2(dir.c_str(), MNT_DETACH);
}

// The tray's loop and the hub record and read from two threads on the one handle.
TEST_F(HistoryDbTest, TwoThreadsShareTheHandle) {
  Open();
  std::atomic<int> failures{0};
  // The writers use paths 0 to 59 and 1000 to 1059, which never collide: 120 changes are counted
  // and the rotation leaves 50 rows.
  auto writer = [&](int base) {
    for (int i = 0; i < 60; ++i)
      if (HistoryDB::updateFileEntry(Entry(Path(base + i))) != 0) ++failures;
  };
  std::thread a(writer, 0), b(writer, 1000);
  std::thread reader([&] {
    for (int i = 0; i < 60; ++i) {
      std::list<HistoryFileEntry> list;
      if (HistoryDB::dumpFileEntry(list, 5, false) != 0 || list.size() > 5) ++failures;
    }
  });
  a.join();
  b.join();
  reader.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ("120", Config("update_cnt"));
  EXPECT_EQ(50u, Paths().size());
}

// --- waiting for another connection's lock ---------------------------------------------------

// The default file system of SQLite with its sleep counted: the busy timeout sleeps through it,
// so the test sees that the store is waiting, without sleeping itself.
struct CountingSleep {
  static sqlite3_vfs* base;
  static sqlite3_vfs vfs;
  static std::atomic<long long> slept_us;
  static int Sleep(sqlite3_vfs*, int us) {
    slept_us += us;
    return base->xSleep(base, us);
  }
  static void Install() {
    // A null name asks for the current default. Call Install once per process: a second call would
    // find this wrapper, and Sleep would then call itself without end.
    base = sqlite3_vfs_find(nullptr);
    vfs = *base;
    vfs.zName = "tessary-counting-sleep";
    vfs.xSleep = Sleep;
    // The 1 makes it the default for connections opened from now on, so it must come before
    // Open(). SQLite keeps the pointer, which is why `vfs` is static.
    sqlite3_vfs_register(&vfs, 1);
  }
};
sqlite3_vfs* CountingSleep::base = nullptr;
sqlite3_vfs CountingSleep::vfs;
std::atomic<long long> CountingSleep::slept_us{0};

TEST_F(HistoryDbTest, AChangeWaitsForAnotherConnectionsWriteLock) {
  CountingSleep::Install();
  Open();
  Plain other(Host(kFile));
  // IMMEDIATE takes the write lock at once, without a write of its own.
  ASSERT_EQ(SQLITE_OK, other.Exec("BEGIN IMMEDIATE;"));
  std::atomic<bool> committed{false}, returned{false};
  int commit_rc = -1;
  // Ends the other transaction once the store has waited 200 ms for it.
  std::thread ender([&] {
    while (CountingSleep::slept_us < 200000 && !returned) std::this_thread::yield();
    // Set before the COMMIT: the store can return as soon as the lock is free, and a flag set
    // afterwards might still be false by then.
    committed = true;
    commit_rc = other.Exec("COMMIT;");
  });
  int rc = HistoryDB::updateFileEntry(Entry(Path(1)));
  // Read before `returned` is set, because that releases the other thread, which then sets
  // `committed` in any case.
  bool after_commit = committed;
  // Ends the other thread's loop if the store came back without having slept long enough;
  // otherwise join would hang.
  returned = true;
  ender.join();
  EXPECT_EQ(SQLITE_OK, commit_rc);
  EXPECT_EQ(0, rc);
  EXPECT_TRUE(after_commit);
  EXPECT_GE(CountingSleep::slept_us, 200000);
  EXPECT_EQ((Rows{Path(1)}), Paths());
}

}  // namespace
