// The legacy layout under the roaming application data: its conversion into the old layout at
// release 4, the per-session client.conf, failures that leave it for the next start, and whole
// migrations to release 15.
#include <sys/stat.h>

#include <functional>

#include "client-updater-core.h"
#include "client-updater-v2-v13.h"
#include "config.h"
#include "migrate_fixture.h"
#include "system-db.h"
#include "updater-v3.h"
#include "win32.h"

namespace {

using migfix::Layout;
using migtest::MigrateTest;
using migtest::Rows;

// Both paths are relative to the per-user root and name places in the old layout, where the legacy
// step alone leaves its result. The whole-chain tests read data/db/sys.sqlite instead.
const char kSys[] = "db/sys.sqlite";
const char kConf[] = "session/1/conf/client.conf";

// Release 0 keeps the builder from writing an old or current layout, so the legacy folder is the
// only source of data unless a test sets another release afterwards.
Layout Legacy(Layout::LegacyConf conf = Layout::kConf) {
  Layout l;
  l.release = 0;
  l.legacy = true;
  l.legacy_conf = conf;
  return l;
}

// The using-declarations make these fixture helpers public here, because the check functions in
// the case table are lambdas outside the class and reach them through a LegacyTest reference.
class LegacyTest : public MigrateTest {
 public:
  using MigrateTest::One;
  using MigrateTest::Query;
  using MigrateTest::ReadAll;
  using MigrateTest::RootHas;

  // An empty rel asks about the legacy folder itself. lstat does not follow links, so a link whose
  // target is gone still counts as present.
  bool LegacyHas(const std::string& rel) const {
    struct stat st;
    return lstat((builder_->LegacyHost() + (rel.empty() ? "" : "/" + rel)).c_str(), &st) == 0;
  }
  // Runs the legacy conversion by itself with a fresh record, so a success stops at release 4.
  // Update() below runs the whole chain on to release 15.
  int Step() {
    ClientUpdaterV2V13 record;
    return UpdaterV2AndV3(record);
  }
  int Update() {
    ClientUpdaterCore core;
    return core.Update();
  }
  std::string ConfText() { return ReadAll(B().Host(kConf)); }
  // Masks off the file type and keeps the permission bits. A missing file gives 0, so a comparison
  // with 0600 fails for it as well.
  static mode_t Mode(const std::string& host) {
    struct stat st;
    return stat(host.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
};

// --- the step on its own: what the old client.conf becomes -----------------------------------------

struct Case {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Adjusts the default legacy layout before it is built; check then runs after the step has
  // succeeded and the expectations common to all cases were tested.
  std::function<void(Layout&)> change;
  std::function<void(LegacyTest&)> check;
};

// Found by GoogleTest through argument-dependent lookup, so a failing case is reported by its name
// rather than as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LegacyCase : public LegacyTest, public ::testing::WithParamInterface<Case> {};

TEST_P(LegacyCase, BecomesTheOldLayoutAtRelease4) {
  Layout l = Legacy();
  GetParam().change(l);
  Build(l);
  // Fatal on failure, since the queries below need the databases that a successful step makes.
  ASSERT_EQ(0, Step());
  EXPECT_EQ("4", One(kSys, "SELECT value FROM system_table WHERE key = 'release_version';"));
  // A successful conversion consumes its source: the legacy folder itself must be gone, not only
  // its contents.
  EXPECT_FALSE(LegacyHas(""));
  EXPECT_FALSE(RootHas("UpdaterV2V3WorkingDirectory"));
  for (const char* rel : {"session/1/db/event-db.sqlite", "session/1/db/file-status.sqlite", "session/1/db/sign",
                          "session/1/log", kConf})
    EXPECT_TRUE(RootHas(rel)) << rel;
  GetParam().check(*this);
}

std::vector<Case> Cases() {
  return {
      {"LinkedConf", [](Layout&) {},
       [](LegacyTest& t) {
         EXPECT_EQ("1|2|nas.example|192.0.2.7|6690|LAN|ann|JX1|login-text|40|1|0",
                   t.One(kSys, "SELECT id, conn_mode, server_name, server_ip, server_port, zephrel_mode, username, "
                               "jx_id, session, protocol_version, linked, use_tunnel FROM connection_table;"));
         EXPECT_EQ("1", t.One(kSys, "SELECT value FROM system_table WHERE key = 'linked';"));
         // Attribute 7 has bits 2 and 4 set, for a session run by the daemon and the open folder,
         // and bit 16 clear, so it is not read-only. The login text is stored here as well as in
         // the connection row.
         EXPECT_EQ("1|1|home|login-text|7|0|0|0|C:\\Sync\\|desk",
                   t.One(kSys, "SELECT id, conn_id, share_name, session, attribute, view_id, status, error, "
                               "sync_folder, computer_name FROM session_table;"));
         // Compares the whole table in key order, so an extra or missing key fails too. Proxy
         // settings are written even when unused: empty texts, with 0 for the port and the flags.
         EXPECT_EQ((Rows{"computer_name|desk", "linked|1", "proxy_domain|", "proxy_host|", "proxy_ip|", "proxy_pass|",
                         "proxy_port|0", "proxy_user|", "release_version|4", "use_proxy|0", "use_sys_proxy|0"}),
                   t.Query(kSys, "SELECT key, value FROM system_table ORDER BY key;"));
       }},
      {"OldConfIsUnlinked", [](Layout& l) { l.legacy_conf = Layout::kConfOld; },
       [](LegacyTest& t) {
         // The linked state is kept twice, in the connection row and as a system_table key, and
         // both must become 0 for this kind of conf.
         EXPECT_EQ("0", t.One(kSys, "SELECT linked FROM connection_table;"));
         EXPECT_EQ("0", t.One(kSys, "SELECT value FROM system_table WHERE key = 'linked';"));
       }},
      {"ServerIdWins",
       [](Layout& l) { l.legacy_set = {{"serverID", "\"RELAY7\""}, {"serverName", "\"192.0.2.7\""}}; },
       [](LegacyTest& t) { EXPECT_EQ("3|RELAY7", t.One(kSys, "SELECT conn_mode, server_name FROM connection_table;")); }},
      {"NameEqualToAddress", [](Layout& l) { l.legacy_set = {{"serverName", "\"192.0.2.7\""}}; },
       [](LegacyTest& t) {
         // The mode follows from how the server is named: 1 when the name equals the address, 2
         // when it differs. A serverID takes precedence: the case above also has name and address
         // equal, yet gives 3 and stores RELAY7 as the name.
         EXPECT_EQ("1|192.0.2.7", t.One(kSys, "SELECT conn_mode, server_name FROM connection_table;"));
       }},
      {"NameOtherThanAddress", [](Layout&) {},
       [](LegacyTest& t) {
         EXPECT_EQ("2|nas.example", t.One(kSys, "SELECT conn_mode, server_name FROM connection_table;"));
       }},
      {"WatchWithSlashes", [](Layout& l) { l.legacy_set = {{"watch", "\"C:/Users/me/Sync\""}}; },
       [](LegacyTest& t) {
         // Slashes become backslashes and the database form gains a trailing one: C:/Users/me/Sync
         // is stored as C:\Users\me\Sync\. The new conf, checked next, has the same path without
         // the trailing backslash.
         EXPECT_EQ("C:\\Users\\me\\Sync\\", t.One(kSys, "SELECT sync_folder FROM session_table;"));
         EXPECT_NE(std::string::npos, t.ConfText().find("watch=\"C:\\Users\\me\\Sync\"\r\n"));
       }},
      {"MissingPort", [](Layout& l) { l.legacy_unset = {"port"}; },
       [](LegacyTest& t) {
         EXPECT_EQ("0", t.One(kSys, "SELECT server_port FROM connection_table;"));
         // A missing port is written out as 0 rather than left out of the conf. The line breaks on
         // both sides tie the match to a whole line.
         EXPECT_NE(std::string::npos, t.ConfText().find("\r\nport=\"0\"\r\n"));
       }},
      {"PortTakesItsLeadingNumber", [](Layout& l) { l.legacy_set = {{"port", "\"8443x\""}}; },
       [](LegacyTest& t) {
         // The digits at the start are taken and the rest is dropped, so 8443x gives 8443 in the
         // database and in the conf alike.
         EXPECT_EQ("8443", t.One(kSys, "SELECT server_port FROM connection_table;"));
         EXPECT_NE(std::string::npos, t.ConfText().find("\r\nport=\"8443\"\r\n"));
       }},
      {"EventDatabaseWithoutVersion", [](Layout&) {},
       [](LegacyTest& t) {
         const std::string ev = "session/1/db/event-db.sqlite";
         EXPECT_EQ("2", t.One(ev, "SELECT value FROM config_table WHERE key = 'version';"));
         // Column ids count from 0, so the 13 original columns are 0 to 12 and the five added by
         // the upgrade start at 13. The coalesce turns an absent default into the text NULL.
         EXPECT_EQ((Rows{"macHash|TEXT|NULL", "windowsHash|TEXT|NULL", "linuxHash|TEXT|NULL", "kvelHash|TEXT|NULL",
                         "inode|INTEGER|NULL"}),
                   t.Query(ev, "SELECT name, type, coalesce(dflt_value, 'NULL') FROM pragma_table_info('eventinfo') "
                               "WHERE cid >= 13;"));
         // The row that was there before the upgrade must survive it with its values unchanged.
         EXPECT_EQ("1|a.txt|sig/1", t.One(ev, "SELECT id, path, signPath FROM eventinfo;"));
       }},
      {"EventDatabaseAtVersion2IsLeftAlone",
       [](Layout& l) {
         // The version row claims 2 while the table still has its 13 original columns. That the
         // count stays 13 shows the upgrade is decided by the stored version, not by looking at
         // the columns.
         l.legacy_version_row = true;
         l.legacy_version = 2;
       },
       [](LegacyTest& t) {
         const std::string ev = "session/1/db/event-db.sqlite";
         EXPECT_EQ("2", t.One(ev, "SELECT value FROM config_table WHERE key = 'version';"));
         EXPECT_EQ("13", t.One(ev, "SELECT count(*) FROM pragma_table_info('eventinfo');"));
       }},
      // Values reach SQL whole and quoted: a quote, and one past the 1023 bytes of old buffers.
      {"LongAndQuotedValues",
       [](Layout& l) { l.legacy_set = {{"user", "\"o'" + std::string(1500, 'u') + "\""}, {"client", "a\"b'c"}}; },
       [](LegacyTest& t) {
         // The value is 1502 bytes long, the two leading characters and 1500 more, and its single
         // quote would end an SQL literal early if it were not escaped.
         EXPECT_EQ("o'" + std::string(1500, 'u'), t.One(kSys, "SELECT username FROM connection_table;"));
         EXPECT_EQ("a\"b'c", t.One(kSys, "SELECT value FROM system_table WHERE key = 'computer_name';"));
         EXPECT_EQ("a\"b'c", t.One(kSys, "SELECT computer_name FROM session_table;"));
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Conf, LegacyCase, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// --- the new per-session client.conf -------------------------------------------------------------

TEST_F(LegacyTest, NewConfHoldsItsPairsInKeyOrderAndReadsBack) {
  Layout l = Legacy();
  // The first value is single-quoted because it contains a double quote. The second contains both
  // kinds of quote and therefore stands without any around it.
  l.legacy_set = {{"user", "'a\"b'"}, {"serverName", "x\"y'z"}};
  Build(l);
  ASSERT_EQ(0, Step());
  // The expected location entries use forward slashes, so the folder obtained in Windows form is
  // converted before it is put into the text.
  std::string local = w32::Utf16ToUtf8(ClientUpdaterV3().local_appdata.c_str());
  for (char& c : local)
    if (c == '\\') c = '/';
  // Keys sort by byte value, so capitals come before small letters and UseTunnel precedes client.
  // Values are in double quotes, in single quotes when they contain a double one, and bare when
  // they contain both. The bin/.. parts must stay unresolved, since the comparison is textual.
  const std::string want =
      "ProxyPassword=\"\"\r\nProxySrvIP=\"\"\r\nProxySrvPort=\"0\"\r\nProxyUsrName=\"\"\r\nTunnelSrvIP=\"\"\r\n"
      "TunnelSrvPort=\"0\"\r\nUseProxy=\"false\"\r\nUseSSL=\"false\"\r\nUseSysProxy=\"false\"\r\nUseTunnel=\"false\"\r\n"
      "client=\"desk\"\r\n"
      "conf_loc=\"" + local + "/Tessary/bin/../session/1/conf\"\r\n"
      "db_loc=\"" + local + "/Tessary/bin/../session/1/db\"\r\n"
      "log_loc=\"" + local + "/Tessary/bin/../session/1/log\"\r\n"
      "port=\"6690\"\r\nproto_version=\"40\"\r\nserver=\"192.0.2.7\"\r\n"
      "serverName=x\"y'z\r\n"
      "session=\"login-text\"\r\n"
      "session_loc=\"" + local + "/Tessary/session/1\"\r\n"
      "user='a\"b'\r\n"
      "watch=\"C:\\Sync\"\r\n";
  EXPECT_EQ(want, ConfText());
  Config back;
  // Reads the file through the ordinary Config parser, which shows that the three quoting forms
  // can be undone and not merely that the text looks right.
  ASSERT_EQ(0, back.read(B().Win(kConf)));
  int n = 0;
  for (const auto& kv : back) {
    ++n;
    (void)kv;
  }
  // One entry for each of the 22 lines in the expected text, so no line was lost or merged in
  // reading.
  EXPECT_EQ(22, n);
  EXPECT_EQ("a\"b", std::string(back["user"].c_str_utf8()));
  EXPECT_EQ("x\"y'z", std::string(back["serverName"].c_str_utf8()));
  EXPECT_EQ("C:\\Sync", std::string(back["watch"].c_str_utf8()));
  EXPECT_EQ(local + "/Tessary/session/1", std::string(back["session_loc"].c_str_utf8()));
  // It carries the login session: the owner's only, the copy too.
  EXPECT_EQ(0600u, Mode(B().Host(kConf)));
}

TEST_F(LegacyTest, WrittenConfIsTheOwnersOnly) {
  MakeDir("w");
  ClientUpdaterV3 v3;
  OldConf conf;
  conf.session = "login-text";
  // Calls the writer directly, so the mode is checked on the file as first written, before any
  // copy into the session's folder could change it.
  ASSERT_EQ(0, v3.WriteNewConf(conf, ustring("C:\\w\\client.conf.new")));
  EXPECT_EQ(0600u, Mode(Host("w/client.conf.new")));
}

// --- failures ------------------------------------------------------------------------------------

size_t At(const std::string& log, const std::string& text) { return log.find(text); }

TEST_F(LegacyTest, MalformedOldConfFailsAndLeavesTheLegacyRoot) {
  Layout l = Legacy();
  l.legacy_tail = "this is no pair\n";
  Build(l);
  // Taken before the run and compared at the end, so any change inside the legacy folder is
  // noticed, not just its removal.
  const auto legacy_before = Snapshot(B().LegacyHost());
  CaptureLog();
  EXPECT_EQ(-1, Update());
  const std::string log = Log();
  const size_t a = At(log, "Failed to read old conf file."), b = At(log, "Failed to GetOldConf."),
               c = At(log, "Updater v3 upgrade Failed!!"), d = At(log, "ClientUpdaterV3 Failed.");
  // These checks must come before the order checks: npos is the largest size_t, so if the last
  // message were missing, c < d would still hold.
  ASSERT_NE(std::string::npos, a);
  ASSERT_NE(std::string::npos, b);
  ASSERT_NE(std::string::npos, c);
  ASSERT_NE(std::string::npos, d);
  // The failure is logged from the inside out: reading the file, getting the conf, the version 3
  // updater, then the step that called it.
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_TRUE(HasLine(log, "updater-v3.cpp", "[ERROR]", "Failed to read old conf file.", "read old conf"));
  // This message is logged at INFO although it reports a failure; the others checked here are
  // errors.
  EXPECT_TRUE(HasLine(log, "updater-v3.cpp", "[INFO]", "Updater v3 upgrade Failed!!", "upgrade Failed"));
  EXPECT_TRUE(HasLine(log, "client-updater-v2-v13.cpp", "[ERROR]", "ClientUpdaterV3 Failed.", "ClientUpdaterV3 Failed"));
  EXPECT_TRUE(HasLine(log, "client-updater-v2-v13.cpp", "[ERROR]",
                      "====== Failed to Exec Client Updater V2 and V3. ======", "V2 and V3. ="));
  EXPECT_FALSE(RootHas("db/sys.sqlite"));
  EXPECT_FALSE(RootHas("session"));
  EXPECT_FALSE(RootHas("UpdaterV2V3WorkingDirectory"));
  EXPECT_EQ(legacy_before, Snapshot(B().LegacyHost()));
  if (HasFailure()) std::cerr << log;
}

// A copy into the old layout that fails half-way takes back what the step had made.
TEST_F(LegacyTest, FailedCopyIntoTheOldLayoutRemovesWhatItMade) {
  Build(Legacy());
  // Makes the file layer refuse one destination file, so the step fails after it has begun to fill
  // the old layout and must undo that part.
  w32::SetPathFailure(w32::Utf8ToUtf16(B().Win("session\\1\\db\\file-status.sqlite")).c_str(), ERROR_ACCESS_DENIED);
  CaptureLog();
  EXPECT_EQ(-1, Step());
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("Failed to copy from ["));
  EXPECT_FALSE(RootHas("db/sys.sqlite"));
  EXPECT_FALSE(RootHas("session"));
  EXPECT_FALSE(RootHas("UpdaterV2V3WorkingDirectory"));
  EXPECT_TRUE(LegacyHas("conf/client.conf"));
  // An error code of 0 removes the injected failure, so the second run can write the same path.
  w32::SetPathFailure(w32::Utf8ToUtf16(B().Win("session\\1\\db\\file-status.sqlite")).c_str(), 0);
  MakeDir("Sync");
  // The retry uses the same legacy folder without rebuilding it, which proves that the failed run
  // left enough behind for a complete migration.
  EXPECT_EQ(0, Update());
  EXPECT_FALSE(LegacyHas(""));
  EXPECT_EQ("15", One("data/db/sys.sqlite", "SELECT value FROM system_table WHERE key = 'release_version';"));
}

// An old system database without sessions beside a legacy root: the chain runs the legacy step,
// whose database replaces it, and a failed conversion removes it.
TEST_F(LegacyTest, OldDatabaseWithoutSessionsIsReplaced) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    // Both rounds share one drive, so the roots are emptied first; otherwise the second would
    // start from the result of the first.
    std::filesystem::remove_all(B().RootHost());
    std::filesystem::remove_all(B().LegacyHost());
    Layout l = Legacy();
    // Release 9 makes the builder write an old layout beside the legacy folder. The server name
    // set next differs from the legacy one, so the final row reveals which database it came from.
    l.release = 9;
    l.connections[0].server_name = "old.example";
    l.sessions.clear();
    if (fail) l.legacy_tail = "bad line\n";
    Build(l);
    std::filesystem::remove_all(B().Host("session"));
    MakeDir("Sync");
    // Without this check, the failing round could pass merely because the old database had never
    // been written.
    ASSERT_TRUE(RootHas("db/sys.sqlite"));
    CaptureLog();
    EXPECT_EQ(fail ? -1 : 0, Update());
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("ClientUpdater UpdaterV2AndV3 Starting."));
    // The old database must not be renamed and carried along; the one made by the legacy step
    // takes its place.
    EXPECT_EQ(std::string::npos, log.find("Rename System DB"));
    if (fail) {
      EXPECT_FALSE(RootHas("db/sys.sqlite"));
      EXPECT_TRUE(LegacyHas("conf/client.conf"));
    } else {
      EXPECT_FALSE(RootHas("db"));
      EXPECT_EQ("15", One("data/db/sys.sqlite", "SELECT value FROM system_table WHERE key = 'release_version';"));
      // The name comes from the legacy conf, not old.example, and later steps have joined the port
      // to it: nas.example and 6690 become nas.example:6690.
      EXPECT_EQ("nas.example:6690", One("data/db/sys.sqlite", "SELECT server_name FROM connection_table;"));
    }
  }
}

// --- whole migrations ----------------------------------------------------------------------------

class LegacyChain : public LegacyTest, public ::testing::WithParamInterface<Layout::LegacyConf> {};

TEST_P(LegacyChain, ReachesRelease15) {
  Build(Legacy(GetParam()));
  MakeDir("Sync");
  CaptureLog();
  ASSERT_EQ(0, Update());
  const std::string log = Log();
  // The legacy step leaves release 4, so the chain must announce each step from 5 to 13.
  for (int step = 5; step <= 13; ++step)
    EXPECT_NE(std::string::npos, log.find("Need to run updaterv" + std::to_string(step) + "\r\n")) << step;
  EXPECT_FALSE(LegacyHas(""));
  // The old layout's folders and both working directories must be gone, because the data now lives
  // below root\data.
  for (const char* gone : {"db", "session", "UpdaterV2V3WorkingDirectory", "UpdaterV4WorkingDirectory"})
    EXPECT_FALSE(RootHas(gone)) << gone;
  const std::string sys = "data/db/sys.sqlite";
  // The client's own database class must accept the migrated file. It is shut down again before
  // the test queries the file directly.
  ASSERT_EQ(0, SystemDB::initialize(B().Win("data\\db\\sys.sqlite")));
  SystemDB::destroy();
  ExpectCurrentSchema(sys);
  EXPECT_EQ("15", One(sys, "SELECT value FROM system_table WHERE key = 'release_version';"));
  // Linked either way: the last step links every connection it keeps (and sets its mode 0).
  EXPECT_EQ("1|0|nas.example:6690|ann|1", One(sys, "SELECT id, conn_mode, server_name, username, linked FROM "
                                                   "connection_table;"));
  EXPECT_EQ("1|1|C:\\Sync\\", One(sys, "SELECT id, conn_id, sync_folder FROM session_table;"));
  if (HasFailure()) std::cerr << log;
}

INSTANTIATE_TEST_SUITE_P(Conf, LegacyChain, ::testing::Values(Layout::kConf, Layout::kConfOld),
                         [](const ::testing::TestParamInfo<Layout::LegacyConf>& p) {
                           // Supplies readable test names in place of the default numeric indexes.
                           return std::string(p.param == Layout::kConf ? "ClientConf" : "ClientConfOld");
                         });

}  // namespace
