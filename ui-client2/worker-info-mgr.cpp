/*
 * Keeps a table of running transfers, keyed by session and path, and works out each one's
 * percentage and speed by measuring a new report against the table it replaces. A single mutex
 * guards the table and the clock, and readers get a copy, so no reference into the map outlives
 * the lock. A rate needs two successive updates holding the same key, so a transfer's first report
 * shows 0.
 */
#include "worker-info-mgr.h"

#include <cstring>
#include <ctime>

#include "log.h"

namespace {

const ustring& Component() {
  static const ustring name("default_component");
  return name;
}

}  // namespace

// The common prefix is compared first and length breaks the tie, so "a" sorts before "ab" and two
// keys are equal just when session, length and bytes all match.
bool WorkerInfoKey::operator<(const WorkerInfoKey& other) const {
  if (session_id != other.session_id) return session_id < other.session_id;
  const size_t n = path.size() < other.path.size() ? path.size() : other.path.size();
  const int c = std::memcmp(path.c_str_utf8(), other.path.c_str_utf8(), n);
  if (c != 0) return c < 0;
  return path.size() < other.path.size();
}

WorkerInfoMgr::WorkerInfoMgr()
    : clock([] { return static_cast<int32_t>(time(nullptr)); }) {}

WorkerInfoMgr* WorkerInfoMgr::getInstance() {
  static WorkerInfoMgr instance;
  return &instance;
}

WorkerInfoMgr::WorkerInfoMap WorkerInfoMgr::getWorkerInfoMap() {
  std::lock_guard<std::mutex> g(mutex);
  return map;
}

void WorkerInfoMgr::setWorkerInfoMap(const WorkerInfoMap& workers) {
  std::lock_guard<std::mutex> g(mutex);
  map = workers;
}

// The new table is built beside the old one, which must stay intact until the swap because the
// rates are measured against it. Keys absent from `workers` disappear with it.
void WorkerInfoMgr::updateWorkerInfoMap(const WorkerInfoMap& workers) {
  std::lock_guard<std::mutex> g(mutex);
  WorkerInfoMap fresh;
  for (const auto& kv : workers) {
    const int32_t now = clock();
    WorkerInfo info;
    info.action = kv.second.action;
    info.trans_bytes = kv.second.trans_bytes;
    info.total_bytes = kv.second.total_bytes;
    // A transfer reported with bytes but no size yet shows 0, never infinity or NaN.
    info.progress = info.trans_bytes == 0 || info.total_bytes == 0
                        ? 0.0
                        : 100.0 * static_cast<double>(info.trans_bytes) /
                              static_cast<double>(info.total_bytes);
    info.update_time = now;
    info.bit_rate = 0;
    auto old = map.find(kv.first);
    // A changed action or a count that did not grow leaves the rate at 0; the second test also
    // keeps the unsigned subtraction below from wrapping.
    if (old != map.end() && old->second.action == info.action &&
        info.trans_bytes > old->second.trans_bytes) {
      // With 3 MiB more after 2 seconds the rate is 1.5. In the same second, or if the clock went
      // back, the gain counts as one second's work, giving 3 and avoiding a division by zero.
      const double delta = static_cast<double>(info.trans_bytes - old->second.trans_bytes);
      const uint32_t then = static_cast<uint32_t>(old->second.update_time);
      const uint32_t at = static_cast<uint32_t>(now);
      info.bit_rate = at <= then ? delta / kMiB
                                 : delta / (static_cast<double>(at - then) * kMiB);
    }
    fresh.emplace(kv.first, info);
  }
  map.swap(fresh);
}

void WorkerInfoMgr::removeSession(quint64 session_id) {
  std::lock_guard<std::mutex> g(mutex);
  // erase() returns the following entry, so the iterator is advanced in just one of the two
  // branches.
  for (auto it = map.begin(); it != map.end();)
    it = it->first.session_id == session_id ? map.erase(it) : std::next(it);
}

void WorkerInfoMgr::clear() {
  std::lock_guard<std::mutex> g(mutex);
  map.clear();
}

int WorkerInfoMgr::size() {
  std::lock_guard<std::mutex> g(mutex);
  return static_cast<int>(map.size());
}

void WorkerInfoMgr::dumpWorkerInfo() {
  std::lock_guard<std::mutex> g(mutex);
  int n = 0;
  for (const auto& kv : map) {
    const WorkerInfo& w = kv.second;
    TLOG(ERR, Component(), "\n************* [%d] ******************\n", n);
    TLOG(ERR, Component(), "Session ID = %llu\n",
         static_cast<unsigned long long>(kv.first.session_id));
    TLOG(ERR, Component(), "File Name = '%s'\n", kv.first.path.c_str_utf8());
    TLOG(ERR, Component(), "Action = '%s'\n", w.action.c_str_utf8());
    TLOG(ERR, Component(), "Trans Bytes = %llu\n", static_cast<unsigned long long>(w.trans_bytes));
    TLOG(ERR, Component(), "Total Bytes = %llu\n", static_cast<unsigned long long>(w.total_bytes));
    TLOG(ERR, Component(), "Update Time = %d\n", w.update_time);
    TLOG(ERR, Component(), "Bit Rate = %f\n", w.bit_rate);
    TLOG(ERR, Component(), "Progress = %f\n", w.progress);
    ++n;
  }
}
