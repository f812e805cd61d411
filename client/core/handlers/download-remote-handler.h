// Carries a change made on the NAS into the sync folder. As much of the new version as the
// event and local copies can give (the local file, the recycle folder, another synced file
// with the same checksum) is answered here; only missing content is asked from the NAS, by
// the resumable exchange, and a transfer that breaks off is kept for the next attempt to
// continue at the length received.
#pragma once
#include <cstdint>

#include "acl.h"
#include "event-handler.h"
#include "eventdb.h"
#include "file.h"
#include "pobject.h"
#include "registry.h"
#include "ustring.h"

class TempFile;

class DownloadRemoteHandler : public EventHandler {
 public:
  static constexpr int kRequestTimeout = 90;
  // Files of this size or more do not fit a FAT volume.
  static constexpr uint64_t kFatFileLimit = 4294967295ull;
  // The filter code of a file too large for a FAT volume (a system code).
  static constexpr int kFatTooLarge = -523;

  // The conflict verdicts of the conflict test.
  enum { CONFLICT_NONE = 0, CONFLICT_RETRY = 1, CONFLICT_IGNORE = 2, CONFLICT_REMOVED = 3 };

  DownloadRemoteHandler() = default;
  ~DownloadRemoteHandler() override = default;

  // Server events only.
  bool FilterEvent() override;
  int Handle() override;

 private:
  // The handler of older servers runs this handler's steps on its own events.
  friend class DownloadRemoteHandlerV0;

  // The session's root folder itself, as the server reports it.
  static bool IsRootFolderEvent(const Event& event);
  // 0 not the root, 1 the root's row written, negative on failure.
  int HandleDownloadRootFolder();
  // 1 passes; 0 held back, the code in `filter_type`.
  int TestDownloadRemoteFilter(int& filter_type);
  int HandleFilteredEvent(int filter_type);
  bool IsFakeDownloadRemoteEvent(const Event& event, const File& local_file, const DBFileInfo& db_info);
  int HandleDownload(File& local_file, DBFileInfo& db_info);
  // Everything after the filters, the access check and the root folder: the local file's
  // locks, the fake event, the download and the server echo.
  int HandleLocalFile();

  // The access-control steps (download-remote-acl.cpp). The gate gives 0 when the event goes
  // on, else the event's result.
  int HandleAccessControl();
  int GetGroupSet(const ustring& key, ACL_API::ACL::GroupSetT& groups);
  int GetisAdminGroupMember(bool& is_admin);
  int HandleACLPrivilegeCheck(const ACL_API::ACL::GroupSetT& groups, ACL_API::ACL::PRIVILEGE_SET& privilege);
  int PreparePropagateACL(const ustring& path, int level, ACL_API::ACL& chain);
  int ReloadServerACLFilteredEvent();

  // The request and its resume.
  ustring GetResumeToken();
  bool IsDownloadResumable();
  int StartNewDownload(const File& local_file, const DBFileInfo& db_info, PObject& request, PObject& response);
  int ResumeDownload(const File& local_file, const DBFileInfo& db_info, PObject& request, PObject& response);
  void PrepareDownloadRequest(bool resumable, PObject& request);
  int Download(bool resumable, PObject& request, PObject& response);
  int ContinueResumeDownload(const PObject& request, PObject& response);
  // 0 done, 1 the token request was refused (the reply in `response`), or a negative code.
  int ResumableDownload(PObject& request, PObject& response);
  // 1 with the token in the request, 0 with the NAS's refusal in `response`, or negative.
  int GetResumeDownloadToken(PObject& request, PObject& response);
  int HandleDownloadResponseError(uint32_t code);

  // The answer prepared from the event and local data.
  void PrepareDownloadResponseFromEvent(const File& local_file, PObject& response);
  void PrepareDownloadResponseFromLocal(const File& local_file, PObject& response);
  int PrepareFilePartFromLocal(PObject& response);
  int GetUnsatisfiedAttributes(const PObject& prepared, PObject& require);
  bool CanMergeFilePart(const File& local_file, const Event& event);
  bool CanMergeMtime(const File& local_file, const Event& event, const Registry::Entry& entry);
  bool CanMergeExecBit(const File&, const Event&) { return true; }
  bool CanMergeUnixPermission(const File&, const Event&, const Registry::Entry&) { return true; }
  bool CanMergeKvelACL(const File&, const Event&) { return true; }
  bool CanMergeSharePrivilege(const File&, const Event&) { return true; }
  // The full path of a file a lookup by checksum named, or "" when the name could leave
  // its folder.
  ustring CheckedSource(const ustring& folder, const ustring& found, const char* what);

  // Placing the new version and writing its row (download-remote-commit.cpp).
  int ProcessDownload(File& local_file, DBFileInfo& db_info, PObject& response, TempFile& sign_file);
  int CommitRootFolder();
  int CommitDatabaseForFakeEvent(const Event& event, const DBFileInfo& db_info);
  int CommitDatabaseDownload(const PObject& response, const DBFileInfo& db_info, const ustring& sign_path);

  // Delta patches in a row that did not apply to an unchanged basis file.
  int32_t patch_err_count = 0;
  // Set for the servers without access-control steps: the answer prepared from the event
  // then carries no exec bit, ownership, list or share privileges.
  bool older_server = false;
};
