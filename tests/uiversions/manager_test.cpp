// The download manager on its own thread against the NAS simulator: the pool of ten, task
// ids, aborts of running and finished rows with the aborted task held back until its
// runner has reported, share links one at a time, the commands' path check, and abort-all
// with requests still held by the NAS, then the manager destroyed.
#include <QMetaObject>
#include <QSet>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "child_run.h"
#include "config.h"
#include "daemon-request.h"
#include "file-op-win.h"
#include "fake_dravik.h"
#include "loopback.h"
#include "message-handler.h"
#include "versions_fixture.h"

namespace {

using uiversions::kSession;
using uiversions::VersionsTest;

// Kinds of request as the simulator numbers them: Script() sets the replies for one kind,
// Requests() lists those received of that kind.
constexpr int kDownload = 24;
constexpr int kShareLink = 29;

// What the manager emits, taken on the test's thread.
struct Seen : QObject {
  // Every table emitted is kept, so last() is the newest state and size() counts the deliveries.
  QList<QList<DownloadTaskData>> tables;
  int busy = 0;
  QList<PathInfo> launches;
  // An entry of links is the first argument, a bar and the second, as in
  // "b.txt|relay.sim.testsim-host-0001/L1"; fails and nohosts hold the one argument of their
  // signals.
  QStringList links, fails, nohosts;
};

// The manager lives on its own thread, so tests drive it through queued calls and read results
// from `seen`, which changes only while the test's thread processes events. Checks that something
// did not happen therefore need those events processed first.
class ManagerTest : public VersionsTest {
 protected:
  void SetUp() override {
    VersionsTest::SetUp();
    vdm = std::make_unique<VersionDownloadManager>();
    VersionDownloadManager* m = vdm.get();
    Seen* s = &seen;
    // `s` belongs to the test's thread, so signals emitted on the manager's thread are queued to
    // it and `seen` needs no lock.
    QObject::connect(m, &VersionDownloadManager::sigRefreshDownloadTable, s,
                     [s](QList<DownloadTaskData> t) { s->tables << t; });
    QObject::connect(m, &VersionDownloadManager::sigAllDownloadTaskBusy, s, [s] { ++s->busy; });
    QObject::connect(m, &VersionDownloadManager::sigLaunchVersionBrowse, s,
                     [s](PathInfo p) { s->launches << p; });
    QObject::connect(m, &VersionDownloadManager::sigShareLinkDone, s,
                     [s](QString b, QString l) { s->links << b + "|" + l; });
    QObject::connect(m, &VersionDownloadManager::sigShareLinkFail, s, [s](QString b) { s->fails << b; });
    QObject::connect(m, &VersionDownloadManager::sigShareLinkNoHost, s, [s](QString b) { s->nohosts << b; });
    // Unlike `seen`, this counter runs inside the emission itself, on the emitting thread. It also
    // counts tables that have not been delivered yet, which is what the abort-all tests compare.
    QObject::connect(m, &VersionDownloadManager::sigRefreshDownloadTable, m,
                     [this] { ++emitted; }, Qt::DirectConnection);
    // Started after the connections, so no early signal is missed.
    vdm->start();
  }
  void TearDown() override {
    // Null when a test has already destroyed the manager itself.
    if (vdm) {
      QMetaObject::invokeMethod(vdm.get(), "slotAbortAll", Qt::QueuedConnection);
      // The manager is destroyed only after its thread has ended, and before the base fixture is
      // torn down.
      vdm->wait();
      vdm.reset();
    }
    VersionsTest::TearDown();
  }

  // Runs `f` on the manager's thread and waits for it: calls in one such run meet no report
  // in between.
  void OnManager(const std::function<void()>& f) {
    // Set after `f` returns; the atomic store also makes the plain variables written by `f`
    // visible to the test's thread once it reads true.
    std::atomic<bool> done{false};
    QMetaObject::invokeMethod(vdm.get(), [&] {
      f();
      done = true;
    }, Qt::QueuedConnection);
    ASSERT_TRUE(Poll([&] { return done.load(); }));
  }
  void Download(const VersionData& v, const QString& save) {
    // Returns before the slot has run, so the arguments are captured by value. Queued calls run in
    // posting order, and the tests rely on that to know which task id a download gets.
    QMetaObject::invokeMethod(vdm.get(), [m = vdm.get(), v, p = Info(), save] {
      m->slotHandlVersionDownload(v, p, save);
    }, Qt::QueuedConnection);
  }
  // In the manager's child order: the tests take first() as the task of the first download and
  // last() as the one that runs share links.
  QList<ProtocolTask*> Tasks() const { return vdm->findChildren<ProtocolTask*>(QString(), Qt::FindDirectChildrenOnly); }
  // Looks in the newest delivered table. Null means that no table has come yet or that the row is
  // not in it. The pointer leads into `seen`, so fetch it again after further events have been
  // processed.
  const DownloadTaskData* Row(int64_t id) const {
    if (seen.tables.isEmpty()) return nullptr;
    for (const DownloadTaskData& r : seen.tables.last())
      if (r.task_id == id) return &r;
    return nullptr;
  }
  VersionData Version(const std::string& content) {
    // The file is created in view 7, the same view that StoreSession() maps to the sync folder.
    EXPECT_NE(0u, nas.CreateFile(7, "/a.txt", content, 1700000000));
    Json::Value versions = nas.Versions(7, "/a.txt");
    VersionData v;
    v.sync_id = versions[versions.size() - 1]["sync_id"].asUInt64();
    // The manager is given the size here, and a row shows it as its total before any byte has
    // arrived.
    v.size = content.size();
    return v;
  }
  // C:\Sync is view 7 of the simulator's connection.
  void StoreSession() {
    PathInfo p = Info();
    ConnectionEntry e = p.connection_entry;
    ASSERT_EQ(0, SystemDB::setConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
    // conn_id ties the session to the connection stored above; a resolved command gets its server
    // and session from there.
    SessionInfo s;
    s.sync_folder = "C:\\Sync";
    s.conn_id = e.connection_info.conn_id;
    s.share_name = "Sync";
    s.view_id = 7;
    ASSERT_EQ(0, SystemDB::addNewSessionInfo(s));
    // The local counterpart of "/a/b.txt" in the share.
    MakeDir("Sync/a");
    MakeFile("Sync/a/b.txt", "b");
  }
  void Command(const PObject& c) {
    QMetaObject::invokeMethod(vdm.get(), [m = vdm.get(), c] { m->slotHandleCommand(c); }, Qt::QueuedConnection);
  }
  static PObject Cmd(const char* action, const char* path) {
    PObject c;
    // A null argument leaves the key out altogether, which is not the same as an empty value.
    if (action) c["action"] = ustring(action);
    if (path) c["path"] = ustring(path);
    return c;
  }

  // A pointer, so that a test can destroy the manager while requests are still open.
  std::unique_ptr<VersionDownloadManager> vdm;
  Seen seen;
  // Atomic because the manager's thread increments it while the test reads it.
  std::atomic<int> emitted{0};
};

TEST_F(ManagerTest, ElevenRequestsWhileNoneEndsGiveTenRowsAndOneBusySignal) {
  VersionData v = Version("content");
  // With "persist" the script holds for every download, not just the first, so no task becomes
  // free during the test.
  ASSERT_TRUE(nas.Script(kDownload, NasSim::Obj({{"hang", true}, {"persist", true}})));
  for (int i = 0; i < 11; ++i) Download(v, QStringLiteral("C:\\s%1.txt").arg(i));
  // The eleventh request adds no row: ten tasks are taken, and it ends in the busy signal alone.
  ASSERT_TRUE(Poll([&] { return seen.busy == 1 && !seen.tables.isEmpty() && seen.tables.last().size() == 10; }));
  // Makes sure that all ten requests have reached the NAS, so the abort below meets real transfers
  // and not tasks still starting.
  ASSERT_TRUE(nas.WaitHangs(10));
  QSet<int64_t> ids;
  for (const DownloadTaskData& r : seen.tables.last()) {
    ids << r.task_id;
    EXPECT_EQ(0, r.finished);
    EXPECT_EQ(v.size, r.total);
  }
  EXPECT_EQ(10, ids.size());
  // Abort-all: the thread ends, the rows keep their state, nothing more is emitted; the
  // manager then goes while every request is still held by the NAS.
  const int before = emitted;
  // Once wait() has returned, nothing can run on that thread any more, so the comparison below is
  // final.
  QMetaObject::invokeMethod(vdm.get(), "slotAbortAll", Qt::QueuedConnection);
  vdm->wait();
  EXPECT_FALSE(vdm->isThreadRunning());
  EXPECT_EQ(before, emitted.load());
  vdm.reset();
}

TEST_F(ManagerTest, AnAbortedTaskIsHeldBackUntilItsRunnerHasReported) {
  std::string content(256 * 1024, 'v');
  VersionData v = Version(content);
  // Stops the transfer after 131072 of 262144 bytes, and only once, so the later downloads of the
  // same version run through.
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"download_hold", static_cast<Json::UInt64>(content.size() / 2)},
                                   {"download_hold_times", 1}})));
  Download(v, QStringLiteral("C:\\held.txt"));
  ASSERT_TRUE(nas.WaitHangs(1));  // the transfer stands half-way
  ASSERT_TRUE(Poll([&] { return Row(1) != nullptr; }));
  ProtocolTask* first = Tasks().first();
  ASSERT_TRUE(first->hasRunner());
  // The task's timer samples the held transfer; its report reaches the row, silently.
  uint64_t progress = 0, total = 0;
  // Progress is sampled by a timer, so it is polled, and on the manager's thread, where the task
  // is updated.
  ASSERT_TRUE(Poll([&] {
    OnManager([&] {
      progress = first->getProgress();
      total = first->getTotal();
    });
    return progress > 0;
  }, 10000));
  EXPECT_EQ(content.size(), total);
  EXPECT_LE(progress, content.size() / 2);
  int busy_on_manager = 0;
  int emitted_by_progress = -1;
  // A direct connection counts at once on the manager's thread; the queued count in `seen` would
  // not be up to date inside the run below.
  QObject::connect(vdm.get(), &VersionDownloadManager::sigAllDownloadTaskBusy, vdm.get(),
                   [&] { ++busy_on_manager; }, Qt::DirectConnection);
  // All of this is one run, so the aborted runner's end cannot be handled between the abort and
  // the ten requests. Nine of them take the free tasks as rows 2 to 10, and the tenth finds task 1
  // still held back and is refused.
  OnManager([&] {
    vdm->slotAbortDownload_StartFromControlCenter(1);
    // The old runner's progress report after the abort: it does not free the task.
    const int at = emitted;
    emit first->sigUpdateProgress_StartToDownloadManager(1);
    // Taken before the loop, since the new downloads send tables of their own.
    emitted_by_progress = emitted - at;
    for (int i = 0; i < 10; ++i) vdm->slotHandlVersionDownload(v, Info(), QStringLiteral("C:\\n%1.txt").arg(i));
  });
  EXPECT_EQ(0, emitted_by_progress) << "progress alone sends no table";
  EXPECT_EQ(1, busy_on_manager) << "nine tasks were free, not ten";
  ASSERT_TRUE(Poll([&] { return Row(10) != nullptr; }));
  // A refused request uses up no id: the next accepted download gets 11.
  EXPECT_EQ(nullptr, Row(11));
  const DownloadTaskData* canceled = Row(1);
  ASSERT_NE(nullptr, canceled);
  EXPECT_EQ(1, canceled->finished);
  // Result 1 marks a canceled row, against 0 for a saved file and 2 for a failed download.
  EXPECT_EQ(1, canceled->result);
  // The runner's end frees the task; the late report leaves the canceled row as it is.
  ASSERT_TRUE(Poll([&] { return !first->hasRunner(); }));
  ASSERT_TRUE(Poll([&] {
    const DownloadTaskData* r = Row(10);
    return r && r->finished == 1;
  }));
  // The same request that was refused before is accepted now, which shows that the task came back
  // to the pool.
  OnManager([&] { vdm->slotHandlVersionDownload(v, Info(), QStringLiteral("C:\\again.txt")); });
  EXPECT_EQ(1, busy_on_manager);
  ASSERT_TRUE(Poll([&] { return Row(11) != nullptr; }));
  // Fetched anew, because newer tables have arrived since `canceled` was read.
  EXPECT_EQ(1, Row(1)->result);
  EXPECT_FALSE(HostExists("held.txt"));
  ASSERT_TRUE(Poll([&] {
    for (const DownloadTaskData& r : seen.tables.last())
      if (r.finished == 0) return false;
    // Eleven rows: the canceled one, the nine accepted during the hold and the one after it.
    return seen.tables.last().size() == 11;
  }));
  EXPECT_EQ(0u, TmpFiles()) << "the part received before the abort is gone";
}

TEST_F(ManagerTest, AFinishedRowKeepsItsResultWhenAborted) {
  VersionData v = Version("saved content");
  Download(v, QStringLiteral("C:\\done.txt"));
  // The end sends a copy at once (the refresh timer is two seconds away).
  ASSERT_TRUE(Poll([&] { return Row(1) && Row(1)->finished == 1; }, 1500));
  EXPECT_EQ(0, Row(1)->result);
  EXPECT_EQ("saved content", ReadHost("done.txt"));
  OnManager([&] { vdm->slotAbortDownload_StartFromControlCenter(1); });
  // The start and the end account for two tables, so the row is not judged before a further one
  // has come.
  ASSERT_TRUE(Poll([&] { return seen.tables.size() >= 3; }));
  EXPECT_EQ(1, Row(1)->finished);
  EXPECT_EQ(0, Row(1)->result) << "a saved file never reads Canceled";
  // A failed one stays failed.
  v.sync_id = 999999;
  Download(v, QStringLiteral("C:\\never.txt"));
  ASSERT_TRUE(Poll([&] { return Row(2) && Row(2)->finished == 1; }));
  EXPECT_EQ(2, Row(2)->result);
}

TEST_F(ManagerTest, TaskIdsNeverRepeatAfterRowsWereDeleted) {
  VersionData v = Version("x");
  v.sync_id = 999999;  // each ends at once, failed
  Download(v, QStringLiteral("C:\\1.txt"));
  Download(v, QStringLiteral("C:\\2.txt"));
  ASSERT_TRUE(Poll([&] { return Row(2) && Row(2)->finished == 1 && Row(1)->finished == 1; }));
  // Deleting both rows empties the table. An id derived from the row count or from the highest
  // remaining id would start again at 1.
  OnManager([&] {
    vdm->slotDeleteDownloadHistory_StartFromControlCenter(1);
    vdm->slotDeleteDownloadHistory_StartFromControlCenter(2);
  });
  Download(v, QStringLiteral("C:\\3.txt"));
  ASSERT_TRUE(Poll([&] { return Row(3) != nullptr; }));
  ASSERT_EQ(1, seen.tables.last().size());
  EXPECT_EQ(3, seen.tables.last()[0].task_id);
}

TEST_F(ManagerTest, OneShareLinkAtATime) {
  StoreSession();
  // "merge" puts link_id into the simulator's reply; it comes back as the end of the link.
  ASSERT_TRUE(nas.Script(kShareLink, NasSim::Obj({{"merge", NasSim::Obj({{"link_id", "L1"}})}})));
  // Both commands go in one run, so the second arrives while the first is still unfinished. It is
  // dropped without a request and without a fail signal.
  OnManager([&] {
    vdm->slotHandleCommand(Cmd("share_link", "C:\\Sync\\a\\b.txt"));
    vdm->slotHandleCommand(Cmd("share_link", "C:\\Sync\\a\\b.txt"));
  });
  ASSERT_TRUE(Poll([&] { return seen.links.size() == 1; }));
  ASSERT_TRUE(Poll([&] { return !Tasks().last()->hasRunner(); }));
  EXPECT_EQ(QStringList{"b.txt|relay.sim.testsim-host-0001/L1"}, seen.links);
  Json::Value reqs = nas.Requests(kShareLink);
  ASSERT_EQ(1u, reqs.size());
  // The request names the path inside the share, with forward slashes, and the view of the session
  // whose folder contains the file.
  EXPECT_EQ("/a/b.txt", reqs[0]["object"]["path"].asString());
  EXPECT_EQ(7u, reqs[0]["object"]["view_id"].asUInt64());
  EXPECT_TRUE(seen.fails.isEmpty());
}

// Paths from the shell are checked before any request names them: only an absolute path
// inside an enabled sync folder without "." or ".." resolves, and the path inside the share
// must keep to the share.
TEST_F(ManagerTest, CommandPathsOutsideTheSyncFoldersResolveToNothing) {
  StoreSession();
  // This file exists on the drive, so its refusal comes from its place and not from its absence.
  MakeDir("Other");
  MakeFile("Other/x.txt", "x");
  const struct {
    const char* name;
    const char* path;  // null: no "path"
    bool resolves;
  } rows[] = {
      {"inside", "C:\\Sync\\a\\b.txt", true},
      {"outside every sync folder", "C:\\Other\\x.txt", false},
      {"no path", nullptr, false},
      {"a .. component", "C:\\Sync\\..\\Other\\x.txt", false},
      {"a .. component to a missing file", "C:\\Sync\\..\\Missing\\x.txt", false},
      {"a . component", "C:\\Sync\\.\\a\\b.txt", false},
      {"relative", "Sync\\a\\b.txt", false},
      {"a colon inside the share", "C:\\Sync\\a\\b.txt:stream", false},
      {"the sync folder itself", "C:\\Sync\\", false},
      {"a control character", "C:\\Sync\\a\\b\x01.txt", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row counts from zero, so the single launch awaited below belongs to this row.
    seen.launches.clear();
    Command(Cmd("list_version", r.path));
    // The launch signal comes for refused paths too; its empty PathInfo is what tells them apart.
    ASSERT_TRUE(Poll([&] { return seen.launches.size() == 1; }));
    const PathInfo& p = seen.launches[0];
    if (r.resolves) {
      EXPECT_EQ(7u, p.view_id);
      EXPECT_EQ(ustring("/a/b.txt"), p.relative_path);
      EXPECT_EQ(kSession, std::string(p.connection_entry.connection_info.session.c_str_utf8()));
    } else {
      EXPECT_EQ(0u, p.view_id);
      EXPECT_TRUE(p.relative_path.empty());
      EXPECT_TRUE(p.connection_entry.connection_info.server_ip.empty());
    }
    // share_link on the same path: a request only for the resolved one.
    const size_t asked = nas.Requests(kShareLink).size();
    OnManager([&] { vdm->slotHandleCommand(Cmd("share_link", r.path)); });
    // Waits until the share link task is idle, or the next row's command would be dropped because
    // only one link runs at a time.
    ASSERT_TRUE(Poll([&] { return !Tasks().last()->hasRunner(); }));
    if (r.resolves) {
      // Only a resolved path has a request to wait for; waiting in the other rows would run into
      // the timeout.
      ASSERT_TRUE(nas.WaitRequests(asked + 1));
    }
    EXPECT_EQ(asked + (r.resolves ? 1 : 0), nas.Requests(kShareLink).size());
  }
  const std::string log = LogText();
  EXPECT_NE(std::string::npos, log.find("[ERROR] ../ui-client2/version-download-manager(")) << log;
  EXPECT_NE(std::string::npos, log.find("slotHandleVersionList: db op fail.")) << log;
  EXPECT_NE(std::string::npos, log.find("VersionDownloadManager: Get command: ")) << log;
}

TEST_F(ManagerTest, ACommandWithoutActionIsLoggedAndIgnored) {
  StoreSession();
  OnManager([&] { vdm->slotHandleCommand(Cmd(nullptr, "C:\\Sync\\a\\b.txt")); });
  // An unknown action is ignored as well, but without the log line: the count of one below belongs
  // to the command that had no action.
  OnManager([&] { vdm->slotHandleCommand(Cmd("other", "C:\\Sync\\a\\b.txt")); });
  // Delivers anything queued, so that the empty list means no signal was sent and not merely none
  // received.
  QCoreApplication::processEvents();
  EXPECT_TRUE(seen.launches.isEmpty());
  EXPECT_EQ(0u, nas.Requests().size());
  const std::string log = LogText();
  EXPECT_EQ(1u, testsupport::Count(log, "): Unexpected: command without action.")) << log;
  EXPECT_EQ(std::string::npos, log.find("Get command")) << log;
}

TEST_F(ManagerTest, AbortAllWithDownloadsAndAShareLinkHeld) {
  StoreSession();
  VersionData v = Version("held");
  ASSERT_TRUE(nas.Script(kDownload, NasSim::Obj({{"hang", true}, {"persist", true}})));
  ASSERT_TRUE(nas.Script(kShareLink, NasSim::Obj({{"hang", true}})));
  for (int i = 0; i < 3; ++i) Download(v, QStringLiteral("C:\\h%1.txt").arg(i));
  Command(Cmd("share_link", "C:\\Sync\\a\\b.txt"));
  // Three downloads and one share link, all held before the abort.
  ASSERT_TRUE(nas.WaitHangs(4));
  ASSERT_TRUE(Poll([&] { return Row(3) != nullptr; }));
  const int before = emitted;
  QMetaObject::invokeMethod(vdm.get(), "slotAbortAll", Qt::QueuedConnection);
  vdm->wait();
  EXPECT_FALSE(vdm->isThreadRunning());
  EXPECT_EQ(before, emitted.load());
  // Abort-all leaves the rows unfinished, whereas aborting a single task marks its row as finished
  // and canceled.
  for (int64_t id = 1; id <= 3; ++id) EXPECT_EQ(0, Row(id)->finished) << id;
  for (ProtocolTask* t : Tasks()) EXPECT_FALSE(t->isRunning());
  // Destroyed with four jobs still on their threads: each task ends its own first.
  vdm.reset();
  EXPECT_TRUE(seen.links.isEmpty());
}

// From the listener to the dialog's signal: the shell's message with this run's notice
// token reaches the manager, one without it nothing.
TEST_F(ManagerTest, AShellMessageThroughTheListenerOpensTheVersionDialog) {
  StoreSession();
  MessageHandler listener(testsupport::FreeLoopbackPort());
  // The receiver lives on the manager's thread, so the slot runs there and not where the listener
  // emits.
  QObject::connect(&listener, &MessageHandler::sigCommandDownloadManager_StartToDownloadManager, vdm.get(),
                   &VersionDownloadManager::slotHandleCommand);
  ASSERT_EQ(0, listener.listen());
  using fakedravik::Value;
  const Value msg = Value::Of({{"action", "list_version"}, {"path", "C:\\Sync\\a\\b.txt"}});
  // Sending succeeds here too; a true result says nothing about the message being accepted. This
  // one goes first, so a launch from it would show up beside the expected one.
  ASSERT_TRUE(fakedravik::SendToListener(listener.port(), msg, ""));
  ASSERT_TRUE(fakedravik::SendToListener(listener.port(), msg, uiNoticeToken()));
  ASSERT_TRUE(Poll([&] { return seen.launches.size() == 1; }));
  EXPECT_EQ(7u, seen.launches[0].view_id);
  EXPECT_EQ(ustring("/a/b.txt"), seen.launches[0].relative_path);
  listener.stop();
  // Takes in any late second launch before the count is checked again.
  QCoreApplication::processEvents();
  EXPECT_EQ(1, seen.launches.size());
  ASSERT_EQ(1, vdm->commands().size());
  // The token is used up by the listener's check and is not passed on with the command.
  EXPECT_FALSE(vdm->commands()[0].hasMember(ustring("notice_token")));
}

// shellcmd.exe as the shell starts it, through the listener to the manager: the share link
// for the file named in another case, and with another run's token nothing.
TEST_F(ManagerTest, ShellcmdShareLinkReachesTheManagerOnlyWithThisRunsToken) {
  StoreSession();
  ASSERT_TRUE(nas.Script(kShareLink, NasSim::Obj({{"merge", NasSim::Obj({{"link_id", "L9"}})}})));
  MessageHandler listener(testsupport::FreeLoopbackPort());
  QObject::connect(&listener, &MessageHandler::sigCommandDownloadManager_StartToDownloadManager, vdm.get(),
                   &VersionDownloadManager::slotHandleCommand);
  ASSERT_EQ(0, listener.listen());
  WCHAR folder[MAX_PATH] = {0};
  ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder));
  const ustring conf_dir = ustring(folder) + "\\Tessary\\data\\config";
  ASSERT_EQ(0, FSMKDir(conf_dir, true));
  // Writes the port and token to client.conf and then starts the program, which takes both from
  // there. It exits with 0 and prints nothing whether or not the listener accepts the message, so
  // the outcome has to be read elsewhere.
  auto run = [&](const std::string& token) {
    Config cfg;
    cfg["ui_port"] = ustring(std::to_string(listener.port()));
    cfg["notice_token"] = ustring(token);
    EXPECT_EQ(0, cfg.write(conf_dir + "\\client.conf"));
    testsupport::ChildResult r =
        testsupport::RunChild(SHELLCMD_EXE, {SHELLCMD_EXE, "share_link", "C:\\sync\\A\\B.TXT"});
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ("", r.out);
  };
  std::string other = uiNoticeToken();
  // Changes only the first character: 'a' becomes 'b', anything else becomes 'a'. The token is
  // sure to differ but keeps its length.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  run(other);
  // A refusal leaves no signal to wait for, only this log line. Waiting for it also keeps the
  // second run from overwriting the configuration before the first message is judged.
  ASSERT_TRUE(Poll([&] {
    return LogText().find("message without the right notice_token refused") != std::string::npos;
  }, 10000)) << LogText();
  // The refused token itself must not appear in the log.
  EXPECT_EQ(std::string::npos, LogText().find(other));
  run(uiNoticeToken());
  ASSERT_TRUE(Poll([&] { return seen.links.size() == 1; }));
  // The program was given "C:\sync\A\B.TXT", yet the link carries the name as it is spelled on the
  // drive.
  EXPECT_EQ(QStringList{"b.txt|relay.sim.testsim-host-0001/L9"}, seen.links);
  Json::Value reqs = nas.Requests(kShareLink);
  // One request for two runs: the refused message caused none.
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("/a/b.txt", reqs[0]["object"]["path"].asString());
  listener.stop();
  ASSERT_EQ(1, vdm->commands().size());
  // The recorded command holds the drive's spelling too, so the change of case is not confined to
  // the request.
  EXPECT_EQ(ustring("C:\\Sync\\a\\b.txt"), vdm->commands()[0]["path"].asString());
}

}  // namespace
