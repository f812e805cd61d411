// The rule tests of a filter, the glob matcher and the extension tests of the lists.
// Letters fold in the ASCII range only, so a multi-byte UTF-8 character is never split.
#include <cstring>

#include "ascii-fold.h"
#include "filter.h"

namespace {

// The name holds a byte of the rule string (letters in either case).
bool match_char(const value_type_string& rule, const char* name, size_t n) {
  // A missing rule string forbids nothing, and an empty name contains nothing to forbid.
  if (!rule.str || n == 0) return false;
  for (const unsigned char* r = reinterpret_cast<const unsigned char*>(rule.str); *r; ++r) {
    unsigned char c = *r;
    if (memchr(name, c, n)) return true;
    // memchr compares exact bytes, so a letter needs a second search: rule byte 'a' also finds
    // 'A'. For other bytes both values are equal and the search is skipped.
    unsigned char other = ascii_other_case(c);
    if (other != c && memchr(name, other, n)) return true;
  }
  return false;
}

bool match_name(const value_type_string_set& set, const char* name, size_t n) {
  for (size_t i = 0; i < set.used; ++i) {
    const char* e = set.set[i];
    size_t en = strlen(e);
    // Equal lengths are required first, which also keeps the comparison inside both strings.
    if (en == n && ascii_equal_fold(name, e, n)) return true;
  }
  return false;
}

bool match_prefix(const value_type_string_set& set, const char* name, size_t n) {
  for (size_t i = 0; i < set.used; ++i) {
    const char* e = set.set[i];
    size_t en = strlen(e);
    // An empty entry has length 0 and so matches every name; the same holds for match_suffix.
    if (en <= n && ascii_equal_fold(name, e, en)) return true;
  }
  return false;
}

bool match_suffix(const value_type_string_set& set, const char* name, size_t n) {
  for (size_t i = 0; i < set.used; ++i) {
    const char* e = set.set[i];
    size_t en = strlen(e);
    // The length test comes first so that n - en cannot wrap around. For "photo.TMP" and ".tmp", 9
    // - 4 = 5 and the comparison starts at ".TMP".
    if (en <= n && ascii_equal_fold(name + (n - en), e, en)) return true;
  }
  return false;
}

// Returns the code of the first rule that matches, or 0. A max_length of 0 sets no limit, and a
// name of exactly max_length bytes passes.
int test_common(const CommonSection& c, const char* name, size_t n) {
  if (c.max_length != 0 && n > c.max_length) return FILTER_COMMON_NAME_LENGTH;
  if (match_char(c.black_char, name, n)) return FILTER_COMMON_CHAR;
  if (match_name(c.black_name, name, n)) return FILTER_COMMON_NAME;
  if (match_prefix(c.black_prefix, name, n)) return FILTER_COMMON_PREFIX;
  if (match_suffix(c.black_suffix, name, n)) return FILTER_COMMON_SUFFIX;
  return 0;
}

// The common rules go first, so their code is reported when a directory rule would match as well.
int test_folder_name(const Filter* f, const char* name, size_t n) {
  int rc = test_common(f->Common, name, n);
  if (rc) return rc;
  const DirectorySection& d = f->Directory;
  if (match_char(d.black_char, name, n)) return FILTER_DIRECTORY_CHAR;
  if (match_name(d.black_name, name, n)) return FILTER_DIRECTORY_NAME;
  if (match_prefix(d.black_prefix, name, n)) return FILTER_DIRECTORY_PREFIX;
  if (match_suffix(d.black_suffix, name, n)) return FILTER_DIRECTORY_SUFFIX;
  return 0;
}

// Every non-empty component of path[0, len), an over-long one in pieces of the name limit.
int test_folders(const Filter* f, const char* path, size_t len) {
  size_t i = 0;
  while (i < len) {
    while (i < len && path[i] == '/') ++i;
    size_t start = i;
    while (i < len && path[i] != '/') ++i;
    size_t n = i - start;
    const size_t limit = FILTER_MAX_FILE_NAME_LENGTH;
    // With a limit of 4, a component of 10 bytes would be tested as pieces of 4, 4 and 2. An empty
    // component, as after a trailing '/', gives no piece.
    for (size_t off = 0; off < n; off += limit) {
      size_t piece = n - off < limit ? n - off : limit;
      int rc = test_folder_name(f, path + start + off, piece);
      if (rc) return rc;
    }
  }
  return 0;
}

// A whole string against a pattern whose only wildcard is '*'; both given with lengths.
bool glob_match(const char* s, size_t sn, const char* pat, size_t pn) {
  const char* star = static_cast<const char*>(memchr(pat, '*', pn));
  if (!star) return pn == sn && ascii_equal_fold(s, pat, sn);
  size_t head = static_cast<size_t>(star - pat);
  // The text before the first '*' is tied to the start of the string; the length test keeps the
  // comparison within it.
  if (head > sn || !ascii_equal_fold(s, pat, head)) return false;
  size_t pos = head;
  const char* seg = star + 1;
  const char* pend = pat + pn;
  for (;;) {
    const char* next = static_cast<const char*>(memchr(seg, '*', static_cast<size_t>(pend - seg)));
    if (!next) {
      // The last run sits at the very end, after everything matched so far.
      size_t tl = static_cast<size_t>(pend - seg);
      // The tail may not reuse characters already matched: "ab*ba" against "aba" has used 2 of 3,
      // and the 2 of "ba" do not fit into the 1 left. A pattern ending in '*' has an empty tail
      // and matches here.
      if (tl > sn - pos) return false;
      return ascii_equal_fold(s + sn - tl, seg, tl);
    }
    size_t sl = static_cast<size_t>(next - seg);
    // Adjacent stars enclose an empty run, which is skipped, so "**" acts like "*".
    if (sl) {
      // The earliest place leaves the most room for the runs after it.
      bool found = false;
      // For "a*b*c" and "axbxbc", "b" is taken at index 2 and pos becomes 3; the tail "c" is then
      // compared with the last character. No earlier choice ever has to be undone.
      for (size_t i = pos; i + sl <= sn; ++i) {
        if (ascii_equal_fold(s + i, seg, sl)) {
          pos = i + sl;
          found = true;
          break;
        }
      }
      if (!found) return false;
    }
    seg = next + 1;
  }
}

// The text after the last '.' that is not the first character; empty without one.
const char* extension_of(const char* name, size_t n, size_t* ext_len) {
  // Stopping at 1 leaves the first character out: ".bashrc" has no extension, "a.tar.gz" has "gz".
  // The result points into name and is not a copy.
  for (size_t i = n; i > 1; --i) {
    if (name[i - 1] == '.') {
      *ext_len = n - i;
      return name + i;
    }
  }
  *ext_len = 0;
  return name + n;
}

}  // namespace

// Returns 0 for a match and 1 otherwise, null arguments included.
int filter_glob(const char* string, const char* pattern) {
  if (!string || !pattern) return 1;
  return glob_match(string, strlen(string), pattern, strlen(pattern)) ? 0 : 1;
}

// Returns 0 when no rule applies, otherwise the code of the first one that does. A null filter is
// untestable here, whereas the size and attribute tests below let it pass.
int filter_test_path(const Filter* f, int is_dir, const char* path) {
  if (!f || !path) return FILTER_PATH_UNTESTABLE;
  size_t len = strlen(path);

  const value_type_string_set& prefixes = f->Common.black_dir_prefix;
  for (size_t i = 0; i < prefixes.used; ++i) {
    const char* p = prefixes.set[i];
    size_t pn = strlen(p);
    // The prefix must end at a component boundary: "/tmp" covers "/tmp" and "/tmp/x" but not
    // "/tmpfile". This holds for files and folders alike.
    if (pn <= len && ascii_equal_fold(path, p, pn) && (pn == len || path[pn] == '/'))
      return FILTER_COMMON_PATH;
  }

  if (is_dir) {
    if (len > FILTER_MAX_FOLDER_LENGTH) return FILTER_PATH_UNTESTABLE;
    return test_folders(f, path, len);
  }

  // The backward search for '/' below has no other bound, so the leading one must be there; an
  // empty path is turned away here too.
  if (path[0] != '/') return FILTER_PATH_UNTESTABLE;
  size_t slash = len;
  while (path[slash - 1] != '/') --slash;  // stops at the leading '/' at the latest
  // For "/a/b.txt" this is 3, leaving "b.txt" with 5 bytes as the name.
  size_t folder_len = slash;               // up to and including the last '/'
  if (folder_len > FILTER_MAX_FOLDER_LENGTH) return FILTER_PATH_UNTESTABLE;
  const char* name = path + slash;
  size_t n = len - slash;
  if (n > FILTER_MAX_FILE_NAME_LENGTH) return FILTER_PATH_UNTESTABLE;
  size_t ext_len;
  const char* ext = extension_of(name, n, &ext_len);

  int rc = test_common(f->Common, name, n);
  if (rc) return rc;
  const FileSection& fs = f->File;
  if (match_char(fs.black_char, name, n)) return FILTER_FILE_CHAR;
  if (match_prefix(fs.black_prefix, name, n)) return FILTER_FILE_PREFIX;
  if (match_suffix(fs.black_suffix, name, n)) return FILTER_FILE_SUFFIX;
  for (size_t i = 0; i < fs.black_glob.used; ++i) {
    const char* g = fs.black_glob.set[i];
    if (glob_match(name, n, g, strlen(g))) return FILTER_FILE_GLOB;
  }
  if (match_name(fs.black_name, name, n)) return FILTER_FILE_NAME;
  // The extension comes without its dot, so an entry has to be "tmp" and not ".tmp" to match.
  if (match_name(fs.black_ext, ext, ext_len)) return FILTER_FILE_EXT;

  // A file whose own name passes is still filtered when a folder above it matches a rule.
  return test_folders(f, path, folder_len);
}

int filter_test_file_size(const Filter* f, uint64_t size) {
  if (!f) return 0;
  // A limit of 0 means none, and a size equal to the limit passes.
  return (f->File.max_size != 0 && size > f->File.max_size) ? FILTER_FILE_SIZE : 0;
}

int filter_test_full_path_size(const Filter* f, uint64_t size) {
  if (!f) return 0;
  return (f->Common.max_path != 0 && size > f->Common.max_path) ? FILTER_COMMON_PATH_LENGTH : 0;
}

int filter_test_ea(const Filter* f, const char* name) {
  if (!f || !name) return 0;
  return match_name(f->EA.black_ea_name, name, strlen(name)) ? FILTER_EA_NAME : 0;
}

namespace {

// Expects a bare file name: extension_of does not stop at '/', so "a.d/x" would yield "d/x".
bool extension_listed(const value_type_string_set& set, const char* filename) {
  size_t n = strlen(filename);
  size_t ext_len;
  const char* ext = extension_of(filename, n, &ext_len);
  for (size_t i = 0; i < set.used; ++i) {
    const char* e = set.set[i];
    // The entry "*" accepts every name, also one without an extension.
    if (strcmp(e, "*") == 0) return true;
    if (strlen(e) == ext_len && ascii_equal_fold(e, ext, ext_len)) return true;
  }
  return false;
}

}  // namespace

// Returns 0 for a listed extension and -1 otherwise, also for a missing list or an empty name.
int white_list_test(const WhiteList* list, const char* filename) {
  if (!list || !filename || !*filename) return -1;
  return extension_listed(list->File.white_ext, filename) ? 0 : -1;
}

// The opposite convention to white_list_test: 1 means listed, and 0 covers everything else.
int force_hash_extension_test(const ForceHashCheckList* list, const char* filename) {
  if (!list || !filename || !*filename) return 0;
  return extension_listed(list->File.force_hash_ext, filename) ? 1 : 0;
}
