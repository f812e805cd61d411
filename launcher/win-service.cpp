/*
 * Decides whether the per-user copy is out of date, closes a running UI, and starts pellora with
 * the launcher's arguments. ReadVersions has to come before NeedUpgrade, which compares the build
 * numbers it stored. Upgrade asks the old UI to close before the base class moves its folder, and
 * LaunchUI starts whichever copy is in place afterwards.
 */
#include <stdlib.h>

#include <QCoreApplication>
#include <QDir>
#include <QString>

#include "file-op-win.h"
#include "launcher-text.h"
#include "log.h"
#include "service.h"

namespace {

using launcher_text::FromWide;
using launcher_text::Wide;

const char* const kLog = "service_debug";

std::vector<ustring> OwnArguments() {
  std::vector<ustring> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return args;
  for (int i = 1; i < argc; ++i) args.push_back(FromWide(argv[i]));
  // The array and its strings are one block that the caller must free, so the strings are
  // converted first.
  LocalFree(argv);
  return args;
}

}  // namespace

ustring QuoteArgument(const ustring& arg) {
  const std::string in = arg.c_str_utf8();
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : in) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return ustring(out);
}

WinService::WinService(const ustring& installation, const ustring& app)
    : Service(installation, app), launch_args_(OwnArguments()), sleep_([](DWORD ms) { Sleep(ms); }) {
  timeout_ = 10000;
  window_class_ = "QTrayIconMessageWindowClassKestrovaTessary";
  window_title_ = "QTrayIconMessageWindowKestrovaTessary";
}

void WinService::SetTimeout(int ms) { Service::SetTimeout(ms); }

ustring WinService::uiBinaryPath() const { return app_path_ + "\\bin\\pellora.exe"; }

ustring WinService::uiWorkingFolder() const { return app_path_ + "\\bin"; }

void WinService::ReadVersions() {
  ReadShippedVersion();
  ReadInstalledVersion();
  TLOG(DEBUG, kLog, "Source version: ('%s', '%s')\n", installed_.build_version.c_str_utf8(),
       installed_.icon_overlay_version.c_str_utf8());
  TLOG(DEBUG, kLog, "Target version: ('%s', '%s')\n", shipped_.build_version.c_str_utf8(),
       shipped_.icon_overlay_version.c_str_utf8());
}

namespace {

bool FoundExactly(const ustring& path) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW(Wide(path), &data);
  if (h == INVALID_HANDLE_VALUE) return false;
  FindClose(h);
  return true;
}

}  // namespace

// An installed build 12 against a shipped 15 upgrades; an equal or newer one stays. An empty
// version counts as 0, and a missing pellora.exe forces the upgrade whatever the numbers say.
bool WinService::NeedUpgrade() {
  const int installed = atoi(installed_.build_version.c_str_utf8());
  const int shipped = atoi(shipped_.build_version.c_str_utf8());
  TLOG(DEBUG, kLog, "source version = %d, target version = %d\n", installed, shipped);
  return !FoundExactly(uiBinaryPath()) || installed < shipped;
}

int WinService::Upgrade() {
  if (FoundExactly(uiBinaryPath())) {
    TLOG(DEBUG, kLog, "local appdata exist\n");
    // Windows refuses to rename a folder while a program runs from it, so the UI is asked to leave
    // before the backup.
    CloseRunningUI();
  }
  return BackupExtractRollback();
}

// Posts at once and then every second until the window is gone. With 10000 ms that is at most 11
// posts and 10 sleeps. A negative timeout posts nothing, and the caller is not told whether the
// window closed.
void WinService::CloseRunningUI() {
  if (timeout_ < 0) return;
  for (int waited = 0; waited <= timeout_; waited += 1000) {
    HWND window = FindWindowW(Wide(window_class_), Wide(window_title_));
    if (!window) return;
    // Posted, not sent, so a hung window cannot block the launcher.
    PostMessageW(window, WM_ENDSESSION, 1, 1);
    if (waited == timeout_) return;
    sleep_(1000);
  }
}

ustring WinService::launchParameters() const {
  ustring params;
  for (const ustring& arg : launch_args_) {
    params += QuoteArgument(arg);
    params += " ";
  }
  return params;
}

int WinService::LaunchUI() {
  const ustring params = launchParameters();
  const ustring file = uiBinaryPath();
  const ustring dir = uiWorkingFolder();
  HINSTANCE r = ShellExecuteW(nullptr, nullptr, Wide(file), Wide(params), Wide(dir), SW_SHOW);
  const intptr_t code = reinterpret_cast<intptr_t>(r);
  // ShellExecuteW reports success by a value above 32; the rest are error codes.
  if (code <= 32) {
    TLOG(ERR, kLog, "Failed to launch UI binary(err: %d)\n", static_cast<int>(code));
    return -1;
  }
  return 0;
}

ustring LauncherInstallationRoot() {
  const QString folder = QString::fromStdString(w32::HostToWindowsUtf8(QCoreApplication::applicationDirPath().toStdString()));
  // C:\T\bin becomes C:/T/bin/.. and then C:/T.
  QString root = QDir::cleanPath(QString(folder).replace(QLatin1Char('\\'), QLatin1Char('/')) + QLatin1String("/.."));
  return ustring(root.toUtf8().toStdString());
}

ustring LauncherUserRoot() {
  WCHAR buf[MAX_PATH] = {};
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf) != S_OK) return "";
  return FromWide(buf) + "/Tessary";
}

// The first call must come after the QCoreApplication exists, since applicationDirPath needs it.
WinService& winService() {
  static WinService service(LauncherInstallationRoot(), LauncherUserRoot() + "/app");
  return service;
}
