// TLS streams over a connected socket.
#pragma once
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "bio/bufferedio.h"

namespace DedarApplication {

class SslSocket : public BufferedIOBase {
 public:
  enum ssl_error {
    error_invalid_fd = -100,
    error_verify = -101,
  };

  ~SslSocket() override;
  // Sends what the write buffer holds before the other stream takes the connection.
  int handoverTo(BufferedIOBase& other) override;
  void unload() override;
  ssize_t read(void* buf, size_t n) override;
  // Small writes are gathered in an 8192-byte buffer (as the plain stream does), so that a
  // message goes out as one TLS record at `flush()` instead of one record per field.
  ssize_t write(const void* buf, size_t n) override;
  // Leaves nothing buffered behind the file's bytes, like the plain stream's kernel send.
  int64_t sendfile(File& file, offset_type offset, uint64_t length) override;
  int flush() override;
  size_t writeRoom() const override { return m_wbuf.room(); }

  // Bytes written and not yet sent (for tests and diagnostics).
  size_t bufferedWriteBytes() const { return m_wbuf.size(); }

  int handshake();
  // Empties the TLS library's error queue; the number of errors it held.
  int logError();

  // SHA-256 of the peer certificate's DER form, 64 lower-case hex digits; empty when the
  // peer presented none or no connection is up.
  std::string peerFingerprint() const;
  // The negotiated protocol ("TLSv1.3"), or empty.
  std::string protocolVersion() const;
  // Why the last handshake, certificate check or transfer failed ("pin mismatch", "host
  // name mismatch", the verify error text, the TLS library's error), for the log; a
  // handshake that succeeds empties it.
  const std::string& failureReason() const { return m_failure; }
  SSL* ssl() const { return m_ssl; }

 protected:
  SslSocket();
  // Creates the connection on the socket behind `io` and runs the handshake. 0 or -1.
  int attach(IOBase& io, bool client);
  int wait_and_handshake(time_t start);
  // Handles the result of one TLS call. 1 retry (after a wait on `*wait`), 0 done,
  // -1 failure (error set as needed).
  int handleResult(int ret, IOBase::Mode* wait);
  void freeConnection();
  // Frees the connection and the raw stream clone; unsent bytes go with them.
  void dropConnection();
  // SSL_read or SSL_write until `n` bytes moved, waiting as needed; the count moved.
  size_t transfer(bool reading, char* buf, size_t n);
  // Keeps the first queued TLS error (or `fallback`) as the failure reason.
  void noteFailure(const char* fallback);

  SSL_CTX* m_ssl_ctx;
  SSL* m_ssl;
  LineBuffer<char> m_wbuf;
  // Sent as the server name by a client connection when not empty.
  std::string m_server_name;
  std::string m_failure;
};

class SslClientSocket : public SslSocket {
 public:
  SslClientSocket();
  ~SslClientSocket() override;
  int load(IOBase& io) override;

  void setVerify(bool on) { m_need_verify = on; }
  // Trusted certificates from this PEM file (a UTF-8 Windows path, opened by the layer).
  void setVerifyCa(const std::string& path);
  void setVerifyHostname(const std::string& name) { m_hostname = name; }
  void setVerifyCallback(int (*callback)(int, X509_STORE_CTX*));
  // 0 when the peer's chain verified, -1 otherwise.
  int verifyResult() const;
  // Accept only a peer certificate with this SHA-256 fingerprint (hex, any case); empty:
  // no pin. Checked whether or not verification is on.
  void setPinnedFingerprint(const std::string& sha256_hex) { m_pinned = sha256_hex; }

  // The host-name rule on its own, for a certificate: an empty name passes; an IP address
  // needs an iPAddress entry, a DNS name a DNS entry (one left-most wildcard label); the
  // common name counts only in a certificate without a subjectAltName.
  static bool checkHostname(X509* cert, const std::string& name);
  // True for a name that goes out as the server name: not empty, not an address literal.
  static bool isServerName(const std::string& name);

 private:
  bool m_need_verify;
  std::string m_hostname;
  std::string m_pinned;
};

class SslServerSocket : public SslSocket {
 public:
  SslServerSocket();
  ~SslServerSocket() override;
  int load(IOBase& io) override;

  // Certificate chain (PEM) and private key (PEM) files, UTF-8 Windows paths. 1 on success.
  int setCertificate(const std::string& path);
  int setPrivateKey(const std::string& path);
  // The same from memory, for tests and tools.
  int setCertificate(X509* cert);
  int setPrivateKey(EVP_PKEY* key);
  SSL_CTX* context() const { return m_ssl_ctx; }
};

}  // namespace DedarApplication
