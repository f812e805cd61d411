// The event database row a server event leaves: for the root folder, for a change the local
// file already had, and for a completed download. The local-side attribute fields change
// only with the root's row: a download applies no attributes to local files.
#include "download-remote-handler.h"
#include "log.h"

namespace {
const char* const kLog = "worker_debug";
}

// Last step of both the fake-event and the download commit. Any nonzero result of the update
// becomes -1, so callers need only test for a negative value.
int DownloadRemoteHandler::CommitDatabase(const DBFileInfo& record) {
  if (GetContext().UpdateDatabaseInfo(record) != 0) {
    TLOG(ERR, kLog, "CommitDatabase: Failed to update local event database.\n");
    return -1;
  }
  return 0;
}

// Starts from a fresh record rather than the stored row, so a field not set here has only its
// default. The chained assignments give the local and the server side of an attribute the same
// value, so the root's row records no difference between them.
int DownloadRemoteHandler::CommitRootFolder() {
  const Event& e = GetContext().GetEvent();
  const Event::PrivilegeAttr& priv = e.m_privilege;
  DBFileInfo record;
  record.isExist = 1;
  record.syncID = e.m_sync_id;
  record.maxSyncID = e.m_max_id;
  record.fileType = 1;
  record.fileSize = e.m_data_size;
  record.fileCheckSum = e.m_data_hash;
  record.fileModTime = e.m_time;
  // Nothing is read from the local folder here, so its time, like the inode below, is written as 0
  // rather than as a measured value.
  record.localFileModTime = 0;
  record.execBit = e.m_exec_bit;
  record.serverExecBit = e.m_exec_bit;
  record.macHash = e.m_mac_attr_hash;
  record.unixUid = record.serverUnixUid = priv.unix_mode.uid;
  record.unixGid = record.serverUnixGid = priv.unix_mode.gid;
  record.unixMode = record.serverUnixMode = priv.unix_mode.mode;
  record.aclAttribute = record.serverAclAttribute = priv.kvel_acl.kvel_acl;
  record.aclHash = record.serverAclHash = priv.kvel_acl.kvel_acl_hash;
  record.sharePrivDisabled = record.serverSharePrivDisabled = static_cast<uint32_t>(priv.share_priv.share_priv_disabled);
  record.sharePrivDenyList = record.serverSharePrivDenyList = priv.share_priv.share_priv_deny_list;
  record.sharePrivRoList = record.serverSharePrivRoList = priv.share_priv.share_priv_ro_list;
  record.sharePrivRwList = record.serverSharePrivRwList = priv.share_priv.share_priv_rw_list;
  record.sharePrivHash = record.serverSharePrivHash = priv.share_priv.share_priv_hash;
  record.inode = 0;
  record.path = e.m_path;
  // The context is called directly because CommitDatabase would drop the code that the log line
  // below reports.
  const int code = GetContext().UpdateDatabaseInfo(record);
  if (code != 0) {
    TLOG(ERR, kLog, "CommitDatabase: Failed to update local event database. Error code = %d\n", code);
    return -1;
  }
  return 0;
}

// Called once IsFakeDownloadRemoteEvent holds, so the time, and for a file its size and checksum,
// already agree with the row. What moves is syncID, say from 40 to 45; after that the same event
// no longer has the higher number and ends as a server echo.
int DownloadRemoteHandler::CommitDatabaseForFakeEvent(const Event& event, const DBFileInfo& db_info) {
  const Event::PrivilegeAttr& priv = event.m_privilege;
  // The copy carries over what is not assigned below, such as the inode, the signature path and
  // both modification times. fileModTime needs no update: the caller has just found it equal to
  // the event's time.
  DBFileInfo record = db_info;
  record.isExist = 1;
  record.syncID = event.m_sync_id;
  record.maxSyncID = event.m_max_id;
  record.fileType = event.isDir() ? 1 : 0;
  record.fileSize = event.m_data_size;
  record.fileCheckSum = event.m_data_hash;
  record.serverExecBit = event.m_exec_bit;
  record.macHash = event.m_mac_attr_hash;
  record.serverUnixUid = priv.unix_mode.uid;
  record.serverUnixGid = priv.unix_mode.gid;
  record.serverUnixMode = priv.unix_mode.mode;
  record.serverAclAttribute = priv.kvel_acl.kvel_acl;
  record.serverAclHash = priv.kvel_acl.kvel_acl_hash;
  record.serverSharePrivDisabled = static_cast<uint32_t>(priv.share_priv.share_priv_disabled);
  record.serverSharePrivDenyList = priv.share_priv.share_priv_deny_list;
  record.serverSharePrivRoList = priv.share_priv.share_priv_ro_list;
  record.serverSharePrivRwList = priv.share_priv.share_priv_rw_list;
  record.serverSharePrivHash = priv.share_priv.share_priv_hash;
  record.path = event.m_path;
  return CommitDatabase(record);
}

// Must run after ProcessDownload has succeeded. The row says that this version is in place, so
// writing it earlier would make the next attempt take a failed download for an up-to-date item.
int DownloadRemoteHandler::CommitDatabaseDownload(const PObject& response, const DBFileInfo& db_info,
                                                  const ustring& sign_path) {
  const bool is_dir = response["is_dir"].asBool();
  const PObject& file = response["file"];
  const PObject& mtime = response["mtime"];
  const PObject& perm = response["unix_perm"];
  const PObject& acl = response["kestrova_acl"];
  const PObject& share = response["share_priv"];
  DBFileInfo record = db_info;
  record.isExist = 1;
  record.syncID = response["sync_id"].asUInt64();
  record.maxSyncID = response["max_id"].asUInt64();
  record.fileType = is_dir ? 1 : 0;
  // A folder has no content, so both fields are reset even if the path held a file before: a row
  // with 2048 bytes and a checksum becomes 0 and empty.
  if (is_dir) {
    record.fileSize = 0;
    record.fileCheckSum.clear();
  } else if (response.hasMember("file")) {
    // Reached only when the answer has a `file` part. Without one, the size and checksum copied
    // from db_info stay.
    record.fileSize = file["size"].asUInt64();
    record.fileCheckSum = file["hash"].asString();
  }
  // Only a time marked `refer` but not `refer_local` is passed over, and the row then keeps its
  // old one. With `refer` false, or with both marks set, the answer's time is taken.
  if (response.hasMember("mtime") && (mtime["refer_local"].asBool() || !mtime["refer"].asBool()))
    record.fileModTime = mtime["mtime"].asUInt32();
  // Taken from the row, not from a stat of the placed file. If the time above was passed over,
  // this is the one the row already held.
  record.localFileModTime = record.fileModTime;
  record.serverExecBit = response["exec_bit"]["exec_bit"].asUInt32();
  if (response.hasMember("mac_attribute")) record.macHash = response["mac_attribute"]["hash"].asString();
  record.serverUnixUid = perm["uid"].asUInt32();
  record.serverUnixGid = perm["gid"].asUInt32();
  record.serverUnixMode = perm["mode"].asUInt32();
  record.serverAclAttribute = acl["acl"].asString();
  record.serverAclHash = acl["hash"].asString();
  record.serverSharePrivDisabled = share["disabled"].asBool() ? 1 : 0;
  record.serverSharePrivDenyList = share["deny_list"].asString();
  record.serverSharePrivRoList = share["ro_list"].asString();
  record.serverSharePrivRwList = share["rw_list"].asString();
  record.serverSharePrivHash = share["hash"].asString();
  // db_info may have been cleared because no local item existed, so the path comes from the
  // context and not from the copy.
  record.path = GetContext().GetPath();
  // An empty path keeps the signature already named in the row. For a file, HandleDownload makes
  // the signature permanent only after this row is written.
  if (!sign_path.empty()) record.signaturePath = sign_path;
  if (TLOG_ENABLED(DEBUG, kLog))
    TLOG(DEBUG, kLog, "Worker (%d): Commit Database: %s\n", GetWorkerId(), record.ToPObject().toString().c_str_utf8());
  return CommitDatabase(record);
}
