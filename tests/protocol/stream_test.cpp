/*
 * Checks that PStream turns PObject values into the expected bytes and back, and that it refuses
 * input or values that break the format. Most tests run on a MemoryChannel: they send a value and
 * compare the bytes written, or feed hand-built bytes to Recv and compare the value, the result
 * code and the log. Binary values travel as file contents, so those tests also compare files on
 * the temporary drive. Transfers that depend on real sockets use a loopback connection with a
 * second thread, and the status tests pause a transfer midway through channel hooks.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file-op-win.h"
#include "log_lines.h"
#include "memory_channel.h"
#include "pobject.h"
#include "proto-common.h"
#include "stream.h"
#include "test_support.h"

namespace {

using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

// Takes a list of numbers instead of a text literal so that zero bytes survive. Built from a C
// string, the result would end at the first of them.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned on purpose. Where char is signed, 0xC3 would be negative and the
  // shift would index before the digit table; as unsigned it gives d[12] and d[3], so "c3 ". Each
  // byte is followed by a space, the last one too, which expected texts must include.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
    out += ' ';
  }
  return out;
}

// Structural equality, types included.
bool Same(const PObject& a, const PObject& b) {
  // Comparing types first keeps integer 0, an empty string and null apart, and means the accessors
  // below are only used on the type they read.
  if (a.getType() != b.getType()) return false;
  switch (a.getType()) {
    case PObject::TYPE_INTEGER:
      return a.asInteger() == b.asInteger();
    case PObject::TYPE_STRING:
      return a.asString() == b.asString();
    case PObject::TYPE_ARRAY: {
      if (a.asArray().size() != b.asArray().size()) return false;
      for (size_t i = 0; i < a.asArray().size(); ++i)
        if (!Same(a.asArray()[i], b.asArray()[i])) return false;
      return true;
    }
    case PObject::TYPE_MAP: {
      // The sizes must match before the walk, because the loop tests only the first iterator for
      // its end. The maps are compared in step, so equal maps must also agree in key order.
      if (a.asMap().size() != b.asMap().size()) return false;
      auto i = a.asMap().begin();
      auto j = b.asMap().begin();
      for (; i != a.asMap().end(); ++i, ++j)
        if (i->first != j->first || !Same(i->second, j->second)) return false;
      return true;
    }
    case PObject::TYPE_BINARY:
      return a.asBinary().offset == b.asBinary().offset &&
             a.asBinary().length == b.asBinary().length && a.asBinary().path == b.asBinary().path;
    // Null ends up here: with equal types there is no content left to compare.
    default:
      return true;
  }
}

PObject Int(uint64_t v) { return PObject(static_cast<PObject::integer_type>(v)); }

int SendTo(MemoryChannel& c, const PObject& o) {
  PStream s;
  return s.Send(c, o);
}

// Receives into `o` as it stands, without clearing it, so a caller can preset members or file
// targets. Pass `with` when the stream needs a receive folder; the stream made here has none, and
// a binary value without a target then fails.
int RecvFrom(const std::string& bytes, PObject& o, PStream* with = nullptr) {
  MemoryChannel c(bytes);
  PStream own;
  PStream& s = with ? *with : own;
  return s.Recv(c, o);
}

// Gives each test a temporary folder that is also drive T:. Win(name) spells the drive path that
// goes into a PObject, Host(name) the path of the same file for direct checks, and Log() returns
// the log text written so far.
class PStreamTest : public testsupport::TempDrive {};

// ---- the byte table, both ways -------------------------------------------------------

struct WireCase {
  const char* name;
  PObject value;
  std::string bytes;
  PObject decoded;  // what the receiver gets, when it differs from `value`
  // A separate flag is needed because null is itself a valid decoded value, so a null `decoded`
  // can't mean "same as `value`".
  bool has_decoded;
};

std::vector<WireCase> WireTable() {
  std::vector<WireCase> t;
  auto add = [&](const char* n, const PObject& v, const std::string& b) {
    t.push_back({n, v, b, PObject(), false});
  };
  // An integer is tag 0x01, a width, then the value with its highest byte first. The sender picks
  // the smallest of the widths 1, 2, 4 and 8 that fits, so the rows sit on both sides of each
  // step: 255 takes one byte, 256 takes two, 65536 takes four and 2^32 takes eight.
  add("integer 0", Int(0), Bytes({0x01, 0x01, 0x00}));
  add("integer 255", Int(255), Bytes({0x01, 0x01, 0xFF}));
  add("integer 256", Int(256), Bytes({0x01, 0x02, 0x01, 0x00}));
  add("integer 65535", Int(65535), Bytes({0x01, 0x02, 0xFF, 0xFF}));
  add("integer 65536", Int(65536), Bytes({0x01, 0x04, 0x00, 0x01, 0x00, 0x00}));
  add("integer 2^32-1", Int(4294967295ull), Bytes({0x01, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}));
  add("integer 2^32", Int(4294967296ull),
      Bytes({0x01, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
  add("integer 2^64-1", Int(18446744073709551615ull),
      Bytes({0x01, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  add("null", PObject(), Bytes({0x00, 0x00}));
  add("empty string", PObject(""), Bytes({0x10, 0x00, 0x00}));
  // The two-byte length counts bytes, not characters: these three characters take five bytes in
  // UTF-8.
  add("string", PObject("\xC3\xA9t\xC3\xA9"), Bytes({0x10, 0x00, 0x05, 0xC3, 0xA9, 't', 0xC3, 0xA9}));
  // Maps and arrays carry no element count. They open with 0x42 or 0x41 and run until an end byte
  // 0x40, so an empty one is just those two bytes.
  PObject empty_map;
  empty_map.asMap();
  add("empty map", empty_map, Bytes({0x42, 0x40}));
  PObject empty_array;
  empty_array.asArray();
  add("empty array", empty_array, Bytes({0x41, 0x40}));

  // The leading underscore is dropped on the wire: "_action" travels as the six bytes of "action",
  // and the receiver can't tell that it was there. That is why this row has its own decoded value.
  PObject action;
  action["_action"] = "x";
  action["b"] = 1;
  PObject action_rx;
  action_rx["action"] = "x";
  action_rx["b"] = 1;
  t.push_back({"the _action map", action,
               Bytes({0x42, 0x10, 0x00, 0x06, 'a', 'c', 't', 'i', 'o', 'n', 0x10, 0x00, 0x01, 'x',
                      0x10, 0x00, 0x01, 'b', 0x01, 0x01, 0x01, 0x40}),
               action_rx, true});

  // Keys keep the order they had before the underscore was dropped.
  PObject order;
  // '_' is 0x5F and sorts before 'a' at 0x61, so "_z" is written first. Sorting again after
  // dropping the underscore would put "a" in front and change the bytes.
  order["_z"] = 1;
  order["a"] = 2;
  PObject order_rx;
  order_rx["z"] = 1;
  order_rx["a"] = 2;
  t.push_back({"underscored keys first", order,
               Bytes({0x42, 0x10, 0x00, 0x01, 'z', 0x01, 0x01, 0x01, 0x10, 0x00, 0x01, 'a', 0x01,
                      0x01, 0x02, 0x40}),
               order_rx, true});

  // The last three 0x40 bytes close, in this order, the empty array under "k", the map that holds
  // it and the outer array. A null element has no end byte of its own; it is the two zero bytes
  // after 0x41.
  PObject nested;
  nested.asArray().push_back(PObject());
  nested.asArray().push_back(PObject("ab"));
  PObject inner;
  inner["k"].asArray();
  nested.asArray().push_back(inner);
  add("nested array", nested,
      Bytes({0x41, 0x00, 0x00, 0x10, 0x00, 0x02, 'a', 'b', 0x42, 0x10, 0x00, 0x01, 'k', 0x41, 0x40,
             0x40, 0x40}));
  return t;
}

TEST_F(PStreamTest, ByteTableEncodes) {
  for (const WireCase& c : WireTable()) {
    MemoryChannel ch;
    EXPECT_EQ(SendTo(ch, c.value), 0) << c.name;
    // Comparing hex text makes a mismatch readable in the failure message, even for control bytes.
    EXPECT_EQ(Hex(ch.out), Hex(c.bytes)) << c.name;
  }
}

TEST_F(PStreamTest, ByteTableDecodes) {
  for (const WireCase& c : WireTable()) {
    PObject got;
    // The channel is made here, not through RecvFrom, because the last check needs to see how many
    // bytes the receiver left unread. On a connection, one byte too many would be taken from
    // whatever follows.
    MemoryChannel ch(c.bytes);
    PStream s;
    EXPECT_EQ(s.Recv(ch, got), 0) << c.name;
    EXPECT_TRUE(Same(got, c.has_decoded ? c.decoded : c.value))
        << c.name << ": " << got.toString().c_str_utf8();
    EXPECT_EQ(ch.Available(), 0u) << c.name << ": the value must end where its bytes end";
  }
}

// A NUL inside a received text reads as SUB: a text cut at it would name something else.
TEST_F(PStreamTest, ReceiverAcceptsEveryWidthAndMarksNulInStrings) {
  struct Case {
    const char* name;
    std::string bytes;
    PObject expect;
  };
  // The sender writes widths 1, 2, 4 and 8 only, yet the receiver takes any from 0 to 8 and need
  // not see the shortest form: width 3 with 01 00 00 is 65536, and width 0 reads no value bytes
  // and gives 0. In the expected text the literal is split after \x1a because the following "b"
  // would otherwise count as another hex digit.
  const Case cases[] = {
      {"width 0", Bytes({0x01, 0x00}), Int(0)},
      {"width 3", Bytes({0x01, 0x03, 0x01, 0x00, 0x00}), Int(65536)},
      {"width 8, small value", Bytes({0x01, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x05}), Int(5)},
      {"width 2, small value", Bytes({0x01, 0x02, 0x00, 0x07}), Int(7)},
      {"string with NUL", Bytes({0x10, 0x00, 0x03, 'a', 0x00, 'b'}), PObject("a\x1a" "b")},
      {"path with NUL", Bytes({0x10, 0x00, 0x0a, '/', 'x', '.', 't', 'x', 't', 0x00, '.', 'e', 'x'}),
       PObject("/x.txt\x1a" ".ex")},
  };
  for (const Case& c : cases) {
    PObject got;
    EXPECT_EQ(RecvFrom(c.bytes, got), 0) << c.name;
    EXPECT_TRUE(Same(got, c.expect)) << c.name << ": " << got.toString().c_str_utf8();
  }
}

// ---- malformed input -----------------------------------------------------------------

std::string Nested(int depth) {
  // Opens and closes the same number of arrays, so the bytes are well formed at any depth and only
  // the nesting limit can refuse them.
  return std::string(depth, static_cast<char>(0x41)) + std::string(depth, static_cast<char>(0x40));
}

TEST_F(PStreamTest, MalformedInputTable) {
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  };
  // ERR_STREAM means that the bytes break the format, ERR_IO that the channel ran out of them.
  // Some rows pin down which check comes first: width 255 has no value bytes behind it and still
  // gives ERR_STREAM, so the width is judged before the value is read.
  const Case cases[] = {
      {"null with a second byte of 1", Bytes({0x00, 0x01}), PStream::ERR_STREAM},
      {"unknown tag", Bytes({0x02, 0x00}), PStream::ERR_STREAM},
      {"end byte as a value", Bytes({0x40}), PStream::ERR_STREAM},
      {"end byte as a map value", Bytes({0x42, 0x10, 0x00, 0x01, 'k', 0x40}), PStream::ERR_STREAM},
      {"map key with integer tag", Bytes({0x42, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x40}),
       PStream::ERR_STREAM},
      {"integer width 9", Bytes({0x01, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}), PStream::ERR_STREAM},
      {"integer width 255", Bytes({0x01, 0xFF}), PStream::ERR_STREAM},
      {"65 nested arrays", Nested(65), PStream::ERR_STREAM},
      {"65 nested maps",
       [] {
         // These maps are left open on purpose. The 65th must be refused for its depth; a receiver
         // that read on would run out of input and return ERR_IO instead.
         std::string s;
         for (int i = 0; i < 65; ++i) s += Bytes({0x42, 0x10, 0x00, 0x01, 'k'});
         return s;
       }(),
       PStream::ERR_STREAM},
      {"64 nested arrays", Nested(64), PStream::ERR_OK},
      {"nothing at all", "", PStream::ERR_IO},
      {"truncated string", Bytes({0x10, 0x00, 0x05, 'a', 'b'}), PStream::ERR_IO},
      {"truncated integer", Bytes({0x01, 0x04, 0x00, 0x01}), PStream::ERR_IO},
      {"truncated width", Bytes({0x01}), PStream::ERR_IO},
      {"map without end", Bytes({0x42, 0x10, 0x00, 0x01, 'k', 0x01, 0x01, 0x01}), PStream::ERR_IO},
      {"array without end", Bytes({0x41, 0x00, 0x00}), PStream::ERR_IO},
      {"null without its byte", Bytes({0x00}), PStream::ERR_IO},
  };
  for (const Case& c : cases) {
    PObject got;
    EXPECT_EQ(RecvFrom(c.bytes, got), c.code) << c.name;
  }
  // The log gathers the messages of all rows, so these checks show that each message appeared, not
  // which row wrote it.
  const std::string log = Log();
  EXPECT_NE(log.find("expect length 0, but we've got 1"), std::string::npos);
  EXPECT_NE(log.find("PStream: expect string, but get tag 1"), std::string::npos);
  EXPECT_NE(log.find("integer width 9 exceeds 8"), std::string::npos);
  EXPECT_NE(log.find("[WARNING] stream("), std::string::npos);
  EXPECT_TRUE(testsupport::HasLogLine(
      log, {"protocol/stream.cpp", "[ERROR]", "integer width 9 exceeds 8\n", "exceeds 8\\n"},
      true));
}

TEST_F(PStreamTest, BadKeyLogsThePathToIt) {
  // Two keys are entered properly, then the innermost map starts its first key with the integer
  // tag 0x01. The error stack joins the keys already entered, which gives outer.inner, and the bad
  // key adds nothing to it.
  std::string bytes = Bytes({0x42, 0x10, 0x00, 0x05, 'o', 'u', 't', 'e', 'r', 0x42, 0x10, 0x00,
                             0x05, 'i', 'n', 'n', 'e', 'r', 0x42, 0x01, 0x01, 0x07});
  PObject got;
  EXPECT_EQ(RecvFrom(bytes, got), PStream::ERR_STREAM);
  EXPECT_NE(Log().find("Error stack: outer.inner\n"), std::string::npos) << Log();
}

// The eight length bytes announce 10 while only three payload bytes follow. The object has already
// become a binary when the read fails, so the caller can still inspect it.
TEST_F(PStreamTest, TruncatedBinaryIsAnIoFailure) {
  std::string bytes = Bytes({0x30, 0, 0, 0, 0, 0, 0, 0, 10, 'a', 'b', 'c'});
  PObject got;
  PStream s;
  s.SetDefaultRecvLocation(ustring(Win("").c_str()));
  EXPECT_EQ(RecvFrom(bytes, got, &s), PStream::ERR_IO);
  ASSERT_TRUE(got.isBinary());
  EXPECT_EQ(got.asBinary().length, 0u);  // this channel never hands out part of a read
}

// ---- merging into what the object holds ------------------------------------------------

TEST_F(PStreamTest, ReceivingMergesIntoAnExistingValue) {
  // A received map or array is added to one already held: the new key joins "a", and the new
  // element goes behind "old". Callers depend on this when they preset a file target inside a map
  // before receiving.
  PObject m;
  m["a"] = 2;
  EXPECT_EQ(RecvFrom(Bytes({0x42, 0x10, 0x00, 0x01, 'k', 0x01, 0x01, 0x01, 0x40}), m), 0);
  EXPECT_STREQ(m.toString().c_str_utf8(), "{\"a\": 2, \"k\": 1}");

  PObject arr;
  arr.asArray().push_back(PObject("old"));
  EXPECT_EQ(RecvFrom(Bytes({0x41, 0x10, 0x00, 0x01, 'n', 0x40}), arr), 0);
  EXPECT_STREQ(arr.toString().c_str_utf8(), "[\"old\", \"n\"]");

  // A value of another type is not merged but replaced, here text by a map and below a map by
  // null.
  PObject other("text");
  EXPECT_EQ(RecvFrom(Bytes({0x42, 0x40}), other), 0);
  EXPECT_TRUE(other.isMap());
  PObject was_map;
  was_map["x"] = 1;
  EXPECT_EQ(RecvFrom(Bytes({0x00, 0x00}), was_map), 0);
  EXPECT_TRUE(was_map.isNull());
}

// ---- refusing what the wire cannot carry ------------------------------------------------

TEST_F(PStreamTest, OverlongStringsAreRefusedBeforeAnythingIsWritten) {
  // 65535 is the largest length that two bytes can hold. That string takes 3 + 65535 bytes with
  // its tag and length; one byte more can't be expressed.
  const std::string longest(65535, 'x');
  const std::string too_long(65536, 'x');
  {
    MemoryChannel ch;
    EXPECT_EQ(SendTo(ch, PObject(longest.c_str())), 0);
    EXPECT_EQ(ch.out.size(), 3u + 65535u);
    EXPECT_EQ(Hex(ch.out.substr(0, 3)), "10 ff ff ");
  }
  PObject value;
  // "first" sorts before "list", so a sender that checked each string only when reaching it would
  // already have written this member. The empty output checked below shows that the whole value is
  // examined before the first write.
  value["first"] = "written first if nothing checked";
  value["list"].asArray().push_back(PObject(too_long.c_str()));
  PObject key;
  key["a"] = 1;
  key[ustring(too_long.c_str())] = 1;
  PObject underscored;  // the underscore does not travel, so this key fits
  underscored[ustring(("_" + longest).c_str())] = 1;
  struct Case {
    const char* name;
    const PObject& o;
    int code;
  };
  const Case cases[] = {{"string", value, PStream::ERR_SYS},
                        {"key", key, PStream::ERR_SYS},
                        {"underscored key of 65535 after the underscore", underscored, 0}};
  for (const Case& c : cases) {
    MemoryChannel ch;
    EXPECT_EQ(SendTo(ch, c.o), c.code) << c.name;
    if (c.code != 0) {
      EXPECT_TRUE(ch.out.empty()) << c.name;
    }
  }
  const std::string log = Log();
  EXPECT_NE(log.find("string of 65536 bytes exceeds 65535 bytes"), std::string::npos);
  EXPECT_NE(log.find("key of 65536 bytes exceeds 65535 bytes"), std::string::npos);
  // The stack names the list but not the position of the element: array elements add no part to
  // the path.
  EXPECT_NE(log.find("Error stack: list\n"), std::string::npos);
}

TEST_F(PStreamTest, ChannelWriteFailureIsIo) {
  PObject m;
  m["a"]["b"] = "some text";
  MemoryChannel ch;
  // The opening byte, key "a", the inner opening byte and key "b" take 1 + 4 + 1 + 4 = 10 bytes.
  // The text needs 3 + 9 more, so with a limit of 11 the write fails inside it, while both keys
  // are on the error stack.
  ch.write_limit = 11;
  EXPECT_EQ(SendTo(ch, m), PStream::ERR_IO);
  EXPECT_NE(Log().find("[WARNING] stream("), std::string::npos);
  EXPECT_NE(Log().find("Error stack: a.b\n"), std::string::npos) << Log();
}

// ---- secrets in the trace ------------------------------------------------------------

TEST_F(PStreamTest, TraceMasksSecretValuesBothWays) {
  // The values are capitals found in no key name, so a hit in the log can only be a leaked value.
  // Key names such as "password" may appear there.
  PObject m;
  m["_action"] = "link_connection";
  m["session"] = "SESSIONVALUE";
  m["password"] = "PASSWORDVALUE";
  m["passwd"] = "PASSWDVALUE";
  m["proxy_password"] = "PROXYVALUE";
  m["resume_token"] = "RESUMEVALUE";
  m["ipc_token"] = "TOKENVALUE";
  // This password lies two maps further down, so masking has to work at depth and not just on
  // top-level members.
  m["password_list"]["nested"]["password"] = "NESTEDVALUE";
  m["user"] = "bob";
  MemoryChannel ch;
  ASSERT_EQ(SendTo(ch, m), 0);
  PObject back;
  ASSERT_EQ(RecvFrom(ch.out, back), 0);
  EXPECT_STREQ(back["session"].asString().c_str_utf8(), "SESSIONVALUE");  // only the log masks
  // Read after both the send and the receive, so one search covers the traces of both directions.
  const std::string log = Log();
  for (const char* v : {"SESSIONVALUE", "PASSWORDVALUE", "PASSWDVALUE", "PROXYVALUE",
                        "RESUMEVALUE", "TOKENVALUE", "NESTEDVALUE"})
    EXPECT_EQ(log.find(v), std::string::npos) << v;
  EXPECT_NE(log.find("\"bob\""), std::string::npos);
  EXPECT_NE(log.find("\"link_connection\""), std::string::npos);
  EXPECT_NE(log.find("***"), std::string::npos);
  EXPECT_NE(log.find("  {\n"), std::string::npos) << "nested maps are indented";
}

// ---- binary values -------------------------------------------------------------------

std::string BinaryBytes(const std::string& payload) {
  // A binary is tag 0x30, a length of eight bytes with the highest first, then the raw payload
  // with no end byte. For "hello" the length is seven zero bytes and 05. The header is 9 bytes
  // long, so tests take substr(0, 9) to announce more than they deliver.
  std::string s(1, static_cast<char>(0x30));
  uint64_t n = payload.size();
  for (int i = 7; i >= 0; --i) s += static_cast<char>(n >> (8 * i));
  return s + payload;
}

TEST_F(PStreamTest, BinaryIntoAFreshTemporaryFile) {
  // The empty payload is included because a file must be created even when no payload byte
  // arrives.
  for (const std::string& payload : {std::string("hello"), std::string()}) {
    PStream s;
    s.SetDefaultRecvLocation(ustring(Win("").c_str()));
    PObject got;
    ASSERT_EQ(RecvFrom(BinaryBytes(payload), got, &s), 0);
    ASSERT_TRUE(got.isBinary());
    const PObject::binary_type& b = got.asBinary();
    // After a receive, offset and length both hold the end of the stored data. The value can thus
    // be passed to another receive, which continues at that point.
    EXPECT_EQ(b.offset, payload.size());
    EXPECT_EQ(b.length, payload.size());
    std::string path = b.path.c_str_utf8();
    ASSERT_EQ(path.rfind("T:\\/", 0), 0u) << path;
    // Cuts off the four characters T, colon, backslash and slash that come before the generated
    // name.
    std::string name = path.substr(4);
    EXPECT_EQ(name.size(), 8u);
    EXPECT_EQ(ReadHostFile(Host(name)), payload);
  }
  EXPECT_NE(Log().find("binary has been stored at 'T:\\/"), std::string::npos);
}

// A received file is released once the receive ends: open exclusively here and in another
// process, and copied onto (the share record stayed for the life of the process before).
TEST_F(PStreamTest, ReceivedBinaryIsReleased) {
  WriteHostFile(Host("src"), "copied over");
  WriteHostFile(Host("given"), "0123456789");
  // The first two offsets receive into "given", the first rewriting it and the second appending
  // after its ten bytes. The largest number only marks the round without a target, where the file
  // goes to the receive folder.
  for (uint64_t offset : {uint64_t(0), uint64_t(10), uint64_t(~0ull)}) {
    SCOPED_TRACE(offset);
    PStream s;
    s.SetDefaultRecvLocation(ustring(Win("").c_str()));
    PObject got;
    if (offset != ~0ull) {  // into a given file, rewritten or appended to; else a fresh one
      got.asBinary().path = Win("given").c_str();
      got.asBinary().offset = offset;
      got.asBinary().length = offset;
    }
    ASSERT_EQ(RecvFrom(BinaryBytes("payload"), got, &s), 0);
    ustring path = got.asBinary().path;
    // A share mode of 0 asks for exclusive use, so this open is refused if the stream still holds
    // the file. The handle is closed before the fork, or the child's open would clash with this
    // one.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(h);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HANDLE c = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      // _exit ends the child at once, without running the test program's exit handlers or
      // destructors a second time. The result travels back as the exit status.
      _exit(c == INVALID_HANDLE_VALUE ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "refused in another process";
    EXPECT_EQ(FSCopy(Win("src").c_str(), path, false), 0);
    EXPECT_EQ(FSRemove(path, false), 0);
    // In two of the rounds FSRemove has just deleted "given". The next round needs it back with
    // exactly ten bytes, since offset 10 has to be its end.
    WriteHostFile(Host("given"), "0123456789");
  }
}

TEST_F(PStreamTest, BinaryWithoutTargetOrFolderFails) {
  // No target path and no receive folder: RecvFrom makes a plain stream here. The receive fails
  // with ERR_SYS instead of picking a place for the file.
  PObject got;
  EXPECT_EQ(RecvFrom(BinaryBytes("abc"), got), PStream::ERR_SYS);
  EXPECT_NE(Log().find("no folder for received binary values"), std::string::npos);
}

TEST_F(PStreamTest, BinaryIntoAGivenFile) {
  struct Case {
    const char* name;
    uint64_t offset, length;
    std::string expect;
  };
  const std::string old(20, 'A');
  // The file is brought to `offset` bytes and the payload goes behind them, whatever `length`
  // claimed. With offset 15 and length 30 on a 20-byte file, 15 old bytes stay, five are cut and
  // five new ones follow. Afterwards offset and length are both 20.
  const Case cases[] = {
      {"offset 0 rewrites", 0, 20, "BBBBB"},
      {"offset 10 of 20 cuts, then appends", 10, 20, std::string(10, 'A') + "BBBBB"},
      {"offset 20 of 20 appends", 20, 20, old + "BBBBB"},
      {"offset past a shorter length cuts to the offset", 15, 30, std::string(15, 'A') + "BBBBB"},
  };
  for (const Case& c : cases) {
    WriteHostFile(Host("target"), old);
    PObject got;
    got.asBinary().path = Win("target").c_str();
    got.asBinary().offset = c.offset;
    got.asBinary().length = c.length;
    EXPECT_EQ(RecvFrom(BinaryBytes("BBBBB"), got), 0) << c.name;
    EXPECT_EQ(ReadHostFile(Host("target")), c.expect) << c.name;
    EXPECT_EQ(got.asBinary().offset, c.offset + 5) << c.name;
    EXPECT_EQ(got.asBinary().length, c.offset + 5) << c.name;
  }
  EXPECT_NE(Log().find("store binary to T:\\target, offset 10"), std::string::npos);

  // A nonzero offset means that earlier content must exist, so an absent file is an error here.
  // With offset 0 an absent target is created, as "fresh" shows in a later test.
  PObject missing;
  missing.asBinary().path = Win("no-such-file").c_str();
  missing.asBinary().offset = 3;
  missing.asBinary().length = 9;
  EXPECT_EQ(RecvFrom(BinaryBytes("x"), missing), PStream::ERR_SYS);
  EXPECT_NE(Log().find("CreateFile: Error code 2"), std::string::npos) << Log();
}

TEST_F(PStreamTest, BinaryInsideAMapKeepsItsTarget) {
  WriteHostFile(Host("t2"), "0123456789");
  // The binary is preset under the key that the incoming map uses. Merging finds it there and
  // keeps its path and offset, so "xyz" lands behind the ten old bytes and the length becomes 13.
  // Reading "n" correctly afterwards shows that the payload ended at its announced length.
  PObject reply;
  reply["data"].asBinary().path = Win("t2").c_str();
  reply["data"].asBinary().offset = 10;
  reply["data"].asBinary().length = 10;
  std::string bytes = Bytes({0x42, 0x10, 0x00, 0x04, 'd', 'a', 't', 'a'}) + BinaryBytes("xyz") +
                      Bytes({0x10, 0x00, 0x01, 'n', 0x01, 0x01, 0x09, 0x40});
  ASSERT_EQ(RecvFrom(bytes, reply), 0);
  EXPECT_EQ(ReadHostFile(Host("t2")), "0123456789xyz");
  EXPECT_EQ(static_cast<const PObject&>(reply)["n"].asInteger(), 9u);
  EXPECT_EQ(static_cast<const PObject&>(reply)["data"].asBinary().length, 13u);
}

TEST_F(PStreamTest, DroppedConnectionKeepsWhatArrived) {
  // 200000 announced, 100000 delivered, then the peer is gone. The channel reports the
  // part of its last read that did arrive.
  std::string payload(100000, '\0');
  // A changing pattern instead of one repeated byte, so that a lost or shifted byte shows up in
  // the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  // Keeps only the 9 header bytes that announce 200000, then adds half of that as payload.
  std::string bytes = BinaryBytes(std::string(200000, 'x')).substr(0, 9) + payload;
  WriteHostFile(Host("resume"), "start");
  PObject got;
  got.asBinary().path = Win("resume").c_str();
  got.asBinary().offset = 5;
  got.asBinary().length = 5;
  MemoryChannel ch(bytes);
  // Without this flag the channel would swallow the bytes of the short last read, and the stored
  // length could not reach 5 + 100000.
  ch.report_partial = true;
  PStream s;
  EXPECT_EQ(s.Recv(ch, got), PStream::ERR_IO);
  EXPECT_EQ(ReadHostFile(Host("resume")), "start" + payload);
  EXPECT_EQ(got.asBinary().offset, 100005u);
  EXPECT_EQ(got.asBinary().length, 100005u);

  // Receiving again with that value appends the rest.
  std::string rest(100000, 'r');
  // RecvFrom uses a new channel and a new stream, so all that is needed to resume sits in `got`.
  // Its offset and length are both 100005, so the rest is appended and the end moves to 200005.
  EXPECT_EQ(RecvFrom(BinaryBytes(rest), got), 0);
  EXPECT_EQ(ReadHostFile(Host("resume")), "start" + payload + rest);
  EXPECT_EQ(got.asBinary().length, 200005u);
}

TEST_F(PStreamTest, FullDiskIsReported) {
  struct stat st;
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  // Appending (offset equal to the length) opens the device without creating it.
  PObject got;
  // Drive Z: leads to the host's root here, so this names the device checked above. Writing to it
  // fails with ENOSPC, which is 28 on Linux.
  got.asBinary().path = "Z:\\dev\\full";
  got.asBinary().offset = 5;
  got.asBinary().length = 5;
  EXPECT_EQ(RecvFrom(BinaryBytes(std::string(1000, 'x')), got), PStream::ERR_DISKFULL);
  // Nothing was stored, so the value must not move forward: it counts written bytes, not received
  // ones.
  EXPECT_EQ(got.asBinary().length, 5u);
  EXPECT_NE(Log().find("Error code 28"), std::string::npos);
}

TEST_F(PStreamTest, BinarySendsTheFileRegion) {
  WriteHostFile(Host("src"), "0123456789");
  PObject m;
  // When sending, offset and length select a region: 4 bytes from position 3 of "0123456789" are
  // "3456", and the header announces 4. This differs from a received value, where both fields hold
  // the end of the data.
  m["f"].asBinary().path = Win("src").c_str();
  m["f"].asBinary().offset = 3;
  m["f"].asBinary().length = 4;
  MemoryChannel ch;
  ASSERT_EQ(SendTo(ch, m), 0);
  EXPECT_EQ(Hex(ch.out), Hex(Bytes({0x42, 0x10, 0x00, 0x01, 'f'}) + BinaryBytes("3456") +
                             Bytes({0x40})));

  // The file behind the value doesn't exist, so the send fails with ERR_SYS, and the error stack
  // names the member that refers to it.
  PObject missing;
  missing["f"].asBinary().path = Win("absent").c_str();
  missing["f"].asBinary().length = 4;
  MemoryChannel ch2;
  EXPECT_EQ(SendTo(ch2, missing), PStream::ERR_SYS);
  const std::string log = Log();
  EXPECT_NE(log.find("CreateFile(\"T:\\absent\"): Error code 2"), std::string::npos) << log;
  EXPECT_NE(log.find("open(T:\\absent) error"), std::string::npos);
  EXPECT_NE(log.find("Error stack: f\n"), std::string::npos);
}

// ---- over a real connection ------------------------------------------------------------

// Two ends of a loopback TCP connection, each adopted by a Channel.
struct Wire {
  // The port in `addr` starts as zero, so the system picks a free one at bind, and getsockname
  // writes it back for connect to use. Connecting before accepting works in one thread because the
  // listen queue completes the connection. Problems are reported with ADD_FAILURE since the ASSERT
  // macros return from the function, which a constructor does not allow.
  Wire() : a(81920), b(81920) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "no loopback listener";
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE();
    int s = accept(l, nullptr, nullptr);
    closesocket(l);
    // A timeout on both ends lets a stalled exchange fail instead of hanging the test run.
    a.SetTimeout(10);
    b.SetTimeout(10);
    if (a.Open(c, true) != 0 || b.Open(s, true) != 0) ADD_FAILURE() << "cannot adopt sockets";
  }
  // Sends `m` on one end while another thread receives it on the other, binaries going to
  // `folder`; the receiver's result.
  int Exchange(const PObject& m, PObject& got, const ustring& folder) {
    int received = 1;
    // The reader needs its own thread: once the socket buffers are full, Send can't go on until
    // someone drains the other end. The lambda writes `received` and `got` by reference, so
    // neither may be read before the join.
    std::thread reader([&] {
      PStream in;
      in.SetDefaultRecvLocation(folder);
      received = in.Recv(b, got);
    });
    PStream out;
    // EXPECT, not ASSERT: leaving here would destroy a thread that is still joinable, which
    // terminates the process.
    EXPECT_EQ(out.Send(a, m), 0);
    reader.join();
    return received;
  }
  Channel a, b;
};

// The name of a received binary's file in the receive folder ("T:\/name").
std::string ReceivedName(const PObject& binary) {
  return std::string(binary.asBinary().path.c_str_utf8()).substr(4);
}

TEST_F(PStreamTest, RoundTripWithFilesOverAConnection) {
  std::string data(300000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it doesn't line up with buffers whose size is
  // a power of two. A repeated or swapped block would be noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  WriteHostFile(Host("out.bin"), data);
  PObject m;
  m["_action"] = "upload";
  m["file"].asBinary().path = Win("out.bin").c_str();
  m["file"].asBinary().offset = 1000;
  m["file"].asBinary().length = 250000;
  // 2^40 needs the eight-byte width. The list sorts after "file", so its elements also prove that
  // the receiver is still in step once the raw file bytes have passed.
  m["list"].asArray().push_back(Int(1ull << 40));
  m["list"].asArray().push_back(PObject("after the file"));
  Wire w;
  PObject got;
  ASSERT_EQ(w.Exchange(m, got, ustring(Win("").c_str())), 0);
  const PObject& g = got;
  EXPECT_STREQ(g["action"].asString().c_str_utf8(), "upload");
  EXPECT_EQ(g["list"][size_t(0)].asInteger(), 1ull << 40);
  EXPECT_STREQ(g["list"][size_t(1)].asString().c_str_utf8(), "after the file");
  ASSERT_TRUE(g["file"].isBinary());
  EXPECT_EQ(g["file"].asBinary().length, 250000u);
  EXPECT_EQ(ReadHostFile(Host(ReceivedName(g["file"]))), data.substr(1000, 250000));
}

TEST_F(PStreamTest, DroppedConnectionOverASocket) {
  // The peer announces 200000 bytes, sends 100000 and closes. The file and the value agree
  // on how far the transfer got, so receiving again resumes at the right place.
  // A file in the default folder would be removed by the failure: the target is named.
  Wire w;
  std::string head = BinaryBytes(std::string(200000, 'x')).substr(0, 9);
  std::string payload(100000, 'p');
  // No receiver is running yet, so the header and payload have to fit into what the channels and
  // sockets can buffer.
  ASSERT_EQ(w.a.Write(head.data(), head.size()), 0);
  ASSERT_EQ(w.a.Write(payload.data(), payload.size()), 0);
  ASSERT_EQ(w.a.FlushWrite(0), 0);
  w.a.Close();
  PObject got;
  got.asBinary().path = Win("partial").c_str();
  PStream in;
  in.SetDefaultRecvLocation(ustring(Win("").c_str()));
  EXPECT_EQ(in.Recv(w.b, got), PStream::ERR_IO);
  ASSERT_TRUE(got.isBinary());
  // How much arrives before the close is seen can vary, so the test fixes no exact size. It asks
  // that file and value agree, and that what was kept is a true beginning of the payload.
  const std::string kept = ReadHostFile(Host("partial"));
  EXPECT_EQ(got.asBinary().offset, kept.size());
  EXPECT_EQ(got.asBinary().length, kept.size());
  EXPECT_LE(kept.size(), 100000u);
  EXPECT_EQ(kept, payload.substr(0, kept.size()));
}

TEST_F(PStreamTest, SendingProgressCountsFileBytesOnly) {
  // Over a real channel the bytes in front of the file (tag, length, other members) must not
  // count as file progress, or the 100 MiB lines would never come.
  const uint64_t n = PStream::kProgressStep + 1;
  {
    std::ofstream f(Host("huge"), std::ios::binary);
  }
  // Grows the empty file to its full size without writing data; the new bytes read as zeros. The
  // block above creates the file first, because truncate needs one that exists.
  ASSERT_EQ(truncate(Host("huge").c_str(), static_cast<off_t>(n)), 0);
  PObject m;
  m["a"] = "in front of the file";
  m["f"].asBinary().path = Win("huge").c_str();
  m["f"].asBinary().length = n;
  Wire w;
  PObject got;
  EXPECT_EQ(w.Exchange(m, got, ustring(Win("").c_str())), 0);
  EXPECT_EQ(static_cast<const PObject&>(got)["f"].asBinary().length, n);
  EXPECT_NE(Log().find("sending T:\\huge ... (104857600 / 104857601)\n"), std::string::npos);
}

TEST_F(PStreamTest, SendToAClosedPeerFails) {
  Wire w;
  // Both ends are closed, the sending one too, so the failure doesn't depend on how soon the
  // system notices that the peer is gone.
  w.b.Close();
  w.a.Close();
  PObject m;
  m["a"] = 1;
  PStream out;
  EXPECT_EQ(out.Send(w.a, m), PStream::ERR_IO);
}

// ---- progress ------------------------------------------------------------------------

class Gate {
 public:
  // Once opened, a gate stays open. A thread that calls Wait after Open passes straight through,
  // so it doesn't matter which of the two comes first.
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(m);
    // Testing the flag inside the wait covers wakeups without cause and an Open that came before
    // the wait began.
    cv.wait(g, [&] { return open; });
  }

 private:
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
};

TEST_F(PStreamTest, GetStatusFromAnotherThreadWhileReceiving) {
  const uint64_t n = 200000;
  // {"data": <binary of 200000 bytes>, with no end byte after the payload
  const std::string head = Bytes({0x42, 0x10, 0x00, 0x04, 'd', 'a', 't', 'a', 0x30, 0, 0, 0, 0,
                                  0, 0x03, 0x0D, 0x40});
  MemoryChannel ch(head);
  // These are 200000 zero bytes made on demand, matching the announced length 0x030D40, so the
  // payload is complete and only the map's end byte is lacking.
  ch.filler = n;
  // The hook runs before a read and sees the position reached so far. At the header plus one full
  // buffer, the first piece has been stored and counted and the second not yet asked for.
  const uint64_t stop_at = head.size() + PStream::kBufferSize;
  Gate reached, go_on;
  ch.before_read = [&](uint64_t at) {
    if (at == stop_at) {
      reached.Open();
      go_on.Wait();
    }
  };
  PStream s;
  s.SetDefaultRecvLocation(ustring(Win("").c_str()));
  PObject got;
  int result = 1;
  std::thread worker([&] { result = s.Recv(ch, got); });
  reached.Wait();
  ustring item;
  uint64_t sent = 0, size = 0;
  // The worker is stopped inside Recv until `go_on` opens further down. GetStatus must answer in
  // the meantime, so a lock held for the whole receive would make this test hang.
  s.GetStatus(item, sent, size);
  EXPECT_STREQ(item.c_str_utf8(), "data");
  EXPECT_EQ(sent, PStream::kBufferSize);
  EXPECT_EQ(size, n);
  go_on.Open();
  worker.join();
  EXPECT_EQ(result, PStream::ERR_IO);  // the map has no end byte after the filler
  // The status is emptied when the receive ends, even after a failure, so a finished transfer is
  // not shown as still running.
  s.GetStatus(item, sent, size);
  EXPECT_TRUE(item.empty());
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(size, 0u);
}

TEST_F(PStreamTest, GetStatusFromAnotherThreadWhileSending) {
  WriteHostFile(Host("big"), std::string(150000, 'q'));
  PObject m;
  m["outer"]["blob"].asBinary().path = Win("big").c_str();
  m["outer"]["blob"].asBinary().length = 150000;
  MemoryChannel ch;
  Gate reached, go_on;
  ch.after_send_piece = [&](uint64_t done) {
    // The channel sends files in pieces of at most 65536 bytes and calls the progress reporter
    // before this hook. When the worker pauses here, the first piece is therefore already counted.
    if (done == 65536) {
      reached.Open();
      go_on.Wait();
    }
  };
  PStream s;
  int result = 1;
  std::thread worker([&] { result = s.Send(ch, m); });
  reached.Wait();
  ustring item;
  uint64_t sent = 0, size = 0;
  s.GetStatus(item, sent, size);
  // The item is the path of keys down to the value, joined by dots as in the error stack.
  EXPECT_STREQ(item.c_str_utf8(), "outer.blob");
  EXPECT_EQ(sent, 65536u);
  EXPECT_EQ(size, 150000u);
  go_on.Open();
  worker.join();
  EXPECT_EQ(result, 0);
}

TEST_F(PStreamTest, ProgressLinesEvery100MiB) {
  const uint64_t n = PStream::kProgressStep + 1;
  // Only the tag is taken from BinaryBytes. The length is written out as 0x06400001, which is
  // 104857601 or one step plus one byte, and the payload comes from the filler so that it needn't
  // be held in memory.
  MemoryChannel ch(BinaryBytes(std::string()).substr(0, 1) +
                   Bytes({0, 0, 0, 0, 0x06, 0x40, 0x00, 0x01}));
  ch.filler = n;
  PStream s;
  s.SetDefaultRecvLocation(ustring(Win("").c_str()));
  PObject got;
  ASSERT_EQ(s.Recv(ch, got), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("[INFO] stream("), std::string::npos);
  EXPECT_NE(log.find(" ... (104857600 / 104857601)\n"), std::string::npos) << log;
  // The single byte after the step must not produce a line: lines mark full steps, not the end of
  // the transfer.
  EXPECT_EQ(log.find(" ... (104857601 / 104857601)"), std::string::npos);

  PStream tx;
  PStream::SendFileWriteProgressReporter probe(&tx, ustring("C:\\sent"),
                                               3 * PStream::kProgressStep);
  // Report takes the size of each piece, not a running total. The first two calls add up to
  // exactly one step and log a line; the next 5 bytes move the count but stay silent.
  probe.Report(PStream::kProgressStep - 10);
  probe.Report(10);
  probe.Report(5);
  EXPECT_EQ(probe.GetProgress(), PStream::kProgressStep + 5);
  ustring item;
  uint64_t sent = 0, size = 0;
  // The reporter also feeds the status of the stream it was given, so GetStatus sees its count and
  // total without any real transfer.
  tx.GetStatus(item, sent, size);
  EXPECT_EQ(sent, PStream::kProgressStep + 5);
  EXPECT_EQ(size, 3 * PStream::kProgressStep);
  const std::string log2 = Log();
  EXPECT_NE(log2.find("sending C:\\sent ... (104857600 / 314572800)\n"), std::string::npos);
  EXPECT_EQ(log2.find("sending C:\\sent ... (104857605"), std::string::npos);
}

// ---- the budget of one message ------------------------------------------------------

// Names in the test's folder other than the log and level files.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    // The log name is matched as a prefix, so a name such as log.txt.1 is left out as well.
    if (n.rfind("log.txt", 0) != 0 && n != "levels.conf") names.push_back(n);
  }
  // A directory is listed in no fixed order, so the names are sorted before tests compare them
  // with a list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ArrayOf(const std::string& element, size_t count) {
  std::string s(1, static_cast<char>(0x41));
  s.reserve(element.size() * count + 2);
  for (size_t i = 0; i < count; ++i) s += element;
  return s + static_cast<char>(0x40);
}

TEST_F(PStreamTest, BudgetRefusesFloodsAndLeavesNoFile) {
  // The three bounds are bytes, values and binary values of one message. The zero forbids binary
  // values altogether.
  const PStream::Limits ipc_like = {1u << 20, 65536, 0};
  const PStream::Limits few_binaries = {1u << 20, 65536, 1000};
  const std::string null_value = Bytes({0x00, 0x00});
  const std::string empty_binary = BinaryBytes("");
  const std::string long_string = Bytes({0x10, 0xFF, 0xFF}) + std::string(65535, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    PStream::Limits limits;
    int expected;
    const char* log_line;
  };
  // Each refused row is built to hit the bound it names before the others. The 500000 nulls take
  // 1000002 bytes, still below the 1048576 allowed, so the value count stops them; the 40 long
  // strings are few values but about 2.6 million bytes.
  const Case cases[] = {
      // The array itself is one value: 65 535 elements fill the budget exactly.
      {"values up to the bound", ArrayOf(null_value, 65535), ipc_like, PStream::ERR_OK, nullptr},
      {"one value too many", ArrayOf(null_value, 65536), ipc_like, PStream::ERR_STREAM,
       "more than 65536 values"},
      {"a flood of values", ArrayOf(null_value, 500000), ipc_like, PStream::ERR_STREAM,
       "more than 65536 values"},
      {"a flood of bytes", ArrayOf(long_string, 40), ipc_like, PStream::ERR_STREAM,
       "more than 1048576 bytes"},
      {"no binary allowed", empty_binary, ipc_like, PStream::ERR_STREAM,
       "more than 0 binary values"},
      {"binaries up to the bound", ArrayOf(empty_binary, 1000), few_binaries, PStream::ERR_OK,
       nullptr},
      {"a flood of empty binaries", ArrayOf(empty_binary, 20000), few_binaries,
       PStream::ERR_STREAM, "more than 1000 binary values"},
      // 180 KB of reply: the NAS protocol's own budget.
      {"a NAS reply of 20 000 empty binaries", ArrayOf(empty_binary, 20000), PROTO_REPLY_LIMITS,
       PStream::ERR_STREAM, "more than 1024 binary values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryChannel in(c.bytes);
    PStream s;
    s.SetDefaultRecvLocation(ustring(Win("").c_str()));
    PObject got;
    EXPECT_EQ(s.Recv(in, got, c.limits), c.expected);
    if (c.expected == PStream::ERR_OK) {
      EXPECT_EQ(in.pos, c.bytes.size());
    } else {
      // Refused as soon as the bound is passed, not after reading the rest.
      EXPECT_LE(in.pos, c.limits.bytes);
      EXPECT_LT(in.pos, c.bytes.size());
      EXPECT_NE(Log().find(c.log_line), std::string::npos);
      EXPECT_EQ(Leftovers(host), std::vector<std::string>());
    }
    got.clear();
    // An accepted row keeps its files, a thousand of them at the bound for binaries. They are
    // removed here so that the next row's check for leftovers starts from an empty folder.
    for (const std::string& n : Leftovers(host)) std::filesystem::remove(Host(n));
  }
}

// A long list handed over element by element: the value keeps everything else, the
// elements' values no longer count once handed over, their bytes still do.
TEST_F(PStreamTest, ElementSinkTakesATopLevelListAsItIsRead) {
  PObject reply;
  reply["alive"] = static_cast<PObject::integer_type>(30);
  PObject::array_type& list = reply["event_list"].asArray();
  for (int i = 1; i <= 1000; ++i) {
    PObject record;
    record["path"] = ustring(("/f" + std::to_string(i)).c_str());
    record["sync_id"] = static_cast<PObject::integer_type>(i);
    list.push_back(record);
  }
  reply["next_sync_id"] = static_cast<PObject::integer_type>(1000);
  // A list with the same name one level down: it must stay in the value, since the sink takes only
  // a top-level member.
  reply["nested"]["event_list"].asArray().resize(2);
  MemoryChannel out;
  ASSERT_EQ(PStream::ERR_OK, PStream().Send(out, reply));

  // Each record is a map with two members, so 3 values, and a thousand of them make 3000. That is
  // far over 500 when the list is held whole, but fits when an element stops counting once it is
  // handed over.
  const PStream::Limits few_values = {1u << 20, 500, 0};
  struct Case {
    const char* name;
    bool sink;
    PStream::Limits limits;
    int expected;
  } cases[] = {
      {"held whole, over the values", false, few_values, PStream::ERR_STREAM},
      {"handed over", true, few_values, PStream::ERR_OK},
      {"handed over, over the bytes", true, {1000, 500, 0}, PStream::ERR_STREAM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryChannel in(out.out);
    PStream s;
    std::vector<uint64_t> ids;
    uint64_t bytes_at_last = 0;
    if (c.sink) {
      // The lambda refers to the stream itself to read its byte count in the middle of a receive,
      // and to two locals, so all three must outlive the call to Recv.
      s.SetElementSink(ustring("event_list"), [&](PObject& e) {
        ids.push_back(e["sync_id"].asUInt64());
        bytes_at_last = s.ReceivedBytes();
      });
    }
    PObject got;
    ASSERT_EQ(c.expected, s.Recv(in, got, c.limits));
    if (c.expected != PStream::ERR_OK) continue;
    ASSERT_EQ(1000u, ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(i + 1, ids[i]);
    // The member still exists as an empty array: the elements went to the sink, while the fact
    // that a list was sent is kept.
    EXPECT_TRUE(got["event_list"].isArray());
    EXPECT_TRUE(got["event_list"].asArray().empty());
    EXPECT_EQ(30u, got["alive"].asUInt64());
    EXPECT_EQ(1000u, got["next_sync_id"].asUInt64());
    EXPECT_EQ(2u, got["nested"]["event_list"].asArray().size()) << "only the top-level member";
    // Two more members and the end byte follow the list, so the count must still grow after the
    // last element. At the end it equals the size of the whole message.
    EXPECT_LT(bytes_at_last, s.ReceivedBytes());
    EXPECT_EQ(out.out.size(), s.ReceivedBytes());
  }
}

// Whatever makes a receive fail, the files it made in the default folder go; a named
// target stays for a later resume.
TEST_F(PStreamTest, FailedReceiveRemovesTheFilesItCreated) {
  WriteHostFile(Host("kept"), "old");
  auto key = [](const std::string& k) {
    return Bytes({0x10, 0x00, static_cast<int>(k.size())}) + k;
  };
  // {"a": <temporary file>, "b": <T:\kept>, "c": <T:\fresh>, "d": <temporary, cut short>}
  std::string bytes = std::string(1, static_cast<char>(0x42)) + key("a") + BinaryBytes("one") +
                      key("b") + BinaryBytes("two") + key("c") + BinaryBytes("three") + key("d") +
                      BinaryBytes("four").substr(0, 10);
  PStream s;
  s.SetDefaultRecvLocation(ustring(Win("").c_str()));
  PObject got;
  // "b" and "c" get a named target, while "a" and "d" are left to the receive folder. Only that
  // difference decides what is removed: "fresh" is created by this very receive and still stays.
  // "d" is cut after its header and one byte, which causes the failure.
  got["b"] = PObject::binary_type();
  got["b"].asBinary().path = ustring(Win("kept").c_str());
  got["c"] = PObject::binary_type();
  got["c"].asBinary().path = ustring(Win("fresh").c_str());
  MemoryChannel in(bytes);
  EXPECT_EQ(s.Recv(in, got, PStream::kUnlimited), PStream::ERR_IO);
  EXPECT_EQ(Leftovers(host), (std::vector<std::string>{"fresh", "kept"}));
  // The preset offset is 0, so the old content was rewritten, and the failure later in the message
  // doesn't bring it back.
  EXPECT_EQ(ReadHostFile(Host("kept")), "two");
  EXPECT_EQ(ReadHostFile(Host("fresh")), "three");
}

TEST(PStreamVersion, IsOneZeroZero) {
  // Starting from 9 makes an output that was never set fail its check, even where the expected
  // number is 0.
  unsigned a = 9, b = 9, c = 9;
  PStream::GetVersion(a, b, c);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 0u);
  EXPECT_EQ(c, 0u);
}

}  // namespace
