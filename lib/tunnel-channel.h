// A channel that reaches the NAS through the relay tunnel service: TLS with the service
// for the upgrade handshake only, then the same TCP connection carries the NAS's bytes.
//
// The service's settings have no default: "tunnel_service_host" (the name its certificate
// must carry, sent as "Host"), "tunnel_token_multiplier", "tunnel_token_addend" and
// "tunnel_token_iv" (see libkveltunnelclient/README.md). A tunnel route fails until they
// are set.
#pragma once
#include <sys/time.h>

#include <cstdint>
#include <string>

#include "bio/bufferedio.h"
#include "channel.h"
#include "config.h"
#include "connection-info.h"

class TunnelChannel : public Channel {
 public:
  explicit TunnelChannel(const TunnelInfo& info);
  ~TunnelChannel() override;
  // 0 when the tunnel service relays to ip:port; -4 without an address or with a port
  // outside 0..65535; -2 otherwise.
  int Open(const char* ip, int port) override;
  void Close() override;
  using Channel::Open;

 protected:
  std::string tunnel_address;
  uint16_t tunnel_port;
};

// Installs the tunnel settings from a configuration file's keys. 0 when all four were
// valid and installed; 1 when none is present (nothing changes); -1 when some are missing
// or malformed (logged; nothing changes).
int LoadTunnelSettings(const Config& config);

// True when the tunnel route can be used; logs the missing settings otherwise.
bool TunnelSettingsReady();

// The NAS address and port that the route channels' Open takes: an address, a port in
// 0..65535.
bool RouteTargetValid(const char* ip, int port);

// Steps shared by the tunnel channels once a TCP connection to the service exists: TLS
// with the service (verified against its own host name), the handshake for ip:port, then
// back to a plain stream on the same connection. 0, or -2.
int TunnelLegOpen(Channel& channel, DedarApplication::BufferedIOBase* plain, const char* ip,
                  int port, const struct timeval& poll, uint32_t channel_timeout);
