// The tray's entry to the route search: finds how a NAS is reached now and writes the route
// into the connection's records. Both calls block for as long as the search takes.
#pragma once
#include "connection-info.h"

// Searches for `info.server_name` (an address, a host name or a relay ID) with the user's
// proxy when `proxy.use_proxy` is set. 0 with the route written into `info` (address, port,
// method word, zephrel_mode, protocol version, jx_id) and `tunnel`; else the search's negative
// code and nothing written.
int ProCommonTestConnect(ConnectionInfo& info, ProxyInfo& proxy, TunnelInfo& tunnel);

// As above; when the search through the user's proxy fails it is tried once more without a
// proxy. A success without it leaves `proxy` empty (the NAS is reached directly); a failure
// leaves `proxy` as given. The result of the last search run.
int ProCommonTestConnectWithFallback(ConnectionInfo& info, ProxyInfo& proxy, TunnelInfo& tunnel);
