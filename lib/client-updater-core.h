// The migration of per-user data, run once at every start before any database is opened.
#pragma once
#include "ustring.h"

class ClientUpdaterCore {
 public:
  // Asks the shell for the local application-data folder.
  ClientUpdaterCore();
  ~ClientUpdaterCore();

  // 0 on success (also when there was nothing to do), -1 on failure.
  int Update();
  // Deletes what the earlier layouts kept in the root; 0.
  int RemoveObsoleteEntries();

 private:
  ustring m_root;
  ustring m_app;
  ustring m_data;
  ustring m_sep;
};
