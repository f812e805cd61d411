/*
 * Carries out a removal announced by the NAS on the local disk without losing local work. Handle
 * first rules out an unconfirmed absence, then filtered paths, then events with nothing to remove,
 * then items it cannot write to. An item that still matches its record goes to the recycle folder,
 * and a folder only after CheckFolderContent has approved all of its content. Anything else is
 * renamed as a conflict, so the data stays under another name. The filter code is passed from
 * TestRemoveLocalFilter to HandleFilteredEvent, with system codes shifted so that the two kinds
 * can be told apart.
 */
#include "remove-local-handler.h"

#include <utility>
#include <vector>

#include "absence-helper.h"
#include "conflict-rename.h"
#include "daemon-clock.h"
#include "error-callbacks.h"
#include "file-helper.h"
#include "filter-helper.h"
#include "log.h"
#include "proto-error.h"
#include "registry.h"
#include "win32.h"

namespace {

const char* const kLog = "worker_debug";

// What the local-change test reads of a context, for an item below the event's folder.
class ItemContext {
 public:
  // Keeps a reference to the context, which must outlive this object; the path is copied.
  ItemContext(EventContext& context, const ustring& path) : context_(context), path_(path) {}
  Registry::Entry& GetEntry() { return context_.GetEntry(); }
  // The one answer that differs from the event's context: the item's own path, so that the test
  // judges the item and not the folder the event names.
  ustring GetPath() const { return path_; }
  ForceHashCheckListCpp& GetForceHashCheckList() const { return context_.GetForceHashCheckList(); }

 private:
  EventContext& context_;
  ustring path_;
};

bool IsDots(const ustring& name) { return name == ustring(".") || name == ustring(".."); }

}  // namespace

bool RemoveLocalHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.m_type == Event::EV_REMOVE && e.isServerEvent();
}

int RemoveLocalHandler::Handle() {
  EventContext& context = GetContext();
  File local(context.GetFullPath(), true);
  int filter_type = 0;
  SetAbortable(true);

  // A status query reports missing whatever made the lookup fail; rows are dropped only for
  // an item that is really gone.
  if (AbsenceHelper::IsMissingUnconfirmed(local.Exists(), context.GetLocalWatch(), context.GetPath(), GetWorkerId()))
    return ERR_SYS;

  // Filters come before the check for an item already gone, so a filtered removal can be recorded
  // as held back whether or not the item still exists.
  if (TestRemoveLocalFilter(filter_type) == 0) return HandleFilteredEvent(filter_type);
  if (IsFakeRemoveLocalEvent(local)) return 0;

  if (!local.CanWrite()) {
    TLOG(WARNING, kLog, "Worker (%d): Unable to handle locked/no permission file '%s'.\n", GetWorkerId(),
         context.GetPath().c_str_utf8());
    return ERR_LOCKED_FILE;
  }

  const DBFileInfo record = context.GetDatabaseInfo();
  // Without a record there is no state to compare with, so such an item counts as changed and goes
  // on to the conflict rename.
  if (record.syncID != 0 && !FileHelper::LocallyModified(context, local, record)) {
    // A folder goes whole, so it goes only when nothing in it would be lost.
    const int content = local.IsDirectory() ? CheckFolderContent(local.GetPath(), context.GetPath()) : 1;
    // An abort or an unreadable folder ends the event with nothing moved; only a clear 1 allows
    // the removal.
    if (content < 0) return content;
    if (content == 1) {
      if (Remove(local) != 0) {
        TLOG(ERR, kLog, "Worker (%d): Failed to remove '%s'\n", GetWorkerId(), context.GetPath().c_str_utf8());
        return ERR_SYS;
      }
      SetUINotification(UI_NOTIFY_SERVER_REMOVE);
      return 0;
    }
    TLOG(INFO, kLog, "Worker (%d): Folder '%s' holds items that are not synchronised, keep it.\n", GetWorkerId(),
         context.GetPath().c_str_utf8());
  }

  TLOG(INFO, kLog, "Worker (%d): Detect local modification to '%s', resolve conflict.\n", GetWorkerId(),
       context.GetPath().c_str_utf8());
  // Reached by an item without a record, a changed item, and a folder whose content check gave 0.
  // The rename frees the path, as the removal asks, and keeps the data.
  if (ConflictRename(context.GetFullPath(), context.GetConnectionInfo().computer_name, ustring("Conflict")) < 0)
    return ERR_SYS;
  SetUINotification(UI_NOTIFY_SERVER_REMOVE);
  return 0;
}

// Returns 0 when the event is filtered and 1 when it passes. The system filter is asked first, so
// its code wins when both filters would match.
int RemoveLocalHandler::TestRemoveLocalFilter(int& filter_type) {
  EventContext& context = GetContext();
  filter_type = FilterHelper::TestSystemFilter(context);
  if (filter_type != 0) {
    TLOG(WARNING, kLog, "Filtered Event (system): '%s' (blocked: %d)\n", context.GetPath().c_str_utf8(),
         filter_type);
    SetSystemFilterType(filter_type);
    return 0;
  }
  filter_type = FilterHelper::TestCommonFilter(context);
  if (filter_type != 0) {
    TLOG(WARNING, kLog, "Worker (%d): Filtered Event (session) '%s' (blocked: %d).\n", GetWorkerId(),
         context.GetPath().c_str_utf8(), filter_type);
    return 0;
  }
  return 1;
}

int RemoveLocalHandler::HandleFilteredEvent(int filter_type) {
  SetUINotification(UI_NOTIFY_FILTERED);
  // A system code of -1 arrives here as -65537 and ends the event unrecorded. A code of -2560
  // arrives as -68096, counts as preserved and goes on to the validity test.
  if (IsSystemFilterType(filter_type) && !IsPreserveSystemFilterEvent(filter_type)) {
    TLOG(WARNING, kLog, "filter type %d is system filter type and do not preserve it\n", filter_type);
    return 0;
  }
  if (!FileEventDB::IsValidFilterType(filter_type)) {
    TLOG(WARNING, kLog, "filter type %d is not accepted\n", filter_type);
    return 0;
  }
  EventContext& context = GetContext();
  const FilteredEvent held = FileEventDB::ToFilteredEvent(context.GetEvent(), FilteredEvent::FILTERED_SELECTIVE_SYNC);
  if (context.GetEventDatabaseSafe().setServerFilteredEvent(held) != 0) {
    TLOG(ERR, kLog, "serServerFilteredEvent: failed to set server filtered database\n");
    return ERR_SYS;
  }
  TLOG(INFO, kLog, "Worker (%d): File '%s' cannot pass filter testing.\n", GetWorkerId(),
       context.GetPath().c_str_utf8());
  return 0;
}

// True when the event ends without touching the disk: the item is already gone, or its row is
// newer than the removal. It relies on Handle having confirmed an absence first, because the rows
// are dropped here.
bool RemoveLocalHandler::IsFakeRemoveLocalEvent(const File& local) {
  EventContext& context = GetContext();
  const Event& event = context.GetEvent();
  if (!local.Exists()) {
    TLOG(INFO, kLog, "Worker (%d): File '%s' has already been removed.\n", GetWorkerId(),
         context.GetPath().c_str_utf8());
    context.CommitRemoveDatabase();
    return true;
  }
  const DBFileInfo record = context.GetDatabaseInfo();
  if (record.syncID == 0) return false;
  // With a row at max id 120 and an event at 100, the row already reflects a later state, so the
  // removal must not take the item. At equal ids the removal goes on.
  if (record.maxSyncID > event.m_max_id) {
    TLOG(WARNING, kLog,
         "Worker (%d): Based sync id was changed. Can't remove local [%s]. db max_id = '%llu', event max_id = "
         "'%llu'.\n",
         GetWorkerId(), context.GetPath().c_str_utf8(), static_cast<unsigned long long>(record.maxSyncID),
         static_cast<unsigned long long>(event.m_max_id));
    if (event.isDir()) {
      TLOG(INFO, kLog, "Worker (%d): Expand server delete event for '%s'.\n", GetWorkerId(),
           context.GetPath().c_str_utf8());
      // A folder's newer max id does not settle the fate of its entries, so the removal is split
      // up and judged entry by entry. The controller takes ownership of the callback.
      CreateEventCallback* callback = new CreateEventCallback();
      callback->SetExpandServerDeleteEvent(context.GetPath(), true, event.m_sync_id, event.m_max_id);
      SetErrorAction(ACTION_DONE, callback);
    }
    return true;
  }
  return false;
}

// Returns 1 when each item found has a record and is unchanged, 0 as soon as one would be lost,
// and a negative code on an abort or a read error. It changes nothing on the disk.
int RemoveLocalHandler::CheckFolderContent(const ustring& full_path, const ustring& path) {
  EventContext& context = GetContext();
  // Folders still to look into, as (full path, event path): a deep tree costs no stack.
  std::vector<std::pair<ustring, ustring> > pending(1, std::make_pair(full_path, path));
  while (!pending.empty()) {
    const ustring folder_full = pending.back().first;
    const ustring folder = pending.back().second;
    pending.pop_back();
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(get_extened_path(folder_full + "/*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A drive root lists nothing at all when it is empty; any other folder lists "." first.
      if (error == ERROR_FILE_NOT_FOUND) continue;
      TLOG(ERR, kLog, "Worker (%d): Cannot list '%s' (error %d).\n", GetWorkerId(), folder_full.c_str_utf8(),
           static_cast<int>(error));
      return ERR_SYS;
    }
    int result = 1;
    do {
      const ustring name(fd.cFileName);
      // In a do-while loop `continue` jumps to the condition, so FindNextFileW still moves on to
      // the next entry.
      if (IsDots(name)) continue;
      const int* abort_flag = GetAbortFlag();
      if (abort_flag != nullptr && *abort_flag != 0) {
        // Leaves through `break` and not `return`, so that the search handle is closed below.
        result = ERR_INT;
        break;
      }
      const ustring item_path = folder == "/" ? ustring("/") + name : folder + "/" + name;
      const ustring item_full = folder_full + "/" + name;
      DBFileInfo record;
      // A reparse point is never followed, which keeps the walk inside this folder. A row that
      // cannot be read counts like a missing one, so doubt keeps the folder.
      if (name.empty() || (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
          context.GetEventDatabaseSafe().getEventInfo(item_path, record) != 1 || record.syncID == 0) {
        TLOG(INFO, kLog, "Worker (%d): '%s' has no synchronised record.\n", GetWorkerId(), item_path.c_str_utf8());
        result = 0;
        break;
      }
      File item(item_full, true);
      if (!item.Exists()) {
        // Listed, yet its status cannot be read: nothing can be judged now.
        TLOG(ERR, kLog, "Worker (%d): Cannot read '%s'.\n", GetWorkerId(), item_path.c_str_utf8());
        result = ERR_SYS;
        break;
      }
      ItemContext item_context(context, item_path);
      if (FileHelper::LocallyModified(item_context, item, record)) {
        result = 0;
        break;
      }
      // Queued only after the folder itself has passed. Its content is listed after the current
      // handle is closed, so one search handle is open at a time.
      if (item.IsDirectory()) pending.push_back(std::make_pair(item_full, item_path));
    } while (FindNextFileW(h, &fd));
    // The last error tells something only when FindNextFileW ended the loop, not after a `break`.
    // It is read before FindClose can overwrite it.
    const DWORD error = result == 1 ? GetLastError() : ERROR_NO_MORE_FILES;
    FindClose(h);
    if (result != 1) return result;
    if (error != ERROR_NO_MORE_FILES) {
      TLOG(ERR, kLog, "Worker (%d): Cannot read '%s' to its end (error %d).\n", GetWorkerId(),
           folder_full.c_str_utf8(), static_cast<int>(error));
      return ERR_SYS;
    }
  }
  return 1;
}

int RemoveLocalHandler::Remove(File& local) {
  if (RemoveToRecycleBin(local) < 0) {
    TLOG(ERR, kLog, "Worker (%d): Failed to remove '%s'\n", GetWorkerId(), GetContext().GetPath().c_str_utf8());
    return -1;
  }
  return 0;
}

// Moves the item first and its rows second, and undoes the move if the rows cannot follow. Returns
// 0 only when both are in the recycle area, otherwise -1.
int RemoveLocalHandler::RemoveToRecycleBin(File& local) {
  EventContext& context = GetContext();
  Registry::Entry& entry = context.GetEntry();
  // Before anything moves: an item in the recycle folder without its record would never be
  // deleted, nor found again.
  if (!entry.event_db) {
    TLOG(CRIT, kLog, "Worker (%d): Missing event db handle.\n", GetWorkerId());
    return -1;
  }
  // The generated name serves both as the item's name in the recycle folder and as the key passed
  // with its rows, which ties the two together.
  const ustring recycle_name = File::CreateTempFilePath(ustring());
  // Kept from before the move, because the way back needs the old path.
  const ustring origin = local.GetPath();
  const ustring destination = context.GetRecycleBinDir() + recycle_name;
  if (recycle_name.empty() || !local.Rename(destination)) {
    TLOG(ERR, kLog, "Worker (%d): Failed to (re)move directory from '%s' to '%s'.\n", GetWorkerId(),
         origin.c_str_utf8(), destination.c_str_utf8());
    return -1;
  }
  const bool is_dir = local.IsDirectory();
  const int dumped = is_dir ? entry.event_db->dumpDirToRecycleBin(recycle_name, context.GetPath())
                            : entry.event_db->dumpFileToRecycleBin(recycle_name, context.GetPath());
  if (dumped < 0) {
    if (is_dir)
      TLOG(ERR, kLog, "Worker (%d): Failed to dumpDirToRecycleBin '%s'.\n", GetWorkerId(),
           context.GetPath().c_str_utf8());
    else
      TLOG(ERR, kLog, "Worker (%d): Failed to dumpFileToRecycleBin '%s'.\n", GetWorkerId(),
           context.GetPath().c_str_utf8());
    // Back where it was, with its rows still in place, so that a later try finds it again.
    if (!local.Rename(origin))
      TLOG(CRIT, kLog, "Worker (%d): Failed to move '%s' back to '%s'.\n", GetWorkerId(),
           destination.c_str_utf8(), origin.c_str_utf8());
    return -1;
  }
  // Done last, so a move that failed or was undone does not touch the entry's recycle time.
  Registry::GetInstance().InitRecycleTime(entry, DaemonNow());
  return 0;
}
