/*
 * Gives the network tests their surroundings: a temporary directory posing as a Windows drive,
 * loopback sockets, freshly made certificates and TLS servers to talk to. Pki builds its keys and
 * two authorities once per process, and its leaf certificates go into a TlsServer context or out
 * to files as PEM. TlsServer serves one connection on its own thread and hands over what it
 * received when joined. OpensslServer runs the openssl program as a child process instead. Most
 * helpers clean up in their destructors, so the order in which a test declares them matters.
 */
#include "net_support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace nettest {

// ---- TempDrive ----

TempDrive::TempDrive(char letter) : letter_(letter), had_old_(false) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char tmpl[] = "/tmp/tessary-net-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
  host_ = tmpl;
  std::string var = std::string("WIN32_DRIVE_") + letter_;
  const char* old = getenv(var.c_str());
  if (old) {
    had_old_ = true;
    old_ = old;
  }
  // The variable is shared by the whole process. Two drives with one letter must end in the
  // reverse order of their creation, or the wrong value is put back.
  setenv(var.c_str(), host_.c_str(), 1);
}

// remove() takes files and empty directories alike. A result other than 0 stops the walk, so one
// entry that cannot be removed leaves the rest in place.
static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

TempDrive::~TempDrive() {
  // FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
  // FTW_PHYS does not follow symbolic links, so nothing outside the drive is deleted.
  nftw(host_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  std::string var = std::string("WIN32_DRIVE_") + letter_;
  if (had_old_) setenv(var.c_str(), old_.c_str(), 1);
  else unsetenv(var.c_str());
}

std::string TempDrive::win(const std::string& name) const {
  std::string s;
  s += letter_;
  s += ":\\";
  // With the letter X, "a/b.txt" becomes "X:\a\b.txt".
  for (char c : name) s += c == '/' ? '\\' : c;
  return s;
}

std::u16string TempDrive::wwin(const std::string& name) const {
  std::string s = win(name);
  std::u16string out;
  // Test names are ASCII or UTF-8 two-byte sequences (Latin letters).
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char16_t>(c);
    } else if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
      // Five bits of the first byte and six of the second: c3 a9 gives (3 << 6) | 0x29 = 0xe9.
      // Longer sequences match neither branch and are dropped from the name.
      out += static_cast<char16_t>(((c & 0x1f) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3f));
      ++i;
    }
  }
  return out;
}

void TempDrive::writeFile(const std::string& name, const std::string& data) const {
  std::string path = hostPath(name);
  size_t slash = path.rfind('/');
  // Makes one level of directory and ignores the result, as it often exists already. For "a/b/c"
  // the directory a must be there, or the fopen below throws.
  if (slash != std::string::npos) mkdir(path.substr(0, slash).c_str(), 0700);
  FILE* fp = fopen(path.c_str(), "wb");
  if (!fp) throw std::runtime_error("fopen " + path);
  fwrite(data.data(), 1, data.size(), fp);
  fclose(fp);
}

// ---- Listener ----

Listener::Listener(bool ipv6, int backlog) : fd_(-1), port_(0) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (ipv6) {
    // The port stays 0, which lets the kernel choose a free one; getsockname then tells which it
    // was.
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin6_port);
  } else {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  listen(fd_, backlog);
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::accept() {
  // Waits at most 60 s, so a client that does not come gives -1 instead of hanging the test.
  pollfd p = {fd_, POLLIN, 0};
  if (::poll(&p, 1, 60000) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

int Listener::tryAccept() {
  pollfd p = {fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return -1;
  return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

SocketPair::SocketPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
  a = sv[0];
  b = sv[1];
}

SocketPair::~SocketPair() {
  // Tests set an end to -1 once they have closed it or given it away, which keeps it from being
  // closed twice.
  if (a >= 0) ::close(a);
  if (b >= 0) ::close(b);
}

int CountOpenFds() {
  int n = 0;
  // The count includes ".", ".." and the descriptor of this very listing, so it is good for
  // comparing two calls, not as an exact number.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

bool NothingWaiting(int fd) {
  char c;
  // MSG_PEEK leaves the byte in place for the real read. A closed peer makes recv return 0, so the
  // end of the stream does not count as nothing waiting.
  return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r < 0 && errno == EINTR) continue;
    // Errors end the loop just as the end of the stream does. On a non-blocking socket that
    // includes an empty queue, so fd should be a blocking one.
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

void SetRecvBuffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }
void SetSendBuffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)); }

// ---- Certificates ----

EVP_PKEY* MakeEcKey() { return EVP_EC_gen("P-256"); }

EVP_PKEY* MakeRsaKey(int bits) { return EVP_RSA_gen(static_cast<unsigned>(bits)); }

static void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The values "hash" and "keyid:always" are computed from these two certificates. The public key
  // must therefore be set before, and the issuer needs its own key identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("extension " + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

X509* MakeCert(const CertFields& fields, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, the one that has extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // With the top bit clear the encoded positive number needs no extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour in the past leaves room for a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tessary tests"), -1, -1, 0);
  if (!fields.cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(fields.cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate signs itself. Its subject must be complete by now, because
  // it is copied as the issuer name.
  X509* signer = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (fields.ca) {
    AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert, signer, NID_basic_constraints, "CA:FALSE");
    AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  AddExt(cert, signer, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(cert, signer, NID_authority_key_identifier, "keyid:always");
  if (!fields.san.empty()) {
    std::string v;
    for (const std::string& s : fields.san) v += (v.empty() ? "" : ",") + s;
    AddExt(cert, signer, NID_subject_alt_name, v);
  }
  // Signing comes last, as the signature covers the fields and extensions set above.
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) throw std::runtime_error("sign");
  return cert;
}

std::string CertPem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  // data points into the BIO, so the text is copied before the BIO is freed.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and loads without a password.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

Pki& Pki::get() {
  // A local static is initialised once even when threads race for it. The object is not deleted,
  // so its keys stay valid until the process ends.
  static Pki* p = [] {
    Pki* k = new Pki;
    k->ca_key = MakeEcKey();
    k->ca = MakeCert({"Tessary Test CA", {}, true}, k->ca_key, nullptr, nullptr);
    k->foreign_key = MakeEcKey();
    k->foreign_ca = MakeCert({"Foreign CA", {}, true}, k->foreign_key, nullptr, nullptr);
    k->leaf_key = MakeEcKey();
    k->rsa1024_key = MakeRsaKey(1024);
    return k;
  }();
  return *p;
}

X509* Pki::leaf(const CertFields& fields, bool foreign) {
  // Leaves share leaf_key, whichever authority signs them, so that is the key to pass to
  // TlsServer::Context with them.
  return MakeCert(fields, leaf_key, foreign ? foreign_ca : ca, foreign ? foreign_key : ca_key);
}

// ---- TlsServer ----

SSL_CTX* TlsServer::Context(X509* cert, EVP_PKEY* key, bool tls11_only) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // Weak test material must load on the server side whatever the client thinks of it.
  SSL_CTX_set_security_level(ctx, 0);
  if (tls11_only) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  // The context takes its own references, so the caller may free cert and key afterwards.
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    throw std::runtime_error("server certificate");
  return ctx;
}

TlsServer::TlsServer(SSL_CTX* ctx, Mode mode) : ctx_(ctx), mode_(mode) {
  // The listener is already bound here, so a client may connect as soon as the constructor
  // returns. The thread fills got_, which is to be read through join().
  thread_ = std::thread([this] {
    int fd = listener_.accept();
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      handshake_ok_ = true;
      if (mode_ == ECHO) {
        char buf[16384];
        for (;;) {
          int r = SSL_read(ssl, buf, sizeof(buf));
          if (r <= 0) break;
          got_.append(buf, static_cast<size_t>(r));
          if (SSL_write(ssl, buf, r) != r) break;
        }
      } else {
        // Reads past the TLS layer, so got_ holds the bytes as they were on the wire: encrypted
        // records, or plain text if the client went on without TLS.
        got_ = ReadAll(fd);
      }
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  });
}

std::string TlsServer::join() {
  // Joining a std::thread twice throws, and both a test and the destructor come here. The wait
  // lasts until the client closes, so a channel declared after the server is destroyed first and
  // ends it.
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return got_;
}

TlsServer::~TlsServer() {
  join();
  // The thread uses ctx_ until it ends, so this must follow the join.
  SSL_CTX_free(ctx_);
}

// ---- OpensslServer ----

namespace {
// Starts s_server on `port` with its output in a file of the drive; its pid once it says
// "ACCEPT", else -1 (for example when another process took the port first).
int StartSServer(const TempDrive& drive, const std::string& server_name, int port) {
  const std::string log = drive.hostPath("s_server-" + std::to_string(port) + ".log");
  const std::string accept = "127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> args = {
      "openssl", "s_server", "-accept", accept, "-www",
      "-cert", drive.hostPath("default.crt"), "-key", drive.hostPath("default.key"),
      "-servername", server_name,
      "-cert2", drive.hostPath("named.crt"), "-key2", drive.hostPath("named.key")};
  // The pointers lead into args, which must stay unchanged until execvp. The list is built before
  // the fork, because the child of a process with threads should not allocate memory.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and the buffered output copied from the parent. The parent
    // sees the ended child in waitpid and returns -1.
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execvp("openssl", argv.data());
    _exit(127);
  }
  for (int i = 0; i < 400; ++i) {  // at most 20 s
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;  // it ended
    FILE* fp = fopen(log.c_str(), "rb");
    std::string seen;
    if (fp != nullptr) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) seen.append(buf, n);
      fclose(fp);
    }
    if (seen.find("ACCEPT") != std::string::npos) return pid;
    // A negative descriptor is ignored by poll, which makes this a pause of 50 ms; 400 of them
    // make the 20 s.
    pollfd none = {-1, 0, 0};
    ::poll(&none, 0, 50);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}
}  // namespace

OpensslServer::OpensslServer(const TempDrive& drive, const std::string& server_name) {
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    int port;
    {
      // The probe finds a free port but must let go of it before the server can bind it. Another
      // process may take it in between, hence up to five attempts.
      Listener probe;
      port = probe.port();
    }
    pid_ = StartSServer(drive, server_name, port);
    if (pid_ > 0) port_ = port;
  }
}

OpensslServer::~OpensslServer() {
  // Passed to kill, 0 would mean the whole process group and -1 every process we may signal, so a
  // server that did not start must stop here.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

}  // namespace nettest
