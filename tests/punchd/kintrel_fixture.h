// What the tests of kintrel need: a per-user root of their own (mapped as drive T:), the
// program started in it, and a small control client that reads the port and the token from
// the port file and sends through the system's IPC sender.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_ui.h"
#include "ipc.h"
#include "loopback.h"
#include "pobject.h"

namespace kintrel_test {

// The port file's two lines; port -1 while the file is missing or not whole.
struct PortFile {
  int port = -1;
  std::string token;
};

inline PortFile ParsePortFile(const std::string& text) {
  PortFile f;
  size_t eol = text.find("\r\n");
  if (eol == std::string::npos || eol == 0 || text.size() != eol + 2 + 32) return f;
  for (size_t i = 0; i < eol; ++i)
    if (text[i] < '0' || text[i] > '9') return f;
  for (size_t i = eol + 2; i < text.size(); ++i) {
    char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return f;
  }
  f.port = std::atoi(text.substr(0, eol).c_str());
  f.token = text.substr(eol + 2);
  return f;
}

// A per-user root: log, data/config, app/conf and app/log_template, with every component of
// the daemon logging down to debug lines.
class Root {
 public:
  Root() : dir('T') {
    for (const char* d : {"log", "data", "data/config", "app", "app/conf", "app/log_template"})
      mkdir(dir.file(d).c_str(), 0700);
    dir.write("app/log_template/syncfolder_c.debug", "punchd=7\nipc=7\n");
  }
  void WriteServices(const std::string& text) { dir.write("app/conf/services.conf", text); }
  std::string LogText() const { return dir.read("log/kintrel.log"); }
  std::string PortFileText() const { return dir.read("data/config/kintrel.port"); }
  PortFile ReadPortFile() const { return ParsePortFile(PortFileText()); }
  std::string PortPath() const { return dir.file("data/config/kintrel.port"); }
  std::string PidPath() const { return dir.file("kintrel.pid"); }
  // The options as the tray gives them, but as host paths (the program turns them into
  // their Windows form).
  std::vector<std::string> Options() const {
    return {"--log_folder", dir.file("log"), "--info_folder", dir.host()};
  }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", dir.host()}, {"WIN32_DRIVE_T", dir.host()}};
  }

  fake_ui::TempDir dir;
};

// Polls `done` up to `ms`; true once it held.
template <typename F>
bool WaitFor(F done, int ms = fake_ui::kWaitMs) {
  const int64_t end = testsupport::NowMs() + ms;
  for (;;) {
    if (done()) return true;
    if (testsupport::NowMs() > end) return false;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// kintrel.exe running in a root; the port file read once it is whole.
class Daemon {
 public:
  explicit Daemon(const Root& root)
      : root_(root), process_(KINTREL_EXE, root.Options(), root.Env()) {}
  // False when the port file (with this process's pid in the pid file) did not show up.
  // `earlier`: the port file of a daemon that still runs in the same folder, which this
  // one overwrites after its pid file.
  bool WaitReady(const std::string& earlier = "") {
    return WaitFor([&] {
      const std::string text = root_.PortFileText();
      if (!earlier.empty() && text == earlier) return false;
      PortFile f = kintrel_test::ParsePortFile(text);
      if (f.port < 0) return false;
      if (root_.dir.read("kintrel.pid") != std::to_string(process_.pid()) + "\r\n") return false;
      file_ = f;
      return true;
    });
  }
  const PortFile& port_file() const { return file_; }
  int port() const { return file_.port; }
  fake_ui::Process& process() { return process_; }

 private:
  const Root& root_;
  fake_ui::Process process_;
  PortFile file_;
};

// One request through the IPC sender, with the token; 0 and the reply, or -1.
inline int Ask(const PortFile& f, const PObject& request, PObject& reply) {
  IPCSender sender;
  sender.setToken(f.token);
  if (sender.connect(f.port) != 0) return -1;
  return sender.send(request, true, reply);
}

inline PObject Request(const char* action) {
  PObject r;
  r["action"] = action;
  return r;
}

inline PObject Request(const char* action, const char* server_id) {
  PObject r = Request(action);
  r["server_id"] = server_id;
  return r;
}

// "GetStatus" of an ID: its status code, or -100 when no reply came.
inline int StatusOf(const PortFile& f, const char* id, PObject* reply_out = nullptr) {
  PObject reply;
  if (Ask(f, Request("GetStatus", id), reply) != 0) return -100;
  if (reply_out) *reply_out = reply;
  const PObject& r = reply;
  return static_cast<int>(r["status_code"].asInt64());
}

// The request sent raw (the tests' own codec), without the sender: what came back before
// the daemon closed the connection ("" when nothing did); false when no exchange happened.
inline bool Exchange(int port, const fake_ui::Value& request, std::string& raw) {
  return fake_ui::Exchange(port, request, raw);
}

}  // namespace kintrel_test
