// The process's copy of the user's general options and proxy settings, shared by every thread
// and written through to the system database. Each operation holds the cache's one lock for
// the whole of its work, database write included; the getters hand out copies.
#pragma once
#include "connection-info.h"
#include "system-db.h"

// Reads the options, then the proxy, from the database; the proxy read's result (0 or -1).
int loadSystemSettings();

GeneralOptions getGeneralOptionsSetting();
// 0, or -1 when the database write failed (the cache keeps the new values then too).
int setGeneralOptionsSetting(const GeneralOptions& options);

// With both use_proxy and use_sys_proxy set, the address and port are read afresh from the
// system proxy and stored first.
ProxyInfo getProxySetting();
// Stores the record (with the system proxy's address and port when it follows it); a failed
// write is not reported.
void setProxySetting(const ProxyInfo& proxy_info);
// Options re-read from the database; no proxy, in the cache and in the database.
void resetProxySetting();

// The most sync sessions the user can create.
unsigned getMaxSessionCount();
