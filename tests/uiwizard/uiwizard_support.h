// What the wizard's window, commit and connection tests share: the hub's test setting of
// tests/uiapp with one ClientManager, Qt's "Cannot queue arguments" warning as a failure, and
// sys.sqlite read and changed behind SystemDB's back.
#pragma once
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "client-manager.h"
#include "gui_script.h"
#include "sqlite_rows.h"
#include "uiapp_support.h"

namespace uiwizard {

class WizardHubTest : public uiapp::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    testsupport::FailOnUnqueuedSignals();
    hub.reset(new ClientManager);
  }
  void TearDown() override {
    if (hub) {
      hub->slotTerminate_StartFromMainApp();
      hub.reset();
    }
    HubTest::TearDown();
  }

  std::vector<std::string> Rows(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2((root_host + "/data/db/sys.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) ==
        SQLITE_OK)
      rows = testsupport::SqliteRows(db, sql);
    sqlite3_close(db);
    return rows;
  }
  void Exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((root_host + "/data/db/sys.sqlite").c_str(), &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  // Reopens sys.sqlite, as a fresh start of the program would.
  void Reopen() const {
    SystemDB::destroy();
    ASSERT_EQ(0, SystemDB::initialize(uiapp::U(std::string("C:/") + kRoot + "/data/db/sys.sqlite")));
  }

  std::unique_ptr<ClientManager> hub;
};

}  // namespace uiwizard
