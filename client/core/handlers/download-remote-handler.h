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
  // Whether the event's name reaches a local item of another letter case (the volume
  // ignores case, the NAS does not). 0 goes on; a twin that was never synchronised is moved
  // to its conflict name when `placing`; any other twin holds the event back (ERR_SYS with
  // the action set to done). Negative on failure.
  int HandleCaseTwin(bool placing);
  // The event is stored as held back and named in an "error" notice; it ends as done.
  int HoldBack(int error, const char* reason);
  // A failure to make the event's item: ERR_SYS, and after a bounded number of them the
  // item is held back.
  int CreateFailed();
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

  // Is the local file still the recorded basis (download-remote-conflict.cpp)?
  int TestDownloadConflict(const File& local_file, const DBFileInfo& db_info, const PObject& response);
  // 0 when the new version may take the path.
  int HandleDownloadConflict(File& local_file, const DBFileInfo& db_info, const PObject& response);
  // After a patch or a received file that gave the wrong checksum: 0 when the local file is
  // the new version already.
  int HandleDownloadPatchError(const PObject& response);
  // True when every item below the folder has its synchronised row and is unchanged.
  bool IsFolderSynced(const ustring& full_path, const ustring& path);

  // Building and placing the new version (download-remote-place.cpp).
  int ProcessDownload(File& local_file, DBFileInfo& db_info, PObject& response, TempFile& sign_file);
  int ProcessDownloadDirectory(File& local_file, const DBFileInfo& db_info, PObject& response);
  int ProcessDownloadFile(const File& local_file, PObject& response, TempFile& sign_file);
  int PrepareDownloadFile(const PObject& response, ustring& new_file, TempFile& sign_file);
  // The item this handler put at `full_path` (the event's path) is as it leaves it now.
  void OwnWriteDone(const ustring& full_path);
  int SignLocalFile(const PObject& response, TempFile& sign_file);
  // Whether the built file has the size the reply, and the record of the same content, give.
  bool HasAnnouncedSize(const ustring& new_file, const PObject& response);
  int MoveFileToTarget(const ustring& new_file, const PObject& response);
  int MoveFileW(const ustring& from, const ustring& to);
  int MoveFileToRecycleBin(const ustring& path, uint64_t size, const ustring& file_hash, const ustring& mac_hash);
  int UpdateModifyTime(const ustring& path, const PObject& response);
  void AdjustMtimeForMSDOS(PObject& response);
  // Attributes of a download are recorded, not applied, on this platform.
  void UpdateAttributes(const ustring& path, const File& local_file, const PObject& response);
  int UpdateMacAttribute(const ustring&, const PObject&) { return 0; }
  int UpdatePermission(const ustring&, const PObject&) { return 0; }
  int UpdateExecBit(const ustring&, const PObject&) { return 0; }
  int UpdateDefaultUnixPermission(const ustring&) { return 0; }
  int UpdateTovranePermission(const ustring&, const PObject&) { return 0; }
  int UpdateUnixPermission(const ustring&, const File&, const PObject&) { return 0; }
  int UpdateAcl(const ustring&, const ustring&, const PObject&) { return 0; }
  int UpdateSharePrivilege(const ustring&, const PObject&) { return 0; }

  // The rows (download-remote-commit.cpp).
  int CommitDatabase(const DBFileInfo& record);
  // The root folder's row: 0 or -1.
  int CommitRootFolder();
  int CommitDatabaseForFakeEvent(const Event& event, const DBFileInfo& db_info);
  int CommitDatabaseDownload(const PObject& response, const DBFileInfo& db_info, const ustring& sign_path);
  // Incorrect patches are counted per path for all handlers (DownloadPatchErrors).
  // Set for the servers without access-control steps: the answer prepared from the event
  // then carries no exec bit, ownership, list or share privileges.
  bool older_server = false;
  // The event's file goes to its conflict name and the event is held back: its name is a
  // synchronised item's of another case (set by HandleCaseTwin for one event).
  bool twin_copy = false;
};
