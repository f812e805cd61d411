// Loopback sockets, temporary drives and test certificates for the network tests.
#pragma once
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

// A temporary folder mapped as drive `letter` for the life of the object.
class TempDrive {
 public:
  explicit TempDrive(char letter = 'T');
  ~TempDrive();
  const std::string& host() const { return host_; }
  // "T:\name" for a name in the folder.
  std::string win(const std::string& name) const;
  std::u16string wwin(const std::string& name) const;
  std::string hostPath(const std::string& name) const { return host_ + "/" + name; }
  void writeFile(const std::string& name, const std::string& data) const;

 private:
  char letter_;
  std::string host_;
  std::string old_;
  bool had_old_;
};

// A listening TCP socket on 127.0.0.1 (or ::1) with a kernel-chosen port.
class Listener {
 public:
  explicit Listener(bool ipv6 = false, int backlog = 8);
  ~Listener();
  int port() const { return port_; }
  int fd() const { return fd_; }
  // Blocks until a connection comes; -1 on failure.
  int accept();
  // Non-blocking: -1 when nothing waits.
  int tryAccept();

 private:
  int fd_;
  int port_;
};

// A connected pair of stream sockets.
struct SocketPair {
  SocketPair();
  ~SocketPair();
  int a, b;
};

int CountOpenFds();
// True when no byte waits to be read on `fd` (it is not consumed).
bool NothingWaiting(int fd);
// Reads until the peer closes; the bytes.
std::string ReadAll(int fd);
void SetRecvBuffer(int fd, int bytes);
void SetSendBuffer(int fd, int bytes);

// ---- Certificates ----

EVP_PKEY* MakeEcKey();
EVP_PKEY* MakeRsaKey(int bits);

struct CertFields {
  std::string cn;
  std::vector<std::string> san;  // "DNS:name" or "IP:addr"
  bool ca = false;
};

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null).
X509* MakeCert(const CertFields& fields, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key);

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
typedef std::unique_ptr<X509, X509Deleter> CertPtr;

std::string CertPem(X509* cert);
std::string KeyPem(EVP_PKEY* key);

// Material made once per test program: a trusted CA, a foreign CA, and keys.
struct Pki {
  EVP_PKEY* ca_key;
  X509* ca;
  EVP_PKEY* foreign_key;
  X509* foreign_ca;
  EVP_PKEY* leaf_key;
  EVP_PKEY* rsa1024_key;
  static Pki& get();
  // A leaf signed by the trusted CA (or the foreign one).
  X509* leaf(const CertFields& fields, bool foreign = false);
};

// ---- A TLS server on loopback ----

class TlsServer {
 public:
  enum Mode {
    ECHO,               // TLS handshake, then echo until the client leaves
    RAW_AFTER_HANDSHAKE  // TLS handshake, then read plain bytes from the socket
  };
  // Serves one connection with `ctx` (owned).
  TlsServer(SSL_CTX* ctx, Mode mode);
  ~TlsServer();
  int port() const { return listener_.port(); }
  // Waits for the connection to end; what the server read (echo: decrypted; raw: plain).
  std::string join();
  bool handshakeOk() const { return handshake_ok_; }

  // A server context with `cert` and `key`; `legacy` allows only TLS 1.1 at level 0.
  static SSL_CTX* Context(X509* cert, EVP_PKEY* key, bool tls11_only = false);

 private:
  Listener listener_;
  SSL_CTX* ctx_;
  Mode mode_;
  std::thread thread_;
  std::string got_;
  std::atomic<bool> handshake_ok_{false};
  bool joined_ = false;
};

// A real `openssl s_server` on 127.0.0.1 (a free port), serving `-cert`/`-key` and, for a
// client that sends `server_name`, `-cert2`/`-key2`. Killed with the object.
class OpensslServer {
 public:
  // PEM files of `drive`: default.crt/default.key and named.crt/named.key.
  OpensslServer(const TempDrive& drive, const std::string& server_name);
  ~OpensslServer();
  // 0 when the server never came up.
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int port_ = 0;
};

}  // namespace nettest
