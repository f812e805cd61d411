// Drive C: in a temporary folder, with helpers to make inputs, run the readers and take
// a delta apart into its commands.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "delta_file_reader.h"
#include "rsapi.h"

// Leaves out the bytes of a literal, so equal command lists prove the same layout, not the same
// content.
struct Cmd {
  bool literal;
  uint64_t start;   // copy: basis offset; literal: unused
  uint64_t length;
  bool operator==(const Cmd& o) const { return literal == o.literal && start == o.start && length == o.length; }
};
// A fixed start of 0 lets operator==, which compares start too, treat literals of one length as
// equal.
inline Cmd Lit(uint64_t n) { return {true, 0, n}; }
inline Cmd Copy(uint64_t s, uint64_t n) { return {false, s, n}; }

// GoogleTest uses this to print commands when a comparison fails.
inline std::ostream& operator<<(std::ostream& os, const Cmd& c) {
  return c.literal ? os << "literal(" << c.length << ")" : os << "copy(" << c.start << "," << c.length << ")";
}

// The commands of a well-formed delta; `ok` false when it is not one.
inline std::vector<Cmd> ParseDelta(const std::string& d, bool& ok) {
  std::vector<Cmd> out;
  ok = false;
  // Magic plus the end command makes 5 bytes, the shortest complete delta.
  if (d.size() < 5 || d.compare(0, 4, "\x72\x73\x02\x36") != 0) return out;
  size_t p = 4;
  // Reads a big-endian operand of w bytes and moves p past it. If too few bytes are left, p stays
  // put and the caller returns with ok still false.
  auto be = [&](unsigned w, uint64_t& v) {
    if (p + w > d.size()) return false;
    v = RSConstant::getBE(reinterpret_cast<const uint8_t*>(d.data() + p), w);
    p += w;
    return true;
  };
  while (p < d.size()) {
    const auto& info = RSConstant::getInfo(static_cast<uint8_t>(d[p++]));
    uint64_t a = 0, b = 0;
    // Width 0 means the command has no such operand. For 46 00 08 00 the widths are 1 and 2, so a
    // = 0 and b = 2048.
    if (info.len_1 && !be(info.len_1, a)) return out;
    if (info.len_2 && !be(info.len_2, b)) return out;
    if (info.type == RSConstant::CMD_END) {
      // Bytes after the end command make the delta malformed.
      ok = p == d.size();
      return out;
    }
    if (info.type == RSConstant::CMD_LITERAL) {
      // Opcode 0x03 has its length, 3, as the immediate; 0x41 has none and takes it from the
      // operand.
      uint64_t n = info.immediate ? info.immediate : a;
      if (p + n > d.size()) return out;
      out.push_back(Lit(n));
      p += n;
    } else if (info.type == RSConstant::CMD_COPY) {
      out.push_back(Copy(a, b));
    } else {
      return out;
    }
  }
  // The data ran out before an end command: the commands so far are returned, but ok stays false.
  return out;
}

// The standard fixes the mt19937 sequence, so a size and seed give the same bytes in each run.
inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

inline std::string Hex(const std::string& s) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  // With a signed char, bytes from 0x80 up would give negative indexes into k.
  for (unsigned char c : s) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

class RsapiTest : public DriveTest {
 protected:
  static ustring P(const std::string& name) { return ustring(("C:\\" + name).c_str()); }

  // Signature (and optionally delta against `sig_of_basis`) of file `in`.
  int Sign(const std::string& in, const std::string& sig, uint32_t bs = 2048, uint32_t hs = 8) {
    SimpleFileReader r;
    r.setFile(P(in));
    r.setSignature(P(sig), bs, hs);
    return r.readFile();
  }
  int Delta(const std::string& in, const std::string& sig, const std::string& delta) {
    SimpleFileReader r;
    r.setFile(P(in));
    r.setDelta(P(delta), P(sig));
    return r.readFile();
  }
  // Outputs with an empty name or a null md4 are not requested from the reader.
  int Patch(const std::string& delta, const std::string& basis, const std::string& out,
            const std::string& reverse = "", ustring* md4 = nullptr, const std::string& sig = "") {
    DeltaFileReader r;
    r.setFile(P(delta), P(basis));
    r.setNewFile(P(out));
    if (md4) r.setHashString(*md4);
    if (!sig.empty()) r.setSignature(P(sig), 2048, 8);
    if (!reverse.empty()) r.setReverseDeltaFile(P(reverse));
    return r.readFile();
  }
  std::vector<Cmd> Commands(const std::string& delta_file) {
    bool ok = false;
    auto cmds = ParseDelta(ReadHost(delta_file), ok);
    // ASSERT_TRUE would not compile in a function that returns a value, so a failure is recorded
    // and the partial list returned.
    EXPECT_TRUE(ok) << delta_file << " is not a complete delta";
    return cmds;
  }
};
