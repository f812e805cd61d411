/*
 * Turns server records, filtered events and explicit requests into Event objects and hands them to
 * the EventManager singleton's server or local queue. Small helpers fill in the common fields,
 * then each push function adds ids, flags or metadata for its case. A server record is the most
 * checked route: its path is validated, the session's database is consulted, and echoes of what
 * the client already has are dropped. Separately, a mutex-guarded map collects folder removals per
 * session until they are taken and reduced to the fewest folders worth rescanning.
 */
#include "event-builder.h"

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "event-path.h"
#include "eventdb.h"
#include "eventmgr.h"
#include "file-op-win.h"
#include "log.h"

namespace {

const char* const kLog = "worker_debug";
const char* const kManagerLog = "event_mgr_debug";

// Only type, mode, path and session are set. Sync ids, size, hashes and time keep the values Event
// starts with, so a caller that needs them must fill them in before pushing.
Event Fresh(const Registry::Entry& entry, Event::Type type, uint32_t mode, const ustring& path) {
  Event e;
  e.m_type = type;
  e.m_mode = mode;
  e.m_path = path;
  e.m_sess_id = entry.sess_id;
  return e;
}

uint32_t Dir(bool is_dir) { return is_dir ? static_cast<uint32_t>(Event::F_DIR) : 0u; }

// The item of a session path on the disk: the sync folder itself for "/".
ustring LocalPath(const Registry::Entry& entry, const ustring& path) {
  // Session paths start with a slash, so plain concatenation joins them: "/a/b.txt" is appended to
  // the sync folder as it stands. The root is handled apart because appending it would leave a
  // trailing slash.
  return path == "/" ? entry.local_path : entry.local_path + path;
}

// The record's server event, every key as the NAS names it. A nested value is read only
// where its outer key is present; a missing key reads as false, 0 or empty.
Event FromRecord(const Registry::Entry& entry, const PObject& r) {
  Event e;
  e.m_sess_id = entry.sess_id;
  // F_SERVER is set for files and folders alike; F_DIR is the only part of the mode that depends
  // on the record.
  e.m_mode = r["is_dir"].asBool() ? Event::F_DIR | Event::F_SERVER : Event::F_SERVER;
  e.m_type = r["is_removed"].asBool() ? Event::EV_REMOVE : Event::EV_CREATE;
  e.m_path = r["path"].asString();
  e.m_sync_id = r["sync_id"].asUInt64();
  e.m_max_id = r["max_id"].asUInt64();
  if (r.hasMember("file")) {
    e.m_data_hash = r["file"]["hash"].asString();
    e.m_data_size = r["file"]["size"].asUInt64();
  }
  // A plain number instead of the one-member map leaves the time 0.
  if (r.hasMember("mtime")) e.m_time = r["mtime"]["mtime"].asUInt32();
  if (r.hasMember("mac_attribute")) {
    e.m_mac_attr_hash = r["mac_attribute"]["hash"].asString();
    e.m_mac_attr_size = r["mac_attribute"]["size"].asUInt64();
  }
  // The value sits one level down under the same name, as in {"exec_bit": {"exec_bit": 1}}, so the
  // key is looked up twice.
  if (r.hasMember("exec_bit")) e.m_exec_bit = r["exec_bit"]["exec_bit"].asUInt32();
  Event::PrivilegeAttr& p = e.m_privilege;
  if (r.hasMember("unix_perm")) {
    const PObject& u = r["unix_perm"];
    p.unix_mode.uid = u["uid"].asUInt32();
    p.unix_mode.gid = u["gid"].asUInt32();
    p.unix_mode.mode = u["mode"].asUInt32();
  }
  if (r.hasMember("kestrova_acl")) {
    p.kvel_acl.kvel_acl = r["kestrova_acl"]["acl"].asString();
    p.kvel_acl.kvel_acl_hash = r["kestrova_acl"]["hash"].asString();
  }
  if (r.hasMember("share_priv")) {
    const PObject& s = r["share_priv"];
    p.share_priv.share_priv_disabled = s["disabled"].asInt32();
    p.share_priv.share_priv_deny_list = s["deny_list"].asString();
    p.share_priv.share_priv_ro_list = s["ro_list"].asString();
    p.share_priv.share_priv_rw_list = s["rw_list"].asString();
    p.share_priv.share_priv_hash = s["hash"].asString();
  }
  return e;
}

}  // namespace

int PushServerRemoveEvent(const Registry::Entry& entry, const ustring& path, bool is_dir,
                          uint64_t sync_id, uint64_t max_id) {
  Event e = Fresh(entry, Event::EV_REMOVE, Event::F_SERVER | Dir(is_dir), path);
  e.m_sync_id = sync_id;
  e.m_max_id = max_id;
  EventManager::getInstance().PushServerEvent(e);
  return 1;
}

int PushLocalRemoveEvent(const Registry::Entry& entry, const ustring& path, bool is_dir) {
  EventManager::getInstance().PushLocalEvent(Fresh(entry, Event::EV_REMOVE, Dir(is_dir), path));
  return 1;
}

int PushUploadEvent(const Registry::Entry& entry, const ustring& path, bool is_dir) {
  EventManager::getInstance().PushLocalEvent(Fresh(entry, Event::EV_MODIFY, Dir(is_dir), path));
  return 1;
}

// Requests a download by posing as a server change. Both ids carry the forced-download marker
// instead of a real sync id, and the metadata comes from the database's server view because there
// is no server record to read it from.
int PushDownloadEvent(const Registry::Entry& entry, const ustring& path, bool is_dir) {
  Event e = Fresh(entry, Event::EV_MODIFY, Event::F_SERVER | Dir(is_dir), path);
  e.m_sync_id = kForceDownloadSyncId;
  e.m_max_id = kForceDownloadSyncId;
  DBFileInfo row;
  // The view hands the server's values over in the record's local fields.
  const int found = entry.event_db ? entry.event_db->getServerEventByPath(path, row) : -1;
  // With no database, or no row for the path, the event is still pushed, only without time, size,
  // hash or privileges; the warning is the one trace of that.
  if (found == 1) {
    e.m_time = row.fileModTime;
    e.m_data_size = row.fileSize;
    e.m_data_hash = row.fileCheckSum;
    e.m_mac_attr_hash = row.macHash;
    e.m_exec_bit = row.execBit;
    Event::PrivilegeAttr& p = e.m_privilege;
    p.unix_mode.uid = row.unixUid;
    p.unix_mode.gid = row.unixGid;
    p.unix_mode.mode = row.unixMode;
    p.kvel_acl.kvel_acl = row.aclAttribute;
    p.kvel_acl.kvel_acl_hash = row.aclHash;
    p.share_priv.share_priv_disabled = static_cast<int32_t>(row.sharePrivDisabled);
    p.share_priv.share_priv_deny_list = row.sharePrivDenyList;
    p.share_priv.share_priv_ro_list = row.sharePrivRoList;
    p.share_priv.share_priv_rw_list = row.sharePrivRwList;
    p.share_priv.share_priv_hash = row.sharePrivHash;
  } else {
    TLOG(WARNING, kLog, "force download event (%s) missing required info\n", path.c_str_utf8());
  }
  EventManager::getInstance().PushServerEvent(e);
  return 1;
}

// Goes to the server queue although its flag speaks of a local rescan, and it is a creation, not a
// removal. The sync ids travel along with it.
int PushExpandLocalDeleteEvent(const Registry::Entry& entry, const ustring& path, bool is_dir,
                               uint64_t sync_id, uint64_t max_id) {
  Event e = Fresh(entry, Event::EV_CREATE, Event::F_LOCAL_SUBDIR_RESCAN | Dir(is_dir), path);
  e.m_sync_id = sync_id;
  e.m_max_id = max_id;
  EventManager::getInstance().PushServerEvent(e);
  return 1;
}

// The mirror case: the server rescan flag travels on the local queue, again as a creation.
int PushExpandServerDeleteEvent(const Registry::Entry& entry, const ustring& path, bool is_dir,
                                uint64_t sync_id, uint64_t max_id) {
  Event e = Fresh(entry, Event::EV_CREATE, Event::F_SERVER_SUBDIR_RESCAN | Dir(is_dir), path);
  e.m_sync_id = sync_id;
  e.m_max_id = max_id;
  EventManager::getInstance().PushLocalEvent(e);
  return 1;
}

// Returns 1 when the event was queued, 0 when the item is already up to date, 2 when the removal
// concerns a path the database does not know, and -1 when the path was rejected.
int PushEvent(const Registry::Entry& entry, const PObject& record) {
  Event e = FromRecord(entry, record);
  // The NAS's path is checked before anything looks it up or joins it to the sync folder.
  if (!ustring::is_valid(e.m_path) || !IsValidEventPath(e.m_path)) {
    TLOG(WARNING, kLog, "Server event path is not valid, drop it (sync id %llu).\n",
         static_cast<unsigned long long>(e.m_sync_id));
    return -1;
  }

  DBFileInfo row;
  // Without a database this is -1, which matches neither shortcut below, so the event is queued
  // unfiltered. A result of 0 therefore also proves that event_db is not null.
  const int found = entry.event_db ? entry.event_db->getEventInfo(e.m_path, row) : -1;
  if (found == 0 && e.m_type == Event::EV_REMOVE) {
    TLOG(INFO, kLog, "Server delete event [%s] and cannot find db record (server echo).\n",
         e.m_path.c_str_utf8());
    // The folders above knew their tree only up to before this removal; a removal of one of
    // them sent with the older id would be refused as changed on the NAS.
    if (entry.event_db->raiseParentsMaxSyncId(e.m_path, e.m_sync_id) != 0)
      TLOG(ERR, kLog, "Failed to note the removal of [%s] in its folders.\n", e.m_path.c_str_utf8());
    return 2;
  }
  // Example: a row at sync id 42 and a record at 40 make the record old news, and equal ids count
  // as an echo too. The id alone is not enough: if the item is gone from the disk, or cannot be
  // examined, the event is queued after all.
  if (found == 1 && row.syncID >= e.m_sync_id) {
    FILE_INFO info;
    if (FSStat(LocalPath(entry, e.m_path), info, true) == 0 && info.isExist) {
      TLOG(INFO, kLog, "File [%s] is already up-to-date (server echo).\n", e.m_path.c_str_utf8());
      return 0;
    }
  }
  EventManager::getInstance().PushServerEvent(e);
  return 1;
}

// A filtered event not from the server is re-created from scratch: an item that exists is
// uploaded, a missing one is downloaded again. Server events keep their filtered content and
// return 0, while the other two return 1.
int PushEvent(const Registry::Entry& entry, const FilteredEvent& fe) {
  if (!fe.is_server) {
    if (fe.is_exist) return PushUploadEvent(entry, fe.path, fe.file_type != 0);
    return PushDownloadEvent(entry, fe.path, fe.file_type != 0);
  }
  EventManager::getInstance().PushServerEvent(FileEventDB::ToEvent(fe, entry.sess_id));
  return 0;
}

void IssueExpand(uint64_t sess_id, const ustring& path) {
  Event e;
  e.m_type = Event::EV_CREATE;
  e.m_path = path;
  e.m_sess_id = sess_id;
  e.m_mode = Event::F_DIR | Event::F_EXPAND;
  EventManager::getInstance().PushLocalEvent(e);
  if (TLOG_ENABLED(DEBUG, kManagerLog))
    TLOG(DEBUG, kManagerLog, "EventManager::IssueExpand at [%llu], ev=[%s]\n",
         static_cast<unsigned long long>(sess_id), e.toString().c_str_utf8());
}

// Differs from IssueExpand by the F_RESCAN flag, and by F_MERGE on request. For the root two
// events are queued, otherwise one.
void IssueRescan(uint64_t sess_id, const ustring& path, bool merge) {
  Event e;
  e.m_type = Event::EV_CREATE;
  e.m_path = path;
  e.m_sess_id = sess_id;
  e.m_mode = Event::F_DIR | Event::F_EXPAND | Event::F_RESCAN;
  if (merge) e.m_mode |= Event::F_MERGE;
  EventManager& manager = EventManager::getInstance();
  if (path == "/") {
    // The sync folder's own change goes first; the preliminary filter later drops it.
    Event root;
    root.m_type = Event::EV_MODIFY;
    root.m_path = path;
    root.m_sess_id = sess_id;
    root.m_mode = Event::F_DIR;
    manager.PushLocalEvent(root);
  }
  manager.PushLocalEvent(e);
  if (TLOG_ENABLED(DEBUG, kManagerLog))
    TLOG(DEBUG, kManagerLog, "EventManager::IssueRescan at [%llu], ev=[%s]\n",
         static_cast<unsigned long long>(sess_id), e.toString().c_str_utf8());
}

namespace {
// Guards g_rescans. It is held only for map access, never during disk checks or pushes.
std::mutex g_rescans_lock;
std::map<uint64_t, std::set<ustring>> g_rescans;  // session -> refused folder removals
}  // namespace

// Repeated notes for one path collapse in the set. The root is ignored, since the later search
// begins at a path's parent and the root has none.
void RescanWhenUpToDate(uint64_t sess_id, const ustring& path) {
  if (path.empty() || path == "/") return;
  std::lock_guard<std::mutex> guard(g_rescans_lock);
  g_rescans[sess_id].insert(path);
}

// Taking is destructive: the session's notes are gone afterwards, so the caller has to act on the
// returned folders or they are lost.
std::vector<ustring> TakeRescansWhenUpToDate(const Registry::Entry& entry) {
  std::set<ustring> folders;
  {
    std::lock_guard<std::mutex> guard(g_rescans_lock);
    auto it = g_rescans.find(entry.sess_id);
    if (it == g_rescans.end()) return {};
    // Moving the set out lets the lock go before the disk is examined; notes added from then on
    // start a new set for the next call.
    folders.swap(it->second);
    g_rescans.erase(it);
  }
  std::set<ustring> nearest;
  for (const ustring& path : folders) {
    // Climbs from the removed folder's parent to the nearest folder still on the disk. For
    // "/a/b/c" with "/a/b" gone too, "/a/b" fails the check and "/a" is kept. A file in a folder's
    // place does not count.
    ustring p = path;
    FILE_INFO info;
    while (FileEventDB::ToParent(p) && p != "/" &&
           !(FSStat(LocalPath(entry, p), info, true) == 0 && info.isExist && info.type == FT_DIR)) {
    }
    // The notes hold paths from the root; anything else is rescanned from there.
    if (p.empty() || p.c_str_utf8()[0] != '/') p = "/";
    nearest.insert(p);
  }
  // A folder inside another one rescanned anyway needs no rescan of its own.
  std::vector<ustring> out;
  for (const ustring& p : nearest) {
    bool covered = false;
    // The parent step runs before the first lookup, so a path never covers itself. With "/a" and
    // "/a/b/c" in the set, the second climbs through "/a/b" to "/a" and is left out.
    for (ustring up = p; !covered && FileEventDB::ToParent(up);) covered = nearest.count(up) != 0;
    if (!covered) out.push_back(p);
  }
  return out;
}

// Forgets a session's notes without rescanning; a session with none is no error.
void DropRescansWhenUpToDate(uint64_t sess_id) {
  std::lock_guard<std::mutex> guard(g_rescans_lock);
  g_rescans.erase(sess_id);
}
