// The daemon's control thread in-process, with the real task set behind "link": a client.conf
// on drive T:, a loopback listener as the tray, a debug log on "client_debug" and task waits
// that run a hundred times faster than real time. Requests go in as the IPC listener hands
// them over (send_message), so they run on the control thread one at a time.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "eventdb.h"
#include "eventmgr.h"
#include "fake_ui.h"
#include "logger.h"
#include "registry.h"
#include "settings.h"
#include "task.h"
#include "tessary-app.h"

namespace linktest {

const char kToken[] = "7f3a9c0e5b2d4f6a8c1e3b5d7f9a0c2e";
const char kNoticeToken[] = "0d1c2b3a495867f6e5d4c3b2a1908f7e";

inline std::string U(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }
inline std::string Text(const PObject& v) { return U(v.toString()); }

// Yields until `cond` holds; false after a generous bound, so a fault fails the test instead
// of hanging it.
inline bool SpinUntil(const std::function<bool()>& cond, int bound_seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(bound_seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A task of the engine as the event manager sees it, for taking events by hand.
class HandTask : public Task {
 public:
  HandTask() : Task(nullptr, nullptr) {}
};

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("filter", "");
    dir.write("levels", "client_debug=7\nlong_poll_manager_debug=7\nsyncer_debug=7\n");
    Configure(3);
    ASSERT_EQ(0, Logger::Initialize(Logger::FILE_LOGGER, ustring(dir.win("daemon.log").c_str()),
                                    ustring(dir.win("levels").c_str()), 50));
    // A task's 100 ms look at its state takes 1 ms.
    Task::SetDefaultSleepFunction(
        [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::microseconds(ms * 10)); });
    ASSERT_EQ(0, app.run());
  }

  void TearDown() override {
    app.kill();  // "stop": the engine is unlinked
    Task::SetDefaultSleepFunction(nullptr);
    Logger::Destroy();
  }

  // The settings as the daemon reads them at start; "link" takes them from there.
  void Configure(int workers, const std::string& extra = "") {
    dir.write("client.conf", fake_ui::ClientConf(ui.port()) + "ipc_token=" + kToken +
                                 "\nnotice_token=" + kNoticeToken + "\nworker_count=" +
                                 std::to_string(workers) + "\n" + extra);
    ASSERT_EQ(0, Settings::getInstance().loadConfigSettings(ustring(dir.win("client.conf").c_str())));
  }

  PObject Ask(const PObject& request) {
    PObject reply;
    EXPECT_EQ(0, app.send_message(request, reply));
    return reply;
  }
  static PObject Req(const char* action) {
    PObject r;
    r["action"] = action;
    return r;
  }
  std::string AskText(const char* action) { return Text(Ask(Req(action))); }

  // A connection as "link_connection" names it, to `port` on loopback.
  static PObject ConnReq(const char* action, uint64_t conn_id, int port) {
    PObject r = Req(action);
    r["connection_id"] = static_cast<PObject::integer_type>(conn_id);
    r["server_ip"] = "127.0.0.1";
    r["server_port"] = static_cast<PObject::integer_type>(port);
    r["session"] = "sess-secret";
    r["package_version"] = static_cast<PObject::integer_type>(3400);
    return r;
  }

  // A session registered as "add_session" will register it: local folder T:\s<sess>, event
  // database in T:\c<sess>\db.
  void AddSession(uint64_t sess, uint64_t conn_id, bool pause = false, uint64_t view_id = 0) {
    const std::string n = std::to_string(sess);
    std::filesystem::create_directories(dir.file("s" + n + "/.KestrovaWorkingDirectory"));
    std::filesystem::create_directories(dir.file("c" + n + "/db"));
    Registry::Entry e;
    e.sess_id = sess;
    e.conn_id = conn_id;
    e.view_id = view_id ? view_id : sess;
    e.node_id = 3;
    e.recursive = true;
    e.pause = pause;
    e.local_path = ustring(dir.win("s" + n).c_str());
    e.config_path = ustring(dir.win("c" + n).c_str());
    e.remote_path = ustring(("/Sync" + n).c_str());
    e.black_list = shared_pointer<BlackList2>(new BlackList2());
    e.white_list = shared_pointer<WhiteListCpp>(new WhiteListCpp());
    e.event_db = shared_pointer<FileEventDB>(new FileEventDB());
    ASSERT_EQ(0, e.event_db->initialize(ustring((dir.win("c" + n) + "\\db\\event-db.sqlite").c_str())));
    Registry::GetInstance().Set(e);
  }

  static std::vector<Connection> Connections() {
    std::vector<Connection> out;
    ConnectionManager::getInstance().get(out);
    return out;
  }

  // The log so far, with its line ends read as "\n".
  std::string Log() const {
    const std::string log = dir.exists("daemon.log") ? dir.read("daemon.log") : "";
    std::string out;
    for (size_t i = 0; i < log.size(); ++i)
      if (!(log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n')) out += log[i];
    return out;
  }
  size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  bool LogHas(const std::string& text) const { return LogCount(text) != 0; }

  fake_ui::TempDir dir{'T'};
  fake_ui::Collector ui;
  TessaryApp app;
};

}  // namespace linktest
