// Private to the protocol sources: one step of a sequence of writes or reads. On failure
// `fmt` (a literal with one %s, the error text) is logged under the including file's
// Component(), with the caller's source and line, and the caller returns the code.
#pragma once
#include "log.h"
#include "proto-error.h"

// Any non-zero code fails the step.
#define RETURN_ON_ERROR(call, fmt)                          \
  do {                                                      \
    int step_r_ = (call);                                   \
    if (step_r_ != 0) {                                     \
      TLOG(ERR, Component(), fmt, GetErrorString(step_r_)); \
      return step_r_;                                       \
    }                                                       \
  } while (0)

// Readers return a count on success; only a negative code fails the step.
#define RETURN_ON_READ_ERROR(call, fmt)                     \
  do {                                                      \
    int step_r_ = (call);                                   \
    if (step_r_ < 0) {                                      \
      TLOG(ERR, Component(), fmt, GetErrorString(step_r_)); \
      return step_r_;                                       \
    }                                                       \
  } while (0)
