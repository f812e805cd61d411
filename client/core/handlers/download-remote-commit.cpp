#include "download-remote-commit.h"

#include "download-remote-handler.h"
#include "file-helper.h"
#include "file-op-win.h"
#include "log.h"

namespace {
const char* const kLog = "worker_debug";
}

std::mutex& DownloadStepLog::Lock() {
  static std::mutex lock;
  return lock;
}

std::vector<DownloadStepRecord>& DownloadStepLog::Records() {
  static std::vector<DownloadStepRecord> records;
  return records;
}

void DownloadStepLog::Add(const DownloadStepRecord& record) {
  std::lock_guard<std::mutex> l(Lock());
  Records().push_back(record);
}

std::vector<DownloadStepRecord> DownloadStepLog::Take() {
  std::lock_guard<std::mutex> l(Lock());
  std::vector<DownloadStepRecord> out;
  out.swap(Records());
  return out;
}

int DownloadRemoteHandler::ProcessDownload(File& /*local_file*/, DBFileInfo& db_info, PObject& response,
                                           TempFile& /*sign_file*/) {
  DownloadStepRecord rec;
  rec.step = "process";
  rec.path = GetContext().GetPath();
  rec.response = response;
  rec.record = db_info;
  const PObject::binary_type& data = static_cast<const PObject&>(response)["file"]["data"].asBinary();
  if (!data.path.empty()) {
    FILE_INFO info;
    if (FSStat(data.path, info, true) == 0 && info.isExist) rec.data_size = info.size;
    if (FileHelper::CalculateMd4FromFile(data.path, rec.data_md4, nullptr) != 0) rec.data_md4.clear();
  }
  TLOG(INFO, kLog, "Worker (%d): Placing of '%s' is not built yet, answer recorded.\n", GetWorkerId(),
       rec.path.c_str_utf8());
  DownloadStepLog::Add(rec);
  return 0;
}

int DownloadRemoteHandler::CommitRootFolder() {
  DownloadStepRecord rec;
  rec.step = "root";
  rec.path = GetContext().GetPath();
  DownloadStepLog::Add(rec);
  return 0;
}

int DownloadRemoteHandler::CommitDatabaseForFakeEvent(const Event& event, const DBFileInfo& db_info) {
  DownloadStepRecord rec;
  rec.step = "fake";
  rec.path = event.m_path;
  rec.record = db_info;
  DownloadStepLog::Add(rec);
  return 0;
}

int DownloadRemoteHandler::CommitDatabaseDownload(const PObject& response, const DBFileInfo& db_info,
                                                  const ustring& /*sign_path*/) {
  DownloadStepRecord rec;
  rec.step = "commit";
  rec.path = GetContext().GetPath();
  rec.response = response;
  rec.record = db_info;
  DownloadStepLog::Add(rec);
  return 0;
}
