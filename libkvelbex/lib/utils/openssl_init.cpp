#include "utils/openssl_init.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "win32.h"

namespace DedarApplication {

namespace {
std::atomic<bool> g_legacy_tls{false};
// Held for the life of the process: the providers stay loaded, and their state stays
// reachable until OpenSSL's own clean-up at exit instead of reading as a leak.
std::atomic<OSSL_PROVIDER*> g_default_provider{nullptr};
std::atomic<OSSL_PROVIDER*> g_legacy_provider{nullptr};
}  // namespace

bool InitOpenSSL() {
  static std::once_flag once;
  std::call_once(once, [] {
    w32::IgnoreSigpipe();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Loading one provider by hand stops the automatic load of "default", so both go here.
    g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
    g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    const char* env = std::getenv("TESSARY_TLS_LEGACY");
    if (env != nullptr && std::strcmp(env, "1") == 0) g_legacy_tls = true;
  });
  return g_default_provider.load() != nullptr;
}

bool LegacyProviderLoaded() {
  InitOpenSSL();
  return g_legacy_provider.load() != nullptr;
}

void SetTlsLegacyCompat(bool on) {
  InitOpenSSL();
  g_legacy_tls.store(on);
}

bool TlsLegacyCompat() {
  InitOpenSSL();
  return g_legacy_tls.load();
}

std::string CertSha256Fingerprint(X509* cert) {
  if (cert == nullptr) return std::string();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return std::string();
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

}  // namespace DedarApplication
