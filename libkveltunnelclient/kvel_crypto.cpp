/*
 * Encrypts and decrypts framed messages with triple DES and converts bytes to and from Base64,
 * using settings held for the whole process. A frame is a 24-byte header, the padded ciphertext
 * and a 2-byte trailer. Header bytes 10 to 13 carry a random seed and bytes 20 to 23 the
 * ciphertext length, both big-endian. Either direction combines the seed with the configured
 * multiplier and addend into the key, so both ends need the same settings. These must be set
 * before the first message, and each message works on its own copy of them.
 */
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tunnel_client.h"
#include "utils/openssl_init.h"

namespace {

const size_t kHeaderSize = 24;
const size_t kTrailerSize = 2;

// Guards g_settings and is not recursive, so a function holding it must not call another one that
// locks it.
std::mutex g_lock;
KVELTunnelSettings g_settings;

void PutBE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
uint32_t GetBE32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Triple DES key from the seed: SHA-1 || MD5 of BE4(seed * multiplier + addend), first 24.
bool DeriveKey(const KVELTunnelSettings& s, uint32_t seed, unsigned char key[24]) {
  unsigned char k[4];
  // The arithmetic wraps modulo 2^32, and both ends depend on that: seed 0x80000000 with
  // multiplier 2 and addend 5 gives 5.
  PutBE32(k, seed * s.multiplier + s.addend);
  unsigned char material[36];
  unsigned int n1 = 0, n2 = 0;
  bool ok = EVP_Digest(k, 4, material, &n1, EVP_sha1(), nullptr) == 1 && n1 == 20 &&
            EVP_Digest(k, 4, material + 20, &n2, EVP_md5(), nullptr) == 1 && n2 == 16;
  if (ok) memcpy(key, material, 24);
  OPENSSL_cleanse(material, sizeof(material));
  OPENSSL_cleanse(k, sizeof(k));
  return ok;
}

// Runs 3DES-EDE3-CBC with PKCS#5 padding under the seed's key. Output length, or -1.
int Crypt(bool encrypt, const KVELTunnelSettings& s, uint32_t seed, const unsigned char* in,
          int in_len, unsigned char* out) {
  unsigned char key[24];
  if (!DeriveKey(s, seed, key)) return -1;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  bool ok = ctx != nullptr &&
            EVP_CipherInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, key, s.iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out, &n, in, in_len) == 1 &&
            EVP_CipherFinal_ex(ctx, out + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof(key));
  return ok ? n + m : -1;
}

// A Base64 filter without line breaks in front of `mem`; null (both freed) when either
// could not be made.
BIO* Base64Chain(BIO* mem) {
  BIO* b64 = BIO_new(BIO_f_base64());
  if (b64 == nullptr || mem == nullptr) {
    // BIO_free accepts null, so a caller can pass in the result of a failed BIO_new and has
    // nothing to free itself.
    BIO_free(b64);
    BIO_free(mem);
    return nullptr;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  return BIO_push(b64, mem);
}

bool ParseU32(const char* text, uint32_t* out) {
  // strtoull would accept a minus sign and wrap the value, so a leading sign is refused first.
  if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads "10" as 10, "0x10" as 16 and "010" as 8.
  unsigned long long v = strtoull(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFULL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int KVELTunnelConfigure(const char* service_host, const char* multiplier, const char* addend,
                        const char* iv_hex) {
  KVELTunnelSettings s;
  if (service_host == nullptr || *service_host == '\0') return -1;
  s.service_host = service_host;
  if (!ParseU32(multiplier, &s.multiplier) || !ParseU32(addend, &s.addend)) return -1;
  if (iv_hex == nullptr || strlen(iv_hex) != 16) return -1;
  for (int i = 0; i < 8; ++i) {
    int hi = HexDigit(iv_hex[2 * i]), lo = HexDigit(iv_hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    s.iv[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  s.has_constants = true;
  // Reached only when every argument has passed, so a bad one leaves the earlier settings in
  // force.
  KVELTunnelSetSettings(s);
  return 0;
}

void KVELTunnelSetSettings(const KVELTunnelSettings& settings) {
  std::lock_guard<std::mutex> g(g_lock);
  g_settings = settings;
}

void KVELTunnelClearSettings() {
  std::lock_guard<std::mutex> g(g_lock);
  g_settings = KVELTunnelSettings();
}

KVELTunnelSettings KVELTunnelGetSettings() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_settings;
}

bool KVELTunnelIsConfigured() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_settings.has_constants && !g_settings.service_host.empty();
}

// An upper bound: 26 bytes of header and trailer plus at most 8 of padding. A 16-byte text needs
// all 50, a 10-byte text 42 of its 44.
size_t KVELCryptoEncryptLength(size_t cbContext) { return cbContext + 34; }

size_t KVELCryptoEncrypt(char* pOutput, size_t cbOutput, const char* pContext, size_t cbContext) {
  KVELTunnelSettings s = KVELTunnelGetSettings();
  if (!s.has_constants || pOutput == nullptr || pContext == nullptr) return 0;
  size_t n = (cbContext / 8 + 1) * 8;
  if (cbContext > 0x7FFFFF00 || cbOutput < n + kHeaderSize + kTrailerSize) return 0;
  DedarApplication::InitOpenSSL();
  unsigned char* out = reinterpret_cast<unsigned char*>(pOutput);
  // Random bytes fill the whole header first; the fixed fields are written over them and the seed
  // at byte 10 stays random. The input must not overlap pOutput, which changes here before the
  // input is read.
  if (RAND_bytes(out, static_cast<int>(kHeaderSize)) != 1) return 0;
  out[0] = 0xFF;
  out[1] = 0xFF;
  out[2] = 0x00;
  out[3] = 0x01;
  int len = Crypt(true, s, GetBE32(out + 10), reinterpret_cast<const unsigned char*>(pContext),
                  static_cast<int>(cbContext), out + kHeaderSize);
  if (len < 0 || static_cast<size_t>(len) != n) return 0;
  PutBE32(out + 20, static_cast<uint32_t>(n));
  if (RAND_bytes(out + kHeaderSize + n, static_cast<int>(kTrailerSize)) != 1) return 0;
  return n + kHeaderSize + kTrailerSize;
}

size_t KVELCryptoDecrypt(char* pOutput, size_t cbOutput, const char* pContext, size_t cbContext) {
  KVELTunnelSettings s = KVELTunnelGetSettings();
  // 27 is header, trailer and one byte, so the subtraction in the length check below cannot go
  // under zero.
  if (!s.has_constants || pOutput == nullptr || pContext == nullptr || cbContext < 27) return 0;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(pContext);
  if (in[0] != 0xFF || in[1] != 0xFF) return 0;
  // Accepts 0 and 1; KVELCryptoEncrypt writes 1.
  if (((in[2] << 8) | in[3]) > 1) return 0;
  uint32_t n = GetBE32(in + 20);
  // The output buffer must hold the padded length, not just the text: a 10-byte text needs 16.
  if (n == 0 || n % 8 != 0 || n > cbContext - kHeaderSize - kTrailerSize || n > cbOutput) return 0;
  DedarApplication::InitOpenSSL();
  int len = Crypt(false, s, GetBE32(in + 10), in + kHeaderSize, static_cast<int>(n),
                  reinterpret_cast<unsigned char*>(pOutput));
  // An empty text gives 0 as a failure does. After a failure pOutput may already hold some
  // decrypted bytes.
  return len > 0 ? static_cast<size_t>(len) : 0;
}

size_t KVELCryptoBase64Encode(char* pszEncoded, size_t cbEncoded, const char* pContext,
                              size_t cbContext) {
  if (pszEncoded == nullptr || (pContext == nullptr && cbContext > 0)) return 0;
  // Each started group of 3 bytes takes 4 characters, so 10 bytes give 12 / 3 * 4 = 16. No
  // terminating zero is written or counted.
  size_t need = (cbContext + 2) / 3 * 4;
  if (need > cbEncoded || cbContext > 0x7FFFFFFF) return 0;
  if (cbContext == 0) return 0;
  BIO* mem = BIO_new(BIO_s_mem());
  BIO* chain = Base64Chain(mem);
  if (chain == nullptr) return 0;
  size_t written = 0;
  if (BIO_write(chain, pContext, static_cast<int>(cbContext)) == static_cast<int>(cbContext) &&
      BIO_flush(chain) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(mem, &p);
    if (n > 0 && static_cast<size_t>(n) <= cbEncoded) {
      // p points into mem, which the chain owns, so the copy must come before BIO_free_all.
      memcpy(pszEncoded, p, static_cast<size_t>(n));
      written = static_cast<size_t>(n);
    }
  }
  BIO_free_all(chain);
  return written;
}

size_t KVELCryptoBase64Decode(char* pszDecoded, size_t cbDecoded, const char* pszEncoded,
                              size_t cbEncoded) {
  // Room for 3 bytes per 4 characters is required even when padding makes the result shorter:
  // "QQ==" needs 3 and gives 1.
  if (pszDecoded == nullptr || pszEncoded == nullptr || cbEncoded == 0 || cbEncoded % 4 != 0 ||
      cbEncoded > 0x7FFFFFFF || cbDecoded < cbEncoded / 4 * 3) {
    return 0;
  }
  BIO* chain = Base64Chain(BIO_new_mem_buf(pszEncoded, static_cast<int>(cbEncoded)));
  if (chain == nullptr) return 0;
  size_t total = 0;
  // One read may return only part of the data, so reading goes on until nothing more comes or the
  // buffer is full.
  for (;;) {
    int r = BIO_read(chain, pszDecoded + total, static_cast<int>(cbDecoded - total));
    if (r <= 0) break;
    total += static_cast<size_t>(r);
  }
  BIO_free_all(chain);
  return total;
}
