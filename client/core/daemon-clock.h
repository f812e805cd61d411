// The daemon's one clock of the current time, in Unix seconds as an unsigned 32-bit number.
// Recycle records, the recycle cleaner and the remove handler all read it, so that every
// recycle time comes from the same source; tests replace it to run 1800 s paths at once.
#pragma once
#include <cstdint>
#include <functional>

typedef std::function<uint32_t()> DaemonClockFunction;

// The current time by the daemon's clock.
uint32_t DaemonNow();
// Replaces the clock for the whole process; an empty function restores the system time.
void SetDaemonClock(DaemonClockFunction fn);
