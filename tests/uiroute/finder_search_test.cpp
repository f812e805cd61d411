// Whole searches of the connection finder against the NAS simulator, the lookup simulator
// (several listeners, so that "sites" and "control_host" name hosts of their own), the tunnel
// simulator and tinyproxy, all on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "conn-finder.h"
#include "lookup-service-client.h"
#include "loopback_listener.h"
#include "nas_sim.h"
#include "relay_sims.h"
#include "uiroute_env.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new UiRouteEnv);

const char kRelayId[] = "nas-42";
const char kServerId[] = "srv-42";

// A loopback port that nothing listens on.
int ClosedPort() { return testsupport::FreeLoopbackPort(); }

// Whether something accepts connections at 127.0.0.1:port.
bool ConnectLoopbackPort(int port) {
  int fd = testsupport::ConnectLoopback(port);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

// A stand-in for kintrel's control port that only counts the connections it gets.
class CountingListener {
 public:
  int port() const { return listener_.port(); }
  int count() const { return count_; }

 private:
  std::atomic<int> count_{0};
  testsupport::LoopbackListener listener_{[this](int c) {
    ++count_;
    close(c);
  }};
};

Json::Value Obj(std::initializer_list<std::pair<const char*, Json::Value>> m) { return NasSim::Obj(m); }

class FinderSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nas.Start()) << nas.error();
    ASSERT_TRUE(nas.Set(Obj({{"server_id", kServerId}, {"serial", "DB-0042"}})));
    ASSERT_TRUE(lookup.StartWithHosts({"s1", "s2"})) << lookup.error();
    SetLookupHosts(lookup.Host(), lookup.Host());
    finder.setTestTimeout(5);
  }
  void TearDown() override { SetLookupHosts("", ""); }

  // A NAS the lookup service knows under kRelayId: the reply's "server" (serverID added),
  // "service" and "env" (the main listener as control host unless given).
  void Know(Json::Value server, Json::Value service = Json::Value(Json::objectValue),
            Json::Value env = Json::Value(), Json::Value extra = Json::Value(Json::objectValue)) {
    if (!server.isMember("serverID")) server["serverID"] = kServerId;
    if (env.isNull()) env = Obj({{"control_host", lookup.Host()}});
    Json::Value entry = extra;
    entry["info"]["server"] = server;
    entry["info"]["service"] = service;
    entry["info"]["env"] = env;
    ASSERT_TRUE(lookup.AddServer(kRelayId, entry));
    // request_tunnel names the NAS by its server id.
    ASSERT_TRUE(lookup.AddServer(kServerId, entry));
  }
  static Json::Value External() { return Obj({{"external", Obj({{"ip", "127.0.0.1"}})}}); }
  Json::Value Relay(int port) const { return Obj({{"relay_ip", "127.0.0.1"}, {"relay_port", port}}); }

  // "listener command" of every lookup request so far (waiting for at least n).
  std::vector<std::string> Lookups(size_t n = 0, int timeout_ms = 5000) {
    std::vector<std::string> out;
    for (const Json::Value& r : lookup.Requests(n, timeout_ms))
      out.push_back(r["host"].asString() + " " + r["command"].asString());
    return out;
  }
  int Find(const std::string& address) { return finder.FindConnection(address, result); }

  NasSim nas;
  LookupSim lookup;
  ConnFinder finder;
  ConnFinderResult result;
};

using Strings = std::vector<std::string>;

TEST_F(FinderSearch, DirectLiteralBeatsTheResolvedName) {
  const std::string address = "127.0.0.1:" + std::to_string(nas.port());
  ASSERT_EQ(0, Find(address)) << finder.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ("127.0.0.1", result.ip);
  EXPECT_EQ(nas.port(), result.port);
  EXPECT_EQ(0x2, result.method);
  EXPECT_EQ(70, result.proto_version);
  EXPECT_EQ("DB-0042", result.database_id);
  EXPECT_EQ(kServerId, result.server_id);
  EXPECT_EQ("", finder.getServerId()) << "the direct search records no server id";
  EXPECT_EQ(ProxyInfo(), finder.getProxyInfo());
  EXPECT_EQ(TunnelInfo(), finder.getTunnelInfo());
  EXPECT_EQ(0, finder.getErrorCode());
  EXPECT_TRUE(UiRouteEnv::Logged("connect to 127.0.0.1:" + std::to_string(nas.port()) + ", method = 2"));
  EXPECT_EQ(Strings(), Lookups(1, 300));
  // Both candidates were tested.
  EXPECT_EQ(2u, UiRouteEnv::Count("test connection to 127.0.0.1 port:" + std::to_string(nas.port())));

  // A NAS that does not answer: the address in the error.
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_EQ(-1, Find(closed));
  EXPECT_EQ(-256, finder.getErrorCode());
  EXPECT_EQ("failed to connect server address " + closed, finder.getErrorMessage());
  EXPECT_FALSE(result.found());
}

TEST_F(FinderSearch, RelayIdWithAWanAddress) {
  Know(External(), Obj({{"port", 1}, {"ext_port", nas.port()}}));
  ASSERT_EQ(0, Find(kRelayId)) << finder.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ("127.0.0.1", result.ip);
  EXPECT_EQ(nas.port(), result.port);
  EXPECT_EQ(0x102, result.method);
  EXPECT_EQ(kServerId, finder.getServerId());
  EXPECT_EQ(kServerId, result.server_id);
  EXPECT_EQ(0, finder.getErrorCode());
  EXPECT_EQ(Strings({"main get_server_info"}), Lookups(1));
  EXPECT_EQ("{\"command\":\"get_server_info\",\"id\":\"tessary\",\"serverID\":\"nas-42\",\"version\":1}\n",
            lookup.Requests(1)[0]["body"].asString());
  EXPECT_TRUE(UiRouteEnv::Logged("Zephrel: Successfully get server info for 'nas-42' from global server"));
  EXPECT_TRUE(UiRouteEnv::Logged("Zephrel: Got control server '" + lookup.Host() + "'"));
}

// The reply names a NAS that is another one at its LAN address: that candidate fails, the
// next one of the stage is taken.
TEST_F(FinderSearch, AnotherServerIdFailsItsCandidate) {
  NasSim other;
  ASSERT_TRUE(other.Start()) << other.error();
  ASSERT_TRUE(other.Set(Obj({{"server_id", "srv-other"}, {"serial", "DB-9"}})));
  Json::Value server = External();
  server["interface"][0] = Obj({{"name", "eth0"}, {"ip", "127.0.0.1"}});
  Know(server, Obj({{"port", other.port()}, {"ext_port", nas.port()}}));
  ASSERT_EQ(0, Find(kRelayId)) << finder.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ(nas.port(), result.port);
  EXPECT_EQ(0x102, result.method);
  EXPECT_EQ("DB-0042", result.database_id);
  EXPECT_TRUE(UiRouteEnv::Logged("TestConnect: connect to a different server: 'srv-42' != 'srv-other'"));
}

// errno 4 at the global host: each site in turn, a site that is no host name counting as a
// failed request; the second real site knows the NAS.
TEST_F(FinderSearch, SitesAreAskedInTurn) {
  Json::Value extra;
  extra["hosts"] = Json::Value(Json::arrayValue);
  extra["hosts"].append("s2");
  Know(External(), Obj({{"ext_port", nas.port()}}), Json::Value(), extra);
  ASSERT_TRUE(lookup.SetSites({"bad/host", lookup.HostOf("s1"), lookup.HostOf("s2")}));
  ASSERT_EQ(0, Find(kRelayId)) << finder.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ(0x102, result.method);
  EXPECT_EQ(0, finder.getErrorCode()) << "the success clears the sites' errors";
  EXPECT_EQ(Strings({"main get_server_info", "s1 get_server_info", "s2 get_server_info"}), Lookups(3));
  EXPECT_TRUE(UiRouteEnv::Logged(
      "Zephrel: Failed to get server info for 'nas-42' from global server [errno = '4']"));
  EXPECT_TRUE(UiRouteEnv::Logged("Zephrel(nas-42@bad/host): Failed to get server info."));
  EXPECT_TRUE(UiRouteEnv::Logged("Zephrel: Failed to get server info for 'nas-42' from server '" +
                                 lookup.HostOf("s1") + "'"));
  EXPECT_TRUE(UiRouteEnv::Logged("Zephrel(nas-42@" + lookup.HostOf("s2") + "): Successfully get server info."));
}

// How the lookup stage ends when no host knows the NAS: the last host's error, and with no
// site at all the global host's own errno (not code 0).
TEST_F(FinderSearch, LookupFailures) {
  const std::string closed = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    const char* name;
    Strings sites;
    int code;
    std::string message;
  } cases[] = {
      {"errno 4, no sites", {}, -515, "zephrel: invalid server id"},
      {"errno 4, a site with errno 4", {lookup.HostOf("s1")}, -515, "zephrel: invalid server id"},
      {"errno 4, a site that fails", {closed}, -257, "failed to get server info from " + closed},
      {"errno 4, a site that is no host", {"s1.example/x?"}, -257, "failed to get server info from s1.example/x?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(lookup.SetSites(c.sites));
    EXPECT_EQ(-1, Find(kRelayId));
    EXPECT_EQ(c.code, finder.getErrorCode());
    EXPECT_EQ(c.message, finder.getErrorMessage());
    EXPECT_FALSE(result.found());
  }
  EXPECT_TRUE(UiRouteEnv::Logged("GetServerInfo(nas-42) failed"));
  EXPECT_EQ(5u, Lookups(5).size()) << "four at the global host, one at s1";
}

// Replies that lack a key the search needs: -523 and the key in the message.
TEST_F(FinderSearch, RepliesThatLackAKey) {
  struct Case {
    const char* name;
    Json::Value reply;
    std::string message;
  } cases[] = {
      {"no errno", Obj({{"sites", Json::Value(Json::arrayValue)}}), "invalid zephrel response (expect errno)"},
      {"errno as text", Obj({{"errno", "0"}}), "invalid zephrel response (expect errno)"},
      {"no env", Obj({{"errno", 0}}), "invalid zephrel response (expect env)"},
      {"no control_host", Obj({{"errno", 0}, {"env", Obj({{"other", 1}})}}),
       "invalid zephrel response (expect env.control_host)"},
      {"errno 4 without sites", Obj({{"errno", 4}}), "invalid zephrel response (expect sites)"},
      {"errno 4, sites not an array", Obj({{"errno", 4}, {"sites", "s1"}}),
       "invalid zephrel response (expect sites array)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(lookup.ReplyJson("get_server_info", c.reply));
    EXPECT_EQ(-1, Find(kRelayId));
    EXPECT_EQ(-523, finder.getErrorCode());
    EXPECT_EQ(c.message, finder.getErrorMessage());
  }
  EXPECT_TRUE(UiRouteEnv::Logged("Zephrel: expect field 'errno'"));
  // The reply follows as styled JSON text.
  EXPECT_TRUE(UiRouteEnv::Logged("Cannot get control server info from response. "));
  EXPECT_TRUE(UiRouteEnv::Logged("\"other\" : 1"));
  EXPECT_TRUE(UiRouteEnv::Logged("Zephrel: invalid response, expecting 'sties'"));
  EXPECT_TRUE(UiRouteEnv::Logged("Zephrel: invalid response, expecting 'sties' as an array"));

  // A site's reply without "errno" ends the search at once, also with sites left.
  ASSERT_TRUE(lookup.Release("get_server_info"));
  ASSERT_TRUE(lookup.SetSites({lookup.HostOf("s1"), lookup.HostOf("s2")}));
  ASSERT_TRUE(lookup.ReplyJsonAt("s1", "get_server_info", Obj({{"other", 1}})));
  size_t before = Lookups().size();
  EXPECT_EQ(-1, Find(kRelayId));
  EXPECT_EQ(-523, finder.getErrorCode());
  EXPECT_EQ("invalid zephrel response (expect errno)", finder.getErrorMessage());
  EXPECT_EQ(before + 2, Lookups(before + 2).size());
  EXPECT_EQ(before + 2, Lookups(before + 3, 300).size()) << "s2 is not asked";

  // The global host does not answer with JSON.
  ASSERT_TRUE(lookup.ReplyText("get_server_info", "<html>portal</html>"));
  EXPECT_EQ(-1, Find(kRelayId));
  EXPECT_EQ(-257, finder.getErrorCode());
  EXPECT_EQ("failed to get server info from global server.", finder.getErrorMessage());
}

// Neither an address nor a relay ID, and a relay ID that resolves as a host name: no lookup.
TEST_F(FinderSearch, NamesThatNeverReachTheLookupService) {
  EXPECT_EQ(-1, Find("bad_id.invalid"));
  EXPECT_EQ(-258, finder.getErrorCode());
  EXPECT_EQ("invalid domain name bad_id.invalid", finder.getErrorMessage());
  EXPECT_EQ(-1, Find("nas.test:abc"));
  EXPECT_EQ(-258, finder.getErrorCode());
  EXPECT_EQ("invalid domain name nas.test:abc", finder.getErrorMessage());

  // "localhost" is a valid relay ID too, but it resolves, so only the host is tried.
  if (ConnectLoopbackPort(6690)) GTEST_SKIP() << "something listens on port 6690 here";
  EXPECT_EQ(-1, Find("localhost"));
  EXPECT_EQ(-256, finder.getErrorCode());
  EXPECT_EQ("failed to connect server address localhost", finder.getErrorMessage());
  EXPECT_EQ(Strings(), Lookups(1, 300));
}

// No address in the reply: straight to hole punching, which without a control port fails,
// then the relay that the reply names.
TEST_F(FinderSearch, RelayOfTheReply) {
  Know(Obj({{"ddns", ""}}), Relay(nas.port()));
  ASSERT_EQ(0, Find(kRelayId)) << finder.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ("127.0.0.1", result.ip);
  EXPECT_EQ(nas.port(), result.port);
  EXPECT_EQ(0x105, result.method);
  EXPECT_EQ(kServerId, finder.getServerId());
  EXPECT_TRUE(UiRouteEnv::Logged("Failed to connect to punchd via port '-1'"));
  EXPECT_TRUE(UiRouteEnv::Logged("tunnel info already fetched from server id srv-42"));
  EXPECT_EQ(Strings({"main get_server_info"}), Lookups(1));
  EXPECT_EQ(1u, Lookups(2, 300).size()) << "no request_tunnel";
}

// Without a relay in the reply, request_tunnel at the control host names it.
TEST_F(FinderSearch, RelayFromRequestTunnel) {
  Json::Value extra;
  extra["tunnel"] = Relay(nas.port());
  Know(Json::Value(Json::objectValue), Json::Value(Json::objectValue),
       Obj({{"control_host", lookup.HostOf("s1")}}), extra);
  ASSERT_EQ(0, Find(kRelayId)) << finder.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ(0x105, result.method);
  EXPECT_EQ(nas.port(), result.port);
  EXPECT_EQ(Strings({"main get_server_info", "s1 request_tunnel"}), Lookups(2));
  EXPECT_EQ("{\"command\":\"request_tunnel\",\"id\":\"tessary\",\"serverID\":\"srv-42\",\"version\":1}\n",
            lookup.Requests(2)[1]["body"].asString());
  EXPECT_TRUE(UiRouteEnv::Logged("requesting tunnel with server id srv-42 from '" + lookup.HostOf("s1") + "'"));
  EXPECT_TRUE(UiRouteEnv::Logged("Successfully request tunnel with server id srv-42 from '" +
                                 lookup.HostOf("s1") + "'"));
}

// The relay refuses the direct test once; through the tunnel service it answers: 0x125, and
// the finder records the tunnel.
TEST_F(FinderSearch, RelayThroughTheTunnel) {
  PySim tunnel;
  ASSERT_TRUE(tunnel.Start("tunnel_sim.py", {"--host", ROUTE_TEST_TUNNEL_HOST, "--multiplier",
                                             ROUTE_TEST_MULTIPLIER, "--addend", ROUTE_TEST_ADDEND, "--iv",
                                             ROUTE_TEST_IV}))
      << tunnel.error();
  UiRouteEnv::SetCAFiles({tunnel.info()["ca_file"].asString(), nas.ca_file()});
  Json::Value service = Relay(nas.port());
  service["https_ip"] = "127.0.0.1";
  service["https_port"] = tunnel.port();
  Know(Json::Value(Json::objectValue), service);
  ASSERT_TRUE(nas.Script(11, Obj({{"drop", true}})));
  ASSERT_EQ(0, Find(kRelayId)) << finder.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ(0x125, result.method);
  EXPECT_EQ("127.0.0.1", result.ip);
  EXPECT_EQ(nas.port(), result.port);
  const TunnelInfo& t = finder.getTunnelInfo();
  EXPECT_TRUE(t.use_tunnel);
  EXPECT_EQ("127.0.0.1", t.tunnel_ip);
  EXPECT_EQ(tunnel.port(), t.tunnel_port);
  EXPECT_EQ(1u, tunnel.Events("request", 1).size());
  EXPECT_TRUE(UiRouteEnv::Logged("connect to 127.0.0.1:" + std::to_string(nas.port()) + " through tunnel 127.0.0.1:" +
                                 std::to_string(tunnel.port()) + ", method = 125"));

  // A stored connection with another tunnel has changed; with this one it has not.
  ConnectionEntry stored;
  stored.connection_info.server_ip = "127.0.0.1";
  stored.connection_info.server_port = nas.port();
  stored.connection_info.c_mode = 0x125;
  stored.tunnel_info = t;
  EXPECT_EQ(0, isConnectionChanged(stored, finder, result));
  stored.tunnel_info.tunnel_port = static_cast<uint16_t>(tunnel.port() + 1);
  EXPECT_EQ(1, isConnectionChanged(stored, finder, result));

  // The diagnostic search writes the route's lines.
  ASSERT_TRUE(nas.Script(11, Obj({{"drop", true}})));
  ConnFinderResult logged;
  ASSERT_EQ(0, FindConnectionAndLog(kRelayId, logged));
  EXPECT_EQ(0x125, logged.method);
  EXPECT_TRUE(UiRouteEnv::Logged("result: ip = 127.0.0.1, port = " + std::to_string(nas.port()) + ", method = 125"));
  EXPECT_TRUE(UiRouteEnv::Logged("server id = srv-42"));
  EXPECT_TRUE(UiRouteEnv::Logged("tunnel info: ip = 127.0.0.1, port = " + std::to_string(tunnel.port())));
  EXPECT_FALSE(UiRouteEnv::Logged("proxy info: "));
  EXPECT_EQ(-1, FindConnectionAndLog("bad_id.invalid", logged));
}

// Every relay-ID stage fails: the last one's error, whatever request_tunnel left before it.
TEST_F(FinderSearch, EveryStageFailing) {
  const int closed = ClosedPort();
  const std::string closed_host = "127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    const char* name;
    Json::Value service;
    std::string control_host;
    Json::Value tunnel;  // request_tunnel's "service"
    int tunnel_errno;
    const char* line;
  } cases[] = {
      {"the relay does not answer", Relay(closed), "", Json::Value(), 0, nullptr},
      {"request_tunnel fails", Json::Value(Json::objectValue), closed_host, Json::Value(), 0,
       "Failed in ZephrelRequestTunnel: 'srv-42' '"},
      {"the control host is no host name", Json::Value(Json::objectValue), "ctl.example/x#", Json::Value(), 0,
       "Failed in ZephrelRequestTunnel: 'srv-42' 'ctl.example/x#'"},
      {"request_tunnel errno 7", Json::Value(Json::objectValue), "", Relay(nas.port()), 7,
       "Failed in ZephrelRequestTunnel: 'srv-42' '"},
      {"request_tunnel without a relay", Json::Value(Json::objectValue), "", Json::Value(), 0,
       "Failed in GetRelayConnectionList from server response."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value extra(Json::objectValue);
    if (!c.tunnel.isNull()) extra["tunnel"] = c.tunnel;
    extra["tunnel_errno"] = c.tunnel_errno;
    Json::Value env = c.control_host.empty() ? Json::Value() : Obj({{"control_host", c.control_host}});
    Know(Json::Value(Json::objectValue), c.service, env, extra);
    EXPECT_EQ(-1, Find(kRelayId));
    EXPECT_EQ(-256, finder.getErrorCode());
    EXPECT_EQ("Cannot connect to server, we've tried our best.", finder.getErrorMessage());
    EXPECT_FALSE(result.found());
    if (c.line != nullptr) {
      EXPECT_TRUE(UiRouteEnv::Logged(c.line)) << c.line;
    }
  }

  // What request_tunnel itself leaves before the last stage overwrites it.
  ConnFinder f;
  Json::Value reply;
  EXPECT_EQ(-1, f.ZephrelRequestTunnel(kServerId, closed_host, reply));
  EXPECT_EQ(-256, f.getErrorCode());
  EXPECT_EQ("failed to request tunnel from " + closed_host, f.getErrorMessage());
  EXPECT_EQ(-1, f.ZephrelRequestTunnel(kServerId, "ctl.example/x#", reply));
  EXPECT_EQ("failed to request tunnel from ctl.example/x#", f.getErrorMessage());
  Json::Value extra;
  extra["tunnel_errno"] = 7;
  Know(Json::Value(Json::objectValue), Json::Value(Json::objectValue), Json::Value(), extra);
  EXPECT_EQ(-1, f.ZephrelRequestTunnel(kServerId, lookup.Host(), reply));
  EXPECT_EQ(-519, f.getErrorCode());
  EXPECT_EQ("zephrel: tunnel is already established", f.getErrorMessage());
  // A reply without "errno" counts as errno 0.
  ASSERT_TRUE(lookup.ReplyJson("request_tunnel", Obj({{"service", Relay(nas.port())}})));
  f.clearError();
  EXPECT_EQ(0, f.ZephrelRequestTunnel(kServerId, lookup.Host(), reply));
  EXPECT_EQ(0, f.getErrorCode());
}

// get_site_list at the global host (the search itself does not ask it).
TEST_F(FinderSearch, SiteList) {
  ASSERT_TRUE(lookup.SetSites({lookup.HostOf("s1"), lookup.HostOf("s2")}));
  std::vector<std::string> sites;
  ASSERT_EQ(0, finder.GetSiteList(sites));
  EXPECT_EQ(Strings({lookup.HostOf("s1"), lookup.HostOf("s2")}), sites);
  EXPECT_EQ(Strings({"main get_site_list"}), Lookups(1));
  struct Case {
    Json::Value reply;
    int code;
    const char* message;
  } cases[] = {
      {Obj({{"errno", 0}}), -523, "invalid zephrel response (expect sites)"},
      {Obj({{"errno", 0}, {"sites", 5}}), -523, "invalid zephrel response (expect sites array)"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(lookup.ReplyJson("get_site_list", c.reply));
    EXPECT_EQ(-1, finder.GetSiteList(sites));
    EXPECT_EQ(c.code, finder.getErrorCode());
    EXPECT_EQ(c.message, finder.getErrorMessage());
  }
  ASSERT_TRUE(lookup.CloseWithoutReply("get_site_list"));
  EXPECT_EQ(-1, finder.GetSiteList(sites));
  EXPECT_EQ(-257, finder.getErrorCode());
  EXPECT_EQ("failed to get site list from global server", finder.getErrorMessage());
}

// With a proxy: every candidate tested once per authentication type, no hole punching, the
// lookup requests through the proxy too, and the proxy recorded as configured.
TEST_F(FinderSearch, ThroughTinyproxy) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  ProxyInfo p;
  p.use_proxy = true;
  p.use_sys_proxy = true;
  p.proxy_ip = "127.0.0.1";
  p.proxy_port = static_cast<uint16_t>(proxy.port());
  p.auth_type = ProxyInfo::AUTH_NTLMv2;
  finder.setProxy(p);
  CountingListener control;
  finder.setPunchdPort(control.port(), "0123456789abcdef0123456789abcdef");
  const std::string through = "through proxy: @127.0.0.1 port:" + std::to_string(proxy.port());

  // Direct: two candidates, four workers each.
  ASSERT_EQ(0, Find("127.0.0.1:" + std::to_string(nas.port()))) << finder.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ(0x12, result.method);
  EXPECT_EQ(8u, UiRouteEnv::Count(through));
  ProxyInfo recorded = finder.getProxyInfo();
  EXPECT_TRUE(recorded.use_proxy);
  EXPECT_FALSE(recorded.use_sys_proxy);
  EXPECT_EQ(ProxyInfo::AUTH_NTLMv2, recorded.auth_type);
  EXPECT_EQ("127.0.0.1", recorded.proxy_ip);
  EXPECT_EQ(proxy.port(), recorded.proxy_port);

  // A relay ID whose reply has no address: hole punching is skipped, the relay is tested
  // through the proxy.
  Know(Json::Value(Json::objectValue), Relay(nas.port()));
  ASSERT_EQ(0, Find(kRelayId)) << finder.getErrorMessage() << UiRouteEnv::Log();
  EXPECT_EQ(0x115, result.method);
  EXPECT_EQ(12u, UiRouteEnv::Count(through));
  EXPECT_EQ(0, control.count()) << "nothing is sent to kintrel";
  EXPECT_EQ(ProxyInfo::AUTH_NTLMv2, finder.getProxyInfo().auth_type);
  std::vector<Json::Value> reqs = lookup.Requests(1);
  ASSERT_EQ(1u, reqs.size());
  bool via = false;
  for (const Json::Value& h : reqs[0]["headers"])
    if (strcasecmp(h[0].asCString(), "Via") == 0) via = true;
  EXPECT_TRUE(via) << "the lookup went through the proxy";

  // The same without the proxy copy: one worker per candidate, no proxy recorded.
  finder.clearProxy();
  ASSERT_EQ(0, Find(kRelayId)) << finder.getErrorMessage();
  EXPECT_EQ(0x105, result.method);
  EXPECT_EQ(12u, UiRouteEnv::Count(through));
  EXPECT_EQ(ProxyInfo(), finder.getProxyInfo());
  EXPECT_TRUE(WaitFor([&] { return control.count() == 1; })) << "hole punching asked the control port once";
}

}  // namespace
