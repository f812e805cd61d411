// Placing a downloaded version and writing its row are not built yet. Until they are, the
// download handler's steps that would do it record what they were handed here (the complete
// answer, and the MD4 of the data file it names) and report success, so that everything
// before them can be checked.
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "eventdb.h"
#include "pobject.h"
#include "ustring.h"

struct DownloadStepRecord {
  std::string step;  // "root", "fake", "process" or "commit"
  ustring path;      // the event path
  PObject response;  // the answer ("process", "commit")
  ustring data_md4;  // of the file "file"."data" names, when it names one ("process")
  uint64_t data_size = 0;
  DBFileInfo record;  // the row the step starts from ("fake", "commit")
};

class DownloadStepLog {
 public:
  static void Add(const DownloadStepRecord& record);
  // Everything recorded so far, oldest first; the log is empty afterwards.
  static std::vector<DownloadStepRecord> Take();

 private:
  static std::mutex& Lock();
  static std::vector<DownloadStepRecord>& Records();
};
