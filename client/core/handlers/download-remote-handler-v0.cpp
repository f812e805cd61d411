/*
 * Runs events from older servers through the newer handler's steps, using the handler object
 * `road`. Handle must pass it the context and worker controller first, because the shared filter
 * test and HandleLocalFile read the event from there.
 */
#include "download-remote-handler-v0.h"

#include <typeinfo>

#include "handler-choice.h"
#include "log.h"

namespace {
const char* const kLog = "worker_debug";
}

DownloadRemoteHandlerV0::DownloadRemoteHandlerV0() { road.older_server = true; }

// The limit itself is excluded: a build equal to kAclDownloadBuild is not taken here.
bool DownloadRemoteHandlerV0::FilterEvent() {
  return GetContext().GetEvent().isServerEvent() &&
         GetContext().GetConnectionInfo().version_info.build_number < kAclDownloadBuild;
}

int DownloadRemoteHandlerV0::Handle() {
  TLOG(ERR, kLog, "Handle event by '%s'\n", typeid(*this).name());
  road.SetContext(GetContext());
  road.SetWorkerController(GetWorkerController());
  SetAbortable(true);

  if (HandleDownloadRootFolder() == 1) {
    TLOG(INFO, kLog, "Commit server root folder event and abort.\n");
    return 0;
  }
  int filter_type = 0;
  if (road.TestDownloadRemoteFilter(filter_type) != 1) return HandleFilteredEvent(filter_type);
  return road.HandleLocalFile();
}

int DownloadRemoteHandlerV0::HandleDownloadRootFolder() {
  const Event& e = GetContext().GetEvent();
  if (!DownloadRemoteHandler::IsRootFolderEvent(e)) return 0;
  TLOG(NOTICE, kLog, "Worker (%d): Ignore root folder event: sess_id = '%llu'\n", GetWorkerId(),
       static_cast<unsigned long long>(e.m_sess_id));
  return 1;
}

int DownloadRemoteHandlerV0::HandleFilteredEvent(int filter_type) {
  SetUINotification(UI_NOTIFY_FILTERED);
  // Returns before `road` sees the code, so even a system code that the newer handler would
  // preserve is not stored.
  if (IsSystemFilterType(filter_type)) return 0;
  // A session code: kept or dropped as the newer handler does.
  return road.HandleFilteredEvent(filter_type);
}
