// Brings the NAS's recorded version of a path down when a rescan or a filter change asks for
// it, without a server change having announced one. Only a local item that is missing or
// changed since its recorded state is downloaded; an unchanged one keeps what it is.
#pragma once

#include "event-handler.h"

class ForceDownloadHandler : public EventHandler {
 public:
  // Server events carrying the forced-download mark.
  bool FilterEvent() override;
  // 0, -3, or the download's result.
  int Handle() override;
};
