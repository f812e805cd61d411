// The launcher's upgrade service: the versions of the per-user copy and of the installation,
// whether the per-user copy must be (re)installed, the close request to a running pellora,
// the backup, extraction and rollback of the app folder, and the start of pellora. Paths are
// Windows paths (UTF-8). Everything runs on the launcher's worker thread.
#pragma once
#include <functional>
#include <vector>

#include "ustring.h"
#include "win32.h"

// One [Version] group of an INFO file; a missing key stays empty.
struct ServiceVersion {
  ustring major_version;
  ustring minor_version;
  ustring build_version;
  ustring icon_overlay_version;
};

// The folder beside `app` that keeps the old copy while a new one is extracted: app + "_tmp"
// for 0, app + "_tmp" + n for 1 to 99.
ustring backupPath(const ustring& app, int n);

class Service {
 public:
  // `installation` holds INFO and package\tessary.qab; `app` is the per-user app folder.
  Service(const ustring& installation, const ustring& app);
  virtual ~Service();

  virtual void CloseRunningUI() = 0;
  virtual void SetTimeout(int ms);
  virtual int Upgrade() = 0;
  virtual int LaunchUI() = 0;
  virtual void ReadVersions() = 0;
  virtual bool NeedUpgrade() = 0;
  virtual int ExtractPackage();
  virtual void ReadInstalledVersion();
  virtual void ReadShippedVersion();
  virtual int BackupExtractRollback();

  int timeout() const { return timeout_; }
  const ustring& appPath() const { return app_path_; }
  const ServiceVersion& shippedVersion() const { return shipped_; }
  const ServiceVersion& installedVersion() const { return installed_; }
  ustring packagePath() const;

 protected:
  int timeout_ = 0;
  ustring app_path_;
  ServiceVersion shipped_;    // "target"
  ServiceVersion installed_;  // "source"
  ustring installation_path_;
};

class WinService : public Service {
 public:
  WinService(const ustring& installation, const ustring& app);

  void CloseRunningUI() override;
  void SetTimeout(int ms) override;
  int Upgrade() override;
  int LaunchUI() override;
  void ReadVersions() override;
  bool NeedUpgrade() override;

  void SetWindowClass(const ustring& name) { window_class_ = name; }
  void SetWindowTitle(const ustring& title) { window_title_ = title; }
  // The arguments handed on to pellora; by default the launcher's own after its name.
  void SetLaunchArguments(const std::vector<ustring>& args) { launch_args_ = args; }
  // What CloseRunningUI waits with between its posts (Sleep by default).
  void SetSleep(const std::function<void(DWORD)>& sleep) { sleep_ = sleep; }

  // The per-user pellora and its working folder.
  ustring uiBinaryPath() const;
  ustring uiWorkingFolder() const;
  // The parameter text LaunchUI hands to pellora.
  ustring launchParameters() const;

 private:
  ustring window_class_;
  ustring window_title_;
  std::vector<ustring> launch_args_;
  std::function<void(DWORD)> sleep_;
};

// The process-wide WinService (of the installation above the launcher's folder and the
// user's app folder); the launcher's workers make their own.
WinService& winService();

// One argument as CommandLineToArgvW gives it back: in double quotes, each backslash run
// before a quote (or before the closing quote) doubled, a quote written as \".
ustring QuoteArgument(const ustring& arg);

// The installation folder (the launcher's folder + "/..", cleaned) and the per-user root (the
// local application-data folder + "/Tessary"), in Windows form with '/' separators.
ustring LauncherInstallationRoot();
ustring LauncherUserRoot();

// Copies a file, or a folder tree (making folders with their parents). 0 or -1.
int FSCopyPath(const ustring& source, const ustring& destination);

// One key under HKEY_CURRENT_USER, read in the 64-bit view.
class HkcuRegistryKey {
 public:
  HkcuRegistryKey() = default;
  ~HkcuRegistryKey();
  HkcuRegistryKey(const HkcuRegistryKey&) = delete;
  HkcuRegistryKey& operator=(const HkcuRegistryKey&) = delete;

  // 0 opened, 1 no such key, 3 any other error.
  int Open(const ustring& sub_key);
  // 0 with the text in `out`, 2 without an open key, 3 on an error.
  int GetValue(const ustring& name, ustring& out);

 private:
  HKEY key_ = nullptr;
};

// Paths built from the launcher's folder.
struct LauncherPaths {
  explicit LauncherPaths(const ustring& launcher_folder);
  ustring images;
  ustring home_log;
  ustring level_file;
  ustring package;
  ustring conf;
};
