// The chain that brings the earlier layouts (the legacy folder under the roaming application
// data, the old layout directly under the per-user root) to the current one at release 14.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "ustring.h"

class ClientUpdaterV2V13 {
 public:
  ClientUpdaterV2V13();

  // 0 or -1.
  int Run();

  ustring legacy_root;        // roaming application data + "\Tessary"
  ustring current_root;       // local application data + "\Tessary"
  ustring current_root_copy;  // the same; no step reads it
  ustring v2v3_working_path;  // current root + "\UpdaterV2V3WorkingDirectory"
  ustring v4_working_path;    // current root + "\UpdaterV4WorkingDirectory"
  ustring spare_path;         // left empty
  ustring new_root;           // equal to the current root
};

// The steps of the chain: 0 on success, negative on failure.
int UpdaterV2AndV3(const ClientUpdaterV2V13& record);
int UpdaterV4(const ClientUpdaterV2V13& record, const ustring& session_folder);
int UpdaterV5(const ClientUpdaterV2V13& record, const ustring& session_folder);
int UpdaterV6(const ClientUpdaterV2V13& record, const ustring& session_folder);
int UpdaterV7(const ClientUpdaterV2V13& record);
int UpdaterV8(const ClientUpdaterV2V13& record, const ustring& session_folder);
int UpdaterV9(const ClientUpdaterV2V13& record);
int UpdaterV10(const ClientUpdaterV2V13& record);
int UpdaterV11(const ClientUpdaterV2V13& record, const ustring& filter_db_path,
               const ustring& session_folder);
int UpdaterV12(const ClientUpdaterV2V13& record);
int UpdaterV13(const ClientUpdaterV2V13& record);

// The sub-folders of `folder` (names only), appended in listing order. An empty path fails; a
// path that is missing, cannot be examined or is no folder gives no names and succeeds.
int GetSubDirList(const ustring& folder, std::vector<ustring>& names);

// The parts of the steps, each 0 or -1. Those taking a handle work on the step's open working
// copy of the system database; the others open and close their file themselves.
int UpdaterV5_UpdateSysDB(const ustring& sys_db);
int UpdaterV7_UpdateEnableBriselKey(const ustring& sys_db);
int UpdaterV8_UpdateSysDB(const ustring& sys_db);
int UpdaterV9_UpdateScanModeKey(const ustring& sys_db);
int UpdaterV10_ResolveRealStep(sqlite3* db);
int UpdateV10_UpdateConnectionTable(sqlite3* db);
int UpdateV10_AddTargetClientVersionKey(sqlite3* db);
int UpdateV11_UpdateConnectionTable(sqlite3* db);
int UpdateV11_UpdateSessionTable(sqlite3* db);
int UpdateV11_AddLastQueryPackageVersionKey(sqlite3* db);
int UpdateV11_UpdateEventInfo(const ClientUpdaterV2V13& record, sqlite3* db, const ustring& session_folder);
int UpdateV11_UpdateEventDBSchema(const ustring& event_db);
int UpdateV11_UpdateMtime(const ustring& event_db);
int UpdateV11_UpdateFilterDB(const ClientUpdaterV2V13& record, const ustring& filter_db,
                             const ustring& session_folder);
int UpdateV11_UpdateFilterDBSchema(const ustring& filter_db);
int UpdateV11_UpdateWhiteListTable(const ustring& filter_db, uint64_t session_id);
int UpdateV11_AddForceHashCheckFilterList(const ClientUpdaterV2V13& record, const ustring& session_folder);
int UpdaterV12_UpdateConnectionTable(sqlite3* db);
int UpdaterV12_UpdateOpenSyncFolder(sqlite3* db);
int UpdaterV13_UpdateWinMacData(const ClientUpdaterV2V13& record);
int UpdaterV13_ChangeDBLocation(const ClientUpdaterV2V13& record);
int UpdaterV13_ChangeSessionLocation(const ClientUpdaterV2V13& record);
int UpdaterV13_UpdateHistoryDB(const ClientUpdaterV2V13& record);
