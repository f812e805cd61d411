// Small shared services: Base64, password scrambling, MD5 text, temporary-file handles, text
// conversions, the computer name and login splitting.
#pragma once
#include <cstdint>
#include <string>

#include "thread/mutex.h"
#include "ustring.h"

// Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
char CBase64Table(int v);
// A new zero-filled buffer of 3072 bytes with the text, freed by the caller with delete[].
// Null for null input, a negative size, a failed allocation, or more than 2301 bytes to
// encode (the most the buffer holds). With `blChkZero`, encoding ends before a group whose
// first byte is 0.
char* SzBase64EncBuf(unsigned char* BufStart, int bufferSize, bool blChkZero);
char* SzBase64EncBuffer(unsigned char* buf, int len);
char* SzBase64EncOneLine(unsigned char* buf, int len);
// True only for valid input that fits into *outlen bytes; *outlen becomes the count written.
bool EncBase64Dec(const char* in, unsigned inlen, char* out, unsigned* outlen);

// Password scrambling for the wire and the settings: Base64 of Blowfish-CFB64 under the
// 4-byte key of the setting below, with a zero IV. SyncPassEnc returns false, with `out`
// empty, when the cipher is not available (no legacy provider) or the input is longer than
// 2301 bytes.
bool SyncPassEnc(const std::string& in, std::string& out);
void SyncPassDec(const std::string& in, std::string& out);
// The key setting: eight hexadecimal digits, default "7e510cd3" (it must equal the key of the
// NAS service). 0, or -1 for a malformed value (the key is then unchanged).
int SyncPassSetKey(const std::string& hex);
std::string SyncPassGetKey();

std::string HashMD5(const std::string& s);
int GetSysHostName(std::string& host);
void ParseUsrName(std::string& user_name, std::string& domain);
void ParsingByDelimiter(std::string input, std::string& str1, std::string& str2, std::string deli);

// True for a local IPC token as pellora makes them: 32 lower-case hex digits.
bool IsWellFormedToken(const ustring& token);

int UTF8ToNativeStr(const std::string& in, ustring& out);
int CodePageToNativeStr(const std::string& in, ustring& out);
int NativeStrToUTF8(const ustring& in, std::string& out);
int NativeStrToCodePage(const ustring& in, std::string& out);

// A file made in a folder; it stays until remove().
class SFFile {
 public:
  explicit SFFile(const ustring& prefix = ustring());
  static void initialize(const ustring& prefix);
  void setPrefix(const ustring& prefix) { m_prefix = prefix; }
  const ustring& getPath() const { return m_path; }
  int create();
  void remove();
  uint64_t getSize() const;

 private:
  static ustring default_prefix;
  ustring m_prefix;
  ustring m_path;
};

// A temporary file removed with its last handle unless made permanent. Handles that share a
// file stay on one thread.
class TempFile {
 public:
  explicit TempFile(const ustring& prefix = ustring());
  ~TempFile();
  TempFile& operator=(const TempFile& other);
  TempFile(const TempFile&) = delete;
  static void initialize(const ustring& prefix);
  void setPrefix(const ustring& prefix) { tmp_prefix = prefix; }
  const ustring& getPath() const { return path; }
  int create();
  void remove();
  void convert_permanent() { permanent = true; }

 private:
  void release();
  static ustring default_prefix;
  ustring tmp_prefix;
  ustring path;
  int* ref;
  bool permanent;
};

// A scoped guard on a mutex; made with a descriptor it locks nothing.
class CriticalSection {
 public:
  explicit CriticalSection(DedarApplication::Mutex* mutex);
  explicit CriticalSection(int fd);
  ~CriticalSection();
  void start();
  void end();
  static int lock(int fd);
  static int unlock(int fd);
  static int lock(DedarApplication::Mutex* mutex);
  static int unlock(DedarApplication::Mutex* mutex);

 private:
  DedarApplication::Mutex* lock_mutex;
  int lock_fd;
  bool in_lock;
};
