/*
 * Builds the two messages a client sends in an NTLM login to a proxy: the opening request,
 * returned as base64, and the raw answer to the server's challenge. The credentials' hash switches
 * choose between NTLMv2 and the older NT and LM responses; the password is hashed, the hash is
 * turned into responses to the server's eight challenge bytes, and these are laid out behind a
 * fixed header with the names. Results are handed over as malloc'ed buffers that the caller frees,
 * and hashes are wiped before they are released. The random source and the clock are process-wide
 * hooks, used only for NTLMv2.
 */
#include "ntlm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "proxy_base64.h"
#include "proxy_log.h"
#include "utils/openssl_init.h"

namespace {

// Both values are used only in the opening request; the answer sends back the flags found in the
// challenge instead.
const uint32_t kFlagsV1 = 0x00008201;
const uint32_t kFlagsV2 = 0x00088205;
// The two limits belong together: 4096 units of two bytes fill exactly 8192 bytes. StrToUnicode
// checks only the unit count, so raising it alone would overrun the buffer.
const int kMaxUnicodeUnits = 4096;
const int kUnicodeBufSize = 8192;

// RAND_bytes reports success as 1, while the hooks report it as 0.
int DefaultRandom(unsigned char* buf, int len) { return RAND_bytes(buf, len) == 1 ? 0 : -1; }
int64_t DefaultClock() { return static_cast<int64_t>(time(nullptr)); }

// Shared by the whole process without a lock, so they should be swapped only while no response is
// being computed.
NtlmRandomFn g_random = DefaultRandom;
NtlmClockFn g_clock = DefaultClock;

// Little-endian, as all numbers in these messages are: 0x1234 is stored as 34 12. Bits above the
// sixteenth are dropped, so a length must fit in 16 bits.
void Put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
uint32_t Get16(const unsigned char* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t Get32(const unsigned char* p) {
  // The casts come before the shifts because a byte is promoted to a signed int, and shifting a
  // high byte by 24 could run into its sign bit.
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// Field descriptor: length, maximum length, offset.
void PutDesc(unsigned char* p, uint32_t len, uint32_t off) {
  Put16(p, len);
  Put16(p + 2, len);
  Put32(p + 4, off);
}

// Encrypts one 8-byte block with a 7-byte key. OpenSSL 3 keeps single DES in its legacy provider;
// if that is not loaded the fetch gives null and the result is false.
bool DesEncryptBlock(const unsigned char* key7, const unsigned char* in, unsigned char* out) {
  DedarApplication::InitOpenSSL();
  unsigned char key8[8];
  setup_des_key(key7, key8);
  bool ok = false;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // With padding off and exactly one block of input, the update call already yields all 8 bytes,
  // so no final call is needed.
  if (cipher != nullptr && ctx != nullptr &&
      EVP_EncryptInit_ex(ctx, cipher, nullptr, key8, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, in, 8) == 1 &&
      n == 8) {
    ok = true;
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  OPENSSL_cleanse(key8, sizeof(key8));
  return ok;
}

// Upper-cased (when asked) UTF-16LE form of a text; empty text gives an empty field.
// 0 with *out (may be null for empty) and *len, or -1.
int ToUnicodeField(const char* text, bool upper, char** out, int* len) {
  *out = nullptr;
  *len = 0;
  // A missing text is no error: it becomes a field of length 0 with a null pointer, which free
  // accepts and the copying code skips.
  if (text == nullptr || *text == '\0') return 0;
  char* source = upper ? StrToUpper(text) : strdup(text);
  if (source == nullptr) {
    PROXY_LOG(ERR, "to upper failed\n");
    return -1;
  }
  int n = StrToUnicode(out, source);
  free(source);
  if (n < 0) {
    PROXY_LOG(ERR, "to unicode failed\n");
    return -1;
  }
  *len = n;
  return 0;
}

}  // namespace

// Passing null for a hook puts the default back, so a test can replace just one or undo both.
void KVELProxyNTLMSetTestHooks(NtlmRandomFn random, NtlmClockFn clock) {
  g_random = random != nullptr ? random : DefaultRandom;
  g_clock = clock != nullptr ? clock : DefaultClock;
}

// Changes only ASCII a to z, whatever the locale. The bytes of a multi-byte UTF-8 character are
// all above 0x7F and pass through, so the result is still valid UTF-8, but an accented letter
// keeps its case.
char* StrToUpper(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text);
  char* out = static_cast<char*>(malloc(n + 1));
  if (out == nullptr) {
    PROXY_LOG(CRIT, "Memory allocate failed\n");
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  out[n] = '\0';
  return out;
}

// Converts strict UTF-8 to UTF-16LE and returns the length in bytes, not characters: "A" followed
// by U+20AC gives 41 00 AC 20 and returns 4. Malformed or overlong input returns -1 with *out
// null. An empty text returns 0 but still hands over a buffer to free.
int StrToUnicode(char** out, const char* utf8) {
  if (out == nullptr || utf8 == nullptr) return -1;
  *out = nullptr;
  // Two zeroed bytes beyond the limit keep the text terminated even when it is full.
  unsigned char* buf = static_cast<unsigned char*>(calloc(kUnicodeBufSize + 2, 1));
  if (buf == nullptr) {
    PROXY_LOG(CRIT, "Memory allocated fail\n");
    return -1;
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
  int units = 0;
  while (*p != 0) {
    uint32_t cp;
    int extra;
    // The lead byte tells how many continuation bytes follow and contributes its low bits. A stray
    // continuation byte, or a lead of F8 and above, is refused.
    if (*p < 0x80) {
      cp = *p;
      extra = 0;
    } else if ((*p & 0xE0) == 0xC0) {
      cp = *p & 0x1F;
      extra = 1;
    } else if ((*p & 0xF0) == 0xE0) {
      cp = *p & 0x0F;
      extra = 2;
    } else if ((*p & 0xF8) == 0xF0) {
      cp = *p & 0x07;
      extra = 3;
    } else {
      free(buf);
      return -1;
    }
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      // The terminating zero fails this test too, so a sequence cut off at the end of the text
      // stops here and is never read past.
      if ((*p & 0xC0) != 0x80) {
        free(buf);
        return -1;
      }
      cp = (cp << 6) | (*p & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Each length has a smallest value it may encode: C0 80 decodes to 0, which is below 0x80, and
    // is refused. Surrogate values and anything above U+10FFFF are refused as well.
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      free(buf);
      return -1;
    }
    int need = cp >= 0x10000 ? 2 : 1;
    if (units + need > kMaxUnicodeUnits) {
      free(buf);
      return -1;
    }
    if (need == 2) {
      // Splits a character above U+FFFF into a surrogate pair. U+1F600 leaves 0xF600, whose upper
      // part 0x3D gives D83D and whose lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      Put16(buf + 2 * units++, 0xD800 | (cp >> 10));
      Put16(buf + 2 * units++, 0xDC00 | (cp & 0x3FF));
    } else {
      Put16(buf + 2 * units++, cp);
    }
  }
  *out = reinterpret_cast<char*>(buf);
  return units * 2;
}

// Spreads 56 key bits over 8 bytes, seven in the upper bits of each, because DES keeps the lowest
// bit for parity. With k[0] = 0x01 and k[1] = 0x80 the second byte is 0x80 | 0x40 = 0xC0 before
// parity.
void setup_des_key(const unsigned char* k, unsigned char key8[8]) {
  key8[0] = k[0];
  key8[1] = static_cast<unsigned char>((k[0] << 7) | (k[1] >> 1));
  key8[2] = static_cast<unsigned char>((k[1] << 6) | (k[2] >> 2));
  key8[3] = static_cast<unsigned char>((k[2] << 5) | (k[3] >> 3));
  key8[4] = static_cast<unsigned char>((k[3] << 4) | (k[4] >> 4));
  key8[5] = static_cast<unsigned char>((k[4] << 3) | (k[5] >> 5));
  key8[6] = static_cast<unsigned char>((k[5] << 2) | (k[6] >> 6));
  key8[7] = static_cast<unsigned char>(k[6] << 1);
  for (int i = 0; i < 8; ++i) {
    unsigned char b = key8[i] & 0xFE;
    int ones = 0;
    for (int bit = 1; bit < 8; ++bit) ones += (b >> bit) & 1;
    // The lowest bit makes the number of ones odd: 0xC0 has two, so it becomes 0xC1.
    key8[i] = static_cast<unsigned char>(b | ((ones % 2 == 0) ? 1 : 0));
  }
}

int hmac_md5(const unsigned char* key, int key_len, const unsigned char* text, int text_len,
             unsigned char digest[16]) {
  DedarApplication::InitOpenSSL();
  size_t out_len = 0;
  unsigned char* r = EVP_Q_mac(nullptr, "HMAC", nullptr, "MD5", nullptr, key,
                               static_cast<size_t>(key_len), text, static_cast<size_t>(text_len),
                               digest, 16, &out_len);
  return (r != nullptr && out_len == 16) ? 0 : -1;
}

// In spite of its name this takes no key: it is a plain MD4 digest of the buffer. MD4 also comes
// from OpenSSL's legacy provider, and without it the result is -1.
int hmac_md4(const unsigned char* buffer, int len, unsigned char digest[16]) {
  DedarApplication::InitOpenSSL();
  EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
  if (md == nullptr) return -1;
  unsigned int n = 0;
  int ok = EVP_Digest(buffer, static_cast<size_t>(len), digest, &n, md, nullptr);
  EVP_MD_free(md);
  return (ok == 1 && n == 16) ? 0 : -1;
}

// The LM hash: the upper-cased password is cut or zero-padded to 14 bytes, and each half of 7
// serves as a DES key for the same fixed text. The two blocks make the 16 bytes, which the caller
// wipes and frees.
unsigned char* ntlm_hash_lm_password(const char* password) {
  if (password == nullptr) return nullptr;
  static const unsigned char kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  unsigned char pw[14] = {0};
  char* upper = StrToUpper(password);
  if (upper == nullptr) {
    PROXY_LOG(ERR, "To upper fail\n");
    return nullptr;
  }
  size_t n = strlen(upper);
  // Bytes after the fourteenth have no influence on the hash.
  memcpy(pw, upper, n < 14 ? n : 14);
  OPENSSL_cleanse(upper, n);
  free(upper);
  unsigned char* hash = static_cast<unsigned char*>(malloc(16));
  if (hash == nullptr) {
    PROXY_LOG(CRIT, "Memory allocate failed\n");
    OPENSSL_cleanse(pw, sizeof(pw));
    return nullptr;
  }
  bool ok = DesEncryptBlock(pw, kMagic, hash) && DesEncryptBlock(pw + 7, kMagic, hash + 8);
  OPENSSL_cleanse(pw, sizeof(pw));
  if (!ok) {
    free(hash);
    return nullptr;
  }
  return hash;
}

// The NT hash: MD4 over the password in UTF-16LE, with its case kept. A password that is not valid
// UTF-8 gives null.
unsigned char* ntlm_hash_nt_password(const char* password) {
  if (password == nullptr) return nullptr;
  char* wide = nullptr;
  int n = StrToUnicode(&wide, password);
  if (n < 0) {
    PROXY_LOG(ERR, "Trans to unicode fail\n");
    return nullptr;
  }
  // Room for 21 bytes although MD4 fills 16: the five zeros behind it let ntlm_calc_resp take
  // three 7-byte keys straight from this buffer.
  unsigned char* hash = static_cast<unsigned char*>(calloc(21, 1));
  if (hash == nullptr) {
    PROXY_LOG(CRIT, "Memory allocated failed\n");
    OPENSSL_cleanse(wide, static_cast<size_t>(n));
    free(wide);
    return nullptr;
  }
  int rc = hmac_md4(reinterpret_cast<unsigned char*>(wide), n, hash);
  OPENSSL_cleanse(wide, static_cast<size_t>(n));
  free(wide);
  if (rc != 0) {
    PROXY_LOG(ERR, "NT hashing error\n");
    free(hash);
    return nullptr;
  }
  return hash;
}

// The NTLMv2 key: HMAC-MD5, keyed with the NT hash, over user and domain joined without a
// separator, in upper case and UTF-16LE. The type 3 message also sends the domain in upper case,
// so the name hashed here agrees with the one sent.
unsigned char* ntlm2_hash_password(const char* user, const char* domain, const char* password) {
  if (user == nullptr || password == nullptr) return nullptr;
  unsigned char* nt = ntlm_hash_nt_password(password);
  if (nt == nullptr) return nullptr;
  size_t ul = strlen(user), dl = domain != nullptr ? strlen(domain) : 0;
  char* joined = static_cast<char*>(malloc(ul + dl + 1));
  if (joined == nullptr) {
    PROXY_LOG(CRIT, "Memory allocate failed\n");
    OPENSSL_cleanse(nt, 21);
    free(nt);
    return nullptr;
  }
  memcpy(joined, user, ul);
  if (dl > 0) memcpy(joined + ul, domain, dl);
  joined[ul + dl] = '\0';
  char* upper = StrToUpper(joined);
  free(joined);
  char* wide = nullptr;
  // A failed upper-casing is turned into -1, so it takes the same path as a failed conversion and
  // both end in a null hash after the common clean-up.
  int n = upper != nullptr ? StrToUnicode(&wide, upper) : -1;
  free(upper);
  unsigned char* hash = n >= 0 ? static_cast<unsigned char*>(malloc(16)) : nullptr;
  // Only the 16 hash bytes are the key; the zero tail of the 21-byte buffer is left out.
  if (hash != nullptr &&
      hmac_md5(nt, 16, reinterpret_cast<unsigned char*>(wide), n, hash) != 0) {
    free(hash);
    hash = nullptr;
  }
  free(wide);
  OPENSSL_cleanse(nt, 21);
  free(nt);
  return hash;
}

// Encrypts the same challenge with key bytes 0-6, 7-13 and 14-20 and joins the three blocks into
// 24 bytes. A 16-byte hash must be zero-padded to 21 first, since the third key reads beyond it.
// *out is set only on success.
int ntlm_calc_resp(char** out, const unsigned char* key21, const char* challenge8) {
  if (out == nullptr || key21 == nullptr || challenge8 == nullptr) return -1;
  unsigned char* resp = static_cast<unsigned char*>(malloc(24));
  if (resp == nullptr) {
    PROXY_LOG(CRIT, "Memory allocate failed\n");
    return -1;
  }
  const unsigned char* ch = reinterpret_cast<const unsigned char*>(challenge8);
  for (int i = 0; i < 3; ++i) {
    if (!DesEncryptBlock(key21 + 7 * i, ch, resp + 8 * i)) {
      free(resp);
      return -1;
    }
  }
  *out = reinterpret_cast<char*>(resp);
  return 24;
}

int ntlm2_calc_resp(unsigned char** lm_out, int* lm_len, unsigned char** nt_out, int* nt_len,
                    const unsigned char* v2hash, const char* server_challenge8,
                    const unsigned char* target_info, int target_info_len) {
  *lm_out = nullptr;
  *nt_out = nullptr;
  // The upper bound also keeps the length sums below from overflowing.
  if (target_info_len < 0 || target_info_len > NTLM_MSG_BUF_SIZE) return -1;
  unsigned char client_challenge[8];
  if (g_random(client_challenge, 8) != 0) return -1;
  // Windows file time counts units of 100 nanoseconds since 1601: the seconds are multiplied by
  // ten million and the distance from 1601 to 1970 is added.
  uint64_t stamp = static_cast<uint64_t>(g_clock()) * 10000000ULL + 116444736000000000ULL;

  // A fixed part of 28 bytes, the target info and 4 closing zeros. With 100 bytes of info the blob
  // is 132 long and the NT response 148, as its 16-byte proof goes in front.
  int blob_len = 28 + target_info_len + 4;
  unsigned char* buf = static_cast<unsigned char*>(calloc(8 + blob_len, 1));
  unsigned char* nt = static_cast<unsigned char*>(malloc(16 + blob_len));
  unsigned char* lm = static_cast<unsigned char*>(malloc(24));
  if (buf == nullptr || nt == nullptr || lm == nullptr) {
    PROXY_LOG(CRIT, "Memory allocate failed\n");
    free(buf);
    free(nt);
    free(lm);
    return -1;
  }
  // server challenge || blob
  memcpy(buf, server_challenge8, 8);
  unsigned char* blob = buf + 8;
  // Bytes that are not set explicitly, such as 2 to 7 and 24 to 27, stay zero from calloc and are
  // covered by the HMAC.
  blob[0] = 0x01;
  blob[1] = 0x01;
  for (int i = 0; i < 8; ++i) blob[8 + i] = static_cast<unsigned char>((stamp >> (8 * i)) & 0xFF);
  memcpy(blob + 16, client_challenge, 8);
  if (target_info_len > 0) memcpy(blob + 28, target_info, static_cast<size_t>(target_info_len));

  bool ok = hmac_md5(v2hash, 16, buf, 8 + blob_len, nt) == 0;
  // The blob must be copied out now: the LMv2 step reuses buf and writes the client challenge over
  // the blob's first 8 bytes.
  memcpy(nt + 16, blob, static_cast<size_t>(blob_len));
  // LMv2: server challenge || client challenge
  memcpy(buf + 8, client_challenge, 8);
  ok = ok && hmac_md5(v2hash, 16, buf, 16, lm) == 0;
  memcpy(lm + 16, client_challenge, 8);
  free(buf);
  if (!ok) {
    free(nt);
    free(lm);
    return -1;
  }
  *lm_out = lm;
  *lm_len = 24;
  *nt_out = nt;
  *nt_len = 16 + blob_len;
  return 0;
}

// Returns the message's length before base64, not the length of the text in *base64_out. Null
// arguments give -6, other failures -1.
int KVELProxyClientPrepareNTLMRequest(char** base64_out, const KVEL_PROXY_AUTH_DATA* creds) {
  if (base64_out == nullptr || creds == nullptr) return -6;
  *base64_out = nullptr;
  uint32_t flags;
  // NTLMv2 wins when several switches are set; the answer tests them in the same order, so both
  // messages follow one choice.
  if (creds->hashntlm2) {
    flags = kFlagsV2;
  } else if (creds->hashnt || creds->hashlm) {
    flags = kFlagsV1;
  } else {
    PROXY_LOG(ERR, "Unknown auth op\n");
    return -1;
  }
  char* host = StrToUpper(creds->szHostName != nullptr ? creds->szHostName : "");
  char* domain = StrToUpper(creds->szDomainName != nullptr ? creds->szDomainName : "");
  if (host == nullptr || domain == nullptr) {
    PROXY_LOG(ERR, "To upper failed\n");
    free(host);
    free(domain);
    return -1;
  }
  size_t hl = strlen(host), dl = strlen(domain);
  if (32 + hl + dl > NTLM_MSG_BUF_SIZE) {
    PROXY_LOG(ERR, "invalid parameter\n");
    free(host);
    free(domain);
    return -1;
  }
  unsigned char msg[NTLM_MSG_BUF_SIZE];
  memset(msg, 0, 32);
  // Copies 8 bytes, so the string's closing zero is part of the signature.
  memcpy(msg, "NTLMSSP", 8);
  Put32(msg + 8, 1);
  Put32(msg + 12, flags);
  // The descriptors list the domain first, but the host's bytes come first in the data. For host
  // "PC1" and domain "LAB" the host is at 32, the domain at 35, and the length is 38. Here the
  // names are single bytes, while the type 3 message has them in UTF-16LE.
  PutDesc(msg + 16, static_cast<uint32_t>(dl), static_cast<uint32_t>(32 + hl));
  PutDesc(msg + 24, static_cast<uint32_t>(hl), 32);
  memcpy(msg + 32, host, hl);
  memcpy(msg + 32 + hl, domain, dl);
  free(host);
  free(domain);
  int len = static_cast<int>(32 + hl + dl);
  if (ToBase64(base64_out, msg, len) < 0) {
    PROXY_LOG(ERR, "To base64 failed\n");
    return -1;
  }
  return len;
}

// Takes the decoded challenge, not its base64 text, and returns the answer's length or -1. The
// buffer in *message_out is NTLM_MSG_BUF_SIZE long, so the returned length tells how much of it to
// send.
int KVELProxyClientNTLMResponseType3Cal(char** message_out, const char* challenge,
                                        int challenge_len, const KVEL_PROXY_AUTH_DATA* creds) {
  if (message_out == nullptr || challenge == nullptr || creds == nullptr ||
      creds->szUserName == nullptr || creds->szUserPasswd == nullptr) {
    PROXY_LOG(ERR, "invalid parameter\n");
    return -1;
  }
  *message_out = nullptr;
  // The flags and the server challenge are read from the first 32 bytes.
  if (challenge_len < 32) {
    PROXY_LOG(ERR, "invalid parameter\n");
    return -1;
  }
  const unsigned char* ch = reinterpret_cast<const unsigned char*>(challenge);
  uint32_t flags = Get32(ch + 20);
  const char* server_challenge = challenge + 24;
  uint32_t tn_len = Get16(ch + 12), tn_off = Get32(ch + 16);
  int ti_len = 0, ti_off = 0;
  // The last field read ends at byte 46; a shorter challenge simply counts as one without target
  // info.
  if (challenge_len >= 46) {
    ti_len = static_cast<int>(Get16(ch + 40));
    ti_off = static_cast<int>(Get16(ch + 44));
  }
  PROXY_LOG(WARNING, "challenge len = %d\n", challenge_len);
  PROXY_LOG(WARNING, "target_info_len = %d, target_info_offset = %d\n", ti_len, ti_off);
  PROXY_LOG(WARNING, "target_name_len = %d, target_name_offset = %d\n", static_cast<int>(tn_len),
            static_cast<int>(tn_off));
  const unsigned char* target_info = nullptr;
  // Length and offset come from the server, so the range must lie inside the challenge before it
  // is used. Both were read as 16 bits, so their sum cannot overflow an int.
  if (ti_len > 0 && ti_off >= 0 && ti_off + ti_len <= challenge_len) {
    target_info = ch + ti_off;
  } else {
    ti_len = 0;
  }

  unsigned char* lm = nullptr;
  unsigned char* nt = nullptr;
  int lm_len = 0, nt_len = 0;
  if (creds->hashntlm2) {
    // Logged but not fatal: the response is then computed over a blob without target info.
    if (target_info == nullptr) PROXY_LOG(ERR, "Target info not found\n");
    unsigned char* v2 = ntlm2_hash_password(creds->szUserName, creds->szDomainName,
                                            creds->szUserPasswd);
    if (v2 == nullptr) {
      PROXY_LOG(ERR, "Create NTLMv2 hash failed\n");
      return -1;
    }
    int rc = ntlm2_calc_resp(&lm, &lm_len, &nt, &nt_len, v2, server_challenge, target_info,
                             ti_len);
    OPENSSL_cleanse(v2, 16);
    free(v2);
    if (rc != 0) {
      PROXY_LOG(ERR, "create ntlm2 response failed\n");
      return -1;
    }
  } else if (creds->hashnt || creds->hashlm) {
    // The NT response is made even when only hashlm is set; the LM response is added to it, never
    // sent alone.
    unsigned char* nth = ntlm_hash_nt_password(creds->szUserPasswd);
    if (nth == nullptr) {
      PROXY_LOG(ERR, "create NTLM hash failed\n");
      return -1;
    }
    char* r = nullptr;
    nt_len = ntlm_calc_resp(&r, nth, server_challenge);
    OPENSSL_cleanse(nth, 21);
    free(nth);
    if (nt_len < 0) {
      PROXY_LOG(ERR, "create nt response failed\n");
      return -1;
    }
    nt = reinterpret_cast<unsigned char*>(r);
    if (creds->hashlm) {
      // The LM hash is only 16 bytes long, so it is copied into a zeroed array of 21 to supply the
      // third DES key.
      unsigned char key21[21] = {0};
      unsigned char* lmh = ntlm_hash_lm_password(creds->szUserPasswd);
      if (lmh == nullptr) {
        PROXY_LOG(ERR, "Create ln hash failed\n");
        free(nt);
        return -1;
      }
      memcpy(key21, lmh, 16);
      OPENSSL_cleanse(lmh, 16);
      free(lmh);
      r = nullptr;
      lm_len = ntlm_calc_resp(&r, key21, server_challenge);
      OPENSSL_cleanse(key21, sizeof(key21));
      if (lm_len < 0) {
        PROXY_LOG(ERR, "create lm response failed\n");
        free(nt);
        return -1;
      }
      lm = reinterpret_cast<unsigned char*>(r);
    }
  } else {
    PROXY_LOG(ERR, "Unknown auth op\n");
    return -1;
  }

  char *udom = nullptr, *uuser = nullptr, *uhost = nullptr;
  int dl = 0, ul = 0, hl = 0;
  // The first failure stops the chain; the fields not reached keep null and 0, so the clean-up at
  // the end works for any outcome.
  int rc = ToUnicodeField(creds->szDomainName, true, &udom, &dl);
  if (rc == 0) rc = ToUnicodeField(creds->szUserName, false, &uuser, &ul);
  if (rc == 0) rc = ToUnicodeField(creds->szHostName, true, &uhost, &hl);
  // 64 bytes of header plus the data. A domain of 3 letters, a user of 5 and a host of 4 take 6,
  // 10 and 8 bytes; with two 24-byte responses the total is 136.
  int total = 64 + dl + ul + hl + lm_len + nt_len;
  unsigned char* msg = nullptr;
  if (rc == 0 && total > NTLM_MSG_BUF_SIZE) {
    PROXY_LOG(ERR, "invalid parameter\n");
    rc = -1;
  }
  if (rc == 0) {
    msg = static_cast<unsigned char*>(calloc(NTLM_MSG_BUF_SIZE, 1));
    if (msg == nullptr) {
      PROXY_LOG(CRIT, "Memory allocate failed\n");
      rc = -1;
    }
  }
  if (rc == 0) {
    memcpy(msg, "NTLMSSP", 8);
    Put32(msg + 8, 3);
    // Offsets are running sums in the order the data is stored. With the sizes above: domain 64,
    // user 70, host 80, LM 88, NT 112, end 136. The descriptors that follow are in a different
    // order, so each one needs its own saved offset.
    uint32_t off = 64;
    uint32_t dom_off = off;
    off += dl;
    uint32_t user_off = off;
    off += ul;
    uint32_t host_off = off;
    off += hl;
    uint32_t lm_off = off;
    off += lm_len;
    uint32_t nt_off = off;
    off += nt_len;
    PutDesc(msg + 12, lm_len, lm_off);
    PutDesc(msg + 20, nt_len, nt_off);
    PutDesc(msg + 28, dl, dom_off);
    PutDesc(msg + 36, ul, user_off);
    PutDesc(msg + 44, hl, host_off);
    // The last descriptor is an empty field that points to the end of the message.
    PutDesc(msg + 52, 0, off);
    Put32(msg + 60, flags);
    if (dl) memcpy(msg + dom_off, udom, dl);
    if (ul) memcpy(msg + user_off, uuser, ul);
    if (hl) memcpy(msg + host_off, uhost, hl);
    if (lm_len) memcpy(msg + lm_off, lm, lm_len);
    if (nt_len) memcpy(msg + nt_off, nt, nt_len);
    *message_out = reinterpret_cast<char*>(msg);
  }
  // Success and failure both pass here. The responses have been copied into the message by now, so
  // the originals can be wiped and freed.
  free(udom);
  free(uuser);
  free(uhost);
  if (lm) OPENSSL_cleanse(lm, lm_len);
  if (nt) OPENSSL_cleanse(nt, nt_len);
  free(lm);
  free(nt);
  return rc == 0 ? total : -1;
}
