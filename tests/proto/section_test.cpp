// Sections, variable data, strings, the typed records and file bodies in sections.
#include <sys/stat.h>

#include <cstring>
#include <functional>

#include "proto-common.h"
#include "proto-error.h"
#include "proto_test_util.h"

namespace {

// One row of the writer table. The call runs on a channel of its own, so the bytes a row expects
// don't depend on the rows before it.
struct WriteCase {
  const char* what;
  std::function<int(Channel&)> write;
  int result;
  // An empty text means that the peer must receive nothing at all, which is how the refused calls
  // are described.
  const char* bytes;  // hex of what reaches the peer
};

}  // namespace

// A section is one id byte followed either by a big-endian number or by a two-byte length and that
// many bytes. So 258 under id 0x2f gives 2f 01 02, and "bob" under id 3 gives 03 0003 626f62. The
// rows that fail check that an id, the kind of its value and the width of that value are compared
// before the first byte goes out.
TEST(ProtoSection, WriterTable) {
  // The zero in the middle shows that the count decides how much is sent: all three bytes must
  // follow the length 0003.
  char raw[] = {1, 0, 2};
  // The casts on the values matter, because the C++ type selects the width that is written. The
  // same number 1 is accepted for SPROTO_ID_RES as uint8_t and refused as uint32_t.
  const WriteCase cases[] = {
      {"uint8", [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_RES, uint8_t(1)); }, 0,
       "0101"},
      {"uint16", [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_PKG_MAJOR_VERSION, uint16_t(258)); },
       0, "2f0102"},
      {"uint32", [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_ALIVE, uint32_t(30)); }, 0,
       "1e0000001e"},
      {"uint64", [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_VIEW_ID, uint64_t(0x0102030405060708)); },
       0, "240102030405060708"},
      {"raw bytes", [&](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_DELTADATA, raw, 3); }, 0,
       "160003010002"},
      {"string", [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_USER, ustring("bob")); }, 0,
       "030003626f62"},
      {"empty string", [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_PATH, ustring("")); }, 0,
       "070000"},
      {"width differs from the table", [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_RES, uint32_t(1)); },
       ERR_PROTO, ""},
      {"fixed writer on a variable id", [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_USER, uint8_t(1)); },
       ERR_PROTO, ""},
      {"string on a fixed id", [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_ALIVE, ustring("x")); },
       ERR_PROTO, ""},
      {"id 0", [](Channel& c) { return ProtoWriteSection(c, 0, uint8_t(1)); }, ERR_PROTO, ""},
      {"unknown id 54", [](Channel& c) { return ProtoWriteSection(c, 54, uint8_t(1)); }, ERR_PROTO, ""},
      {"null data", [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_DELTADATA, nullptr, 0); },
       ERR_INVAL, ""},
  };
  for (const auto& c : cases) {
    ChannelPair p;
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(c.result, c.write(p.ch)) << c.what;
    Bytes want = FromHex(c.bytes);
    // A row that expects nothing looks at whatever is pending, so a stray id byte from a refused
    // call would show up here.
    EXPECT_EQ(c.bytes, ToHex(want.empty() ? p.Pending() : p.Take(want.size()))) << c.what;
  }
}

// The length field has 16 bits, so 65535 (ff ff) is the largest block that can be described. The
// read of 65537 bytes is the two length bytes plus the data, and it also empties the channel for
// the check after the refusals.
TEST(ProtoSection, VariableDataLimits) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  std::string max(65535, 'm');
  EXPECT_EQ(0, ProtoWriteVarData(p.ch, max.data(), 65535));
  Bytes got = p.Take(65537);
  ASSERT_EQ(65537u, got.size());
  EXPECT_EQ(0xff, got[0]);
  EXPECT_EQ(0xff, got[1]);
  // A length the 16-bit field cannot hold is refused before anything is written, so
  // the peer is never put out of step.
  std::string over(65536, 'o');
  // Cut to 16 bits, 65536 would become length 0, and the peer would then take the data for new
  // sections.
  EXPECT_EQ(ERR_INVAL, ProtoWriteVarData(p.ch, over.data(), 65536));
  EXPECT_EQ(ERR_INVAL, ProtoWriteSection(p.ch, SPROTO_ID_DELTADATA, over.data(), 65536));
  EXPECT_EQ(ERR_INVAL, ProtoWriteVarData(p.ch, max.data(), -1));
  EXPECT_EQ(ERR_INVAL, ProtoWriteVarData(p.ch, nullptr, 0));
  // One check covers the four refused writes, since the first block has already been taken out.
  EXPECT_TRUE(p.Pending().empty());
  char buf[4];
  // Nothing was sent for these two calls to read, so the arguments alone must produce the error.
  EXPECT_EQ(ERR_INVAL, ProtoReadVarData(p.ch, nullptr, 4));
  EXPECT_EQ(ERR_INVAL, ProtoReadVarData(p.ch, buf, 0));
}

// A section reader returns the number of bytes it consumed, including the id and any length field:
// 2 for a uint8, 5 for a uint32, and 1 + 2 + 3 = 6 for the string "SN1". On errors the table also
// fixes how much input is gone, which a caller must know before it reads on from the same channel.
TEST(ProtoSection, ReaderTable) {
  struct Case {
    const char* what;
    const char* input;
    // Each reader turns its result into text, which lets rows with different value types share one
    // table.
    std::function<int(Channel&, std::string&)> read;
    int result;
    // When this is empty the value is not compared, and the row rests on the result and the bytes
    // left over.
    const char* value;
    size_t left;  // bytes of the input the reader must leave unread
  };
  const Case cases[] = {
      {"uint8", "0105", [](Channel& c, std::string& v) {
         uint8_t x = 0; int r = ProtoReadSection(c, SPROTO_ID_RES, x); v = std::to_string(x); return r; },
       2, "5", 0},
      {"uint16", "300102", [](Channel& c, std::string& v) {
         uint16_t x = 0; int r = ProtoReadSection(c, SPROTO_ID_PKG_MINOR_VERSION, x); v = std::to_string(x); return r; },
       3, "258", 0},
      {"uint32", "1100000007", [](Channel& c, std::string& v) {
         uint32_t x = 0; int r = ProtoReadSection(c, SPROTO_ID_FILETIME, x); v = std::to_string(x); return r; },
       5, "7", 0},
      {"uint64", "120000000100000000", [](Channel& c, std::string& v) {
         uint64_t x = 0; int r = ProtoReadSection(c, SPROTO_ID_FILESIZE, x); v = std::to_string(x); return r; },
       9, "4294967296", 0},
      {"string", "1b0003534e31", [](Channel& c, std::string& v) {
         ustring s; int r = ProtoReadSection(c, SPROTO_ID_SERIAL_NUMBER, s); v = s.c_str_utf8(); return r; },
       6, "SN1", 0},
      {"empty string", "1d0000", [](Channel& c, std::string& v) {
         ustring s("old"); int r = ProtoReadSection(c, SPROTO_ID_SERVER_ID, s); v = s.c_str_utf8(); return r; },
       3, "", 0},
      {"string cut at a zero byte, count covers all", "0700046100626364", [](Channel& c, std::string& v) {
         // The length says 4, so the bytes 61 00 62 63 are all consumed and counted (1 + 2 + 4 =
         // 7), although the string ends at the zero. The final 64 lies outside the section and
         // stays.
         ustring s; int r = ProtoReadSection(c, SPROTO_ID_PATH, s); v = s.c_str_utf8(); return r; },
       7, "a", 1},
      {"raw bytes", "160003010002", [](Channel& c, std::string& v) {
         char buf[8]; unsigned len = 0; int r = ProtoReadSection(c, SPROTO_ID_DELTADATA, buf, 8, len);
         v = std::to_string(len); return r; },
       6, "3", 0},
      {"wrong id consumes one byte", "1100000007", [](Channel& c, std::string& v) {
         // The start value 9 must survive, which shows that a failed read leaves the output
         // variable alone. The id byte has been consumed by the time the mismatch is known, so 4
         // of the 5 bytes remain.
         uint32_t x = 9; int r = ProtoReadSection(c, SPROTO_ID_DELTAID, x); v = std::to_string(x); return r; },
       ERR_PROTO, "9", 4},
      {"reader width differs from the table", "0105", [](Channel& c, std::string&) {
         // Both input bytes remain because the id and width are checked against the table before
         // anything is read.
         uint32_t x = 0; return ProtoReadSection(c, SPROTO_ID_RES, x); },
       ERR_PROTO, "", 2},
      {"unknown id", "3601", [](Channel& c, std::string&) {
         uint8_t x = 0; return ProtoReadSection(c, 54, x); },
       ERR_PROTO, "", 2},
      {"raw data over the maximum is left unread", "160004 01020304", [](Channel& c, std::string&) {
         // The limit passed is 3 although the buffer holds 8. The id and the length 4 are
         // consumed, then the reader stops with the four data bytes still in the channel.
         char buf[8]; unsigned len = 0; return ProtoReadSection(c, SPROTO_ID_DELTADATA, buf, 3, len); },
       ERR_PROTO, "", 4},
  };
  for (const auto& c : cases) {
    ChannelPair p;
    ASSERT_TRUE(p.ok());
    Bytes in = FromHex(c.input);
    p.Give(in);
    // With the peer closed, a read beyond the input ends in an error and need not wait for more
    // data.
    p.ClosePeer();
    std::string value;
    EXPECT_EQ(c.result, c.read(p.ch, value)) << c.what;
    if (*c.value) {
      EXPECT_EQ(c.value, value) << c.what;
    }
    // What is left must be exactly the tail of the input.
    if (c.left > 0) {
      // Reading the leftover both checks its content and empties the channel, so the single-byte
      // read below must find the end of the stream.
      Bytes rest(c.left);
      ASSERT_EQ(0, p.ch.Read(reinterpret_cast<char*>(rest.data()), c.left)) << c.what;
      EXPECT_EQ(ToHex(Bytes(in.end() - c.left, in.end())), ToHex(rest)) << c.what;
    }
    uint8_t extra = 0;
    EXPECT_NE(0, p.ch.ReadByte(&extra)) << c.what << ": read past its section";
  }
}

// Strings have a lower limit than raw data: 8192 bytes. One byte more is refused after the id and
// length are consumed, with the target string unchanged and the text still unread.
TEST(ProtoSection, OverLongStringIsLeftUnread) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  std::string data(8193, 'q');
  Bytes in = Concat({FromHex("070000"), TextBytes(data)});
  // The header was built with length 0; these two bytes patch in 0x2001, which is 8193 in
  // big-endian order.
  in[1] = 0x20;
  in[2] = 0x01;  // 8193
  p.Give(in);
  ustring s("kept");
  EXPECT_EQ(ERR_PROTO, ProtoReadSection(p.ch, SPROTO_ID_PATH, s));
  EXPECT_STREQ("kept", s.c_str_utf8());
  std::string rest(8193, '\0');
  ASSERT_EQ(0, p.ch.Read(&rest[0], rest.size()));
  EXPECT_EQ(data, rest);
}

// The limit itself is allowed. Length 0x2000 is 8192, and the result adds the three bytes of id
// and length.
TEST(ProtoSection, LongestStringIsRead) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  std::string data(8192, 'r');
  p.Give(Concat({FromHex("072000"), TextBytes(data)}));
  ustring s;
  EXPECT_EQ(3 + 8192, ProtoReadSection(p.ch, SPROTO_ID_PATH, s));
  EXPECT_EQ(8192u, s.length());
}

TEST(ProtoSection, Utf16StringsTravelAsUtf8) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  // ProtoWriteString puts out no id, just the length and the text. Each accented letter takes two
  // bytes in UTF-8 and the t takes one, so three UTF-16 units become 5 bytes, 7 with the length.
  EXPECT_EQ(0, ProtoWriteString(p.ch, std::u16string(u"\u00e9t\u00e9")));
  EXPECT_EQ("0005c3a974c3a9", ToHex(p.Take(7)));
  // An unpaired surrogate does not convert: it goes as the empty string.
  EXPECT_EQ(0, ProtoWriteString(p.ch, std::u16string(1, char16_t(0xd800))));
  EXPECT_EQ("0000", ToHex(p.Take(2)));
  p.Give(FromHex("0005c3a974c3a9"));
  std::u16string back;
  // Unlike the section readers, this result counts the text bytes alone and leaves out the two
  // bytes of length.
  EXPECT_EQ(5, ProtoReadString(p.ch, back));
  EXPECT_EQ(std::u16string(u"\u00e9t\u00e9"), back);
}

// ------------------------------------------------------------------ records

TEST(ProtoSection, ObjectMetadataBytesAndBack) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  ObjectMetadata m;
  m.size = 5;
  m.mtime = 7;
  ASSERT_EQ(0, ProtoWriteObjectMetadata(p.ch, m));
  // Size takes 1 + 8 bytes, mtime 1 + 4 and the empty hash 1 + 2, which makes 17. The hash section
  // is sent even when there is no hash, because the reader expects all three in this order.
  Bytes bytes = p.Take(17);
  EXPECT_EQ("120000000000000005" "1100000007" "100000", ToHex(bytes));
  m.hash = "abc";
  ASSERT_EQ(0, ProtoWriteObjectMetadata(p.ch, m));
  // Bytes taken from the peer end are given back to the same channel, so one pair serves as a loop
  // for writing and reading. The three letters of the hash raise the count from 17 to 20.
  p.Give(p.Take(20));
  ObjectMetadata back;
  EXPECT_EQ(0, ProtoReadObjectMetadata(p.ch, back));
  EXPECT_EQ(5u, back.size);
  EXPECT_EQ(7u, back.mtime);
  EXPECT_STREQ("abc", back.hash.c_str_utf8());
}

// The version travels as dotted text and not as three numbers: id 0x29, length 8, then the 8
// characters, 11 bytes in all.
TEST(ProtoSection, ProtocolVersionBytes) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  ProtocolVersion v;
  v.major = 3;
  v.minor = 1;
  v.build = 3320;
  ASSERT_EQ(0, ProtoWriteProtocolVersion(p.ch, v));
  EXPECT_EQ("290008" + ToHex(TextBytes("3.1.3320")), ToHex(p.Take(11)));
}

// Each text is read both as a protocol version and as a filter version, which share the format and
// differ in section id. The longest accepted text is 32 bytes: "1.2.", 27 zeros and a 3, where the
// padding doesn't change the last number. The 33-byte text begins with a well-formed 1.2.3, so it
// is its length that gets it refused.
TEST(ProtoSection, VersionTextTable) {
  struct {
    const char* what;
    std::string text;
    int result;
    uint32_t major, minor, build;
  } cases[] = {
      {"three numbers", "7.0.12", 0, 7, 0, 12},
      {"two numbers", "1.2", ERR_PROTO, 0, 0, 0},
      {"not a number", "a.b.c", ERR_PROTO, 0, 0, 0},
      {"32 bytes", "1.2." + std::string(27, '0') + "3", 0, 1, 2, 3},
      {"33 bytes is not parsed", "1.2.3" + std::string(28, ' '), ERR_PROTO, 0, 0, 0},
  };
  for (const auto& c : cases) {
    for (int filter = 0; filter < 2; ++filter) {
      ChannelPair p;
      ASSERT_TRUE(p.ok());
      // The high byte of the length can be a constant 0 because every text in the table is far
      // shorter than 256 bytes.
      Bytes sec = {static_cast<uint8_t>(filter ? SPROTO_ID_FILTER_VERSION : SPROTO_ID_PROTO_VERSION_2),
                   0, static_cast<uint8_t>(c.text.size())};
      p.Give(Concat({sec, TextBytes(c.text)}));
      p.ClosePeer();
      uint32_t a = 0, b = 0, d = 0;
      int r;
      if (filter) {
        FilterVersion v;
        r = ProtoReadFilterVersion(p.ch, v);
        a = v.major, b = v.minor, d = v.build;
      } else {
        ProtocolVersion v;
        r = ProtoReadProtocolVersion(p.ch, v);
        a = v.major, b = v.minor, d = v.build;
      }
      EXPECT_EQ(c.result, r) << c.what;
      // The numbers in the failing rows are placeholders, so they are compared only after a
      // successful read.
      if (c.result == 0) {
        EXPECT_EQ(c.major, a) << c.what;
        EXPECT_EQ(c.minor, b) << c.what;
        EXPECT_EQ(c.build, d) << c.what;
      }
    }
  }
}

// Three records are written back to back with nothing between them. They must be read in the same
// order, since each reader insists on the id of its own first section.
TEST(ProtoSection, ViewAndObjectIdRoundTrip) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  View v;
  v.view_id = 42;
  v.is_ro = true;
  v.name = "Docs";
  ObjectID id;
  id.sync_id = 9;
  id.path = "/a/b";
  CommonAttributeBlock attr;
  attr.mtime = 1234;
  ASSERT_EQ(0, ProtoWriteView(p.ch, v));
  ASSERT_EQ(0, ProtoWriteObjectId(p.ch, id));
  ASSERT_EQ(0, ProtoWriteCommonAttributeBlock(p.ch, attr));
  // The terms follow the sections: view id, "Docs", sync id, "/a/b" and mtime. Numbers take 1 + 8
  // or 1 + 4 bytes, and each four-letter text takes 1 + 2 + 4.
  Bytes wire = p.Take(9 + 7 + 9 + 7 + 5);
  EXPECT_EQ("24000000000000002a" "25000444" "6f6373" "090000000000000009" "0700042f612f62" "11000004d2",
            ToHex(wire));
  p.Give(wire);
  View vb;
  ObjectID ib;
  CommonAttributeBlock ab;
  EXPECT_EQ(0, ProtoReadView(p.ch, vb));
  EXPECT_EQ(0, ProtoReadObjectId(p.ch, ib));
  EXPECT_EQ(0, ProtoReadCommonAttributeBlock(p.ch, ab));
  EXPECT_EQ(42u, vb.view_id);
  EXPECT_FALSE(vb.is_ro);  // the flags do not travel
  EXPECT_STREQ("Docs", vb.name.c_str_utf8());
  EXPECT_EQ(9u, ib.sync_id);
  EXPECT_STREQ("/a/b", ib.path.c_str_utf8());
  EXPECT_EQ(1234u, ab.mtime);
}

TEST(ProtoSection, RecordReaderStopsAtFirstBadSection) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  // The size section where the view id belongs.
  p.Give(FromHex("120000000000000005"));
  View v;
  // The reader wants id 0x24 first and finds 0x12. The record reader must pass that error on
  // instead of returning a partly filled view as a success.
  EXPECT_EQ(ERR_PROTO, ProtoReadView(p.ch, v));
}

// ------------------------------------------------------------------ file bodies

namespace {

// Splits a body written by the sender into its blocks (numbers and sizes).
struct Body {
  // Stays -1 when the start of the body isn't recognised, which no sent value of 0 or 1 can be
  // confused with.
  int delta = -1;
  uint64_t size = 0;
  std::vector<std::pair<uint32_t, size_t>> blocks;
  std::string data;
  // Offset at which parsing stopped. It equals the length of the input when nothing follows the
  // last block.
  size_t consumed = 0;
};

// Reads the layout independently of the library's own reader: id 25 and the delta byte, id 21 and
// the 8-byte file size, then for each block id 24 with a 4-byte number and id 22 with a 2-byte
// length and the data. The first two sections take 2 + 9 = 11 bytes, hence the minimum length.
Body ParseBody(const Bytes& b) {
  Body out;
  size_t i = 0;
  // Reads n bytes as a big-endian number and moves the position past them. The checked access
  // throws if the input ends inside a number.
  auto be = [&](size_t n) {
    uint64_t v = 0;
    for (size_t k = 0; k < n; ++k) v = v << 8 | b.at(i + k);
    i += n;
    return v;
  };
  if (b.size() < 11 || b[0] != 25 || b[2] != 21) return out;
  i = 1;
  out.delta = static_cast<int>(be(1));
  // Steps over the id of the size section, which was already compared as b[2].
  i += 1;
  out.size = be(8);
  while (i < b.size()) {
    if (b[i] != 24) break;
    ++i;
    uint32_t number = static_cast<uint32_t>(be(4));
    if (b.at(i) != 22) break;
    ++i;
    size_t len = static_cast<size_t>(be(2));
    out.data.append(reinterpret_cast<const char*>(&b[i]), len);
    i += len;
    out.blocks.push_back({number, len});
  }
  out.consumed = i;
  return out;
}

// The first term alone repeats every 256 bytes, which would make all 8192-byte blocks equal and
// hide a swapped or repeated one. The second term prevents that: byte 0 is 0, while byte 8192
// gives 57344 + 32, which is 32 in its low eight bits.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

}  // namespace

// The first form cuts a file into blocks of 8192 bytes, the second into blocks of 57344, and the
// second can start at an offset. A size that is an exact multiple must not produce an empty block
// at the end, and an offset of 11 into 57354 bytes leaves 57343, one short of a full block.
TEST(ProtoSection, FileBodyBlocks) {
  struct {
    const char* what;
    size_t size;
    bool second_form;
    uint64_t offset;
    int result;
    std::vector<size_t> blocks;
  } cases[] = {
      {"empty file", 0, false, 0, 0, {}},
      {"two full blocks, no third", 16384, false, 0, 0, {8192, 8192}},
      {"short last block", 8200, false, 0, 0, {8192, 8}},
      {"second form, 57344-byte blocks", 57344 + 10, true, 0, 0, {57344, 10}},
      {"second form from an offset", 57344 + 10, true, 11, 0, {57343}},
      {"offset equal to the size", 100, true, 100, 0, {}},
      {"offset past the size", 100, true, 101, ERR_SYS, {}},
  };
  TempDrive drive;
  for (const auto& c : cases) {
    ChannelPair p;
    ASSERT_TRUE(p.ok());
    std::string content = Pattern(c.size);
    drive.WriteFile("body.bin", content);
    ustring path(TempDrive::Win("body.bin").c_str());
    int r = c.second_form ? ProtoWriteFile2(p.ch, 1, path, c.offset) : ProtoWriteFile(p.ch, 0, path);
    EXPECT_EQ(c.result, r) << c.what;
    Bytes wire = p.Pending();
    Body body = ParseBody(wire);
    EXPECT_EQ(c.second_form ? 1 : 0, body.delta) << c.what;
    // The size sent is that of the whole file, even when an offset leaves part of it out. This
    // holds for the row with the bad offset too: the delta and size sections have gone out before
    // that error is returned.
    EXPECT_EQ(c.size, body.size) << c.what;
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(c.blocks.size(), body.blocks.size()) << c.what;
    for (size_t k = 0; k < c.blocks.size(); ++k) {
      EXPECT_EQ(k, body.blocks[k].first) << c.what << ": blocks are numbered from 0";
      EXPECT_EQ(c.blocks[k], body.blocks[k].second) << c.what;
    }
    EXPECT_EQ(wire.size(), body.consumed) << c.what;
    if (c.result == 0) {
      // Limited to successful rows because substr throws when the offset lies past the end, as 101
      // does for 100 bytes. An offset equal to the size is valid and gives an empty string.
      EXPECT_EQ(content.substr(c.offset), body.data) << c.what;
    }
  }
}

TEST(ProtoSection, FileThatCannotBeOpened) {
  TempDrive drive;
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ERR_SYS, ProtoWriteFile(p.ch, 0, ustring(TempDrive::Win("missing.bin").c_str())));
  // The file is opened before the first section is written, so the peer sees no start of a body
  // that can't follow.
  EXPECT_TRUE(p.Pending().empty());
}

TEST(ProtoSection, ReadErrorWhileSendingIsAFailure) {
  // A folder opens as a stream with a size but every read fails: the sender must not
  // report success for a body it did not send.
  TempDrive drive;
  mkdir(drive.Host("folder").c_str(), 0700);
  // Some file systems derive a folder's size from its entries, and the test needs a size above 0
  // so that the sender tries to read.
  for (int i = 0; i < 50; ++i) drive.WriteFile("folder/entry-with-a-long-name-" + std::to_string(i), "x");
  FILE* fp = fopen(drive.Host("folder").c_str(), "rb");
  ASSERT_NE(nullptr, fp);
  uint64_t size = 0;
  ASSERT_EQ(0, GetSizeFromFilePointer(fp, size));
  if (size == 0) {
    fclose(fp);
    GTEST_SKIP() << "this file system reports folders with size 0";
  }
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(ERR_SYS, ProtoWriteFile(p.ch, 0, fp));
  // The same stream is used again and closed by the test afterwards, so the overloads that take a
  // FILE pointer leave it open for their caller.
  EXPECT_EQ(ERR_SYS, ProtoWriteFile2(p.ch, 0, fp, 0));
  fclose(fp);
  Body body = ParseBody(p.Pending());
  EXPECT_TRUE(body.blocks.empty());
}

TEST(ProtoSection, FileBodyRoundTripAndResume) {
  TempDrive drive;
  // Three full blocks and a short one of 77 bytes, so the reader has to join several blocks and
  // handle a partial last one.
  std::string content = Pattern(3 * 8192 + 77);
  drive.WriteFile("src.bin", content);
  ustring src(TempDrive::Win("src.bin").c_str());
  ustring dst(TempDrive::Win("dst.bin").c_str());
  {
    ChannelPair p;
    ASSERT_TRUE(p.ok());
    drive.WriteFile("dst.bin", "old contents are truncated");
    ASSERT_EQ(0, ProtoWriteFile(p.ch, 1, src));
    p.Give(p.Pending());
    // The start value differs from the delta that was sent, here and in the second half, so a
    // match proves that it came from the wire.
    unsigned char delta = 0;
    EXPECT_EQ(0, ProtoReadFile(p.ch, delta, dst));
    EXPECT_EQ(1, delta);
    EXPECT_EQ(content, drive.ReadFile("dst.bin"));
  }
  {
    // Resume: the receiver holds the first 1000 bytes and appends the rest.
    ChannelPair p;
    ASSERT_TRUE(p.ok());
    drive.WriteFile("dst.bin", content.substr(0, 1000));
    // The offset isn't part of the body, so sender and receiver have to be given the same one.
    // With different values the appended data would not line up with the 1000 bytes already there.
    ASSERT_EQ(0, ProtoWriteFile2(p.ch, 0, src, 1000));
    p.Give(p.Pending());
    unsigned char delta = 9;
    EXPECT_EQ(0, ProtoReadFile2(p.ch, delta, dst, 1000));
    EXPECT_EQ(0, delta);
    EXPECT_EQ(content, drive.ReadFile("dst.bin"));
  }
}

// The receiver holds 99 bytes but is told to continue at 100, which would leave a gap. It must
// refuse before it touches either the channel or the file.
TEST(ProtoSection, ResumeOffsetMustMatchTheFile) {
  TempDrive drive;
  drive.WriteFile("part.bin", std::string(99, 'p'));
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  p.Give(FromHex("1900"));
  unsigned char delta = 0;
  EXPECT_EQ(ERR_SYS, ProtoReadFile2(p.ch, delta, ustring(TempDrive::Win("part.bin").c_str()), 100));
  uint8_t first = 0;
  ASSERT_EQ(0, p.ch.ReadByte(&first));
  EXPECT_EQ(0x19, first) << "no section may be read";
  EXPECT_EQ(std::string(99, 'p'), drive.ReadFile("part.bin"));
}

// The body announces 16 bytes, delivers one block of 4 and ends. The read fails, but the four
// bytes stay on disk, where a later transfer could continue from offset 4.
TEST(ProtoSection, BrokenBodyKeepsWhatArrived) {
  TempDrive drive;
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  p.Give(FromHex("1900" "150000000000000010" "1800000000" "160004 61626364"));
  p.ClosePeer();
  unsigned char delta = 0;
  EXPECT_EQ(ERR_IO, ProtoReadFile(p.ch, delta, ustring(TempDrive::Win("cut.bin").c_str())));
  EXPECT_EQ("abcd", drive.ReadFile("cut.bin"));
}
