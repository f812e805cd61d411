// The step from release 14 to 15 of the system database in the current layout: the sessions
// the daemon runs, the connections that have sessions, the server views, and each session's
// daemon data removed.
#pragma once
#include "client-updater-sequence.h"
#include "ustring.h"

class ClientUpdaterV14 : public ClientSingleUpdater {
 public:
  // `root`: the data folder of the per-user root.
  explicit ClientUpdaterV14(const ustring& root);
  ~ClientUpdaterV14() override;

  bool Update() override;
  // 0 at release 14, 1 at 15 and above, 2 below 14 or when the release cannot be read.
  int CheckStatus() override;

  bool updateSessionTable();
  bool removeAllDaemonSessionEnv();
  bool removeFilterDB();
  bool updateReleaseVersion();

 private:
  ustring m_root;
  ustring m_sys_db_path;
  ustring m_sys_db_copy_path;
  ustring m_filter_db_path;
};

// Adds "." to the prefixes of [Common] in the conf folder's blacklist.filter, when there is
// one; 0 or -1.
int updateSessionBlackFilter(const ustring& conf_folder);
