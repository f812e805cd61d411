/*
 * Tests the 148-byte command packet from both ends: CommandHandler::set builds it in wire order,
 * and get checks it and turns it back in place into host order. Tests on the fixture class first
 * call Use to fix the three random words that set draws, which makes header, checksum and
 * ciphertext repeatable. The results are then compared with hand-worked sums, with the packet
 * after a byte is changed, or with packets loaded from a text file. The remaining tests cover the
 * MD5 string helper, packet comparison and the random source itself, and need no fixed words.
 */
#include "command.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using LibPunch::CMD_GET_ADDRESS;
using LibPunch::CMD_OTHER;
using LibPunch::COMMAND_CODE;
using LibPunch::COMMAND_OPTION;
using LibPunch::command_t;
using LibPunch::CommandHandler;
using LibPunch::OPT_ENCRYPTED;
using LibPunch::OPT_NONE;

// Hands out the given words, one per draw, for the packets a test builds.
class FixedRandom : public ::testing::Test {
 protected:
  // Needs at least one word, since the draw takes its index modulo the list's size. With three
  // words a fourth draw starts again at the first.
  void Use(std::vector<int> words) {
    auto queue = std::make_shared<std::vector<int>>(std::move(words));
    auto next = std::make_shared<size_t>(0);
    // The list and the position are held through shared pointers, so copies of this callable go on
    // from one common position instead of each starting over.
    LibPunch::SetMyRandSource([queue, next] { return (*queue)[(*next)++ % queue->size()]; });
  }
  // The source is global to the library, so it is cleared here to keep one test's words out of the
  // next test.
  void TearDown() override { LibPunch::SetMyRandSource(nullptr); }
};

// Copies the packet's raw memory, so that comparing two results covers each field in its stored
// byte order and the whole data area, not just the counted bytes.
std::vector<unsigned char> Bytes(const command_t& p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&p);
  return std::vector<unsigned char>(b, b + sizeof p);
}

struct FixturePacket {
  std::string name;
  int r1 = 0, r2 = 0, r3 = 0;
  std::vector<unsigned char> bytes;
};

// Each line holds a name, three decimal words and the packet in hex. A file that can't be opened
// gives an empty list, which shows up as a failure in Fixture.
std::vector<FixturePacket> LoadFixture() {
  std::ifstream in(std::string(LIBPUNCH_FIXTURE_DIR) + "/command_packets.txt");
  std::vector<FixturePacket> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    FixturePacket f;
    std::string hex;
    ls >> f.name >> f.r1 >> f.r2 >> f.r3 >> hex;
    // Takes two digits at a time, so "CB00" becomes 0xCB, 0x00. An odd last digit is dropped, and
    // a pair that doesn't start with a hex digit makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      f.bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out.push_back(f);
  }
  return out;
}

// The file is read once, on the first call, and the returned reference stays good for the rest of
// the run. An unknown name records a failure and returns an empty packet, so callers must check
// the size before using the bytes.
const FixturePacket& Fixture(const std::string& name) {
  static const std::vector<FixturePacket> all = LoadFixture();
  for (const auto& f : all)
    if (f.name == name) return f;
  static FixturePacket none;
  ADD_FAILURE() << "no fixture packet " << name;
  return none;
}

command_t FromBytes(const std::vector<unsigned char>& b) {
  command_t p;
  memset(&p, 0, sizeof p);
  // Bytes of any other length leave the packet all zero rather than partly filled.
  if (b.size() == sizeof p) memcpy(&p, b.data(), sizeof p);
  return p;
}

TEST_F(FixedRandom, EmptyPlainPacketChecksumIsTheSumOfItsHeaderWords) {
  Use({30000, 12345, 32767});
  command_t p;
  ASSERT_TRUE(CommandHandler::set(p, CMD_OTHER, nullptr, 0, OPT_NONE));
  // The sum is 75115, which wraps to 9579 in 16 bits.
  EXPECT_EQ(ntohs(p.checksum), (1 + 2 + 0 + 30000 + 12345 + 32767) % 65536);
  // compute_checksum works on host-order fields, so a copy is parsed first and p keeps its wire
  // order. The copy already carries its checksum, and the equal result shows that this field is
  // not part of the sum.
  EXPECT_EQ(ntohs(p.checksum), CommandHandler::compute_checksum([&] {
              command_t h = p;
              CommandHandler::parse(h);
              return h;
            }()));
}

TEST_F(FixedRandom, SetThenGetRestoresDataAndHostFields) {
  const char id[] = "relay-id-42";
  for (auto option : {OPT_NONE, OPT_ENCRYPTED}) {
    SCOPED_TRACE(option);
    // The words land in random1, random2 and random3 in the order drawn.
    Use({0x1234, 0x0042, 0x7ABC});
    command_t p;
    ASSERT_TRUE(CommandHandler::set(p, CMD_GET_ADDRESS, id, sizeof id - 1, option));
    EXPECT_EQ(p.version, 1);
    EXPECT_EQ(ntohl(p.code), 1u) << "wire order";
    EXPECT_EQ(ntohs(p.dataLength), sizeof id - 1);
    if (option == OPT_ENCRYPTED) {
      EXPECT_NE(0, memcmp(p.data, id, sizeof id - 1)) << "the data area is enciphered";
    }
    ASSERT_TRUE(CommandHandler::get(p));
    // No ntohl from here on: get has already converted the fields in place.
    EXPECT_EQ(p.code, 1u);
    EXPECT_EQ(p.dataLength, sizeof id - 1);
    EXPECT_EQ(p.option, option);
    EXPECT_EQ(p.random1, 0x1234);
    EXPECT_EQ(p.random2, 0x0042);
    EXPECT_EQ(p.random3, 0x7ABC);
    EXPECT_EQ(0, memcmp(p.data, id, sizeof id - 1));
    // The rest of the 128-byte area must come back as zeros, also after deciphering.
    for (size_t i = sizeof id - 1; i < sizeof p.data; ++i) ASSERT_EQ(p.data[i], 0) << i;
  }
}

TEST_F(FixedRandom, TamperingWithCountedBytesFailsTheCheck) {
  const char id[] = "0123456789";
  const int len = sizeof id - 1;
  struct Case {
    const char* what;
    size_t offset;
  };
  // Every counted header byte, and data bytes within dataLength. The code's upper two bytes
  // fall out of the 16-bit sum, so the format cannot see them change.
  std::vector<Case> cases = {
      {"version", 0},  {"code", 6},     {"code", 7},      {"length", 8},     {"length", 9},
      {"checksum", 10}, {"checksum", 11}, {"option", 12},  {"random1", 14},  {"random1", 15},
      {"random2", 17}, {"random3", 18},  {"data[0]", 20}, {"data[9]", 20 + 9}};
  for (auto option : {OPT_NONE, OPT_ENCRYPTED}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " option " + std::to_string(option));
      Use({100, 200, 300});
      command_t p;
      ASSERT_TRUE(CommandHandler::set(p, CMD_GET_ADDRESS, id, len, option));
      // Flips the lowest bit of one byte of the finished wire image, without recomputing the
      // checksum.
      reinterpret_cast<unsigned char*>(&p)[c.offset] ^= 0x01;
      EXPECT_FALSE(CommandHandler::get(p));
    }
  }
  // A byte past dataLength is not counted when the data area is plain.
  Use({100, 200, 300});
  command_t p;
  ASSERT_TRUE(CommandHandler::set(p, CMD_GET_ADDRESS, id, len, OPT_NONE));
  p.data[len] = 'x';
  p.data[127] = 'y';
  EXPECT_TRUE(CommandHandler::get(p));
}

TEST_F(FixedRandom, DataLengthAbove128IsRefused) {
  char big[129] = {};
  command_t p;
  // A non-zero fill makes any write by a refused set visible in the comparison below.
  memset(&p, 0xAB, sizeof p);
  const std::vector<unsigned char> before = Bytes(p);
  EXPECT_FALSE(CommandHandler::set(p, CMD_GET_ADDRESS, big, 129, OPT_NONE));
  EXPECT_FALSE(CommandHandler::set(p, CMD_GET_ADDRESS, big, -1, OPT_NONE));
  // A null pointer is refused only together with a length; with length 0 it is accepted, as the
  // first test shows.
  EXPECT_FALSE(CommandHandler::set(p, CMD_GET_ADDRESS, nullptr, 5, OPT_NONE));
  EXPECT_EQ(before, Bytes(p)) << "a refused set leaves the packet as it was";

  // Received: a length of 129 with a checksum that would match the first 128 bytes.
  Use({1, 2, 3});
  ASSERT_TRUE(CommandHandler::set(p, CMD_GET_ADDRESS, big, 128, OPT_NONE));
  command_t h = p;
  CommandHandler::parse(h);
  h.dataLength = 129;
  // Summed after the length was changed, so the packet carries the library's own sum for that
  // header and the refusal can't come from a stale checksum.
  uint16_t sum = CommandHandler::compute_checksum(h);
  p.dataLength = htons(129);
  p.checksum = htons(sum);
  EXPECT_FALSE(CommandHandler::get(p));
  // 128 bytes are exactly eight AES blocks, and the data area has no room for a padding block.
  ASSERT_TRUE(CommandHandler::set(p, CMD_GET_ADDRESS, big, 128, OPT_ENCRYPTED));
  EXPECT_TRUE(CommandHandler::get(p)) << "128 bytes are the most, and allowed";
}

// Packets computed apart (fixture/make_command_packets.py: Python's MD5 and the openssl
// command's AES-128-CBC). "one_round" has random1 0x00 (1 MD5 round for key and IV),
// "full" 0xFF (16 rounds for both).
TEST_F(FixedRandom, PacketsEqualTheFixtureComputedApart) {
  struct Case {
    const char* name;
    COMMAND_CODE code;
    COMMAND_OPTION option;
    std::string data;
  };
  std::string all(128, '\0');
  for (int i = 0; i < 128; ++i) all[i] = static_cast<char>(i);
  const std::vector<Case> cases = {
      {"query", CMD_GET_ADDRESS, OPT_ENCRYPTED, "tessary-relay-01"},
      {"answer", CMD_GET_ADDRESS, OPT_ENCRYPTED, std::string("\xCB\x00\x71\x07\x1F\x90", 6)},
      {"plain", CMD_OTHER, OPT_NONE, "abc"},
      {"one_round", CMD_GET_ADDRESS, OPT_ENCRYPTED, "id-with-one-md5-round"},
      {"full", CMD_GET_ADDRESS, OPT_ENCRYPTED, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FixturePacket& f = Fixture(c.name);
    // 20 header bytes and 128 data bytes, whatever the data length. This also stops the test when
    // the named packet was not found.
    ASSERT_EQ(f.bytes.size(), 148u);
    Use({f.r1, f.r2, f.r3});
    command_t p;
    ASSERT_TRUE(CommandHandler::set(p, c.code, c.data.data(), static_cast<int>(c.data.size()),
                                    c.option));
    EXPECT_EQ(f.bytes, Bytes(p));

    // And the other way: the fixture's bytes as received.
    command_t r = FromBytes(f.bytes);
    ASSERT_TRUE(CommandHandler::get(r));
    EXPECT_EQ(r.code, static_cast<uint32_t>(c.code));
    ASSERT_EQ(r.dataLength, c.data.size());
    EXPECT_EQ(0, memcmp(r.data, c.data.data(), c.data.size()));
  }
}

TEST_F(FixedRandom, Md5RoundsFollowRandom1) {
  // The same random2/random3 with random1 0x00 and 0x10 differ only in the IV's rounds,
  // 0x00 and 0x01 only in the key's; all four encipherments differ.
  std::vector<std::string> out;
  // random2 and random3 stay the same, so a difference in output can only come from random1.
  for (unsigned short r1 : {0x00, 0x01, 0x10, 0xFF}) {
    char data[128] = "same plain text";
    ASSERT_TRUE(LibPunch::DataCrypto(data, r1, 0x0001, 0xBEEF, 1));
    // Stored with its full size, because ciphertext may contain zero bytes that would cut a C
    // string short.
    out.emplace_back(data, sizeof data);
    ASSERT_TRUE(LibPunch::DataCrypto(data, r1, 0x0001, 0xBEEF, 0));
    EXPECT_STREQ(data, "same plain text");
  }
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t j = i + 1; j < out.size(); ++j) EXPECT_NE(out[i], out[j]) << i << " " << j;
  // Only the low byte's nibbles count: 0x0100 is 0x0000.
  char a[128] = "x";
  char b[128] = "x";
  ASSERT_TRUE(LibPunch::DataCrypto(a, 0x0000, 7, 9, 1));
  ASSERT_TRUE(LibPunch::DataCrypto(b, 0x0100, 7, 9, 1));
  // Equal output also shows that the upper byte of random1 does not enter the key or IV in some
  // other way.
  EXPECT_EQ(0, memcmp(a, b, sizeof a));
}

// The result is the first 16 of the digest's 32 hex digits. A buffer of 15 is refused, 16 takes
// the digits without a terminator, and 17 has room for the terminator too.
TEST(CommandPacket, Md5StringBoundsAndValue) {
  char out[32];
  EXPECT_EQ(-1, LibPunch::GetMd5String("abc", out, 15));
  EXPECT_EQ(-1, LibPunch::GetMd5String(nullptr, out, 32));
  EXPECT_EQ(-1, LibPunch::GetMd5String("abc", nullptr, 32));
  ASSERT_EQ(0, LibPunch::GetMd5String("abc", out, 17));
  EXPECT_STREQ(out, "900150983cd24fb0");  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72

  // With exactly 16 bytes nothing lands past them.
  char guarded[20];
  memset(guarded, '#', sizeof guarded);
  ASSERT_EQ(0, LibPunch::GetMd5String("abc", guarded, 16));
  EXPECT_EQ(0, memcmp(guarded, "900150983cd24fb0", 16));
  EXPECT_EQ(guarded[16], '#');
}

TEST(CommandPacket, CompareLooksAtVersionCodeLengthAndData) {
  command_t a;
  // Clears the whole data area, because compare also looks past dataLength.
  memset(&a, 0, sizeof a);
  a.version = 1;
  a.code = 1;
  a.dataLength = 3;
  memcpy(a.data, "abc", 3);
  command_t b = a;
  b.random1 = 99;
  b.checksum = 5;
  b.option = 1;
  EXPECT_TRUE(CommandHandler::compare(a, b));
  // Byte 127 lies far beyond the length of 3 and still makes the packets differ.
  b.data[127] = 1;
  EXPECT_FALSE(CommandHandler::compare(a, b));
  // Starts again from an equal copy, so that the code is the only difference.
  b = a;
  b.code = 2;
  EXPECT_FALSE(CommandHandler::compare(a, b));
}

TEST(CommandPacket, MyRandStaysInFifteenBitsAcrossThreads) {
  // Atomic because eight threads may set it. It only ever goes to true, and it is read after all
  // of them have joined.
  std::atomic<bool> bad{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&bad] {
      for (int i = 0; i < 1000; ++i) {
        int v = LibPunch::MyRand();
        if (v < 0 || v > 32767) bad = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
}

}  // namespace
