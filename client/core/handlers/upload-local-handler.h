// Carries a file or folder created or changed in the sync folder over to the NAS: a folder
// or a file of at most 512 KiB by one "upload" request, a larger file by the resumable
// exchange that survives a broken connection. A file's content goes as a reference to what
// the NAS already holds, as a delta against the last synchronised version, or whole; a
// change that alters nothing on the NAS is not sent. After the NAS's reply the new state
// is written to the session's event database.
#pragma once
#include <cstdint>

#include "event-handler.h"
#include "eventdb.h"
#include "file.h"
#include "own-writes.h"
#include "pobject.h"
#include "ustring.h"

class TempFile;

class UploadLocalHandler : public EventHandler {
 public:
  // Files above this size go by the resumable exchange.
  static constexpr uint64_t kResumableThreshold = 524288;
  static constexpr uint32_t kSignatureBlockLength = 2048;
  static constexpr uint32_t kSignatureStrongLength = 8;
  static constexpr int kRequestTimeout = 90;

  // After a change was seen while a file was read or sent, its next upload waits until the
  // file has stood still this long by the daemon's clock.
  static constexpr uint32_t kQuietSeconds = 2;

  // The file as the host reports it, at full resolution: the whole-second time and size of
  // the event database cannot tell a rewrite within the same second, or one that puts its
  // time back, from the version that was read.
  using HostStatus = ItemStatus;
  // False when the status cannot be read (a missing item reads as one that does not exist).
  static bool TakeHostStatus(const ustring& full_path, HostStatus& out);
  // No path waits for quiet any more, and no status recorded within its second is kept.
  static void ForgetUnsettled();

  // Local events only.
  bool FilterEvent() override;
  int Handle() override;

 private:
  bool IsEventTypeMatched(const File& file);
  // 1 passes, 0 filtered (the code in `filter_type`).
  int TestUploadLocalFilter(const File& local_file, int& filter_type);
  int HandleFilteredEvent(int filter_type);
  int HandleUpload(File& local_file, DBFileInfo& base_finfo);
  int StartNewUpload(File& local_file, DBFileInfo& base_finfo);
  // 1 when the name is fine; 0 after a rename, -3 when the rename failed.
  int CheckAndHandleBaseNameConflict();
  int PrepareUploadRequest(bool do_resume_upload, const File& file, const DBFileInfo& record,
                           PObject& request, TempFile& sign_file);
  int PrepareFileBlock(PObject& request, TempFile& sign_file);
  // Removes the signature of the row's version, so that the next upload sends the whole file.
  void ForgetBaseSignature(const DBFileInfo& base, const char* why);
  void ForgetRefusedDeltaBase(const PObject& request, const DBFileInfo& base, uint32_t code);
  int PrepareMtime(const File& local_file, const DBFileInfo& db_info, PObject& request);
  uint32_t AdjustMtime(uint32_t orig_mtime);
  bool IsFakeUploadRequest(const DBFileInfo& db_info, const PObject& request);
  int CheckAndHandleOnlyMtimeChange(File& file, DBFileInfo& record, PObject& request);
  int Upload(bool resumable, PObject& request, PObject& response, const ustring& sign_file_path);
  int SimpleUpload(const PObject& request, PObject& response);
  int HandleUploadResponseError(uint32_t error_code);
  void CheckAndHandleFileRemovedDuringUpload(const File& file);
  // One request with the 90 s wait; the worker's abort flag stops the sending, and with
  // `abort_waiting` the wait for the reply too.
  int SendStep(uint8_t command, const PObject& request, PObject& reply, bool abort_waiting);
  // The request that carries the file's data: the file is watched while it goes, and a
  // change before the send is over cuts it (ERR_INT, nothing for the NAS to commit).
  int SendTransfer(uint8_t command, const PObject& request, PObject& reply);
  // "session" and "view_id" under `action`, as every resumable step but the transfer has them.
  PObject ResumeStepRequest(const char* action);

  // The resumable exchange and the commit.
  ustring GetResumeToken();
  bool IsEventResumable();
  int ResumableUpload(PObject& request, PObject& response, const ustring& sign_file_path);
  // 1 go on, 0 the NAS answered with "error" (copied into `response`), or a negative code.
  int GetResumeUploadToken(PObject& request, PObject& response);
  int DryRunResumeUpload(PObject& request, PObject& response);
  int GetResumeUploadStatus(PObject& request, PObject& response);
  int ContinueResumeUpload(PObject& request, PObject& response);
  void SaveResumeInformation(const PObject& request, const PObject& response,
                             const ustring& sign_file_path);
  int ResumeUpload(File& local_file, DBFileInfo& base_finfo);
  int CommitDatabase(const PObject& request, const PObject& response, const DBFileInfo& dbinfo,
                     const ustring& sign_file);

  // The status differs from the one taken before the read: the change is logged, the path
  // waits for quiet, and true is returned.
  bool ChangedSinceRead(const char* when);
  // True while the path must wait for its writer to stop (see kQuietSeconds).
  bool WaitsForQuiet(const HostStatus& now);

  // Of the event being handled only; reset at the start of every Handle. The status query
  // made when the file's content was taken: the commit records its time, and a newer state
  // found after the transfer queues the path again.
  bool have_hashed_stat = false;
  uint64_t hashed_size = 0;
  uint32_t hashed_mtime = 0;
  // The same moment at full resolution: before the read, after it and at the commit the
  // file must be this very state, or nothing says it is in sync.
  HostStatus hashed_status;
  // A broken-off transfer was handed to the resume-transfer manager with its files.
  bool job_saved = false;
};
