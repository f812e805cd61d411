// The request functions: the shared error table, the certificate's name, the header version,
// and every request against the NAS simulator, with the certificate pinned where the route
// accepts an unverified one.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <list>
#include <string>

#include "cert_fingerprint.h"
#include "loopback.h"
#include "memory_channel.h"
#include "nas-request.h"
#include "nas_sim.h"
#include "nas_user.h"
#include "proto-common.h"
#include "uiconn_fixture.h"

namespace {

using uiconntest::UiConnTest;

// The fixture hands these to the simulator as its account and also puts them in the connection
// records. kSession is accepted without a login before it, so a test can go straight to the
// session calls.
const char* const kUser = "alice";
const char* const kPassword = "Alice-Secret-Pass-91";
const char* const kSession = "Granted-Session-7c1f";

using testcert::Fingerprint;

// Client codes are mapped one by one, while server codes are mapped by their leading hex digit:
// 0x1006 gives -12, 0x2005 gives -6, 0x3007 gives -18 and 0x5003 gives -10. Whatever has no entry
// becomes -3, including -22 and -76, which sit right beside the listed -21 and -75. The later
// tests rely on the same groups, as when 0x3001 comes back as -18.
TEST(MapError, EveryListedCodeAndGroup) {
  const struct {
    int client, shared;
  } rows[] = {
      {0, 0},       {-75, -6},    {-73, -6},     {-72, -6},  {-61, -6},  {-60, -6},  {-74, -13},
      {-71, -12},   {-70, -12},   {-54, -18},    {-53, -18}, {-51, -18}, {-50, -18}, {-52, -19},
      {-41, -3},    {-40, -3},    {-33, -10},    {-32, -10}, {-31, -10}, {-30, -10}, {-21, -24},
      {-20, -2},    {-10, -4},    {0x1006, -12}, {0x2005, -6}, {0x3007, -18}, {0x5003, -10},
      {0x4001, -3}, {0x7000, -3}, {-5, -3},      {-1, -3},   {-4095, -3}, {-76, -3},  {-22, -3},
  };
  // The row is printed in decimal on a failure, so 0x1006 shows up as 4102.
  for (const auto& r : rows) EXPECT_EQ(r.shared, ProCommonMapError(r.client)) << r.client;
}

// The low bits 0x3 select the typed name, and 0x2 alone selects the address. Setting 0x100 as well
// makes 0x103 take the address although its low bits are the same as in 0x3.
TEST(SSLHostname, ByTheRouteKind) {
  const struct {
    int c_mode;
    const char* name;
    const char* want;
  } rows[] = {
      {0x102, "nas.test:7000", "10.0.0.9"},  // from the lookup service: the address
      {0x103, "nas.test:7000", "10.0.0.9"},  // the lookup bit comes first
      {0x3, "nas.test:7000", "nas.test"},    // by name: without the port
      {0x3, "nas.test", "nas.test"},
      {0x2, "nas.test", "10.0.0.9"},
  };
  for (const auto& r : rows) {
    ConnectionInfo info;
    info.c_mode = r.c_mode;
    info.server_name = r.name;
    info.server_ip = "10.0.0.9";
    EXPECT_EQ(r.want, GetSSLHostname(info)) << std::hex << r.c_mode << " " << r.name;
  }
}

// The header's version byte as ProtoInit(v) writes it.
std::string HeaderWith(unsigned char v) {
  // ProtoInit changes the version for the whole process, and it stays changed after the return. A
  // caller must therefore take its expected header first and set the version under test
  // afterwards.
  ProtoInit(v);
  MemoryChannel ch;
  EXPECT_EQ(0, ProtoWriteHeader(ch, 0, SCMD_AUTH_2));
  return ch.out;
}

// The version is cut down to tens, not rounded: 75 and 79 both give 70. The value 3 is the
// exception, since the same cut would turn it into 0.
TEST(ProtocolVersion, ThreeStaysOthersGoDownToTens) {
  const struct {
    int given;
    unsigned char byte;
  } rows[] = {{70, 70}, {75, 70}, {79, 70}, {3, 3}, {60, 60}};
  for (const auto& r : rows) {
    // Built before InitProtocolVersion, because HeaderWith leaves its own version set and would
    // otherwise overwrite the one being tested.
    const std::string want = HeaderWith(r.byte);
    InitProtocolVersion(r.given);
    MemoryChannel ch;
    ASSERT_EQ(0, ProtoWriteHeader(ch, 0, SCMD_AUTH_2));
    EXPECT_EQ(want, ch.out) << r.given;
  }
  // Without this the rows could all pass on a header that does not carry the version.
  EXPECT_NE(HeaderWith(70), HeaderWith(3));
}

// Gives each test a fresh simulator that knows the account and session above, and builds the
// records that point at it. The tests change a record or the simulator's certificate, make the
// request, and then read the simulator's list of received requests.
class NasRequests : public UiConnTest {
 protected:
  void SetUp() override {
    UiConnTest::SetUp();
    ASSERT_TRUE(testsupport::StartNasForUser(nas, kUser, kPassword, kSession));
    // Only the simulator's own CA is trusted: its foreign certificate fails verification.
    Channel::SetVerifyCAPath(ustring(nas.ca_file().c_str()));
  }

  // A LAN connection by address, over SSL, with a stored session.
  ConnectionInfo Info(uint64_t conn_id = 11) {
    // No fingerprint is stored here and ssl_allow_untrust is not set, so a test that needs either
    // adds it itself. The name ends in .invalid, which never resolves, so a request that connected
    // by name would fail.
    ConnectionInfo c;
    c.c_mode = 0x1;
    c.server_name = "typed-name.invalid";  // never connected to
    c.server_ip = "127.0.0.1";
    c.server_port = nas.port();
    c.zephrel_mode = "LAN";
    c.username = kUser;
    c.password = kPassword;
    c.session = kSession;
    c.computer_name = "PC-1";
    c.protocol_version = 70;
    c.conn_id = conn_id;
    c.use_ssl = true;
    return c;
  }
  // The same NAS as a relay-service route, which accepts (and pins) an unverified certificate.
  ConnectionInfo Relay(uint64_t conn_id = 12) {
    // Address, port and credentials stay those of Info, so a different outcome between the two
    // records comes from the route and not from the target.
    ConnectionInfo c = Info(conn_id);
    c.c_mode = 0x105;
    c.zephrel_mode = "Zephrel";
    return c;
  }
  bool ServeCertificate(const char* which) { return nas.Set(NasSim::Obj({{"tls_cert", which}})); }
  // Counts requests that reached the simulator. An unchanged count around a failing call shows
  // that the client gave up before sending that command.
  size_t Received(int cmd) { return nas.Requests(cmd).size(); }

  // The proxy and the tunnel keep their default values except in the test of the proxy flag.
  NasSim nas;
  ProxyInfo proxy;
  TunnelInfo tunnel;
};

// Three steps that depend on their order: the login accepts and pins the foreign certificate,
// calls without a stored pin then go through, and after the switch to the main certificate the
// same calls are refused with -24.
TEST_F(NasRequests, ARelayRouteUsesTheForeignCertificateOnceItIsPinned) {
  ASSERT_TRUE(ServeCertificate("foreign"));
  const std::string foreign = Fingerprint(nas.foreign_cert_file());
  ConnectionInfo info = Relay();
  // Emptied so that a session found afterwards can only have come from the login.
  info.session = "";
  ASSERT_EQ(0, ProJXGetSvrAuth(info, proxy, tunnel, true));
  EXPECT_EQ(0u, std::string(info.session.c_str_utf8()).find("sim-session-"));
  EXPECT_EQ(foreign, info.ssl_cert_fingerprint) << "the record to store carries the accepted pin";

  // The process's pin holds for calls whose record stores none.
  ConnectionInfo again = Relay();
  ASSERT_EQ(0, ProJXVerifySvrAuthBySession(again, proxy, tunnel));
  std::list<ListViewItem> views;
  ASSERT_EQ(0, ProJXGetListViewBySession(views, again, proxy, tunnel));
  // The entry also matters further down: the list has to hold something before the refused call
  // for its emptiness to prove that the call cleared it.
  EXPECT_EQ(1u, views.size());

  // Another certificate now: refused before any request goes over the channel.
  ASSERT_TRUE(ServeCertificate("main"));
  // Taken after the successful calls, so that equal counts at the end mean none of the refused
  // calls sent its command.
  const size_t auths = Received(SCMD_AUTH_2), lists = Received(SCMD_LIST_VIEW);
  EXPECT_EQ(-24, ProJXVerifySvrAuthBySession(again, proxy, tunnel));
  EXPECT_EQ(-24, ProJXGetListViewBySession(views, again, proxy, tunnel));
  EXPECT_TRUE(views.empty());
  EXPECT_EQ(-24, ProJXGetSvrAuth(info, proxy, tunnel, true)) << "the stored pin decides too";
  EXPECT_EQ(auths, Received(SCMD_AUTH_2));
  EXPECT_EQ(lists, Received(SCMD_LIST_VIEW));
}

TEST_F(NasRequests, TheServerVersionOfARelayRouteIsVerifiedUnlessUntrustIsAllowed) {
  ASSERT_TRUE(ServeCertificate("foreign"));
  ConnectionInfo info = Relay();
  VersionInfo v;
  // Unlike the login, the version query does not accept the unverified certificate just because
  // the route is a relay. It needs ssl_allow_untrust as well, and the same record succeeds once
  // that is set.
  EXPECT_EQ(-24, ProJXGetServerVersion(info, true, proxy, tunnel, &v));
  info.ssl_allow_untrust = true;
  ASSERT_TRUE(nas.Set(NasSim::Obj({{"major", 4}, {"minor", 2}, {"build", 3411}})));
  ASSERT_EQ(0, ProJXGetServerVersion(info, true, proxy, tunnel, &v));
  EXPECT_EQ(4, v.major);
  EXPECT_EQ(2, v.minor);
  EXPECT_EQ(3411, v.build_number);
  const std::string log = Log();
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "nas-request",
                        "ProCommonTestConnect: Get majrVersion:[4] minorVersion:[2] buildNumber:[3411]"))
      << log;
  // A verified route is not pinned at all: the main certificate after the foreign one is fine.
  ASSERT_TRUE(ServeCertificate("main"));
  ConnectionInfo lan = Info();
  EXPECT_EQ(0, ProJXGetServerVersion(lan, true, proxy, tunnel, &v));
}

TEST_F(NasRequests, AStoredFingerprintOfAnotherCertificateRefusesTheLogin) {
  ASSERT_TRUE(ServeCertificate("foreign"));
  ConnectionInfo info = Relay();
  info.session = "";
  // The pin belongs to the main certificate while the simulator serves the foreign one, so the
  // route would accept the certificate and the stored pin alone causes the refusal.
  info.ssl_cert_fingerprint = Fingerprint(nas.cert_file());
  EXPECT_EQ(-24, ProJXGetSvrAuth(info, proxy, tunnel, true));
  EXPECT_EQ("", std::string(info.session.c_str_utf8()));
  EXPECT_EQ(0u, Received(SCMD_AUTH_2)) << "the password never went out";
  // In capitals it is the same pin.
  std::string upper = Fingerprint(nas.foreign_cert_file());
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  info.ssl_cert_fingerprint = upper;
  EXPECT_EQ(0, ProJXGetSvrAuth(info, proxy, tunnel, true));
  // The comparison ignores case, and a successful login does not rewrite the pin in the
  // certificate's own lower-case form.
  EXPECT_EQ(upper, info.ssl_cert_fingerprint) << "a stored pin is left as it was";
}

TEST_F(NasRequests, LoginStoresTheSessionAndTheSessionCheckStoresNothing) {
  ConnectionInfo info = Info();
  // A wrong session that must neither be sent nor survive: the login uses the name and password
  // and then replaces it.
  info.session = "stale";
  ASSERT_EQ(0, ProJXGetSvrAuth(info, proxy, tunnel, true));
  Json::Value login = nas.Requests(SCMD_AUTH_2)[0]["object"];
  EXPECT_EQ(kUser, login["username"].asString()) << "the login sends the account, not the session";
  EXPECT_FALSE(login.isMember("session"));
  EXPECT_EQ("PC-1", login["client"].asString());
  EXPECT_EQ(0u, std::string(info.session.c_str_utf8()).find("sim-session-"));
  EXPECT_EQ("", info.ssl_cert_fingerprint) << "a verified route keeps no pin";

  ConnectionInfo check = Info();
  // A copy of the whole record, so the comparison below catches a change to any member that takes
  // part in the equality, not just to the session.
  const ConnectionInfo before = check;
  ASSERT_EQ(0, ProJXVerifySvrAuthBySession(check, proxy, tunnel));
  // Index 1, because the login above was the first SCMD_AUTH_2 request. The session check uses the
  // same command and differs by sending a session and by the dry_run flag, which stands beside the
  // object and not inside it.
  Json::Value sent = nas.Requests(SCMD_AUTH_2)[1];
  EXPECT_EQ(kSession, sent["object"]["session"].asString());
  EXPECT_TRUE(sent["dry_run"].asBool());
  EXPECT_TRUE(check == before);
  check.session = "not-granted";
  EXPECT_EQ(-12, ProJXVerifySvrAuthBySession(check, proxy, tunnel));  // 0x1001
}

// Found by name resolution: the certificate must carry the typed name without its port, and
// the channel still goes to the stored address.
TEST_F(NasRequests, ANameRouteVerifiesTheTypedNameAndConnectsToTheAddress) {
  ConnectionInfo info = Info();
  info.c_mode = 0x3;
  info.zephrel_mode = "DirectConnect";
  info.server_name = "nas.test:7000";
  VersionInfo v;
  EXPECT_EQ(0, ProJXGetServerVersion(info, true, proxy, tunnel, &v));
  // Only the name changes, and the connection still reaches the same simulator, so the -24 must
  // come from the check of the name against the certificate.
  info.server_name = "other.test:7000";
  EXPECT_EQ(-24, ProJXGetServerVersion(info, true, proxy, tunnel, &v));
}

TEST_F(NasRequests, AProxyFlagWithoutAnAddressConnectsDirectly) {
  // The proxy's address is left empty. If the flag alone were enough to use the proxy, the request
  // would go to port 1 and fail instead of returning the share.
  proxy.use_proxy = true;
  proxy.proxy_port = 1;  // nothing listens there
  ConnectionInfo info = Info();
  std::list<ListViewItem> views;
  ASSERT_EQ(0, ProJXGetListView(views, info, proxy, tunnel, false));
  ASSERT_EQ(1u, views.size());
  EXPECT_EQ(7u, views.front().view_id);
  EXPECT_FALSE(views.front().no_access);
  EXPECT_FALSE(views.front().read_only);
}

TEST_F(NasRequests, SharesConvertByPrivilegeAndAFailedListingLeavesTheListEmpty) {
  ASSERT_FALSE(nas.AddView(8, 4, "/Ro").empty());
  ASSERT_FALSE(nas.AddView(9, 5, "/None").empty());
  ASSERT_TRUE(nas.Script(SCMD_LIST_VIEW, NasSim::Obj({{"merge", NasSim::Parse(R"({"view_list": [
      {"view_id": 7, "name": "Sync", "privilege": "read-write", "is_encryption": 1, "is_mounted": 0},
      {"view_id": 8, "name": "Ro \u00e9", "privilege": "read-only"},
      {"view_id": 9, "name": "None", "privilege": "none"}]})")}})));
  ConnectionInfo info = Info();
  std::list<ListViewItem> views;
  ASSERT_EQ(0, ProJXGetListViewBySession(views, info, proxy, tunnel));
  ASSERT_EQ(3u, views.size());
  // The items keep the order of the reply: 7, 8, 9. The two flags exclude each other: "read-only"
  // sets read_only alone, "none" sets no_access alone and "read-write" sets neither.
  auto it = views.begin();
  EXPECT_TRUE(it->is_encryption);
  EXPECT_FALSE(it->is_mounted);
  EXPECT_FALSE(it->no_access || it->read_only);
  ++it;
  EXPECT_EQ(std::string("Ro \xc3\xa9"), it->name.c_str_utf8());
  EXPECT_TRUE(it->read_only);
  EXPECT_FALSE(it->no_access);
  ++it;
  EXPECT_TRUE(it->no_access);
  EXPECT_FALSE(it->read_only);

  ASSERT_TRUE(nas.Script(SCMD_LIST_VIEW, NasSim::Obj({{"error", 0x3001}, {"reason", "no view"}})));
  // The list still holds the three shares at this point, so the call has to clear it even though
  // it fails.
  EXPECT_EQ(-18, ProJXGetListView(views, info, proxy, tunnel, true));
  EXPECT_TRUE(views.empty());
}

TEST_F(NasRequests, VersionsAppendNumberedFromOneInEachAnswer) {
  // Fixed times and contents of different length let the checks below tell the two versions apart.
  ASSERT_NE(0u, nas.CreateFile(7, "/a.txt", "one", 1700000000));
  ASSERT_NE(0u, nas.ModifyFile(7, "/a.txt", "two!", 1700000100));
  ConnectionEntry entry;
  entry.connection_info = Info();
  QList<VersionData> versions;
  ASSERT_EQ(0, ProJXGetListVersionBySession(&versions, entry, "/a.txt", 7));
  // The second call adds to the same list and does not replace it. With two versions per answer
  // the numbers run 1, 2, 1, 2, which is what i % 2 + 1 gives for i from 0 to 3.
  ASSERT_EQ(0, ProJXGetListVersionBySession(&versions, entry, "/a.txt", 7));
  ASSERT_EQ(4, versions.size());
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(i % 2 + 1, versions[i].number);
    EXPECT_EQ(7u, versions[i].view_id);
    EXPECT_EQ(QString("/a.txt"), versions[i].path);
    EXPECT_TRUE(versions[i].note.isEmpty());
  }
  // Index 1 is the newer content, "two!", with its 4 bytes, so an answer lists the oldest version
  // first.
  EXPECT_EQ(4u, versions[1].size);
  EXPECT_EQ(1700000100, versions[1].mtime);
  EXPECT_EQ(QString::fromStdString(nas.Digest("two!")["md4"].asString()), versions[1].hash);
  EXPECT_EQ(kSession, nas.Requests(SCMD_LIST_VERSION)[0]["object"]["session"].asString());

  // The folder list behaves the other way from the version list: old content such as "stale" is
  // dropped. The file /a.txt also lies in the root and must not be listed.
  std::list<ustring> folders{"stale"};
  ASSERT_NE(0u, nas.CreateFolder(7, "/docs"));
  ASSERT_EQ(0, ProJXGetSubFolderList(folders, entry, 7, "/"));
  ASSERT_EQ(1u, folders.size());
  EXPECT_EQ(std::string("docs"), folders.front().c_str_utf8());
  EXPECT_EQ(-18, ProJXGetSubFolderList(folders, entry, 7, "/a.txt"));  // no folder: 0x3003
  EXPECT_TRUE(folders.empty());
}

// A server "error" whose code is 0 is a failure, not a success without an answer.
TEST_F(NasRequests, AnErrorReplyWithCodeZeroIsASystemError) {
  ConnectionInfo info = Info();
  info.session = "kept";
  // ProCommonMapError turns 0 into 0, so passing this code straight through the table would report
  // success. The reply has to come out as -3 and leave the session alone.
  ASSERT_TRUE(nas.Script(SCMD_AUTH_2, NasSim::Obj({{"error", 0}, {"reason", "zero"}})));
  EXPECT_EQ(-3, ProJXGetSvrAuth(info, proxy, tunnel, true));
  EXPECT_EQ(std::string("kept"), info.session.c_str_utf8());
  ASSERT_TRUE(nas.Script(SCMD_LIST_VIEW, NasSim::Obj({{"error", 0}})));
  // Starts with two default items, so an empty list afterwards shows that it was cleared.
  std::list<ListViewItem> views(2);
  EXPECT_EQ(-3, ProJXGetListView(views, info, proxy, tunnel, true));
  EXPECT_TRUE(views.empty());
}

// Each row names the command whose reply is scripted to fail, the start of the expected log line,
// and the call. The version query is checked after the loop because its text has another form.
TEST_F(NasRequests, EachFailureLogsOneLineWithTheClientsText) {
  ConnectionEntry entry;
  entry.connection_info = Info();
  const struct {
    int cmd;
    const char* line;
    // std::function lets the table hold both the lambdas that capture the fixture for its proxy
    // and tunnel and those that capture nothing, since the folder and version calls take only the
    // entry.
    std::function<int(ConnectionEntry&)> call;
  } rows[] = {
      {SCMD_AUTH_2, "ProJXGetSvrAuth: ",
       [this](ConnectionEntry& e) { return ProJXGetSvrAuth(e.connection_info, proxy, tunnel, true); }},
      {SCMD_AUTH_2, "ProJXVerifySvrAuthBySession: ",
       [this](ConnectionEntry& e) { return ProJXVerifySvrAuthBySession(e.connection_info, proxy, tunnel); }},
      {SCMD_LIST_VIEW, "ProJXGetListView: ",
       [this](ConnectionEntry& e) {
         std::list<ListViewItem> l;
         return ProJXGetListView(l, e.connection_info, proxy, tunnel, true);
       }},
      {SCMD_LIST_VIEW, "ProJXGetListViewBySession: ",
       [this](ConnectionEntry& e) {
         std::list<ListViewItem> l;
         return ProJXGetListViewBySession(l, e.connection_info, proxy, tunnel);
       }},
      {SCMD_LIST, "ProJXGetSubFolderList: ",
       [](ConnectionEntry& e) {
         std::list<ustring> l;
         return ProJXGetSubFolderList(l, e, 7, "/");
       }},
      {SCMD_LIST_VERSION, "ProJXGetListVersionBySession: ",
       [](ConnectionEntry& e) {
         QList<VersionData> l;
         return ProJXGetListVersionBySession(&l, e, "/a.txt", 7);
       }},
  };
  for (const auto& r : rows) {
    ASSERT_TRUE(nas.Script(r.cmd, NasSim::Obj({{"error", 0x2001}, {"reason", "nope"}})));
    EXPECT_EQ(-6, r.call(entry)) << r.line;
    const std::string log = Log();
    const std::string text = std::string(r.line) + "protocol error, reason = 'nope'.";
    EXPECT_TRUE(HasUiLine(log, "[ERROR]", "nas-request", text)) << text << "\n" << log;
    // Log returns everything since the start of the test, yet each prefix may occur only once. The
    // colon and space in it keep "ProJXGetListView: " from also matching the line of
    // ProJXGetListViewBySession.
    EXPECT_EQ(1u, testsupport::Count(log, r.line)) << r.line;
  }
  ASSERT_TRUE(nas.Script(SCMD_QUERY_SERVER_INFO, NasSim::Obj({{"error", 0x5001}, {"reason", "old"}})));
  VersionInfo v;
  EXPECT_EQ(-10, ProJXGetServerVersion(entry.connection_info, true, proxy, tunnel, &v));
  const std::string log = Log();
  // Searched with find because more text follows the last parenthesis, while HasUiLine accepts a
  // match only if the line ends there.
  EXPECT_NE(std::string::npos, log.find("): Tessary::QueryServer Failed: protocol error, reason = 'old' ("))
      << log;
}

TEST_F(NasRequests, RequestSSLChannelSendsTheRequestOfTheProtocolVersion) {
  // The two values lie on either side of the switch: 60 sends SCMD_REQUEST_SSL_2 and 59 sends
  // SCMD_REQUEST_SSL. Each needs a channel of its own, since the call converts the channel to SSL.
  for (int version : {60, 59}) {
    Channel ch(65536);
    ASSERT_EQ(0, ch.Open("127.0.0.1", nas.port()));
    ConnectionInfo info = Info();
    info.protocol_version = version;
    EXPECT_EQ(0, RequestSSLChannel(ch, info)) << version;
    EXPECT_FALSE(ch.GetPeerCertFingerprint().empty());
  }
  Json::Value extended = nas.Requests(SCMD_REQUEST_SSL_2);
  ASSERT_EQ(1u, extended.size());
  const Json::Value& req = extended[0]["object"];
  EXPECT_EQ("encrypt_channel", req["action"].asString());
  // This request was sent with protocol_version 60, so the 7 is not taken from the record's
  // version.
  EXPECT_EQ(7, req["proto_ver"]["major"].asInt()) << req.toStyledString();
  EXPECT_EQ(0, req["proto_ver"]["minor"].asInt());
  EXPECT_EQ(0, req["proto_ver"]["build"].asInt());
  EXPECT_EQ(0, req["ssl_option"].asInt());
  EXPECT_EQ(1u, Received(SCMD_REQUEST_SSL));

  // A relay route pins the channel's certificate as the requests do.
  ASSERT_TRUE(ServeCertificate("foreign"));
  // The foreign certificate must come first, because it is the one that gets pinned. In the other
  // order the main certificate would be met first.
  for (const char* cert : {"foreign", "main"}) {
    ASSERT_TRUE(ServeCertificate(cert));
    Channel ch(65536);
    ASSERT_EQ(0, ch.Open("127.0.0.1", nas.port()));
    // Relay builds a new record without a fingerprint on every round, so the second refusal rests
    // on the pin the process keeps. No other test here uses the conn_id 40.
    EXPECT_EQ(std::string(cert) == "foreign" ? 0 : -24, RequestSSLChannel(ch, Relay(40))) << cert;
  }
  // A verified route refuses the foreign one.
  ASSERT_TRUE(ServeCertificate("foreign"));
  Channel ch(65536);
  ASSERT_EQ(0, ch.Open("127.0.0.1", nas.port()));
  EXPECT_EQ(-24, RequestSSLChannel(ch, Info()));
  const std::string log = Log();
  EXPECT_TRUE(HasUiLine(log, "[ERROR]", "nas-request", "Convert to SSL channel failed")) << log;
}

}  // namespace
