// Throws away a sync session's synchronisation state in its event database after the NAS's
// server version changed: event_table is dropped and made anew, empty, and the base sync id
// goes back to 0, so that the daemon compares the whole folder again. The tables are the
// daemon's; what is made here must stay its schema. Used once per session: made, opened,
// used, destroyed.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <mutex>

#include "ustring.h"

// Every operation: 0 or -1. No busy timeout: a lock held by the daemon is an immediate failure.
class ConnectionUpdater {
 public:
  ConnectionUpdater();
  ~ConnectionUpdater();
  ConnectionUpdater(const ConnectionUpdater&) = delete;
  ConnectionUpdater& operator=(const ConnectionUpdater&) = delete;

  // Opens an existing event database at a Windows path; a missing file is a failure and is
  // never created.
  int open(const ustring& path);
  int dropEventTable();
  // event_table with its indexes and delete trigger, as the daemon makes them.
  int createEventTable();
  int updateSyncId(uint64_t sync_id);

 private:
  int Exec(const char* sql);

  ustring m_path;
  std::mutex m_mutex;
  sqlite3* m_db = nullptr;
};
