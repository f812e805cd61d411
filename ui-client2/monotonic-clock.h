// The tray's monotonic clock in milliseconds: it never jumps with a changed time of day and
// does not wrap at midnight. Tests replace it to run 30 s and 1800 s rules at once.
#pragma once
#include <cstdint>
#include <functional>

int64_t UiMonotonicMs();
// Replaces the clock for the whole process; an empty function restores the steady clock.
void SetUiMonotonicClock(std::function<int64_t()> clock);
