// The parser: its error codes with line numbers, version acceptance, values and limits.
#include <cstdint>

#include "filter_fixture.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Calls parse directly, not filter_read, so that tests see the parse_result itself, with
// PARSE_PARTIAL as a result of its own, and can pass another schema. filter_read reduces the
// outcome to 0 or -1 and also judges the file's version.
class FilterParse : public FilterFiles {
 protected:
  // Reads the text into f; returns the parse result and what reached stderr.
  parse_result ParseText(const std::string& text, void* result,
                         const schema_parser* schema = &vq_filter_schema,
                         std::string* err = nullptr) {
    ustring p = Write("f.filter", text);
    CaptureStdout();
    CaptureStderr();
    // The result pointer is untyped: it must point to the structure whose field offsets the schema
    // holds, and the compiler cannot check that.
    parse_result r = parse(p.c_str(), schema, result);
    // Both captures end before the return, so ParseText can be called again in the same test. A
    // caller must not have a capture of its own open around it.
    std::string e = GetCapturedStderr();
    GetCapturedStdout();
    if (err) *err = e;
    return r;
  }
};

// Lines count from 1. The code is compared through its name in the message, since parse itself
// returns only PARSE_ERROR.
struct ErrorCase {
  const char* what;
  std::string text;
  int code;
  int line;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// A parse stops at its first error and prints one message. The whole of stderr is compared, so a
// second message would fail the test as well.
TEST_F(FilterParse, EachErrorWithItsLine) {
  // Several rows stand one step beyond a limit: 33 characters are too long for a section, while 32
  // are looked up and found unknown. A string may have 4096 bytes but a number only 4095 digits;
  // its row starts with 1 so that the leading-zero error does not come first. After a comma at the
  // end of a set line, the next line with content must be a quoted string. An unknown key opens no
  // set, so there the quoted line counts as one without a key.
  const std::vector<ErrorCase> cases = {
      {"header without ]", "[Common\n", SECTION_MISSING_RIGHT_BRACKET, 1},
      {"# before ]", "[Com#mon]\n", SECTION_MISSING_RIGHT_BRACKET, 1},
      {"empty header", "[]\n", SECTION_MISSING_SECTION, 1},
      {"space after [", "[ Common]\n", SECTION_ILLEGAL_CHARACTER, 1},
      {"byte above 127", "[Comm\xc3\xa9]\n", SECTION_ILLEGAL_CHARACTER, 1},
      {"33-character section", "[" + Repeat('A', 33) + "]\n", SECTION_TOO_LONG, 1},
      {"unknown section", "# c\n[Foo]\n", SECTION_UNDEFINED_SECTION, 2},
      {"32-character unknown section", "[" + Repeat('A', 32) + "]\n", SECTION_UNDEFINED_SECTION,
       1},
      {"line starts with =", "[Common]\n= \"a\"\n", KEY_MISSING_KEY, 2},
      {"quote without an open set", "[Common]\n\"a\"\n", KEY_MISSING_KEY, 2},
      {"unknown set key ends with a comma", "[Common]\nfoo = \"a\",\n\"c\"\n", KEY_MISSING_KEY, 3},
      {"no =", "[Common]\nblack_name \"a\"\n", KEY_ILLEGAL_CHARACTER, 2},
      {"dot in key", "[Common]\nblack.name = \"a\"\n", KEY_ILLEGAL_CHARACTER, 2},
      {"33-character key", "[Common]\n" + Repeat('k', 33) + " = 1\n", KEY_TOO_LONG, 2},
      {"lone minus", "[File]\nmax_size = -\n", VALUE_NUMERIC_MISSING_INTEGER_PART, 2},
      {"sign then point", "[File]\nmax_size = +.5\n", VALUE_NUMERIC_MISSING_INTEGER_PART, 2},
      {"point without digits", "[File]\nmax_size = 1.\n", VALUE_NUMERIC_MISSING_FRACTIONAL_PART,
       2},
      {"nothing after =", "[File]\nmax_size =\n", VALUE_NUMERIC_MISSING_VALUE, 2},
      {"word for a number", "[File]\nmax_size = big\n", VALUE_NUMERIC_MISSING_VALUE, 2},
      {"leading zero", "[File]\nmax_size = 0123\n", VALUE_NUMERIC_ILLEGAL_SYNTAX, 2},
      {"letters after digits", "[File]\nmax_size = 12ab\n", VALUE_NUMERIC_ILLEGAL_SYNTAX, 2},
      {"unquoted string", "[Common]\nblack_name = a\n", VALUE_STRING_MISSING_LEFT_QUOTE, 2},
      {"second entry unquoted", "[Common]\nblack_name = \"a\", b\n",
       VALUE_STRING_MISSING_LEFT_QUOTE, 2},
      {"line ends in quotes", "[Common]\nblack_name = \"a\n", VALUE_STRING_MISSING_RIGHT_QUOTE, 2},
      {"tab in quotes", "[Common]\nblack_name = \"a\tb\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
      {"DEL in quotes", "[Common]\nblack_name = \"a\x7f\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
      {"one hex digit", "[Common]\nblack_name = \"\\x4\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
      {"unknown escape", "[Common]\nblack_name = \"\\q\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
      {"octal above 377", "[Common]\nblack_name = \"\\400\"\n", VALUE_STRING_ILLEGAL_CHARACTER,
       2},
      {"two octal digits", "[Common]\nblack_name = \"\\12\"\n", VALUE_STRING_ILLEGAL_CHARACTER, 2},
      {"empty string", "[Common]\nblack_name = \"\"\n", VALUE_STRING_EMPTY, 2},
      {"two strings, no comma", "[Common]\nblack_name = \"a\" \"b\"\n",
       VALUE_SET_MISSING_SEPARATER, 2},
      {"4097-byte value", "[Common]\nblack_name = \"" + Repeat('a', 4097) + "\"\n", VALUE_TOO_LONG,
       2},
      {"4096-digit number", "[File]\nmax_size = 1" + Repeat('0', 4095) + "\n", VALUE_TOO_LONG, 2},
      {"word after header", "[Common] x\n", LINE_NOT_ENDED, 1},
      {"second number", "[File]\nmax_size = 1 2\n", LINE_NOT_ENDED, 2},
      {"word after string", "[Common]\nblack_char = \"a\" b\n", LINE_NOT_ENDED, 2},
      {"key before any section", "black_name = \"a\"\n", LINE_NOT_EXPECTED, 1},
      {"byte-order mark", "\xEF\xBB\xBF[Common]\n", LINE_NOT_EXPECTED, 1},
      {"header where a continuation is due", "[Common]\nblack_name = \"a\",\n[File]\n",
       LINE_NOT_EXPECTED, 3},
      {"key where a continuation is due", "[Common]\nblack_name = \"a\",\nmax_path = 1\n",
       LINE_NOT_EXPECTED, 3},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh filter for each row, because a parse that fails may already have stored the values
    // before the error.
    ScopedFilter f;
    std::string err;
    EXPECT_EQ(ParseText(c.text, f.get(), &vq_filter_schema, &err), PARSE_ERROR);
    EXPECT_EQ(err, std::string("parser: ") + parser_error_name(c.code) + " at line " +
                       std::to_string(c.line) + "\n");
  }
}

TEST_F(FilterParse, KeyOfUnknownTypeIsInternalError) {
  // Gives the schema a real field to point at through offsetof.
  struct Odd {
    int n;
  } odd{0};
  // The 7 is a type that the parser does not know; the rest of the entry is well formed, so
  // nothing else can cause the error.
  static const schema_parser odd_schema = {
      1, 0, 1, {{"S", 0, 1, {{"k", 7, offsetof(Odd, n)}}}}};
  std::string err;
  EXPECT_EQ(ParseText("[S]\nk = 1\n", &odd, &odd_schema, &err), PARSE_ERROR);
  EXPECT_EQ(err, "parser: INTERNAL_ERROR at line 2\n");
}

// EachErrorWithItsLine builds its expected text with parser_error_name, so a wrong name would pass
// there unseen. Here some names are written out. Numbers that are no code get a fixed text and not
// a null pointer.
TEST_F(FilterParse, ErrorNames) {
  EXPECT_STREQ(parser_error_name(0), "NO_ERROR");
  EXPECT_STREQ(parser_error_name(SECTION_MISSING_LEFT_BRACKET), "SECTION_MISSING_LEFT_BRACKET");
  EXPECT_STREQ(parser_error_name(KEY_UNDEFINED_KEY), "KEY_UNDEFINED_KEY");
  EXPECT_STREQ(parser_error_name(VALUE_SET_MISSING_SEPARATER), "VALUE_SET_MISSING_SEPARATER");
  EXPECT_STREQ(parser_error_name(INTERNAL_ERROR), "INTERNAL_ERROR");
  EXPECT_STREQ(parser_error_name(FILE_IO_ERROR), "FILE_IO_ERROR");
  EXPECT_STREQ(parser_error_name(-28), "Unknown error");
  EXPECT_STREQ(parser_error_name(1), "Unknown error");
}

// A file that opens but cannot be read to its end is no empty file: every reader refuses it.
TEST_F(FilterParse, ReadErrorIsAFailedParse) {
  const ustring unreadable = UnreadableFile();
  {
    // First proves the premise: the file opens and only reading fails. If opening failed, the test
    // would merely repeat the case of a missing file.
    FILE* fp = _wfopen(unreadable.c_str(), u"r");
    ASSERT_NE(fp, nullptr) << "the unreadable file must open";
    char line[16];
    EXPECT_EQ(fgets(line, sizeof line, fp), nullptr);
    // fgets returns null both at the end of a file and on an error; only ferror tells the two
    // apart.
    EXPECT_TRUE(ferror(fp)) << "reading it must fail, not end";
    fclose(fp);
  }
  ScopedFilter f;
  CaptureStderr();
  EXPECT_EQ(parse(unreadable.c_str(), &vq_filter_schema, f.get()), PARSE_ERROR);
  EXPECT_EQ(GetCapturedStderr(), "parser: FILE_IO_ERROR at line 0\n");
  // From here on stderr is captured just to keep the test output quiet; the text is dropped at the
  // end.
  CaptureStderr();
  EXPECT_EQ(filter_read(f.get(), unreadable.c_str()), -1);
  // The list readers get the same file, since each must turn the failed parse into -1.
  WhiteList w;
  white_list_init(&w);
  EXPECT_EQ(white_list_read(&w, unreadable.c_str()), -1);
  white_list_destroy(&w);
  ForceHashCheckList h;
  force_hash_check_list_init(&h);
  EXPECT_EQ(force_hash_check_list_read(&h, unreadable.c_str()), -1);
  force_hash_check_list_destroy(&h);
  GetCapturedStderr();
}

// An empty entry in a set of prefixes, suffixes, names, paths or globs would filter every
// file and folder: the reader skips it with a warning. Extensions keep it.
TEST_F(FilterParse, EmptyEntriesAreSkippedButForExtensions) {
  ScopedFilter f;
  CaptureStdout();
  CaptureStderr();
  ustring p = Write("f.filter",
                    "[Common]\nblack_dir_prefix = \"\\x00\", \"/Music\"\n"
                    "black_prefix = \"\\x00\"\nblack_suffix = \"\\x00\"\nblack_name = \"\\x00\"\n"
                    "[File]\nblack_glob = \"\\x00\",\n  \"\\x00\"\nblack_ext = \"\\x00\", \"iso\"\n"
                    "black_prefix = \"\\x00\"\n"
                    "[Directory]\nblack_name = \"\\x00\"\n");
  // Skipped entries are only warned about: the read still succeeds and stderr stays empty.
  EXPECT_EQ(filter_read(f.get(), p.c_str()), 0);
  std::string out = GetCapturedStdout();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(Entries(f->Common.black_dir_prefix), (std::vector<std::string>{"/Music"}));
  // The counts are unsigned and cannot cancel out, so one sum of 0 shows that each of the six sets
  // is empty.
  EXPECT_EQ(f->Common.black_prefix.used + f->Common.black_suffix.used + f->Common.black_name.used +
                f->File.black_glob.used + f->File.black_prefix.used + f->Directory.black_name.used,
            0u);
  // An empty extension has a use: it matches files without an extension, as PathRulesInTheirOrder
  // shows with "/a/b".
  EXPECT_EQ(Entries(f->File.black_ext), (std::vector<std::string>{"", "iso"}));
  EXPECT_NE(out.find("warning: empty entry of (black_dir_prefix) skipped at line 2\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("warning: empty entry of (black_glob) skipped at line 8\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("black_ext"), std::string::npos) << out;

  // The lists' extension sets keep it too.
  WhiteList w;
  white_list_init(&w);
  p = Write("w.filter", "[File]\nwhite_ext = \"\\x00\"\n");
  EXPECT_EQ(white_list_read(&w, p.c_str()), 0);
  EXPECT_EQ(w.File.white_ext.used, 1u);
  white_list_destroy(&w);
}

// Unlike a file that fails while being read, a file that cannot be opened gives PARSE_ERROR
// without a message, so a caller that wants one must print it.
TEST_F(FilterParse, MissingFileIsAnErrorWithoutMessage) {
  ScopedFilter f;
  CaptureStderr();
  EXPECT_EQ(parse(Path("none.filter").c_str(), &vq_filter_schema, f.get()), PARSE_ERROR);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(filter_read(f.get(), Path("none.filter").c_str()), -1);
}

// The expected value is the return of filter_read: 0 for accepted, -1 for refused.
struct VersionCase {
  const char* what;
  std::string text;
  int expect;
};

// A file with known keys only is accepted with any version tried here, or with none. An unknown
// key passes with version 1.1 but not with 1.0, 2.1, 0.5 or no version. A syntax error is refused
// even with 1.1.
TEST_F(FilterParse, VersionAcceptance) {
  // The known key comes before the unknown one, so the parse has already stored "x" when the file
  // is refused. Without it the check for an empty set below would prove nothing.
  const std::string foo = "[Common]\nblack_name = \"x\"\nfoo = 1\n";
  const std::vector<VersionCase> cases = {
      {"empty file", "", 0},
      {"comments only", "# a\n\n   # b\n", 0},
      {"known keys, version 2.0", "[Version]\nmajor = 2\nminor = 0\n[Common]\nmax_path = 3\n", 0},
      {"known keys, no version", "[Common]\nmax_path = 3\n", 0},
      {"unknown key, version 1.1", "[Version]\nmajor = 1\nminor = 1\n" + foo, 0},
      {"unknown key, version 1.0", "[Version]\nmajor = 1\nminor = 0\n" + foo, -1},
      {"unknown key, version 2.1", "[Version]\nmajor = 2\nminor = 1\n" + foo, -1},
      {"unknown key, version 0.5", "[Version]\nmajor = 0\nminor = 5\n" + foo, -1},
      {"unknown key, no version", foo, -1},
      {"key names keep their case", "[Version]\nmajor = 1\nminor = 0\n[Common]\nBlack_Name = \"a\"\n",
       -1},
      {"syntax error, version 1.1", "[Version]\nmajor = 1\nminor = 1\n[Common]\nblack_name = x\n",
       -1},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedFilter f;
    Write("v.filter", c.text);
    CaptureStdout();
    CaptureStderr();
    int rc = filter_read(f.get(), Path("v.filter").c_str());
    GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_EQ(rc, c.expect);
    // This also covers the version numbers themselves: a refused file with major = 2 must not
    // leave the 2 behind.
    if (rc != 0) {
      // A rejected file leaves nothing of what the parse stored.
      EXPECT_EQ(f->Version.major, 0);
      EXPECT_EQ(f->Version.minor, 0);
      EXPECT_EQ(f->Common.black_name.used, 0u);
      EXPECT_EQ(f->Common.max_path, 0u);
      // The set must be usable after the refusal and not merely freed, so an insert has to
      // succeed.
      EXPECT_EQ(vt_string_set_insert(&f->Common.black_name, "after"), 0);
    }
  }
}

// An unknown key does not stop the parse. Its whole value, here a list with a comma, is passed
// over and the max_path after it is stored. The warning goes to stdout and has no line number,
// while errors go to stderr with one.
TEST_F(FilterParse, UnknownKeyWarnsOnStdout) {
  ScopedFilter f;
  Write("w.filter", "[Version]\nmajor = 1\nminor = 1\n[Common]\nfoo = \"a\", \"b\"\nmax_path = 9\n");
  CaptureStdout();
  EXPECT_EQ(parse(Path("w.filter").c_str(), &vq_filter_schema, f.get()), PARSE_PARTIAL);
  EXPECT_EQ(GetCapturedStdout(), "warning: unknown key (foo)\n");
  EXPECT_EQ(f->Common.max_path, 9u);
}

// Sets grow and numbers are replaced. A comma at the end keeps a set open across blank lines and
// comments, and a key that comes again appends, even after other sections.
TEST_F(FilterParse, SetsContinueAndAppend) {
  ScopedFilter f;
  ASSERT_EQ(ParseText("[Common]\n"
                      "black_name = \"a\", \"b\",\n"
                      "   \"c\"\n"
                      "black_name = \"a\", # more below\n"
                      "\n"
                      "# a comment between\n"
                      "\"d\" # done\n"
                      "black_dir_prefix = \"/p\"\n"
                      "black_path_prefix_selective_sync = \"/q\"\n"
                      "[File]\n"
                      "black_ext = \"doc\"\n"
                      "black_ext_selective_sync = \"xls\"\n"
                      "black_name_selective_sync = \"n\"\n"
                      "max_size = 5\n"
                      "max_size_selective_sync = 7\n"
                      "[Common]\n"
                      "black_name = \"e\"\n",
                      f.get()),
            PARSE_DONE);
  // The three black_name keys bring a, b, c, then a, d, then e. The order of the file is kept, and
  // so is the second "a": sets do not drop duplicates.
  EXPECT_EQ(Entries(f->Common.black_name),
            (std::vector<std::string>{"a", "b", "c", "a", "d", "e"}));
  // The keys ending in _selective_sync store into the same fields as the plain ones, so a file may
  // use both and their entries join.
  EXPECT_EQ(Entries(f->Common.black_dir_prefix), (std::vector<std::string>{"/p", "/q"}));
  EXPECT_EQ(Entries(f->File.black_ext), (std::vector<std::string>{"doc", "xls"}));
  EXPECT_EQ(Entries(f->File.black_name), (std::vector<std::string>{"n"}));
  // For a number the last key wins, whichever of the two spellings it has: 5, then 7.
  EXPECT_EQ(f->File.max_size, 7u);
}

// The end of the file closes an open set without an error, and the entries read so far stay.
TEST_F(FilterParse, SetOpenAtEndOfFileIsAccepted) {
  ScopedFilter f;
  EXPECT_EQ(ParseText("[Common]\nblack_name = \"a\",\n", f.get()), PARSE_DONE);
  EXPECT_EQ(Entries(f->Common.black_name), (std::vector<std::string>{"a"}));
}

// Each escape passes two decoders: C++ turns "\\101" into the four characters \101, and the parser
// turns these into the byte 'A' (octal 101 = 65).
TEST_F(FilterParse, StringsAndEscapes) {
  ScopedFilter f;
  // Exactly two hex digits are taken, so \x414 is 'A' followed by '4'. The value "ab\x00cd" ends
  // at the zero byte and is stored as "ab". A '#' inside quotes starts no comment.
  ASSERT_EQ(ParseText("[Common]\n"
                      "black_char = \"ab\"\n"
                      "black_char = \"\\\\/:*?\"   # replaces\n"
                      "black_name = \"\\101\", \"\\xe4\\xb8\\xad\", \"\\x4A\\x4a\", \"a#b\"\n"
                      "black_name = \"\\a\\b\\f\\n\\r\\t\\v\\'\\\"\\\\\\?\"\n"
                      "black_name = \"ab\\x00cd\", \"\\x414\"\n"
                      "black_name = \"\xc3\xa9t\xc3\xa9\"\n",
                      f.get()),
            PARSE_DONE);
  // black_char holds one string and not a set, so its second line replaces "ab".
  EXPECT_EQ(Str(f->Common.black_char), "\\/:*?");
  EXPECT_EQ(Entries(f->Common.black_name),
            (std::vector<std::string>{"A", "\xe4\xb8\xad", "JJ", "a#b",
                                      "\a\b\f\n\r\t\v'\"\\?", "ab", "A4", "\xc3\xa9t\xc3\xa9"}));
}

// The fraction is checked but dropped, so 1.5 gives 1. The point in 100.000 is a decimal point and
// does not group thousands.
TEST_F(FilterParse, Numbers) {
  struct NumberCase {
    const char* value;
    uint64_t max_size;
  };
  // In an unsigned 64-bit field a negative number wraps, -2 giving UINT64_MAX - 1, whereas a
  // number too large for the field stops at UINT64_MAX.
  const std::vector<NumberCase> cases = {
      {"0", 0},
      {"+7", 7},
      {"1.5", 1},
      {"100.000 # comment", 100},
      {"-1", UINT64_MAX},
      {"-2", UINT64_MAX - 1},
      {"18446744073709551615", UINT64_MAX},
      {"99999999999999999999999", UINT64_MAX},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedFilter f;
    ASSERT_EQ(ParseText(std::string("[File]\nmax_size = ") + c.value + "\n", f.get()), PARSE_DONE);
    EXPECT_EQ(f->File.max_size, c.max_size);
  }

  ScopedFilter f;
  // The version fields are signed 32-bit numbers and are clamped at both ends: 3000000000 is above
  // 2147483647 and becomes INT32_MAX.
  ASSERT_EQ(ParseText("[Version]\nmajor = 3000000000\nminor = -3000000000\n", f.get()), PARSE_DONE);
  EXPECT_EQ(f->Version.major, INT32_MAX);
  EXPECT_EQ(f->Version.minor, INT32_MIN);
}

// A section may be opened again, and the keys after it go where the latest header says: max_path
// lands in Common although [File] came in between. Only the first line ends in a carriage return,
// so the two kinds of line end may be mixed.
TEST_F(FilterParse, SectionsRepeatAndWhiteSpace) {
  ScopedFilter f;
  ASSERT_EQ(ParseText("  [Common]   # first\r\n"
                      "\tmax_length\t=\t12\n"
                      "[File]\n"
                      "[Common]\n"
                      "max_path=40\n",
                      f.get()),
            PARSE_DONE);
  EXPECT_EQ(f->Common.max_length, 12u);
  EXPECT_EQ(f->Common.max_path, 40u);
}

// The carriage return must count as white space after a header, a number and also the comma that
// keeps a set open. Otherwise these lines would end in an error such as LINE_NOT_ENDED.
TEST_F(FilterParse, CarriageReturnLineFeedFile) {
  ScopedFilter f;
  ASSERT_EQ(ParseText("[Common]\r\nblack_name = \"a\",\r\n\"b\"\r\n[File]\r\nmax_size = 3\r\n", f.get()),
            PARSE_DONE);
  EXPECT_EQ(Entries(f->Common.black_name), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f->File.max_size, 3u);
}

// The counterpart of the "too long" rows in EachErrorWithItsLine: here each value has the greatest
// length that is still accepted.
TEST_F(FilterParse, LimitsAtTheirEdges) {
  {
    ScopedFilter f;
    std::string v = Repeat('a', 4096);
    ASSERT_EQ(ParseText("[Common]\nblack_name = \"" + v + "\"\n", f.get()), PARSE_DONE);
    EXPECT_EQ(Entries(f->Common.black_name), (std::vector<std::string>{v}));
  }
  {
    // 4096 decoded bytes from 16384 bytes of escapes would pass the line limit; the value
    // limit counts decoded bytes, so 2000 escapes (8000 bytes of text) are fine.
    ScopedFilter f;
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "\\x41";
    ASSERT_EQ(ParseText("[Common]\nblack_name = \"" + text + "\"\n", f.get()), PARSE_DONE);
    EXPECT_EQ(Entries(f->Common.black_name), (std::vector<std::string>{Repeat('A', 2000)}));
  }
  {
    ScopedFilter f;
    // 4095 digits pass the length check, and the number, far beyond 64 bits, then stops at
    // UINT64_MAX.
    ASSERT_EQ(ParseText("[File]\nmax_size = " + Repeat('9', 4095) + "\n", f.get()), PARSE_DONE);
    EXPECT_EQ(f->File.max_size, UINT64_MAX);
  }
  {
    ScopedFilter f;
    // The 32-character key is short enough to be looked up. It is merely unknown, hence
    // PARSE_PARTIAL and not PARSE_ERROR.
    EXPECT_EQ(ParseText("[Common]\n" + Repeat('k', 32) + " = 1\n", f.get()), PARSE_PARTIAL);
  }
}

TEST_F(FilterParse, LongPhysicalLineIsReadInPieces) {
  // 10296 bytes are one read: a comment line of exactly that length, line feed included,
  // is one line.
  {
    ScopedFilter f;
    // '#', 10294 times 'x' and the line feed make 10296 bytes.
    EXPECT_EQ(ParseText("[Common]\n#" + Repeat('x', 10294) + "\nmax_path = 1\n", f.get()),
              PARSE_DONE);
    EXPECT_EQ(f->Common.max_path, 1u);
  }
  // One byte more: the line feed comes as a line of its own, a blank one.
  {
    ScopedFilter f;
    EXPECT_EQ(ParseText("[Common]\n#" + Repeat('x', 10295) + "\nmax_path = 1\n", f.get()),
              PARSE_DONE);
  }
  // The rest of a longer comment is read as a line of its own: here a key without '='.
  {
    ScopedFilter f;
    std::string err;
    EXPECT_EQ(ParseText("[Common]\n#" + Repeat('x', 10300) + "\nmax_path = 1\n", f.get(),
                        &vq_filter_schema, &err),
              PARSE_ERROR);
    EXPECT_EQ(err, "parser: KEY_ILLEGAL_CHARACTER at line 3\n");
  }
}

// The lists go through the same parser with schemas of their own. The parser stores "*" as plain
// text; its meaning lies in the functions that test a name.
TEST_F(FilterParse, ListSchemas) {
  {
    WhiteList w;
    white_list_init(&w);
    Write("w.filter", "[Version]\nmajor = 1\nminor = 0\n[File]\nwhite_ext = \"doc\", \"*\"\n");
    EXPECT_EQ(white_list_read(&w, Path("w.filter").c_str()), 0);
    EXPECT_EQ(Entries(w.File.white_ext), (std::vector<std::string>{"doc", "*"}));
    white_list_destroy(&w);
  }
  {
    ForceHashCheckList l;
    force_hash_check_list_init(&l);
    Write("h.filter", "[File]\nforce_hash_ext = \"psd\"\n");
    EXPECT_EQ(force_hash_check_list_read(&l, Path("h.filter").c_str()), 0);
    EXPECT_EQ(Entries(l.File.force_hash_ext), (std::vector<std::string>{"psd"}));
    // A black-list section is unknown to this schema.
    Write("h2.filter", "[Common]\n");
    // An unknown section is an error for these readers, not a warning like an unknown key.
    CaptureStderr();
    EXPECT_EQ(force_hash_check_list_read(&l, Path("h2.filter").c_str()), -1);
    EXPECT_EQ(GetCapturedStderr(), "parser: SECTION_UNDEFINED_SECTION at line 1\n");
    // The failed read also removed "psd", which the earlier read had stored: a list is empty after
    // a refused file and does not keep its former content.
    EXPECT_EQ(l.File.force_hash_ext.used, 0u);
    force_hash_check_list_destroy(&l);
  }
}

// Covers the string and set functions by themselves, for what the parser tests do not show:
// growth, removal, copying and use after destroy.
TEST_F(FilterParse, ValueHelpers) {
  value_type_string_set s;
  // A capacity of 0 asks for the default, which is 4; the fifth insert below doubles it to 8.
  ASSERT_EQ(vt_string_set_init(&s, 0), 0);
  EXPECT_EQ(s.capacity, 4u);
  for (const char* x : {"a", "b", "c", "d", "e"}) ASSERT_EQ(vt_string_set_insert(&s, x), 0);
  EXPECT_EQ(s.capacity, 8u);
  // The return value is 0 whether or not an entry was found, so a caller learns only from the
  // count if something went.
  EXPECT_EQ(vt_string_set_remove(&s, "B"), 0);  // with case: nothing removed
  EXPECT_EQ(s.used, 5u);
  // From a, b, c, d, e the last entry moves into the gap, giving a, e, c, d. Code that relies on
  // the order of a set must not remove from it.
  EXPECT_EQ(vt_string_set_remove(&s, "b"), 0);  // the last entry takes its place
  EXPECT_EQ(Entries(s), (std::vector<std::string>{"a", "e", "c", "d"}));
  EXPECT_EQ(vt_string_set_remove(&s, "zz"), 0);

  value_type_string_set t;
  ASSERT_EQ(vt_string_set_init(&t, 2), 0);
  vt_string_set_insert(&t, "old");
  // The target comes first. Its old entry disappears, and it takes over the source's capacity as
  // well as its entries.
  ASSERT_EQ(vt_string_set_copy(&t, &s), 0);
  EXPECT_EQ(Entries(t), Entries(s));
  EXPECT_EQ(t.capacity, s.capacity);
  // Both sets are destroyed in turn, so the copy must own its strings; shared ones would be freed
  // twice.
  vt_string_set_destroy(&t);
  vt_string_set_destroy(&s);
  vt_string_set_destroy(&s);  // twice is harmless
  // A destroyed set can be filled again without another init, and then needs another destroy.
  EXPECT_EQ(vt_string_set_insert(&s, "again"), 0);
  vt_string_set_destroy(&s);

  value_type_string a, b;
  vt_string_init(&a);
  vt_string_init(&b);
  ASSERT_EQ(vt_string_assign(&b, "x"), 0);
  ASSERT_EQ(vt_string_copy(&b, &a), 0);  // an unset source leaves the target unset
  EXPECT_EQ(b.str, nullptr);
  ASSERT_EQ(vt_string_assign(&a, "y"), 0);
  ASSERT_EQ(vt_string_copy(&b, &a), 0);
  EXPECT_EQ(Str(b), "y");
  vt_string_destroy(&a);
  vt_string_destroy(&b);
}

// The source has a value in each section, so a section that filter_copy leaves out would show.
TEST_F(FilterParse, CopyOfAFilter) {
  ScopedFilter a, b;
  ASSERT_EQ(ParseText("[Version]\nmajor = 1\nminor = 2\n[Common]\nblack_char = \"<>\"\n"
                      "black_name = \"x\", \"y\"\nmax_length = 9\n[File]\nblack_glob = \"*.tmp\"\n"
                      "max_size = 10\n[Directory]\nblack_suffix = \"~\"\n[EA]\nblack_ea_name = \"e\"\n",
                      a.get()),
            PARSE_DONE);
  // The target is not empty beforehand: the copy must replace "gone" and not append to it.
  vt_string_set_insert(&b->Common.black_name, "gone");
  ASSERT_EQ(filter_copy(b.get(), a.get()), 0);
  EXPECT_EQ(b->Version.minor, 2);
  EXPECT_EQ(Str(b->Common.black_char), "<>");
  EXPECT_EQ(Entries(b->Common.black_name), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(b->Common.max_length, 9u);
  EXPECT_EQ(Entries(b->File.black_glob), (std::vector<std::string>{"*.tmp"}));
  EXPECT_EQ(b->File.max_size, 10u);
  EXPECT_EQ(Entries(b->Directory.black_suffix), (std::vector<std::string>{"~"}));
  EXPECT_EQ(Entries(b->EA.black_ea_name), (std::vector<std::string>{"e"}));
  // Destroying a filter also resets it: numbers go back to 0 and strings to null, so no stale
  // value or pointer remains.
  filter_destroy(a.get());
  EXPECT_EQ(a->Version.minor, 0);
  EXPECT_EQ(a->Common.max_length, 0u);
  EXPECT_EQ(a->Common.black_char.str, nullptr);
  // Brings the destroyed filter back to its initial state before its ScopedFilter goes out of
  // scope.
  filter_init(a.get());
}

}  // namespace
