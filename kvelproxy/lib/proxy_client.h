// HTTP CONNECT proxy client: opens a TCP connection to the proxy, has it agree to relay to
// a target, authenticating as the proxy's challenge asks, and hands the socket over.
//
// Authentication follows the challenge in every mode: the first CONNECT carries no
// credentials; only a 407 whose "Proxy-Authenticate" offers a scheme lets that scheme's
// credentials out, each later attempt on a connection of its own. An explicit mode uses
// only its own scheme; the automatic mode takes the strongest one offered (NTLM: version 2,
// then version 1; then Basic).
#pragma once
#include <cstddef>

#include "proxy_log.h"
#include "proxy_types.h"
#include "win32.h"

namespace KvelProxy {

class ProxyClient {
 public:
  static const SOCKET invalid_socket = -1;

  ProxyClient();
  ~ProxyClient();
  ProxyClient(const ProxyClient&) = delete;
  ProxyClient& operator=(const ProxyClient&) = delete;

  void SetInfo(pPROXY_SERVER_INFO server, pPROXY_TARGET_INFO target, pPROXY_AUTH_INFO auth);
  // 0 when the proxy accepted the CONNECT request (the client then holds the socket), -1.
  int Connect();
  // The connected socket, which the caller owns from now on; -1 when there is none.
  SOCKET Handover();
  void Close();

  // The scheme that the last successful Connect used (PROXY_NO_AUTH when none was needed).
  PROXY_AUTH_TYPE UsedAuthType() const { return usedAuthType; }

 private:
  int Attempt(PROXY_AUTH_TYPE type, unsigned* offers);
  int HandleAutoAuth(unsigned offers);

  PROXY_AUTH_TYPE realAuthType;
  pPROXY_SERVER_INFO pProxyServerInfo;
  pPROXY_TARGET_INFO pProxyTargetInfo;
  pPROXY_AUTH_INFO pProxyAuthInfo;
  SOCKET socket;
  PROXY_AUTH_TYPE usedAuthType;
};

}  // namespace KvelProxy

// Schemes named by "Proxy-Authenticate" headers (bits).
enum {
  PROXY_OFFER_BASIC = 1,
  PROXY_OFFER_NTLM = 2,
};

// One CONNECT exchange on an open connection to the proxy. 0 or a negative code.
int KVELProxyClientHandleNoAuth(SOCKET sock, KVEL_PROXY_AUTH_DATA* credentials,
                                pPROXY_TARGET_INFO target);
int KVELProxyClientHandleBASICAuth(SOCKET sock, KVEL_PROXY_AUTH_DATA* credentials,
                                   pPROXY_TARGET_INFO target);
int KVELProxyClientHandleNTLMv1Auth(SOCKET sock, KVEL_PROXY_AUTH_DATA* credentials,
                                    pPROXY_TARGET_INFO target);
int KVELProxyClientHandleNTLMv2Auth(SOCKET sock, KVEL_PROXY_AUTH_DATA* credentials,
                                    pPROXY_TARGET_INFO target);
// The unauthenticated CONNECT that opens every mode: 0 on 200; on 407 -3 with the offered
// schemes in *offers; -5 for another status; -1 when the answer cannot be read.
int KVELProxyClientProbe(SOCKET sock, pPROXY_TARGET_INFO target, unsigned* offers);

int KVELProxyClientHandleHttpResponse(SOCKET sock, PROXY_AUTH_TYPE auth_type,
                                      pPROXY_TARGET_INFO target,
                                      KVEL_PROXY_AUTH_DATA* credentials);
int KVELProxyClientHandleNTLMResponse(SOCKET sock, pPROXY_TARGET_INFO target,
                                      PROXY_HTTP_HEADER_ENTRY* head,
                                      KVEL_PROXY_AUTH_DATA* credentials);

int KVELProxyGetHttpResponseCode(SOCKET sock);
// The bound of one answer's header lines: a proxy that sends more fails the connection.
const size_t KVEL_PROXY_MAX_HEADER_BYTES = 64 * 1024;
const int KVEL_PROXY_MAX_HEADER_LINES = 100;
// Reads header lines up to the empty one into the list: 0, or -1 (read failed, or the
// header went past the bound; what was read stays in the list for the caller to free).
int KVELProxyClientParseHttpHeader(SOCKET sock, PROXY_HTTP_HEADER_ENTRY** head,
                                   PROXY_HTTP_HEADER_ENTRY** tail);
int KVELProxyClientReadOneLine(SOCKET sock, char* buf, size_t size, int timeout);
int KVELProxyClientPacketSend(SOCKET sock, const char* buf, size_t len, int timeout);
int KVELProxyClientClearHttpContentByLength(SOCKET sock, long length, int timeout);

int KVELProxyClientHttpHdrListAdd(PROXY_HTTP_HEADER_ENTRY** head,
                                  PROXY_HTTP_HEADER_ENTRY** tail, const char* key,
                                  const char* value);
// A copy (free with free()) of the first value whose key equals `key` exactly, or null.
char* KVELProxyClientHttpHdrListGetValByKey(PROXY_HTTP_HEADER_ENTRY* head, const char* key);
// The next entry with that key after `entry` (null: the first), or null.
PROXY_HTTP_HEADER_ENTRY* KVELProxyClientHttpHdrListGetNextEntryByKey(
    PROXY_HTTP_HEADER_ENTRY* head, PROXY_HTTP_HEADER_ENTRY* entry, const char* key);
void KVELProxyClientHttpHdrListFree(PROXY_HTTP_HEADER_ENTRY** head,
                                    PROXY_HTTP_HEADER_ENTRY** tail);

// The schemes offered by the "Proxy-Authenticate" headers of a list (PROXY_OFFER_* bits).
unsigned KVELProxyClientAuthOffers(PROXY_HTTP_HEADER_ENTRY* head);

// Tests shorten the connect slice (800 ms) and the send and read waits (2 s).
void KVELProxyClientSetWaitsForTest(int connect_slice_ms, int wait_ms);
