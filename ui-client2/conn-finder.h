// How the tray reaches one NAS. Given what the user typed (an IPv4 or IPv6 literal or a host
// name, each with an optional port, or a relay ID) the finder builds candidate routes stage by
// stage, tests each stage's candidates side by side (autoconn-worker.h), and falls back from
// the direct addresses to what the lookup service knows of a relay ID: its LAN, WAN and DDNS
// addresses, a hole punched through kintrel, the relay server, and the relay server through
// the tunnel service. It returns the route and the NAS's identity, and records the proxy and
// tunnel of the route, or an error code and message.
//
// One finder per search, used by one thread; only the candidate tests run on threads of
// their own. Log lines go to "autoconn_debug".
#pragma once
#include <sys/socket.h>

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "conn-finder-result.h"
#include "connection-info.h"
#include "system-db.h"

class LookupServiceClient;

// One route to test.
struct ConnCandidate {
  std::string ip;
  int port = 0;
  int method = 0;  // method word of the source that produced it

  bool operator==(const ConnCandidate& o) const {
    return ip == o.ip && port == o.port && method == o.method;
  }
};
typedef std::vector<ConnCandidate> ConnCandidateList;

// Error codes a search leaves in the finder (lookup-service errnos give -512 to -522).
enum ConnFinderError {
  CONN_FINDER_ERR_CONNECT = -256,       // no route, or request_tunnel failed
  CONN_FINDER_ERR_LOOKUP = -257,        // a lookup request failed
  CONN_FINDER_ERR_INVALID_NAME = -258,  // neither an address nor a relay ID
  CONN_FINDER_ERR_RESPONSE = -523,      // a lookup reply lacked a key
};

class ConnFinder {
 public:
  static constexpr int kDefaultPort = 6690;
  static constexpr int kRequestTunnelTimeout = 30;
  // At most this many bytes of an address's UTF-8 text.
  static constexpr int kAddressTextMax = 64;

  ConnFinder();
  ~ConnFinder();
  ConnFinder(const ConnFinder&) = delete;
  ConnFinder& operator=(const ConnFinder&) = delete;

  // A copy of every field, replacing an earlier copy. Callers set it only when the user's
  // proxy setting has use_proxy.
  void setProxy(const ProxyInfo& proxy_info);
  void clearProxy();
  void setUseHttps(bool https) { use_https = https; }
  // kintrel's control port and token as its port file gives them; port -1 when the file
  // could not be read (hole punching then finds nothing).
  void setPunchdPort(int port, const std::string& token = std::string());
  int punchdPort() const { return punchd_port; }
  const std::string& punchdToken() const { return punchd_token; }

  // 0 with the result filled, or -1 with the error set.
  int FindConnection(const std::string& address, ConnFinderResult& result);

  const ProxyInfo& getProxyInfo() const { return proxy_info; }
  const TunnelInfo& getTunnelInfo() const { return tunnel_info; }
  const std::string& getServerId() const { return server_id; }
  int getErrorCode() const { return error_code; }
  const std::string& getErrorMessage() const { return error_message; }
  void setError(int code, const std::string& message);
  void clearError();

  // Seconds each candidate's test connection may take; 0 (the default) keeps the UI protocol
  // client's 10 s. Tests and benchmarks shorten it.
  void setTestTimeout(int seconds) { test_timeout = seconds; }

  // ---- the steps, callable one by one (the candidate lists need no network beyond name
  // resolution) -----------------------------------------------------------------------------

  // The address as an IPv4 literal, an IPv6 literal and a domain name, in that order.
  void GetDirectCandidates(const std::string& address, ConnCandidateList& list);
  // The LAN, WAN and DDNS candidates of a get_server_info reply; -1 when there is none.
  int GetServerInfoCandidates(const Json::Value& info, ConnCandidateList& list);
  // Every address of `host` (name resolution), with `port` and kind 3 (direct) or 0x103.
  static void ResolveCandidates(const std::string& host, int port, bool direct,
                                ConnCandidateList& list);
  // Host and port around the last ':'; the port keeps its value when there is none or
  // nothing after it. False when what follows is not decimal digits.
  static bool SplitHostPort(const std::string& text, std::string& host, int& port);
  // The address alone (port 0), as the system writes it; false when it cannot be written.
  static bool SockaddrToString(const struct sockaddr* address, socklen_t length,
                               std::string& text);
  // Not empty; ASCII letters, digits and '-' only.
  static bool IsValidServerId(const std::string& id);

  // get_server_info at the global host, then at each site it names. 0 with the reply, or -1
  // with the error set.
  int GetServerInfo(const std::string& id, Json::Value& info);
  // "env"."control_host" of the reply; -1 with the error set when missing.
  int GetControlHost(const Json::Value& info, std::string& host);
  int ZephrelRequestTunnel(const std::string& id, const std::string& control_host,
                           Json::Value& reply);
  // The relay server of the reply ("service"."relay_ip"/"relay_port", 0x105); -1 when none.
  int GetRelayConnectionList(const Json::Value& info, ConnCandidateList& list);
  // The tunnel service of the reply ("service"."https_ip"/"https_port"); false when none.
  static bool ParseTunnelInfo(const Json::Value& info, TunnelInfo& tunnel);
  int GetSiteList(std::vector<std::string>& sites);
  void SetErrorByErrno(unsigned lookup_errno);
  // Tests every candidate at once; the method word gains 0x10 with the proxy copy (four
  // workers per candidate, one per authentication type) and 0x20 with a tunnel.
  int TestCandidates(const ConnCandidateList& candidates, const std::string& expected_server_id,
                     const TunnelInfo* tunnel, ConnFinderResult& result);
  // kintrel's hole for the server id; fails at once with a proxy in use.
  int TryHolePunching(const std::string& id, ConnFinderResult& result);

 private:
  void Reset();
  void RecordRoute(const std::string& id, const TunnelInfo* tunnel);
  bool ProxyInUse() const { return proxy && proxy->use_proxy; }
  void SetUpClient(LookupServiceClient& client) const;
  // kind_base: 0 for the direct search, 0x100 for addresses from the lookup service.
  bool AddIPv4Candidate(const std::string& text, int port, int kind_base, ConnCandidateList& list);
  bool AddIPv6Candidate(const std::string& text, int port, int kind_base, ConnCandidateList& list);
  void AddDomainNameCandidates(const std::string& text, ConnCandidateList& list);

  std::unique_ptr<ProxyInfo> proxy;
  bool use_https;
  int punchd_port;
  std::string punchd_token;
  int test_timeout;
  ProxyInfo proxy_info;
  TunnelInfo tunnel_info;
  std::string server_id;
  int error_code;
  std::string error_message;
};

// 1 when the route found differs from the stored one (address, port, method; the proxy's
// address and port under the proxy bit; the tunnel under the tunnel bit), else 0.
int isConnectionChanged(const ConnectionEntry& entry, const ConnFinder& finder,
                        const ConnFinderResult& result);
// The same against the proxy and tunnel records of a route.
int isConnectionChanged(const ConnectionEntry& entry, const ProxyInfo& route_proxy,
                        const TunnelInfo& route_tunnel, const ConnFinderResult& result);

// No proxy can be loaded here: -1, nothing filled.
int loadProxyInfo(ProxyInfo& proxy_info);

// A search with a finder in its default state, its result logged; for diagnostics.
int FindConnectionAndLog(const std::string& address, ConnFinderResult& result);
