// Whether the session's user may read what a server change describes. The NAS enforces its
// lists itself; the client only decides whether to fetch a change at all, holds back what
// the user may not read, and brings it back once a change above it lets the user in.
#include <string>
#include <vector>

#include "download-remote-handler.h"
#include "error-callbacks.h"
#include "eventmgr.h"
#include "log.h"
#include "proto-error.h"

namespace {

const char* const kLog = "worker_debug";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// One decimal number after blanks, as strtoll reads it but without its overflow: false
// when none is there or it does not fit; `pos` moves past it only on success.
bool ReadNumber(const std::string& s, size_t& pos, bool allow_sign, long long& out) {
  size_t p = pos;
  while (p < s.size() && IsBlank(s[p])) ++p;
  bool negative = false;
  if (allow_sign && p < s.size() && (s[p] == '-' || s[p] == '+')) negative = s[p++] == '-';
  if (p >= s.size() || s[p] < '0' || s[p] > '9') return false;
  unsigned long long v = 0;
  for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) {
    v = v * 10 + static_cast<unsigned>(s[p] - '0');
    if (v > 0xFFFFFFFFull) return false;
  }
  if (p < s.size() && !IsBlank(s[p])) return false;
  out = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
  pos = p;
  return true;
}

// The value the C library's atoi gives the text, told only as zero or not.
bool AtoiNonZero(const std::string& s) {
  size_t p = 0;
  while (p < s.size() && IsBlank(s[p])) ++p;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) ++p;
  for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p)
    if (s[p] != '0') return true;
  return false;
}

ustring ParentOf(const ustring& path) {
  const std::string p(path.c_str_utf8(), path.size());
  const size_t cut = p.rfind('/');
  if (cut == std::string::npos || cut == 0) return ustring("/");
  return ustring(p.substr(0, cut).c_str());
}

std::string Narrow(const ustring& s) { return std::string(s.c_str_utf8(), s.size()); }

}  // namespace

int DownloadRemoteHandler::HandleAccessControl() {
  EventContext& ctx = GetContext();
  const Event& event = ctx.GetEvent();
  const ustring path = ctx.GetPath();

  ACL_API::ACL::GroupSetT groups;
  if (GetGroupSet("group", groups) != 0) {
    TLOG(ERR, kLog, "Failed to get group set\n");
    return ERR_SYS;
  }
  bool is_admin = false;
  if (GetisAdminGroupMember(is_admin) != 0) return ERR_SYS;
  if (is_admin) {
    TLOG(INFO, kLog, "user is local admin group member, pass permission check\n");
    return 0;
  }

  ACL_API::ACL::PRIVILEGE_SET privilege = ACL_API::ACL::PRIV_NA;
  if (HandleACLPrivilegeCheck(groups, privilege) != 0) {
    TLOG(ERR, kLog, "Failed to check permission. path [%s]\n", path.c_str_utf8());
    return ERR_SYS;
  }

  if (privilege == ACL_API::ACL::PRIV_NA) {
    const FilteredEvent refused = FileEventDB::ToFilteredEvent(event, FilteredEvent::FILTERED_ACL);
    if (ctx.GetEventDatabaseSafe().setServerFilteredEvent(refused) < 0) {
      TLOG(ERR, kLog, "setFilteredEvent: failed to update server filtered database\n");
      return ERR_SYS;
    }
    TLOG(INFO, kLog, "Path [%s] has no permission to access\n", path.c_str_utf8());
    return ERR_NO_ACCESS_PERM;
  }

  TLOG(INFO, kLog, "Path [%s] has permission to access, download it\n", path.c_str_utf8());
  if (ReloadServerACLFilteredEvent() != 0) {
    TLOG(ERR, kLog, "ACL change: Push re-download server event for path '%s' failed\n", path.c_str_utf8());
    return ERR_SYS;
  }

  // Local changes held back for lack of rights below the path may go now: all of them with
  // write access, only the held-back removals when a known folder is merely readable.
  int flags = 0;
  if (privilege == ACL_API::ACL::PRIV_RW)
    flags = FileEventDB::FILTER_FLAG_INCLUDE_CHILD | FileEventDB::FILTER_FLAG_CASELESS;
  else if (event.isDir() && event.m_type == Event::EV_MODIFY)
    flags = FileEventDB::FILTER_FLAG_INCLUDE_CHILD | FileEventDB::FILTER_FLAG_REMOVED_ONLY |
            FileEventDB::FILTER_FLAG_CASELESS;
  if (flags != 0) {
    auto* reload = new ReloadLocalACLFilteredEventCallback;
    reload->SetReloadAttribute(flags);
    reload->SetReloadPath(path);
    SetCallback(reload);
  }
  return 0;
}

int DownloadRemoteHandler::GetGroupSet(const ustring& key, ACL_API::ACL::GroupSetT& groups) {
  ustring value;
  if (GetContext().GetEventDatabaseSafe().getConfigStrByKey(key, value) != 0) {
    TLOG(ERR, kLog, "Failed to get user's group set\n");
    return -1;
  }
  const std::string text = Narrow(value);
  size_t pos = 0;
  long long count = 0;
  // Only the synchroniser writes this value; of a text in another form the ids read up to
  // the first word that is not one are kept.
  if (!ReadNumber(text, pos, true, count)) return 0;
  for (long long i = 0; i < count; ++i) {
    long long id = 0;
    if (!ReadNumber(text, pos, false, id)) break;
    groups.insert(static_cast<uint32_t>(id));
  }
  return 0;
}

int DownloadRemoteHandler::GetisAdminGroupMember(bool& is_admin) {
  ustring value;
  if (GetContext().GetEventDatabaseSafe().getConfigStrByKey("is_admin", value) != 0) {
    TLOG(ERR, kLog, "Failed to get \"is_admin\" from config table\n");
    return -1;
  }
  is_admin = AtoiNonZero(Narrow(value));
  return 0;
}

int DownloadRemoteHandler::HandleACLPrivilegeCheck(const ACL_API::ACL::GroupSetT& groups,
                                                   ACL_API::ACL::PRIVILEGE_SET& privilege) {
  EventContext& ctx = GetContext();
  const Event& event = ctx.GetEvent();
  FileEventDB& db = ctx.GetEventDatabaseSafe();
  ACL_API::ACL chain;
  ACL_API::ACL::Privilege own;

  if (TLOG_ENABLED(INFO, kLog)) TLOG(INFO, kLog, "current_event: '%s'\n", event.toString().c_str_utf8());
  ACL_API::ACL::UserInfo user;
  if (db.getUid(user.uid) != 0) {
    TLOG(ERR, kLog, "Failed to get uid\n");
    return -1;
  }
  user.group_set = groups;

  own.acl = event.m_privilege.kvel_acl.kvel_acl;
  own.path = event.m_path;
  own.unix_perm.uid = event.m_privilege.unix_mode.uid;
  own.unix_perm.gid = event.m_privilege.unix_mode.gid;
  own.unix_perm.unix_mode = event.m_privilege.unix_mode.mode;
  own.level = 0;
  own.is_dir = event.isDir();

  DBFileInfo known;
  const int found = db.getServerEventByPath(event.m_path, known);
  if (found < 0) {
    TLOG(ERR, kLog, "Failed to get base server entry. path [%s]\n", event.m_path.c_str_utf8());
    return -1;
  }

  ACL_API::ACL::PRIVILEGE_SET result = ACL_API::ACL::PRIV_NA;
  if (found > 0) {
    // The event's new list is judged together with the stored lists of the folders above.
    if (PreparePropagateACL(event.m_path, 0, chain) != 0) {
      TLOG(ERR, kLog, "Failed to query path [%s] acl hierachy\n", event.m_path.c_str_utf8());
      return -1;
    }
    chain.UpdateLevelInfo(0, own);
    if (!chain.IsAccessible(user, 0))
      result = ACL_API::ACL::PRIV_NA;
    else if (chain.IsWritable(user))
      result = ACL_API::ACL::PRIV_RW;
    else if (chain.IsReadable(user))
      result = ACL_API::ACL::PRIV_RO;
  } else {
    // A new item: only whether the user gets to it counts.
    const ustring parent = ParentOf(event.m_path);
    if (!(event.m_path == "/") && PreparePropagateACL(parent, 1, chain) != 0) {
      TLOG(ERR, kLog, "Failed to query prefix [%s] acl hierachy\n", parent.c_str_utf8());
      return -1;
    }
    chain.AddPrivilege(own);
    result = chain.IsAccessible(user, 0) ? ACL_API::ACL::PRIV_RW : ACL_API::ACL::PRIV_NA;
  }

  if (TLOG_ENABLED(DEBUG, kLog)) TLOG(DEBUG, kLog, "ACL: '%s'\n", chain.ToString().c_str_utf8());
  TLOG(INFO, kLog, "new perm: %d\n", static_cast<int>(result));
  privilege = result;
  return 0;
}

int DownloadRemoteHandler::PreparePropagateACL(const ustring& path, int level, ACL_API::ACL& chain) {
  FileEventDB& db = GetContext().GetEventDatabaseSafe();
  std::string p = Narrow(path);
  for (int n = level;; ++n) {
    if (p.empty()) p = "/";
    const ustring at(p.c_str());
    DBFileInfo record;
    const int found = db.getServerEventByPath(at, record);
    if (found < 0) {
      TLOG(ERR, kLog, "Failed to get server info. path [%s]\n", p.c_str());
      return -1;
    }
    if (found == 0) {
      TLOG(WARNING, kLog, "No server record is found. path [%s]\n", p.c_str());
      return -1;
    }
    ACL_API::ACL::Privilege step;
    step.acl = record.aclAttribute;
    step.path = at;
    step.unix_perm.uid = record.unixUid;
    step.unix_perm.gid = record.unixGid;
    step.unix_perm.unix_mode = record.unixMode;
    step.level = n;
    step.is_dir = record.fileType != 0;
    chain.AddPrivilege(step);
    if (p == "/") return 0;
    p.erase(p.rfind('/'));
  }
}

int DownloadRemoteHandler::ReloadServerACLFilteredEvent() {
  EventContext& ctx = GetContext();
  const ustring path = ctx.GetPath();
  const unsigned long long sess = ctx.GetEntry().sess_id;
  TLOG(INFO, kLog,
       "ReloadServerACLFilteredEvent: reload server filtered events from database for session '%llu'. path [%s]\n",
       sess, path.c_str_utf8());
  std::vector<FilteredEvent> rows;
  const int flags = FileEventDB::FILTER_FLAG_INCLUDE_CHILD | FileEventDB::FILTER_FLAG_CASELESS;
  if (ctx.GetEventDatabaseSafe().getServerFilteredEvent(FilteredEvent::FILTERED_ACL, path, flags, rows) < 0) {
    TLOG(WARNING, kLog, "failed to dump server event for session '%llu'. path [%s]... \n", sess,
         path.c_str_utf8());
    return -1;
  }
  for (const FilteredEvent& row : rows) {
    TLOG(DEBUG, kLog, "path = '%s', sync_id = %llu\n", row.path.c_str_utf8(),
         static_cast<unsigned long long>(row.sync_id));
    EventManager::getInstance().PushServerEvent(FileEventDB::ToEvent(row, sess));
  }
  return 0;
}
