/*
 * Feeds command lines to CommandLineToArgvW and compares the pieces with the expected ones, then
 * does the same with lines built by w32::JoinCommandLine and with the line GetCommandLineW reports
 * for a running process. Split makes the call and frees its result, and Show turns both sides into
 * bracketed UTF-8, so a failed comparison can be read. The last two tests work as a pair: one
 * spawns this same program, filtered to the other, with the kHostile arguments and judges it by
 * its exit status.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32.h"

extern char** environ;

namespace {

// A failed call gives an empty vector, with ok set to false if the caller passed it.
std::vector<std::u16string> Split(const std::u16string& line, bool* ok = nullptr) {
  int argc = -1;
  LPWSTR* argv = CommandLineToArgvW(reinterpret_cast<LPCWSTR>(line.c_str()), &argc);
  if (ok) *ok = argv != nullptr;
  std::vector<std::u16string> out;
  if (argv == nullptr) return out;
  for (int i = 0; i < argc; ++i) out.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  // The array ends in a null pointer after the last argument, so reading index argc is valid.
  EXPECT_EQ(argv[argc], nullptr);
  // The arguments were copied into out above, so the array can go now; LocalFree returns null on
  // success.
  EXPECT_EQ(LocalFree(argv), nullptr);
  return out;
}

// The brackets keep empty arguments and blanks visible: {"a", ""} gives "[a][]".
std::string Show(const std::vector<std::u16string>& v) {
  std::string s;
  for (const auto& a : v) s += "[" + w32::Utf16ToUtf8(a) + "]";
  return s;
}

struct SplitCase {
  const char16_t* line;
  std::vector<std::u16string> argv;
};

TEST(CommandLineToArgvW, SplitsByTheShellRules) {
  const SplitCase cases[] = {
      {u"a.exe", {u"a.exe"}},
      {u"a.exe b c", {u"a.exe", u"b", u"c"}},
      {u"a.exe   b\t\tc  ", {u"a.exe", u"b", u"c"}},
      {u"\"C:\\Program Files\\a.exe\" x", {u"C:\\Program Files\\a.exe", u"x"}},
      // The program name keeps its backslashes, even before a quote.
      {u"C:\\dir\\\"a b", {u"C:\\dir\\\"a", u"b"}},
      {u"\"C:\\dir\\\\\" x", {u"C:\\dir\\\\", u"x"}},
      {u"a.exe \"b c\" d", {u"a.exe", u"b c", u"d"}},
      {u"a.exe \"\"", {u"a.exe", u""}},
      {u"a.exe \"\" \"\"", {u"a.exe", u"", u""}},
      {u"a.exe C:\\x\\y", {u"a.exe", u"C:\\x\\y"}},
      {u"a.exe C:\\x\\\\", {u"a.exe", u"C:\\x\\\\"}},
      // 2n backslashes before a quote: n of them, and the quote toggles quoting.
      {u"a.exe \"C:\\x y\\\\\" z", {u"a.exe", u"C:\\x y\\", u"z"}},
      {u"a.exe a\\\\\\\\\"b c\"", {u"a.exe", u"a\\\\b c"}},
      // 2n + 1: n of them and a literal quote.
      {u"a.exe a\\\"b", {u"a.exe", u"a\"b"}},
      {u"a.exe a\\\\\\\"b", {u"a.exe", u"a\\\"b"}},
      {u"a.exe \"a\\\" b\"", {u"a.exe", u"a\" b"}},
      // A doubled quote inside quotes is a literal quote.
      {u"a.exe \"a\"\"b\"", {u"a.exe", u"a\"b"}},
      {u"a.exe \"a\"\" b\"", {u"a.exe", u"a\" b"}},
      {u"a.exe ab\"c d\"e f", {u"a.exe", u"abc de", u"f"}},
      {u"a.exe \"unclosed quote", {u"a.exe", u"unclosed quote"}},
      {u"a.exe list_version \"C:\\Users\\\u00e9l\u00e8ve\\\u65e5\u672c.txt\"",
       {u"a.exe", u"list_version", u"C:\\Users\\\u00e9l\u00e8ve\\\u65e5\u672c.txt"}},
      // A line that begins with a blank has an empty program name.
      {u" x y", {u"", u"x", u"y"}},
  };
  // The C++ literals escape each backslash and quote once more. The case a\\\\\\\"b is three
  // backslashes and a quote on the real line: 2n + 1 with n = 1, so one backslash and a literal
  // quote remain.
  for (const auto& c : cases) {
    EXPECT_EQ(Show(Split(c.line)), Show(c.argv)) << w32::Utf16ToUtf8(c.line);
  }
}

TEST(CommandLineToArgvW, EmptyLineGivesTheProgramsPathAndNullCountFails) {
  std::vector<std::u16string> v = Split(u"");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_NE(v[0].find(u"win32_process_tests"), std::u16string::npos) << Show(v);
  // Cleared first, so an error left by an earlier call cannot satisfy the check below.
  SetLastError(0);
  EXPECT_EQ(CommandLineToArgvW(reinterpret_cast<LPCWSTR>(u"a b"), nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Arguments no shell quoting of the naive kind survives.
const std::vector<std::u16string> kHostile = {
    u"Z:\\bin\\prog name.exe", u"", u"two words", u"tab\there", u"a\"b", u"\"", u"\"\"",
    u"trailing\\", u"trailing two\\\\", u"C:\\dir with blank\\", u"\\\\server\\share\\x",
    u"q\\\"r", u"\u00e9\u65e5\u672c \U0001F600", u" lead", u"  ", u"-flag"};

TEST(GetCommandLineW, JoinedLineSplitsBackExactly) {
  EXPECT_EQ(Show(Split(w32::JoinCommandLine(kHostile))), Show(kHostile));
  // Starts at 1 because entry 0 stands in the program name's place, which splits by other rules.
  // Taking each argument alone shows which one fails.
  for (size_t k = 1; k < kHostile.size(); ++k) {
    std::vector<std::u16string> two = {u"p.exe", kHostile[k]};
    EXPECT_EQ(Show(Split(w32::JoinCommandLine(two))), Show(two));
  }
}

std::vector<std::u16string> OwnArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::u16string> out;
  size_t start = 0;
  while (start < all.size()) {
    // Each argument, the last included, ends in a NUL, and the loop depends on it. An empty
    // argument is two NULs in a row: "a\0\0b\0" gives a, an empty string and b.
    size_t end = all.find('\0', start);
    out.push_back(w32::Utf8ToUtf16(all.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Run by the next test in a child with hostile arguments; in the ordinary run it checks the
// test program's own plain ones.
TEST(GetCommandLineW, OwnArgumentsComeBack) {
  std::u16string line(reinterpret_cast<const char16_t*>(GetCommandLineW()));
  EXPECT_EQ(Show(Split(line)), Show(OwnArgs()));
}

TEST(GetCommandLineW, HostileArgumentsOfAChildComeBack) {
  std::string self = "/proc/self/exe";
  // The first entry has a blank, so the program name needs quoting too. The filter spells the name
  // of the test above, so the two must change together.
  std::vector<std::string> args = {"prog name", "--gtest_filter=GetCommandLineW.OwnArgumentsComeBack"};
  for (size_t k = 1; k < kHostile.size(); ++k) args.push_back(w32::Utf16ToUtf8(kHostile[k]));
  std::vector<char*> argv;
  // These pointers reach into the strings of args, which must not grow or change until the spawn
  // is done.
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status, so this comes before reading it.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
