/*
 * Compares the exact SQL text built by KVELDBEscapeStringEX3 with what is expected for given
 * formats and values. Fmt calls it and copies the result into a std::string, which the table of
 * short cases and the long-input test compare; a null format is checked on the raw pointer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "file-status-db.h"

namespace {

// The formatter's text, or "<null>".
template <typename... Args>
std::string Fmt(const char* format, Args... args) {
  char* out = KVELDBEscapeStringEX3(format, args...);
  // Constructing a std::string from a null pointer is undefined, so null becomes a visible marker
  // first.
  if (!out) return "<null>";
  // The copy must come before free, since the caller owns the returned buffer.
  std::string s = out;
  free(out);
  return s;
}

}  // namespace

// Wildcards in the format survive while those in a value are escaped: '@KVEL:LVAR/%%' with x_
// gives 'x\_/%%' followed by the escape clause.
TEST(EscapeFormat, PlaceholdersTable) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"LVAR escapes % _ \\ and its pattern gets the escape clause",
       Fmt("path like '@KVEL:LVAR'", "C:\\a_b%c"), "path like 'C:\\\\a\\_b\\%c' escape '\\'"},
      {"LVAR doubles a quote as well", Fmt("p like '@KVEL:LVAR'", "it's"),
       "p like 'it''s' escape '\\'"},
      {"VAR doubles a single quote, nothing more", Fmt("p = '@KVEL:VAR'", "it's 50%_\\"),
       "p = 'it''s 50%_\\'"},
      {"INT keeps its minus sign", Fmt("limit @KVEL:INT, @KVEL:INT", -5, 7), "limit -5, 7"},
      {"LLINT takes 64 bits", Fmt("id = @KVEL:LLINT", static_cast<int64_t>(-9000000000LL)),
       "id = -9000000000"},
      {"NEVAR inserts as it stands", Fmt("x @KVEL:NEVAR y", "'%_"), "x '%_ y"},
      {"an @ beginning no placeholder is copied", Fmt("a@b @KVEL:XYZ @KVEL:INT@", 3),
       "a@b @KVEL:XYZ 3@"},
      {"a null string is empty", Fmt("'@KVEL:VAR'", static_cast<const char*>(nullptr)), "''"},
      {"an empty LVAR still closes with the clause", Fmt("like '@KVEL:LVAR%'", ""),
       "like '%' escape '\\'"},
      // Only the closing quote of a pattern that holds a LIKE value gets the clause.
      {"two patterns, one clause each",
       Fmt("a like '@KVEL:LVAR/%%' and b = '@KVEL:VAR' and c not like '@KVEL:LVAR'", "x_",
           "y", "z%"),
       "a like 'x\\_/%%' escape '\\' and b = 'y' and c not like 'z\\%' escape '\\'"},
      // Inserted text is never scanned again: its quotes and @ are plain.
      {"inserted text is not scanned", Fmt("'@KVEL:NEVAR'", "@KVEL:INT '"), "'@KVEL:INT ''"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(EscapeFormat, NullFormatGivesNull) {
  EXPECT_EQ(KVELDBEscapeStringEX3(nullptr), nullptr);
}

// Values and formats longer than the first buffer grow it instead of being cut.
TEST(EscapeFormat, GrowsPastItsFirstBuffer) {
  std::string quotes(5000, '\'');
  // The 5000 quotes double to 10000 characters and the 3000 underscores become 6000. The temporary
  // string lives until the full expression ends, so its pointer stays valid during the call.
  std::string got = Fmt("v = '@KVEL:VAR' and w like '@KVEL:LVAR'", quotes.c_str(),
                        std::string(3000, '_').c_str());
  std::string want = "v = '" + std::string(10000, '\'') + "' and w like '";
  for (int i = 0; i < 3000; ++i) want += "\\_";
  want += "' escape '\\'";
  EXPECT_EQ(got, want);
  // With no placeholder, the length comes from copied format text alone.
  std::string long_format(9000, 'x');
  EXPECT_EQ(Fmt(long_format.c_str()), long_format);
}
