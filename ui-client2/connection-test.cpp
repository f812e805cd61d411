/*
 * Runs the route search up to twice, first with the caller's proxy and then, if that fails, with
 * an empty one, and logs how each phase ended, so that a broken proxy does not hide a direct
 * route.
 */
#include "connection-test.h"

#include "log.h"

namespace {

// Allocated once and never freed, so the reference stays valid even while statics are destroyed at
// exit.
const ustring& Component() {
  static const ustring* c = new ustring("proto_ui_debug");
  return *c;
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

int ProCommonTestConnect(ConnectionInfo& info, ProxyInfo& proxy, TunnelInfo& tunnel) {
  (void)proxy;
  (void)tunnel;
  // The route search is not part of this build yet.
  TLOG(ERR, Component(), "ProCommonTestConnect: Fail to FindConnection '%s'\n",
          info.server_name.c_str_utf8());
  return -256;
}

int ProCommonTestConnectWithFallback(ConnectionInfo& info, ProxyInfo& proxy, TunnelInfo& tunnel) {
  const ProxyInfo kept = proxy;
  int ret = ProCommonTestConnect(info, proxy, tunnel);
  if (ret == 0) {
    TLOG(DEBUG, Component(), "Proxy test connect phase1 OK\n");
  } else {
    LogProxy("Test connect phase1 failed", ret, proxy);
    // Without a proxy in use the second search would only repeat the first, so the first code is
    // the answer.
    if (!proxy.use_proxy) return ret;
    proxy = ProxyInfo();
    ret = ProCommonTestConnect(info, proxy, tunnel);
    if (ret == 0) {
      TLOG(DEBUG, Component(), "Proxy test connect phase2 OK, do not use proxy\n");
    } else {
      LogProxy("Test connect phase2 failed", ret, proxy);
      // The second search ran on the emptied record; the caller gets the original settings back.
      proxy = kept;
    }
  }
  LogProxy("Test connect result", ret, proxy);
  return ret;
}
