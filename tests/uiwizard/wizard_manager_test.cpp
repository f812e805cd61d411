// The wizard's worker against the NAS simulator: answers in order on the GUI thread, success
// without names told apart from failure, and a wizard that goes while a listing is held.
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include "channel.h"
#include "logger.h"
#include "nas_sim.h"
#include "nas_user.h"
#include "proto-common.h"
#include "set-sync-folder-page.h"
#include "gui_script.h"
#include "uiapp_support.h"
#include "wizard-manager.h"
#include "wizard.h"

namespace {

using uiapp::HubTest;
using uiapp::PollUntil;
using uiapp::U;

// The simulator is set up with these three values and Entry() sends the same ones, so a test that
// wants a refused login has to change its own copy.
const char* const kUser = "alice";
const char* const kPassword = "Alice-Secret-Pass-91";
const char* const kSession = "Granted-Session-7c1f";

// Stands for the folder page: asks for listings, records the answers on the GUI thread.
class Asker : public QObject {
  Q_OBJECT
 public:
  struct Answer {
    uint64_t sess;
    std::string path;
    int result;
    std::vector<std::string> names;
    bool on_gui_thread;
  };
  std::vector<Answer> answers;

 signals:
  void sigGetSvrFolderList(ConnectionEntry conn_entry, uint64_t sess_id, uint64_t view_id, ustring path);

 public slots:
  // Records the answer together with the thread it arrives on. As a slot of an object on the GUI
  // thread it should be reached through a queued call, and the flag would reveal a direct call
  // from the worker.
  void slotReturnSvrFolderList(uint64_t sess, ustring path, int result, std::list<ustring> folders) {
    Answer a{sess, path.c_str_utf8(), result, {}, QThread::currentThread() == qApp->thread()};
    for (auto& f : folders) a.names.push_back(f.c_str_utf8());
    answers.push_back(a);
  }
};

class WizardManagerTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    testsupport::FailOnUnqueuedSignals();
    ASSERT_TRUE(testsupport::StartNasForUser(nas, kUser, kPassword, kSession));
    // Entry() asks for SSL, so the channel is pointed at the CA file of the simulator, which
    // exists only once the simulator has started.
    Channel::SetVerifyCAPath(ustring(nas.ca_file().c_str()));
  }
  ConnectionEntry Entry() {
    ConnectionEntry e;
    ConnectionInfo& c = e.connection_info;
    c.c_mode = 0x1;
    // The ending .invalid is reserved and never resolves, so a listing that succeeds can't have
    // reached the server by this name but only by server_ip.
    c.server_name = U("typed-name.invalid");
    c.server_ip = U("127.0.0.1");
    c.server_port = nas.port();
    c.zephrel_mode = U("LAN");
    c.username = U(kUser);
    c.password = U(kPassword);
    c.session = U(kSession);
    c.protocol_version = 70;
    c.conn_id = 11;
    c.use_ssl = true;
    return e;
  }
  // A running manager that answers the asker's listings.
  static WizardManager* StartManagerFor(Asker& asker) {
    // The caller owns the manager and must call stop() and then delete it while the asker is still
    // alive.
    WizardManager* m = new WizardManager;
    m->start();
    // This form of connect matches the signatures as text at run time. A type spelled differently
    // from its declaration compiles, but leaves the request unconnected.
    QObject::connect(&asker, SIGNAL(sigGetSvrFolderList(ConnectionEntry, uint64_t, uint64_t, ustring)), m,
                     SLOT(getServerFolderList(ConnectionEntry, uint64_t, uint64_t, ustring)));
    QObject::connect(m, &WizardManager::sigReturnSvrFolderList, &asker, &Asker::slotReturnSvrFolderList);
    return m;
  }
  NasSim nas;
};

TEST_F(WizardManagerTest, AnswersInOrderAndTellsEmptyFromFailed) {
  ASSERT_NE(0u, nas.CreateFolder(7, "/docs"));
  ASSERT_NE(0u, nas.CreateFolder(7, "/docs/sub"));
  ASSERT_NE(0u, nas.CreateFile(7, "/a.txt", "x", 1700000000));
  Asker asker;
  WizardManager* m = StartManagerFor(asker);
  emit asker.sigGetSvrFolderList(Entry(), 21, 7, U("/docs"));
  emit asker.sigGetSvrFolderList(Entry(), 22, 7, U("/docs/sub"));
  // The path names a file, so its listing must fail. Its name list is as empty as that of
  // "/docs/sub", and only the result separates them: 0 there, negative here.
  emit asker.sigGetSvrFolderList(Entry(), 23, 7, U("/a.txt"));
  ASSERT_TRUE(PollUntil([&] { return asker.answers.size() == 3; }));
  // The worker is stopped before the manager is deleted, and the answers are compared only after
  // that, when no more can arrive.
  m->stop();
  delete m;
  const auto& a = asker.answers;
  EXPECT_EQ(21u, a[0].sess);
  EXPECT_EQ("/docs", a[0].path);
  EXPECT_EQ(0, a[0].result);
  EXPECT_EQ(std::vector<std::string>{"sub"}, a[0].names);
  EXPECT_EQ(22u, a[1].sess);
  EXPECT_EQ("/docs/sub", a[1].path);
  EXPECT_EQ(0, a[1].result);
  EXPECT_TRUE(a[1].names.empty());
  EXPECT_EQ(23u, a[2].sess);
  EXPECT_EQ("/a.txt", a[2].path);
  EXPECT_GT(0, a[2].result);
  EXPECT_TRUE(a[2].names.empty());
  for (const auto& x : a) EXPECT_TRUE(x.on_gui_thread);
}

TEST_F(WizardManagerTest, WizardDeletedDuringAHeldListingGoesAtOnce) {
  ASSERT_TRUE(nas.Script(SCMD_LIST, NasSim::Obj({{"hang", true}})));
  Wizard* w = new Wizard(2, nullptr);
  ASSERT_NE(nullptr, w->folderPage());
  // A QPointer turns null when its object is destroyed, so the thread can be watched after the
  // wizard that started it is gone.
  QPointer<QThread> thread(w->wizardManager()->workerThread());
  emit w->folderPage()->sigGetSvrFolderList(Entry(), 21, 7, U("/"));
  // Waits until the simulator is holding the request, so that the deletion really falls in the
  // middle of a listing.
  ASSERT_TRUE(nas.WaitHangs(1));

  QElapsedTimer clock;
  clock.start();
  delete w;
  EXPECT_LT(clock.elapsed(), 2000);
  // Five ticks of a timer show that the event loop keeps turning while the worker is still
  // blocked.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(5);
  ASSERT_TRUE(PollUntil([&] { return ticks >= 5; }));
  ASSERT_FALSE(thread.isNull());
  EXPECT_TRUE(thread->isRunning());

  // Once released, the listing returns and the left-over thread ends and is destroyed, which the
  // null pointer confirms.
  ASSERT_TRUE(nas.Release(SCMD_LIST));
  EXPECT_TRUE(PollUntil([&] { return thread.isNull(); }));
}

TEST_F(WizardManagerTest, WorkerLogsTheRequestAndAFailure) {
  // The logger already running has to go before a new one can take its level from levels.conf, and
  // that file must be written before Initialize reads it.
  Logger::Destroy();
  testsupport::WriteHostFile(temp / "levels.conf", "wizard_debug=7\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring((temp / "log.txt").c_str()),
                                  ustring((temp / "levels.conf").c_str()), 50));
  ASSERT_NE(0u, nas.CreateFile(7, "/a.txt", "x", 1700000000));
  Asker asker;
  WizardManager* m = StartManagerFor(asker);
  emit asker.sigGetSvrFolderList(Entry(), 21, 7, U("/a.txt"));
  ASSERT_TRUE(PollUntil([&] { return asker.answers.size() == 1; }));
  m->stop();
  delete m;
  // The code is taken from the answer, so the test asks that the log and the caller see the same
  // error without fixing its number.
  const std::string code = std::to_string(asker.answers[0].result);
  EXPECT_EQ(1u, LogCount("Recieve List Folder request for path '/a.txt'."));
  EXPECT_EQ(1u, LogCount("Failed to ProJXGetSubFolderListBySession '" + code + "'."));
  EXPECT_NE(std::string::npos, Log().find("[ERROR] ../ui-client2/wizard-manager("));
}

// The shares behind the busy box: with the password when there is no session, by the session
// otherwise; shares without access are left out, and the box is gone afterwards.
TEST_F(WizardManagerTest, FetchViewListDropsSharesWithoutAccess) {
  ASSERT_FALSE(nas.AddView(8, 4, "/Ro").empty());
  ASSERT_FALSE(nas.AddView(9, 5, "/None").empty());
  const Json::Value views = NasSim::Parse(R"({"view_list": [
      {"view_id": 7, "name": "Sync", "privilege": "read-write"},
      {"view_id": 8, "name": "Ro", "privilege": "read-only"},
      {"view_id": 9, "name": "None", "privilege": "none"}]})");
  Wizard w(1, nullptr);
  w.show();
  for (bool by_session : {false, true}) {
    ASSERT_TRUE(nas.Script(SCMD_LIST_VIEW, NasSim::Obj({{"merge", views}})));
    ConnectionEntry e = Entry();
    if (!by_session) e.connection_info.session = U("");
    std::list<ListViewItem> out;
    EXPECT_EQ(0, w.fetchViewList(&e.connection_info, &e.tunnel_info, &e.proxy_info, &out)) << by_session;
    std::vector<uint64_t> ids;
    for (auto& v : out) ids.push_back(v.view_id);
    // Views 7 and 8 stay because their privilege allows at least reading; 9 has "none" and is
    // dropped. The same list is expected for both kinds of login.
    EXPECT_EQ((std::vector<uint64_t>{7, 8}), ids) << by_session;
    EXPECT_EQ(nullptr, QApplication::activeModalWidget());
  }
  ConnectionEntry e = Entry();
  e.connection_info.session = U("");
  e.connection_info.password = U("wrong");
  // A new list, so that its being empty speaks for this refused call and not for an earlier one.
  std::list<ListViewItem> out;
  EXPECT_GT(0, w.fetchViewList(&e.connection_info, &e.tunnel_info, &e.proxy_info, &out));
  EXPECT_TRUE(out.empty());
}

}  // namespace

#include "wizard_manager_test.moc"
