// A sync session's folder under the per-user root R: R/data/session/<id> with its filter files
// (conf/) and dravik's event database (db/event-db.sqlite), and the session's rows of the
// shared filter database R/data/db/filter.sqlite. The tray prepares it before every add of the
// session to dravik and removes it with the session.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "ustring.h"

namespace sessionenv {

// R/data/session/<id>, R/data/db/filter.sqlite: Windows paths with forward slashes.
ustring sessionFolder(uint64_t session_id);
ustring filterDbPath();

// 0 when the SQLite file at `path` (a Windows path) is usable, -1 otherwise: an absent or
// empty file counts as broken. The check reads the whole file.
int DBIntegrityCheck(const ustring& path);
// DBIntegrityCheck of the event database of every session whose db folder exists, side by
// side: a thread per session, at most one per core. Each such session's result by its id.
std::map<uint64_t, int> CheckEventDatabases(const std::vector<uint64_t>& session_ids);
// The same with another check statement ("PRAGMA quick_check"), for measurements.
int DBCheckWith(const ustring& path, const char* check_sql);

// Deletes the session's row of sys.sqlite, its filter rows and its folder; the sync folder
// with the user's files is never touched. 0, or -1 when the folder could not be deleted.
int removeSessionEnv(uint64_t session_id);

}  // namespace sessionenv
