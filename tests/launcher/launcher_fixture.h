// A fixture installation for the launcher's tests: drive C: mapped into the test's own
// folder, the installation I = C:\Program Files (x86)\Kestrova\Tessary with INFO, images,
// log\launcher.debug and package\tessary.qab, the per-user root under the mapped local
// application-data folder, archives made by make_archive.py, and the log in a file of the
// test's own.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_run.h"
#include "host_files.h"
#include "logger.h"
#include "ustring.h"
#include "win32.h"

namespace launchertest {

namespace fs = std::filesystem;
using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

inline std::string HostOf(const ustring& win) {
  std::string host;
  w32::WindowsToHost(std::u16string(reinterpret_cast<const char16_t*>(win.c_str())), host);
  return host;
}

class LauncherFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    fs::create_directories(dir_ / "c");
    setenv("WIN32_DRIVE_C", (dir_ / "c").c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    installation_ = "C:\\Program Files (x86)\\Kestrova\\Tessary";
    install_host_ = HostOf(installation_);
    for (const char* sub : {"bin", "images", "log", "package"}) fs::create_directories(install_host_ + "/" + sub);
    WriteHostFile(install_host_ + "/log/launcher.debug", "launcher_debug=7\nservice_debug=7\nextractor_debug=7\n");
    WCHAR buf[MAX_PATH] = {};
    ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf));
    user_root_ = ustring(reinterpret_cast<const uchar16_t*>(buf)) + "/Tessary";
    app_ = user_root_ + "/app";
    app_host_ = HostOf(user_root_) + "/app";
    log_ = dir_ / "test.log";
    record_ = dir_ / "pellora.record";
    setenv("FAKE_PELLORA_RECORD", record_.c_str(), 1);
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(w32::HostToWindowsUtf8(log_)),
                                    ustring(w32::HostToWindowsUtf8(install_host_ + "/log/launcher.debug")), 0));
  }
  void TearDown() override { Logger::Destroy(); }

  // The log with its line ends as LF (the file logger writes CR LF, as on Windows).
  std::string Log() const {
    std::string text = ReadHostFile(log_);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
  }

  // What the fake pellora recorded (20 s at most for it to appear).
  std::string WaitRecord() const {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(record_) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ReadHostFile(record_);
  }

  // Runs make_archive.py with `args` after its first two (what, out).
  void MakeArchive(const std::string& what, const std::string& out, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all{PYTHON3_EXE, MAKE_ARCHIVE_PY, what, out};
    all.insert(all.end(), args.begin(), args.end());
    auto r = testsupport::RunChild(PYTHON3_EXE, all);
    ASSERT_TRUE(r.ran);
    ASSERT_EQ(0, r.exit_code) << what;
  }

  static std::string Info(int build) {
    return "[Version]\nmajor_version=3\nminor_version=1\nbuild_version=" + std::to_string(build) +
           "\nicon_overlay_version=1.0\n\n[Package]\ninstaller=portable\n";
  }

  // The package archive of a per-user copy of `build`: INFO, bin\pellora.exe (the fake), a
  // shipped file and `extra` files in help\.
  void MakePackage(int build, const std::string& format = "tar.gz", int extra = 0) {
    const std::string stage = dir_ / ("stage" + std::to_string(build));
    fs::create_directories(stage + "/bin");
    fs::create_directories(stage + "/conf");
    if (extra > 0) fs::create_directories(stage + "/help");
    for (int i = 0; i < extra; ++i) WriteHostFile(stage + "/help/page" + std::to_string(i) + ".html", "page");
    fs::copy_file(FAKE_PELLORA_EXE, stage + "/bin/pellora.exe", fs::copy_options::overwrite_existing);
    WriteHostFile(stage + "/INFO", Info(build));
    WriteHostFile(stage + "/conf/update.conf", "[server]\nhost=\npath=\n");
    MakeArchive("tree", PackageHost(), {format, stage});
  }

  void WriteShippedInfo(int build) { WriteHostFile(install_host_ + "/INFO", Info(build)); }

  // An installed per-user copy of `build` with bin\pellora.exe and a marker file.
  void MakeInstalled(int build, bool with_pellora = true) {
    fs::create_directories(app_host_ + "/bin");
    WriteHostFile(app_host_ + "/INFO", Info(build));
    WriteHostFile(app_host_ + "/old-marker", "old");
    if (with_pellora) fs::copy_file(FAKE_PELLORA_EXE, app_host_ + "/bin/pellora.exe", fs::copy_options::overwrite_existing);
  }

  std::string PackageHost() const { return install_host_ + "/package/tessary.qab"; }
  ustring Package() const { return installation_ + "\\package\\tessary.qab"; }

  testsupport::TempDir dir_{"launcher"};
  ustring installation_;
  std::string install_host_;
  ustring user_root_;
  ustring app_;
  std::string app_host_;
  std::string log_;
  std::string record_;  // the fake pellora's record
};

// Every item below `root` (relative names), sorted.
inline std::vector<std::string> TreeOf(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace launchertest
