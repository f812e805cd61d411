/*
 * Feeds a connection's record to the pin store and the TLS set-up, naming the pin the same way in
 * both: connection id, server address and port.
 */
#include "connection-tls.h"

#include "cert-pins.h"

namespace {

// A pin belongs to the connection and the address it reaches.
std::string PinAddress(const ConnectionInfo& info) { return info.server_ip.c_str_utf8(); }

}  // namespace

std::string PinnedCertificateOf(const ConnectionInfo& info) {
  return CertPins::Process().Get(info.conn_id, PinAddress(info), info.server_port);
}

// `server_name` is passed for the host-name check, while `server_ip` is passed for the pin.
int ConvertToVerifiedSSLChannel(Channel& ch, const ConnectionInfo& info) {
  return ConvertToPinnedSSLChannel(ch, info.ssl_allow_untrust, info.server_name.c_str_utf8(),
                                   info.ssl_cert_fingerprint, info.conn_id, PinAddress(info),
                                   info.server_port);
}
