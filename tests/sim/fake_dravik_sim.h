// The fake daemon (fake_dravik.py) for the tray's daemon-manager tests. The tray starts it
// itself, as R/app/bin/dravik.exe; this helper installs it there, gives it its behaviour
// through the environment that the tray's child inherits, reads what each run recorded and
// talks to a run's control port. README-fake-dravik.md has the details.
//
//   FakeDravik fake;                         // before any thread: it sets two variables
//   ASSERT_TRUE(fake.Install(root_host)) << fake.error();
//   fake.SetScript(FakeDravik::Obj({{"errors", FakeDravik::Obj({{"link", "no"}})}}));
//   ... the tray starts dravik.exe ...
//   Json::Value run = fake.WaitRun([](const Json::Value& r) { return r["state"] == "running"; });
//   fake.Notify(run, FakeDravik::Obj({{"notify", "recent_file"}}));
#pragma once
#include <json/json.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class FakeDravik {
 public:
  FakeDravik();
  // Ends every run still alive (through its control port, else by its pid) and removes the
  // records.
  ~FakeDravik();
  FakeDravik(const FakeDravik&) = delete;
  FakeDravik& operator=(const FakeDravik&) = delete;

  // Writes <root_host>/app/bin/dravik.exe (a "#!" script that runs fake_dravik.py) and sets
  // FAKE_DRAVIK_DIR and FAKE_DRAVIK_SCRIPT in this process's environment.
  bool Install(const std::string& root_host);
  const std::string& program() const { return program_; }
  const std::string& records_dir() const { return dir_; }
  const std::string& error() const { return error_; }

  // The behaviour of the runs started from now on (keys: README-fake-dravik.md).
  bool SetScript(const Json::Value& script);

  // Every run's records, in the order they were started.
  std::vector<Json::Value> Runs();
  // The last run's records; null when none started.
  Json::Value LastRun();
  // Polls the runs (every 10 ms, at most `timeout_ms`) until the last one satisfies `ok`;
  // its records, or null.
  Json::Value WaitRun(const std::function<bool(const Json::Value&)>& ok, int timeout_ms = 30000);
  // Until the last run has recorded `count` requests; its records, or null.
  Json::Value WaitRequests(size_t count, int timeout_ms = 30000);

  // One exchange with a run's control port; {"ok": false, "error": ...} when it cannot.
  Json::Value Call(const Json::Value& run, Json::Value request);
  // Changes the live run's script (members replaced).
  bool UpdateScript(const Json::Value& run, const Json::Value& script);
  // Pushes `notice` to the UI port with the run's notice token; `token` other than null
  // replaces it ("" for none at all).
  bool Notify(const Json::Value& run, const Json::Value& notice,
              const Json::Value& token = Json::Value());
  // The run ends at once with `code`.
  bool Exit(const Json::Value& run, int code);

  static Json::Value Obj(std::initializer_list<std::pair<const char*, Json::Value>> members);
  static Json::Value Parse(const std::string& text);

 private:
  bool Fail(const std::string& what);

  std::string dir_;
  std::string program_;
  std::string script_path_;
  std::string error_;
};
