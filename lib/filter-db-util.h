// What the UI writes into the daemon's filter database (filter.sqlite): a session's default
// white-list row, and the removal of a session's rule rows. The daemon owns the file and its
// schema; the script here makes the same tables where they are missing. No busy timeout: a
// lock held by the daemon is an immediate failure, which the callers log and go on from.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "ustring.h"

// The filter type of file-name extensions in the daemon's filter database; a white-list row
// of this type with the text '*' allows every extension of the session.
const int kFilterTypeExt = -12;

// True when the open database has a table of that name; false also when the test fails.
bool IsTableExist(sqlite3* db, const std::string& table);

// Creates the file and its schema where missing and writes the session's default white-list
// row (an existing one stays): 0 or -1.
int InsertWhiteListDBDefaultValue(const ustring& path, uint64_t session_id);

// Deletes the session's rows of filter_table and filter_range_table (its white-list rows stay):
// 0 when they are gone or there was nothing to clean (no file, or no such tables), else -1.
// Never creates the file.
int CleanUpFilterDBBySession(const ustring& path, uint64_t session_id);
