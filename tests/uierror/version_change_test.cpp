// A NAS whose build crossed 3207: the connection's sessions leave the daemon, their event
// tables (made by the daemon's own event database) and filter rows are reset, and the enabled
// ones are added again in "merge" mode; and the reset of the session databases on its own.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "eventdb.h"
#include "filter-db-util.h"
#include "nas_sim.h"
#include "uierror_fixture.h"
#include "ui-event-queue.h"
#include "worker-info-mgr.h"

namespace {

using namespace uierrortest;

class VersionChange : public ErrorTest {
 protected:
  void SetUp() override {
    ErrorTest::SetUp();
    ASSERT_TRUE(nas.Start()) << nas.error();
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "DB-1"}, {"build", 3208}, {"major", 6}, {"minor", 3}})));
  }

  // The connection at the simulator with two enabled sessions and a disabled one, another
  // connection with one session; every session with an event database and filter rows.
  void Link(int build) {
    conn_ = AddConnection(Entry("127.0.0.1", nas.port(), "DB-1"), build);
    s1_ = AddSession(conn_.conn_id);
    s2_ = AddSession(conn_.conn_id);
    s3_ = AddSession(conn_.conn_id, false);
    other_conn_ = AddConnection(Entry("127.0.0.1", refused_.port(), "DB-9"), build);
    other_ = AddSession(other_conn_.conn_id);
    for (const SessionInfo* s : {&s1_, &s2_, &s3_, &other_}) {
      EventDb(s->session_id, 700 + s->session_id);
      FilterRows(s->session_id);
    }
  }

  static std::string EventDbPath(uint64_t id) {
    return "C:/Tessary/data/session/" + std::to_string(id) + "/db/event-db.sqlite";
  }
  std::string EventDbHost(uint64_t id) const {
    return Host("Tessary/data/session/" + std::to_string(id) + "/db/event-db.sqlite");
  }
  // An event database as the daemon leaves it: synced rows and a sync id.
  void EventDb(uint64_t id, uint64_t sync_id) {
    MakeDir("Tessary/data/session/" + std::to_string(id) + "/db");
    FileEventDB db;
    ASSERT_EQ(0, db.initialize(EventDbPath(id).c_str()));
    for (const char* path : {"/a.txt", "/d/b.txt"}) {
      DBFileInfo r;
      r.path = path;
      r.isExist = 1;
      r.syncID = sync_id;
      r.maxSyncID = sync_id;
      r.fileSize = 7;
      r.fileCheckSum = "0123456789abcdef";
      r.fileModTime = 1700000000;
      r.localFileModTime = 1700000000;
      ASSERT_EQ(0, db.setEventInfo(r));
    }
    ASSERT_EQ(0, db.setSyncId(sync_id));
    db.destroy();
    if (shape_.empty()) shape_ = Shape(id);
    initial_[id] = EventState(id);
  }
  void FilterRows(uint64_t id) {
    ASSERT_EQ(0, InsertWhiteListDBDefaultValue("C:/Tessary/data/db/filter.sqlite", id));
    const std::string s = std::to_string(id);
    FilterExec("INSERT INTO filter_table VALUES (" + s + ", 1, -3, '*.tmp');"
               "INSERT INTO filter_range_table VALUES (" + s + ", 1, -4, '/skip');");
  }
  Rows EventDbQuery(uint64_t id, const std::string& sql) const {
    sqlite3* db = nullptr;
    Rows rows;
    if (sqlite3_open_v2(EventDbHost(id).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
      rows = testsupport::SqliteRows(db, sql);
    sqlite3_close(db);
    return rows;
  }
  // The table's entries in the schema (the table, its indexes and trigger) and its columns.
  Rows Shape(uint64_t id) const {
    Rows all = EventDbQuery(id, "SELECT type, name, sql FROM sqlite_master WHERE tbl_name = "
                                "'event_table' ORDER BY type, name;");
    for (const std::string& r : EventDbQuery(id, "PRAGMA table_info(event_table);"))
      all.push_back("column " + r);
    return all;
  }
  // "rows|sync_id" of an event database.
  std::string EventState(uint64_t id) const {
    Rows n = EventDbQuery(id, "SELECT count(*) FROM event_table;");
    Rows sync = EventDbQuery(id, "SELECT value FROM config_table WHERE key = 'sync_id';");
    return (n.size() == 1 ? n[0] : "?") + "|" + (sync.size() == 1 ? sync[0] : "?");
  }
  void FilterExec(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(Host("Tessary/data/db/filter.sqlite").c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(db);
  }
  // "filter|range|white" row counts of a session.
  std::string FilterState(uint64_t id) const {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(Host("Tessary/data/db/filter.sqlite").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK)
      return "no file";
    for (const char* t : {"filter_table", "filter_range_table", "white_list_table"}) {
      Rows r = testsupport::SqliteRows(
          db, std::string("SELECT count(*) FROM ") + t + " WHERE sess_id = " + std::to_string(id) + ";");
      out += (out.empty() ? "" : "|") + (r.size() == 1 ? r[0] : "?");
    }
    sqlite3_close(db);
    return out;
  }

  static std::string Add(const SessionInfo& s, const std::string& config_path) {
    return "add_session{config_path=\"" + config_path + "\",connection_id=" +
           std::to_string(s.conn_id) + ",read_only=0,session_id=" + std::to_string(s.session_id) +
           ",share_name=\"" + s.share_name.c_str_utf8() + "\",sync_folder=\"" +
           std::string(s.sync_folder.c_str_utf8()) + "\",sync_mode=\"merge\",view_id=" +
           std::to_string(s.view_id) + "}";
  }
  static std::string Of(const char* action, const SessionInfo& s) {
    return std::string(action) + "{session_id=" + std::to_string(s.session_id) + "}";
  }
  static std::string ConfigPath(const SessionInfo& s) {
    return "C:\\Tessary\\data\\session\\" + std::to_string(s.session_id);
  }
  std::string Version(quint64 conn_id) const {
    return One("SELECT package_version, major, minor FROM connection_table WHERE id = " +
               std::to_string(conn_id) + ";");
  }
  // The recheck of a build-change notice; its result.
  int Notice() {
    PCClientErrorHandler handler;
    Spies spies(handler);
    // What the daemon had been sent when the connection was reloaded.
    QObject::connect(&handler, &PCClientErrorHandler::sigReloadConnection_StartToDaemonManager,
                     [this](quint64) { sent_at_reload_ = Requests(); });
    ConnectionInfo conn = conn_;
    SessionInfo none;
    const int ret = handler.recheckConnection(conn, none, 13);
    spies_text_ = spies.Text();
    return ret;
  }

  NasSim nas;
  ConnectionInfo conn_, other_conn_;
  SessionInfo s1_, s2_, s3_, other_;
  Rows shape_;
  // "rows|sync_id" of each event database as made.
  std::map<uint64_t, std::string> initial_;
  std::vector<std::string> sent_at_reload_;
  std::string spies_text_;
};

TEST_F(VersionChange, CrossingTheResetBuildTakesTheSessionsOutResetsThemAndAddsThemAgain) {
  Link(3207);
  // The shape compared below: the table, its six indexes, the index of its unique path and
  // its delete trigger.
  ASSERT_EQ(9, std::count_if(shape_.begin(), shape_.end(), [](const std::string& r) {
              return r.rfind("column ", 0) != 0;
            }));
  for (const SessionInfo* s : {&s1_, &s2_, &other_}) {
    UIFileEvent e;
    e.session_id = s->session_id;
    e.path = "/locked.txt";
    e.reason = "file locked";
    getLockedFileQueue()->push(e);
  }
  WorkerInfoMgr::WorkerInfoMap transfers;
  for (const SessionInfo* s : {&s1_, &s2_, &other_}) {
    WorkerInfoKey k;
    k.session_id = s->session_id;
    k.path = "/big.bin";
    transfers[k] = WorkerInfo();
  }
  WorkerInfoMgr::getInstance()->setWorkerInfoMap(transfers);
  // While the daemon lets go: both enabled sessions stored disabled.
  std::vector<std::string> flags_during_wait;
  PCClientErrorHandler::setWaitForTest([&](int ms) {
    waits_.push_back(ms);
    flags_during_wait = {SessionFlags(s1_.session_id), SessionFlags(s2_.session_id),
                         SessionFlags(s3_.session_id)};
  });

  EXPECT_EQ(0, Notice());

  EXPECT_EQ((std::vector<std::string>{Of("remove_session", s1_), Of("remove_session", s2_)}),
            sent_at_reload_);
  EXPECT_EQ((std::vector<std::string>{Of("remove_session", s1_), Of("remove_session", s2_),
                                      Add(s1_, ConfigPath(s1_)), Of("resume", s1_),
                                      Add(s2_, ConfigPath(s2_)), Of("resume", s2_)}),
            Requests());
  EXPECT_EQ(std::vector<int>{3000}, waits_);
  EXPECT_EQ((std::vector<std::string>{"0|0", "0|0", "0|0"}), flags_during_wait);
  // The two run again, the disabled one stays out.
  EXPECT_EQ("0|1", SessionFlags(s1_.session_id));
  EXPECT_EQ("0|1", SessionFlags(s2_.session_id));
  EXPECT_EQ("0|0", SessionFlags(s3_.session_id));
  EXPECT_EQ("1|0", RegSession(s1_.session_id));
  EXPECT_EQ("1|0", SessionRow(s2_.session_id));

  // The locked-file and transfer entries of the two are gone.
  UIFileEvent probe;
  for (const SessionInfo* s : {&s1_, &s2_}) {
    probe.session_id = s->session_id;
    EXPECT_FALSE(getLockedFileQueue()->contains(probe));
  }
  probe.session_id = other_.session_id;
  EXPECT_TRUE(getLockedFileQueue()->contains(probe));
  WorkerInfoMgr::WorkerInfoMap left = WorkerInfoMgr::getInstance()->getWorkerInfoMap();
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(other_.session_id, left.begin()->first.session_id);

  // Every event table of the three made anew, empty, with its indexes and trigger; every
  // filter row of the three gone; the other session untouched.
  for (const SessionInfo* s : {&s1_, &s2_, &s3_}) {
    SCOPED_TRACE(s->session_id);
    EXPECT_EQ("0|0", EventState(s->session_id));
    EXPECT_EQ(shape_, Shape(s->session_id));
    EXPECT_EQ("0|0|1", FilterState(s->session_id));
  }
  EXPECT_EQ(initial_[other_.session_id], EventState(other_.session_id));
  EXPECT_EQ("1|1|1", FilterState(other_.session_id));

  // The entry and version stored, the connection reloaded, the client's version checked.
  EXPECT_EQ("3208|6|3", Version(conn_.conn_id));
  ConnectionEntry held;
  ASSERT_EQ(0, Mgr()->getConnectionEntry(conn_.conn_id, &held));
  EXPECT_EQ(3208, held.connection_info.version_info.build_number);
  EXPECT_EQ("0|0", RegConn(conn_.conn_id));
  EXPECT_EQ("reload=[" + std::to_string(conn_.conn_id) + "] unlink=[] version=1", spies_text_);
  EXPECT_TRUE(HasLine("[INFO]", "Handle server version change from 3207 to 3208", false));
}

TEST_F(VersionChange, TheConfigPathIsTheRealWindowsFormOfTheSessionFolder) {
  // The root as the program's folder gives it, with "..".
  setPerUserRootForTest("C:/Tessary/app/bin/../..");
  Link(3207);
  // The folders on disk in another case: the real form names them as they are stored. The
  // second session has no folder yet: its path only gets backslashes.
  ASSERT_EQ(0, rename(Host("Tessary/data/session").c_str(), Host("Tessary/data/Session").c_str()));
  std::filesystem::remove_all(Host("Tessary/data/Session/" + std::to_string(s2_.session_id)));
  EXPECT_EQ(0, Notice());
  std::vector<std::string> paths;
  for (const FakeDravik::Request& r : dravik_->Requests())
    if (r.body.at("action").s == "add_session") paths.push_back(r.body.at("config_path").s);
  ASSERT_EQ(2u, paths.size());
  EXPECT_EQ("C:\\Tessary\\data\\Session\\" + std::to_string(s1_.session_id), paths[0]);
  EXPECT_EQ(ConfigPath(s2_), paths[1]);
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    EXPECT_EQ(std::string::npos, p.find('/'));
    EXPECT_EQ(std::string::npos, p.find("\\.\\"));
    EXPECT_EQ(std::string::npos, p.find("\\..\\"));
  }
}

TEST_F(VersionChange, BuildsThatDoNotCrossOnlyStoreTheEntryAndVersion) {
  const struct {
    int from, to;
  } rows[] = {{3208, 3300}, {3100, 3207}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.from) + " -> " + std::to_string(row.to));
    JXManager::getInstance()->clear();
    ASSERT_NO_FATAL_FAILURE(Link(row.from));
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"build", row.to}})));
    const size_t sent = dravik_->Count();
    EXPECT_EQ(0, Notice());
    EXPECT_EQ(sent, dravik_->Count());
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(std::to_string(row.to) + "|6|3", Version(conn_.conn_id));
    EXPECT_EQ("reload=[" + std::to_string(conn_.conn_id) + "] unlink=[] version=1", spies_text_);
    EXPECT_EQ("0|1", SessionFlags(s1_.session_id));
    EXPECT_EQ(initial_[s1_.session_id], EventState(s1_.session_id));
    EXPECT_EQ("1|1|1", FilterState(s1_.session_id));
  }
}

TEST_F(VersionChange, AnUnreadableSessionListChangesNothing) {
  Link(3207);
  Exec("ALTER TABLE session_table RENAME TO kept_sessions;");
  PCClientErrorHandler handler;
  Spies spies(handler);
  ConnectionEntry old_entry, new_entry;
  ASSERT_EQ(0, SystemDB::getConnectionEntryByConnID(conn_.conn_id, old_entry));
  new_entry = old_entry;
  new_entry.connection_info.version_info.build_number = 3208;
  new_entry.connection_info.server_port = 1;
  EXPECT_EQ(-1, handler.handleServerVersionChange(old_entry, new_entry));
  EXPECT_TRUE(HasLine("[ERROR]",
                      "failed to list sessions of connection (" + std::to_string(conn_.conn_id) + ")",
                      true));
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(waits_.empty());
  EXPECT_EQ("3207|6|0", Version(conn_.conn_id));
  EXPECT_EQ(std::to_string(nas.port()),
            One("SELECT server_port FROM connection_table WHERE id = " + std::to_string(conn_.conn_id) + ";"));
  EXPECT_EQ("reload=[] unlink=[] version=0", spies.Text());
  Exec("ALTER TABLE kept_sessions RENAME TO session_table;");
  EXPECT_EQ(initial_[s1_.session_id], EventState(s1_.session_id));
}

TEST_F(VersionChange, AFailedReAddStopsThereAndStoresNoVersion) {
  Link(3207);
  dravik_->Script({FakeDravik::Answer(FakeDravik::Ok()), FakeDravik::Answer(FakeDravik::Ok()),
                   FakeDravik::Answer(Value::Of({{"ack", "ok"}, {"error", "Failed to initialize environment"}}))});
  EXPECT_EQ(-1, Notice());
  EXPECT_EQ((std::vector<std::string>{Of("remove_session", s1_), Of("remove_session", s2_),
                                      Add(s1_, ConfigPath(s1_)), Of("remove_session", s1_)}),
            Requests());
  EXPECT_TRUE(HasLine("[ERROR]", "Failed to add_session [" + std::to_string(s1_.session_id) + "]", true));
  EXPECT_TRUE(HasLine("[INFO]", "handling error code 15", false));
  EXPECT_TRUE(HasLine("[ERROR]", "Failed to handle server version change from 3207 to 3208", false));
  // The first removed with -11, the second neither added nor resumed and still disabled.
  EXPECT_EQ("0|-11", SessionRow(s1_.session_id));
  EXPECT_EQ("0|-11", RegSession(s1_.session_id));
  EXPECT_EQ("0|0", SessionFlags(s1_.session_id));
  EXPECT_EQ("0|0", SessionFlags(s2_.session_id));
  // The package version is not set on its own and the client's version is not checked; the
  // rewritten entry carries the new build all the same (sys.sqlite stores it with the route).
  EXPECT_EQ(0u, CountText("Set package version:"));
  EXPECT_EQ("3208|6|3", Version(conn_.conn_id));
  EXPECT_EQ("reload=[" + std::to_string(conn_.conn_id) + "] unlink=[] version=0", spies_text_);
}

class ResetDatabases : public VersionChange {};

TEST_F(ResetDatabases, AMissingFilterDatabaseCountsAsDoneAndAMissingEventDatabaseIsSkipped) {
  Link(3207);
  ASSERT_EQ(0, unlink(Host("Tessary/data/db/filter.sqlite").c_str()));
  ASSERT_EQ(0, unlink(EventDbHost(s2_.session_id).c_str()));
  PCClientErrorHandler handler;
  handler.resetSessionDatabases({s1_, s2_, s3_});
  EXPECT_EQ("0|0", EventState(s1_.session_id));
  EXPECT_EQ("0|0", EventState(s3_.session_id));
  EXPECT_EQ(shape_, Shape(s3_.session_id));
  EXPECT_FALSE(HostExists("Tessary/data/session/" + std::to_string(s2_.session_id) + "/db/event-db.sqlite"));
  EXPECT_FALSE(HostExists("Tessary/data/db/filter.sqlite"));
  EXPECT_TRUE(HasLine("[ERROR]",
                      "Failed to open event database from db path '" + EventDbPath(s2_.session_id) + "'",
                      true));
  EXPECT_EQ(0u, CountText("Failed to clean up filter db"));
}

TEST_F(ResetDatabases, AFilterDatabaseThatCannotBeCleanedSkipsThatSession) {
  Link(3207);
  FilterExec("CREATE TRIGGER refuse BEFORE DELETE ON filter_table BEGIN SELECT RAISE(ABORT, 'no'); END;");
  PCClientErrorHandler handler;
  handler.resetSessionDatabases({s1_, s2_});
  for (const SessionInfo* s : {&s1_, &s2_}) {
    EXPECT_TRUE(HasLine("[ERROR]", "Failed to clean up filter db for session " + std::to_string(s->session_id), true));
    EXPECT_EQ(initial_[s->session_id], EventState(s->session_id));
  }
}

TEST_F(ResetDatabases, AnEventDatabaseThatCannotBeResetLogsItsCriticalLine) {
  Link(3207);
  // Locked by the daemon: the drop fails, the next session is still reset.
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(EventDbHost(s1_.session_id).c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr));
  PCClientErrorHandler handler;
  handler.resetSessionDatabases({s1_, s2_});
  sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const bool open_failed = HasLine(
      "[ERROR]", "Failed to open event database from db path '" + EventDbPath(s1_.session_id) + "'", true);
  const bool drop_failed = HasLine(
      "[CRIT]", "Failed to drop event table from db path '" + EventDbPath(s1_.session_id) + "'", true);
  EXPECT_TRUE(open_failed || drop_failed);
  EXPECT_EQ(initial_[s1_.session_id], EventState(s1_.session_id));
  EXPECT_EQ("0|0", EventState(s2_.session_id));
}

}  // namespace
