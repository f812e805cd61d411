// dravik.exe keeping a folder in sync with the NAS simulator, driven as the tray drives it:
// the link sequence, then the actions of each scenario, each row waiting for its state on
// both sides with a deadline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "fake_ui.h"
#include "nas_sim.h"

namespace {

namespace fs = std::filesystem;
using fake_ui::Value;

const char kToken[] = "3c5e7a9b1d2f4a6c8e0b2d4f6a8c0e1f";
const char kNoticeToken[] = "9f8e7d6c5b4a39281706f5e4d3c2b1a0";
const char kSession[] = "e2e-session-token";
const uint64_t kView = 7;
const uint64_t kNode = 3;

// Path (relative, "/"-separated) -> "D" for a folder, else the file's bytes.
typedef std::map<std::string, std::string> Tree;

// A folder that changes while it is read gives a tree that equals no other (it names the
// folder), so a poll reads it again.
Tree ReadOnce(const std::string& root);
Tree Read(const std::string& root) {
  try {
    return ReadOnce(root);
  } catch (const fs::filesystem_error&) {
    return Tree{{"?", "changed while read: " + root}};
  }
}

Tree ReadOnce(const std::string& root) {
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

std::string Show(const Tree& t) {
  std::string out;
  for (const auto& kv : t) out += kv.first + "=" + kv.second.substr(0, 40) + "\n";
  return out;
}

void Write(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Polls `cond` until it holds, a bounded wait; no fixed sleep.
bool Eventually(const std::function<bool()>& cond, int seconds = 60) {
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
      if (dir.exists("daemon.log"))
        fs::copy_file(dir.file("daemon.log"),
                      fs::path(keep) / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".log"),
                      fs::copy_options::overwrite_existing);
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
  Value Ask(const Value& request) {
    std::string raw;
    if (!fake_ui::Exchange(port, request, raw)) return Value("no exchange");
    Value reply;
    size_t pos = 0;
    if (!fake_ui::Decode(raw, pos, reply) || pos != raw.size()) return Value("malformed");
    return reply;
  }
  std::string AskText(std::initializer_list<std::pair<const char*, Value>> members) {
    return Ask(Request(members)).str();
  }

  // What the tray sends once it has started dravik: link, the connection, the session and
  // its resume.
  void Link() {
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "link"}}));
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "link_connection"},
                                            {"connection_id", 1},
                                            {"server_ip", "127.0.0.1"},
                                            {"server_port", sim.port()},
                                            {"session", kSession},
                                            {"username", "alice"},
                                            {"computer_name", "DESK"},
                                            {"package_version", 3400}}));
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "add_session"},
                                            {"connection_id", 1},
                                            {"session_id", 1},
                                            {"view_id", static_cast<int>(kView)},
                                            {"node_id", static_cast<int>(kNode)},
                                            {"remote_path", "/Sync"},
                                            {"share_name", "Sync"},
                                            {"config_path", dir.win("conf1")},
                                            {"sync_folder", dir.win("sync")}}));
    ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "resume"}, {"session_id", 1}}));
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
  std::string share;
  std::string local;
};

TEST_F(SyncE2ETest, FirstSync) {
  FirstSync();
  EXPECT_EQ("connected", ConnectionStatus());
  EXPECT_EQ("F:charlie", Read(local)["/docs/deep/c.txt"]);
}

TEST_F(SyncE2ETest, LocalChangesReachTheShare) {
  FirstSync();
  Write(local + "/new.txt", "created here");
  fs::create_directories(local + "/made/inner");
  Write(local + "/made/inner/x.txt", "inner file");
  Write(local + "/a.txt", "alpha changed locally");
  EXPECT_TRUE(SidesEqual()) << Failures();
}

// A local removal (a rename's old path too) waits for the forced download of the removal's
// check, which the workers do not carry out yet.
TEST_F(SyncE2ETest, LocalRenamesAndRemovalsReachTheShare) {
  FirstSync();
  fs::rename(local + "/docs/b.txt", local + "/docs/renamed.txt");
  fs::remove_all(local + "/docs/deep");
  EXPECT_TRUE(SidesEqual()) << Failures();
}

TEST_F(SyncE2ETest, NasChangesReachTheFolder) {
  FirstSync();
  ASSERT_NE(0u, sim.CreateFile(kView, "/fromnas.txt", "made on the NAS")) << sim.error();
  ASSERT_NE(0u, sim.CreateFolder(kView, "/nasdir/sub")) << sim.error();
  ASSERT_NE(0u, sim.ModifyFile(kView, "/a.txt", "alpha changed on the NAS")) << sim.error();
  ASSERT_NE(0u, sim.Rename(kView, "/docs/b.txt", "/docs/b2.txt")) << sim.error();
  ASSERT_NE(0u, sim.Remove(kView, "/docs/deep")) << sim.error();
  EXPECT_TRUE(SidesEqual()) << Failures();
  EXPECT_EQ("F:alpha changed on the NAS", Read(local)["/a.txt"]);
}

TEST_F(SyncE2ETest, NothingMovesWhilePausedAndResumeCatchesUp) {
  FirstSync();
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "pause"}, {"session_id", 1}}));
  EXPECT_EQ("pause", SessionStatus());
  ASSERT_NE(0u, sim.CreateFile(kView, "/while-paused.txt", "nas side")) << sim.error();
  Write(local + "/local-paused.txt", "local side");
  // Neither change is carried over while the session is paused (a bounded look).
  const Tree before_share = Read(share);
  EXPECT_FALSE(Eventually([&] { return Read(local).count("/while-paused.txt") != 0; }, 3));
  EXPECT_EQ(0u, Read(share).count("/local-paused.txt"));
  EXPECT_EQ(before_share, Read(share));

  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "resume"}, {"session_id", 1}}));
  EXPECT_TRUE(SidesEqual()) << Failures();
  EXPECT_EQ("F:nas side", Read(local)["/while-paused.txt"]);
  EXPECT_EQ("F:local side", Read(share)["/local-paused.txt"]);
}

// A read-only session keeps local changes local; made read-write again, it uploads them.
TEST_F(SyncE2ETest, ReadOnlyKeepsLocalChangesUntilReadWrite) {
  FirstSync();
  ASSERT_EQ("{\"ack\": \"ok\"}",
            AskText({{"action", "reload_session"}, {"session_id", 1}, {"read_only", 1}}));
  Write(local + "/kept-local.txt", "not yet");
  EXPECT_FALSE(Eventually([&] { return Read(share).count("/kept-local.txt") != 0; }, 3));
  ASSERT_EQ("{\"ack\": \"ok\"}",
            AskText({{"action", "reload_session"}, {"session_id", 1}, {"read_only", 0}}));
  EXPECT_TRUE(Eventually([&] { return Read(share)["/kept-local.txt"] == "F:not yet"; })) << Failures();
}

// Records that would leave the sync folder are refused; the rest of the reply is applied.
TEST_F(SyncE2ETest, PathsFromTheNasStayInsideTheFolder) {
  FirstSync();
  Json::Value records(Json::arrayValue);
  for (const char* p : {"/../outside.txt", "/a/../../x"}) {
    Json::Value r(Json::objectValue);
    r["path"] = p;
    r["is_dir"] = 0;
    r["is_removed"] = 0;
    r["sync_id"] = 900;
    r["max_id"] = 900;
    Json::Value file(Json::objectValue);
    file["hash"] = "00000000000000000000000000000000";
    file["size"] = 3;
    r["file"] = file;
    records.append(r);
  }
  ASSERT_TRUE(sim.Script(31, NasSim::Obj({{"records", records}})));
  ASSERT_NE(0u, sim.CreateFile(kView, "/good.txt", "applied")) << sim.error();
  EXPECT_TRUE(Eventually([&] { return Read(local)["/good.txt"] == "F:applied"; })) << Failures();
  EXPECT_FALSE(fs::exists(dir.file("outside.txt")));
  EXPECT_FALSE(fs::exists(dir.file("x")));
  EXPECT_FALSE(fs::exists(fs::path(dir.host()).parent_path() / "outside.txt"));
}

TEST_F(SyncE2ETest, RemovalEndsSyncingAndStopExitsCleanly) {
  FirstSync();
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "pause"}, {"connection_id", 0}}));
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "remove_session"}, {"session_id", 1}}));
  ASSERT_EQ("{\"ack\": \"ok\"}", AskText({{"action", "unlink_connection"}, {"connection_id", 0}}));
  EXPECT_EQ("none", SessionStatus());
  Write(local + "/after-removal.txt", "stays here");
  ASSERT_NE(0u, sim.CreateFile(kView, "/nas-after.txt", "stays there")) << sim.error();
  EXPECT_FALSE(Eventually([&] { return Read(share).count("/after-removal.txt") != 0 ||
                                       Read(local).count("/nas-after.txt") != 0; },
                          3));
  std::string raw;
  ASSERT_TRUE(fake_ui::Exchange(port, Request({{"action", "stop"}}), raw));
  EXPECT_EQ(0, daemon->wait());
  EXPECT_FALSE(dir.exists("daemon.pid"));
}

}  // namespace
