// Small CA certificates for tests of the certificate stores: a root that signs itself, or an
// authority signed by another one (an intermediate).
#pragma once
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace testcert {

// Builds CA certificates in memory with OpenSSL and hands each back as certificate, key and PEM
// text. MakeAuthority sets the extensions through AddCaExtension, and its result can be passed in
// again as the next one's issuer, so a chain is made root first. Der takes the PEM text and gives
// the binary form, or an empty string when the text holds no certificate.
struct Authority {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string pem;
};

inline void AddCaExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // A value OpenSSL cannot parse leaves the certificate without the extension. X509_add_ext stores
  // a copy, so this one is freed here.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// A CA certificate named `cn`, signed by `issuer` (itself when null).
inline Authority MakeAuthority(const std::string& cn, const Authority* issuer = nullptr) {
  Authority a;
  a.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[12];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, DER needs no leading zero byte to keep the number positive, so the
  // serial takes at most 12 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 86400);
  X509_set_pubkey(cert, a.key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A root is its own signer, so its subject name must be set before it is copied as the issuer
  // name below.
  X509* signer = issuer ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  AddCaExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
  AddCaExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The signature covers all the fields set above, so it comes after the last of them.
  X509_sign(cert, issuer ? issuer->key.get() : a.key.get(), EVP_sha256());
  a.cert.reset(cert, X509_free);
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // `data` points into the BIO's own buffer, so the text is copied before BIO_free.
  a.pem.assign(data, static_cast<size_t>(n));
  BIO_free(b);
  return a;
}

// The DER form of a PEM certificate.
inline std::string Der(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  if (!cert) return std::string();
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  std::string out(reinterpret_cast<const char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(der);
  return out;
}

}  // namespace testcert
