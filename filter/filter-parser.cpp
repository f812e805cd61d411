// The parser of filter files and the three readers.
#include <cstdlib>
#include <cstring>

#include "filter.h"

// ---------------------------------------------------------------------------------------
// Schemas

#define KEY(section, name, type, field) \
  { name, type, offsetof(section, field) }

const schema_parser vq_filter_schema = {
    1,
    0,
    5,
    {
        {"Version",
         offsetof(Filter, Version),
         2,
         {KEY(VersionSection, "major", integer32_type, major),
          KEY(VersionSection, "minor", integer32_type, minor)}},
        {"Common",
         offsetof(Filter, Common),
         8,
         {KEY(CommonSection, "black_char", string_type, black_char),
          KEY(CommonSection, "black_prefix", string_set_type, black_prefix),
          KEY(CommonSection, "black_suffix", string_set_type, black_suffix),
          KEY(CommonSection, "black_name", string_set_type, black_name),
          KEY(CommonSection, "black_dir_prefix", string_set_type, black_dir_prefix),
          KEY(CommonSection, "black_path_prefix_selective_sync", string_set_type,
              black_dir_prefix),
          KEY(CommonSection, "max_length", integer64_type, max_length),
          KEY(CommonSection, "max_path", integer64_type, max_path)}},
        {"File",
         offsetof(Filter, File),
         10,
         {KEY(FileSection, "black_char", string_type, black_char),
          KEY(FileSection, "black_prefix", string_set_type, black_prefix),
          KEY(FileSection, "black_suffix", string_set_type, black_suffix),
          KEY(FileSection, "black_glob", string_set_type, black_glob),
          KEY(FileSection, "black_ext", string_set_type, black_ext),
          KEY(FileSection, "black_ext_selective_sync", string_set_type, black_ext),
          KEY(FileSection, "black_name", string_set_type, black_name),
          KEY(FileSection, "black_name_selective_sync", string_set_type, black_name),
          KEY(FileSection, "max_size", integer64_type, max_size),
          KEY(FileSection, "max_size_selective_sync", integer64_type, max_size)}},
        {"Directory",
         offsetof(Filter, Directory),
         4,
         {KEY(DirectorySection, "black_char", string_type, black_char),
          KEY(DirectorySection, "black_name", string_set_type, black_name),
          KEY(DirectorySection, "black_prefix", string_set_type, black_prefix),
          KEY(DirectorySection, "black_suffix", string_set_type, black_suffix)}},
        {"EA",
         offsetof(Filter, EA),
         1,
         {KEY(EASection, "black_ea_name", string_set_type, black_ea_name)}},
    },
};

const schema_parser white_list_schema = {
    1,
    0,
    2,
    {
        {"Version",
         offsetof(WhiteList, Version),
         2,
         {KEY(WhiteListVersionSection, "major", integer32_type, major),
          KEY(WhiteListVersionSection, "minor", integer32_type, minor)}},
        {"File",
         offsetof(WhiteList, File),
         1,
         {KEY(WhiteListFileSection, "white_ext", string_set_type, white_ext)}},
    },
};

const schema_parser force_hash_check_list_schema = {
    1,
    0,
    2,
    {
        {"Version",
         offsetof(ForceHashCheckList, Version),
         2,
         {KEY(ForceHashCheckListVersionSection, "major", integer32_type, major),
          KEY(ForceHashCheckListVersionSection, "minor", integer32_type, minor)}},
        {"File",
         offsetof(ForceHashCheckList, File),
         1,
         {KEY(ForceHashCheckListFileSection, "force_hash_ext", string_set_type,
              force_hash_ext)}},
    },
};

#undef KEY

// ---------------------------------------------------------------------------------------
// Error names

namespace {

const int kLastError = FILE_IO_ERROR;

const char* const kErrorNames[1 - kLastError] = {
    "NO_ERROR",
    "SECTION_MISSING_LEFT_BRACKET",
    "SECTION_MISSING_RIGHT_BRACKET",
    "SECTION_MISSING_SECTION",
    "SECTION_ILLEGAL_CHARACTER",
    "SECTION_TOO_LONG",
    "SECTION_UNDEFINED_SECTION",
    "KEY_MISSING_KEY",
    "KEY_ILLEGAL_CHARACTER",
    "KEY_TOO_LONG",
    "KEY_UNDEFINED_KEY",
    "VALUE_NUMERIC_MISSING_INTEGER_PART",
    "VALUE_NUMERIC_MISSING_FRACTIONAL_PART",
    "VALUE_NUMERIC_MISSING_VALUE",
    "VALUE_NUMERIC_ILLEGAL_SYNTAX",
    "VALUE_STRING_MISSING_LEFT_QUOTE",
    "VALUE_STRING_MISSING_RIGHT_QUOTE",
    "VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE",
    "VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE",
    "VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE",
    "VALUE_STRING_ILLEGAL_CHARACTER",
    "VALUE_STRING_EMPTY",
    "VALUE_SET_MISSING_SEPARATER",
    "VALUE_TOO_LONG",
    "LINE_NOT_ENDED",
    "LINE_NOT_EXPECTED",
    "INTERNAL_ERROR",
    "FILE_IO_ERROR",
};

}  // namespace

const char* parser_error_name(int code) {
  if (code > 0 || code < kLastError) return "Unknown error";
  return kErrorNames[-code];
}

// ---------------------------------------------------------------------------------------
// Parsing one line

namespace {

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
inline bool is_octal(char c) { return c >= '0' && c <= '7'; }

inline const char* cursor(const parser* p) { return p->line_buffer + p->line_pos; }
inline void advance_to(parser* p, const char* s) { p->line_pos = static_cast<int>(s - p->line_buffer); }

const char* skip_space(const char* s) {
  while (is_space(*s)) ++s;
  return s;
}

// Only white space or a comment may follow a complete header or value.
int expect_line_end(parser* p) {
  const char* s = skip_space(cursor(p));
  advance_to(p, s);
  return (*s == '\0' || *s == '#') ? 0 : LINE_NOT_ENDED;
}

int parse_section(parser* p) {
  const char* s = cursor(p) + 1;  // past '['
  size_t n = 0;
  for (;;) {
    char c = s[n];
    if (c == ']') break;
    if (c == '\0' || c == '\n' || c == '#') return SECTION_MISSING_RIGHT_BRACKET;
    if (!is_name_char(c)) return SECTION_ILLEGAL_CHARACTER;
    if (++n > FILTER_MAX_NAME_LENGTH) return SECTION_TOO_LONG;
  }
  if (n == 0) return SECTION_MISSING_SECTION;
  memcpy(p->section_name, s, n);
  p->section_name[n] = '\0';
  advance_to(p, s + n + 1);
  int rc = expect_line_end(p);
  if (rc) return rc;

  const schema_parser* schema = p->parser_schema;
  for (int i = 0; i < schema->section_count; ++i) {
    const schema_section* sec = &schema->section_schema[i];
    if (strcmp(sec->name, p->section_name) == 0) {
      p->section_schema = sec;
      p->section = static_cast<char*>(p->result) + sec->offset;
      p->key = nullptr;
      p->key_schema = nullptr;
      p->next_expect = EXPECT_SECTION | EXPECT_KEY;
      return 0;
    }
  }
  return SECTION_UNDEFINED_SECTION;
}

// Decodes one quoted string at the cursor into out (room for the value limit and a NUL).
int parse_quoted(parser* p, char* out) {
  const char* s = cursor(p);
  if (*s != '"') return VALUE_STRING_MISSING_LEFT_QUOTE;
  ++s;
  size_t n = 0;
  for (;;) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c == '\0' || c == '\n') return VALUE_STRING_MISSING_RIGHT_QUOTE;
    if (c == '"') {
      ++s;
      break;
    }
    if (c < 32 || c == 127) return VALUE_STRING_ILLEGAL_CHARACTER;
    int byte;
    if (c == '\\') {
      char e = s[1];
      switch (e) {
        case 'a': byte = 7; s += 2; break;
        case 'b': byte = 8; s += 2; break;
        case 'f': byte = 12; s += 2; break;
        case 'n': byte = 10; s += 2; break;
        case 'r': byte = 13; s += 2; break;
        case 't': byte = 9; s += 2; break;
        case 'v': byte = 11; s += 2; break;
        case '\'': case '"': case '\\': case '?': byte = e; s += 2; break;
        case 'x': {
          int hi = hex_value(s[2]);
          int lo = hi < 0 ? -1 : hex_value(s[3]);
          if (lo < 0) return VALUE_STRING_ILLEGAL_CHARACTER;
          byte = hi * 16 + lo;
          s += 4;
          break;
        }
        case '0': case '1': case '2': case '3':
          if (!is_octal(s[2]) || !is_octal(s[3])) return VALUE_STRING_ILLEGAL_CHARACTER;
          byte = (e - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0');
          s += 4;
          break;
        default:
          return VALUE_STRING_ILLEGAL_CHARACTER;
      }
    } else {
      byte = c;
      ++s;
    }
    if (n >= FILTER_MAX_VALUE_LENGTH) return VALUE_TOO_LONG;
    out[n++] = static_cast<char>(byte);
  }
  if (n == 0) return VALUE_STRING_EMPTY;
  out[n] = '\0';  // a decoded NUL ends the stored text earlier
  advance_to(p, s);
  return 0;
}

// Reads the number token at the cursor into a saturated signed magnitude.
int parse_number(parser* p, bool* negative, uint64_t* magnitude) {
  const char* start = cursor(p);
  const char* s = start;
  *negative = false;
  if (*s == '+' || *s == '-') {
    *negative = (*s == '-');
    ++s;
    if (!is_digit(*s)) return VALUE_NUMERIC_MISSING_INTEGER_PART;
  } else if (!is_digit(*s)) {
    return VALUE_NUMERIC_MISSING_VALUE;
  }
  const char* digits = s;
  if (*s == '0') {
    ++s;
  } else {
    while (is_digit(*s)) ++s;
  }
  const char* digits_end = s;
  if (*s == '.') {
    ++s;
    if (!is_digit(*s)) return VALUE_NUMERIC_MISSING_FRACTIONAL_PART;
    while (is_digit(*s)) ++s;
  }
  if (s - start > FILTER_MAX_NUMBER_LENGTH) return VALUE_TOO_LONG;
  if (*s != '\0' && !is_space(*s) && *s != '#') return VALUE_NUMERIC_ILLEGAL_SYNTAX;

  uint64_t v = 0;
  for (const char* d = digits; d < digits_end; ++d) {
    unsigned digit = static_cast<unsigned>(*d - '0');
    if (v > (UINT64_MAX - digit) / 10) {
      v = UINT64_MAX;
      break;
    }
    v = v * 10 + digit;
  }
  *magnitude = v;
  advance_to(p, s);
  return expect_line_end(p);
}

// Out-of-range numbers saturate at the limits of their field.
int store_integer32(void* field, bool negative, uint64_t m) {
  int32_t v;
  if (negative)
    v = m >= uint64_t(1) << 31 ? INT32_MIN : -static_cast<int32_t>(m);
  else
    v = m > uint64_t(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(m);
  *static_cast<int*>(field) = v;
  return 0;
}

int store_integer64(void* field, bool negative, uint64_t m) {
  uint64_t v;
  if (negative) {
    // As a signed number converted to the field's unsigned type: -1 is the largest value.
    int64_t s = m >= uint64_t(1) << 63 ? INT64_MIN : -static_cast<int64_t>(m);
    v = static_cast<uint64_t>(s);
  } else {
    v = m;
  }
  *static_cast<uint64_t*>(field) = v;
  return 0;
}

// An empty extension entry matches the names without an extension; an empty prefix,
// suffix, name, path or glob entry would match every file and folder.
bool keeps_empty_entries(const schema_key* key) { return strstr(key->name, "_ext") != nullptr; }

// One or more quoted strings of a set, from the cursor to the end of the value or a comma
// that leaves the rest to a continuation line.
int parse_set_values(parser* p, char* buf) {
  value_type_string_set* sset = static_cast<value_type_string_set*>(p->key);
  for (;;) {
    int rc = parse_quoted(p, buf);
    if (rc) return rc;
    if (buf[0] == '\0' && !keeps_empty_entries(p->key_schema)) {
      printf("warning: empty entry of (%s) skipped at line %d\n", p->key_schema->name,
             p->line_count);
    } else if (vt_string_set_insert(sset, buf) != 0) {
      return INTERNAL_ERROR;
    }
    const char* s = skip_space(cursor(p));
    if (*s == '\0' || *s == '#') {
      advance_to(p, s);
      p->next_expect = EXPECT_SECTION | EXPECT_KEY;
      return 0;
    }
    if (*s != ',') return VALUE_SET_MISSING_SEPARATER;
    s = skip_space(s + 1);
    advance_to(p, s);
    if (*s == '\0' || *s == '#') {
      p->next_expect = EXPECT_CONTINUATION;
      return 0;
    }
  }
}

int parse_value(parser* p, char* buf) {
  switch (p->key_schema->value_type) {
    case integer32_type:
    case integer64_type: {
      bool negative;
      uint64_t m;
      int rc = parse_number(p, &negative, &m);
      if (rc) return rc;
      if (p->key_schema->value_type == integer32_type)
        store_integer32(p->key, negative, m);
      else
        store_integer64(p->key, negative, m);
      p->next_expect = EXPECT_SECTION | EXPECT_KEY;
      return 0;
    }
    case string_type: {
      int rc = parse_quoted(p, buf);
      if (rc) return rc;
      rc = expect_line_end(p);
      if (rc) return rc;
      if (vt_string_assign(static_cast<value_type_string*>(p->key), buf) != 0)
        return INTERNAL_ERROR;
      p->next_expect = EXPECT_SECTION | EXPECT_KEY;
      return 0;
    }
    case string_set_type:
      return parse_set_values(p, buf);
    default:
      return INTERNAL_ERROR;
  }
}

int parse_key_line(parser* p, char* buf) {
  const char* s = cursor(p);
  size_t n = 0;
  while (is_name_char(s[n])) ++n;
  if (n == 0) return KEY_MISSING_KEY;
  if (n > FILTER_MAX_NAME_LENGTH) return KEY_TOO_LONG;
  memcpy(p->key_name, s, n);
  p->key_name[n] = '\0';

  p->key = nullptr;
  p->key_schema = nullptr;
  const schema_section* sec = p->section_schema;
  for (int i = 0; i < sec->key_count; ++i) {
    if (strcmp(sec->key_schema[i].name, p->key_name) == 0) {
      p->key_schema = &sec->key_schema[i];
      p->key = static_cast<char*>(p->section) + p->key_schema->offset;
      break;
    }
  }
  if (!p->key) {
    printf("warning: unknown key (%s)\n", p->key_name);
    ++p->unknown_key_count;
  }

  s = skip_space(s + n);
  if (*s != '=') return KEY_ILLEGAL_CHARACTER;
  s = skip_space(s + 1);
  advance_to(p, s);
  if (!p->key) {
    p->next_expect = EXPECT_SECTION | EXPECT_KEY;
    return 0;
  }
  return parse_value(p, buf);
}

int parse_line(parser* p, char* buf) {
  const char* s = skip_space(cursor(p));
  advance_to(p, s);
  if (*s == '\0' || *s == '#') return 0;
  if (*s == '[') {
    if (p->next_expect & EXPECT_SECTION) return parse_section(p);
    return LINE_NOT_EXPECTED;
  }
  if (*s == '"' && (p->next_expect & EXPECT_CONTINUATION)) return parse_set_values(p, buf);
  if (p->next_expect & EXPECT_KEY) return parse_key_line(p, buf);
  return LINE_NOT_EXPECTED;
}

}  // namespace

// ---------------------------------------------------------------------------------------

parse_result parse(const WCHAR* fname, const schema_parser* schema, void* result) {
  if (!fname || !schema || !result) return PARSE_ERROR;
  parser p;
  memset(&p, 0, sizeof(p));
  p.result = result;
  p.parser_schema = schema;
  p.next_expect = EXPECT_SECTION;
  p.line_buffer = static_cast<char*>(malloc(FILTER_LINE_BUFFER_SIZE));
  char* value = static_cast<char*>(malloc(FILTER_MAX_VALUE_LENGTH + 1));
  bool opened = false;
  if (p.line_buffer && value) {
    if (FILE* fp = _wfopen(fname, u"r")) {
      opened = true;
      while (fgets(p.line_buffer, FILTER_LINE_READ_SIZE, fp)) {
        ++p.line_count;
        p.line_pos = 0;
        int rc = parse_line(&p, value);
        if (rc) {
          p.error_code = rc;
          break;
        }
      }
      if (!p.error_code && ferror(fp)) p.error_code = FILE_IO_ERROR;
      fclose(fp);
    }
  }
  free(value);
  free(p.line_buffer);
  if (!opened) return PARSE_ERROR;  // without a message, as nothing was read

  if (p.error_code) {
    fprintf(stderr, "parser: %s at line %d\n", parser_error_name(p.error_code), p.line_count);
    return PARSE_ERROR;
  }
  return p.unknown_key_count > 0 ? PARSE_PARTIAL : PARSE_DONE;
}

namespace {

// Unknown keys are let through only from a newer minor version of format 1. A rejected
// file leaves the structure as after init.
template <typename Result>
int read_checked(Result* result, const WCHAR* fname, const schema_parser* schema,
                 int (*init)(Result*), void (*destroy)(Result*)) {
  parse_result r = parse(fname, schema, result);
  if (r == PARSE_DONE ||
      (r == PARSE_PARTIAL && result->Version.major == 1 && result->Version.minor > 0))
    return 0;
  destroy(result);
  init(result);
  return -1;
}

}  // namespace

int filter_read(Filter* filter, const WCHAR* fname) {
  return read_checked(filter, fname, &vq_filter_schema, filter_init, filter_destroy);
}

int white_list_read(WhiteList* list, const WCHAR* pathname) {
  return read_checked(list, pathname, &white_list_schema, white_list_init, white_list_destroy);
}

int force_hash_check_list_read(ForceHashCheckList* list, const WCHAR* pathname) {
  return read_checked(list, pathname, &force_hash_check_list_schema, force_hash_check_list_init,
                      force_hash_check_list_destroy);
}
