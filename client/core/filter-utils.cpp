/*
 * Rule texts from filter files are merged into one SelectiveSyncInfo record, and that record is
 * then turned around into SQL conditions that describe what the rules let through. Gathering
 * copies each text as it stands, so the filter structures can be destroyed afterwards. Escaping is
 * left to the second half, where every text goes through LikeLiteral or straight to
 * sqlite3_mprintf, then Take, then Add. The two halves share nothing but the record.
 */
#include "filter-utils.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>

#include "file-op-win.h"
#include "log.h"

namespace {

const char* const kLog = "filter_utils_debug";

// Null slots below `used` are skipped, and a text already in the set is not added twice. With the
// prefix ".", the extension "tmp" is stored as ".tmp", the same element that a suffix rule ".tmp"
// would give.
void InsertAll(const value_type_string_set& from, FilterInfoSet& to, const char* prefix = "") {
  for (size_t i = 0; i < from.used; ++i)
    if (from.set[i]) to.insert(FilterInfo(0, ustring(prefix) + ustring(from.set[i])));
}

// A rule text made a literal part of a LIKE pattern (with ESCAPE '\'); with `glob` its "*"
// stays a wildcard. Quotes are left to %q.
std::string LikeLiteral(const ustring& text, bool glob) {
  // With `glob`, "a_b*" becomes "a\_b%"; without it, the "*" stays a plain character. Going byte
  // by byte does not split UTF-8 text, since the bytes of a multibyte character never equal an
  // ASCII one.
  std::string out;
  for (const char* p = text.c_str_utf8(); *p; ++p) {
    if (glob && *p == '*') {
      out += '%';
      continue;
    }
    if (*p == '\\' || *p == '%' || *p == '_') out += '\\';
    out += *p;
  }
  return out;
}

// The text of a sqlite3_mprintf result, which it frees; empty when formatting failed.
std::string Take(char* s) {
  // The text is copied before it is freed, and it must go back through sqlite3_free because SQLite
  // allocated it.
  if (!s) return std::string();
  std::string out(s);
  sqlite3_free(s);
  return out;
}

// A size limit of decimal digits only, which fits 64 bits.
bool ParseSize(const ustring& text, unsigned long long& value) {
  // strtoull alone would accept leading blanks and a sign, and would wrap "-1" to a huge limit, so
  // anything but digits is turned away first.
  const char* s = text.c_str_utf8();
  if (*s < '0' || *s > '9') return false;
  for (const char* p = s; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  // strtoull reports overflow only through errno and leaves it alone on success, so a stale value
  // has to be cleared. "18446744073709551616", one above the 64-bit maximum, sets ERANGE and is
  // refused.
  errno = 0;
  char* end = nullptr;
  value = strtoull(s, &end, 10);
  return errno == 0 && end && *end == '\0';
}

void Add(ResumeConditions& out, const std::string& condition) {
  // An empty text can only mean that formatting failed, because each format string has fixed words
  // in it.
  if (condition.empty()) {
    TLOG(ERR, kLog, "failed to format a resume condition\n");
    return;
  }
  out.push_back(condition);
}

}  // namespace

int ConvertFilterFileToSelectiveSyncInfo(const Filter& filter, SelectiveSyncInfo& info) {
  InsertAll(filter.Common.black_dir_prefix, info.black_path);
  InsertAll(filter.Common.black_prefix, info.black_common_prefix);
  InsertAll(filter.File.black_name, info.black_name);
  InsertAll(filter.File.black_ext, info.black_suffix, ".");
  InsertAll(filter.File.black_prefix, info.black_prefix);
  InsertAll(filter.File.black_suffix, info.black_suffix);
  InsertAll(filter.File.black_glob, info.black_glob);
  // The limit is overwritten, not merged, unlike the sets above. The cast selects the overload
  // that stores decimal text, so 1048576 is kept as "1048576".
  info.black_size.set(0, static_cast<uint64_t>(filter.File.max_size));
  return 0;
}

int ConvertWhiteFilterFileToSelectiveSyncInfo(const WhiteList& white, SelectiveSyncInfo& info) {
  InsertAll(white.File.white_ext, info.white_ext);
  return 0;
}

int traverse_convert(const ustring& folder, SelectiveSyncInfo& info) {
  DIR_HANDLE dh;
  DIR_ENTRY entry;
  int rc = FSOpenDir(folder, 0, dh);
  if (rc == 0) rc = FSReadDir(dh, entry);
  // FSReadDir gives 1 for an entry, so the loop ends on any other value, and a negative one
  // becomes the -1 returned below. The `continue` statements still read the next entry.
  for (; rc == 1; rc = FSReadDir(dh, entry)) {
    if (entry.name == ustring(".") || entry.name == ustring("..")) continue;
    ustring file = folder + "/" + entry.name;
    TLOG(DEBUG, kLog, "reading server profile '%s'\n", file.c_str_utf8());
    Filter profile;
    // A profile that could not be initialized is skipped without filter_destroy; one that was is
    // destroyed whether or not it could be read.
    if (filter_init(&profile) != 0) continue;
    if (filter_read(&profile, file.c_str()) == 0) ConvertFilterFileToSelectiveSyncInfo(profile, info);
    filter_destroy(&profile);
  }
  FSCloseDir(dh);
  return rc < 0 ? -1 : 0;
}

void GetSelectiveSyncInfo(BlackList2& black_list, const WhiteListCpp& white_list,
                          const ustring& profile_folder, SelectiveSyncInfo& info) {
  const Filter* filter = black_list.GetFilter();
  if (filter) ConvertFilterFileToSelectiveSyncInfo(*filter, info);
  ConvertWhiteFilterFileToSelectiveSyncInfo(*white_list.GetWhiteList(), info);
  // Profiles come last, so a size limit found in one replaces the limit taken from the black list.
  traverse_convert(profile_folder, info);
  black_list.ReturnFilter();
}

// Each rule that excludes becomes a condition that is true for what it does not exclude. LIKE
// ignores the case of ASCII letters by default, and the name comparison asks for the same with
// NOCASE.
ResumeConditions MakeResumeCondition(const SelectiveSyncInfo& info) {
  TLOG(DEBUG, kLog, "converting selective sync info to resume condition\n");
  ResumeConditions out;
  for (const FilterInfo& n : info.black_name) {
    TLOG(DEBUG, kLog, "add name: '%s'\n", n.filter_desc.c_str_utf8());
    Add(out, Take(sqlite3_mprintf("name != '%q' COLLATE NOCASE", n.filter_desc.c_str_utf8())));
  }
  // One rule covers the folder and all below it. "/a_b" gives path NOT LIKE '/a\_b/%' together
  // with path != '/a_b', so "/a_bc" is not caught. The second operand is not escaped because !=
  // knows no wildcards.
  for (const FilterInfo& p : info.black_path) {
    TLOG(DEBUG, kLog, "add path: '%s'\n", p.filter_desc.c_str_utf8());
    Add(out, Take(sqlite3_mprintf("path NOT LIKE '%q/%%' ESCAPE '\\' AND path != '%q'",
                    LikeLiteral(p.filter_desc, false).c_str(), p.filter_desc.c_str_utf8())));
  }
  for (const FilterInfo& s : info.black_suffix) {
    TLOG(DEBUG, kLog, "add suffix: '%s'\n", s.filter_desc.c_str_utf8());
    Add(out, Take(sqlite3_mprintf("name NOT LIKE '%%%q' ESCAPE '\\'", LikeLiteral(s.filter_desc, false).c_str())));
  }
  for (const FilterInfo& s : info.black_prefix) {
    TLOG(DEBUG, kLog, "add prefix: '%s'\n", s.filter_desc.c_str_utf8());
    Add(out, Take(sqlite3_mprintf("name NOT LIKE '%q%%' ESCAPE '\\'", LikeLiteral(s.filter_desc, false).c_str())));
  }
  for (const FilterInfo& g : info.black_glob) {
    TLOG(DEBUG, kLog, "add glob: '%s'\n", g.filter_desc.c_str_utf8());
    Add(out, Take(sqlite3_mprintf("name NOT LIKE '%q' ESCAPE '\\'", LikeLiteral(g.filter_desc, true).c_str())));
  }
  // The slash in front ties the text to the start of a path component at any depth: "tmp" excludes
  // "/x/tmp1/y" but not "/x/atmp".
  for (const FilterInfo& c : info.black_common_prefix) {
    TLOG(DEBUG, kLog, "add common prefix: '%s'\n", c.filter_desc.c_str_utf8());
    Add(out, Take(sqlite3_mprintf("path NOT LIKE '%%/%q%%' ESCAPE '\\'", LikeLiteral(c.filter_desc, false).c_str())));
  }
  const ustring& size = info.black_size.filter_desc;
  // Empty and "0" both mean no limit. A text such as "00" passes this test but parses to 0, and is
  // dropped by the check on the parsed value.
  if (!size.empty() && size != ustring("0")) {
    unsigned long long limit = 0;
    if (!ParseSize(size, limit)) {
      TLOG(WARNING, kLog, "file size '%s' is not a number: no size condition\n", size.c_str_utf8());
    } else if (limit != 0) {
      TLOG(DEBUG, kLog, "add file size: '%s'\n", size.c_str_utf8());
      // A file of exactly the limit passes the size rule, so it is released too.
      Add(out, Take(sqlite3_mprintf("fileSize <= %llu", limit)));
    }
  }
  // "*" among the extensions allows every name, so the others must not narrow the result and no
  // condition is made. An empty list restricts nothing either.
  if (!info.white_ext.empty() && info.white_ext.count(FilterInfo(0, ustring("*"))) == 0) {
    std::string condition;
    bool failed = false;
    for (const FilterInfo& e : info.white_ext) {
      TLOG(DEBUG, kLog, "add white extension: '%s'\n", e.filter_desc.c_str_utf8());
      const std::string ext = LikeLiteral(e.filter_desc, false);
      std::string part = condition.empty()
                             ? Take(sqlite3_mprintf("name LIKE '%%.%q' ESCAPE '\\'", ext.c_str()))
                             : Take(sqlite3_mprintf(" OR name LIKE '%%.%q' ESCAPE '\\'", ext.c_str()));
      if (part.empty()) failed = true;
      condition += part;
    }
    // A condition with an extension missing would hold back what that extension allows.
    Add(out, failed ? std::string() : condition);
  }
  return out;
}
