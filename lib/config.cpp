#include "config.h"

#include <cstdio>

#include "win32.h"

namespace {

bool is_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

bool is_key_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool is_value_char(unsigned char c) { return c >= 0x20 && c != 0x7F; }

}  // namespace

int Config::parse(const char* line, ustring& key, ustring& value) const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(line);
  while (is_space(*p)) ++p;
  const unsigned char* k = p;
  while (is_key_char(*p)) ++p;
  const unsigned char* k_end = p;
  if (*p == 0 || *p == '#') return EMPTY;
  while (is_space(*p)) ++p;
  if (*p != '=') return INVALID;
  ++p;
  while (is_space(*p)) ++p;
  if (*p == 0) return INVALID;
  const unsigned char* v;
  const unsigned char* v_end;
  if (*p == '\'' || *p == '"') {
    unsigned char q = *p++;
    v = p;
    while (*p != q) {
      if (*p == 0 || !is_value_char(*p)) return INVALID;
      ++p;
    }
    v_end = p++;
  } else {
    v = p;
    while (*p != 0 && *p != ' ' && is_value_char(*p)) ++p;
    v_end = p;
  }
  while (is_space(*p)) ++p;
  if (*p != 0 && *p != '#') return INVALID;
  key.assign(reinterpret_cast<const char*>(k), static_cast<ustring::size_type>(k_end - k));
  value.assign(reinterpret_cast<const char*>(v), static_cast<ustring::size_type>(v_end - v));
  return OK;
}

int Config::read(const ustring& path) {
  if (path.empty()) return -1;
  FILE* fp = _wfopen(path.c_str(), u"r");
  if (!fp) return -1;
  char buf[8192];
  int result = 0;
  while (fgets(buf, sizeof buf, fp)) {
    ustring key, value;
    int r = parse(buf, key, value);
    if (r == INVALID) {
      store.clear();
      result = -1;
      break;
    }
    if (r == OK) store[key] = value;
  }
  fclose(fp);
  return result;
}
