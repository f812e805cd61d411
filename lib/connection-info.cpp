/*
 * Resets, compares and prints the three records that describe a route to a NAS. The constructors
 * rely on clear() for their starting values, so a new number or flag left out of it would start
 * indeterminate. A new field also needs a place in operator==, or changes to it go unnoticed. The
 * toString() forms are for logs, and a field that holds a secret has to be printed through
 * kMasked.
 */
#include "connection-info.h"

#include <cinttypes>
#include <cstdio>

namespace {

// Secrets never reach a log, not even whether they are set.
const char kMasked[] = "***";

}  // namespace

// Also run by the constructor, on strings that are already empty and numbers not yet set.
void ConnectionInfo::clear() {
  c_mode = 0;
  server_name.clear();
  server_ip.clear();
  server_port = 0;
  zephrel_mode.clear();
  username.clear();
  password.clear();
  jx_id.clear();
  session.clear();
  protocol_version = 0;
  conn_id = 0;
  computer_name.clear();
  linked = 0;
  // The one flag that starts on: a cleared connection uses SSL and does not allow an untrusted
  // certificate.
  use_ssl = true;
  ssl_allow_untrust = false;
  ssl_cert_fingerprint.clear();
  version_info.clear();
  status = 0;
  error = 0;
  user_uid = 0;
  user_gid = 0;
  user_is_admin = false;
}

// Compares run-time state such as session, status and error along with the settings, so two
// records for the same account differ once one of them has logged in.
bool ConnectionInfo::operator==(const ConnectionInfo& o) const {
  return c_mode == o.c_mode && server_name == o.server_name && server_ip == o.server_ip &&
         server_port == o.server_port && zephrel_mode == o.zephrel_mode &&
         username == o.username && password == o.password && jx_id == o.jx_id &&
         session == o.session && protocol_version == o.protocol_version &&
         conn_id == o.conn_id && computer_name == o.computer_name && linked == o.linked &&
         use_ssl == o.use_ssl && ssl_allow_untrust == o.ssl_allow_untrust &&
         ssl_cert_fingerprint == o.ssl_cert_fingerprint && version_info == o.version_info &&
         status == o.status && error == o.error &&
         user_uid == o.user_uid && user_gid == o.user_gid && user_is_admin == o.user_is_admin;
}

ustring ConnectionInfo::toString() const {
  char head[512];
  // Only numbers go into the fixed buffer: labels and widest values together stay near 300
  // characters, well within 512. The strings have no such bound and are appended afterwards.
  snprintf(head, sizeof(head),
           "{conn_id: %" PRIu64 ", c_mode: %d, server_port: %d, protocol_version: %d, "
           "linked: %d, use_ssl: %d, ssl_allow_untrust: %d, version: %d.%d.%d, status: %d, "
           "error: %d, uid: %u, gid: %u, is_admin: %d",
           conn_id, c_mode, server_port, protocol_version, linked, use_ssl ? 1 : 0,
           ssl_allow_untrust ? 1 : 0, version_info.major, version_info.minor,
           static_cast<int>(version_info.build_number), status, error, user_uid, user_gid,
           user_is_admin ? 1 : 0);
  ustring out(head);
  // Strings go in without escaping, so a quote in a name appears as it is; the text is for
  // reading, not for parsing back. The certificate fingerprint is not printed.
  out += ", server_name: \"" + server_name + "\"";
  out += ", server_ip: \"" + server_ip + "\"";
  out += ", zephrel_mode: \"" + zephrel_mode + "\"";
  out += ", username: \"" + username + "\"";
  // The ustring wrapper is needed because a literal and a char array cannot be joined with +.
  out += ustring(", password: \"") + kMasked + "\"";
  out += ", jx_id: \"" + jx_id + "\"";
  out += ustring(", session: \"") + kMasked + "\"";
  out += ", computer_name: \"" + computer_name + "\"}";
  return out;
}

void ProxyInfo::clear() {
  use_proxy = false;
  use_sys_proxy = false;
  proxy_ip.clear();
  proxy_port = 0;
  user_name.clear();
  password.clear();
  domain.clear();
  host.clear();
  auth_type = AUTH_AUTO;
}

// The password counts here although toString() masks it, so two unequal records can print the same
// text.
bool ProxyInfo::operator==(const ProxyInfo& o) const {
  return use_proxy == o.use_proxy && use_sys_proxy == o.use_sys_proxy &&
         proxy_ip == o.proxy_ip && proxy_port == o.proxy_port && user_name == o.user_name &&
         password == o.password && domain == o.domain && host == o.host &&
         auth_type == o.auth_type;
}

ustring ProxyInfo::toString() const {
  std::string out = "{use_proxy: ";
  out += use_proxy ? "1" : "0";
  out += ", use_sys_proxy: ";
  out += use_sys_proxy ? "1" : "0";
  // Address and port share one field; a cleared record prints ":0" here.
  out += ", proxy: \"" + proxy_ip + ":" + std::to_string(proxy_port) + "\"";
  out += ", user_name: \"" + user_name + "\"";
  out += std::string(", password: \"") + kMasked + "\"";
  out += ", domain: \"" + domain + "\"";
  out += ", host: \"" + host + "\"";
  // The type is printed as its number, for example 2 for AUTH_BASIC.
  out += ", auth_type: " + std::to_string(static_cast<int>(auth_type)) + "}";
  return ustring(out);
}

void TunnelInfo::clear() {
  use_tunnel = false;
  tunnel_ip.clear();
  tunnel_port = 0;
}

// Address and port are compared even when both tunnels are switched off.
bool TunnelInfo::operator==(const TunnelInfo& o) const {
  return use_tunnel == o.use_tunnel && tunnel_ip == o.tunnel_ip && tunnel_port == o.tunnel_port;
}

ustring TunnelInfo::toString() const {
  std::string out = "{use_tunnel: ";
  out += use_tunnel ? "1" : "0";
  out += ", tunnel: \"" + tunnel_ip + ":" + std::to_string(tunnel_port) + "\"}";
  return ustring(out);
}
