// The recycle cleaner over a real registry and event database, with the daemon clock and
// the task's sleep injected.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "daemon-clock.h"
#include "log_lines.h"
#include "logger.h"
#include "recycle-cleaner.h"
#include "registry.h"
#include "win32.h"

namespace {

// Drives the cleaner with real files, real SQLite rows and a clock the test moves, then checks
// what is left on disk, which records remain and which recycle time the registry holds. AddSession
// has to come first, since Item and Records work on the session's database. Item writes a file and
// a record dated by the clock. Visit then makes one pass on the test's own thread, while
// RunCleaner runs the whole loop on the task's thread until its callback calls Stop. A record is
// due once it is 1800 seconds old.
const char kBin[] = ".KestrovaWorkingDirectory/#KvelRecycle";

class CleanerTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    // The lambda reads now_ at each call, so a test moves time by assigning the member. It holds
    // `this`, so it has to be taken out before the fixture dies.
    SetDaemonClock([this] { return now_; });
  }
  void TearDown() override {
    // Goes first: it drops the entries that hold the event databases before the base class tears
    // down the drive their files lie on.
    Registry::GetInstance().Clear();
    SetDaemonClock(nullptr);
    // The function RunCleaner installed refers to its locals, which are gone by now.
    Task::SetDefaultSleepFunction(nullptr);
    DriveTest::TearDown();
  }
  // Runs a cleaner on its thread to its end: `on_sleep` takes each of its sleeps and is
  // what stops it.
  void RunCleaner(const std::function<void(RecycleCleaner&, uint32_t)>& on_sleep) {
    // The callback needs the cleaner but is installed before the cleaner exists. The pointer is
    // filled before Run starts the thread, so no sleep sees it null.
    RecycleCleaner* cleaner = nullptr;
    Task::SetDefaultSleepFunction([&](uint32_t ms) { on_sleep(*cleaner, ms); });
    RecycleCleaner c(nullptr);
    cleaner = &c;
    ASSERT_EQ(0, c.Run());
    // The loop has ended when Join returns, so a test may read what its callback collected without
    // a lock.
    ASSERT_EQ(0, c.Join());
  }
  // A registered session "C:/sN" with its event database and recycle folder.
  void AddSession(uint64_t id, uint32_t recycle_time) {
    std::string root = "s" + std::to_string(id);
    MakeDir(root + "/" + kBin);
    MakeDir(root + "-cfg");
    Registry::Entry e;
    e.sess_id = id;
    e.conn_id = 1;
    // The view takes the session's id, so sessions that share connection 1 still have different
    // connection and view pairs.
    e.view_id = id;
    e.local_path = ("C:/" + root).c_str();
    e.recycle_time = recycle_time;
    e.event_db = new FileEventDB;
    ASSERT_EQ(0, e.event_db->initialize(("C:/" + root + "-cfg/event.sqlite").c_str()));
    Registry::GetInstance().Set(e);
  }
  // The shared pointer keeps the database usable after the local copy of the entry is gone.
  shared_pointer<FileEventDB> Db(uint64_t id) {
    Registry::Entry e;
    Registry::GetInstance().Find(id, e);
    return e.event_db;
  }
  uint32_t RecycleTime(uint64_t id) {
    Registry::Entry e;
    Registry::GetInstance().Find(id, e);
    return e.recycle_time;
  }
  // An item of session 3's recycle folder with its record at `time` (a folder holds "in").
  void Item(const std::string& name, uint32_t time, bool folder = false, bool on_disk = true) {
    std::string at = std::string("s3/") + kBin + name;
    if (on_disk && folder) {
      MakeDir(at);
      MakeFile(at + "/in", "x");
    } else if (on_disk) {
      MakeFile(at, "x");
    }
    // addFileToRecycleBin takes no time and dates the record by the daemon clock, so the clock is
    // moved to `time` for the calls and put back afterwards.
    uint32_t saved = now_;
    now_ = time;
    ASSERT_EQ(0, Db(3)->addFileToRecycleBin(name.c_str(), 1, "", ""));
    // A folder gets a second record for its content, so a test can see that both records go with
    // the folder.
    if (folder) {
      ASSERT_EQ(0, Db(3)->addFileToRecycleBin((name + "/in").c_str(), 1, "", ""));
    }
    now_ = saved;
  }
  // Reads the rows over its own read-only connection as path@time, for example "/late@10500". If
  // the database can't be opened or the query can't be prepared, the list is empty.
  std::vector<std::string> Records(uint64_t id = 3) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    std::string host = Host("s" + std::to_string(id) + "-cfg/event.sqlite");
    if (sqlite3_open_v2(host.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "SELECT path || '@' || time FROM recycle_bin_table ORDER BY path;", -1, &stmt,
                         nullptr);
      while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
        rows.push_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      sqlite3_finalize(stmt);
    }
    // SQLite can hand out a handle even when opening fails, so the close stands outside the
    // branch.
    sqlite3_close(db);
    return rows;
  }
  // An empty name asks for the recycle folder itself.
  bool InBin(const std::string& name) { return HostExists(std::string("s3/") + kBin + name); }
  // One visit as the task makes it.
  int Visit(RecycleCleaner& c) {
    // UpdateContext picks the session that Rotate works on, so when the pick fails its code is
    // returned and nothing is rotated.
    int rc = c.UpdateContext();
    return rc == 0 ? c.Rotate() : rc;
  }

  uint32_t now_ = 100000;
};

// A recycle time of 0 makes the cleaner skip the session's rotation, even with an old file and its
// record present.
TEST_F(CleanerTest, NoRecycleTimeLeavesTheDatabaseAlone) {
  AddSession(3, 0);
  Item("/old", 1);
  // An unopened database fails every call: a rotation that touched it would fail.
  Registry::Entry e;
  Registry::GetInstance().Find(3, e);
  e.event_db = new FileEventDB;
  Registry::GetInstance().Set(e);
  RecycleCleaner c(nullptr);
  EXPECT_EQ(0, Visit(c));
  EXPECT_EQ(3u, c.GetContext().entry.sess_id);
  EXPECT_TRUE(InBin("/old"));
}

// The age limit is inclusive: the folder dated 10000 stays at 11799, when it is 1799 seconds old,
// and goes at 11800. The file dated 10500 follows at 12300.
TEST_F(CleanerTest, ItemGoesAtTheFirstVisitAfterItsAge) {
  AddSession(3, 10000);
  Item("/Fold", 10000, true);
  Item("/late", 10500);
  RecycleCleaner c(nullptr);
  now_ = 11799;
  EXPECT_EQ(0, Visit(c));
  EXPECT_TRUE(InBin("/Fold/in"));
  EXPECT_EQ(10000u, RecycleTime(3));
  now_ = 11800;
  EXPECT_EQ(0, Visit(c));
  EXPECT_FALSE(InBin("/Fold"));
  EXPECT_TRUE(InBin("/late"));
  EXPECT_EQ((std::vector<std::string>{"/late@10500"}), Records());
  // After a deletion the registry holds the time of the oldest record left, here that of "/late".
  EXPECT_EQ(10500u, RecycleTime(3));
  now_ = 12300;
  EXPECT_EQ(0, Visit(c));
  EXPECT_FALSE(InBin("/late"));
  EXPECT_TRUE(Records().empty());
  // With no record left the time falls back to 0, the value that lets later visits skip this
  // session.
  EXPECT_EQ(0u, RecycleTime(3));
  EXPECT_TRUE(InBin(""));
}

// A record made while recycle_time was 0 waits for a later recycling and then goes too.
TEST_F(CleanerTest, RecordWithoutRecycleTimeWaitsForTheNext) {
  AddSession(3, 0);
  Item("/early", 1000);
  RecycleCleaner c(nullptr);
  now_ = 50000;
  EXPECT_EQ(0, Visit(c));
  EXPECT_TRUE(InBin("/early"));
  // Gives the session a recycle time again. At 50000 the cut-off is 48200, so the files dated 1000
  // and 40000 are both due in one visit.
  Registry::GetInstance().InitRecycleTime(Registry::Entry(c.GetContext().entry), 40000);
  Item("/next", 40000);
  EXPECT_EQ(0, Visit(c));
  EXPECT_FALSE(InBin("/early"));
  EXPECT_FALSE(InBin("/next"));
}

TEST_F(CleanerTest, ClockSetBackDeletesNothing) {
  AddSession(3, 5500);
  Item("/a", 5000);
  Item("/b", 6000);
  now_ = 4000;
  RecycleCleaner c(nullptr);
  EXPECT_EQ(0, Visit(c));
  EXPECT_TRUE(InBin("/a"));
  EXPECT_TRUE(InBin("/b"));
  EXPECT_EQ(2u, Records().size());
  // Nothing was deleted, yet the visit replaced the stored 5500 by the time of the oldest record,
  // 5000.
  EXPECT_EQ(5000u, RecycleTime(3));
}

// A clock reset to near the epoch: the cut-off must not wrap around to the far future.
TEST_F(CleanerTest, ClockNearTheEpochDeletesNothing) {
  AddSession(3, 5000);
  Item("/a", 5000);
  // 1000 - 1800 in 32 unsigned bits would give 4294966496, and every record would look old enough
  // to delete.
  now_ = 1000;
  RecycleCleaner c(nullptr);
  EXPECT_EQ(0, Visit(c));
  EXPECT_TRUE(InBin("/a"));
  EXPECT_EQ(1u, Records().size());
}

TEST_F(CleanerTest, FileHeldOpenStopsTheRotationUntilItIsClosed) {
  AddSession(3, 1000);
  Item("/a", 1000);
  Item("/b", 1000);
  Item("/c", 1000);
  std::u16string held = W(std::string("C:\\s3\\.KestrovaWorkingDirectory\\#KvelRecycle\\b"));
  // Sharing only reads, without FILE_SHARE_DELETE, makes Windows refuse to delete the file while
  // this handle is open.
  HANDLE h = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  RecycleCleaner c(nullptr);
  EXPECT_EQ(-1, Visit(c));
  EXPECT_FALSE(InBin("/a"));
  EXPECT_TRUE(InBin("/b"));
  EXPECT_TRUE(InBin("/c"));
  // The record of "/a" is still there although its file is gone: a pass that fails keeps its
  // records and the recycle time, so the next visit starts over from the same list.
  EXPECT_EQ(3u, Records().size());
  EXPECT_EQ(1000u, RecycleTime(3));
  CloseHandle(h);
  // The retry meets "/a" again with no file behind it, takes that as done and gets on to the other
  // two.
  EXPECT_EQ(0, Visit(c));
  EXPECT_FALSE(InBin("/b"));
  EXPECT_FALSE(InBin("/c"));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(0u, RecycleTime(3));
}

TEST_F(CleanerTest, ItemDeletedByHandDoesNotBlock) {
  AddSession(3, 1000);
  // Only the record is made, with no file on disk.
  Item("/gone", 1000, false, false);
  Item("/here", 1000);
  RecycleCleaner c(nullptr);
  EXPECT_EQ(0, Visit(c));
  EXPECT_FALSE(InBin("/here"));
  EXPECT_TRUE(Records().empty());
}

// Rows that are no single name of the recycle folder never reach outside it.
TEST_F(CleanerTest, HostileRowsDeleteNothingOutside) {
  AddSession(3, 1000);
  MakeFile("s3/.KestrovaWorkingDirectory/keep", "k");
  MakeFile("s3/x", "k");
  MakeFile("x", "k");
  MakeFile("s3/.KestrovaWorkingDirectory/#KvelRecycle/..\\..\\x", "odd");
  // Read as Windows paths, "/.." is the working directory that holds "keep", "/..\..\x" climbs to
  // s3/x and "/C:\x" points at the drive's root. "/." and "/" mean the recycle folder itself.
  for (const char* row : {"/..", "/..\\..\\x", "/C:\\x", "/.", "/", "/a\tb"})
    Item(row, 1000, false, false);
  Item("/ok", 1000);
  RecycleCleaner c(nullptr);
  EXPECT_EQ(0, Visit(c));
  EXPECT_TRUE(HostExists("s3/.KestrovaWorkingDirectory/keep"));
  EXPECT_TRUE(HostExists("s3/x"));
  EXPECT_TRUE(HostExists("x"));
  EXPECT_TRUE(InBin(""));
  EXPECT_FALSE(InBin("/ok"));
  // The odd rows are dropped without a deletion, so they don't come back at each visit.
  EXPECT_TRUE(Records().empty());
}

// A name is one slash followed by a single component that isn't "." or "..", without a further
// slash, a backslash, a colon or a control character, 0x7f included. Dots at the start of a longer
// name, as in "/..x", are fine.
TEST_F(CleanerTest, RecycleNames) {
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"/Xy12Ab34", true}, {"/a b.txt", true}, {"/d[1]", true}, {"/..x", true},
               {"", false},         {"/", false},       {"x", false},     {"/.", false},
               {"/..", false},      {"/a/b", false},    {"/a\\b", false}, {"/C:x", false},
               {"/a\x01", false},   {"//", false},      {"/\x7f", false}};
  for (const Case& c : cases) EXPECT_EQ(c.ok, RecycleCleaner::IsRecycleName(c.path)) << c.path;
}

// The task's own loop: what it does at each of its sleeps, on its own thread.
class CleanerLoopTest : public CleanerTest {
 protected:
  struct Sleep {
    uint64_t sess;
    uint32_t ms;
  };
  // Filled on the cleaner's thread and read by the test body only after RunCleaner has joined it.
  std::vector<Sleep> sleeps_;
};

TEST_F(CleanerLoopTest, VisitsSessionsInTurnOnePerSecond) {
  AddSession(3, 0);
  AddSession(8, 0);
  ASSERT_NO_FATAL_FAILURE(RunCleaner([&](RecycleCleaner& cleaner, uint32_t ms) {
    sleeps_.push_back({cleaner.GetContext().entry.sess_id, ms});
    if (sleeps_.size() == 40) cleaner.Stop();
  }));
  ASSERT_EQ(40u, sleeps_.size());
  std::vector<uint64_t> visits;
  for (size_t i = 0; i < sleeps_.size(); ++i) {
    EXPECT_EQ(100u, sleeps_[i].ms);
    // Ten sleeps of 100 ms make the one second between visits, so indexes 0, 10, 20 and 30 each
    // open a new visit and the sleeps between them must show the same session.
    if (i % 10 == 0) visits.push_back(sleeps_[i].sess);
    EXPECT_EQ(visits.back(), sleeps_[i].sess) << i;
  }
  EXPECT_EQ((std::vector<uint64_t>{3, 8, 3, 8}), visits);
}

TEST_F(CleanerLoopTest, EmptyRegistryLooksEveryThreeSecondsAndStopsWithinAWait) {
  size_t stop_at = 0;
  ASSERT_NO_FATAL_FAILURE(RunCleaner([&](RecycleCleaner& cleaner, uint32_t ms) {
    sleeps_.push_back({cleaner.GetContext().entry.sess_id, ms});
    // A 3 s wait is 30 slices of 100 ms, so the 45th sleep is the 15th slice of the second wait.
    if (sleeps_.size() == 45) {
      cleaner.Stop();
      stop_at = sleeps_.size();
    }
  }));
  // Stopped inside the second 3 s wait: no further 100 ms slice was slept.
  EXPECT_EQ(stop_at, sleeps_.size());
  for (const Sleep& s : sleeps_) EXPECT_EQ(100u, s.ms);
}

TEST_F(CleanerLoopTest, PausedTaskStopsWithinASecond) {
  AddSession(3, 0);
  size_t stop_at = 0;
  ASSERT_NO_FATAL_FAILURE(RunCleaner([&](RecycleCleaner& cleaner, uint32_t ms) {
    sleeps_.push_back({0, ms});
    // Called during the fifth sleep, index 4, so that one is still a 100 ms slice and index 5 is
    // the first long one.
    if (sleeps_.size() == 5) cleaner.Pause();
    if (sleeps_.size() == 9) {
      cleaner.Stop();
      stop_at = sleeps_.size();
    }
  }));
  EXPECT_EQ(stop_at, sleeps_.size());
  ASSERT_EQ(9u, sleeps_.size());
  EXPECT_EQ(100u, sleeps_[4].ms);
  // The wait ends at the pause; from then on the task sleeps 1000 ms per look.
  for (size_t i = 5; i < 9; ++i) EXPECT_EQ(1000u, sleeps_[i].ms) << i;
}

}  // namespace

namespace {

TEST_F(CleanerTest, MessagesOnItsComponent) {
  MakeFile("levels.conf", "recycle_cleaner_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/cleaner.log", "C:/levels.conf", 50));
  AddSession(3, 1000);
  Item("/a", 1000);
  Item("/b", 1000);
  HANDLE h = CreateFileW(W("C:\\s3\\.KestrovaWorkingDirectory\\#KvelRecycle\\b").c_str(), GENERIC_READ,
                         FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  // Stopping at the first sleep leaves exactly one visit, which removes "/a" and then fails on the
  // held "/b".
  ASSERT_NO_FATAL_FAILURE(RunCleaner([](RecycleCleaner& cleaner, uint32_t) { cleaner.Stop(); }));
  CloseHandle(h);
  // The log is closed before it is read, so no line is still to come.
  Logger::Destroy();
  const std::string log = ReadHost("cleaner.log");
  const char* src = "client/recycle-cleaner.cpp";
  const std::string bin = "C:/s3/.KestrovaWorkingDirectory/#KvelRecycle";
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[DEBUG]", "RecycleCleaner START.\r\n", "START."}, true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[DEBUG]", "Need rotate '" + bin + "/a'.\r\n", "Need rotate"},
                                      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[ERROR]", "Failed to remove file. at '" + bin + "/b'\r\n", "Failed to remove file."}, true));
  EXPECT_TRUE(
      testsupport::HasLogLine(log, {src, "[DEBUG]", "RecycleCleaner : stop working\r\n", "stop working"}, true));
}

}  // namespace
