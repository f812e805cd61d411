// shellcmd <command> <file path>: sends {"action", "path"} to pellora's listener on the UI
// port of client.conf and ends; it reads no reply.
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "channel.h"
#include "config.h"
#include "file-op-win.h"
#include "pobject.h"
#include "stream.h"
#include "utility.h"
#include "win32.h"

namespace {

ustring getClientConfPath() {
  WCHAR folder[MAX_PATH] = {0};
  SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder);
  return ustring(folder) + "\\Tessary\\data\\config\\client.conf";
}

// A decimal integer, the whole text; 0 for anything else.
int ParsePort(const ustring& text) {
  const std::string s = text.c_str_utf8();
  if (s.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int>(v);
}

}  // namespace

int main(int argc, char** argv) {
  const ustring conf_path = getClientConfPath();
  if (argc < 3) {
    std::printf("useage: %s <command> <file path>", argv[0]);
    return 0;
  }
  setlocale(LC_ALL, "");
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    WSACleanup();
    return -1;
  }

  int wargc = 0;
  LPWSTR* wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
  ustring command, path;
  if (wargv != nullptr && wargc >= 3) {
    command = ustring(wargv[1]);
    path = ustring(wargv[2]);
  }
  if (wargv != nullptr) LocalFree(wargv);
  // A path from a host shell (/home/u/f) names the file Z:\home\u\f.
  if (!path.empty() && path[0] == '/') path = ustring(w32::HostToWindowsUtf8(path.c_str_utf8()));
  FSGetRealPath(path);

  Config cfg;
  cfg.read(conf_path);
  const int port = ParsePort(cfg["ui_port"]);
  // The listener drops a message without the token; without a usable one there is
  // nothing to send.
  const ustring token = cfg["notice_token"];
  if (!IsWellFormedToken(token)) {
    std::printf("port: %d", port);
    WSACleanup();
    return -1;
  }

  int rc;
  {
    Channel channel(81920);
    channel.Open("127.0.0.1", port);
    PObject message;
    message["action"] = command;
    message["path"] = path;
    message["notice_token"] = token;
    PStream stream;
    rc = stream.Send(channel, message);
    channel.Close();
  }
  if (rc < 0) std::printf("port: %d", port);
  WSACleanup();
  return 0;
}
