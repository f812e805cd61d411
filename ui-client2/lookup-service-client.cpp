/*
 * Sends JSON commands to a lookup host over HTTP or HTTPS and parses the answers. A command method
 * builds its request object and hands it to Send, which checks the host and forms the URL; Post
 * then runs the transfer on the client's single curl handle. The host settings are process-wide
 * behind a mutex, but a client copies one when it is made or in UseGlobalHost, so
 * LoadLookupSettings has to run before that. The handle and the fields have no lock, so a client
 * serves one thread at a time.
 */
#include "lookup-service-client.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <sstream>

#include "autoconn-log.h"
#include "channel.h"
#include "tunnel-channel.h"
#include "w32_paths.h"

namespace autoconn {

const ustring& LogComponent() {
  static const ustring c("autoconn_debug");
  return c;
}

// Makes text from outside fit for one log line: control and non-ASCII bytes become '?', and only
// the first 128 bytes are kept. A 200-byte string gives 131 characters, the last three being
// "...".
std::string Printable(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < 128; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  if (s.size() > 128) out += "...";
  return out;
}

}  // namespace autoconn

namespace {

const char* const kDefaultHostSetting = "lookup_host";
const char* const kGlobalHostSetting = "lookup_global_host";

struct LookupHosts {
  std::mutex mutex;
  std::string default_host;
  std::string global_host;
};

// The function-local static is built on first use, and C++ makes that construction thread-safe.
LookupHosts& Hosts() {
  static LookupHosts h;
  return h;
}

// The first matching key wins; a missing key gives "", which the rest of the code treats as not
// set.
std::string ConfigValue(const Config& config, const char* key) {
  for (const auto& kv : config)
    if (kv.first == ustring(key)) return kv.second.c_str_utf8();
  return std::string();
}

using autoconn::Printable;

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  // The cast matters: isdigit() is undefined for negative values, which a plain char above 0x7f
  // can have.
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The digit and length checks come before std::stol, so it can neither throw nor overflow. "70000"
// passes them and fails the range; "00080" counts as 80.
bool ValidPort(const std::string& s) {
  if (!AllDigits(s) || s.size() > 5) return false;
  long v = std::stol(s);
  return v >= 1 && v <= 65535;
}

// Letters, digits, '-' and '.' leave no room for '/', '@', '?' or ':', which would change how the
// URL splits into its parts.
bool ValidName(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

bool ValidBracketedV6(const std::string& s) {
  // "[...]" with hexadecimal digits, ':' and '.' (an IPv4 tail) inside.
  if (s.size() < 4 || s.front() != '[' || s.back() != ']') return false;
  bool colon = false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == ':') colon = true;
    else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return colon;
}

// libcurl calls this once for each piece of the reply, so the limit applies to the sum. A reply of
// exactly 1048576 bytes still fits; one byte more ends the transfer with a write error.
size_t AppendReply(char* data, size_t size, size_t count, void* user) {
  std::string* buf = static_cast<std::string*>(user);
  size_t n = size * count;
  // Taking less than offered fails the transfer.
  if (buf->size() + n > LookupServiceClient::kMaxReplyBytes) return 0;
  buf->append(data, n);
  return n;
}

// Strings from curl_easy_escape belong to libcurl's allocator and must go back through curl_free.
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

}  // namespace

// ---- settings ------------------------------------------------------------------------

void SetLookupHosts(const std::string& default_host, const std::string& global_host) {
  // Both hosts change under one lock. Clients that already exist keep the host they copied
  // earlier.
  LookupHosts& h = Hosts();
  std::lock_guard<std::mutex> g(h.mutex);
  h.default_host = default_host;
  h.global_host = global_host;
}

std::string GetDefaultLookupHost() {
  LookupHosts& h = Hosts();
  std::lock_guard<std::mutex> g(h.mutex);
  return h.default_host;
}

std::string GetGlobalLookupHost() {
  LookupHosts& h = Hosts();
  std::lock_guard<std::mutex> g(h.mutex);
  return h.global_host;
}

int LoadLookupSettings(const Config& config) {
  SetLookupHosts(ConfigValue(config, kDefaultHostSetting), ConfigValue(config, kGlobalHostSetting));
  return LoadTunnelSettings(config);
}

void LookupErrnoToError(unsigned lookup_errno, int& code, std::string& message) {
  struct Row {
    unsigned lookup_errno;
    int code;
    const char* message;
  };
  // The codes do not run parallel to the errnos: 7 gives -519 but 9 gives -518. Errnos 1 and 10
  // have no row, so 10 ends below as -512 with "unknown error code 10".
  static const Row rows[] = {
      {0, 0, ""},
      {2, -513, "zephrel: authentication failure"},
      {3, -514, "zephrel: invalid command"},
      {4, -515, "zephrel: invalid server id"},
      {5, -516, "zephrel: version mismatch"},
      {6, -517, "zephrel: invalid session"},
      {7, -519, "zephrel: tunnel is already established"},
      {8, -520, "zephrel: failed to construct a tunnel to relay server"},
      {9, -518, "zephrel: invalid input"},
      {11, -522, "zephrel: server limit is reached"},
      {12, -521, "zephrel: timeout during requesting a tunnel"},
  };
  for (const Row& r : rows) {
    if (r.lookup_errno == lookup_errno) {
      code = r.code;
      message = r.message;
      return;
    }
  }
  code = -512;
  message = "unknown error code " + std::to_string(lookup_errno);
}

bool IsValidLookupHost(const std::string& host) {
  std::string name = host, port;
  // A leading bracket has to be handled first because the address itself contains colons.
  // "[fe80::1]:5000" splits into the name "[fe80::1]" and the rest ":5000", whose port is then
  // checked.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    name = host.substr(0, close + 1);
    std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (!ValidPort(port)) return false;
    }
    return ValidBracketedV6(name);
  }
  // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1" leaves the
  // port ":1", which is not all digits.
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!ValidPort(port)) return false;
  }
  return ValidName(name);
}

// ---- the client ----------------------------------------------------------------------

LookupServiceClient::LookupServiceClient()
    : host(GetDefaultLookupHost()),
      host_setting(kDefaultHostSetting),
      proxy_port(-1),
      timeout(kDefaultTimeout),
      use_https(false),
      curl(curl_easy_init()) {}

LookupServiceClient::~LookupServiceClient() {
  if (curl != nullptr) curl_easy_cleanup(curl);
}

// Clearing host_setting makes Send report an empty host without blaming a setting.
void LookupServiceClient::SetHost(const std::string& h) {
  host = h;
  host_setting = nullptr;
}

// Takes a copy of the current setting; a later SetLookupHosts does not reach this client until the
// method is called again.
void LookupServiceClient::UseGlobalHost() {
  host = GetGlobalLookupHost();
  host_setting = kGlobalHostSetting;
}

void LookupServiceClient::SetProxy(const std::string& h, int port, const std::string& user,
                                   const std::string& password) {
  // An empty host means no proxy: Post then ignores the other three values.
  proxy_host = h;
  proxy_port = port;
  proxy_user = user;
  proxy_password = password;
}

void LookupServiceClient::ClearProxy() {
  proxy_host.clear();
  proxy_port = -1;
  proxy_user.clear();
  proxy_password.clear();
}

std::string LookupServiceClient::Serialize(const Json::Value& request) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  return writer.write(request);
#pragma GCC diagnostic pop
}

// Uses the ID stored by SetServerId, so that call has to come first; otherwise the request carries
// an empty "serverID".
Json::Value LookupServiceClient::BuildServerInfoRequest() const {
  Json::Value r(Json::objectValue);
  r["version"] = 1;
  r["command"] = "get_server_info";
  r["serverID"] = server_id;
  r["id"] = kClientId;
  return r;
}

Json::Value LookupServiceClient::BuildRequestTunnelRequest() const {
  Json::Value r(Json::objectValue);
  r["version"] = 1;
  r["command"] = "request_tunnel";
  r["serverID"] = server_id;
  r["id"] = kClientId;
  return r;
}

Json::Value LookupServiceClient::BuildSiteListRequest() {
  Json::Value r(Json::objectValue);
  r["version"] = 1;
  r["command"] = "get_site_list";
  return r;
}

int LookupServiceClient::GetServerInfo(Json::Value& reply) { return Send(BuildServerInfoRequest(), reply); }

int LookupServiceClient::RequestTunnel(Json::Value& reply) {
  return Send(BuildRequestTunnelRequest(), reply);
}

int LookupServiceClient::GetSiteList(Json::Value& reply) { return Send(BuildSiteListRequest(), reply); }

std::string LookupServiceClient::BuildUrl(const std::string& h) const {
  // The host is pasted into the URL without escaping, so it has to pass the check first.
  if (!IsValidLookupHost(h)) return std::string();
  return std::string(use_https ? "https" : "http") + "://" + h + "/Serv.php";
}

int LookupServiceClient::Send(const Json::Value& request, Json::Value& reply) {
  // Tested before BuildUrl, which would also give "" for an empty host, so that the log can tell a
  // missing setting from a malformed host.
  if (host.empty()) {
    if (host_setting != nullptr) {
      TLOG(ERR, autoconn::LogComponent(), "lookup service host is not set: setting '%s' of the services' settings file\n",
            host_setting);
    } else {
      TLOG(ERR, autoconn::LogComponent(), "lookup service host is empty\n");
    }
    return -1;
  }
  std::string url = BuildUrl(host);
  if (url.empty()) {
    TLOG(ERR, autoconn::LogComponent(), "lookup service host '%s' refused: not a host name or address with an optional port\n",
          Printable(host).c_str());
    return -1;
  }
  return Post(url, request, reply);
}

// Takes the URL as given; the host check belongs to BuildUrl, whose "" for a refused host is
// caught here. The reply is left untouched by every failure before the parsing step.
int LookupServiceClient::Post(const std::string& url, const Json::Value& request, Json::Value& reply) {
  if (curl == nullptr) {
    TLOG(ERR, autoconn::LogComponent(), "curl_easy_init failed\n");
    return -1;
  }
  if (url.empty()) {
    TLOG(ERR, autoconn::LogComponent(), "no lookup service URL to post to\n");
    return -1;
  }
  // 1
  const std::string body = Serialize(request);
  // 2
  curl_easy_reset(curl);
  // The reset above dropped all options of the previous request, so each one is set anew from here
  // on. NOSIGNAL keeps libcurl from using signals for timeouts, which would disturb a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // 3: the proxy is the user's choice alone, never one from the environment.
  if (!proxy_host.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy_host.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPORT, static_cast<long>(proxy_port));
    curl_easy_setopt(curl, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    // Lets libcurl pick a method from those the proxy offers.
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    if (!proxy_user.empty()) {
      // For example, "a@b" is passed on as "a%40b". libcurl copies string options, so the escaped
      // copies may be freed at the end of this block.
      std::unique_ptr<char, CurlFree> user(
          curl_easy_escape(curl, proxy_user.c_str(), static_cast<int>(proxy_user.size())));
      if (!user) {
        TLOG(ERR, autoconn::LogComponent(), "Failed in 'curl_easy_escape' when url-encoding proxy user '%s'\n", proxy_user.c_str());
        return -1;
      }
      // An empty password has length 0, which makes libcurl measure the string itself and return
      // "", not null.
      std::unique_ptr<char, CurlFree> password(
          curl_easy_escape(curl, proxy_password.c_str(), static_cast<int>(proxy_password.size())));
      if (!password) {
        TLOG(ERR, autoconn::LogComponent(), "Failed in 'curl_easy_escape' when url-encoding proxy password\n");
        return -1;
      }
      // The library URL-decodes the proxy's user name and password once when it connects,
      // so encoded they reach the proxy as typed ('%', ':' and '@' included). The combined
      // "user:password" option would be decoded twice by this library version.
      curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.get());
      curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.get());
    }
    TLOG(DEBUG, autoconn::LogComponent(), "Use proxy '%s' '%u' '%s'\n", proxy_host.c_str(), static_cast<unsigned>(proxy_port),
          proxy_user.c_str());
  } else {
    // An empty string switches proxies off; leaving the option unset would let libcurl read the
    // proxy environment variables.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
  }
  // 4
  std::string received;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // Unlike other string options, the post data is not copied: body has to stay alive and unchanged
  // until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendReply);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  // 5: the channels' CA file.
  std::string ca_file;
  if (use_https) {
    // The first option checks the certificate chain, the second that the certificate names the
    // host.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    ca_file = w32::ToHostPath(Channel::GetVerifyCAPath().c_str());
    // Without a mapped path the option stays unset and libcurl uses its built-in CA location.
    if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  }
  // 6
  if (timeout != 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout));
  // 7: any completed exchange counts, whatever its status.
  CURLcode rc = curl_easy_perform(curl);
  // The handle keeps its copy of the proxy password until the next reset; drop it now.
  curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, nullptr);
  // An HTTP error status is not a curl error here, because CURLOPT_FAILONERROR is not set; an HTML
  // error page fails later, in the JSON parser.
  if (rc != CURLE_OK) {
    TLOG(ERR, autoconn::LogComponent(), "curl_easy_perform: %s (%d)\n", curl_easy_strerror(rc), static_cast<int>(rc));
    return -1;
  }
  // 8
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(received.data(), received.data() + received.size(), &reply, &errors)) {
    TLOG(ERR, autoconn::LogComponent(), "Json::Reader: %s\n", errors.c_str());
    return -1;
  }
  // Callers look keys up: anything but an object would throw there.
  if (!reply.isObject()) {
    TLOG(ERR, autoconn::LogComponent(), "Json::Reader: the reply is not a JSON object\n");
    // Replaces the parsed array or scalar, so a caller that looks up a key despite the -1 finds it
    // missing.
    reply = Json::Value(Json::objectValue);
    return -1;
  }
  return 0;
}
