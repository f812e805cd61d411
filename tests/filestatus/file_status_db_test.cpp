#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "file-status-db.h"
#include "log_lines.h"
#include "logger.h"

namespace {

// A database on drive C:, read back through a connection of the test's own.
class FileStatus : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("db");
    ASSERT_EQ(0, FileStatusDB::initialize(ustring("C:\\db\\file-status.sqlite")));
  }
  void TearDown() override {
    FileStatusDB::destroy();
    DriveTest::TearDown();
  }

  static int Set(const std::string& path, int status, int type = 0) {
    FileStatusInfo info;
    info.path = ustring(path);
    info.syncStatus = status;
    info.fileType = type;
    return FileStatusDB::setFileSyncStat(info);
  }

  // path -> id of every row, read apart from the class under test.
  std::map<std::string, long long> Rows(const std::string& file = "db/file-status.sqlite") const {
    std::map<std::string, long long> rows;
    sqlite3* db = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_open_v2(Host(file).c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
    // A read while the batch writer commits may meet the file busy, as any reader may.
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "select path, id from fstatinfo", -1, &st, nullptr));
    while (st && sqlite3_step(st) == SQLITE_ROW)
      rows[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int64(st, 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
  }
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    for (const auto& r : Rows()) out.push_back(r.first);
    return out;
  }
};

using Paths = std::vector<std::string>;

}  // namespace

TEST_F(FileStatus, SettingAPathTwiceKeepsOneRowWithANewId) {
  ASSERT_EQ(0, Set("C:\\s\\a.txt", FSTAT_SYNCING));
  long long first = Rows()["C:\\s\\a.txt"];
  ASSERT_EQ(0, Set("C:\\s\\a.txt", FSTAT_NO_PERM, 1));
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows["C:\\s\\a.txt"], first);
  FileStatusInfo info;
  ASSERT_EQ(1, FileStatusDB::getFileSyncStat(ustring("C:\\s\\a.txt"), &info));
  EXPECT_EQ(info.syncStatus, FSTAT_NO_PERM);
  EXPECT_EQ(info.fileType, 1);
}

TEST_F(FileStatus, RemovingByPathIsExactAndKeepsWhatLiesBelow) {
  for (const char* p : {"C:\\a\\x", "C:\\a\\x\\y", "C:\\a\\xy"}) ASSERT_EQ(0, Set(p, FSTAT_SYNCING));
  EXPECT_EQ(0, FileStatusDB::rmFileStatByPath(ustring("C:\\A\\x")));
  EXPECT_EQ(Stored(), (Paths{"C:\\a\\x", "C:\\a\\x\\y", "C:\\a\\xy"}));
  EXPECT_EQ(0, FileStatusDB::rmFileStatByPath(ustring("C:\\a\\x")));
  EXPECT_EQ(Stored(), (Paths{"C:\\a\\x\\y", "C:\\a\\xy"}));
}

// The path and what lies below it, by a literal prefix: no character of the path is a
// wildcard, and case counts.
TEST_F(FileStatus, RemovingATreeComparesTheLiteralPrefix) {
  struct Case {
    const char* removed;
    Paths rows;
    Paths left;
  } cases[] = {
      {"C:\\a",
       {"C:\\a", "C:\\a\\b", "C:\\a/b", "C:\\a\\b\\c", "C:\\ab", "C:\\A\\b"},
       {"C:\\A\\b", "C:\\ab"}},
      {"C:\\a*", {"C:\\a*", "C:\\a*\\b", "C:\\ax", "C:\\ax\\b"}, {"C:\\ax", "C:\\ax\\b"}},
      {"C:\\a[b]", {"C:\\a[b]\\c", "C:\\ab\\c", "C:\\a[b]x"}, {"C:\\a[b]x", "C:\\ab\\c"}},
      {"C:\\a?", {"C:\\ab\\c", "C:\\a?/c"}, {"C:\\ab\\c"}},
      {"C:\\it's", {"C:\\it's", "C:\\it's\\x", "C:\\its"}, {"C:\\its"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, FileStatusDB::removeAllEntry());
    for (const auto& p : c.rows) ASSERT_EQ(0, Set(p, FSTAT_SYNCING));
    FileStatusInfo info;
    info.path = ustring(c.removed);
    EXPECT_EQ(0, FileStatusDB::rmFileSyncStat(info)) << c.removed;
    EXPECT_EQ(Stored(), c.left) << c.removed;
  }
}

// Letters match in any case, everything else as it stands.
TEST_F(FileStatus, ReadingARowMatchesLiterallyWithoutCase) {
  for (const char* p : {"C:\\a\\x", "C:\\axb", "C:\\ayyb", "C:\\it's"})
    ASSERT_EQ(0, Set(p, FSTAT_SYNCING));
  ASSERT_EQ(0, Set("C:\\d", FSTAT_READ_ONLY, 1));
  struct Case {
    const char* name;
    int found;
    const char* path;
  } cases[] = {
      {"C:\\A\\x", 1, "C:\\a\\x"}, {"c:\\a\\X", 1, "C:\\a\\x"}, {"C:\\a_b", 0, ""},
      {"C:\\a%b", 0, ""},          {"C:\\ax", 0, ""},           {"C:\\IT'S", 1, "C:\\it's"},
      {"C:\\D", 1, "C:\\d"},       {"C:\\a\\x\\", 0, ""},
  };
  for (const auto& c : cases) {
    FileStatusInfo info;
    info.path = ustring("stale");
    info.syncStatus = 9;
    EXPECT_EQ(c.found, FileStatusDB::getFileSyncStat(ustring(c.name), &info)) << c.name;
    EXPECT_STREQ(info.path.c_str_utf8(), c.path) << c.name;
    if (!c.found) {
      EXPECT_EQ(info.syncStatus, 0) << c.name;
    }
  }
  FileStatusInfo info;
  ASSERT_EQ(1, FileStatusDB::getFileSyncStat(ustring("C:\\D"), &info));
  EXPECT_EQ(info.syncStatus, FSTAT_READ_ONLY);
  EXPECT_EQ(info.fileType, 1);
  ASSERT_EQ(0, Set("C:\\a_b", FSTAT_SYNCING));
  ASSERT_EQ(1, FileStatusDB::getFileSyncStat(ustring("C:\\a_b"), &info));
  EXPECT_STREQ(info.path.c_str_utf8(), "C:\\a_b");
  EXPECT_EQ(-1, FileStatusDB::getFileSyncStat(ustring(), &info));
  EXPECT_EQ(-1, FileStatusDB::getFileSyncStat(ustring("C:\\a\\x"), nullptr));
}

TEST_F(FileStatus, SyncingBelowAFolderTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, int>> rows;
    const char* folder;
    bool want;
  } cases[] = {
      {"a syncing item below", {{"C:\\a\\b\\c", FSTAT_SYNCING}}, "C:\\a", true},
      {"the folder's own row", {{"C:\\a", FSTAT_SYNCING}}, "C:\\a", false},
      {"a sibling with a longer name", {{"C:\\ab", FSTAT_SYNCING}, {"C:\\ab\\c", FSTAT_SYNCING}},
       "C:\\a", false},
      {"below, but refused", {{"C:\\a\\b", FSTAT_NO_PERM}}, "C:\\a", false},
      {"letters in any case", {{"C:\\A\\b", FSTAT_SYNCING}}, "C:\\a", true},
      {"an underscore is no wildcard", {{"C:\\ab\\c", FSTAT_SYNCING}}, "C:\\a_", false},
      {"a percent sign is no wildcard", {{"C:\\ab\\c", FSTAT_SYNCING}}, "C:\\%", false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(0, FileStatusDB::removeAllEntry());
    for (const auto& r : c.rows) ASSERT_EQ(0, Set(r.first, r.second));
    EXPECT_EQ(c.want, FileStatusDB::isAnySubFileDirSyncing(ustring(c.folder))) << c.name;
  }
  EXPECT_FALSE(FileStatusDB::isAnySubFileDirSyncing(ustring()));
}

TEST_F(FileStatus, AnySyncingAndTheTableWideUpdates) {
  EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());
  ASSERT_EQ(0, Set("C:\\a", FSTAT_READ_ONLY));
  EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());
  for (const char* p : {"C:\\b", "C:\\c", "C:\\d"}) ASSERT_EQ(0, Set(p, FSTAT_SYNCING));
  EXPECT_TRUE(FileStatusDB::isAnyFileSyncing());
  EXPECT_EQ(0, FileStatusDB::updateAllSyncingEntry());
  EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());
  FileStatusInfo info;
  ASSERT_EQ(1, FileStatusDB::getFileSyncStat(ustring("C:\\c"), &info));
  EXPECT_EQ(info.syncStatus, FSTAT_SYNCED);
  ASSERT_EQ(1, FileStatusDB::getFileSyncStat(ustring("C:\\a"), &info));
  EXPECT_EQ(info.syncStatus, FSTAT_READ_ONLY);
  EXPECT_EQ(0, FileStatusDB::removeAllEntry());
  EXPECT_TRUE(Rows().empty());
}

// One level below the folder, after "\" (the separator every writer stores), a page at a time.
TEST_F(FileStatus, APageOfTheRowsDirectlyBelowAFolder) {
  for (const char* p : {"C:\\a\\b", "C:\\a\\c", "C:\\a\\b\\d", "C:\\a/e", "C:\\ab", "C:\\a",
                        "C:\\a\\d_"})
    ASSERT_EQ(0, Set(p, FSTAT_SYNCING));
  int size = -1;
  FileStatusInfo* page = FileStatusDB::getFileSyncStats(ustring("C:\\a"), 0, 10, size);
  ASSERT_NE(page, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < size; ++i) got.push_back(page[i].path.c_str_utf8());
  delete[] page;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Paths{"C:\\a\\b", "C:\\a\\c", "C:\\a\\d_"}));

  page = FileStatusDB::getFileSyncStats(ustring("C:\\a"), 1, 1, size);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(size, 1);
  delete[] page;

  size = -1;
  EXPECT_EQ(FileStatusDB::getFileSyncStats(ustring("C:\\none"), 0, 10, size), nullptr);
  EXPECT_EQ(size, 0);
  // "_" in the folder's name is no wildcard.
  EXPECT_EQ(FileStatusDB::getFileSyncStats(ustring("C:\\_"), 0, 10, size), nullptr);
  size = 7;
  EXPECT_EQ(FileStatusDB::getFileSyncStats(ustring(), 0, 10, size), nullptr);
  EXPECT_EQ(size, 7);
}

// A failed statement is reported, so that the callers log it.
TEST_F(FileStatus, WritersReportAFailedStatement) {
  ASSERT_EQ(0, Set("C:\\a", FSTAT_SYNCING));
  MakeFile("levels", "fstat_db_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:\\fstat.log", "C:\\levels", 50));
  FileStatusDB::destroy();
  FileStatusInfo info;
  info.path = ustring("C:\\a");
  EXPECT_EQ(SQLITE_ERROR, FileStatusDB::setFileSyncStat(info));
  EXPECT_EQ(SQLITE_ERROR, FileStatusDB::rmFileSyncStat(info));
  EXPECT_EQ(SQLITE_ERROR, FileStatusDB::rmFileStatByPath(info.path));
  EXPECT_EQ(-1, FileStatusDB::getFileSyncStat(info.path, &info));
  EXPECT_FALSE(FileStatusDB::isAnyFileSyncing());
  EXPECT_EQ(-1, FileStatusDB::removeAllEntry());
  Logger::Destroy();
  EXPECT_TRUE(testsupport::HasLogLine(
      ReadHost("fstat.log"),
      {"lib/file-status-db.cpp", "[ERROR]",
       "sqlite3_exec error. errCode:(1) error:[no such table: fstatinfo]\r\n",
       "sqlite3_exec error. errCode"},
      true));
  // The file itself was never touched.
  ASSERT_EQ(0, FileStatusDB::initialize(ustring("C:\\db\\file-status.sqlite")));
  EXPECT_EQ(Stored(), Paths{"C:\\a"});

  // A table gone from the file: the same.
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(Host("db/file-status.sqlite").c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "DROP TABLE fstatinfo", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  EXPECT_EQ(SQLITE_ERROR, FileStatusDB::setFileSyncStat(info));
}

TEST_F(FileStatus, AFileThatCannotBeOpenedIsReported) {
  // The path is recorded although the open fails.
  EXPECT_EQ(-1, FileStatusDB::initialize(ustring("C:\\missing\\file-status.sqlite")));
  FileStatusInfo info;
  info.path = ustring("C:\\a");
  EXPECT_EQ(SQLITE_CANTOPEN, FileStatusDB::setFileSyncStat(info));
  EXPECT_EQ(SQLITE_CANTOPEN, FileStatusDB::rmFileStatByPath(info.path));
  EXPECT_EQ(-1, FileStatusDB::updateAllSyncingEntry());
  EXPECT_FALSE(HostExists("missing"));
}

TEST_F(FileStatus, AnEmptyPathKeepsTheRecordedOne) {
  EXPECT_EQ(-1, FileStatusDB::initialize(ustring()));
  ASSERT_EQ(0, Set("C:\\kept", FSTAT_SYNCING));
  EXPECT_EQ(Stored(), Paths{"C:\\kept"});
  // Another file takes over once it is initialised.
  ASSERT_EQ(0, FileStatusDB::initialize(ustring("C:\\db\\other.sqlite")));
  ASSERT_EQ(0, Set("C:\\new", FSTAT_SYNCING));
  EXPECT_EQ(Rows("db/other.sqlite").size(), 1u);
  EXPECT_EQ(Stored(), Paths{"C:\\kept"});
}

// Each call on a connection of its own: writers on two threads all land.
TEST_F(FileStatus, TwoThreadsWriteAtOnce) {
  const int kEach = 150;
  std::atomic<int> failures{0};
  auto writer = [&](const char* prefix) {
    for (int i = 0; i < kEach; ++i) {
      std::string p = std::string(prefix) + std::to_string(i);
      if (Set(p, FSTAT_SYNCING) != 0) ++failures;
      if (i % 3 == 0 && FileStatusDB::rmFileStatByPath(ustring(p)) != 0) ++failures;
    }
  };
  std::thread a(writer, "C:\\one\\"), b(writer, "C:\\two\\");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Rows().size(), static_cast<size_t>(2 * (kEach - kEach / 3)));
}

// The writers keep their connection between calls; a file removed or replaced under the
// path is opened anew, so no write lands in a file nobody else can see.
TEST_F(FileStatus, AFileReplacedUnderTheWritersIsOpenedAnew) {
  ASSERT_EQ(0, Set("C:\\first", FSTAT_SYNCING));
  EXPECT_EQ(Stored(), Paths{"C:\\first"});  // committed at once, seen from outside

  // Replaced by another database with the table: the next rows land there.
  MakeDir("other");
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(Host("other/new.sqlite").c_str(), &db));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db,
                         "CREATE TABLE fstatinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, path text "
                         "unique NOT NULL, fileType integer NOT NULL, syncStatus integer NOT NULL);",
                         nullptr, nullptr, nullptr));
  sqlite3_close(db);
  for (const char* tail : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(Host(std::string("db/file-status.sqlite") + tail), ec);
  }
  std::filesystem::rename(Host("other/new.sqlite"), Host("db/file-status.sqlite"));
  ASSERT_EQ(0, Set("C:\\second", FSTAT_SYNCING));
  EXPECT_EQ(Stored(), Paths{"C:\\second"});

  // Removed: the fresh empty file has no table, and the write says so.
  for (const char* tail : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(Host(std::string("db/file-status.sqlite") + tail), ec);
  }
  EXPECT_EQ(SQLITE_ERROR, Set("C:\\third", FSTAT_SYNCING));
  EXPECT_EQ(SQLITE_ERROR, FileStatusDB::rmFileStatByPath(ustring("C:\\first")));
}

namespace {

FileStatusInfo Row(const std::string& path, int status) {
  FileStatusInfo info;
  info.path = ustring(path);
  info.syncStatus = status;
  return info;
}

// Rows handed in to wait keep their order against each other and against every direct call
// of this process, which writes what waits before it.
TEST_F(FileStatus, WaitingRowsKeepTheirOrderWithDirectCalls) {
  ASSERT_EQ(0, FileStatusDB::setFileSyncStatSoon(Row("C:\\s\\a", FSTAT_SYNCING)));
  ASSERT_EQ(0, FileStatusDB::setFileSyncStatSoon(Row("C:\\s\\b", FSTAT_SYNCING)));
  ASSERT_EQ(0, FileStatusDB::rmFileStatByPathSoon(ustring("C:\\s\\a")));
  // A refusal written at once after the waiting rows of the same path.
  ASSERT_EQ(0, Set("C:\\s\\b", FSTAT_READ_ONLY));
  FileStatusInfo got;
  EXPECT_EQ(0, FileStatusDB::getFileSyncStat(ustring("C:\\s\\a"), &got));
  ASSERT_EQ(1, FileStatusDB::getFileSyncStat(ustring("C:\\s\\b"), &got));
  EXPECT_EQ(FSTAT_READ_ONLY, got.syncStatus);
  EXPECT_EQ(Paths({"C:\\s\\b"}), Stored());
}

// Without any further call the rows reach the file on their own, all in one go.
TEST_F(FileStatus, WaitingRowsReachTheFileByThemselves) {
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(0, FileStatusDB::setFileSyncStatSoon(Row("C:\\s\\f" + std::to_string(i), FSTAT_SYNCING)));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Rows().size() < 50 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_EQ(50u, Rows().size());
}

// The file went away under the writer: the batch's failure is logged row by row, as the
// direct writers log theirs, and nothing is reported written that was not.
TEST_F(FileStatus, AWaitingBatchThatFailsIsLogged) {
  MakeFile("levels", "fstat_db_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:\\fstat.log", "C:\\levels", 50));
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(Host("db/file-status.sqlite").c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "DROP TABLE fstatinfo", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  ASSERT_EQ(0, FileStatusDB::setFileSyncStatSoon(Row("C:\\s\\x", FSTAT_SYNCING)));
  ASSERT_EQ(0, FileStatusDB::rmFileStatByPathSoon(ustring("C:\\s\\y")));
  FileStatusDB::FlushPending();
  Logger::Destroy();
  const std::string log = ReadHost("fstat.log");
  size_t lines = 0;
  for (size_t at = log.find("no such table: fstatinfo"); at != std::string::npos;
       at = log.find("no such table: fstatinfo", at + 1))
    ++lines;
  EXPECT_EQ(2u, lines) << log;
}

}  // namespace
