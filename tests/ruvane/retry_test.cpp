// Ruvane's retries, counted by the update-server simulator and tinyproxy's log: 11 tries in a
// row on network and proxy errors, the proxy dropped (for one side only) after the 11th proxy
// error and 11 more tries, every other error at once, and downloads resumed.
#include <QJsonDocument>
#include <QNetworkProxy>

#include <memory>

#include "refused_port.h"
#include "route_sims.h"
#include "ruvane.h"
#include "ruvane_fixture.h"
#include "ui-string-table.h"

using ruvanetest::RuvaneGuiTest;
using testsupport::PollEventsUntil;

namespace {

// Each test sets up the simulator's answer and the proxies first and then calls Run(), which makes
// one whole update attempt. Afterwards it compares the exit code, the log and the requests the
// simulator counted, so a retry that was logged but never sent, or sent but never logged, shows.
class RetryTest : public RuvaneGuiTest {
 protected:
  // The base SetUp() has to come first: it makes the application and drive C and starts the
  // simulator, whose address goes into the query URL. The exit function is an empty one, as the
  // tests read the result from exitCode().
  void SetUp() override {
    RuvaneGuiTest::SetUp();
    initUiStringTable();
    temp = MakeFolder("Temp");
    ruvane.reset(new Ruvane);
    ruvane->setExitFunction([](int) {});
    ruvane->setQueryUrl(QString::fromStdString(sim.Url("/update")));
    ruvane->setTempPath(temp);
  }
  // An exit code of -1 means the attempt has not ended yet. The event loop has to turn while
  // waiting, because the attempt goes on from Qt events.
  void Run() {
    ruvane->start();
    ASSERT_TRUE(PollEventsUntil([&] { return ruvane->exitCode() != -1; }, 60000)) << Log();
  }
  // Every query held until the querier's time-out cuts it off: one request per try, a
  // network error (or a proxy error through a proxy) each time.
  bool FailQueries() {
    // Eleven time-outs of 100 ms add up to 1.1 s, well inside the 60 s that Run() waits.
    ruvane->querier()->setTimeout(100);
    return sim.StallAnswer();
  }
  void TearDown() override {
    sim.Release();
    RuvaneGuiTest::TearDown();
  }
  bool AnswerUpdater() {
    return sim.Answer(QJsonDocument(QJsonObject{{"updater", Updater()}}).toJson(QJsonDocument::Compact).toStdString());
  }
  // Reads the log once, so that the count comes from one state of it. The search goes on one
  // character after each hit, so overlapping hits count too: "aa" is found twice in "aaa".
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // The path is compared whole, so requests for files are left out.
  size_t QueryRequests() {
    size_t n = 0;
    for (const Json::Value& r : AllRequests())
      if (r["path"].asString() == "/update") ++n;
    return n;
  }
  QNetworkProxy Proxy(int port) const { return QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", port); }

  // Belongs to the derived class, so it is destroyed before the simulator and the temporary folder
  // of the base.
  std::unique_ptr<Ruvane> ruvane;
  QString temp;
};

TEST_F(RetryTest, QueryFailingWithNetworkErrorsIsTriedElevenTimes) {
  ASSERT_TRUE(FailQueries());
  Run();
  EXPECT_EQ(1, ruvane->exitCode());
  EXPECT_EQ(11u, QueryRequests());
  // Ten lines for eleven tries: the last failure is logged as the end of the attempt, not as
  // another try.
  EXPECT_EQ(10u, Count("Query failed, try again. (code: 1, reason: Request failed since network error.)"));
  EXPECT_EQ(0u, Count("fallback to no proxy"));
  EXPECT_TRUE(Logged("Fail to run auto update. (reason: Request failed since network error.)")) << Log();
}

TEST_F(RetryTest, ProxyDownFallsBackToDirectAfterElevenTries) {
  testsupport::RefusedPort refused;
  ruvane->setProxy(Proxy(refused.port()));
  // An answer without an "updater" object leaves nothing to download, so the attempt ends with 0
  // as soon as a query gets through.
  ASSERT_TRUE(sim.Answer("{}"));
  Run();
  EXPECT_EQ(0, ruvane->exitCode()) << Log();
  EXPECT_EQ(10u, Count("Query failed, try again. (code: 2, reason: Request failed since proxy error.)"));
  EXPECT_EQ(1u, Count("Querier connect proxy failed, fallback to no proxy."));
  // The 11 tries through the proxy never reached the server; the first direct one did.
  EXPECT_EQ(1u, QueryRequests());
}

TEST_F(RetryTest, ProxyDownAndServerDownEndsAfterElevenAndElevenTries) {
  testsupport::RefusedPort refused;
  ruvane->setProxy(Proxy(refused.port()));
  ASSERT_TRUE(FailQueries());
  Run();
  EXPECT_EQ(1, ruvane->exitCode());
  EXPECT_EQ(10u, Count("Query failed, try again. (code: 2,"));
  EXPECT_EQ(10u, Count("Query failed, try again. (code: 1,"));
  EXPECT_EQ(1u, Count("Querier connect proxy failed, fallback to no proxy."));
  // Of the 22 tries the first 11 end at the refused port, so the simulator sees only the 11 direct
  // ones. Each half logs ten retries, with code 2 and then code 1.
  EXPECT_EQ(11u, QueryRequests());
}

TEST_F(RetryTest, HttpErrorIsNotRetried) {
  ASSERT_TRUE(sim.Answer("{}", 404));
  Run();
  EXPECT_EQ(1, ruvane->exitCode());
  EXPECT_EQ(1u, QueryRequests());
  EXPECT_EQ(0u, Count("try again"));
  EXPECT_TRUE(Logged("Fail to run auto update. (reason: Request failed since http error.)")) << Log();
}

TEST_F(RetryTest, DownloadCutTwiceIsResumedAndRuns) {
  // The padding is one long Python comment, so the file still runs as the fake updater. It makes
  // the file longer than 2000 bytes, so that both cuts fall inside it.
  const QByteArray big = ruvanetest::FakeUpdaterBytes() + "\n#" + QByteArray(5000, 'x') + "\n";
  // Has to be set before AnswerUpdater(), since Updater() takes the checksum from this member.
  updater = big;
  ASSERT_TRUE(AnswerUpdater());
  // "cut" for the first two requests only.
  Json::Value file;
  file["op"] = "file";
  file["name"] = "updater.exe";
  file["data_b64"] = QByteArray(big).toBase64().toStdString();
  file["mode"] = "cut";
  file["after"] = 1000;
  file["times"] = 2;
  ASSERT_FALSE(sim.Control(file).isNull()) << sim.error();
  Run();
  EXPECT_EQ(0, ruvane->exitCode()) << Log();
  std::vector<std::string> ranges;
  for (const Json::Value& r : AllRequests())
    if (r["path"].asString() == "/files/updater.exe") ranges.push_back(UpdateServerSim::Header(r, "Range"));
  // The first request has no Range header. It leaves 1000 bytes, so the second asks from 1000;
  // that one is cut after 1000 more, and the third fetches the rest from 2000.
  EXPECT_EQ((std::vector<std::string>{"", "bytes=1000-", "bytes=2000-"}), ranges);
  EXPECT_EQ(2u, Count("Download failed, try again. (code: 1,"));
  EXPECT_EQ(big, ruvanetest::ReadBytes(c + "/Temp/updater.exe"));
  EXPECT_EQ(1u, WaitRuns(1).size());
}

TEST_F(RetryTest, DownloadFailingEveryTimeEndsAfterElevenTries) {
  ASSERT_TRUE(sim.ServeFile("updater.exe", updater.toStdString(), "cut", 10));
  ASSERT_TRUE(AnswerUpdater());
  Run();
  EXPECT_EQ(1, ruvane->exitCode());
  EXPECT_EQ(11u, FileRequests());
  EXPECT_EQ(10u, Count("Download failed, try again. (code: 1,"));
  EXPECT_TRUE(Logged("Fail to run auto update. (reason: Download failed since network error)")) << Log();
  // The partial file stays for the next run.
  EXPECT_TRUE(QFile::exists(c + "/Temp/updater.exe.download"));
}

TEST_F(RetryTest, ChecksumMismatchIsNotRetried) {
  QJsonObject u = Updater();
  // Only the checksum changes. Name and URL stay those of the served file, so the single download
  // completes and the comparison is what fails.
  u["checksum"] = QString(32, '0');
  ASSERT_TRUE(sim.Answer(QJsonDocument(QJsonObject{{"updater", u}}).toJson(QJsonDocument::Compact).toStdString()));
  Run();
  EXPECT_EQ(1, ruvane->exitCode());
  EXPECT_EQ(1u, FileRequests());
  EXPECT_TRUE(Logged("Fail to run auto update. (reason: File checksum not matched)")) << Log();
  EXPECT_TRUE(ruvanetest::ReadRuns(record).empty());
}

TEST_F(RetryTest, QueriersProxyDroppedWhileTheDownloaderKeepsItsOwn) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  testsupport::RefusedPort refused;
  ruvane->setProxy(Proxy(proxy.port()));
  // Comes after the proxy for both sides is set, and replaces the querier's half only.
  ruvane->querier()->setProxy(Proxy(refused.port()));
  ASSERT_TRUE(AnswerUpdater());
  Run();
  EXPECT_EQ(0, ruvane->exitCode()) << Log();
  EXPECT_EQ(1u, Count("Querier connect proxy failed, fallback to no proxy."));
  // A count of zero also holds for a text that is never logged, so the spelling has to stay the
  // same as in the next test, which counts this line once.
  EXPECT_EQ(0u, Count("Downlaoder connect proxy failed"));
  // The query went direct, the download through tinyproxy.
  ASSERT_TRUE(PollEventsUntil([&] { return proxy.Log().find("/files/updater.exe") != std::string::npos; }, 5000))
      << proxy.Log();
  // The query comes before the download, so once the download is in the proxy's log, a query sent
  // that way would be there too.
  EXPECT_EQ(std::string::npos, proxy.Log().find("/update?c=updates"));
  EXPECT_EQ(1u, WaitRuns(1).size());
}

TEST_F(RetryTest, DownloadersProxyDroppedWhileTheQuerierKeepsItsOwn) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  testsupport::RefusedPort refused;
  ruvane->setProxy(Proxy(proxy.port()));
  ruvane->downloader()->setProxy(Proxy(refused.port()));
  ASSERT_TRUE(AnswerUpdater());
  Run();
  EXPECT_EQ(0, ruvane->exitCode()) << Log();
  EXPECT_EQ(10u, Count("Download failed, try again. (code: 2,"));
  EXPECT_EQ(1u, Count("Downlaoder connect proxy failed, fallback to no proxy."));
  EXPECT_EQ(0u, Count("Querier connect proxy failed"));
  ASSERT_TRUE(PollEventsUntil([&] { return proxy.Log().find("/update?c=updates") != std::string::npos; }, 5000))
      << proxy.Log();
  // The eleven tries through the refused port never reached the simulator; this is the first
  // direct one.
  EXPECT_EQ(1u, FileRequests());
  EXPECT_EQ(1u, WaitRuns(1).size());
}

}  // namespace
