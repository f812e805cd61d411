// The one rule every event path obeys before anything acts on it. Paths arrive from the NAS,
// from database rows and from the tray's requests; a path that could step outside its sync
// folder or name something Windows would read differently never reaches a file call.
#pragma once

#include "ustring.h"

// True when `path` begins with "/" ("/" alone is the session root) and, after that "/", has
// no empty, "." or ".." component and no "\", ":", NUL or control character, and does not
// lie in the session's working directory.
bool IsValidEventPath(const ustring& path);

// True when the first component of `path` names the session's working directory in any
// letter case: the engine's own files live there, never an item of the share.
bool IsWorkingDirectoryPath(const ustring& path);

