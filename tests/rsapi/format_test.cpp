/*
 * Checks the exact bytes of signatures and deltas, and the result codes of SimpleFileReader
 * passes. Two plain tests call RSConstant and RSRollingChecksum directly, without files. The
 * fixture tests write inputs to drive C:, then compare raw output bytes or the parsed command
 * list. A delta pass reads a signature file, so Sign has to run before Delta, and Patch after
 * both. Several loops reuse the same file names, so a round depends on its own Sign and Delta
 * having succeeded, which is why those steps are ASSERTs.
 */
#include <cstring>

#include "rsapi_fixture.h"

namespace {

using FormatTest = RsapiTest;

// Takes ints so that values such as 0xFF can be listed without a narrowing error; appending one at
// a time keeps zero bytes.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int c : v) s += static_cast<char>(c);
  return s;
}

// A four-byte magic, then block size and hash length as big-endian 32-bit numbers: 00 00 08 00 is
// 2048, 00 00 00 08 is 8.
const std::string kSigHeader = Bytes({0x72, 0x73, 0x01, 0x36, 0, 0, 8, 0, 0, 0, 0, 8});
const std::string kDeltaMagic = Bytes({0x72, 0x73, 0x02, 0x36});

// Copy opcodes count up from 0x45: the width of the start (1, 2, 4 or 8 bytes) picks a group of
// four, the width of the length the place in it. Start 256 and length 65535 need 2 bytes each, so
// 0x45 + 4 + 1 = 0x4A. Literals of 1 to 64 bytes carry their length in the opcode; from 65 on,
// 0x41 to 0x44 announce a length field of 1, 2, 4 or 8 bytes.
TEST(Encoding, CommandsInTheirShortestForm) {
  struct Case {
    bool literal;
    uint64_t start, length;
    std::string bytes;
  } cases[] = {
      {false, 0, 2048, Bytes({0x46, 0x00, 0x08, 0x00})},
      {false, 255, 255, Bytes({0x45, 0xFF, 0xFF})},
      {false, 256, 65535, Bytes({0x4A, 0x01, 0x00, 0xFF, 0xFF})},
      {false, 65536, 1, Bytes({0x4D, 0x00, 0x01, 0x00, 0x00, 0x01})},
      {false, uint64_t(1) << 32, 65536,
       Bytes({0x53, 0, 0, 0, 1, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00})},
      {true, 0, 1, Bytes({0x01})},
      {true, 0, 64, Bytes({0x40})},
      {true, 0, 65, Bytes({0x41, 0x41})},
      {true, 0, 255, Bytes({0x41, 0xFF})},
      {true, 0, 256, Bytes({0x42, 0x01, 0x00})},
      {true, 0, 65536, Bytes({0x43, 0x00, 0x01, 0x00, 0x00})},
      {true, 0, uint64_t(1) << 32, Bytes({0x44, 0, 0, 0, 1, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    // Room for the longest command: one opcode and two 8-byte operands.
    uint8_t out[17];
    size_t n = c.literal ? RSConstant::encodeLiteral(out, c.length) : RSConstant::encodeCopy(out, c.start, c.length);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), n)), Hex(c.bytes)) << c.start << "," << c.length;
    const auto& info = RSConstant::getInfo(out[0]);
    EXPECT_EQ(info.type, c.literal ? RSConstant::CMD_LITERAL : RSConstant::CMD_COPY);
  }
  // Opcodes beyond 0x54 must map to type 3, which the patch reader refuses as an unexpected kind.
  for (int op = 0x55; op <= 0xFF; ++op) EXPECT_EQ(RSConstant::getInfo(static_cast<uint8_t>(op)).type, 3) << op;
  EXPECT_EQ(RSConstant::getInfo(0).type, RSConstant::CMD_END);
}

// Each byte counts as its value plus 31. The sum a is 97 + 98 + 99 + 3 * 31 = 387; b adds up a
// after each byte, 128 + 257 + 387 = 772. The digest holds b in its upper 16 bits and a in its
// lower 16.
TEST(RollingChecksum, WeakSumOfAbcAndRollingEqualsFresh) {
  RSRollingChecksum c;
  c.update(reinterpret_cast<const uint8_t*>("abc"), 3);
  EXPECT_EQ(c.a, 387u);
  EXPECT_EQ(c.b, 772u);
  EXPECT_EQ(c.digest(), 0x03040183u);
  std::string data = RandomBytes(300, 7);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  RSRollingChecksum roll;
  roll.update(p, 100);
  // After step i the window covers bytes i + 1 to i + 100, so the last step, i = 199, ends at byte
  // 299. The ASSERT stops at the first difference, since a wrong rolling state would carry into
  // later steps.
  for (size_t i = 0; i + 100 < data.size(); ++i) {
    roll.rotate(p[i], p[i + 100]);
    RSRollingChecksum fresh;
    fresh.update(p + i + 1, 100);
    ASSERT_EQ(roll.digest(), fresh.digest()) << i;
  }
  // The window starts at byte 200 here; dropping that byte without adding another leaves the 99
  // bytes from 201 on.
  roll.roll_out(p[200]);
  RSRollingChecksum fresh;
  fresh.update(p + 201, 99);
  EXPECT_EQ(roll.digest(), fresh.digest());
  EXPECT_EQ(roll.size(), 99u);
}

TEST_F(FormatTest, SmallInputs) {
  // Empty input: the header alone, magic and end, MD4 of nothing.
  MakeFile("empty", "");
  MakeFile("abc", "abc");
  ASSERT_EQ(Sign("empty", "empty.sig"), 0);
  EXPECT_EQ(Hex(ReadHost("empty.sig")), Hex(kSigHeader));
  {
    SimpleFileReader r;
    ustring md4;
    r.setFile(P("empty"));
    r.setHashString(md4);
    r.setDelta(P("empty.delta"), P("empty.sig"));
    r.setCopyFile(P("empty.copy"));
    ASSERT_EQ(r.readFile(), 0);
    EXPECT_STREQ(md4.c_str_utf8(), "31d6cfe0d16ae931b73c59d7e0c089c0");
    EXPECT_EQ(Hex(ReadHost("empty.delta")), Hex(kDeltaMagic + '\0'));
    EXPECT_TRUE(HostExists("empty.copy"));
    EXPECT_EQ(r.getProcessedSize(), 0u);
  }
  // Shorter than a block: one short record, and against the empty basis one literal.
  ASSERT_EQ(Sign("abc", "abc.sig"), 0);
  std::string sig = ReadHost("abc.sig");
  // The 12-byte header plus one record: a 4-byte weak sum and 8 bytes of MD4.
  ASSERT_EQ(sig.size(), 24u);
  EXPECT_EQ(Hex(sig.substr(12, 4)), "03040183");
  EXPECT_EQ(Hex(sig.substr(16)), "a448017aaf21d852");  // MD4("abc") begins so
  ASSERT_EQ(Delta("abc", "empty.sig", "abc.delta"), 0);
  // Opcode 0x03 is a literal of 3 bytes with no length field, and the zero byte ends the delta.
  EXPECT_EQ(ReadHost("abc.delta"), kDeltaMagic + Bytes({0x03}) + "abc" + '\0');
  // Against its own signature too: the short last block is never matched.
  ASSERT_EQ(Delta("abc", "abc.sig", "abc2.delta"), 0);
  EXPECT_EQ(ReadHost("abc2.delta"), kDeltaMagic + Bytes({0x03}) + "abc" + '\0');
}

// Neighbouring block matches must join into one copy, while a tail shorter than 2048 bytes becomes
// a literal although the basis holds the same bytes.
TEST_F(FormatTest, BasisEqualInputGivesOneCopy) {
  struct Case {
    size_t size;
    std::vector<Cmd> cmds;
  } cases[] = {
      {4 * 2048, {Copy(0, 4 * 2048)}},
      {4 * 2048 + 100, {Copy(0, 4 * 2048), Lit(100)}},
      {3 * 1048576 + 5, {Copy(0, 3 * 1048576), Lit(5)}},  // runs stay open across chunks
  };
  for (const auto& c : cases) {
    MakeFile("basis", RandomBytes(c.size, 11));
    ASSERT_EQ(Sign("basis", "basis.sig"), 0);
    ASSERT_EQ(Delta("basis", "basis.sig", "d"), 0);
    EXPECT_EQ(Commands("d"), c.cmds) << c.size;
  }
  std::string d = ReadHost("d");
  EXPECT_EQ(Hex(d.substr(0, 4)), "72730236");
}

TEST_F(FormatTest, InsertionsMatchesAndTheLastBlock) {
  const size_t bs = 2048;
  // 3 * 1048576 / 2048 gives 1536 full blocks that can match; the remaining 777 bytes form a short
  // block that cannot.
  std::string basis = RandomBytes(3 * 1048576 + 777, 21);
  std::string b4 = RandomBytes(4 * bs, 22);
  struct Case {
    const char* name;
    std::string basis, input;
    std::vector<Cmd> cmds;
  } cases[] = {
      // A few bytes inserted at the start of a long unchanged basis: copies also across the
      // 1 MiB chunk boundaries, the short tail as a literal.
      {"insert", basis, "xyz" + basis, {Lit(3), Copy(0, (basis.size() / bs) * bs), Lit(777)}},
      // A match that reaches the basis's last block ends there; the next window starts anew.
      {"wrap", b4, b4 + b4.substr(0, 2 * bs), {Copy(0, 4 * bs), Copy(0, 2 * bs)}},
      // A changed byte inside a block: literal for that block, copies around it.
      {"change", b4, b4.substr(0, bs) + std::string(1, static_cast<char>(b4[bs] ^ 1)) + b4.substr(bs + 1),
       {Copy(0, bs), Lit(bs), Copy(2 * bs, 2 * bs)}},
      // Blocks moved around.
      {"swap", b4, b4.substr(2 * bs) + b4.substr(0, 2 * bs), {Copy(2 * bs, 2 * bs), Copy(0, 2 * bs)}},
  };
  for (const auto& c : cases) {
    MakeFile("basis", c.basis);
    MakeFile("input", c.input);
    ASSERT_EQ(Sign("basis", "basis.sig"), 0);
    ASSERT_EQ(Delta("input", "basis.sig", "d"), 0) << c.name;
    EXPECT_EQ(Commands("d"), c.cmds) << c.name;
    // The command lists hold no literal bytes, so patching is what checks the content.
    ASSERT_EQ(Patch("d", "basis", "out"), 0) << c.name;
    // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of a failure message.
    EXPECT_TRUE(ReadHost("out") == c.input) << c.name;
  }
}

// A block size of 0 and a hash length of 0 or 17 fall back to 2048 and 8. An MD4 sum has 16 bytes,
// so 16 is the longest usable length, and the last row shows it is accepted.
TEST_F(FormatTest, SignatureSizesOutOfRangeKeepTheDefaults) {
  MakeFile("f", "x");
  struct Case {
    uint32_t bs, hs;
    std::string header;
  } cases[] = {
      {0, 8, kSigHeader},
      {2048, 0, kSigHeader},
      {2048, 17, kSigHeader},
      {0, 17, kSigHeader},
      {512, 16, Bytes({0x72, 0x73, 0x01, 0x36, 0, 0, 2, 0, 0, 0, 0, 16})},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Sign("f", "f.sig", c.bs, c.hs), 0);
    std::string sig = ReadHost("f.sig");
    EXPECT_EQ(Hex(sig.substr(0, 12)), Hex(c.header)) << c.bs << "," << c.hs;
    // The one-byte input gives a single record of 4 bytes plus the hash length, so 24 bytes in
    // total for length 8 and 32 for 16. Index 11 is the low byte of the big-endian length field.
    EXPECT_EQ(sig.size(), 12 + 4 + static_cast<size_t>(static_cast<unsigned char>(c.header[11])));
  }
}

// The flag is nonzero before reading starts, so none of the 5000 bytes is processed, yet the
// outputs are still well formed: an empty copy, a signature header without records, and a delta of
// magic and end.
TEST_F(FormatTest, AbortBeforeReadFileLeavesMinimalOutputs) {
  MakeFile("in", RandomBytes(5000, 3));
  MakeFile("empty", "");
  ASSERT_EQ(Sign("empty", "basis.sig"), 0);
  int flag = 1;
  SimpleFileReader r;
  ustring md4;
  r.setAbortFlag(&flag);
  r.setFile(P("in"));
  r.setCopyFile(P("copy"));
  r.setHashString(md4);
  r.setSignature(P("sig"), 2048, 8);
  r.setDelta(P("delta"), P("basis.sig"));
  EXPECT_EQ(r.readFile(), FileReader::ERROR_ABORT);
  EXPECT_EQ(r.getProcessedSize(), 0u);
  EXPECT_TRUE(HostExists("copy"));
  EXPECT_EQ(ReadHost("copy"), "");
  EXPECT_EQ(Hex(ReadHost("sig")), Hex(kSigHeader));
  EXPECT_EQ(Hex(ReadHost("delta")), Hex(kDeltaMagic + '\0'));
}

// Trouble with the reader's own input gives ERROR_ARGUMENT or ERROR_SYSTEM_CALL; trouble in an
// output, or in loading the basis signature, gives ERROR_HANDLER_CALL.
TEST_F(FormatTest, ReaderFailures) {
  MakeFile("in", "data");
  // The explicit length of 12 is needed because construction from a plain literal would stop at
  // the first zero byte. The 12-byte headers spoil one field each: the last magic byte, the block
  // size (0) or the hash length (0x11 = 17).
  MakeFile("bad.sig", std::string("\x72\x73\x01\x46\0\0\x08\0\0\0\0\x08", 12));
  MakeFile("zero.sig", std::string("\x72\x73\x01\x36\0\0\0\0\0\0\0\x08", 12));
  MakeFile("hash.sig", std::string("\x72\x73\x01\x36\0\0\x08\0\0\0\0\x11", 12));
  MakeFile("short.sig", "\x72\x73\x01");
  {
    SimpleFileReader r;
    EXPECT_EQ(r.readFile(), FileReader::ERROR_ARGUMENT);
  }
  {
    SimpleFileReader r;
    r.setFile(P("missing"));
    EXPECT_EQ(r.readFile(), FileReader::ERROR_SYSTEM_CALL);
  }
  struct Case {
    const char* sig;
    const char* diagnostic;
  } cases[] = {{"bad.sig", "invalid signature header"},
               {"zero.sig", "invalid signature block size"},
               {"hash.sig", "invalid signature hash size"},
               {"short.sig", ""},
               {"missing.sig", "CreateFile: Error Code"}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Delta("in", c.sig, "d"), FileReader::ERROR_HANDLER_CALL) << c.sig;
    std::string err = testing::internal::GetCapturedStderr();
    // The empty diagnostic of short.sig is found at position 0, so that row checks the result code
    // alone.
    EXPECT_NE(err.find(c.diagnostic), std::string::npos) << c.sig << ": " << err;
  }
  // The output of a second copy handler in a folder that does not exist: the pass fails.
  SimpleFileReader r;
  r.setFile(P("in"));
  r.setCopyFile(P("nofolder\\copy"));
  EXPECT_EQ(r.readFile(), FileReader::ERROR_HANDLER_CALL);
}

}  // namespace

namespace {

// A full disk under every output: the pass fails, with the write's error on standard error.
TEST_F(FormatTest, FullDiskIsAFailure) {
  // Writes to /dev/full fail with ENOSPC, so the link behaves like a file on a full disk.
  if (symlink("/dev/full", Host("full").c_str()) != 0) GTEST_SKIP() << "no symlink";
  MakeFile("in", RandomBytes(5000, 1));
  MakeFile("empty", "");
  ASSERT_EQ(Sign("empty", "empty.sig"), 0);
  const char* kinds[] = {"copy", "signature", "delta"};
  for (const char* kind : kinds) {
    SimpleFileReader r;
    r.setFile(P("in"));
    if (std::string(kind) == "copy") r.setCopyFile(P("full"));
    if (std::string(kind) == "signature") r.setSignature(P("full"), 2048, 8);
    if (std::string(kind) == "delta") r.setDelta(P("full"), P("empty.sig"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.readFile(), FileReader::ERROR_HANDLER_CALL) << kind;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error Code 112"), std::string::npos) << kind << ": " << err;
  }
  // The patch's new file and its reverse delta likewise.
  MakeFile("basis", "0123456789");
  // After the magic, 0x45 with start 0 and length 0x0A copies all ten basis bytes, and the zero
  // byte ends the delta.
  MakeFile("delta", std::string("\x72\x73\x02\x36\x45\x00\x0A\x00", 8));
  testing::internal::CaptureStderr();
  // The result code depends on the output: a failed write of the new file is a handler error, one
  // of the reverse delta a system call error.
  EXPECT_EQ(Patch("delta", "basis", "full"), FileReader::ERROR_HANDLER_CALL);
  EXPECT_EQ(Patch("delta", "basis", "out", "full"), FileReader::ERROR_SYSTEM_CALL);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error Code 112"), std::string::npos) << err;
}

}  // namespace
