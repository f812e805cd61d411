// The legacy client.conf turned into a release-4 system database and a per-session
// client.conf, for the conversion of the legacy layout.
#pragma once
#include "ustring.h"

// What the legacy client.conf holds. Missing keys give empty texts and port 0.
struct OldConf {
  ustring connection_mode;  // ConnectionMode
  ustring jx_id;            // JXID
  ustring client;           // the computer name
  ustring db_loc;           // read, not used
  int port = 0;
  ustring proto_version;    // read, not used
  ustring server;           // the address
  ustring server_id;        // serverID: the relay id
  ustring server_name;      // serverName
  ustring session;          // the NAS login session
  ustring user;
  ustring watch;            // the sync folder, with backslashes
  int linked = 0;           // 1 when read from client.conf, 0 from client.conf.old
};

class ClientUpdaterV3 {
 public:
  // Takes the user's local application-data folder.
  ClientUpdaterV3();

  // Reads `work`\client.conf (linked) or `work`\client.conf.old (unlinked) and writes
  // `work`\sys.sqlite at release 4 and `work`\client.conf.new from it. 0 or -1. One conversion
  // at a time: the system database's handle is shared by the whole process.
  int Run(const ustring& work);

  // 0, or -1 when the file cannot be read or holds a malformed line.
  int GetOldConf(const ustring& path, OldConf& conf);
  // Each 0, anything else a failure; the last three write through the handle InitSystemDB opened.
  int InitSystemDB(const ustring& path);
  int UpdateConnectionTable(const OldConf& conf);
  int UpdateSessionTable(const OldConf& conf);
  int UpdateSystemTable(const OldConf& conf);
  // The 22 pairs of the per-session client.conf; the result of Config::write.
  int WriteNewConf(const OldConf& conf, const ustring& path);

  ustring local_appdata;
};
