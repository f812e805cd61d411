/*
 * Checks the registry calls against hive files that lie below the test's drive folder, one text
 * file for each root. Most tests write and read values through helpers that open and close a key
 * each time, so what they see has gone through the stored hive and not through a handle left open.
 * Others put a hive file in place by hand to see how it is read, or compare its bytes after a
 * refused write. Forked processes share the same files, which tests locking, whole-file
 * replacement and failed writes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "win32.h"

namespace {

const char16_t* const kInternet = u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

class RegistryTest : public DriveTest {
 protected:
  // Creates the key under HKCU and sets one value; the layer's own calls all the way.
  static LONG SetDword(const char16_t* key, const char16_t* name, DWORD v) {
    // The key is created if it is missing, with its parents, and opened if it is there. The first
    // error is returned, so a test sees whether the create or the set was refused.
    HKEY k;
    LONG r = RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
    if (r != ERROR_SUCCESS) return r;
    r = RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(k);
    return r;
  }
  static LONG SetText(const char16_t* key, const char16_t* name, const std::u16string& text,
                      bool with_nul = true) {
    HKEY k;
    LONG r = RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr);
    if (r != ERROR_SUCCESS) return r;
    // The length is in bytes and counts the terminator only when with_nul is set: "kept:1" takes
    // (6 + 1) * 2 = 14. An empty text without it is stored as a value of no bytes at all.
    DWORD bytes = static_cast<DWORD>((text.size() + (with_nul ? 1 : 0)) * 2);
    r = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
    RegCloseKey(k);
    return r;
  }
  // The value's type and bytes read through a size query first.
  static LONG Read(HKEY root, const char16_t* key, const char16_t* name, DWORD& type,
                   std::vector<BYTE>& data) {
    HKEY k;
    LONG r = RegOpenKeyExW(root, key, 0, KEY_READ | KEY_WOW64_64KEY, &k);
    if (r != ERROR_SUCCESS) return r;
    DWORD size = 0;
    // A null buffer asks only for the type and size; the second call then gets exactly that much
    // room.
    r = RegQueryValueExW(k, name, nullptr, &type, nullptr, &size);
    if (r == ERROR_SUCCESS) {
      // The filler makes bytes that the call failed to write differ from zeros, and the resize
      // afterwards trims the data to the size reported.
      data.assign(size, 0xEE);
      r = RegQueryValueExW(k, name, nullptr, &type, data.data(), &size);
      data.resize(size);
    }
    RegCloseKey(k);
    return r;
  }
  static std::u16string Text(const std::vector<BYTE>& data) {
    // The terminator is kept when it was stored, so callers compare with text + u'\0'. An odd last
    // byte would be dropped by the division.
    std::u16string s(data.size() / 2, u'\0');
    if (!s.empty()) memcpy(&s[0], data.data(), s.size() * 2);
    return s;
  }
};

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  HKEY k = nullptr;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, kInternet, 0, KEY_READ, &k));
  // k started as null and must still be null: a failed open may not hand out a handle.
  EXPECT_EQ(nullptr, k);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\X", 0, KEY_READ, &k));

  ASSERT_EQ(ERROR_SUCCESS, SetDword(kInternet, u"ProxyEnable", 1));
  // Parents were made on the way; names are found in any case.
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\MICROSOFT", 0, KEY_READ, &k));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(k));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kInternet, 0, KEY_READ, &k));
  DWORD type = 0, size = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(k, u"ProxyServer", nullptr, &type, nullptr, &size));
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, u"proxyenable", nullptr, &type, nullptr, &size));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ(4u, size);
  RegCloseKey(k);
  // The existing key must not stand in for a sub-key that was never made.
  const std::u16string sub = std::u16string(kInternet) + u"\\Sub";
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_READ, &k));
  // The address of a local variable is no key that was ever opened, and closing it has to be
  // refused instead of being followed.
  EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(reinterpret_cast<HKEY>(&type)));
}

TEST_F(RegistryTest, ValuesReadBackAsSetThroughSizeQueryAndShortBuffer) {
  ASSERT_EQ(ERROR_SUCCESS, SetDword(kInternet, u"ProxyEnable", 0x12345678));
  // Quotes, backslash, bracket and line end all have a meaning in the hive's text form, and the
  // emoji takes two 16-bit units. The value comes back unchanged only if each is escaped on
  // writing and read back in the same way.
  const std::u16string text = u"http=b:2;\u00e9\U0001F600\"\\]\n";
  ASSERT_EQ(ERROR_SUCCESS, SetText(kInternet, u"ProxyServer", text));
  ASSERT_EQ(ERROR_SUCCESS, SetText(kInternet, u"Empty", u"", false));

  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_EQ(ERROR_SUCCESS, Read(HKEY_CURRENT_USER, kInternet, u"ProxyEnable", type, data));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  DWORD v = 0;
  ASSERT_EQ(4u, data.size());
  memcpy(&v, data.data(), 4);
  EXPECT_EQ(0x12345678u, v);

  ASSERT_EQ(ERROR_SUCCESS, Read(HKEY_CURRENT_USER, kInternet, u"ProxyServer", type, data));
  EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
  EXPECT_EQ((text.size() + 1) * 2, data.size());  // with its terminator, as stored
  EXPECT_EQ(text + u'\0', Text(data));

  ASSERT_EQ(ERROR_SUCCESS, Read(HKEY_CURRENT_USER, kInternet, u"Empty", type, data));
  // A value without bytes is still a value: it is found and has size 0, unlike one that is
  // missing.
  EXPECT_TRUE(data.empty());

  // A buffer one byte short: nothing is promised about it, but the size needed comes back.
  HKEY k;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kInternet, 0, KEY_READ, &k));
  // Asking for one byte less than needed tests the exact limit. The size that comes back is the
  // whole need, so a caller can allocate and try again.
  std::vector<BYTE> small((text.size() + 1) * 2 - 1);
  DWORD size = static_cast<DWORD>(small.size());
  EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExW(k, u"ProxyServer", nullptr, &type, small.data(), &size));
  EXPECT_EQ((text.size() + 1) * 2, size);
  // A replaced value keeps one entry with the new type and bytes.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(kInternet, u"PROXYSERVER", 7));
  size = 4;
  EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(k, u"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size));
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
  EXPECT_EQ(7u, v);
  RegCloseKey(k);
}

TEST_F(RegistryTest, BadWritesAreRefusedAndChangeNothing) {
  HKEY k;
  // The machine's hive is read-only: neither created keys, nor write access, nor values.
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\T", 0, nullptr, 0,
                                                 KEY_WRITE, nullptr, &k, nullptr));
  DWORD v = 1;
  // The root handle needs no open, so the refusal must also come from the set call itself.
  EXPECT_EQ(ERROR_ACCESS_DENIED,
            RegSetValueExW(HKEY_LOCAL_MACHINE, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
  MakeDir(".win32/registry");
  MakeFile(".win32/registry/HKEY_LOCAL_MACHINE.reg",
           "W32 REGISTRY 1\n\n[Software\\Kestrova]\n\"InstallDir\"=sz:\"C:\\\\Program Files\"\n");
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Kestrova", 0, KEY_WRITE, &k));
  DWORD type;
  std::vector<BYTE> data;
  // The same key that was refused for writing can be read, so the denial concerns the access asked
  // for and not the key.
  ASSERT_EQ(ERROR_SUCCESS, Read(HKEY_LOCAL_MACHINE, u"Software\\Kestrova", u"InstallDir", type, data));
  // The file gives this text without a terminator, and none is added on reading: the bytes come
  // back as they were stored.
  EXPECT_EQ(std::u16string(u"C:\\Program Files"), Text(data));

  // A key opened for reading takes no value; wrong sizes and other types are refused.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(kInternet, u"ProxyEnable", 1));
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kInternet, 0, KEY_READ, &k));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExW(k, u"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4));
  RegCloseKey(k);
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kInternet, 0, KEY_WRITE, &k));
  // A REG_DWORD must have exactly 4 bytes, and text must have an even number as its units are 2
  // bytes wide. Both sizes here break that rule.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(k, u"ProxyEnable", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 2));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegSetValueExW(k, u"S", 0, REG_SZ, reinterpret_cast<const BYTE*>(u"ab"), 3));
  EXPECT_EQ(ERROR_NOT_SUPPORTED, RegSetValueExW(k, u"B", 0, 3 /* REG_BINARY */, reinterpret_cast<BYTE*>(&v), 4));
  RegCloseKey(k);
  ASSERT_EQ(ERROR_SUCCESS, Read(HKEY_CURRENT_USER, kInternet, u"ProxyEnable", type, data));
  memcpy(&v, data.data(), 4);
  // The earlier 1 is still there after the refused writes. v was 1 before as well, so it is the
  // copy from data that counts.
  EXPECT_EQ(1u, v);

  // Key names go into the file as they stand: no line ends; brackets are names like others.
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\a\nb", 0, nullptr, 0,
                                                     KEY_WRITE, nullptr, &k, nullptr));
  // The key's own brackets must not be taken for the end of its section line, and the read below
  // finds it in another case too.
  ASSERT_EQ(ERROR_SUCCESS, SetDword(u"Software\\[x]", u"v", 3));
  ASSERT_EQ(ERROR_SUCCESS, Read(HKEY_CURRENT_USER, u"software\\[X]", u"V", type, data));

  // A hive file that is not one is reported, never replaced by a write.
  const std::string broken = "W32 REGISTRY 1\n[Software\n";
  MakeFile(".win32/registry/HKEY_CURRENT_USER.reg", broken);
  EXPECT_EQ(ERROR_BADDB, RegOpenKeyExW(HKEY_CURRENT_USER, kInternet, 0, KEY_READ, &k));
  EXPECT_EQ(ERROR_BADDB, SetDword(kInternet, u"ProxyEnable", 0));
  EXPECT_EQ(broken, ReadHost(".win32/registry/HKEY_CURRENT_USER.reg"));
}

// A write that cannot be completed is reported and leaves the hive as it was, with nothing of
// the new one left behind.
TEST_F(RegistryTest, AWriteThatDoesNotFitFailsAndKeepsTheHive) {
  ASSERT_EQ(ERROR_SUCCESS, SetText(kInternet, u"ProxyServer", u"kept:1"));
  const std::string before = ReadHost(".win32/registry/HKEY_CURRENT_USER.reg");
  // The write runs in a child because the size limit holds for the whole process and could not be
  // raised again for later tests.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without this the signal would end the child at the limit. Ignored, it lets the write fail
    // with an error that the layer can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    // 20000 characters exceed the limit of 4096 bytes in any encoding, so the new hive cannot be
    // written in full.
    LONG r = SetText(kInternet, u"Big", std::u16string(20000, u'x'));
    // The exit code is turned round: 0 means that the write failed as it should. _exit leaves at
    // once, so the child does not go on to run the remaining tests.
    _exit(r == ERROR_SUCCESS ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write reported success";
  EXPECT_EQ(before, ReadHost(".win32/registry/HKEY_CURRENT_USER.reg"));
  // Names with ".new" would be the unfinished replacement, which has to be removed when the write
  // fails.
  for (const auto& e : std::filesystem::directory_iterator(Host(".win32/registry"))) {
    EXPECT_EQ(std::string::npos, e.path().filename().string().find(".new")) << e.path();
  }
}

TEST_F(RegistryTest, ValuesSetByOneProcessAreReadByAnother) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LONG r = SetDword(kInternet, u"ProxyEnable", 1);
    if (r == ERROR_SUCCESS) r = SetText(kInternet, u"ProxyServer", u"proxy.test:8080");
    _exit(r == ERROR_SUCCESS ? 0 : 1);
  }
  int status = 0;
  // The child has ended before anything is read, so the value can only come from the file and not
  // from the memory of this process.
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DWORD type;
  std::vector<BYTE> data;
  ASSERT_EQ(ERROR_SUCCESS, Read(HKEY_CURRENT_USER, kInternet, u"ProxyServer", type, data));
  EXPECT_EQ(std::u16string(u"proxy.test:8080") + u'\0', Text(data));
}

// Two processes changing values of one hive while this one reads: no change is lost and no
// read meets a half-written hive.
TEST_F(RegistryTest, WritersInTwoProcessesLoseNothingAndReadersSeeWholeHives) {
  const int kRounds = 150;
  std::vector<pid_t> kids;
  for (int w = 0; w < 2; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each writer has its own value but rewrites the same hive. If one read the file, the other
      // replaced it and the first then wrote its old copy back, an update would be lost.
      const char16_t* name = w == 0 ? u"A" : u"B";
      for (int i = 1; i <= kRounds; ++i) {
        if (SetDword(kInternet, name, static_cast<DWORD>(i)) != ERROR_SUCCESS) _exit(1);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  int bad_reads = 0;
  // The reads overlap the writers without any waiting. The key may be missing until the first
  // write is done, so "not found" is allowed, while any other error means that a partial file was
  // met.
  for (int i = 0; i < 300; ++i) {
    HKEY k;
    LONG r = RegOpenKeyExW(HKEY_CURRENT_USER, kInternet, 0, KEY_READ, &k);
    if (r == ERROR_SUCCESS) {
      RegCloseKey(k);
    } else if (r != ERROR_FILE_NOT_FOUND) {
      ++bad_reads;
    }
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(0, bad_reads);
  for (const char16_t* name : {u"A", u"B"}) {
    DWORD type;
    std::vector<BYTE> data;
    ASSERT_EQ(ERROR_SUCCESS, Read(HKEY_CURRENT_USER, kInternet, name, type, data));
    DWORD v = 0;
    memcpy(&v, data.data(), 4);
    // Both values must stand at the last round, 150. A lost final update would leave a smaller
    // number or no value at all.
    EXPECT_EQ(static_cast<DWORD>(kRounds), v);
  }
}

// The names of a key's sub-keys through the count, the longest name and the index, as a
// caller that sizes its buffer from RegQueryInfoKeyW reads them.
std::vector<std::u16string> SubKeys(HKEY root, const char16_t* key, LONG& result) {
  // When all goes well, result ends as ERROR_NO_MORE_ITEMS and not as ERROR_SUCCESS, because the
  // last call asks for one index past the end. Callers have to check for that code.
  std::vector<std::u16string> out;
  HKEY k;
  result = RegOpenKeyExW(root, key, 0, KEY_READ | KEY_WOW64_64KEY, &k);
  if (result != ERROR_SUCCESS) return out;
  // Both start at a number that is not 0, so for a key without sub-keys the zeros must come from
  // the query.
  DWORD count = 99, longest = 99;
  result = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr);
  if (result == ERROR_SUCCESS) {
    // The longest name is counted without its terminator, hence one unit more.
    std::vector<WCHAR> buf(longest + 1);
    for (DWORD i = 0; i < count; ++i) {
      // The length goes in as the room in the buffer and comes back as the length of the name, so
      // it has to be set again before each call.
      DWORD len = static_cast<DWORD>(buf.size());
      result = RegEnumKeyExW(k, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (result != ERROR_SUCCESS) break;
      out.emplace_back(buf.data(), len);
    }
    if (result == ERROR_SUCCESS) {
      DWORD len = static_cast<DWORD>(buf.size());
      // Without sub-keys the loop does not run and this asks for index 0, which must give the same
      // end code.
      result = RegEnumKeyExW(k, count, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    }
  }
  RegCloseKey(k);
  return out;
}

TEST_F(RegistryTest, SubKeysAreListedInNameOrderWithoutRegardToCase) {
  const std::u16string base = u"Software\\Enum";
  // The names are written out of order and in mixed case. "echo" is never set itself but comes
  // into being as the parent of a deeper key, and must be listed without its own sub-keys.
  for (const char16_t* name : {u"delta", u"Bravo", u"echo\\deep\\er", u"alpha", u"Charlie"})
    ASSERT_EQ(ERROR_SUCCESS, SetDword((base + u"\\" + name).c_str(), u"v", 1));
  // A second spelling of one name is the same key, listed once as first written.
  ASSERT_EQ(ERROR_SUCCESS, SetDword((base + u"\\ALPHA").c_str(), u"w", 2));
  LONG r;
  std::vector<std::u16string> names = SubKeys(HKEY_CURRENT_USER, base.c_str(), r);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, r);
  // A plain comparison of units would put "Bravo" and "Charlie" before "alpha"; the list has to be
  // sorted without regard to case.
  EXPECT_EQ((std::vector<std::u16string>{u"alpha", u"Bravo", u"Charlie", u"delta", u"echo"}), names);
  // A key without sub-keys, and a missing one.
  names = SubKeys(HKEY_CURRENT_USER, (base + u"\\alpha").c_str(), r);
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, r);
  EXPECT_TRUE(names.empty());
  SubKeys(HKEY_CURRENT_USER, (base + u"\\zulu").c_str(), r);
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, r);

  // A short buffer: ERROR_MORE_DATA and the length left as it was.
  HKEY k;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, base.c_str(), 0, KEY_READ, &k));
  WCHAR small[6];
  // "alpha" has 5 units and needs 6 with its terminator, so 5 is refused and 6 is enough. On
  // success the length comes back as 5, without the terminator.
  DWORD len = 5;  // one unit short of the name and its terminator
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExW(k, 0, small, &len, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(5u, len);
  len = 6;
  ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExW(k, 0, small, &len, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(5u, len);
  DWORD count = 0, values = 0, longest_value_name = 0, longest_value = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                                            &values, &longest_value_name, &longest_value, nullptr,
                                            nullptr));
  EXPECT_EQ(5u, count);
  // The values set above belong to the sub-keys; the key itself has none.
  EXPECT_EQ(0u, values);
  RegCloseKey(k);
  // The machine's keys as an installer wrote them.
  MakeDir(".win32/registry");
  MakeFile(".win32/registry/HKEY_LOCAL_MACHINE.reg",
           "W32 REGISTRY 1\n\n[Software\\Ov\\ b]\n\"\"=sz:\"x\\u0000\"\n[Software\\Ov\\ a]\n");
  names = SubKeys(HKEY_LOCAL_MACHINE, u"Software\\Ov", r);
  // The file holds " b" before " a", so the order comes from sorting. The leading spaces are part
  // of the names and must be kept.
  EXPECT_EQ((std::vector<std::u16string>{u" a", u" b"}), names);
}

// HKEY_CLASSES_ROOT reads the user's classes over the machine's and writes the user's.
TEST_F(RegistryTest, ClassesRootIsTheUsersClassesOverTheMachines) {
  MakeDir(".win32/registry");
  MakeFile(".win32/registry/HKEY_LOCAL_MACHINE.reg",
           "W32 REGISTRY 1\n\n[Software\\Classes\\CLSID\\{M}]\n\"\"=sz:\"machine\\u0000\"\n"
           "[Software\\Classes\\CLSID\\{B}]\n\"\"=sz:\"machine\\u0000\"\n");
  // {B} now exists in both hives, {M} only in the machine's and {U} only in the user's, which
  // covers each way the two can be merged.
  ASSERT_EQ(ERROR_SUCCESS, SetText(u"Software\\Classes\\CLSID\\{B}", u"", u"user"));
  ASSERT_EQ(ERROR_SUCCESS, SetText(u"Software\\Classes\\CLSID\\{U}", u"", u"user"));
  DWORD type;
  std::vector<BYTE> data;
  for (const auto& c : std::vector<std::pair<const char16_t*, std::u16string>>{
           {u"CLSID\\{M}", u"machine"}, {u"CLSID\\{B}", u"user"}, {u"clsid\\{u}", u"user"}}) {
    ASSERT_EQ(ERROR_SUCCESS, Read(HKEY_CLASSES_ROOT, c.first, u"", type, data)) << N(c.first);
    EXPECT_EQ(c.second + u'\0', Text(data)) << N(c.first);
  }
  LONG r;
  // {B} appears once although both hives hold it, and the two lists are merged into one order.
  EXPECT_EQ((std::vector<std::u16string>{u"{B}", u"{M}", u"{U}"}),
            SubKeys(HKEY_CLASSES_ROOT, u"CLSID", r));
  HKEY k;
  // The parent {M} is known only from the machine's hive. Creating below it must build the path in
  // the user's hive and leave the other file alone, as the last two checks show.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{M}\\Inproc", 0, nullptr, 0,
                                           KEY_WRITE, nullptr, &k, nullptr));
  const std::u16string lib = u"C:\\x.dll";
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(k, u"", 0, REG_SZ, reinterpret_cast<const BYTE*>(lib.c_str()),
                                          static_cast<DWORD>((lib.size() + 1) * 2)));
  RegCloseKey(k);
  // Reading the full path under the user's root shows where the write went. A read through the
  // classes root could not tell the two hives apart.
  ASSERT_EQ(ERROR_SUCCESS, Read(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{M}\\Inproc", u"", type, data));
  EXPECT_EQ(lib + u'\0', Text(data));
  EXPECT_EQ(std::string::npos, ReadHost(".win32/registry/HKEY_LOCAL_MACHINE.reg").find("Inproc"));
}

}  // namespace
