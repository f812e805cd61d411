/*
 * Passes each log message, with its arguments still unformatted, to one atomically stored hook, or
 * drops it when none is set.
 */
#include "proxy_log.h"

#include <atomic>

namespace {
std::atomic<KVELProxyLogHook> g_hook{nullptr};
}

void KVELProxyInitLogger(KVELProxyLogHook hook) { g_hook.store(hook); }

void KVELProxyLogMsg(int level, const char* component, const char* format, ...) {
  KVELProxyLogHook hook = g_hook.load();
  if (hook == nullptr) return;
  va_list args;
  va_start(args, format);
  hook(level, component, format, args);
  va_end(args);
}
