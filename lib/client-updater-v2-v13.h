// The chain that brings the earlier layouts (the legacy folder under the roaming application
// data, the old layout directly under the per-user root) to the current one at release 14.
#pragma once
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
