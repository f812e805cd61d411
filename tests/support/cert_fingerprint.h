// The SHA-256 fingerprint of a certificate file, in the form a channel reports and pins it.
#pragma once
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>

namespace testcert {

// SHA-256 of a PEM certificate's DER form, 64 lower-case hex digits; "" when the file holds
// no certificate.
inline std::string Fingerprint(const std::string& pem_file) {
  FILE* f = fopen(pem_file.c_str(), "r");
  if (f == nullptr) return "";
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) return "";
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(len), md);
  OPENSSL_free(der);
  std::string hex;
  char b[3];
  for (unsigned char c : md) {
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

}  // namespace testcert
