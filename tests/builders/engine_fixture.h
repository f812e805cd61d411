// What the builder, replacement and callback tests share: a temporary drive T: with the real
// file-status database, sessions registered in the real registry, each with its own opened
// event database, the real event manager (its pools read back through PullEvent), and a
// loopback listener standing in for the tray, which takes every notice and drops it.
#pragma once
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine_support.h"
#include "eventdb.h"
#include "eventmgr.h"
#include "fake_ui.h"
#include "file-status-db.h"
#include "registry.h"
#include "settings.h"
#include "task.h"

namespace enginetest {

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(LoadDaemonSettings(dir, sink.port()));
    entry = MakeSession(1, "s1");
  }
  void TearDown() override {
    mgr.Clear();
    Registry::GetInstance().Clear();
    FileStatusDB::destroy();
  }

  // A registered session whose sync folder is T:\<name>, its configuration folder
  // T:\<name>-conf (conf, db, db\profiles), with an opened event database and empty lists.
  Registry::Entry MakeSession(uint64_t sess, const std::string& name) {
    std::filesystem::create_directories(dir.file(name));
    std::filesystem::create_directories(dir.file(name + "-conf/conf"));
    std::filesystem::create_directories(dir.file(name + "-conf/db"));
    Registry::Entry e;
    e.sess_id = sess;
    e.conn_id = 1;
    e.view_id = sess;
    e.local_path = ustring(dir.win(name).c_str());
    e.config_path = ustring(dir.win(name + "-conf").c_str());
    e.event_db = new FileEventDB();
    // As the session registration opens it: the configuration folder + "/db/event-db.sqlite".
    EXPECT_EQ(0, e.event_db->initialize(e.config_path + "/db/event-db.sqlite"));
    e.black_list = new BlackList2();
    e.white_list = new WhiteListCpp();
    e.force_hash_check_list = new ForceHashCheckListCpp();
    e.server_black_lists = new ProfileSet();
    Registry::GetInstance().Set(e);
    return e;
  }

  std::vector<Event> Drain() { return DrainEvents(mgr); }

  // A statement on a session's event database through a plain connection of its own.
  void Sql(const std::string& name, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(dir.file(name + "-conf/db/event-db.sqlite").c_str(), &db));
    char* err = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err)) << sql << ": " << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  // A synced row of session s1 with its sync id (the server columns filled apart from the
  // local ones, so that a reader of the wrong side shows).
  void SyncedRow(const std::string& path, uint64_t sync_id, int type = 0, const std::string& name = "s1") {
    Sql(name,
        "INSERT OR REPLACE INTO event_table (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
        "localFileModTime, fileCheckSum, path, execBit, serverExecBit, unixUid, serverUnixUid, "
        "aclAttribute, serverAclAttribute) VALUES (" +
            std::to_string(type) + ", 1, " + std::to_string(sync_id) + ", " + std::to_string(sync_id) +
            ", 12, 1000, 1001, 'hash', '" + path + "', 0, 1, 10, 20, 'local-acl', 'server-acl');");
  }
  void Touch(const std::string& rel, const std::string& content = "x") { dir.write(rel, content); }

  NoticeSink sink;
  fake_ui::TempDir dir{'T'};
  EventManager& mgr = EventManager::getInstance();
  Registry::Entry entry;
};

}  // namespace enginetest
