// The packet header, the command names, the section table and the version check.
#include <cstring>

#include "proto-common.h"
#include "proto-error.h"
#include "proto_test_util.h"

namespace {

// Drives the header, command name, section table and version functions with literal bytes and
// values. Tests that move bytes use a ChannelPair: the code under test works on the channel while
// the test reads or feeds the raw socket at the other end. The expected bytes fix the layout as
// four of magic, one of version, one of command and two of length, high byte first.
struct ReadHeaderResult {
  int r;
  unsigned short len;
  unsigned char cmd, version;
};

// Gives the channel `hex`, ends the raw side when `close_peer`, and reads one header.
ReadHeaderResult GiveAndReadHeader(ChannelPair& p, const char* hex, bool close_peer) {
  // The bytes go out before the close, so the reader still gets them and only then meets the end
  // of the stream.
  p.Give(FromHex(hex));
  if (close_peer) p.ClosePeer();
  ReadHeaderResult h = {0, 0, 0, 0};
  h.r = ProtoReadHeader(p.ch, h.len, h.cmd, h.version);
  return h;
}

}  // namespace

TEST(ProtoHeader, ConnectHeaderBytes) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(0, ProtoWriteHeader(p.ch, 0, SCMD_REQUEST_CONNECT));
  // After the magic, 46 is version 70, 0e is command 14 and 0000 the length.
  EXPECT_EQ("25521814460e0000", ToHex(p.Take(8)));
}

TEST(ProtoHeader, VersionByteAndLengthFollowTheCaller) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  ProtoInit(71);
  ASSERT_EQ(0, ProtoWriteHeader(p.ch, 0x0102, SCMD_TEST_CONN));
  // The version set by ProtoInit outlives this test, so the default is put back for the tests that
  // follow. The header already written keeps 71, seen below as 47.
  ProtoInit(SYNC_PROTO_DEFAULT_VERSION);
  EXPECT_EQ("25521814470b0102", ToHex(p.Take(8)));
}

TEST(ProtoHeader, WriteOnClosedChannelFails) {
  TestChannel ch;
  EXPECT_EQ(ERR_IO, ProtoWriteHeader(ch, 0, SCMD_TEST_CONN));
}

TEST(ProtoHeader, ReadGoodHeaderSetsTenSecondTimeout) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  ReadHeaderResult h = GiveAndReadHeader(p, "25521814 46 0b 0007", false);
  ASSERT_EQ(0, h.r);
  EXPECT_EQ(7, h.len);
  EXPECT_EQ(SCMD_TEST_CONN, h.cmd);
  EXPECT_EQ(70, h.version);
  // ChannelPair starts with a limit of 5, so 10 can only come from the header read.
  EXPECT_EQ(10u, p.ch.timeout());
}

TEST(ProtoHeader, WrongMagicConsumesAllEightBytes) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  // Only the last magic byte differs, 15 for 14. The extra ab after the eight header bytes shows
  // where reading stopped.
  EXPECT_EQ(ERR_PROTO, GiveAndReadHeader(p, "25521815 46 0b 0000 ab", false).r);
  EXPECT_EQ(10u, p.ch.timeout());
  uint8_t next = 0;
  ASSERT_EQ(0, p.ch.ReadByte(&next));
  EXPECT_EQ(0xab, next);
}

TEST(ProtoHeader, ShortHeaderGivesTheChannelCode) {
  // A wrong magic whose connection ends before the eighth byte is the channel's
  // failure, not a protocol error.
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  // Seven bytes arrive: four of magic, then version, command and half of the length.
  EXPECT_EQ(ERR_IO, GiveAndReadHeader(p, "00000000 46 0b 00", true).r);
}

TEST(ProtoHeader, NoMagicKeepsTheTimeout) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ERR_IO, GiveAndReadHeader(p, "2552", true).r);
  // Two bytes do not complete the magic, so the limit stays at 5. With a complete but wrong magic
  // it becomes 10, as tested above.
  EXPECT_EQ(5u, p.ch.timeout());
}

TEST(ProtoHeader, CommandNames) {
  struct {
    int cmd;
    const char* name;
  } cases[] = {
      {0, "Unknown command"},      {1, "SCMD_REQUEST"},        {2, "SCMD_KEEP_ALIVE"},
      {11, "SCMD_TEST_CONN"},      {14, "SCMD_REQUEST_CONNECT"}, {22, "SCMD_REQUEST_SSL_2"},
      {23, "SCMD_PKG_VER_QUERY"},  {24, "SCMD_GET_FOLDER_LIST"}, {25, "Unknown command"},
      {29, "Unknown command"},     {32, "Unknown command"},    {255, "Unknown command"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.name, ProtoCmd2String(static_cast<unsigned char>(c.cmd))) << c.cmd;
  }
}

TEST(ProtoHeader, SectionTable) {
  // Valid ids run from 1 to 53; these are the neighbours on both sides and the largest value a
  // byte holds.
  EXPECT_EQ(nullptr, ProtoGetSecAttr(0));
  EXPECT_EQ(nullptr, ProtoGetSecAttr(54));
  EXPECT_EQ(nullptr, ProtoGetSecAttr(255));
  // Fixed widths of the table; 0 marks a variable section.
  const int widths[54] = {-1, 1, 1, 0, 0, 0, 0, 0, 1, 8, 0, 8, 4, 8, 1, 1, 0, 4, 8,
                          0,  1, 8, 0, 4, 4, 1, 1, 0, 1, 0, 4, 4, 4, 0, 8, 1, 8, 0,
                          4,  4, 0, 0, 4, 4, 4, 4, 4, 2, 2, 4, 4, 0, 8, 0};
  // Starting at 1 skips the -1 in widths, which only makes the index equal the id.
  for (int id = 1; id <= 53; ++id) {
    const SYNC_SECTION_ATTR* a = ProtoGetSecAttr(static_cast<unsigned char>(id));
    // An assert, because the lines below dereference the pointer.
    ASSERT_NE(nullptr, a) << id;
    EXPECT_EQ(id, a->id);
    EXPECT_EQ(widths[id], a->len) << id;
    EXPECT_EQ(widths[id] == 0, a->hasLen) << id;
    // For example, id 9 has width 8 and a head of 1, while id 3 has width 0, hasLen set and a head
    // of 3.
    EXPECT_EQ(widths[id] == 0 ? 3 : 1, a->headLen) << id;
  }
  EXPECT_STREQ("SPROTO_ID_RES", ProtoGetSecAttr(1)->name);
  EXPECT_STREQ("SPROTO_ID_PATCH_TOKEN", ProtoGetSecAttr(53)->name);
}

TEST(ProtoHeader, VersionCheck) {
  struct {
    int v;
    int code;
  } cases[] = {{0, PV_UNSUPPORT_OLD_SERVER}, {69, PV_UNSUPPORT_OLD_SERVER},
               {70, PV_MATCH_SUPPORT},       {71, PV_UNMATCH_SUPPORT},
               {79, PV_UNMATCH_SUPPORT},     {80, PV_UNSUPPORT_OLD_CLIENT},
               {255, PV_UNSUPPORT_OLD_CLIENT}};
  // The rows sit on each side of the limits: below 70 the server is too old, 70 matches, 71 to 79
  // differ but are supported, and from 80 the client is too old.
  for (const auto& c : cases) EXPECT_EQ(c.code, ProtoCheck(c.v)) << c.v;
}

TEST(ProtoHeader, ConnectAndDisconnect) {
  TestChannel ch;
  EXPECT_EQ(-1, ProtoConnect(ch, "no.such.host", 1));
  // Disconnecting succeeds even though the connect before it failed.
  EXPECT_EQ(0, ProtoDisconnect(ch));
  EXPECT_TRUE(ch.IsClosed());
}
