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
    EXPECT_EQ((Rows{"id|INTEGER|0|NULL|1",
                    "conn_mode|INTEGER|0|0|0",
                    "server_name|TEXT|0|''|0",
                    "server_ip|TEXT|0|''|0",
                    "server_port|INTEGER|0|0|0",
                    "zephrel_mode|TEXT|0|''|0",
                    "username|TEXT|0|''|0",
                    "jx_id|TEXT|0|''|0",
                    "session|TEXT|1|''|0",
                    "protocol_version|INTEGER|0|0|0",
                    "computer_name|TEXT|0|''|0",
                    "use_ssl|INTEGER|0|0|0",
                    "use_proxy|INTEGER|0|0|0",
                    "use_system_proxy|INTEGER|0|0|0",
                    "proxy_ip|TEXT|0|''|0",
                    "proxy_port|INTEGER|0|0|0",
                    "proxy_username|TEXT|0|''|0",
                    "proxy_password|TEXT|0|''|0",
                    "proxy_domain|TEXT|0|''|0",
                    "proxy_host|TEXT|0|''|0",
                    "use_tunnel|INTEGER|0|0|0",
                    "tunnel_ip|TEXT|0|''|0",
                    "tunnel_port|INTEGER|0|0|0",
                    "linked|INTEGER|0|0|0",
                    "status|INTEGER|0|0|0",
                    "error|INTEGER|0|0|0",
                    "package_version|INTEGER|0|0|0",
                    "major|INTEGER|0|0|0",
                    "minor|INTEGER|0|0|0",
                    "ssl_allow_untrust|INTEGER|0|0|0",
                    "user_uid|INTEGER|0|0|0",
                    "user_gid|INTEGER|0|0|0",
                    "user_is_admin|INTEGER|0|0|0",
                    "ssl_cert_fingerprint|TEXT|0|''|0"}),
              columns("connection_table"));
    EXPECT_EQ((Rows{"id|INTEGER|0|NULL|1", "conn_id|INTEGER|0|0|0", "share_name|TEXT|0|''|0",
                    "ctime|DATATIME|0|strftime('%s','now')|0", "view_id|INTEGER|0|0|0", "status|INTEGER|0|0|0",
                    "error|INTEGER|0|0|0", "share_version|INTEGER|0|0|0", "sync_folder|TEXT|0|''|0",
                    "perm_mode|INTEGER|0|0|0", "is_read_only|INTEGER|0|0|0", "is_daemon_enable|INTEGER|0|0|0"}),
              columns("session_table"));
    EXPECT_EQ((Rows{"view_id|INTEGER|0|0|1", "conn_id|INTEGER|0|0|2", "privilege|INTEGER|0|0|0", "name|TEXT|0|''|0",
                    "share_version|INTEGER|0|0|0", "share_priv_disabled|INTEGER|0|0|0", "is_encryption|INTEGER|0|0|0",
                    "is_mount|INTEGER|0|1|0"}),
              columns("server_view_table"));
    EXPECT_EQ((Rows{"key|VARCHAR|0|NULL|1", "value|VARCHAR|1|NULL|0"}), columns("system_table"));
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
