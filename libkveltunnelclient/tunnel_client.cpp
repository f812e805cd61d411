/*
 * Sends one HTTP/1.1 upgrade request over a caller's TLS connection and reads the answer's header
 * lines for the target's status. The handshake copies the settings, encrypts and encodes
 * "host:port" into a token, hands the finished request to the non-blocking write, then takes lines
 * through ReadLine until the blank one. Both directions wait in WaitFd one poll at a time and add
 * up the empty polls with PollMicros, so channel_timeout limits a sum of poll lengths, not a
 * clock.
 */
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "tunnel_client.h"
#include "win32.h"

namespace {

const size_t kBufSize = 1024;

// A zero poll counts as 1 microsecond, so the waiting loops still advance towards their limit and
// end.
int64_t PollMicros(const timeval& t) {
  int64_t us = static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
  return us > 0 ? us : 1;
}

// 1 ready, 0 nothing within the poll, -1 failed. Only the asked readiness counts (a socket
// that never connected, or urgent data, is not ready).
int WaitFd(int fd, bool for_write, const timeval& poll) {
  if (fd < 0) return -1;
  // Microseconds round up: a poll of 1 to 999 us becomes 1 ms, where rounding down to 0 would make
  // the callers spin.
  int64_t ms = static_cast<int64_t>(poll.tv_sec) * 1000 + (poll.tv_usec + 999) / 1000;
  if (ms < 0) ms = 0;
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  int want = for_write ? w32::kSocketWritable : w32::kSocketReadable;
  int r = w32::WaitSocket(fd, want, static_cast<int>(ms));
  if (r == SOCKET_ERROR) return -1;
  return (r & want) != 0 ? 1 : 0;
}

// Reads one line (up to and including "\n") without taking any byte beyond it, since the
// connection leaves TLS right after the answer. Its length, 0 when the connection closed
// before anything came, -1 on a failure or time-out.
int ReadLine(SSL* ssl, char* buf, size_t size, const timeval& poll, unsigned channel_timeout) {
  size_t used = 0;
  int64_t waited = 0;
  // The count starts anew for each line. With a 0.5 s poll and a channel_timeout of 2, the fourth
  // empty poll reaches 2000000 and fails.
  const int64_t limit = static_cast<int64_t>(channel_timeout) * 1000000;
  int fd = SSL_get_fd(ssl);
  buf[0] = '\0';
  while (used + 1 < size) {
    // Bytes already decrypted inside the SSL object don't make the socket readable, so waiting for
    // the socket while some are pending could stall.
    if (SSL_pending(ssl) == 0) {
      int r = WaitFd(fd, false, poll);
      if (r < 0) return -1;
      if (r == 0) {
        waited += PollMicros(poll);
        if (waited >= limit) return -1;
        continue;
      }
    }
    // Peeking finds the newline before anything is consumed. If "X-A: 1\r\nZZ" is there, the
    // newline is at index 7, so the read below takes 8 bytes and "ZZ" stays in the TLS layer.
    int n = SSL_peek(ssl, buf + used, static_cast<int>(size - 1 - used));
    if (n <= 0) {
      int err = SSL_get_error(ssl, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      // An end of the connection hands back the part of a line collected so far, which the caller
      // sees as a positive length without a newline.
      if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL) {
        buf[used] = '\0';
        return static_cast<int>(used);
      }
      return -1;
    }
    const char* nl = static_cast<const char*>(memchr(buf + used, '\n', static_cast<size_t>(n)));
    bool line_end = nl != nullptr;
    size_t take = line_end ? static_cast<size_t>(nl - (buf + used)) + 1 : static_cast<size_t>(n);
    int got = SSL_read(ssl, buf + used, static_cast<int>(take));
    if (got <= 0) {
      int err = SSL_get_error(ssl, got);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
      return -1;
    }
    used += static_cast<size_t>(got);
    buf[used] = '\0';
    if (line_end) return static_cast<int>(used);
  }
  // A full buffer returns size - 1 characters without a newline; the next call goes on with the
  // rest of that line.
  return static_cast<int>(used);
}

}  // namespace

int KVELTunnelNonBlockingWrite(SSL* ssl, const char* buffer, unsigned len, timeval m_timeout,
                               unsigned channel_timeout) {
  if (ssl == nullptr) return -KVELTUNNEL_ERR_CONN_FAILED;
  int fd = SSL_get_fd(ssl);
  int64_t waited = 0;
  const int64_t limit = static_cast<int64_t>(channel_timeout) * 1000000;
  for (;;) {
    int r = WaitFd(fd, true, m_timeout);
    if (r < 0) return -KVELTUNNEL_ERR_CONN_FAILED;
    if (r == 0) {
      waited += PollMicros(m_timeout);
      if (waited >= limit) return -KVELTUNNEL_ERR_CONN_TIMEOUT;
      continue;
    }
    // Each retry passes the same buffer and length, as OpenSSL requires after WANT_READ or
    // WANT_WRITE.
    int n = SSL_write(ssl, buffer, static_cast<int>(len));
    if (n > 0) return 0;
    int err = SSL_get_error(ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The socket may stay writable while the TLS layer waits; still count the time.
      waited += PollMicros(m_timeout) / 10 + 1;
      if (waited >= limit) return -KVELTUNNEL_ERR_CONN_TIMEOUT;
      // The result is ignored because the next pass checks the socket again and repeats the write.
      if (err == SSL_ERROR_WANT_READ) WaitFd(fd, false, m_timeout);
      continue;
    }
    return -KVELTUNNEL_ERR_CONN_FAILED;
  }
}

int KVELTunnelClientHandshake(SSL* ssl, const char* pszTargetHost, int targetPort,
                              timeval timeout, unsigned channel_timeout) {
  int result = -1;
  if (ssl == nullptr || pszTargetHost == nullptr) return result;
  KVELTunnelSettings settings = KVELTunnelGetSettings();
  if (!settings.has_constants || settings.service_host.empty()) return result;

  char plain[kBufSize];
  int plen = snprintf(plain, sizeof(plain), "%s:%d", pszTargetHost, targetPort);
  // snprintf returns the length it needed, so a value of the buffer size or more means the text
  // was cut.
  if (plen < 0 || static_cast<size_t>(plen) >= sizeof(plain)) return KVELTUNNEL_ERR_BAD_TARGET;
  char blob[kBufSize];
  // The terminating NUL is encrypted with the text: "a:80" goes in as 5 bytes.
  size_t need = KVELCryptoEncryptLength(static_cast<size_t>(plen) + 1);
  if (need > sizeof(blob)) return KVELTUNNEL_ERR_BAD_TARGET;
  size_t blob_len = KVELCryptoEncrypt(blob, sizeof(blob), plain, static_cast<size_t>(plen) + 1);
  if (blob_len == 0) return result;
  char token[kBufSize];
  // One byte is held back because the encoder writes no terminator.
  size_t tlen = KVELCryptoBase64Encode(token, sizeof(token) - 1, blob, blob_len);
  if (tlen == 0) return KVELTUNNEL_ERR_BAD_TARGET;
  token[tlen] = '\0';

  char request[kBufSize];
  int rlen = snprintf(request, sizeof(request),
                      "GET /kvel-tunnel HTTP/1.1\r\nHost: %s\r\nUpgrade: KestrovaTunnel\r\n"
                      "X-Target-Host: %s\r\nX-Target-Port: %d\r\nX-AuthToken: %s\r\n\r\n",
                      settings.service_host.c_str(), pszTargetHost, targetPort, token);
  if (rlen < 0 || static_cast<size_t>(rlen) >= sizeof(request)) return KVELTUNNEL_ERR_BAD_TARGET;
  int rc = KVELTunnelNonBlockingWrite(ssl, request, static_cast<unsigned>(rlen), timeout,
                                      channel_timeout);
  if (rc < 0) return rc;

  char line[kBufSize];
  for (;;) {
    int n = ReadLine(ssl, line, sizeof(line), timeout, channel_timeout);
    // A close, failure or time-out before the blank line still returns a status already read, or
    // -1 if there was none.
    if (n <= 0) return result;
    // The blank line ends the header. Stopping here leaves whatever follows unread for the
    // connection's next user.
    if (line[0] == '\r' || line[0] == '\n') return result;
    if (strncasecmp(line, "X-Target-Status", 15) == 0) {
      int v = 0;
      // The blanks in the format match any amount of white space, so "X-Target-Status: 0" and
      // "x-target-status :0" both give 0. A longer header name fails at the colon, and a repeated
      // header replaces the earlier value.
      if (sscanf(line + 15, " : %d", &v) == 1) result = v;
    }
  }
}
