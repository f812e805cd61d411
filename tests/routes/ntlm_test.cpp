// NTLM hashes, responses and messages: the published answers of the protocol's own
// example (user "User", domain "Domain", password "Password", server challenge
// 0123456789abcdef), a version 2 vector computed apart under this client's rule (the
// domain is upper-cased too), and the byte layouts of the three messages.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log_lines.h"
#include "ntlm.h"
#include "proxy_base64.h"
#include "proxy_log.h"

namespace {

// Tests the NTLM code from the bottom up: first the hash and text helpers called directly, then
// whole messages taken apart byte by byte. Small helpers convert hex and read little-endian
// fields, so that expected values can be written as hex text. For the third message, a test builds
// a challenge with MakeChallenge, passes it with Creds to Type3 and finds the fields through their
// descriptors. The NtlmMessage fixture installs a fixed challenge source and clock, without which
// version 2 responses would change from run to run. The last test gathers log lines in a global
// list through Hook.
typedef std::vector<unsigned char> Bytes;

// Takes two digits at a time, so "0a10" gives the bytes 10 and 16. An odd last digit is dropped by
// the `i + 1` bound, and std::stoi throws on a pair that does not start with a hex digit.
Bytes Unhex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

uint32_t Le16(const Bytes& m, size_t off) { return m[off] | (m[off + 1] << 8); }
// Bytes are promoted to int before the shift, so the top one is cast first: a value such as 0xA2
// shifted by 24 would not fit a signed int. Indexing is unchecked, so `off + 3` must lie inside
// the message.
uint32_t Le32(const Bytes& m, size_t off) {
  return m[off] | (m[off + 1] << 8) | (m[off + 2] << 16) | (static_cast<uint32_t>(m[off + 3]) << 24);
}
// (length, max length, offset) of the field descriptor at `off`.
struct Desc {
  uint32_t len, max, off;
};
Desc DescAt(const Bytes& m, size_t off) { return {Le16(m, off), Le16(m, off + 2), Le32(m, off + 4)}; }
// The descriptor is trusted as it stands: offset plus length must not pass the end of `m`, or the
// iterators are invalid. Tests therefore assert the message size, or at least that it is not
// empty, first.
Bytes Field(const Bytes& m, size_t off) {
  Desc d = DescAt(m, off);
  return Bytes(m.begin() + d.off, m.begin() + d.off + d.len);
}
// Widens ASCII to little-endian UTF-16 without a terminator, so "User" becomes 8 bytes, the length
// its descriptor must show.
Bytes Utf16(const std::string& ascii) {
  Bytes b;
  for (char c : ascii) {
    b.push_back(static_cast<unsigned char>(c));
    b.push_back(0);
  }
  return b;
}

const char* kServerChallenge = "0123456789abcdef";
// The target information of the protocol's example: domain "Domain", server "Server".
const char* kTargetInfo = "02000c0044006f006d00610069006e0001000c00530065007200760065007200" "00000000";

// A challenge message: 48-byte header, then the target information; cut to `size` bytes.
Bytes MakeChallenge(uint32_t flags, const Bytes& target_info, size_t size = 0) {
  Bytes m(48, 0);
  // Copying 8 bytes takes the terminating zero of the literal along, which is part of the
  // signature.
  memcpy(m.data(), "NTLMSSP", 8);
  m[8] = 2;
  for (int i = 0; i < 4; ++i) m[20 + i] = static_cast<unsigned char>(flags >> (8 * i));
  Bytes ch = Unhex(kServerChallenge);
  std::copy(ch.begin(), ch.end(), m.begin() + 24);
  // Length and maximum length get their low byte only, which limits the target information to 255
  // bytes; the 36 bytes of kTargetInfo fit. The offset 48 points right behind the header.
  m[40] = static_cast<unsigned char>(target_info.size());
  m[42] = static_cast<unsigned char>(target_info.size());
  m[44] = 48;
  m.insert(m.end(), target_info.begin(), target_info.end());
  // The cut comes last, so a shortened message keeps the bytes a full one would have up to that
  // point. A `size` of 0 means no cut.
  if (size != 0) m.resize(size);
  return m;
}

// Fills the client challenge with 0xAA and reports success; the run of "aa" in the expected
// version 2 responses comes from here.
int FixedChallenge(unsigned char* buf, int len) {
  memset(buf, 0xAA, static_cast<size_t>(len));
  return 0;
}
int64_t FixedClock() { return 1700000000; }

class NtlmMessage : public ::testing::Test {
 protected:
  void SetUp() override { KVELProxyNTLMSetTestHooks(FixedChallenge, FixedClock); }
  void TearDown() override { KVELProxyNTLMSetTestHooks(nullptr, nullptr); }

  // Selects either the version 2 hash alone or the NT and LM hashes together. The structure holds
  // the caller's pointers, so the strings must outlive its use; the memset clears whatever is not
  // set here.
  KVEL_PROXY_AUTH_DATA Creds(int v2, const char* domain = "Domain", const char* host = "abc") {
    KVEL_PROXY_AUTH_DATA c;
    memset(&c, 0, sizeof(c));
    c.szUserName = "User";
    c.szUserPasswd = "Password";
    c.szDomainName = domain;
    c.szHostName = host;
    c.hashntlm2 = v2;
    c.hashnt = v2 ? 0 : 1;
    c.hashlm = v2 ? 0 : 1;
    return c;
  }

  // Copies the result by its returned length, since the message is binary and full of zero bytes,
  // then releases the client's buffer. On failure the result is empty and `rc` carries the code;
  // `out` starts as null, so free is harmless if nothing was allocated.
  Bytes Type3(const Bytes& challenge, const KVEL_PROXY_AUTH_DATA& creds, int* rc = nullptr) {
    char* out = nullptr;
    int n = KVELProxyClientNTLMResponseType3Cal(&out, reinterpret_cast<const char*>(challenge.data()),
                                                static_cast<int>(challenge.size()), &creds);
    if (rc != nullptr) *rc = n;
    Bytes m;
    if (n > 0) m.assign(reinterpret_cast<unsigned char*>(out), reinterpret_cast<unsigned char*>(out) + n);
    free(out);
    return m;
  }
};

// ------------------------------------------------------------------ hashes

TEST(NtlmHash, PublishedVersion1Answers) {
  unsigned char* lm = ntlm_hash_lm_password("Password");
  unsigned char* nt = ntlm_hash_nt_password("Password");
  ASSERT_NE(nullptr, lm) << "DES needs OpenSSL's legacy provider";
  ASSERT_NE(nullptr, nt) << "MD4 needs OpenSSL's legacy provider";
  EXPECT_EQ("e52cac67419a9a224a3b108f3fa6cb6d", Hex(lm, 16));
  // The NT hash comes as 21 bytes, the 16-byte MD4 digest and five zeros, because the response
  // splits its key into three DES keys of 7 bytes. Each key encrypts the 8-byte challenge, which
  // gives the 24 bytes checked below.
  EXPECT_EQ("a4f49c406510bdcab6824ee7c30fd852" "0000000000", Hex(nt, 21));

  Bytes ch = Unhex(kServerChallenge);
  char* nt_resp = nullptr;
  ASSERT_EQ(24, ntlm_calc_resp(&nt_resp, nt, reinterpret_cast<const char*>(ch.data())));
  EXPECT_EQ("67c43011f30298a2ad35ece64f16331c44bdbed927841f94",
            Hex(reinterpret_cast<unsigned char*>(nt_resp), 24));

  // The LM hash is read as 16 bytes only, so the test itself pads it with zeros to the 21 bytes
  // that ntlm_calc_resp needs.
  unsigned char key21[21] = {0};
  memcpy(key21, lm, 16);
  char* lm_resp = nullptr;
  ASSERT_EQ(24, ntlm_calc_resp(&lm_resp, key21, reinterpret_cast<const char*>(ch.data())));
  EXPECT_EQ("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13",
            Hex(reinterpret_cast<unsigned char*>(lm_resp), 24));
  free(lm);
  free(nt);
  free(nt_resp);
  free(lm_resp);
}

// The first two rows must agree. If the domain were hashed in its given case, "Domain" would fail
// while "DOMAIN" still passed, so the mixed-case row is the one that guards the rule.
TEST(NtlmHash, Version2UpperCasesTheDomainToo) {
  struct Case {
    const char* domain;
    const char* expected;
  } cases[] = {
      // Under the standard rule (domain kept as is) this would be 0c868a40...
      {"Domain", "f38efea48ada6afaa95ae44669e5634b"},
      {"DOMAIN", "f38efea48ada6afaa95ae44669e5634b"},
      {"", "4cf86da43b3cd4785ab26bcee1e1884b"},  // the upper-cased user alone
  };
  for (const Case& c : cases) {
    unsigned char* h = ntlm2_hash_password("User", c.domain, "Password");
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(c.expected, Hex(h, 16)) << "domain '" << c.domain << "'";
    free(h);
  }
}

// The 20 lower-case letters, upper-cased and cut to 14, become "ABCDEFGHIJKLMN", so both LM hashes
// match. The NT hash takes the whole password, so the same cut gives a different value there.
TEST(NtlmHash, LmHashUsesTheFirst14BytesOnly) {
  unsigned char* a = ntlm_hash_lm_password("abcdefghijklmnopqrst");
  unsigned char* b = ntlm_hash_lm_password("ABCDEFGHIJKLMN");
  unsigned char* n1 = ntlm_hash_nt_password("ABCDEFGHIJKLMNOPQRST");
  unsigned char* n2 = ntlm_hash_nt_password("ABCDEFGHIJKLMN");
  ASSERT_TRUE(a && b && n1 && n2);
  EXPECT_EQ("e0c510199cc66abd8c51ec214bebdea1", Hex(a, 16));
  EXPECT_EQ(Hex(a, 16), Hex(b, 16));
  EXPECT_EQ("b82c9287a91f23d6d5d88cca28d2fb0b", Hex(n1, 16));
  EXPECT_NE(Hex(n1, 16), Hex(n2, 16));
  free(a);
  free(b);
  free(n1);
  free(n2);
}

TEST(NtlmHash, Md4AndDesKeySpreading) {
  unsigned char d[16];
  // No key is passed in, and the expected values are plain MD4 digests, of "abc" here and of empty
  // input below.
  ASSERT_EQ(0, hmac_md4(reinterpret_cast<const unsigned char*>("abc"), 3, d));
  EXPECT_EQ("a448017aaf21d8525fc10ae87aa6729d", Hex(d, 16));
  ASSERT_EQ(0, hmac_md4(reinterpret_cast<const unsigned char*>(""), 0, d));
  EXPECT_EQ("31d6cfe0d16ae931b73c59d7e0c089c0", Hex(d, 16));

  const unsigned char key7[7] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  unsigned char key8[8];
  // Spreads 56 key bits over 8 bytes, seven in the upper bits of each. With all bits set, those
  // seven ones are already an odd number, so the low parity bit must be 0 and each byte comes out
  // as 0xFE.
  setup_des_key(key7, key8);
  for (unsigned char b : key8) EXPECT_EQ(0xFE, b & 0xFE);
  for (unsigned char b : key8) EXPECT_EQ(1, __builtin_popcount(b) % 2) << "odd parity";
}

TEST(NtlmHash, TextConversions) {
  char* up = StrToUpper("dom\xc3\xa4in-1");  // 'ä' stays as it is
  EXPECT_STREQ("DOM\xc3\xa4IN-1", up);
  free(up);

  char* w = nullptr;
  // Two bytes for each of the first two characters and four for the pair make 8. For U+1F600 the
  // remainder 0xF600 splits into 0xD83D and 0xDE00, stored low byte first as 3dd8 00de.
  int n = StrToUnicode(&w, "a\xc3\xa4\xf0\x9f\x98\x80");  // a, ä, U+1F600 (a pair)
  ASSERT_EQ(8, n);
  EXPECT_EQ("6100e4003dd800de", Hex(reinterpret_cast<unsigned char*>(w), 8));
  free(w);
  EXPECT_EQ(-1, StrToUnicode(&w, "bad\xc3"));
  EXPECT_EQ(-1, StrToUnicode(&w, "\xed\xa0\x80"));  // an encoded surrogate
  // Plain ASCII is valid text, so the length alone is the reason for this refusal.
  std::string long_text(4097, 'x');
  EXPECT_EQ(-1, StrToUnicode(&w, long_text.c_str()));
}

// ------------------------------------------------------------------ messages

TEST_F(NtlmMessage, NegotiateLayoutByVersion) {
  struct Case {
    int v2;
    uint32_t flags;
  } cases[] = {{1, 0x00088205}, {0, 0x00008201}};
  for (const Case& c : cases) {
    KVEL_PROXY_AUTH_DATA creds = Creds(c.v2, "Domain", "abc");
    char* b64 = nullptr;
    // The return value counts the raw message, not the Base64 text: a 32-byte header, "ABC" and
    // "DOMAIN" make 41 bytes, which encode to 56 characters.
    ASSERT_EQ(41, KVELProxyClientPrepareNTLMRequest(&b64, &creds));
    char* raw = nullptr;
    int n = FromBase64(&raw, b64);
    ASSERT_EQ(41, n);
    EXPECT_EQ(nullptr, strchr(b64, '\n'));
    Bytes m(reinterpret_cast<unsigned char*>(raw), reinterpret_cast<unsigned char*>(raw) + n);
    free(raw);
    free(b64);
    EXPECT_EQ(0, memcmp(m.data(), "NTLMSSP\0", 8));
    EXPECT_EQ(1u, Le32(m, 8));
    EXPECT_EQ(c.flags, Le32(m, 12));
    // The payload runs against the order of the descriptors: the workstation lies at 32 and the
    // domain follows at 35, although the domain's descriptor comes first.
    Desc dom = DescAt(m, 16), ws = DescAt(m, 24);
    EXPECT_EQ(6u, dom.len);
    EXPECT_EQ(6u, dom.max);
    EXPECT_EQ(35u, dom.off);
    EXPECT_EQ(3u, ws.len);
    EXPECT_EQ(32u, ws.off);
    EXPECT_EQ("ABCDOMAIN", std::string(m.begin() + 32, m.end()));
  }
}

TEST_F(NtlmMessage, NegotiateRefusals) {
  char* b64 = nullptr;
  EXPECT_EQ(-6, KVELProxyClientPrepareNTLMRequest(&b64, nullptr));
  KVEL_PROXY_AUTH_DATA none = Creds(0);
  none.hashnt = none.hashlm = 0;
  EXPECT_EQ(-1, KVELProxyClientPrepareNTLMRequest(&b64, &none));
  KVEL_PROXY_AUTH_DATA empty = Creds(1, "", "");
  // With both names empty the message is the bare 32-byte header, which still counts as success.
  EXPECT_EQ(32, KVELProxyClientPrepareNTLMRequest(&b64, &empty));
  free(b64);
}

TEST_F(NtlmMessage, Version1AuthenticateLayout) {
  Bytes m = Type3(MakeChallenge(0x00008201, Bytes()), Creds(0, "Domain", "abc"));
  ASSERT_EQ(138u, m.size());
  EXPECT_EQ(0, memcmp(m.data(), "NTLMSSP\0", 8));
  EXPECT_EQ(3u, Le32(m, 8));
  struct Expect {
    size_t desc;
    uint32_t len, off;
  } table[] = {{28, 12, 64}, {36, 8, 76}, {44, 6, 84}, {12, 24, 90}, {20, 24, 114}, {52, 0, 138}};
  // Each field starts where the one before it ends: 64 + 12 = 76, + 8 = 84, + 6 = 90, + 24 = 114,
  // + 24 = 138. The empty field at descriptor 52 still gets an offset, the end of the message.
  for (const Expect& e : table) {
    Desc d = DescAt(m, e.desc);
    EXPECT_EQ(e.len, d.len) << "descriptor at " << e.desc;
    EXPECT_EQ(e.len, d.max) << "descriptor at " << e.desc;
    EXPECT_EQ(e.off, d.off) << "descriptor at " << e.desc;
  }
  EXPECT_EQ(Utf16("DOMAIN"), Field(m, 28));
  EXPECT_EQ(Utf16("User"), Field(m, 36)) << "the user name keeps its case";
  EXPECT_EQ(Utf16("ABC"), Field(m, 44));
  Bytes lm = Field(m, 12), nt = Field(m, 20);
  EXPECT_EQ("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13", Hex(lm.data(), lm.size()));
  EXPECT_EQ("67c43011f30298a2ad35ece64f16331c44bdbed927841f94", Hex(nt.data(), nt.size()));
}

// The extreme values show that no bit is masked, added or lost to sign extension. The flags fill
// the last four bytes of the 64-byte header, hence the size check before they are read.
TEST_F(NtlmMessage, FlagsAreCopiedFromTheChallenge) {
  for (uint32_t flags : {0u, 0xFFFFFFFFu, 0xA2898205u, 0x00000001u, 0x80000000u}) {
    for (int v2 : {0, 1}) {
      Bytes m = Type3(MakeChallenge(flags, Unhex(kTargetInfo)), Creds(v2));
      ASSERT_GE(m.size(), 64u);
      EXPECT_EQ(flags, Le32(m, 60)) << std::hex << flags << " v2=" << v2;
    }
  }
}

TEST_F(NtlmMessage, Version2ResponsesWithInjectedChallengeAndClock) {
  Bytes m = Type3(MakeChallenge(0x00088205, Unhex(kTargetInfo)), Creds(1));
  ASSERT_FALSE(m.empty());
  Bytes lm = Field(m, 12), nt = Field(m, 20);
  EXPECT_EQ("a364ead07e87f76bef07b555d8564bb3aaaaaaaaaaaaaaaa", Hex(lm.data(), lm.size()));
  // The 36 bytes of target information sit between 28 bytes of fixed blob fields and 4 closing
  // zeros; the 16-byte proof in front brings the response to 84.
  ASSERT_EQ(strlen(kTargetInfo) / 2 + 48, nt.size());
  EXPECT_EQ("4898d38891471f5732185380deb218af", Hex(nt.data(), 16));
  // The time field counts 100 ns steps since 1601: (1700000000 + 11644473600) * 10^7 is
  // 0x01da1747c66d0000, written low byte first.
  EXPECT_EQ(
      "010100000000000000006dc64717da01aaaaaaaaaaaaaaaa00000000" + std::string(kTargetInfo) +
          "00000000",
      Hex(nt.data() + 16, nt.size() - 16));
  // Payload order without gaps: domain, user, workstation, LM, NT.
  EXPECT_EQ(DescAt(m, 12).off + 24, DescAt(m, 20).off);
  EXPECT_EQ(m.size(), DescAt(m, 52).off);
}

TEST_F(NtlmMessage, Version2WithoutTargetInformation) {
  // 40 bytes: too short for the target-information descriptor.
  Bytes m = Type3(MakeChallenge(0x00088205, Unhex(kTargetInfo), 40), Creds(1));
  ASSERT_FALSE(m.empty());
  Bytes nt = Field(m, 20);
  ASSERT_EQ(48u, nt.size()) << "a blob of 32 bytes";
  EXPECT_EQ("3a276e41eaecfaf3b0ec0809e7d0bfaa", Hex(nt.data(), 16));

  // A descriptor that points past the received message counts as absent too.
  Bytes bad = MakeChallenge(0x00088205, Unhex(kTargetInfo));
  // The field would run from 200 to 236 in a message of 84 bytes, so the client must not read it
  // and builds the same 48-byte response as without a descriptor.
  bad[44] = 200;
  Bytes m2 = Type3(bad, Creds(1));
  ASSERT_FALSE(m2.empty());
  EXPECT_EQ(48u, Field(m2, 20).size());
}

TEST_F(NtlmMessage, ChallengeTooShortForTheServerChallengeIsRefused) {
  // The server challenge fills bytes 24 to 31. Both sizes hold part of it, while 32 bytes, tried
  // below, is the shortest message that holds it whole.
  for (size_t size : {25u, 31u}) {
    int rc = 0;
    Bytes m = Type3(MakeChallenge(0x00008201, Bytes(), size), Creds(0), &rc);
    EXPECT_EQ(-1, rc) << size << " bytes";
  }
  int rc = 0;
  Type3(MakeChallenge(0x00008201, Bytes(), 32), Creds(0), &rc);
  EXPECT_GT(rc, 0);
}

TEST_F(NtlmMessage, NamesTooLongForTheBufferFail) {
  // In UTF-16 this name takes 2400 bytes. The string must stay alive until Type3 returns, as the
  // credentials hold a pointer to it.
  std::string user(1200, 'u');
  KVEL_PROXY_AUTH_DATA c = Creds(0);
  c.szUserName = user.c_str();
  int rc = 0;
  Type3(MakeChallenge(0x00008201, Bytes()), c, &rc);
  EXPECT_EQ(-1, rc);
}

TEST_F(NtlmMessage, EmptyNamesGiveEmptyFields) {
  // Only the user name (8 bytes) and two 24-byte responses follow the header. Empty fields keep
  // the running offset: the domain stands at 64, and the workstation at 72, behind the user name.
  Bytes m = Type3(MakeChallenge(0x00008201, Bytes()), Creds(0, "", ""));
  ASSERT_EQ(64u + 8 + 48, m.size());
  EXPECT_EQ(0u, DescAt(m, 28).len);
  EXPECT_EQ(64u, DescAt(m, 28).off);
  EXPECT_EQ(0u, DescAt(m, 44).len);
  EXPECT_EQ(72u, DescAt(m, 44).off);
}

// The messages' lines reach the program's hook whole, at their level, as "proxy_debug".
struct HookedLine {
  int level;
  std::string component, text;
};
std::vector<HookedLine> g_hooked;
// Formats at once, because the argument list is valid only during the call. Text beyond 1023
// characters would be cut, and the list has no lock, so logging must stay on one thread while this
// hook is installed.
void Hook(int level, const char* component, const char* format, va_list args) {
  char buf[1024];
  vsnprintf(buf, sizeof buf, format, args);
  g_hooked.push_back({level, component, buf});
}

TEST_F(NtlmMessage, LinesReachTheLogHookWhole) {
  KVELProxyInitLogger(&Hook);
  int rc = 0;
  // The short challenge gives the error line and the full one the two warnings; both runs must
  // happen before the hook is removed.
  Type3(MakeChallenge(0x00008201, Bytes(), 31), Creds(0), &rc);
  EXPECT_EQ(-1, rc);
  Type3(MakeChallenge(0x00008201, Bytes()), Creds(0), &rc);
  EXPECT_GT(rc, 0);
  KVELProxyInitLogger(nullptr);
  struct Want {
    int level;
    testsupport::LogLine line;
  } wants[] = {
      {PROXY_LOG_ERR, {"kvelproxy/lib/ntlm.cpp", "[ERROR]", "invalid parameter\n", "invalid parameter"}},
      {PROXY_LOG_WARNING,
       {"kvelproxy/lib/ntlm.cpp", "[WARNING]", "challenge len = 48\n", "challenge len = %d"}},
      {PROXY_LOG_WARNING,
       {"kvelproxy/lib/ntlm.cpp", "[WARNING]", "target_info_len = 0, target_info_offset = 48\n",
        "target_info_len = %d"}},
  };
  // Text is joined per level before the search, so a line logged at the wrong level is not found.
  for (const Want& w : wants) {
    std::string at_level;
    for (const HookedLine& h : g_hooked) {
      EXPECT_EQ("proxy_debug", h.component);
      if (h.level == w.level) at_level += h.text;
    }
    EXPECT_TRUE(testsupport::HasLogLine(at_level, w.line, false)) << w.level;
  }
}

}  // namespace
