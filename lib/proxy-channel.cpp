/*
 * Opens channels to the NAS through an HTTP proxy, either directly or with the tunnel service as a
 * second leg. ProxyChannel::Open lets the proxy client make the connection, takes its socket over
 * into m_socket and builds the buffered I/O on it. ProxyTunnelChannel::Open reuses that step with
 * the tunnel service as the target, then runs TunnelLegOpen over the open stream to reach the NAS
 * itself.
 */
#include "proxy-channel.h"

#include <openssl/crypto.h>

#include "io/socket.h"
#include "log.h"
#include "proto-error.h"
#include "proxy_client.h"
#include "tunnel-channel.h"

namespace {
const char* kComponent = "channel_debug";
}

PROXY_AUTH_TYPE ConvertAuthType(ProxyInfo::AuthType type) {
  switch (type) {
    case ProxyInfo::AUTH_AUTO:
      return PROXY_AUTO_AUTH;
    case ProxyInfo::AUTH_NONE:
      return PROXY_NO_AUTH;
    case ProxyInfo::AUTH_BASIC:
      return PROXY_BASIC_AUTH;
    case ProxyInfo::AUTH_NTLMv1:
      return PROXY_NTLM_AUTH;
    case ProxyInfo::AUTH_NTLMv2:
      return PROXY_NTLMv2_AUTH;
  }
  // Reached only by a value outside the listed ones, such as a cast integer; it is treated as
  // automatic.
  return PROXY_AUTO_AUTH;
}

ProxyChannel::ProxyChannel(const ProxyInfo& info)
    : Channel(81920),
      proxy_address(info.proxy_ip),
      proxy_port(info.proxy_port),
      auth_type(info.auth_type),
      user_name(info.user_name),
      user_password(info.password),
      user_domain(info.domain),
      user_host(info.host) {}

ProxyChannel::~ProxyChannel() {
  Channel::Close();
  // The password copy is not left behind in freed memory.
  if (!user_password.empty()) OPENSSL_cleanse(&user_password[0], user_password.size());
}

void ProxyChannel::Close() { Channel::Close(); }

int ProxyChannel::Open(const char* ip, int port) {
  if (!RouteTargetValid(ip, port)) return ERR_INVAL;
  PROXY_SERVER_INFO server = {proxy_address.c_str(), proxy_port};
  PROXY_TARGET_INFO target = {ip, static_cast<uint16_t>(port)};
  PROXY_AUTH_INFO auth = {user_name.c_str(), user_password.c_str(), user_domain.c_str(),
                          user_host.c_str(), ConvertAuthType(auth_type)};
  KvelProxy::ProxyClient client;
  client.SetInfo(&server, &target, &auth);
  if (client.Connect() != 0) {
    TLOG(ERR, kComponent, "ProxyChannel: cannot connect to proxy\n");
    return ERR_IO;
  }
  SOCKET fd = client.Handover();
  if (m_socket == nullptr) m_socket = new DedarApplication::Socket();
  // A channel that is opened again still holds its earlier socket, which is closed before the new
  // descriptor replaces it. A failed connect returns above and leaves the earlier socket as it
  // was.
  if (m_socket->isValid()) {
    m_socket->shutdown();
    m_socket->close();
  }
  m_socket->assign(fd);
  return CreateBufferIO() == 0 ? ERR_OK : ERR_IO;
}

ProxyTunnelChannel::ProxyTunnelChannel(const ProxyInfo& proxy, const TunnelInfo& tunnel)
    : ProxyChannel(proxy), tunnel_address(tunnel.tunnel_ip), tunnel_port(tunnel.tunnel_port) {}

ProxyTunnelChannel::~ProxyTunnelChannel() { Channel::Close(); }

void ProxyTunnelChannel::Close() { Channel::Close(); }

int ProxyTunnelChannel::Open(const char* ip, int port) {
  if (!RouteTargetValid(ip, port)) return ERR_INVAL;
  // Tested before the proxy is contacted, so unusable tunnel settings cost no connection.
  if (!TunnelSettingsReady()) return ERR_IO;
  // The proxy resolves the tunnel service's name, so a host name works here.
  if (ProxyChannel::Open(tunnel_address.c_str(), tunnel_port) != 0) {
    TLOG(ERR, kComponent, "Open proxy failed\n");
    return ERR_IO;
  }
  // The proxy was given only the tunnel service's address; ip and port are used here, on the
  // second leg.
  return TunnelLegOpen(*this, m_bio, ip, port, m_timeout, channel_timeout);
}
