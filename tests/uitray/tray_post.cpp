// Finds a window by class and title and posts messages to it, as launcher does, from a process
// of its own. Usage: tray_post CLASS TITLE MSG WPARAM LPARAM [MSG WPARAM LPARAM ...]
// Exit 0 when every message was posted, 2 when no window has that class and title, 3 when a
// post failed (its error on stderr), 4 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "win32.h"

int main(int argc, char** argv) {
  if (argc < 6 || (argc - 3) % 3 != 0) return 4;
  const std::u16string cls = w32::Utf8ToUtf16(argv[1]);
  const std::u16string title = w32::Utf8ToUtf16(argv[2]);
  HWND h = FindWindowW(cls.c_str(), title.c_str());
  if (h == nullptr) return 2;
  for (int i = 3; i + 2 < argc; i += 3) {
    const UINT msg = static_cast<UINT>(std::strtoul(argv[i], nullptr, 0));
    const WPARAM w = static_cast<WPARAM>(std::strtoull(argv[i + 1], nullptr, 0));
    const LPARAM l = static_cast<LPARAM>(std::strtoll(argv[i + 2], nullptr, 0));
    if (!PostMessageW(h, msg, w, l)) {
      std::fprintf(stderr, "post failed: %u\n", static_cast<unsigned>(GetLastError()));
      return 3;
    }
  }
  return 0;
}
