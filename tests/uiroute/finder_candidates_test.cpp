// The connection finder's candidate lists, address rules and records, without a peer: what
// the user typed, the lookup service's replies as JSON fixtures, the comparison with a stored
// connection, and the result's text form.
#include <netinet/in.h>

#include <string>
#include <vector>

#include "conn-finder.h"
#include "uiroute_env.h"

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new UiRouteEnv);

std::string Text(const ConnCandidateList& list) {
  std::string s;
  for (const ConnCandidate& c : list) {
    char buf[160];
    // snprintf cuts an entry that does not fit in buf, so beyond that length two different
    // addresses could compare equal.
    snprintf(buf, sizeof(buf), "(%s, %d, 0x%x) ", c.ip.c_str(), c.port, static_cast<unsigned>(c.method));
    s += buf;
  }
  return s;
}

ConnCandidateList List(std::initializer_list<ConnCandidate> l) { return ConnCandidateList(l); }

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so work only in void
// functions. After a parse error the test goes on with whatever the reader left in v.
Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << text;
  return v;
}

TEST(FinderCandidates, WhatTheUserTyped) {
  struct Case {
    const char* address;
    ConnCandidateList want;
  } cases[] = {
      {"192.168.1.5", List({{"192.168.1.5", 6690, 0x1}, {"192.168.1.5", 6690, 0x3}})},
      {"192.168.1.5:7000", List({{"192.168.1.5", 7000, 0x1}, {"192.168.1.5", 7000, 0x3}})},
      // A port of 0 keeps the default.
      {"192.168.1.5:0", List({{"192.168.1.5", 6690, 0x1}, {"192.168.1.5", 0, 0x3}})},
      {"10.0.0.1", List({{"10.0.0.1", 6690, 0x1}, {"10.0.0.1", 6690, 0x3}})},
      {"172.16.0.1", List({{"172.16.0.1", 6690, 0x1}, {"172.16.0.1", 6690, 0x3}})},
      {"172.31.255.1", List({{"172.31.255.1", 6690, 0x1}, {"172.31.255.1", 6690, 0x3}})},
      {"172.32.0.1", List({{"172.32.0.1", 6690, 0x2}, {"172.32.0.1", 6690, 0x3}})},
      {"127.0.0.1:8001", List({{"127.0.0.1", 8001, 0x2}, {"127.0.0.1", 8001, 0x3}})},
      // Link-local counts as global; only fc00::/7 is private. No resolved candidate: the
      // text before the last ':' is no host.
      {"fe80::1", List({{"fe80:0:0:0:0:0:0:1", 6690, 0x2}})},
      {"fd00::5", List({{"fd00:0:0:0:0:0:0:5", 6690, 0x1}})},
      {"fc12:3::", List({{"fc12:3:0:0:0:0:0:0", 6690, 0x1}})},
      {"[fd00::5]", List({{"fd00:0:0:0:0:0:0:5", 6690, 0x1}})},
      {"[fd00::5]:8000", List({{"fd00:0:0:0:0:0:0:5", 8000, 0x1}})},
      {"[2001:DB8::1]:443", List({{"2001:db8:0:0:0:0:0:1", 443, 0x2}})},
      {"::ffff:192.168.1.5", List({{"0:0:0:0:0:ffff:c0a8:105", 6690, 0x2}})},
      {"fd00::10.0.0.1", List({{"fd00:0:0:0:0:0:a00:1", 6690, 0x1}})},
      // Names: "localhost" resolves, ".invalid" never does.
      {"localhost", List({{"127.0.0.1", 6690, 0x3}})},
      {"localhost:7010", List({{"127.0.0.1", 7010, 0x3}})},
      {"localhost:", List({{"127.0.0.1", 6690, 0x3}})},
      {"nas.invalid", List({})},
      {"nas.test:abc", List({})},
      {"localhost:99999", List({})},
      {"nas-07", List({})},
      {"", List({})},
      {"256.1.1.1", List({})},
      // The resolver takes the short dotted forms of inet_aton.
      {"1.2.3", List({{"1.2.0.3", 6690, 0x3}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ConnFinder f;
    ConnCandidateList got;
    f.GetDirectCandidates(c.address, got);
    // The resolver may add ::1 for localhost where the hosts file has it.
    ConnCandidateList v4;
    // Only the resolver's short spelling is dropped. IPv6 literals come out with their zeros
    // written out, as in "fd00:0:0:0:0:0:0:5", so this filter cannot hide one of them.
    for (const ConnCandidate& x : got)
      if (x.ip != "::1") v4.push_back(x);
    EXPECT_EQ(Text(c.want), Text(v4));
  }
  // These lines stem from different rows of the table, so they are looked for after the loop.
  EXPECT_TRUE(UiRouteEnv::Logged("try domain name: not a valid domain name (nas.test:abc)"));
  EXPECT_TRUE(UiRouteEnv::Logged("invalid port: abc"));
  EXPECT_TRUE(UiRouteEnv::Logged("ip '192.168.1.5' is recognized as a local address"));
  EXPECT_TRUE(UiRouteEnv::Logged("ip '172.32.0.1' is recognized as a global address"));
  EXPECT_TRUE(UiRouteEnv::Logged("add 192.168.1.5:7000 to test"));
  EXPECT_TRUE(UiRouteEnv::Logged("ip 'nas.invalid' is not a IPv4 address"));
  EXPECT_TRUE(UiRouteEnv::Logged("ip 'nas.invalid' is not a IPv6 address"));
  EXPECT_TRUE(UiRouteEnv::Logged("resolve localhost -> 127.0.0.1 with port 7010"));
  // The expected text stops after the colon, which leaves the wording of the resolver's error
  // open.
  EXPECT_TRUE(UiRouteEnv::Logged("getaddrinfo(nas.invalid): "));
}

TEST(FinderCandidates, HostAndPortAndRelayIds) {
  // In rows with ok false, host and port are only fillers: the loop does not compare them, so
  // nothing is fixed about the outputs of a refused text.
  struct Split {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } splits[] = {
      {"nas.example", true, "nas.example", 6690}, {"nas.example:7000", true, "nas.example", 7000},
      {"nas.example:", true, "nas.example", 6690}, {"a:b:7001", true, "a:b", 7001},
      {"nas.example:7x", false, "", 0},            {"nas.example:-1", false, "", 0},
      {"nas.example:65535", true, "nas.example", 65535}, {"nas.example:65536", false, "", 0},
      {"nas.example:0000000000007", false, "", 0},
  };
  for (const Split& s : splits) {
    SCOPED_TRACE(s.text);
    std::string host;
    // Starts at the default, so "nas.example" and "nas.example:" pass when the call leaves the
    // caller's port alone.
    int port = 6690;
    // The split is at the last colon: "a:b:7001" gives host "a:b" and port 7001. The port must be
    // digits up to 65535, and the row with thirteen digits is refused although its value is just
    // 7, so the length of the text counts too.
    EXPECT_EQ(s.ok, ConnFinder::SplitHostPort(s.text, host, port));
    if (s.ok) {
      EXPECT_EQ(s.host, host);
      EXPECT_EQ(s.port, port);
    }
  }
  // Letters of either case, digits and hyphens pass, and a lone hyphen is enough.
  for (const char* ok : {"nas-07", "A", "0", "Relay-ID-1-2-3", "-"}) EXPECT_TRUE(ConnFinder::IsValidServerId(ok)) << ok;
  // The escapes are the two UTF-8 bytes of one accented letter, so bytes outside ASCII are
  // refused. The dot and colon are refused as well, which keeps IPv4 addresses and host:port texts
  // from passing as relay IDs.
  for (const char* bad : {"", "bad_id.invalid", "nas 1", "nas.1", "nas/1", "n\xc3\xa4s", "nas:1", "nas@x"})
    EXPECT_FALSE(ConnFinder::IsValidServerId(bad)) << bad;
}

TEST(FinderCandidates, AddressText) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(6690);
  inet_pton(AF_INET, "192.168.1.5", &a.sin_addr);
  std::string text;
  ASSERT_TRUE(ConnFinder::SockaddrToString(reinterpret_cast<sockaddr*>(&a), sizeof(a), text));
  EXPECT_EQ("192.168.1.5", text) << "the address alone, without the port";
  sockaddr_in6 b = {};
  b.sin6_family = AF_INET6;
  // A port is set here too, so the exact comparison below also shows that it stays out of the IPv6
  // text.
  b.sin6_port = htons(6690);
  // The scope goes behind a percent sign as a number, not as an interface name, so index 2 gives
  // "fe80::1%2" whatever the machine calls its interfaces. The address keeps its short form here,
  // unlike the IPv6 literals in the candidate lists.
  b.sin6_scope_id = 2;
  inet_pton(AF_INET6, "fe80::1", &b.sin6_addr);
  ASSERT_TRUE(ConnFinder::SockaddrToString(reinterpret_cast<sockaddr*>(&b), sizeof(b), text));
  EXPECT_EQ("fe80::1%2", text);
  // No address at all is an ordinary failure that returns false.
  EXPECT_FALSE(ConnFinder::SockaddrToString(nullptr, 0, text));
}

// The lookup reply's addresses: ports from "service", DDNS first, then the interfaces (not
// "ppp" ones), then "external".
TEST(FinderCandidates, FromTheLookupReply) {
  // A fragment without outer braces, joined with each row's "service" below. "pppoe-wan" shows
  // that the name is matched by its beginning, and eth1 carries a port of its own inside "ip".
  const std::string server = R"(
    "server": {
      "serverID": "srv-1",
      "ddns": "localhost",
      "interface": [
        {"name": "eth0", "ip": "192.168.1.5", "ipv6": [{"address": "fd00::5"}, {"address": "2001:db8::7"}]},
        {"name": "ppp0", "ip": "10.9.9.9", "ipv6": [{"address": "fd00::9"}]},
        {"name": "pppoe-wan", "ip": "10.9.9.10"},
        {"name": "eth1", "ip": "172.32.0.9:7100"}
      ],
      "external": {"ip": "203.0.113.7", "ipv6": [{"address": "2001:db8::8"}]}
    })";
  auto want = [](int lan, int wan) {
    return List({{"127.0.0.1", wan, 0x103},
                 {"192.168.1.5", lan, 0x101},
                 {"fd00:0:0:0:0:0:0:5", lan, 0x101},
                 {"2001:db8:0:0:0:0:0:7", lan, 0x102},
                 {"172.32.0.9", 7100, 0x102},
                 {"203.0.113.7", wan, 0x102},
                 {"2001:db8:0:0:0:0:0:8", wan, 0x102}});
  };
  // lan is "port", or 6690 when that is missing. wan is "ext_port", 6690 when it is missing, and
  // the lan port when it is 0. In the last row 72537 counts as missing, so lan is 6690 and the 0
  // makes wan 6690 too; a value cut to 16 bits would show up as 7001.
  struct Case {
    const char* name;
    std::string service;
    int lan, wan;
  } cases[] = {
      {"no ext_port", R"("service": {"port": 7001})", 7001, 6690},
      {"ext_port 0", R"("service": {"port": 7001, "ext_port": 0})", 7001, 7001},
      {"ext_port 7002", R"("service": {"port": 7001, "ext_port": 7002})", 7001, 7002},
      {"no service", R"("other": 1)", 6690, 6690},
      {"empty service", R"("service": {})", 6690, 6690},
      // Ports that are not numbers up to 65535 count as missing.
      {"port as text", R"("service": {"port": "7001", "ext_port": 7002})", 6690, 7002},
      {"port past 65535", R"("service": {"port": 72537, "ext_port": 0})", 6690, 6690},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnFinder f;
    // A leftover entry that is in no expected list, so the comparison fails unless the call
    // empties the list before filling it.
    ConnCandidateList got = List({{"old", 1, 1}});
    EXPECT_EQ(0, f.GetServerInfoCandidates(Parse("{" + server + ", " + c.service + "}"), got));
    // Despite its name this keeps the IPv6 addresses of the fixture; only the ::1 that "localhost"
    // may resolve to is left out.
    ConnCandidateList v4;
    for (const ConnCandidate& x : got)
      if (x.ip != "::1") v4.push_back(x);
    EXPECT_EQ(Text(want(c.lan, c.wan)), Text(v4));
  }
}

// JsonCpp raises an error when a member is looked up by name in a text, number or array, so the
// code under test has to check each value's type before going deeper. Some replies are well formed
// but still yield nothing, such as one with only a ppp interface or a DDNS name that does not
// resolve.
TEST(FinderCandidates, RepliesWithoutAddressesOrOfTheWrongShape) {
  const char* replies[] = {
      R"({})",
      R"({"server": {"serverID": "srv-1"}})",
      R"({"server": "text"})",
      R"({"server": {"interface": "eth0", "external": [1, 2], "ddns": 7}})",
      R"({"server": {"interface": [1, "x", {"ip": 5}, {"name": 3, "ipv6": "fd00::1"}, {"ipv6": [7, {"address": []}]}]}})",
      R"({"server": {"interface": [{"name": "ppp0", "ip": "192.168.1.5"}]}})",
      R"({"server": {"external": {"ip": "not-an-address", "ipv6": [{"address": "zz::1"}]}}})",
      R"({"server": {"ddns": "ddns.invalid"}, "service": [1]})",
      R"([1, 2])",
      R"("text")",
  };
  for (const char* r : replies) {
    SCOPED_TRACE(r);
    ConnFinder f;
    // The old entry must be gone after a failure as well, so a caller that ignores the -1 does not
    // go on with stale candidates.
    ConnCandidateList got = List({{"old", 1, 1}});
    EXPECT_EQ(-1, f.GetServerInfoCandidates(Parse(r), got));
    EXPECT_TRUE(got.empty()) << Text(got);
  }
}

// The relay and the tunnel are read independently from the same "service" object, and each needs
// both its address and its port. An empty address, a port of 0, a port given as text and a port
// above 65535 each make the pair unusable.
TEST(FinderCandidates, RelayAndTunnelOfAReply) {
  struct Case {
    const char* reply;
    bool relay;
    bool tunnel;
  } cases[] = {
      {R"({"service": {"relay_ip": "198.51.100.3", "relay_port": 7100, "https_ip": "198.51.100.4", "https_port": 443}})", true, true},
      {R"({"service": {"relay_ip": "", "relay_port": 7100, "https_ip": "198.51.100.4", "https_port": 0}})", false, false},
      {R"({"service": {"relay_ip": "198.51.100.3", "https_port": 443}})", false, false},
      {R"({"service": {"relay_ip": "198.51.100.3", "relay_port": "7100", "https_ip": 5, "https_port": 443}})", false, false},
      {R"({"service": {"relay_ip": "198.51.100.3", "relay_port": 70000}})", false, false},
      {R"({"service": "x"})", false, false},
      {R"({})", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    ConnFinder f;
    ConnCandidateList relays;
    EXPECT_EQ(c.relay ? 0 : -1, f.GetRelayConnectionList(Parse(c.reply), relays));
    // The list is compared only on success; 0x105 is the lookup bit 0x100 plus 5 for a relay.
    if (c.relay) {
      EXPECT_EQ(Text(List({{"198.51.100.3", 7100, 0x105}})), Text(relays));
    }
    // A fresh record for each row, whose fields are checked only when parsing succeeds. What a
    // failed parse leaves in it is not fixed here.
    TunnelInfo t;
    EXPECT_EQ(c.tunnel, ConnFinder::ParseTunnelInfo(Parse(c.reply), t));
    if (c.tunnel) {
      EXPECT_TRUE(t.use_tunnel);
      EXPECT_EQ("198.51.100.4", t.tunnel_ip);
      EXPECT_EQ(443, t.tunnel_port);
    }
  }
}

TEST(FinderCandidates, ControlHostAndErrnoTable) {
  // One finder serves the whole test, so each error has to replace the one before it.
  ConnFinder f;
  std::string host;
  EXPECT_EQ(-1, f.GetControlHost(Parse(R"({"errno": 0})"), host));
  EXPECT_EQ(-523, f.getErrorCode());
  EXPECT_EQ("invalid zephrel response (expect env)", f.getErrorMessage());
  EXPECT_EQ(-1, f.GetControlHost(Parse(R"({"env": {"other": 1}})"), host));
  EXPECT_EQ("invalid zephrel response (expect env.control_host)", f.getErrorMessage());
  // An "env" of the wrong type is reported like an "env" without control_host; only a missing
  // "env" has a message of its own.
  EXPECT_EQ(-1, f.GetControlHost(Parse(R"({"env": "x"})"), host));
  EXPECT_EQ("invalid zephrel response (expect env.control_host)", f.getErrorMessage());
  // The host comes back as the reply gives it, with the port still attached.
  EXPECT_EQ(0, f.GetControlHost(Parse(R"({"env": {"control_host": "ctl.example:8080"}})"), host));
  EXPECT_EQ("ctl.example:8080", host);

  // Maps the lookup service's errno to the finder's code and message. Numbers without an entry,
  // here 1 and 10, share -512 and are named in the message, while 0 stands for no error.
  struct Row {
    unsigned lookup_errno;
    int code;
    const char* message;
  } rows[] = {
      {2, -513, "zephrel: authentication failure"},
      {4, -515, "zephrel: invalid server id"},
      {7, -519, "zephrel: tunnel is already established"},
      {9, -518, "zephrel: invalid input"},
      {12, -521, "zephrel: timeout during requesting a tunnel"},
      {1, -512, "unknown error code 1"},
      {10, -512, "unknown error code 10"},
      {0, 0, ""},
  };
  for (const Row& r : rows) {
    // Plants an error first, so the row for errno 0 proves that the call clears an old error and
    // does not merely leave a clean finder alone.
    f.setError(-1, "before");
    f.SetErrorByErrno(r.lookup_errno);
    EXPECT_EQ(r.code, f.getErrorCode()) << r.lookup_errno;
    EXPECT_EQ(r.message, f.getErrorMessage()) << r.lookup_errno;
  }
  ProxyInfo p;
  EXPECT_EQ(-1, loadProxyInfo(p));
  // After the failure the record must still equal a default one, with nothing half filled in.
  EXPECT_EQ(ProxyInfo(), p);
}

// A stored connection against a finder's route: address, port and method always; the proxy's
// address and port only under the proxy bit; the tunnel only under the tunnel bit.
TEST(FinderRecords, ConnectionChanged) {
  // Proxy and tunnel are both switched on in the stored entry for each row, so only the method
  // word decides whether they are compared.
  ConnectionEntry stored;
  stored.connection_info.server_ip = "198.51.100.3";
  stored.connection_info.server_port = 7100;
  stored.proxy_info.use_proxy = true;
  stored.proxy_info.proxy_ip = "10.0.0.8";
  stored.proxy_info.proxy_port = 3128;
  stored.tunnel_info.use_tunnel = true;
  stored.tunnel_info.tunnel_ip = "198.51.100.4";
  stored.tunnel_info.tunnel_port = 443;

  // The route's proxy and tunnel records, as a search leaves them in the finder.
  struct FinderState {
    std::string proxy_ip;
    uint16_t proxy_port;
    bool use_tunnel;
    std::string tunnel_ip;
    uint16_t tunnel_port;
  };
  // Repeats the stored proxy and tunnel values. A row that uses it can differ only in address,
  // port or method, and the other rows change a single record.
  const FinderState same = {"10.0.0.8", 3128, true, "198.51.100.4", 443};
  // In the method word 0x10 is the proxy bit and 0x20 the tunnel bit, so 0x135 compares both
  // records. want is 1 for changed and 0 for unchanged. With the tunnel bit set, "tunnel switched
  // off" counts as a change although address and port still match.
  struct Case {
    const char* name;
    std::string ip;
    int port;
    int method;
    int stored_mode;
    FinderState finder;
    int want;
  } cases[] = {
      {"all equal, plain relay", "198.51.100.3", 7100, 0x105, 0x105, same, 0},
      {"other address", "198.51.100.9", 7100, 0x105, 0x105, same, 1},
      {"other port", "198.51.100.3", 7101, 0x105, 0x105, same, 1},
      {"other method", "198.51.100.3", 7100, 0x125, 0x105, same, 1},
      {"proxy differs without the proxy bit", "198.51.100.3", 7100, 0x105, 0x105, {"10.0.0.9", 8080, true, "198.51.100.4", 443}, 0},
      {"proxy address differs", "198.51.100.3", 7100, 0x115, 0x115, {"10.0.0.9", 3128, true, "198.51.100.4", 443}, 1},
      {"proxy port differs", "198.51.100.3", 7100, 0x115, 0x115, {"10.0.0.8", 8080, true, "198.51.100.4", 443}, 1},
      {"proxy equal", "198.51.100.3", 7100, 0x115, 0x115, same, 0},
      {"tunnel differs without the tunnel bit", "198.51.100.3", 7100, 0x115, 0x115, {"10.0.0.8", 3128, false, "", 0}, 0},
      {"tunnel equal", "198.51.100.3", 7100, 0x125, 0x125, same, 0},
      {"tunnel address differs", "198.51.100.3", 7100, 0x125, 0x125, {"10.0.0.8", 3128, true, "198.51.100.5", 443}, 1},
      {"tunnel port differs", "198.51.100.3", 7100, 0x125, 0x125, {"10.0.0.8", 3128, true, "198.51.100.4", 8443}, 1},
      {"tunnel switched off", "198.51.100.3", 7100, 0x125, 0x125, {"10.0.0.8", 3128, false, "198.51.100.4", 443}, 1},
      {"proxy and tunnel, proxy differs", "198.51.100.3", 7100, 0x135, 0x135, {"10.0.0.9", 3128, true, "198.51.100.4", 443}, 1},
      {"proxy and tunnel equal", "198.51.100.3", 7100, 0x135, 0x135, same, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the c_mode of one row does not leak into the next.
    ConnectionEntry entry = stored;
    entry.connection_info.c_mode = c.stored_mode;
    ConnFinderResult r;
    r.ip = c.ip;
    r.port = c.port;
    r.method = c.method;
    ProxyInfo route_proxy;
    // Fixed for all rows: the table varies only the proxy's address and port, never its switch.
    route_proxy.use_proxy = true;
    route_proxy.proxy_ip = c.finder.proxy_ip;
    route_proxy.proxy_port = c.finder.proxy_port;
    TunnelInfo route_tunnel;
    route_tunnel.use_tunnel = c.finder.use_tunnel;
    route_tunnel.tunnel_ip = c.finder.tunnel_ip;
    route_tunnel.tunnel_port = c.finder.tunnel_port;
    EXPECT_EQ(c.want, isConnectionChanged(entry, route_proxy, route_tunnel, r));
  }
}

TEST(FinderRecords, ResultText) {
  ConnFinderResult r;
  r.ip = "127.0.0.1";
  r.port = 7000;
  // Sets four things at once: 0x100 lookup service, 0x20 tunnel, 0x10 proxy and 5 for relay. The
  // text prints the word in decimal, 256 + 32 + 16 + 5 = 309, and the flags as 0 or 1.
  r.method = 0x135;
  r.proto_version = 70;
  r.database_id = "DB-1";
  r.server_id = "srv-1";
  EXPECT_EQ(
      "{ip: 127.0.0.1, port: 7000, proto_version: 70, database_id: DB-1, server_id: srv-1, method: 309, "
      "isZephrel: 1, isProxyConnect: 1, isTunnelConnect: 1, isRelayConnect: 1, isLANConnect: 0, "
      "isWANConnect: 0, isDNConnect: 0}",
      r.toString());
  // A result that was never filled in still prints each field, with empty texts and zeros.
  EXPECT_EQ(
      "{ip: , port: 0, proto_version: 0, database_id: , server_id: , method: 0, isZephrel: 0, "
      "isProxyConnect: 0, isTunnelConnect: 0, isRelayConnect: 0, isLANConnect: 0, isWANConnect: 0, "
      "isDNConnect: 0}",
      ConnFinderResult().toString());
}

// The low digit is a number, not a set of bits: 0x3 is a DN connection and neither LAN nor WAN,
// though 3 is 1 | 2, and 0x105 is a relay and not LAN. The higher bits are independent, so 0x112
// is WAN, proxy and lookup service together. A word of 0 matches no predicate.
TEST(FinderRecords, MethodWordPredicates) {
  struct Row {
    unsigned method;
    bool lan, wan, dn, punch, relay, proxy, tunnel, zephrel;
  } rows[] = {
      {0x1, 1, 0, 0, 0, 0, 0, 0, 0},   {0x2, 0, 1, 0, 0, 0, 0, 0, 0},   {0x3, 0, 0, 1, 0, 0, 0, 0, 0},
      {0x13, 0, 0, 1, 0, 0, 1, 0, 0},  {0x101, 1, 0, 0, 0, 0, 0, 0, 1}, {0x112, 0, 1, 0, 0, 0, 1, 0, 1},
      {0x104, 0, 0, 0, 1, 0, 0, 0, 1}, {0x105, 0, 0, 0, 0, 1, 0, 0, 1}, {0x125, 0, 0, 0, 0, 1, 0, 1, 1},
      {0x135, 0, 0, 0, 0, 1, 1, 1, 1}, {0x0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    // The trace prints the word in decimal, so a failure in the 0x135 row is reported as 309.
    SCOPED_TRACE(r.method);
    EXPECT_EQ(r.lan, isLANConnect(r.method));
    EXPECT_EQ(r.wan, isWANConnect(r.method));
    EXPECT_EQ(r.dn, isDNConnect(r.method));
    EXPECT_EQ(r.punch, isHolePunchConnect(r.method));
    EXPECT_EQ(r.relay, isRelayConnect(r.method));
    EXPECT_EQ(r.proxy, isProxyConnect(r.method));
    EXPECT_EQ(r.tunnel, isTunnelConnect(r.method));
    EXPECT_EQ(r.zephrel, isZephrel(r.method));
  }
}

}  // namespace
