// Temporary folders mapped to a drive letter, and a log captured to a file, for the stream
// and IPC tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "logger.h"
#include "host_files.h"

namespace testsupport {

using testsupport::ReadHostFile;
using testsupport::WriteHostFile;

// A fresh host folder mapped as drive T:, with the log of every component at debug level
// written to log.txt inside it.
class TempDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.ok());
    host = temp_.path();
    setenv("WIN32_DRIVE_T", host.c_str(), 1);
    WriteHostFile(host + "/levels.conf", "stream=7\nipc=7\nchannel_debug=4\n");
    log_path = host + "/log.txt";
    ASSERT_EQ(Logger::Initialize(Logger::FILE_LOGGER, ustring((host + "/log.txt").c_str()),
                                 ustring((host + "/levels.conf").c_str()), 50),
              0);
  }
  void TearDown() override {
    Logger::Destroy();
  }
  // The log file is written in text mode (CR LF); lines come back with LF.
  std::string Log() const {
    std::string text = ReadHostFile(log_path), out;
    for (size_t i = 0; i < text.size(); ++i)
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
  }
  // Windows path of a name inside the folder.
  std::string Win(const std::string& name) const { return "T:\\" + name; }
  std::string Host(const std::string& name) const { return host + "/" + name; }

  testsupport::TempDir temp_{"proto"};
  std::string host;
  std::string log_path;
};

}  // namespace testsupport
