// Opening a SQLite database that the system names by its Windows path.
#pragma once
#include <sqlite3.h>

#include <string>

#include "ustring.h"

// Opens the database at `windows_path` (a path of a mapped drive) with sqlite3_open_v2 and
// `flags`: SQLITE_OPEN_CREATE only where the caller means to create a missing file. Gives
// SQLite's result code. A path that names no mapped drive gives SQLITE_CANTOPEN with `*db`
// null; on other failures `*db` may hold a handle that carries SQLite's message, and the caller
// closes it. `host_path`, when given, receives the host file's path (empty when none).
int OpenSqliteAtWindowsPath(const ustring& windows_path, sqlite3** db, int flags,
                            std::string* host_path = nullptr);
