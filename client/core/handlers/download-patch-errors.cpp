/*
 * Keeps one record per session and path under a single mutex and turns each reported failure into
 * a decision. Add and TakeWholeFileRequest work in turns: Add sets whole_file after too many bad
 * patches, TakeWholeFileRequest marks that request as made, and the next Add then gives up. Giving
 * up erases the whole record, so the path's other counts start again too.
 */
#include "download-patch-errors.h"

DownloadPatchErrors& DownloadPatchErrors::GetInstance() {
  static DownloadPatchErrors instance;
  return instance;
}

DownloadPatchErrors::Outcome DownloadPatchErrors::Add(uint64_t sess_id, const ustring& path) {
  std::lock_guard<std::mutex> g(lock_);
  Record& r = records_[std::make_pair(sess_id, path)];
  if (r.asked) {
    records_.erase(std::make_pair(sess_id, path));
    return kGiveUp;
  }
  // With the limit at 3, three failures return kRetry and the fourth returns kWholeFile.
  if (++r.count > kMaxIncorrectPatches) {
    r.count = 0;
    r.whole_file = true;
    return kWholeFile;
  }
  return kRetry;
}

bool DownloadPatchErrors::TakeWholeFileRequest(uint64_t sess_id, const ustring& path) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = records_.find(std::make_pair(sess_id, path));
  if (it == records_.end() || !it->second.whole_file) return false;
  it->second.asked = true;
  return true;
}

bool DownloadPatchErrors::AddCreateFailure(uint64_t sess_id, const ustring& path) {
  return Count(sess_id, path, &Record::create_failures, kMaxCreateFailures);
}

bool DownloadPatchErrors::AddTwinWait(uint64_t sess_id, const ustring& path) {
  return Count(sess_id, path, &Record::twin_waits, kMaxTwinWaits);
}

bool DownloadPatchErrors::Count(uint64_t sess_id, const ustring& path, int Record::*field, int limit) {
  std::lock_guard<std::mutex> g(lock_);
  const auto key = std::make_pair(sess_id, path);
  if (++(records_[key].*field) < limit) return false;
  records_.erase(key);
  return true;
}

void DownloadPatchErrors::Forget(uint64_t sess_id, const ustring& path) {
  std::lock_guard<std::mutex> g(lock_);
  records_.erase(std::make_pair(sess_id, path));
}

void DownloadPatchErrors::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  records_.clear();
}
