/*
 * Pins down how EventList2 merges, orders, hands out and finishes file events, on short paths and
 * on paths of up to 65534 bytes. Small builders make events and expected records; the tests push
 * them, pop them as a worker would, finish or redo them, and compare snapshots, side counters,
 * hold counts, printed text, log lines and file-status rows. The Tree fixture pairs one tree with
 * one database, so a dropped event can be checked against its row. Ordering runs as step scripts,
 * and a randomized model recomputes the counters from a snapshot after its steps.
 */
#include "eventlist2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sqlite3.h>

#include "../win32_files/drive_fixture.h"
#include "file-status-db.h"
#include "log_lines.h"
#include "logger.h"
#include "stream.h"

namespace {

using A = EventList2::Attribute;
using S = EventList2::Status;

// Side and kind are both plain bools, so swapped arguments would still compile. The builders below
// take the side first and the kind second.
constexpr bool L = false, SV = true;  // sides
constexpr bool FILE_ = false, DIR_ = true;

// A clear F_SERVER bit means a local event and a clear F_DIR bit means a file, so neither has a
// flag of its own. Further bits come in through `extra`, and fields not set here keep the defaults
// of Event.
Event Ev(Event::Type type, const std::string& path, bool server, bool dir, uint64_t sid = 0,
         uint32_t extra = 0) {
  Event e;
  e.m_type = type;
  e.m_path = ustring(path);
  e.m_mode = (server ? Event::F_SERVER : 0) | (dir ? Event::F_DIR : 0) | extra;
  e.m_sync_id = sid;
  return e;
}

// The path is the same for all records, because HandleConflict is tested on attributes alone. The
// hash serves as a label: it tells which of two otherwise similar records came out of a merge.
A At(Event::Type type, bool server, bool dir, uint64_t sid = 0, uint32_t extra = 0,
     const char* hash = "") {
  A a = EventList2::ToAttribute(Ev(type, "/p", server, dir, sid, extra));
  a.hash = ustring(hash);
  return a;
}

// Turns a ustring into a type that gtest can compare with literals and print on failure.
std::string U(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }

// Path and kind together form the key, since a file and a folder may share a path. The result
// points into `nodes`, so the caller must keep that vector alive and must not pass a temporary
// snapshot.
const EventList2::NodeView* Find(const std::vector<EventList2::NodeView>& nodes,
                                 const std::string& path, bool dir) {
  for (const auto& n : nodes)
    if (n.path == path && n.isDir == dir) return &n;
  return nullptr;
}

// A tree whose watch path lies on drive C:, with a file-status database beside it.
class Tree : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    // The folder has to be there before the database file is opened in it, as SQLite does not
    // create missing directories.
    MakeDir("db");
    ASSERT_EQ(0, FileStatusDB::initialize(ustring("C:\\db\\file-status.sqlite")));
    // This prefix must stay equal to the one in Local(). The tree builds the path of the row it
    // deletes from it, and with another prefix the deletions would miss the rows that the tests
    // recorded.
    tree_.SetWatchPath(ustring("C:\\s"));
  }
  void TearDown() override {
    // The database goes first, while the drive that holds its file is still set up. The tree
    // itself lives longer: gtest destroys the fixture's members after TearDown.
    FileStatusDB::destroy();
    DriveTest::TearDown();
  }
  // Maps a tree path to the path used as the key of a row: "/d/y" becomes "C:\s\d\y".
  static std::string Local(const std::string& p) {
    std::string s = "C:\\s" + p;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  }
  // Pushes and records the path as syncing, as the event manager does.
  void PushRow(const Event& e) {
    // The row is written after the push, so a cascade started by this push has already run and
    // cannot touch the new row. That is why the row of a removed folder is still there after
    // PushRow has returned.
    ASSERT_EQ(0, tree_.Push(e));
    FileStatusInfo info;
    info.path = ustring(Local(U(e.m_path)));
    info.syncStatus = FSTAT_SYNCING;
    info.fileType = e.isDir() ? 1 : 0;
    ASSERT_EQ(0, FileStatusDB::setFileSyncStat(info));
  }
  static bool HasRow(const std::string& p) {
    FileStatusInfo info;
    // A result of 1 is taken as "found"; any other result, an error included, counts as no row.
    return FileStatusDB::getFileSyncStat(ustring(Local(p)), &info) == 1;
  }
  // Each call replaces nodes_, so a pointer from an earlier call is dangling afterwards. Read what
  // you need from one node before you ask for the next.
  const EventList2::NodeView* Node(const std::string& path, bool dir) {
    nodes_ = tree_.Snapshot();
    return Find(nodes_, path, dir);
  }

  EventList2 tree_;
  std::vector<EventList2::NodeView> nodes_;
};

// ---------------------------------------------------------------------------------------

TEST(EventConflict, RulesTable) {
  // The largest signed 64-bit value. A rule that just kept the higher sync id would let a pending
  // record with this id beat every ordinary one, and the row that uses it expects it to lose even
  // to id 1.
  constexpr uint64_t kGen = 0x7FFFFFFFFFFFFFFFULL;
  // A row gives the record already in the tree, the one pushed onto it and the expected winner.
  // Bits listed in neither `set` nor `clear` are left unchecked.
  struct Case {
    const char* name;
    A pending, pushed;
    const char* survivor;  // hash of the record that survives
    uint32_t set, clear;   // bits that must be set / clear in the survivor
  };
  // Between the two sides the server record wins in either order, except that a local create beats
  // a server file removal. F_CONFLICT appears when both sides modify a file, not when the local
  // side removed it. Between two server records the higher id wins and a tie keeps the pending
  // one: 10 then 11 gives "new", 10 then 10 gives "old". Flag bits of a losing pending record move
  // on to the winner, as with 128 in the two local files. A folder created after its removal gets
  // the rescan bit of the side that removed it.
  const Case cases[] = {
      {"local file modify, server modify", At(Event::EV_MODIFY, L, FILE_, 0, 0, "old"),
       At(Event::EV_MODIFY, SV, FILE_, 4, 0, "new"), "new", EventList2::F_CONFLICT | Event::F_SERVER, 0},
      {"local file remove, server modify", At(Event::EV_REMOVE, L, FILE_, 0, 0, "old"),
       At(Event::EV_MODIFY, SV, FILE_, 4, 0, "new"), "new", Event::F_SERVER, EventList2::F_CONFLICT},
      {"server file remove, local create", At(Event::EV_REMOVE, SV, FILE_, 4, 64 | 4096, "old"),
       At(Event::EV_CREATE, L, FILE_, 0, 0, "new"), "new", 64 | 4096,
       EventList2::F_CONFLICT | Event::F_SERVER},
      {"server modify, local modify (file)", At(Event::EV_MODIFY, SV, FILE_, 4, 0, "old"),
       At(Event::EV_MODIFY, L, FILE_, 0, 0, "new"), "old", EventList2::F_CONFLICT | Event::F_SERVER, 0},
      {"local file, local file", At(Event::EV_CREATE, L, FILE_, 0, 128, "old"),
       At(Event::EV_MODIFY, L, FILE_, 0, 0, "new"), "new", 128, Event::F_SERVER},
      {"server 10, server 10", At(Event::EV_MODIFY, SV, FILE_, 10, 0, "old"),
       At(Event::EV_MODIFY, SV, FILE_, 10, 0, "new"), "old", 0, EventList2::F_CONFLICT},
      {"server 10, server 11", At(Event::EV_MODIFY, SV, FILE_, 10, 0, "old"),
       At(Event::EV_MODIFY, SV, FILE_, 11, 0, "new"), "new", 0, 0},
      {"server 11, server 10", At(Event::EV_MODIFY, SV, FILE_, 11, 0, "old"),
       At(Event::EV_MODIFY, SV, FILE_, 10, 0, "new"), "old", 0, 0},
      {"generated pending loses to 1", At(Event::EV_MODIFY, SV, FILE_, kGen, 0, "old"),
       At(Event::EV_MODIFY, SV, FILE_, 1, 0, "new"), "new", 0, 0},
      {"server dir, local dir", At(Event::EV_MODIFY, SV, DIR_, 3, 0, "old"),
       At(Event::EV_MODIFY, L, DIR_, 0, 0, "new"), "old", Event::F_SERVER, 0},
      {"local dir, server dir", At(Event::EV_MODIFY, L, DIR_, 0, 256, "old"),
       At(Event::EV_MODIFY, SV, DIR_, 3, 0, "new"), "new", 256 | Event::F_SERVER,
       EventList2::F_CONFLICT},
      {"local dir remove, server dir create", At(Event::EV_REMOVE, L, DIR_, 0, 0, "old"),
       At(Event::EV_CREATE, SV, DIR_, 3, 0, "new"), "new", Event::F_LOCAL_SUBDIR_RESCAN,
       Event::F_SERVER_SUBDIR_RESCAN | EventList2::F_CONFLICT},
      {"server dir remove, local dir create", At(Event::EV_REMOVE, SV, DIR_, 3, 0, "old"),
       At(Event::EV_CREATE, L, DIR_, 0, 0, "new"), "old", 0, Event::F_SERVER_SUBDIR_RESCAN},
      {"server dir remove 5, server dir create 9", At(Event::EV_REMOVE, SV, DIR_, 5, 0, "old"),
       At(Event::EV_CREATE, SV, DIR_, 9, 0, "new"), "new", Event::F_SERVER_SUBDIR_RESCAN, 0},
      {"server dir removes 5 then 9", At(Event::EV_REMOVE, SV, DIR_, 5, 0, "old"),
       At(Event::EV_REMOVE, SV, DIR_, 9, 0, "new"), "new", 0,
       Event::F_SERVER_SUBDIR_RESCAN | Event::F_LOCAL_SUBDIR_RESCAN},
      {"empty pending", A(), At(Event::EV_MODIFY, SV, FILE_, 9, 64, "new"), "new", 64, 4096},
      {"empty pushed", At(Event::EV_MODIFY, L, DIR_, 0, 1024, "old"), A(), "old", 1024, 0},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, so that a hash or a bit from the row before cannot make this
    // one pass.
    A out;
    EventList2::HandleConflict(c.pending, c.pushed, out);
    EXPECT_EQ(c.survivor, U(out.hash)) << c.name;
    // Type and sync id have to come from the same record as the hash; a merge that mixed the two
    // records would fail here.
    const A& src = std::string(c.survivor) == "old" ? c.pending : c.pushed;
    EXPECT_EQ(src.type, out.type) << c.name;
    EXPECT_EQ(src.syncID, out.syncID) << c.name;
    EXPECT_EQ(c.set, out.mode & c.set) << c.name;
    EXPECT_EQ(0u, out.mode & c.clear) << c.name;
  }
  // An empty record takes the other one whole: not a bit more.
  A out;
  const A only = At(Event::EV_MODIFY, SV, FILE_, 9, 64, "new");
  EventList2::HandleConflict(A(), only, out);
  // Full equality, unlike the masks of the table, also catches a bit that the merge might add on
  // its own.
  EXPECT_EQ(only.mode, out.mode);
}

// Uses the Tree fixture unchanged, but reports the log test under a suite name of its own.
class TreeLog : public Tree {};

TEST_F(TreeLog, TheLinesOfAConflictAndOfAFailedDeletion) {
  // The level file has to exist before the logger is initialized with it. Level 7 lets the debug
  // line checked below through as well.
  MakeFile("levels.conf", "event_list_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/tree.log", "C:/levels.conf", 50));
  A out;
  EventList2::HandleConflict(At(Event::EV_MODIFY, SV, DIR_, 3), At(Event::EV_MODIFY, L, DIR_), out);
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/d/y", SV, FILE_, 5)));
  FileStatusDB::destroy();  // the row deletion of the cascade now fails
  // The push still has to succeed although the row of /d/y cannot be deleted. The event is dropped
  // all the same: two server events were pushed, and the log line of TraverseTree below counts
  // one.
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_REMOVE, "/d", SV, DIR_, 20)));
  tree_.TraverseTree();
  // The logger is shut down before its file is read, so that the lines are complete in it.
  Logger::Destroy();
  const std::string log = ReadHost("tree.log");
  const char* src = "client/core/eventlist2.cpp";
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[INFO]", "Server modify and then Local modify, do server event\r\n",
            "Server modify and then Local modify"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[ERROR]", "Failed to rm synced event from FStatDB [C:\\s\\d\\y].\r\n",
            "Failed to rm synced event from FStatDB"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(log, {src, "[DEBUG]", "[Remove File Node] = [y]\r\n",
                                            "[Remove File Node] = [%s]"},
                                      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[INFO]",
            "========TraverseTree , server_event_count = [1], local_event_count=[0] =========\r\n",
            "========TraverseTree"},
      true));
}

// ---------------------------------------------------------------------------------------

TEST_F(Tree, ANewTreeIsEmptyAndPrintsItsRoot) {
  EXPECT_TRUE(tree_.IsEmpty());
  Event e;
  // An empty tree answers -1, the same result as when events exist but none can be handed out now.
  EXPECT_EQ(-1, tree_.Pop(e));
  testing::internal::CaptureStdout();
  tree_.Print();
  // The path printed is that of the event a node carries, not its place in the tree. The root has
  // no event here, so the field stays empty, and the same goes for folder a in the next test.
  EXPECT_EQ("* /, ref = (0, 0), mode = local, status = DONE, path = \n",
            testing::internal::GetCapturedStdout());
}

TEST_F(Tree, PrintShowsFoldersFilesAndModes) {
  // The order of the two pushes is not what puts b.txt first in the output, since files are listed
  // ahead of sub-folders. Files get a plus sign, folders an asterisk and their hold counts, and
  // each level indents by two spaces.
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/a/b.txt", L, FILE_)));
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_CREATE, "/a/c", SV, DIR_, 3, 128)));
  testing::internal::CaptureStdout();
  tree_.Print();
  EXPECT_EQ(
      "* /, ref = (0, 0), mode = local, status = DONE, path = \n"
      "  * a, ref = (0, 0), mode = local, status = DONE, path = \n"
      "    + b.txt, mode = local, status = WAITING, path = /a/b.txt\n"
      "    * c, ref = (0, 0), mode = server,server-dir-rescan, status = WAITING, path = /a/c\n",
      testing::internal::GetCapturedStdout());
  A a;
  // Mode 64 | 4096 lacks bit 2, so the text begins with "local". The second value, with bit 2 set,
  // begins with "server" and lists its remaining bits in rising order.
  a.mode = 64 | 4096;
  EXPECT_EQ("local,local-dir-rescan, file-type-conflict", U(EventList2::ModeText(a)));
  a.mode = 2 | 256 | 512 | 1024;
  EXPECT_EQ("server,local-dir-rescan-stat,server-dir-rescan-stat,conflict",
            U(EventList2::ModeText(a)));
}

TEST_F(Tree, PushCreatesTheFoldersOnTheWayAndRefusesATrailingSlash) {
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_CREATE, "/a/b/c.txt", SV, FILE_, 4)));
  auto* a = Node("/a", DIR_);
  ASSERT_NE(nullptr, a);
  // Folders made on the way are DONE and carry an empty event. They are structure and not work, so
  // the counters below see one event although three nodes were added.
  EXPECT_EQ(S::DONE, a->status);
  EXPECT_EQ(Event::EV_EMPTY, a->attr.type);
  ASSERT_NE(nullptr, Node("/a/b", DIR_));
  EXPECT_EQ(S::DONE, Node("/a/b", DIR_)->status);
  ASSERT_NE(nullptr, Node("/a/b/c.txt", FILE_));
  EXPECT_EQ(S::WAITING, Node("/a/b/c.txt", FILE_)->status);
  EXPECT_EQ(1, tree_.GetServerEventCount());
  EXPECT_EQ(0, tree_.GetLocalEventCount());

  // `old` starts out filled on purpose. A refused push must still reset it, or a caller would take
  // stale data for a replaced event.
  Event old = Ev(Event::EV_MODIFY, "/junk", SV, FILE_, 9);
  const size_t before = tree_.Snapshot().size();
  EXPECT_EQ(-1, tree_.Push(Ev(Event::EV_CREATE, "/x/", L, FILE_), old));
  EXPECT_EQ(Event::EV_EMPTY, old.m_type);
  // The path is refused before a node is made; a leftover /x folder would raise the node count.
  EXPECT_EQ(before, tree_.Snapshot().size());
  EXPECT_EQ(1, tree_.GetServerEventCount() + tree_.GetLocalEventCount());
}

TEST_F(Tree, AFileAndAFolderOfOneNameAreTwoNodes) {
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/x", L, FILE_)));
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/x", L, DIR_)));
  ASSERT_NE(nullptr, Node("/x", FILE_));
  ASSERT_NE(nullptr, Node("/x", DIR_));
  // Both events count, so neither push was merged into the other although the paths are equal.
  EXPECT_EQ(2, tree_.GetLocalEventCount());
}

TEST_F(Tree, ConversionRoundTrip) {
  Event e = Ev(Event::EV_RENAME, "/a", SV, FILE_, 77, 4096 | 2048);
  e.m_max_id = 99;
  e.m_data_size = 1234567890123ULL;
  // Does not fit a signed 32-bit integer. If it were widened through one, the attribute would hold
  // -16 instead of 4294967280.
  e.m_time = 0xFFFFFFF0u;
  e.m_data_hash = ustring("h");
  e.m_opt = ustring("/b");
  e.m_mac_attr_hash = ustring("m");
  e.m_mac_attr_size = 5;
  e.m_sess_id = 8;
  e.m_exec_bit = 1;
  e.m_privilege.unix_mode.uid = 3;
  e.m_privilege.kvel_acl.kvel_acl = ustring("acl");
  e.m_privilege.share_priv.share_priv_disabled = -1;
  e.m_privilege.share_priv.share_priv_rw_list = ustring("rw");
  const A a = EventList2::ToAttribute(e);
  EXPECT_EQ(0xFFFFFFF0LL, a.time);
  EXPECT_EQ(e.toString(), EventList2::ToEvent(a).toString());
  const Event back = EventList2::ToEvent(a);
  // These fields are compared directly as well, so the test does not depend on which of them
  // toString prints.
  EXPECT_EQ(e.m_time, back.m_time);
  EXPECT_EQ(e.m_mode, back.m_mode);
  EXPECT_EQ(e.m_max_id, back.m_max_id);
  EXPECT_EQ(e.m_sess_id, back.m_sess_id);
  EXPECT_EQ(e.m_mac_attr_size, back.m_mac_attr_size);
  EXPECT_EQ(U(e.m_mac_attr_hash), U(back.m_mac_attr_hash));
}

// The merge table: what a push does to a node in each state.
TEST_F(Tree, MergeTable) {
  // The flags bring the node into its starting state: neither gives WAITING, pop_first gives
  // PROCESSING, and both together give RETRY.
  struct Row {
    const char* name;
    std::vector<Event> before;  // pushed first
    bool pop_first;             // hand the node out before the push
    bool push_twice;            // and push once more (the node is then RETRY)
    Event pushed;
    S status;
    int local, server;          // counters after
    int ref_local, ref_server;  // of /a and of the root: a merged hold stays a hold
    Event::Type old_type;
  };
  const Event lf = Ev(Event::EV_MODIFY, "/a/f", L, FILE_);
  const Event sf = Ev(Event::EV_MODIFY, "/a/f", SV, FILE_, 5);
  // Take "processing, other side": the pop of the local event puts a local hold on /a and the
  // root. The server push then wins the merge, so the event counters go from 1/0 to 0/1 and the
  // holds move from local to server too. A hold that stayed on the local side could not be
  // released when the server event is done.
  const Row rows[] = {
      {"no node", {}, false, false, lf, S::WAITING, 1, 0, 0, 0, Event::EV_EMPTY},
      {"waiting", {lf}, false, false, sf, S::WAITING, 0, 1, 0, 0, Event::EV_MODIFY},
      {"processing, same side", {lf}, true, false, lf, S::RETRY, 1, 0, 1, 0, Event::EV_MODIFY},
      {"processing, other side", {lf}, true, false, sf, S::RETRY, 0, 1, 0, 1, Event::EV_MODIFY},
      {"retry", {lf}, true, true, sf, S::RETRY, 0, 1, 0, 1, Event::EV_MODIFY},
  };
  for (const Row& r : rows) {
    EventList2 t;
    for (const Event& e : r.before) ASSERT_EQ(0, t.Push(e));
    if (r.pop_first) {
      Event got;
      ASSERT_EQ(0, t.Pop(got)) << r.name;
      auto nodes = t.Snapshot();
      // A hold is counted in every folder above the node, here /a and the root, so that a folder
      // can tell from its own counts that something below it is being worked on.
      EXPECT_EQ(1, Find(nodes, "/a", DIR_)->refLocalCount) << r.name;
      EXPECT_EQ(1, Find(nodes, "/", DIR_)->refLocalCount) << r.name;
    }
    if (r.push_twice) {
      ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, "/a/f", L, FILE_)));
    }
    Event old;
    ASSERT_EQ(0, t.Push(r.pushed, old)) << r.name;
    auto nodes = t.Snapshot();
    const auto* f = Find(nodes, "/a/f", FILE_);
    ASSERT_NE(nullptr, f) << r.name;
    EXPECT_EQ(r.status, f->status) << r.name;
    EXPECT_EQ(r.local, t.GetLocalEventCount()) << r.name;
    EXPECT_EQ(r.server, t.GetServerEventCount()) << r.name;
    for (const char* dir : {"/a", "/"}) {
      EXPECT_EQ(r.ref_local, Find(nodes, dir, DIR_)->refLocalCount) << r.name << " " << dir;
      EXPECT_EQ(r.ref_server, Find(nodes, dir, DIR_)->refServerCount) << r.name << " " << dir;
    }
    EXPECT_EQ(r.old_type, old.m_type) << r.name;
    // A merge must reuse the node. Three nodes minus the root and /a leave one, while a second
    // node for /a/f would make it two.
    EXPECT_EQ(1u, nodes.size() - 1 - 1) << r.name;  // root, /a, /a/f
    if (r.pop_first) {
      Event none;
      // A merged node is still in the hands of a worker, so a plain pop must not give it to a
      // second one. The holder fetches the merged event with the pop that takes a path.
      EXPECT_EQ(-1, t.Pop(none)) << r.name;
    }
  }

  // A DONE folder takes the pushed event as it is, without a merge.
  EventList2 t;
  ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, "/a/f", L, FILE_)));
  Event old = Ev(Event::EV_MODIFY, "/junk", SV, FILE_, 1);
  ASSERT_EQ(0, t.Push(Ev(Event::EV_CREATE, "/a", SV, DIR_, 7, 0), old));
  // There was no event to replace on the DONE folder, so the junk in `old` has to be overwritten
  // with an empty event.
  EXPECT_EQ(Event::EV_EMPTY, old.m_type);
  auto nodes = t.Snapshot();
  EXPECT_EQ(S::WAITING, Find(nodes, "/a", DIR_)->status);
  EXPECT_EQ(7u, Find(nodes, "/a", DIR_)->attr.syncID);
  EXPECT_EQ(1, t.GetServerEventCount());
  // The folder's new event is counted beside that of the file below it: a create does not cascade,
  // so /a/f keeps its event.
  EXPECT_EQ(1, t.GetLocalEventCount());

  // Two local pushes: the second one's fields with the first one's flag bits.
  EventList2 t2;
  ASSERT_EQ(0, t2.Push(Ev(Event::EV_CREATE, "/g", L, FILE_, 0, 64)));
  Event e2 = Ev(Event::EV_MODIFY, "/g", L, FILE_);
  e2.m_data_size = 42;
  ASSERT_EQ(0, t2.Push(e2, old));
  EXPECT_EQ(Event::EV_CREATE, old.m_type);
  nodes = t2.Snapshot();
  EXPECT_EQ(42u, Find(nodes, "/g", FILE_)->attr.size);
  // Bit 64 came from the first push and the size of 42 from the second, so the merge neither keeps
  // the old record whole nor loses its flags.
  EXPECT_EQ(64u, Find(nodes, "/g", FILE_)->attr.mode & 64u);
  EXPECT_EQ(1, t2.GetLocalEventCount());
}

TEST_F(Tree, RootMergeAndARemovalOfTheRoot) {
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/a", L, FILE_)));
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/", L, DIR_)));
  Event e;
  ASSERT_EQ(0, tree_.Pop(e));
  // The root's event goes out ahead of /a, although /a was pushed first.
  EXPECT_EQ("/", U(e.m_path));
  // The root counts its own hold, whereas other folders count just the nodes below them.
  // Model::Check makes the same exception.
  EXPECT_EQ(1, Node("/", DIR_)->refLocalCount);
  Event old;
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_REMOVE, "/", SV, DIR_, 9), old));
  EXPECT_EQ(Event::EV_MODIFY, old.m_type);
  EXPECT_EQ(S::RETRY, Node("/", DIR_)->status);
  EXPECT_EQ(0, Node("/", DIR_)->refLocalCount);
  EXPECT_EQ(1, Node("/", DIR_)->refServerCount);
  ASSERT_NE(nullptr, Node("/a", FILE_));  // no cascade below the root
  EXPECT_EQ(-1, tree_.Pop(e));
  // `done` for the event as it was before the merge is refused, since accepting it would lose the
  // removal that arrived meanwhile.
  EXPECT_EQ(-1, tree_.DoneEvent(Ev(Event::EV_MODIFY, "/", L, DIR_)));
  // Takes the merged event over and makes the node PROCESSING again, which is why DoneEvent
  // succeeds two lines further on.
  ASSERT_EQ(0, tree_.Pop(ustring("/"), e));
  EXPECT_EQ(Event::EV_REMOVE, e.m_type);
  EXPECT_EQ(0, tree_.DoneEvent(e));
  // Finishing the root leaves the node in place as DONE, with /a and its local event untouched
  // below it.
  EXPECT_EQ(S::DONE, Node("/", DIR_)->status);
  EXPECT_EQ(1, tree_.GetLocalEventCount());
  EXPECT_EQ(0, tree_.GetServerEventCount());
}

TEST_F(Tree, RedoOfAMergedRootPutsItBackToWaiting) {
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/", L, DIR_)));
  Event e;
  ASSERT_EQ(0, tree_.Pop(e));
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/", L, DIR_)));
  EXPECT_EQ(S::RETRY, Node("/", DIR_)->status);
  // `e` is the event from before the merge. Redo accepts it where DoneEvent would not, because
  // nothing gets lost: the merged event goes back to waiting and the hold is released.
  EXPECT_EQ(0, tree_.Redo(e));
  EXPECT_EQ(S::WAITING, Node("/", DIR_)->status);
  EXPECT_EQ(0, Node("/", DIR_)->refLocalCount);
  ASSERT_EQ(0, tree_.Pop(e));
  EXPECT_EQ(-1, tree_.Redo(Ev(Event::EV_MODIFY, "/x", L, FILE_)));
  EXPECT_EQ(0, tree_.Redo(e));
  EXPECT_EQ(-1, tree_.Redo(e));  // waiting already
}

// ---------------------------------------------------------------------------------------
// The removal cascade.

TEST_F(Tree, CascadeDropsOnlyOlderEventsOfItsSideAndTheirRows) {
  PushRow(Ev(Event::EV_MODIFY, "/d/x", L, FILE_));
  PushRow(Ev(Event::EV_MODIFY, "/d/y", SV, FILE_, 5));
  PushRow(Ev(Event::EV_MODIFY, "/d/z", SV, FILE_, 50));
  EXPECT_EQ(2, tree_.GetServerEventCount());
  // An event falls when it is of the side of the removal, has a lower sync id and is not held.
  // With the removal at 20, /d/y at 5 goes and /d/z at 50 stays; /d/x is local and stays as well.
  PushRow(Ev(Event::EV_REMOVE, "/d", SV, DIR_, 20));
  EXPECT_EQ(nullptr, Node("/d/y", FILE_));
  EXPECT_NE(nullptr, Node("/d/x", FILE_));
  EXPECT_NE(nullptr, Node("/d/z", FILE_));
  EXPECT_EQ(2, tree_.GetServerEventCount());  // +1 for /d, -1 for /d/y
  EXPECT_EQ(1, tree_.GetLocalEventCount());
  EXPECT_FALSE(HasRow("/d/y"));
  EXPECT_TRUE(HasRow("/d/x"));
  EXPECT_TRUE(HasRow("/d/z"));
  EXPECT_TRUE(HasRow("/d"));
}

TEST_F(Tree, CascadeKeepsAHeldFile) {
  PushRow(Ev(Event::EV_MODIFY, "/d/y", SV, FILE_, 5));
  Event e;
  // Hands /d/y to a worker. Its id of 5 is below 20, so being held is the one thing that saves it
  // from the cascade.
  ASSERT_EQ(0, tree_.Pop(e));
  PushRow(Ev(Event::EV_MODIFY, "/d/x", L, FILE_));
  PushRow(Ev(Event::EV_REMOVE, "/d", SV, DIR_, 20));
  ASSERT_NE(nullptr, Node("/d/y", FILE_));
  EXPECT_EQ(S::PROCESSING, Node("/d/y", FILE_)->status);
  EXPECT_TRUE(HasRow("/d/y"));
  EXPECT_EQ(2, tree_.GetServerEventCount());
}

TEST_F(Tree, CascadeKeepsAFolderAsDoneForAKeptFileInside) {
  PushRow(Ev(Event::EV_MODIFY, "/d/c/keep", L, FILE_));
  // Both sub-folders have server events older than 20 and lose them. /d/c must remain as a DONE
  // folder because the local file needs its parent, while /d/e has no child and goes altogether.
  PushRow(Ev(Event::EV_MODIFY, "/d/c", SV, DIR_, 3));
  PushRow(Ev(Event::EV_MODIFY, "/d/e", SV, DIR_, 4));
  PushRow(Ev(Event::EV_REMOVE, "/d", SV, DIR_, 20));
  auto* c = Node("/d/c", DIR_);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(S::DONE, c->status);
  EXPECT_EQ(Event::EV_EMPTY, c->attr.type);
  EXPECT_EQ(nullptr, Node("/d/e", DIR_));
  EXPECT_FALSE(HasRow("/d/c"));
  EXPECT_FALSE(HasRow("/d/e"));
  EXPECT_TRUE(HasRow("/d/c/keep"));
  // Three server events were pushed, and the cascade took those of /d/c and /d/e.
  EXPECT_EQ(1, tree_.GetServerEventCount());  // /d alone
  EXPECT_EQ(1, tree_.GetLocalEventCount());
}

TEST_F(Tree, FileTypeConflictInBothOrders) {
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_CREATE, "/x", SV, DIR_, 3)));
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_CREATE, "/x", L, FILE_)));
  // The mark goes on the node that comes second, and the node that was there first stays as it
  // was. The second half of the test swaps the order and expects the mark on the folder.
  EXPECT_TRUE(Node("/x", FILE_)->attr.mode & EventList2::F_FILE_TYPE_CONFLICT);
  EXPECT_FALSE(Node("/x", DIR_)->attr.mode & EventList2::F_FILE_TYPE_CONFLICT);

  EventList2 t;
  ASSERT_EQ(0, t.Push(Ev(Event::EV_CREATE, "/x", L, FILE_)));
  ASSERT_EQ(0, t.Push(Ev(Event::EV_CREATE, "/x", SV, DIR_, 3)));
  auto nodes = t.Snapshot();
  EXPECT_FALSE(Find(nodes, "/x", FILE_)->attr.mode & EventList2::F_FILE_TYPE_CONFLICT);
  EXPECT_TRUE(Find(nodes, "/x", DIR_)->attr.mode & EventList2::F_FILE_TYPE_CONFLICT);
  // A merge carries the mark forward.
  ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, "/x", SV, DIR_, 4)));
  nodes = t.Snapshot();
  EXPECT_TRUE(Find(nodes, "/x", DIR_)->attr.mode & EventList2::F_FILE_TYPE_CONFLICT);
}

TEST_F(Tree, ACascadeTakesTheMarkOffTheCounterpartOfADroppedNode) {
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/d/x", SV, FILE_, 2)));
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_CREATE, "/d/x", L, DIR_)));
  EXPECT_TRUE(Node("/d/x", DIR_)->attr.mode & EventList2::F_FILE_TYPE_CONFLICT);
  // Drops the file, whose id 2 is below 20, and keeps the local folder. With the file gone there
  // is no clash of kinds left, so the mark has to leave the folder.
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_REMOVE, "/d", SV, DIR_, 20)));
  EXPECT_EQ(nullptr, Node("/d/x", FILE_));
  EXPECT_FALSE(Node("/d/x", DIR_)->attr.mode & EventList2::F_FILE_TYPE_CONFLICT);
}

// ---------------------------------------------------------------------------------------
// Clearing drops the file-status rows of the events it drops.

TEST_F(Tree, ClearLocalEventDropsLocalEventsWithTheirRows) {
  PushRow(Ev(Event::EV_MODIFY, "/a/x", L, FILE_));
  PushRow(Ev(Event::EV_MODIFY, "/a/y", SV, FILE_, 3));
  PushRow(Ev(Event::EV_CREATE, "/b/c", L, FILE_));
  PushRow(Ev(Event::EV_CREATE, "/b", L, DIR_));
  PushRow(Ev(Event::EV_CREATE, "/s/t", SV, FILE_, 4));
  PushRow(Ev(Event::EV_CREATE, "/s", L, DIR_));
  // Pushed without a row, as the test does not ask for one at the root. That makes five local
  // events and two server events.
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/", L, DIR_)));
  tree_.ClearLocalEvent();
  EXPECT_EQ(nullptr, Node("/a/x", FILE_));
  EXPECT_EQ(nullptr, Node("/b", DIR_));
  ASSERT_NE(nullptr, Node("/s", DIR_));
  // /s loses its local event but stays as a folder, since the server file /s/t still hangs below
  // it.
  EXPECT_EQ(S::DONE, Node("/s", DIR_)->status);
  EXPECT_NE(nullptr, Node("/s/t", FILE_));
  EXPECT_NE(nullptr, Node("/a/y", FILE_));
  for (const char* gone : {"/a/x", "/b/c", "/b", "/s"}) EXPECT_FALSE(HasRow(gone)) << gone;
  for (const char* kept : {"/a/y", "/s/t"}) EXPECT_TRUE(HasRow(kept)) << kept;
  // The root's local event stays and goes on counting.
  EXPECT_EQ(Event::EV_MODIFY, Node("/", DIR_)->attr.type);
  // Of the five local events the four below the root are dropped. The server count is still 2.
  EXPECT_EQ(1, tree_.GetLocalEventCount());
  EXPECT_EQ(2, tree_.GetServerEventCount());
  // A later push for a dropped path makes a fresh node.
  ASSERT_EQ(0, tree_.Push(Ev(Event::EV_MODIFY, "/a/x", L, FILE_)));
  EXPECT_EQ(S::WAITING, Node("/a/x", FILE_)->status);
  EXPECT_EQ(2, tree_.GetLocalEventCount());
}

TEST_F(Tree, ClearDropsEverythingWithTheRows) {
  PushRow(Ev(Event::EV_MODIFY, "/a/x", L, FILE_));
  PushRow(Ev(Event::EV_MODIFY, "/a/y", SV, FILE_, 3));
  PushRow(Ev(Event::EV_CREATE, "/b", L, DIR_));
  Event held;
  ASSERT_EQ(0, tree_.Pop(held));
  tree_.Clear();
  EXPECT_TRUE(tree_.IsEmpty());
  EXPECT_EQ(1u, tree_.Snapshot().size());
  for (const char* gone : {"/a/x", "/a/y", "/b"}) EXPECT_FALSE(HasRow(gone)) << gone;
  // The worker still has its copy of the event, but the node is gone. Its late report is refused
  // and cannot disturb the counters of the emptied tree.
  EXPECT_EQ(-1, tree_.DoneEvent(held));
  Event e;
  EXPECT_EQ(-1, tree_.Pop(e));
}

// ---------------------------------------------------------------------------------------
// Pop order, completion and retry, as scripts.

struct Step {
  char op;  // u push, p pop, d done, r redo, P pop(path), c check node, n node count
  const char* path;
  bool server = false;
  bool dir = false;
  Event::Type type = Event::EV_MODIFY;
  uint64_t sid = 0;
  // For a step that reports a result, 0 stands for success and -1 for refusal.
  int want = 0;                // result; for 'n' the node count
  const char* got = nullptr;   // path handed out (p, P)
  uint32_t bits = 0;           // bits the handed-out event (p, P) or node (c) carries
  uint32_t nobits = 0;         // bits it must not carry
  int status = -1;             // node status (c)
};

// The builders below fill just the fields their operation reads and leave the others at the
// defaults of Step. They keep the scripts readable, where bare initializers would need a value for
// each field in between.
Step Push(const char* p, bool server, bool dir, Event::Type t = Event::EV_MODIFY, uint64_t sid = 0) {
  Step s{'u', p};
  s.server = server;
  s.dir = dir;
  s.type = t;
  s.sid = sid;
  return s;
}
// Bits in `bits` must all be set in the event handed out, those in `nobits` must all be clear, and
// other bits are ignored.
Step PopGets(const char* got, uint32_t bits = 0, uint32_t nobits = 0) {
  Step s{'p', ""};
  s.got = got;
  s.bits = bits;
  s.nobits = nobits;
  return s;
}
Step PopNone() {
  Step s{'p', ""};
  s.want = -1;
  return s;
}
// The event built for this step has sync id 0 and is still accepted for a node pushed with id 7.
// What has to match here is path, side and kind.
Step Done(const char* p, bool server, bool dir, int want = 0) {
  Step s{'d', p};
  s.server = server;
  s.dir = dir;
  s.want = want;
  return s;
}
Step Redo(const char* p, bool server, bool dir) {
  Step s{'r', p};
  s.server = server;
  s.dir = dir;
  return s;
}
Step PopPath(const char* p, int want, uint32_t bits = 0) {
  Step s{'P', p};
  s.want = want;
  // A failed pop hands out nothing, so no path is expected then and the checks of path and bits
  // are skipped.
  s.got = want == 0 ? p : nullptr;
  s.bits = bits;
  return s;
}
Step Check(const char* p, bool dir, int status, uint32_t bits = 0, uint32_t nobits = 0) {
  Step s{'c', p};
  s.dir = dir;
  s.status = status;
  s.bits = bits;
  s.nobits = nobits;
  return s;
}
// The count includes the root, so an empty tree has one node.
Step Nodes(int n) {
  Step s{'n', ""};
  s.want = n;
  return s;
}

TEST_F(Tree, PopOrderScenarios) {
  const uint32_t SRS = EventList2::F_SERVER_SUBDIR_RESCAN_STAT;
  const uint32_t FTC = EventList2::F_FILE_TYPE_CONFLICT;
  // A scenario runs on a tree of its own, so its steps depend on each other but not on other
  // scenarios.
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  // While /a/x is held, a pop returns -1 even though /b/y waits, because /a is first in line. Redo
  // moves /a behind /b, and /b/y comes out next. The root is different: it goes out although /a/x
  // is held, and then blocks everything until it is done. When a file and a folder share the name
  // /f, the marked folder event waits for the file, yet /f/g below it is handed out meanwhile.
  // Once the file is done, the mark is cleared and the folder follows.
  const Scenario scenarios[] = {
      {"files before sub-folders, in insertion order",
       {Push("/a/sub/f", L, FILE_), Push("/a/1", L, FILE_), Push("/a/2", SV, FILE_, Event::EV_MODIFY, 3),
        PopGets("/a/1"), PopGets("/a/2"), PopGets("/a/sub/f"), PopNone()}},
      {"a folder's own event first, its files after it is done",
       {Push("/a/1", L, FILE_), Push("/a/2", L, FILE_), Push("/a", L, DIR_), PopGets("/a"), PopNone(),
        Done("/a", L, DIR_), Check("/a", DIR_, S::DONE), PopGets("/a/1"), PopGets("/a/2")}},
      {"a held /a/x blocks /a until a redo moves /a behind /b",
       {Push("/a/x", L, FILE_), Push("/b/y", L, FILE_), PopGets("/a/x"), PopNone(), Redo("/a/x", L, FILE_),
        PopGets("/b/y"), PopNone(), Done("/b/y", L, FILE_), PopGets("/a/x"), PopNone()}},
      {"the root first and alone",
       {Push("/a/x", L, FILE_), PopGets("/a/x"), Push("/", L, DIR_), Push("/b/y", L, FILE_), PopGets("/"),
        PopNone(), Done("/a/x", L, FILE_), PopNone(), Done("/", L, DIR_), PopGets("/b/y")}},
      {"a server folder removal over a waiting local child is marked",
       {Push("/d/f", L, FILE_), Push("/d", SV, DIR_, Event::EV_REMOVE, 5), PopGets("/d", SRS)}},
      {"a server folder removal over removals only goes unmarked",
       {Push("/d/f", L, FILE_, Event::EV_REMOVE), Push("/d/g", L, DIR_, Event::EV_REMOVE),
        Push("/d", SV, DIR_, Event::EV_REMOVE, 5), PopGets("/d", 0, SRS)}},
      {"a server folder removal over a held local child waits marked",
       {Push("/d/f", L, FILE_), PopGets("/d/f"), Push("/d", SV, DIR_, Event::EV_REMOVE, 5), PopNone(),
        Check("/d", DIR_, S::WAITING, SRS), Done("/d/f", L, FILE_), PopGets("/d", SRS)}},
      {"a local folder removal over a held server child waits marked",
       {Push("/d/f", SV, FILE_, Event::EV_MODIFY, 3), PopGets("/d/f"), Push("/d", L, DIR_, Event::EV_REMOVE),
        PopNone(), Check("/d", DIR_, S::WAITING, EventList2::F_LOCAL_SUBDIR_RESCAN_STAT)}},
      {"a file and a folder of one name",
       {Push("/f", L, FILE_), Push("/f", L, DIR_), Push("/f/g", L, FILE_), Check("/f", DIR_, S::WAITING, FTC),
        PopGets("/f"), PopGets("/f/g"), PopNone(), Done("/f/g", L, FILE_), PopNone(), Done("/f", L, FILE_),
        Check("/f", DIR_, S::WAITING, 0, FTC), PopGets("/f", EventList2::F_DIR)}},
      {"done of a merged node fails and pop(path) hands out the merge",
       {Push("/a", L, FILE_), PopGets("/a"), Push("/a", SV, FILE_, Event::EV_MODIFY, 7),
        Check("/a", FILE_, S::RETRY, EventList2::F_CONFLICT), PopNone(), Done("/a", L, FILE_, -1),
        PopPath("/a", 0, EventList2::F_CONFLICT | Event::F_SERVER), Done("/a", SV, FILE_), Nodes(1)}},
      {"pop(path) of a node that is not RETRY",
       {Push("/a/b", L, FILE_), PopPath("/a/b", -1), PopGets("/a/b"), PopPath("/a/b", -1), PopPath("/x/y", -1),
        PopPath("/", -1)}},
      {"the last file of /a/b/c prunes b and a",
       {Push("/a/b/c", L, FILE_), PopGets("/a/b/c"), Nodes(4), Done("/a/b/c", L, FILE_), Nodes(1)}},
      {"a folder done with children stays DONE, without children it goes",
       {Push("/a/b", L, DIR_), Push("/a/b/c", L, FILE_), PopGets("/a/b"), Done("/a/b", L, DIR_),
        Check("/a/b", DIR_, S::DONE), PopGets("/a/b/c"), Done("/a/b/c", L, FILE_), Nodes(1),
        Push("/e", L, DIR_), PopGets("/e"), Done("/e", L, DIR_), Nodes(1)}},
      {"a side mismatch changes nothing",
       {Push("/a", L, FILE_), PopGets("/a"), Done("/a", SV, FILE_, -1), Check("/a", FILE_, S::PROCESSING),
        Done("/a", L, DIR_, -1), Done("/b", L, FILE_, -1), Done("/q/a", L, FILE_, -1), Done("/a", L, FILE_),
        Nodes(1)}},
  };
  for (const Scenario& sc : scenarios) {
    EventList2 t;
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& s = sc.steps[i];
      const std::string where = std::string(sc.name) + ", step " + std::to_string(i + 1);
      // Built for each step, though just push, done and redo use it.
      const Event ev = Ev(s.type, s.path, s.server, s.dir, s.sid);
      Event got;
      switch (s.op) {
        case 'u':
          // Fatal checks end the test at the first step with a wrong result, as the later steps
          // would run on a tree in an unexpected state.
          ASSERT_EQ(0, t.Push(ev)) << where;
          break;
        case 'd':
          ASSERT_EQ(s.want, t.DoneEvent(ev)) << where;
          break;
        case 'r':
          ASSERT_EQ(0, t.Redo(ev)) << where;
          break;
        case 'p':
        case 'P': {
          // The two pops differ: the plain one picks the next event that may go out, while the one
          // with a path answers just for a node that was merged while held.
          const int r = s.op == 'p' ? t.Pop(got) : t.Pop(ustring(s.path), got);
          ASSERT_EQ(s.want, r) << where;
          if (s.got) {
            EXPECT_EQ(s.got, U(got.m_path)) << where;
            EXPECT_EQ(s.bits, got.m_mode & s.bits) << where;
            EXPECT_EQ(0u, got.m_mode & s.nobits) << where;
          }
          break;
        }
        case 'c': {
          auto nodes = t.Snapshot();
          const auto* n = Find(nodes, s.path, s.dir);
          ASSERT_NE(nullptr, n) << where;
          EXPECT_EQ(s.status, static_cast<int>(n->status)) << where;
          EXPECT_EQ(s.bits, n->attr.mode & s.bits) << where;
          EXPECT_EQ(0u, n->attr.mode & s.nobits) << where;
          break;
        }
        case 'n':
          EXPECT_EQ(static_cast<size_t>(s.want), t.Snapshot().size()) << where;
          break;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------

TEST(EventTreeLongPaths, PathsThatShareTheirFirst4095BytesStayTwoNodes) {
  EventList2 t;
  // The length is 1 + 4200 + 1 + 797 = 4999 bytes, and the last letter makes it 5000. The two
  // paths differ in their final byte alone, so a path cut off at 4095 bytes would turn them into
  // one node.
  const std::string stem = "/" + std::string(4200, 'd') + "/" + std::string(797, 'f');
  ASSERT_GT(stem.size(), 4095u);
  const std::string a = stem + "a", b = stem + "b";
  ASSERT_EQ(5000u, a.size());
  ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, a, L, FILE_)));
  ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, b, L, FILE_)));
  // Two events counted means that the second push was not merged into the first.
  EXPECT_EQ(2, t.GetLocalEventCount());
  Event e1, e2;
  ASSERT_EQ(0, t.Pop(e1));
  ASSERT_EQ(0, t.Pop(e2));
  EXPECT_EQ(a, U(e1.m_path));
  EXPECT_EQ(b, U(e2.m_path));
  EXPECT_EQ(0, t.DoneEvent(e1));
  EXPECT_EQ(0, t.DoneEvent(e2));
  EXPECT_TRUE(t.IsEmpty());
  // A long single name is one component too.
  const std::string n1 = "/" + std::string(1100, 'n') + "1", n2 = "/" + std::string(1100, 'n') + "2";
  ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, n1 + "/x", L, FILE_)));
  ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, n2 + "/x", L, FILE_)));
  // The root, two folders with long names and one file in each. If the names were cut before their
  // last digit, the count would be 3.
  EXPECT_EQ(5u, t.Snapshot().size());
}

// ---------------------------------------------------------------------------------------
// The randomized model check: several simulated workers, invariants after every step.

struct Model {
  EventList2 t;
  // Plays the part of the workers: whatever the tree has handed out and not got back is listed
  // here, under the same key as a node.
  std::map<std::pair<std::string, bool>, Event> held;  // (path, dir) -> the event a worker holds

  static bool Below(const std::string& path, const std::string& dir) {
    if (dir == "/") return path != "/";
    // The slash after the prefix matters: "/ab" starts with "/a" but is not below it. The size
    // test comes first so that the index stays within the path.
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
  }

  ::testing::AssertionResult Check() {
    // Recomputes everything from one snapshot and compares it with what the tree keeps up to date
    // step by step. A mistake in that bookkeeping therefore shows at the step that made it.
    const auto nodes = t.Snapshot();
    int local = 0, server = 0;
    std::set<std::pair<std::string, bool>> busy;
    for (const auto& n : nodes) {
      if (n.attr.type != Event::EV_EMPTY) ++((n.attr.mode & Event::F_SERVER) ? server : local);
      // Files have no reason to stay once they are done. Folders may, as the path to their
      // children.
      if (!n.isDir && n.status == S::DONE) return ::testing::AssertionFailure() << "DONE file " << n.path;
      // DONE and "carries no event" must mean the same. A waiting node without an event, or a DONE
      // node with one, would be counted wrongly.
      if ((n.status == S::DONE) != (n.attr.type == Event::EV_EMPTY))
        return ::testing::AssertionFailure() << "status and event disagree at " << n.path;
      if (n.status == S::PROCESSING || n.status == S::RETRY) busy.insert({n.path, n.isDir});
    }
    if (local != t.GetLocalEventCount() || server != t.GetServerEventCount())
      return ::testing::AssertionFailure() << "counters " << t.GetLocalEventCount() << "/"
                                           << t.GetServerEventCount() << " for " << local << "/" << server;
    std::set<std::pair<std::string, bool>> mine;
    for (const auto& h : held) mine.insert(h.first);
    // Sets are compared, so both errors are found: a node that stays busy though no worker holds
    // it, and a hold the tree has forgotten.
    if (busy != mine) return ::testing::AssertionFailure() << "held nodes differ from the workers' holds";
    for (const auto& d : nodes) {
      if (!d.isDir) continue;
      int rl = 0, rs = 0;
      for (const auto& n : nodes) {
        if (n.status != S::PROCESSING && n.status != S::RETRY) continue;
        // A folder counts the holds strictly below it, at any depth. The root is the exception and
        // also counts its own.
        if (!(Below(n.path, d.path) || (d.path == "/" && n.path == "/" && n.isDir))) continue;
        ++((n.attr.mode & Event::F_SERVER) ? rs : rl);
      }
      if (rl != d.refLocalCount || rs != d.refServerCount)
        return ::testing::AssertionFailure() << "ref counts of " << d.path << " " << d.refLocalCount << "/"
                                             << d.refServerCount << " for " << rl << "/" << rs;
    }
    return ::testing::AssertionSuccess();
  }
};

TEST(EventTreeModel, RandomOperationsKeepTheInvariants) {
  struct P {
    const char* path;
    bool dir;
  };
  // /a/b and /c occur both as file and as folder, so clashes of kind come up often. The root must
  // stay last, because the choice of a path below relies on that position.
  const P paths[] = {{"/a", DIR_},    {"/a/b", DIR_},   {"/c", DIR_},     {"/a/x", FILE_}, {"/a/b/y", FILE_},
                     {"/c/z", FILE_}, {"/w", FILE_},    {"/a/b", FILE_},  {"/c", FILE_},   {"/a/b/q", DIR_},
                     {"/", DIR_}};
  const Event::Type types[] = {Event::EV_CREATE, Event::EV_MODIFY, Event::EV_REMOVE};
  // Fixed seeds let a failure be repeated with the same build, and the message names seed and
  // step.
  for (unsigned seed : {1u, 7u, 42u}) {
    Model m;
    std::mt19937 rng(seed);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    for (int step = 0; step < 4000; ++step) {
      // Of the ten values, 0 to 3 push, 4 to 6 pop, and 7 to 9 finish a held event. With pushes
      // more frequent than pops, nodes are often merged while waiting or held.
      const unsigned op = pick(10);
      const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      if (op < 4) {
        // In 19 of 20 draws the last entry is left out, so the root is picked about once in 220
        // pushes. The root blocks all other events while it is held, and a higher share would
        // leave little else to test.
        const P& p = paths[pick(sizeof paths / sizeof paths[0] - (pick(20) == 0 ? 0 : 1))];
        const bool server = pick(2) == 1;
        // Server events get an id from 1 to 60, a range small enough for equal and out-of-order
        // ids to occur; local events carry 0.
        const Event e = Ev(types[pick(3)], p.path, server, p.dir, server ? 1 + pick(60) : 0);
        ASSERT_EQ(0, m.t.Push(e)) << where;
      } else if (op < 7) {
        Event e;
        if (m.t.Pop(e) == 0) {
          const auto key = std::make_pair(U(e.m_path), e.isDir());
          ASSERT_EQ(0u, m.held.count(key)) << where << " handed out twice: " << key.first;
          // While one worker has the root, nobody may get anything else.
          ASSERT_TRUE(m.held.find({"/", true}) == m.held.end()) << where << " handed out beside the root";
          // A folder must wait until nothing below it is held. The root is left out of this rule,
          // since it may go out over held nodes.
          if (key.second && key.first != "/") {
            for (const auto& h : m.held)
              ASSERT_FALSE(Model::Below(h.first.first, key.first))
                  << where << " folder " << key.first << " handed out over " << h.first.first;
          }
          m.held[key] = e;
        }
      } else if (!m.held.empty()) {
        auto it = m.held.begin();
        std::advance(it, pick(static_cast<unsigned>(m.held.size())));
        const Event e = it->second;
        const auto key = it->first;
        auto nodes = m.t.Snapshot();
        const auto* own = Find(nodes, key.first, key.second);
        ASSERT_NE(nullptr, own) << where;
        // The node of the same path but the other kind. It matters because the pop with a path is
        // given no kind.
        const auto* twin = Find(nodes, key.first, !key.second);
        const bool merged = own->status == S::RETRY;
        const bool ambiguous = twin && twin->status == S::RETRY;
        // If both nodes of a path are in RETRY, that pop could return either of them, so the
        // worker gives its event back instead. Value 9 does a redo in any case; 7 and 8 finish.
        if (op == 9 || (merged && ambiguous)) {
          ASSERT_EQ(0, m.t.Redo(e)) << where;
          m.held.erase(key);
        } else if (merged) {
          // A worker's normal course after a merge: `done` is refused, the merged event is fetched
          // by path, and the hold goes on with the newer event. A later step can then finish it.
          EXPECT_EQ(-1, m.t.DoneEvent(e)) << where;
          Event newer;
          ASSERT_EQ(0, m.t.Pop(e.m_path, newer)) << where;
          ASSERT_EQ(e.isDir(), newer.isDir()) << where;
          it->second = newer;
        } else {
          ASSERT_EQ(0, m.t.DoneEvent(e)) << where;
          m.held.erase(key);
        }
      }
      ASSERT_TRUE(m.Check()) << where;
    }
    // Drain: every event comes out and the tree ends empty.
    for (int guard = 0; guard < 10000 && !(m.t.IsEmpty() && m.held.empty()); ++guard) {
      Event e;
      if (m.t.Pop(e) == 0) {
        m.held[{U(e.m_path), e.isDir()}] = e;
        continue;
      }
      // If nothing is held, a waiting event must be available. Otherwise the tree has events that
      // no worker could ever reach.
      ASSERT_FALSE(m.held.empty()) << "seed " << seed << ": nothing held and nothing handed out";
      auto it = m.held.begin();
      Event newer;
      if (m.t.Pop(it->second.m_path, newer) == 0) {
        it->second = newer;
      } else {
        ASSERT_EQ(0, m.t.DoneEvent(it->second));
        m.held.erase(it);
      }
      ASSERT_TRUE(m.Check());
    }
    EXPECT_TRUE(m.t.IsEmpty());
    // All folders made on the way have to be pruned as well, which leaves the root alone.
    EXPECT_EQ(1u, m.t.Snapshot().size());
  }
}

// Two threads: a producer pushes while a worker pops and finishes; no event is lost.
TEST(EventTreeThreads, APusherAndAWorkerMeetOnlyThroughTheTree) {
  EventList2 t;
  constexpr int kFiles = 2000;
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    for (int i = 0; i < kFiles; ++i)
      t.Push(Ev(Event::EV_MODIFY, "/d" + std::to_string(i % 7) + "/f" + std::to_string(i), L, FILE_));
    pushed = true;
  });
  int done = 0;
  // Limits the wait: a lost event would keep `done` below kFiles for good, and the check after the
  // loop then reports it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done < kFiles && std::chrono::steady_clock::now() < deadline) {
    Event e;
    // A failed pop may just mean that the producer is slower, so the worker yields and tries
    // again. It holds nothing at that moment, as it finishes an event before the next pop.
    if (t.Pop(e) == 0) {
      ASSERT_EQ(0, t.DoneEvent(e));
      ++done;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(kFiles, done);
  EXPECT_TRUE(t.IsEmpty());
  // Files are spread over seven folders, /d0 to /d6. These are pruned and made again while the
  // producer pushes into them, and none may be left at the end.
  EXPECT_EQ(1u, t.Snapshot().size());
}

}  // namespace

namespace {

// A chain of 4096 nested folders (a path of 8 KiB), walked by push, cascade, pop, done,
// pruning, clearing and the destructor.
TEST(EventTreeLongPaths, AChainOfManyNestedFolders) {
  EventList2 t;
  std::string deep;
  while (deep.size() < 8192) deep += "/a";
  ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, deep + "/f", L, FILE_)));
  ASSERT_EQ(0, t.Push(Ev(Event::EV_REMOVE, "/a", L, DIR_)));  // the cascade walks it all
  // Builds the chain again after the cascade has dropped the local file. This event is of the
  // other side and waits below the removal, which therefore comes out first.
  ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, deep + "/g", SV, FILE_, 3)));
  Event e;
  ASSERT_EQ(0, t.Pop(e));
  EXPECT_EQ("/a", U(e.m_path));
  EXPECT_EQ(0, t.DoneEvent(e));
  ASSERT_EQ(0, t.Pop(e));
  EXPECT_EQ(deep + "/g", U(e.m_path));
  EXPECT_EQ(0, t.DoneEvent(e));
  // When the last file is done, pruning climbs through all 4096 folders up to the root.
  EXPECT_EQ(1u, t.Snapshot().size());
  ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, deep + "/h", L, FILE_)));
  t.Clear();
  EXPECT_TRUE(t.IsEmpty());
  ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, deep + "/i", L, FILE_)));
}  // the destructor frees the chain

}  // namespace

namespace {

// The deepest path one record can carry: a string of the wire holds at most 65535 bytes, so
// 32766 folders "/a" and a file "/f" below them (65534 bytes).
constexpr int kDeepest = 32766;

std::string Chain(int levels) {
  std::string s;
  // Reserves the exact length, two bytes per level, so the string does not move while it grows.
  s.reserve(static_cast<size_t>(levels) * 2);
  for (int i = 0; i < levels; ++i) s += "/a";
  return s;
}

// Runs `body` on a thread with a 1 MiB stack, the default of a Windows thread.
void OnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, 1 << 20));
  pthread_t th;
  // pthread_create wants a plain function pointer, so the lambda captures nothing and gets `body`
  // through its argument. The pointer stays valid because the thread is joined before this
  // function returns.
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(0, pthread_create(&th, &attr, run, const_cast<std::function<void()>*>(&body)));
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
}

class DeepTree : public Tree {
 protected:
  // Looked up by equality: the status readers' LIKE refuses a pattern this long.
  bool HasDeepRow(const std::string& p) {
    sqlite3* db = nullptr;
    // Stays at -1 unless the query has delivered a count. The check at the end then fails, so an
    // unreadable database is not mistaken for a missing row.
    int n = -1;
    if (sqlite3_open(Host("db/file-status.sqlite").c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      const std::string local = Local(p);
      if (sqlite3_prepare_v2(db, "select count(*) from fstatinfo where path = ?", -1, &st,
                             nullptr) == SQLITE_OK &&
          sqlite3_bind_text(st, 1, local.c_str(), static_cast<int>(local.size()),
                            SQLITE_TRANSIENT) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
    }
    // A handle has to be closed even when opening failed. Both this call and the finalize above
    // accept a null pointer.
    sqlite3_close(db);
    EXPECT_GE(n, 0) << "the status database could not be read";
    return n > 0;
  }
  const std::string top_ = Chain(kDeepest);
  const std::string file_ = top_ + "/f";
};

// A server record at the deepest path, then the removal of its top folder: the cascade drops
// it with its row, the removal goes out, and the tree ends empty.
TEST_F(DeepTree, ARemovalOfTheTopFolderDropsTheDeepestRecord) {
  // One level more and the path no longer fits a string of a message.
  ASSERT_LE(file_.size(), PStream::kMaxStringLength);
  // 65532 + 2 + 2 = 65536 bytes, one more than fits.
  ASSERT_GT((top_ + "/a/f").size(), PStream::kMaxStringLength);
  // Writes the row through tree_, because a plain push leaves the database alone. The tree on the
  // small stack shares database and watch path, so its cascade deletes this very row.
  PushRow(Ev(Event::EV_MODIFY, file_, SV, FILE_, 5));
  ASSERT_TRUE(HasDeepRow(file_));
  OnSmallStack([&] {
    EventList2 t;
    t.SetWatchPath(ustring("C:\\s"));
    ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, file_, SV, FILE_, 5)));
    ASSERT_EQ(0, t.Push(Ev(Event::EV_REMOVE, "/a", SV, DIR_, 9)));
    // The removal alone is left. With the deep record still there the count would be 2.
    EXPECT_EQ(1, t.GetServerEventCount());
    Event e;
    ASSERT_EQ(0, t.Pop(e));
    EXPECT_EQ("/a", U(e.m_path));
    EXPECT_EQ(0u, e.m_mode & Event::F_SERVER_SUBDIR_RESCAN_STAT) << "nothing left below";
    EXPECT_EQ(0, t.DoneEvent(e));
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_EQ(-1, t.Pop(e));
  });
  // Checked after the thread has been joined, when the cascade on the other tree is over.
  EXPECT_FALSE(HasDeepRow(file_));
}

// What the cascade keeps at the deepest path: a removal over a record of the other side is
// marked for a rescan and goes first; the deep record follows, and its folders are pruned.
TEST_F(DeepTree, ARemovalOverAKeptDeepRecordAndOverAHeldOne) {
  OnSmallStack([&] {
    EventList2 t;
    t.SetWatchPath(ustring("C:\\s"));
    ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, file_, L, FILE_)));
    ASSERT_EQ(0, t.Push(Ev(Event::EV_REMOVE, "/a", SV, DIR_, 9)));
    Event e;
    ASSERT_EQ(0, t.Pop(e));
    EXPECT_EQ("/a", U(e.m_path));
    // The local record survived below the folder, and the mark carries that fact to whoever
    // handles the removal.
    EXPECT_NE(0u, e.m_mode & Event::F_SERVER_SUBDIR_RESCAN_STAT);
    EXPECT_EQ(0, t.DoneEvent(e));
    ASSERT_EQ(0, t.Pop(e));
    EXPECT_EQ(file_, U(e.m_path));
    EXPECT_EQ(0, t.DoneEvent(e));
    EXPECT_TRUE(t.IsEmpty());

    // Held by a worker: the removal waits, marked, until the deep record is done.
    Event held;
    ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, file_, L, FILE_)));
    ASSERT_EQ(0, t.Pop(held));
    ASSERT_EQ(0, t.Push(Ev(Event::EV_REMOVE, "/a", SV, DIR_, 10)));
    // The one waiting event is the removal, and the held record below it blocks it.
    EXPECT_EQ(-1, t.Pop(e));
    EXPECT_EQ(0, t.DoneEvent(held));
    ASSERT_EQ(0, t.Pop(e));
    EXPECT_EQ("/a", U(e.m_path));
    // The mark is still set although the local record is finished and gone by now.
    EXPECT_NE(0u, e.m_mode & Event::F_SERVER_SUBDIR_RESCAN_STAT);
    EXPECT_EQ(0, t.DoneEvent(e));
    EXPECT_TRUE(t.IsEmpty());
  });
}

// Dropping the local events, clearing, the log's walk and the destructor at the deepest path.
TEST_F(DeepTree, ClearingAndFreeingADeepTree) {
  PushRow(Ev(Event::EV_MODIFY, file_, L, FILE_));
  PushRow(Ev(Event::EV_MODIFY, top_ + "/g", SV, FILE_, 3));
  OnSmallStack([&] {
    EventList2 t;
    t.SetWatchPath(ustring("C:\\s"));
    ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, file_, L, FILE_)));
    ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, top_ + "/g", SV, FILE_, 3)));
    t.ClearLocalEvent();
    EXPECT_EQ(0, t.GetLocalEventCount());
    // The server file keeps the whole chain alive, so dropping the local events removes one node
    // at the bottom and no folder.
    EXPECT_EQ(1, t.GetServerEventCount());
    // Walks the chain for the log. It is here for its stack use, and its output is not checked.
    t.TraverseTree();
    Event e;
    ASSERT_EQ(0, t.Pop(e));
    EXPECT_EQ(top_ + "/g", U(e.m_path));
    // Gives the event back first, so that Clear finds it waiting and not held.
    ASSERT_EQ(0, t.Redo(e));
    t.Clear();
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_EQ(-1, t.Pop(e));
    // Leaves a full chain for the destructor, which runs on the small stack when the lambda ends.
    // A plain push writes no row, so the check of file_ below still holds.
    ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, file_, L, FILE_)));
  });  // the destructor frees the last chain there
  EXPECT_FALSE(HasDeepRow(file_));
  EXPECT_FALSE(HasDeepRow(top_ + "/g"));
}

// The debug forms hold a line or a path per folder, so their output grows with the square of
// the depth; a chain of 8192 folders (a 16 KiB path) is enough to show that they do not recurse.
TEST_F(DeepTree, TheDebugFormsOfADeepChain) {
  const std::string chain = Chain(8192);
  OnSmallStack([&] {
    EventList2 t;
    ASSERT_EQ(0, t.Push(Ev(Event::EV_MODIFY, chain + "/f", L, FILE_)));
    const auto nodes = t.Snapshot();
    // The root, 8192 folders and the file. Parents come before their children, so in a single
    // chain the index of a node equals its depth.
    ASSERT_EQ(8194u, nodes.size());
    EXPECT_EQ(chain, nodes[8192].path);
    EXPECT_EQ(chain + "/f", nodes[8193].path);
    EXPECT_FALSE(nodes[8193].isDir);
    testing::internal::CaptureStdout();
    t.Print();
    const std::string out = testing::internal::GetCapturedStdout();
    // One line per node. The indentation alone takes 8193 * 8194 bytes, about 67 MB; at 32766
    // folders it would pass 1 GB.
    EXPECT_EQ(8194, std::count(out.begin(), out.end(), '\n'));
    // The file lies 8193 levels below the root, with two spaces per level. The leading newline
    // makes sure that the line has exactly that many.
    EXPECT_NE(std::string::npos, out.find("\n" + std::string(2 * 8193, ' ') + "+ f, mode = local"));
  });
}

}  // namespace
