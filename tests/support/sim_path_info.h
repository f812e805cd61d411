// A file of view 7 on the NAS simulator, reached over a plain LAN connection with a granted
// session: what the version tests hand the listing and the downloads.
#pragma once
#include "system-db.h"

namespace testsupport {

inline PathInfo SimPathInfo(int port, const char* session, const char* relative) {
  PathInfo p;
  ConnectionInfo& c = p.connection_entry.connection_info;
  c.c_mode = 0x1;
  c.server_name = "typed-name.invalid";
  c.server_ip = "127.0.0.1";
  c.server_port = port;
  c.session = session;
  c.protocol_version = 70;
  c.use_ssl = false;
  p.view_id = 7;
  p.relative_path = relative;
  return p;
}

}  // namespace testsupport
