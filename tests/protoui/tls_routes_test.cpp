// The UI protocol client's SSL upgrade (verification, host name, the pinned certificate,
// the "encrypt_channel" reply) and its routes: through tinyproxy, the tunnel simulator, and
// the tunnel behind the proxy, chosen by the copies the object holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cert_fingerprint.h"
#include "proto-common.h"
#include "protoui_env.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ProtoUiEnv);

using testcert::Fingerprint;

class Tls : public NasTest {
 protected:
  // One QueryUserInfo over SSL; the requests the NAS saw are kept in `seen`.
  int Query(Tessary& t) {
    // Emptied before the call so that `seen` holds this query's requests alone; the exact sizes of
    // 1 and 2 checked below rest on that when one simulator serves several queries.
    nas.Requests(-1, true);
    QueryUserInfoResult r;
    int rc = t.QueryUserInfo(r);
    seen = nas.Requests();
    return rc;
  }
  Json::Value seen;
};

TEST_F(Tls, VerifiedUpgradeThenTheRequestOverTls) {
  Tessary t;
  Configure(t, true);
  ASSERT_EQ(0, Query(t)) << t.GetErrorText();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(SCMD_REQUEST_SSL_2, seen[0]["cmd"].asInt());
  EXPECT_EQ("encrypt_channel", seen[0]["variant"].asString());
  Json::Value upgrade = seen[0]["object"];
  EXPECT_EQ("encrypt_channel", upgrade["action"].asString());
  // The upgrade request travels before TLS starts, so it must carry no session or credentials.
  for (const char* key : {"session", "username", "password"}) EXPECT_FALSE(upgrade.isMember(key)) << key;
  EXPECT_EQ(SCMD_LIST_VIEW, seen[1]["cmd"].asInt());
  EXPECT_TRUE(seen[1]["tls"].asBool());
  // TLS starts on the connection that carried the upgrade; the query does not open a second one.
  EXPECT_EQ(seen[0]["conn"].asInt(), seen[1]["conn"].asInt());
  EXPECT_EQ(Fingerprint(nas.cert_file()), t.GetPeerCertFingerprint());
  EXPECT_EQ(64u, t.GetPeerCertFingerprint().size());
  EXPECT_TRUE(ProtoUiEnv::Logged("channel is encrypted using SSL"));
}

// With verification on, issuer and host name decide; with it off, only a pin can refuse, and an
// empty pin accepts whatever certificate comes.
TEST_F(Tls, RefusedCertificates) {
  struct Case {
    const char* name;
    const char* tls_cert;
    bool verify;
    const char* hostname;
    // False does not mean no pin: a verified case then gets the foreign pin, an unverified one an
    // empty string.
    bool pin_main;  // pin the simulator's main certificate
    int rc;
  } cases[] = {
      {"foreign, verified", "foreign", true, "127.0.0.1", false, -1},
      {"wrong host name", "main", true, "other.test", false, -1},
      {"host name matches", "main", true, "nas.test", false, 0},
      {"foreign, not verified", "foreign", false, "other.test", false, 0},
      {"foreign, pin of another", "foreign", false, "", true, -1},
      {"main, its pin", "main", false, "", true, 0},
      // With verification on the pin is not looked at.
      {"main verified, pin of another", "main", true, "127.0.0.1", false, 0},
  };
  const std::string main_pin = Fingerprint(nas.cert_file());
  const std::string foreign_pin = Fingerprint(nas.foreign_cert_file());
  // With equal fingerprints the pin cases could not tell a match from a mismatch.
  ASSERT_NE(main_pin, foreign_pin);
  for (const Case& c : cases) {
    ASSERT_TRUE(nas.Set(NasSim::Obj({{"tls_cert", c.tls_cert}})));
    Tessary t;
    Configure(t, true);
    t.SetSSL(true, c.verify, c.hostname);
    // Verified cases carry the foreign pin on purpose. "foreign, verified" fails although that pin
    // matches its certificate, and "main verified, pin of another" passes although it does not, so
    // the pin neither replaces verification nor adds to it.
    t.SetPinnedCertFingerprint(c.pin_main ? main_pin : (c.verify ? foreign_pin : ""));
    int rc = Query(t);
    EXPECT_EQ(c.rc, rc) << c.name << ": " << t.GetErrorText();
    if (c.rc != 0) {
      // A refused certificate gives -21; a handshake that never starts gives -20 with the same
      // text, as the next test shows, so the code alone separates them.
      EXPECT_EQ(-21, t.GetErrorCode()) << c.name;
      EXPECT_EQ("channel error while converting SSL channel", t.GetErrorText()) << c.name;
      EXPECT_EQ(1u, seen.size()) << c.name << ": no request after the upgrade";
      // A refused peer leaves no fingerprint behind, though it did present a certificate.
      EXPECT_EQ("", t.GetPeerCertFingerprint()) << c.name;
    } else {
      EXPECT_EQ(2u, seen.size()) << c.name;
      // The fingerprint reported is that of the certificate presented, also when nothing verified
      // it.
      EXPECT_EQ(std::string(c.tls_cert) == "main" ? main_pin : foreign_pin, t.GetPeerCertFingerprint()) << c.name;
    }
  }
}

TEST_F(Tls, EncryptChannelReplyIsNotExamined) {
  // An "error" in the reply, and the NAS starts TLS all the same: the request goes on.
  ASSERT_TRUE(nas.Script(SCMD_REQUEST_SSL_2, NasSim::Obj({{"error", 0x7000}, {"tls_after_error", true}})));
  Tessary t;
  Configure(t, true);
  ASSERT_EQ(0, Query(t)) << t.GetErrorText();
  EXPECT_TRUE(seen[1]["tls"].asBool());
  // An "error" after which the NAS starts no TLS: the handshake fails.
  ASSERT_TRUE(nas.Script(SCMD_REQUEST_SSL_2, NasSim::Obj({{"error", 0x7000}})));
  EXPECT_EQ(-1, Query(t));
  EXPECT_EQ(-20, t.GetErrorCode());
  EXPECT_EQ("channel error while converting SSL channel", t.GetErrorText());
  // No reply at all.
  ASSERT_TRUE(nas.Script(SCMD_REQUEST_SSL_2, NasSim::Obj({{"drop", true}})));
  EXPECT_EQ(-1, Query(t));
  // Here the exchange stops while waiting for the reply, before any handshake, hence the different
  // text.
  EXPECT_EQ("stream error while receiving encrypt_channel response", t.GetErrorText());
}

// --- routes

class Routes : public NasTest {
 protected:
  void SetUp() override {
    NasTest::SetUp();
    proxy.reset(new Tinyproxy);
    ASSERT_TRUE(proxy->Start()) << proxy->error();
    ASSERT_TRUE(tunnel.Start("tunnel_sim.py", TunnelArgs())) << tunnel.error();
    // Both CAs are needed because a tunnelled connection meets two certificates, the tunnel's and
    // then the NAS's. The tunnel must be running before its info names the CA file.
    ProtoUiEnv::SetCAFiles({tunnel.info()["ca_file"].asString(), nas.ca_file()});
  }
  ProxyInfo Proxy(bool use_proxy) {
    ProxyInfo p;
    p.use_proxy = use_proxy;
    p.proxy_ip = "127.0.0.1";
    p.proxy_port = static_cast<uint16_t>(proxy_port_or_dead());
    p.auth_type = ProxyInfo::AUTH_NONE;
    return p;
  }
  TunnelInfo Tunnel(bool use_tunnel) {
    TunnelInfo t;
    t.use_tunnel = use_tunnel;
    t.tunnel_ip = "127.0.0.1";
    t.tunnel_port = static_cast<uint16_t>(tunnel.port());
    return t;
  }
  int proxy_port_or_dead() {
    // The last port is remembered, so a call after `proxy.reset()` still gives the port where
    // nothing listens any more; it is 0 if the proxy was never asked while alive.
    if (proxy) last_proxy_port = proxy->port();
    return last_proxy_port;
  }
  size_t TunnelRequests() { return tunnel.Events("request", 0, 200).size(); }

  std::unique_ptr<Tinyproxy> proxy;
  int last_proxy_port = 0;
  PySim tunnel;
};

TEST_F(Routes, ProxyCopyWhoseFlagIsOff) {
  Tessary t;
  Configure(t, true);
  t.SetProxy(Proxy(false));
  QueryServerResult r;
  ASSERT_EQ(0, t.QueryServer(r)) << t.GetErrorText();
  EXPECT_EQ("sim-server-0001", r.server_id);
  EXPECT_EQ(0u, TunnelRequests());
  // With the proxy gone the same object cannot reach the NAS: it went through the proxy.
  proxy.reset();
  // The NAS is still up, so a client that obeyed the cleared flag would connect directly and
  // return 0.
  EXPECT_EQ(-1, t.QueryServer(r));
  EXPECT_EQ(-20, t.GetErrorCode());
  EXPECT_EQ("channel error while connecting to server", t.GetErrorText());
}

TEST_F(Routes, TunnelAndTunnelBehindTheProxy) {
  {
    Tessary t;
    Configure(t, true);
    t.SetTunnel(Tunnel(false));  // the copy decides, not its flag
    std::string session;
    ASSERT_EQ(0, t.Auth("PC-1", session, false)) << t.GetErrorText();
    EXPECT_EQ(1u, tunnel.Events("request", 1).size());
  }
  {
    Tessary t;
    Configure(t, true);
    t.SetProxy(Proxy(true));
    t.SetTunnel(Tunnel(true));
    std::vector<NodeEntry> nodes;
    // View 7 must exist and hold a folder before the listing, which then returns exactly that one
    // node.
    ASSERT_FALSE(nas.AddView(7, 3, "/Sync").empty());
    ASSERT_NE(0u, nas.CreateFolder(7, "/docs"));
    ASSERT_EQ(0, t.List(7, "/", true, nodes)) << t.GetErrorText();
    ASSERT_EQ(1u, nodes.size());
    // The count runs on from the first block: one request from Auth and one from this List.
    EXPECT_EQ(2u, tunnel.Events("request", 2).size());
    proxy.reset();
    EXPECT_EQ(-1, t.List(7, "/", true, nodes));
    EXPECT_EQ(-20, t.GetErrorCode());
    // Still 2: without the proxy the client does not fall back to reaching the tunnel directly.
    EXPECT_EQ(2u, TunnelRequests());
  }
  // Covers both blocks. A tunnel does not stand in for the NAS's own SSL: everything but the
  // upgrade request itself arrives over TLS.
  for (const Json::Value& r : nas.Requests()) {
    if (r["cmd"].asInt() != SCMD_REQUEST_SSL_2) {
      EXPECT_TRUE(r["tls"].asBool()) << r["cmd"];
    }
  }
}

TEST_F(Routes, TestConnectionOverEveryRouteWithoutSsl) {
  struct Case {
    const char* name;
    bool proxy, tunnel;
  } cases[] = {{"direct", false, false}, {"proxy", true, false}, {"tunnel", false, true}, {"both", true, true}};
  // Running total expected at the tunnel, which is shared by the cases: 0, 0, 1, 2.
  size_t tunnels = 0;
  for (const Case& c : cases) {
    Tessary t;  // no identity
    t.SetServer("127.0.0.1", nas.port());
    // SSL is asked for, yet the checks after the loop find neither an upgrade request nor a
    // handshake at the NAS on any route.
    t.SetSSL(true, true, "127.0.0.1");
    if (c.proxy) t.SetProxy(Proxy(true));
    if (c.tunnel) t.SetTunnel(Tunnel(true));
    int version = 0;
    std::string db, id;
    ASSERT_EQ(0, t.TestConnection(version, db, id)) << c.name << ": " << t.GetErrorText();
    EXPECT_EQ(70, version);
    EXPECT_EQ("SIM-SERIAL-0001", db);
    EXPECT_EQ("sim-server-0001", id);
    if (c.tunnel) ++tunnels;
    EXPECT_EQ(tunnels, tunnel.Events("request", tunnels).size()) << c.name;
  }
  EXPECT_EQ(0u, nas.Requests(SCMD_REQUEST_SSL_2).size());
  EXPECT_EQ(4u, nas.Requests(SCMD_TEST_CONN).size());
  EXPECT_EQ(0, nas.Status()["tls_handshakes"].asInt());
}

}  // namespace
