#include "shell-functions.h"

#include <mutex>

#include "file-op-win.h"

namespace {

std::mutex& CallsMutex() {
  static std::mutex m;
  return m;
}

ShellCalls& Calls() {
  static ShellCalls calls;
  return calls;
}

}  // namespace

void toRealWindowsPath(ustring& path) {
  if (FSGetRealPath(path) == 0) return;
  std::u16string s(path.c_str());
  for (auto& c : s)
    if (c == u'/') c = u'\\';
  path = ustring(s.c_str());
}

void refreshExplorerWindows() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  ++Calls().refresh_explorer;
}

void setFolderIcon(const QString& folder) {
  std::lock_guard<std::mutex> lock(CallsMutex());
  Calls().folder_icons << folder;
}

void createStartupShortcut() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  ++Calls().create_startup_shortcut;
}

void removeStartupShortcut() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  ++Calls().remove_startup_shortcut;
}

ShellCalls shellCallsForTest() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  return Calls();
}

void resetShellCallsForTest() {
  std::lock_guard<std::mutex> lock(CallsMutex());
  Calls() = ShellCalls();
}
