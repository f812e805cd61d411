// What the tests of the UI-side databases share: drive C: in a temporary folder with a db
// folder, a plain connection to check what is on disk, and a captured log.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "../eventdb/eventdb_fixture.h"
#include "../win32_files/drive_fixture.h"
#include "log_lines.h"
#include "logger.h"

namespace uidbtest {

using eventdbtest::Plain;
using eventdbtest::Rows;

class UiDbTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("db");
  }
  void TearDown() override {
    if (logging_) Logger::Destroy();
    DriveTest::TearDown();
  }

  Rows Query(const std::string& rel, const std::string& sql) {
    Plain p(Host(rel));
    return p.Rows(sql);
  }
  std::string One(const std::string& rel, const std::string& sql) {
    Rows r = Query(rel, sql);
    return r.size() == 1 ? r[0] : "rows: " + std::to_string(r.size());
  }
  void Exec(const std::string& rel, const std::string& sql) {
    Plain p(Host(rel), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(SQLITE_OK, p.Exec(sql)) << sql;
  }

  // Every line of the modules at debug level goes to C:\uidb.log until Log() reads it.
  void CaptureLog() {
    MakeFile("levels.conf", "history_db_debug=7\nfilter_db_util_debug=7\nconnection_updater=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/uidb.log", "C:/levels.conf", 50));
    logging_ = true;
  }
  std::string Log() {
    if (logging_) Logger::Destroy();
    logging_ = false;
    return ReadHost("uidb.log");
  }
  static ::testing::AssertionResult HasLine(const std::string& log, const char* source, const char* tag,
                                            const std::string& text, const char* near) {
    return testsupport::HasLogLine(log, {source, tag, text + "\r\n", near}, true);
  }

  bool logging_ = false;
};

}  // namespace uidbtest
