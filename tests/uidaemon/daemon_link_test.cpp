// The daemon manager's link to dravik against the fake daemon: the link sequence request by
// request, the keys of "link_connection" and "add_session", a refused session, the session
// environment, a port report of 0 and the stop sequence. sys.sqlite lies under the per-user
// root R, written through SystemDB; the registry is the real one, its connections pointing
// at a loopback port that refuses.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "connection_entry.h"
#include "daemon-request.h"
#include "extractor.h"
#include "w32_paths.h"
#include "fake_dravik_sim.h"
#include "filter-db-util.h"
#include "jx-manager.h"
#include "loopback.h"
#include "message-handler.h"
#include "monitor-thread.h"
#include "nas_sim.h"
#include "quick_monitors.h"
#include "refused_port.h"
#include "session-env.h"
#include "system-db.h"
#include "system-setting.h"
#include "ui-event-queue.h"
#include "ui-global-status.h"
#include "uidaemon_support.h"
#include "worker-info-mgr.h"

// The manager's private steps, called on its own thread as its slots would.
struct DaemonManagerTestAccess {
  // Runs on the caller's thread, not through the manager's event loop, so it suits a manager that
  // was never started, as in the session environment test. The info is passed by reference, and
  // the caller reads it again afterwards.
  static void prepare(DaemonManager* dm, SessionInfo& info) { dm->prepareSessionEnv(info, false); }
  // Posts the call to the manager's thread and blocks until it has run, which is why the lambda
  // may capture locals by reference and r is set on return. The manager's thread must be running
  // its event loop, and the caller must be on another thread, or the wait would never end.
  static int addSession(DaemonManager* dm, SessionInfo& info, int status) {
    int r = 0;
    QMetaObject::invokeMethod(
        dm, [&] { r = dm->addSession(info, status, false, false); }, Qt::BlockingQueuedConnection);
    return r;
  }
};

namespace {

using uidaemon::DaemonTest;
using uidaemon::PollUntil;
using uidaemon::RunningManager;

// Written without a drive so that UseRoot can turn it into a host path, while kWinRoot puts C:/
// before it for code that takes Windows paths. Both name the same folder; a test that reads files
// back uses the host form.
const char kRoot[] = "Users/u/AppData/Local/Tessary";
const std::string kWinRoot = std::string("C:/") + kRoot;

std::string Backslashes(std::string s) {
  for (char& ch : s)
    if (ch == '/') ch = '\\';
  return s;
}

using testsupport::RefusedPort;

// One SQL script on a host file; false on any failure.
bool Exec(const std::string& host, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(host.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // sqlite3_open can hand back a handle even when it fails, so the close is not tied to ok.
  // Closing a null handle does nothing.
  sqlite3_close(db);
  return ok;
}

// The first column of the first row, or "<none>".
std::string Query(const std::string& host, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string out = "<none>";
  if (sqlite3_open_v2(host.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      // The text belongs to the statement and dies with sqlite3_finalize, so it is copied into out
      // first.
      out = t ? reinterpret_cast<const char*>(t) : "<null>";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// A sound event database of some pages, or one whose second page is overwritten.
void WriteEventDb(const std::string& host, bool damaged) {
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  // The page size has to be set before the first table is created, as it is fixed once the
  // database has content. The unique column and the extra index repeat each path in further trees,
  // so the 400 rows spread over many pages of 1024 bytes. The single transaction spares a sync to
  // disk for each insert.
  std::string sql = "PRAGMA page_size=1024; CREATE TABLE event_table (id INTEGER PRIMARY KEY, path TEXT UNIQUE);"
                    "CREATE INDEX p ON event_table(path); BEGIN;";
  for (int i = 0; i < 400; ++i) sql += "INSERT INTO event_table(path) VALUES ('/folder/file-" + std::to_string(i) + "');";
  sql += "COMMIT;";
  // An ASSERT in a helper returns from the helper alone; the calling test is marked as failed but
  // goes on. It is also why this function returns void, which the macro requires.
  ASSERT_TRUE(Exec(host, sql));
  if (damaged) {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the file.
    std::fstream f(host, std::ios::in | std::ios::out | std::ios::binary);
    // 1024 * 3 + 8 is offset 3080, eight bytes into the fourth page. The 600 junk bytes end at
    // 3680, before that page ends at 4096, so one page is hit and the file header stays intact.
    // The file thus still opens as a database, and the damage shows when its pages are checked.
    f.seekp(1024 * 3 + 8);
    std::string junk(600, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
}

// The system database, the registry and the UI status are process-wide, so what one test leaves
// there would reach the next. SetUp builds them under a root of its own and TearDown empties the
// registry and closes the database. The listener and the fake are set up by UseFake, which a test
// calls before Link; a test without a daemon leaves them out.
class LinkTest : public DaemonTest {
 public:
  // The folders come before SystemDB::initialize because sys.sqlite is placed in data/db. The
  // logger is restarted on a file in the test's temp folder, with raised levels for four
  // components, because many tests look for particular lines through Log().
  void SetUp() override {
    DaemonTest::SetUp();
    Logger::Destroy();
    testsupport::WriteHostFile(temp / "levels.conf",
                               "daemon_mgr_debug=7\nui_mgr_debug=7\nproto_ui_debug=7\nfilter_db_util_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                    ustring((temp / "levels.conf").c_str()), 50));
    root = UseRoot(kRoot);
    std::filesystem::create_directories(root + "/data/db");
    std::filesystem::create_directories(root + "/app/conf");
    std::filesystem::create_directories(drive_c + "/sync");
    // Each default list holds its own name, for example "default blacklist.filter", so a copy in a
    // session's conf folder shows which file it came from.
    for (const char* f : {"blacklist.filter", "whitelist.filter", "force-hash-check-list.filter"})
      testsupport::WriteHostFile(root + "/app/conf/" + f, std::string("default ") + f + "\n");
    ASSERT_EQ(0, SystemDB::initialize(ustring((kWinRoot + "/data/db/sys.sqlite").c_str())));
    ASSERT_NE(0, refused.port());
    testsupport::UseQuickMonitors();
  }
  void TearDown() override {
    // The listener stays null in tests that never call UseFake. It is stopped first so that no
    // further port report comes in while the registry and the database are taken down.
    if (listener) listener->stop();
    JXManager::getInstance()->resetAll();
    JXManager::getInstance()->clear();
    testsupport::UndoQuickMonitors();
    SystemDB::destroy();
    DaemonTest::TearDown();
  }

  // The fake installed and a listener on the UI port, wired to the manager as the hub does.
  void UseFake(const Json::Value& script = Json::Value(Json::objectValue)) {
    // Put the fake in place before the service starts, since Link uses the port of the listener
    // created here. The script defaults to an empty object; tests pass one to make an action fail,
    // alter the port report or ignore the stop.
    ASSERT_TRUE(fake.Install(root)) << fake.error();
    ASSERT_TRUE(fake.SetScript(script));
    listener.reset(new MessageHandler(testsupport::FreeLoopbackPort()));
    ASSERT_EQ(0, listener->listen());
  }
  // The manager lives on another thread, so Qt queues this call to it instead of running the slot
  // inside the emit. The string form is matched at run time: a changed signature on either side
  // still compiles, but the connection fails.
  void Wire(DaemonManager* dm) {
    QObject::connect(listener.get(), SIGNAL(sigSetDaemonPort_StartToDaemonManager(int)), dm,
                     SLOT(slotInitialize_StartFromMessageHandler(int)));
  }
  // Starts the service and waits for the end of the link sequence.
  bool Link(RunningManager& m, bool by_wizard = false) {
    // The wiring comes before the start, as a port report emitted before the connection exists
    // would be lost and the manager would never learn the port. The wait ends at the first
    // recorded event of whatever kind, so tests that care which one compare m.rec.events. False
    // means the wait ran out.
    Wire(m.dm.get());
    m.StartService(listener->port(), by_wizard);
    return PollUntil([&] { return !m.rec.events.empty(); });
  }

  // Stores a connection in sys.sqlite and returns its id. The server is a loopback port that
  // refuses, so the real registry's own attempts to reach a NAS fail at once. The checks are
  // EXPECTs because ASSERT cannot be used in a function that returns a value.
  quint64 AddConn(int linked, const std::string& fingerprint = "", bool relay = false) {
    ConnectionEntry e =
        testsupport::ConnectionEntryAt("127.0.0.1", refused.port(), "nas-" + std::to_string(++count), 0x2, linked);
    ConnectionInfo& c = e.connection_info;
    c.computer_name = "pc";
    c.use_ssl = true;
    if (relay) c.zephrel_mode = "Zephrel";
    c.version_info.major = 4;
    c.version_info.minor = 2;
    c.version_info.build_number = 3120;
    EXPECT_EQ(0, SystemDB::setConnectionEntry(c, e.proxy_info, e.tunnel_info));
    // The linked flag is written by a second call keyed by the connection id, so it must follow
    // setConnectionEntry.
    EXPECT_EQ(0, SystemDB::setLinkByConnection(c.conn_id, linked));
    if (!fingerprint.empty()) {
      EXPECT_EQ(0, SystemDB::setSSLCertFingerprint(c.conn_id, fingerprint));
    }
    return c.conn_id;
  }
  // The counter is shared with AddConn, so names and ids stay distinct: one connection followed by
  // one session leaves count at 2 and gives view id 102, "share2" and C:\sync\s2. Tests rebuild
  // the folder name from count, so they must compare before adding anything else.
  SessionInfo AddSess(quint64 conn_id, bool read_only = false) {
    SessionInfo s;
    s.conn_id = conn_id;
    s.view_id = 100 + (++count);
    s.share_name = ("share" + std::to_string(count)).c_str();
    s.sync_folder = ("C:\\sync\\s" + std::to_string(count)).c_str();
    s.is_read_only = read_only;
    s.perm_mode = PERM_DOMAIN;
    EXPECT_EQ(0, SystemDB::addNewSessionInfo(s));
    return s;
  }

  // The requests of the last run from "link" on, without the status polls.
  std::vector<Json::Value> Requests() {
    // Polls of "get_status" come from a monitor on its own timing, so their number and place vary
    // between runs; leaving them out makes the list comparable. Refused requests are skipped as
    // well. The linked flag stays set once "link" is seen, which drops whatever came before it.
    std::vector<Json::Value> out;
    Json::Value run = fake.LastRun();
    bool linked = false;
    for (const auto& r : run["requests"]) {
      if (r["refused"].asBool()) continue;
      const std::string a = r["request"]["action"].asString();
      if (a == "link") linked = true;
      if (linked && a != "get_status") out.push_back(r["request"]);
    }
    return out;
  }
  static std::vector<std::string> Actions(const std::vector<Json::Value>& reqs) {
    std::vector<std::string> out;
    for (const auto& r : reqs) out.push_back(r["action"].asString());
    return out;
  }
  // Until the last run has recorded `n` requests from "link" on.
  bool WaitLinkRequests(size_t n) {
    // Waits for at least n requests and does not notice a surplus. Tests therefore compare the
    // whole list of actions afterwards, where an extra or misplaced request shows up.
    return PollUntil([&] { return Requests().size() >= n; }, 30000);
  }

  int Linked(quint64 conn_id) {
    ConnectionEntry e;
    EXPECT_EQ(0, SystemDB::getConnectionEntryByConnID(conn_id, e));
    return e.connection_info.linked;
  }
  int JXStatus(quint64 conn_id) {
    // Starts at -1, so a connection for which the registry sets no status is told apart from
    // status 0.
    int st = -1;
    bool all = false;
    JXManager::getInstance()->getJXStatus(conn_id, &st, &all);
    return st;
  }

  ::testing::AssertionResult LoggedIn(const char* file, const char* tag, const std::string& text,
                                      const char* near) const {
    return testsupport::HasLogLine(Log(), {file, tag, text, near, "../ui-client2/"}, true);
  }

  // The host form of the session's folder, the same one that goes to dravik as "config_path" in
  // Windows spelling.
  std::string SessionHost(quint64 id) const { return root + "/data/session/" + std::to_string(id); }
  std::string FilterHost() const { return root + "/data/db/filter.sqlite"; }

  FakeDravik fake;
  std::string root;
  std::unique_ptr<MessageHandler> listener;
  RefusedPort refused;
  int count = 0;
};

const char kLinkFile[] = "ui-client2/daemon-manager-link.cpp";
const char kEnvFile[] = "ui-client2/session-env.cpp";

// --- the link sequence ---------------------------------------------------------------------------

struct LinkCase {
  const char* name;
  // Builds sys.sqlite; gives the connection ids in list order.
  std::function<std::vector<quint64>(LinkTest&)> build;
  std::vector<std::string> actions;
  // After the sequence: sys.sqlite's linked flag and the registry's status code per connection.
  std::vector<int> linked;
  // Both lists run parallel to the ids that build returns: entry i belongs to ids[i]. Here 0 goes
  // with a connection that has a session running, 2 with one that stays linked without a session,
  // and 15 with one that was unlinked.
  std::vector<int> jx_status;
};

std::vector<LinkCase> LinkCases() {
  return {
      {"one linked connection with two sessions",
       [](LinkTest& t) {
         // Both sessions hang on one connection, so "link_connection" is expected once, and each
         // "add_session" is followed by its own "resume" before the next session is added.
         quint64 c = t.AddConn(1);
         t.AddSess(c);
         t.AddSess(c);
         return std::vector<quint64>{c};
       },
       {"link", "link_connection", "add_session", "resume", "add_session", "resume"},
       {1},
       {0}},
      {"its only connection linked but without session",
       [](LinkTest& t) { return std::vector<quint64>{t.AddConn(1)}; },
       {"link", "link_connection", "pause", "unlink_connection"},
       {0},
       {15}},
      {"a session-less connection beside one with sessions",
       [](LinkTest& t) {
         // The counterpart of the case before: a has no session either, yet it is not unlinked,
         // because b has one. It keeps its linked flag of 1 and differs from b in the registry
         // status alone, 2 against 0.
         quint64 a = t.AddConn(1);
         quint64 b = t.AddConn(1);
         t.AddSess(b);
         return std::vector<quint64>{a, b};
       },
       {"link", "link_connection", "link_connection", "add_session", "resume"},
       {1, 1},
       {2, 0}},
      {"an unlinked connection",
       [](LinkTest& t) {
         // Stored with linked 0, so no "link_connection" is sent for it. Its session is still
         // added and resumed before the connection is paused and unlinked.
         quint64 c = t.AddConn(0);
         t.AddSess(c);
         return std::vector<quint64>{c};
       },
       {"link", "add_session", "resume", "pause", "unlink_connection"},
       {0},
       {15}},
  };
}

class LinkSequenceTest : public LinkTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(LinkSequenceTest, RequestByRequest) {
  // A copy on purpose: LinkCases() returns a temporary vector, and a reference to one of its
  // elements would dangle after this statement.
  const LinkCase lc = LinkCases()[GetParam()];
  SCOPED_TRACE(lc.name);
  UseFake();
  // The connections and sessions have to be in sys.sqlite before the service starts, as the link
  // sequence takes its list from there.
  std::vector<quint64> ids = lc.build(*this);
  {
      RunningManager m;
      ASSERT_TRUE(Link(m)) << Log();
      EXPECT_EQ(std::vector<std::string>{"unblock"}, m.rec.events);
      ASSERT_TRUE(WaitLinkRequests(lc.actions.size()));
      std::vector<Json::Value> reqs = Requests();
      EXPECT_EQ(lc.actions, Actions(reqs));
      for (const auto& r : reqs) {
        const std::string a = r["action"].asString();
        if (a == "pause" || a == "unlink_connection") {
          // The cases that expect these two actions have a single connection, so the first id is
          // the right one. A pause here is aimed at the whole connection and must carry no session
          // id, while a "resume" below names a session and no connection.
          EXPECT_EQ(ids.front(), r["connection_id"].asUInt64()) << a;
          EXPECT_FALSE(r.isMember("session_id")) << a;
        }
        if (a == "resume") {
          EXPECT_TRUE(r.isMember("session_id"));
          EXPECT_FALSE(r.isMember("connection_id"));
        }
      }
      // Checked while the manager is still alive. Leaving the inner block quits it, and the quit
      // empties the registry, after which the status codes would be gone.
      for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(lc.linked[i], Linked(ids[i])) << i;
        EXPECT_EQ(lc.jx_status[i], JXStatus(ids[i])) << i;
      }
  }
}

// The range gives the indices 0 to 3 of LinkCases(). A case added to that list runs only once the
// upper bound is raised with it.
INSTANTIATE_TEST_SUITE_P(Cases, LinkSequenceTest, ::testing::Range<size_t>(0, 4));

// The keys of "link_connection" and "add_session" as dravik reads them.
TEST_F(LinkTest, TheKeysOfTheConnectionAndTheSession) {
  UseFake();
  const std::string fp(64, 'a');
  quint64 c = AddConn(1, fp);
  // Read-only until the NAS monitors say so again: the link makes every session read-write.
  SessionInfo s = AddSess(c, true);
  RunningManager m;
  ASSERT_TRUE(Link(m)) << Log();
  ASSERT_TRUE(WaitLinkRequests(4));
  std::vector<Json::Value> reqs = Requests();
  // ASSERT, because the fixed indices 1 to 3 below would read past the end of a shorter list. The
  // extra parentheses keep the commas of the braced list from being taken as separators of macro
  // arguments.
  ASSERT_EQ((std::vector<std::string>{"link", "link_connection", "add_session", "resume"}), Actions(reqs));

  // The version 4.2 build 3120 and mode 2 are what AddConn stored. With a fingerprint on record
  // and no relay, the leave to accept an untrusted certificate is 0.
  const Json::Value& lc = reqs[1];
  EXPECT_EQ(c, lc["connection_id"].asUInt64());
  EXPECT_EQ(fp, lc["ssl_cert_fingerprint"].asString());
  EXPECT_EQ(0, lc["ssl_allow_untrust"].asInt());
  EXPECT_EQ("127.0.0.1", lc["server_ip"].asString());
  EXPECT_EQ(refused.port(), lc["server_port"].asInt());
  EXPECT_EQ(3120, lc["package_version"].asInt());
  EXPECT_EQ(4, lc["package_major"].asInt());
  EXPECT_EQ(2, lc["package_minor"].asInt());
  EXPECT_EQ(1, lc["use_ssl"].asInt());
  EXPECT_EQ(2, lc["connection_mode"].asInt());
  EXPECT_EQ("sid", lc["session"].asString());
  EXPECT_EQ("127.0.0.1", lc["ssl_server_hostname"].asString());
  // For these keys presence alone is checked, whatever their values.
  for (const char* k : {"use_tunnel", "tunnel_ip", "tunnel_port", "use_proxy", "use_sys_proxy", "proxy_ip",
                        "proxy_port", "proxy_username", "proxy_password", "proxy_domain", "proxy_host",
                        "username", "computer_name"})
    EXPECT_TRUE(lc.isMember(k)) << k;

  // The session was stored read-only, so "read_only" 0 shows that the link overrides the stored
  // value. The permission mode was stored too, yet it must not appear in the request.
  const Json::Value& add = reqs[2];
  EXPECT_EQ(s.session_id, add["session_id"].asUInt64());
  EXPECT_EQ(c, add["connection_id"].asUInt64());
  EXPECT_EQ(s.view_id, add["view_id"].asUInt64());
  EXPECT_EQ(s.share_name.c_str_utf8(), add["share_name"].asString());
  EXPECT_EQ("C:\\sync\\s" + std::to_string(count), add["sync_folder"].asString());
  EXPECT_EQ(Backslashes(kWinRoot + "/data/session/" + std::to_string(s.session_id)), add["config_path"].asString());
  EXPECT_EQ(0, add["read_only"].asInt());
  EXPECT_EQ(0, add["sync_mode"].asInt());
  for (const char* k : {"perm_mode", "permission_mode", "node_id", "recursive"}) EXPECT_FALSE(add.isMember(k)) << k;
  EXPECT_EQ(s.session_id, reqs[3]["session_id"].asUInt64());

  SessionInfo back;
  ASSERT_EQ(0, SystemDB::getSessionInfoBySessionID(s.session_id, back));
  // A successful add is written back to sys.sqlite as enabled, and the registry holds the session
  // with status 1. The refused add further down expects the opposite for the stored flag.
  EXPECT_TRUE(back.is_daemon_enable);
  SessionInfo held;
  EXPECT_EQ(0, JXManager::getInstance()->getSessionInfo(s.session_id, &held));
  int st = -1;
  EXPECT_EQ(0, JXManager::getInstance()->getSessionStatus(s.session_id, &st));
  EXPECT_EQ(1, st);
}

// A relay connection without a stored fingerprint: no such key, and leave to accept an
// unverified certificate.
TEST_F(LinkTest, NoFingerprintKeyWithoutAStoredOne) {
  UseFake();
  // The empty fingerprint is what AddConn takes as none, so nothing is stored for it; the third
  // argument makes it a relay connection.
  quint64 c = AddConn(1, "", true);
  AddSess(c);
  RunningManager m;
  ASSERT_TRUE(Link(m)) << Log();
  ASSERT_TRUE(WaitLinkRequests(4));
  std::vector<Json::Value> reqs = Requests();
  EXPECT_FALSE(reqs[1].isMember("ssl_cert_fingerprint"));
  EXPECT_EQ(1, reqs[1]["ssl_allow_untrust"].asInt());
}

// A service started by the wizard adds every session with sync_mode 0; otherwise the general
// options decide.
class SyncModeTest : public LinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncModeTest, TheWizardsStartSendsSyncMode0) {
  const bool by_wizard = GetParam();
  GeneralOptions g;
  // Set to 1 so that the two runs differ: the wizard's start must send 0 in spite of it, and the
  // other start must pass the 1 on.
  g.sync_mode = 1;
  {
    ASSERT_EQ(0, SystemDB::setGeneralOptions(g));
    // Loads the settings after the store, so the 1 is in effect by the time the service starts.
    ASSERT_EQ(0, loadSystemSettings());
    UseFake();
    quint64 c = AddConn(1);
    AddSess(c);
    AddSess(c);
    RunningManager m;
    ASSERT_TRUE(Link(m, by_wizard)) << Log();
    // Six requests: "link", "link_connection", and an "add_session" with its "resume" for each of
    // the two sessions.
    ASSERT_TRUE(WaitLinkRequests(6));
    int adds = 0;
    for (const auto& r : Requests())
      if (r["action"].asString() == "add_session") {
        ++adds;
        EXPECT_EQ(by_wizard ? 0 : 1, r["sync_mode"].asInt());
      }
    // Without this count the test would also pass if the loop had met no "add_session" at all.
    EXPECT_EQ(2, adds);
  }
}

INSTANTIATE_TEST_SUITE_P(ByWizard, SyncModeTest, ::testing::Bool());

// A refused "add_session": no "resume", no write to sys.sqlite, the session still in the
// registry, and the refusal handed on.
TEST_F(LinkTest, ARefusedAddSession) {
  // The script maps an action to the error the fake answers with, so "link" and "link_connection"
  // still succeed and the sequence gets as far as the session.
  UseFake(FakeDravik::Obj({{"errors", FakeDravik::Obj({{"add_session", "no such share"}})}}));
  quint64 c = AddConn(1);
  SessionInfo s = AddSess(c);
  // The stored flag is switched off beforehand. A successful add would turn it on, so finding it
  // still off at the end proves that the refusal wrote nothing.
  ASSERT_EQ(0, SystemDB::setDisableBySession(s.session_id));
  RunningManager m;
  ASSERT_TRUE(Link(m)) << Log();
  // The refusal is handled as an unmounted sync folder (error -30): the session leaves dravik.
  ASSERT_TRUE(WaitLinkRequests(4));
  EXPECT_EQ((std::vector<std::string>{"link", "link_connection", "add_session", "remove_session"}),
            Actions(Requests()));
  SessionInfo back;
  ASSERT_EQ(0, SystemDB::getSessionInfoBySessionID(s.session_id, back));
  EXPECT_FALSE(back.is_daemon_enable);
  EXPECT_EQ("C:\\sync\\s" + std::to_string(count), std::string(back.sync_folder.c_str_utf8()));
  SessionInfo held;
  EXPECT_EQ(0, JXManager::getInstance()->getSessionInfo(s.session_id, &held));
  EXPECT_TRUE(LoggedIn(kLinkFile, "[ERROR]", "Failed to add_session [" + std::to_string(s.session_id) + "]\n",
                       "Failed to add_session"));
  EXPECT_TRUE(LoggedIn(kLinkFile, "[ERROR]", "Failed to addSession [" + std::to_string(s.session_id) + "]\n",
                       "Failed to addSession"));
}

// A session added paused gets its "add_session" and no "resume".
TEST_F(LinkTest, ASessionAddedPausedGetsNoResume) {
  UseFake();
  quint64 c = AddConn(1);
  AddSess(c);
  RunningManager m;
  ASSERT_TRUE(Link(m)) << Log();
  ASSERT_TRUE(WaitLinkRequests(4));
  // Stored after the link sequence has ended, so the sequence itself did not pick it up and the
  // fifth request can come only from the direct call below.
  SessionInfo later = AddSess(c, true);
  EXPECT_EQ(0, DaemonManagerTestAccess::addSession(m.dm.get(), later, 3));
  ASSERT_TRUE(WaitLinkRequests(5));
  std::vector<Json::Value> reqs = Requests();
  EXPECT_EQ((std::vector<std::string>{"link", "link_connection", "add_session", "resume", "add_session"}),
            Actions(reqs));
  // A direct add sends the stored read-only flag, whereas the link sequence turns such a session
  // read-write.
  EXPECT_EQ(1, reqs[4]["read_only"].asInt());
  int st = -1;
  EXPECT_EQ(0, JXManager::getInstance()->getSessionStatus(later.session_id, &st));
  EXPECT_EQ(3, st);
}

// A port report of 0 is refused: nothing is sent, and the quit still returns.
TEST_F(LinkTest, APortReportOf0IsIgnored) {
  UseFake(FakeDravik::Obj({{"report", "port0"}}));
  quint64 c = AddConn(1);
  AddSess(c);
  auto m = std::make_unique<RunningManager>();
  std::vector<int> reported;
  // Declared after the vector so that it is destroyed first: its end drops the connection before
  // the vector the lambda writes to is gone.
  QObject receiver;
  QObject::connect(listener.get(), &MessageHandler::sigSetDaemonPort_StartToDaemonManager, &receiver,
                   [&](int port) { reported.push_back(port); });
  Wire(m->dm.get());
  m->StartService(listener->port());
  ASSERT_TRUE(PollUntil([&] { return !reported.empty(); })) << Log();
  EXPECT_EQ(0, reported[0]);
  // The report has reached the manager's thread once a slot queued after it has run.
  UIGlobalStatus::getInstance()->setNewShare(true);
  // This slot clears the new-share flag set just above, which makes its run visible from here.
  // Calls queued to one thread at the same priority run in the order they were posted, so the port
  // report has been handled by then.
  QMetaObject::invokeMethod(m->dm.get(), "slotListShareDone_StartFromJXManager", Qt::QueuedConnection);
  ASSERT_TRUE(PollUntil([] { return !UIGlobalStatus::getInstance()->getNewShare(); }));
  m.reset();  // quitDaemon and the wait for the thread
  EXPECT_TRUE(LoggedIn(kLinkFile, "[ERROR]", "daemon port 0 is no port, ignored\n", "is no port"));
  Json::Value run = fake.LastRun();
  // Reads the raw record rather than Requests(), so even a status poll or a refused request counts
  // as a failure and is printed.
  for (const auto& r : run["requests"]) ADD_FAILURE() << r.toStyledString();
  EXPECT_EQ(0, getDaemonPort());
}

// --- the stop sequence ---------------------------------------------------------------------------

TEST_F(LinkTest, TheStopSequence) {
  UseFake();
  quint64 c = AddConn(1);
  AddSess(c);
  auto m = std::make_unique<RunningManager>();
  ASSERT_TRUE(Link(*m)) << Log();
  ASSERT_TRUE(WaitLinkRequests(4));
  // Leaves something in the locked-file queue and sets the new-share flag, so the checks after the
  // quit see a real reset and not values that were clean from the start.
  getLockedFileQueue()->push(UIFileEvent());
  UIGlobalStatus::getInstance()->setNewShare(true);
  m.reset();
  // The fake is a separate process that keeps its own record, so the test waits until that record
  // shows the exit before reading the code and the requests.
  Json::Value run = fake.WaitRun([](const Json::Value& r) { return r["state"] == "exited"; });
  ASSERT_FALSE(run.isNull());
  EXPECT_EQ(0, run["exit_code"].asInt());
  std::vector<Json::Value> reqs = Requests();
  // Four requests of the link sequence and four of the stop. This also guards the end() - 4 in the
  // next step.
  ASSERT_GE(reqs.size(), 8u);
  std::vector<Json::Value> tail(reqs.end() - 4, reqs.end());
  EXPECT_EQ((std::vector<std::string>{"pause", "remove_session", "unlink_connection", "stop"}), Actions(tail));
  for (const auto& r : tail) {
    // Holds for an explicit 0 and for a missing key alike, as jsoncpp reads a null value as 0.
    // Either way the request names no particular connection.
    EXPECT_EQ(0u, r["connection_id"].asUInt64()) << r["action"];
    EXPECT_FALSE(r.isMember("session_id")) << r["action"];
  }
  EXPECT_TRUE(JXManager::getInstance()->isConnectionListEmpty());
  EXPECT_EQ(0, JXManager::getInstance()->getSessionCount());
  EXPECT_FALSE(getLockedFileQueue()->contains(UIFileEvent()));
  EXPECT_EQ(0, UIGlobalStatus::getInstance()->getStatus());
  EXPECT_FALSE(UIGlobalStatus::getInstance()->getNewShare());
  EXPECT_FALSE(LoggedIn(kLinkFile, "[ERROR]", "daemon still running, force kill5\n", "force kill"));
  EXPECT_TRUE(LoggedIn(kLinkFile, "[INFO]", "stop daemon process\n", "stop daemon process"));
  EXPECT_TRUE(LoggedIn(kLinkFile, "[INFO]", "quit process done..\n", "quit process done"));
}

TEST_F(LinkTest, AFakeThatIgnoresStopIsKilledAfterTheStopWait) {
  UseFake(FakeDravik::Obj({{"ignore_stop", true}}));
  AddConn(1);
  // The second argument is the stop wait, kept short here so that the manager soon gives up on the
  // fake and kills it. The real daemon's test passes 60000 instead, to leave room for an orderly
  // stop.
  auto m = std::make_unique<RunningManager>(10000, 300);
  ASSERT_TRUE(Link(*m)) << Log();
  // A connection without a session also yields four requests: "link", "link_connection", "pause"
  // and "unlink_connection".
  ASSERT_TRUE(WaitLinkRequests(4));
  m.reset();
  std::vector<Json::Value> reqs = Requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ("stop", reqs.back()["action"].asString());
  EXPECT_TRUE(LoggedIn(kLinkFile, "[ERROR]", "daemon still running, force kill2\n", "force kill"));
  Json::Value run = fake.LastRun();
  // The system may already have given the pid to another process, so an existing entry counts
  // against the test only if its command line mentions the fake.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(run["pid"].asInt()) + "/cmdline") &&
               testsupport::ReadHostFile("/proc/" + std::to_string(run["pid"].asInt()) + "/cmdline").find("fake") !=
                   std::string::npos);
}

// No dravik ever started, or one that has ended: nothing is sent, and the tray's state is
// still reset and the thread ends.
class QuitTest : public LinkTest, public ::testing::WithParamInterface<bool> {};

TEST_P(QuitTest, WithoutARunningDravikNothingIsSentAndTheStateIsReset) {
  const bool ended = GetParam();
  {
    UseFake();
    AddConn(1);
    auto m = std::make_unique<RunningManager>();
    if (ended) {
      ASSERT_TRUE(Link(*m)) << Log();
      ASSERT_TRUE(WaitLinkRequests(4));
      Json::Value run = fake.LastRun();
      // Ends the fake behind the manager's back. The wait for the recorded exit matters, because
      // otherwise the quit could still find a live process and send it requests.
      ASSERT_TRUE(fake.Exit(run, 0));
      ASSERT_TRUE(PollUntil([&] { return fake.LastRun()["state"] == "exited"; }));
    }
    // Zero if no daemon was started and four after the link, so the comparison after the quit is
    // against this number and not against an empty list.
    size_t before = Requests().size();
    // Seeds the registry, the queue and the tray status by hand, since in the run without a daemon
    // nothing else would have filled them. Status 4 is simply a value other than the 0 expected
    // after the reset.
    JXManager::getInstance()->addConnection(ConnectionEntry());
    getLockedFileQueue()->push(UIFileEvent());
    UIGlobalStatus::getInstance()->setStatus(4);
    m.reset();
    EXPECT_EQ(before, Requests().size());
    EXPECT_TRUE(JXManager::getInstance()->isConnectionListEmpty());
    EXPECT_FALSE(getLockedFileQueue()->contains(UIFileEvent()));
    EXPECT_EQ(0, UIGlobalStatus::getInstance()->getStatus());
  }
}

// false: no dravik was ever started; true: it has ended.
INSTANTIATE_TEST_SUITE_P(Ended, QuitTest, ::testing::Bool());

// --- the session environment ---------------------------------------------------------------------

struct EnvCase {
  const char* name;
  // The state left by an earlier run.
  std::function<void(LinkTest&, const std::string& s)> before;
  bool db_kept;           // the event database (and with it the filter rows) survives
  bool whitelist_edited;  // whitelist.filter holds the user's text afterwards
};

TEST_F(LinkTest, TheSessionEnvironment) {
  const std::vector<EnvCase> cases = {
      {"first add", [](LinkTest&, const std::string&) {}, false, false},
      {"an empty event database",
       [](LinkTest&, const std::string& s) { testsupport::WriteHostFile(s + "/db/event-db.sqlite", ""); }, false,
       false},
      {"a damaged page", [](LinkTest&, const std::string& s) { WriteEventDb(s + "/db/event-db.sqlite", true); },
       false, false},
      {"a sound event database",
       [](LinkTest&, const std::string& s) { WriteEventDb(s + "/db/event-db.sqlite", false); }, true, false},
      {"an edited whitelist.filter",
       [](LinkTest&, const std::string& s) {
         // The database is sound, as in the case before, so the user's own whitelist is the one
         // difference and must not be replaced by the default.
         WriteEventDb(s + "/db/event-db.sqlite", false);
         std::filesystem::create_directories(s + "/conf");
         testsupport::WriteHostFile(s + "/conf/whitelist.filter", "mine\n");
       },
       true, true},
      {"a db folder with only sign/",
       [](LinkTest&, const std::string& s) {
         // The folder is there but the database is not. That is treated as a broken database: the
         // folder's old content, signatures included, is thrown away and the filter rows go with
         // it.
         std::filesystem::create_directories(s + "/db/sign");
         testsupport::WriteHostFile(s + "/db/sign/7", "signature of row 7");
       },
       false, false},
  };
  SessionInfo other = AddSess(AddConn(1));
  // Besides giving the other session its default row, this call has to come before the loop, whose
  // inserts need the tables of filter.sqlite to exist.
  ASSERT_EQ(0, InsertWhiteListDBDefaultValue(ustring((kWinRoot + "/data/db/filter.sqlite").c_str()), other.session_id));
  for (const EnvCase& ec : cases) {
    SCOPED_TRACE(ec.name);
    // A new session for each case, so neither folder nor rows carry over from the one before.
    SessionInfo s = AddSess(other.conn_id);
    const std::string folder = SessionHost(s.session_id);
    const std::string id = std::to_string(s.session_id);
    ec.before(*this, folder);
    // Has to be read before prepare, which creates the db folder itself; afterwards it would be
    // true in each case.
    const bool had_db = std::filesystem::exists(folder + "/db");
    // Filter rows of this session and of another one.
    ASSERT_TRUE(Exec(FilterHost(), "INSERT INTO filter_table VALUES (" + id + ",1,1,'a');"
                                   "INSERT INTO filter_range_table VALUES (" + id + ",1,1,'b');"
                                   "INSERT INTO white_list_table VALUES (" + id + ",1,1,'c');"
                                   "INSERT INTO filter_table VALUES (" + std::to_string(other.session_id) + ",1,1,'o');"));
    const std::string log_before = Log();
    // Never started: prepare runs directly on the test's thread and needs no daemon.
    DaemonManager dm(nullptr);
    DaemonManagerTestAccess::prepare(&dm, s);

    EXPECT_EQ("C:\\sync\\s" + std::to_string(count), std::string(s.sync_folder.c_str_utf8()));
    EXPECT_TRUE(std::filesystem::is_directory(drive_c + "/sync/s" + std::to_string(count)));
    // The empty string stands for the session's folder itself.
    for (const char* d : {"", "/conf", "/db"}) EXPECT_TRUE(std::filesystem::is_directory(folder + d)) << d;
    for (const char* f : {"blacklist.filter", "force-hash-check-list.filter"})
      EXPECT_EQ(std::string("default ") + f + "\n", testsupport::ReadHostFile(folder + "/conf/" + f)) << f;
    EXPECT_EQ(ec.whitelist_edited ? "mine\n" : "default whitelist.filter\n",
              testsupport::ReadHostFile(folder + "/conf/whitelist.filter"));
    EXPECT_EQ(ec.db_kept, std::filesystem::exists(folder + "/db/event-db.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/db/sign"));
    // The rows go only with a database that was there and is thrown away.
    const bool cleaned = had_db && !ec.db_kept;
    // On a first add had_db is false, so cleaned is false and the row stays: "1". With a damaged
    // page had_db is true and db_kept false, so the row must be gone: "0". A sound database is
    // kept, which gives "1" again.
    const std::string rows = cleaned ? "0" : "1";
    EXPECT_EQ(rows, Query(FilterHost(), "SELECT count(*) FROM filter_table WHERE sess_id=" + id));
    EXPECT_EQ(rows, Query(FilterHost(), "SELECT count(*) FROM filter_range_table WHERE sess_id=" + id));
    // Whitelist rows are not part of the cleaning: the inserted one stays in each case, and the
    // default row with type -12 and "*" stands beside it exactly once.
    EXPECT_EQ("1", Query(FilterHost(), "SELECT count(*) FROM white_list_table WHERE sess_id=" + id + " AND filter_desc='c'"));
    EXPECT_EQ("1", Query(FilterHost(), "SELECT count(*) FROM white_list_table WHERE sess_id=" + id +
                                           " AND filter_type=-12 AND filter_desc='*'"));
    // The cleaning must not reach another session. The same 'o' row is inserted again in each
    // round and the count still has to be 1, so the test relies on the table keeping equal rows
    // once.
    EXPECT_EQ("1", Query(FilterHost(), "SELECT count(*) FROM filter_table WHERE sess_id=" +
                                           std::to_string(other.session_id)));
    // Looks only at what was logged since prepare began, because earlier cases leave the same line
    // in the log. The line must appear exactly when the filter rows were cleaned.
    const bool broken_line = Log().size() > log_before.size() &&
                             Log().substr(log_before.size()).find("found event-db broken") != std::string::npos;
    EXPECT_EQ(cleaned, broken_line);
  }
  EXPECT_TRUE(LoggedIn(kEnvFile, "[ERROR]", "DB size = 0.\n", "DB size = 0"));
  EXPECT_TRUE(LoggedIn(kEnvFile, "[ERROR]",
                       "prepareSessionEnv: DBIntegrityCheck found event-db broken, remove event-db\n",
                       "found event-db broken"));
}

// The check's answers, each with its line.
TEST_F(LinkTest, TheIntegrityCheck) {
  const std::string dir = drive_c + "/checks";
  std::filesystem::create_directories(dir);
  WriteEventDb(dir + "/sound.sqlite", false);
  WriteEventDb(dir + "/damaged.sqlite", true);
  testsupport::WriteHostFile(dir + "/empty.sqlite", "");
  // Long enough to get past the check for an empty file, so it fails when SQLite reads the header.
  testsupport::WriteHostFile(dir + "/text.sqlite", std::string(4096, 'x'));
  struct Row {
    const char* file;
    int want;
  } rows[] = {{"sound.sqlite", 0}, {"damaged.sqlite", -1}, {"empty.sqlite", -1}, {"missing.sqlite", -1},
              {"text.sqlite", -1}};
  for (const Row& r : rows)
    EXPECT_EQ(r.want, sessionenv::DBIntegrityCheck(ustring((std::string("C:/checks/") + r.file).c_str()))) << r.file;
  EXPECT_EQ(0, sessionenv::DBCheckWith(ustring("C:/checks/sound.sqlite"), "PRAGMA quick_check"));
  EXPECT_TRUE(LoggedIn(kEnvFile, "[ERROR]", "DB size = 0.\n", "DB size = 0"));
  // A file that is no database fails at its first read.
  EXPECT_TRUE(Log().find("file is not a database") != std::string::npos) << Log();
}

// The checks of the link sequence, side by side over more sessions than cores: each session
// with a db folder gets its own database's answer, one without none, an id given twice once.
TEST_F(LinkTest, TheChecksSideBySide) {
  const quint64 c = AddConn(1);
  std::vector<uint64_t> ids;
  std::map<uint64_t, int> want;
  // Three more than the cores, so that some checks have to wait for a free one. With 8 cores there
  // are 11 sessions: three sound, three damaged, three with an empty db folder and two untouched,
  // which leaves 9 entries in want. If the core count is unknown it is reported as 0, and n is 3.
  const int n = static_cast<int>(std::thread::hardware_concurrency()) + 3;
  for (int i = 0; i < n; ++i) {
    const uint64_t id = AddSess(c).session_id;
    ids.push_back(id);
    const std::string db = SessionHost(id) + "/db";
    switch (i % 4) {
      case 0:
        WriteEventDb(db + "/event-db.sqlite", false);
        want[id] = 0;
        break;
      case 1:
        WriteEventDb(db + "/event-db.sqlite", true);
        want[id] = -1;
        break;
      case 2:
        std::filesystem::create_directories(db);
        want[id] = -1;  // a db folder without its database
        break;
      default:
        break;  // never added before: nothing to check
    }
  }
  ids.push_back(ids.front());
  // Comparing whole maps also proves that sessions without a db folder are absent from the answer,
  // not merely reported as fine.
  EXPECT_EQ(want, sessionenv::CheckEventDatabases(ids));
  EXPECT_TRUE(sessionenv::CheckEventDatabases({}).empty());
}

TEST_F(LinkTest, RemovingASessionsEnvironment) {
  SessionInfo a = AddSess(AddConn(1));
  const std::string id = std::to_string(a.session_id);
  ASSERT_EQ(0, InsertWhiteListDBDefaultValue(ustring((kWinRoot + "/data/db/filter.sqlite").c_str()), a.session_id));
  ASSERT_TRUE(Exec(FilterHost(), "INSERT INTO filter_table VALUES (" + id + ",1,1,'a');"
                                 "INSERT INTO filter_range_table VALUES (" + id + ",1,1,'b');"));
  // Its folder is gone already: 0, and the row and the filter rows still go.
  EXPECT_EQ(0, sessionenv::removeSessionEnv(a.session_id));
  SessionInfo back;
  // The result is left unchecked: a row that still existed would fill back with the same id, and
  // the next check rules that out.
  SystemDB::getSessionInfoBySessionID(a.session_id, back);
  EXPECT_NE(a.session_id, back.session_id);
  EXPECT_EQ("0", Query(FilterHost(), "SELECT count(*) FROM filter_table WHERE sess_id=" + id));
  EXPECT_EQ("0", Query(FilterHost(), "SELECT count(*) FROM filter_range_table WHERE sess_id=" + id));
  EXPECT_TRUE(LoggedIn(kEnvFile, "[INFO]",
                       "session path to remove:[" + kWinRoot + "/data/session/" + id + "]\n", "session path to remove"));

  // The registry's slot: three folders, one refresh; an empty list only the refresh.
  quint64 c = AddConn(1);
  std::list<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    SessionInfo s = AddSess(c);
    ids.push_back(s.session_id);
    std::filesystem::create_directories(SessionHost(s.session_id) + "/db");
    testsupport::WriteHostFile(SessionHost(s.session_id) + "/conf.txt", "x");
  }
  // StartService is not called; the slot needs the manager's thread and no daemon.
  RunningManager m;
  // A queued call stores a copy of its argument, so the list type must be known to Qt's meta-type
  // system, and the type named in Q_ARG must match the slot's signature. Otherwise the call is not
  // made and the wait below runs out.
  QMetaObject::invokeMethod(m.dm.get(), "slotRemoveSessionEnv_StartFromJXManager", Qt::QueuedConnection,
                            Q_ARG(std::list<uint64_t>, ids));
  ASSERT_TRUE(PollUntil([&] { return !m.rec.events.empty(); }));
  // The folders must be gone by the time the refresh arrives, so the slot has to report after the
  // removal and not before it.
  for (uint64_t sid : ids) EXPECT_FALSE(std::filesystem::exists(SessionHost(sid))) << sid;
  QMetaObject::invokeMethod(m.dm.get(), "slotRemoveSessionEnv_StartFromJXManager", Qt::QueuedConnection,
                            Q_ARG(std::list<uint64_t>, std::list<uint64_t>()));
  ASSERT_TRUE(PollUntil([&] { return m.rec.events.size() >= 2; }));
  // The wait above ends at two events; this gives a surplus refresh a chance to be delivered
  // before the exact comparison. Three folders must have produced one refresh, not three.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_EQ((std::vector<std::string>{"refresh", "refresh"}), m.rec.events);
  // The sync folders are never touched.
  EXPECT_TRUE(std::filesystem::is_directory(drive_c + "/sync"));
}

}  // namespace

// --- the real daemon ----------------------------------------------------------------------------

namespace {

// Gives "none" when no entry has the id, so a caller can tell a session dravik does not list yet
// from one with a status.
std::string StatusOf(const PObject& list, const char* id_key, uint64_t id) {
  for (const PObject& e : list.asArray())
    if (e[ustring(id_key)].asUInt64() == id) return e[ustring("status")].asString().c_str_utf8();
  return "none";
}

// dravik.exe in R/app/bin, linked by the manager to the NAS simulator: the port report
// through the listener, one connection and one session on a second drive, a file of the
// share arriving, and the stop within the stop wait without a kill.
class RealDaemon : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    ASSERT_TRUE(sim.Start()) << sim.error();
    Json::Value sessions(Json::arrayValue);
    sessions.append("sid");
    // The simulator is told of the session "sid", the same value the connection presents when it
    // is stored in LinkSyncAndStop.
    ASSERT_TRUE(sim.Model(NasSim::Obj({{"sessions", sessions}})));
    ASSERT_TRUE(sim.SetUser(1000, {100}, true));
    drive_d = temp / "d";
    std::filesystem::create_directories(drive_d + "/share");
    // Makes D: stand for this folder, so D:\sync is drive_d + "/sync" on the host. It must be set
    // before the daemon starts, since a child process takes its environment at its start.
    setenv("WIN32_DRIVE_D", drive_d.c_str(), 1);
    testsupport::WriteHostFile(drive_d + "/share/a.txt", "alpha");
    // The tray sends no node id or remote path: dravik takes the view id and the share root.
    ASSERT_EQ(drive_d + "/share", sim.AddView(kView, kView, "/", drive_d + "/share")) << sim.error();
    std::filesystem::create_directories(root + "/app/bin");
    std::filesystem::create_directories(root + "/app/log_template");
    std::filesystem::create_directories(root + "/log");
  }

  // Links the daemon of R/app/bin with a share on D:, waits for a.txt and the session up to
  // date, runs `more` while it runs, then stops it.
  void LinkSyncAndStop(const std::function<void()>& more = {}) {
    // The NAS's certificate is verified against the simulator's own authority.
    std::filesystem::copy_file(sim.ca_file(), root + "/data/certs.pem",
                               std::filesystem::copy_options::overwrite_existing);
    ConnectionEntry e;
    ConnectionInfo& c = e.connection_info;
    c.server_name = ("127.0.0.1:" + std::to_string(sim.port())).c_str();
    c.server_ip = "127.0.0.1";
    c.server_port = sim.port();
    c.jx_id = "sim";
    c.username = "alice";
    c.session = "sid";
    c.computer_name = "DESK";
    c.c_mode = 0x2;
    c.protocol_version = 70;
    c.version_info.build_number = 3400;
    ASSERT_EQ(0, SystemDB::setConnectionEntry(c, e.proxy_info, e.tunnel_info));
    ASSERT_EQ(0, SystemDB::setLinkByConnection(c.conn_id, 1));
    SessionInfo s;
    s.conn_id = c.conn_id;
    s.view_id = kView;
    s.share_name = "Sync";
    s.sync_folder = "D:\\sync";
    ASSERT_EQ(0, SystemDB::addNewSessionInfo(s));

    // Sets up the listener as UseFake does, but installs no fake, as the program in R/app/bin must
    // be the real one.
    listener.reset(new MessageHandler(testsupport::FreeLoopbackPort()));
    ASSERT_EQ(0, listener->listen());
    std::vector<int> reported;
    QObject receiver;
    QObject::connect(listener.get(), &MessageHandler::sigSetDaemonPort_StartToDaemonManager, &receiver,
                     [&](int port) { reported.push_back(port); });
    auto m = std::make_unique<RunningManager>(10000, 60000);
    Wire(m->dm.get());
    m->StartService(listener->port());
    ASSERT_TRUE(PollUntil([&] { return !m->rec.events.empty(); }, 60000)) << Log();
    EXPECT_EQ(std::vector<std::string>{"unblock"}, m->rec.events);
    ASSERT_EQ(1u, reported.size());
    EXPECT_NE(0, reported[0]);

    // Declared outside the polling lambda so that the failure message can print the last statuses
    // seen.
    std::string conn_status, sess_status;
    ASSERT_TRUE(PollUntil(
        [&] {
          PObject req, reply;
          req[ustring("action")] = "get_status";
          // A failed request is no failure of the test: the poll simply tries again until its time
          // is up.
          if (sendDaemonRequest(req, reply) != 0) return false;
          conn_status = StatusOf(reply[ustring("connection_list")], "connection_id", c.conn_id);
          sess_status = StatusOf(reply[ustring("session_list")], "session_id", s.session_id);
          return conn_status == "connected" && sess_status != "none";
        },
        60000))
        << conn_status << " " << sess_status << "\n"
        << DaemonLog().substr(0, 6000);
    // Waits for the content and not just for the file, so a copy still being written does not
    // pass.
    ASSERT_TRUE(PollUntil([&] { return testsupport::ReadHostFile(drive_d + "/sync/a.txt") == "alpha"; }, 60000))
        << DaemonLog();
    // The status monitor's polls reach the registry: the connection connected (0), the session
    // up to date (1).
    int jx_conn = -1, jx_sess = -1;
    // Both codes start at -1, which is neither of the expected values, so a registry that reports
    // nothing cannot pass.
    EXPECT_TRUE(PollUntil(
        [&] {
          JXManager::getInstance()->getConnectionStatus(c.conn_id, &jx_conn);
          JXManager::getInstance()->getSessionStatus(s.session_id, &jx_sess);
          return jx_conn == 0 && jx_sess == 1;
        },
        60000))
        << jx_conn << " " << jx_sess;
    if (more) more();

    // The quit runs here and returns once the manager's thread has ended. An orderly stop leaves
    // no kill line and no pid file, while the daemon's log stays on disk.
    m.reset();
    EXPECT_FALSE(LoggedIn(kLinkFile, "[ERROR]", "daemon still running, force kill2\n", "force kill"));
    EXPECT_FALSE(std::filesystem::exists(root + "/daemon.pid"));
    EXPECT_TRUE(std::filesystem::exists(root + "/log/daemon.log"));
  }

  std::string DaemonLog() const { return testsupport::ReadHostFile(root + "/log/daemon.log"); }

  static constexpr uint64_t kView = 7;
  NasSim sim;
  std::string drive_d;
};

TEST_F(RealDaemon, LinksSyncsAndStops) {
  std::filesystem::copy_file(DRAVIK_EXE, root + "/app/bin/dravik.exe");
  // SetUp filled the lists with placeholder text that serves the copy checks. Here they are
  // replaced by real content: a whitelist that lets any extension through, and empty lists beside
  // it.
  testsupport::WriteHostFile(root + "/app/conf/whitelist.filter", "[File]\nwhite_ext = \"*\"\n");
  testsupport::WriteHostFile(root + "/app/conf/blacklist.filter", "");
  testsupport::WriteHostFile(root + "/app/conf/force-hash-check-list.filter", "");
  testsupport::WriteHostFile(root + "/app/conf/filter", "");
  testsupport::WriteHostFile(root + "/app/log_template/syncfolder_c.debug", "default_component=6\n");
  LinkSyncAndStop();
}

// The app folder as the installation's package holds it (programs, conf, log levels): the
// shipped lists let a file through both ways.
TEST_F(RealDaemon, TheShippedAppFolderSyncsAFileBothWays) {
  // The launcher's extractor unpacks the build's own package into a fresh app folder.
  std::filesystem::remove_all(root + "/app");
  // The conf files and folders from SetUp have just been removed, so whatever is found here after
  // the extraction came out of the package.
  std::filesystem::create_directories(root + "/app");
  Extractor extractor(ustring((kWinRoot + "/app").c_str()),
                      ustring(w32::HostToWindowsUtf8(PACKAGE_FILE).c_str()));
  ASSERT_EQ(0, extractor.Extract());
  // Checked right away, so a package without the program or the lists fails here and not as a
  // timeout during the sync.
  ASSERT_TRUE(std::filesystem::exists(root + "/app/bin/dravik.exe"));
  ASSERT_TRUE(std::filesystem::exists(root + "/app/conf/whitelist.filter"));
  std::filesystem::create_directories(root + "/log");
  // Runs after a.txt has come down from the share and before the stop. The new file is written on
  // the PC side, so its arrival in the share covers the upload, the direction that a.txt does not.
  LinkSyncAndStop([&] {
    testsupport::WriteHostFile(drive_d + "/sync/report.docx", "from the PC");
    EXPECT_TRUE(PollUntil(
        [&] { return testsupport::ReadHostFile(drive_d + "/share/report.docx") == "from the PC"; }, 60000))
        << DaemonLog();
  });
}

}  // namespace
