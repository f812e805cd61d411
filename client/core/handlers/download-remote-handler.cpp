/*
 * Takes a server event from the filter test to the finished download. Handle runs the filters, the
 * access check and the root folder in that order, and each can end the event. HandleLocalFile then
 * compares the event's sync number with the row and chooses between a row-only commit, a download
 * and a server echo. HandleDownload obtains an answer, has ProcessDownload place it and commits
 * the row last, so a failure on the way leaves the new number unrecorded. The steps share the
 * event's context, and negative results mean failure.
 */
#include "download-remote-handler.h"

#include "blackwhitelist.h"
#include "download-patch-errors.h"
#include "file-helper.h"
#include "filter-helper.h"
#include "handler-helper.h"
#include "log.h"
#include "pobject-helper.h"
#include "policy.h"
#include "proto-error.h"
#include "sync-root.h"
#include "ui-ipc.h"
#include "utility.h"

namespace {

const char* const kLog = "worker_debug";

}  // namespace

bool DownloadRemoteHandler::FilterEvent() { return GetContext().GetEvent().isServerEvent(); }

int DownloadRemoteHandler::Handle() {
  SetAbortable(true);

  int filter_type = 0;
  if (TestDownloadRemoteFilter(filter_type) != 1) return HandleFilteredEvent(filter_type);

  int r = HandleAccessControl();
  if (r != 0) return r;

  r = HandleDownloadRootFolder();
  if (r < 0) {
    TLOG(ERR, kLog, "Handle download root folder failed\n");
    return ERR_SYS;
  }
  if (r > 0) {
    TLOG(INFO, kLog, "Commit server root folder event and abort.\n");
    return 0;
  }
  return HandleLocalFile();
}

// Also entered by the older servers' handler through its own instance, so nothing here may rely on
// the access check having run.
int DownloadRemoteHandler::HandleLocalFile() {
  EventContext& ctx = GetContext();
  const ustring full_path = ctx.GetFullPath();
  // Without its sync folder every item reads as missing, and a download would make the
  // folder again.
  if (!SyncRoots::Get().Intact(ctx.GetEntry().sess_id, ctx.GetLocalWatch())) {
    SyncRoots::Get().MarkMissing(ctx.GetEntry().sess_id, ctx.GetEntry().conn_id, SyncRoots::kGone);
    return ERR_SYNCFOLDER_MISS;
  }
  // HandleCaseTwin sets this flag but does not clear it; a value left from an earlier event would
  // send this one to a conflict name.
  twin_copy = false;
  // Must come before the local file is looked at: on a volume that ignores case, full_path would
  // open the twin and its state would be taken for this item's.
  int r = HandleCaseTwin(false);
  if (r != 0) return r;
  File local_file(full_path, true);
  if (!local_file.CanRead()) {
    TLOG(ERR, kLog, "Worker (%d): Unable to handle locked/no permission file '%s'.\n", GetWorkerId(),
         full_path.c_str_utf8());
    return ERR_LOCKED_FILE;
  }

  SetWorkingType(W_TYPE_DOWNLOAD);
  DBFileInfo db_info = ctx.GetDatabaseInfo();
  const Event event = ctx.GetEvent();
  if (!local_file.Exists()) {
    // The row describes nothing on disk any more: the download starts from nothing.
    db_info.Clear();
    // The cleared row goes back into the context too, because HandleDownloadPatchError reads it
    // from there and not from this copy.
    ctx.SetDatabaseInfo(db_info);
    if (!event.isDir()) ctx.RemoveLocalDatabaseInfo();
  }

  // Only a higher number is news. With the row at 40, event 45 goes on, while 40 or 39 ends as an
  // echo; a row with syncID 0 lets in any nonzero number.
  if (event.m_sync_id > db_info.syncID) {
    if (IsFakeDownloadRemoteEvent(event, local_file, db_info)) {
      TLOG(INFO, kLog, "Worker (%d): Fake download event merged for '%s'.\n", GetWorkerId(),
           full_path.c_str_utf8());
      return CommitDatabaseForFakeEvent(event, db_info) < 0 ? ERR_SYS : 0;
    }
    // Reading was enough for the comparison above, but replacing the file needs write access as
    // well. Tested only here, so a fake event still commits its row when the file is read-only.
    if (local_file.CanReadAndWrite()) {
      r = HandleDownload(local_file, db_info);
      if (r < 0) return r;
      // Drops what was counted against this path, so that old failures do not add to later ones.
      DownloadPatchErrors::GetInstance().Forget(ctx.GetEntry().sess_id, ctx.GetPath());
      return 0;
    }
    TLOG(ERR, kLog, "Worker (%d): Unable to handle locked/no permission file '%s'.\n", GetWorkerId(),
         full_path.c_str_utf8());
    return ERR_LOCKED_FILE;
  }

  TLOG(INFO, kLog, "Worker (%d): File '%s' is already up-to-date (server echo).\n", GetWorkerId(),
       full_path.c_str_utf8());
  // The item is up to date, so an entry that still lists it as held back no longer applies and is
  // removed whatever its filter type.
  if (ctx.GetEventDatabaseSafe().rmServerFilteredEvent(FilteredEvent::FILTERED_ALL, ctx.GetPath(), 0) < 0) {
    TLOG(ERR, kLog, "Worker (%d): Failed to remove server filtered entry path [%s]\n", GetWorkerId(),
         ctx.GetPath().c_str_utf8());
    return ERR_SYS;
  }
  return 0;
}

// Sends the event down the same way as a filtered one, under the code kInvalidNode. The order
// matters: if storing fails, the method returns before ACTION_DONE is set, so the event is not
// finished without its entry.
int DownloadRemoteHandler::HoldBack(int error, const char* reason) {
  int code = FilterHelper::kInvalidNode;
  SetSystemFilterType(code);
  if (HandleFilteredEvent(code) < 0) return ERR_SYS;
  UI_IPC::ReportFileErrorToUI(GetContext().GetEvent(), error, reason);
  SetErrorAction(ACTION_DONE, nullptr);
  return ERR_SYS;
}

int DownloadRemoteHandler::CreateFailed() {
  EventContext& ctx = GetContext();
  // False means that attempts remain, and plain ERR_SYS leaves the event to be tried again.
  if (!DownloadPatchErrors::GetInstance().AddCreateFailure(ctx.GetEntry().sess_id, ctx.GetPath())) return ERR_SYS;
  TLOG(ERR, kLog, "Worker (%d): '%s' could not be made %d times, held back.\n", GetWorkerId(),
       ctx.GetPath().c_str_utf8(), DownloadPatchErrors::kMaxCreateFailures);
  return HoldBack(ERR_SYS, "cannot be created");
}

// All four conditions are needed: an event for "/" that carries one of the walk flags is not
// treated as a change of the root itself.
bool DownloadRemoteHandler::IsRootFolderEvent(const Event& e) {
  const uint32_t walks = Event::F_EXPAND | Event::F_RESCAN | Event::F_LOCAL_SUBDIR_RESCAN |
                         Event::F_SERVER_SUBDIR_RESCAN | Event::F_LOCAL_SUBDIR_RESCAN_STAT |
                         Event::F_SERVER_SUBDIR_RESCAN_STAT;
  return (e.m_mode & walks) == 0 && e.isDir() && e.m_path == "/";
}

int DownloadRemoteHandler::HandleDownloadRootFolder() {
  const Event& e = GetContext().GetEvent();
  if (!IsRootFolderEvent(e)) return 0;
  TLOG(NOTICE, kLog, "Worker (%d): Ignore root folder event: sess_id = '%llu'\n", GetWorkerId(),
       static_cast<unsigned long long>(e.m_sess_id));
  return CommitRootFolder() < 0 ? -1 : 1;
}

// Stops at the first rule that objects. System codes are also passed to SetSystemFilterType, while
// session and server-profile codes are only returned in `filter_type`.
int DownloadRemoteHandler::TestDownloadRemoteFilter(int& filter_type) {
  EventContext& ctx = GetContext();
  const ustring event_path = ctx.GetPath();
  const char* path = event_path.c_str_utf8();
  const Event& e = ctx.GetEvent();

  int code = FilterHelper::TestSystemFilter(ctx);
  // What the NAS names must be made under exactly that name, or not at all. The system
  // filter has just walked the path's folders; the rest of the test is on the name.
  if (code == 0 && !IsValidDownloadName(ctx.GetLocalWatch(), ctx.GetFullPath(), e.isDir())) {
    TLOG(INFO, kLog, "'%s' is not a valid node\n", ctx.GetFullPath().c_str_utf8());
    code = FilterHelper::kInvalidNode;
  }
  if (code != 0) {
    SetSystemFilterType(code);
    filter_type = code;
    TLOG(WARNING, kLog, "Filtered Event (system): '%s'. (blocked: %d).\n", path, code);
    return 0;
  }
  code = FilterHelper::TestCommonFilter(ctx);
  if (code != 0) {
    filter_type = code;
    TLOG(WARNING, kLog, "Filtered Event (session): '%s'. (blocked: %d).\n", path, code);
    return 0;
  }
  // The tests from here on concern size, which a folder does not have.
  if (e.isDir()) return 1;

  code = BlackList2::getInstance().TestFileSize(e.m_data_size);
  if (code != 0) {
    SetSystemFilterType(code);
    filter_type = code;
    TLOG(WARNING, kLog, "Filtered Event (system): '%s'. (blocked: %d)\n", path, code);
    return 0;
  }
  code = ctx.GetBlackList().TestFileSize(e.m_data_size);
  if (code != 0) {
    filter_type = code;
    TLOG(WARNING, kLog, "Filtered Event (session): '%s'. (blocked: %d)\n", path, code);
    return 0;
  }
  code = ctx.ServerBlackLists().TestFileSize(e.m_data_size);
  if (code != 0) {
    filter_type = code;
    TLOG(WARNING, kLog, "Filtered Event(server profile): '%s'. (blocked: %d)\n", path, code);
    return 0;
  }
  // The limit itself is refused: a file of 4294967295 bytes is filtered on such a volume, one of
  // 4294967294 passes.
  if (e.m_data_size >= kFatFileLimit && ctx.GetEntry().isMSDOS) {
    TLOG(WARNING, kLog, "Filtered Event: '%s'. (file system is not support large file)\n", path);
    filter_type = kFatTooLarge;
    SetSystemFilterType(filter_type);
    return 0;
  }
  return 1;
}

// Gives 0 both for an event that is dropped and for one that is stored; only a failed write to the
// database is an error. A system code must be one of the preserved ones, and any code must be
// valid for the database, before an entry is made.
int DownloadRemoteHandler::HandleFilteredEvent(int filter_type) {
  EventContext& ctx = GetContext();
  SetUINotification(UI_NOTIFY_FILTERED);
  if (IsSystemFilterType(filter_type) && !IsPreserveSystemFilterEvent(filter_type)) {
    TLOG(WARNING, kLog, "filter type %d is system filter type and do not preserve it\n", filter_type);
    return 0;
  }
  if (!FileEventDB::IsValidFilterType(filter_type)) {
    TLOG(WARNING, kLog, "filter type %d is not accepted\n", filter_type);
    return 0;
  }
  // Stored as FILTERED_SELECTIVE_SYNC whatever `filter_type` was; the precise code appears only in
  // the log.
  FilteredEvent fe = FileEventDB::ToFilteredEvent(ctx.GetEvent(), FilteredEvent::FILTERED_SELECTIVE_SYNC);
  if (ctx.GetEventDatabaseSafe().setServerFilteredEvent(fe) < 0) {
    TLOG(ERR, kLog, "setFilteredEvent: failed to update server filtered database\n");
    return ERR_SYS;
  }
  TLOG(WARNING, kLog, "Worker (%d): File '%s' cannot pass filter testing '%d'.\n", GetWorkerId(),
       ctx.GetFullPath().c_str_utf8(), filter_type);
  return 0;
}

// True when the event brings nothing the row does not already record and the local item is
// untouched, so that updating the row is enough. The local test is essential: an edited file has
// to go through the download's conflict handling even if the event matches the row.
bool DownloadRemoteHandler::IsFakeDownloadRemoteEvent(const Event& event, const File& local_file,
                                                      const DBFileInfo& db_info) {
  if (db_info.syncID == 0) return false;
  if (event.m_sync_id == 0x7FFFFFFFFFFFFFFFull) return false;
  if (!local_file.Exists()) return false;
  if (FileHelper::LocallyModified(GetContext(), local_file, db_info)) return false;
  if (event.isDir() != (db_info.fileType != 0)) return false;
  if (!event.isDir() && (event.m_data_size != db_info.fileSize || event.m_data_hash != db_info.fileCheckSum))
    return false;
  // The time must match exactly. An event at 1001 against a row at 1000 goes on to HandleDownload
  // even when size and checksum agree.
  return event.m_time == db_info.fileModTime;
}

int DownloadRemoteHandler::HandleDownload(File& local_file, DBFileInfo& db_info) {
  EventContext& ctx = GetContext();
  const ustring working_dir = ctx.GetWorkingDirectory();
  TempFile sign_file(ctx.GetSignatureDirectory());
  PObject request;
  PObject response;

  int r = IsDownloadResumable() ? ResumeDownload(local_file, db_info, request, response)
                                : StartNewDownload(local_file, db_info, request, response);
  if (r < 0) {
    if (r == ERR_FILE_TOO_BIG)
      TLOG(ERR, kLog, "abort syncing of '%s', file too big\n", ctx.GetFullPath().c_str_utf8());
    // What was received belongs to a job cached for resuming, or has been deleted already;
    // the working directory is the only folder whose files are ever dropped here.
    PObjectHelper::ClearPObject(response, working_dir);
    return r;
  }
  // A refusal is a completed exchange: `r` is not negative and the reason sits in the answer, so
  // it must be looked for before anything is placed.
  if (response.hasMember("error")) {
    r = HandleDownloadResponseError(response["error"]["code"].asUInt32());
    PObjectHelper::ClearPObject(response, working_dir);
    PObjectHelper::ClearPObject(request, working_dir);
    return r;
  }

  const PObject& reply = response;
  const PObject& sent = request;
  // When the reply carries the number the request was sent with, say 40 and 40, nothing is placed
  // and no row is written.
  if (reply["sync_id"].asUInt64() == sent["sync_id"].asUInt64()) {
    TLOG(INFO, kLog, "Worker (%d): DownloadRemote '%s' is already up to date.\n", GetWorkerId(),
         ctx.GetFullPath().c_str_utf8());
    SetUINotification(UI_NOTIFY_SERVER_MODIFY);
    r = 0;
  } else {
    r = ProcessDownload(local_file, db_info, response, sign_file);
    if (r >= 0) {
      // Comes after placing, so that no row names a version that is not on disk. If the commit
      // fails, the new file is in place but the row keeps its lower number, and a repeated event
      // is not taken for an echo.
      const int c = CommitDatabaseDownload(response, db_info, sign_file.getPath());
      if (c < 0) {
        TLOG(ERR, kLog, "Worker (%d): Failed to commit changes to '%s' into local database. (code: %d)\n",
             GetWorkerId(), ctx.GetPath().c_str_utf8(), c);
        r = ERR_SYS;
      } else {
        // The row now names this signature, so the file has to stay; on the other ways out it
        // remains temporary. A folder has none to keep.
        if (!ctx.GetEvent().isDir()) sign_file.convert_permanent();
        SetUINotification(UI_NOTIFY_SERVER_MODIFY);
        r = 0;
      }
    }
  }
  // Reached after success and failure alike, so files named in the answer or the request do not
  // pile up in the working directory.
  PObjectHelper::ClearPObject(response, working_dir);
  PObjectHelper::ClearPObject(request, working_dir);
  return r;
}
