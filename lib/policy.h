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
// The folder length (UTF-16 units) from which CreateDirectoryW, without the long prefix,
// refuses a folder: room must be left for an 8.3 name.
const size_t kMaxFolderPath = 248;
// Whether a NAS item may take `folder_path` below `watch_root` under exactly its name: the
// node test, no component that Windows would change (one ending in '.' or ' '), and for a
// folder (or a file whose folder is still missing) a folder path that can be made.
bool IsValidDownloadNode(const ustring& watch_root, const ustring& folder_path, bool is_dir);
// The same without the node test, for a caller whose system filter has just passed it.
bool IsValidDownloadName(const ustring& watch_root, const ustring& folder_path, bool is_dir);
// Whether a folder may become a sync folder.
bool IsValidSyncFolder(const ustring& folder_path);
