#include "utility.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "file-op-win.h"
#include "log.h"
#include "win32.h"

namespace {

const char* const kLog = "utility_debug";
const int kBase64Buffer = 3072;
const int kBase64MaxInput = 2301;  // 767 groups: 3068 characters and the terminator
const int kConvBuffer = 8192;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::mutex g_key_lock;
unsigned char g_key[4] = {0x7e, 0x51, 0x0c, 0xd3};

// The handles are kept for the life of the process, so that the providers' state stays
// reachable (not a leak) until OpenSSL's clean-up at exit.
std::atomic<OSSL_PROVIDER*> g_legacy_provider{nullptr};
std::atomic<OSSL_PROVIDER*> g_default_provider{nullptr};

void LoadProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    g_default_provider = OSSL_PROVIDER_load(nullptr, "default");
  });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blowfish in 64-bit cipher feedback with the 4-byte key and a zero IV; false when the cipher
// is not available.
bool Blowfish(const unsigned char* in, int len, unsigned char* out, bool encrypt) {
  if (len == 0) return true;
  LoadProviders();
  unsigned char key[4];
  {
    std::lock_guard<std::mutex> g(g_key_lock);
    memcpy(key, g_key, sizeof key);
  }
  unsigned char iv[8] = {0};
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-CFB", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = cipher && ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(sizeof key)) == 1 &&
            EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, encrypt ? 1 : 0) == 1;
  int n = 0, tail = 0;
  ok = ok && EVP_CipherUpdate(ctx, out, &n, in, len) == 1 && EVP_CipherFinal_ex(ctx, out + n, &tail) == 1 &&
       n + tail == len;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) TLOG(ERR, kLog, "Blowfish is not available\n");
  return ok;
}

std::string ToHex(const unsigned char* bytes, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

// Temporary files of both kinds are made and removed alike; `kind` names them in the log.
int MakeTempFile(const ustring& prefix, ustring& path, const char* kind) {
  if (FSMktemp(prefix, path) != 0) {
    TLOG(ERR, kLog, "failed to create %s ...\n", kind);
    return -1;
  }
  TLOG(DEBUG, kLog, "creating %s '%s'\n", kind, path.c_str_utf8());
  return 0;
}

void RemoveTempFile(ustring& path, const char* kind) {
  TLOG(DEBUG, kLog, "removing %s '%s'\n", kind, path.c_str_utf8());
  FSRemove(path, false);
  path.clear();
}

int DecodeChar(char c) {
  const char* p = c ? strchr(kAlphabet, c) : nullptr;
  return p ? static_cast<int>(p - kAlphabet) : -1;
}

}  // namespace

char CBase64Table(int v) { return kAlphabet[v & 0x3F]; }

char* SzBase64EncBuf(unsigned char* BufStart, int bufferSize, bool blChkZero) {
  if (!BufStart || bufferSize < 0) return nullptr;
  int len = bufferSize;
  if (blChkZero) {
    for (int i = 0; i < bufferSize; i += 3) {
      if (BufStart[i] == 0) {
        len = i;
        break;
      }
    }
  }
  if (len > kBase64MaxInput) {
    TLOG(ERR, kLog, "Base64: %d bytes do not fit, at most %d\n", len, kBase64MaxInput);
    return nullptr;
  }
  char* out = new (std::nothrow) char[kBase64Buffer];
  if (!out) return nullptr;
  memset(out, 0, kBase64Buffer);
  int o = 0;
  for (int i = 0; i < len; i += 3) {
    unsigned v = static_cast<unsigned>(BufStart[i]) << 16;
    int rest = len - i;
    if (rest > 1) v |= static_cast<unsigned>(BufStart[i + 1]) << 8;
    if (rest > 2) v |= BufStart[i + 2];
    out[o++] = CBase64Table(static_cast<int>(v >> 18));
    out[o++] = CBase64Table(static_cast<int>(v >> 12));
    out[o++] = rest > 1 ? CBase64Table(static_cast<int>(v >> 6)) : '=';
    out[o++] = rest > 2 ? CBase64Table(static_cast<int>(v)) : '=';
  }
  return out;
}

char* SzBase64EncBuffer(unsigned char* buf, int len) { return SzBase64EncBuf(buf, len, false); }
char* SzBase64EncOneLine(unsigned char* buf, int len) { return SzBase64EncBuf(buf, len, true); }

bool EncBase64Dec(const char* in, unsigned inlen, char* out, unsigned* outlen) {
  if (!in || !out || !outlen) return false;
  unsigned room = *outlen;
  *outlen = 0;
  if (inlen % 4 != 0) return false;
  unsigned o = 0;
  for (unsigned i = 0; i < inlen; i += 4) {
    bool last = i + 4 == inlen;
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return false;  // nothing but '=' after a '='
      v[k] = DecodeChar(c);
      if (v[k] < 0) return false;
    }
    unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                    (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    unsigned n = 3 - static_cast<unsigned>(pad);
    if (o + n > room) return false;
    out[o++] = static_cast<char>(bits >> 16);
    if (n > 1) out[o++] = static_cast<char>(bits >> 8);
    if (n > 2) out[o++] = static_cast<char>(bits);
  }
  *outlen = o;
  return true;
}

int SyncPassSetKey(const std::string& hex) {
  if (hex.size() != 8) return -1;
  unsigned char k[4];
  for (int i = 0; i < 4; ++i) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return -1;
    k[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  std::lock_guard<std::mutex> g(g_key_lock);
  memcpy(g_key, k, sizeof k);
  return 0;
}

std::string SyncPassGetKey() {
  std::lock_guard<std::mutex> g(g_key_lock);
  return ToHex(g_key, sizeof g_key);
}

bool SyncPassEnc(const std::string& in, std::string& out) {
  out.clear();
  if (in.empty()) return true;
  std::vector<unsigned char> cipher(in.size());
  if (!Blowfish(reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()), cipher.data(), true))
    return false;
  char* text = SzBase64EncBuf(cipher.data(), static_cast<int>(cipher.size()), false);
  if (!text) return false;
  out = text;
  delete[] text;
  return true;
}

void SyncPassDec(const std::string& in, std::string& out) {
  out.clear();
  std::vector<char> decoded(in.size() + 1, 0);
  std::vector<char> plain(in.size() + 1, 0);
  unsigned n = static_cast<unsigned>(in.size());
  if (!EncBase64Dec(in.data(), static_cast<unsigned>(in.size()), decoded.data(), &n)) return;
  if (!Blowfish(reinterpret_cast<const unsigned char*>(decoded.data()), static_cast<int>(n),
                reinterpret_cast<unsigned char*>(plain.data()), false))
    return;
  out = std::string(plain.data(), strnlen(plain.data(), n));
}

std::string HashMD5(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr) != 1) return std::string();
  return ToHex(md, len);
}

int GetSysHostName(std::string& host) {
  BYTE* buf = nullptr;
  NET_API_STATUS st = NetWkstaGetInfo(nullptr, 100, &buf);
  if (st != NERR_Success || !buf) {
    TLOG(ERR, kLog, "A system error has occurred: %d\n", static_cast<int>(st));
    if (buf) NetApiBufferFree(buf);
    return -1;
  }
  auto* info = reinterpret_cast<WKSTA_INFO_100*>(buf);
  ustring name(info->wki100_computername);
  TLOG(DEBUG, kLog, "Platform: %d\n", static_cast<int>(info->wki100_platform_id));
  TLOG(DEBUG, kLog, "Host:   %s\n", name.c_str_utf8());
  host = name.c_str_utf8();
  NetApiBufferFree(buf);
  return 0;
}

void ParsingByDelimiter(std::string input, std::string& str1, std::string& str2, std::string deli) {
  size_t pos = deli.empty() ? std::string::npos : input.rfind(deli[0]);
  if (pos == std::string::npos) {
    str1 = input;
    str2.clear();
    return;
  }
  str1 = input.substr(0, pos);
  str2 = pos + 1 < input.size() ? input.substr(pos + 1) : std::string();
}

void ParseUsrName(std::string& user_name, std::string& domain) {
  std::string deli;
  if (user_name.find('/') != std::string::npos)
    deli = "/";
  else if (user_name.find('\\') != std::string::npos)
    deli = "\\";
  if (deli.empty()) {
    domain.clear();
    return;
  }
  std::string d, u;
  ParsingByDelimiter(user_name, d, u, deli);
  domain = d;
  user_name = u;
}

namespace {

int ToNative(UINT cp, const std::string& in, ustring& out) {
  if (in.empty()) {
    out.clear();
    return 0;
  }
  std::vector<WCHAR> buf(kConvBuffer, 0);
  int n = MultiByteToWideChar(cp, 0, in.c_str(), -1, buf.data(), kConvBuffer);
  if (n <= 0) return -1;
  out = ustring(buf.data());
  return 0;
}

int FromNative(UINT cp, const ustring& in, std::string& out) {
  if (in.empty()) {
    out.clear();
    return 0;
  }
  std::vector<char> buf(kConvBuffer, 0);
  int n = WideCharToMultiByte(cp, 0, in.c_str(), -1, buf.data(), kConvBuffer, nullptr, nullptr);
  if (n <= 0) return -1;
  out = std::string(buf.data());
  return 0;
}

}  // namespace

int UTF8ToNativeStr(const std::string& in, ustring& out) { return ToNative(CP_UTF8, in, out); }
bool IsWellFormedToken(const ustring& token) {
  const size_t kDigits = 32;
  if (token.size() != kDigits) return false;
  for (size_t i = 0; i < kDigits; ++i) {
    char c = token[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int CodePageToNativeStr(const std::string& in, ustring& out) { return ToNative(CP_ACP, in, out); }
int NativeStrToUTF8(const ustring& in, std::string& out) { return FromNative(CP_UTF8, in, out); }
int NativeStrToCodePage(const ustring& in, std::string& out) { return FromNative(CP_ACP, in, out); }

// --- SFFile --------------------------------------------------------------------------------

ustring SFFile::default_prefix("C:\\");

SFFile::SFFile(const ustring& prefix) : m_prefix(prefix.empty() ? default_prefix : prefix) {}

void SFFile::initialize(const ustring& prefix) { default_prefix = prefix; }

int SFFile::create() {
  if (!m_path.empty()) {
    TLOG(DEBUG, kLog, "use exist file\n");
    return 0;
  }
  return MakeTempFile(m_prefix, m_path, "File");
}

void SFFile::remove() { RemoveTempFile(m_path, "File"); }

uint64_t SFFile::getSize() const {
  FILE_INFO info;
  if (FSStat(m_path, info, true) != 0 || !info.isExist) return 0;
  return info.size;
}

// --- TempFile ------------------------------------------------------------------------------

ustring TempFile::default_prefix("C:\\");

TempFile::TempFile(const ustring& prefix)
    : tmp_prefix(prefix.empty() ? default_prefix : prefix), ref(new int(0)), permanent(false) {}

TempFile::~TempFile() { release(); }

void TempFile::initialize(const ustring& prefix) { default_prefix = prefix; }

void TempFile::release() {
  if (!ref) return;
  if (*ref >= 2) {
    --*ref;
  } else {
    if (*ref == 1 && !permanent) remove();
    delete ref;
  }
  ref = nullptr;
}

TempFile& TempFile::operator=(const TempFile& other) {
  if (this == &other) return *this;
  release();
  tmp_prefix = other.tmp_prefix;
  path = other.path;
  permanent = other.permanent;
  if (!other.path.empty() && other.ref) {
    ref = other.ref;
    ++*ref;
  } else {
    ref = new int(0);
  }
  return *this;
}

int TempFile::create() {
  if (*ref != 0) return -1;
  if (MakeTempFile(tmp_prefix, path, "TempFile") != 0) return -1;
  *ref = 1;
  return 0;
}

void TempFile::remove() {
  RemoveTempFile(path, "TempFile");
  // A handle that shared the file leaves the others their count (freeing it twice would
  // follow) and starts a fresh one of its own.
  if (*ref >= 2) {
    --*ref;
    ref = new int(0);
  } else {
    *ref = 0;
  }
}

// --- CriticalSection -----------------------------------------------------------------------

CriticalSection::CriticalSection(DedarApplication::Mutex* mutex) : lock_mutex(mutex), lock_fd(-1), in_lock(false) {}
CriticalSection::CriticalSection(int fd) : lock_mutex(nullptr), lock_fd(fd), in_lock(false) {}
CriticalSection::~CriticalSection() { end(); }

void CriticalSection::start() {
  if (in_lock) return;
  if (lock_mutex) lock(lock_mutex);
  in_lock = true;
  TLOG(DEBUG, kLog, "entering critical section\n");
}

void CriticalSection::end() {
  if (!in_lock) return;
  TLOG(DEBUG, kLog, "leaving critical section\n");
  if (lock_mutex) unlock(lock_mutex);
  in_lock = false;
}

int CriticalSection::lock(int) { return -1; }
int CriticalSection::unlock(int) { return -1; }
int CriticalSection::lock(DedarApplication::Mutex* mutex) { return mutex ? mutex->Lock() : -1; }
int CriticalSection::unlock(DedarApplication::Mutex* mutex) { return mutex ? mutex->Unlock() : -1; }
