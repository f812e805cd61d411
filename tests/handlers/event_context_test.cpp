/*
 * Tests EventContext, which gathers what a worker needs for one event: the event, its session
 * entry, the connection, derived paths and the database record. Most tests call Fill(), which sets
 * the first three and then runs Update() to work out the rest, against a real SQLite database on
 * the fixture's drive. The same context is filled repeatedly, so leftovers of an earlier event
 * would show. Later tests cover cleared contexts, failing writes and a transfer status read from a
 * second thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "../protocol/memory_channel.h"
#include "../win32_files/drive_fixture.h"
#include "event-context.h"
#include "file.h"
#include "log_lines.h"
#include "logger.h"

namespace {

// Holds one thread until another lets it go. It opens once and stays open, so an Open() that comes
// before Wait() is not lost, and the predicate keeps a spurious wake-up from passing.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return open; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
};

Event EventOn(const char* path) {
  Event e;
  e.m_type = Event::EV_MODIFY;
  e.m_path = path;
  // The same session id as the entry built in SetUp().
  e.m_sess_id = 11;
  return e;
}

// A complete row for an existing file. The two times differ, 1000 and 1002, so a test can tell
// whether the local one was read.
DBFileInfo Row(const char* path, uint64_t sync_id) {
  DBFileInfo r;
  r.path = path;
  r.isExist = 1;
  r.syncID = sync_id;
  r.maxSyncID = sync_id;
  r.fileSize = 3;
  r.fileCheckSum = "sum";
  r.fileModTime = 1000;
  r.localFileModTime = 1002;
  return r;
}

class EventContextTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("sync/sub");
    MakeDir("conf/s1/db");
    entry.conn_id = 3;
    entry.sess_id = 11;
    entry.view_id = 21;
    entry.node_id = 31;
    entry.local_path = "C:/sync";
    entry.remote_path = "/home/docs";
    entry.config_path = "C:/conf/s1";
    // The shared pointer in the entry takes ownership on the next line; db only observes. It stays
    // valid while the entry or the context holds a reference, so nothing here deletes it.
    db = new FileEventDB;
    entry.event_db = db;
    ASSERT_EQ(0, db->initialize("C:/conf/s1/db/event-db.sqlite"));
    ConnectionInfo info;
    info.conn_id = 3;
    info.computer_name = "desk";
    connection = Connection(info, nullptr, nullptr);
  }
  void TearDown() override {
    // Shuts the logger down while the drive holding its file still exists. This also runs after
    // tests that never started it or have already ended it.
    Logger::Destroy();
    DriveTest::TearDown();
  }
  // Update() comes last because it reads what the three setters stored: it builds the paths and
  // looks up the row for the event's path.
  void Fill(const char* path) {
    context.SetEvent(EventOn(path));
    context.SetEntry(entry);
    context.SetConnection(connection);
    context.Update();
  }
  void LogTo(const char* name) {
    // The level file is written first, since Initialize is given its path.
    MakeFile("levels.conf", "worker_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, (std::string("C:/") + name).c_str(),
                                    "C:/levels.conf", 50));
  }

  Registry::Entry entry;
  shared_pointer<FileEventDB> db_ref;
  FileEventDB* db = nullptr;
  Connection connection;
  EventContext context;
};

TEST_F(EventContextTest, DerivedPaths) {
  struct Case {
    const char* event_path;
    const char* full_path;
  } cases[] = {
      {"/", "C:/sync"},  // the sync folder itself, no separator after it
      {"/a.txt", "C:/sync/a.txt"},
      {"/sub/b c.txt", "C:/sync/sub/b c.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event_path);
    Fill(c.event_path);
    EXPECT_STREQ(c.full_path, context.GetFullPath().c_str_utf8());
    EXPECT_STREQ(c.event_path, context.GetPath().c_str_utf8());
    EXPECT_STREQ("C:/sync/.KestrovaWorkingDirectory", context.GetWorkingDirectory().c_str_utf8());
    EXPECT_STREQ("C:/conf/s1/db/sign", context.GetSignatureDirectory().c_str_utf8());
    EXPECT_STREQ("C:/sync/.KestrovaWorkingDirectory/#KvelRecycle", context.GetRecycleBinDir().c_str_utf8());
  }
  // The root's full path is found by the status query.
  Fill("/");
  EXPECT_TRUE(File(context.GetFullPath(), true).IsDirectory());
}

TEST_F(EventContextTest, ReadersGiveTheEntryAndTheConnection) {
  Fill("/a.txt");
  EXPECT_EQ(21u, context.GetViewId());
  EXPECT_EQ(31u, context.GetNodeId());
  EXPECT_STREQ("C:/sync", context.GetLocalWatch().c_str_utf8());
  EXPECT_STREQ("/home/docs", context.GetRemoteWatch().c_str_utf8());
  EXPECT_STREQ("desk", context.GetConnectionInfo().computer_name.c_str_utf8());
  EXPECT_EQ(11u, context.GetEntry().sess_id);
  EXPECT_EQ(Event::EV_MODIFY, context.GetEvent().m_type);
  EXPECT_EQ(db, &context.GetEventDatabase());
  EXPECT_EQ(db, &context.GetEventDatabaseSafe());
  EXPECT_EQ(connection.getPool(), context.GetConnection().getPool());
  // The context holds its own references: the session's database outlives its entry.
  const size_t before = entry.event_db.use_count();
  entry.clear();
  // Clearing the fixture's entry drops exactly one reference. The context's own remains, which
  // keeps db usable on the next line.
  EXPECT_EQ(before - 1, context.GetEntry().event_db.use_count());
  EXPECT_EQ(db, &context.GetEventDatabase());
  // Setting what the context holds already changes nothing.
  context.SetEntry(context.GetEntry());
  // The getters return references to the context's own members, so the setters receive the very
  // object they assign to. Releasing the old value before copying the new one would lose the
  // database or the pool.
  context.SetConnection(context.GetConnection());
  EXPECT_EQ(db, &context.GetEventDatabase());
  EXPECT_NE(nullptr, context.GetConnection().getPool());
}

TEST_F(EventContextTest, TheRowOfThePathAndNoneOfAnother) {
  ASSERT_EQ(0, db->setEventInfo(Row("/a.txt", 7)));
  Fill("/a.txt");
  DBFileInfo got = context.GetDatabaseInfo();
  EXPECT_STREQ("/a.txt", got.path.c_str_utf8());
  EXPECT_EQ(7u, got.syncID);
  EXPECT_EQ(1002u, got.localFileModTime);
  // What a handler kept for the event, server side included.
  got.serverExecBit = 1;
  got.serverAclHash = "acl";
  got.serverUnixMode = 0755;
  // Stores values that did not come from the row, so the next Fill() has more to reset than the
  // columns a lookup returns.
  context.SetDatabaseInfo(got);

  Fill("/b.txt");  // no row
  const DBFileInfo none = context.GetDatabaseInfo();
  EXPECT_TRUE(none.path.empty());
  EXPECT_EQ(0, none.isExist);
  EXPECT_EQ(0u, none.syncID);
  EXPECT_TRUE(none.fileCheckSum.empty());
  EXPECT_EQ(0u, none.localFileModTime) << "the previous event's local time";
  EXPECT_EQ(0u, none.serverExecBit);
  EXPECT_EQ(0u, none.serverUnixMode);
  EXPECT_TRUE(none.serverAclHash.empty());
}

TEST_F(EventContextTest, AClearedContextGivesThePlaceholderWhoseQueriesFail) {
  Fill("/a.txt");
  context.Clear();
  EXPECT_EQ(Event::EV_EMPTY, context.GetEvent().m_type);
  EXPECT_TRUE(context.GetFullPath().empty());
  EXPECT_TRUE(context.GetWorkingDirectory().empty());
  EXPECT_TRUE(context.GetSignatureDirectory().empty());
  EXPECT_EQ(0u, context.GetEntry().sess_id);
  EXPECT_FALSE(context.GetEntry().event_db);
  EXPECT_EQ(connection.getPool(), context.GetConnection().getPool()) << "the connection stays";

  FileEventDB& safe = context.GetEventDatabaseSafe();
  EXPECT_NE(db, &safe);
  DBFileInfo r;
  EXPECT_EQ(-1, safe.getEventInfo("/a.txt", r));
  EXPECT_EQ(-1, safe.setEventInfo(Row("/a.txt", 1)));
  EXPECT_EQ(-1, safe.commitRemove("/a.txt"));
  uint64_t id = 0;
  EXPECT_EQ(-1, safe.getSyncId(id));
  // A cleared entry's event fills an empty record instead of failing.
  context.SetEvent(EventOn("/a.txt"));
  context.Update();
  EXPECT_TRUE(context.GetDatabaseInfo().path.empty());

  // One placeholder for every worker, also when they first ask at the same time.
  std::vector<EventContext*> contexts;
  // Sized before the threads start. Each worker writes only its own slot and the slots are read
  // after the joins, so no lock is needed.
  std::vector<FileEventDB*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) contexts.push_back(new EventContext);
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i)
    workers.emplace_back([&, i] { seen[i] = &contexts[i]->GetEventDatabaseSafe(); });
  for (std::thread& t : workers) t.join();
  for (FileEventDB* p : seen) EXPECT_EQ(&safe, p);
  for (EventContext* c : contexts) delete c;
}

TEST_F(EventContextTest, DatabaseWrites) {
  ASSERT_EQ(0, db->setEventInfo(Row("/a.txt", 7)));
  Fill("/a.txt");

  // A successful write is kept in the context and in the database.
  DBFileInfo next = Row("/a.txt", 8);
  // Sync id 7 becomes 8 in both places: the context's copy is checked first, then the stored row.
  ASSERT_EQ(0, context.UpdateDatabaseInfo(next));
  EXPECT_EQ(8u, context.GetDatabaseInfo().syncID);
  DBFileInfo stored;
  // A lookup returns 1 when it finds the row, 0 when there is none and -1 on failure, so a missing
  // row is not an error.
  ASSERT_EQ(1, db->getEventInfo("/a.txt", stored));
  EXPECT_EQ(8u, stored.syncID);

  // Removing the row clears the record.
  ASSERT_EQ(0, context.CommitRemoveDatabase());
  EXPECT_TRUE(context.GetDatabaseInfo().path.empty());
  EXPECT_EQ(0u, context.GetDatabaseInfo().syncID);
  EXPECT_EQ(0, db->getEventInfo("/a.txt", stored));

  // A fresh row, because the first was removed above and RemoveLocalDatabaseInfo() needs one of
  // its own to delete.
  ASSERT_EQ(0, db->setEventInfo(Row("/sub", 9)));
  Fill("/sub");
  ASSERT_EQ(0, context.RemoveLocalDatabaseInfo());
  EXPECT_TRUE(context.GetDatabaseInfo().path.empty());
  EXPECT_EQ(0, db->getEventInfo("/sub", stored));
}

TEST_F(EventContextTest, FailedWritesKeepTheRecordAndSayWhy) {
  LogTo("ctx.log");
  const char* src = "client/core/event-context.cpp";
  // A database that cannot take the write: the session's, closed under the context.
  ASSERT_EQ(0, db->setEventInfo(Row("/a.txt", 7)));
  Fill("/a.txt");
  // Closes the database but leaves the object alive, so the context still has a handle and the
  // failure comes from the write itself.
  db->destroy();
  const DBFileInfo kept = context.GetDatabaseInfo();
  ASSERT_EQ(7u, kept.syncID);
  // The context's record follows only a write that succeeded. The refused row carries sync id 8,
  // so the 7 read afterwards proves that the old record was kept.
  EXPECT_EQ(-1, context.UpdateDatabaseInfo(Row("/a.txt", 8)));
  EXPECT_EQ(-1, context.CommitRemoveDatabase());
  EXPECT_EQ(-1, context.RemoveLocalDatabaseInfo());
  EXPECT_EQ(7u, context.GetDatabaseInfo().syncID);
  EXPECT_STREQ("/a.txt", context.GetDatabaseInfo().path.c_str_utf8());

  // No database at all.
  context.GetEntry().event_db = shared_pointer<FileEventDB>();
  // With no handle at all the calls return the same -1, and only the log text tells the two causes
  // apart.
  EXPECT_EQ(-1, context.UpdateDatabaseInfo(Row("/a.txt", 8)));
  EXPECT_EQ(-1, context.CommitRemoveDatabase());
  EXPECT_EQ(7u, context.GetDatabaseInfo().syncID);
  // The logger is ended before its file is read, so the checks do not depend on when lines are
  // written out.
  Logger::Destroy();
  const std::string log = ReadHost("ctx.log");
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[ERROR]", "UpdateDatabaseInfo: Failed to update database. (code: -1)\r\n", "UpdateDatabaseInfo: Failed"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[ERROR]", "RemoveDatabaseInfo: Failed to update database. (code: -1).\r\n", "RemoveDatabaseInfo: Failed"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[ERROR]", "UpdateDatabaseInfo: Missing database handle.\r\n", "UpdateDatabaseInfo: Missing"}, true));
  // The message names RemoveDatabaseInfo although the call made without a handle was
  // CommitRemoveDatabase(), so search the log for the shorter name.
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[ERROR]", "RemoveDatabaseInfo: Missing database handle.\r\n", "RemoveDatabaseInfo: Missing"}, true));
}

// The control thread asks while the worker's stream sends; only a file body counts.
TEST_F(EventContextTest, TransferStatusFromAnotherThread) {
  EXPECT_EQ(TransferStatus::STATUS_NONE, context.GetTransferStatus().GetStatus());
  EXPECT_EQ(0u, context.GetTransferStatus().GetSentSize());
  EXPECT_EQ(0u, context.GetTransferStatus().GetTotalSize());

  MakeFile("body", std::string(150000, 'q'));
  struct Case {
    const char* outer;
    const char* inner;  // null: the body lies directly in `outer`
    bool counted;
  } cases[] = {
      {"file", nullptr, true},      // an upload request's or a download reply's body
      {"file", "file", true},
      {"sign", nullptr, false},     // a signature moving
      {"sign", "file", false},
      {"mac_attribute", "file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outer) + "." + (c.inner ? c.inner : ""));
    PObject m;
    m["path"] = "/a.txt";
    // Has to be a reference, so that the path and length set below land inside the message that is
    // sent.
    PObject& block = c.inner ? m[c.outer][c.inner] : m[c.outer];
    block["data"].asBinary().path = "C:\\body";
    block["data"].asBinary().length = 150000;
    MemoryChannel ch;
    Gate reached, go_on;
    // Runs on the sending thread with the number of bytes sent so far. Stopping at 65536 of 150000
    // freezes the transfer midway, which makes the expected numbers exact. If no piece ended at
    // that count, the main thread would wait forever.
    ch.after_send_piece = [&](uint64_t done) {
      if (done == 65536) {
        reached.Open();
        go_on.Wait();
      }
    };
    int result = 1;
    std::thread worker([&] { result = context.GetTransferStream().Send(ch, m); });
    // Without this wait the status might be read before the body has started to move.
    reached.Wait();
    // A copy taken while the worker is held, so its three values can be compared at leisure.
    const TransferStatus s = context.GetTransferStatus();
    if (c.counted) {
      EXPECT_EQ(TransferStatus::STATUS_TRANSFER, s.GetStatus());
      EXPECT_EQ(65536u, s.GetSentSize());
      EXPECT_EQ(150000u, s.GetTotalSize());
    } else {
      // The stream has sent 65536 bytes here too, but a body outside the "file" block must leave
      // the status as if nothing were moving.
      EXPECT_EQ(TransferStatus::STATUS_NONE, s.GetStatus());
      EXPECT_EQ(0u, s.GetSentSize());
      EXPECT_EQ(0u, s.GetTotalSize());
    }
    // Must come before the join, or both threads would wait for each other. The checks above are
    // EXPECTs because an ASSERT would return early and destroy a thread that is still joinable,
    // which ends the program.
    go_on.Open();
    worker.join();
    // The worker writes this value, and the join makes reading it here free of a race.
    EXPECT_EQ(0, result);
    EXPECT_EQ(TransferStatus::STATUS_NONE, context.GetTransferStatus().GetStatus());
  }
}

TEST(EventContextConstants, Names) {
  // The recycle folder lies inside the working directory, so both names appear in the path that
  // DerivedPaths expects.
  EXPECT_STREQ("#KvelRecycle", EventContext::RECYCLE_BIN.c_str_utf8());
  EXPECT_STREQ(".KestrovaWorkingDirectory", EventContext::WORKING_DIRECTORY.c_str_utf8());
}

}  // namespace
