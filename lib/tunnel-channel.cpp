#include "tunnel-channel.h"

#include "bio/sslsocket.h"
#include "log.h"
#include "proto-error.h"
#include "tunnel_client.h"

namespace {
const char* kComponent = "channel_debug";

const ustring* FindKey(const Config& config, const char* key) {
  for (Config::Store::const_iterator it = config.begin(); it != config.end(); ++it) {
    if (it->first == ustring(key)) return &it->second;
  }
  return nullptr;
}
}  // namespace

int LoadTunnelSettings(const Config& config) {
  const char* keys[] = {KVELTUNNEL_KEY_SERVICE_HOST, KVELTUNNEL_KEY_MULTIPLIER,
                        KVELTUNNEL_KEY_ADDEND, KVELTUNNEL_KEY_IV};
  const ustring* values[4];
  int present = 0;
  for (int i = 0; i < 4; ++i) {
    values[i] = FindKey(config, keys[i]);
    if (values[i] != nullptr && !values[i]->empty()) ++present;
  }
  if (present == 0) return 1;
  if (present < 4 || KVELTunnelConfigure(values[0]->c_str_utf8(), values[1]->c_str_utf8(),
                                         values[2]->c_str_utf8(), values[3]->c_str_utf8()) != 0) {
    TLOG(ERR, kComponent, "invalid tunnel settings: %s, %s, %s and %s must all be set\n", keys[0],
         keys[1], keys[2], keys[3]);
    return -1;
  }
  return 0;
}

bool TunnelSettingsReady() {
  if (KVELTunnelIsConfigured()) return true;
  TLOG(ERR, kComponent, "tunnel route not configured: set %s, %s, %s and %s\n",
       KVELTUNNEL_KEY_SERVICE_HOST, KVELTUNNEL_KEY_MULTIPLIER, KVELTUNNEL_KEY_ADDEND,
       KVELTUNNEL_KEY_IV);
  return false;
}

bool RouteTargetValid(const char* ip, int port) {
  return ip != nullptr && *ip != '\0' && port >= 0 && port <= 65535;
}

int TunnelLegOpen(Channel& channel, DedarApplication::BufferedIOBase* plain, const char* ip,
                  int port, const struct timeval& poll, uint32_t channel_timeout) {
  if (plain == nullptr) return ERR_IO;
  KVELTunnelSettings settings = KVELTunnelGetSettings();
  // The service is checked against its own name and chain: never the NAS's name, pin or
  // untrusted-certificate switch, which the channel's owner sets for the NAS leg.
  DedarApplication::SslClientSocket* tls = static_cast<DedarApplication::SslClientSocket*>(
      channel.CreateSSLClient(false, ustring(settings.service_host)));
  tls->setPinnedFingerprint("");
  if (plain->handoverTo(*tls) != 0) {
    TLOG(ERR, kComponent, "Open:: Handover to ssl fail. %s\n", tls->failureReason().c_str());
    delete tls;
    return ERR_IO;
  }
  int rc = KVELTunnelClientHandshake(tls->ssl(), ip, port, poll, channel_timeout);
  if (rc != 0) {
    TLOG(ERR, kComponent, "KVELTunnelClientHandshake: failed, code: %d\n", rc);
  }
  // Back to plain bytes on the same connection; the TLS state goes without a closing alert.
  int back = tls->handoverTo(*plain);
  delete tls;
  if (back != 0) {
    TLOG(ERR, kComponent, "cannot return to the plain stream\n");
    return ERR_IO;
  }
  return rc == 0 ? ERR_OK : ERR_IO;
}

TunnelChannel::TunnelChannel(const TunnelInfo& info)
    : Channel(81920), tunnel_address(info.tunnel_ip), tunnel_port(info.tunnel_port) {}

TunnelChannel::~TunnelChannel() { Channel::Close(); }

void TunnelChannel::Close() { Channel::Close(); }

int TunnelChannel::Open(const char* ip, int port) {
  if (!RouteTargetValid(ip, port)) return ERR_INVAL;
  if (!TunnelSettingsReady()) return ERR_IO;
  if (Channel::Open(tunnel_address.c_str(), tunnel_port) != 0) {
    TLOG(ERR, kComponent, "Connect failed\n");
    return ERR_IO;
  }
  return TunnelLegOpen(*this, m_bio, ip, port, m_timeout, channel_timeout);
}
