// Threads of the UI share the one handle: reads and writes from two of them at once.
#include <atomic>
#include <thread>

#include "sysdb_fixture.h"

namespace {

using sysdbtest::SysDbTest;

class Threads : public SysDbTest {};

// Both threads go through the same calls at once, writing rows of their own and, with the
// connection's status, one they share. Failures are only counted and are checked after the joins.
TEST_F(Threads, ReadsAndWritesFromTwoThreadsSeeNoError) {
  Open();
  const uint64_t conn = AddConnection(SampleEntry("J1"));
  std::atomic<int> failures{0};
  auto work = [&](int who) {
    for (int i = 0; i < 60; ++i) {
      // who and i make each folder unique, such as C:\T1\0, which gives 2 * 60 = 120 distinct
      // sessions.
      SessionInfo s = Session("C:\\T" + std::to_string(who) + "\\" + std::to_string(i), conn,
                              "share" + std::to_string(who), static_cast<uint64_t>(who));
      if (SystemDB::addNewSessionInfo(s) != 0) ++failures;
      if (SystemDB::setSessionStatus(s.session_id, i) != 0) ++failures;
      if (SystemDB::setConnectionStatus(conn, who) != 0) ++failures;
      ServerView v;
      v.view_id = static_cast<uint64_t>(i);
      v.name = "v" + std::to_string(who);
      // Replaces the list this thread wrote in the round before, under its own number as
      // connection, so one view is read back each round and two rows remain at the end.
      if (SystemDB::setServerViewList(static_cast<uint64_t>(who), {v}) != 0) ++failures;
      std::list<SessionInfo> sessions;
      if (SystemDB::getSessionListByConnectionID(sessions, conn) != 0) ++failures;
      ConnectionEntry entry;
      if (SystemDB::getConnectionEntryByConnID(conn, entry) != 0) ++failures;
      PathInfo path;
      // A path inside the folder of the thread's first session, which round 0 has already added.
      if (SystemDB::getPathInfoByPath(("C:\\T" + std::to_string(who) + "\\0\\a").c_str(), path) != 0) ++failures;
      bool conflict = false;
      // The thread's own folder: the other thread's first session may not be there yet.
      if (SystemDB::isSyncFolderConflict(("C:\\T" + std::to_string(who)).c_str(), conflict, {}) != 0 ||
          !conflict)
        ++failures;
      if (SystemDB::getMaxSessionId() == 0) ++failures;
      std::list<ServerView> views;
      if (SystemDB::getServerViewList(static_cast<uint64_t>(who), views) != 0 || views.size() != 1) ++failures;
    }
  };
  std::thread a(work, 1);
  std::thread b(work, 2);
  a.join();
  b.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ("120", One("SELECT count(*) FROM session_table;"));
  EXPECT_EQ("120", One("SELECT count(DISTINCT sync_folder) FROM session_table;"));
  EXPECT_EQ("2", One("SELECT count(*) FROM server_view_table;"));
}

}  // namespace
