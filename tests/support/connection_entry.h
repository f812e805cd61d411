// The connection record the tray tests start from: a NAS at ip:port named by that address,
// user "user" with session "sid", protocol 70; the rest as ConnectionInfo leaves it.
#pragma once
#include <string>

#include "system-db.h"

namespace testsupport {

inline ConnectionEntry ConnectionEntryAt(const std::string& ip, int port, const std::string& jx_id,
                                         int c_mode = 0x2, int linked = 1) {
  ConnectionEntry e;
  ConnectionInfo& c = e.connection_info;
  c.server_name = (ip + ":" + std::to_string(port)).c_str();
  c.server_ip = ip.c_str();
  c.server_port = port;
  c.jx_id = jx_id.c_str();
  c.username = "user";
  c.session = "sid";
  c.c_mode = c_mode;
  c.linked = linked;
  c.protocol_version = 70;
  return e;
}

}  // namespace testsupport
