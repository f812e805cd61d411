/*
 * Runs the shell command program as a child process and checks its exit code, its output and the
 * messages it sends to the tray's port. The fixture gives each test its own drive C, handed to the
 * child in WIN32_DRIVE_C, with the client.conf that names the port and the token. A recorder on a
 * loopback port takes the tray's place and keeps the decoded messages in a list under a mutex. A
 * test writes the config, runs the child and then calls Drain(), which returns what arrived and
 * empties the list for the next run.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_run.h"
#include "config.h"
#include "ipc_value.h"
#include "loopback.h"
#include "loopback_listener.h"
#include "refused_port.h"
#include "win32.h"

namespace {

// An empty tag that makes this BasicValue a type of its own.
struct ShellTag {};
using Value = testipc::BasicValue<ShellTag>;

// 32 lower-case hex digits. The table's bad tokens each break one part of that form: the digits,
// the case or the length.
const char* kToken = "0123456789abcdef0123456789abcdef";

// The tray's port as a recorder: each connection read to its end and decoded.
class FakeTray {
 public:
  FakeTray()
      : listener_([this](int fd) {
          // A sender that keeps its connection open ends the read loop after 5 s of silence, so it
          // cannot hold up the connections behind it for good.
          timeval tv{5, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          std::string bytes;
          char buf[4096];
          ssize_t n;
          while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
          close(fd);
          Value v;
          // Bytes that do not decode are recorded as well. They then fail the test's comparison
          // instead of passing for "nothing was sent".
          if (testipc::Decode(bytes, v) != 1) v = Value("undecodable");
          std::lock_guard<std::mutex> g(mu_);
          got_.push_back(v);
        }) {}
  int port() const { return listener_.port(); }
  // What came before a marker that the test sends itself: the port takes connections in
  // order, so once the marker is in, so is everything the child sent.
  std::vector<Value> Drain() {
    int s = testsupport::ConnectLoopback(port());
    if (s >= 0) {
      std::string m = testipc::Encode(Value::Of({{"marker", 1}}));
      EXPECT_EQ(write(s, m.data(), m.size()), static_cast<ssize_t>(m.size()));
      close(s);
    }
    // Longer than the 5 s receive time-out, so a connection left open ahead of the marker can run
    // out first and still be recorded.
    int64_t deadline = testsupport::NowMs() + 10000;
    for (;;) {
      {
        // Held for this block only, so that the listener can add a message during the sleep below.
        std::lock_guard<std::mutex> g(mu_);
        for (size_t k = 0; k < got_.size(); ++k) {
          if (got_[k].has("marker")) {
            std::vector<Value> before(got_.begin(), got_.begin() + static_cast<long>(k));
            // Drops the marker along with the messages: a list of A and marker returns A and
            // leaves nothing for the next row.
            got_.clear();
            return before;
          }
        }
      }
      if (testsupport::NowMs() > deadline) {
        ADD_FAILURE() << "the marker never arrived";
        return {};
      }
      usleep(1000);
    }
  }

 private:
  std::mutex mu_;
  std::vector<Value> got_;
  // Declared last, so it is built after the mutex and the list that its callback uses, and
  // destroyed before them.
  testsupport::LoopbackListener listener_;
};

// mkdtemp() writes the name into its argument, hence the local array. A failure gives an empty
// string, which SetUp() checks for.
std::string Mkdtemp() {
  char t[] = "/tmp/shellcmd_test_XXXXXX";
  return mkdtemp(t) ? std::string(t) : std::string();
}

class ShellCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_c_ = Mkdtemp();
    ASSERT_FALSE(drive_c_.empty());
    WCHAR folder[MAX_PATH] = {0};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder), S_OK);
    // "C:\Users\<user>\AppData\Local" as the child sees it, on this test's own drive C.
    std::string rel = w32::Utf16ToUtf8(folder).substr(2);
    for (char& c : rel) c = c == '\\' ? '/' : c;
    root_ = drive_c_ + rel + "/Tessary";
    ASSERT_EQ(system(("mkdir -p '" + root_ + "/data/config'").c_str()), 0);
  }
  void TearDown() override { system(("rm -rf '" + drive_c_ + "'").c_str()); }

  void WriteConf(const std::vector<std::pair<std::string, std::string>>& keys) {
    Config cfg;
    for (const auto& kv : keys) cfg[ustring(kv.first)] = ustring(kv.second);
    ASSERT_EQ(cfg.write(ustring(w32::HostToWindowsUtf8(root_ + "/data/config/client.conf"))), 0);
  }
  // A file on the child's drive C; its Windows path.
  std::string MakeFileOnC(const std::string& rel) {
    // Takes forward slashes: "Users/a.txt" gives "C:\Users\a.txt". The name goes into a shell
    // command in single quotes, so it must not hold one itself.
    std::string host = drive_c_ + "/" + rel;
    system(("mkdir -p \"$(dirname '" + host + "')\"").c_str());
    std::ofstream(host) << "x";
    std::string win = "C:\\" + rel;
    for (char& c : win) c = c == '/' ? '\\' : c;
    return win;
  }
  testsupport::ChildResult Run(const std::vector<std::string>& args) {
    // The first argument is the program's own path, which the usage line repeats.
    std::vector<std::string> all = {SHELLCMD_EXE};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::RunChild(SHELLCMD_EXE, all, {{"WIN32_DRIVE_C", drive_c_}});
  }

  std::string drive_c_, root_;
  FakeTray tray_;
};

struct Row {
  const char* name;
  std::vector<std::string> args;
  enum { NONE, NO_PORT, DEAD_PORT, TRAY } port;
  // An empty string writes a client.conf without the notice_token key.
  const char* token;  // nullptr: no client.conf at all
  bool sends;
  std::string path;  // what "path" must hold when it sends
  int exit_code;
};

TEST_F(ShellCmd, SendsTheCommandWithTheTokenOrNothing) {
  std::string mixed = MakeFileOnC("Users/Data Dir/Report.TXT");
  // The same file as above in other letter case. The child has to send the spelling on the disk,
  // so the row expects `mixed`.
  std::string mixed_given = "C:\\users\\data dir\\REPORT.txt";
  std::string intl = MakeFileOnC("Users/\xc3\xa9l\xc3\xa8ve/\xe6\x97\xa5\xe6\x9c\xac \xe2\x82\xac.txt");
  // Outside the child's drive C, so the host root Z: holds it.
  std::string host_dir = Mkdtemp();
  std::string host_file = host_dir + "/x";
  system(("mkdir -p '" + host_dir + "'").c_str());
  std::ofstream(host_file) << "x";
  std::string host_file_win = w32::HostToWindowsUtf8(host_file);
  ASSERT_EQ(host_file_win.compare(0, 3, "Z:\\"), 0) << host_file_win;
  testsupport::RefusedPort dead;
  // Removes the folder also when an ASSERT leaves the test early.
  struct Cleanup {
    std::string d;
    ~Cleanup() { system(("rm -rf '" + d + "'").c_str()); }
  } cleanup{host_dir};

  const Row rows[] = {
      {"only a command", {"list_version"}, Row::TRAY, kToken, false, "", 0},
      {"no client.conf", {"list_version", mixed}, Row::TRAY, nullptr, false, "", 255},
      {"client.conf without ui_port", {"list_version", mixed}, Row::NO_PORT, kToken, false, "", 0},
      {"port of no listener", {"share_link", mixed}, Row::DEAD_PORT, kToken, false, "", 0},
      {"a file in another case", {"list_version", mixed_given}, Row::TRAY, kToken, true, mixed, 0},
      {"further arguments", {"share_link", mixed, "extra", "more"}, Row::TRAY, kToken, true, mixed, 0},
      {"non-ASCII path", {"share_link", intl}, Row::TRAY, kToken, true, intl, 0},
      {"missing path", {"share_link", "C:\\no such\\f\xc3\xa9.txt"}, Row::TRAY, kToken, true,
       "C:\\no such\\f\xc3\xa9.txt", 0},
      {"quotes and blanks", {"share_link", "C:\\a \"b\" \\c\\ "}, Row::TRAY, kToken, true,
       "C:\\a \"b\" \\c\\ ", 0},
      {"host path", {"list_version", host_file}, Row::TRAY, kToken, true, host_file_win, 0},
      {"missing host path", {"list_version", "/home/u/x"}, Row::TRAY, kToken, true, "Z:\\home\\u\\x", 0},
      {"token missing", {"share_link", mixed}, Row::TRAY, "", false, "", 255},
      {"token XYZ", {"share_link", mixed}, Row::TRAY, "XYZ", false, "", 255},
      {"token in upper case", {"share_link", mixed}, Row::TRAY, "0123456789ABCDEF0123456789ABCDEF",
       false, "", 255},
      {"token one digit long", {"share_link", mixed}, Row::TRAY, "0123456789abcdef0123456789abcdef0",
       false, "", 255},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts without a config; otherwise the row that has none would find the one before
    // it.
    unlink((root_ + "/data/config/client.conf").c_str());
    // Also the number expected in the child's output. It is 0 where the config names no port.
    int port = row.port == Row::TRAY ? tray_.port() : row.port == Row::DEAD_PORT ? dead.port() : 0;
    if (row.token != nullptr) {
      std::vector<std::pair<std::string, std::string>> keys;
      if (row.port != Row::NO_PORT) keys.push_back({"ui_port", std::to_string(port)});
      if (*row.token) keys.push_back({"notice_token", row.token});
      WriteConf(keys);
    } else {
      port = 0;
    }
    testsupport::ChildResult r = Run(row.args);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, row.exit_code);
    // Drained for each row, also where nothing may be sent: the marker proves the silence without
    // a fixed wait.
    std::vector<Value> got = tray_.Drain();
    if (row.args.size() < 2) {
      EXPECT_EQ(r.out, std::string("useage: ") + SHELLCMD_EXE + " <command> <file path>");
    } else if (row.sends) {
      EXPECT_EQ(r.out, "");
    } else {
      // The port is printed whenever nothing was sent, with exit code 0 as well as 255.
      EXPECT_EQ(r.out, "port: " + std::to_string(port));
    }
    EXPECT_EQ(r.out.find(kToken), std::string::npos);
    if (!row.sends) {
      EXPECT_TRUE(got.empty()) << got[0].str();
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    // The whole message is compared as text, so an additional key fails the row too.
    Value want = Value::Of({{"action", row.args[0]}, {"path", row.path}, {"notice_token", kToken}});
    EXPECT_EQ(got[0].str(), want.str());
  }
}

// The number has to be the whole text: "12ab" does not count as 12, and twenty nines, too large
// for 64 bits, do not wrap to some other port. The child then ends with 0 and sends nothing.
TEST_F(ShellCmd, PortThatIsNoNumberCountsAsZero) {
  for (const char* text : {"12ab", "abc", "", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    WriteConf({{"ui_port", text}, {"notice_token", kToken}});
    testsupport::ChildResult r = Run({"share_link", "C:\\x"});
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "port: 0");
    EXPECT_TRUE(tray_.Drain().empty());
  }
}

}  // namespace
