// Case folding of the filter rules. Letters fold in the ASCII range only, so a byte of a
// multi-byte UTF-8 character never changes and never matches another.
#pragma once
#include <cstddef>

inline unsigned char ascii_fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The letter in the other case; any other byte as it is.
inline unsigned char ascii_other_case(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c + ('a' - 'A'));
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - ('a' - 'A'));
  return c;
}

// The first n bytes of a and b are alike but for the case of ASCII letters.
inline bool ascii_equal_fold(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ascii_fold(static_cast<unsigned char>(a[i])) !=
        ascii_fold(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The same for two NUL-terminated strings, whole.
inline bool ascii_equal_fold(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = ascii_fold(static_cast<unsigned char>(*a));
    if (x != ascii_fold(static_cast<unsigned char>(*b))) return false;
    if (x == 0) return true;
  }
}
