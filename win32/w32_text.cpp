/*
 * Converts text between UTF-8 and UTF-16 for the Windows conversion calls and for the w32 helpers.
 * Both groups end in the same two loops, ConvertToUtf16 and ConvertToUtf8, which read one code
 * point at a time and append it in the other encoding. In strict mode a loop stops at the first
 * malformed unit; otherwise it writes U+FFFD and goes on. ConvertCall wraps the loops for the
 * Windows calls, converting into a temporary string first so that the caller's buffer is touched
 * only when the whole result fits.
 */
#include "w32_text.h"

#include "w32_error.h"
#include "w32_host.h"

namespace w32 {

// Decodes one code point; returns the bytes used, or 0 for an invalid sequence.
size_t DecodeUtf8(const unsigned char* s, size_t n, char32_t& cp) {
  // Reads the first byte before looking at n, so the caller must pass at least one byte;
  // ConvertToUtf16 does so by looping only while i < n.
  unsigned char c = s[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2; cp = c & 0x1F; min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3; cp = c & 0x0F; min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4; cp = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and
  // values past 0x10FFFF are no valid code points in UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Picks the shortest form by range. U+20AC takes the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace w32

namespace {

using w32::AppendUtf8;
using w32::DecodeUtf8;

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<char16_t>(cp);
  } else {
    // Builds a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper bits give D83D and
    // lower ten bits DE00.
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
}

// Converts; `strict` fails on the first invalid sequence.
bool ConvertToUtf16(const char* src, size_t n, bool strict, std::u16string& out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  size_t i = 0;
  while (i < n) {
    char32_t cp;
    size_t used = DecodeUtf8(s + i, n - i, cp);
    if (used == 0) {
      if (strict) return false;
      cp = 0xFFFD;
      // Skips a single byte, so decoding resumes at the very next one. E2 82 41 yields two U+FFFD
      // and then "A"; the valid letter is not swallowed.
      used = 1;
    }
    AppendUtf16(out, cp);
    i += used;
  }
  return true;
}

bool ConvertToUtf8(const WCHAR* s, size_t n, bool strict, std::string& out) {
  size_t i = 0;
  while (i < n) {
    char32_t cp = s[i];
    // The test of i + 1 < n comes before s[i + 1] is read, so a high surrogate at the end counts
    // as unpaired.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i += 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (strict) return false;
      cp = 0xFFFD;
      ++i;
    } else {
      ++i;
    }
    AppendUtf8(out, cp);
  }
  return true;
}

bool KnownCodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_UTF8; }

// The shared frame of both conversions: argument checks, the length of a NUL-terminated
// source (the NUL counts), the size query and the buffer limit.
template <typename From, typename To, typename Convert>
int ConvertCall(UINT code_page, bool strict, const From* src, int src_len, To* dst, int dst_len,
                Convert convert) {
  if (!KnownCodePage(code_page) || src == nullptr || src_len == 0 || dst_len < 0 ||
      (dst == nullptr && dst_len != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With a negative length "abc" gives n = 4, and the result then includes the terminator. An
  // explicit length converts just that many units and adds no terminator.
  size_t n = src_len < 0 ? std::char_traits<From>::length(src) + 1 : static_cast<size_t>(src_len);
  std::basic_string<To> out;
  if (!convert(src, n, strict, out)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // A zero dst_len asks for the size, so the conversion has already run in full and bad input
  // fails here as well.
  if (dst_len == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(dst_len)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(out.begin(), out.end(), dst);
  return static_cast<int>(out.size());
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD flags, const char* src, int src_len, WCHAR* dst,
                        int dst_len) {
  return ConvertCall(code_page, (flags & MB_ERR_INVALID_CHARS) != 0, src, src_len, dst, dst_len,
                     ConvertToUtf16);
}

int WideCharToMultiByte(UINT code_page, DWORD flags, const WCHAR* src, int src_len, char* dst,
                        int dst_len, const char*, BOOL* used_default_char) {
  if (used_default_char) *used_default_char = FALSE;
  return ConvertCall(code_page, (flags & WC_ERR_INVALID_CHARS) != 0, src, src_len, dst, dst_len,
                     ConvertToUtf8);
}

namespace w32 {

size_t WideLength(const WCHAR* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  ConvertToUtf16(s.data(), s.size(), false, out);
  return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
  std::string out;
  ConvertToUtf8(s.data(), s.size(), false, out);
  return out;
}

std::string Utf16ToUtf8(const WCHAR* s) {
  std::string out;
  if (s) ConvertToUtf8(s, WideLength(s), false, out);
  return out;
}

bool Utf8ToUtf16Strict(const char* s, size_t n, std::u16string& out) {
  // After a failure `out` holds the part converted before the bad sequence, so callers should use
  // it only on true.
  out.clear();
  return ConvertToUtf16(s, n, true, out);
}

bool Utf16ToUtf8Strict(const WCHAR* s, size_t n, std::string& out) {
  out.clear();
  return ConvertToUtf8(s, n, true, out);
}

}  // namespace w32
