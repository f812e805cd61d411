/*
 * Holds the daemon's settings behind one mutex, starting from built-in defaults.
 * loadConfigSettings() parses the file into a Config first and then overwrites just the fields
 * whose keys have a non-empty value, all in one locked stretch. The getters return copies made
 * under the same lock, so a caller never holds a reference into a field that a load may change.
 */
#include "settings.h"

#include <sys/stat.h>

#include <sstream>
#include <string>

#include "config.h"
#include "utility.h"
#include "win32.h"

namespace {

// Formatted extraction into an int that starts at 0: "1025abc" gives 1025, "abc" gives 0.
int32_t ToInt(const ustring& text) {
  std::istringstream in(text.c_str_utf8());
  int32_t value = 0;
  in >> value;
  return value;
}

}  // namespace

Settings& Settings::getInstance() {
  // Built on first use; the language makes this initialization thread-safe.
  static Settings instance;
  return instance;
}

Settings::Settings()
    : pid_file_path("/var/run/dravik.pid"),
      log_file_path("/var/log/dravik.log"),
      log_level_file_path("/var/log/dravik.debug"),
      cert_path(""),
      work_dir_name(".KestrovaWorkingDirectory"),
      fstat_db_path("/tmp/file-status.sqlite"),
      filter_db_path("/tmp/filter.sqlite"),
      history_db_path("/tmp/history.sqlite"),
      system_filter_path("/tmp/filter"),
      worker_count(3),
      socket_path(""),
      ui_socket_path(""),
      ui_port(1024),
      is_foreground(false),
      ipc_token(""),
      notice_token("") {
  pthread_mutex_init(&lock, nullptr);
}

Settings::~Settings() { pthread_mutex_destroy(&lock); }

int Settings::loadConfigSettings(const ustring& path) {
  pthread_mutex_lock(&lock);
  Config cfg;
  // Tested before any field is written, so a failed read leaves the current values in place. This
  // early return has to unlock by hand.
  if (cfg.read(path) < 0) {
    pthread_mutex_unlock(&lock);
    return -1;
  }
  // Ties a key to the member it fills; a further plain string setting needs just a row in a table.
  struct PathKey {
    const char* key;
    ustring* field;
  };
  const PathKey before[] = {
      {"history_db_path", &history_db_path},
      {"fstat_db_path", &fstat_db_path},
      {"filter_db_path", &filter_db_path},
      {"system_filter_path", &system_filter_path},
      {"pid_file_path", &pid_file_path},
      {"log_file_path", &log_file_path},
      {"log_level_file_path", &log_level_file_path},
      {"cert_path", &cert_path},
      {"work_dir_name", &work_dir_name},
  };
  for (const PathKey& k : before) {
    const ustring& v = cfg[k.key];
    // An empty value counts as absent, so the file can replace a default but cannot blank it.
    if (!v.empty()) *k.field = v;
  }
  {
    const ustring& v = cfg["worker_count"];
    if (!v.empty()) {
      int32_t n = ToInt(v);
      // Comes before the cast below, which would turn -1 into 4294967295 and so into 16 workers
      // instead of none. A value of 40 becomes 16, and text without a number gives 0.
      if (n < 0) n = 0;
      if (static_cast<uint32_t>(n) > kMaxWorkerCount) n = kMaxWorkerCount;
      worker_count = static_cast<size_t>(n);
    }
  }
  const PathKey after[] = {
      {"socket_path", &socket_path},
      {"ui_socket_path", &ui_socket_path},
  };
  for (const PathKey& k : after) {
    const ustring& v = cfg[k.key];
    if (!v.empty()) *k.field = v;
  }
  {
    const ustring& v = cfg["ui_port"];
    if (!v.empty()) ui_port = ToInt(v);
  }
  {
    const ustring& v = cfg["is_foreground"];
    // Only the exact text "true" switches it on; "True" or "1" sets it to false.
    if (!v.empty()) is_foreground = (v == ustring("true"));
  }
  {
    const ustring& v = cfg["ipc_token"];
    if (!v.empty()) ipc_token = v;
  }
  {
    const ustring& v = cfg["notice_token"];
    if (!v.empty()) notice_token = v;
  }
  pthread_mutex_unlock(&lock);
  return 0;
}

// The member goes to getMember() by reference, so it is first read once the lock is held. The
// string getters below work the same way.
ustring Settings::getPidFilePath() { return getMember(pid_file_path); }
ustring Settings::getLogFilePath() { return getMember(log_file_path); }
ustring Settings::getLogLevelFilePath() { return getMember(log_level_file_path); }
ustring Settings::getCertPath() { return getMember(cert_path); }
ustring Settings::getWorkDirName() { return getMember(work_dir_name); }
ustring Settings::getFStatDbPath() { return getMember(fstat_db_path); }
ustring Settings::getFilterDbPath() { return getMember(filter_db_path); }
ustring Settings::getHistoryDbPath() { return getMember(history_db_path); }
ustring Settings::getSystemFilterPath() { return getMember(system_filter_path); }
ustring Settings::getSocketPath() { return getMember(socket_path); }
ustring Settings::getUISocketPath() { return getMember(ui_socket_path); }
ustring Settings::getIPCToken() { return getMember(ipc_token); }
ustring Settings::getNoticeToken() { return getMember(notice_token); }

// The leading :: selects the free function; without it this method would call itself without end.
bool Settings::IsWellFormedToken(const ustring& token) { return ::IsWellFormedToken(token); }

bool Settings::IsReadableByOthers(const ustring& path) {
  std::string host;
  struct stat st;
  // False also covers a path that cannot be converted or a file that cannot be examined, so it
  // does not prove that the file is private.
  if (!w32::WindowsToHost(path.c_str(), host) || stat(host.c_str(), &st) != 0) return false;
  // Either bit is enough: mode 0640 gives true, 0600 gives false.
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Between 0 and kMaxWorkerCount, as the default is 3 and a loaded value is clamped.
size_t Settings::getWorkerCount() {
  pthread_mutex_lock(&lock);
  size_t n = worker_count;
  pthread_mutex_unlock(&lock);
  return n;
}

int Settings::getUIPort() {
  pthread_mutex_lock(&lock);
  int n = ui_port;
  pthread_mutex_unlock(&lock);
  return n;
}

bool Settings::isForeground() {
  pthread_mutex_lock(&lock);
  bool b = is_foreground;
  pthread_mutex_unlock(&lock);
  return b;
}
