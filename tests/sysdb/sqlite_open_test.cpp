// Opening a database by its Windows path: the drive mapping, the create flag, the name whole.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "../win32_files/drive_fixture.h"
#include "sqlite-open.h"

namespace {

class SqliteOpen : public DriveTest {
 protected:
  // Opens, runs the statement and closes; SQLite's code of the first failing step.
  static int OpenAndRun(const ustring& path, int flags, const char* sql) {
    sqlite3* db = nullptr;
    int rc = OpenSqliteAtWindowsPath(path, &db, flags);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (db) sqlite3_close(db);
    return rc;
  }
};

const int kCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

TEST_F(SqliteOpen, CreatesOnTheMappedHostFolderOnlyWhenAsked) {
  MakeDir("db");
  EXPECT_EQ(SQLITE_CANTOPEN, OpenAndRun("C:\\db\\a.sqlite", SQLITE_OPEN_READWRITE, "SELECT 1;"));
  EXPECT_FALSE(HostExists("db/a.sqlite"));
  EXPECT_EQ(SQLITE_OK, OpenAndRun("C:\\db\\a.sqlite", kCreate, "CREATE TABLE t (x);"));
  EXPECT_TRUE(HostExists("db/a.sqlite"));
  EXPECT_EQ(SQLITE_OK, OpenAndRun("C:/db/a.sqlite", SQLITE_OPEN_READWRITE, "INSERT INTO t VALUES (1);"));
  EXPECT_EQ(SQLITE_OK, OpenAndRun("\\\\?\\C:\\db\\a.sqlite", SQLITE_OPEN_READONLY, "SELECT x FROM t;"));
}

// An existing file is found as the file calls find it: by its name in another letter case.
TEST_F(SqliteOpen, FindsAnExistingFileInAnotherLetterCase) {
  MakeDir("Data/DB");
  ASSERT_EQ(SQLITE_OK, OpenAndRun("C:\\Data\\DB\\Sys.sqlite", kCreate, "CREATE TABLE t (x);"));
  EXPECT_EQ(SQLITE_OK, OpenAndRun("C:\\data\\db\\SYS.SQLITE", SQLITE_OPEN_READWRITE, "INSERT INTO t VALUES (1);"));
  EXPECT_FALSE(HostExists("data"));
}

// The host path goes to SQLite whole: spaces, non-ASCII letters, a name longer than 255 bytes
// in total.
TEST_F(SqliteOpen, NameReachesSQLiteWhole) {
  const std::string folder = "Dösser mit Leerzeichen/" + std::string(200, 'n') + "/☃";
  MakeDir(folder);
  std::string win = "C:\\" + folder + "\\my db ü.sqlite";
  for (char& c : win)
    if (c == '/') c = '\\';
  ASSERT_EQ(SQLITE_OK, OpenAndRun(win.c_str(), kCreate, "CREATE TABLE t (x);"));
  EXPECT_TRUE(HostExists(folder + "/my db ü.sqlite"));
}

TEST_F(SqliteOpen, PathOutsideTheMappedDrivesDoesNotOpen) {
  for (const char* path : {"Q:\\db.sqlite", "\\\\server\\share\\db.sqlite", ""}) {
    sqlite3* db = reinterpret_cast<sqlite3*>(1);
    EXPECT_EQ(SQLITE_CANTOPEN, OpenSqliteAtWindowsPath(path, &db, kCreate)) << path;
    EXPECT_EQ(nullptr, db) << path;
  }
}

}  // namespace
