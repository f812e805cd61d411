// The writer of filter files.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "filter.h"

namespace {

// The reader takes at most this many bytes of a line, its line feed included.
const size_t kReaderLineLimit = FILTER_LINE_READ_SIZE - 1;

// A double quote, the escaped text and a double quote; the escaped text stops at the first
// character whose escape would not fit the value limit.
std::string quote(const char* value) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(strlen(value) + 2);
  out.push_back('"');
  size_t escaped = 0;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(value); *s; ++s) {
    unsigned char c = *s;
    char piece[4];
    size_t n;
    if (c == '"' || c == '\\') {
      piece[0] = '\\';
      piece[1] = static_cast<char>(c);
      n = 2;
    } else if (c == '\t' || c == '\n' || c == '\v' || c == '\f') {
      piece[0] = '\\';
      piece[1] = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\v' ? 'v' : 'f';
      n = 2;
    } else if (c >= 0x20 && c <= 0x7E && c != '$' && c != '@' && c != '`') {
      piece[0] = static_cast<char>(c);
      n = 1;
    } else {
      piece[0] = '\\';
      piece[1] = 'x';
      piece[2] = kHex[c >> 4];
      piece[3] = kHex[c & 15];
      n = 4;
    }
    if (escaped + n > FILTER_MAX_ESCAPED_LENGTH) break;
    out.append(piece, n);
    escaped += n;
  }
  if (escaped == 0 && *value == '\0') {
    // "" would not read back; a lone NUL escape decodes to the same empty text.
    out += "\\x00";
  }
  out.push_back('"');
  return out;
}

void print_string(FILE* fp, const char* key, const value_type_string& v) {
  if (!v.str) return;
  fprintf(fp, "%s = %s\n", key, quote(v.str).c_str());
}

// Five entries a line, the later lines continuation lines. A line that would outgrow what
// the reader takes in one piece is broken earlier, so the file always reads back.
void print_set(FILE* fp, const char* key, const value_type_string_set& set) {
  if (set.used == 0) return;
  std::string line = std::string(key) + " = ";
  size_t on_line = 0;
  auto end_line = [&] {
    fputs(line.c_str(), fp);
    fputc('\n', fp);
    line.clear();
    on_line = 0;
  };
  for (size_t i = 0; i < set.used; ++i) {
    std::string q = quote(set.set[i]);
    bool last = i + 1 == set.used;
    size_t need = q.size() + (last ? 0 : 2) + 1;  // entry, separator, line feed
    if (on_line > 0 && line.size() + need > kReaderLineLimit) end_line();
    line += q;
    ++on_line;
    if (!last) {
      line += ", ";
      if ((i + 1) % 5 == 0) end_line();
    }
  }
  end_line();
}

void print_u64(FILE* fp, const char* key, uint64_t v) { fprintf(fp, "%s = %" PRIu64 "\n", key, v); }

}  // namespace

int filter_print(const Filter* f, FILE* fp) {
  if (!f || !fp) return 0;
  clearerr(fp);
  fprintf(fp, "[Version]\n");
  fprintf(fp, "major = %d\n", f->Version.major);
  fprintf(fp, "minor = %d\n", f->Version.minor);
  fprintf(fp, "\n");

  const CommonSection& c = f->Common;
  fprintf(fp, "[Common]\n");
  print_string(fp, "black_char", c.black_char);
  print_set(fp, "black_prefix", c.black_prefix);
  print_set(fp, "black_suffix", c.black_suffix);
  print_set(fp, "black_dir_prefix", c.black_dir_prefix);
  print_set(fp, "black_name", c.black_name);
  print_u64(fp, "max_length", c.max_length);
  print_u64(fp, "max_path", c.max_path);
  fprintf(fp, "\n");

  const FileSection& fs = f->File;
  fprintf(fp, "[File]\n");
  print_string(fp, "black_char", fs.black_char);
  print_set(fp, "black_ext", fs.black_ext);
  print_set(fp, "black_name", fs.black_name);
  print_set(fp, "black_prefix", fs.black_prefix);
  print_set(fp, "black_suffix", fs.black_suffix);
  print_set(fp, "black_glob", fs.black_glob);
  print_u64(fp, "max_size", fs.max_size);
  fprintf(fp, "\n");

  const DirectorySection& d = f->Directory;
  fprintf(fp, "[Directory]\n");
  print_string(fp, "black_char", d.black_char);
  print_set(fp, "black_name", d.black_name);
  print_set(fp, "black_prefix", d.black_prefix);
  print_set(fp, "black_suffix", d.black_suffix);
  fprintf(fp, "\n");

  fprintf(fp, "[EA]\n");
  print_set(fp, "black_ea_name", f->EA.black_ea_name);
  fprintf(fp, "\n");
  // The error indicator keeps the first failed write of the lines above.
  return ferror(fp) ? -1 : 0;
}

// A truncated filter file may still parse and then load with fewer rules: the new text goes
// to a file of its own in the same folder and replaces the old one only when it is whole.
int filter_write(const Filter* f, const WCHAR* fname) {
  if (!fname || !*fname) return -1;
  static std::atomic<unsigned> counter(0);
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".%u.%u.new", static_cast<unsigned>(GetCurrentProcessId()),
           counter.fetch_add(1));
  std::u16string temp(fname);
  for (const char* s = suffix; *s; ++s) temp.push_back(static_cast<char16_t>(*s));

  FILE* fp = _wfopen(temp.c_str(), u"w");
  if (!fp) return -1;
  bool written = filter_print(f, fp) == 0;
  written = fflush(fp) == 0 && written;
  written = fclose(fp) == 0 && written;
  if (!written || !MoveFileExW(temp.c_str(), fname, MOVEFILE_REPLACE_EXISTING)) {
    _wremove(temp.c_str());
    return -1;
  }
  return 0;
}
