// The HTTP proxy client against a real proxy (tinyproxy: no authentication, Basic) and the
// NTLM proxy simulator (NTLM versions 1 and 2, Basic, 407 with a body, 403). Every
// successful Connect is checked by relaying bytes to an echo server behind the proxy.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "log_capture.h"
#include "loopback.h"
#include "proxy_base64.h"
#include "proxy_client.h"
#include "route_sims.h"

namespace {

// Runs real CONNECT exchanges and checks three things: the result, the authentication type used
// and the text logged on the way. Most tests go through the Connect helper, which sets up a
// client, takes over its socket on success and has Relays send bytes to the echo server and back.
// The fixture captures the log for the length of a test and searches it for secrets at the end.
// Simulator tests also read the proxy's event list, which shows what was sent and on which
// connection. The header reader and Base64 helpers are tested without a proxy.
const char* kUser = "proxyuser";
const char* kPassword = "S3cret-pass";

// Sends bytes on the handed-over socket and reads them back through the relay.
bool Relays(SOCKET s) {
  const std::string ping = "relay check 1234";
  // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the whole
  // test program.
  if (send(s, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size())) return false;
  std::string got;
  // TCP may deliver the echo in pieces, so reading goes on until enough bytes are there. Each wait
  // is limited to 10 seconds, and a closed or failed connection ends the check. Surplus bytes make
  // the final comparison fail.
  while (got.size() < ping.size()) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char buf[256];
    ssize_t n = recv(s, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return got == ping;
}

// `used` and `relays` mean something only when `rc` is 0. After a failure `used` still reads
// PROXY_NO_AUTH, so tests look at `rc` first.
struct Attempt {
  int rc = -1;
  PROXY_AUTH_TYPE used = PROXY_NO_AUTH;
  bool relays = false;
};

Attempt Connect(int proxy_port, int target_port, PROXY_AUTH_TYPE type, const char* user = kUser,
                const char* password = kPassword, const char* domain = "Domain",
                const char* host = "ws1") {
  PROXY_SERVER_INFO server = {"127.0.0.1", static_cast<uint16_t>(proxy_port)};
  PROXY_TARGET_INFO target = {"127.0.0.1", static_cast<uint16_t>(target_port)};
  PROXY_AUTH_INFO auth = {user, password, domain, host, type};
  // Declared after the three structures whose addresses it is given, so it is destroyed before
  // them.
  KvelProxy::ProxyClient client;
  client.SetInfo(&server, &target, &auth);
  Attempt a;
  a.rc = client.Connect();
  if (a.rc == 0) {
    a.used = client.UsedAuthType();
    // From here the socket belongs to this function, which must close it. A second Handover has to
    // return -1, or two owners could close the same descriptor.
    SOCKET s = client.Handover();
    a.relays = Relays(s);
    closesocket(s);
    EXPECT_EQ(-1, client.Handover()) << "the socket is handed over once";
  }
  return a;
}

// A new log capture, with its lines cleared, and a new echo server serve each test. TearDown runs
// before the members are destroyed, so the captured lines are still there to be searched.
class ProxyClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The markers cover the header name, NTLM messages in raw and Base64 form, and the password.
    // SecretMarkers leaves the user name out, so that may appear in the log.
    for (const std::string& m : SecretMarkers(kUser, kPassword)) {
      EXPECT_FALSE(ProxyLogCapture::Contains(m)) << "log holds '" << m << "'";
    }
    // The Basic token of the test credentials.
    char* b64 = nullptr;
    // Base64 hides the password from a plain text search, so the encoded "user:password" pair is
    // looked for separately.
    std::string plain = std::string(kUser) + ":" + kPassword;
    ToBase64(&b64, plain.data(), static_cast<int>(plain.size()));
    EXPECT_FALSE(ProxyLogCapture::Contains(b64));
    free(b64);
    // Runs after each test because some tests change these process-wide waits, and the next test
    // must not inherit them.
    KVELProxyClientSetWaitsForTest(0, -1);
  }
  ProxyLogCapture log;
  EchoServer echo;
};

// ------------------------------------------------------------------ tinyproxy

TEST_F(ProxyClientTest, TinyproxyWithoutAuthenticationNeedsNoCredentials) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  // The first CONNECT goes out without credentials in each of these modes. The chosen mode matters
  // only once the proxy asks for authentication, which this one does not.
  for (PROXY_AUTH_TYPE t : {PROXY_NO_AUTH, PROXY_AUTO_AUTH, PROXY_BASIC_AUTH, PROXY_NTLMv2_AUTH}) {
    Attempt a = Connect(proxy.port(), echo.port(), t);
    EXPECT_EQ(0, a.rc) << "mode " << t;
    EXPECT_TRUE(a.relays) << "mode " << t;
    EXPECT_EQ(PROXY_NO_AUTH, a.used) << "a 200 on the first CONNECT needs no credentials";
  }
  EXPECT_TRUE(ProxyLogCapture::Contains("Connection establish OK"));
}

TEST_F(ProxyClientTest, TinyproxyWithBasic) {
  Tinyproxy proxy;
  ASSERT_TRUE(proxy.Start(kUser, kPassword)) << proxy.error();
  // The first two rows succeed, both ending with Basic. The others fail for different reasons: no
  // authentication allowed, a scheme the proxy does not offer, and a password it rejects.
  struct Case {
    PROXY_AUTH_TYPE type;
    const char* password;
    int rc;
  } cases[] = {
      {PROXY_BASIC_AUTH, kPassword, 0},
      {PROXY_AUTO_AUTH, kPassword, 0},
      {PROXY_NO_AUTH, kPassword, -1},
      {PROXY_NTLM_AUTH, kPassword, -1},  // not offered: nothing sent
      {PROXY_BASIC_AUTH, "wrong", -1},
  };
  for (const Case& c : cases) {
    Attempt a = Connect(proxy.port(), echo.port(), c.type, kUser, c.password);
    EXPECT_EQ(c.rc, a.rc) << "mode " << c.type << " password " << c.password;
    if (c.rc == 0) {
      EXPECT_TRUE(a.relays);
      EXPECT_EQ(PROXY_BASIC_AUTH, a.used);
    }
  }
  // The capture holds the lines of all five attempts, so these checks ask whether the texts came
  // up at some point in the loop.
  EXPECT_TRUE(ProxyLogCapture::Contains("Peer proxy server need authentication"));
  EXPECT_TRUE(ProxyLogCapture::Contains("Proxy does not offer NTLM authentication"));
  // tinyproxy answers wrong credentials with 401.
  EXPECT_TRUE(ProxyLogCapture::Contains("Unhandled response code: 401"));
}

// ------------------------------------------------------------------ NTLM simulator

class ProxyClientSim : public ProxyClientTest {
 protected:
  // Starts the fixture's simulator with the credentials the client uses. Tests that need other
  // settings, or a new simulator for each row, create their own.
  bool StartSim(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--user", kUser, "--password", kPassword};
    args.insert(args.end(), extra.begin(), extra.end());
    return sim.Start("ntlm_proxy.py", args);
  }
  PySim sim;
};

TEST_F(ProxyClientSim, ExplicitNtlmVersions) {
  ASSERT_TRUE(StartSim()) << sim.error();
  struct Case {
    PROXY_AUTH_TYPE type;
    uint32_t flags;
    const char* scheme;
    int lm_len;
  } cases[] = {{PROXY_NTLMv2_AUTH, 0x00088205, "ntlmv2", 24}, {PROXY_NTLM_AUTH, 0x00008201, "ntlmv1", 24}};
  // The simulator's event list grows over both cases, so `seen` marks where the current one
  // starts. One exchange yields five events: the bare request, a request with its negotiate event,
  // then a request with its auth event.
  size_t seen = 0;
  for (const Case& c : cases) {
    Attempt a = Connect(sim.port(), echo.port(), c.type);
    ASSERT_EQ(0, a.rc) << c.scheme;
    EXPECT_TRUE(a.relays);
    EXPECT_EQ(c.type, a.used);
    std::vector<Json::Value> ev = sim.Events(seen + 5);
    std::vector<Json::Value> mine(ev.begin() + static_cast<long>(seen), ev.end());
    seen = ev.size();
    // Must stop the test here, since the checks below index up to `mine[4]`.
    ASSERT_GE(mine.size(), 5u);
    // First CONNECT without credentials, then the NTLM exchange on a new connection.
    EXPECT_EQ("request", mine[0]["event"].asString());
    EXPECT_EQ("none", mine[0]["auth"].asString());
    EXPECT_EQ("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1", mine[0]["line"].asString());
    EXPECT_EQ("Keep-Alive", mine[0]["proxy_connection"].asString());
    EXPECT_EQ("0", mine[0]["content_length"].asString());
    EXPECT_EQ("ntlm", mine[1]["auth"].asString());
    EXPECT_NE(mine[0]["conn"].asInt(), mine[1]["conn"].asInt());
    EXPECT_EQ("negotiate", mine[2]["event"].asString());
    EXPECT_EQ(c.flags, mine[2]["flags"].asUInt());
    // The client was given "ws1" and "Domain", and both must arrive in upper case; the user name
    // is expected unchanged.
    EXPECT_EQ("WS1", mine[2]["workstation"].asString());
    EXPECT_EQ("DOMAIN", mine[2]["domain"].asString());
    EXPECT_EQ("ntlm", mine[3]["auth"].asString());
    // NTLM authenticates a connection, not a single request. The challenge belongs to the
    // connection it came on, so the answer must go out on the same one.
    EXPECT_EQ(mine[1]["conn"].asInt(), mine[3]["conn"].asInt()) << "type 3 on the same connection";
    EXPECT_EQ("auth", mine[4]["event"].asString());
    EXPECT_EQ(c.scheme, mine[4]["scheme"].asString());
    EXPECT_TRUE(mine[4]["ok"].asBool());
    EXPECT_TRUE(mine[4]["flags_copied"].asBool());
    EXPECT_EQ(c.lm_len, mine[4]["lm_len"].asInt());
    EXPECT_EQ(kUser, mine[4]["user"].asString());
    EXPECT_EQ("DOMAIN", mine[4]["domain"].asString());
  }
}

TEST_F(ProxyClientSim, AutomaticModePicksTheStrongestOffer) {
  // Automatic mode tries NTLM version 2, then version 1, then Basic, and stops at the first
  // success. Each NTLM attempt takes two requests, so a proxy that accepts only Basic sees 1 + 2 +
  // 2 + 1 = 6. With nothing offered, the first CONNECT succeeds.
  struct Case {
    const char* offer;
    const char* accept;
    PROXY_AUTH_TYPE used;
    std::vector<std::string> auths;  // the Proxy-Authorization schemes, in order
  } cases[] = {
      {"ntlm,basic", "ntlmv1,ntlmv2,basic", PROXY_NTLMv2_AUTH, {"none", "ntlm", "ntlm"}},
      {"ntlm,basic", "ntlmv1,basic", PROXY_NTLM_AUTH, {"none", "ntlm", "ntlm", "ntlm", "ntlm"}},
      {"ntlm,basic", "basic", PROXY_BASIC_AUTH, {"none", "ntlm", "ntlm", "ntlm", "ntlm", "basic"}},
      {"basic", "ntlmv1,ntlmv2,basic", PROXY_BASIC_AUTH, {"none", "basic"}},
      {"", "", PROXY_NO_AUTH, {"none"}},
  };
  for (const Case& c : cases) {
    // A new simulator for each row gives an event list that starts empty, so the whole list can be
    // compared with the expected schemes.
    PySim s;
    ASSERT_TRUE(s.Start("ntlm_proxy.py", {"--user", kUser, "--password", kPassword, "--offer",
                                          c.offer, "--accept", c.accept}))
        << s.error();
    Attempt a = Connect(s.port(), echo.port(), PROXY_AUTO_AUTH);
    ASSERT_EQ(0, a.rc) << c.offer << " / " << c.accept;
    EXPECT_TRUE(a.relays);
    EXPECT_EQ(c.used, a.used) << c.offer << " / " << c.accept;
    std::vector<std::string> auths;
    std::vector<int> conns;
    for (const Json::Value& e : s.Events("request", c.auths.size())) {
      auths.push_back(e["auth"].asString());
      conns.push_back(e["conn"].asInt());
    }
    EXPECT_EQ(c.auths, auths) << c.offer << " / " << c.accept;
    // Each attempt after the 407 has a connection of its own.
    std::vector<int> firsts;
    // Folds neighbouring requests on one connection into one entry: 1, 2, 2, 3, 3 becomes 1, 2, 3.
    // If an attempt went back to an earlier connection, its number would appear twice here and the
    // set would be smaller than the list.
    for (size_t i = 0; i < conns.size(); ++i) {
      if (i == 0 || conns[i] != conns[i - 1]) firsts.push_back(conns[i]);
    }
    std::set<int> distinct(firsts.begin(), firsts.end());
    EXPECT_EQ(firsts.size(), distinct.size());
  }
  EXPECT_TRUE(ProxyLogCapture::Contains("ProxyClient::HandleAutoAuth entering"));
}

TEST_F(ProxyClientSim, WrongPasswordFails) {
  // This simulator expects another password than the one Connect sends, so each mode must run
  // through its attempts and still fail.
  PySim s;
  ASSERT_TRUE(s.Start("ntlm_proxy.py", {"--user", kUser, "--password", "other"})) << s.error();
  for (PROXY_AUTH_TYPE t : {PROXY_NTLMv2_AUTH, PROXY_NTLM_AUTH, PROXY_AUTO_AUTH}) {
    EXPECT_EQ(-1, Connect(s.port(), echo.port(), t).rc) << "mode " << t;
  }
  EXPECT_TRUE(ProxyLogCapture::Contains("phase 2 transaction failed"));
  for (const Json::Value& e : s.Events("auth")) EXPECT_FALSE(e["ok"].asBool());
}

TEST_F(ProxyClientSim, AnswersWithBodiesAreSkipped) {
  KVELProxyClientSetWaitsForTest(0, 200);
  // A body must be read past before the next answer on the same connection; bytes left over from
  // the challenge would be taken for the start of the reply to the third message. The sizes range
  // from 64 to 9000 bytes.
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"--body", "120"}},
      {{"--challenge-body", "120"}},
      {{"--body", "5000", "--challenge-body", "9000"}},
      {{"--challenge-body", "64", "--challenge-unframed"}},
  };
  for (const Case& c : cases) {
    PySim s;
    std::vector<std::string> args = {"--user", kUser, "--password", kPassword};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(s.Start("ntlm_proxy.py", args)) << s.error();
    Attempt a = Connect(s.port(), echo.port(), PROXY_NTLMv2_AUTH);
    // The relay check matters as much as the result: body bytes left in the stream would come out
    // ahead of the echo and spoil the comparison.
    EXPECT_EQ(0, a.rc) << c.args[1];
    EXPECT_TRUE(a.relays) << c.args[1];
  }
}

TEST_F(ProxyClientSim, RefusalsAndBadChallenges) {
  // All rows fail with -1, so the logged text is what tells the reasons apart. A 24-byte challenge
  // ends just before the server challenge and is refused on receipt; one of 28 bytes holds half of
  // it and fails later, when the third message is built. In the last row Basic is offered but not
  // accepted.
  struct Case {
    std::vector<std::string> args;
    PROXY_AUTH_TYPE type;
    const char* logged;
  } cases[] = {
      {{"--status", "403"}, PROXY_NO_AUTH, "Unhandled response code: 403"},
      {{"--status", "403"}, PROXY_BASIC_AUTH, "Unhandled response code: 403"},
      {{"--status", "403"}, PROXY_AUTO_AUTH, "Unhandled response code: 403"},
      {{"--challenge-size", "24"}, PROXY_NTLMv2_AUTH, "Proxy server returning invalid challenge!"},
      {{"--challenge-size", "28"}, PROXY_NTLM_AUTH, "create type 3 message failed"},
      {{"--offer", "basic"}, PROXY_NTLMv2_AUTH, "Proxy does not offer NTLM authentication"},
      {{"--offer", "ntlm"}, PROXY_BASIC_AUTH, "Proxy does not offer Basic authentication"},
      {{"--offer", "basic", "--accept", "ntlmv2"}, PROXY_BASIC_AUTH,
       "Basic proxy auth failed, Not support basic auth?"},
  };
  for (const Case& c : cases) {
    PySim s;
    std::vector<std::string> args = {"--user", kUser, "--password", kPassword};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(s.Start("ntlm_proxy.py", args)) << s.error();
    EXPECT_EQ(-1, Connect(s.port(), echo.port(), c.type).rc) << c.logged;
    EXPECT_TRUE(ProxyLogCapture::Contains(c.logged)) << c.logged;
  }
}

TEST_F(ProxyClientSim, MissingCredentialsFailBeforeAnythingIsSent) {
  ASSERT_TRUE(StartSim()) << sim.error();
  // An empty user name and a null password are both refused in each mode that needs credentials.
  for (PROXY_AUTH_TYPE t : {PROXY_BASIC_AUTH, PROXY_NTLM_AUTH, PROXY_NTLMv2_AUTH}) {
    EXPECT_EQ(-1, Connect(sim.port(), echo.port(), t, "").rc);
    EXPECT_EQ(-1, Connect(sim.port(), echo.port(), t, kUser, nullptr).rc);
  }
  // Has to come before the automatic attempt, as the event list grows and that attempt does reach
  // the proxy.
  EXPECT_TRUE(sim.Events(0, 300).empty()) << "no connection was made";
  EXPECT_TRUE(ProxyLogCapture::Contains("Need specified user name"));
  EXPECT_TRUE(ProxyLogCapture::Contains("Need specified password"));
  // Automatic mode still tries without credentials, and only that.
  EXPECT_EQ(-1, Connect(sim.port(), echo.port(), PROXY_AUTO_AUTH, "").rc);
  // A single request proves that the client stops after the 407 when it has no user name, without
  // starting an NTLM or Basic attempt.
  ASSERT_EQ(1u, sim.Events("request", 1).size());
  EXPECT_EQ("none", sim.Events("request")[0]["auth"].asString());
}

TEST_F(ProxyClientTest, ParameterChecks) {
  PROXY_SERVER_INFO good_server = {"127.0.0.1", 3128};
  PROXY_SERVER_INFO empty_server = {"", 3128};
  PROXY_SERVER_INFO zero_port = {"127.0.0.1", 0};
  PROXY_TARGET_INFO good_target = {"127.0.0.1", 5000};
  PROXY_TARGET_INFO empty_target = {"", 5000};
  PROXY_TARGET_INFO zero_target = {"127.0.0.1", 0};
  PROXY_AUTH_INFO auth = {kUser, kPassword, "", "", PROXY_NO_AUTH};
  // Each row spoils one parameter and keeps the rest valid, so the logged text can be tied to that
  // parameter. Null, an empty address and port 0 are tried for both the proxy and the target.
  struct Case {
    pPROXY_SERVER_INFO server;
    pPROXY_TARGET_INFO target;
    const char* logged;
  } cases[] = {
      {nullptr, &good_target, "proxy not set"},
      {&empty_server, &good_target, "proxy ip is not set"},
      {&zero_port, &good_target, "proxy port is not valid: '0'"},
      {&good_server, nullptr, "target not set"},
      {&good_server, &empty_target, "target ip is not set"},
      {&good_server, &zero_target, "target port is not valid: '0'"},
  };
  for (const Case& c : cases) {
    KvelProxy::ProxyClient client;
    client.SetInfo(c.server, c.target, &auth);
    EXPECT_EQ(-1, client.Connect()) << c.logged;
    EXPECT_TRUE(ProxyLogCapture::Contains(c.logged)) << c.logged;
  }
  // The cast passes a value the client must reject at run time; the log has to name it, so the
  // number is part of the expected text.
  PROXY_AUTH_INFO bad = {kUser, kPassword, "", "", static_cast<PROXY_AUTH_TYPE>(9)};
  KvelProxy::ProxyClient client;
  client.SetInfo(&good_server, &good_target, &bad);
  EXPECT_EQ(-1, client.Connect());
  EXPECT_TRUE(ProxyLogCapture::Contains("Invalid auth type: 9"));
}

TEST_F(ProxyClientTest, UnreachableAndSilentProxies) {
  // Nothing listens: the connect is refused.
  int fd = testsupport::BindLoopback();
  // The socket is bound but not yet listening. Keeping it open reserves the port, so no other
  // process can start a server there, and a connect is refused.
  ASSERT_GE(fd, 0);
  int port = testsupport::PortOf(fd);
  ASSERT_GT(port, 0);
  EXPECT_EQ(-1, Connect(port, echo.port(), PROXY_NO_AUTH).rc);
  EXPECT_TRUE(ProxyLogCapture::Contains("Failed to establish a connection to proxy"));

  // A proxy that accepts (the kernel's backlog) and never answers: six empty waits.
  ASSERT_EQ(0, listen(fd, 4));
  // Without shorter waits, running through the client's retries would make this test slow.
  KVELProxyClientSetWaitsForTest(0, 20);
  EXPECT_EQ(-1, Connect(port, echo.port(), PROXY_AUTO_AUTH).rc);
  EXPECT_TRUE(ProxyLogCapture::Contains("Read http header timeout"));
  EXPECT_TRUE(ProxyLogCapture::Contains("Retry maximum times reached"));
  close(fd);

  // The top-level name "invalid" is reserved and does not resolve, so the failure comes from the
  // name lookup.
  PROXY_SERVER_INFO server = {"no-such-host.invalid", 3128};
  PROXY_TARGET_INFO target = {"127.0.0.1", 5000};
  PROXY_AUTH_INFO auth = {kUser, kPassword, "", "", PROXY_NO_AUTH};
  KvelProxy::ProxyClient client;
  client.SetInfo(&server, &target, &auth);
  EXPECT_EQ(-1, client.Connect());
  EXPECT_TRUE(ProxyLogCapture::Contains("getaddrinfo failed"));
}

TEST(ProxyClientHeaders, ListKeepsOrderAndDuplicates) {
  PROXY_HTTP_HEADER_ENTRY *head = nullptr, *tail = nullptr;
  ASSERT_EQ(0, KVELProxyClientHttpHdrListAdd(&head, &tail, "Proxy-Authenticate", "Basic realm=\"x\""));
  ASSERT_EQ(0, KVELProxyClientHttpHdrListAdd(&head, &tail, "Content-Length", "12"));
  ASSERT_EQ(0, KVELProxyClientHttpHdrListAdd(&head, &tail, "Proxy-Authenticate", "NTLM"));
  ASSERT_EQ(0, KVELProxyClientHttpHdrListAdd(&head, &tail, "proxy-authenticate", "Negotiate"));
  // Returns the value of the first match, "Basic" and not "NTLM", in memory the caller frees.
  char* v = KVELProxyClientHttpHdrListGetValByKey(head, "Proxy-Authenticate");
  EXPECT_STREQ("Basic realm=\"x\"", v);
  free(v);
  EXPECT_EQ(nullptr, KVELProxyClientHttpHdrListGetValByKey(head, "content-length"))
      << "keys compare with case";
  // A null entry starts the search at the head; passing the last match continues behind it. The
  // second call therefore finds "NTLM", and the third finds nothing, because the lower-case key
  // does not match.
  PROXY_HTTP_HEADER_ENTRY* e = KVELProxyClientHttpHdrListGetNextEntryByKey(head, nullptr, "Proxy-Authenticate");
  e = KVELProxyClientHttpHdrListGetNextEntryByKey(head, e, "Proxy-Authenticate");
  ASSERT_NE(nullptr, e);
  EXPECT_STREQ("NTLM", e->szValue);
  EXPECT_EQ(nullptr, KVELProxyClientHttpHdrListGetNextEntryByKey(head, e, "Proxy-Authenticate"));
  // The result joins the offers of all matching entries as bits, so Basic and NTLM are both set
  // although they came in separate headers.
  EXPECT_EQ(static_cast<unsigned>(PROXY_OFFER_BASIC | PROXY_OFFER_NTLM), KVELProxyClientAuthOffers(head));
  KVELProxyClientHttpHdrListFree(&head, &tail);
  EXPECT_EQ(nullptr, head);
  EXPECT_EQ(nullptr, tail);
}

// Feeds `text` to the header reader over a socket pair (then `endless` lines of padding
// until the reader lets go); the reader's result and the entries it kept.
int ParseHeader(const std::string& text, bool endless, int* entries) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -99;
  // Writing needs a thread of its own: a large text can fill the socket buffer, and send would
  // then block with nobody reading.
  std::thread writer([&] {
    bool ok = send(sv[1], text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    // One such line has 209 bytes, so 99 of them behind "Server: x" stay near 20 KiB. The endless
    // case thus meets the limit on lines well before the one on bytes.
    const std::string pad = "X-Pad: " + std::string(200, 'p') + "\r\n";
    while (ok && endless) ok = send(sv[1], pad.data(), pad.size(), MSG_NOSIGNAL) > 0;
    // Marks the end of the data, so that a reader still waiting for more sees the stream end.
    shutdown(sv[1], SHUT_WR);
  });
  PROXY_HTTP_HEADER_ENTRY *head = nullptr, *tail = nullptr;
  int rc = KVELProxyClientParseHttpHeader(sv[0], &head, &tail);
  *entries = 0;
  for (PROXY_HTTP_HEADER_ENTRY* e = head; e != nullptr; e = e->NextEntry) ++*entries;
  KVELProxyClientHttpHdrListFree(&head, &tail);
  close(sv[0]);  // lets an endless writer fail
  // The order matters: joining before `sv[0]` is closed could wait forever on a writer blocked in
  // send, and `sv[1]` must stay open until the thread is done with it.
  writer.join();
  close(sv[1]);
  return rc;
}

// With a one-digit number, a line is 7 bytes longer than its value: "X-0: ", the value and the
// line end.
std::string Lines(int n, size_t value_size) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-" + std::to_string(i) + ": " + std::string(value_size, 'v') + "\r\n";
  return out;
}

TEST(ProxyClientHeaders, HeaderIsBoundedInLinesAndBytes) {
  ProxyLogCapture log;
  const size_t kMax = KVEL_PROXY_MAX_HEADER_BYTES;
  const int kLines = KVEL_PROXY_MAX_HEADER_LINES;
  const struct {
    std::string text;
    bool endless;
    int rc;
    int entries;
  } cases[] = {
      // The empty line counts: 99 entries and the end fill the 100 lines.
      {Lines(kLines - 1, 4) + "\r\n", false, 0, kLines - 1},
      {Lines(kLines, 4) + "\r\n", false, -1, kLines},
      // 8 lines of 8000 bytes are under 64 KiB; a ninth one is not.
      {Lines(8, 7990) + "\r\n", false, 0, 8},
      {Lines(9, 7990) + "\r\n", false, -1, 8},
      // A proxy that never ends its header.
      {"Server: x\r\n", true, -1, kLines},
  };
  ASSERT_LE(Lines(8, 7990).size() + 2, kMax);
  ASSERT_GT(Lines(9, 7990).size(), kMax);
  for (const auto& k : cases) {
    int entries = -1;
    EXPECT_EQ(k.rc, ParseHeader(k.text, k.endless, &entries)) << k.text.size();
    EXPECT_EQ(k.entries, entries) << k.text.size();
  }
  // The long headers can break either limit, so either message will do.
  EXPECT_TRUE(ProxyLogCapture::Contains("HTTP header too long") ||
              ProxyLogCapture::Contains("HTTP header line too long"));
}

TEST_F(ProxyClientTest, ProxyWithAnEndlessHeaderFailsTheConnection) {
  int fd = testsupport::BindLoopback();
  ASSERT_GE(fd, 0);
  int port = testsupport::PortOf(fd);
  ASSERT_GT(port, 0);
  ASSERT_EQ(0, listen(fd, 4));
  std::thread proxy([fd] {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)!recv(c, buf, sizeof(buf), 0);  // the CONNECT request
    std::string out = "HTTP/1.1 200 Connection established\r\n";
    // The status line goes out first, then a new Via line on each turn. The loop ends when the
    // client closes its side and send fails; the count only stops it from running on if the client
    // never does.
    for (int i = 0; i < 100000 && send(c, out.data(), out.size(), MSG_NOSIGNAL) > 0; ++i)
      out = "Via: 1.1 proxy-" + std::to_string(i) + "\r\n";
    close(c);
  });
  // The status line says 200, yet the connection must fail, because the header behind it never
  // ends.
  EXPECT_EQ(-1, Connect(port, echo.port(), PROXY_NO_AUTH).rc);
  // Comes before close, as the thread uses `fd` in accept.
  proxy.join();
  close(fd);
  EXPECT_TRUE(ProxyLogCapture::Contains("HTTP header too long"));
}

TEST(ProxyClientHeaders, Base64RoundTripWithoutLineBreaks) {
  std::string data(300, '\xAB');
  char* b64 = nullptr;
  // 300 bytes are 100 groups of three, each giving four characters, so the text has 400 and no
  // padding. That is long enough to show any line wrapping, which would break an HTTP header.
  ASSERT_EQ(400, ToBase64(&b64, data.data(), static_cast<int>(data.size())));
  EXPECT_EQ(nullptr, strchr(b64, '\n'));
  char* back = nullptr;
  ASSERT_EQ(300, FromBase64(&back, b64));
  EXPECT_EQ(0, memcmp(back, data.data(), 300));
  free(b64);
  free(back);
  // Spaces and "!" are outside the Base64 alphabet. `back` was freed above and is not used after
  // this failure.
  EXPECT_EQ(-1, FromBase64(&back, "not base64!"));
}

}  // namespace
