/*
 * Pins down what ustring promises its callers, with expected values written as literal bytes so
 * that no conversion under test checks itself. A ustring is read both as UTF-8 and as a UTF-16
 * copy got from c_str(), and several tests ask for that copy before a change so that a stale one
 * would show. Searching, trimming and comparing are driven by tables of edge cases. The rest
 * covers sources that overlap their target, counted appends, Unicode normal forms, streams and
 * operators.
 */
#include "ustring.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

const ustring::size_type npos = ustring::npos;

// Copies the UTF-16 text up to its NUL, so that comparisons look at the characters and not at two
// pointers.
std::u16string Wide(const ustring& s) { return std::u16string(s.c_str()); }

TEST(UstringBasics, DefaultIsEmpty) {
  ustring s;
  EXPECT_EQ(0u, s.length());
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(u"", Wide(s));
  EXPECT_STREQ("", s.c_str_utf8());
  // The "not found" value is 32 bits wide, so on a 64-bit host it differs from std::string::npos.
  EXPECT_EQ(0xFFFFFFFFu, ustring::npos);
}

TEST(UstringBasics, ConstructorsAgree) {
  EXPECT_EQ(ustring("h\xC3\xA9"), ustring(u"h\u00e9"));
  EXPECT_EQ(ustring("abc"), ustring(std::string("abc")));
  EXPECT_EQ(ustring("a"), ustring('a'));
  // An embedded NUL cuts the source.
  EXPECT_EQ(ustring("ab"), ustring(std::string("ab\0cd", 5)));
  // Lengths count UTF-8 bytes: one for the h and two for the accented letter.
  EXPECT_EQ(3u, ustring("h\xC3\xA9").length());
}

// The expected result of six searches over one text. For find and rfind the second string is a
// sequence; for the other four it is a set of characters.
struct FindCase {
  const char* text;
  const char* what;
  ustring::size_type pos;
  ustring::size_type find, rfind, first_of, first_not_of, last_of, last_not_of;
};

// The edges differ from std::string: an empty pattern searched backward in "abc" gives 2, not 3,
// and an empty text holds not even the empty pattern. For "abcabc" with "bc" from 2, find gives 4,
// the next start, and rfind gives 1, the last start not after 2. The set searches give 2 for the
// 'c' there, 3 and 0 for the nearest characters outside the set.
TEST(UstringSearch, Table) {
  const FindCase cases[] = {
      // text, pattern/set, pos, find, rfind, first_of, first_not_of, last_of, last_not_of
      {"abc", "", npos, npos, 2, npos, npos, npos, 2},
      {"abc", "", 1, 1, 1, npos, 1, npos, 1},
      {"abc", "", 2, 2, 2, npos, 2, npos, 2},
      {"abc", "x", 3, npos, npos, npos, npos, npos, 2},
      {"", "a", npos, npos, npos, npos, npos, npos, npos},
      {"", "", 0, npos, npos, npos, npos, npos, npos},
      {"abcabc", "bc", 0, 1, npos, 1, 0, npos, 0},
      {"abcabc", "bc", npos, npos, 4, npos, npos, 5, 3},
      {"abcabc", "bc", 2, 4, 1, 2, 3, 2, 0},
      {"abcabc", "ca", 5, npos, 2, 5, npos, 5, 4},
      {"aaa", "aa", npos, npos, 1, npos, npos, 2, npos},
      {"aaa", "aa", 0, 0, 0, 0, npos, 0, npos},
      {"abc", "abcd", 0, npos, npos, 0, npos, 0, npos},
      {"a/b\\c", "/\\", 0, npos, npos, 1, 0, npos, 0},
      {"a/b\\c", "/\\", npos, npos, npos, npos, npos, 3, 4},
  };
  for (const auto& c : cases) {
    ustring s(c.text);
    SCOPED_TRACE(std::string("text '") + c.text + "' pattern '" + c.what + "' pos " +
                 std::to_string(c.pos));
    EXPECT_EQ(c.find, s.find(c.what, c.pos));
    EXPECT_EQ(c.rfind, s.rfind(c.what, c.pos));
    EXPECT_EQ(c.first_of, s.find_first_of(c.what, c.pos));
    EXPECT_EQ(c.first_not_of, s.find_first_not_of(c.what, c.pos));
    EXPECT_EQ(c.last_of, s.find_last_of(c.what, c.pos));
    EXPECT_EQ(c.last_not_of, s.find_last_not_of(c.what, c.pos));
    // The other forms of the pattern give the same answers.
    EXPECT_EQ(c.find, s.find(ustring(c.what), c.pos));
    EXPECT_EQ(c.rfind, s.rfind(std::string(c.what), c.pos));
  }
}

// Without a position, the forward searches begin at 0 and the backward ones at the last character.
TEST(UstringSearch, CharForms) {
  ustring s("a.b.c");
  EXPECT_EQ(1u, s.find('.'));
  EXPECT_EQ(3u, s.rfind('.'));
  EXPECT_EQ(3u, s.find('.', 2));
  EXPECT_EQ(0u, s.find_first_not_of('.'));
  EXPECT_EQ(4u, s.find_last_not_of('.'));
}

// The set is a list of single characters to strip, not a prefix or suffix; an empty set strips
// nothing.
struct TrimCase {
  const char* text;
  const char* set;
  const char* ltrim;
  const char* rtrim;
  const char* trim;
};

TEST(UstringChange, TrimTable) {
  const TrimCase cases[] = {
      {"  a ", " ", "a ", "  a", "a"},
      {"   ", " ", "", "", ""},
      {" a ", "", " a ", " a ", " a "},
      {"\t\r\nx y\n", " \t\r\n", "x y\n", "\t\r\nx y", "x y"},
      {"", " ", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Trimming changes the string itself, so each of the three calls needs its own fresh copy.
    ustring a(c.text), b(c.text), t(c.text);
    EXPECT_EQ(ustring(c.ltrim), a.ltrim(c.set));
    EXPECT_EQ(ustring(c.rtrim), b.rtrim(ustring(c.set)));
    EXPECT_EQ(ustring(c.trim), t.trim(c.set));
  }
}

TEST(UstringChange, TrimDropsWideCopy) {
  ustring s("  ab  ");
  // Builds the UTF-16 copy before the trim; if trim kept it, the check below would still see the
  // spaces.
  s.c_str();
  s.trim(" ");
  EXPECT_EQ(u"ab", Wide(s));
}

TEST(UstringChange, Substr) {
  ustring s("abc");
  // A start equal to the length is allowed and gives an empty text; one further throws.
  EXPECT_EQ(ustring(""), s.substr(3, npos));
  EXPECT_EQ(ustring("bc"), s.substr(1));
  EXPECT_EQ(ustring("b"), s.substr(1, 1));
  // Written out instead of EXPECT_THROW because the exception's message is checked too.
  try {
    s.substr(4);
    FAIL() << "substr past the end must throw";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("substr", e.what());
  }
  ustring t;
  EXPECT_THROW(t.append(s, 5, 1), std::out_of_range);
  EXPECT_THROW(t.append(std::string("abc"), 5, 1), std::out_of_range);
}

// The source here is the target itself or lies inside its buffer, so it must be read correctly
// even when the change moves or overwrites that buffer.
TEST(UstringChange, AppendAndAssignSelf) {
  ustring s("ab");
  s.append(s);
  EXPECT_EQ(ustring("abab"), s);
  s += s;
  EXPECT_EQ(ustring("abababab"), s);
  ustring t("hello");
  t.assign(t, 1, 3);
  EXPECT_EQ(ustring("ell"), t);
  t = t;
  EXPECT_EQ(ustring("ell"), t);
  ustring u("abcdef");
  u.assign(u.c_str_utf8(), 3);  // own data: truncate
  EXPECT_EQ(ustring("abc"), u);
  u.assign(u.c_str_utf8() + 1);  // inside own data
  EXPECT_EQ(ustring("bc"), u);
  u.append(u.c_str_utf8() + 1);
  EXPECT_EQ(ustring("bcc"), u);
}

// A count after a text takes its first characters, after a character it repeats it, and after a
// start it limits the slice: "0123456" from 2 for 3 gives "234".
TEST(UstringChange, AppendCounts) {
  ustring s;
  s.append("abcdef", 3);
  s.append('x', 3);
  s.append(std::string("0123456"), 2, 3);
  EXPECT_EQ(ustring("abcxxx234"), s);
  // For wide text the count is in UTF-16 units: one of the two letters is taken, which adds two
  // bytes.
  s.append(u"\u00e9\u00e9", 1);
  s.append(u'z', 2);
  EXPECT_EQ(ustring("abcxxx234\xC3\xA9zz"), s);
}

TEST(UstringForms, WideAndNarrowStayInStep) {
  ustring e(u"\u00e9");
  EXPECT_EQ(2u, e.length());
  e += "x";
  EXPECT_EQ(u"\u00e9x", Wide(e));

  ustring aa("aa");
  // Makes the UTF-16 copy exist before replace, which has to refresh or drop it.
  EXPECT_EQ(u"aa", Wide(aa));
  aa.replace('a', 'b');
  EXPECT_EQ(u"bb", Wide(aa));

  // Appending wide text has to work both with and without a UTF-16 copy already made.
  for (bool built : {false, true}) {
    ustring ab("ab");
    if (built) ab.c_str();
    ab += u"c";
    EXPECT_EQ(ustring("abc"), ab);
    EXPECT_EQ(u"abc", Wide(ab));
  }

  ustring w(u"xyz");
  w.assign(w.c_str(), 2);  // own wide data: truncate and rebuild
  EXPECT_EQ(ustring("xy"), w);
  // A character beyond U+FFFF takes four bytes in UTF-8 and a surrogate pair in UTF-16.
  ustring surrogate(u"\U0001F600");
  EXPECT_EQ(4u, surrogate.length());
  EXPECT_EQ(2u, std::u16string(surrogate.c_str()).size());
}

TEST(UstringForms, InvalidUtf8) {
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"\xC3\xA9", true},
      {"\xFF", false},
      {"\xC3", false},
      {"a\x80", false},
      {"\xE2\x82", false},
      {"\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    ustring s(c.bytes);
    EXPECT_EQ(c.valid, ustring::is_valid(s));
  }
  // Capturing starts before the string is made, so the warning is caught whichever of the next two
  // lines converts the text.
  testing::internal::CaptureStderr();
  ustring bad("\xFF");
  EXPECT_EQ(u"", Wide(bad));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("Warning: u_strFromUTF8: error code "));
  EXPECT_NE(std::string::npos, err.find(" at line "));
  EXPECT_EQ(1u, bad.length());  // the text itself is kept
}

TEST(UstringCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool ignore_case;
    int sign;
  } cases[] = {
      {"ABC", "abc", true, 0},
      {"ABC", "abc", false, -1},
      {"\xC3\x89", "\xC3\xA9", true, -1},  // only ASCII folds
      {"abc", "abd", false, -1},
      {"ab", "abc", false, -1},
      {"abc", "ab", false, 1},
      {"", "", false, 0},
      {"\xC3\xA9", "z", false, 1},  // bytes compare unsigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    int r = ustring::compare(c.a, c.b, c.ignore_case);
    // Reduces the result to -1, 0 or 1, since only its sign is compared with the table.
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
  }
  // The last argument limits how much is compared: "abc" is equal on both sides, the fourth
  // character decides, and a limit of 0 makes any two texts equal.
  EXPECT_EQ(0, ustring("abcx").compare(ustring("abcy"), 3));
  EXPECT_GT(0, ustring("abcx").compare(ustring("abcy"), 4));
  EXPECT_EQ(0, ustring("a").compare(ustring("b"), 0));
  std::map<ustring, int> m{{"b", 1}, {"a", 2}, {"B", 3}};
  // The map's order respects case: 'B' (0x42) sorts before 'a' (0x61).
  EXPECT_EQ(ustring("B"), m.begin()->first);
}

TEST(UstringNormalize, ComposeAndDecompose) {
  ustring pre("\xC3\xA9");
  ustring nfd = pre.normalize(ustring::NFD);
  // Decomposed, the letter is a plain e (one byte) and the combining accent U+0301 (two bytes).
  EXPECT_EQ(3u, nfd.length());
  EXPECT_EQ(ustring("e\xCC\x81"), nfd);
  ustring nfc = ustring::normalize(nfd, ustring::NFC);
  EXPECT_EQ(2u, nfc.length());
  // Also shows that normalize returned a new string and left its source composed.
  EXPECT_EQ(pre, nfc);
  EXPECT_TRUE(ustring().normalize(ustring::NFC).empty());
}

TEST(UstringStreams, ReadAndWrite) {
  std::ostringstream out;
  out << ustring("h\xC3\xA9");
  EXPECT_EQ("h\xC3\xA9", out.str());
  std::istringstream in("  first second");
  ustring w;
  in >> w;
  EXPECT_EQ(ustring("first"), w);
}

// The same left operand serves every sum, so a plus that changed it would break the next line.
TEST(UstringOperators, PlusForms) {
  ustring a("a");
  EXPECT_EQ(ustring("ab"), a + ustring("b"));
  EXPECT_EQ(ustring("ab"), a + "b");
  EXPECT_EQ(ustring("ab"), a + 'b');
  EXPECT_EQ(ustring("ab"), a + u"b");
  EXPECT_EQ(ustring("ab"), a + u'b');
  EXPECT_TRUE(ustring("a") != ustring("b"));
  EXPECT_TRUE(ustring("b") > ustring("a"));
}

// Many one-character appends take the buffer through repeated growth, with a std::string built
// alongside as the reference.
TEST(UstringAppend, LongBuildKeepsContent) {
  ustring s;
  std::string ref;
  for (int i = 0; i < 10000; ++i) {
    char c = static_cast<char>('a' + i % 26);
    s += c;
    ref += c;
  }
  EXPECT_EQ(ref, std::string(s.c_str_utf8()));
  EXPECT_EQ(10000u, s.length());
  s.assign("x");  // a much shorter text still reads right after the buffer shrinks
  EXPECT_EQ(ustring("x"), s);
}

}  // namespace

namespace {
TEST(UstringForms, EmptyWideFormsOfOtherStringsAssign) {
  ustring empty;
  ustring s("abc");
  s.assign(empty.c_str());  // another string's empty wide form
  EXPECT_TRUE(s.empty());
  ustring t("xyz");
  // The temporary lives until the call ends. The count of 5 is only an upper limit: the NUL at the
  // start ends the text.
  t.assign(ustring().c_str(), 5);
  EXPECT_TRUE(t.empty());
  ustring u;
  u.assign(u"w");
  EXPECT_EQ(ustring("w"), u);
}
}  // namespace
