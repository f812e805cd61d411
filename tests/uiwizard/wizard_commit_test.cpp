// The wizard's commit in its four modes against a temporary sys.sqlite: the rows, the session
// folders and filter files, the open-folder rule, the signals and the hub's start, and the
// one transaction of modes 0 and 1 that a failure rolls back.
#include <QSignalSpy>
#include <atomic>
#include <filesystem>
#include <thread>

#include "client-manager.h"
#include "fake_dravik_sim.h"
#include "shell-functions.h"
#include "system-setting.h"
#include "uiwizard_support.h"
#include "wizard.h"

namespace {

using uiapp::U;

// The helpers build wizards and their input, and the tests then compare what finalize() leaves in
// the database, on disk, in the log and in the signals. The hub comes from the base class, one for
// each test.
class WizardCommit : public uiwizard::WizardHubTest {
 protected:
  // The base set-up has to run first, since it makes the hub and the surroundings the tests rely
  // on. Only the user's folder is created here; most session folders are left for the commit to
  // make.
  void SetUp() override {
    WizardHubTest::SetUp();
    std::filesystem::create_directories(drive_c + "/Users/u");
  }
  // A wizard that adds sessions to the stored connection `conn_id`.
  std::unique_ptr<Wizard> AddingTo(uint64_t conn_id) {
    // Mode 2 needs a connection that is already stored, so the row is read back through SystemDB.
    // An unknown id fails the expectation, but the wizard is still returned.
    std::unique_ptr<Wizard> w(new Wizard(2, hub.get()));
    ConnectionInfo info;
    EXPECT_EQ(0, SystemDB::getConnectionInfoById(conn_id, info));
    w->setConnectionInfo(info);
    w->addSession(Session("docs", 6, "C:/Users/u/Docs"));
    return w;
  }

  // The jx id is a parameter because it decides which NAS the data belongs to: the mode 3 test
  // passes that of a stored connection so that its row is rewritten and none is added.
  static ConnectionInfo NewInfo(const std::string& jx = "jx-new") {
    ConnectionInfo c;
    c.server_name = U("nas.local");
    c.server_ip = U("127.0.0.1");
    c.server_port = 8080;
    c.username = U("alice");
    c.jx_id = U(jx);
    c.computer_name = U("PC-NEW");
    c.use_ssl = true;
    c.ssl_cert_fingerprint = std::string(64, 'a');
    return c;
  }
  // The connection id is left unset, as a new connection has none before the commit. finalize()
  // fills it in, which the mode 1 test checks on the emitted list.
  static WizardSession Session(const std::string& share, uint64_t view, const std::string& folder) {
    WizardSession s;
    s.session_info.share_name = U(share);
    s.session_info.view_id = view;
    s.session_info.sync_folder = U(folder);
    return s;
  }
  // The directory is named after the row id of the session, so tests that put something in the way
  // beforehand count on the ids starting at 1 in an empty table.
  std::string SessionDir(uint64_t id) const { return root_host + "/data/session/" + std::to_string(id); }
  static bool Exists(const std::string& p) { return std::filesystem::exists(p); }
};

// startup is an input, the option for the start-up shortcut, while open_folder is the result
// expected after the commit.
struct FirstRunCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> sessions;  // share, folder
  bool startup;
  std::string open_folder;
};

// In the first case "home" comes second and still gives the open folder, so the share name counts
// before the order. The second case has no such share and falls back to the first session, Photo.
const FirstRunCase kFirstRunCases[] = {
    {"HomeAndPhoto", {{"photo", "C:/Users/u/Photo"}, {"home", "C:/Users/u/Home"}}, false, "C:\\Users\\u\\Home"},
    {"NoHomeShareWithStartup", {{"photo", "C:/Users/u/Photo"}, {"music", "C:/Users/u/Music"}}, true,
     "C:\\Users\\u\\Photo"},
};

// gtest finds this overload by argument lookup and prints the case name in failures instead of the
// bytes of the struct.
void PrintTo(const FirstRunCase& c, std::ostream* os) { *os << c.name; }

class WizardCommitFirstRun : public WizardCommit, public ::testing::WithParamInterface<FirstRunCase> {};

TEST_P(WizardCommitFirstRun, StoresEverythingAndStartsTheService) {
  const FirstRunCase& c = GetParam();
  FakeDravik fake;
  ASSERT_TRUE(fake.Install(root_host)) << fake.error();
  SetOptions(false, c.startup);
  Wizard w(0, hub.get());
  // The flag is cleared so that finding it set at the end can only come from the commit.
  hub->setServiceStarted(false);
  QSignalSpy starts(hub.get(), &ClientManager::sigStartService_StartToDaemonManager);
  w.setNewConnection(NewInfo(), ProxyInfo(), TunnelInfo());
  uint64_t view = 3;
  for (auto& s : c.sessions) w.addSession(Session(s.first, view++, s.second));
  ASSERT_EQ(0, w.finalize());

  auto conns = Rows("SELECT id, linked, computer_name, jx_id FROM connection_table");
  ASSERT_EQ(1u, conns.size());
  // The columns of a row are joined by '|', so the text before the first one is the id. It is read
  // from the row instead of being assumed.
  const std::string conn_id = conns[0].substr(0, conns[0].find('|'));
  EXPECT_EQ(conn_id + "|1|PC-NEW|jx-new", conns[0]);
  EXPECT_EQ(std::vector<std::string>{"PC-NEW"}, Rows("SELECT value FROM system_table WHERE key = 'computer_name'"));
  // Ordering by id gives the order of insertion, which lets row i be compared with session i of
  // the case.
  auto sess = Rows("SELECT id, conn_id, share_name FROM session_table ORDER BY id");
  ASSERT_EQ(2u, sess.size());
  for (size_t i = 0; i < 2; ++i) {
    std::string id = sess[i].substr(0, sess[i].find('|'));
    EXPECT_EQ(id + "|" + conn_id + "|" + c.sessions[i].first, sess[i]);
    EXPECT_TRUE(Exists(SessionDir(std::stoull(id)) + "/db"));
    EXPECT_TRUE(Exists(SessionDir(std::stoull(id)) + "/conf/blacklist.filter"));
    // Cutting three characters removes "C:/", so "C:/Users/u/Photo" becomes "Users/u/Photo" under
    // the host directory of the drive. A desktop.ini there shows that the folder was made and
    // given its icon.
    std::string folder = c.sessions[i].second.substr(3);
    EXPECT_TRUE(Exists(drive_c + "/" + folder + "/desktop.ini")) << folder;
  }
  GeneralOptions stored;
  ASSERT_EQ(0, SystemDB::getGeneralOptions(stored));
  EXPECT_EQ(c.open_folder, std::string(stored.open_folder.c_str_utf8()));
  // The options live both in the table and in memory, and the commit must change the two together.
  EXPECT_EQ(c.open_folder, std::string(getGeneralOptionsSetting().open_folder.c_str_utf8()));
  EXPECT_TRUE(hub->isServiceStarted());
  ASSERT_EQ(1, starts.size());
  EXPECT_TRUE(starts[0][0].toBool());
  WCHAR startup[MAX_PATH] = {0};
  SHGetFolderPathW(nullptr, CSIDL_STARTUP, nullptr, SHGFP_TYPE_CURRENT, startup);
  std::u16string target;
  // The shortcut must be readable exactly when the option was set, so the same line also checks
  // that the first case creates none.
  EXPECT_EQ(c.startup, w32::ReadShellLink((std::u16string(startup) + u"\\Kestrova Tessary.lnk").c_str(), target) != 0);
}

// The case name becomes part of the test name, where gtest accepts only letters, digits and
// underscores. That is why the names above are written without spaces.
INSTANTIATE_TEST_SUITE_P(Cases, WizardCommitFirstRun, ::testing::ValuesIn(kFirstRunCases),
                         [](const ::testing::TestParamInfo<FirstRunCase>& i) { return std::string(i.param.name); });

TEST_F(WizardCommit, SyncFolderIsStoredInItsRealForm) {
  // The folder must be there before the commit, as the real spelling "Sync" for the typed "SYNC"
  // is taken from disk.
  std::filesystem::create_directories(drive_c + "/Users/u/Sync");
  Wizard w(1, hub.get());
  w.setNewConnection(NewInfo(), ProxyInfo(), TunnelInfo());
  w.addSession(Session("home", 3, "c:/users/u/SYNC"));
  ASSERT_EQ(0, w.finalize());
  // The table holds the path with a closing backslash, while the list read through SystemDB below
  // returns it without one.
  EXPECT_EQ(std::vector<std::string>{"C:\\Users\\u\\Sync\\"}, Rows("SELECT sync_folder FROM session_table"));
  std::list<SessionInfo> list;
  ASSERT_EQ(0, SystemDB::getSessionListByConnectionID(list, w.newEntry().connection_info.conn_id));
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(std::string("C:\\Users\\u\\Sync"), list.front().sync_folder.c_str_utf8());
}

// The three blocks share one database and run in order, so the counts in the later ones include
// the rows written by those before.
TEST_F(WizardCommit, ModesOneToThreeSignalOnceAfterTheirWrites) {
  // "C:\before" is a marker: mode 1 stores no options, so it must still be there after that
  // commit.
  SetOptions(false, false, false, "C:\\before");
  const uint64_t stored = AddConnection("nas1");

  {  // mode 1: a new connection and its sessions, no options
    Wizard w(1, hub.get());
    QSignalSpy linked(&w, &Wizard::sigLinkJX_StartToClientManager);
    w.setNewConnection(NewInfo(), ProxyInfo(), TunnelInfo());
    w.addSession(Session("photo", 4, "C:/Users/u/Photo"));
    w.addSession(Session("home", 5, "C:/Users/u/Home"));
    ASSERT_EQ(0, w.finalize());
    ASSERT_EQ(1, linked.size());
    auto entry = linked[0][0].value<ConnectionEntry>();
    auto list = linked[0][1].value<QVector<SessionInfo>>();
    EXPECT_NE(0u, entry.connection_info.conn_id);
    EXPECT_NE(stored, entry.connection_info.conn_id);
    ASSERT_EQ(2, list.size());
    EXPECT_EQ(std::string("photo"), list[0].share_name.c_str_utf8());
    EXPECT_EQ(std::string("home"), list[1].share_name.c_str_utf8());
    EXPECT_EQ(entry.connection_info.conn_id, list[1].conn_id);
    EXPECT_EQ(std::string("C:\\before"), getGeneralOptionsSetting().open_folder.c_str_utf8());
  }
  {  // mode 2: sessions under the stored connection only
    auto w = AddingTo(stored);
    QSignalSpy added(w.get(), &Wizard::sigAddNewSessionDone_StartToClientManager);
    ASSERT_EQ(0, w->finalize());
    ASSERT_EQ(1, added.size());
    // Two rows are the stored connection and the one added by mode 1, so mode 2 has added none.
    EXPECT_EQ(2u, Rows("SELECT id FROM connection_table").size());
    EXPECT_EQ(std::vector<std::string>{std::to_string(stored)},
              Rows("SELECT conn_id FROM session_table WHERE share_name = 'docs'"));
  }
  {  // mode 3: the row of the same NAS rewritten, nothing else
    const size_t sessions_before = Rows("SELECT id FROM session_table").size();
    Wizard w(3, hub.get());
    QSignalSpy relinked(&w, &Wizard::sigRelinkJX);
    // The jx id matches the stored connection, while the address and the fingerprint differ from
    // it, so that a rewritten row can be told from an untouched one.
    ConnectionInfo info = NewInfo("jx-nas1");
    info.server_ip = U("10.0.0.7");
    info.ssl_cert_fingerprint = std::string(64, 'b');
    w.setNewConnection(info, ProxyInfo(), TunnelInfo());
    // Mode 3 must pass over this session: the row count stays the same and its folder is never
    // created.
    w.addSession(Session("ignored", 9, "C:/Users/u/Ignored"));
    ASSERT_EQ(0, w.finalize());
    ASSERT_EQ(1, relinked.size());
    EXPECT_EQ(std::vector<std::string>{"10.0.0.7|" + std::string(64, 'b')},
              Rows("SELECT server_ip, ssl_cert_fingerprint FROM connection_table WHERE id = " + std::to_string(stored)));
    EXPECT_EQ(sessions_before, Rows("SELECT id FROM session_table").size());
    EXPECT_FALSE(Exists(drive_c + "/Users/u/Ignored"));
  }
}

TEST_F(WizardCommit, SessionIdZeroFailsWithoutSignal) {
  const uint64_t stored = AddConnection("nas1");
  // RAISE(IGNORE) drops the insert without an error, so the statement seems to succeed but no row
  // and no new id come of it. This reaches the check for id 0, which a plain SQL error wouldn't.
  Exec("CREATE TRIGGER ignore_sessions BEFORE INSERT ON session_table BEGIN SELECT RAISE(IGNORE); END;");
  Reopen();
  auto w = AddingTo(stored);
  QSignalSpy added(w.get(), &Wizard::sigAddNewSessionDone_StartToClientManager);
  EXPECT_EQ(-1, w->finalize());
  EXPECT_EQ(0, added.size());
  EXPECT_EQ(1u, LogCount("Invalid session id 0 for connection " + std::to_string(stored) + "."));
}

TEST_F(WizardCommit, FailedFilterFileRollsTheFirstRunBackAndARetryAddsOneConnection) {
  FakeDravik fake;
  ASSERT_TRUE(fake.Install(root_host)) << fake.error();
  SetOptions(false, false, false, "C:\\before");
  // The second session's folder S/conf is a file: S of the first session is made by the
  // commit and removed again, S of the second was there before and stays.
  std::filesystem::create_directories(SessionDir(2));
  testsupport::WriteHostFile(SessionDir(2) + "/conf", "in the way");
  Wizard w(0, hub.get());
  hub->setServiceStarted(false);
  QSignalSpy starts(hub.get(), &ClientManager::sigStartService_StartToDaemonManager);
  w.setNewConnection(NewInfo(), ProxyInfo(), TunnelInfo());
  w.addSession(Session("home", 3, "C:/Users/u/Home"));
  w.addSession(Session("photo", 4, "C:/Users/u/Photo"));
  // The first session is complete by the time the second one fails, so the checks below show that
  // finished work is undone too: rows, the first session's directory, the open folder and the
  // service start.
  EXPECT_EQ(-1, w.finalize());
  EXPECT_EQ(1u, LogCount("Failed to prepare new filter file 'C:/Users/u/AppData/Local/Tessary/data/session/2/conf/blacklist.filter'"));
  EXPECT_TRUE(Rows("SELECT id FROM connection_table").empty());
  EXPECT_TRUE(Rows("SELECT id FROM session_table").empty());
  EXPECT_FALSE(Exists(SessionDir(1)));
  EXPECT_EQ(std::vector<std::string>{"C:\\before"}, Rows("SELECT value FROM system_table WHERE key = 'open_folder'"));
  EXPECT_EQ(std::string("C:\\before"), getGeneralOptionsSetting().open_folder.c_str_utf8());
  EXPECT_EQ(0, starts.size());
  EXPECT_FALSE(hub->isServiceStarted());

  // With the obstacle gone, the same wizard is committed again. It must still hold its connection
  // and sessions, and exactly one connection row shows that the failed try left nothing behind.
  std::filesystem::remove(SessionDir(2) + "/conf");
  ASSERT_EQ(0, w.finalize());
  EXPECT_EQ(1u, Rows("SELECT id FROM connection_table").size());
  EXPECT_EQ(2u, Rows("SELECT id FROM session_table").size());
  EXPECT_EQ(1, starts.size());
}

TEST_F(WizardCommit, FailedSecondSessionLeavesNoConnectionInModeOne) {
  // The trigger refuses only "photo", so the connection and the "home" session are already written
  // when the failure comes and have to be rolled back.
  Exec("CREATE TRIGGER no_photo BEFORE INSERT ON session_table WHEN NEW.share_name = 'photo' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Reopen();
  Wizard w(1, hub.get());
  QSignalSpy linked(&w, &Wizard::sigLinkJX_StartToClientManager);
  w.setNewConnection(NewInfo(), ProxyInfo(), TunnelInfo());
  w.addSession(Session("home", 3, "C:/Users/u/Home"));
  w.addSession(Session("photo", 4, "C:/Users/u/Photo"));
  EXPECT_EQ(-1, w.finalize());
  // The id is read from the wizard after the failure: the connection had received one before the
  // rollback, and the log line names it.
  const std::string conn_id = std::to_string(w.newEntry().connection_info.conn_id);
  EXPECT_EQ(1u, LogCount("Fail to addNewSessionInfo for connection " + conn_id + " and view 4."));
  EXPECT_TRUE(Rows("SELECT id FROM connection_table").empty());
  EXPECT_TRUE(Rows("SELECT id FROM session_table").empty());
  EXPECT_EQ(0, linked.size());
}

// If a proxy write slipped into the commit's open transaction, the rollback would discard it and
// the stored port would lag behind the last one written.
TEST_F(WizardCommit, ProxyWritesOfAnotherThreadSurviveARolledBackCommit) {
  std::filesystem::create_directories(SessionDir(1));
  testsupport::WriteHostFile(SessionDir(1) + "/conf", "in the way");
  std::atomic<bool> stop{false};
  std::atomic<int> last{0};
  std::thread writer([&] {
    for (int port = 1; !stop; ++port) {
      ProxyInfo p;
      p.use_proxy = true;
      p.proxy_ip = "10.1.1.1";
      p.proxy_port = port;
      setProxySetting(p);
      // Set only after the write has returned, so last always names a port whose write is
      // finished.
      last = port;
    }
  });
  Wizard w(0, hub.get());
  w.setNewConnection(NewInfo(), ProxyInfo(), TunnelInfo());
  w.addSession(Session("home", 3, "C:/Users/u/Home"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(-1, w.finalize());
  stop = true;
  // The join must come before the comparison; until then the thread may still write another port.
  writer.join();
  ProxyInfo stored;
  ASSERT_EQ(0, SystemDB::getUserProxyInfo(stored));
  EXPECT_EQ(last.load(), stored.proxy_port);
  EXPECT_TRUE(Rows("SELECT id FROM connection_table").empty());
}

}  // namespace
