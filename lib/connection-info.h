// How to reach one NAS: the connection itself, an HTTP proxy to go through and the relay
// tunnel service to go through. Plain value types; copies own their strings.
#pragma once
#include <cstdint>
#include <string>

#include "ustring.h"

struct VersionInfo {
  int major;
  int minor;
  int32_t build_number;

  VersionInfo() : major(0), minor(0), build_number(0) {}
  void clear() { *this = VersionInfo(); }
  bool operator==(const VersionInfo& o) const {
    return major == o.major && minor == o.minor && build_number == o.build_number;
  }
  bool operator!=(const VersionInfo& o) const { return !(*this == o); }
};

class ConnectionInfo {
 public:
  ConnectionInfo() { clear(); }
  void clear();
  bool operator==(const ConnectionInfo& o) const;
  bool operator!=(const ConnectionInfo& o) const { return !(*this == o); }
  // Text form for the logs; the password and the session are written as "***".
  ustring toString() const;

  int c_mode;
  ustring server_name;
  ustring server_ip;
  int server_port;
  ustring zephrel_mode;
  ustring username;
  ustring password;
  ustring jx_id;
  ustring session;
  int protocol_version;
  uint64_t conn_id;
  ustring computer_name;
  int linked;
  bool use_ssl;
  bool ssl_allow_untrust;
  // The accepted certificate of a connection that allows an untrusted one: SHA-256 of its
  // DER form, 64 lower-case hex digits; empty when none is stored.
  std::string ssl_cert_fingerprint;
  VersionInfo version_info;
  int status;
  int error;
  uint32_t user_uid;
  uint32_t user_gid;
  bool user_is_admin;
};

class ProxyInfo {
 public:
  enum AuthType {
    AUTH_AUTO = 0,
    AUTH_NONE = 1,
    AUTH_BASIC = 2,
    AUTH_NTLMv1 = 3,
    AUTH_NTLMv2 = 4,
  };

  ProxyInfo() { clear(); }
  void clear();
  // The proxy is used only when it is switched on and has an address.
  bool InUse() const { return use_proxy && !proxy_ip.empty(); }
  bool operator==(const ProxyInfo& o) const;
  bool operator!=(const ProxyInfo& o) const { return !(*this == o); }
  // Text form for the logs; the proxy password is written as "***".
  ustring toString() const;

  bool use_proxy;
  bool use_sys_proxy;
  std::string proxy_ip;
  uint16_t proxy_port;
  std::string user_name;
  std::string password;
  std::string domain;
  std::string host;
  AuthType auth_type;
};

class TunnelInfo {
 public:
  TunnelInfo() { clear(); }
  void clear();
  bool InUse() const { return use_tunnel; }
  bool operator==(const TunnelInfo& o) const;
  bool operator!=(const TunnelInfo& o) const { return !(*this == o); }
  ustring toString() const;

  bool use_tunnel;
  std::string tunnel_ip;
  uint16_t tunnel_port;
};
