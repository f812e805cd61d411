// A top-level window of a class and title given on the command line, for tests of windows
// between processes. Usage: fake_window CLASS TITLE RECORD take|never
// Each message the window runs is appended to RECORD as "<msg> <wparam> <lparam>"; WM_COMMAND
// answers 7. With "never" the program creates the window and never takes a message. It ends on
// WM_CLOSE.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "win32.h"

namespace {

std::string g_record;

LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_COMMAND || msg == WM_USER || msg == WM_ENDSESSION) {
    if (FILE* f = fopen(g_record.c_str(), "a")) {
      fprintf(f, "%u %llu %lld\n", msg, static_cast<unsigned long long>(w), static_cast<long long>(l));
      fclose(f);
    }
    return msg == WM_COMMAND ? 7 : 0;
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(h, msg, w, l);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  g_record = argv[3];
  std::u16string cls = w32::Utf8ToUtf16(argv[1]);
  std::u16string title = w32::Utf8ToUtf16(argv[2]);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = cls.c_str();
  if (!RegisterClassExW(&wc)) return 3;
  HWND h = CreateWindowExW(0, cls.c_str(), title.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                           nullptr);
  if (!h) return 4;
  if (std::string(argv[4]) == "never") {
    for (;;) pause();
  }
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return 0;
}
