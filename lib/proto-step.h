// Private to the protocol sources: one step of a sequence of writes or reads. On failure
// `fmt` (one %s, the error text) is logged through the including file's LOG_ERR, so the
// line and tag are the caller's, and the caller returns the code.
#pragma once
#include "proto-error.h"

// Any non-zero code fails the step.
#define RETURN_ON_ERROR(call, fmt)           \
  do {                                       \
    int step_r_ = (call);                    \
    if (step_r_ != 0) {                      \
      LOG_ERR(fmt, GetErrorString(step_r_)); \
      return step_r_;                        \
    }                                        \
  } while (0)

// Readers return a count on success; only a negative code fails the step.
#define RETURN_ON_READ_ERROR(call, fmt)      \
  do {                                       \
    int step_r_ = (call);                    \
    if (step_r_ < 0) {                       \
      LOG_ERR(fmt, GetErrorString(step_r_)); \
      return step_r_;                        \
    }                                        \
  } while (0)
