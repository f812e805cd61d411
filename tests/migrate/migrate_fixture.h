// What the migration's tests share: drive C: in a temporary folder, the builder of earlier
// layouts, a captured log and a picture of a folder tree to show that nothing changed.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "layout_builder.h"
#include "sys_schema_golden.h"
#include "log_lines.h"
#include "logger.h"

namespace migtest {

typedef std::vector<std::string> Rows;

class MigrateTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    builder_ = std::make_unique<migfix::Builder>();
    ASSERT_FALSE(builder_->RootHost().empty());
  }
  void TearDown() override {
    if (logging_) Logger::Destroy();
    DriveTest::TearDown();
  }

  migfix::Builder& B() { return *builder_; }
  void Build(const migfix::Layout& l) { ASSERT_EQ("", B().Write(l)); }
  bool RootHas(const std::string& rel) const {
    struct stat st;
    return lstat(builder_->Host(rel).c_str(), &st) == 0;
  }
  Rows Query(const std::string& rel, const std::string& sql) { return migfix::QuerySql(B().Host(rel), sql); }
  std::string One(const std::string& rel, const std::string& sql) {
    Rows r = Query(rel, sql);
    return r.size() == 1 ? r[0] : "rows: " + std::to_string(r.size());
  }

  // The schema of a migrated system database (after SystemDB opened it): the current one, but
  // for user_is_admin, which the migrated table declares with default 0.
  void ExpectCurrentSchema(const std::string& rel) {
    auto columns = [this, &rel](const std::string& table) {
      return Query(rel, "SELECT name, type, \"notnull\", coalesce(dflt_value, 'NULL'), pk FROM pragma_table_info('" +
                              table + "');");
    };
    EXPECT_EQ(sysschema::ConnectionTable("0"), columns("connection_table"));
    EXPECT_EQ(sysschema::kSessionTable, columns("session_table"));
    EXPECT_EQ(sysschema::kServerViewTable, columns("server_view_table"));
    EXPECT_EQ(sysschema::kSystemTable, columns("system_table"));
    EXPECT_EQ((Rows{"index|session_table_name_idx|session_table", "index|session_table_view_idx|session_table",
                    "table|connection_table|connection_table", "table|server_view_table|server_view_table",
                    "table|session_table|session_table", "table|system_table|system_table"}),
              Query(rel, "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, "
                           "name;"));
  }

  // Every line of the migration's components goes to C:\mig.log until Log() reads it.
  void CaptureLog() {
    MakeFile("levels.conf", "client_updater_core=7\nui_mgr_debug=7\nclient_updater_util=7\nfile_op_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/mig.log", "C:/levels.conf", 50));
    logging_ = true;
  }
  std::string Log() {
    if (logging_) Logger::Destroy();
    logging_ = false;
    return ReadHost("mig.log");
  }
  // `file` is the writing source below lib/ ("client-updater-core.cpp").
  static ::testing::AssertionResult HasLine(const std::string& log, const std::string& file, const char* tag,
                                            const std::string& text, const char* near) {
    static std::string keep;  // the pin keeps a pointer to the file's name
    keep = "lib/" + file;
    return testsupport::HasLogLine(log, {keep.c_str(), tag, text + "\r\n", near}, true);
  }

  // Every file below a host folder with its content, and every folder.
  static std::map<std::string, std::string> Snapshot(const std::string& host) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(host, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(host, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = it->path().string().substr(host.size());
      out[rel] = it->is_directory() ? std::string("<dir>") : ReadAll(it->path().string());
    }
    return out;
  }
  static std::string ReadAll(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::unique_ptr<migfix::Builder> builder_;
  bool logging_ = false;
};

}  // namespace migtest
