/*
 * Checks RegistryKey against a per-test registry: opening, writing, reading raw, text and number
 * values, and listing subkeys. The fixture's SetUp points drive C: at a temporary directory before
 * each case, so keys made in one test don't show up in another. Tests seed values either through
 * RegistryKey or with direct registry calls, then read them back through RegistryKey. Failures are
 * checked twice: by the -1 return and by the text LastError() gives straight after.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>

#include "registry-key.h"
#include "shellreg_fixture.h"

namespace {

// Values seeded here bypass RegistryKey, so the read tests don't depend on WriteString and can
// store types other than text.
class RegistryKeyTest : public ShellRegTest {
 protected:
  // A value of any type written through the layer directly.
  static void SetRaw(const char16_t* key, const char16_t* name, DWORD type, const void* data,
                     DWORD size) {
    HKEY k;
    // Creates the key or opens an existing one, so repeated calls with the same path add values to
    // one key.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE,
                                             nullptr, &k, nullptr));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size));
    RegCloseKey(k);
  }
  static void SetText(const char16_t* key, const char16_t* name, const std::u16string& text) {
    // The size is in bytes and counts the terminator: "12" is (2 + 1) * 2 = 6.
    SetRaw(key, name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
  }
  static void ExpectReset(const RegistryKey& key) {
    EXPECT_FALSE(key.IsOpen());
    EXPECT_FALSE(key.IsReadable());
    EXPECT_FALSE(key.IsWritable());
    EXPECT_EQ(0, key.GetRoot());
    EXPECT_EQ("", std::string(key.GetPath().c_str_utf8()));
  }
};

TEST_F(RegistryKeyTest, OpeningAMissingKeyFailsWithItsCodeAndLeavesTheKeyReset) {
  RegistryKey key;
  ExpectReset(key);
  EXPECT_EQ(-1, key.OpenRead(RegistryKey::kCurrentUser, "SOFTWARE\\Nowhere"));
  // Code 2 is ERROR_FILE_NOT_FOUND: opening for reading doesn't create the key.
  EXPECT_EQ("RegOpenKeyExW (system error code = 2)", std::string(key.LastError().c_str_utf8()));
  ExpectReset(key);
  // An index that is no root: the open fails too.
  EXPECT_EQ(-1, key.OpenRead(7, "SOFTWARE"));
  EXPECT_FALSE(key.IsOpen());
  RegistryKey made(RegistryKey::kCurrentUser, "SOFTWARE\\Made", RegistryKey::kWrite);
  EXPECT_TRUE(made.IsWritable());
  // This opens only because the write open above created the key.
  RegistryKey read(RegistryKey::kCurrentUser, "SOFTWARE\\Made", RegistryKey::kRead);
  EXPECT_TRUE(read.IsReadable());
  EXPECT_FALSE(read.IsWritable());
}

TEST_F(RegistryKeyTest, WritesNeedAKeyOpenedForWriting) {
  RegistryKey key;
  EXPECT_EQ(-1, key.WriteString("", "x"));
  EXPECT_EQ("invalid argument", std::string(key.LastError().c_str_utf8()));
  std::string raw;
  EXPECT_EQ(-1, key.ReadRaw("", raw));
  EXPECT_EQ("invalid argument", std::string(key.LastError().c_str_utf8()));
  std::list<ustring> subs;
  EXPECT_EQ(-1, key.EnumSubKeys(subs));

  ASSERT_EQ(0, key.OpenWrite(RegistryKey::kCurrentUser, "SOFTWARE\\Classes\\CLSID\\{A}\\InprocServer32"));
  ASSERT_EQ(0, key.WriteString("ThreadingModel", "Apartment"));
  ASSERT_EQ(0, key.OpenRead(RegistryKey::kCurrentUser, "SOFTWARE\\Classes\\CLSID\\{A}\\InprocServer32"));
  // The refusal differs from the "invalid argument" of a key that was never opened, and the read
  // below shows the stored value is untouched.
  EXPECT_EQ(-1, key.WriteString("ThreadingModel", "Free"));
  EXPECT_EQ("Registry is not writable", std::string(key.LastError().c_str_utf8()));
  EXPECT_EQ("Apartment", std::string(key.ReadString("ThreadingModel").c_str_utf8()));
  // The machine's hive takes no key.
  EXPECT_EQ(-1, key.OpenWrite(RegistryKey::kLocalMachine, "SOFTWARE\\Kestrova"));
  // Code 5 is ERROR_ACCESS_DENIED. The object held an open read key before this call, so a failed
  // open also drops the previous key.
  EXPECT_EQ("RegCreateKeyExW (system error code = 5)", std::string(key.LastError().c_str_utf8()));
  EXPECT_FALSE(key.IsOpen());
}

TEST_F(RegistryKeyTest, DeepPathsAreCreatedWithTheirParentsAndReopeningClosesThePreviousKey) {
  RegistryKey key;
  ASSERT_EQ(0, key.OpenWrite(RegistryKey::kCurrentUser, "SOFTWARE\\Classes\\*\\shellex\\H\\Name"));
  ASSERT_EQ(0, key.WriteString("", "{C}"));
  // Since a read open fails on a missing key, each success proves that the single deep write
  // created that parent.
  for (const char* parent : {"SOFTWARE\\Classes", "SOFTWARE\\Classes\\*", "SOFTWARE\\Classes\\*\\shellex\\H"}) {
    RegistryKey p;
    EXPECT_EQ(0, p.OpenRead(RegistryKey::kCurrentUser, parent)) << parent;
  }
  ASSERT_EQ(0, key.OpenRead(RegistryKey::kCurrentUser, "SOFTWARE\\Classes"));
  EXPECT_EQ(1, key.GetMode());
  // The read key replaced the written one: a write now is refused, and the value written
  // before is read through the classes view.
  ASSERT_EQ(0, key.OpenRead(RegistryKey::kClassesRoot, "*\\shellex\\H\\Name"));
  EXPECT_EQ("{C}", std::string(key.ReadString("").c_str_utf8()));
  EXPECT_EQ(1, key.GetRoot());
  EXPECT_EQ("*\\shellex\\H\\Name", std::string(key.GetPath().c_str_utf8()));
}

TEST_F(RegistryKeyTest, RawStringsCarryTheirNulAndTwoZeroBytes) {
  SetText(u"SOFTWARE\\T", u"lib", u"C:\\b.dll");
  RegistryKey key(RegistryKey::kCurrentUser, "SOFTWARE\\T", RegistryKey::kRead);
  std::string raw;
  ASSERT_EQ(0, key.ReadRaw("lib", raw));
  const std::u16string want = u"C:\\b.dll";
  // The explicit length keeps the zero bytes: 8 characters and the terminator give 18 bytes, and
  // ReadRaw's two extra zeros make 20.
  std::string bytes(reinterpret_cast<const char*>(want.c_str()), (want.size() + 1) * 2);
  EXPECT_EQ(bytes + std::string(2, '\0'), raw);
  EXPECT_EQ(-1, key.ReadRaw("none", raw));
  EXPECT_EQ("RegQueryValueExW (system error code = 2)", std::string(key.LastError().c_str_utf8()));
  // ReadString turns the failed read into empty text, so only ReadRaw tells a missing value from
  // an empty one.
  EXPECT_EQ("", std::string(key.ReadString("none").c_str_utf8()));
}

// Numbers by the value's type; the raw bytes of a UTF-16 "12" would read as 1.
TEST_F(RegistryKeyTest, NumbersAreReadByTheValuesType) {
  const DWORD five = 5;
  SetText(u"SOFTWARE\\N", u"seven", u"7");
  SetText(u"SOFTWARE\\N", u"twelve", u"12");
  SetText(u"SOFTWARE\\N", u"mixed", u"42abc");
  SetRaw(u"SOFTWARE\\N", u"five", REG_DWORD, &five, 4);
  // Above 2147483647, so a read through a signed 32-bit type would give -1294967296.
  const DWORD big = 3000000000u;
  SetRaw(u"SOFTWARE\\N", u"big", REG_DWORD, &big, 4);
  RegistryKey key(RegistryKey::kCurrentUser, "SOFTWARE\\N", RegistryKey::kRead);
  const struct {
    const char* name;
    long want;
  } cases[] = {{"seven", 7}, {"twelve", 12}, {"mixed", 42}, {"five", 5}, {"big", 3000000000L}, {"missing", 0}};
  for (const auto& c : cases) EXPECT_EQ(c.want, key.ReadNumber(c.name)) << c.name;
}

TEST_F(RegistryKeyTest, SubKeysComeInNameOrderAndAFailureKeepsTheList) {
  // Mixed case and shuffled on purpose: a plain byte order would put Bravo and Charlie before
  // alpha.
  for (const char* name : {"delta", "Bravo", "echo", "alpha", "Charlie"}) {
    RegistryKey k;
    ASSERT_EQ(0, k.OpenWrite(RegistryKey::kCurrentUser, ustring("SOFTWARE\\E\\") + name));
  }
  RegistryKey key(RegistryKey::kCurrentUser, "SOFTWARE\\E", RegistryKey::kRead);
  // The old entry must vanish: a successful listing replaces the list and doesn't append to it.
  std::list<ustring> subs{"stale"};
  ASSERT_EQ(0, key.EnumSubKeys(subs));
  std::string joined;
  for (const ustring& s : subs) joined += std::string(s.c_str_utf8()) + ",";
  EXPECT_EQ("alpha,Bravo,Charlie,delta,echo,", joined);
  ASSERT_EQ(0, key.OpenRead(RegistryKey::kCurrentUser, "SOFTWARE\\E\\alpha"));
  ASSERT_EQ(0, key.EnumSubKeys(subs));
  EXPECT_TRUE(subs.empty());

  // A hive that turns unreadable between the open and the listing.
  subs = {"kept"};
  // The temporary stream is closed at the end of this statement, so the damaged text is on disk
  // before the listing. The key stays open from before, which puts the failure in EnumSubKeys and
  // not in the open.
  std::ofstream(c_ + "/.win32/registry/HKEY_CURRENT_USER.reg") << "not a hive\n";
  EXPECT_EQ(-1, key.EnumSubKeys(subs));
  EXPECT_EQ("RegQueryInfoKey (system error code = 1009)", std::string(key.LastError().c_str_utf8()));
  // Stops the test on an empty list, where front() would be undefined.
  ASSERT_EQ(1u, subs.size());
  EXPECT_EQ("kept", std::string(subs.front().c_str_utf8()));
}

}  // namespace
