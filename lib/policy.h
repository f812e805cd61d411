// Fixed rules on which local places may be synchronised at all, apart from any user filter.
#pragma once
#include "ustring.h"

// '\' becomes '/', and trailing '/' characters go.
void Normalize_Win_Path(ustring& path);
// A plain text prefix, with case; no separator is needed after it.
bool isMatchPrefix(const ustring& prefix, const ustring& path);
// Whether `folder_path`, at or below the sync folder `watch_root`, may be synchronised.
bool IsValidNode_Win(const ustring& watch_root, const ustring& folder_path);
bool IsValidNode(const ustring& watch_root, const ustring& folder_path);
// Whether a folder may become a sync folder.
bool IsValidSyncFolder(const ustring& folder_path);
