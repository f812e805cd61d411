/*
 * Guards one process-wide Cache with a mutex and passes changes on to SystemDB. Setters change the
 * cache first and write afterwards. A proxy record that follows the system is refreshed through
 * GetSysProxyInfo on reads as well as writes, so even getProxySetting can write to the database.
 */
#include "system-setting.h"

#include <mutex>

#include "log.h"
#include "sys-proxy.h"

namespace {

const unsigned kMaxSessionCount = 64;

const ustring& Component() {
  static const ustring* c = new ustring("ui_mgr_debug");
  return *c;
}

// What getGeneralOptionsSetting returns until loadSystemSettings or a setter has run.
GeneralOptions InitialOptions() {
  GeneralOptions o;
  o.enable_desktop_notification = true;
  o.enable_brisel = true;
  o.enable_filtered_brisel = true;
  o.enable_startup = true;
  o.use_bw_icon = false;
  o.sync_mode = 0;
  return o;
}

struct Cache {
  std::mutex lock;
  GeneralOptions options = InitialOptions();
  ProxyInfo proxy;
};

// Made during static initialisation (below) and never destroyed: worker threads may still
// read it while the process ends.
Cache& TheCache() {
  static Cache* cache = new Cache;
  return *cache;
}
[[maybe_unused]] Cache& g_made_before_main = TheCache();

// Under the lock: the address and port from the system proxy, the rest as it stands.
void RefreshFromSystemProxy(ProxyInfo& proxy) {
  if (GetSysProxyInfo(proxy) < 0) TLOG(ERR, Component(), "No proxy setting found\n");
}

}  // namespace

int loadSystemSettings() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  SystemDB::getGeneralOptions(c.options);
  return SystemDB::getUserProxyInfo(c.proxy);
}

GeneralOptions getGeneralOptionsSetting() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  return c.options;
}

int setGeneralOptionsSetting(const GeneralOptions& options) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  c.options = options;
  return SystemDB::setGeneralOptions(c.options) == 0 ? 0 : -1;
}

ProxyInfo getProxySetting() {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  if (c.proxy.use_proxy && c.proxy.use_sys_proxy) {
    // When no system proxy is found, the address becomes empty and the port 80; that is logged,
    // and the record is stored and returned all the same.
    RefreshFromSystemProxy(c.proxy);
    SystemDB::setUserProxyInfo(c.proxy);
  }
  return c.proxy;
}

void setProxySetting(const ProxyInfo& proxy_info) {
  Cache& c = TheCache();
  std::lock_guard<std::mutex> hold(c.lock);
  c.proxy = proxy_info;
  if (c.proxy.use_proxy && c.proxy.use_sys_proxy) RefreshFromSystemProxy(c.proxy);
  SystemDB::setUserProxyInfo(c.proxy);
}

void resetProxySetting() {
  {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> hold(c.lock);
    // The block ends before setProxySetting is called, because that function takes the same
    // non-recursive mutex and would deadlock. Another thread can therefore get in between the two
    // steps.
    SystemDB::getGeneralOptions(c.options);
  }
  setProxySetting(ProxyInfo());
}

unsigned getMaxSessionCount() { return kMaxSessionCount; }
