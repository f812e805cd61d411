// The connection test: the route found written into the records and nothing else, kintrel's
// port file read at every test, the route kind by method word, a failure never read as
// success, and the second try without the user's proxy. Against the NAS and lookup
// simulators, a scripted kintrel control server and tinyproxy.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>

#include <filesystem>
#include <string>
#include <vector>

#include "conn-finder.h"
#include "connection-test.h"
#include "lookup-service-client.h"
#include "nas_sim.h"
#include "punchd_script.h"
#include "relay_sims.h"
#include "route_sims.h"
#include "uiconn_fixture.h"
#include "user-root.h"

namespace {

using punchd_script::ControlServer;
using uiconntest::UiConnTest;

const char kRelayId[] = "nas-42";
const char kServerId[] = "srv-42";

int ClosedPort() {
  QTcpServer s;
  if (!s.listen(QHostAddress::LocalHost, 0)) return 1;
  const int port = s.serverPort();
  s.close();
  return port;
}

size_t Count(const std::string& log, const std::string& text) {
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

class ConnTest : public UiConnTest {
 protected:
  void SetUp() override {
    UiConnTest::SetUp();
    MakeDir("root");
    MakeDir("root/data");
    MakeDir("root/data/config");
    setPerUserRootForTest("C:/root");
    ASSERT_TRUE(nas.Start()) << nas.error();
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"server_id", kServerId}, {"serial", "DB-0042"}})));
  }
  void TearDown() override {
    SetConnectionSearchForTest(nullptr);
    SetLookupHosts("", "");
    setPerUserRootForTest(QString());
    UiConnTest::TearDown();
  }

  // A record as the wizard or a stored connection holds it, with a stale route.
  ConnectionInfo Typed(const std::string& name) {
    ConnectionInfo c;
    c.server_name = name.c_str();
    c.server_ip = "10.0.0.99";
    c.server_port = 1;
    c.c_mode = 0x3;
    c.zephrel_mode = "DirectConnect";
    c.jx_id = "old-id";
    c.protocol_version = 60;
    c.username = "alice";
    c.password = "pw";
    c.session = "S1";
    c.conn_id = 7;
    c.computer_name = "PC-1";
    c.use_ssl = true;
    c.ssl_allow_untrust = true;
    c.ssl_cert_fingerprint = std::string(64, 'b');
    return c;
  }
  std::string Direct() const { return "127.0.0.1:" + std::to_string(nas.port()); }
  void PortFile(const std::string& content) { MakeFile("root/data/config/kintrel.port", content); }

  NasSim nas;
};

TEST_F(ConnTest, TheRouteFoundIsWrittenAndNothingElse) {
  ConnectionInfo info = Typed(Direct());
  ConnectionInfo want = info;
  ProxyInfo proxy;
  proxy.user_name = "kept";  // not in use
  const ProxyInfo proxy_before = proxy;
  TunnelInfo tunnel;
  tunnel.use_tunnel = true;
  tunnel.tunnel_ip = "10.8.8.8";
  ASSERT_EQ(0, ProCommonTestConnect(info, proxy, tunnel));
  want.server_ip = "127.0.0.1";
  want.server_port = nas.port();
  want.c_mode = 0x2;
  want.zephrel_mode = "WAN";
  want.protocol_version = 70;
  want.jx_id = "DB-0042";
  EXPECT_EQ(want, info) << info.toString().c_str_utf8();
  EXPECT_EQ(want.ssl_cert_fingerprint, info.ssl_cert_fingerprint);
  EXPECT_EQ(TunnelInfo(), tunnel) << "the route's tunnel: none";
  EXPECT_EQ(proxy_before, proxy);
  const std::string log = LogText();
  EXPECT_TRUE(HasUiLine(log, "[ERROR]", "connection-test", "Punchd port file not found")) << log;
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "connection-test", "ProCommonTestConnect: get JXID DB-0042"))
      << log;

  // No NAS there: the search's code, nothing written.
  ConnectionInfo gone = Typed("127.0.0.1:" + std::to_string(ClosedPort()));
  const ConnectionInfo gone_before = gone;
  TunnelInfo untouched;
  untouched.tunnel_ip = "10.8.8.8";
  EXPECT_EQ(-256, ProCommonTestConnect(gone, proxy, untouched));
  EXPECT_EQ(gone_before, gone);
  EXPECT_EQ("10.8.8.8", untouched.tunnel_ip);
  EXPECT_TRUE(HasUiLine(LogText(), "[ERROR]", "connection-test",
                        "ProCommonTestConnect: Fail to FindConnection 'failed to connect server address " +
                            std::string(gone.server_name.c_str_utf8()) + "'"));
}

// A relay ID that only a punched hole reaches: kintrel's port and token come from the port
// file, read at every test; whatever is wrong with the file only turns hole punching off.
TEST_F(ConnTest, ThePortFileDecidesWhetherAHoleIsPunched) {
  LookupSim lookup;
  ASSERT_TRUE(lookup.StartWithHosts({})) << lookup.error();
  SetLookupHosts(lookup.Host(), lookup.Host());
  Json::Value entry;
  entry["info"]["server"] = NasSim::Obj({{"serverID", kServerId}});
  entry["info"]["service"] = Json::Value(Json::objectValue);
  entry["info"]["env"] = NasSim::Obj({{"control_host", lookup.Host()}});
  ASSERT_TRUE(lookup.AddServer(kRelayId, entry));
  ASSERT_TRUE(lookup.AddServer(kServerId, entry));
  ControlServer control;
  control.Script("Connect", {ControlServer::Reply(0)});
  control.Script("GetStatus", {ControlServer::Reply(0, 3, nas.port())});
  const std::string port = std::to_string(control.port());
  const std::string token = punchd_script::kToken;

  enum Form { NONE, FOLDER, TEXT };
  const struct {
    const char* what;
    Form form;
    std::string content;
    std::string want_line;
  } rows[] = {
      {"no file", NONE, "", "Punchd port file not found"},
      {"a folder", FOLDER, "", "Open port file failed"},
      {"not a number", TEXT, "port!\n" + token, "Invalid port file content: 'port!'"},
      {"a number and more", TEXT, port + "x\n" + token, "Invalid port file content: '" + port + "x'"},
      {"no token", TEXT, port + "\n", "Invalid port file content: '" + port + "'"},
  };
  for (const auto& r : rows) {
    std::filesystem::remove_all(Host("root/data/config/kintrel.port"));
    if (r.form == FOLDER) MakeDir("root/data/config/kintrel.port");
    if (r.form == TEXT) PortFile(r.content);
    ConnectionInfo info = Typed(kRelayId);
    const ConnectionInfo before = info;
    ProxyInfo proxy;
    TunnelInfo tunnel;
    EXPECT_EQ(-256, ProCommonTestConnect(info, proxy, tunnel)) << r.what;
    EXPECT_EQ(before, info) << r.what;
    const std::string log = LogText();
    EXPECT_TRUE(HasUiLine(log, "[ERROR]", "connection-test", r.want_line)) << r.what << "\n" << log;
    EXPECT_EQ(std::string::npos, log.find(token)) << "the token is never logged";
    EXPECT_TRUE(control.actions().empty()) << r.what;
  }

  std::filesystem::remove_all(Host("root/data/config/kintrel.port"));
  PortFile(port + "\n" + token);
  ConnectionInfo info = Typed(kRelayId);
  ProxyInfo proxy;
  TunnelInfo tunnel;
  ASSERT_EQ(0, ProCommonTestConnect(info, proxy, tunnel)) << LogText();
  EXPECT_EQ(0x104, info.c_mode);
  EXPECT_EQ("Zephrel", std::string(info.zephrel_mode.c_str_utf8()));
  EXPECT_EQ("127.0.0.1", std::string(info.server_ip.c_str_utf8()));
  EXPECT_EQ(nas.port(), info.server_port);
  EXPECT_EQ("DB-0042", std::string(info.jx_id.c_str_utf8()));
  ASSERT_FALSE(control.actions().empty());
  EXPECT_EQ("Connect", control.actions()[0]);
  EXPECT_EQ(kServerId, control.server_ids()[0]);
  EXPECT_EQ(0, control.refused()) << "the token went with the requests";
}

TEST_F(ConnTest, TheRouteKindFollowsTheMethodWord) {
  const struct {
    int method;
    const char* kind;
  } rows[] = {{0x1, "LAN"},         {0x101, "LAN"},     {0x111, "LAN"},     {0x2, "WAN"},
              {0x12, "WAN"},        {0x102, "WAN"},     {0x103, "Zephrel"}, {0x104, "Zephrel"},
              {0x105, "Zephrel"},   {0x125, "Zephrel"}, {0x3, "DirectConnect"},
              {0x13, "DirectConnect"}};
  for (const auto& r : rows) {
    SetConnectionSearchForTest([&](ConnFinder&, const std::string& address, ConnFinderResult& out) {
      EXPECT_EQ("typed.example", address);
      out.ip = "10.1.1.1";
      out.port = 6690;
      out.method = r.method;
      out.proto_version = 71;
      out.database_id = "DB-7";
      return 0;
    });
    ConnectionInfo info = Typed("typed.example");
    ProxyInfo proxy;
    TunnelInfo tunnel;
    ASSERT_EQ(0, ProCommonTestConnect(info, proxy, tunnel));
    EXPECT_EQ(r.kind, std::string(info.zephrel_mode.c_str_utf8())) << std::hex << r.method;
    EXPECT_EQ(r.method, info.c_mode);
    EXPECT_EQ(71, info.protocol_version);
  }
}

// A search that fails with no code of its own still fails (-256); a code is returned as it is.
TEST_F(ConnTest, AFailedSearchIsNeverASuccess) {
  for (int code : {0, -258, -523}) {
    SetConnectionSearchForTest([code](ConnFinder& finder, const std::string&, ConnFinderResult&) {
      finder.setError(code, "scripted");
      return -1;
    });
    ConnectionInfo info = Typed("typed.example");
    const ConnectionInfo before = info;
    ProxyInfo proxy;
    TunnelInfo tunnel;
    EXPECT_EQ(code == 0 ? -256 : code, ProCommonTestConnect(info, proxy, tunnel)) << code;
    EXPECT_EQ(before, info);
  }
}

TEST_F(ConnTest, WithoutTheProxyOnceWhenTheSearchThroughItFails) {
  Tinyproxy proxy_server;
  ASSERT_TRUE(proxy_server.Start()) << proxy_server.error();
  ProxyInfo working;
  working.use_proxy = true;
  working.use_sys_proxy = true;
  working.proxy_ip = "127.0.0.1";
  working.proxy_port = static_cast<uint16_t>(proxy_server.port());
  working.user_name = "proxy-user";
  working.password = "Proxy-Secret-55";
  working.auth_type = ProxyInfo::AUTH_BASIC;
  ProxyInfo refusing = working;
  refusing.proxy_port = static_cast<uint16_t>(ClosedPort());
  const std::string gone = "127.0.0.1:" + std::to_string(ClosedPort());

  const struct {
    const char* what;
    ProxyInfo proxy;
    std::string name;
    int want;
    ProxyInfo want_proxy;
    int want_method;
    const char* want_line;
  } rows[] = {
      {"through the proxy", working, Direct(), 0, working, 0x12, "Proxy test connect phase1 OK"},
      {"only without it", refusing, Direct(), 0, ProxyInfo(), 0x2,
       "Proxy test connect phase2 OK, do not use proxy"},
      {"not at all", refusing, gone, -256, refusing, 0x3, "Test connect phase2 failed (-256): "
       "proxy_ip = , proxy_port = 0, user_name = , use_proxy = 0, use_sys_proxy = 0"},
  };
  for (const auto& r : rows) {
    ConnectionInfo info = Typed(r.name);
    ProxyInfo proxy = r.proxy;
    TunnelInfo tunnel;
    EXPECT_EQ(r.want, ProCommonTestConnectWithFallback(info, proxy, tunnel)) << r.what;
    EXPECT_EQ(r.want_proxy, proxy) << r.what;
    EXPECT_EQ(r.want_method, info.c_mode) << r.what;
    const std::string log = LogText();
    EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "connection-test", r.want_line)) << r.what << "\n" << log;
    EXPECT_EQ(std::string::npos, log.find("Proxy-Secret-55")) << "the proxy password is never logged";
  }

  // No proxy: one search only.
  const size_t searches = Count(LogText(), "ProCommonTestConnect: Fail to FindConnection");
  ConnectionInfo info = Typed(gone);
  ProxyInfo none;
  TunnelInfo tunnel;
  EXPECT_EQ(-256, ProCommonTestConnectWithFallback(info, none, tunnel));
  const std::string log = LogText();
  EXPECT_EQ(searches + 1, Count(log, "ProCommonTestConnect: Fail to FindConnection"));
  EXPECT_TRUE(HasUiLine(log, "[DEBUG]", "connection-test",
                        "Test connect phase1 failed (-256): proxy_ip = , proxy_port = 0, user_name = , "
                        "use_proxy = 0, use_sys_proxy = 0"))
      << log;
  EXPECT_EQ(1u, Count(log, "Test connect phase2 failed")) << "only the row above tried twice";
}

}  // namespace
