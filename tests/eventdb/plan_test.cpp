// The hot look-ups of the event database stay on the index of the column they search: a plan
// on another index (isExist, syncID) walks every existing row under the database's lock, and a
// first sync of many files becomes quadratic. The statements are the ones the database
// really runs, caught on its own connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "flist.h"
#include "store_fixture.h"

namespace {

using eventdbtest::StoreTest;

std::mutex caught_lock;
std::vector<std::string> caught;
sqlite3* traced_db = nullptr;
bool catching = false;

int OnStatement(unsigned, void*, void* p, void*) {
  std::lock_guard<std::mutex> g(caught_lock);
  if (catching) caught.push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(p)));
  return 0;
}

int TraceEveryConnection(sqlite3* db, const char**, const void*) {
  std::lock_guard<std::mutex> g(caught_lock);
  traced_db = db;
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnStatement, nullptr);
  return SQLITE_OK;
}

class PlanTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(TraceEveryConnection));
    ASSERT_EQ(0, traced_.initialize("C:/s/db/event-db.sqlite"));
    sqlite3_reset_auto_extension();
    ASSERT_NE(nullptr, traced_db);
    for (const char* p : {"/a", "/a/b", "/a/b/c.txt", "/A/d.txt", "/e.txt"}) EventRow(p);
  }
  void TearDown() override {
    traced_.destroy();
    traced_db = nullptr;
    StoreTest::TearDown();
  }
  // The SELECTs over event_table that `call` runs.
  std::vector<std::string> Run(const std::function<void()>& call) {
    std::vector<std::string> out;
    for (const std::string& sql : RunAll(call))
      if (sql.compare(0, 6, "SELECT") == 0 && sql.find("event_table") != std::string::npos) out.push_back(sql);
    return out;
  }
  // Every statement `call` runs, in order.
  std::vector<std::string> RunAll(const std::function<void()>& call) {
    {
      std::lock_guard<std::mutex> g(caught_lock);
      caught.clear();
      catching = true;
    }
    call();
    std::lock_guard<std::mutex> g(caught_lock);
    catching = false;
    return caught;
  }
  // Every line of the statement's plan, on the connection that runs it (it knows the
  // database's own SQL functions).
  std::vector<std::string> PlanLines(const std::string& sql) {
    std::vector<std::string> lines;
    for (const std::string& row : testsupport::SqliteRows(traced_db, "EXPLAIN QUERY PLAN " + sql))
      lines.push_back(row.substr(row.rfind('|') + 1));
    return lines;
  }
  // The plan's lines about event_table.
  std::vector<std::string> Plan(const std::string& sql) {
    std::vector<std::string> lines;
    for (const std::string& line : PlanLines(sql))
      if (line.find("event_table") != std::string::npos && line.find("filter_table") == std::string::npos)
        lines.push_back(line);
    return lines;
  }

  FileEventDB traced_;
};

TEST_F(PlanTest, HotLookUpsSearchTheIndexOfTheirColumn) {
  StringBuffer pool;
  FileList list(pool);
  ustring text;
  DBFileInfo row;
  FileEventDB& db = traced_;
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* index;
  };
  const Case cases[] = {
      {"local copy by checksum", [&] { db.getFilePathByHash("sum", text); }, "event_table_fileCheckSum_idx"},
      {"attributes by hash", [&] { db.getMacAttributeByHash("mac", text); }, "event_table_macHash_idx"},
      {"row by path", [&] { db.getEventInfo("/a/b/c.txt", row); }, "sqlite_autoindex_event_table_1"},
      {"server side by path", [&] { db.getServerEventByPath("/a/b", row); }, "sqlite_autoindex_event_table_1"},
      {"everything below a folder", [&] { db.getFileList(&list, "/a"); }, "event_table_path_idx"},
      {"one level below a folder", [&] { db.getFileListWithoutRecursive(&list, "/a"); }, "event_table_path_idx"},
      {"one level up to a sync id", [&] { db.getFileListWithoutRecursive(&list, "/a/b", 100); },
       "event_table_path_idx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> statements = Run(c.call);
    ASSERT_FALSE(statements.empty());
    for (const std::string& sql : statements) {
      SCOPED_TRACE(sql);
      const std::vector<std::string> plan = Plan(sql);
      ASSERT_FALSE(plan.empty());
      for (const std::string& line : plan) {
        EXPECT_EQ(0u, line.find("SEARCH event_table USING ")) << line;
        EXPECT_NE(std::string::npos, line.find("INDEX " + std::string(c.index) + " (")) << line;
      }
    }
  }
}

// What a downloaded file's row costs must not grow with the rows already there: every
// statement the per-file calls run (the row, its parents, its filtered rows, the removal of
// a missing copy's rows, the trigger behind it) searches an index, none walks a table.
TEST_F(PlanTest, EveryStatementOfAFilesRowSearchesAnIndex) {
  FileEventDB& db = traced_;
  DBFileInfo row;
  row.path = "/a/b/new.txt";
  row.syncID = row.maxSyncID = 9;
  row.fileCheckSum = "new";
  Event e;
  e.m_path = "/a/b/held.txt";
  e.setServerEvent();
  const FilteredEvent held = FileEventDB::ToFilteredEvent(e, FilteredEvent::FILTERED_SELECTIVE_SYNC);
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"row and parents written", [&] { EXPECT_EQ(0, db.setEventInfo(row)); }},
      {"row read", [&] { EXPECT_EQ(1, db.getEventInfo("/a/b/new.txt", row)); }},
      {"missing copy's rows removed", [&] { EXPECT_EQ(0, db.rmLocalEventInfo("/a/b/c.txt")); }},
      {"removal committed", [&] { EXPECT_EQ(0, db.commitRemove("/A/d.txt")); }},
      {"held back", [&] { EXPECT_EQ(0, db.setServerFilteredEvent(held)); }},
      {"held back dropped",
       [&] { EXPECT_LE(0, db.rmServerFilteredEvent(FilteredEvent::FILTERED_ALL, "/a/b/held.txt", 0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> statements = RunAll(c.call);
    ASSERT_FALSE(statements.empty());
    for (const std::string& sql : statements) {
      SCOPED_TRACE(sql);
      for (const std::string& line : PlanLines(sql)) EXPECT_NE(0u, line.find("SCAN ")) << line;
    }
  }
}

}  // namespace
