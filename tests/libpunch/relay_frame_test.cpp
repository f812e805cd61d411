/*
 * Builds relay frames with its own byte-level encoder and feeds them through a scripted receive
 * function to the ring buffer, then compares what comes out with what went in. Header tests call
 * the header handler directly; the stream tests queue pieces of frames, call Read to pull them in
 * and Pop to take whole frames out. The list of requested lengths is compared as well, since it
 * shows whether the reader stops at frame boundaries. The check constant is state shared by the
 * whole library, so the fixture sets it before each test and clears it afterwards.
 */
#include "relay-frame.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using LibPunch::RELAY_CLOSE;
using LibPunch::RELAY_DATA;
using LibPunch::RELAY_OPEN;
using LibPunch::RELAY_RECV_NO_DATA;
using LibPunch::RelayRingBuffer;
using LibPunch::udp_relay_header_t;
using LibPunch::UdpRelayHeaderHandler;

// Frame mixes this value in and SetUp hands the same one to the library; if the two differed,
// well-formed frames would be rejected.
constexpr uint16_t kConst = 0x5A3C;

// The test's own encoder of a frame; `length` and `check_flip` let a test damage it.
std::string Frame(uint16_t sid, uint8_t svc, uint8_t type, const std::string& payload,
                  int length = -1, uint16_t check_flip = 0) {
  // A negative `length` means the payload's real size. Any other value goes into the header as
  // given, so a header can announce bytes that never follow.
  uint16_t len = static_cast<uint16_t>(length < 0 ? payload.size() : length);
  // The check value is the XOR of the fields and the constant. For session 1, service 7, type 2
  // and length 0 the fields give 4, and 4 ^ 0x5A3C is 0x5A38. It is computed over the damaged
  // length too, so a bad length still carries a matching check unless `check_flip` is set.
  uint16_t check = static_cast<uint16_t>(sid ^ len ^ svc ^ type ^ kConst ^ check_flip);
  std::string h;
  h += static_cast<char>(sid >> 8);
  h += static_cast<char>(sid & 0xFF);
  h += static_cast<char>(svc);
  h += static_cast<char>(type);
  h += static_cast<char>(check >> 8);
  h += static_cast<char>(check & 0xFF);
  h += static_cast<char>(len >> 8);
  h += static_cast<char>(len & 0xFF);
  return h + payload;
}

// Repeatable bytes that depend on both seed and position, so frames that are swapped or shifted
// show up as a mismatch. Seeds below 256 each give a different first byte, because 131 is odd.
std::string Payload(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((seed * 131 + i * 7) & 0xFF);
  return s;
}

// The far end of the stream: each step makes bytes available (delivered as far as a
// receive asks, the rest left for the next one), says "no data", or fails. Every receive's
// requested length is recorded. An empty script is "no data".
class Stream {
 public:
  void Bytes(const std::string& b) { steps.push_back({0, b}); }
  void NoData() { steps.push_back({RELAY_RECV_NO_DATA, ""}); }
  void Fail(int code) { steps.push_back({code, ""}); }

  LibPunch::RelayRecvFunction Function() {
    // The lambda holds `this`, so the Stream has to outlive the ring buffer that calls it; the
    // tests declare it first for that reason.
    return [this](int, char* buf, int len, int* code) {
      // Recorded before the script is looked at, so requests that end in "no data" or an error are
      // counted too.
      asked.push_back(len);
      if (steps.empty()) {
        *code = RELAY_RECV_NO_DATA;
        return -1;
      }
      Step& s = steps.front();
      if (s.error != 0) {
        *code = s.error;
        steps.pop_front();
        return -1;
      }
      // Delivers at most one step per call. A step of 48 bytes asked for 8 gives 8 and keeps 40 at
      // the front for the next request.
      int n = std::min<int>(len, static_cast<int>(s.bytes.size()));
      s.bytes.copy(buf, static_cast<size_t>(n));
      s.bytes.erase(0, static_cast<size_t>(n));
      if (s.bytes.empty()) steps.pop_front();
      return n;
    };
  }

  std::vector<int> asked;

 private:
  struct Step {
    // 0 marks a step that delivers bytes; any other value is handed out once as the error code and
    // the step is dropped.
    int error;
    std::string bytes;
  };
  std::deque<Step> steps;
};

// Owns a copy of the payload, so frames can be compared after the buffer has moved on. The service
// id is not kept and so not compared.
struct Popped {
  uint16_t sid;
  uint8_t type;
  std::string payload;
  bool operator==(const Popped& o) const {
    return sid == o.sid && type == o.type && payload == o.payload;
  }
};

class RelayFrame : public ::testing::Test {
 protected:
  void SetUp() override { LibPunch::SetRelayCheckConstant(kConst); }
  void TearDown() override { LibPunch::ClearRelayCheckConstant(); }

  std::vector<Popped> PopAll(RelayRingBuffer& rb) {
    std::vector<Popped> out;
    udp_relay_header_t h;
    while (const char* p = rb.Pop(h))
      out.push_back({h.sessionId, h.frameType, std::string(p, h.payloadLength)});
    return out;
  }
};

TEST_F(RelayFrame, HeaderRoundTripsAndEveryFieldBitIsChecked) {
  struct Case {
    uint16_t sid;
    uint8_t svc, type;
    uint16_t len;
  };
  // The cases include both ends of the session, service and length ranges.
  const Case cases[] = {{1, 7, RELAY_OPEN, 0}, {0xFFFF, 0, RELAY_DATA, 1400},
                        {0x1234, 3, 3, 17},    {0, 0, RELAY_CLOSE, 0},
                        {77, 7, 0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sid);
    char out[8];
    ASSERT_TRUE(UdpRelayHeaderHandler::set(out, c.sid, c.svc, c.type, c.len));
    // Comparing with the separate encoder catches a mistake that set and parse share, which a
    // round trip alone would hide.
    EXPECT_EQ(std::string(out, 8), Frame(c.sid, c.svc, c.type, "", c.len)) << "wire form";
    udp_relay_header_t h;
    ASSERT_TRUE(UdpRelayHeaderHandler::parse(out, h));
    EXPECT_EQ(h.sessionId, c.sid);
    EXPECT_EQ(h.serviceId, c.svc);
    EXPECT_EQ(h.frameType, c.type);
    EXPECT_EQ(h.payloadLength, c.len);
    EXPECT_EQ(h.checkValue, UdpRelayHeaderHandler::compute_checksum(h));
    // Bytes 0-1 session, 2 service, 3 type, 6-7 length; 4-5 the check value itself.
    for (int byte : {0, 1, 2, 3, 4, 5, 6, 7})
      for (int bit = 0; bit < 8; ++bit) {
        char bad[8];
        std::copy(out, out + 8, bad);
        // One flipped bit changes either the stored check value or exactly one bit of the
        // recomputed one, so the two can no longer agree.
        bad[byte] = static_cast<char>(bad[byte] ^ (1 << bit));
        EXPECT_FALSE(UdpRelayHeaderHandler::parse(bad, h)) << "byte " << byte << " bit " << bit;
      }
  }
}

TEST_F(RelayFrame, SetRefusesValuesOutOfRange) {
  char out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_TRUE(UdpRelayHeaderHandler::set(out, 1, 7, 4, 1400));
  // Taken after the successful call at the upper limits, so the comparison below shows that the
  // three refused calls left those bytes alone.
  std::string before(out, 8);
  EXPECT_FALSE(UdpRelayHeaderHandler::set(out, 1, 8, 2, 10));
  EXPECT_FALSE(UdpRelayHeaderHandler::set(out, 1, 7, 5, 10));
  EXPECT_FALSE(UdpRelayHeaderHandler::set(out, 1, 7, 2, 1401));
  EXPECT_EQ(before, std::string(out, 8)) << "a refused set writes nothing";
  udp_relay_header_t h;
  EXPECT_FALSE(UdpRelayHeaderHandler::parse(nullptr, h));
  // These frames carry a matching check value, so only the range checks can turn them down.
  EXPECT_FALSE(UdpRelayHeaderHandler::parse(Frame(1, 7, 2, "", 1401).data(), h));
  EXPECT_FALSE(UdpRelayHeaderHandler::parse(Frame(1, 8, 2, "").data(), h));
  EXPECT_FALSE(UdpRelayHeaderHandler::parse(Frame(1, 7, 5, "").data(), h));
}

TEST_F(RelayFrame, WithoutTheCheckConstantNoHeaderIsWrittenOrAccepted) {
  const std::string good = Frame(5, 7, RELAY_DATA, "", 3);
  LibPunch::ClearRelayCheckConstant();
  EXPECT_FALSE(LibPunch::HasRelayCheckConstant());
  char out[8];
  EXPECT_FALSE(UdpRelayHeaderHandler::set(out, 5, 7, RELAY_DATA, 3));
  udp_relay_header_t h;
  EXPECT_FALSE(UdpRelayHeaderHandler::parse(good.data(), h));
  EXPECT_EQ(-1, UdpRelayHeaderHandler::close_peer(-1)) << "nothing sent";
  // Whether a constant is set must be tracked apart from its value, or 0 would look like "not
  // set".
  LibPunch::SetRelayCheckConstant(0);
  EXPECT_TRUE(LibPunch::HasRelayCheckConstant()) << "0 is a value like any other";
}

TEST_F(RelayFrame, ClosePeerOnAnUnknownSocketGivesTheFailedSend) {
  // The fixture has set the constant here, so the -1 does not come from a missing one as in the
  // test before.
  EXPECT_EQ(-1, UdpRelayHeaderHandler::close_peer(123456));
}

TEST_F(RelayFrame, HeaderInThreePlusFiveBytesThenPayload) {
  Stream s;
  RelayRingBuffer rb(s.Function());
  const std::string f = Frame(9, 7, RELAY_DATA, "wxyz");
  s.Bytes(f.substr(0, 3));
  EXPECT_EQ(3, rb.Read(0));
  udp_relay_header_t h;
  EXPECT_EQ(nullptr, rb.Pop(h));
  s.Bytes(f.substr(3, 5));
  EXPECT_EQ(5, rb.Read(0));  // the header; its payload not there yet
  EXPECT_EQ(nullptr, rb.Pop(h));
  s.Bytes(f.substr(8));
  EXPECT_EQ(4, rb.Read(0));
  // The second Read asks for the 5 missing header bytes, learns the length and goes straight on to
  // ask for 4 payload bytes; that request finds nothing, which is why 4 appears twice.
  EXPECT_EQ((std::vector<int>{8, 5, 4, 4}), s.asked) << "only the rest of the frame is asked for";
  EXPECT_EQ((std::vector<Popped>{{9, RELAY_DATA, "wxyz"}}), PopAll(rb));
}

TEST_F(RelayFrame, PayloadInThreePiecesIsPoppedOnlyWhenWhole) {
  Stream s;
  RelayRingBuffer rb(s.Function());
  const std::string payload = Payload(1000, 1);
  const std::string f = Frame(2, 7, RELAY_DATA, payload);
  s.Bytes(f.substr(0, 8 + 300));
  EXPECT_EQ(308, rb.Read(0));
  udp_relay_header_t h;
  EXPECT_EQ(nullptr, rb.Pop(h));
  s.Bytes(f.substr(308, 300));
  EXPECT_EQ(300, rb.Read(0));
  EXPECT_EQ(nullptr, rb.Pop(h));
  s.Bytes(f.substr(608));
  EXPECT_EQ(400, rb.Read(0));
  // One Read covers header and payload: it takes 8, then asks for 1000 and gets 300. The later
  // requests shrink to what is left, 700 and then 400.
  EXPECT_EQ((std::vector<int>{8, 1000, 700, 400}), s.asked);
  EXPECT_EQ((std::vector<Popped>{{2, RELAY_DATA, payload}}), PopAll(rb));
  EXPECT_EQ(nullptr, rb.Pop(h));
}

TEST_F(RelayFrame, ReceiveResults) {
  {
    Stream s;
    RelayRingBuffer rb(s.Function());
    s.NoData();
    EXPECT_EQ(0, rb.Read(0)) << "no data";
    s.Fail(2001);
    EXPECT_EQ(-1, rb.Read(0)) << "a lost connection";
  }
  {
    Stream s;
    RelayRingBuffer rb(s.Function());
    s.Bytes(Frame(1, 7, RELAY_DATA, "", 1401));
    EXPECT_EQ(-1, rb.Read(0)) << "a length above 1400";
  }
  {
    Stream s;
    RelayRingBuffer rb(s.Function());
    // Length and fields are valid; a single flipped bit in the check value is the only reason to
    // fail.
    s.Bytes(Frame(1, 7, RELAY_DATA, "ab", -1, 0x0100));
    EXPECT_EQ(-1, rb.Read(0)) << "a wrong check value";
  }
  {
    // A receive that claims more bytes than it had room for.
    RelayRingBuffer rb([](int, char*, int len, int*) { return len + 1; });
    EXPECT_EQ(-1, rb.Read(0));
    RelayRingBuffer none{LibPunch::RelayRecvFunction()};
    EXPECT_EQ(-1, none.Read(0)) << "no receive function";
  }
  {
    // The header came, then the payload's receive fails.
    Stream s;
    RelayRingBuffer rb(s.Function());
    s.Bytes(Frame(1, 7, RELAY_DATA, "", 10));
    s.Fail(2001);
    // The error wins over the 8 header bytes already read in the same call.
    EXPECT_EQ(-1, rb.Read(0));
  }
}

// The far end writes `frames` as one stream cut into `chunk`-byte pieces; the reader reads
// and pops everything it can after each piece.
std::vector<Popped> RunStream(const std::vector<Popped>& frames, size_t chunk, bool* saw_full,
                              std::vector<int>* asked) {
  std::string all;
  for (const Popped& f : frames) all += Frame(f.sid, 7, f.type, f.payload);
  Stream s;
  RelayRingBuffer rb(s.Function());
  std::vector<Popped> got;
  udp_relay_header_t h;
  for (size_t at = 0; at < all.size(); at += chunk) {
    s.Bytes(all.substr(at, chunk));
    for (int guard = 0; guard < 10000; ++guard) {
      int n = rb.Read(0);
      // EXPECT rather than ASSERT, because ASSERT needs a function that returns void; the next
      // line does the early exit.
      EXPECT_GE(n, 0);
      if (n < 0) return got;
      if (rb.IsFull()) *saw_full = true;
      size_t before = got.size();
      while (const char* p = rb.Pop(h))
        got.push_back({h.sessionId, h.frameType, std::string(p, h.payloadLength)});
      // A Read of 0 can also mean a full buffer, so the loop ends only when nothing was popped
      // either; otherwise the pops may have made room for more.
      if (n == 0 && got.size() == before) break;
    }
  }
  *asked = s.asked;
  return got;
}

TEST_F(RelayFrame, FramesAcrossTheMarkKeepOrderAndBytes) {
  std::vector<Popped> frames;
  for (int i = 0; i < 60; ++i) {
    // Every fifth frame has the largest payload and the others vary: 397, 794, 1191, 188 for i
    // from 1 to 4. Frame ends therefore fall at uneven places in the buffer.
    size_t len = (i % 5 == 0) ? 1400 : static_cast<size_t>((i * 397) % 1400);
    const uint8_t type = len ? RELAY_DATA : RELAY_OPEN;
    frames.push_back({static_cast<uint16_t>(i + 1), type, Payload(len, i)});
  }
  // One byte splits every field, 777 drifts against the frame ends, 1408 is the largest whole
  // frame (8 + 1400), and 5000 can hold several frames.
  for (size_t chunk : {size_t{1}, size_t{777}, size_t{1408}, size_t{5000}}) {
    SCOPED_TRACE(chunk);
    bool saw_full = false;
    std::vector<int> asked;
    EXPECT_EQ(frames, RunStream(frames, chunk, &saw_full, &asked));
    // Expected even with 1-byte pieces, where each frame is popped once complete. Being full thus
    // depends on how far the buffer has been written, not on how much is waiting.
    EXPECT_TRUE(saw_full) << "the stream went past the mark";
    for (int a : asked) ASSERT_LE(a, 1408);
  }
}

TEST_F(RelayFrame, ReadingPausesWhenFullAndResumesAfterThePops) {
  Stream s;
  RelayRingBuffer rb(s.Function());
  std::vector<Popped> frames;
  std::string all;
  for (int i = 0; i < 12; ++i) {
    frames.push_back({static_cast<uint16_t>(i), RELAY_DATA, Payload(1400, i)});
    all += Frame(static_cast<uint16_t>(i), 7, RELAY_DATA, frames.back().payload);
  }
  s.Bytes(all);
  int reads = 0;
  while (!rb.IsFull() && reads < 100) {
    ASSERT_GT(rb.Read(0), 0);
    ++reads;
  }
  ASSERT_TRUE(rb.IsFull());
  // 7 whole frames end at 9856, the 8th passes it.
  const size_t asked_before = s.asked.size();
  // 0 is also the result for "no data", so the count of requests is what tells a pause from an
  // empty stream.
  EXPECT_EQ(0, rb.Read(0));
  EXPECT_EQ(asked_before, s.asked.size()) << "a full buffer asks for nothing";

  std::vector<Popped> got = PopAll(rb);
  ASSERT_EQ(8u, got.size());
  EXPECT_FALSE(rb.IsFull());
  // The four remaining frames take 5632 bytes, which stays below the mark, so this loop ends
  // because the script has run out.
  while (rb.Read(0) > 0) {
  }
  for (const Popped& p : PopAll(rb)) got.push_back(p);
  EXPECT_EQ(frames, got);
}

// A payload that arrives in part, with the next frame right behind it in the stream: the
// reader asks for the rest of the payload only, so the next frame's header is read and
// checked as a header.
TEST_F(RelayFrame, PartialPayloadIsReadExactlyToItsEnd) {
  Stream s;
  RelayRingBuffer rb(s.Function());
  const std::string a = Payload(100, 3);
  const std::string b = Payload(50, 4);
  s.Bytes(Frame(1, 7, RELAY_DATA, a).substr(0, 8 + 40));
  EXPECT_EQ(48, rb.Read(0));
  s.Bytes(Frame(1, 7, RELAY_DATA, a).substr(48) + Frame(2, 7, RELAY_DATA, b));
  // Read returns once the frame is complete, although the next header is already waiting; the
  // following call takes that frame as 8 + 50 = 58 bytes.
  EXPECT_EQ(60, rb.Read(0));
  EXPECT_EQ(58, rb.Read(0));
  EXPECT_EQ((std::vector<int>{8, 100, 60, 8, 50}), s.asked);
  EXPECT_EQ((std::vector<Popped>{{1, RELAY_DATA, a}, {2, RELAY_DATA, b}}), PopAll(rb));
}

TEST_F(RelayFrame, DamagedHeaderBehindAPartialPayloadEndsTheStream) {
  for (const std::string& damaged :
       {Frame(3, 7, RELAY_DATA, "", 5000), Frame(3, 7, RELAY_DATA, "abc", -1, 1)}) {
    Stream s;
    RelayRingBuffer rb(s.Function());
    const std::string a = Payload(100, 5);
    const std::string fa = Frame(1, 7, RELAY_DATA, a);
    s.Bytes(fa.substr(0, 48));
    ASSERT_EQ(48, rb.Read(0));
    // The extra 1400 bytes give a reader that ignored the damaged header something to take for a
    // payload.
    s.Bytes(fa.substr(48) + damaged + Payload(1400, 6));
    int last = 0;
    // The first pass returns the 60 bytes that complete the good frame, the second meets the
    // damaged header.
    for (int i = 0; i < 10 && last >= 0; ++i) last = rb.Read(0);
    EXPECT_EQ(-1, last) << "the damaged header ends the stream";
    // Frames completed before the failure can still be popped after Read has returned -1.
    EXPECT_EQ((std::vector<Popped>{{1, RELAY_DATA, a}}), PopAll(rb))
        << "only the checked frame comes out";
  }
}

}  // namespace
