// What the migration steps share: the release of a system database and the database
// functions several steps call. Each function opens an existing file for the time of the
// call (it never creates one) and closes it again; 0 on success and -1 on failure unless
// said otherwise.
#pragma once
#include <sqlite3.h>

#include <cstdint>

#include "ustring.h"

// 0 only when the file is there, not empty, opens and its integrity report begins with "ok".
int DBIntegrityCheck(const ustring& path);
// The release_version of a system database (0 or more), or -1.
int GetSystemDBVersion(const ustring& path);
int UpdateSysDBReleaseVer(const ustring& path, int release);
int UpdateEventDBReleaseVer(const ustring& path, int version);
int UpdateFilterDBReleaseVer(const ustring& path, int version);
// Empties signPath of every eventinfo row, puts the delete trigger back and sets version 3.
int ResetEventDBSignPath(const ustring& path);
// Copies the old proxy keys of system_table to their user_ keys (a missing key gives '').
int AddProxySettingToSysDB(const ustring& path);
// Appends ":" and its own port to the server name of every connection reached by name.
int UpdateServerNameForCustomizedPort(const ustring& path);
// Rebuilds eventinfo with maxSyncID and execBit and sets version 7.
int UpdateEventDBMaxSyncID(const ustring& path);
// On the caller's open handle: 1 with the session's sync_folder in `out`, 0 when there is no
// such session, -1 on error.
int GetSessionSyncFolder(sqlite3* db, uint64_t session_id, ustring& out);
