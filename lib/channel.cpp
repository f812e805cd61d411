/*
 * Implements a message channel over one socket and a replaceable buffered stream. Opening connects
 * or adopts a socket and loads it into the stream; converting to SSL hands the connection to a TLS
 * stream, which then takes the plain one's place, so reads and writes work the same before and
 * after. Trust settings are read when the TLS stream is created and must therefore be set before
 * the conversion. The abort handler is shared with the stream for as long as the stream exists.
 * Integers cross the wire with the most significant byte first.
 */
#include "channel.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <string.h>

#include "bio/sslsocket.h"
#include "io/net.h"
#include "io/socket.h"
#include "log.h"
#include "proto-error.h"

using DedarApplication::BufferedIO;
using DedarApplication::BufferedIOBase;
using DedarApplication::Net;
using DedarApplication::Socket;
using DedarApplication::SslClientSocket;
using DedarApplication::SslServerSocket;
using DedarApplication::SslSocket;

namespace {
const ustring& Component() {
  // Built on first use and never destroyed, so logging works during static initialisation and
  // while the process ends.
  static const ustring* c = new ustring("channel_debug");
  return *c;
}

// The PEM certificates in `text`.
int CountCertificates(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return 0;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A PEM read leaves an entry in the thread's OpenSSL error queue, even at a normal end of input;
  // left there, it could be taken for the failure of a later TLS call.
  ERR_clear_error();
  if (infos == nullptr) return 0;
  int n = 0;
  // An entry can hold just a key or a revocation list, so the entries with a certificate are
  // counted, not the entries as such.
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
    if (sk_X509_INFO_value(infos, i)->x509 != nullptr) ++n;
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return n;
}

// Why a conversion to TLS failed, so that a refused NAS can be told from a broken network.
void LogTlsFailure(BufferedIOBase* stream, const ustring& hostname) {
  // A null or non-TLS stream makes the cast yield null, and the reason is then logged as
  // "unknown".
  SslSocket* ssl = dynamic_cast<SslSocket*>(stream);
  const char* reason = ssl != nullptr && !ssl->failureReason().empty()
                           ? ssl->failureReason().c_str()
                           : "unknown";
  const char* name = hostname.empty() ? "-" : hostname.c_str_utf8();
  if (stream != nullptr && stream->error() == SslSocket::error_verify) {
    TLOG(ERR, Component(), "TLS certificate of '%s' refused: %s\n", name, reason);
  } else {
    TLOG(ERR, Component(), "TLS handshake with '%s' failed: %s\n", name, reason);
  }
}
}  // namespace

ustring Channel::m_ca_path("/certs.pem");
// No program serves TLS; a server conversion without these set fails its handshake.
std::string Channel::m_cert_path;
std::string Channel::m_key_path;

bool AbortHandler::abort() const { return DedarApplication::AbortFlagSet(flag); }

void AbortHandler::updateWrite(size_t n) {
  // The reporter is set only while Sendfile runs, so bytes of ordinary writes are not reported.
  if (reporter != nullptr) reporter->Report(n);
}

Channel::Channel(size_t)
    : capacity(0),
      channel_timeout(60),
      abort_handler(new AbortHandler),
      m_isSSL(false),
      m_is_allowing_untrust(false),
      m_bio(nullptr),
      m_socket(nullptr) {
  m_timeout.tv_sec = 1;
  m_timeout.tv_usec = 0;
}

Channel::~Channel() {
  // Close comes first: its flush can still call into the abort handler, which is the stream's
  // controller.
  Channel::Close();
  delete abort_handler;
}

int Channel::Open(const char*) { return 0; }

int Channel::Open(CH_SOCK_T fd, bool nonblock) {
  if (m_socket != nullptr && m_socket->isValid()) {
    TLOG(ERR, Component(), "Open: Channel already opened.\n");
    return ERR_INVAL;
  }
  if (fd == INVALID_SOCKET) return ERR_INVAL;
  if (m_socket == nullptr) m_socket = new Socket();
  m_socket->assign(fd);
  // Linger and non-blocking mode are applied only on request; otherwise the adopted descriptor
  // keeps the modes it came with.
  if (nonblock) {
    if (m_socket->setLinger(1) != 0) {
      TLOG(WARNING, Component(), "Open: SetLinger to socket [%d] failed, %s\n", fd,
           strerror(errno));
      return ERR_SYS;
    }
    if (m_socket->setBlocking(false) != 0) {
      TLOG(WARNING, Component(), "Open: SetNonBlock to socket [%d] failed, %s\n", fd,
           strerror(errno));
      return ERR_SYS;
    }
  }
  int rc = CreateBufferIO();
  if (rc != 0) return rc;
  TLOG(DEBUG, Component(), "Channel: opening socket %d\n", fd);
  return ERR_OK;
}

int Channel::Open(const char* ip, int port) {
  // Nothing to connect to is a caller's error, not a channel that opened; a port past
  // 65535 would otherwise wrap to another one.
  if (ip == nullptr || *ip == '\0' || port < 0 || port > 65535) return ERR_INVAL;
  // The new connection is made before the old socket is closed, so a failed connect leaves the
  // current one in place.
  CH_SOCK_T fd = CreateSocketAndConnectWithTimeout(ip, port);
  if (fd == INVALID_SOCKET) return ERR_IO;
  if (m_socket != nullptr && m_socket->isValid()) {
    m_socket->shutdown();
    m_socket->close();
  }
  if (m_socket == nullptr) m_socket = new Socket();
  m_socket->assign(fd);
  if (m_socket->setLinger(1) != 0) {
    m_socket->shutdown();
    return ERR_SYS;
  }
  return CreateBufferIO();
}

// Takes numeric addresses only: a host name matches neither family and ends as INVALID_SOCKET,
// which Open reports as ERR_IO.
CH_SOCK_T Channel::CreateSocketAndConnectWithTimeout(const char* ip, int port) {
  if (ip == nullptr) return INVALID_SOCKET;
  int timeout = static_cast<int>(channel_timeout);
  if (Net::IsIPv4(ip)) return Socket::connectIPv4(ip, port, timeout, abort_handler->getFlag());
  if (Net::IsIPv6(ip)) return Socket::connectIPv6(ip, port, timeout, abort_handler->getFlag());
  return INVALID_SOCKET;
}

int Channel::CreateBufferIO() {
  if (m_bio == nullptr) m_bio = new BufferedIO();
  // An existing stream is reused after letting go of its former socket. The controller and timeout
  // are set before load, since loading a TLS stream performs a handshake that must obey both.
  m_bio->unload();
  m_bio->setController(abort_handler);
  m_bio->setTimeout(channel_timeout);
  // The fingerprint belongs to the previous connection; cleared here, it cannot be mistaken for
  // the new peer's if the load fails.
  m_peer_fingerprint.clear();
  // Every request is a short message followed by a wait for its answer; without this the
  // answer could wait for the peer's delayed ACK of the message's last segment.
  m_socket->setNoDelay();
  if (m_bio->load(*m_socket) != 0) {
    if (m_isSSL) LogTlsFailure(m_bio, m_ssl_hostname);
    return m_bio->error() == SslSocket::error_verify ? ERR_SSL_VERIFY_FAIL : ERR_IO;
  }
  // m_isSSL is already set here when an SSL channel is opened again without Close: the TLS stream
  // was kept, so load has made a new handshake and the fingerprint is taken afresh, on the client
  // side only.
  if (m_isSSL) {
    SslSocket* ssl = dynamic_cast<SslSocket*>(m_bio);
    if (ssl != nullptr && dynamic_cast<SslClientSocket*>(ssl) != nullptr)
      m_peer_fingerprint = ssl->peerFingerprint();
  }
  return ERR_OK;
}

// Buffered output is flushed while the socket is still open, then the stream goes before the
// socket it was loaded with. A failed flush is only logged and the teardown continues. Calling it
// again does no harm, and timeout, host name, pin and trust settings survive for the next Open.
void Channel::Close() {
  if (m_bio != nullptr) {
    int rc = m_bio->flush();
    if (rc != 0) {
      TLOG(WARNING, Component(), "FlushWrite: %s\n", GetErrorString(rc));
    }
    m_bio->unload();
    delete m_bio;
    m_bio = nullptr;
  }
  if (m_socket != nullptr) {
    if (m_socket->isValid()) {
      m_socket->shutdown();
      m_socket->close();
    }
    delete m_socket;
    m_socket = nullptr;
  }
  TLOG(DEBUG, Component(), "Channel has been closed.\n");
  // The next Open creates a plain stream, so the channel must count as plain again or a later
  // conversion would be skipped.
  m_isSSL = false;
  m_peer_fingerprint.clear();
}

void Channel::SetTimeout(uint32_t seconds) {
  channel_timeout = seconds;
  if (m_bio != nullptr) m_bio->setTimeout(seconds);
}

void Channel::SetFlag(int* flag) { abort_handler->setFlag(flag); }

int Channel::ConvertToSSLChannel(bool is_server) {
  if (m_isSSL) {
    TLOG(WARNING, Component(),
         "ConvertToSSLChannel: Channel is SSL channel, no need to be converted\n");
    return ERR_OK;
  }
  if (m_bio == nullptr) return ERR_IO;
  BufferedIOBase* ssl = CreateSSLSocket(is_server);
  if (ssl == nullptr) return ERR_IO;
  // On failure m_bio and m_isSSL stay as they were. The error code is copied before the new stream
  // is deleted, because a refused certificate must be told from a broken connection.
  if (m_bio->handoverTo(*ssl) != 0) {
    int err = ssl->error();
    LogTlsFailure(ssl, is_server ? ustring() : m_ssl_hostname);
    delete ssl;
    return err == SslSocket::error_verify ? ERR_SSL_VERIFY_FAIL : ERR_IO;
  }
  delete m_bio;
  m_bio = ssl;
  m_isSSL = true;
  if (!is_server) m_peer_fingerprint = static_cast<SslSocket*>(ssl)->peerFingerprint();
  return ERR_OK;
}

BufferedIOBase* Channel::CreateSSLSocket(bool is_server) {
  if (is_server) return CreateSSLServer();
  return CreateSSLClient(m_is_allowing_untrust, m_ssl_hostname);
}

BufferedIOBase* Channel::CreateSSLClient(bool allow_untrust, ustring hostname) {
  SslClientSocket* c = new SslClientSocket();
  c->setVerify(!allow_untrust);
  c->setVerifyCa(m_ca_path.c_str_utf8());
  c->setVerifyCallback(nullptr);
  c->setVerifyHostname(hostname.c_str_utf8());
  // The pin is passed on whether or not the chain is verified; an empty one means that no pin was
  // set.
  c->setPinnedFingerprint(m_pinned_fingerprint);
  return c;
}

BufferedIOBase* Channel::CreateSSLServer() {
  SslServerSocket* s = new SslServerSocket();
  s->setPrivateKey(m_key_path);
  s->setCertificate(m_cert_path);
  return s;
}

void Channel::SetVerifyCAPath(const ustring& path) { m_ca_path = path; }

int Channel::CheckVerifyCAPath() {
  const char* cause = nullptr;
  // Cleared so that a value left by an earlier call is not logged as the cause when the open sets
  // none.
  errno = 0;
  FILE* fp = _wfopen(m_ca_path.c_str(), u"rb");
  if (fp == nullptr) {
    cause = errno != 0 ? strerror(errno) : "cannot be opened";
  } else {
    std::string text;
    char buf[16384];
    size_t n;
    // Reading stops once 64 MiB (64 << 20 bytes) are held, so a wrong path cannot fill the memory,
    // and the size stays within the int that CountCertificates passes to OpenSSL.
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0 && text.size() < (64u << 20))
      text.append(buf, n);
    if (ferror(fp))
      cause = "read error";
    else if (CountCertificates(text) == 0)
      cause = "no certificate in it";
    fclose(fp);
  }
  if (cause == nullptr) return 0;
  TLOG(WARNING, Component(), "CA file [%s] cannot be used: %s; no certificate can be verified\n",
       m_ca_path.c_str_utf8(), cause);
  return -1;
}

void Channel::SetCERTPath(std::string path) { m_cert_path = std::move(path); }
void Channel::SetPriKeyPath(std::string path) { m_key_path = std::move(path); }

std::string Channel::GetPeerCertFingerprint() const { return m_peer_fingerprint; }

int Channel::Read(char* buf, size_t len) {
  size_t got = 0;
  return Read(buf, len, got);
}

// All or nothing: a short read is ERR_IO, and got is written only on success. A zero length
// succeeds even on a closed channel, as that test comes first.
int Channel::Read(char* buf, size_t len, size_t& got) {
  if (len == 0) {
    got = 0;
    return ERR_OK;
  }
  if (m_bio == nullptr) {
    TLOG(DEBUG, Component(), "Read failed: channel has been closed.\n");
    return ERR_IO;
  }
  if (!m_bio->isGoodToRead()) return ERR_IO;
  ssize_t n = m_bio->read(buf, len);
  if (n != static_cast<ssize_t>(len)) return ERR_IO;
  TLOG(DEBUG, Component(), "Read %d bytes \n", static_cast<int>(len));
  got = len;
  return ERR_OK;
}

// ERR_OK means the stream took all the bytes; some may stay buffered until FlushWrite or Close.
int Channel::Write(const char* buf, size_t len) {
  if (m_bio == nullptr) {
    TLOG(DEBUG, Component(), "Write failed: channel has been closed.\n");
    return ERR_IO;
  }
  ssize_t n = m_bio->write(buf, len);
  TLOG(DEBUG, Component(), "Write %d bytes\n", static_cast<int>(n));
  return n == static_cast<ssize_t>(len) ? ERR_OK : ERR_IO;
}

int Channel::Sendfile(CH_FILE_T file, uint64_t offset, uint64_t length,
                      WriterProgressReporter* reporter) {
  if (m_bio == nullptr) {
    TLOG(DEBUG, Component(), "Write failed: channel has been closed.\n");
    return ERR_IO;
  }
  abort_handler->setWriteProgressReporter(reporter);
  DedarApplication::File f(file);
  int64_t n = m_bio->sendfile(f, offset, length);
  // Removed before returning, so that later writes neither count towards this transfer nor use a
  // reporter the caller may have destroyed.
  abort_handler->setWriteProgressReporter(nullptr);
  TLOG(DEBUG, Component(), "Write %lld bytes.\n", static_cast<long long>(n));
  // The sign is tested first: cast to unsigned, a result of -1 would become the largest 64-bit
  // value and could equal a length.
  return n >= 0 && static_cast<uint64_t>(n) == length ? ERR_OK : ERR_IO;
}

size_t Channel::WriteRoom() const { return m_bio != nullptr ? m_bio->writeRoom() : 0; }

void Channel::ClearRead() {}
void Channel::ClearWrite() {}

int Channel::FlushWrite(int want) {
  // Zero is the only accepted argument; a closed channel gives ERR_IO, while a failed flush gives
  // -1.
  if (want != 0) return -1;
  if (m_bio == nullptr) return ERR_IO;
  return m_bio->flush() == 0 ? 0 : -1;
}

int Channel::GetPeerInfo(std::string&, int&) const { return ERR_SYS; }

CH_SOCK_T Channel::GetSocket() const {
  return m_socket != nullptr && m_bio != nullptr ? m_socket->fd() : INVALID_SOCKET;
}

bool Channel::IsClosed() const { return m_bio == nullptr; }

// These swap unconditionally, whatever the host's byte order: 0x1234 becomes 0x3412, and a second
// call restores it.
uint64_t Channel::Convert(uint64_t v) { return __builtin_bswap64(v); }
uint32_t Channel::Convert(uint32_t v) { return __builtin_bswap32(v); }
uint16_t Channel::Convert(uint16_t v) { return __builtin_bswap16(v); }

int Channel::ReadByte(uint8_t* v) {
  unsigned char b[1];
  int rc = Read(reinterpret_cast<char*>(b), 1);
  if (rc != 0) return rc;
  *v = b[0];
  return 0;
}

// The first byte is the high one: 0x12 then 0x34 gives 0x1234. As in the other integer readers, a
// failed read leaves *v untouched.
int Channel::ReadInt16(uint16_t* v) {
  unsigned char b[2];
  int rc = Read(reinterpret_cast<char*>(b), 2);
  if (rc != 0) return rc;
  *v = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return 0;
}

int Channel::ReadInt32(uint32_t* v) {
  // Bytes are widened to uint32_t before shifting, since a byte of 0x80 or more moved up by 24
  // would not fit a signed int.
  unsigned char b[4];
  int rc = Read(reinterpret_cast<char*>(b), 4);
  if (rc != 0) return rc;
  *v = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
       (static_cast<uint32_t>(b[2]) << 8) | b[3];
  return 0;
}

int Channel::ReadInt64(uint64_t* v) {
  unsigned char b[8];
  int rc = Read(reinterpret_cast<char*>(b), 8);
  if (rc != 0) return rc;
  uint64_t r = 0;
  // Each pass moves the earlier bytes up by eight bits and adds the next, so the first byte ends
  // in the top position.
  for (int i = 0; i < 8; ++i) r = (r << 8) | b[i];
  *v = r;
  return 0;
}

int Channel::WriteByte(uint8_t v) {
  char b = static_cast<char>(v);
  return Write(&b, 1);
}

int Channel::WriteInt16(uint16_t v) {
  char b[2] = {static_cast<char>(v >> 8), static_cast<char>(v)};
  return Write(b, 2);
}

int Channel::WriteInt32(uint32_t v) {
  char b[4];
  // The shifts run 24, 16, 8, 0, so 0x01020304 is sent as 01 02 03 04, the order ReadInt32
  // expects.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (24 - 8 * i));
  return Write(b, 4);
}

int Channel::WriteInt64(uint64_t v) {
  char b[8];
  // Same scheme over eight bytes, from shift 56 down to 0. One Write call sends them together, so
  // the result covers the whole integer.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (56 - 8 * i));
  return Write(b, 8);
}
