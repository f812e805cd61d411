// The per-user root, and the UI language read from and stored into sys.sqlite.
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "qt_app.h"
#include "system-db.h"
#include "ui-language.h"
#include "user-root.h"

namespace {

// The folders of a per-user root on drive C:.
constexpr const char* kRoot = "C:/Users/u/AppData/Local/Tessary";
// The same folder without the drive, in the form the fixture's host path helpers take. Both
// constants must name one place, or the tests would inspect a different file from the one the code
// uses.
constexpr const char* kRootRel = "Users/u/AppData/Local/Tessary";

// Host paths of the files this process holds open.
std::vector<std::string> OpenFiles() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    char target[PATH_MAX];
    ssize_t n = readlink(e.path().c_str(), target, sizeof target - 1);
    // readlink adds no terminator, so the returned length bounds the string. A descriptor that
    // cannot be read gives -1 and is left out.
    if (n > 0) files.emplace_back(target, static_cast<size_t>(n));
  }
  return files;
}

// Exec on a plain connection, the file made when missing.
void Exec(const std::string& host, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(host.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
  char* err = nullptr;
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "") << " " << sql;
  // The message is allocated by SQLite and must be released by it; freeing null does nothing.
  sqlite3_free(err);
  sqlite3_close(db);
}

// The rows of a query, columns joined by '|', NULL as "NULL".
std::vector<std::string> Query(const std::string& host, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  // Opened read-only, a check can neither create the database nor change it. A failure comes back
  // as a row, so the caller's comparison shows it.
  if (sqlite3_open_v2(host.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return {"cannot open"};
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i) row += '|';
        const unsigned char* t = sqlite3_column_text(stmt, i);
        row += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      rows.push_back(row);
    }
  } else {
    rows.push_back(std::string("prepare failed: ") + sqlite3_errmsg(db));
  }
  // The statement goes before the connection, because sqlite3_close refuses while a statement is
  // still open. After a failed prepare it is null, which finalize accepts.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Gives each test a drive C: with the db folder in place but no sys.sqlite, and points the
// per-user root at it. The language held in memory is not reset here, so a test that depends on it
// sets it first or needs a fresh process.
class UiLanguageTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    uitest::App();
    MakeDir(std::string(kRootRel) + "/data/db");
    setPerUserRootForTest(kRoot);
  }
  void TearDown() override {
    // The store is closed before the base class takes the drive down, so the database is no longer
    // in use by then. An empty root ends the override and brings back the one derived from the
    // program's folder.
    SystemDB::destroy();
    setPerUserRootForTest(QString());
    DriveTest::TearDown();
  }
  std::string DbHost() const { return Host(std::string(kRootRel) + "/data/db/sys.sqlite"); }
  std::string DbWindows() const { return std::string(kRoot) + "/data/db/sys.sqlite"; }
  bool HeldOpen() const {
    for (const std::string& f : OpenFiles())
      if (f.rfind(DbHost(), 0) == 0) return true;
    return false;
  }
};

TEST_F(UiLanguageTest, RootIsTheProgramFolderTwoLevelsUp) {
  setPerUserRootForTest(QString());
  std::string bin = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
  // For a program in /p/q/r this gives /p.
  std::string up = std::filesystem::path(bin).parent_path().parent_path().string();
  QString want = QString::fromStdU16String(w32::HostToWindows(up));
  want.replace('\\', '/');
  EXPECT_EQ(want, perUserRoot());
  EXPECT_FALSE(perUserRoot().contains('\\'));

  setPerUserRootForTest("C:/a/b/../c/");
  // The root is normalised: ".." is resolved and the trailing slash dropped. In the next case ".."
  // stops at the drive, which keeps its slash.
  EXPECT_EQ(QString("C:/a/c"), perUserRoot());
  setPerUserRootForTest("C:/a/../..");
  EXPECT_EQ(QString("C:/"), perUserRoot());
}

// A root under drive C: when the program lies there: the drive's letter, '/' separators.
TEST_F(UiLanguageTest, RootOnAMappedDrive) {
  setPerUserRootForTest(QString());
  const std::string bin = QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString();
  // The drive is mapped one level above the expected root. For a program in /p/q/r/s the root is
  // /p/q, so drive C: becomes /p and the answer is C:/q.
  setenv("WIN32_DRIVE_C", std::filesystem::path(bin).parent_path().parent_path().parent_path().c_str(), 1);
  const std::string top = std::filesystem::path(bin).parent_path().parent_path().filename().string();
  EXPECT_EQ(QString::fromStdString("C:/" + top), perUserRoot());
}

TEST_F(UiLanguageTest, StartsAsDef) { EXPECT_EQ(QString("def"), getUILanguage()); }

TEST_F(UiLanguageTest, LoadFromDatabaseStates) {
  struct Case {
    const char* name;
    const char* sql;  // nullptr: no file
    const char* want;
  };
  // An SQL text builds the database, null leaves the file out, and an empty text stands for a file
  // of 4096 'x' bytes, which has no SQLite header. The result is "def" when no language row can be
  // read, while a row holding NULL or '' gives an empty string. In 'xx''y' the doubled quote is
  // SQL's way to write one.
  const Case cases[] = {
      {"no file", nullptr, "def"},
      {"no system_table", "CREATE TABLE other (key TEXT, value TEXT);", "def"},
      {"no language row",
       "CREATE TABLE system_table (key TEXT PRIMARY KEY, value TEXT);"
       "INSERT INTO system_table VALUES ('release_version', '15');",
       "def"},
      {"NULL value",
       "CREATE TABLE system_table (key TEXT PRIMARY KEY, value TEXT);"
       "INSERT INTO system_table VALUES ('language', NULL);",
       ""},
      {"deu",
       "CREATE TABLE system_table (key TEXT PRIMARY KEY, value TEXT);"
       "INSERT INTO system_table VALUES ('language', 'deu');",
       "deu"},
      {"empty value",
       "CREATE TABLE system_table (key TEXT PRIMARY KEY, value TEXT);"
       "INSERT INTO system_table VALUES ('language', '');",
       ""},
      {"a code outside the table, kept as stored",
       "CREATE TABLE system_table (key TEXT PRIMARY KEY, value TEXT);"
       "INSERT INTO system_table VALUES ('language', 'xx''y');",
       "xx'y"},
      {"not a database", "", "def"},
  };
  for (const Case& c : cases) {
    // The previous case's file would otherwise carry over, and its table would already exist.
    std::filesystem::remove(DbHost());
    if (c.sql && *c.sql) Exec(DbHost(), c.sql);
    if (c.sql && !*c.sql) testsupport::WriteHostFile(DbHost(), std::string(4096, 'x'));
    setUILanguage("fra");  // something else first; the store is closed, so nothing is written
    loadUILanguage();
    EXPECT_EQ(QString(c.want), getUILanguage()) << c.name;
    EXPECT_FALSE(HeldOpen()) << c.name;
    // Loading must not create a missing database.
    EXPECT_EQ(c.sql != nullptr, HostExists(std::string(kRootRel) + "/data/db/sys.sqlite")) << c.name << ": no file made";
  }
}

TEST_F(UiLanguageTest, LoadReadsTheDatabaseOfTheSystemStore) {
  ASSERT_EQ(0, SystemDB::initialize(ustring(DbWindows())));
  ASSERT_EQ(0, SystemDB::setLanguageOptions("jpn"));
  // Closed first, so that the load has to read the value from the file.
  SystemDB::destroy();
  loadUILanguage();
  EXPECT_EQ(QString("jpn"), getUILanguage());
  EXPECT_FALSE(HeldOpen());
}

TEST_F(UiLanguageTest, SetStoresTheRow) {
  ASSERT_EQ(0, SystemDB::initialize(ustring(DbWindows())));
  setUILanguage("fra");
  EXPECT_EQ(QString("fra"), getUILanguage());
  EXPECT_EQ((std::vector<std::string>{"fra"}),
            Query(DbHost(), "SELECT value FROM system_table WHERE key = 'language';"));
  // "def" is stored as a value like any other; the row is not deleted.
  setUILanguage("def");
  EXPECT_EQ(QString("def"), getUILanguage());
  EXPECT_EQ((std::vector<std::string>{"def"}),
            Query(DbHost(), "SELECT value FROM system_table WHERE key = 'language';"));
  SystemDB::destroy();
  loadUILanguage();
  EXPECT_EQ(QString("def"), getUILanguage());
}

TEST_F(UiLanguageTest, SetWithTheStoreClosedKeepsTheChoice) {
  setUILanguage("fra");
  EXPECT_EQ(QString("fra"), getUILanguage());
  EXPECT_FALSE(HostExists(std::string(kRootRel) + "/data/db/sys.sqlite"));
}

// The db folder as a read-only volume (root ignores file modes), in a mount namespace of this
// test's process; and the file's mode for everyone else.
class ReadOnlyFolder {
 public:
  bool Make(const std::string& dir, const std::string& file, std::string& why) {
    // For an ordinary user the file mode alone stops writes, so the mounts below are made only for
    // root.
    if (chmod(file.c_str(), 0444) != 0) {
      why = std::string("chmod: ") + strerror(errno);
      return false;
    }
    if (geteuid() != 0) return true;
    // The new namespace and the private flag keep these mounts from spreading to the rest of the
    // system. The folder is then bound onto itself, because only a mount point can be remounted
    // read-only.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why = std::string("bind mount: ") + strerror(errno);
      return false;
    }
    // Recorded as soon as the bind mount exists, so the destructor removes it even if the remount
    // fails.
    dir_ = dir;
    if (mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      why = std::string("read-only remount: ") + strerror(errno);
      return false;
    }
    return true;
  }
  ~ReadOnlyFolder() {
    // The test's local object goes before TearDown closes the store, so the database may still be
    // open here. A plain unmount would fail as busy, whereas a detached one completes once the
    // last user is gone.
    if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  std::string dir_;
};

TEST_F(UiLanguageTest, SetWithAReadOnlyFileKeepsTheChoice) {
  ASSERT_EQ(0, SystemDB::initialize(ustring(DbWindows())));
  // The row is written while the folder is still writable, and the store is closed so that its
  // next opening meets the read-only state.
  ASSERT_EQ(0, SystemDB::setLanguageOptions("deu"));
  SystemDB::destroy();
  ReadOnlyFolder ro;
  std::string why;
  // Mounting may be forbidden, as in some containers, and the test is then skipped with the
  // reason.
  if (!ro.Make(Host(std::string(kRootRel) + "/data/db"), DbHost(), why)) GTEST_SKIP() << why;
  SystemDB::initialize(ustring(DbWindows()));  // may open read-only or fail; either way no write
  setUILanguage("fra");
  EXPECT_EQ(QString("fra"), getUILanguage());
  // The old value in the file shows that the new choice lives in memory only.
  EXPECT_EQ((std::vector<std::string>{"deu"}),
            Query(DbHost(), "SELECT value FROM system_table WHERE key = 'language';"));
}

}  // namespace
