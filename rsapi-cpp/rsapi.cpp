/*
 * Reads and writes rsync-style signature and delta files while a file streams past once. A reader
 * gives each chunk to the handlers set on it: one copies the bytes, one hashes them, one cuts them
 * into blocks and records a weak and a strong sum for each, and one looks for the blocks of a
 * loaded signature and writes copy and literal commands. A pass runs begin, then update and wait
 * per chunk, then end. A chunk must stay unchanged until wait returns, because the copy is written
 * from it asynchronously.
 */
#include "rsapi.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/openssl_init.h"

// --- RSBytes -----------------------------------------------------------------------------------

RSBytes::~RSBytes() { release(); }

// Grows to at least n bytes and leaves size alone: from 500, a request for 700 gives 1000 and one
// for 1200 exactly 1200. The data may move, so pointers into it must be taken again. On failure
// the old contents stay.
bool RSBytes::reserve(size_t n) {
  if (n <= capacity) return true;
  size_t cap = capacity ? capacity : 500;
  while (cap < n) cap = cap * 2 > n ? cap * 2 : n;
  void* p = realloc(data, cap);
  if (!p) return false;
  data = static_cast<uint8_t*>(p);
  capacity = cap;
  return true;
}

bool RSBytes::append(const void* p, size_t n) {
  if (!reserve(size + n)) return false;
  if (n) memcpy(data + size, p, n);
  size += n;
  return true;
}

void RSBytes::release() {
  free(data);
  data = nullptr;
  size = capacity = 0;
}

// --- RSConstant --------------------------------------------------------------------------------

constexpr uint8_t RSConstant::MAGIC_SIGNATURE[4];
constexpr uint8_t RSConstant::MAGIC_DELTA[4];

namespace {

// Maps each opcode to its kind and operand widths. 0x41 to 0x44 take a length of 1, 2, 4 or 8
// bytes. For copies the distance from 0x45 holds both widths: 0x4F is 10 further on, 10 / 4 = 2
// gives a 4-byte start and 10 % 4 = 2 a 4-byte length. Opcodes above 0x54 stay reserved.
struct CommandTable {
  RSConstant::CmdInfo info[256];
  CommandTable() {
    for (int op = 0; op < 256; ++op) {
      RSConstant::CmdInfo c{RSConstant::CMD_RESERVED, 0, 0, 0};
      if (op == 0) {
        c = {RSConstant::CMD_END, 0, 0, 0};
      } else if (op <= 0x40) {
        c = {RSConstant::CMD_LITERAL, static_cast<uint8_t>(op), 0, 0};
      } else if (op <= 0x44) {
        c = {RSConstant::CMD_LITERAL, 0, static_cast<uint8_t>(1u << (op - 0x41)), 0};
      } else if (op <= 0x54) {
        c = {RSConstant::CMD_COPY, 0, static_cast<uint8_t>(1u << ((op - 0x45) / 4)),
             static_cast<uint8_t>(1u << ((op - 0x45) % 4))};
      }
      info[op] = c;
    }
  }
};

// Width index of an operand: 0, 1, 2, 3 for 1, 2, 4, 8 bytes.
unsigned WidthIndex(uint64_t v) {
  if (v < 256) return 0;
  if (v <= 65535) return 1;
  if (v < (uint64_t(1) << 32)) return 2;
  return 3;
}

size_t PutBE(uint8_t* out, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  return width;
}

}  // namespace

const RSConstant::CmdInfo& RSConstant::getInfo(uint8_t opcode) {
  static const CommandTable table;
  return table.info[opcode];
}

// The length must not be 0, which would come out as the end command. Up to 64 the opcode is the
// length; 300 has width index 1, so it becomes OP_LITERAL_N1 + 1, 0x01, 0x2C. out needs room for 9
// bytes.
size_t RSConstant::encodeLiteral(uint8_t* out, uint64_t length) {
  if (length <= 64) {
    out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  unsigned w = WidthIndex(length);
  out[0] = static_cast<uint8_t>(OP_LITERAL_N1 + w);
  return 1 + PutBE(out + 1, length, 1u << w);
}

// Start and length choose their widths separately: start 4096 and length 2048 both have index 1,
// giving OP_COPY_N1_N1 + 5 and then 0x10, 0x00, 0x08, 0x00. out needs room for 17 bytes.
size_t RSConstant::encodeCopy(uint8_t* out, uint64_t start, uint64_t length) {
  unsigned ws = WidthIndex(start), wl = WidthIndex(length);
  out[0] = static_cast<uint8_t>(OP_COPY_N1_N1 + 4 * ws + wl);
  size_t n = 1 + PutBE(out + 1, start, 1u << ws);
  return n + PutBE(out + n, length, 1u << wl);
}

void RSConstant::putBE32(uint8_t* out, uint32_t v) { PutBE(out, v, 4); }

uint64_t RSConstant::getBE(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

// --- RSRollingChecksum -------------------------------------------------------------------------

// b grows by n*a + sum of (n - i) * x_i + 31 n(n+1)/2 and a by sum x_i + 31 n; the two sums
// have no carried dependency, so the loop vectorises.
void RSRollingChecksum::update(const uint8_t* p, size_t n) {
  while (n > 0) {
    const uint32_t m = static_cast<uint32_t>(n < 65536 ? n : 65536);
    uint32_t sum = 0, weighted = 0;
    for (uint32_t i = 0; i < m; ++i) {
      sum += p[i];
      weighted += (m - i) * static_cast<uint32_t>(p[i]);
    }
    // b must be updated before a, as it uses the value a had before this piece. The product is
    // computed in 64 bits because 65536 * 65537 does not fit in 32, and halving a wrapped product
    // would give a wrong term.
    b += m * a + weighted + CHAR_OFFSET * static_cast<uint32_t>(uint64_t(m) * (m + 1) / 2);
    a += sum + CHAR_OFFSET * m;
    count += m;
    p += m;
    n -= m;
  }
}

// --- RSMd4 -------------------------------------------------------------------------------------

namespace {

const EVP_MD* Md4Digest() {
  // The lambda runs once, and a null result is kept as well, so a failed fetch or self-test
  // disables MD4 for the rest of the process.
  static const EVP_MD* md = []() -> EVP_MD* {
    DedarApplication::InitOpenSSL();
    EVP_MD* m = EVP_MD_fetch(nullptr, "MD4", nullptr);
    if (!m) {
      API_DIAG("MD4 unavailable (is the legacy provider installed?)");
      return static_cast<EVP_MD*>(nullptr);
    }
    // A known vector once, so that a broken provider fails every pass instead of writing
    // wrong sums.
    static const uint8_t kAbc[16] = {0xa4, 0x48, 0x01, 0x7a, 0xaf, 0x21, 0xd8, 0x52,
                                     0x5f, 0xc1, 0x0a, 0xe8, 0x7a, 0xa6, 0x72, 0x9d};
    uint8_t out[16];
    unsigned int len = 0;
    if (EVP_Digest("abc", 3, out, &len, m, nullptr) != 1 || len != 16 || memcmp(out, kAbc, 16) != 0) {
      API_DIAG("MD4 self-test failed");
      EVP_MD_free(m);
      return static_cast<EVP_MD*>(nullptr);
    }
    return m;
  }();
  return md;
}

}  // namespace

RSMd4::RSMd4() {
  // ctx_ has to start out null: without a digest no context is made, and init, update and final
  // fail on their test of it.
  if (Md4Digest()) ctx_ = EVP_MD_CTX_new();
}

RSMd4::~RSMd4() { EVP_MD_CTX_free(ctx_); }

bool RSMd4::init() { return ctx_ && EVP_DigestInit_ex2(ctx_, Md4Digest(), nullptr) == 1; }

bool RSMd4::update(const void* p, size_t n) { return ctx_ && EVP_DigestUpdate(ctx_, p, n) == 1; }

bool RSMd4::final(uint8_t out[16]) {
  unsigned int len = 0;
  return ctx_ && EVP_DigestFinal_ex(ctx_, out, &len) == 1 && len == 16;
}

// --- CopyHandler -------------------------------------------------------------------------------

int CopyHandler::begin() { return fd_open_write(file, fd); }

// Starts the write straight from chunk without copying it. started_ is set only once the write is
// under way, so wait does not wait for one that failed to start.
int CopyHandler::update(const uint8_t* chunk, uint32_t length) {
  started_ = false;
  if (!fd_is_open(fd)) return -1;
  if (fd_aio_write(aio, fd, chunk, length) != 0) return -1;
  pending_ = length;
  started_ = true;
  return 0;
}

int CopyHandler::wait() {
  if (!started_) return fd_is_open(fd) ? 0 : -1;
  started_ = false;
  return fd_aio_wait(aio) == static_cast<int64_t>(pending_) ? 0 : -1;
}

int CopyHandler::end() {
  fd_close(fd);
  file = ustring();
  return 0;
}

// --- MD4HashHandler ----------------------------------------------------------------------------

int MD4HashHandler::begin() {
  failed_ = !mdfour.init();
  return failed_ ? -1 : 0;
}

// A failure sticks until the next begin, so end does not publish a sum that misses part of the
// input.
int MD4HashHandler::update(const uint8_t* chunk, uint32_t length) {
  if (failed_ || !mdfour.update(chunk, length)) failed_ = true;
  return failed_ ? -1 : 0;
}

int MD4HashHandler::end() {
  if (failed_ || !mdfour.final(result)) return -1;
  if (result_string) {
    static const char kHex[] = "0123456789abcdef";
    char text[33];
    for (int i = 0; i < 16; ++i) {
      text[2 * i] = kHex[result[i] >> 4];
      text[2 * i + 1] = kHex[result[i] & 15];
    }
    text[32] = 0;
    *result_string = text;
  }
  return 0;
}

// --- SignatureHandler --------------------------------------------------------------------------

SignatureHandler::SignatureHandler(const ustring& path, uint32_t bs, uint32_t hs) : file(path) {
  // A block size of 0 or a hash size outside 1 to 16 leaves the member's default in place.
  if (bs != 0) block_size = bs;
  if (hs >= 1 && hs <= 16) hash_size = hs;
}

int SignatureHandler::begin() {
  read_buffer.size = 0;
  if (!read_buffer.reserve(size_t(2) * block_size) || !md4_.ok()) return -1;
  if (fd_open_write(file, fd) != 0) return -1;
  uint8_t header[12];
  memcpy(header, RSConstant::MAGIC_SIGNATURE, 4);
  RSConstant::putBE32(header + 4, block_size);
  RSConstant::putBE32(header + 8, hash_size);
  return fd_write(fd, header, sizeof header) == 12 ? 0 : -1;
}

// Appends one record, the weak sum and the first hash_size bytes of the MD4. It does not check the
// capacity, so callers must have reserved 4 + hash_size bytes.
void SignatureHandler::encode(const uint8_t* block, size_t n) {
  RSRollingChecksum sum;
  sum.update(block, n);
  uint8_t* out = write_buffer.data + write_buffer.size;
  RSConstant::putBE32(out, sum.digest());
  uint8_t strong[16];
  if (!md4_.digest(block, n, strong)) memset(strong, 0, sizeof strong);
  memcpy(out + 4, strong, hash_size);
  write_buffer.size += 4 + hash_size;
}

// Completes the block carried over from the last chunk, records the full blocks and carries the
// rest. With 2048-byte blocks, 1000 bytes carried and a chunk of 5000, 1048 bytes finish the first
// block, 2048 make another and 1904 are kept.
int SignatureHandler::update(const uint8_t* chunk, uint32_t length) {
  started_ = false;
  if (!fd_is_open(fd)) return -1;
  write_buffer.size = 0;
  if (!write_buffer.reserve((size_t(length) / block_size + 2) * (4 + hash_size))) return -1;
  size_t pos = 0;
  if (read_buffer.size > 0) {
    size_t take = std::min<size_t>(block_size - read_buffer.size, length);
    memcpy(read_buffer.data + read_buffer.size, chunk, take);
    read_buffer.size += take;
    pos = take;
    if (read_buffer.size == block_size) {
      encode(read_buffer.data, block_size);
      read_buffer.size = 0;
    }
  }
  for (; length - pos >= block_size; pos += block_size) encode(chunk + pos, block_size);
  if (pos < length) {
    memcpy(read_buffer.data + read_buffer.size, chunk + pos, length - pos);
    read_buffer.size += length - pos;
  }
  if (write_buffer.size == 0) return 0;
  if (fd_aio_write(aio, fd, write_buffer.data, static_cast<uint32_t>(write_buffer.size)) != 0) return -1;
  started_ = true;
  return 0;
}

int SignatureHandler::wait() {
  if (!started_) return 0;
  started_ = false;
  int64_t want = static_cast<int64_t>(write_buffer.size);
  write_buffer.size = 0;
  return fd_aio_wait(aio) == want ? 0 : -1;
}

int SignatureHandler::end() {
  int rc = 0;
  // The last, shorter block gets a record as well. An empty file leaves just the header.
  if (fd_is_open(fd) && read_buffer.size > 0) {
    write_buffer.size = 0;
    if (write_buffer.reserve(4 + hash_size)) {
      encode(read_buffer.data, read_buffer.size);
      if (fd_write(fd, write_buffer.data, static_cast<uint32_t>(write_buffer.size)) !=
          static_cast<int64_t>(write_buffer.size))
        rc = -1;
    } else {
      rc = -1;
    }
    read_buffer.size = 0;
  }
  if (!fd_is_open(fd)) rc = -1;
  fd_close(fd);
  return rc;
}

// --- DeltaHandler ------------------------------------------------------------------------------

int DeltaHandler::loadSignature() {
  fd_t sig;
  if (fd_open_read(signature_file, sig) != 0) return -1;
  int rc = -1;
  uint8_t header[12];
  uint64_t size = 0;
  // Not a loop: each break leads to the close below with rc still -1.
  do {
    if (fd_read(sig, header, 12) != 12) break;
    if (memcmp(header, RSConstant::MAGIC_SIGNATURE, 4) != 0) {
      API_DIAG("invalid signature header");
      break;
    }
    block_size = static_cast<uint32_t>(RSConstant::getBE(header + 4, 4));
    hash_size = static_cast<uint32_t>(RSConstant::getBE(header + 8, 4));
    if (block_size == 0) {
      API_DIAG("invalid signature block size");
      break;
    }
    if (hash_size < 1 || hash_size > 16) {
      API_DIAG("invalid signature hash size");
      break;
    }
    if (fd_stat(sig, size) != 0) {
      API_DIAG("fd_stat: Error Code %d", static_cast<int>(GetLastError()));
      break;
    }
    const size_t record = 4 + hash_size;
    // The 12 header bytes were read, so size is not expected below 12; an incomplete record at the
    // end is ignored.
    sig_block_count = (size - 12) / record;
    size_t body = static_cast<size_t>(sig_block_count * record);
    if (!sig_body.reserve(body ? body : 1)) break;
    size_t got = 0;
    bool ok = true;
    while (got < body) {
      uint32_t piece = static_cast<uint32_t>(std::min<size_t>(body - got, 1u << 30));
      int64_t n = fd_read(sig, sig_body.data + got, piece);
      if (n <= 0) {
        API_DIAG("fd_read: Error Code %d", static_cast<int>(GetLastError()));
        ok = false;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (!ok) break;
    sig_body.size = body;
    try {
      sig_stat.resize(static_cast<size_t>(sig_block_count));
    } catch (const std::bad_alloc&) {
      break;
    }
    for (uint64_t i = 0; i < sig_block_count; ++i)
      sig_stat[i] = {recordWeak(i), static_cast<uint32_t>(i)};
    // Equal weak sums stay in record order, so a new run takes the first such basis block.
    std::stable_sort(sig_stat.begin(), sig_stat.end());
    sig_range.clear();
    // From 1024 records on, an index by the upper 16 bits of the weak sum narrows the search. Each
    // half is counted one slot further up, so that after the running sum sig_range[h] and
    // sig_range[h + 1] bound its records in sig_stat: halves 0, 0, 2 give 0, 2, 2, 3, and half 2
    // owns entry 2 alone.
    if (sig_block_count >= 1024) {
      try {
        sig_range.assign(65537, 0);
      } catch (const std::bad_alloc&) {
        break;
      }
      for (const DeltaBlock& d : sig_stat) ++sig_range[(d.weaksum >> 16) + 1];
      for (size_t i = 1; i < sig_range.size(); ++i) sig_range[i] += sig_range[i - 1];
      // The filter aims at eight bits or more per record, rounded up to a power of two and capped
      // at 2^30: 1024 records give 13 bits of index, that is 128 words of 64 bits. A clear bit
      // proves that a weak sum is absent; a set one proves nothing.
      unsigned bits = 10;
      while (bits < 30 && (uint64_t(1) << bits) < sig_block_count * 8) ++bits;
      try {
        sig_filter.assign((size_t(1) << bits) / 64, 0);
      } catch (const std::bad_alloc&) {
        break;
      }
      sig_filter_shift = 32 - bits;
      for (const DeltaBlock& d : sig_stat) {
        uint32_t h = (d.weaksum * 0x9E3779B1u) >> sig_filter_shift;
        sig_filter[h >> 6] |= uint64_t(1) << (h & 63);
      }
    }
    rc = 0;
  } while (false);
  fd_close(sig);
  return rc;
}

uint32_t DeltaHandler::recordWeak(uint64_t index) const {
  return static_cast<uint32_t>(RSConstant::getBE(sig_body.data + index * (4 + hash_size), 4));
}

const uint8_t* DeltaHandler::recordStrong(uint64_t index) const {
  return sig_body.data + index * (4 + hash_size) + 4;
}

// The signature is loaded before the delta file is opened, so a bad one creates no output. Each
// failure also sets failed_, which makes update, wait and end refuse.
int DeltaHandler::begin() {
  started_ = false;
  failed_ = false;
  match_count = 0;
  mismatch_open = false;
  checksum.clear();
  read_buffer.size = write_buffer.size = 0;
  if (!read_buffer.reserve(500) || !write_buffer.reserve(500) || !md4_.ok()) return failed_ = true, -1;
  if (loadSignature() != 0) return failed_ = true, -1;
  if (fd_open_write(delta_file, fd) != 0) return failed_ = true, -1;
  if (fd_write(fd, RSConstant::MAGIC_DELTA, 4) != 4) return failed_ = true, -1;
  return 0;
}

// matchBlock resets strong_done_ for each window, so extendMatch and findMatch share one MD4,
// computed only after a weak sum has matched.
const uint8_t* DeltaHandler::windowStrong(const uint8_t* window) {
  if (!strong_done_) {
    if (!md4_.digest(window, block_size, strong_)) memset(strong_, 0, sizeof strong_);
    strong_done_ = true;
  }
  return strong_;
}

// Tries to lengthen the current run by one block. A run of 3 that began at record 7 goes on only
// if the window equals record 10, and not past the last record. On failure the run is left as it
// was for matchBlock to write.
bool DeltaHandler::extendMatch(const uint8_t* window) {
  const uint32_t weak = checksum.digest();
  std::vector<uint32_t> keep;
  for (uint32_t cand : match_possibility) {
    uint64_t next = cand + match_count;
    if (next >= sig_block_count || recordWeak(next) != weak) continue;
    if (memcmp(recordStrong(next), windowStrong(window), hash_size) != 0) continue;
    keep.push_back(cand);
  }
  if (keep.empty()) return false;
  match_possibility.swap(keep);
  match_start = match_possibility.front();
  ++match_count;
  return true;
}

// Looks for a record equal to the window, cheapest test first: filter bit, weak sum by binary
// search, then strong sums. The first equal record starts a run of 1.
bool DeltaHandler::findMatch(const uint8_t* window) {
  const uint32_t weak = checksum.digest();
  auto from = sig_stat.begin(), to = sig_stat.end();
  if (!sig_filter.empty()) {
    uint32_t h = (weak * 0x9E3779B1u) >> sig_filter_shift;
    if (!(sig_filter[h >> 6] >> (h & 63) & 1)) return false;
  }
  if (!sig_range.empty()) {
    from = sig_stat.begin() + sig_range[weak >> 16];
    to = sig_stat.begin() + sig_range[(weak >> 16) + 1];
  }
  auto it = std::lower_bound(from, to, DeltaBlock{weak, 0});
  if (it == to || it->weaksum != weak) return false;
  const uint8_t* strong = windowStrong(window);
  for (; it != to && it->weaksum == weak; ++it) {
    if (memcmp(recordStrong(it->index), strong, hash_size) != 0) continue;
    match_start = it->index;
    match_count = 1;
    match_possibility.assign(1, it->index);
    return true;
  }
  return false;
}

// Writes the current run as one copy and closes it: record 7, count 3 and 2048-byte blocks give
// copy(14336, 6144). The casts keep the products in 64 bits.
bool DeltaHandler::clearMatch() {
  if (match_count == 0) return true;
  uint8_t cmd[17];
  size_t n = RSConstant::encodeCopy(cmd, match_start * uint64_t(block_size), match_count * uint64_t(block_size));
  match_count = 0;
  match_possibility.clear();
  return write_buffer.append(cmd, n);
}

bool DeltaHandler::putLiteral(const uint8_t* p, size_t n) {
  if (n == 0) return true;
  uint8_t cmd[9];
  size_t h = RSConstant::encodeLiteral(cmd, n);
  return write_buffer.reserve(write_buffer.size + h + n) && write_buffer.append(cmd, h) && write_buffer.append(p, n);
}

bool DeltaHandler::clearMismatch(size_t head) {
  if (!mismatch_open) return true;
  mismatch_open = false;
  return putLiteral(read_buffer.data + mismatch_start, head - mismatch_start);
}

// Keeps the output in file order. A run that cannot be extended is written before a new one is
// looked for; findMatch merely notes its run, so the pending literal still goes out ahead of it.
// Failures are noted in failed_, which update checks after its loop.
bool DeltaHandler::matchBlock(const uint8_t* window) {
  strong_done_ = false;
  if (match_count > 0) {
    if (extendMatch(window)) return true;
    if (!clearMatch()) failed_ = true;
  }
  if (findMatch(window)) {
    if (!clearMismatch(static_cast<size_t>(window - read_buffer.data))) failed_ = true;
    return true;
  }
  return false;
}

// Between calls read_buffer holds the bytes not yet decided, fewer than one block, and checksum
// covers exactly those. Each call fills the window, then moves it a whole block after a match or a
// single byte after a miss. With 4-byte blocks and 10 bytes, a match at 0 and no other, the
// literal is bytes 4 to 6 and 3 bytes are carried over.
int DeltaHandler::update(const uint8_t* chunk, uint32_t length) {
  started_ = false;
  if (failed_ || !fd_is_open(fd)) return -1;
  write_buffer.size = 0;
  if (!read_buffer.append(chunk, length)) return failed_ = true, -1;
  const size_t left = read_buffer.size;
  uint8_t* buf = read_buffer.data;
  const size_t need = block_size - checksum.count;
  if (length < need) {
    checksum.update(chunk, length);
    return 0;
  }
  checksum.update(chunk, need);
  size_t head = 0;
  while (left - head >= block_size) {
    if (matchBlock(buf + head)) {
      head += block_size;
      size_t rem = left - head;
      checksum.clear();
      checksum.update(buf + head, std::min<size_t>(rem, block_size));
      if (rem < block_size) break;
    } else {
      if (!mismatch_open) {
        mismatch_open = true;
        mismatch_start = head;
      }
      uint8_t out = buf[head++];
      if (left - head >= block_size) {
        checksum.rotate(out, buf[head + block_size - 1]);
      } else {
        // No byte is left to bring in; the sum now covers the block_size - 1 bytes that are
        // carried over.
        checksum.roll_out(out);
        break;
      }
    }
  }
  // The literal must be written before the memmove, as mismatch_start is a position in this
  // buffer. An open run of matches is held as record numbers and may continue into the next chunk.
  if (!clearMismatch(head)) failed_ = true;
  memmove(buf, buf + head, left - head);
  read_buffer.size = left - head;
  if (failed_) return -1;
  if (write_buffer.size == 0) return 0;
  if (fd_aio_write(aio, fd, write_buffer.data, static_cast<uint32_t>(write_buffer.size)) != 0) return failed_ = true, -1;
  started_ = true;
  return 0;
}

int DeltaHandler::wait() {
  if (!started_) return failed_ ? -1 : 0;
  started_ = false;
  int64_t want = static_cast<int64_t>(write_buffer.size);
  write_buffer.size = 0;
  if (fd_aio_wait(aio) != want) return failed_ = true, -1;
  return 0;
}

void DeltaHandler::freeAll() {
  sig_body.release();
  std::vector<DeltaBlock>().swap(sig_stat);
  std::vector<uint32_t>().swap(sig_range);
  std::vector<uint64_t>().swap(sig_filter);
  read_buffer.release();
  write_buffer.release();
  match_possibility.clear();
}

// Writes what is still pending: the open run, then the carried bytes, shorter than a block, as a
// literal, then the end command. A failed pass gets no end command, but memory and file are
// released either way.
int DeltaHandler::end() {
  int rc = failed_ ? -1 : 0;
  if (fd_is_open(fd) && !failed_) {
    write_buffer.size = 0;
    if (!clearMatch() || !putLiteral(read_buffer.data, read_buffer.size) ||
        fd_write(fd, write_buffer.data, static_cast<uint32_t>(write_buffer.size)) !=
            static_cast<int64_t>(write_buffer.size)) {
      API_DIAG("fd_write: Error Code %d", static_cast<int>(GetLastError()));
      rc = -1;
    }
    uint8_t end = RSConstant::OP_END;
    if (rc == 0 && fd_write(fd, &end, 1) != 1) {
      API_DIAG("fd_write_int: Error Code %d", static_cast<int>(GetLastError()));
      rc = -1;
    }
  } else {
    rc = -1;
  }
  freeAll();
  fd_close(fd);
  return rc;
}

// --- FileReader --------------------------------------------------------------------------------

FileReader::~FileReader() {
  delete copy_handler;
  delete md4_hash_handler;
  delete signature_handler;
  delete delta_handler;
}

void FileReader::setCopyHandler(const ustring& path) {
  delete copy_handler;
  copy_handler = new CopyHandler(path);
}

void FileReader::setMD4HashHandler(ustring& result) {
  delete md4_hash_handler;
  // Only the address is kept, so result must live until end has written to it.
  md4_hash_handler = new MD4HashHandler(&result);
}

void FileReader::setSignatureHandler(const ustring& path, uint32_t block_size, uint32_t hash_size) {
  delete signature_handler;
  signature_handler = new SignatureHandler(path, block_size, hash_size);
}

void FileReader::setDeltaHandler(const ustring& delta_path, const ustring& signature_path) {
  delete delta_handler;
  delta_handler = new DeltaHandler(delta_path, signature_path);
}

// All handlers are begun even if one fails, because end is later called on all of them.
int FileReader::begin() {
  bool ok = true;
  if (copy_handler && copy_handler->begin() != 0) ok = false;
  if (delta_handler && delta_handler->begin() != 0) ok = false;
  if (signature_handler && signature_handler->begin() != 0) ok = false;
  if (md4_hash_handler && md4_hash_handler->begin() != 0) ok = false;
  return ok ? 0 : ERROR_HANDLER_CALL;
}

int FileReader::update(const uint8_t* buffer, uint32_t length) {
  bool ok = true;
  if (copy_handler && copy_handler->update(buffer, length) != 0) ok = false;
  if (delta_handler && delta_handler->update(buffer, length) != 0) ok = false;
  if (signature_handler && signature_handler->update(buffer, length) != 0) ok = false;
  if (md4_hash_handler && md4_hash_handler->update(buffer, length) != 0) ok = false;
  return ok ? 0 : ERROR_HANDLER_CALL;
}

// The hash handler has no part here because its update finishes before returning.
int FileReader::wait() {
  bool ok = true;
  if (copy_handler && copy_handler->wait() != 0) ok = false;
  if (delta_handler && delta_handler->wait() != 0) ok = false;
  if (signature_handler && signature_handler->wait() != 0) ok = false;
  return ok ? 0 : ERROR_HANDLER_CALL;
}

int FileReader::end() {
  bool ok = true;
  if (copy_handler && copy_handler->end() != 0) ok = false;
  if (delta_handler && delta_handler->end() != 0) ok = false;
  if (signature_handler && signature_handler->end() != 0) ok = false;
  if (md4_hash_handler && md4_hash_handler->end() != 0) ok = false;
  return ok ? 0 : ERROR_HANDLER_CALL;
}

// --- SimpleFileReader --------------------------------------------------------------------------

int SimpleFileReader::readFile() {
  processed_size = 0;
  if (file.length() == 0) return ERROR_ARGUMENT;
  int rc = begin();
  fd_t in;
  uint8_t* chunk = nullptr;
  if (rc == 0) {
    if (fd_open_read(file, in) != 0) rc = ERROR_SYSTEM_CALL;
    else if (!(chunk = static_cast<uint8_t*>(malloc(kChunkSize)))) rc = ERROR_SYSTEM_CALL;
  }
  while (rc == 0) {
    if (aborted()) {
      rc = ERROR_ABORT;
      break;
    }
    int64_t n = fd_read(in, chunk, kChunkSize);
    if (n < 0) {
      rc = ERROR_SYSTEM_CALL;
      break;
    }
    // End of file; an empty file gets here on the first read, and the handlers then see only begin
    // and end.
    if (n == 0) break;
    if (update(chunk, static_cast<uint32_t>(n)) != 0 || wait() != 0) {
      rc = ERROR_HANDLER_CALL;
      break;
    }
    processed_size += static_cast<uint64_t>(n);
  }
  // Runs after a failed begin or an abort too; the earlier error is the one returned.
  if (end() != 0 && rc == 0) rc = ERROR_HANDLER_CALL;
  fd_close(in);
  free(chunk);
  return rc;
}
