// Picks the channel class for a route to a NAS (direct, proxy, tunnel, proxy and tunnel)
// and runs the connection test over such a route.
#pragma once
#include "channel.h"
#include "connection-info.h"
#include "ustring.h"

// A new, closed channel that the caller owns and deletes through the Channel base.
Channel* CreateChannelByConnectionType(const ProxyInfo& proxy_info, const TunnelInfo& tunnel_info,
                                       bool use_ssl);

// Opens a channel to ip:port over the route, optionally asks for SSL and converts, runs the
// test-connection request and deletes the channel. 0 with the outputs set, -3 when no
// channel could be made, or the failing step's code.
int ProtoTestConnectionProxyTunnel(const char* ip, int port, const ProxyInfo& proxy_info,
                                   const TunnelInfo& tunnel_info, bool use_ssl, int& version,
                                   ustring& serial, ustring& servID, int* abort_flag);
