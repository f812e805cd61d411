// Tunnel-service client: the upgrade request that asks the relay service, on a TLS
// connection to it, to connect onward to a target, and the token that request carries.
//
// The service's constants are settings without a default (see README.md): its host name
// (sent as "Host" and checked against the service's certificate) and the token's key
// multiplier, addend and initialisation vector. Until all four are set the token cannot be
// built and the handshake sends nothing.
#pragma once
#include <openssl/ssl.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

typedef enum {
  KVELTUNNEL_OK = 0,
  KVELTUNNEL_ERR_UNKNOWN = 400,
  KVELTUNNEL_ERR_BAD_TARGET = 401,
  KVELTUNNEL_ERR_CONN_FAILED = 402,
  KVELTUNNEL_ERR_CONN_TIMEOUT = 403,
} KVELTUNNEL_RESULT;

// The status the service sent (KVELTUNNEL_OK on success), -1 when the answer held none
// (or nothing was sent because the settings are missing), -402 / -403 when sending failed,
// KVELTUNNEL_ERR_BAD_TARGET when the target does not fit the request.
int KVELTunnelClientHandshake(SSL* ssl, const char* pszTargetHost, int targetPort,
                              timeval timeout, unsigned channel_timeout);
// 0, -402 (failed) or -403 (not writable within channel_timeout seconds).
int KVELTunnelNonBlockingWrite(SSL* ssl, const char* buffer, unsigned len, timeval m_timeout,
                               unsigned channel_timeout);

// The token blob for a plaintext: its length, or 0 (no room, settings missing).
size_t KVELCryptoEncrypt(char* pOutput, size_t cbOutput, const char* pContext, size_t cbContext);
size_t KVELCryptoEncryptLength(size_t cbContext);
// The service's side: the plaintext length, or 0 when the blob is refused.
size_t KVELCryptoDecrypt(char* pOutput, size_t cbOutput, const char* pContext, size_t cbContext);
// Characters written (no terminator), or 0 when the text would not fit.
size_t KVELCryptoBase64Encode(char* pszEncoded, size_t cbEncoded, const char* pContext,
                              size_t cbContext);
// Bytes decoded, or 0.
size_t KVELCryptoBase64Decode(char* pszDecoded, size_t cbDecoded, const char* pszEncoded,
                              size_t cbEncoded);

// ---------------------------------------------------------------- settings
struct KVELTunnelSettings {
  std::string service_host;
  uint32_t multiplier = 0;
  uint32_t addend = 0;
  unsigned char iv[8] = {0};
  bool has_constants = false;
};

// Setting names, as a key=value configuration file spells them.
#define KVELTUNNEL_KEY_SERVICE_HOST "tunnel_service_host"
#define KVELTUNNEL_KEY_MULTIPLIER "tunnel_token_multiplier"
#define KVELTUNNEL_KEY_ADDEND "tunnel_token_addend"
#define KVELTUNNEL_KEY_IV "tunnel_token_iv"

// Parses the four settings from their texts (multiplier and addend: decimal or 0x-hex,
// 32-bit; iv: 16 hex digits; host: not empty) and installs them process-wide. 0, or -1 with
// nothing changed.
int KVELTunnelConfigure(const char* service_host, const char* multiplier, const char* addend,
                        const char* iv_hex);
void KVELTunnelSetSettings(const KVELTunnelSettings& settings);
void KVELTunnelClearSettings();
// A copy of the installed settings.
KVELTunnelSettings KVELTunnelGetSettings();
// True when the host name and the three constants are all set.
bool KVELTunnelIsConfigured();
