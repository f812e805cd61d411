// Handlers whose work is not built yet. Each already takes exactly the events that are its
// own, so every chain has its final shape; its Handle logs that it is missing and gives
// the event back (-1). A handler that gets built leaves this file for files of its own.
#pragma once

#include "event-handler.h"
#include "handler-choice.h"

class ForceDownloadHandler : public EventHandler {
 public:
  bool FilterEvent() override;
  int Handle() override;
};

class DownloadRemoteHandlerV0 : public EventHandler {
 public:
  bool FilterEvent() override;
  int Handle() override;
};
