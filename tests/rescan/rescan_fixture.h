// Handlers of folder walks run through the daemon's dispatcher on a session of the engine
// fixture (drive T:, the real event manager, registry and event database); what they queue is
// read back from the manager in a short text form.
#pragma once
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../builders/engine_fixture.h"
#include "../handlers/handler_test_support.h"
#include "connection.h"
#include "event-builder.h"
#include "event-context.h"
#include "event-dispatcher.h"
#include "win32.h"

namespace rescantest {

const uint32_t D = Event::F_DIR;

struct Row {
  const char* path;
  bool dir;
  uint64_t size;
  uint32_t mtime;
  const char* acl;
  uint64_t sync_id;
};

inline Row FileRow(const char* path, uint64_t size = 1, uint32_t mtime = 1000, const char* acl = "",
                   uint64_t sync_id = 1) {
  return Row{path, false, size, mtime, acl, sync_id};
}
inline Row DirRow(const char* path, uint64_t sync_id = 1) { return Row{path, true, 0, 1000, "", sync_id}; }

class WalkTest : public enginetest::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    entry.recursive = true;
    Registry::GetInstance().Set(entry);
    ConnectionInfo info;
    info.conn_id = 1;
    info.version_info.build_number = 3400;
    connection = Connection(info, nullptr, nullptr);
  }

  // The host path of a path inside session s1's sync folder.
  std::string Host(const std::string& path) const { return dir.file("s1" + path); }
  void MkDir(const std::string& path) const { std::filesystem::create_directories(Host(path)); }
  // A file of `size` bytes, its time set to `mtime`.
  void File(const std::string& path, size_t size = 1, uint32_t mtime = 1000) const {
    std::filesystem::create_directories(std::filesystem::path(Host(path)).parent_path());
    std::ofstream(Host(path), std::ios::binary) << std::string(size, 'x');
    struct timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(0, utimes(Host(path).c_str(), times));
  }
  void Rows(const std::vector<Row>& rows) {
    std::string sql = "BEGIN;";
    for (const Row& r : rows)
      sql += "INSERT OR REPLACE INTO event_table (fileType, isExist, syncID, maxSyncID, fileSize, fileModTime, "
             "localFileModTime, fileCheckSum, path, aclHash) VALUES (" +
             std::string(r.dir ? "1" : "0") + ", 1, " + std::to_string(r.sync_id) + ", " +
             std::to_string(r.sync_id) + ", " + std::to_string(r.size) + ", 1, " + std::to_string(r.mtime) +
             ", 'h', '" + r.path + "', '" + r.acl + "');";
    Sql("s1", sql + "COMMIT;");
  }

  static Event Make(Event::Type type, uint32_t mode, const char* path, uint64_t sync_id = 0) {
    Event e;
    e.m_type = type;
    e.m_mode = mode;
    e.m_path = path;
    e.m_sess_id = 1;
    e.m_sync_id = sync_id;
    e.m_max_id = sync_id;
    return e;
  }
  static Event Expand(const char* path) { return Make(Event::EV_CREATE, D | Event::F_EXPAND, path); }
  static Event Rescan(const char* path, bool merge = false) {
    return Make(Event::EV_CREATE, D | Event::F_EXPAND | Event::F_RESCAN | (merge ? Event::F_MERGE : 0), path);
  }
  // As the event tree hands out a local folder removal whose contents must be looked at.
  static Event LocalDeleteExpansion(const char* path) {
    return Make(Event::EV_CREATE, D | Event::F_SERVER | Event::F_LOCAL_SUBDIR_RESCAN, path, 9);
  }
  static Event ServerDeleteExpansion(const char* path, uint64_t sync_id) {
    return Make(Event::EV_CREATE, D | Event::F_SERVER_SUBDIR_RESCAN, path, sync_id);
  }

  // The event in the worker's context, through the daemon's chains: the handler's result.
  int Run(const Event& e) {
    context.Clear();
    context.SetEvent(e);
    Registry::Entry session;
    EXPECT_EQ(1, Registry::GetInstance().Find(e.m_sess_id, session));
    context.SetEntry(session);
    context.SetConnection(connection);
    context.Update();
    worker.controller.Reset();
    return dispatcher.Dispatch(context, worker.controller);
  }

  // What the manager holds, in the order handed out: "up /a", "up dir /d", "rm /a" (a removal
  // on the NAS), "dl /a" (a forced download), "srm /a" (a server removal), "other ...".
  std::vector<std::string> Queued() {
    std::vector<std::string> out;
    for (const Event& e : Drain()) {
      std::string kind;
      if (!e.isServerEvent() && e.m_type == Event::EV_MODIFY && !e.isExpand())
        kind = "up";
      else if (!e.isServerEvent() && e.m_type == Event::EV_REMOVE)
        kind = "rm";
      else if (e.isServerEvent() && e.m_type == Event::EV_MODIFY && e.m_sync_id == kForceDownloadSyncId)
        kind = "dl";
      else if (e.isServerEvent() && e.m_type == Event::EV_REMOVE)
        kind = "srm " + std::to_string(e.m_sync_id);
      else
        kind = "other " + std::to_string(e.m_type) + " " + std::to_string(e.m_mode);
      out.push_back(kind + (e.isDir() ? " dir " : " ") + enginetest::U(e.m_path));
    }
    return out;
  }

  Connection connection;
  EventContext context;
  handlertest::FakeWorker worker;
  EventDispatcher dispatcher;
};

typedef std::vector<std::string> Texts;

}  // namespace rescantest
