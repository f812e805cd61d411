// TLS streams: verification, host names, old protocol versions and small keys, pinning,
// the write buffer.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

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
using nettest::CertPtr;
using nettest::NothingWaiting;
using nettest::Pki;
using nettest::TlsServer;

namespace {

// Gives each test a fresh drive holding the trusted CA as ca.pem, and joins a client stream to a
// server either over loopback TCP (Connect) or over a socket pair (HandshakeOverPair). A test then
// exchanges data or checks the error, unloads the stream, and closes the socket with
// TearDownSocket, which gtest does not call by itself. The legacy TLS setting is shared by the
// whole process, so it is cleared both before and after a test.
class NetTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because making the certificates below already uses OpenSSL.
    DedarApplication::InitOpenSSL();
    DedarApplication::SetTlsLegacyCompat(false);
    drive_.writeFile("ca.pem", nettest::CertPem(Pki::get().ca));
  }
  void TearDown() override { DedarApplication::SetTlsLegacyCompat(false); }

  // Connects a client stream to `server`; its load result.
  int Connect(TlsServer& server, SslClientSocket& client) {
    SOCKET fd = Socket::connectIPv4("127.0.0.1", server.port(), 10, nullptr);
    // A value that differs from both results the tests expect of load (0 and -1), so a failed TCP
    // connect cannot pass for an expected TLS failure.
    if (fd == INVALID_SOCKET) return -99;
    sock_.assign(fd);
    return client.load(sock_);
  }
  void TearDownSocket() {
    // The check lets this run when the connect failed and no socket was assigned, or when the
    // socket is already closed.
    if (sock_.isValid()) sock_.close();
  }
  // Both handshakes over a fresh socket pair (non-blocking ends `pair_->a` for the client,
  // `pair_->b` for the server); each side's load result.
  void HandshakeOverPair(SslServerSocket& server, SslClientSocket& client, int* server_rc,
                         int* client_rc) {
    pair_.reset(new nettest::SocketPair);
    // These are thin wrappers: destroying a Socket does not close its descriptor, so both ends
    // stay open in `pair_` after this function returns.
    Socket a(pair_->a), b(pair_->b);
    a.setBlocking(false);
    b.setBlocking(false);
    // Each side of a handshake waits for the other's messages, so the two loads must run at the
    // same time; one after the other on a single thread, the first could not finish.
    std::thread t([&] { *server_rc = server.load(b); });
    *client_rc = client.load(a);
    // Both results may be read only after this join, since the server's is written by the thread.
    t.join();
  }
  // An unverified client and a server with `cert` connected over a pair; false when either
  // handshake failed.
  bool ConnectPair(SslServerSocket& server, SslClientSocket& client, X509* cert);
  SslClientSocket* Verifying(const std::string& host) {
    // The caller owns the stream. An empty `host` leaves just the chain to be verified.
    SslClientSocket* c = new SslClientSocket();
    c->setVerify(true);
    c->setVerifyCa(drive_.win("ca.pem"));
    c->setVerifyHostname(host);
    return c;
  }

  nettest::TempDrive drive_;
  Socket sock_;
  std::unique_ptr<nettest::SocketPair> pair_;
};

std::string Bytes(size_t n, char c) { return std::string(n, c); }

// A server stream with the test leaf, for the pair.
void UseLeaf(SslServerSocket& s, X509* cert) {
  // The leaf certificates in these tests are served with the same leaf_key, so a different `cert`
  // needs no other key.
  s.setCertificate(cert);
  s.setPrivateKey(Pki::get().leaf_key);
}

bool NetTls::ConnectPair(SslServerSocket& server, SslClientSocket& client, X509* cert) {
  UseLeaf(server, cert);
  // The start value is neither success nor -1, so a handshake result that was never stored counts
  // as a failure.
  int server_rc = -5, client_rc = -5;
  HandshakeOverPair(server, client, &server_rc, &client_rc);
  return server_rc == 0 && client_rc == 0;
}

}  // namespace

TEST_F(NetTls, VerifiedConnectionCarriesData) {
  // The common name "nas" does not match the expected host; the connection verifies through the
  // subjectAltName.
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
  std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
  ASSERT_EQ(0, Connect(server, *c));
  EXPECT_EQ(0, c->verifyResult());
  EXPECT_EQ(DedarApplication::CertSha256Fingerprint(cert.get()), c->peerFingerprint());
  // A SHA-256 digest has 32 bytes, written as two hex digits each.
  EXPECT_EQ(64u, c->peerFingerprint().size());
  // Longer than the 16384 bytes one TLS record can carry, so the data crosses in several records
  // both ways and read must gather them to return the full count.
  std::string msg(100000, 'x');
  ASSERT_EQ(static_cast<ssize_t>(msg.size()), c->write(msg.data(), msg.size()));
  EXPECT_EQ(0, c->flush());
  std::string back(msg.size(), '\0');
  ASSERT_EQ(static_cast<ssize_t>(msg.size()), c->read(&back[0], back.size()));
  EXPECT_TRUE(back == msg);
  c->unload();
  TearDownSocket();
  // The echo server runs until the client leaves, so joining it before the socket is closed would
  // wait forever.
  EXPECT_TRUE(server.join() == msg);
}

TEST_F(NetTls, ForeignChainFailsVerificationOnly) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}, true));
  {
    // A TlsServer serves one connection, hence a second one for the unverified client below. The
    // certificate is the same in both, so the outcome depends on the verify setting alone.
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
  // The certificate is good and no host name is set, so the missing CA file is the one possible
  // cause. It must end as a verification error, not as a connection that goes unchecked.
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
  // The folder literal is split after \x9c because the next letter, b, is a hex digit and would be
  // read as part of the escape.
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

// Calls checkHostname directly, without a connection, so a row costs one signed certificate. The
// outcome depends on the names alone, not on the chain.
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
      // The common name only in a certificate without a subjectAltName.
      {{"cn.example.com", {"DNS:san.example.com"}}, "san.example.com", true},
      {{"cn.example.com", {"DNS:san.example.com"}}, "cn.example.com", false},
      {{"cn.example.com", {"IP:10.9.9.9"}}, "cn.example.com", false},
      {{"cn.example.com", {}}, "cn.example.com", true},
      // IP addresses: an iPAddress entry, or a common name equal to the address.
      {{"x", {"IP:127.0.0.1"}}, "127.0.0.1", true},
      {{"x", {"IP:127.0.0.1"}}, "127.0.0.2", false},
      {{"x", {"IP:::1"}}, "::1", true},
      {{"x", {"IP:::1"}}, "0:0:0:0:0:0:0:1", true},
      {{"127.0.0.1", {}}, "127.0.0.1", true},
      {{"127.0.0.1", {"IP:10.9.9.9"}}, "127.0.0.1", false},
      {{"127.0.0.1", {"DNS:nas.example.com"}}, "127.0.0.1", false},
      {{"127.0.0.10", {}}, "127.0.0.1", false},
      {{"x", {"DNS:127.0.0.1"}}, "127.0.0.1", false},
      {{"x", {"DNS:nas.example.com"}}, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    CertPtr cert(Pki::get().leaf(c.cert));
    // Showing the first entry is enough, because no row has more than one.
    std::string what = "cn=" + c.cert.cn + " san=" + (c.cert.san.empty() ? "-" : c.cert.san[0]) +
                       " name=" + c.name;
    EXPECT_EQ(c.ok, SslClientSocket::checkHostname(cert.get(), c.name)) << what;
  }
}

TEST_F(NetTls, ServerNameIsSentForDnsNamesOnly) {
  // Both certificates carry the address, so only the name the client sent picks one.
  CertPtr fallback(Pki::get().leaf({"default", {"DNS:default.example.com", "IP:127.0.0.1"}}));
  CertPtr named(Pki::get().leaf({"nas", {"DNS:nas.example.com", "IP:127.0.0.1"}}));
  drive_.writeFile("default.crt", nettest::CertPem(fallback.get()));
  drive_.writeFile("named.crt", nettest::CertPem(named.get()));
  drive_.writeFile("default.key", nettest::KeyPem(Pki::get().leaf_key));
  drive_.writeFile("named.key", nettest::KeyPem(Pki::get().leaf_key));
  const struct {
    const char* server_name;  // s_server serves `named` to a client that sends this
    const char* expected;     // the client's expected name
    X509* cert;               // the certificate the client must get
  } cases[] = {
      {"nas.example.com", "nas.example.com", named.get()},
      {"NAS.example.com", "nas.example.com", named.get()},
      {"127.0.0.1", "127.0.0.1", fallback.get()},
      {"nas.example.com", "", fallback.get()},
  };
  for (const auto& k : cases) {
    // The name s_server reacts to is fixed when it starts, so each row needs its own process.
    nettest::OpensslServer server(drive_, k.server_name);
    ASSERT_NE(0, server.port()) << "openssl s_server did not start";
    // Done by hand because Connect takes a TlsServer.
    SOCKET fd = Socket::connectIPv4("127.0.0.1", server.port(), 10, nullptr);
    ASSERT_NE(INVALID_SOCKET, fd);
    sock_.assign(fd);
    std::unique_ptr<SslClientSocket> c(Verifying(k.expected));
    EXPECT_EQ(0, c->load(sock_)) << k.expected << ": " << c->failureReason();
    EXPECT_EQ(DedarApplication::CertSha256Fingerprint(k.cert), c->peerFingerprint())
        << k.server_name << " / " << k.expected;
    c->unload();
    TearDownSocket();
  }
  // A name too long for the extension is not sent; the connection does not fail for it.
  {
    TlsServer server(TlsServer::Context(named.get(), Pki::get().leaf_key), TlsServer::ECHO);
    SslClientSocket c;
    // The name has 312 characters, over the 255 that OpenSSL allows in the extension. Verification
    // is off, so the mismatch with the certificate does not matter here.
    c.setVerifyHostname(std::string(300, 'n') + ".example.com");
    EXPECT_EQ(0, Connect(server, c)) << c.failureReason();
    c.unload();
    TearDownSocket();
  }
  EXPECT_TRUE(SslClientSocket::isServerName("nas.example.com"));
  EXPECT_FALSE(SslClientSocket::isServerName("::1"));
  EXPECT_FALSE(SslClientSocket::isServerName(""));
}

TEST_F(NetTls, FailureReasons) {
  Pki& pki = Pki::get();
  CertPtr good(pki.leaf({"nas", {"DNS:nas.example.com"}}));
  CertPtr foreign(pki.leaf({"nas", {"DNS:nas.example.com"}}, true));
  CertPtr cn_only_address(pki.leaf({"127.0.0.1", {"IP:10.9.9.9"}}));
  // A row is built to fail for one reason. The third has a common name equal to the address, but
  // its IP entry rules the common name out. The fourth passes chain and host checks and still
  // fails on the pin; the fifth shows that the pin is enforced with verification off.
  const struct {
    X509* cert;
    const char* host;
    std::string pin;
    bool verify;
    const char* reason;
  } cases[] = {
      {foreign.get(), "nas.example.com", "", true, "unable to get local issuer certificate"},
      {good.get(), "other.example.com", "", true, "host name mismatch"},
      {cn_only_address.get(), "127.0.0.1", "", true, "host name mismatch"},
      {good.get(), "nas.example.com", std::string(64, '0'), true, "pin mismatch"},
      {foreign.get(), "", std::string(64, 'a'), false, "pin mismatch"},
  };
  for (const auto& k : cases) {
    TlsServer server(TlsServer::Context(k.cert, pki.leaf_key), TlsServer::ECHO);
    std::unique_ptr<SslClientSocket> c(Verifying(k.host));
    // Overrides the setting that Verifying turned on, so a row can test the pin by itself.
    c->setVerify(k.verify);
    c->setPinnedFingerprint(k.pin);
    EXPECT_EQ(-1, Connect(server, *c)) << k.reason;
    EXPECT_EQ(SslSocket::error_verify, c->error()) << k.reason;
    EXPECT_EQ(k.reason, c->failureReason());
    TearDownSocket();
  }
  // A peer that is no TLS server at all: the library's own words.
  nettest::Listener l;
  // Answers in plain text whatever the client sends. The recv takes in the client's first message
  // before the close, because closing a TCP socket with unread data can reset the connection and
  // lose the answer on its way.
  std::thread plain([&] {
    int fd = l.accept();
    if (fd < 0) return;
    const char answer[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
    (void)!::write(fd, answer, sizeof(answer) - 1);
    char buf[4096];
    (void)!::recv(fd, buf, sizeof(buf), 0);
    ::close(fd);
  });
  SOCKET fd = Socket::connectIPv4("127.0.0.1", l.port(), 10, nullptr);
  sock_.assign(fd);
  SslClientSocket c;
  EXPECT_EQ(-1, c.load(sock_));
  // Verification is off and no certificate was received, so the failure must not be reported as
  // one of verification.
  EXPECT_NE(SslSocket::error_verify, c.error());
  EXPECT_FALSE(c.failureReason().empty());
  TearDownSocket();
  plain.join();
}

TEST_F(NetTls, HostNameMismatchEndToEnd) {
  // The chain is good, so the refusal comes from the name: the wildcard does not cover its bare
  // parent. HostNameRules checks the rule itself; this shows that load applies it.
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
    // The two sides share no protocol version, so the handshake breaks off before a certificate is
    // judged, and the error is not error_verify.
    EXPECT_EQ(BufferedIOBase::error_syscall, c->error());
    TearDownSocket();
  }
  // Must be set before the client loads. The fixture's TearDown clears it again, even if an
  // assertion below ends the test early.
  DedarApplication::SetTlsLegacyCompat(true);
  {
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key, true), TlsServer::ECHO);
    std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
    ASSERT_EQ(0, Connect(server, *c));
    // Makes sure that the old version was really negotiated, and that the test server did not
    // offer a newer one.
    EXPECT_EQ("TLSv1.1", c->protocolVersion());
    c->unload();
    TearDownSocket();
  }
}

TEST_F(NetTls, SmallRsaKeyNeedsTheLegacySetting) {
  Pki& pki = Pki::get();
  // Made with MakeCert because Pki::leaf takes no key. The issuer is the trusted CA and the name
  // matches, which leaves the 1024-bit key as the sole ground for refusal.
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
  // The foreign CA signed this certificate, so the chain cannot help it to be accepted.
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}, true));
  const std::string fp = DedarApplication::CertSha256Fingerprint(cert.get());
  std::string upper = fp;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  // Hex digits match in either case, but the whole fingerprint must be given: its first 63 digits
  // are refused, so a shortened pin does not act as a prefix.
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
  // Without a TlsServer to own it, the context belongs to the test. The thread uses it by
  // reference, so it is freed only after the join.
  SSL_CTX* ctx = TlsServer::Context(cert.get(), Pki::get().leaf_key);
  std::thread server([&] {
    int fd = l.accept();
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      SSL_write(ssl, "12345", 5);
      // A single call sends the close message right behind the five bytes and does not wait for
      // the client's own.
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
  // The read asks for 20 bytes and returns the 5 that came before the close, not an error. From
  // then on the stream is good for neither reading nor writing, its error stays 0, and flush
  // fails.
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
  // A File is an IOBase like a Socket, so this compiles; load has to notice at run time that there
  // is no socket beneath it.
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
  // This server drops to plain reads once its handshake is done, so it can receive what the client
  // writes after rejecting the certificate.
  TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::RAW_AFTER_HANDSHAKE);
  SOCKET fd = Socket::connectIPv4("127.0.0.1", server.port(), 10, nullptr);
  sock_.assign(fd);
  BufferedIO plain;
  plain.load(sock_);
  std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
  // The failed handover must leave `plain` attached to the socket, since the writes below go
  // through it.
  EXPECT_EQ(-1, plain.handoverTo(*c));
  EXPECT_EQ(SslSocket::error_verify, c->error());
  ASSERT_EQ(5, plain.write("PLAIN", 5));
  ASSERT_EQ(0, plain.flush());
  plain.unload();
  // Ends the sending direction so that the server's read finishes and join can return.
  sock_.shutdown();
  TearDownSocket();
  // The match is exact: had the rejected TLS stream put bytes on the wire after the server's
  // handshake, they would appear here beside the text.
  EXPECT_EQ("PLAIN", server.join());
}

TEST_F(NetTls, ServerStreamWithFilesFromTheDrive) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  // The leaf comes first and its issuer after it, the order OpenSSL expects in a chain file.
  drive_.writeFile("server.crt", nettest::CertPem(cert.get()) + nettest::CertPem(Pki::get().ca));
  drive_.writeFile("server.key", nettest::KeyPem(Pki::get().leaf_key));
  SslServerSocket s;
  EXPECT_EQ(1, s.setCertificate(drive_.win("server.crt")));
  EXPECT_EQ(1, s.setPrivateKey(drive_.win("server.key")));
  // A path that cannot be loaded must not spoil the certificate set before, which the handshake
  // below still uses.
  EXPECT_NE(1, s.setCertificate(drive_.win("nothing.crt")));

  int server_rc = -5, client_rc = -5;
  std::unique_ptr<SslClientSocket> c(Verifying("nas.example.com"));
  HandshakeOverPair(s, *c, &server_rc, &client_rc);
  EXPECT_EQ(0, client_rc);
  EXPECT_EQ(0, server_rc);
  ASSERT_EQ(3, c->write("abc", 3));
  ASSERT_EQ(0, c->flush());
  char buf[3];
  ASSERT_EQ(3, s.read(buf, 3));
  EXPECT_EQ("abc", std::string(buf, 3));
  c->unload();
  s.unload();
}

TEST_F(NetTls, SmallWritesWaitForFlushOrAFullBuffer) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  SslServerSocket s;
  SslClientSocket c;
  // One thread plays both ends from here on, so what `c` sends has to fit in the socket buffers
  // until `s` reads it.
  ASSERT_TRUE(ConnectPair(s, c, cert.get()));

  ASSERT_EQ(2, c.write("ab", 2));
  ASSERT_EQ(2, c.write("cd", 2));
  // Looks at the raw socket beneath `s`, so it shows that not even an encrypted record has left
  // the client.
  EXPECT_TRUE(NothingWaiting(pair_->b));
  EXPECT_EQ(4u, c.bufferedWriteBytes());
  ASSERT_EQ(0, c.flush());
  EXPECT_EQ(0u, c.bufferedWriteBytes());
  char buf[4];
  ASSERT_EQ(4, s.read(buf, 4));
  EXPECT_EQ("abcd", std::string(buf, 4));

  // More than the room sends what is buffered first; more than the whole buffer goes direct.
  const std::string x = Bytes(8000, 'x'), y = Bytes(1000, 'y'), z = Bytes(20000, 'z');
  // The 8000 bytes fit and are held. Another 1000 do not fit beside them, so the 8000 go out and
  // the 1000 stay. The 20000 exceed the whole buffer: the 1000 are sent first, then the 20000
  // directly, so nothing is held and the peer reads 29000 bytes in order.
  ASSERT_EQ(8000, c.write(x.data(), x.size()));
  EXPECT_TRUE(NothingWaiting(pair_->b));
  ASSERT_EQ(1000, c.write(y.data(), y.size()));
  EXPECT_EQ(1000u, c.bufferedWriteBytes());
  ASSERT_EQ(20000, c.write(z.data(), z.size()));
  EXPECT_EQ(0u, c.bufferedWriteBytes());
  std::string got(29000, '\0');
  ASSERT_EQ(29000, s.read(&got[0], got.size()));
  EXPECT_TRUE(got == x + y + z);
  c.unload();
  s.unload();
}

TEST_F(NetTls, NothingStaysBufferedAcrossReadSendfileOrHandover) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  SslServerSocket s;
  SslClientSocket c;
  ASSERT_TRUE(ConnectPair(s, c, cert.get()));
  // With a time limit on both ends, a write that stays stuck in the buffer makes the test fail
  // instead of hanging.
  c.setTimeout(5);
  s.setTimeout(5);

  // A request written without a flush still reaches the peer before we wait for the answer.
  std::thread answer([&] {
    char req[4];
    if (s.read(req, 4) == 4 && std::string(req, 4) == "ping" && s.write("pong", 4) == 4) s.flush();
  });
  ASSERT_EQ(4, c.write("ping", 4));
  char buf[4];
  // The read has to send the buffered "ping" itself; the other thread answers nothing until it has
  // those four bytes.
  EXPECT_EQ(4, c.read(buf, 4));
  answer.join();
  EXPECT_EQ("pong", std::string(buf, 4));

  // A file region shorter than the buffer is on the wire when the send returns.
  std::string content(5000, '\0');
  // The pattern repeats only after 256 bytes, so a region sent from a slightly wrong offset does
  // not match. Offset 10 starts with the byte 70.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  drive_.writeFile("f.bin", content);
  HANDLE h = CreateFileW(drive_.wwin("f.bin").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  DedarApplication::File file(h);
  ASSERT_EQ(3, c.write("HDR", 3));
  // The result counts the file's 100 bytes, not the three of the header. The header was written
  // earlier, so it must leave first.
  EXPECT_EQ(100, c.sendfile(file, 10, 100));
  EXPECT_EQ(0u, c.bufferedWriteBytes());
  std::string got(103, '\0');
  ASSERT_EQ(103, s.read(&got[0], got.size()));
  EXPECT_TRUE(got == "HDR" + content.substr(10, 100));
  CloseHandle(h);

  // Back to plain bytes: what the TLS stream held goes out first, in TLS.
  ASSERT_EQ(4, c.write("tail", 4));
  BufferedIO plain;
  // On success the socket passes to `plain`, which is why `c` is not unloaded at the end.
  ASSERT_EQ(0, c.handoverTo(plain));
  ASSERT_EQ(5, plain.write("PLAIN", 5));
  ASSERT_EQ(0, plain.flush());
  // Reading the last TLS bytes must not swallow the plain ones queued behind them on the same
  // socket.
  ASSERT_EQ(4, s.read(buf, 4));
  EXPECT_EQ("tail", std::string(buf, 4));
  // This end has been non-blocking since the handshake; MSG_WAITALL waits for the full five bytes
  // only on a blocking socket.
  Socket(pair_->b).setBlocking(true);
  char raw[5];
  ASSERT_EQ(5, ::recv(pair_->b, raw, 5, MSG_WAITALL));
  // The plain text follows directly: a TLS close message sent during the handover would be found
  // here instead.
  EXPECT_EQ("PLAIN", std::string(raw, 5));
  plain.unload();
  s.unload();
}

// An intermediate of the CA file is a chain helper only, never an anchor: a chain that does
// not end at a root of the file fails, so a certificate imported as an intermediate cannot
// vouch for a NAS by itself.
TEST_F(NetTls, AnIntermediateAloneInTheCaFileIsNoAnchor) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> mid_key(nettest::MakeEcKey(), EVP_PKEY_free);
  nettest::CertFields mid_fields;
  mid_fields.cn = "intermediate";
  mid_fields.ca = true;
  // The trusted CA signs the intermediate, so it is genuine, and the first row fails only because
  // its root is not in the file.
  CertPtr mid(nettest::MakeCert(mid_fields, mid_key.get(), Pki::get().ca, Pki::get().ca_key));
  // The server is given this leaf without its issuer, so the client can find the intermediate
  // nowhere but in its CA file. That makes the second row need both certificates.
  CertPtr cert(nettest::MakeCert({"nas", {"DNS:nas.example.com"}}, Pki::get().leaf_key, mid.get(), mid_key.get()));
  const struct {
    const char* what;
    std::string ca_file;
    bool verified;
  } cases[] = {
      {"the intermediate alone", nettest::CertPem(mid.get()), false},
      {"the root and the intermediate", nettest::CertPem(Pki::get().ca) + nettest::CertPem(mid.get()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both rows use the same path, so the file is rewritten before the new client is given it.
    drive_.writeFile("chain.pem", c.ca_file);
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
    SslClientSocket client;
    client.setVerify(true);
    client.setVerifyCa(drive_.win("chain.pem"));
    client.setVerifyHostname("nas.example.com");
    EXPECT_EQ(c.verified ? 0 : -1, Connect(server, client));
    if (!c.verified) {
      EXPECT_EQ(SslSocket::error_verify, client.error());
    }
    // Unload is called after a refused load as well, before the socket is closed.
    client.unload();
    TearDownSocket();
  }
}
