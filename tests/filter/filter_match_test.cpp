// The rule tests: glob, the order in which filter_test_path judges, limits and the lists.
#include <fnmatch.h>

#include <random>

#include "ascii-fold.h"
#include "filter_fixture.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Lets a test state its rules as filter text. They go through filter_read, so the matching tests
// see just what the parser stores and not a structure filled by hand.
class FilterTest : public FilterFiles {
 protected:
  // Rules written in the filter language itself.
  void Rules(Filter* f, const std::string& text) {
    // The same file name serves each call. PathLengthLimits calls this twice on one filter and
    // expects the second text to count.
    Write("rules.filter", text);
    // gtest allows one capture per stream at a time, so each Capture call here needs its
    // GetCaptured call before Rules is called again.
    CaptureStderr();
    CaptureStdout();
    int rc = filter_read(f, Path("rules.filter").c_str());
    // The text is dropped, but the call is still needed: it ends the capture and gives stdout
    // back.
    GetCapturedStdout();
    std::string err = GetCapturedStderr();
    // ASSERT_EQ needs a function returning void and leaves only this helper; the calling test goes
    // on with whatever the filter then holds. Both captures have ended by now, so a failure leaves
    // no stream redirected.
    ASSERT_EQ(rc, 0) << err;
  }
};

// Only 'A'-'Z' and 'a'-'z' meet their other case: the bytes beside them ('@' and '`', '['
// and '{') and the bytes of UTF-8 characters ("\xc3\x84" and "\xc3\xa4") stay apart.
TEST(AsciiFold, LettersOnly) {
  // The byte pairs are chosen 32 apart, as 'A' and 'a' are. A fold that just flips that bit would
  // wrongly join '@' (0x40) with '`' (0x60).
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"Report.DOC", "report.doc", true},
      {"az", "AZ", true},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x84", "\xc3\xa4", false},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.equal, ascii_equal_fold(c.a, c.b)) << c.a << " | " << c.b;
    // The counted form looks at n bytes and is given no lengths, so it owes the same answer only
    // for strings of equal length: "abc" and "ab" differ, yet agree in their first two bytes.
    if (strlen(c.a) == strlen(c.b)) {
      EXPECT_EQ(c.equal, ascii_equal_fold(c.a, c.b, strlen(c.a))) << c.a << " | " << c.b;
    }
  }
  EXPECT_TRUE(ascii_equal_fold("abX", "ABy", 2)) << "only the first n bytes count";
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) {
    unsigned char u = static_cast<unsigned char>(c);
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // Exactly the 52 ASCII letters may change. The next check asks that a second call undoes the
    // first: 'A' gives 'a' gives 'A', while '@' stays '@' both times.
    EXPECT_EQ(letter, ascii_other_case(u) != u) << c;
    EXPECT_EQ(u, ascii_other_case(ascii_other_case(u))) << c;
  }
}

// The string comes before the pattern, as in the arguments of filter_glob; fnmatch takes them the
// other way round.
struct GlobCase {
  const char* string;
  const char* pattern;
  bool match;
};

// The pattern must cover the whole string. '*' stands for any run of bytes, the empty one
// included, while '?', '[' and the backslash stand for themselves, unlike in a shell glob.
TEST_F(FilterTest, GlobTable) {
  // Some rows need a matcher that goes back. For "abab" and "*ab", the first "ab" leaves "ab"
  // unmatched, so the star must grow to cover it. For "ab" and "ab*b" the one 'b' cannot serve
  // twice, so there is no match.
  const std::vector<GlobCase> cases = {
      {"abcdef", "a*f", true},      {"abcdef", "*cd*", true},   {"abcdef", "*", true},
      {"abcdef", "ABC*", true},     {"abcdef", "a*e", false},   {"abcdef", "b*", false},
      {"abcdef", "abc", false},     {"abcdef", "abcdef", true}, {"abcdef", "abcdefg", false},
      {"", "", true},               {"a", "", false},           {"", "*", true},
      {"", "**", true},             {"", "a*", false},          {"ab", "ab*b", false},
      {"abb", "ab*b", true},        {"abcbc", "a*bc*bc", true}, {"abab", "*ab", true},
      {"aXbXc", "*b*c", true},      {"ac", "a*b*c", false},     {"aaa", "a**a", true},
      {"a", "a**a", false},         {"a?c", "a?c", true},       {"abc", "a?c", false},
      {"a[b]c", "a[b]c", true},     {"abc", "a[b]c", false},    {"a\\b", "a\\b", true},
      {"ab", "a\\b", false},        {"~$doc.docx", "~$*", true}, {"Thumbs.DB", "thumbs.db", true},
      {"report.TMP", "*.tmp", true}, {"report.tmp.txt", "*.tmp", false},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9*", false},  // no folding beyond ASCII
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9*\xc3\xa9", true},
  };
  for (const GlobCase& c : cases) {
    SCOPED_TRACE(std::string(c.string) + " ~ " + c.pattern);
    // filter_glob returns 0 for a match, in the manner of fnmatch.
    EXPECT_EQ(filter_glob(c.string, c.pattern) == 0, c.match);
  }
  // A null string matches nothing, not even "*", whereas the empty string does match "*".
  EXPECT_NE(filter_glob(nullptr, "*"), 0);
}

// For patterns whose only special character is '*', the C library's matcher (ASCII case
// folding in the C locale) is an independent judge.
TEST_F(FilterTest, GlobAgreesWithTheCLibrary) {
  // The seed is fixed, so a failing pair comes up again in the next run.
  std::mt19937 rng(12345);
  const char alphabet[] = "abAB*";
  auto word = [&](size_t max, bool stars) {
    std::string s;
    size_t n = rng() % (max + 1);
    // The star is the last of the five characters, at index 4. Taking the remainder by 4 therefore
    // yields letters only, and by 5 the star as well.
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % (stars ? 5 : 4)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    // Short words over two letters in both cases make matches frequent; long random words would
    // nearly all differ and prove little.
    std::string s = word(8, false), p = word(6, true);
    // Without further flags fnmatch lets '*' match '/' and a leading '.' too. The alphabet holds
    // neither, nor '?', '[' or a backslash, which the two matchers read differently.
    bool expect = fnmatch(p.c_str(), s.c_str(), FNM_CASEFOLD) == 0;
    ASSERT_EQ(filter_glob(s.c_str(), p.c_str()) == 0, expect) << s << " ~ " << p;
  }
}

// The code is the one expected from filter_test_path; 0 means that no rule applies.
struct PathCase {
  const char* what;
  std::string rules;
  int is_dir;
  std::string path;
  int code;
};

// Most "before" rows set two rules that both fit the path, so the returned code shows which one is
// judged first. Changing the order of the checks changes the reported code even where the path is
// still filtered.
TEST_F(FilterTest, PathRulesInTheirOrder) {
  // The rows fix this order for a file: folder prefix; then on the name the common length, char,
  // name, prefix and suffix; then the file char, prefix, suffix, glob, name and extension; then
  // the folders above it. A folder component meets the common rules first, then the folder char,
  // name, prefix and suffix. An empty entry is written as the escape \x00, because the parser
  // refuses "".
  const std::vector<PathCase> cases = {
      {"folder prefix before everything", "[Common]\nblack_dir_prefix = \"/a\"\nblack_name = \"b.txt\"\n",
       0, "/a/b.txt", FILTER_COMMON_PATH},
      {"name length first among the name rules", "[Common]\nmax_length = 3\nblack_char = \"x\"\n", 0,
       "/xxxx", FILTER_COMMON_NAME_LENGTH},
      {"name length at the limit", "[Common]\nmax_length = 3\n", 0, "/xxx", 0},
      {"common char before common name", "[Common]\nblack_char = \"#\"\nblack_name = \"a#\"\n", 0,
       "/a#", FILTER_COMMON_CHAR},
      {"common name before common prefix", "[Common]\nblack_name = \"abc\"\nblack_prefix = \"ab\"\n",
       0, "/abc", FILTER_COMMON_NAME},
      {"common prefix before common suffix",
       "[Common]\nblack_prefix = \"ab\"\nblack_suffix = \"bc\"\n", 0, "/abc", FILTER_COMMON_PREFIX},
      {"common suffix before the file rules", "[Common]\nblack_suffix = \"c\"\n[File]\nblack_char = \"a\"\n",
       0, "/abc", FILTER_COMMON_SUFFIX},
      {"file char before file prefix", "[File]\nblack_char = \"b\"\nblack_prefix = \"a\"\n", 0, "/abc",
       FILTER_FILE_CHAR},
      {"file prefix before file suffix", "[File]\nblack_prefix = \"a\"\nblack_suffix = \"c\"\n", 0,
       "/abc", FILTER_FILE_PREFIX},
      {"file suffix before glob", "[File]\nblack_suffix = \"c\"\nblack_glob = \"a*\"\n", 0, "/abc",
       FILTER_FILE_SUFFIX},
      {"glob before file name", "[File]\nblack_glob = \"a*\"\nblack_name = \"abc\"\n", 0, "/abc",
       FILTER_FILE_GLOB},
      {"file name before extension", "[File]\nblack_name = \"a.txt\"\nblack_ext = \"txt\"\n", 0,
       "/d/a.txt", FILTER_FILE_NAME},
      {"extension, any case", "[File]\nblack_ext = \"TXT\"\n", 0, "/a/b.txt", FILTER_FILE_EXT},
      {"a leading dot is no extension", "[File]\nblack_ext = \"txt\"\n", 0, "/a/.txt", 0},
      {"an empty extension matches only an empty entry", "[File]\nblack_ext = \"\\x00\"\n", 0, "/a/b",
       FILTER_FILE_EXT},
      {"the empty entry leaves extensions alone", "[File]\nblack_ext = \"\\x00\"\n", 0, "/a/b.c", 0},
      {"the name is judged before its folders",
       "[File]\nblack_ext = \"txt\"\n[Directory]\nblack_name = \"tmp\"\n", 0, "/tmp/a.txt",
       FILTER_FILE_EXT},
      {"folder rule on a file's folder", "[Directory]\nblack_name = \"tmp\"\n", 0, "/tmp/a.txt",
       FILTER_DIRECTORY_NAME},
      {"folder rule on a folder", "[Directory]\nblack_name = \"tmp\"\n", 1, "/x/tmp",
       FILTER_DIRECTORY_NAME},
      {"folder rules leave file names alone", "[Directory]\nblack_name = \"tmp\"\n", 0, "/x/tmp", 0},
      {"common rule on a file's folder", "[Common]\nblack_name = \"tmp\"\n", 0, "/tmp/a.txt",
       FILTER_COMMON_NAME},
      {"common rule on a folder", "[Common]\nblack_name = \"tmp\"\n", 1, "/x/tmp", FILTER_COMMON_NAME},
      {"common rules before folder rules", "[Common]\nblack_suffix = \"p\"\n[Directory]\nblack_char = \"t\"\n",
       1, "/tmp", FILTER_COMMON_SUFFIX},
      {"folder char before folder name", "[Directory]\nblack_char = \"m\"\nblack_name = \"tmp\"\n", 1,
       "/tmp", FILTER_DIRECTORY_CHAR},
      {"folder name before folder prefix",
       "[Directory]\nblack_name = \"tmp\"\nblack_prefix = \"t\"\n", 1, "/tmp", FILTER_DIRECTORY_NAME},
      {"folder prefix before folder suffix",
       "[Directory]\nblack_prefix = \"t\"\nblack_suffix = \"p\"\n", 1, "/tmp", FILTER_DIRECTORY_PREFIX},
      {"folder suffix", "[Directory]\nblack_suffix = \"P\"\n", 1, "/tmp", FILTER_DIRECTORY_SUFFIX},
      {"components from the first", "[Directory]\nblack_name = \"a\"\nblack_prefix = \"b\"\n", 1,
       "/b/a", FILTER_DIRECTORY_PREFIX},
      {"empty components are skipped", "[Directory]\nblack_name = \"\\x00\"\n", 1, "//a//b/", 0},
      {"folder path without leading slash", "[Directory]\nblack_name = \"b\"\n", 1, "a/b",
       FILTER_DIRECTORY_NAME},
      {"folder prefix, equal", "[Common]\nblack_dir_prefix = \"/Photos\"\n", 1, "/Photos",
       FILTER_COMMON_PATH},
      {"folder prefix, below, other case", "[Common]\nblack_dir_prefix = \"/Photos\"\n", 0,
       "/photos/2014/a.jpg", FILTER_COMMON_PATH},
      {"folder prefix, longer name", "[Common]\nblack_dir_prefix = \"/Photos\"\n", 1, "/Photos2014", 0},
      {"folder prefix with a slash, equal", "[Common]\nblack_dir_prefix = \"/Photos/\"\n", 1,
       "/Photos/", FILTER_COMMON_PATH},
      {"folder prefix with a slash, below", "[Common]\nblack_dir_prefix = \"/Photos/\"\n", 1,
       "/Photos/x", 0},
      {"no folding beyond ASCII", "[Common]\nblack_name = \"\xc3\x89t\xc3\xa9\"\n", 0,
       "/\xc3\xa9t\xc3\xa9", 0},
      {"bytes beyond ASCII equal", "[Common]\nblack_name = \"\xc3\xa9t\xc3\xa9\"\n", 0,
       "/\xc3\xa9t\xc3\xa9", FILTER_COMMON_NAME},
      {"char rule folds letters", "[Common]\nblack_char = \"Q\"\n", 0, "/aqa", FILTER_COMMON_CHAR},
      {"suffix longer than the name", "[Common]\nblack_suffix = \"abcd\"\n", 0, "/bcd", 0},
      {"file path without leading slash", "", 0, "a/b.txt", FILTER_PATH_UNTESTABLE},
      {"empty file path", "", 0, "", FILTER_PATH_UNTESTABLE},
      {"nothing matches", "[Common]\nblack_name = \"x\"\n[File]\nblack_glob = \"*.tmp\"\n", 0,
       "/a/b.txt", 0},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row gets its own filter, so no rule of an earlier row can decide this one.
    ScopedFilter f;
    Rules(f.get(), c.rules);
    EXPECT_EQ(filter_test_path(f.get(), c.is_dir, c.path.c_str()), c.code);
  }
}

// Paths beyond the limits yield FILTER_PATH_UNTESTABLE and not 0, so a caller can tell "too long
// to judge" from "no rule applies".
TEST_F(FilterTest, PathLengthLimits) {
  ScopedFilter f;
  Rules(f.get(), "[Directory]\nblack_suffix = \"yy\"\n");
  // 511 bytes is the longest file name that is judged; the second check adds one byte.
  const std::string name511(511, 'n');
  EXPECT_EQ(filter_test_path(f.get(), 0, ("/" + name511).c_str()), 0);
  EXPECT_EQ(filter_test_path(f.get(), 0, ("/" + name511 + "n").c_str()), FILTER_PATH_UNTESTABLE);
  // The folder part counts up to and including its last '/'.
  const std::string folder4094 = "/" + std::string(4093, 'd') + "/";
  // Guards the arithmetic: 1 + 4093 + 1 = 4095 bytes, the largest folder part accepted.
  EXPECT_EQ(folder4094.size(), 4095u);
  EXPECT_EQ(filter_test_path(f.get(), 0, (folder4094 + "a").c_str()), 0);
  // The extra "/d" brings the folder part to 4097 bytes.
  EXPECT_EQ(filter_test_path(f.get(), 0, ("/d" + folder4094 + "a").c_str()), FILTER_PATH_UNTESTABLE);
  // A folder path counts as a whole: 1 + 4094 = 4095 bytes pass, and 4096 do not.
  const std::string dir4095 = "/" + std::string(4094, 'd');
  EXPECT_EQ(filter_test_path(f.get(), 1, dir4095.c_str()), 0);
  EXPECT_EQ(filter_test_path(f.get(), 1, (dir4095 + "d").c_str()), FILTER_PATH_UNTESTABLE);
  // A long component is judged in pieces of 511 bytes: the suffix "yy" ends the second piece.
  EXPECT_EQ(filter_test_path(f.get(), 1, ("/" + std::string(511, 'x') + "yy").c_str()),
            FILTER_DIRECTORY_SUFFIX);
  // 509 + 2 = 511 bytes, so the component is a single piece that ends in "yy".
  EXPECT_EQ(filter_test_path(f.get(), 1, ("/" + std::string(509, 'x') + "yy").c_str()),
            FILTER_DIRECTORY_SUFFIX);
  // ... and a cut between the two pieces splits what the rule looks for.
  EXPECT_EQ(filter_test_path(f.get(), 1, ("/" + std::string(510, 'x') + "yy").c_str()), 0);

  ScopedFilter g;
  Rules(g.get(), "[Common]\nmax_length = 511\n");
  // The 2000 bytes are judged as pieces of 511, 511, 511 and 467, so max_length meets no piece
  // longer than 511. With the limit at 510 below, the first piece is already too long.
  EXPECT_EQ(filter_test_path(g.get(), 1, ("/" + std::string(2000, 'x')).c_str()), 0);
  Rules(g.get(), "[Common]\nmax_length = 510\n");
  EXPECT_EQ(filter_test_path(g.get(), 1, ("/" + std::string(2000, 'x')).c_str()),
            FILTER_COMMON_NAME_LENGTH);
}

// The limits are inclusive: a value equal to the limit passes and one more is filtered. An
// attribute name must match as a whole, in any case, so "Zone2" is not caught by "Zone".
TEST_F(FilterTest, SizesAndExtendedAttributes) {
  ScopedFilter f;
  Rules(f.get(), "[Common]\nmax_path = 10\n[File]\nmax_size = 100\n[EA]\nblack_ea_name = \"Zone\"\n");
  EXPECT_EQ(filter_test_file_size(f.get(), 100), 0);
  EXPECT_EQ(filter_test_file_size(f.get(), 101), FILTER_FILE_SIZE);
  EXPECT_EQ(filter_test_full_path_size(f.get(), 10), 0);
  EXPECT_EQ(filter_test_full_path_size(f.get(), 11), FILTER_COMMON_PATH_LENGTH);
  EXPECT_EQ(filter_test_ea(f.get(), "zone"), FILTER_EA_NAME);
  EXPECT_EQ(filter_test_ea(f.get(), "Zone2"), 0);

  // Without rules there is no limit; an unset maximum must not be compared as a limit of zero.
  ScopedFilter none;
  EXPECT_EQ(filter_test_file_size(none.get(), UINT64_MAX), 0);
  EXPECT_EQ(filter_test_full_path_size(none.get(), UINT64_MAX), 0);
}

// The two lists answer differently: white_list_test gives 0 for a listed name and -1 otherwise,
// force_hash_extension_test gives 1 and 0.
TEST_F(FilterTest, ExtensionLists) {
  WhiteList w;
  white_list_init(&w);
  vt_string_set_insert(&w.File.white_ext, "doc");
  // Only the white list gets this extension, so the row "x.\xc3\xa9" expects a hit from one list
  // and none from the other.
  vt_string_set_insert(&w.File.white_ext, "\xc3\xa9");
  ForceHashCheckList h;
  force_hash_check_list_init(&h);
  vt_string_set_insert(&h.File.force_hash_ext, "doc");

  struct Case {
    const char* name;
    int white;
    int hash;
  };
  // What counts is the part after the last dot: "a.b.doc" is listed, "a.doc.b" is not. A dot at
  // the start of a name begins no extension.
  const std::vector<Case> cases = {
      {"report.DOC", 0, 1}, {"report.docx", -1, 0}, {"README", -1, 0},   {".doc", -1, 0},
      {"a.b.doc", 0, 1},    {"a.doc.b", -1, 0},     {"x.\xc3\xa9", 0, 0}, {"x.\xc3\x89", -1, 0},
      {"", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(white_list_test(&w, c.name), c.white);
    EXPECT_EQ(force_hash_extension_test(&h, c.name), c.hash);
  }
  EXPECT_EQ(white_list_test(&w, nullptr), -1);
  EXPECT_EQ(force_hash_extension_test(&h, nullptr), 0);

  // The entry "*" lists names without an extension too, such as "README" and ".profile". The empty
  // name stays unlisted, as checked below.
  vt_string_set_insert(&w.File.white_ext, "*");
  vt_string_set_insert(&h.File.force_hash_ext, "*");
  for (const char* n : {"README", "a.zip", ".profile"}) {
    EXPECT_EQ(white_list_test(&w, n), 0) << n;
    EXPECT_EQ(force_hash_extension_test(&h, n), 1) << n;
  }
  EXPECT_EQ(white_list_test(&w, ""), -1);
  EXPECT_EQ(force_hash_extension_test(&h, ""), 0);
  // Both lists are plain structures without a scoped owner, so the test frees them itself. It uses
  // only EXPECT checks, which do not return early and skip this.
  white_list_destroy(&w);
  force_hash_check_list_destroy(&h);
}

}  // namespace
