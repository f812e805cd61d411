/*
 * Feeds hand-built deltas to DeltaFileReader and checks the rebuilt file, the result codes and the
 * diagnostics on standard error. A delta is put together as magic, encoded commands and end byte,
 * and malformed ones have a piece changed, cut or left out. The fixture's Patch applies it to a
 * basis written beforehand. Other tests compare the MD4 and signature with those of a separate
 * SimpleFileReader pass, check how insertSameBlock settles overlaps, and check reverse deltas both
 * by their commands and by applying them.
 */
#include <cstring>

#include "rsapi_fixture.h"

namespace {

using PatchTest = RsapiTest;

const std::string kMagic = "\x72\x73\x02\x36";

// Knows nothing of the basis, so the table can ask for copies beyond its end.
std::string CopyCmd(uint64_t start, uint64_t length) {
  uint8_t out[17];
  size_t n = RSConstant::encodeCopy(out, start, length);
  return std::string(reinterpret_cast<char*>(out), n);
}
std::string LitCmd(const std::string& data) {
  // One opcode and a length field of up to 8 bytes; the data is appended after them.
  uint8_t out[9];
  size_t n = RSConstant::encodeLiteral(out, data.size());
  return std::string(reinterpret_cast<char*>(out), n) + data;
}
const std::string kEnd(1, '\0');

// In the second row, "ab", four bytes from offset 3 and one from offset 0 give ab + 3456 + 0.
// Opcode 0x4A wants two 2-byte operands and finds one byte, so operand 1 fails; 0x46 takes 01 as
// its start and lacks half of its 2-byte length. A copy of 3 bytes from offset 8 finds only 2 in
// the ten-byte basis, hence return code = 2.
TEST_F(PatchTest, DeltaTable) {
  const std::string basis = "0123456789";
  MakeFile("basis", basis);
  struct Case {
    const char* name;
    // One row keeps "\x05" and "abc" as separate literals because a hex escape would run on
    // through a, b and c, which are hex digits too.
    std::string delta;
    int result;
    std::string out;         // when result is 0
    const char* diagnostic;  // part of standard error
  } cases[] = {
      {"empty", kMagic + kEnd, 0, "", ""},
      {"literal and copy", kMagic + LitCmd("ab") + CopyCmd(3, 4) + CopyCmd(0, 1) + kEnd, 0, "ab34560", ""},
      {"zero-length copy", kMagic + CopyCmd(2, 0) + LitCmd("x") + kEnd, 0, "x", ""},
      {"copy to the basis end", kMagic + CopyCmd(8, 2) + kEnd, 0, "89", ""},
      {"wrong magic", "\x72\x73\x01\x36" + kEnd, FileReader::ERROR_FILE_FORMAT, "", "invalid patch file (72730136)"},
      {"shorter than the magic", "\x72\x73", FileReader::ERROR_SYSTEM_CALL, "", "fd_bio_read<int>"},
      {"cut before end", kMagic + LitCmd("ab"), FileReader::ERROR_SYSTEM_CALL, "", "expect command byte"},
      {"cut in operand 1", kMagic + "\x4A\x01", FileReader::ERROR_SYSTEM_CALL, "", "expect parameter 1 with 2 bytes"},
      {"cut in operand 2", kMagic + "\x46\x01\x02", FileReader::ERROR_SYSTEM_CALL, "",
       "expect parameter 2 with 2 bytes"},
      {"cut in literal", kMagic + "\x05" + "abc", FileReader::ERROR_SYSTEM_CALL, "", "fd_bio_read: offset = 1"},
      {"copy past the end", kMagic + CopyCmd(8, 3) + kEnd, FileReader::ERROR_SYSTEM_CALL, "",
       "fd_read: length = 3, return code = 2"},
      {"copy far past the end", kMagic + CopyCmd(1000, 1) + kEnd, FileReader::ERROR_SYSTEM_CALL, "", "fd_read"},
  };
  for (const auto& c : cases) {
    MakeFile("delta", c.delta);
    testing::internal::CaptureStderr();
    int rc = Patch("delta", "basis", "out");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(ReadHost("out"), c.out) << c.name;
    }
    // An empty diagnostic is found at position 0, so rows that expect success pass here whatever
    // was printed.
    EXPECT_NE(err.find(c.diagnostic), std::string::npos) << c.name << ": " << err;
    if (*c.diagnostic) {
      EXPECT_NE(err.find("api ("), std::string::npos) << c.name << ": " << err;
    }
  }
  // The end byte after the opcode makes the delta complete, so the refusal comes from the opcode
  // and not from a cut file.
  for (int op = 0x55; op <= 0xFF; ++op) {
    MakeFile("delta", kMagic + std::string(1, static_cast<char>(op)) + kEnd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Patch("delta", "basis", "out"), FileReader::ERROR_FILE_FORMAT) << op;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unexpected kind: 3"), std::string::npos);
  }
}

TEST_F(PatchTest, ArgumentsAndMissingFiles) {
  MakeFile("basis", "b");
  MakeFile("delta", kMagic + kEnd);
  // Neither setFile nor setNewFile is called, so readFile has nothing to work on.
  DeltaFileReader none;
  testing::internal::CaptureStderr();
  EXPECT_EQ(none.readFile(), FileReader::ERROR_ARGUMENT);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("invalid arguments"), std::string::npos);
  EXPECT_EQ(Patch("missing", "basis", "out"), FileReader::ERROR_SYSTEM_CALL);
  EXPECT_EQ(Patch("delta", "missing", "out"), FileReader::ERROR_SYSTEM_CALL);
  // Delta and basis are both valid here, so the nonzero flag is what ends the pass.
  int flag = 1;
  DeltaFileReader r;
  r.setFile(P("delta"), P("basis"));
  r.setNewFile(P("out"));
  r.setAbortFlag(&flag);
  EXPECT_EQ(r.readFile(), FileReader::ERROR_ABORT);
  EXPECT_EQ(ReadHost("out"), "");
}

// Commands above one chunk reach the handlers piece by piece; the new file, its MD4 and its
// signature come out as those of the same bytes read in one pass.
TEST_F(PatchTest, LargeCommandsAndTheOutputsOfOnePass) {
  // The odd sizes make commands end inside signature blocks. The literal has 1024 * 2048 + 3
  // bytes, so the block at offset 2097152 takes 3 bytes from the literal and 2045 from the copy;
  // its sums must carry on from one command to the next.
  const std::string basis = RandomBytes(3 * 1048576 + 10, 5);
  const std::string lit = RandomBytes(2 * 1048576 + 3, 6);
  MakeFile("basis", basis);
  MakeFile("delta", kMagic + LitCmd(lit) + CopyCmd(7, basis.size() - 7) + LitCmd("tail") + kEnd);
  ustring md4;
  ASSERT_EQ(Patch("delta", "basis", "out", "", &md4, "out.sig"), 0);
  const std::string expect = lit + basis.substr(7) + "tail";
  ASSERT_TRUE(ReadHost("out") == expect);
  MakeFile("expect", expect);
  SimpleFileReader r;
  ustring md4_expect;
  r.setFile(P("expect"));
  r.setHashString(md4_expect);
  // Must use the block size and hash length that Patch sets, or the two signatures could not be
  // equal.
  r.setSignature(P("expect.sig"), 2048, 8);
  ASSERT_EQ(r.readFile(), 0);
  EXPECT_STREQ(md4.c_str_utf8(), md4_expect.c_str_utf8());
  EXPECT_TRUE(ReadHost("out.sig") == ReadHost("expect.sig"));
}

// A Block is a basis region (start, length) and its place in the new file (new_start). The list
// stays sorted by start without overlaps: the longer block stays whole, and at equal length the
// one that starts first. Cutting a block's front moves new_start along, so {5, 10, 50} next to {0,
// 10, 0} loses 5 bytes and becomes {10, 5, 55}; cutting its end leaves new_start alone.
TEST(InsertSameBlock, OverlapTable) {
  struct Case {
    const char* name;
    std::vector<Block> insert;
    std::vector<Block> expect;
  } cases[] = {
      {"sorted", {{10, 5, 0}, {0, 5, 5}}, {{0, 5, 5}, {10, 5, 0}}},
      {"same region twice: the longer stays", {{0, 10, 0}, {0, 20, 30}}, {{0, 20, 30}}},
      {"same start, shorter second", {{0, 20, 0}, {0, 10, 30}}, {{0, 20, 0}}},
      {"contained", {{0, 20, 0}, {5, 5, 40}}, {{0, 20, 0}}},
      {"equal lengths: the first stays whole", {{0, 10, 0}, {5, 10, 50}}, {{0, 10, 0}, {10, 5, 55}}},
      {"longer second shortens the first", {{0, 10, 0}, {5, 20, 50}}, {{0, 5, 0}, {5, 20, 50}}},
      {"inserted before, overlapping", {{5, 10, 50}, {0, 10, 0}}, {{0, 10, 0}, {10, 5, 55}}},
      {"swallows several", {{2, 2, 0}, {6, 2, 0}, {0, 10, 100}}, {{0, 10, 100}}},
  };
  for (const auto& c : cases) {
    std::vector<Block> list;
    for (const auto& b : c.insert) insertSameBlock(list, b);
    // Has to be an ASSERT, as the loop below indexes expect by the size of list.
    ASSERT_EQ(list.size(), c.expect.size()) << c.name;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].start, c.expect[i].start) << c.name << " " << i;
      EXPECT_EQ(list[i].length, c.expect[i].length) << c.name << " " << i;
      EXPECT_EQ(list[i].new_start, c.expect[i].new_start) << c.name << " " << i;
    }
  }
}

// Copies in a reverse delta take their offsets from the new file. In "same region" the longer copy
// lands after 2048 + 2 bytes, hence 2050. In "gaps" basis bytes 100 to 149 sit at 0 and those from
// 9000 on at 50, so literals must supply bytes 0 to 99 and 150 to 8999.
TEST_F(PatchTest, ReverseDeltaCommands) {
  const std::string basis = RandomBytes(10000, 9);
  MakeFile("basis", basis);
  struct Case {
    const char* name;
    std::string delta;
    std::vector<Cmd> reverse;
  } cases[] = {
      // Two copies of one region: one copy, the longer one (at its place in the new file).
      {"same region", kMagic + CopyCmd(0, 2048) + LitCmd("xy") + CopyCmd(0, 4096) + kEnd,
       {Copy(2050, 4096), Lit(10000 - 4096)}},
      // Basis bytes no copy uses come out as literals.
      {"gaps", kMagic + CopyCmd(100, 50) + CopyCmd(9000, 1000) + kEnd,
       {Lit(100), Copy(0, 50), Lit(9000 - 150), Copy(50, 1000)}},
      // A new file that copies nothing: one literal of the whole basis.
      {"no copy", kMagic + LitCmd("new") + kEnd, {Lit(10000)}},
  };
  for (const auto& c : cases) {
    MakeFile("delta", c.delta);
    ASSERT_EQ(Patch("delta", "basis", "new", "reverse"), 0) << c.name;
    EXPECT_EQ(Commands("reverse"), c.reverse) << c.name;
    // The reverse delta applied to the new file gives the basis back.
    ASSERT_EQ(Patch("reverse", "new", "back"), 0) << c.name;
    EXPECT_TRUE(ReadHost("back") == basis) << c.name;
  }
}

}  // namespace
