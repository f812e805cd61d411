// The daemon's configuration, filled once from client.conf by the entry point.
#pragma once
#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "ustring.h"

class Settings {
 public:
  // The largest number of worker tasks the daemon runs; a larger worker_count is cut to it,
  // a negative one is taken as 0 (no worker task).
  static const uint32_t kMaxWorkerCount = 16;

  static Settings& getInstance();

  // Built with the defaults. The daemon uses the single instance; tests build their own.
  Settings();
  ~Settings();

  // 0, or -1 when the file cannot be read or holds a malformed line (nothing changes then).
  int loadConfigSettings(const ustring& path);

  ustring getPidFilePath();
  ustring getLogFilePath();
  ustring getLogLevelFilePath();
  ustring getCertPath();
  ustring getWorkDirName();
  ustring getFStatDbPath();
  ustring getFilterDbPath();
  ustring getHistoryDbPath();
  ustring getSystemFilterPath();
  ustring getSocketPath();
  ustring getUISocketPath();
  // The secret every request to the daemon carries; empty when the file gave none.
  ustring getIPCToken();
  // The secret of everything the daemon sends to the UI port (its port report and every
  // notice); never the request token, so a process that takes over the UI port learns
  // nothing that drives the daemon. Empty when the file gave none.
  ustring getNoticeToken();
  // 32 lower-case hex digits, as the UI makes them.
  static bool IsWellFormedToken(const ustring& token);
  // True when the file at this Windows path can be read by its group or by others.
  static bool IsReadableByOthers(const ustring& path);
  size_t getWorkerCount();
  int getUIPort();
  bool isForeground();

 private:
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  template <typename T>
  T getMember(const T& member) {
    pthread_mutex_lock(&lock);
    T copy = member;
    pthread_mutex_unlock(&lock);
    return copy;
  }

  ustring pid_file_path;
  ustring log_file_path;
  ustring log_level_file_path;
  ustring cert_path;
  ustring work_dir_name;
  ustring fstat_db_path;
  ustring filter_db_path;
  ustring history_db_path;
  ustring system_filter_path;
  size_t worker_count;
  ustring socket_path;
  ustring ui_socket_path;
  int32_t ui_port;
  bool is_foreground;
  ustring ipc_token;
  ustring notice_token;
  pthread_mutex_t lock;
};
