// A diagnostic handler that takes every event and does nothing with it but log it. No chain
// of the daemon holds it; it is put into a dispatcher by hand when the flow of events is to
// be watched.
#pragma once

#include "event-handler.h"

class TestHandler : public EventHandler {
 public:
  bool FilterEvent() override;
  int Handle() override;
  // A new handler on the same context and controller; the caller owns it.
  TestHandler* Clone();
};
