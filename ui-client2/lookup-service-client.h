// The tray's client of the lookup service that knows where a NAS with a relay ID can be
// reached. One command per HTTP POST to "/Serv.php" of a lookup host, a JSON object each
// way, no state between requests.
//
// The service's hosts have no built-in value: "lookup_host" (the default host) and
// "lookup_global_host" (the host asked first for a relay ID) of the outside services'
// settings file (app/conf/services.conf), installed by LoadLookupSettings. A request to a
// host that is not set fails, with a line naming the setting, and sends nothing.
//
// Hosts from the service's own replies ("sites", "control_host") go into URLs, so a host is
// taken only as a name or address of letters, digits, '-' and '.', or an IPv6 address in
// square brackets, with an optional ":port"; anything else fails without a request.
#pragma once
#include <json/json.h>

#include <string>

#include "config.h"
#include "tessary-version.h"

typedef void CURL;

// The process-wide lookup hosts. Copies are handed out; safe from any thread.
void SetLookupHosts(const std::string& default_host, const std::string& global_host);
std::string GetDefaultLookupHost();
std::string GetGlobalLookupHost();

// Takes "lookup_host" and "lookup_global_host" from the settings file's keys (a missing or
// empty key leaves its host unset) and hands the same keys to LoadTunnelSettings, so that
// the tray's tunnel routes get theirs. The tunnel settings' result: 0 installed, 1 none
// present, -1 some missing or malformed.
int LoadLookupSettings(const Config& config);

// The code and message of a lookup-service errno: 0 and "" for 0, -513 to -522 for the
// known ones, -512 "unknown error code <n>" for any other.
void LookupErrnoToError(unsigned lookup_errno, int& code, std::string& message);

// A host fit for a lookup URL (see above).
bool IsValidLookupHost(const std::string& host);

class LookupServiceClient {
 public:
  static constexpr int kDefaultTimeout = 15;
  // A lookup reply is a few kB; a longer one is refused as a failed transfer.
  static constexpr size_t kMaxReplyBytes = 1u << 20;
  static constexpr const char* kUserAgent = "Kestrova/Tessary-" TESSARY_VERSION_TEXT;
  static constexpr const char* kClientId = "tessary";

  LookupServiceClient();
  ~LookupServiceClient();
  LookupServiceClient(const LookupServiceClient&) = delete;
  LookupServiceClient& operator=(const LookupServiceClient&) = delete;

  void SetHost(const std::string& h);
  void UseGlobalHost();
  void SetServerId(const std::string& id) { server_id = id; }
  // Seconds for the whole request, connecting included; 0 = no limit.
  void SetTimeout(int seconds) { timeout = seconds; }
  void SetHttps(bool https) { use_https = https; }
  void SetProxy(const std::string& host, int port, const std::string& user,
                const std::string& password);
  void ClearProxy();

  // Each builds its command, posts it to the current host and parses the reply: 0, or -1.
  int GetServerInfo(Json::Value& reply);
  int RequestTunnel(Json::Value& reply);
  int GetSiteList(Json::Value& reply);

  // "http://<host>/Serv.php" ("https" with SetHttps(true)); "" for a host that fails
  // IsValidLookupHost.
  std::string BuildUrl(const std::string& h) const;
  // 0 when the transfer completed (whatever the HTTP status) and the reply is JSON.
  int Post(const std::string& url, const Json::Value& request, Json::Value& reply);

  const std::string& GetHost() const { return host; }
  int GetTimeout() const { return timeout; }

  // The body as it goes out: jsoncpp's fast writer (keys in ascending order, no blanks,
  // one line feed).
  static std::string Serialize(const Json::Value& request);
  // The request objects of the commands.
  Json::Value BuildServerInfoRequest() const;
  Json::Value BuildRequestTunnelRequest() const;
  static Json::Value BuildSiteListRequest();

 private:
  // Checks the host (set, well formed), then posts.
  int Send(const Json::Value& request, Json::Value& reply);

  std::string host;
  // The setting the host came from, named when it is not set; empty after SetHost.
  const char* host_setting;
  std::string proxy_host;
  int proxy_port;
  std::string proxy_user;
  std::string proxy_password;
  int timeout;
  std::string server_id;
  bool use_https;
  CURL* curl;
};
