// The tunnel-service client (token layout and sizes, the upgrade handshake) and the tunnel
// channel, against the tunnel simulator: TLS with its own test CA, the upgrade request,
// "X-Target-Status", then plain bytes relayed to the target.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config.h"
#include "nas_sim.h"
#include "proto-client.h"
#include "proto-common.h"
#include "route_env.h"
#include "tunnel-channel.h"
#include "tunnel_client.h"
#include "utils/openssl_init.h"

// Filled by RouteEnv::SetUp before the first test runs. It is static so that tests can reach the
// log, the folder and the CA file without holding the environment object.
std::string RouteEnv::dir_;

namespace {

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new RouteEnv);

// ------------------------------------------------------------------ token

TEST(TunnelToken, LayoutAndSizes) {
  const char plain[] = "192.168.1.10:5000";  // 17 characters and the terminator
  char blob[1024];
  size_t n = KVELCryptoEncrypt(blob, sizeof(blob), plain, sizeof(plain));
  // The 18 bytes of plaintext are padded to 24 of ciphertext, and the layout adds 26: 24 bytes
  // before the ciphertext and 2 after it.
  ASSERT_EQ(50u, n);
  const unsigned char* b = reinterpret_cast<unsigned char*>(blob);
  EXPECT_EQ(0xFF, b[0]);
  EXPECT_EQ(0xFF, b[1]);
  EXPECT_EQ(0x00, b[2]);
  EXPECT_EQ(0x01, b[3]);
  // The length is stored big-endian in bytes 20 to 23 and counts the ciphertext alone, not the
  // whole blob.
  EXPECT_EQ(24u, (b[20] << 24) | (b[21] << 16) | (b[22] << 8) | b[23]) << "ciphertext length";
  // This is an upper bound for sizing a buffer, not the exact size: 52 here against the 50 bytes
  // really written.
  EXPECT_EQ(52u, KVELCryptoEncryptLength(18));

  char text[1024];
  size_t t = KVELCryptoBase64Encode(text, sizeof(text), blob, n);
  // Base64 turns each started group of 3 bytes into 4 characters: 50 bytes make 17 groups, so 68
  // characters. That is longer than the usual 64-character line, so an encoder that wraps its
  // output would show up in the newline check below.
  ASSERT_EQ(68u, t);
  EXPECT_EQ(nullptr, memchr(text, '\n', t));
  char back[1024];
  ASSERT_EQ(50u, KVELCryptoBase64Decode(back, sizeof(back), text, t));
  EXPECT_EQ(0, memcmp(back, blob, 50));

  char out[64];
  // The returned 18 counts the terminator, which was encrypted with the text; that is why out can
  // be compared as a C string.
  ASSERT_EQ(18u, KVELCryptoDecrypt(out, sizeof(out), blob, n));
  EXPECT_STREQ(plain, out);

  char blob2[1024];
  ASSERT_EQ(50u, KVELCryptoEncrypt(blob2, sizeof(blob2), plain, sizeof(plain)));
  EXPECT_NE(0, memcmp(blob, blob2, 50)) << "random seed and fillers";
  // Different fillers alone would satisfy the comparison above. This one covers only the
  // ciphertext, bytes 24 to 47, and so shows that the encryption itself changes from call to call.
  EXPECT_NE(0, memcmp(blob + 24, blob2 + 24, 24)) << "the key follows the seed";
}

TEST(TunnelToken, CiphertextLengthIsTheNextMultipleOfEight) {
  struct Case {
    // The padding is at least one byte, so a plaintext that already fills its blocks gets a whole
    // extra one: 7 bytes give 8, but 8 give 16.
    size_t plain, n;
  } cases[] = {{1, 8}, {7, 8}, {8, 16}, {15, 16}, {16, 24}, {100, 104}};
  for (const Case& c : cases) {
    std::string p(c.plain, 'a');
    char blob[256];
    EXPECT_EQ(c.n + 26, KVELCryptoEncrypt(blob, sizeof(blob), p.data(), p.size())) << c.plain;
    EXPECT_LE(c.n + 26, KVELCryptoEncryptLength(c.plain));
    // The buffer is one byte too small for the blob. Encryption must then return 0, not a
    // shortened token.
    EXPECT_EQ(0u, KVELCryptoEncrypt(blob, c.n + 25, p.data(), p.size())) << "no room";
  }
}

TEST(TunnelToken, RefusedBlobs) {
  const char plain[] = "10.0.0.1:80";
  char blob[128];
  size_t n = KVELCryptoEncrypt(blob, sizeof(blob), plain, sizeof(plain));
  // 11 characters and the terminator make 12 bytes, padded to 16, plus 26 for the layout.
  ASSERT_EQ(42u, n);
  char out[128];
  struct Case {
    const char* what;
    size_t offset;
    char value;
    size_t len;
  } cases[] = {
      {"marker", 0, 0x7F, 42}, {"version 2", 3, 0x02, 42}, {"shorter than n + 26", 0, '\xFF', 41},
      {"below 27 bytes", 0, '\xFF', 26}, {"length not a block multiple", 23, 0x09, 42},
  };
  // Each case changes one byte of a good blob, or only the length passed in. The two length cases
  // write 0xFF to offset 0, where that value already stands, so nothing but the length can cause
  // the refusal. Offset 23 is the low byte of the ciphertext length: 16 becomes 9, which is no
  // multiple of 8.
  for (const Case& c : cases) {
    char copy[128];
    memcpy(copy, blob, n);
    copy[c.offset] = c.value;
    EXPECT_EQ(0u, KVELCryptoDecrypt(out, sizeof(out), copy, c.len)) << c.what;
  }
  // The unchanged blob still decrypts, so the refusals above come from the changes and not from
  // the settings.
  EXPECT_EQ(12u, KVELCryptoDecrypt(out, sizeof(out), blob, n));
}

TEST(TunnelSettings, MissingOrMalformedSettings) {
  // The settings belong to the whole process. This test starts from none and has to put the shared
  // ones back at its end, since later tests build tokens with them.
  KVELTunnelClearSettings();
  EXPECT_FALSE(KVELTunnelIsConfigured());
  char blob[128];
  EXPECT_EQ(0u, KVELCryptoEncrypt(blob, sizeof(blob), "a", 2)) << "no constants, no token";
  struct Case {
    const char *host, *mult, *add, *iv;
  } bad[] = {
      {"", "1", "2", "0011223344556677"},       {"t", "", "2", "0011223344556677"},
      {"t", "1", "x", "0011223344556677"},      {"t", "0x100000000", "2", "0011223344556677"},
      {"t", "-1", "2", "0011223344556677"},     {"t", "1", "2", "00112233445566"},
      {"t", "1", "2", "00112233445566zz"},
  };
  // Every row breaks one setting: an empty host or multiplier, an addend that is no number, a
  // multiplier past 32 bits or below zero, and an IV with 14 digits or with non-hex ones. A
  // refused call must also leave the client unconfigured.
  for (const Case& c : bad) {
    EXPECT_EQ(-1, KVELTunnelConfigure(c.host, c.mult, c.add, c.iv)) << c.mult << " " << c.iv;
    EXPECT_FALSE(KVELTunnelIsConfigured());
  }
  // The largest multiplier that fits: 0x100000000 in the table above is one more and is refused.
  EXPECT_EQ(0, KVELTunnelConfigure("t", "0xFFFFFFFF", "0", "0011223344556677"));
  KVELTunnelSettings s = KVELTunnelGetSettings();
  EXPECT_EQ(0xFFFFFFFFu, s.multiplier);
  EXPECT_EQ(0x77, s.iv[7]);

  // From a configuration file.
  struct FileCase {
    std::string text;
    int rc;
  } files[] = {
      {"other=1\n", 1},
      {"tunnel_service_host=a.test\ntunnel_token_multiplier=5\n", -1},
      {"tunnel_service_host=a.test\ntunnel_token_multiplier=5\ntunnel_token_addend=7\n"
       "tunnel_token_iv=0102030405060708\n",
       0},
  };
  // A file without any tunnel setting gives 1, which keeps "no tunnel wanted" apart from a partly
  // filled set, which gives -1. Clearing first means a configured state can come only from the
  // file just read.
  for (const FileCase& f : files) {
    KVELTunnelClearSettings();
    std::string path = RouteEnv::dir() + "/tunnel.conf";
    WriteFile(path, f.text);
    Config cfg;
    ASSERT_EQ(0, cfg.read(ustring(path.c_str())));
    EXPECT_EQ(f.rc, LoadTunnelSettings(cfg)) << f.text;
    EXPECT_EQ(f.rc == 0, KVELTunnelIsConfigured());
  }
  // Still the values of the last file, the complete one; the loop doesn't clear after its final
  // round.
  EXPECT_EQ("a.test", KVELTunnelGetSettings().service_host);
  RouteEnv::ConfigureTunnel();
}

// ------------------------------------------------------------------ handshake

// A TLS client of the test's own on a fresh connection to the simulator, verifying the
// service's chain and name.
class TlsClient {
 public:
  // On failure it returns at once and leaves what it has made so far to the destructor, which
  // checks each member. The verify mode and the expected host name must be set before SSL_connect,
  // because the certificate is checked during that call.
  bool Connect(int port, const std::string& ca, const std::string& host) {
    DedarApplication::InitOpenSSL();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr) != 1) return false;
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, host.c_str());
    if (SSL_connect(ssl_) != 1) return false;
    // Switched to non-blocking only now, so that SSL_connect above could finish the TLS handshake
    // in a single blocking call.
    u_long nb = 1;
    ioctlsocket(fd_, FIONBIO, &nb);
    return true;
  }
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    // SSL_set_fd doesn't pass ownership of the socket to the SSL object, so SSL_free leaves it
    // open and it is closed here.
    if (fd_ >= 0) close(fd_);
  }
  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

// The one-second interval that every handshake call in these tests passes along with its count.
timeval Poll() {
  timeval t;
  t.tv_sec = 1;
  t.tv_usec = 0;
  return t;
}

TEST(TunnelHandshake, StatusFromTheService) {
  EchoServer echo;
  struct Case {
    std::vector<std::string> args;
    int expected;
  } cases[] = {
      {{}, 0},
      {{"--status", "401"}, 401},
      {{"--status", "0", "--status-key", "x-target-status"}, 0},
      {{"--status", "401", "--status-key", "x-target-status"}, 401},
      {{"--status", "403"}, 403},
      {{"--no-status"}, -1},
  };
  // The simulator takes its answer from its start arguments, so each case needs a new one and a
  // new TLS connection. The result is 0 when the service reports 0, the service's own code when it
  // reports another, and -1 when the status is missing. The lower-case rows show that the header
  // name is matched without regard to case.
  for (const Case& c : cases) {
    PySim sim;
    ASSERT_TRUE(sim.Start("tunnel_sim.py", TunnelSimArgs(c.args))) << sim.error();
    TlsClient tls;
    ASSERT_TRUE(tls.Connect(sim.port(), sim.info()["ca_file"].asString(), ROUTE_TEST_TUNNEL_HOST));
    EXPECT_EQ(c.expected, KVELTunnelClientHandshake(tls.ssl(), "127.0.0.1", echo.port(), Poll(), 10))
        << (c.args.empty() ? "" : c.args[0] + " " + c.args[1]);
    std::vector<Json::Value> req = sim.Events("request", 1);
    ASSERT_EQ(1u, req.size());
    EXPECT_EQ("GET /kvel-tunnel HTTP/1.1", req[0]["line"].asString());
    EXPECT_EQ(ROUTE_TEST_TUNNEL_HOST, req[0]["host"].asString());
    EXPECT_EQ("KestrovaTunnel", req[0]["upgrade"].asString());
    EXPECT_EQ("127.0.0.1:" + std::to_string(echo.port()), req[0]["target"].asString());
    EXPECT_TRUE(req[0]["token_ok"].asBool()) << "the simulator decodes our token";
    if (c.expected == 0 && c.args.empty()) {
      // The same TCP connection now carries plain bytes to the target.
      const char ping[] = "plain after tls";
      // Written to the socket directly, past the SSL object: after a successful upgrade the TLS
      // layer is no longer used on this connection.
      ASSERT_EQ(static_cast<ssize_t>(sizeof(ping)), send(tls.fd(), ping, sizeof(ping), MSG_NOSIGNAL));
      std::string got;
      // TCP may return the 16 bytes, terminator included, in several pieces. The socket is
      // non-blocking, so each recv waits in poll first.
      while (got.size() < sizeof(ping)) {
        pollfd p = {tls.fd(), POLLIN, 0};
        ASSERT_GT(poll(&p, 1, 10000), 0);
        char buf[64];
        ssize_t n = recv(tls.fd(), buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
      }
      EXPECT_EQ(std::string(ping, sizeof(ping)), got);
    }
  }
}

TEST(TunnelHandshake, RefusesTargetsThatDoNotFit) {
  PySim sim;
  ASSERT_TRUE(sim.Start("tunnel_sim.py", TunnelSimArgs())) << sim.error();
  TlsClient tls;
  ASSERT_TRUE(tls.Connect(sim.port(), sim.info()["ca_file"].asString(), ROUTE_TEST_TUNNEL_HOST));
  // With ":5000" and a terminator this is 606 bytes. By the sizes the token tests check, that pads
  // to 608, makes a blob of 634 and a Base64 text of 848 characters.
  std::string host(600, 'h');  // fits "%s:%d", but not the token's Base64 text
  EXPECT_EQ(KVELTUNNEL_ERR_BAD_TARGET, KVELTunnelClientHandshake(tls.ssl(), host.c_str(), 5000, Poll(), 5));
  std::string longer(1100, 'h');
  EXPECT_EQ(KVELTUNNEL_ERR_BAD_TARGET, KVELTunnelClientHandshake(tls.ssl(), longer.c_str(), 5000, Poll(), 5));
  EXPECT_TRUE(sim.Events(0, 200).size() <= 0u) << "nothing was sent";

  KVELTunnelClearSettings();
  // Missing settings give the general -1, not the bad-target code, although the target itself is
  // fine here.
  EXPECT_EQ(-1, KVELTunnelClientHandshake(tls.ssl(), "127.0.0.1", 5000, Poll(), 5));
  RouteEnv::ConfigureTunnel();
}

// ------------------------------------------------------------------ the channel

class TunnelChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tunnel.Start("tunnel_sim.py", TunnelSimArgs())) << tunnel.error();
    ASSERT_TRUE(nas.Start()) << nas.error();
    // There is one CA file for all channels, and a tunnel channel verifies two peers with it:
    // first the service, then the NAS inside the relay. Both CAs must therefore be in it.
    RouteEnv::SetCAFiles({tunnel.info()["ca_file"].asString(), nas.ca_file()});
    info.use_tunnel = true;
    info.tunnel_ip = "127.0.0.1";
    info.tunnel_port = static_cast<uint16_t>(tunnel.port());
  }
  PySim tunnel;
  NasSim nas;
  TunnelInfo info;
};

TEST_F(TunnelChannelTest, OpensThroughTheRelayAndTalksTlsToTheNas) {
  TunnelChannel ch(info);
  // The owner sets the NAS's name for its own TLS step; a second life of the channel
  // (a pool reopening it) must still verify the tunnel service by the service's name.
  ch.SetSSLHostname(ustring("nas.test"));
  for (int life = 0; life < 2; ++life) {
    // Open takes the NAS as its target; the address of the tunnel service comes from info. When it
    // returns 0, the channel carries plain bytes to the NAS.
    ASSERT_EQ(0, ch.Open("127.0.0.1", nas.port())) << "life " << life;
    EXPECT_FALSE(ch.IsClosed());
    // The request for TLS goes to the NAS in plain form and must come before the conversion, which
    // starts the second TLS handshake on the same connection.
    ASSERT_EQ(0, ProtoWriteSSLServiceRequest(ch));
    ASSERT_EQ(0, ch.ConvertToSSLChannel(false)) << "TLS with the NAS through the relay";
    int version = 0;
    ustring serial, server_id;
    EXPECT_EQ(0, ProtoTestConnection(ch, version, serial, server_id));
    EXPECT_EQ(70, version);
    ch.Close();
  }
  Json::Value reqs = nas.Requests(SCMD_TEST_CONN);
  // One request for each life, so the second round really went through the relay again.
  ASSERT_EQ(2u, reqs.size());
  EXPECT_TRUE(reqs[0]["tls"].asBool());
  EXPECT_EQ(2u, tunnel.Events("request", 2).size());
}

TEST_F(TunnelChannelTest, Failures) {
  {
    TunnelChannel ch(info);
    // An empty, null or negative target is refused with -4 before any connection is made, unlike
    // the -2 of a route that fails.
    EXPECT_EQ(-4, ch.Open("", 5000));
    EXPECT_EQ(-4, ch.Open(nullptr, 5000));
    EXPECT_EQ(-4, ch.Open("127.0.0.1", -1));
    EXPECT_TRUE(ch.IsClosed());
  }
  {
    TunnelInfo named = info;
    // The tunnel address must be numeric: a name, even one that would resolve to loopback, ends as
    // a failed connect.
    named.tunnel_ip = "localhost";
    TunnelChannel ch(named);
    EXPECT_EQ(-2, ch.Open("127.0.0.1", nas.port()));
    EXPECT_TRUE(RouteEnv::Logged("Connect failed"));
  }
  EXPECT_TRUE(tunnel.Events(0, 100).empty()) << "neither reached the service";
  {
    // The channel's addresses are all valid here, so the missing token settings are the only
    // reason left to fail. They are restored below for the tests that follow.
    KVELTunnelClearSettings();
    TunnelChannel ch(info);
    EXPECT_EQ(-2, ch.Open("127.0.0.1", nas.port()));
    EXPECT_TRUE(RouteEnv::Logged("tunnel route not configured: set tunnel_service_host, "
                                 "tunnel_token_multiplier, tunnel_token_addend and tunnel_token_iv"));
    RouteEnv::ConfigureTunnel();
    EXPECT_TRUE(tunnel.Events(0, 100).empty());
  }
}

TEST_F(TunnelChannelTest, FailedHandshakeKeepsThePlainConnection) {
  PySim refusing;
  ASSERT_TRUE(refusing.Start("tunnel_sim.py", TunnelSimArgs({"--status", "402"}))) << refusing.error();
  // Replaces the CA file set up by the fixture: this second simulator has to be trusted, or Open
  // would fail at TLS before it ever saw the 402.
  RouteEnv::SetCAFiles({refusing.info()["ca_file"].asString()});
  TunnelInfo r = info;
  r.tunnel_port = static_cast<uint16_t>(refusing.port());
  TunnelChannel ch(r);
  // The caller gets the general -2; the service's own code appears only in the log.
  EXPECT_EQ(-2, ch.Open("127.0.0.1", nas.port()));
  EXPECT_FALSE(ch.IsClosed()) << "the owner closes it";
  EXPECT_TRUE(RouteEnv::Logged("KVELTunnelClientHandshake: failed, code: 402"));
  ch.Close();
  EXPECT_TRUE(ch.IsClosed());
}

TEST_F(TunnelChannelTest, ServiceCertificateMustNameTheService) {
  // A certificate of the right CA for another name: refused, whatever the NAS name is.
  PySim other;
  // The name is chosen to match the NAS name set on the channel below. If the channel checked the
  // service against that name, the certificate would pass and the test would notice.
  ASSERT_TRUE(other.Start("tunnel_sim.py", TunnelSimArgs({"--cert-name", "nas.test"}))) << other.error();
  RouteEnv::SetCAFiles({other.info()["ca_file"].asString()});
  TunnelInfo o = info;
  o.tunnel_port = static_cast<uint16_t>(other.port());
  TunnelChannel ch(o);
  ch.SetSSLHostname(ustring("nas.test"));
  ch.SetAllowUntrust(true);  // the NAS leg's switch has no say on the service's leg
  EXPECT_EQ(-2, ch.Open("127.0.0.1", nas.port()));
  EXPECT_TRUE(RouteEnv::Logged("Open:: Handover to ssl fail. host name mismatch"));
  EXPECT_TRUE(other.Events(0, 200).empty() || other.Events("request").empty());
}

}  // namespace
