// workdir-cleaner <sys.sqlite>: removes ".KestrovaWorkingDirectory" from the sync folder of
// each session enabled for the daemon.
#include <clocale>
#include <cstdio>
#include <list>
#include <string>

#include "file-op-win.h"
#include "system-db.h"
#include "utility.h"
#include "win32.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A drive path ("C:\x") or a UNC one ("\\server\share"). Anything else would be taken
// relative to the current drive or folder, far from the sync folder the row meant.
bool IsAbsoluteWindowsPath(const ustring& p) {
  const std::string s = p.c_str_utf8();
  if (s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) &&
      s[1] == ':' && IsSeparator(s[2]))
    return true;
  return s.size() >= 3 && IsSeparator(s[0]) && IsSeparator(s[1]) && !IsSeparator(s[2]);
}

}  // namespace

int main(int argc, char** argv) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    WSACleanup();
    return -1;
  }
  setlocale(LC_ALL, "");
  if (argc < 2) {
    std::printf("usage: %s <system database path>\n", argv[0]);
    WSACleanup();
    return 0;
  }
  ustring given;
  CodePageToNativeStr(argv[1], given);
  ustring path = given;
  // A path from a host shell (/home/u/sys.sqlite) names Z:\home\u\sys.sqlite.
  if (!path.empty() && path[0] == '/') path = ustring(w32::HostToWindowsUtf8(path.c_str_utf8()));
  if (!IsFileExist(path, false)) {
    std::printf("System DB '%s' not existed !!\n", given.c_str_utf8());
    WSACleanup();
    return 0;
  }
  SystemDB::initialize(path);
  std::list<SessionInfo> sessions;
  SystemDB::getEnabledSession(sessions);
  for (const SessionInfo& s : sessions) {
    if (!IsAbsoluteWindowsPath(s.sync_folder)) continue;
    FSRemove(s.sync_folder + "/" + ".KestrovaWorkingDirectory", false);
  }
  SystemDB::destroy();
  WSACleanup();
  return 0;
}
