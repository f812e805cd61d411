// Starts the NAS simulator (nas_sim.py) as a child process and talks to its control
// port. One object per test; the simulator ends with it.
//
//   NasSim sim;
//   ASSERT_TRUE(sim.Start()) << sim.error();
//   sim.Script(SCMD_REQUEST_CONNECT, Obj({{"keepalives", 2}}));
//   ... connect a Channel to 127.0.0.1:sim.port() ...
//   Json::Value reqs = sim.Requests(SCMD_REQUEST_CONNECT);
#pragma once
#include <sys/types.h>

#include <json/json.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class NasSim {
 public:
  NasSim();
  ~NasSim();
  NasSim(const NasSim&) = delete;
  NasSim& operator=(const NasSim&) = delete;

  // Extra command-line arguments of nas_sim.py (e.g. "--pass-key", "--verbose").
  bool Start(const std::vector<std::string>& args = {});
  void Stop();
  bool running() const { return pid_ > 0; }

  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& foreign_cert_file() const { return foreign_cert_file_; }
  const std::string& dir() const { return dir_; }
  // What went wrong in the last failed call.
  const std::string& error() const { return error_; }

  // One control exchange. The answer holds "ok"; a broken control link gives
  // {"ok": false, "error": ...}.
  Json::Value Call(const Json::Value& request);

  // The next request of `cmd` is served by `behaviour` (keys of README.md: "reply",
  // "merge", "keepalives", "alive", "error", "hang", "drop", "truncate", "raw_hex",
  // "sections", "header_cmd", "no_tls", "persist", ...).
  bool Script(int cmd, const Json::Value& behaviour = Json::Value(Json::objectValue));
  bool ClearScripts();
  // Server settings: "build", "alive", "proto_version", "serial", "server_id", ...
  bool Set(const Json::Value& settings);
  // Accounts and views: "users", "sessions", "views" (each as AddView takes it).
  bool Model(const Json::Value& model);
  // Every request received so far (of one command when cmd >= 0), decoded.
  Json::Value Requests(int cmd = -1, bool clear = false);
  // Blocks (on the simulator's side) until at least `count` requests have been
  // received; returns them all, or null when the time ran out.
  Json::Value WaitRequests(size_t count, double timeout_seconds = 30);
  // Held requests are scripted hangs and long polls waiting for a change.
  bool WaitHangs(size_t count, double timeout_seconds = 30);
  // Until no more than `count` requests are held (a released or abandoned one ends).
  bool WaitHangsAtMost(size_t count, double timeout_seconds = 30);
  bool Release(int cmd = -1);
  // Ends every waiting long poll with the changes there are now (maybe none).
  bool ReleasePolls() { return Release(32); }
  // "connections", "tls_handshakes", "hangs", "polls" (held long polls), "requests",
  // "last_sync_id".
  Json::Value Status();

  // --- The NAS's shares (README.md, "Share model"). A view serves the folder on disk
  // `folder` (empty: one of the simulator's own); what the folder holds already becomes
  // its first content. Returns the folder, or "" on failure.
  std::string AddView(uint64_t view_id, uint64_t node_id, const std::string& remote_path,
                      const std::string& folder = "");
  bool RemoveView(uint64_t view_id);
  // Changes on the NAS side. Each takes the next sync id (a folder's contents and any
  // missing parents one each); the result is the NAS's last sync id after the change,
  // 0 when it failed (see error()). `mtime` < 0 keeps the time the file gets on disk;
  // `attrs` are record members merged over the defaults ("kestrova_acl", "share_priv",
  // "unix_perm", "exec_bit", "mac_attribute"), kept by later changes of the item.
  uint64_t CreateFile(uint64_t view_id, const std::string& path, const std::string& content,
                      int64_t mtime = -1, const Json::Value& attrs = Json::Value());
  uint64_t CreateFolder(uint64_t view_id, const std::string& path, int64_t mtime = -1,
                        const Json::Value& attrs = Json::Value());
  uint64_t ModifyFile(uint64_t view_id, const std::string& path, const std::string& content,
                      int64_t mtime = -1);
  // A change of time or attributes only (a file or a folder).
  uint64_t Touch(uint64_t view_id, const std::string& path, int64_t mtime = -1,
                 const Json::Value& attrs = Json::Value());
  // A removal of the old paths, then a creation of the new ones.
  uint64_t Rename(uint64_t view_id, const std::string& path, const std::string& to);
  uint64_t Remove(uint64_t view_id, const std::string& path);
  // Takes into the log what changed in the view's folder behind the simulator's back.
  uint64_t Scan(uint64_t view_id);
  uint64_t LastSyncId();
  // The view's items (path -> state) and its ids, folder and last sync id.
  Json::Value View(uint64_t view_id);
  // The logged changes after `since`, of one view or (view_id 0) of all.
  Json::Value Changes(uint64_t view_id = 0, uint64_t since = 0);
  // Every version `path` has had in the view, oldest first: {"sync_id", "is_dir", "mtime",
  // and for a file "hash", "size", "file_id", "content_path"} or {"sync_id", "is_removed"}.
  Json::Value Versions(uint64_t view_id, const std::string& path);
  // The contents of the path's file versions in that order (the store copy of each).
  std::vector<std::string> VersionContents(uint64_t view_id, const std::string& path);

  // --- The user as "pull_event" and "get_profile" report it.
  bool SetUser(uint32_t uid, const std::vector<uint64_t>& groups, bool is_admin);
  // The profile files, each one's bytes; "pull_event" lists their hashes.
  bool SetProfiles(const std::vector<std::string>& files);
  // Records per "pull_event" reply at most.
  bool SetPullBatch(size_t records);
  // Seconds between the keep-alives of a held long poll; 0 sends none.
  bool SetKeepAliveInterval(double seconds);

  // The simulator's digests of `content`: "md4" (the "hash" of a record), "md5" and
  // "profile_md5" (the "hash" of a profile file: its text with CR LF read as LF).
  Json::Value Digest(const std::string& content);

  // The simulator's own encoding of {"header": {...}, "sections": [[id, value], ...],
  // "object": ...}, as bytes.
  std::vector<uint8_t> Encode(const Json::Value& what);
  // The simulator's decoding of bytes: a header when `header`, then `sections`
  // sections, then one object when `object`; "rest_hex" holds what was left.
  Json::Value Decode(const std::vector<uint8_t>& bytes, bool header, int sections, bool object);

  static std::string Hex(const std::vector<uint8_t>& bytes);
  static std::vector<uint8_t> Unhex(const std::string& hex);
  // Builds a JSON object from pairs: Obj({{"keepalives", 2}, {"alive", 0}}).
  static Json::Value Obj(std::initializer_list<std::pair<const char*, Json::Value>> members);
  static Json::Value Parse(const std::string& text);

 private:
  bool ReadLine(int fd, std::string& buf, std::string& line, int timeout_ms);
  // A share-model change: the answer's last sync id, 0 on failure.
  uint64_t Change(Json::Value request);
  bool Fail(const std::string& what);

  pid_t pid_;
  int stdin_fd_;
  int stdout_fd_;
  int ctl_fd_;
  std::string stdout_buf_;
  std::string ctl_buf_;
  int port_;
  int control_port_;
  std::string ca_file_, cert_file_, foreign_cert_file_, dir_;
  std::string error_;
};
