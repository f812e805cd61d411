// The new version at the event's path: a folder made, or a file built in the working
// directory (a patch applied, or the received file read), checked against the NAS's MD4,
// signed, given its time and renamed into place.
#include "conflict-rename.h"
#include "delta_file_reader.h"
#include "file-op-win.h"
#include "download-remote-handler.h"
#include "handler-helper.h"
#include "log.h"
#include "own-writes.h"
#include "proto-error.h"
#include "rsapi.h"
#include "sync-root.h"
#include "utility.h"
#include "win32.h"

namespace {

const char* const kLog = "worker_debug";
// The three readers that write a signature share these two values, so the signature has the same
// layout whether it came from a patch, a whole file or the local file.
const uint32_t kSignatureBlock = 2048;
const uint32_t kSignatureStrong = 8;

// The size the item's own record holds (not its folder's entry, which may lag behind a
// file just written); 0 for an item that cannot be read, as a failed status query leaves it.
uint64_t SizeOf(const ustring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(get_extened_path(path).c_str(), GetFileExInfoStandard, &data)) return 0;
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

// The time is rounded for FAT before the branch, since both the folder and the file path later
// pass it to UpdateModifyTime.
int DownloadRemoteHandler::ProcessDownload(File& local_file, DBFileInfo& db_info, PObject& response,
                                           TempFile& sign_file) {
  if (GetContext().GetEntry().isMSDOS) AdjustMtimeForMSDOS(response);
  // Reading through a const reference selects the const operator, so looking at a key cannot add
  // it; later steps decide by hasMember what the reply contains.
  const PObject& r = response;
  if (r["is_dir"].asBool()) return ProcessDownloadDirectory(local_file, db_info, response);
  return ProcessDownloadFile(local_file, response, sign_file);
}

// Clears the lowest bit of a time carried in the reply, so 1001 becomes 1000. A reply without a
// time, such as one that refers to the database record, is left as it is.
void DownloadRemoteHandler::AdjustMtimeForMSDOS(PObject& response) {
  if (!response.hasMember("mtime")) return;
  const PObject& mtime = static_cast<const PObject&>(response)["mtime"];
  if (!mtime.hasMember("mtime")) return;
  response["mtime"]["mtime"] = mtime["mtime"].asUInt32() & ~1u;
}

// Conflicts and names differing in case are settled before anything is created. The folder is then
// made, given its attributes and time, and reported to OwnWrites.
int DownloadRemoteHandler::ProcessDownloadDirectory(File& local_file, const DBFileInfo& db_info,
                                                    PObject& response) {
  const ustring path = local_file.GetPath();
  const int r = HandleDownloadConflict(local_file, db_info, response);
  if (r < 0) {
    TLOG(ERR, kLog, "ProcessDownloadDirectory: HandleDownloadConflict(%s) failed.\n", path.c_str_utf8());
    return r;
  }
  const int twin = HandleCaseTwin(true);
  if (twin != 0) return twin;
  const Registry::Entry& entry = GetContext().GetEntry();
  // A folder this makes is no change for the detector to report (nor to expand).
  ItemStatus before;
  // A folder that already exists, or whose status cannot be read, is not announced as an own
  // write.
  const bool own = ReadItemStatus(path, before) && !before.exists;
  // Announced before the folder is made, so there is no moment when it exists unannounced.
  if (own) OwnWrites::Get().Begin(entry.sess_id, GetContext().GetPath(), before, true);
  const int made = SyncRoots::Get().MakeFolderInside(entry.sess_id, entry.conn_id, GetContext().GetLocalWatch(), path);
  // A missing sync folder holds the session; it is no failure of this item.
  if (made == ERR_SYNCFOLDER_MISS) return made;
  // A zero result is not enough: the item is read again to prove it exists, which also refreshes
  // local_file before UpdateAttributes receives it.
  if (made != 0 || !local_file.Stat() || !local_file.Exists()) {
    if (own) OwnWrites::Get().Abandon(entry.sess_id, GetContext().GetPath());
    TLOG(ERR, kLog, "ProcessDownloadDirectory: Cannot create directory '%s'.\n", path.c_str_utf8());
    return CreateFailed();
  }
  UpdateAttributes(path, local_file, response);
  UpdateModifyTime(path, response);
  // Comes last so that the status recorded includes the attributes and time just written.
  if (own) OwnWriteDone(path);
  return 0;
}

// PrepareDownloadFile decides the route through new_file. Another path means new content, which is
// moved to the target; the target's own path means the content is already there and only the time
// is set. A built file that cannot be placed is deleted at the end.
int DownloadRemoteHandler::ProcessDownloadFile(const File& local_file, PObject& response, TempFile& sign_file) {
  EventContext& ctx = GetContext();
  const ustring full_path = ctx.GetFullPath();
  ustring new_file;
  int r = PrepareDownloadFile(response, new_file, sign_file);
  if (r >= 0) {
    if (new_file != full_path) {
      // Set before the move, so the file arrives at its target with the right time already on it.
      UpdateModifyTime(new_file, response);
      // The file renamed into place is no change for the detector to report.
      ItemStatus placed;
      // Read after the time was set, because this is the status the file should bring to its new
      // place.
      const bool own = ReadItemStatus(new_file, placed) && placed.exists;
      if (own) OwnWrites::Get().Begin(ctx.GetEntry().sess_id, ctx.GetPath(), placed, false);
      r = MoveFileToTarget(new_file, response);
      if (r >= 0) {
        UpdateAttributes(full_path, local_file, response);
        if (own) OwnWriteDone(full_path);
        return 0;
      }
      if (own) OwnWrites::Get().Abandon(ctx.GetEntry().sess_id, ctx.GetPath());
    } else {
      // The item is read afresh and compared with what was known when its content was judged. If
      // it went from time 1000 to 1007 meanwhile, someone has written to it, and setting the
      // event's time would hide that edit.
      File now(full_path, true);
      if (now.Exists() && now.GetLastModifiedTime() == local_file.GetLastModifiedTime() &&
          now.GetSize() == local_file.GetSize()) {
        UpdateModifyTime(full_path, response);
        return 0;
      }
      if (now.Exists()) {
        TLOG(INFO, kLog,
             "ProcessDownloadFile: file [%s] has been modified, remove db record and retry download. current [%d, %llu], "
             "orginal [%d, %llu]\n",
             full_path.c_str_utf8(), static_cast<int>(now.GetLastModifiedTime()),
             static_cast<unsigned long long>(now.GetSize()), static_cast<int>(local_file.GetLastModifiedTime()),
             static_cast<unsigned long long>(local_file.GetSize()));
        r = ERR_CONFLICT_DOWNLOAD;
      } else {
        TLOG(INFO, kLog, "ProcessDownloadFile: '%s' has already been removed\n", full_path.c_str_utf8());
        r = ERR_SYS;
      }
      // Done for a changed and for a vanished file alike: in both cases the record no longer
      // describes what is on disk.
      ctx.RemoveLocalDatabaseInfo();
      return r;
    }
  }
  // The comparison protects the user's file: PrepareDownloadFile can fail in SignLocalFile after
  // it has set new_file to full_path. An empty name means it failed before naming a file.
  if (!new_file.empty() && new_file != full_path) File(new_file, true).Delete();
  return r;
}

// Closes what Begin opened. If the final status cannot be read there is nothing to compare later
// changes with, so the announcement is withdrawn.
void DownloadRemoteHandler::OwnWriteDone(const ustring& full_path) {
  EventContext& ctx = GetContext();
  ItemStatus now;
  if (!ReadItemStatus(full_path, now)) {
    OwnWrites::Get().Abandon(ctx.GetEntry().sess_id, ctx.GetPath());
    return;
  }
  OwnWrites::Get().Done(ctx.GetEntry().sess_id, ctx.GetPath(), now);
}

// A single read gives both the checksum and the signature. The checksum must still match the
// reply, as the signature would otherwise describe other content than the version being recorded.
int DownloadRemoteHandler::SignLocalFile(const PObject& response, TempFile& sign_file) {
  // What the failed patch wrote into the signature describes no file: the local file, which
  // has the new content, is signed instead.
  ustring checksum;
  SimpleFileReader reader;
  reader.setAbortFlag(const_cast<int*>(GetAbortFlag()));
  reader.setFile(GetContext().GetFullPath());
  reader.setHashString(checksum);
  reader.setSignature(sign_file.getPath(), kSignatureBlock, kSignatureStrong);
  if (reader.readFile() < 0 || checksum != response["file"]["hash"].asString()) {
    TLOG(ERR, kLog, "PrepareDownloadFile: Failed to verify new file, try it again.\n");
    return ERR_SYS;
  }
  return 0;
}

// Yields the path of the verified content in new_file and its signature in sign_file. The content
// is the local file itself, a file rebuilt from a patch, or the received file. If verification
// fails, the local file is still accepted when HandleDownloadPatchError finds it fit and
// SignLocalFile confirms its hash.
int DownloadRemoteHandler::PrepareDownloadFile(const PObject& response, ustring& new_file, TempFile& sign_file) {
  EventContext& ctx = GetContext();
  const ustring full_path = ctx.GetFullPath();
  const PObject& file = response["file"];
  // No content is to be written here, so this returns before sign_file is created.
  if (!response.hasMember("file") || file["refer_local"].asBool() || file["refer"].asBool()) {
    new_file = full_path;
    return 0;
  }
  if (sign_file.create() != 0) {
    TLOG(ERR, kLog, "PrepareDownloadFile: Failed to prepare temporary file.\n");
    return ERR_SYS;
  }
  ustring checksum;
  int r;
  if (file["is_delta"].asBool()) {
    TLOG(DEBUG, kLog, "PrepareDownloadFile: Download patch file.\n");
    if (FSMktemp(ctx.GetWorkingDirectory(), new_file) != 0) {
      TLOG(ERR, kLog, "PrepareDownloadFile: Failed to prepare temporary file.\n");
      return ERR_SYS;
    }
    TLOG(DEBUG, kLog, "PrepareDownloadFile: New file will be generated at '%s'.\n", new_file.c_str_utf8());
    DeltaFileReader reader;
    reader.setAbortFlag(const_cast<int*>(GetAbortFlag()));
    // The received data is the patch and the file at the event's path is its basis; the result
    // goes to a separate file, so the basis stays whole if patching fails.
    reader.setFile(file["data"].asBinary().path, full_path);
    reader.setNewFile(new_file);
    reader.setHashString(checksum);
    reader.setSignature(sign_file.getPath(), kSignatureBlock, kSignatureStrong);
    // A failure is not returned here, unlike in the whole-file branch: it falls through to the
    // check of the basis file below.
    r = reader.readFile();
  } else {
    TLOG(DEBUG, kLog, "PrepareDownloadFile: Download whole file.\n");
    // The received file is used in place without a copy, so it is the one later renamed to the
    // target.
    new_file = file["data"].asBinary().path;
    SimpleFileReader reader;
    reader.setAbortFlag(const_cast<int*>(GetAbortFlag()));
    reader.setFile(new_file);
    reader.setHashString(checksum);
    reader.setSignature(sign_file.getPath(), kSignatureBlock, kSignatureStrong);
    if (reader.readFile() < 0) {
      TLOG(ERR, kLog, "PrepareDownloadFile: Failed to verify new file, try it again.\n");
      return ERR_SYS;
    }
    r = 0;
  }
  // A reader can succeed on the wrong bytes, so the hash and the size must agree as well before
  // the file is accepted.
  if (r >= 0 && checksum == file["hash"].asString() && HasAnnouncedSize(new_file, response)) return 0;

  TLOG(WARNING, kLog, "PrepareDownloadFile: Check basis file of (%s) after patching failure.\n",
       full_path.c_str_utf8());
  // A whole file with the wrong hash or size comes here too, not just a failed patch.
  r = HandleDownloadPatchError(response);
  if (r < 0) return r;
  TLOG(INFO, kLog, "PrepareDownloadFile: Basis file is the same as the new file.\n");
  // The patch output is no one's now; the received data goes with the response.
  if (file["is_delta"].asBool()) File(new_file, true).Delete();
  // This sends ProcessDownloadFile down its branch without a move, where the file is compared with
  // local_file once more before its time is set.
  new_file = full_path;
  return SignLocalFile(response, sign_file);
}

// The reply's size and the event's size are checked separately, and a size that is not given is
// not held against the file.
bool DownloadRemoteHandler::HasAnnouncedSize(const ustring& new_file, const PObject& response) {
  // The checksum covers what arrived, not what was announced: a reply longer (or shorter)
  // than its own size, or than the record of the same content, is not the version meant.
  const PObject& file = response["file"];
  // An unreadable file gives 0 and so fails against a size above zero.
  const uint64_t got = SizeOf(new_file);
  if (file.hasMember("size") && file["size"].asUInt64() != got) {
    TLOG(WARNING, kLog, "PrepareDownloadFile: '%s' has %llu bytes, the reply announced %llu.\n",
         GetContext().GetPath().c_str_utf8(), static_cast<unsigned long long>(got),
         static_cast<unsigned long long>(file["size"].asUInt64()));
    return false;
  }
  const Event& e = GetContext().GetEvent();
  // The event's size counts only if the reply has the event's hash; another hash means another
  // version. With 100 bytes received and 90 in the event, the same hash is refused and a different
  // one passes.
  if (!e.m_data_hash.empty() && e.m_data_hash == file["hash"].asString() && e.m_data_size != got) {
    TLOG(WARNING, kLog, "PrepareDownloadFile: '%s' has %llu bytes, its record says %llu.\n",
         GetContext().GetPath().c_str_utf8(), static_cast<unsigned long long>(got),
         static_cast<unsigned long long>(e.m_data_size));
    return false;
  }
  return true;
}

// Repeats the conflict test against a fresh look at the target, since time has passed while the
// content was fetched and built, then makes the parent folder and renames. Content that cannot be
// placed is handed to the recycle bin.
int DownloadRemoteHandler::MoveFileToTarget(const ustring& new_file, const PObject& response) {
  EventContext& ctx = GetContext();
  const ustring full_path = ctx.GetFullPath();
  // For "D:/a/b.txt" this is "D:/a"; for "D:/b.txt" it is "D:", which the drive root test below
  // exempts from being created.
  const ustring parent = full_path.substr(0, full_path.rfind('/'));
  File file(full_path, true);
  int r = HandleDownloadConflict(file, ctx.GetDatabaseInfo(), response);
  if (r < 0) {
    TLOG(ERR, kLog, "MoveFileToTarget: HandleDownloadConflict(%s) failed.\n", full_path.c_str_utf8());
    return r;
  }
  // The rename would replace an item of another case: asked again just before it.
  r = HandleCaseTwin(true);
  if (r != 0) return r;
  if (!HandlerHelper::IsDriveRoot(parent)) {
    const Registry::Entry& entry = ctx.GetEntry();
    r = SyncRoots::Get().MakeFolderInside(entry.sess_id, entry.conn_id, ctx.GetLocalWatch(), parent);
    if (r != 0) {
      TLOG(ERR, kLog, "MoveFileToTarget: Cannot create parent directory '%s' of '%s'.\n", parent.c_str_utf8(),
           full_path.c_str_utf8());
      // A missing sync folder keeps its own code, as in ProcessDownloadDirectory, so it is not
      // mistaken for a failure of this item.
      return r == ERR_SYNCFOLDER_MISS ? r : CreateFailed();
    }
  }
  if (twin_copy) {
    // The new version goes beside the existing item under a generated name, and full_path is left
    // alone. An empty generated name is handled like a failed rename.
    const ustring copy = GenerateNewFileName(full_path, ctx.GetConnectionInfo().computer_name, "Conflict");
    TLOG(DEBUG, kLog, "MoveFileToTarget: Rename '%s' -> '%s'\n", new_file.c_str_utf8(), copy.c_str_utf8());
    // Never over an existing file, in any case.
    if (!copy.empty() && FSRenameNoReplace(new_file, copy) == 0)
      return HoldBack(ERR_CONFLICT, "name taken in another letter case");
  } else {
    TLOG(DEBUG, kLog, "MoveFileToTarget: Rename '%s' -> '%s'\n", new_file.c_str_utf8(), full_path.c_str_utf8());
    if (MoveFileW(new_file, full_path) == 0) return 0;
  }
  TLOG(ERR, kLog, "MoveFileToTarget: Cannot rename from '%s' -> '%s'.\n", new_file.c_str_utf8(),
       full_path.c_str_utf8());
  const ustring mac_hash = response.hasMember("mac_attribute") ? response["mac_attribute"]["hash"].asString() : ustring();
  // The content has already been verified, so it is kept: PrepareFilePartFromLocal can find it by
  // its hash on a later attempt and spare the transfer. The result does not change what is
  // returned.
  MoveFileToRecycleBin(new_file, response["file"]["size"].asUInt64(), response["file"]["hash"].asString(), mac_hash);
  return CreateFailed();
}

int DownloadRemoteHandler::MoveFileW(const ustring& from, const ustring& to) {
  // The rename alone: a File here would read the item before and after, for no one.
  if (FSRename(from, to, true) != 0) {
    TLOG(ERR, kLog, "MoveFile: fail to rename '%s' -> '%s'.\n", from.c_str_utf8(), to.c_str_utf8());
    return ERR_SYS;
  }
  return 0;
}

// Moves the file into the bin under a new name and records it with its hashes. The failure paths
// delete the file, so that no copy is left that the database does not know.
int DownloadRemoteHandler::MoveFileToRecycleBin(const ustring& path, uint64_t size, const ustring& file_hash,
                                                const ustring& mac_hash) {
  EventContext& ctx = GetContext();
  File file(path, true);
  if (ctx.GetEntry().event_db == nullptr) {
    TLOG(ERR, kLog, "moveFileToRecycleBin: Missing databasehandle.\n");
    file.Delete();
    return -1;
  }
  const ustring name = File::CreateTempFilePath(ustring());
  if (name.empty()) {
    file.Delete();
    return -1;
  }
  // The row stores the name without the folder, the form CheckedSource expects when it joins the
  // two again.
  const ustring target = ctx.GetRecycleBinDir() + name;
  if (!file.Rename(target)) {
    TLOG(ERR, kLog, "moveFileToRecycleBin: Failed to move from '%s' to '%s'.\n", path.c_str_utf8(),
         target.c_str_utf8());
    file.Delete();
    return -1;
  }
  // Recorded after the rename, so the row does not point to a file that has yet to arrive.
  if (ctx.GetEventDatabase().addFileToRecycleBin(name, size, file_hash, mac_hash) < 0) {
    TLOG(ERR, kLog, "moveFileToRecycleBin: Failed to addFileToRecycleBin '%s'.\n", name.c_str_utf8());
    file.Delete();
    return -1;
  }
  return 0;
}

// Understands the forms that PrepareDownloadResponseFromEvent writes: a time carried in the reply,
// or a reference to the database record. A reply without "mtime" leaves the item's time alone and
// counts as success.
int DownloadRemoteHandler::UpdateModifyTime(const ustring& path, const PObject& response) {
  if (!response.hasMember("mtime")) {
    TLOG(DEBUG, kLog, "UpdateModifyTime: Last motify time is not provided.\n");
    return 0;
  }
  const PObject& mtime = response["mtime"];
  uint32_t t;
  if (mtime["refer_local"].asBool()) {
    t = mtime["mtime"].asUInt32();
  } else if (mtime["refer"].asBool()) {
    t = GetContext().GetDatabaseInfo().fileModTime;
    TLOG(DEBUG, kLog, "UpdateModifyTime: Last motify time is not changed.\n");
  } else {
    t = mtime["mtime"].asUInt32();
  }
  if (FSUTime(path, t, t) != 0) {
    TLOG(ERR, kLog, "Failed to write mtime for '%s'.\n", path.c_str_utf8());
    return -1;
  }
  return 0;
}

// Runs on the final path, after the folder is made or the file is renamed. The default permission
// is applied before the calls that pass on the reply's own permissions, so that the specific
// values come last.
void DownloadRemoteHandler::UpdateAttributes(const ustring& path, const File& local_file, const PObject& response) {
  UpdateMacAttribute(path, response);
  UpdatePermission(path, response);
  UpdateExecBit(path, response);
  UpdateDefaultUnixPermission(path);
  UpdateTovranePermission(path, response);
  UpdateUnixPermission(path, local_file, response);
  UpdateAcl(path, response["kestrova_acl"]["acl"].asString(), response);
  UpdateSharePrivilege(path, response);
}
