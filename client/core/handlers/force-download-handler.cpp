#include "force-download-handler.h"

#include "conflict-rename.h"
#include "download-remote-handler.h"
#include "eventdb.h"
#include "file-helper.h"
#include "file.h"
#include "handler-choice.h"
#include "log.h"
#include "proto-error.h"

namespace {
const char* const kLog = "worker_debug";
const char* const kConflictReason = "Conflict";
}

bool ForceDownloadHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.isServerEvent() && e.m_sync_id == kForceDownloadSyncId;
}

int ForceDownloadHandler::Handle() {
  EventContext& ctx = GetContext();
  const Event forced = ctx.GetEvent();
  const ustring path = ctx.GetPath();
  const ustring full_path = ctx.GetFullPath();
  FileEventDB& db = ctx.GetEventDatabaseSafe();
  SetAbortable(true);

  // A record that cannot be read is not a missing one: skipping would end the event as if
  // there were nothing to bring down.
  DBFileInfo record;
  const int found = db.getEventInfo(path, record);
  if (found < 0) {
    TLOG(ERR, kLog, "Worker (%d): Force download '%s' cannot read its record in event DB.\n", GetWorkerId(),
         full_path.c_str_utf8());
    return ERR_SYS;
  }
  if (found == 0 || record.syncID == 0) {
    TLOG(INFO, kLog, "Force download '%s' but cannot find any record in event DB, skipping.\n",
         full_path.c_str_utf8());
    return 0;
  }

  File local_file(full_path, true);
  if (local_file.Exists() && !FileHelper::LocallyModified(ctx, local_file, record)) {
    TLOG(INFO, kLog, "Force download '%s' but NO local modification.\n", full_path.c_str_utf8());
    if (db.rmLocalFilteredEvent(FilteredEvent::FILTERED_ALL, path, 0) < 0) {
      TLOG(ERR, kLog, "RemoveRemote: Failed to remove filtered local event [%s]\n", path.c_str_utf8());
      return ERR_SYS;
    }
    return 0;
  }

  // The sync folder does not tell letter cases apart: an item whose name differs from the
  // path only in case would be replaced by the download, which sees no item. It is the
  // user's, so it moves aside first, as a changed item does.
  if (!local_file.Exists() && File(full_path, false).Exists()) {
    TLOG(INFO, kLog, "Worker (%d): Force download '%s' meets an item of another letter case, keep it aside.\n",
         GetWorkerId(), full_path.c_str_utf8());
    if (ConflictRename(full_path, ctx.GetConnectionInfo().computer_name, kConflictReason) < 0) {
      TLOG(ERR, kLog, "Worker (%d): Failed to move '%s' aside.\n", GetWorkerId(), full_path.c_str_utf8());
      return ERR_SYS;
    }
  }

  // An ordinary change of the recorded version, for a path the database does not know: the
  // download's own conflict test then keeps a changed local item under its conflict name.
  Event event = forced;
  event.m_sync_id = record.syncID;
  event.m_max_id = record.maxSyncID;
  event.m_data_size = record.fileSize;
  TLOG(INFO, kLog, "Replace force download sync_id to synic_id in DB [%llu].\n",
       static_cast<unsigned long long>(record.syncID));
  DBFileInfo cleared;
  cleared.path = path;

  // Also for servers below the access-control build: the older handler is never asked.
  DownloadRemoteHandler download;
  download.SetContext(ctx);
  download.SetWorkerController(GetWorkerController());
  ctx.SetEvent(event);
  ctx.SetDatabaseInfo(cleared);
  const int result = download.Handle();

  // The worker retries with the event its context holds. As the ordinary change it would
  // meet the unchanged row and end as an echo without downloading, so the mark comes back
  // and the retry decides again. Only when the download dropped the rows (a missing file)
  // does the ordinary change stay: the retry then fetches the recorded version.
  DBFileInfo now;
  if (db.getEventInfo(path, now) != 0) {
    ctx.SetEvent(forced);
    ctx.SetDatabaseInfo(now);
  }
  return result;
}
