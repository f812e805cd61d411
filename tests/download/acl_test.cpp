// The download's access check: the user's identity as the event database keeps it, the
// privilege the NAS's lists give on an item and the folders above it, what a refused change
// leaves behind, and what an allowed one brings back.
#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "download_fixture.h"
#include "error-callbacks.h"

namespace dltest {
namespace {

const uint32_t kUser = 500;
const uint32_t kOwner = 1000;
const uint32_t kOwnerGroup = 300;

// Everyone may do everything; nothing is granted to anyone.
const char kAll[] = "1 0 1 8 0 8191 0 1 0 ";
const char kNone[] = "1 0 0 ";
// One group gets `perm` (117 reads, 8191 is full control).
std::string Grant(uint32_t group, uint32_t perm) {
  return "1 0 1 4 " + std::to_string(group) + " " + std::to_string(perm) + " 0 1 0 ";
}

class AclTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, db->updateUid(kUser));
    Identity("1 100 ", "0");
  }

  void Identity(const std::string& group, const std::string& admin) {
    ASSERT_EQ(0, db->updateConfigStrByKey("group", ustring(group.c_str())));
    ASSERT_EQ(0, db->updateConfigStrByKey("is_admin", ustring(admin.c_str())));
  }
  // A statement on the event database's file beside the daemon's own connection.
  void Sql(const std::string& sql) {
    sqlite3* h = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.file("s1-conf/db/event-db.sqlite").c_str(), &h));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(h);
    sqlite3_close(h);
  }

  // A synced row whose server side carries `acl`.
  void ServerRow(const std::string& path, bool is_dir, const std::string& acl, uint64_t sync_id = 3) {
    DBFileInfo row;
    row.isExist = 1;
    row.syncID = sync_id;
    row.maxSyncID = sync_id;
    row.fileType = is_dir ? 1 : 0;
    row.fileSize = is_dir ? 0 : 3;
    row.fileCheckSum = is_dir ? ustring() : ustring("old-hash");
    row.fileModTime = 900000;
    row.localFileModTime = 900000;
    row.serverAclAttribute = ustring(acl.c_str());
    row.serverUnixUid = kOwner;
    row.serverUnixGid = kOwnerGroup;
    row.serverUnixMode = is_dir ? 493 : 420;
    row.path = ustring(path.c_str());
    ASSERT_EQ(0, db->setEventInfo(row));
  }

  // A server change of `path` carrying `acl`. A file's content lies in the sync folder
  // already, so an allowed change asks the NAS for nothing.
  Event Change(const std::string& path, bool is_dir, const std::string& acl,
               Event::Type type = Event::EV_MODIFY, uint64_t sync_id = 9) {
    const std::string content = "content of " + path;
    Event e = Made(path, is_dir, sync_id);
    e.m_type = type;
    if (!is_dir) {
      Write(path, content, 1000000);
      e.m_data_size = content.size();
      e.m_data_hash = ustring(Md4(content).c_str());
    }
    e.m_privilege.kvel_acl.kvel_acl = ustring(acl.c_str());
    e.m_privilege.kvel_acl.kvel_acl_hash = ustring("h");
    e.m_privilege.unix_mode.uid = kOwner;
    e.m_privilege.unix_mode.gid = kOwnerGroup;
    e.m_privilege.unix_mode.mode = is_dir ? 493 : 420;
    return e;
  }

  // The flags of the reload callback the last event left, 0 for none.
  int ReloadFlags() {
    auto* cb = dynamic_cast<ReloadLocalACLFilteredEventCallback*>(controller.GetErrorCallback());
    return cb ? cb->GetReloadAttribute() : 0;
  }
  void Refused(const std::string& path) {
    Event e = Made(path, path.find('.') == std::string::npos, 2);
    ASSERT_EQ(0, db->setServerFilteredEvent(FileEventDB::ToFilteredEvent(e, FilteredEvent::FILTERED_ACL)));
  }
  std::vector<FilteredEvent> RefusedRows(const std::string& path) {
    std::vector<FilteredEvent> rows;
    EXPECT_EQ(0, db->getServerFilteredEvent(FilteredEvent::FILTERED_ACL, ustring(path.c_str()), 0, rows));
    return rows;
  }
  // The server side of the synced row itself; the database's own reading prefers a refused row.
  std::string SyncedServerAcl(const std::string& path) {
    sqlite3* h = nullptr;
    std::string acl = "<no row>";
    EXPECT_EQ(SQLITE_OK, sqlite3_open(dir.file("s1-conf/db/event-db.sqlite").c_str(), &h));
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT serverAclAttribute FROM event_table WHERE path = ?1;", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        acl = text ? reinterpret_cast<const char*>(text) : "";
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return acl;
  }
  static int Perm(const std::string& log) {
    const size_t at = log.rfind("new perm: ");
    return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 10);
  }
};

TEST_F(AclTest, IdentityFromTheConfigTable) {
  ServerRow("/", true, kAll);
  ServerRow("/k", true, kAll);
  struct Case {
    const char* what;
    const char* group;  // null: no "group" row
    const char* admin;  // null: no "is_admin" row
    // The /noneN folders have no server record: a check there fails. Each case has its own,
    // as an administrator's download leaves a row for the folder above.
    const char* path;
    std::string acl;
    int result;
  } cases[] = {
      {"listed twice, the first id", "3 100 101 100 ", "0", "/k/a.txt", Grant(100, 8191), 0},
      {"listed twice, the second id", "3 100 101 100 ", "0", "/k/b.txt", Grant(101, 8191), 0},
      {"an id not listed", "3 100 101 100 ", "0", "/k/c.txt", Grant(102, 8191), ERR_NO_ACCESS_PERM},
      {"count 0 is no group", "0 ", "0", "/k/d.txt", Grant(0, 8191), ERR_NO_ACCESS_PERM},
      {"empty is no group", "", "0", "/k/e.txt", Grant(0, 8191), ERR_NO_ACCESS_PERM},
      {"empty, everyone", "", "0", "/k/f.txt", kAll, 0},
      {"text that is no count", "x 100 ", "0", "/k/g.txt", Grant(100, 8191), ERR_NO_ACCESS_PERM},
      {"a count far beyond the ids", "4000000000 100 ", "0", "/k/g1.txt", Grant(100, 8191), 0},
      {"a negative count", "-2 100 ", "0", "/k/g2.txt", Grant(100, 8191), ERR_NO_ACCESS_PERM},
      {"an id beyond 32 bits ends the list", "3 100 4294967296 101 ", "0", "/k/g3.txt", Grant(101, 8191),
       ERR_NO_ACCESS_PERM},
      {"missing group row", nullptr, "0", "/k/h.txt", kAll, ERR_SYS},
      {"administrator, no check", "1 100 ", "1", "/none1/i.txt", kNone, 0},
      {"administrator as atoi reads it", "1 100 ", " 2x", "/none2/j.txt", kNone, 0},
      {"not an administrator", "1 100 ", "0", "/none3/k.txt", kNone, ERR_SYS},
      {"empty flag", "1 100 ", "", "/none4/l.txt", kNone, ERR_SYS},
      {"missing flag row", "1 100 ", nullptr, "/none5/m.txt", kNone, ERR_SYS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM config_table WHERE key IN ('group', 'is_admin');");
    if (c.group) Sql(std::string("INSERT INTO config_table VALUES ('group', '") + c.group + "');");
    if (c.admin) Sql(std::string("INSERT INTO config_table VALUES ('is_admin', '") + c.admin + "');");
    EXPECT_EQ(c.result, RunEvent(Change(c.path, false, c.acl)));
  }
}

TEST_F(AclTest, PrivilegeOfKnownAndNewItems) {
  ServerRow("/", true, kAll);
  ServerRow("/k", true, kAll);
  ServerRow("/closed", true, kNone);
  // What the database knows of these says nothing about the change: the change's list counts.
  ServerRow("/k/f.txt", false, kNone);
  ServerRow("/k/sub", true, kNone);
  const int kRw = FileEventDB::FILTER_FLAG_INCLUDE_CHILD | FileEventDB::FILTER_FLAG_CASELESS;
  const int kRemovedOnly = kRw | FileEventDB::FILTER_FLAG_REMOVED_ONLY;
  struct Case {
    const char* what;
    const char* path;
    bool is_dir;
    Event::Type type;
    std::string acl;
    int result;
    int perm;   // logged; -1: no check finished
    int flags;  // of the reload callback, 0: none
  } cases[] = {
      {"known file, denied", "/k/f.txt", false, Event::EV_MODIFY, kNone, ERR_NO_ACCESS_PERM, 0, 0},
      {"known file, read only", "/k/f.txt", false, Event::EV_MODIFY, Grant(100, 117), 0, 1, 0},
      {"known file, writable", "/k/f.txt", false, Event::EV_MODIFY, Grant(100, 8191), 0, 2, kRw},
      {"known folder changed, read only", "/k/sub", true, Event::EV_MODIFY, Grant(100, 117), 0, 1, kRemovedOnly},
      {"known folder created, read only", "/k/sub", true, Event::EV_CREATE, Grant(100, 117), 0, 1, 0},
      {"known folder, writable", "/k/sub", true, Event::EV_MODIFY, kAll, 0, 2, kRw},
      {"new file, read only", "/k/new.txt", false, Event::EV_CREATE, Grant(100, 117), 0, 2, kRw},
      {"new file, denied", "/k/no.txt", false, Event::EV_CREATE, kNone, ERR_NO_ACCESS_PERM, 0, 0},
      {"new file below a closed folder", "/closed/new.txt", false, Event::EV_CREATE, kAll, ERR_NO_ACCESS_PERM, 0,
       0},
      {"new file below a folder without record", "/gone/new.txt", false, Event::EV_CREATE, kAll, ERR_SYS, -1, 0},
      {"known file below a folder without record", "/gone2/x.txt", false, Event::EV_MODIFY, kAll, ERR_SYS, -1, 0},
  };
  // Known only as a refused change: its folder has no record.
  Refused("/gone2/x.txt");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = "perm" + std::to_string(n++) + ".log";
    LogTo(log);
    EXPECT_EQ(c.result, RunEvent(Change(c.path, c.is_dir, c.acl, c.type)));
    EXPECT_EQ(c.flags, ReloadFlags());
    EXPECT_EQ(c.perm, Perm(Log(log)));
  }
}

TEST_F(AclTest, RootWithoutRecordIsJudgedByItsOwnList) {
  EXPECT_EQ(ERR_NO_ACCESS_PERM, RunEvent(Change("/", true, kNone)));
  EXPECT_EQ(1u, RefusedRows("/").size());
  EXPECT_EQ(0u, RowOf("/").syncID) << "a refused root writes no row";
  EXPECT_EQ(0, RunEvent(Change("/", true, kAll, Event::EV_MODIFY, 10)));
  // The allowed root goes to its own commit: both sides of its row from the event.
  const DBFileInfo row = RowOf("/");
  EXPECT_EQ(10u, row.syncID);
  EXPECT_EQ(1, row.fileType);
  EXPECT_EQ(std::string(kAll), U(row.aclAttribute));
  EXPECT_TRUE(Sent27().empty());
}

TEST_F(AclTest, RefusedChangeIsKeptAndTouchesNothing) {
  ServerRow("/", true, kAll);
  ServerRow("/k", true, kAll);
  ServerRow("/k/f.txt", false, kAll, 4);
  DBFileInfo before;
  ASSERT_EQ(1, GetRow("/k/f.txt", before));
  Event e = Made("/k/f.txt", false, 9, 3, "new-hash");
  e.m_privilege.kvel_acl.kvel_acl = ustring(kNone);
  e.m_privilege.unix_mode.uid = kOwner;
  LogTo("refused.log");

  EXPECT_EQ(ERR_NO_ACCESS_PERM, RunEvent(e));
  const std::string log = Log("refused.log");
  EXPECT_NE(std::string::npos, log.find("Path [/k/f.txt] has no permission to access"));
  const std::vector<FilteredEvent> rows = RefusedRows("/k/f.txt");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(9u, rows[0].sync_id);
  EXPECT_EQ(std::string(kNone), U(rows[0].acl_attribute));
  // Nothing on disk, nothing asked of the NAS, the synced row as it was on both sides.
  EXPECT_FALSE(std::filesystem::exists(Local("/k/f.txt")));
  EXPECT_TRUE(Actions().empty());
  EXPECT_TRUE(WorkFiles().empty());
  DBFileInfo after;
  ASSERT_EQ(1, GetRow("/k/f.txt", after));
  EXPECT_EQ(before.syncID, after.syncID);
  EXPECT_EQ(U(before.fileCheckSum), U(after.fileCheckSum));
  EXPECT_EQ(before.fileModTime, after.fileModTime);
  EXPECT_EQ(std::string(kAll), SyncedServerAcl("/k/f.txt"));
  EXPECT_EQ(nullptr, controller.GetErrorCallback());
}

TEST_F(AclTest, AllowedChangeQueuesTheRefusedRowsAtAndBelowItsPath) {
  ServerRow("/", true, kAll);
  for (const char* p : {"/a", "/a/x.txt", "/A/y.txt", "/ab", "/b.txt"}) Refused(p);
  LogTo("allowed.log");
  EXPECT_EQ(0, RunEvent(Change("/a", true, kAll)));
  std::set<std::string> queued;
  for (const Event& e : Drain()) queued.insert(U(e.m_path));
  EXPECT_EQ((std::set<std::string>{"/a", "/a/x.txt", "/A/y.txt"}), queued);
  // The rows stay until the path's echo removes them.
  EXPECT_EQ(1u, RefusedRows("/a/x.txt").size());
  const std::string log = Log("allowed.log");
  EXPECT_NE(std::string::npos, log.find("Path [/a] has permission to access, download it"));
}

// The file the folder's grant queues again is judged against the folder's stored list, so
// the tree must not hand it out while the folder's own change is still being handled.
TEST_F(AclTest, FileQueuedAgainByAFolderGrantWaitsForTheFolderRow) {
  ServerRow("/", true, kAll);
  ServerRow("/d", true, Grant(200, 8191));
  ASSERT_NE(0u, sim.CreateFile(kView, "/d/f.txt", "for group 200", 1000000));
  Event file = FromNas("/d/f.txt");
  file.m_privilege.kvel_acl.kvel_acl = ustring(kAll);
  EXPECT_EQ(ERR_NO_ACCESS_PERM, RunEvent(file));
  ASSERT_EQ(1u, RefusedRows("/d/f.txt").size());

  FakeTask worker;
  mgr.PushServerEvent(Change("/d", true, kAll));
  Event folder;
  ASSERT_EQ(0, mgr.PullEvent(&worker, folder));
  ASSERT_EQ("/d", U(folder.m_path));
  EXPECT_EQ(0, RunEvent(folder));
  Event next;
  EXPECT_NE(0, mgr.PullEvent(&worker, next)) << "handed out below a folder in progress: " << U(next.m_path);
  EXPECT_EQ(std::string(kAll), U(ServerSide("/d").aclAttribute));
  ASSERT_EQ(0, mgr.DoneEvent(&worker, folder));

  ASSERT_EQ(0, mgr.PullEvent(&worker, next));
  ASSERT_EQ("/d/f.txt", U(next.m_path));
  EXPECT_EQ(0, RunEvent(next));
  EXPECT_EQ("for group 200", Content("/d/f.txt"));
  EXPECT_EQ(Item("/d/f.txt")["sync_id"].asUInt64(), RowOf("/d/f.txt").syncID);
  // Its own held-back row came back with it; handled again, that copy is an echo and drops it.
  ASSERT_EQ(-1, mgr.DoneEvent(&worker, next));
  EXPECT_EQ(0, RunEvent(next));
  EXPECT_EQ(0, mgr.DoneEvent(&worker, next));
  EXPECT_TRUE(RefusedRows("/d/f.txt").empty());
  size_t downloads = 0;
  for (const Json::Value& r : Sent27()) downloads += r["action"].asString() == "resume_download" ? 1 : 0;
  EXPECT_EQ(1u, downloads);
}

TEST_F(AclTest, FailuresOfTheCheckEndWithASystemError) {
  ServerRow("/", true, kAll);
  // A uid that is not there.
  Sql("DELETE FROM config_table WHERE key = 'uid';");
  EXPECT_EQ(ERR_SYS, RunEvent(Change("/u.txt", false, kAll)));
  Sql("INSERT INTO config_table VALUES ('uid', '500');");
  EXPECT_EQ(0, RunEvent(Change("/u.txt", false, kAll)));
  // A session without its database.
  auto kept = entry.event_db;
  entry.event_db = nullptr;
  EXPECT_EQ(ERR_SYS, RunEvent(Change("/w.txt", false, kAll)));
  entry.event_db = kept;
  // The refused change cannot be stored: its table is gone.
  Sql("DROP TABLE server_filter_table;");
  EXPECT_EQ(ERR_SYS, RunEvent(Change("/v.txt", false, kNone)));
}

}  // namespace
}  // namespace dltest
