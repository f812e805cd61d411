/*
 * Chooses a channel class from the proxy and tunnel settings and uses it for a one-shot connection
 * test. The test opens the channel, upgrades it to SSL if asked, runs the request and deletes the
 * channel, with one result code carried through the steps.
 */
#include "channel-factory.h"

#include <new>

#include "log.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto-error.h"
#include "proxy-channel.h"
#include "tunnel-channel.h"

namespace {
const char* kComponent = "proto_client_debug";
}

Channel* CreateChannelByConnectionType(const ProxyInfo& proxy_info, const TunnelInfo& tunnel_info,
                                       bool use_ssl) {
  // use_ssl only reaches the log line: the channel starts plain and its user converts it after
  // opening.
  const bool proxy = proxy_info.InUse();
  const bool tunnel = tunnel_info.InUse();
  const char* kind = proxy ? (tunnel ? "ProxyTunnelChannel" : "ProxyChannel")
                           : (tunnel ? "TunnelChannel" : "Channel");
  TLOG(DEBUG, kComponent, "CreateChannelByConnectionType: Using %s, use ssl %d\n", kind,
       use_ssl ? 1 : 0);
  // The combined case has to come first, since either single test below would also match it and
  // drop half of the route.
  if (proxy && tunnel) return new (std::nothrow) ProxyTunnelChannel(proxy_info, tunnel_info);
  if (proxy) return new (std::nothrow) ProxyChannel(proxy_info);
  if (tunnel) return new (std::nothrow) TunnelChannel(tunnel_info);
  return new (std::nothrow) Channel(81920);
}

int ProtoTestConnectionProxyTunnel(const char* ip, int port, const ProxyInfo& proxy_info,
                                   const TunnelInfo& tunnel_info, bool use_ssl, int& version,
                                   ustring& serial, ustring& servID, int* abort_flag) {
  Channel* ch = CreateChannelByConnectionType(proxy_info, tunnel_info, use_ssl);
  if (ch == nullptr) {
    TLOG(ERR, kComponent, "Channel not determined, abort !!");
    return ERR_SYS;
  }
  // Set before opening, because Channel::Open passes the flag on to the connect, which can then be
  // aborted while it waits.
  ch->SetFlag(abort_flag);
  TLOG(DEBUG, kComponent,
       "ProtoTestConnectionProxyTunnel: ip = '%s:%d', proxy='%s:%d', tunnel = '%s:%d', "
       "use_proxy/tuunel = '%d:%d'\n",
       ip != nullptr ? ip : "", port, proxy_info.proxy_ip.c_str(),
       static_cast<int>(proxy_info.proxy_port), tunnel_info.tunnel_ip.c_str(),
       static_cast<int>(tunnel_info.tunnel_port), proxy_info.use_proxy ? 1 : 0,
       tunnel_info.use_tunnel ? 1 : 0);
  int rc = ch->Open(ip, port);
  if (rc != 0) {
    TLOG(ERR, kComponent, "Channel open failed\n");
  }
  // From here the first failure sticks in rc and the later steps are skipped, so every outcome
  // reaches the single delete below.
  if (rc == 0 && use_ssl) {
    // The request still travels over the plain channel; the handshake follows on the same
    // connection once it has succeeded.
    rc = ProtoWriteSSLServiceRequest(*ch);
    if (rc != 0) {
      TLOG(ERR, kComponent, "Request SSL channel failed\n");
    } else {
      rc = ch->ConvertToSSLChannel(false);
      if (rc != 0) {
        TLOG(ERR, kComponent, "Convert to SSL channel failed\n");
      }
    }
  }
  if (rc == 0) rc = ProtoTestConnection(*ch, version, serial, servID);
  delete ch;
  return rc;
}
