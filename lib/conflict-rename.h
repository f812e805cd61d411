// Conflict names: a file that cannot stay where it is moves aside, in its own folder, under a
// name that records the computer, the local time and the reason.
#pragma once
#include <ctime>
#include <functional>

#include "ustring.h"

// A free name for a copy of `old_path`, or an empty text when the name and its numbered
// forms _1 to _100 are all taken.
ustring GenerateNewFileName(const ustring& old_path, const ustring& client_name, const ustring& reason);
// 0, or -1 / -100 as FSRename gives them. An existing file is never replaced: a name taken
// between its test and the rename makes the next free one drawn; with no free name left the
// result is -1.
int ConflictRename(const ustring& old_path, const ustring& client_name, const ustring& reason);
int WhiteSpaceConflictRename(const ustring& fullpath, const ustring& basename, const ustring& clientname);

// The clock of the names (seconds since 1970); an empty function restores time().
void SetConflictClock(std::function<time_t()> clock);
