// The start-up's data migration, run by main before the databases are opened. A stand-in
// until the start-up is built: it migrates nothing.
#include "client-manager.h"
#include "log.h"

int ClientManager::updateClientData() {
  TLOG(ERR, "ui_mgr_debug", "%s: not built yet\n", __func__);
  return 0;
}
