// The delta library: one sequential read of a file yields its copy, its MD4, its block
// signature and its delta against another file's signature (rdiff's MD4 signature and delta
// formats). The patch reader is in delta_file_reader.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ustring.h"
#include "xio.h"

// Repeats OpenSSL's own typedef, so this header needs no OpenSSL include; C++ accepts an identical
// typedef twice.
typedef struct evp_md_ctx_st EVP_MD_CTX;

#define API_DIAG(...) rs_diagnostic("api", __LINE__, __VA_ARGS__)

// A growable byte buffer whose growth can fail without throwing.
struct RSBytes {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
  RSBytes() = default;
  ~RSBytes();
  RSBytes(const RSBytes&) = delete;
  RSBytes& operator=(const RSBytes&) = delete;
  bool reserve(size_t n);  // at least n bytes; grows geometrically
  bool append(const void* p, size_t n);
  void release();
};

class RSConstant {
 public:
  // The same four bytes as MAGIC_SIGNATURE_VALUE in big-endian order. The two forms must change
  // together, as must the delta pair below.
  static constexpr uint8_t MAGIC_SIGNATURE[4] = {0x72, 0x73, 0x01, 0x36};
  static constexpr uint8_t MAGIC_DELTA[4] = {0x72, 0x73, 0x02, 0x36};
  static constexpr uint32_t MAGIC_SIGNATURE_VALUE = 0x72730136u;
  static constexpr uint32_t MAGIC_DELTA_VALUE = 0x72730236u;
  static constexpr uint8_t OP_END = 0x00;
  static constexpr uint8_t OP_LITERAL_N1 = 0x41;
  static constexpr uint8_t OP_LITERAL_N2 = 0x42;
  static constexpr uint8_t OP_LITERAL_N4 = 0x43;
  static constexpr uint8_t OP_LITERAL_N8 = 0x44;
  // A copy opcode encodes two field widths: from 0x45, add 4 for each doubling of the offset width
  // and 1 for each doubling of the length width. A copy from 70000 of 2048 bytes needs a 4-byte
  // offset and a 2-byte length, so its opcode is 0x45 + 8 + 1 = 0x4E and the command takes 7
  // bytes.
  static constexpr uint8_t OP_COPY_N1_N1 = 0x45;
  static constexpr uint8_t OP_COPY_N2_N1 = 0x49;
  static constexpr uint8_t OP_COPY_N4_N1 = 0x4D;
  static constexpr uint8_t OP_COPY_N8_N1 = 0x51;
  enum CmdType : uint8_t { CMD_END = 0, CMD_LITERAL = 1, CMD_COPY = 2, CMD_RESERVED = 3 };
  struct CmdInfo {
    uint8_t type;
    uint8_t immediate;
    uint8_t len_1;
    uint8_t len_2;
  };
  static const CmdInfo& getInfo(uint8_t opcode);

  // Shortest encodings; return the bytes written to `out` (at most 17).
  static size_t encodeLiteral(uint8_t* out, uint64_t length);
  static size_t encodeCopy(uint8_t* out, uint64_t start, uint64_t length);
  static void putBE32(uint8_t* out, uint32_t v);
  static uint64_t getBE(const uint8_t* p, unsigned width);
};

// Weak checksum of a sliding window, updated in constant time for each byte. Over the window, a
// sums byte + 31 and b sums the same terms weighted by position, the oldest byte counting `count`
// times and the newest once. Both wrap modulo 2^32, which does no harm because digest keeps only
// their low 16 bits.
class RSRollingChecksum {
 public:
  static constexpr uint32_t CHAR_OFFSET = 31;
  void clear() { count = a = b = 0; }
  // a must grow before it is added to b, so that the new byte gets weight one. From empty, bytes 1
  // and 2 give a = 32, b = 32, then a = 65, b = 97, and digest returns 0x00610041.
  void roll_in(uint8_t in) {
    a += in + CHAR_OFFSET;
    b += a;
    ++count;
  }
  // Drops the oldest byte. Its weight in b is the count before the decrement, so the count must go
  // down last. The window must not be empty.
  void roll_out(uint8_t out) {
    a -= out + CHAR_OFFSET;
    b -= static_cast<uint32_t>(count) * (out + CHAR_OFFSET);
    --count;
  }
  // Slides a full window by one byte with the count unchanged. b needs the already updated a. With
  // window {1, 2}, rotate(1, 3) gives a = 67 and b = 97 + 67 - 2 * 32 = 100, the same as summing
  // {2, 3} afresh.
  void rotate(uint8_t out, uint8_t in) {
    a += in - out;
    b += a - static_cast<uint32_t>(count) * (out + CHAR_OFFSET);
  }
  void update(const uint8_t* p, size_t n);
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  uint32_t digest() const { return (b << 16) | (a & 0xFFFF); }

  size_t count = 0;
  uint32_t a = 0;
  uint32_t b = 0;
};

struct DeltaBlock {
  uint32_t weaksum;
  uint32_t index;
  // Compares the weak sum only, so after sorting, blocks with equal sums stand side by side and a
  // lookup has to consider the whole run.
  bool operator<(const DeltaBlock& o) const { return weaksum < o.weaksum; }
};

// MD4 through OpenSSL's legacy provider; the digest is fetched once for the process.
class RSMd4 {
 public:
  RSMd4();
  ~RSMd4();
  RSMd4(const RSMd4&) = delete;
  RSMd4& operator=(const RSMd4&) = delete;
  bool ok() const { return ctx_ != nullptr; }
  bool init();
  bool update(const void* p, size_t n);
  bool final(uint8_t out[16]);
  // Starts a fresh digest and stops at the first step that fails; `out` may be used only when this
  // returns true.
  bool digest(const void* p, size_t n, uint8_t out[16]) { return init() && update(p, n) && final(out); }

 private:
  EVP_MD_CTX* ctx_ = nullptr;
};

class CopyHandler {
 public:
  explicit CopyHandler(const ustring& path) : file(path) {}
  // Does nothing when no file was opened, because fd_t starts with an invalid handle.
  ~CopyHandler() { fd_close(fd); }
  int begin();
  int update(const uint8_t* chunk, uint32_t length);
  int wait();
  int end();

  ustring file;
  fd_t fd;
  // Creating this member makes an event and can throw std::bad_alloc, so constructing the handler
  // can fail before begin is called.
  fd_aio_t aio;

 private:
  uint32_t pending_ = 0;
  bool started_ = false;
};

class MD4HashHandler {
 public:
  explicit MD4HashHandler(ustring* out) : result_string(out) {}
  int begin();
  int update(const uint8_t* chunk, uint32_t length);
  int end();

  RSMd4 mdfour;
  uint8_t result[16] = {0};
  // Borrowed from the caller; the string must outlive the handler.
  ustring* result_string;

 private:
  bool failed_ = false;
};

class SignatureHandler {
 public:
  SignatureHandler(const ustring& path, uint32_t block_size, uint32_t hash_size);
  ~SignatureHandler() { fd_close(fd); }
  int begin();
  int update(const uint8_t* chunk, uint32_t length);
  int wait();
  int end();

  ustring file;
  fd_t fd;
  fd_aio_t aio;
  // In an rdiff signature each block costs a 4-byte weak sum plus hash_size bytes of MD4. With
  // 2048 and 8, a 1 MiB chunk holds 512 blocks and yields 512 * 12 = 6144 bytes.
  uint32_t block_size = 2048;
  uint32_t hash_size = 8;
  RSBytes write_buffer;
  RSBytes read_buffer;

 private:
  void encode(const uint8_t* block, size_t n);
  RSMd4 md4_;
  bool started_ = false;
};

class DeltaHandler {
 public:
  DeltaHandler(const ustring& delta_path, const ustring& signature_path)
      : delta_file(delta_path), signature_file(signature_path) {}
  ~DeltaHandler() { fd_close(fd); }
  int begin();
  int update(const uint8_t* chunk, uint32_t length);
  int wait();
  int end();

  ustring delta_file;
  ustring signature_file;
  fd_t fd;
  fd_aio_t aio;
  uint32_t block_size = 0;
  uint32_t hash_size = 0;
  RSBytes sig_body;
  std::vector<DeltaBlock> sig_stat;
  // Where each value of a weak sum's top 16 bits starts in sig_stat (empty for small
  // signatures), so that the bisection starts on a range of a few entries.
  std::vector<uint32_t> sig_range;
  // One bit per hashed weak sum present: most windows of changed data stop here.
  std::vector<uint64_t> sig_filter;
  // 32 is the full width of a weak sum. C++ does not define shifting a uint32_t by that much, so
  // this must be lowered before such a shift.
  uint32_t sig_filter_shift = 32;
  uint64_t sig_block_count = 0;
  RSBytes read_buffer;
  RSBytes write_buffer;
  std::vector<uint32_t> match_possibility;
  uint64_t match_start = 0;
  uint64_t match_count = 0;
  // Needed beside mismatch_start because 0 is itself a valid position and cannot stand for "none".
  bool mismatch_open = false;
  size_t mismatch_start = 0;
  RSRollingChecksum checksum;

 private:
  int loadSignature();
  bool matchBlock(const uint8_t* window);
  bool extendMatch(const uint8_t* window);
  bool findMatch(const uint8_t* window);
  bool clearMatch();
  bool clearMismatch(size_t head);
  bool putLiteral(const uint8_t* p, size_t n);
  const uint8_t* windowStrong(const uint8_t* window);
  uint32_t recordWeak(uint64_t index) const;
  const uint8_t* recordStrong(uint64_t index) const;
  void freeAll();

  RSMd4 md4_;
  uint8_t strong_[16];
  bool strong_done_ = false;
  bool started_ = false;
  bool failed_ = false;
};

// Separates the source of the data, which a subclass supplies in readFile, from the outputs, each
// held by a handler whose pointer starts null. Copying is disabled, as two readers would otherwise
// share the same handlers.
class FileReader {
 public:
  enum Result {
    ERROR_ARGUMENT = -1,
    ERROR_SYSTEM_CALL = -2,
    ERROR_HANDLER_CALL = -3,
    ERROR_ABORT = -4,
    ERROR_FILE_FORMAT = -5,
  };
  static constexpr uint32_t kChunkSize = 1048576;

  FileReader() = default;
  virtual ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Keeps the pointer, not the value, so the int must stay valid while the reader may poll it. A
  // nonzero value requests the abort; a null pointer turns the check off.
  void setAbortFlag(int* flag) { abort_flag = flag; }
  void setCopyHandler(const ustring& path);
  void setMD4HashHandler(ustring& result);
  void setSignatureHandler(const ustring& path, uint32_t block_size, uint32_t hash_size);
  void setDeltaHandler(const ustring& delta_path, const ustring& signature_path);

  int begin();
  int update(const uint8_t* buffer, uint32_t length);
  int wait();
  int end();

  virtual int readFile() = 0;

 protected:
  bool aborted() const { return abort_flag && *abort_flag != 0; }

  int* abort_flag = nullptr;
  CopyHandler* copy_handler = nullptr;
  MD4HashHandler* md4_hash_handler = nullptr;
  SignatureHandler* signature_handler = nullptr;
  DeltaHandler* delta_handler = nullptr;
};

// Set the input path and the wanted outputs first, then call readFile. The path setter only stores
// its argument and opens nothing.
class SimpleFileReader : public FileReader {
 public:
  void setFile(const ustring& path) { file = path; }
  void setCopyFile(const ustring& path) { setCopyHandler(path); }
  void setHashString(ustring& result) { setMD4HashHandler(result); }
  void setSignature(const ustring& path, uint32_t block_size, uint32_t hash_size) {
    setSignatureHandler(path, block_size, hash_size);
  }
  void setDelta(const ustring& delta_path, const ustring& signature_path) {
    setDeltaHandler(delta_path, signature_path);
  }
  int readFile() override;
  uint64_t getProcessedSize() const { return processed_size; }

 private:
  ustring file;
  uint64_t processed_size = 0;
};
