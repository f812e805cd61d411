// The driver and the old-layout chain: which layout leads where, what the log says, and what
// is removed from the root.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "client-updater-core.h"
#include "migrate_fixture.h"
#include "win32.h"

namespace {

using migfix::Layout;
using migtest::MigrateTest;
using migtest::Rows;

// One expected log line. The text may hold the placeholders that Fill replaces; near is a shorter
// piece of the same line that is handed to HasLine along with it.
struct Line {
  const char* file;
  const char* tag;
  std::string text;
  const char* near;
};

struct Case {
  const char* name;
  // A function and not a ready Layout, so each test makes its own description when it runs.
  std::function<Layout()> layout;
  // May be null. It runs before the snapshots are taken, so damage done here belongs to the
  // starting state and does not count as a change.
  std::function<void(MigrateTest&)> prepare;  // after the build
  int result;
  std::vector<Line> lines;       // each pinned whole
  // Searched for as they stand: these strings do not pass through Fill, so a placeholder here
  // would match nothing but its own braces.
  std::vector<std::string> not_in_log;
  // May be null. It looks at the files once Update has returned and the log has been compared.
  std::function<void(MigrateTest&)> check;
};

// GoogleTest finds this overload by the argument's type and shows a case by its name; without it
// the parameter would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Passed to HasLine as the source of a message: the driver itself, the chain for the old layout,
// and the sequence for the layout under data.
const char kCore[] = "client-updater-core.cpp";
const char kChain[] = "client-updater-v2-v13.cpp";
const char kSeq[] = "client-updater-sequence.cpp";

// A layout of the given release with the other fields at their defaults. Cases then change single
// fields, such as stored_release, to make the files and the recorded release disagree.
Layout Old(int release) {
  Layout l;
  l.release = release;
  return l;
}

// Overwrites bytes in the middle of the second page of a host file.
void DamageSecondPage(const std::string& host) {
  // Without O_CREAT a missing file fails the assertion below instead of being made. ASSERT leaves
  // this function and not the test that called it, so the failure is recorded and the test goes
  // on.
  int fd = open(host.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // With SQLite's default page size of 4096 bytes, offset 4096 is the first byte of page 2. The
  // junk covers bytes 4096 to 4607, so page 1 with the file header stays intact and the damage
  // shows up only when the content is checked.
  std::string junk(512, '\x5a');
  ASSERT_EQ(static_cast<ssize_t>(junk.size()), pwrite(fd, junk.data(), junk.size(), 4096));
  close(fd);
}

// Runs one Case per test. The hooks of a Case take a MigrateTest&, and their casts to Driver& hold
// because the test below passes its own fixture to them.
class Driver : public MigrateTest, public ::testing::WithParamInterface<Case> {
 public:
  // "{root}" stands for the per-user root, "{pid}" for this process's id.
  std::string Fill(std::string text) {
    // Each round searches from the start again until no placeholder is left; it ends because the
    // inserted path does not contain the placeholder itself. The 6 here and the 5 below are the
    // placeholders' lengths, braces included.
    for (size_t at; (at = text.find("{root}")) != std::string::npos;) text.replace(at, 6, B().RootWin());
    for (size_t at; (at = text.find("{pid}")) != std::string::npos;)
      text.replace(at, 5, std::to_string(GetCurrentProcessId()));
    return text;
  }
  // A table row may name this fixture's helpers.
  using MigrateTest::B;
  using MigrateTest::One;
  using MigrateTest::RootHas;
  using MigrateTest::Snapshot;
};

// Builds the layout, lets the case disturb it, runs Update once and then compares the result, the
// log and the files, in that order.
TEST_P(Driver, LayoutLeadsToItsResult) {
  const Case& c = GetParam();
  Build(c.layout());
  if (c.prepare) c.prepare(*this);
  const auto before = Snapshot(B().RootHost());
  const auto legacy_before = Snapshot(B().LegacyHost());
  // The capture begins after the build and the preparation, so the text compared below is that of
  // the driver's run.
  CaptureLog();
  int result;
  {
    // The block ends the driver's life before the log is read and the files are examined, so
    // whatever its destructor does is included in both.
    ClientUpdaterCore core;
    result = core.Update();
  }
  const std::string log = Log();
  EXPECT_EQ(c.result, result);
  // Expected for each layout, also where nothing is upgraded or the run fails.
  EXPECT_TRUE(HasLine(log, kCore, "[INFO]", "ClientUpdaterCore::Update start", "Update start"));
  for (const Line& l : c.lines) EXPECT_TRUE(HasLine(log, l.file, l.tag, Fill(l.text), l.near));
  for (const std::string& s : c.not_in_log) EXPECT_EQ(std::string::npos, log.find(s)) << s;
  if (c.check) c.check(*this);
  // A missing line is hard to place without its neighbours, so a failed case prints the whole log.
  if (HasFailure()) std::cerr << log;
  // The name of a case switches this comparison on: a case called "...FailsTheCheck" must leave
  // both folders exactly as they were. Renaming such a case drops the comparison without any
  // message. Other failing cases are not held to it.
  if (c.result < 0 && std::string(c.name).find("FailsTheCheck") != std::string::npos) {
    EXPECT_EQ(before, Snapshot(B().RootHost()));
    EXPECT_EQ(legacy_before, Snapshot(B().LegacyHost()));
  }
}

// Every call of the layer on a place below the root fails from now on.
void FailAt(Driver& d, const std::string& rel) {
  // Win turns the relative path into a full Windows path. The error is access denied and not file
  // not found, so a step meets a place it may not use instead of a missing one.
  w32::SetPathFailure(w32::Utf8ToUtf16(d.B().Win(rel)).c_str(), ERROR_ACCESS_DENIED);
}

// Shared by the two cases where the chain finds nothing to upgrade: a fresh installation, and a
// legacy folder without a conf file.
const std::string kNoData = "ClientUpdater: System DB and Session folder does not exist, terminating upgrade progress.";

// Old(n) decides which files and tables are built and, unless stored_release is set, the release
// recorded in the database. Below 14 the folders db and session lie directly under the root, from
// 14 on they lie under data. The cases that mix the two show that the place picks the route: the
// chain for the old layout, the sequence for data.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  // With release 0 the builder writes app/conf and no database or session. Update returns 0 at
  // once, without its finishing line, and must not create data.
  cases.push_back({"FreshInstallation", [] { return Old(0); }, nullptr, 0,
                   {{kChain, "[INFO]", kNoData, "terminating upgrade progress"}},
                   {"Update finished", "Need to run"},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     EXPECT_FALSE(d.RootHas("data"));
                     EXPECT_TRUE(d.RootHas("app/conf/blacklist.filter"));
                   }});
  // One step from 14 to 15. The builder's table for 14 lacks ssl_cert_fingerprint, so a count of 1
  // shows that the upgrade added it, and added it once.
  cases.push_back({"CurrentLayoutAt14", [] { return Old(14); }, nullptr, 0,
                   {{kCore, "[INFO]", "ClientUpdaterCore::Update finished", "Update finished"}},
                   {"ClientUpdater v2-v13 Starting"},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     EXPECT_EQ("15", d.One("data/db/sys.sqlite",
                                           "SELECT value FROM system_table WHERE key = 'release_version';"));
                     EXPECT_EQ("1", d.One("data/db/sys.sqlite",
                                          "SELECT count(*) FROM pragma_table_info('connection_table') "
                                          "WHERE name = 'ssl_cert_fingerprint';"));
                     // Both backup names must be gone after a successful run.
                     EXPECT_FALSE(d.RootHas("data/db/sys.sqlite.bak"));
                     EXPECT_FALSE(d.RootHas("data/db/sys.sqlite.fingerprint_bak"));
                   }});
  // The recorded release is already 15, yet the column is missing: the driver has to notice this
  // from the table itself and not from the release number.
  cases.push_back({"CurrentLayoutAt15WithoutTheColumn",
                   [] {
                     Layout l = Old(15);
                     l.fingerprint = false;
                     return l;
                   },
                   nullptr, 0, {{kCore, "[INFO]", "ClientUpdaterCore::Update finished", "Update finished"}}, {},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     // The builder's table for 15 has 33 columns without the fingerprint. The new
                     // one is the 34th, and as cid counts from 0 its cid is 33. The default reads
                     // as two quote characters because dflt_value holds the SQL text of the
                     // default.
                     EXPECT_EQ("34|ssl_cert_fingerprint|TEXT|''",
                               d.One("data/db/sys.sqlite",
                                     "SELECT (SELECT count(*) FROM pragma_table_info('connection_table')), name, type, "
                                     "dflt_value FROM pragma_table_info('connection_table') WHERE cid = 33;"));
                     EXPECT_EQ("15", d.One("data/db/sys.sqlite",
                                           "SELECT value FROM system_table WHERE key = 'release_version';"));
                     // The rows are those the file had.
                     EXPECT_EQ("1|nas.example|", d.One("data/db/sys.sqlite",
                                                       "SELECT id, server_name, ssl_cert_fingerprint FROM "
                                                       "connection_table;"));
                   }});
  // Here the result and the log are compared; that the file keeps its bytes is the subject of
  // MigratedFileIsLeftAlone.
  cases.push_back({"CurrentLayoutAt15IsSkipped",
                   [] {
                     Layout l = Old(15);
                     l.fingerprint = true;
                     return l;
                   },
                   nullptr, 0, {{kCore, "[INFO]", "ClientUpdaterCore::Update finished", "Update finished"}}, {},
                   nullptr});
  // A database with no session folder beside it holds nothing to migrate: it is renamed with the
  // process id as its suffix, and no step runs.
  cases.push_back({"OldDatabaseWithoutSessionsIsSetAside",
                   [] {
                     Layout l = Old(9);
                     l.sessions.clear();
                     return l;
                   },
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     // Clearing the sessions is not enough, because the builder makes an empty
                     // session folder for each layout from release 4 on.
                     std::filesystem::remove_all(d.B().Host("session"));
                   },
                   0,
                   {{kChain, "[INFO]",
                     std::string("Rename System DB from '") + "{root}\\db\\sys.sqlite" + "' to '" +
                         "{root}\\db\\sys.sqlite.{pid}" + "'",
                     "Rename System DB from"}},
                   {"Update finished", "Failed"},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     // The renamed file lay inside db, so it goes too when that folder is removed.
                     EXPECT_FALSE(d.RootHas("db"));
                     EXPECT_FALSE(d.RootHas("data"));
                   }});
  // SQLite opens a file of zero bytes as a valid empty database, so the integrity check has to
  // look at the size on its own.
  cases.push_back({"EmptyDatabaseFailsTheCheck", [] { return Old(7); },
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     testsupport::WriteHostFile(d.B().Host("db/sys.sqlite"), "");
                   },
                   -1,
                   {{kChain, "[ERROR]", "DB size = 0.", "DB size = 0"},
                    {kChain, "[ERROR]", std::string("Failed to DBIntegrityCheck at [") + "{root}\\db\\sys.sqlite" + "]",
                     "Failed to DBIntegrityCheck"},
                    {kCore, "[ERROR]", "Failed to run client_v2_v13 updater", "client_v2_v13"}},
                   {"Need to run"}, nullptr});
  cases.push_back({"DamagedDatabaseFailsTheCheck",
                   [] {
                     Layout l = Old(7);
                     // 58 extra rows with more than 200 characters each come to over 11600 bytes,
                     // so the file reaches well past the second page that is damaged. With folder
                     // set to false these sessions get rows but no folders.
                     for (int i = 2; i < 60; ++i) {
                       migfix::Sess s;
                       s.id = i;
                       s.sync_folder = "C:\\Sync" + std::to_string(i) + "\\" + std::string(200, 'x');
                       s.folder = false;
                       l.sessions.push_back(s);
                     }
                     // The legacy folder is there to show that a failed check comes before its
                     // removal: the log must not speak of it, and its snapshot must not change.
                     l.legacy = true;
                     return l;
                   },
                   [](MigrateTest& t) { DamageSecondPage(static_cast<Driver&>(t).B().Host("db/sys.sqlite")); }, -1,
                   {{kChain, "[ERROR]", std::string("Failed to DBIntegrityCheck at [") + "{root}\\db\\sys.sqlite" + "]",
                     "Failed to DBIntegrityCheck"}},
                   {"Remove AppData", "Need to run"}, nullptr});
  // The database is sound but has no release_version row, so the chain cannot tell where to enter
  // and gives up instead of assuming a release.
  cases.push_back({"NoReleaseKey",
                   [] {
                     Layout l = Old(7);
                     l.release_key = false;
                     return l;
                   },
                   nullptr, -1, {{kChain, "[ERROR]", "Failed to get release_version from system DB.", "get release_version"}},
                   {"GetSystemDBVersion:"}, nullptr});
  // The session folder alone makes the root count as an old layout, so the run fails at the
  // missing database and is not taken for a fresh installation.
  cases.push_back({"SessionsWithoutDatabase",
                   [] {
                     Layout l = Old(7);
                     l.sys_db = false;
                     return l;
                   },
                   nullptr, -1, {{kChain, "[ERROR]", "Failed to get release_version from system DB.", "get release_version"}},
                   {},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     // Reading the release of a missing file makes none.
                     EXPECT_FALSE(d.RootHas("db/sys.sqlite"));
                     EXPECT_TRUE(d.RootHas("session/1/db/event-db.sqlite"));
                   }});
  // A step that fails (here V7 cannot make its working copy) stops the chain at its release.
  cases.push_back({"Release7StopsWhereItsStepFails", [] { return Old(7); },
                   [](MigrateTest& t) { FailAt(static_cast<Driver&>(t), "db\\sys.sqlite.v6_backup"); }, -1,
                   {{kChain, "[INFO]", "Need to run updaterv7", "updaterv7"},
                    {kChain, "[ERROR]", "====== Failed to Exec Client Updater UpdaterV7. ======", "UpdaterV7. ="},
                    {kCore, "[ERROR]", "Failed to run client_v2_v13 updater", "client_v2_v13"}},
                   {"Need to run updaterv8", "Need to run updaterv6", "Finished Client Update"},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     // Nothing is removed when the chain fails.
                     EXPECT_TRUE(d.RootHas("db/sys.sqlite"));
                     EXPECT_TRUE(d.RootHas("session/1/db/event-db.sqlite"));
                     // The step that starts from release 7 is UpdaterV7. As it failed, the
                     // recorded release is unchanged and another run would enter at the same step.
                     EXPECT_EQ("7", d.One("db/sys.sqlite",
                                          "SELECT value FROM system_table WHERE key = 'release_version';"));
                   }});
  // The builder writes databases from release 4 on, so the tables of 4 are used and 3 is recorded.
  // Release 3 leads to UpdaterV4, which fails without a "Need to run" line before it.
  cases.push_back({"Release3EntersAtV4",
                   [] {
                     Layout l = Old(4);
                     l.stored_release = 3;
                     return l;
                   },
                   [](MigrateTest& t) { FailAt(static_cast<Driver&>(t), "UpdaterV4WorkingDirectory"); }, -1,
                   {{kChain, "[ERROR]", "====== Failed to Exec Client Updater UpdaterV4. ======", "UpdaterV4. ="}},
                   {"Need to run updaterv"}, nullptr});
  // The failure line of V12 ends in five equals signs where those of the other steps end in six.
  // Five are also the start of six, so the longer form is ruled out separately in the list of
  // absent texts.
  cases.push_back({"Release12ClosesWithFiveSigns", [] { return Old(12); },
                   [](MigrateTest& t) { FailAt(static_cast<Driver&>(t), "db\\sys.sqlite.v12_backup"); }, -1,
                   {{kChain, "[INFO]", "Need to run updaterv12", "updaterv12"},
                    {kChain, "[ERROR]", "====== Failed to Exec Client Updater UpdaterV12. =====", "UpdaterV12. ="}},
                   {"UpdaterV12. ======", "updaterv11", "updaterv13"}, nullptr});
  // Release 14 is recorded but the files lie in the old places. The chain has no step left to run,
  // yet it finishes with 0 and still removes the old entries.
  cases.push_back({"OldLayoutAt14RunsNoStep",
                   [] {
                     Layout l = Old(13);
                     l.stored_release = 14;
                     l.obsolete = {"bin", "certs.pem"};
                     return l;
                   },
                   nullptr, 0, {{kChain, "[INFO]", "====== Finished Client Update Progress ======", "Finished Client"}},
                   {"Need to run", "Update finished"},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     for (const char* gone : {"db", "session", "bin", "certs.pem"}) EXPECT_FALSE(d.RootHas(gone)) << gone;
                     EXPECT_TRUE(d.RootHas("app/conf"));
                   }});
  // When an old layout exists, the legacy folder beside it is removed and not converted; the chain
  // then runs from release 7 to its end.
  cases.push_back({"LegacyBesideOldLayoutIsRemoved",
                   [] {
                     Layout l = Old(7);
                     l.legacy = true;
                     return l;
                   },
                   nullptr, 0,
                   {{kChain, "[INFO]", "Remove AppData\\Roaming\\Tessary folder.", "Remove AppData"},
                    {kChain, "[INFO]", "Need to run updaterv7", "updaterv7"},
                    {kChain, "[INFO]", "====== Finished Client Update Progress ======", "Finished Client"}},
                   {"V2 and V3"},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     struct stat st;
                     EXPECT_NE(0, lstat(d.B().LegacyHost().c_str(), &st));
                   }});
  // The legacy folder has a database but an empty conf folder. That counts as no data, and the
  // folder is left in place.
  cases.push_back({"LegacyWithoutConfIsNotMigrated",
                   [] {
                     Layout l = Old(0);
                     l.legacy = true;
                     l.legacy_conf = Layout::kNoConf;
                     return l;
                   },
                   nullptr, 0, {{kChain, "[INFO]", kNoData, "terminating upgrade progress"}}, {"V2 and V3", "not built"},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     struct stat st;
                     EXPECT_EQ(0, lstat((d.B().LegacyHost() + "/db/event-db.sqlite").c_str(), &st));
                   }});
  // A conf file under the name client.conf.old is enough to lead to the V2 and V3 step. When that
  // step fails, Update returns -1 and the legacy files stay.
  cases.push_back({"LegacyWithOldConfReachesItsStandIn",
                   [] {
                     Layout l = Old(0);
                     l.legacy = true;
                     l.legacy_conf = Layout::kConfOld;
                     return l;
                   },
                   nullptr, -1,
                   {{kChain, "[ERROR]", "UpdaterV2AndV3 is not built yet; the data stays at its release.", "not built yet"},
                    {kChain, "[ERROR]", "====== Failed to Exec Client Updater V2 and V3. ======", "V2 and V3. ="}},
                   {},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     struct stat st;
                     EXPECT_EQ(0, lstat((d.B().LegacyHost() + "/conf/client.conf.old").c_str(), &st));
                   }});
  // The opposite mix: files under data, but a recorded release of 13. The sequence does not accept
  // a release below 14 there and stops without changing the number.
  cases.push_back({"CurrentLayoutAt13", [] {
                     Layout l = Old(14);
                     l.stored_release = 13;
                     return l;
                   },
                   nullptr, -1,
                   {{kSeq, "[ERROR]", "Update failed: unexpect status of database.", "unexpect status"},
                    {kCore, "[ERROR]", "Fail to finish updater sequence", "Fail to finish"}},
                   {"Update finished"},
                   [](MigrateTest& t) {
                     auto& d = static_cast<Driver&>(t);
                     EXPECT_EQ("13", d.One("data/db/sys.sqlite",
                                           "SELECT value FROM system_table WHERE key = 'release_version';"));
                     EXPECT_TRUE(d.RootHas("data/db/filter.sqlite"));
                   }});
  return cases;
}

// The case names become test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, Driver, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Release 15 with the column: no step runs and the file stays byte for byte.
TEST_F(MigrateTest, MigratedFileIsLeftAlone) {
  Layout l;
  l.release = 15;
  l.fingerprint = true;
  Build(l);
  const auto before = Snapshot(B().RootHost());
  ClientUpdaterCore core;
  EXPECT_EQ(0, core.Update());
  EXPECT_EQ(before, Snapshot(B().RootHost()));
}

// The root after the removal of the old entries: app, data, log and the pid files stay, as
// does whatever else the root holds.
TEST_F(MigrateTest, RemoveObsoleteEntriesRemovesExactlyItsList) {
  Layout l;
  l.release = 14;
  l.obsolete = {"bin",   "conf",       "config",      "db",        "help",      "images",    "installer",
                "log_template", "session", "texts",    "tmp",       "tmp_images", "uninstaller", "certs.pem",
                "brisel", "brisel_v1",  "brisel_v2",   "brisel_v3", "brisel_v4", "brisel_v5", "brisel_v6",
                "brisel_v7"};
  Build(l);
  // These must survive. The name brisel_v8 is one past the last listed number and shows that
  // entries are matched by exact name and not by prefix.
  for (const char* keep : {"log/ui.log", "ui.pid", "daemon.pid", "kintrel.pid", "brisel_v8/x", "notes.txt"}) {
    std::filesystem::create_directories(std::filesystem::path(B().Host(keep)).parent_path());
    testsupport::WriteHostFile(B().Host(keep), "keep");
  }
  ClientUpdaterCore core;
  EXPECT_EQ(0, core.RemoveObsoleteEntries());
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(B().RootHost())) left.insert(e.path().filename().string());
  // Comparing the whole set catches both an entry that was left and one that was removed too much.
  EXPECT_EQ((std::set<std::string>{"app", "data", "log", "ui.pid", "daemon.pid", "kintrel.pid", "brisel_v8",
                                   "notes.txt"}),
            left);
  EXPECT_TRUE(RootHas("data/db/sys.sqlite"));
}

// One entry that cannot be removed is logged, the others still go, and the result stays 0.
TEST_F(MigrateTest, FailedRemovalIsLoggedAndTheOthersGoOn) {
  Layout l;
  l.release = 0;
  l.obsolete = {"bin", "conf", "texts"};
  Build(l);
  ScratchMount m;
  std::string why;
  if (!m.Mount(B().Host("conf"), why)) GTEST_SKIP() << "cannot mount a scratch volume: " << why;
  // Written after the mount, so the file lies on the mounted volume and not in the folder beneath
  // it.
  testsupport::WriteHostFile(B().Host("conf/inside"), "x");
  CaptureLog();
  ClientUpdaterCore core;
  EXPECT_EQ(0, core.RemoveObsoleteEntries());
  const std::string log = Log();
  EXPECT_TRUE(HasLine(log, kCore, "[ERROR]", "Failed to remove [" + B().Win("conf") + "]", "Failed to remove ["));
  EXPECT_FALSE(RootHas("bin"));
  EXPECT_FALSE(RootHas("texts"));
  EXPECT_TRUE(RootHas("conf/inside"));
}

}  // namespace
