// TLS streams: verification, host names, old protocol versions and small keys, pinning.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bio/bufferedio.h"
#include "bio/sslsocket.h"
#include "io/socket.h"
#include "net_support.h"
#include "utils/openssl_init.h"

using DedarApplication::BufferedIO;
using DedarApplication::BufferedIOBase;
using DedarApplication::Socket;
using DedarApplication::SslClientSocket;
using DedarApplication::SslServerSocket;
using DedarApplication::SslSocket;
using nettest::CertFields;
using nettest::Pki;
using nettest::TlsServer;

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
typedef std::unique_ptr<X509, X509Deleter> CertPtr;

class NetTls : public ::testing::Test {
 protected:
  void SetUp() override {
    DedarApplication::InitOpenSSL();
    DedarApplication::SetTlsLegacyCompat(false);
    drive_.writeFile("ca.pem", nettest::CertPem(Pki::get().ca));
  }
  void TearDown() override { DedarApplication::SetTlsLegacyCompat(false); }

  // Connects a client stream to `server`; its load result.
  int Connect(TlsServer& server, SslClientSocket& client) {
    SOCKET fd = Socket::connectIPv4("127.0.0.1", server.port(), 10, nullptr);
    if (fd == INVALID_SOCKET) return -99;
    sock_.assign(fd);
    return client.load(sock_);
  }
  void TearDownSocket() {
    if (sock_.isValid()) sock_.close();
  }
  SslClientSocket* Verifying(const std::string& host) {
    SslClientSocket* c = new SslClientSocket();
    c->setVerify(true);
    c->setVerifyCa(drive_.win("ca.pem"));
    c->setVerifyHostname(host);
    return c;
  }

  nettest::TempDrive drive_;
  Socket sock_;
};

}  // namespace

TEST_F(NetTls, VerifiedConnectionCarriesData) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
  std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
  ASSERT_EQ(0, Connect(server, *c));
  EXPECT_EQ(0, c->verifyResult());
  EXPECT_EQ(DedarApplication::CertSha256Fingerprint(cert.get()), c->peerFingerprint());
  EXPECT_EQ(64u, c->peerFingerprint().size());
  std::string msg(100000, 'x');
  ASSERT_EQ(static_cast<ssize_t>(msg.size()), c->write(msg.data(), msg.size()));
  EXPECT_EQ(0, c->flush());
  std::string back(msg.size(), '\0');
  ASSERT_EQ(static_cast<ssize_t>(msg.size()), c->read(&back[0], back.size()));
  EXPECT_TRUE(back == msg);
  c->unload();
  TearDownSocket();
  EXPECT_TRUE(server.join() == msg);
}

TEST_F(NetTls, ForeignChainFailsVerificationOnly) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}, true));
  {
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
    std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
    EXPECT_EQ(-1, Connect(server, *c));
    EXPECT_EQ(SslSocket::error_verify, c->error());
    TearDownSocket();
  }
  {
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
    SslClientSocket c;  // verification off: any certificate
    EXPECT_EQ(0, Connect(server, c));
    c.unload();
    TearDownSocket();
  }
}

TEST_F(NetTls, CaFileThatCannotBeReadFailsVerification) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
  SslClientSocket c;
  c.setVerify(true);
  c.setVerifyCa(drive_.win("missing.pem"));
  EXPECT_EQ(-1, Connect(server, c));
  EXPECT_EQ(SslSocket::error_verify, c.error());
  TearDownSocket();
}

TEST_F(NetTls, CaFileIsOpenedByItsUtf8Path) {
  // A folder name outside any single-byte code page.
  const std::string dir = "\xc3\x9c" "bersicht \xc4\x8c";
  drive_.writeFile(dir + "/ca.pem", nettest::CertPem(Pki::get().ca));
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
  SslClientSocket c;
  c.setVerify(true);
  c.setVerifyCa(drive_.win(dir + "/ca.pem"));
  c.setVerifyHostname("nas.example.com");
  EXPECT_EQ(0, Connect(server, c));
  c.unload();
  TearDownSocket();
}

TEST_F(NetTls, HostNameRules) {
  struct Case {
    CertFields cert;
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {{"x", {"DNS:nas.example.com"}}, "nas.example.com", true},
      {{"x", {"DNS:nas.example.com"}}, "NAS.Example.COM", true},
      {{"x", {"DNS:nas.example.com"}}, "other.example.com", false},
      {{"x", {"DNS:nas.example.com"}}, "", true},  // no name: chain only
      // One left-most label, never the bare parent, never two labels.
      {{"x", {"DNS:*.example.com"}}, "nas.example.com", true},
      {{"x", {"DNS:*.example.com"}}, "example.com", false},
      {{"x", {"DNS:*.example.com"}}, "a.nas.example.com", false},
      {{"x", {"DNS:n*.example.com"}}, "nas.example.com", false},
      {{"*.example.com", {}}, "nas.example.com", true},
      {{"*.example.com", {}}, "example.com", false},
      // DNS entries first; the common name only when there are none.
      {{"cn.example.com", {"DNS:san.example.com"}}, "san.example.com", true},
      {{"cn.example.com", {"DNS:san.example.com"}}, "cn.example.com", false},
      {{"cn.example.com", {}}, "cn.example.com", true},
      // IP addresses: an iPAddress entry, or a common name equal to the address.
      {{"x", {"IP:127.0.0.1"}}, "127.0.0.1", true},
      {{"x", {"IP:127.0.0.1"}}, "127.0.0.2", false},
      {{"x", {"IP:::1"}}, "::1", true},
      {{"x", {"IP:::1"}}, "0:0:0:0:0:0:0:1", true},
      {{"127.0.0.1", {}}, "127.0.0.1", true},
      {{"127.0.0.1", {"DNS:nas.example.com"}}, "127.0.0.1", true},
      {{"127.0.0.10", {}}, "127.0.0.1", false},
      {{"x", {"DNS:127.0.0.1"}}, "127.0.0.1", false},
      {{"x", {"DNS:nas.example.com"}}, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    CertPtr cert(Pki::get().leaf(c.cert));
    std::string what = "cn=" + c.cert.cn + " san=" + (c.cert.san.empty() ? "-" : c.cert.san[0]) +
                       " name=" + c.name;
    EXPECT_EQ(c.ok, SslClientSocket::checkHostname(cert.get(), c.name)) << what;
  }
}

TEST_F(NetTls, HostNameMismatchEndToEnd) {
  CertPtr cert(Pki::get().leaf({"*.example.com", {"DNS:*.example.com"}}));
  TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
  std::unique_ptr<SslClientSocket> c(Verifying("example.com"));
  EXPECT_EQ(-1, Connect(server, *c));
  EXPECT_EQ(SslSocket::error_verify, c->error());
  TearDownSocket();
}

TEST_F(NetTls, Tls11ServerNeedsTheLegacySetting) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  {
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key, true), TlsServer::ECHO);
    std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
    EXPECT_EQ(-1, Connect(server, *c));
    EXPECT_EQ(BufferedIOBase::error_syscall, c->error());
    TearDownSocket();
  }
  DedarApplication::SetTlsLegacyCompat(true);
  {
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key, true), TlsServer::ECHO);
    std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
    ASSERT_EQ(0, Connect(server, *c));
    EXPECT_EQ("TLSv1.1", c->protocolVersion());
    c->unload();
    TearDownSocket();
  }
}

TEST_F(NetTls, SmallRsaKeyNeedsTheLegacySetting) {
  Pki& pki = Pki::get();
  CertPtr cert(nettest::MakeCert({"nas", {"DNS:nas.example.com"}}, pki.rsa1024_key, pki.ca, pki.ca_key));
  {
    TlsServer server(TlsServer::Context(cert.get(), pki.rsa1024_key), TlsServer::ECHO);
    std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
    EXPECT_EQ(-1, Connect(server, *c));
    TearDownSocket();
  }
  DedarApplication::SetTlsLegacyCompat(true);
  {
    TlsServer server(TlsServer::Context(cert.get(), pki.rsa1024_key), TlsServer::ECHO);
    std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
    EXPECT_EQ(0, Connect(server, *c));
    c->unload();
    TearDownSocket();
  }
}

TEST_F(NetTls, PinnedFingerprintIsTheOnlyOneAccepted) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}, true));
  const std::string fp = DedarApplication::CertSha256Fingerprint(cert.get());
  std::string upper = fp;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  const struct {
    std::string pin;
    int rc;
  } cases[] = {
      {fp, 0},
      {upper, 0},
      {std::string(64, '0'), -1},
      {fp.substr(0, 63), -1},
  };
  for (const auto& k : cases) {
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
    SslClientSocket c;  // an untrusted certificate, accepted only by its pin
    c.setPinnedFingerprint(k.pin);
    EXPECT_EQ(k.rc, Connect(server, c)) << k.pin;
    if (k.rc != 0) {
      EXPECT_EQ(SslSocket::error_verify, c.error());
    }
    c.unload();
    TearDownSocket();
  }
}

TEST_F(NetTls, CleanCloseEndsAReadWithoutError) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  nettest::Listener l;
  SSL_CTX* ctx = TlsServer::Context(cert.get(), Pki::get().leaf_key);
  std::thread server([&] {
    int fd = l.accept();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "12345", 5);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });
  SOCKET fd = Socket::connectIPv4("127.0.0.1", l.port(), 10, nullptr);
  sock_.assign(fd);
  SslClientSocket c;
  ASSERT_EQ(0, c.load(sock_));
  char buf[20];
  EXPECT_EQ(5, c.read(buf, 20));
  EXPECT_FALSE(c.isGoodToRead());
  EXPECT_FALSE(c.isGoodToWrite());
  EXPECT_EQ(0, c.error());
  EXPECT_EQ(-1, c.flush());
  server.join();
  SSL_CTX_free(ctx);
  c.unload();
  TearDownSocket();
}

TEST_F(NetTls, LoadOnAFileIsRefused) {
  DedarApplication::File f;
  SslClientSocket c;
  EXPECT_EQ(-1, c.load(f));
  EXPECT_EQ(SslSocket::error_invalid_fd, c.error());
  SslServerSocket s;
  EXPECT_EQ(-1, s.load(f));
  EXPECT_EQ(SslSocket::error_invalid_fd, s.error());
}

TEST_F(NetTls, FailedHandoverLeavesThePlainStreamUsable) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}, true));
  TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::RAW_AFTER_HANDSHAKE);
  SOCKET fd = Socket::connectIPv4("127.0.0.1", server.port(), 10, nullptr);
  sock_.assign(fd);
  BufferedIO plain;
  plain.load(sock_);
  std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
  EXPECT_EQ(-1, plain.handoverTo(*c));
  EXPECT_EQ(SslSocket::error_verify, c->error());
  ASSERT_EQ(5, plain.write("PLAIN", 5));
  ASSERT_EQ(0, plain.flush());
  plain.unload();
  sock_.shutdown();
  TearDownSocket();
  EXPECT_EQ("PLAIN", server.join());
}

TEST_F(NetTls, ServerStreamWithFilesFromTheDrive) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  drive_.writeFile("server.crt", nettest::CertPem(cert.get()) + nettest::CertPem(Pki::get().ca));
  drive_.writeFile("server.key", nettest::KeyPem(Pki::get().leaf_key));
  SslServerSocket s;
  EXPECT_EQ(1, s.setCertificate(drive_.win("server.crt")));
  EXPECT_EQ(1, s.setPrivateKey(drive_.win("server.key")));
  EXPECT_NE(1, s.setCertificate(drive_.win("nothing.crt")));

  nettest::SocketPair p;
  Socket a(p.a), b(p.b);
  a.setBlocking(false);
  b.setBlocking(false);
  int server_rc = -5;
  std::thread t([&] { server_rc = s.load(b); });
  std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
  EXPECT_EQ(0, c->load(a));
  t.join();
  EXPECT_EQ(0, server_rc);
  ASSERT_EQ(3, c->write("abc", 3));
  char buf[3];
  ASSERT_EQ(3, s.read(buf, 3));
  EXPECT_EQ("abc", std::string(buf, 3));
  c->unload();
  s.unload();
}
