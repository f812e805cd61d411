// TLS of a NAS channel as a connection's record says: chain and host-name check against
// `server_name`, or, for a connection that accepts an unverified certificate, the pinned
// one — "ssl_cert_fingerprint" of the record, else the first certificate this process met
// for the connection. 0, -24 (certificate refused or changed), or -2.
// The daemon's protocol client and the Syncer's channels secure themselves through it.
#pragma once
#include <string>

#include "channel.h"
#include "connection-info.h"

int ConvertToVerifiedSSLChannel(Channel& ch, const ConnectionInfo& info);

// The fingerprint this process pinned for the connection ("" when none).
std::string PinnedCertificateOf(const ConnectionInfo& info);
