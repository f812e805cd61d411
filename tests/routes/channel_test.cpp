// The proxy channels and the channel factory, and the connection test over all four
// routes to the NAS simulator: direct, through tinyproxy, through the tunnel simulator,
// and through tinyproxy to the tunnel simulator; with and without SSL, and aborted.
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "bio/bufferedio.h"
#include "channel-factory.h"
#include "log_capture.h"
#include "nas_sim.h"
#include "proto-common.h"
#include "proxy-channel.h"
#include "route_env.h"
#include "tunnel-channel.h"

// A static data member declared in the class needs one definition in the program, and this is it.
std::string RouteEnv::dir_;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RouteEnv);

// The simulator, the proxy settings and the log checks share these credentials. They are
// distinctive, so a match in a log means that a credential was written there and not some ordinary
// word.
const char* kUser = "chanuser";
const char* kPassword = "Chan-Pass-77";

// The flush has to come before the read: the server can echo just the bytes that have left this
// side, and a read for bytes still buffered here would wait in vain.
bool EchoesThrough(Channel& ch) {
  const std::string ping = "through the channel";
  if (ch.Write(ping.data(), ping.size()) != 0 || ch.FlushWrite(0) != 0) return false;
  std::string got(ping.size(), '\0');
  if (ch.Read(&got[0], got.size()) != 0) return false;
  return got == ping;
}

// The credentials are filled in whatever the authentication type, so the log checks mean something
// for the modes without authentication too.
ProxyInfo Proxy(int port, ProxyInfo::AuthType type = ProxyInfo::AUTH_NONE) {
  ProxyInfo p;
  p.use_proxy = true;
  p.proxy_ip = "127.0.0.1";
  p.proxy_port = static_cast<uint16_t>(port);
  p.user_name = kUser;
  p.password = kPassword;
  p.domain = "Dom";
  p.host = "pc1";
  p.auth_type = type;
  return p;
}

// The input is cast from an int because 7 lies outside the mapped values 0 to 4; it must fall back
// to automatic, as 0 does.
TEST(ProxyChannelAuth, ConvertAuthType) {
  struct Case {
    int in;
    PROXY_AUTH_TYPE out;
  } cases[] = {{0, PROXY_AUTO_AUTH}, {1, PROXY_NO_AUTH},     {2, PROXY_BASIC_AUTH},
               {3, PROXY_NTLM_AUTH}, {4, PROXY_NTLMv2_AUTH}, {7, PROXY_AUTO_AUTH}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.out, ConvertAuthType(static_cast<ProxyInfo::AuthType>(c.in))) << c.in;
  }
}

class ProxyChannelTest : public ::testing::Test {
 protected:
  // Runs after each test of the fixture, while the proxy log capture is still alive, and searches
  // both logs for every marker derived from the user and password. EXPECT rather than ASSERT lets
  // one run report all the markers found.
  void TearDown() override {
    for (const std::string& m : SecretMarkers(kUser, kPassword)) {
      EXPECT_FALSE(RouteEnv::Logged(m)) << "log holds '" << m << "'";
      EXPECT_FALSE(ProxyLogCapture::Contains(m)) << "proxy log holds '" << m << "'";
    }
  }
  ProxyLogCapture proxy_log;
  EchoServer echo;
};

// This proxy is started without credentials, so both no authentication and automatic mode must get
// through, although the settings carry a user and password.
TEST_F(ProxyChannelTest, OpensThroughTinyproxy) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  for (ProxyInfo::AuthType t : {ProxyInfo::AUTH_NONE, ProxyInfo::AUTH_AUTO}) {
    ProxyChannel ch(Proxy(proxy.port(), t));
    ASSERT_EQ(0, ch.Open("127.0.0.1", echo.port()));
    EXPECT_FALSE(ch.IsClosed());
    EXPECT_TRUE(EchoesThrough(ch));
    ch.Close();
    EXPECT_TRUE(ch.IsClosed());
  }
}

// Automatic mode must settle on NTLMv2 when the proxy offers it, while a fixed Basic setting must
// fail with -2 instead of switching to another scheme.
TEST_F(ProxyChannelTest, AutomaticModeWithNtlmAndBasicRefusals) {
  PySim sim;
  ASSERT_TRUE(sim.Start("ntlm_proxy.py", {"--user", kUser, "--password", kPassword})) << sim.error();
  {
    ProxyChannel ch(Proxy(sim.port(), ProxyInfo::AUTH_AUTO));
    ASSERT_EQ(0, ch.Open("127.0.0.1", echo.port()));
    EXPECT_TRUE(EchoesThrough(ch));
  }
  // Read before the second channel is opened, so the exact count of one covers the automatic
  // attempt alone.
  std::vector<Json::Value> auth = sim.Events("auth", 1);
  ASSERT_EQ(1u, auth.size());
  EXPECT_EQ("ntlmv2", auth[0]["scheme"].asString());
  {
    ProxyChannel ch(Proxy(sim.port(), ProxyInfo::AUTH_BASIC));  // not offered
    EXPECT_EQ(-2, ch.Open("127.0.0.1", echo.port()));
    EXPECT_TRUE(RouteEnv::Logged("ProxyChannel: cannot connect to proxy"));
  }
}

TEST_F(ProxyChannelTest, RefusedConnectAndBadArguments) {
  PySim sim;
  ASSERT_TRUE(sim.Start("ntlm_proxy.py", {"--status", "403"})) << sim.error();
  ProxyChannel ch(Proxy(sim.port()));
  EXPECT_EQ(-2, ch.Open("127.0.0.1", echo.port()));
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_TRUE(RouteEnv::Logged("ProxyChannel: cannot connect to proxy"));
  // Counted after the refused CONNECT, which did reach the proxy. An unchanged count at the end
  // shows that the -4 results for an empty or null host and a negative port come from argument
  // checks made before any connection.
  size_t before = sim.Events(1).size();
  EXPECT_EQ(-4, ch.Open("", 5000));
  EXPECT_EQ(-4, ch.Open(nullptr, 5000));
  EXPECT_EQ(-4, ch.Open("127.0.0.1", -1));
  ProxyTunnelChannel pt(Proxy(sim.port()), TunnelInfo());
  EXPECT_EQ(-4, pt.Open("", 5000));
  EXPECT_EQ(-4, pt.Open("127.0.0.1", -1));
  EXPECT_EQ(before, sim.Events(0, 200).size()) << "nothing reached the proxy";
}

// ------------------------------------------------------------------ factory

TEST(ChannelFactory, ClassForTheRoute) {
  enum Kind { PLAIN, PROXY, TUNNEL, PROXY_TUNNEL };
  struct Case {
    bool use_proxy;
    const char* proxy_ip;
    bool use_tunnel;
    Kind kind;
  } cases[] = {
      {false, "", false, PLAIN},          {true, "", false, PLAIN},
      {true, "", true, TUNNEL},           {false, "10.1.1.1", false, PLAIN},
      {false, "10.1.1.1", true, TUNNEL},  {true, "10.1.1.1", false, PROXY},
      {true, "10.1.1.1", true, PROXY_TUNNEL},
  };
  for (const Case& c : cases) {
    for (bool ssl : {false, true}) {
      ProxyInfo p;
      p.use_proxy = c.use_proxy;
      p.proxy_ip = c.proxy_ip;
      TunnelInfo t;
      t.use_tunnel = c.use_tunnel;
      // The caller owns the returned channel. It is created closed and never opened here, so the
      // proxy address need not exist.
      std::unique_ptr<Channel> ch(CreateChannelByConnectionType(p, t, ssl));
      ASSERT_NE(nullptr, ch);
      EXPECT_TRUE(ch->IsClosed());
      // The combined class is tested first, so that it is recognised even if it derives from one
      // of the other two. PLAIN is what remains when no cast succeeds.
      Kind k = dynamic_cast<ProxyTunnelChannel*>(ch.get())  ? PROXY_TUNNEL
               : dynamic_cast<ProxyChannel*>(ch.get())      ? PROXY
               : dynamic_cast<TunnelChannel*>(ch.get())     ? TUNNEL
                                                            : PLAIN;
      EXPECT_EQ(c.kind, k) << c.use_proxy << " '" << c.proxy_ip << "' " << c.use_tunnel << " ssl " << ssl;
    }
  }
  EXPECT_TRUE(RouteEnv::Logged("CreateChannelByConnectionType: Using ProxyTunnelChannel, use ssl 1"));
  EXPECT_TRUE(RouteEnv::Logged("CreateChannelByConnectionType: Using Channel, use ssl 0"));
}

// The four routes to one NAS simulator.
class ChannelFactoryRoutes : public ::testing::Test {
 protected:
  // The CA files are set last because their paths come from the running simulators. Both are
  // needed: the tunnel and the NAS each present a certificate of their own.
  void SetUp() override {
    ASSERT_TRUE(nas.Start()) << nas.error();
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"serial", "SN-0042"}, {"server_id", "srv-7"}})));
    ASSERT_TRUE(proxy.Start()) << proxy.error();
    ASSERT_TRUE(tunnel.Start("tunnel_sim.py", TunnelSimArgs())) << tunnel.error();
    RouteEnv::SetCAFiles({tunnel.info()["ca_file"].asString(), nas.ca_file()});
  }

  struct Route {
    const char* name;
    bool proxy, tunnel;
  };
  // The order is relied on: tests take entry 0 as the direct route and entry 3 as proxy plus
  // tunnel, and the abort test matches its expected codes by position.
  static std::vector<Route> Routes() {
    return {{"direct", false, false}, {"proxy", true, false}, {"tunnel", false, true}, {"proxy+tunnel", true, true}};
  }
  // The address stays filled in when the route has no proxy, so the flag alone has to keep the
  // proxy out. TunnelFor does the same for the tunnel.
  ProxyInfo ProxyFor(const Route& r) {
    ProxyInfo p = Proxy(proxy.port());
    p.use_proxy = r.proxy;
    return p;
  }
  TunnelInfo TunnelFor(const Route& r) {
    TunnelInfo t;
    t.use_tunnel = r.tunnel;
    t.tunnel_ip = "127.0.0.1";
    t.tunnel_port = static_cast<uint16_t>(tunnel.port());
    return t;
  }

  NasSim nas;
  Tinyproxy proxy;
  PySim tunnel;
};

TEST_F(ChannelFactoryRoutes, ConnectionTestOverEveryRoute) {
  // A running total, as the tunnel simulator's events are not reset between rounds. It stays 0
  // over the direct and proxy routes, then reaches 2 after the tunnel route and 4 after proxy plus
  // tunnel, one for each SSL setting. The equality also shows that the first two routes bypass the
  // tunnel.
  size_t tunnel_requests = 0;
  for (const Route& r : Routes()) {
    for (bool ssl : {false, true}) {
      // The request count below is exact, so it must not include those of the previous round.
      nas.Requests(-1, true);
      int version = 0;
      ustring serial, server_id;
      int rc = ProtoTestConnectionProxyTunnel("127.0.0.1", nas.port(), ProxyFor(r), TunnelFor(r), ssl, version,
                                              serial, server_id, nullptr);
      ASSERT_EQ(0, rc) << r.name << " ssl " << ssl;
      EXPECT_EQ(70, version);
      EXPECT_EQ("SN-0042", std::string(serial.c_str_utf8()));
      EXPECT_EQ("srv-7", std::string(server_id.c_str_utf8()));
      Json::Value reqs = nas.Requests();
      // With SSL the client first sends SCMD_REQUEST_SSL and then the test itself, so the test is
      // request 1 instead of 0, and it must arrive over TLS.
      ASSERT_EQ(ssl ? 2u : 1u, reqs.size()) << r.name;
      if (ssl) {
        EXPECT_EQ(SCMD_REQUEST_SSL, reqs[0]["cmd"].asInt());
      }
      EXPECT_EQ(SCMD_TEST_CONN, reqs[ssl ? 1 : 0]["cmd"].asInt());
      EXPECT_EQ(ssl, reqs[ssl ? 1 : 0]["tls"].asBool()) << r.name;
      if (r.tunnel) ++tunnel_requests;
      EXPECT_EQ(tunnel_requests, tunnel.Events("request", tunnel_requests).size()) << r.name;
    }
  }
  EXPECT_TRUE(RouteEnv::Logged("use_proxy/tuunel = '1:1'"));
  EXPECT_FALSE(RouteEnv::Logged(kPassword));
}

// Each route's socket sends a short request at once: a small last segment waiting for the
// NAS's delayed ACK costs about 40 ms a request.
TEST_F(ChannelFactoryRoutes, EveryRoutesSocketSendsWithoutWaitingForAcks) {
  for (const Route& r : Routes()) {
    std::unique_ptr<Channel> ch(CreateChannelByConnectionType(ProxyFor(r), TunnelFor(r), false));
    ASSERT_EQ(0, ch->Open("127.0.0.1", nas.port())) << r.name;
    int on = 0;
    socklen_t len = sizeof on;
    // Read from the opened socket, so it shows what is in force on the connection. On a route with
    // a proxy that is the connection to the proxy.
    ASSERT_EQ(0, getsockopt(ch->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &on, &len)) << r.name;
    EXPECT_NE(0, on) << r.name;
    ch->Close();
    EXPECT_EQ(INVALID_SOCKET, ch->GetSocket());
  }
}

// Each failure sits at a different step, and each has its own code: -13 for the NAS's answer, -2
// for the open, -24 for the switch to TLS. The shortened CA list does not reach the other tests of
// this fixture, since SetUp installs both files again.
TEST_F(ChannelFactoryRoutes, FailuresAreTheFailingStepsCodes) {
  Route direct = Routes()[0];
  int version = 0;
  ustring serial, server_id;
  // A NAS result code maps onto the client's codes (5: wrong password).
  ASSERT_TRUE(nas.Script(SCMD_TEST_CONN, NasSim::Obj({{"error", 5}})));
  EXPECT_EQ(-13, ProtoTestConnectionProxyTunnel("127.0.0.1", nas.port(), ProxyFor(direct), TunnelFor(direct),
                                                false, version, serial, server_id, nullptr));
  // Nothing listens at the target.
  EXPECT_EQ(-2, ProtoTestConnectionProxyTunnel("127.0.0.1", 1, ProxyFor(direct), TunnelFor(direct), false,
                                               version, serial, server_id, nullptr));
  EXPECT_TRUE(RouteEnv::Logged("Channel open failed"));
  // A NAS certificate that does not chain to the CA file.
  RouteEnv::SetCAFiles({tunnel.info()["ca_file"].asString()});
  EXPECT_EQ(-24, ProtoTestConnectionProxyTunnel("127.0.0.1", nas.port(), ProxyFor(direct), TunnelFor(direct),
                                                true, version, serial, server_id, nullptr));
  EXPECT_TRUE(RouteEnv::Logged("Convert to SSL channel failed"));
}

TEST_F(ChannelFactoryRoutes, AbortFlagSetBeforehand) {
  // The proxy client does not look at the flag, so a proxy route opens and the first
  // flush fails instead (FlushWrite's -1); a TLS leg or a connect of the channel gives -2.
  const int expected[] = {-2, -1, -2, -2};
  std::vector<Route> routes = Routes();
  for (size_t i = 0; i < routes.size(); ++i) {
    int abort_flag = 1;
    int version = 0;
    ustring serial, server_id;
    EXPECT_EQ(expected[i], ProtoTestConnectionProxyTunnel("127.0.0.1", nas.port(), ProxyFor(routes[i]),
                                                          TunnelFor(routes[i]), false, version, serial,
                                                          server_id, &abort_flag))
        << routes[i].name;
    EXPECT_EQ(0, version) << "outputs untouched";
  }
  // Even on the proxy route, where the connection opens, the test command must not reach the NAS.
  EXPECT_EQ(0u, nas.Requests(SCMD_TEST_CONN).size());
}

TEST_F(ChannelFactoryRoutes, AbortFlagSetWhileWaitingForTheNas) {
  // Short wait slices let a blocked wait look at the abort flag soon after it changes. The setting
  // is static and would outlast the test, hence the -1 at the end.
  DedarApplication::BufferedIOBase::setWaitSliceForTest(1);
  for (const Route& r : {Routes()[0], Routes()[3]}) {
    ASSERT_TRUE(nas.Script(SCMD_TEST_CONN, NasSim::Obj({{"hang", true}})));
    int abort_flag = 0;
    // Starts at 1, which is not the expected code, so a result that was never stored cannot pass.
    std::atomic<int> rc{1};
    // The call blocks until it is aborted, so it needs a thread of its own. The lambda captures by
    // reference; the flag, the result and the route have to live until the join.
    std::thread t([&] {
      int version = 0;
      ustring serial, server_id;
      rc = ProtoTestConnectionProxyTunnel("127.0.0.1", nas.port(), ProxyFor(r), TunnelFor(r), false, version,
                                          serial, server_id, &abort_flag);
    });
    // The flag may be set only once the NAS holds the request. Set earlier, it could stop the
    // connect instead, which the previous test covers.
    ASSERT_TRUE(nas.WaitHangs(1, 30)) << r.name;
    // The flag is a plain int that another thread reads through a pointer, hence the atomic store.
    __atomic_store_n(&abort_flag, 1, __ATOMIC_RELEASE);
    t.join();
    EXPECT_EQ(-2, rc.load()) << r.name;
    // Released after the join, so the call can have ended through the flag and not through a late
    // answer. It also frees the simulator for the next route.
    nas.Release();
  }
  DedarApplication::BufferedIOBase::setWaitSliceForTest(-1);
}

}  // namespace
