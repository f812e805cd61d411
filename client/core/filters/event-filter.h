// A global filter of the dispatcher: asked before any handler chain, it may drop the event.
// Its FilterEvent answers the other way round from a handler's: true drops the event. A
// filter that drops an event tells the worker through the controller whether the event
// counts as done or goes back to its pool.
#pragma once

#include "event-handler.h"

class EventFilter : public EventHandler {
 public:
  EventFilter() = default;
  ~EventFilter() override;

  // A filter never handles an event.
  int Handle() override;
  bool FilterEvent() override = 0;
};
