// The proxy client's log: every message goes to a hook that the program installs; without
// one the client is silent. Formats are narrow UTF-8 printf formats.
#pragma once
#include <cstdarg>

// The proxy library sits below lib/ and links nothing of it; log-line.h (target log_line) is
// free of dependencies.
#include "log-line.h"

enum {
  PROXY_LOG_CRIT = 2,
  PROXY_LOG_ERR = 3,
  PROXY_LOG_WARNING = 4,
  PROXY_LOG_NOTICE = 5,
  PROXY_LOG_INFO = 6,
  PROXY_LOG_DEBUG = 7,
};

#define PROXY_LOG_COMPONENT "proxy_debug"

typedef void (*KVELProxyLogHook)(int level, const char* component, const char* format,
                                 va_list args);

// Installs the hook (null: silent again).
void KVELProxyInitLogger(KVELProxyLogHook hook);
void KVELProxyLogMsg(int level, const char* component, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The library's log lines: PROXY_LOG(ERR, "invalid parameter\n") hands the hook
// "[ERROR] ntlm(385): invalid parameter" at PROXY_LOG_ERR under PROXY_LOG_COMPONENT. The
// level is one of CRIT, ERR, WARNING, NOTICE, INFO, DEBUG (see log-line.h).
#define PROXY_LOG(level, fmt, ...)                                                          \
  TLOG_LINE(KVELProxyLogMsg, PROXY_LOG_##level, TLOG_TAG_##level, PROXY_LOG_COMPONENT, fmt, \
            ##__VA_ARGS__)
