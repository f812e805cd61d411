/*
 * Loads and saves a map of text pairs as key=value lines. read() passes each line to parse(),
 * which reports a pair, a line with nothing to store, or a malformed one that ends the read.
 * write() first checks its pairs with unreadable(), which mirrors the rules of parse(), and then
 * quotes them with quote_for(). A change to the accepted syntax therefore has to be made on both
 * sides together.
 */
#include "config.h"

#include <cstdio>
#include <string>

#include "log.h"
#include "win32.h"

namespace {

// Covers CR and LF, so the line end that fgets leaves in the buffer is skipped as trailing space.
bool is_space(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

bool is_key_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted; a tab is refused even inside quotes.
bool is_value_char(unsigned char c) { return c >= 0x20 && c != 0x7F; }

const char kLog[] = "ui_mgr_debug";

// The longest line read() takes whole, without its line end.
const size_t kMaxLine = 8191;

// The quote a value is written in: '"', '\'', or 0 for bare.
char quote_for(const std::string& v) {
  if (v.find('"') == std::string::npos) return '"';
  if (v.find('\'') == std::string::npos) return '\'';
  return 0;
}

// Why a pair would not read back as itself; null when it does.
const char* unreadable(const std::string& k, const std::string& v) {
  for (unsigned char c : k)
    if (!is_key_char(c)) return "a key character that the reader refuses";
  for (unsigned char c : v)
    if (!is_value_char(c)) return "a control character in the value";
  char q = quote_for(v);
  // No quote character is left only when the value holds both kinds, so v is not empty and v[0]
  // exists.
  if (q == 0 && (v[0] == '"' || v[0] == '\'' || v.find(' ') != std::string::npos))
    return "a bare value that begins with a quote or holds a space";
  // With a 3-character key and quotes, the value may take 8185 bytes: 3 + 1 + 8185 + 2 = 8191. The
  // line end then arrives in the next fgets call and parses as EMPTY.
  if (k.size() + 1 + v.size() + (q ? 2 : 0) > kMaxLine) return "a line longer than the reader takes";
  return nullptr;
}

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
  // A bare empty value is malformed, while a pair of quotes with nothing between them gives an
  // empty one.
  if (*p == 0) return INVALID;
  const unsigned char* v;
  const unsigned char* v_end;
  if (*p == '\'' || *p == '"') {
    unsigned char q = *p++;
    v = p;
    // There is no escape: the first matching quote ends the value, and text after it other than a
    // comment fails the check below.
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
    // Pairs are added to what the store already holds, and a repeated key keeps its last value.
    if (r == OK) store[key] = value;
  }
  fclose(fp);
  return result;
}

int Config::write(const ustring& path) const {
  if (path.empty()) return -1;
  // Every pair is checked before the file is opened, so a refused store leaves it as it was.
  for (const auto& kv : store) {
    const char* why = unreadable(kv.first.c_str_utf8(), kv.second.c_str_utf8());
    if (why) {
      TLOG(ERR, kLog, "Config::write: key '%.64s' not written to '%s': %s\n", kv.first.c_str_utf8(), path.c_str_utf8(),
           why);
      return -1;
    }
  }
  FILE* fp = _wfopen(path.c_str(), u"w");
  if (!fp) return -1;
  // Owner-only before the first byte: the file may carry the NAS login session.
  if (!w32::RestrictToOwner(fp)) {
    TLOG(ERR, kLog, "Config::write: cannot restrict '%s' to its owner (%d)\n", path.c_str_utf8(),
         static_cast<int>(GetLastError()));
    fclose(fp);
    return -1;
  }
  bool ok = true;
  for (const auto& kv : store) {
    const std::string v = kv.second.c_str_utf8();
    char q = quote_for(v);
    // For a bare value this is an empty string, so the same format serves the three forms.
    const char quote[2] = {q, 0};
    if (fprintf(fp, "%s=%s%s%s\n", kv.first.c_str_utf8(), quote, v.c_str(), quote) < 0) ok = false;
  }
  // A full disk is not a written file.
  if (fclose(fp) != 0) ok = false;
  if (!ok) TLOG(ERR, kLog, "Config::write: writing '%s' failed\n", path.c_str_utf8());
  return ok ? 0 : -1;
}
