#include "sys-proxy.h"

#include <QString>
#include <QStringList>

#include <cstring>
#include <vector>

#include "log.h"
#include "win32.h"

namespace {

const ustring& Component() {
  static const ustring* c = new ustring("proto_ui_debug");
  return *c;
}

const char16_t* const kInternetSettings =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A value read as the settings layer of Qt reads it: a number as its text, a text up to its
// first NUL. False when the value (or the key) is missing.
bool ReadValue(HKEY key, const char16_t* name, QString& out) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  std::vector<BYTE> data(size + 2, 0);
  if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return false;
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD v = 0;
    memcpy(&v, data.data(), sizeof v);
    out = QString::number(v);
    return true;
  }
  if (type != REG_SZ) return false;
  const char16_t* text = reinterpret_cast<const char16_t*>(data.data());
  size_t n = 0;
  while (n < size / 2 && text[n] != 0) ++n;
  out = QString::fromUtf16(text, static_cast<int>(n));
  return true;
}

}  // namespace

int GetSysProxyInfo(ProxyInfo& proxy_info) {
  proxy_info.proxy_ip.clear();
  proxy_info.proxy_port = 80;

  QString enable_text, server;
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_READ | KEY_WOW64_64KEY, &key) ==
      ERROR_SUCCESS) {
    ReadValue(key, u"ProxyEnable", enable_text);
    ReadValue(key, u"ProxyServer", server);
    RegCloseKey(key);
  }
  const int enable = enable_text.toInt();
  TLOG(DEBUG, Component(), "enable = %d\n", enable);
  if (enable == 0) return -1;

  TLOG(DEBUG, Component(), "sys proxy = %s\n", server.toUtf8().constData());
  if (server.isEmpty()) return -1;

  const QStringList parts = server.split(QLatin1Char(';'), Qt::SkipEmptyParts);
  TLOG(DEBUG, Component(), "ProxyList = %d\n", parts.size());

  int http_index = -1;
  for (int i = 0; i < parts.size(); ++i) {
    // The wildcard "http=*" as a whole and case-sensitively: the entry's name is "http".
    if (parts[i].startsWith(QLatin1String("http="), Qt::CaseSensitive)) {
      http_index = i;
      break;
    }
  }
  TLOG(DEBUG, Component(), "index of http = %d\n", http_index);

  QString proxy_text;
  if (http_index >= 0) {
    const QString& part = parts[http_index];
    proxy_text = part.mid(part.indexOf(QLatin1Char('=')) + 1);
  } else if (parts.size() == 1 && !parts[0].contains(QLatin1Char('='))) {
    TLOG(DEBUG, Component(), "all protocol might use same proxy ip\n");
    proxy_text = parts[0];
  } else {
    TLOG(ERR, Component(), "No http proxy found\n");
    return -1;
  }
  TLOG(DEBUG, Component(), "parsed proxy = %s\n", proxy_text.toUtf8().constData());

  const int colon = proxy_text.indexOf(QLatin1Char(':'));
  proxy_info.proxy_ip = (colon < 0 ? proxy_text : proxy_text.left(colon)).toUtf8().constData();
  if (colon < 0) {
    TLOG(DEBUG, Component(), "no port specified, use default port 80\n");
  } else {
    bool ok = false;
    const int port = proxy_text.mid(colon + 1).toInt(&ok, 10);
    // A number that is no port reads as none rather than as another port.
    proxy_info.proxy_port = ok && port >= 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
  }
  return 0;
}
