// A folder that the NAS removed while the client's record of it is newer than the removed
// state: one server removal per direct entry the database holds at or below the removal's
// sync id, so that each entry is judged on its own. The folder's own event follows through a
// callback.
#pragma once

#include "event-handler.h"

class ExpandServerDeleteHandler : public EventHandler {
 public:
  bool FilterEvent() override;
  int Handle() override;
};
