/*
 * Turns what the user typed, an address or a server id, into a route that answered a connection
 * test. Input that parses or resolves as an address is tested directly and the search ends there,
 * whatever the outcome. Otherwise the lookup service is asked about the id, and its reply feeds
 * stages tried in turn: the NAS's own addresses, hole punching, the relay server, and the relay
 * through the tunnel service. The first stage that succeeds fills the result and records the
 * server id, proxy and tunnel in the finder, where callers read them afterwards. Failures leave an
 * error code and message in the same object, so one finder holds the state of one search at a
 * time.
 */
#include "conn-finder.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "autoconn-log.h"
#include "autoconn-worker.h"
#include "io/net.h"
#include "lookup-service-client.h"
#include "win32.h"

using DedarApplication::Net;

namespace {

// ---- reading replies: a key of the wrong type counts as missing, never as a throw ----------

const Json::Value& Member(const Json::Value& v, const char* key) {
  // Static because the function returns a reference, which must outlive the call. The null value
  // is itself no object, so nested calls such as Member(Member(info, "server"), "serverID") fall
  // through to null when an outer key is missing.
  static const Json::Value null_value;
  if (!v.isObject() || !v.isMember(key)) return null_value;
  return v[key];
}

bool Has(const Json::Value& v, const char* key) { return v.isObject() && v.isMember(key); }

std::string StringOf(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

// An unsigned number (a negative integer wraps as the service's unsigned field would).
bool UnsignedOf(const Json::Value& v, unsigned& out) {
  // Tested before isInt, so non-negative numbers take this branch and only negative ones reach the
  // cast below. Strings, null and fractions match neither and leave out untouched.
  if (v.isUInt()) {
    out = v.asUInt();
    return true;
  }
  if (v.isInt()) {
    out = static_cast<unsigned>(v.asInt());
    return true;
  }
  return false;
}

// A port of a reply: a number up to 65535. Anything else counts as missing, so that a value
// past 65535 never becomes another port when it is cut to 16 bits.
bool PortOf(const Json::Value& v, int& out) {
  unsigned u;
  // A negative number is refused here too: -1 wraps to 4294967295, which is past the limit. Port 0
  // is accepted, so callers that can't use it check for it themselves. On failure out keeps the
  // caller's default.
  if (!UnsignedOf(v, u) || u > 65535) return false;
  out = static_cast<int>(u);
  return true;
}

using autoconn::Printable;

std::string Styled(const Json::Value& v) { return v.toStyledString(); }

const ustring& Log() { return autoconn::LogComponent(); }

// An address literal's candidate: LAN when the address is local, WAN otherwise.
void AddLiteralCandidate(const std::string& ip, int port, bool local, int kind_base, ConnCandidateList& list) {
  // The kind is added to kind_base, which is 0 for an address the user typed and
  // CONN_METHOD_ZEPHREL for one from the lookup service. A local address thus becomes 0x1 or
  // 0x101, a global one 0x2 or 0x102.
  ConnCandidate c;
  c.ip = ip;
  c.port = port;
  if (local) {
    TLOG(DEBUG, Log(), "ip '%s' is recognized as a local address\n", c.ip.c_str());
    c.method = kind_base | CONN_METHOD_LAN;
  } else {
    TLOG(DEBUG, Log(), "ip '%s' is recognized as a global address\n", c.ip.c_str());
    c.method = kind_base | CONN_METHOD_WAN;
  }
  TLOG(DEBUG, Log(), "add %s:%u to test\n", c.ip.c_str(), static_cast<unsigned>(c.port));
  list.push_back(c);
}

}  // namespace

// ---- state ------------------------------------------------------------------------------

ConnFinder::ConnFinder()
    : use_https(false), punchd_port(-1), test_timeout(0), error_code(0) {}

ConnFinder::~ConnFinder() {}

// Keeps its own copy, so later changes to the caller's object have no effect until this is called
// again. Whether the pointer is set decides if the tests go through a proxy.
void ConnFinder::setProxy(const ProxyInfo& p) { proxy.reset(new ProxyInfo(p)); }

void ConnFinder::clearProxy() { proxy.reset(); }

void ConnFinder::setPunchdPort(int port, const std::string& token) {
  punchd_port = port;
  punchd_token = token;
}

void ConnFinder::setError(int code, const std::string& message) {
  error_code = code;
  error_message = message;
}

void ConnFinder::clearError() {
  error_code = 0;
  error_message.clear();
}

// Clears what the last search recorded but keeps the settings (proxy, HTTPS, hole-punching port
// and token, timeout), so the same finder can search again.
void ConnFinder::Reset() {
  proxy_info.clear();
  tunnel_info.clear();
  server_id.clear();
  clearError();
}

// Called only once a stage has succeeded. It overwrites all the recorded parts together, so that
// nothing from an earlier route survives: a null tunnel clears the tunnel and a missing proxy
// clears the proxy.
void ConnFinder::RecordRoute(const std::string& id, const TunnelInfo* tunnel) {
  server_id = id;
  if (proxy) {
    proxy_info = *proxy;
    // The recorded copy is marked as an explicitly configured proxy, whatever the flags in the
    // settings say.
    proxy_info.use_proxy = true;
    proxy_info.use_sys_proxy = false;
  } else {
    proxy_info.clear();
  }
  if (tunnel != nullptr) {
    tunnel_info = *tunnel;
  } else {
    tunnel_info.clear();
  }
  // A search can succeed with an error still set, for example when the global host answered with
  // an errno and a site then knew the id. Clearing it here keeps a success from carrying that
  // error.
  clearError();
}

void ConnFinder::SetErrorByErrno(unsigned lookup_errno) {
  int code = 0;
  std::string message;
  LookupErrnoToError(lookup_errno, code, message);
  setError(code, message);
}

// ---- the search ---------------------------------------------------------------------------

int ConnFinder::FindConnection(const std::string& address, ConnFinderResult& result) {
  // 1
  Reset();
  result.clear();

  // 2, 3
  ConnCandidateList direct;
  // An empty list means that the input is neither a literal nor a resolvable name, and only then
  // is it taken for a server id. An id that happens to resolve as a host name is therefore treated
  // as an address, and if its tests fail the lookup service is not asked.
  GetDirectCandidates(address, direct);
  if (!direct.empty()) {
    if (TestCandidates(direct, std::string(), nullptr, result) == 0) {
      TLOG(INFO, Log(), "connect to %s:%u, method = %x\n", result.ip.c_str(),
              static_cast<unsigned>(result.port), static_cast<unsigned>(result.method));
      // A direct route has no server id: the tests got an empty expected id, and an empty one is
      // recorded.
      RecordRoute(std::string(), nullptr);
      return 0;
    }
    setError(CONN_FINDER_ERR_CONNECT, "failed to connect server address " + address);
    return -1;
  }

  // 4
  if (!IsValidServerId(address)) {
    // A domain name that did not resolve normally ends here, since the dot in "nas.example" is not
    // allowed in an id.
    setError(CONN_FINDER_ERR_INVALID_NAME, "invalid domain name " + address);
    return -1;
  }

  // 5
  Json::Value info;
  // GetServerInfo has already set the error for its failure, so it is passed on unchanged.
  if (GetServerInfo(address, info) != 0) {
    TLOG(ERR, Log(), "GetServerInfo(%s) failed\n", address.c_str());
    return -1;
  }

  // 6
  std::string control_host;
  if (GetControlHost(info, control_host) != 0) {
    TLOG(ERR, Log(), "Cannot get control server info from response. \n'%s'\n", Styled(info).c_str());
    return -1;
  }
  TLOG(INFO, Log(), "Zephrel: Got control server '%s'\n", Printable(control_host).c_str());

  // 7
  const std::string id = StringOf(Member(Member(info, "server"), "serverID"));

  // 8
  ConnCandidateList candidates;
  // With no candidates the && skips the test. Neither outcome returns, because a failure here only
  // means that the next stage is tried.
  if (GetServerInfoCandidates(info, candidates) == 0 &&
      TestCandidates(candidates, id, nullptr, result) == 0) {
    TLOG(INFO, Log(), "connect to %s:%u, method = %x\n", result.ip.c_str(), static_cast<unsigned>(result.port),
            static_cast<unsigned>(result.method));
    RecordRoute(id, nullptr);
    return 0;
  }

  // 9
  if (TryHolePunching(id, result) == 0) {
    // The result holds the local end of the punched path, not the address of the NAS, and its
    // method is 0x104.
    TLOG(INFO, Log(), "connect to %s:%u, method = %x\n", result.ip.c_str(), static_cast<unsigned>(result.port),
            static_cast<unsigned>(result.method));
    RecordRoute(id, nullptr);
    return 0;
  }

  // 10
  ConnCandidateList relays;
  // The first reply may already name a relay, which saves the request to the control host. If not,
  // a tunnel is requested and the relay is read from that second reply.
  if (GetRelayConnectionList(info, relays) == 0) {
    TLOG(INFO, Log(), "tunnel info already fetched from server id %s\n", Printable(id).c_str());
  } else {
    TLOG(DEBUG, Log(), "requesting tunnel with server id %s from '%s'\n", Printable(id).c_str(),
            Printable(control_host).c_str());
    Json::Value reply2;
    if (ZephrelRequestTunnel(id, control_host, reply2) != 0) {
      TLOG(ERR, Log(), "Failed in ZephrelRequestTunnel: '%s' '%s'\n", Printable(id).c_str(),
              Printable(control_host).c_str());
    } else if (GetRelayConnectionList(reply2, relays) != 0) {
      TLOG(ERR, Log(), "Failed in GetRelayConnectionList from server response.\n");
    } else {
      TLOG(INFO, Log(), "Successfully request tunnel with server id %s from '%s'\n", Printable(id).c_str(),
              Printable(control_host).c_str());
      // The tunnel stage below reads its endpoint from info, so info must be the same reply that
      // the relay came from.
      info = reply2;
    }
  }

  // 11
  if (!relays.empty() && TestCandidates(relays, id, nullptr, result) == 0) {
    // This relay was reached without the tunnel service, so its method is 0x105, plus 0x10 with a
    // proxy.
    TLOG(INFO, Log(), "connect to %s:%u, method = %x\n", result.ip.c_str(), static_cast<unsigned>(result.port),
            static_cast<unsigned>(result.method));
    RecordRoute(id, nullptr);
    return 0;
  }

  // 12
  TunnelInfo tunnel;
  // Tries the same relay again, now through the tunnel, which adds 0x20 to the method: 0x105
  // becomes 0x125. An empty list or a reply without a tunnel endpoint skips the stage.
  if (!relays.empty() && ParseTunnelInfo(info, tunnel) && TestCandidates(relays, id, &tunnel, result) == 0) {
    TLOG(INFO, Log(), "connect to %s:%u through tunnel %s:%u, method = %x\n", result.ip.c_str(),
            static_cast<unsigned>(result.port), tunnel.tunnel_ip.c_str(), static_cast<unsigned>(tunnel.tunnel_port),
            static_cast<unsigned>(result.method));
    RecordRoute(id, &tunnel);
    return 0;
  }

  // 13
  result.clear();
  setError(CONN_FINDER_ERR_CONNECT, "Cannot connect to server, we've tried our best.");
  return -1;
}

// ---- candidates -------------------------------------------------------------------------

bool ConnFinder::AddIPv4Candidate(const std::string& text, int port, int kind_base, ConnCandidateList& list) {
  unsigned ip[4];
  // Stays -1 unless the parser reports a port in the text. Only a value above 0 replaces the port
  // passed in, so a literal without a port, or with port 0, uses the caller's.
  int literal_port = -1;
  if (Net::ParseIPv4(text.c_str(), ip, &literal_port) != 0) {
    TLOG(INFO, Log(), "ip '%s' is not a IPv4 address\n", Printable(text).c_str());
    return false;
  }
  char buf[32];
  // The address is written out again from the parsed numbers, so that a port in the text does not
  // end up in the candidate's ip.
  snprintf(buf, sizeof(buf), "%d.%d.%d.%d", static_cast<int>(ip[0]), static_cast<int>(ip[1]), static_cast<int>(ip[2]),
           static_cast<int>(ip[3]));
  AddLiteralCandidate(buf, literal_port > 0 ? literal_port : port, Net::IsLocalAddressv4(ip), kind_base, list);
  return true;
}

bool ConnFinder::AddIPv6Candidate(const std::string& text, int port, int kind_base, ConnCandidateList& list) {
  unsigned ip[8];
  int literal_port = -1;
  if (Net::ParseIPv6(text.c_str(), ip, &literal_port) != 0) {
    TLOG(DEBUG, Log(), "ip '%s' is not a IPv6 address\n", Printable(text).c_str());
    return false;
  }
  char buf[64];
  // Writes all eight groups without shortening, so ::1 becomes 0:0:0:0:0:0:0:1. Eight groups of
  // four digits and seven colons take 39 characters, which fits the buffer.
  snprintf(buf, sizeof(buf), "%x:%x:%x:%x:%x:%x:%x:%x", ip[0], ip[1], ip[2], ip[3], ip[4], ip[5], ip[6], ip[7]);
  AddLiteralCandidate(buf, literal_port > 0 ? literal_port : port, Net::IsLocalAddressv6(ip), kind_base, list);
  return true;
}

void ConnFinder::AddDomainNameCandidates(const std::string& text, ConnCandidateList& list) {
  std::string host;
  // SplitHostPort writes the port only when the text contains one, so the default has to be set
  // first.
  int port = kDefaultPort;
  if (!SplitHostPort(text, host, port)) {
    TLOG(DEBUG, Log(), "try domain name: not a valid domain name (%s)\n", Printable(text).c_str());
    return;
  }
  ResolveCandidates(host, port, true, list);
}

void ConnFinder::GetDirectCandidates(const std::string& address, ConnCandidateList& list) {
  AddIPv4Candidate(address, kDefaultPort, 0, list);
  AddIPv6Candidate(address, kDefaultPort, 0, list);
  AddDomainNameCandidates(address, list);
}

int ConnFinder::GetServerInfoCandidates(const Json::Value& info, ConnCandidateList& list) {
  list.clear();
  // 1
  int lan_port = kDefaultPort;
  int wan_port = kDefaultPort;
  const Json::Value& service = Member(info, "service");
  if (Has(info, "service")) {
    PortOf(Member(service, "port"), lan_port);
    int ext = 0;
    // An ext_port of 0 stands for the same port as inside. With port 5001, ext_port 8443 gives
    // 8443 and ext_port 0 gives 5001, which is why lan_port must be read first. An absent ext_port
    // leaves the default.
    if (PortOf(Member(service, "ext_port"), ext)) wan_port = ext != 0 ? ext : lan_port;
  }
  const Json::Value& server = Member(info, "server");
  // 2
  const std::string ddns = StringOf(Member(server, "ddns"));
  if (!ddns.empty()) ResolveCandidates(ddns, wan_port, false, list);
  // 3
  const Json::Value& interfaces = Member(server, "interface");
  if (interfaces.isArray()) {
    for (const Json::Value& nic : interfaces) {
      // Skips the whole interface, its IPv6 addresses included. A missing name reads as an empty
      // string, which does not match, so such an interface is kept.
      if (StringOf(Member(nic, "name")).compare(0, 3, "ppp") == 0) continue;
      const std::string ip = StringOf(Member(nic, "ip"));
      if (!ip.empty()) AddIPv4Candidate(ip, lan_port, CONN_METHOD_ZEPHREL, list);
      const Json::Value& v6 = Member(nic, "ipv6");
      if (v6.isArray())
        for (const Json::Value& a : v6) {
          const std::string addr = StringOf(Member(a, "address"));
          if (!addr.empty()) AddIPv6Candidate(addr, lan_port, CONN_METHOD_ZEPHREL, list);
        }
    }
  }
  // 4
  const Json::Value& external = Member(server, "external");
  const std::string ext_ip = StringOf(Member(external, "ip"));
  if (!ext_ip.empty()) AddIPv4Candidate(ext_ip, wan_port, CONN_METHOD_ZEPHREL, list);
  const Json::Value& ext_v6 = Member(external, "ipv6");
  if (ext_v6.isArray())
    for (const Json::Value& a : ext_v6) {
      const std::string addr = StringOf(Member(a, "address"));
      if (!addr.empty()) AddIPv6Candidate(addr, wan_port, CONN_METHOD_ZEPHREL, list);
    }
  // 5
  return list.empty() ? -1 : 0;
}

bool ConnFinder::SockaddrToString(const struct sockaddr* address, socklen_t length, std::string& text) {
  text.clear();
  // The address alone: a copy with port 0.
  sockaddr_storage copy;
  // Rejects a length that would overrun the copy. The copy also leaves the resolver's own list
  // unmodified when the port is cleared.
  if (address == nullptr || length > sizeof(copy)) return false;
  std::memset(&copy, 0, sizeof(copy));
  std::memcpy(&copy, address, length);
  if (copy.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    // WSAAddressToStringW appends a non-zero port to the text, which would then no longer be a
    // plain address.
    reinterpret_cast<sockaddr_in*>(&copy)->sin_port = 0;
  } else if (copy.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    reinterpret_cast<sockaddr_in6*>(&copy)->sin6_port = 0;
  }
  WCHAR wide[kAddressTextMax];
  DWORD wide_len = kAddressTextMax;
  char narrow[kAddressTextMax];
  // The length -1 makes WideCharToMultiByte convert the terminator too, so narrow is a complete
  // string on success. If either conversion fails, control falls through to inet_ntop below.
  if (WSAAddressToStringW(reinterpret_cast<LPSOCKADDR>(&copy), static_cast<DWORD>(length), nullptr, wide,
                          &wide_len) != 0) {
    TLOG(ERR, Log(), "WSAAdressToString failed. (skipping)\n");
  } else if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, narrow, kAddressTextMax, nullptr, nullptr) <= 0) {
    TLOG(ERR, Log(), "WideCharToMultiByte failed.\n");
  } else {
    text = narrow;
    return true;
  }
  // The C library's form, without the scope.
  char buf[INET6_ADDRSTRLEN];
  if (copy.ss_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&copy)->sin6_addr, buf, sizeof(buf)) == nullptr) {
      TLOG(ERR, Log(), "inet_ntop failed. (IPv6) (skipping) \n");
      return false;
    }
  } else if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&copy)->sin_addr, buf, sizeof(buf)) == nullptr ||
             copy.ss_family != AF_INET) {
    TLOG(ERR, Log(), "inet_ntop failed. (IPv4) (skipping) \n");
    return false;
  }
  text = buf;
  return true;
}

void ConnFinder::ResolveCandidates(const std::string& host, int port, bool direct, ConnCandidateList& list) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may return the same address once per type, and each copy
  // would become a candidate.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  // getaddrinfo sets errno only for some failures, so it is zeroed to keep a stale value out of
  // the log line. It is saved right after the call, before other functions can change it.
  errno = 0;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    int err = errno;
    TLOG(DEBUG, Log(), "getaddrinfo(%s): %s (%d), %s (%d)\n", Printable(host).c_str(), gai_strerror(rc), rc,
            std::strerror(err), err);
    return;
  }
  // Bad entries are skipped with continue and nothing in the loop returns, so freeaddrinfo below
  // is reached for every successful lookup.
  for (struct addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    std::string text;
    if (!SockaddrToString(p->ai_addr, p->ai_addrlen, text)) continue;
    TLOG(DEBUG, Log(), "resolve %s -> %s with port %u\n", Printable(host).c_str(), text.c_str(),
            static_cast<unsigned>(port));
    ConnCandidate c;
    c.ip = text;
    c.port = port;
    // A name the user typed gives 0x3, the DDNS name from the lookup service 0x103.
    c.method = direct ? static_cast<int>(CONN_METHOD_DN) : static_cast<int>(CONN_METHOD_ZEPHREL | CONN_METHOD_DN);
    list.push_back(c);
  }
  freeaddrinfo(res);
}

bool ConnFinder::SplitHostPort(const std::string& text, std::string& host, int& port) {
  // Splits at the last colon: "nas:6000" gives host "nas" and port 6000. With no colon the whole
  // text is the host and port keeps the caller's value.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    host = text;
    return true;
  }
  host = text.substr(0, colon);
  const std::string rest = text.substr(colon + 1);
  for (char c : rest) {
    if (c < '0' || c > '9') {
      TLOG(ERR, Log(), "invalid port: %s\n", Printable(rest).c_str());
      return false;
    }
  }
  // A trailing colon, as in "nas:", is accepted and means the default port.
  if (rest.empty()) return true;
  // A port past 65535 would become another port once cut to 16 bits.
  if (rest.size() > 5 || std::stoi(rest) > 65535) {
    TLOG(ERR, Log(), "invalid port: %s\n", Printable(rest).c_str());
    return false;
  }
  // The digit check and the limit of five characters came first, so stoi can't throw here.
  port = std::stoi(rest);
  return true;
}

// Only ASCII letters, digits and hyphens pass. The id is thus plain text by the time it goes into
// requests and log lines.
bool ConnFinder::IsValidServerId(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- the lookup service -----------------------------------------------------------------

void ConnFinder::SetUpClient(LookupServiceClient& client) const {
  client.SetHttps(use_https);
  if (ProxyInUse()) client.SetProxy(proxy->proxy_ip, proxy->proxy_port, proxy->user_name, proxy->password);
}

int ConnFinder::GetServerInfo(const std::string& id, Json::Value& info) {
  // The same client, with its HTTPS, proxy and id settings, asks the global host and then each
  // site; only the host changes between requests.
  LookupServiceClient client;
  SetUpClient(client);
  client.SetServerId(id);
  // 1
  client.UseGlobalHost();
  Json::Value reply;
  // 2
  if (client.GetServerInfo(reply) != 0) {
    TLOG(ERR, Log(), "Zephrel: failed to get server info for '%s' from global server.\n", id.c_str());
    setError(CONN_FINDER_ERR_LOOKUP, "failed to get server info from global server.");
    return -1;
  }
  // 3
  unsigned lookup_errno = 0;
  if (!UnsignedOf(Member(reply, "errno"), lookup_errno)) {
    TLOG(ERR, Log(), "Zephrel: expect field 'errno'\n");
    setError(CONN_FINDER_ERR_RESPONSE, "invalid zephrel response (expect errno)");
    return -1;
  }
  // 4
  if (lookup_errno == 0) {
    TLOG(INFO, Log(), "Zephrel: Successfully get server info for '%s' from global server\n", id.c_str());
    // info is written only on success, here or from a site's reply, so after -1 the caller's value
    // is unchanged.
    info = reply;
    return 0;
  }
  // 5. The global host's own errno stands until a site answers: with no site to ask, the
  // search would otherwise fail with no error at all.
  TLOG(INFO, Log(), "Zephrel: Failed to get server info for '%s' from global server [errno = '%u']\n", id.c_str(),
          lookup_errno);
  SetErrorByErrno(lookup_errno);
  if (!Has(reply, "sites")) {
    TLOG(ERR, Log(), "Zephrel: invalid response, expecting 'sties'\n");
    setError(CONN_FINDER_ERR_RESPONSE, "invalid zephrel response (expect sites)");
    return -1;
  }
  const Json::Value& sites = reply["sites"];
  if (!sites.isArray()) {
    TLOG(ERR, Log(), "Zephrel: invalid response, expecting 'sties' as an array\n");
    setError(CONN_FINDER_ERR_RESPONSE, "invalid zephrel response (expect sites array)");
    return -1;
  }
  // 6. A site that is no host name fails in the client, as a failed request.
  for (const Json::Value& s : sites) {
    // The printable form is for logs and error messages; the request itself gets the raw string.
    const std::string site = Printable(StringOf(s));
    client.SetHost(StringOf(s));
    Json::Value site_reply;
    if (client.GetServerInfo(site_reply) != 0) {
      TLOG(ERR, Log(), "Zephrel(%s@%s): Failed to get server info.\n", id.c_str(), site.c_str());
      setError(CONN_FINDER_ERR_LOOKUP, "failed to get server info from " + site);
      // An unreachable site does not end the search, but a reply without a numeric errno does,
      // just below. A non-zero errno also moves on to the next site, so the error of the last one
      // tried is what remains.
      continue;
    }
    unsigned site_errno = 0;
    if (!UnsignedOf(Member(site_reply, "errno"), site_errno)) {
      TLOG(ERR, Log(), "Zephrel(%s@%s): Expect field 'errno'.\n", id.c_str(), site.c_str());
      setError(CONN_FINDER_ERR_RESPONSE, "invalid zephrel response (expect errno)");
      return -1;
    }
    if (site_errno == 0) {
      TLOG(INFO, Log(), "Zephrel(%s@%s): Successfully get server info.\n", id.c_str(), site.c_str());
      info = site_reply;
      return 0;
    }
    TLOG(INFO, Log(), "Zephrel: Failed to get server info for '%s' from server '%s'\n", id.c_str(), site.c_str());
    SetErrorByErrno(site_errno);
  }
  // 7
  return -1;
}

int ConnFinder::GetControlHost(const Json::Value& info, std::string& host) {
  if (!Has(info, "env")) {
    setError(CONN_FINDER_ERR_RESPONSE, "invalid zephrel response (expect env)");
    return -1;
  }
  const Json::Value& env = info["env"];
  if (!Has(env, "control_host")) {
    setError(CONN_FINDER_ERR_RESPONSE, "invalid zephrel response (expect env.control_host)");
    return -1;
  }
  // Only the key's presence is checked: a control_host that is not a string gives an empty host
  // and still returns 0. The host is first needed for the tunnel request, after the direct and
  // hole-punching stages.
  host = StringOf(env["control_host"]);
  return 0;
}

int ConnFinder::ZephrelRequestTunnel(const std::string& id, const std::string& control_host, Json::Value& reply) {
  LookupServiceClient client;
  SetUpClient(client);
  client.SetServerId(id);
  client.SetTimeout(kRequestTunnelTimeout);
  // A control host that is no host name fails in the client, as a failed request.
  client.SetHost(control_host);
  const std::string host = Printable(control_host);
  if (client.RequestTunnel(reply) != 0) {
    TLOG(ERR, Log(), "Zephrel(%s@%s): failed to request tunnel\n", id.c_str(), host.c_str());
    setError(CONN_FINDER_ERR_CONNECT, "failed to request tunnel from " + host);
    return -1;
  }
  unsigned lookup_errno = 0;
  // Unlike in GetServerInfo, a missing errno leaves the 0 and counts as success. The caller then
  // finds out whether the reply holds a relay.
  UnsignedOf(Member(reply, "errno"), lookup_errno);
  if (lookup_errno != 0) {
    TLOG(INFO, Log(), "Zephrel(%s@%s): request tunnel (%d)\n", id.c_str(), host.c_str(), static_cast<int>(lookup_errno));
    SetErrorByErrno(lookup_errno);
    return -1;
  }
  return 0;
}

int ConnFinder::GetRelayConnectionList(const Json::Value& info, ConnCandidateList& list) {
  const Json::Value& service = Member(info, "service");
  const std::string ip = StringOf(Member(service, "relay_ip"));
  int port = 0;
  // Here port 0 counts as missing, since it can't be connected to. On -1 the list is untouched; on
  // success one entry is appended without clearing the list.
  if (ip.empty() || !PortOf(Member(service, "relay_port"), port) || port == 0) return -1;
  ConnCandidate c;
  c.ip = ip;
  c.port = port;
  c.method = CONN_METHOD_ZEPHREL | CONN_METHOD_RELAY;
  list.push_back(c);
  return 0;
}

bool ConnFinder::ParseTunnelInfo(const Json::Value& info, TunnelInfo& tunnel) {
  const Json::Value& service = Member(info, "service");
  const std::string ip = StringOf(Member(service, "https_ip"));
  int port = 0;
  if (ip.empty() || !PortOf(Member(service, "https_port"), port) || port == 0) return false;
  // Written only once both address and port are known to be usable. PortOf has limited the port to
  // 65535, so the cast to 16 bits loses nothing.
  tunnel.clear();
  tunnel.use_tunnel = true;
  tunnel.tunnel_ip = ip;
  tunnel.tunnel_port = static_cast<uint16_t>(port);
  return true;
}

int ConnFinder::GetSiteList(std::vector<std::string>& sites) {
  LookupServiceClient client;
  SetUpClient(client);
  client.UseGlobalHost();
  Json::Value reply;
  if (client.GetSiteList(reply) != 0) {
    setError(CONN_FINDER_ERR_LOOKUP, "failed to get site list from global server");
    return -1;
  }
  if (!Has(reply, "sites")) {
    setError(CONN_FINDER_ERR_RESPONSE, "invalid zephrel response (expect sites)");
    return -1;
  }
  if (!reply["sites"].isArray()) {
    setError(CONN_FINDER_ERR_RESPONSE, "invalid zephrel response (expect sites array)");
    return -1;
  }
  // Appends to the caller's list without clearing it. An entry that is not a string becomes an
  // empty string.
  for (const Json::Value& s : reply["sites"]) sites.push_back(StringOf(s));
  return 0;
}

// ---- the tests of a stage -----------------------------------------------------------------

int ConnFinder::TestCandidates(const ConnCandidateList& candidates, const std::string& expected_server_id,
                               const TunnelInfo* tunnel, ConnFinderResult& result) {
  AutoConnectManager manager;
  // Queues the tests for the whole stage before running any of them. The method word is completed
  // here with the way the route is reached: a DN candidate 0x3 behind a proxy is tested and
  // reported as 0x13.
  for (const ConnCandidate& c : candidates) {
    int method = c.method;
    if (proxy) method |= CONN_METHOD_PROXY;
    if (tunnel != nullptr) method |= CONN_METHOD_TUNNEL;
    if (proxy) {
      // The proxy's authentication scheme is found by trying: each candidate gets one worker per
      // scheme, so three candidates make twelve workers. Each works from its own variant, and the
      // finder's proxy settings stay as they are.
      for (ProxyInfo::AuthType auth :
           {ProxyInfo::AUTH_NONE, ProxyInfo::AUTH_BASIC, ProxyInfo::AUTH_NTLMv1, ProxyInfo::AUTH_NTLMv2}) {
        ProxyInfo variant = *proxy;
        variant.auth_type = auth;
        TestConnectionWorker* w = new TestConnectionWorker(c.ip, c.port, expected_server_id, &variant, tunnel, method);
        w->setPriority(method);
        w->setTimeout(test_timeout);
        manager.AddWorker(w);
      }
    } else {
      TestConnectionWorker* w = new TestConnectionWorker(c.ip, c.port, expected_server_id, nullptr, tunnel, method);
      w->setPriority(method);
      w->setTimeout(test_timeout);
      manager.AddWorker(w);
    }
  }
  return manager.Run(result) == 0 ? 0 : -1;
}

int ConnFinder::TryHolePunching(const std::string& id, ConnFinderResult& result) {
  // The punched path's local end takes no proxy.
  if (ProxyInUse()) return -1;
  AutoConnectManager manager;
  HolePunchingWorker* w = new HolePunchingWorker(id, punchd_port, kHolePunchMethod, punchd_token);
  w->setPriority(kHolePunchMethod);
  w->setTimeout(test_timeout);
  manager.AddWorker(w);
  return manager.Run(result) == 0 ? 0 : -1;
}

// ---- helpers of the callers ---------------------------------------------------------------

int isConnectionChanged(const ConnectionEntry& entry, const ConnFinder& finder, const ConnFinderResult& result) {
  return isConnectionChanged(entry, finder.getProxyInfo(), finder.getTunnelInfo(), result);
}

int isConnectionChanged(const ConnectionEntry& entry, const ProxyInfo& p, const TunnelInfo& t,
                        const ConnFinderResult& result) {
  const ConnectionInfo& info = entry.connection_info;
  // 1
  if (ustring(result.ip.c_str()) != info.server_ip || result.port != info.server_port || result.method != info.c_mode)
    return 1;
  const unsigned method = static_cast<unsigned>(result.method);
  // 2
  if (isProxyConnect(method)) {
    // Compared only when the new route uses a proxy. Since the methods are equal by now, the
    // stored entry was marked as a proxy route too.
    if (entry.proxy_info.proxy_ip != p.proxy_ip || entry.proxy_info.proxy_port != p.proxy_port) return 1;
  }
  // 3
  if (isTunnelConnect(method)) {
    const TunnelInfo& s = entry.tunnel_info;
    return (s.use_tunnel == t.use_tunnel && s.tunnel_ip == t.tunnel_ip && s.tunnel_port == t.tunnel_port) ? 0 : 1;
  }
  // 4
  return 0;
}

int loadProxyInfo(ProxyInfo&) { return -1; }

int FindConnectionAndLog(const std::string& address, ConnFinderResult& result) {
  ConnFinder finder;
  if (finder.FindConnection(address, result) != 0) return -1;
  const unsigned method = static_cast<unsigned>(result.method);
  TLOG(DEBUG, Log(), "result: ip = %s, port = %u, method = %x\n", result.ip.c_str(), static_cast<unsigned>(result.port),
          method);
  // The method word decides which of the finder's records mean anything for this route. A directly
  // reached address has an empty server id, and an unused proxy or tunnel has been cleared by
  // RecordRoute.
  if (isZephrel(method)) TLOG(DEBUG, Log(), "server id = %s\n", finder.getServerId().c_str());
  if (isTunnelConnect(method)) {
    const TunnelInfo& t = finder.getTunnelInfo();
    TLOG(DEBUG, Log(), "tunnel info: ip = %s, port = %u\n", t.tunnel_ip.c_str(), static_cast<unsigned>(t.tunnel_port));
  }
  if (isProxyConnect(method)) {
    const ProxyInfo& p = finder.getProxyInfo();
    TLOG(DEBUG, Log(), "proxy info: ip = %s, port = %u\n", p.proxy_ip.c_str(), static_cast<unsigned>(p.proxy_port));
  }
  return 0;
}
