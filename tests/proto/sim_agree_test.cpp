// The client's encoder and the simulator's own must give the same bytes, and both the
// bytes of the protocol's fixtures, so that neither side can drift.
#include <functional>

#include "nas_sim.h"
#include "pobject.h"
#include "proto-client.h"
#include "proto-common.h"
#include "proto_test_util.h"
#include "stream.h"

namespace {

Json::Value Arr(std::initializer_list<Json::Value> items) {
  Json::Value out(Json::arrayValue);
  for (const auto& i : items) out.append(i);
  return out;
}

// Same as Arr, used where the items are [id, value] pairs that the simulator encodes as sections
// in the given order.
Json::Value Sections(std::initializer_list<Json::Value> items) { return Arr(items); }

// Converts a literal such as 0 to integer_type before a PObject constructor is chosen, so the
// object is built as an integer whatever the literal's own type.
PObject Integer(PObject::integer_type v) { return PObject(v); }

}  // namespace

// GoogleTest creates a new fixture object for each test, so every test gets a simulator of its own
// and no state carries over.
class NasSimAgree : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test talks to a simulator
  // that didn't start.
  void SetUp() override { ASSERT_TRUE(sim.Start()) << sim.error(); }
  NasSim sim;
};

// Each row describes one message twice: as calls to the client's encoder and as JSON for the
// simulator's. Comparing the two with each other finds a change on one side; comparing with the
// fixture also finds a change made to both in the same way.
TEST_F(NasSimAgree, EncodersGiveTheSameBytes) {
  PStream stream;
  // The map opens with 42 and closes with 40. In between, a key is 10, a two-byte length and its
  // text, followed by the value. The key "_action" is sent as "action", without its underscore,
  // and the integer 1 is 01 01 01.
  const std::string action_map =
      "42" "100006" + ToHex(TextBytes("action")) + "100001" "78" "100001" "62" "010101" "40";
  struct Case {
    const char* what;
    std::string fixture;  // hex; empty when the protocol gives none
    std::function<int(Channel&)> client;
    Json::Value sim;
  };
  // In the integer rows, the byte after 01 gives the width, which is the smallest of 1, 2, 4 or 8
  // bytes that holds the number. 255 fits in one and 256 needs two, but 65536 takes four because
  // there is no three-byte form, and 2^32 takes eight. Zero still takes one byte.
  const Case cases[] = {
      {"connect header", "25521814460e0000",
       [](Channel& c) { return ProtoWriteHeader(c, 0, SCMD_REQUEST_CONNECT); },
       NasSim::Obj({{"header", NasSim::Obj({{"cmd", 14}})}})},
      {"object metadata", "120000000000000005" "1100000007" "100000",
       [](Channel& c) {
         // The hash is left unset on purpose: it has to appear as an empty section, 100000, which
         // the simulator's row spells out as id 16 with an empty string.
         ObjectMetadata m;
         m.size = 5;
         m.mtime = 7;
         return ProtoWriteObjectMetadata(c, m);
       },
       NasSim::Obj({{"sections", Sections({Arr({18, 5}), Arr({17, 7}), Arr({16, ""})})}})},
      {"protocol version", "290008" + ToHex(TextBytes("3.1.3320")),
       [](Channel& c) {
         ProtocolVersion v;
         v.major = 3;
         v.minor = 1;
         v.build = 3320;
         return ProtoWriteProtocolVersion(c, v);
       },
       NasSim::Obj({{"sections", Sections({Arr({41, "3.1.3320"})})}})},
      {"keep-alive control", "2552181446020000" "2a00000000" "2b00000001" "1e0000001e",
       [](Channel& c) { return ProtoWriteKeepAliveControl(c, 30); },
       NasSim::Obj({{"header", NasSim::Obj({{"cmd", 2}})},
                    {"sections", Sections({Arr({42, 0}), Arr({43, 1}), Arr({30, 30})})}})},
      {"check user", "25521814460d0000" "030005" + ToHex(TextBytes("alice")) + "040008" +
                         ToHex(TextBytes("4WPj0IDl")),
       [](Channel& c) { return ProtoWriteCheckUser(c, "alice", "secret"); },
       NasSim::Obj({{"header", NasSim::Obj({{"cmd", 13}})},
                    {"sections", Sections({Arr({3, "alice"}), Arr({4, NasSim::Obj({{"enc", "secret"}})})})}})},
      {"ssl section form", "",
       [](Channel& c) {
         // Only the request half: the reply is not awaited on this pair.
         SSLServiceReq req;
         req.proto_ver.major = 3;
         req.proto_ver.minor = 1;
         req.proto_ver.build = 3320;
         // Each step runs only if the one before returned 0, so the first error is what the row
         // reports.
         int r = ProtoWriteHeader(c, 0, SCMD_REQUEST_SSL_2);
         if (r == 0) r = ProtoWriteProtocolVersion(c, req.proto_ver);
         // The option keeps its default from SSLServiceReq. The simulator's row encodes 0 under id
         // 45, so a changed default would make the two sides differ.
         if (r == 0) r = ProtoWriteSection(c, SPROTO_ID_SSL_OPTION, req.ssl_option);
         return r;
       },
       NasSim::Obj({{"header", NasSim::Obj({{"cmd", 22}})},
                    {"sections", Sections({Arr({41, "3.1.3320"}), Arr({45, 0})})}})},
      {"map with an underscore key", action_map,
       [&](Channel& c) {
         PObject o;
         o["_action"] = "x";
         o["b"] = Integer(1);
         return stream.Send(c, o);
       },
       NasSim::Obj({{"object", NasSim::Obj({{"_action", "x"}, {"b", 1}})}})},
      {"integer 255", "0101ff", [&](Channel& c) { return stream.Send(c, Integer(255)); },
       NasSim::Obj({{"object", 255}})},
      {"integer 256", "01020100", [&](Channel& c) { return stream.Send(c, Integer(256)); },
       NasSim::Obj({{"object", 256}})},
      {"integer 65536", "010400010000", [&](Channel& c) { return stream.Send(c, Integer(65536)); },
       NasSim::Obj({{"object", 65536}})},
      {"integer 2^32", "01080000000100000000",
       [&](Channel& c) { return stream.Send(c, Integer(4294967296ull)); },
       NasSim::Obj({{"object", Json::UInt64(4294967296ull)}})},
      {"integer 0", "010100", [&](Channel& c) { return stream.Send(c, Integer(0)); },
       NasSim::Obj({{"object", 0}})},
      {"null", "0000", [&](Channel& c) { return stream.Send(c, PObject()); },
       NasSim::Obj({{"object", Json::Value()}})},
      {"connect envelope", "",
       [&](Channel& c) {
         PObject o;
         // InitRequest supplies the action and the agent block, and the simulator's row writes
         // both out in full. A change to the platform or version it fills in therefore fails here.
         // Equal bytes also require both encoders to emit the keys in the same order.
         InitRequest(o, "connect");
         o["session"] = "s";
         o["do_ssl"] = true;
         return stream.Send(c, o);
       },
       NasSim::Obj({{"object",
                     NasSim::Obj({{"_action", "connect"},
                                  {"_agent", NasSim::Obj({{"platform", "Windows"},
                                                          {"version", NasSim::Obj({{"major", 3},
                                                                                   {"minor", 1},
                                                                                   {"build", 3320}})}})},
                                  {"session", "s"},
                                  {"do_ssl", true}})}})},
  };
  for (const auto& c : cases) {
    ChannelPair p;
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(0, c.client(p.ch)) << c.what;
    // Takes everything that is pending and not an expected count, so surplus bytes at the end
    // count as a difference.
    std::string client = ToHex(p.Pending());
    std::string simulator = NasSim::Hex(sim.Encode(c.sim));
    EXPECT_EQ(simulator, client) << c.what;
    if (!c.fixture.empty()) {
      EXPECT_EQ(c.fixture, client) << c.what;
    }
  }
}

// The opposite direction to the encoder table: the client writes a header and an object, and the
// simulator has to take them apart again.
TEST_F(NasSimAgree, SimulatorDecodesClientBytes) {
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  PStream stream;
  PObject o;
  InitRequest(o, "long_poll");
  o["session"] = "s";
  // Asking a new member for its array turns it into one, so the list needs no separate setup.
  // 70000 is above 65535 and thus travels in the four-byte form.
  o["list"].asArray().push_back(Integer(70000));
  o["list"].asArray().push_back(PObject("t"));
  ASSERT_EQ(0, ProtoWriteHeader(p.ch, 0, SCMD_LONG_POLLING));
  ASSERT_EQ(0, stream.Send(p.ch, o));
  Json::Value d = sim.Decode(p.Pending(), true, 0, true);
  ASSERT_TRUE(d["ok"].asBool()) << d["error"].asString();
  EXPECT_EQ(32, d["header"]["cmd"].asInt());
  EXPECT_EQ(0x25521814u, d["header"]["magic"].asUInt());
  // 70 is the byte 0x46 that follows the four magic bytes in the header fixtures.
  EXPECT_EQ(70, d["header"]["version"].asInt());
  EXPECT_EQ("long_poll", d["object"]["action"].asString());
  EXPECT_EQ(70000, d["object"]["list"][0].asInt());
  EXPECT_EQ("t", d["object"]["list"][1].asString());
  // An empty rest means that the header and object account for every byte the client sent.
  EXPECT_EQ("", d["rest_hex"].asString());
}

TEST_F(NasSimAgree, ClientDecodesSimulatorBytes) {
  TempDrive drive;
  ChannelPair p;
  ASSERT_TRUE(p.ok());
  p.Give(sim.Encode(NasSim::Obj(
      {{"header", NasSim::Obj({{"cmd", 11}})},
       {"sections", Sections({Arr({1, 1}), Arr({28, 70}), Arr({27, "SN-1"}), Arr({29, "ID-1"})})}})));
  int rsp = 0;
  // This consumes the header and the result section, id 1, and leaves the channel at the section
  // with id 28. The readers below must follow the order in which the simulator was told to encode
  // the rest.
  ASSERT_EQ(0, ProtoReadResponse(p.ch, SCMD_TEST_CONN, rsp));
  EXPECT_EQ(1, rsp);
  uint8_t version = 0;
  ustring serial, id;
  EXPECT_EQ(2, ProtoReadSection(p.ch, SPROTO_ID_PROTO_VERSION, version));
  // One id byte, two length bytes and the four characters of "SN-1".
  EXPECT_EQ(7, ProtoReadSection(p.ch, SPROTO_ID_SERIAL_NUMBER, serial));
  EXPECT_EQ(7, ProtoReadSection(p.ch, SPROTO_ID_SERVER_ID, id));
  EXPECT_EQ(70, version);
  EXPECT_STREQ("SN-1", serial.c_str_utf8());
  EXPECT_STREQ("ID-1", id.c_str_utf8());

  // The second message uses the same channel, which works only because the sections above were
  // read to their last byte. It nests an array with a null, and 18446744073709551615 is the
  // largest 64-bit value, which a signed type on the way would spoil.
  p.Give(sim.Encode(NasSim::Obj(
      {{"object", NasSim::Obj({{"a", Arr({1, "x", Json::Value()})},
                               {"big", Json::UInt64(18446744073709551615ull)},
                               {"bin", NasSim::Obj({{"$binary", "010203"}})}})}})));
  PStream stream;
  stream.SetDefaultRecvLocation(ustring("T:\\"));
  PObject received;
  ASSERT_EQ(0, stream.Recv(p.ch, received));
  // Lookups through a const reference can't add a missing member, so the checks see just what was
  // received.
  const PObject& got = received;
  EXPECT_EQ(3u, got["a"].asArray().size());
  // A plain 0 could also be taken as a null pointer, so the cast makes clear that an index is
  // meant and not a key.
  EXPECT_EQ(1u, got["a"][size_t(0)].asUInt64());
  EXPECT_STREQ("x", got["a"][size_t(1)].asString().c_str_utf8());
  EXPECT_TRUE(got["a"][size_t(2)].isNull());
  EXPECT_EQ(18446744073709551615ull, got["big"].asUInt64());
  // Checked fatally, because the next line reads the value as a binary.
  ASSERT_TRUE(got["bin"].isBinary());
  EXPECT_EQ(3u, got["bin"].asBinary().length);
}
