// An opened event database on a fresh drive, with rows written straight into the file.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "eventdb.h"
#include "eventdb_fixture.h"

namespace eventdbtest {

// Gives tests an initialized event database on a temporary drive, plus helpers that go around it.
// Exec and Query each open their own connection to the same file, so rows can be planted without
// the object's write path and results read as committed. EventRow and Paths build on these two.
class StoreTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("s/db");
    ASSERT_EQ(0, db_.initialize("C:/s/db/event-db.sqlite"));
  }
  Rows Query(const std::string& sql) {
    Plain p(Host("s/db/event-db.sqlite"));
    if (!p.ok()) return {"open failed"};
    return p.Rows(sql);
  }
  void Exec(const std::string& sql) {
    Plain p(Host("s/db/event-db.sqlite"));
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(SQLITE_OK, p.Exec(sql)) << sql;
  }
  // An event_table row with distinct local and server sides.
  void EventRow(const std::string& path, int type = 0, int exist = 1, uint64_t sync_id = 1) {
    // %Q quotes and escapes the path, so a name with an apostrophe works. Local and server columns
    // get different values, such as unixUid 10 against serverUnixUid 11, so mixing up the sides
    // shows.
    char* sql = sqlite3_mprintf(
        "INSERT INTO event_table (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
        "localFileModTime, fileCheckSum, path, macHash, inode, execBit, serverExecBit, unixUid, "
        "serverUnixUid, unixGid, serverUnixGid, unixMode, serverUnixMode, aclAttribute, "
        "serverAclAttribute, aclHash, serverAclHash, sharePrivDisabled, serverSharePrivDisabled, "
        "sharePrivDenyList, serverSharePrivDenyList, sharePrivRoList, serverSharePrivRoList, "
        "sharePrivRwList, serverSharePrivRwList, sharePrivHash, serverSharePrivHash) VALUES "
        "(%d, %d, %llu, %llu, %d, 100, 200, 'sum', %Q, 'mac', 77, 0, 1, 10, 11, 20, 21, 420, 493, "
        "'lacl', 'sacl', 'lah', 'sah', 0, 1, 'ld', 'sd', 'lro', 'sro', 'lrw', 'srw', 'lsh', 'ssh');",
        type, exist, static_cast<unsigned long long>(sync_id), static_cast<unsigned long long>(sync_id),
        type ? 0 : 3, path.c_str());
    std::string s(sql);
    // The text belongs to SQLite's allocator and is released here, after the copy into s.
    sqlite3_free(sql);
    Exec(s);
  }
  // The default condition 1 is true for every row.
  Rows Paths(const std::string& table, const std::string& where = "1") {
    return Query("SELECT path FROM " + table + " WHERE " + where + " ORDER BY path;");
  }

  FileEventDB db_;
};

}  // namespace eventdbtest
