// What the system database's tests share: drive C: in a temporary folder, the store opened on
// C:\db\sys.sqlite, a plain connection to check what is on disk, and a captured log.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "../win32_files/drive_fixture.h"
#include "log_lines.h"
#include "logger.h"
#include "sqlite_rows.h"
#include "system-db.h"

namespace sysdbtest {

typedef std::vector<std::string> Rows;

// A plain connection to the file, as another program sees it.
class Plain {
 public:
  // Without SQLITE_OPEN_CREATE a missing file is a failure, reported by ok(). SQLite usually hands
  // out a handle even when the open fails, so the destructor closes db_ whatever ok_ says.
  explicit Plain(const std::string& host, int flags = SQLITE_OPEN_READWRITE) {
    ok_ = sqlite3_open_v2(host.c_str(), &db_, flags, nullptr) == SQLITE_OK;
  }
  ~Plain() { sqlite3_close(db_); }
  // A copy would close the same handle twice.
  Plain(const Plain&) = delete;
  Plain& operator=(const Plain&) = delete;
  bool ok() const { return ok_; }
  sqlite3* db() const { return db_; }
  int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // Each row's columns joined by '|', NULL written as "NULL".
  Rows Query(const std::string& sql) {
    return testsupport::SqliteRows(db_, sql);
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

// SetUp only makes the folder; a test calls Open itself, so that it can first prepare the file
// with Exec.
class SysDbTest : public DriveTest {
 protected:
  static constexpr const char* kSource = "lib/system-db.cpp";

  void SetUp() override {
    DriveTest::SetUp();
    MakeDir("db");
  }
  void TearDown() override {
    // The store is shut down first, while the logger and the drive it lives on are still there.
    SystemDB::destroy();
    if (logging_) Logger::Destroy();
    DriveTest::TearDown();
  }

  static const char* Location() { return "C:\\db\\sys.sqlite"; }
  std::string DbHost() const { return Host("db/sys.sqlite"); }
  // ASSERT_EQ here ends only Open itself; the calling test goes on after a failure.
  void Open() { ASSERT_EQ(0, SystemDB::initialize(Location())); }

  // Each call opens and closes its own connection, so it sees committed rows only, not a
  // transaction still open in the store.
  Rows Query(const std::string& sql) {
    Plain p(DbHost());
    return p.Query(sql);
  }
  std::string One(const std::string& sql) {
    Rows r = Query(sql);
    // A wrong row count comes back as text such as "rows: 0", which fails the comparison and tells
    // the count.
    return r.size() == 1 ? r[0] : "rows: " + std::to_string(r.size());
  }
  void Exec(const std::string& sql) {
    Plain p(DbHost(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(p.ok());
    ASSERT_EQ(SQLITE_OK, p.Exec(sql)) << sql;
  }

  // Every line of the store at debug level goes to C:\sys.log until Log() reads it.
  void CaptureLog() {
    MakeFile("levels.conf", "system_db_debug=7\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/sys.log", "C:/levels.conf", 50));
    logging_ = true;
  }
  std::string Log() {
    // The logger is shut down before the file is read, so later calls are not captured; take the
    // text once and search that.
    if (logging_) Logger::Destroy();
    logging_ = false;
    return ReadHost("sys.log");
  }
  static ::testing::AssertionResult HasLine(const std::string& log, const char* tag, const std::string& text,
                                            const char* near) {
    // The line end is part of the text, so a longer message that merely starts with it does not
    // match.
    return testsupport::HasLogLine(log, {kSource, tag, text + "\r\n", near}, true);
  }

  // A connection as the wizard makes one.
  static ConnectionEntry SampleEntry(const std::string& jx_id) {
    ConnectionEntry e;
    ConnectionInfo& c = e.connection_info;
    c.c_mode = 3;
    c.server_name = "nas.example";
    c.server_ip = "192.0.2.7";
    c.server_port = 6690;
    c.zephrel_mode = "LAN";
    c.username = "O'Brien";
    c.password = "nas secret";
    c.jx_id = jx_id.c_str();
    c.session = "login-session-text";
    c.protocol_version = 70;
    c.computer_name = "desk";
    c.use_ssl = false;
    c.ssl_allow_untrust = true;
    c.ssl_cert_fingerprint = std::string(64, 'a');
    c.version_info.major = 6;
    c.version_info.minor = 2;
    c.version_info.build_number = 3320;
    ProxyInfo& p = e.proxy_info;
    p.use_proxy = true;
    p.use_sys_proxy = false;
    p.proxy_ip = "10.0.0.1";
    p.proxy_port = 3128;
    p.user_name = "proxy user";
    p.password = "proxy p'ss";
    p.domain = "CORP";
    p.host = "proxyhost";
    TunnelInfo& t = e.tunnel_info;
    t.use_tunnel = true;
    t.tunnel_ip = "198.51.100.2";
    t.tunnel_port = 443;
    return e;
  }
  // Takes a copy because the store writes the new conn_id into the record it gets, and that is
  // what is returned. EXPECT_EQ is used as ASSERT_EQ works only in void functions.
  static uint64_t AddConnection(ConnectionEntry e) {
    EXPECT_EQ(0, SystemDB::setConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
    return e.connection_info.conn_id;
  }
  static SessionInfo Session(const std::string& folder, uint64_t conn_id = 1, const std::string& share = "home",
                             uint64_t view_id = 7) {
    SessionInfo s;
    s.sync_folder = folder.c_str();
    s.conn_id = conn_id;
    s.share_name = share.c_str();
    s.view_id = view_id;
    return s;
  }
  static uint64_t AddSession(SessionInfo s) {
    EXPECT_EQ(0, SystemDB::addNewSessionInfo(s));
    return s.session_id;
  }

  // Set while the logger runs, so that TearDown does not shut it down again after Log().
  bool logging_ = false;
};

}  // namespace sysdbtest
