// The tray's side of an end-to-end run: a temporary drive, the NAS simulator with a share,
// dravik.exe started and linked as the tray does it, and reads of both sides.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_ui.h"
#include "nas_sim.h"

namespace e2e {

namespace fs = std::filesystem;
using fake_ui::Value;

inline const char kToken[] = "3c5e7a9b1d2f4a6c8e0b2d4f6a8c0e1f";
inline const char kNoticeToken[] = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
inline const char kSession[] = "e2e-session-token";
inline const uint64_t kView = 7;
inline const uint64_t kNode = 3;

// Path (relative, "/"-separated) -> "D" for a folder, else the file's bytes.
typedef std::map<std::string, std::string> Tree;

// A folder that changes while it is read gives a tree that equals no other (it names the
// folder), so a poll reads it again.
inline Tree ReadOnce(const std::string& root);
inline Tree Read(const std::string& root) {
  try {
    return ReadOnce(root);
  } catch (const fs::filesystem_error&) {
    return Tree{{"?", "changed while read: " + root}};
  }
}

inline Tree ReadOnce(const std::string& root) {
  Tree out;
  if (!fs::is_directory(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = "/" + fs::relative(it->path(), root).generic_string();
    if (rel == "/.KestrovaWorkingDirectory") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      out[rel] = "D";
    } else {
      std::ifstream f(it->path(), std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      out[rel] = "F:" + s.str();
    }
  }
  return out;
}

// The paths of the tree that match `pattern` whole.
inline std::vector<std::string> Matching(const Tree& t, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (const auto& kv : t)
    if (std::regex_match(kv.first, re)) out.push_back(kv.first);
  return out;
}

inline std::string Show(const Tree& t) {
  std::string out;
  for (const auto& kv : t) out += kv.first + "=" + kv.second.substr(0, 40) + "\n";
  return out;
}

inline void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Polls `cond` until it holds, a bounded wait; no fixed sleep.
inline bool Eventually(const std::function<bool()>& cond, int seconds = 60) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class SyncE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start()) << sim.error();
    Json::Value sessions(Json::arrayValue);
    sessions.append(kSession);
    ASSERT_TRUE(sim.Model(NasSim::Obj({{"sessions", sessions}})));
    // The simulator sends no record of the share's root, so only an administrator passes
    // the access check of top-level changes.
    ASSERT_TRUE(sim.SetUser(1000, {100}, true));
    share = dir.file("share");
    fs::create_directories(share);
    local = dir.file("sync");
    fs::create_directories(local);
    fs::create_directories(dir.file("conf1/conf"));
    // The tray writes a white list that lets every extension through.
    dir.write("conf1/conf/whitelist.filter", "[File]\nwhite_ext = \"*\"\n");
    for (const char* f : {"blacklist.filter", "force-hash-check-list.filter"})
      dir.write(std::string("conf1/conf/") + f, "");
  }

  void TearDown() override {
    if (daemon && daemon->running()) {
      std::string raw;
      fake_ui::Exchange(port, Request({{"action", "stop"}}), raw);
      daemon->wait();
    }
    // For a look after a failed run: E2E_KEEP_LOG names a folder that receives the log.
    if (const char* keep = getenv("E2E_KEEP_LOG")) {
      if (dir.exists("daemon.log")) {
        fs::create_directories(keep);
        fs::copy_file(dir.file("daemon.log"),
                      fs::path(keep) / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log"),
                      fs::copy_options::overwrite_existing);
      }
    }
  }

  // The share's folder and first content are in place before this.
  void StartView() { ASSERT_EQ(share, sim.AddView(kView, kNode, "/Sync", share)) << sim.error(); }

  void StartDaemon() {
    dir.write("client.conf", fake_ui::ClientConf(ui.port()) + "ipc_token=" + kToken +
                                 "\nnotice_token=" + kNoticeToken + "\nworker_count=2\n");
    chmod(dir.file("client.conf").c_str(), 0600);
    dir.write("levels", "client_debug=7\nsyncer_debug=7\nworker_debug=7\nevent_debug=7\ndefault_component=7\n");
    dir.write("filter", "");
    daemon.reset(new fake_ui::Process(DRAVIK_EXE, {dir.win("client.conf"), std::to_string(ui.port())},
                                      {{"HOME", dir.host()}, {"WIN32_DRIVE_T", dir.host()}}));
    // The first thing the tray hears is the daemon's port; notices follow.
    const std::vector<Value> got = ui.WaitUntil([](const std::vector<Value>& v) {
      for (const Value& x : v)
        if (x.kind == Value::MAP && x.has("daemon_port")) return true;
      return false;
    });
    for (const Value& x : got)
      if (x.kind == Value::MAP && x.has("daemon_port")) port = static_cast<int>(x.at("daemon_port").i);
    ASSERT_NE(0, port);
  }

  Value Request(std::initializer_list<std::pair<const char*, Value>> members) {
    Value v = Value::Map();
    for (const auto& m : members) v[m.first] = m.second;
    v["ipc_token"] = kToken;
    return v;
  }
  Value Ask(const Value& request) { return fake_ui::Ask(port, request); }
  std::string AskText(std::initializer_list<std::pair<const char*, Value>> members) {
    return Ask(Request(members)).str();
  }

  // What the tray sends once it has started dravik: link, the connection, the session and
  // its resume.
  void Link() {
    Connect();
    ASSERT_EQ("{\"ack\": \"ok\"}", Ask(AddSessionRequest()).str());
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "resume"}, {"session_id", 1}}));
  }
  // The tray's "add_session" of session 1 on the folder "sync"; a test changes its members.
  Value AddSessionRequest() {
    return Request({{"action", "add_session"},
                    {"connection_id", 1},
                    {"session_id", 1},
                    {"view_id", static_cast<int>(kView)},
                    {"node_id", static_cast<int>(kNode)},
                    {"remote_path", "/Sync"},
                    {"share_name", "Sync"},
                    {"config_path", dir.win("conf1")},
                    {"sync_folder", dir.win("sync")}});
  }
  // Link's first two requests: the engine linked and the connection made.
  void Connect() {
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "link"}}));
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "link_connection"},
                                            {"connection_id", 1},
                                            {"server_ip", "127.0.0.1"},
                                            {"server_port", sim.port()},
                                            {"session", kSession},
                                            {"username", "alice"},
                                            {"computer_name", "DESK"},
                                            {"package_version", 3400}}));
  }

  // A file appears in the folder whole: written beside it, then renamed in, so the
  // detector never sees (and uploads) the empty or half-written file a plain write shows.
  void PutWhole(const std::string& folder, const std::string& rel, const std::string& content) {
    const std::string staged = dir.file("staged-" + std::to_string(++staged_seq));
    Write(staged, content);
    fs::create_directories(fs::path(folder + rel).parent_path());
    fs::rename(staged, folder + rel);
  }

  bool SidesEqual(int seconds = 60) { return Eventually([&] { return Read(local) == Read(share); }, seconds); }

  std::string SessionStatus() {
    const Value s = Ask(Request({{"action", "get_status"}}));
    if (s.kind != Value::MAP || s.at("session_list").kind != Value::ARR ||
        s.at("session_list").a.empty())
      return "none";
    return s.at("session_list").a[0].at("status").s;
  }
  std::string ConnectionStatus() {
    const Value s = Ask(Request({{"action", "get_status"}}));
    if (s.kind != Value::MAP || s.at("connection_list").kind != Value::ARR ||
        s.at("connection_list").a.empty())
      return "none";
    return s.at("connection_list").a[0].at("status").s;
  }

  // The first sync of a share with files and folders into an empty folder.
  void FirstSync() {
    Write(share + "/a.txt", "alpha");
    Write(share + "/docs/b.txt", "bravo");
    Write(share + "/docs/deep/c.txt", "charlie");
    fs::create_directories(share + "/empty");
    StartView();
    StartDaemon();
    Link();
    ASSERT_TRUE(SidesEqual()) << "local:\n" << Show(Read(local)) << "share:\n" << Show(Read(share));
    ASSERT_TRUE(Eventually([&] { return SessionStatus() == "uptodate"; })) << SessionStatus();
  }

  std::string Failures() {
    return "local:\n" + Show(Read(local)) + "share:\n" + Show(Read(share)) + "log tail:\n" + LogTail();
  }
  std::string LogTail() {
    const std::string log = dir.exists("daemon.log") ? dir.read("daemon.log") : "";
    return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
  }

  fake_ui::TempDir dir{'T'};
  // The tray's port: it answers the daemon's report and every notice.
  fake_ui::Collector ui;
  NasSim sim;
  std::unique_ptr<fake_ui::Process> daemon;
  int port = 0;
  int staged_seq = 0;
  std::string share;
  std::string local;
};

// ---------------------------------------------------------------- helpers of later rows

// `size` bytes that neither compress nor repeat, the same for the same seed.
inline std::string BigContent(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// The bytes of one file, or "" when it cannot be read (a file still being written reads
// short, which differs from the content awaited all the same).
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::string();
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The requests of command 27 (resumable transfers) of one "action", in arrival order; of
// one "path" (as the request names it, "/Sync/a.txt") when that is given.
inline std::vector<Json::Value> ResumeRequests(NasSim& sim, const std::string& action,
                                               const std::string& path = "") {
  std::vector<Json::Value> out;
  const Json::Value all = sim.Requests(27);
  for (const Json::Value& r : all)
    if (r["object"].isObject() && r["object"]["action"].asString() == action &&
        (path.empty() || r["object"]["path"].asString() == path))
      out.push_back(r);
  return out;
}

}  // namespace e2e
