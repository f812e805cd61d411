// The step after ClientUpdaterV14: a release-15 system database written before connections
// kept a pinned certificate gets the column ssl_cert_fingerprint. The release stays 15.
#pragma once
#include "client-updater-sequence.h"
#include "ustring.h"

class ClientUpdaterCertFingerprint : public ClientSingleUpdater {
 public:
  // `root`: the data folder of the per-user root.
  explicit ClientUpdaterCertFingerprint(const ustring& root);
  ~ClientUpdaterCertFingerprint() override;

  // Adds the column on a working copy, which then replaces the file.
  bool Update() override;
  // 0 at release 15 or more without the column, 1 with it (or without a connection table,
  // which the system database then makes whole), 2 below 15 or when nothing can be read.
  int CheckStatus() override;

 private:
  ustring m_sys_db_path;
  ustring m_sys_db_copy_path;
};
