// The lookup-service client against the lookup simulator (plain and TLS listeners), through
// tinyproxy and through a recording proxy of the test's own, all on 127.0.0.1.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "config.h"
#include "lookup-service-client.h"
#include "loopback.h"
#include "relay_sims.h"
#include "tunnel-channel.h"
#include "uiroute_env.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new UiRouteEnv);

// Compares names without regard to case and returns the first match. An absent header and one with
// an empty value both give an empty string, so a test for presence compares the result with "".
std::string Header(const Json::Value& request, const std::string& name) {
  for (const Json::Value& h : request["headers"])
    if (strcasecmp(h[0].asCString(), name.c_str()) == 0) return h[1].asString();
  return std::string();
}

// Points both the default and the global lookup host at the simulator's main host, so a client
// that is given no host still lands there. A second simulated host, "s1", is reached through
// SetHost.
class LookupClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.StartWithHosts({"s1"})) << sim.error();
    SetLookupHosts(sim.Host(), sim.Host());
  }
  // The lookup hosts belong to the process, not to a client, and would otherwise carry over into
  // the next test with the port of a simulator that is gone.
  void TearDown() override { SetLookupHosts("", ""); }

  // One get_server_info at the global host: the result, the reply.
  int ServerInfo(LookupServiceClient& c, Json::Value& reply) {
    // Replaces whatever host an earlier SetHost gave the client. The server ID set next stays in
    // the client for later commands.
    c.UseGlobalHost();
    c.SetServerId("ABC-1");
    return c.GetServerInfo(reply);
  }

  LookupSim sim;
};

TEST_F(LookupClient, RequestBodiesAndHeaders) {
  LookupServiceClient c;
  EXPECT_EQ(15, c.GetTimeout());
  EXPECT_EQ(sim.Host(), c.GetHost()) << "the default host";
  Json::Value reply;
  ASSERT_EQ(0, ServerInfo(c, reply));
  // The call itself returned 0: an error number from the service arrives in the reply, while -1 is
  // kept for a request or reply that failed.
  EXPECT_EQ(4, reply["errno"].asInt()) << "an unknown server id";
  // The server ID from ServerInfo is still held, which is why the request_tunnel body below
  // carries ABC-1 although it is not set again.
  c.SetHost(sim.HostOf("s1"));
  ASSERT_EQ(0, c.RequestTunnel(reply));
  c.UseGlobalHost();
  ASSERT_EQ(0, c.GetSiteList(reply));

  std::vector<Json::Value> reqs = sim.Requests(3);
  ASSERT_EQ(3u, reqs.size());
  // Compared byte for byte, so key order and the closing newline count. The site list carries
  // neither id nor serverID, even though the client holds a server ID by then.
  const char* bodies[] = {
      "{\"command\":\"get_server_info\",\"id\":\"tessary\",\"serverID\":\"ABC-1\",\"version\":1}\n",
      "{\"command\":\"request_tunnel\",\"id\":\"tessary\",\"serverID\":\"ABC-1\",\"version\":1}\n",
      "{\"command\":\"get_site_list\",\"version\":1}\n",
  };
  // Follows the host changes above: global host, then s1, then back to the global host.
  const char* hosts[] = {"main", "s1", "main"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bodies[i], reqs[i]["body"].asString()) << i;
    EXPECT_EQ(hosts[i], reqs[i]["host"].asString()) << i;
    EXPECT_EQ("POST", reqs[i]["method"].asString());
    EXPECT_EQ("/Serv.php", reqs[i]["path"].asString());
    EXPECT_EQ("Kestrova/Tessary-3.1-3320", Header(reqs[i], "User-Agent"));
    EXPECT_EQ("application/x-www-form-urlencoded", Header(reqs[i], "Content-Type"));
    // Only what the HTTP library sends of its own.
    std::set<std::string> allowed = {"host", "user-agent", "accept", "content-length", "content-type"};
    // Names are lowered first because the allowed set is in lower case; a header added to the
    // client fails here until it is listed.
    for (const Json::Value& h : reqs[i]["headers"]) {
      std::string name = h[0].asString();
      for (char& ch : name) ch = static_cast<char>(tolower(ch));
      EXPECT_TRUE(allowed.count(name)) << "header " << name;
    }
  }
}

TEST_F(LookupClient, RepliesThatParseAndRepliesThatFail) {
  LookupServiceClient c;
  Json::Value reply;
  // A status other than 200 is not looked at.
  Json::Value body;
  body["errno"] = 3;
  ASSERT_TRUE(sim.ReplyJson("get_server_info", body, 500));
  ASSERT_EQ(0, ServerInfo(c, reply));
  EXPECT_EQ(3, reply["errno"].asInt());

  // Comments are allowed.
  ASSERT_TRUE(sim.ReplyText("get_server_info", "/* lookup */ {\"errno\": 0} // done\n"));
  ASSERT_EQ(0, ServerInfo(c, reply));
  EXPECT_EQ(0, reply["errno"].asInt());

  // A captive portal's page.
  ASSERT_TRUE(sim.ReplyText("get_server_info", "<html><body>Sign in first</body></html>"));
  EXPECT_EQ(-1, ServerInfo(c, reply));
  EXPECT_TRUE(UiRouteEnv::Logged("Json::Reader: ")) << UiRouteEnv::Log();

  // JSON that is not an object would throw where the caller looks a key up.
  ASSERT_TRUE(sim.ReplyText("get_server_info", "[1, 2]"));
  // The text is valid JSON, so the parser alone would accept it; the client has to check the type
  // of the root as well.
  EXPECT_EQ(-1, ServerInfo(c, reply));
  EXPECT_TRUE(UiRouteEnv::Logged("Json::Reader: the reply is not a JSON object"));

  // Up to 1 MiB is taken, more fails the transfer.
  ASSERT_TRUE(sim.ReplySize("get_server_info", 1 << 20));
  EXPECT_EQ(0, ServerInfo(c, reply));
  // 1 << 20 is 1048576, so the pad must arrive with 1048525 characters; the other 51 bytes are the
  // rest of the reply. A cut reply would not reach this sum.
  EXPECT_EQ(1u << 20, reply["pad"].asString().size() + 51);
  // Has to stand before the 2 MiB reply, which puts this very text into the log.
  EXPECT_FALSE(UiRouteEnv::Logged("curl_easy_perform: "));
  ASSERT_TRUE(sim.ReplySize("get_server_info", 2 << 20));
  EXPECT_EQ(-1, ServerInfo(c, reply));
  // libcurl reports error 23 when the write callback accepts less than it was handed, so the limit
  // stops the transfer while it is running, before any parsing.
  EXPECT_TRUE(UiRouteEnv::Logged("curl_easy_perform: Failed writing received data to disk/application (23)"))
      << UiRouteEnv::Log();
}

TEST_F(LookupClient, SilentHostEndsAtTheTimeOut) {
  ASSERT_TRUE(sim.Silent("get_server_info"));
  LookupServiceClient c;
  // Stands in for the default of 15, which would only make the test slower.
  c.SetTimeout(1);
  Json::Value reply;
  EXPECT_EQ(-1, ServerInfo(c, reply));
  EXPECT_TRUE(UiRouteEnv::Logged("curl_easy_perform: Timeout was reached (28)")) << UiRouteEnv::Log();
  ASSERT_TRUE(sim.Release("get_server_info"));
}

// The codes do not follow from the number by arithmetic: 6 gives -517, but 7 gives -519 and 9
// gives -518. Numbers without an entry, such as 10 and 13, share -512 with 1 and have the number
// put into the text.
TEST_F(LookupClient, ErrnoTable) {
  struct Row {
    // Unsigned, so the largest value, 4294967295, must be printed as it is and not as -1.
    unsigned lookup_errno;
    int code;
    const char* message;
  } rows[] = {
      {0, 0, ""},
      {1, -512, "unknown error code 1"},
      {2, -513, "zephrel: authentication failure"},
      {3, -514, "zephrel: invalid command"},
      {4, -515, "zephrel: invalid server id"},
      {5, -516, "zephrel: version mismatch"},
      {6, -517, "zephrel: invalid session"},
      {7, -519, "zephrel: tunnel is already established"},
      {8, -520, "zephrel: failed to construct a tunnel to relay server"},
      {9, -518, "zephrel: invalid input"},
      {10, -512, "unknown error code 10"},
      {11, -522, "zephrel: server limit is reached"},
      {12, -521, "zephrel: timeout during requesting a tunnel"},
      {13, -512, "unknown error code 13"},
      {4294967295u, -512, "unknown error code 4294967295"},
  };
  for (const Row& r : rows) {
    // Neither start value is a valid outcome, so the row for 0 shows that the function writes 0
    // and an empty text itself and does not leave its arguments alone.
    int code = 99;
    std::string message = "before";
    LookupErrnoToError(r.lookup_errno, code, message);
    EXPECT_EQ(r.code, code) << r.lookup_errno;
    EXPECT_EQ(r.message, message) << r.lookup_errno;
  }
}

// A port must lie in 1 to 65535 and an IPv6 address needs brackets, since the colons of a bare ::1
// cannot be told from a port separator. Characters such as '/', '?', '#' and '@' would move the
// end or start of the host within the URL, and a line break could begin a new header.
TEST_F(LookupClient, HostCheck) {
  struct Case {
    const char* host;
    bool valid;
  } cases[] = {
      {"127.0.0.1:5555", true},  {"[::1]:5555", true},   {"lookup.test", true},
      {"[fe80::1]", true},       {"a-b.example.net:80", true},
      {"evil.test/x?y", false},  {"a@b.test", false},    {"h.test#x", false},
      {"h.test x", false},       {"", false},            {"::1", false},
      {"[::1", false},           {"[::1]x", false},      {"[]:80", false},
      {"h.test:", false},        {"h.test:0", false},    {"h.test:65536", false},
      {"h.test:80:81", false},   {":80", false},         {"h.test\r\nX: y", false},
      {"[::1/x]", false},        {"h.test%2f", false},
  };
  LookupServiceClient c;
  for (const Case& k : cases) {
    EXPECT_EQ(k.valid, IsValidLookupHost(k.host)) << k.host;
    EXPECT_EQ(k.valid ? "http://" + std::string(k.host) + "/Serv.php" : std::string(), c.BuildUrl(k.host))
        << k.host;
  }
  c.SetHttps(true);
  EXPECT_EQ("https://lookup.test/Serv.php", c.BuildUrl("lookup.test"));

  // A refused host sends nothing, whatever the command.
  c.SetHttps(false);
  const char* refused[] = {"evil.test/x?y", "a@b.test", "h.test#x"};
  for (const char* h : refused) {
    Json::Value reply;
    c.SetHost(h);
    // With an ID set, the host is what remains as the reason for the refusals below.
    c.SetServerId("ABC-1");
    EXPECT_EQ(-1, c.GetServerInfo(reply)) << h;
    EXPECT_EQ(-1, c.RequestTunnel(reply)) << h;
    EXPECT_EQ(-1, c.GetSiteList(reply)) << h;
  }
  EXPECT_TRUE(UiRouteEnv::Logged("lookup service host 'a@b.test' refused"));
  EXPECT_EQ(0u, sim.Requests(0, 300).size());
}

TEST_F(LookupClient, HostsThatAreNotSet) {
  // Undoes the hosts from SetUp before the client is made.
  SetLookupHosts("", "");
  Json::Value reply;
  LookupServiceClient c;
  // Three cases with a message each: no default host, no global host, and an empty host given
  // explicitly. The first two name the setting to fill in, the last cannot, as the value came from
  // the caller.
  EXPECT_EQ(-1, c.GetSiteList(reply));
  EXPECT_TRUE(UiRouteEnv::Logged("lookup service host is not set: setting 'lookup_host'")) << UiRouteEnv::Log();
  c.UseGlobalHost();
  EXPECT_EQ(-1, c.GetSiteList(reply));
  EXPECT_TRUE(UiRouteEnv::Logged("lookup service host is not set: setting 'lookup_global_host'"));
  c.SetHost("");
  EXPECT_EQ(-1, c.GetSiteList(reply));
  EXPECT_TRUE(UiRouteEnv::Logged("lookup service host is empty"));
  EXPECT_EQ(0u, sim.Requests(0, 300).size());
}

TEST_F(LookupClient, SettingsFile) {
  std::string path = UiRouteEnv::Dir() + "/services.conf";
  ASSERT_TRUE(WriteFile(path, "lookup_host=\"default.test:81\"\nlookup_global_host=\"global.test\"\n"
                              "tunnel_service_host=\"tunnel.test\"\n"
                              "tunnel_token_multiplier=\"" ROUTE_TEST_MULTIPLIER "\"\n"
                              "tunnel_token_addend=\"" ROUTE_TEST_ADDEND "\"\n"
                              "tunnel_token_iv=\"" ROUTE_TEST_IV "\"\n"));
  Config config;
  ASSERT_EQ(0, config.read(ustring(path.c_str())));
  // 0 means the settings were found; the empty configuration further down gives 1. The port stays
  // part of the host text, as in default.test:81.
  EXPECT_EQ(0, LoadLookupSettings(config));
  EXPECT_EQ("default.test:81", GetDefaultLookupHost());
  EXPECT_EQ("global.test", GetGlobalLookupHost());
  EXPECT_TRUE(TunnelSettingsReady());
  LookupServiceClient c;
  EXPECT_EQ("default.test:81", c.GetHost());
  c.UseGlobalHost();
  EXPECT_EQ("global.test", c.GetHost());

  // Without the keys the hosts are unset again; no tunnel key is no change there.
  Config empty;
  // Loading again overwrites the hosts instead of keeping the old ones, so a key removed from the
  // file takes effect.
  EXPECT_EQ(1, LoadLookupSettings(empty));
  EXPECT_EQ("", GetDefaultLookupHost());
  EXPECT_EQ("", GetGlobalLookupHost());
}

// --- TLS

class LookupHttps : public ::testing::Test {
 protected:
  // Does not set the default or global host, so tests on this fixture call SetHost before each
  // target.
  void SetUp() override {
    ASSERT_TRUE(sim.StartWithHosts({}, true)) << sim.error();
    // Set anew for each test, because a test may point the verification at another CA file.
    UiRouteEnv::SetCAFiles({sim.ca_file()});
  }
  LookupSim sim;
};

TEST_F(LookupHttps, VerifiesAgainstTheChannelsCaFile) {
  LookupServiceClient c;
  c.SetHttps(true);
  Json::Value reply;
  c.SetHost(sim.HostOf("https"));
  ASSERT_EQ(0, c.GetSiteList(reply)) << UiRouteEnv::Log();
  EXPECT_EQ(0, reply["errno"].asInt());
  EXPECT_EQ("https", sim.Requests(1)[0]["host"].asString());

  // A certificate of the same CA for another name.
  c.SetHost(sim.HostOf("https_other"));
  // The chain is good here and the name alone is wrong, so this fails if host name checking is
  // ever switched off.
  EXPECT_EQ(-1, c.GetSiteList(reply));
  EXPECT_TRUE(UiRouteEnv::Logged("curl_easy_perform: SSL peer certificate or SSH remote key was not OK (60)"))
      << UiRouteEnv::Log();

  // A CA file without the test CA.
  std::string other = UiRouteEnv::Dir() + "/empty-ca.pem";
  WriteFile(other, "");
  // The same client and host succeeded above, so the failure shows that the CA path is looked up
  // per request and not kept from the first one.
  Channel::SetVerifyCAPath(ustring(other.c_str()));
  c.SetHost(sim.HostOf("https"));
  EXPECT_EQ(-1, c.GetSiteList(reply));
  // The one request is that of the first call; both later calls ended in the handshake, before any
  // HTTP was sent.
  EXPECT_EQ(1u, sim.Requests(1, 300).size()) << "nothing reached the service unverified";
}

// --- proxies

// A proxy that records the requests it gets and answers each with a lookup reply; with
// `ask_basic` the first one gets 407 and a Basic challenge instead.
class RecordingProxy {
 public:
  explicit RecordingProxy(bool ask_basic = false) : ask_basic_(ask_basic) {
    fd_ = testsupport::BindLoopback();
    port_ = testsupport::PortOf(fd_);
    listen(fd_, 4);
    // Started in the body and not in the initializer list: done_ and head_ are declared after
    // thread_ and would not be constructed yet. The socket already listens, so a client may
    // connect before accept is reached.
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingProxy() {
    // Wakes a Serve that still waits in accept, which then returns. Without that the join below
    // could hang, and destroying a thread that was not joined ends the process.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  // The head of the request answered with the reply (the last one).
  std::string head() {
    // head_ is a plain string written by the other thread, so it is read after done_ has been
    // seen.
    WaitFor([this] { return done_.load(); });
    return head_;
  }

 private:
  void Serve() {
    // Two rounds cover the challenge and the retry. Both answers close the connection, so the
    // retry arrives through a new accept. Without a challenge the first round already returns.
    for (int i = 0; i < 2; ++i) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      // TCP may deliver the head in pieces, so reading goes on to the blank line. The body is not
      // waited for.
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      const bool challenge = ask_basic_ && i == 0;
      const char* answer =
          challenge ? "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"t\"\r\n"
                      "Content-Length: 0\r\nConnection: close\r\n\r\n"
                    : "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"errno\":0}";
      // The challenged request is not kept, so the head always belongs to the request that got the
      // reply.
      if (!challenge) head_ = got.substr(0, got.find("\r\n\r\n"));
      send(c, answer, strlen(answer), MSG_NOSIGNAL);
      close(c);
      if (!challenge) {
        // Set after head_ is complete; the atomic store is what makes the string visible to the
        // waiting thread.
        done_ = true;
        return;
      }
    }
  }
  bool ask_basic_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::string head_;
};

// Standard alphabet with padding, for the expected Basic header: "a:b" gives YTpi, "a:" gives YTo=
// and "a" gives YQ==. An empty input gives an empty string.
std::string Base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes. The casts to unsigned char keep bytes from 0x80 up from being sign-extended into the
  // other bits.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

TEST_F(LookupClient, ProxyWithoutUserSendsNoCredentials) {
  struct Case {
    const char* host;
    // A request to a proxy names the full URL, and an IPv6 host keeps its brackets there. The
    // proxy answers by itself, so lookup.test never has to resolve.
    const char* request_line;
  } cases[] = {
      {"lookup.test", "POST http://lookup.test/Serv.php HTTP/1.1"},
      {"[::1]:5555", "POST http://[::1]:5555/Serv.php HTTP/1.1"},
      {"127.0.0.1:5555", "POST http://127.0.0.1:5555/Serv.php HTTP/1.1"},
  };
  for (const Case& k : cases) {
    // A new one per case, since its thread ends after one answered request.
    RecordingProxy proxy;
    LookupServiceClient c;
    c.SetProxy("127.0.0.1", proxy.port(), "", "");
    c.SetHost(k.host);
    Json::Value reply;
    ASSERT_EQ(0, c.GetSiteList(reply)) << k.host;
    std::string head = proxy.head();
    EXPECT_EQ(k.request_line, head.substr(0, head.find("\r\n"))) << k.host;
    EXPECT_EQ(std::string::npos, head.find("Proxy-Authorization")) << head;
  }
  EXPECT_TRUE(UiRouteEnv::Logged("Use proxy '127.0.0.1' '"));
}

TEST_F(LookupClient, ProxyCredentialsKeepTheirCharacters) {
  // The library decodes what it is given, so both parts must reach the proxy as typed.
  // (A '%' followed by two hex digits does not: this library version decodes the parts
  // again when it opens a new connection after the proxy's 407.)
  const std::string user = "dom\\us:er", password = "Pr0xy:Pa ss@w/x";
  // The 407 comes first, so the credentials are looked for in the second request.
  RecordingProxy proxy(true);
  LookupServiceClient c;
  c.SetProxy("127.0.0.1", proxy.port(), user, password);
  c.SetHost("lookup.test");
  Json::Value reply;
  ASSERT_EQ(0, c.GetSiteList(reply)) << UiRouteEnv::Log();
  // Basic joins user and password with a colon before encoding; the colon inside the user name
  // must survive as typed.
  EXPECT_NE(std::string::npos, proxy.head().find("Proxy-Authorization: Basic " + Base64(user + ":" + password)))
      << proxy.head();
  EXPECT_FALSE(UiRouteEnv::Logged(password));
}

TEST_F(LookupClient, ThroughTinyproxy) {
  Tinyproxy open_proxy;
  ASSERT_TRUE(open_proxy.Start()) << open_proxy.error();
  LookupServiceClient c;
  c.SetProxy("127.0.0.1", open_proxy.port(), "", "");
  Json::Value reply;
  ASSERT_EQ(0, c.GetSiteList(reply)) << UiRouteEnv::Log();
  std::vector<Json::Value> reqs = sim.Requests(1);
  ASSERT_EQ(1u, reqs.size());
  // Via is added by the proxy and not by the client, so its presence rules out a direct
  // connection.
  EXPECT_NE("", Header(reqs[0], "Via")) << "the proxy carried it";
  EXPECT_EQ("{\"command\":\"get_site_list\",\"version\":1}\n", reqs[0]["body"].asString());

  // Basic credentials.
  const std::string user = "proxy-user", password = "Pr0xy.Pass.7";
  Tinyproxy basic;
  ASSERT_TRUE(basic.Start(user, password)) << basic.error();
  c.SetProxy("127.0.0.1", basic.port(), user, password);
  ASSERT_EQ(0, c.GetSiteList(reply)) << UiRouteEnv::Log();
  // The count runs over the whole test: one request through each proxy.
  EXPECT_EQ(2u, sim.Requests(2).size());
  // A wrong password gets the proxy's refusal page, which is no JSON.
  c.SetProxy("127.0.0.1", basic.port(), user, "wrong");
  EXPECT_EQ(-1, c.GetSiteList(reply));
  // Still two, so the refused request stopped at the proxy.
  EXPECT_EQ(2u, sim.Requests(2, 300).size());
  EXPECT_TRUE(UiRouteEnv::Logged("Use proxy '127.0.0.1' '" + std::to_string(basic.port()) + "' 'proxy-user'"));
  EXPECT_FALSE(UiRouteEnv::Logged(password));
}

}  // namespace
