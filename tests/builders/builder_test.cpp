/*
 * Checks how server records, local changes and held-back changes become events in the manager's
 * queue. The usual path is to prepare rows and files for session 1, call one builder or request,
 * then take the queue with Drain and compare the event field by field. For a server record the
 * return value tells the outcome: 1 queued, 0 already known, 2 removal of a path without a row, -1
 * refused path. Log checks wrap the calls between StartLog and StopLog. Tests share one event
 * manager, which the fixture clears after each test.
 */
#include "event-builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "log_lines.h"
#include "logger.h"

namespace enginetest {
namespace {

// Typed as uint32_t so that the mode tables below can combine them and compare with m_mode without
// a change of sign.
const uint32_t D = Event::F_DIR, S = Event::F_SERVER;

// A minimal server record. Its max_id is one above its sync_id, so a reader that swaps the two
// shows: sync id 41 must come back with max id 42.
PObject Record(const std::string& path, uint64_t sync_id, bool removed = false, bool is_dir = false) {
  PObject r;
  r["path"] = path.c_str();
  r["sync_id"] = PObject::integer_type(sync_id);
  r["max_id"] = PObject::integer_type(sync_id + 1);
  r["is_removed"] = removed;
  r["is_dir"] = is_dir;
  return r;
}

// Adds log capture to the session fixture. Only tests that check log text start it.
class BuilderTest : public EngineTest {
 protected:
  // The log of what runs between the two calls (worker and manager components).
  void StartLog() {
    // The levels file has to exist before Initialize is given its path. The manager's level
    // matters too: the order check in RequestsAreLogged reads PushLocalEvent lines.
    dir.write("levels.conf", "worker_debug=7\nevent_mgr_debug=7\n");
    // A failed ASSERT here leaves StartLog only; the calling test carries on and then fails on its
    // log checks.
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win("b.log").c_str()),
                                    ustring(dir.win("levels.conf").c_str()), 50));
  }
  std::string StopLog() {
    // The logger is ended before the file is read, so the returned text covers the calls since
    // StartLog and nothing is still being written.
    Logger::Destroy();
    return dir.read("b.log");
  }
};

// --- the NAS's event list ------------------------------------------------------------------

TEST_F(BuilderTest, TheEchoOfThisClientsOwnChangesIsDropped) {
  // A record is an echo when the row's sync id has reached the record's and the disk agrees.
  // Against a record at 9, a row at 9 or 10 gives 0 and a row at 8 gives 1. For a creation, the
  // file must also be there under the same letter case. A removal at 9 is dropped even with the
  // file still on disk.
  struct Case {
    const char* name;
    PObject record;
    int row_sync_id;        // -1: no row for the path (each such case has a path of its own)
    const char* on_disk;    // the host file made in the sync folder, or null
    // 0 and 2 both leave the queue empty; 1 leaves exactly one event.
    int result;
  } cases[] = {
      {"creation known at its sync id, on disk", Record("/a.txt", 9), 9, "a.txt", 0},
      {"creation known at a newer sync id", Record("/a.txt", 9), 10, "a.txt", 0},
      {"row one sync id behind", Record("/a.txt", 9), 8, "a.txt", 1},
      {"known but missing on disk", Record("/a.txt", 9), 9, nullptr, 1},
      {"known but on disk in another letter case", Record("/a.txt", 9), 9, "A.txt", 1},
      {"removal of an unknown path", Record("/gone.txt", 9, true), -1, nullptr, 2},
      {"creation of an unknown path", Record("/new.txt", 9), -1, nullptr, 1},
      {"removal known at its sync id, still on disk", Record("/a.txt", 9, true), 9, "a.txt", 0},
      {"removal of a known path behind the NAS", Record("/a.txt", 9, true), 8, "a.txt", 1},
      {"the sync folder itself", Record("/", 9, false, true), 9, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both spellings go, since on a case-sensitive host they are two files and one left by an
    // earlier case would change the next result. Removing a missing file is no error.
    std::filesystem::remove(dir.file("s1/a.txt"));
    std::filesystem::remove(dir.file("s1/A.txt"));
    // Rows are not cleared between cases. A case with -1 therefore needs a path that no earlier
    // case gave a row, while /a.txt gets its row replaced each time.
    if (c.row_sync_id >= 0) SyncedRow(U(c.record["path"].asString()), c.row_sync_id);
    if (c.on_disk) Touch(std::string("s1/") + c.on_disk);
    EXPECT_EQ(c.result, PushEvent(entry, c.record));
    std::vector<Event> queued = Drain();
    // Draining before this test also keeps a stray event from leaking into the next case.
    if (c.result != 1) {
      EXPECT_TRUE(queued.empty());
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below index queued[0].
    ASSERT_EQ(1u, queued.size());
    EXPECT_EQ(U(c.record["path"].asString()), U(queued[0].m_path));
    EXPECT_TRUE(queued[0].isServerEvent());
    EXPECT_EQ(9u, queued[0].m_sync_id);
  }
}

// The echo of this client's removal of /d/e/f.txt at 30 tells the folders above that their tree
// changed then: an existing row is raised, never lowered, and no row is made for a folder
// that has none.
TEST_F(BuilderTest, TheEchoOfARemovalRaisesTheFoldersAbove) {
  // The helper writes its id to both syncID and maxSyncID, so these rows start with max ids 40, 20
  // and 5. The removal at 30 leaves /d at 40, lifts /d/e from 20 to 30, and does not touch /other,
  // which is not above the path.
  SyncedRow("/d", 40, 1);
  SyncedRow("/d/e", 20, 1);
  SyncedRow("/other", 5, 1);
  // The result is 2 because /d/e/f.txt itself has no row; the folders above are still updated.
  ASSERT_EQ(2, PushEvent(entry, Record("/d/e/f.txt", 30, true)));
  EXPECT_TRUE(Drain().empty());
  const struct {
    const char* path;
    int found;
    uint64_t max_id;
  } rows[] = {{"/d", 1, 40}, {"/d/e", 1, 30}, {"/other", 1, 5}, {"/d/e/f.txt", 0, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    DBFileInfo row;
    // getEventInfo answers 1 for a row found and 0 for none, so the last entry also proves that
    // the removed file gained no row.
    ASSERT_EQ(r.found, entry.event_db->getEventInfo(ustring(r.path), row));
    if (r.found) {
      EXPECT_EQ(r.max_id, row.maxSyncID);
    }
  }
}

// Refused folder removals are rescanned from their nearest folder still on the disk, each such
// folder once and none inside another; taking them forgets them.
TEST_F(BuilderTest, RefusedRemovalsAreRescannedFromTheNearestFolderOnDisk) {
  std::filesystem::create_directories(dir.file("s1/a/b"));
  std::filesystem::create_directories(dir.file("s1/k"));
  // The first two requests climb to /a/b, the third to /a, which already contains /a/b, so the
  // three shrink to /a. The fourth climbs to /k.
  RescanWhenUpToDate(entry.sess_id, ustring("/a/b/gone"));
  RescanWhenUpToDate(entry.sess_id, ustring("/a/b/gone2/deeper"));
  RescanWhenUpToDate(entry.sess_id, ustring("/a/gone3"));
  RescanWhenUpToDate(entry.sess_id, ustring("/k/x"));
  // Filed under another session, so it must neither show up in this session's list nor be
  // forgotten when that list is taken.
  RescanWhenUpToDate(entry.sess_id + 1, ustring("/k/y"));
  std::vector<ustring> got = TakeRescansWhenUpToDate(entry);
  std::vector<std::string> paths;
  for (const ustring& p : got) paths.push_back(U(p));
  EXPECT_EQ((std::vector<std::string>{"/a", "/k"}), paths);
  EXPECT_TRUE(TakeRescansWhenUpToDate(entry).empty());

  // Nothing of /gone is on disk, so the climb ends at the sync folder itself, written as "/".
  RescanWhenUpToDate(entry.sess_id, ustring("/gone/x"));
  got = TakeRescansWhenUpToDate(entry);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ("/", U(got[0]));
  // Drops the /k/y request still waiting for the other session.
  DropRescansWhenUpToDate(entry.sess_id + 1);
  // The copy keeps the same sync folder, where k exists, so a request that survived the drop would
  // come back as /k instead of an empty list.
  Registry::Entry other = entry;
  other.sess_id = entry.sess_id + 1;
  EXPECT_TRUE(TakeRescansWhenUpToDate(other).empty());
}

// With no database there is nothing to recognise an echo by. The removal of /gone, which would
// answer 2 when a database has no row for it, is queued here with 1.
TEST_F(BuilderTest, WithoutAnEventDatabaseARecordIsQueued) {
  // Only the copy loses its database pointer; the fixture's entry keeps it.
  Registry::Entry bare = entry;
  bare.event_db = nullptr;
  Touch("s1/a.txt");
  EXPECT_EQ(1, PushEvent(bare, Record("/a.txt", 9)));
  EXPECT_EQ(1, PushEvent(bare, Record("/gone", 9, true)));
  EXPECT_EQ(2u, Drain().size());
}

// Nearly every key gets a value of its own, so a value that lands in the wrong field shows.
TEST_F(BuilderTest, EveryKeyOfARecordReachesItsField) {
  PObject r = Record("/d/f.bin", 41);
  // Replaces the false that Record put there; the file-like name does not matter, the flag
  // decides.
  r["is_dir"] = true;
  r["file"]["hash"] = "md4hash";
  // Larger than 32 bits can hold: cut to 32 bits it would read back as 705032704.
  r["file"]["size"] = PObject::integer_type(5000000000ULL);
  r["mtime"]["mtime"] = uint32_t(1700000000);
  r["mac_attribute"]["hash"] = "machash";
  r["mac_attribute"]["size"] = PObject::integer_type(77);
  r["exec_bit"]["exec_bit"] = uint32_t(1);
  r["unix_perm"]["uid"] = uint32_t(1001);
  r["unix_perm"]["gid"] = uint32_t(100);
  r["unix_perm"]["mode"] = uint32_t(0755);
  r["kestrova_acl"]["acl"] = "acl-text";
  r["kestrova_acl"]["hash"] = "acl-hash";
  r["share_priv"]["disabled"] = uint32_t(1);
  r["share_priv"]["deny_list"] = "deny";
  r["share_priv"]["ro_list"] = "ro";
  r["share_priv"]["rw_list"] = "rw";
  r["share_priv"]["hash"] = "share-hash";
  ASSERT_EQ(1, PushEvent(entry, r));
  std::vector<Event> queued = Drain();
  ASSERT_EQ(1u, queued.size());
  const Event& e = queued[0];
  EXPECT_EQ(Event::EV_CREATE, e.m_type);
  // The folder bit comes from is_dir, the server bit from the fact that PushEvent was given a
  // server record.
  EXPECT_EQ(D | S, e.m_mode);
  EXPECT_EQ("/d/f.bin", U(e.m_path));
  EXPECT_EQ(41u, e.m_sync_id);
  EXPECT_EQ(42u, e.m_max_id);
  EXPECT_EQ("md4hash", U(e.m_data_hash));
  EXPECT_EQ(5000000000ULL, e.m_data_size);
  EXPECT_EQ(1700000000u, e.m_time);
  EXPECT_EQ("machash", U(e.m_mac_attr_hash));
  EXPECT_EQ(77u, e.m_mac_attr_size);
  EXPECT_EQ(1u, e.m_exec_bit);
  EXPECT_EQ(1001u, e.m_privilege.unix_mode.uid);
  EXPECT_EQ(100u, e.m_privilege.unix_mode.gid);
  EXPECT_EQ(0755u, e.m_privilege.unix_mode.mode);
  EXPECT_EQ("acl-text", U(e.m_privilege.kvel_acl.kvel_acl));
  EXPECT_EQ("acl-hash", U(e.m_privilege.kvel_acl.kvel_acl_hash));
  EXPECT_EQ(1, e.m_privilege.share_priv.share_priv_disabled);
  EXPECT_EQ("deny", U(e.m_privilege.share_priv.share_priv_deny_list));
  EXPECT_EQ("ro", U(e.m_privilege.share_priv.share_priv_ro_list));
  EXPECT_EQ("rw", U(e.m_privilege.share_priv.share_priv_rw_list));
  EXPECT_EQ("share-hash", U(e.m_privilege.share_priv.share_priv_hash));
  // The session id comes from the entry, not from the record.
  EXPECT_EQ(1u, e.m_sess_id);
  EXPECT_TRUE(e.m_opt.empty());
}

// A value of the wrong shape does not make the record fail: it is still queued, with the affected
// fields at zero.
TEST_F(BuilderTest, ValuesOfTheWrongShapeReadAsEmpty) {
  PObject r = Record("/f", 3);
  r["mtime"] = uint32_t(1700000000);     // a plain number, not the one-member map
  r["exec_bit"] = uint32_t(1);
  r["file"] = "not a map";
  ASSERT_EQ(1, PushEvent(entry, r));
  std::vector<Event> queued = Drain();
  ASSERT_EQ(1u, queued.size());
  EXPECT_EQ(0u, queued[0].m_time);
  EXPECT_EQ(0u, queued[0].m_exec_bit);
  EXPECT_EQ(0u, queued[0].m_data_size);
  EXPECT_EQ(S, queued[0].m_mode);
}

// A path that breaks the path rule is refused before the echo check looks anything up. Each
// refused path has a row and an item at the place it would name, so that an echo check
// reached by mistake would answer 0 (or 2 for an unknown removal) instead of -1.
TEST_F(BuilderTest, ARecordWhosePathBreaksThePathRuleIsRefusedUnlooked) {
  // Written to the drive's root, beside s1, where /../x would lead if the path were followed.
  Touch("x", "outside the sync folder");
  struct Case {
    const char* path;
    bool removed;
  } cases[] = {
      {"/../x", false},  {"/a/../../x", false}, {"a\\b", false},      {"/../gone", true},
      {"/a\\..\\..\\x", false}, {"", false},   {"x", false},         {"/a//b", false},
      {"/./x", false},   {"/a:b", false},       {"/a\nb", false},     {"//x", false},
  };
  // A row at 9 equals the record's sync id, which is what an echo needs to answer 0. The removal
  // case stays without a row, so there a lookup would answer 2. The empty path gets no row either.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (!c.removed && *c.path) SyncedRow(c.path, 9);
  }
  Touch("s1/a/keep");  // so that /a/.. would resolve
  // Started after the rows and files are in place, so the log holds only what the refused records
  // cause.
  StartLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(-1, PushEvent(entry, Record(c.path, 9, c.removed)));
  }
  const std::string log = StopLog();
  EXPECT_TRUE(Drain().empty());
  // The warning names the sync id and leaves the path out.
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {"client/core/event-builder.cpp", "[WARNING]", "Server event path is not valid, drop it (sync id 9).\r\n",
            "Server event path is not valid"},
      true));
  // Nothing of the echo check ran: none of its lines, and no look at the disk.
  EXPECT_EQ(std::string::npos, log.find("server echo"));
  // Checked apart from the echo lines, because a look at the disk could happen without an echo
  // line being written.
  EXPECT_EQ(std::string::npos, log.find("FSStat"));
}

// One record for each echo line: /a.txt has a row at 9 and its file, giving 0, and /gone has no
// row, giving 2.
TEST_F(BuilderTest, TheEchoLinesAreLogged) {
  SyncedRow("/a.txt", 9);
  Touch("s1/a.txt");
  StartLog();
  EXPECT_EQ(0, PushEvent(entry, Record("/a.txt", 9)));
  EXPECT_EQ(2, PushEvent(entry, Record("/gone", 9, true)));
  const std::string log = StopLog();
  const char* src = "client/core/event-builder.cpp";
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[INFO]", "File [/a.txt] is already up-to-date (server echo).\r\n", "already up-to-date"}, true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[INFO]", "Server delete event [/gone] and cannot find db record (server echo).\r\n",
            "cannot find db record"},
      true));
}

// --- the builders ------------------------------------------------------------------------

TEST_F(BuilderTest, EachBuilderQueuesItsEvent) {
  // Each builder sits in a lambda so that it runs inside the loop and its event is drained alone.
  // Local changes carry no server ids, forced downloads carry kForceDownloadSyncId in both. The
  // two expansions mirror each other: that of a local removal is a server-side creation, that of a
  // server removal a local-side one.
  struct Case {
    const char* name;
    std::function<int()> build;
    Event::Type type;
    uint32_t mode;
    uint64_t sync_id, max_id;
  } cases[] = {
      {"server removal", [&] { return PushServerRemoveEvent(entry, "/f", false, 7, 8); }, Event::EV_REMOVE, S, 7,
       8},
      {"local removal", [&] { return PushLocalRemoveEvent(entry, "/f", false); }, Event::EV_REMOVE, 0, 0, 0},
      {"upload of a file", [&] { return PushUploadEvent(entry, "/f", false); }, Event::EV_MODIFY, 0, 0, 0},
      {"upload of a folder", [&] { return PushUploadEvent(entry, "/d", true); }, Event::EV_MODIFY, D, 0, 0},
      {"download of a file", [&] { return PushDownloadEvent(entry, "/f", false); }, Event::EV_MODIFY, S,
       kForceDownloadSyncId, kForceDownloadSyncId},
      {"download of a folder", [&] { return PushDownloadEvent(entry, "/d", true); }, Event::EV_MODIFY, D | S,
       kForceDownloadSyncId, kForceDownloadSyncId},
      {"expansion of a local folder removal",
       [&] { return PushExpandLocalDeleteEvent(entry, "/d", true, 7, 8); }, Event::EV_CREATE,
       D | S | Event::F_LOCAL_SUBDIR_RESCAN, 7, 8},
      {"expansion of a server folder removal",
       [&] { return PushExpandServerDeleteEvent(entry, "/d", true, 7, 8); }, Event::EV_CREATE,
       D | Event::F_SERVER_SUBDIR_RESCAN, 7, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(1, c.build());
    std::vector<Event> queued = Drain();
    ASSERT_EQ(1u, queued.size());
    const Event& e = queued[0];
    EXPECT_EQ(c.type, e.m_type);
    EXPECT_EQ(c.mode, e.m_mode);
    EXPECT_EQ(c.sync_id, e.m_sync_id);
    EXPECT_EQ(c.max_id, e.m_max_id);
    EXPECT_EQ(1u, e.m_sess_id);
    // Every field a builder does not name stays empty.
    EXPECT_EQ(0u, e.m_data_size);
    // This holds for the forced downloads too, as neither /f nor /d has a row to take values from.
    EXPECT_EQ(0u, e.m_time);
    EXPECT_TRUE(e.m_data_hash.empty());
    EXPECT_TRUE(e.m_opt.empty());
    EXPECT_EQ(0u, e.m_privilege.unix_mode.uid);
    EXPECT_TRUE(e.m_privilege.kvel_acl.kvel_acl.empty());
  }
}

// A forced download takes size, time, hashes and permissions from what the server last reported,
// but never that report's sync id.
TEST_F(BuilderTest, AForcedDownloadCarriesTheServerSideOfItsPath) {
  // A synced row: its server columns travel in the view's local fields.
  SyncedRow("/synced", 5);
  // A held-back server change wins over the synced row of the same path.
  SyncedRow("/held", 5);
  // Its values all differ from those SyncedRow writes, for example size 99 against 12, so the
  // source of each field can be told.
  FilteredEvent fe;
  fe.is_server = true;
  fe.is_exist = true;
  fe.filter_type = FilteredEvent::FILTERED_SELECTIVE_SYNC;
  fe.sync_id = 30;
  fe.path = "/held";
  fe.name = "held";
  fe.file_size = 99;
  fe.file_hash = "newhash";
  fe.m_time = 2000;
  fe.mac_hash = "mac";
  fe.exec_bit = 1;
  fe.unix_uid = 7;
  fe.unix_gid = 8;
  fe.unix_mode = 0644;
  fe.acl_attribute = "held-acl";
  fe.acl_hash = "held-acl-hash";
  fe.share_priv_disabled = 1;
  fe.share_priv_deny_list = "d";
  fe.share_priv_ro_list = "r";
  fe.share_priv_rw_list = "w";
  fe.share_priv_hash = "h";
  // Must be stored before the download is pushed, as the builder looks it up at that moment.
  ASSERT_EQ(0, entry.event_db->setServerFilteredEvent(fe));

  PushDownloadEvent(entry, "/synced", false);
  std::vector<Event> q = Drain();
  ASSERT_EQ(1u, q.size());
  // The forced id replaces the row's own 5.
  EXPECT_EQ(kForceDownloadSyncId, q[0].m_sync_id);
  EXPECT_EQ(12u, q[0].m_data_size);
  // SyncedRow keeps 1000 as the server time and 1001 as the local one. Likewise the exec bit is 1
  // against 0, the uid 20 against 10, and the ACL text server-acl against local-acl, so a read of
  // the local side fails here.
  EXPECT_EQ(1000u, q[0].m_time);
  EXPECT_EQ("hash", U(q[0].m_data_hash));
  EXPECT_EQ(1u, q[0].m_exec_bit);
  EXPECT_EQ(20u, q[0].m_privilege.unix_mode.uid);
  EXPECT_EQ("server-acl", U(q[0].m_privilege.kvel_acl.kvel_acl));

  PushDownloadEvent(entry, "/held", false);
  q = Drain();
  ASSERT_EQ(1u, q.size());
  const Event& e = q[0];
  // Not the 30 of the held-back change.
  EXPECT_EQ(kForceDownloadSyncId, e.m_sync_id);
  EXPECT_EQ(kForceDownloadSyncId, e.m_max_id);
  EXPECT_EQ(99u, e.m_data_size);
  EXPECT_EQ(2000u, e.m_time);
  EXPECT_EQ("newhash", U(e.m_data_hash));
  EXPECT_EQ("mac", U(e.m_mac_attr_hash));
  // The held-back change was given a mac hash but no size, so the size stays zero while the hash
  // is filled.
  EXPECT_EQ(0u, e.m_mac_attr_size);
  EXPECT_EQ(1u, e.m_exec_bit);
  EXPECT_EQ(7u, e.m_privilege.unix_mode.uid);
  EXPECT_EQ(8u, e.m_privilege.unix_mode.gid);
  EXPECT_EQ(0644u, e.m_privilege.unix_mode.mode);
  EXPECT_EQ("held-acl", U(e.m_privilege.kvel_acl.kvel_acl));
  EXPECT_EQ("held-acl-hash", U(e.m_privilege.kvel_acl.kvel_acl_hash));
  EXPECT_EQ(1, e.m_privilege.share_priv.share_priv_disabled);
  EXPECT_EQ("d", U(e.m_privilege.share_priv.share_priv_deny_list));
  EXPECT_EQ("r", U(e.m_privilege.share_priv.share_priv_ro_list));
  EXPECT_EQ("w", U(e.m_privilege.share_priv.share_priv_rw_list));
  EXPECT_EQ("h", U(e.m_privilege.share_priv.share_priv_hash));
}

// Missing server data is a warning, not a refusal. One call has a database without the path, the
// other no database at all, and both end the same way: result 1 and an event with empty data
// fields.
TEST_F(BuilderTest, AForcedDownloadWithoutServerRecordIsQueuedAfterItsWarning) {
  Registry::Entry bare = entry;
  bare.event_db = nullptr;
  StartLog();
  EXPECT_EQ(1, PushDownloadEvent(entry, "/unknown", false));
  EXPECT_EQ(1, PushDownloadEvent(bare, "/no-db", false));
  const std::string log = StopLog();
  for (const char* path : {"/unknown", "/no-db"})
    EXPECT_TRUE(testsupport::HasLogLine(
        log, {"client/core/event-builder.cpp", "[WARNING]",
              std::string("force download event (") + path + ") missing required info\r\n", "missing required info"},
        true));
  std::vector<Event> q = Drain();
  ASSERT_EQ(2u, q.size());
  for (const Event& e : q) {
    EXPECT_EQ(Event::EV_MODIFY, e.m_type);
    EXPECT_EQ(S, e.m_mode);
    EXPECT_EQ(kForceDownloadSyncId, e.m_sync_id);
    EXPECT_EQ(kForceDownloadSyncId, e.m_max_id);
    EXPECT_EQ(0u, e.m_data_size);
    EXPECT_TRUE(e.m_data_hash.empty());
  }
}

// The side and the existence flag choose the event. A local change still on disk becomes an
// upload; a local one that is gone becomes a forced download, which brings the server's copy back.
// A server change keeps its own sync id 30 and becomes a modification or a removal.
TEST_F(BuilderTest, AHeldBackChangeIsQueuedAgainByItsSide) {
  SyncedRow("/kept", 5);
  struct Case {
    const char* name;
    bool server, exist;
    int file_type;
    // A server change answers 0 although it is queued, so 0 here does not mean dropped as it does
    // for a server record.
    int result;
    Event::Type type;
    uint32_t mode;
    uint64_t sync_id;
  } cases[] = {
      {"local file still there: upload", false, true, 0, 1, Event::EV_MODIFY, 0, 0},
      {"local folder still there: upload", false, true, 1, 1, Event::EV_MODIFY, D, 0},
      {"local file gone: forced download", false, false, 0, 1, Event::EV_MODIFY, S, kForceDownloadSyncId},
      {"server change", true, true, 0, 0, Event::EV_MODIFY, S, 30},
      {"server folder removal", true, false, 1, 0, Event::EV_REMOVE, S | D, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilteredEvent fe;
    fe.is_server = c.server;
    fe.is_exist = c.exist;
    fe.file_type = c.file_type;
    fe.sync_id = 30;
    fe.max_sync_id = 31;
    fe.path = "/kept";
    EXPECT_EQ(c.result, PushEvent(entry, fe));
    std::vector<Event> q = Drain();
    ASSERT_EQ(1u, q.size());
    EXPECT_EQ(c.type, q[0].m_type);
    // The masked bit may or may not be set and is left out of the comparison; the remaining bits
    // must match exactly.
    EXPECT_EQ(c.mode, q[0].m_mode & ~static_cast<uint32_t>(Event::F_SERVER_SUBDIR_RESCAN_STAT));
    EXPECT_EQ(c.sync_id, q[0].m_sync_id);
    EXPECT_EQ("/kept", U(q[0].m_path));
    EXPECT_EQ(1u, q[0].m_sess_id);
  }
}

// --- expansion and rescan requests ---------------------------------------------------------

TEST_F(BuilderTest, RequestsCarryTheirFlags) {
  // The modes are sums of bits: 1 folder, 4 expand, 8 rescan, 16 merge. So an expansion is 1+4=5,
  // a rescan 1+4+8=13, and a rescan with merge 29. For the root, a plain folder change with mode 1
  // is queued ahead of the request.
  struct Case {
    const char* name;
    std::function<void()> issue;
    std::vector<std::pair<std::string, uint32_t>> queued;  // path and mode, in order
  } cases[] = {
      {"expansion", [] { IssueExpand(1, "/d"); }, {{"/d", 5}}},
      {"rescan", [] { IssueRescan(1, "/d", false); }, {{"/d", 13}}},
      {"rescan with merge", [] { IssueRescan(1, "/d", true); }, {{"/d", 29}}},
      {"rescan of the root", [] { IssueRescan(1, "/", false); }, {{"/", 1}, {"/", 13}}},
      {"rescan of the root with merge", [] { IssueRescan(1, "/", true); }, {{"/", 1}, {"/", 29}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.issue();
    std::vector<Event> q = Drain();
    // Stops before the index loop if the counts differ, since both lists are indexed by i.
    ASSERT_EQ(c.queued.size(), q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      EXPECT_EQ(c.queued[i].first, U(q[i].m_path)) << i;
      EXPECT_EQ(c.queued[i].second, q[i].m_mode) << i;
      // The root's own change is a modification; requests are creations.
      EXPECT_EQ(c.queued[i].second == 1 ? Event::EV_MODIFY : Event::EV_CREATE, q[i].m_type) << i;
      EXPECT_EQ(1u, q[i].m_sess_id);
      // Requests are local and carry no server id.
      EXPECT_EQ(0u, q[i].m_sync_id);
    }
  }
}

TEST_F(BuilderTest, RequestsAreLogged) {
  StartLog();
  IssueExpand(1, "/d");
  // Merge is asked for, yet the expected text lists only local, dir, expand and rescan: the merge
  // bit is not printed.
  IssueRescan(1, "/", true);
  const std::string log = StopLog();
  const char* src = "client/core/event-builder.cpp";
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[DEBUG]", "EventManager::IssueExpand at [1], ev=[Event<EV_ADD>: [0] /d (local,dir,expand) exec_bit = 0 uid = 0 gid = 0 mode = 0 acl =  acl_hash =  share_priv_disabled = 0 share_priv_deny_list =  share_priv_ro_list =  share_priv_rw_list =  share_priv_hash = ]\r\n",
            "IssueExpand at"},
      true));
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {src, "[DEBUG]", "EventManager::IssueRescan at [1], ev=[Event<EV_ADD>: [0] / (local,dir,expand,rescan) exec_bit = 0 uid = 0 gid = 0 mode = 0 acl =  acl_hash =  share_priv_disabled = 0 share_priv_deny_list =  share_priv_ro_list =  share_priv_rw_list =  share_priv_hash = ]\r\n",
            "IssueRescan at"},
      true));
  // The root's own change went in before the rescan.
  const size_t modify = log.find("PushLocalEvent = [Event<EV_MODIFY>: [0] / (local,dir)");
  // find gives the offset of the first match, so a smaller offset means an earlier line.
  const size_t rescan = log.find("PushLocalEvent = [Event<EV_ADD>: [0] / (local,dir,expand,rescan)");
  // Both lines must be found before the offsets are compared: npos is the largest size_t, so a
  // missing rescan line would otherwise pass as later.
  ASSERT_NE(std::string::npos, modify);
  ASSERT_NE(std::string::npos, rescan);
  EXPECT_LT(modify, rescan);
}

}  // namespace
}  // namespace enginetest
