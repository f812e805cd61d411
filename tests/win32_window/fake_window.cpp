// A top-level window of a class and title given on the command line, for tests of windows
// between processes. Usage: fake_window CLASS TITLE RECORD take|never|close:N [WATCH]
// Each message the window runs is appended to RECORD as "<msg> <wparam> <lparam>"; WM_COMMAND
// answers 7. With "never" the program creates the window and never takes a message; with
// "close:N" it destroys its window after the N-th recorded message and ends. It ends on
// WM_CLOSE. With WATCH (a host path) each line also says whether that path was "present" or
// "absent" when the message ran.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <cstdio>
#include <string>

#include "win32.h"

namespace {

std::string g_record;
std::string g_watch;
int g_close_after = 0;  // 0: never
int g_recorded = 0;

LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  if (msg == WM_COMMAND || msg == WM_USER || msg == WM_ENDSESSION) {
    if (FILE* f = fopen(g_record.c_str(), "a")) {
      fprintf(f, "%u %llu %lld", msg, static_cast<unsigned long long>(w), static_cast<long long>(l));
      struct stat st;
      if (!g_watch.empty()) fprintf(f, stat(g_watch.c_str(), &st) == 0 ? " present" : " absent");
      fprintf(f, "\n");
      fclose(f);
    }
    if (++g_recorded == g_close_after) DestroyWindow(h);
    return msg == WM_COMMAND ? 7 : 0;
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcW(h, msg, w, l);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  g_record = argv[3];
  if (argc == 6) g_watch = argv[5];
  const std::string mode = argv[4];
  if (mode.rfind("close:", 0) == 0) g_close_after = atoi(mode.c_str() + 6);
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
