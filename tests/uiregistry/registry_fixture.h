// What the registry tests share: one QCoreApplication per process, sys.sqlite on the test's
// drive C: read back through a second SQLite connection, connections whose records point at
// a refused loopback port (so the share monitor's listings fail at once), an auto-connect
// test and a monotonic clock of the test's own, and monitors that pause 1 ms per second.
#pragma once
#include <QCoreApplication>
#include <QEventLoop>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "../uiconn/uiconn_fixture.h"
#include "connection_entry.h"
#include "jx-manager.h"
#include "monitor-thread.h"
#include "monotonic-clock.h"
#include "qt_poll.h"
#include "quick_monitors.h"
#include "refused_port.h"

namespace registrytest {

inline QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "uiregistry_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// Until `done` holds, delivering queued signals meanwhile; false after `seconds`.
inline bool PollUntil(const std::function<bool()>& done, int seconds = 60) {
  return testsupport::PollEventsForSeconds(done, seconds);
}

using testsupport::RefusedPort;

class RegistryTest : public uiconntest::UiConnTest {
 protected:
  void SetUp() override {
    App();
    UiConnTest::SetUp();
    // The registry's lines in full; the monitors' own lines only when they fail.
    Logger::Destroy();
    MakeFile("levels.conf", "daemon_mgr_debug=7\nproto_ui_debug=3\nsystem_db_debug=3\n");
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, "C:/ui.log", "C:/levels.conf", 50));
    OpenDb();
    ASSERT_NE(0, refused_.port());
    now_ms_ = 1000000;
    SetUiMonotonicClock([this] { return now_ms_.load(); });
    testsupport::UseQuickMonitors();
  }
  void TearDown() override {
    Reset();
    testsupport::UndoQuickMonitors();
    SetUiMonotonicClock(nullptr);
    UiConnTest::TearDown();
  }

  static JXManager* Mgr() { return JXManager::getInstance(); }
  // The registry emptied the way the daemon manager empties it.
  static void Reset() {
    Mgr()->resetAll();
    Mgr()->clear();
  }

  // Everything logged so far (the logger flushes every line).
  std::string Log() const { return ReadHost("ui.log"); }
  static bool HasLine(const std::string& log, const std::string& tag, const std::string& text) {
    return HasUiLine(log, tag, "jx-manager", text);
  }

  ConnectionEntry Entry(const std::string& jx_id, int c_mode = 0x2, int linked = 1) const {
    return testsupport::ConnectionEntryAt("127.0.0.1", refused_.port(), jx_id, c_mode, linked);
  }
  // A row of connection_table and the registry's connection for it.
  quint64 AddConnection(const std::string& jx_id, int c_mode = 0x2, int linked = 1) {
    ConnectionEntry e = Entry(jx_id, c_mode, linked);
    EXPECT_EQ(0, SystemDB::setConnectionEntry(e.connection_info, e.proxy_info, e.tunnel_info));
    Mgr()->addConnection(e);
    return e.connection_info.conn_id;
  }
  // A row of session_table and the registry's session for it, with its status and error.
  quint64 AddSession(quint64 conn_id, int status = 0, int error = 0) {
    SessionInfo s;
    s.conn_id = conn_id;
    s.view_id = ++views_;
    s.share_name = ("share" + std::to_string(views_)).c_str();
    s.sync_folder = ("C:\\sync\\" + std::to_string(views_)).c_str();
    EXPECT_EQ(0, SystemDB::addNewSessionInfo(s));
    Mgr()->addSession(s);
    if (status != 0) Mgr()->setSessionStatus(s.session_id, status);
    if (error != 0) Mgr()->setSessionErr(s.session_id, error);
    return s.session_id;
  }

  // status and error of a row, through a connection of the test's own.
  std::pair<int, int> Row(const char* table, quint64 id) const {
    sqlite3* db = nullptr;
    std::pair<int, int> row(-100, -100);
    if (sqlite3_open_v2(DbHost().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      const std::string sql = std::string("SELECT status, error FROM ") + table + " WHERE id = ?;";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(id));
        if (sqlite3_step(st) == SQLITE_ROW) row = {sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)};
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return row;
  }
  std::pair<int, int> ConnRow(quint64 id) const { return Row("connection_table", id); }
  std::pair<int, int> SessionRow(quint64 id) const { return Row("session_table", id); }
  // Sets a row's status behind the registry's back.
  void SetRowStatus(const char* table, quint64 id, int status) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(DbHost().c_str(), &db));
    const std::string sql = std::string("UPDATE ") + table + " SET status = " +
                            std::to_string(status) + " WHERE id = " + std::to_string(id) + ";";
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
    sqlite3_close(db);
  }

  struct Monitors {
    bool share = false;
    bool autoconn = false;
    int interval = -1;
  };
  static Monitors MonitorsOf(quint64 conn_id) {
    Monitors m;
    EXPECT_TRUE(Mgr()->inspectConnectionForTest(conn_id, [&](ConnectionObj& obj) {
      m.share = obj.shareMonitor()->isRunning();
      m.autoconn = obj.autoConnMonitor()->isRunning();
      m.interval = obj.autoConnMonitor()->interval;
    }));
    return m;
  }
  static void SetInterval(quint64 conn_id, int seconds) {
    EXPECT_TRUE(Mgr()->inspectConnectionForTest(
        conn_id, [&](ConnectionObj& obj) { obj.autoConnMonitor()->interval = seconds; }));
  }

  std::atomic<int64_t> now_ms_{0};
  RefusedPort refused_;
  int views_ = 0;
};

}  // namespace registrytest
