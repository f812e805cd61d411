// A fresh drive C: (and HOME) in a temporary host folder for each test.
#pragma once
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "host_files.h"
#include "win32.h"

// A tmpfs mounted on a host folder for one test, in a mount namespace of the test's own
// process (so nothing outlives it); unmounted when the object goes.
class ScratchMount {
 public:
  // False, with the reason, when this process may not mount.
  bool Mount(const std::string& dir, std::string& why) {
    if (unshare(CLONE_NEWNS) != 0) {
      why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
      return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tessary-test", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
      why = std::string("mount tmpfs: ") + strerror(errno);
      return false;
    }
    dir_ = dir;
    return true;
  }
  ~ScratchMount() {
    if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  std::string dir_;
};

// Makes a host folder the current one (and so its drive the current drive) for one test.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::string& dir) {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) old_ = buf;
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~CurrentFolder() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) old_.clear();
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    c_ = root_ + "/c";
    home_ = root_ + "/home";
    mkdir(c_.c_str(), 0755);
    mkdir(home_.c_str(), 0755);
    setenv("WIN32_DRIVE_C", c_.c_str(), 1);
    setenv("HOME", home_.c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    for (const char* v : {"WIN32_DRIVE_C", "WIN32_DRIVE_C_FS", "WIN32_DRIVE_C_TYPE", "WIN32_DRIVE_F",
                          "WIN32_DRIVE_F_FS", "WIN32_DRIVE_F_TYPE", "WIN32_COMPUTERNAME"})
      unsetenv(v);
  }

  // Host path of a place on drive C: ("a/b").
  std::string Host(const std::string& rel) const { return rel.empty() ? c_ : c_ + "/" + rel; }
  void MakeFile(const std::string& rel, const std::string& content = "x") const {
    std::ofstream(Host(rel), std::ios::binary) << content;
  }
  void MakeDir(const std::string& rel) const { std::filesystem::create_directories(Host(rel)); }
  bool HostExists(const std::string& rel) const {
    struct stat st;
    return lstat(Host(rel).c_str(), &st) == 0;
  }
  std::string ReadHost(const std::string& rel) const {
    std::ifstream in(Host(rel), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::u16string W(const std::string& utf8) { return w32::Utf8ToUtf16(utf8); }
  static std::string N(const WCHAR* w) { return w32::Utf16ToUtf8(w); }

  testsupport::TempDir temp_{"files"};
  std::string root_, c_, home_;
};
