/*
 * Checks the helpers of utility.h with fixed inputs and known answers, then the classes that own
 * something. The early tests are plain calls: Base64 both ways, password scrambling, MD5, name
 * splitting and text conversion, many driven by case tables. The file tests run on the DriveTest
 * fixture, where a path such as "C:/tmp/x" is looked up on the host as "tmp/x". Outputs are often
 * preset to "stale" or "kept" to tell an overwritten result from an untouched one.
 */
#include <cstring>
#include <set>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "utility.h"

namespace {

// Works on a copy because the encoder takes a non-const pointer. The encoder returns a new[] array
// that the caller must free, so the text is copied out first. A refusal becomes "<null>", which no
// encoding can equal, since '<' is not a Base64 character.
std::string Enc(const std::string& bytes, bool chk_zero) {
  std::string copy = bytes;
  char* out = SzBase64EncBuf(reinterpret_cast<unsigned char*>(&copy[0]), static_cast<int>(copy.size()), chk_zero);
  if (!out) return "<null>";
  std::string s = out;
  delete[] out;
  return s;
}

}  // namespace

TEST(Utility, Base64EncodeTable) {
  // The input is a std::string with an explicit length where it holds a zero byte; a bare literal
  // would be cut at that byte.
  struct Case {
    std::string in;
    bool chk_zero;
    const char* out;
  } cases[] = {
      {"", false, ""},
      {"f", false, "Zg=="},
      {"fo", false, "Zm8="},
      {"foo", false, "Zm9v"},
      {"foobar", false, "Zm9vYmFy"},
      {std::string("A\0B", 3), true, "QQBC"},           // the zero is inside the group
      {std::string("ABC\0A", 5), true, "QUJD"},         // a group that starts with zero ends it
      {std::string("ABC\0A", 5), false, "QUJDAEE="},
      {std::string("\xff\xfe", 2), false, "//4="},
  };
  for (const auto& c : cases) EXPECT_EQ(Enc(c.in, c.chk_zero), c.out) << c.in;
  EXPECT_EQ(SzBase64EncBuf(nullptr, 3, false), nullptr);
  unsigned char b[1] = {1};
  EXPECT_EQ(SzBase64EncBuf(b, -1, false), nullptr);
  EXPECT_EQ(CBase64Table(63), '/');
  // The index wraps at 64: 65 gives entry 1, which is 'B'.
  EXPECT_EQ(CBase64Table(64 + 1), 'B');
}

TEST(Utility, Base64RefusesWhatItsBufferCannotHold) {
  // 2301 bytes are 767 groups of three, so 767 * 4 = 3068 characters. One byte more starts group
  // 768 and would need 3072, which is refused.
  std::string max(2301, 'a');
  std::string enc = Enc(max, false);
  EXPECT_EQ(enc.size(), 3068u);
  EXPECT_EQ(Enc(std::string(2302, 'a'), false), "<null>");
  // Only what is encoded counts.
  std::string stops = std::string(30, 'a') + std::string(1, '\0') + std::string(3000, 'a');
  // The 30 leading bytes make ten groups, hence 40 characters. Group eleven starts with the zero
  // and ends the encoding, so the 3000 bytes after it do not trip the size limit.
  EXPECT_EQ(Enc(stops, true).size(), 40u);
}

TEST(Utility, Base64DecodeTable) {
  struct Case {
    const char* in;
    bool ok;
    std::string out;
  } cases[] = {
      {"", true, ""},          {"Zg==", true, "f"},       {"Zm8=", true, "fo"},     {"Zm9vYmFy", true, "foobar"},
      {"Zm9", false, ""},      {"Zm9v\n", false, ""},     {"Zm 9", false, ""},      {"Zg=a", false, ""},
      {"=Zg=", false, ""},     {"Zg==Zg==", false, ""},   {"Z!==", false, ""},      {"QQBC", true, std::string("A\0B", 3)},
  };
  for (const auto& c : cases) {
    char out[32];
    // Carries the buffer's capacity in and the decoded length out, so it is set again for each
    // case. The result is built from that length because decoded bytes may include a zero.
    unsigned n = sizeof out;
    EXPECT_EQ(EncBase64Dec(c.in, static_cast<unsigned>(strlen(c.in)), out, &n), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(std::string(out, n), c.out) << c.in;
    }
  }
  char small[2];
  // The four characters decode to the three bytes of "foo", one more than the buffer takes.
  unsigned n = sizeof small;
  EXPECT_FALSE(EncBase64Dec("Zm9v", 4, small, &n));  // no room
  EXPECT_FALSE(EncBase64Dec(nullptr, 0, small, &n));
}

TEST(Utility, PasswordScrambling) {
  // The scrambled texts expected below hold for this key alone, so the test stops here if another
  // is set.
  ASSERT_EQ(SyncPassGetKey(), "7e510cd3");
  std::string out = "stale";
  SyncPassEnc("secret", out);
  EXPECT_EQ(out, "4WPj0IDl");
  std::string back;
  SyncPassDec(out, back);
  EXPECT_EQ(back, "secret");
  SyncPassEnc("", out);
  EXPECT_EQ(out, "");
  SyncPassDec("", back);
  EXPECT_EQ(back, "");
  for (const std::string& p : std::vector<std::string>{"a", "ab", "abc", "p@ss w0rd!", "\xc3\xa9t\xc3\xa9", std::string(100, 'x')}) {
    SyncPassEnc(p, out);
    // The result has the length of padded Base64: 10 bytes give 4 * (12 / 3) = 16 characters, 100
    // bytes give 136.
    EXPECT_EQ(out.size(), 4 * ((p.size() + 2) / 3)) << p;
    SyncPassDec(out, back);
    EXPECT_EQ(back, p);
  }
  // A line break, a length that is not a multiple of four and a character outside the alphabet.
  // Each must empty the output, not leave the old text there.
  for (const char* bad : {"4WPj\n0IDl", "4WPj0ID", "4WPj0I*l"}) {
    back = "stale";
    SyncPassDec(bad, back);
    EXPECT_EQ(back, "") << bad;
  }
  // The key is a setting.
  EXPECT_EQ(SyncPassSetKey("xyz"), -1);
  // Eight characters, but 'g' is no hex digit; the key before it was too short.
  EXPECT_EQ(SyncPassSetKey("0011223g"), -1);
  ASSERT_EQ(SyncPassSetKey("01020304"), 0);
  SyncPassEnc("secret", out);
  EXPECT_NE(out, "4WPj0IDl");
  SyncPassDec(out, back);
  EXPECT_EQ(back, "secret");
  // Puts back the key value the test began with, as the setting outlives a call. Upper-case digits
  // give the same scrambled text as lower-case ones.
  ASSERT_EQ(SyncPassSetKey("7E510CD3"), 0);
  SyncPassEnc("secret", out);
  EXPECT_EQ(out, "4WPj0IDl");
}

TEST(Utility, Md5AndNames) {
  EXPECT_EQ(HashMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HashMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  struct Case {
    const char* in;
    const char* user;
    const char* domain;
  } cases[] = {
      {"CORP\\alice", "alice", "CORP"}, {"a/b/c", "c", "a/b"}, {"alice", "alice", ""},
      {"a\\b/c", "c", "a\\b"},          {"CORP\\", "", "CORP"},
  };
  for (const auto& c : cases) {
    // The first argument is both input and output. The split is at the last separator of either
    // kind, so "a\b/c" gives user "c" and domain "a\b"; with no separator the domain is emptied.
    std::string user = c.in, domain = "stale";
    ParseUsrName(user, domain);
    EXPECT_EQ(user, c.user) << c.in;
    EXPECT_EQ(domain, c.domain) << c.in;
  }
  setenv("WIN32_COMPUTERNAME", "PC1", 1);
  std::string host = "stale";
  EXPECT_EQ(GetSysHostName(host), 0);
  EXPECT_EQ(host, "PC1");
  // The variable belongs to the whole process and would otherwise reach later tests.
  unsetenv("WIN32_COMPUTERNAME");
}

TEST(Utility, CodePageConversions) {
  ustring u;
  std::string s;
  EXPECT_EQ(UTF8ToNativeStr("", u), 0);
  EXPECT_TRUE(u.empty());
  EXPECT_EQ(UTF8ToNativeStr("h\xc3\xa9llo", u), 0);
  EXPECT_EQ(std::string(u.c_str_utf8()), "h\xc3\xa9llo");
  EXPECT_EQ(NativeStrToCodePage(u, s), 0);
  EXPECT_EQ(s, "h\xc3\xa9llo");
  EXPECT_EQ(CodePageToNativeStr("x", u), 0);
  EXPECT_EQ(NativeStrToUTF8(u, s), 0);
  EXPECT_EQ(s, "x");
  // A text that needs more than the 8192-unit buffer with its terminator fails and leaves
  // the output as it was.
  u = "kept";
  EXPECT_EQ(UTF8ToNativeStr(std::string(8192, 'a'), u), -1);
  EXPECT_EQ(std::string(u.c_str_utf8()), "kept");
  // 8191 characters and the terminator fill the 8192 units exactly.
  EXPECT_EQ(UTF8ToNativeStr(std::string(8191, 'a'), u), 0);
  s = "kept";
  EXPECT_EQ(NativeStrToUTF8(ustring(std::string(8192, 'b')), s), -1);
  EXPECT_EQ(s, "kept");
}

using UtilityFiles = DriveTest;

TEST_F(UtilityFiles, TempFileLifetimes) {
  MakeDir("tmp");
  std::string kept;
  {
    TempFile t("C:/tmp");
    // Constructing only notes the folder; there is no file and no path until create().
    EXPECT_TRUE(t.getPath().empty());
    ASSERT_EQ(t.create(), 0);
    std::string first = t.getPath().c_str_utf8();
    EXPECT_EQ(t.create(), -1);  // already made: the first file stays
    EXPECT_EQ(std::string(t.getPath().c_str_utf8()), first);
    // Cuts off "C:/", leaving the path relative to the drive's root that HostExists takes.
    kept = first.substr(3);
    EXPECT_TRUE(HostExists(kept));
  }
  EXPECT_FALSE(HostExists(kept));
  {
    TempFile t("C:/tmp");
    ASSERT_EQ(t.create(), 0);
    kept = std::string(t.getPath().c_str_utf8()).substr(3);
    // After this the destructor leaves the file on disk.
    t.convert_permanent();
  }
  EXPECT_TRUE(HostExists(kept));
  // Shared by assignment: the file goes with the last handle.
  std::string shared;
  {
    TempFile a("C:/tmp");
    ASSERT_EQ(a.create(), 0);
    shared = std::string(a.getPath().c_str_utf8()).substr(3);
    {
      TempFile b("C:/tmp");
      // Both handles now share one file. When b goes out of scope the file stays, because a still
      // holds it.
      b = a;
      EXPECT_EQ(b.getPath(), a.getPath());
    }
    EXPECT_TRUE(HostExists(shared));
    a.remove();
    EXPECT_FALSE(HostExists(shared));
    EXPECT_EQ(a.create(), 0);  // a removed handle may make a new file
    shared = std::string(a.getPath().c_str_utf8()).substr(3);
  }
  EXPECT_FALSE(HostExists(shared));
  // remove() on one of two handles sharing a file: each handle's release stays its own (the
  // shared count was freed twice here), and the removing handle may create anew.
  for (bool remove_first : {true, false}) {
    std::string gone, fresh;
    {
      TempFile a("C:/tmp");
      ASSERT_EQ(a.create(), 0);
      gone = std::string(a.getPath().c_str_utf8()).substr(3);
      TempFile b("C:/tmp");
      b = a;
      // Both orders are run because a is built first and destroyed last, so the remover is once
      // the later and once the earlier of the two to be released.
      TempFile& remover = remove_first ? a : b;
      TempFile& other = remove_first ? b : a;
      remover.remove();
      EXPECT_FALSE(HostExists(gone));
      EXPECT_TRUE(remover.getPath().empty());
      // The other handle keeps the path of the deleted file; only the remover's path is cleared.
      EXPECT_EQ(other.getPath(), ustring(("C:/" + gone).c_str()));
      ASSERT_EQ(remover.create(), 0);
      fresh = std::string(remover.getPath().c_str_utf8()).substr(3);
      TempFile c("C:/tmp");
      c = other;  // the other handle's count still counts
    }
    EXPECT_FALSE(HostExists(fresh));
  }
  // create() does not make a missing folder; it fails.
  TempFile none("C:/nodir");
  EXPECT_EQ(none.create(), -1);
}

TEST_F(UtilityFiles, SFFileStays) {
  MakeDir("sf");
  // Sets the folder for the class as a whole, so it comes before the first create().
  SFFile::initialize("C:/sf");
  SFFile f;
  ASSERT_EQ(f.create(), 0);
  ustring p = f.getPath();
  EXPECT_EQ(f.create(), 0);  // uses the existing file
  EXPECT_EQ(f.getPath(), p);
  EXPECT_EQ(f.getSize(), 0u);
  std::string rel = std::string(p.c_str_utf8()).substr(3);
  MakeFile(rel, "12345");
  // The size follows the file on disk: 0 when new, 5 after the rewrite.
  EXPECT_EQ(f.getSize(), 5u);
  SFFile copy = f;
  EXPECT_EQ(copy.getPath(), p);
  f.remove();
  EXPECT_TRUE(f.getPath().empty());
  EXPECT_FALSE(HostExists(rel));
  // The file is gone, and its size reads as 0 through the copy.
  EXPECT_EQ(copy.getSize(), 0u);
}

TEST(Utility, CriticalSectionGuards) {
  DedarApplication::ThreadMutex m;
  {
    CriticalSection cs(&m);
    cs.start();
    cs.start();  // a second start does nothing
    // TryLock gives nonzero while the mutex is held. The single end() below releases it despite
    // two starts, so starts do not nest.
    EXPECT_NE(m.TryLock(), 0);
    cs.end();
    EXPECT_EQ(m.TryLock(), 0);
    m.Unlock();
    // Left without an end() on purpose, so that the destructor has a lock to release.
    cs.start();
  }
  EXPECT_EQ(m.TryLock(), 0);  // the destructor left it
  m.Unlock();
  CriticalSection by_fd(3);
  by_fd.start();
  by_fd.end();
  // Locking by descriptor reports failure here, while start() and end() on such an object merely
  // have to return.
  EXPECT_EQ(CriticalSection::lock(3), -1);
  EXPECT_EQ(CriticalSection::unlock(3), -1);
}
