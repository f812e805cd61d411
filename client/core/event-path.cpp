/*
 * Checks event paths in one pass over their bytes, without touching the disk. IsValidEventPath
 * judges each component as it ends, then uses IsWorkingDirectoryPath to refuse the engine's own
 * folder.
 */
#include "event-path.h"

#include <cstring>

namespace {

// Must stay the same text as EventContext::WORKING_DIRECTORY, or the folder in use would no longer
// be refused.
const char kWorkingDirectory[] = ".KestrovaWorkingDirectory";

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

bool IsWorkingDirectoryPath(const ustring& path) {
  const char* p = path.c_str_utf8();
  const size_t n = path.length();
  const size_t w = sizeof kWorkingDirectory - 1;
  if (n < w + 1 || p[0] != '/') return false;
  // The name must end here or at a slash, so "/.KestrovaWorkingDirectory2" is an ordinary item.
  if (n > w + 1 && p[w + 1] != '/') return false;
  for (size_t i = 0; i < w; ++i)
    if (FoldAscii(p[i + 1]) != FoldAscii(kWorkingDirectory[i])) return false;
  return true;
}

bool IsValidEventPath(const ustring& path) {
  const char* p = path.c_str_utf8();
  const size_t n = path.length();
  if (n == 0 || p[0] != '/') return false;
  if (n == 1) return true;
  // A text that holds a NUL is not whole: what follows it would name another item.
  if (memchr(p, 0, n) != nullptr) return false;
  size_t start = 1;  // first byte of the current component
  // Runs to n inclusive so that the last component is judged too: "/a/" fails at i = 3 with length
  // 0.
  for (size_t i = 1; i <= n; ++i) {
    if (i == n || p[i] == '/') {
      const size_t len = i - start;
      if (len == 0) return false;  // "//" or a trailing "/"
      if (len == 1 && p[start] == '.') return false;
      if (len == 2 && p[start] == '.' && p[start + 1] == '.') return false;
      start = i + 1;
      continue;
    }
    // Unsigned, so UTF-8 bytes from 0x80 up are not taken for control characters.
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7f || c == '\\' || c == ':') return false;
  }
  return !IsWorkingDirectoryPath(path);
}
