// The channel: opening, reads and writes, integers, file sending, TLS in place, pinning.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bio/bufferedio.h"
#include "channel.h"
#include "log_lines.h"
#include "logger.h"
#include "net_support.h"
#include "proto-error.h"
#include "utils/openssl_init.h"

using DedarApplication::BufferedIOBase;
using nettest::CertFields;
using nettest::CertPtr;
using nettest::Listener;
using nettest::NothingWaiting;
using nettest::Pki;
using nettest::TlsServer;

namespace {

// Counts what a file send reports, and can set the caller's abort flag on the way.
class Reporter : public Channel::WriterProgressReporter {
 public:
  void Report(uint64_t n) override {
    bytes += n;
    ++calls;
    // The base class keeps the running total in bytes. The flag goes up inside the report that
    // reaches abort_after, so the send that is reporting finds it at its next check.
    if (abort_flag != nullptr && bytes >= abort_after) __atomic_store_n(abort_flag, 1, __ATOMIC_RELEASE);
  }
  int* abort_flag = nullptr;
  uint64_t abort_after = 0;
  int calls = 0;
};

time_t g_fake_now = 5000000;
// Ten seconds pass per look, so limits given in seconds run out without real waiting.
time_t FastClock() { return g_fake_now += 10; }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  // The first term repeats every 256 bytes; the second adds one per block of 512, so byte 0 is 0
  // and byte 512 is 1. The whole repeats after 131072 bytes, and a block sent twice or from a
  // wrong offset is noticed.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

// The lengths of the TLS records of `type` in raw bytes taken off the wire.
std::vector<size_t> RecordLengths(const std::string& raw, unsigned char type) {
  std::vector<size_t> out;
  // A tail shorter than the five header bytes ends the loop. A record whose body is cut off still
  // counts, with the length its header gives.
  for (size_t i = 0; i + 5 <= raw.size();) {
    const unsigned char* h = reinterpret_cast<const unsigned char*>(raw.data() + i);
    // The header is one byte of type, two of version and two of length, high byte first: 01 a1
    // gives 256 + 161 = 417.
    size_t len = (static_cast<size_t>(h[3]) << 8) | h[4];
    if (h[0] == type) out.push_back(len);
    i += 5 + len;
  }
  return out;
}

class NetChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    DedarApplication::SetTlsLegacyCompat(false);
    // Leaf certificates from Pki chain to this CA and verify; those made with foreign set do not.
    // The file lives in drive_, which is new for each test, so the path has to be set again each
    // time.
    drive_.writeFile("ca.pem", nettest::CertPem(Pki::get().ca));
    Channel::SetVerifyCAPath(drive_.win("ca.pem").c_str());
  }
  void TearDown() override {
    BufferedIOBase::setClockForTest(nullptr);
    BufferedIOBase::setWaitSliceForTest(-1);
  }
  // An open channel connected to a listener; the server end in `peer`.
  void OpenPair(Channel& ch, int& peer) {
    // The kernel completes the connection from the listen backlog, so Open returns before accept
    // is called and one thread can do both. The caller owns peer and closes it.
    ASSERT_EQ(0, ch.Open("127.0.0.1", listener_.port()));
    peer = listener_.accept();
    ASSERT_GE(peer, 0);
  }
  HANDLE OpenFile(const std::string& name, const std::string& content) {
    drive_.writeFile(name, content);
    return CreateFileW(drive_.wwin(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  }

  nettest::TempDrive drive_;
  Listener listener_;
};

}  // namespace

TEST_F(NetChannel, ClosedChannelBehaviour) {
  Channel ch(81920);
  EXPECT_TRUE(ch.IsClosed());
  EXPECT_FALSE(ch.IsAllowingUntrust());  // verification is the default
  char buf[4];
  size_t got = 77;
  // Reading zero bytes succeeds even on a closed channel and does set the count, replacing the 77.
  // The read of 4 bytes below is an error.
  EXPECT_EQ(0, ch.Read(buf, 0, got));
  EXPECT_EQ(0u, got);
  EXPECT_EQ(ERR_IO, ch.Read(buf, 4, got));
  EXPECT_EQ(ERR_IO, ch.Write("x", 1));
  EXPECT_EQ(ERR_IO, ch.FlushWrite(0));
  EXPECT_EQ(-1, ch.FlushWrite(1));
  EXPECT_EQ(ERR_IO, ch.ConvertToSSLChannel(false));
  EXPECT_EQ(ERR_IO, ch.Sendfile(INVALID_HANDLE_VALUE, 0, 0, nullptr));
  std::string ip;
  int port;
  EXPECT_EQ(ERR_SYS, ch.GetPeerInfo(ip, port));
  // Success here does not mean an open channel: the form with a path returns 0 and connects
  // nothing, so IsClosed has to be asked.
  EXPECT_EQ(0, ch.Open("/tmp/some.sock"));
  EXPECT_TRUE(ch.IsClosed());
  ch.Close();
  ch.Close();
}

TEST_F(NetChannel, OpenRefusesWhatItCannotConnectTo) {
  Channel ch(81920);
  EXPECT_EQ(ERR_INVAL, ch.Open(nullptr, 80));
  EXPECT_EQ(ERR_INVAL, ch.Open("127.0.0.1", -1));
  // A port past 65535 must not wrap onto the listener's.
  for (int port : {65536 + listener_.port(), 65536, 65536 * 2 + listener_.port()})
    EXPECT_EQ(ERR_INVAL, ch.Open("127.0.0.1", port)) << port;
  // 65536 + p cut to 16 bits is p, so a wrapped port would have left a connection waiting here.
  EXPECT_EQ(-1, listener_.tryAccept());
  EXPECT_TRUE(ch.IsClosed());
  // Host names are not resolved: no traffic at all.
  EXPECT_EQ(ERR_IO, ch.Open("localhost", listener_.port()));
  EXPECT_EQ(-1, listener_.tryAccept());
  int port;
  {
    // Leaving the block closes the listener and gives a port number on which nothing listens any
    // longer, so the connect is refused at once instead of waiting for the time limit.
    Listener gone;
    port = gone.port();
  }
  EXPECT_EQ(ERR_IO, ch.Open("127.0.0.1", port));
  EXPECT_TRUE(ch.IsClosed());
}

TEST_F(NetChannel, PresetAbortFlagStopsTheConnect) {
  Channel ch(81920);
  int flag = 1;
  // The channel keeps the address, not the value, and looks at it during later calls. The variable
  // has to outlive those calls or be taken away with SetFlag(nullptr), as below.
  ch.SetFlag(&flag);
  EXPECT_EQ(ERR_IO, ch.Open("127.0.0.1", listener_.port()));
  EXPECT_EQ(-1, listener_.tryAccept());
  ch.SetFlag(nullptr);
  EXPECT_EQ(0, ch.Open("127.0.0.1", listener_.port()));
}

TEST_F(NetChannel, OpensOverIPv6) {
  Listener v6(true);
  Channel ch(81920);
  ASSERT_EQ(0, ch.Open("::1", v6.port()));
  int peer = v6.accept();
  ASSERT_EQ(0, ch.WriteInt32(0x01020304));
  ASSERT_EQ(0, ch.FlushWrite(0));
  unsigned char b[4];
  ASSERT_EQ(4, ::recv(peer, b, 4, MSG_WAITALL));
  EXPECT_EQ(1, b[0]);
  EXPECT_EQ(4, b[3]);
  ::close(peer);
}

TEST_F(NetChannel, AdoptingASocket) {
  nettest::SocketPair p;
  Channel ch(81920);
  ASSERT_EQ(0, ch.Open(p.a, true));
  EXPECT_TRUE(fcntl(p.a, F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(ch.IsClosed());
  // Never connected, so it has no peer and is refused. After a refusal the descriptor still
  // belongs to the caller, who closes it.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(ERR_INVAL, ch.Open(other, true));
  EXPECT_FALSE(fcntl(other, F_GETFL) & O_NONBLOCK);  // untouched
  ::close(other);
  ch.Close();
  // Without this ~SocketPair would close the same number again, and by then it might belong to
  // another open file.
  p.a = -1;  // the channel closed it

  Channel bad(81920);
  EXPECT_EQ(ERR_INVAL, bad.Open(INVALID_SOCKET, false));
  EXPECT_TRUE(bad.IsClosed());
}

TEST_F(NetChannel, WritesWaitForFlushAndIntegersAreBigEndian) {
  Channel ch(81920);
  int peer;
  OpenPair(ch, peer);
  std::string hundred(100, 'h');
  ASSERT_EQ(0, ch.Write(hundred.data(), 100));
  EXPECT_TRUE(NothingWaiting(peer));
  ASSERT_EQ(0, ch.WriteByte(0xfe));
  // 258 is 0x0102, so 01 02 goes over the wire.
  ASSERT_EQ(0, ch.WriteInt16(258));
  ASSERT_EQ(0, ch.WriteInt32(0xa1b2c3d4u));
  ASSERT_EQ(0, ch.WriteInt64(0x0102030405060708ull));
  ASSERT_EQ(0, ch.FlushWrite(0));
  // The integers take 1 + 2 + 4 + 8 = 15 bytes and follow the text without padding or separators.
  std::string got(100 + 15, '\0');
  ASSERT_EQ(115, ::recv(peer, &got[0], got.size(), MSG_WAITALL));
  EXPECT_EQ(hundred, got.substr(0, 100));
  EXPECT_EQ(std::string("\xfe\x01\x02\xa1\xb2\xc3\xd4\x01\x02\x03\x04\x05\x06\x07\x08", 15),
            got.substr(100));

  // The same widths in the other direction: 7f, then 0102, 11223344 and eight bytes from 80 to 09.
  // Nothing in the stream marks where a value ends, so the reads must follow the order and widths
  // of the writes.
  const unsigned char in[] = {0x7f, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x80, 0, 0, 0, 0, 0, 0, 0x09};
  ASSERT_EQ(15, ::send(peer, in, sizeof(in), 0));
  uint8_t b8 = 0;
  uint16_t b16 = 0;
  uint32_t b32 = 0;
  uint64_t b64 = 0;
  ASSERT_EQ(0, ch.ReadByte(&b8));
  ASSERT_EQ(0, ch.ReadInt16(&b16));
  ASSERT_EQ(0, ch.ReadInt32(&b32));
  ASSERT_EQ(0, ch.ReadInt64(&b64));
  EXPECT_EQ(0x7f, b8);
  EXPECT_EQ(258, b16);
  EXPECT_EQ(0x11223344u, b32);
  EXPECT_EQ(0x8000000000000009ull, b64);
  // Convert reverses the bytes of its argument. The casts choose the overload by width, since a
  // bare 0x0102 would be an int.
  EXPECT_EQ(0x0201u, ch.Convert(static_cast<uint16_t>(0x0102)));
  EXPECT_EQ(0x04030201u, ch.Convert(static_cast<uint32_t>(0x01020304)));
  EXPECT_EQ(0x0807060504030201ull, ch.Convert(static_cast<uint64_t>(0x0102030405060708ull)));

  // A short read gives nothing and leaves the output alone; then the peer is gone.
  ASSERT_EQ(2, ::send(peer, "\x01\x02", 2, 0));
  ::close(peer);
  b32 = 42;
  EXPECT_EQ(ERR_IO, ch.ReadInt32(&b32));
  EXPECT_EQ(42u, b32);
  // The two bytes that were too few for the integer are not handed out to a later, smaller read
  // either.
  EXPECT_EQ(ERR_IO, ch.ReadByte(&b8));
}

TEST_F(NetChannel, ShortReadAtPeerCloseFailsAndLeavesTheCountAlone) {
  nettest::SocketPair p;
  Channel ch(81920);
  ASSERT_EQ(0, ch.Open(p.a, true));
  p.a = -1;  // the channel closes it
  const std::string half = Pattern(100000);
  std::thread peer([&] {
    ::send(p.b, half.data(), half.size(), MSG_NOSIGNAL);
    ::close(p.b);
    p.b = -1;
  });
  // Asks for 200000 bytes where 100000 will come, so the close meets the read half way.
  std::string buf(200000, '\0');
  // A marker that a read has no reason to produce, to show whether the count was touched.
  size_t got = 12345;
  EXPECT_EQ(ERR_IO, ch.Read(&buf[0], buf.size(), got));
  peer.join();
  EXPECT_EQ(12345u, got);  // all or nothing: a short read reports no count
  EXPECT_EQ(ERR_IO, ch.Read(&buf[0], 1, got));
  EXPECT_EQ(12345u, got);
}

TEST_F(NetChannel, ReadTimesOutAndAbortEndsAnUnlimitedWait) {
  BufferedIOBase::setClockForTest(FastClock);
  BufferedIOBase::setWaitSliceForTest(0);
  Channel ch(81920);
  int peer;
  OpenPair(ch, peer);
  char buf[8];
  EXPECT_EQ(ERR_IO, ch.Read(buf, 8));  // 60 s pass at once on the fake clock

  // Zero removes the limit, so from here the flag is the one thing that can end the read while the
  // peer stays silent.
  ch.SetTimeout(0);
  int flag = 0;
  ch.SetFlag(&flag);
  // The flag may rise before the read starts or while it waits; the result must be the same. The
  // atomic store matches a reader on another thread.
  std::thread t([&] { __atomic_store_n(&flag, 1, __ATOMIC_RELEASE); });
  EXPECT_EQ(ERR_IO, ch.Read(buf, 8));
  t.join();
  ::close(peer);
}

TEST_F(NetChannel, SendfileSendsTheRegionAndReportsIt) {
  const std::string content = Pattern(5 << 20);
  HANDLE h = OpenFile("f.bin", content);
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  Channel ch(81920);
  int peer;
  OpenPair(ch, peer);
  std::string got;
  std::thread reader([&] { got = nettest::ReadAll(peer); });
  Reporter r;
  EXPECT_EQ(0, ch.Sendfile(h, 0, 0, &r));
  EXPECT_EQ(0u, r.GetProgress());
  ASSERT_EQ(0, ch.Write("HDR", 3));
  // len is 4194307, so with the three header bytes the reporter ends at 4194310. Neither the
  // offset nor the length is a round number, so a send that rounded to blocks would show.
  const uint64_t off = 777, len = (4 << 20) + 3;
  EXPECT_EQ(0, ch.Sendfile(h, off, len, &r));
  EXPECT_EQ(3 + len, r.GetProgress());  // the buffered header counts too
  // Past the end of the file: a short send is a failure.
  Reporter r2;
  // Ten of the 100 bytes exist. They go out before the shortage is found, and the comparison at
  // the end expects them at the peer. After such a failure the stream is no longer at a message
  // boundary.
  EXPECT_EQ(ERR_IO, ch.Sendfile(h, content.size() - 10, 100, &r2));
  // The close ends the stream, which lets ReadAll return; it has to come before the join.
  ch.Close();
  reader.join();
  ::close(peer);
  EXPECT_TRUE(got == "HDR" + content.substr(off, len) + content.substr(content.size() - 10));
  CloseHandle(h);
}

TEST_F(NetChannel, AbortInTheMiddleOfAFileStopsItAndTheCountHolds) {
  const std::string content = Pattern(16 << 20);
  HANDLE h = OpenFile("big.bin", content);
  Channel ch(81920);
  int peer;
  OpenPair(ch, peer);
  int flag = 0;
  ch.SetFlag(&flag);
  std::string got;
  std::thread reader([&] { got = nettest::ReadAll(peer); });
  Reporter r;
  r.abort_flag = &flag;
  // The flag goes up after 1 MiB of 16, which leaves the send plenty to do when it notices.
  r.abort_after = 1 << 20;
  EXPECT_EQ(ERR_IO, ch.Sendfile(h, 0, content.size(), &r));
  EXPECT_GE(r.GetProgress(), 1u << 20);
  EXPECT_LT(r.GetProgress(), content.size());
  ch.Close();
  reader.join();
  ::close(peer);
  // The progress counts what the peer really receives, not what was read from the file, so it is
  // also the offset of the first unsent byte.
  EXPECT_EQ(r.GetProgress(), got.size());
  EXPECT_TRUE(got == content.substr(0, got.size()));
  CloseHandle(h);
}

TEST_F(NetChannel, SendfileToAPeerThatStopsReadingEndsAtTheTimeLimit) {
  const std::string content = Pattern(32 << 20);
  HANDLE h = OpenFile("big.bin", content);
  Channel ch(81920);
  ch.SetTimeout(1);
  int peer;
  OpenPair(ch, peer);
  // Nobody reads from peer. The small buffer makes sure that 32 MiB cannot disappear into the
  // kernel, so the send is bound to stall.
  nettest::SetRecvBuffer(peer, 65536);
  // Put in after OpenPair, so the connect still runs on the real clock. With a limit of 1, a
  // single step of ten seconds is already too long.
  BufferedIOBase::setClockForTest(FastClock);
  BufferedIOBase::setWaitSliceForTest(0);
  Reporter r;
  EXPECT_EQ(ERR_IO, ch.Sendfile(h, 0, content.size(), &r));
  EXPECT_LT(r.GetProgress(), content.size());
  ::close(peer);
  CloseHandle(h);
}

TEST_F(NetChannel, TlsVerifiedAndPinned) {
  // The certificate carries a DNS name and an address, because the first block verifies it by name
  // and the second by 127.0.0.1.
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com", "IP:127.0.0.1"}}));
  const std::string fp = DedarApplication::CertSha256Fingerprint(cert.get());
  {
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
    Channel ch(81920);
    ch.SetSSLHostname("nas.example.com");
    ASSERT_EQ(0, ch.Open("127.0.0.1", server.port()));
    EXPECT_EQ("", ch.GetPeerCertFingerprint());
    ASSERT_EQ(0, ch.ConvertToSSLChannel(false));
    EXPECT_TRUE(ch.IsSSL());
    EXPECT_EQ(fp, ch.GetPeerCertFingerprint());
    EXPECT_EQ(0, ch.ConvertToSSLChannel(false));  // already TLS
    ASSERT_EQ(0, ch.WriteInt32(7));
    ASSERT_EQ(0, ch.FlushWrite(0));
    uint32_t v = 0;
    ASSERT_EQ(0, ch.ReadInt32(&v));
    EXPECT_EQ(7u, v);
    ch.Close();
    EXPECT_FALSE(ch.IsSSL());
    EXPECT_EQ("", ch.GetPeerCertFingerprint());
  }
  {
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
    Channel ch(81920);
    ch.SetSSLHostname("127.0.0.1");
    // The certificate verifies for this host, so the refusal can come from the pin alone.
    ch.SetPinnedCertFingerprint(std::string(64, 'a'));
    ASSERT_EQ(0, ch.Open("127.0.0.1", server.port()));
    EXPECT_EQ(ERR_SSL_VERIFY_FAIL, ch.ConvertToSSLChannel(false));
  }
}

TEST_F(NetChannel, ForeignChainGivesTheCertificateErrorAndThePlainChannelStays) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}, true));
  TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::RAW_AFTER_HANDSHAKE);
  Channel ch(81920);
  ch.SetSSLHostname("nas.example.com");
  ASSERT_EQ(0, ch.Open("127.0.0.1", server.port()));
  EXPECT_EQ(ERR_SSL_VERIFY_FAIL, ch.ConvertToSSLChannel(false));
  EXPECT_FALSE(ch.IsClosed());
  EXPECT_FALSE(ch.IsSSL());
  ASSERT_EQ(0, ch.Write("PLAIN", 5));
  ASSERT_EQ(0, ch.FlushWrite(0));
  ch.Close();
  // The server collects raw bytes only after a completed handshake, so this shows that the client
  // finished the handshake, refused the certificate afterwards and sent nothing more over TLS.
  // What is written after a refusal travels in the clear; callers must look at the result before
  // they go on.
  EXPECT_EQ("PLAIN", server.join());
}

TEST_F(NetChannel, UntrustedCertificateAcceptedOnlyWhenAllowedOrPinned) {
  CertPtr cert(Pki::get().leaf({"other", {"DNS:other.example.com"}}, true));
  const std::string fp = DedarApplication::CertSha256Fingerprint(cert.get());
  // The certificate fails twice, by a foreign issuer and by another host name. Allowing untrusted
  // ones lifts both, yet a pin that was given is still compared.
  const struct {
    bool allow;
    std::string pin;
    int rc;
  } cases[] = {
      {true, "", 0},
      {true, fp, 0},
      {true, std::string(64, '0'), ERR_SSL_VERIFY_FAIL},
      {false, "", ERR_SSL_VERIFY_FAIL},
      {false, fp, ERR_SSL_VERIFY_FAIL},  // a pin adds to verification, it does not replace it
  };
  for (const auto& c : cases) {
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key), TlsServer::ECHO);
    Channel ch(81920);
    ch.SetAllowUntrust(c.allow);
    ch.SetSSLHostname("nas.example.com");
    ch.SetPinnedCertFingerprint(c.pin);
    ASSERT_EQ(0, ch.Open("127.0.0.1", server.port()));
    EXPECT_EQ(c.rc, ch.ConvertToSSLChannel(false)) << c.allow << " " << c.pin;
    if (c.rc == 0) {
      EXPECT_EQ(fp, ch.GetPeerCertFingerprint());
    }
  }
}

TEST_F(NetChannel, LegacySettingReachesChannels) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  for (bool legacy : {false, true}) {
    DedarApplication::SetTlsLegacyCompat(legacy);
    // The last argument limits the server to TLS 1.1. Without the legacy setting the two ends
    // share no version, so the handshake itself fails and the result is ERR_IO, not the
    // certificate error.
    TlsServer server(TlsServer::Context(cert.get(), Pki::get().leaf_key, true), TlsServer::ECHO);
    Channel ch(81920);
    ch.SetSSLHostname("nas.example.com");
    ASSERT_EQ(0, ch.Open("127.0.0.1", server.port()));
    EXPECT_EQ(legacy ? 0 : ERR_IO, ch.ConvertToSSLChannel(false));
  }
  DedarApplication::SetTlsLegacyCompat(false);
}

TEST_F(NetChannel, SwitchToTlsInPlaceOnBothEnds) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  drive_.writeFile("server.crt", nettest::CertPem(cert.get()));
  drive_.writeFile("server.key", nettest::KeyPem(Pki::get().leaf_key));
  Channel::SetCERTPath(drive_.win("server.crt"));
  Channel::SetPriKeyPath(drive_.win("server.key"));

  Channel client(81920);
  client.SetSSLHostname("nas.example.com");
  ASSERT_EQ(0, client.Open("127.0.0.1", listener_.port()));
  Channel server(81920);
  ASSERT_EQ(0, server.Open(listener_.accept(), true));

  // A plain request and answer, then both sides turn to TLS at the message boundary.
  ASSERT_EQ(0, client.Write("STARTTLS", 8));
  // Without the flush the request would stay in the client's buffer, and the read below, on this
  // same thread, would wait for it in vain.
  ASSERT_EQ(0, client.FlushWrite(0));
  char buf[8];
  // The server takes the whole request before the client starts its handshake, so no TLS bytes can
  // slip into the server's plain buffer.
  ASSERT_EQ(0, server.Read(buf, 8));
  int server_rc = -99;
  // A handshake needs both ends at once, as each waits for the other's messages; on one thread the
  // first call would not return. server_rc is read after the join.
  std::thread t([&] { server_rc = server.ConvertToSSLChannel(true); });
  EXPECT_EQ(0, client.ConvertToSSLChannel(false));
  t.join();
  EXPECT_EQ(0, server_rc);
  EXPECT_EQ(DedarApplication::CertSha256Fingerprint(cert.get()), client.GetPeerCertFingerprint());

  // File sending over TLS copies the file through the stream.
  const std::string content = Pattern(300000);
  HANDLE h = OpenFile("f.bin", content);
  std::string got(content.size() - 5, '\0');
  // Read returns when the full 299995 bytes are there, so it runs beside the send and empties the
  // socket for it.
  std::thread reader([&] { server_rc = server.Read(&got[0], got.size()); });
  Reporter r;
  EXPECT_EQ(0, client.Sendfile(h, 5, content.size() - 5, &r));
  EXPECT_EQ(content.size() - 5, r.GetProgress());
  reader.join();
  EXPECT_EQ(0, server_rc);
  EXPECT_TRUE(got == content.substr(5));
  CloseHandle(h);
  // The paths belong to the class and point into drive_, which goes away with this test.
  Channel::SetCERTPath("");
  Channel::SetPriKeyPath("");
}

TEST_F(NetChannel, ServerSideWithoutCertificateFails) {
  Channel::SetCERTPath("");
  Channel::SetPriKeyPath("");
  Channel client(81920);
  ASSERT_EQ(0, client.Open("127.0.0.1", listener_.port()));
  Channel server(81920);
  ASSERT_EQ(0, server.Open(listener_.accept(), true));
  int client_rc = 0;
  std::thread t([&] { client_rc = client.ConvertToSSLChannel(false); });
  EXPECT_EQ(ERR_IO, server.ConvertToSSLChannel(true));
  // The client has sent its hello and waits for an answer. Closing this end is what ends its
  // handshake, so it comes before the join.
  server.Close();
  t.join();
  EXPECT_EQ(ERR_IO, client_rc);
}

TEST_F(NetChannel, TlsMessageGoesOutAsOneRecordAndCloseSendsTheRest) {
  CertPtr cert(Pki::get().leaf({"nas", {"DNS:nas.example.com"}}));
  SSL_CTX* ctx = TlsServer::Context(cert.get(), Pki::get().leaf_key);
  // Closing a TCP socket with unread input sends a reset, which can destroy data the server has
  // not read yet. The session tickets of TLS 1.3 would be such input. The server object frees ctx.
  SSL_CTX_set_num_tickets(ctx, 0);  // nothing left unread at our close
  TlsServer server(ctx, TlsServer::RAW_AFTER_HANDSHAKE);
  Channel ch(81920);
  ch.SetSSLHostname("nas.example.com");
  ASSERT_EQ(0, ch.Open("127.0.0.1", server.port()));
  ASSERT_EQ(0, ch.ConvertToSSLChannel(false));
  for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(0, ch.WriteInt32(i));
  ASSERT_EQ(0, ch.FlushWrite(0));
  ASSERT_EQ(0, ch.Write("tail", 4));
  ch.Close();
  // Type 23 is application data; SSL_accept has already consumed the handshake. The 100 integers
  // share one record, where a record per write would give 100. The second record holds the four
  // bytes that were not flushed before Close.
  const std::vector<size_t> records = RecordLengths(server.join(), 23);
  ASSERT_EQ(2u, records.size());
  // A record is longer than its content of 100 * 4 bytes, because it also carries the data that
  // authenticates it.
  EXPECT_GE(records[0], 400u);
  EXPECT_GE(records[1], 4u);
  EXPECT_LT(records[1], 400u);
}

TEST_F(NetChannel, RefusedCertificateIsLoggedWithItsReason) {
  drive_.writeFile("levels.conf", "channel_debug=4\n");
  ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(drive_.win("channel.log").c_str()),
                                  ustring(drive_.win("levels.conf").c_str()), 50));
  Pki& pki = Pki::get();
  CertPtr good(pki.leaf({"nas", {"DNS:nas.example.com"}}));
  CertPtr foreign(pki.leaf({"nas", {"DNS:nas.example.com"}}, true));
  // The common name equals the host, but the address listed in the certificate is another one. The
  // refusal shows that the common name does not count here.
  CertPtr cn_only_address(pki.leaf({"127.0.0.1", {"IP:10.9.9.9"}}));
  const struct {
    // Borrowed from the CertPtr variables above, which outlive the loop.
    X509* cert;
    const char* host;
    std::string pin;
    const char* line;
  } cases[] = {
      {foreign.get(), "nas.example.com", "",
       "TLS certificate of 'nas.example.com' refused: unable to get local issuer certificate"},
      {cn_only_address.get(), "127.0.0.1", "",
       "TLS certificate of '127.0.0.1' refused: host name mismatch"},
      {good.get(), "nas.example.com", std::string(64, 'b'),
       "TLS certificate of 'nas.example.com' refused: pin mismatch"},
  };
  for (const auto& k : cases) {
    TlsServer server(TlsServer::Context(k.cert, pki.leaf_key), TlsServer::ECHO);
    Channel ch(81920);
    ch.SetSSLHostname(k.host);
    ch.SetPinnedCertFingerprint(k.pin);
    ASSERT_EQ(0, ch.Open("127.0.0.1", server.port()));
    EXPECT_EQ(ERR_SSL_VERIFY_FAIL, ch.ConvertToSSLChannel(false)) << k.line;
  }
  // A peer that stops at the hello is a failed handshake, not a refused certificate.
  {
    Channel ch(81920);
    ch.SetSSLHostname("nas.example.com");
    ASSERT_EQ(0, ch.Open("127.0.0.1", listener_.port()));
    ::close(listener_.accept());
    EXPECT_EQ(ERR_IO, ch.ConvertToSSLChannel(false));
  }
  // The file is read after the logger has let go of it, so the entries are complete.
  Logger::Destroy();
  std::ifstream in(drive_.hostPath("channel.log"), std::ios::binary);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const auto& k : cases) EXPECT_NE(std::string::npos, log.find(k.line)) << log;
  EXPECT_NE(std::string::npos,
            log.find("TLS handshake with 'nas.example.com' failed: connection closed by the peer"))
      << log;
  EXPECT_TRUE(
      testsupport::HasLogLine(log,
                              {"lib/channel.cpp", "[ERROR]",
                               "TLS certificate of '127.0.0.1' refused: host name mismatch\r\n",
                               "TLS certificate of '%s' refused"},
                              true));
}
