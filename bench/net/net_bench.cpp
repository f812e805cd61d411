// 1 GiB over loopback: a plain channel's file sending against a raw sendfile loop, and a TLS
// channel against a raw SSL_write loop with the same cipher that reads the same file the same
// way (81920-byte reads of the handle). Memory must stay flat: the counters show the peak
// resident size before and after each run. The source file is unlinked as soon as it is
// open, so no run leaves it behind, however it ends.
//
//   build-net/bench/net/net_bench --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "io/file.h"
#include "net_support.h"
#include "utils/openssl_init.h"
#include "win32.h"

namespace {

const uint64_t kTotal = 1ull << 30;
// The piece the TLS stream reads a file in.
const size_t kReadPiece = 81920;
const char kCipher[] = "TLS_AES_128_GCM_SHA256";

double PeakRssMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024.0;
}

// The 1 GiB source file on a mapped drive, made once; only its open handles keep it.
struct Source {
  std::string dir, host_path;
  HANDLE handle = INVALID_HANDLE_VALUE;
  int fd = -1;
  Source() {
    char tmpl[] = "/tmp/tessary-netbench-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("WIN32_DRIVE_B", dir.c_str(), 1);
    host_path = dir + "/source.bin";
    FILE* fp = fopen(host_path.c_str(), "wb");
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
    for (uint64_t n = 0; n < kTotal; n += chunk.size()) {
      chunk[0] = static_cast<char>(n >> 20);
      fwrite(chunk.data(), 1, chunk.size(), fp);
    }
    fclose(fp);
    handle = CreateFileW(u"B:\\source.bin", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
    fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    unlink(host_path.c_str());
    rmdir(dir.c_str());
    if (handle == INVALID_HANDLE_VALUE || fd < 0) {
      fprintf(stderr, "cannot open the source file\n");
      exit(1);
    }
  }
  static Source& get() {
    static Source* s = new Source;
    return *s;
  }
};

int ConnectRaw(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

using nettest::Listener;

// Accepts one connection and reads it to the end; the byte count.
std::thread PlainSink(Listener& l, uint64_t* count) {
  return std::thread([&l, count] {
    int fd = l.accept();
    if (fd < 0) return;
    std::vector<char> buf(256 << 10);
    uint64_t n = 0;
    for (;;) {
      ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      n += static_cast<uint64_t>(r);
    }
    *count = n;
    close(fd);
  });
}

struct Tls {
  EVP_PKEY* key;
  X509* cert;
  SSL_CTX* server;
  std::string fingerprint;
  Tls() {
    DedarApplication::InitOpenSSL();
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    fingerprint = DedarApplication::CertSha256Fingerprint(cert);
    server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, cert);
    SSL_CTX_use_PrivateKey(server, key);
    SSL_CTX_set_ciphersuites(server, kCipher);
    // No session tickets: unread bytes at the sender's close would turn it into a reset.
    SSL_CTX_set_num_tickets(server, 0);
  }
  static Tls& get() {
    static Tls* t = new Tls;
    return *t;
  }
};

std::thread TlsSink(Listener& l, uint64_t* count, std::string* cipher) {
  return std::thread([&l, count, cipher] {
    int fd = l.accept();
    if (fd < 0) return;
    SSL* ssl = SSL_new(Tls::get().server);
    SSL_set_fd(ssl, fd);
    uint64_t n = 0;
    if (SSL_accept(ssl) == 1) {
      *cipher = SSL_get_cipher_name(ssl);
      std::vector<char> buf(256 << 10);
      for (;;) {
        int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (r <= 0) break;
        n += static_cast<uint64_t>(r);
      }
    }
    *count = n;
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
  });
}

void Finish(benchmark::State& state, double rss_before, bool ok) {
  if (!ok) state.SkipWithError("short transfer");
  if (!ok) ERR_print_errors_fp(stderr);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["rss_before_MiB"] = rss_before;
  state.counters["rss_after_MiB"] = PeakRssMiB();
}

// One 1 GiB transfer per iteration: `sink(&count)` starts the receiver, `send()` the sender
// (false on its own failure); the run fails when any transfer fell short.
template <typename Sink, typename Send>
void Transfers(benchmark::State& state, Sink sink, Send send) {
  double rss = PeakRssMiB();
  bool ok = true;
  for (auto _ : state) {
    uint64_t got = 0;
    std::thread receiver = sink(&got);
    ok = send() && ok;
    receiver.join();
    if (got != kTotal) fprintf(stderr, "received %llu of %llu\n", (unsigned long long)got, (unsigned long long)kTotal);
    ok = ok && got == kTotal;
  }
  Finish(state, rss, ok);
}

// The channel's own file send of the whole source; `secure` switches it to TLS first.
bool ChannelSendfile(int port, bool secure) {
  Channel ch(81920);
  if (secure) {
    ch.SetAllowUntrust(true);
    ch.SetPinnedCertFingerprint(Tls::get().fingerprint);
  }
  int rc = ch.Open("127.0.0.1", port);
  if (rc == 0 && secure) rc = ch.ConvertToSSLChannel(false);
  Channel::WriterProgressReporter progress;
  if (rc == 0) rc = ch.Sendfile(Source::get().handle, 0, kTotal, &progress);
  if (rc != 0) fprintf(stderr, "%s: %d\n", secure ? "tls channel" : "channel", rc);
  ch.Close();
  return rc == 0;
}

void BM_PlainRawSendfile(benchmark::State& state) {
  Source& src = Source::get();
  Listener l;
  Transfers(state, [&](uint64_t* got) { return PlainSink(l, got); }, [&] {
    int fd = ConnectRaw(l.port());
    off_t off = 0;
    while (static_cast<uint64_t>(off) < kTotal) {
      ssize_t r = sendfile(fd, src.fd, &off, kTotal - static_cast<uint64_t>(off));
      if (r <= 0) break;
    }
    close(fd);
    return true;
  });
}

void BM_PlainChannelSendfile(benchmark::State& state) {
  Source::get();
  Listener l;
  Transfers(state, [&](uint64_t* got) { return PlainSink(l, got); },
            [&] { return ChannelSendfile(l.port(), false); });
}

void BM_TlsRawSslWrite(benchmark::State& state) {
  Tls::get();
  Listener l;
  Source& src = Source::get();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<char> buf(kReadPiece);
  std::string cipher;
  Transfers(state, [&](uint64_t* got) { return TlsSink(l, got, &cipher); }, [&] {
    int fd = ConnectRaw(l.port());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool good = SSL_connect(ssl) == 1;
    DedarApplication::File file(src.handle);
    good = good && file.seek(0) == 0;
    for (uint64_t n = 0; good && n < kTotal;) {
      size_t k = kTotal - n < buf.size() ? static_cast<size_t>(kTotal - n) : buf.size();
      good = file.read(buf.data(), k) == static_cast<ssize_t>(k);
      for (size_t done = 0; good && done < k;) {
        int w = SSL_write(ssl, buf.data() + done, static_cast<int>(k - done));
        if (w <= 0) good = false;
        else done += static_cast<size_t>(w);
      }
      n += k;
    }
    if (!good) ERR_print_errors_fp(stderr);
    SSL_free(ssl);
    close(fd);
    return good;
  });
  SSL_CTX_free(ctx);
  state.SetLabel(cipher);
}

void BM_TlsChannelSendfile(benchmark::State& state) {
  Source::get();
  Tls::get();
  Listener l;
  std::string cipher;
  Transfers(state, [&](uint64_t* got) { return TlsSink(l, got, &cipher); },
            [&] { return ChannelSendfile(l.port(), true); });
  state.SetLabel(cipher);
}

}  // namespace

BENCHMARK(BM_PlainRawSendfile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainChannelSendfile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TlsRawSslWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TlsChannelSendfile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
