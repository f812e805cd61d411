// UpdateQuerier against the update-server simulator: the query it sends, and each kind of
// answer or failure turned into finished() or error(kind, text) exactly once.
#include <QJsonDocument>
#include <QNetworkProxy>

#include "refused_port.h"
#include "route_sims.h"
#include "ruvane_env.h"
#include "update-querier.h"

using ruvanetest::Outcome;
using ruvanetest::RuvaneTest;
using testsupport::PollEventsUntil;

namespace {

// Drives one UpdateQuerier against a local simulator and checks three things: the signal it ended
// with, the request that arrived and the lines it logged. SetUp gives the querier a complete set
// of values and routes both of its signals into out; Run() sends the query and waits until out has
// its outcome. A test that needs a particular answer or stall must arrange it before the query
// goes out. The querier, the log and the simulator's request list live through a whole test, so
// loops reset out for each row and count requests as a running total.
class QuerierTest : public RuvaneTest {
 protected:
  // The base SetUp comes first because the query address is taken from its simulator. No proxy is
  // set here, and NoProxyUntilOneIsSet depends on that.
  void SetUp() override {
    RuvaneTest::SetUp();
    querier.setQueryUrl(QString::fromStdString(sim.Url("/update")));
    querier.setClientVersion(3320);
    querier.setServerVersions({3400});
    querier.setOs("windows");
    querier.setArch("i686");
    querier.setOsVersion("6.1");
    querier.setInstaller("portable");
    // The handlers reach out through this, so a test may assign a new Outcome to it between
    // queries without connecting again.
    QObject::connect(&querier, &UpdateQuerier::finished, [this](const QJsonObject& a) { out.Finished(a); });
    QObject::connect(&querier, &UpdateQuerier::error,
                     [this](UpdateQuerier::UpdateQuerierError k, const QString& t) { out.Error(k, t); });
  }
  // Sends the query and waits for its one outcome (and a little longer for a second one).
  void Run() { ruvanetest::RunToOneOutcome(out, [this] { querier.query(); }); }

  UpdateQuerier querier;
  Outcome out;
};

// --- The query string: what the simulator got, raw and decoded. ----------------------------

struct QueryRow {
  const char* name;
  int client;
  QList<int> servers;
  QString os, arch, osversion, installer;
  const char* path;       // appended to the simulator's address
  const char* raw_query;  // exactly what arrived
};

// Compares the query byte for byte with what arrived, then once more decoded. In the last row the
// address has its own query and fragment; both are gone from the request, and only the path
// /update is kept.
TEST_F(QuerierTest, QueryStringOfEachInput) {
  const QueryRow rows[] = {
      {"three servers with a repeat", 3320, {3400, 3300, 3400}, "windows", "i686", "6.1", "portable", "/update",
       "c=updates&m=updater&client=3320&server=3400,3300,3400&os=windows&arch=i686&osversion=6.1"
       "&installer=portable"},
      {"no server, empty values", 3320, {}, "", "", "", "", "/update",
       "c=updates&m=updater&client=3320&server=&os=&arch=&osversion=&installer="},
      {"reserved and non-ASCII characters", 3320, {3400}, "a&b=c d+e#f", QString::fromUtf8("\xc3\xbc\xe2\x82\xac"),
       "x%y", "p/q?r", "/update",
       "c=updates&m=updater&client=3320&server=3400&os=a%26b%3Dc%20d%2Be%23f&arch=%C3%BC%E2%82%AC"
       "&osversion=x%25y&installer=p%2Fq%3Fr"},
      {"the address's own query replaced", 0, {3400}, "windows", "i686", "6.1", "unknown",
       "/update?c=other&x=1#frag",
       "c=updates&m=updater&client=0&server=3400&os=windows&arch=i686&osversion=6.1&installer=unknown"},
  };
  size_t seen = 0;
  for (const QueryRow& row : rows) {
    SCOPED_TRACE(row.name);
    out = Outcome();
    querier.setQueryUrl(QString::fromStdString(sim.Url(row.path)));
    // All values are set in each row, since the querier keeps what the previous row gave it.
    querier.setClientVersion(row.client);
    querier.setServerVersions(row.servers);
    querier.setOs(row.os);
    querier.setArch(row.arch);
    querier.setOsVersion(row.osversion);
    querier.setInstaller(row.installer);
    Run();
    EXPECT_TRUE(out.finished);
    auto requests = sim.Requests(seen + 1);
    ASSERT_EQ(seen + 1, requests.size());
    const Json::Value& got = requests[seen++];
    EXPECT_EQ("/update", got["path"].asString());
    // The raw text shows encoding differences that decoding would hide: a space must arrive as %20
    // and a plus sign as %2B.
    EXPECT_EQ(row.raw_query, got["raw_query"].asString());
    // The simulator's standard decoding gives back every value as set.
    QStringList servers;
    for (int v : row.servers) servers << QString::number(v);
    const std::vector<std::pair<std::string, QString>> want = {
        {"c", "updates"}, {"m", "updater"}, {"client", QString::number(row.client)},
        {"server", servers.join(",")}, {"os", row.os}, {"arch", row.arch},
        {"osversion", row.osversion}, {"installer", row.installer}};
    // Stops here on a different number of pairs, before the loop reads both lists by the same
    // index. The pairs must also come in this order.
    ASSERT_EQ(want.size(), got["query"].size());
    for (Json::ArrayIndex i = 0; i < want.size(); ++i) {
      EXPECT_EQ(want[i].first, got["query"][i][0].asString());
      EXPECT_EQ(want[i].second.toStdString(), got["query"][i][1].asString());
    }
    // The log shows the address as it was set, even with a query and fragment of its own, next to
    // the encoded query that was really sent.
    EXPECT_TRUE(Logged("Query server to host '" + sim.Url(row.path) + "' with query '" + row.raw_query + "'\n"))
        << Log();
  }
}

// --- Answers and HTTP statuses. -------------------------------------------------------------

struct AnswerRow {
  const char* name;
  std::string body;
  int status;
  int kind;  // 0: finished
  const char* text;
};

// The kinds follow from the table: 3 for the statuses 403 and 404, 5 for 500 and 502, and 4 for a
// body that isn't a JSON object. An array, null or a number is valid JSON but ends in 4 like
// broken text.
TEST_F(QuerierTest, EachAnswerEndsInOneSignal) {
  const std::string updater =
      R"({"updater":{"name":"u.exe","url":"http://127.0.0.1/u","checksum":"00","need_user_permit":true},)"
      R"("update_pack":{"name":"p","url":"http://127.0.0.1/p","checksum":"11"},"updater_args":["-a","b c"]})";
  // An answer of several MiB arrives whole.
  std::string big = R"({"updater":{"name":"big"},"pad":")" + std::string(4 << 20, 'x') + "\"}";
  const AnswerRow rows[] = {
      {"empty object", "{}", 200, 0, ""},
      {"an update", updater, 200, 0, ""},
      {"an oversize object", big, 200, 0, ""},
      {"an array", "[]", 200, 4, "Response is not in Json format."},
      {"an empty body", "", 200, 4, "Response is not in Json format."},
      {"null", "null", 200, 4, "Response is not in Json format."},
      {"a number", "3", 200, 4, "Response is not in Json format."},
      {"a web page", "<html>", 200, 4, "Response is not in Json format."},
      {"a cut object", "{\"updater\": {", 200, 4, "Response is not in Json format."},
      {"not found", "{}", 404, 3, "Request failed since http error."},
      {"forbidden", "{}", 403, 3, "Request failed since http error."},
      {"server error", "{}", 500, 5, "Request failed since unknown error."},
      {"bad gateway", "{}", 502, 5, "Request failed since unknown error."},
      // Not followed; the status is not read, so the body decides.
      {"redirect with an object", "{}", 302, 0, ""},
      {"redirect with a page", "<html>", 302, 4, "Response is not in Json format."},
  };
  size_t seen = 0;
  for (const AnswerRow& row : rows) {
    SCOPED_TRACE(row.name);
    out = Outcome();
    ASSERT_TRUE(sim.Answer(row.body, row.status)) << sim.error();
    Run();
    if (row.kind == 0) {
      EXPECT_TRUE(out.finished);
      // Both sides are parsed objects, so spacing and key order in the body don't matter.
      EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(row.body)).object(), out.answer);
    } else {
      EXPECT_FALSE(out.finished);
      EXPECT_EQ(row.kind, out.kind);
      EXPECT_EQ(row.text, out.text.toStdString());
    }
    if (row.kind == 4) {
      EXPECT_TRUE(Logged("Response is not in Json format. (receive: '" + row.body + "')\n")) << Log();
    }
    // Exactly one request per query: nothing retried, no redirect followed.
    ++seen;
    EXPECT_EQ(seen, sim.Requests(seen).size());
    // Asks for one request more than expected with a short wait, so a retry or a followed redirect
    // has time to show up and raise the count.
    EXPECT_EQ(seen, sim.Requests(seen + 1, 50).size());
    if (row.kind == 3 || row.kind == 5) {
      EXPECT_TRUE(Logged("Request failed. (code: ")) << Log();
    }
  }
}

TEST_F(QuerierTest, LoggedBodyEndsAtItsFirstZeroByte) {
  // The length is given because the constructor would otherwise stop at the zero byte and send 2
  // characters instead of 5.
  ASSERT_TRUE(sim.Answer(std::string("ab\0cd", 5)));
  Run();
  EXPECT_EQ(4, out.kind);
  EXPECT_TRUE(Logged("Response is not in Json format. (receive: 'ab')\n")) << Log();
}

// --- Connection, proxy and time-out failures. -----------------------------------------------

TEST_F(QuerierTest, NoListenerWithoutProxyIsNetworkError) {
  // Must stay in scope until the query has ended, since it provides the port the connection is
  // refused on.
  testsupport::RefusedPort refused;
  querier.setQueryUrl(QString("http://127.0.0.1:%1/update").arg(refused.port()));
  querier.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
  Run();
  EXPECT_EQ(UpdateQuerier::NetworkError, out.kind);
  EXPECT_EQ("Request failed since network error.", out.text);
}

// The query address still points at the running simulator, so the proxy is the only thing that can
// fail.
TEST_F(QuerierTest, ProxyNotListeningIsProxyError) {
  testsupport::RefusedPort refused;
  querier.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", refused.port()));
  Run();
  EXPECT_EQ(UpdateQuerier::ProxyError, out.kind);
  EXPECT_EQ("Request failed since proxy error.", out.text);
  // The querier reports the failure and does not try again without the proxy; that decision is
  // left to its caller.
  EXPECT_TRUE(sim.Requests(0, 100).empty());
}

TEST_F(QuerierTest, ThroughTinyproxyWithCredentials) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start("upd", "s3cr3t-pw")) << proxy.error();
  // tinyproxy answers a request without credentials with 407 (a proxy error for Qt), but
  // wrong credentials with 401, which Qt reports as the host's authentication error.
  struct Row {
    const char* name;
    const char* user;
    const char* password;
    int kind;
  } rows[] = {{"right credentials", "upd", "s3cr3t-pw", 0},
              {"no credentials", "", "", 2},
              {"wrong credentials", "upd", "wrong-pw", 3}};
  // Counts only queries that got through: 1 after the first row, and still 1 after the two refused
  // ones.
  size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    out = Outcome();
    querier.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port(), row.user, row.password));
    Run();
    EXPECT_EQ(row.kind == 0, out.finished);
    EXPECT_EQ(row.kind, out.kind) << Log() << proxy.Log();
    if (row.kind == 0) {
      // It went through tinyproxy, not around it.
      ASSERT_TRUE(PollEventsUntil([&] { return proxy.Log().find("/update?c=updates") != std::string::npos; }, 5000))
          << proxy.Log();
      ++seen;
      EXPECT_EQ(seen, sim.Requests(seen).size());
    } else {
      EXPECT_EQ(seen, sim.Requests(0, 100).size());
    }
  }
  // Checked after all rows, so it covers the password that worked and the one that was refused.
  EXPECT_EQ(std::string::npos, Log().find("s3cr3t-pw"));
  EXPECT_EQ(std::string::npos, Log().find("wrong-pw"));
}

// The simulator takes the request but holds back the answer, so the 300 ms limit is what ends the
// query. Without a proxy the abort is reported as a network error.
TEST_F(QuerierTest, StallPastTheTimeoutEndsByAbort) {
  ASSERT_TRUE(sim.StallAnswer());
  querier.setTimeout(300);
  EXPECT_EQ(300, querier.timeout());
  Run();
  EXPECT_EQ(UpdateQuerier::NetworkError, out.kind);
  EXPECT_TRUE(Logged("Query server timeout.\n")) << Log();
  // Lets the simulator drop the held answer; the outcome has been checked by now and can't be
  // changed by it.
  sim.Release();
}

// The same stall and limit as above, but with a working proxy set the abort counts as a proxy
// error. A caller that falls back to a direct connection on proxy errors will therefore do so
// after a time-out as well.
TEST_F(QuerierTest, StallThroughProxyPastTheTimeoutIsProxyError) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  ASSERT_TRUE(sim.StallAnswer());
  querier.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
  querier.setTimeout(300);
  Run();
  EXPECT_EQ(UpdateQuerier::ProxyError, out.kind);
  EXPECT_TRUE(Logged("Query server timeout.\n")) << Log();
  sim.Release();
}

TEST_F(QuerierTest, AbortEndsPendingQueryWithoutTimeoutLine) {
  ASSERT_TRUE(sim.StallAnswer());
  // Called directly instead of through Run(), which would wait for an outcome that only the abort
  // below can bring.
  querier.query();
  // Makes sure the request is on its way before the abort, so a pending query is ended and not one
  // that has yet to start.
  ASSERT_EQ(1u, sim.Requests(1).size());
  querier.abort();
  ASSERT_TRUE(PollEventsUntil([this] { return out.count > 0; }, 5000));
  EXPECT_EQ(UpdateQuerier::NetworkError, out.kind);
  // Both endings give the same error kind; the missing log line is what tells a requested abort
  // from a time-out.
  EXPECT_FALSE(Logged("Query server timeout."));
  sim.Release();
}

// Uses a new object, so nothing the fixture sets can affect the value: 2 × 60 × 1000 ms.
TEST_F(QuerierTest, DefaultTimeoutIsTwoMinutes) { EXPECT_EQ(120000, UpdateQuerier().timeout()); }

// Until setProxy, the manager has no proxy (not Qt's default, which would count as one): a
// refused connection is a network error.
TEST_F(QuerierTest, NoProxyUntilOneIsSet) {
  testsupport::RefusedPort refused;
  querier.setQueryUrl(QString("http://127.0.0.1:%1/update").arg(refused.port()));
  Run();
  // Differs from NoListenerWithoutProxyIsNetworkError only in that setProxy is never called; a
  // default that counted as a proxy would give ProxyError here.
  EXPECT_EQ(UpdateQuerier::NetworkError, out.kind);
  EXPECT_EQ("Request failed since network error.", out.text);
}

}  // namespace
