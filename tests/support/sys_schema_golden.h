// The columns of sys.sqlite's tables as PRAGMA table_info gives them
// (name|declared type|not null|default|key), written down once for the system database's
// tests and the migration's.
#pragma once
#include <string>
#include <vector>

namespace sysschema {

typedef std::vector<std::string> Rows;

// `user_is_admin_default` is 1 in a fresh file and 0 in a migrated one.
inline Rows ConnectionTable(const std::string& user_is_admin_default) {
  return {
      "id|INTEGER|0|NULL|1",
      "conn_mode|INTEGER|0|0|0",
      "server_name|TEXT|0|''|0",
      "server_ip|TEXT|0|''|0",
      "server_port|INTEGER|0|0|0",
      "zephrel_mode|TEXT|0|''|0",
      "username|TEXT|0|''|0",
      "jx_id|TEXT|0|''|0",
      "session|TEXT|1|''|0",
      "protocol_version|INTEGER|0|0|0",
      "computer_name|TEXT|0|''|0",
      "use_ssl|INTEGER|0|0|0",
      "use_proxy|INTEGER|0|0|0",
      "use_system_proxy|INTEGER|0|0|0",
      "proxy_ip|TEXT|0|''|0",
      "proxy_port|INTEGER|0|0|0",
      "proxy_username|TEXT|0|''|0",
      "proxy_password|TEXT|0|''|0",
      "proxy_domain|TEXT|0|''|0",
      "proxy_host|TEXT|0|''|0",
      "use_tunnel|INTEGER|0|0|0",
      "tunnel_ip|TEXT|0|''|0",
      "tunnel_port|INTEGER|0|0|0",
      "linked|INTEGER|0|0|0",
      "status|INTEGER|0|0|0",
      "error|INTEGER|0|0|0",
      "package_version|INTEGER|0|0|0",
      "major|INTEGER|0|0|0",
      "minor|INTEGER|0|0|0",
      "ssl_allow_untrust|INTEGER|0|0|0",
      "user_uid|INTEGER|0|0|0",
      "user_gid|INTEGER|0|0|0",
      "user_is_admin|INTEGER|0|" + user_is_admin_default + "|0",
      // the pinned certificate, after the 33 columns read by position
      "ssl_cert_fingerprint|TEXT|0|''|0",
  };
}

inline const Rows kSessionTable = {
    "id|INTEGER|0|NULL|1",
    "conn_id|INTEGER|0|0|0",
    "share_name|TEXT|0|''|0",
    "ctime|DATATIME|0|strftime('%s','now')|0",
    "view_id|INTEGER|0|0|0",
    "status|INTEGER|0|0|0",
    "error|INTEGER|0|0|0",
    "share_version|INTEGER|0|0|0",
    "sync_folder|TEXT|0|''|0",
    "perm_mode|INTEGER|0|0|0",
    "is_read_only|INTEGER|0|0|0",
    "is_daemon_enable|INTEGER|0|0|0",
};

inline const Rows kServerViewTable = {
    "view_id|INTEGER|0|0|1",
    "conn_id|INTEGER|0|0|2",
    "privilege|INTEGER|0|0|0",
    "name|TEXT|0|''|0",
    "share_version|INTEGER|0|0|0",
    "share_priv_disabled|INTEGER|0|0|0",
    "is_encryption|INTEGER|0|0|0",
    "is_mount|INTEGER|0|1|0",
};

inline const Rows kSystemTable = {
    "key|VARCHAR|0|NULL|1",
    "value|VARCHAR|1|NULL|0",
};

}  // namespace sysschema
