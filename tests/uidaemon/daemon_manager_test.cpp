// The daemon manager: its object and thread, client.conf and the start of dravik.exe, against
// the fake daemon (tests/sim/fake_dravik.py) installed as R/app/bin/dravik.exe.
#include <sys/stat.h>

#include <QMetaMethod>

#include <fstream>
#include <map>
#include <regex>

#include "daemon-request.h"
#include "fake_dravik_sim.h"
#include "loopback.h"
#include "message-handler.h"
#include "system-db.h"
#include "ui-global-status.h"
#include "uidaemon_support.h"

namespace {

using uidaemon::DaemonTest;
using uidaemon::PollUntil;
using uidaemon::RunningManager;

// Relative to the fake C: drive and without a leading slash, so a test gets the Windows form by
// putting "C:/" in front of it.
const char kRoot[] = "Users/u/AppData/Local/Tessary";

// One client.conf split into lines. A duplicate key shows up twice in keys, while raw keeps only
// its last value, so comparing keys with kKeyOrder is what catches duplicates.
struct Conf {
  std::vector<std::string> keys;  // in file order
  std::map<std::string, std::string> raw;  // key -> what follows '=' (quotes included)
  // Starts true and is only ever cleared, so an empty file leaves it true. The key list has to be
  // checked beside it.
  bool all_crlf = true;
  // Stays 0 when stat fails, which no expected mode matches.
  unsigned mode = 0;
  std::string text;
};

// Splits the text without unquoting or unescaping anything, so the tests can check the quotes
// themselves. For the line ui_port="40123" it stores the key ui_port and the raw value "40123"
// with both quotes.
Conf ReadConf(const std::string& host) {
  Conf c;
  c.text = testsupport::ReadHostFile(host);
  size_t start = 0;
  while (start < c.text.size()) {
    size_t nl = c.text.find('\n', start);
    // A last line without a newline still counts: nl becomes the text size, and start then moves
    // past it and ends the loop.
    if (nl == std::string::npos) nl = c.text.size();
    std::string line = c.text.substr(start, nl - start);
    // The carriage return must come off before the split, or it would stick to the value and every
    // comparison with an expected string would fail. An empty line also clears the flag.
    if (line.empty() || line.back() != '\r')
      c.all_crlf = false;
    else
      line.pop_back();
    // Splits at the first '=', so a value may hold more of them. A line without one becomes a key
    // made of the whole line with an empty value, which the comparison with kKeyOrder then
    // rejects.
    size_t eq = line.find('=');
    c.keys.push_back(line.substr(0, eq));
    c.raw[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    start = nl + 1;
  }
  struct stat st;
  // The mask drops the file type bits but keeps the setuid, setgid and sticky bits, so a
  // comparison with 0600 also fails if one of those is set.
  if (stat(host.c_str(), &st) == 0) c.mode = st.st_mode & 07777;
  return c;
}

// Adds the quotes only and escapes nothing, so a backslash or an apostrophe in the value is
// expected to appear in the file as it is.
std::string Quoted(const std::string& v) { return "\"" + v + "\""; }

// The eleven values as the tray computes them for a root, each with backslashes.
std::map<std::string, std::string> BackslashValues(const std::string& win_root) {
  // Holds only the keys whose values are paths below the root. ipc_token, notice_token and ui_port
  // change from run to run or test to test, so each test checks them on its own.
  std::map<std::string, std::string> rel = {
      {"cert_path", "/data/certs.pem"},
      {"config_path", "/data/config/client.conf"},
      {"db_path", "/data/db"},
      {"filter_db_path", "/data/db/filter.sqlite"},
      {"fstat_db_path", "/data/db/file-status.sqlite"},
      {"log_file_path", "/log/daemon.log"},
      {"log_level_file_path", "/app/log_template/syncfolder_c.debug"},
      {"log_path", "/log"},
      {"pid_file_path", "/daemon.pid"},
      {"system_filter_path", "/app/conf/filter"},
  };
  std::map<std::string, std::string> out;
  for (auto& kv : rel) {
    std::string v = win_root + kv.second;
    for (char& ch : v)
      if (ch == '/') ch = '\\';
    out[kv.first] = v;
  }
  return out;
}

// The complete key set in alphabetical order, thirteen keys. Comparing it as a vector fails on a
// missing, extra, repeated or misplaced key.
const std::vector<std::string> kKeyOrder = {
    "cert_path",   "config_path",         "db_path",  "filter_db_path", "fstat_db_path",
    "ipc_token",   "log_file_path",       "log_level_file_path",        "log_path",
    "notice_token", "pid_file_path",      "system_filter_path",         "ui_port"};

// --- the object ---------------------------------------------------------------------------------

TEST_F(DaemonTest, SignalsAndSlotsInTheirOrder) {
  DaemonManager dm(nullptr);
  const QMetaObject* mo = dm.metaObject();
  // Signatures in the normalized form the meta-object stores, without blanks between arguments.
  // String-based connects and invokeMethod look methods up by these names at run time, so a
  // renamed slot would compile and then fail to connect. The meta-object lists signals ahead of
  // slots, which is why quitDaemon comes after the last signal.
  const std::vector<std::string> want = {
      "sigDaemonCrash_StartToClientManager()",
      "sigUnlinkConnection_FinishToClientManager(bool)",
      "sigLinkJX_FinishToClientManager(ConnectionEntry)",
      "sigRelinkJX_FinishToClientManager(ConnectionEntry)",
      "sigPauseConnection_FinishToClientManager(qulonglong)",
      "sigResumeConnection_FinishToClientManager(qulonglong)",
      "sigPauseSession_FinishToClientManager(qulonglong)",
      "sigResumeSession_FinishToClientManager(qulonglong)",
      "sigReturnSvrFolderList_StartToControlCenter(qulonglong,ustring,int,std::list<ustring>)",
      "sigRefreshSyncFolderMenu_StartToTray()",
      "sigUnblockUI_StartToControlCenterAndTray()",
      "sigAddJX_StartToControlCenter(ConnectionEntry)",
      "sigDeleteJX_StartToControlCenter(qulonglong)",
      "sigAddSession_StartToControlCenter(SessionInfo)",
      "sigDeleteSession_StartToControlCenter(qulonglong)",
      "sigUpdateSessionStatus_StartToControlCenter(qulonglong)",
      "sigPackageVersionCheck_StartToClientManager()",
      "quitDaemon()",
      "slotProcessDaemonStatusChange_StartFromStatusMonitor(PObject)",
      "slotCheckDaemonAlive_StartFromStatusMonitor()",
      "slotHandleDaemonNotify_StartFromMessageHandler(PObject)",
      "slotInitialize_StartFromMessageHandler(int)",
      "slotStartService_StartFromClientManager(bool,int)",
      "slotCancelShareMonitor_StartFromClientManager(qulonglong)",
      "slotUnlinkConnection_StartFromClientManager(qulonglong)",
      "slotPauseConnection_StartFromClientManager(qulonglong)",
      "slotResumeConnection_StartFromClientManager(qulonglong)",
      "slotPauseSession_StartFromClientManager(qulonglong)",
      "slotResumeSession_StartFromClientManager(qulonglong)",
      "slotLinkJX_StartFromClientManager(ConnectionEntry,QVector<SessionInfo>)",
      "slotRelinkJX_StartFromClientManager(ConnectionEntry)",
      "slotListShareDone_StartFromJXManager()",
      "slotHandleAutoConnResult_StartFromJXManager(qulonglong,int)",
      "slotRemoveSessionEnv_StartFromJXManager(std::list<uint64_t>)",
      "slotSessionPermChanged_StartFromJXManager(QVector<SessionInfo>)",
      "slotResumeSessionForMounted_StartFromJXManager(qulonglong)",
      "slotPause_StartFromTray()",
      "slotResume_StartFromTray()",
      "slotSetSessions_StartFromControlCenter(QVector<SessionInfo>,QVector<SessionInfo>)",
      "slotReloadSession_StartFromControlCenter(qulonglong)",
      "slotRemoveSessionEnv_StartFromControlCenter(qulonglong)",
      "slotGetServerFolderList_StartFromControlCenter(qulonglong,ustring)",
      "slotWakeupAllAutoConnMonitor_StartFromGeneralSetting()",
      "slotReloadConnection_StartFromErrorHandler(qulonglong)",
      "slotUnlinkConnection_StartFromErrorHandler(qulonglong)",
  };
  // methodOffset skips what is inherited from the base classes. The check is fatal because the
  // loop below pairs both lists by index.
  ASSERT_EQ(static_cast<int>(want.size()), mo->methodCount() - mo->methodOffset());
  for (int i = 0; i < static_cast<int>(want.size()); ++i) {
    QMetaMethod m = mo->method(mo->methodOffset() + i);
    EXPECT_EQ(want[i], m.methodSignature().toStdString()) << "#" << i;
    // Indexes 0 to 16 are the signals, and 17, quitDaemon, is the first slot.
    EXPECT_EQ(i < 17 ? QMetaMethod::Signal : QMetaMethod::Slot, m.methodType()) << "#" << i;
    if (i >= 17) {
      // quitDaemon is the only public slot. The private ones can still be reached through the
      // meta-object, which is how these tests and the wiring call them.
      EXPECT_EQ(i == 17 ? QMetaMethod::Public : QMetaMethod::Private, m.access()) << "#" << i;
    }
  }
}

TEST_F(DaemonTest, ConstructionMovesOntoAThreadThatIsNotStarted) {
  DaemonManager dm(nullptr);
  // thread() is the thread whose event loop delivers queued slots to the object, so this shows
  // that construction already moved it away from the caller.
  EXPECT_NE(QThread::currentThread(), dm.thread());
  EXPECT_FALSE(dm.thread()->isRunning());
  // Qt refuses to move an object that has a parent to another thread, so the manager must have
  // none.
  EXPECT_EQ(nullptr, dm.parent());
  // The default waits in milliseconds: 30 seconds for a start, 60 for a stop and 1 for a pause.
  EXPECT_EQ(30000, dm.waits().start_ms);
  EXPECT_EQ(60000, dm.waits().stop_ms);
  EXPECT_EQ(1000, dm.waits().pause_ms);
}

TEST_F(DaemonTest, ASlotQueuedBeforeStartRunsOnlyAfterIt) {
  // The new-share flag serves as a probe: slotListShareDone clears it, so a flag that is still
  // true means the slot has not run.
  UIGlobalStatus::getInstance()->setNewShare(true);
  DaemonManager dm(nullptr);
  QMetaObject::invokeMethod(&dm, "slotListShareDone_StartFromJXManager", Qt::QueuedConnection);
  // Spinning this thread's event loop must not run the slot, because the call was posted to the
  // manager's own thread, which has no loop running yet.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  EXPECT_TRUE(UIGlobalStatus::getInstance()->getNewShare());
  dm.start();
  EXPECT_TRUE(PollUntil([] { return !UIGlobalStatus::getInstance()->getNewShare(); }));
  // Posted like any other slot, so it runs inside the manager's thread; wait then blocks until
  // that thread has ended.
  QMetaObject::invokeMethod(&dm, "quitDaemon", Qt::QueuedConnection);
  dm.wait();
  EXPECT_FALSE(dm.thread()->isRunning());
}

// quitDaemon ends the thread although dravik never ran, so the hub's wait returns; the same
// object runs again after a second start.
TEST_F(DaemonTest, QuitEndsTheThreadAndTheObjectRunsAgain) {
  DaemonManager dm(nullptr);
  for (int round = 0; round < 2; ++round) {
    dm.start();
    UIGlobalStatus::getInstance()->setNewShare(true);
    // Queued calls to one object are delivered in the order they were posted, so this slot runs
    // before quitDaemon. The flag can therefore be checked straight after wait, without polling.
    QMetaObject::invokeMethod(&dm, "slotListShareDone_StartFromJXManager", Qt::QueuedConnection);
    QMetaObject::invokeMethod(&dm, "quitDaemon", Qt::QueuedConnection);
    dm.wait();
    EXPECT_FALSE(dm.thread()->isRunning());
    EXPECT_FALSE(UIGlobalStatus::getInstance()->getNewShare()) << round;
  }
  EXPECT_TRUE(testsupport::HasLogLine(
      Log(), {"ui-client2/daemon-manager-link.cpp", "[INFO]", "quit daemon\n", "quit daemon\\n", "../ui-client2/"}, true));
}

TEST_F(DaemonTest, FolderListingOfASessionTheDatabaseDoesNotHave) {
  // A new database in the temporary folder holds no sessions, so the lookup of 77 has to fail.
  ASSERT_EQ(0, SystemDB::initialize(ustring(w32::HostToWindowsUtf8(temp / "sys.sqlite").c_str())));
  {
    // The inner block destroys the manager before SystemDB::destroy, so the database outlives the
    // object that queries it.
    RunningManager m;
    QMetaObject::invokeMethod(m.dm.get(), "slotGetServerFolderList_StartFromControlCenter", Qt::QueuedConnection,
                              Q_ARG(qulonglong, 77), Q_ARG(ustring, ustring("/docs/a b")));
    ASSERT_TRUE(PollUntil([&] { return !m.rec.events.empty(); }));
    EXPECT_EQ(std::vector<std::string>{"folders"}, m.rec.events);
    // A failed lookup is still answered: the session and path come back unchanged with result -1
    // and an empty list, so the receiver can match the reply to its request.
    EXPECT_EQ(77u, m.rec.folder_session);
    EXPECT_EQ("/docs/a b", m.rec.folder_path);
    EXPECT_EQ(-1, m.rec.folder_result);
    EXPECT_TRUE(m.rec.folder_names.empty());
  }
  SystemDB::destroy();
  EXPECT_TRUE(Logged("[DEBUG]", "Recieve List Folder request for session '77', path '/docs/a b'.\n",
                     "Recieve List Folder request"));
  EXPECT_TRUE(Logged("[ERROR]", "slotGetServerFolderList_StartFromControlCenter can't find session 77\n",
                     "can't find session"));
}

// --- client.conf ----------------------------------------------------------------------------------

// A fresh root: only R/data, dravik.exe missing. The paths keep their computed form
// with backslashes, data/config is made, and the start fails as a lost daemon would.
TEST_F(DaemonTest, FreshRootGoldenAndAMissingProgram) {
  std::string root = UseRoot(kRoot);
  {
    RunningManager m;
    m.StartService(40123);
    // Waits for both events before comparing, since the crash report alone would satisfy a shorter
    // wait. The comparison then fixes their order.
    ASSERT_TRUE(PollUntil([&] { return m.rec.events.size() >= 2; }));
    EXPECT_EQ((std::vector<std::string>{"crash", "unblock"}), m.rec.events);
  }
  EXPECT_TRUE(std::filesystem::is_directory(root + "/data/config"));
  Conf c = ReadConf(root + "/data/config/client.conf");
  EXPECT_EQ(kKeyOrder, c.keys) << c.text;
  EXPECT_TRUE(c.all_crlf);
  EXPECT_EQ(0600u, c.mode);
  for (auto& kv : BackslashValues("C:/" + std::string(kRoot))) EXPECT_EQ(Quoted(kv.second), c.raw[kv.first]) << kv.first;
  EXPECT_EQ("\"40123\"", c.raw["ui_port"]);
  // The quotes are part of the pattern and regex_match must cover the whole value, so exactly 32
  // lowercase hex digits between double quotes pass.
  std::regex hex32("\"[0-9a-f]{32}\"");
  EXPECT_TRUE(std::regex_match(c.raw["ipc_token"], hex32)) << c.raw["ipc_token"];
  EXPECT_TRUE(std::regex_match(c.raw["notice_token"], hex32)) << c.raw["notice_token"];
  EXPECT_NE(c.raw["ipc_token"], c.raw["notice_token"]);
  // The file must carry the tokens this process itself uses; otherwise requests and notices
  // between the two sides would not match.
  EXPECT_EQ(Quoted(uiIpcToken()), c.raw["ipc_token"]);
  EXPECT_EQ(Quoted(uiNoticeToken()), c.raw["notice_token"]);
  EXPECT_EQ(1u, testsupport::Count(c.text, "filter_db_path="));
  EXPECT_TRUE(Logged("[ERROR]", "fail to run daemon \n", "fail to run daemon"));
}

// Every path exists, and the root is given in another letter case: the file names them as
// the disk has them. A user folder with an apostrophe stays in double quotes.
TEST_F(DaemonTest, ExistingPathsInTheirStoredCaseAndAnApostrophe) {
  for (const std::string& below : {std::string(kRoot), std::string("Users/o'neil/AppData/Local/Tessary")}) {
    SCOPED_TRACE(below);
    std::string lower = below;
    // The cast is needed because std::tolower is undefined for negative values, which a plain char
    // can hold.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The expected values further down are built from below, not from lower, so a manager that
    // merely echoed the root it was given would fail.
    std::string root = UseRoot(below, lower);
    for (const char* dir : {"data/config", "data/db", "log", "app/log_template", "app/conf", "app/bin"})
      std::filesystem::create_directories(root + "/" + dir);
    // client.conf also starts out as "x", so the exact key list later shows that the old content
    // was replaced and not appended to.
    for (const char* file : {"data/certs.pem", "data/config/client.conf", "data/db/filter.sqlite",
                             "data/db/file-status.sqlite", "log/daemon.log", "app/log_template/syncfolder_c.debug",
                             "daemon.pid", "app/conf/filter"})
      testsupport::WriteHostFile(root + "/" + file, "x");
    // Starts with wider permissions, so the 0600 check proves that rewriting an existing file
    // narrows its mode too.
    chmod((root + "/data/config/client.conf").c_str(), 0644);
    {
      RunningManager m;
      m.StartService(1024);
      // app/bin exists but holds no program, so this start fails as well. Its two events mark the
      // point where the file can be read.
      ASSERT_TRUE(PollUntil([&] { return m.rec.events.size() >= 2; }));
    }
    Conf c = ReadConf(root + "/data/config/client.conf");
    EXPECT_EQ(kKeyOrder, c.keys) << c.text;
    for (auto& kv : BackslashValues("C:/" + below)) EXPECT_EQ(Quoted(kv.second), c.raw[kv.first]) << kv.first;
    EXPECT_EQ("\"1024\"", c.raw["ui_port"]);
    EXPECT_EQ(0600u, c.mode);
    // Clears the tree so that the second round starts without files from the first.
    std::filesystem::remove_all(drive_c + "/Users");
  }
}

// --- the start with the fake -------------------------------------------------------------------

class DaemonStartTest : public DaemonTest {
 protected:
  // The program has to be in place and the listener listening before a test starts the manager,
  // because the fake reports its port to the listener. The port is read back from the listener
  // after listen and handed to StartService.
  void SetUp() override {
    DaemonTest::SetUp();
    root = UseRoot(kRoot);
    ASSERT_TRUE(fake.Install(root)) << fake.error();
    listener.reset(new MessageHandler(testsupport::FreeLoopbackPort()));
    ASSERT_EQ(0, listener->listen());
    ui_port = listener->port();
    // The context object belongs to the test's thread, so a report emitted from another thread is
    // queued to this one and the vector is touched by this thread alone.
    QObject::connect(listener.get(), &MessageHandler::sigSetDaemonPort_StartToDaemonManager, &receiver,
                     [this](int port) { reported.push_back(port); });
  }
  void TearDown() override {
    listener->stop();
    DaemonTest::TearDown();
  }
  // The listener's port reports reach the manager as the hub wires them.
  void Wire(DaemonManager* dm) {
    // slotInitialize is private, so the connect goes by name and not by member pointer. Call this
    // before StartService, or the manager can miss the port report and take the start for a failed
    // one.
    QObject::connect(listener.get(), SIGNAL(sigSetDaemonPort_StartToDaemonManager(int)), dm,
                     SLOT(slotInitialize_StartFromMessageHandler(int)));
  }

  FakeDravik fake;
  std::string root;
  std::unique_ptr<MessageHandler> listener;
  int ui_port = 0;
  QObject receiver;
  std::vector<int> reported;
};

TEST_F(DaemonStartTest, TheFakeStartsReportsToTheListenerAndAStartWhileItRunsRewritesTheFile) {
  RunningManager m;
  Wire(m.dm.get());
  m.StartService(ui_port);
  ASSERT_TRUE(PollUntil([&] { return !reported.empty(); })) << Log();
  // The signal and the fake's own record of its run are updated separately, so the record gets its
  // own wait.
  Json::Value run = fake.WaitRun([](const Json::Value& r) { return r["reports"].size() == 1; });
  ASSERT_FALSE(run.isNull()) << fake.error();
  EXPECT_EQ("running", run["state"].asString());
  EXPECT_EQ(reported[0], run["daemon_port"].asInt());
  EXPECT_GT(reported[0], ui_port);
  EXPECT_EQ(uiNoticeToken(), run["reports"][0]["message"]["notice_token"].asString());

  // Its arguments: the path as first built (forward slashes) and the UI port.
  ASSERT_EQ(2u, run["args"].size());
  EXPECT_EQ("C:/" + std::string(kRoot) + "/data/config/client.conf", run["args"][0].asString());
  EXPECT_EQ(std::to_string(ui_port), run["args"][1].asString());
  // What its own reader took from the file.
  EXPECT_EQ("0600", run["mode"].asString());
  EXPECT_EQ(13u, run["line_ends"].size());
  for (const auto& e : run["line_ends"]) EXPECT_EQ("crlf", e.asString());
  auto want = BackslashValues("C:/" + std::string(kRoot));
  // These values are compared without quotes, unlike the raw ones from ReadConf, because the
  // fake's reader has already removed them.
  for (auto& kv : want) EXPECT_EQ(kv.second, run["pairs"][kv.first].asString()) << kv.first;
  EXPECT_EQ(std::to_string(ui_port), run["pairs"]["ui_port"].asString());
  EXPECT_EQ(uiIpcToken(), run["pairs"]["ipc_token"].asString());
  EXPECT_EQ(uiNoticeToken(), run["pairs"]["notice_token"].asString());
  // The pid file holds the decimal number alone; a trailing newline would fail the comparison.
  EXPECT_EQ(std::to_string(run["pid"].asInt()), testsupport::ReadHostFile(root + "/daemon.pid"));

  // The request token goes with the link's requests.
  setDaemonPort(reported[0]);
  PObject reply;
  PObject status;
  status[ustring("action")] = PObject("get_status");
  EXPECT_EQ(0, sendDaemonRequest(status, reply));
  run = fake.WaitRequests(1);
  ASSERT_FALSE(run.isNull());
  // The fake records whether it turned a request away, so this shows that the token sent matches
  // the ipc_token it read from the file.
  EXPECT_FALSE(run["requests"][0]["refused"].asBool());

  // A second start while it runs: the file is written again, the same process goes on.
  const std::string conf = root + "/data/config/client.conf";
  // Equality with this copy also shows that a second start keeps both tokens. New ones would not
  // match those the running process read at its start.
  const std::string first = testsupport::ReadHostFile(conf);
  testsupport::WriteHostFile(conf, "stale\n");
  m.StartService(ui_port);
  ASSERT_TRUE(PollUntil([&] { return testsupport::ReadHostFile(conf) == first; }));
  // Gives late events time to arrive, so that the checks for a single run and a single unblock
  // mean something.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  std::vector<Json::Value> runs = fake.Runs();
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ("running", runs[0]["state"].asString());
  // The link sequence of the report unblocked the windows; the second start adds nothing.
  EXPECT_EQ(std::vector<std::string>{"unblock"}, m.rec.events);
}

// A dravik that ends before its port report: told as a lost daemon, and the windows unblocked.
TEST_F(DaemonStartTest, AFakeThatEndsBeforeItsReportIsAFailedStart) {
  // The fake exits with code 3 before reporting; the same number has to turn up in its run record
  // and in the manager's log line.
  ASSERT_TRUE(fake.SetScript(FakeDravik::Obj({{"exit_before_report", 3}})));
  RunningManager m;
  Wire(m.dm.get());
  m.StartService(ui_port);
  ASSERT_TRUE(PollUntil([&] { return m.rec.events.size() >= 2; })) << Log();
  EXPECT_EQ((std::vector<std::string>{"crash", "unblock"}), m.rec.events);
  Json::Value run = fake.LastRun();
  EXPECT_EQ("exited", run["state"].asString());
  EXPECT_EQ(3, run["exit_code"].asInt());
  EXPECT_TRUE(reported.empty());
  EXPECT_TRUE(Logged("[ERROR]", "fail to run daemon \n", "fail to run daemon"));
  EXPECT_TRUE(Logged("[ERROR]", "dravik ended (exit code 3) before it reported its port\n", "before it reported"));
}

// After its report, a dravik that ends is no failed start (the status poll finds it gone).
TEST_F(DaemonStartTest, AnEndAfterTheReportIsNoFailedStart) {
  RunningManager m;
  Wire(m.dm.get());
  m.StartService(ui_port);
  ASSERT_TRUE(PollUntil([&] { return !reported.empty(); }));
  // A filled reported vector proves only that the test's own connection delivered. The manager has
  // a separate one, hence the extra wait here and the probe below.
  Json::Value run = fake.WaitRun([](const Json::Value& r) { return r["reports"].size() == 1; });
  // The report has reached the manager's thread once a slot queued after it has run.
  UIGlobalStatus::getInstance()->setNewShare(true);
  QMetaObject::invokeMethod(m.dm.get(), "slotListShareDone_StartFromJXManager", Qt::QueuedConnection);
  ASSERT_TRUE(PollUntil([] { return !UIGlobalStatus::getInstance()->getNewShare(); }));
  ASSERT_TRUE(fake.Exit(run, 5)) << fake.error();
  // The flag must be raised again before the slot is queued, since the first round trip left it
  // false and the poll would pass at once. This second trip shows the manager's thread is still
  // handling calls after the exit.
  UIGlobalStatus::getInstance()->setNewShare(true);
  QMetaObject::invokeMethod(m.dm.get(), "slotListShareDone_StartFromJXManager", Qt::QueuedConnection);
  ASSERT_TRUE(PollUntil([] { return !UIGlobalStatus::getInstance()->getNewShare(); }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // Only the link sequence's unblock: no crash.
  EXPECT_EQ(std::vector<std::string>{"unblock"}, m.rec.events);
}

// A client.conf that the writer refuses (a path with both quote kinds and a blank): dravik is
// not started, since it would read an older file with other tokens.
TEST_F(DaemonStartTest, ARefusedClientConfStartsNothing) {
  std::string odd = UseRoot("Users/a\"b 'c/AppData/Local/Tessary");
  // SetUp installed the fake under the first root only. It is installed here too, so that an empty
  // run list comes from the refusal and not from a missing program.
  ASSERT_TRUE(fake.Install(odd)) << fake.error();
  std::filesystem::create_directories(odd + "/data/config");
  // Stands in for the file of an earlier session; the later byte-for-byte comparison shows that a
  // refused write leaves it neither truncated nor changed.
  testsupport::WriteHostFile(odd + "/data/config/client.conf", "older=\"1\"\r\n");
  RunningManager m;
  Wire(m.dm.get());
  m.StartService(ui_port);
  ASSERT_TRUE(PollUntil([&] { return m.rec.events.size() >= 2; })) << Log();
  // A refused file is reported with the same two events as a missing program, so the windows are
  // unblocked here too; the log line about client.conf tells the cases apart.
  EXPECT_EQ((std::vector<std::string>{"crash", "unblock"}), m.rec.events);
  EXPECT_TRUE(fake.Runs().empty());
  EXPECT_EQ("older=\"1\"\r\n", testsupport::ReadHostFile(odd + "/data/config/client.conf"));
  EXPECT_TRUE(Logged("[ERROR]", "fail to run daemon \n", "fail to run daemon"));
  EXPECT_TRUE(Logged("[ERROR]",
                     "client.conf 'C:\\Users\\a\"b 'c\\AppData\\Local\\Tessary\\data\\config\\client.conf' could "
                     "not be written; dravik is not started\n",
                     "could not be written"));
}

}  // namespace
