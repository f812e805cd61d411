// The UI protocol client without a peer: its defaults and reset, the error recorders with
// the server-code table, the channel chosen for a route, the request header's bytes and the
// test reply's readers on bytes in memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "memory_channel.h"
#include "proto-ui.h"
#include "proxy-channel.h"
#include "tunnel-channel.h"

namespace {

// Reaches the steps the request operations are built of.
class Probe : public Tessary {
 public:
  using Tessary::AddAuthInfo;
  using Tessary::CreateChannel;
  using Tessary::SetChannelError;
  using Tessary::SetProtocolError;
  using Tessary::SetStreamError;
};

// One return code is translated twice, by different tables: -24 becomes -21 when a channel call
// failed but -20 when a stream call did, and -6 becomes -20 or -10. Callers therefore have to pick
// the recorder that matches the layer the code came from.
TEST(TessaryState, ErrorRecordersTables) {
  struct Case {
    int rc;
    int channel;  // recorded by SetChannelError
    int stream;   // recorded by SetStreamError
  } cases[] = {
      {0, 0, 0}, {-24, -21, -20}, {-5, -31, -31}, {-6, -20, -10}, {-2, -20, -20}, {-1, -20, -20}, {-4, -20, -20},
  };
  for (const Case& c : cases) {
    Probe t;
    // The planted -99 and "old" make the rc 0 row meaningful: 0 has to clear an earlier code and
    // text, not just leave them alone.
    t.SetError(-99, "old");
    t.SetChannelError(c.rc, "channel text");
    EXPECT_EQ(c.channel, t.GetErrorCode()) << c.rc;
    EXPECT_EQ(c.rc == 0 ? "" : "channel text", t.GetErrorText()) << c.rc;
    t.SetError(-99, "old");
    t.SetStreamError(c.rc, "stream text");
    EXPECT_EQ(c.stream, t.GetErrorCode()) << c.rc;
    EXPECT_EQ(c.rc == 0 ? "" : "stream text", t.GetErrorText()) << c.rc;
  }
}

// A code with no entry of its own falls back to the value of its group: 0x1000 and 0x1006 give
// -70, the answer for the 0x1xxx codes. The entry itself is matched on the whole number, so
// 0x11001 gets that same -70 and not the -71 of 0x1001. Codes outside the known groups, such as 1,
// end at -40.
TEST(TessaryState, ServerCodeTable) {
  struct Case {
    uint32_t code;
    int client;
  } cases[] = {
      {0x1001, -71}, {0x1002, -72}, {0x1003, -73}, {0x1004, -74}, {0x1005, -75}, {0x1006, -70}, {0x1000, -70},
      {0x2001, -61}, {0x2002, -60}, {0x3001, -51}, {0x3002, -52}, {0x3003, -54}, {0x3004, -53}, {0x3005, -50},
      {0x4001, -40}, {0x5001, -32}, {0x5002, -33}, {0x5003, -30}, {0x6001, -40}, {0x7000, -41}, {0x7001, -40},
      {0x8001, -40}, {0xF001, -40}, {1, -40},       {0x11001, -70}, {0xFFFFFFFFu, -40},
  };
  for (const Case& c : cases) {
    Probe t;
    // The recorder takes an int, so 0xFFFFFFFF arrives as -1 and still has to find the -40
    // fallback.
    t.SetProtocolError(static_cast<int>(c.code), "why");
    EXPECT_EQ(c.client, t.GetErrorCode()) << std::hex << c.code;
    EXPECT_EQ("protocol error, reason = 'why'", t.GetErrorText());
  }
  Probe t;
  // Code 0 means no error: it wipes the -5 recorded before and drops the reason. A real code with
  // an empty reason still gets the full sentence around the empty quotes.
  t.SetError(-5, "x");
  t.SetProtocolError(0, "ignored");
  EXPECT_EQ(0, t.GetErrorCode());
  EXPECT_EQ("", t.GetErrorText());
  t.SetProtocolError(0x3001, "");
  EXPECT_EQ("protocol error, reason = ''", t.GetErrorText());
}

// Every setting is moved away from its default first, then Reset is judged by behaviour: which
// check fails next, and which kind of channel is built.
TEST(TessaryState, ResetGivesTheDefaultsAgain) {
  Probe t;
  int flag = 0;
  t.SetSession("s");
  t.SetUser("u", "p");
  t.SetServer("10.0.0.1", 7000);
  t.SetSSL(false, false, "nas.test");
  t.SetTimeout(0);
  t.SetProxy(ProxyInfo());
  t.SetTunnel(TunnelInfo());
  t.SetAbortFlag(&flag);
  t.SetPinnedCertFingerprint(std::string(64, 'a'));
  t.SetError(-20, "x");
  t.Reset();
  EXPECT_EQ(0, t.GetErrorCode());
  EXPECT_EQ("", t.GetErrorText());
  // No identity, no address, no route copies: the checks say so, and a plain channel comes.
  int v = 0;
  std::string a, b;
  // Neither address nor identity is left, and this operation complains about the address.
  EXPECT_EQ(-1, t.TestConnection(v, a, b));
  EXPECT_EQ("missing server ip address", t.GetErrorText());
  // With an address in place the next check is reached. Port 1 is not dialled, because the missing
  // identity ends the query before a channel is needed.
  t.SetServer("127.0.0.1", 1);
  QueryUserInfoResult info;
  EXPECT_EQ(-1, t.QueryUserInfo(info));
  EXPECT_EQ("missing authentication info", t.GetErrorText());
  // CreateChannel hands over ownership, hence the unique_ptr. Both casts giving null shows that
  // the proxy and tunnel copies stored above are gone.
  std::unique_ptr<Channel> ch(t.CreateChannel());
  EXPECT_EQ(nullptr, dynamic_cast<ProxyChannel*>(ch.get()));
  EXPECT_EQ(nullptr, dynamic_cast<TunnelChannel*>(ch.get()));
  EXPECT_EQ(Tessary::kDefaultPort, 6690);
  EXPECT_FALSE(isServerBuildTooOld(0));
  EXPECT_FALSE(isServerBuildTooOld(1));
  EXPECT_FALSE(isServerBuildTooOld(-5));
}

// Having called SetProxy or SetTunnel is what selects the route. The use_proxy and use_tunnel
// members inside the records are ignored here, so a caller who wants a direct connection must not
// hand over a record with the flag off.
TEST(TessaryState, RouteCopiesChooseTheChannelNotTheirFlags) {
  enum Kind { PLAIN, PROXY, TUNNEL, PROXY_TUNNEL };
  for (bool flags : {false, true}) {
    ProxyInfo p;
    p.use_proxy = flags;
    p.proxy_ip = "127.0.0.1";
    TunnelInfo tu;
    tu.use_tunnel = flags;
    struct Case {
      bool proxy, tunnel;
      Kind kind;
    } cases[] = {{false, false, PLAIN}, {true, false, PROXY}, {false, true, TUNNEL}, {true, true, PROXY_TUNNEL}};
    for (const Case& c : cases) {
      Probe t;
      if (c.proxy) t.SetProxy(p);
      if (c.tunnel) t.SetTunnel(tu);
      std::unique_ptr<Channel> ch(t.CreateChannel());
      // The combined type is tried first, so that a cast to a type it may share with the single
      // routes cannot claim it.
      Kind k = dynamic_cast<ProxyTunnelChannel*>(ch.get()) ? PROXY_TUNNEL
               : dynamic_cast<ProxyChannel*>(ch.get())     ? PROXY
               : dynamic_cast<TunnelChannel*>(ch.get())    ? TUNNEL
                                                           : PLAIN;
      EXPECT_EQ(c.kind, k) << c.proxy << c.tunnel << " flags " << flags;
      // The channel is only built at this point; connecting is a later step.
      EXPECT_TRUE(ch->IsClosed());
    }
  }
}

// A non-empty session is sent alone, even when a user and password are also set. With an empty
// session both account keys are written, and they are present even when their values are empty, as
// the last row shows.
TEST(TessaryState, IdentityTakesTheSessionFirst) {
  struct Case {
    const char* session;
    const char* user;
    const char* pass;
    bool has_session;
  } cases[] = {{"s1", "u", "p", true}, {"", "u", "p", false}, {"", "", "", false}};
  for (const Case& c : cases) {
    Probe t;
    t.SetSession(c.session);
    t.SetUser(c.user, c.pass);
    PObject r;
    t.AddAuthInfo(r);
    EXPECT_EQ(c.has_session, r.hasMember("session"));
    EXPECT_EQ(!c.has_session, r.hasMember("username"));
    EXPECT_EQ(!c.has_session, r.hasMember("password"));
    if (!c.has_session) {
      EXPECT_EQ(std::string(c.pass), r["password"].asString().c_str_utf8());
    }
  }
}

// The header is eight bytes: four of magic, one version byte (70 is 0x46), one command byte (22 is
// 0x16) and two zero bytes. The explicit length 8 is needed because the literal contains zero
// bytes and would otherwise be cut to six.
TEST(SendHeader, FieldByFieldAndTheFailingWrite) {
  MemoryChannel ch;
  ASSERT_EQ(0, SendHeader(ch, 70, 22));
  EXPECT_EQ(std::string("\x25\x52\x18\x14\x46\x16\x00\x00", 8), ch.out);
  // A write that fails ends it with its code.
  for (size_t limit : {0, 4, 5, 6}) {
    MemoryChannel f;
    // The limits sit on the field boundaries: before the magic, after it, after the version and
    // after the command. The size check shows that earlier fields have already gone out when a
    // later one fails.
    f.write_limit = limit;
    EXPECT_EQ(-2, SendHeader(f, 70, 11)) << limit;
    EXPECT_EQ(limit, f.out.size());
  }
}

// Builds a text section as the readers expect it: id byte, 16-bit length with the high byte first,
// then the text. Section(27, "SN-1") starts 1b 00 04, and a text of 1024 bytes has the length
// bytes 04 00.
std::string Section(uint8_t id, const std::string& text) {
  std::string s(1, static_cast<char>(id));
  s += static_cast<char>(text.size() >> 8);
  s += static_cast<char>(text.size() & 0xff);
  return s + text;
}

TEST(TestReplyReaders, HeaderReadWholeBeforeTheMagic) {
  {
    MemoryChannel ch(std::string("\x25\x52\x18\x14\x46\x0b\x00\x00", 8));
    uint8_t v = 0, c = 0;
    EXPECT_EQ(0, RecvHeader(ch, v, c));
    EXPECT_EQ(70, v);
    EXPECT_EQ(11, c);
  }
  {
    MemoryChannel ch(std::string("\x12\x34\x56\x78\x45\x0c\x00\x00\x01", 9));
    uint8_t v = 0, c = 0;
    EXPECT_EQ(-5, RecvHeader(ch, v, c));
    EXPECT_EQ(8u, ch.pos) << "all four fields read first";
  }
  // Each cut ends the input inside or between fields. Running short gives -2, which keeps it apart
  // from the -5 of a wrong magic.
  for (size_t cut : {0, 3, 4, 5, 7}) {
    MemoryChannel ch(std::string("\x25\x52\x18\x14\x46\x0b\x00\x00", cut));
    uint8_t v = 0, c = 0;
    EXPECT_EQ(-2, RecvHeader(ch, v, c)) << cut;
  }
}

// A text may have at most 1023 bytes; 1024 is refused with -5 from the length alone. A zero byte
// inside the data ends the text, so seven bytes with one after "abc" read as "abc". On failure the
// output keeps its old value.
TEST(TestReplyReaders, Sections) {
  struct Case {
    std::string bytes;
    int rc;
    std::string text;
  } cases[] = {
      {Section(27, "SN-1"), 0, "SN-1"},
      {Section(27, ""), 0, ""},
      {Section(27, std::string("abc\0efg", 7)), 0, "abc"},
      {Section(27, std::string(1023, 'd')), 0, std::string(1023, 'd')},
      {Section(27, std::string(1024, 'd')), -5, ""},
      {Section(29, "x"), -5, ""},          // another id
      {Section(27, "abcdef").substr(0, 5), -2, ""},  // cut in the data
      {std::string("\x1b\x00", 2), -2, ""},          // cut in the length
      {std::string(), -2, ""},
  };
  for (const Case& c : cases) {
    MemoryChannel ch(c.bytes);
    std::string out = "untouched";
    EXPECT_EQ(c.rc, RecvStringSection(ch, 27, out)) << c.bytes.size();
    EXPECT_EQ(c.rc == 0 ? c.text : "untouched", out);
    // 1027 bytes is the 1024-byte row: three bytes of id and length plus the data.
    if (c.bytes.size() == 1027) {
      EXPECT_EQ(3u, ch.pos) << "the bytes of a long text stay unread";
    }
  }
  {
    // The first section is id 1 with value 2. The second begins with 0x1c where id 1 is asked for,
    // so reading stops after that one byte, at position 3.
    MemoryChannel ch(std::string("\x01\x02\x1c\x46", 4));
    uint8_t res = 0, ver = 0;
    EXPECT_EQ(0, RecvByteSection(ch, 1, res));
    EXPECT_EQ(-5, RecvByteSection(ch, 1, ver));
    EXPECT_EQ(2, res);
    EXPECT_EQ(3u, ch.pos) << "the value of a wrong section is not read";
  }
  {
    // A number section has no length field: after the id come four bytes, high byte first, so 00
    // 00 01 02 is 256 + 2 = 258.
    MemoryChannel ch(std::string("\x0c\x00\x00\x01\x02", 5));
    uint32_t v = 0;
    EXPECT_EQ(0, RecvInt32Section(ch, 12, v));
    EXPECT_EQ(258u, v);
  }
}

}  // namespace
