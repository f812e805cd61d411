/*
 * Runs TLS over a connected socket with OpenSSL, for both the client and the server side. The
 * derived constructors create a context, the setters configure it, and load() makes a new
 * connection object from it and completes the handshake; settings therefore belong before load().
 * A client then judges the peer by chain, host name and pinned fingerprint, and drops the
 * connection if one fails. Reads and writes share transfer(), where handleResult() turns each
 * OpenSSL result into "wait and retry" or a recorded failure. The first failure text is kept in
 * m_failure, the code in m_error.
 */
#include "bio/sslsocket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "io/socket.h"
#include "utils/openssl_init.h"
#include "win32.h"

namespace DedarApplication {

namespace {

// Suites that authenticate the server and are not weak.
const char kCipherList[] = "HIGH:!aNULL:!eNULL:!EXPORT:!RC4:!MD5:!PSK:!SRP";

// The whole file at a UTF-8 Windows path, read through the layer's drive mapping.
bool ReadWholeFile(const std::string& utf8_path, std::string& out) {
  // An empty path or malformed UTF-8 fails here, before any file is opened.
  std::u16string wide;
  if (utf8_path.empty() || !w32::Utf8ToUtf16Strict(utf8_path.data(), utf8_path.size(), wide))
    return false;
  FILE* fp = _wfopen(wide.c_str(), u"rb");
  if (fp == nullptr) return false;
  out.clear();
  char buf[16384];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) {
    out.append(buf, n);
    if (out.size() > (64u << 20)) break;  // no certificate file is that big
  }
  // A file over 64 MiB is refused rather than cut short. The limit also keeps the size within the
  // int that BIO_new_mem_buf takes.
  bool ok = !ferror(fp) && out.size() <= (64u << 20);
  fclose(fp);
  return ok;
}

void ApplyPolicy(SSL_CTX* ctx) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_cipher_list(ctx, kCipherList);
  // Partial writes let transfer() count progress as it is made. The moving-buffer mode lets a
  // write that had to wait be repeated from another address; OpenSSL otherwise rejects such a
  // retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (TlsLegacyCompat()) {
    // Old NAS firmware: TLS 1.0/1.1 and small keys need security level 0 under OpenSSL 3.
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_security_level(ctx, 0);
  }
}

// `out` needs 16 bytes; IPv4 fills only the first 4. `family` is written only on success.
bool ParseIp(const std::string& text, unsigned char* out, int* family) {
  if (inet_pton(AF_INET, text.c_str(), out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

// ---- SslSocket ----

SslSocket::SslSocket() : m_ssl_ctx(nullptr), m_ssl(nullptr), m_wbuf(BufferedIO::kBufferSize) {
  // The base constructor runs first, so the library is set up before a derived constructor creates
  // its context.
  InitOpenSSL();
}

SslSocket::~SslSocket() {
  SslSocket::unload();
  // The derived constructors create the context, but it is owned and freed here.
  if (m_ssl_ctx) SSL_CTX_free(m_ssl_ctx);
}

void SslSocket::freeConnection() {
  if (m_ssl) SSL_free(m_ssl);
  m_ssl = nullptr;
}

// Leaves m_error, the flags and m_failure alone, so a failed load can drop the connection and
// still report why. The context stays for the next load.
void SslSocket::dropConnection() {
  freeConnection();
  delete m_io;
  m_io = nullptr;
  m_wbuf.clear();
}

void SslSocket::unload() {
  dropConnection();
  clear();
}

int SslSocket::handoverTo(BufferedIOBase& other) {
  // These bytes belong to this TLS session and must leave through it before another stream takes
  // over the socket.
  if (!m_wbuf.empty() && flush() != 0) return -1;
  return BufferedIOBase::handoverTo(other);
}

// Empties this thread's OpenSSL error queue and returns the number of entries. SSL_get_error()
// looks at that queue, so a leftover entry could make a later result look like a failure.
int SslSocket::logError() {
  int n = 0;
  while (ERR_get_error() != 0) ++n;
  return n;
}

// The first reason wins; later calls change nothing until attach() clears it. It only peeks at the
// queue, so it must run before logError() empties it.
void SslSocket::noteFailure(const char* fallback) {
  if (!m_failure.empty()) return;
  unsigned long e = ERR_peek_error();
  if (e == 0) {
    m_failure = fallback;
    return;
  }
  char text[256];
  ERR_error_string_n(e, text, sizeof(text));
  m_failure = text;
}

// Returns 1 when the caller should wait for `*wait` and repeat the call, -1 when the connection is
// finished or broken, 0 when there is nothing to handle. errno is saved first because later calls
// may overwrite it.
int SslSocket::handleResult(int ret, IOBase::Mode* wait) {
  const int saved_errno = errno;
  int err = SSL_get_error(m_ssl, ret);
  switch (err) {
    case SSL_ERROR_NONE:
      return 0;
    // The direction comes from OpenSSL, not from the operation: a read may have to wait for
    // writing, and a write for reading.
    case SSL_ERROR_WANT_READ:
      *wait = IOBase::MODE_READ;
      return 1;
    case SSL_ERROR_WANT_WRITE:
      *wait = IOBase::MODE_WRITE;
      return 1;
    // `*wait` keeps the value the caller last had in it.
    case SSL_ERROR_WANT_X509_LOOKUP:
    case SSL_ERROR_WANT_CONNECT:
    case SSL_ERROR_WANT_ACCEPT:
      return 1;
    case SSL_ERROR_SYSCALL:
      m_error = error_syscall;
      if (ERR_peek_error() == 0 && ret == 0) {
        setNoRead();
        setNoWrite();
      }
      noteFailure(ret == 0 || saved_errno == 0 ? "connection closed by the peer"
                                               : strerror(saved_errno));
      logError();
      return -1;
    // The peer closed with a proper alert. Both directions are flagged but m_error is left as it
    // was, so a reader sees the end of the data, not an error.
    case SSL_ERROR_ZERO_RETURN:
      setNoRead();
      setNoWrite();
      noteFailure("connection closed by the peer");
      return -1;
    default: {
      unsigned long e = ERR_peek_error();
      m_error = error_syscall;
      // OpenSSL 3 reports a close without a closing alert this way; older versions said
      // "system call error with nothing queued", which meant the same.
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        setNoRead();
        setNoWrite();
        // Set ahead of noteFailure(), which would otherwise store OpenSSL's own wording.
        if (m_failure.empty()) m_failure = "connection closed by the peer";
      }
      noteFailure("TLS error");
      logError();
      return -1;
    }
  }
}

// Loops until n bytes are moved, the connection closes, or an error, abort or time-out occurs; one
// time limit covers the whole call. An error left from before makes it return 0 at once, until
// clear() is called.
size_t SslSocket::transfer(bool reading, char* buf, size_t n) {
  size_t count = 0;
  const time_t start = now();
  IOBase::Mode wait = reading ? IOBase::MODE_READ : IOBase::MODE_WRITE;
  while ((reading ? isGoodToRead() : isGoodToWrite()) && m_error == error_none && count < n) {
    if (functionAbort()) {
      m_error = error_abort;
      break;
    }
    size_t want = n - count;
    // SSL_read and SSL_write take an int length; a larger request is served over several turns.
    if (want > INT_MAX) want = INT_MAX;
    int r = reading ? SSL_read(m_ssl, buf + count, static_cast<int>(want))
                    : SSL_write(m_ssl, buf + count, static_cast<int>(want));
    // After progress OpenSSL is asked again before any wait. It may already hold decrypted bytes,
    // and a wait on the socket would not notice them.
    if (r > 0) {
      count += static_cast<size_t>(r);
      continue;
    }
    if (handleResult(r, &wait) != 1) break;
    if (waitFor(wait, start) != 0) break;
  }
  return count;
}

ssize_t SslSocket::read(void* out, size_t n) {
  if (m_ssl == nullptr || m_io == nullptr) return 0;
  // Nothing we wrote may sit here while we wait for the peer's answer to it.
  if (!m_wbuf.empty() && isGoodToWrite() && m_error == error_none) flush();
  // If the flush above failed, it left an error or a no-read flag, and transfer() returns 0
  // immediately.
  return static_cast<ssize_t>(transfer(true, static_cast<char*>(out), n));
}

// Small writes gather in m_wbuf and leave together. With 5000 bytes held, 4000 more exceed the
// room of 3192, so the buffer is flushed and then takes them; 10000 bytes would go straight to
// transfer() after the flush.
ssize_t SslSocket::write(const void* in, size_t n) {
  if (m_ssl == nullptr || m_io == nullptr || !isGoodToWrite() || m_error != error_none) return 0;
  // SSL_write only reads from the memory; the cast serves the shared loop.
  char* buf = const_cast<char*>(static_cast<const char*>(in));
  if (m_wbuf.room() < n) {
    if (flush() != 0) return 0;
    if (m_wbuf.room() < n) return static_cast<ssize_t>(transfer(false, buf, n));
  }
  m_wbuf.append(buf, n);
  return static_cast<ssize_t>(n);
}

int SslSocket::flush() {
  // Tested before the empty check, so a missing or closed connection gives -1 even with nothing to
  // send.
  if (m_ssl == nullptr || !isGoodToWrite()) return -1;
  if (m_wbuf.empty()) return 0;
  const size_t size = m_wbuf.size();
  size_t k = transfer(false, m_wbuf.head(), size);
  if (k == size) {
    m_wbuf.clear();
    return 0;
  }
  // Keeps the unsent rest, beginning with its first byte.
  m_wbuf.consume(k);
  return -1;
}

// The data must be encrypted in this process, so the file is copied through write() instead of the
// kernel's transfer. The flush then pushes out the tail that the base version may leave buffered.
int64_t SslSocket::sendfile(File& file, offset_type offset, uint64_t length) {
  int64_t r = BufferedIOBase::sendfile(file, offset, length);
  if (r < 0) return r;
  if (flush() != 0 && r > 0) {
    // A close by the peer sets only flags, so the -1 is given an error code here.
    if (m_error == error_none) m_error = error_syscall;
    return -1;
  }
  return r;
}

// Tries the handshake first and waits only when OpenSSL asks for it. `start` covers all rounds
// together, and an abort is noticed before each one.
int SslSocket::wait_and_handshake(time_t start) {
  IOBase::Mode wait = IOBase::MODE_READ_WRITE;
  for (;;) {
    if (functionAbort()) {
      m_error = error_abort;
      return -1;
    }
    int r = SSL_do_handshake(m_ssl);
    if (r == 1) return 0;
    if (handleResult(r, &wait) != 1) return -1;
    if (waitFor(wait, start) != 0) return -1;
  }
}

int SslSocket::handshake() {
  if (m_ssl == nullptr || m_io == nullptr) return -1;
  return wait_and_handshake(now());
}

// Shared by client and server. An unsuitable `io` is refused before the old connection is dropped,
// so that one survives. `io` must not be this object's own raw stream, which dropConnection()
// deletes before the clone is made.
int SslSocket::attach(IOBase& io, bool client) {
  m_failure.clear();
  Socket* sock = dynamic_cast<Socket*>(&io);
  if (sock == nullptr || !sock->isValid()) {
    m_error = error_invalid_fd;
    m_failure = "not a connected socket";
    return -1;
  }
  dropConnection();
  if (m_ssl_ctx == nullptr) {
    m_error = error_syscall;
    m_failure = "no TLS context";
    return -1;
  }
  m_ssl = SSL_new(m_ssl_ctx);
  if (m_ssl == nullptr) {
    m_error = error_syscall;
    noteFailure("no TLS connection object");
    logError();
    return -1;
  }
  m_io = io.clone();
  if (SSL_set_fd(m_ssl, sock->fd()) != 1) {
    noteFailure("TLS set-up failed");
    dropConnection();
    m_error = error_syscall;
    logError();
    return -1;
  }
  // A name too long to be sent is left out; the host-name check still sees it.
  if (client && !m_server_name.empty() &&
      SSL_set_tlsext_host_name(m_ssl, m_server_name.c_str()) != 1)
    logError();
  // Errors and flags of an earlier connection would otherwise make transfer() refuse to run on the
  // new one.
  clear();
  if (client) SSL_set_connect_state(m_ssl);
  else SSL_set_accept_state(m_ssl);
  if (wait_and_handshake(now()) != 0) {
    // A peer that closes during the handshake leaves no error code, only flags.
    if (m_error == error_none) m_error = error_syscall;
    if (m_error == error_abort) noteFailure("aborted");
    else if (m_error == error_timeout) noteFailure("timed out");
    else noteFailure("handshake failed");
    logError();
    // Comes last: the code and text set above outlive the drop, so the caller can still read them.
    dropConnection();
    return -1;
  }
  return 0;
}

std::string SslSocket::peerFingerprint() const {
  if (m_ssl == nullptr) return std::string();
  // A get0 call lends the certificate without a new reference, so it is not freed here.
  X509* peer = SSL_get0_peer_certificate(m_ssl);
  return CertSha256Fingerprint(peer);
}

std::string SslSocket::protocolVersion() const {
  if (m_ssl == nullptr) return std::string();
  return SSL_get_version(m_ssl);
}

// ---- SslClientSocket ----

SslClientSocket::SslClientSocket() : m_need_verify(false) {
  m_ssl_ctx = SSL_CTX_new(TLS_client_method());
  if (m_ssl_ctx) {
    ApplyPolicy(m_ssl_ctx);
    // The handshake completes whatever the chain check finds. OpenSSL keeps the result, and load()
    // acts on it when m_need_verify is set.
    SSL_CTX_set_verify(m_ssl_ctx, SSL_VERIFY_NONE, nullptr);
  }
}

SslClientSocket::~SslClientSocket() {}

// Adds the file's certificates and revocation lists to those already in the context. Failure is
// silent: an unreadable file leaves the store as it was, which shows up later as a failed chain
// check.
void SslClientSocket::setVerifyCa(const std::string& path) {
  if (m_ssl_ctx == nullptr) return;
  std::string pem;
  if (!ReadWholeFile(path, pem)) return;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (infos == nullptr) {
    logError();
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(m_ssl_ctx);
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // The store takes its own references, so the whole list can be freed below.
    if (info->x509) X509_STORE_add_cert(store, info->x509);
    if (info->crl) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  logError();
}

void SslClientSocket::setVerifyCallback(int (*callback)(int, X509_STORE_CTX*)) {
  // The mode stays at "none", so the verdict still falls in load(). New connections copy the
  // callback from the context; one already loaded keeps its old one.
  if (m_ssl_ctx) SSL_CTX_set_verify(m_ssl_ctx, SSL_VERIFY_NONE, callback);
}

int SslClientSocket::verifyResult() const {
  // The certificate is tested first because OpenSSL reports X509_V_OK when the peer sent none.
  if (m_ssl == nullptr || SSL_get0_peer_certificate(m_ssl) == nullptr) return -1;
  return SSL_get_verify_result(m_ssl) == X509_V_OK ? 0 : -1;
}

bool SslClientSocket::isServerName(const std::string& name) {
  unsigned char addr[16];
  int family = 0;
  return !name.empty() && !ParseIp(name, addr, &family);
}

// An empty name matches everything, so a client without a host name gets the chain check alone.
bool SslClientSocket::checkHostname(X509* cert, const std::string& name) {
  if (name.empty()) return true;
  if (cert == nullptr) return false;
  // A certificate that lists its names leaves its subject out of the matter.
  const bool has_alt_names = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
  unsigned char want[16];
  int family = 0;
  if (ParseIp(name, want, &family)) {
    if (X509_check_ip_asc(cert, name.c_str(), 0) == 1) return true;
    // Same rule for addresses: once alternative names exist, the common name is no longer
    // consulted.
    if (has_alt_names) return false;
    X509_NAME* subject = X509_get_subject_name(cert);
    int idx = -1;
    // Each search continues after the previous index, with -1 as the beginning, so a subject with
    // several common names is tried in full.
    while ((idx = X509_NAME_get_index_by_NID(subject, NID_commonName, idx)) >= 0) {
      X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, idx);
      unsigned char* utf8 = nullptr;
      int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
      if (len < 0) continue;
      std::string cn(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
      unsigned char got[16];
      int gfam = 0;
      // The length test rejects a name with an embedded NUL: for "a", NUL, "b" the size is 3 but
      // strlen gives 1. Comparing parsed bytes lets different spellings of one IPv6 address match.
      if (cn.size() == std::strlen(cn.c_str()) && ParseIp(cn, got, &gfam) && gfam == family &&
          std::memcmp(got, want, family == AF_INET ? 4 : 16) == 0)
        return true;
    }
    return false;
  }
  // "*.example.com" can still match, "w*.example.com" cannot.
  unsigned flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  // Without this flag X509_check_host falls back to the subject when the alternative names hold no
  // DNS entry.
  if (has_alt_names) flags |= X509_CHECK_FLAG_NEVER_CHECK_SUBJECT;
  return X509_check_host(cert, name.data(), name.size(), flags, nullptr) == 1;
}

// Checks run in the order chain, host name, pin, and the first failure decides the text. They need
// a finished handshake, because the certificate is known only then.
int SslClientSocket::load(IOBase& io) {
  // The server picks its certificate by this name; an address is never sent as one.
  m_server_name = isServerName(m_hostname) ? m_hostname : std::string();
  if (attach(io, true) != 0) return -1;
  bool ok = true;
  X509* peer = SSL_get0_peer_certificate(m_ssl);
  if (m_need_verify) {
    long verify = SSL_get_verify_result(m_ssl);
    if (peer == nullptr) {
      m_failure = "no peer certificate";
    } else if (verify != X509_V_OK) {
      m_failure = X509_verify_cert_error_string(verify);
    } else if (!checkHostname(peer, m_hostname)) {
      m_failure = "host name mismatch";
    }
    ok = m_failure.empty();
  }
  // Independent of m_need_verify: with verification off, the pin alone decides. Only the letters A
  // to F are lowered ("AB0C" becomes "ab0c"); otherwise the pin must equal
  // CertSha256Fingerprint()'s text exactly.
  if (ok && !m_pinned.empty()) {
    std::string want = m_pinned;
    for (char& c : want)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    ok = peer != nullptr && CertSha256Fingerprint(peer) == want;
    if (!ok) m_failure = "pin mismatch";
  }
  if (!ok) {
    // Dropped before load() returns, so no application data reaches a refused peer.
    dropConnection();
    m_error = error_verify;
    return -1;
  }
  return 0;
}

// ---- SslServerSocket ----

SslServerSocket::SslServerSocket() {
  m_ssl_ctx = SSL_CTX_new(TLS_server_method());
  if (m_ssl_ctx) ApplyPolicy(m_ssl_ctx);
}

SslServerSocket::~SslServerSocket() {}

// The first certificate in the file is the server's own; those after it become the chain in file
// order. Returns 1 on success, 0 otherwise.
int SslServerSocket::setCertificate(const std::string& path) {
  if (m_ssl_ctx == nullptr) return 0;
  std::string pem;
  if (!ReadWholeFile(path, pem)) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int rc = 0;
  X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (leaf != nullptr) {
    rc = SSL_CTX_use_certificate(m_ssl_ctx, leaf);
    X509_free(leaf);
    // Removes the chain of an earlier call, which would otherwise be sent along with the new one.
    SSL_CTX_clear_chain_certs(m_ssl_ctx);
    X509* extra;
    while (rc == 1 && (extra = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) != nullptr) {
      // On success the context owns `extra`; only a refused certificate is freed here.
      if (SSL_CTX_add0_chain_cert(m_ssl_ctx, extra) != 1) {
        X509_free(extra);
        rc = 0;
      }
    }
  }
  BIO_free(bio);
  // Reading past the last certificate queues a "no start line" error even on success.
  logError();
  return rc;
}

// Call it after setCertificate(): OpenSSL compares the key with the certificate already set and
// returns 0 if they do not belong together.
int SslServerSocket::setPrivateKey(const std::string& path) {
  if (m_ssl_ctx == nullptr) return 0;
  std::string pem;
  if (!ReadWholeFile(path, pem)) return 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  int rc = key ? SSL_CTX_use_PrivateKey(m_ssl_ctx, key) : 0;
  EVP_PKEY_free(key);
  // Wipes the key text from memory; unlike a plain memset, the compiler cannot drop this call.
  OPENSSL_cleanse(&pem[0], pem.size());
  logError();
  return rc;
}

// OpenSSL takes its own reference here and for the key below, so the caller still frees what it
// passed.
int SslServerSocket::setCertificate(X509* cert) {
  return m_ssl_ctx && cert ? SSL_CTX_use_certificate(m_ssl_ctx, cert) : 0;
}

int SslServerSocket::setPrivateKey(EVP_PKEY* key) {
  return m_ssl_ctx && key ? SSL_CTX_use_PrivateKey(m_ssl_ctx, key) : 0;
}

int SslServerSocket::load(IOBase& io) { return attach(io, false); }

}  // namespace DedarApplication
