// Server changes of NAS builds before the access-control lists reached the client. The
// download is the same road as the newer handler's, run by an instance of it kept here; what
// differs is decided here: no access check, the root folder before the filters and without a
// row, system-filtered changes dropped silently, and an answer from local data without the
// server-side attributes.
#pragma once
#include <cstdint>

#include "download-remote-handler.h"
#include "event-handler.h"

class DownloadRemoteHandlerV0 : public EventHandler {
 public:
  enum { CONFLICT_NONE = 0, CONFLICT_RETRY = 1, CONFLICT_IGNORE = 2, CONFLICT_REMOVED = 3 };

  DownloadRemoteHandlerV0();
  ~DownloadRemoteHandlerV0() override = default;

  // Server events of a connection whose recorded build is older than the access-control
  // steps (no recorded build counts as older).
  bool FilterEvent() override;
  int Handle() override;

 private:
  // 0 not the root, 1 the root (nothing written).
  int HandleDownloadRootFolder();
  int HandleFilteredEvent(int filter_type);

  // The shared steps.
  DownloadRemoteHandler road;
};
