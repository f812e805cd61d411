// Holds one file open through the layer without sharing anything, as an editor that locks
// its document does, until the process is ended (the layer's locks go with it).
//   lock_holder <Windows path> <host path of a marker written once the file is held>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "win32.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: lock_holder <windows path> <marker>\n");
    return 2;
  }
  const std::string narrow = argv[1];
  const std::u16string path(narrow.begin(), narrow.end());
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "lock_holder: open failed (%u)\n", static_cast<unsigned>(GetLastError()));
    return 1;
  }
  FILE* marker = fopen(argv[2], "w");
  if (!marker) return 1;
  fputs("held\n", marker);
  fclose(marker);
  for (;;) pause();
}
