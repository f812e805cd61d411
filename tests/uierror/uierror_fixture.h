// What the error-handling tests share: one QCoreApplication per process, drive C: of the
// test's own with the per-user root C:\Tessary, sys.sqlite made by SystemDB under it and read
// back through a connection of the test's own, a stand-in daemon that records the requests
// the tray sends it, the registry holding the connection and its sessions (monitors that
// pause 1 ms per second, an auto-connect test that always fails), and the log of
// "error_handler".
#pragma once
#include <QCoreApplication>
#include <QSignalSpy>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../uiconn/uiconn_fixture.h"
#include "connection_entry.h"
#include "daemon-request.h"
#include "fake_dravik.h"
#include "jx-manager.h"
#include "monitor-thread.h"
#include "pc-error-handler.h"
#include "quick_monitors.h"
#include "refused_port.h"
#include "sqlite_rows.h"
#include "user-root.h"

namespace uierrortest {

using fakedravik::FakeDravik;
using fakedravik::Value;
typedef std::vector<std::string> Rows;

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "uierror_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

using testsupport::RefusedPort;

// One request as the daemon got it: "action{key=value,...}" with the keys in order, the
// token left out; a string value in double quotes.
inline std::string Render(const Value& v) {
  switch (v.kind) {
    case Value::NUL: return "null";
    case Value::INT: return std::to_string(v.i);
    case Value::STR: return "\"" + v.s + "\"";
    case Value::ARR: return "[...]";
    case Value::MAP: break;
  }
  std::string out = v.at("action").s + "{";
  bool first = true;
  for (const auto& kv : v.m) {
    if (kv.first == "action" || kv.first == "ipc_token") continue;
    if (!first) out += ",";
    first = false;
    out += kv.first + "=" + Render(kv.second);
  }
  return out + "}";
}

class ErrorTest : public uiconntest::UiConnTest {
 protected:
  void SetUp() override {
    App();
    UiConnTest::SetUp();
    Logger::Destroy();
    MakeFile("levels.conf",
             "error_handler=7\ndaemon_mgr_debug=3\nproto_ui_debug=3\nsystem_db_debug=3\n"
             "autoconn_debug=3\nchannel_debug=3\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/ui.log", "C:/levels.conf", 50));
    MakeDir("Tessary/data/db");
    setPerUserRootForTest("C:/Tessary");
    ASSERT_EQ(0, SystemDB::initialize("C:\\Tessary\\data\\db\\sys.sqlite"));
    dravik_.reset(new FakeDravik(uiIpcToken()));
    ASSERT_NE(0, dravik_->port());
    setDaemonPort(dravik_->port());
    testsupport::UseQuickMonitors();
    PCClientErrorHandler::setWaitForTest([this](int ms) { waits_.push_back(ms); });
  }
  void TearDown() override {
    JXManager::getInstance()->resetAll();
    JXManager::getInstance()->clear();
    testsupport::UndoQuickMonitors();
    PCClientErrorHandler::setWaitForTest(nullptr);
    setPerUserRootForTest(QString());
    dravik_.reset();
    UiConnTest::TearDown();
  }

  static JXManager* Mgr() { return JXManager::getInstance(); }
  std::string SysDbHost() const { return Host("Tessary/data/db/sys.sqlite"); }

  // The log so far (the logger flushes every line).
  std::string LogText() const { return ReadHost("ui.log"); }
  // Lines "<tag> error-handler(N): <text>" (the recheck) or "<tag> ../ui-client2/
  // pc-error-handler(N): <text>" (the reactions).
  size_t CountLines(const std::string& tag, const std::string& text, bool reactions) const {
    const std::string log = LogText();
    const std::string head = tag + (reactions ? " ../ui-client2/pc-error-handler(" : " error-handler(");
    size_t n = 0;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
      size_t p = at + head.size(), digits = p;
      while (p < log.size() && isdigit(static_cast<unsigned char>(log[p]))) ++p;
      if (p == digits) continue;
      if (log.compare(p, 3 + text.size(), "): " + text) == 0) {
        size_t end = p + 3 + text.size();
        if (end == log.size() || log[end] == '\r' || log[end] == '\n') ++n;
      }
    }
    return n;
  }
  bool HasLine(const std::string& tag, const std::string& text, bool reactions) const {
    return CountLines(tag, text, reactions) > 0;
  }
  size_t CountText(const std::string& text) const {
    const std::string log = LogText();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // --- sys.sqlite through a connection of the test's own ------------------------------------
  Rows Query(const std::string& sql) const {
    sqlite3* db = nullptr;
    Rows rows;
    if (sqlite3_open_v2(SysDbHost().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
      rows = testsupport::SqliteRows(db, sql);
    sqlite3_close(db);
    return rows;
  }
  std::string One(const std::string& sql) const {
    Rows r = Query(sql);
    return r.size() == 1 ? r[0] : "rows: " + std::to_string(r.size());
  }
  void Exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(SysDbHost().c_str(), &db));
    char* err = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // "status|error" of a row.
  std::string ConnRow(quint64 id) const {
    return One("SELECT status, error FROM connection_table WHERE id = " + std::to_string(id) + ";");
  }
  std::string SessionRow(quint64 id) const {
    return One("SELECT status, error FROM session_table WHERE id = " + std::to_string(id) + ";");
  }
  std::string SessionFlags(quint64 id) const {
    return One("SELECT is_read_only, is_daemon_enable FROM session_table WHERE id = " +
               std::to_string(id) + ";");
  }
  // "status|error" the registry holds; "none" when it holds no such id.
  static std::string RegConn(quint64 id) {
    int status = 0, error = 0;
    if (Mgr()->getConnectionStatus(id, &status) != 0 || Mgr()->getConnectionErr(id, &error) != 0)
      return "none";
    return std::to_string(status) + "|" + std::to_string(error);
  }
  static std::string RegSession(quint64 id) {
    int status = 0, error = 0;
    if (Mgr()->getSessionStatus(id, &status) != 0 || Mgr()->getSessionErr(id, &error) != 0)
      return "none";
    return std::to_string(status) + "|" + std::to_string(error);
  }

  // --- the connection and its sessions ------------------------------------------------------
  ConnectionEntry Entry(const std::string& server_ip, int port, const std::string& jx_id) const {
    ConnectionEntry e = testsupport::ConnectionEntryAt(server_ip, port, jx_id);
    e.connection_info.use_ssl = false;
    return e;
  }
  // A row of connection_table (with its package version) and the registry's connection.
  ConnectionInfo AddConnection(ConnectionEntry e, int build = 0) {
    EXPECT_EQ(0, SystemDB::setConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
    e.connection_info.version_info.build_number = build;
    e.connection_info.version_info.major = build ? 6 : 0;
    EXPECT_EQ(0, SystemDB::setPackageVersion(e.connection_info.conn_id, e.connection_info.version_info));
    Mgr()->addConnection(e);
    return e.connection_info;
  }
  // A row of session_table and the registry's session, reported up to date.
  SessionInfo AddSession(quint64 conn_id, bool enabled = true, bool read_only = false) {
    SessionInfo s;
    s.conn_id = conn_id;
    s.view_id = ++views_;
    s.share_name = ("share" + std::to_string(views_)).c_str();
    s.sync_folder = ("C:\\sync\\" + std::to_string(views_)).c_str();
    s.is_read_only = read_only;
    s.is_daemon_enable = enabled;
    EXPECT_EQ(0, SystemDB::addNewSessionInfo(s));
    EXPECT_EQ(0, SystemDB::updateSessionInfo(s));
    Mgr()->addSession(s);
    Mgr()->setSessionStatus(s.session_id, SESSION_STATUS_UP_TO_DATE);
    return s;
  }

  // Every request the daemon got, rendered; each must carry this run's request token.
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    for (const FakeDravik::Request& r : dravik_->Requests()) {
      EXPECT_FALSE(r.refused);
      EXPECT_EQ(uiIpcToken(), r.body.at("ipc_token").s);
      out.push_back(Render(r.body));
    }
    return out;
  }

  struct Spies {
    explicit Spies(PCClientErrorHandler& h)
        : reload(&h, &PCClientErrorHandler::sigReloadConnection_StartToDaemonManager),
          unlink(&h, &PCClientErrorHandler::sigUnlinkConnection_StartToDaemonManager),
          version(&h, &PCClientErrorHandler::sigPackageVersionCheck_StartToDaemonManager) {}
    // "reload=[ids] unlink=[ids] version=N"
    std::string Text() const {
      auto ids = [](const QSignalSpy& s) {
        std::string t = "[";
        for (int i = 0; i < s.count(); ++i)
          t += (i ? "," : "") + std::to_string(s.at(i).at(0).toULongLong());
        return t + "]";
      };
      return "reload=" + ids(reload) + " unlink=" + ids(unlink) +
             " version=" + std::to_string(version.count());
    }
    QSignalSpy reload, unlink, version;
  };

  static bool ShareMonitorRunning(quint64 conn_id) {
    bool running = false;
    EXPECT_TRUE(Mgr()->inspectConnectionForTest(
        conn_id, [&](ConnectionObj& obj) { running = obj.shareMonitor()->isRunning(); }));
    return running;
  }
  static void StopShareMonitor(quint64 conn_id) {
    EXPECT_TRUE(Mgr()->inspectConnectionForTest(
        conn_id, [&](ConnectionObj& obj) { obj.stopShareMonitor(); }));
  }

  std::unique_ptr<FakeDravik> dravik_;
  std::vector<int> waits_;
  RefusedPort refused_;
  int views_ = 0;
};

}  // namespace uierrortest
