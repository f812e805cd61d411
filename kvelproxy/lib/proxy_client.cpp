/*
 * Opens a TCP connection to an HTTP proxy and turns it into a tunnel to the target with CONNECT,
 * using no credentials, Basic or NTLM. Connect first probes without credentials; a 407 tells which
 * schemes are offered, and each authenticated try then runs on a new connection. Within a try,
 * SendConnect sends a request and ReadConnectAnswer consumes its answer, body included, because
 * NTLM sends a second request on the same socket. Results travel up as 0 or negative codes. The
 * socket that succeeded stays in the ProxyClient until Handover, Close or the destructor.
 */
#include "proxy_client.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ntlm.h"
#include "proxy_base64.h"

namespace {

// The limit is tested only after a whole slice, so with 800 ms slices an unanswered connect ends
// after the thirteenth, at about 10.4 s.
const int kConnectLimitMs = 10000;
const int kTimeout = 10;  // seconds; every wait is a fifth of it
const int kMaxRetries = 5;
// With the usual wait of 10 * 1000 / 5 = 2000 ms, six silent waits end a read after about 12 s.
const int kMaxEmptyReads = 6;
const size_t kHeadSize = 2048;
const size_t kRequestSize = 8192;
const size_t kStatusLineSize = 1024;
const size_t kHeaderLineSize = 8192;
// Lies well away from the small negative codes of the exchanges, so that Connect can tell an
// unreachable proxy from a refusal.
const int kConnectFailed = -100;

int g_connect_slice_ms = 800;
int g_wait_ms = -1;  // -1: a fifth of the caller's timeout

// Zero is a valid override (poll without waiting), which is why the unset value is -1.
int WaitMs(int timeout) { return g_wait_ms >= 0 ? g_wait_ms : timeout * 1000 / 5; }

// 1 ready, 0 nothing within ms, -1 failed; *except is set when the exception set fired.
int WaitSocket(SOCKET sock, bool for_write, int ms, bool* except = nullptr) {
  if (sock < 0) return -1;
  int r = w32::WaitSocket(sock, for_write ? w32::kSocketWritable : w32::kSocketReadable, ms);
  if (r == SOCKET_ERROR) return -1;
  if (r == 0) return 0;
  // For a write, an exception means that the connect failed, so it wins even if the socket also
  // reports writable. For a read it counts as ready, and the recv that follows finds the data or
  // the error.
  if (r & w32::kSocketException) {
    if (except != nullptr) *except = true;
    return for_write ? -1 : 1;
  }
  return 1;
}

// Accepts the invalid value, so closing an already closed client does nothing. ENOTCONN only means
// that there was no connection left to shut down, and is not logged.
void CloseSocket(SOCKET s) {
  if (s == KvelProxy::ProxyClient::invalid_socket) return;
  if (shutdown(s, SD_BOTH) != 0 && errno != ENOTCONN) {
    PROXY_LOG(WARNING, "shutdown error: %s\n", strerror(errno));
  }
  closesocket(s);
}

// Resolves the address to IPv4, takes the first result and connects within a bounded time. The
// caller owns the returned socket, which stays non-blocking; the send and read loops therefore
// wait with WaitSocket before they touch it.
SOCKET DoConnect(const char* address, uint16_t port) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(address, nullptr, &hints, &res) != 0) {
    PROXY_LOG(ERR, "getaddrinfo failed\n");
    return KvelProxy::ProxyClient::invalid_socket;
  }
  if (res == nullptr || res->ai_addr == nullptr) {
    PROXY_LOG(ERR, "Failed to resolve proxy\n");
    if (res) freeaddrinfo(res);
    return KvelProxy::ProxyClient::invalid_socket;
  }
  struct sockaddr_in addr;
  // The copy must be made before freeaddrinfo releases the list. No service was passed to
  // getaddrinfo, so the port is filled in separately.
  memcpy(&addr, res->ai_addr, sizeof(addr));
  freeaddrinfo(res);
  addr.sin_port = htons(port);

  SOCKET s = w32::Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s < 0) {
    PROXY_LOG(ERR, "Cannot create proxy socket\n");
    return KvelProxy::ProxyClient::invalid_socket;
  }
  struct linger lg;
  lg.l_onoff = 1;
  lg.l_linger = 1;
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) != 0) {
    PROXY_LOG(ERR, "Set linger failed\n");
    closesocket(s);
    return KvelProxy::ProxyClient::invalid_socket;
  }
  // This must come before connect, which could otherwise block for the system's own timeout, far
  // past kConnectLimitMs.
  u_long nb = 1;
  if (ioctlsocket(s, FIONBIO, &nb) != 0) {
    PROXY_LOG(ERR, "Set non-blocking failed\n");
    closesocket(s);
    return KvelProxy::ProxyClient::invalid_socket;
  }
  if (::connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    // These two codes mean that the connect is under way; any other is final.
    if (errno != EINPROGRESS && errno != EWOULDBLOCK) {
      PROXY_LOG(ERR, "Failed to connect '%d'\n", errno);
      closesocket(s);
      return KvelProxy::ProxyClient::invalid_socket;
    }
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      bool except = false;
      int r = WaitSocket(s, true, g_connect_slice_ms, &except);
      if (r != 0) {
        int err = 0;
        socklen_t len = sizeof(err);
        // A socket also turns writable when its connect has failed, so readiness alone proves
        // nothing: SO_ERROR holds 0 for a connection and the error code otherwise.
        getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        if (r > 0 && err == 0) break;
        if (r > 0 || except) {
          PROXY_LOG(ERR, "Failed to connect '%d'\n", err);
        } else {
          PROXY_LOG(ERR, "Select failed\n");
        }
        closesocket(s);
        return KvelProxy::ProxyClient::invalid_socket;
      }
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
      if (spent >= kConnectLimitMs) {
        PROXY_LOG(ERR, "Select timed out\n");
        closesocket(s);
        return KvelProxy::ProxyClient::invalid_socket;
      }
    }
  }
  return s;
}

// "CONNECT ..." head followed by `auth_line` (may be empty) and the blank line. 0 or -1.
int BuildRequest(char* out, size_t out_size, pPROXY_TARGET_INFO target, const char* scheme,
                 const char* token) {
  char head[kHeadSize];
  int n = snprintf(head, sizeof(head),
                   "CONNECT %s:%d HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: %s:%d\r\n"
                   "Content-Length: 0\r\n",
                   target->szTargetAddress, static_cast<int>(target->TargetPort),
                   target->szTargetAddress, static_cast<int>(target->TargetPort));
  // snprintf returns the length the whole text would have had, so 2048 or more means that the head
  // was cut off.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(head)) {
    PROXY_LOG(ERR, "Request too long\n");
    return -1;
  }
  int m;
  // The head already ends with the CRLF of its last header, so one more makes the blank line. The
  // credentials line needs two: one to end itself and one for the blank line.
  if (scheme == nullptr) {
    m = snprintf(out, out_size, "%s\r\n", head);
  } else {
    m = snprintf(out, out_size, "%sProxy-Authorization: %s %s\r\n\r\n", head, scheme, token);
  }
  if (m < 0 || static_cast<size_t>(m) >= out_size) {
    PROXY_LOG(ERR, "Request too long\n");
    // The cut-off text may already hold part of the token.
    OPENSSL_cleanse(out, out_size);
    return -1;
  }
  OPENSSL_cleanse(head, sizeof(head));
  return m;
}

// Builds the CONNECT request (see BuildRequest), sends it and wipes it, since it may hold
// credentials. 0 or -1.
int SendConnect(SOCKET sock, pPROXY_TARGET_INFO target, const char* scheme, const char* token) {
  char* request = static_cast<char*>(malloc(kRequestSize));
  if (request == nullptr) {
    PROXY_LOG(CRIT, "Memory allocate failed\n");
    return -1;
  }
  int len = BuildRequest(request, kRequestSize, target, scheme, token);
  int rc = -1;
  if (len >= 0) {
    rc = KVELProxyClientPacketSend(sock, request, static_cast<size_t>(len), kTimeout);
    // This runs whether or not the send succeeded. OPENSSL_cleanse is used because a compiler may
    // drop a plain memset on memory that is about to be freed.
    OPENSSL_cleanse(request, static_cast<size_t>(len));
  }
  free(request);
  return rc;
}

// The credentials of an authentication record (none without one), for one exchange.
KVEL_PROXY_AUTH_DATA CredentialsOf(pPROXY_AUTH_INFO auth) {
  KVEL_PROXY_AUTH_DATA creds;
  // Zeroing also clears the hash choices, which NtlmExchange sets later. The strings are borrowed
  // from the record, not copied, so it must outlive the exchange.
  memset(&creds, 0, sizeof(creds));
  if (auth != nullptr) {
    creds.szUserName = auth->szUserName;
    creds.szUserPasswd = auth->szUserPasswd;
    creds.szDomainName = auth->szUserDomain;
    creds.szHostName = auth->szUserHost;
  }
  return creds;
}

// Returns 0 or -6. The user name must not be empty, while password, domain and host name only have
// to be non-null: an empty password passes. Basic is held to the same rule although it sends
// neither domain nor host.
int CheckCredentials(KVEL_PROXY_AUTH_DATA* c, pPROXY_TARGET_INFO target) {
  if (target == nullptr || target->szTargetAddress == nullptr ||
      target->szTargetAddress[0] == '\0') {
    return -6;
  }
  if (c == nullptr || c->szUserName == nullptr || c->szUserName[0] == '\0') {
    PROXY_LOG(ERR, "Need specified user name\n");
    PROXY_LOG(ERR, "Invalid parameter\n");
    return -6;
  }
  if (c->szUserPasswd == nullptr || c->szDomainName == nullptr || c->szHostName == nullptr) {
    PROXY_LOG(ERR, "Need specified password\n");
    PROXY_LOG(ERR, "Invalid parameter\n");
    return -6;
  }
  return 0;
}

// Skips an answer's body. Without a length, it reads until the proxy closes or goes
// silent for one wait; on a 200 the bytes after the header are the target's, so only an
// announced length is skipped there.
void DiscardBody(SOCKET sock, PROXY_HTTP_HEADER_ENTRY* head, int code) {
  char* len_text = KVELProxyClientHttpHdrListGetValByKey(head, "Content-Length");
  if (len_text != nullptr) {
    long len = strtol(len_text, nullptr, 10);
    free(len_text);
    if (len > 0) KVELProxyClientClearHttpContentByLength(sock, len, kTimeout);
    return;
  }
  char* type = KVELProxyClientHttpHdrListGetValByKey(head, "Content-Type");
  // An answer that announces neither a length nor a type is taken to have no body, which saves
  // waiting out a silent proxy.
  bool no_body = type == nullptr || code == 200;
  free(type);
  if (no_body) return;
  char buf[4096];
  for (;;) {
    int r = WaitSocket(sock, false, WaitMs(kTimeout));
    if (r <= 0) return;
    ssize_t n = recv(sock, buf, sizeof(buf), 0);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      return;
    }
  }
}

// Status line, header and body of one answer to a CONNECT request: 0 on a 200, 407 (its
// header list stays in *head for the caller), -5 for another status, or the negative code of
// a failed read.
int ReadConnectAnswer(SOCKET sock, PROXY_HTTP_HEADER_ENTRY** head, PROXY_HTTP_HEADER_ENTRY** tail) {
  int code = KVELProxyGetHttpResponseCode(sock);
  if (code < 0) return code;
  if (KVELProxyClientParseHttpHeader(sock, head, tail) != 0) return -1;
  // After a 407, NTLM sends its next request on this same connection, and body bytes left behind
  // would be read as the next status line.
  DiscardBody(sock, *head, code);
  if (code == 200) {
    PROXY_LOG(INFO, "Connection establish OK\n");
    return 0;
  }
  if (code != 407) {
    PROXY_LOG(ERR, "Unhandled response code: %d\n", code);
    return -5;
  }
  return 407;
}

// Runs the first half of the NTLM handshake: it sends the negotiate message and leaves the
// challenge to KVELProxyClientHandleHttpResponse. Both halves must use the same socket, since NTLM
// authenticates the connection, and the same credentials record, which carries the chosen version.
int NtlmExchange(SOCKET sock, KVEL_PROXY_AUTH_DATA* credentials, pPROXY_TARGET_INFO target,
                 bool v2) {
  int rc = CheckCredentials(credentials, target);
  if (rc != 0) return rc;
  // The version must be chosen before the negotiate message is built, because the builder fails
  // without one. Version 2 stands alone; version 1 sets both the NT and the LM flag.
  credentials->hashntlm2 = v2 ? 1 : 0;
  credentials->hashnt = v2 ? 0 : 1;
  credentials->hashlm = v2 ? 0 : 1;
  char* token = nullptr;
  if (KVELProxyClientPrepareNTLMRequest(&token, credentials) < 0) return -4;
  rc = SendConnect(sock, target, "NTLM", token);
  free(token);
  if (rc != 0) return rc;
  return KVELProxyClientHandleHttpResponse(sock, v2 ? PROXY_NTLMv2_AUTH : PROXY_NTLM_AUTH,
                                           target, credentials);
}

// The proxy's or the target's record, with an address and a port; logs what is missing.
template <typename Info>
bool EndpointSet(const char* what, const Info* info, const char* Info::*address,
                 uint16_t Info::*port) {
  if (info == nullptr) {
    PROXY_LOG(ERR, "%s not set\n", what);
    return false;
  }
  // The member pointers let one template check both record types, whose address and port fields
  // have different names.
  const char* a = info->*address;
  if (a == nullptr || a[0] == '\0') {
    PROXY_LOG(ERR, "%s ip is not set\n", what);
    return false;
  }
  if (info->*port == 0) {
    PROXY_LOG(ERR, "%s port is not valid: '%u'\n", what, static_cast<unsigned>(info->*port));
    return false;
  }
  return true;
}

// The "Proxy-Authenticate" header after `e` (null: the first one), or null.
PROXY_HTTP_HEADER_ENTRY* NextChallenge(PROXY_HTTP_HEADER_ENTRY* head, PROXY_HTTP_HEADER_ENTRY* e) {
  return KVELProxyClientHttpHdrListGetNextEntryByKey(head, e, "Proxy-Authenticate");
}

// NUL counts as an end, so the scan in KVELProxyClientAuthOffers stops at the end of the string.
bool IsTokenChar(char c) { return c != ' ' && c != '\t' && c != ',' && c != '\0'; }

}  // namespace

// A slice must be positive but a wait may be 0; values outside these ranges restore the defaults,
// so (0, -1) resets both.
void KVELProxyClientSetWaitsForTest(int connect_slice_ms, int wait_ms) {
  g_connect_slice_ms = connect_slice_ms > 0 ? connect_slice_ms : 800;
  g_wait_ms = wait_ms >= 0 ? wait_ms : -1;
}

// ------------------------------------------------------------------ header list

int KVELProxyClientHttpHdrListAdd(PROXY_HTTP_HEADER_ENTRY** head,
                                  PROXY_HTTP_HEADER_ENTRY** tail, const char* key,
                                  const char* value) {
  if (head == nullptr || tail == nullptr || key == nullptr || value == nullptr) return -1;
  PROXY_HTTP_HEADER_ENTRY* e =
      static_cast<PROXY_HTTP_HEADER_ENTRY*>(calloc(1, sizeof(PROXY_HTTP_HEADER_ENTRY)));
  if (e == nullptr) {
    PROXY_LOG(CRIT, "Memory allocate failed\n");
    return -1;
  }
  // Both strings are copied, so the header parser can reuse its line buffer at once.
  e->szKey = strdup(key);
  e->szValue = strdup(value);
  // Nothing is linked yet, so a failure leaves the list as it was. One of the two strings may be
  // null, which free accepts.
  if (e->szKey == nullptr || e->szValue == nullptr) {
    PROXY_LOG(CRIT, "Memory allocate failed\n");
    free(e->szKey);
    free(e->szValue);
    free(e);
    return -1;
  }
  // A null tail stands for an empty list, so head and tail must both start as null and be passed
  // as a pair. calloc has already ended the list by leaving NextEntry null.
  if (*tail == nullptr) {
    *head = *tail = e;
  } else {
    (*tail)->NextEntry = e;
    *tail = e;
  }
  return 0;
}

// Returns a new copy of the first match, which the caller frees, or null.
char* KVELProxyClientHttpHdrListGetValByKey(PROXY_HTTP_HEADER_ENTRY* head, const char* key) {
  for (PROXY_HTTP_HEADER_ENTRY* e = head; e != nullptr; e = e->NextEntry) {
    if (strcmp(e->szKey, key) == 0) return strdup(e->szValue);
  }
  return nullptr;
}

PROXY_HTTP_HEADER_ENTRY* KVELProxyClientHttpHdrListGetNextEntryByKey(
    PROXY_HTTP_HEADER_ENTRY* head, PROXY_HTTP_HEADER_ENTRY* entry, const char* key) {
  // Starting behind the given entry lets a caller walk a header that occurs several times, as
  // Proxy-Authenticate does when a proxy offers several schemes. The result points into the list
  // and is valid only until the list is freed.
  PROXY_HTTP_HEADER_ENTRY* e = entry != nullptr ? entry->NextEntry : head;
  for (; e != nullptr; e = e->NextEntry) {
    if (strcmp(e->szKey, key) == 0) return e;
  }
  return nullptr;
}

// Resets the pointers to null, so the pair can be filled again or freed twice without harm. An
// empty list is fine too.
void KVELProxyClientHttpHdrListFree(PROXY_HTTP_HEADER_ENTRY** head,
                                    PROXY_HTTP_HEADER_ENTRY** tail) {
  if (head == nullptr) return;
  PROXY_HTTP_HEADER_ENTRY* e = *head;
  while (e != nullptr) {
    PROXY_HTTP_HEADER_ENTRY* next = e->NextEntry;
    free(e->szKey);
    free(e->szValue);
    free(e);
    e = next;
  }
  *head = nullptr;
  if (tail != nullptr) *tail = nullptr;
}

unsigned KVELProxyClientAuthOffers(PROXY_HTTP_HEADER_ENTRY* head) {
  unsigned offers = 0;
  for (PROXY_HTTP_HEADER_ENTRY* e = NextChallenge(head, nullptr); e != nullptr;
       e = NextChallenge(head, e)) {
    const char* v = e->szValue;
    size_t n = 0;
    while (IsTokenChar(v[n])) ++n;
    // The length test keeps longer words from matching on their beginning: "Basic realm=..." gives
    // n = 5 and matches, while "NTLMv3" gives 6 and is ignored.
    if (n == 5 && strncasecmp(v, "Basic", 5) == 0) offers |= PROXY_OFFER_BASIC;
    if (n == 4 && strncasecmp(v, "NTLM", 4) == 0) offers |= PROXY_OFFER_NTLM;
  }
  return offers;
}

// ------------------------------------------------------------------ wire

int KVELProxyClientPacketSend(SOCKET sock, const char* buf, size_t len, int timeout) {
  size_t sent = 0;
  // Counts idle waits and would-block results over the whole packet, and progress does not reset
  // it. The sixth ends the call, after about 12 s if all were idle waits of 2 s.
  int retries = 0;
  while (sent < len) {
    int r = WaitSocket(sock, true, WaitMs(timeout));
    if (r < 0) {
      PROXY_LOG(ERR, "Select failed:error code %d\n", errno);
      return -1;
    }
    if (r == 0) {
      ++retries;
      PROXY_LOG(WARNING, "Timeout, retry %d times\n", retries);
      if (retries > kMaxRetries) return -1;
      continue;
    }
    // The socket may accept only part of the data, so the next round resumes at buf + sent.
    // MSG_NOSIGNAL makes a closed connection an error code instead of a SIGPIPE that could end the
    // process.
    ssize_t n = send(sock, buf + sent, len - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        ++retries;
        PROXY_LOG(WARNING, "fd not set,retry %d\n", retries);
        if (retries > kMaxRetries) return -1;
        continue;
      }
      PROXY_LOG(ERR, "Tx initial auth packet failed\n");
      return -1;
    }
    sent += static_cast<size_t>(n);
    if (sent < len) PROXY_LOG(DEBUG, "Packet not send complete, continue...\n");
  }
  return 0;
}

// Returns the length of the line including its newline, -8 when the line does not fit, or -1 on
// failure, close or silence. It never takes bytes beyond the newline from the socket, which
// matters after a 200, where they already belong to the target.
int KVELProxyClientReadOneLine(SOCKET sock, char* buf, size_t size, int timeout) {
  if (buf == nullptr || size < 2) return -1;
  size_t used = 0;
  int empty = 0;
  buf[0] = '\0';
  for (;;) {
    // One byte stays reserved for the terminator: a 1024-byte buffer takes a line of up to 1023
    // bytes, newline included.
    if (used + 1 >= size) {
      buf[size - 1] = '\0';
      return -8;
    }
    int r = WaitSocket(sock, false, WaitMs(timeout));
    if (r < 0) return -1;
    if (r == 0) {
      PROXY_LOG(WARNING, "Read http header timeout\n");
      if (++empty >= kMaxEmptyReads) {
        PROXY_LOG(ERR, "Retry maximum times reached\n");
        return -1;
      }
      continue;
    }
    // Peeking shows where the line ends without removing anything from the socket.
    ssize_t n = recv(sock, buf + used, size - 1 - used, MSG_PEEK);
    if (n == 0) return -1;  // closed before the line ended
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    const char* nl = static_cast<const char*>(memchr(buf + used, '\n', static_cast<size_t>(n)));
    bool line_end = nl != nullptr;
    // If "HTTP/1.1 200 OK\r\nVia" is waiting, the peek shows 20 bytes and the newline is the 17th,
    // so 17 are taken and "Via" stays for the next call.
    size_t take = line_end ? static_cast<size_t>(nl - (buf + used)) + 1 : static_cast<size_t>(n);
    ssize_t got = recv(sock, buf + used, take, 0);
    // The bytes have just been seen by the peek, so a different count is treated as a failure.
    if (got != static_cast<ssize_t>(take)) return -1;
    used += take;
    buf[used] = '\0';
    if (line_end) return static_cast<int>(used);
  }
}

// Returns 0 once exactly `length` bytes have been dropped, and -1 if the proxy closes, fails or
// stays silent first. A length of 0 or less reads nothing.
int KVELProxyClientClearHttpContentByLength(SOCKET sock, long length, int timeout) {
  char buf[4096];
  long left = length;
  int empty = 0;
  while (left > 0) {
    int r = WaitSocket(sock, false, WaitMs(timeout));
    if (r < 0) return -1;
    if (r == 0) {
      if (++empty >= kMaxEmptyReads) return -1;
      continue;
    }
    // Never asks for more than is left, so bytes behind the body stay in the socket: a length of
    // 10000 is requested as 4096, 4096 and 1808 if each read is filled.
    size_t want = left < static_cast<long>(sizeof(buf)) ? static_cast<size_t>(left) : sizeof(buf);
    ssize_t n = recv(sock, buf, want, 0);
    if (n == 0) return -1;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    left -= n;
  }
  return 0;
}

int KVELProxyGetHttpResponseCode(SOCKET sock) {
  char line[kStatusLineSize];
  if (KVELProxyClientReadOneLine(sock, line, sizeof(line), kTimeout) < 0) return -1;
  int code = 0;
  // The starred fields are matched but not counted, so a good line gives exactly 1: "HTTP/1.1 407
  // Authentication" yields 407. Anything that is not a status line ends as -5.
  if (sscanf(line, "HTTP/%*1s.%*1s %d %*s", &code) != 1) return -5;
  return code;
}

int KVELProxyClientParseHttpHeader(SOCKET sock, PROXY_HTTP_HEADER_ENTRY** head,
                                   PROXY_HTTP_HEADER_ENTRY** tail) {
  char* line = static_cast<char*>(malloc(kHeaderLineSize));
  if (line == nullptr) {
    PROXY_LOG(CRIT, "Memory allocate failed\n");
    return -1;
  }
  int rc = 0;
  size_t bytes = 0;
  int lines = 0;
  for (;;) {
    // A proxy that never ends its header would hold the thread and fill the memory.
    if (lines >= KVEL_PROXY_MAX_HEADER_LINES || bytes >= KVEL_PROXY_MAX_HEADER_BYTES) {
      PROXY_LOG(ERR, "HTTP header too long (%d lines, %zu bytes)\n", lines, bytes);
      rc = -1;
      break;
    }
    // The extra byte is for the terminator, so a line can use up the remaining allowance but not
    // exceed it. The check above guarantees at least one byte left, hence a size of at least 2,
    // the least that KVELProxyClientReadOneLine accepts.
    size_t room = KVEL_PROXY_MAX_HEADER_BYTES - bytes + 1;
    int n = KVELProxyClientReadOneLine(sock, line, room < kHeaderLineSize ? room : kHeaderLineSize,
                                       kTimeout);
    if (n < 0) {
      if (n == -8) PROXY_LOG(ERR, "HTTP header line too long\n");
      rc = -1;
      break;
    }
    bytes += static_cast<size_t>(n);
    ++lines;
    size_t len = strlen(line);
    while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n' || line[len - 1] == ' ' ||
                       line[len - 1] == '\t')) {
      line[--len] = '\0';
    }
    if (len == 0) {
      PROXY_LOG(WARNING, "HTTP header end\n");
      break;
    }
    char* colon = strchr(line, ':');
    // Lines without a name are dropped, yet they have already counted towards both limits.
    if (colon == nullptr || colon == line) continue;
    *colon = '\0';
    const char* value = colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    // Values may hold an NTLM challenge: only the key reaches the log.
    PROXY_LOG(DEBUG, "header: %s\n", line);
    // On failure the entries added so far stay in the list, and the caller frees them.
    if (KVELProxyClientHttpHdrListAdd(head, tail, line, value) != 0) {
      rc = -1;
      break;
    }
  }
  free(line);
  return rc;
}

// ------------------------------------------------------------------ exchanges

int KVELProxyClientHandleNTLMResponse(SOCKET sock, pPROXY_TARGET_INFO target,
                                      PROXY_HTTP_HEADER_ENTRY* head,
                                      KVEL_PROXY_AUTH_DATA* credentials) {
  // Runs the second half of the NTLM handshake: it finds the challenge in the 407's headers,
  // answers it on the same socket and reads the final status. Returns 0 or a negative code for the
  // step that failed.
  PROXY_HTTP_HEADER_ENTRY* e = nullptr;
  for (e = NextChallenge(head, nullptr); e != nullptr; e = NextChallenge(head, e)) {
    // The space is part of the match, so a bare "NTLM" offer, which carries no challenge, is
    // passed over.
    if (strncmp(e->szValue, "NTLM ", 5) == 0) break;
  }
  if (e == nullptr) {
    PROXY_LOG(ERR, "No NTLM Proxy-Authenticate, NTLM not supported?\n");
    return -3;
  }
  char* challenge = nullptr;
  // Skips the five characters of "NTLM ". The header parser has trimmed trailing blanks and line
  // ends, which FromBase64 would refuse.
  int challenge_len = FromBase64(&challenge, e->szValue + 5);
  if (challenge_len < 0) {
    PROXY_LOG(ERR, "Get NTLM realm failed\n");
    return -4;
  }
  if (challenge_len < 25) {
    PROXY_LOG(ERR, "Proxy server returning invalid challenge!\n");
    free(challenge);
    return -5;
  }
  char* msg = nullptr;
  int msg_len = KVELProxyClientNTLMResponseType3Cal(&msg, challenge, challenge_len, credentials);
  free(challenge);
  if (msg_len < 0) {
    PROXY_LOG(ERR, "create type 3 message failed\n");
    return -4;
  }
  char* token = nullptr;
  int tl = ToBase64(&token, msg, msg_len);
  // The message holds responses derived from the password, so both the raw and the Base64 form are
  // wiped before they are freed.
  OPENSSL_cleanse(msg, static_cast<size_t>(msg_len));
  free(msg);
  if (tl < 0) {
    PROXY_LOG(ERR, "create type 3 message failed\n");
    return -4;
  }
  int rc = SendConnect(sock, target, "NTLM", token);
  OPENSSL_cleanse(token, static_cast<size_t>(tl));
  free(token);
  if (rc != 0) {
    PROXY_LOG(ERR, "send fail\n");
    return -4;
  }

  // A list of its own, because `head` still belongs to the caller, who frees it.
  PROXY_HTTP_HEADER_ENTRY *h = nullptr, *t = nullptr;
  rc = ReadConnectAnswer(sock, &h, &t);
  KVELProxyClientHttpHdrListFree(&h, &t);
  if (rc == 0) return 0;
  // A second 407 is a refusal of the credentials; there is no third round.
  if (rc == 407) PROXY_LOG(ERR, "phase 2 transaction failed\n");
  PROXY_LOG(ERR, "handle pahse 2 http auth failed\n");
  return -2;
}

int KVELProxyClientHandleHttpResponse(SOCKET sock, PROXY_AUTH_TYPE auth_type,
                                      pPROXY_TARGET_INFO target,
                                      KVEL_PROXY_AUTH_DATA* credentials) {
  PROXY_HTTP_HEADER_ENTRY *head = nullptr, *tail = nullptr;
  int rc = ReadConnectAnswer(sock, &head, &tail);
  if (rc == 407) {
    // Without credentials or with Basic a 407 is final. For NTLM it is the expected answer to the
    // negotiate message, and its headers carry the challenge.
    if (auth_type == PROXY_NO_AUTH) {
      PROXY_LOG(ERR, "Peer proxy server need authentication\n");
      rc = -3;
    } else if (auth_type == PROXY_BASIC_AUTH) {
      PROXY_LOG(ERR, "Basic proxy auth failed, Not support basic auth?\n");
      rc = -3;
    } else {
      rc = KVELProxyClientHandleNTLMResponse(sock, target, head, credentials);
      if (rc != 0) {
        PROXY_LOG(ERR, "NTLM auth failed\n");
        // The detailed code has served the logs; callers get one code for a failed handshake.
        rc = -2;
      }
    }
  }
  KVELProxyClientHttpHdrListFree(&head, &tail);
  return rc;
}

// Sends a CONNECT without credentials. On 0 the tunnel already stands and the socket is usable; on
// a 407 it returns -3 and fills *offers, which is otherwise left untouched, so the caller must
// initialise it.
int KVELProxyClientProbe(SOCKET sock, pPROXY_TARGET_INFO target, unsigned* offers) {
  if (SendConnect(sock, target, nullptr, nullptr) != 0) return -1;
  PROXY_HTTP_HEADER_ENTRY *head = nullptr, *tail = nullptr;
  int rc = ReadConnectAnswer(sock, &head, &tail);
  if (rc == 407) {
    if (offers != nullptr) *offers = KVELProxyClientAuthOffers(head);
    rc = -3;
  }
  KVELProxyClientHttpHdrListFree(&head, &tail);
  return rc;
}

// Unlike the probe, this treats a 407 as final and does not report the offered schemes.
int KVELProxyClientHandleNoAuth(SOCKET sock, KVEL_PROXY_AUTH_DATA* credentials,
                                pPROXY_TARGET_INFO target) {
  if (SendConnect(sock, target, nullptr, nullptr) != 0) return -1;
  return KVELProxyClientHandleHttpResponse(sock, PROXY_NO_AUTH, target, credentials);
}

int KVELProxyClientHandleBASICAuth(SOCKET sock, KVEL_PROXY_AUTH_DATA* credentials,
                                   pPROXY_TARGET_INFO target) {
  int rc = CheckCredentials(credentials, target);
  if (rc != 0) return rc;
  size_t ul = strlen(credentials->szUserName), pl = strlen(credentials->szUserPasswd);
  // Room for the colon and the terminator: "ab" and "xyz" need 7 bytes, of which the 6 of "ab:xyz"
  // are encoded, giving 8 characters.
  char* plain = static_cast<char*>(malloc(ul + pl + 2));
  if (plain == nullptr) {
    PROXY_LOG(CRIT, "Memory allocate failed\n");
    return -1;
  }
  memcpy(plain, credentials->szUserName, ul);
  plain[ul] = ':';
  memcpy(plain + ul + 1, credentials->szUserPasswd, pl);
  plain[ul + pl + 1] = '\0';
  char* token = nullptr;
  int tl = ToBase64(&token, plain, static_cast<int>(ul + pl + 1));
  OPENSSL_cleanse(plain, ul + pl + 1);
  free(plain);
  rc = tl >= 0 ? SendConnect(sock, target, "Basic", token) : -1;
  // ToBase64 sets the token only on success, so tl is not negative here.
  if (token != nullptr) OPENSSL_cleanse(token, static_cast<size_t>(tl));
  free(token);
  if (rc != 0) return rc;
  return KVELProxyClientHandleHttpResponse(sock, PROXY_BASIC_AUTH, target, credentials);
}

int KVELProxyClientHandleNTLMv1Auth(SOCKET sock, KVEL_PROXY_AUTH_DATA* credentials,
                                    pPROXY_TARGET_INFO target) {
  return NtlmExchange(sock, credentials, target, false);
}

int KVELProxyClientHandleNTLMv2Auth(SOCKET sock, KVEL_PROXY_AUTH_DATA* credentials,
                                    pPROXY_TARGET_INFO target) {
  return NtlmExchange(sock, credentials, target, true);
}

// ------------------------------------------------------------------ ProxyClient

namespace KvelProxy {

ProxyClient::ProxyClient()
    : realAuthType(PROXY_NO_AUTH),
      pProxyServerInfo(nullptr),
      pProxyTargetInfo(nullptr),
      pProxyAuthInfo(nullptr),
      socket(invalid_socket),
      usedAuthType(PROXY_NO_AUTH) {}

ProxyClient::~ProxyClient() { Close(); }

// Stores the pointers only, so the records must stay alive through Connect. A null `auth` selects
// the mode without authentication.
void ProxyClient::SetInfo(pPROXY_SERVER_INFO server, pPROXY_TARGET_INFO target,
                          pPROXY_AUTH_INFO auth) {
  pProxyServerInfo = server;
  pProxyTargetInfo = target;
  pProxyAuthInfo = auth;
  realAuthType = auth != nullptr ? auth->AuthType : PROXY_NO_AUTH;
}

// Passes ownership to the caller: Close and the destructor no longer touch the socket, which is
// still non-blocking.
SOCKET ProxyClient::Handover() {
  SOCKET s = socket;
  socket = invalid_socket;
  return s;
}

void ProxyClient::Close() {
  CloseSocket(socket);
  socket = invalid_socket;
}

// One attempt on a connection of its own. 0 (the socket is kept), kConnectFailed, or the
// exchange's code.
int ProxyClient::Attempt(PROXY_AUTH_TYPE type, unsigned* offers) {
  KVEL_PROXY_AUTH_DATA creds = CredentialsOf(pProxyAuthInfo);
  if (type != PROXY_NO_AUTH) {
    // No connection is opened for credentials that cannot be sent.
    int rc = CheckCredentials(&creds, pProxyTargetInfo);
    if (rc != 0) return rc;
  }
  SOCKET s = DoConnect(pProxyServerInfo->szProxyAddress, pProxyServerInfo->ProxyPort);
  if (s == invalid_socket) {
    PROXY_LOG(ERR, "Failed to DoConnect()\n");
    PROXY_LOG(ERR, "Failed to establish a connection to proxy\n");
    return kConnectFailed;
  }
  int rc;
  // Only the probe reports offers; the other schemes ignore the pointer, so their callers pass
  // null.
  switch (type) {
    case PROXY_NO_AUTH:
      rc = KVELProxyClientProbe(s, pProxyTargetInfo, offers);
      break;
    case PROXY_BASIC_AUTH:
      rc = KVELProxyClientHandleBASICAuth(s, &creds, pProxyTargetInfo);
      break;
    case PROXY_NTLM_AUTH:
      rc = KVELProxyClientHandleNTLMv1Auth(s, &creds, pProxyTargetInfo);
      break;
    case PROXY_NTLMv2_AUTH:
      rc = KVELProxyClientHandleNTLMv2Auth(s, &creds, pProxyTargetInfo);
      break;
    default:
      rc = -1;
      break;
  }
  if (rc == 0) {
    // This overwrites the old value without closing it, so Connect calls Close before the first
    // attempt.
    socket = s;
    usedAuthType = type;
  } else {
    CloseSocket(s);
  }
  return rc;
}

// Tries the offered schemes from NTLMv2 through NTLMv1 to Basic, each on its own connection, and
// stops at the first success. Any failure, even a failed connect, moves on to the next. NTLM adds
// two entries and Basic one, so three places are enough.
int ProxyClient::HandleAutoAuth(unsigned offers) {
  PROXY_AUTH_TYPE order[3];
  int n = 0;
  if (offers & PROXY_OFFER_NTLM) {
    order[n++] = PROXY_NTLMv2_AUTH;
    order[n++] = PROXY_NTLM_AUTH;
  }
  if (offers & PROXY_OFFER_BASIC) order[n++] = PROXY_BASIC_AUTH;
  if (n == 0) {
    PROXY_LOG(ERR, "Proxy offers no supported authentication\n");
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    int rc = Attempt(order[i], nullptr);
    if (rc == 0) {
      PROXY_LOG(INFO, "Use proxy auth '%d' as result\n", static_cast<int>(order[i]));
      return 0;
    }
    PROXY_LOG(ERR, "Connect fail for auth type '%d'\n", static_cast<int>(order[i]));
  }
  return -1;
}

int ProxyClient::Connect() {
  if (!EndpointSet("proxy", pProxyServerInfo, &PROXY_SERVER_INFO::szProxyAddress,
                   &PROXY_SERVER_INFO::ProxyPort) ||
      !EndpointSet("target", pProxyTargetInfo, &PROXY_TARGET_INFO::szTargetAddress,
                   &PROXY_TARGET_INFO::TargetPort)) {
    return -1;
  }
  // Drops the tunnel of an earlier call, so that the object holds at most one socket.
  Close();
  usedAuthType = PROXY_NO_AUTH;
  if (realAuthType < PROXY_NO_AUTH || realAuthType > PROXY_AUTO_AUTH) {
    PROXY_LOG(ERR, "Invalid auth type: %d\n", static_cast<int>(realAuthType));
    return -1;
  }
  if (realAuthType == PROXY_AUTO_AUTH) {
    PROXY_LOG(INFO, "ProxyClient::HandleAutoAuth entering\n");
  } else if (realAuthType != PROXY_NO_AUTH) {
    // An explicit scheme without usable credentials fails before anything is sent.
    KVEL_PROXY_AUTH_DATA creds = CredentialsOf(pProxyAuthInfo);
    int rc = CheckCredentials(&creds, pProxyTargetInfo);
    if (rc != 0) {
      PROXY_LOG(ERR, "Auth failed; rc='%d'; auth_type = '%d'\n", rc,
                static_cast<int>(realAuthType));
      return -1;
    }
  }

  // Every mode starts without credentials; a 200 needs none, a 407 names the schemes.
  unsigned offers = 0;
  int rc = Attempt(PROXY_NO_AUTH, &offers);
  // -3 is the probe's result for a 407. If the wanted scheme is not offered, rc keeps this value
  // and the call fails below without the credentials being sent.
  if (rc == -3) {
    switch (realAuthType) {
      case PROXY_NO_AUTH:
        PROXY_LOG(ERR, "Peer proxy server need authentication\n");
        break;
      case PROXY_BASIC_AUTH:
        if (offers & PROXY_OFFER_BASIC) {
          rc = Attempt(PROXY_BASIC_AUTH, nullptr);
        } else {
          PROXY_LOG(ERR, "Proxy does not offer Basic authentication\n");
        }
        break;
      case PROXY_NTLM_AUTH:
      case PROXY_NTLMv2_AUTH:
        if (offers & PROXY_OFFER_NTLM) {
          rc = Attempt(realAuthType, nullptr);
        } else {
          PROXY_LOG(ERR, "Proxy does not offer NTLM authentication\n");
        }
        break;
      case PROXY_AUTO_AUTH:
        rc = HandleAutoAuth(offers);
        break;
    }
  }
  if (rc == 0) return 0;
  // A failed connect has already been logged by Attempt and was not an authentication failure.
  if (rc != kConnectFailed) {
    PROXY_LOG(ERR, "Auth failed; rc='%d'; auth_type = '%d'\n", rc, static_cast<int>(realAuthType));
  }
  return -1;
}

}  // namespace KvelProxy
