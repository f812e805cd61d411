// Whole migrations of old layouts through the driver to the current layout, and second starts
// after a migration that failed half-way.
#include <cstdlib>
#include <functional>

#include "blackwhitelist.h"
#include "client-updater-core.h"
#include "migrate_fixture.h"
#include "system-db.h"
#include "win32.h"

namespace {

using migfix::Conn;
using migfix::Layout;
using migfix::Sess;
using migtest::MigrateTest;
using migtest::Rows;

const char kChain[] = "client-updater-v2-v13.cpp";

Sess S(int64_t id, int64_t conn, const std::string& folder) {
  Sess s;
  s.id = id;
  s.conn_id = conn;
  s.attribute = 2;
  s.sync_folder = folder;
  s.view_id = 10 + id;
  return s;
}

Conn C(int64_t id, int mode) {
  Conn c;
  c.id = id;
  c.conn_mode = mode;
  c.jx_id = "JX" + std::to_string(id);
  return c;
}

// Two connections, three sessions (the second on the FAT32 drive F:), a history database
// and entries the current layout no longer has.
Layout Old(int release) {
  Layout l;
  l.release = release;
  l.connections = {C(1, 1), C(2, 2)};
  l.sessions = {S(1, 1, "C:\\Sync1\\"), S(2, 1, "F:\\Photos\\"), S(3, 2, "C:\\Sync3\\")};
  l.old_history_db = true;
  l.obsolete = {"bin", "certs.pem"};
  return l;
}

class Chain : public MigrateTest {
 protected:
  void SetUp() override {
    MigrateTest::SetUp();
    const std::string fat = root_ + "/f";
    std::filesystem::create_directories(fat + "/Photos");
    setenv("WIN32_DRIVE_F", fat.c_str(), 1);
    setenv("WIN32_DRIVE_F_FS", "FAT32", 1);
    MakeDir("Sync1");
    MakeDir("Sync3");
  }
  int Update() {
    ClientUpdaterCore core;
    return core.Update();
  }
  std::string Sys() const { return "data/db/sys.sqlite"; }
  std::string OldRelease() { return One("db/sys.sqlite", "SELECT value FROM system_table WHERE key = 'release_version';"); }
  void FailAt(const std::string& rel, DWORD error) {
    w32::SetPathFailure(w32::Utf8ToUtf16(B().Win(rel)).c_str(), error);
  }
  void Exec(const std::string& rel, const std::string& sql) { ASSERT_EQ("", migfix::ExecSql(B().Host(rel), sql)); }

  // What every finished migration leaves.
  void ExpectCurrentLayout() {
    for (const char* gone : {"db", "session", "bin", "certs.pem", "UpdaterV4WorkingDirectory"})
      EXPECT_FALSE(RootHas(gone)) << gone;
    ASSERT_EQ(0, SystemDB::initialize(B().Win("data\\db\\sys.sqlite")));
    SystemDB::destroy();
    ExpectCurrentSchema(Sys());
    EXPECT_EQ("15", One(Sys(), "SELECT value FROM system_table WHERE key = 'release_version';"));
    // Each name carries its own port once, also after a step ran twice.
    EXPECT_EQ((Rows{"1|nas.example:6690", "2|nas.example:6690"}),
              Query(Sys(), "SELECT id, server_name FROM connection_table ORDER BY id;"));
    EXPECT_EQ((Rows{"1|C:\\Sync1\\", "2|F:\\Photos\\", "3|C:\\Sync3\\"}),
              Query(Sys(), "SELECT id, sync_folder FROM session_table ORDER BY id;"));
    EXPECT_EQ((Rows{"release_version|14", "rotate_cnt|50", "update_cnt|0"}),
              Query("data/db/history.sqlite", "SELECT key, value FROM config_table ORDER BY key;"));
    for (int id : {1, 2, 3}) {
      SCOPED_TRACE(id);
      BlackList2 list;
      ASSERT_EQ(0, list.Load(B().Win("data\\session\\" + std::to_string(id) + "\\conf\\blacklist.filter")));
      EXPECT_EQ(FILTER_COMMON_PREFIX, list.TestFilePath("/.KestrovaWorkingDirectory"));
      EXPECT_TRUE(RootHas("data/session/" + std::to_string(id) + "/conf/force-hash-check-list.filter"));
    }
  }
};

class WholeChain : public Chain, public ::testing::WithParamInterface<int> {};

TEST_P(WholeChain, ReachesRelease15) {
  const int release = GetParam();
  Build(Old(release));
  CaptureLog();
  ASSERT_EQ(0, Update());
  const std::string log = Log();
  for (int step = 5; step <= 13; ++step) {
    const std::string line = "Need to run updaterv" + std::to_string(step) + "\r\n";
    EXPECT_EQ(step >= release, log.find(line) != std::string::npos) << step;
  }
  EXPECT_TRUE(HasLine(log, kChain, "[INFO]", "====== Finished Client Update Progress ======", "Finished Client"));
  ExpectCurrentLayout();
  if (HasFailure()) std::cerr << log;
}

INSTANTIATE_TEST_SUITE_P(Releases, WholeChain, ::testing::Values(4, 7, 10, 12, 13),
                         [](const ::testing::TestParamInfo<int>& p) { return "Release" + std::to_string(p.param); });

// A start that fails half-way leaves what the next start needs: with the fault gone, it
// finishes.
struct Rerun {
  const char* name;
  int release;
  std::function<void(Chain&)> fault;
  std::function<void(Chain&)> after_failure;  // what the failed start left; then the fault goes
};

void PrintTo(const Rerun& r, std::ostream* os) { *os << r.name; }

class SecondStart : public Chain, public ::testing::WithParamInterface<Rerun> {
 public:
  using Chain::Exec;
  using Chain::FailAt;
  using Chain::OldRelease;
  using MigrateTest::B;
  using MigrateTest::One;
  using MigrateTest::RootHas;
};

TEST_P(SecondStart, FinishesOnceTheFaultIsGone) {
  const Rerun& r = GetParam();
  Build(Old(r.release));
  r.fault(*this);
  EXPECT_EQ(-1, Update());
  EXPECT_FALSE(RootHas("data/db"));
  EXPECT_TRUE(RootHas("session/1/conf/blacklist.filter"));
  r.after_failure(*this);
  ASSERT_EQ(0, Update());
  ExpectCurrentLayout();
}

std::vector<Rerun> Reruns() {
  return {
      // The filter copy fails after the second event pass copied the converted databases back.
      {"V11AfterItsEventPass", 11,
       [](Chain& c) { static_cast<SecondStart&>(c).FailAt("db\\filter.sqlite.v11_backup", ERROR_ACCESS_DENIED); },
       [](Chain& c) {
         auto& t = static_cast<SecondStart&>(c);
         EXPECT_EQ("11", t.OldRelease());
         EXPECT_EQ("8", t.One("session/1/db/event-db.sqlite", "SELECT value FROM config_table WHERE key = 'version';"));
         t.FailAt("db\\filter.sqlite.v11_backup", 0);
       }},
      // The history update fails after the move: the new folders go, the old layout stays.
      {"V13AtTheHistoryUpdate", 13,
       [](Chain& c) { static_cast<SecondStart&>(c).FailAt("data\\db\\history.sqlite.bkp", ERROR_ACCESS_DENIED); },
       [](Chain& c) {
         auto& t = static_cast<SecondStart&>(c);
         EXPECT_FALSE(t.RootHas("data/session"));
         EXPECT_EQ("13", t.OldRelease());
         EXPECT_TRUE(t.RootHas("db/history.sqlite"));
         t.FailAt("data\\db\\history.sqlite.bkp", 0);
       }},
      // A table left in the way makes the rebuild of release 6 fail.
      {"V5AtTheSystemUpdate", 5,
       [](Chain& c) { static_cast<SecondStart&>(c).Exec("db/sys.sqlite", "CREATE TABLE connection_table_old (a);"); },
       [](Chain& c) {
         auto& t = static_cast<SecondStart&>(c);
         EXPECT_EQ("5", t.OldRelease());
         t.Exec("db/sys.sqlite", "DROP TABLE connection_table_old;");
       }},
      // An event database that cannot be written back, after the system database was.
      {"V4AtAnEventCopyBack", 4,
       [](Chain& c) {
         auto& t = static_cast<SecondStart&>(c);
         ASSERT_TRUE(SetFileAttributesW(w32::Utf8ToUtf16(t.B().Win("session\\3\\db\\event-db.sqlite")).c_str(),
                                        FILE_ATTRIBUTE_READONLY));
       },
       [](Chain& c) {
         auto& t = static_cast<SecondStart&>(c);
         EXPECT_EQ("4", t.OldRelease());
         EXPECT_EQ((Rows{"nas.example:6690", "nas.example:6690"}),
                   migfix::QuerySql(t.B().Host("db/sys.sqlite"), "SELECT server_name FROM connection_table;"));
         ASSERT_TRUE(SetFileAttributesW(w32::Utf8ToUtf16(t.B().Win("session\\3\\db\\event-db.sqlite")).c_str(),
                                        FILE_ATTRIBUTE_NORMAL));
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Faults, SecondStart, ::testing::ValuesIn(Reruns()),
                         [](const ::testing::TestParamInfo<Rerun>& p) { return std::string(p.param.name); });

// A release past the one the chain ends at (14), or no number at all, is data the chain does not
// know: the migration fails as a failed step does, and every file of the old layout stays.
struct UnknownRelease {
  const char* name;
  const char* value;  // as SQL
};

void PrintTo(const UnknownRelease& r, std::ostream* os) { *os << r.name; }

class UnknownOldRelease : public Chain, public ::testing::WithParamInterface<UnknownRelease> {};

TEST_P(UnknownOldRelease, FailsTheMigrationAndKeepsEveryFile) {
  Build(Old(12));
  Exec("db/sys.sqlite", std::string("UPDATE system_table SET value = ") + GetParam().value +
                            " WHERE key = 'release_version';");
  const auto before = Snapshot(B().RootHost());
  CaptureLog();
  EXPECT_EQ(-1, Update());
  const std::string log = Log();
  EXPECT_EQ(before, Snapshot(B().RootHost()));
  EXPECT_FALSE(RootHas("data"));
  EXPECT_NE(std::string::npos, log.find("[ERROR] client-updater-core(")) << log;
  EXPECT_NE(std::string::npos, log.find("): Failed to run client_v2_v13 updater\r\n")) << log;
  EXPECT_EQ(std::string::npos, log.find("Need to run")) << log;
}

INSTANTIATE_TEST_SUITE_P(Values, UnknownOldRelease,
                         ::testing::Values(UnknownRelease{"Release99", "'99'"}, UnknownRelease{"Release15", "15"},
                                           UnknownRelease{"Abc", "'abc'"}, UnknownRelease{"Empty", "''"}),
                         [](const ::testing::TestParamInfo<UnknownRelease>& p) { return std::string(p.param.name); });

// Links in the old layout (a session folder, a session's conf folder, one filter file) point
// outside the per-user root: the migration passes them over with a line and what they point at
// is left exactly as it was.
TEST_F(Chain, LinksOfTheOldLayoutAreSkippedAndWhatTheyPointAtStaysAsItWas) {
  Build(Old(4));
  const std::string outside = root_ + "/outside";
  std::filesystem::create_directories(outside);
  auto move_out = [&](const std::string& rel, const std::string& name) {
    std::filesystem::rename(B().Host(rel), outside + "/" + name);
    std::filesystem::create_symlink(outside + "/" + name, B().Host(rel));
  };
  move_out("session/3", "session3");
  move_out("session/2/conf", "conf2");
  move_out("session/1/conf/whitelist.filter", "whitelist1");
  const auto before = Snapshot(outside);
  ASSERT_FALSE(before.empty());
  CaptureLog();
  ASSERT_EQ(0, Update());
  const std::string log = Log();
  EXPECT_EQ(before, Snapshot(outside));
  EXPECT_FALSE(RootHas("data/session/3"));
  EXPECT_FALSE(RootHas("data/session/2"));
  EXPECT_TRUE(RootHas("data/session/1/conf/blacklist.filter"));
  EXPECT_FALSE(RootHas("data/session/1/conf/whitelist.filter"));
  for (const std::string& path :
       {B().Win("session/3"), B().Win("session/2/conf"), B().RootWin() + "/session/1/conf/whitelist.filter"}) {
    const std::string line = "Skipped [" + path + "]: a link of the old layout is not followed.";
    EXPECT_NE(std::string::npos, log.find(line)) << line << "\n" << log;
  }
}

}  // namespace
