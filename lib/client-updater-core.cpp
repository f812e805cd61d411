/*
 * Finds the per-user root below the local application-data folder and brings the data in it to the
 * current layout. Update runs the old-layout chain when data\db\sys.sqlite is missing, then clears
 * the root of old entries, and last runs the steps that work on the data folder. That order
 * matters: the chain reads root\db and root\session, which the clearing deletes.
 */
#include "client-updater-core.h"

#include <string>

#include "client-updater-fingerprint.h"
#include "client-updater-sequence.h"
#include "client-updater-v14.h"
#include "client-updater-v2-v13.h"
#include "file-op-win.h"
#include "log.h"
#include "win32.h"

namespace {

const char kLog[] = "client_updater_core";

// What the earlier layouts kept directly in the root; nothing else of it is touched.
const char* const kObsoleteEntries[] = {"bin",          "conf",      "config",     "db",       "help",
                                        "images",       "installer", "log_template", "session", "texts",
                                        "tmp",          "tmp_images", "uninstaller", "certs.pem"};

}  // namespace

ClientUpdaterCore::ClientUpdaterCore() {
  WCHAR buf[1024] = {0};
  SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buf);
  m_sep = "\\";
  m_root = ustring(buf) + m_sep + "Tessary";
  m_app = m_root + m_sep + "app";
  m_data = m_root + m_sep + "data";
}

ClientUpdaterCore::~ClientUpdaterCore() {}

int ClientUpdaterCore::Update() {
  TLOG(INFO, kLog, "ClientUpdaterCore::Update start\n");
  const ustring sys_db = m_data + m_sep + "db" + m_sep + "sys.sqlite";

  // The chain's last step takes data\db away again when it fails, so this file stands for a
  // finished chain. Returning -1 here comes before the old entries are deleted, and the next start
  // can try again.
  if (!IsFileExist(sys_db, false)) {
    ClientUpdaterV2V13 chain;
    if (chain.Run() < 0) {
      TLOG(ERR, kLog, "Failed to run client_v2_v13 updater\n");
      return -1;
    }
  }

  RemoveObsoleteEntries();

  if (!IsFileExist(sys_db, false)) return 0;  // a first start, or nothing to migrate

  // Order counts: the fingerprint step refuses a release below 15, so a release-14 file has to
  // pass ClientUpdaterV14 first.
  ClientUpdaterSequence sequence;
  sequence.append(new ClientUpdaterV14(m_data));
  // Connections keep a pinned certificate: a release-15 file without the column gets it.
  sequence.append(new ClientUpdaterCertFingerprint(m_data));
  if (!sequence.Run()) {
    TLOG(ERR, kLog, "Fail to finish updater sequence\n");
    return -1;
  }
  TLOG(INFO, kLog, "ClientUpdaterCore::Update finished\n");
  return 0;
}

int ClientUpdaterCore::RemoveObsoleteEntries() {
  auto remove = [this](const ustring& name) {
    const ustring path = m_root + m_sep + name;
    if (IsFileExist(path, false) && FSRemove(path, false) != 0)
      TLOG(ERR, kLog, "Failed to remove [%s]\n", path.c_str_utf8());
  };
  for (const char* name : kObsoleteEntries) remove(name);
  remove("brisel");
  for (int i = 1; i <= 7; ++i) remove("brisel_v" + std::to_string(i));
  return 0;
}
