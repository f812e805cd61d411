// Whether the local file is still the recorded basis of a download, and what to do when not.
#include "callbacks/error-callbacks.h"
#include "conflict-rename.h"
#include "download-patch-errors.h"
#include "download-remote-handler.h"
#include "eventmgr.h"
#include "handler-helper.h"
#include "file-helper.h"
#include "log.h"
#include "proto-error.h"

namespace {

const char* const kLog = "worker_debug";
const char* const kReason = "Conflict";

// The context as the modification test reads it, for an item below the event's folder.
struct ChildContext {
  // A reference, so this object must not outlive the event's context. Both users build it on the
  // stack for one LocallyModified call.
  EventContext& ctx;
  ustring path;
  Registry::Entry& GetEntry() { return ctx.GetEntry(); }
  // Gives the child's path in place of the event's, while the entry and the hash-check list remain
  // those of the event.
  ustring GetPath() const { return path; }
  ForceHashCheckListCpp& GetForceHashCheckList() const { return ctx.GetForceHashCheckList(); }
};

}  // namespace

// Works in stages, cheapest first: presence, kind and size against the row, then the MD4 of the
// content. NONE means the basis is unchanged, REMOVED that a recorded item is gone, IGNORE that
// the local item already matches what the NAS sends, and RETRY that a local change stands in the
// way. A file that cannot be read gives ERR_SYS instead of a verdict.
int DownloadRemoteHandler::TestDownloadConflict(const File& local_file, const DBFileInfo& db_info,
                                                const PObject& response) {
  // A syncID of 0 counts as having no row, and then whatever exists locally is a change.
  const bool has_row = db_info.syncID != 0;
  const bool exists = local_file.Exists();
  const bool local_dir = exists && local_file.IsDirectory();
  const bool local_file_kind = exists && local_file.IsFile();
  const bool row_dir = db_info.IsDir();
  const bool remote_dir = response["is_dir"].asBool();
  const uint64_t remote_size = response["file"]["size"].asUInt64();
  const ustring remote_hash = response["file"]["hash"].asString();

  bool changed;
  if (!has_row) {
    changed = exists;
    if (changed)
      TLOG(INFO, kLog, "TestDownloadConflict: Base doesn't appear in database.\n");
    else
      TLOG(INFO, kLog, "TestDownloadConflict: Base is not changed.\n");
  } else if (!exists) {
    TLOG(INFO, kLog, "TestDownloadConflict: Base is vanished.\n");
    changed = true;
  } else if (local_dir) {
    changed = !row_dir;
    if (changed)
      TLOG(INFO, kLog, "TestDownloadConflict: Base appears a FILE in database, but now it's a directory.\n");
    else
      TLOG(INFO, kLog, "TestDownloadConflict: Base is unchanged.\n");
  } else if (row_dir) {
    TLOG(INFO, kLog, "TestDownloadConflict: Base appears a DIR in database, but now it is a file.\n");
    changed = true;
  } else if (!local_file_kind || local_file.GetSize() == db_info.fileSize) {
    // Provisional for a file: equal sizes do not prove equal content, and the checksum below can
    // still set `changed`. An item that is neither file nor directory also lands here and, as no
    // checksum is taken of it, ends as CONFLICT_NONE.
    changed = false;
  } else {
    TLOG(INFO, kLog, "TestDownloadConflict: Base file is modified. (size not match)\n");
    changed = true;
  }

  // Settles the changed cases that need no reading of content. Directories on both sides do not
  // conflict, different kinds do, and a local file of 300 bytes cannot be a remote version of 500,
  // so no MD4 is computed for it.
  if (changed) {
    if (!exists) return CONFLICT_REMOVED;
    if (local_dir) return remote_dir ? CONFLICT_IGNORE : CONFLICT_RETRY;
    if (remote_dir) return CONFLICT_RETRY;
    if (local_file.GetSize() != remote_size) return CONFLICT_RETRY;
  }

  ustring checksum;
  // An edit that keeps the length, 100 bytes replaced by 100 others, shows only here. Without a
  // row there is no recorded checksum to compare with, but the value is still needed for the
  // comparison with the remote one.
  if (local_file_kind) {
    if (FileHelper::CalculateMd4FromFile(local_file.GetPath(), checksum, nullptr) != 0) {
      TLOG(ERR, kLog, "CheckBasisFile: Failed to calculate checksum for basis file\n");
      return ERR_SYS;
    }
    if (has_row && checksum != db_info.fileCheckSum) {
      TLOG(INFO, kLog, "CheckBasisFile: Basis file is locally modified\n");
      changed = true;
    }
  }
  if (!changed) return CONFLICT_NONE;
  // A changed file that already has the NAS's content is no conflict; moving it aside would only
  // leave the same content under two names.
  if (local_file_kind && !remote_dir && checksum == remote_hash) {
    TLOG(INFO, kLog, "CheckBasisFile: Basis file is the same as the remote file, we are done. Basis [%s], New [%s]\n",
         checksum.c_str_utf8(), remote_hash.c_str_utf8());
    return CONFLICT_IGNORE;
  }
  return CONFLICT_RETRY;
}

// Walks the folder depth first and stops at the first child without a live row or with a local
// change. Both arguments must name the same folder, one on disk and one in the database, since the
// same child name is appended to each. Doubt counts as false, so a missing database or a folder
// that cannot be opened makes the caller move the folder aside instead of removing it.
bool DownloadRemoteHandler::IsFolderSynced(const ustring& full_path, const ustring& path) {
  EventContext& ctx = GetContext();
  if (ctx.GetEntry().event_db == nullptr) return false;
  FileEventDB& db = ctx.GetEventDatabase();
  DIR_HANDLE dh;
  if (FSOpenDir(full_path, 1, dh) != 0) return false;
  bool synced = true;
  DIR_ENTRY entry;
  int r;
  // The read gives 1 for an entry and 0 at the end. `synced` is tested first, so a subfolder found
  // unsynchronised ends the loop without another read.
  while (synced && (r = FSReadDir(dh, entry)) == 1) {
    if (entry.name == "." || entry.name == "..") continue;
    const ustring child_full = full_path + "/" + entry.name;
    const ustring child_path = path + "/" + entry.name;
    DBFileInfo row;
    // A row with isExist 0 records an item that is gone, so something found under its name now is
    // new content and not the synchronised item.
    if (db.getEventInfo(child_path, row) != 1 || row.syncID == 0 || row.isExist == 0) {
      TLOG(INFO, kLog, "Worker (%d): '%s' was never synchronised.\n", GetWorkerId(), child_path.c_str_utf8());
      synced = false;
      break;
    }
    File child(child_full, true);
    ChildContext child_ctx{ctx, child_path};
    if (!child.Exists() || FileHelper::LocallyModified(child_ctx, child, row)) {
      TLOG(INFO, kLog, "Worker (%d): '%s' changed since it was synchronised.\n", GetWorkerId(),
           child_path.c_str_utf8());
      synced = false;
      break;
    }
    if (child.IsDirectory() && !IsFolderSynced(child_full, child_path)) synced = false;
  }
  if (synced && r != 0) synced = false;  // a listing that broke off says nothing of the rest
  // The breaks above leave the loop and not the method so that the handle is closed here whatever
  // the answer. Each level of the recursion holds its own handle until then.
  FSCloseDir(dh);
  return synced;
}

// Frees the path for the new version. A local change is moved to a conflict name, an unchanged
// item of the other kind is removed, and an unchanged item of the same kind stays where it is. A
// successful rename also gives 0, since the download can then go on into the free name.
int DownloadRemoteHandler::HandleDownloadConflict(File& local_file, const DBFileInfo& db_info,
                                                  const PObject& response) {
  EventContext& ctx = GetContext();
  if (!local_file.Exists()) return 0;
  const int verdict = TestDownloadConflict(local_file, db_info, response);
  if (verdict < 0) return verdict;
  const ustring computer = ctx.GetConnectionInfo().computer_name;

  if (verdict == CONFLICT_RETRY) {
    TLOG(DEBUG, kLog, "Worker (%d): HandleDownloadConflict: conflict occurs, resolve conflict first.\n",
         GetWorkerId());
    const int r = ConflictRename(local_file.GetPath(), computer, kReason);
    // The object still describes the item that was just moved; without a new Stat the caller would
    // go on treating the path as occupied.
    local_file.Stat();
    return r < 0 ? ERR_SYS : 0;
  }
  if (verdict == CONFLICT_IGNORE || verdict == CONFLICT_REMOVED) {
    TLOG(DEBUG, kLog, "Worker (%d): HandleDownloadConflict: no conflict, keep going.\n", GetWorkerId());
    return 0;
  }

  const bool remote_dir = response["is_dir"].asBool();
  // Only CONFLICT_NONE gets this far. The old item has to go only when the kind changes, for
  // example when folder `a` has become file `a` on the NAS.
  const bool to_file = !remote_dir && local_file.IsDirectory();
  const bool to_dir = remote_dir && local_file.IsFile();
  if (!to_file && !to_dir) return 0;
  TLOG(DEBUG, kLog, "Worker (%d): HandleDownloadConflict: no conflict with type jump\n", GetWorkerId());
  // For a folder, CONFLICT_NONE says only that it is still a folder; nothing inside it has been
  // looked at, so it is walked before it may be removed. A file needs no such walk because its
  // checksum was compared with the row.
  if (to_file && !IsFolderSynced(local_file.GetPath(), ctx.GetPath())) {
    // The folder holds something the NAS never had, or a change not yet uploaded: it moves
    // aside instead of going with the folder.
    const int r = ConflictRename(local_file.GetPath(), computer, kReason);
    local_file.Stat();
    return r < 0 ? ERR_SYS : 0;
  }
  // The move changes the object's path: the caller's keeps naming the item's place.
  File gone = local_file;
  if (!FileHelper::RemoveByRename(gone, ctx.GetWorkingDirectory())) {
    TLOG(ERR, kLog, "RemoveDirectory: Failed to remove '%s'\n", local_file.GetPath().c_str_utf8());
    return ERR_SYS;
  }
  local_file.Stat();
  return 0;
}

// Sorts a failure by what became of the basis. Gone or changed gives ERR_INT, unchanged means the
// received data did not fit and gives ERR_SYS, and content that already equals the answer's gives
// 0.
int DownloadRemoteHandler::HandleDownloadPatchError(const PObject& response) {
  EventContext& ctx = GetContext();
  const ustring full_path = ctx.GetFullPath();
  // A new object, so that the test sees the file as it is after the transfer and not as it was
  // when the event began.
  File local_file(full_path, true);
  if (!local_file.Exists()) {
    TLOG(ERR, kLog, "Worker (%d): HandleDownloadPatchError: Basis unchanged but cannot prepare file. (basis removed)\n",
         GetWorkerId());
    return ERR_INT;
  }
  const int verdict = TestDownloadConflict(local_file, ctx.GetDatabaseInfo(), response);
  if (verdict < 0) return verdict;
  if (verdict == CONFLICT_NONE) {
    TLOG(ERR, kLog, "Worker(%d): HandleDownloadPatchError: Basis unchanged but cannot prepare file. (incorrect patch file)\n",
         GetWorkerId());
    // Failures are counted per session and path, and only with an unchanged basis, so a file
    // edited during the transfer does not use up attempts. On kGiveUp, ERR_SYS is still returned
    // below, with ACTION_DONE set beside it to finish the event.
    switch (DownloadPatchErrors::GetInstance().Add(ctx.GetEntry().sess_id, ctx.GetPath())) {
      case DownloadPatchErrors::kWholeFile:
        TLOG(WARNING, kLog, "Worker (%d): Patches of '%s' keep failing, the next attempt asks for the whole file.\n",
             GetWorkerId(), ctx.GetPath().c_str_utf8());
        break;
      case DownloadPatchErrors::kGiveUp:
        TLOG(ERR, kLog, "Worker (%d): The whole file of '%s' failed its checksum too, event finished.\n",
             GetWorkerId(), ctx.GetPath().c_str_utf8());
        SetErrorAction(ACTION_DONE, nullptr);
        break;
      default:
        break;
    }
    return ERR_SYS;
  }
  if (verdict == CONFLICT_IGNORE || verdict == CONFLICT_REMOVED) return 0;
  TLOG(INFO, kLog, "Worker (%d): HandleDownloadPatchError: Basis changed, try to resolve conflict.\n",
       GetWorkerId());
  // The answer was made for a basis that no longer has this name, so even a successful rename
  // gives ERR_INT and not 0. An attempt that then finds no local file starts from a cleared row.
  if (ConflictRename(full_path, ctx.GetConnectionInfo().computer_name, kReason) < 0) return ERR_SYS;
  return ERR_INT;
}

// With `placing` false nothing on disk is moved: the cases a rename would settle return 0 and are
// left to the call that places the item. A download that fails in between therefore leaves the
// twin as it was.
int DownloadRemoteHandler::HandleCaseTwin(bool placing) {
  EventContext& ctx = GetContext();
  const ustring full_path = ctx.GetFullPath();
  const ustring twin = HandlerHelper::FindCaseTwin(ctx.GetLocalWatch(), full_path);
  if (twin.empty()) return 0;
  const ustring::size_type cut = full_path.rfind('/');
  // True when only the last component differs in case, as with /s/A.txt and /s/a.txt. For /s/Dir/a
  // against /s/dir/a the folder parts differ, and the event goes straight to HoldBack without a
  // row lookup.
  const bool itself = twin.rfind('/') == cut && twin.substr(0, cut) == full_path.substr(0, cut);
  const ustring computer = ctx.GetConnectionInfo().computer_name;
  if (itself) {
    const ustring& path = ctx.GetPath();
    // The event's folder plus the twin's own last component: for /docs/a.txt and a twin ending in
    // /A.txt this gives /docs/A.txt, the path under which the twin's row is looked up.
    const ustring twin_path = path.substr(0, path.rfind('/')) + twin.substr(cut);
    DBFileInfo row;
    const int found = ctx.GetEventDatabaseSafe().getEventInfo(twin_path, row);
    if (found < 0) return ERR_SYS;
    File twin_file(twin, true);
    ChildContext twin_ctx{ctx, twin_path};
    const bool synced = found == 1 && row.syncID != 0;
    const bool changed = !synced || FileHelper::LocallyModified(twin_ctx, twin_file, row);
    // A pending removal of the twin's path, together with this event, is read as one rename on the
    // NAS. It is asked only for a twin that has a synchronised row.
    const bool renamed = synced && EventManager::getInstance().HasPendingServerRemove(ctx.GetEntry().sess_id, twin_path);
    // A changed twin without a pending removal is not moved here, because the NAS still has an
    // item of that name.
    if (!synced || (renamed && changed)) {
      // A local version the NAS does not have: it keeps its content under its conflict name
      // (and goes up as a new item), the NAS's item takes the name.
      if (!placing) return 0;
      TLOG(INFO, kLog, "Worker (%d): '%s' is '%s' in another case, not synchronised: moved to its conflict name.\n",
           GetWorkerId(), full_path.c_str_utf8(), twin.c_str_utf8());
      return ConflictRename(twin, computer, kReason) < 0 ? ERR_SYS : 0;
    }
    if (renamed) {
      // The NAS renamed the item to a name of another case: the local item takes it.
      if (!placing || !twin_file.IsDirectory()) return 0;
      // Only a folder gets here; for a file the test above returns 0 and leaves the twin
      // untouched.
      TLOG(INFO, kLog, "Worker (%d): '%s' renamed to '%s' as on the NAS.\n", GetWorkerId(), twin.c_str_utf8(),
           full_path.c_str_utf8());
      return twin_file.Rename(full_path) ? 0 : ERR_SYS;
    }
    // The earlier call for this event has already chosen the conflict name, so the placing call
    // must not wait or hold the event back again.
    if (placing && twin_copy) return 0;
    // Its removal may still be on its way from the NAS: the event waits for it a while.
    if (!DownloadPatchErrors::GetInstance().AddTwinWait(ctx.GetEntry().sess_id, path)) {
      TLOG(INFO, kLog, "Worker (%d): '%s' waits for '%s' of another case to go.\n", GetWorkerId(),
           full_path.c_str_utf8(), twin.c_str_utf8());
      // While AddTwinWait returns false the event is to be tried again. Once it returns true, the
      // choice below is made.
      return ERR_INT;
    }
    // Both are the NAS's items. The NAS's file is held back, but its content is kept beside
    // the twin under its conflict name (and goes up as an item of its own), unless a synced
    // file holds that content already.
    ustring same;
    const Event& e = ctx.GetEvent();
    // An empty checksum cannot be looked up, so the content counts as not held elsewhere. Folders
    // have no content to keep and fall through to HoldBack.
    if (!e.isDir() && !twin_file.IsDirectory() &&
        (e.m_data_hash.empty() || ctx.GetEventDatabaseSafe().getFilePathByHash(e.m_data_hash, same) != 1)) {
      TLOG(INFO, kLog, "Worker (%d): '%s' is downloaded under its conflict name beside '%s'.\n", GetWorkerId(),
           full_path.c_str_utf8(), twin.c_str_utf8());
      twin_copy = true;
      return 0;
    }
  }
  // A synchronised item of the other case is the NAS's too: neither may replace the other.
  TLOG(WARNING, kLog, "Worker (%d): '%s' reaches '%s' in another letter case, held back.\n", GetWorkerId(),
       full_path.c_str_utf8(), twin.c_str_utf8());
  return HoldBack(ERR_CONFLICT, "name taken in another letter case");
}
