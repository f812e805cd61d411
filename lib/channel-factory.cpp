#include "channel-factory.h"

#include <new>

#include "logger.h"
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
  const bool proxy = proxy_info.InUse();
  const bool tunnel = tunnel_info.InUse();
  const char* kind = proxy ? (tunnel ? "ProxyTunnelChannel" : "ProxyChannel")
                           : (tunnel ? "TunnelChannel" : "Channel");
  Logger::LogMsg(Logger::L_DEBUG, kComponent,
                 "[DEBUG] channel-factory(%d): CreateChannelByConnectionType: Using %s, use ssl "
                 "%d\n",
                 __LINE__, kind, use_ssl ? 1 : 0);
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
    Logger::LogMsg(Logger::L_ERR, kComponent,
                   "[ERROR] channel-factory(%d): Channel not determined, abort !!", __LINE__);
    return ERR_SYS;
  }
  ch->SetFlag(abort_flag);
  Logger::LogMsg(Logger::L_DEBUG, kComponent,
                 "[DEBUG] channel-factory(%d): ProtoTestConnectionProxyTunnel: ip = '%s:%d', "
                 "proxy='%s:%d', tunnel = '%s:%d', use_proxy/tuunel = '%d:%d'\n",
                 __LINE__, ip != nullptr ? ip : "", port, proxy_info.proxy_ip.c_str(),
                 static_cast<int>(proxy_info.proxy_port), tunnel_info.tunnel_ip.c_str(),
                 static_cast<int>(tunnel_info.tunnel_port), proxy_info.use_proxy ? 1 : 0,
                 tunnel_info.use_tunnel ? 1 : 0);
  int rc = ch->Open(ip, port);
  if (rc != 0) {
    Logger::LogMsg(Logger::L_ERR, kComponent, "[ERROR] channel-factory(%d): Channel open failed\n",
                   __LINE__);
  }
  if (rc == 0 && use_ssl) {
    rc = ProtoWriteSSLServiceRequest(*ch);
    if (rc != 0) {
      Logger::LogMsg(Logger::L_ERR, kComponent,
                     "[ERROR] channel-factory(%d): Request SSL channel failed\n", __LINE__);
    } else {
      rc = ch->ConvertToSSLChannel(false);
      if (rc != 0) {
        Logger::LogMsg(Logger::L_ERR, kComponent,
                       "[ERROR] channel-factory(%d): Convert to SSL channel failed\n", __LINE__);
      }
    }
  }
  if (rc == 0) rc = ProtoTestConnection(*ch, version, serial, servID);
  delete ch;
  return rc;
}
