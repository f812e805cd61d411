// Process, time and thread calls.
#pragma once
#include "w32_types.h"

// Declares calls for clocks, ids, sleeping and shutdown settings; GetTickCount's 32-bit
// milliseconds wrap after about 49.7 days.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq);
DWORD GetCurrentProcessId(void);
DWORD GetCurrentThreadId(void);
void Sleep(DWORD ms);
DWORD GetTickCount(void);
ULONGLONG GetTickCount64(void);
BOOL SetProcessShutdownParameters(DWORD level, DWORD flags);
