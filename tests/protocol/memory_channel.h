// A Channel over bytes in memory, for stream tests, the fuzz target and the benchmark.
// Reads take from `in` (optionally followed by `filler` zero bytes made on the fly), writes
// append to `out`.
#pragma once
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "channel.h"
#include "win32.h"

class MemoryChannel : public Channel {
 public:
  MemoryChannel() : Channel(81920) {}
  explicit MemoryChannel(const std::string& input) : Channel(81920), in(input) {}
  ~MemoryChannel() override {}

  std::string in;
  size_t pos = 0;
  uint64_t filler = 0;  // zero bytes readable after `in`
  std::string out;
  // On a short read, tell the caller how many bytes did arrive (through `got`).
  bool report_partial = false;
  // Called before each read with the position reached; may block (transfer tests).
  std::function<void(uint64_t)> before_read;
  // Called after each piece a Sendfile reported.
  std::function<void(uint64_t)> after_send_piece;
  // Writes fail once `out` would grow past this.
  size_t write_limit = static_cast<size_t>(-1);

  uint64_t Available() const { return (in.size() - pos) + filler; }

  int Open(const char*) override { return 0; }
  int Open(CH_SOCK_T, bool) override { return 0; }
  int Open(const char*, int) override { return 0; }
  void Close() override {}
  bool IsClosed() const override { return false; }
  int FlushWrite(int want) override { return want ? -1 : 0; }

  int Read(char* buf, size_t len) override {
    size_t got = 0;
    return Read(buf, len, got);
  }
  int Read(char* buf, size_t len, size_t& got) override {
    if (len == 0) {
      got = 0;
      return 0;
    }
    if (before_read) before_read(Consumed());
    size_t n = len;
    bool short_read = false;
    if (Available() < len) {
      n = static_cast<size_t>(Available());
      short_read = true;
    }
    size_t from_in = std::min(n, in.size() - pos);
    memcpy(buf, in.data() + pos, from_in);
    pos += from_in;
    memset(buf + from_in, 0, n - from_in);
    filler -= n - from_in;
    consumed_filler += n - from_in;
    if (short_read) {
      if (report_partial) got = n;
      return -2;
    }
    got = len;
    return 0;
  }
  int ReadByte(uint8_t* v) override { return ReadBE(v); }
  int ReadInt16(uint16_t* v) override { return ReadBE(v); }
  int ReadInt32(uint32_t* v) override { return ReadBE(v); }
  int ReadInt64(uint64_t* v) override { return ReadBE(v); }

  int Write(const char* buf, size_t len) override {
    if (out.size() + len > write_limit) return -2;
    out.append(buf, len);
    return 0;
  }
  int WriteByte(uint8_t v) override { return WriteBE(v); }
  int WriteInt16(uint16_t v) override { return WriteBE(v); }
  int WriteInt32(uint32_t v) override { return WriteBE(v); }
  int WriteInt64(uint64_t v) override { return WriteBE(v); }

  int Sendfile(CH_FILE_T file, uint64_t offset, uint64_t length,
               WriterProgressReporter* reporter) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return -2;
    char piece[65536];
    uint64_t left = length;
    while (left) {
      DWORD want = static_cast<DWORD>(std::min<uint64_t>(left, sizeof piece));
      DWORD got = 0;
      if (!ReadFile(file, piece, want, &got, nullptr) || got == 0) return -2;
      if (Write(piece, got) != 0) return -2;
      left -= got;
      if (reporter) reporter->Report(got);
      if (after_send_piece) after_send_piece(length - left);
    }
    return 0;
  }

 private:
  uint64_t Consumed() const { return pos + consumed_filler; }
  template <typename T>
  int ReadBE(T* v) {
    unsigned char b[sizeof(T)];
    int r = Read(reinterpret_cast<char*>(b), sizeof b);
    if (r != 0) return r;
    T x = 0;
    for (size_t i = 0; i < sizeof b; ++i) x = static_cast<T>((x << 8) | b[i]);
    *v = x;
    return 0;
  }
  template <typename T>
  int WriteBE(T v) {
    char b[sizeof(T)];
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<char>(v >> (8 * (sizeof b - 1 - i)));
    return Write(b, sizeof b);
  }
  uint64_t consumed_filler = 0;
};
