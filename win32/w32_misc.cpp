/*
 * Answers Win32 clock, sleep and id calls with host ones; the performance counter and both tick
 * counts share one monotonic clock, so setting the wall clock does not move them.
 */
#include "w32_misc.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {
ULONGLONG MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000000000ULL + static_cast<ULONGLONG>(ts.tv_nsec);
}
}  // namespace

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!count) return FALSE;
  count->QuadPart = static_cast<LONGLONG>(MonotonicNs());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq) {
  if (!freq) return FALSE;
  // Must match the nanosecond unit of MonotonicNs.
  freq->QuadPart = 1000000000LL;
  return TRUE;
}

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

DWORD GetCurrentThreadId(void) { return static_cast<DWORD>(syscall(SYS_gettid)); }

void Sleep(DWORD ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted nanosleep leaves the remaining time in ts, so the loop waits only for that.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The cast keeps the low 32 bits, so the count wraps after about 49.7 days.
DWORD GetTickCount(void) { return static_cast<DWORD>(MonotonicNs() / 1000000ULL); }

ULONGLONG GetTickCount64(void) { return MonotonicNs() / 1000000ULL; }

BOOL SetProcessShutdownParameters(DWORD, DWORD) { return TRUE; }
