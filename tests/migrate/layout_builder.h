// Writes the per-user data of any earlier release under drive C:, with its own SQL and its
// own file writes, from the data models of each release: the legacy folder under the roaming
// application data, the old layout directly under the per-user root (releases 4 to 13) and
// the current layout below root\data (14 and 15).
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace migfix {

struct Conn {
  int64_t id = 1;
  int conn_mode = 1;
  std::string server_name = "nas.example";
  std::string server_ip = "192.0.2.7";
  int server_port = 6690;
  std::string username = "ann";
  std::string jx_id = "JX1";
  std::string login = "login-text";  // the NAS login session column
  int linked = 1;
};

struct Sess {
  int64_t id = 1;
  int64_t conn_id = 1;
  std::string share_name = "home";
  int attribute = 2;  // bit 2: run by the daemon, 4: the open folder, 16: read-only
  std::string sync_folder = "C:\\Sync\\";  // as stored, with its trailing backslash
  int64_t view_id = 5;
  bool folder = true;     // the session's folder exists
  bool blacklist = true;  // its conf\blacklist.filter (with the other filter files)
  std::vector<std::pair<std::string, std::string>> files;  // more files, relative to its folder
};

struct Layout {
  // 0: neither old nor current layout; 4 to 13: the old layout; 14 and 15: the current one.
  int release = 14;
  int stored_release = -1;  // the release_version written, when it is not `release`
  bool release_key = true;  // write release_version at all
  bool sys_db = true;       // write the system database
  bool filter_db = true;
  bool history_db = true;   // the current layout's history database
  bool old_history_db = false;  // releases 4 to 13: db\history.sqlite, without update_cnt
  bool fingerprint = false; // release 15: connection_table has ssl_cert_fingerprint
  std::vector<Conn> connections{Conn{}};
  std::vector<Sess> sessions{Sess{}};
  std::vector<std::pair<std::string, std::string>> settings;  // more system_table keys
  std::vector<std::string> obsolete;  // entries of the root: folders, or files when the name has a '.'
  // The legacy folder under the roaming application data.
  bool legacy = false;
  enum LegacyConf { kConf, kConfOld, kNoConf } legacy_conf = kConf;
  bool legacy_version_row = false;
};

class Builder {
 public:
  // Asks the layer for the user's application-data folders (drive C: must be mapped).
  Builder();

  // Empty when everything was written, else what failed.
  std::string Write(const Layout& layout);

  // Windows and host forms of the per-user root and of the legacy folder.
  std::string RootWin() const { return root_win_; }
  std::string RootHost() const { return root_host_; }
  std::string LegacyWin() const { return legacy_win_; }
  std::string LegacyHost() const { return legacy_host_; }
  // The host path of a place below the root ("data/db/sys.sqlite").
  std::string Host(const std::string& rel) const { return root_host_ + "/" + rel; }
  // The Windows path of a place below the root, with '\' separators.
  std::string Win(const std::string& rel) const;

  // A session's folder below the root at a release ("session/1", "data/session/1").
  static std::string SessionRel(int release, int64_t id);

 private:
  std::string WriteSystemDb(const Layout& l, const std::string& path);
  std::string WriteEventDb(int release, const std::string& path);
  std::string WriteFilterDb(const Layout& l, const std::string& path);
  std::string WriteLegacy(const Layout& l);
  std::string WriteSession(const Layout& l, const Sess& s);
  std::string WriteAppConf();

  std::string root_win_, root_host_, legacy_win_, legacy_host_;
};

// Runs a script on a host file (made when missing); empty, or SQLite's message.
std::string ExecSql(const std::string& host_path, const std::string& sql);
// Each row's columns joined by '|', NULL as "NULL"; a failure as one row "error: ...".
std::vector<std::string> QuerySql(const std::string& host_path, const std::string& sql);

// Valid filter files, written with the filter writer.
std::string WriteBlackList(const std::string& host_path, const std::vector<std::string>& prefixes);
std::string WriteWhiteList(const std::string& host_path);
std::string WriteForceHashList(const std::string& host_path);

}  // namespace migfix
