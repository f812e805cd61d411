#include "logger.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <time.h>

#include "config.h"
#include "win32.h"

std::atomic<const std::map<ustring, int>*> Logger::log_level{nullptr};
std::vector<std::unique_ptr<const std::map<ustring, int>>> Logger::log_levels_published;
Logger::Type Logger::log_type = Logger::STDOUT_LOGGER;
FILE* Logger::log_fp = stderr;
int Logger::log_size = -1;
int Logger::rotate_cnt = 50;
ustring Logger::log_path;
pthread_mutex_t Logger::log_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> Logger::top_threshold{4};

namespace {
const int kRotateAt = 0x100000;
const int kDefaultThreshold = Logger::L_WARNING;
}  // namespace

int Logger::OpenLogFile(const ustring& path, FILE** out) {
  FILE* fp = _wfopen(path.c_str(), u"a");
  if (!fp) return -1;
  // Debug lines name synced files: the log is its owner's only, as the data folder is.
  w32::RestrictToOwner(fp);
  // Child processes must not inherit the log file.
  SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(fp))), HANDLE_FLAG_INHERIT,
                       0);
  *out = fp;
  return 0;
}

namespace {

// The stream a logger of the type writes to, or null for the system log.
FILE* StandardStream(Logger::Type type) {
  switch (type) {
    case Logger::SYSLOG_LOGGER:
      return nullptr;
    case Logger::STDERR_LOGGER:
      return stderr;
    default:
      return stdout;
  }
}

bool IsOwnStream(FILE* fp) { return fp && fp != stdout && fp != stderr; }

}  // namespace

int Logger::Initialize(Type type, const ustring& path, const ustring& level_path, int count) {
  // The files are read and opened before the lock; threads that log meanwhile go on with
  // the old stream and thresholds, then see the new ones whole.
  std::map<ustring, int> levels;
  levels[ustring("default_component")] = kDefaultThreshold;
  if (!level_path.empty()) {
    Config cfg;
    cfg.read(level_path);
    for (auto& kv : cfg) {
      std::istringstream in(kv.second.c_str_utf8());
      int v = 0;
      in >> v;
      if (in.fail()) v = 0;
      levels[kv.first] = v;
    }
  }
  FILE* fp = StandardStream(type);
  if (type == FILE_LOGGER && (path.empty() || OpenLogFile(path, &fp) != 0)) fp = nullptr;

  pthread_mutex_lock(&log_lock);
  // Thresholds of an earlier start stay unless the new level file names them again.
  const std::map<ustring, int>* before = log_level.load(std::memory_order_acquire);
  std::unique_ptr<std::map<ustring, int>> next(new std::map<ustring, int>(before ? *before : levels));
  for (const auto& kv : levels) (*next)[kv.first] = kv.second;
  int top = kDefaultThreshold;
  for (const auto& kv : *next) top = std::max(top, kv.second);
  log_level.store(next.get(), std::memory_order_release);
  log_levels_published.emplace_back(std::move(next));
  top_threshold.store(top, std::memory_order_release);
  int rc = 0;
  if (type == FILE_LOGGER && !fp) {
    // As before, a file logger that cannot start leaves the output where it was.
    log_type = type;
    rc = -1;
  } else {
    // A file of an earlier start is ours to close: nobody else writes to it.
    if (IsOwnStream(log_fp) && log_fp != fp) fclose(log_fp);
    log_type = type;
    log_fp = fp;
    if (type == FILE_LOGGER) {
      log_size = 0;
      log_path = path;
      rotate_cnt = count;
    } else {
      log_path.clear();
      log_size = -1;
    }
  }
  pthread_mutex_unlock(&log_lock);
  return rc;
}

int Logger::Threshold(const ustring& component) {
  const std::map<ustring, int>* levels = log_level.load(std::memory_order_acquire);
  if (!levels) return kDefaultThreshold;
  auto it = levels->find(component);
  return it == levels->end() ? kDefaultThreshold : it->second;
}

bool Logger::Enabled(Level level, const ustring& component) {
  if (level > top_threshold.load(std::memory_order_acquire)) return false;
  return Threshold(component) >= level;
}

void Logger::LogMsg(Level level, const ustring& component, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogMsg2(level, component, format, args);
  va_end(args);
}

void Logger::LogMsg2(Level level, const ustring& component, const char* format, va_list args) {
  if (!Enabled(level, component)) return;
  int old_state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state);
  pthread_mutex_lock(&log_lock);
  // The stream is looked at under the lock: a rotation, a new start or a tear-down on
  // another thread replaces it.
  if (log_type == SYSLOG_LOGGER || log_fp != nullptr) {
    int n = 0;
    if ((log_type == STDOUT_LOGGER || log_type == STDERR_LOGGER || log_type == FILE_LOGGER) &&
        log_fp) {
      char stamp[1024];
      time_t now = time(nullptr);
      struct tm tm_now;
      localtime_r(&now, &tm_now);
      strftime(stamp, sizeof stamp, "%b %d %H:%M:%S ", &tm_now);
      int a = fputs(stamp, log_fp) >= 0 ? static_cast<int>(strlen(stamp)) : -1;
      int b = vfprintf(log_fp, format, args);
      fflush(log_fp);
      n = (a < 0 || b < 0) ? -1 : a + b;
    } else {
      vfprintf(stderr, format, args);
    }
    if (log_type == FILE_LOGGER && log_size >= 0 && n >= 0) {
      log_size += n;
      if (log_size > kRotateAt) {
        RotateLocked();
        log_size = 0;
      }
    }
  }
  pthread_mutex_unlock(&log_lock);
  pthread_setcancelstate(old_state, nullptr);
}

int Logger::Rotate() {
  pthread_mutex_lock(&log_lock);
  const int rc = RotateLocked();
  pthread_mutex_unlock(&log_lock);
  return rc;
}

int Logger::RotateLocked() {
  auto name = [](int i) {
    char buf[1024];
    snprintf(buf, sizeof buf, "%s_%d", log_path.c_str_utf8(), i);
    return ustring(buf);
  };
  for (int i = rotate_cnt - 2; i >= 0; --i) _wrename(name(i).c_str(), name(i + 1).c_str());
  _wremove(name(rotate_cnt - 1).c_str());
  if (log_fp) fclose(log_fp);
  log_fp = nullptr;
  if (_wrename(log_path.c_str(), name(0).c_str()) != 0) return -1;
  FILE* fp = nullptr;
  if (OpenLogFile(log_path, &fp) != 0) return -1;
  log_fp = fp;
  return 0;
}

void Logger::Destroy() {
  pthread_mutex_lock(&log_lock);
  if (log_type == FILE_LOGGER) {
    // After a failed Initialize the stream is still the standard one: never close that.
    if (IsOwnStream(log_fp)) fclose(log_fp);
    log_type = STDOUT_LOGGER;
    log_fp = stdout;
    log_size = -1;
  }
  pthread_mutex_unlock(&log_lock);
}

extern "C" void LogMSG_c(int level, const char* component, const char* format, va_list args) {
  Logger::LogMsg2(static_cast<Logger::Level>(level), ustring(component), format, args);
}
