// The filter-file language: value types, schemas, the parser and its readers, the rule tests
// and the writer. Plain structures and free functions; each structure owns its strings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "win32.h"

// ---------------------------------------------------------------------------------------
// Values

enum value_type {
  integer32_type = 0,
  integer64_type = 1,
  string_type = 2,
  string_set_type = 3,
};

struct value_type_string {
  char* str;  // owned copy, or null while unset
};

struct value_type_string_set {
  char** set;  // owned copies in insertion order; duplicates allowed
  size_t used;
  size_t capacity;
};

void vt_string_init(value_type_string* s);
int vt_string_assign(value_type_string* s, const char* x);
int vt_string_copy(value_type_string* to, const value_type_string* from);
void vt_string_destroy(value_type_string* s);

int vt_string_set_init(value_type_string_set* sset, size_t capacity);
int vt_string_set_insert(value_type_string_set* sset, const char* x);
int vt_string_set_remove(value_type_string_set* sset, const char* x);
int vt_string_set_copy(value_type_string_set* to, const value_type_string_set* from);
void vt_string_set_destroy(value_type_string_set* sset);

// ---------------------------------------------------------------------------------------
// Schemas

struct schema_key {
  const char* name;
  int value_type;
  size_t offset;  // of the value inside its section structure
};

struct schema_section {
  const char* name;
  size_t offset;  // of the section structure inside the result structure
  int key_count;
  schema_key key_schema[64];
};

struct schema_parser {
  int major;
  int minor;
  int section_count;
  schema_section section_schema[32];
};

extern const schema_parser vq_filter_schema;
extern const schema_parser white_list_schema;
extern const schema_parser force_hash_check_list_schema;

// ---------------------------------------------------------------------------------------
// Result structures

struct VersionSection {
  int major;
  int minor;
};

struct CommonSection {
  value_type_string black_char;
  value_type_string_set black_name;
  value_type_string_set black_prefix;
  value_type_string_set black_suffix;
  value_type_string_set black_dir_prefix;
  uint64_t max_length;
  uint64_t max_path;
};

struct FileSection {
  value_type_string black_char;
  value_type_string_set black_prefix;
  value_type_string_set black_suffix;
  value_type_string_set black_glob;
  value_type_string_set black_ext;
  value_type_string_set black_name;
  uint64_t max_size;
};

struct DirectorySection {
  value_type_string black_char;
  value_type_string_set black_name;
  value_type_string_set black_prefix;
  value_type_string_set black_suffix;
};

struct EASection {
  value_type_string_set black_ea_name;
};

struct Filter {
  VersionSection Version;
  CommonSection Common;
  FileSection File;
  DirectorySection Directory;
  EASection EA;
};

struct WhiteListVersionSection {
  int major;
  int minor;
};

struct WhiteListFileSection {
  value_type_string_set white_ext;
};

struct WhiteList {
  WhiteListVersionSection Version;
  WhiteListFileSection File;
};

struct ForceHashCheckListVersionSection {
  int major;
  int minor;
};

struct ForceHashCheckListFileSection {
  value_type_string_set force_hash_ext;
};

struct ForceHashCheckList {
  ForceHashCheckListVersionSection Version;
  ForceHashCheckListFileSection File;
};

int filter_init(Filter* filter);
void filter_destroy(Filter* filter);
int filter_copy(Filter* to, const Filter* from);

int white_list_init(WhiteList* list);
void white_list_destroy(WhiteList* list);
int force_hash_check_list_init(ForceHashCheckList* list);
void force_hash_check_list_destroy(ForceHashCheckList* list);

// ---------------------------------------------------------------------------------------
// Parser

enum parse_result {
  PARSE_DONE = 0,
  PARSE_PARTIAL = 1,  // read, but holds keys the schema does not know
  PARSE_ERROR = 2,
};

enum parse_error {
#ifndef NO_ERROR  // the platform defines it as 0 too
  NO_ERROR = 0,
#endif
  SECTION_MISSING_LEFT_BRACKET = -1,
  SECTION_MISSING_RIGHT_BRACKET = -2,
  SECTION_MISSING_SECTION = -3,
  SECTION_ILLEGAL_CHARACTER = -4,
  SECTION_TOO_LONG = -5,
  SECTION_UNDEFINED_SECTION = -6,
  KEY_MISSING_KEY = -7,
  KEY_ILLEGAL_CHARACTER = -8,
  KEY_TOO_LONG = -9,
  KEY_UNDEFINED_KEY = -10,
  VALUE_NUMERIC_MISSING_INTEGER_PART = -11,
  VALUE_NUMERIC_MISSING_FRACTIONAL_PART = -12,
  VALUE_NUMERIC_MISSING_VALUE = -13,
  VALUE_NUMERIC_ILLEGAL_SYNTAX = -14,
  VALUE_STRING_MISSING_LEFT_QUOTE = -15,
  VALUE_STRING_MISSING_RIGHT_QUOTE = -16,
  VALUE_STRING_ESCAPE_ILLEGAL_SEQUENCE = -17,
  VALUE_STRING_ESCAPE_ILLEGAL_HEX_VALUE = -18,
  VALUE_STRING_ESCAPE_ILLEGAL_OCT_VALUE = -19,
  VALUE_STRING_ILLEGAL_CHARACTER = -20,
  VALUE_STRING_EMPTY = -21,
  VALUE_SET_MISSING_SEPARATER = -22,
  VALUE_TOO_LONG = -23,
  LINE_NOT_ENDED = -24,
  LINE_NOT_EXPECTED = -25,
  INTERNAL_ERROR = -26,
  FILE_IO_ERROR = -27,  // the file could not be read to its end
};

// Limits of the language.
enum {
  FILTER_LINE_BUFFER_SIZE = 10298,
  FILTER_LINE_READ_SIZE = 10297,  // fgets size: 10296 bytes of a line and the NUL
  FILTER_MAX_NAME_LENGTH = 32,    // section and key names
  FILTER_MAX_NUMBER_LENGTH = 4095,
  FILTER_MAX_VALUE_LENGTH = 4096,  // decoded string bytes
  FILTER_MAX_ESCAPED_LENGTH = 4095,
  FILTER_MAX_FOLDER_LENGTH = 4095,
  FILTER_MAX_FILE_NAME_LENGTH = 511,
};

// next_expect bits
enum {
  EXPECT_SECTION = 1,
  EXPECT_KEY = 2,
  EXPECT_CONTINUATION = 4,
};

struct parser {
  void* result;
  const schema_parser* parser_schema;
  void* section;
  const schema_section* section_schema;
  char section_name[FILTER_MAX_NAME_LENGTH + 1];
  void* key;  // null for a key the schema does not know
  const schema_key* key_schema;
  char key_name[FILTER_MAX_NAME_LENGTH + 1];
  int line_count;
  int line_pos;
  char* line_buffer;
  int unknown_key_count;
  int next_expect;
  int error_code;
};

// The name of a parser error code; "Unknown error" for any other code. A read error of the
// file ends the parse with FILE_IO_ERROR, so a file read only in part is never taken for a
// whole one with fewer rules.
const char* parser_error_name(int code);

parse_result parse(const WCHAR* fname, const schema_parser* schema, void* result);

// 0 when the file is accepted; -1 otherwise, with the structure emptied as after init.
int filter_read(Filter* filter, const WCHAR* fname);
int white_list_read(WhiteList* list, const WCHAR* pathname);
int force_hash_check_list_read(ForceHashCheckList* list, const WCHAR* pathname);

// ---------------------------------------------------------------------------------------
// Tests: 0 when the item passes, else -(section * 256 + rule).

enum {
  FILTER_PATH_UNTESTABLE = -1,
  FILTER_COMMON_CHAR = -258,
  FILTER_COMMON_PREFIX = -259,
  FILTER_COMMON_SUFFIX = -260,
  FILTER_COMMON_NAME = -261,
  FILTER_COMMON_PATH = -264,
  FILTER_COMMON_NAME_LENGTH = -265,
  FILTER_COMMON_PATH_LENGTH = -266,
  FILTER_FILE_CHAR = -514,
  FILTER_FILE_PREFIX = -515,
  FILTER_FILE_SUFFIX = -516,
  FILTER_FILE_NAME = -517,
  FILTER_FILE_EXT = -518,
  FILTER_FILE_GLOB = -519,
  FILTER_FILE_SIZE = -523,
  FILTER_DIRECTORY_CHAR = -770,
  FILTER_DIRECTORY_PREFIX = -771,
  FILTER_DIRECTORY_SUFFIX = -772,
  FILTER_DIRECTORY_NAME = -773,
  FILTER_EA_NAME = -1029,
};

int filter_test_path(const Filter* filter, int is_dir, const char* path);
int filter_test_file_size(const Filter* filter, uint64_t size);
int filter_test_full_path_size(const Filter* filter, uint64_t size);
int filter_test_ea(const Filter* filter, const char* name);
int filter_glob(const char* string, const char* pattern);

int white_list_test(const WhiteList* list, const char* filename);
int force_hash_extension_test(const ForceHashCheckList* list, const char* filename);

// ---------------------------------------------------------------------------------------
// Writer

// 0, or -1 when a write to the stream failed.
int filter_print(const Filter* filter, FILE* fp);
// Writes a new file beside `fname` and renames it over `fname` once every write and the
// close succeeded: 0; -1 on any failure, with the old file left whole and no new file.
int filter_write(const Filter* filter, const WCHAR* fname);
