// The process-wide log: one output and a level threshold per named component.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "ustring.h"

class Logger {
 public:
  enum Type {
    ANDROID_LOGGER = 0,
    SYSLOG_LOGGER = 1,
    STDOUT_LOGGER = 2,
    STDERR_LOGGER = 3,
    FILE_LOGGER = 4,
  };
  enum Level {
    L_EMERG = 0,
    L_ALERT = 1,
    L_CRIT = 2,
    L_ERR = 3,
    L_WARNING = 4,
    L_NOTICE = 5,
    L_INFO = 6,
    L_DEBUG = 7,
  };

  // 0, or -1 when a file logger cannot be set up.
  static int Initialize(Type type, const ustring& log_path, const ustring& level_path,
                        int rotate_cnt);
  // Formats are UTF-8 printf formats: "[ERROR] file-op-win(%d): text\n".
  static void LogMsg(Level level, const ustring& component, const char* format, ...)
      __attribute__((format(printf, 3, 4)));
  static void LogMsg2(Level level, const ustring& component, const char* format, va_list args)
      __attribute__((format(printf, 3, 0)));
  static int Rotate();
  static void Destroy();

  // True when a message of this level and component would be written (saves building
  // expensive debug text). Takes no lock.
  static bool Enabled(Level level, const ustring& component);

 protected:
  // The thresholds in force: a map that never changes once published, so that a level is
  // looked up without the lock while a new start publishes the next one. Every map published
  // stays alive with the process (a few starts each), so a reader never holds a freed one.
  static std::atomic<const std::map<ustring, int>*> log_level;
  static std::vector<std::unique_ptr<const std::map<ustring, int>>> log_levels_published;
  static Type log_type;
  static FILE* log_fp;
  static int log_size;
  static int rotate_cnt;
  static ustring log_path;
  static pthread_mutex_t log_lock;

 private:
  static int OpenLogFile(const ustring& path, FILE** out);
  // Rotate, with `log_lock` held by the caller.
  static int RotateLocked();
  static int Threshold(const ustring& component);
  // The highest threshold of any component: a message above it is dropped without a look-up.
  static std::atomic<int> top_threshold;
};

extern "C" void LogMSG_c(int level, const char* component, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));
