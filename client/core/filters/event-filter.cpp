/*
 * Supplies the Handle that filters inherit, which does nothing and returns 0.
 */
#include "event-filter.h"

EventFilter::~EventFilter() = default;

int EventFilter::Handle() { return 0; }
