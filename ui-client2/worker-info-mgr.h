// The transfers the daemon's workers are running, as the last status reply gave them, with
// their progress and rate; shared by the daemon's handler thread and the tray's status loop.
#pragma once
#include <QtGlobal>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "ustring.h"

struct WorkerInfoKey {
  quint64 session_id = 0;
  ustring path;
  // By session, then by the path's UTF-8 bytes.
  bool operator<(const WorkerInfoKey& other) const;
};

struct WorkerInfo {
  ustring action;            // the worker's "status"
  quint64 trans_bytes = 0;   // "progress"
  quint64 total_bytes = 0;   // "total_size"
  int update_time = 0;       // seconds since 1970, when last refreshed
  double bit_rate = 0;       // MiB per second
  double progress = 0;       // percent
};

class WorkerInfoMgr {
 public:
  typedef std::map<WorkerInfoKey, WorkerInfo> WorkerInfoMap;
  static constexpr double kMiB = 1048576.0;

  static WorkerInfoMgr* getInstance();

  WorkerInfoMap getWorkerInfoMap();
  // A plain copy: nothing is worked out.
  void setWorkerInfoMap(const WorkerInfoMap& workers);
  // Replaces the table by `workers` with progress, time and rate worked out against the
  // entries it held; the rates given are ignored.
  void updateWorkerInfoMap(const WorkerInfoMap& workers);
  void removeSession(quint64 session_id);
  void clear();
  int size();
  // Nine lines per entry, in key order.
  void dumpWorkerInfo();

  // Tests only: the clock (seconds since 1970) that updateWorkerInfoMap reads.
  void setClock(std::function<int32_t()> now) {
    std::lock_guard<std::mutex> g(mutex);
    clock = std::move(now);
  }

 private:
  WorkerInfoMgr();
  WorkerInfoMgr(const WorkerInfoMgr&) = delete;
  WorkerInfoMgr& operator=(const WorkerInfoMgr&) = delete;

  std::mutex mutex;
  WorkerInfoMap map;
  std::function<int32_t()> clock;
};
