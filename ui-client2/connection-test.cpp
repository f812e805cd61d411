#include "connection-test.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "conn-finder.h"
#include "log.h"
#include "user-root.h"
#include "w32_paths.h"

namespace {

const ustring& Component() {
  static const ustring* c = new ustring("proto_ui_debug");
  return *c;
}

// A failed search whose finder left no code of its own still fails.
const int kSearchFailed = -256;

std::mutex& SearchMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

ConnectionSearchFunction& SearchOverride() {
  static ConnectionSearchFunction* f = new ConnectionSearchFunction;
  return *f;
}

int Search(ConnFinder& finder, const std::string& address, ConnFinderResult& result) {
  ConnectionSearchFunction search;
  {
    std::lock_guard<std::mutex> lock(SearchMutex());
    search = SearchOverride();
  }
  if (search) return search(finder, address, result);
  return finder.FindConnection(address, result);
}

// The first line as a port, the second as kintrel's control token; -1 when the file is
// missing, unreadable or not of that form. The token is a secret and never logged.
int ReadPunchdPort(std::string& token) {
  token.clear();
  const QString windows_path = perUserRoot() + "/data/config/kintrel.port";
  std::string host;
  if (!w32::WindowsToHost(windows_path.toStdU16String(), host) ||
      !QFileInfo::exists(QString::fromStdString(host))) {
    TLOG(ERR, Component(), "Punchd port file not found\n");
    return -1;
  }
  QFile file(QString::fromStdString(host));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    TLOG(ERR, Component(), "Open port file failed\n");
    return -1;
  }
  QByteArray first = file.readLine(64);
  const QByteArray second = file.readLine(256);
  int nul = first.indexOf('\0');
  if (nul >= 0) first.truncate(nul);
  while (!first.isEmpty() && (first.endsWith('\n') || first.endsWith('\r'))) first.chop(1);
  QByteArray secret = second;
  while (!secret.isEmpty() && (secret.endsWith('\n') || secret.endsWith('\r'))) secret.chop(1);

  const std::string text = first.toStdString();
  char* end = nullptr;
  errno = 0;
  const long port = text.empty() ? -1 : std::strtol(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || port < 0 || port > 65535 || secret.isEmpty()) {
    TLOG(ERR, Component(), "Invalid port file content: '%s'\n", text.c_str());
    return -1;
  }
  token = secret.toStdString();
  return static_cast<int>(port);
}

const char* RouteKindText(int method) {
  const int kind = method & 0xf;
  if (kind == 1) return "LAN";
  if (kind == 2) return "WAN";
  if (method & 0x100) return "Zephrel";
  return "DirectConnect";
}

// The proxy's fields for the logs, never its password.
void LogProxy(const char* what, int code, const ProxyInfo& p) {
  TLOG(DEBUG, Component(),
          "%s (%d): proxy_ip = %s, proxy_port = %d, user_name = %s, use_proxy = %d, "
          "use_sys_proxy = %d\n",
          what, code, p.proxy_ip.c_str(), p.proxy_port, p.user_name.c_str(), p.use_proxy,
          p.use_sys_proxy);
}

}  // namespace

void SetConnectionSearchForTest(ConnectionSearchFunction search) {
  std::lock_guard<std::mutex> lock(SearchMutex());
  SearchOverride() = std::move(search);
}

int ProCommonTestConnect(ConnectionInfo& info, ProxyInfo& proxy, TunnelInfo& tunnel) {
  ConnFinder finder;
  ConnFinderResult result;
  finder.setUseHttps(false);
  if (proxy.use_proxy) finder.setProxy(proxy);
  std::string token;
  const int port = ReadPunchdPort(token);
  finder.setPunchdPort(port, token);

  if (Search(finder, info.server_name.c_str_utf8(), result) != 0) {
    TLOG(ERR, Component(), "ProCommonTestConnect: Fail to FindConnection '%s'\n",
            finder.getErrorMessage().c_str());
    const int code = finder.getErrorCode();
    return code < 0 ? code : kSearchFailed;
  }
  tunnel = finder.getTunnelInfo();
  info.server_ip = result.ip.c_str();
  info.server_port = result.port;
  info.c_mode = result.method;
  info.zephrel_mode = RouteKindText(result.method);
  info.protocol_version = result.proto_version;
  info.jx_id = result.database_id.c_str();
  TLOG(DEBUG, Component(), "ProCommonTestConnect: get JXID %s\n", info.jx_id.c_str_utf8());
  return 0;
}

int ProCommonTestConnectWithFallback(ConnectionInfo& info, ProxyInfo& proxy, TunnelInfo& tunnel) {
  const ProxyInfo kept = proxy;
  int ret = ProCommonTestConnect(info, proxy, tunnel);
  if (ret == 0) {
    TLOG(DEBUG, Component(), "Proxy test connect phase1 OK\n");
  } else {
    LogProxy("Test connect phase1 failed", ret, proxy);
    if (!proxy.use_proxy) return ret;
    proxy = ProxyInfo();
    ret = ProCommonTestConnect(info, proxy, tunnel);
    if (ret == 0) {
      TLOG(DEBUG, Component(), "Proxy test connect phase2 OK, do not use proxy\n");
    } else {
      LogProxy("Test connect phase2 failed", ret, proxy);
      proxy = kept;
    }
  }
  LogProxy("Test connect result", ret, proxy);
  return ret;
}
