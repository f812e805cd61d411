// The recheck of authentication, version and server-build errors against the NAS simulator:
// the NAS found anew at the stored name, its identity and protocol generation compared, its
// versions asked for at the stored address under the connection's pinned certificate.
#include <string>
#include <vector>

#include <fstream>

#include "cert-pins.h"
#include "cert_fingerprint.h"
#include "channel.h"
#include "conn-finder.h"
#include "lookup-service-client.h"
#include "nas_sim.h"
#include "relay_sims.h"
#include "route_sims.h"
#include "tunnel_client.h"
#include "proto-common.h"
#include "system-setting.h"
#include "uierror_fixture.h"

namespace {

using namespace uierrortest;

using testcert::Fingerprint;

// Two simulated peers take part: the NAS, which is searched for and queried, and the recording
// daemon of the base class, which shows what the recheck asks of the sessions.
class Recheck : public ErrorTest {
 protected:
  void SetUp() override {
    ErrorTest::SetUp();
    ASSERT_TRUE(nas.Start()) << nas.error();
    // These values agree with what Link() stores by default, except the minor version: 2 here
    // against 0 in the row. That difference shows later whether the versions were rewritten.
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "DB-1"}, {"proto_version", 70}, {"build", 3300},
                                     {"major", 6}, {"minor", 2}})));
  }
  // The connection at the simulator, its two sessions, a stored package build.
  void Link(int build = 3300, bool ssl = false, const std::string& pin = "", int c_mode = 0x2,
            bool with_proxy = false) {
    ConnectionEntry e = Entry("127.0.0.1", nas.port(), "DB-1");
    e.connection_info.use_ssl = ssl;
    e.connection_info.ssl_cert_fingerprint = pin;
    e.connection_info.c_mode = c_mode;
    if (with_proxy) {
      e.proxy_info.use_proxy = true;
      e.proxy_info.proxy_ip = "127.0.0.1";
      // The proxy's port refuses connections, so a search that went through the stored proxy would
      // fail instead of finding the NAS.
      e.proxy_info.proxy_port = static_cast<uint16_t>(refused_.port());
    }
    conn_ = AddConnection(e, build);
    s1_ = AddSession(conn_.conn_id);
    s2_ = AddSession(conn_.conn_id);
  }
  // The expected order is that in which Link() added the sessions.
  std::vector<std::string> Pauses() const {
    return {"pause{connection_id=" + std::to_string(conn_.conn_id) +
                ",session_id=" + std::to_string(s1_.session_id) + "}",
            "pause{connection_id=" + std::to_string(conn_.conn_id) +
                ",session_id=" + std::to_string(s2_.session_id) + "}"};
  }
  // The recheck works on copies, so conn_ keeps what the test put into it between runs. The
  // signals are saved as text and the spies dropped while the handler still lives, since both the
  // handler and its signals are gone once this returns.
  int Run(int type) {
    PCClientErrorHandler handler;
    spies_.reset(new Spies(handler));
    ConnectionInfo conn = conn_;
    SessionInfo session = s1_;
    const int ret = handler.recheckConnection(conn, session, type);
    spies_text_ = spies_->Text();
    spies_.reset();
    return ret;
  }
  size_t Queries() { return nas.Requests(SCMD_QUERY_SERVER_INFO).size(); }
  std::string StoredRoute() const {
    return One("SELECT server_ip, server_port, conn_mode, use_proxy, proxy_ip, proxy_port, "
               "package_version, major, minor FROM connection_table WHERE id = " +
               std::to_string(conn_.conn_id) + ";");
  }

  NasSim nas;
  ConnectionInfo conn_;
  SessionInfo s1_, s2_;
  std::unique_ptr<Spies> spies_;
  std::string spies_text_;
};

TEST_F(Recheck, ANasThatCannotBeFoundChangesNothing) {
  Link();
  // Only the copy in memory is changed; the row still holds the simulator's address. The recheck
  // must fail at the name it searches and not fall back to the stored address, which the zero
  // query count confirms.
  conn_.server_name = ("127.0.0.1:" + std::to_string(refused_.port())).c_str();
  const std::string route = StoredRoute();
  for (int type : {5, 10, 11, 13}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(-1, Run(type));
    EXPECT_TRUE(HasLine("[ERROR]", "failed to verify error code " + std::to_string(type), false));
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ("0|0", ConnRow(conn_.conn_id));
  EXPECT_EQ("0|0", RegConn(conn_.conn_id));
  EXPECT_EQ(route, StoredRoute());
  EXPECT_EQ("reload=[] unlink=[] version=0", spies_text_);
  EXPECT_EQ(0u, Queries());
}

// The checks run in a fixed order. A different database id gives -5 whatever the protocol, so DB-2
// at 80 is not -3. Then a protocol below 70 gives -2 and one of 80 or more gives -3. Only with
// both in order is the server queried, and the type decides: 5 ends as -6, 11 as -4.
TEST_F(Recheck, IdentityAndProtocolGenerationDecideTheConnectionError) {
  Link();
  const struct {
    const char* serial;
    int proto;
    int type;
    int conn_error;
    const char* line;  // besides "handling error code"
    bool queried;
  } rows[] = {
      {"DB-2", 70, 5, -5, "server is changed, database id DB-1 -> DB-2", false},
      {"DB-2", 80, 5, -5, "server is changed, database id DB-1 -> DB-2", false},
      {"DB-1", 69, 5, -2, "protocol mismatch: version = 69", false},
      {"DB-1", 80, 11, -3, "protocol mismatch: version = 80", false},
      {"DB-1", 79, 5, -6, nullptr, true},
      {"DB-1", 70, 11, -4, nullptr, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.serial) + " " + std::to_string(row.proto) + " type " +
                 std::to_string(row.type));
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", row.serial}, {"proto_version", row.proto}})));
    // The row before left the connection at "2|error"; without the reset, a recheck that stored
    // nothing could pass on old codes.
    Mgr()->setConnectionStatus(conn_.conn_id, CONN_STATUS_CONNECTED);
    Mgr()->setConnectionErr(conn_.conn_id, CONN_ERR_NONE);
    // Requests, queries and log text add up over the rows, so each is compared with its count from
    // before the run.
    const size_t sent = dravik_->Count(), queries = Queries(),
                 mismatches = CountText("protocol mismatch");

    EXPECT_EQ(0, Run(row.type));
    std::vector<std::string> got = Requests();
    got.erase(got.begin(), got.begin() + static_cast<long>(sent));
    EXPECT_EQ(Pauses(), got);
    EXPECT_EQ("2|" + std::to_string(row.conn_error), ConnRow(conn_.conn_id));
    EXPECT_EQ("2|" + std::to_string(row.conn_error), RegConn(conn_.conn_id));
    // The fault belongs to the connection, so the session keeps its own codes although a pause was
    // sent for it.
    EXPECT_EQ("1|0", SessionRow(s1_.session_id));
    EXPECT_EQ(row.queried, Queries() > queries);
    if (row.line) {
      EXPECT_TRUE(HasLine("[ERROR]", row.line, false));
    }
    // A changed database id is not looked at further.
    if (std::string(row.serial) == "DB-2") {
      EXPECT_EQ(mismatches, CountText("protocol mismatch"));
    }
    EXPECT_EQ("reload=[] unlink=[] version=0", spies_text_);
  }
}

TEST_F(Recheck, AnAuthenticationErrorWithoutAnAnsweredQueryChangesNothing) {
  Link();
  // The script covers one query: the first is dropped, and the second run below is answered
  // without scripting anything more.
  ASSERT_TRUE(nas.Script(SCMD_QUERY_SERVER_INFO, NasSim::Obj({{"drop", true}})));
  EXPECT_EQ(-1, Run(5));
  EXPECT_TRUE(HasLine("[ERROR]", "Failed to get server info from '127.0.0.1'", false));
  // Checked in two pieces because a number stands between the parentheses.
  EXPECT_NE(std::string::npos, LogText().find("error-handler("));
  EXPECT_NE(std::string::npos, LogText().find("): QueryServer to 127.0.0.1 failed: "));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ("0|0", ConnRow(conn_.conn_id));
  // Exactly one query, so a dropped one is not repeated within the same recheck.
  EXPECT_EQ(1u, Queries());

  // Answered, it ends as the checked authentication error.
  EXPECT_EQ(0, Run(5));
  EXPECT_EQ(Pauses(), Requests());
  EXPECT_EQ("2|-6", ConnRow(conn_.conn_id));
  // The verified type 5 is passed on as type 21, whose connection code is -6, the value stored
  // above.
  EXPECT_TRUE(HasLine("[INFO]", "handling error code 21", false));
}

// The query's answer decides whether event databases are reset, so an unverified certificate
// is taken only as the connection's own.
TEST_F(Recheck, TheQueryAcceptsOnlyThePinnedCertificate) {
  const std::string main_pin = Fingerprint(nas.cert_file());
  const std::string foreign_pin = Fingerprint(nas.foreign_cert_file());
  // An empty fingerprint would count as no stored pin and send the cases below down another path,
  // so the length is checked first.
  ASSERT_EQ(64u, main_pin.size());

  // A stored pin of another certificate.
  Link(3300, true, foreign_pin);
  EXPECT_EQ(-1, Run(5));
  EXPECT_TRUE(HasLine("[ERROR]", "Failed to get server info from '127.0.0.1'", false));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ("0|0", ConnRow(conn_.conn_id));

  // The stored pin, in upper case as a user may have it.
  std::string upper = main_pin;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  // The row still holds the foreign pin. That this run succeeds shows that the pin comes from the
  // ConnectionInfo handed in and is compared without regard to case.
  conn_.ssl_cert_fingerprint = upper;
  EXPECT_EQ(0, Run(5));
  EXPECT_EQ("2|-6", ConnRow(conn_.conn_id));

  // None stored: the process's pin of another certificate refuses it...
  Mgr()->setConnectionStatus(conn_.conn_id, 0);
  Mgr()->setConnectionErr(conn_.conn_id, 0);
  conn_.ssl_cert_fingerprint.clear();
  // The process's pins are keyed by connection, address and port, so this one has to name the
  // simulator's own to take part.
  ASSERT_TRUE(CertPins::Process().PinOrMatch(conn_.conn_id, "127.0.0.1", nas.port(), foreign_pin));
  EXPECT_EQ(-1, Run(5));
  EXPECT_EQ("0|0", ConnRow(conn_.conn_id));

  // ... and with no pin at all the first certificate becomes the process's pin.
  CertPins::Process().Forget(conn_.conn_id);
  // Accepting the first certificate also stores it, so it binds the later runs: once the simulator
  // switches to the foreign certificate, the next recheck is refused.
  EXPECT_EQ(0, Run(5));
  EXPECT_EQ(main_pin, CertPins::Process().Get(conn_.conn_id, "127.0.0.1", nas.port()));
  EXPECT_EQ("2|-6", ConnRow(conn_.conn_id));
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"tls_cert", "foreign"}})));
  Mgr()->setConnectionErr(conn_.conn_id, 0);
  EXPECT_EQ(-1, Run(5));
  // Only the error was cleared before this run. The 2 is the status left by the run before, and
  // "2|0" means the refused query stored nothing.
  EXPECT_EQ("2|0", ConnRow(conn_.conn_id));
}

TEST_F(Recheck, ARecoveredConnectionIsRewrittenAndReloadedOnlyWhenItsRouteChanged) {
  Link();
  Mgr()->setConnectionStatus(conn_.conn_id, CONN_STATUS_PAUSED);
  Mgr()->setConnectionErr(conn_.conn_id, CONN_ERR_LOST);
  const std::string route = StoredRoute();
  // The NAS answers with the same id and an accepted protocol, so type 10 counts as recovered and
  // the pause is cleared. The route found equals the stored one, so there is no rewrite and no
  // reload.
  EXPECT_EQ(0, Run(10));
  EXPECT_TRUE(HasLine("[INFO]", "connection error is recovered", false));
  EXPECT_EQ("0|0", ConnRow(conn_.conn_id));
  EXPECT_EQ("0|0", RegConn(conn_.conn_id));
  EXPECT_EQ(route, StoredRoute());
  EXPECT_EQ("reload=[] unlink=[] version=0", spies_text_);
  EXPECT_TRUE(Requests().empty());

  // Stored as a resolved name: the route found is the global address.
  ConnectionInfo info = conn_;
  info.c_mode = 0x3;
  ProxyInfo no_proxy;
  TunnelInfo no_tunnel;
  // This puts 0x3 into the row while the search will find 0x2. The mode is the only difference,
  // and it alone must cause the rewrite and the reload signal.
  ASSERT_EQ(0, SystemDB::updateConnectionEntry(info, no_proxy, no_tunnel));
  Mgr()->setConnectionErr(conn_.conn_id, CONN_ERR_LOST);
  EXPECT_EQ(0, Run(10));
  EXPECT_EQ("127.0.0.1|" + std::to_string(nas.port()) + "|2|0||0|3300|6|0", StoredRoute());
  ConnectionEntry held;
  // The registry has to follow the row, or the tray would go on using the old mode until it loads
  // the entry again.
  ASSERT_EQ(0, Mgr()->getConnectionEntry(conn_.conn_id, &held));
  EXPECT_EQ(0x2, held.connection_info.c_mode);
  EXPECT_EQ("0|0", RegConn(conn_.conn_id));
  EXPECT_EQ("reload=[" + std::to_string(conn_.conn_id) + "] unlink=[] version=0", spies_text_);
  EXPECT_TRUE(Requests().empty());
}

// The recheck searches without a proxy, whatever the settings hold, and a route stored with a
// proxy is rewritten without it.
TEST_F(Recheck, TheSearchGoesDirectlyAndTheRewrittenEntryCarriesNoProxy) {
  Link(3208, false, "", 0x12, true);
  ProxyInfo proxy;
  proxy.use_proxy = true;
  proxy.proxy_ip = "127.0.0.1";
  proxy.proxy_port = static_cast<uint16_t>(refused_.port());
  // The settings name the refusing port too, so the search succeeds only if it ignores both this
  // proxy and the stored one.
  setProxySetting(proxy);
  ASSERT_TRUE(getProxySetting().use_proxy);
  ASSERT_EQ("127.0.0.1|" + std::to_string(nas.port()) + "|18|1|127.0.0.1|" +
                std::to_string(refused_.port()) + "|3208|6|0",
            StoredRoute());

  EXPECT_EQ(0, Run(10));
  // The mode drops from 18 (0x12) to 2 as the proxy fields are emptied. The build stays 3208
  // although the NAS reports 3300, because type 10 corrects the route and not the versions.
  EXPECT_EQ("127.0.0.1|" + std::to_string(nas.port()) + "|2|0||0|3208|6|0", StoredRoute());

  // A build change of a connection stored with a proxy.
  ConnectionInfo info = conn_;
  info.c_mode = 0x12;
  // Puts the proxy route back, since the run before has just rewritten the row without it.
  ASSERT_EQ(0, SystemDB::updateConnectionEntry(info, proxy, TunnelInfo()));
  EXPECT_EQ(0, Run(13));
  // Type 13 takes the versions from the query: build 3208 becomes 3300 and minor 0 becomes 2, in
  // the same rewrite that removes the proxy.
  EXPECT_EQ("127.0.0.1|" + std::to_string(nas.port()) + "|2|0||0|3300|6|2", StoredRoute());
  ConnectionEntry held;
  ASSERT_EQ(0, Mgr()->getConnectionEntry(conn_.conn_id, &held));
  EXPECT_FALSE(held.proxy_info.use_proxy);
  EXPECT_EQ(3300, held.connection_info.version_info.build_number);
  EXPECT_EQ("reload=[" + std::to_string(conn_.conn_id) + "] unlink=[] version=1", spies_text_);
  EXPECT_TRUE(HasLine("[INFO]", "Handle server version change from 3208 to 3300", false));
  EXPECT_TRUE(HasLine("[DEBUG]",
                      "Set package version:[3300],major:[6],minor:[2] to connection " +
                          std::to_string(conn_.conn_id),
                      true));
  // No session left the daemon.
  EXPECT_TRUE(Requests().empty());
  // The fixture's hook records each wait the handler asks for, so an empty list means this path
  // went through without waiting.
  EXPECT_TRUE(waits_.empty());
}

// A relay ID whose relay refuses the direct test once: the route found goes through the tunnel
// service, and the rewritten entry carries that tunnel (and still no proxy).
TEST_F(Recheck, ABuildChangeOverTheTunnelStoresTheRoutesTunnel) {
  // The client and the simulator must be given the same tunnel constants, so both take them from
  // the same macros.
  ASSERT_EQ(0, KVELTunnelConfigure(ROUTE_TEST_TUNNEL_HOST, ROUTE_TEST_MULTIPLIER, ROUTE_TEST_ADDEND,
                                   ROUTE_TEST_IV));
  PySim tunnel;
  ASSERT_TRUE(tunnel.Start("tunnel_sim.py", {"--host", ROUTE_TEST_TUNNEL_HOST, "--multiplier",
                                             ROUTE_TEST_MULTIPLIER, "--addend", ROUTE_TEST_ADDEND,
                                             "--iv", ROUTE_TEST_IV}))
      << tunnel.error();
  {
    // The client takes a single CA file but meets certificates from two authorities, the tunnel's
    // and the NAS's, so both are joined. The block closes the stream, which puts the whole file on
    // disk before the path is set.
    std::ofstream cas(Host("cas.pem"), std::ios::binary);
    for (const std::string& f : {tunnel.info()["ca_file"].asString(), nas.ca_file()})
      cas << std::ifstream(f, std::ios::binary).rdbuf();
  }
  Channel::SetVerifyCAPath(ustring(Host("cas.pem").c_str()));
  LookupSim lookup;
  ASSERT_TRUE(lookup.StartWithHosts({})) << lookup.error();
  SetLookupHosts(lookup.Host(), lookup.Host());
  Json::Value entry;
  entry["info"]["server"] = NasSim::Obj({{"serverID", "srv-42"}});
  // The relay address leads to the NAS simulator itself, while https_port leads to the tunnel
  // simulator.
  entry["info"]["service"] = NasSim::Obj({{"relay_ip", "127.0.0.1"}, {"relay_port", nas.port()},
                                          {"https_ip", "127.0.0.1"}, {"https_port", tunnel.port()}});
  entry["info"]["env"] = NasSim::Obj({{"control_host", lookup.Host()}});
  ASSERT_TRUE(lookup.AddServer("nas-42", entry));
  // The same entry is filed under the name the connection is stored with and under the server id
  // it resolves to, so a lookup by either one succeeds.
  ASSERT_TRUE(lookup.AddServer("srv-42", entry));
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"server_id", "srv-42"}})));
  // One drop is enough to fail the direct test; what arrives later through the tunnel is answered.
  ASSERT_TRUE(nas.Script(11, NasSim::Obj({{"drop", true}})));

  Link(3208, false, "", 0x105, true);
  conn_.server_name = "nas-42";
  EXPECT_EQ(0, Run(13));
  // The lookup hosts outlive this test's simulator, so they are cleared before the checks.
  SetLookupHosts("", "");
  // The stored mode was 0x105, which is 261; 293 is 0x125, the same with 0x20 added for the tunnel
  // route.
  EXPECT_EQ("127.0.0.1|" + std::to_string(nas.port()) + "|293|0||0|3300|6|2", StoredRoute());
  EXPECT_EQ("1|127.0.0.1|" + std::to_string(tunnel.port()),
            One("SELECT use_tunnel, tunnel_ip, tunnel_port FROM connection_table WHERE id = " +
                std::to_string(conn_.conn_id) + ";"));
  ConnectionEntry held;
  ASSERT_EQ(0, Mgr()->getConnectionEntry(conn_.conn_id, &held));
  EXPECT_TRUE(held.tunnel_info.use_tunnel);
  EXPECT_EQ(tunnel.port(), held.tunnel_info.tunnel_port);
  EXPECT_FALSE(held.proxy_info.use_proxy);
}

TEST_F(Recheck, ABuildChangeWhoseStoredEntryCannotBeReadChangesNothing) {
  Link(3207);
  // No row has this id. The NAS is still found and its build, 3300, differs from 3207, so the
  // failure comes only when the entry is read for the rewrite, before any signal is raised.
  conn_.conn_id = 4242;
  EXPECT_EQ(-1, Run(13));
  EXPECT_TRUE(HasLine("[ERROR]", "failed to get connection entry #4242", false));
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ("reload=[] unlink=[] version=0", spies_text_);
}

}  // namespace
