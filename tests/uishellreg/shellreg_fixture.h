// A drive C: of the test's own (its registry and certificate stores under C:\.win32), and
// the HKLM hive written as an installer would have left it.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host_files.h"
#include "win32.h"

class ShellRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    c_ = temp_ / "c";
    std::filesystem::create_directories(c_ + "/.win32/registry");
    setenv("WIN32_DRIVE_C", c_.c_str(), 1);
    setenv("HOME", (temp_ / "home").c_str(), 1);
    setenv("WIN32_RUNTIME_DIR", (temp_ / "run").c_str(), 1);
    setenv("WIN32_PROCESS_SCOPE", "descendants", 1);
  }
  // The machine's hive: its text after the header line.
  void SeedMachine(const std::string& body) const {
    std::ofstream(c_ + "/.win32/registry/HKEY_LOCAL_MACHINE.reg", std::ios::binary)
        << "W32 REGISTRY 1\n\n" << body;
  }
  std::string ReadHost(const std::string& rel) const {
    std::ifstream in(c_ + "/" + rel, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  testsupport::TempDir temp_{"shellreg"};
  std::string c_;
};
