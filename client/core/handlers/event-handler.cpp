#include "event-handler.h"

// Out of line, so the class's virtual table has one home.
EventHandler::~EventHandler() = default;

bool EventHandler::FilterEvent() { return true; }
