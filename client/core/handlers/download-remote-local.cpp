// The answer a download gives itself: the event's attributes, and content found locally.
#include "download-remote-handler.h"
#include "event-path.h"
#include "file-helper.h"
#include "log.h"
#include "rsapi.h"
#include "utility.h"

namespace {
const char* const kLog = "worker_debug";
}

// Fills the parts of a download reply that the event itself can supply. "refer_local" marks a part
// the local item already matches, so the NAS need not be asked for it. "mtime" is set on each path
// through here, so GetUnsatisfiedAttributes, which StartNewDownload runs on the same object, can
// then find nothing but "file" missing.
void DownloadRemoteHandler::PrepareDownloadResponseFromEvent(const File& local_file, PObject& response) {
  EventContext& ctx = GetContext();
  const Event event = ctx.GetEvent();
  const DBFileInfo record = ctx.GetDatabaseInfo();

  response["path"] = event.m_path;
  response["is_dir"] = static_cast<PObject::integer_type>(event.isDir() ? 1 : 0);
  response["sync_id"] = static_cast<PObject::integer_type>(event.m_sync_id);
  response["max_id"] = static_cast<PObject::integer_type>(event.m_max_id);
  if (!event.isDir() && CanMergeFilePart(local_file, event)) {
    // With this part present PrepareDownloadResponseFromLocal returns at once, and
    // PrepareDownloadFile later names the existing file as the new one, so no content is moved.
    PObject& file = response["file"];
    file["refer_local"] = true;
    file["size"] = static_cast<PObject::integer_type>(event.m_data_size);
    file["hash"] = event.m_data_hash;
  }
  PObject& mtime = response["mtime"];
  if (CanMergeMtime(local_file, event, ctx.GetEntry())) {
    mtime["refer_local"] = true;
    mtime["mtime"] = event.m_time;
  } else if (record.syncID != 0 && record.fileModTime == event.m_time) {
    // No time is stored in this form: UpdateModifyTime reads it from the database record, which
    // was just found equal to the event's time.
    mtime["refer"] = true;
  } else {
    mtime["refer"] = false;
    mtime["mtime"] = event.m_time;
  }
  // An older server's download takes these from its own reply alone.
  if (older_server) return;
  if (CanMergeExecBit(local_file, event)) {
    PObject& exec = response["exec_bit"];
    exec["refer_local"] = true;
    exec["exec_bit"] = event.m_exec_bit == 1;
  }
  const Event::PrivilegeAttr& priv = event.m_privilege;
  if (CanMergeUnixPermission(local_file, event, ctx.GetEntry())) {
    PObject& perm = response["unix_perm"];
    perm["refer_local"] = true;
    perm["uid"] = priv.unix_mode.uid;
    perm["gid"] = priv.unix_mode.gid;
    perm["mode"] = priv.unix_mode.mode;
  }
  if (CanMergeKvelACL(local_file, event)) {
    PObject& acl = response["kestrova_acl"];
    acl["refer_local"] = true;
    acl["acl"] = priv.kvel_acl.kvel_acl;
    acl["hash"] = priv.kvel_acl.kvel_acl_hash;
  }
  if (CanMergeSharePrivilege(local_file, event)) {
    PObject& share = response["share_priv"];
    share["refer_local"] = true;
    share["disabled"] = priv.share_priv.share_priv_disabled;
    share["deny_list"] = priv.share_priv.share_priv_deny_list;
    share["ro_list"] = priv.share_priv.share_priv_ro_list;
    share["rw_list"] = priv.share_priv.share_priv_rw_list;
    share["hash"] = priv.share_priv.share_priv_hash;
  }
}

// The cheap tests come first, since the checksum reads the whole file. A failed read counts as no
// match, so the content is looked for elsewhere instead of failing the download.
bool DownloadRemoteHandler::CanMergeFilePart(const File& local_file, const Event& event) {
  if (!local_file.Exists()) return false;
  if (local_file.IsFile() != event.isFile() || !local_file.IsFile()) return false;
  if (local_file.GetSize() != event.m_data_size) return false;
  ustring checksum;
  if (FileHelper::CalculateMd4FromFile(local_file.GetPath(), checksum, const_cast<int*>(GetAbortFlag())) != 0) {
    TLOG(ERR, kLog, "Failed to calculate file hash of '%s'\n", local_file.GetPath().c_str_utf8());
    return false;
  }
  return checksum == event.m_data_hash;
}

// On a FAT volume an event time of 1001 is compared as 1000. AdjustMtimeForMSDOS clears the same
// bit before a time is written; if the two rounded differently, a file placed by a download would
// not match its own event afterwards.
bool DownloadRemoteHandler::CanMergeMtime(const File& local_file, const Event& event, const Registry::Entry& entry) {
  if (!local_file.Exists()) return false;
  uint32_t wanted = event.m_time;
  // FAT keeps times in steps of two seconds.
  if (entry.isMSDOS) wanted &= ~1u;
  return local_file.GetLastModifiedTime() == wanted;
}

void DownloadRemoteHandler::PrepareDownloadResponseFromLocal(const File& /*local_file*/, PObject& response) {
  if (GetContext().GetEvent().isDir() || response.hasMember("file")) return;
  // A copy that cannot be made only means the content is asked from the NAS.
  PrepareFilePartFromLocal(response);
}

// Returns the full path, or an empty string for a rejected name, which PrepareFilePartFromLocal
// treats like a copy that was not found.
ustring DownloadRemoteHandler::CheckedSource(const ustring& folder, const ustring& found, const char* what) {
  // The name comes from a database row: it must name an item inside its folder.
  if (found == "/" || !IsValidEventPath(found)) {
    TLOG(WARNING, kLog, "PreparFileFromLocal: %s path '%s' is not a valid path, not copied.\n", what,
         found.c_str_utf8());
    return ustring();
  }
  // Joined without a separator, the same way MoveFileToRecycleBin builds its target from the name
  // it records.
  return folder + found;
}

// Looks up the wanted content by hash and copies it into the working directory. A result of 0 does
// not mean a copy was made: it also covers no match and a checksum that differs. The sign of
// success is the "file" part in the response.
int DownloadRemoteHandler::PrepareFilePartFromLocal(PObject& response) {
  EventContext& ctx = GetContext();
  const Event& event = ctx.GetEvent();
  TempFile copy(ctx.GetWorkingDirectory());

  ustring found;
  ustring source;
  FileEventDB& db = ctx.GetEventDatabaseSafe();
  // The sync folder is asked only when this lookup does not return 1.
  if (db.getFilePathByHashFromRecycle(event.m_data_hash, found) == 1) {
    TLOG(INFO, kLog, "Copy file from recycle bin '%s'.\n", found.c_str_utf8());
    source = CheckedSource(ctx.GetRecycleBinDir(), found, "recycle bin");
  } else if (db.getFilePathByHash(event.m_data_hash, found) == 1) {
    TLOG(INFO, kLog, "Copy file from syncfolder '%s'.\n", found.c_str_utf8());
    source = CheckedSource(ctx.GetLocalWatch(), found, "sync folder");
  }
  // No copy, or a name that could leave its folder: the NAS sends the content.
  if (source.empty()) return 0;

  if (copy.create() != 0) {
    TLOG(ERR, kLog, "PreparFileFromLocal: Failed to create temp file.\n");
    return -1;
  }
  ustring checksum;
  SimpleFileReader reader;
  reader.setAbortFlag(const_cast<int*>(GetAbortFlag()));
  reader.setFile(source);
  reader.setCopyFile(copy.getPath());
  reader.setHashString(checksum);
  // One pass reads the source, writes the copy and fills checksum, so the hash belongs to the
  // bytes that were read for this copy.
  const int r = reader.readFile();
  if (r < 0) {
    TLOG(ERR, kLog, "PreparFileFromLocal: Failed to prepare file [%d].\n", r);
    return -1;
  }
  // The database row tells what the source held when it was recorded; the file may have changed
  // since.
  if (checksum != event.m_data_hash) return 0;

  // The response carries the path out of this function, so the file has to outlive the local
  // object. This waits until the checksum has matched.
  copy.convert_permanent();
  PObject& file = response["file"];
  // With "refer" false and no "is_delta", PrepareDownloadFile takes this part as a whole received
  // file and checks its hash again.
  file["refer"] = false;
  file["size"] = static_cast<PObject::integer_type>(event.m_data_size);
  file["hash"] = event.m_data_hash;
  PObject::binary_type data;
  data.path = copy.getPath();
  data.offset = event.m_data_size;
  data.length = event.m_data_size;
  file["data"] = data;
  return 0;
}

// Writes what is still missing into require and returns how many parts that is; 0 lets
// StartNewDownload finish without the NAS. A file with "mtime" but no "file" gives 1 and a content
// offset of 0, the start of the file; a folder with "mtime" gives 0.
int DownloadRemoteHandler::GetUnsatisfiedAttributes(const PObject& prepared, PObject& require) {
  int count = 0;
  if (!prepared["is_dir"].asBool() && !prepared.hasMember("file")) {
    require["file"]["offset"] = static_cast<PObject::integer_type>(0);
    ++count;
  }
  if (!prepared.hasMember("mtime")) {
    require["mtime"]["offset"] = static_cast<PObject::integer_type>(0);
    ++count;
  }
  return count;
}
