// Test helper: opens the folder or file named by its argument without sharing, says "y" (or
// "n" when the open failed) on standard output, and holds it until its standard input ends.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "win32.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::u16string path = w32::Utf8ToUtf16(argv[1]);
  HANDLE h = CreateFileW(reinterpret_cast<const WCHAR*>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const char answer = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
  if (write(1, &answer, 1) != 1) return 3;
  char c;
  while (read(0, &c, 1) > 0) {
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return 0;
}
