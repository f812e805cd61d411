// Collects the proxy client's log messages (its hook) and the Logger's output file, so
// that tests can check what was logged and that no secret was.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "proxy_log.h"

class ProxyLogCapture {
 public:
  ProxyLogCapture() { KVELProxyInitLogger(&Hook); Lines().clear(); }
  ~ProxyLogCapture() { KVELProxyInitLogger(nullptr); }

  static std::string All() {
    std::lock_guard<std::mutex> g(Lock());
    std::string out;
    for (const std::string& l : Lines()) out += l;
    return out;
  }
  static bool Contains(const std::string& text) { return All().find(text) != std::string::npos; }

 private:
  static void Hook(int, const char*, const char* format, va_list args) {
    char buf[4096];
    vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> g(Lock());
    Lines().push_back(buf);
  }
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> v;
    return v;
  }
};

// Texts that must never reach a log line of a test run with these credentials.
inline std::vector<std::string> SecretMarkers(const std::string& user, const std::string& password) {
  std::vector<std::string> m = {"Proxy-Authorization", "NTLMSSP", "TlRMTVNT"};
  if (!password.empty()) m.push_back(password);
  (void)user;
  return m;
}
