/*
 * Two handlers claim server events, one by a special sync id and one by the connection's build
 * number, and both pass them to NotBuilt, which logs an error and returns -1.
 */
#include "stand-ins.h"

#include "log.h"

namespace {

const char* const kLog = "worker_debug";

int NotBuilt(EventHandler& handler, const char* name) {
  TLOG(ERR, kLog, "Worker (%d): %s is not built yet, event '%s' goes back.\n",
       handler.GetWorkerId(), name, handler.GetContext().GetPath().c_str_utf8());
  return -1;
}

}  // namespace

bool ForceDownloadHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.isServerEvent() && e.m_sync_id == kForceDownloadSyncId;
}
int ForceDownloadHandler::Handle() { return NotBuilt(*this, "ForceDownloadHandler"); }

bool DownloadRemoteHandlerV0::FilterEvent() {
  // Strictly below: a build equal to kAclDownloadBuild is not taken.
  return GetContext().GetEvent().isServerEvent() &&
         GetContext().GetConnectionInfo().version_info.build_number < kAclDownloadBuild;
}
int DownloadRemoteHandlerV0::Handle() { return NotBuilt(*this, "DownloadRemoteHandlerV0"); }

