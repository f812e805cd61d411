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

bool RescanHandler::FilterEvent() { return GetContext().GetEvent().isRescan(); }
int RescanHandler::Handle() { return NotBuilt(*this, "RescanHandler"); }

bool ExpandHandler::FilterEvent() { return GetContext().GetEvent().isExpand(); }
int ExpandHandler::Handle() { return NotBuilt(*this, "ExpandHandler"); }

bool ExpandServerDeleteHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.isServerSubDirRescan() || e.isServerSubDirRescanWithStat();
}
int ExpandServerDeleteHandler::Handle() { return NotBuilt(*this, "ExpandServerDeleteHandler"); }

bool ExpandLocalDeleteHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.isLocalSubDirRescan() || e.isLocalSubDirRescanWithStat();
}
int ExpandLocalDeleteHandler::Handle() { return NotBuilt(*this, "ExpandLocalDeleteHandler"); }

bool ForceDownloadHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.isServerEvent() && e.m_sync_id == kForceDownloadSyncId;
}
int ForceDownloadHandler::Handle() { return NotBuilt(*this, "ForceDownloadHandler"); }

bool RemoveLocalHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.m_type == Event::EV_REMOVE && e.isServerEvent();
}
int RemoveLocalHandler::Handle() { return NotBuilt(*this, "RemoveLocalHandler"); }

bool RemoveRemoteHandler::FilterEvent() {
  const Event& e = GetContext().GetEvent();
  return e.m_type == Event::EV_REMOVE && e.isLocalEvent();
}
int RemoveRemoteHandler::Handle() { return NotBuilt(*this, "RemoveRemoteHandler"); }
