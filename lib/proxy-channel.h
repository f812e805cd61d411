// Channels that reach the NAS through an HTTP CONNECT proxy, and through the proxy to the
// tunnel service. Once open they are plain channels to the NAS.
#pragma once
#include <cstdint>
#include <string>

#include "channel.h"
#include "connection-info.h"
#include "proxy_types.h"

// The proxy client's authentication mode for a proxy record's choice.
PROXY_AUTH_TYPE ConvertAuthType(ProxyInfo::AuthType type);

class ProxyChannel : public Channel {
 public:
  explicit ProxyChannel(const ProxyInfo& info);
  ~ProxyChannel() override;
  // 0 when connected to ip:port through the proxy; -4 without an address or with a port
  // outside 0..65535; -2 otherwise.
  int Open(const char* ip, int port) override;
  void Close() override;
  using Channel::Open;

 protected:
  std::string proxy_address;
  uint16_t proxy_port;
  ProxyInfo::AuthType auth_type;
  std::string user_name;
  std::string user_password;
  std::string user_domain;
  std::string user_host;
};

class ProxyTunnelChannel : public ProxyChannel {
 public:
  ProxyTunnelChannel(const ProxyInfo& proxy, const TunnelInfo& tunnel);
  ~ProxyTunnelChannel() override;
  int Open(const char* ip, int port) override;
  void Close() override;
  using Channel::Open;

 protected:
  std::string tunnel_address;
  uint16_t tunnel_port;
};
