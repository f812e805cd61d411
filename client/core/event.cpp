/*
 * Implements the value operations of an event: the empty state, copying, exchanging contents and
 * the text used in logs. The constructor and clear() lead to the same empty state, and swap()
 * exchanges the whole content member by member. toString() only reads the event and builds its
 * text from the type, the mode bits and the attributes.
 */
#include "event.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

Event::Event()
    : m_type(EV_EMPTY), m_mode(0), m_sync_id(0), m_max_id(0), m_data_size(0), m_time(0),
      m_mac_attr_size(0), m_sess_id(0), m_exec_bit(0) {}

// Declaring the copy operations and the destructor leaves the class without move operations, so
// std::move on an Event still copies its strings; swap() is the way to hand over the contents
// without that.
Event::Event(const Event& other) = default;
Event& Event::operator=(const Event& other) = default;
Event::~Event() = default;

void Event::clear() {
  m_type = EV_EMPTY;
  m_mode = 0;
  m_sync_id = 0;
  m_max_id = 0;
  m_data_size = 0;
  m_time = 0;
  m_data_hash.clear();
  m_path.clear();
  m_opt.clear();
  m_mac_attr_hash.clear();
  m_mac_attr_size = 0;
  m_sess_id = 0;
  m_exec_bit = 0;
  m_privilege.clear();
}

void Event::swap(Event& other) {
  std::swap(m_type, other.m_type);
  std::swap(m_mode, other.m_mode);
  std::swap(m_sync_id, other.m_sync_id);
  std::swap(m_max_id, other.m_max_id);
  std::swap(m_data_size, other.m_data_size);
  std::swap(m_time, other.m_time);
  m_data_hash.swap(other.m_data_hash);
  m_path.swap(other.m_path);
  m_opt.swap(other.m_opt);
  m_mac_attr_hash.swap(other.m_mac_attr_hash);
  std::swap(m_mac_attr_size, other.m_mac_attr_size);
  std::swap(m_sess_id, other.m_sess_id);
  std::swap(m_exec_bit, other.m_exec_bit);
  std::swap(m_privilege.unix_mode, other.m_privilege.unix_mode);
  m_privilege.kvel_acl.kvel_acl.swap(other.m_privilege.kvel_acl.kvel_acl);
  m_privilege.kvel_acl.kvel_acl_hash.swap(other.m_privilege.kvel_acl.kvel_acl_hash);
  PrivilegeAttr::SharePrivilege& a = m_privilege.share_priv;
  PrivilegeAttr::SharePrivilege& b = other.m_privilege.share_priv;
  std::swap(a.share_priv_disabled, b.share_priv_disabled);
  a.share_priv_deny_list.swap(b.share_priv_deny_list);
  a.share_priv_ro_list.swap(b.share_priv_ro_list);
  a.share_priv_rw_list.swap(b.share_priv_rw_list);
  a.share_priv_hash.swap(b.share_priv_hash);
}

const char* Event::TypeName(Type type) {
  switch (type) {
    case EV_EMPTY:
      return "EV_EMPTY";
    case EV_CREATE:
      return "EV_ADD";
    case EV_REMOVE:
      return "EV_REMOVE";
    case EV_MODIFY:
      return "EV_MODIFY";
    case EV_RENAME:
      return "EV_RENAME";
  }
  // Reached for a number outside the enumerators, which a Type can hold because its underlying
  // type is fixed as int32_t.
  return "EV_UNKNOWN";
}

namespace {

void AppendNumber(ustring& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the buffer always has room for it and the
  // terminator.
  char buf[32];
  snprintf(buf, sizeof buf, "%" PRIu64, value);
  out += buf;
}

}  // namespace

// A create event with sync id 7, path "/a" and mode 3 (F_DIR and F_SERVER) starts as
// "Event<EV_ADD>: [7] /a (server,dir) exec_bit = 0". The merge and conflict bits, the session id,
// m_max_id and m_time do not appear, so two different events can give the same text.
ustring Event::toString() const {
  ustring flags(isServerEvent() ? "server" : "local");
  flags += isDir() ? ",dir" : ",file";
  if (isExpand()) flags += ",expand";
  if (isRescan()) flags += ",rescan";
  // Either server bit gives the same word, so the log does not tell the plain form from the one
  // with stat.
  if (m_mode & (F_SERVER_SUBDIR_RESCAN | F_SERVER_SUBDIR_RESCAN_STAT))
    flags += ",server_sub_dir_rescan";
  if (m_mode & (F_LOCAL_SUBDIR_RESCAN | F_LOCAL_SUBDIR_RESCAN_STAT))
    flags += ",local_sub_dir_rescan";

  ustring out("Event<");
  // A rename shows its two paths in place of the sync id and the flags.
  if (m_type == EV_RENAME) {
    out += "EV_RENAME>: from '";
    out += m_path;
    out += "', to '";
    out += m_opt;
    out += "'";
  } else {
    out += TypeName(m_type);
    out += ">: [";
    AppendNumber(out, m_sync_id);
    out += "] ";
    out += m_path;
    out += " (";
    out += flags;
    out += ")";
  }
  if (isFile()) {
    out += " size = ";
    AppendNumber(out, m_data_size);
    out += ", hash = ";
    out += m_data_hash;
  }
  const PrivilegeAttr& p = m_privilege;
  out += " exec_bit = ";
  AppendNumber(out, m_exec_bit);
  out += " uid = ";
  AppendNumber(out, p.unix_mode.uid);
  out += " gid = ";
  AppendNumber(out, p.unix_mode.gid);
  // Printed in decimal like the other numbers: octal 0755 appears as 493.
  out += " mode = ";
  AppendNumber(out, p.unix_mode.mode);
  out += " acl = ";
  out += p.kvel_acl.kvel_acl;
  out += " acl_hash = ";
  out += p.kvel_acl.kvel_acl_hash;
  out += " share_priv_disabled = ";
  char buf[16];
  snprintf(buf, sizeof buf, "%d", static_cast<int>(p.share_priv.share_priv_disabled));
  out += buf;
  out += " share_priv_deny_list = ";
  out += p.share_priv.share_priv_deny_list;
  out += " share_priv_ro_list = ";
  out += p.share_priv.share_priv_ro_list;
  out += " share_priv_rw_list = ";
  out += p.share_priv.share_priv_rw_list;
  out += " share_priv_hash = ";
  out += p.share_priv.share_priv_hash;
  return out;
}
