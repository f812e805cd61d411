// The runners on their task against the NAS simulator: a version saved beside data\tmp and
// on another drive, failures of the save, the NAS and the channel, TLS pinning, an abort in
// the middle of a request, and every form of a share link.
#include <QSignalSpy>

#include <string>

#include "cert_fingerprint.h"
#include "proto-common.h"
#include "refused_port.h"
#include "versions_fixture.h"

namespace {

using uiversions::VersionsTest;
using uiversions::kSession;

// Each runner is driven by a real ProtocolTask against the simulated NAS, and the tests then judge
// the return code, the files on the host drives, the log and the requests that the simulator
// recorded. Run and Ask keep the same order: connect to the report signal, hand the runner to the
// task, start it, then pump events until the report is in and the task holds no runner. Version
// puts two versions of /a.txt on the NAS and fills in what a DownloadRunner needs. Unusual replies
// are scripted for a command before the run starts.
constexpr int kDownload = 24;  // "download"

// The defaults describe a report that never came. An rc of 1 matches none of the results expected
// in these tests (0, -1, -2, -24 or just a negative code), so a lost signal cannot pass for
// success.
struct Outcome {
  bool done = false;
  int rc = 1;
};

class RunnerTest : public VersionsTest {
 protected:
  // Starts the runner on `task` and waits until the task has taken its report.
  Outcome Run(ProtocolTask& task, ProtocolRunner* runner) {
    Outcome out;
    Outcome* o = &out;
    // Connected before the start, so that a quick report is not missed. The task is the context
    // object: the slot runs in the task's thread, and the connection ends with the task.
    QObject::connect(runner, &ProtocolRunner::sigJobDone_StartToDownloadTask, &task, [o](int rc) {
      o->rc = rc;
      o->done = true;
    });
    task.setRunner(runner);
    task.start();
    EXPECT_TRUE(task.isRunning());
    // The report alone is not enough. Callers let the task go out of scope soon after, so the wait
    // also covers the moment when the task gives up its runner.
    EXPECT_TRUE(Poll([&] { return out.done && !task.hasRunner(); }));
    EXPECT_FALSE(task.isRunning());
    return out;
  }

  // The file's second version, "two!" (the first is "one").
  VersionData Version() {
    EXPECT_NE(0u, nas.CreateFile(7, "/a.txt", "one", 1700000000));
    EXPECT_NE(0u, nas.ModifyFile(7, "/a.txt", content_, 1700000100));
    Json::Value versions = nas.Versions(7, "/a.txt");
    VersionData v;
    // The simulator hands out the sync_id, so it is read back from the listing; the last entry is
    // the later version. That is why the modify has to follow the create.
    v.sync_id = versions[versions.size() - 1]["sync_id"].asUInt64();
    v.size = content_.size();
    v.path = QStringLiteral("/a.txt");
    v.view_id = 7;
    return v;
  }

  std::string content_ = "two! the version to save";
};

TEST_F(RunnerTest, DownloadSavesTheVersionAndLeavesNothingInTmp) {
  VersionData v = Version();
  // The rows differ in drive, in what already lies at the target and in the keep-alives sent
  // before the reply. A rename from data\tmp on C: cannot reach D:, so the `cross` rows expect a
  // logged FSRename failure, and the plain one still expects the file to arrive with rc 0.
  const struct {
    const char* name;
    const char* save;        // the save path
    const char* save_host;   // where it lies on the host
    bool cross;              // on another drive than data\tmp
    bool readonly_existing;  // an existing read-only file
    int keepalives;
  } rows[] = {
      {"beside data\\tmp on C:", "C:\\saved\\a.txt", "c/saved/a.txt", false, false, 0},
      {"on D:", "D:\\out\\a.txt", "d/out/a.txt", true, false, 0},
      {"on D: over a read-only file", "D:\\out\\ro.txt", "d/out/ro.txt", true, true, 0},
      {"after three keep-alives", "C:\\saved\\k.txt", "c/saved/k.txt", false, false, 3},
  };
  MakeDir("saved");
  std::filesystem::create_directories(d_ + "/out");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string host = root_ + "/" + r.save_host;
    if (r.readonly_existing) {
      testsupport::WriteHostFile(host, "old");
      // The path is written out here and has to stay equal to the save path of the row; otherwise
      // the attribute lands on another file and the save is not hindered.
      ASSERT_TRUE(SetFileAttributesW(u"D:\\out\\ro.txt", FILE_ATTRIBUTE_READONLY));
    }
    if (r.keepalives) {
      ASSERT_TRUE(nas.Script(kDownload, NasSim::Obj({{"keepalives", r.keepalives}})));
    }
    ProtocolTask task;
    Outcome out = Run(task, new DownloadRunner(v, Info(), QString::fromUtf8(r.save)));
    // This holds for the failing row too: the downloaded body leaves data\tmp whether or not the
    // save worked.
    EXPECT_EQ(0u, TmpFiles());
    const std::string log = LogText();
    // The three pieces are searched for separately because the text between them, such as the line
    // number and the name of the temporary file, is not known to the test.
    const bool said_rename = log.find("[INFO] ../ui-client2/protocol-runner(") != std::string::npos &&
                             log.find("FSRename from ") != std::string::npos &&
                             log.find(std::string(" to ") + r.save + " fail.") != std::string::npos;
    // Checked in both directions: a save on C: must not report a failed rename, and a save on D:
    // must report one.
    EXPECT_EQ(r.cross, said_rename) << log;
    if (r.readonly_existing) {
      EXPECT_EQ(-1, out.rc);
      EXPECT_TRUE(task.isFailed());
      EXPECT_NE(std::string::npos, log.find(std::string(" to ") + r.save + " fail.")) << log;
      EXPECT_NE(std::string::npos, log.find("[ERROR]")) << log;
      EXPECT_EQ("old", testsupport::ReadHostFile(host));
    } else {
      EXPECT_EQ(0, out.rc);
      EXPECT_FALSE(task.isFailed());
      EXPECT_EQ(content_, testsupport::ReadHostFile(host));
    }
    Json::Value req = nas.Requests(kDownload, true)[0]["object"];
    EXPECT_EQ(kSession, req["session"].asString());
    EXPECT_EQ(7u, req["view_id"].asUInt64());
    EXPECT_EQ("/a.txt", req["path"].asString());
    // The wanted version travels in target_sync_id, while sync_id and both offsets stay 0. Mixing
    // up the two ids would show here.
    EXPECT_EQ(0u, req["sync_id"].asUInt64());
    EXPECT_EQ(v.sync_id, req["target_sync_id"].asUInt64());
    EXPECT_EQ(0u, req["file"]["offset"].asUInt64());
    EXPECT_EQ(0u, req["mtime"]["offset"].asUInt64());
    EXPECT_EQ(1, req["allow_patch"].asInt());
    EXPECT_EQ("download", req["action"].asString());
    // The searches above read the whole log, so each row needs a fresh one; the rename failures of
    // the D: rows would otherwise still be found in the last row, which must have none. The logger
    // is closed before its file is removed and opened again afterwards, which also leaves it
    // running for TearDown.
    Logger::Destroy();
    std::filesystem::remove(root_ + "/c/ui.log");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/ui.log", "C:/levels.conf", 50));
  }
}

TEST_F(RunnerTest, AnErrorReplyFailsAndWritesNothing) {
  VersionData v = Version();
  v.sync_id = 999999;  // no such version on the NAS
  ProtocolTask task;
  Outcome out = Run(task, new DownloadRunner(v, Info(), QStringLiteral("C:\\never.txt")));
  // This reads as rc < 0. The initial 1 fails it as well, so it also shows that a report came.
  EXPECT_GT(0, out.rc);
  EXPECT_TRUE(task.isFailed());
  EXPECT_FALSE(HostExists("never.txt"));
  EXPECT_EQ(0u, TmpFiles());
  EXPECT_NE(std::string::npos, LogText().find("): response with error (11) reason [no version 999999 of /a.txt] "))
      << LogText();
}

// A reply whose "data"."file" is no received binary names no file of ours: nothing is moved
// or removed, whatever local path it spells.
TEST_F(RunnerTest, AReplyNamingALocalPathRemovesNothing) {
  VersionData v = Version();
  v.sync_id = 999999;  // no body, so the scripted reply goes out as it is
  MakeFile("victim.txt", "keep me");
  // The same path once as a plain string and once inside an object that resembles a file entry.
  // The doubled backslash is JSON escaping within a raw string, so both spell C:\victim.txt, which
  // exists on the test drive.
  const char* replies[] = {R"({"reply": {"data": {"file": "C:\\victim.txt"}}})",
                           R"({"reply": {"data": {"file": {"path": "C:\\victim.txt", "offset": 0}}}})"};
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    ASSERT_TRUE(nas.Script(kDownload, NasSim::Parse(reply)));
    ProtocolTask task;
    Outcome out = Run(task, new DownloadRunner(v, Info(), QStringLiteral("C:\\saved.txt")));
    // The reply carries no error, yet without a received body there is nothing to save, so the run
    // has to end with -1.
    EXPECT_EQ(-1, out.rc);
    EXPECT_TRUE(task.isFailed());
    EXPECT_EQ("keep me", ReadHost("victim.txt"));
    EXPECT_FALSE(HostExists("saved.txt"));
  }
}

TEST_F(RunnerTest, AChannelThatCannotOpenNamesItsCode) {
  testsupport::RefusedPort refused;
  ASSERT_NE(0, refused.port());
  PathInfo p = Info();
  p.connection_entry.connection_info.server_port = refused.port();
  ProtocolTask task;
  // An empty VersionData is enough, because the run ends at the connection, before a version is
  // asked for.
  Outcome out = Run(task, new DownloadRunner(VersionData(), p, QStringLiteral("C:\\x.txt")));
  EXPECT_EQ(-2, out.rc);
  EXPECT_TRUE(task.isFailed());
  const std::string line = "ProJXGetSvrAuth: Fail to open channel 127.0.0.1:" + std::to_string(refused.port()) +
                           " I/O error";
  EXPECT_NE(std::string::npos, LogText().find(line)) << LogText();
  EXPECT_NE(std::string::npos, LogText().find("buildConnection failed.")) << LogText();

  // Besides known codes the table probes the edges: -34 lies just past -33, -100 far beyond it,
  // and 1 is positive; all three fall back to "Unknown error". The comparison is exact, down to
  // the blank at the end of "no permission ".
  const struct {
    int code;
    const char* text;
  } texts[] = {{0, "Successful"},       {-5, "Protocal error"},       {-19, "no permission "},
               {-24, "ssl certificate verify fail"}, {-33, "file too big"}, {-34, "Unknown error"},
               {-100, "Unknown error"}, {1, "Unknown error"}};
  for (const auto& t : texts) EXPECT_STREQ(t.text, ProtocolRunner::errorText(t.code)) << t.code;
}

TEST_F(RunnerTest, TlsIsPinnedToTheStoredCertificate) {
  VersionData v = Version();
  const struct {
    const char* served;
    int rc;
  } rows[] = {{"main", 0}, {"foreign", -24}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.served);
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"tls_cert", r.served}})));
    PathInfo p = Info();
    ConnectionInfo& c = p.connection_entry.connection_info;
    c.use_ssl = true;
    // Untrusted certificates are allowed here, and still the foreign one is refused: the
    // permission does not switch off the comparison of fingerprints.
    c.ssl_allow_untrust = true;
    c.ssl_cert_fingerprint = testcert::Fingerprint(nas.cert_file());
    ProtocolTask task;
    // The first row leaves tls.txt behind, and the second expects no such file, so it has to go
    // before each run.
    std::filesystem::remove(Host("tls.txt"));
    Outcome out = Run(task, new DownloadRunner(v, p, QStringLiteral("C:\\tls.txt")));
    EXPECT_EQ(r.rc, out.rc);
    EXPECT_EQ(r.rc != 0, task.isFailed());
    EXPECT_EQ(r.rc == 0, HostExists("tls.txt"));
  }
}

TEST_F(RunnerTest, AnAbortEndsAHeldRequestWithTheChannelsError) {
  VersionData v = Version();
  ASSERT_TRUE(nas.Script(kDownload, NasSim::Obj({{"hang", true}})));
  ProtocolTask task;
  Outcome out;
  Outcome* o = &out;
  // The steps of Run are written out here, because Run waits for the end and the abort has to fall
  // between start and end.
  DownloadRunner* runner = new DownloadRunner(v, Info(), QStringLiteral("C:\\held.txt"));
  QObject::connect(runner, &ProtocolRunner::sigJobDone_StartToDownloadTask, &task, [o](int rc) {
    o->rc = rc;
    o->done = true;
  });
  task.setRunner(runner);
  task.start();
  // Wait until the simulator really holds the request; an earlier abort could strike before
  // anything was sent and would test a different path.
  ASSERT_TRUE(nas.WaitHangs(1));
  task.abort();
  // abort() changes the task's state at once, but the runner's report is delivered through the
  // event loop, which has not run since. Hence the task is already failed and aborted while it
  // still has its runner.
  EXPECT_FALSE(task.isRunning());
  EXPECT_TRUE(task.isFailed());
  EXPECT_TRUE(task.isAborted());
  EXPECT_TRUE(task.hasRunner()) << "idle only after the report";
  ASSERT_TRUE(Poll([&] { return !task.hasRunner(); }));
  // An aborted run still reports, with a negative code, and the failed state outlasts that report.
  EXPECT_TRUE(out.done);
  EXPECT_GT(0, out.rc);
  EXPECT_TRUE(task.isFailed());
  EXPECT_FALSE(HostExists("held.txt"));
  EXPECT_EQ(0u, TmpFiles());
}

// --- share links

class ShareLinkTest : public VersionsTest {
 protected:
  // Each signal has a list of its own, so a signal that is missing, doubled or of the wrong kind
  // can be told apart. Entries in `done` have the form "base|link".
  struct Link {
    QStringList done, fail, nohost;
    int rc = 1;
  };
  Link Ask(const PathInfo& p) {
    ProtocolTask task;
    ShareLinkRunner* runner = new ShareLinkRunner(p);
    Link l;
    Link* o = &l;
    bool done = false;
    // The slots write into locals of this function. The task is their context object, so no
    // connection outlives the call.
    QObject::connect(runner, &ShareLinkRunner::sigShowLink_StartToDownloadManager, &task,
                     [o](QString base, QString link) { o->done << base + "|" + link; });
    QObject::connect(runner, &ShareLinkRunner::sigShareLinkFail_StartToDownloadManager, &task,
                     [o](QString base) { o->fail << base; });
    QObject::connect(runner, &ShareLinkRunner::sigShareLinkNoHost_StartToDownloadManager, &task,
                     [o](QString base) { o->nohost << base; });
    QObject::connect(runner, &ProtocolRunner::sigJobDone_StartToDownloadTask, &task, [o, &done](int rc) {
      o->rc = rc;
      done = true;
    });
    task.setRunner(runner);
    task.start();
    // The wait is for the job report and not for a link signal, since which of the three link
    // signals comes is what the caller wants to find out.
    EXPECT_TRUE(Poll([&] { return done && !task.hasRunner(); }));
    return l;
  }
};

TEST_F(ShareLinkTest, EveryFormOfTheReply) {
  const struct {
    const char* name;
    const char* script;  // the script of "get_link"
    const char* link;    // empty: no link
    bool fail, nohost;
  } rows[] = {
      {"zephrel", R"({"merge": {"link_id": "L1"}})", "relay.sim.testsim-host-0001/L1", false, false},
      {"host, https, text port", R"({"omit": ["zephrel"], "merge": {"link_id": "L2", "host": {"external_ip": "203.0.113.5", "external_port": "5001", "use_https": 1}}})", "https://203.0.113.5:5001/fbsharing/L2", false, false},
      {"integer port, http", R"({"omit": ["zephrel"], "merge": {"link_id": "L3", "host": {"external_ip": "203.0.113.5", "external_port": 8080, "use_https": 0}}})", "http://203.0.113.5:8080/fbsharing/L3", false, false},
      {"IPv6", R"({"omit": ["zephrel"], "merge": {"link_id": "L4", "host": {"external_ip": "2001:db8::7", "external_port": "5001", "use_https": 1}}})", "https://[2001:db8::7]:5001/fbsharing/L4", false, false},
      {"empty ip on a relayed connection", R"({"omit": ["zephrel"], "merge": {"link_id": "L5", "host": {"external_ip": "", "external_port": "5001", "use_https": 1}}})", "", false, true},
      {"no host", R"({"omit": ["zephrel", "host"], "merge": {"link_id": "L7"}})", "http://127.0.0.1:/fbsharing/L7", false, false},
      {"no link_id", R"({"omit": ["link_id"]})", "", true, false},
      {"error", R"({"omit": ["link_id"], "merge": {"error": {"code": 11, "reason": "no"}}})", "", true, false},
      {"no reply (a negative code)", R"({"drop": true})", "", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(nas.Script(SCMD_SHARE_LINK, NasSim::Parse(r.script)));
    // The file lies two folders deep: the signals must carry just report.pdf, while the request
    // checked below carries the full path.
    Link l = Ask(Info("/docs/deep/report.pdf"));
    if (*r.link) {
      ASSERT_EQ(1, l.done.size());
      EXPECT_EQ(std::string("report.pdf|") + r.link, l.done[0].toStdString());
    } else {
      EXPECT_TRUE(l.done.isEmpty());
    }
    // Whole lists are compared, so a failing reply may not raise the no-host signal as well, nor
    // the same signal twice.
    EXPECT_EQ(r.fail ? QStringList{"report.pdf"} : QStringList{}, l.fail);
    EXPECT_EQ(r.nohost ? QStringList{"report.pdf"} : QStringList{}, l.nohost);
  }
  Json::Value req = nas.Requests(SCMD_SHARE_LINK)[0]["object"];
  EXPECT_EQ("get_link", req["action"].asString());
  EXPECT_EQ(kSession, req["session"].asString());
  EXPECT_EQ(7u, req["view_id"].asUInt64());
  EXPECT_EQ("/docs/deep/report.pdf", req["path"].asString());
  const std::string log = LogText();
  // Finding "<<< " shows that traffic was logged at all; without it, the absence of the session
  // would prove nothing. The stars show that something was masked rather than left out.
  EXPECT_NE(std::string::npos, log.find("<<< ")) << log;
  EXPECT_EQ(std::string::npos, log.find(kSession)) << log;
  EXPECT_NE(std::string::npos, log.find("***")) << log;
}

// An empty external address on a connection that is not relayed: the connection's own
// address (the reply handled as the runner gets it; the simulator is reached on 127.0.0.1 only).
class OpenShareLink : public ShareLinkRunner {
 public:
  using ShareLinkRunner::ShareLinkRunner;
  using ShareLinkRunner::handleResponse;
};

TEST_F(ShareLinkTest, AnEmptyExternalAddressFallsBackToTheConnections) {
  PathInfo p = Info("/r.txt");
  // An address different from the simulator's, so that the link can have taken it only from the
  // connection info.
  p.connection_entry.connection_info.server_ip = "192.0.2.44";
  OpenShareLink runner(p);
  QSignalSpy done(&runner, &ShareLinkRunner::sigShowLink_StartToDownloadManager);
  QSignalSpy nohost(&runner, &ShareLinkRunner::sigShareLinkNoHost_StartToDownloadManager);
  PObject reply;
  reply["link_id"] = ustring("L6");
  reply["host"]["external_ip"] = ustring("");
  // The cast settles which kind of value the reply holds: the port is an integer here, and
  // use_https is a boolean where the scripted replies give 1 or 0.
  reply["host"]["external_port"] = static_cast<uint64_t>(443);
  reply["host"]["use_https"] = true;
  // The handler is called directly, without a task or a channel, so the spies have their signals
  // as soon as it returns.
  runner.handleResponse(0, reply);
  ASSERT_EQ(1, done.size());
  EXPECT_EQ(QStringLiteral("r.txt"), done[0][0].toString());
  // The port is written out even where it is the default one of the scheme: 443 with https stays
  // in the link.
  EXPECT_EQ(QStringLiteral("https://192.0.2.44:443/fbsharing/L6"), done[0][1].toString());
  EXPECT_EQ(0, nohost.size());
}

}  // namespace
