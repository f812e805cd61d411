// One-time OpenSSL set-up shared by every user of the library.
//
// Old NAS firmware setting: some NAS units still speak only TLS 1.0/1.1 or present 1024-bit
// RSA certificates, which the system's OpenSSL policy refuses. The setting lowers the TLS
// minimum to TLS 1.0 and the security level to 0 for channels made afterwards (SSL 2.0/3.0
// and the weak suites stay refused). It is off by default and turned on by
//   - the environment variable TESSARY_TLS_LEGACY=1 (read once, at InitOpenSSL), or
//   - SetTlsLegacyCompat(true), which a program calls when its configuration has
//     "tls_legacy_compat" set to 1.
#pragma once
#include <openssl/x509.h>

#include <string>

namespace DedarApplication {

// Loads the "default" and "legacy" providers and ignores SIGPIPE; safe to call from any
// thread any number of times. False when the default provider cannot be loaded (the
// legacy one is optional: MD4, DES and Blowfish then fail where they are used).
bool InitOpenSSL();
bool LegacyProviderLoaded();

void SetTlsLegacyCompat(bool on);
bool TlsLegacyCompat();

// SHA-256 of the DER form of `cert` as 64 lower-case hex digits; empty on failure.
std::string CertSha256Fingerprint(X509* cert);

}  // namespace DedarApplication
